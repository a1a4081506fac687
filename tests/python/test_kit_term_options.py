"""Term options: one description that builds the tokenizer, saves with an
index, pickles, and reaches every path; the term modes and script folding."""

import json
import pickle
import shutil
from pathlib import Path

import pytest

from vivividodor_kit import IndexFormatError, SparseIndex, TermOptions, Tokenizer, _speedups, default_paths
from vivividodor_kit.cli import main
from vivividodor_kit.cluster import _terms
from vivividodor_kit.term_options import INDEX_DEFAULTS
from vivividodor_kit.tokenizer import whitespace_tokens

FIXTURES = Path(__file__).resolve().parents[1] / "fixtures"
DOCUMENTS = ["今天北京天气很好", "昨晚的足球比赛很精彩", "北京大学的图书馆很大"]


@pytest.mark.parametrize(
    "options",
    [
        TermOptions(),
        TermOptions(mode="words+bigrams", fold="simplified"),
        TermOptions(mode="words+bigrams+unknown", fold="traditional"),
        TermOptions(mode="words+bigrams", search=True, fold="traditional", normalize=True, drop_stop_words=False),
        TermOptions(pretokenized=True),
        TermOptions(paths=[*default_paths()[:4], "/somewhere/stop.txt"]),
    ],
)
def test_options_survive_json_and_pickling(options):
    assert TermOptions.from_dict(json.loads(json.dumps(options.to_dict()))) == options
    assert pickle.loads(pickle.dumps(options)) == options
    assert hash(pickle.loads(pickle.dumps(options))) == hash(options)


@pytest.mark.parametrize("paths", [None, "default"])
def test_a_description_without_paths_means_the_shipped_resources(paths):
    assert TermOptions.from_dict({"kind": "jieba", "paths": paths}) == TermOptions()
    assert TermOptions.from_dict({"kind": "jieba"}) == TermOptions()


def test_shipped_resources_are_recorded_by_name_and_custom_ones_as_given():
    assert TermOptions(paths=default_paths()).paths is None
    assert TermOptions(paths=default_paths()).to_dict()["paths"] == "default"
    # the shipped files of another installation, as indexes saved before recorded them
    elsewhere = [f"/old/venv/site-packages/vivividodor_kit/resources/{Path(p).name}" for p in default_paths()]
    assert TermOptions(paths=elsewhere).paths is None
    custom = TermOptions(paths=[*default_paths()[:4], "my/stop.txt"])
    assert custom.to_dict()["paths"] == ["default"] * 4 + ["my/stop.txt"]


@pytest.mark.parametrize(
    "keywords, problem",
    [
        ({"mode": "trigrams"}, "mode must be one of"),
        ({"fold": "hk"}, "fold must be None or one of"),
        ({"paths": "dict.txt"}, "five resource paths"),
    ],
)
def test_bad_options_are_refused(keywords, problem):
    with pytest.raises((ValueError, TypeError), match=problem):
        TermOptions(**keywords)


def test_options_are_keyword_only_and_immutable():
    with pytest.raises(TypeError):
        TermOptions(None)  # type: ignore[misc]
    with pytest.raises(AttributeError):
        TermOptions().mode = "words"  # type: ignore[misc]


@pytest.mark.parametrize(
    "text, terms",
    [
        ("图书馆", ["图书馆", "图书", "书馆"]),
        ("今天的天气", ["今天", "天气", "今天", "天天", "天气"]),  # pairs run over the stop word left out
        ("北京, iPhone 上海", ["北京", "iPhone", "上海", "北京", "上海"]),  # other characters end a run
        ("北京，上海", ["北京", "上海", "北京", "上海"]),  # and so does punctuation
        ("", []),
    ],
)
def test_words_plus_bigrams(text, terms):
    assert Tokenizer(mode="words+bigrams")(text) == terms


def test_words_plus_bigrams_plus_the_characters_of_unknown_words():
    # 松平 and 三河 are the HMM's words, in no dictionary; 康忠 is one too
    tokenizer = Tokenizer(mode="words+bigrams+unknown")
    assert tokenizer.cut("松平康忠是三河人") == ["松平", "康忠", "是", "三河", "人"]
    terms = tokenizer("松平康忠是三河人")
    assert terms[:4] == ["松平", "康忠", "三河", "人"]
    assert sorted(terms[4:]) == sorted(Tokenizer(mode="words+bigrams")("松平康忠是三河人")[4:] + list("松平康忠三河"))
    # known words (北京, 大学, and a one-character word) add no characters
    assert tokenizer("北京大学的人") == Tokenizer(mode="words+bigrams")("北京大学的人")


def test_a_user_dictionary_word_is_known(tmp_path):
    user = tmp_path / "user.txt"
    user.write_text("\n松平 5\n三河\n", encoding="utf-8")
    paths = [*default_paths()[:2], str(user), *default_paths()[3:]]
    terms = Tokenizer(paths, mode="words+bigrams+unknown")("松平康忠是三河人")
    assert sorted(t for t in terms if len(t) == 1) == ["人", "康", "忠"]


def test_the_native_helpers():
    assert _speedups.cjk_bigrams(["北京", "大学", "a", "中𠀀"]) == ["北京", "京大", "大学", "中𠀀"]
    words = ["北京", "的", "，", "大学", "\n", "3.5", "——", "頭髮"]
    assert _speedups.text_terms(words, {"的"}, {}, None, False, 8) == [["北京", "大学"], ["3.5", "頭髮"]]
    memo = {}
    assert _speedups.text_terms(words, {"的"}, memo, str.upper, True, 8) == [
        ["北京", "大学", "北京", "大学"],  # the comma ends the run of pairs
        ["3.5", "頭髮", "頭髮"],
    ]
    assert memo == {"北京": "北京", "大学": "大学", "3.5": "3.5", "頭髮": "頭髮"}
    assert _speedups.text_terms([], set(), {}, None, True, 8) == [[]]
    # the characters of unknown words of two or more characters, tested as written
    unknown = ["松平", "A股", "人", "的", "頭髮"]
    assert _speedups.text_terms(unknown, {"的"}, {}, str.upper, False, 8, frozenset({"頭髮"})) == [
        ["松平", "A股", "人", "頭髮", "松", "平", "股"]
    ]
    with pytest.raises(TypeError, match="known must be a set or None"):
        _speedups.text_terms(unknown, set(), {}, None, False, 8, ["松平"])  # type: ignore[arg-type]
    with pytest.raises(TypeError, match="words must be str"):
        _speedups.cjk_bigrams(["北京", 3])  # type: ignore[list-item]
    with pytest.raises(TypeError, match="words must be str"):
        _speedups.text_terms([b"x"], set(), {}, None, False, 8)  # type: ignore[list-item]
    with pytest.raises(TypeError, match="fold must return str"):
        _speedups.text_terms(["x"], set(), {}, len, False, 8)  # type: ignore[arg-type]


@pytest.mark.parametrize("options", [INDEX_DEFAULTS, TermOptions(mode="words+bigrams", search=True, normalize=True)])
def test_many_texts_at_once_give_the_terms_of_each(options):
    tokenizer = options.build()
    texts = DOCUMENTS + ["頭髮很長，們", "第一行\n第二行", "ＡＢＣ北京"] * 3
    assert tokenizer.map(texts, threads=2) == [tokenizer(t) for t in texts]


@pytest.mark.parametrize(
    "fold, written, other", [("simplified", "头发很长", "頭髮很長"), ("traditional", "頭髮很長", "头发很长")]
)
def test_folding_maps_both_scripts_to_one_after_the_cut(fold, written, other):
    tokenizer = Tokenizer(fold=fold, mode="words+bigrams")
    assert tokenizer(other) == tokenizer(written) == Tokenizer(mode="words+bigrams")(written)
    # the cut sees the text as written
    assert tokenizer.cut(other) == tokenizer.jieba.cut(other)


def test_folding_drops_stop_words_written_in_either_script():
    assert Tokenizer(fold="simplified")("我們的圖書館") == Tokenizer(fold="simplified")("我们的图书馆")


def test_a_question_in_one_script_finds_a_document_in_the_other():
    index = SparseIndex()
    index.fit(["今天北京天氣很好", "昨晚的足球比賽很精彩", "紅燒肉要用冰糖"])
    assert index.search("足球比赛", top_k=1)[0].doc == 1
    index = SparseIndex()
    index.fit(DOCUMENTS)
    assert index.search("圖書館", top_k=1)[0].doc == 2


def test_an_index_saves_its_options_and_loads_them_back(tmp_path):
    index = SparseIndex()
    index.fit(DOCUMENTS)
    index.save(tmp_path / "ix")
    meta = json.loads((tmp_path / "ix" / "index.json").read_text(encoding="utf-8"))
    assert meta["tokenizer"] == INDEX_DEFAULTS.to_dict() and meta["tokenizer"]["paths"] == "default"
    loaded = SparseIndex.load(tmp_path / "ix")
    assert loaded.tokenize.term_options == INDEX_DEFAULTS
    assert loaded.search("北京图书馆") == index.search("北京图书馆")


def test_an_index_saved_before_term_modes_loads_on_another_installation(tmp_path):
    index = SparseIndex(Tokenizer())
    index.fit(DOCUMENTS)
    index.save(tmp_path / "ix")
    meta_file = tmp_path / "ix" / "index.json"
    meta = json.loads(meta_file.read_text(encoding="utf-8"))
    # as written before: absolute paths (here into a virtualenv that is gone), no mode
    meta["tokenizer"] = {
        "kind": "jieba",
        "paths": [f"/gone/lib/site-packages/vivividodor_kit/resources/{Path(p).name}" for p in default_paths()],
        "search": False,
        "drop_stop_words": True,
        "normalize": False,
    }
    meta_file.write_text(json.dumps(meta), encoding="utf-8")
    loaded = SparseIndex.load(tmp_path / "ix")
    assert loaded.tokenize.term_options == TermOptions()
    assert loaded.search("北京的天气") == index.search("北京的天气")


def test_a_missing_custom_resource_names_the_option_that_supplies_it(tmp_path):
    stop_words = tmp_path / "stop.txt"
    shutil.copy(default_paths().stop_word_path, stop_words)
    index = SparseIndex(Tokenizer([*default_paths()[:4], str(stop_words)]))
    index.fit(DOCUMENTS)
    index.save(tmp_path / "ix")
    stop_words.unlink()
    with pytest.raises(IndexFormatError, match=r"stop-word list .*stop.txt is missing.*paths\[4\].*--stop-words"):
        SparseIndex.load(tmp_path / "ix")


def test_sparse_index_without_a_tokenizer_loads_no_resources():
    index = SparseIndex()
    index.fit_tokens([["北京"], ["上海"]])
    assert index._tokenize == "default"  # built only when text comes
    assert SparseIndex(None).tokenize is None


@pytest.mark.parametrize("options", [TermOptions(normalize=True, mode="words+bigrams"), TermOptions(pretokenized=True)])
def test_the_cluster_builds_its_tokenizer_from_the_same_options(options):
    texts = ["ｉＰｈｏｎｅ 北京大学", "頭髮 很長"]
    expected = [options.build()(t) for t in texts]
    assert _terms(options, texts) == expected
    assert TermOptions(pretokenized=True).build() is whitespace_tokens


def test_the_command_indexes_with_normalize_in_parts(tmp_path):
    corpus = tmp_path / "corpus.txt"
    corpus.write_text("ＩＰＨＯＮＥ北京\niPhone 上海\n", encoding="utf-8")
    plain, parts = tmp_path / "plain.json", tmp_path / "parts.json"
    assert main(["index", str(corpus), "--normalize", "-o", str(plain)]) == 0
    assert main(["index", str(corpus), "--normalize", "-o", str(parts), "--vectors", str(tmp_path / "v")]) == 0
    assert parts.read_bytes() == plain.read_bytes()
    assert "iphone" in json.loads(plain.read_text(encoding="utf-8"))["_doc_token_frequency"]


def test_the_command_s_term_options_reach_the_saved_index(tmp_path):
    corpus = tmp_path / "corpus.txt"
    corpus.write_text("\n".join(DOCUMENTS) + "\n", encoding="utf-8")
    assert main(["index", str(corpus), "--index", str(tmp_path / "a")]) == 0
    assert main(["index", str(corpus), "--index", str(tmp_path / "b"), "--mode", "words", "--fold", "none"]) == 0
    assert SparseIndex.load(tmp_path / "a").tokenize.term_options == INDEX_DEFAULTS
    assert SparseIndex.load(tmp_path / "b").tokenize.term_options == TermOptions()


def test_milvus_searches_with_the_index_default_terms(tmp_path):
    pytest.importorskip("pymilvus")
    pytest.importorskip("milvus_lite")
    from vivividodor_kit.milvus import MilvusIndex

    index = SparseIndex()
    index.fit(["今天北京天氣很好", "昨晚的足球比賽很精彩", "北京大學的圖書館很大"])
    with MilvusIndex.from_index(index, str(tmp_path / "docs.db"), "docs") as milvus:
        for query in ("足球比赛", "北京图书馆", "天气"):
            assert [h.doc for h in milvus.search(query, 2)] == [h.doc for h in index.search(query, 2)], query
        assert milvus.search("足球比赛", 1)[0].doc == 1
