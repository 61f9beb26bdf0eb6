"""A tour of kovadb: a persistent database with a batch and single writes, vector, filtered
and batch searches, deletes, flush, close, reopen; then the distance kernel timings."""

import os
import tempfile
import time

import numpy as np

import kovadb


class Step:
    def __init__(self, what):
        self.what = what

    def __enter__(self):
        self.start = time.perf_counter()
        return self

    def __exit__(self, *exc):
        ms = (time.perf_counter() - self.start) * 1000
        print(f"  {self.what:52s} {ms:9.1f} ms")
        return False


def main() -> None:
    dim, n = 64, 5000
    rng = np.random.default_rng(42)
    centers = rng.standard_normal((20, dim)).astype(np.float32)
    vecs = (centers[rng.integers(0, 20, n)] +
            0.3 * rng.standard_normal((n, dim))).astype(np.float32)
    colours = ["red", "green", "blue"]

    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "demo")
        print(f"database at {path}.kova, {n} records of dimension {dim}")
        db = kovadb.open(path, dimensions=dim)
        with Step(f"set_batch of {n - 100} records with metadata"):
            db.set(ids=[f"doc{i}" for i in range(n - 100)], vectors=vecs[: n - 100],
                   metadatas=[{"colour": colours[i % 3], "rank": i} for i in range(n - 100)])
        with Step("100 single set() calls"):
            for i in range(n - 100, n):
                db.set(f"doc{i}", vecs[i], {"colour": colours[i % 3], "rank": i})
        q = vecs[123]
        with Step("first search (builds the index)"):
            hits = db.search(q, 5)
        print("    nearest:", [(h["id"], round(h["distance"], 3)) for h in hits])
        with Step("100 searches, k=10"):
            for row in vecs[:100]:
                db.search(row, 10)
        with Step("filtered search colour=blue, rank>=1000"):
            hits = db.search(q, 5, filter={"colour": "blue", "rank": {"$gte": 1000}})
        print("    hits:", [(h["id"], h["metadata"]["colour"], h["metadata"]["rank"]) for h in hits])
        with Step("search_batch of 1000 queries"):
            batch = db.search_batch(vecs[:1000], 10)
        print(f"    {len(batch)} result lists")
        with Step("delete 500 records"):
            deleted = db.delete([f"doc{i}" for i in range(0, 1000, 2)])
        print(f"    deleted {deleted}, {len(db)} left, {db.count({'colour': 'red'})} red")
        with Step("flush"):
            db.flush()
        db.close()
        with Step("reopen"):
            db = kovadb.open(path, dimensions=dim)
        print(f"    {len(db)} records after reopen; doc1 present: {'doc1' in db}, "
              f"doc0 present: {'doc0' in db}")
        with Step("search after reopen"):
            hits = db.search(q, 5)
        print("    nearest:", [(h["id"], round(h["distance"], 3)) for h in hits])
        db.close()

    print("distance micro-benchmarks: dim=768, 2000 vectors, 20 passes")
    for name in ("_bench_fp32_decomposed", "_bench_sq8_decomposed", "_bench_sq8_via_closure",
                 "_bench_sq8_via_storage"):
        ns = getattr(kovadb, name)(768, 2000, 20)
        print(f"  {name:24s} {ns:8.1f} ns per call")


if __name__ == "__main__":
    main()
