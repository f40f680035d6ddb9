"""Builds large databases and reports what matters at scale.

For each size (100,000 and 1,000,000 rows by default) it builds a database of
rows with five fields, a unique and a non-unique index, inserting in
transactions of --batch rows, then reports:

- the bulk insert time, and sqlite3's time for the same rows and batches;
- the file size;
- the reopen time and rows replayed per second, and the peak RSS of a fresh
  process that only reopens the file (with the interpreter's own baseline);
- the latency of a one-row `with db.transaction()` against an autocommit
  insert on the same database (medians);
- the latency of a get by primary key (mean over many gets).

Every store syncs fully at each commit: sqlite3 in WAL mode with
synchronous=FULL. Each reopen runs in a new interpreter, so its RSS is its own.

Usage: python3 benchmarks/scale.py [--sizes 100000,1000000] [--batch 1000]
       [--no-peer] [--keep DIR]
(the module must be importable, e.g. PYTHONPATH=build/python)
"""

import argparse
import json
import os
import shutil
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import time

import quelm

FIELDS = (
    '[{"path": ["id"], "type": "string"},'
    ' {"path": ["email"], "type": "string"},'
    ' {"path": ["name"], "type": "string"},'
    ' {"path": ["age"], "type": "int64"},'
    ' {"path": ["score"], "type": "float64"}]'
)
INDEXES = (
    '[{"name": "by_email", "path": ["email"], "kind": "unique"},'
    ' {"name": "by_age", "path": ["age"], "kind": "index"}]'
)


def row(i):
    return {
        "id": f"key-{i:08d}",
        "email": f"user{i}@example.com",
        "name": f"name {i}",
        "age": i % 90,
        "score": i * 0.5,
    }


REOPEN_CHILD = r"""
import json, sys, time
import quelm

def high_water_kib():
    # VmHWM belongs to this process image; ru_maxrss would carry the parent's
    # peak across the exec.
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])

base = high_water_kib()
start = time.perf_counter()
db = quelm.Database.open(sys.argv[1])
elapsed = time.perf_counter() - start
assert db.get("items", "key-00000000") is not None
peak = high_water_kib()
print(json.dumps({"seconds": elapsed, "peak_kib": peak, "base_kib": base}))
"""


def reopen_in_child(path):
    out = subprocess.run([sys.executable, "-c", REOPEN_CHILD, path], check=True, capture_output=True, text=True)
    return json.loads(out.stdout)


def build_quelm(path, n, batch):
    db = quelm.Database.open(path)
    db.register_collection("items", FIELDS, "id", INDEXES)
    start = time.perf_counter()
    for lo in range(0, n, batch):
        with db.transaction():
            for i in range(lo, min(n, lo + batch)):
                db.insert("items", row(i))
    return db, time.perf_counter() - start


def build_sqlite(path, n, batch):
    db = sqlite3.connect(path, isolation_level=None)
    db.execute("PRAGMA journal_mode=WAL")
    db.execute("PRAGMA synchronous=FULL")
    db.execute(
        "CREATE TABLE items (id TEXT PRIMARY KEY, email TEXT NOT NULL UNIQUE, name TEXT NOT NULL,"
        " age INTEGER NOT NULL, score REAL NOT NULL)"
    )
    db.execute("CREATE INDEX by_age ON items (age)")
    start = time.perf_counter()
    for lo in range(0, n, batch):
        db.execute("BEGIN")
        db.executemany(
            "INSERT OR REPLACE INTO items VALUES (?, ?, ?, ?, ?)",
            (tuple(row(i).values()) for i in range(lo, min(n, lo + batch))),
        )
        db.execute("COMMIT")
    elapsed = time.perf_counter() - start
    db.close()
    return elapsed


def latencies(db, n, samples):
    one_txn, auto = [], []
    for k in range(samples):
        r = row(n + 2 * k)
        start = time.perf_counter()
        with db.transaction():
            db.insert("items", r)
        one_txn.append(time.perf_counter() - start)
        r = row(n + 2 * k + 1)
        start = time.perf_counter()
        db.insert("items", r)
        auto.append(time.perf_counter() - start)
    return statistics.median(one_txn), statistics.median(auto)


def get_latency(db, n, count):
    step = max(1, n // count)
    keys = [f"key-{i:08d}" for i in range(0, n, step)][:count]
    start = time.perf_counter()
    for k in keys:
        assert db.get("items", k) is not None
    return (time.perf_counter() - start) / len(keys)


def measure(directory, n, batch, peer, samples):
    path = os.path.join(directory, f"scale-{n}.quelm")
    db, insert_s = build_quelm(path, n, batch)
    get_s = get_latency(db, n, 100_000)
    one_txn_s, auto_s = latencies(db, n, samples)
    db = None
    size = os.path.getsize(path)
    reopen = reopen_in_child(path)
    result = {
        "rows": n,
        "insert_s": insert_s,
        "file_mb": size / 1e6,
        "reopen_s": reopen["seconds"],
        "rows_per_s": n / reopen["seconds"],
        "peak_rss_mb": reopen["peak_kib"] / 1024,
        "base_rss_mb": reopen["base_kib"] / 1024,
        "one_row_txn_ms": one_txn_s * 1e3,
        "autocommit_ms": auto_s * 1e3,
        "get_us": get_s * 1e6,
    }
    if peer:
        result["sqlite_insert_s"] = build_sqlite(os.path.join(directory, f"scale-{n}.sqlite"), n, batch)
    return result


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sizes", default="100000,1000000")
    parser.add_argument("--batch", type=int, default=1000)
    parser.add_argument("--samples", type=int, default=25, help="one-row transactions and autocommits timed")
    parser.add_argument("--no-peer", action="store_true", help="skip the sqlite3 build")
    parser.add_argument("--keep", help="build the files in this folder and keep them")
    args = parser.parse_args()

    directory = args.keep or tempfile.mkdtemp(prefix="quelm-scale-")
    os.makedirs(directory, exist_ok=True)
    try:
        results = [
            measure(directory, int(s), args.batch, not args.no_peer, args.samples) for s in args.sizes.split(",")
        ]
    finally:
        if not args.keep:
            shutil.rmtree(directory, ignore_errors=True)

    print(f"batch of {args.batch} rows per transaction; times are wall clock, one run")
    header = ["what"] + [f"{r['rows']:,} rows" for r in results]
    lines = [
        ("bulk insert", lambda r: f"{r['insert_s']:.2f} s"),
        ("sqlite3 bulk insert", lambda r: f"{r['sqlite_insert_s']:.2f} s" if "sqlite_insert_s" in r else "-"),
        ("file size", lambda r: f"{r['file_mb']:.1f} MB"),
        ("reopen", lambda r: f"{r['reopen_s']:.3f} s ({r['rows_per_s'] / 1e6:.2f} M rows/s)"),
        ("peak RSS after reopen", lambda r: f"{r['peak_rss_mb']:.0f} MB ({r['peak_rss_mb'] / r['file_mb']:.1f}x file)"),
        ("interpreter baseline RSS", lambda r: f"{r['base_rss_mb']:.0f} MB"),
        ("one-row transaction", lambda r: f"{r['one_row_txn_ms']:.2f} ms"),
        ("autocommit insert", lambda r: f"{r['autocommit_ms']:.2f} ms"),
        ("get by primary key", lambda r: f"{r['get_us']:.2f} us"),
    ]
    rows = [header] + [[name] + [fmt(r) for r in results] for name, fmt in lines]
    widths = [max(len(row[i]) for row in rows) for i in range(len(header))]
    for i, cells in enumerate(rows):
        print("| " + " | ".join(c.ljust(w) for c, w in zip(cells, widths)) + " |")
        if i == 0:
            print("|" + "|".join("-" * (w + 2) for w in widths) + "|")


if __name__ == "__main__":
    main()
