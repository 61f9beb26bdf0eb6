"""Data for kova_graph_recall, and hnswlib's recall on the same data.

    python bench/graph_recall_data.py DIR [--shuffle SEED] [--queries N] [--peer]

Writes DIR/data.f32 (100,000 x 128 float32, the L2 set of bench/ann_vs_peers.py),
DIR/queries.f32 (1,000 x 128, or --queries) and DIR/truth100.i32 (the 100 exact nearest ids of every query,
nearest first). --shuffle permutes the records (the truth follows), so that graphs built in
different insertion orders can be compared. --peer builds hnswlib (M 16, ef_construction 100;
a benchmark peer, no dependency of the package) on one and on eight threads and prints its
recall@10 for the same ef values as kova_graph_recall.
"""

import argparse
import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import ann_vs_peers  # noqa: E402

EFS = (16, 24, 32, 48, 64, 96, 128, 192, 256, 384, 512)


def truth(data, queries, k=100):
    norms = (data.astype(np.float64) ** 2).sum(1)
    out = np.empty((len(queries), k), dtype=np.int32)
    for s in range(0, len(queries), 100):
        q = queries[s:s + 100].astype(np.float64)
        d = norms[None, :] - 2.0 * q @ data.T.astype(np.float64)
        part = np.argpartition(d, k, axis=1)[:, :k]
        order = np.take_along_axis(d, part, 1).argsort(1)
        out[s:s + 100] = np.take_along_axis(part, order, 1)
    return out


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("dir")
    ap.add_argument("--shuffle", type=int)
    ap.add_argument("--queries", type=int, default=1000,
                    help="queries; other counts than 1000 draw another query set")
    ap.add_argument("--peer", action="store_true")
    args = ap.parse_args()
    os.makedirs(args.dir, exist_ok=True)
    sample = ann_vs_peers.clustered(100000, 128, 100, 24, 0.6, 1)
    data = np.ascontiguousarray(sample(100000, 2), dtype=np.float32)
    queries = np.ascontiguousarray(sample(args.queries, 3), dtype=np.float32)
    if args.shuffle is not None:
        data = data[np.random.default_rng(args.shuffle).permutation(len(data))]
    t = truth(data, queries)
    data.tofile(os.path.join(args.dir, "data.f32"))
    queries.tofile(os.path.join(args.dir, "queries.f32"))
    t.tofile(os.path.join(args.dir, "truth100.i32"))
    if not args.peer:
        return
    import hnswlib
    for threads in (1, 8):
        index = hnswlib.Index(space="l2", dim=128)
        index.init_index(max_elements=len(data), M=16, ef_construction=100, random_seed=42)
        index.add_items(data, np.arange(len(data)), num_threads=threads)
        row = []
        for ef in EFS:
            index.set_ef(ef)
            labels, _ = index.knn_query(queries, k=10, num_threads=8)
            hits = sum(len(set(labels[i]) & set(t[i, :10])) for i in range(len(queries)))
            row.append(f"{ef}:{hits / (10 * len(queries)):.4f}")
        print(f"hnswlib {threads} thread(s) recall@10: " + " ".join(row), flush=True)


if __name__ == "__main__":
    main()
