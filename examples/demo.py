"""kovadb on real data: this machine's Debian package descriptions.

Indexes one record per package (id = package name, text = name and description, metadata =
section, priority, installed size, architecture) and walks through text, phrase, boolean,
filtered vector and hybrid search, get, update, delete, flush, close and reopen. Every step
checks what it shows; the script exits with status 1 when a check fails.

Reads /var/lib/dpkg/status and `apt-cache dumpavail`; writes only into a temporary directory.
"""

import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time

import numpy as np

import kovadb

DIMENSIONS = 256
STATUS_FILE = "/var/lib/dpkg/status"


class CheckFailed(Exception):
    pass


def check(condition, what):
    if not condition:
        raise CheckFailed(what)


# ---------------------------------------------------------------- package descriptions


def parse_control(text, installed_only):
    """Yields one dict per stanza of a Debian control file (dpkg status, apt-cache output)."""
    for stanza in text.split("\n\n"):
        fields, last = {}, None
        for line in stanza.split("\n"):
            if line[:1] in (" ", "\t"):
                if last == "Description":
                    line = line.strip()
                    fields[last] += "\n" + ("" if line == "." else line)
            elif ":" in line:
                last, _, value = line.partition(":")
                fields[last] = value.strip()
        if "Package" not in fields or "Description" not in fields:
            continue
        if installed_only and not fields.get("Status", "").endswith(" installed"):
            continue
        yield fields


def record_of(fields):
    size = fields.get("Installed-Size", "")
    return {
        "id": fields["Package"],
        "text": fields["Package"] + " " + fields["Description"],
        "metadata": {
            "section": fields.get("Section", "unknown"),
            "priority": fields.get("Priority", "unknown"),
            "installed_size": int(size) if size.isdigit() else None,
            "architecture": fields.get("Architecture", "unknown"),
        },
    }


def read_available():
    """Every package the package lists know, with its short description (none without apt)."""
    try:
        out = subprocess.run(["apt-cache", "dumpavail"], capture_output=True, check=True,
                             timeout=30).stdout.decode("utf-8", "replace")
    except (OSError, subprocess.SubprocessError):
        return []
    return [record_of(p) for p in parse_control(out, installed_only=False)]


def read_packages(installed_only):
    """The package records: the installed ones (with their long descriptions) and, unless
    `installed_only`, every available one when the package lists know more. One record per
    package name."""
    try:
        with open(STATUS_FILE, encoding="utf-8", errors="replace") as f:
            installed = [record_of(p) for p in parse_control(f.read(), installed_only=True)]
    except OSError:
        installed = []
    available = [] if installed_only else read_available()
    records = {}
    for r in installed + (available if len(available) > len(installed) else []):
        records.setdefault(r["id"], r)
    return list(records.values()), len(installed), len(available)


# ---------------------------------------------------------------- a stand-in embedding


def embed(texts):
    """Hashed character trigrams of each lower-cased text, 256 dimensions, L2-normalised.

    A stand-in encoder with no dependency and no model: a real application passes the vectors
    of its own encoder (any float32 vectors of one dimension)."""
    data = [t.lower().encode("utf-8") for t in texts]
    lengths = np.array([len(d) for d in data], dtype=np.int64)
    buf = np.frombuffer(b"".join(data), dtype=np.uint8).astype(np.uint32)
    doc = np.repeat(np.arange(len(data)), lengths)
    # Trigram i covers bytes i..i+2; keep those inside one text.
    same = doc[:-2] == doc[2:] if len(buf) >= 3 else np.zeros(0, dtype=bool)
    codes = (buf[:-2] << 16) | (buf[1:-1] << 8) | buf[2:]
    bucket = (codes * np.uint32(2654435761)) >> np.uint32(24)  # top 8 bits: 0..255
    counts = np.bincount(doc[:-2][same] * DIMENSIONS + bucket[same],
                         minlength=len(data) * DIMENSIONS)
    vectors = counts.reshape(len(data), DIMENSIONS).astype(np.float32)
    norms = np.linalg.norm(vectors, axis=1, keepdims=True)
    return vectors / np.maximum(norms, 1e-12)


# ---------------------------------------------------------------- output


def words(text):
    """The text's words as the default text analysis sees them, roughly: lower-cased runs of
    letters and digits."""
    return re.findall(r"[^\W_]+", text.lower())


def elapsed(start):
    seconds = time.perf_counter() - start
    return f"{seconds * 1000:.1f} ms" if seconds < 1 else f"{seconds:.2f} s"


def step(title, fn, progress=False):
    """Runs one step: its title, then its time on the same line."""
    print("\n" + title, end="", flush=True)
    start = time.perf_counter()
    if progress:
        with Progress(title):
            result = fn()
    else:
        result = fn()
    print(f"  [{elapsed(start)}]")
    return result


def show(hits, score="score", extra=None, limit=5):
    for h in hits[:limit]:
        line = f"    {h['id']:34s} {h[score]:8.4f}  {h['metadata'].get('section', '')}"
        if extra:
            line += "  " + extra(h)
        print(line)
    if not hits:
        print("    (no hits)")


def text_of(hit):
    return hit["metadata"]["text"]


class Progress:
    """Shows the time spent while a long call runs: the call releases the interpreter lock
    while it writes, so this thread gets to run. On a terminal the title line counts up."""

    def __init__(self, title):
        self.title, self.done = title, threading.Event()
        self.tty = sys.stdout.isatty()
        self.shown = False

    def _run(self):
        start = time.perf_counter()
        while not self.done.wait(0.5 if self.tty else 5.0):
            seconds = f"{time.perf_counter() - start:.0f} s"
            if self.tty:
                print(f"\r{self.title}  ... {seconds}", end="", flush=True)
            else:
                print(f"\n  ... {seconds}", end="", flush=True)
            self.shown = True

    def __enter__(self):
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.done.set()
        self.thread.join()
        if self.shown:
            clear = f"\r{self.title}{' ' * 16}\r{self.title}"
            print(clear if self.tty else "\n  done", end="", flush=True)
        return False


# ---------------------------------------------------------------- the tour


def tour(tmp, installed_only=False):
    print(f"kovadb demo: this machine's Debian packages in a database under {tmp}")
    start = time.perf_counter()
    records, installed, available = step("Read the package descriptions",
                                         lambda: read_packages(installed_only))
    source = "not read" if installed_only else f"{available:,} packages"
    print(f"  {installed:,} installed packages in {STATUS_FILE}, apt-cache dumpavail: {source}; "
          f"{len(records):,} records")
    check(records, f"no package descriptions found (this demo reads {STATUS_FILE} of Debian)")
    by_id = {r["id"]: r for r in records}
    vectors = step("Embed the texts (hashed trigrams; a real application uses its own encoder)",
                   lambda: embed([r["text"] for r in records]))
    for r, v in zip(records, vectors):
        r["vector"] = v
    print(f"  {vectors.shape[0]:,} vectors of {vectors.shape[1]} float32 values")

    path = os.path.join(tmp, "packages")
    db = kovadb.open(path, dimensions=DIMENSIONS, metric="cosine")

    written = step(f"Store every package: one set() of {len(records):,} records with texts",
                   lambda: db.set(records), progress=True)
    print(f"  set() wrote {written:,} records into {path}.kova")
    check(written == len(records), f"set() wrote {written} of {len(records)} records")

    n = step("len(db)", lambda: len(db))
    print(f"  {n:,} records")
    check(n == len(records), f"len(db) is {n}, expected {len(records)}")

    # What the checks compare the searches with: each text's words, read once.
    flat = {r["id"]: " " + " ".join(words(r["text"])) + " " for r in records}

    # Text search (BM25). The first text search also commits the queued texts.
    hits = step('Text search "pdf viewer" (BM25; the first one commits the texts)',
                lambda: db.search_text("pdf viewer", 5))
    show(hits)
    matching = [i for i, f in flat.items() if " pdf " in f or " viewer " in f]
    check(bool(hits) == bool(matching), f"text search gave {len(hits)} hits, "
          f"{len(matching)} texts hold pdf or viewer")
    for h in hits:
        check({"pdf", "viewer"} & set(words(text_of(h))),
              f"text hit {h['id']} holds neither pdf nor viewer")
    check(all(a["score"] >= b["score"] for a, b in zip(hits, hits[1:])),
          "text hits are not in descending score order")

    # Phrase query: the words in this order, next to each other.
    phrase = "shared library"
    hits = step(f"Phrase query '\"{phrase}\"'", lambda: db.search_text(f'"{phrase}"', 1000))
    show(hits, extra=lambda h: repr(phrase_context(text_of(h), phrase)))
    print(f"  {len(hits)} packages hold the phrase")
    has_phrase = [i for i, f in flat.items() if f" {phrase} " in f]
    check(len(hits) == min(1000, len(has_phrase)),
          f"phrase query gave {len(hits)} hits, {len(has_phrase)} texts hold the phrase")
    for h in hits:
        check(holds_phrase(text_of(h), phrase), f"phrase hit {h['id']} does not hold the phrase")

    # Boolean query: required and excluded words.
    query = "+python +http -doc"
    hits = step(f"Boolean query '{query}'", lambda: db.search_text(query, 1000))
    show(hits)
    print(f"  {len(hits)} packages match")
    expected = {i for i, f in flat.items()
                if " python " in f and " http " in f and " doc " not in f}
    found = {h["id"] for h in hits}
    check(found <= expected and (found == expected or len(hits) == 1000),
          f"boolean query found {len(found)} packages, expected {len(expected)}")

    spelled = "python AND http AND NOT doc"
    other = step(f"The same with operators '{spelled}'", lambda: db.search_text(spelled, 1000))
    print(f"  {len(other)} packages match")
    check({h["id"] for h in other} == {h["id"] for h in hits},
          f"'{spelled}' and '{query}' find different packages")

    # Filtered vector search: nearest neighbours among the records that pass a metadata filter.
    flt = {"section": "python", "installed_size": {"$gte": 100, "$lte": 5000}}
    query_vector = embed(["python http client library"])[0]
    hits = step(f"Vector search near 'python http client library', filter {flt}",
                lambda: db.search(query_vector, 5, filter=flt))
    show(hits, score="distance",
         extra=lambda h: f"{h['metadata']['installed_size']} KiB")
    passing = db.count(flt)
    print(f"  {passing:,} records pass the filter")
    check(len(hits) == min(5, passing), f"filtered search gave {len(hits)} of {passing} hits")
    for h in hits:
        m = h["metadata"]
        size = m.get("installed_size")
        check(m.get("section") == "python" and isinstance(size, int) and 100 <= size <= 5000,
              f"filtered hit {h['id']} fails the filter: {m}")
    check(all(a["distance"] <= b["distance"] for a, b in zip(hits, hits[1:])),
          "vector hits are not in ascending distance order")

    # Hybrid search: the vector ranking and the text ranking fused.
    pdf_vector = embed(["pdf viewer"])[0]
    hits = step("Hybrid search 'pdf viewer' (alpha 0.5, with sub-scores)",
                lambda: db.search_hybrid(pdf_vector, "pdf viewer", 5, alpha=0.5, subscores=True))
    show(hits, extra=lambda h: f"bm25 {score_or_dash(h['keyword_score'])}  "
                               f"distance {score_or_dash(h['semantic_score'])}")
    check(bool(hits), "hybrid search found nothing")
    for h in hits:
        check(h["keyword_score"] is not None or h["semantic_score"] is not None,
              f"hybrid hit {h['id']} has neither sub-score")
        if h["keyword_score"] is not None:
            check({"pdf", "viewer"} & set(words(text_of(h))),
                  f"hybrid hit {h['id']} has a text score without a query word")
    check(all(a["score"] >= b["score"] for a, b in zip(hits, hits[1:])),
          "hybrid hits are not in descending score order")

    # get, update, delete.
    target = "dpkg" if "dpkg" in by_id else records[0]["id"]
    record = step(f"get('{target}')", lambda: db.get(target))
    print(f"  {record['id']}: {record['metadata']['section']}, "
          f"{record['metadata']['installed_size']} KiB, "
          f"{len(record['vector'])} dimensions; {record['metadata']['text'][:60]!r}...")
    check(record["metadata"]["text"] == by_id[target]["text"], "get returned another text")
    check(np.array_equal(np.array(record["vector"], dtype=np.float32), by_id[target]["vector"]),
          "get returned another vector")

    new_text = by_id[target]["text"] + " kovademo"
    step(f"update('{target}', text=...) adds the word 'kovademo'",
         lambda: db.update(target, text=new_text))
    hits = db.search_text("kovademo", 5)
    show(hits)
    check([h["id"] for h in hits] == [target], f"'kovademo' finds {[h['id'] for h in hits]}")
    check(db.get(target)["metadata"]["text"] == new_text, "update did not change the text")

    gone = db.search_text("pdf viewer", 1)[0]["id"] if matching else records[-1]["id"]
    deleted = step(f"delete(['{gone}'])", lambda: db.delete([gone]))
    print(f"  deleted {deleted}; {len(db):,} records left; '{gone}' in db: {gone in db}")
    check(deleted == 1 and gone not in db and db.get(gone) is None, f"{gone} is still there")
    check(len(db) == len(records) - 1, "len(db) did not fall by one")
    name_phrase = '"' + " ".join(words(gone)) + '"'
    check(gone not in [h["id"] for h in db.search_text(name_phrase, 1000)],
          f"text search still finds {gone}")
    check(gone not in [h["id"] for h in db.search(by_id[gone]["vector"], 10)],
          f"vector search still finds {gone}")

    before = {"count": len(db), "text": db.search_text("pdf viewer", 10),
              "vector": db.search(query_vector, 10, filter=flt)}
    step("flush()", db.flush)
    step("close()", db.close)
    db = step("Reopen kovadb.open(path)",
              lambda: kovadb.open(path, dimensions=DIMENSIONS, metric="cosine"))
    print(f"  {len(db):,} records after reopening")
    check(len(db) == before["count"], f"reopened store holds {len(db)}, not {before['count']}")
    check(gone not in db and target in db, "reopened store lost a delete or a record")

    hits = step('Text search "pdf viewer" after reopening',
                lambda: db.search_text("pdf viewer", 10))
    show(hits)
    check([h["id"] for h in hits] == [h["id"] for h in before["text"]],
          "text search after reopening differs from before")
    hits = step("Filtered vector search after reopening",
                lambda: db.search(query_vector, 10, filter=flt))
    show(hits, score="distance")
    check([h["id"] for h in hits] == [h["id"] for h in before["vector"]],
          "vector search after reopening differs from before")
    check(db.search_text("kovademo", 5)[0]["id"] == target, "the updated text was not kept")
    db.close()
    print(f"\nAll checks passed in {time.perf_counter() - start:.1f} s.")


def holds_phrase(text, phrase):
    return f" {phrase} " in " " + " ".join(words(text)) + " "


def phrase_context(text, phrase):
    flat = " ".join(words(text))
    i = flat.find(phrase)
    return flat[max(0, i - 15): i + len(phrase) + 15] if i >= 0 else ""


def score_or_dash(value):
    return "-" if value is None else f"{value:.4f}"


def main():
    installed_only = "--installed-only" in sys.argv[1:]
    unknown = [a for a in sys.argv[1:] if a != "--installed-only"]
    if unknown:
        print(f"usage: {sys.argv[0]} [--installed-only]", file=sys.stderr)
        return 2
    tmp = tempfile.mkdtemp(prefix="kovadb-demo-")
    try:
        tour(tmp, installed_only)
    except CheckFailed as failure:
        print(f"\nCHECK FAILED: {failure}", file=sys.stderr)
        return 1
    finally:
        step(f"Remove {tmp}", lambda: shutil.rmtree(tmp))
    return 0


if __name__ == "__main__":
    sys.exit(main())
