"""The parallel graph build at a low and a high dimension, for one or more kovadb builds side by
side and hnswlib: 100,000 x 8 random vectors and 100,000 x 128 clustered ones set() into an
in-memory store in one batch and in chunks of 10,000 (the chunks after the first are linked into
the segment's graph), and hnswlib's batch build of the same vectors (same M, ef_construction and
thread count). Every load runs in a process of its own, the builds and hnswlib alternating repeat
by repeat. The vectors go in as one numpy array per call, so the Python side of set() is a copy
and the times are the builder's. After each kovadb load recall@10 at the default ef is measured
against the exact neighbours of 2,000 queries (the same in every process).

Prints wall and process CPU seconds (all threads), min / median over --repeats, the ratio of
each build to the first and to hnswlib, and the recall (identical across repeats when the build
is deterministic):

    python bench/parallel_build_dims.py --python /work/venv/base/bin/python \
        --python /work/venv/mine/bin/python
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

K = 10  # as ann_vs_peers.exact_knn finds them


def random_vectors(n, dim, seed):
    return np.random.default_rng(seed).standard_normal((n, dim), dtype=np.float32)


sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))


def clustered(n, dim, seed):
    # The clustered data of the filtered-search benches (100 clusters in a 24-d latent space).
    from ann_vs_peers import clustered as mixture

    return mixture(n, dim, 100, 24, 0.6, 1)(n, seed)


def worker(data_path, truth_path, queries_path, mode, chunk):
    if mode == "hnswlib":
        # The same batch build as the chunked loads of store_throughput.py measure.
        from store_throughput import load_worker

        load_worker(data_path, "hnswlib", chunk)
        return
    import kovadb

    data = np.load(data_path)
    n = len(data)

    db = kovadb.open(":memory:", dimensions=data.shape[1])
    ids = [str(i) for i in range(n)]
    step = n if mode == "batch" else chunk
    calls = [(ids[at:at + step], data[at:at + step]) for at in range(0, n, step)]
    wall, cpu = time.perf_counter(), time.process_time()
    for call_ids, part in calls:
        db.set(ids=call_ids, vectors=part)
    out = {"wall": time.perf_counter() - wall, "cpu": time.process_time() - cpu}
    truth = np.load(truth_path)
    queries = np.load(queries_path)
    hits = 0
    for q, want in zip(queries, truth):
        got = {int(r["id"]) for r in db.search(q.tolist(), K)}
        hits += len(got & set(want.tolist()))
    out["recall"] = hits / truth.size
    print(json.dumps(out))


def main():
    from ann_vs_peers import exact_knn

    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--python", action="append", default=[],
                    help="interpreter of a venv holding one kovadb build (repeatable)")
    ap.add_argument("--n", type=int, default=100000)
    ap.add_argument("--chunk", type=int, default=10000)
    ap.add_argument("--repeats", type=int, default=3)
    ap.add_argument("--dims", default="8,128", help="comma-separated: 8 random, others clustered")
    ap.add_argument("--worker", nargs=5, help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.worker:
        worker(*args.worker[:4], int(args.worker[4]))
        return
    pythons = args.python or [sys.executable]
    with tempfile.TemporaryDirectory() as tmp:
        for dim in (int(d) for d in args.dims.split(",")):
            data = random_vectors(args.n, dim, 7) if dim <= 16 else clustered(args.n, dim, 2)
            queries = (random_vectors(2000, dim, 8) if dim <= 16 else clustered(2000, dim, 3))
            paths = [os.path.join(tmp, f"{name}.npy") for name in ("data", "truth", "queries")]
            np.save(paths[0], data)
            np.save(paths[1], exact_knn(data, queries, "l2"))
            np.save(paths[2], queries)
            sides = [(p, m) for m in ("batch", "chunks") for p in pythons]
            sides.append((pythons[0], "hnswlib"))
            runs = {s: [] for s in sides}
            for _ in range(args.repeats):
                for python, mode in sides:
                    done = subprocess.run([python, __file__, "--worker", *paths, mode,
                                           str(args.chunk)], check=True, capture_output=True,
                                          text=True)
                    runs[(python, mode)].append(json.loads(done.stdout.strip().splitlines()[-1]))

            def cell(side, key):
                values = [r[key] for r in runs[side]]
                return min(values), statistics.median(values)

            kind = "random" if dim <= 16 else "clustered"
            print(f"{args.n} x {dim} {kind}, chunks of {args.chunk}, {args.repeats} repeats, "
                  f"{os.cpu_count()} threads; seconds min / median")
            hside = (pythons[0], "hnswlib")
            (hw, hwm), (hc, hcm) = cell(hside, "wall"), cell(hside, "cpu")
            print(f"  {'hnswlib batch':40s} wall {hw:7.3f} / {hwm:7.3f}   cpu {hc:7.3f} / {hcm:7.3f}")
            for mode in ("batch", "chunks"):
                first = (pythons[0], mode)
                for python in pythons:
                    side = (python, mode)
                    (w, wm), (c, cm) = cell(side, "wall"), cell(side, "cpu")
                    (fw, fwm), (fc, fcm) = cell(first, "wall"), cell(first, "cpu")
                    recalls = sorted({round(r["recall"], 4) for r in runs[side]})
                    label = f"{mode} {os.path.basename(os.path.dirname(os.path.dirname(python)))}"
                    print(f"  {label:40s} wall {w:7.3f} / {wm:7.3f}   cpu {c:7.3f} / {cm:7.3f}"
                          f"   / first: wall {w / fw:.2f} / {wm / fwm:.2f}, cpu {c / fc:.2f} /"
                          f" {cm / fcm:.2f}   / hnswlib wall {w / hw:.2f} / {wm / hwm:.2f}"
                          f"   recall {recalls}")


if __name__ == "__main__":
    main()
