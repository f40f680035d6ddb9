"""A first tour of quelm: a database file, a collection with an index, a
transaction, a query, an SQL query through DB-API, a schema change with a
backfill, and a compaction.

Run it with the module on the import path, e.g.
    PYTHONPATH=build/python python3 examples/quickstart.py [DATABASE_FILE]
"""
import json
import os
import sys
import tempfile

import quelm


def main():
    workdir = None
    if len(sys.argv) > 1:
        path = sys.argv[1]
    else:
        workdir = tempfile.TemporaryDirectory()
        path = os.path.join(workdir.name, "books.quelm")

    db = quelm.Database.open(path)
    print(f"opened {db.path()}")

    if "books" not in db.collection_names():
        fields = [
            {"path": ["isbn"], "type": "string", "constraints": [{"min_length": 10}]},
            {"path": ["title"], "type": "string", "constraints": [{"nonempty": True}]},
            {"path": ["year"], "type": "int64"},
            {"path": ["tags"], "type": {"list": "string"}},
        ]
        indexes = [{"name": "by_year", "path": ["year"], "kind": "index"}]
        collection_id, version = db.register_collection("books", json.dumps(fields), "isbn", json.dumps(indexes))
        print(f"registered 'books' as collection {collection_id}, schema version {version}")

    books = [
        {"isbn": "9780131103627", "title": "The C Programming Language", "year": 1978, "tags": ["c"]},
        {"isbn": "9780201633610", "title": "Design Patterns", "year": 1994, "tags": ["oop"]},
        {"isbn": "9780262033848", "title": "Introduction to Algorithms", "year": 1990, "tags": []},
    ]
    with db.transaction():
        for book in books:
            db.insert("books", book)
    print(f"inserted {len(books)} books in one transaction")

    for book in books:
        print("  read back:", db.get("books", book["isbn"]))

    # Equality filters joined by AND; the index on year answers this one.
    query = db.collection("books").where("year", 1994)
    print("plan:", query.explain().replace("\n", " | "))
    print("published in 1994:", [b["title"] for b in query.all(fields=["title"])])

    # The same file through the read-only DB-API adapter, a handle of its own.
    cursor = quelm.dbapi.connect(path).cursor()
    cursor.execute("SELECT title, year FROM books WHERE year < ? ORDER BY year DESC", [1993])
    print("SQL, before 1993, newest first:", cursor.fetchall())

    # A new required field needs its value filled in for the rows already stored.
    fields_v2 = [
        {"path": ["isbn"], "type": "string", "constraints": [{"min_length": 10}]},
        {"path": ["title"], "type": "string", "constraints": [{"nonempty": True}]},
        {"path": ["year"], "type": "int64"},
        {"path": ["tags"], "type": {"list": "string"}},
        {"path": ["in_print"], "type": "bool"},
    ]
    indexes = json.dumps([{"name": "by_year", "path": ["year"], "kind": "index"}])
    plan = db.plan_schema_version("books", json.dumps(fields_v2), indexes)
    print(f"plan for schema version 2: {plan}")
    if plan["change"] == "needs_migration":
        version = db.register_schema_version("books", json.dumps(fields_v2), indexes, force=True)
        db.backfill_top_level_field("books", "in_print", True)
        print(f"registered schema version {version} and backfilled 'in_print'")
    print("  after backfill:", db.get("books", books[0]["isbn"]))

    db.delete("books", books[1]["isbn"])
    before = os.path.getsize(path)
    db.compact()
    after = os.path.getsize(path)
    print(f"compacted {path}: {before} -> {after} bytes")
    print(f"collections: {db.collection_names()}")
    print(f"still there after compaction: {db.get('books', books[2]['isbn'])['title']}")

    del db
    if workdir is not None:
        workdir.cleanup()


if __name__ == "__main__":
    main()
