"""Text and hybrid search over records written with texts: what the searches return, the writes
that carry texts, texts after a killed process, and several threads at once."""

import math
import subprocess
import sys
import textwrap
import time

import pytest

import kovadb


def ids(hits):
    return [h["id"] for h in hits]


def test_search_text_sees_writes_without_an_explicit_flush(text_db):
    db = text_db
    assert db.has_text_search() is True
    hits = db.search_text("apple", 5)
    assert sorted(ids(hits)) == ["a", "b"]
    assert all(list(h) == ["id", "score", "metadata"] for h in hits)
    assert all(h["score"] > 0 for h in hits)
    by_id = {h["id"]: h for h in hits}
    assert by_id["a"]["metadata"] == {"kind": "x", "text": "red apple pie"}
    assert db.search_text("   ", 5) == []
    assert ids(db.search_text("sky", 1)) == ["c"]
    # A later write is visible to the next search, a deletion gone after it.
    db.set([{"id": "d", "vector": [4, 0, 0], "text": "apple tart"}])
    db.delete(["a"])
    assert sorted(ids(db.search_text("apple", 5))) == ["b", "d"]


def test_query_errors_and_results_without_a_live_record(text_db):
    db = text_db
    with pytest.raises(ValueError, match="does not exist"):
        db.search_text("nosuch:a", 3)
    with pytest.raises(RuntimeError, match="Invalid query"):
        db.search_text("apple AND (", 3)
    # Queries beyond the size limits are refused, by text and hybrid search alike.
    words = [f"w{i}" for i in range(4097)]
    assert db.search_text(" ".join(words[:4096]), 3) == []
    for search in (lambda q: db.search_text(q, 3), lambda q: db.search_hybrid([1, 0, 0], q, 3)):
        with pytest.raises(RuntimeError, match="^Invalid query: the query has 4097 terms, more "
                           "than the limit of 4096 terms$"):
            search(" ".join(words))
        with pytest.raises(RuntimeError, match=r"^Invalid query: the query is 1048577 bytes long, "
                           r"more than the limit of 1048576 bytes \(1 MiB\)$"):
            search("a" * ((1 << 20) + 1))
    # A refused write (a NaN vector) queues no text: no hit without a live record.
    with pytest.raises(RuntimeError, match="invalid values"):
        db.set([{"id": "ghost", "vector": [math.nan, 0, 0], "text": "phantom"}])
    assert "ghost" not in db
    assert db.search_text("phantom", 3) == []
    hyb = db.search_hybrid([9, 0, 0], "phantom", 5)
    by_id = {h["id"]: h for h in hyb}
    assert "ghost" not in by_id
    assert by_id["plain"]["metadata"] == {}


@pytest.mark.parametrize("where", ["memory", "disk"])
def test_refused_text_writes_change_nothing(tmp_path, where):
    path = str(tmp_path / "db") if where == "disk" else ":memory:"
    db = kovadb.open(path, dimensions=3)
    db.set([{"id": "a", "vector": [1, 0, 0], "text": "original words"}])
    refused = [
        lambda: db.set([{"id": "a", "vector": [math.nan, 0, 0], "text": "phantom replacement"}]),
        lambda: db.set([{"id": "a", "vector": [1, 0], "text": "phantom replacement"}]),
        lambda: db.set([{"id": "n", "vector": [1, 0, 0], "text": "phantom new"},
                        {"id": "a", "vector": [math.inf, 0, 0], "text": "phantom second"}]),
        lambda: db.update("a", vector=[math.nan, 0, 0], text="phantom update"),
    ]
    if where == "disk":  # over the log's limit for metadata
        refused.append(lambda: db.set([{"id": "a", "vector": [1, 0, 0], "text": "phantom big",
                                        "metadata": {"blob": "x" * (17 << 20)}}]))
    for call in refused:
        with pytest.raises((ValueError, RuntimeError)):
            call()
    for handle in [db] + ([] if where == "memory" else [None]):
        if handle is None:
            db.close()
            handle = kovadb.open(path, dimensions=3)
        assert ids(handle.search_text("original", 5)) == ["a"]
        assert handle.search_text("phantom", 5) == []
        assert list(handle.ids()) == ["a"]
        assert handle.get("a")["metadata"] == {"text": "original words"}


def test_replaced_records_without_a_text_lose_it(tmp_path):
    db = kovadb.open(str(tmp_path / "db"), dimensions=2)
    db.set([{"id": k, "vector": [1, 1], "text": f"{k}word common"} for k in "abcdef"])
    db.set("a", [2, 2])
    db.set([{"id": "b", "vector": [2, 2]}])
    db.set(ids=["c"], vectors=[[2, 2]])
    db.set([{"id": "d", "vector": [2, 2]}, {"id": "new", "vector": [3, 3], "text": "newword"}])
    db.update("e", vector=[3, 3])  # no text given: the text stays
    db.update("f", metadata={"k": 1})
    expected = {"eword": ["e"], "fword": ["f"], "newword": ["new"]}
    for word in ("aword", "bword", "cword", "dword"):
        expected[word] = []
    for handle in (db, None):
        if handle is None:
            db.close()
            handle = kovadb.open(str(tmp_path / "db"), dimensions=2)
        assert {w: ids(handle.search_text(w, 5)) for w in expected} == expected
        assert sorted(ids(handle.search_text("common", 10))) == ["e", "f"]


def test_merged_records_are_found_by_their_texts():
    source = kovadb.open(":memory:", dimensions=2)
    source.set([{"id": "x", "vector": [1, 0], "text": "merged words"}, {"id": "y", "vector": [0, 1]}])
    target = kovadb.open(":memory:", dimensions=2)
    target.set("z", [1, 1])
    assert target.merge_from(source) == 2
    assert target.has_text_search() is True
    assert ids(target.search_text("merged", 5)) == ["x"]


def test_search_hybrid_results_and_subscores(text_db):
    db = text_db
    hits = db.search_hybrid([0, 0, 0], "red apple", 3)
    assert ids(hits)[0] == "a"  # first on both sides
    assert hits[0]["score"] == pytest.approx(1 / 61)
    assert all(list(h) == ["id", "score", "metadata"] for h in hits)
    for off in (False, None):
        assert all("keyword_score" not in h
                   for h in db.search_hybrid([0, 0, 0], "apple", 3, subscores=off))
    with_scores = db.search_hybrid([0, 0, 0], "red apple", 10, rrf_k=1, subscores=True)
    assert with_scores[0]["score"] == pytest.approx(0.5)  # first in both: 0.5/2 + 0.5/2
    by_id = {h["id"]: h for h in with_scores}
    assert set(by_id) == {"a", "b", "c", "plain"}
    for h in with_scores:
        assert list(h) == ["id", "score", "metadata", "keyword_score", "semantic_score"]
    assert by_id["c"]["keyword_score"] is None and by_id["c"]["semantic_score"] == 2.0
    assert by_id["a"]["keyword_score"] > 0 and by_id["a"]["semantic_score"] == 0.0
    # A filter keeps only records whose metadata matches, on both sides.
    filtered = db.search_hybrid([0, 0, 0], "apple", 5, filter={"kind": "y"}, subscores=True)
    assert ids(filtered) == ["b"] and filtered[0]["keyword_score"] is not None
    assert len(db.search_hybrid([0, 0, 0], "apple", 100)) == 4


def test_text_writes_through_set_and_update():
    db = kovadb.open(":memory:", dimensions=2)
    assert db.has_text_search() is False
    db.enable_text_search()
    assert db.has_text_search() is True
    db.enable_text_search(1000)  # already enabled: nothing changes

    other = kovadb.open(":memory:", dimensions=2)
    assert other.set([{"id": "p", "vector": [1, 2], "text": "first words"},
                      {"id": "q", "vector": [2, 1]}]) == 2
    assert other.has_text_search() is True
    assert ids(other.search_text("words", 5)) == ["p"]
    other.set("k", [0, 0], {"colour": "red", "n": 1})
    other.update("k", text="fresh words")
    assert other.get("k")["metadata"] == {"colour": "red", "n": 1, "text": "fresh words"}
    assert sorted(ids(other.search_text("words", 5))) == ["k", "p"]
    other.update("p", text="replaced")
    assert ids(other.search_text("words", 5)) == ["k"]

    # An id the text index could not key is refused before anything is written.
    with pytest.raises(ValueError, match=r"Record id too long for text search: 65531 bytes"):
        other.set([{"id": "x" * 65531, "vector": [1, 1], "text": "t"}])
    assert len(other) == 3
    other.set([{"id": "y" * 65530, "vector": [1, 1], "text": "longest"}])
    assert ids(other.search_text("longest", 1)) == ["y" * 65530]


def test_enable_text_search_budget_errors():
    db = kovadb.open(":memory:", dimensions=2)
    with pytest.raises(RuntimeError, match="needs to be at least 15000000"):
        db.enable_text_search(10)
    assert db.has_text_search() is False
    db.enable_text_search(60)
    assert db.has_text_search() is True


def test_persistent_texts_survive_close_and_reopen(tmp_path):
    path = str(tmp_path / "db")
    db = kovadb.open(path, dimensions=2)
    db.set([{"id": "a", "vector": [1, 2], "text": "harbour lights"}])
    assert ids(db.search_text("harbour", 3)) == ["a"]
    assert ids(db.search_text("harbour", 3)) == ["a"]  # nothing written in between
    db.close()
    again = kovadb.open(path, dimensions=2)
    assert again.has_text_search() is True
    assert ids(again.search_text("lights", 3)) == ["a"]


def open_after_kill(path, **options):
    """Opens a store whose last owner was killed. The kernel may release a killed process's file
    lock a moment after the process has been reaped (the last reference to a mapped file goes
    asynchronously), so a lock refusal is retried for a few seconds."""
    deadline = time.monotonic() + 10
    while True:
        try:
            return kovadb.open(path, **options)
        except RuntimeError as error:
            if "locked by another process" not in str(error) or time.monotonic() > deadline:
                raise
            time.sleep(0.05)


@pytest.fixture
def reopened_after_a_kill(run_killed):
    """reopened_after_a_kill(path, dimensions, body) runs `body` with `db` open at `path` in a
    process that then kills itself, and opens what it left."""
    def run(path, dimensions, body):
        run_killed(f"import kovadb\ndb = kovadb.open({path!r}, dimensions={dimensions})\n"
                   + textwrap.dedent(body))
        return open_after_kill(path, dimensions=dimensions)
    return run


def test_texts_of_a_killed_process_are_found_after_reopening(tmp_path, reopened_after_a_kill):
    db = reopened_after_a_kill(str(tmp_path / "db"), 3, """
        db.set([{"id": "doomed", "vector": [9, 9, 9], "text": "doomed marker"}])
        db.flush()  # its text is committed
        db.set([{"id": f"r{i}", "vector": [i, 0, 0], "text": f"word{i} common"}
                for i in range(50)])
        db.delete(["doomed"])  # syncs the log
    """)
    assert len(db) == 50
    for i in range(50):
        assert ids(db.search_text(f"word{i}", 3)) == [f"r{i}"]
    assert len(db.search_text("common", 100)) == 50
    assert db.search_text("doomed", 3) == []


def test_a_killed_process_replays_exactly_the_texts_it_wrote(tmp_path, reopened_after_a_kill):
    db = reopened_after_a_kill(str(tmp_path / "db"), 2, """
        db.set([{"id": "t", "vector": [1, 0], "text": "committed old"}])
        db.flush()
        db.set([{"id": "listed", "vector": [1, 1], "text": "listed words", "metadata": [1, 2]}])
        db.set("plain", [0, 1], {"text": "guessed words"})
        db.set("t", [2, 0])  # replaced without a text
    """)
    assert len(db) == 3
    assert ids(db.search_text("listed", 3)) == ["listed"]
    assert db.search_text("guessed", 3) == []
    assert db.search_text("committed", 3) == []


STRESS = """
import sys, threading
import numpy as np
import kovadb

db = kovadb.open(sys.argv[1], dimensions=8)
rng = np.random.default_rng(0)
db.set([{"id": f"s{i}", "vector": rng.standard_normal(8).tolist(), "text": f"seed{i % 7} doc",
         "metadata": {"v": i}} for i in range(200)])
errors = []


def run(fn):
    try:
        for i in range(150):
            fn(i)
    except Exception as e:
        errors.append(repr(e))


q = np.ones(8, np.float32)
work = [
    lambda i: db.search_text(f"seed{i % 7}", 5),
    lambda i: db.search_hybrid(q, "doc", 5, filter={"v": {"$gte": 10}} if i % 2 else None,
                               subscores=bool(i % 3)),
    lambda i: db.set([{"id": f"w{i % 30}", "vector": [float(i)] * 8, "text": f"write{i}"}]),
    lambda i: db.search(q, 5),
    lambda i: db.search_batch(np.ones((4, 8), np.float32), 3),
    lambda i: db.delete([f"w{(i + 7) % 30}"]),
]
threads = [threading.Thread(target=run, args=(fn,)) for fn in work]
for t in threads:
    t.start()
for t in threads:
    t.join()
print("errors:", errors)
"""


@pytest.mark.parametrize("where", ["memory", "disk"])
def test_text_searches_and_writes_from_threads_do_not_deadlock(tmp_path, where):
    path = ":memory:" if where == "memory" else str(tmp_path / "db")
    try:
        out = subprocess.run([sys.executable, "-c", STRESS, path], capture_output=True,
                             text=True, timeout=120)
    except subprocess.TimeoutExpired:
        pytest.fail("deadlock: no end within 120 s")
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "errors: []", out.stdout + out.stderr


def test_filtered_hybrid_text_side_ranks_within_the_filter():
    # "pdf" is in most texts, but the filter selects 2 % of the records: the text side must
    # rank the matching records among themselves, not drop them from the overall best few.
    n = 3000
    db = kovadb.open(":memory:", dimensions=2)
    words = ["alpha", "beta", "gamma", "delta", "omega"]
    records = []
    for i in range(n):
        text = " ".join(["pdf"] * (1 + i % 3) + [words[j % 5] for j in range(i % 11)])
        if i % 5 == 4:
            text = "viewer only"
        records.append({"id": str(i), "vector": [float(i % 7), 1.0], "text": text,
                        "metadata": {"keep": i % 50 == 0}})
    db.set(records)
    full = db.search_text("pdf", n)  # every text hit, by BM25
    want = [h for h in full if h["metadata"]["keep"]]
    assert len(want) >= 48
    for k in (5, 10, 12):
        got = db.search_hybrid([0.0, 1.0], "pdf", k, filter={"keep": True}, alpha=0.0,
                               subscores=True)
        assert ids(got) == ids(want[:k])
        assert [h["keyword_score"] for h in got] == [h["score"] for h in want[:k]]
        assert [h["score"] for h in got] == pytest.approx([1 / (61 + r) for r in range(k)])
    # Fewer matching texts than candidates: every one of them, then the vector-only hits.
    got = db.search_hybrid([0.0, 1.0], "pdf", 60, filter={"keep": True}, alpha=0.0)
    assert ids(got)[:len(want)] == ids(want)
    assert all(h["metadata"]["keep"] for h in got)
