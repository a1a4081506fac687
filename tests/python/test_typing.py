"""The installed stub of the native module says what the module does."""

import ast
import re
from pathlib import Path

import vivividodor
import vivividodor_kit

STUB = Path(vivividodor.__file__).with_name("vivividodor.pyi")


def stub_signatures():
    """"method(self: vivividodor.Class, ...) -> result" for each stub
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


def test_the_companion_declares_its_types_and_version():
    package = Path(vivividodor_kit.__file__).parent
    assert (package / "py.typed").is_file()
    assert re.match(r"\d+\.\d+", vivividodor_kit.__version__)
