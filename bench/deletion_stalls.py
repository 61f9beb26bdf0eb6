"""What a large deletion costs: its own time beside a write of as many records, and how long the
searches of other threads wait while it runs, on this build beside another one.

    python bench/deletion_stalls.py [--n 100000] [--dim 128] [--repeats 3]
                                    [--reference /work/venv/prev/bin/python] [--dir /var/tmp]
                                    [--texts]

Each run is a fresh process on one build and one store kind (in memory, or a data file under
--dir, which should lie on a real disk); the processes of the builds and kinds take turns, so
that the machine's load falls on all of them alike. One run:

1. loads n x dim random vectors in one `set`;
2. solo: 4 threads search (k=10, default ef) without pause for --solo seconds; each search's
   wall-clock time is its latency;
3. stall: the 4 threads search again, and the main thread deletes --deleted-share of the
   records (a random choice, 45 % by default, past the share at which the index is rebuilt)
   in one `delete` call; the longest search that overlapped the call is its stall;
4. the same store then takes one `set` of --extra new records and one `delete` of those ids;
   both are timed (wall clock, a disk's syncs included), the delete as a ratio of the set.

With --texts every record also carries a text, a paragraph of this machine's manual pages (the
corpus and cache of store_scale.py), written in item dicts, and the searching threads are 2 of
each kind: `search` (k=10), `search_text` and `search_hybrid` (k=10, queries of one or two
words of middling frequency; the hybrid query vector is the vector query's). Solo medians and
the longest search beside the delete are then given per kind. --vector-searchers-only keeps
the 2 vector threads alone, which times the delete of such a store with the cores the text
searchers would take left to it.

Figures are min / median over --repeats runs; the ratios set the builds side by side.
Targets: the delete within 2x the set on a disk; the longest search of each kind during the
rebuilding delete at most 0.5 s or 5x its solo median latency, whichever is larger.
"""

import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
K = 10
THREADS = 4
# The searching threads per kind: vector searches alone, or with --texts 2 of each kind.
VECTOR_ONLY = {"search": THREADS}
WITH_TEXTS = {"search": 2, "search_text": 2, "search_hybrid": 2}
# With --texts --vector-searchers-only: the vector searchers of WITH_TEXTS alone, to time the
# delete of a store with texts without the cores the text searchers take beside it.
TEXTS_VECTOR_ONLY = {"search": 2}


def searching_kinds(args):
    if not args.texts:
        return VECTOR_ONLY
    return TEXTS_VECTOR_ONLY if args.vector_searchers_only else WITH_TEXTS


def search_call(db, kind, queries, text_queries):
    """The search of `kind` for query number i."""
    if kind == "search":
        return lambda i: db.search(queries[i % len(queries)], K)
    if kind == "search_text":
        return lambda i: db.search_text(text_queries[i % len(text_queries)], K)
    return lambda i: db.search_hybrid(queries[i % len(queries)],
                                      text_queries[i % len(text_queries)], K)


def searchers(db, kinds, queries, text_queries, stop):
    """Starts the threads of `kinds` (kind -> count), each searching until `stop` is set;
    returns (threads, spans), where spans[kind] collects a (start, end) pair per search."""
    spans = {kind: [] for kind in kinds}

    def loop(kind, t, count):
        call = search_call(db, kind, queries, text_queries)
        mine = []
        i = t
        while not stop.is_set():
            s = time.perf_counter()
            call(i)
            mine.append((s, time.perf_counter()))
            i += count
        spans[kind].extend(mine)

    threads = [threading.Thread(target=loop, args=(kind, t, count))
               for kind, count in kinds.items() for t in range(count)]
    for t in threads:
        t.start()
    return threads, spans


def load(db, args, data):
    """Writes the n records, with their texts under --texts; returns the text queries."""
    ids = [str(i) for i in range(args.n)]
    if not args.texts:
        db.set(ids=ids, vectors=data)
        return []
    sys.path.insert(0, HERE)
    from store_scale import corpus, queries, vocabulary

    texts = corpus(args.n, args)
    rows = data.tolist()
    for at in range(0, args.n, 10_000):
        db.set([{"id": ids[i], "vector": rows[i], "text": texts[i]}
                for i in range(at, min(args.n, at + 10_000))])
    return queries(vocabulary(texts), 512)


def worker(args):
    import kovadb

    rng = np.random.default_rng(7)
    data = rng.standard_normal((args.n, args.dim)).astype(np.float32)
    extra = rng.standard_normal((args.extra, args.dim)).astype(np.float32)
    queries = rng.standard_normal((512, args.dim)).astype(np.float32)
    tmp = None
    if args.worker == "disk":
        tmp = tempfile.mkdtemp(prefix="kova-deletion-", dir=args.dir)
        db = kovadb.open(os.path.join(tmp, "db"), dimensions=args.dim)
    else:
        db = kovadb.open(":memory:", dimensions=args.dim)
    kinds = searching_kinds(args)
    out = {}
    try:
        text_queries = load(db, args, data)
        for i in range(50):
            for kind in kinds:
                search_call(db, kind, queries, text_queries)(i)

        stop = threading.Event()
        threads, spans = searchers(db, kinds, queries, text_queries, stop)
        time.sleep(args.solo)
        stop.set()
        for t in threads:
            t.join()
        for kind in kinds:
            solo = [e - s for s, e in spans[kind]]
            out[f"{kind}_solo_median"] = statistics.median(solo)
            out[f"{kind}_solo_max"] = max(solo)

        gone = [str(i) for i in rng.permutation(args.n)[: int(args.n * args.deleted_share)]]
        stop = threading.Event()
        threads, spans = searchers(db, kinds, queries, text_queries, stop)
        time.sleep(0.5)
        t0 = time.perf_counter()
        deleted = db.delete(gone)
        t1 = time.perf_counter()
        time.sleep(0.5)
        stop.set()
        for t in threads:
            t.join()
        assert deleted == len(gone), deleted
        out["stall_delete"] = t1 - t0
        for kind in kinds:
            during = [e - s for s, e in spans[kind] if e >= t0 and s <= t1]
            out[f"{kind}_longest"] = max(during) if during else 0.0
            out[f"{kind}_overlapped"] = len(during)

        extra_ids = [f"x{i}" for i in range(args.extra)]
        t = time.perf_counter()
        db.set(ids=extra_ids, vectors=extra)
        out["set"] = time.perf_counter() - t
        t = time.perf_counter()
        deleted = db.delete(extra_ids)
        out["delete"] = time.perf_counter() - t
        assert deleted == args.extra, deleted
    finally:
        db.close()
        if tmp is not None:
            shutil.rmtree(tmp, ignore_errors=True)
    print(json.dumps(out))


def summary(values, fmt="{:.3g}"):
    return f"min {fmt.format(min(values))}  median {fmt.format(statistics.median(values))}"


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--n", type=int, default=100_000)
    parser.add_argument("--dim", type=int, default=128)
    parser.add_argument("--extra", type=int, default=90_000)
    parser.add_argument("--deleted-share", type=float, default=0.45)
    parser.add_argument("--solo", type=float, default=2.0)
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--reference", default="/work/venv/prev/bin/python",
                        help="the interpreter of the build to compare with ('' for none)")
    parser.add_argument("--dir", default="/var/tmp", help="where disk stores are made")
    parser.add_argument("--kinds", default="memory,disk")
    parser.add_argument("--texts", action="store_true",
                        help="records with manual-page texts; text and hybrid searchers too")
    parser.add_argument("--vector-searchers-only", action="store_true",
                        help="with --texts: only the 2 vector searchers")
    parser.add_argument("--man", default="/usr/share/man")
    parser.add_argument("--min-words", type=int, default=5)
    parser.add_argument("--cache", default=os.path.join(tempfile.gettempdir(),
                                                        "kova-man-paragraphs.txt"))
    parser.add_argument("--worker", choices=["memory", "disk"], help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.worker:
        worker(args)
        return

    builds = [("this build", sys.executable)]
    if args.reference:
        builds.append(("reference", args.reference))
    kinds = args.kinds.split(",")
    results = {(b, k): [] for b, _ in builds for k in kinds}
    script = os.path.abspath(__file__)
    for r in range(args.repeats):
        for kind in kinds:
            for name, python in builds:
                cmd = [python, script, "--worker", kind, "--n", str(args.n), "--dim",
                       str(args.dim), "--extra", str(args.extra), "--deleted-share",
                       str(args.deleted_share), "--solo", str(args.solo), "--dir", args.dir,
                       "--man", args.man, "--min-words", str(args.min_words),
                       "--cache", args.cache] + (["--texts"] if args.texts else []) + (
                           ["--vector-searchers-only"] if args.vector_searchers_only else [])
                done = subprocess.run(cmd, check=True, capture_output=True, text=True)
                row = json.loads(done.stdout.strip().splitlines()[-1])
                results[(name, kind)].append(row)
                print(f"repeat {r} {kind:6} {name:10} " +
                      " ".join(f"{k} {v:.4g}" for k, v in row.items()), flush=True)

    searching = searching_kinds(args)
    threads = ", ".join(f"{count} x {kind}" for kind, count in searching.items())
    print(f"\n== {args.n} x {args.dim}{' with texts' if args.texts else ''}, searching threads "
          f"{threads}, {args.deleted_share:.0%} deleted in one call, then {args.extra} set and "
          f"deleted ==")
    for kind in kinds:
        print(f"\n-- {kind} --")
        for name, _ in builds:
            rows = results[(name, kind)]
            col = lambda key: [row[key] for row in rows]
            print(f"{name}:")
            print(f"  delete of the share (1 call) {summary(col('stall_delete'))} s")
            for search in searching:
                print(f"  {search}:")
                print(f"    solo latency median        "
                      f"{summary(col(search + '_solo_median'), '{:.4f}')} s"
                      f"   (max {summary(col(search + '_solo_max'), '{:.4f}')} s)")
                print(f"    longest beside the delete  "
                      f"{summary(col(search + '_longest'), '{:.4f}')} s"
                      f"   ({summary(col(search + '_overlapped'), '{:.0f}')} overlapped)")
                bound = [max(0.5, 5 * row[search + "_solo_median"]) for row in rows]
                print(f"    its bound max(0.5 s, 5x solo) {summary(bound, '{:.4f}')} s")
            print(f"  set of {args.extra}              {summary(col('set'))} s")
            print(f"  delete of {args.extra}           {summary(col('delete'))} s")
            print(f"  delete / set                 "
                  f"{summary([row['delete'] / row['set'] for row in rows], '{:.2f}')}")
        if len(builds) == 2:
            new, ref = (results[(b, kind)] for b, _ in builds)
            keys = [f"{search}_longest" for search in searching]
            for key in keys + ["stall_delete", "delete", "set"]:
                ratios = [a[key] / b[key] for a, b in zip(new, ref) if b[key] > 0]
                if ratios:
                    print(f"  this / reference, {key:14} {summary(ratios, '{:.3f}')}")


if __name__ == "__main__":
    main()
