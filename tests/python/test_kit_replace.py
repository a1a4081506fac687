"""Outputs staged together go in place together, or none of them does."""

import os
import signal
import tempfile

import pytest

from vivividodor_kit import _replace


def write_old(tmp_path):
    (tmp_path / "model.json").write_text("old model", encoding="utf-8")
    (tmp_path / "idx").mkdir()
    (tmp_path / "idx" / "a").write_text("old index", encoding="utf-8")


def contents(tmp_path):
    return {
        str(path.relative_to(tmp_path)): path.read_text(encoding="utf-8")
        for path in sorted(tmp_path.rglob("*"))
        if path.is_file()
    }


def stage_new(outputs, tmp_path):
    outputs.file(tmp_path / "model.json").write_text("new model", encoding="utf-8")
    staged = outputs.directory(tmp_path / "idx")
    (staged / "a").write_text("new index", encoding="utf-8")


@pytest.mark.parametrize("swap", [True, False])  # with an atomic swap, and by moving the old one aside
def test_a_commit_puts_every_output_in_place_and_leaves_nothing_beside(tmp_path, monkeypatch, swap):
    if not swap:
        monkeypatch.setattr(_replace, "exchange", lambda first, second: False)
    write_old(tmp_path)
    with _replace.Outputs() as outputs:
        stage_new(outputs, tmp_path)
        outputs.commit()
    assert contents(tmp_path) == {"idx/a": "new index", "model.json": "new model"}


def test_a_move_that_fails_puts_the_earlier_ones_back(tmp_path, monkeypatch):
    write_old(tmp_path)

    def full_disk(staging, target):
        raise OSError(28, "No space left on device")

    monkeypatch.setattr(_replace, "put_directory", full_disk)
    with pytest.raises(OSError, match="No space"), _replace.Outputs() as outputs:
        stage_new(outputs, tmp_path)
        outputs.commit()
    assert contents(tmp_path) == {"idx/a": "old index", "model.json": "old model"}


def test_leaving_without_a_commit_removes_the_staging(tmp_path):
    write_old(tmp_path)
    with pytest.raises(RuntimeError), _replace.Outputs() as outputs:
        stage_new(outputs, tmp_path)
        raise RuntimeError("the work failed")
    assert contents(tmp_path) == {"idx/a": "old index", "model.json": "old model"}
    assert sorted(os.listdir(tmp_path)) == ["idx", "model.json"]


def test_a_new_output_gets_the_modes_of_a_plain_create(tmp_path):
    with _replace.Outputs() as outputs:
        outputs.file(tmp_path / "model.json").write_text("m", encoding="utf-8")
        outputs.directory(tmp_path / "idx")
        outputs.commit()
    mask = os.umask(0o022)
    os.umask(mask)
    assert (tmp_path / "model.json").stat().st_mode & 0o777 == 0o666 & ~mask
    assert (tmp_path / "idx").stat().st_mode & 0o777 == 0o777 & ~mask


@pytest.mark.parametrize("kind", ["file", "directory"])
def test_a_signal_while_staging_is_made_leaves_no_staging(tmp_path, monkeypatch, kind):
    maker = "mkstemp" if kind == "file" else "mkdtemp"
    real = getattr(tempfile, maker)

    def make_then_interrupt(*args, **kwargs):
        made = real(*args, **kwargs)
        signal.raise_signal(signal.SIGINT)  # right after the staging exists
        return made

    monkeypatch.setattr(tempfile, maker, make_then_interrupt)
    with pytest.raises(KeyboardInterrupt), _replace.Outputs() as outputs:
        getattr(outputs, kind)(tmp_path / "out")
    monkeypatch.undo()
    assert os.listdir(tmp_path) == []
