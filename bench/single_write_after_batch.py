"""The first single write after a bulk load beside later single writes, and beside the same
writes into a store that was filled one record at a time.

    python bench/single_write_after_batch.py [--n 100000] [--dim 384] [--repeats 3]
                                             [--later 200] [--one-by-one-n N] [--skip-reopen]

Three stores of n x dim vectors are measured, each in a fresh process (so that every store's
first write is that process's first write into it):

- bulk: one `set` of all n records into an in-memory store;
- reopened: the same into a store on disk, flushed, closed and opened again;
- one by one: n single `set` calls (the reference; --one-by-one-n sets its size, 0 skips it).

Each then takes one single `set` of a new record (the first write), then --later more, one at a
time: the median of those is "a later write". Then the same for `update(id, text=...)` of a
stored record, which writes the record again under a new slot. Times are wall-clock per call
(time.perf_counter); every figure is printed as min / median over --repeats processes, with the
first write as a ratio of the later writes of the same run. The interpreter's garbage collector
is off while the writes are timed, so that its passes over the process's objects do not land
on one write or another.
"""

import argparse
import gc
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time

import numpy as np


def vectors(n, dim, seed):
    rng = np.random.default_rng(seed)
    return rng.standard_normal((n, dim)).astype(np.float32)


def timed(call):
    t = time.perf_counter()
    call()
    return time.perf_counter() - t


def worker(args):
    import kovadb

    data = vectors(args.n, args.dim, 1)
    extra = vectors(args.later + 1, args.dim, 2)
    ids = [str(i) for i in range(args.n)]
    tmp = tempfile.mkdtemp(prefix="kova-single-write-")
    path = os.path.join(tmp, "db") if args.worker == "reopened" else ":memory:"
    db = kovadb.open(path, dimensions=args.dim)
    if args.worker == "one_by_one":
        for i in range(args.n):
            db.set(ids[i], data[i])
    else:
        db.set(ids=ids, vectors=data)
    if args.worker == "reopened":
        db.flush()
        db.close()
        db = kovadb.open(path)
    out = {}
    gc.collect()
    gc.disable()
    # New records: the first single write, then later ones.
    sets = [timed(lambda i=i: db.set(f"new{i}", extra[i])) for i in range(args.later + 1)]
    out["set"] = {"first": sets[0], "later": statistics.median(sets[1:])}
    # Stored records written again with a text (a new slot each).
    updates = [timed(lambda i=i: db.update(str(i), text=f"text {i}"))
               for i in range(args.later + 1)]
    out["update"] = {"first": updates[0], "later": statistics.median(updates[1:])}
    gc.enable()
    db.close()
    print(json.dumps(out))


def run(kind, args):
    cmd = [sys.executable, os.path.abspath(__file__), "--worker", kind, "--n", str(args.n),
           "--dim", str(args.dim), "--later", str(args.later)]
    if kind == "one_by_one":
        cmd[cmd.index("--n") + 1] = str(args.one_by_one_n)
    env = dict(os.environ)
    env.pop("PYTHONPATH", None)
    out = subprocess.run(cmd, check=True, capture_output=True, text=True, env=env,
                         cwd=tempfile.gettempdir())
    return json.loads(out.stdout.strip().splitlines()[-1])


def ms(values):
    return f"{1e3 * min(values):9.2f} / {1e3 * statistics.median(values):9.2f}"


def ratio(values):
    return f"{min(values):7.2f} / {statistics.median(values):7.2f}"


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--n", type=int, default=100000)
    ap.add_argument("--dim", type=int, default=384)
    ap.add_argument("--repeats", type=int, default=3)
    ap.add_argument("--later", type=int, default=200)
    ap.add_argument("--one-by-one-n", type=int, default=None,
                    help="size of the store filled one record at a time (default --n; 0 skips)")
    ap.add_argument("--skip-reopen", action="store_true")
    ap.add_argument("--worker", default=None, help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.one_by_one_n is None:
        args.one_by_one_n = args.n
    if args.worker:
        worker(args)
        return
    kinds = ["bulk"] + ([] if args.skip_reopen else ["reopened"])
    if args.one_by_one_n:
        kinds.append("one_by_one")
    runs = {k: [] for k in kinds}
    for _ in range(args.repeats):
        for k in kinds:  # round robin, so that machine load weighs on every kind alike
            runs[k].append(run(k, args))
    print(f"single writes after {args.n:,} x {args.dim} records (one by one: "
          f"{args.one_by_one_n:,}); min / median over {args.repeats} runs")
    print(f"{'store':<12} {'call':<8} {'first ms':>21} {'later ms':>21} {'first/later':>17}")
    for k in kinds:
        for call in ("set", "update"):
            first = [r[call]["first"] for r in runs[k]]
            later = [r[call]["later"] for r in runs[k]]
            ratios = [r[call]["first"] / r[call]["later"] for r in runs[k]]
            print(f"{k:<12} {call:<8} {ms(first)} {ms(later)} {ratio(ratios)}")


if __name__ == "__main__":
    main()
