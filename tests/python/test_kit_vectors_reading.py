"""Vectors read back from Parquet stay numpy arrays: no Python object per entry."""

import json
import tracemalloc

import numpy as np
import pyarrow as pa
import pyarrow.parquet as pq
import pytest

import vivividodor
from vivividodor_kit.cluster import MANIFEST, MODEL_FILE, read_vectors


def write_vectors(directory, parts=4, documents=5000, seed=0):
    """Parts as the indexer writes them: doc_id, then terms, term_ids and weights as lists."""
    rng = np.random.default_rng(seed)
    vocabulary = np.array([f"词{i}" for i in range(3000)], dtype=object)
    names, arrow_bytes, first = [], 0, 0
    for number in range(parts):
        lengths = rng.integers(1, 40, size=documents)
        offsets = pa.array(np.concatenate([[0], np.cumsum(lengths)]), pa.int64())
        codes = rng.integers(0, len(vocabulary), size=int(lengths.sum()))
        table = pa.table(
            {
                "doc_id": pa.array(np.arange(first, first + documents) * 2, pa.int64()),
                "terms": pa.LargeListArray.from_arrays(offsets, pa.array(vocabulary[codes].tolist(), pa.string())),
                "term_ids": pa.LargeListArray.from_arrays(offsets, pa.array(codes.astype(np.uint32))),
                "weights": pa.LargeListArray.from_arrays(offsets, pa.array(rng.random(len(codes)))),
            }
        )
        names.append(f"part-{number:05d}.parquet")
        pq.write_table(table, directory / names[-1])
        arrow_bytes += table.nbytes
        first += documents
    manifest = {"parts": names, "rows": first, "documents": 2 * first, "columns": ["terms", "term_ids"]}
    (directory / MANIFEST).write_text(json.dumps(manifest), encoding="utf-8")
    vivividodor.BM25().dump(str(directory / MODEL_FILE))
    return arrow_bytes


def test_reading_vectors_takes_less_than_twice_their_arrow_size(tmp_path):
    arrow_bytes = write_vectors(tmp_path)
    tracemalloc.start()
    try:
        vectors = read_vectors(str(tmp_path))
        _, peak = tracemalloc.get_traced_memory()
    finally:
        tracemalloc.stop()
    assert len(vectors) == 20000
    assert peak < 2 * arrow_bytes, (peak, arrow_bytes)


def test_vectors_read_by_parts_are_the_rows_written(tmp_path):
    write_vectors(tmp_path, parts=3, documents=50, seed=4)
    vectors = read_vectors(str(tmp_path))
    rows = []
    for name in json.loads((tmp_path / MANIFEST).read_text(encoding="utf-8"))["parts"]:
        rows.extend(pq.read_table(tmp_path / name).to_pylist())
    assert vectors.doc_ids.tolist() == [row["doc_id"] for row in rows]
    for number, row in enumerate(rows):
        assert vectors.vector(number) == dict(zip(row["terms"], row["weights"]))
        assert vectors.vector(number, by="id") == dict(zip(row["term_ids"], row["weights"]))
    assert vectors.terms == [t for row in rows for t in row["terms"]]


def test_an_empty_part_reads_as_no_rows(tmp_path):
    write_vectors(tmp_path, parts=1, documents=3)
    empty = pa.table(
        {
            "doc_id": pa.array([], pa.int64()),
            "terms": pa.array([], pa.large_list(pa.string())),
            "term_ids": pa.array([], pa.large_list(pa.uint32())),
            "weights": pa.array([], pa.large_list(pa.float64())),
        }
    )
    pq.write_table(empty, tmp_path / "part-00001.parquet")
    manifest = json.loads((tmp_path / MANIFEST).read_text(encoding="utf-8"))
    manifest["parts"].insert(0, "part-00001.parquet")
    (tmp_path / MANIFEST).write_text(json.dumps(manifest), encoding="utf-8")
    vectors = read_vectors(str(tmp_path))
    assert len(vectors) == 3 and vectors.indptr[0] == 0 and vectors.indptr[-1] == len(vectors.weights)
    with pytest.raises(IndexError):
        vectors.vector(3)
