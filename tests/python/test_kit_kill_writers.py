"""Writers killed at random moments (SIGINT, SIGTERM, SIGKILL) leave the old
outputs or the new ones, all matching, and the next run leaves no staging."""

import os
import random
import signal
import subprocess
import sys
import time

import pytest

from vivividodor_kit import SparseIndex, verify_resources
from vivividodor_kit.cluster import read_vectors
from vivividodor_kit.paths import RESOURCE_FILE_NAMES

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


def index_state(out):
    """Which corpus (by its first term) the model file and the index hold; they must agree."""
    loaded = SparseIndex.load(out / "idx")
    assert (out / "idx" / "model.json").read_bytes() == (out / "model.json").read_bytes()
    return loaded.terms[0]


def vectors_state(out):
    loaded = read_vectors(str(out / "vec"))
    assert (out / "vec" / "_model.json").read_bytes() == (out / "model.json").read_bytes()
    return len(loaded)


def resources_state(out):
    """Which build the resource files come from; they must all match its checksum list."""
    verify_resources(out / "res")
    assert sorted(n for n in os.listdir(out / "res") if not n.startswith(".")) == RESOURCE_NAMES  # staging aside
    return (out / "res" / "SHA256SUMS").read_text(encoding="ascii")


def write_frequencies(path, seed, words):
    chooser = random.Random(seed)
    characters = [chr(0x4E00 + i) for i in range(3000)]
    listed = {"".join(chooser.choices(characters, k=chooser.randint(1, 4))) for _ in range(words)}
    path.write_text("".join(f"{w} {chooser.randint(1, 1000)} n\n" for w in sorted(listed)), encoding="utf-8")


def index_writer(*outputs):
    """(write the two sources, the command on source i, the directory that holds its staging)"""

    def sources(tmp_path):
        write_corpus(tmp_path / "a.txt", 0)
        write_corpus(tmp_path / "b.txt", 1, lines=6000)
        return [tmp_path / "a.txt", tmp_path / "b.txt"]

    return sources, lambda source, out: command(source, *[o.format(out=out) for o in outputs]), lambda out: out


def resources_writer():
    def sources(tmp_path):
        write_frequencies(tmp_path / "a.txt", 0, 40000)
        write_frequencies(tmp_path / "b.txt", 1, 30000)
        return [tmp_path / "a.txt", tmp_path / "b.txt"]

    def argv(source, out):
        build = [sys.executable, "-m", "vivividodor_kit", "build-resources"]
        return [*build, "--frequencies", str(source), "-o", str(out / "res")]

    return sources, argv, lambda out: out / "res"  # its scratch folder is made inside the output directory


RESOURCE_NAMES = sorted([*RESOURCE_FILE_NAMES, "SHA256SUMS"])

# name: (writer, state of its outputs, what the output folder holds)
WRITERS = {
    "index": (index_writer("-o", "{out}/model.json", "--index", "{out}/idx"), index_state, ["idx", "model.json"]),
    "vectors": (index_writer("-o", "{out}/model.json", "--vectors", "{out}/vec"), vectors_state, ["model.json", "vec"]),
    "resources": (resources_writer(), resources_state, ["res"]),
}


@pytest.mark.parametrize("writer", sorted(WRITERS))
def test_killed_writers_leave_whole_matching_outputs(tmp_path, writer):
    (sources, argv, staging_in), state, entries = WRITERS[writer]
    out = tmp_path / "out"
    out.mkdir()
    corpora = sources(tmp_path)
    subprocess.run(argv(corpora[0], out), check=True, capture_output=True)
    seen = {state(out)}
    chooser = random.Random(23)
    for attempt in range(6):
        corpus = corpora[(attempt + 1) % 2]
        watched = staging_in(out)
        code = start_and_kill(argv(corpus, out), watched, chooser.uniform(0, 0.6), SIGNALS[attempt % 3])
        seen.add(state(out))
        if code != 0:  # killed before the end: no staging left, except after SIGKILL
            leftovers = sorted(p.name for p in watched.iterdir() if p.name.startswith("."))
            assert code == -signal.SIGKILL or not leftovers, (code, leftovers)
    subprocess.run(argv(corpora[0], out), check=True, capture_output=True)
    assert sorted(os.listdir(out)) == entries
    assert not [p for p in staging_in(out).iterdir() if p.name.startswith(".")]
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
