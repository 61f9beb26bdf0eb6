"""Resident memory of an SQ8 store before and after appending to it, beside the float32 store
and faiss's 8-bit HNSW (IndexHNSWSQ) in the same run.

    python bench/sq8_append_memory.py [--n 100000] [--dim 128] [--append 100,10000]
                                      [--repeats 3] [--peers faiss]

Each library and append size runs in a fresh process: it builds the index over n clustered
vectors in one call, then adds the appended vectors in a second call (kovadb: one more `set`,
faiss: one more `add`). Memory is the process's resident-set growth from before the first call
(the data and ids already made) to after each call. The target row is

    ratio = growth after the append / (growth before it + the new records' own bytes)

where the new records' own bytes are what the batch cost per record times the records added.
A ratio near 1.0 means the append cost what its records cost in the batch; a full-precision
copy of the stored vectors kept after the append shows as about 1 + 4 * dim / (bytes a record
cost in the batch). faiss is a peer for this benchmark only (pip install faiss-cpu into the
benchmark's environment); it is no dependency of the package. Figures are min / median over
--repeats processes.
"""

import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from ann_vs_peers import clustered, rss_bytes  # noqa: E402

M = 16


def worker(args):
    sample = clustered(args.n + args.append, args.dim, 100, 16, 0.3, 5)
    data = sample(args.n + args.append, 2)
    first, rest = data[:args.n], data[args.n:]
    ids = [str(i) for i in range(args.n + args.append)]
    before = rss_bytes()
    if args.worker == "faiss":
        import faiss
        index = faiss.IndexHNSWSQ(args.dim, faiss.ScalarQuantizer.QT_8bit, M)
        index.train(first)
        index.add(first)
        built = rss_bytes()
        index.add(rest)
    else:
        import kovadb
        kw = {"dimensions": args.dim}
        if args.worker == "kovadb-sq8":
            kw["quantization"] = "sq8"
        db = kovadb.open(":memory:", **kw)
        db.set(ids=ids[:args.n], vectors=first)
        db.search(first[0], 1)
        built = rss_bytes()
        db.set(ids=ids[args.n:], vectors=rest)
        db.search(first[0], 1)
    after = rss_bytes()
    print(json.dumps({"built": built - before, "appended": after - before}))


def run(lib, append, args):
    cmd = [sys.executable, os.path.abspath(__file__), "--worker", lib, "--n", str(args.n),
           "--dim", str(args.dim), "--append", str(append)]
    env = dict(os.environ)
    env.pop("PYTHONPATH", None)
    out = subprocess.run(cmd, check=True, capture_output=True, text=True, env=env,
                         cwd=tempfile.gettempdir())
    return json.loads(out.stdout.strip().splitlines()[-1])


def pair(values, fmt):
    return f"{fmt(min(values))} / {fmt(statistics.median(values))}"


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--n", type=int, default=100000)
    ap.add_argument("--dim", type=int, default=128)
    ap.add_argument("--append", default="100,10000")
    ap.add_argument("--repeats", type=int, default=3)
    ap.add_argument("--peers", default="faiss")
    ap.add_argument("--worker", default=None, help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.worker:
        args.append = int(args.append)
        worker(args)
        return
    appends = [int(a) for a in args.append.split(",") if a]
    libs = ["kovadb-sq8", "kovadb-f32"] + [p for p in args.peers.split(",") if p]
    runs = {(lib, a): [] for lib in libs for a in appends}
    for _ in range(args.repeats):
        for key in runs:  # round robin over libraries and sizes
            runs[key].append(run(*key, args))
    mib = 1 << 20
    raw = args.n * args.dim * 4
    print(f"resident growth, {args.n:,} x {args.dim} built in one call, then an append; "
          f"min / median over {args.repeats} runs (raw float32 vectors {raw / mib:.1f} MiB)")
    print(f"{'index':<12} {'append':>7} {'built MiB':>17} {'after MiB':>17} {'x raw after':>15} "
          f"{'ratio':>15}")
    for (lib, a), rs in runs.items():
        built = [r["built"] / mib for r in rs]
        after = [r["appended"] / mib for r in rs]
        ratios = [r["appended"] / (r["built"] * (1 + a / args.n)) for r in rs]
        x_raw = [r["appended"] / (raw * (1 + a / args.n)) for r in rs]
        print(f"{lib:<12} {a:>7,} {pair(built, '{:7.1f}'.format)} "
              f"{pair(after, '{:7.1f}'.format)} {pair(x_raw, '{:6.2f}'.format)} "
              f"{pair(ratios, '{:6.3f}'.format)}")


if __name__ == "__main__":
    main()
