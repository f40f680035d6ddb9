"""Internal failures and the database mutex, through the test build of the
module (python-fault beside the real one), whose Database has two extra
methods: one that fails inside the mutex the way a broken engine invariant
would, and one that holds the mutex with the GIL released."""
import pytest

from conftest import module_dir, run_python as run_any

FAULT_DIR = module_dir().parent / "python-fault"

pytestmark = pytest.mark.skipif(
    not (FAULT_DIR / "quelm.abi3.so").exists(), reason="test build of the module not present"
)



def run_python(code, **kwargs):
    return run_any(code, module_path=FAULT_DIR, **kwargs)


POISONED = "database lock poisoned: poisoned lock: another task failed inside"

PRELUDE = """
import json, quelm
F = json.dumps([{"path": ["id"], "type": "int64"}, {"path": ["v"], "type": "int64"}])
POISONED = %r

def make():
    db = quelm.Database.open_in_memory()
    db.register_collection("c", F, "id")
    db.insert("c", {"id": 1, "v": 1})
    return db

def expect_poisoned(call):
    try:
        call()
    except RuntimeError as e:
        assert str(e) == POISONED, str(e)
    else:
        raise AssertionError("no error")
""" % POISONED


@pytest.mark.parametrize("kind, location", [("internal", True), ("std", False)])
def test_internal_failure_poisons_the_database(kind, location):
    result = run_python(
        PRELUDE
        + f"""
db, other = make(), make()
coll = db.collection("c")
q = coll.where("v", 1)
try:
    db._fail_inside_lock({kind!r})
except Exception:
    raise AssertionError("caught by except Exception")
except BaseException as e:
    failure = e
assert not isinstance(failure, Exception)
assert type(failure).__name__ == "InternalError"
assert not hasattr(quelm, "InternalError") and "InternalError" not in quelm.__all__

calls = [
    db.path, db.collection_names, db.snapshot_bytes, db.compact,
    lambda: db.get("c", 1), lambda: db.delete("c", 1), lambda: db.insert("c", {{"id": 2, "v": 2}}),
    lambda: db.rebuild_indexes("c"), lambda: db.compact_to("x"),
    lambda: db.register_collection("d", F, "id"), lambda: db.register_schema_version("c", F),
    lambda: db.plan_schema_version("c", F), lambda: db.backfill_top_level_field("c", "v", 1),
    lambda: db.transaction().__enter__(), lambda: db.transaction().__exit__(None, None, None),
    lambda: db.collection("c"), coll.all, q.all, q.explain, lambda: coll.where("v", 1),
    lambda: q.and_where("id", 1),
]
for call in calls:
    expect_poisoned(call)
    expect_poisoned(call)  # for good: the flag is never cleared

# Descriptions are read before the mutex is taken; no mutex, no poison.
try:
    db.register_collection("d", "{{}}", "id")
except ValueError as e:
    assert str(e) == "fields_json must be a JSON array"
txn = db.transaction()  # takes no lock
q.limit(1)  # nor does this

# Other databases are unaffected.
assert other.get("c", 1) == {{"id": 1, "v": 1}}
other.insert("c", {{"id": 2, "v": 2}})
print("ok")
"""
    )
    assert result.stdout.strip().endswith("ok")
    if location:
        assert "quelm: internal error: injected failure (at " in result.stderr
        assert "database.cpp:" in result.stderr
    else:
        assert "quelm: internal error: injected std failure" in result.stderr


def test_bad_alloc_becomes_memory_error():
    run_python(
        PRELUDE
        + """
db = make()
try:
    db._fail_inside_lock("bad_alloc")
except MemoryError:
    pass
# The engine state may be half changed: the mutex is poisoned all the same.
expect_poisoned(db.path)
"""
    )


def test_waiting_for_the_mutex_releases_the_gil():
    # A waiter that kept the GIL would stop every other thread, the holder
    # too, which needs the GIL back before it lets the mutex go: the child
    # would hang until the timeout. The pause only gives the holder the time
    # to take the mutex first; whichever thread gets it first, both finish.
    run_python(
        PRELUDE
        + """
import threading, time
db = make()
query = db.collection("c").where("v", 1)
holding = threading.Thread(target=db._hold_lock, args=(1.0,))
holding.start()
time.sleep(0.2)

finished = []
def wait():
    finished.append(db.get("c", 1))
    finished.append(query.all())
waiter = threading.Thread(target=wait)
waiter.start()
holding.join(30)
waiter.join(30)
assert not holding.is_alive() and not waiter.is_alive()
assert finished == [{"id": 1, "v": 1}, [{"id": 1, "v": 1}]]
""",
        timeout=60,
    )
