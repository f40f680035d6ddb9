"""The dbapi adapter: connect, Connection, Cursor, statements, parameters,
fetches and their refills, and a real client (pandas)."""
import json
import os
import threading
import uuid
import warnings

import pytest

import quelm
from conftest import run_python
from quelm import dbapi

PEOPLE_FIELDS = json.dumps(
    [
        {"path": ["id"], "type": "int64"},
        {"path": ["name"], "type": "string"},
        {"path": ["age"], "type": {"optional": "int64"}},
        {"path": ["color"], "type": {"enum": ["red", "blue"]}},
        {"path": ["tag"], "type": {"optional": "uuid"}},
    ]
)
PEOPLE_INDEXES = json.dumps([{"name": "by_age", "path": ["age"], "kind": "index"}])
ROWS = 2500


def person(i):
    return {
        "id": i,
        "name": f"p{i:04d}",
        "age": None if i % 10 == 9 else i % 50,
        "color": "red" if i % 3 else "blue",
        "tag": uuid.UUID(int=i) if i % 100 == 0 else None,
    }


@pytest.fixture
def people_file(tmp_path):
    path = str(tmp_path / "people.quelm")
    db = quelm.Database.open(path)
    db.register_collection("people", PEOPLE_FIELDS, "id", PEOPLE_INDEXES)
    with db.transaction():
        for i in range(ROWS):
            db.insert("people", person(i))
    return path


@pytest.fixture
def cur(people_file):
    return dbapi.connect(people_file).cursor()


def ids(rows):
    return [r[0] for r in rows]


# ---- the module and its classes ---------------------------------------------------


def test_module_shape():
    assert quelm.dbapi is dbapi and dbapi.__name__ == "dbapi"
    assert dbapi.__all__ == ["connect", "Connection", "Cursor"]
    assert quelm.__all__.count("dbapi") == 1
    assert "dbapi" not in __import__("sys").modules and "quelm.dbapi" not in __import__("sys").modules
    with pytest.raises(ImportError):
        __import__("quelm.dbapi")
    for absent in ("apilevel", "threadsafety", "paramstyle", "Error"):
        assert not hasattr(dbapi, absent)


def test_signatures():
    def table(cls):
        return {
            n: getattr(cls, n).__text_signature__
            for n in cls.__dict__
            if not n.startswith("__") and n != "description"
        }

    assert dbapi.connect.__text_signature__ == "(path)" and dbapi.connect.__doc__ is None
    assert dbapi.Connection.__doc__ is None and dbapi.Cursor.__doc__ is None
    assert table(dbapi.Connection) == {
        "cursor": "($self)",
        "close": "($self)",
        "commit": "($self)",
        "rollback": "($self)",
    }
    assert table(dbapi.Cursor) == {
        "execute": "($self, sql, params=None)",
        "fetchone": "($self)",
        "fetchmany": "($self, size=1)",
        "fetchall": "($self)",
        "refill": "($self, want)",
        "close": "($self)",
    }
    assert isinstance(dbapi.Cursor.__dict__["description"], type(dbapi.Cursor.description))
    for name in ("fetchone", "execute", "refill"):
        assert getattr(dbapi.Cursor, name).__doc__ is None


# ---- connect and Connection ----------------------------------------------------------


def test_connect_creates_missing_files_and_memory_is_a_file_name(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    cur = dbapi.connect(":memory:").cursor()
    assert (tmp_path / ":memory:").exists()
    with pytest.raises(ValueError, match='^unknown collection name "t"$'):
        cur.execute("SELECT * FROM t")
    dbapi.connect("fresh.quelm")
    assert os.path.getsize(tmp_path / "fresh.quelm") > 0
    with pytest.raises(OSError):
        dbapi.connect(str(tmp_path / "no" / "such" / "dir.quelm"))
    with pytest.raises(TypeError, match="^argument 'path': "):
        dbapi.connect(tmp_path / "x.quelm")


def test_connection_close_only_stops_new_cursors(people_file):
    conn = dbapi.connect(people_file)
    cur = conn.cursor()
    assert conn.commit() is None and conn.rollback() is None
    assert conn.close() is None
    with pytest.raises(RuntimeError, match="^connection is closed$"):
        conn.cursor()
    cur.execute("SELECT id FROM people WHERE id = ?", [7])
    assert cur.fetchall() == [(7,)]
    assert conn.commit() is None and conn.rollback() is None and conn.close() is None


# ---- execute ------------------------------------------------------------------------


def test_execute_binds_and_fetchone_restarts_with_each_execute(cur):
    assert cur.execute("SELECT id, name FROM people WHERE id = ?", [1]) is None
    assert cur.fetchone() == (1, "p0001")
    assert cur.fetchone() is None
    cur.execute("SELECT id FROM people WHERE age = ? ORDER BY id", (3,))
    first = cur.fetchone()
    cur.execute("SELECT id FROM people WHERE age = ? ORDER BY id", (3,))
    assert cur.fetchone() == first == (3,)


@pytest.mark.parametrize(
    "sql, params, error, message",
    [
        ("SELECT * FROM people WHERE id = ?", None, ValueError, "expected 1 SQL parameters, got 0"),
        ("SELECT * FROM people", [1], ValueError, "expected 0 SQL parameters, got 1"),
        ("SELECT * FROM people WHERE id = ?", {"0": 1}, ValueError, "params must be a tuple or list"),
        ("SELECT * FROM people WHERE id = ?", "1", ValueError, "params must be a tuple or list"),
        ("SELECT * FROM people WHERE id = 5", {"a": 1}, ValueError, "expected parameter '?'"),  # syntax first
        ("SELECT * FROM people;", None, ValueError, "unsupported character in SQL: ';'"),
        ("SELECT * FROM nobody", None, ValueError, 'unknown collection name "nobody"'),
        ("SELECT zz FROM people", None, ValueError, 'unknown field path ["zz"]'),
        ("SELECT id FROM people WHERE a.b = ?", [1], ValueError, 'unknown field path ["a", "b"]'),
        ("SELECT id FROM people WHERE color = ?", [3], ValueError, "expected string for enum"),
        ("SELECT id FROM people WHERE age = ?", [None], TypeError, None),
        ("SELECT id FROM people WHERE age = ?", ["3"], TypeError, None),
        ("SELECT id FROM people WHERE age > ? OR name = ?", [1, 2], TypeError, None),
    ],
)
def test_execute_failures_keep_the_previous_statement(cur, sql, params, error, message):
    cur.execute("SELECT id FROM people WHERE age = ? ORDER BY id", [5])
    assert cur.fetchone() == (5,)
    description = cur.description
    with pytest.raises(error) as e:
        cur.execute(sql, params)
    if message is not None:
        assert str(e.value) == message
    assert cur.description is description
    assert cur.fetchone() == (55,)
    assert cur.fetchmany(2) == [(105,), (155,)]


def test_parameters_bind_by_field_type(cur):
    cur.execute("SELECT id FROM people WHERE age = ? AND color = ? ORDER BY id", [True, "red"])  # True is 1
    assert ids(cur.fetchall())[:3] == [1, 101, 151]
    cur.execute("SELECT id, tag FROM people WHERE tag = ?", [str(uuid.UUID(int=300))])
    assert cur.fetchall() == [(300, uuid.UUID(int=300))]
    cur.execute("SELECT id FROM people WHERE color = ? AND id < ?", ["green", 10])
    assert cur.fetchall() == []
    cur.execute("SELECT id FROM people WHERE (age < ? OR age >= ?) AND id <= ? ORDER BY id DESC", [1, 49, 100])
    assert ids(cur.fetchall()) == [100, 50, 0]  # ages 49 and 99 are None


class ItemsOnly(list):
    """A list whose items are read through item access with an int index."""

    def __getitem__(self, i):
        assert type(i) is int
        return super().__getitem__(i) * 2


def test_parameters_are_read_by_item_access(cur):
    cur.execute("SELECT id FROM people WHERE id = ?", ItemsOnly([21]))
    assert cur.fetchall() == [(42,)]


# ---- columns and description ---------------------------------------------------------


@pytest.fixture
def nested_cur(tmp_path):
    """Rows written under top-level fields a, b (an optional object with c,
    or a list in other rows' sense: see `l`) and d; then a forced schema
    version that also declares ["b", "c"] and ["l", "c"]."""
    path = str(tmp_path / "nested.quelm")
    db = quelm.Database.open(path)
    v1 = [
        {"path": ["a"], "type": "int64"},
        {"path": ["b"], "type": {"optional": {"object": [{"path": ["c"], "type": {"optional": "string"}}]}}},
        {"path": ["d"], "type": "string"},
        {"path": ["l"], "type": {"list": "int64"}},
    ]
    db.register_collection("t", json.dumps(v1), "a")
    db.insert("t", {"a": 1, "b": {"c": "x"}, "d": "one", "l": [1]})
    db.insert("t", {"a": 2, "b": None, "d": "two", "l": []})
    db.insert("t", {"a": 3, "b": {"c": None}, "d": "three", "l": [3]})
    v2 = v1 + [{"path": ["b", "c"], "type": "string"}, {"path": ["l", "c"], "type": "int64"}]
    db.register_schema_version("t", json.dumps(v2), None, True)
    del db
    return dbapi.connect(path).cursor()


def test_star_selects_the_top_level_fields(nested_cur):
    nested_cur.execute("SELECT * FROM t ORDER BY a")
    assert [d[0] for d in nested_cur.description] == ["a", "b", "d", "l"]
    assert all(d[1:] == (None,) * 6 for d in nested_cur.description)
    assert nested_cur.fetchall() == [(1, {"c": "x"}, "one", [1]), (2, None, "two", []), (3, {"c": None}, "three", [3])]


def test_dotted_columns(nested_cur):
    nested_cur.execute("SELECT b.c, d, a, a FROM t ORDER BY a")
    assert [d[0] for d in nested_cur.description] == ["b.c", "d", "a", "a"]
    assert nested_cur.fetchall() == [("x", "one", 1, 1), (None, "two", 2, 2), (None, "three", 3, 3)]


def test_a_column_through_a_non_object_fails_at_its_segment(nested_cur):
    nested_cur.execute("SELECT l.c FROM t ORDER BY a")
    assert nested_cur.fetchall() == [(None,), (None,), (None,)]  # the projection finds no l.c
    nested_cur.execute("SELECT a, l, l.c FROM t ORDER BY a")
    with pytest.raises(ValueError, match="^expected dict at path segment 1$"):
        nested_cur.fetchone()


def test_description_before_execute_and_after_close(cur):
    assert cur.description is None
    cur.execute("SELECT id, name FROM people")
    assert cur.description == (("id",) + (None,) * 6, ("name",) + (None,) * 6)
    assert cur.close() is None
    assert cur.description is None
    assert cur.fetchone() is None and cur.fetchall() == [] and cur.fetchmany(5) == []
    with pytest.raises(RuntimeError, match="^cursor is closed$"):
        cur.execute("SELECT id FROM people")
    cur.close()


# ---- fetches and refills ------------------------------------------------------------


def test_fetchmany_sizes(cur):
    cur.execute("SELECT id FROM people ORDER BY id")
    assert cur.fetchmany() == [(0,)]
    assert cur.fetchmany(0) == []
    assert cur.fetchmany(3) == [(1,), (2,), (3,)]
    with pytest.raises(OverflowError):
        cur.fetchmany(-1)
    with pytest.raises(TypeError, match="^argument 'size': "):
        cur.fetchmany(1.0)
    assert cur.fetchone() == (4,)


def test_refill_tops_up_the_buffer(cur):
    cur.execute("SELECT id FROM people ORDER BY id DESC")
    assert cur.refill(5) is None
    assert cur.refill(3) is None and cur.refill(0) is None  # holds enough already
    assert cur.fetchmany(5) == [(2499,), (2498,), (2497,), (2496,), (2495,)]
    with pytest.raises(OverflowError):
        cur.refill(-1)


def test_fetchall_over_2500_rows(cur):
    cur.execute("SELECT id, name FROM people ORDER BY name")
    rows = cur.fetchall()
    assert len(rows) == ROWS and ids(rows) == list(range(ROWS))
    assert cur.fetchall() == [] and cur.fetchone() is None
    cur.execute("SELECT * FROM people")
    assert sorted(ids(cur.fetchall())) == list(range(ROWS))


STATEMENTS = [
    ("SELECT id FROM people", []),
    ("SELECT id FROM people WHERE age = ?", [7]),
    ("SELECT id FROM people WHERE age = ? AND color = ?", [7, "red"]),
    ("SELECT id FROM people WHERE age >= ? LIMIT 700", [20]),
    ("SELECT id FROM people WHERE age >= ? ORDER BY age DESC LIMIT 1500", [20]),
    ("SELECT id, age FROM people ORDER BY age", []),
    ("SELECT id FROM people WHERE age = ? ORDER BY name DESC", [7]),
]


@pytest.mark.parametrize("sql, params", STATEMENTS)
def test_every_way_of_fetching_gives_the_same_rows_in_the_same_order(people_file, sql, params):
    conn = dbapi.connect(people_file)

    def fetch(how):
        cur = conn.cursor()
        cur.execute(sql, params)
        if how == "all":
            return cur.fetchall()
        if how == "mixed":
            rows = [cur.fetchone()] + cur.fetchmany(300)
            cur.refill(2000)
            rows += cur.fetchmany(5) + [cur.fetchone()]
            return [r for r in rows if r is not None] + cur.fetchall()
        rows = []
        while True:
            got = [cur.fetchone()] if how == 1 else cur.fetchmany(how)
            got = [r for r in got if r is not None]
            if not got:
                return rows
            rows.extend(got)

    expected = fetch("all")
    assert expected
    for how in (1, 3, 700, 5000, "mixed"):
        assert fetch(how) == expected, how
    # A second connection on the same file runs the same plan on its own state.
    other = dbapi.connect(people_file).cursor()
    other.execute(sql, params)
    assert sorted(other.fetchall()) == sorted(expected)


def test_ordered_fetches_leave_the_file_at_its_length(people_file):
    cur = dbapi.connect(people_file).cursor()
    size = os.path.getsize(people_file)
    for sql in ("SELECT id FROM people ORDER BY name DESC", "SELECT id FROM people WHERE age > ? ORDER BY age LIMIT 3000"):
        cur.execute(sql, [] if "?" not in sql else [10])
        assert cur.fetchone() is not None
        assert os.path.getsize(people_file) == size
        cur.fetchmany(1500)
        assert os.path.getsize(people_file) == size
        cur.fetchall()
        assert os.path.getsize(people_file) == size
    cur.execute("SELECT id FROM people ORDER BY id LIMIT 0")
    assert cur.fetchall() == [] and os.path.getsize(people_file) == size


def test_a_row_that_fails_to_convert_is_tried_again(cur, monkeypatch):
    real = uuid.UUID

    def refusing(*args, **kwargs):
        made = real(*args, **kwargs)
        if made.int == 200:
            raise LookupError("no uuid 200 today")
        return made

    cur.execute("SELECT id, tag FROM people ORDER BY id")
    monkeypatch.setattr(uuid, "UUID", refusing)
    with pytest.raises(LookupError):
        cur.fetchmany(300)
    with pytest.raises(LookupError):
        cur.fetchall()  # still the same row
    monkeypatch.setattr(uuid, "UUID", real)
    rows = cur.fetchmany(300)  # the 200 rows converted before the failure come first
    assert ids(rows) == list(range(300)) and rows[200] == (200, real(int=200))
    assert ids(cur.fetchall()) == list(range(300, ROWS))


def test_an_ordered_run_that_cannot_open_its_spill_area_changes_nothing(people_file):
    cur = dbapi.connect(people_file).cursor()
    cur.execute("SELECT id FROM people WHERE age = ? ORDER BY id DESC", [4])
    moved = people_file + ".away"
    os.rename(people_file, moved)
    try:
        with pytest.raises(OSError) as e:
            cur.fetchone()
        assert str(e.value) == "No such file or directory (os error 2)"
        other = dbapi.connect(moved).cursor()
        other.execute("SELECT id FROM people WHERE id < ?", [3])  # no ordering: no spill area
        assert sorted(other.fetchall()) == [(0,), (1,), (2,)]
    finally:
        os.rename(moved, people_file)
    assert cur.fetchone() == (2454,)


def test_ordered_fetch_works_after_the_working_directory_changes(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    db = quelm.Database.open("rel.quelm")
    db.register_collection("c", json.dumps([{"path": ["id"], "type": "int64"}]), "id")
    for i in range(5):
        db.insert("c", {"id": i})
    del db
    cur = dbapi.connect("rel.quelm").cursor()
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    (elsewhere / "rel.quelm").write_bytes(b"not this one")
    monkeypatch.chdir(elsewhere)
    cur.execute("SELECT id FROM c ORDER BY id DESC")
    assert cur.fetchall() == [(4,), (3,), (2,), (1,), (0,)]
    assert (elsewhere / "rel.quelm").read_bytes() == b"not this one"


def test_a_call_back_into_the_cursor_from_its_own_call_is_refused(cur):
    class Reentering:
        def __index__(self):
            cur.fetchone()
            return 1

    cur.execute("SELECT id FROM people ORDER BY id")
    with pytest.raises(RuntimeError, match="^cursor is already in use by this thread$"):
        cur.execute("SELECT id FROM people WHERE id = ?", [Reentering()])
    assert cur.fetchone() == (0,)  # the cursor is free again, its statement kept


def test_a_cursor_held_by_another_thread_is_waited_for_unless_this_thread_holds_one(people_file):
    conn = dbapi.connect(people_file)
    x, y = conn.cursor(), conn.cursor()
    x.execute("SELECT id FROM people ORDER BY id")
    inside, go_on = threading.Event(), threading.Event()

    class Blocking:
        def __index__(self):
            inside.set()
            go_on.wait(30)
            return 5

    holder = threading.Thread(target=lambda: x.execute("SELECT id FROM people WHERE id = ?", [Blocking()]))
    holder.start()
    assert inside.wait(30)

    class CallsX:
        def __index__(self):
            x.fetchone()
            return 1

    with pytest.raises(RuntimeError, match="^cursor is in use by another thread$"):
        y.execute("SELECT id FROM people WHERE id = ?", [CallsX()])
    threading.Timer(0.2, go_on.set).start()
    assert x.fetchone() == (5,)  # waited for the other thread's execute
    holder.join(30)


def test_finalizers_calling_the_same_database_while_rows_convert(people_file):
    """Rows become tuples once the mutex and the spill area are released: a
    finalizer run by an allocation during the conversion may use another
    cursor of the same connection (and so the same database and file)."""
    run_python(
        f"""
        import gc
        from quelm import dbapi
        conn = dbapi.connect({people_file!r})
        cur, other = conn.cursor(), conn.cursor()
        other.execute("SELECT id FROM people ORDER BY name LIMIT 3")
        seen = []

        class Cycle:
            def __init__(self):
                self.me = self

            def __del__(self):
                seen.append(other.fetchone())
                try:
                    cur.fetchone()
                except RuntimeError as e:
                    seen.append(str(e))

        gc.set_threshold(1)
        for sql in ("SELECT id, tag FROM people ORDER BY id DESC", "SELECT * FROM people"):
            cur.execute(sql)
            for _ in range(50):
                Cycle()
                cur.fetchmany(40)
            Cycle()
            cur.fetchall()
        gc.set_threshold(700)
        assert (0,) in seen and "cursor is already in use by this thread" in seen, seen[:5]
        """,
        timeout=120,
    )


def test_threads_sharing_a_cursor_each_get_distinct_rows(cur):
    cur.execute("SELECT id FROM people ORDER BY id")
    got = [[] for _ in range(4)]
    errors = []

    def work(i):
        try:
            while True:
                row = cur.fetchone()
                if row is None:
                    return
                got[i].append(row[0])
        except BaseException as e:  # reported to the main thread
            errors.append(e)

    threads = [threading.Thread(target=work, args=(i,)) for i in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(60)
    assert errors == []
    assert sorted(sum(got, [])) == list(range(ROWS))
    assert all(g == sorted(g) for g in got)


# ---- sharing the file with a writer ------------------------------------------------------


TURNS = 20

# Inserts rows ROWS to ROWS + 199, the first TURNS of them each once told to
# on a line of its input, and tells each of those back when it returned.
WRITER = """
import sys, quelm
sys.path.insert(0, sys.argv[2])
from test_dbapi import person, ROWS, TURNS
db = quelm.Database.open(sys.argv[1])
for i in range(ROWS, ROWS + 200):
    if i < ROWS + TURNS:
        sys.stdin.readline()
    db.insert("people", person(i))
    if i < ROWS + TURNS:
        print(i, flush=True)
"""


@pytest.mark.parametrize("writer_kind", ["thread", "process"])
def test_ordered_reads_never_cut_away_another_handles_commits(people_file, writer_kind):
    """A Database that writes (in another thread, or another process) and a
    dbapi connection that sorts, on the same file: the sort's spill area
    holds the file's write lock from its first run to its cut, so no commit
    lands in between to be cut away with the runs. For the first TURNS
    commits the two take turns: each commit is asked for as a sort starts,
    and the next sort waits until it returned, whichever side is faster.
    The rest run freely."""
    import queue
    import subprocess
    import sys

    old = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    cur = dbapi.connect(people_file).cursor()
    stop = threading.Event()
    errors = []
    child = None

    if writer_kind == "process":
        env = dict(os.environ, PYTHONPATH=os.pathsep.join([os.path.dirname(quelm.__file__)]))
        here = os.path.dirname(os.path.abspath(__file__))
        child = subprocess.Popen(
            [sys.executable, "-c", WRITER, people_file, here],
            env=env,
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            text=True,
        )

        def hand_over():
            child.stdin.write("go\n")
            child.stdin.flush()

        def take_back():
            assert child.stdout.readline(), "the writer stopped"

        def end_turns():
            child.stdin.close()  # a writer still waiting for its turn goes on

        def write():
            assert child.wait(120) == 0

    else:
        go, done = queue.Queue(), queue.Queue()

        def hand_over():
            go.put(None)

        def take_back():
            done.get(timeout=120)

        def end_turns():
            for _ in range(TURNS):
                go.put(None)

        def write():
            writer_db = quelm.Database.open(people_file)
            for i in range(ROWS, ROWS + 200):
                if i < ROWS + TURNS:
                    go.get(timeout=120)
                writer_db.insert("people", person(i))
                if i < ROWS + TURNS:
                    done.put(i)

    def writer():
        try:
            write()
        except BaseException as e:  # reported to the main thread
            errors.append(e)
        finally:
            stop.set()

    sorts = []

    def sort():
        cur.execute("SELECT id FROM people WHERE age < ? ORDER BY name DESC", [10])
        while cur.fetchmany(300):
            pass
        sorts.append(1)

    def reader():
        try:
            try:
                for _ in range(TURNS):
                    hand_over()
                    sort()
                    take_back()
            finally:
                end_turns()
            while not stop.is_set():
                sort()
        except BaseException as e:
            errors.append(e)

    try:
        threads = [threading.Thread(target=writer), threading.Thread(target=reader)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(120)
    finally:
        sys.setswitchinterval(old)
        if child is not None and child.poll() is None:
            child.kill()
            child.wait()
    assert errors == [] and len(sorts) >= TURNS
    reopened = quelm.Database.open(people_file)
    assert all(reopened.get("people", i) is not None for i in range(ROWS + 200))
    fresh = dbapi.connect(people_file).cursor()
    fresh.execute("SELECT id FROM people ORDER BY id DESC LIMIT 1")
    assert fresh.fetchall() == [(ROWS + 199,)]


# ---- a real client ---------------------------------------------------------------------


@pytest.mark.parametrize("ordered", [False, True])
def test_pandas_read_sql_query(people_file, ordered):
    pd = pytest.importorskip("pandas")
    conn = dbapi.connect(people_file)
    sql = "SELECT id, name, age FROM people WHERE age = ? AND color = ?"
    if ordered:
        sql += " ORDER BY id DESC"
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", UserWarning)  # pandas names only the clients it tests
        df = pd.read_sql_query(sql, conn, params=[12, "red"])
    assert list(df.columns) == ["id", "name", "age"]
    expected = sorted((i for i in range(ROWS) if person(i)["age"] == 12 and person(i)["color"] == "red"), reverse=True)
    got = list(df["id"])
    assert (got if ordered else sorted(got, reverse=True)) == expected
    assert list(df["name"]) == [f"p{i:04d}" for i in got]
    assert set(df["age"]) == {12}
