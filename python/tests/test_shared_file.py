"""Several processes writing one database file at once: every write that
returned is in the file afterwards, and the file opens."""
import json
import os
import subprocess
import sys
import textwrap

import quelm
from conftest import fields, module_dir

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
