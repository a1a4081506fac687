import json
import sys

import pytest
from conftest import FIXTURES, run

import vivividodor
from vivividodor_kit import whitespace_tokens
from vivividodor_kit.cli import make_tokenizer

DOCUMENTS = str(FIXTURES / "kit_documents.txt")


def error_line(err):
    lines = err.splitlines()
    assert len(lines) == 1, err
    assert lines[0].startswith("vivividodor")
    return lines[0]


@pytest.fixture
def model(tmp_path, capsys):
    path = tmp_path / "model.json"
    code, out, err = run(capsys, "index", "--pretokenized", DOCUMENTS, "-o", str(path))
    assert code == 0, err
    return path


def test_index_trains_one_document_a_line_and_dumps(model, capsys):
    data = json.loads(model.read_text(encoding="utf-8"))
    assert data["_doc_count"] == 4  # the empty line is no document
    assert data["_doc_token_frequency"]["北京"] == 2
    assert data["_b"] == 0.75 and data["_k1"] == 1.2


def test_index_reports_lines_without_terms(tmp_path, capsys):
    code, _, err = run(capsys, "index", "--pretokenized", DOCUMENTS, "-o", str(tmp_path / "m.json"), "--b", "0.5")
    assert code == 0
    assert "indexed 4 documents" in err and "1 lines without terms" in err
    assert json.loads((tmp_path / "m.json").read_text(encoding="utf-8"))["_b"] == 0.5


def test_encode_writes_one_json_vector_a_line(model, capsys):
    reference = vivividodor.BM25()
    reference.load(model.read_text(encoding="utf-8"))
    code, out, _ = run(capsys, "encode", "--pretokenized", "-m", str(model), "--query", stdin="北京 足球\n\n未知\n")
    assert code == 0
    lines = [json.loads(line) for line in out.splitlines()]
    assert lines == [reference.encode_query(["北京", "足球"]), {}, {"未知": 1.0}]
    code, out, _ = run(capsys, "encode", "--pretokenized", "-m", str(model), "--document", DOCUMENTS)
    assert code == 0
    first = json.loads(out.splitlines()[0])
    assert first == pytest.approx(reference.encode_document("北京 天气 晴朗 适合 散步".split()))
    assert len(out.splitlines()) == 5


def test_search_ranks_lines_by_dot_product(capsys):
    code, out, _ = run(capsys, "search", "--pretokenized", DOCUMENTS, "北京 足球", "-k", "2")
    assert code == 0
    lines = out.splitlines()
    assert lines[0] == "query: 北京 足球"
    assert "line 5: 北京 足球 比赛 门票" in lines[1]
    assert len(lines) == 3
    code, out, _ = run(capsys, "search", "--pretokenized", DOCUMENTS, "--json", stdin="红烧肉\n没有\n")
    results = [json.loads(line) for line in out.splitlines()]
    assert [r["query"] for r in results] == ["红烧肉", "没有"]
    assert [(h["rank"], h["line"]) for h in results[0]["results"]] == [(1, 3)]
    assert results[1]["results"] == []


def test_search_with_a_saved_model_scores_like_the_model(model, capsys):
    code, out, _ = run(capsys, "search", "--pretokenized", DOCUMENTS, "-m", str(model), "--json", "北京")
    assert code == 0
    hits = json.loads(out)["results"]
    assert [h["line"] for h in hits] == [5, 1]  # the shorter document first
    reference = vivividodor.BM25()
    reference.load(model.read_text(encoding="utf-8"))
    doc = reference.encode_document("北京 天气 晴朗 适合 散步".split())
    assert hits[1]["score"] == pytest.approx(doc["北京"])  # a one-term query weighs 1.0


def test_build_resources_from_corpus_and_from_frequencies(tmp_path, capsys):
    code, _, err = run(
        capsys, "build-resources", "--corpus", str(FIXTURES / "kit_corpus.txt"), "-o", str(tmp_path / "a"), "--no-check"
    )
    assert code == 0, err
    assert "10 words" in err
    assert (tmp_path / "a" / "dictionary.txt").read_text(encoding="utf-8").startswith("。 3 x\n")
    code, _, err = run(
        capsys,
        "build-resources",
        "--frequencies",
        str(FIXTURES / "kit_frequencies.txt"),
        "-o",
        str(tmp_path / "b"),
        "--no-check",
        "--min-frequency",
        "100",
    )
    assert code == 0, err
    assert "3 words (3 below frequency 100 left out)" in err


def test_build_resources_bad_input_is_one_error_line(tmp_path, capsys):
    bad = str(FIXTURES / "kit_corpus_bad.txt")
    code, _, err = run(capsys, "build-resources", "--corpus", bad, "-o", str(tmp_path), "--no-check")
    assert code == 1
    assert error_line(err).startswith(f"vivividodor: error: {bad}:2: not valid UTF-8")
    assert not (tmp_path / "dictionary.txt").exists()
    code, _, err = run(
        capsys, "build-resources", "--corpus", bad, "-o", str(tmp_path), "--no-check", "--skip-bad-lines"
    )
    assert code == 0
    assert [line.split(": ")[2] for line in err.splitlines()[:2]] == [f"{bad}:2", f"{bad}:4"]


@pytest.mark.parametrize(
    "argv, fragment",
    [
        (
            ["encode", "--pretokenized", "-m", "/nonexistent/model.json", "--query"],
            "cannot read model /nonexistent/model.json",
        ),
        (["index", "--pretokenized", "/nonexistent/docs.txt", "-o", "m.json"], "cannot read /nonexistent/docs.txt"),
    ],
)
def test_failures_are_one_line_and_exit_1(argv, fragment, capsys, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    code, out, err = run(capsys, *argv, stdin="")
    assert code == 1
    assert fragment in error_line(err)


def test_index_of_nothing_fails(tmp_path, capsys):
    code, _, err = run(capsys, "index", "--pretokenized", "-o", str(tmp_path / "m.json"), stdin="\n \n")
    assert code == 1 and "no input line has any term" in error_line(err)


def test_bad_model_text_fails(tmp_path, capsys):
    broken = tmp_path / "broken.json"
    broken.write_text("{ not json", encoding="utf-8")
    code, _, err = run(capsys, "encode", "--pretokenized", "-m", str(broken), "--query", stdin="a\n")
    assert code == 1 and f"model {broken}" in error_line(err)


@pytest.mark.parametrize("argv", [[], ["nonsense"], ["cut", "--no-such-option"], ["encode", "-m", "m.json"]])
def test_usage_errors_are_one_line_and_exit_2(argv, capsys):
    code, _, err = run(capsys, *argv)
    assert code == 2
    assert "error:" in error_line(err)


FREQUENCIES = str(FIXTURES / "kit_frequencies.txt")


# Values no run could use are a wrong command line: refused before anything
# is read or written.
@pytest.mark.parametrize(
    "argv, fragment",
    [
        (["search", "--pretokenized", DOCUMENTS, "x", "-k", "0"], "--top-k: 0 is less than 1"),
        (["search", "--pretokenized", DOCUMENTS, "x", "-k", "two"], "--top-k: 'two' is not a whole number"),
        (["demo", "-k", "-1"], "--top-k: -1 is less than 1"),
        (
            ["build-resources", "--frequencies", FREQUENCIES, "-o", "x", "--smoothing", "0"],
            "--smoothing: 0 is not a positive",
        ),
        (
            ["build-resources", "--frequencies", FREQUENCIES, "-o", "x", "--smoothing", "1e308"],
            "--smoothing: 1e308 is not a positive",
        ),
        (["build-resources", "--frequencies", FREQUENCIES, "-o", "x", "--smoothing", "nan"], "not a finite number"),
        (
            ["build-resources", "--frequencies", FREQUENCIES, "-o", "x", "--min-frequency", "-1"],
            "--min-frequency: -1 is negative",
        ),
        (["index", "--pretokenized", DOCUMENTS, "-o", "m.json", "--b", "nan"], "--b: 'nan' is not a finite number"),
        (["index", "--pretokenized", DOCUMENTS, "-o", "m.json", "--b", "1.5"], "--b: 1.5 is not between 0 and 1"),
        (["index", "--pretokenized", DOCUMENTS, "-o", "m.json", "--k1", "inf"], "--k1: 'inf' is not a finite number"),
        (["index", "--pretokenized", DOCUMENTS, "-o", "m.json", "--k1", "-0.5"], "--k1: -0.5 is negative"),
        (["search", "--pretokenized", DOCUMENTS, "x", "--b", "-0.1"], "--b: -0.1 is not between 0 and 1"),
    ],
)
def test_unusable_values_are_usage_errors(argv, fragment, capsys, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    code, _, err = run(capsys, *argv)
    assert code == 2
    assert fragment in error_line(err)
    assert list(tmp_path.iterdir()) == []  # nothing written


def test_invalid_utf8_input_names_the_line(tmp_path, capsys):
    path = tmp_path / "bad.txt"
    path.write_bytes(b"a b\nc \xff d\n")
    code, _, err = run(capsys, "index", "--pretokenized", str(path), "-o", str(tmp_path / "m.json"))
    assert code == 1 and f"{path}:2: not valid UTF-8" in error_line(err)


def test_cut_lines_from_stdin_and_files(tmp_path, capsys):
    code, out, _ = run(capsys, "cut", stdin="今天天气很好\n\n我们喜欢北京\r\n")
    assert code == 0
    assert out.splitlines() == ["今天 / 天气 / 很 / 好", "", "我们 / 喜欢 / 北京"]
    path = tmp_path / "in.txt"
    path.write_text("北京 天气\n", encoding="utf-8")
    code, out, _ = run(capsys, "cut", "--delimiter", "|", str(path), "-", stdin="我们\n")
    assert out.splitlines() == ["北京| |天气", "我们"]
    code, out, _ = run(capsys, "cut", "--json", str(path))
    assert json.loads(out) == ["北京", " ", "天气"]


def test_cut_for_search_adds_sub_words(capsys):
    code, out, _ = run(capsys, "cut", "--search", "--json", stdin="研究生院\n")
    words = json.loads(out)
    assert code == 0 and words[-1] == "研究生院" and len(words) > 1


def test_cut_with_built_resources(tmp_path, capsys):
    run(capsys, "build-resources", "--corpus", str(FIXTURES / "kit_corpus.txt"), "-o", str(tmp_path))
    code, out, _ = run(capsys, "cut", "--resources", str(tmp_path), stdin="研究生喜欢北京\n")
    assert code == 0 and out == "研究生 / 喜欢 / 北京\n"
    code, _, err = run(capsys, "cut", "--dict", str(tmp_path / "missing.txt"), stdin="x\n")
    assert code == 1 and "resource file not found" in error_line(err)


def test_index_search_and_encode_with_the_default_cut(tmp_path, capsys):
    corpus = tmp_path / "corpus.txt"
    corpus.write_text("今天北京天气很好\n昨晚的足球比赛很精彩\n红烧肉要用冰糖\n", encoding="utf-8")
    code, _, err = run(capsys, "index", str(corpus), "-o", str(tmp_path / "m.json"))
    assert code == 0, err
    data = json.loads((tmp_path / "m.json").read_text(encoding="utf-8"))
    assert "天气" in data["_doc_token_frequency"] and "的" not in data["_doc_token_frequency"]
    code, out, _ = run(capsys, "search", str(corpus), "足球比赛", "-k", "1")
    assert code == 0 and "line 2:" in out.splitlines()[1]
    # A model file records no term options: written and read without any, it holds the words.
    code, out, _ = run(capsys, "encode", "-m", str(tmp_path / "m.json"), "--query", stdin="北京天气\n")
    assert set(json.loads(out)) == {"北京", "天气"}
    code, out, _ = run(
        capsys, "encode", "-m", str(tmp_path / "m.json"), "--query", "--mode", "words+bigrams", stdin="北京天气\n"
    )
    # the words and the pairs of characters of the run they form
    assert set(json.loads(out)) == {"北京", "天气", "京天"}


def test_a_model_file_is_searched_with_the_terms_it_was_trained_on(tmp_path, capsys):
    corpus = tmp_path / "corpus.txt"
    corpus.write_text("今天北京天气很好\n昨晚的足球比赛很精彩\n北京的足球比赛门票卖完了\n", encoding="utf-8")
    code, _, err = run(capsys, "index", str(corpus), "-o", str(tmp_path / "m.json"), "--index", str(tmp_path / "d"))
    assert code == 0, err
    terms = set(json.loads((tmp_path / "m.json").read_text(encoding="utf-8"))["_doc_token_frequency"])
    assert "京天" not in terms and {"北京", "天气"} <= terms
    # the index beside it holds the same model, and records how it was cut
    assert json.loads((tmp_path / "d" / "index.json").read_text(encoding="utf-8"))["tokenizer"]["mode"] == "words"
    by_model = run(capsys, "search", str(corpus), "足球比赛", "-m", str(tmp_path / "m.json"))[1]
    by_index = run(capsys, "search", "--index", str(tmp_path / "d"), "足球比赛")[1]
    assert by_model == by_index and "line 2:" in by_model


def test_make_tokenizer_gives_the_command_s_term_lists():
    assert make_tokenizer(pretokenized=True) is whitespace_tokens
    assert make_tokenizer()("今天的天气很好。") == ["今天", "天气", "好"]
    assert make_tokenizer(keep_stop_words=True)("今天的天气") == ["今天", "的", "天气"]
    # Search terms add the known pieces of a longer word (a phrase of known
    # words such as 中华人民共和国 is no entry of the shipped dictionary).
    assert {"图书", "图书馆"} <= set(make_tokenizer(search=True)("图书馆"))


def test_demo_answers_its_queries(capsys):
    code, out, _ = run(capsys, "demo", "-k", "2")
    assert code == 0
    assert out.count("query: ") == 6
    assert "足球" in out.split("query: 足球比赛的结果")[1].splitlines()[2]
    code, out, _ = run(capsys, "demo", "大熊猫吃竹子", "-k", "1")
    assert "大熊猫" in out.splitlines()[-1]


def command(shell_redirections, stdin=b"", timeout=120):
    """Run the installed command in a shell, for what only a real process
    shows: closed or broken standard streams."""
    import shlex
    import subprocess

    line = f"{shlex.quote(sys.executable)} -m vivividodor_kit {shell_redirections}"
    return subprocess.run(["bash", "-c", line], input=stdin, capture_output=True, timeout=timeout)


@pytest.mark.parametrize(
    "redirections, message",
    [
        ("cut <&-", "vivividodor: error: cannot read standard input: it is closed"),
        ("cut >&-", "vivividodor: error: cannot write to standard output: it is closed"),
        ("cut >/dev/full", "vivividodor: error: cannot write to standard output: No space left on device"),
        (f"search --pretokenized {DOCUMENTS} <&-", "vivividodor: error: cannot read standard input: it is closed"),
    ],
)
def test_closed_or_full_standard_streams_are_one_error_line(redirections, message):
    result = command(redirections, stdin="今天天气很好\n".encode("utf-8"))
    assert result.returncode == 1
    assert result.stderr.decode("utf-8").splitlines() == [message]


def test_pipes_stay_usable_as_resource_files():
    result = command("cut --user-dict <(printf '天气很好\\n')", stdin="今天天气很好\n".encode("utf-8"))
    assert result.returncode == 0, result.stderr
    assert result.stdout.decode("utf-8") == "今天 / 天气很好\n"


def test_a_reader_that_goes_away_ends_the_command_quietly():
    result = command("cut | head -n 1", stdin="今天天气很好\n".encode("utf-8") * 20000)
    assert result.stdout.decode("utf-8") == "今天 / 天气 / 很 / 好\n"
    assert result.stderr == b""  # no traceback, no message


@pytest.mark.parametrize(
    "content, fragment",
    [
        (b"\x80\x04\x95 pickled", "model {path}: not a model file: not UTF-8 text"),
        (b'{"vocabulary": ["a"]}', "model {path}: not a model file: member"),
        (
            b'{"_b": NaN, "_k1": 1.2, "_doc_count": 1, "_doc_length_average": 1.0, "_doc_token_frequency": {}}',
            'model {path}: not a model file: member "_b"',
        ),
        (
            b'{"_b": 2.5, "_k1": 1.2, "_doc_count": 1, "_doc_length_average": 1.0, "_doc_token_frequency": {}}',
            "model {path}: not a model file: b must lie between 0 and 1",
        ),
        (
            b'{"_b": 2, "_k1": 1.2, "_doc_count": 1, "_doc_length_average": 1.0, "_doc_token_frequency": {}}',
            'model {path}: not a model file: member "_b"',
        ),
        # the native reader would take the object and ignore what follows
        (
            b'{"_b": 0.5, "_k1": 1.2, "_doc_count": 1, "_doc_length_average": 1.0, "_doc_token_frequency": {}} trailing',
            "model {path}: not a model file: Extra data",
        ),
    ],
)
def test_model_files_of_other_tools_are_one_error_line(tmp_path, capsys, content, fragment):
    path = tmp_path / "model.pkl"
    path.write_bytes(content)
    code, _, err = run(capsys, "encode", "--pretokenized", "-m", str(path), "--query", stdin="a\n")
    assert code == 1
    assert fragment.format(path=path) in error_line(err)


def test_a_resource_file_that_is_not_utf8_is_one_error_line(capsys):
    bad = FIXTURES / "kit_corpus_bad.txt"
    for argv in (["cut", "--stop-words", str(bad)], ["index", "-o", "m.json", "--user-dict", str(bad)]):
        code, _, err = run(capsys, *argv, stdin="今天\n")
        assert code == 1
        assert error_line(err) == f"vivividodor: error: {bad}:2: not valid UTF-8 (byte 12 of the line)"


def test_the_engine_refusal_names_file_and_line(capsys):
    bad = FIXTURES / "jieba_bad_dict.utf8"
    code, _, err = run(capsys, "cut", "--dict", str(bad), stdin="今天\n")
    assert code == 1
    mine = [line for line in err.splitlines() if line.startswith("vivividodor")]
    assert len(mine) == 1
    assert mine[0].startswith(f"vivividodor: error: the resources do not load: {bad}:2: ")
    assert "exp: [buf.size() == DICT_COLUMN_NUM] false. split result illegal, line:喜欢 2000" in mine[0]


def test_stop_words_with_crlf_line_ends_are_dropped(tmp_path, capsys):
    corpus = tmp_path / "corpus.txt"
    corpus.write_text("今天的天气很好\n", encoding="utf-8")
    stops = str(FIXTURES / "kit_stop_words_crlf.txt")
    code, _, err = run(capsys, "index", str(corpus), "-o", str(tmp_path / "m.json"), "--stop-words", stops)
    assert code == 0, err
    terms = json.loads((tmp_path / "m.json").read_text(encoding="utf-8"))["_doc_token_frequency"]
    assert "今天" in terms and "天气" not in terms and "的" not in terms


def test_search_answers_each_query_line_before_the_next_arrives():
    import select
    import subprocess

    process = subprocess.Popen(
        [sys.executable, "-m", "vivividodor_kit", "search", "--pretokenized", DOCUMENTS, "--json"],
        stdin=subprocess.PIPE,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
    )
    assert process.stdin is not None and process.stdout is not None
    try:
        for query, first_line in [("北京", 5), ("红烧肉", 3)]:
            process.stdin.write(f"{query}\n".encode("utf-8"))
            process.stdin.flush()
            # The answer comes while standard input is still open.
            assert select.select([process.stdout], [], [], 60)[0], f"no answer to {query} in 60 s"
            answer = json.loads(process.stdout.readline())
            assert answer["query"] == query
            assert answer["results"][0]["line"] == first_line
    finally:
        process.stdin.close()
        process.wait(timeout=60)
        process.stdout.close()
        if process.stderr:
            process.stderr.close()
    assert process.returncode == 0
