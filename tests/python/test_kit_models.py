import json
import pickle

import pytest

import vivividodor
from vivividodor_kit.models import ModelFileError, ModelStats, load_model, merge_models, merge_stats

# Lengths 1, 2, 3, 1, 4, 2, 1: averages of the parts and of the whole do not
# end after six decimals, and tokens need escaping or sort by their bytes.
DOCUMENTS = [
    ["中文"],
    ["a", "ab"],
    ['quo"te', "back\\slash", "a"],
    ["tab\there"],
    ["é", "a", "中文", "line\nfeed"],
    ["ctrl\x01", "ab"],
    ["b"],
]


def trained(documents, b=0.75, k1=1.2):
    model = vivividodor.BM25(b, k1)
    for tokens in documents:
        model.train(tokens)
    return model


def dumped(model, tmp_path, name="model.json"):
    path = tmp_path / name
    model.dump(str(path))
    return path.read_bytes().decode("utf-8")


@pytest.mark.parametrize("cuts", [(1,), (3,), (1, 2, 4), (1, 2, 3, 4, 5, 6)])
def test_training_in_parts_then_merging_gives_the_model_of_one_go(tmp_path, cuts):
    bounds = [0, *cuts, len(DOCUMENTS)]
    parts = [DOCUMENTS[start:end] for start, end in zip(bounds, bounds[1:])]
    texts = [dumped(trained(part), tmp_path, f"part{i}.json") for i, part in enumerate(parts)]
    whole_text = dumped(trained(DOCUMENTS), tmp_path)

    merged = merge_models(texts)

    assert merged == whole_text
    merged_stats, whole = ModelStats.from_text(merged), ModelStats.from_text(whole_text)
    assert merged_stats.doc_count == whole.doc_count == 7
    assert merged_stats.token_counts == whole.token_counts
    assert merged_stats.doc_length_total == 14
    assert abs(merge_stats(ModelStats.from_text(t) for t in texts).doc_length_average - 2.0) < 1e-12


@pytest.mark.parametrize("documents", [[], [["a"]], DOCUMENTS, [["7", "7", "-3"], ["x" * 600]]])
def test_stats_write_the_text_the_engine_dumps(tmp_path, documents):
    stats = ModelStats(0.5, 2.0)
    for tokens in documents:
        stats.add_document(tokens)
    assert stats.to_text() == dumped(trained(documents, 0.5, 2.0), tmp_path)


def test_stats_become_a_model_that_encodes_exactly_as_the_trained_one():
    stats = ModelStats()
    for tokens in DOCUMENTS:
        stats.add_document(tokens)
    model, whole = stats.to_model(), trained(DOCUMENTS)
    for tokens in DOCUMENTS + [["unseen", "a", "a"]]:
        assert model.encode_document(tokens) == whole.encode_document(tokens)
        assert model.encode_query(tokens) == whole.encode_query(tokens)
    # Training goes on from the exact total.
    model.train(["a", "b", "c"])
    whole.train(["a", "b", "c"])
    assert model.encode_document(["a"]) == whole.encode_document(["a"])


def test_stats_of_a_model_round_trip():
    stats = ModelStats.from_model(trained(DOCUMENTS))
    assert (stats.doc_count, stats.doc_length_total) == (7, 14)
    assert stats.token_counts["a"] == 3 and stats.token_counts["line\nfeed"] == 1


@pytest.mark.parametrize(
    "b, k1, message",
    [
        (0.5, 1.2, "different b: model 1 has 0.750000, model 2 has 0.500000"),
        (0.75, 2.0, "different k1: model 1 has 1.200000, model 2 has 2.000000"),
    ],
)
def test_merging_refuses_models_with_other_parameters(tmp_path, b, k1, message):
    texts = [dumped(trained([["a"]]), tmp_path, "one.json"), dumped(trained([["b"]], b, k1), tmp_path, "two.json")]
    with pytest.raises(ValueError, match=message):
        merge_models(texts)


def test_merging_refuses_nothing_and_counts_beyond_the_engine():
    with pytest.raises(ValueError, match="no model to merge"):
        merge_models([])
    big = ModelStats(doc_count=2**31 - 1, doc_length_total=2**31 - 1, token_counts={"a": 2**31 - 1})
    with pytest.raises(ValueError, match="more than a model holds"):
        merge_stats([big, ModelStats(doc_count=1, doc_length_total=1, token_counts={"b": 1})])


@pytest.mark.parametrize(
    "content, message",
    [
        (pickle.dumps({"_b": 0.75}), "not UTF-8"),
        (b"", "it is empty"),
        (b"[1, 2]", "not an object"),
        (b'{"_doc_count": 1,', "line 1, column"),
        (b'{"_b": 0.75, "_k1": 1.2, "_doc_length_average": 1.0}', 'member "_doc_count" is missing'),
        (b'{"_b": 0.75, "_k1": 2, "_doc_count": 1, "_doc_length_average": 1.0}', 'member "_k1" is not'),
        (
            b'{"_doc_token_frequency": {"a": 3.0}, "_b": 0.75, "_k1": 1.2, "_doc_count": 1, '
            b'"_doc_length_average": 1.0}',
            "count of token 'a'",
        ),
        (
            b'{"_doc_token_frequency": {"a": 4294967297}, "_b": 0.75, "_k1": 1.2, "_doc_count": 1, '
            b'"_doc_length_average": 1.0}',
            "count of token 'a'",
        ),
    ],
)
def test_load_model_names_the_file_that_is_not_a_model(tmp_path, content, message):
    path = tmp_path / "other.bin"
    path.write_bytes(content)
    with pytest.raises(ModelFileError, match=message) as failure:
        load_model(path)
    assert str(failure.value).startswith(f"{path}: not a model file")


def model_json(**members):
    values = {"_b": 0.75, "_k1": 1.2, "_doc_count": 2, "_doc_length_average": 1.5, "_doc_token_frequency": {"a": 3}}
    values.update(members)
    return json.dumps({k: v for k, v in values.items() if v is not None})


@pytest.mark.parametrize(
    "members, message",
    [
        ({"_doc_token_frequency": {"a": -3}}, "count of token 'a' is negative"),
        ({"_doc_count": -4}, "negative document count"),
        ({"_doc_length_average": -1.5}, "negative document count or length"),
        ({"_doc_count": 0}, "tokens of no document"),
        ({"_doc_count": 0, "_doc_length_average": 0.0}, "tokens of no document"),
        ({"_doc_token_frequency": None}, 'member "_doc_token_frequency" is missing'),
        ({"_doc_token_frequency": ["a"]}, 'member "_doc_token_frequency" is not an object'),
    ],
)
def test_impossible_statistics_are_not_a_model(tmp_path, members, message):
    path = tmp_path / "model.json"
    path.write_text(model_json(**members), encoding="utf-8")
    with pytest.raises(ModelFileError, match=message):
        load_model(path)
    with pytest.raises(ModelFileError, match=f"^model 2: not a model file: .*{message}"):
        merge_models([model_json(), model_json(**members)])


def test_an_empty_model_still_loads(tmp_path):
    path = tmp_path / "model.json"
    vivividodor.BM25().dump(str(path))
    assert ModelStats.from_model(load_model(path)).doc_count == 0
    assert ModelStats.from_text(model_json(_doc_count=0, _doc_length_average=0.0, _doc_token_frequency={"a": 0}))


def test_load_model_reads_a_dumped_model(tmp_path):
    path = tmp_path / "model.json"
    trained(DOCUMENTS).dump(str(path))
    model = load_model(path)
    reloaded = vivividodor.BM25()
    reloaded.load(path.read_text(encoding="utf-8"))
    assert model.encode_query(["a", "中文"]) == reloaded.encode_query(["a", "中文"])
    with pytest.raises(FileNotFoundError):
        load_model(tmp_path / "missing.json")


def test_unicode_escapes_are_kept_as_the_engine_keeps_them(tmp_path):
    text = (
        '{"_doc_token_frequency": {"\\u0041": 2, "\\\\u": 1}, "_b": 0.750000, "_k1": 1.200000, '
        '"_doc_count": 1, "_doc_length_average": 3.000000}'
    )
    stats = ModelStats.from_text(text)
    assert stats.token_counts == {"\\u0041": 2, "\\u": 1}
    model = vivividodor.BM25()
    model.load(text)
    assert ModelStats.from_model(model).token_counts == stats.token_counts
