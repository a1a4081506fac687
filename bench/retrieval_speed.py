"""Retrieval end to end: our SparseIndex against bm25s on the same tokens, and
Tokenizer against the raw cut.

Documents are made by sampling lines of the corpora (SIGHAN 2005 PKU test
text, the UD GSD sentences, the CMRC 2018 paragraphs) with a fixed seed, 3 to
8 lines a document; queries are runs of 2 to 6 terms of a sampled line. Every
line is cut once with the shipped resources, and both contenders get the very
same token lists. For each N (documents) and contender, in a process of its
own: index build time, peak memory (VmHWM of that process, and its growth
over the token lists that both hold), queries per second one query at a time
and as one batch (top 10). Rounds alternate between the contenders; figures
are medians.

Tokenising: MB/s of UTF-8 input of `Jieba.cut` one line a call (the raw cut),
of `Tokenizer` one line a call, and of `Tokenizer.map` on one and two threads,
against the raw cut on two threads (a pool of one call a line), alternating.

    python3 bench/retrieval_speed.py [--sizes 10000,100000,1000000] [--rounds 3]
        [--corpus-dir DIR] [--json FILE] [--markdown FILE] [--chart PNG]
    python3 bench/retrieval_speed.py --from-json small.json big.json --markdown FILE --chart PNG

The corpus directory comes from --corpus-dir, else VIVIVIDODOR_CORPUS, else
../shared/corpus beside the repository. bm25s is a benchmark peer: install it
yourself (bench/requirements.txt); without it its rows say so. Nothing is
installed by this script.
"""

import argparse
import datetime
import glob
import json
import os
import random
import statistics
import subprocess
import sys
import time

from corpus import find_corpus

HERE = os.path.dirname(os.path.abspath(__file__))
SEED = 20261212
TOP_K = 10


# ---------------------------------------------------------------- the data


def corpus_lines(corpus_dir):
    lines = []
    pku = os.path.join(corpus_dir, "sighan2005-pku", "pku_test.utf8")
    with open(pku, encoding="utf-8-sig") as f:
        lines.extend(line.strip() for line in f)
    for path in sorted(glob.glob(os.path.join(corpus_dir, "ud-gsdsimp", "*.conllu"))):
        with open(path, encoding="utf-8") as f:
            lines.extend(line[len("# text = ") :].strip() for line in f if line.startswith("# text = "))
    cmrc = os.path.join(corpus_dir, "cmrc2018", "cmrc2018_trial.json")
    if os.path.exists(cmrc):
        with open(cmrc, encoding="utf-8") as f:
            data = json.load(f)
        lines.extend(p["context"].strip() for a in data["data"] for p in a["paragraphs"])
    return [line for line in lines if line]


def make_data(corpus_dir, documents, queries):
    from vivividodor_kit import Tokenizer

    lines = corpus_lines(corpus_dir)
    tokenize = Tokenizer()
    line_tokens = tokenize.map(lines, threads=1)
    rng = random.Random(SEED)
    docs = []
    for _ in range(documents):
        tokens = []
        for _ in range(rng.randint(3, 8)):
            tokens.extend(line_tokens[rng.randrange(len(line_tokens))])
        docs.append(tokens)
    long_lines = [t for t in line_tokens if len(t) >= 6]
    query_tokens = []
    for _ in range(queries):
        tokens = long_lines[rng.randrange(len(long_lines))]
        size = rng.randint(2, 6)
        start = rng.randrange(len(tokens) - size + 1)
        query_tokens.append(tokens[start : start + size])
    return docs, query_tokens


def rss_mb(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1]) / 1024
    return float("nan")


# ---------------------------------------------------------------- workers


def run_ours(docs, queries, single):
    from vivividodor_kit import SparseIndex

    start = time.perf_counter()
    index = SparseIndex()
    index.fit_tokens(docs, progress=False)
    build = time.perf_counter() - start
    start = time.perf_counter()
    for q in queries[:single]:
        index.search_tokens([q], TOP_K)
    one = single / (time.perf_counter() - start)
    start = time.perf_counter()
    index.search_tokens(queries, TOP_K)
    batch = len(queries) / (time.perf_counter() - start)
    return build, one, batch


def run_bm25s(docs, queries, single):
    import bm25s

    start = time.perf_counter()
    retriever = bm25s.BM25()
    retriever.index(docs, show_progress=False)
    build = time.perf_counter() - start
    start = time.perf_counter()
    for q in queries[:single]:
        retriever.retrieve([q], k=TOP_K, show_progress=False)
    one = single / (time.perf_counter() - start)
    start = time.perf_counter()
    retriever.retrieve(queries, k=TOP_K, show_progress=False)
    batch = len(queries) / (time.perf_counter() - start)
    return build, one, batch


def worker_index(args):
    import logging

    logging.disable(logging.WARNING)
    docs, queries = make_data(args.corpus_dir, args.documents, args.queries)
    base = rss_mb("VmRSS")
    run = run_ours if args.worker == "ours" else run_bm25s
    build, one, batch = run(docs, queries, min(args.single, len(queries)))
    peak = rss_mb("VmHWM")
    tokens = sum(map(len, docs))
    print(
        json.dumps(
            {
                "build_s": build,
                "single_qps": one,
                "batch_qps": batch,
                "peak_mb": peak,
                "growth_mb": peak - base,
                "tokens": tokens,
            }
        )
    )


def worker_tokenizer(args):
    from concurrent.futures import ThreadPoolExecutor

    from vivividodor_kit import Tokenizer

    lines = corpus_lines(args.corpus_dir)
    megabytes = sum(len(line.encode("utf-8")) for line in lines) / 1e6
    tokenizer = Tokenizer()
    cut = tokenizer.jieba.cut
    pool = ThreadPoolExecutor(max_workers=2)
    contenders = {
        "raw cut, 1 thread": lambda: [cut(line) for line in lines],
        "Tokenizer() a line, 1 thread": lambda: [tokenizer(line) for line in lines],
        "Tokenizer.map, 1 thread": lambda: tokenizer.map(lines, threads=1),
        "raw cut, 2 threads": lambda: list(pool.map(cut, lines, chunksize=64)),
        "Tokenizer.map, 2 threads": lambda: tokenizer.map(lines, threads=2),
    }
    for run in contenders.values():  # warm the word memo and the pool
        run()
    rates = {name: [] for name in contenders}
    for _ in range(args.rounds):
        for name, run in contenders.items():
            start = time.perf_counter()
            run()
            rates[name].append(megabytes / (time.perf_counter() - start))
    pool.shutdown()
    print(json.dumps({"megabytes": megabytes, "rates": rates}))


# ---------------------------------------------------------------- driver


def run_worker(argv):
    result = subprocess.run([sys.executable, os.path.abspath(__file__)] + argv, capture_output=True, text=True)
    if result.returncode != 0:
        lines = [line for line in result.stderr.strip().splitlines() if line.strip()]
        return {"error": lines[-1] if lines else f"exit code {result.returncode}"}
    return json.loads(result.stdout.strip().splitlines()[-1])


def have_bm25s():
    try:
        import bm25s  # noqa: F401
    except ImportError:
        return False
    return True


def median(values):
    return statistics.median(values) if values else float("nan")


def machine_line():
    sys.path.insert(0, HERE)
    try:
        from accuracy import machine

        return machine()
    except Exception:  # noqa: BLE001
        import platform

        return f"{platform.platform()}, {os.cpu_count()} cores, Python {platform.python_version()}"


def fmt(value, digits=2):
    if value != value:  # NaN
        return "-"
    if value >= 100:
        return f"{value:,.0f}"
    return f"{value:.{digits}f}"


def measure(args):
    common = ["--corpus-dir", args.corpus_dir, "--queries", str(args.queries), "--single", str(args.single)]
    contenders = [c for c in ["ours"] + (["bm25s"] if have_bm25s() else []) if c in args.contenders.split(",")]
    figures = {
        "machine": machine_line(),
        "date": str(datetime.date.today()),
        "bm25s": have_bm25s(),
        "tokenizer_rounds": args.tokenizer_rounds,
        "sizes": {},
    }
    for size in [int(s) for s in args.sizes.split(",") if s]:
        rounds = 1 if size >= 1_000_000 else args.rounds
        runs = {c: [] for c in contenders}
        for _ in range(rounds):
            for contender in contenders:
                runs[contender].append(run_worker(["--worker", contender, "--documents", str(size)] + common))
                print(f"N={size} {contender}: {runs[contender][-1]}", file=sys.stderr)
        summary = {"rounds": rounds}
        for contender, results in runs.items():
            good = [r for r in results if "error" not in r]
            if not good:
                summary[contender] = {"error": results[0]["error"]}
                continue
            summary[contender] = {key: median([r[key] for r in good]) for key in good[0]}
        figures["sizes"][str(size)] = summary
    if args.tokenizer_rounds > 0:
        figures["tokenizer"] = run_worker(
            ["--worker", "tokenizer", "--corpus-dir", args.corpus_dir, "--tokenizer-rounds", str(args.tokenizer_rounds)]
        )
    return figures


def merge(paths):
    """Figures of several runs (e.g. the small sizes and 1M measured apart)."""
    figures = {"sizes": {}}
    for path in paths:
        with open(path, encoding="utf-8") as f:
            part = json.load(f)
        sizes = part.pop("sizes", {})
        figures.update({k: v for k, v in part.items() if v})
        for size, summary in sizes.items():  # contender by contender
            figures["sizes"].setdefault(size, {}).update(summary)
    return figures


def render(figures):
    out = [f"Retrieval end to end, {figures.get('date', '')}, {figures.get('machine', '')}", ""]
    out.append("| N docs | contender | build s | single q/s | batch q/s | peak RSS MB | growth MB |")
    out.append("|---|---|---|---|---|---|---|")
    per_document = None
    for key in sorted(figures["sizes"], key=int):
        size, summary = int(key), figures["sizes"][key]
        for contender in ["ours", "bm25s"]:
            row = summary.get(contender)
            label = "vivividodor SparseIndex" if contender == "ours" else "bm25s"
            if row is None:
                out.append(f"| {size:,} | {label} | not installed (pip install -r bench/requirements.txt) | | | | |")
            elif "error" in row:
                out.append(f"| {size:,} | {label} | failed: {row['error']} | | | | |")
            else:
                per_document = row["tokens"] / size
                out.append(
                    f"| {size:,} | {label} | {fmt(row['build_s'])} | {fmt(row['single_qps'])} | "
                    f"{fmt(row['batch_qps'])} | {fmt(row['peak_mb'], 0)} | {fmt(row['growth_mb'], 0)} |"
                )
        ours, peer = summary.get("ours", {}), summary.get("bm25s", {})
        if "build_s" in ours and "build_s" in peer:
            out.append(
                f"| {size:,} | ours against bm25s | {peer['build_s'] / ours['build_s']:.1f}x as fast | "
                f"{ours['single_qps'] / peer['single_qps']:.1f}x | "
                f"{ours['batch_qps'] / peer['batch_qps']:.1f}x | "
                f"{ours['peak_mb'] / peer['peak_mb']:.2f}x | {ours['growth_mb'] / peer['growth_mb']:.2f}x |"
            )
    out.append("")
    if per_document:
        out.append(
            f"{per_document:.0f} tokens a document; medians of 3 rounds below 1M documents, one run at 1M; "
            "growth is the peak RSS minus the RSS holding the token lists. Single: the first 200 queries "
            "one at a time; batch: all 1,000 in one call (a different mix: compare each column across "
            "contenders, not the two columns)."
        )
    tok = figures.get("tokenizer")
    if tok:
        out += ["", "| tokenising | MB/s (median) | ratio |", "|---|---|---|"]
        if "error" in tok:
            out.append(f"| failed: {tok['error']} | | |")
        else:
            rates = {name: median(values) for name, values in tok["rates"].items()}
            raw1, raw2 = rates["raw cut, 1 thread"], rates["raw cut, 2 threads"]
            map1 = rates["Tokenizer.map, 1 thread"]
            for name, rate in rates.items():
                if name == "Tokenizer.map, 2 threads":
                    ratio = f"{rate / map1:.2f}x Tokenizer.map on 1 thread; {rate / raw2:.0%} of the raw cut on 2"
                elif "2 threads" in name:
                    ratio = f"{rate / raw1:.2f}x the raw cut on 1 thread"
                else:
                    ratio = f"{rate / raw1:.0%} of the raw cut"
                out.append(f"| {name} | {fmt(rate)} | {ratio} |")
            out.append("")
            out.append(f"({tok['megabytes']:.2f} MB of text, {figures.get('tokenizer_rounds')} alternating rounds.)")
    return "\n".join(out)


def chart(figures, path):
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    sizes = sorted(figures["sizes"], key=int)
    panels = [
        ("build_s", "index build, s (lower is better)"),
        ("single_qps", "queries/s, one at a time"),
        ("batch_qps", "queries/s, one batch"),
        ("peak_mb", "peak RSS, MB (lower is better)"),
    ]
    figure, axes = plt.subplots(1, len(panels), figsize=(18, 4.8))
    for axis, (key, title) in zip(axes, panels):
        for offset, (contender, label, color) in enumerate(
            [("ours", "vivividodor SparseIndex", "#1f6fb4"), ("bm25s", "bm25s", "#f0a04b")]
        ):
            xs, ys = [], []
            for i, size in enumerate(sizes):
                row = figures["sizes"][size].get(contender) or {}
                if key in row:
                    xs.append(i + (offset - 0.5) * 0.38)
                    ys.append(row[key])
            bars = axis.bar(xs, ys, width=0.38, label=label, color=color)
            axis.bar_label(bars, labels=[fmt(y) for y in ys], fontsize=8)
        axis.set_xticks(range(len(sizes)), [f"{int(s):,} docs" for s in sizes])
        axis.set_yscale("log")
        axis.set_title(title)
    axes[0].legend(loc="upper left")
    figure.suptitle(f"Retrieval end to end on the same tokens: {figures.get('machine', '')}, {figures.get('date', '')}")
    figure.tight_layout()
    figure.savefig(path, dpi=110)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--corpus-dir", default=find_corpus())
    parser.add_argument("--sizes", default="10000,100000,1000000", help="documents, comma-separated")
    parser.add_argument("--rounds", type=int, default=3, help="rounds for sizes below 1M (one at 1M and above)")
    parser.add_argument("--queries", type=int, default=1000, help="queries of the batch")
    parser.add_argument("--single", type=int, default=200, help="queries asked one at a time")
    parser.add_argument("--tokenizer-rounds", type=int, default=5, help="0 skips the tokenising figures")
    parser.add_argument("--contenders", default="ours,bm25s", help="which to run (default ours,bm25s)")
    parser.add_argument("--json", metavar="FILE", help="write the figures as JSON")
    parser.add_argument("--markdown", metavar="FILE", help="write the tables as Markdown")
    parser.add_argument("--chart", metavar="PNG", help="draw the figures (needs matplotlib)")
    parser.add_argument(
        "--from-json", nargs="+", metavar="FILE", help="report figures saved by --json, measuring nothing"
    )
    parser.add_argument("--worker", choices=("ours", "bm25s", "tokenizer"), help=argparse.SUPPRESS)
    parser.add_argument("--documents", type=int, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.worker == "tokenizer":
        args.rounds = args.tokenizer_rounds
        return worker_tokenizer(args)
    if args.worker:
        return worker_index(args)
    if args.from_json:
        figures = merge(args.from_json)
    else:
        if not os.path.isdir(args.corpus_dir):
            parser.error(f"no corpus directory {args.corpus_dir} (give --corpus-dir or VIVIVIDODOR_CORPUS)")
        figures = measure(args)
    text = render(figures)
    print(text)
    if args.markdown:
        with open(args.markdown, "w", encoding="utf-8") as f:
            f.write(text + "\n")
    if args.json:
        with open(args.json, "w", encoding="utf-8") as f:
            json.dump(figures, f, indent=1)
    if args.chart:
        chart(figures, args.chart)


if __name__ == "__main__":
    main()
