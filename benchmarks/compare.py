"""Runs the same workloads on quelm, sqlite3 and LMDB, side by side.

Workloads: N inserts in one transaction, a number of autocommit inserts
(each one durable on its own), N gets by primary key, and reopening the
file. Every store syncs fully at each commit: sqlite3 runs in WAL mode with
synchronous=FULL, LMDB with its default sync=True.

Usage: python3 benchmarks/compare.py [--rows N] [--autocommit M]
(the module must be importable, e.g. PYTHONPATH=build/python)
"""

import argparse
import os
import pickle
import sqlite3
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


def timed(fn):
    start = time.perf_counter()
    fn()
    return time.perf_counter() - start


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


class Lmdb:
    name = "lmdb"

    def __init__(self, directory):
        self.path = os.path.join(directory, "bench.lmdb")
        self.env = self._open()

    def _open(self):
        return lmdb.open(self.path, map_size=1 << 32, subdir=True, sync=True)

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


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", type=int, default=100_000)
    parser.add_argument("--autocommit", type=int, default=1_000)
    args = parser.parse_args()

    rows = [row(i) for i in range(args.rows)]
    autocommit_rows = [row(args.rows + i) for i in range(args.autocommit)]
    results = {cls.name: run(cls, rows, autocommit_rows) for cls in (Quelm, Sqlite, Lmdb)}

    workloads = list(results["quelm"])
    width = max(len(w) for w in workloads)
    print(f"{'workload':<{width}}  {'quelm':>10}  {'sqlite3':>10}  {'lmdb':>10}  {'q/sqlite':>9}  {'q/lmdb':>9}")
    for w in workloads:
        q, s, l = (results[n][w] for n in ("quelm", "sqlite3", "lmdb"))
        print(f"{w:<{width}}  {q:>9.3f}s  {s:>9.3f}s  {l:>9.3f}s  {q / s:>9.2f}  {q / l:>9.2f}")


if __name__ == "__main__":
    main()
