"""Fixtures shared by the suites, and the `slow` mark: long cases stay out of the default run;
`--run-slow` (or a mark expression naming `slow`) runs them."""

import signal
import subprocess
import sys
import textwrap
import time

import numpy as np
import pytest

import kovadb


def pytest_addoption(parser):
    parser.addoption("--run-slow", action="store_true", help="also run the tests marked slow")


def pytest_configure(config):
    config.addinivalue_line("markers", "slow: a long case, outside the default run")


def pytest_collection_modifyitems(config, items):
    if config.getoption("--run-slow") or "slow" in (config.getoption("-m") or ""):
        return
    skip = pytest.mark.skip(reason="slow: run with --run-slow")
    for item in items:
        if "slow" in item.keywords:
            item.add_marker(skip)


@pytest.fixture
def run_killed():
    """run_killed(code, killed=True, timeout=120) runs `code` in a child Python process, which
    then kills itself with SIGKILL when `killed` (no flush, no destructors); returns what the
    child printed."""
    def run(code, killed=True, timeout=120):
        script = textwrap.dedent(code)
        if killed:
            script += "\nimport os, signal\nos.kill(os.getpid(), signal.SIGKILL)\n"
        child = subprocess.Popen([sys.executable, "-c", script], stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE, text=True, cwd="/")
        try:
            out, err = child.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            child.kill()
            child.communicate()
            raise
        assert child.returncode == (-signal.SIGKILL if killed else 0), err
        if killed:
            wait_for_file_locks_to_go(child.pid)
        return out
    return run


def wait_for_file_locks_to_go(pid, timeout=10.0):
    """Waits until no file lock of process `pid` is left. The kernel can release the locks of
    a killed process a few milliseconds after the process has been reaped, and an open in that
    gap finds the database still locked."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            with open("/proc/locks") as f:
                owners = {line.split()[4] for line in f if len(line.split()) > 4}
        except OSError:
            return  # no lock table to read: nothing to wait for
        if str(pid) not in owners:
            return
        time.sleep(0.005)


@pytest.fixture
def make_db():
    """make_db(n, d=8, seed=0, **options) opens an in-memory store of `n` random vectors "v0".."
    with metadata {"i": i, "even": ...}; returns it and the vectors."""
    def make(n, d=8, seed=0, **kw):
        rng = np.random.default_rng(seed)
        vecs = rng.standard_normal((n, d)).astype(np.float32)
        db = kovadb.open(":memory:", dimensions=d, **kw)
        db.set(ids=[f"v{i}" for i in range(n)], vectors=vecs,
               metadatas=[{"i": i, "even": i % 2 == 0} for i in range(n)])
        return db, vecs
    return make


@pytest.fixture
def text_db():
    """An in-memory store of three records with texts ("a", "b": apples; "c": sky) and one
    without a text or metadata ("plain")."""
    db = kovadb.open(":memory:", dimensions=3)
    db.set([
        {"id": "a", "vector": [0, 0, 0], "text": "red apple pie", "metadata": {"kind": "x"}},
        {"id": "b", "vector": [1, 0, 0], "text": "green apple", "metadata": {"kind": "y"}},
        {"id": "c", "vector": [2, 0, 0], "text": "blue sky"},
    ])
    db.set("plain", [3, 0, 0])  # no text, no metadata
    return db
