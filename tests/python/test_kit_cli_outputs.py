"""The index command checks every destination before the work, and puts
all its outputs in place or none."""

import os
import subprocess
import sys
from pathlib import Path

import pytest
from conftest import run

from vivividodor_kit import SparseIndex
from vivividodor_kit.cluster import index_corpus, read_vectors

FIXTURES = Path(__file__).resolve().parents[1] / "fixtures"
DOCUMENTS = str(FIXTURES / "index_documents.txt")
SHORT = "北京 足球\n红烧肉 冰糖\n"


@pytest.fixture
def old_outputs(tmp_path, capsys):
    """A model, an index and vectors of a short corpus, written by the command."""
    short = tmp_path / "short.txt"
    short.write_text(SHORT, encoding="utf-8")
    model, index, vectors = tmp_path / "model.json", tmp_path / "idx", tmp_path / "vec"
    assert run(capsys, "index", "--pretokenized", str(short), "-o", str(model), "--index", str(index))[0] == 0
    assert (
        run(capsys, "index", "--pretokenized", str(short), "-o", str(tmp_path / "m2.json"), "--vectors", str(vectors))[
            0
        ]
        == 0
    )
    os.remove(tmp_path / "m2.json")
    return model, index, vectors


def snapshot(*paths):
    found = {}
    for path in paths:
        for root, _, files in os.walk(path) if path.is_dir() else [(path.parent, [], [path.name])]:
            for name in files:
                found[os.path.join(root, name)] = Path(root, name).read_bytes()
    return found


def listing(directory):
    return sorted(p.name for p in directory.iterdir())


@pytest.mark.parametrize(
    "extra, fragment",
    [
        (["--index", "{notes}"], "not replacing it"),
        (["--index", "{missing}/idx"], "No such directory"),
        (["--index", "{model}"], "also another output"),
        (["--index", "{model}/.."], "also another output"),
        (["--index", "{short}"], "not a directory"),
    ],
)
def test_a_refused_index_destination_leaves_the_model_file_as_it_was(old_outputs, tmp_path, capsys, extra, fragment):
    model, index, _ = old_outputs
    notes = tmp_path / "notes"
    notes.mkdir()
    (notes / "plan.txt").write_text("mine", encoding="utf-8")
    before = snapshot(model, index, notes)
    names = {"notes": notes, "missing": tmp_path / "missing", "model": model, "short": tmp_path / "short.txt"}
    argv = [a.format(**names) for a in extra]
    code, _, err = run(capsys, "index", "--pretokenized", DOCUMENTS, "-o", str(model), *argv)
    assert code == 1 and fragment in err and len(err.splitlines()) == 1, err
    assert snapshot(model, index, notes) == before
    assert listing(tmp_path) == ["idx", "model.json", "notes", "short.txt", "vec"]


@pytest.mark.parametrize("model_name", ["{missing}/m.json", "{vec}"])
def test_a_refused_model_destination_leaves_the_vectors_as_they_were(old_outputs, tmp_path, capsys, model_name):
    _, _, vectors = old_outputs
    before = snapshot(vectors)
    target = model_name.format(missing=tmp_path / "missing", vec=vectors)
    code, _, err = run(capsys, "index", "--pretokenized", DOCUMENTS, "--vectors", str(vectors), "-o", target)
    assert code == 1 and "cannot write model" in err and len(err.splitlines()) == 1, err
    assert snapshot(vectors) == before
    assert listing(tmp_path) == ["idx", "model.json", "short.txt", "vec"]


def test_all_outputs_are_replaced_together_and_match(old_outputs, tmp_path, capsys):
    model, index, _ = old_outputs
    code, _, err = run(capsys, "index", "--pretokenized", DOCUMENTS, "-o", str(model), "--index", str(index))
    assert code == 0, err
    assert (index / "model.json").read_bytes() == model.read_bytes()
    assert len(SparseIndex.load(index)) == 8
    assert listing(tmp_path) == ["idx", "model.json", "short.txt", "vec"]


def test_replacing_vectors_is_one_step(old_outputs, tmp_path, monkeypatch):
    """Moving the old vectors aside and the new ones in would leave no vectors at all if
    interrupted between the two moves: the old and new are swapped in one step."""
    _, _, vectors = old_outputs
    real_rename = os.rename
    renames = []

    def interrupted_second_rename(source, target):
        renames.append(target)
        if len(renames) == 2:
            raise OSError("interrupted")
        real_rename(source, target)

    monkeypatch.setattr(os, "rename", interrupted_second_rename)
    index_corpus([DOCUMENTS], vectors_dir=str(vectors), overwrite=True, progress=False)
    monkeypatch.undo()
    assert len(read_vectors(str(vectors))) == 7
    assert listing(tmp_path) == ["idx", "model.json", "short.txt", "vec"]


@pytest.mark.parametrize(
    "argv",
    [
        [b"index", b"--pretokenized", DOCUMENTS.encode(), b"-o", b"model\xff.json"],
        [b"index", b"--pretokenized", DOCUMENTS.encode(), b"--index", b"idx\xff"],
        [b"search", b"--pretokenized", DOCUMENTS.encode(), "\udcff足球".encode("utf-8", "surrogateescape")],
    ],
)
def test_arguments_that_are_not_utf8_are_refused_in_one_line_before_any_work(tmp_path, argv):
    done = subprocess.run(
        [sys.executable.encode(), b"-m", b"vivividodor_kit", *argv], cwd=tmp_path, capture_output=True, timeout=60
    )
    err = done.stderr.decode("utf-8")
    assert done.returncode == 2 and "is not UTF-8" in err and "\\xff" in err and len(err.splitlines()) == 1, err
    assert done.stdout == b"" and os.listdir(tmp_path) == []
