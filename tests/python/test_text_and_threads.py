"""Text-search methods on databases without a text index, the sub-interpreter refusal, and
several Python threads using one handle at once."""

import subprocess
import sys
import threading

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


class Sneaky:
    """A number whose float conversion runs Python code (and so may switch threads)."""

    def __init__(self, value):
        self.value = value

    def __float__(self):
        sum(range(100))
        return float(self.value)


def test_threads_do_not_deadlock():
    db = kovadb.open(":memory:", dimensions=8)
    rng = np.random.default_rng(0)
    db.set(ids=[f"s{i}" for i in range(300)], vectors=rng.standard_normal((300, 8)),
           metadatas=[{"v": i} for i in range(300)])
    errors = []

    def run(fn):
        try:
            for i in range(60):
                fn(i)
        except Exception as e:  # pragma: no cover - reported below
            errors.append(e)

    jobs = [
        lambda i: db.search(np.ones(8, np.float32), 5, filter={"v": {"$gte": Sneaky(10)}}),
        lambda i: db.search_batch(np.ones((4, 8), np.float32), 3),
        lambda i: db.set(f"w{i}", [float(i)] * 8, {"v": Sneaky(1)}),
        lambda i: db.set(ids=[f"b{i}"], vectors=[[1.0] * 8]),
        lambda i: (db.get_batch(["s1", "w1"]), db.items() if i % 20 == 0 else None),
        lambda i: (len(db), db.count({"v": 1}), list(db.ids())[:1]),
    ]
    threads = [threading.Thread(target=run, args=(job,), daemon=True) for job in jobs]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=120)
    assert not any(t.is_alive() for t in threads), "deadlock"
    assert not errors, errors
