"""Records, and compares with a saved reference, every result of the engines
on all the text of the benchmark corpus, so that a change meant only to make
them faster can be shown to change no result at all.

    python bench/compare_outputs.py record build/compare/reference.txt
    python bench/compare_outputs.py check build/compare/reference.txt

It runs the installed `vivividodor` with the shipped resources over:
- the PKU test text, line by line (as str, and as UTF-8 bytes);
- the PKU gold text, each line with its words joined, and as written;
- the sentences of the UD GSD treebank (dev and test);
- the CMRC 2018 contexts and questions;
and writes `cut` and `cut_for_search` of each, then the BM25 weights
(`repr` of every float) of training and encoding the PKU gold words as string
tokens and as ids, and of the CMRC contexts cut into words with their
questions as queries, and the model text that `dump` writes.

The corpus is never part of the repository: it is read from --corpus-dir, or
the VIVIVIDODOR_CORPUS environment variable, or the first `shared/corpus`
found beside the repository or one of its parent directories.
"""

import argparse
import hashlib
import json
import os
import sys
import tempfile
from typing import Dict, Iterable, Iterator, List, Sequence, Tuple

from corpus import find_corpus, require_files

import vivividodor
from vivividodor_kit import default_paths

PKU_TEST = os.path.join("sighan2005-pku", "pku_test.utf8")
PKU_GOLD = os.path.join("sighan2005-pku", "pku_test_gold.utf8")
UD_PARTS = [os.path.join("ud-gsdsimp", f"zh_gsdsimp-ud-{part}.conllu") for part in ("dev", "test")]
CMRC = os.path.join("cmrc2018", "cmrc2018_trial.json")
NEEDED = [PKU_TEST, PKU_GOLD, *UD_PARTS, CMRC]


def read_lines(path: str) -> List[str]:
    with open(path, encoding="utf-8", newline="") as text:
        return [line[:-1] if line.endswith("\n") else line for line in text]


def gold_documents(corpus: str) -> List[List[str]]:
    return [line.split() for line in read_lines(os.path.join(corpus, PKU_GOLD))]


def ud_sentences(corpus: str) -> List[str]:
    sentences = []
    for part in UD_PARTS:
        for line in read_lines(os.path.join(corpus, part)):
            if line.startswith("# text = "):
                sentences.append(line[len("# text = ") :])
    return sentences


def cmrc_texts(corpus: str) -> Tuple[List[str], List[str]]:
    with open(os.path.join(corpus, CMRC), encoding="utf-8") as source:
        data = json.load(source)
    contexts, questions = [], []
    for article in data["data"]:
        for paragraph in article["paragraphs"]:
            contexts.append(paragraph["context"])
            questions.extend(qa["question"] for qa in paragraph["qas"])
    return contexts, questions


def texts(corpus: str) -> Iterator[Tuple[str, Sequence[object]]]:
    pku = read_lines(os.path.join(corpus, PKU_TEST))
    yield "pku_test", pku
    yield "pku_test_bytes", [line.encode("utf-8") for line in pku]
    gold = read_lines(os.path.join(corpus, PKU_GOLD))
    yield "pku_gold_joined", ["".join(line.split()) for line in gold]
    yield "pku_gold_spaced", gold
    yield "ud_sentences", ud_sentences(corpus)
    contexts, questions = cmrc_texts(corpus)
    yield "cmrc_contexts", contexts
    yield "cmrc_questions", questions


def floats(weights: Dict[object, float]) -> str:
    return " ".join(f"{key!r}:{value!r}" for key, value in weights.items())


def bm25_records(name: str, documents: List[List[object]], queries: Iterable[List[object]]) -> Iterator[str]:
    model = vivividodor.BM25(0.75, 1.2)
    for document in documents:
        if document:
            model.train(document)
    with tempfile.TemporaryDirectory() as scratch:
        path = os.path.join(scratch, "model.json")
        model.dump(path)
        with open(path, encoding="utf-8") as dumped:
            yield f"{name}\tdump\t{dumped.read()}"
    for i, document in enumerate(documents):
        yield f"{name}\tdocument\t{i}\t{floats(model.encode_document(document))}"
    for i, query in enumerate(queries):
        yield f"{name}\tquery\t{i}\t{floats(model.encode_query(query))}"


def records(corpus: str) -> Iterator[str]:
    tokenizer = vivividodor.Jieba(*default_paths())
    for section, lines in texts(corpus):
        for method in ("cut", "cut_for_search"):
            cut = getattr(tokenizer, method)
            for i, line in enumerate(lines):
                yield f"{section}\t{method}\t{i}\t" + "\x1f".join(cut(line))

    gold = gold_documents(corpus)
    yield from bm25_records("bm25_gold_str", gold, gold)
    vocabulary: Dict[str, int] = {}
    for document in gold:
        for word in document:
            vocabulary.setdefault(word, len(vocabulary) * 7919 - 50000)
    ids = [[vocabulary[word] for word in document] for document in gold]
    yield from bm25_records("bm25_gold_ids", ids, ids)
    contexts, questions = cmrc_texts(corpus)
    yield from bm25_records(
        "bm25_cmrc", [tokenizer.cut_for_search(c) for c in contexts], [tokenizer.cut(q) for q in questions]
    )


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("action", choices=("record", "check"))
    parser.add_argument("reference", help="the file of recorded results")
    parser.add_argument("--corpus-dir", help="the corpus directory (default: see above)")
    parser.add_argument("--show", type=int, default=5, help="differences to print (check)")
    args = parser.parse_args()

    corpus = find_corpus(args.corpus_dir)
    require_files(corpus, NEEDED)
    digest = hashlib.sha256()
    current = []
    for record in records(corpus):
        # One result a line: escape the line ends that cut words may hold.
        record = record.replace("\\", "\\\\").replace("\n", "\\n").replace("\r", "\\r")
        digest.update(record.encode("utf-8", "surrogateescape") + b"\n")
        current.append(record)

    if args.action == "record":
        os.makedirs(os.path.dirname(os.path.abspath(args.reference)), exist_ok=True)
        with open(args.reference, "w", encoding="utf-8", newline="") as out:
            out.write("\n".join(current) + "\n")
        print(f"recorded {len(current)} results from {corpus} in {args.reference}, sha256 {digest.hexdigest()}")
        return

    with open(args.reference, encoding="utf-8", newline="") as saved:
        reference = saved.read().split("\n")[:-1]
    differences = [
        i
        for i in range(max(len(reference), len(current)))
        if i >= len(reference) or i >= len(current) or reference[i] != current[i]
    ]
    for i in differences[: args.show]:
        print(f"result {i} differs:")
        print(f"  reference: {reference[i][:300] if i < len(reference) else '(none)'}")
        print(f"  now:       {current[i][:300] if i < len(current) else '(none)'}")
    if differences:
        sys.exit(f"{len(differences)} of {len(current)} results differ from {args.reference}")
    print(f"all {len(current)} results equal the reference, sha256 {digest.hexdigest()}")


if __name__ == "__main__":
    main()
