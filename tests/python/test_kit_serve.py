"""The search service through FastAPI's own test client, and the `serve`
command as a real server on 127.0.0.1."""

import json
import os
import socket
import subprocess
import sys
import time
import urllib.error
import urllib.request
from pathlib import Path

import pytest

from vivividodor_kit import SparseIndex, Tokenizer, ids

pytest.importorskip("fastapi")
pytest.importorskip("httpx")

from fastapi.testclient import TestClient  # noqa: E402

from vivividodor_kit.collection import Collection  # noqa: E402
from vivividodor_kit.serve import Limits, SearchResponse, create_app, highlights  # noqa: E402
from vivividodor_kit.term_options import TermOptions  # noqa: E402

FIXTURES = Path(__file__).resolve().parents[1] / "fixtures"
TEXTS = (FIXTURES / "retrieval_news.txt").read_text(encoding="utf-8").splitlines()
IDS = [f"news-{n:02d}" for n in range(len(TEXTS))]
METADATA = [{"line": n + 1} for n in range(len(TEXTS))]
LIMITS = Limits(max_body_bytes=4096, max_text_chars=200, max_queries=5, max_top_k=20)


@pytest.fixture(scope="module")
def collection():
    return Collection.from_texts(TEXTS, IDS, METADATA, options=TermOptions(search=True))


@pytest.fixture(scope="module")
def client(collection):
    with TestClient(create_app(collection, LIMITS)) as client:
        yield client


def test_search_answers_as_the_index_with_ids_and_metadata(client, collection):
    index = SparseIndex(TermOptions(search=True).build())
    index.fit(TEXTS)
    queries = ["北京足球", "图书馆", "没有这个词"]
    response = client.post("/search", json={"queries": queries, "top_k": 4})
    assert response.status_code == 200
    results = response.json()["results"]
    for query, result, want in zip(queries, results, index.search_many(queries, 4)):
        assert result["query"] == query
        assert [h["doc"] for h in result["hits"]] == [h.doc for h in want]
        assert [h["score"] for h in result["hits"]] == pytest.approx([h.score for h in want])
        assert [h["id"] for h in result["hits"]] == [IDS[h.doc] for h in want]
        assert [h["metadata"] for h in result["hits"]] == [METADATA[h.doc] for h in want]
        assert [h["rank"] for h in result["hits"]] == list(range(1, len(want) + 1))
    single = client.post("/search", json={"query": "北京足球", "top_k": 4}).json()
    assert single["results"][0] == results[0]


def test_highlight_marks_the_matched_terms(client):
    body = client.post("/search", json={"query": "北京足球", "top_k": 3, "highlight": True}).json()
    assert SearchResponse.model_validate(body).model_dump(mode="json", exclude_none=True) == body  # as described
    result = body["results"][0]
    assert result["terms"] == ["北京", "足球"]
    top = result["hits"][0]
    assert top["text"] == "北京的足球比赛门票已经卖完了。"
    assert top["matched"] == ["北京", "足球"]
    assert top["highlights"] == [[0, 2], [3, 5]]
    for hit in result["hits"]:
        assert [hit["text"][a:b] for a, b in hit["highlights"]] and set(hit["matched"]) <= set(result["terms"])


@pytest.mark.parametrize(
    "text, terms, spans",
    [
        ("北京大学在北京", ["北京", "北京大学"], [(0, 4), (5, 7)]),
        ("图书馆的图书", ["图书", "书馆"], [(0, 3), (4, 6)]),
        ("iPhone 新款", ["iphone"], [(0, 6)]),
        ("没有", ["有有"], []),
    ],
)
def test_highlight_spans(text, terms, spans):
    assert highlights(text, terms) == spans


def test_cut_shows_every_word_and_which_are_terms(client):
    body = client.post("/cut", json={"text": "我们参观了北京大学图书馆。"}).json()
    assert body["search"] is True  # as the index cuts
    words = [w["word"] for w in body["words"]]
    assert words == Tokenizer().jieba.cut_for_search("我们参观了北京大学图书馆。")
    dropped = {w["word"] for w in body["words"] if w["term"] is None}
    assert "。" in dropped and "北京" not in dropped
    plain = client.post("/cut", json={"text": "北京大学图书馆", "search": False}).json()
    assert [w["word"] for w in plain["words"]] == ["北京", "大学", "图书馆"]


def test_encode_gives_the_models_vectors(client, collection):
    tokens = collection.tokenize("北京天气")
    body = client.post("/encode", json={"text": "北京天气"}).json()
    assert body == {"terms": tokens, "vector": pytest.approx(collection.model.encode_query(tokens))}
    document = client.post("/encode", json={"text": "北京天气", "kind": "document", "ids": True}).json()
    want = ids.by_term_id(collection.model.encode_document(tokens))
    assert document["vector"] == pytest.approx({str(k): w for k, w in want.items()})


@pytest.mark.parametrize(
    "path, body, status, message",
    [
        ("/search", {"query": ""}, 422, "at least 1 character"),
        ("/search", {"query": "   "}, 422, "a query is empty"),
        ("/search", {"queries": ["足球", " "]}, 422, "a query is empty"),
        ("/search", {"queries": []}, 422, "queries: List should have at least 1 item"),
        ("/search", {}, 422, "give either query or queries"),
        ("/search", {"query": "足球", "queries": ["足球"]}, 422, "give either query or queries"),
        ("/search", {"query": "足" * 201}, 422, "at most 200 characters"),
        ("/search", {"queries": ["足" * 201]}, 422, "longer than 200 characters"),
        ("/search", {"queries": ["足球"] * 6}, 422, "at most 5 items"),
        ("/search", {"query": "足球", "top_k": 21}, 422, "top_k: Input should be less than or equal to 20"),
        ("/search", {"query": "足球", "top_k": 0}, 422, "greater than or equal to 1"),
        ("/search", {"query": "足球", "top_k": "3"}, 422, "top_k: Input should be a valid integer"),
        ("/search", {"query": 3}, 422, "query: Input should be a valid string"),
        ("/search", {"query": "足球", "k": 3}, 422, "k: Extra inputs are not permitted"),
        ("/search", ["足球"], 422, "valid dictionary"),
        ("/cut", {"text": ""}, 422, "text: String should have at least 1 character"),
        ("/cut", {"text": ["北京"]}, 422, "text: Input should be a valid string"),
        ("/encode", {"text": "北京", "kind": "both"}, 422, "kind: Input should be 'query' or 'document'"),
    ],
)
def test_bad_input_is_a_clear_4xx(client, path, body, status, message):
    response = client.post(path, json=body)
    assert response.status_code == status
    assert message in response.json()["detail"]


def test_malformed_and_oversized_bodies_are_refused_and_the_service_stays_up(client):
    malformed = client.post("/search", content='{"query": "足'.encode(), headers={"content-type": "application/json"})
    assert malformed.status_code == 422 and "JSON" in malformed.json()["detail"]
    oversized = client.post("/search", content=b"x" * 5000, headers={"content-type": "application/json"})
    assert oversized.status_code == 413
    assert oversized.json() == {"detail": "the request body is larger than 4096 bytes"}

    def chunks():  # no declared length: counted as it comes
        for _ in range(10):
            yield b" " * 1000

    streamed = client.post("/search", content=chunks(), headers={"content-type": "application/json"})
    assert streamed.status_code == 413
    assert client.get("/health").json() == {"status": "ok", "documents": len(TEXTS)}
    assert client.post("/search", json={"query": "足球"}).status_code == 200


def test_openapi_describes_the_endpoints_and_the_page_is_served(client):
    schema = client.get("/openapi.json").json()
    assert {"/search", "/cut", "/encode", "/health"} <= set(schema["paths"])
    search = schema["components"]["schemas"]["SearchRequest"]["properties"]
    assert search["top_k"]["maximum"] == 20
    answer = schema["paths"]["/search"]["post"]["responses"]["200"]["content"]["application/json"]["schema"]
    assert answer == {"$ref": "#/components/schemas/SearchResponse"}
    assert "highlights" in schema["components"]["schemas"]["SearchHit"]["properties"]
    page = client.get("/")
    assert page.status_code == 200 and "<form" in page.text
    assert client.get("/static/app.js").status_code == 200


def test_an_index_of_segmented_text_cannot_cut(tmp_path):
    from vivividodor_kit import whitespace_tokens

    index = SparseIndex(whitespace_tokens)
    index.fit(["北京 天气", "足球 比赛"])
    with TestClient(create_app(Collection(index))) as client:
        assert client.post("/search", json={"query": "足球"}).json()["results"][0]["hits"][0]["id"] == "1"
        response = client.post("/cut", json={"text": "北京天气"})
        assert response.status_code == 400 and "already segmented" in response.json()["detail"]


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def start_server(directory, *options):
    """`vivividodor serve` in a process of its own; (process, base URL) once it answers."""
    port = free_port()
    command = [sys.executable, "-m", "vivividodor_kit", "serve", "--index", str(directory), "--port", str(port)]
    process = subprocess.Popen(
        [*command, "--log-level", "warning", *options], stdout=subprocess.PIPE, stderr=subprocess.PIPE
    )
    base = f"http://127.0.0.1:{port}"
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline:
        if process.poll() is not None:
            raise AssertionError(f"serve exited: {process.stderr.read().decode()}")
        try:
            urllib.request.urlopen(base + "/health", timeout=2).read()
            return process, base
        except OSError:
            time.sleep(0.2)
    process.kill()
    raise AssertionError("serve did not answer within a minute")


def stop_server(process):
    process.terminate()
    try:
        process.wait(timeout=20)
    finally:
        if process.poll() is None:
            process.kill()


@pytest.fixture(scope="module")
def saved(collection, tmp_path_factory):
    directory = tmp_path_factory.mktemp("served") / "index"
    collection.save(directory)
    return directory


def test_the_command_serves_a_saved_index_on_this_machine_only(saved):
    process, base = start_server(saved)
    try:
        with urllib.request.urlopen(base + "/health") as response:
            assert json.loads(response.read()) == {"status": "ok", "documents": len(TEXTS)}
        request = urllib.request.Request(
            base + "/search", json.dumps({"query": "烤鸭", "top_k": 1}).encode(), {"content-type": "application/json"}
        )
        with urllib.request.urlopen(request) as response:
            hit = json.loads(response.read())["results"][0]["hits"][0]
        assert hit["id"] == "news-05" and hit["metadata"] == {"line": 6}
        with pytest.raises(urllib.error.HTTPError) as refused:
            urllib.request.urlopen(
                urllib.request.Request(base + "/search", b"{}", {"content-type": "application/json"})
            )
        assert refused.value.code == 422
        listening = [c for c in _connections(process.pid)]
        assert listening and all(address == "127.0.0.1" for address in listening)
    finally:
        stop_server(process)


def _connections(pid):
    """Local addresses the process listens on (from /proc: no extra tool)."""
    inodes = set()
    for fd in os.listdir(f"/proc/{pid}/fd"):
        target = os.readlink(f"/proc/{pid}/fd/{fd}")
        if target.startswith("socket:["):
            inodes.add(target[8:-1])
    addresses = []
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        for line in Path(table).read_text().splitlines()[1:]:
            fields = line.split()
            if fields[9] in inodes and fields[3] == "0A":  # LISTEN
                hex_address = fields[1].split(":")[0]
                if len(hex_address) == 8:
                    addresses.append(socket.inet_ntoa(bytes.fromhex(hex_address)[::-1]))
                else:
                    addresses.append("ipv6")
    return addresses


@pytest.mark.parametrize(
    "argv, message",
    [
        (["serve"], "give the index to serve: --index DIR or --milvus URI"),
        (["serve", "--milvus", "/nonexistent/docs.db"], "directory does not exist"),
        (["serve", "--index", "/nonexistent/index"], "no saved index"),
        (["serve", "--index", "x", "--max-top-k", "0"], "less than 1"),
        (["serve", "--index", "x", "--port", "70000"], "not a port number (0 to 65535)"),
    ],
)
def test_command_mistakes(capsys, argv, message):
    from conftest import run

    code, _, err = run(capsys, *argv)
    assert code in (1, 2) and message in err


def test_searches_arriving_together_are_scored_as_one_batch(collection):
    import asyncio

    from vivividodor_kit.serve import _Batches

    batches = []

    def run(queries, top_k):
        batches.append((list(queries), top_k))
        return collection.search_many(queries, top_k)

    asked = [(["北京足球"], 3), (["图书馆", "足球"], 1), (["没有这个词"], 5), (["上海"], 2)]

    async def together():
        searcher = _Batches(run)
        return await asyncio.gather(*(searcher.search(q, k) for q, k in asked))

    answers = asyncio.run(together())
    assert batches == [(["北京足球", "图书馆", "足球", "没有这个词", "上海"], 5)]
    for (queries, top_k), answer in zip(asked, answers):
        assert answer == collection.search_many(queries, top_k)


def test_a_failed_batch_fails_each_of_its_searches_and_the_next_one_runs(collection):
    import asyncio

    from vivividodor_kit.serve import _Batches

    def run(queries, top_k):
        if "bad" in queries:
            raise RuntimeError("engine failure")
        return collection.search_many(queries, top_k)

    async def scenario():
        searcher = _Batches(run)
        failed = await asyncio.gather(searcher.search(["bad"], 1), searcher.search(["足球"], 1), return_exceptions=True)
        return failed, await searcher.search(["足球"], 1)

    failed, after = asyncio.run(scenario())
    assert [str(f) for f in failed] == ["engine failure", "engine failure"]
    assert after == collection.search_many(["足球"], 1)


def test_serves_a_milvus_collection_with_the_same_answers(collection, saved, tmp_path):
    pytest.importorskip("pymilvus")
    pytest.importorskip("milvus_lite")
    uri = str(tmp_path / "served.db")
    filled = collection.to_milvus(uri, "news")
    try:
        over_milvus = Collection.over_milvus(uri, saved, "news")
        with TestClient(create_app(over_milvus, LIMITS)) as client:
            queries = ["北京足球", "图书馆", "烤鸭"]
            results = client.post("/search", json={"queries": queries, "top_k": 4}).json()["results"]
            for result, want in zip(results, collection.search_many(queries, 4)):
                assert [(h["id"], h["text"], h["metadata"]) for h in result["hits"]] == [
                    (f.id, f.text, f.metadata) for f in want
                ]
            assert client.get("/health").json() == {"status": "ok", "documents": len(TEXTS) - 1}
        over_milvus.index.close()
        # Without the directory: the model and tokenizer stored with the
        # collection, and the ids and metadata it keeps.
        bare = Collection.over_milvus(uri, None, "news")
        with TestClient(create_app(bare, LIMITS)) as client:
            hits = client.post("/search", json={"query": "烤鸭", "top_k": 1}).json()["results"][0]["hits"]
            assert [(h["id"], h["metadata"]) for h in hits] == [(IDS[5], METADATA[5])]
        bare.index.close()
    finally:
        filled.index.close()
