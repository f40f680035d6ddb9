import json
import os
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

import quelm


def fields(*items):
    """fields("id:string", "age:int64") -> fields_json text; an item may also be (name, type-json)."""
    out = []
    for item in items:
        if isinstance(item, tuple):
            name, type_ = item
        else:
            name, type_ = item.split(":", 1)
        out.append({"path": [name], "type": type_})
    return json.dumps(out)


@pytest.fixture
def db():
    return quelm.Database.open_in_memory()


@pytest.fixture
def users(db):
    """A collection keyed by a string id, with an index on age."""
    db.register_collection(
        "users",
        fields("id:string", "age:int64", ("nick", {"optional": "string"})),
        "id",
        json.dumps([{"name": "by_age", "path": ["age"], "kind": "index"}]),
    )
    return db


def module_dir():
    return Path(quelm.__file__).resolve().parent


def run_python(code, module_path=None, check=True, timeout=120):
    """Runs `code` in a fresh interpreter that imports quelm from `module_path`."""
    env = dict(os.environ)
    env["PYTHONPATH"] = str(module_path or module_dir())
    result = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)],
        env=env,
        capture_output=True,
        text=True,
        timeout=timeout,
    )
    if check and result.returncode != 0:
        raise AssertionError(f"child failed ({result.returncode}):\n{result.stdout}\n{result.stderr}")
    return result
