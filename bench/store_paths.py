"""Store paths benchmark: filtered search on a reopened store at 1 % and 10 % selectivity
against the exact scan of the matches, an SQ8 store's batch-built segments against float32,
the data file's disk use and flush time, and its size over ten open-write-close rounds and
after compact(). Prints min/median over repeats; chromadb runs
beside it on the same data when it is installed (benchmark only)."""

import argparse
import os
import shutil
import statistics
import subprocess
import tempfile
import time

import numpy as np

import kovadb


def clustered(rng, n, dim, centres):
    pick = rng.integers(0, len(centres), n)
    return (centres[pick] + 0.3 * rng.standard_normal((n, dim))).astype(np.float32)


def timed(fn, repeats):
    out = []
    for _ in range(repeats):
        t = time.perf_counter()
        fn()
        out.append(time.perf_counter() - t)
    return min(out), statistics.median(out)


def exact_top(data, mask, q, k, metric):
    idx = np.nonzero(mask)[0]
    sub = data[idx]
    if metric == "cosine":
        d = -(sub @ q) / (np.linalg.norm(sub, axis=1) * np.linalg.norm(q) + 1e-12)
    else:
        d = ((sub - q) ** 2).sum(1)
    return set(idx[np.argsort(d, kind="stable")[:k]].tolist())


def recall(results, truths, k):
    return float(np.mean([len({int(h["id"]) for h in r} & t) / max(1, min(k, len(t)))
                          for r, t in zip(results, truths)]))


def du_bytes(path):
    return int(subprocess.check_output(["du", "-B1", path]).split()[0])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--n", type=int, default=50000)
    ap.add_argument("--dim", type=int, default=384)
    ap.add_argument("--sq8-n", type=int, default=100000)
    ap.add_argument("--sq8-dim", type=int, default=128)
    ap.add_argument("--queries", type=int, default=200)
    ap.add_argument("--rounds-n", type=int, default=10000)
    ap.add_argument("--repeats", type=int, default=3)
    args = ap.parse_args()
    k = 10
    rng = np.random.default_rng(0)
    tmp = tempfile.mkdtemp(prefix="store_paths_")
    try:
        chromadb = __import__("chromadb")
    except ImportError:
        chromadb = None
        print("chromadb: not installed, figures without it")

    # ---- filtered search on a reopened cosine store; disk use and flush time ----
    centres = rng.standard_normal((64, args.dim)).astype(np.float32)
    data = clustered(rng, args.n, args.dim, centres)
    queries = clustered(rng, args.queries, args.dim, centres)
    bucket = rng.integers(0, 100, args.n)
    metas = [{"b": int(b)} for b in bucket]
    path = os.path.join(tmp, "f")
    db = kovadb.open(path, dimensions=args.dim, metric="cosine")
    t = time.perf_counter()
    db.set(ids=[str(i) for i in range(args.n)], vectors=data, metadatas=metas)
    insert_s = time.perf_counter() - t
    t = time.perf_counter()
    db.flush()
    flush_s = time.perf_counter() - t
    db.close()
    kova_file = path + ".kova"
    print(f"disk: {args.n} x {args.dim}: file {os.path.getsize(kova_file) / 2**20:.1f} MiB, "
          f"du {du_bytes(kova_file) / 2**20:.1f} MiB, first flush {flush_s:.2f} s "
          f"(insert {insert_s:.1f} s)")
    t = time.perf_counter()
    db = kovadb.open(path)
    print(f"reopen: {time.perf_counter() - t:.2f} s")
    for pct, flt in ((1, {"b": {"$eq": 7}}), (10, {"b": {"$in": list(range(10))}})):
        mask = np.isin(bucket, [7] if pct == 1 else list(range(10)))
        truths = [exact_top(data, mask, q, k, "cosine") for q in queries]
        db.search(queries[0], k, filter=flt)
        results = []
        mn, md = timed(lambda: results.__setitem__(
            slice(None), [db.search(q, k, filter=flt) for q in queries]), args.repeats)
        short = sum(len(r) < min(k, int(mask.sum())) for r in results)
        sub = data[mask]
        sub_n = sub / np.linalg.norm(sub, axis=1, keepdims=True)

        def scan():
            for q in queries:
                np.argpartition(-(sub_n @ q), k)[:k]
        _, smd = timed(scan, args.repeats)
        line = (f"filtered {pct:2d} %: kovadb {args.queries / md:8.0f} QPS (min-time "
                f"{args.queries / mn:8.0f}) recall {recall(results, truths, k):.3f} short "
                f"{short}; numpy exact scan of matches {args.queries / smd:8.0f} QPS; "
                f"ratio {smd / md:.2f}")
        print(line)
    t = time.perf_counter()
    db.set("extra", data[0], {"b": 1})
    db.flush()
    print(f"flush after one write: {time.perf_counter() - t:.2f} s; du "
          f"{du_bytes(kova_file) / 2**20:.1f} MiB")
    db.close()
    if chromadb is not None:
        client = chromadb.PersistentClient(path=os.path.join(tmp, "chroma"))
        col = client.create_collection("c", metadata={"hnsw:space": "cosine"})
        for s in range(0, args.n, 5000):
            col.add(ids=[str(i) for i in range(s, min(args.n, s + 5000))],
                    embeddings=data[s:s + 5000].tolist(), metadatas=metas[s:s + 5000])
        for pct, flt in ((1, {"b": 7}), (10, {"b": {"$in": list(range(10))}})):
            mn, md = timed(lambda: [col.query(query_embeddings=[q.tolist()], n_results=k,
                                              where=flt) for q in queries], 1)
            print(f"chromadb filtered {pct:2d} %: {args.queries / md:8.0f} QPS")
        print(f"chromadb du: {du_bytes(os.path.join(tmp, 'chroma')) / 2**20:.1f} MiB")

    # ---- growth over open-write-close rounds, then compact() ----
    rounds_n, rounds_dim = args.rounds_n, args.dim
    path = os.path.join(tmp, "rounds")
    base = clustered(rng, rounds_n, rounds_dim, centres)
    sizes = []
    for r in range(10):
        db = kovadb.open(path, dimensions=rounds_dim, metric="cosine")
        # Each round replaces a tenth of the records and adds a few new ones.
        pick = rng.choice(rounds_n, rounds_n // 10, replace=False)
        db.set(ids=[str(int(i)) for i in pick], vectors=base[pick] + 0.01 * r,
               metadatas=[{"b": r}] * len(pick))
        if r == 0:
            db.set(ids=[str(i) for i in range(rounds_n)], vectors=base,
                   metadatas=[{"b": 0}] * rounds_n)
        db.set(ids=[f"n{r}_{i}" for i in range(100)], vectors=base[:100],
               metadatas=[{"b": r}] * 100)
        db.close()
        sizes.append(os.path.getsize(path + ".kova"))
    db = kovadb.open(path)
    live = len(db)
    t = time.perf_counter()
    removed = db.compact()
    compact_s = time.perf_counter() - t
    db.close()
    compacted = os.path.getsize(path + ".kova")
    live_vector_bytes = live * rounds_dim * 4
    print(f"rounds: {live} live x {rounds_dim}: file after each of 10 open-write-close rounds "
          f"{', '.join(f'{x / 2**20:.0f}' for x in sizes)} MiB (largest "
          f"{max(sizes) / compacted:.2f}x the compacted file)")
    print(f"compact(): removed {removed} slots in {compact_s:.2f} s; file {compacted / 2**20:.1f} "
          f"MiB = {compacted / live_vector_bytes:.2f}x the live vector bytes "
          f"({live_vector_bytes / 2**20:.1f} MiB; each vector keeps its own 8 KiB item), du "
          f"{du_bytes(path + '.kova') / 2**20:.1f} MiB")

    # ---- SQ8 segments through the batch path against float32 ----
    centres = rng.standard_normal((100, args.sq8_dim)).astype(np.float32)
    data = clustered(rng, args.sq8_n, args.sq8_dim, centres)
    queries = clustered(rng, args.queries, args.sq8_dim, centres)
    sq = (queries * queries).sum(1)[:, None] + (data * data).sum(1)[None, :] - \
        2 * queries @ data.T
    truths = [set(np.argsort(row, kind="stable")[:k].tolist()) for row in sq]
    qps = {}
    for name, opts in (("float32", {}), ("sq8", {"quantization": "sq8"})):
        db = kovadb.open(":memory:", dimensions=args.sq8_dim, **opts)
        db.set(ids=[str(i) for i in range(args.sq8_n)], vectors=data)
        results = db.search_batch(queries, k)
        mn, md = timed(lambda: db.search_batch(queries, k), args.repeats)
        smn, smd = timed(lambda: [db.search(q, k) for q in queries], args.repeats)
        qps[name] = args.queries / smd
        print(f"{name:7s} {args.sq8_n} x {args.sq8_dim}: recall@10 "
              f"{recall(results, truths, k):.3f}  search {args.queries / smd:8.0f} QPS "
              f"(best {args.queries / smn:8.0f})  search_batch {args.queries / md:8.0f} QPS")
    print(f"sq8 / float32 search QPS: {qps['sq8'] / qps['float32']:.2f}")
    shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
