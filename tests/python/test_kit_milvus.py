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


# Ids of both kinds (a big int too) and metadata of every JSON kind, non-ASCII keys included.
DOC_IDS = [f"文档-{i}" if i % 2 else i * 10**20 for i in range(len(DOCUMENTS))]
METADATA = [
    {"行": i, "tags": ["a", i % 3], "nested": {"ok": i % 2 == 0, "x": None, "f": i / 4}} for i in range(len(DOCUMENTS))
]


def found(hits):
    """Everything a hit carries, the id and metadata included."""
    return [(h.doc, h.score, h.text, h.id, h.metadata) for h in hits]


@pytest.fixture(scope="module")
def indexes(tmp_path_factory):
    index = SparseIndex(whitespace_tokens)
    index.fit(DOCUMENTS, ids=DOC_IDS, metadata=METADATA)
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
        assert [(h.id, h.metadata) for h in got] == [(h.id, h.metadata) for h in want]
        assert all(type(g.id) is type(w.id) for g, w in zip(got, want))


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


@pytest.mark.parametrize(("seed", "extras"), [(1, ()), (2, ("ids",)), (3, ("ids", "metadata")), (4, ("metadata",))])
def test_hits_scores_and_order_of_ties_equal_the_sparse_index(tmp_path, seed, extras):
    corpus, queries = random_corpus(seed)
    index = SparseIndex(whitespace_tokens)
    given = {
        "ids": [f"d{i}" if i % 3 else -i for i in range(len(corpus))],
        "metadata": [{"n": i, "doc": corpus[i]} for i in range(len(corpus))],
    }
    index.fit(corpus, **{name: given[name] for name in extras})
    assert any(w < 0 for q in queries for w in index.query_vector(q).values())
    with MilvusIndex.from_index(index, str(tmp_path / "r.db"), "r") as milvus:
        for top_k in (1, 4, 30):
            for query, want, got in zip(queries, index.search_many(queries, top_k), milvus.search_many(queries, top_k)):
                assert found(got) == found(want), (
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


def test_a_saved_index_fills_milvus_with_its_ids_and_metadata(tmp_path, indexes):
    index, _, _ = indexes
    index.save(tmp_path / "saved")
    loaded = SparseIndex.load(tmp_path / "saved")
    with MilvusIndex.from_index(loaded, str(tmp_path / "l.db"), "docs") as milvus:
        for query in QUERIES:
            assert found(milvus.search(query, 5)) == found(loaded.search(query, 5)) == found(index.search(query, 5))


@pytest.mark.parametrize(
    ("ids", "metadata", "message"),
    [
        (["短", "长" * 21845], None, "the id of document 1 as JSON is 65537 bytes"),
        (None, [{}, {}, {"k": "长" * 21843}], "the metadata of document 2 as JSON is 65538 bytes"),
    ],
)
def test_ids_or_metadata_longer_than_milvus_keeps_are_refused_before_anything_is_written(
    tmp_path, ids, metadata, message
):
    uri = str(tmp_path / "long.db")
    MilvusIndex.from_index(small_index(["甲 乙", "丙 丁"]), uri, "docs").close()
    before = collections(uri)
    documents = ["新 一", "新 二", "新 三"]
    index = SparseIndex(whitespace_tokens)
    index.fit(documents[: len(ids or metadata)], ids=ids, metadata=metadata)
    with pytest.raises(ValueError, match=message + ", longer than Milvus keeps in a text field"):
        MilvusIndex.from_index(index, uri, "docs", replace=True)
    assert collections(uri) == before


def test_documents_inserted_by_hand_carry_their_ids_and_metadata(tmp_path):
    with MilvusIndex(str(tmp_path / "h.db"), "hand", model=None) as milvus:
        milvus.create()
        longest = {"k": "长" * 21842}  # 65,535 bytes as JSON: the most a document keeps
        milvus.insert(["甲", "乙"], [{1: 1.0}, {1: 2.0}], start=5, ids=["a", 7], metadata=[longest, {"y": [2]}])
        with pytest.raises(ValueError, match="2 texts for 1 ids"):
            milvus.insert(["丙", "丁"], [{1: 1.0}, {1: 1.0}], ids=["c"])
        milvus.client.flush("hand")
        hits = milvus.search_vectors([{1: 1.0}], 5)[0]
    assert [(h.doc, h.id, h.metadata) for h in hits] == [(6, 7, {"y": [2]}), (5, "a", longest)]


def test_a_collection_made_before_ids_were_kept_still_searches(tmp_path):
    from pymilvus import DataType, MilvusClient

    uri = str(tmp_path / "old.db")
    client = MilvusClient(uri)
    schema = client.create_schema(auto_id=False, enable_dynamic_field=False)
    schema.add_field("id", DataType.INT64, is_primary=True)
    schema.add_field("text", DataType.VARCHAR, max_length=65535)
    schema.add_field("vector", DataType.SPARSE_FLOAT_VECTOR)
    params = client.prepare_index_params()
    params.add_index(field_name="vector", index_type="SPARSE_INVERTED_INDEX", metric_type="IP")
    client.create_collection("old", schema=schema, index_params=params)
    client.insert("old", [{"id": 0, "text": "旧", "vector": {3: 1.0}}, {"id": 1, "text": "旧 旧", "vector": {3: 2.0}}])
    client.flush("old")
    client.close()
    with MilvusIndex(uri, "old", create=False) as milvus:
        hits = milvus.search_vectors([{3: 1.0}], 5)[0]
    assert [(h.doc, h.text, h.id, h.metadata) for h in hits] == [(1, "旧 旧", None, None), (0, "旧", None, None)]
