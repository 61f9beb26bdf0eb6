"""Store paths benchmark, kovadb beside chromadb (PersistentClient) on the same data in one run.

Rows:
  * a 50,000 x 384 cosine store written by one batch: insert, first flush, file size and `du`;
    reopening it in a new process (open, first search, steady search) and the recall after;
  * filtered search at 1 % and 10 % selectivity on the fresh handle (whose segments score the
    matches exactly: the exact scan) and on the reopened handle, with recall and shortfall, and
    a randomised table of filters on the reopened handle (shortfall = fewer than k hits while at
    least k records match);
  * stores of --seg-n x --seg-dim written more than once (one batch then 100 appended, one
    batch then a deletion, beside one batch alone): the close that stores their single graph
    and their opening in a new process, which loads it;
  * the data file over ten open-write-close rounds and after compact();
  * an SQ8 store's batch-built index against float32 on 100,000 x 128 clustered data.

The 384-d set is synthetic clustered data (no sentence-embedding model is available offline).
Timings: min and median over --repeats. A cold opening first asks the kernel to drop the
store's files from the page cache (posix_fadvise), so that they are read from the disk.
chromadb is a benchmark peer only; rows without it are printed when it is not installed.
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

import numpy as np

import kovadb

K = 10

# Opens a store in a fresh interpreter and times the open, the first search and the median of
# the searches after it. Arguments: path, queries .npy.
KOVA_CHILD = r"""
import json, sys, time
import numpy as np
import kovadb
q = np.load(sys.argv[2])
t0 = time.perf_counter()
db = kovadb.open(sys.argv[1])
t1 = time.perf_counter()
db.search(q[0], 10)
t2 = time.perf_counter()
steady = []
for x in q[1:21]:
    t = time.perf_counter(); db.search(x, 10); steady.append(time.perf_counter() - t)
steady.sort()
print(json.dumps({"open": t1 - t0, "first": t2 - t1, "steady": steady[len(steady) // 2]}))
db.close()
"""

CHROMA_CHILD = r"""
import json, sys, time
import numpy as np
import chromadb
from chromadb.config import Settings
q = np.load(sys.argv[2])
t0 = time.perf_counter()
client = chromadb.PersistentClient(path=sys.argv[1], settings=Settings(anonymized_telemetry=False))
col = client.get_collection("col", embedding_function=None)
t1 = time.perf_counter()
col.query(query_embeddings=[q[0].tolist()], n_results=10)
t2 = time.perf_counter()
steady = []
for x in q[1:21]:
    t = time.perf_counter(); col.query(query_embeddings=[x.tolist()], n_results=10)
    steady.append(time.perf_counter() - t)
steady.sort()
print(json.dumps({"open": t1 - t0, "first": t2 - t1, "steady": steady[len(steady) // 2]}))
"""


def clustered(rng, n, dim, centres):
    pick = rng.integers(0, len(centres), n)
    return (centres[pick] + 0.3 * rng.standard_normal((n, dim))).astype(np.float32)


def timed(fn, repeats):
    out = []
    for _ in range(repeats):
        t = time.perf_counter()
        fn()
        out.append(time.perf_counter() - t)
    return min(out), statistics.median(out)


def fmt_mm(pair, unit="s"):
    return f"{pair[0]:.3f}/{pair[1]:.3f} {unit}"


def exact_top(data, mask, q, k, metric):
    idx = np.nonzero(mask)[0]
    sub = data[idx]
    if metric == "cosine":
        d = -(sub @ q) / (np.linalg.norm(sub, axis=1) * np.linalg.norm(q) + 1e-12)
    else:
        d = ((sub - q) ** 2).sum(1)
    return set(idx[np.argsort(d, kind="stable")[:k]].tolist())


def l2_truths(data, queries, k):
    sq = (queries * queries).sum(1)[:, None] + (data * data).sum(1)[None, :] - \
        2 * queries @ data.T
    return [set(np.argsort(row, kind="stable")[:k].tolist()) for row in sq]


def recall_ids(results, truths, k):
    return float(np.mean([len(set(r) & t) / max(1, min(k, len(t)))
                          for r, t in zip(results, truths)]))


def kova_ids(hits):
    return [int(h["id"]) for h in hits]


def chroma_ids(res):
    return [int(x) for x in res["ids"][0]]


def du_bytes(path):
    return int(subprocess.check_output(["du", "-s", "-B1", path]).split()[0])


def drop_cached(path):
    """Asks the kernel to drop the page-cache pages of a file, or of every file under a
    directory, so that the next opening reads them from the disk (a cold opening)."""
    files = [path] if os.path.isfile(path) else [
        os.path.join(d, f) for d, _, names in os.walk(path) for f in names]
    for f in files:
        fd = os.open(f, os.O_RDONLY)
        try:
            os.fsync(fd)
            os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
        finally:
            os.close(fd)


def child(code, path, qfile):
    out = subprocess.check_output([sys.executable, "-c", code, path, qfile])
    return json.loads(out.decode().strip().splitlines()[-1])


def children(code, path, qfile, repeats, fresh_copy=None):
    """Runs the opening child `repeats` times; with fresh_copy, each on a fresh copy of the
    store directory made by that function. Returns min/median of open, first search, steady."""
    runs = []
    for _ in range(repeats):
        p = fresh_copy() if fresh_copy else path
        runs.append(child(code, p, qfile))
    return {key: (min(r[key] for r in runs), statistics.median(r[key] for r in runs))
            for key in ("open", "first", "steady")}


def chroma_client(chromadb, path):
    from chromadb.config import Settings
    return chromadb.PersistentClient(path=path, settings=Settings(anonymized_telemetry=False))


def chroma_fill(chromadb, path, data, metas, space):
    client = chroma_client(chromadb, path)
    col = client.create_collection("col", embedding_function=None, metadata={"hnsw:space": space})
    step = min(5000, client.get_max_batch_size())
    t = time.perf_counter()
    for s in range(0, len(data), step):
        kw = {"metadatas": metas[s:s + step]} if metas is not None else {}
        col.add(ids=[str(i) for i in range(s, min(len(data), s + step))],
                embeddings=data[s:s + step], **kw)
    return col, time.perf_counter() - t


def qps(n, pair):
    return n / pair[1], n / pair[0]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--n", type=int, default=50000)
    ap.add_argument("--dim", type=int, default=384)
    ap.add_argument("--seg-n", type=int, default=100000)
    ap.add_argument("--seg-dim", type=int, default=384)
    ap.add_argument("--sq8-n", type=int, default=100000)
    ap.add_argument("--sq8-dim", type=int, default=128)
    ap.add_argument("--queries", type=int, default=200)
    ap.add_argument("--rounds-n", type=int, default=10000)
    ap.add_argument("--filters", type=int, default=60)
    ap.add_argument("--repeats", type=int, default=3)
    ap.add_argument("--no-chroma", action="store_true")
    ap.add_argument("--only", default="reopen,filter,segments,rounds,sq8")
    args = ap.parse_args()
    only = set(args.only.split(","))
    R = args.repeats
    nq = args.queries
    rng = np.random.default_rng(0)
    tmp = tempfile.mkdtemp(prefix="store_paths_")
    chromadb = None
    if not args.no_chroma:
        try:
            chromadb = __import__("chromadb")
            print(f"chromadb {chromadb.__version__} (PersistentClient) beside kovadb")
        except ImportError:
            print("chromadb: not installed, figures without it")
    print(f"min/median over {R} repeats where timed; QPS as median (best); "
          f"{nq} queries, k = {K}")

    try:
        if only & {"reopen", "filter"}:
            one_batch_store(args, rng, tmp, chromadb, only)
        if "segments" in only:
            grown_stores(args, rng, tmp)
        if "rounds" in only:
            rounds(args, rng, tmp)
        if "sq8" in only:
            sq8(args, rng, tmp, chromadb)
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


def one_batch_store(args, rng, tmp, chromadb, only):
    R, nq = args.repeats, args.queries
    print(f"\n== {args.n} x {args.dim} cosine, synthetic clustered, one batch, metadata "
          f"{{b: 0..99, u: 0..9999}} ==")
    centres = rng.standard_normal((64, args.dim)).astype(np.float32)
    data = clustered(rng, args.n, args.dim, centres)
    queries = clustered(rng, nq, args.dim, centres)
    qfile = os.path.join(tmp, "q384.npy")
    np.save(qfile, queries)
    bucket = rng.integers(0, 100, args.n)
    u = rng.integers(0, 10000, args.n)
    metas = [{"b": int(b), "u": int(x)} for b, x in zip(bucket, u)]
    unf_truths = [exact_top(data, np.ones(args.n, bool), q, K, "cosine") for q in queries]
    filters = ((1, {"b": {"$eq": 7}}, bucket == 7),
               (10, {"b": {"$in": list(range(10))}}, bucket < 10))
    chroma_filters = ({"b": 7}, {"b": {"$in": list(range(10))}})

    os.makedirs(os.path.join(tmp, "k384"))
    path = os.path.join(tmp, "k384", "s")
    db = kovadb.open(path, dimensions=args.dim, metric="cosine")
    t = time.perf_counter()
    db.set(ids=[str(i) for i in range(args.n)], vectors=data, metadatas=metas)
    insert_s = time.perf_counter() - t
    t = time.perf_counter()
    db.flush()
    flush_s = time.perf_counter() - t
    kova_file = path + ".kova"
    print(f"kovadb   bulk insert (one set) {insert_s:.1f} s, first flush {flush_s:.2f} s; file "
          f"{os.path.getsize(kova_file) / 2**20:.1f} MiB, du {du_bytes(kova_file) / 2**20:.1f} "
          f"MiB ({du_bytes(kova_file) / 2**20 / 397:.2f}x the earlier 397 MiB)")

    # The fresh handle holds segments, whose filtered search scores every match exactly.
    fresh = {}
    for pct, flt, mask in filters:
        truths = [exact_top(data, mask, q, K, "cosine") for q in queries]
        res = []
        pair = timed(lambda: res.__setitem__(slice(None), [db.search(q, K, filter=flt)
                                                          for q in queries]), R)
        fresh[pct] = pair
        print(f"kovadb   fresh handle (exact scan) filtered {pct:2d} %: "
              f"{nq / pair[1]:7.0f} ({nq / pair[0]:7.0f}) QPS, recall "
              f"{recall_ids([kova_ids(r) for r in res], truths, K):.3f}")
    db.close()

    col = None
    if chromadb is not None:
        cpath = os.path.join(tmp, "c384")
        col, add_s = chroma_fill(chromadb, cpath, data, metas, "cosine")
        print(f"chromadb add (batches of 5000) {add_s:.1f} s; du {du_bytes(cpath) / 2**20:.1f} MiB")
        del col

    print("-- reopened in a new process (warm: the files in the page cache) --")
    k_open = children(KOVA_CHILD, path, qfile, R)
    print(f"kovadb   open {fmt_mm(k_open['open'])}, first search {fmt_mm(k_open['first'])}, "
          f"steady search {k_open['steady'][1] * 1e3:.2f} ms")
    if chromadb is not None:
        c_open = children(CHROMA_CHILD, cpath, qfile, R)
        print(f"chromadb open {fmt_mm(c_open['open'])}, first search {fmt_mm(c_open['first'])}, "
              f"steady search {c_open['steady'][1] * 1e3:.2f} ms")
    # Cold: the store's files dropped from the page cache before each opening.
    def kova_cold():
        drop_cached(kova_file)
        drop_cached(path + ".wal")
        return path

    def chroma_cold():
        drop_cached(cpath)
        return cpath

    k_cold = children(KOVA_CHILD, path, qfile, R, kova_cold)
    print(f"kovadb   cold open {fmt_mm(k_cold['open'])}, first search {fmt_mm(k_cold['first'])}")
    if chromadb is not None:
        c_cold = children(CHROMA_CHILD, cpath, qfile, R, chroma_cold)
        print(f"chromadb cold open {fmt_mm(c_cold['open'])}, first search "
              f"{fmt_mm(c_cold['first'])}")

    db = kovadb.open(path)
    res = []
    pair = timed(lambda: res.__setitem__(slice(None), [db.search(q, K) for q in queries]), R)
    line = (f"kovadb   reopened unfiltered {nq / pair[1]:7.0f} ({nq / pair[0]:7.0f}) QPS, "
            f"recall {recall_ids([kova_ids(r) for r in res], unf_truths, K):.3f}")
    print(line)
    if chromadb is not None:
        client = chroma_client(chromadb, cpath)
        col = client.get_collection("col", embedding_function=None)
        res = []
        pair = timed(lambda: res.__setitem__(slice(None), [
            col.query(query_embeddings=[q.tolist()], n_results=K) for q in queries]), R)
        print(f"chromadb reopened unfiltered {nq / pair[1]:7.0f} ({nq / pair[0]:7.0f}) QPS, "
              f"recall {recall_ids([chroma_ids(r) for r in res], unf_truths, K):.3f}")

    for (pct, flt, mask), cflt in zip(filters, chroma_filters):
        truths = [exact_top(data, mask, q, K, "cosine") for q in queries]
        res = []
        pair = timed(lambda: res.__setitem__(slice(None), [db.search(q, K, filter=flt)
                                                          for q in queries]), R)
        short = sum(len(r) < min(K, int(mask.sum())) for r in res)
        print(f"kovadb   reopened filtered {pct:2d} %: {nq / pair[1]:7.0f} ({nq / pair[0]:7.0f}) "
              f"QPS, recall {recall_ids([kova_ids(r) for r in res], truths, K):.3f}, short "
              f"{short}; {fresh[pct][1] / pair[1]:.2f}x the exact scan's QPS (median; best "
              f"{fresh[pct][0] / pair[0]:.2f}x)")
        if col is not None:
            cres = []
            cpair = timed(lambda: cres.__setitem__(slice(None), [
                col.query(query_embeddings=[q.tolist()], n_results=K, where=cflt)
                for q in queries]), 1)
            print(f"chromadb reopened filtered {pct:2d} %: {nq / cpair[1]:7.0f} QPS, recall "
                  f"{recall_ids([chroma_ids(r) for r in cres], truths, K):.3f}")

    # A randomised table of filters: equality, sets, ranges and conjunctions of them, from a
    # handful of matches to nearly every record.
    frng = np.random.default_rng(7)
    short_total, checked, worst, sizes = 0, 0, 1.0, []
    fq = queries[:20]
    for _ in range(args.filters):
        kind = frng.integers(0, 4)
        if kind == 0:
            v = int(frng.integers(0, 100))
            flt, mask = {"b": {"$eq": v}}, bucket == v
        elif kind == 1:
            vals = frng.choice(100, int(frng.integers(1, 90)), replace=False).tolist()
            flt, mask = {"b": {"$in": vals}}, np.isin(bucket, vals)
        elif kind == 2:
            # Log-uniform bounds: from a few matches (fewer than k among them) to nearly all.
            hi = int(10 ** frng.uniform(0, 4))
            flt, mask = {"u": {"$lt": hi}}, u < hi
        else:
            hi = int(frng.integers(1, 10000))
            lo = int(frng.integers(0, 100))
            flt = {"$and": [{"u": {"$lt": hi}}, {"b": {"$gte": lo}}]}
            mask = (u < hi) & (bucket >= lo)
        m = int(mask.sum())
        sizes.append(m)
        truths = [exact_top(data, mask, q, K, "cosine") for q in fq]
        res = [db.search(q, K, filter=flt) for q in fq]
        short_total += sum(len(r) < min(K, m) for r in res)
        checked += len(fq)
        worst = min(worst, recall_ids([kova_ids(r) for r in res], truths, K))
    print(f"kovadb   randomised filters on the reopened handle: {args.filters} filters x "
          f"{len(fq)} queries, matches {min(sizes)}..{max(sizes)}: short {short_total} of "
          f"{checked}; lowest per-filter recall {worst:.3f}")

    t = time.perf_counter()
    db.set("extra", data[0], {"b": 1, "u": 0})
    db.flush()
    print(f"kovadb   flush after one write {time.perf_counter() - t:.2f} s; du "
          f"{du_bytes(kova_file) / 2**20:.1f} MiB")
    db.close()


def grown_store_case(name, path, write, data, queries, qfile, truths, R):
    """Writes a store with `write(db)`, closes it (timed: the flush that stores the graph) and
    opens it in new processes. Returns the figures of one row."""
    db = kovadb.open(path, dimensions=data.shape[1])
    t = time.perf_counter()
    write(db)
    write_s = time.perf_counter() - t
    before = recall_ids([kova_ids(db.search(q, K)) for q in queries], truths, K)
    t = time.perf_counter()
    db.close()
    close_s = time.perf_counter() - t
    copies = []

    def fresh_copy():
        # Every opening is the first one after the close: an opening that builds a graph
        # stores it when its handle closes, and the next one would load it.
        d = f"{os.path.dirname(path)}-copy{len(copies)}"
        shutil.copytree(os.path.dirname(path), d)
        copies.append(d)
        return os.path.join(d, os.path.basename(path))

    opened = children(KOVA_CHILD, path, qfile, R, fresh_copy)
    db = kovadb.open(fresh_copy())
    after = recall_ids([kova_ids(db.search(q, K)) for q in queries], truths, K)
    db.close()
    for d in copies:
        shutil.rmtree(d, ignore_errors=True)
    return {"name": name, "write": write_s, "close": close_s, "opened": opened,
            "before": before, "after": after}


def grown_stores(args, rng, tmp):
    """Stores written more than once: each is closed (the flush stores one graph) and opened in
    new processes, which load that graph instead of building one."""
    R, nq = args.repeats, args.queries
    n, dim = args.seg_n, args.seg_dim
    print(f"\n== {n} x {dim} L2 stores written more than once: close (the flush stores the "
          f"single graph) and open in a new process ==")
    centres = rng.standard_normal((100, dim)).astype(np.float32)
    data = clustered(rng, n + 100, dim, centres)
    queries = clustered(rng, nq, dim, centres)
    qfile = os.path.join(tmp, "qgrown.npy")
    np.save(qfile, queries)
    ids = [str(i) for i in range(n + 100)]
    truths_n = l2_truths(data[:n], queries, K)
    truths_all = l2_truths(data, queries, K)
    rows = []

    def batch_then_appended(db):
        db.set(ids=ids[:n], vectors=data[:n])
        # The batch filled its segment: the appended records freeze it and start another.
        db.set(ids=ids[n:], vectors=data[n:])

    def batch_then_delete(db):
        db.set(ids=ids[:n], vectors=data[:n])
        db.delete([ids[n - 1]])

    def batch_only(db):
        db.set(ids=ids[:n], vectors=data[:n])

    truths_deleted = l2_truths(data[:n - 1], queries, K)
    cases = [("one batch", batch_only, truths_n),
             ("one batch, then 100 appended", batch_then_appended, truths_all),
             ("one batch, then one deleted", batch_then_delete, truths_deleted)]
    for i, (name, write, truths) in enumerate(cases):
        d = os.path.join(tmp, f"grown{i}")
        os.makedirs(d)
        rows.append(grown_store_case(name, os.path.join(d, "s"), write, data, queries, qfile,
                                     truths, R))
        shutil.rmtree(d, ignore_errors=True)
    base = rows[0]
    print("| store | writes | close (flush) | open, new process | first search | "
          "recall before / after reopen |")
    print("|---|---|---|---|---|---|")
    for r in rows:
        print(f"| {r['name']} | {r['write']:.2f} s | {r['close']:.2f} s | "
              f"{fmt_mm(r['opened']['open'])} | {fmt_mm(r['opened']['first'])} | "
              f"{r['before']:.3f} / {r['after']:.3f} |")
    print(f"An opening that rebuilt the graph would cost about the batch build: "
          f"{base['write']:.2f} s, against the close's extra work above.")


def rounds(args, rng, tmp):
    print(f"\n== {args.rounds_n} x {args.dim} cosine: ten open-write-close rounds, compact() ==")
    centres = rng.standard_normal((64, args.dim)).astype(np.float32)
    rounds_n, dim = args.rounds_n, args.dim
    path = os.path.join(tmp, "rounds")
    base = clustered(rng, rounds_n, dim, centres)
    sizes = []
    for r in range(10):
        db = kovadb.open(path, dimensions=dim, metric="cosine")
        if r == 0:
            db.set(ids=[str(i) for i in range(rounds_n)], vectors=base,
                   metadatas=[{"b": 0}] * rounds_n)
        # Each round replaces a tenth of the records and adds a hundred new ones.
        pick = rng.choice(rounds_n, rounds_n // 10, replace=False)
        db.set(ids=[str(int(i)) for i in pick], vectors=base[pick] + 0.01 * r,
               metadatas=[{"b": r}] * len(pick))
        db.set(ids=[f"n{r}_{i}" for i in range(100)], vectors=base[:100],
               metadatas=[{"b": r}] * 100)
        db.close()
        sizes.append(os.path.getsize(path + ".kova"))
    db = kovadb.open(path)
    live = len(db)
    t = time.perf_counter()
    removed = db.compact()
    compact_s = time.perf_counter() - t
    db.close()
    compacted = os.path.getsize(path + ".kova")
    # A compacted file holds only the live items: it is the live bytes the manifest references.
    print(f"kovadb   file after each round: {', '.join(f'{x / 2**20:.0f}' for x in sizes)} MiB; "
          f"largest {max(sizes) / compacted:.2f}x, last {sizes[-1] / compacted:.2f}x the live "
          f"bytes ({compacted / 2**20:.1f} MiB, the compacted file)")
    print(f"kovadb   compact(): removed {removed} slots of {live} live in {compact_s:.2f} s; du "
          f"{du_bytes(path + '.kova') / 2**20:.1f} MiB = "
          f"{du_bytes(path + '.kova') / (live * dim * 4):.2f}x the live vector bytes")


def sq8(args, rng, tmp, chromadb):
    R, nq = args.repeats, args.queries
    print(f"\n== {args.sq8_n} x {args.sq8_dim} L2 clustered, one batch, default ef ==")
    centres = rng.standard_normal((100, args.sq8_dim)).astype(np.float32)
    data = clustered(rng, args.sq8_n, args.sq8_dim, centres)
    queries = clustered(rng, nq, args.sq8_dim, centres)
    truths = l2_truths(data, queries, K)
    stores = {}
    for name, opts in (("float32", {}), ("sq8", {"quantization": "sq8"})):
        db = kovadb.open(":memory:", dimensions=args.sq8_dim, **opts)
        db.set(ids=[str(i) for i in range(args.sq8_n)], vectors=data)
        stores[name] = db
    # The two stores are timed in turns, so that a change in the machine's load between them
    # falls on both; each turn runs every query three times. `search` runs on the calling
    # thread, so its thread CPU time is timed beside the wall time: on a loaded machine the
    # wall time also counts the time the thread waited for a core.
    times = {name: [] for name in stores}
    cpu = {name: [] for name in stores}
    btimes = {name: [] for name in stores}
    for _ in range(max(R, 5)):
        for name, db in stores.items():
            c = time.thread_time()
            times[name].append(timed(lambda: [db.search(q, K) for q in queries for _ in range(3)],
                                     1)[0] / 3)
            cpu[name].append((time.thread_time() - c) / 3)
            btimes[name].append(timed(lambda: db.search_batch(queries, K), 1)[0])
    got, got_cpu = {}, {}
    for name, db in stores.items():
        res = [db.search(q, K) for q in queries]
        pair = (min(times[name]), statistics.median(times[name]))
        got[name] = pair
        got_cpu[name] = (min(cpu[name]), statistics.median(cpu[name]))
        print(f"kovadb   {name:7s} recall@10 {recall_ids([kova_ids(r) for r in res], truths, K):.3f}"
              f", search {nq / pair[1]:7.0f} ({nq / pair[0]:7.0f}) QPS, per CPU second "
              f"{nq / got_cpu[name][1]:7.0f} ({nq / got_cpu[name][0]:7.0f}), search_batch "
              f"{nq / statistics.median(btimes[name]):7.0f} QPS")
    stores.clear()
    print(f"kovadb   sq8 / float32 search QPS: {got['float32'][1] / got['sq8'][1]:.2f} (median),"
          f" {got['float32'][0] / got['sq8'][0]:.2f} (best); by thread CPU time "
          f"{got_cpu['float32'][1] / got_cpu['sq8'][1]:.2f} (median), "
          f"{got_cpu['float32'][0] / got_cpu['sq8'][0]:.2f} (best)")
    if chromadb is not None:
        col, _ = chroma_fill(chromadb, os.path.join(tmp, "csq8"), data, None, "l2")
        res = []
        pair = timed(lambda: res.__setitem__(slice(None), [
            col.query(query_embeddings=[q.tolist()], n_results=K) for q in queries]), R)
        print(f"chromadb float32 recall@10 {recall_ids([chroma_ids(r) for r in res], truths, K):.3f}"
              f", search {nq / pair[1]:7.0f} ({nq / pair[0]:7.0f}) QPS")


if __name__ == "__main__":
    main()
