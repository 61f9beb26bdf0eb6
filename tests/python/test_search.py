"""Vector search through the handle: argument checks, query forms, the automatic index build,
batch search, and recall against exact search."""

import gc
import math
import os

import numpy as np
import pytest

import kovadb


def exact(vecs, q, k):
    d = np.sqrt(((vecs - q) ** 2).sum(axis=1))
    return [f"v{i}" for i in np.argsort(d, kind="stable")[:k]]


@pytest.mark.parametrize(
    "kwargs, message",
    [
        ({"k": 0, "query": "junk"}, "k must be greater than 0"),
        ({"k": 5, "ef": 4}, r"ef \(4\) must be >= k \(5\)"),
        ({"k": 1, "max_distance": -0.5}, "max_distance must be non-negative"),
        ({"k": 1, "query": [1, None]}, "query must be a list of floats or 1D numpy array"),
        ({"k": 1, "query": "abc"}, "query must be a list of floats"),
        ({"k": 1, "query": np.ones((2, 2), np.float32)}, "query must be a list of floats"),
        ({"k": 1, "query": np.ones(16, np.float32)[::2]},
         "Invalid numpy array: The given array is not contiguous"),
        ({"k": 1, "query": [1.0, 2.0, 3.0]}, "Query dimension mismatch: expected 8, got 3"),
    ],
)
def test_search_errors(kwargs, message, make_db):
    db, _ = make_db(10)
    kwargs.setdefault("query", [0.0] * 8)
    with pytest.raises(ValueError, match=message):
        db.search(**kwargs)


def test_search_argument_types(make_db):
    db, _ = make_db(5)
    with pytest.raises(OverflowError):
        db.search([0.0] * 8, -1)
    with pytest.raises(TypeError, match="argument 'filter'"):
        db.search([0.0] * 8, 1, filter=[1])
    with pytest.raises(TypeError, match="argument 'max_distance'"):
        db.search([0.0] * 8, 1, max_distance="x")
    empty = kovadb.open(":memory:")
    with pytest.raises(ValueError, match="Query dimension mismatch: expected 128, got 3"):
        empty.search([1, 2, 3], 1)


def test_query_forms_agree(make_db):
    db, vecs = make_db(50)
    q = vecs[3]
    as_list = db.search(q.tolist(), 5)
    assert [h["id"] for h in db.search(q, 5)] == [h["id"] for h in as_list]
    assert [h["id"] for h in db.search(q.astype(np.float64), 5)] == [h["id"] for h in as_list]
    assert [h["id"] for h in db.search(tuple(q.tolist()), 5, ef=5)] == [h["id"] for h in as_list]
    assert as_list[0]["id"] == "v3" and as_list[0]["distance"] == 0.0
    assert set(as_list[0]) == {"id", "distance", "metadata"}
    assert as_list[0]["metadata"] == {"i": 3, "even": False}
    assert [h["id"] for h in db.search(q, 5, max_distance=0.0)] == ["v3"]
    assert db.search(q, 5, max_distance=math.nan) == []


def test_small_store_is_exact_and_filtered(make_db):
    db, vecs = make_db(100)
    q = np.zeros(8, np.float32)
    assert [h["id"] for h in db.search(q, 10)] == exact(vecs, q, 10)
    hits = db.search(q, 10, filter={"even": True})
    assert all(h["metadata"]["even"] for h in hits)
    evens = vecs[::2]
    want = [f"v{2 * int(i[1:])}" for i in exact(evens, q, 10)]
    assert [h["id"] for h in hits] == want
    assert len(db) == 100


def test_index_built_at_101_and_recall(make_db):
    # A batch builds the index of an empty store itself, so the build before a search is
    # reached only by a store that holds records without an index: after merge_from whose
    # rebuild was refused (graph parameters that cannot build: ef_construction below the
    # default m). Searches then scan below 101 live records and build first from 101 on.
    rng = np.random.default_rng(2)
    vecs = rng.standard_normal((101, 16)).astype(np.float32)
    bare = kovadb.open(":memory:", dimensions=16, quantization=True, ef_construction=4)
    src = kovadb.open(":memory:", dimensions=16)
    src.set(ids=[f"v{i}" for i in range(100)], vectors=vecs[:100])
    with pytest.raises(RuntimeError, match="Segment rebuild failed"):
        bare.merge_from(src)
    q = vecs[100]
    assert len(bare) == 100
    assert [h["id"] for h in bare.search(q, 10)] == exact(vecs[:100], q, 10)
    assert bare.search_batch([q], 10) == [bare.search(q, 10)]
    src.set("v100", vecs[100])
    with pytest.raises(RuntimeError, match="Segment rebuild failed"):
        bare.merge_from(src)
    assert len(bare) == 101
    for search in (lambda: bare.search(q, 10), lambda: bare.search_batch([q], 10),
                   lambda: bare._debug_search_timing(q, 10)):
        with pytest.raises(RuntimeError, match="Segment rebuild failed: Invalid parameters"):
            search()
    bare.delete(["v100"])
    assert [h["id"] for h in bare.search(q, 10)] == exact(vecs[:100], q, 10)

    # Recall of the index a batch builds.
    db, vecs = make_db(2000, d=16, seed=1)
    rng = np.random.default_rng(7)
    queries = rng.standard_normal((50, 16)).astype(np.float32)
    found = 0
    for q in queries:
        got = {h["id"] for h in db.search(q, 10)}
        found += len(got & set(exact(vecs, q, 10)))
    assert found / 500 >= 0.9
    assert len(db) == 2000


def test_search_batch(make_db):
    db, vecs = make_db(500, seed=3)
    q = np.random.default_rng(5).standard_normal((20, 8)).astype(np.float32)
    batch = db.search_batch(q, 5)
    assert len(batch) == 20
    assert batch == [db.search(row, 5) for row in q]
    assert db.search_batch(np.asfortranarray(q), 5) == batch
    assert db.search_batch(q.tolist(), 5, ef=50) == db.search_batch(q, 5, ef=50)
    assert db.search_batch([], 3) == []
    assert db.search_batch(np.zeros((0, 8), np.float32), 3) == []
    with pytest.raises(ValueError, match="queries must be a 2D numpy array or list of lists"):
        db.search_batch(np.zeros(8, np.float32), 3)
    with pytest.raises(ValueError, match="2D array must be contiguous"):
        db.search_batch(np.zeros((4, 16), np.float32)[:, ::2], 3)
    with pytest.raises(ValueError, match="k must be greater than 0"):
        db.search_batch(q, 0)
    bad = q.tolist()
    bad[2] = [1.0, 2.0]
    bad[5] = [1.0, 2.0, 3.0]
    with pytest.raises(ValueError, match="expected 8, got 2"):
        db.search_batch(bad, 3)


def test_large_search_batch_matches_single_searches(make_db):
    # Large batches build their results while later queries are still searched.
    db, vecs = make_db(600, seed=4)
    db.set(ids=[f"n{i}" for i in range(50)], vectors=vecs[:50] + 0.01)  # records without metadata
    q = np.random.default_rng(6).standard_normal((300, 8)).astype(np.float32)
    batch = db.search_batch(q, 7, ef=40)
    assert len(batch) == 300
    assert batch == [db.search(row, 7, ef=40) for row in q]
    assert any(h["metadata"] == {} for r in batch for h in r)
    bad = q.tolist()
    bad[100] = [1.0, 2.0]
    bad[250] = [1.0, 2.0, 3.0]
    with pytest.raises(ValueError, match="expected 8, got 2"):
        db.search_batch(bad, 3)
    assert db.search_batch(q, 7, ef=40) == batch
    # Hits without metadata share nothing: changing one result's dict leaves the others {}.
    empty = [h for r in batch for h in r if h["metadata"] == {}]
    empty[0]["metadata"]["changed"] = True
    assert all(h["metadata"] == {} for h in empty[1:])


@pytest.mark.parametrize("enabled", [True, False])
def test_search_batch_leaves_the_garbage_collector_as_it_was(enabled, make_db):
    db, _ = make_db(300, seed=8)
    q = np.random.default_rng(9).standard_normal((200, 8)).astype(np.float32)
    bad = q.tolist()
    bad[150] = [1.0]
    try:
        gc.enable() if enabled else gc.disable()
        for queries in (q, q[:5]):
            assert len(db.search_batch(queries, 5)) == len(queries)
            assert gc.isenabled() == enabled
        for queries in (bad, bad[148:152]):
            with pytest.raises(ValueError, match="expected 8, got 1"):
                db.search_batch(queries, 5)
            assert gc.isenabled() == enabled
    finally:
        gc.enable()


def test_large_search_batches_beside_a_writer(make_db):
    import threading
    db, vecs = make_db(400, seed=8)
    q = np.random.default_rng(9).standard_normal((200, 8)).astype(np.float32)
    stop = threading.Event()

    def write():
        i = 0
        while not stop.is_set():
            db.set(f"w{i % 50}", vecs[i % 400].tolist(), {"w": i})
            i += 1

    writer = threading.Thread(target=write)
    writer.start()
    try:
        for _ in range(20):
            result = db.search_batch(q, 5)
            assert len(result) == 200 and all(1 <= len(r) <= 5 for r in result)
    finally:
        stop.set()
        writer.join()


def test_debug_search_timing(make_db):
    db, vecs = make_db(50)
    t = db._debug_search_timing(vecs[0], 3)
    assert set(t) == {"search_per_call_us", "hnsw_per_call_us", "hnsw_tight_per_call_us",
                      "overhead_per_call_us", "gil_overhead_per_call_us", "n_iterations", "is_sq8"}
    assert t["n_iterations"] == 100.0 and t["is_sq8"] == 0.0
    z = db._debug_search_timing(vecs[0], 3, 0)
    assert z["n_iterations"] == 0.0
    # Failing timed calls are swallowed.
    db._debug_search_timing([1.0, 2.0], 3, 2)
    with pytest.raises(TypeError, match="n_iterations"):
        db._debug_search_timing(vecs[0], 3, None)


@pytest.mark.parametrize("metric", ["l2", "cosine", "dot"])
def test_recall_on_clustered_records(metric):
    rng = np.random.default_rng(11)
    n, d = 20000, 64
    centers = rng.standard_normal((40, d)).astype(np.float32)
    data = (centers[rng.integers(0, 40, n)] + 0.4 * rng.standard_normal((n, d))).astype(np.float32)
    queries = (centers[rng.integers(0, 40, 100)] +
               0.4 * rng.standard_normal((100, d))).astype(np.float32)
    db = kovadb.open(":memory:", dimensions=d, metric=metric)
    db.set(ids=[str(i) for i in range(n)], vectors=data,
           metadatas=[{"c": int(i % 7)} for i in range(n)])
    if metric == "l2":
        dist = ((queries[:, None, :] - data[None, :, :]) ** 2).sum(-1)
    elif metric == "cosine":
        dn = data / np.linalg.norm(data, axis=1, keepdims=True)
        qn = queries / np.linalg.norm(queries, axis=1, keepdims=True)
        dist = 1 - qn @ dn.T
    else:
        dist = -(queries @ data.T)
    truth = np.argsort(dist, axis=1, kind="stable")[:, :10]
    single = [db.search(q, 10) for q in queries]
    assert db.search_batch(queries, 10) == single
    recall = np.mean([len({int(h["id"]) for h in hits} & set(truth[i].tolist())) / 10
                      for i, hits in enumerate(single)])
    assert recall >= 0.95
    # A filtered search over segments is exact: it equals a Python evaluation of the filter.
    mask = np.array([i % 7 == 3 for i in range(n)])
    for qi in range(5):
        hits = db.search(queries[qi], 10, filter={"c": 3})
        cand = np.where(mask)[0]
        want = cand[np.argsort(dist[qi][cand], kind="stable")[:10]]
        assert [int(h["id"]) for h in hits] == want.tolist()


def exact_ids(data, queries, mask, k):
    idx = np.flatnonzero(mask)
    sub = data[idx]
    d = (queries ** 2).sum(1)[:, None] - 2 * queries @ sub.T + (sub ** 2).sum(1)[None, :]
    return [set(idx[row].tolist()) for row in np.argsort(d, axis=1, kind="stable")[:, :k]]


def recall_of(results, truths):
    return np.mean([len({int(h["id"]) for h in r} & t) / len(t) for r, t in zip(results, truths)])


@pytest.fixture(scope="module")
def random_graph_store(tmp_path_factory):
    # Random 32-d vectors are hard for a graph walk; reopened, the store walks one graph.
    rng = np.random.default_rng(5)
    n, d = 20000, 32
    data = rng.standard_normal((n, d)).astype(np.float32)
    u = rng.integers(0, 1000, n)
    path = str(tmp_path_factory.mktemp("graph") / "db")
    db = kovadb.open(path, dimensions=d)
    db.set(ids=[str(i) for i in range(n)], vectors=data,
           metadatas=[{"u": int(x), "x0": float(v[0])} for x, v in zip(u, data)])
    db.flush()
    db.close()
    db = kovadb.open(path)
    yield db, data, u
    db.close()


@pytest.mark.parametrize("flt, select", [
    # Matches on the far side of the first axis, queried from the near side.
    ({"x0": {"$gt": 0.6}}, lambda data, u: data[:, 0] > 0.6),
    ({"u": {"$lt": 50}}, lambda data, u: u < 50),
    ({"u": {"$lt": 200}}, lambda data, u: u < 200),
    ({"u": {"$lt": 390}}, lambda data, u: u < 390),
    ({"u": {"$lt": 500}}, lambda data, u: u < 500),
    ({"u": {"$lt": 900}}, lambda data, u: u < 900),
])
def test_filtered_graph_search_keeps_its_recall(random_graph_store, flt, select):
    db, data, u = random_graph_store
    rng = np.random.default_rng(9)
    queries = rng.standard_normal((60, data.shape[1])).astype(np.float32)
    queries[:, 0] = -1.5
    truths = exact_ids(data, queries, select(data, u), 10)
    results = [db.search(q, 10, filter=flt) for q in queries]
    assert all(len(r) == 10 for r in results)
    assert recall_of(results, truths) >= 0.95


@pytest.mark.parametrize("share", [0.5, 0.9])
@pytest.mark.parametrize("graph", [False, True])
def test_deletions_never_leave_a_search_short(share, graph):
    rng = np.random.default_rng(3)
    n, d = 20000, 32
    data = rng.standard_normal((n, d)).astype(np.float32)
    queries = rng.standard_normal((60, d)).astype(np.float32)
    db = kovadb.open(":memory:", dimensions=d, **({"m": 16} if graph else {}))
    db.set(ids=[str(i) for i in range(n)], vectors=data)
    dead = rng.permutation(n)[: int(share * n)]
    db.delete([str(i) for i in dead])
    alive = np.ones(n, bool)
    alive[dead] = False
    truths = exact_ids(data, queries, alive, 10)
    for ef in (None, 10, 100):
        kw = {} if ef is None else {"ef": ef}
        results = [db.search(q, 10, **kw) for q in queries]
        assert all(len(r) == 10 for r in results), ef
        assert db.search_batch(queries, 10, **kw) == results
        if ef is None:
            assert recall_of(results, truths) >= 0.95
    # Fewer live records than k: every one of them.
    db.delete([str(i) for i in np.flatnonzero(alive)[3:]])
    assert len(db.search(queries[0], 10)) == 3


def _nested(levels):
    value = "leaf é"
    for _ in range(levels):
        value = {"k": [value]}
    return value


# Metadata of every kind of value and every width of str storage; the last one nests deeper
# than results convert ahead of taking the interpreter lock.
RESULT_METADATA = [
    None,
    {},
    {"text": "plain ascii words"},
    {"text": "café naïve words", "n": -5, "u": 2**63 - 1, "big": 2**64 - 1, "f": 1.5},
    {"text": "euro € words", "t": True, "fa": False, "z": None, "l": [1, [2.5, {"x": "é"}], []]},
    {"text": "emoji 😀 words", "e": "", "nul": "a\x00b", "latin": "ÿ", "d": {"a": {"b": "c"}}},
    {"text": "deep words", "deep": _nested(100)},
]


def _typed(value):
    """A value with the type of every part, so that 1 and 1.0 or True and 1 differ."""
    if isinstance(value, dict):
        return {k: _typed(v) for k, v in value.items()}
    if isinstance(value, list):
        return [_typed(v) for v in value]
    return (type(value), value)


@pytest.mark.parametrize("search", ["search", "search_batch", "search_batch_64", "search_text",
                                    "search_hybrid", "search_hybrid_subscores"])
def test_result_dicts_carry_the_stored_metadata(search):
    db = kovadb.open(":memory:", dimensions=3)
    db.enable_text_search()
    ids = [f"r{i}" for i in range(len(RESULT_METADATA))] + ["idé€😀"]
    items = []
    for i, rid in enumerate(ids):
        meta = dict(RESULT_METADATA[i] or {}) if i < len(RESULT_METADATA) else {}
        item = {"id": rid, "vector": [float(i), 1.0, 0.5],
                "text": meta.pop("text", "unicode id words")}
        if i < len(RESULT_METADATA) and RESULT_METADATA[i] is not None:
            item["metadata"] = meta
        items.append(item)
    db.set(items)
    q = [1.0, 1.0, 1.0]
    k = len(ids)
    lists = {
        "search": lambda: [db.search(q, k)],
        "search_batch": lambda: db.search_batch([q] * 3, k),
        "search_batch_64": lambda: db.search_batch([q] * 64, k),
        "search_text": lambda: [db.search_text("words", k)],
        "search_hybrid": lambda: [db.search_hybrid(q, "words", k)],
        "search_hybrid_subscores": lambda: [db.search_hybrid(q, "ascii", k, subscores=True)],
    }[search]()
    score = {"search": "distance", "search_batch": "distance",
             "search_batch_64": "distance"}.get(search, "score")
    keys = ["id", score, "metadata"] + (["keyword_score", "semantic_score"]
                                        if search.endswith("subscores") else [])
    for hits in lists:
        assert len(hits) >= 2
        for hit in hits:
            assert list(hit) == keys and type(hit["id"]) is str and type(hit[score]) is float
            assert _typed(hit["metadata"]) == _typed(db.get(hit["id"])["metadata"])
            for sub in keys[3:]:
                assert hit[sub] is None or type(hit[sub]) is float
        assert lists[0] == hits
    if search == "search_hybrid_subscores":
        assert any(hit["keyword_score"] is None for hit in lists[0])


# Numbers that are equal as doubles and apart as JSON values (3 and 3.0, 0 and -0.0, 2**53 and
# 2**53 + 1), with the field's neighbours, a string where numbers are indexed and records
# without the field or without metadata.
B53 = 2**53
EQUAL_AS_DOUBLES = [
    ("i3", {"b": 3, "c": 1}), ("f3", {"b": 3.0, "c": 1}), ("f3c", {"b": 3.0, "c": 1.0}),
    ("i0", {"b": 0, "c": -1}), ("nz", {"b": -0.0, "c": -1}), ("pz", {"b": 0.0, "c": 2}),
    ("p53", {"b": B53, "c": 5}), ("p53f", {"b": float(B53), "c": 5}),
    ("p53p1", {"b": B53 + 1, "c": -2}), ("i2", {"b": 2, "c": 0}), ("i4", {"b": 4, "c": 1}),
    ("f25", {"b": 2.5, "c": 3}), ("s3", {"b": "3", "c": 1}), ("onlyc", {"c": 1}),
    ("none", None),
]

# (filter, what a search selects, what count() and delete_by_filter() select when that differs).
# A search takes numeric equality from the metadata index (by double value) where the index
# answers a filter without $lt and $gt; everything else selects by JSON equality.
MIXED_FILTERS = [
    ({"b": 3, "c": {"$gt": 0}}, "i3", None),
    ({"b": 3.0, "c": {"$gt": 0}}, "f3 f3c", None),
    ({"$or": [{"b": 3}, {"c": {"$lt": 0}}]}, "i0 i3 nz p53p1", None),
    ({"b": {"$in": [3, 0]}, "c": {"$lt": 10}}, "i0 i3", None),
    ({"b": -0.0, "c": {"$lt": 10}}, "nz pz", None),
    ({"b": 0, "c": {"$gt": -10}}, "i0", None),
    ({"b": B53, "c": {"$gt": 0}}, "p53", None),
    ({"b": B53 + 1, "c": {"$lt": 10}}, "p53p1", None),
    ({"b": float(B53), "c": {"$lt": 10}}, "p53f", None),
    ({"b": {"$gt": 2}, "c": 1}, "f3 i3 i4", None),
    ({"b": {"$gt": 2}, "c": 1.0}, "f3c", None),
    ({"$or": [{"b": {"$in": [B53]}}, {"c": {"$gt": 100}}]}, "p53", None),
    ({"$and": [{"b": 3}, {"$or": [{"c": {"$gt": 0}}, {"c": {"$lte": -5}}]}]}, "i3", None),
    ({"$or": [{"b": 3}, {"b": {"$lt": 1}}]}, "i0 i3 nz pz", None),
    ({"b": "3", "c": {"$gt": 0}}, "s3", None),
    ({"b": 3, "c": {"$ne": 5}}, "i3", None),
    # Answered by the index without $lt and $gt: a search takes its numeric equality.
    ({"b": 3.0, "c": {"$gte": 1}}, "f3 f3c i3", "f3 f3c"),
    ({"b": 3, "c": {"$lte": 1}}, "f3 f3c i3", "i3"),
    ({"b": 3}, "f3 f3c i3", "i3"),
    ({"b": {"$in": [0, B53]}}, "i0 nz p53 p53f p53p1 pz", "i0 p53"),
    # Ranges alone.
    ({"b": {"$gt": 2.9, "$lt": 3.1}}, "f3 f3c i3", None),
    ({"b": {"$gt": B53 - 1}}, "p53 p53f p53p1", None),
    ({"b": {"$lt": 0.5, "$gte": -0.0}}, "i0 nz pz", None),
    ({"b": {"$gte": 3}, "c": {"$lte": 1}}, "f3 f3c i3 i4 p53p1", None),
]


@pytest.mark.parametrize("store", ["segments", "reopened graph", "no index"])
def test_mixed_filters_select_as_before(store, tmp_path):
    # Fillers that no filter selects: the stores with a vector index hold more than the 1,000
    # nodes up to which a graph is searched unfiltered, the store without fewer than the 101
    # records from which a search builds an index.
    d = 4
    fillers = store != "no index"
    rows = EQUAL_AS_DOUBLES + ([(f"x{i}", {"f": i}) for i in range(1100)] if fillers else [])
    vecs = np.random.default_rng(1).standard_normal((len(rows), d)).astype(np.float32)
    items = [{"id": rid, "vector": v, **({} if md is None else {"metadata": md})}
             for (rid, md), v in zip(rows, vecs)]
    if store == "reopened graph":
        db = kovadb.open(str(tmp_path / "db"), dimensions=d)
        db.set(items)
        db.flush()
        db.close()
        stored = {name: (tmp_path / name).read_bytes() for name in os.listdir(tmp_path)}

    def make():
        if store == "segments":
            db = kovadb.open(":memory:", dimensions=d)
            db.set(items)
        elif store == "reopened graph":
            # Each store opens its own copy of the flushed files.
            copy = tmp_path / f"copy{len(os.listdir(tmp_path))}"
            copy.mkdir()
            for name, data in stored.items():
                (copy / name).write_bytes(data)
            db = kovadb.open(str(copy / "db"))
        else:
            # A store left without vector index: a merge whose index build is refused.
            db = kovadb.open(":memory:", dimensions=d, quantization=True, ef_construction=4)
            src = kovadb.open(":memory:", dimensions=d)
            src.set(items)
            with pytest.raises(RuntimeError, match="Segment rebuild failed"):
                db.merge_from(src)
        return db

    db = make()
    for flt, searched, counted in MIXED_FILTERS:
        searched = sorted(searched.split())
        counted = searched if counted is None else sorted(counted.split())
        hits = db.search(np.zeros(d, np.float32), len(rows), filter=flt)
        assert sorted(h["id"] for h in hits) == searched, flt
        assert db.count(flt) == len(counted), flt
        other = make()
        assert other.delete_by_filter(flt) == len(counted), flt
        assert sorted(rid for rid, _ in EQUAL_AS_DOUBLES if other.get(rid) is None) == counted
        other.close()
    db.close()
