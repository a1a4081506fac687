"""Pure-Python companion of the `vivividodor` module: the shipped default
resources, a builder for new ones, retrieval helpers and the `vivividodor`
command.

    import vivividodor
    from vivividodor_kit import default_paths

    jieba = vivividodor.Jieba(*default_paths())
    jieba.cut("今天天气很好")
"""

from importlib import metadata as _metadata

from .builder import (
    BuildOptions,
    BuildReport,
    LineProblem,
    Problems,
    build_from_corpus,
    build_from_frequencies,
    check_resources,
)
from .errors import (
    BuildError,
    ClusterError,
    CorpusError,
    IndexFormatError,
    InputError,
    MilvusDatabaseError,
    ModelFileError,
    PruningError,
    ReplaceError,
    ResourceCheckError,
    ResourceFormatError,
    ResourceLoadError,
    VivividodorError,
)
from .index import Hit, SparseIndex
from .models import ModelStats, load_model, merge_models, merge_stats, sparse_dot
from .paths import ResourcePaths, default_paths, resource_paths
from .pruning import PruningRules
from .resource_dir import verify_resources
from .stopwords import builtin_stop_words
from .term_options import TermOptions
from .tokenizer import Tokenizer, is_term, normalize_term, whitespace_tokens

try:
    __version__ = _metadata.version("vivividodor")
except _metadata.PackageNotFoundError:  # run from a source tree that was never installed
    __version__ = "0+unknown"

__all__ = [
    "__version__",
    "BuildError",
    "BuildOptions",
    "BuildReport",
    "ClusterError",
    "CorpusError",
    "Hit",
    "IndexFormatError",
    "InputError",
    "LineProblem",
    "Problems",
    "PruningError",
    "PruningRules",
    "MilvusDatabaseError",
    "ModelFileError",
    "ModelStats",
    "ReplaceError",
    "ResourceCheckError",
    "ResourceFormatError",
    "ResourceLoadError",
    "ResourcePaths",
    "SparseIndex",
    "TermOptions",
    "Tokenizer",
    "VivividodorError",
    "build_from_corpus",
    "build_from_frequencies",
    "builtin_stop_words",
    "check_resources",
    "default_paths",
    "is_term",
    "normalize_term",
    "load_model",
    "merge_models",
    "merge_stats",
    "resource_paths",
    "sparse_dot",
    "verify_resources",
    "whitespace_tokens",
]
