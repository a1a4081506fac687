import pickle
from pathlib import Path

import pytest

from vivividodor_kit import Tokenizer, is_term, normalize_term, whitespace_tokens

FIXTURES = Path(__file__).resolve().parents[1] / "fixtures"
PATHS = [
    str(FIXTURES / n)
    for n in ("jieba_dict.utf8", "jieba_hmm_model.utf8", "jieba_user.utf8", "jieba_idf.utf8", "jieba_stop_words.utf8")
]

TEXTS = [
    "我们喜欢北京大学的生活",
    "",
    "   ",
    "今天天气真好，我们在北京。",
    "line\nfeed inside",  # must still give one result
    "carriage\rreturn",
    "ends with return\r",
    "\n",
    "中华人民共和国\r\n研究生命起源",
    "Latin words 123 and 北京",
    "，。！",
]


@pytest.fixture(scope="module")
def tokenizer():
    return Tokenizer(PATHS)


@pytest.mark.parametrize("threads", [1, 2])
@pytest.mark.parametrize("search", [False, True])
def test_map_gives_what_one_call_a_text_gives(threads, search):
    tokenizer = Tokenizer(PATHS, search=search)
    # enough texts to cross the engine-call batches and the thread window
    texts = TEXTS * 300
    assert tokenizer.map(texts, threads=threads) == [tokenizer(t) for t in texts]
    assert list(tokenizer.imap(iter(texts), threads=threads)) == [tokenizer(t) for t in texts]


def test_map_of_nothing_and_of_one(tokenizer):
    assert tokenizer.map([]) == []
    assert tokenizer.map(["北京大学"], threads=2) == [tokenizer("北京大学")]


def test_terms_drop_punctuation_spaces_and_stop_words(tokenizer):
    assert tokenizer("今天天气真好，我们的北京。") == ["今天", "天气", "真", "好", "我们", "北京"]
    keep = Tokenizer(PATHS, drop_stop_words=False)
    assert "的" in keep("我们的北京") and "的" not in tokenizer("我们的北京")
    # the cut itself keeps everything
    assert "，" in tokenizer.cut("今天，北京")


# Symbols the engine returns joined: dictionary words of punctuation only.
SYMBOL_PATHS = PATHS[:2] + [str(FIXTURES / "jieba_user_symbols.utf8")] + PATHS[3:]
SYMBOL_TEXTS = [
    "好……好——好^_^好#—",  # joined symbols, each new to the tokenizer
    "北京……",
    "——北京，",
    "好……好",  # the same symbols again, now known
    "a_b _ __",
    "¿qué? «ça» ☃☃ 〈北京〉、『上海』",
    "\u3000全角空格\u3000",
]


@pytest.mark.parametrize("search", [False, True])
def test_filter_keeps_exactly_the_terms_of_the_cut(search):
    """The filter learns symbols from the texts it meets; whatever it has
    learnt, a text's terms are the words of its cut that hold a letter or a
    digit and are not stop words."""
    tokenizer = Tokenizer(SYMBOL_PATHS, search=search)

    def expected(text):
        return [w for w in tokenizer.cut(text) if is_term(w) and w not in tokenizer.stop_words]

    for text in SYMBOL_TEXTS + TEXTS:
        assert tokenizer(text) == expected(text), text
    fresh = Tokenizer(SYMBOL_PATHS, search=search)
    assert fresh.map(SYMBOL_TEXTS * 50, threads=2) == [expected(t) for t in SYMBOL_TEXTS * 50]
    assert fresh.terms(tokenizer.cut("好——好")) == ["好", "好"]


def test_filter_keeps_no_memory_of_the_symbols_it_met():
    tokenizer = Tokenizer(SYMBOL_PATHS)
    for start in range(0x2600, 0x2630, 16):  # 16 new symbols in each text
        symbols = "".join(chr(c) for c in range(start, start + 16))
        assert tokenizer(f"北京{symbols}大学") == ["北京", "大学"]
    # a stream of never-repeating symbols cannot grow what the filter holds
    assert tokenizer._dropped == set(tokenizer.stop_words)


def test_normalize_joins_case_and_width_forms():
    plain = Tokenizer(PATHS)
    folded = Tokenizer(PATHS, normalize=True)
    text = "iPhone IPHONE ｉＰｈｏｎｅ"
    assert plain(text)[:2] == ["iPhone", "IPHONE"]
    assert folded(text) == ["iphone"] * 3
    assert folded.map([text], threads=2) == [["iphone"] * 3]
    assert normalize_term("Straße") == "strasse"


def test_pickles_as_its_paths_and_options():
    tokenizer = Tokenizer(PATHS, search=True, drop_stop_words=False, normalize=True)
    copy = pickle.loads(pickle.dumps(tokenizer))
    assert copy.options() == tokenizer.options() and tuple(copy.paths) == tuple(tokenizer.paths)
    assert copy("我们的北京大学 iPhone") == tokenizer("我们的北京大学 iPhone")


@pytest.mark.parametrize(
    "texts, threads, error, fragment",
    [
        (["ok", 3], 1, TypeError, "texts must be str"),
        (["ok", b"bytes"], 2, TypeError, "texts must be str"),
        (["ok"], 0, ValueError, "threads must be at least 1"),
        (["ok"], 1.5, TypeError, "threads must be an int"),
    ],
)
def test_map_refuses_bad_input(tokenizer, texts, threads, error, fragment):
    with pytest.raises(error, match=fragment):
        tokenizer.map(texts, threads=threads)


@pytest.mark.parametrize(
    "token, expected",
    [
        ("北京", True),
        ("a", True),
        ("7", True),
        ("Ⅻ", True),
        ("①", True),
        ("a-b", True),
        ("，", False),
        (" ", False),
        ("--", False),
        ("", False),
        ("\n", False),
        ("😀", False),
    ],
)
def test_is_term(token, expected):
    assert is_term(token) is expected


def test_whitespace_tokens_keep_fields_with_letters_or_digits():
    assert whitespace_tokens(" 北京  足球 , 2024\t") == ["北京", "足球", "2024"]
