"""The command's Milvus paths against a real Milvus Lite: replacing a
collection safely, the model stored with it, and one-line errors."""

import json
import random
import signal
import subprocess
import sys
import time

import pytest
from conftest import run

from vivividodor_kit.cli import main

pytest.importorskip("pymilvus")
pytest.importorskip("milvus_lite")

COMMAND = [sys.executable, "-m", "vivividodor_kit"]


def write_corpus(path, tag, documents):
    path.write_text("".join(f"常见 {tag}{i} 词{i % 7}\n" for i in range(documents)), encoding="utf-8")
    return str(path)


def texts_found(out):
    return {hit["text"] for line in out.splitlines() for hit in json.loads(line)["results"]}


def search_all(uri, *extra):
    """Every document holding 常见, searched in a process of its own (a
    Milvus Lite file is open in one process at a time)."""
    argv = [*COMMAND, "search", "--milvus", uri, "--collection", "c", "--json", "-k", "16384", *extra, "常见"]
    done = subprocess.run(argv, capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    return texts_found(done.stdout)


def index_argv(corpus, uri):
    return [*COMMAND, "index", "--pretokenized", corpus, "--milvus", uri, "--collection", "c", "--no-progress"]


def test_a_killed_index_leaves_the_old_collection_or_the_new_one_never_a_part(tmp_path):
    uri = str(tmp_path / "k.db")
    old = write_corpus(tmp_path / "old.txt", "旧", 1000)
    new = write_corpus(tmp_path / "new.txt", "新", 3000)
    started = time.monotonic()
    subprocess.run(index_argv(old, uri), check=True, capture_output=True, timeout=120)
    took = time.monotonic() - started  # the kills fall anywhere in a run of the bigger corpus
    old_texts = {f"常见 旧{i} 词{i % 7}" for i in range(1000)}
    new_texts = {f"常见 新{i} 词{i % 7}" for i in range(3000)}
    rng = random.Random(23)
    signals = (signal.SIGINT, signal.SIGTERM, signal.SIGKILL, signal.SIGKILL)
    for number, sig in enumerate(signals):
        with subprocess.Popen(index_argv(new, uri), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL) as child:
            # one kill at a random moment of each part of the run
            time.sleep(took * (0.3 + 0.8 * (number + rng.random()) / len(signals)))
            child.send_signal(sig)
            child.wait(timeout=120)
        assert search_all(uri) in (old_texts, new_texts), sig
    subprocess.run(index_argv(new, uri), check=True, capture_output=True, timeout=120)
    assert search_all(uri) == new_texts
    from pymilvus import MilvusClient

    assert len(MilvusClient(uri).list_collections()) == 1  # what the killed runs left is gone


def test_a_line_milvus_cannot_keep_is_refused_before_anything_is_written(tmp_path, capsys):
    uri = str(tmp_path / "v.db")
    old = write_corpus(tmp_path / "old.txt", "旧", 5)
    code, _, err = run(capsys, "index", "--pretokenized", old, "--milvus", uri, "--collection", "c")
    assert code == 0, err
    bad = tmp_path / "bad.txt"
    bad.write_text("常见 新1\n常见 新2\n常见 新3\n常见 " + "长" * 23000 + "\n常见 新5\n", encoding="utf-8")
    model = tmp_path / "model.json"
    code, _, err = run(
        capsys, "index", "--pretokenized", str(bad), "-o", str(model), "--milvus", uri, "--collection", "c"
    )
    assert code == 1 and len(err.splitlines()) == 1
    assert f"{bad}:4: a line of 69007 bytes is longer than Milvus keeps" in err
    assert not model.exists()
    code, out, err = run(capsys, "search", "--milvus", uri, "--collection", "c", "--json", "-k", "10", "常见")
    assert code == 0 and texts_found(out) == {f"常见 旧{i} 词{i % 7}" for i in range(5)}


@pytest.fixture(scope="module")
def filled(tmp_path_factory):
    """A collection filled by the command, and the same corpus as a file."""
    base = tmp_path_factory.mktemp("filled")
    corpus = base / "corpus.txt"
    corpus.write_text("北京 天气\n北京 足球 门票\n足球 比赛\n北京 足球 门票\n红烧肉 做法\n", encoding="utf-8")
    other = base / "other.txt"
    other.write_text("北京 大雨\n", encoding="utf-8")
    uri = str(base / "f.db")
    argv = ["index", "--pretokenized", str(corpus), "--milvus", uri, "--collection", "c"]
    assert subprocess.run([*COMMAND, *argv], capture_output=True, timeout=120).returncode == 0
    assert main(["index", "--pretokenized", str(other), "-o", str(base / "other.json")]) == 0
    return base, uri


def test_search_needs_no_model_the_collection_keeps_it(filled, capsys):
    base, uri = filled
    code, out, err = run(
        capsys, "search", "--milvus", uri, "--collection", "c", "--json", "-k", "3", "北京 门票", "足球"
    )
    assert code == 0 and err == ""
    code, direct, _ = run(
        capsys, "search", "--pretokenized", str(base / "corpus.txt"), "--json", "-k", "3", "北京 门票", "足球"
    )
    assert out == direct
    # a model given wins, with a word when it is not the one the documents were encoded with
    code, out, err = run(capsys, "search", "--milvus", uri, "--collection", "c", "-m", str(base / "other.json"), "北京")
    assert code == 0 and "warning: the model given is not the one stored with the collection" in err


@pytest.mark.parametrize(
    "argv, code, message",
    [
        (["-k", "16385", "北京"], 2, "Milvus returns at most 16384 hits a query, not -k 16385"),
        (["--collection", "absent", "北京"], 1, "no Milvus collection 'absent'"),
    ],
)
def test_what_a_collection_cannot_answer_is_one_line(filled, capsys, argv, code, message):
    _, uri = filled
    got, _, err = run(
        capsys, "search", "--milvus", uri, *(["--collection", "c"] if "--collection" not in argv else []), *argv
    )
    assert got == code and message in err and len(err.splitlines()) == 1


def test_search_without_a_model_anywhere_is_a_usage_error(tmp_path, capsys):
    from vivividodor_kit import ids
    from vivividodor_kit.milvus import MilvusIndex

    uri = str(tmp_path / "bare.db")
    with MilvusIndex(uri, "c") as bare:  # filled by hand, no model stored
        bare.create()
        bare.insert(["北京"], [ids.by_term_id({"北京": 1.0})])
    code, _, err = run(capsys, "search", "--milvus", uri, "--collection", "c", "北京")
    assert code == 2 and "--milvus needs the model of its documents" in err and len(err.splitlines()) == 1


def test_a_missing_database_is_said_and_not_created(tmp_path, capsys):
    uri = tmp_path / "missing.db"
    code, _, err = run(capsys, "search", "--milvus", str(uri), "北京")
    assert code == 1 and "the file is missing" in err and len(err.splitlines()) == 1
    assert not uri.exists()


def test_a_locked_database_is_one_line_saying_so(filled, tmp_path):
    base, _ = filled
    uri = str(tmp_path / "held.db")
    hold = "import sys\nfrom pymilvus import MilvusClient\nMilvusClient(sys.argv[1])\nprint('open', flush=True)\nsys.stdin.read()\n"
    with subprocess.Popen(
        [sys.executable, "-c", hold, uri], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True
    ) as holder:
        try:
            assert holder.stdout.readline() == "open\n"
            argv = ["index", "--pretokenized", str(base / "corpus.txt"), "--milvus", uri, "--no-progress"]
            done = subprocess.run([*COMMAND, *argv], capture_output=True, text=True, timeout=120)
        finally:
            holder.communicate("")
    assert done.returncode == 1 and done.stderr.count("\n") == 1
    assert "held.db is locked by another process" in done.stderr


def test_search_shows_the_ids_and_metadata_an_index_keeps_from_the_index_and_from_milvus(tmp_path, capsys):
    from vivividodor_kit import SparseIndex, whitespace_tokens
    from vivividodor_kit.milvus import MilvusIndex

    documents = ["北京 足球 门票", "红烧肉 冰糖", "北京 足球 门票", "天气"]
    index = SparseIndex(whitespace_tokens)
    index.fit(documents, ids=["票-1", 2, "票-3", 4], metadata=[{"n": i, "的": [i]} for i in range(4)])
    index.save(tmp_path / "ix")
    MilvusIndex.from_index(index, str(tmp_path / "ids.db"), "c").close()
    shown = {}
    for where in (["--index", str(tmp_path / "ix")], ["--milvus", str(tmp_path / "ids.db"), "--collection", "c"]):
        for form in ([], ["--json"]):
            code, out, err = run(capsys, "search", *where, *form, "-k", "2", "门票", "冰糖")
            assert code == 0, err
            shown.setdefault(tuple(form), []).append(out)
    for outputs in shown.values():
        assert outputs[0] == outputs[1]
    text = shown[()][0].splitlines()
    assert text[1].endswith('line 1 (id "票-1"): 北京 足球 门票') and text[2].endswith(
        'line 3 (id "票-3"): 北京 足球 门票'
    )
    assert text[4].endswith("line 2 (id 2): 红烧肉 冰糖")
    first = json.loads(shown[("--json",)][0].splitlines()[0])["results"][0]
    assert (first["id"], first["metadata"]) == ("票-1", {"n": 0, "的": [0]})
