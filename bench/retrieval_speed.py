"""Retrieval end to end: our SparseIndex against bm25s and Tantivy on the same
tokens, and Tokenizer against the raw cut.

Documents are made by sampling lines of the corpora (SIGHAN 2005 PKU test
text, the UD GSD sentences, the CMRC 2018 paragraphs) with a fixed seed, 3 to
8 lines a document; queries are runs of 2 to 6 terms of a sampled line. Every
line is cut once with the shipped resources, and both contenders get the very
same token lists. For each N (documents) and contender, in a process of its
own: index build time, peak memory (VmHWM of that process, and its growth
over the token lists that all hold), queries per second one query at a time
and as one batch (top 10). Rounds alternate between the contenders; figures
are medians. Each contender answers all the queries once, untimed, before
its timed runs (the first pass over a large index is slower for all of
them). Tantivy indexes each document's tokens joined by spaces with its
whitespace tokenizer (term frequencies, no positions, in memory) and is asked
one OR of term queries a query; its batch is the queries shared over a pool
of one thread a core. Our worker also times its batch on one thread, the
sparse-product scoring the index used before the pruned top-k (one query at a
time), and checks that the pruned hits equal exhaustive scoring's.

Tokenising: MB/s of UTF-8 input of `Jieba.cut` one line a call (the raw cut),
of `Tokenizer` one line a call, and of `Tokenizer.map` on one and two threads,
against the raw cut on two threads (a pool of one call a line), alternating.

    python3 bench/retrieval_speed.py [--sizes 10000,100000,1000000] [--rounds 3]
        [--corpus-dir DIR] [--json FILE] [--markdown FILE] [--chart PNG]
    python3 bench/retrieval_speed.py --from-json small.json big.json --markdown FILE --chart PNG

The corpus directory comes from --corpus-dir, else VIVIVIDODOR_CORPUS, else
../shared/corpus beside the repository. bm25s and Tantivy are benchmark peers
at the pins of bench/requirements.txt: --install pip-installs the missing ones
into this Python first; without them their rows say so.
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


def run_ours(docs, queries, single, keep):
    from vivividodor_kit import SparseIndex

    start = time.perf_counter()
    index = SparseIndex()
    index.fit_tokens(docs, progress=False)
    index.search_tokens([["warm"]], TOP_K)  # the scorer's per-term bounds are part of the build
    build = time.perf_counter() - start
    keep["index"] = index
    index.search_tokens(queries, TOP_K)  # untimed warm-up pass, as for every contender
    start = time.perf_counter()
    for q in queries[:single]:
        index.search_tokens([q], TOP_K, threads=1)
    one = single / (time.perf_counter() - start)
    start = time.perf_counter()
    index.search_tokens(queries, TOP_K)
    batch = len(queries) / (time.perf_counter() - start)
    return build, one, batch


def product_top(index, vectors, k):
    """The scoring the index used before: a sparse product of the query row
    with the postings, then the k best, ties in document order."""
    import numpy as np
    import scipy.sparse as sp

    postings = index._postings
    results = []
    for vector in vectors:
        columns = [index.vocabulary[t] for t in vector if t in index.vocabulary]
        if not columns:
            results.append([])
            continue
        weights = np.asarray([vector[t] for t in vector if t in index.vocabulary], dtype=index.dtype)
        query = sp.csr_matrix((weights, columns, [0, len(columns)]), shape=(1, postings.shape[0]))
        scores = (query @ postings).tocsr()
        order = np.lexsort((scores.indices, -scores.data))[:k]
        results.append(list(zip(scores.data[order].tolist(), scores.indices[order].tolist())))
    return results


def exhaustive_agrees(index, queries):
    """Whether the pruned hits are those of scoring every posting."""
    from vivividodor_kit import _speedups

    vectors = [index.model.encode_query(q) for q in queries]
    pruned = [[(h.score, h.doc) for h in hits] for hits in index.search_vectors(vectors, TOP_K)]
    offsets, scores, docs = _speedups.top_k(*index._search_arrays(), *index._query_rows(vectors), k=TOP_K, prune=False)
    bounds = offsets.tolist()
    dense = [list(zip(scores[a:b].tolist(), docs[a:b].tolist())) for a, b in zip(bounds[:-1], bounds[1:])]
    return pruned == dense


def run_ours_extra(index, queries, single):
    """Our batch on one thread, the former scoring, and the exactness check."""
    start = time.perf_counter()
    index.search_tokens(queries, TOP_K, threads=1)
    batch_one = len(queries) / (time.perf_counter() - start)
    from vivividodor_kit import _speedups

    vectors = [index.model.encode_query(q) for q in queries[:single]]
    start = time.perf_counter()
    for vector in vectors:
        product_top(index, [vector], TOP_K)
    product = single / (time.perf_counter() - start)
    arrays = index._search_arrays()
    start = time.perf_counter()
    for vector in vectors:  # what the pruning saves: the same native code scoring every posting
        _speedups.top_k(*arrays, *index._query_rows([vector]), k=TOP_K, prune=False)
    dense = single / (time.perf_counter() - start)
    return {
        "batch_qps_1thread": batch_one,
        "product_single_qps": product,
        "dense_single_qps": dense,
        "exact": exhaustive_agrees(index, queries),
    }


def run_tantivy(docs, queries, single):
    from concurrent.futures import ThreadPoolExecutor

    import tantivy

    start = time.perf_counter()
    builder = tantivy.SchemaBuilder()
    builder.add_text_field("body", stored=False, tokenizer_name="whitespace", index_option="freq")
    schema = builder.build()
    index = tantivy.Index(schema)
    writer = index.writer(heap_size=1 << 30)
    for tokens in docs:
        writer.add_document(tantivy.Document(body=" ".join(tokens)))
    writer.commit()
    writer.wait_merging_threads()
    index.reload()
    searcher = index.searcher()
    build = time.perf_counter() - start

    def ask(tokens):
        clauses = [(tantivy.Occur.Should, tantivy.Query.term_query(schema, "body", t)) for t in tokens]
        return searcher.search(tantivy.Query.boolean_query(clauses), TOP_K).hits

    for q in queries:  # untimed warm-up pass, as for every contender
        ask(q)
    start = time.perf_counter()
    for q in queries[:single]:
        ask(q)
    one = single / (time.perf_counter() - start)
    with ThreadPoolExecutor(max_workers=os.cpu_count() or 1) as pool:
        start = time.perf_counter()
        list(pool.map(ask, queries, chunksize=16))
        batch = len(queries) / (time.perf_counter() - start)
    return build, one, batch


def run_bm25s(docs, queries, single):
    import bm25s

    start = time.perf_counter()
    retriever = bm25s.BM25()
    retriever.index(docs, show_progress=False)
    build = time.perf_counter() - start
    retriever.retrieve(queries, k=TOP_K, show_progress=False)  # untimed warm-up pass, as for every contender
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
    run = {"ours": run_ours, "bm25s": run_bm25s, "tantivy": run_tantivy}[args.worker]
    single = min(args.single, len(queries))
    if args.worker == "ours":
        index = {}
        build, one, batch = run_ours(docs, queries, single, keep=index)
    else:
        build, one, batch = run(docs, queries, single)
    peak = rss_mb("VmHWM")
    figures = {
        "build_s": build,
        "single_qps": one,
        "batch_qps": batch,
        "peak_mb": peak,
        "growth_mb": peak - base,
        "tokens": sum(map(len, docs)),
    }
    if args.worker == "ours":  # after the peak: these allocate nothing lasting
        figures.update(run_ours_extra(index["index"], queries, single))
    print(json.dumps(figures))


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


PEERS = {"bm25s": "bm25s", "tantivy": "tantivy"}  # contender: distribution


def have(contender):
    from importlib.util import find_spec

    return find_spec(contender) is not None


def install_peers():
    """pip-installs the pins of the peers that are missing (see peers.py)."""
    sys.path.insert(0, HERE)
    from peers import installed_version, pip_install, read_requirements

    pins = read_requirements()
    for distribution in PEERS.values():
        if installed_version(distribution) is None:
            print(f"installing {distribution}=={pins[distribution]}", file=sys.stderr, flush=True)
            reason = pip_install(distribution, pins[distribution])
            if reason:
                print(f"  failed: {reason}", file=sys.stderr)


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
    wanted = args.contenders.split(",")
    contenders = [c for c in ["ours", *PEERS] if c in wanted and (c == "ours" or have(c))]
    figures = {
        "machine": machine_line(),
        "date": str(datetime.date.today()),
        "bm25s": have("bm25s"),
        "tantivy": have("tantivy"),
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


LABELS = {"ours": "vivividodor SparseIndex", "bm25s": "bm25s", "tantivy": "Tantivy"}


def render(figures):
    out = [f"Retrieval end to end, {figures.get('date', '')}, {figures.get('machine', '')}", ""]
    out.append("| N docs | contender | build s | single q/s | batch q/s | peak RSS MB | growth MB |")
    out.append("|---|---|---|---|---|---|---|")
    own = [
        "| N docs | single q/s, former sparse product | native, every posting scored | native, pruned top-k | "
        "batch q/s, 1 thread | batch q/s, every core | hits equal exhaustive scoring |",
        "|---|---|---|---|---|---|---|",
    ]
    per_document = None
    for key in sorted(figures["sizes"], key=int):
        size, summary = int(key), figures["sizes"][key]
        for contender, label in LABELS.items():
            row = summary.get(contender)
            if row is None:
                out.append(f"| {size:,} | {label} | not installed (run with --install) | | | | |")
            elif "error" in row:
                out.append(f"| {size:,} | {label} | failed: {row['error']} | | | | |")
            else:
                per_document = row["tokens"] / size
                out.append(
                    f"| {size:,} | {label} | {fmt(row['build_s'])} | {fmt(row['single_qps'])} | "
                    f"{fmt(row['batch_qps'])} | {fmt(row['peak_mb'], 0)} | {fmt(row['growth_mb'], 0)} |"
                )
        ours = summary.get("ours", {})
        for peer_name in PEERS:
            peer = summary.get(peer_name, {})
            if "build_s" in ours and "build_s" in peer:
                out.append(
                    f"| {size:,} | ours against {LABELS[peer_name]} | {peer['build_s'] / ours['build_s']:.2f}x as fast | "
                    f"{ours['single_qps'] / peer['single_qps']:.2f}x | "
                    f"{ours['batch_qps'] / peer['batch_qps']:.2f}x | "
                    f"{ours['peak_mb'] / peer['peak_mb']:.2f}x | {ours['growth_mb'] / peer['growth_mb']:.2f}x |"
                )
        if "batch_qps_1thread" in ours:
            own.append(
                f"| {size:,} | {fmt(ours['product_single_qps'])} | {fmt(ours.get('dense_single_qps', float('nan')))} | "
                f"{fmt(ours['single_qps'])} ({ours['single_qps'] / ours['product_single_qps']:.1f}x) | "
                f"{fmt(ours['batch_qps_1thread'])} | "
                f"{fmt(ours['batch_qps'])} ({ours['batch_qps'] / ours['batch_qps_1thread']:.2f}x) | "
                f"{'yes' if ours['exact'] else 'NO'} |"
            )
    out.append("")
    if per_document:
        out.append(
            f"{per_document:.0f} tokens a document; medians of 3 rounds below 1M documents, one run at 1M; "
            "growth is the peak RSS minus the RSS holding the token lists. Single: the first 200 queries "
            "one at a time; batch: all 1,000 in one call (a different mix: compare each column across "
            "contenders, not the two columns)."
        )
    if len(own) > 2:
        out += ["", "Our scoring against itself, in the same runs:", ""] + own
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
            [("ours", LABELS["ours"], "#1f6fb4"), ("bm25s", "bm25s", "#f0a04b"), ("tantivy", "Tantivy", "#6aa84f")]
        ):
            xs, ys = [], []
            for i, size in enumerate(sizes):
                row = figures["sizes"][size].get(contender) or {}
                if key in row:
                    xs.append(i + (offset - 1) * 0.28)
                    ys.append(row[key])
            if not ys:  # not measured: no bar, no legend entry
                continue
            bars = axis.bar(xs, ys, width=0.28, label=label, color=color)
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
    parser.add_argument("--contenders", default="ours,bm25s,tantivy", help="which to run (default ours,bm25s,tantivy)")
    parser.add_argument("--install", action="store_true", help="pip install the missing peers before measuring")
    parser.add_argument("--json", metavar="FILE", help="write the figures as JSON")
    parser.add_argument("--markdown", metavar="FILE", help="write the tables as Markdown")
    parser.add_argument("--chart", metavar="PNG", help="draw the figures (needs matplotlib)")
    parser.add_argument(
        "--from-json", nargs="+", metavar="FILE", help="report figures saved by --json, measuring nothing"
    )
    parser.add_argument("--worker", choices=("ours", *PEERS, "tokenizer"), help=argparse.SUPPRESS)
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
        if args.install:
            install_peers()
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
