"""A build replaces the five resource files as one unit: a failure, Ctrl-C or
SIGTERM at any moment leaves the old set or the new set, never a mix; the
scratch folder never stays behind; messages never name it."""

import os
import signal
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest
from conftest import FIXTURES

from vivividodor_kit import (
    BuildError,
    ResourceCheckError,
    ResourceFormatError,
    build_from_corpus,
    build_from_frequencies,
    builder,
    formats,
    resource_dir,
    verify_resources,
)
from vivividodor_kit.cli import main

OLD_SOURCE = FIXTURES / "kit_corpus.txt"
NEW_SOURCE = FIXTURES / "kit_frequencies.txt"
NAMES = ["dictionary.txt", "hmm_model.txt", "user_dictionary.txt", "idf.txt", "stop_words.txt", "SHA256SUMS"]


def snapshot(directory):
    """Every entry of the directory with its content: scratch folders show."""
    return {p.name: p.read_bytes() if p.is_file() else "folder" for p in Path(directory).iterdir()}


@pytest.fixture(params=["alone", "beside a user's file"])
def built(tmp_path, request):
    """An output directory holding a first build, and its content. Alone, the
    directory is swapped whole; beside a file of the user's, the files are
    moved in one by one."""
    out = tmp_path / "out"
    build_from_corpus(OLD_SOURCE, out)
    if request.param != "alone":
        (out / USER_FILE).write_text("mine\n", encoding="utf-8")
    before = snapshot(out)
    assert sorted(before) == sorted(NAMES + ([USER_FILE] if request.param != "alone" else []))
    return out, before


USER_FILE = "notes.txt"


def moved_one_by_one(out):
    return (out / USER_FILE).exists()


def failing_replace(monkeypatch, at, error):
    """os.replace that raises `error` on its `at`-th call (1-based)."""
    real = os.replace
    calls = []

    def replace(source, target):
        if resource_dir.SCRATCH_PREFIX not in str(source):  # another thread's, not the build's
            return real(source, target)
        calls.append(Path(target).name)
        if len(calls) == at:
            raise error
        return real(source, target)

    monkeypatch.setattr(os, "replace", replace)
    return calls


@pytest.mark.parametrize("at", range(1, len(NAMES) + 1))
def test_a_failed_move_puts_every_old_file_back(built, monkeypatch, at):
    out, before = built
    calls = failing_replace(monkeypatch, at, OSError(28, "No space left on device"))
    with pytest.raises(BuildError) as caught:
        build_from_frequencies(NEW_SOURCE, out)
    monkeypatch.undo()
    if moved_one_by_one(out):
        assert len(calls) > at  # the moves made before the failure were undone
    else:
        assert len(calls) == at  # nothing had been touched
    assert snapshot(out) == before
    verify_resources(out)
    message = str(caught.value)
    assert "No space left on device" in message and "left as it was" in message
    assert resource_dir.SCRATCH_PREFIX not in message


@pytest.mark.parametrize("at", [1, 3, len(NAMES)])
def test_an_exception_that_is_no_error_still_puts_the_old_files_back(built, monkeypatch, at):
    out, before = built
    failing_replace(monkeypatch, at, KeyboardInterrupt())
    with pytest.raises(KeyboardInterrupt):
        build_from_frequencies(NEW_SOURCE, out)
    monkeypatch.undo()
    assert snapshot(out) == before


def test_ctrl_c_while_moving_waits_for_the_whole_set(built, monkeypatch):
    out, before = built
    real = os.replace
    calls = []

    def replace(source, target):
        if resource_dir.SCRATCH_PREFIX not in str(source):  # another thread's, not the build's
            return real(source, target)
        calls.append(target)
        if len(calls) == 2:
            signal.raise_signal(signal.SIGINT)
        return real(source, target)

    monkeypatch.setattr(os, "replace", replace)
    with pytest.raises(KeyboardInterrupt):
        build_from_frequencies(NEW_SOURCE, out)
    monkeypatch.undo()
    assert len(calls) == len(NAMES)
    assert sorted(snapshot(out)) == sorted(before)
    verify_resources(out)
    assert "研究生" in (out / "dictionary.txt").read_text(encoding="utf-8")  # the new set
    assert signal.getsignal(signal.SIGINT) is signal.default_int_handler


def test_a_mixed_directory_is_refused_by_name(built, tmp_path):
    out, _ = built
    other = tmp_path / "other"
    build_from_frequencies(NEW_SOURCE, other)
    # What a kill between two moves leaves: one new file among old ones.
    os.replace(other / "idf.txt", out / "idf.txt")
    with pytest.raises(ResourceFormatError) as caught:
        verify_resources(out)
    assert "idf.txt does not match SHA256SUMS" in str(caught.value)
    assert main(["cut", "--resources", str(out)]) == 1


def test_directories_without_a_checksum_list_are_not_checked(tmp_path):
    verify_resources(tmp_path)
    (tmp_path / "SHA256SUMS").write_text("not a checksum line\n", encoding="ascii")
    with pytest.raises(ResourceFormatError, match="SHA256SUMS:1:"):
        verify_resources(tmp_path)


@pytest.mark.parametrize("step", ["write", "check"])
def test_failure_messages_name_the_output_and_never_the_scratch(tmp_path, monkeypatch, step):
    if step == "write":  # a file that breaks its format
        monkeypatch.setattr(formats, "write_stop_words", lambda path, words: Path(path).write_text(" \n"))
    else:  # an engine that names the file it could not load

        def refuse(paths):
            raise RuntimeError(f"the resources do not load: cannot open {paths[0]}")

        monkeypatch.setattr(builder, "open_jieba", refuse)
    out = tmp_path / "out"
    with pytest.raises(ResourceCheckError) as caught:
        build_from_corpus(OLD_SOURCE, out)
    message = str(caught.value)
    assert str(out) in message and resource_dir.SCRATCH_PREFIX not in message
    assert list(out.iterdir()) == []


# A build in a child process that stops at a chosen moment, so that a real
# signal can hit it there. The child prints "ready" when it gets there.
CHILD = textwrap.dedent(
    """
    import os, signal, sys, time
    from pathlib import Path
    from vivividodor_kit import build_from_frequencies, formats

    moment, source, out = sys.argv[1:]
    if moment == "writing":
        real = formats.write_idf
        def write_idf(path, entries):
            real(path, entries)
            print("ready", flush=True)
            time.sleep(60)
        formats.write_idf = write_idf
    else:  # "moving" (SIGTERM) or "killed" (SIGKILL), at the third move
        sent = signal.SIGTERM if moment == "moving" else signal.SIGKILL
        real = os.replace
        calls = []
        def replace(a, b):
            calls.append(b)
            if len(calls) == 3:
                os.kill(os.getpid(), sent)
            return real(a, b)
        os.replace = replace
    build_from_frequencies(source, out, check=False)
    print("finished", flush=True)
    """
)


def run_child(moment, out, when_ready=None):
    """Runs the child; when it is ready, calls `when_ready` and sends SIGTERM."""
    process = subprocess.Popen(
        [sys.executable, "-c", CHILD, moment, str(NEW_SOURCE), str(out)],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )
    if when_ready is not None:
        assert process.stdout.readline() == "ready\n"
        when_ready()
        process.send_signal(signal.SIGTERM)
    stdout, stderr = process.communicate(timeout=60)
    return process.returncode, stdout, stderr


def test_sigterm_while_writing_removes_the_scratch_and_keeps_the_old_files(built):
    out, before = built
    code, stdout, _ = run_child("writing", out, when_ready=lambda: None)
    assert code == -signal.SIGTERM and "finished" not in stdout
    assert snapshot(out) == before


def test_a_build_beside_a_running_one_leaves_its_scratch_alone(built):
    out, before = built
    seen = []

    def build_meanwhile():
        build_from_corpus(OLD_SOURCE, out)
        seen.extend(name for name in snapshot(out) if name.startswith(resource_dir.SCRATCH_PREFIX))

    code, _, _ = run_child("writing", out, when_ready=build_meanwhile)
    assert len(seen) == 1  # the running build's scratch survived the other build
    assert code == -signal.SIGTERM
    assert snapshot(out) == before


def test_sigterm_while_moving_completes_the_set_then_ends_the_process(built):
    out, before = built
    code, stdout, _ = run_child("moving", out)
    assert code == -signal.SIGTERM and "finished" not in stdout
    after = snapshot(out)
    assert sorted(after) == sorted(before) and after != before
    verify_resources(out)


def test_a_build_killed_outright_is_detected_and_its_scratch_removed_later(built):
    out, before = built
    code, _, _ = run_child("killed", out)
    assert code == -signal.SIGKILL
    after = snapshot(out)
    assert any(name.startswith(resource_dir.SCRATCH_PREFIX) for name in after)
    if moved_one_by_one(out):  # killed between two moves: a mixed set, refused
        with pytest.raises(ResourceFormatError, match="do not match SHA256SUMS"):
            verify_resources(out)
    else:  # killed before the swap: the old set, whole
        verify_resources(out)
        assert {k: v for k, v in after.items() if k in before} == before
    build_from_frequencies(NEW_SOURCE, out)
    assert sorted(snapshot(out)) == sorted(before)
    verify_resources(out)
    assert sorted(p.name for p in out.parent.iterdir()) == ["out"]  # no staging left beside it
