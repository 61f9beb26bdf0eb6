"""Acknowledged writes survive a killed process, refused writes change nothing, and a database
has one log whatever spelling of its path opened it."""

import os
import subprocess
import sys

import pytest

import kovadb


def test_records_the_log_cannot_hold_are_refused(tmp_path, run_killed):
    path = str(tmp_path / "db")
    out = run_killed(f"""
        import kovadb
        db = kovadb.open({path!r}, dimensions=4)
        db.set(ids=["keep"], vectors=[[1, 1, 1, 1]])
        for call in (
            lambda: db.set(ids=["short", "x" * 70000, "bigmeta"], vectors=[[1] * 4] * 3,
                           metadatas=[{{}}, {{}}, {{"blob": "y" * (17 * 1024 * 1024)}}]),
            lambda: db.set("x" * 70000, [1, 1, 1, 1]),
            lambda: db.set("big", [1, 1, 1, 1], {{"s": "x" * 110_000_000}}),
            lambda: db.update("keep", metadata={{"blob": "y" * (17 * 1024 * 1024)}}),
            lambda: db.delete(["keep", "x" * 70000]),
        ):
            try:
                call()
                print("accepted")
            except ValueError as e:
                print(str(e)[:60])
        print(sorted(db.ids()), "big" in db)
    """)
    assert out.splitlines() == [
        "Record id too long: 70000 bytes (max 65536)",
        "Record id too long: 70000 bytes (max 65536)",
        "Metadata too large: 110000008 bytes (max 16777216)",
        "Metadata too large: 17825803 bytes (max 16777216)",
        "Record id too long: 70000 bytes (max 65536)",
        "['keep'] False",
    ]
    db = kovadb.open(path, dimensions=4)
    assert list(db.ids()) == ["keep"] and db.get("keep")["metadata"] == {}


def test_wide_vectors_are_refused_by_a_persistent_store(tmp_path):
    path = str(tmp_path / "db")
    db = kovadb.open(path, dimensions=1048577)
    with pytest.raises(ValueError, match="Vector dimension 1048577 exceeds maximum 1048576"):
        db.set(ids=["wide"], vectors=[[0.5] * 1048577])
    assert len(db) == 0
    memory = kovadb.open(":memory:", dimensions=2)
    memory.set(ids=["x" * 70000], vectors=[[1, 2]])
    assert len(memory) == 1


def test_a_refused_batch_replaces_nothing(tmp_path, run_killed):
    path = str(tmp_path / "db")
    out = run_killed(f"""
        import math, kovadb
        db = kovadb.open({path!r}, dimensions=4)
        db.set(ids=["r1"], vectors=[[1, 2, 3, 4]], metadatas=[{{"v": 1}}])
        for vectors in ([[9] * 4, [1] * 3], [[9] * 4, [1, math.nan, 1, 1]]):
            try:
                db.set(ids=["r1", "new"], vectors=vectors)
            except Exception as e:
                print(type(e).__name__)
        print(db.get("r1")["vector"], "new" in db)
    """)
    assert out.splitlines() == ["ValueError", "RuntimeError", "[1.0, 2.0, 3.0, 4.0] False"]
    db = kovadb.open(path, dimensions=4)
    assert db.get("r1")["vector"] == [1.0, 2.0, 3.0, 4.0]
    assert db.get("r1")["metadata"] == {"v": 1} and "new" not in db


def test_quantisation_of_a_new_store_is_in_its_header(tmp_path, run_killed):
    path = str(tmp_path / "db")
    run_killed(f"""
        import numpy as np, kovadb
        db = kovadb.open({path!r}, 8, quantization=True)
        db.set(ids=[f"v{{i}}" for i in range(300)],
               vectors=np.random.default_rng(1).standard_normal((300, 8)).astype(np.float32))
    """)
    with open(path + ".kova", "rb") as f:
        assert f.read(24)[20] == 1  # the quantisation byte
    assert len(kovadb.open(path, 8)) == 300


def test_acknowledged_single_writes_survive_a_kill(tmp_path, run_killed):
    path = str(tmp_path / "db")
    run_killed(f"""
        import kovadb
        db = kovadb.open({path!r}, dimensions=2)
        db.set(ids=["base"], vectors=[[0, 0]], metadatas=[{{"n": -1}}])
        for i in range(100):
            db.set(f"s{{i}}", [i, 1], {{"n": i}})
        for i in range(100):
            db.update(f"s{{i}}", metadata={{"n": i, "updated": True}})
        db.update("base", vector=[7, 7])
    """)
    db = kovadb.open(path, dimensions=2)
    assert len(db) == 101
    assert all(db.get(f"s{i}")["metadata"] == {"n": i, "updated": True} for i in range(100))
    assert db.get("base")["vector"] == [7.0, 7.0]
    assert db.count({"updated": True}) == 100


def test_acknowledged_chunks_survive_a_kill(tmp_path, run_killed):
    """Chunks of 1,000 or more records, linked in parallel into the segments and, after a
    flush, into the single graph, replacing ids and carrying texts, all survive a kill."""
    path = str(tmp_path / "db")

    def vec(i, version):
        return [float(i % 97), float(i // 97), float(version)]

    run_killed(f"""
        import kovadb
        def vec(i, version):
            return [float(i % 97), float(i // 97), float(version)]
        def chunk(first, last):
            return dict(ids=[f"r{{i}}" for i in range(first, last)],
                        vectors=[vec(i, 0) for i in range(first, last)])
        db = kovadb.open({path!r}, dimensions=3)
        db.set(**chunk(0, 1500))
        db.set(**chunk(1500, 3000))
        db.flush()
        db.set([{{"id": f"r{{i}}", "vector": vec(i, 1), "text": f"word{{i}}"}}
                for i in range(3000, 4500)] +
               [{{"id": f"r{{i}}", "vector": vec(i, 2)}} for i in range(300)])
        db.set(**chunk(4500, 6000))
    """)
    db = kovadb.open(path, dimensions=3)
    assert len(db) == 6000
    for i in range(0, 6000, 37):
        v = vec(i, 2 if i < 300 else 1 if 3000 <= i < 4500 else 0)
        assert db.get(f"r{i}")["vector"] == v
        assert db.search(v, 1)[0]["id"] == f"r{i}"
    assert [h["id"] for h in db.search_text("word3100", 5)] == ["r3100"]


def test_both_spellings_of_a_path_use_one_log(tmp_path, run_killed):
    path = str(tmp_path / "db")
    run_killed(f"""
        import kovadb
        db = kovadb.open({path!r}, dimensions=2)
        db.set(ids=["x", "y"], vectors=[[1, 1], [3, 3]])
    """)
    db = kovadb.open(path + ".kova", dimensions=2)
    assert sorted(db.ids()) == ["x", "y"]
    db.set("x", [2, 2])
    db.flush()
    db.close()
    assert not os.path.exists(path + ".kova.wal")
    assert kovadb.open(path, dimensions=2).get("x")["vector"] == [2.0, 2.0]

    # A log under the data file's name (as older spellings left) stops the opening.
    with open(path + ".kova.wal", "wb"):
        pass
    for spelling in (path, path + ".kova"):
        with pytest.raises(RuntimeError, match="has a second log .*db.kova.wal"):
            kovadb.open(spelling, dimensions=2)


def insert_entry(seq, record_id, vector, metadata_text):
    """One insert entry of the log, laid out by hand."""
    import struct
    import zlib
    rid = record_id.encode()
    payload = (struct.pack("<I", len(rid)) + rid + b"\0" + struct.pack("<I", len(vector))
               + struct.pack(f"<{len(vector)}f", *vector)
               + struct.pack("<I", len(metadata_text)) + metadata_text)
    return (bytes([1, 0, 0, 0]) + struct.pack("<QII", seq, len(payload), zlib.crc32(payload))
            + payload)


def test_deeply_nested_stored_metadata_does_not_crash(tmp_path):
    path = str(tmp_path / "db")
    kovadb.open(path, dimensions=2).close()
    with open(path + ".wal", "ab") as log:
        log.write(insert_entry(1, "objects", [1, 2], b'{"a":' * 100_000 + b"1" + b"}" * 100_000))
        log.write(insert_entry(2, "arrays", [3, 4], b"[" * 1_000_000 + b"]" * 1_000_000))
    # In a child, so that a crash fails the test instead of ending the run.
    child = (f"import kovadb\ndb = kovadb.open({path!r}, dimensions=2)\n"
             "print(db.get('objects')['metadata'], len(list(db.items())))\n")
    done = subprocess.run([sys.executable, "-c", child], capture_output=True, text=True,
                          timeout=120, cwd="/")
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == ["{}", "2"]


def test_metadata_nested_too_deeply_for_the_log_is_refused(tmp_path):
    def nest(levels):
        value = 1
        for _ in range(levels):
            value = {"a": value}
        return value

    limit = sys.getrecursionlimit()
    sys.setrecursionlimit(30_000)
    try:
        db = kovadb.open(str(tmp_path / "db"), dimensions=1)
        db.set("ok", [1], nest(10_000))
        with pytest.raises(ValueError, match=r"Metadata nested too deeply: 10001 levels \(max 10000\)"):
            db.set("deep", [1], nest(10_001))
        assert "deep" not in db
        kovadb.open(":memory:", dimensions=1).set("deep", [1], nest(10_001))
    finally:
        sys.setrecursionlimit(limit)
