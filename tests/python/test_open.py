"""open(): argument conversion, value checks in order, routes, and the handle's small methods."""

import math

import numpy as np
import pytest

import kovadb


def test_memory_database_basics():
    db = kovadb.open(":memory:")
    assert db.dimensions == 128
    assert db.stats() == {"dimensions": 128, "count": 0, "path": ":memory:"}
    assert list(db.stats()) == ["dimensions", "count", "path"]
    assert len(db) == 0 and db.is_empty()
    assert "missing" not in db
    assert db.get_ef_search() == 100
    assert db.has_text_search() is False
    assert kovadb.open(":memory:", dimensions=7).dimensions == 7
    assert kovadb.open(":memory:", 5, 16, 100, 50).get_ef_search() == 50


def test_registration_and_classes():
    assert kovadb.kovadb.__all__[:6] == [
        "open",
        "_bench_sq8_via_storage",
        "_bench_sq8_decomposed",
        "_bench_sq8_via_closure",
        "_bench_fp32_decomposed",
        "VectorDatabase",
    ]
    assert not hasattr(kovadb, "VectorDatabaseIterator")
    with pytest.raises(TypeError):
        kovadb.VectorDatabase()
    assert kovadb.open.__text_signature__ == (
        "(path, dimensions=0, m=None, ef_construction=None, ef_search=None, quantization=None, "
        "rescore=None, oversample=None, metric=None, config=None)"
    )
    assert kovadb.open.__doc__.startswith("Open or create a vector database.")
    assert kovadb.VectorDatabase.__doc__.startswith("High-performance embedded vector database.")
    db = kovadb.open(":memory:")
    with pytest.raises(AttributeError):
        db.dimensions = 3
    with pytest.raises(TypeError):
        db.get_ef_search(1)
    assert kovadb.VectorDatabase.set_ef_search.__text_signature__ == "($self, ef_search)"


@pytest.mark.parametrize(
    "kwargs, exc, message",
    [
        ({}, TypeError, "path"),
        ({"path": ":memory:", "bogus": 1}, TypeError, "bogus"),
        ({"path": ":memory:", "dimensions": None}, TypeError, "argument 'dimensions'"),
        ({"path": ":memory:", "dimensions": -1}, OverflowError, "dimensions"),
        ({"path": ":memory:", "m": 3}, ValueError, "m must be between 4 and 64, got 3"),
        ({"path": ":memory:", "m": 65}, ValueError, "m must be between 4 and 64, got 65"),
        ({"path": ":memory:", "m": 16, "ef_construction": 15}, ValueError,
         r"ef_construction \(15\) must be >= m \(16\)"),
        ({"path": ":memory:", "quantization": 1}, ValueError,
         r"quantization must be True, False, or 'sq8'/'scalar' \(4x smaller, ~99% recall\)"),
        ({"path": ":memory:", "quantization": "int8"}, ValueError,
         "Unknown quantization mode: 'int8'\nValid modes: True, 'sq8', or 'scalar'"),
        ({"path": ":memory:", "oversample": 0.99}, ValueError, "oversample must be >= 1.0, got 0.99"),
        ({"path": ":memory:", "metric": "cos"}, ValueError,
         "Unknown metric: 'cos'. Valid: l2, euclidean, cosine, dot, ip"),
        ({"path": ":memory:", "metric": "inner_product"}, ValueError, "'inner_product'"),
        # Conversions come before value checks.
        ({"path": ":memory:", "m": 100, "rescore": "yes"}, TypeError, "rescore"),
        ({"path": ":memory:", "m": 100, "quantization": 5}, ValueError, "m must be between"),
        ({"path": ":memory:", "oversample": "x"}, TypeError, "oversample"),
        ({"path": ":memory:", "metric": 3}, TypeError, "metric"),
        ({"path": ":memory:", "config": 3}, TypeError, "config"),
        # The store keeps 32 bits of the dimension count.
        ({"path": ":memory:", "dimensions": 2**32 + 3}, ValueError,
         "dimensions must be at most 4294967295, got 4294967299"),
    ],
)
def test_open_argument_errors(kwargs, exc, message):
    with pytest.raises(exc, match=message):
        kovadb.open(**kwargs)


def test_open_accepted_values():
    for q in (True, False, "SQ8", "Scalar", np.bool_(True), None):
        kovadb.open(":memory:", quantization=q)
    for metric in ("l2", "euclidean", "COSINE", "dot", "ip"):
        kovadb.open(":memory:", metric=metric)
    for m in (4, 64, np.int64(16)):
        kovadb.open(":memory:", m=m)
    # Passes the argument checks; the eagerly made graph then refuses it (m defaults to 16).
    with pytest.raises(ValueError, match="Failed to create store: Invalid parameters: "
                                         "ef_construction must be >= M"):
        kovadb.open(":memory:", ef_construction=5)
    kovadb.open(":memory:", oversample=1)
    kovadb.open(":memory:", oversample=math.nan)
    kovadb.open(":memory:", config={"hnsw": 5})  # ignored in memory


def test_open_path_must_be_str(tmp_path):
    with pytest.raises(TypeError, match="argument 'path'"):
        kovadb.open(tmp_path / "db")


def test_set_ef_search_and_borrow_rules():
    db = kovadb.open(":memory:")
    db.set_ef_search(0)
    assert db.get_ef_search() == 0
    db.set_ef_search(ef_search=250)
    assert db.get_ef_search() == 250
    with pytest.raises(OverflowError):
        db.set_ef_search(-1)
    with pytest.raises(TypeError):
        db.set_ef_search(1.5)


def test_contains_requires_str():
    db = kovadb.open(":memory:")
    with pytest.raises(TypeError, match="argument 'id'"):
        3 in db


def test_context_manager_and_close():
    with kovadb.open(":memory:", dimensions=4) as db:
        assert isinstance(db, kovadb.VectorDatabase)
    assert db.__exit__(None, None, None) is False
    with pytest.raises(ZeroDivisionError):
        with kovadb.open(":memory:") as db2:
            1 / 0
    db.close()
    assert len(db) == 0 and db.stats()["path"] == ":memory:" and db.dimensions == 4


def test_existing_plain_file_is_refused(tmp_path):
    p = tmp_path / "notes.txt"
    p.write_text("hello")
    with pytest.raises(ValueError, match="notes.txt"):
        kovadb.open(str(p))
    assert p.read_text() == "hello"


@pytest.mark.parametrize("path, message", [
    ("", "Path must not be empty"),
    ("db\0x", "Path must not contain a NUL byte"),
    ("\0", "Path must not contain a NUL byte"),
])
def test_empty_and_nul_paths_are_refused(tmp_path, monkeypatch, path, message):
    monkeypatch.chdir(tmp_path)
    with pytest.raises(ValueError, match=message):
        kovadb.open(path, dimensions=2)
    assert list(tmp_path.iterdir()) == []
