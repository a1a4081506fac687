# Types and documentation of the native module. The module itself carries
# no docstrings and shows generated signatures (help() names positional
# parameters arg0); editors and type checkers read the explanations here.
# tests/python/test_packaging.py keeps the two in step.
"""Sparse-vector retrieval over Chinese text: `BM25` weights terms, `Jieba`
cuts text into words."""

from typing import Dict, List, overload

class BM25:
    """BM25 statistics of a corpus, learnt one document at a time, and the
    encoders that turn documents and queries into sparse vectors.

    A query vector dotted with a document vector is the document's BM25
    score, normalised by the query's total idf. Terms are `str` tokens or
    64-bit integer ids; an id is the same term as its decimal text. Every
    method holds the interpreter lock: train from one thread.
    """

    def __init__(self, b: float = 0.75, k1: float = 1.2) -> None:
        """A model with no statistics yet.

        b: length normalisation, from 0 (none) to 1 (full). Note that it
            comes first: `BM25(0.5)` sets b, not k1.
        k1: term-frequency saturation.

        No range check is made. Raises TypeError for arguments that are
        not numbers.
        """

    @overload
    def train(self, tokens: List[str], /) -> None:
        """Add one document, given as its tokens, to the statistics.

        Call once per document. Raises RuntimeError "trainning tokens_vec
        should not be empty" for an empty list, and TypeError for a list
        that mixes str and int or holds other types (the statistics are
        then unchanged).
        """

    @overload
    def train(self, token_ids: List[int], /) -> None:
        """Add one document, given as its 64-bit token ids (signed), to the
        statistics. Errors as for a list of str."""

    def load(self, model_text: str, /) -> None:
        """Set the parameters and statistics from a model's JSON text, as
        `dump` writes it: the text itself, not a file name.

        To read a file, pass its content, or use
        `vivividodor_kit.models.load_model(path)`, which reads the file and
        names it in its errors. Training after `load` goes on from the
        loaded corpus.

        Raises RuntimeError "json data should not be empty" for an empty
        text, and "load doc_count failed" (or the same for b, k1,
        doc_length_average, doc_token_frequency) when the text is not a
        model, as when it is a file name (the parser's own message is
        written to standard error first); a malformed number raises
        ValueError or IndexError ("stol", "stod").
        """

    def dump(self, path: str, /) -> None:
        """Write the model's JSON text (parameters and statistics, numbers
        to six decimals) to the file `path`, replacing it only once the new
        text is completely written.

        Raises RuntimeError "Failed to dump: Unable to open file" when the
        file cannot be written.
        """

    @overload
    def encode_document(self, tokens: List[str], /) -> Dict[str, float]:
        """The document's sparse vector: {term: BM25 term weight}, keys in
        ascending order. An empty list gives an empty dict.

        Raises RuntimeError "BM25 has not been initialized" for a non-empty
        list while the model has no trained or loaded statistics, and
        TypeError for a list of mixed or other types.
        """

    @overload
    def encode_document(self, token_ids: List[int], /) -> Dict[int, float]:
        """The document's sparse vector over token ids. Errors as for a list
        of str."""

    @overload
    def encode_query(self, tokens: List[str], /) -> Dict[str, float]:
        """The query's sparse vector: {term: idf share}, keys in ascending
        order; the weights sum to 1 unless some idf is negative (a term
        counted more often than there are documents). An empty list gives
        an empty dict.

        Raises RuntimeError "BM25 has not been initialized" for a non-empty
        list while the model has no trained or loaded statistics, and
        TypeError for a list of mixed or other types.
        """

    @overload
    def encode_query(self, token_ids: List[int], /) -> Dict[int, float]:
        """The query's sparse vector over token ids. Errors as for a list of
        str."""

class Jieba:
    """A Chinese word segmenter: a max-probability path over a dictionary
    trie, with an HMM for the stretches the dictionary cannot explain.

    `vivividodor_kit.default_paths()` gives the shipped resources in
    constructor order: `Jieba(*default_paths())`. The cuts release the
    interpreter lock, so several threads may cut with one instance.
    """

    def __init__(self, dict_path: str, hmm_path: str, user_dict_path: str, idf_path: str, stop_word_path: str) -> None:
        """Load the five resource files.

        dict_path: the dictionary, "word frequency [tag]" lines.
        hmm_path: the HMM model.
        user_dict_path: user dictionaries ("word [frequency] [tag]" lines),
            several separated by "|" or ";"; "" for none.
        idf_path: "word idf" lines.
        stop_word_path: one stop word a line.

        Raises RuntimeError with the engine's log message when a file
        cannot be opened or the dictionary or HMM model is malformed, and
        TypeError for arguments that are not strings.
        """

    def cut(self, sentence: str) -> List[str]:
        """The words of `sentence`, in order; joined they give the sentence
        back (spaces and punctuation are words of their own).

        `sentence` may also be UTF-8 bytes. Raises TypeError for other
        types, and UnicodeDecodeError when bytes that are not UTF-8 yield a
        word that cannot be decoded.
        """

    def cut_for_search(self, sentence: str) -> List[str]:
        """The words of `cut`, with the dictionary words of two and three
        characters inside a longer word inserted before it (for queries and
        search indexes): "图书馆" gives ['图书', '书馆', '图书馆'].

        Errors as for `cut`.
        """
