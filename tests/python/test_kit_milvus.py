"""The Milvus adapter against a real Milvus Lite (a local file, no server)."""

import random
import subprocess
import sys
from pathlib import Path

import pytest

from vivividodor_kit import SparseIndex, ids, whitespace_tokens

pytest.importorskip("pymilvus")
pytest.importorskip("milvus_lite")

from vivividodor_kit.milvus import MilvusDatabaseError, MilvusIndex, model_fingerprint  # noqa: E402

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
    with MilvusIndex(uri, "plain") as bare:  # filled by hand: no model stored with it
        bare.create()
        bare.insert(["北京"], [ids.by_term_id({"北京": 1.0})])
        with pytest.raises(ValueError, match="needs the model and the tokenizer"):
            bare.search("北京")


def random_corpus(seed, documents=300):
    """Short documents over a few words: many equal scores, several
    documents repeated, and words common enough to weigh below zero."""
    rng = random.Random(seed)
    words = [f"w{i}" for i in range(12)]
    often = [40, 20, 8, 4, 3, 2, 2, 1, 1, 1, 1, 1]
    corpus = [" ".join(rng.choices(words, often, k=rng.randint(1, 5))) for _ in range(documents)]
    for _ in range(documents // 10):
        corpus[rng.randrange(documents)] = corpus[rng.randrange(documents)]
    queries = [" ".join(rng.sample(words, rng.randint(1, 3))) for _ in range(25)]
    return corpus, queries


@pytest.mark.parametrize("seed", [1, 2, 3])
def test_hits_scores_and_order_of_ties_equal_the_sparse_index(tmp_path, seed):
    corpus, queries = random_corpus(seed)
    index = SparseIndex(whitespace_tokens)
    index.fit(corpus)
    assert any(w < 0 for q in queries for w in index.query_vector(q).values())
    with MilvusIndex.from_index(index, str(tmp_path / "r.db"), "r") as milvus:
        for top_k in (1, 4, 30):
            for query, want, got in zip(queries, index.search_many(queries, top_k), milvus.search_many(queries, top_k)):
                assert [(h.doc, h.score, h.text) for h in got] == [(h.doc, h.score, h.text) for h in want], (
                    query,
                    top_k,
                )


def test_the_first_of_two_equal_documents_comes_first(indexes):
    index, milvus, _ = indexes
    # lines 3 and 5 are the same document
    assert [h.doc for h in milvus.search("门票", 1)] == [h.doc for h in index.search("门票", 1)] == [2]
    assert [h.doc for h in milvus.search("门票", 2)] == [2, 4]


def test_the_collection_keeps_its_model_and_tokenizer(indexes):
    index, _, uri = indexes
    with MilvusIndex(uri, "docs", create=False) as bare:
        stored = bare.stored()
        assert stored is not None and stored.fingerprint == model_fingerprint(index.model)
        assert stored.tokenizer == {"kind": "whitespace"}
        assert [h.doc for h in bare.search("北京 足球", 3)] == [h.doc for h in index.search("北京 足球", 3)]


def test_more_hits_than_milvus_returns_are_refused(indexes):
    _, milvus, _ = indexes
    with pytest.raises(ValueError, match="at most 16384 hits"):
        milvus.search("北京", 16385)


def collections(uri):
    from pymilvus import MilvusClient

    return sorted(MilvusClient(uri).list_collections())


def small_index(documents):
    index = SparseIndex(whitespace_tokens)
    index.fit(documents)
    return index


def test_a_failed_filling_leaves_the_old_collection_answering(tmp_path):
    uri = str(tmp_path / "f.db")
    MilvusIndex.from_index(small_index(["甲 乙", "丙 丁"]), uri, "docs").close()
    before = collections(uri)
    bigger = small_index([f"新 词{i}" for i in range(5000)])
    with pytest.raises(ValueError, match="document 3 is 70003 bytes, longer than Milvus keeps"):
        MilvusIndex.from_index(small_index(["新", "新", "新", "新 " + "长" * 23333]), uri, "docs", replace=True)

    def interrupt(done):
        raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        MilvusIndex.from_index(bigger, uri, "docs", replace=True, progress=interrupt)
    assert collections(uri) == before
    with MilvusIndex(uri, "docs") as old:
        assert [h.text for h in old.search("甲 丁", 5)] == ["甲 乙", "丙 丁"]
        assert old.search("新", 5) == []


def test_a_refilling_replaces_the_old_collection_and_sweeps_what_killed_runs_left(tmp_path):
    uri = str(tmp_path / "s.db")
    with MilvusIndex(uri, "docs") as legacy:  # a collection under the name itself, as older versions made
        legacy.create()
        legacy.insert(["旧"], [ids.by_term_id({"旧": 1.0})])
        legacy.client.flush("docs")
    with MilvusIndex(uri, "docs_kept") as other:
        other.create()
    leftover = "docs__vivividodor_0000000000000001"  # as a killed filling leaves it
    with MilvusIndex(uri, leftover) as killed:
        killed.create()
    with pytest.raises(ValueError, match="already exists"):
        MilvusIndex.from_index(small_index(["新"]), uri, "docs")
    for words in (["新 一", "新 二"], ["更新"]):
        MilvusIndex.from_index(small_index(words), uri, "docs", replace=True).close()
    names = collections(uri)
    assert len(names) == 2 and names[0] == "docs__vivividodor_" + names[0][-16:] and names[1] == "docs_kept"
    with MilvusIndex(uri, "docs") as new:
        assert [h.text for h in new.search("更新", 3)] == ["更新"] and new.search("旧", 3) == []


def test_a_missing_database_is_not_created_by_a_search(tmp_path):
    uri = tmp_path / "missing.db"
    with pytest.raises(MilvusDatabaseError, match="no Milvus Lite database at .*missing.db: the file is missing"):
        MilvusIndex(str(uri), create=False)
    assert not uri.exists()
    with pytest.raises(MilvusDatabaseError, match="its directory does not exist"):
        MilvusIndex(str(tmp_path / "no" / "where.db"))


HOLD_OPEN = """
import sys
from pymilvus import MilvusClient
client = MilvusClient(sys.argv[1])
print("open", flush=True)
sys.stdin.read()
"""


def test_a_database_open_in_another_process_is_said_to_be_locked(tmp_path):
    uri = str(tmp_path / "held.db")
    with subprocess.Popen(
        [sys.executable, "-c", HOLD_OPEN, uri], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True
    ) as holder:
        try:
            assert holder.stdout.readline() == "open\n"
            with pytest.raises(MilvusDatabaseError, match="held.db is locked by another process"):
                MilvusIndex(uri)
        finally:
            holder.communicate("")
