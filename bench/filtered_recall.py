"""Recall and speed of filtered vector search and of search after deletions, kovadb beside
chromadb on the same data in one run.

Two data sets of --n records, each with metadata {section, size, u}:
  * clustered 384-d cosine vectors (a stand-in for sentence embeddings: no embedding model is
    run here), whose sections follow the clusters, so that a section's records lie in a few
    regions and most queries are far from them;
  * random 32-d L2 vectors, the metadata drawn independently of the vectors.
section takes "python" for 7 % of the records and "perl" for 7 %; size is log-normal with
100 <= size <= 1000 for about 39 %; u is uniform in [0, 1e6) and drives a sweep of range
filters from 1 % to 90 %.

Every store is written by one batch, flushed, closed and reopened at default settings, so that
filtered search walks the single graph. Recall@10 of --queries queries against exact numpy,
QPS over the queries: the median and the best of --repeats runs (--chroma-repeats for
chromadb, whose filtered queries are slow). The deletion rows delete 50 % and 90 % of
a store (in memory: segments, and reopened: the graph) and check k hits for every query and
recall against the exact top k of the live records.

chromadb is a benchmark peer only: its rows are left out when it is not installed.
"""

import argparse
import os
import statistics
import tempfile
import time

import numpy as np

import kovadb

K = 10


def make_sets(rng, n):
    sections = np.array(["python", "perl", "libs", "devel", "doc", "utils", "net", "games",
                         "admin", "x11"])
    shares = np.array([0.07, 0.07, 0.2, 0.16, 0.1, 0.1, 0.1, 0.08, 0.07, 0.05])
    size = np.exp(rng.normal(np.log(1500), 1.6, n)).astype(np.int64)
    u = rng.integers(0, 1_000_000, n)

    # Clustered: 100 centres, each owned mostly by one section.
    dim = 384
    centres = rng.standard_normal((100, dim)).astype(np.float32)
    owner = rng.choice(len(sections), 100, p=shares)
    cluster = rng.integers(0, 100, n)
    sec_c = np.where(rng.random(n) < 0.85, owner[cluster],
                     rng.choice(len(sections), n, p=shares))
    clustered = (centres[cluster] + 0.6 * rng.standard_normal((n, dim))).astype(np.float32)
    q_cluster = rng.integers(0, 100, 1000)
    q_clustered = (centres[q_cluster] + 0.6 * rng.standard_normal((1000, dim))).astype(np.float32)

    # Random 32-d, metadata independent of the vectors.
    rand = rng.standard_normal((n, 32)).astype(np.float32)
    q_rand = rng.standard_normal((1000, 32)).astype(np.float32)
    sec_r = rng.choice(len(sections), n, p=shares)
    return [
        ("clustered 384-d cosine", "cosine", clustered, q_clustered, sections[sec_c], size, u),
        ("random 32-d L2", "l2", rand, q_rand, sections[sec_r], size, u),
    ]


def normalise(x):
    return x / np.maximum(np.linalg.norm(x, axis=1, keepdims=True), 1e-30)


def exact_top(data, metric, mask, queries, k):
    idx = np.flatnonzero(mask)
    sub = data[idx]
    out = []
    if metric == "cosine":
        sims = normalise(queries) @ normalise(sub).T
        order = np.argsort(-sims, axis=1, kind="stable")[:, :k]
    else:
        d = ((queries ** 2).sum(1)[:, None] - 2 * queries @ sub.T + (sub ** 2).sum(1)[None, :])
        order = np.argsort(d, axis=1, kind="stable")[:, :k]
    for row in order:
        out.append({str(i) for i in idx[row]})
    return out


def recall(found, truths):
    hit = sum(len(f & t) for f, t in zip(found, truths))
    return hit / max(1, sum(len(t) for t in truths))


def timed(fn, repeats):
    times, out = [], None
    for _ in range(repeats):
        t = time.perf_counter()
        out = fn()
        times.append(time.perf_counter() - t)
    return out, min(times), statistics.median(times)


def filters_of(section, size, u):
    table = [
        ("none", None, None, np.ones(len(size), bool)),
        ("section = python", {"section": "python"}, {"section": "python"}, section == "python"),
        ("100 <= size <= 1000", {"size": {"$gte": 100, "$lte": 1000}},
         {"$and": [{"size": {"$gte": 100}}, {"size": {"$lte": 1000}}]},
         (size >= 100) & (size <= 1000)),
        ("section $in [python, perl]", {"section": {"$in": ["python", "perl"]}},
         {"section": {"$in": ["python", "perl"]}}, np.isin(section, ["python", "perl"])),
    ]
    sweep = []
    for pct in (1, 2, 5, 10, 20, 39, 50, 70, 90):
        bound = pct * 10_000
        sweep.append((f"u <= {pct} % - 1", {"u": {"$lte": bound - 1}}, {"u": {"$lte": bound - 1}},
                      u < bound))
    return table, sweep


def kova_store(path, metric, data, metas):
    db = kovadb.open(path, dimensions=data.shape[1], metric=metric)
    db.set(ids=[str(i) for i in range(len(data))], vectors=data, metadatas=metas)
    db.flush()
    db.close()
    return kovadb.open(path)


def chroma_store(chromadb, path, metric, data, metas):
    from chromadb.config import Settings
    client = chromadb.PersistentClient(path=path, settings=Settings(anonymized_telemetry=False))
    col = client.create_collection("col", embedding_function=None,
                                   metadata={"hnsw:space": "cosine" if metric == "cosine" else "l2"})
    step = 5000
    for s in range(0, len(data), step):
        col.add(ids=[str(i) for i in range(s, min(s + step, len(data)))],
                embeddings=data[s:s + step].tolist(), metadatas=metas[s:s + step])
    return col


def run_set(args, name, metric, data, queries, section, size, u, chromadb, tmp):
    n = len(data)
    queries = queries[:args.queries]
    metas = [{"section": str(s), "size": int(z), "u": int(x)} for s, z, x in zip(section, size, u)]
    db = kova_store(os.path.join(tmp, name.split()[0] + ".db"), metric, data, metas)
    col = None
    if chromadb is not None:
        col = chroma_store(chromadb, os.path.join(tmp, name.split()[0] + ".chroma"), metric, data,
                           metas)
    table, sweep = filters_of(section, size, u)
    print(f"\n== {name}: {n} records, {len(queries)} queries, recall@{K}; QPS median/best of "
          f"{args.repeats} (chromadb {args.chroma_repeats}) ==")
    print(f"{'filter (share)':34} {'kovadb recall':>13} {'QPS':>15} {'short':>5} | "
          f"{'chromadb recall':>15} {'QPS':>13} | {'QPS ratio':>9}")
    worst = 1.0
    for label, flt, cflt, mask in table + sweep:
        truths = exact_top(data, metric, mask, queries, K)
        qlist = [q for q in queries]
        hits, tmin, tmed = timed(lambda: [db.search(q, K, filter=flt) for q in qlist],
                                 args.repeats)
        found = [{h["id"] for h in r} for r in hits]
        short = sum(1 for r, t in zip(hits, truths) if len(r) < len(t))
        r = recall(found, truths)
        worst = min(worst, r)
        share = f"{label} ({100 * mask.mean():.0f} %)"
        line = (f"{share:34} {r:13.4f} {len(qlist) / tmed:7.0f}/{len(qlist) / tmin:<7.0f} "
                f"{short:5d}")
        if col is not None:
            def chroma_q():
                out = []
                for q in qlist:
                    res = col.query(query_embeddings=[q.tolist()], n_results=K, where=cflt)
                    out.append(set(res["ids"][0]))
                return out
            cfound, cmin, cmed = timed(chroma_q, args.chroma_repeats)
            cr = recall(cfound, truths)
            line += (f" | {cr:15.4f} {len(qlist) / cmed:6.0f}/{len(qlist) / cmin:<6.0f} | "
                     f"{cmed / tmed:8.1f}x")
        print(line, flush=True)
    print(f"lowest kovadb recall on {name}: {worst:.4f}")
    db.close()
    return worst


def run_deletions(args, rng, tmp):
    n, dim = args.delete_n, 32
    data = rng.standard_normal((n, dim)).astype(np.float32)
    queries = rng.standard_normal((args.queries, dim)).astype(np.float32)
    ids = [str(i) for i in range(n)]
    print(f"\n== deletions: random {dim}-d L2, {n} records, {args.queries} queries, recall@{K} ==")
    for share in (0.5, 0.9):
        dead = rng.permutation(n)[: int(share * n)]
        alive = np.ones(n, bool)
        alive[dead] = False
        truths = exact_top(data, "l2", alive, queries, K)
        for form in ("in memory (segments)", "in memory (graph, m given)", "reopened (graph)"):
            path = os.path.join(tmp, f"del{int(share * 100)}{form.split()[0]}.db")
            if form.startswith("in memory (graph"):
                db = kovadb.open(":memory:", dimensions=dim, m=16)
            elif form.startswith("in memory"):
                db = kovadb.open(":memory:", dimensions=dim)
            else:
                db = kovadb.open(path, dimensions=dim)
            db.set(ids=ids, vectors=data)
            db.delete([ids[i] for i in dead])
            if form.startswith("reopened"):
                db.flush()
                db.close()
                db = kovadb.open(path)
            for ef in (None, 16, 100, 500):
                kw = {} if ef is None else {"ef": ef}
                hits, tmin, tmed = timed(lambda: [db.search(q, K, **kw) for q in queries],
                                         args.repeats)
                batch = db.search_batch(queries, K, **kw)
                found = [{h["id"] for h in r} for r in hits]
                short = sum(1 for r in hits if len(r) < K) + sum(1 for r in batch if len(r) < K)
                print(f"{int(share * 100)} % deleted, {form:26} ef {str(ef or 'default'):7}: "
                      f"recall {recall(found, truths):.4f}, short {short}, "
                      f"{len(queries) / tmed:6.0f}/{len(queries) / tmin:<6.0f} QPS", flush=True)
            db.close()


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--n", type=int, default=60000)
    ap.add_argument("--queries", type=int, default=200)
    ap.add_argument("--repeats", type=int, default=3)
    ap.add_argument("--chroma-repeats", type=int, default=1,
                    help="chromadb's filtered queries are slow: fewer repeats by default")
    ap.add_argument("--delete-n", type=int, default=20000)
    ap.add_argument("--no-chroma", action="store_true")
    ap.add_argument("--only", default="filters,deletions")
    args = ap.parse_args()
    chromadb = None
    if not args.no_chroma:
        try:
            import chromadb as chromadb_module
            chromadb = chromadb_module
        except ImportError:
            print("chromadb is not installed: its columns are left out")
    rng = np.random.default_rng(7)
    with tempfile.TemporaryDirectory() as tmp:
        if "filters" in args.only:
            for name, metric, data, queries, section, size, u in make_sets(rng, args.n):
                run_set(args, name, metric, data, queries, section, size, u, chromadb, tmp)
        if "deletions" in args.only:
            run_deletions(args, rng, tmp)


if __name__ == "__main__":
    main()
