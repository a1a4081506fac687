"""Writers and checkers for the five resource files that `vivividodor.Jieba` reads.

The writers produce exactly the line layouts the native loaders accept; the
checkers read a file back with the same rules as those loaders (fields split at
single spaces, numbers read by prefix, lines ending at LF) and raise
`ResourceFormatError` naming the file and line of the first problem. The
checkers are stricter than the loaders where the loaders would quietly load
something other than what was meant (a frequency of 0, a user-dictionary line
with four fields, an empty stop word), because a file we write should mean
exactly what it says.
"""

from __future__ import annotations

import codecs
import math
import os
import re
import stat
from typing import BinaryIO, Callable, Dict, Iterable, Iterator, List, NamedTuple, Optional, Sequence, Tuple, Union

from ._types import PathLike
from .errors import ResourceFormatError

# The longest resource line that is read: no sane entry comes near it, and a
# stream without line ends (/dev/zero) must not be read until memory runs out.
MAX_RESOURCE_LINE_BYTES = 1 << 20

# How much of a line is quoted in a message.
QUOTE_CHARS = 80

# State order of the HMM file: every per-state line and column follows it.
STATES = "BEMS"
B, E, M, S = range(4)

# The score the engine gives an impossible event; written for transitions and
# start states that no word shape allows.
IMPOSSIBLE = -3.14e100
IMPOSSIBLE_TEXT = "-3.14e+100"

# Tag of a dictionary word whose source gave none.
DEFAULT_TAG = "x"

# ASCII white space as the engine's trimming sees it, plus the other C0
# controls, which have no business inside a word.
_CONTROL = {chr(c) for c in range(0x20)} | {" ", "\x7f"}
_BAD_IN_WORD = re.compile("[\x00-\x20\x7f\ufeff]")

# A decimal number as we write and accept it: no sign, no "inf"/"nan", no
# underscores or hex, which Python's float() would take but the engine's
# prefix conversion reads differently.
_DECIMAL = re.compile(r"(?:[0-9]+(?:\.[0-9]*)?|\.[0-9]+)(?:[eE][+-]?[0-9]+)?\Z")
_SIGNED_DECIMAL = re.compile(r"[+-]?(?:[0-9]+(?:\.[0-9]*)?|\.[0-9]+)(?:[eE][+-]?[0-9]+)?\Z")


# --------------------------------------------------------------------------
# Field checks shared by the builder (for input lines) and the checkers.


def word_problem(word: str) -> Optional[str]:
    """Why `word` cannot be a dictionary word, or None if it can."""
    if not word:
        return "empty word"
    if _BAD_IN_WORD.search(word) is None:
        return None
    if "\ufeff" in word:
        return f"word {word!r} contains a byte-order mark"
    shown = ", ".join(f"U+{ord(c):04X}" for c in sorted({c for c in word if c in _CONTROL}))
    return f"word {word!r} contains white space or control characters ({shown})"


def tag_problem(tag: str) -> Optional[str]:
    """Why `tag` cannot be a part-of-speech tag, or None if it can."""
    if not tag:
        return "empty tag"
    if _BAD_IN_WORD.search(tag):
        return f"tag {tag!r} contains white space or control characters"
    return None


def parse_frequency(text: str) -> Optional[float]:
    """A non-negative finite decimal number, or None if `text` is not one."""
    if not _DECIMAL.match(text):
        return None
    value = float(text)
    return value if math.isfinite(value) else None


def format_frequency(value: float) -> str:
    """Whole numbers without a fraction, others in their shortest exact form."""
    if float(value).is_integer() and abs(value) < 1e15:
        return str(int(value))
    return repr(float(value))


def format_log(value: float) -> str:
    """A log probability: the engine's impossible score, or six decimals."""
    if value == -math.inf or value <= IMPOSSIBLE:
        return IMPOSSIBLE_TEXT
    return f"{value:.6f}"


def format_idf(value: float) -> str:
    return f"{value:.6g}"


# --------------------------------------------------------------------------
# Writers. Each takes already-validated values; they only lay the lines out.


def _write_lines(path: PathLike, lines: Iterable[str]) -> int:
    count = 0
    with open(path, "w", encoding="utf-8", newline="\n") as out:
        for line in lines:
            out.write(line)
            out.write("\n")
            count += 1
    return count


def write_dictionary(path: PathLike, entries: Iterable[Tuple[str, float, str]]) -> int:
    """Main dictionary: "word frequency tag", one entry a line."""
    return _write_lines(path, (f"{w} {format_frequency(f)} {t}" for w, f, t in entries))


def write_user_dictionary(path: PathLike, entries: Iterable[Tuple[str, Optional[int], Optional[str]]]) -> int:
    """User dictionary: "word", "word tag" or "word frequency tag"."""

    def line(word: str, freq: Optional[int], tag: Optional[str]) -> str:
        if freq is not None:
            return f"{word} {freq} {tag or DEFAULT_TAG}"
        return f"{word} {tag}" if tag else word

    return _write_lines(path, (line(*entry) for entry in entries))


class HmmParameters:
    """Log probabilities of the four-state model, states in B, E, M, S order."""

    def __init__(
        self,
        start: Sequence[float],
        transitions: Sequence[Sequence[float]],
        emissions: Sequence[Dict[str, float]],
    ):
        if len(start) != 4 or len(transitions) != 4 or len(emissions) != 4:
            raise ValueError("an HMM has four states")
        if any(len(row) != 4 for row in transitions):
            raise ValueError("every transition row has four entries")
        self.start = list(start)
        self.transitions = [list(row) for row in transitions]
        self.emissions = [dict(e) for e in emissions]


def write_hmm(path: PathLike, model: HmmParameters) -> None:
    """Nine significant lines: start, four transition rows, four emission maps."""
    lines: List[str] = [
        "# Four-state character model: B (word start), E (word end),",
        "# M (inside a word), S (one-character word). Natural logarithms;",
        f"# {IMPOSSIBLE_TEXT} marks what no word shape allows.",
        "# start probabilities: B E M S",
        " ".join(format_log(v) for v in model.start),
    ]
    for state, row in zip(STATES, model.transitions):
        lines.append(f"# transitions from {state} to: B E M S")
        lines.append(" ".join(format_log(v) for v in row))
    for state, emission in zip(STATES, model.emissions):
        for char in emission:
            if len(char) != 1 or char in ",:" or ord(char) < 0x80:
                raise ValueError(f"cannot write an emission for {char!r}")
        lines.append(f"# emissions of {state}: character:log probability")
        lines.append(",".join(f"{c}:{format_log(v)}" for c, v in sorted(emission.items())))
    _write_lines(path, lines)


def write_idf(path: PathLike, entries: Iterable[Tuple[str, float]]) -> int:
    """IDF table: "word value", one word a line."""
    return _write_lines(path, (f"{w} {format_idf(v)}" for w, v in entries))


def write_stop_words(path: PathLike, words: Iterable[str]) -> int:
    """Stop words, one a line, no empty line (it would make "" a stop word)."""
    return _write_lines(path, words)


# --------------------------------------------------------------------------
# Reading files back the way the engine does.


def engine_split(text: str, separators: str) -> List[str]:
    """Split at each separator character on its own; a separator at the very
    end gives no empty last field, two in a row give an empty one between."""
    if not text:
        return []
    if len(separators) == 1:
        fields = text.split(separators)
    else:
        fields = re.split("[" + re.escape(separators) + "]", text)
    if text[-1] in separators:
        fields.pop()
    return fields


def quote(text: str) -> str:
    """`text` for a message: repr of at most QUOTE_CHARS characters."""
    if len(text) <= QUOTE_CHARS:
        return repr(text)
    return repr(text[:QUOTE_CHARS]) + f" (and {len(text) - QUOTE_CHARS} more characters)"


class TextLine(NamedTuple):
    """One line of a text file: its number from 1, its text (None when the
    line cannot be used) and what is wrong with it (None when nothing is)."""

    number: int
    text: Optional[str]
    problem: Optional[str]


def open_binary(path: PathLike) -> BinaryIO:
    """`path` opened for reading bytes; a file that cannot be opened raises
    ResourceFormatError "cannot read PATH: reason"."""
    try:
        return open(path, "rb")
    except OSError as exc:
        error = ResourceFormatError(None, None, f"cannot read {os.fspath(path)}: {exc.strerror or exc}")
        error.path = os.fspath(path)
        raise error from None


def _raw_lines(handle: BinaryIO, max_line_bytes: Optional[int]) -> Iterator[Tuple[bytes, int, bool]]:
    """(line without its LF, bytes consumed, whether it was cut short) for
    each line of `handle`. A line longer than `max_line_bytes` comes back cut
    short and ends the reading: it may be an endless stream (/dev/zero)."""
    limit = -1 if max_line_bytes is None else max_line_bytes + 1
    while True:
        raw = handle.readline(limit)
        if not raw:
            return
        if raw.endswith(b"\n"):
            yield raw[:-1], len(raw), False
        elif max_line_bytes is None or len(raw) <= max_line_bytes:
            yield raw, len(raw), False  # the last line, without a line end
        else:
            yield raw[:max_line_bytes], len(raw), True
            return


def text_lines(
    source: Union[PathLike, BinaryIO],
    *,
    as_loaded: bool = False,
    max_line_bytes: Optional[int] = MAX_RESOURCE_LINE_BYTES,
    on_bytes: Optional[Callable[[int], None]] = None,
) -> Iterator[TextLine]:
    """Every line of a UTF-8 file (a path, or a binary stream such as
    standard input), read as it comes: the one line reader of the command,
    the builder and the format checks.

    The text has its LF removed and, unless `as_loaded`, also a CR before it
    and a byte-order mark at the start of the file, so CRLF files and files
    from editors that write a mark read like any other. With `as_loaded` the
    line is what the native loaders see: only the LF goes. A line that is
    not UTF-8 or longer than `max_line_bytes` comes with text None and the
    problem; a line that is too long also ends the reading, other bad lines
    leave it to the caller whether to go on. `on_bytes` is told how many
    bytes each line took (for progress bars).
    """
    if not isinstance(source, (str, os.PathLike)):
        yield from _decoded_lines(source, as_loaded, max_line_bytes, on_bytes)
        return
    with open_binary(source) as handle:
        yield from _decoded_lines(handle, as_loaded, max_line_bytes, on_bytes)


def _decoded_lines(
    handle: BinaryIO,
    as_loaded: bool,
    max_line_bytes: Optional[int],
    on_bytes: Optional[Callable[[int], None]],
) -> Iterator[TextLine]:
    for number, (raw, consumed, cut_short) in enumerate(_raw_lines(handle, max_line_bytes), 1):
        if on_bytes is not None:
            on_bytes(consumed)
        if cut_short:
            yield TextLine(number, None, f"line longer than {max_line_bytes} bytes")
            continue
        try:
            text = raw.decode("utf-8") if as_loaded else decode_line(raw, number == 1)
        except UnicodeDecodeError as exc:
            yield TextLine(number, None, f"not valid UTF-8 (byte {exc.start + 1} of the line)")
        else:
            yield TextLine(number, text, None)


def decode_line(raw: bytes, first_of_file: bool) -> str:
    """The text of a line's bytes (its LF removed) as files are read here: a
    CR before the LF goes, and so does a byte-order mark at the start of the
    file. Raises UnicodeDecodeError, whose `start` counts from the line's
    first byte after the mark."""
    if raw.endswith(b"\r"):
        raw = raw[:-1]
    if first_of_file and raw.startswith(codecs.BOM_UTF8):
        raw = raw[3:]
    return raw.decode("utf-8")


def read_text_lines(
    source: Union[PathLike, BinaryIO],
    name: Optional[str] = None,
    *,
    as_loaded: bool = False,
    max_line_bytes: Optional[int] = MAX_RESOURCE_LINE_BYTES,
) -> Iterator[Tuple[int, str]]:
    """(number, text) of each line, as `text_lines` reads them; the first
    bad line raises ResourceFormatError naming the file (or `name`) and line."""
    if name is None:
        name = os.fspath(source) if isinstance(source, (str, os.PathLike)) else "<stream>"
    for number, text, problem in text_lines(source, as_loaded=as_loaded, max_line_bytes=max_line_bytes):
        if text is None:
            raise ResourceFormatError(name, number, problem or "unreadable line")
        yield number, text


def read_lines(path: PathLike) -> Iterator[Tuple[int, str]]:
    """(line number from 1, text) for each line up to each LF, as the native
    loaders read it: a CR before the LF stays, and a final LF ends the last
    line rather than starting an empty one."""
    return read_text_lines(path, as_loaded=True)


def check_dictionary(path: PathLike) -> int:
    """Check a main dictionary; returns its number of entries."""
    total = 0.0
    count = 0
    for number, line in read_lines(path):
        fields = engine_split(line, " ")
        if len(fields) != 3:
            raise ResourceFormatError(path, number, f"expected 'word frequency tag', got {line!r}")
        word, freq_text, tag = fields
        problem = word_problem(word) or tag_problem(tag)
        if problem:
            raise ResourceFormatError(path, number, problem)
        freq = parse_frequency(freq_text)
        if freq is None or freq <= 0:
            raise ResourceFormatError(path, number, f"frequency {freq_text!r} is not a positive number")
        total += freq
        count += 1
    if count == 0:
        raise ResourceFormatError(path, None, "the dictionary has no entry")
    if not math.isfinite(total):
        raise ResourceFormatError(path, None, "the frequencies add up to more than a double holds")
    return count


def check_user_dictionary(path: PathLike) -> int:
    """Check a user dictionary; returns its number of words."""
    count = 0
    for number, line in read_lines(path):
        if not line:
            continue
        fields = engine_split(line, " ")
        if not 1 <= len(fields) <= 3:
            raise ResourceFormatError(path, number, f"expected 'word [frequency] [tag]', got {line!r}")
        problem = word_problem(fields[0])
        if problem is None and len(fields) >= 2:
            problem = tag_problem(fields[-1])
        if (
            problem is None
            and len(fields) == 3
            and not (fields[1].isdigit() and fields[1].isascii() and 0 < int(fields[1]) < 2**31)
        ):
            problem = f"frequency {fields[1]!r} is not a positive whole number"
        if problem:
            raise ResourceFormatError(path, number, problem)
        count += 1
    return count


def _significant_lines(path: PathLike) -> Iterator[Tuple[int, str]]:
    for number, line in read_lines(path):
        text = line.strip(" \t\n\v\f\r")
        if text and not text.startswith("#"):
            yield number, text


def check_hmm(path: PathLike) -> HmmParameters:
    """Check an HMM model file and return what the engine would load from it.

    Beyond the layout, each row of probabilities must add up to 1 (within the
    rounding of the written values), since the segmenter compares sums of them.
    """
    lines = list(_significant_lines(path))
    if len(lines) < 9:
        raise ResourceFormatError(path, None, f"an HMM file needs nine lines of values, found {len(lines)}")
    rows: List[List[float]] = []
    for number, text in lines[:5]:
        fields = engine_split(text, " ")
        if len(fields) != 4 or not all(_SIGNED_DECIMAL.match(f) for f in fields):
            raise ResourceFormatError(path, number, f"expected four numbers, got {text!r}")
        rows.append([float(f) for f in fields])
        _check_distribution(path, number, rows[-1])
    emissions: List[Dict[str, float]] = []
    for number, text in lines[5:9]:
        emission: Dict[str, float] = {}
        for entry in engine_split(text, ","):
            parts = entry.split(":")
            if len(parts) != 2 or len(parts[0]) != 1 or not _SIGNED_DECIMAL.match(parts[1]):
                raise ResourceFormatError(path, number, f"bad emission entry {entry!r}")
            emission[parts[0]] = float(parts[1])
        _check_distribution(path, number, list(emission.values()))
        emissions.append(emission)
    return HmmParameters(rows[0], rows[1:5], emissions)


def _check_distribution(path: PathLike, number: int, logs: List[float]) -> None:
    if any(v > 1e-9 for v in logs):
        raise ResourceFormatError(path, number, "a log probability is above 0")
    mass = math.fsum(math.exp(v) for v in logs if v > IMPOSSIBLE)
    if abs(mass - 1.0) > 1e-3:
        raise ResourceFormatError(path, number, f"the probabilities add up to {mass:.6f}, not 1")


def check_idf(path: PathLike) -> int:
    """Check an IDF table; returns its number of words."""
    count = 0
    for number, line in read_lines(path):
        fields = engine_split(line, " ")
        if len(fields) != 2:
            raise ResourceFormatError(path, number, f"expected 'word value', got {line!r}")
        problem = word_problem(fields[0])
        if problem is None and not _SIGNED_DECIMAL.match(fields[1]):
            problem = f"value {fields[1]!r} is not a number"
        if problem:
            raise ResourceFormatError(path, number, problem)
        count += 1
    return count


def check_stop_words(path: PathLike) -> int:
    """Check a stop-word list; returns its number of words."""
    count = 0
    for number, line in read_lines(path):
        if not line:
            raise ResourceFormatError(path, number, "empty line (it would make the empty string a stop word)")
        if line != line.strip(" \t\v\f\r"):
            raise ResourceFormatError(path, number, f"stop word {line!r} has white space around it")
        count += 1
    return count


def read_dictionary_words(path: PathLike) -> Iterator[Tuple[str, float, str]]:
    """(word, frequency, tag) of every line of a checked main dictionary."""
    for _, line in read_lines(path):
        word, freq, tag = engine_split(line, " ")
        yield word, _strtod(freq) or 0.0, tag


def read_stop_words(path: PathLike) -> List[str]:
    """The words of a stop-word list, one a line; CRLF line ends and a
    byte-order mark are taken off, so such files mean what they show."""
    return [line for _, line in read_text_lines(path)]


# --------------------------------------------------------------------------
# Before and after the native loaders: a cheap look at the files before the
# engine reads them, and, when it refuses them, the file and line to blame.


def _cannot_read(path: str, reason: str) -> ResourceFormatError:
    error = ResourceFormatError(None, None, f"cannot read {path}: {reason}")
    error.path = path
    return error


def user_dictionary_paths(user_dict_path: str) -> List[str]:
    """The files of a user-dictionary argument, split at each "|" and ";" as
    the engine splits it (an empty argument names no file)."""
    return engine_split(user_dict_path, "|;")


def check_text_file(path: str, max_line_bytes: int = MAX_RESOURCE_LINE_BYTES) -> None:
    """Check that `path` can be read as UTF-8 text with lines of at most
    `max_line_bytes` bytes, raising ResourceFormatError naming the file and
    line otherwise. Reading is chunked and done in C, so this costs a small
    fraction of what the engine spends on the same file. A pipe or device
    (process substitution, /dev/stdin) is only checked for existence, since
    what is read from it would be gone for the engine."""
    try:
        info = os.stat(path)
    except OSError as exc:
        raise _cannot_read(path, exc.strerror or str(exc)) from None
    if stat.S_ISDIR(info.st_mode):
        raise _cannot_read(path, "it is a directory")
    if not os.access(path, os.R_OK):
        raise _cannot_read(path, "permission denied")
    if not stat.S_ISREG(info.st_mode):
        return
    line = 1  # number of the first line in `pending`
    pending = b""  # the part of the file after the last LF seen
    with open_binary(path) as handle:
        while True:
            chunk = handle.read(1 << 20)
            data = pending + chunk
            cut = len(data) if not chunk else data.rfind(b"\n") + 1
            if cut == 0 and len(data) > max_line_bytes:
                raise ResourceFormatError(path, line, f"line longer than {max_line_bytes} bytes")
            complete, pending = data[:cut], data[cut:]
            _check_utf8(path, complete, line, max_line_bytes)
            line += complete.count(b"\n")
            if not chunk:
                return


def _check_utf8(path: str, data: bytes, first_line: int, max_line_bytes: int) -> None:
    try:
        data.decode("utf-8")
    except UnicodeDecodeError as exc:
        start = data.rfind(b"\n", 0, exc.start) + 1
        number = first_line + data.count(b"\n", 0, exc.start)
        raise ResourceFormatError(path, number, f"not valid UTF-8 (byte {exc.start - start + 1} of the line)") from None
    long_line = _long_line_start(data, max_line_bytes)
    if long_line >= 0:
        number = first_line + data.count(b"\n", 0, long_line)
        raise ResourceFormatError(path, number, f"line longer than {max_line_bytes} bytes")


def _long_line_start(data: bytes, max_line_bytes: int) -> int:
    """Where the first line of `data` longer than `max_line_bytes` starts, or
    -1. Each step jumps to the last line end within reach, so the scan is
    linear and takes about one step per `max_line_bytes` of data."""
    start = 0
    while len(data) - start > max_line_bytes:
        line_end = data.rfind(b"\n", start, start + max_line_bytes + 1)
        if line_end < 0:
            return start
        start = line_end + 1
    return -1


def check_before_loading(paths: Sequence[str]) -> None:
    """The cheap checks of the five resource paths (in `vivividodor.Jieba`
    order) before the engine loads them: each file exists, can be read, is
    UTF-8 and has no endless line. Raises ResourceFormatError."""
    dict_path, hmm_path, user_dict_path, idf_path, stop_word_path = paths
    for path in [dict_path, *user_dictionary_paths(user_dict_path), hmm_path, idf_path, stop_word_path]:
        if not path:
            raise _cannot_read("''", "an empty file name")
        check_text_file(path)


def _strtod(text: str) -> Optional[float]:
    """The number that starts `text` as the engine reads it, or None if no
    number does (which the engine would quietly read as 0)."""
    match = re.match(
        r"[ \t\n\v\f\r]*([+-]?(?:(?:[0-9]+(?:\.[0-9]*)?|\.[0-9]+)(?:[eE][+-]?[0-9]+)?|inf(?:inity)?|nan))",
        text,
        re.IGNORECASE,
    )
    return float(match.group(1)) if match else None


def _as_loaded(path: str) -> Iterator[TextLine]:
    """Lines as the loaders see them (a line over the limit ends them)."""
    return text_lines(path, as_loaded=True)


def _dictionary_failure(path: str) -> Optional[ResourceFormatError]:
    total = 0.0
    count = 0
    for number, text, problem in _as_loaded(path):
        if text is None:
            if problem and problem.startswith("line longer"):
                return ResourceFormatError(path, number, problem)
            continue  # an undecodable word is logged and left out, not fatal
        fields = engine_split(text, " ")
        if len(fields) != 3:
            return ResourceFormatError(
                path, number, f"{len(fields)} fields where 'word frequency tag' has 3, one space apart: {quote(text)}"
            )
        freq = _strtod(fields[1])
        if freq is None or not math.isfinite(freq) or freq <= 0:
            return ResourceFormatError(path, number, f"frequency {quote(fields[1])} is not a positive number")
        total += freq
        count += 1
    if count == 0:
        return ResourceFormatError(path, None, "the dictionary has no entry")
    if not math.isfinite(total):
        return ResourceFormatError(path, None, "the frequencies add up to more than a double holds")
    return None


def _user_dictionary_failure(path: str) -> Optional[ResourceFormatError]:
    for number, text, problem in _as_loaded(path):
        if text is None:
            return ResourceFormatError(path, number, problem or "unreadable line")
        fields = engine_split(text, " ")
        if len(fields) == 3:
            freq = re.match(r"[ \t\n\v\f\r]*([+-]?[0-9]+)", fields[1])
            if freq is None or not 0 < int(freq.group(1)) < 2**31:
                return ResourceFormatError(path, number, f"frequency {quote(fields[1])} is not a positive whole number")
    return None


def _hmm_failure(path: str) -> Optional[ResourceFormatError]:
    found = 0
    for number, text, problem in _as_loaded(path):
        if text is None:
            return ResourceFormatError(path, number, problem or "unreadable line")
        text = text.strip(" \t\n\v\f\r")
        if not text or text.startswith("#"):
            continue
        found += 1
        if found <= 5:
            fields = engine_split(text, " ")
            if len(fields) != 4:
                return ResourceFormatError(path, number, f"{len(fields)} numbers where 4 belong, one space apart")
            bad = [f for f in fields if not _is_finite_number(f)]
            if bad:
                return ResourceFormatError(path, number, f"{quote(bad[0])} is not a finite number")
        else:
            for entry in engine_split(text, ",") or [""]:
                parts = entry.split(":")
                if len(parts) != 2 or len(parts[0]) != 1 or not _is_finite_number(parts[1]):
                    return ResourceFormatError(path, number, f"bad emission entry {quote(entry)}: 'character:number'")
        if found == 9:
            return None
    return ResourceFormatError(path, None, f"the file ends after {found} of its nine lines of values")


def _is_finite_number(text: str) -> bool:
    return bool(_SIGNED_DECIMAL.match(text.strip(" \t\n\v\f\r")))


def _plain_failure(path: str) -> Optional[ResourceFormatError]:
    for number, text, problem in _as_loaded(path):
        if text is None and problem and problem.startswith("line longer"):
            return ResourceFormatError(path, number, problem)
    return None


# Words of the engine's messages that tell which kind of file failed.
_MESSAGE_KINDS = (
    ("dict", ("DICT_COLUMN_NUM", "static_node_infos_", "main dictionary")),
    ("user", ("user dictionary",)),
    ("hmm", ("STATUS_SUM", "GetLine", "LoadEmitProb", "HMM", "emission", "transition", "start probabilit")),
    ("idf", ("IDF", "idf")),
    ("stop", ("stop word", "stop-word")),
)


def locate_load_failure(paths: Sequence[str], message: str) -> Optional[ResourceFormatError]:
    """When the engine refused the five resource files with `message`, the
    first place in them that the loaders stop at, as a ResourceFormatError
    naming the file (and line, where there is one), or None when none is
    found. Files are looked at in the order the engine reads them; a message
    that names a file or speaks of one kind of file narrows the search."""
    dict_path, hmm_path, user_dict_path, idf_path, stop_word_path = paths
    candidates: List[Tuple[str, str, Callable[[str], Optional[ResourceFormatError]]]] = [
        ("dict", dict_path, _dictionary_failure),
        *(("user", p, _user_dictionary_failure) for p in user_dictionary_paths(user_dict_path)),
        ("hmm", hmm_path, _hmm_failure),
        ("idf", idf_path, _plain_failure),
        ("stop", stop_word_path, _plain_failure),
    ]
    named = [c for c in candidates if c[1] and f" {c[1]} " in f" {message} "]
    kinds = {kind for kind, words in _MESSAGE_KINDS if any(w in message for w in words)}
    if named:
        candidates = named
    elif kinds:
        candidates = [c for c in candidates if c[0] in kinds]
    for _, path, find in candidates:
        try:
            if not stat.S_ISREG(os.stat(path).st_mode):
                continue  # a pipe cannot be read a second time
            problem = find(path)
        except ResourceFormatError as exc:
            return exc
        except OSError as exc:
            return _cannot_read(path, exc.strerror or str(exc))
        if problem is not None:
            return problem
    return None
