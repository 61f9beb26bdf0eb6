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
