"""Range filters over numeric fields: filtered search and count() with `$lt`, `$gte`, both on one
field, on a field of --n distinct values and on one of 20, and ranges beside a numeric equality,
beside a reference build.

The data: --n clustered 128-d L2 vectors with the fields r (a permutation of 0 .. n-1) and g20
(20 distinct values, 5 % of the records each). Each build writes its own store in one batch,
flushes, closes and reopens it, then times every filter: CPU time of the calling thread per
search (k 10, the default ef) and per count() call, the best and the median of --repeats runs.
With --ref-python the same script runs under that interpreter too (another kovadb installed
there), the two interleaved run by run, and the table gives each row's ratio. Every filter's
hits are checked against the exact filtered top k (recall) and its count against numpy.

    python3 bench/range_filter.py --ref-python /path/to/other/python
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

K = 10

FILTERS = [
    ("r < n/10 (10 %)", lambda n: {"r": {"$lt": n // 10}}),
    ("r >= 0.9 n (10 %)", lambda n: {"r": {"$gte": n - n // 10}}),
    ("n/20 <= r < 0.15 n (10 %)", lambda n: {"r": {"$gte": n // 20, "$lt": n * 3 // 20}}),
    ("r > n/100 (99 %)", lambda n: {"r": {"$gt": n // 100}}),
    ("r <= n/100 (1 %)", lambda n: {"r": {"$lte": n // 100}}),
    ("g20 < 2 (10 %)", lambda n: {"g20": {"$lt": 2}}),
    ("g20 >= 10 (50 %)", lambda n: {"g20": {"$gte": 10}}),
    # A numeric equality beside a range: the index's candidates are tested record by record.
    ("g20 = 3, r < n/2 (2.5 %)", lambda n: {"g20": 3, "r": {"$lt": n // 2}}),
    ("g20 = 3 or r < n/10 (14.5 %)", lambda n: {"$or": [{"g20": 3}, {"r": {"$lt": n // 10}}]}),
    ("g20 < 10 (in), r > n/10 (45 %)",
     lambda n: {"g20": {"$in": list(range(10))}, "r": {"$gt": n // 10}}),
    ("g20 < 18 (in), r > n/100 (89 %)",
     lambda n: {"g20": {"$in": list(range(18))}, "r": {"$gt": n // 100}}),
]


def make_data(n, seed=7):
    rng = np.random.default_rng(seed)
    centres = rng.standard_normal((100, 128)).astype(np.float32)
    vectors = (centres[rng.integers(0, 100, n)] +
               0.5 * rng.standard_normal((n, 128))).astype(np.float32)
    queries = (centres[rng.integers(0, 100, 200)] +
               0.5 * rng.standard_normal((200, 128))).astype(np.float32)
    r = rng.permutation(n)
    g20 = rng.integers(0, 20, n)
    return vectors, queries, r, g20


def selects(flt, r, g20):
    """The records `flt` selects: a plain value, $in and the four ranges on r and g20, under
    $or and an implicit $and."""
    if "$or" in flt:
        return np.logical_or.reduce([selects(f, r, g20) for f in flt["$or"]])
    mask = np.ones(len(r), bool)
    for field, ops in flt.items():
        col = r if field == "r" else g20
        if not isinstance(ops, dict):
            ops = {"$in": [ops]}
        for op, b in ops.items():
            mask &= {"$lt": lambda: col < b, "$lte": lambda: col <= b, "$gt": lambda: col > b,
                     "$gte": lambda: col >= b, "$in": lambda: np.isin(col, b)}[op]()
    return mask


def worker(args):
    """Builds the store and prints one JSON line per timed run: {filter: [search_s, count_s]}."""
    import kovadb

    vectors, queries, r, g20 = make_data(args.n)
    ids = [str(i) for i in range(args.n)]
    metas = [{"r": int(a), "g20": int(b)} for a, b in zip(r, g20)]
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "db")
        db = kovadb.open(path, dimensions=128)
        db.set(ids=ids, vectors=vectors, metadatas=metas)
        db.close()
        db = kovadb.open(path, dimensions=128)
        checks = {}
        for name, make in FILTERS:
            flt = make(args.n)
            mask = selects(flt, r, g20)
            assert db.count(flt) == int(mask.sum()), (name, db.count(flt), int(mask.sum()))
            sub = np.flatnonzero(mask)
            found = total = 0
            for q in queries[:50]:
                d = ((vectors[sub] - q) ** 2).sum(1)
                exact = {str(i) for i in sub[np.argsort(d, kind="stable")[:K]]}
                hits = db.search(q, k=K, filter=flt)
                assert len(hits) == min(K, len(sub)), (name, len(hits))
                found += len(exact & {h["id"] for h in hits})
                total += len(exact)
            checks[name] = found / total
        print(json.dumps({"recall": checks}), flush=True)
        for _ in range(args.repeats):
            sys.stdin.readline()  # the parent's turn signal
            row = {}
            for name, make in FILTERS:
                flt = make(args.n)
                t0 = time.thread_time()
                for q in queries:
                    db.search(q, k=K, filter=flt)
                t_search = (time.thread_time() - t0) / len(queries)
                calls = 20
                t0 = time.thread_time()
                for _ in range(calls):
                    db.count(flt)
                t_count = (time.thread_time() - t0) / calls
                row[name] = [t_search, t_count]
            print(json.dumps(row), flush=True)
        db.close()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--n", type=int, default=100_000)
    ap.add_argument("--repeats", type=int, default=3)
    ap.add_argument("--ref-python", help="an interpreter with the reference build of kovadb")
    ap.add_argument("--worker", action="store_true", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.worker:
        worker(args)
        return
    sides = [("this", sys.executable)] + ([("ref", args.ref_python)] if args.ref_python else [])
    procs = {}
    for side, py in sides:
        procs[side] = subprocess.Popen(
            [py, os.path.abspath(__file__), "--worker", "--n", str(args.n), "--repeats",
             str(args.repeats)], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    recall = {side: json.loads(p.stdout.readline())["recall"] for side, p in procs.items()}
    runs = {side: [] for side in procs}
    for _ in range(args.repeats):
        for side, p in procs.items():  # one side at a time: the runs interleave
            p.stdin.write("\n")
            p.stdin.flush()
            runs[side].append(json.loads(p.stdout.readline()))
    for p in procs.values():
        p.stdin.close()
        p.wait()

    def stat(side, name, col):
        xs = [run[name][col] for run in runs[side]]
        return min(xs), statistics.median(xs)

    print(f"n {args.n}, k {K}, default ef, {args.repeats} repeats, CPU time of the calling thread")
    head = f"{'filter':32} {'side':5} {'recall':>6} {'search QPS min/med':>20} " \
           f"{'count() ms min/med':>20}"
    print(head)
    for name, _ in FILTERS:
        for side in procs:
            s_min, s_med = stat(side, name, 0)
            c_min, c_med = stat(side, name, 1)
            print(f"{name:32} {side:5} {recall[side][name]:6.3f} "
                  f"{1 / s_min:9.0f} / {1 / s_med:8.0f} {c_min * 1e3:9.3f} / {c_med * 1e3:8.3f}")
        if "ref" in procs:
            print(f"{'':32} ratio this/ref: search QPS x{stat('ref', name, 0)[1] / stat('this', name, 0)[1]:.2f}"
                  f" (median), count() time x{stat('this', name, 1)[1] / stat('ref', name, 1)[1]:.3f}")


if __name__ == "__main__":
    main()
