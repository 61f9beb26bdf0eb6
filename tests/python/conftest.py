"""Fixtures shared by the suites, and the `slow` mark: long cases stay out of the default run;
`--run-slow` (or a mark expression naming `slow`) runs them."""

import json
import os
import random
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


# What a churn script starts with: the modules it uses, `path` and `seed` from its arguments,
# open_retrying(), which opens the store while a killed owner's lock lingers, and
# text_problems(), the check each child makes of what the last one left.
CHURN_PRELUDE = textwrap.dedent("""
    import json, random, sys, time
    import kovadb

    path, seed = sys.argv[1], int(sys.argv[2])

    def open_retrying(path, **options):
        deadline = time.monotonic() + 10
        while True:
            try:
                return kovadb.open(path, **options)
            except RuntimeError as error:
                if "locked" not in str(error) or time.monotonic() > deadline:
                    raise
                time.sleep(0.02)

    # What is out of step between the records and their texts: each live record must be
    # found alone by its token (token_of(id)) and by its id, and "common", which every text
    # holds, must find exactly the live records.
    def text_problems(db, token_of):
        problems = []
        live = sorted(db.ids())
        for rid in live:
            for query in (token_of(rid), f'id:"{rid}"'):
                found = [h["id"] for h in db.search_text(query, 5)]
                if found != [rid]:
                    problems.append(f"{rid}: {query} finds {found}")
        everything = sorted(h["id"] for h in db.search_text("common", 100000))
        if everything != live:
            problems.append(f"common finds {everything}, live {live}")
        return problems
""")


def churn_trial(script, path, seed, rng):
    """Runs CHURN_PRELUDE and `script` in a child that prints what it finds out of step in the
    store at `path` as one JSON line, then "ready", then changes the store until it is killed,
    at a random moment within 0.25 s; returns what the child found."""
    child = subprocess.Popen([sys.executable, "-c", CHURN_PRELUDE + script, path, str(seed)],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, cwd="/")
    try:
        problems = child.stdout.readline()
        ready = child.stdout.readline()
        if ready.strip() != "ready":
            child.kill()
            raise AssertionError(f"the child did not start: {child.stderr.read()}")
        time.sleep(rng.uniform(0, 0.25))
        child.send_signal(signal.SIGKILL)
        child.wait(timeout=60)
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
    assert child.returncode == -signal.SIGKILL, child.stderr.read()
    child.stdout.close()
    child.stderr.close()
    return json.loads(problems)


def churn_kill_loop(script, path, trials, first_seed):
    """Chains `trials` killed children of `script` over one store; each checks what the last
    one left, and one more checks the last. Returns the (seed, problems) of each child that
    found something out of step."""
    rng = random.Random(first_seed)
    failures = []
    for seed in range(first_seed, first_seed + trials):
        problems = churn_trial(script, path, seed, rng)
        if problems:
            failures.append((seed, problems[:5]))
    problems = churn_trial(script, path, first_seed + trials, random.Random(0))
    if problems:
        failures.append(("last", problems[:5]))
    return failures


@pytest.fixture
def kill_loop():
    """kill_loop(script, path, trials, first_seed): churn_kill_loop, for the crash suites."""
    return churn_kill_loop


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


@pytest.fixture
def small_tmpfs(tmp_path):
    """small_tmpfs(mib) mounts a tmpfs of `mib` MiB on a fresh directory and returns its path;
    the test is skipped where none can be mounted (that needs root). Unmounted at the end."""
    mounted = []

    def mount(mib):
        mount_point = tmp_path / f"tmpfs{len(mounted)}"
        mount_point.mkdir()
        if os.geteuid() != 0:
            pytest.skip("mounting a tmpfs needs root")
        done = subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={mib}m", "tmpfs",
                               str(mount_point)], capture_output=True, text=True)
        if done.returncode != 0:
            pytest.skip(f"no tmpfs can be mounted: {done.stderr.strip()}")
        mounted.append(mount_point)
        return mount_point

    yield mount
    for mount_point in mounted:
        subprocess.run(["umount", "-l", str(mount_point)], check=False)
