"""Database and Transaction: behaviour of every method and the error mapping."""
import json
import os
import signal
import subprocess
import sys

import pytest

import quelm
from conftest import fields, module_dir

USER_FIELDS = fields("id:string", "age:int64", ("nick", {"optional": "string"}))
UNIQUE_AGE = json.dumps([{"name": "age_u", "path": ["age"], "kind": "unique"}])


def user(i, age=None, nick=None):
    return {"id": f"u{i}", "age": i if age is None else age, "nick": nick}


@pytest.fixture
def file_db(tmp_path):
    path = tmp_path / "db.quelm"
    db = quelm.Database.open(str(path))
    db.register_collection("users", USER_FIELDS, "id")
    return db, path


# --- opening -----------------------------------------------------------------


def test_file_database_persists_across_open(tmp_path):
    path = str(tmp_path / "x.quelm")
    db = quelm.Database.open(path)
    assert db.path() == path
    db.register_collection("users", USER_FIELDS, "id")
    db.insert("users", user(1, nick="one"))
    del db
    again = quelm.Database.open(path)
    assert again.collection_names() == ["users"]
    assert again.get("users", "u1") == {"id": "u1", "age": 1, "nick": "one"}


def test_open_failures_map_to_python_exceptions(tmp_path):
    with pytest.raises(OSError) as e:
        quelm.Database.open(str(tmp_path / "missing-dir" / "x.quelm"))
    assert type(e.value) is OSError
    assert e.value.errno is None and e.value.filename is None
    assert str(e.value) == f"{os.strerror(2)} (os error 2)"

    with pytest.raises(OSError) as e:
        quelm.Database.open(str(tmp_path / "a\0b"))
    assert str(e.value) == "file name contained an unexpected NUL byte"

    garbage = tmp_path / "garbage"
    garbage.write_bytes(b"\0" * 100)
    with pytest.raises(ValueError) as e:
        quelm.Database.open(str(garbage))
    assert str(e.value) == 'bad magic bytes: expected "QDB0", got [00, 00, 00, 00]'


def test_in_memory_path():
    assert quelm.Database.open_in_memory().path() == ":memory:"


# --- rows ---------------------------------------------------------------------


def test_insert_replace_get_delete(users):
    assert users.get("users", "u1") is None
    assert users.insert("users", user(1)) is None
    users.insert("users", user(1, age=10, nick="x"))
    assert users.get("users", "u1") == {"id": "u1", "age": 10, "nick": "x"}
    assert users.delete("users", "u1") is None
    assert users.get("users", "u1") is None
    assert users.delete("users", "u1") is None


def test_absent_key_writes_nothing(file_db):
    db, path = file_db
    size = path.stat().st_size
    assert db.get("users", "nobody") is None
    assert db.delete("users", "nobody") is None
    assert db.transaction().__exit__(None, None, None) is False
    assert path.stat().st_size == size


def test_collection_names_are_resolved_trimmed(users):
    users.insert("  users\t", user(1))
    assert users.get("\u3000users", "u1")["age"] == 1
    with pytest.raises(ValueError) as e:
        users.get("  nope ", "u1")
    assert str(e.value) == 'unknown collection name "nope"'


def test_engine_errors_carry_the_inner_text(db):
    db.register_collection("users", USER_FIELDS, "id", UNIQUE_AGE)
    db.insert("users", user(1, age=5))
    with pytest.raises(ValueError) as e:
        db.insert("users", user(2, age=5))
    assert str(e.value) == "unique index violation"
    with pytest.raises(ValueError) as e:
        db.register_collection("users", USER_FIELDS, "id")
    assert str(e.value) == 'duplicate collection name: "users"'
    assert db.get("users", "u2") is None


def test_composite_primary_field_is_refused_on_read(db):
    db.register_collection("c", fields(("id", {"list": "int64"})), "id")
    for call in (db.get, db.delete):
        with pytest.raises(ValueError) as e:
            call("c", [1])
        assert str(e.value) == "internal: scalar_from_py called on composite type"


def test_register_returns_id_and_first_version(db):
    assert db.register_collection("a", USER_FIELDS, "id", "   ") == (1, 1)
    assert db.register_collection("b", USER_FIELDS, "id") == (2, 1)
    assert db.collection_names() == ["a", "b"]


def test_collection_names_in_byte_order(db):
    for name in ["b", "a", "B", "é", "Z"]:
        db.register_collection(name, USER_FIELDS, "id")
    assert db.collection_names() == ["B", "Z", "a", "b", "é"]


# --- schema versions ------------------------------------------------------------

WITH_SCORE = fields("id:string", "age:int64", ("nick", {"optional": "string"}), "score:int64")


def test_plan_schema_version_results(users):
    assert users.plan_schema_version("users", USER_FIELDS) == {"change": "safe", "steps": []}
    plan = users.plan_schema_version("users", WITH_SCORE)
    assert list(plan) == ["change", "reason", "steps"]
    assert plan["change"] == "needs_migration"
    assert plan["steps"] == ["backfill_top_level_field:" + plan["reason"]]
    assert '["score"]' in plan["reason"]
    breaking = users.plan_schema_version("users", fields("id:string", "age:string", ("nick", {"optional": "string"})))
    assert breaking["change"] == "breaking" and breaking["steps"] == [] and breaking["reason"]


def test_register_schema_version_and_force(users):
    with pytest.raises(ValueError) as e:
        users.register_schema_version("users", WITH_SCORE)
    assert str(e.value).startswith("migration required: ")
    assert users.register_schema_version("users", WITH_SCORE, None, True) == 2
    same_index = json.dumps([{"name": "by_age", "path": ["age"], "kind": "index"}])
    assert users.register_schema_version("users", WITH_SCORE, indexes_json=same_index) == 3


def test_backfill_top_level_field(users):
    users.insert("users", user(1, nick="x"))
    assert users.backfill_top_level_field("users", "nick", None) is None
    for name in ("zz", " nick", "nick "):
        with pytest.raises(ValueError) as e:
            users.backfill_top_level_field("users", name, "v")
        assert str(e.value) == "unknown field " + json.dumps(name)
    with pytest.raises(TypeError):
        users.backfill_top_level_field("users", "age", None)


def test_schema_bump_with_backfill(users):
    users.insert("users", user(1))
    users.register_schema_version("users", WITH_SCORE, force=True)
    users.backfill_top_level_field("users", "score", 7)
    assert users.get("users", "u1")["score"] == 7
    assert users.rebuild_indexes("users") is None


def test_inserts_convert_by_the_schema_in_effect(users):
    def with_team(team_type):
        return fields("id:string", "age:int64", ("nick", {"optional": "string"}), ("team", {"optional": team_type}))

    class Boom(Exception):
        pass

    users.insert("users", user(1))
    with pytest.raises(Boom):
        with users.transaction():
            assert users.register_schema_version("users", with_team("string")) == 2
            users.insert("users", dict(user(2), team="red"))
            raise Boom()
    with pytest.raises(ValueError) as e:
        users.insert("users", dict(user(3), team="red"))
    assert str(e.value) == 'unknown field "team"'
    # Version 2 again, now with a field of another type.
    assert users.register_schema_version("users", with_team("int64")) == 2
    with pytest.raises(TypeError):
        users.insert("users", dict(user(3), team="red"))
    users.insert("users", dict(user(4), team=5))
    assert users.get("users", "u4")["team"] == 5
    assert users.get("users", "u2") is None


# --- transactions ---------------------------------------------------------------


def test_transaction_commits_and_binds_none(users):
    with users.transaction() as t:
        assert t is None
        users.insert("users", user(1))
        users.insert("users", user(2))
        assert users.get("users", "u1") is not None
    assert users.get("users", "u2")["age"] == 2


def test_exception_rolls_back_and_propagates(users):
    class Boom(Exception):
        pass

    with pytest.raises(Boom):
        with users.transaction():
            users.insert("users", user(1))
            raise Boom()
    assert users.get("users", "u1") is None


def test_nested_transaction_is_refused_and_outer_rolls_back(users):
    outer = users.transaction()
    with pytest.raises(RuntimeError) as e:
        with outer:
            users.insert("users", user(1))
            with users.transaction():
                pass
    assert str(e.value) == "nested transactions are not supported"
    assert users.get("users", "u1") is None
    # The same object can be entered again afterwards.
    with outer:
        users.insert("users", user(3))
    assert users.get("users", "u3") is not None


def test_reads_and_writes_in_a_transaction_see_staged_state(users):
    users.insert("users", user(1))
    txn = users.transaction()
    txn.__enter__()
    users.register_collection("later", USER_FIELDS, "id")
    users.insert("later", user(9))
    users.delete("users", "u1")
    assert users.collection_names() == ["later", "users"]
    assert users.get("later", "u9") is not None
    assert users.get("users", "u1") is None
    for call in (lambda: users.backfill_top_level_field("users", "nick", None), lambda: users.rebuild_indexes("users")):
        with pytest.raises(RuntimeError) as e:
            call()
        assert str(e.value) == "nested transactions are not supported"
    assert txn.__exit__(ValueError, ValueError("x"), None) is False
    assert users.collection_names() == ["users"]
    assert users.get("users", "u1") is not None


def test_transaction_keeps_its_database_alive():
    db = quelm.Database.open_in_memory()
    db.register_collection("users", USER_FIELDS, "id")
    txn = db.transaction()
    del db
    with txn:
        pass


def test_dropping_database_discards_open_transaction(tmp_path):
    path = str(tmp_path / "x.quelm")
    db = quelm.Database.open(path)
    db.register_collection("users", USER_FIELDS, "id")
    db.transaction().__enter__()
    db.insert("users", user(1))
    del db
    assert quelm.Database.open(path).get("users", "u1") is None


# --- snapshots and compaction ---------------------------------------------------


def test_snapshot_roundtrip_gives_independent_database(users):
    users.insert("users", user(1))
    image = users.snapshot_bytes()
    assert isinstance(image, bytes)
    copy = quelm.Database.open_snapshot_bytes(image)
    copy.insert("users", user(2))
    assert copy.get("users", "u1") is not None
    assert users.get("users", "u2") is None
    assert copy.path() == ":memory:"


def test_snapshot_refusals(file_db):
    db, _ = file_db
    with pytest.raises(ValueError) as e:
        db.snapshot_bytes()
    assert str(e.value) == "snapshot_bytes is only supported for in-memory databases"
    with pytest.raises(ValueError):
        quelm.Database.open_snapshot_bytes(b"\0" * 9000)


def test_compaction_of_in_memory_database_is_refused(users, tmp_path):
    with pytest.raises(ValueError) as e:
        users.compact_to(str(tmp_path / "out"))
    assert str(e.value) == "compact_to is only supported for file-backed databases"
    assert not (tmp_path / "out").exists()
    with pytest.raises(ValueError) as e:
        users.compact()
    assert str(e.value) == "compact_in_place is only supported for file-backed databases"


def test_compaction(file_db, tmp_path):
    db, path = file_db
    for i in range(20):
        db.insert("users", user(i % 3, age=i))
    before = path.stat().st_size
    dest = str(tmp_path / "compacted.quelm")
    assert db.compact_to(dest) is None
    assert quelm.Database.open(dest).get("users", "u2")["age"] == 17
    assert db.compact() is None
    assert path.stat().st_size < before
    assert db.get("users", "u1")["age"] == 19
    assert quelm.Database.open(str(path)).get("users", "u0")["age"] == 18


# Compacts once under a limit on the size of the files it may write, which
# the new image passes: the system kills it with SIGXFSZ half way through
# writing its new file, as kill -9 would, and the file stays beside the
# database.
LIMIT = 1 << 20
COMPACTOR = f"""
import resource, signal, sys, quelm
db = quelm.Database.open(sys.argv[1])
signal.signal(signal.SIGXFSZ, signal.SIG_DFL)
resource.setrlimit(resource.RLIMIT_CORE, (0, 0))
resource.setrlimit(resource.RLIMIT_FSIZE, ({LIMIT}, {LIMIT}))
db.compact()
"""


def test_compaction_clears_the_file_a_killed_compaction_left(tmp_path):
    path = tmp_path / "big.quelm"
    db = quelm.Database.open(str(path))
    db.register_collection("users", USER_FIELDS, "id")
    with db.transaction():
        for i in range(2000):
            db.insert("users", user(i, nick="n" * 2000))
    del db

    env = dict(os.environ, PYTHONPATH=str(module_dir()))
    child = subprocess.run([sys.executable, "-c", COMPACTOR, str(path)], env=env, timeout=120)
    assert child.returncode == -signal.SIGXFSZ
    left = [n for n in os.listdir(tmp_path) if n.startswith("big.quelm.compact-")]
    assert len(left) == 1 and (tmp_path / left[0]).stat().st_size == LIMIT

    db = quelm.Database.open(str(path))
    assert db.compact() is None
    assert os.listdir(tmp_path) == ["big.quelm"]
    again = quelm.Database.open(str(path))
    assert all(again.get("users", f"u{i}")["age"] == i for i in range(2000))


def test_compaction_io_failure_is_a_value_error_with_prefix(file_db, tmp_path):
    db, _ = file_db
    with pytest.raises(ValueError) as e:
        db.compact_to(str(tmp_path / "missing-dir" / "out"))
    assert type(e.value) is ValueError
    assert str(e.value) == f"i/o error: {os.strerror(2)} (os error 2)"
