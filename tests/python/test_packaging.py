"""What the installation ships: the native module's stub, which says what
the module does, the companion's type marker, version and licence, and not
the maintainers' scripts."""

import ast
import re
from importlib import metadata
from pathlib import Path

import vivividodor
import vivividodor_kit
from vivividodor_kit.cli import main

STUB = Path(vivividodor.__file__).with_name("vivividodor.pyi")


def stub_signatures():
    """ "method(self: vivividodor.Class, ...) -> result" for each stub
    definition, in the form of the module's generated signatures."""
    signatures = {}
    for cls in ast.parse(STUB.read_text(encoding="utf-8")).body:
        if not isinstance(cls, ast.ClassDef):
            continue
        for function in cls.body:
            assert isinstance(function, ast.FunctionDef)
            args = function.args
            every = args.posonlyargs + args.args
            defaults = [None] * (len(every) - len(args.defaults)) + args.defaults
            parts = []
            for arg, default in zip(every, defaults):
                if arg.arg == "self":
                    parts.append(f"self: vivividodor.{cls.name}")
                    continue
                text = f"{arg.arg}: {ast.unparse(arg.annotation)}"
                parts.append(text if default is None else f"{text} = {ast.unparse(default)}")
            text = f"{function.name}({', '.join(parts)}) -> {ast.unparse(function.returns)}"
            signatures.setdefault((cls.name, function.name), []).append(text)
    return signatures


def module_signatures():
    signatures = {}
    for cls in (vivividodor.BM25, vivividodor.Jieba):
        for name, member in vars(cls).items():
            doc = getattr(member, "__doc__", None) or ""
            if name.startswith("__") and name != "__init__" or "(self: vivividodor." not in doc:
                continue
            lines = re.findall(rf"^(?:\d+\. )?({name}\(self: .*)$", doc, re.M)
            signatures[(cls.__name__, name)] = lines
    return signatures


def test_the_stub_is_installed_beside_the_module_and_matches_every_overload():
    assert STUB.is_file()
    assert stub_signatures() == module_signatures()


def test_the_companion_declares_its_types_and_version(capsys):
    package = Path(vivividodor_kit.__file__).parent
    assert (package / "py.typed").is_file()
    assert vivividodor_kit.__version__ == metadata.version("vivividodor")
    assert re.match(r"\d+\.\d+", vivividodor_kit.__version__)
    assert main(["--version"]) == 0
    assert capsys.readouterr().out == f"vivividodor {vivividodor_kit.__version__}\n"


def test_the_installation_has_the_licence_and_not_the_regeneration_scripts():
    files = [str(f) for f in metadata.files("vivividodor") or []]
    assert any(f.endswith("licenses/LICENSE") or f.endswith(".dist-info/LICENSE") for f in files)
    assert "vivividodor-stubs/__init__.pyi" in files
    assert not [f for f in files if "regenerate" in f]
    assert not list((Path(vivividodor_kit.__file__).parent / "resources").glob("regenerate.*"))
