"""Filtered vector search by the share of records a filter passes and by how the matches lie
among the vectors, this build beside other builds (interleaved processes) and beside hnswlib
(its filter a Python callable), on the same data (L2, k 10).

Two data sets:
  * "even": 100,000 x 128 clustered vectors (--n). Every record carries integer fields p1,
    p10, p40 and p90, each 1 on exactly 1 / 10 / 40 / 90 % of the records (drawn
    independently of each other and of the vectors) and 0 elsewhere, and u, uniform over
    [0, 1e6). The filters {"pX": 1} are answered by the metadata index with one stored slot
    set; the ranges u < 10 % and u < 40 % span many values.
  * "clustered": 100,000 x 64 vectors around 64 centres (--clustered-n), with c6 = 1 on the
    records of 6 of the clusters (about 10 %); queries come from every cluster, so most lie
    far from every match and some among them.

Each set is searched in three forms: "graph" (written by one batch, closed and reopened, so
that filtered search walks the single graph; every ef of --efs), "deleted" (the same file with
20 % of the records deleted, closed and reopened; the default ef) and "segments" (written in
memory and never reopened, its vectors in segments; the default ef). Every build reads the
files this build wrote, so the graphs are the same; the segments each build makes itself.

Every side runs in a process of its own, taken round robin --repeats times: this build and each
--base NAME=PYTHON (the Python of a venv where another build of kovadb is installed). QPS counts
queries per CPU-second of the calling thread (time.thread_time), printed as min / median;
recall@10 is against exact numpy over the matching live records, "short" counts the queries
answered with fewer than k hits while k records match. The ratio columns divide this build's
figures by each base's (min by min, median by median). The last table checks, at the default
ef (100), each filter's recall against 0.99 and against each base's, and the graph form's QPS
against its own at ef 200 and 400.

    python bench/filtered_shares.py [--n 100000] [--clustered-n 100000] [--queries 300]
        [--repeats 3] [--efs 100,200,400] [--forms graph,deleted,segments]
        [--quantization sq8] [--base NAME=PYTHON ...]

--quantization sq8 writes every store 8-bit quantised (its filtered searches rank by the codes).

hnswlib is a benchmark peer only (pip install hnswlib into the benchmark's environment); its
rows (the even set's graph form, swept over --hnswlib-efs) are left out when it is missing.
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
DELETED_SHARE = 0.2

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))


def make_sets(n, clustered_n, nq):
    """{set name: (data, queries, {field: values}, [(filter name, filter, mask)])}."""
    from ann_vs_peers import clustered

    sample = clustered(n, 128, 100, 24, 0.6, 1)
    data = sample(n, 2)
    queries = sample(nq, 3)
    rng = np.random.default_rng(17)
    fields, filters = {}, [("none", None, np.ones(n, bool))]
    for s in SHARES:
        m = np.zeros(n, bool)
        m[rng.permutation(n)[: n * s // 100]] = True
        fields[f"p{s}"] = m.astype(np.int64)
        filters.append((f"p{s}", {f"p{s}": 1}, m))
    u = rng.integers(0, 1_000_000, n)
    fields["u"] = u
    for pct in (10, 40):
        bound = pct * 10_000
        filters.append((f"u<{pct}%", {"u": {"$lt": bound}}, u < bound))
    sets = {"even": (data, queries, fields, filters)}

    # Clusters of one spread, well apart: a query's neighbourhood is its own cluster.
    crng = np.random.default_rng(23)
    dim, clusters = 64, 64
    centres = crng.standard_normal((clusters, dim)).astype(np.float32)
    label = crng.integers(0, clusters, clustered_n)
    cdata = (centres[label] + 0.35 * crng.standard_normal((clustered_n, dim))).astype(np.float32)
    qlabel = crng.integers(0, clusters, nq)
    cq = (centres[qlabel] + 0.35 * crng.standard_normal((nq, dim))).astype(np.float32)
    c6 = label < 6
    sets["clustered"] = (cdata, cq, {"c6": c6.astype(np.int64)},
                         [("none", None, np.ones(clustered_n, bool)), ("c6", {"c6": 1}, c6)])
    return sets


def metadatas(fields, n):
    names = list(fields)
    cols = [fields[f].tolist() for f in names]
    return [{f: c[i] for f, c in zip(names, cols)} for i in range(n)]


def deleted_ids(n):
    return np.random.default_rng(29).permutation(n)[: int(DELETED_SHARE * n)]


def write_stores(sets, tmp, options):
    """This build writes every set's file and the file with the deletions; all sides read them."""
    import kovadb

    with open(os.path.join(tmp, "filters.json"), "w") as f:
        json.dump({name: [(fname, flt) for fname, flt, _ in s[3]] for name, s in sets.items()}, f)
    for name, (data, queries, fields, filters) in sets.items():
        n = len(data)
        np.save(os.path.join(tmp, f"{name}.data.npy"), data)
        np.save(os.path.join(tmp, f"{name}.queries.npy"), queries)
        np.savez(os.path.join(tmp, f"{name}.fields.npz"), **fields)
        metas = metadatas(fields, n)
        for form in ("graph", "deleted"):
            db = kovadb.open(os.path.join(tmp, f"{name}.{form}.kova"), dimensions=data.shape[1],
                             **options)
            db.set(ids=[str(i) for i in range(n)], vectors=data, metadatas=metas)
            if form == "deleted":
                db.delete([str(i) for i in deleted_ids(n)])
            db.close()


def store_options(args):
    return {"quantization": args.quantization} if args.quantization else {}


def child(args):
    """One side's pass over every form, filter and ef: prints {key: [qps, found ids, hits]}."""
    import kovadb
    from scan_paths import cpu_qps

    with open(os.path.join(args.store_dir, "filters.json")) as f:
        sets = json.load(f)
    out = {}
    for name, filters in sets.items():
        queries = list(np.load(os.path.join(args.store_dir, f"{name}.queries.npy")))
        for form in args.forms:
            if form == "segments":
                data = np.load(os.path.join(args.store_dir, f"{name}.data.npy"))
                fields = dict(np.load(os.path.join(args.store_dir, f"{name}.fields.npz")))
                db = kovadb.open(":memory:", dimensions=data.shape[1], **store_options(args))
                db.set(ids=[str(i) for i in range(len(data))], vectors=data,
                       metadatas=metadatas(fields, len(data)))
            else:
                db = kovadb.open(os.path.join(args.store_dir, f"{name}.{form}.kova"))
            db.search(queries[0], K)
            efs = args.efs if form == "graph" else [EF]
            for fname, flt in filters:
                # One pass unmeasured: the first ef of a filter meets cold caches otherwise.
                cpu_qps(lambda q: db.search(q, K, ef=EF, filter=flt), queries)
                for ef in efs:
                    qps, res = cpu_qps(lambda q: db.search(q, K, ef=ef, filter=flt), queries)
                    out[f"{name}/{form}/{fname}@{ef}"] = [
                        qps, [[h["id"] for h in r] for r in res], [len(r) for r in res]]
            db.close()
    print(json.dumps(out))


def truths_of(sets, forms):
    """{(set, form, filter): (exact top-k id sets, matching count)}."""
    from scan_paths import exact_top

    out = {}
    for name, (data, queries, fields, filters) in sets.items():
        alive = np.ones(len(data), bool)
        alive[deleted_ids(len(data))] = False
        for form in forms:
            for fname, _, mask in filters:
                m = mask & alive if form == "deleted" else mask
                out[(name, form, fname)] = (exact_top(data, m, queries, K), int(m.sum()))
    return out


def hnswlib_rounds(hnswlib, data, queries, filters, efs, repeats):
    from scan_paths import cpu_qps

    peer = hnswlib.Index(space="l2", dim=data.shape[1])
    peer.init_index(max_elements=len(data), M=16, ef_construction=100)
    peer.add_items(data, np.arange(len(data)))
    qps, found = {}, {}
    for _ in range(repeats):
        for fname, _, mask in filters:
            ok = mask.tolist()
            flt = None if fname == "none" else (lambda label, ok=ok: ok[label])
            for ef in efs:
                peer.set_ef(ef)
                q, res = cpu_qps(lambda v: peer.knn_query(v, k=K, filter=flt)[0][0], queries)
                qps.setdefault(f"{fname}@{ef}", []).append(q)
                found.setdefault(f"{fname}@{ef}", [{str(int(i)) for i in r} for r in res])
    return qps, found


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--n", type=int, default=100000)
    ap.add_argument("--clustered-n", type=int, default=100000)
    ap.add_argument("--queries", type=int, default=300)
    ap.add_argument("--repeats", type=int, default=3)
    ap.add_argument("--efs", default="100,200,400")
    ap.add_argument("--forms", default="graph,deleted,segments")
    ap.add_argument("--sets", default="even,clustered")
    ap.add_argument("--quantization", help="open every store with this quantization (sq8)")
    ap.add_argument("--hnswlib-efs", default="16,32,64,100,200,400")
    ap.add_argument("--base", action="append", default=[],
                    help="NAME=PYTHON: another build's Python, run as a side of its own")
    ap.add_argument("--child", action="store_true", help=argparse.SUPPRESS)
    ap.add_argument("--store-dir", help=argparse.SUPPRESS)
    args = ap.parse_args()
    args.efs = sorted(set(int(x) for x in args.efs.split(",")) | {EF})
    args.forms = args.forms.split(",")
    args.sets = args.sets.split(",")
    if args.child:
        return child(args)
    from scan_paths import fmt, ratio, recall

    sides = [("this", sys.executable)] + [tuple(b.split("=", 1)) for b in args.base]
    sets = {k: v for k, v in make_sets(args.n, args.clustered_n, args.queries).items()
            if k in args.sets}
    truths = truths_of(sets, args.forms)
    try:
        import hnswlib
    except ImportError:
        hnswlib = None

    qps = {side: {} for side, _ in sides}
    found, hits = {}, {}
    with tempfile.TemporaryDirectory() as tmp:
        write_stores(sets, tmp, store_options(args))
        for _ in range(args.repeats):
            for side, python in sides:
                cmd = [python, os.path.abspath(__file__), "--child", "--store-dir", tmp,
                       "--efs", ",".join(map(str, args.efs)), "--forms", ",".join(args.forms),
                       "--sets", ",".join(args.sets)]
                if args.quantization:
                    cmd += ["--quantization", args.quantization]
                line = subprocess.run(cmd, check=True, capture_output=True,
                                      text=True).stdout.strip().splitlines()[-1]
                for key, (q, ids, counts) in json.loads(line).items():
                    qps[side].setdefault(key, []).append(q)
                    found.setdefault((side, key), [set(r) for r in ids])
                    hits.setdefault((side, key), counts)
        peer = None
        if hnswlib is not None and "even" in sets:
            data, queries, _, filters = sets["even"]
            peer = hnswlib_rounds(hnswlib, data, list(queries), filters,
                                  [int(x) for x in args.hnswlib_efs.split(",")], args.repeats)

    def stats(side, key):
        name, form, rest = key.split("/")
        truth, matching = truths[(name, form, rest.split("@")[0])]
        r = recall(found[(side, key)], truth)
        short = sum(1 for c in hits[(side, key)] if c < min(K, matching))
        return r, short

    bases = [side for side, _ in sides[1:]]
    print(f"== filtered search: {args.queries} queries, k {K}; queries per CPU-second, "
          f"min / median of {args.repeats}; recall@{K} ==")
    head = f"{'set/form/filter@ef':28} {'this':>17} {'recall':>7} {'short':>5}"
    for b in bases:
        head += f" | {b:>17} {'recall':>7} {'this/' + b:>13}"
    print(head)
    for key in qps["this"]:
        r, short = stats("this", key)
        line = f"{key:28} {fmt(qps['this'][key]):>17} {r:7.4f} {short:5d}"
        for b in bases:
            rb, _ = stats(b, key)
            line += (f" | {fmt(qps[b][key]):>17} {rb:7.4f} "
                     f"{ratio(qps['this'][key], qps[b][key]):>13}")
        print(line, flush=True)

    if peer is not None:
        peer_qps, peer_found = peer
        print(f"\n{'hnswlib, ef':16} {'QPS':>17} {'recall':>7}")
        for key in peer_qps:
            truth, _ = truths[("even", "graph", key.split("@")[0])]
            print(f"{key:16} {fmt(peer_qps[key]):>17} {recall(peer_found[key], truth):7.4f}")

    print(f"\n== at the default ef {EF}: recall (lowest wanted 0.99, and each base's less 0.005), "
          f"and the graph form's QPS against its own at wider ef (min / median ratios) ==")
    head = f"{'set/form/filter':22} {'recall':>7}"
    for b in bases:
        head += f" {b + ' recall':>12}"
    for ef in args.efs:
        if ef > EF:
            head += f" {'to ef ' + str(ef):>13}"
    print(head)
    for key in qps["this"]:
        if not key.endswith(f"@{EF}"):
            continue
        r, _ = stats("this", key)
        flag = "" if r >= 0.99 else " <0.99"
        line = f"{key[:-len(f'@{EF}')]:22} {r:7.4f}"
        for b in bases:
            rb, _ = stats(b, key)
            line += f" {rb:12.4f}"
            flag += "" if r >= rb - 0.005 else f" <{b}"
        for ef in args.efs:
            wider = key.replace(f"@{EF}", f"@{ef}")
            if ef > EF and wider in qps["this"]:
                line += f" {ratio(qps['this'][key], qps['this'][wider]):>13}"
        print(line + flag)


if __name__ == "__main__":
    main()
