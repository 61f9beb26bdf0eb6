"""merge_from brings the texts of the copied records, whatever form the source holds them in,
and a killed process leaves every merged record with its text and no text without its record."""

import inspect
import textwrap
from concurrent.futures import ThreadPoolExecutor

import pytest

import kovadb


def ids(hits):
    return sorted(h["id"] for h in hits)


def three_kinds(db):
    """A text beside object metadata, a text beside metadata that is no object, and a record
    whose metadata an update replaced (its text kept)."""
    db.set([
        {"id": "obj", "vector": [1, 0], "text": "Alpha words", "metadata": {"k": 1}},
        {"id": "list", "vector": [0, 1], "text": "Beta words", "metadata": [1, 2]},
        {"id": "upd", "vector": [1, 1], "text": "Gamma words", "metadata": {"k": 3}},
    ])
    db.update("upd", metadata={"k": 4})


def test_merged_records_bring_every_kind_of_text(tmp_path, run_killed):
    source = kovadb.open(":memory:", dimensions=2)
    three_kinds(source)
    target = kovadb.open(":memory:", dimensions=2)
    assert target.merge_from(source) == 3
    for word, found in (("alpha", ["obj"]), ("beta", ["list"]), ("gamma", ["upd"]),
                        ("words", ["list", "obj", "upd"])):
        assert ids(target.search_text(word, 5)) == found
    assert target.get("list")["metadata"] == [1, 2]
    assert target.get("upd")["metadata"] == {"k": 4}

    # A persistent target logs them: a killed process keeps records and texts.
    path, src = str(tmp_path / "db"), str(tmp_path / "src")
    run_killed(inspect.getsource(three_kinds) + textwrap.dedent(f"""
        import kovadb
        source = kovadb.open({src!r}, dimensions=2)
        source.enable_text_search()
        three_kinds(source)
        db = kovadb.open({path!r}, dimensions=2)
        assert db.merge_from(source) == 3
        assert len(db.search_text("words", 5)) == 3
    """))
    db = kovadb.open(path, dimensions=2)
    assert sorted(db.ids()) == ["list", "obj", "upd"]
    assert ids(db.search_text("words", 5)) == ["list", "obj", "upd"]
    assert ids(db.search_text("beta", 5)) == ["list"]


# Opens the target (churn_trial's open_retrying), prints what text_problems finds out of step
# as one JSON line, then "ready", then merges small sources into it, searches its texts,
# deletes, flushes and compacts at random until it is killed. Every text holds "common" and
# the token "w" + its record id.
CHURN = textwrap.dedent("""
    db = open_retrying(path, dimensions=2)
    db.enable_text_search()
    problems = text_problems(db, lambda rid: "w" + rid)
    print(json.dumps(problems), flush=True)
    print("ready", flush=True)

    rng = random.Random(seed)
    for step in range(10**9):
        source = kovadb.open(":memory:", dimensions=2)
        base = f"s{seed}x{step}x"
        items = []
        for i in range(rng.randrange(1, 12)):
            rid = base + str(i)
            meta = rng.choice([{"n": i}, [i], "m"])
            items.append({"id": rid, "vector": [rng.random(), rng.random()],
                          "text": f"common w{rid}", "metadata": meta})
        source.set(items)
        for item in items[::3]:
            source.update(item["id"], metadata={"replaced": True})
        db.merge_from(source)
        roll = rng.random()
        if roll < 0.5:
            db.search_text("common", 3)
        elif roll < 0.6:
            db.flush()
        elif roll < 0.65:
            db.compact()
        current = list(db.ids())
        if len(current) > 60:
            db.delete(rng.sample(current, len(current) - 40))
""")


def test_killed_merges_keep_texts_with_their_records(tmp_path, kill_loop):
    assert kill_loop(CHURN, str(tmp_path / "db"), 6, 0) == []


@pytest.mark.slow
def test_killed_merges_keep_texts_with_their_records_many_times(tmp_path, kill_loop):
    with ThreadPoolExecutor(2) as pool:
        runs = [pool.submit(kill_loop, CHURN, str(tmp_path / f"db{c}"), 150, 1000 * (c + 1))
                for c in range(4)]
        failures = [f for run in runs for f in run.result()]
    assert failures == []
