"""Write and read throughput through the module: set() of 100,000 x 128 vectors from a list of
lists and from a float32 array, get_batch() of 100,000 ids, items() of many records."""

import argparse
import time

import numpy as np

import kovadb


def timed(label, fn, count):
    t = time.perf_counter()
    fn()
    s = time.perf_counter() - t
    print(f"{label:45s} {s:7.2f} s  {count / s:10.0f} per second")


def main() -> None:
    ap = argparse.ArgumentParser()
    ap.add_argument("--n", type=int, default=100_000)
    ap.add_argument("--items", type=int, default=1_000_000)
    args = ap.parse_args()
    rng = np.random.default_rng(0)
    data = rng.standard_normal((args.n, 128)).astype(np.float32)
    ids = [str(i) for i in range(args.n)]

    db = kovadb.open(":memory:", dimensions=128)
    rows = data.tolist()
    timed(f"set(ids, vectors) of {args.n} x 128, lists", lambda: db.set(ids=ids, vectors=rows),
          args.n)
    db = kovadb.open(":memory:", dimensions=128)
    timed(f"set(ids, vectors) of {args.n} x 128, float32 array",
          lambda: db.set(ids=ids, vectors=data), args.n)
    timed(f"get_batch of {args.n} ids", lambda: db.get_batch(ids), args.n)

    small = kovadb.open(":memory:", dimensions=8)
    many = rng.standard_normal((args.items, 8)).astype(np.float32)
    small.set(ids=[str(i) for i in range(args.items)], vectors=many,
              metadatas=[{"i": i} for i in range(args.items)])
    timed(f"items() of {args.items} records (d=8)", small.items, args.items)


if __name__ == "__main__":
    main()
