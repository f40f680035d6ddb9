"""Every Python example of the README runs as written, twice in a row, in a
fresh working directory, and prints what its comments say it prints.

A line `print(...)  # text` promises that `text` is one of the lines the
example writes to standard output."""
import os
import re
import subprocess
import sys
from pathlib import Path

import pytest

from conftest import module_dir

README = Path(__file__).resolve().parents[2] / "README.md"

FENCE = re.compile(r"^```python[ \t]*\n(.*?)^```[ \t]*$", re.MULTILINE | re.DOTALL)
# A print call ending in a comment: the comment is the expected output line.
PROMISE = re.compile(r"^\s*print\(.*\)\s{2,}# (.+?)\s*$")


def python_blocks():
    text = README.read_text(encoding="utf-8")
    blocks = []
    for match in FENCE.finditer(text):
        line = text.count("\n", 0, match.start(1)) + 1
        heading = ""
        for previous in reversed(text[: match.start()].splitlines()):
            if previous.startswith("#"):
                heading = previous.lstrip("#").strip()
                break
        blocks.append(pytest.param(match.group(1), id=f"line{line}-{heading.lower().replace(' ', '-')}"))
    return blocks


def promised_lines(code):
    return [m.group(1) for m in map(PROMISE.match, code.splitlines()) if m]


def run_block(code, cwd):
    env = dict(os.environ, PYTHONPATH=str(module_dir()))
    return subprocess.run(
        [sys.executable, "-c", code],
        cwd=cwd,
        env=env,
        capture_output=True,
        text=True,
        timeout=300,
    )


def test_the_readme_has_python_examples():
    assert len(python_blocks()) >= 5


@pytest.mark.parametrize("code", python_blocks())
def test_example_runs_twice_as_written(code, tmp_path):
    expected = promised_lines(code)
    for run in (1, 2):
        result = run_block(code, tmp_path)
        assert result.returncode == 0, f"run {run} failed:\n{result.stdout}\n{result.stderr}"
        printed = [line.rstrip() for line in result.stdout.splitlines()]
        for line in expected:
            assert line in printed, f"run {run}: {line!r} not printed; got:\n{result.stdout}"


@pytest.mark.parametrize(
    "code, promised",
    [
        ("print(1)  # 1", ["1"]),
        ("print(x)\n    print(f(a, b))   # [('a', 1)]", ["[('a', 1)]"]),
        ("print(x) # one space is a comment, not a promise", []),
        ("# print(x)  # commented out", []),
        ("y = 1  # not a print", []),
    ],
)
def test_promises_are_read_from_print_lines_only(code, promised):
    assert promised_lines(code) == promised
