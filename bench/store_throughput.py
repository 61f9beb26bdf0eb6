"""Store throughput of one or more kovadb builds side by side: a batch set into a store without
m (segments) and with an explicit m (the single graph), single-query search, batch search, and
search results with metadata. Every build runs the same data in its own process, the builds
alternating repeat by repeat (searches take the best of three passes in each process); prints min/median per build and the ratio to the first build.

    python bench/store_throughput.py --python /venv-a/bin/python --python /venv-b/bin/python
"""

import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time

import numpy as np


def clustered(n, dim, seed):
    rng = np.random.default_rng(seed)
    centres = rng.standard_normal((50, dim))
    pick = rng.integers(0, len(centres), n)
    return (centres[pick] + 0.3 * rng.standard_normal((n, dim))).astype(np.float32)


def worker(data_path, query_path):
    import kovadb

    data = np.load(data_path)
    queries = np.load(query_path)
    ids = [str(i) for i in range(len(data))]
    metas = [{"i": i, "tag": "abc"[i % 3]} for i in range(len(data))]
    out = {}
    for name, kw in (("set_no_m", {}), ("set_m16", {"m": 16})):
        db = kovadb.open(":memory:", dimensions=data.shape[1], **kw)
        t = time.perf_counter()
        db.set(ids=ids, vectors=data)
        out[name] = time.perf_counter() - t
    # Search on the last store (single graph), then on a segment store with metadata.
    lists = [q.tolist() for q in queries]

    def best_of(fn, passes=3):
        times = []
        for _ in range(passes):
            t = time.perf_counter()
            fn()
            times.append(time.perf_counter() - t)
        return min(times)

    out["search_graph"] = best_of(lambda: [db.search(q, 10) for q in lists])
    seg = kovadb.open(":memory:", dimensions=data.shape[1])
    seg.set(ids=ids, vectors=data, metadatas=metas)
    out["search_meta"] = best_of(lambda: [seg.search(q, 10) for q in lists])
    out["search_batch"] = best_of(lambda: seg.search_batch(lists, 10))
    print(json.dumps(out))


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--python", action="append", default=[],
                    help="interpreter of a venv holding one kovadb build (repeatable)")
    ap.add_argument("--n", type=int, default=20000)
    ap.add_argument("--dim", type=int, default=128)
    ap.add_argument("--queries", type=int, default=2000)
    ap.add_argument("--repeats", type=int, default=5)
    ap.add_argument("--worker", nargs=2, help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.worker:
        worker(*args.worker)
        return
    if not args.python:
        ap.error("give at least one --python")

    with tempfile.TemporaryDirectory() as tmp:
        data_path = os.path.join(tmp, "data.npy")
        query_path = os.path.join(tmp, "queries.npy")
        np.save(data_path, clustered(args.n, args.dim, 1))
        np.save(query_path, clustered(args.queries, args.dim, 2))
        runs = {p: [] for p in args.python}
        for _ in range(args.repeats):
            for python in args.python:
                done = subprocess.run([python, __file__, "--worker", data_path, query_path],
                                      check=True, capture_output=True, text=True)
                runs[python].append(json.loads(done.stdout.strip().splitlines()[-1]))

    print(f"{args.n} x {args.dim} records, {args.queries} queries, {args.repeats} repeats; "
          "seconds min / median (ratio of medians to the first build)")
    first = args.python[0]
    for key in runs[first][0]:
        base = statistics.median(r[key] for r in runs[first])
        cells = []
        for python in args.python:
            values = [r[key] for r in runs[python]]
            med = statistics.median(values)
            cells.append(f"{min(values):.3f} / {med:.3f} ({med / base:.2f}x)")
        print(f"{key:14s} " + "   ".join(cells))
    for python in args.python:
        ratio = statistics.median(r["set_m16"] / r["set_no_m"] for r in runs[python])
        print(f"explicit m / no m batch set, median ratio: {ratio:.2f}x   [{python}]")


if __name__ == "__main__":
    main()
