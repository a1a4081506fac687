"""Documents per second of indexing on Dask with 1, then 2 local worker
processes, against the same pipeline run in one process without Dask.

The corpus is generated: each document is 3 to 8 lines drawn with a fixed
seed from the real texts in the corpus directory (the unsegmented PKU test
lines and the sentences of the UD GSD treebank), one document a line.
Each run cuts, trains, merges and (by default) encodes and writes the
Parquet vectors; the three set-ups take turns in every round and the
medians are reported. Goals: 2 workers at least 1.7x one; Dask with one
worker at most 15 % slower than one process.

    python bench/scale_out.py --corpus-dir /path/to/corpus               # 1M documents
    python bench/scale_out.py --documents 20000 --rounds 3               # a quick look

Needs the `cluster` extra (pip install 'vivividodor[cluster]').
"""

from __future__ import annotations

import argparse
import contextlib
import os
import platform
import random
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path
from typing import Any, Dict, List, Optional, Tuple

try:
    import distributed  # noqa: F401  (the cluster extra, checked before any work starts)

    from vivividodor_kit.cluster import DEFAULT_BLOCKSIZE, TermOptions, connect, index_corpus
except ImportError as exc:
    sys.exit(f"scale_out: {exc}; install the cluster extra: pip install 'vivividodor[cluster]'")

SOURCES = (
    "sighan2005-pku/pku_test.utf8",
    "ud-gsdsimp/zh_gsdsimp-ud-dev.conllu",
    "ud-gsdsimp/zh_gsdsimp-ud-test.conllu",
)


def corpus_dir(given: Optional[str]) -> Path:
    chosen = given or os.environ.get("VIVIVIDODOR_CORPUS")
    if not chosen:
        sys.exit(
            "scale_out: say where the corpus is: --corpus-dir DIR or VIVIVIDODOR_CORPUS=DIR, a directory "
            f"holding {', '.join(SOURCES)}"
        )
    path = Path(chosen)
    missing = [s for s in SOURCES if not (path / s).is_file()]
    if missing:
        sys.exit(f"scale_out: {path} lacks {', '.join(missing)}")
    return path


def source_lines(directory: Path) -> List[str]:
    lines = []
    for name in SOURCES:
        with open(directory / name, encoding="utf-8-sig") as handle:
            for line in handle:
                line = line.strip()
                if name.endswith(".conllu"):
                    if not line.startswith("# text = "):
                        continue
                    line = line[len("# text = ") :]
                if line:
                    lines.append(line)
    return lines


def generate(lines: List[str], documents: int, seed: int, path: Path) -> int:
    rng = random.Random(seed)
    with open(path, "w", encoding="utf-8") as out:
        for _ in range(documents):
            out.write("".join(rng.choices(lines, k=rng.randint(3, 8))) + "\n")
    return path.stat().st_size


def measure(workers: str, corpus: Path, work: Path, args: argparse.Namespace) -> Tuple[float, float]:
    """Wall and CPU seconds of one indexing run, in a process of its own so
    that no scheduler of another set-up shares its interpreter. The CPU
    time (this process, with the scheduler, plus the workers; the cluster's
    start left out) is disturbed less than the wall time by other work on
    the machine."""
    command = [
        sys.executable,
        __file__,
        "--run-one",
        workers,
        str(corpus),
        str(work / "vectors"),
        str(args.blocksize),
        "1" if args.model_only else "0",
    ]
    env = dict(os.environ, DASK_LOGGING__DISTRIBUTED="error")
    done = subprocess.run(command, env=env, check=True, stdout=subprocess.PIPE, text=True)
    wall, cpu = done.stdout.strip().splitlines()[-1].split()
    return float(wall), float(cpu)


def run_one(workers: int, corpus: str, vectors: str, blocksize: int, model_only: bool) -> None:
    """Index once (with a cluster of `workers` processes, or none for 0) and
    print the wall and CPU seconds it took, the cluster's start left out."""
    import psutil

    with contextlib.ExitStack() as stack:
        client = stack.enter_context(connect(f"local:{workers}")) if workers else None
        processes = [psutil.Process()]
        if client is not None:
            processes += [psutil.Process(pid) for pid in client.run(os.getpid).values()]
        wall, cpu = _timed(client, processes, corpus, vectors, blocksize, model_only)
    print(wall, cpu, flush=True)


def _timed(
    client: Any, processes: List[Any], corpus: str, vectors: str, blocksize: int, model_only: bool
) -> Tuple[float, float]:
    def cpu() -> float:
        return sum(sum(p.cpu_times()[:2]) for p in processes)

    cpu_start, start = cpu(), time.perf_counter()
    index_corpus(
        [corpus],
        TermOptions(),
        client=client,
        vectors_dir=None if model_only else vectors,
        columns=("term_ids",),
        blocksize=blocksize,
        overwrite=True,
        progress=False,
    )
    return time.perf_counter() - start, cpu() - cpu_start


def main() -> int:
    if len(sys.argv) == 7 and sys.argv[1] == "--run-one":
        workers, text_file, vectors, blocksize, model_only = sys.argv[2:]
        run_one(int(workers), text_file, vectors, int(blocksize), model_only == "1")
        return 0

    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--corpus-dir", help="directory of the real corpora (or VIVIVIDODOR_CORPUS)")
    parser.add_argument("--documents", type=int, default=1_000_000, help="documents to generate (default 1M)")
    parser.add_argument("--rounds", type=int, default=1, help="rounds of the three set-ups (default 1)")
    parser.add_argument("--seed", type=int, default=2024)
    parser.add_argument("--blocksize", type=int, default=DEFAULT_BLOCKSIZE, help="bytes a partition")
    parser.add_argument("--model-only", action="store_true", help="train and merge only, write no vectors")
    parser.add_argument("--workdir", help="where to put the generated corpus (default: a temporary directory)")
    args = parser.parse_args()

    lines = source_lines(corpus_dir(args.corpus_dir))
    work = Path(tempfile.mkdtemp(prefix="scale-out-", dir=args.workdir))
    try:
        corpus = work / "corpus.txt"
        started = time.perf_counter()
        size = generate(lines, args.documents, args.seed, corpus)
        print(
            f"corpus: {args.documents} documents, {size / 2**20:.0f} MiB, from {len(lines)} source lines "
            f"(generated in {time.perf_counter() - started:.0f} s)"
        )
        print(
            f"machine: {platform.machine()}, {os.cpu_count()} cores, Python {platform.python_version()}, "
            f"load average {os.getloadavg()[0]:.1f} at start"
        )
        setups = {"one process": "0", "dask, 1 worker": "1", "dask, 2 workers": "2"}
        times: Dict[str, List[float]] = {name: [] for name in setups}
        cpu_times: Dict[str, List[float]] = {name: [] for name in setups}
        names = list(setups)
        for round_ in range(args.rounds):
            for name in names[round_ % 3 :] + names[: round_ % 3]:  # each set-up goes first in turn
                seconds, cpu = measure(setups[name], corpus, work, args)
                times[name].append(seconds)
                cpu_times[name].append(cpu)
                print(
                    f"  round {round_ + 1}: {name:16s} {seconds:8.1f} s  {args.documents / seconds:9.0f} docs/s"
                    f"  ({cpu:.1f} CPU s)",
                    flush=True,
                )
    finally:
        shutil.rmtree(work, ignore_errors=True)

    rate = {name: args.documents / statistics.median(t) for name, t in times.items()}
    what = "cut + train + merge" + ("" if args.model_only else " + encode + write Parquet")
    print(f"\n{what}, medians of {args.rounds} round(s):")
    for name, value in rate.items():
        print(f"  {name:16s} {value:9.0f} docs/s  {statistics.median(cpu_times[name]):8.1f} CPU s")
    speedup = rate["dask, 2 workers"] / rate["dask, 1 worker"]
    overhead = rate["one process"] / rate["dask, 1 worker"] - 1
    print(f"  2 workers / 1 worker:        {speedup:.2f}x (goal >= 1.7x) {'met' if speedup >= 1.7 else 'NOT met'}")
    print(
        f"  Dask overhead with 1 worker: {overhead * 100:+.1f} % (goal <= 15 %) "
        f"{'met' if overhead <= 0.15 else 'NOT met'}"
    )
    cpu_overhead = statistics.median(cpu_times["dask, 1 worker"]) / statistics.median(cpu_times["one process"]) - 1
    print(f"  Dask overhead in CPU time:   {cpu_overhead * 100:+.1f} %")
    print(f"  load average at the end: {os.getloadavg()[0]:.1f} (other work on this machine takes cores too)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
