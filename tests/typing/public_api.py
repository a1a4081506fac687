"""Uses the whole public API once, for the type checker (tests/run runs mypy
over this file): a change of a signature or of the stub shows here first.
It also runs: `python3 tests/typing/public_api.py` builds into a temporary
folder and prints a few results."""

import tempfile
from pathlib import Path
from typing import Any, Callable, Dict, List

import vivividodor
import vivividodor_kit
from vivividodor_kit import (
    BuildError,
    BuildOptions,
    BuildReport,
    Hit,
    InputError,
    LineProblem,
    Problems,
    ResourceCheckError,
    ResourceFormatError,
    ResourcePaths,
    SparseIndex,
    TermOptions,
    Tokenizer,
    build_from_corpus,
    build_from_frequencies,
    builtin_stop_words,
    check_resources,
    default_paths,
    is_term,
    resource_paths,
    sparse_dot,
    verify_resources,
    whitespace_tokens,
)
from vivividodor_kit.cli import main as command


def native(folder: Path) -> None:
    model = vivividodor.BM25()
    vivividodor.BM25(0.5, k1=2.0)
    model.train(["北京", "天气"])
    model.train([7, 7, -3])
    documents: Dict[str, float] = model.encode_document(["北京"])
    ids: Dict[int, float] = model.encode_query([7])
    queries: Dict[str, float] = model.encode_query(["天气", "北京"])
    path = str(folder / "model.json")
    model.dump(path)
    vivividodor.BM25().load(Path(path).read_text(encoding="utf-8"))
    jieba = vivividodor.Jieba(*default_paths())
    words: List[str] = jieba.cut("今天天气很好") + jieba.cut_for_search(sentence="北京大学")
    named = vivividodor.Jieba(
        dict_path=default_paths().dict_path,
        hmm_path=default_paths().hmm_path,
        user_dict_path="",
        idf_path=default_paths().idf_path,
        stop_word_path=default_paths().stop_word_path,
    )
    print(documents, ids, queries, words, named.cut("北京"))


def companion(folder: Path) -> None:
    version: str = vivividodor_kit.__version__
    paths: ResourcePaths = default_paths()
    tokenize = Tokenizer(paths, search=True, drop_stop_words=True)
    terms: List[str] = tokenize("北京的天气") + tokenize.cut("北京") + whitespace_tokens("a b")
    keep: bool = is_term("北京")
    index = SparseIndex(Tokenizer(), vivividodor.BM25(), b=0.75, k1=1.2)
    term_options = TermOptions(mode="words+bigrams", fold="simplified", paths=paths)
    described: Dict[str, Any] = term_options.to_dict()
    folded: Callable[[str], List[str]] = TermOptions.from_dict(described).replace(search=True).build()
    mixed = Tokenizer(mode="words+bigrams", fold="traditional")
    print(folded("頭髮"), mixed.term_options == Tokenizer(options=mixed.term_options).term_options, SparseIndex())
    count: int = index.fit(["今天北京天气晴朗", "昨晚的足球比赛很精彩"])
    index.add(["北京的足球比赛"])
    hits: List[Hit] = index.search("北京足球", top_k=2)
    score: float = sparse_dot(index.query_vector("北京"), {"北京": 1.0})
    stops: List[str] = builtin_stop_words()

    corpus = folder / "corpus.txt"
    corpus.write_text("北京 天气 很 好\n我们 喜欢 北京\n", encoding="utf-8")
    frequencies = folder / "words.txt"
    frequencies.write_text("北京 3\n天气 2\n", encoding="utf-8")
    options = BuildOptions(min_frequency=1, smoothing=0.5, skip_bad_lines=True, report=print)
    report: BuildReport = build_from_corpus(corpus, folder / "a", options, idf_unit="document")
    build_from_corpus([str(corpus)], folder / "b", corpus_format="text", check=False, progress=False)
    other: BuildReport = build_from_frequencies(frequencies, folder / "c", min_frequency=0)
    skipped: List[LineProblem] = report.skipped
    summary: str = other.summary()
    check_resources(report.paths)
    verify_resources(folder / "a")
    built: ResourcePaths = resource_paths(folder / "a")
    problems = Problems(skip=True, report=print)
    problems.add(corpus, 1, "an example")
    try:
        build_from_frequencies(corpus, folder / "d")
    except InputError as exc:
        first: LineProblem = exc.problems[0]
        print(first.path, first.line, first.message)
    except (ResourceCheckError, BuildError, ResourceFormatError) as exc:
        print(exc)
    code: int = command(["--version"])
    print(version, terms, keep, count, hits, score, len(stops), skipped, summary, built, code)


def main() -> None:
    with tempfile.TemporaryDirectory() as folder:
        native(Path(folder))
        companion(Path(folder))


if __name__ == "__main__":
    main()
