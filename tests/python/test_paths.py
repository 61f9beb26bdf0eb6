"""The files of a database, whichever spelling of its path opens it, and paths that an earlier
database left behind: its text index after its data file was deleted, a deleted collection's."""

import os
import shutil

import pytest

import kovadb

# (made as, reopened as); both name one database: data file, log, text index, collections.
SPELLINGS = [
    ("x", "x.kova"),
    ("x.kova", "x"),
    ("dir/x.kova", "dir/x"),
    ("d1/.kova", "d1/.kova"),
    ("d1/.kova", "d1/"),
]
FILES = {  # stem of the spelling -> where its files are
    "x": ("x.kova", "x.wal", "x/text_index", "x/collections"),
    "dir/x": ("dir/x.kova", "dir/x.wal", "dir/x/text_index", "dir/x/collections"),
    "d1/": ("d1/.kova", "d1/.wal", "d1/text_index", "d1/collections"),
}


def stem(spelling):
    return spelling[:-len(".kova")] if spelling.endswith(".kova") else spelling


@pytest.mark.parametrize("absolute", [True, False], ids=["absolute", "relative"])
@pytest.mark.parametrize("made,reopened", SPELLINGS)
def test_every_spelling_of_a_path_opens_the_same_files(tmp_path, monkeypatch, absolute, made,
                                                       reopened):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "dir").mkdir()
    (tmp_path / "d1").mkdir()
    at = (lambda p: f"{tmp_path}/{p}") if absolute else (lambda p: p)  # keeps a final "/"

    db = kovadb.open(at(made), dimensions=3)
    db.set([{"id": "kept", "vector": [1, 0, 0], "text": "common kept"},
            {"id": "gone", "vector": [0, 1, 0], "text": "common gone"}])
    c = db.collection("c")
    c.set("c1", [1, 2, 3])
    c.close()
    db.close()

    again = kovadb.open(at(reopened), dimensions=3)
    assert len(again) == 2 and again.has_text_search() is True
    assert [h["id"] for h in again.search_text("gone", 5)] == ["gone"]
    again.delete(["gone"])  # must reach the text index the first spelling made
    assert again.collections() == ["c"]
    assert again.collection("c").get("c1") is not None
    again.close()

    first = kovadb.open(at(made), dimensions=3)
    assert [h["id"] for h in first.search_text("common", 5)] == ["kept"]
    first.close()
    data, log, text_index, collections = (tmp_path / p for p in FILES[stem(made)])
    assert data.is_file() and log.is_file()
    assert (text_index / "meta.json").is_file() and (collections / "c.kova").is_file()


def make_text_db(path):
    db = kovadb.open(path, dimensions=3)
    db.set([{"id": "old", "vector": [1, 0, 0], "text": "long deleted words"}])
    db.close()


def test_a_new_database_refuses_a_text_index_left_by_an_earlier_one(tmp_path):
    path = str(tmp_path / "x")
    make_text_db(path)
    os.remove(path + ".kova")
    os.remove(path + ".wal")
    for spelling in (path, path + ".kova"):
        with pytest.raises(RuntimeError) as refused:
            kovadb.open(spelling, dimensions=3)
        assert f"'{path}/text_index'" in str(refused.value)
        assert not os.path.exists(path + ".kova")  # nothing was written
    shutil.rmtree(path + "/text_index")
    db = kovadb.open(path, dimensions=3)
    db.set([{"id": "new", "vector": [1, 0, 0], "text": "fresh words"}])
    assert [h["id"] for h in db.search_text("deleted fresh", 5)] == ["new"]


def test_delete_collection_removes_its_text_index(tmp_path):
    db = kovadb.open(str(tmp_path / "db"), dimensions=3)
    cdir = tmp_path / "db" / "collections"
    c = db.collection("c")
    c.set([{"id": "old", "vector": [1, 0, 0], "text": "long deleted words"}])
    c.close()
    db.delete_collection("c")
    assert not (cdir / "c").exists()
    again = db.collection("c")
    again.set([{"id": "new", "vector": [1, 0, 0], "text": "fresh words"}])
    assert [h["id"] for h in again.search_text("deleted fresh", 5)] == ["new"]
    again.close()

    # A collection's own collections stay: they are databases of their own.
    db.collection("d").collection("inner").set("i", [1, 2, 3])
    db.delete_collection("d")
    assert (cdir / "d" / "collections" / "inner.kova").is_file()
    db.close()

    # A text index left beside data files deleted by hand makes creating the collection refuse.
    os.remove(cdir / "c.kova")
    os.remove(cdir / "c.wal")
    with pytest.raises(RuntimeError, match="text-index directory '.*/c/text_index'"):
        kovadb.open(str(tmp_path / "db"), dimensions=3).collection("c")


def test_delete_collection_never_follows_a_link_out_of_the_collections_directory(tmp_path):
    db = kovadb.open(str(tmp_path / "db"), dimensions=3)
    outside = tmp_path / "outside"
    (outside / "text_index").mkdir(parents=True)
    (outside / "text_index" / "keep").write_text("x")
    cdir = tmp_path / "db" / "collections"
    cdir.mkdir(parents=True)
    (cdir / "evil").symlink_to(outside, target_is_directory=True)
    (cdir / "evil.kova").touch()
    db.delete_collection("evil")
    assert not (cdir / "evil.kova").exists()
    assert (outside / "text_index" / "keep").read_text() == "x"
    for bad in ("..", ".", "a/b", ""):
        with pytest.raises(ValueError, match="not found"):
            db.delete_collection(bad)
