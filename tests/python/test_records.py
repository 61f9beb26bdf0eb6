"""Writing, reading, deleting and iterating records; metadata conversion round trips."""

import datetime
import math

import numpy as np
import pytest

import kovadb


@pytest.fixture
def db():
    return kovadb.open(":memory:", dimensions=3)


def test_single_set_get_and_defaults(db):
    assert db.set("a", [1, 2, 3]) == 1
    rec = db.get("a")
    assert rec == {"id": "a", "vector": [1.0, 2.0, 3.0], "metadata": {}}
    assert db.set("b", (0.1, 0.2, 0.3), {"k": 1}) == 1
    assert db.get("b")["vector"][0] == np.float32(0.1).item() == 0.10000000149011612
    assert db.get("missing") is None
    assert db.exists("a") and not db.exists("missing")
    assert len(db) == 2 and db.count() == 2 and "a" in db


@pytest.mark.parametrize(
    "value, back",
    [
        (True, True),
        (False, False),
        (1, 1),
        (1.0, 1.0),
        (-1, -1),
        (2**63, 9.223372036854776e18),
        (2**64, 1.8446744073709552e19),
        (-(2**63), -(2**63)),
        (math.nan, None),
        (math.inf, None),
        (-math.inf, None),
        (np.float32(0.5), 0.5),
        (np.int64(7), 7),
        (np.bool_(True), True),
        ({}, {}),
        ([1, [2, {"x": None}]], [1, [2, {"x": None}]]),
        ("ü", "ü"),
    ],
)
def test_metadata_values_round_trip(db, value, back):
    db.set("a", [0, 0, 0], {"v": value})
    got = db.get("a")["metadata"]["v"]
    assert got == back and type(got) is type(back)


def test_metadata_keys_sorted_by_bytes(db):
    db.set("a", [0, 0, 0], {"b": 1, "a": 2, "_": 3, "Z": 4, "B": 5})
    assert list(db.get("a")["metadata"]) == ["B", "Z", "_", "a", "b"]


@pytest.mark.parametrize(
    "value, exc, message",
    [
        ((1, 2), ValueError, "Unsupported type 'tuple' for metadata"),
        ({1, 2}, ValueError, "Unsupported type 'set'"),
        (b"x", ValueError, "Unsupported type 'bytes'"),
        (datetime.date(2020, 1, 1), ValueError, "Unsupported type 'date'"),
        ([[(1,)]], ValueError, "Unsupported type 'tuple'"),
        (10**400, ValueError, "Unsupported type 'int'"),
        ({1: "x"}, TypeError, "cannot be cast as 'str'"),
    ],
)
def test_metadata_conversion_errors(db, value, exc, message):
    with pytest.raises(exc, match=message):
        db.set("a", [0, 0, 0], {"v": value})
    assert len(db) == 0


def test_self_containing_metadata_is_refused(db):
    loop = []
    loop.append(loop)
    with pytest.raises(RecursionError):
        db.set("a", [0, 0, 0], {"v": loop})
    deep = []
    for _ in range(5000):
        deep = [deep]
    with pytest.raises(RecursionError):
        db.set("a", [0, 0, 0], {"v": deep})
    assert len(db) == 0


def test_set_forms(db):
    assert db.set([]) == 0
    assert db.set(ids=[], vectors=[]) == 0
    items = [{"id": f"i{i}", "vector": [i, 0, 0], "metadata": {"n": i}} for i in range(5)]
    assert db.set(items) == 5
    assert db.set(ids=["p", "q"], vectors=np.ones((2, 3), dtype=np.float32),
                  metadatas=[None]) == 2
    assert db.get("p")["metadata"] is None  # JSON null, not a missing metadata
    assert db.items()[-2]["metadata"] is None  # JSON null stored explicitly
    assert db.get("q")["metadata"] == {}
    # ids/vectors win over the positional form.
    assert db.set("x", [1, 1, 1], ids=["y"], vectors=[[2, 2, 2]]) == 1
    assert db.get("x") is None and db.get("y") is not None


def _float_rows(dtype, order="C"):
    rng = np.random.default_rng(3)
    rows = rng.standard_normal((6, 3)) * np.array([1.0, 1e-3, 1e4])
    rows[0] = [-0.0, 1e-40, 3.4e38]  # negative zero, a float32 subnormal, near the f32 limit
    rows[1] = [0.1, 1 / 3, 65504.0]  # values a float32 rounds
    if np.dtype(dtype) == np.float16:
        rows[0] = [-0.0, 6e-8, 65504.0]  # a half subnormal and the largest half
    return np.array(rows, order=order).astype(dtype)


def _outcome(write, read):
    """What a write stores (as read back), or the type and text of its error."""
    try:
        write()
        return read()
    except Exception as e:  # noqa: BLE001 - the error itself is compared
        return type(e), str(e)


@pytest.mark.parametrize(
    "make",
    [
        lambda: _float_rows(np.float32),
        lambda: _float_rows(np.float64),
        lambda: _float_rows(np.float16),
        lambda: _float_rows(np.float32, order="F"),
        lambda: _float_rows(np.float64)[::2],
        lambda: np.hstack([_float_rows(np.float32), _float_rows(np.float32)])[:, ::2],
        lambda: _float_rows(">f4"),
        lambda: np.arange(18, dtype=np.int32).reshape(6, 3),
        lambda: np.zeros((0, 3), dtype=np.float32),
        lambda: np.ones((2, 4), dtype=np.float32),  # wrong dimension
        lambda: np.full((2, 3), np.nan, dtype=np.float64),  # refused vectors
    ],
)
def test_array_vectors_read_as_their_values(make):
    """Arrays of any layout and dtype store exactly what their rows as lists store, or fail
    with the same error; so do single rows."""
    arr = make()
    ids = [f"r{i}" for i in range(len(arr))]
    outcomes = []
    for vectors in (arr, arr.tolist()):
        db = kovadb.open(":memory:", dimensions=3)
        outcomes.append(_outcome(lambda: db.set(ids=ids, vectors=vectors),
                                 lambda: [db.get(i)["vector"] for i in ids]))
    assert outcomes[0] == outcomes[1]
    if len(arr):
        singles = []
        for vector in (arr[0], arr[0].tolist()):
            db = kovadb.open(":memory:", dimensions=3)
            singles.append(_outcome(lambda: db.set("one", vector),
                                    lambda: db.get("one")["vector"]))
        assert singles[0] == singles[1]


@pytest.mark.parametrize(
    "args, kwargs, exc, message",
    [
        ((), {}, ValueError, r"set\(\) requires either"),
        ((), {"ids": ["a"]}, ValueError, r"set\(\) requires either"),
        (("a",), {}, ValueError, "vector required when id is a string"),
        (((),), {}, ValueError, "First argument must be a string"),
        (([5],), {}, ValueError, "Item at index 0 must be a dict"),
        (([{"vector": [1, 2, 3]}],), {}, ValueError, "Item at index 0 missing 'id' field"),
        (([{"id": "a", "vector": [1, 2, 3]}, {"id": "b"}],), {}, ValueError,
         "Item 'b' missing 'vector' field"),
        (([{"id": "a", "vector": [1, 2, 3], "text": None}],), {}, ValueError,
         "Item 'a': 'text' must be a string"),
        (([{"id": "a", "vector": [1, 2, 3], "text": "t", "metadata": {"text": "u"}}],), {},
         ValueError, "cannot have both 'text' field and 'metadata.text'"),
        ((), {"ids": ["a"], "vectors": []}, ValueError,
         "ids and vectors must have same length: 1 vs 0"),
        (("a", "abc"), {}, TypeError, "argument 'vector': Can't extract `str` to `Vec`"),
        (("a", 5), {}, TypeError, "argument 'vector'"),
        (("a", [1, "x", 3]), {}, TypeError, "argument 'vector'"),
        (("a", [1, 2, 3], [1]), {}, TypeError, "argument 'metadata'"),
        ((), {"ids": ["a"], "vectors": [[1, 2, 3]], "metadatas": ({},)}, TypeError,
         "argument 'metadatas'"),
        (("a", [1, 2, 3], None, None), {}, TypeError, "positional"),
    ],
)
def test_set_errors_write_nothing(db, args, kwargs, exc, message):
    with pytest.raises(exc, match=message):
        db.set(*args, **kwargs)
    assert len(db) == 0


def test_store_errors_map_to_python(db):
    db.set("a", [1, 2, 3])
    with pytest.raises(ValueError, match="dimension mismatch"):
        db.set("b", [1, 2])
    with pytest.raises(ValueError, match="dimension mismatch"):
        db.set([{"id": "c", "vector": [1]}])
    with pytest.raises(RuntimeError, match="NaN or Infinity"):
        db.set("d", [1, math.nan, 3])
    assert len(db) == 1


def test_update_paths(db):
    with pytest.raises(ValueError, match="requires at least one"):
        db.update("nope")
    with pytest.raises(ValueError, match="Vector with ID 'nope' not found"):
        db.update("nope", metadata={"a": 1})
    with pytest.raises(RuntimeError, match="Vector with ID 'nope' not found"):
        db.update("nope", text="t")
    # Metadata that cannot be converted: without a text its error comes before the lookup,
    # with a text the lookup comes first.
    with pytest.raises(ValueError, match="Unsupported type 'tuple'"):
        db.update("nope", metadata={"a": (1,)})
    with pytest.raises(RuntimeError, match="Vector with ID 'nope' not found"):
        db.update("nope", metadata={"a": (1,)}, text="x")
    db.set("c", [0, 0, 0])
    with pytest.raises(ValueError, match="Unsupported type 'tuple'"):
        db.update("c", metadata={"a": (1,)}, text="x")
    assert db.get("c")["metadata"] == {}
    db.delete(["c"])
    db.set("a", [1, 2, 3], {"x": 1, "y": 2})
    db.set("b", [4, 5, 6])
    db.update("a", metadata={"z": 3})
    assert db.get("a")["metadata"] == {"z": 3}
    assert db.count({"z": 3}) == 1 and db.count({"x": 1}) == 0
    with pytest.raises(ValueError, match="Vector dimension mismatch: expected 3, got 2"):
        db.update("a", vector=[1, 2])
    db.update("a", vector=[7, 8, 9])
    assert db.get("a")["vector"] == [7.0, 8.0, 9.0]
    assert db.get("a")["metadata"] == {"z": 3}
    # A new vector is a full write: the record moves to the end of the slot order.
    assert list(db.ids()) == ["b", "a"]
    db.update("b", text="hello")
    assert db.get("b")["metadata"] == {"text": "hello"}
    assert db.has_text_search() is False
    with pytest.raises(ValueError, match="Cannot provide both"):
        db.update("b", metadata={"text": "x"}, text="y")


def test_get_batch_exists_delete(db):
    db.set(ids=["a", "b", "c"], vectors=[[1, 0, 0], [0, 1, 0], [0, 0, 1]],
           metadatas=[{"k": 1}, {"k": 2}])
    batch = db.get_batch(["a", "missing", "a"])
    assert batch[0] == batch[2] and batch[1] is None
    assert db.get_batch([]) == []
    with pytest.raises(TypeError, match="argument 'ids'"):
        db.delete("a")
    with pytest.raises(TypeError, match="argument 'ids'"):
        db.get_batch([1])
    assert db.delete([]) == 0
    assert db.delete(["a", "a", "missing"]) == 1
    assert db.get("a") is None and len(db) == 2
    db.set("a", [1, 1, 1])
    assert list(db.ids()) == ["b", "c", "a"]


def test_count_and_delete_by_filter(db):
    db.set("no_meta", [0, 0, 0])
    db.set(ids=["a", "b", "c"], vectors=[[1, 0, 0]] * 3,
           metadatas=[{"k": 1}, {"k": 2}, {"k": 2, "s": "xyz"}])
    assert db.count() == 4
    # A record written without metadata holds an empty object, which the empty filter matches.
    assert db.count({}) == 4
    assert db.count({"k": {"$ne": 1}}) == 3
    assert db.count(filter=None) == 4
    with pytest.raises(TypeError, match="argument 'filter'"):
        db.count(filter=[1])
    with pytest.raises(ValueError, match=r"\$and must be an array of filters"):
        db.delete_by_filter({"$and": 5})
    assert db.delete_by_filter({"k": 99}) == 0
    assert db.delete_by_filter({"s": {"$contains": "y"}}) == 1
    assert db.count() == 3


@pytest.mark.parametrize(
    "flt, expected",
    [
        ({}, ["a", "b", "c", "d"]),
        ({"k": 2}, ["b"]),  # an integer never equals the float 2.0
        ({"k": 2.0}, ["c"]),
        ({"k": 2, "t": "x"}, ["b"]),
        ({"k": {"$gte": 2, "$lt": 3}}, ["b", "c"]),
        ({"k": {}}, ["a", "b", "c", "d"]),
        ({"k": {"$gt": True}}, ["b", "c", "d"]),
        ({"k": {"$in": []}}, []),
        ({"k": {"$in": [1, 3]}}, ["a", "d"]),
        ({"tags": ["p", "q"]}, ["a"]),
        ({"$or": []}, []),
        ({"$and": []}, ["a", "b", "c", "d"]),
        ({"$and": [{"t": {"$in": ["x", "y"]}}], "$or": [{"k": 1}]}, ["b", "c"]),
        ({"$or": [{"k": 1}, {"t": "y"}]}, ["a", "c"]),
        ({"$contains": 5}, []),  # an unknown $-key is a field name
    ],
)
def test_filter_dictionaries(flt, expected):
    db = kovadb.open(":memory:", dimensions=2)
    db.set(ids=["a", "b", "c", "d"], vectors=[[0, 0]] * 4,
           metadatas=[{"k": 1, "tags": ["p", "q"]}, {"k": 2, "t": "x"}, {"k": 2.0, "t": "y"},
                      {"k": 3}])
    matched = sorted(i for i in "abcd" if db.count({"$and": [flt, {"k": {"$eq": db.get(i)["metadata"]["k"]}}]}) == 1)
    assert matched == expected


@pytest.mark.parametrize(
    "flt, exc, message",
    [
        ({"k": {"$EQ": 1}}, ValueError, "Unknown filter operator: \\$EQ"),
        ({"k": {"a": 1}}, ValueError, "Unknown filter operator: a"),
        ({"k": {"$and": []}}, ValueError, "Unknown filter operator: \\$and"),
        ({"$or": [5]}, ValueError, "Each \\$or element must be a dict"),
        ({"$and": [5]}, ValueError, "Each \\$and element must be a dict"),
        ({"$or": 5}, ValueError, "\\$or must be an array of filters"),
        ({"k": {"$in": (1,)}}, TypeError, "'tuple' object cannot be cast as 'list'"),
        ({"k": {"$gt": "x"}}, TypeError, "real number"),
        ({"k": {"$gt": 10**400}}, OverflowError, "too large"),
        ({"k": {"$contains": 5}}, TypeError, "cannot be cast as 'str'"),
        ({1: 2}, TypeError, "'int' object cannot be cast as 'str'"),
    ],
)
def test_filter_errors(flt, exc, message):
    db = kovadb.open(":memory:", dimensions=2)
    db.set("a", [0, 0], {"k": 1})
    with pytest.raises(exc, match=message):
        db.count(flt)


def test_deeply_nested_filter_is_refused():
    flt = {}
    for _ in range(1000):
        flt = {"$and": [flt]}
    db = kovadb.open(":memory:", dimensions=2)
    with pytest.raises(RecursionError):
        db.count(flt)


def test_iteration(db):
    assert list(db.ids()) == [] and list(db) == [] and db.items() == []
    db.set(ids=["a", "b", "c"], vectors=[[1, 0, 0], [0, 1, 0], [0, 0, 1]])
    db.set("nm", [1, 1, 1])
    it = db.ids()
    assert iter(it) is it and type(it).__name__ == "VectorDatabaseIdIterator"
    assert next(it) == "a"
    db.delete(["b"])
    db.set("late", [0, 0, 0])
    assert list(it) == ["c", "nm"]
    with pytest.raises(StopIteration):
        next(it)
    items = db.items()
    assert [r["id"] for r in items] == ["a", "c", "nm", "late"]
    records = list(db)
    assert type(iter(db)).__name__ == "VectorDatabaseIterator"
    assert [r["id"] for r in records] == ["a", "c", "nm", "late"]
    assert records[0]["metadata"] == {}
    with pytest.raises(TypeError):
        type(iter(db))()
    with pytest.raises(TypeError):
        kovadb.VectorDatabaseIdIterator()


def test_close_mid_iteration_ends_loop():
    db = kovadb.open(":memory:", dimensions=1)
    db.set(ids=[str(i) for i in range(10)], vectors=[[float(i)] for i in range(10)])
    seen = []
    for rec in db:
        seen.append(rec["id"])
        if len(seen) == 3:
            db.close()
    assert seen == ["0", "1", "2"]
    assert db.count() == 0 and db.get("0") is None and db.delete(["0"]) == 0


def test_iterator_keeps_store_alive():
    db = kovadb.open(":memory:", dimensions=1)
    db.set(ids=["a", "b"], vectors=[[1.0], [2.0]])
    it = db.ids()
    del db
    assert list(it) == ["a", "b"]
