import importlib
import inspect
import sys

import pytest

import quelm
from conftest import run_python


def test_public_names_and_version():
    assert quelm.__version__ == "0.13.0"
    assert quelm.__all__ == ["__doc__", "__version__", "Database", "Transaction", "Collection", "Query", "dbapi"]
    assert quelm.__name__ == "quelm"


def test_module_docstring():
    first, blank, rest = quelm.__doc__.partition("\n\n")
    assert "\n" not in first and first
    assert rest.startswith("Import ``Database`` for ``open``, ``open_in_memory``, ")
    assert rest.endswith("See the package README for ``fields_json`` and error mapping.")


def test_second_init_in_same_interpreter_gives_same_module():
    first = sys.modules.pop("quelm")
    try:
        again = importlib.import_module("quelm")
        assert again is first
    finally:
        sys.modules["quelm"] = first


def test_sub_interpreter_import_fails_with_import_error():
    subinterpreters = pytest.importorskip("_xxsubinterpreters")
    run_python(
        """
        import quelm, _xxsubinterpreters as si
        interp = si.create()
        try:
            si.run_string(interp, '''
        try:
            import quelm
        except ImportError as e:
            assert "sub-interpreter" in str(e), e
        else:
            raise AssertionError("import succeeded")
        ''')
        finally:
            si.destroy(interp)
        """
    )
    del subinterpreters


@pytest.mark.parametrize(
    "cls",
    [quelm.Database, quelm.Transaction, quelm.Collection, quelm.Query, quelm.dbapi.Connection, quelm.dbapi.Cursor],
)
def test_class_properties(cls):
    name = cls.__name__
    assert cls.__module__ == "builtins"
    assert repr(cls) == f"<class '{name}'>"
    with pytest.raises(TypeError) as e:
        cls()
    assert str(e.value) == f"No constructor defined for {name}"
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})


def test_instances_have_no_dict_or_weakref(db, tmp_path):
    import weakref

    db.register_collection("c", '[{"path": ["id"], "type": "int64"}]', "id")
    conn = quelm.dbapi.connect(str(tmp_path / "f.quelm"))
    coll = db.collection("c")
    for obj in (db, db.transaction(), coll, coll.where("id", 1), conn, conn.cursor()):
        with pytest.raises(AttributeError):
            obj.anything = 1
        with pytest.raises(TypeError):
            weakref.ref(obj)
    assert db == db and db != quelm.Database.open_in_memory()
    assert hash(db) == hash(db)


def test_class_docstrings():
    assert quelm.Database.__doc__ == (
        "Python `Database`: Quelm engine behind an internal mutex (safe across threads that release the GIL)."
    )
    assert quelm.Transaction.__doc__ == (
        "Context manager returned by ``Database.transaction()`` (``with`` / ``__enter__`` / ``__exit__``)."
    )


SIGNATURES = {
    "open": "(path)",
    "path": "($self)",
    "register_collection": "($self, name, fields_json, primary_field, indexes_json=None)",
    "collection_names": "($self)",
    "collection": "($self, name)",
    "insert": "($self, collection_name, row)",
    "delete": "($self, collection_name, pk)",
    "register_schema_version": "($self, collection_name, fields_json, indexes_json=None, force=False)",
    "plan_schema_version": "($self, collection_name, fields_json, indexes_json=None)",
    "backfill_top_level_field": "($self, collection_name, field, value)",
    "rebuild_indexes": "($self, collection_name)",
    "get": "($self, collection_name, pk)",
    "open_in_memory": "()",
    "open_snapshot_bytes": "(data)",
    "snapshot_bytes": "($self)",
    "compact_to": "($self, dest_path)",
    "compact": "($self)",
    "transaction": "($self)",
}


def test_database_methods_in_table_order_with_text_signatures():
    names = [n for n in quelm.Database.__dict__ if not n.startswith("__")]
    assert names == list(SIGNATURES)
    for name, sig in SIGNATURES.items():
        assert getattr(quelm.Database, name).__text_signature__ == sig, name
    assert isinstance(quelm.Database.__dict__["open"], staticmethod)
    assert isinstance(quelm.Database.__dict__["open_in_memory"], staticmethod)
    assert isinstance(quelm.Database.__dict__["open_snapshot_bytes"], staticmethod)


@pytest.mark.parametrize(
    "name, body",
    [
        ("collection_names", "Return all collection names in sorted order."),
        ("delete", "Delete the latest row for a primary key (no-op if absent)."),
        (
            "register_schema_version",
            "Register a new schema version for an existing collection.\n\nReturns the new schema version number.",
        ),
        ("compact_to", "Rewrite the database file into a compacted image at `dest_path`."),
        ("compact", "Compact this database in place (rewrites the file)."),
        (
            "path",
            'Return the path string for this database.\n\nFor in-memory databases this is ``":memory:"`` '
            "(see ``open_in_memory``).",
        ),
    ],
)
def test_method_docstrings(name, body):
    assert getattr(quelm.Database, name).__doc__ == body


def test_register_collection_docstring_is_verbatim():
    doc = quelm.Database.register_collection.__doc__
    assert doc.startswith("Register a new collection at schema version 1.\n\nArgs:\n    name (str): Collection name")
    assert '        ``[{"path": ["title"], "type": "string"}, ...]``. See the package README for the v1 shape.\n' in doc
    assert '"kind": "unique"|"index"|"non_unique"}, ...]``.\n' in doc
    assert doc.endswith("    OSError / RuntimeError: Mapped from engine errors where applicable.")


def test_transaction_methods():
    assert quelm.Transaction.__enter__.__text_signature__ == "($self)"
    assert quelm.Transaction.__exit__.__text_signature__ == (
        "($self, exc_type=None, _exc_value=None, _traceback=None)"
    )
    assert quelm.Transaction.__enter__.__doc__ is None
    assert str(inspect.signature(quelm.Transaction.__exit__)) == (
        "(self, /, exc_type=None, _exc_value=None, _traceback=None)"
    )
