#!/usr/bin/env python3
"""The set() phase of a bulk load with texts, beside a reference build in the same run.

    python bench/set_with_texts.py --reference /path/to/other/venv/bin/python [--repeats 3]
                                   [--n 100000] [--chunk 10000] [--no-peers]

The load of bench/store_scale.py --load-only: the first N paragraphs of this machine's manual
pages (the same corpus and cache) with seeded random 8-d vectors, `set()` of item dicts
{"id", "vector", "text"} in chunks of --chunk into a new persistent store, then flush() and
close(). The item dicts are made before the clock starts. Measured per load, each in a child
process of its own: the wall time of the set() calls and the CPU time the calling thread spent
in them (time.thread_time), the flush, and the whole load (set + flush + close). The same set()
phase without texts ({"id", "vector"}) shows what the texts add.

Both builds (this interpreter's kovadb and the reference interpreter's) load in turn, round by
round, so that both see the same machine. The peers of store_scale.py (hnswlib's batch build,
FTS5's insert and commit, the write floor of the loaded data file) run once per round, and the
load's ratio (kovadb - floor) / (hnswlib + FTS5) is given for both builds. Min and median over
--repeats rounds; ratios are of the two sides' figures of the same statistic.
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


def child_load(args):
    sys.path.insert(0, HERE)
    from store_scale import corpus, vectors

    import kovadb

    texts = corpus(args.n, args)
    vector_lists = vectors(args.n).tolist()
    ids = [f"p{i}" for i in range(args.n)]
    chunks = []
    for at in range(0, args.n, args.chunk):
        end = min(args.n, at + args.chunk)
        if args.texts:
            chunks.append([{"id": ids[i], "vector": vector_lists[i], "text": texts[i]}
                           for i in range(at, end)])
        else:
            chunks.append([{"id": ids[i], "vector": vector_lists[i]} for i in range(at, end)])
    del texts
    t0 = time.perf_counter()
    db = kovadb.open(os.path.join(args.work, "db"), dimensions=8)
    t_set = time.perf_counter()
    cpu = time.thread_time()
    for items in chunks:
        db.set(items)
    set_cpu = time.thread_time() - cpu
    set_wall = time.perf_counter() - t_set
    t = time.perf_counter()
    db.flush()
    flush = time.perf_counter() - t
    db.close()
    return {"set": set_wall, "set_cpu": set_cpu, "flush": flush,
            "load": time.perf_counter() - t0}


def run(python, args, work, *extra):
    cmd = [python, os.path.abspath(__file__), "--work", work, "--n", str(args.n),
           "--chunk", str(args.chunk), "--min-words", str(args.min_words), "--man", args.man,
           "--cache", args.cache, *extra]
    done = subprocess.run(cmd, check=True, capture_output=True, text=True)
    return json.loads(done.stdout.strip().splitlines()[-1])


def peer(python, args, work, name):
    cmd = [python, os.path.join(HERE, "store_scale.py"), "--child", name, "--work", work,
           "--n", str(args.n), "--chunk", str(args.chunk), "--min-words", str(args.min_words),
           "--man", args.man, "--cache", args.cache]
    done = subprocess.run(cmd, check=True, capture_output=True, text=True)
    return json.loads(done.stdout.strip().splitlines()[-1])["wall"]


def stats(values):
    return min(values), statistics.median(values)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--reference", help="the interpreter whose kovadb is the reference")
    ap.add_argument("--peers-python", default=None,
                    help="the interpreter that runs hnswlib and FTS5 (default: --reference)")
    ap.add_argument("--no-peers", action="store_true", help="leave out hnswlib, FTS5, floor")
    ap.add_argument("--n", type=int, default=100000)
    ap.add_argument("--chunk", type=int, default=10000)
    ap.add_argument("--repeats", type=int, default=3)
    ap.add_argument("--min-words", type=int, default=5)
    ap.add_argument("--man", default="/usr/share/man")
    ap.add_argument("--cache", default=os.path.join(tempfile.gettempdir(),
                                                     "kova-man-paragraphs.txt"))
    ap.add_argument("--dir", default=None, help="where the stores are written")
    ap.add_argument("--child", action="store_true", help=argparse.SUPPRESS)
    ap.add_argument("--texts", type=int, default=1, help=argparse.SUPPRESS)
    ap.add_argument("--work", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.child:
        print(json.dumps(child_load(args)))
        return
    if not args.reference:
        raise SystemExit("--reference is required")
    sides = {"this build": sys.executable, "reference": args.reference}
    peers_python = args.peers_python or args.reference
    rows = {side: {"text": [], "plain": []} for side in sides}
    peer_rows = {"hnswlib": [], "fts": [], "floor": []}
    for r in range(args.repeats):
        order = list(sides.items()) if r % 2 == 0 else list(reversed(sides.items()))
        for texts in (1, 0):
            for side, python in order:
                work = tempfile.mkdtemp(prefix="kova-set-texts-", dir=args.dir)
                try:
                    got = run(python, args, work, "--child", "--texts", str(texts))
                    rows[side]["text" if texts else "plain"].append(got)
                    if texts and side == "this build" and not args.no_peers:
                        peer_rows["floor"].append(peer(peers_python, args, work, "floor"))
                finally:
                    shutil.rmtree(work, ignore_errors=True)
        if not args.no_peers:
            work = tempfile.mkdtemp(prefix="kova-set-peers-", dir=args.dir)
            try:
                peer_rows["hnswlib"].append(peer(peers_python, args, work, "hnswlib"))
                peer_rows["fts"].append(peer(peers_python, args, work, "fts_load"))
            finally:
                shutil.rmtree(work, ignore_errors=True)

    def col(side, kind, key):
        return [row[key] for row in rows[side][kind]]

    print(f"== {args.n} paragraphs, 8-d vectors, chunks of {args.chunk}, "
          f"{len(os.sched_getaffinity(0))} cores, {args.repeats} interleaved rounds ==")
    print(f"{'row (s, min / median)':42s} {'this build':>17s} {'reference':>17s} {'ratio':>13s}")
    table = [("set() with texts, wall", "text", "set"),
             ("set() with texts, calling thread CPU", "text", "set_cpu"),
             ("set() without texts, wall", "plain", "set"),
             ("set() without texts, calling thread CPU", "plain", "set_cpu"),
             ("flush with texts", "text", "flush"),
             ("whole load with texts", "text", "load")]
    for name, kind, key in table:
        a, b = stats(col("this build", kind, key)), stats(col("reference", kind, key))
        print(f"{name:42s} {a[0]:8.3f} {a[1]:8.3f} {b[0]:8.3f} {b[1]:8.3f} "
              f"{a[0] / b[0]:6.2f} {a[1] / b[1]:6.2f}")
    for side in sides:
        extra = [t - p for t, p in zip(col(side, "text", "set"), col(side, "plain", "set"))]
        lo, mid = stats(extra)
        print(f"  texts' share of set() wall, {side:10s}: {lo:.3f} / {mid:.3f} s (paired per round)")
    if args.no_peers:
        return
    peers = [h + f for h, f in zip(peer_rows["hnswlib"], peer_rows["fts"])]
    for name in ("hnswlib", "fts", "floor"):
        lo, mid = stats(peer_rows[name])
        print(f"  {name:8s} {lo:.3f} / {mid:.3f} s")
    for side in sides:
        less = [l - f for l, f in zip(col(side, "text", "load"), peer_rows["floor"])]
        a, b = stats(less), stats(peers)
        print(f"  (load - floor) / (hnswlib + FTS5), {side:10s}: {a[0] / b[0]:.2f}x / "
              f"{a[1] / b[1]:.2f}x")


if __name__ == "__main__":
    main()
