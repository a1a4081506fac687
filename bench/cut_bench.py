"""Segmentation throughput of vivividodor.Jieba through the Python API,
against the floor of any Python-facing segmenter.

Cuts the lines of the PKU test text (repeated to a few MB) with `cut` and
`cut_for_search` and prints MB/s of UTF-8 input (per CPU second of the
process, median of several rounds)
beside the floor: slicing each word of the method's result out of its line,
which is the least a segmenter returning a list of str must do. Rounds
alternate between the floor and the methods, so machine noise hits all
alike. Also prints the dictionary load time, the peak memory of the process
and the speed on two threads sharing one instance.

With --profile N it runs itself under callgrind on N lines and prints where
the instructions of each method go (see _callgrind.py).
"""

import argparse
import os
import platform
import resource
import statistics
import threading
import time
from typing import Callable, Dict, List, Sequence, Tuple

import _callgrind
from corpus import corpus_file

import vivividodor
from vivividodor_kit import default_paths

PKU_TEST = os.path.join("sighan2005-pku", "pku_test.utf8")
METHODS = ("cut", "cut_for_search")


def read_lines(path: str, megabytes: float, lines_per_call: int) -> List[str]:
    with open(path, encoding="utf-8") as text:
        lines = [line.strip() for line in text if line.strip()]
    size = sum(len(line.encode("utf-8")) for line in lines)
    repeats = max(1, int(megabytes * 1e6 / size + 0.5))
    lines = lines * repeats
    return ["".join(lines[i : i + lines_per_call]) for i in range(0, len(lines), lines_per_call)]


def cut_all(cut: Callable[[str], List[str]], lines: Sequence[str]) -> None:
    for line in lines:
        cut(line)


def spans_of(cut: Callable[[str], List[str]], lines: Sequence[str]) -> List[List[Tuple[int, int]]]:
    """Where each word of each line's result starts and ends in the line."""
    all_spans = []
    for line in lines:
        spans, start = [], 0
        for word in cut(line):
            # Sub-words of cut_for_search overlap: find each from the word start.
            at = line.find(word, max(0, start - 64))
            spans.append((at, at + len(word)))
            start = at
        all_spans.append(spans)
    return all_spans


def slice_all(lines: Sequence[str], spans: Sequence[List[Tuple[int, int]]]) -> None:
    for line, line_spans in zip(lines, spans):
        [line[a:b] for a, b in line_spans]


def seconds(run: Callable[[], None]) -> float:
    """CPU seconds of this process: on a shared machine the time the process
    waits for a core would count against whatever ran then."""
    start = time.process_time()
    run()
    return time.process_time() - start


def seconds_on_threads(cut: Callable[[str], List[str]], lines: Sequence[str], threads: int) -> float:
    """Wall time for `threads` threads each cutting an equal share of lines."""
    shares = [lines[i::threads] for i in range(threads)]
    workers = [threading.Thread(target=cut_all, args=(cut, share)) for share in shares]
    start = time.perf_counter()
    for worker in workers:
        worker.start()
    for worker in workers:
        worker.join()
    return time.perf_counter() - start


def peak_rss_mb() -> float:
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024


def profile(args: argparse.Namespace, text: str) -> None:
    """Prints, for each method, where cutting the lines spends its
    instructions: a run that cuts them minus one that does not (start-up and
    the dictionary load)."""
    _callgrind.require_valgrind()
    for method in METHODS:
        run = [os.path.abspath(__file__), "--text", text, "--profiled-run", method]
        _callgrind.print_difference(
            f"{method} of {args.profile} lines", run + [str(args.profile)], run + ["0"], args.profile_top
        )


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--corpus-dir", help="the corpus directory (default: found beside the repository)")
    parser.add_argument("--text", help="the text to cut (default: the PKU test text of the corpus)")
    parser.add_argument("--megabytes", type=float, default=4.0)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--lines-per-call", type=int, default=1, help="join this many lines into one sentence per call")
    parser.add_argument("--threads", action="store_true", help="also time two threads sharing one instance")
    parser.add_argument(
        "--profile",
        type=int,
        metavar="LINES",
        default=0,
        help="print a callgrind profile of each method over this many lines",
    )
    parser.add_argument("--profile-top", type=int, default=15)
    parser.add_argument("--profiled-run", nargs=2, metavar=("METHOD", "LINES"), help=argparse.SUPPRESS)
    args = parser.parse_args()

    text = args.text or corpus_file(args.corpus_dir, PKU_TEST)

    if args.profiled_run:
        method, count = args.profiled_run
        lines = read_lines(text, 0, 1)[: int(count)]
        cut = getattr(vivividodor.Jieba(*default_paths()), method)
        cut_all(cut, lines)
        return

    paths = list(default_paths())
    lines = read_lines(text, args.megabytes, args.lines_per_call)
    megabytes = sum(len(line.encode("utf-8")) for line in lines) / 1e6

    rss_before = peak_rss_mb()
    start = time.perf_counter()
    tokenizer = vivividodor.Jieba(*paths)
    load_seconds = time.perf_counter() - start
    rss_loaded = peak_rss_mb()

    print(f"machine: {platform.machine()} {os.cpu_count()} cores, Python {platform.python_version()}")
    print(f"dictionary: {paths[0]}")
    print(f"load: {load_seconds * 1000:.0f} ms, peak RSS {rss_before:.0f} MB before, {rss_loaded:.0f} MB after")
    print(
        f"text: {len(lines)} calls of {args.lines_per_call} line(s), {megabytes:.1f} MB; median of {args.rounds} rounds"
    )

    runs: Dict[str, Callable[[], None]] = {}
    for method in METHODS:
        cut = getattr(tokenizer, method)
        spans = spans_of(cut, lines)
        runs[method] = lambda cut=cut: cut_all(cut, lines)
        runs[f"floor of {method}"] = lambda spans=spans: slice_all(lines, spans)
    for run in runs.values():
        run()  # warm up
    times: Dict[str, List[float]] = {name: [] for name in runs}
    for _ in range(args.rounds):
        for name, run in runs.items():
            times[name].append(seconds(run))
    speed = {name: megabytes / statistics.median(t) for name, t in times.items()}

    print(f"{'method':<16} {'ours':>11} {'floor':>11} {'of floor':>9}")
    for method in METHODS:
        ours, floor = speed[method], speed[f"floor of {method}"]
        print(f"{method:<16} {ours:>6.2f} MB/s {floor:>6.2f} MB/s {ours / floor:>8.0%}")
    print("(floor: slicing each word of the method's own result out of its line)")

    if args.threads:
        print(f"{'method':<16} {'1 thread':>10} {'2 threads':>10} {'scaling':>8}")
        for method in METHODS:
            cut = getattr(tokenizer, method)
            one, two = (
                megabytes / statistics.median([seconds_on_threads(cut, lines, threads) for _ in range(args.rounds)])
                for threads in (1, 2)
            )
            print(f"{method:<16} {one:>6.2f} MB/s {two:>6.2f} MB/s {two / one:>7.2f}x")
    print(f"peak RSS at the end: {peak_rss_mb():.0f} MB")

    if args.profile:
        profile(args, text)


if __name__ == "__main__":
    main()
