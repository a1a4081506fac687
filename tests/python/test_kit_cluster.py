"""The corpus indexed on a real local cluster of two worker processes gives
the model and the vectors of one process."""

import os
import signal
import threading
import time
from pathlib import Path

import dask.bag
import distributed
import mmh3
import pytest

import vivividodor
from vivividodor_kit import SparseIndex, Tokenizer, cluster
from vivividodor_kit.cli import main
from vivividodor_kit.cluster import CorpusError, FileBlock, TermOptions, index_corpus, read_vectors

FIXTURES = Path(__file__).resolve().parents[1] / "fixtures"
CORPUS = FIXTURES / "kit_cluster_corpus.txt"  # BOM, a CRLF line, an empty and a punctuation-only line


def corpus_lines(path=CORPUS):
    text = path.read_bytes().decode("utf-8").lstrip("\ufeff")
    return [line.rstrip("\r") for line in text.split("\n")[:-1]]


@pytest.fixture(scope="module")
def tokenize():
    return Tokenizer()


@pytest.fixture(scope="module")
def one_process(tokenize):
    """The model trained by a plain loop, and each line's terms."""
    terms = [tokenize(line) for line in corpus_lines()]
    model = vivividodor.BM25()
    for tokens in terms:
        if tokens:
            model.train(tokens)
    return model, terms


@pytest.fixture(scope="module")
def client():
    with distributed.LocalCluster(
        n_workers=2, threads_per_worker=1, processes=True, dashboard_address=":0"
    ) as local, distributed.Client(local) as client:
        yield client


def dumped(model, path):
    model.dump(str(path))
    return path.read_bytes()


def test_blocks_split_a_file_into_its_lines_at_any_size(tmp_path):
    path = tmp_path / "lines.txt"
    path.write_bytes(b"\xef\xbb\xbfab\r\n\nc\xc3\xa9\nlast")
    for blocksize in range(1, 16):
        blocks = cluster.file_blocks([str(path)], blocksize)
        assert [line for block in blocks for line in cluster._block_lines(block)] == ["ab", "", "cé", "last"]
    empty = tmp_path / "empty.txt"
    empty.touch()
    assert cluster.file_blocks([str(empty)]) == [FileBlock(str(empty), 0, 0)]
    assert cluster._block_lines(FileBlock(str(empty), 0, 0)) == []


def test_merged_model_equals_the_model_of_one_process(client, one_process, tmp_path):
    result = index_corpus([str(CORPUS)], client=client, blocksize=64, progress=False)
    assert len(cluster.file_blocks([str(CORPUS)], 64)) > 4
    model, terms = one_process
    assert dumped(result.model, tmp_path / "a.json") == dumped(model, tmp_path / "b.json")
    assert (result.documents, result.empty) == (len(terms), sum(1 for t in terms if not t))
    for tokens in terms:
        assert result.model.encode_document(tokens) == model.encode_document(tokens)
    # Each worker built its tokenizer once, not once a partition: one cached
    # tokenizer for the one set of options.
    assert set(client.run(lambda: len(cluster._TOKENIZERS)).values()) <= {0, 1}


def test_vectors_equal_encode_document_of_each_document(client, one_process, tmp_path):
    out = tmp_path / "vectors"
    index_corpus(str(CORPUS), client=client, blocksize=100, vectors_dir=str(out), progress=False)
    model, terms = one_process
    vectors = read_vectors(str(out))
    expected = [(i, model.encode_document(t)) for i, t in enumerate(terms) if t]
    assert [(i, v) for i, v in vectors.vectors()] == expected
    by_id = [{mmh3.hash(k.encode("utf-8"), 0, signed=False): w for k, w in v.items()} for _, v in expected]
    assert [v for _, v in vectors.vectors(by="id")] == by_id
    assert sorted(os.listdir(tmp_path)) == ["vectors"]  # no work directory left behind


def test_parquet_vectors_load_into_a_sparse_index_that_ranks_as_the_plain_one(client, tokenize, tmp_path):
    out = tmp_path / "vectors"
    index_corpus(str(CORPUS), client=client, blocksize=100, vectors_dir=str(out), progress=False)
    vectors = read_vectors(str(out))
    lines = corpus_lines()
    texts = [lines[i] for i in vectors.doc_ids.tolist()]
    lines_from_one = [i + 1 for i in vectors.doc_ids.tolist()]
    loaded = vectors.to_index(texts, tokenize=tokenize, ids=lines_from_one)
    plain = SparseIndex(tokenize, loaded.model)
    plain.add(texts, progress=False)
    for query in texts[:3]:
        hits = loaded.search(query, 5)
        assert [(h.doc, h.text) for h in hits] == [(h.doc, h.text) for h in plain.search(query, 5)]
        assert [h.id for h in hits] == [lines_from_one[h.doc] for h in hits]


def test_a_bag_of_documents_gives_the_same_model(client, one_process, tmp_path):
    bag = dask.bag.from_sequence(corpus_lines(), npartitions=3)
    result = index_corpus(bag, client=client, vectors_dir=str(tmp_path / "v"), columns=("term_ids",))
    model, terms = one_process
    assert dumped(result.model, tmp_path / "a.json") == dumped(model, tmp_path / "b.json")
    vectors = read_vectors(str(tmp_path / "v"))
    assert vectors.terms is None and list(vectors.doc_ids) == [i for i, t in enumerate(terms) if t]


def test_without_a_cluster_the_same_steps_give_the_same_model(one_process, tmp_path):
    model, _ = one_process
    bag = dask.bag.from_sequence(corpus_lines(), npartitions=2)
    for source in (bag, [str(CORPUS)]):
        result = index_corpus(source, TermOptions(paths=None), blocksize=40, progress=False)
        assert dumped(result.model, tmp_path / "a.json") == dumped(model, tmp_path / "b.json")


@pytest.mark.parametrize("b, k1", [(float("nan"), 1.2), (1.5, 1.2), (0.75, -1.0), (0.75, float("inf"))])
def test_parameters_no_model_can_hold_are_refused_before_anything_runs(b, k1, tmp_path):
    with pytest.raises(ValueError, match="b must|k1 must"):
        index_corpus([str(CORPUS)], b=b, k1=k1, vectors_dir=str(tmp_path / "v"))
    assert not (tmp_path / "v").exists()


def test_a_failed_run_names_the_line_and_leaves_no_output(client, tmp_path):
    path = tmp_path / "bad.txt"
    path.write_bytes("北京天气\n".encode("utf-8") * 30 + b"\xff\xfe broken\n" + "足球\n".encode("utf-8"))
    with pytest.raises(CorpusError, match=f"{path}:31: not valid UTF-8"):
        index_corpus([str(path)], client=client, blocksize=50, vectors_dir=str(tmp_path / "v"))
    assert sorted(os.listdir(tmp_path)) == ["bad.txt"]
    with pytest.raises(FileExistsError, match="holds no vectors of ours"):
        index_corpus([str(CORPUS)], vectors_dir=str(tmp_path))


def test_the_command_on_dask_writes_the_model_of_the_plain_command(client, tmp_path, capsys):
    plain, on_dask = tmp_path / "plain.json", tmp_path / "dask.json"
    assert main(["index", str(CORPUS), "-o", str(plain)]) == 0
    address = client.scheduler.address
    assert main(["index", str(CORPUS), "-o", str(on_dask), "--dask", address, "--vectors", str(tmp_path / "v")]) == 0
    assert on_dask.read_bytes() == plain.read_bytes()
    assert (tmp_path / "v" / "_model.json").read_bytes() == plain.read_bytes()
    # A second run replaces the vectors it wrote before.
    assert main(["index", str(CORPUS), "-o", str(on_dask), "--vectors", str(tmp_path / "v")]) == 0
    capsys.readouterr()
    assert main(["index", str(CORPUS), "-o", str(on_dask), "--dask", "local:x"]) == 1
    assert "expected local:N" in capsys.readouterr().err


def test_the_command_starts_a_local_cluster(tmp_path):
    plain, on_dask = tmp_path / "plain.json", tmp_path / "dask.json"
    assert main(["index", "--pretokenized", str(CORPUS), "-o", str(plain)]) == 0
    assert main(["index", "--pretokenized", str(CORPUS), "-o", str(on_dask), "--dask", "local:2"]) == 0
    assert on_dask.read_bytes() == plain.read_bytes()


def test_a_worker_killed_mid_run_does_not_corrupt_the_output(client, tokenize, tmp_path):
    lines = corpus_lines()
    path = tmp_path / "big.txt"
    path.write_text("".join(f"{lines[i % len(lines)]} {i}\n" for i in range(6000)), encoding="utf-8")
    out = tmp_path / "vectors"
    outcome = {}

    def run():
        try:
            outcome["result"] = index_corpus([str(path)], client=client, blocksize=8000, vectors_dir=str(out))
        except Exception as exc:  # reported below
            outcome["error"] = exc

    worker = threading.Thread(target=run)
    worker.start()
    deadline = time.monotonic() + 300
    while not any(p.name.startswith(".vectors") and any(p.iterdir()) for p in tmp_path.iterdir()):
        assert time.monotonic() < deadline, "the encoding pass never started"
        time.sleep(0.02)
    victim = max(client.run(os.getpid).values())
    os.kill(victim, signal.SIGKILL)
    assert worker.is_alive()  # the kill came while the run was under way
    worker.join(120)
    assert not worker.is_alive()
    assert "error" not in outcome, outcome.get("error")
    documents = [tokenize(line) for line in path.read_text(encoding="utf-8").splitlines()]
    model = vivividodor.BM25()
    for tokens in documents:
        model.train(tokens)
    got = list(read_vectors(str(out)).vectors())
    assert got == [(i, model.encode_document(t)) for i, t in enumerate(documents)]
    assert sorted(p.name for p in tmp_path.iterdir()) == ["big.txt", "vectors"]
    assert sorted(os.listdir(out)) == sorted(
        ["_model.json", "_vectors.json", *(f"part-{i:05d}.parquet" for i in range(len(os.listdir(out)) - 2))]
    )
