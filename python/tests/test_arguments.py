"""The argument convention shared by every method."""
import pathlib

import pytest

import quelm
from conftest import fields


class Str(str):
    pass


def call(db, name, *args, **kwargs):
    target = quelm.Database if name.startswith("static:") else db
    return getattr(target, name.removeprefix("static:"))(*args, **kwargs)


@pytest.mark.parametrize(
    "method, args, kwargs, message",
    [
        ("insert", (), {}, "Database.insert() missing 2 required positional arguments: 'collection_name' and 'row'"),
        (
            "register_collection",
            (),
            {},
            "Database.register_collection() missing 3 required positional arguments: "
            "'name', 'fields_json', and 'primary_field'",
        ),
        ("get", ("users",), {}, "Database.get() missing 1 required positional argument: 'pk'"),
        ("get", (), {"pk": 1}, "Database.get() missing 1 required positional argument: 'collection_name'"),
        ("static:open", (), {}, "Database.open() missing 1 required positional argument: 'path'"),
        ("get", ("users", 1, 2), {}, "Database.get() takes 2 positional arguments but 3 were given"),
        ("static:open", ("a", "b"), {}, "Database.open() takes 1 positional arguments but 2 were given"),
        (
            "register_collection",
            (1, 2, 3, 4, 5),
            {},
            "Database.register_collection() takes from 3 to 4 positional arguments but 5 were given",
        ),
        (
            "register_schema_version",
            ("a", "b", "c", "d", "e"),
            {},
            "Database.register_schema_version() takes from 2 to 4 positional arguments but 5 were given",
        ),
        ("get", ("users",), {"pk": 1, "bogus": 2}, "Database.get() got an unexpected keyword argument 'bogus'"),
        ("get", ("users",), {"Pk": 1}, "Database.get() got an unexpected keyword argument 'Pk'"),
        (
            "get",
            ("users",),
            {"collection_name": "users"},
            "Database.get() got multiple values for argument 'collection_name'",
        ),
        # Methods without parameters refuse arguments in the same words.
        ("path", (1,), {}, "Database.path() takes 0 positional arguments but 1 was given"),
        ("collection_names", (), {"x": 1}, "Database.collection_names() got an unexpected keyword argument 'x'"),
        ("static:open_in_memory", (1, 2), {}, "Database.open_in_memory() takes 0 positional arguments but 2 were given"),
        ("snapshot_bytes", (None,), {}, "Database.snapshot_bytes() takes 0 positional arguments but 1 was given"),
        ("compact", (), {"force": True}, "Database.compact() got an unexpected keyword argument 'force'"),
        ("transaction", (1,), {}, "Database.transaction() takes 0 positional arguments but 1 was given"),
    ],
)
def test_matching_errors(users, method, args, kwargs, message):
    with pytest.raises(TypeError) as e:
        call(users, method, *args, **kwargs)
    if message is not None:
        assert str(e.value) == message


def test_transaction_exit_arity(db):
    txn = db.transaction()
    with pytest.raises(TypeError) as e:
        txn.__exit__(None, None, None, None)
    assert str(e.value) == "Transaction.__exit__() takes from 0 to 3 positional arguments but 4 were given"
    with pytest.raises(TypeError) as e:
        txn.__enter__(1)
    assert str(e.value) == "Transaction.__enter__() takes 0 positional arguments but 1 was given"
    assert txn.__exit__(exc_type=None, _exc_value=None, _traceback=None) is False


def test_keyword_with_lone_surrogate_is_unknown_not_a_crash(users):
    with pytest.raises(TypeError) as e:
        users.get("users", **{"pk": "a", "\ud800": 1})
    assert "unexpected keyword argument" in str(e.value)


def test_arguments_by_keyword(users):
    users.insert(row={"id": "a", "age": 1, "nick": None}, collection_name="users")
    assert users.get(pk="a", collection_name="users")["age"] == 1


@pytest.mark.parametrize(
    "method, args, kwargs, param, message",
    [
        ("static:open", (pathlib.Path("x"),), {}, "path", "'PosixPath' object cannot be converted to 'PyString'"),
        ("static:open", (b"x",), {}, "path", "'bytes' object cannot be converted to 'PyString'"),
        ("insert", ("users", [("id", "a")]), {}, "row", "'list' object cannot be converted to 'PyDict'"),
        ("insert", (None, {}), {}, "collection_name", "'NoneType' object cannot be converted to 'PyString'"),
        ("register_schema_version", ("users", "[]", None, None), {}, "force",
         "'NoneType' object cannot be converted to 'PyBool'"),
        ("register_schema_version", ("users", "[]"), {"force": 1}, "force",
         "'int' object cannot be converted to 'PyBool'"),
        ("register_collection", ("c", "[]", "id", 5), {}, "indexes_json",
         "'int' object cannot be converted to 'PyString'"),
        # Converted in parameter order: the first bad argument is reported.
        ("register_collection", (1, 2, 3), {}, "name", "'int' object cannot be converted to 'PyString'"),
        ("static:open_snapshot_bytes", (bytearray(b"x"),), {}, "data",
         "'bytearray' object cannot be converted to 'PyBytes'"),
        ("compact_to", (pathlib.Path("x"),), {}, "dest_path", "'PosixPath' object cannot be converted to 'PyString'"),
        ("backfill_top_level_field", ("users", 7, 1), {}, "field", "'int' object cannot be converted to 'PyString'"),
    ],
)
def test_conversion_errors_name_the_argument(users, method, args, kwargs, param, message):
    with pytest.raises(TypeError) as e:
        call(users, method, *args, **kwargs)
    assert str(e.value) == f"argument '{param}': {message}"
    assert type(e.value.__cause__) is TypeError
    assert str(e.value.__cause__) == message


def test_lone_surrogate_in_str_argument_raises_unicode_error_unchanged(db):
    with pytest.raises(UnicodeEncodeError):
        db.register_collection("bad\ud800", fields("id:string"), "id")
    with pytest.raises(UnicodeEncodeError):
        quelm.Database.open("\udcff")
    assert db.collection_names() == []


def test_str_and_dict_subclasses_are_accepted(db):
    class Row(dict):
        def __iter__(self):  # never consulted: the dict's own items are read
            raise AssertionError("iterated through __iter__")

        def items(self):
            raise AssertionError("iterated through items()")

    db.register_collection(Str("things"), Str(fields("id:string", "n:int64")), Str("id"), Str("  "))
    db.insert(Str("things"), Row(id=Str("k"), n=3))
    row = db.get(Str("things"), Str("k"))
    assert row == {"id": "k", "n": 3}
    assert type(row["id"]) is str


def test_none_and_absent_indexes_json_mean_no_indexes(db):
    db.register_collection("a", fields("id:string"), "id", None)
    db.register_collection("b", fields("id:string"), "id")
    db.register_collection("c", fields("id:string"), "id", "")
    assert db.collection_names() == ["a", "b", "c"]


def test_force_is_strictly_boolean(users):
    for bad in (0, "yes", 1.0):
        with pytest.raises(TypeError):
            users.register_schema_version("users", fields("id:string"), force=bad)
