"""The text index stays in step with the records through killed processes and full disks:
every live record is found by its own text, and no deleted or replaced text is found."""

import os
import textwrap
from concurrent.futures import ThreadPoolExecutor

import pytest

import kovadb

# Opens the store (churn_trial's open_retrying), prints what text_problems finds out of step
# as one JSON line, then "ready", then writes, deletes, flushes, compacts and searches at
# random until it is killed. Every text holds "common" and a token of its own, which the
# record's metadata names.
CHURN = textwrap.dedent("""
    db = open_retrying(path, dimensions=4)
    db.enable_text_search()
    problems = text_problems(db, lambda rid: db.get(rid)["metadata"]["tok"])
    print(json.dumps(problems), flush=True)
    print("ready", flush=True)

    rng = random.Random(seed)
    for step in range(10**9):
        rid = f"r{rng.randrange(40)}"
        roll = rng.random()
        if roll < 0.55:
            token = f"tok{seed}x{step}"
            db.set([{"id": rid, "vector": [rng.random() for _ in range(4)],
                     "text": f"common {token}", "metadata": {"tok": token}}])
        elif roll < 0.7:
            db.delete([rid])
        elif roll < 0.85:
            db.search_text("common", 3)
        elif roll < 0.95:
            db.flush()
        else:
            db.compact()
""")


def test_killed_text_writers_leave_the_text_index_in_step(tmp_path, kill_loop):
    assert kill_loop(CHURN, str(tmp_path / "db"), 6, 0) == []


@pytest.mark.slow
def test_killed_text_writers_leave_the_text_index_in_step_many_times(tmp_path, kill_loop):
    chains = 4
    with ThreadPoolExecutor(2) as pool:
        runs = [pool.submit(kill_loop, CHURN, str(tmp_path / f"db{c}"), 250, 1000 * (c + 1))
                for c in range(chains)]
        failures = [f for run in runs for f in run.result()]
    assert failures == []


def ids(hits):
    return [h["id"] for h in hits]


@pytest.fixture
def run_child(run_killed):
    """run_child(code, killed) runs `code` in a child, which then kills itself with SIGKILL when
    `killed` (no flush, no destructors); returns its output lines. FULL_DISK() in the code makes
    every later write that extends a file fail, as on a full disk; ROOMY() undoes it."""
    return lambda code, killed: run_killed(CHILD_PRELUDE + textwrap.dedent(code), killed=killed,
                                           timeout=300).splitlines()


CHILD_PRELUDE = textwrap.dedent("""
    import os, resource, signal
    import kovadb
    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    SOFT, HARD = resource.getrlimit(resource.RLIMIT_FSIZE)
    def FULL_DISK():
        resource.setrlimit(resource.RLIMIT_FSIZE, (0, HARD))
    def ROOMY():
        resource.setrlimit(resource.RLIMIT_FSIZE, (SOFT, HARD))
    def ids(hits):
        return [h["id"] for h in hits]
""")


def test_text_search_commits_the_text_index_only(tmp_path):
    path = str(tmp_path / "db")
    db = kovadb.open(path, dimensions=4)
    db.set([{"id": f"b{i}", "vector": [i, 1, 2, 3], "text": f"base word{i}"} for i in range(300)])
    db.flush()
    data_size = os.path.getsize(path + ".kova")
    log_size = os.path.getsize(path + ".wal")
    db.set([{"id": "new", "vector": [9, 9, 9, 9], "text": "fresh arrival"}])
    db.delete(["b7"])
    assert ids(db.search_text("fresh", 3)) == ["new"]
    assert db.search_text("word7", 3) == []
    assert ids(db.search_hybrid([9, 9, 9, 9], "arrival", 1)) == ["new"]
    # No checkpoint: the data file is as the flush left it, and the log keeps both writes.
    assert os.path.getsize(path + ".kova") == data_size
    assert os.path.getsize(path + ".wal") > log_size
    db.flush()
    assert os.path.getsize(path + ".wal") <= log_size


def test_text_search_on_a_full_disk_answers_from_the_last_commit(tmp_path, run_child):
    path = str(tmp_path / "db")
    out = run_child(f"""
        db = kovadb.open({path!r}, dimensions=3)
        db.set([{{"id": "old", "vector": [1, 0, 0], "text": "committed words"}}])
        db.flush()
        db.set([{{"id": "new", "vector": [0, 1, 0], "text": "pending words"}}])
        FULL_DISK()
        print(ids(db.search_text("words", 5)), ids(db.search_hybrid([0, 1, 0], "words", 5)))
        for _ in range(2):
            try:
                db.flush()
                print("flushed")
            except RuntimeError as e:
                print("flush failed", "File too large" in str(e))
            ROOMY()  # once there is room, the next commit holds every text
        print(sorted(ids(db.search_text("words", 5))))
    """, killed=True)
    assert out == ["['old'] ['old', 'new']", "flush failed True", "flushed", "['new', 'old']"]
    db = kovadb.open(path, dimensions=3)
    db.flush()
    assert sorted(ids(db.search_text("words", 5))) == ["new", "old"]
    assert ids(db.search_text("pending", 5)) == ["new"]


def test_a_store_opens_when_queueing_its_replayed_texts_fails(tmp_path, run_child):
    path = str(tmp_path / "db")
    # More texts in the log than the text writer's channel holds: queueing them fails for sure
    # once the writer cannot write its files.
    n = 12000
    run_child(f"""
        db = kovadb.open({path!r}, dimensions=2)
        db.set([{{"id": "old", "vector": [1, 0], "text": "committed words"}}])
        db.flush()
        db.set([{{"id": f"r{{i}}", "vector": [0, i], "text": f"tok{{i}} words"}}
                for i in range({n})])
    """, killed=True)
    out = run_child(f"""
        FULL_DISK()
        db = kovadb.open({path!r}, dimensions=2)
        print(len(db), db.get("r5")["vector"], ids(db.search_text("committed", 5)))
        try:
            db.flush()
            print("flushed")
        except RuntimeError as e:
            print("flush failed")
    """, killed=True)
    assert out == [f"{n + 1} [0.0, 5.0] ['old']", "flush failed"]
    db = kovadb.open(path, dimensions=2)
    db.flush()
    assert len(db.search_text("words", 2 * n)) == n + 1
    assert all(ids(db.search_text(f"tok{i}", 3)) == [f"r{i}"] for i in range(0, n, 997))
