"""The LangChain and LlamaIndex retrievers against the real frameworks: the
same documents in the same order as SparseIndex.search, ids and metadata
kept, built from texts, documents, a saved directory or Milvus Lite."""

import asyncio
from pathlib import Path

import pytest

from vivividodor_kit import SparseIndex
from vivividodor_kit.term_options import INDEX_DEFAULTS, TermOptions

pytest.importorskip("langchain_core")
pytest.importorskip("llama_index.core")

from langchain_core.documents import Document  # noqa: E402
from llama_index.core.schema import TextNode  # noqa: E402

from vivividodor_kit import langchain as lc  # noqa: E402
from vivividodor_kit import llamaindex as li  # noqa: E402

FIXTURES = Path(__file__).resolve().parents[1] / "fixtures"
TEXTS = (FIXTURES / "retrieval_news.txt").read_text(encoding="utf-8").splitlines()
IDS = [f"news-{n:02d}" for n in range(len(TEXTS))]
METADATA = [{"line": n + 1, "source": "retrieval_news.txt"} for n in range(len(TEXTS))]
QUERIES = ["北京足球", "图书馆", "上海天气", "足球", "北京大学", "咖啡", "没有这个词", "！！", "北京 的 天气"]


@pytest.fixture(scope="module")
def expected():
    """What SparseIndex ranks for each query, top 5, on the same corpus,
    with its own default term options (the retrievers' default too)."""
    index = SparseIndex()
    index.fit(TEXTS)
    return {q: index.search(q, 5) for q in QUERIES}


def langchain_from_items(k):
    documents = [Document(page_content=t, metadata=m, id=i) for t, m, i in zip(TEXTS, METADATA, IDS)]
    return lc.VivividodorRetriever.from_documents(documents, k=k, score_key="score")


def llamaindex_from_items(k):
    nodes = [TextNode(text=t, metadata=m, id_=i) for t, m, i in zip(TEXTS, METADATA, IDS)]
    return li.VivividodorRetriever.from_defaults(nodes=nodes, similarity_top_k=k)


def langchain_results(retriever, query, run_async=False):
    documents = asyncio.run(retriever.ainvoke(query)) if run_async else retriever.invoke(query)
    return [(d.id, d.page_content, {k: v for k, v in d.metadata.items() if k != "score"}) for d in documents]


def llamaindex_results(retriever, query, run_async=False):
    nodes = asyncio.run(retriever.aretrieve(query)) if run_async else retriever.retrieve(query)
    return [(n.node.node_id, n.node.get_content(), n.node.metadata) for n in nodes]


FRAMEWORKS = {
    "langchain": (langchain_from_items, langchain_results),
    "llamaindex": (llamaindex_from_items, llamaindex_results),
}


def wanted(hits, with_records=True):
    if with_records:
        return [(IDS[h.doc], h.text, METADATA[h.doc]) for h in hits]
    return [(str(h.doc), h.text, {}) for h in hits]


@pytest.mark.parametrize("framework", sorted(FRAMEWORKS))
@pytest.mark.parametrize("run_async", [False, True], ids=["sync", "async"])
def test_same_documents_in_the_same_order_as_the_index(framework, run_async, expected):
    build, results = FRAMEWORKS[framework]
    retriever = build(5)
    for query in QUERIES:
        assert results(retriever, query, run_async) == wanted(expected[query]), query


def test_scores_are_the_index_scores(expected):
    langchain = langchain_from_items(3)
    llamaindex = llamaindex_from_items(3)
    for query in QUERIES:
        scores = [h.score for h in expected[query][:3]]
        assert [d.metadata["score"] for d in langchain.invoke(query)] == scores
        assert [n.score for n in llamaindex.retrieve(query)] == scores


@pytest.mark.parametrize("framework", sorted(FRAMEWORKS))
def test_saved_and_loaded_keeps_ids_and_metadata(framework, expected, tmp_path):
    build, results = FRAMEWORKS[framework]
    retriever = build(5)
    if framework == "langchain":
        retriever.save(tmp_path / "saved")
        loaded = lc.VivividodorRetriever.load(tmp_path / "saved", k=5)
    else:
        retriever.persist(tmp_path / "saved")
        loaded = li.VivividodorRetriever.from_persist_dir(tmp_path / "saved", similarity_top_k=5)
    for query in QUERIES:
        assert results(loaded, query) == wanted(expected[query]), query


def load_retriever(framework, directory):
    if framework == "langchain":
        return lc.VivividodorRetriever.load(directory, k=5)
    return li.VivividodorRetriever.from_persist_dir(directory, similarity_top_k=5)


@pytest.mark.parametrize("framework", sorted(FRAMEWORKS))
def test_a_plain_index_directory_gives_positions_as_ids(framework, expected, tmp_path):
    index = SparseIndex()
    index.fit(TEXTS)
    index.save(tmp_path / "plain")
    retriever = load_retriever(framework, tmp_path / "plain")
    _, results = FRAMEWORKS[framework]
    for query in QUERIES:
        assert results(retriever, query) == wanted(expected[query], with_records=False), query


@pytest.mark.parametrize("framework", sorted(FRAMEWORKS))
def test_an_index_directory_gives_the_ids_and_metadata_it_keeps(framework, expected, tmp_path):
    # Ids as the index keeps them, ints too; the frameworks know them as strings.
    index = SparseIndex()
    index.fit(TEXTS, ids=[100 + n for n in range(len(TEXTS))], metadata=METADATA)
    index.save(tmp_path / "own")
    retriever = load_retriever(framework, tmp_path / "own")
    _, results = FRAMEWORKS[framework]
    for query in QUERIES:
        want = [(str(100 + h.doc), h.text, METADATA[h.doc]) for h in expected[query]]
        assert results(retriever, query) == want, query


@pytest.mark.parametrize(
    "term_options",
    [{"mode": "words"}, {"options": TermOptions(search=True)}, {"options": TermOptions(), "search": True}],
    ids=["keywords", "options", "both"],
)
def test_texts_and_term_options_reach_the_index(term_options):
    # In words mode 图书馆 is one term, which 图书 meets only through the query cut.
    texts = ["北京大学图书馆", "新到的图书"]
    options = term_options.get("options", INDEX_DEFAULTS).replace(
        **{k: v for k, v in term_options.items() if k != "options"}
    )
    index = SparseIndex(options.build(), b=0.5, k1=1.5)
    index.fit(texts)
    want = [h.text for h in index.search("图书", 2)]
    langchain = lc.VivividodorRetriever.from_texts(texts, k=2, b=0.5, k1=1.5, **term_options)
    llamaindex = li.VivividodorRetriever.from_defaults(texts=texts, similarity_top_k=2, b=0.5, k1=1.5, **term_options)
    assert want == (["新到的图书", "北京大学图书馆"] if options.search else ["新到的图书"])
    assert [d.page_content for d in langchain.invoke("图书")] == want
    assert [n.node.get_content() for n in llamaindex.retrieve("图书")] == want
    assert [d.id for d in langchain.invoke("图书")][0] == "1"


def test_k_is_changed_as_the_frameworks_change_it(expected):
    langchain = langchain_from_items(5)
    langchain.k = 1
    llamaindex = llamaindex_from_items(5)
    llamaindex.similarity_top_k = 1
    assert langchain_results(langchain, "足球") == wanted(expected["足球"][:1])
    assert llamaindex_results(llamaindex, "足球") == wanted(expected["足球"][:1])


@pytest.mark.parametrize(
    "make, error",
    [
        (lambda: lc.VivividodorRetriever.from_texts(TEXTS, [{"a": 1}]), "1 metadata for 12 documents"),
        (lambda: lc.VivividodorRetriever.from_texts(TEXTS[:1], ["x"]), "metadata of document 0 must be a mapping"),
        (lambda: lc.VivividodorRetriever.from_texts(TEXTS[:2], ids=["a", "a"]), "ids must be unique"),
        (lambda: li.VivividodorRetriever.from_defaults(), "either nodes or texts"),
        (lambda: li.VivividodorRetriever.from_defaults(texts=TEXTS, similarity_top_k="3"), "must be an int"),
        (lambda: lc.VivividodorRetriever.load("/nonexistent/index"), "no saved index"),
    ],
)
def test_mistakes_are_clear_errors(make, error):
    with pytest.raises((ValueError, TypeError), match=error):
        make()


def test_over_milvus_the_same_documents(expected, tmp_path):
    pytest.importorskip("pymilvus")
    pytest.importorskip("milvus_lite")
    retriever = langchain_from_items(5)
    retriever.save(tmp_path / "saved")
    uri = str(tmp_path / "docs.db")
    filled = retriever.collection.to_milvus(uri, "news")
    try:
        over_milvus = lc.VivividodorRetriever.from_milvus(uri, tmp_path / "saved", "news", k=5)
        nodes = li.VivividodorRetriever.from_milvus(uri, tmp_path / "saved", "news", similarity_top_k=5)
        for query in QUERIES:
            assert langchain_results(over_milvus, query) == wanted(expected[query]), query
            assert llamaindex_results(nodes, query) == wanted(expected[query]), query
        over_milvus.collection.index.close()
        nodes.collection.index.close()
    finally:
        filled.index.close()
