"""Text-search methods on databases without a text index, the sub-interpreter refusal, and
several Python threads using one handle at once."""

import subprocess
import sys

import numpy as np
import pytest

import kovadb


def test_text_methods_without_text_index():
    db = kovadb.open(":memory:", dimensions=3)
    assert db.has_text_search() is False
    assert kovadb.VectorDatabase.search_hybrid.__text_signature__ == (
        "($self, query_vector, query_text, k, filter=None, alpha=None, rrf_k=None, "
        "subscores=None)")
    with pytest.raises(ValueError, match="k must be greater than 0"):
        db.search_text("hello", 0)
    with pytest.raises(TypeError, match="argument 'query'"):
        db.search_text(5, 1)
    with pytest.raises(RuntimeError, match=r"Text search not enabled\. Call enable_text_search"):
        db.search_text("hello", 3)
    for alpha, shown in ((2.0, "2"), (1.5, "1.5"), (-0.1, "-0.1"), (float("nan"), "NaN"),
                         (float("inf"), "inf"), (1e10, "10000000000")):
        with pytest.raises(ValueError, match=f"alpha must be between 0.0 and 1.0, got {shown}$"):
            db.search_hybrid([1, 2, 3], "t", 3, alpha=alpha)
    with pytest.raises(ValueError, match="rrf_k must be greater than 0"):
        db.search_hybrid([1, 2, 3], "t", 3, rrf_k=0)
    with pytest.raises(TypeError, match="argument 'subscores'"):
        db.search_hybrid([1, 2, 3], "t", 3, subscores=1)
    with pytest.raises(ValueError, match="Query vector dimension 2 does not match store "
                                         "dimension 3"):
        db.search_hybrid([1, 2], "t", 3)
    with pytest.raises(RuntimeError, match="Text search not enabled"):
        db.search_hybrid([1, 2, 3], "t", 3, alpha=0.3, subscores=True)


def test_sq8_needs_l2_and_dimensions_come_from_the_store(tmp_path):
    with pytest.raises(ValueError, match="SQ8 quantization only supports L2 distance function"):
        kovadb.open(":memory:", quantization=True, metric="cosine")
    path = str(tmp_path / "db")
    db = kovadb.open(path, dimensions=6)
    db.set("a", [0.0] * 6)
    db.close()
    again = kovadb.open(path)
    assert again.dimensions == 6 and again.stats()["dimensions"] == 6
    # The property's documentation says the same.
    doc = kovadb.VectorDatabase.dimensions.__doc__
    assert "store's vector dimension" in doc and "recorded when" not in doc


def test_sub_interpreter_import_is_refused():
    code = (
        "import kovadb, _xxsubinterpreters as s\n"
        "i = s.create()\n"
        "try:\n"
        "    s.run_string(i, 'import kovadb')\n"
        "    print('imported')\n"
        "except Exception as e:\n"
        "    print(type(e).__name__, e)\n"
        "print(len(kovadb.open(':memory:')))\n"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                         timeout=60, cwd="/")
    assert "sub-interpreters" in out.stdout, out.stdout + out.stderr
    assert out.stdout.strip().endswith("0")


# Runs in a child process so that a deadlock fails the test instead of hanging the run. A
# writer thread keeps calling the single form of set, which waits for the store lock while it
# holds the interpreter lock; the readers run Python code that gives the interpreter lock away
# (a float conversion that sleeps, a garbage finalizer that sleeps) inside their store calls.
THREADS = """
import gc, sys, threading, time
import numpy as np
import kovadb

case = sys.argv[1]
db = kovadb.open(":memory:", dimensions=8)
rng = np.random.default_rng(0)
db.set(ids=[f"s{i}" for i in range(300)], vectors=rng.standard_normal((300, 8)),
       metadatas=[{"v": i} for i in range(300)])


class Slow:
    # A number whose float conversion sleeps, letting another thread take the interpreter lock.
    def __init__(self, value):
        self.value = value

    def __float__(self):
        time.sleep(0.001)
        return float(self.value)


class Sleeper:
    # Cyclic garbage whose finalizer sleeps: run by whichever allocation triggers a collection.
    def __init__(self):
        self.me = self

    def __del__(self):
        time.sleep(0.001)


def garbage_then(fn):
    def call(i):
        Sleeper()
        return fn(i)
    return call


readers = {
    "count_filter": [lambda i: db.count({"v": {"$gte": Slow(10)}})],
    "get": [garbage_then(lambda i: db.get("s1"))],
    "iterator": [garbage_then(lambda i: next(iter(db)))],
    "mixed": [
        lambda i: db.search(np.ones(8, np.float32), 5, filter={"v": {"$gte": Slow(10)}}),
        garbage_then(lambda i: db.search_batch(np.ones((4, 8), np.float32), 3)),
        lambda i: db.set(f"w{i}", [float(i)] * 8, {"v": Slow(1)}),
        lambda i: db.set(ids=[f"b{i}"], vectors=[[1.0] * 8]),
        garbage_then(lambda i: (db.get_batch(["s1", "w1"]), db.items() if i % 20 == 0 else None)),
        garbage_then(lambda i: (len(db), db.count({"v": 1}), list(db.ids())[:1])),
    ],
}[case]
gc.set_threshold(1)  # collect at almost every allocation
errors = []
done = threading.Event()


def writer():
    i = 0
    while not done.is_set():
        db.set(f"x{i % 10}", [1.0] * 8)
        i += 1


def run(fn):
    try:
        for i in range(100):
            fn(i)
    except Exception as e:
        errors.append(repr(e))


w = threading.Thread(target=writer)
w.start()
threads = [threading.Thread(target=run, args=(fn,)) for fn in readers]
for t in threads:
    t.start()
for t in threads:
    t.join()
done.set()
w.join()
print("errors:", errors)
"""


@pytest.mark.parametrize("case", ["count_filter", "get", "iterator", "mixed"])
def test_threads_do_not_deadlock(case):
    try:
        out = subprocess.run([sys.executable, "-c", THREADS, case], capture_output=True,
                             text=True, timeout=60)
    except subprocess.TimeoutExpired:
        pytest.fail(f"{case}: deadlock (no end within 60 s)")
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "errors: []", out.stdout + out.stderr


def text_store(path, n):
    db = kovadb.open(path, dimensions=8)
    db.enable_text_search()
    rng = np.random.default_rng(1)
    db.set([{"id": f"t{i}", "vector": rng.standard_normal(8).astype(np.float32),
             "text": f"word{i % 50} common"} for i in range(n)])
    db.flush()
    return db


SEARCHES = {
    "search": lambda db: db.search(np.ones(8, np.float32), 5),
    "search_text": lambda db: db.search_text("common word7", 5),
    "search_hybrid": lambda db: db.search_hybrid(np.ones(8, np.float32), "common", 5),
}


def store_with_texts(n):
    # n records built in one batch, the first 300 with texts, and one deleted.
    db = kovadb.open(":memory:", dimensions=8)
    rng = np.random.default_rng(1)
    db.set(ids=[f"n{i}" for i in range(n)], vectors=rng.standard_normal((n, 8)))
    db.enable_text_search()
    db.set([{"id": f"n{i}", "vector": rng.standard_normal(8).astype(np.float32),
             "text": f"word{i % 50} common"} for i in range(300)])
    db.delete([f"n{n - 1}"])
    db.flush()  # no text is left to commit
    return db


def during(make_store, long_call, search, sizes, head_start=0.05):
    """Runs search(db) while another thread is inside long_call(db, size) on a store of
    make_store(size), a larger size whenever the long call ended before the search began.
    The search starts head_start seconds after the long call. Returns (hits, len(db) right
    after the search, ticks of a third thread counted while both ran)."""
    import threading
    import time
    for size in sizes:
        db = make_store(size)
        running, searching, stop = threading.Event(), threading.Event(), threading.Event()
        ticks = [0]

        def ticker():
            while not stop.is_set():
                time.sleep(0.001)
                if searching.is_set() and running.is_set():
                    ticks[0] += 1

        def writer():
            running.set()
            long_call(db, size)
            running.clear()

        t = threading.Thread(target=ticker)
        w = threading.Thread(target=writer)
        t.start()
        w.start()
        time.sleep(head_start)  # the long call has its hold by now
        started_during = running.is_set()
        searching.set()
        hits = search(db)
        searching.clear()
        seen = len(db)
        w.join()
        stop.set()
        t.join()
        if started_during:
            return hits, seen, ticks[0]
    pytest.skip("no long call outlasted the start of the search")


@pytest.mark.parametrize("name", SEARCHES)
def test_searches_let_other_threads_run_while_they_wait_for_the_store(name):
    # The first batch into a store builds its index in one go, holding the store exclusively;
    # a search issued meanwhile waits for it, and while it waits a third thread keeps running
    # Python code.
    # The batch's inputs are made beforehand and the search starts well after the batch, so
    # that on a loaded machine the search does not run before the batch has taken the store.
    inputs = {}

    def empty_store(n):
        db = kovadb.open(":memory:", dimensions=8)
        db.enable_text_search()
        inputs[n] = ([f"n{i}" for i in range(n)], np.random.default_rng(5).standard_normal((n, 8)))
        return db

    def first_batch(db, n):
        db.set(ids=inputs[n][0], vectors=inputs[n][1])

    hits, _, ticks = during(empty_store, first_batch, SEARCHES[name], (50000, 200000, 800000),
                            head_start=0.25)
    assert len(hits) == (0 if name == "search_text" else 5)
    assert ticks >= 10, f"the other thread ticked {ticks} times while the search waited"


@pytest.mark.parametrize("name", SEARCHES)
def test_searches_get_in_between_the_records_of_a_long_batch(name):
    # A long batch of new records into an indexed store is linked in pieces, and waiting
    # readers get in between them (a short one, record by record): the search returns while
    # the batch is still being written.
    rng = np.random.default_rng(4)

    def batch(db, n):
        db.set(ids=[f"b{i}" for i in range(n)], vectors=rng.standard_normal((n, 8)))

    for size in (900, 25000, 60000):
        hits, seen, _ = during(store_with_texts, lambda db, n: batch(db, size), SEARCHES[name],
                               (400,))
        assert len(hits) == 5
        if seen < 399 + size:
            return
    pytest.fail("the search waited for the whole batch")


def test_text_searches_beside_writes_and_flushes_see_whole_batches(tmp_path):
    # Writers add batches of records with texts, a flusher commits them, and readers search:
    # a batch's texts become visible together (the commit never falls inside a batch), every
    # hit carries its record's metadata, and in the end every text is found.
    import threading
    db = text_store(str(tmp_path / "db"), n=20)
    batches, size = 40, 25
    rng = np.random.default_rng(3)
    errors, stop = [], threading.Event()

    def write(first):
        for b in range(first, batches, 2):
            db.set([{"id": f"g{b}-{j}", "vector": rng.standard_normal(8).astype(np.float32),
                     "text": f"group{b} shared"} for j in range(size)])

    def flush():
        while not stop.is_set():
            db.flush()

    def read():
        try:
            while not stop.is_set():
                for b in range(0, batches, 7):
                    hits = db.search_text(f"group{b}", 2 * size)
                    if len(hits) not in (0, size):
                        errors.append(f"group{b}: {len(hits)} hits")
                    for h in hits:
                        if h["metadata"].get("text") != f"group{b} shared":
                            errors.append(f"{h['id']}: metadata {h['metadata']}")
        except Exception as e:
            errors.append(repr(e))

    writers = [threading.Thread(target=write, args=(i,)) for i in range(2)]
    others = [threading.Thread(target=flush)] + [threading.Thread(target=read) for _ in range(3)]
    for t in writers + others:
        t.start()
    for t in writers:
        t.join()
    stop.set()
    for t in others:
        t.join()
    assert errors == []
    hits = db.search_text("shared", batches * size + 10)
    assert sorted(h["id"] for h in hits) == sorted(
        f"g{b}-{j}" for b in range(batches) for j in range(size))
