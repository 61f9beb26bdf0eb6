"""kovadb beside hnswlib and faiss on the same data in one run: batch build time, single-query
QPS at recall@10 0.95 and 0.99, batch search QPS and resident memory after the build.

    python bench/ann_vs_peers.py [--n 100000] [--cos-n 62712] [--cos-npy vectors.npy]
                                 [--kovadb-python OTHER/bin/python ...] [--threads 8]
                                 [--append 100] [--peers hnswlib,faiss]

Each library runs in a fresh worker process (the same script with --worker), so memory is the
resident-set growth of a process that only built that index. hnswlib and faiss are peers for
this benchmark only: install them into the benchmark's environment (pip install hnswlib
faiss-cpu); they are no dependency of the package. --kovadb-python runs kovadb again under
another interpreter (for example a virtual environment holding an earlier build) so that two
builds are compared in the same run.

Data: n x 128 clustered vectors (L2) and 384-d vectors (cosine), either from --cos-npy or
synthetic: a Gaussian mixture of low intrinsic dimension, as sentence embeddings are. Same
parameters everywhere: M 16, ef_construction 100. Single-query QPS counts the calling
thread's CPU time (time.thread_time), so other load on a shared machine weighs less; every
figure is the median over --repeats runs, which go round robin over the libraries (each run a
fresh process), with the minimum beside it where it is printed. Batch search is shown twice:
every library at ef 64, and at equal recall, where hnswlib stays at ef 64 and every other
library runs at the smallest ef of a short sweep whose recall reaches hnswlib's. Batches search
their own, larger query set (--batch-queries, 10,000 by default, drawn like the others): near
recall 1.0 a single query that misses all of its neighbours moves the recall of 1,000 queries
by 0.001, which is more than the gap between two good graphs. A batch is timed as the library's
own call returns it (kovadb's lists of result dicts, the peers' arrays of labels).

With --append N every library builds the set as one batch and then takes N more vectors in a
second call (kovadb: one more `set`; hnswlib and faiss: one more add), so that a store which
grew past its first batch is searched (a synthetic set then holds n + N vectors).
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
M = 16
EF_CONSTRUCTION = 100
EF_SWEEP = (10, 16, 24, 32, 48, 64, 96, 128, 192, 256, 384, 512)
BATCH_EF = 64
# Batch widths tried for the equal-recall row: each library at the smallest of these whose
# recall reaches hnswlib's at BATCH_EF.
BATCH_EF_SWEEP = (16, 24, 32, 40, 48, 56, 64, 72, 80, 88, 96, 112, 128)


# ---------------------------------------------------------------- data


def clustered(n, dim, clusters, latent, sigma, seed):
    rng = np.random.default_rng(seed)
    centres = rng.standard_normal((clusters, latent)).astype(np.float32)
    embed = (rng.standard_normal((latent, dim)) / np.sqrt(latent)).astype(np.float32)

    def sample(count, sub_seed):
        r = np.random.default_rng(sub_seed)
        y = centres[r.integers(0, clusters, count)] + sigma * r.standard_normal(
            (count, latent)).astype(np.float32)
        return (y @ embed + 0.05 * r.standard_normal((count, dim))).astype(np.float32)

    return sample


def exact_knn(data, queries, metric):
    if metric == "cosine":
        data = data / np.linalg.norm(data, axis=1, keepdims=True)
        queries = queries / np.linalg.norm(queries, axis=1, keepdims=True)
    out = np.empty((len(queries), K), dtype=np.int64)
    norms = (data.astype(np.float64) ** 2).sum(1)
    for s in range(0, len(queries), 256):
        q = queries[s:s + 256].astype(np.float64)
        if metric == "l2":
            d = norms[None, :] - 2.0 * q @ data.T.astype(np.float64)
        else:
            d = -(q @ data.T.astype(np.float64))
        part = np.argpartition(d, K, axis=1)[:, :K]
        order = np.take_along_axis(d, part, 1).argsort(1)
        out[s:s + 256] = np.take_along_axis(part, order, 1)
    return out


# ---------------------------------------------------------------- worker side


def rss_bytes():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    return 0


class KovaIndex:
    def __init__(self, metric, dim, threads, quantization):
        import kovadb
        self.kovadb = kovadb
        self.metric = metric
        self.dim = dim
        self.quantization = quantization
        self.db = None

    def build(self, data, append=0, **extra):
        kw = {"dimensions": self.dim, "metric": self.metric, **extra}
        if self.quantization:
            kw["quantization"] = self.quantization
        self.db = self.kovadb.open(":memory:", **kw)
        first = len(data) - append
        self.db.set(ids=[str(i) for i in range(first)], vectors=data[:first])
        if append:
            self.db.set(ids=[str(i) for i in range(first, len(data))], vectors=data[first:])
        self.db.search(data[0], 1)  # a store may link its graph on first use

    def search(self, q, ef):
        return [int(h["id"]) for h in self.db.search(q, K, ef=ef)]

    def batch(self, queries, ef):
        return self.db.search_batch(queries, K, ef=ef)

    @staticmethod
    def ids_of(batch):
        return [[int(h["id"]) for h in r] for r in batch]


class HnswlibIndex:
    def __init__(self, metric, dim, threads, quantization):
        import hnswlib
        self.hnswlib = hnswlib
        self.space = "l2" if metric == "l2" else "cosine"
        self.dim = dim
        self.threads = threads

    def build(self, data, append=0):
        self.index = self.hnswlib.Index(space=self.space, dim=self.dim)
        self.index.init_index(max_elements=len(data), M=M, ef_construction=EF_CONSTRUCTION,
                              random_seed=42)
        first = len(data) - append
        self.index.add_items(data[:first], np.arange(first), num_threads=self.threads)
        if append:
            self.index.add_items(data[first:], np.arange(first, len(data)),
                                 num_threads=self.threads)

    def search(self, q, ef):
        self.index.set_ef(ef)
        labels, _ = self.index.knn_query(q, k=K, num_threads=1)
        return labels[0].tolist()

    def batch(self, queries, ef):
        self.index.set_ef(ef)
        labels, _ = self.index.knn_query(queries, k=K, num_threads=self.threads)
        return labels

    @staticmethod
    def ids_of(batch):
        return batch.tolist()


class FaissIndex:
    def __init__(self, metric, dim, threads, quantization):
        import faiss
        self.faiss = faiss
        self.cosine = metric == "cosine"
        self.dim = dim
        self.threads = threads

    def _prep(self, x):
        x = np.ascontiguousarray(x, dtype=np.float32)
        if self.cosine:
            x = x / np.linalg.norm(x, axis=-1, keepdims=True)
        return x

    def build(self, data, append=0):
        faiss = self.faiss
        faiss.omp_set_num_threads(self.threads)
        kind = faiss.METRIC_INNER_PRODUCT if self.cosine else faiss.METRIC_L2
        self.index = faiss.IndexHNSWFlat(self.dim, M, kind)
        self.index.hnsw.efConstruction = EF_CONSTRUCTION
        first = len(data) - append
        self.index.add(self._prep(data[:first]))
        if append:
            self.index.add(self._prep(data[first:]))

    def search(self, q, ef):
        self.faiss.omp_set_num_threads(1)
        self.index.hnsw.efSearch = ef
        _, labels = self.index.search(self._prep(q[None, :]), K)
        return labels[0].tolist()

    def batch(self, queries, ef):
        self.faiss.omp_set_num_threads(self.threads)
        self.index.hnsw.efSearch = ef
        _, labels = self.index.search(self._prep(queries), K)
        return labels

    @staticmethod
    def ids_of(batch):
        return batch.tolist()


LIBRARIES = {"kovadb": KovaIndex, "hnswlib": HnswlibIndex, "faiss": FaissIndex}


def recall_of(found, truth):
    hits = sum(len(set(f) & set(t.tolist())) for f, t in zip(found, truth))
    return hits / (K * len(truth))


def worker(args):
    data = np.load(args.data)
    queries = np.load(args.query_file)
    truth = np.load(args.truth)
    batch_queries = np.load(args.batch_query_file) if args.batch_query_file else queries
    batch_truth = np.load(args.batch_truth) if args.batch_truth else truth
    index = LIBRARIES[args.worker](args.metric, data.shape[1], args.threads, args.quantization)
    if args.explicit_m:
        # The same batch into a store opened with the default m given explicitly and into one
        # opened without m, alternately.
        part = data[:args.explicit_m]
        times = {"explicit_m": [], "default": []}
        for _ in range(args.repeats):
            for key, extra in (("explicit_m", {"m": M}), ("default", {})):
                t = time.perf_counter()
                index.build(part, **extra)
                times[key].append(time.perf_counter() - t)
        print(json.dumps(times))
        return
    result = {"build_s": [], "sweep": [], "batch": []}
    before = rss_bytes()
    for r in range(args.repeats):
        t = time.perf_counter()
        index.build(data, append=args.append)
        result["build_s"].append(time.perf_counter() - t)
        if r == 0:
            result["memory_bytes"] = rss_bytes() - before
        if args.build_only:
            continue
    if args.build_only:
        print(json.dumps(result))
        return
    for ef in EF_SWEEP:
        found = [index.search(q, ef) for q in queries]
        times = []
        for _ in range(args.repeats):
            t = time.thread_time()
            for q in queries:
                index.search(q, ef)
            times.append(time.thread_time() - t)
        result["sweep"].append({"ef": ef, "recall": recall_of(found, truth),
                                "qps": [len(queries) / s for s in times]})
        if result["sweep"][-1]["recall"] >= 0.995:
            break

    def timed_batch(ef):
        # Only the library's own batch call is timed; turning its results into id lists for
        # the recall is the benchmark's work.
        found = index.ids_of(index.batch(batch_queries, ef))
        times = []
        for _ in range(args.repeats):
            t = time.perf_counter()
            index.batch(batch_queries, ef)
            times.append(time.perf_counter() - t)
        return {"recall": recall_of(found, batch_truth),
                "qps": [len(batch_queries) / s for s in times]}

    result["batch"] = timed_batch(BATCH_EF)
    result["batch_sweep"] = [{"ef": ef, **timed_batch(ef)} for ef in BATCH_EF_SWEEP]
    print(json.dumps(result))


# ---------------------------------------------------------------- driver side


def run_worker(python, lib, files, metric, args, quantization=None, build_only=False):
    cmd = [python, os.path.abspath(__file__), "--worker", lib, "--data", files["data"],
           "--query-file", files["queries"], "--truth", files["truth"], "--metric", metric,
           "--threads", str(args.threads), "--repeats", "1", "--append", str(args.append)]
    if "batch_queries" in files:
        cmd += ["--batch-query-file", files["batch_queries"], "--batch-truth",
                files["batch_truth"]]
    if quantization:
        cmd += ["--quantization", quantization]
    if build_only:
        cmd += ["--build-only"]
    env = dict(os.environ)
    env.pop("PYTHONPATH", None)
    # Run outside the source tree, so that `import kovadb` finds the installed module.
    out = subprocess.run(cmd, check=True, capture_output=True, text=True, cwd=files["dir"],
                         env=env)
    return json.loads(out.stdout.strip().splitlines()[-1])


def merge(runs):
    """One result from the runs of a library: every timing pooled, recall and memory medians."""
    out = {"build_s": [t for r in runs for t in r["build_s"]],
           "memory_bytes": statistics.median(r["memory_bytes"] for r in runs)}
    if runs[0].get("batch"):
        out["batch"] = {"recall": statistics.median(r["batch"]["recall"] for r in runs),
                        "qps": [q for r in runs for q in r["batch"]["qps"]]}
        for key in ("sweep", "batch_sweep"):
            by_ef = {}
            for r in runs:
                for point in r[key]:
                    by_ef.setdefault(point["ef"], []).append(point)
            out[key] = [{"ef": ef,
                         "recall": statistics.median(p["recall"] for p in points),
                         "qps": [q for p in points for q in p["qps"]]}
                        for ef, points in sorted(by_ef.items())]
    return out


def qps_at(sweep, target):
    """Median QPS (and min) at the smallest ef whose recall reaches the target; None if none."""
    for point in sweep:
        if point["recall"] >= target:
            return statistics.median(point["qps"]), min(point["qps"]), point["ef"]
    return None


def fmt_time(r):
    return f"{statistics.median(r['build_s']):.2f} s (min {min(r['build_s']):.2f})"


def fmt_qps(q):
    if q is None:
        return "not reached"
    return f"{q[0] / 1000:.1f}k (ef {q[2]})"


def ratio(a, b, higher_better, more="slower", less="faster"):
    if a is None or b is None or b == 0 or a == 0:
        return "-"
    r = a / b
    if higher_better:
        return f"{r:.2f}x"
    return f"{r:.2f}x {more}" if r >= 1 else f"{1 / r:.2f}x {less}"


def report(title, raw_bytes, results, names):
    ref = "hnswlib"
    print(f"\n## {title}\n")
    print("| measure | " + " | ".join(names) + " | " +
          " | ".join(f"{n} / {ref}" for n in names if n.startswith("kovadb")) + " |")
    print("|---" * (1 + len(names) + sum(n.startswith("kovadb") for n in names)) + "|")

    def row(label, cell, value, higher_better, **words):
        cells = [cell(results[n]) for n in names]
        ratios = [ratio(value(results[n]), value(results[ref]), higher_better, **words)
                  for n in names if n.startswith("kovadb")]
        print(f"| {label} | " + " | ".join(cells) + " | " + " | ".join(ratios) + " |")

    row("batch build, threads", fmt_time, lambda r: statistics.median(r["build_s"]), False)
    for target in (0.95, 0.99):
        row(f"single-query QPS at recall@10 {target}",
            lambda r, t=target: fmt_qps(qps_at(r["sweep"], t)),
            lambda r, t=target: (qps_at(r["sweep"], t) or (None,))[0], True)
    row(f"batch search QPS, ef {BATCH_EF}",
        lambda r: f"{statistics.median(r['batch']['qps']) / 1000:.1f}k "
                  f"(recall {r['batch']['recall']:.4f})",
        lambda r: statistics.median(r["batch"]["qps"]), True)
    # hnswlib at BATCH_EF as above; every other library at the smallest batch ef whose recall
    # is at least hnswlib's there.
    target = results[ref]["batch"]["recall"]

    def equal_recall(r):
        if r is results[ref]:
            b = r["batch"]
            return statistics.median(b["qps"]), min(b["qps"]), BATCH_EF, b["recall"]
        for point in r["batch_sweep"]:
            if point["recall"] >= target:
                return (statistics.median(point["qps"]), min(point["qps"]), point["ef"],
                        point["recall"])
        return None

    def fmt_equal(r):
        e = equal_recall(r)
        if e is None:
            return f"recall {target:.4f} not reached by ef {BATCH_EF_SWEEP[-1]}"
        return f"{e[0] / 1000:.1f}k, min {e[1] / 1000:.1f}k (ef {e[2]}, recall {e[3]:.4f})"

    row(f"batch search QPS at equal recall (hnswlib's at ef {BATCH_EF}, {target:.4f})",
        fmt_equal, lambda r: (equal_recall(r) or (None,))[0], True)
    row("memory after build",
        lambda r: f"{r['memory_bytes'] / 2**20:.1f} MiB ({r['memory_bytes'] / raw_bytes:.2f}x raw)",
        lambda r: r["memory_bytes"], False, more="more", less="less")


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--n", type=int, default=100000, help="L2 set size")
    ap.add_argument("--cos-n", type=int, default=62712, help="synthetic cosine set size")
    ap.add_argument("--cos-npy", help="an (n, d) float array of embeddings for the cosine set")
    ap.add_argument("--queries", type=int, default=1000)
    ap.add_argument("--batch-queries", type=int, default=10000,
                    help="queries of the batch rows (synthetic sets; --cos-npy batches search "
                         "the --queries set)")
    ap.add_argument("--threads", type=int, default=8)
    ap.add_argument("--repeats", type=int, default=3,
                    help="runs of every library, round robin, each in a fresh process")
    ap.add_argument("--kovadb-python", action="append", default=[],
                    help="another interpreter whose kovadb is measured too (repeatable)")
    ap.add_argument("--sets", default="l2,cosine")
    ap.add_argument("--append", type=int, default=0,
                    help="add N more vectors in a second call after the batch")
    ap.add_argument("--peers", default="hnswlib,faiss",
                    help="peer libraries beside kovadb (hnswlib always runs: the ratios' base)")
    # worker mode
    ap.add_argument("--worker", choices=sorted(LIBRARIES))
    ap.add_argument("--data")
    ap.add_argument("--query-file")
    ap.add_argument("--truth")
    ap.add_argument("--batch-query-file")
    ap.add_argument("--batch-truth")
    ap.add_argument("--metric")
    ap.add_argument("--quantization")
    ap.add_argument("--build-only", action="store_true")
    ap.add_argument("--explicit-m", type=int, default=0,
                    help="(worker) time a batch of this many records with and without m")
    args = ap.parse_args()
    if args.worker:
        worker(args)
        return

    pythons = {"kovadb": sys.executable}
    for i, p in enumerate(args.kovadb_python):
        pythons[f"kovadb[{os.path.basename(os.path.dirname(os.path.dirname(p)))}]"] = p
    peers = ["hnswlib"] + [p for p in args.peers.split(",") if p and p != "hnswlib"]
    names = list(pythons) + peers
    print(f"threads {args.threads}, repeats {args.repeats}, M {M}, ef_construction "
          f"{EF_CONSTRUCTION}, k {K}; build and batch times are wall clock, single-query QPS "
          f"from the calling thread's CPU time; medians (min in brackets)")

    with tempfile.TemporaryDirectory() as tmp:
        for metric in args.sets.split(","):
            if metric == "l2":
                sample = clustered(args.n, 128, 100, 24, 0.6, 1)
                data, queries = sample(args.n + args.append, 2), sample(args.queries, 3)
                batch_queries = sample(args.batch_queries, 8)
                title = f"{args.n} x 128 clustered, L2"
            else:
                if args.cos_npy:
                    all_vectors = np.load(args.cos_npy).astype(np.float32)
                    rng = np.random.default_rng(4)
                    pick = rng.permutation(len(all_vectors))
                    queries = all_vectors[pick[:args.queries]]
                    data = all_vectors[pick[args.queries:]]
                    batch_queries = None
                    title = f"{len(data)} x {data.shape[1]} from {args.cos_npy}, cosine"
                else:
                    sample = clustered(args.cos_n, 384, 200, 48, 0.8, 5)
                    data = sample(args.cos_n + args.append, 6)
                    queries = sample(args.queries, 7)
                    batch_queries = sample(args.batch_queries, 9)
                    title = f"{args.cos_n} x 384 synthetic embeddings, cosine"
            data = np.ascontiguousarray(data, dtype=np.float32)
            queries = np.ascontiguousarray(queries, dtype=np.float32)
            files = {"dir": tmp}
            arrays = [("data", data), ("queries", queries),
                      ("truth", exact_knn(data, queries, metric))]
            if batch_queries is not None:
                batch_queries = np.ascontiguousarray(batch_queries, dtype=np.float32)
                arrays += [("batch_queries", batch_queries),
                           ("batch_truth", exact_knn(data, batch_queries, metric))]
            batch_count = len(queries if batch_queries is None else batch_queries)
            title += f"; batches of {batch_count} queries"
            if args.append:
                title += f"; {args.append} more vectors added after the batch"
            for key, arr in arrays:
                files[key] = os.path.join(tmp, f"{metric}-{key}.npy")
                np.save(files[key], arr)
            # Round robin: every repeat runs each library once in a fresh process, so that a
            # change in the machine's load falls on all of them alike.
            runs = {name: [] for name in names}
            for r in range(args.repeats):
                for name in names:
                    python = pythons.get(name, sys.executable)
                    lib = "kovadb" if name.startswith("kovadb") else name
                    print(f"[{metric} {r + 1}/{args.repeats}] {name} ...", file=sys.stderr,
                          flush=True)
                    runs[name].append(run_worker(python, lib, files, metric, args))
            report(title, data.nbytes, {n: merge(runs[n]) for n in names}, names)
            if metric == "l2":
                print()
                sq8 = {name: [] for name in pythons}
                for r in range(args.repeats):
                    for name in pythons:
                        sq8[name].append(run_worker(pythons[name], "kovadb", files, metric, args,
                                                    quantization="sq8", build_only=True))
                for name, rs in sq8.items():
                    m = merge(rs)
                    print(f"{name} quantization='sq8': memory after build "
                          f"{m['memory_bytes'] / 2**20:.1f} MiB "
                          f"({m['memory_bytes'] / data.nbytes:.2f}x raw), build {fmt_time(m)}")
                count = min(20000, len(data))
                for name in pythons:
                    cmd = [pythons[name], os.path.abspath(__file__), "--worker", "kovadb",
                           "--data", files["data"], "--query-file", files["queries"],
                           "--truth", files["truth"], "--metric", metric,
                           "--threads", str(args.threads), "--repeats", str(args.repeats),
                           "--explicit-m", str(count)]
                    env = dict(os.environ)
                    env.pop("PYTHONPATH", None)
                    out = subprocess.run(cmd, check=True, capture_output=True, text=True,
                                         cwd=files["dir"], env=env)
                    t = json.loads(out.stdout.strip().splitlines()[-1])
                    e, d = t["explicit_m"], t["default"]
                    print(f"{name} batch of {count} with m={M} given: "
                          f"{statistics.median(e):.2f} s (min {min(e):.2f}), without m: "
                          f"{statistics.median(d):.2f} s (min {min(d):.2f}), ratio "
                          f"{statistics.median(e) / statistics.median(d):.2f}x")


if __name__ == "__main__":
    main()
