"""The module surface: registration, import behaviour, argument binding."""

import importlib
import inspect
import math
import sys

import pytest

import kovadb
from kovadb import kovadb as native

BENCH = (
    "_bench_sq8_via_storage",
    "_bench_sq8_decomposed",
    "_bench_sq8_via_closure",
    "_bench_fp32_decomposed",
)


def test_reimport_returns_same_module():
    before = sys.modules.pop("kovadb.kovadb")
    try:
        again = importlib.import_module("kovadb.kovadb")
        assert again is before
    finally:
        sys.modules["kovadb.kovadb"] = before
    assert len(native.__all__) == len(set(native.__all__))
    for name in BENCH:
        assert name in native.__all__
    # Registration order of the benchmark functions.
    positions = [native.__all__.index(n) for n in BENCH]
    assert positions == sorted(positions)


@pytest.mark.parametrize("name", BENCH)
def test_bench_signature_and_doc(name):
    fn = getattr(kovadb, name)
    # CPython splits "name(sig)\n--\n\n" off the docstring into __text_signature__.
    assert fn.__text_signature__ == "(dim, n_vectors, n_iterations)"
    assert fn.__doc__.startswith("Benchmark ")
    assert str(inspect.signature(fn)) == "(dim, n_vectors, n_iterations)"


@pytest.mark.parametrize("name", BENCH)
def test_bench_results(name):
    fn = getattr(kovadb, name)
    # Below 256 vectors the quantised storage is untrained; at 256 and more it is trained.
    for n in (10, 255, 256, 300):
        ns = fn(16, n, 3)
        assert ns > 0 and math.isfinite(ns)
    assert fn(dim=8, n_vectors=10, n_iterations=5) > 0
    # Nothing timed: elapsed / 0.
    r = fn(8, 10, 0)
    assert math.isinf(r) or math.isnan(r)
    r = fn(8, 0, 4)
    assert math.isinf(r) or math.isnan(r)


@pytest.mark.parametrize("name", BENCH)
def test_bench_argument_errors(name):
    fn = getattr(kovadb, name)
    # Each function names itself, whichever of them ran first.
    for missing in (lambda: fn(8, 10), lambda: fn(8, 10, 1, extra=2)):
        with pytest.raises(TypeError, match=rf"^{name}\(\)"):
            missing()
    with pytest.raises(TypeError, match="argument 'dim'"):
        fn("8", 10, 1)
    with pytest.raises(TypeError, match="argument 'n_iterations'"):
        fn(8, 10, 1.5)
    with pytest.raises(OverflowError, match="n_vectors"):
        fn(8, -1, 1)
    with pytest.raises(OverflowError):
        fn(8, 2**70, 1)
    with pytest.raises(TypeError):
        fn(8, 10)
    with pytest.raises(TypeError):
        fn(8, 10, 1, 2)
    with pytest.raises(TypeError):
        fn(8, 10, 1, extra=2)
    with pytest.raises(TypeError):
        fn(8, 10, dim=1)


@pytest.mark.parametrize("name", BENCH[:3])
def test_sq8_bench_with_zero_dimension_raises(name):
    with pytest.raises(RuntimeError):
        getattr(kovadb, name)(0, 256, 1)


def test_fp32_bench_zero_dimension_is_fine():
    assert kovadb._bench_fp32_decomposed(0, 300, 1) >= 0


@pytest.mark.parametrize("name", BENCH)
def test_bench_too_large_raises_memory_error(name):
    with pytest.raises(MemoryError):
        getattr(kovadb, name)(2**40, 2**40, 1)
