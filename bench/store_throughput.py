"""Store throughput of one or more kovadb builds side by side: a batch set into a store without
m (segments) and with an explicit m (the single graph), single-query search, batch search, and
search results with metadata. Every build runs the same data in its own process, the builds
alternating repeat by repeat (searches take the best of three passes in each process); prints min/median per build and the ratio to the first build.

    python bench/store_throughput.py --python /venv-a/bin/python --python /venv-b/bin/python

With --chunked, one build instead loads N records into an in-memory store in chunks of
--chunk set() calls and in one batch, into segments (no m), into the single graph (m=16), and
with texts (item lists whose items carry a text), and beside them hnswlib builds the same
vectors in one batch with the same M, ef_construction and thread count; every load runs in a
process of its own. Prints wall and process CPU seconds, min / median over --repeats, and the
ratios of the chunked loads to the batch:

    python bench/store_throughput.py --chunked --python /venv/bin/python --n 100000 --dim 8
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


M, EF_CONSTRUCTION = 16, 100  # kovadb's defaults, given to hnswlib too


def load_worker(data_path, mode, chunk):
    """One load in this process; prints {"wall": s, "cpu": s}."""
    data = np.load(data_path)
    n = len(data)
    threads = os.cpu_count()
    if mode == "hnswlib":
        import hnswlib

        index = hnswlib.Index(space="l2", dim=data.shape[1])
        index.init_index(max_elements=n, M=M, ef_construction=EF_CONSTRUCTION)
        wall, cpu = time.perf_counter(), time.process_time()
        index.add_items(data, np.arange(n), num_threads=threads)
    else:
        import kovadb

        target, form = mode.split("_", 1)
        kw = {"m": M} if target == "graph" else {}
        db = kovadb.open(":memory:", dimensions=data.shape[1], **kw)
        ids = [str(i) for i in range(n)]
        texts = form.endswith("text")
        step = n if form.startswith("batch") else chunk
        # The Python lists are made before the clock starts, as a caller holds them.
        calls = []
        for at in range(0, n, step):
            part = data[at:at + step]
            if texts:
                calls.append([{"id": ids[at + i], "vector": v, "text": f"record {at + i} words"}
                              for i, v in enumerate(part)])
            else:
                calls.append((ids[at:at + step], part))
        wall, cpu = time.perf_counter(), time.process_time()
        for call in calls:
            if texts:
                db.set(call)
            else:
                db.set(ids=call[0], vectors=call[1])
    out = {"wall": time.perf_counter() - wall, "cpu": time.process_time() - cpu}
    print(json.dumps(out))


def chunked(args):
    modes = []
    for target in ("segments", "graph"):
        modes += [f"{target}_batch", f"{target}_chunks"]
    if not args.no_texts:
        modes += ["segments_batch_text", "segments_chunks_text"]
    if not args.no_hnswlib:
        modes.append("hnswlib")
    python = args.python[0] if args.python else sys.executable
    with tempfile.TemporaryDirectory() as tmp:
        data_path = os.path.join(tmp, "data.npy")
        np.save(data_path, clustered(args.n, args.dim, 1))
        runs = {m: [] for m in modes}
        for _ in range(args.repeats):
            for mode in modes:
                done = subprocess.run([python, __file__, "--load-worker", data_path, mode,
                                       str(args.chunk)], check=True, capture_output=True, text=True)
                runs[mode].append(json.loads(done.stdout.strip().splitlines()[-1]))

    def cell(mode, key):
        values = [r[key] for r in runs[mode]]
        return min(values), statistics.median(values)

    print(f"{args.n} x {args.dim} records, chunks of {args.chunk}, {args.repeats} repeats, "
          f"{os.cpu_count()} threads; seconds min / median")
    for mode in modes:
        (wmin, wmed), (cmin, cmed) = cell(mode, "wall"), cell(mode, "cpu")
        line = f"{mode:22s} wall {wmin:8.3f} / {wmed:8.3f}   cpu {cmin:8.3f} / {cmed:8.3f}"
        if "_chunks" in mode:
            base = mode.replace("_chunks", "_batch")
            (bmin, bmed), (bcmin, bcmed) = cell(base, "wall"), cell(base, "cpu")
            line += (f"   chunks / batch: wall {wmin / bmin:.2f}x / {wmed / bmed:.2f}x, "
                     f"cpu {cmin / bcmin:.2f}x / {cmed / bcmed:.2f}x")
        if "hnswlib" in runs and mode != "hnswlib":
            hmin, hmed = cell("hnswlib", "wall")
            line += f"   wall / hnswlib {wmin / hmin:.2f}x / {wmed / hmed:.2f}x"
        print(line)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--python", action="append", default=[],
                    help="interpreter of a venv holding one kovadb build (repeatable)")
    ap.add_argument("--n", type=int, default=20000)
    ap.add_argument("--dim", type=int, default=128)
    ap.add_argument("--queries", type=int, default=2000)
    ap.add_argument("--repeats", type=int, default=5)
    ap.add_argument("--chunked", action="store_true",
                    help="chunked loads against one batch and hnswlib (see above)")
    ap.add_argument("--chunk", type=int, default=10000)
    ap.add_argument("--no-texts", action="store_true", help="--chunked without the text loads")
    ap.add_argument("--no-hnswlib", action="store_true", help="--chunked without hnswlib")
    ap.add_argument("--worker", nargs=2, help=argparse.SUPPRESS)
    ap.add_argument("--load-worker", nargs=3, help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.worker:
        worker(*args.worker)
        return
    if args.load_worker:
        load_worker(args.load_worker[0], args.load_worker[1], int(args.load_worker[2]))
        return
    if args.chunked:
        chunked(args)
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
