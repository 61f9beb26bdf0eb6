#!/usr/bin/env python3
"""The flush that stores the graph of a store holding segments, beside another build of kovadb
(for instance the previous one) in interleaved processes.

    python bench/flush_segments.py [--n 100000] [--repeats 3] [--quantization]
        [--peer /work/venv/prev/bin/python]

Data: the manual-page paragraphs of bench/store_scale.py (texts) with 8-d seeded random
vectors, as that script's load uses them. Each history runs in a child process of its own, on
both builds in turn, --repeats times:

  * one batch: `set()` of all n items in one call, then `flush()`;
  * chunks: `set()` in chunks of --chunk (store_scale.py's load), then `flush()`;
  * merged after deletions: the first half in chunks, a seventh of it deleted, then the second
    half merged in from another store (`merge_from`, which builds the index again from
    the live records, so that its nodes skip the dead slots), then `flush()`.

Per history and build: the flush's wall time, the calling thread's CPU time and the process's
CPU time (every thread: the graph builder's and the text engine's too) (min and median; the
ratio this build / peer), and recall@10 at the default ef of the store reopened after the
flush, over --queries random queries against an exact scan of the live vectors, beside the
recall of an in-memory store of the same live records written in one batch.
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

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

DIM = 8
K = 10
HISTORIES = ["one batch", "chunks", "merged after deletions"]


def recall(db, ids, vecs, queries, live):
    """recall@10 of db over the queries, against the exact top 10 of the live rows."""
    import numpy as np

    live_vecs = vecs[live]
    total = 0.0
    for q in queries:
        d = ((live_vecs - q) ** 2).sum(axis=1)
        want = {ids[live[j]] for j in np.argpartition(d, K)[:K]}
        got = {h["id"] for h in db.search(q.tolist(), K)}
        total += len(want & got) / K
    return total / len(queries)


def child(args):
    import numpy as np

    import kovadb
    import store_scale

    texts = store_scale.corpus(args.n, args)
    vecs = store_scale.vectors(args.n)
    lists = vecs.tolist()
    ids = [f"p{i}" for i in range(args.n)]
    queries = np.random.default_rng(3).standard_normal((args.queries, DIM)).astype(np.float32)
    options = {"dimensions": DIM}
    if args.quantization:
        options["quantization"] = "sq8"

    def items(lo, hi):
        return [{"id": ids[i], "vector": lists[i], "text": texts[i]} for i in range(lo, hi)]

    work = tempfile.mkdtemp(prefix="kova-flush-", dir=args.dir)
    try:
        path = os.path.join(work, "db")
        db = kovadb.open(path, **options)
        live = list(range(args.n))
        if args.history == "one batch":
            db.set(items(0, args.n))
        elif args.history == "chunks":
            for at in range(0, args.n, args.chunk):
                db.set(items(at, min(args.n, at + args.chunk)))
        else:
            half = args.n // 2
            for at in range(0, half, args.chunk):
                db.set(items(at, min(half, at + args.chunk)))
            gone = list(range(0, half, 7))
            db.delete([ids[i] for i in gone])
            other = kovadb.open(os.path.join(work, "other"), **options)
            other.set(items(half, args.n))
            db.merge_from(other)
            other.close()
            dead = set(gone)
            live = [i for i in range(args.n) if i not in dead]
        t, c, p = time.perf_counter(), time.thread_time(), time.process_time()
        db.flush()
        wall, cpu = time.perf_counter() - t, time.thread_time() - c
        process = time.process_time() - p
        db.close()
        db = kovadb.open(path)
        reopened = recall(db, ids, vecs, queries, np.array(live))
        db.close()
        one = kovadb.open(os.path.join(work, "one"), **options)
        one.set([{"id": ids[i], "vector": lists[i]} for i in live])
        batch = recall(one, ids, vecs, queries, np.array(live))
        one.close()
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return {"wall": wall, "cpu": cpu, "process": process, "recall": reopened,
            "one_batch_recall": batch}


def run(python, args, history):
    cmd = [python, os.path.abspath(__file__), "--child", "--history", history,
           "--n", str(args.n), "--chunk", str(args.chunk), "--queries", str(args.queries),
           "--min-words", str(args.min_words), "--man", args.man, "--cache", args.cache or ""]
    if args.quantization:
        cmd.append("--quantization")
    if args.dir:
        cmd += ["--dir", args.dir]
    done = subprocess.run(cmd, check=True, capture_output=True, text=True,
                          env={**os.environ, "PYTHONPATH": HERE})
    return json.loads(done.stdout.strip().splitlines()[-1])


def cell(values, scale=1.0, unit="s", digits=3):
    return (f"min {min(values) * scale:.{digits}f} {unit}  median "
            f"{statistics.median(values) * scale:.{digits}f} {unit}")


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--n", type=int, default=100000)
    ap.add_argument("--chunk", type=int, default=10000)
    ap.add_argument("--repeats", type=int, default=3)
    ap.add_argument("--queries", type=int, default=200)
    ap.add_argument("--quantization", action="store_true")
    ap.add_argument("--peer", default="/work/venv/prev/bin/python",
                    help="the Python of the other build (empty: this build only)")
    ap.add_argument("--min-words", type=int, default=5)
    ap.add_argument("--man", default="/usr/share/man")
    ap.add_argument("--cache", default=os.path.join(tempfile.gettempdir(),
                                                     "kova-man-paragraphs.txt"))
    ap.add_argument("--dir", default=None)
    ap.add_argument("--history", choices=HISTORIES, help="just these histories (repeatable)",
                    action="append")
    ap.add_argument("--child", action="store_true", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.child:
        args.history = args.history[0]
        print(json.dumps(child(args)))
        return
    builds = [("this build", sys.executable)] + ([("peer", args.peer)] if args.peer else [])
    print(f"== {args.n} records, {DIM}-d, chunks of {args.chunk}, "
          f"{'SQ8' if args.quantization else 'float32'}, {args.repeats} repeats, "
          f"{len(os.sched_getaffinity(0))} cores; peer {args.peer or '-'} ==")
    for history in args.history or HISTORIES:
        rows = {name: [] for name, _ in builds}
        for _ in range(args.repeats):
            for name, python in builds:
                rows[name].append(run(python, args, history))
        print(f"{history}:")
        for name, _ in builds:
            r = rows[name]
            print(f"  {name:<10} flush wall {cell([x['wall'] for x in r])}   cpu "
                  f"{cell([x['cpu'] for x in r])}   process cpu {cell([x['process'] for x in r])}")
            print(f"  {'':<10} recall@10 reopened {statistics.median([x['recall'] for x in r]):.4f}"
                  f"   one batch {statistics.median([x['one_batch_recall'] for x in r]):.4f}")
        if len(builds) == 2:
            for key in ("wall", "cpu", "process"):
                a = [x[key] for x in rows["this build"]]
                b = [x[key] for x in rows["peer"]]
                print(f"  flush {key} this / peer: {min(a) / min(b):.2f}x min, "
                      f"{statistics.median(a) / statistics.median(b):.2f}x median")


if __name__ == "__main__":
    main()
