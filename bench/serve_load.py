"""The search service under load: `vivividodor serve` on 127.0.0.1 driven by
concurrent clients for a bounded time, against `SparseIndex.search` called
in the same process as the index.

Documents are made by sampling 3 to 8 lines of the corpora (as
retrieval_speed.py does, fixed seed); queries are runs of 2 to 6 terms of a
sampled line, joined as text. The index (100k documents by default) is built
once and kept in --index-dir. Then:

- in-process: `SparseIndex.search(query, 10)` one query after another,
  latency median and p99 (the baseline);
- served: for each client count, that many clients on keep-alive
  connections (one asyncio loop in this process, plain HTTP/1.1, so that the
  client costs little beside the server) post `/search` queries for
  --seconds; queries/s and latency p50/p99, with every response checked to
  be a 200;
- during the largest run, a malformed, an oversized and an out-of-range
  request must each get a 4xx, and /health must still answer after.

Goal: at 8 clients, p99 below 5x the in-process median, no error response.

    nice python3 bench/serve_load.py [--documents 100000] [--clients 1,8] [--seconds 20]
        [--index-dir DIR] [--corpus-dir DIR]
"""

import argparse
import asyncio
import json
import os
import random
import socket
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

from corpus import find_corpus  # noqa: E402
from retrieval_speed import SEED, corpus_lines, machine_line  # noqa: E402

TOP_K = 10
GOAL_RATIO = 5.0


def make_texts(corpus_dir, documents, queries):
    from vivividodor_kit import Tokenizer

    lines = corpus_lines(corpus_dir)
    rng = random.Random(SEED)
    docs = ["".join(lines[rng.randrange(len(lines))] for _ in range(rng.randint(3, 8))) for _ in range(documents)]
    tokenize = Tokenizer()
    asked = []
    while len(asked) < queries:
        tokens = tokenize(lines[rng.randrange(len(lines))])
        if len(tokens) >= 6:
            size = rng.randint(2, 6)
            start = rng.randrange(len(tokens) - size + 1)
            asked.append("".join(tokens[start : start + size]))
    return docs, asked


def build_index(directory, docs):
    from vivividodor_kit import SparseIndex, Tokenizer

    index = SparseIndex(Tokenizer(search=True))
    started = time.perf_counter()
    ids = [f"doc-{n}" for n in range(len(docs))]
    metadata = [{"n": n} for n in range(len(docs))]
    index.fit(docs, threads=2, progress=False, ids=ids, metadata=metadata)
    index.save(directory)
    return time.perf_counter() - started


def percentile(values, fraction):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(fraction * len(ordered)))]


def in_process(directory, queries):
    from vivividodor_kit import SparseIndex

    index = SparseIndex.load(directory)
    for query in queries[:50]:  # warm
        index.search(query, TOP_K)
    latencies = []
    for query in queries:
        started = time.perf_counter()
        index.search(query, TOP_K)
        latencies.append(time.perf_counter() - started)
    return latencies


# ---------------------------------------------------------------- the client


async def request(reader, writer, path, body):
    """One HTTP/1.1 exchange on a kept-alive connection: (status, body)."""
    head = (
        f"POST {path} HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
        f"Content-Length: {len(body)}\r\n\r\n"
    )
    writer.write(head.encode("ascii") + body)
    await writer.drain()
    status_line = await reader.readline()
    status = int(status_line.split()[1])
    length = 0
    while True:
        line = await reader.readline()
        if line in (b"\r\n", b""):
            break
        name, _, value = line.decode("latin-1").partition(":")
        if name.strip().lower() == "content-length":
            length = int(value)
    payload = await reader.readexactly(length)
    return status, payload


async def client(port, queries, offset, deadline, latencies, statuses):
    reader, writer = await asyncio.open_connection("127.0.0.1", port)
    n = offset
    while time.perf_counter() < deadline:
        body = json.dumps({"query": queries[n % len(queries)], "top_k": TOP_K}, ensure_ascii=False).encode()
        started = time.perf_counter()
        status, _ = await request(reader, writer, "/search", body)
        latencies.append(time.perf_counter() - started)
        statuses[status] = statuses.get(status, 0) + 1
        n += 1
    writer.close()


async def hostile(port, start_after, results):
    """Bad requests in the middle of a run: each must get a 4xx."""
    await asyncio.sleep(start_after)
    cases = {
        "malformed JSON": b'{"query": "\xe5\x8c',
        "oversized body": b'{"query": "' + b"a" * (2 << 20) + b'"}',
        "top_k out of range": b'{"query": "x", "top_k": 100000}',
        "wrong type": b'{"query": ["x"]}',
    }
    for name, body in cases.items():
        reader, writer = await asyncio.open_connection("127.0.0.1", port)
        try:
            status, _ = await request(reader, writer, "/search", body)
        except (ConnectionError, asyncio.IncompleteReadError) as exc:
            status = f"connection failed: {exc}"
        writer.close()
        results[name] = status


async def drive(port, queries, clients, seconds, with_hostile):
    latencies, statuses, bad = [], {}, {}
    deadline = time.perf_counter() + seconds
    tasks = [client(port, queries, i * 997, deadline, latencies, statuses) for i in range(clients)]
    if with_hostile:
        tasks.append(hostile(port, seconds / 2, bad))
    await asyncio.gather(*tasks)
    return latencies, statuses, bad


# ---------------------------------------------------------------- the server


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def start_server(directory):
    port = free_port()
    command = [sys.executable, "-m", "vivividodor_kit", "serve", "--index", directory, "--port", str(port)]
    process = subprocess.Popen(command + ["--log-level", "warning"])
    for _ in range(600):
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=1):
                return process, port
        except OSError:
            if process.poll() is not None:
                sys.exit("the service did not start")
            time.sleep(0.1)
    process.kill()
    sys.exit("the service did not start within a minute")


def health(port):
    import urllib.request

    with urllib.request.urlopen(f"http://127.0.0.1:{port}/health", timeout=10) as response:
        return response.status, json.loads(response.read())


def ms(seconds):
    return f"{seconds * 1000:.2f} ms"


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--corpus-dir", default=None)
    parser.add_argument("--documents", type=int, default=100_000)
    parser.add_argument("--queries", type=int, default=2000)
    parser.add_argument("--clients", default="1,8", help="client counts, comma-separated")
    parser.add_argument("--seconds", type=float, default=20.0, help="length of each served run")
    parser.add_argument("--index-dir", default=None, help="where the index is kept between runs")
    args = parser.parse_args()

    docs, queries = make_texts(find_corpus(args.corpus_dir), args.documents, args.queries)
    directory = args.index_dir or os.path.join("/tmp", f"vivividodor_serve_load_{args.documents}")
    if not os.path.exists(os.path.join(directory, "index.json")):
        print(f"building the index of {args.documents} documents in {directory}: {build_index(directory, docs):.1f} s")
    del docs

    print(f"{machine_line()}, load average {os.getloadavg()[0]:.1f} at the start")
    local = in_process(directory, queries)
    baseline = statistics.median(local)
    local_p99 = percentile(local, 0.99)
    print(
        f"in-process SparseIndex.search, top {TOP_K}, {args.documents} documents: "
        f"median {ms(baseline)}, p99 {ms(local_p99)}, {len(local) / sum(local):.0f} queries/s"
    )

    process, port = start_server(directory)
    try:
        asyncio.run(drive(port, queries, 2, 3, False))  # warm
        counts = [int(c) for c in args.clients.split(",")]
        verdict = None
        for clients in counts:
            latencies, statuses, bad = asyncio.run(drive(port, queries, clients, args.seconds, clients == max(counts)))
            p50, p99 = percentile(latencies, 0.5), percentile(latencies, 0.99)
            errors = sum(n for status, n in statuses.items() if status != 200)
            print(
                f"served, {clients} clients, {args.seconds:g} s: {len(latencies) / args.seconds:.0f} queries/s, "
                f"p50 {ms(p50)}, p99 {ms(p99)} ({p99 / baseline:.2f}x the in-process median, "
                f"{p99 / local_p99:.2f}x its p99), "
                f"responses {dict(sorted(statuses.items()))}"
            )
            if bad:
                print("  bad requests during the run: " + ", ".join(f"{k} -> {v}" for k, v in bad.items()))
                refused = all(isinstance(v, int) and 400 <= v < 500 for v in bad.values())
                status, body = health(port)
                print(f"  health after them: {status} {body}")
                verdict = (p99 / baseline < GOAL_RATIO, errors == 0, refused, status == 200)
        if verdict is not None:
            ok = all(verdict)
            print(
                f"goal at {max(counts)} clients (p99 < {GOAL_RATIO:g}x median, no errors, bad requests 4xx, "
                f"service up): {'met' if ok else 'NOT met'} {verdict}"
            )
    finally:
        process.terminate()
        process.wait(timeout=30)
    print(f"load average at the end: {os.getloadavg()[0]:.1f} (other work on this machine takes cores too)")


if __name__ == "__main__":
    main()
