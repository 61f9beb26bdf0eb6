"""Peak memory of a flush, and the search and batch-set throughput around it.

Writes N x D records into a new persistent store in one batch, then measures how much a
flush raises the process's peak resident memory (VmHWM after resetting it through
/proc/self/clear_refs) against the bytes of the vectors. Each build named on the command line
runs in its own process on the same data, so builds can be compared side by side in one run:

    python bench/flush_memory.py --build before=/path/to/site --build after=
    (an empty path means the kovadb importable as is)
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


def status_kib(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise RuntimeError(field)


def reset_peak():
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")


def worker(args):
    import numpy as np
    import kovadb

    rng = np.random.default_rng(0)
    data = rng.standard_normal((args.n, args.dim)).astype(np.float32)
    queries = rng.standard_normal((args.queries, args.dim)).astype(np.float32)
    ids = [str(i) for i in range(args.n)]
    metas = [{"g": i % 16} for i in range(args.n)]
    out = {}
    tmp = tempfile.mkdtemp(prefix="flush_mem_")
    try:
        db = kovadb.open(os.path.join(tmp, "db"), dimensions=args.dim)
        t = time.perf_counter()
        db.set(ids=ids, vectors=data, metadatas=metas)
        out["batch_set_s"] = time.perf_counter() - t
        del metas
        reset_peak()
        before = status_kib("VmRSS")
        t = time.perf_counter()
        db.flush()
        out["flush_s"] = time.perf_counter() - t
        out["flush_peak_mib"] = (status_kib("VmHWM") - before) / 1024
        db.search(queries[0], 10)
        times = []
        for _ in range(args.repeats):
            t = time.perf_counter()
            for q in queries:
                db.search(q, 10)
            times.append(time.perf_counter() - t)
        out["search_qps"] = [args.queries / s for s in times]
        db.close()
        # Batch-set throughput into a fresh in-memory store and into a store with an index.
        times = []
        for _ in range(args.repeats):
            mem = kovadb.open(":memory:", dimensions=args.dim)
            mem.set(ids=ids[: args.n // 2], vectors=data[: args.n // 2])
            t = time.perf_counter()
            mem.set(ids=ids[args.n // 2:], vectors=data[args.n // 2:])
            times.append(time.perf_counter() - t)
            mem.close()
        out["batch_set_rps"] = [(args.n - args.n // 2) / s for s in times]
        reset_peak()
        before = status_kib("VmRSS")
        t = time.perf_counter()
        db = kovadb.open(os.path.join(tmp, "db"))
        out["open_s"] = time.perf_counter() - t
        out["open_peak_mib"] = (status_kib("VmHWM") - before) / 1024
        db.close()
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
    print(json.dumps(out))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--n", type=int, default=200000)
    ap.add_argument("--dim", type=int, default=128)
    ap.add_argument("--queries", type=int, default=500)
    ap.add_argument("--repeats", type=int, default=3)
    ap.add_argument("--build", action="append", default=[],
                    help="name=site-packages path holding kovadb (empty: as installed)")
    ap.add_argument("--worker", action="store_true")
    args = ap.parse_args()
    if args.worker:
        worker(args)
        return
    builds = [b.split("=", 1) for b in args.build] or [["installed", ""]]
    vector_mib = args.n * args.dim * 4 / 2**20
    print(f"{args.n} x {args.dim}: vectors {vector_mib:.1f} MiB")
    results = {}
    for name, site in builds:
        env = dict(os.environ)
        if site:
            env["PYTHONPATH"] = site + os.pathsep + env.get("PYTHONPATH", "")
        cmd = [sys.executable, __file__, "--worker", "--n", str(args.n), "--dim",
               str(args.dim), "--queries", str(args.queries), "--repeats", str(args.repeats)]
        line = subprocess.check_output(cmd, env=env, cwd="/").decode().strip().splitlines()[-1]
        r = json.loads(line)
        results[name] = r
        print(f"{name:>8}: flush +{r['flush_peak_mib']:.1f} MiB peak "
              f"({100 * r['flush_peak_mib'] / vector_mib:.1f} % of the vectors) in "
              f"{r['flush_s']:.2f} s; open +{r['open_peak_mib']:.1f} MiB in {r['open_s']:.2f} s; "
              f"search QPS min {min(r['search_qps']):.0f} median "
              f"{statistics.median(r['search_qps']):.0f}; batch set rec/s min "
              f"{min(r['batch_set_rps']):.0f} median {statistics.median(r['batch_set_rps']):.0f}")
    if len(results) >= 2:
        names = list(results)
        a, b = results[names[0]], results[names[-1]]
        print(f"{names[-1]} / {names[0]}: search QPS (median) "
              f"{statistics.median(b['search_qps']) / statistics.median(a['search_qps']):.3f}, "
              f"batch set (median) "
              f"{statistics.median(b['batch_set_rps']) / statistics.median(a['batch_set_rps']):.3f}")


if __name__ == "__main__":
    main()
