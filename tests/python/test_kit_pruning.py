"""The rules that drop phrases from word-frequency lists, on small lists
written to show each rule, and a few sentences on the shipped resources."""

import math
from pathlib import Path

import pytest

import vivividodor
from vivividodor_kit import build_from_frequencies, default_paths, formats, resource_paths
from vivividodor_kit.cli import main
from vivividodor_kit.pruning import (
    FULL_WIDTH_ALNUM,
    PruningError,
    PruningRules,
    best_split_pieces,
    is_compound,
    numeral_phrases,
    prune,
    single_character_weights,
)

FIXTURES = Path(__file__).resolve().parents[1] / "fixtures"
PHRASES = str(FIXTURES / "kit_phrases.txt")


@pytest.mark.parametrize(
    "word, words, expected",
    [
        ("经济发展", {"经济", "发展"}, True),
        ("中华人民共和国", {"中华", "人民", "共和国"}, True),
        ("中华人民共和国", {"中华", "人民", "共和"}, False),  # 国 is left over
        ("这部电影", {"这", "部", "电影"}, False),  # pieces of one character do not count
        ("研究生", {"研究", "生"}, False),
        ("经济发展", {"经济发展"}, False),  # the word itself is no split
        ("", set(), False),
    ],
)
def test_compounds_split_into_entries_of_two_or_more_characters(word, words, expected):
    assert is_compound(word, dict.fromkeys(words | {word}, 1.0)) is expected


def test_best_split_scores_unknown_characters_with_the_given_weight():
    weights = {"电影": -2.0, "电": -5.0}
    assert best_split_pieces("电影院", weights, -9.0) == (-11.0, ["电影", "院"])
    assert best_split_pieces("电影", weights, -9.0) == (-14.0, ["电", "影"])
    assert best_split_pieces("电", weights, -9.0)[0] == -math.inf  # one character has no split


def weight(counts, word):
    return math.log(counts[word] / sum(counts.values()))


@pytest.mark.parametrize(
    "margin, kept",
    [
        # 我的 is e**1.5 less likely than 我 + 的; 电影 e**6.3 more likely than 电 + 影.
        (None, {"我", "的", "我的", "电", "影", "电影"}),
        (-3.0, {"我", "的", "我的", "电", "影", "电影"}),
        (0.0, {"我", "的", "电", "影", "电影"}),
        (6.0, {"我", "的", "电", "影", "电影"}),
        (7.0, {"我", "的", "电", "影"}),
    ],
)
def test_weak_entries_are_those_not_clearly_above_their_best_split(margin, kept):
    counts = {"我": 5000.0, "的": 9000.0, "我的": 400.0, "电": 300.0, "影": 200.0, "电影": 2000.0}
    gap_mine = weight(counts, "我的") - weight(counts, "我") - weight(counts, "的")
    gap_film = weight(counts, "电影") - weight(counts, "电") - weight(counts, "影")
    assert gap_mine < 0 < 6.0 < gap_film < 7.0
    result, report = prune(counts, PruningRules(margin=margin, transfer=False))
    assert set(result) == kept
    assert set(report.weak) == set(counts) - kept


def test_dropped_entries_hand_their_frequency_to_the_pieces_of_their_best_split():
    counts = {"经济": 30.0, "发展": 20.0, "经济发展": 10.0, "我": 500.0, "的": 900.0, "我的": 40.0}
    kept, report = prune(counts, PruningRules(margin=0.0))
    assert report.compounds == ["经济发展"] and report.weak == ["我的"]
    assert kept == {"经济": 40.0, "发展": 30.0, "我": 540.0, "的": 940.0}
    kept, _ = prune(counts, PruningRules(margin=0.0, transfer=False))
    assert kept == {"经济": 30.0, "发展": 20.0, "我": 500.0, "的": 900.0}


def test_a_word_is_measured_against_the_entries_that_stay():
    # 天气 is weak against 天 + 气, so 好天气 is measured against 好 + 天 + 气 and
    # 好天 + 气 only if those stay; with 天气 gone it must not be kept for a
    # split into pieces that no longer exist.
    counts = {"好": 1000.0, "天": 1000.0, "气": 1000.0, "天气": 1.0, "好天气": 500.0}
    kept, report = prune(counts, PruningRules(margin=1.0, long_margin=1.0, transfer=False))
    assert "天气" in report.weak and "好天气" in kept


def test_longer_entries_have_a_margin_of_their_own():
    # With 丶 standing for the rest of a large list: 电影 is e**6.4 more likely
    # than 电 + 影, 电影院 e**6.7 more than 电影 + 院.
    counts = {"丶": 1e6, "电": 1000.0, "影": 1000.0, "院": 1000.0, "电影": 600.0, "电影院": 500.0}
    kept, _ = prune(counts, PruningRules(margin=2.0, long_margin=7.0, transfer=False))
    assert set(kept) == {"丶", "电", "影", "院", "电影"}
    kept, _ = prune(counts, PruningRules(margin=2.0, long_margin=None, transfer=False))
    assert set(kept) == set(counts)
    kept, _ = prune(counts, PruningRules(margin=7.0, long_margin=0.0, transfer=False))
    assert set(kept) == {"丶", "电", "影", "院", "电影院"}


@pytest.mark.parametrize(
    "needed, dropped",
    [
        # 个 follows three numerals; 定 only 一, so 一定 is a word of its own
        # wherever the line is drawn; 十三 is one number, 第一 no demonstrative.
        (1, {"一个", "三个", "两個", "几个", "一定", "这一", "那两"}),
        (3, {"一个", "三个", "几个", "这一", "那两"}),
        (4, {"这一", "那两"}),
    ],
)
def test_numeral_phrases_are_numerals_with_measure_words_and_demonstratives_with_numerals(needed, dropped):
    words = ["一个", "三个", "几个", "两個", "一定", "这一", "那两", "十三", "第一", "个人", "一", "个"]
    assert set(numeral_phrases(words, needed)) == dropped


@pytest.mark.parametrize(
    "word, longer, dropped",
    [
        # Longer entries that only count or point: numerals and a measure
        # word, maybe after 第 or a demonstrative; a demonstrative with
        # numerals at the end.
        ("五十岁", True, True),
        ("第一次", True, True),
        ("每一次", True, True),
        ("这几岁", True, True),
        ("在这一", True, True),
        ("五十岁", False, False),  # the rule for two characters only
        # Idioms, names and words that merely hold a counted pair stay.
        ("进一步", True, False),
        ("一模一样", True, False),
        ("五十岁月", True, False),
        ("三个人", True, False),
        # No pair: 一定 is no measure word, 十三 no demonstrative, 岁月 and
        # 个人 start with the measure word, not after a numeral; 三十五 is
        # one number.
        ("一定要", True, False),
        ("第十三", True, False),
        ("三十五", True, False),
        ("岁月长", True, False),
        ("个人的", True, False),
        ("三个", False, True),  # two characters go either way
    ],
)
def test_longer_numeral_phrases_are_counted_phrases(word, longer, dropped):
    # 岁 and 次 follow three numerals here, 个 four, 定 only one.
    words = ["一个", "三个", "几个", "两个", "十岁", "五岁", "三岁", "一次", "两次", "三次", "一定", word]
    assert (word in numeral_phrases(words, 3, longer)) is dropped


@pytest.mark.parametrize(
    "ratio, dropped",
    [
        # 一样 is 8 times 两样 + 三样; 一个 only twice 三个 + 两个.
        (8.0, {"一个", "三个", "两个", "两样", "三样"}),
        (9.0, {"一个", "三个", "两个", "一样", "两样", "三样"}),
        (None, {"一个", "三个", "两个", "一样", "两样", "三样"}),
    ],
)
def test_a_numeral_pair_far_likelier_than_its_measure_word_with_other_numerals_is_a_word(ratio, dropped):
    counts = {"一个": 600.0, "三个": 200.0, "两个": 100.0, "一样": 800.0, "两样": 60.0, "三样": 40.0}
    assert set(numeral_phrases(counts, 3, counts=counts, word_ratio=ratio)) == dropped


def test_longer_numeral_phrases_go_only_when_asked():
    counts = {"五": 500.0, "十": 500.0, "三": 500.0, "岁": 500.0, "五岁": 90.0, "十岁": 90.0, "三岁": 90.0}
    counts["五十岁"] = 80.0
    rules = PruningRules(margin=None, measure_numerals=3)
    kept, report = prune(counts, rules)
    assert "五十岁" in report.numeral and "五十岁" not in kept
    kept, report = prune(counts, PruningRules(margin=None, measure_numerals=3, longer_numeral_phrases=False))
    assert "五十岁" not in report.numeral and kept["五十岁"] == 80.0


def test_numeral_phrases_go_before_the_margin_and_hand_on_their_frequency():
    counts = {
        "一": 900.0,
        "三": 300.0,
        "两": 200.0,
        "个": 800.0,
        "一个": 700.0,
        "三个": 50.0,
        "两个": 40.0,
        "一定": 600.0,
    }
    kept, report = prune(counts, PruningRules(margin=None, measure_numerals=3))
    assert report.numeral == ["一个", "三个", "两个"] and report.weak == []
    assert kept == {"一": 1600.0, "三": 350.0, "两": 240.0, "个": 1590.0, "一定": 600.0}
    kept, report = prune(counts, PruningRules(margin=None, measure_numerals=None))
    assert kept == counts and report.numeral == []


def test_rules_without_margin_or_compounds_keep_every_positive_entry():
    counts = {"经济": 3.0, "发展": 2.0, "经济发展": 1.0, "零": 0.0}
    kept, report = prune(counts, PruningRules(drop_compounds=False, margin=None))
    assert kept == {"经济": 3.0, "发展": 2.0, "经济发展": 1.0}
    assert report.compounds == [] and report.weak == []
    assert prune({}, PruningRules()) == ({}, prune({}, PruningRules())[1])


def test_single_characters_get_the_share_asked_for():
    counts = {"的": 10.0, "我": 10.0, "经济": 60.0, "发展": 20.0}
    factor, single, longer = single_character_weights(counts, 0.5)
    assert single == pytest.approx(longer) == 80.0 and factor == pytest.approx(4.0)
    assert single_character_weights(counts, None) == (1.0, 20.0, 80.0)
    assert single_character_weights({"经济": 1.0}, 0.5)[0] == 1.0


@pytest.mark.parametrize(
    "options, fragment",
    [
        (dict(margin=math.nan), "margin"),
        (dict(margin=math.inf), "margin"),
        (dict(long_margin=math.nan), "long margin"),
        (dict(single_share=0.0), "share"),
        (dict(single_share=1.0), "share"),
        (dict(single_share=-0.5), "share"),
        (dict(measure_numerals=0), "numerals"),
        (dict(measure_numerals=2.5), "numerals"),
        (dict(measure_numerals=True), "numerals"),
        (dict(longer_numeral_phrases=1), "longer_numeral_phrases"),
        (dict(numeral_word_ratio=0), "numeral word ratio"),
        (dict(numeral_word_ratio=float("nan")), "numeral word ratio"),
        (dict(numeral_word_ratio=True), "numeral word ratio"),
    ],
)
def test_unusable_parameters_are_refused(options, fragment):
    with pytest.raises(PruningError, match=fragment):
        PruningRules(**options)


@pytest.fixture(scope="module")
def built(tmp_path_factory):
    """The phrase list built as it is and with the rules."""
    plain = tmp_path_factory.mktemp("plain")
    pruned = tmp_path_factory.mktemp("pruned")
    build_from_frequencies(PHRASES, plain, progress=False)
    report = build_from_frequencies(PHRASES, pruned, progress=False, rules=PruningRules())
    return plain, pruned, report


@pytest.mark.parametrize(
    "sentence, plain_cut, pruned_cut",
    [
        ("这部电影的票房", ["这部电影", "的", "票房"], ["这", "部", "电影", "的", "票房"]),
        ("我的朋友在北京工作", ["我的", "朋友", "在", "北京", "工作"], ["我", "的", "朋友", "在", "北京", "工作"]),
        ("经济发展速度加快", ["经济发展", "速度", "加快"], ["经济", "发展", "速度", "加快"]),
        ("请把门关上", ["请", "把门", "关上"], ["请", "把", "门", "关上"]),
        ("图书馆", ["图书馆"], ["图书馆"]),
    ],
)
def test_built_with_the_rules_the_phrases_come_apart(built, sentence, plain_cut, pruned_cut):
    plain, pruned, _ = built
    assert vivividodor.Jieba(*resource_paths(plain)).cut(sentence) == plain_cut
    assert vivividodor.Jieba(*resource_paths(pruned)).cut(sentence) == pruned_cut


def test_the_build_reports_what_the_rules_dropped(built):
    _, pruned, report = built
    assert set(report.pruned.compounds) == {"经济发展", "这部电影"}
    assert {"我的", "他在", "把门", "这部"} <= set(report.pruned.weak)
    assert "dropped" in report.summary()
    words = {w for w, _, _ in formats.read_dictionary_words(resource_paths(pruned).dict_path)}
    assert "经济发展" not in words and "我的" not in words and "电影" in words


def test_full_width_runs_get_emissions_that_keep_them_together(built):
    plain, pruned, _ = built
    model = formats.check_hmm(resource_paths(pruned).hmm_path)
    assert all(c in emission for emission in model.emissions for c in FULL_WIDTH_ALNUM)
    plain_model = formats.check_hmm(resource_paths(plain).hmm_path)
    assert not any("１" in emission for emission in plain_model.emissions)
    jieba = vivividodor.Jieba(*resource_paths(pruned))
    assert jieba.cut("１９９８") == ["１９９８"]
    assert jieba.cut("ＡＢＣｄｅ") == ["ＡＢＣｄｅ"]
    assert vivividodor.Jieba(*resource_paths(plain)).cut("１９９８") == ["１", "９", "９", "８"]


def run(capsys, *argv):
    code = main(list(argv))
    out, err = capsys.readouterr()
    return code, out, err


def test_build_resources_prunes_on_request(tmp_path, capsys):
    code, _, err = run(capsys, "build-resources", "--frequencies", PHRASES, "-o", str(tmp_path), "--prune")
    assert code == 0 and "2 compounds, 0 numeral phrases and 4 weak entries dropped" in err
    assert vivividodor.Jieba(*resource_paths(tmp_path)).cut("我的朋友") == ["我", "的", "朋友"]
    # A margin below every gap keeps the weak entries; compounds can stay too.
    code, _, _ = run(
        capsys,
        "build-resources",
        "--frequencies",
        PHRASES,
        "-o",
        str(tmp_path),
        "--margin",
        "-100",
        "--long-margin",
        "-100",
        "--keep-compounds",
    )
    assert code == 0
    words = {w for w, _, _ in formats.read_dictionary_words(resource_paths(tmp_path).dict_path)}
    assert {"我的", "经济发展"} <= words
    # 三个 and 两个 make 个 a measure word when two numerals are enough, not at the default.
    numerals = tmp_path / "numerals.txt"
    numerals.write_text("三 900\n两 900\n个 900\n人 900\n三个 800\n两个 800\n两三个 700\n", encoding="utf-8")
    for options, dropped in (
        ([], "0 numeral phrases"),
        # 两三个 is a longer counted phrase; kept when only two-character pairs go.
        (["--measure-numerals", "2"], "3 numeral phrases"),
        (["--measure-numerals", "2", "--keep-numeral-phrases"], "0 numeral phrases"),
        (["--measure-numerals", "2", "--keep-longer-numeral-phrases"], "2 numeral phrases"),
        # 三个 and 两个 are each at least half as frequent as the other: words.
        (["--measure-numerals", "2", "--numeral-word-ratio", "0.5"], "1 numeral phrases"),
    ):
        code, _, err = run(
            capsys, "build-resources", "--frequencies", str(numerals), "-o", str(tmp_path), "--margin", "-100", *options
        )
        assert code == 0 and dropped in err, err


@pytest.mark.parametrize(
    "options, fragment",
    [
        (["--frequencies", PHRASES, "--single-share", "1.5"], "share of single characters"),
        (["--frequencies", PHRASES, "--margin", "nan"], "margin"),
        (["--frequencies", PHRASES, "--measure-numerals", "0"], "numerals"),
        (["--corpus", str(FIXTURES / "kit_corpus.txt"), "--prune"], "--frequencies"),
    ],
)
def test_build_resources_refuses_unusable_pruning_options(tmp_path, capsys, options, fragment):
    code, _, err = run(capsys, "build-resources", "-o", str(tmp_path), *options)
    assert code == 1 and fragment in err and len(err.splitlines()) == 1
    assert not (tmp_path / "dictionary.txt").exists()


# Examples of what the rules give the shipped resources: phrases of an input
# method's word list cut the way a reader sees them.
@pytest.mark.parametrize(
    "sentence, words",
    [
        ("这部电影的票房很高", ["电影"]),
        ("我的朋友在北京工作", ["我", "的"]),
        ("他在学校里读书", ["他", "在", "学校"]),
        ("经济发展速度加快", ["经济", "发展"]),
        ("请把门打开", ["把", "门"]),
        ("美国总统访问中国", ["总统"]),
        ("他买了三个苹果", ["三", "个", "苹果"]),
        ("他第一次来北京", ["第一", "次"]),
    ],
)
def test_shipped_resources_cut_phrases_apart(sentence, words):
    cut = vivividodor.Jieba(*default_paths()).cut(sentence)
    assert "".join(cut) == sentence
    assert all(w in cut for w in words), cut


def test_shipped_resources_keep_full_width_numbers_and_traditional_forms():
    jieba = vivividodor.Jieba(*default_paths())
    for text in ("１９９８年", "ＡＢＣｄｅ公司", "第１２３４５６７８届"):
        cut = jieba.cut(text)
        assert not any(w in FULL_WIDTH_ALNUM for w in cut), cut
    assert jieba.cut("經濟發展") == ["經濟", "發展"]
