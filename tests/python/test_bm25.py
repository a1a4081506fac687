import json
import math
from collections import Counter

import pytest

import vivividodor
from vivividodor import BM25


def two_document_model(**kwargs):
    model = BM25(**kwargs)
    model.train(["a", "a", "b"])
    model.train(["b", "c"])
    return model


def test_module_offers_the_classes_and_no_docstring():
    assert vivividodor.__doc__ is None
    assert "BM25" in dir(vivividodor)


def test_worked_example_encodings_in_key_order():
    model = two_document_model()
    document = model.encode_document(["a", "b", "a"])
    assert list(document) == ["a", "b"]
    assert document["a"] == pytest.approx(2 / 3.38)
    assert document["b"] == pytest.approx(1 / 2.38)
    query = model.encode_query(["c", "a", "c"])
    assert list(query) == ["a", "c"]
    assert query["a"] == pytest.approx(0.208256, abs=1e-6)
    assert query["c"] == pytest.approx(0.791744, abs=1e-6)
    assert model.encode_query(["z"]) == {"z": 1.0}


def test_negative_idf_example():
    model = BM25()
    model.train(["a", "a", "b"])
    query = model.encode_query(["a", "b"])
    assert query["a"] == pytest.approx(-3.457525, abs=1e-6)
    assert query["b"] == pytest.approx(4.457525, abs=1e-6)


def test_ids_and_strings_share_keys():
    by_ids = BM25()
    by_ids.train([1, 1, 2])
    by_ids.train([2, 3])
    by_strings = BM25()
    by_strings.train(["1", "1", "2"])
    by_strings.train(["2", "3"])
    for model in (by_ids, by_strings):
        query = model.encode_query([3, 1, 3])
        assert list(query) == [1, 3]
        assert query[1] == pytest.approx(0.208256, abs=1e-6)
        assert query[3] == pytest.approx(0.791744, abs=1e-6)


def test_leading_zero_string_is_not_the_id():
    model = BM25()
    model.train([42, 42, 42, 7])
    # "042" is unseen and "7" was seen once: equal idf.
    assert model.encode_query(["042", "7"]) == {"042": 0.5, "7": 0.5}
    assert model.encode_query(["42", "7"])["42"] != 0.5


@pytest.mark.parametrize(
    "args, kwargs, b, k1",
    [
        ((), {}, 0.75, 1.2),
        ((0.5,), {}, 0.5, 1.2),
        ((), {"k1": 2.0}, 0.75, 2.0),
        ((1, 2), {}, 1.0, 2.0),
        ((), {"b": 0.0, "k1": 1.0}, 0.0, 1.0),
    ],
)
def test_constructor_argument_forms(args, kwargs, b, k1):
    model = BM25(*args, **kwargs)
    model.train(["a", "a", "b"])
    model.train(["b", "c"])
    dl, avgdl = 3, 2.5
    length_factor = ((dl / avgdl) * b + (1 - b)) * k1
    assert model.encode_document(["a", "b", "a"])["a"] == pytest.approx(2 / (length_factor + 2), rel=1e-12)


def test_constructor_refuses_non_numbers():
    with pytest.raises(TypeError):
        BM25("0.75")


def test_empty_lists_resolve_to_the_string_overloads():
    fresh = BM25()
    assert fresh.encode_document([]) == {}
    assert fresh.encode_query([]) == {}
    assert fresh.encode_query(()) == {}
    with pytest.raises(RuntimeError) as error:
        fresh.train([])
    assert str(error.value) == "trainning tokens_vec should not be empty"


@pytest.mark.parametrize("method", ["encode_document", "encode_query"])
@pytest.mark.parametrize("tokens", [["a"], [1]])
def test_untrained_model_refuses_to_encode(method, tokens):
    with pytest.raises(RuntimeError) as error:
        getattr(BM25(), method)(tokens)
    assert str(error.value) == "BM25 has not been initialized"


@pytest.mark.parametrize(
    "bad",
    [["a", 1], [1, "a"], [[1, 2], [3]], [1.5], "ab", b"ab", [None], [2**63]],
)
def test_unaccepted_arguments_raise_type_error_and_change_nothing(bad):
    model = two_document_model()
    before = model.encode_query(["a", "c", "z"])
    for method in (model.train, model.encode_document, model.encode_query):
        with pytest.raises(TypeError):
            method(bad)
    assert model.encode_query(["a", "c", "z"]) == before


def test_bytes_tokens_equal_their_str():
    model = BM25()
    model.train([b"\xe5\x8c\x97", bytearray(b"x"), "x"])
    model.train(["y"])
    # "北" was trained once as bytes, "x" twice (bytearray and str).
    query = model.encode_query(["北", "x"])
    n, documents_plus_one = {"北": 1, "x": 2}, 3
    idf = {t: math.log(documents_plus_one / (n[t] + 0.5)) for t in n}
    total = sum(idf.values())
    assert query == pytest.approx({t: idf[t] / total for t in idf})
    assert model.encode_document([b"x", "x"]) == model.encode_document(["x", "x"])


def test_invalid_utf8_bytes_key_cannot_become_str():
    model = two_document_model()
    with pytest.raises(UnicodeDecodeError):
        model.encode_document([b"\xff"])


def test_keys_iterate_in_ascending_order():
    model = two_document_model()
    assert list(model.encode_document(["b", "a", "b"])) == ["a", "b"]
    assert list(model.encode_query([3, 1])) == [1, 3]
    assert list(model.encode_query(["中", "ab", "a"])) == ["a", "ab", "中"]


class Tokens:
    """A sequence that is neither a list nor a tuple."""

    def __init__(self, items):
        self.items = list(items)

    def __len__(self):
        return len(self.items)

    def __getitem__(self, index):
        return self.items[index]


class Text(str):
    pass


@pytest.mark.parametrize("make", [list, tuple, Tokens])
@pytest.mark.parametrize("method", ["encode_document", "encode_query"])
def test_results_have_plain_str_keys_whatever_the_tokens_came_in(make, method):
    model = two_document_model()
    tokens = make([Text("b"), b"a", "c", bytearray(b"\xe4\xb8\xad"), "b", "c"])
    result = getattr(model, method)(tokens)
    expected = getattr(model, method)(["b", "a", "c", "中", "b", "c"])
    assert result == expected
    assert list(result) == ["a", "b", "c", "中"]
    assert all(type(key) is str for key in result)


@pytest.mark.parametrize(
    "call",
    [
        lambda raw: raw.train(["a"]),
        lambda raw: raw.train([1, 2]),
        lambda raw: raw.encode_document(["a"]),
        lambda raw: raw.encode_document([1]),
        lambda raw: raw.encode_query(["a"]),
        lambda raw: raw.encode_query([1]),
        lambda raw: raw.load('{"_b": 0.5}'),
        lambda raw: raw.dump("/nonexistent/model.json"),
        lambda raw: BM25.train(raw, ["a"]),
    ],
)
def test_methods_of_an_instance_never_constructed_raise_type_error(call):
    raw = BM25.__new__(BM25)
    with pytest.raises(TypeError, match=r"^vivividodor\.BM25 instance is not initialized"):
        call(raw)
    raw.__init__(0.5)
    raw.train(["a"])
    assert raw.encode_document(["a"]) == pytest.approx({"a": 1 / 2.2})


# Lists and tuples of exact str or exact int take a shorter road into the
# engine than other sequences and other item types; both roads must give the
# same statistics, the same weights bit for bit and the same key order.
ROAD_CASES = [
    ["b", "a", "b", "中文", "", "a b", "😀", "b"],
    [3, -1, 3, 2**63 - 1, -(2**63), 0, 3],
    ["x"],
    [7],
]


@pytest.mark.parametrize("tokens", ROAD_CASES)
def test_lists_and_tuples_agree_with_other_sequences(tokens, tmp_path):
    models = []
    for make in (list, tuple, Tokens):
        model = BM25()
        for document in (tokens, tokens[:1], ["a", "中文"], [3, 2]):
            model.train(make(document))
        models.append(model)
        path = tmp_path / f"{make.__name__}.json"
        model.dump(str(path))
        assert path.read_text(encoding="utf-8") == (tmp_path / "list.json").read_text(encoding="utf-8")
    for method in ("encode_document", "encode_query"):
        results = [getattr(model, method)(make(tokens)) for model, make in zip(models, (list, tuple, Tokens))]
        assert [list(r.items()) for r in results[1:]] == [list(results[0].items())] * 2
        assert all(type(weight) is float for weight in results[0].values())


def test_results_are_keyed_by_the_callers_own_tokens():
    model = two_document_model()
    tokens = ["".join(["a", "b"]), 10**12 + 1]
    for method in (model.encode_document, model.encode_query):
        by_str = method(tokens[:1])
        by_int = method(tokens[1:])
        assert next(iter(by_str)) is tokens[0]
        assert next(iter(by_int)) is tokens[1]


@pytest.mark.parametrize(
    "tokens, same_as",
    [([True, 2], [1, 2]), (["a", Text("b")], ["a", "b"]), ([1, 2**62], [1, 2**62])],
)
def test_other_item_types_convert_as_before(tokens, same_as):
    model = two_document_model()
    model.train(tokens)
    reference = two_document_model()
    reference.train(same_as)
    assert model.encode_query(same_as) == reference.encode_query(same_as)
    assert model.encode_document(tokens) == reference.encode_document(same_as)


def test_text_without_utf8_form_is_refused_like_any_unconvertible_token():
    model = two_document_model()
    for method in (model.train, model.encode_document, model.encode_query):
        with pytest.raises(TypeError, match="incompatible function arguments"):
            method(["a", "\ud800"])
    assert model.encode_query(["a"]) == {"a": 1.0}


def test_subclasses_and_keywords_take_the_general_road():
    class Model(BM25):
        pass

    model = Model()
    model.train(["a", "a", "b"])
    model.train(["b", "c"])
    assert model.encode_query(["c", "a", "c"]) == two_document_model().encode_query(["c", "a", "c"])
    with pytest.raises(TypeError, match="incompatible function arguments"):
        model.train(tokens=["a"])
    with pytest.raises(TypeError, match="incompatible function arguments"):
        BM25.encode_query(model, ["a"], ["b"])


def token_counts(model, tmp_path):
    path = tmp_path / "model.json"
    model.dump(str(path))
    return json.loads(path.read_text(encoding="utf-8"))["_doc_token_frequency"]


def test_training_counts_every_token_whatever_objects_carry_it(tmp_path):
    # The same text in fresh objects, the same object again, objects freed
    # while others take their place, far more distinct tokens than any small
    # table of earlier lookups holds, and str subclasses in between: every
    # count must still be that of a plain Counter.
    model = BM25()
    expected = Counter()
    shared = ["中文", "a", "😀", "ab" * 5]
    for _ in range(3):
        for start in range(0, 30_000, 500):
            document = ["t" + str(n) for n in range(start, start + 500)]
            document += shared + ["".join(["中", "文"]), "".join(["a", "b"] * 5)]
            model.train(document)
            expected.update(document)
            del document
        model.train([Text("中文"), "b"])
        expected.update(["中文", "b"])
        model.train(("t7", "t7", "t29999"))
        expected.update(["t7", "t7", "t29999"])
    assert token_counts(model, tmp_path) == dict(expected)


def test_training_after_load_and_after_a_refused_document_counts_from_the_new_table(tmp_path):
    model = BM25()
    model.train(["a", "b", "c", "a"])
    model.load(
        json.dumps(
            {
                "_doc_token_frequency": {"b": 5, "full": 2147483647, "d": 1},
                "_doc_count": 3,
                "_doc_length_average": 2.0,
                "_b": 0.75,
                "_k1": 1.2,
            }
        )
    )
    model.train(["a", "b", "d", "e"])
    # Refused as a whole: the new token "f" is taken out again, and "g",
    # trained next, takes the place "f" had in the table.
    with pytest.raises(RuntimeError, match="BM25 token frequency would exceed 2147483647"):
        model.train(["f", "b", "full"])
    model.train(["g", "b", "a"])
    model.train(["f"])
    assert token_counts(model, tmp_path) == {
        "a": 4,
        "b": 7,
        "c": 1,
        "full": 2147483647,
        "d": 2,
        "e": 1,
        "g": 1,
        "f": 1,
    }
