"""Filtered vector search by the share of records a filter passes, kovadb beside hnswlib (its
filter a Python callable) in one process, on 100,000 x 128 clustered vectors (L2, k 10).

Every record carries integer fields p1, p10, p40 and p90, each 1 on exactly 1 / 10 / 40 / 90 %
of the records (drawn independently of each other and of the vectors) and 0 elsewhere; the
filters are {"pX": 1}, which the metadata index answers with one stored slot set. The store is
written by one batch, closed and reopened, so that filtered search walks the single graph.

For each filter and each ef of --efs: queries per CPU-second of the calling thread
(time.thread_time), min / median of --repeats runs taken round robin with hnswlib's, recall@10
against exact numpy over the matching records, and the number of queries answered with fewer
than k hits. hnswlib is swept over --hnswlib-efs; its best QPS at recall >= 0.99 is the
reference. The summary compares kovadb at the store's default ef (100) with that reference,
with kovadb's unfiltered search at the same ef, and, given --base (the directory holding
another build's `kovadb` package), with that build on the same stored file, measured in a
child process between the rounds of this one. The last table times the same filters at the
default ef on a store that was never reopened (its vectors in segments), against its own
unfiltered search.

    python bench/filtered_shares.py [--n 100000] [--queries 300] [--repeats 3]
                                    [--efs 16,32,64,100,200] [--base DIR]

hnswlib is a benchmark peer only (pip install hnswlib into the benchmark's environment).
"""

import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile

import numpy as np

K = 10
EF = 100  # the store's default ef_search
SHARES = (1, 10, 40, 90)
FILTERS = [("none", None)] + [(f"p{s}", {f"p{s}": 1}) for s in SHARES]


sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))


def make_data(n, nq):
    from ann_vs_peers import clustered

    sample = clustered(n, 128, 100, 24, 0.6, 1)
    data = sample(n, 2)
    queries = sample(nq, 3)
    rng = np.random.default_rng(17)
    masks = {}
    for s in SHARES:
        m = np.zeros(n, bool)
        m[rng.permutation(n)[: n * s // 100]] = True
        masks[f"p{s}"] = m
    masks["none"] = np.ones(n, bool)
    return data, queries, masks


def kovadb_round(db, queries, efs):
    """One timed pass of every filter at every ef: {key: (qps, found id sets, short count)}."""
    from scan_paths import cpu_qps  # noqa: E402

    out = {}
    for name, flt in FILTERS:
        for ef in efs:
            qps, res = cpu_qps(lambda q: db.search(q, K, ef=ef, filter=flt), queries)
            found = [{h["id"] for h in r} for r in res]
            out[f"{name}@{ef}"] = (qps, found, sum(1 for r in res if len(r) < K))
    return out


def child(args):
    sys.path.insert(0, args.child)
    import kovadb

    queries = np.load(os.path.join(args.store_dir, "queries.npy"))
    db = kovadb.open(os.path.join(args.store_dir, "store.kova"))
    db.search(queries[0], K)
    res = kovadb_round(db, list(queries), args.efs)
    db.close()
    print(json.dumps({key: v[0] for key, v in res.items()}))


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--n", type=int, default=100000)
    ap.add_argument("--queries", type=int, default=300)
    ap.add_argument("--repeats", type=int, default=3)
    ap.add_argument("--efs", default="16,32,64,100,200")
    ap.add_argument("--hnswlib-efs", default="16,32,64,100,200,400")
    ap.add_argument("--base", help="directory holding another build's kovadb package")
    ap.add_argument("--child", help=argparse.SUPPRESS)
    ap.add_argument("--store-dir", help=argparse.SUPPRESS)
    args = ap.parse_args()
    args.efs = [int(x) for x in args.efs.split(",")]
    if EF not in args.efs:
        args.efs.append(EF)
    if args.child:
        return child(args)
    import kovadb

    try:
        import hnswlib
    except ImportError:
        hnswlib = None
    hnsw_efs = [int(x) for x in args.hnswlib_efs.split(",")]

    data, queries, masks = make_data(args.n, args.queries)
    qlist = list(queries)
    from scan_paths import cpu_qps, exact_top, fmt, ratio, recall  # noqa: E402

    truths = {name: exact_top(data, masks[name], queries, K) for name, _ in FILTERS}
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "store.kova")
        np.save(os.path.join(tmp, "queries.npy"), queries)
        metas = [{f"p{s}": int(masks[f"p{s}"][i]) for s in SHARES} for i in range(args.n)]
        db = kovadb.open(path, dimensions=data.shape[1])
        db.set(ids=[str(i) for i in range(args.n)], vectors=data, metadatas=metas)
        db.close()

        segments = kovadb.open(":memory:", dimensions=data.shape[1])
        segments.set(ids=[str(i) for i in range(args.n)], vectors=data, metadatas=metas)
        seg_q, found_seg = {}, {}

        peer = None
        if hnswlib is not None:
            peer = hnswlib.Index(space="l2", dim=data.shape[1])
            peer.init_index(max_elements=args.n, M=16, ef_construction=100)
            peer.add_items(data, np.arange(args.n))
        allowed = {name: masks[name].tolist() for name, _ in FILTERS}

        cur, base, peer_q = {}, {}, {}
        found_cur, short_cur, found_peer = {}, {}, {}
        for _ in range(args.repeats):
            db = kovadb.open(path)
            db.search(queries[0], K)
            for key, (qps, found, short) in kovadb_round(db, qlist, args.efs).items():
                cur.setdefault(key, []).append(qps)
                found_cur.setdefault(key, found)
                short_cur.setdefault(key, short)
            db.close()
            for name, flt in FILTERS:
                qps, res = cpu_qps(lambda q: segments.search(q, K, filter=flt), qlist)
                seg_q.setdefault(name, []).append(qps)
                found_seg.setdefault(name, [{h["id"] for h in r} for r in res])
            if peer is not None:
                for name, _ in FILTERS:
                    ok = allowed[name]
                    flt = None if name == "none" else (lambda label, ok=ok: ok[label])
                    for ef in hnsw_efs:
                        peer.set_ef(ef)
                        qps, res = cpu_qps(lambda q: peer.knn_query(q, k=K, filter=flt)[0][0],
                                           qlist)
                        peer_q.setdefault(f"{name}@{ef}", []).append(qps)
                        found_peer.setdefault(f"{name}@{ef}",
                                              [{str(int(i)) for i in r} for r in res])
            if args.base:
                line = subprocess.run(
                    [sys.executable, os.path.abspath(__file__), "--child", args.base,
                     "--store-dir", tmp, "--efs", ",".join(map(str, args.efs))],
                    check=True, capture_output=True, text=True).stdout.strip().splitlines()[-1]
                for key, qps in json.loads(line).items():
                    base.setdefault(key, []).append(qps)

        print(f"== filtered search by share: {args.n} x {data.shape[1]}, {args.queries} queries, "
              f"k {K}; queries per CPU-second, min / median of {args.repeats} ==")
        print(f"{'filter, ef':16} {'kovadb':>17} {'recall':>7} {'short':>5} "
              f"{'base build':>17} {'ratio to base':>13}")
        for name, _ in FILTERS:
            for ef in sorted(args.efs):
                key = f"{name}@{ef}"
                b = base.get(key)
                print(f"{key:16} {fmt(cur[key]):>17} {recall(found_cur[key], truths[name]):7.4f} "
                      f"{short_cur[key]:5d} {fmt(b) if b else '':>17} "
                      f"{ratio(cur[key], b) if b else '':>13}")
        best = {}
        if peer is not None:
            print(f"\n{'hnswlib, ef':16} {'QPS':>17} {'recall':>7}")
            for name, _ in FILTERS:
                for ef in hnsw_efs:
                    key = f"{name}@{ef}"
                    r = recall(found_peer[key], truths[name])
                    print(f"{key:16} {fmt(peer_q[key]):>17} {r:7.4f}")
                    if r >= 0.99 and (name not in best or
                                      statistics.median(peer_q[key]) >
                                      statistics.median(best[name])):
                        best[name] = peer_q[key]

        print(f"\n== at the default ef {EF}: kovadb against hnswlib's best QPS at recall >= 0.99, "
              f"kovadb unfiltered, and the base build (min / median ratios) ==")
        print(f"{'filter':8} {'recall':>7} {'to hnswlib best':>15} {'to unfiltered':>13} "
              f"{'to base':>13}")
        plain = cur[f"none@{EF}"]
        for name, _ in FILTERS:
            key = f"{name}@{EF}"
            b = base.get(key)
            print(f"{name:8} {recall(found_cur[key], truths[name]):7.4f} "
                  f"{ratio(cur[key], best[name]) if name in best else '':>15} "
                  f"{ratio(cur[key], plain):>13} {ratio(cur[key], b) if b else '':>13}")

        print(f"\n== never reopened (segments), ef {EF}: QPS, recall, ratio to its unfiltered "
              f"search ==")
        for name, _ in FILTERS:
            print(f"{name:8} {fmt(seg_q[name]):>17} {recall(found_seg[name], truths[name]):7.4f} "
                  f"{ratio(seg_q[name], seg_q['none']):>13}")
        segments.close()


if __name__ == "__main__":
    main()
