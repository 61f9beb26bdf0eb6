"""Searches that score records exactly instead of walking a graph, each beside its reference in
one run, on 100,000 x 128 clustered vectors (L2, k 10, the store's default ef 100):

  * filtered search on a store that was never reopened (its vectors in segments, so every
    filtered search is an exact scan of the selected records) beside the same queries on the
    same data reopened (its single graph), for filters of 1 % and 10 % that the metadata index
    answers with a slot set; the hits of the two must be the same (ids and distances);
  * search after deleting 39 %, 50 % and 90 % of the records (--shares), in memory
    (segments) and reopened (the graph), beside a fresh store of the live records alone and
    beside hnswlib (mark_deleted, the same ef), with recall@10 against the exact top 10 of the
    live records and the number of searches that came back with fewer than k hits. A store
    rebuilds its index once dead nodes make up 40 % of it, so 39 % is the most a search wades
    through; the time of the deleting call (which pays for the rebuild) is printed beside
    hnswlib's mark_deleted of the same records.

  * filtered search (filters passing 10 % and 40 % of the records) on a persistent store
    after the same deletions, not reopened, beside a fresh store of the live records
    (reopened: its graph).

    python bench/scan_paths.py [--n 100000] [--queries 300] [--repeats 5]
                               [--only filters,deletions,deleted-filters] [--shares 0.39,0.5,0.9]

QPS counts queries per CPU-second of the calling thread (time.thread_time), so other load on a
shared machine weighs less. Every row is measured --repeats times, round robin with its
reference, and printed as min / median; the ratio column divides the row's figure by the
reference's (min by min, median by median). hnswlib is a benchmark peer only (pip install
hnswlib into the benchmark's environment); its columns are left out when it is missing.
"""

import argparse
import os
import statistics
import sys
import tempfile
import time

import numpy as np

import kovadb

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from ann_vs_peers import clustered  # noqa: E402

K = 10
EF = 100  # the store's default ef_search


def exact_top(data, alive, queries, k):
    idx = np.flatnonzero(alive)
    sub = data[idx].astype(np.float64)
    norms = (sub ** 2).sum(1)
    out = []
    for s in range(0, len(queries), 128):
        q = queries[s:s + 128].astype(np.float64)
        d = norms[None, :] - 2.0 * q @ sub.T
        part = np.argpartition(d, k, axis=1)[:, :k]
        out.extend({str(i) for i in idx[row]} for row in part)
    return out


def recall(found, truths):
    return sum(len(f & t) for f, t in zip(found, truths)) / max(1, sum(len(t) for t in truths))


def cpu_qps(run, queries):
    t = time.thread_time()
    out = [run(q) for q in queries]
    return len(queries) / max(time.thread_time() - t, 1e-9), out


def round_robin(named_runs, queries, repeats):
    """QPS lists and the first run's outputs of each entry, measured in turn `repeats` times."""
    qps = {name: [] for name, _ in named_runs}
    outs = {}
    for _ in range(repeats):
        for name, run in named_runs:
            q, out = cpu_qps(run, queries)
            qps[name].append(q)
            outs.setdefault(name, out)
    return qps, outs


def fmt(q):
    return f"{min(q):7.0f} / {statistics.median(q):<7.0f}"


def ratio(a, b):
    return f"{min(a) / min(b):5.2f} / {statistics.median(a) / statistics.median(b):<5.2f}"


def hits_of(results):
    return [[(h["id"], h["distance"]) for h in r] for r in results]


def run_filters(args, data, queries, tmp):
    n = len(data)
    # Equality filters, which the metadata index answers with one stored slot set each, so
    # that the rows time the search rather than the filter's evaluation.
    u = np.random.default_rng(11).permutation(n)  # each value once: exact shares
    metas = [{"p1": int(x % 100 == 0), "p10": int(x % 10 == 0)} for x in u]
    ids = [str(i) for i in range(n)]
    seg_path = os.path.join(tmp, "segments.kova")
    graph_path = os.path.join(tmp, "graph.kova")
    fresh = kovadb.open(seg_path, dimensions=data.shape[1])
    fresh.set(ids=ids, vectors=data, metadatas=metas)
    db = kovadb.open(graph_path, dimensions=data.shape[1])
    db.set(ids=ids, vectors=data, metadatas=metas)
    db.close()
    reopened = kovadb.open(graph_path)
    print(f"\n== filtered search: {n} x {data.shape[1]}, {len(queries)} queries, k {K}, "
          f"ef {EF}; queries per CPU-second, min / median of {args.repeats} ==")
    print(f"{'filter':14} {'segments (never reopened)':>26} {'reopened (graph)':>18} "
          f"{'ratio':>13}  same hits")
    for pct in (1, 10):
        flt = {f"p{pct}": 1}
        qps, outs = round_robin(
            [("segments", lambda q: fresh.search(q, K, filter=flt)),
             ("graph", lambda q: reopened.search(q, K, filter=flt))], queries, args.repeats)
        same = hits_of(outs["segments"]) == hits_of(outs["graph"])
        short = sum(1 for r in outs["segments"] if len(r) < K)
        print(f"{pct:2d} % (p{pct} = 1){'':1} {fmt(qps['segments']):>26} {fmt(qps['graph']):>18} "
              f"{ratio(qps['segments'], qps['graph']):>13}  {'yes' if same else 'NO'}"
              f"{'' if short == 0 else f', {short} short'}", flush=True)
    fresh.close()
    reopened.close()


def hnswlib_index(data, dead):
    try:
        import hnswlib
    except ImportError:
        return None, None
    index = hnswlib.Index(space="l2", dim=data.shape[1])
    index.init_index(max_elements=len(data), M=16, ef_construction=100)
    index.add_items(data, np.arange(len(data)))
    t = time.perf_counter()
    for i in dead:
        index.mark_deleted(int(i))
    index.set_ef(EF)
    return index, time.perf_counter() - t


def run_deletions(args, data, queries, tmp):
    n = len(data)
    ids = [str(i) for i in range(n)]
    rng = np.random.default_rng(5)
    print(f"\n== search after deletions: {n} x {data.shape[1]}, {len(queries)} queries, k {K}, "
          f"default ef {EF}; queries per CPU-second, min / median of {args.repeats}; ratio to "
          f"the fresh store of the live records ==")
    print(f"{'deleted, form':32} {'QPS':>17} {'recall':>7} {'short':>5} {'ratio':>13}"
          f"  {'delete s':>8}")
    for share in args.shares:
        dead = rng.permutation(n)[: int(share * n)]
        alive = np.ones(n, bool)
        alive[dead] = False
        live = np.flatnonzero(alive)
        truths = exact_top(data, alive, queries, K)
        peer, peer_delete = hnswlib_index(data, dead)
        for form in ("in memory (segments)", "reopened (graph)"):
            reopen = form.startswith("reopened")
            tag = f"{round(share * 100)}{'r' if reopen else 'm'}"
            paths = [os.path.join(tmp, f"del{tag}.kova"), os.path.join(tmp, f"live{tag}.kova")]
            stores = []
            delete_seconds = None
            for path, keep in zip(paths, (np.arange(n), live)):
                db = kovadb.open(path if reopen else ":memory:", dimensions=data.shape[1])
                db.set(ids=[ids[i] for i in keep], vectors=data[keep])
                if len(keep) == n:
                    gone = [ids[i] for i in dead]
                    t = time.perf_counter()
                    db.delete(gone)
                    delete_seconds = time.perf_counter() - t
                if reopen:
                    db.close()
                    db = kovadb.open(path)
                db.search(queries[0], K)
                stores.append(db)
            deleted, fresh = stores
            runs = [("deleted", lambda q: deleted.search(q, K)),
                    ("fresh", lambda q: fresh.search(q, K))]
            if peer is not None:
                runs.append(("hnswlib", lambda q: peer.knn_query(q, k=K)[0][0]))
            qps, outs = round_robin(runs, queries, args.repeats)
            label = f"{round(share * 100)} % deleted, {form}"
            for name in [r[0] for r in runs]:
                if name == "hnswlib":
                    found = [{str(int(i)) for i in r} for r in outs[name]]
                    shorts = sum(1 for r in outs[name] if len(r) < K)
                else:
                    found = [{h["id"] for h in r} for r in outs[name]]
                    shorts = sum(1 for r in outs[name] if len(r) < K)
                row = {"deleted": label, "fresh": "  fresh store of the live records",
                       "hnswlib": "  hnswlib, mark_deleted"}[name]
                took = {"deleted": delete_seconds, "hnswlib": peer_delete}.get(name)
                print(f"{row:32} {fmt(qps[name]):>17} {recall(found, truths):7.4f} "
                      f"{shorts:5d} {ratio(qps[name], qps['fresh']):>13}"
                      f"  {'' if took is None else f'{took:8.3f}'}", flush=True)
            for db in stores:
                db.close()


def run_deleted_filters(args, data, queries, tmp):
    """Filtered search on a persistent store after deletions (its index rebuilt into a graph
    with an unlinked node for every dead slot) beside a fresh store of the live records,
    reopened so that it searches its graph too."""
    n = len(data)
    ids = [str(i) for i in range(n)]
    u = np.random.default_rng(11).permutation(n)
    metas = [{"p10": int(x % 10 == 0), "p40": int(x % 10 < 4)} for x in u]
    rng = np.random.default_rng(7)
    print(f"\n== filtered search after deletions (persistent, not reopened): {n} x "
          f"{data.shape[1]}, {len(queries)} queries, k {K}, ef {EF}; queries per CPU-second, "
          f"min / median of {args.repeats} ==")
    print(f"{'deleted, filter':32} {'QPS':>17} {'recall':>7} {'ratio':>13}")
    for share in args.shares:
        dead = rng.permutation(n)[: int(share * n)]
        alive = np.ones(n, bool)
        alive[dead] = False
        live = np.flatnonzero(alive)
        tag = round(share * 100)
        deleted = kovadb.open(os.path.join(tmp, f"fd{tag}.kova"), dimensions=data.shape[1])
        deleted.set(ids=ids, vectors=data, metadatas=metas)
        deleted.delete([ids[i] for i in dead])
        fresh_path = os.path.join(tmp, f"ff{tag}.kova")
        fresh = kovadb.open(fresh_path, dimensions=data.shape[1])
        fresh.set(ids=[ids[i] for i in live], vectors=data[live],
                  metadatas=[metas[i] for i in live])
        fresh.close()
        fresh = kovadb.open(fresh_path)  # its graph: the deleted store's index is one too
        for key in ("p10", "p40"):
            flt = {key: 1}
            mask = np.array([m[key] == 1 for m in metas])
            truths = exact_top(data, alive & mask, queries, K)
            qps, outs = round_robin(
                [("deleted", lambda q: deleted.search(q, K, filter=flt)),
                 ("fresh", lambda q: fresh.search(q, K, filter=flt))], queries, args.repeats)
            for name, row in (("deleted", f"{tag} % deleted, {key} = 1"),
                              ("fresh", "  fresh store of the live records")):
                found = [{h["id"] for h in r} for r in outs[name]]
                print(f"{row:32} {fmt(qps[name]):>17} {recall(found, truths):7.4f} "
                      f"{ratio(qps[name], qps['fresh']):>13}", flush=True)
        deleted.close()
        fresh.close()


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--n", type=int, default=100000)
    ap.add_argument("--queries", type=int, default=300)
    ap.add_argument("--repeats", type=int, default=5)
    ap.add_argument("--only", default="filters,deletions,deleted-filters")
    ap.add_argument("--shares", default="0.39,0.5,0.9",
                    help="shares of the records deleted, comma-separated")
    args = ap.parse_args()
    args.shares = [float(x) for x in args.shares.split(",")]
    args.only = args.only.split(",")
    sample = clustered(args.n, 128, 100, 24, 0.6, 1)
    data = sample(args.n, 2)
    queries = sample(args.queries, 3)
    with tempfile.TemporaryDirectory() as tmp:
        if "filters" in args.only:
            run_filters(args, data, queries, tmp)
        if "deletions" in args.only:
            run_deletions(args, data, queries, tmp)
        if "deleted-filters" in args.only:
            run_deleted_filters(args, data, queries, tmp)


if __name__ == "__main__":
    main()
