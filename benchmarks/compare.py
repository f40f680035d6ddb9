"""Runs the same workloads on quelm, sqlite3 and LMDB, side by side.

Writes: N inserts in one transaction, a number of autocommit inserts (each
one durable on its own), N gets by primary key, and reopening the file.
Every store syncs fully at each commit: sqlite3 runs in WAL mode with
synchronous=FULL, LMDB with its default sync=True.

Reads, over a second data set of 100,000 events (a field g with 90 distinct
values, indexed in quelm and sqlite3; a field n with 1,000, not indexed):
every row of each g value fetched as dicts (Query.all; sqlite3 through its
index; LMDB scans in Python), and a filtered scan on n. Then SQL through the
DB-API (quelm.dbapi and sqlite3 run the same statements; LMDB scans and
sorts in Python): ORDER BY over 30,000 rows with LIMIT 1000, and fetchall
of all 100,000 events with and without ORDER BY. Each read workload runs
--repeat times on the same store; its median is shown.

Usage: python3 benchmarks/compare.py [--rows N] [--autocommit M] [--repeat K]
(the module must be importable, e.g. PYTHONPATH=build/python)
"""

import argparse
import os
import pickle
import sqlite3
import statistics
import tempfile
import time

import lmdb
import quelm

FIELDS = (
    '[{"path": ["id"], "type": "string"},'
    ' {"path": ["name"], "type": "string"},'
    ' {"path": ["n"], "type": "int64"}]'
)
INDEXES = '[{"name": "by_n", "path": ["n"], "kind": "index"}]'


def row(i):
    return {"id": f"key-{i:08d}", "name": f"name {i}", "n": i % 1000}


EVENT_FIELDS = (
    '[{"path": ["id"], "type": "string"},'
    ' {"path": ["g"], "type": "int64"},'
    ' {"path": ["n"], "type": "int64"},'
    ' {"path": ["name"], "type": "string"},'
    ' {"path": ["score"], "type": "float64"}]'
)
EVENT_INDEXES = '[{"name": "by_g", "path": ["g"], "kind": "index"}]'
EVENT_COLUMNS = ("id", "g", "n", "name", "score")
EVENTS = 100_000
GROUPS = 90
SCAN_VALUES = range(0, 1000, 100)  # 10 filtered scans of 100 rows each


RANKED = 30_000
RANKED_FIELDS = (
    '[{"path": ["id"], "type": "string"}, {"path": ["name"], "type": "string"}, {"path": ["score"], "type": "float64"}]'
)
TOP = 1000
SQL_TOP = f"SELECT id, name, score FROM ranked ORDER BY score LIMIT {TOP}"
SQL_ALL = "SELECT id, g, n, name, score FROM events"
SQL_ALL_ORDERED = SQL_ALL + " ORDER BY score"


def ranked(i):
    return {"id": f"rk-{i:08d}", "name": f"ranked {i}", "score": (i * 104729) % 30011 / 3.0}


def event(i):
    return {"id": f"ev-{i:08d}", "g": i % GROUPS, "n": i % 1000, "name": f"event {i}", "score": (i * 7919) % 10007 / 7.0}


def timed(fn):
    start = time.perf_counter()
    fn()
    return time.perf_counter() - start


def median_time(fn, repeat):
    return statistics.median(timed(fn) for _ in range(repeat))


def as_dicts(rows):
    return [dict(zip(EVENT_COLUMNS, r)) for r in rows]


class Quelm:
    name = "quelm"

    def __init__(self, directory):
        self.path = os.path.join(directory, "bench.quelm")
        self.db = quelm.Database.open(self.path)
        self.db.register_collection("items", FIELDS, "id", INDEXES)

    def bulk_insert(self, rows):
        with self.db.transaction():
            for r in rows:
                self.db.insert("items", r)

    def autocommit_insert(self, rows):
        for r in rows:
            self.db.insert("items", r)

    def gets(self, keys):
        for k in keys:
            assert self.db.get("items", k) is not None

    def reopen(self):
        self.db = None
        self.db = quelm.Database.open(self.path)
        assert self.db.get("items", "key-00000000") is not None

    def load_events(self, events, ranked_rows):
        self.db.register_collection("events", EVENT_FIELDS, "id", EVENT_INDEXES)
        self.db.register_collection("ranked", RANKED_FIELDS, "id")
        with self.db.transaction():
            for e in events:
                self.db.insert("events", e)
            for r in ranked_rows:
                self.db.insert("ranked", r)
        self.sql = quelm.dbapi.connect(self.path)

    def fetch_sql(self, sql):
        cur = self.sql.cursor()
        cur.execute(sql)
        return cur.fetchall()

    def equality_queries(self):
        events = self.db.collection("events")
        return sum(len(events.where("g", g).all()) for g in range(GROUPS))

    def filtered_scans(self):
        events = self.db.collection("events")
        return sum(len(events.where("n", n).all()) for n in SCAN_VALUES)


class Sqlite:
    name = "sqlite3"

    def __init__(self, directory):
        self.path = os.path.join(directory, "bench.sqlite")
        self.db = self._connect()
        self.db.execute("CREATE TABLE items (id TEXT PRIMARY KEY, name TEXT NOT NULL, n INTEGER NOT NULL)")
        self.db.execute("CREATE INDEX by_n ON items (n)")

    def _connect(self):
        db = sqlite3.connect(self.path, isolation_level=None)
        db.execute("PRAGMA journal_mode=WAL")
        db.execute("PRAGMA synchronous=FULL")
        return db

    def bulk_insert(self, rows):
        self.db.execute("BEGIN")
        self.db.executemany(
            "INSERT OR REPLACE INTO items (id, name, n) VALUES (?, ?, ?)",
            ((r["id"], r["name"], r["n"]) for r in rows),
        )
        self.db.execute("COMMIT")

    def autocommit_insert(self, rows):
        for r in rows:
            self.db.execute(
                "INSERT OR REPLACE INTO items (id, name, n) VALUES (?, ?, ?)", (r["id"], r["name"], r["n"])
            )

    def gets(self, keys):
        cur = self.db.cursor()
        for k in keys:
            cur.execute("SELECT id, name, n FROM items WHERE id = ?", (k,))
            got = cur.fetchone()
            assert got is not None
            dict(zip(("id", "name", "n"), got))

    def reopen(self):
        self.db.close()
        self.db = self._connect()
        assert self.db.execute("SELECT n FROM items WHERE id = 'key-00000000'").fetchone() is not None

    def load_events(self, events, ranked_rows):
        self.db.execute(
            "CREATE TABLE events (id TEXT PRIMARY KEY, g INTEGER NOT NULL, n INTEGER NOT NULL,"
            " name TEXT NOT NULL, score REAL NOT NULL)"
        )
        self.db.execute("CREATE INDEX by_g ON events (g)")
        self.db.execute("CREATE TABLE ranked (id TEXT PRIMARY KEY, name TEXT NOT NULL, score REAL NOT NULL)")
        self.db.execute("BEGIN")
        self.db.executemany(
            "INSERT INTO events (id, g, n, name, score) VALUES (?, ?, ?, ?, ?)",
            ((e["id"], e["g"], e["n"], e["name"], e["score"]) for e in events),
        )
        self.db.executemany(
            "INSERT INTO ranked (id, name, score) VALUES (?, ?, ?)", ((r["id"], r["name"], r["score"]) for r in ranked_rows)
        )
        self.db.execute("COMMIT")

    def fetch_sql(self, sql):
        cur = self.db.cursor()
        cur.execute(sql)
        return cur.fetchall()

    def _select_events(self, column, values):
        cur = self.db.cursor()
        total = 0
        for v in values:
            cur.execute(f"SELECT id, g, n, name, score FROM events WHERE {column} = ?", (v,))
            total += len(as_dicts(cur.fetchall()))
        return total

    def equality_queries(self):
        return self._select_events("g", range(GROUPS))

    def filtered_scans(self):
        return self._select_events("n", SCAN_VALUES)


class Lmdb:
    name = "lmdb"

    def __init__(self, directory):
        self.path = os.path.join(directory, "bench.lmdb")
        self.env = self._open()

    def _open(self):
        return lmdb.open(self.path, map_size=1 << 32, subdir=True, sync=True, max_dbs=4)

    def bulk_insert(self, rows):
        with self.env.begin(write=True) as txn:
            for r in rows:
                txn.put(r["id"].encode(), pickle.dumps(r))

    def autocommit_insert(self, rows):
        for r in rows:
            with self.env.begin(write=True) as txn:
                txn.put(r["id"].encode(), pickle.dumps(r))

    def gets(self, keys):
        with self.env.begin() as txn:
            for k in keys:
                pickle.loads(txn.get(k.encode()))

    def reopen(self):
        self.env.close()
        self.env = self._open()
        with self.env.begin() as txn:
            assert txn.get(b"key-00000000") is not None

    def load_events(self, events, ranked_rows):
        self.events = self.env.open_db(b"events")
        self.ranked = self.env.open_db(b"ranked")
        with self.env.begin(write=True) as txn:
            for e in events:
                txn.put(e["id"].encode(), pickle.dumps(tuple(e[c] for c in EVENT_COLUMNS)), db=self.events)
            for r in ranked_rows:
                txn.put(r["id"].encode(), pickle.dumps((r["id"], r["name"], r["score"])), db=self.ranked)

    def _scan(self, table):
        with self.env.begin(db=table) as txn:
            return list(map(pickle.loads, txn.cursor().iternext(keys=False)))

    def fetch_sql(self, sql):
        # The statements of the benchmark, by hand: a scan, then a sort on
        # the score (the last column) and a cut where the statement asks.
        if sql == SQL_TOP:
            return sorted(self._scan(self.ranked), key=lambda r: r[-1])[:TOP]
        rows = self._scan(self.events)
        return sorted(rows, key=lambda r: r[-1]) if sql == SQL_ALL_ORDERED else rows

    def _scan_events(self, position, values):
        total = 0
        with self.env.begin(db=self.events) as txn:
            for v in values:
                rows = [r for r in map(pickle.loads, txn.cursor().iternext(keys=False)) if r[position] == v]
                total += len(as_dicts(rows))
        return total

    def equality_queries(self):
        return self._scan_events(EVENT_COLUMNS.index("g"), range(GROUPS))

    def filtered_scans(self):
        return self._scan_events(EVENT_COLUMNS.index("n"), SCAN_VALUES)


def run(store_class, rows, autocommit_rows):
    with tempfile.TemporaryDirectory() as directory:
        store = store_class(directory)
        keys = [r["id"] for r in rows]
        return {
            f"{len(rows):,} inserts, one transaction": timed(lambda: store.bulk_insert(rows)),
            f"{len(autocommit_rows):,} autocommit inserts": timed(lambda: store.autocommit_insert(autocommit_rows)),
            f"{len(keys):,} gets by primary key": timed(lambda: store.gets(keys)),
            "reopen the file": timed(store.reopen),
        }


def run_reads(store_class, events, ranked_rows, repeat):
    with tempfile.TemporaryDirectory() as directory:
        store = store_class(directory)
        store.load_events(events, ranked_rows)
        assert store.equality_queries() == len(events)
        assert store.filtered_scans() == len(SCAN_VALUES) * len(events) // 1000
        top = store.fetch_sql(SQL_TOP)
        assert [r[2] for r in top] == sorted(r["score"] for r in ranked_rows)[:TOP]
        assert len(store.fetch_sql(SQL_ALL)) == len(events)
        assert [r[4] for r in store.fetch_sql(SQL_ALL_ORDERED)] == sorted(e["score"] for e in events)
        return {
            f"indexed equality, {GROUPS} values x all rows (dicts)": median_time(store.equality_queries, repeat),
            f"filtered scan, {len(SCAN_VALUES)} x 1 of 1,000 values (dicts)": median_time(store.filtered_scans, repeat),
            f"SQL ORDER BY over {RANKED:,} rows, LIMIT {TOP}": median_time(lambda: store.fetch_sql(SQL_TOP), repeat),
            f"SQL fetchall {EVENTS:,} rows": median_time(lambda: store.fetch_sql(SQL_ALL), repeat),
            f"SQL fetchall {EVENTS:,} rows, ORDER BY": median_time(lambda: store.fetch_sql(SQL_ALL_ORDERED), repeat),
        }


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", type=int, default=100_000)
    parser.add_argument("--autocommit", type=int, default=1_000)
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()

    rows = [row(i) for i in range(args.rows)]
    autocommit_rows = [row(args.rows + i) for i in range(args.autocommit)]
    events = [event(i) for i in range(EVENTS)]
    ranked_rows = [ranked(i) for i in range(RANKED)]
    results = {}
    for cls in (Quelm, Sqlite, Lmdb):
        results[cls.name] = run(cls, rows, autocommit_rows)
        results[cls.name].update(run_reads(cls, events, ranked_rows, args.repeat))

    workloads = list(results["quelm"])
    width = max(len(w) for w in workloads)
    print(f"{'workload':<{width}}  {'quelm':>10}  {'sqlite3':>10}  {'lmdb':>10}  {'q/sqlite':>9}  {'q/lmdb':>9}")
    for w in workloads:
        q, s, l = (results[n][w] for n in ("quelm", "sqlite3", "lmdb"))
        print(f"{w:<{width}}  {q:>9.3f}s  {s:>9.3f}s  {l:>9.3f}s  {q / s:>9.2f}  {q / l:>9.2f}")


if __name__ == "__main__":
    main()
