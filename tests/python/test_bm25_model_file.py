import contextlib
import io
import signal
import stat
import subprocess
import sys
import threading
import time

import pytest

from vivividodor import BM25

UNTRAINED_TEXT = """{
  "_b" : 0.750000,
  "_doc_count" : 0,
  "_doc_length_average" : 0.000000,
  "_doc_token_frequency" : {

  },
  "_k1" : 1.200000
}"""


def dumped_text(model, tmp_path):
    path = tmp_path / "model.json"
    model.dump(str(path))
    return path.read_text(encoding="utf-8")


def test_untrained_model_round_trip(tmp_path):
    text = dumped_text(BM25(), tmp_path)
    assert text == UNTRAINED_TEXT
    restored = BM25(0.1, 0.2)
    restored.load(text)
    assert dumped_text(restored, tmp_path) == UNTRAINED_TEXT
    with pytest.raises(RuntimeError, match="^BM25 has not been initialized$"):
        restored.encode_query(["a"])


def test_trained_model_round_trip_restores_parameters_and_statistics(tmp_path):
    model = BM25(0.5, 2.0)
    model.train(["北京", "天气", "北京"])
    model.train([7, 7, 3])
    model.train(["tab\tand\nline", 'quote"', "back\\slash"])
    restored = BM25(0.9, 0.9)
    restored.load(dumped_text(model, tmp_path))
    for tokens in (["北京", "晴", "7"], [7, 3, 99], ["tab\tand\nline", 'quote"', "back\\slash"]):
        assert restored.encode_query(tokens) == model.encode_query(tokens)
        assert restored.encode_document(tokens) == model.encode_document(tokens)


def test_load_accepts_bytes_and_wants_the_text_itself(tmp_path):
    path = tmp_path / "model.json"
    BM25().dump(str(path))
    BM25().load(path.read_bytes())
    with pytest.raises(RuntimeError, match="^load doc_count failed$"):
        BM25().load(str(path))


@pytest.mark.parametrize(
    "text, error, message",
    [
        ("", RuntimeError, "json data should not be empty"),
        ("{}", RuntimeError, "load doc_count failed"),
        ('{"_doc_count": 1, "_doc_length_average": 1.0, "_b": 0.5, "_k1": 2}', RuntimeError, "load k1 failed"),
        ('{"_doc_count": 99999999999999999999}', IndexError, "stol"),
        ('{"_doc_count": -}', ValueError, "stol"),
    ],
)
def test_refused_texts_raise_and_change_nothing(tmp_path, text, error, message):
    model = BM25()
    model.train(["a", "a", "b"])
    before = dumped_text(model, tmp_path)
    with pytest.raises(error) as raised:
        model.load(text)
    assert str(raised.value) == message
    assert dumped_text(model, tmp_path) == before


def test_dump_errors(tmp_path):
    with pytest.raises(RuntimeError, match="^Failed to dump: Unable to open file$"):
        BM25().dump(str(tmp_path / "missing" / "model.json"))
    with pytest.raises(RuntimeError, match="^Failed to dump: Unable to write file$"):
        BM25().dump("/dev/full")
    with pytest.raises(TypeError):
        BM25().dump(3)


@pytest.mark.parametrize(
    "b, k1, field",
    [
        (float("nan"), 1.2, "b"),
        (float("-inf"), 1.2, "b"),
        (0.75, float("inf"), "k1"),
        (0.75, float("nan"), "k1"),
    ],
)
def test_dump_refuses_values_that_no_load_could_read_back(tmp_path, b, k1, field):
    model = BM25(b, k1)
    model.train(["a", "b"])
    existing = tmp_path / "existing.json"
    existing.write_text(UNTRAINED_TEXT, encoding="utf-8")
    for path in (existing, tmp_path / "fresh.json"):
        with pytest.raises(RuntimeError, match=f"^Failed to dump: {field} is not a finite number$"):
            model.dump(str(path))
    assert existing.read_text(encoding="utf-8") == UNTRAINED_TEXT
    assert [p.name for p in tmp_path.iterdir()] == ["existing.json"]


@pytest.mark.parametrize(
    "member, value, message",
    [
        ("_b", "1e400", "load b failed"),
        ("_b", "nan", "load b failed"),
        ("_k1", "1e400", "load k1 failed"),
        ("_k1", "-inf", "load k1 failed"),
        ("_doc_length_average", "1e400", "load doc_length_average failed"),
    ],
)
def test_load_refuses_a_member_that_is_not_finite_by_its_own_name(tmp_path, member, value, message):
    good = {"_b": "0.5", "_doc_count": "2", "_doc_length_average": "2.0", "_k1": "1.5"}
    good[member] = value
    text = "{" + ", ".join(f'"{key}": {good[key]}' for key in sorted(good)) + "}"
    model = BM25()
    model.train(["a"])
    before = dumped_text(model, tmp_path)
    with pytest.raises(RuntimeError, match=f"^{message}$"):
        model.load(text)
    assert dumped_text(model, tmp_path) == before


def test_dump_writes_through_a_link_and_keeps_the_file_mode(tmp_path):
    target = tmp_path / "target.json"
    target.write_text("old", encoding="utf-8")
    target.chmod(0o600)
    link = tmp_path / "link.json"
    link.symlink_to("target.json")
    BM25().dump(str(link))
    assert link.is_symlink()
    assert target.read_text(encoding="utf-8") == UNTRAINED_TEXT
    assert stat.S_IMODE(target.stat().st_mode) == 0o600
    assert sorted(p.name for p in tmp_path.iterdir()) == ["link.json", "target.json"]
    long_name = tmp_path / ("m" * 255)
    BM25().dump(str(long_name))
    assert long_name.read_text(encoding="utf-8") == UNTRAINED_TEXT


def umask_of_this_process():
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("Umask:"):
                return int(line.split()[1], 8)
    pytest.skip("the kernel does not show the umask")


def test_dump_never_changes_the_umask_even_briefly(tmp_path):
    # Another thread creating a file meanwhile would get the wrong mode.
    model = BM25()
    model.train([f"token{i}" for i in range(2000)])
    before = umask_of_this_process()
    stop = threading.Event()

    def dump_in_a_loop():
        while not stop.is_set():
            model.dump(str(tmp_path / "model.json"))

    dumper = threading.Thread(target=dump_in_a_loop)
    dumper.start()
    try:
        seen = {umask_of_this_process() for _ in range(3000)}
    finally:
        stop.set()
        dumper.join()
    assert seen == {before}


KILLED_WHILE_DUMPING = r"""
import sys
from vivividodor import BM25
model = BM25()
model.train([f"token{i}" * 20 for i in range(300_000)])
print("ready", flush=True)
while True:
    model.dump(sys.argv[1])
"""


def test_a_kill_during_dump_leaves_no_temporary_file(tmp_path):
    path = tmp_path / "model.json"
    for delay in (0.05, 0.13, 0.31):
        with subprocess.Popen(
            [sys.executable, "-c", KILLED_WHILE_DUMPING, str(path)], stdout=subprocess.PIPE, text=True
        ) as child:
            assert child.stdout.readline() == "ready\n"
            time.sleep(delay)
            child.send_signal(signal.SIGKILL)
            child.wait()
        assert [p.name for p in tmp_path.iterdir()] in ([], ["model.json"])


def test_reader_messages_go_to_python_sys_stderr(capfd):
    buffer = io.StringIO()
    with contextlib.redirect_stderr(buffer):
        with pytest.raises(RuntimeError, match="^load doc_count failed$"):
            BM25().load("[1,,2]")
    assert buffer.getvalue() == "ERROR: Parse: Unknown starting character ','\n"
    assert capfd.readouterr().err == ""
