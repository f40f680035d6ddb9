"""Collection and Query: paths, filter values, limits, projections, plans."""
import json
import uuid

import pytest

import quelm
from conftest import fields

PATH_KIND = 'path must be a dotted string ("a.b") or a tuple of strings ("a","b")'


@pytest.fixture
def shop(db):
    """A collection with a unique index on email, a non-unique one on an
    optional int64, an enum, a uuid, and an object field `a` holding `b`."""
    db.register_collection(
        "shop",
        json.dumps(
            [
                {"path": ["id"], "type": "int64"},
                {"path": ["email"], "type": "string"},
                {"path": ["rank"], "type": {"optional": "int64"}},
                {"path": ["color"], "type": {"enum": ["red", "blue"]}},
                {"path": ["tag"], "type": {"optional": "uuid"}},
                {"path": ["a"], "type": {"optional": {"object": [{"path": ["b"], "type": "int64"}]}}},
            ]
        ),
        "id",
        json.dumps(
            [
                {"name": "by_email", "path": ["email"], "kind": "unique"},
                {"name": "by_rank", "path": ["rank"], "kind": "index"},
            ]
        ),
    )
    rows = [
        {"id": 1, "email": "a@x", "rank": 5, "color": "red", "tag": None, "a": {"b": 10}},
        {"id": 2, "email": "b@x", "rank": None, "color": "blue", "tag": uuid.UUID(int=7), "a": None},
        {"id": 3, "email": "c@x", "rank": 5, "color": "blue", "tag": None, "a": {"b": 30}},
        {"id": 4, "email": "d@x", "rank": 6, "color": "red", "tag": None, "a": None},
    ]
    for r in rows:
        db.insert("shop", r)
    return db


def ids(rows):
    return sorted(r["id"] for r in rows)


@pytest.fixture
def nested(db):
    """Rows written under a schema of top-level fields, then a forced version
    that also declares the paths ["a", "b"] and ["a.b"]."""
    v1 = [
        {"path": ["id"], "type": "int64"},
        {"path": ["a"], "type": {"optional": {"object": [{"path": ["b"], "type": "int64"}]}}},
    ]
    db.register_collection("t", json.dumps(v1), "id")
    db.insert("t", {"id": 1, "a": {"b": 5}})
    db.insert("t", {"id": 2, "a": None})
    v2 = v1 + [{"path": ["a", "b"], "type": "int64"}, {"path": ["a.b"], "type": "string"}]
    db.register_schema_version("t", json.dumps(v2), None, True)
    return db.collection("t")


# ---- paths ------------------------------------------------------------------


@pytest.mark.parametrize(
    "path, expected",
    [
        ("a.b", '["a", "b"]'),
        (("a", "b"), '["a", "b"]'),
        (["a", "b"], '["a", "b"]'),
        (" a.b\u3000", '["a", "b"]'),  # trimmed by Unicode White_Space
        (["a.b"], '["a.b"]'),  # an item is a segment as it is
    ],
)
def test_path_forms_name_fields(nested, path, expected):
    value = "x" if expected == '["a.b"]' else 5
    assert f"FieldPath({expected})" in nested.where(path, value).explain()


def test_dotted_and_tuple_paths_name_the_same_field(nested):
    assert nested.where("a.b", 5).explain() == nested.where(("a", "b"), 5).explain()
    assert nested.where("a.b", 5).all() == [{"id": 1, "a": {"b": 5}}]


@pytest.mark.parametrize(
    "path, message",
    [
        ("a.", "invalid path"),
        (".a", "invalid path"),
        ("a..b", "invalid path"),
        ("  ", "path must be non-empty"),
        ("", "path must be non-empty"),
        ((), "path must have at least one segment"),
        ([], "path must have at least one segment"),
        (("a", ""), "path segments must be non-empty"),
        (5, PATH_KIND),
        ({"a": 1}, PATH_KIND),
        ({"a"}, PATH_KIND),
        (b"a", PATH_KIND),
        (("a", 5), PATH_KIND),
        (("", 5), PATH_KIND),  # every item must be a str before anything else
        ("a\ud800", PATH_KIND),  # no UTF-8 form
        ("zz", "unknown field path"),
        ("a. b", "unknown field path"),  # pieces are not trimmed one by one
    ],
)
def test_path_messages(shop, path, message):
    with pytest.raises(ValueError) as e:
        shop.collection("shop").where(path, 1)
    assert str(e.value) == message
    with pytest.raises(ValueError) as e:
        shop.collection("shop").where("id", 1).and_where(path, 1)
    assert str(e.value) == message


def test_field_inside_an_object_is_not_a_field_path(shop):
    with pytest.raises(ValueError, match="^unknown field path$"):
        shop.collection("shop").where("a.b", 10)


def test_path_is_checked_before_the_collection(db):
    coll_missing = quelm.Database.open_in_memory()
    coll_missing.register_collection("c", fields("id:int64"), "id")
    coll = coll_missing.collection("c")
    with pytest.raises(ValueError, match="^path must be non-empty$"):
        coll.where(" ", 1)


# ---- filter values ------------------------------------------------------------


def test_optional_indexed_field_matches_and_uses_its_index(shop):
    q = shop.collection("shop").where("rank", 5)
    assert ids(q.all()) == [1, 3]
    assert q.explain() == 'Plan:\n  IndexLookup index="by_rank" kind=NonUnique\n'
    with pytest.raises(TypeError):
        shop.collection("shop").where("rank", None)
    with pytest.raises(TypeError):
        shop.collection("shop").where("rank", "5")


def test_enum_field_takes_a_str(shop):
    coll = shop.collection("shop")
    assert ids(coll.where("color", "red").all()) == [1, 4]
    assert coll.where("color", "green").all() == []  # not a variant: matches nothing
    for bad in (3, None):
        with pytest.raises(ValueError, match="^expected string for enum$"):
            coll.where("color", bad)


def test_uuid_filter_and_result(shop):
    rows = shop.collection("shop").where("tag", str(uuid.UUID(int=7))).all()
    assert [r["id"] for r in rows] == [2]
    assert rows[0]["tag"] == uuid.UUID(int=7)


def test_composite_field_is_refused(shop):
    with pytest.raises(ValueError, match="^internal: scalar_from_py called on composite type$"):
        shop.collection("shop").where("a", {"b": 1})


def test_value_kinds_do_not_mix(db):
    db.register_collection("n", fields("id:int64", "u:uint64", "f:float64"), "id")
    db.insert("n", {"id": 1, "u": 5, "f": -0.0})
    coll = db.collection("n")
    assert ids(coll.where("u", 5).all()) == [1]
    assert ids(coll.where("f", 0.0).all()) == [1]
    with pytest.raises(OverflowError):
        coll.where("u", -1)


# ---- the builder ----------------------------------------------------------------


def test_query_is_immutable(shop):
    q = shop.collection("shop").where("color", "red")
    before = q.explain()
    limited = q.limit(1)
    narrowed = q.and_where("rank", 6)
    assert q.explain() == before and ids(q.all()) == [1, 4]
    assert len(limited.all()) == 1
    assert ids(narrowed.all()) == [4]
    assert "Limit" not in narrowed.explain()
    assert q.limit(2).limit(5).explain().endswith("  Limit 5\n")
    assert q.limit(2).and_where("rank", 6).explain().endswith("  Limit 2\n")
    assert len({id(q), id(limited), id(narrowed)}) == 3


def test_limits(shop):
    q = shop.collection("shop").where("color", "blue")
    assert q.limit(0).all() == []
    assert len(q.limit(1).all()) == 1
    assert ids(q.limit(10).all()) == [2, 3]
    assert q.limit(True).explain().endswith("  Limit 1\n")
    with pytest.raises(OverflowError):
        q.limit(-1)
    with pytest.raises(TypeError, match="^argument 'n': "):
        q.limit(1.5)
    with pytest.raises(TypeError, match=r"^Query\.limit\(\) missing 1 required positional argument: 'n'$"):
        q.limit()


def test_limit_counts_rows_that_pass_every_filter(db):
    db.register_collection(
        "r", fields("id:int64", "a:int64", "b:int64"), "id", json.dumps([{"name": "ia", "path": ["a"], "kind": "index"}])
    )
    for i in range(10):
        db.insert("r", {"id": i, "a": 1, "b": 2 if i >= 6 else 0})
    rows = db.collection("r").where("a", 1).and_where("b", 2).limit(3).all()
    assert [r["id"] for r in rows] == [6, 7, 8]


def test_explain_plans(shop):
    coll = shop.collection("shop")
    assert coll.where("email", "a@x").explain() == 'Plan:\n  IndexLookup index="by_email" kind=Unique\n'
    assert coll.where("email", "a@x").limit(3).explain() == (
        'Plan:\n  IndexLookup index="by_email" kind=Unique\n  Limit 3\n'
    )
    assert coll.where("color", "red").and_where("email", "a@x").explain() == (
        'Plan:\n  IndexLookup index="by_email" kind=Unique\n'
        '  ResidualFilter Eq { path: FieldPath(["color"]), value: String("red") }\n'
    )
    assert coll.where("id", 1).explain() == (
        'Plan:\n  CollectionScan\n  Filter Eq { path: FieldPath(["id"]), value: Int64(1) }\n'
    )
    assert "OrderBy" not in coll.where("rank", 5).limit(1).explain()


# ---- running and projecting -----------------------------------------------------


def test_collection_all_gives_every_row_as_dicts(shop):
    rows = shop.collection("shop").all()
    assert ids(rows) == [1, 2, 3, 4]
    first = next(r for r in rows if r["id"] == 1)
    assert list(first) == ["a", "color", "email", "id", "rank", "tag"]  # byte order of names
    assert first["a"] == {"b": 10}


@pytest.mark.parametrize(
    "fields_arg, keys",
    [
        ("email", ["email"]),
        (["email", "id"], ["email", "id"]),
        (("id", "email"), ["email", "id"]),  # a tuple is a list of paths
        ([("email",)], ["email"]),
        (["id", "id"], ["id"]),  # a repeated path is harmless
    ],
)
def test_projections(shop, fields_arg, keys):
    rows = shop.collection("shop").where("email", "a@x").all(fields=fields_arg)
    assert len(rows) == 1 and list(rows[0]) == keys


def test_projection_of_a_nested_path(nested):
    assert sorted(nested.all(fields=[("a", "b")]), key=len) == [{}, {"a": {"b": 5}}]
    assert nested.where("a.b", 5).all(fields="a.b") == [{"a": {"b": 5}}]
    with pytest.raises(ValueError) as e:
        nested.all(fields=("a", "b"))  # two one-segment paths, and b is none
    assert str(e.value) == 'unknown field path for this collection: ["b"]'


@pytest.mark.parametrize(
    "fields_arg, message",
    [
        ([], "fields must list at least one schema path"),
        ((), "fields must list at least one schema path"),
        (["zz"], 'unknown field path for this collection: ["zz"]'),
        ("x.y", 'unknown field path for this collection: ["x", "y"]'),
        ("a.", "invalid path"),
        ([5], PATH_KIND),
        (7, PATH_KIND),
    ],
)
def test_projection_messages(shop, fields_arg, message):
    for query in (shop.collection("shop"), shop.collection("shop").where("id", 1)):
        with pytest.raises(ValueError) as e:
            query.all(fields=fields_arg)
        assert str(e.value) == message


def test_query_made_before_a_schema_bump_still_runs(db):
    db.register_collection("c", fields("id:int64", "n:int64"), "id")
    db.insert("c", {"id": 1, "n": 7})
    q = db.collection("c").where("n", 7)
    db.register_schema_version("c", fields("id:int64", "n:int64", ("extra", {"optional": "string"})))
    db.insert("c", {"id": 2, "n": 7, "extra": "x"})
    assert ids(q.all()) == [1, 2]
    assert sorted(q.all(fields=["extra"]), key=len) == [{}, {"extra": "x"}]


def test_queries_see_the_open_transaction(users):
    coll = users.collection("users")
    q = coll.where("age", 30)
    with pytest.raises(RuntimeError):
        with users.transaction():
            users.insert("users", {"id": "a", "age": 30, "nick": None})
            assert [r["id"] for r in q.all()] == ["a"]
            assert [r["id"] for r in coll.all()] == ["a"]
            raise RuntimeError("roll back")
    assert q.all() == [] and coll.all() == []


def test_collection_is_resolved_by_name_on_every_call(db):
    db.register_collection("c", fields("id:int64"), "id")
    coll = db.collection("  c ")  # the engine trims; the handle keeps the name as given
    db.insert("c", {"id": 1})
    assert coll.all() == [{"id": 1}]
    with pytest.raises(ValueError) as e:
        db.collection("nope")
    assert str(e.value) == 'unknown collection name "nope"'


def test_collection_registered_in_a_rolled_back_transaction_disappears(db):
    txn = db.transaction()
    txn.__enter__()
    db.register_collection("c", fields("id:int64"), "id")
    coll = db.collection("c")
    q = coll.where("id", 1)
    txn.__exit__(RuntimeError, None, None)
    for call in (coll.all, q.all, q.explain, lambda: coll.where("id", 1)):
        with pytest.raises(ValueError, match='^unknown collection name "c"$'):
            call()


# ---- the classes ------------------------------------------------------------------


def test_method_tables_signatures_and_docstrings():
    def table(cls):
        return {n: getattr(cls, n).__text_signature__ for n in cls.__dict__ if not n.startswith("__")}

    assert table(quelm.Collection) == {"where": "($self, path, value)", "all": "($self, fields=None)"}
    assert table(quelm.Query) == {
        "and_where": "($self, path, value)",
        "limit": "($self, n)",
        "all": "($self, fields=None)",
        "explain": "($self)",
    }
    assert quelm.Query.and_where.__doc__ == (
        "Add another equality predicate; combined with previous filters using logical AND."
    )
    for method in (quelm.Collection.where, quelm.Collection.all, quelm.Query.limit, quelm.Query.explain):
        assert method.__doc__ is None
    assert quelm.Database.collection.__text_signature__ == "($self, name)"
    assert quelm.Database.collection.__doc__ == "Return a collection handle for building queries."
    assert quelm.Collection.__doc__ is None and quelm.Query.__doc__ is None


def test_argument_convention(shop):
    coll = shop.collection("shop")
    assert coll.where(value="a@x", path="email").all()[0]["id"] == 1
    with pytest.raises(TypeError, match=r"^Collection\.where\(\) missing 1 required positional argument: 'value'$"):
        coll.where("email")
    with pytest.raises(TypeError, match=r"^Query\.all\(\) got an unexpected keyword argument 'field'$"):
        coll.where("id", 1).all(field="id")
    with pytest.raises(TypeError, match=r"^argument 'name': "):
        shop.collection(5)


def test_builders_keep_the_database_alive(shop):
    q = shop.collection("shop").where("rank", 5)
    del shop
    assert ids(q.all()) == [1, 3]
