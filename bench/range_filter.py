"""Range filters over numeric fields and the upkeep of their index: filtered search and count()
with `$lt`, `$gte`, both on one field, on a field of --n distinct values and on one of 20, and
ranges beside a numeric equality; update(id, metadata=) of --updates records; beside reference
builds.

The data: --n clustered 128-d L2 vectors with the fields r (a permutation of 0 .. n-1) and g20
(20 distinct values, 5 % of the records each). Each build writes its own store in one batch,
flushes, closes and reopens it. A run then
  * updates the metadata of --updates records (the same ids every run), one call each, handing
    their r values round by one place, so that the field keeps its values and every filter its
    count: CPU time of the calling thread and wall time per call;
  * times count(r > n/100) twice right after those updates (the first call after a change walks
    the tree, the second builds the flat arrays the later calls scan);
  * times every filter: CPU time of the calling thread per search (k 10, the default ef) and
    per count() call.
Figures are the best and the median of --repeats runs. With --ref NAME=PYTHON (repeatable; the
older --ref-python P is --ref ref=P) the same script runs under those interpreters too (other
kovadb builds installed there), all sides interleaved run by run, and the table gives each
reference's ratio. Every filter's hits are checked against the exact filtered top k (recall)
and its count against numpy before the runs; the counts and hits again after them.

With --callgrind each side runs once more under valgrind's callgrind (its store's graph built
as narrow as it goes, for speed), which counts the instructions of the --updates update calls
alone (their arguments' conversion included): a figure that machine load does not move.

    python3 bench/range_filter.py --ref prev=/path/to/prev/python --ref today=/path/to/python
"""

import argparse
import json
import os
import shutil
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


def updated_ids(n, count):
    """The records whose metadata the runs update: spread over the store, the same every run."""
    return np.random.default_rng(11).choice(n, size=min(count, n), replace=False)


def update_round(db, picked, r, g20):
    """Hands the r values of the picked records round by one place (r changes with them), one
    update call each; returns (CPU seconds, wall seconds) per call."""
    moved = np.roll(r[picked], 1)
    calls = [(str(i), {"r": int(v), "g20": int(g20[i])}) for i, v in zip(picked, moved)]
    t_cpu, t_wall = time.thread_time(), time.perf_counter()
    for rid, meta in calls:
        db.update(rid, metadata=meta)
    t_cpu, t_wall = time.thread_time() - t_cpu, time.perf_counter() - t_wall
    r[picked] = moved
    return t_cpu / len(calls), t_wall / len(calls)


def check(db, name, flt, vectors, queries, r, g20):
    """Checks the filter's count against numpy and returns its recall@K on 50 queries."""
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
    return found / total


def open_store(kovadb, tmp, n, **params):
    """Writes the store in one batch, closes and reopens it; returns it with its data."""
    vectors, queries, r, g20 = make_data(n)
    ids = [str(i) for i in range(n)]
    metas = [{"r": int(a), "g20": int(b)} for a, b in zip(r, g20)]
    path = os.path.join(tmp, "db")
    db = kovadb.open(path, dimensions=128, **params)
    db.set(ids=ids, vectors=vectors, metadatas=metas)
    db.close()
    return kovadb.open(path, dimensions=128), vectors, queries, r, g20


def callgrind_worker(args):
    """Runs --updates update calls under callgrind, instrumented from just before them to the
    end of the process, which ends right after them."""
    import kovadb

    # The narrowest graph builds fastest under valgrind; an update of metadata leaves it be.
    db, _, _, r, g20 = open_store(kovadb, args.store_dir, args.n, m=4, ef_construction=4)
    picked = updated_ids(args.n, args.updates)
    subprocess.run(["callgrind_control", "-i", "on", str(os.getpid())], check=True,
                   capture_output=True)
    update_round(db, picked, r, g20)
    os._exit(0)  # no interpreter shutdown in the count (the parent removes the store)


def callgrind_counts(sides, args):
    """The instructions per update call of each side under callgrind (the sides run at once:
    the counts do not depend on the machine's load)."""
    with tempfile.TemporaryDirectory() as tmp:
        procs = {}
        for side, py in sides:
            out = os.path.join(tmp, f"{side}.out")
            store_dir = os.path.join(tmp, side)
            os.mkdir(store_dir)
            # Collected only inside calls of C methods with keywords: of those, the loop makes
            # the update calls alone.
            procs[side] = (out, subprocess.Popen(
                ["valgrind", "--tool=callgrind", "--instr-atstart=no",
                 "--toggle-collect=method_vectorcall_FASTCALL_KEYWORDS",
                 f"--callgrind-out-file={out}", py, os.path.abspath(__file__),
                 "--callgrind-worker", "--n", str(args.n), "--updates", str(args.updates),
                 "--store-dir", store_dir],
                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        counts = {}
        for side, (out, p) in procs.items():
            assert p.wait() == 0, f"the callgrind run of {side} failed"
            with open(out) as f:
                totals = [line for line in f if line.startswith("totals:")]
            counts[side] = int(totals[0].split()[1]) / args.updates
        return counts


def worker(args):
    """Builds the store and prints one JSON line per timed run: {filter: [search_s, count_s]},
    with the update timings under "update" and the counts after them under "after update"."""
    import kovadb

    with tempfile.TemporaryDirectory() as tmp:
        db, vectors, queries, r, g20 = open_store(kovadb, tmp, args.n)
        checks = {name: check(db, name, make(args.n), vectors, queries, r, g20)
                  for name, make in FILTERS}
        print(json.dumps({"recall": checks}), flush=True)
        picked = updated_ids(args.n, args.updates)
        wide = FILTERS[3][1](args.n)
        for _ in range(args.repeats):
            sys.stdin.readline()  # the parent's turn signal
            row = {"update": list(update_round(db, picked, r, g20))}
            after = []
            for _ in range(2):
                t0 = time.thread_time()
                db.count(wide)
                after.append(time.thread_time() - t0)
            row["after update"] = after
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
        for name, make in FILTERS:
            check(db, name, make(args.n), vectors, queries, r, g20)
        db.close()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--n", type=int, default=100_000)
    ap.add_argument("--repeats", type=int, default=3)
    ap.add_argument("--updates", type=int, default=1_000)
    ap.add_argument("--ref", action="append", default=[], metavar="NAME=PYTHON",
                    help="an interpreter with a reference build of kovadb (repeatable)")
    ap.add_argument("--ref-python", help="the same as --ref ref=PYTHON")
    ap.add_argument("--callgrind", action="store_true",
                    help="also count the instructions per update call under callgrind")
    ap.add_argument("--worker", action="store_true", help=argparse.SUPPRESS)
    ap.add_argument("--callgrind-worker", action="store_true", help=argparse.SUPPRESS)
    ap.add_argument("--store-dir", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.worker:
        worker(args)
        return
    if args.callgrind_worker:
        callgrind_worker(args)
        return
    refs = [tuple(r.split("=", 1)) for r in args.ref]
    if args.ref_python:
        refs.append(("ref", args.ref_python))
    sides = [("this", sys.executable)] + refs
    procs = {}
    for side, py in sides:
        procs[side] = subprocess.Popen(
            [py, os.path.abspath(__file__), "--worker", "--n", str(args.n), "--repeats",
             str(args.repeats), "--updates", str(args.updates)],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    recall = {side: json.loads(p.stdout.readline())["recall"] for side, p in procs.items()}
    runs = {side: [] for side in procs}
    for _ in range(args.repeats):
        for side, p in procs.items():  # one side at a time: the runs interleave
            p.stdin.write("\n")
            p.stdin.flush()
            runs[side].append(json.loads(p.stdout.readline()))
    for p in procs.values():
        p.stdin.close()
        assert p.wait() == 0, "a worker failed its checks"
    def stat(side, name, col):
        xs = [run[name][col] for run in runs[side]]
        return min(xs), statistics.median(xs)

    print(f"n {args.n}, k {K}, default ef, {args.repeats} repeats, min / median")
    print(f"update(id, metadata=) of {args.updates} records, us per call")
    print(f"{'side':8} {'CPU min/med':>17} {'wall min/med':>17} {'count() after, 1st/2nd ms':>27}")
    for side in procs:
        c_min, c_med = stat(side, "update", 0)
        w_min, w_med = stat(side, "update", 1)
        a1, a2 = stat(side, "after update", 0)[1], stat(side, "after update", 1)[1]
        print(f"{side:8} {c_min * 1e6:7.2f} / {c_med * 1e6:7.2f} {w_min * 1e6:7.2f} / "
              f"{w_med * 1e6:7.2f} {a1 * 1e3:13.3f} / {a2 * 1e3:8.3f}")
    for side, _ in refs:
        print(f"  this/{side}: CPU x{stat('this', 'update', 0)[0] / stat(side, 'update', 0)[0]:.3f}"
              f" (min) x{stat('this', 'update', 0)[1] / stat(side, 'update', 0)[1]:.3f} (median),"
              f" wall x{stat('this', 'update', 1)[0] / stat(side, 'update', 1)[0]:.3f} (min)"
              f" x{stat('this', 'update', 1)[1] / stat(side, 'update', 1)[1]:.3f} (median)")
    print("filters: CPU time of the calling thread")
    head = f"{'filter':32} {'side':8} {'recall':>6} {'search QPS min/med':>20} " \
           f"{'count() ms min/med':>20}"
    print(head)
    for name, _ in FILTERS:
        for side in procs:
            s_min, s_med = stat(side, name, 0)
            c_min, c_med = stat(side, name, 1)
            print(f"{name:32} {side:8} {recall[side][name]:6.3f} "
                  f"{1 / s_min:9.0f} / {1 / s_med:8.0f} {c_min * 1e3:9.3f} / {c_med * 1e3:8.3f}")
        for side, _ in refs:
            print(f"{'':32} this/{side}: search QPS x{stat(side, name, 0)[1] / stat('this', name, 0)[1]:.2f}"
                  f" (median), count() time x{stat('this', name, 1)[1] / stat(side, name, 1)[1]:.3f}")

    if args.callgrind and shutil.which("valgrind"):
        sys.stdout.flush()
        counts = callgrind_counts(sides, args)
        print(f"instructions per update call under callgrind (m 4, ef_construction 4 graph): "
              + ", ".join(f"{side} {counts[side]:.0f}" for side, _ in sides)
              + "".join(f"; this/{side} x{counts['this'] / counts[side]:.3f}" for side, _ in refs))


if __name__ == "__main__":
    main()
