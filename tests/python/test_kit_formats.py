"""The companion's line reader and the checks around the native loaders."""

import io
import os
import threading
from pathlib import Path

import pytest

import vivividodor
from vivividodor_kit import ResourcePaths, SparseIndex, Tokenizer, formats
from vivividodor_kit._native import ResourceLoadError, open_jieba
from vivividodor_kit.formats import ResourceFormatError, TextLine, text_lines
from vivividodor_kit.models import new_bm25, parameters_problem

FIXTURES = Path(__file__).resolve().parents[1] / "fixtures"
GOOD = ResourcePaths(
    *(
        str(FIXTURES / name)
        for name in (
            "jieba_dict.utf8",
            "jieba_hmm_model.utf8",
            "jieba_user.utf8",
            "jieba_idf.utf8",
            "jieba_stop_words.utf8",
        )
    )
)


@pytest.mark.parametrize(
    "data, options, expected",
    [
        (b"a\r\nb\n", {}, [(1, "a", None), (2, "b", None)]),
        (b"a\r\nb\n", {"as_loaded": True}, [(1, "a\r", None), (2, "b", None)]),
        (b"\xef\xbb\xbfa\nb", {}, [(1, "a", None), (2, "b", None)]),
        (b"\xef\xbb\xbfa\n", {"as_loaded": True}, [(1, "\ufeffa", None)]),
        (b"a\n\nc", {}, [(1, "a", None), (2, "", None), (3, "c", None)]),
        (b"a\n\xffb\nc\n", {}, [(1, "a", None), (2, None, "not valid UTF-8 (byte 1 of the line)"), (3, "c", None)]),
        # a line over the limit ends the reading: it may be an endless stream
        (b"ab\nabcdef\nc\n", {"max_line_bytes": 4}, [(1, "ab", None), (2, None, "line longer than 4 bytes")]),
        (b"abcd\n", {"max_line_bytes": 4}, [(1, "abcd", None)]),
        (b"", {}, []),
    ],
)
def test_text_lines(data, options, expected):
    assert list(text_lines(io.BytesIO(data), **options)) == [TextLine(*e) for e in expected]


def test_text_lines_of_an_endless_stream_stop_at_the_limit():
    with open("/dev/zero", "rb") as endless:
        lines = list(text_lines(endless, max_line_bytes=1 << 16))
    assert lines == [TextLine(1, None, "line longer than 65536 bytes")]


def test_read_text_lines_names_file_and_line(tmp_path):
    path = tmp_path / "words.txt"
    path.write_bytes(b"ok\nbad \xc3\n")
    with pytest.raises(ResourceFormatError, match=rf"^{path}:2: not valid UTF-8 \(byte 5 of the line\)$"):
        list(formats.read_text_lines(path))
    with pytest.raises(ResourceFormatError, match=r"^cannot read /nonexistent/x: No such file"):
        list(formats.read_text_lines("/nonexistent/x"))


def test_stop_words_with_crlf_line_ends_are_the_words_themselves():
    assert formats.read_stop_words(FIXTURES / "kit_stop_words_crlf.txt") == ["的", "天气"]
    tokenizer = Tokenizer(GOOD._replace(stop_word_path=str(FIXTURES / "kit_stop_words_crlf.txt")))
    assert "天气" not in tokenizer("今天天气")


@pytest.mark.parametrize(
    "content, message",
    [
        (b"a\nb\n\x80x\n", ":3: not valid UTF-8 (byte 1 of the line)"),
        (b"x" * 70 + b"\n", ":1: line longer than 64 bytes"),
        (b"a\n" + b"y" * 70, ":2: line longer than 64 bytes"),
        (b"a\n" + b"y" * 65 + b"\nb\n", ":2: line longer than 64 bytes"),
        (b"a\n" * 40 + b"y" * 65 + b"\n", ":41: line longer than 64 bytes"),
    ],
)
def test_check_text_file_names_the_line(tmp_path, content, message):
    path = tmp_path / "file.txt"
    path.write_bytes(content)
    with pytest.raises(ResourceFormatError) as caught:
        formats.check_text_file(str(path), max_line_bytes=64)
    assert str(caught.value) == f"{path}{message}"


def test_check_text_file_reads_across_chunks(tmp_path):
    path = tmp_path / "big.txt"
    line = "北京 3 ns\n".encode("utf-8")
    path.write_bytes(line * 200_000 + b"\xff\n")  # more than one read
    with pytest.raises(ResourceFormatError, match=r":200001: not valid UTF-8"):
        formats.check_text_file(str(path))


@pytest.mark.parametrize("lengths", [[64, 64, 3], [10, 64, 64], [63, 0, 64, 1]])
def test_check_text_file_takes_lines_up_to_the_limit(tmp_path, lengths):
    path = tmp_path / "file.txt"
    path.write_bytes(b"".join(b"x" * n + b"\n" for n in lengths))
    formats.check_text_file(str(path), max_line_bytes=64)


def test_check_text_file_scans_long_lines_once(tmp_path):
    path = tmp_path / "long_lines.txt"
    path.write_bytes((b"x" * 300_000 + b"\n") * 8)  # a rescan from every byte would take minutes
    formats.check_text_file(str(path))
    with pytest.raises(ResourceFormatError, match=r":9: line longer than 1048576 bytes"):
        path.write_bytes((b"x" * 300_000 + b"\n") * 8 + b"y" * (1 << 20) + b"z\n")
        formats.check_text_file(str(path))


def test_check_text_file_leaves_pipes_unread(tmp_path):
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    formats.check_text_file(str(fifo))  # would block if it opened the pipe


@pytest.mark.parametrize(
    "field, value, message",
    [
        ("dict_path", "/nonexistent/dict.txt", "cannot read /nonexistent/dict.txt: No such file or directory"),
        ("hmm_path", str(FIXTURES), f"cannot read {FIXTURES}: it is a directory"),
        ("user_dict_path", f"{GOOD.user_dict_path}|;{GOOD.user_dict_path}", "cannot read '': an empty file name"),
        (
            "user_dict_path",
            str(FIXTURES / "kit_user_words_not_utf8.txt"),
            "kit_user_words_not_utf8.txt:2: not valid UTF-8",
        ),
        ("stop_word_path", str(FIXTURES / "kit_corpus_bad.txt"), "kit_corpus_bad.txt:2: not valid UTF-8"),
    ],
)
def test_files_are_checked_before_the_engine_reads_them(field, value, message):
    with pytest.raises(ResourceFormatError) as caught:
        open_jieba(GOOD._replace(**{field: value}))
    assert message in str(caught.value)


@pytest.mark.parametrize(
    "field, fixture, engine_words, place, reason",
    [
        (
            "dict_path",
            "jieba_bad_dict.utf8",
            "exp: [buf.size() == DICT_COLUMN_NUM] false. split result illegal",
            "jieba_bad_dict.utf8:2: ",
            "2 fields where 'word frequency tag' has 3",
        ),
        (
            "hmm_path",
            "jieba_bad_hmm.utf8",
            "exp: [tmp.size() == STATUS_SUM] false.",
            "jieba_bad_hmm.utf8:1: ",
            "3 numbers where 4 belong",
        ),
        ("hmm_path", "hmm_model_bare.utf8", None, None, None),
    ],
)
def test_engine_refusals_come_with_file_and_line(field, fixture, engine_words, place, reason):
    paths = GOOD._replace(**{field: str(FIXTURES / fixture)})
    if engine_words is None:
        open_jieba(paths)  # a file the engine takes is no failure
        return
    with pytest.raises(ResourceLoadError) as caught:
        open_jieba(paths)
    error = caught.value
    assert isinstance(error, RuntimeError)
    assert error.path == str(FIXTURES / fixture)
    assert error.engine_message.startswith(engine_words)  # the engine's words, whole
    assert f"{FIXTURES / fixture}" in str(error) and place in str(error) and reason in str(error)
    assert str(error).startswith("the resources do not load: ")


@pytest.mark.parametrize(
    "field, fixture, message, expected",
    [
        ("dict_path", "kit_dict_nan_frequency.txt", "main dictionary", ":2: frequency 'nan' is not a positive number"),
        ("dict_path", "dict_empty.utf8", "exp: [!static_node_infos_.empty()] false. ", ": the dictionary has no entry"),
        (
            "hmm_path",
            "kit_hmm_bad_emission.txt",
            "exp: [LoadEmitProb(line, emitProbS)] false. ",
            ":9: bad emission entry '京:x'",
        ),
        ("hmm_path", "jieba_bad_hmm.utf8", "exp: [GetLine(ifile, line)] false. ", ":1: 3 numbers where 4 belong"),
    ],
)
def test_locate_load_failure(field, fixture, message, expected):
    paths = GOOD._replace(**{field: str(FIXTURES / fixture)})
    found = formats.locate_load_failure(paths, message)
    assert found is not None and str(found).startswith(f"{FIXTURES / fixture}{expected}")


def test_locate_load_failure_finds_nothing_in_good_files():
    assert formats.locate_load_failure(GOOD, "exp: [something] false. ") is None


def test_loading_leaves_the_process_standard_error_alone(capfd):
    """Loads on several threads while another thread writes to standard
    error: no load fails, no line is lost and fd 2 is the same file after."""
    before = os.fstat(2)
    failures = []
    bad = GOOD._replace(dict_path=str(FIXTURES / "jieba_bad_dict.utf8"))

    def load(paths, expect_failure):
        for _ in range(3):
            try:
                open_jieba(paths)
                if expect_failure:
                    failures.append("a bad dictionary loaded")
            except ResourceLoadError as exc:
                if not expect_failure:
                    failures.append(str(exc))

    def chatter():
        for i in range(200):
            os.write(2, b"chatter %d\n" % i)

    threads = [threading.Thread(target=load, args=(GOOD if i % 2 else bad, i % 2 == 0)) for i in range(6)]
    threads.append(threading.Thread(target=chatter))
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    after = os.fstat(2)
    assert failures == []
    assert (before.st_dev, before.st_ino) == (after.st_dev, after.st_ino)
    err = capfd.readouterr().err
    assert all(f"chatter {i}\n" in err for i in range(200))
    assert err.count("split result illegal") == 9  # every engine line reached the stream


def test_engine_log_lines_are_not_thrown_away(tmp_path, capfd):
    idf = tmp_path / "idf.txt"
    idf.write_text("北京 2.0\n\n天气 1.0\n", encoding="utf-8")  # an empty line is logged and skipped
    open_jieba(GOOD._replace(idf_path=str(idf)))
    assert "lineno: 1 empty. skipped." in capfd.readouterr().err


@pytest.mark.parametrize(
    "b, k1, problem",
    [
        (float("nan"), 1.2, "b must be a finite number, not nan"),
        (0.75, float("inf"), "k1 must be a finite number, not inf"),
        (1.5, 1.2, "b must lie between 0 and 1, not 1.5"),
        (-0.1, 1.2, "b must lie between 0 and 1, not -0.1"),
        (0.75, -1, "k1 must not be negative, not -1"),
        ("0.5", 1.2, "b must be a number, not '0.5'"),
        (True, 1.2, "b must be a number, not True"),
        (0, 0, None),
        (1, 3.5, None),
    ],
)
def test_bm25_parameters(b, k1, problem):
    assert parameters_problem(b, k1) == problem
    if problem is None:
        assert isinstance(new_bm25(b, k1), vivividodor.BM25)
        return
    with pytest.raises(ValueError, match=problem):
        new_bm25(b, k1)
    with pytest.raises(ValueError, match=problem):
        SparseIndex(str.split, b=b, k1=k1)


def test_open_jieba_takes_path_objects_and_refuses_other_types():
    assert open_jieba([Path(p) for p in GOOD]).cut("北京") == ["北京"]
    with pytest.raises(TypeError, match="five resource paths are needed, not 4"):
        open_jieba(GOOD[:4])
    with pytest.raises(TypeError, match="a resource path must be a str or path object, not NoneType"):
        open_jieba(GOOD._replace(idf_path=None))
