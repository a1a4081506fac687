import heapq
from pathlib import Path

import numpy as np
import pytest
import scipy.sparse as sp

import vivividodor
from vivividodor_kit import (
    Hit,
    IndexFormatError,
    SparseIndex,
    _index_storage,
    _replace,
    ids,
    sparse_dot,
    whitespace_tokens,
)

FIXTURES = Path(__file__).resolve().parents[1] / "fixtures"
DOCUMENTS = (FIXTURES / "index_documents.txt").read_text(encoding="utf-8").splitlines()
QUERIES = ["北京 足球", "足球 训练", "冰糖", "天气 北京 大雨", "没有 这个", "", "北京"]


def reference(documents, queries, top_k):
    """Ranking by a dict of weights a document and a loop over all of them."""
    model = vivividodor.BM25()
    tokens = [whitespace_tokens(d) for d in documents]
    for t in tokens:
        if t:
            model.train(t)
    vectors = [model.encode_document(t) for t in tokens]
    results = []
    for query in queries:
        q = model.encode_query(whitespace_tokens(query))
        scored = ((sparse_dot(q, v), i) for i, v in enumerate(vectors) if q and any(k in v for k in q))
        results.append(heapq.nsmallest(top_k, scored, key=lambda p: (-p[0], p[1])))
    return model, vectors, results


@pytest.fixture(scope="module")
def built():
    index = SparseIndex(whitespace_tokens)
    assert index.fit(DOCUMENTS, progress=False) == 7
    return index


@pytest.mark.parametrize("dtype, tolerance", [(np.float64, 1e-12), (np.float32, 1e-6)])
def test_scores_and_ranking_are_those_of_the_dict_scoring(dtype, tolerance):
    index = SparseIndex(whitespace_tokens, dtype=dtype)
    index.fit(DOCUMENTS)
    _, _, expected = reference(DOCUMENTS, QUERIES, 10)
    for query, want in zip(QUERIES, expected):
        hits = index.search(query, 10)
        assert [h.doc for h in hits] == [i for _, i in want], query
        assert [h.score for h in hits] == pytest.approx([s for s, _ in want], rel=tolerance, abs=tolerance)
        assert all(h.text == DOCUMENTS[h.doc] for h in hits)


def test_equal_scores_rank_in_document_order_and_a_cut_keeps_the_first(built):
    # documents 2 and 4 are the same text
    hits = built.search("门票", 1)
    assert [h.doc for h in hits] == [2]
    assert [h.doc for h in built.search("门票", 5)] == [2, 4]


def test_negative_query_weights_still_rank_every_document_sharing_a_term(built):
    vector = built.query_vector("北京 足球")
    assert vector["北京"] < 0 < vector["足球"]  # 北京 is counted more often than there are documents
    hits = built.search("北京", 10)
    assert sorted(h.doc for h in hits) == [0, 2, 4, 6] and all(h.score < 0 or h.score > 0 for h in hits)


def test_search_many_is_search_for_each_query(built):
    assert built.search_many(QUERIES, 3) == [built.search(q, 3) for q in QUERIES]
    assert built.search_many([], 3) == []
    assert built.search("没有", 5) == []


@pytest.mark.parametrize(
    "call, error",
    [
        (lambda index: index.search_many("北京 足球"), TypeError),
        (lambda index: index.search_tokens("北京"), TypeError),
        (lambda index: index.search_tokens(["北京"]), TypeError),
        (lambda index: index.search("足球", 0), ValueError),
        (lambda index: index.search("足球", -1), ValueError),
        (lambda index: index.search_many(["足球"], top_k=0), ValueError),
        (lambda index: index.search("足球", 2.0), TypeError),
    ],
)
def test_what_a_search_cannot_mean_is_refused(built, call, error):
    with pytest.raises(error):
        call(built)


def test_hit_fields():
    hit = Hit(0.5, 3, "text")
    assert (hit.score, hit.doc, hit.text) == (0.5, 3, "text")
    assert hit.index("text") == 2  # the tuple method is not shadowed any more


def test_document_vectors_are_the_engine_ones(built):
    model, vectors, _ = reference(DOCUMENTS, [], 1)
    for doc, vector in enumerate(vectors):
        stored = built.document_vector(doc)
        assert stored.keys() == vector.keys()
        assert list(stored.values()) == pytest.approx(list(vector.values()), rel=1e-6)


def test_add_encodes_with_the_model_as_it_is(built):
    index = SparseIndex(whitespace_tokens, built.model)
    index.add(DOCUMENTS[:3])
    index.add(DOCUMENTS[3:])
    assert index.search_many(QUERIES, 5) == built.search_many(QUERIES, 5)


def test_tokens_vectors_and_matrix_build_the_same_index(built):
    tokens = [whitespace_tokens(d) for d in DOCUMENTS]
    by_tokens = SparseIndex(whitespace_tokens)
    by_tokens.fit_tokens(tokens, DOCUMENTS)
    vectors = [built.model.encode_document(t) for t in tokens]
    by_vectors = SparseIndex.from_vectors(built.model, vectors, DOCUMENTS, tokenize=whitespace_tokens)
    terms = sorted({t for v in vectors for t in v})
    rows = [[v.get(t, 0.0) for t in terms] for v in vectors]
    by_matrix = SparseIndex.from_matrix(built.model, sp.csr_matrix(rows), terms, DOCUMENTS, tokenize=whitespace_tokens)
    want = built.search_many(QUERIES, 10)
    for other in (by_tokens, by_vectors, by_matrix):
        assert other.search_many(QUERIES, 10) == want


@pytest.mark.parametrize(
    "call, error, fragment",
    [
        (lambda: SparseIndex(whitespace_tokens).fit(["", " , "]), ValueError, "no document has any term"),
        (lambda: SparseIndex(whitespace_tokens).add(["北京"]), RuntimeError, "train the model"),
        (lambda: SparseIndex(whitespace_tokens).fit_tokens(["北京"]), TypeError, "list of str"),
        (lambda: SparseIndex(whitespace_tokens).fit_tokens([["北京", 3]]), TypeError, "tokens must be str"),
        (lambda: SparseIndex(whitespace_tokens).fit_tokens([["a"]], ["x", "y"]), ValueError, "2 texts for 1"),
        (lambda: SparseIndex(None).fit(["a"]), ValueError, "no tokenizer"),
        (lambda: SparseIndex(dtype=np.int32), ValueError, "float32 or float64"),
        (lambda: SparseIndex.from_matrix(vivividodor.BM25(), sp.eye(2), ["a"]), ValueError, "2 columns for 1 terms"),
    ],
)
def test_bad_input_is_a_clear_error(call, error, fragment):
    with pytest.raises(error, match=fragment):
        call()


@pytest.mark.parametrize("mmap", [False, True])
def test_save_and_load_answer_the_same(built, tmp_path, mmap):
    built.save(tmp_path / "ix")
    loaded = SparseIndex.load(tmp_path / "ix", mmap=mmap)
    assert loaded.tokenize is whitespace_tokens and len(loaded) == len(DOCUMENTS)
    assert loaded.texts == DOCUMENTS
    assert loaded.search_many(QUERIES, 10) == built.search_many(QUERIES, 10)


@pytest.mark.parametrize("swap", [True, False])  # with an atomic swap, and by moving the old one aside
def test_save_replaces_a_previous_index_whole(built, tmp_path, monkeypatch, swap):
    if not swap:
        monkeypatch.setattr(_replace, "exchange", lambda first, second: False)
    target = tmp_path / "ix"
    small = SparseIndex(whitespace_tokens)
    small.fit(DOCUMENTS[:2])
    small.save(target)
    built.save(target)
    assert len(SparseIndex.load(target)) == len(DOCUMENTS)
    assert sorted(p.name for p in tmp_path.iterdir()) == ["ix"]  # nothing left beside it


def test_a_crash_while_saving_leaves_the_previous_index(built, tmp_path, monkeypatch):
    target = tmp_path / "ix"
    built.save(target)
    other = SparseIndex(whitespace_tokens)
    other.fit(DOCUMENTS[:2])

    def crash(path, write):
        raise OSError("disk full")

    monkeypatch.setattr(_index_storage, "_write_file", crash)
    with pytest.raises(OSError, match="disk full"):
        other.save(target)
    monkeypatch.undo()
    assert SparseIndex.load(target).search_many(QUERIES, 10) == built.search_many(QUERIES, 10)
    assert sorted(p.name for p in tmp_path.iterdir()) == ["ix"]


def test_save_does_not_replace_a_directory_of_something_else(built, tmp_path):
    (tmp_path / "notes.txt").write_text("mine", encoding="utf-8")
    with pytest.raises(IndexFormatError, match="holds no saved index"):
        built.save(tmp_path)
    assert (tmp_path / "notes.txt").read_text(encoding="utf-8") == "mine"


@pytest.mark.parametrize(
    "damage, fragment",
    [
        (lambda d: (d / "index.json").unlink(), "no index.json"),
        (lambda d: (d / "index.json").write_text("{", encoding="utf-8"), "cannot read"),
        (lambda d: (d / "terms.json").write_text('["a"]', encoding="utf-8"), "terms"),
        (lambda d: (d / "documents.jsonl").write_text('"one"\n', encoding="utf-8"), "holds 1 documents"),
        (lambda d: (d / "postings_docs.npy").unlink(), "cannot read the matrix"),
        (
            lambda d: np.save(d / "postings_docs.npy", np.load(d / "postings_docs.npy") + 99),
            "documents that do not exist",
        ),
        (lambda d: (d / "model.json").write_text("", encoding="utf-8"), "cannot load model"),
    ],
)
def test_a_damaged_index_is_a_clear_error(built, tmp_path, damage, fragment):
    built.save(tmp_path / "ix")
    damage(tmp_path / "ix")
    with pytest.raises(IndexFormatError, match=fragment):
        SparseIndex.load(tmp_path / "ix")


def test_term_ids_are_unsigned_murmur3_of_utf8():
    # MurmurHash3 x86 32-bit, seed 0: known values
    assert [ids.term_id(t) for t in ("", "hello")] == [0, 613153351]
    assert ids.term_id("北京") == ids.term_id("北京") and 0 <= ids.term_id("北京") < 2**32
    model = vivividodor.BM25()
    model.train(["北京", "足球", "北京"])
    by_text = model.encode_document(["北京", "足球"])
    assert ids.encode_document(model, ["北京", "足球"], ids=True) == {ids.term_id(k): w for k, w in by_text.items()}
    assert ids.encode_query(model, ["北京"], ids=True) == {ids.term_id("北京"): 1.0}
    assert ids.by_term_id({"a": 0.5}) == {ids.term_id("a"): 0.5}
    with pytest.raises(TypeError, match="must be str"):
        ids.term_id(b"a")


def test_the_index_model_is_the_one_training_each_document_gives(tmp_path):
    # terms that the model text cannot carry as they are, and a second fit
    first = [["a", "b", "a"], ["b", "c"], [], ['q"x', 'q"x', "a\\b", "t\tab"], ["北京"] * 5 + ["z"]]
    second = [["c", "c", "new"], ["a"]]
    index = SparseIndex()
    index.fit_tokens(first)
    index.add_tokens([["never", "trained"]])
    index.fit_tokens(second)
    model = vivividodor.BM25()
    for tokens in first + second:
        if tokens:
            model.train(tokens)
    index.model.dump(str(tmp_path / "index.json"))
    model.dump(str(tmp_path / "documents.json"))
    assert (tmp_path / "index.json").read_text(encoding="utf-8") == (tmp_path / "documents.json").read_text(
        encoding="utf-8"
    )
    # the running totals match too: training on gives the same model
    for m in (index.model, model):
        m.train(["x", "y", "x", "b"])
    probe = ['q"x', "a\\b", "t\tab", "北京", "never", "zz"]
    assert index.model.encode_query(probe) == model.encode_query(probe)
    assert index.model.encode_document(probe) == model.encode_document(probe)
