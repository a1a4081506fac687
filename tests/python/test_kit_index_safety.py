"""An index is replaced only when it is ours, and a failed build changes nothing."""

import fcntl
import json
import os
import threading
from pathlib import Path

import numpy as np
import pytest
from conftest import run

import vivividodor
from vivividodor_kit import IndexFormatError, SparseIndex, whitespace_tokens

FIXTURES = Path(__file__).resolve().parents[1] / "fixtures"
DOCUMENTS = (FIXTURES / "index_documents.txt").read_text(encoding="utf-8").splitlines()


def small_index():
    index = SparseIndex(whitespace_tokens)
    index.fit(DOCUMENTS)
    return index


def state(index, tmp_path):
    """Everything an index holds, as plain values."""
    dumped = tmp_path / "state-model.json"
    index.model.dump(str(dumped))
    postings = index._postings
    return (
        index.terms,
        dict(index.vocabulary),
        dumped.read_text(encoding="utf-8"),
        len(index),
        index.texts,
        postings.shape,
        postings.indptr.tolist(),
        postings.indices.tolist(),
        postings.data.tolist(),
    )


# ----------------------------------------------------------------------
# Only an index of ours is replaced


def foreign_project(directory):
    directory.mkdir()
    (directory / "index.json").write_text('{"name": "my-site", "version": 1}', encoding="utf-8")
    (directory / "thesis.tex").write_text("\\documentclass{article}", encoding="utf-8")
    return sorted(p.name for p in directory.iterdir())


def test_save_refuses_a_directory_whose_index_json_is_someone_elses(tmp_path):
    project = tmp_path / "project"
    names = foreign_project(project)
    with pytest.raises(IndexFormatError, match="holds no saved index: not replacing it"):
        small_index().save(project)
    assert sorted(p.name for p in project.iterdir()) == names
    assert (project / "thesis.tex").read_text(encoding="utf-8") == "\\documentclass{article}"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["project"]


@pytest.mark.parametrize("before", ["missing", "empty", "ours"])
def test_save_writes_into_nothing_an_empty_directory_or_an_index_of_ours(tmp_path, before):
    target = tmp_path / "ix"
    if before == "empty":
        target.mkdir()
    elif before == "ours":
        old = SparseIndex(whitespace_tokens)
        old.fit(DOCUMENTS[:2])
        old.save(target)
    small_index().save(target)
    assert len(SparseIndex.load(target)) == len(DOCUMENTS)
    assert sorted(p.name for p in tmp_path.iterdir()) == ["ix"]


def test_the_command_refuses_a_foreign_directory_in_one_line_before_indexing(tmp_path, capsys):
    site = tmp_path / "site"
    names = foreign_project(site)
    (site / "app.js").write_text("main()", encoding="utf-8")
    code, _, err = run(capsys, "index", "--pretokenized", str(FIXTURES / "index_documents.txt"), "--index", str(site))
    assert code == 1 and "not replacing it" in err and len(err.splitlines()) == 1, err
    assert sorted(p.name for p in site.iterdir()) == sorted(names + ["app.js"])


# ----------------------------------------------------------------------
# A failed build leaves the index as it was


def documents_failing_at(position, failure):
    """Token lists of new terms, then a failure at `position` (past the first counted chunk)."""
    for number in range(position):
        yield [f"new{number % 50}", "足球"]
    if failure == "interrupt":
        raise KeyboardInterrupt
    yield ["fine", 5]  # not a token


FAILING_CALLS = {
    "fit_tokens": lambda index, docs: index.fit_tokens(docs),
    "add_tokens": lambda index, docs: index.add_tokens(docs),
}


@pytest.mark.parametrize("failure", ["bad item", "interrupt"])
@pytest.mark.parametrize("call", ["fit_tokens", "add_tokens"])
@pytest.mark.parametrize("model", ["own", "given"])
def test_a_failed_build_past_the_first_chunk_leaves_the_index_as_it_was(tmp_path, failure, call, model):
    token_lists = [whitespace_tokens(d) for d in DOCUMENTS]
    if model == "own":
        index = SparseIndex(whitespace_tokens)
        index.fit_tokens(token_lists)
    else:
        given = vivividodor.BM25()
        for tokens in token_lists:
            if tokens:
                given.train(tokens)
        index = SparseIndex(whitespace_tokens, given)
        index.add_tokens(token_lists)
    before = state(index, tmp_path)
    expected = KeyboardInterrupt if failure == "interrupt" else TypeError
    with pytest.raises(expected):
        FAILING_CALLS[call](index, documents_failing_at(9000, failure))
    assert state(index, tmp_path) == before
    assert index.search("new5") == [] and index.search("足球")  # no term without its postings
    index.save(tmp_path / "ix")
    assert state(SparseIndex.load(tmp_path / "ix"), tmp_path) == before


def test_a_failed_fit_of_texts_leaves_the_index_as_it_was(tmp_path):
    def tokenize(text):
        if text == "stop":
            raise KeyboardInterrupt
        return whitespace_tokens(text)

    index = SparseIndex(tokenize)
    index.fit(DOCUMENTS)
    before = state(index, tmp_path)
    with pytest.raises(KeyboardInterrupt):
        index.fit([f"new{number % 50} 足球" for number in range(9000)] + ["stop"])
    assert state(index, tmp_path) == before


def test_a_failure_after_counting_puts_the_trained_model_back(tmp_path, monkeypatch):
    from vivividodor_kit import _index_counting

    index = SparseIndex(whitespace_tokens)
    index.fit_tokens([whitespace_tokens(d) for d in DOCUMENTS])
    before = state(index, tmp_path)

    def interrupted(*args, **kwargs):
        raise KeyboardInterrupt

    monkeypatch.setattr(_index_counting, "_document_weights", interrupted)
    with pytest.raises(KeyboardInterrupt):
        index.fit_tokens([["北京", "new"]] * 10)
    assert state(index, tmp_path) == before


def test_save_refuses_an_inconsistent_index_and_keeps_the_saved_one(tmp_path):
    good = small_index()
    good.save(tmp_path / "ix")
    broken = small_index()
    broken.vocabulary["stray"]  # a term without postings
    with pytest.raises(ValueError, match="inconsistent"):
        broken.save(tmp_path / "ix")
    assert len(SparseIndex.load(tmp_path / "ix")) == len(DOCUMENTS)
    assert sorted(p.name for p in tmp_path.iterdir()) == ["ix"]


# ----------------------------------------------------------------------
# Links and leftovers


def test_save_through_a_link_saves_into_its_target(tmp_path):
    old = SparseIndex(whitespace_tokens)
    old.fit(DOCUMENTS[:2])
    old.save(tmp_path / "real")
    (tmp_path / "link").symlink_to("real")
    small_index().save(tmp_path / "link")
    assert (tmp_path / "link").is_symlink() and os.readlink(tmp_path / "link") == "real"
    assert len(SparseIndex.load(tmp_path / "real")) == len(DOCUMENTS)
    assert sorted(p.name for p in tmp_path.iterdir()) == ["link", "real"]


def test_save_sweeps_staging_of_killed_writers_but_not_of_living_ones(tmp_path):
    for stale in (".ix.new-abc123", ".ix.new-def456.old"):
        (tmp_path / stale).mkdir()
        (tmp_path / stale / "model.json").write_text("{}", encoding="utf-8")
    living = tmp_path / ".ix.new-living"
    living.mkdir()
    handle = os.open(living, os.O_RDONLY)
    try:
        fcntl.flock(handle, fcntl.LOCK_EX)  # as a writer at work holds its staging
        small_index().save(tmp_path / "ix")
    finally:
        os.close(handle)
    assert sorted(p.name for p in tmp_path.iterdir()) == [".ix.new-living", "ix"]


# ----------------------------------------------------------------------
# Loading


def signature(index, tmp_path):
    dumped = tmp_path / "signature-model.json"
    index.model.dump(str(dumped))
    return (
        len(index),
        tuple(index.terms[:3]),
        dumped.read_bytes(),
        tuple(index.texts[:2]),
        float(index._postings.data.sum()),
    )


@pytest.mark.parametrize("options", [{}, {"verify": False}, {"mmap": True}])
def test_a_load_during_saves_reads_one_generation(tmp_path, options):
    generations = []
    for seed in range(2):
        docs = [f"g{seed}a{i % 97} g{seed}b{i % 13} 足球" for i in range(2000 + 500 * seed)]
        index = SparseIndex(whitespace_tokens)
        index.fit(docs)
        generations.append(index)
    target = tmp_path / "ix"
    generations[0].save(target)
    expected = {signature(SparseIndex.load(target), tmp_path)}
    generations[1].save(target)
    expected.add(signature(SparseIndex.load(target), tmp_path))
    failures = []

    def save_alternately():
        try:
            for round_ in range(12):
                generations[round_ % 2].save(target)
        except Exception as exc:  # reported below
            failures.append(exc)

    saver = threading.Thread(target=save_alternately)
    saver.start()
    loads = 0
    while saver.is_alive() or loads < 5:
        assert signature(SparseIndex.load(target, **options), tmp_path) in expected
        loads += 1
    saver.join()
    assert not failures and loads >= 5


def damage_array(name, change):
    def damage(directory):
        array = np.load(directory / name)
        np.save(directory / name, change(array.copy()))

    return damage


def swap_first_terms(directory):
    terms = json.loads((directory / "terms.json").read_text(encoding="utf-8"))
    terms[0], terms[1] = terms[1], terms[0]
    (directory / "terms.json").write_text(json.dumps(terms, ensure_ascii=False), encoding="utf-8")


def set_item(array, position, value):
    array[position] = value
    return array


@pytest.mark.parametrize(
    "damage, fragment",
    [
        (damage_array("postings_indptr.npy", lambda a: set_item(a, 2, a[3] + 1)), "rows do not follow"),
        (damage_array("postings_weights.npy", lambda a: set_item(a, 0, np.nan)), "not finite"),
        (damage_array("postings_weights.npy", lambda a: set_item(a, 0, np.inf)), "not finite"),
        (damage_array("postings_docs.npy", lambda a: set_item(a, 0, -1)), "documents that do not exist"),
        (damage_array("postings_docs.npy", lambda a: a[::-1]), "in order, once each"),
        (damage_array("postings_indptr.npy", lambda a: a.astype(np.float64)), "integer positions"),
        (damage_array("postings_weights.npy", lambda a: a * 2), "postings_weights.npy does not match the checksum"),
        (swap_first_terms, "terms.json does not match the checksum"),
    ],
)
def test_damage_that_loads_silently_today_is_refused(tmp_path, damage, fragment):
    small_index().save(tmp_path / "ix")
    damage(tmp_path / "ix")
    with pytest.raises(IndexFormatError, match=fragment):
        SparseIndex.load(tmp_path / "ix")


def test_checksums_can_be_skipped_for_large_mapped_indexes(tmp_path):
    index = small_index()
    index.save(tmp_path / "ix")
    swap_first_terms(tmp_path / "ix")
    loaded = SparseIndex.load(tmp_path / "ix", mmap=True, verify=False)
    assert len(loaded) == len(index)


def test_training_the_model_directly_between_fits_is_kept():
    first, direct, second = [["a", "b", "a"], ["b", "c"]], ["c", "d", "d"], [["a", "e"]]
    index = SparseIndex()
    index.fit_tokens(first)
    index.model.train(direct)
    index.fit_tokens(second)
    reference = vivividodor.BM25()
    for tokens in [*first, direct, *second]:
        reference.train(tokens)
    probe = ["a", "b", "c", "d", "e"]
    assert index.model.encode_query(probe) == reference.encode_query(probe)
    assert index.model.encode_document(probe) == reference.encode_document(probe)
