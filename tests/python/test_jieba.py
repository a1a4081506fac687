import contextlib
import io
import locale
import os
import random
import re
import subprocess
import sys
import threading
import time

import pytest
from conftest import FIXTURES
from conftest import JIEBA_PATHS as PATHS

import vivividodor
from vivividodor import Jieba

SENTENCES = [
    "",
    "我们喜欢北京大学",
    "今天天气真好，我们喜欢云计算。",
    "北京大学生活 hello world 123 x1.2 2026-12-11",
    "云朵海洋\t蓝天\n小明",
    "ÀÉ€😀 mixed 中文 and English；标点！",
]


def test_module_offers_both_classes():
    assert {"BM25", "Jieba"} <= set(dir(vivividodor))


def test_cut_examples(tokenizer):
    assert tokenizer.cut("") == []
    assert tokenizer.cut_for_search("") == []
    assert tokenizer.cut("我们喜欢北京大学") == ["我们", "喜欢", "北京大学"]
    assert tokenizer.cut_for_search("我们喜欢北京大学") == ["我们", "喜欢", "北京", "大学", "北京大学"]
    assert tokenizer.cut("a b") == ["a", " ", "b"]


def random_sentence(rng):
    alphabet = "我们喜欢北京大学生活今天天气真好云朵海洋蓝天小明 ab12.，。\t\n€😀"
    return "".join(rng.choice(alphabet) for _ in range(rng.randint(0, 40)))


def test_cut_covers_the_sentence_and_search_keeps_its_words(tokenizer):
    rng = random.Random(7)
    for sentence in SENTENCES + [random_sentence(rng) for _ in range(300)]:
        words = tokenizer.cut(sentence)
        assert "".join(words) == sentence
        assert all(words)
        search = tokenizer.cut_for_search(sentence)
        position = 0
        for word in words:
            position = search.index(word, position) + 1


def test_arguments(tokenizer):
    assert tokenizer.cut(sentence="我们喜欢北京大学") == tokenizer.cut("我们喜欢北京大学")
    reordered = dict(reversed(list(PATHS.items())))
    assert Jieba(**reordered).cut("今天天气真好") == tokenizer.cut("今天天气真好")
    for bad in (1, None, ["我们"]):
        with pytest.raises(TypeError):
            tokenizer.cut(bad)
        with pytest.raises(TypeError):
            tokenizer.cut_for_search(bad)
    with pytest.raises(TypeError):
        Jieba(PATHS["dict_path"])


def test_bytes_input(tokenizer, capfd):
    sentence = "今天天气真好，我们喜欢云计算。"
    assert tokenizer.cut(sentence.encode()) == tokenizer.cut(sentence)
    assert tokenizer.cut(bytearray(sentence.encode())) == tokenizer.cut(sentence)
    # A truncated sequence at the end: the sentence cannot be decoded.
    assert tokenizer.cut("我们".encode() + b"\xe5\x8c") == []
    assert "decode failed. " in capfd.readouterr().err
    # A stray continuation byte passes through and cannot become a str.
    with pytest.raises(UnicodeDecodeError):
        tokenizer.cut(b"ab\x80cd")


def test_words_made_from_a_str_equal_those_decoded_from_its_bytes(tokenizer):
    """The str path hands out shared strs for short words; whatever it has
    handed out before, every word must still be the text at its place. The
    texts mix kinds (ASCII, Latin-1, BMP, astral) and pass enough distinct
    short words to wrap the table of shared words many times."""
    rng = random.Random(7)
    alphabet = "ab1. é中国人民北京大学生活今天天气好，。\u3000\U0002000b\U0001f600"
    for _ in range(3000):
        text = "".join(rng.choice(alphabet) for _ in range(rng.randint(1, 40)))
        for cut in (tokenizer.cut, tokenizer.cut_for_search):
            words = cut(text)
            assert words == cut(text.encode()), text
    many = "".join(chr(0x4E00 + i) for i in range(0, 20000, 3))  # unseen characters, words of all lengths
    assert "".join(tokenizer.cut(many)) == many
    assert tokenizer.cut(many) == tokenizer.cut(many.encode())


@pytest.mark.parametrize(
    "argument, message",
    [
        ("dict_path", "exp: [ifs.is_open()] false. open /no/such/file failed."),
        ("user_dict_path", "exp: [ifs.is_open()] false. open /no/such/file failed"),
        ("hmm_path", "exp: [ifile.is_open()] false. open /no/such/file failed"),
        ("idf_path", "exp: [ifs.is_open()] false. open /no/such/file failed"),
        ("stop_word_path", "exp: [ifs.is_open()] false. open /no/such/file failed"),
    ],
)
def test_unopenable_resource_raises_with_the_log_message(argument, message, capfd):
    paths = dict(PATHS, **{argument: "/no/such/file"})
    with pytest.raises(RuntimeError) as error:
        Jieba(**paths)
    assert str(error.value) == message
    assert capfd.readouterr().err.endswith(" FATAL " + message + "\n")


def test_malformed_resources_raise(capfd):
    for argument, file in (("dict_path", "jieba_bad_dict.utf8"), ("hmm_path", "jieba_bad_hmm.utf8")):
        paths = dict(PATHS, **{argument: os.path.join(FIXTURES, file)})
        with pytest.raises(RuntimeError, match=r"^exp: \["):
            Jieba(**paths)
    assert "FATAL" in capfd.readouterr().err


def test_message_quoting_bytes_that_are_not_utf8_stays_a_runtime_error(tmp_path, capfdbinary):
    # The log line keeps the raw bytes; the exception shows them escaped
    # instead of failing to become a str (a UnicodeDecodeError).
    bad = tmp_path / "dict.utf8"
    bad.write_bytes(b"\xff\xfe 1\n")
    with pytest.raises(RuntimeError) as error:
        Jieba(**dict(PATHS, dict_path=str(bad)))
    message = "exp: [buf.size() == DICT_COLUMN_NUM] false. split result illegal, line:"
    assert str(error.value) == message + "\\xff\\xfe 1"
    assert capfdbinary.readouterr().err.endswith(message.encode() + b"\xff\xfe 1\n")


def test_threads_share_one_instance(tokenizer):
    rng = random.Random(11)
    sentences = [random_sentence(rng) * 20 for _ in range(200)]
    expected = [(tokenizer.cut(s), tokenizer.cut_for_search(s)) for s in sentences]
    results = [None] * 8

    def work(slot):
        results[slot] = [(tokenizer.cut(s), tokenizer.cut_for_search(s)) for s in sentences]

    threads = [threading.Thread(target=work, args=(slot,)) for slot in range(8)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert all(result == expected for result in results)


def test_cut_releases_the_interpreter_lock(tokenizer):
    # One long sentence of characters the dictionary does not know keeps the
    # HMM busy; a Python thread must keep running meanwhile.
    sentence = "云朵海洋" * 400_000
    ticks = 0
    done = threading.Event()

    def count():
        nonlocal ticks
        while not done.is_set():
            ticks += 1
            time.sleep(0)

    counter = threading.Thread(target=count)
    counter.start()
    time.sleep(0.05)
    before = ticks
    start = time.perf_counter()
    tokenizer.cut(sentence)
    elapsed = time.perf_counter() - start
    during = ticks - before
    done.set()
    counter.join()
    assert elapsed > 0.05, "the cut was too short to show anything"
    assert during > 100


@pytest.mark.parametrize(
    "call",
    [
        lambda raw: raw.cut("x"),
        lambda raw: raw.cut_for_search("x"),
        lambda raw: Jieba.cut(raw, sentence="x"),
    ],
)
def test_methods_of_an_instance_never_constructed_raise_type_error(call):
    raw = Jieba.__new__(Jieba)
    with pytest.raises(TypeError, match=r"^vivividodor\.Jieba instance is not initialized"):
        call(raw)
    # __init__ may still run on it afterwards.
    raw.__init__(**PATHS)
    assert raw.cut("我们喜欢北京大学") == ["我们", "喜欢", "北京大学"]


# Daemon threads are still inside the engine, without the interpreter lock,
# when the main thread ends the program; they must not take the process down.
EXIT_WHILE_CUTTING = r"""
import sys, threading
from vivividodor import Jieba
tokenizer = Jieba(*sys.argv[1:6])
sentence = "云朵海洋我们喜欢北京大学" * 2000
started = threading.Barrier(5)
def work(cut):
    started.wait()
    while True:
        cut(sentence)
for cut in (tokenizer.cut, tokenizer.cut_for_search) * 2:
    threading.Thread(target=work, args=(cut,), daemon=True).start()
started.wait()
sys.stdout.write("main done\n")
"""


def test_exit_while_daemon_threads_cut():
    args = [sys.executable, "-c", EXIT_WHILE_CUTTING] + list(PATHS.values())
    for _ in range(5):
        run = subprocess.run(args, capture_output=True, text=True, timeout=120)
        assert (run.returncode, run.stdout) == (0, "main done\n"), run.stderr
        assert "terminate" not in run.stderr


@pytest.mark.parametrize("frequency", ["0", "-0", "1e-400", "x", "nan", "-5"])
def test_dictionary_frequency_that_is_not_positive_fails_naming_file_and_line(tmp_path, frequency):
    # Such a line used to give the weight -inf or nan, and 北京大学图书馆 was cut
    # 北京 / 大学图 / 书馆.
    main = tmp_path / "dict.utf8"
    with open(PATHS["dict_path"], encoding="utf-8") as good:
        lines = good.read().splitlines()
    main.write_text("\n".join(lines[:3] + [f"图书馆 {frequency} n"] + lines[3:]) + "\n", encoding="utf-8")
    with pytest.raises(RuntimeError) as error:
        Jieba(**dict(PATHS, dict_path=str(main)))
    assert str(error.value) == (
        f"exp: [ReadFrequency(buf[1], frequency)] false. {main}:4: the frequency is not a "
        f"positive number, line:图书馆 {frequency} n"
    )


def test_dictionary_frequencies_that_overflow_their_sum_fail(tmp_path):
    main = tmp_path / "dict.utf8"
    main.write_text("北京 1e308 ns\n大学 1e308 n\n", encoding="utf-8")
    with pytest.raises(RuntimeError, match=rf"^exp: \[std::isfinite\(sum\)\] false\. {main}:2: "):
        Jieba(**dict(PATHS, dict_path=str(main)))


@pytest.mark.parametrize("value", ["nan", "inf", "-inf", "word"])
def test_hmm_value_that_is_not_a_finite_number_fails_naming_file_and_line(tmp_path, value):
    with open(PATHS["hmm_path"], encoding="utf-8") as good:
        lines = good.read().splitlines()
    first = next(i for i, line in enumerate(lines) if line.strip() and not line.startswith("#"))
    fields = lines[first].split(" ")
    lines[first] = " ".join(fields[:1] + [value] + fields[2:])
    model = tmp_path / "hmm.utf8"
    model.write_text("\n".join(lines) + "\n", encoding="utf-8")
    with pytest.raises(RuntimeError) as error:
        Jieba(**dict(PATHS, hmm_path=str(model)))
    assert str(error.value) == (
        f"exp: [ReadLogProbability(tmp[j], row[j])] false. {model}:{first + 1}: field 2 is not "
        f"a finite number, line:{lines[first]}"
    )


@pytest.fixture
def comma_decimal_locale():
    """A locale whose decimal point is a comma, set for the test's duration.

    The test command generates one and names it in VIVIVIDODOR_COMMA_LOCALE;
    then a missing one fails the test instead of skipping it.
    """
    required = os.environ.get("VIVIVIDODOR_COMMA_LOCALE")
    names = [required] if required else ["de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "ru_RU.UTF-8"]
    saved = locale.setlocale(locale.LC_ALL)
    try:
        for name in names:
            try:
                locale.setlocale(locale.LC_ALL, name)
            except locale.Error:
                continue
            if locale.localeconv()["decimal_point"] == ",":
                yield name
                return
        if required:
            pytest.fail(f"VIVIVIDODOR_COMMA_LOCALE={required} cannot be set")
        pytest.skip("no comma-decimal locale installed")
    finally:
        locale.setlocale(locale.LC_ALL, saved)


def test_resources_read_alike_under_a_comma_decimal_locale(tmp_path, comma_decimal_locale):
    # The HMM fixture holds decimals such as -0.3, which "1,5" locales read as
    # -0: the cuts of text the dictionary does not know then changed.
    main = tmp_path / "dict.utf8"
    main.write_text("北京 2.5 ns\n大学 1.5 n\n北京大学 0.5 nt\n", encoding="utf-8")
    paths = dict(PATHS, dict_path=str(main))
    sentences = SENTENCES + ["北京大学", "云朵海洋蓝天小明今天真好"]
    under_comma = Jieba(**paths)
    got = [(under_comma.cut(s), under_comma.cut_for_search(s)) for s in sentences]
    locale.setlocale(locale.LC_ALL, "C")
    in_c = Jieba(**paths)
    assert got == [(in_c.cut(s), in_c.cut_for_search(s)) for s in sentences]
    assert in_c.cut("北京大学") == ["北京", "大学"]


def test_engine_log_lines_go_to_python_sys_stderr(tmp_path, capfd):
    # Nothing reaches file descriptor 2 while sys.stderr is elsewhere: callers
    # capture engine lines without redirecting the process's descriptors.
    user = tmp_path / "user.utf8"
    user.write_bytes(b"\xe5\x8c 1 n\n\xe4\xba\x91\n")
    buffer = io.StringIO()
    with contextlib.redirect_stderr(buffer):
        tokenizer = Jieba(**dict(PATHS, user_dict_path=str(user)))
        # A cut logs from a thread without the interpreter lock.
        assert tokenizer.cut("我们".encode() + b"\xe5\x8c") == []
        with pytest.raises(RuntimeError, match=r"^exp: \[ifs\.is_open\(\)\]"):
            Jieba(**dict(PATHS, idf_path=str(tmp_path / "missing")))
    lines = buffer.getvalue().splitlines()
    assert len(lines) == 3, lines
    assert re.search(r" ERROR Decode \\xe5\\x8c failed\.$", lines[0])
    assert lines[1].endswith(" ERROR decode failed. ")
    assert " FATAL exp: [ifs.is_open()] false. open " in lines[2]
    assert capfd.readouterr().err == ""


def test_log_lines_fall_back_to_the_process_stderr(capfd, monkeypatch):
    tokenizer = Jieba(**PATHS)
    monkeypatch.setattr(sys, "stderr", None)
    tokenizer.cut(b"\xe5\x8c")
    monkeypatch.undo()
    assert capfd.readouterr().err.endswith(" ERROR decode failed. \n")
