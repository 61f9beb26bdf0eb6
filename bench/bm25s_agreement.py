#!/usr/bin/env python3
"""BM25 agreement of the text engine with bm25s on the same token lists.

Writes 20,000 documents of 1 to 40 Zipf-distributed tokens and 200 queries of 1 to 4 distinct
words, scores every query with bm25s (its default method, k1 1.2, b 0.75), stores corpus,
queries and every non-zero bm25s score in a JSON file, and runs the C++ test
Bm25sAgreement.ScoresAndTopTenMatchBm25s over it: every hit's score must be bm25s's x 2.2 within
1e-6 relative, and the top-10 score sequences equal.

bm25s is a peer for this check only (pip install bm25s into a development environment); the
script exits 0 with a message when it is absent.

usage: bm25s_agreement.py [--test-binary build/dev/text_engine/core/brennox_core_test]
"""
import argparse
import json
import os
import subprocess
import sys
import tempfile

import numpy as np


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--test-binary", default="build/dev/text_engine/core/brennox_core_test")
    parser.add_argument("--docs", type=int, default=20000)
    parser.add_argument("--queries", type=int, default=200)
    parser.add_argument("--seed", type=int, default=7)
    args = parser.parse_args()
    try:
        import bm25s
    except ImportError:
        print("bm25s is not installed: agreement check skipped")
        return 0

    rng = np.random.default_rng(args.seed)
    vocabulary = 3000
    weights = 1.0 / np.arange(1, vocabulary + 1)
    weights /= weights.sum()
    docs = []
    for _ in range(args.docs):
        n = int(rng.integers(1, 41))
        docs.append([f"w{r}" for r in rng.choice(vocabulary, size=n, p=weights)])
    present = sorted({w for d in docs for w in d}, key=lambda w: int(w[1:]))
    queries = []
    for _ in range(args.queries):
        k = int(rng.integers(1, 5))
        # Mostly frequent words, some rarer ones.
        pool = present[:200] if rng.random() < 0.7 else present
        words = list(rng.choice(pool, size=k, replace=False))
        queries.append([str(w) for w in words])

    retriever = bm25s.BM25(k1=1.2, b=0.75)
    retriever.index(docs, show_progress=False)
    out = {"docs": docs, "queries": []}
    for words in queries:
        scores = retriever.get_scores(words)
        hits = np.nonzero(scores)[0]
        out["queries"].append(
            {"words": words, "scores": [[int(d), float(scores[d])] for d in hits]})

    with tempfile.NamedTemporaryFile("w", suffix=".json", delete=False) as f:
        json.dump(out, f)
        path = f.name
    try:
        env = dict(os.environ, BRENNOX_BM25S_AGREEMENT=path)
        r = subprocess.run([args.test_binary, "--gtest_filter=Bm25sAgreement.*"], env=env)
        return r.returncode
    finally:
        os.unlink(path)


if __name__ == "__main__":
    sys.exit(main())
