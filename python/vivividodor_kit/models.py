"""BM25 model files: load one with a clear error, and merge the statistics of
models trained on separate parts of a corpus.

BM25 statistics are sums (documents, total length, token occurrences), so a
corpus can be trained in parts, by separate processes or machines, and the
parts merged into exactly the model of training it in one go.
"""

from __future__ import annotations

import json
import math
import os
import re
import tempfile
from dataclasses import dataclass, field
from decimal import Decimal
from typing import Dict, Iterable, List, Optional, Sequence, Tuple, Union

import vivividodor

from ._types import PathLike, SparseVector
from .errors import ModelFileError

__all__ = [
    "ModelFileError",
    "ModelStats",
    "escape",
    "load_model",
    "merge_models",
    "merge_stats",
    "model_text",
    "needs_escape",
    "new_bm25",
    "open_model",
    "parameter_fault",
    "parameters_problem",
    "sparse_dot",
]

INT_MAX = 2**31 - 1  # the engine keeps counts in signed 32 bits
INT_MIN = -(2**31)
TOTAL_LIMIT = 2**63

ModelText = Union[str, bytes]


# Backslash pairs first, so that an escaped backslash followed by "u" stays as
# it is; a "\uXXXX" escape is then doubled, because the engine keeps such an
# escape as its six characters instead of decoding it.
_ESCAPES = re.compile(r"\\\\|\\u")
_WRITE_ESCAPES = {'"': '\\"', "\\": "\\\\", "\b": "\\b", "\f": "\\f", "\n": "\\n", "\r": "\\r", "\t": "\\t"}
_NEEDS_ESCAPE = re.compile('["\\\\\b\f\n\r\t]')


def needs_escape(token: str) -> bool:
    """Whether `token` holds a character that the model text escapes (the
    engine's reader keeps such a token escaped)."""
    return _NEEDS_ESCAPE.search(token) is not None


def escape(token: str) -> str:
    """`token` as the model text writes it."""
    if _NEEDS_ESCAPE.search(token) is None:
        return token
    return "".join(_WRITE_ESCAPES.get(c, c) for c in token)


def model_text(b: str, k1: str, doc_count: int, average: str, counts: Iterable[Tuple[str, int]]) -> str:
    """A model text laid out as `BM25.dump` lays it out. The numbers come as
    text so that the caller chooses their digits (six decimals as `dump`,
    or every digit); `counts` are written in the order given, each token as
    it stands in the text: escaped (`escape`) where `needs_escape` says so."""
    table = ",\n".join([f'    "{token}" : {count}' for token, count in counts])
    return (
        "{\n"
        f'  "_b" : {b},\n'
        f'  "_doc_count" : {doc_count:d},\n'
        f'  "_doc_length_average" : {average},\n'
        '  "_doc_token_frequency" : {\n'
        f"{table}\n"
        "  },\n"
        f'  "_k1" : {k1}\n'
        "}"
    )


# ----------------------------------------------------------------------
# Parameters

_PARAMETER_FAULTS = {"b": "not between 0 and 1", "k1": "negative"}


def parameter_fault(name: str, value: float) -> Optional[str]:
    """Why a finite `value` cannot be the model's `name` ("b" or "k1"), as
    a few words after "is" ("not between 0 and 1", "negative"), or None."""
    usable = 0 <= value <= 1 if name == "b" else value >= 0
    return None if usable else _PARAMETER_FAULTS[name]


def parameters_problem(b: float, k1: float) -> Optional[str]:
    """Why `b` and `k1` make no usable model (a model file written with them
    could not be read back), or None when they are fine."""
    for name, value in (("b", b), ("k1", k1)):
        if isinstance(value, bool) or not isinstance(value, (int, float)):
            return f"{name} must be a number, not {value!r}"
        if not math.isfinite(value):
            return f"{name} must be a finite number, not {value!r}"
    if parameter_fault("b", b) is not None:
        return f"b must lie between 0 and 1, not {b!r}"
    if parameter_fault("k1", k1) is not None:
        return f"k1 must not be negative, not {k1!r}"
    return None


def new_bm25(b: float = 0.75, k1: float = 1.2) -> vivividodor.BM25:
    """`vivividodor.BM25(b, k1)`, refusing parameters that would give a model
    no reader can load (ValueError), before anything is trained or written."""
    problem = parameters_problem(b, k1)
    if problem is not None:
        raise ValueError(problem)
    return vivividodor.BM25(b, k1)


def _round_half_away(x: float) -> int:
    """Rounding as the engine rounds count x average (halves away from zero)."""
    whole = math.floor(abs(x))
    return int(math.copysign(whole + (1 if abs(x) - whole >= 0.5 else 0), x))


def _positional(x: float) -> str:
    """The shortest text that reads back as exactly `x`, with a decimal point
    and without an exponent (the engine's reader scales exponents inexactly)."""
    text = format(Decimal(repr(x)), "f")
    return text if "." in text else text + ".0"


def _is_int(value: object) -> bool:
    return isinstance(value, int) and not isinstance(value, bool)


def _token_counts(table: object, source: str) -> Dict[str, int]:
    if not isinstance(table, dict):
        state = "is missing" if table is None else "is not an object"
        raise ModelFileError(f'{source}: not a model file: member "_doc_token_frequency" {state}')
    for token, count in table.items():
        if not (_is_int(count) and INT_MIN <= count <= INT_MAX):
            raise ModelFileError(f"{source}: not a model file: the count of token {token!r} is not a 32-bit integer")
        if count < 0:
            raise ModelFileError(f"{source}: not a model file: the count of token {token!r} is negative")
    return table


@dataclass
class ModelStats:
    """The statistics of a BM25 model, as plain Python values.

    `doc_length_total` is the exact sum of the document lengths, which a
    model file does not keep (it keeps the average, with six decimals).
    """

    b: float = 0.75
    k1: float = 1.2
    doc_count: int = 0
    doc_length_total: int = 0
    token_counts: Dict[str, int] = field(default_factory=dict)

    @property
    def doc_length_average(self) -> float:
        return self.doc_length_total / self.doc_count if self.doc_count else 0.0

    def add_document(self, tokens: Sequence[str]) -> None:
        """Train one document (as `BM25.train` does; an empty one is refused)."""
        if not tokens:
            raise ValueError("a document without tokens cannot be trained")
        counts = self.token_counts
        for token in tokens:
            counts[token] = counts.get(token, 0) + 1
        self.doc_count += 1
        self.doc_length_total += len(tokens)

    def add(self, other: "ModelStats", names: Tuple[str, str] = ("this model", "the other")) -> None:
        """Add the statistics of `other` to these; `names` label the two in
        the error for a different `b` or `k1`."""
        for label, mine, theirs in (("b", self.b, other.b), ("k1", self.k1, other.k1)):
            if mine != theirs:
                raise ValueError(
                    f"cannot merge models with different {label}: {names[0]} has {mine:f}, {names[1]} has {theirs:f}"
                )
        self.doc_count += other.doc_count
        self.doc_length_total += other.doc_length_total
        counts = self.token_counts
        if not counts:
            counts.update(other.token_counts)
        else:
            get = counts.get
            for token, count in other.token_counts.items():
                counts[token] = get(token, 0) + count

    # ----------------------------------------------------------------------
    # Model texts

    @classmethod
    def from_text(cls, text: ModelText, source: str = "model text") -> "ModelStats":
        """Parse a model text; `source` names it in errors.

        The length total is recovered as count x average rounded, which is
        exact while a model holds fewer than a million documents (the
        average keeps six decimals)."""
        if isinstance(text, (bytes, bytearray)):
            try:
                text = bytes(text).decode("utf-8")
            except UnicodeDecodeError as exc:
                raise ModelFileError(f"{source}: not a model file: not UTF-8 text (byte {exc.start})") from None
        if not text.strip():
            raise ModelFileError(f"{source}: not a model file: it is empty")
        try:
            root = json.loads(
                _ESCAPES.sub(lambda m: "\\\\u" if m.group(0) == "\\u" else m.group(0), text), strict=False
            )
        except json.JSONDecodeError as exc:
            raise ModelFileError(
                f"{source}: not a model file: {exc.msg} (line {exc.lineno}, column {exc.colno})"
            ) from None
        except RecursionError:
            raise ModelFileError(f"{source}: not a model file: nested too deeply") from None
        if not isinstance(root, dict):
            raise ModelFileError(f"{source}: not a model file: its JSON value is not an object")

        def member(name: str, kind: str) -> Union[int, float]:
            value = root.get(name)
            if kind == "int" and isinstance(value, int) and _is_int(value) and INT_MIN <= value <= INT_MAX:
                return value
            if kind == "float" and isinstance(value, float) and math.isfinite(value):
                return value
            what = "an integer" if kind == "int" else "a finite number with a decimal point"
            state = "is missing" if name not in root else f"is not {what}"
            raise ModelFileError(f'{source}: not a model file: member "{name}" {state}')

        doc_count = int(member("_doc_count", "int"))
        average = float(member("_doc_length_average", "float"))
        b = float(member("_b", "float"))
        k1 = float(member("_k1", "float"))
        counts = _token_counts(root.get("_doc_token_frequency"), source)
        if doc_count < 0 or average < 0:
            raise ModelFileError(f"{source}: not a model file: a negative document count or length")
        if doc_count == 0 and (average or any(counts.values())):
            raise ModelFileError(f"{source}: not a model file: it counts tokens of no document")
        total = _round_half_away(doc_count * average)
        if not -TOTAL_LIMIT <= total < TOTAL_LIMIT:
            raise ModelFileError(f'{source}: not a model file: "_doc_length_average" is out of range')
        return cls(b, k1, doc_count, total, counts)

    def to_text(self, precise: bool = False) -> str:
        """The model text, byte for byte as `BM25.dump` writes it.

        `precise` writes the average with every digit instead of six
        decimals, so that `BM25.load` of the text holds exactly this model
        (`to_model`); such a text is read by the same loader."""
        average = self.doc_length_average
        counts = self.token_counts
        return model_text(
            f"{self.b:f}",
            f"{self.k1:f}",
            self.doc_count,
            _positional(average) if precise else format(average, "f"),
            ((escape(token), counts[token]) for token in sorted(counts)),  # code point order is UTF-8 byte order
        )

    def to_model(self) -> vivividodor.BM25:
        """A `vivividodor.BM25` holding exactly these statistics."""
        self._check_limits()
        model = vivividodor.BM25(self.b, self.k1)
        model.load(self.to_text(precise=True))
        return model

    @classmethod
    def from_model(cls, model: vivividodor.BM25) -> "ModelStats":
        """The statistics of a `vivividodor.BM25` (read through its model file)."""
        with tempfile.TemporaryDirectory(prefix="vivividodor-") as directory:
            path = os.path.join(directory, "model.json")
            model.dump(path)
            with open(path, "rb") as handle:
                return cls.from_text(handle.read())

    def _check_limits(self) -> None:
        if not INT_MIN <= self.doc_count <= INT_MAX:
            raise ValueError(f"{self.doc_count} documents are more than a model holds ({INT_MAX})")
        for token, count in self.token_counts.items():
            if not INT_MIN <= count <= INT_MAX:
                raise ValueError(f"token {token!r} occurs {count} times, more than a model holds ({INT_MAX})")
        if not -TOTAL_LIMIT <= self.doc_length_total < TOTAL_LIMIT:
            raise ValueError("the total document length is beyond the signed 64-bit range")


def sparse_dot(a: SparseVector, b: SparseVector) -> float:
    """The dot product of two sparse vectors: the score of a document vector
    against a query vector."""
    if len(a) > len(b):
        a, b = b, a
    return sum(weight * b[key] for key, weight in a.items() if key in b)


def merge_stats(parts: Iterable[ModelStats], names: Optional[Sequence[str]] = None) -> ModelStats:
    """The statistics of all parts together: document counts, length totals
    and token counts added. Parts with different `b` or `k1` are refused."""
    merged: Optional[ModelStats] = None
    first = ""
    for index, part in enumerate(parts):
        name = names[index] if names is not None and index < len(names) else f"model {index + 1}"
        if merged is None:
            merged = ModelStats(part.b, part.k1, part.doc_count, part.doc_length_total, dict(part.token_counts))
            first = name
        else:
            merged.add(part, (first, name))
    if merged is None:
        raise ValueError("no model to merge")
    merged._check_limits()
    return merged


def merge_models(texts: Iterable[ModelText], names: Optional[Sequence[str]] = None) -> str:
    """Merge model texts into the text of one model, as `BM25.dump` writes it.

    Document and token counts are added; each model's length total is
    recovered as round(count x average) and the average taken from the sum
    of the totals. Training a corpus in parts and merging the parts' texts
    gives the model of training it in one go, as long as each part holds
    fewer than a million documents (beyond that the six decimals of an
    average no longer pin its total down; merge `ModelStats` then).
    `names` (file names, say) label the texts in errors."""
    parts: List[ModelStats] = []
    for index, text in enumerate(texts):
        name = names[index] if names is not None and index < len(names) else f"model {index + 1}"
        parts.append(ModelStats.from_text(text, name))
    return merge_stats(parts, names).to_text()


def load_model(path: PathLike) -> vivividodor.BM25:
    """Read a model file written by `BM25.dump` into a new `vivividodor.BM25`.

    Raises `ModelFileError` naming the file when it is not a model file (a
    file of another tool, a truncated file, impossible counts), and
    `OSError` when it cannot be read."""
    name = os.fspath(path)
    with open(name, "rb") as handle:
        raw = handle.read()
    stats = ModelStats.from_text(raw, name)  # a clear error for a file of another tool
    problem = parameters_problem(stats.b, stats.k1)
    if problem is not None:
        raise ModelFileError(f"{name}: not a model file: {problem}")
    model = vivividodor.BM25(stats.b, stats.k1)
    try:
        model.load(raw.decode("utf-8"))
    except (RuntimeError, ValueError, IndexError) as exc:
        raise ModelFileError(f"{name}: not a valid model file: {exc}") from None
    return model


def open_model(path: PathLike) -> vivividodor.BM25:
    """`load_model` for a command or a saved index: every failure is one
    `ModelFileError` whose message stands as a line of its own ("cannot
    read model PATH: reason" or "cannot load model PATH: not a model file:
    ...")."""
    try:
        return load_model(path)
    except OSError as exc:
        raise ModelFileError(f"cannot read model {os.fspath(path)}: {exc.strerror or exc}") from None
    except ModelFileError as exc:
        raise ModelFileError(f"cannot load model {exc}") from None
