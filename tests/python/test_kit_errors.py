"""The companion's exceptions: one root, each beside the built-in base it always had."""

import pytest

import vivividodor_kit
from vivividodor_kit import VivividodorError
from vivividodor_kit.cli import main


@pytest.mark.parametrize(
    "name, base",
    [
        ("BuildError", Exception),
        ("ClusterError", RuntimeError),
        ("CorpusError", ValueError),
        ("IndexFormatError", ValueError),
        ("InputError", Exception),
        ("ModelFileError", ValueError),
        ("PruningError", ValueError),
        ("ReplaceError", OSError),
        ("ResourceCheckError", Exception),
        ("ResourceFormatError", ValueError),
        ("ResourceLoadError", RuntimeError),
    ],
)
def test_every_error_is_exported_under_the_root_and_keeps_its_base(name, base):
    error = getattr(vivividodor_kit, name)
    assert name in vivividodor_kit.__all__
    assert issubclass(error, VivividodorError) and issubclass(error, base)


def test_the_old_module_paths_still_name_the_same_classes():
    from vivividodor_kit import _native, builder, cluster, formats, index, models, pruning, resource_dir

    assert formats.ResourceFormatError is vivividodor_kit.ResourceFormatError
    assert _native.ResourceLoadError is vivividodor_kit.ResourceLoadError
    assert builder.InputError is vivividodor_kit.InputError
    assert cluster.CorpusError is vivividodor_kit.CorpusError
    assert index.IndexFormatError is vivividodor_kit.IndexFormatError
    assert models.ModelFileError is vivividodor_kit.ModelFileError
    assert pruning.PruningError is vivividodor_kit.PruningError
    assert resource_dir.ReplaceError is vivividodor_kit.ReplaceError


def test_the_command_reports_any_of_them_as_one_line(tmp_path, capsys):
    # IndexFormatError reaches the command's one catch of the root.
    (tmp_path / "index.json").write_text("{}", encoding="utf-8")
    code = main(["search", "--index", str(tmp_path), "query"])
    err = capsys.readouterr().err
    assert code == 1
    assert err.count("\n") == 1 and err.startswith("vivividodor: error: ") and "index.json" in err
