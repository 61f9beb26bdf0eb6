"""The text side when something fails: a text commit that fails and then succeeds again, a close
whose flush fails, a damaged text index, and a full disk."""

import os
import shutil
import uuid

import pytest

import kovadb


def ids(hits):
    return sorted(h["id"] for h in hits)


def write(db, key, x=0.0):
    db.set([{"id": key, "vector": [x, 1.0, 0.0], "text": f"shared tok{key}"}])


def expect_found_once(db, live):
    for key in live:
        assert ids(db.search_text(f"tok{key}", 10)) == [key]
    assert ids(db.search_text("shared", 10_000)) == sorted(live)


def test_close_releases_the_database_when_its_flush_fails(tmp_path):
    path = str(tmp_path / "db")
    text_dir = tmp_path / "db" / "text_index"
    db = kovadb.open(path, dimensions=3)
    db.enable_text_search()
    write(db, "a")
    db.flush()
    write(db, "b")
    # Every file the text index writes then fails to open: its commit fails.
    text_dir.rename(tmp_path / "away")
    with pytest.raises(RuntimeError):
        db.flush()
    assert ids(db.search_text("shared", 5)) == ["a"]
    with pytest.raises(RuntimeError):
        db.close()
    (tmp_path / "away").rename(text_dir)
    again = kovadb.open(path, dimensions=3)
    expect_found_once(again, ["a", "b"])
    again.close()


def test_a_damaged_text_index_leaves_the_vectors_usable(tmp_path):
    path = str(tmp_path / "db")
    text_dir = tmp_path / "db" / "text_index"
    db = kovadb.open(path, dimensions=3)
    for key in ("a", "b"):
        write(db, key, 1.0 if key == "a" else 2.0)
    db.close()
    postings = next(p for p in text_dir.iterdir() if p.suffix == ".idx")
    data = bytearray(postings.read_bytes())
    data[len(data) // 2] ^= 0x04
    postings.write_bytes(bytes(data))

    db = kovadb.open(path, dimensions=3)
    assert db.get("a")["vector"] == [1.0, 1.0, 0.0]
    assert [h["id"] for h in db.search([2.0, 1.0, 0.0], 1)] == ["b"]
    for call in (lambda: db.search_text("shared", 3),
                 lambda: db.search_hybrid([1.0, 1.0, 0.0], "shared", 2),
                 lambda: write(db, "c"),
                 lambda: db.enable_text_search()):
        with pytest.raises(RuntimeError, match="^Data corrupted") as raised:
            call()
        assert str(text_dir) in str(raised.value) and "moved away" in str(raised.value)
    db.set("plain", [0.0, 0.0, 1.0])
    db.delete(["b"])
    db.close()

    shutil.rmtree(text_dir)
    db = kovadb.open(path, dimensions=3)
    assert sorted(db.ids()) == ["a", "plain"]
    write(db, "c")
    expect_found_once(db, ["c"])
    db.close()


def test_text_drops_made_while_the_index_is_damaged_reach_it_once_restored(tmp_path):
    path = str(tmp_path / "db")
    text_dir = tmp_path / "db" / "text_index"
    db = kovadb.open(path, dimensions=3)
    for i, key in enumerate(("a", "b", "c")):
        write(db, key, float(i))
    db.close()
    postings = next(p for p in text_dir.iterdir() if p.suffix == ".idx")
    sound = postings.read_bytes()
    data = bytearray(sound)
    data[len(data) // 2] ^= 0x04
    postings.write_bytes(bytes(data))

    db = kovadb.open(path, dimensions=3)
    with pytest.raises(RuntimeError, match="moved away"):
        db.search_text("shared", 3)
    assert db.delete(["a"]) == 1
    db.set("b", [5.0, 5.0, 0.0])  # replaced without a text
    db.flush()
    db.close()

    postings.write_bytes(sound)
    for _ in range(2):
        db = kovadb.open(path, dimensions=3)
        assert ids(db.search_text("shared", 10)) == ["c"]
        assert db.search_text("toka", 10) == [] and db.search_text("tokb", 10) == []
        assert db.get("a") is None and db.delete(["a"]) == 0
        assert db.get("b")["vector"] == [5.0, 5.0, 0.0]
        db.close()


@pytest.mark.slow
def test_text_commits_on_a_full_disk_recover_once_space_is_freed(small_tmpfs):
    small_disk = small_tmpfs(8)
    path = str(small_disk / "db")
    db = kovadb.open(path, dimensions=3)
    db.enable_text_search()
    live = []
    for i in range(50):
        write(db, f"base{i}", float(i))
        live.append(f"base{i}")
    db.flush()
    # Leaves about 200 KiB free.
    filler = small_disk / "filler"
    with open(filler, "wb") as f:
        try:
            while True:
                f.write(b"\0" * 65536)
                f.flush()
        except OSError:
            pass
    os.truncate(filler, max(os.path.getsize(filler) - 200 * 1024, 0))

    failed_flushes = 0
    for i in range(400):
        key = f"r{i}-{uuid.uuid4().hex[:6]}"
        try:
            write(db, key, float(i))
            live.append(key)
        except RuntimeError:
            pass
        if i % 10 == 9:
            try:
                db.flush()
            except RuntimeError:
                failed_flushes += 1
            # Searches read the last successful commit meanwhile, and do not raise.
            db.search_text("shared", 5)
        if failed_flushes >= 3:
            break
    assert failed_flushes >= 3

    filler.unlink()
    db.flush()
    expect_found_once(db, live)
    db.close()
    db = kovadb.open(path, dimensions=3)
    expect_found_once(db, live)
    db.flush()
    db.close()
