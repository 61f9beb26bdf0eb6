"""Resident memory of an in-memory store loaded in chunks, beside the same records in one batch
and beside other builds of kovadb.

    python bench/chunked_load_memory.py [--n 200000] [--dim 8] [--chunk 10000] [--repeats 3]
                                        [--build prev=/work/venv/prev/bin/python ...]

Each build and each load shape (`chunks`: n / chunk calls of `set`; `one`: one call) runs in a
fresh process, round robin over --repeats rounds. Memory is the process's resident-set growth
from before the first `set` (the data and ids already made) to after the last one and a search.
The rows give min / median over the repeats, and each build's chunked growth as a ratio to its
own one-batch growth and to the first build's chunked growth. A build is a Python interpreter
that imports its kovadb; without --build the interpreter running this script is used.
"""

import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from ann_vs_peers import rss_bytes  # noqa: E402


def worker(args):
    import numpy as np
    import kovadb

    rng = np.random.default_rng(1)
    data = rng.standard_normal((args.n, args.dim)).astype(np.float32)
    ids = [f"r{i}" for i in range(args.n)]
    db = kovadb.open(":memory:", dimensions=args.dim)
    step = args.chunk if args.worker == "chunks" else args.n
    before = rss_bytes()
    for start in range(0, args.n, step):
        db.set(ids=ids[start:start + step], vectors=data[start:start + step])
    db.search(data[0], 5)
    print(json.dumps({"growth": rss_bytes() - before, "len": len(db)}))


def run_worker(build, script, worker_args):
    """Runs `script --worker ...` under a build (python or python:dir), with no allocator
    setting from the environment, and returns the JSON object of its last output line."""
    python, _, site = build.partition(":")
    env = dict(os.environ)
    env.pop("PYTHONPATH", None)
    env.pop("MALLOC_ARENA_MAX", None)
    if site:
        env["PYTHONPATH"] = site
    out = subprocess.run([python, os.path.abspath(script)] + worker_args, check=True,
                         capture_output=True, text=True, env=env, cwd=tempfile.gettempdir())
    return json.loads(out.stdout.strip().splitlines()[-1])


def run(build, shape, args):
    result = run_worker(build, __file__, ["--worker", shape, "--n", str(args.n), "--dim",
                                          str(args.dim), "--chunk", str(args.chunk)])
    assert result["len"] == args.n, result
    return result["growth"]


def pair(values, fmt="{:7.1f}"):
    return f"{fmt.format(min(values))} / {fmt.format(statistics.median(values))}"


def parse_build_args(ap):
    """Adds --repeats, --build and the workers' --worker to `ap`, and parses the command line."""
    ap.add_argument("--repeats", type=int, default=3)
    ap.add_argument("--build", action="append", default=[],
                    help="name=python[:dir]; the first is the reference")
    ap.add_argument("--worker", default=None, help=argparse.SUPPRESS)
    return ap.parse_args()


def builds_of(args):
    """(name, build) for every --build, or this interpreter alone."""
    return [b.split("=", 1) for b in args.build] or [["this", sys.executable]]


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--n", type=int, default=200000)
    ap.add_argument("--dim", type=int, default=8)
    ap.add_argument("--chunk", type=int, default=10000)
    args = parse_build_args(ap)
    if args.worker:
        worker(args)
        return
    builds = builds_of(args)
    shapes = ["chunks", "one"]
    runs = {(name, shape): [] for name, _ in builds for shape in shapes}
    for _ in range(args.repeats):
        for name, python in builds:  # interleaved: every build and shape once per round
            for shape in shapes:
                runs[(name, shape)].append(run(python, shape, args))
    mib = 1 << 20
    print(f"RSS growth of an in-memory store, {args.n:,} x {args.dim}: {args.n // args.chunk} "
          f"calls of {args.chunk:,} (chunks) or one call (one); MiB, min / median of "
          f"{args.repeats}")
    ref = builds[0][0]
    print(f"{'build':<10} {'chunks MiB':>17} {'one MiB':>17} {'chunks/one':>15} "
          f"{'chunks/' + ref:>15}")
    for name, _ in builds:
        chunks = [g / mib for g in runs[(name, "chunks")]]
        one = [g / mib for g in runs[(name, "one")]]
        ref_chunks = [g / mib for g in runs[(ref, "chunks")]]
        own = [c / o for c, o in zip(chunks, one)]
        to_ref = [c / r for c, r in zip(chunks, ref_chunks)]
        print(f"{name:<10} {pair(chunks)} {pair(one)} {pair(own, '{:6.2f}')} "
              f"{pair(to_ref, '{:6.2f}')}")


if __name__ == "__main__":
    main()
