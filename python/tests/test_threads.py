"""Several Python threads using one Database at once."""
import sys
import threading

import pytest

import quelm
from conftest import fields, run_python

THREADS = 8
ROWS = 150


@pytest.fixture(autouse=True)
def fast_switching():
    # Switch threads as often as the interpreter allows, so calls interleave.
    old = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    yield
    sys.setswitchinterval(old)


def run_threads(target, count=THREADS):
    errors = []

    def wrapped(i):
        try:
            target(i)
        except BaseException as e:  # reported to the main thread
            errors.append(e)

    threads = [threading.Thread(target=wrapped, args=(i,)) for i in range(count)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=120)
        assert not t.is_alive(), "thread hung"
    assert errors == []


class SlowKey:
    """A primary key whose conversion lets other threads run."""

    def __init__(self, n):
        self.n = n

    def __index__(self):
        threading.Event().wait(0)
        return self.n


@pytest.mark.parametrize("kind", ["memory", "file"])
def test_concurrent_inserts_and_gets(tmp_path, kind):
    db = quelm.Database.open_in_memory() if kind == "memory" else quelm.Database.open(str(tmp_path / "t.quelm"))
    db.register_collection("c", fields("id:int64", "owner:int64", "n:int64"), "id")

    def work(t):
        for i in range(ROWS):
            key = t * ROWS + i
            db.insert("c", {"id": SlowKey(key), "owner": t, "n": i})
            assert db.get("c", key) == {"id": key, "owner": t, "n": i}
            if i % 10 == 0:
                db.collection_names()

    run_threads(work)
    for t in range(THREADS):
        for i in range(ROWS):
            assert db.get("c", t * ROWS + i)["n"] == i
    if kind == "file":
        reopened = quelm.Database.open(str(tmp_path / "t.quelm"))
        assert reopened.get("c", THREADS * ROWS - 1) is not None


def test_threads_running_transactions(db):
    """One transaction per database at a time: a thread that finds one open
    retries. Each committed transaction moves one unit between two rows, so
    the total never changes."""
    db.register_collection("acct", fields("id:int64", "bal:int64"), "id")
    for k in range(4):
        db.insert("acct", {"id": k, "bal": 1000})
    committed = []

    def work(t):
        done = 0
        while done < 40:
            txn = db.transaction()
            try:
                with txn:
                    a, b = (t + done) % 4, (t + done + 1) % 4
                    ra, rb = db.get("acct", a), db.get("acct", b)
                    db.insert("acct", {"id": a, "bal": ra["bal"] - 1})
                    db.insert("acct", {"id": b, "bal": rb["bal"] + 1})
            except RuntimeError as e:
                assert str(e) == "nested transactions are not supported"
                continue
            done += 1
        committed.append(done)

    # Writes from other threads join whichever transaction is open, so only
    # transaction threads run here.
    run_threads(work, count=4)
    assert sum(committed) == 160
    assert sum(db.get("acct", k)["bal"] for k in range(4)) == 4000


def test_readers_alongside_a_writer(users):
    stop = threading.Event()

    def writer():
        for i in range(300):
            users.insert("users", {"id": f"w{i}", "age": i, "nick": None})
        stop.set()

    def reader(_):
        while not stop.is_set():
            row = users.get("users", "w0")
            assert row is None or row["age"] == 0
            users.collection_names()

    w = threading.Thread(target=writer)
    w.start()
    run_threads(reader, count=4)
    w.join()
    assert users.get("users", "w299")["age"] == 299


def test_queries_alongside_writers(users):
    """Queries run while another thread rewrites the rows they read: every
    row returned passes the filter, once, whole or projected as asked."""
    for i in range(40):
        users.insert("users", {"id": f"u{i}", "age": i % 2, "nick": None})
    stop = threading.Event()
    coll = users.collection("users")

    def writer():
        for round_ in range(30):
            for i in range(40):
                users.insert("users", {"id": f"u{i}", "age": (i + round_ + 1) % 2, "nick": SlowNick(round_)})
        stop.set()

    def reader(_):
        while not stop.is_set():
            even = coll.where("age", 0).all(fields=["id", "nick"])
            odd = coll.where("age", SlowKey(1)).all()
            assert all(list(r) == ["id", "nick"] for r in even)
            assert {r["age"] for r in odd} <= {1}
            for rows in (even, odd):
                assert len({r["id"] for r in rows}) == len(rows)

    w = threading.Thread(target=writer)
    w.start()
    run_threads(reader, count=4)
    w.join()
    assert sorted(r["id"] for r in coll.where("age", 0).all()) == sorted(f"u{i}" for i in range(40) if (i + 30) % 2 == 0)


class SlowNick(str):
    """A str value whose conversion lets other threads run."""

    def __new__(cls, n):
        threading.Event().wait(0)
        return super().__new__(cls, f"round {n}")


def test_finalizer_reentering_the_database_while_results_are_built():
    """Results are built once the mutex is free: an allocation may run the
    garbage collector, and a finalizer that calls the same database must not
    find the mutex held by its own thread (that would hang for good)."""
    run_python(
        """
        import gc, itertools, json, quelm
        F = json.dumps([{"path": ["id"], "type": "int64"}])
        db = quelm.Database.open_in_memory()
        db.register_collection("c", F, "id")
        db.insert("c", {"id": 1})
        seen = []
        names = itertools.count()

        class Cycle:
            def __init__(self):
                self.me = self

            def __del__(self):
                seen.append(db.collection_names())

        gc.set_threshold(1)
        for _ in range(100):
            for call in (
                lambda: db.plan_schema_version("c", F),
                lambda: db.get("c", 1),
                lambda: db.snapshot_bytes(),
                lambda: db.collection_names(),
                lambda: db.path(),
                lambda: db.register_collection(f"n{next(names)}", F, "id"),
                lambda: db.collection("c").where("id", 1).all(),
                lambda: db.collection("c").all(fields="id"),
                lambda: db.collection("c").where("id", 1).explain(),
            ):
                Cycle()
                call()
        gc.set_threshold(700)
        assert seen, "no finalizer ran"
        """,
        timeout=60,
    )
