"""On a full file system a refused write changes nothing: not the store it was written to, and
not the store that opens afterwards."""

import errno
import os

import numpy as np
import pytest

import kovadb


def fill(directory):
    """Fills the file system of `directory` to its last byte; returns the filler's path."""
    filler = directory / "filler"
    fd = os.open(filler, os.O_WRONLY | os.O_CREAT, 0o644)
    try:
        for size in (1 << 20, 1 << 16, 1 << 12, 1 << 8, 1):
            while True:
                try:
                    os.write(fd, b"\0" * size)
                except OSError as e:
                    assert e.errno == errno.ENOSPC
                    break
    finally:
        os.close(fd)
    return filler


def seen(db, queries):
    records = {i: (db.get(i)["vector"], db.get(i)["metadata"]) for i in db.ids()}
    hits = [[(h["id"], h["distance"]) for h in db.search(q, 10)] for q in queries]
    # Answered from the metadata index, which a refused write must leave as it was too.
    filtered = sorted(h["id"] for h in db.search(queries[0], 500, filter={"n": {"$gte": 4}}))
    counts = (db.count({"n": {"$gte": 4}}), db.count({"n": 1}), db.count())
    texts = sorted(h["id"] for h in db.search_text("common", 50))
    return records, hits, filtered, counts, texts


@pytest.mark.slow
def test_writes_a_full_disk_refuses_change_nothing(small_tmpfs):
    disk = small_tmpfs(24)
    path = str(disk / "db")
    rng = np.random.default_rng(5)
    queries = rng.standard_normal((5, 16)).astype(np.float32)
    db = kovadb.open(path, dimensions=16)
    db.set([{"id": f"t{i}", "vector": rng.standard_normal(16).tolist(), "text": f"common t{i}"}
            for i in range(20)])
    db.set(ids=[f"b{i}" for i in range(2000)],
           vectors=rng.standard_normal((2000, 16)).astype(np.float32),
           metadatas=[{"n": i % 5} for i in range(2000)])
    db.flush()
    before = seen(db, queries)

    filler = fill(disk)
    refused = (
        lambda: db.set(ids=[f"new{i}" for i in range(5000)],
                       vectors=rng.standard_normal((5000, 16)).astype(np.float32)),
        lambda: db.set(ids=["b1"] + [f"new{i}" for i in range(100)],
                       vectors=rng.standard_normal((101, 16)).astype(np.float32)),
        lambda: db.set([{"id": f"tx{i}", "vector": rng.standard_normal(16).tolist(),
                         "text": "common " + "word " * 200} for i in range(2000)]),
    )
    for call in refused:
        with pytest.raises(RuntimeError):
            call()
        assert seen(db, queries) == before
    os.remove(filler)

    db.set("after", rng.standard_normal(16).tolist())
    db.flush()
    del db
    again = kovadb.open(path, dimensions=16)
    assert "after" in again
    again.delete(["after"])
    assert seen(again, queries) == before
