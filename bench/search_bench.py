"""End-to-end search benchmark: recall@10 and queries per second of search and search_batch
against exact NumPy search, and the per-call overhead of search beyond the store search."""

import argparse
import time

import numpy as np

import kovadb


def main() -> None:
    ap = argparse.ArgumentParser()
    ap.add_argument("--n", type=int, default=20000)
    ap.add_argument("--dim", type=int, default=64)
    ap.add_argument("--queries", type=int, default=1000)
    args = ap.parse_args()
    rng = np.random.default_rng(0)
    centers = rng.standard_normal((50, args.dim)).astype(np.float32)
    data = (centers[rng.integers(0, 50, args.n)] +
            0.5 * rng.standard_normal((args.n, args.dim))).astype(np.float32)
    queries = (centers[rng.integers(0, 50, args.queries)] +
               0.5 * rng.standard_normal((args.queries, args.dim))).astype(np.float32)

    for metric in ("l2", "cosine", "dot"):
        db = kovadb.open(":memory:", dimensions=args.dim, metric=metric)
        t = time.perf_counter()
        db.set(ids=[str(i) for i in range(args.n)], vectors=data)
        build = time.perf_counter() - t
        db.search(queries[0], 10)  # builds the index
        if metric == "l2":
            d = ((queries[:, None, :] - data[None, :, :]) ** 2).sum(-1)
        elif metric == "cosine":
            dn = data / np.linalg.norm(data, axis=1, keepdims=True)
            qn = queries / np.linalg.norm(queries, axis=1, keepdims=True)
            d = -(qn @ dn.T)
        else:
            d = -(queries @ data.T)
        truth = np.argsort(d, axis=1, kind="stable")[:, :10]
        t = time.perf_counter()
        single = [db.search(q, 10) for q in queries]
        single_s = time.perf_counter() - t
        t = time.perf_counter()
        batch = db.search_batch(queries, 10)
        batch_s = time.perf_counter() - t
        recall = np.mean([len({int(h["id"]) for h in r} & set(truth[i].tolist())) / 10
                          for i, r in enumerate(single)])
        assert batch == single
        print(f"{metric:6s} insert {args.n / build:9.0f}/s  recall@10 {recall:.3f}  "
              f"search {args.queries / single_s:8.0f} q/s  "
              f"search_batch {args.queries / batch_s:8.0f} q/s")
    # A single graph (m given) so that the timing loops separate store and graph cost.
    graph = kovadb.open(":memory:", dimensions=args.dim, m=16)
    for i in range(2000):
        graph.set(str(i), data[i])
    t = time.perf_counter()
    for q in queries:
        graph.search(q, 10)
    python_us = (time.perf_counter() - t) / args.queries * 1e6
    timing = graph._debug_search_timing(queries[0], 10, 1000)
    print(f"single graph of 2000: search() {python_us:.1f} us per call; store search "
          f"{timing['search_per_call_us']:.1f} us, graph search {timing['hnsw_per_call_us']:.1f} "
          f"us, graph in a tight loop {timing['hnsw_tight_per_call_us']:.1f} us")


if __name__ == "__main__":
    main()
