"""Searches beside other threads, kovadb beside hnswlib on the same data in one run.

Rows:
  * vector search QPS (one thread, k=10, default ef) alone and while one other thread writes
    100-record batches of new records without pause, as the ratio of the two; hnswlib's
    knn_query beside its add_items of the same batches on the same data;
  * search_text QPS of 1 thread and of 4 threads on a store of synthetic texts;
  * the pace of a Python thread counting in a loop while another thread runs long text queries
    (many distinct words), against its pace alone.

Each measurement runs for --seconds; min and median over --repeats. The machine is shared, so
the ratios matter more than the absolute figures. hnswlib is a benchmark peer only: its rows
are left out when it is not installed.
"""

import argparse
import statistics
import threading
import time

import numpy as np

import kovadb
from store_text_search import make_texts  # the synthetic texts of the text benchmark

K = 10
BATCH = 100
M = 16
EF_CONSTRUCTION = 100
# Distinct batches of vectors the writers cycle through, and hnswlib's room for new labels.
EXTRA_BATCHES = 1024
HNSW_EXTRA_BATCHES = 2000


def summary(values, unit=""):
    return f"min {min(values):.3g}{unit}  median {statistics.median(values):.3g}{unit}"


def run_for(seconds, step):
    """Calls step(i) until `seconds` have passed; returns the calls per second."""
    n = 0
    start = time.perf_counter()
    deadline = start + seconds
    while time.perf_counter() < deadline:
        step(n)
        n += 1
    return n / (time.perf_counter() - start)


class Writer:
    """A thread that calls write(batch_number) until stopped."""

    def __init__(self, write):
        self.write = write
        self.stop = threading.Event()
        self.batches = 0
        self.thread = threading.Thread(target=self.loop)

    def loop(self):
        while not self.stop.is_set():
            self.write(self.batches)
            self.batches += 1

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.stop.set()
        self.thread.join()
        return False


def vector_rows(args, rng):
    data = rng.standard_normal((args.n, args.dim)).astype(np.float32)
    queries = rng.standard_normal((256, args.dim)).astype(np.float32)
    extra = rng.standard_normal((BATCH * EXTRA_BATCHES, args.dim)).astype(np.float32)
    print(f"\n== vector search beside a writer of {BATCH}-record batches "
          f"({args.n} x {args.dim}, L2) ==")

    db = kovadb.open(":memory:", dimensions=args.dim)
    db.set(ids=[str(i) for i in range(args.n)], vectors=data)
    db.search(queries[0], K)
    written = [0]

    def kova_write(_):
        b = written[0] % EXTRA_BATCHES
        written[0] += 1
        ids = [f"w{written[0]}-{j}" for j in range(BATCH)]
        db.set(ids=ids, vectors=extra[b * BATCH:(b + 1) * BATCH])

    def kova_search(i):
        db.search(queries[i % len(queries)], K)

    peers = {"kovadb": (kova_search, kova_write)}
    try:
        import hnswlib
    except ImportError:
        hnswlib = None
    if hnswlib is not None:
        index = hnswlib.Index(space="l2", dim=args.dim)
        capacity = args.n + BATCH * HNSW_EXTRA_BATCHES
        index.init_index(max_elements=capacity, M=M, ef_construction=EF_CONSTRUCTION,
                         random_seed=42)
        index.add_items(data, np.arange(args.n))
        index.set_ef(100)
        labels = [args.n]

        def hnsw_write(_):
            # New labels until the index is full, then replacements of the written ones.
            b = (labels[0] // BATCH) % EXTRA_BATCHES
            first = args.n + (labels[0] - args.n) % (BATCH * HNSW_EXTRA_BATCHES)
            index.add_items(extra[b * BATCH:(b + 1) * BATCH], np.arange(first, first + BATCH),
                            num_threads=1)
            labels[0] += BATCH

        def hnsw_search(i):
            try:
                index.knn_query(queries[i % len(queries)], k=K, num_threads=1)
            except RuntimeError:
                pass  # fewer than k hits while an insertion is linking its node: still a search

        peers["hnswlib"] = (hnsw_search, hnsw_write)

    for name, (search, write) in peers.items():
        # One batch first, so that every measurement finds the store past its first append
        # (which may change how it is searched).
        write(0)
        solo, beside, ratios, rates = [], [], [], []
        for _ in range(args.repeats):
            alone = run_for(args.seconds, search)
            with Writer(write) as w:
                start = time.perf_counter()
                with_writer = run_for(args.seconds, search)
                rates.append(w.batches / (time.perf_counter() - start))
            solo.append(alone)
            beside.append(with_writer)
            ratios.append(with_writer / alone)
        print(f"{name:8s} solo QPS {summary(solo)};  beside the writer {summary(beside)};  "
              f"ratio {summary(ratios, 'x')};  writer batches/s {summary(rates)}")


def text_rows(args, rng):
    print(f"\n== text search on {args.texts} synthetic texts ==")
    words, texts = make_texts(args.texts, 40, 11)
    db = kovadb.open(":memory:", dimensions=8)
    vectors = rng.standard_normal((args.texts, 8)).astype(np.float32)
    db.enable_text_search()
    for start in range(0, args.texts, 10000):
        db.set([{"id": str(i), "vector": vectors[i], "text": texts[i]}
                for i in range(start, min(start + 10000, args.texts))])
    db.flush()
    queries = [" ".join(rng.choice(words[:2000], size=int(rng.integers(1, 5))))
               for _ in range(512)]
    db.search_text(queries[0], K)

    def qps(threads):
        counts = [0] * threads
        stop = threading.Event()

        def loop(t):
            i = t
            while not stop.is_set():
                db.search_text(queries[i % len(queries)], K)
                i += threads
                counts[t] += 1

        pool = [threading.Thread(target=loop, args=(t,)) for t in range(threads)]
        start = time.perf_counter()
        for t in pool:
            t.start()
        time.sleep(args.seconds)
        stop.set()
        for t in pool:
            t.join()
        return sum(counts) / (time.perf_counter() - start)

    one, four, ratios = [], [], []
    for _ in range(args.repeats):
        a, b = qps(1), qps(4)
        one.append(a)
        four.append(b)
        ratios.append(b / a)
    print(f"search_text 1 thread QPS {summary(one)};  4 threads {summary(four)};  "
          f"4/1 {summary(ratios, 'x')}")

    # A long query: many distinct words.
    long_query = " ".join(words[:args.long_terms])
    t0 = time.perf_counter()
    db.search_text(long_query, K)
    long_time = time.perf_counter() - t0

    def count_pace(seconds):
        n = 0
        deadline = time.perf_counter() + seconds
        start = time.perf_counter()
        while True:
            n += 1
            if n % 1000 == 0 and time.perf_counter() >= deadline:
                break
        return n / (time.perf_counter() - start)

    paces, query_times = [], []
    for _ in range(args.repeats):
        alone = count_pace(args.seconds)
        stop = threading.Event()
        times = []

        def querying():
            while not stop.is_set():
                t = time.perf_counter()
                db.search_text(long_query, K)
                times.append(time.perf_counter() - t)

        q = threading.Thread(target=querying)
        q.start()
        beside = count_pace(args.seconds)
        stop.set()
        q.join()
        paces.append(beside / alone)
        query_times.extend(times)
    print(f"long query ({args.long_terms} distinct words) {long_time:.3f} s alone, "
          f"{summary(query_times, ' s')} beside the counter")
    print(f"counting thread pace beside long text queries: {summary(paces, 'x')} of its pace "
          "alone")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--n", type=int, default=100000, help="vectors in the store")
    parser.add_argument("--dim", type=int, default=128)
    parser.add_argument("--texts", type=int, default=100000, help="texts in the text store")
    parser.add_argument("--long-terms", type=int, default=1500,
                        help="distinct words of the long text query")
    parser.add_argument("--seconds", type=float, default=3.0, help="length of each measurement")
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--only", choices=["vector", "text"])
    args = parser.parse_args()
    rng = np.random.default_rng(7)
    if args.only != "text":
        vector_rows(args, rng)
    if args.only != "vector":
        text_rows(args, rng)


if __name__ == "__main__":
    main()
