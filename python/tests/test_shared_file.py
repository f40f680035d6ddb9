"""Several processes writing one database file at once: every write that
returned is in the file afterwards, and the file opens."""
import json
import os
import subprocess
import sys
import textwrap

import pytest

import quelm
from conftest import fields, module_dir, run_python

ROWS = 150
ROUNDS = 3
WRITERS = 2

USER_FIELDS = fields("id:int64", "email:string")
UNIQUE_EMAIL = json.dumps([{"name": "by_email", "path": ["email"], "kind": "unique"}])

# Inserts its rows once told to go: most alone, every tenth batch of five in
# a transaction (tried again when another process committed meanwhile), and
# one try at the email every writer wants. Prints the ids that went in.
WRITER = textwrap.dedent(
    """
    import sys
    import quelm

    path, writer, round_ = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    rows = int(sys.argv[4])
    sys.stdin.readline()
    db = quelm.Database.open(path)
    base = (writer * 100 + round_) * 10000
    done = []
    i = 0
    while i < rows:
        if i % 20 == 10:
            while True:
                try:
                    with db.transaction():
                        for k in range(5):
                            db.insert("users", {"id": base + i + k, "email": f"u{base + i + k}"})
                    break
                except RuntimeError as e:
                    assert "another handle wrote" in str(e), e
            done.extend(range(base + i, base + i + 5))
            i += 5
            continue
        db.insert("users", {"id": base + i, "email": f"u{base + i}"})
        done.append(base + i)
        if i == rows // 2:
            try:
                db.insert("users", {"id": base + 9999, "email": "everyone@x"})
                done.append(base + 9999)
            except ValueError as e:
                assert str(e) == "unique index violation", e
        i += 1
    print(" ".join(map(str, done)))
    """
)


def test_processes_writing_at_once_lose_nothing(tmp_path):
    path = str(tmp_path / "shared.quelm")
    db = quelm.Database.open(path)
    db.register_collection("users", USER_FIELDS, "id", UNIQUE_EMAIL)
    del db

    env = dict(os.environ, PYTHONPATH=str(module_dir()))
    committed = []
    for round_ in range(ROUNDS):
        children = [
            subprocess.Popen(
                [sys.executable, "-c", WRITER, path, str(w), str(round_), str(ROWS)],
                env=env,
                stdin=subprocess.PIPE,
                stdout=subprocess.PIPE,
                stderr=subprocess.PIPE,
                text=True,
            )
            for w in range(WRITERS)
        ]
        for child in children:
            child.stdin.write("go\n")
            child.stdin.flush()
        for child in children:
            out, err = child.communicate(timeout=300)
            assert child.returncode == 0, err
            committed.extend(int(x) for x in out.split())

        again = quelm.Database.open(path)
        for id_ in committed:
            assert again.get("users", id_) is not None, id_
        # The email every writer tried for went to exactly one of them, and
        # no refused try left a row behind.
        claims = [(w * 100 + r) * 10000 + 9999 for w in range(WRITERS) for r in range(round_ + 1)]
        held = [c for c in claims if again.get("users", c) is not None]
        assert len(held) == 1 and held[0] in committed
        del again


# --- a handle that is behind ----------------------------------------------------

Z_FIELDS = [{"path": ["id"], "type": "int64"}, {"path": ["name"], "type": "string"}]
Z_FIELDS_V2 = Z_FIELDS + [{"path": ["extra"], "type": "int64"}]
BY_NAME = json.dumps([{"name": "by_name", "path": ["name"], "kind": "index"}])

# Registers z, writes row 1, then a second schema version whose required
# field row 1 lacks: what handle `a` has not seen when it writes.
def register_z(path):
    return "\n".join(
        [
            "import quelm",
            f"db = quelm.Database.open({path!r})",
            f"db.register_collection('z', {json.dumps(Z_FIELDS)!r}, 'id', {BY_NAME!r})",
            "db.insert('z', {'id': 1, 'name': 'a'})",
            f"db.register_schema_version('z', {json.dumps(Z_FIELDS_V2)!r}, {BY_NAME!r}, force=True)",
        ]
    )


# Each write of `a` on z, and what z holds after a reopen.
BEHIND_WRITES = {
    "insert": (
        lambda a: a.insert("z", {"id": 2, "name": "b", "extra": 0}),
        lambda db: db.get("z", 2) == {"extra": 0, "id": 2, "name": "b"} and db.get("z", 1) is not None,
    ),
    "delete": (lambda a: a.delete("z", 1), lambda db: db.get("z", 1) is None),
    "rebuild_indexes": (
        lambda a: a.rebuild_indexes("z"),
        lambda db: db.collection("z").where("name", "a").all() == [{"id": 1, "name": "a"}],
    ),
    "backfill_top_level_field": (
        lambda a: a.backfill_top_level_field("z", "extra", 7),
        lambda db: db.get("z", 1) == {"extra": 7, "id": 1, "name": "a"},
    ),
    "register_schema_version": (
        lambda a: a.register_schema_version("z", json.dumps(Z_FIELDS), BY_NAME, force=True),
        lambda db: db.plan_schema_version("z", json.dumps(Z_FIELDS), BY_NAME)["change"] == "safe"
        and db.get("z", 1) == {"id": 1, "name": "a"},
    ),
}


@pytest.mark.parametrize("write", sorted(BEHIND_WRITES))
@pytest.mark.parametrize("elsewhere", ["handle", "process"])
def test_a_write_finds_what_another_handle_registered(tmp_path, elsewhere, write):
    path = str(tmp_path / "behind.quelm")
    a = quelm.Database.open(path)
    a.register_collection("t", fields("id:int64"), "id")
    if elsewhere == "handle":
        exec(register_z(path), {})
    else:
        run_python(register_z(path))
    # A read still shows what `a` held; the write takes in the rest first.
    assert a.collection_names() == ["t"]
    do, holds = BEHIND_WRITES[write]
    do(a)
    assert holds(a)
    del a
    assert holds(quelm.Database.open(path))
