"""JSON descriptions of fields and indexes, as register_collection reads them."""
import json
import re

import pytest

import quelm

ID = {"path": ["id"], "type": "int64"}


def register(db, field_list, indexes=None, name="c"):
    fields_json = field_list if isinstance(field_list, str) else json.dumps(field_list)
    indexes_json = indexes if indexes is None or isinstance(indexes, str) else json.dumps(indexes)
    return db.register_collection(name, fields_json, "id", indexes_json)


def refusal(db, field_list, indexes=None):
    with pytest.raises(ValueError) as e:
        register(db, field_list, indexes)
    assert db.collection_names() == []
    return str(e.value)


def with_type(type_, constraints=...):
    field = {"path": ["v"], "type": type_}
    if constraints is not ...:
        field["constraints"] = constraints
    return [ID, field]


@pytest.mark.parametrize(
    "field_list, message",
    [
        ("{}", "fields_json must be a JSON array"),
        ('"x"', "fields_json must be a JSON array"),
        ("[1]", "each field must be a JSON object"),
        ("[{}]", 'missing "path"'),
        ('[{"type": "int64"}]', 'missing "path"'),
        ('[{"path": "a", "type": "int64"}]', '"path" must be an array of strings'),
        ('[{"path": ["a", 1]}]', "path segment must be a string"),
        ('[{"path": []}]', "schema error: invalid field path"),
        ('[{"path": ["a", ""], "type": "nope"}]', "schema error: invalid field path"),
        ('[{"path": ["a"]}]', 'missing "type"'),
        (with_type("Int64"), 'unknown primitive type "Int64"'),
        (with_type("in\tt"), 'unknown primitive type "in\\tt"'),
        (with_type({"object": 5}), 'unsupported "type" shape'),
        (with_type({}), 'unsupported "type" shape'),
        (with_type({"enum": "a"}), 'unsupported "type" shape'),
        (with_type({"optional": 5}), '"type" must be a string or object'),
        (with_type(5), '"type" must be a string or object'),
        (with_type(None), '"type" must be a string or object'),
        (with_type(["int64"]), '"type" must be a string or object'),
        (with_type({"enum": ["a", 1]}), "enum variant must be a string"),
        (with_type({"list": {"optional": "nope"}}), 'unknown primitive type "nope"'),
        (with_type({"object": [{"path": ["x"]}]}), 'missing "type"'),
        (with_type("int64", None), '"constraints" must be an array'),
        (with_type("int64", {}), '"constraints" must be an array'),
        (with_type("int64", [5]), "each constraint must be a JSON object"),
        (with_type("int64", [{}]), "unknown constraint shape"),
        (with_type("int64", [{"min_i64": 1.5}]), "unknown constraint shape"),
        (with_type("int64", [{"min_i64": 9223372036854775808}]), "unknown constraint shape"),
        (with_type("int64", [{"min_i64": 1e3}]), "unknown constraint shape"),
        (with_type("int64", [{"min_u64": -1}]), "unknown constraint shape"),
        (with_type("int64", [{"max_length": -1}]), "unknown constraint shape"),
        (with_type("int64", [{"email": False}]), "unknown constraint shape"),
        (with_type("int64", [{"nonempty": 1}]), "unknown constraint shape"),
        (with_type("int64", [{"regex": 5}]), "unknown constraint shape"),
        (with_type("int64", [{"max_i64": 3}, {"bogus": 1}]), "unknown constraint shape"),
    ],
)
def test_field_refusals(db, field_list, message):
    assert refusal(db, field_list) == message


@pytest.mark.parametrize(
    "text, line, column",
    [
        ("[", 1, 2),
        ("", 1, 1),
        ("[1,]", 1, 4),
        ("[]\n  x", 2, 3),
        ('[\n{"path": ["a"],\n "type": "int64",}]', 3, 18),
    ],
)
def test_parser_faults_end_with_line_and_column(db, text, line, column):
    message = refusal(db, text)
    assert message.endswith(f" at line {line} column {column}"), message
    assert not message.startswith(" at")


def test_number_too_large_for_a_double_is_a_parser_fault(db):
    text = '[{"path": ["v"], "type": "float64", "constraints": [{"min_f64": 1e400}]}]'
    message = refusal(db, text)
    assert message.startswith("number overflow parsing '1e400' at line 1 column "), message
    assert "json.exception" not in message


def test_nesting_limit_is_127_levels(db):
    deep_ok = "[" * 127 + "]" * 127
    assert refusal(db, deep_ok) == "each field must be a JSON object"
    too_deep = "[" * 128 + "]" * 128
    assert refusal(db, too_deep) == "recursion limit exceeded at line 1 column 128"
    # Brackets inside strings do not count; the limit is found past them.
    text = '[{"path": ["[[[{{{"], "type": ' + '{"optional": ' * 126 + '"int64"' + "}" * 126 + "}]"
    assert refusal(db, text).startswith("recursion limit exceeded at line 1 column ")
    # The same depth in an index description.
    assert refusal(db, [ID], "[" * 128 + "]" * 128).startswith("recursion limit exceeded")


def test_large_nesting_does_not_exhaust_the_stack(db):
    message = refusal(db, "[" * 100_000)
    assert message.startswith("recursion limit exceeded")


def test_last_repeated_key_counts(db):
    register(db, '[{"path": ["id"], "type": "bool", "type": "int64"}]')
    db.insert("c", {"id": 5})
    assert db.get("c", 5) == {"id": 5}


@pytest.mark.parametrize(
    "type_, good, bad",
    [
        ({"object": 5, "enum": ["a"]}, "a", "b"),
        ({"optional": "int64", "list": "int64"}, None, [1]),
        ({"list": "string", "enum": ["x"]}, ["y"], "x"),
        ({"optional": {"optional": "string"}}, "s", 5),
    ],
)
def test_first_applicable_type_key_decides(db, type_, good, bad):
    register(db, with_type(type_))
    db.insert("c", {"id": 1, "v": good})
    assert db.get("c", 1)["v"] == good
    with pytest.raises((ValueError, TypeError)):
        db.insert("c", {"id": 2, "v": bad})


def test_enum_without_variants_and_unvalidated_regex_are_accepted(db):
    assert register(db, with_type({"enum": []})) == (1, 1)
    assert register(db, with_type("string", [{"regex": "("}]), name="d") == (2, 1)


@pytest.mark.parametrize(
    "type_, constraints, ok, refused",
    [
        ("int64", [{"min_i64": 5}], 5, 4),
        ("uint64", [{"min_u64": 5}], 5, 4),
        ("float64", [{"min_f64": 5}], 5.0, 4.5),
        ("float64", [{"min_i64": 1.5, "min_f64": 1.5}], 1.5, 1.0),
        ("string", [{"min_length": 5}], "abcde", "abcd"),
        ("string", [{"max_i64": "x", "max_length": 2}], "ab", "abc"),
        ("int64", [{"min_i64": -3}, {"max_i64": 3}], -3, 4),
    ],
)
def test_constraints_reach_validation(db, type_, constraints, ok, refused):
    register(db, with_type(type_, constraints))
    db.insert("c", {"id": 1, "v": ok})
    with pytest.raises(ValueError) as e:
        db.insert("c", {"id": 2, "v": refused})
    assert str(e.value).startswith("validation error")


# --- indexes ------------------------------------------------------------------

FIELDS = [
    ID,
    {"path": ["l"], "type": {"list": "int64"}},
    {"path": ["o"], "type": {"object": [{"path": ["x"], "type": "int64"}]}},
    {"path": ["oo"], "type": {"optional": {"optional": {"list": "int64"}}}},
    {"path": ["n"], "type": {"optional": {"optional": "int64"}}},
    {"path": ["e"], "type": {"enum": ["x"]}},
]


def index(name="a", path=("id",), kind="index", **extra):
    out = {"name": name, "path": list(path), "kind": kind}
    out.update(extra)
    return out


@pytest.mark.parametrize(
    "indexes, message",
    [
        ("{}", "indexes_json must be a JSON array"),
        ("[1]", "each index must be a JSON object"),
        ([{}], 'index missing "name" or name is not a string'),
        ([{"name": 5}], 'index missing "name" or name is not a string'),
        ([{"name": " \u3000\t"}], 'index "name" must be non-empty'),
        ([index(" a "), {"name": "a"}], 'duplicate index name "a"'),
        ([index("\u3000a\u00a0"), index("a")], 'duplicate index name "a"'),
        ([{"name": "a"}], 'index missing "path"'),
        ([{"name": "a", "path": "id"}], 'index "path" must be an array of strings'),
        ([{"name": "a", "path": [1]}], "index path segment must be a string"),
        ([{"name": "a", "path": []}], "schema error: invalid field path"),
        ([index(" a ", ["nope"])], 'index "a" path does not match any field in fields_json'),
        ([index("a", ["o", "x"])], 'index "a" path does not match any field in fields_json'),
        ([index("a", ["id", "x"])], 'index "a" path does not match any field in fields_json'),
        ([index(" a ", ["l"])], 'index "a" path must resolve to a scalar field (not list or object root)'),
        ([index("a", ["o"])], 'index "a" path must resolve to a scalar field (not list or object root)'),
        ([index("a", ["oo"])], 'index "a" path must resolve to a scalar field (not list or object root)'),
        ([{"name": "a", "path": ["id"]}], 'index missing "kind" or kind is not a string'),
        ([index(kind=1)], 'index missing "kind" or kind is not a string'),
        ([index(" a", kind="Unique")], 'index "a": kind must be "unique", "index", or "non_unique" (got "Unique")'),
        ([index(kind=" unique")], 'index "a": kind must be "unique", "index", or "non_unique" (got " unique")'),
        ("[", None),
    ],
)
def test_index_refusals(db, indexes, message):
    got = refusal(db, FIELDS, indexes)
    if message is None:
        assert re.search(r" at line 1 column \d+$", got), got
    else:
        assert got == message


@pytest.mark.parametrize("blank", ["", "   ", "\n\t", "\u3000"])
def test_blank_index_text_means_no_indexes(db, blank):
    assert register(db, FIELDS, blank) == (1, 1)


def test_index_kinds_and_wrapped_scalar_paths_are_accepted(db):
    indexes = [index("u", ["id"], "unique"), index("n", ["n"], "non_unique"), index("e", ["e"], "index")]
    assert register(db, FIELDS, indexes) == (1, 1)


def test_fields_json_is_read_before_indexes(db):
    assert refusal(db, "{}", "not even json") == "fields_json must be a JSON array"


def test_plan_and_schema_version_read_descriptions_the_same_way(db):
    register(db, [ID])
    for call in (db.plan_schema_version, db.register_schema_version):
        with pytest.raises(ValueError) as e:
            call("c", "{}")
        assert str(e.value) == "fields_json must be a JSON array"
        with pytest.raises(ValueError) as e:
            call("c", json.dumps([ID]), json.dumps([index(kind="x")]))
        assert str(e.value) == 'index "a": kind must be "unique", "index", or "non_unique" (got "x")'
