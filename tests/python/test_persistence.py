"""Persistent databases through the module: reopen, close, locks, config, collections,
compaction, optimisation and merging."""

import os
import subprocess
import sys

import numpy as np
import pytest

import kovadb


def vectors(n, d=4, seed=0):
    return np.random.default_rng(seed).standard_normal((n, d)).astype(np.float32)


def test_flush_close_reopen(tmp_path):
    path = str(tmp_path / "db")
    vecs = vectors(300)
    db = kovadb.open(path, dimensions=4)
    db.set(ids=[f"v{i}" for i in range(300)], vectors=vecs,
           metadatas=[{"i": i, "tag": "even" if i % 2 == 0 else "odd"} for i in range(300)])
    db.set("single", [1, 2, 3, 4], {"x": 1})
    db.delete(["v5"])
    before = db.search(vecs[10], 5)
    db.close()
    assert os.path.exists(path + ".kova") and os.path.exists(path + ".wal")
    assert len(db) == 0 and db.stats()["path"] == path

    again = kovadb.open(path + ".kova", dimensions=4)
    assert len(again) == 300
    assert again.get("v5") is None
    assert again.get("single")["metadata"] == {"x": 1}
    assert again.get("v7")["vector"] == vecs[7].tolist()
    assert [h["id"] for h in again.search(vecs[10], 5)] == [h["id"] for h in before]
    assert again.count({"tag": "even"}) == 150
    assert again.stats()["dimensions"] == 4


def test_unflushed_writes_survive_through_the_log(tmp_path):
    path = str(tmp_path / "db")
    db = kovadb.open(path, dimensions=3)
    db.set(ids=["a", "b"], vectors=[[1, 0, 0], [0, 1, 0]])
    db.delete(["a"])
    del db  # no flush: the batch and the delete were synced to the log
    again = kovadb.open(path, dimensions=3)
    assert list(again.ids()) == ["b"]


def test_lock_and_close_release(tmp_path):
    path = str(tmp_path / "db")
    db = kovadb.open(path)
    with pytest.raises(RuntimeError, match="Database is locked by another process"):
        kovadb.open(path)
    db.close()
    kovadb.open(path).close()


def test_with_block_flushes(tmp_path):
    path = str(tmp_path / "db")
    with kovadb.open(path, dimensions=2) as db:
        db.set("a", [1, 2])
    db.close()
    assert kovadb.open(path, dimensions=2).get("a")["vector"] == [1.0, 2.0]


def test_quantization_on_existing_database(tmp_path):
    path = str(tmp_path / "db")
    db = kovadb.open(path, dimensions=2)
    db.set("a", [1, 2])
    db.close()
    with pytest.raises(ValueError, match="Cannot enable quantization on existing database"):
        kovadb.open(path, dimensions=2, quantization=True)
    assert len(kovadb.open(path, dimensions=2)) == 1


def test_config_hnsw(tmp_path):
    with pytest.raises(ValueError, match="'hnsw' must be a dict"):
        kovadb.open(str(tmp_path / "a"), config={"hnsw": 5})
    db = kovadb.open(str(tmp_path / "b"), config={"hnsw": {"ef_search": 77}})
    assert db.get_ef_search() == 77
    db = kovadb.open(str(tmp_path / "c"), ef_search=12, config={"hnsw": {"ef_search": 77}})
    assert db.get_ef_search() == 12


def test_collections(tmp_path):
    mem = kovadb.open(":memory:")
    with pytest.raises(ValueError, match="Collection name cannot be empty"):
        mem.collection("")
    with pytest.raises(ValueError, match="Collections require persistent storage"):
        mem.collection("users")
    with pytest.raises(ValueError, match="Collections require persistent storage"):
        mem.collections()
    with pytest.raises(ValueError, match="Collections require persistent storage"):
        mem.delete_collection("../x")

    db = kovadb.open(str(tmp_path / "db"), dimensions=3)
    assert db.collections() == []
    for bad in ("a-b", "a.b", "../x", "a b"):
        with pytest.raises(ValueError, match="only alphanumeric characters and underscores"):
            db.collection(bad)
    for good in ("users_2024", "Zürich", "データ", "x²"):
        db.collection(good)
    users = db.collection("users")
    assert db.collection("users") is users
    users.set("u1", [1, 2, 3])
    assert users.stats()["path"] == str(tmp_path / "db" / "collections" / "users")
    os.mkdir(tmp_path / "db" / "collections" / "c.kova")
    assert db.collections() == sorted(["users_2024", "Zürich", "データ", "x²", "users"])
    with pytest.raises(ValueError, match="Collection 'nope' not found"):
        db.delete_collection("nope")
    with pytest.raises(ValueError, match="not found"):
        db.delete_collection("../db")
    users.close()
    db.delete_collection("users")
    assert "users" not in db.collections()
    assert db.collection("users") is not users


# Renames every file of a directory away and back until killed; prints once it has begun.
CHURN = """
import os, sys
d = sys.argv[1]
names = sorted(os.listdir(d))
first = True
while True:
    for n in names:
        os.rename(os.path.join(d, n), os.path.join(d, n + ".tmp"))
        os.rename(os.path.join(d, n + ".tmp"), os.path.join(d, n))
    if first:
        print("go", flush=True)
        first = False
"""


def test_collections_skips_entries_that_vanish(tmp_path):
    db = kovadb.open(str(tmp_path / "db"), dimensions=3)
    cdir = tmp_path / "db" / "collections"
    cdir.mkdir(parents=True)
    names = {f"c{i}" for i in range(200)}
    for n in names:
        (cdir / f"{n}.kova").touch()
    churn = subprocess.Popen([sys.executable, "-c", CHURN, str(cdir)], stdout=subprocess.PIPE,
                             text=True)
    try:
        assert churn.stdout.readline() == "go\n"
        for _ in range(300):
            assert set(db.collections()) <= names
    finally:
        churn.kill()
        churn.wait()
    for left in cdir.glob("*.tmp"):  # the one renamed away when the churn was stopped
        left.rename(left.with_suffix(""))
    assert set(db.collections()) == names


def test_collection_under_data_file_path(tmp_path):
    db = kovadb.open(str(tmp_path / "db.kova"))
    db.collection("x").set("a", [0.0] * 128)
    assert db.collections() == ["x"] and (tmp_path / "db" / "collections" / "x.kova").is_file()
    (tmp_path / "db.kova.txt").touch()  # a plain file beside is no collections directory
    with pytest.raises(RuntimeError, match="Failed to create collections directory"):
        kovadb.open(str(tmp_path / "db.kova.txt.kova")).collection("x")


def test_refused_collection_and_text_search_leave_no_trace(tmp_path):
    path = str(tmp_path / "db")
    db = kovadb.open(path, dimensions=3)
    db.set("a", [1.0, 0.0, 0.0], {"n": 1})
    # The collection's data file is written, then its log cannot be opened.
    log = tmp_path / "db" / "collections" / "films.wal"
    log.mkdir(parents=True)
    with pytest.raises(RuntimeError):
        db.collection("films")
    assert db.collections() == []
    # The engine refuses the budget once the text index's directory and meta file exist.
    with pytest.raises(RuntimeError):
        db.enable_text_search(10)
    assert not db.has_text_search() and not (tmp_path / "db" / "text_index").exists()
    db.close()
    db = kovadb.open(path, dimensions=3)
    assert db.collections() == [] and not db.has_text_search()
    assert db.count({"n": 1}) == 1
    log.rmdir()
    db.collection("films").set("x", [0.0, 1.0, 0.0])
    db.enable_text_search()
    assert db.collections() == ["films"] and db.has_text_search()
    db.close()


def test_compact_keeps_order_and_survives_reopen(tmp_path):
    path = str(tmp_path / "db")
    db = kovadb.open(path, dimensions=2)
    assert db.compact() == 0
    for i in range(6):
        db.set(f"r{i}", [float(i), 0.0], {"i": i})
    db.delete(["r1", "r3", "r4"])
    db.set("r0", [0.5, 0.5], {"i": 0})  # supersedes slot 0
    assert db.compact() == 4
    assert list(db.ids()) == ["r2", "r5", "r0"]
    assert db.count({"i": {"$gte": 2}}) == 2
    db.close()
    again = kovadb.open(path, dimensions=2)
    assert list(again.ids()) == ["r2", "r5", "r0"]
    assert again.count({"i": {"$gte": 2}}) == 2
    assert again.search([5, 0], 1)[0]["id"] == "r5"


def test_compact_everything_deleted():
    db = kovadb.open(":memory:", dimensions=2)
    db.set(ids=["a", "b"], vectors=[[1, 0], [0, 1]])
    db.delete(["a", "b"])
    assert db.compact() == 2 and len(db) == 0
    db.set("c", [1, 1])
    assert [h["id"] for h in db.search([1, 1], 5)] == ["c"]


def test_optimize():
    db = kovadb.open(":memory:", dimensions=4)
    assert db.optimize() == 0  # no vector index
    with pytest.raises(RuntimeError, match="^Optimization failed: Index is empty"):
        kovadb.open(":memory:", dimensions=4, m=16).optimize()
    graph = kovadb.open(":memory:", dimensions=4, m=16)
    vecs = vectors(500)
    for i, v in enumerate(vecs):
        graph.set(f"v{i}", v)
    before = [graph.search(v, 5) for v in vecs[:20]]
    assert graph.optimize() == 500
    assert [graph.search(v, 5) for v in vecs[:20]] == before


def test_merge_from():
    a = kovadb.open(":memory:", dimensions=2)
    b = kovadb.open(":memory:", dimensions=2)
    a.set("x", [1, 1], {"src": "a"})
    b.set(ids=["x", "y"], vectors=[[9, 9], [2, 2]], metadatas=[{"src": "b"}, {"src": "b"}])
    assert a.merge_from(a) == 0
    assert a.merge_from(b) == 1
    assert a.get("x")["metadata"] == {"src": "a"}
    assert a.count({"src": "b"}) == 1 and len(b) == 2
    assert a.merge_from(b) == 0
    with pytest.raises(RuntimeError, match="Dimension mismatch: self=2, other=3"):
        a.merge_from(kovadb.open(":memory:", dimensions=3))
    with pytest.raises(TypeError, match="argument 'other'"):
        a.merge_from(5)


def test_updates_reach_the_log(tmp_path):
    path = str(tmp_path / "db")
    # The child ends abruptly (no flush, no destructors) right after a later synced batch.
    child = (
        "import os, kovadb\n"
        f"db = kovadb.open({path!r}, dimensions=2)\n"
        "db.set(ids=['a', 'b'], vectors=[[1, 0], [0, 1]], metadatas=[{'k': 1}, {'k': 2}])\n"
        "db.flush()\n"
        "db.update('a', metadata={'k': 10})\n"
        "db.update('b', vector=[5, 5])\n"
        "db.set(ids=['c'], vectors=[[0, 0]])\n"
        "os._exit(0)\n"
    )
    subprocess.run([sys.executable, "-c", child], check=True, timeout=60, cwd="/")
    again = kovadb.open(path, dimensions=2)
    assert again.get("a")["metadata"] == {"k": 10}
    assert again.count({"k": 10}) == 1
    assert again.get("b")["vector"] == [5.0, 5.0]
    assert again.search([5, 5], 1)[0]["id"] == "b"


def test_a_refused_text_write_changes_nothing(tmp_path):
    # An item list whose text search cannot start writes no item; the log stays empty.
    path = str(tmp_path / "db")
    os.mkdir(path)
    os.symlink(tmp_path / "nowhere", os.path.join(path, "text_index"))  # cannot be made
    db = kovadb.open(path, dimensions=2)
    with pytest.raises(RuntimeError):
        db.set([{"id": "a", "vector": [1, 2], "text": "hello"}])
    assert len(db) == 0 and db.has_text_search() is False
    db.close()
    assert len(kovadb.open(path, dimensions=2)) == 0
