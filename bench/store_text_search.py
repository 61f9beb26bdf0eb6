#!/usr/bin/env python3
"""Text and hybrid search of a persistent database beside SQLite FTS5 on the same texts, and
the cost of writing records with texts.

    python bench/store_text_search.py [--n 100000] [--tokens 100] [--queries 200] [--repeats 5]

Data: n records with texts of about --tokens words drawn from a Zipf-like distribution over a
30,000-word vocabulary, and 16-d random vectors. Queries: two words of middling frequency.

Writes, each into a fresh persistent database: the n records without texts by n single `set`
calls, then the same records with texts by one `set` list (the call alone, and with the flush
that commits the texts). The ratio is records per second with texts over without.

Searches, on the database written with texts: `search_text(q, 10)` and `search_hybrid(v, q,
10)`, each call including the flush it starts (with no write between calls nothing is
checkpointed and no text commit runs), beside FTS5's top 10 by bm25 for "w1 OR w2" (the same
any-word match as the text engine's default) over the same texts, in the same process.
Per call: mean time per round of --queries calls, min and median over --repeats rounds, and the
ratio FTS5 time / kovadb time (above 1: kovadb is faster).

A write then a search, --writes rounds on the same database: `set` of one record with a text of
a word no other text has, then `search_text` of that word (which must find it), timed
together; beside FTS5's insert of one row, commit and query of its word. Min and median per
round, their ratio, and how much the data file and the text index directory grew over all
rounds.
"""

import argparse
import os
import random
import sqlite3
import statistics
import sys
import tempfile
import time

import numpy as np

import kovadb

K = 10
DIM = 16
VOCAB = 30000


def make_texts(n, tokens, seed):
    rng = np.random.default_rng(seed)
    words = [f"w{i}" for i in range(VOCAB)]
    weights = 1.0 / np.arange(1, VOCAB + 1) ** 1.07
    weights /= weights.sum()
    lengths = rng.integers(int(tokens * 0.8), int(tokens * 1.2) + 1, size=n)
    draws = rng.choice(VOCAB, size=int(lengths.sum()), p=weights)
    texts, at = [], 0
    for length in lengths:
        texts.append(" ".join(words[j] for j in draws[at:at + length]))
        at += length
    return words, texts


def make_queries(words, count, seed):
    rnd = random.Random(seed)
    middling = words[200:5000]
    return [f"{rnd.choice(middling)} {rnd.choice(middling)}" for _ in range(count)]


def rounds(fn, repeats):
    """Mean seconds per call of each round; fn() runs one round and returns its call count."""
    out = []
    for _ in range(repeats):
        start = time.perf_counter()
        calls = fn()
        out.append((time.perf_counter() - start) / calls)
    return out


def show(name, per_call):
    print(f"  {name:<28} min {min(per_call) * 1e3:8.3f} ms   median "
          f"{statistics.median(per_call) * 1e3:8.3f} ms")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--n", type=int, default=100000)
    ap.add_argument("--tokens", type=int, default=100)
    ap.add_argument("--queries", type=int, default=200)
    ap.add_argument("--repeats", type=int, default=5)
    ap.add_argument("--writes", type=int, default=30)
    args = ap.parse_args()

    words, texts = make_texts(args.n, args.tokens, 1)
    queries = make_queries(words, args.queries, 2)
    vectors = np.random.default_rng(3).standard_normal((args.n, DIM)).astype(np.float32)
    vector_lists = vectors.tolist()
    ids = [f"r{i}" for i in range(args.n)]
    work = tempfile.mkdtemp(prefix="kova-text-bench-")
    print(f"{args.n} records, about {args.tokens} tokens each, {args.queries} queries x "
          f"{args.repeats} rounds; files under {work}")

    # ---- writes
    plain = kovadb.open(os.path.join(work, "plain"), dimensions=DIM)
    start = time.perf_counter()
    for i in range(args.n):
        plain.set(ids[i], vector_lists[i])
    plain_s = time.perf_counter() - start
    plain.close()

    db = kovadb.open(os.path.join(work, "texts"), dimensions=DIM)
    items = [{"id": ids[i], "vector": vector_lists[i], "text": texts[i]} for i in range(args.n)]
    start = time.perf_counter()
    db.set(items)
    set_s = time.perf_counter() - start
    db.flush()
    set_flush_s = time.perf_counter() - start
    del items
    print("writes (records per second):")
    print(f"  single set, no texts        {args.n / plain_s:10.0f}")
    print(f"  set list with texts         {args.n / set_s:10.0f}   ratio "
          f"{plain_s / set_s:.2f}")
    print(f"  set list with texts + flush {args.n / set_flush_s:10.0f}   ratio "
          f"{plain_s / set_flush_s:.2f}")

    # ---- the peer
    fts = sqlite3.connect(os.path.join(work, "fts.sqlite"))
    fts.execute("CREATE VIRTUAL TABLE t USING fts5(id UNINDEXED, body)")
    fts.executemany("INSERT INTO t(id, body) VALUES (?, ?)", zip(ids, texts))
    fts.commit()
    fts_queries = [" OR ".join(q.split()) for q in queries]
    sql = "SELECT id, bm25(t) FROM t WHERE t MATCH ? ORDER BY bm25(t) LIMIT 10"

    # Warm both (page cache, searcher) and check that each finds something.
    assert db.search_text(queries[0], K), "kovadb found nothing"
    assert fts.execute(sql, (fts_queries[0],)).fetchall(), "FTS5 found nothing"
    overlap = []
    for q, fq in zip(queries[:50], fts_queries[:50]):
        ours = {h["id"] for h in db.search_text(q, K)}
        theirs = {row[0] for row in fts.execute(sql, (fq,))}
        overlap.append(len(ours & theirs) / max(1, len(theirs)))
    print(f"top-10 overlap with FTS5 (mean over 50 queries): {statistics.mean(overlap):.2f}")

    def run_fts():
        for fq in fts_queries:
            fts.execute(sql, (fq,)).fetchall()
        return len(fts_queries)

    def run_text():
        for q in queries:
            db.search_text(q, K)
        return len(queries)

    def run_hybrid():
        for i, q in enumerate(queries):
            db.search_hybrid(vectors[i], q, K)
        return len(queries)

    # Round robin, so that load on the shared machine falls on all three alike.
    fts_t, text_t, hybrid_t = [], [], []
    for _ in range(args.repeats):
        fts_t += rounds(run_fts, 1)
        text_t += rounds(run_text, 1)
        hybrid_t += rounds(run_hybrid, 1)
    print("searches (per call, flush included):")
    show("SQLite FTS5 top 10", fts_t)
    show("search_text k 10", text_t)
    show("search_hybrid k 10", hybrid_t)
    for name, ours in (("search_text", text_t), ("search_hybrid", hybrid_t)):
        print(f"  FTS5 / {name:<14} min {min(fts_t) / min(ours):5.2f}x   median "
              f"{statistics.median(fts_t) / statistics.median(ours):5.2f}x")
    write_then_search(db, fts, os.path.join(work, "texts"), vectors, args.writes)
    db.close()
    fts.close()


def directory_bytes(path):
    return sum(os.path.getsize(os.path.join(root, f))
               for root, _, files in os.walk(path) for f in files)


def write_then_search(db, fts, path, vectors, writes):
    """One new record with a text, then a text search finding it; FTS5 alike."""
    data_file = path + ".kova"
    data_before = os.path.getsize(data_file)
    text_before = directory_bytes(os.path.join(path, "text_index"))
    ours, searches, theirs = [], [], []
    sql = "SELECT id FROM t WHERE t MATCH ? ORDER BY bm25(t) LIMIT 10"
    for j in range(writes):
        word = f"fresh{j}"
        text = f"w1 w2 w3 {word}"
        start = time.perf_counter()
        db.set([{"id": f"new{j}", "vector": vectors[j % len(vectors)].tolist(), "text": text}])
        searched = time.perf_counter()
        hits = db.search_text(word, K)
        ours.append(time.perf_counter() - start)
        searches.append(time.perf_counter() - searched)
        assert [h["id"] for h in hits] == [f"new{j}"], hits

        start = time.perf_counter()
        fts.execute("INSERT INTO t(id, body) VALUES (?, ?)", (f"new{j}", text))
        fts.commit()
        rows = fts.execute(sql, (word,)).fetchall()
        theirs.append(time.perf_counter() - start)
        assert rows == [(f"new{j}",)], rows
    data_growth = os.path.getsize(data_file) - data_before
    text_growth = directory_bytes(os.path.join(path, "text_index")) - text_before
    print(f"one set + search_text, {writes} rounds (per round):")
    show("FTS5 insert+commit+query", theirs)
    show("set + search_text", ours)
    show("  of which search_text", searches)
    print(f"  FTS5 / kovadb                min {min(theirs) / min(ours):5.2f}x   median "
          f"{statistics.median(theirs) / statistics.median(ours):5.2f}x")
    print(f"  data file grew {data_growth / 2**20:.3f} MiB over {writes} rounds "
          f"({data_growth / writes / 1024:.1f} KiB per round); text index "
          f"{text_growth / 2**20:+.3f} MiB")


if __name__ == "__main__":
    sys.exit(main())
