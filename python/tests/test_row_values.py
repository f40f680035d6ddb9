"""Conversion of Python values into stored values and back."""
import json
import uuid

import pytest

import quelm
from conftest import fields

OBJECT_AB = {"object": [{"path": ["a"], "type": "int64"}, {"path": ["b"], "type": {"optional": "string"}}]}
U = uuid.UUID("12345678-1234-5678-1234-567812345678")


class Index:
    def __init__(self, n):
        self.n = n

    def __index__(self):
        return self.n


class Floaty:
    def __float__(self):
        return 2.5


class Str(str):
    pass


def typed(db, type_):
    db.register_collection("t", fields("id:int64", ("v", type_)), "id")

    def roundtrip(value):
        db.insert("t", {"id": 1, "v": value})
        return db.get("t", 1)["v"]

    return roundtrip


@pytest.mark.parametrize(
    "type_, given, stored",
    [
        ("bool", True, True),
        ("bool", False, False),
        ("int64", True, 1),
        ("int64", Index(-7), -7),
        ("int64", -(2**63), -(2**63)),
        ("uint64", 2**64 - 1, 2**64 - 1),
        ("float64", 3, 3.0),
        ("float64", Floaty(), 2.5),
        ("float64", Index(4), 4.0),
        ("string", Str("abc"), "abc"),
        ("string", "grüße \U0001f600", "grüße \U0001f600"),
        ("bytes", [1, 2, 3], b"\x01\x02\x03"),
        ("bytes", (1, 2, 3), b"\x01\x02\x03"),
        ("bytes", bytearray(b"\x01\x02\x03"), b"\x01\x02\x03"),
        ("bytes", b"\x01\x02\x03", b"\x01\x02\x03"),
        ("bytes", [Index(1), True, 3], b"\x01\x01\x03"),
        ("bytes", [], b""),
        ("uuid", U, U),
        ("uuid", U.bytes, U),
        ("uuid", bytearray(U.bytes), U),
        ("uuid", list(U.bytes), U),
        ("uuid", str(U), U),
        ("uuid", U.urn, U),
        ("timestamp", 1_700_000_000_123, 1_700_000_000_123),
        ("timestamp", -5, -5),
        ({"optional": "int64"}, None, None),
        ({"optional": {"optional": "int64"}}, 5, 5),
        ({"list": "int64"}, [1, 2], [1, 2]),
        ({"list": {"list": "string"}}, [["a"], []], [["a"], []]),
        ({"list": {"optional": "int64"}}, [1, None], [1, None]),
        (OBJECT_AB, {"a": 1}, {"a": 1, "b": None}),
        (OBJECT_AB, {"b": "x", "a": 2}, {"a": 2, "b": "x"}),
        ({"enum": ["x", "y"]}, "y", "y"),
    ],
)
def test_roundtrip(db, type_, given, stored):
    out = typed(db, type_)(given)
    assert out == stored
    assert type(out) is type(stored)


def uuid_failure(value):
    try:
        uuid.UUID(value)
    except Exception as e:  # whatever the uuid module raises, unchanged
        return type(e), str(e)
    raise AssertionError("uuid accepted it")


@pytest.mark.parametrize(
    "type_, given, exc, message",
    [
        ("bool", 1, TypeError, "'int' object cannot be converted to 'PyBool'"),
        ("bool", None, TypeError, "'NoneType' object cannot be converted to 'PyBool'"),
        ("int64", 2**63, OverflowError, None),
        ("int64", 2**1000, OverflowError, None),
        ("int64", "1", TypeError, None),
        ("int64", 1.5, TypeError, None),
        ("int64", None, TypeError, None),
        ("uint64", -1, OverflowError, None),
        ("uint64", 2**64, OverflowError, None),
        ("float64", "x", TypeError, None),
        ("float64", 10**400, OverflowError, None),
        ("string", 5, TypeError, "'int' object cannot be converted to 'PyString'"),
        ("string", "a\ud800b", UnicodeEncodeError, None),
        ("bytes", "abc", TypeError, None),
        ("bytes", 5, TypeError, "'int' object cannot be converted to 'Sequence'"),
        ("bytes", [256], OverflowError, "out of range integral type conversion attempted"),
        ("bytes", [-1], OverflowError, "out of range integral type conversion attempted"),
        ("bytes", [2**80], OverflowError, "out of range integral type conversion attempted"),
        ("bytes", ["a"], TypeError, None),
        ("uuid", b"x" * 15, ValueError, "uuid must be 16 bytes"),
        ("uuid", b"x" * 17, ValueError, "uuid must be 16 bytes"),
        ("uuid", "not-a-uuid", *uuid_failure("not-a-uuid")),
        ("uuid", [256] + [0] * 15, *uuid_failure([256] + [0] * 15)),
        ("timestamp", 2**63, OverflowError, None),
        ({"list": "int64"}, (1, 2), ValueError, "expected list for list type"),
        ({"list": "int64"}, None, ValueError, "expected list for list type"),
        ({"list": "int64"}, [1, None], TypeError, None),
        (OBJECT_AB, 5, ValueError, "expected dict for object type"),
        (OBJECT_AB, None, ValueError, "expected dict for object type"),
        (OBJECT_AB, {"b": "x"}, ValueError, 'missing object field "a"'),
        (OBJECT_AB, {"a": None}, ValueError, 'unexpected None for required field "a"'),
        (OBJECT_AB, {"a": 1, "c": 2}, ValueError, 'unknown field in object: "c"'),
        (OBJECT_AB, {"c": 2}, ValueError, 'missing object field "a"'),
        (OBJECT_AB, {"a": 1, 5: 2}, TypeError, "'int' object cannot be converted to 'PyString'"),
        (OBJECT_AB, {"a": 1, 'q"\n': 2}, ValueError, 'unknown field in object: "q\\"\\n"'),
        ({"enum": ["x"]}, 3, ValueError, "expected string for enum"),
        ({"enum": ["x"]}, None, ValueError, "expected string for enum"),
        ({"enum": ["x"]}, "x\ud800", ValueError, "expected string for enum"),
    ],
)
def test_refused(db, type_, given, exc, message):
    roundtrip = typed(db, type_)
    with pytest.raises(exc) as e:
        roundtrip(given)
    assert type(e.value) is exc
    if message is not None:
        assert str(e.value) == message
    assert db.get("t", 1) is None


def test_enum_membership_is_left_to_validation(db):
    roundtrip = typed(db, {"enum": ["x"]})
    with pytest.raises(ValueError) as e:
        roundtrip("zzz")
    assert str(e.value).startswith("validation error")


def test_numpy_style_bool_is_read_by_truth_value(db):
    np_bool = type("bool_", (), {"__module__": "numpy", "__bool__": lambda self: self.v})
    roundtrip = typed(db, "bool")
    for v in (True, False):
        obj = np_bool()
        obj.v = v
        assert roundtrip(obj) is v
    no_truth = type("bool_", (), {"__module__": "numpy"})
    with pytest.raises(TypeError) as e:
        roundtrip(no_truth())
    assert str(e.value) == "object of type 'bool_' does not define a '__bool__' conversion"
    elsewhere = type("bool_", (), {"__bool__": lambda self: True})
    with pytest.raises(TypeError):
        roundtrip(elsewhere())


def test_sequence_with_lying_length_is_read_by_iteration(db):
    class Seq:
        def __len__(self):
            return 2**62

        def __getitem__(self, i):
            if i >= 3:
                raise IndexError(i)
            return i + 1

    assert typed(db, "bytes")(Seq()) == b"\x01\x02\x03"


# --- whole rows ---------------------------------------------------------------


def test_row_keys_come_back_in_byte_order(db):
    db.register_collection("r", fields("b:int64", "a:int64", "B:int64", "é:int64", "Z:int64"), "a")
    db.insert("r", {"é": 5, "a": 1, "b": 2, "B": 3, "Z": 4})
    assert list(db.get("r", 1)) == ["B", "Z", "a", "b", "é"]


def test_row_key_errors(db):
    db.register_collection("r", fields("id:int64"), "id")
    with pytest.raises(ValueError) as e:
        db.insert("r", {"id": 1, "zz": 2})
    assert str(e.value) == 'unknown field "zz"'
    with pytest.raises(TypeError) as e:
        db.insert("r", {"id": 1, 5: 2})
    assert str(e.value) == "'int' object cannot be converted to 'PyString'"
    with pytest.raises(UnicodeEncodeError):
        db.insert("r", {"id": 1, "\ud800": 2})


def test_nested_path_field_is_not_matched_by_a_key(db):
    db.register_collection(
        "r",
        json.dumps([{"path": ["id"], "type": "int64"}, {"path": ["a", "b"], "type": "int64"}]),
        "id",
    )
    with pytest.raises(ValueError) as e:
        db.insert("r", {"id": 1, "a": 2})
    assert str(e.value) == 'unknown field "a"'


def test_missing_fields_are_left_to_the_engine(db):
    db.register_collection("r", fields("id:int64", "x:int64"), "id")
    with pytest.raises(ValueError) as e:
        db.insert("r", {"id": 1})
    assert "x" in str(e.value)


def test_none_for_required_primitive_is_the_conversion_type_error(db):
    db.register_collection("r", fields("id:int64", "s:string"), "id")
    with pytest.raises(TypeError) as e:
        db.insert("r", {"id": 1, "s": None})
    assert str(e.value) == "'NoneType' object cannot be converted to 'PyString'"


class Mutator:
    """Converts to an int, changing the row dict as a side effect."""

    def __init__(self, action):
        self.action = action

    def __index__(self):
        self.action()
        return 5


@pytest.mark.parametrize(
    "mutate, message",
    [
        (lambda row: row.__setitem__("extra", 1), "dictionary changed size during iteration"),
        (lambda row: row.clear(), "dictionary changed size during iteration"),
        (lambda row: (row.pop("id"), row.__setitem__("zz", 1)), "dictionary keys changed during iteration"),
    ],
)
def test_row_dict_changed_while_converted(db, mutate, message):
    db.register_collection("r", fields("id:int64", "v:int64"), "id")
    row = {"id": 1}
    row["v"] = Mutator(lambda: mutate(row))
    with pytest.raises(RuntimeError) as e:
        db.insert("r", row)
    assert str(e.value) == message
    assert db.get("r", 1) is None


def test_object_dict_changed_while_converted_does_not_crash(db):
    roundtrip = typed(db, {"object": [{"path": ["a"], "type": "int64"}]})
    obj = {}
    obj["a"] = Mutator(lambda: obj.update(extra=1))
    with pytest.raises(ValueError) as e:
        roundtrip(obj)
    assert str(e.value) == 'unknown field in object: "extra"'
    obj = {}
    obj["a"] = Mutator(lambda: obj.clear())
    assert roundtrip(obj) == {"a": 5}


def test_list_shrinking_while_converted_ends_the_walk(db):
    roundtrip = typed(db, {"list": "int64"})
    items = []
    items.extend([Mutator(lambda: items.clear()), 2, 3])
    assert roundtrip(items) == [5]
    items = []
    items.extend([Mutator(lambda: items.extend([7, 8])), 2])
    assert roundtrip(items) == [5, 2]


# --- primary keys and backfill -----------------------------------------------


@pytest.mark.parametrize(
    "pk_type, key, same_key, wrong",
    [
        ("string", "k", Str("k"), 5),
        ("int64", 7, Index(7), "7"),
        ("uint64", 2**64 - 1, 2**64 - 1, -1),
        ("bytes", b"\x00\xff", [0, 255], "ab"),
        ("uuid", U, str(U), 12),
        ("bool", True, True, 1),
    ],
)
def test_primary_key_conversion(db, pk_type, key, same_key, wrong):
    db.register_collection("k", fields(f"id:{pk_type}"), "id")
    db.insert("k", {"id": key})
    assert db.get("k", same_key) is not None
    with pytest.raises((TypeError, OverflowError, AttributeError)) as e:
        db.get("k", wrong)
    assert not str(e.value).startswith("argument")
    db.delete("k", same_key)
    assert db.get("k", key) is None


def test_huge_int_primary_key(db):
    db.register_collection("k", fields("id:int64"), "id")
    with pytest.raises(OverflowError):
        db.get("k", 2**200)
    with pytest.raises(OverflowError):
        db.delete("k", -(2**200))
