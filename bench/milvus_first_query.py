"""What the first Milvus query of a command run costs, and how to pay it once.

Milvus Lite builds a collection's sparse index in memory at the first search
of each process that opens the file (nothing of it is kept on disk), so every
`vivividodor search --milvus FILE` pays it again. A Milvus Lite server
(`milvus-lite server --data-dir FILE`) keeps it built between command runs.

Fills a collection with N synthetic pre-segmented documents (Zipf-distributed
words, 5 to 29 a document), then, each in a fresh process and alternating,
measures the first query and a later one against the file opened directly,
and through a Milvus Lite server started by this script; the baseline is the
same first query on the same documents from a saved `SparseIndex`. Figures
are medians of the rounds.

    nice python3 bench/milvus_first_query.py [--documents 200000] [--rounds 3]
"""

import argparse
import os
import socket
import statistics
import subprocess
import sys
import tempfile
import time

import numpy as np

PROBE = """
import sys, time
from vivividodor_kit import SparseIndex
from vivividodor_kit.milvus import MilvusIndex
where, collection = sys.argv[1], sys.argv[2]
start = time.perf_counter()
if collection == "-":
    searcher = SparseIndex.load(where)
else:
    searcher = MilvusIndex(where, collection, create=False)
opened = time.perf_counter()
searcher.search("t5 t300", 10)
first = time.perf_counter()
searcher.search("t7 t301", 10)
print(opened - start, first - opened, time.perf_counter() - first)
"""


def write_corpus(path: str, documents: int) -> None:
    rng = np.random.default_rng(5)
    weights = 1.0 / np.arange(1, 50001)
    lengths = rng.integers(5, 30, documents)
    words = rng.choice(len(weights), int(lengths.sum()), p=weights / weights.sum())
    at = 0
    with open(path, "w", encoding="utf-8") as f:
        for length in lengths:
            f.write(" ".join(f"t{w}" for w in words[at : at + length]) + "\n")
            at += length


def probe(where: str, collection: str) -> tuple:
    out = subprocess.run([sys.executable, "-c", PROBE, where, collection], check=True, capture_output=True, text=True)
    return tuple(float(x) for x in out.stdout.split())


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return int(s.getsockname()[1])


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--documents", type=int, default=200000)
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory(prefix="milvus-bench-") as scratch:
        corpus, db, saved = (os.path.join(scratch, n) for n in ("corpus.txt", "docs.db", "index"))
        write_corpus(corpus, args.documents)
        command = [sys.executable, "-m", "vivividodor_kit", "index", "--pretokenized", corpus, "--no-progress"]
        started = time.perf_counter()
        subprocess.run([*command, "--milvus", db, "--collection", "c", "--index", saved], check=True)
        print(f"{args.documents} documents into Milvus Lite and a saved index: {time.perf_counter() - started:.1f} s")
        rows = {"file": [], "server": [], "saved index": []}
        for _ in range(args.rounds):
            rows["file"].append(probe(db, "c"))
            rows["saved index"].append(probe(saved, "-"))
        port = free_port()
        server = subprocess.Popen(
            [sys.executable, "-m", "milvus_lite", "server", "--data-dir", db, "--port", str(port)],
            stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL,
        )
        try:
            time.sleep(3)
            probe(f"http://127.0.0.1:{port}", "c")  # the server's own first query builds its index
            for _ in range(args.rounds):
                rows["server"].append(probe(f"http://127.0.0.1:{port}", "c"))
        finally:
            server.terminate()
            server.wait()
    baseline = statistics.median(r[1] for r in rows["saved index"])
    print(f"{'searched':<12} {'open s':>8} {'first query s':>14} {'later query s':>14} {'first / baseline':>17}")
    for name, figures in rows.items():
        opened, first, later = (statistics.median(column) for column in zip(*figures))
        print(f"{name:<12} {opened:8.2f} {first:14.2f} {later:14.2f} {first / baseline:17.1f}")
    print(f"baseline: the first query from the saved index; {os.cpu_count()} cores, Python {sys.version.split()[0]}")


if __name__ == "__main__":
    main()
