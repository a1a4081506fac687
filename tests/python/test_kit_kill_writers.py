"""Writers killed at random moments (SIGINT, SIGTERM, SIGKILL) leave the old
outputs or the new ones, all matching, and the next run leaves no staging."""

import os
import random
import signal
import subprocess
import sys
import time

import pytest

from vivividodor_kit import SparseIndex
from vivividodor_kit.cluster import read_vectors

SIGNALS = (signal.SIGINT, signal.SIGTERM, signal.SIGKILL)


def write_corpus(path, seed, lines=8000):
    chooser = random.Random(seed)
    words = [f"w{seed}x{i}" for i in range(2000)]
    path.write_text("".join(" ".join(chooser.choices(words, k=10)) + "\n" for _ in range(lines)), encoding="utf-8")


def command(corpus, *outputs):
    return [sys.executable, "-m", "vivividodor_kit", "index", "--pretokenized", str(corpus), "--no-progress", *outputs]


def start_and_kill(argv, out, delay, signum):
    """Run the writer; once its staging appears (it is at work), wait `delay` and send `signum`."""
    earlier = set(os.listdir(out))
    child = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    deadline = time.monotonic() + 60
    while child.poll() is None and not any(n.startswith(".") for n in set(os.listdir(out)) - earlier):
        assert time.monotonic() < deadline, "the writer never started"
        time.sleep(0.01)
    time.sleep(delay)
    child.send_signal(signum)
    _, err = child.communicate(timeout=60)
    assert "Traceback" not in err, err
    return child.returncode


def index_state(model, index):
    """Which corpus (by its first term) the model file and the index hold; they must agree."""
    loaded = SparseIndex.load(index)
    assert (index / "model.json").read_bytes() == model.read_bytes()
    return loaded.terms[0]


def vectors_state(model, vectors):
    loaded = read_vectors(str(vectors))
    assert (vectors / "_model.json").read_bytes() == model.read_bytes()
    return len(loaded)


WRITERS = {
    "index": (lambda d: ["-o", str(d / "model.json"), "--index", str(d / "idx")], index_state, "idx"),
    "vectors": (lambda d: ["-o", str(d / "model.json"), "--vectors", str(d / "vec")], vectors_state, "vec"),
}


@pytest.mark.parametrize("writer", sorted(WRITERS))
def test_killed_writers_leave_whole_matching_outputs(tmp_path, writer):
    outputs, state, name = WRITERS[writer]
    out = tmp_path / "out"
    out.mkdir()
    corpora = [tmp_path / "a.txt", tmp_path / "b.txt"]
    write_corpus(corpora[0], 0)
    write_corpus(corpora[1], 1, lines=6000)
    subprocess.run(command(corpora[0], *outputs(out)), check=True)
    seen = {state(out / "model.json", out / name)}
    chooser = random.Random(23)
    for attempt in range(6):
        corpus = corpora[(attempt + 1) % 2]
        code = start_and_kill(command(corpus, *outputs(out)), out, chooser.uniform(0, 0.6), SIGNALS[attempt % 3])
        seen.add(state(out / "model.json", out / name))
        if code != 0:  # killed before the end: no staging left, except after SIGKILL
            leftovers = sorted(p.name for p in out.iterdir() if p.name.startswith("."))
            assert code == -signal.SIGKILL or not leftovers, (code, leftovers)
    subprocess.run(command(corpora[0], *outputs(out)), check=True)
    assert sorted(os.listdir(out)) == sorted(["model.json", name])
    assert len(seen) <= 2


@pytest.mark.parametrize("delay", [0.3, 1.2])
def test_ctrl_c_while_a_local_cluster_starts_is_one_line(tmp_path, delay):
    pytest.importorskip("distributed")
    corpus = tmp_path / "a.txt"
    write_corpus(corpus, 0, lines=2000)
    out = tmp_path / "out"
    out.mkdir()
    argv = command(corpus, "-o", str(out / "model.json"), "--dask", "local:2")
    child = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    deadline = time.monotonic() + 60
    while child.poll() is None and not os.listdir(out):  # the model's staging: imports are done
        assert time.monotonic() < deadline, "the command never started"
        time.sleep(0.01)
    time.sleep(delay)
    child.send_signal(signal.SIGINT)
    _, err = child.communicate(timeout=120)
    if child.returncode == 0:
        pytest.skip("the run ended before the interrupt")
    assert child.returncode == 130 and err == "vivividodor: error: interrupted\n", err
    assert os.listdir(out) == []
