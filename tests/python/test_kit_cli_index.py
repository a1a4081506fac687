"""The command's saved-index and Milvus paths."""

import json
from pathlib import Path

import pytest
from conftest import run

from vivividodor_kit import SparseIndex

FIXTURES = Path(__file__).resolve().parents[1] / "fixtures"
DOCUMENTS = str(FIXTURES / "index_documents.txt")


def results(out):
    return [[(r["line"], r["text"]) for r in json.loads(line)["results"]] for line in out.splitlines()]


def test_index_saves_an_index_that_search_answers_from(tmp_path, capsys):
    code, _, err = run(capsys, "index", "--pretokenized", DOCUMENTS, "--index", str(tmp_path / "ix"), "--no-progress")
    assert code == 0 and "indexed 7 documents" in err and "1 lines without terms" in err
    assert len(SparseIndex.load(tmp_path / "ix")) == 8
    # the corpus is not read again: the saved index alone answers, cut as it was built
    code, out, err = run(capsys, "search", "--index", str(tmp_path / "ix"), "--json", "-k", "2", "门票", "冰糖")
    assert code == 0, err
    code, direct, _ = run(capsys, "search", "--pretokenized", DOCUMENTS, "--json", "-k", "2", "门票", "冰糖")
    assert (
        results(out)
        == results(direct)
        == [[(3, "北京 足球 比赛 门票"), (5, "北京 足球 比赛 门票")], [(4, "红烧肉 做法 酱油 冰糖")]]
    )


def test_index_needs_somewhere_to_write_and_search_something_to_search(tmp_path, capsys):
    code, _, err = run(capsys, "index", "--pretokenized", DOCUMENTS)
    assert code == 1 and "-o MODEL, --index DIR or --milvus URI" in err
    code, _, err = run(capsys, "search")
    assert code == 1 and "CORPUS file, --index DIR or --milvus URI" in err
    code, _, err = run(capsys, "search", "--index", str(tmp_path / "none"), "北京")
    assert code == 1 and "holds no saved index" in err and len(err.splitlines()) == 1


def test_index_and_search_through_milvus_lite(tmp_path, capsys):
    pytest.importorskip("milvus_lite")
    uri = str(tmp_path / "docs.db")
    model = str(tmp_path / "model.json")
    code, _, err = run(
        capsys, "index", "--pretokenized", DOCUMENTS, "-o", model, "--milvus", uri, "--collection", "kit"
    )
    assert code == 0, err
    code, out, err = run(
        capsys,
        "search",
        "--pretokenized",
        "--milvus",
        uri,
        "--collection",
        "kit",
        "-m",
        model,
        "--json",
        "-k",
        "2",
        "门票",
        "北京 足球",
    )
    assert code == 0, err
    code, direct, _ = run(capsys, "search", "--pretokenized", DOCUMENTS, "--json", "-k", "2", "门票", "北京 足球")
    assert results(out) == results(direct)
    # the collection keeps its model and tokenizer: neither -m nor term options needed
    code, stored, err = run(
        capsys, "search", "--milvus", uri, "--collection", "kit", "--json", "-k", "2", "门票", "北京 足球"
    )
    assert code == 0 and results(stored) == results(direct)
