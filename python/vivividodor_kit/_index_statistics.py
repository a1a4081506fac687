"""The model's statistics as the index trains it, and the snapshot that puts
them back when indexing fails midway."""

from __future__ import annotations

from typing import TYPE_CHECKING, Any, List, Optional

import numpy as np

import vivividodor

from . import models
from ._index_counting import Counts

if TYPE_CHECKING:
    from ._index_state import IndexState

_FILLER_PIECE = 1 << 16  # tokens a call: the engine copies them all into one vector


class Statistics:
    """Training of a model that only this index trains, from the counts the
    index makes anyway, instead of a `train` call a document: the engine's
    statistics are term totals, the number of documents and their total
    length, so the index writes them as model text and `load`s it. The
    lengths still go through `train`, so that the engine's own running total
    stays exact for any training after."""

    def __init__(self, b: float, k1: float):
        self.b = float(b)
        self.k1 = float(k1)
        self.documents = 0
        self.totals = np.zeros(0, dtype=np.int64)  # by vocabulary column

    @staticmethod
    def usable(b: float, k1: float) -> bool:
        """Whether b and k1 read back exactly from their shortest text (an
        exponent would go through the reader's own scaling)."""
        return all(_plain_number(float(x)) for x in (b, k1))

    def train(self, model: vivividodor.BM25, parts: List[Counts], documents: int, terms: List[str]) -> None:
        width = len(terms)
        totals = np.zeros(width, dtype=np.int64)
        for part in parts:
            if len(part.columns):
                totals += np.bincount(part.columns, weights=part.counts, minlength=width).astype(np.int64)
        # The model text cannot carry these terms as they are (the reader
        # keeps them escaped): they are trained through the engine.
        unsafe = np.fromiter(map(models.needs_escape, terms), dtype=bool, count=width)
        cumulative = np.zeros(width, dtype=np.int64)
        cumulative[: len(self.totals)] = self.totals
        cumulative += totals
        # The engine counts these terms itself; each call also adds its length.
        for column in np.flatnonzero(unsafe & (totals > 0)).tolist():
            _train_repeated(model, terms[column], int(totals[column]))
        # The rest of the length goes in as a term whose count the text then sets.
        filler_length = int(totals[~unsafe].sum())
        if filler_length:
            _train_repeated(model, terms[int(np.flatnonzero(~unsafe & (totals > 0))[0])], filler_length)
        self.documents += documents
        self.totals = cumulative
        average = float(int(cumulative.sum())) / float(self.documents)
        written = np.flatnonzero(~unsafe & (cumulative > 0)).tolist()
        counts = cumulative.tolist()
        entries = zip(map(terms.__getitem__, written), map(counts.__getitem__, written))  # none needs escaping
        model.load(models.model_text(repr(self.b), repr(self.k1), self.documents, repr(average), entries))


def _train_repeated(model: vivividodor.BM25, term: str, count: int) -> None:
    for start in range(0, count, _FILLER_PIECE):
        model.train([term] * min(_FILLER_PIECE, count - start))


def _train_counted(model: Any, parts: List[Counts], terms: List[str]) -> None:
    """Train the engine on each counted document (its terms in any order:
    training only counts them)."""
    names = np.asarray(terms, dtype=object)
    for part in parts:
        tokens = names[np.repeat(part.columns, part.counts)].tolist()
        ends = np.cumsum(part.lengths).tolist()
        start = 0
        for end in ends:
            if start < end:
                model.train(tokens[start:end])
            start = end


def train(
    model: vivividodor.BM25, statistics: Optional[Statistics], parts: List[Counts], documents: int, terms: List[str]
) -> None:
    """Train the model on counted documents (`documents` of them have
    terms): through `statistics` when the index keeps them."""
    if statistics is not None:
        statistics.train(model, parts, documents, terms)
    else:
        _train_counted(model, parts, terms)


def _plain_number(x: float) -> bool:
    text = repr(x)
    return not any(c in text for c in "eni")  # no exponent, inf or nan


class Snapshot:
    """What indexing changes, taken before it starts, so that a failed
    `fit` or `add` can put it all back. A failure while documents are being
    counted (a bad document, an interrupt) leaves the model untouched; one
    after, while it is trained, puts in `index.model` a new model holding
    the statistics from before (exact for a model only this index trains,
    and for others while they hold fewer than a million documents: a model
    text keeps the average to six decimals)."""

    def __init__(self, index: "IndexState", train: bool):
        self.terms = len(index.vocabulary)
        self.postings = index._postings
        self.documents = index._documents
        self.texts = index.texts
        self.ids, self.metadata = index.ids, index.metadata
        statistics = index._statistics
        self.statistics = (statistics.documents, statistics.totals) if statistics is not None else None
        self.model = models.ModelStats.from_model(index.model) if train else None
        self.model_trained = False  # set by the run once it starts changing the model

    def statistics_hold_model(self) -> bool:
        """Whether the model holds exactly what the index's own counts say."""
        assert self.model is not None and self.statistics is not None
        documents, totals = self.statistics
        # The model text keeps the average length to six decimals: its total may be off by that much.
        slack = 0.5 + 5e-7 * documents
        return self.model.doc_count == documents and abs(self.model.doc_length_total - int(totals.sum())) <= slack

    def restore(self, index: "IndexState") -> None:
        vocabulary = index.vocabulary
        while len(vocabulary) > self.terms:
            vocabulary.popitem()  # the newest terms: columns are given in insertion order
        index._postings = self.postings
        index._documents = self.documents
        index.texts = self.texts
        index.ids, index.metadata, index._id_positions = self.ids, self.metadata, None
        if self.statistics is not None and index._statistics is not None:
            index._statistics.documents, index._statistics.totals = self.statistics
        if self.model is not None and self.model_trained:
            if self.statistics is not None and index._statistics is not None:
                self.model.doc_length_total = int(self.statistics[1].sum())
            # A new object: loading into the old one would keep the new terms.
            index.model = self.model.to_model()
