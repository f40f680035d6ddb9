#include "database.h"

#include <string>
#include <utility>
#include <vector>

#ifdef QUELM_FAULT_HOOKS
#include <chrono>
#include <stdexcept>
#include <thread>
#endif

#include "args.h"
#include "fields_json.h"
#include "module.h"
#include "row_values.h"

namespace quelm::python::database {

using catalog::state::CollectionInfo;

namespace {

PyObject* g_database_type = nullptr;     // strong references, kept for the process
PyObject* g_transaction_type = nullptr;

constexpr const char* kPoisoned = "database lock poisoned: poisoned lock: another task failed inside";

// Releases the GIL for the lifetime of the object.
class GilReleased {
 public:
  GilReleased() : state_(PyEval_SaveThread()) {}
  ~GilReleased() { PyEval_RestoreThread(state_); }
  GilReleased(const GilReleased&) = delete;
  GilReleased& operator=(const GilReleased&) = delete;

 private:
  PyThreadState* state_;
};

PyObject* none() { return PyRef::borrow(Py_None).release(); }

// The first field whose path is exactly the one segment `name`.
const schema::FieldDef* top_level_field(const CollectionInfo& info, std::string_view name) {
  for (const schema::FieldDef& f : info.fields) {
    if (f.path.is_top_level() && f.path.first() == name) return &f;
  }
  return nullptr;
}

using Descriptions = std::pair<std::vector<schema::FieldDef>, std::vector<schema::IndexDef>>;

// Fields, then indexes when the index text holds more than white space.
PyResult<Descriptions> parse_descriptions(const std::string& fields_json,
                                          const std::optional<std::string>& indexes_json) {
  auto fields = fields_json::fields_from_json(fields_json);
  if (!fields) return raise(PyExc_ValueError, fields.error());
  std::vector<schema::IndexDef> indexes;
  if (indexes_json && !catalog::state::trim_white_space(*indexes_json).empty()) {
    auto parsed = fields_json::indexes_from_json(*indexes_json, *fields);
    if (!parsed) return raise(PyExc_ValueError, parsed.error());
    indexes = std::move(*parsed);
  }
  return Descriptions(std::move(*fields), std::move(indexes));
}

// The primary key of `collection` converted from `pk`, checked against the
// schema read in a first hold of the mutex.
PyResult<record::scalar::ScalarValue> primary_key_from_py(DbState& state, const std::string& collection,
                                                          PyObject* pk) {
  auto info = collection_info(state, collection);
  if (!info) return py_error();
  if (!info->primary_field) return raise(PyExc_ValueError, "collection has no primary key");
  const schema::FieldDef* field = top_level_field(*info, *info->primary_field);
  if (field == nullptr) return raise(PyExc_ValueError, "primary field not in schema");
  return row_values::scalar_from_py(pk, field->type);
}

PyRef plan_to_dict(const migration::SchemaVersionPlan& plan) {
  PyRef dict = PyRef::steal(PyDict_New());
  if (!dict) return {};
  const char* change = "safe";
  switch (plan.change.kind) {
    case schema::SchemaChange::Kind::Safe: change = "safe"; break;
    case schema::SchemaChange::Kind::NeedsMigration: change = "needs_migration"; break;
    case schema::SchemaChange::Kind::Breaking: change = "breaking"; break;
  }
  PyRef change_text = PyRef::steal(PyUnicode_FromString(change));
  if (!change_text || PyDict_SetItemString(dict.get(), "change", change_text.get()) < 0) return {};
  if (plan.change.kind != schema::SchemaChange::Kind::Safe) {
    PyRef reason = args::str_from_utf8(plan.change.reason);
    if (!reason || PyDict_SetItemString(dict.get(), "reason", reason.get()) < 0) return {};
  }
  PyRef steps = PyRef::steal(PyList_New(0));
  if (!steps) return {};
  for (const migration::MigrationStep& step : plan.steps) {
    std::string text = step.kind == migration::MigrationStep::Kind::RebuildIndexes
                           ? std::string("rebuild_indexes")
                           : "backfill_top_level_field:" + step.reason;
    PyRef item = args::str_from_utf8(text);
    if (!item || PyList_Append(steps.get(), item.get()) < 0) return {};
  }
  if (PyDict_SetItemString(dict.get(), "steps", steps.get()) < 0) return {};
  return dict;
}

// Runs `op` (InnerDb& -> CompactionResult) under the mutex; its refusal is
// raised as ValueError once the mutex is free.
template <class Op>
PyObject* compaction(DbState& state, Op op) {
  inner_db::CompactionResult result;
  {
    auto access = QUELM_PY_TRY(lock_inner(state));
    result = op(*access);
  }
  if (!result) {
    raise(PyExc_ValueError, result.error());
    return nullptr;
  }
  return none();
}

// A new Database holding `opened` as the variant `Held`, or the engine error
// raised.
template <class Held>
PyObject* database_from(Result<db::Database> opened) {
  if (!opened) {
    errors::raise_db_error(std::move(opened.error()));
    return nullptr;
  }
  return new_database(InnerDb(Held{std::move(*opened)})).release();
}

// ---------------------------------------------------------------------------
// Signatures.

#define QUELM_SIGNATURE(var, function, required, ...)                \
  constexpr const char* var##_names[] = {__VA_ARGS__};               \
  const args::Signature var{function, var##_names, required};

QUELM_SIGNATURE(kOpen, "Database.open", 1, "path")
QUELM_SIGNATURE(kRegisterCollection, "Database.register_collection", 3, "name", "fields_json", "primary_field",
                "indexes_json")
QUELM_SIGNATURE(kInsert, "Database.insert", 2, "collection_name", "row")
QUELM_SIGNATURE(kDelete, "Database.delete", 2, "collection_name", "pk")
QUELM_SIGNATURE(kRegisterSchemaVersion, "Database.register_schema_version", 2, "collection_name", "fields_json",
                "indexes_json", "force")
QUELM_SIGNATURE(kPlanSchemaVersion, "Database.plan_schema_version", 2, "collection_name", "fields_json",
                "indexes_json")
QUELM_SIGNATURE(kBackfill, "Database.backfill_top_level_field", 3, "collection_name", "field", "value")
QUELM_SIGNATURE(kRebuildIndexes, "Database.rebuild_indexes", 1, "collection_name")
QUELM_SIGNATURE(kGet, "Database.get", 2, "collection_name", "pk")
QUELM_SIGNATURE(kOpenSnapshotBytes, "Database.open_snapshot_bytes", 1, "data")
QUELM_SIGNATURE(kCompactTo, "Database.compact_to", 1, "dest_path")
QUELM_SIGNATURE(kExit, "Transaction.__exit__", 0, "exc_type", "_exc_value", "_traceback")
#ifdef QUELM_FAULT_HOOKS
QUELM_SIGNATURE(kFailInsideLock, "Database._fail_inside_lock", 1, "kind")
QUELM_SIGNATURE(kHoldLock, "Database._hold_lock", 1, "seconds")
#endif

#undef QUELM_SIGNATURE

// ---------------------------------------------------------------------------
// Database methods.

PyObject* db_open(PyObject*, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  return errors::guard([&]() -> PyObject* {
    PyObject* v[1];
    QUELM_PY_TRY_VOID(args::match(kOpen, a, n, kw, v));
    std::string path = QUELM_PY_TRY(args::to_str(v[0], "path"));
    return database_from<InnerDb::File>(db::Database::open(path));
  });
}

PyObject* db_path(PyObject* self, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  return errors::guard([&]() -> PyObject* {
    QUELM_PY_TRY_VOID(args::match_none("Database.path", a, n, kw));
    std::string text =
        QUELM_PY_TRY(run_locked(state_of(self), [](InnerDb& d) -> Result<std::string> { return d.path_display(); }));
    return args::str_from_utf8(text).release();
  });
}

PyObject* db_register_collection(PyObject* self, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  return errors::guard([&]() -> PyObject* {
    PyObject* v[4];
    QUELM_PY_TRY_VOID(args::match(kRegisterCollection, a, n, kw, v));
    std::string name = QUELM_PY_TRY(args::to_str(v[0], "name"));
    std::string fields_json = QUELM_PY_TRY(args::to_str(v[1], "fields_json"));
    std::string primary_field = QUELM_PY_TRY(args::to_str(v[2], "primary_field"));
    std::optional<std::string> indexes_json = QUELM_PY_TRY(args::to_optional_str(v[3], "indexes_json"));
    Descriptions schema = QUELM_PY_TRY(parse_descriptions(fields_json, indexes_json));
    auto registered = QUELM_PY_TRY(run_locked(state_of(self), [&](InnerDb& d) {
      return d.engine().register_collection_with_indexes(name, std::move(schema.first), std::move(schema.second),
                                                         primary_field);
    }));
    PyRef id = PyRef::steal(PyLong_FromUnsignedLong(registered.first));
    PyRef version = PyRef::steal(PyLong_FromUnsignedLong(registered.second));
    if (!id || !version) return nullptr;
    return PyTuple_Pack(2, id.get(), version.get());
  });
}

PyObject* db_collection_names(PyObject* self, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  return errors::guard([&]() -> PyObject* {
    QUELM_PY_TRY_VOID(args::match_none("Database.collection_names", a, n, kw));
    std::vector<std::string> names = QUELM_PY_TRY(run_locked(
        state_of(self),
        [](InnerDb& d) -> Result<std::vector<std::string>> { return d.engine().catalog().collection_names(); }));
    PyRef list = PyRef::steal(PyList_New(0));
    if (!list) return nullptr;
    for (const std::string& name : names) {
      PyRef item = args::str_from_utf8(name);
      if (!item || PyList_Append(list.get(), item.get()) < 0) return nullptr;
    }
    return list.release();
  });
}

PyObject* db_insert(PyObject* self, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  return errors::guard([&]() -> PyObject* {
    PyObject* v[2];
    QUELM_PY_TRY_VOID(args::match(kInsert, a, n, kw, v));
    std::string collection = QUELM_PY_TRY(args::to_str(v[0], "collection_name"));
    PyObject* dict = QUELM_PY_TRY(args::to_dict(v[1], "row"));
    CollectionInfo info = QUELM_PY_TRY(collection_info(state_of(self), collection));
    record::row_value::Row row = QUELM_PY_TRY(row_values::row_from_dict(dict, info));
    QUELM_PY_TRY_VOID(run_locked(state_of(self), [&](InnerDb& d) -> Status {
      auto id = QUELM_TRY(d.collection_id_named(collection));
      return d.insert(id, std::move(row));
    }));
    return none();
  });
}

PyObject* db_delete(PyObject* self, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  return errors::guard([&]() -> PyObject* {
    PyObject* v[2];
    QUELM_PY_TRY_VOID(args::match(kDelete, a, n, kw, v));
    std::string collection = QUELM_PY_TRY(args::to_str(v[0], "collection_name"));
    auto key = QUELM_PY_TRY(primary_key_from_py(state_of(self), collection, v[1]));
    QUELM_PY_TRY_VOID(run_locked(state_of(self), [&](InnerDb& d) -> Status {
      auto id = QUELM_TRY(d.collection_id_named(collection));
      return d.delete_row(id, key);
    }));
    return none();
  });
}

PyObject* db_register_schema_version(PyObject* self, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  return errors::guard([&]() -> PyObject* {
    PyObject* v[4];
    QUELM_PY_TRY_VOID(args::match(kRegisterSchemaVersion, a, n, kw, v));
    std::string collection = QUELM_PY_TRY(args::to_str(v[0], "collection_name"));
    std::string fields_json = QUELM_PY_TRY(args::to_str(v[1], "fields_json"));
    std::optional<std::string> indexes_json = QUELM_PY_TRY(args::to_optional_str(v[2], "indexes_json"));
    bool force = QUELM_PY_TRY(args::to_bool(v[3], "force", false));
    Descriptions schema = QUELM_PY_TRY(parse_descriptions(fields_json, indexes_json));
    uint32_t version = QUELM_PY_TRY(run_locked(state_of(self), [&](InnerDb& d) -> Result<uint32_t> {
      auto id = QUELM_TRY(d.collection_id_named(collection));
      if (force) {
        return d.engine().register_schema_version_with_indexes_force(id, std::move(schema.first),
                                                                     std::move(schema.second));
      }
      return d.engine().register_schema_version_with_indexes(id, std::move(schema.first), std::move(schema.second));
    }));
    return PyLong_FromUnsignedLong(version);
  });
}

PyObject* db_plan_schema_version(PyObject* self, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  return errors::guard([&]() -> PyObject* {
    PyObject* v[3];
    QUELM_PY_TRY_VOID(args::match(kPlanSchemaVersion, a, n, kw, v));
    std::string collection = QUELM_PY_TRY(args::to_str(v[0], "collection_name"));
    std::string fields_json = QUELM_PY_TRY(args::to_str(v[1], "fields_json"));
    std::optional<std::string> indexes_json = QUELM_PY_TRY(args::to_optional_str(v[2], "indexes_json"));
    Descriptions schema = QUELM_PY_TRY(parse_descriptions(fields_json, indexes_json));
    // The dict is built once the mutex is free: an allocation may run a
    // finalizer that calls back into this database.
    auto plan = QUELM_PY_TRY(run_locked(state_of(self), [&](InnerDb& d) -> Result<migration::SchemaVersionPlan> {
      auto id = QUELM_TRY(d.collection_id_named(collection));
      return d.plan_schema_version_with_indexes(id, schema.first, schema.second);
    }));
    return plan_to_dict(plan).release();
  });
}

PyObject* db_backfill_top_level_field(PyObject* self, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  return errors::guard([&]() -> PyObject* {
    PyObject* v[3];
    QUELM_PY_TRY_VOID(args::match(kBackfill, a, n, kw, v));
    std::string collection = QUELM_PY_TRY(args::to_str(v[0], "collection_name"));
    std::string field = QUELM_PY_TRY(args::to_str(v[1], "field"));
    CollectionInfo info = QUELM_PY_TRY(collection_info(state_of(self), collection));
    const schema::FieldDef* def = top_level_field(info, field);
    if (def == nullptr) {
      raise(PyExc_ValueError, "unknown field " + quote_text(field));
      return nullptr;
    }
    record::row_value::RowValue value = QUELM_PY_TRY(row_values::value_from_py(v[2], def->type));
    QUELM_PY_TRY_VOID(run_locked(state_of(self), [&](InnerDb& d) -> Status {
      auto id = QUELM_TRY(d.collection_id_named(collection));
      return d.backfill_top_level_field_with_value(id, field, std::move(value));
    }));
    return none();
  });
}

PyObject* db_rebuild_indexes(PyObject* self, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  return errors::guard([&]() -> PyObject* {
    PyObject* v[1];
    QUELM_PY_TRY_VOID(args::match(kRebuildIndexes, a, n, kw, v));
    std::string collection = QUELM_PY_TRY(args::to_str(v[0], "collection_name"));
    QUELM_PY_TRY_VOID(run_locked(state_of(self), [&](InnerDb& d) -> Status {
      auto id = QUELM_TRY(d.collection_id_named(collection));
      return d.engine().rebuild_indexes_for_collection(id);
    }));
    return none();
  });
}

PyObject* db_get(PyObject* self, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  return errors::guard([&]() -> PyObject* {
    PyObject* v[2];
    QUELM_PY_TRY_VOID(args::match(kGet, a, n, kw, v));
    std::string collection = QUELM_PY_TRY(args::to_str(v[0], "collection_name"));
    auto key = QUELM_PY_TRY(primary_key_from_py(state_of(self), collection, v[1]));
    std::optional<record::row_value::Row> row =
        QUELM_PY_TRY(run_locked(state_of(self), [&](InnerDb& d) -> Result<std::optional<record::row_value::Row>> {
          auto id = QUELM_TRY(d.collection_id_named(collection));
          return d.get(id, key);
        }));
    if (!row) return none();
    return row_values::row_to_dict(*row).release();
  });
}

PyObject* db_open_in_memory(PyObject*, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  return errors::guard([&]() -> PyObject* {
    QUELM_PY_TRY_VOID(args::match_none("Database.open_in_memory", a, n, kw));
    return database_from<InnerDb::Memory>(db::Database::open_in_memory());
  });
}

PyObject* db_open_snapshot_bytes(PyObject*, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  return errors::guard([&]() -> PyObject* {
    PyObject* v[1];
    QUELM_PY_TRY_VOID(args::match(kOpenSnapshotBytes, a, n, kw, v));
    PyObject* data = QUELM_PY_TRY(args::to_bytes(v[0], "data"));
    char* raw = nullptr;
    Py_ssize_t size = 0;
    if (PyBytes_AsStringAndSize(data, &raw, &size) < 0) return nullptr;
    // The engine works on its own copy; the caller's object is never shared.
    Bytes image(reinterpret_cast<const uint8_t*>(raw), reinterpret_cast<const uint8_t*>(raw) + size);
    return database_from<InnerDb::Memory>(db::Database::from_snapshot_bytes(std::move(image)));
  });
}

PyObject* db_snapshot_bytes(PyObject* self, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  return errors::guard([&]() -> PyObject* {
    QUELM_PY_TRY_VOID(args::match_none("Database.snapshot_bytes", a, n, kw));
    std::optional<Bytes> image =
        QUELM_PY_TRY(run_locked(state_of(self), [](InnerDb& d) -> Result<std::optional<Bytes>> {
          if (!d.is_memory()) return std::optional<Bytes>();
          return std::optional<Bytes>(d.engine().snapshot_bytes());
        }));
    if (!image) {
      raise(PyExc_ValueError, "snapshot_bytes is only supported for in-memory databases");
      return nullptr;
    }
    return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(image->data()),
                                     static_cast<Py_ssize_t>(image->size()));
  });
}

PyObject* db_compact_to(PyObject* self, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  return errors::guard([&]() -> PyObject* {
    PyObject* v[1];
    QUELM_PY_TRY_VOID(args::match(kCompactTo, a, n, kw, v));
    std::string dest = QUELM_PY_TRY(args::to_str(v[0], "dest_path"));
    return compaction(state_of(self), [&](InnerDb& d) { return d.compact_to(dest); });
  });
}

PyObject* db_compact(PyObject* self, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  return errors::guard([&]() -> PyObject* {
    QUELM_PY_TRY_VOID(args::match_none("Database.compact", a, n, kw));
    return compaction(state_of(self), [](InnerDb& d) { return d.compact_in_place(); });
  });
}

PyObject* new_transaction(PyObject* db);

PyObject* db_transaction(PyObject* self, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  return errors::guard([&]() -> PyObject* {
    QUELM_PY_TRY_VOID(args::match_none("Database.transaction", a, n, kw));
    return new_transaction(self);
  });
}

#ifdef QUELM_FAULT_HOOKS
// Test builds only: fails the way a broken engine invariant would, while the
// mutex is held.
PyObject* db_fail_inside_lock(PyObject* self, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  return errors::guard([&]() -> PyObject* {
    PyObject* v[1];
    QUELM_PY_TRY_VOID(args::match(kFailInsideLock, a, n, kw, v));
    std::string kind = QUELM_PY_TRY(args::to_str(v[0], "kind"));
    auto access = QUELM_PY_TRY(lock_inner(state_of(self)));
    if (kind == "internal") QUELM_INVARIANT(false, "injected failure");
    if (kind == "bad_alloc") throw std::bad_alloc();
    throw std::runtime_error("injected std failure");
  });
}

// Test builds only: holds the mutex for `seconds` with the GIL released, as
// a long engine call on another thread would look to a waiter.
PyObject* db_hold_lock(PyObject* self, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  return errors::guard([&]() -> PyObject* {
    PyObject* v[1];
    QUELM_PY_TRY_VOID(args::match(kHoldLock, a, n, kw, v));
    double seconds = PyFloat_AsDouble(v[0]);
    if (seconds == -1.0 && PyErr_Occurred()) return nullptr;
    auto access = QUELM_PY_TRY(lock_inner(state_of(self)));
    {
      GilReleased released;
      std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    }
    return none();
  });
}
#endif

void db_dealloc(PyObject* self) {
  auto* obj = reinterpret_cast<DatabaseObject*>(self);
  // Closes the engine database; a transaction still open is discarded.
  delete std::exchange(obj->state, nullptr);
  module::free_instance(self);
}

// ---------------------------------------------------------------------------
// Docstrings.

constexpr const char* kDatabaseDoc =
    "Python `Database`: Quelm engine behind an internal mutex (safe across threads that release the GIL).";

constexpr const char* kOpenDoc =
    "open(path)\n--\n\n"
    "Open or create an on-disk database at the given path.\n\n"
    "Args:\n    path (str): Filesystem path to the Quelm file (created if it does not exist).\n\n"
    "Returns:\n    Database: Handle backed by a file store.\n\n"
    "Raises:\n    OSError: File open/create or I/O failures from the engine.\n"
    "    ValueError: Invalid or unsupported on-disk format.\n"
    "    RuntimeError: Engine reports an unimplemented code path.";

constexpr const char* kPathDoc =
    "path($self)\n--\n\n"
    "Return the path string for this database.\n\n"
    "For in-memory databases this is ``\":memory:\"`` (see ``open_in_memory``).";

constexpr const char* kRegisterCollectionDoc =
    "register_collection($self, name, fields_json, primary_field, indexes_json=None)\n--\n\n"
    "Register a new collection at schema version 1.\n\n"
    "Args:\n"
    "    name (str): Collection name (trimmed; must be unique).\n"
    "    fields_json (str): JSON array of field objects, e.g.\n"
    "        ``[{\"path\": [\"title\"], \"type\": \"string\"}, ...]``. See the package README for the v1 shape.\n"
    "    primary_field (str): Top-level field name used as the primary key.\n"
    "    indexes_json (str | None): Optional JSON array of index objects\n"
    "        ``[{\"name\": \"...\", \"path\": [\"field\"], \"kind\": \"unique\"|\"index\"|\"non_unique\"}, ...]``.\n"
    "        Each ``path`` must match a field in ``fields_json``; only scalar (or optional scalar)\n"
    "        fields may be indexed.\n\n"
    "Returns:\n"
    "    tuple[int, int]: ``(collection_id, schema_version)`` (both ``1`` for a new collection).\n\n"
    "Raises:\n"
    "    ValueError: Invalid JSON or schema rules (including unknown types for unsupported shapes).\n"
    "    OSError / RuntimeError: Mapped from engine errors where applicable.";

constexpr const char* kCollectionNamesDoc =
    "collection_names($self)\n--\n\n"
    "Return all collection names in sorted order.";

constexpr const char* kInsertDoc =
    "insert($self, collection_name, row)\n--\n\n"
    "Insert or replace one row (all top-level fields required per schema).\n\n"
    "Args:\n"
    "    collection_name (str): Registered collection name.\n"
    "    row (dict): Maps field name strings to Python values; must include the primary key.\n\n"
    "Raises:\n"
    "    ValueError: Unknown field, wrong Python type for schema, or missing required field.\n"
    "    OSError / RuntimeError: Mapped from engine errors where applicable.";

constexpr const char* kDeleteDoc =
    "delete($self, collection_name, pk)\n--\n\n"
    "Delete the latest row for a primary key (no-op if absent).";

constexpr const char* kRegisterSchemaVersionDoc =
    "register_schema_version($self, collection_name, fields_json, indexes_json=None, force=False)\n--\n\n"
    "Register a new schema version for an existing collection.\n\n"
    "Returns the new schema version number.";

constexpr const char* kPlanSchemaVersionDoc =
    "plan_schema_version($self, collection_name, fields_json, indexes_json=None)\n--\n\n"
    "Plan a schema version bump and return a JSON-like dict describing required steps.";

constexpr const char* kBackfillDoc =
    "backfill_top_level_field($self, collection_name, field, value)\n--\n\n"
    "Backfill a missing top-level field with a fixed value for all rows.";

constexpr const char* kRebuildIndexesDoc =
    "rebuild_indexes($self, collection_name)\n--\n\n"
    "Rebuild index entries for a collection based on the latest rows.";

constexpr const char* kGetDoc =
    "get($self, collection_name, pk)\n--\n\n"
    "Fetch the latest row for a primary key, or ``None`` if there is none.\n\n"
    "Args:\n"
    "    collection_name (str): Registered collection name.\n"
    "    pk: Primary-key value compatible with the schema type (e.g. ``str`` for ``string``).\n\n"
    "Returns:\n"
    "    dict | None: The row as a dict of field names to Python values, or ``None``.\n\n"
    "Raises:\n"
    "    ValueError: Unknown collection, missing primary in schema, type mismatch, or unsupported type.\n"
    "    OSError / RuntimeError: Mapped from engine errors where applicable.";

constexpr const char* kOpenInMemoryDoc =
    "open_in_memory()\n--\n\n"
    "Create a new empty in-memory database (``VecStore``; path ``\":memory:\"``).\n\n"
    "Returns:\n"
    "    Database: In-memory handle; use ``snapshot_bytes`` / ``open_snapshot_bytes`` to serialize.\n\n"
    "Raises:\n"
    "    OSError / RuntimeError: If the engine fails to initialize.";

constexpr const char* kOpenSnapshotBytesDoc =
    "open_snapshot_bytes(data)\n--\n\n"
    "Restore an in-memory database from bytes produced by ``snapshot_bytes``.\n\n"
    "Args:\n"
    "    data (bytes): Full database image (same layout as a file).\n\n"
    "Returns:\n"
    "    Database: In-memory handle ready for reads and writes.";

constexpr const char* kSnapshotBytesDoc =
    "snapshot_bytes($self)\n--\n\n"
    "Serialize an in-memory database to bytes (not supported for on-disk databases).\n\n"
    "Returns:\n"
    "    bytes: Copy of the full store image.\n\n"
    "Raises:\n"
    "    ValueError: If this database is file-backed (only in-memory images can be snapshotted here).\n"
    "    OSError / RuntimeError: Engine errors when reading the buffer.";

constexpr const char* kCompactToDoc =
    "compact_to($self, dest_path)\n--\n\n"
    "Rewrite the database file into a compacted image at `dest_path`.";

constexpr const char* kCompactDoc =
    "compact($self)\n--\n\n"
    "Compact this database in place (rewrites the file).";

constexpr const char* kTransactionDoc =
    "transaction($self)\n--\n\n"
    "Return a context manager for a multi-write transaction (commits on success, rolls back on exception).";

constexpr int kFast = METH_FASTCALL | METH_KEYWORDS;

PyMethodDef g_database_methods[] = {
    {"open", module::method_entry(db_open), kFast | METH_STATIC, kOpenDoc},
    {"path", module::method_entry(db_path), kFast, kPathDoc},
    {"register_collection", module::method_entry(db_register_collection), kFast, kRegisterCollectionDoc},
    {"collection_names", module::method_entry(db_collection_names), kFast, kCollectionNamesDoc},
    // collection() joins here, with the Collection class.
    {"insert", module::method_entry(db_insert), kFast, kInsertDoc},
    {"delete", module::method_entry(db_delete), kFast, kDeleteDoc},
    {"register_schema_version", module::method_entry(db_register_schema_version), kFast, kRegisterSchemaVersionDoc},
    {"plan_schema_version", module::method_entry(db_plan_schema_version), kFast, kPlanSchemaVersionDoc},
    {"backfill_top_level_field", module::method_entry(db_backfill_top_level_field), kFast, kBackfillDoc},
    {"rebuild_indexes", module::method_entry(db_rebuild_indexes), kFast, kRebuildIndexesDoc},
    {"get", module::method_entry(db_get), kFast, kGetDoc},
    {"open_in_memory", module::method_entry(db_open_in_memory), kFast | METH_STATIC, kOpenInMemoryDoc},
    {"open_snapshot_bytes", module::method_entry(db_open_snapshot_bytes), kFast | METH_STATIC, kOpenSnapshotBytesDoc},
    {"snapshot_bytes", module::method_entry(db_snapshot_bytes), kFast, kSnapshotBytesDoc},
    {"compact_to", module::method_entry(db_compact_to), kFast, kCompactToDoc},
    {"compact", module::method_entry(db_compact), kFast, kCompactDoc},
    {"transaction", module::method_entry(db_transaction), kFast, kTransactionDoc},
#ifdef QUELM_FAULT_HOOKS
    {"_fail_inside_lock", module::method_entry(db_fail_inside_lock), kFast, nullptr},
    {"_hold_lock", module::method_entry(db_hold_lock), kFast, nullptr},
#endif
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot g_database_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(module::no_constructor)},
    {Py_tp_dealloc, reinterpret_cast<void*>(db_dealloc)},
    {Py_tp_doc, const_cast<char*>(kDatabaseDoc)},
    {Py_tp_methods, g_database_methods},
    {0, nullptr},
};

PyType_Spec g_database_spec = {
    "Database",
    static_cast<int>(sizeof(DatabaseObject)),
    0,
    Py_TPFLAGS_DEFAULT,
    g_database_slots,
};

// ---------------------------------------------------------------------------
// Transaction.

struct TransactionObject {
  PyObject_HEAD
  PyObject* db;  // strong: the database outlives its transaction objects
};

PyObject* new_transaction(PyObject* db) {
  PyObject* obj = module::alloc_instance(reinterpret_cast<PyTypeObject*>(g_transaction_type));
  if (obj == nullptr) return nullptr;
  reinterpret_cast<TransactionObject*>(obj)->db = PyRef::borrow(db).release();
  return obj;
}

PyObject* txn_enter(PyObject* self, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  return errors::guard([&]() -> PyObject* {
    QUELM_PY_TRY_VOID(args::match_none("Transaction.__enter__", a, n, kw));
    PyObject* db = reinterpret_cast<TransactionObject*>(self)->db;
    QUELM_PY_TRY_VOID(run_locked(state_of(db), [](InnerDb& d) { return d.engine().begin_transaction(); }));
    return none();
  });
}

PyObject* txn_exit(PyObject* self, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  return errors::guard([&]() -> PyObject* {
    PyObject* v[3];
    QUELM_PY_TRY_VOID(args::match(kExit, a, n, kw, v));
    const bool failing = v[0] != nullptr && v[0] != Py_None;
    PyObject* db = reinterpret_cast<TransactionObject*>(self)->db;
    QUELM_PY_TRY_VOID(run_locked(state_of(db), [&](InnerDb& d) -> Status {
      if (failing) {
        d.rollback_transaction();
        return {};
      }
      return d.commit_transaction();
    }));
    return PyRef::borrow(Py_False).release();
  });
}

void txn_dealloc(PyObject* self) {
  Py_CLEAR(reinterpret_cast<TransactionObject*>(self)->db);
  module::free_instance(self);
}

constexpr const char* kTransactionClassDoc =
    "Context manager returned by ``Database.transaction()`` (``with`` / ``__enter__`` / ``__exit__``).";

PyMethodDef g_transaction_methods[] = {
    {"__enter__", module::method_entry(txn_enter), kFast, "__enter__($self)\n--\n\n"},
    {"__exit__", module::method_entry(txn_exit), kFast,
     "__exit__($self, exc_type=None, _exc_value=None, _traceback=None)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot g_transaction_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(module::no_constructor)},
    {Py_tp_dealloc, reinterpret_cast<void*>(txn_dealloc)},
    {Py_tp_doc, const_cast<char*>(kTransactionClassDoc)},
    {Py_tp_methods, g_transaction_methods},
    {0, nullptr},
};

PyType_Spec g_transaction_spec = {
    "Transaction",
    static_cast<int>(sizeof(TransactionObject)),
    0,
    Py_TPFLAGS_DEFAULT,
    g_transaction_slots,
};

}  // namespace

// ---------------------------------------------------------------------------

PyResult<InnerAccess> lock_inner(DbState& state) {
  if (!state.mutex.try_lock()) {
    GilReleased released;
    state.mutex.lock();
  }
  if (state.poisoned) {
    state.mutex.unlock();
    return raise(PyExc_RuntimeError, kPoisoned);
  }
  return InnerAccess(state);
}

PyResult<CollectionInfo> collection_info(DbState& state, std::string_view name) {
  std::optional<DbError> failure;
  std::optional<CollectionInfo> info;
  {
    auto access = lock_inner(state);
    if (!access) return py_error();
    auto id = (*access)->collection_id_named(name);
    if (!id) {
      failure.emplace(std::move(id.error()));
    } else if (const CollectionInfo* found = (*access)->engine().catalog().get(*id)) {
      info.emplace(*found);
    }
  }
  if (failure) return errors::raise_db_error(std::move(*failure));
  if (!info) return raise(PyExc_ValueError, "collection missing after resolve");
  return std::move(*info);
}

PyTypeObject* database_type() { return reinterpret_cast<PyTypeObject*>(g_database_type); }

PyRef new_database(InnerDb db) {
  PyRef obj = PyRef::steal(module::alloc_instance(database_type()));
  if (!obj) return {};
  reinterpret_cast<DatabaseObject*>(obj.get())->state = new DbState(std::move(db));
  return obj;
}

PyStatus add_classes(PyObject* m) {
  if (g_database_type == nullptr) {
    PyRef type = module::make_class(&g_database_spec);
    if (!type) return py_error();
    g_database_type = type.release();
  }
  if (!module::add_attribute(m, "Database", g_database_type)) return py_error();
  if (g_transaction_type == nullptr) {
    PyRef type = module::make_class(&g_transaction_spec);
    if (!type) return py_error();
    g_transaction_type = type.release();
  }
  if (!module::add_attribute(m, "Transaction", g_transaction_type)) return py_error();
  return {};
}

}  // namespace quelm::python::database
