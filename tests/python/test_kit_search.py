"""The index's native top-k: pruned and exhaustive agree with the sparse
product it replaced; restricted search, all scores, threads."""

import pickle
import threading

import numpy as np
import pytest
import scipy.sparse as sp
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from vivividodor_kit import Hit, IndexFormatError, SparseIndex, _speedups, whitespace_tokens

TERMS = ["甲", "乙", "丙", "丁", "戊", "己"]


def product_top_k(index, vector, k):
    """The ranking as the index computed it before: a sparse product of the
    query row with the postings, zero sums dropped, best first, ties in
    document order."""
    columns = [index.vocabulary[t] for t in vector if t in index.vocabulary]
    weights = [vector[t] for t in vector if t in index.vocabulary]
    if not columns:
        return []
    postings = index._postings
    query = sp.csr_matrix(
        (np.asarray(weights, dtype=index.dtype), np.asarray(columns), np.asarray([0, len(columns)])),
        shape=(1, postings.shape[0]),
    )
    scores = (query @ postings).tocsr()
    pairs = sorted(zip((-scores.data).tolist(), scores.indices.tolist()))[:k]
    return [(-s, d) for s, d in pairs]


def native(index, vector, k, **options):
    arrays = index._search_arrays()
    offsets, scores, docs = _speedups.top_k(*arrays, *index._query_rows([vector]), k=k, **options)
    return list(zip(scores.tolist(), docs.tolist()))


corpora = st.lists(st.lists(st.sampled_from(TERMS), max_size=8), min_size=1, max_size=40)
queries = st.lists(st.sampled_from(TERMS + ["无"]), max_size=7)  # repeats, and a term no document holds


@settings(max_examples=150, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(corpus=corpora, query=queries, k=st.integers(1, 50), dtype=st.sampled_from([np.float32, np.float64]))
def test_pruned_and_exhaustive_top_k_agree_with_the_sparse_product(corpus, query, k, dtype):
    index = SparseIndex(dtype=dtype)
    if not any(corpus):
        corpus = corpus + [["甲"]]
    index.fit_tokens(corpus, progress=False)
    vector = index.model.encode_query(query)  # common terms weigh below zero
    want = product_top_k(index, vector, k)
    assert native(index, vector, k) == want
    assert native(index, vector, k, prune=False) == want
    assert [(h.score, h.doc) for h in index.search_tokens([query], k)[0]] == want


def test_pruning_skips_work_but_not_hits_on_a_larger_corpus():
    rng = np.random.default_rng(5)
    words = [f"w{i}" for i in range(300)]
    weights = 1.0 / np.arange(1, 301)
    weights /= weights.sum()
    corpus = [list(rng.choice(words, size=rng.integers(3, 30), p=weights)) for _ in range(3000)]
    for dtype in (np.float32, np.float64):
        index = SparseIndex(dtype=dtype)
        index.fit_tokens(corpus, progress=False)
        for _ in range(40):
            query = list(rng.choice(words, size=rng.integers(1, 8), p=weights))
            vector = index.model.encode_query(query)
            for k in (1, 10, 100):
                assert native(index, vector, k) == product_top_k(index, vector, k)


@pytest.fixture(scope="module")
def small():
    index = SparseIndex(whitespace_tokens)
    index.fit_tokens(
        [["北京", "足球"], ["足球"], ["天气"], ["北京", "足球", "足球"], ["足球"]],
        texts=["a", "b", "c", "d", "e"],
        ids=["x", 7, "z", "w", 9],
        metadata=[{"n": i} for i in range(5)],
        progress=False,
    )
    return index


def test_get_scores_gives_every_document_its_score(small):
    scores = small.get_scores("北京 足球")
    assert scores.dtype == np.float32 and scores.shape == (5,)
    assert scores[2] == 0
    by_search = {h.doc: h.score for h in small.search("北京 足球", 5)}
    assert {d: float(scores[d]) for d in range(5) if scores[d] != 0} == by_search
    assert (small.get_scores(["北京", "足球"]) == scores).all()
    assert (small.get_scores("没有") == 0).all()


@pytest.mark.parametrize(
    "restriction, allowed",
    [
        ({"docs": [4, 1]}, {1, 4}),
        ({"docs": range(5)}, {0, 1, 2, 3, 4}),
        ({"ids": [9, "x"]}, {0, 4}),
        ({"docs": []}, set()),
        ({"docs": [2]}, set()),  # holds no query term
    ],
)
@pytest.mark.parametrize("top_k", [1, 10])
def test_a_restricted_search_ranks_only_those_documents(small, restriction, allowed, top_k):
    everything = small.search("北京 足球", 10)
    assert len(everything) == 4
    want = [h for h in everything if h.doc in allowed][:top_k]
    assert small.search("北京 足球", top_k, **restriction) == want
    assert small.search_many(["北京 足球"], top_k, **restriction) == [want]


@pytest.mark.parametrize(
    "restriction, error",
    [
        ({"docs": [5]}, IndexError),
        ({"docs": [-1]}, IndexError),
        ({"docs": [1.5]}, TypeError),
        ({"docs": "12"}, TypeError),
        ({"ids": ["nobody"]}, KeyError),
        ({"docs": [1], "ids": ["x"]}, ValueError),
    ],
)
def test_a_restriction_that_names_no_document_is_refused(small, restriction, error):
    with pytest.raises(error):
        small.search("足球", **restriction)


def test_hits_carry_the_ids_and_metadata_given_and_still_unpack_as_three(small):
    hit = small.search("天气", 1)[0]
    assert (hit.id, hit.metadata) == ("z", {"n": 2})
    score, doc, text = hit
    assert (doc, text) == (2, "c") and hit == (score, 2, "c")
    assert "id='z'" in repr(hit)
    again = pickle.loads(pickle.dumps(hit))
    assert (again, again.id, again.metadata) == (hit, "z", {"n": 2})
    assert Hit(1.0, 0, None).id is None and hit._replace(score=2.0).score == 2.0


@pytest.fixture(scope="module")
def wide():
    rng = np.random.default_rng(3)
    words = [f"w{i}" for i in range(50)]
    index = SparseIndex(whitespace_tokens)
    index.fit([" ".join(rng.choice(words, size=12)) for _ in range(20000)], progress=False)
    queries = [" ".join(rng.choice(words, size=4)) for _ in range(400)]
    return index, queries


@pytest.mark.parametrize("restriction", [{}, {"docs": range(0, 20000, 3)}])
def test_search_many_on_threads_gives_the_one_thread_results(wide, restriction):
    index, queries = wide
    want = index.search_many(queries, 10, threads=1, **restriction)
    assert index.search_many(queries, 10, threads=2, **restriction) == want
    assert index.search_many(queries, 10, **restriction) == want


def test_the_scorer_lets_go_of_the_interpreter_lock(wide):
    index, queries = wide
    arrays = index._search_arrays()
    rows = index._query_rows([index.query_vector(q) for q in queries] * 5)
    started, done = threading.Event(), threading.Event()

    def score():
        started.set()
        _speedups.top_k(*arrays, *rows, k=10, prune=False)
        done.set()

    worker = threading.Thread(target=score)
    worker.start()
    started.wait()
    turns = 0
    while not done.is_set():  # runs only while the worker is inside the native call
        turns += 1
    worker.join()
    assert turns > 100


@pytest.mark.parametrize(
    "call, error",
    [
        (lambda: _speedups.top_k(*_arrays(np.float32, np.int32), *_query(np.float64), k=1), TypeError),
        (lambda: _speedups.top_k(*_arrays(np.float32, np.int16), *_query(np.float32), k=1), TypeError),
        (lambda: _speedups.top_k(*_arrays(np.float32, np.int32), *_query(np.float32, term=9), k=1), ValueError),
        (lambda: _speedups.top_k(*_arrays(np.float32, np.int32), *_query(np.float32), k=-1), ValueError),
        (
            lambda: _speedups.top_k(
                *_arrays(np.float32, np.int32), *_query(np.float32), k=1, candidates=np.array([1, 0])
            ),
            ValueError,
        ),
        (lambda: _speedups.scores(*_arrays(np.float64, np.int64)[:4], np.array([0]), np.array([1.0])), None),
    ],
)
def test_the_native_scorer_checks_its_arrays(call, error):
    if error is None:
        assert call().tolist() == [2.0, 0.0]
        return
    with pytest.raises(error):
        call()


def _arrays(weight, index):
    starts = np.array([0, 1], dtype=index)
    docs = np.array([0], dtype=index)
    weights = np.array([2.0], dtype=weight)
    bound = np.array([2.0], dtype=weight)
    return starts, docs, weights, 2, bound, bound


def _query(weight, term=0):
    return np.array([0, 1], dtype=np.int64), np.array([term], dtype=np.int64), np.array([1.0], dtype=weight)


def test_ids_and_metadata_survive_save_and_load(small, tmp_path):
    small.save(tmp_path / "index")
    loaded = SparseIndex.load(tmp_path / "index")
    assert (loaded.ids, loaded.metadata) == (["x", 7, "z", "w", 9], [{"n": i} for i in range(5)])
    assert [(h.id, h.metadata) for h in loaded.search("足球", 10, ids=[7, 9])] == [(7, {"n": 1}), (9, {"n": 4})]


@pytest.mark.parametrize(
    "damage",
    [
        lambda d: (d / "ids.json").write_text('["x", "x", 1, 2, 3]'),
        lambda d: (d / "ids.json").write_text('["x", 1.5, 1, 2, 3]'),
        lambda d: (d / "ids.json").write_text('["x"]'),
        lambda d: (d / "metadata.jsonl").write_text("[1]\n"),
        lambda d: (d / "metadata.jsonl").unlink(),
    ],
)
def test_damaged_ids_or_metadata_are_a_format_error(small, tmp_path, damage):
    small.save(tmp_path / "index")
    damage(tmp_path / "index")
    with pytest.raises(IndexFormatError):
        SparseIndex.load(tmp_path / "index")


@pytest.mark.parametrize(
    "options, error",
    [
        ({"ids": ["a", "a"]}, ValueError),
        ({"ids": ["a"]}, ValueError),
        ({"ids": ["a", True]}, TypeError),
        ({"ids": "ab"}, TypeError),
        ({"metadata": [{"a": 1}, {"b": object()}]}, TypeError),
        ({"metadata": [{"a": 1}, [2]]}, TypeError),
    ],
)
def test_bad_ids_or_metadata_are_refused(options, error):
    with pytest.raises(error):
        SparseIndex().fit_tokens([["甲"], ["乙"]], progress=False, **options)


def test_ids_stay_distinct_and_all_or_none_across_additions():
    index = SparseIndex(whitespace_tokens)
    index.fit(["甲 乙", "乙"], ids=[1, 2], progress=False)
    with pytest.raises(ValueError, match="given twice"):
        index.add(["甲"], ids=[2], progress=False)
    with pytest.raises(ValueError, match="keeps document ids"):
        index.add(["甲"], progress=False)
    index.add(["甲"], ids=["2"], progress=False)  # a str is not the int
    assert sorted(map(str, (h.id for h in index.search("甲", 5)))) == ["1", "2"]


def test_vectors_and_matrices_build_an_index_with_ids_and_metadata(small):
    vectors = [small.document_vector(d) for d in range(len(small))]
    terms = sorted({t for v in vectors for t in v})
    matrix = sp.csr_matrix([[v.get(t, 0.0) for t in terms] for v in vectors])
    extras = {"ids": small.ids, "metadata": small.metadata}
    built = [
        SparseIndex.from_vectors(small.model, vectors, small.texts, tokenize=whitespace_tokens, **extras),
        SparseIndex.from_matrix(small.model, matrix, terms, small.texts, tokenize=whitespace_tokens, **extras),
    ]
    for query in ("北京 足球", "天气", "足球"):
        want = [(h.doc, h.id, h.metadata) for h in small.search(query, 5)]
        assert all([(h.doc, h.id, h.metadata) for h in index.search(query, 5)] == want for index in built)
    assert [h.id for h in built[0].search("足球", 5, ids=[9, "x"])] == [9, "x"]
    with pytest.raises(ValueError, match="4 ids for 5 documents"):
        SparseIndex.from_vectors(small.model, vectors, ids=small.ids[:4])
    with pytest.raises(ValueError, match="given twice"):
        SparseIndex.from_matrix(small.model, matrix, terms, ids=["a"] * 5)
