"""Every code block of README.md runs as pasted and shows what it prints.

The blocks run in README order in one scratch directory, as a reader would
paste them: the Python blocks one after another in one interpreter (a block
with an `if __name__ == "__main__":` guard is a script of its own, saved and
run twice), shell blocks in bash. Expected output is written `# -> text`
after a Python statement, and under each `$ command` of a console block;
`...` stands for anything, such as the further digits of a number.
CONTRIBUTING.md describes the conventions.
"""

import ast
import contextlib
import io
import os
import re
import shlex
import subprocess
import sys
import tokenize
import traceback
from dataclasses import dataclass
from pathlib import Path
from typing import List

import pytest

ROOT = Path(__file__).resolve().parents[2]
README = ROOT / "README.md"
# Kinds of fenced block: run in a Python session, run in bash with the
# output shown, run in bash, not code (listings, synopses), and commands
# checked by their --help rather than run (the test run itself, benchmarks).
KINDS = ("python", "console", "sh", "text", "command")


@dataclass
class Block:
    kind: str
    line: int  # of the first line of code, in README.md
    code: str


def read_blocks(text: str) -> List[Block]:
    """The fenced blocks; an unfenced (indented) code block or a fence of an
    unknown kind is an error, so that no example escapes the test."""
    blocks, lines = [], text.splitlines()
    number, fence, previous_blank = 0, None, True
    for number, line in enumerate(lines, 1):
        if fence is not None:
            if line.strip() == "```":
                blocks.append(Block(fence[0], fence[1], "\n".join(lines[fence[1] - 1 : number - 1]) + "\n"))
                fence = None
            continue
        match = re.match(r"```(\S*)\s*$", line)
        if match:
            if match.group(1) not in KINDS:
                raise ValueError(
                    f"README.md:{number}: a fence needs one of the kinds {', '.join(KINDS)} (see CONTRIBUTING.md)"
                )
            fence = (match.group(1), number + 1)
        elif previous_blank and line.startswith("    ") and line.strip():
            raise ValueError(
                f"README.md:{number}: an indented code block; fence it with its kind (see CONTRIBUTING.md)"
            )
        previous_blank = not line.strip()
    if fence is not None:
        raise ValueError(f"README.md:{fence[1] - 1}: a fence that is never closed")
    return blocks


def shown_as(expected: str, actual: str) -> bool:
    """Whether `actual` is what `expected` shows: the same text, where
    `...` stands for any text (the digits beyond those shown, the rest of a
    list) and trailing white space does not count."""
    pattern = ".*?".join(re.escape(part) for part in expected.rstrip().split("..."))
    return re.fullmatch(pattern, actual.rstrip(), re.S) is not None


def expected_outputs(code: str) -> dict:
    """{line: text} of the `# -> text` comments of a Python block."""
    found = {}
    for token in tokenize.generate_tokens(io.StringIO(code).readline):
        if token.type == tokenize.COMMENT and token.string.startswith("# ->"):
            found[token.start[0]] = token.string[len("# ->") :].strip()
    return found


class Session:
    """The interpreter the README's Python blocks are pasted into, one
    after another."""

    def __init__(self) -> None:
        self.namespace = {"__name__": "__main__"}

    def run(self, block: Block) -> None:
        tree = ast.parse(block.code)
        shown = expected_outputs(block.code)
        statements = tree.body
        for position, statement in enumerate(statements):
            end = statements[position + 1].lineno if position + 1 < len(statements) else float("inf")
            expected = [text for line, text in sorted(shown.items()) if statement.lineno <= line < end]
            printed = self.execute(statement, block)
            if expected and not shown_as("\n".join(expected), printed):
                line = block.line + statement.lineno - 1
                raise AssertionError(f"README.md:{line}: shows\n{chr(10).join(expected)}\nbut gives\n{printed}")
            if not expected:
                sys.stdout.write(printed)

    def execute(self, statement: ast.stmt, block: Block) -> str:
        """Runs one statement; what it prints, and the value of an
        expression statement as the interpreter would echo it."""
        out = io.StringIO()
        name = f"README.md, line {block.line + statement.lineno - 1}"
        with contextlib.redirect_stdout(out):
            if isinstance(statement, ast.Expr):
                code = compile(ast.Expression(statement.value), name, "eval")
                value = eval(code, self.namespace)
                if value is not None:
                    print(repr(value))
            else:
                exec(compile(ast.Module([statement], []), name, "exec"), self.namespace)
        return out.getvalue()


def environment() -> dict:
    """The reader's shell: the interpreter running the tests and its
    console scripts (vivividodor) first on the PATH."""
    env = dict(os.environ)
    env["PATH"] = os.path.dirname(sys.executable) + os.pathsep + env.get("PATH", "")
    return env


def shell(command: str, line: int) -> str:
    result = subprocess.run(
        ["bash", "-e", "-o", "pipefail", "-c", command],
        stdin=subprocess.DEVNULL,
        stdout=subprocess.PIPE,
        stderr=subprocess.STDOUT,
        env=environment(),
        text=True,
    )
    if result.returncode != 0:
        raise AssertionError(f"README.md:{line}: exit {result.returncode}\n{result.stdout}")
    return result.stdout


def run_console(block: Block) -> None:
    """`$ command` lines, each followed by the output it shows."""
    steps: List[list] = []
    for offset, line in enumerate(block.code.splitlines()):
        if line.startswith("$ "):
            steps.append([line[2:], block.line + offset, []])
        elif steps:
            steps[-1][2].append(line)
        else:
            raise AssertionError(f"README.md:{block.line + offset}: console output before any $ command")
    for command, line, expected in steps:
        printed = shell(command, line)
        if not shown_as("\n".join(expected), printed):
            raise AssertionError(f"README.md:{line}: shows\n{chr(10).join(expected)}\nbut gives\n{printed}")


def run_script(block: Block) -> None:
    """A whole program: saved and run twice, since a reader runs it again."""
    path = Path(f"readme_example_{block.line}.py")
    path.write_text(block.code, encoding="utf-8")
    for _ in range(2):
        shell(f"python3 {path}", block.line)


def check_command(block: Block) -> None:
    """Each command names a script of the tree or a command of the package,
    and every option it shows is one the program lists in its --help
    (tests/run: in its usage line). pip is left to the test run, which
    installs with it."""
    for offset, line in enumerate(block.code.splitlines()):
        for part in line.split("#")[0].split("&&"):
            words = shlex.split(part)
            if not words or words[:3] == ["python3", "-m", "pip"]:
                continue
            if words[:2] == ["python3", "-m"]:  # the package's command, down to its subcommand
                program = " ".join(w for w in words if not w.startswith("-") or w == "-m")
            elif words[0] == "python3":
                program = f"python3 {words[1]}"
            else:
                program = ""
            if program:
                usage = shell(f"cd {shlex.quote(str(ROOT))} && {program} --help", block.line + offset)
            else:
                usage = (ROOT / words[0]).read_text(encoding="utf-8")
            for option in (w.strip("[]").split("=")[0] for w in words if w.lstrip("[").startswith("--")):
                listed = re.search(rf"(?<![\w-]){re.escape(option)}(?![\w-])", usage)
                assert listed, f"README.md:{block.line + offset}: {words[0]} has no {option}"


def run_readme(directory: Path) -> None:
    os.chdir(directory)
    session = Session()
    for block in read_blocks(README.read_text(encoding="utf-8")):
        if block.kind == "python" and re.search(r"^if __name__ == .__main__.:", block.code, re.M):
            run_script(block)
        elif block.kind == "python":
            session.run(block)
        elif block.kind == "console":
            run_console(block)
        elif block.kind == "sh":
            shell(block.code, block.line)
        elif block.kind == "command":
            check_command(block)


@pytest.mark.parametrize(
    "expected, actual, same",
    [
        ("{'a': 0.5917..., 'b': 0.4201...}", "{'a': 0.5917137, 'b': 0.42013}", True),
        ("{'a': 0.5917..., 'b': 0.4201...}", "{'a': 0.5918, 'b': 0.4201}", False),
        ("1. 0.4349  line 6: text", "1. 0.4327  line 6: text", False),
        ("1. 0.4349  line 6: text", "1. 0.4349  line 6: text  \n", True),
        ("[['a', 'b'], ...]", "[['a', 'b'], ['c']]", True),
        ("[['a', 'b'], ...]", "[['a', 'c'], ['c']]", False),
        ("", "something printed", False),
    ],
)
def test_shown_output_is_matched_within_the_precision_shown(expected, actual, same):
    assert shown_as(expected, actual) is same


def test_an_unfenced_or_unknown_block_is_refused():
    with pytest.raises(ValueError, match="README.md:3: an indented code block"):
        read_blocks("text\n\n    tests/run\n")
    with pytest.raises(ValueError, match="README.md:1: a fence needs one of the kinds"):
        read_blocks("```bash\nls\n```\n")
    assert [b.kind for b in read_blocks("```python\nx = 1\n```\n\n```text\nls\n```\n")] == ["python", "text"]


def test_a_python_statement_is_compared_with_what_it_shows(tmp_path):
    session = Session()
    session.run(Block("python", 1, "x = 2\nx * 3     # -> 6\nfor i in range(2):\n    print(i)\n# -> 0\n# -> 1\n"))
    with pytest.raises(AssertionError, match="README.md:10: shows\n0.4349\nbut gives\n0.4327"):
        session.run(Block("python", 10, "print('0.4327')\n# -> 0.4349\n"))


@pytest.mark.parametrize(
    "command, known",
    [
        ("tests/run --quick", True),
        ("tests/run --slow", False),
        ("python3 bench/bm25_bench.py --corpus-dir DIR", True),
        ("python3 bench/bm25_bench.py --corpora DIR", False),
        ("python3 -m pip install . && python3 -m vivividodor_kit demo -k 3", True),
        ("python3 -m pip install . && python3 -m vivividodor_kit demo --top 3", False),
    ],
)
def test_a_command_block_shows_only_options_its_program_takes(command, known):
    if known:
        check_command(Block("command", 1, command + "\n"))
    else:
        with pytest.raises(AssertionError, match="README.md:1: .* has no --"):
            check_command(Block("command", 1, command + "\n"))


def test_ci_runs_the_test_command_the_readme_gives():
    blocks = read_blocks(README.read_text(encoding="utf-8"))
    first_command = next(b for b in blocks if b.kind == "command" and "tests/run" in b.code)
    readme_command = first_command.code.splitlines()[0].split("#")[0].strip()
    ci_commands = [
        line.strip()
        for line in (ROOT / ".ci" / "run").read_text(encoding="utf-8").splitlines()
        if line.strip() and not line.startswith(("#", "set ", "cd "))
    ]
    assert ci_commands == [readme_command]


def test_every_readme_block_runs_as_pasted_and_shows_its_output(tmp_path):
    result = subprocess.run(
        [sys.executable, __file__, str(tmp_path)], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True
    )
    assert result.returncode == 0, result.stdout[-6000:]


if __name__ == "__main__":
    try:
        run_readme(Path(sys.argv[1]))
    except Exception:
        traceback.print_exc()
        sys.exit(1)
