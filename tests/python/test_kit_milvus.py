"""The Milvus adapter against a real Milvus Lite (a local file, no server)."""

from pathlib import Path

import pytest

from vivividodor_kit import SparseIndex, ids, whitespace_tokens

pytest.importorskip("pymilvus")
pytest.importorskip("milvus_lite")

from vivividodor_kit.milvus import MilvusIndex  # noqa: E402

FIXTURES = Path(__file__).resolve().parents[1] / "fixtures"
DOCUMENTS = (FIXTURES / "index_documents.txt").read_text(encoding="utf-8").splitlines()
# 北京 has a negative query weight in this corpus; the others are positive.
QUERIES = ["足球 训练", "冰糖", "天气 大雨", "北京 足球", "北京", "北京 天气 门票", "没有"]


@pytest.fixture(scope="module")
def indexes(tmp_path_factory):
    index = SparseIndex(whitespace_tokens)
    index.fit(DOCUMENTS)
    uri = str(tmp_path_factory.mktemp("milvus") / "docs.db")
    milvus = MilvusIndex.from_index(index, uri, "docs")
    yield index, milvus, uri
    milvus.close()


def test_ranking_equals_the_sparse_index(indexes):
    index, milvus, _ = indexes
    assert index.query_vector("北京 足球")["北京"] < 0
    for query, want, got in zip(QUERIES, index.search_many(QUERIES, 10), milvus.search_many(QUERIES, 10)):
        assert [h.doc for h in got] == [h.doc for h in want], query
        assert [h.score for h in got] == pytest.approx([h.score for h in want], rel=1e-5, abs=1e-6)
        assert [h.text for h in got] == [h.text for h in want]


def test_a_second_client_searches_the_same_file(indexes):
    index, _, uri = indexes
    with MilvusIndex(uri, "docs", model=index.model, tokenize=whitespace_tokens) as again:
        assert [h.doc for h in again.search("门票", 1)] == [2]
        vectors = [ids.by_term_id(index.query_vector("足球"))]
        assert [h.doc for h in again.search_vectors(vectors, 3)[0]] == [h.doc for h in index.search("足球", 3)]


def test_mistakes_are_clear_errors(indexes):
    index, milvus, uri = indexes
    with pytest.raises(ValueError, match="already exists"):
        milvus.create()
    with MilvusIndex(uri, "absent", model=index.model, tokenize=whitespace_tokens) as missing:
        with pytest.raises(ValueError, match="no Milvus collection 'absent'"):
            missing.search("北京")
    with MilvusIndex(uri, "docs") as bare:
        with pytest.raises(ValueError, match="needs the model and the tokenizer"):
            bare.search("北京")
