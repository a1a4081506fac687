"""Rules that turn a word-frequency list into a dictionary that cuts text the
way a reader does.

Word lists made for input methods keep whole phrases as entries (经济发展,
这部电影, 我的), because typing them in one go is handy. A segmenter that
maximises the summed log probability of its words then keeps those phrases
whole, where a reader sees two words. The rules here work on any list of
(word, frequency) pairs:

- compounds: an entry that splits entirely into other entries of two or more
  characters is a phrase of known words (经济发展 = 经济 + 发展) and goes;
- weak entries: an entry whose log probability is not at least a margin
  above that of its best split into other entries (新的, 他说) goes, since a
  reader would see the parts and the cut would rarely need the whole; entries
  of three or more characters need a wider margin than those of two;
- numeral phrases: a numeral followed by a measure word (三个, 一年) and a
  demonstrative followed by a numeral (这一) go, since readers count and
  point with two words; a measure word is a character that follows many
  numerals in the list's two-character entries, so 一定 or 一些 stay, and
  a pair far more frequent than its measure word after all the other
  numerals together has a meaning of its own and stays (一样, 一起); a
  longer entry that is itself a counted phrase goes too (五十岁, 第一次,
  这几天, 在这一), since the longer margin would otherwise keep it whole,
  while idioms and names that merely hold a numeral stay (五颜六色, 八路军,
  进一步);
- the character model is trained on the words that stay, with single
  characters given a set share of the weight, not on the phrases: about
  half of running text is one-character words, and a little more than that
  suits the model, which only sees the stretches the dictionary leaves;
- full-width digits and Latin letters (０-９, Ａ-Ｚ, ａ-ｚ) get emissions that
  make a run of them one word, the way the engine's rule groups a run of
  ASCII letters and digits, instead of one word a character.

Everything else, traditional forms included, stays as the list gives it.
"""

from __future__ import annotations

import math
from dataclasses import dataclass, field
from typing import AbstractSet, Dict, Iterable, List, Mapping, Optional, Tuple

from .errors import PruningError
from .formats import B, E, HmmParameters, M, S

# Defaults chosen on segmentation sets held apart from the shipped data (see
# the README's accuracy paragraph): a word of two characters stays only if it
# is at least e**DEFAULT_MARGIN times as likely as its best split, a longer
# one e**DEFAULT_LONG_MARGIN times; single characters carry this share of the
# model's training weight.
DEFAULT_MARGIN = 4.5
DEFAULT_LONG_MARGIN = 7.0
DEFAULT_SINGLE_SHARE = 0.8
# A character that follows at least this many of the numerals in two-character
# entries counts as a measure word or unit (个, 年, 次 and the like).
DEFAULT_MEASURE_NUMERALS = 4
# A numeral and measure word at least this many times as frequent as the
# measure word after every other numeral together is a word (一样, 一起, 一下).
DEFAULT_NUMERAL_WORD_RATIO = 8.0

# Characters that count (一 to 十, 两, 几, traditional forms included) and
# characters that point (这, 那, 每, 各, 某, 哪), for the numeral rule.
NUMERALS = "一二三四五六七八九十两兩几幾"
DEMONSTRATIVES = "这這那每各某哪"

FULL_WIDTH_DIGITS = "".join(chr(c) for c in range(0xFF10, 0xFF1A))
FULL_WIDTH_LETTERS = "".join(chr(c) for c in range(0xFF21, 0xFF3B)) + "".join(chr(c) for c in range(0xFF41, 0xFF5B))
FULL_WIDTH_ALNUM = FULL_WIDTH_DIGITS + FULL_WIDTH_LETTERS


@dataclass(frozen=True)
class PruningRules:
    """Which rules to apply and with what parameters.

    `drop_compounds`: drop entries that split entirely into other entries of
    two or more characters. `margin`: drop entries of two characters whose
    natural-log probability is less than `margin` above their best split
    (None: keep them all). `long_margin`: the same for longer entries (None:
    `margin`); a longer entry has more ways to be a phrase of its pieces, so
    it must stand out more. `single_share`: the share of the character
    model's training weight carried by one-character words (None: as the
    list gives it).
    `full_width`: give full-width digits and letters the emissions that keep a
    run of them together. `transfer`: hand the frequency of a dropped entry
    on to the pieces of its best split. `measure_numerals`: drop a numeral
    followed by a character that follows at least this many numerals in the
    list's two-character entries, and a demonstrative followed by a numeral
    (None: keep them). `numeral_word_ratio`: keep a numeral with a measure
    word that is at least this many times as frequent as the measure word
    after all the other numerals together (None: drop them all).
    `longer_numeral_phrases`: with `measure_numerals`, drop longer entries
    that are counted phrases as well: numerals and a measure word, maybe after
    第 or a demonstrative (五十岁, 第一次, 这几天), or a demonstrative with
    numerals at the end (在这一).
    """

    drop_compounds: bool = True
    margin: Optional[float] = DEFAULT_MARGIN
    long_margin: Optional[float] = DEFAULT_LONG_MARGIN
    single_share: Optional[float] = DEFAULT_SINGLE_SHARE
    full_width: bool = True
    transfer: bool = True
    measure_numerals: Optional[int] = DEFAULT_MEASURE_NUMERALS
    numeral_word_ratio: Optional[float] = DEFAULT_NUMERAL_WORD_RATIO
    longer_numeral_phrases: bool = True

    def __post_init__(self) -> None:
        if self.measure_numerals is not None and not (
            isinstance(self.measure_numerals, int)
            and not isinstance(self.measure_numerals, bool)
            and self.measure_numerals >= 1
        ):
            raise PruningError(
                f"the number of numerals that makes a measure word must be a whole number of 1 or more, "
                f"not {self.measure_numerals!r}"
            )
        if not isinstance(self.longer_numeral_phrases, bool):
            raise PruningError(f"longer_numeral_phrases must be True or False, not {self.longer_numeral_phrases!r}")
        ratio = self.numeral_word_ratio
        if ratio is not None and not (
            isinstance(ratio, (int, float)) and not isinstance(ratio, bool) and math.isfinite(ratio) and ratio > 0
        ):
            raise PruningError(f"the numeral word ratio must be a finite number above 0, not {ratio!r}")
        for name, value in (("margin", self.margin), ("long margin", self.long_margin)):
            if value is not None and not (isinstance(value, (int, float)) and math.isfinite(value)):
                raise PruningError(f"the {name} must be a finite number, not {value!r}")
        if self.single_share is not None and not (
            isinstance(self.single_share, (int, float)) and 0 < self.single_share < 1
        ):
            raise PruningError(
                f"the share of single characters must be between 0 and 1 (exclusive), not {self.single_share!r}"
            )


@dataclass
class PruningReport:
    """What the rules did: the words dropped by each rule, in input order."""

    compounds: List[str] = field(default_factory=list)
    weak: List[str] = field(default_factory=list)
    numeral: List[str] = field(default_factory=list)

    def summary(self) -> str:
        return (
            f"{len(self.compounds)} compounds, {len(self.numeral)} numeral phrases "
            f"and {len(self.weak)} weak entries dropped"
        )


def numeral_phrases(
    words: Iterable[str],
    measure_numerals: int,
    longer: bool = False,
    counts: Optional[Mapping[str, float]] = None,
    word_ratio: Optional[float] = None,
) -> List[str]:
    """The two-character entries of `words` that are a numeral and a measure
    word (a character, itself no numeral, that follows at least
    `measure_numerals` numerals in these entries) or a demonstrative and a
    numeral, in input order; with `longer`, also the longer entries that are
    counted phrases (see `is_counted_phrase`). Given `counts` and
    `word_ratio`, a numeral and measure word at least `word_ratio` times as
    frequent as the same measure word after all the other numerals together
    is left out: it is a word of its own (一样, 一起)."""
    words = list(words)
    numerals: Dict[str, set] = {}
    for word in words:
        if len(word) == 2 and word[0] in NUMERALS and word[1] not in NUMERALS:
            numerals.setdefault(word[1], set()).add(word[0])
    measures = {c for c, before in numerals.items() if len(before) >= measure_numerals}

    def is_word(pair: str) -> bool:
        if counts is None or word_ratio is None or pair[0] not in NUMERALS:
            return False
        others = math.fsum(counts.get(n + pair[1], 0.0) for n in numerals[pair[1]] if n != pair[0])
        return counts.get(pair, 0.0) >= word_ratio * others

    def counted_pair(word: str) -> bool:
        first, second = word[0], word[1]
        return (first in NUMERALS and second in measures) or (first in DEMONSTRATIVES and second in NUMERALS)

    return [
        w
        for w in words
        if (len(w) == 2 and counted_pair(w) and not is_word(w))
        or (longer and len(w) > 2 and is_counted_phrase(w, measures))
    ]


def is_counted_phrase(word: str, measures: AbstractSet[str]) -> bool:
    """Whether `word` counts or points and says nothing else: numerals and
    then one measure word, maybe after 第 or a demonstrative (五十岁, 第一次,
    每一步, 这几天), or any beginning and then a demonstrative with numerals
    (在这一). An idiom or name that merely holds a numeral is no such phrase
    (五颜六色, 八路军, 进一步, 十字架)."""
    before_numerals = word.rstrip(NUMERALS)
    if before_numerals != word and before_numerals.endswith(tuple(DEMONSTRATIVES)):
        return True
    start = 1 if word[0] == "第" or word[0] in DEMONSTRATIVES else 0
    middle = word[start:-1]
    return middle != "" and middle.strip(NUMERALS) == "" and word[-1] in measures


def is_compound(word: str, words: Mapping[str, float]) -> bool:
    """Whether `word` splits, in at least two pieces, entirely into entries of
    `words` that are each two or more characters long."""
    n = len(word)
    if n < 4:
        return False
    reachable = [False] * (n + 1)
    reachable[0] = True
    for end in range(2, n + 1):
        for start in range(0, end - 1):
            if reachable[start] and not (start == 0 and end == n) and word[start:end] in words:
                reachable[end] = True
                break
    return reachable[n]


def best_split_pieces(word: str, weights: Mapping[str, float], unknown: float) -> Tuple[float, List[str]]:
    """The largest summed weight of a cut of `word` into two or more pieces,
    each an entry of `weights` or a single character (scored `unknown` when
    it is no entry), and the pieces: the score the dictionary cut would give
    the parts."""
    n = len(word)
    best = [-math.inf] * (n + 1)
    back = [0] * (n + 1)
    best[0] = 0.0
    for end in range(1, n + 1):
        for start in range(0, end):
            if best[start] == -math.inf or (start == 0 and end == n):
                continue
            weight = weights.get(word[start:end])
            if weight is None:
                if end - start > 1:
                    continue
                weight = unknown
            if best[start] + weight > best[end]:
                best[end] = best[start] + weight
                back[end] = start
    pieces: List[str] = []
    end = n
    while end > 0 and best[n] > -math.inf:
        pieces.append(word[back[end] : end])
        end = back[end]
    return best[n], pieces[::-1]


def best_split(word: str, weights: Mapping[str, float], unknown: float) -> float:
    """The score of `best_split_pieces`."""
    return best_split_pieces(word, weights, unknown)[0]


def prune(counts: Mapping[str, float], rules: PruningRules = PruningRules()) -> Tuple[Dict[str, float], PruningReport]:
    """Apply the dropping rules to a word-frequency mapping; returns the
    entries that stay, in input order, with their frequencies.

    Entries with frequency 0 or less are left out. Weights are natural logs
    of each frequency's share of the total, as the engine computes them. The
    weak-entry rule goes from shorter to longer words and measures each split
    against the entries kept so far, so a word is never dropped in favour of
    pieces that are themselves gone. With `rules.transfer`, the frequency of
    every dropped entry is added to the pieces of its best split among the
    entries that stay: in running text, its occurrences are theirs."""
    positive = {w: f for w, f in counts.items() if f > 0}
    report = PruningReport()
    if not positive:
        return positive, report
    if rules.drop_compounds:
        report.compounds = [w for w in positive if is_compound(w, positive)]
        for word in report.compounds:
            del positive[word]
    if rules.measure_numerals is not None:
        report.numeral = numeral_phrases(
            positive, rules.measure_numerals, rules.longer_numeral_phrases, positive, rules.numeral_word_ratio
        )
        for word in report.numeral:
            del positive[word]
    log_total = math.log(math.fsum(positive.values()))
    weights = {w: math.log(f) - log_total for w, f in positive.items()}
    unknown = min(weights.values())
    kept: Dict[str, float] = {}
    kept_weights: Dict[str, float] = {}
    weak = set()
    long_margin = rules.margin if rules.long_margin is None else rules.long_margin
    for word in sorted(positive, key=len):
        margin = rules.margin if len(word) == 2 else long_margin
        if (
            rules.margin is not None  # no margin: the rule is off
            and margin is not None
            and len(word) > 1
            and weights[word] - best_split(word, kept_weights, unknown) < margin
        ):
            weak.add(word)
            continue
        kept[word] = positive[word]
        kept_weights[word] = weights[word]
    report.weak = [w for w in positive if w in weak]
    if rules.transfer:
        for word in report.compounds + report.numeral + report.weak:
            for piece in best_split_pieces(word, kept_weights, unknown)[1]:
                if piece in kept:
                    kept[piece] += counts[word]
    return {w: kept[w] for w in counts if w in kept}, report


def single_character_weights(counts: Mapping[str, float], share: Optional[float]) -> Tuple[float, float, float]:
    """(factor for one-character words, their weight after it, the weight of
    the longer words): the factor gives single characters `share` of the
    total, or 1 when `share` is None or there is nothing to scale."""
    single = math.fsum(f for w, f in counts.items() if len(w) == 1 and f > 0)
    longer = math.fsum(f for w, f in counts.items() if len(w) > 1 and f > 0)
    if share is None or single == 0 or longer == 0:
        return 1.0, single, longer
    factor = share / (1 - share) * longer / single
    return factor, single * factor, longer


def with_full_width_emissions(model: HmmParameters, characters: Iterable[str] = FULL_WIDTH_ALNUM) -> HmmParameters:
    """Give each of `characters` the emissions of a character that stands
    inside longer words and never alone, so that a run of them comes out as
    one word, like a run of ASCII letters and digits does by the engine's
    rule: in B and E the lower of the two states' median emissions, in M that
    level raised by enough to make one long word likelier than the same run
    cut in shorter words (plus a tenth), and in S the same gap below both that
    level and the smallest emission of S. A Chinese character that often ends
    words may still join the run's end, when the model gives it a strong
    enough E (with the shipped model it does not: １９９８年 is cut as
    １９９８ / 年, like 1998年 by the engine's rule); a run is never cut one
    character at a time."""
    chosen = set(characters)
    emissions = [dict(e) for e in model.emissions]
    others = [sorted(v for c, v in e.items() if c not in chosen) for e in emissions]
    if not all(others):
        return model
    t = model.transitions
    level = min(others[B][len(others[B]) // 2], others[E][len(others[E]) // 2])
    # A run of n in one word scores 2 * gap more in emissions than the same
    # run cut in two words; the gap must outweigh the moves that the cut saves,
    # whatever the lengths of the two words (both 2, one 2, both 3 or more).
    saved = max(
        2 * t[B][E] + t[E][B] - t[B][M] - t[M][M] - t[M][E],
        t[B][E] + t[E][B] - 2 * t[M][M],
        t[B][M] + t[M][E] + t[E][B] - 3 * t[M][M],
    )
    gap = max(0.0, saved / 2) + 0.1
    levels = {B: level, E: level, M: level + gap, S: min(others[S][0], level) - gap}
    # Only the differences between the states matter inside a run: lower all
    # four together until the class holds at most 1% of any state, then
    # scale the other characters into the rest, so the gaps stay exact.
    count = len(chosen)
    top = max(math.log(count) + value for value in levels.values())
    lower = max(0.0, top - math.log(0.01))
    for state, value in levels.items():
        value -= lower
        kept = {c: v for c, v in emissions[state].items() if c not in chosen}
        rest = math.log1p(-count * math.exp(value)) - math.log(math.fsum(math.exp(v) for v in kept.values()))
        emissions[state] = {c: v + rest for c, v in kept.items()}
        emissions[state].update(dict.fromkeys(chosen, value))
    return HmmParameters(model.start, model.transitions, emissions)
