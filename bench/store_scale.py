#!/usr/bin/env python3
"""A store grown to hundreds of thousands of records with texts, beside hnswlib and SQLite FTS5
on the same data in the same run.

    python bench/store_scale.py [--n 100000 --n 421798] [--repeats 3] [--threads 4]
    taskset -c 0-3 python bench/store_scale.py ...   (the thread rows on 4 cores)

Corpus: paragraphs of this machine's manual pages (/usr/share/man, every *.gz in sorted path
order; roff requests and escapes stripped, split at blank lines and paragraph macros, kept when
they have at least --min-words words), the first N of them; when the machine has fewer, the
corpus repeats with a suffix word per round. The paragraphs are cached in --cache. Vectors:
8-d, seeded random.

Every measurement runs in a child process of its own, so that each RSS figure holds only what
that measurement keeps (RSS after it minus RSS before it, with the inputs already in memory):

  * load: `set()` of item dicts {"id", "vector", "text"} in chunks of --chunk, then flush and
    close (wall time of the calls); beside hnswlib's batch build of the same vectors (M,
    ef_construction and threads as kovadb's defaults) and FTS5's insert and commit of the same
    texts. Ratio: kovadb / (hnswlib + FTS5). The data file keeps 8 KiB per vector, so the load
    writes far more bytes than its peers: the write floor is the time to write as many bytes
    as the loaded data file holds into a fresh file beside it (1 MiB writes, one fsync), and
    the second ratio is (kovadb - floor) / (hnswlib + FTS5).
  * (--load-only stops here)
  * open: opening the closed store and its first `search_text`, beside FTS5's connect and first
    query; and the RSS of the opened store after that query.
  * threads: `search_text` QPS of 1 thread and of --threads threads (each thread its share of
    the same queries), beside FTS5 on one thread.
  * long queries: one query of 32,000 distinct words (refused over 4,096 leaf terms: the time
    of the refusal) and one of 4,096 distinct words.

Disk: the data file, the log and the text index directory; FTS5's database file.
Min and median over --repeats; ratios are of the two sides' figures of the same statistic.
hnswlib is a benchmark peer only, never a dependency: its row is left out when it is missing.
"""

import argparse
import ctypes
import gzip
import json
import os
import re
import shutil
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import threading
import time

from flush_memory import status_kib  # a field of /proc/self/status in KiB

DIM = 8
K = 10
# kovadb's construction defaults (src/vector/store/options.h), given to hnswlib as well.
M = 16
EF_CONSTRUCTION = 100
LONG_WORDS = 32000
MAX_LEAF_TERMS = 4096

# ------------------------------------------------------------------------------------------
# The corpus

# A roff escape: \(xx, \[name], \f? \*? \n? \$? \g? \k? \m? \Y? with their argument, \s+-n,
# quoted-argument escapes, or any other single character after the backslash.
_ESCAPE = re.compile(
    r"\\(\(..|\[[^\]]*\]|[fFgkmnY*$](\(..|\[[^\]]*\]|.)|s[-+]?\d+|[hvwlLDoxzbCNAZ]'[^']*'|.)")
# Requests that start a paragraph; their argument (a heading, a tag) is a paragraph of its own
# when it has enough words.
_BREAKS = {"PP", "LP", "P", "IP", "TP", "TQ", "HP", "SH", "SS", "sp", "br", "bp", "Pp", "Sh",
           "Ss", "Bl", "El", "Bd", "Ed", "It", "nf", "fi", "EX", "EE", "RS", "RE"}
# Font and mdoc requests whose argument is running text.
_INLINE = {"B", "I", "BI", "IB", "RB", "BR", "IR", "RI", "SM", "SB", "Nm", "Ar", "Fl", "Op",
           "Xr", "Pa", "Dq", "Em", "Sy", "Li", "Cm", "Ic", "Ev", "Va", "Fn", "Ql", "Sq", "Nd",
           "Dl", "UR", "MT"}


def man_paths(root):
    paths = []
    for d, _, files in os.walk(root):
        paths.extend(os.path.join(d, f) for f in files if f.endswith(".gz"))
    return sorted(paths)


def page_paragraphs(source):
    cur = []
    for line in source.split("\n"):
        if line.startswith((".", "'")):
            request = line[1:].split(None, 1)
            name = request[0] if request else ""
            argument = request[1] if len(request) > 1 else ""
            if name in _BREAKS or not name:
                if cur:
                    yield cur
                    cur = []
                if argument:
                    words = _ESCAPE.sub(" ", argument).replace('"', " ").split()
                    if words:
                        yield words
                continue
            if name not in _INLINE or not argument:
                continue
            line = argument
        if not line.strip():
            if cur:
                yield cur
                cur = []
            continue
        cur.extend(_ESCAPE.sub(" ", line).replace('"', " ").split())
    if cur:
        yield cur


def man_paragraphs(n, min_words, root):
    out = []
    for path in man_paths(root):
        try:
            with gzip.open(path, "rt", encoding="utf-8", errors="replace") as f:
                source = f.read()
        except (OSError, EOFError):
            continue
        for words in page_paragraphs(source):
            if len(words) >= min_words:
                out.append(" ".join(words))
                if len(out) == n:
                    return out
    return out


def corpus(n, args):
    """The first n paragraphs, read from the cache when it holds enough of them."""
    cache = args.cache
    texts = []
    if cache and os.path.exists(cache):
        with open(cache, encoding="utf-8") as f:
            texts = f.read().split("\n")[:-1]
    if len(texts) < n and not (cache and os.path.exists(cache + ".complete")):
        texts = man_paragraphs(n, args.min_words, args.man)
        if cache:
            with open(cache, "w", encoding="utf-8") as f:
                f.writelines(t + "\n" for t in texts)
            if len(texts) < n:
                open(cache + ".complete", "w").close()  # the machine has no more
    base = texts[:n]
    if not base:
        raise SystemExit(f"no manual paragraphs under {args.man}")
    out = list(base)
    rounds = 1
    while len(out) < n:
        out.extend(f"{t} round{rounds}" for t in base[: n - len(out)])
        rounds += 1
    return out


def vectors(n):
    import numpy as np

    return np.random.default_rng(7).standard_normal((n, DIM)).astype(np.float32)


_WORD = re.compile(r"^[a-z]{3,}$")


def vocabulary(texts):
    """Lower-case words of letters only, by decreasing frequency (ties by first sight)."""
    counts = {}
    for t in texts:
        for w in t.lower().split():
            if _WORD.match(w):
                counts[w] = counts.get(w, 0) + 1
    return sorted(counts, key=lambda w: -counts[w])


def queries(vocab, count):
    """Queries of one or two words of middling frequency, in a fixed order."""
    import random

    middling = vocab[100:5000] or vocab
    rnd = random.Random(11)
    return [" ".join(rnd.sample(middling, 1 + i % 2)) for i in range(count)]


# ------------------------------------------------------------------------------------------
# Process figures


def rss_mib():
    return status_kib("VmRSS") / 1024


def trimmed_rss_mib():
    """RSS after handing the allocator's free pages back (glibc's malloc_trim)."""
    try:
        ctypes.CDLL("libc.so.6").malloc_trim(0)
    except (OSError, AttributeError):
        pass
    return rss_mib()


def tree_bytes(path):
    if os.path.isfile(path):
        return os.path.getsize(path)
    total = 0
    for d, _, files in os.walk(path):
        total += sum(os.path.getsize(os.path.join(d, f)) for f in files)
    return total


# ------------------------------------------------------------------------------------------
# Child processes: each prints one JSON line


def child_load(args, work):
    import kovadb

    texts = corpus(args.n, args)
    vecs = vectors(args.n)
    vector_lists = vecs.tolist()
    ids = [f"p{i}" for i in range(args.n)]
    base = trimmed_rss_mib()  # the inputs without the slack of building them
    path = os.path.join(work, "db")
    t0 = time.perf_counter()
    db = kovadb.open(path, dimensions=DIM)
    in_set = 0.0
    for at in range(0, args.n, args.chunk):
        items = [{"id": ids[i], "vector": vector_lists[i], "text": texts[i]}
                 for i in range(at, min(args.n, at + args.chunk))]
        t = time.perf_counter()
        db.set(items)
        in_set += time.perf_counter() - t
    t = time.perf_counter()
    db.flush()
    flush_s = time.perf_counter() - t
    loaded = time.perf_counter() - t0
    rss = rss_mib() - base
    trimmed = trimmed_rss_mib() - base
    t = time.perf_counter()
    db.close()
    close_s = time.perf_counter() - t
    return {"wall": loaded + close_s, "set": in_set, "flush": flush_s, "close": close_s,
            "rss": rss, "rss_trimmed": trimmed, "peak": status_kib("VmHWM") / 1024 - base}


def child_hnswlib(args, work):
    import hnswlib

    vecs = vectors(args.n)
    base = trimmed_rss_mib()  # the inputs without the slack of building them
    threads = len(os.sched_getaffinity(0))
    t = time.perf_counter()
    index = hnswlib.Index(space="l2", dim=DIM)
    index.init_index(max_elements=args.n, M=M, ef_construction=EF_CONSTRUCTION, random_seed=1)
    index.add_items(vecs, num_threads=threads)
    wall = time.perf_counter() - t
    return {"wall": wall, "rss": rss_mib() - base, "threads": threads}


def child_floor(args, work):
    """Writes as many bytes as the loaded data file holds into a fresh file beside it."""
    size = os.path.getsize(os.path.join(work, "db.kova"))
    path = os.path.join(work, "floor.bin")
    block = os.urandom(1 << 20)
    t = time.perf_counter()
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
    try:
        left = size
        while left > 0:
            left -= os.write(fd, block[:min(left, len(block))])
        os.fsync(fd)
    finally:
        os.close(fd)
    wall = time.perf_counter() - t
    os.remove(path)
    return {"wall": wall, "bytes": size}


def child_fts_load(args, work):
    texts = corpus(args.n, args)
    ids = [f"p{i}" for i in range(args.n)]
    base = trimmed_rss_mib()  # the inputs without the slack of building them
    path = os.path.join(work, "fts.sqlite")
    t = time.perf_counter()
    con = sqlite3.connect(path)
    con.execute("CREATE VIRTUAL TABLE t USING fts5(id UNINDEXED, body)")
    con.executemany("INSERT INTO t(id, body) VALUES (?, ?)", zip(ids, texts))
    con.commit()
    wall = time.perf_counter() - t
    rss = rss_mib() - base
    con.close()
    return {"wall": wall, "rss": rss}


FTS_SQL = "SELECT id, bm25(t) FROM t WHERE t MATCH ? ORDER BY bm25(t) LIMIT 10"


def fts_query(q):
    return " OR ".join(q.split())


def child_open(args, work):
    import kovadb

    q = args.query
    base = trimmed_rss_mib()  # the inputs without the slack of building them
    t = time.perf_counter()
    db = kovadb.open(os.path.join(work, "db"))
    open_s = time.perf_counter() - t
    t = time.perf_counter()
    hits = db.search_text(q, K)
    first_s = time.perf_counter() - t
    t = time.perf_counter()
    db.search_text(q, K)
    second_s = time.perf_counter() - t
    out = {"open": open_s, "first": first_s, "second": second_s, "hits": len(hits),
           "rss": rss_mib() - base, "rss_trimmed": trimmed_rss_mib() - base}
    db.close()
    return out


def child_fts_open(args, work):
    t = time.perf_counter()
    con = sqlite3.connect(os.path.join(work, "fts.sqlite"))
    open_s = time.perf_counter() - t
    t = time.perf_counter()
    rows = con.execute(FTS_SQL, (fts_query(args.query),)).fetchall()
    first_s = time.perf_counter() - t
    con.close()
    return {"open": open_s, "first": first_s, "hits": len(rows)}


def threaded_qps(search, qs, threads):
    """Queries per second of `threads` threads each running its share of qs."""
    shares = [qs[i::threads] for i in range(threads)]
    barrier = threading.Barrier(threads + 1)

    def run(share):
        barrier.wait()
        for q in share:
            search(q)

    pool = [threading.Thread(target=run, args=(s,)) for s in shares]
    for th in pool:
        th.start()
    cpu = time.process_time()
    barrier.wait()
    t = time.perf_counter()
    for th in pool:
        th.join()
    wall = time.perf_counter() - t
    return len(qs) / wall, (time.process_time() - cpu) / wall


def child_threads(args, work):
    import kovadb

    texts = corpus(args.n, args)
    qs = queries(vocabulary(texts[:50000]), args.queries)
    del texts
    db = kovadb.open(os.path.join(work, "db"))
    for q in qs[:50]:
        db.search_text(q, K)  # warm the page cache and the searcher
    out = {"one": [], "many": [], "many_cores": [], "fts": []}
    con = sqlite3.connect(os.path.join(work, "fts.sqlite"), check_same_thread=False)
    fqs = [fts_query(q) for q in qs]
    for fq in fqs[:50]:
        con.execute(FTS_SQL, (fq,)).fetchall()
    for _ in range(args.repeats):
        qps, _ = threaded_qps(lambda q: db.search_text(q, K), qs, 1)
        out["one"].append(qps)
        qps, cores = threaded_qps(lambda q: db.search_text(q, K), qs, args.threads)
        out["many"].append(qps)
        out["many_cores"].append(cores)
        qps, _ = threaded_qps(lambda q: con.execute(FTS_SQL, (q,)).fetchall(), fqs, 1)
        out["fts"].append(qps)
    db.close()
    return out


def child_long(args, work):
    import kovadb

    words = vocabulary(corpus(args.n, args))[:LONG_WORDS]
    # Words no text holds make up the count when the corpus has fewer distinct ones.
    words += [f"absent{i}" for i in range(LONG_WORDS - len(words))]
    db = kovadb.open(os.path.join(work, "db"))
    db.search_text(words[0], K)
    out = {"words": len(words), "refused": [], "message": "", "max": [], "fts_max": []}
    long_q = " ".join(words)
    max_q = " ".join(words[:MAX_LEAF_TERMS])
    con = sqlite3.connect(os.path.join(work, "fts.sqlite"))
    for _ in range(args.repeats):
        t = time.perf_counter()
        try:
            db.search_text(long_q, K)
            out["message"] = "not refused"
        except RuntimeError as e:
            out["message"] = str(e)
        out["refused"].append(time.perf_counter() - t)
        t = time.perf_counter()
        db.search_text(max_q, K)
        out["max"].append(time.perf_counter() - t)
    # FTS5 takes seconds for this query: once is enough.
    t = time.perf_counter()
    con.execute(FTS_SQL, (fts_query(max_q),)).fetchall()
    out["fts_max"].append(time.perf_counter() - t)
    db.close()
    return out


CHILDREN = {"load": child_load, "floor": child_floor, "hnswlib": child_hnswlib,
            "fts_load": child_fts_load,
            "open": child_open, "fts_open": child_fts_open, "threads": child_threads,
            "long": child_long}

# ------------------------------------------------------------------------------------------
# The parent


def run_child(args, name, work, **extra):
    cmd = [sys.executable, os.path.abspath(__file__), "--child", name, "--work", work,
           "--n", str(args.n[0]), "--chunk", str(args.chunk), "--repeats", str(args.repeats),
           "--threads", str(args.threads), "--queries", str(args.queries),
           "--min-words", str(args.min_words), "--man", args.man, "--cache", args.cache or ""]
    for key, value in extra.items():
        cmd += [f"--{key}", str(value)]
    done = subprocess.run(cmd, check=True, capture_output=True, text=True)
    return json.loads(done.stdout.strip().splitlines()[-1])


def stats(values):
    return min(values), statistics.median(values)


def cell(values, scale=1.0, unit="s", digits=3):
    lo, mid = stats(values)
    return f"min {lo * scale:.{digits}f} {unit}  median {mid * scale:.{digits}f} {unit}"


def ratio(ours, theirs):
    (a, b), (c, d) = stats(ours), stats(theirs)
    return f"{a / c:.2f}x / {b / d:.2f}x"


def mib(nbytes):
    return f"{nbytes / 2**20:8.1f} MiB"


def run_scale(args, n):
    sub = argparse.Namespace(**{**vars(args), "n": [n]})
    texts = corpus(n, args)
    text_mib = sum(len(t.encode()) for t in texts) / 2**20
    # What the records hold: ids, vectors and metadata (the text's copy under "text", as
    # JSON); the text index's bytes are added from its disk size.
    held = (sum(len(f"p{i}") for i in range(n)) + n * DIM * 4 +
            sum(len(json.dumps({"text": t}, ensure_ascii=False).encode()) for t in texts))
    query = queries(vocabulary(texts[:50000]), 1)[0]
    del texts
    try:
        import hnswlib  # noqa: F401
        have_hnswlib = True
    except ImportError:
        have_hnswlib = False
    print(f"\n== {n} paragraphs ({text_mib:.1f} MiB of text), {DIM}-d vectors, chunks of "
          f"{args.chunk}, {len(os.sched_getaffinity(0))} cores, {args.repeats} repeats ==")
    loads, floors, hnsw, fts, opens, fts_opens = [], [], [], [], [], []
    disk = {}
    for r in range(args.repeats):
        work = tempfile.mkdtemp(prefix="kova-scale-", dir=args.dir)
        try:
            loads.append(run_child(sub, "load", work))
            floors.append(run_child(sub, "floor", work))
            if have_hnswlib:
                hnsw.append(run_child(sub, "hnswlib", work))
            fts.append(run_child(sub, "fts_load", work))
            if args.load_only:
                continue
            opens.append(run_child(sub, "open", work, query=query))
            fts_opens.append(run_child(sub, "fts_open", work, query=query))
            if r == 0:
                disk = {"data file": tree_bytes(os.path.join(work, "db.kova")),
                        "log": tree_bytes(os.path.join(work, "db.wal")),
                        "text index": tree_bytes(os.path.join(work, "db", "text_index")),
                        "FTS5 database": tree_bytes(os.path.join(work, "fts.sqlite"))}
            if r == args.repeats - 1:
                threads = run_child(sub, "threads", work)
                long = run_child(sub, "long", work)
        finally:
            shutil.rmtree(work, ignore_errors=True)

    def col(rows, key):
        return [row[key] for row in rows]

    print("load (set in chunks + flush + close), wall:")
    print(f"  kovadb                {cell(col(loads, 'wall'))}")
    print(f"    of which set        {cell(col(loads, 'set'))}")
    print(f"    flush / close       {cell(col(loads, 'flush'))} / {cell(col(loads, 'close'))}")
    fts_wall = col(fts, "wall")
    print(f"  FTS5 insert + commit  {cell(fts_wall)}")
    if hnsw:
        hnsw_wall = col(hnsw, "wall")
        print(f"  hnswlib batch build   {cell(hnsw_wall)}   ({hnsw[0]['threads']} threads, M {M}, "
              f"ef_construction {EF_CONSTRUCTION})")
        peers = [a + b for a, b in zip(hnsw_wall, fts_wall)]
        print(f"  kovadb / (hnswlib + FTS5): {ratio(col(loads, 'wall'), peers)}  (min / median)")
        floor_wall = col(floors, "wall")
        print(f"  write floor           {cell(floor_wall)}   ({mib(floors[0]['bytes']).strip()}, "
              "the data file's bytes)")
        less_floor = [a - b for a, b in zip(col(loads, "wall"), floor_wall)]
        print(f"  (kovadb - floor) / (hnswlib + FTS5): {ratio(less_floor, peers)}  (min / median)")
    if args.load_only:
        return
    print("first open and first search after close:")
    print(f"  kovadb open           {cell(col(opens, 'open'), 1e3, 'ms', 1)}")
    print(f"  kovadb first query    {cell(col(opens, 'first'), 1e3, 'ms', 2)}   (second "
          f"{statistics.median(col(opens, 'second')) * 1e3:.2f} ms, {opens[0]['hits']} hits)")
    print(f"  FTS5 connect          {cell(col(fts_opens, 'open'), 1e3, 'ms', 2)}")
    print(f"  FTS5 first query      {cell(col(fts_opens, 'first'), 1e3, 'ms', 2)}   "
          f"({fts_opens[0]['hits']} hits)")
    print("search_text QPS (1-2 words, k=10):")
    print(f"  1 thread              min {min(threads['one']):8.0f}  median "
          f"{statistics.median(threads['one']):8.0f}")
    print(f"  {args.threads} threads             min {min(threads['many']):8.0f}  median "
          f"{statistics.median(threads['many']):8.0f}   ({statistics.median(threads['many_cores']):.2f}"
          " cores busy)")
    print(f"  {args.threads} threads / 1 thread: {ratio(threads['many'], threads['one'])}")
    print(f"  FTS5 1 thread         min {min(threads['fts']):8.0f}  median "
          f"{statistics.median(threads['fts']):8.0f}   (kovadb / FTS5 "
          f"{ratio(threads['one'], threads['fts'])})")
    print("RSS (MiB above the process's inputs; after malloc_trim in brackets):")
    print(f"  kovadb after load     min {min(col(loads, 'rss')):7.1f}  median "
          f"{statistics.median(col(loads, 'rss')):7.1f}  "
          f"({statistics.median(col(loads, 'rss_trimmed')):.1f}), peak "
          f"{statistics.median(col(loads, 'peak')):.1f}")
    print(f"  kovadb after reopen   min {min(col(opens, 'rss')):7.1f}  median "
          f"{statistics.median(col(opens, 'rss')):7.1f}  "
          f"({statistics.median(col(opens, 'rss_trimmed')):.1f})")
    if hnsw:
        print(f"  hnswlib after build   median {statistics.median(col(hnsw, 'rss')):7.1f}")
    print(f"  FTS5 after commit     median {statistics.median(col(fts, 'rss')):7.1f}")
    base = (held + disk["text index"]) / 2**20
    print(f"  ids + vectors + metadata + text index: {base:.1f} MiB; kovadb after load / that: "
          f"{statistics.median(col(loads, 'rss')) / base:.2f}x, after reopen "
          f"{statistics.median(col(opens, 'rss')) / base:.2f}x (medians)")
    print("disk:")
    for name, size in disk.items():
        print(f"  {name:<14} {mib(size)}")
    print(f"one query of {long['words']} distinct words:")
    print(f"  refused in            {cell(long['refused'], 1e3, 'ms', 2)}   ({long['message']})")
    print(f"  {MAX_LEAF_TERMS} words answered in {cell(long['max'], 1e3, 'ms', 1)}   (FTS5 "
          f"{cell(long['fts_max'], 1e3, 'ms', 1)})")


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--n", type=int, action="append", help="records (repeatable); default 100000 "
                    "and 421798")
    ap.add_argument("--chunk", type=int, default=10000)
    ap.add_argument("--repeats", type=int, default=3)
    ap.add_argument("--threads", type=int, default=4)
    ap.add_argument("--queries", type=int, default=4000)
    ap.add_argument("--min-words", type=int, default=5)
    ap.add_argument("--man", default="/usr/share/man")
    ap.add_argument("--cache", default=os.path.join(tempfile.gettempdir(),
                                                     "kova-man-paragraphs.txt"),
                    help="file caching the corpus (empty: none)")
    ap.add_argument("--dir", default=None, help="where the stores are written")
    ap.add_argument("--load-only", action="store_true", help="only the load rows")
    ap.add_argument("--child", choices=sorted(CHILDREN), help=argparse.SUPPRESS)
    ap.add_argument("--work", help=argparse.SUPPRESS)
    ap.add_argument("--query", help=argparse.SUPPRESS)
    args = ap.parse_args()
    args.n = args.n or [100000, 421798]
    if args.child:
        args.n = args.n[0]
        print(json.dumps(CHILDREN[args.child](args, args.work)))
        return
    for n in args.n:
        run_scale(args, n)


if __name__ == "__main__":
    main()
