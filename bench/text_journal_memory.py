"""Resident memory of texts written to an in-memory store without a text search between the
writes, beside the same writes with a text search after each chunk, and beside other builds.

    python bench/text_journal_memory.py [--n 200000] [--chunk 10000] [--repeats 3]
                                        [--build prev=/work/venv/prev/bin/python ...]

Texts: paragraphs of the manual pages under /usr/share/man (roff requests and font escapes
dropped), the first n of at least 40 bytes; where there are too few, generated words of the same
mean size fill up. They are made once into a cache file beside the system's temporary files.
Each record has a text and an 8-d vector.

Each build and mode runs in a fresh process, round robin over --repeats rounds: `nosearch`
writes n / chunk `set` calls of chunk records and nothing else; `search` runs one
`search_text` after each call (which commits the text side). Memory is the resident-set growth
from before the first call (texts and vectors already made) to after the last one. The target
row is

    extra = (nosearch growth - search growth) / the texts' bytes

which stays at or below 0.25 when the store keeps no second copy of the texts it has not
committed. A build is `name=python` or `name=python:dir` (kovadb imported from dir first);
without --build the interpreter running this script is used.
"""

import argparse
import glob
import gzip
import json
import os
import re
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from ann_vs_peers import rss_bytes  # noqa: E402
from chunked_load_memory import builds_of, pair, parse_build_args, run_worker  # noqa: E402

DIM = 8
ESCAPES = re.compile(r"\\f[A-Z1-4PR]|\\f\(..|\\f\[[^\]]*\]|\\[(*]..|\\.")


def paragraphs_from_man(limit):
    out = []
    files = sorted(glob.glob("/usr/share/man/man*/*.gz"))
    for path in files:
        try:
            with gzip.open(path, "rt", errors="replace") as f:
                lines = f.read().splitlines()
        except OSError:
            continue
        words = []
        for line in lines + [""]:
            if not line.strip() or line.startswith((".PP", ".P ", ".LP", ".SH", ".SS")) or \
                    line == ".P":
                text = " ".join(words).strip()
                if len(text) >= 40:
                    out.append(text)
                    if len(out) >= limit:
                        return out
                words = []
                continue
            if line.startswith((".", "'")):
                continue
            words.append(ESCAPES.sub("", line))
    return out


def make_texts(n):
    cache = os.path.join(tempfile.gettempdir(), f"kova_man_paragraphs_{n}.json")
    if os.path.exists(cache):
        with open(cache) as f:
            return json.load(f)
    texts = paragraphs_from_man(n)
    if len(texts) < n:
        import random
        rng = random.Random(3)
        vocab = [f"word{i}" for i in range(20000)]
        while len(texts) < n:
            texts.append(" ".join(rng.choice(vocab) for _ in range(20)))
    with open(cache + ".tmp", "w") as f:
        json.dump(texts, f)
    os.replace(cache + ".tmp", cache)
    return texts


def worker(args):
    import numpy as np
    import kovadb

    texts = make_texts(args.n)
    rng = np.random.default_rng(2)
    vectors = rng.standard_normal((args.n, DIM)).astype(np.float32).tolist()
    db = kovadb.open(":memory:", dimensions=DIM)
    before = rss_bytes()
    for start in range(0, args.n, args.chunk):
        end = min(args.n, start + args.chunk)
        db.set([{"id": f"p{i}", "vector": vectors[i], "text": texts[i]}
                for i in range(start, end)])
        if args.worker == "search":
            db.search_text("manual", 5)
    growth = rss_bytes() - before
    assert db.search_text("the", 1), "nothing found"
    print(json.dumps({"growth": growth, "len": len(db),
                      "text_bytes": sum(len(t.encode()) for t in texts)}))


def run(build, mode, args):
    result = run_worker(build, __file__, ["--worker", mode, "--n", str(args.n), "--chunk",
                                          str(args.chunk)])
    assert result["len"] == args.n, result
    return result


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--n", type=int, default=200000)
    ap.add_argument("--chunk", type=int, default=10000)
    args = parse_build_args(ap)
    if args.worker:
        worker(args)
        return
    make_texts(args.n)  # the cache, before the timed processes
    builds = builds_of(args)
    modes = ["nosearch", "search"]
    runs = {(name, mode): [] for name, _ in builds for mode in modes}
    text_bytes = 0
    for _ in range(args.repeats):
        for name, python in builds:  # interleaved: every build and mode once per round
            for mode in modes:
                result = run(python, mode, args)
                text_bytes = result["text_bytes"]
                runs[(name, mode)].append(result["growth"])
    mib = 1 << 20
    print(f"RSS growth of an in-memory store, {args.n:,} texts ({text_bytes / mib:.1f} MiB) in "
          f"calls of {args.chunk:,}, without (nosearch) and with (search) a text search after "
          f"each call; MiB, min / median of {args.repeats}")
    print(f"{'build':<10} {'nosearch MiB':>17} {'search MiB':>17} {'extra / texts':>15}")
    for name, _ in builds:
        nosearch = [g / mib for g in runs[(name, "nosearch")]]
        search = [g / mib for g in runs[(name, "search")]]
        extra = [(a - b) * mib / text_bytes for a, b in zip(nosearch, search)]
        print(f"{name:<10} {pair(nosearch)} {pair(search)} {pair(extra, '{:6.3f}')}")


if __name__ == "__main__":
    main()
