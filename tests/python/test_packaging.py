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


def stub_classes():
    return [c for c in ast.parse(STUB.read_text(encoding="utf-8")).body if isinstance(c, ast.ClassDef)]


def stub_signatures():
    """ "method(self: vivividodor.Class, ...) -> result" for each stub
    definition, in the form of the module's generated signatures. A
    positional-only parameter has a telling name in the stub; the module
    names it by its position (arg0), and a caller cannot tell the two apart."""
    signatures = {}
    for cls in stub_classes():
        for function in cls.body:
            if isinstance(function, ast.Expr):  # the class's docstring
                continue
            assert isinstance(function, ast.FunctionDef)
            args = function.args
            every = args.posonlyargs + args.args
            defaults = [None] * (len(every) - len(args.defaults)) + args.defaults
            parts = []
            for position, (arg, default) in enumerate(zip(every, defaults)):
                if arg.arg == "self":
                    parts.append(f"self: vivividodor.{cls.name}")
                    continue
                name = f"arg{position - 1}" if arg in args.posonlyargs else arg.arg
                text = f"{name}: {ast.unparse(arg.annotation)}"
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


def test_the_stub_explains_every_class_and_method_while_the_module_carries_no_docstrings():
    classes = stub_classes()
    assert sorted(c.name for c in classes) == sorted(n for n in vars(vivividodor) if not n.startswith("_"))
    assert ast.get_docstring(ast.parse(STUB.read_text(encoding="utf-8")))
    for cls in classes:
        assert ast.get_docstring(cls), cls.name
        for function in cls.body[1:]:
            assert isinstance(function, ast.FunctionDef)
            assert ast.get_docstring(function), f"{cls.name}.{function.name}"
            assert all(a.arg == "self" or not re.fullmatch(r"arg\d+", a.arg) for a in function.args.posonlyargs)
    assert vivividodor.__doc__ is None
    for cls in (vivividodor.BM25, vivividodor.Jieba):
        assert cls.__doc__ is None
        for name in ("__init__", "cut", "train", "load", "dump", "encode_document", "encode_query"):
            method = vars(cls).get(name)
            if method is not None:  # only the generated signatures
                assert re.fullmatch(r"(?:\d+\. )?\w+\(self: .*\) -> .*", method.__doc__.strip().splitlines()[-1])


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
