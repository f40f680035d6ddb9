#include "database.h"

#include <optional>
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
#include "methods.h"
#include "module.h"
#include "query.h"
#include "row_values.h"
#include "transaction.h"

namespace quelm::python::database {

using catalog::state::CollectionInfo;
using methods::Binding;
using methods::Call;
using methods::Method;
using methods::none;

namespace {

PyObject* g_database_type = nullptr;  // strong reference, kept for the process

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
// schema read for `use` in a first hold of the mutex.
PyResult<record::scalar::ScalarValue> primary_key_from_py(DbState& state, const std::string& collection,
                                                          PyObject* pk, Use use) {
  auto info = collection_info(state, collection, use);
  if (!info) return py_error();
  if (!info->primary_field) return raise(PyExc_ValueError, "collection has no primary key");
  const schema::FieldDef* field = schema::find_top_level_field(info->fields, *info->primary_field);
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
  auto access = QUELM_PY_TRY(lock_inner(state));
  inner_db::CompactionResult result = op(*access);
  access.release();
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

DbState& db_of(const Call& call) { return state_of(call.self()); }

// ---------------------------------------------------------------------------
// The methods, in the order of the class's method table.

constexpr Method kOpen{
    "Database.open", "path", Binding::Static,
    "Open or create an on-disk database at the given path.\n\n"
    "Args:\n    path (str): Filesystem path to the Quelm file (created if it does not exist).\n\n"
    "Returns:\n    Database: Handle backed by a file store.\n\n"
    "Raises:\n    OSError: File open/create or I/O failures from the engine.\n"
    "    ValueError: Invalid or unsupported on-disk format.\n"
    "    RuntimeError: Engine reports an unimplemented code path.",
    [](const Call& call) -> PyObject* {
      std::string path = QUELM_PY_TRY(call.str(0));
      return database_from<InnerDb::File>(db::Database::open(path));
    }};

constexpr Method kPath{
    "Database.path", "", Binding::Instance,
    "Return the path string for this database.\n\n"
    "For in-memory databases this is ``\":memory:\"`` (see ``open_in_memory``).",
    [](const Call& call) -> PyObject* {
      std::string text =
          QUELM_PY_TRY(run_locked(db_of(call), [](InnerDb& d) -> Result<std::string> { return d.path_display(); }));
      return args::str_from_utf8(text).release();
    }};

constexpr Method kRegisterCollection{
    "Database.register_collection", "name, fields_json, primary_field, indexes_json=None", Binding::Instance,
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
    "    OSError / RuntimeError: Mapped from engine errors where applicable.",
    [](const Call& call) -> PyObject* {
      std::string name = QUELM_PY_TRY(call.str(0));
      std::string fields_json = QUELM_PY_TRY(call.str(1));
      std::string primary_field = QUELM_PY_TRY(call.str(2));
      std::optional<std::string> indexes_json = QUELM_PY_TRY(call.optional_str(3));
      Descriptions schema = QUELM_PY_TRY(parse_descriptions(fields_json, indexes_json));
      auto registered = QUELM_PY_TRY(run_locked(db_of(call), [&](InnerDb& d) {
        return d.engine().register_collection_with_indexes(name, std::move(schema.first), std::move(schema.second),
                                                           primary_field);
      }));
      PyRef id = PyRef::steal(PyLong_FromUnsignedLong(registered.first));
      PyRef version = PyRef::steal(PyLong_FromUnsignedLong(registered.second));
      if (!id || !version) return nullptr;
      return PyTuple_Pack(2, id.get(), version.get());
    }};

constexpr Method kCollectionNames{
    "Database.collection_names", "", Binding::Instance, "Return all collection names in sorted order.",
    [](const Call& call) -> PyObject* {
      std::vector<std::string> names = QUELM_PY_TRY(run_locked(
          db_of(call),
          [](InnerDb& d) -> Result<std::vector<std::string>> { return d.engine().catalog().collection_names(); }));
      PyRef list = PyRef::steal(PyList_New(0));
      if (!list) return nullptr;
      for (const std::string& name : names) {
        PyRef item = args::str_from_utf8(name);
        if (!item || PyList_Append(list.get(), item.get()) < 0) return nullptr;
      }
      return list.release();
    }};

constexpr Method kCollection{
    "Database.collection", "name", Binding::Instance, "Return a collection handle for building queries.",
    [](const Call& call) -> PyObject* {
      std::string name = QUELM_PY_TRY(call.str(0));
      QUELM_PY_TRY_VOID(collection_info(db_of(call), name, Use::Read));
      return query::new_collection(call.self(), std::move(name)).release();
    }};

constexpr Method kInsert{
    "Database.insert", "collection_name, row", Binding::Instance,
    "Insert or replace one row (all top-level fields required per schema).\n\n"
    "Args:\n"
    "    collection_name (str): Registered collection name.\n"
    "    row (dict): Maps field name strings to Python values; must include the primary key.\n\n"
    "Raises:\n"
    "    ValueError: Unknown field, wrong Python type for schema, or missing required field.\n"
    "    OSError / RuntimeError: Mapped from engine errors where applicable.",
    [](const Call& call) -> PyObject* {
      std::string collection = QUELM_PY_TRY(call.str(0));
      PyObject* dict = QUELM_PY_TRY(call.dict(1));
      const auto info = QUELM_PY_TRY(shared_collection_info(db_of(call), collection, Use::Write));
      record::row_value::Row row = QUELM_PY_TRY(row_values::row_from_dict(dict, *info));
      // The first hold took in other handles' commits, and a collection
      // once registered stays; the insert takes in what came since.
      QUELM_PY_TRY_VOID(run_on_collection(db_of(call), collection, Use::Read,
                                          [&](InnerDb& d, CollectionId id) { return d.insert(id, std::move(row)); }));
      return none();
    }};

constexpr Method kDelete{
    "Database.delete", "collection_name, pk", Binding::Instance,
    "Delete the latest row for a primary key (no-op if absent).",
    [](const Call& call) -> PyObject* {
      std::string collection = QUELM_PY_TRY(call.str(0));
      auto key = QUELM_PY_TRY(primary_key_from_py(db_of(call), collection, call[1], Use::Write));
      // Resolved as for insert.
      QUELM_PY_TRY_VOID(run_on_collection(db_of(call), collection, Use::Read,
                                          [&](InnerDb& d, CollectionId id) { return d.delete_row(id, key); }));
      return none();
    }};

constexpr Method kRegisterSchemaVersion{
    "Database.register_schema_version", "collection_name, fields_json, indexes_json=None, force=False",
    Binding::Instance,
    "Register a new schema version for an existing collection.\n\n"
    "Returns the new schema version number.",
    [](const Call& call) -> PyObject* {
      std::string collection = QUELM_PY_TRY(call.str(0));
      std::string fields_json = QUELM_PY_TRY(call.str(1));
      std::optional<std::string> indexes_json = QUELM_PY_TRY(call.optional_str(2));
      bool force = QUELM_PY_TRY(call.flag(3, false));
      Descriptions schema = QUELM_PY_TRY(parse_descriptions(fields_json, indexes_json));
      uint32_t version =
          QUELM_PY_TRY(run_on_collection(db_of(call), collection, Use::Write, [&](InnerDb& d, CollectionId id) {
            auto& engine = d.engine();
            return force ? engine.register_schema_version_with_indexes_force(id, std::move(schema.first),
                                                                             std::move(schema.second))
                         : engine.register_schema_version_with_indexes(id, std::move(schema.first),
                                                                       std::move(schema.second));
          }));
      return PyLong_FromUnsignedLong(version);
    }};

constexpr Method kPlanSchemaVersion{
    "Database.plan_schema_version", "collection_name, fields_json, indexes_json=None", Binding::Instance,
    "Plan a schema version bump and return a JSON-like dict describing required steps.",
    [](const Call& call) -> PyObject* {
      std::string collection = QUELM_PY_TRY(call.str(0));
      std::string fields_json = QUELM_PY_TRY(call.str(1));
      std::optional<std::string> indexes_json = QUELM_PY_TRY(call.optional_str(2));
      Descriptions schema = QUELM_PY_TRY(parse_descriptions(fields_json, indexes_json));
      // The dict is built once the mutex is free: an allocation may run a
      // finalizer that calls back into this database.
      auto plan = QUELM_PY_TRY(run_on_collection(db_of(call), collection, Use::Read, [&](InnerDb& d, CollectionId id) {
        return d.plan_schema_version_with_indexes(id, schema.first, schema.second);
      }));
      return plan_to_dict(plan).release();
    }};

constexpr Method kBackfill{
    "Database.backfill_top_level_field", "collection_name, field, value", Binding::Instance,
    "Backfill a missing top-level field with a fixed value for all rows.",
    [](const Call& call) -> PyObject* {
      std::string collection = QUELM_PY_TRY(call.str(0));
      std::string field = QUELM_PY_TRY(call.str(1));
      CollectionInfo info = QUELM_PY_TRY(collection_info(db_of(call), collection, Use::Write));
      const schema::FieldDef* def = schema::find_top_level_field(info.fields, field);
      if (def == nullptr) {
        raise(PyExc_ValueError, "unknown field " + quote_text(field));
        return nullptr;
      }
      record::row_value::RowValue value = QUELM_PY_TRY(row_values::value_from_py(call[2], def->type));
      // Resolved as for insert.
      QUELM_PY_TRY_VOID(run_on_collection(db_of(call), collection, Use::Read, [&](InnerDb& d, CollectionId id) {
        return d.backfill_top_level_field_with_value(id, field, std::move(value));
      }));
      return none();
    }};

constexpr Method kRebuildIndexes{
    "Database.rebuild_indexes", "collection_name", Binding::Instance,
    "Rebuild index entries for a collection based on the latest rows.",
    [](const Call& call) -> PyObject* {
      std::string collection = QUELM_PY_TRY(call.str(0));
      QUELM_PY_TRY_VOID(run_on_collection(db_of(call), collection, Use::Write, [](InnerDb& d, CollectionId id) {
        return d.engine().rebuild_indexes_for_collection(id);
      }));
      return none();
    }};

constexpr Method kGet{
    "Database.get", "collection_name, pk", Binding::Instance,
    "Fetch the latest row for a primary key, or ``None`` if there is none.\n\n"
    "Args:\n"
    "    collection_name (str): Registered collection name.\n"
    "    pk: Primary-key value compatible with the schema type (e.g. ``str`` for ``string``).\n\n"
    "Returns:\n"
    "    dict | None: The row as a dict of field names to Python values, or ``None``.\n\n"
    "Raises:\n"
    "    ValueError: Unknown collection, missing primary in schema, type mismatch, or unsupported type.\n"
    "    OSError / RuntimeError: Mapped from engine errors where applicable.",
    [](const Call& call) -> PyObject* {
      std::string collection = QUELM_PY_TRY(call.str(0));
      auto key = QUELM_PY_TRY(primary_key_from_py(db_of(call), collection, call[1], Use::Read));
      std::optional<record::row_value::Row> row = QUELM_PY_TRY(run_on_collection(
          db_of(call), collection, Use::Read, [&](InnerDb& d, CollectionId id) { return d.get(id, key); }));
      if (!row) return none();
      return row_values::row_to_dict(*row).release();
    }};

constexpr Method kOpenInMemory{
    "Database.open_in_memory", "", Binding::Static,
    "Create a new empty in-memory database (``VecStore``; path ``\":memory:\"``).\n\n"
    "Returns:\n"
    "    Database: In-memory handle; use ``snapshot_bytes`` / ``open_snapshot_bytes`` to serialize.\n\n"
    "Raises:\n"
    "    OSError / RuntimeError: If the engine fails to initialize.",
    [](const Call&) -> PyObject* { return database_from<InnerDb::Memory>(db::Database::open_in_memory()); }};

constexpr Method kOpenSnapshotBytes{
    "Database.open_snapshot_bytes", "data", Binding::Static,
    "Restore an in-memory database from bytes produced by ``snapshot_bytes``.\n\n"
    "Args:\n"
    "    data (bytes): Full database image (same layout as a file).\n\n"
    "Returns:\n"
    "    Database: In-memory handle ready for reads and writes.",
    [](const Call& call) -> PyObject* {
      PyObject* data = QUELM_PY_TRY(call.bytes(0));
      char* raw = nullptr;
      Py_ssize_t size = 0;
      if (PyBytes_AsStringAndSize(data, &raw, &size) < 0) return nullptr;
      // The engine works on its own copy; the caller's object is never shared.
      Bytes image(reinterpret_cast<const uint8_t*>(raw), reinterpret_cast<const uint8_t*>(raw) + size);
      return database_from<InnerDb::Memory>(db::Database::from_snapshot_bytes(std::move(image)));
    }};

constexpr Method kSnapshotBytes{
    "Database.snapshot_bytes", "", Binding::Instance,
    "Serialize an in-memory database to bytes (not supported for on-disk databases).\n\n"
    "Returns:\n"
    "    bytes: Copy of the full store image.\n\n"
    "Raises:\n"
    "    ValueError: If this database is file-backed (only in-memory images can be snapshotted here).\n"
    "    OSError / RuntimeError: Engine errors when reading the buffer.",
    [](const Call& call) -> PyObject* {
      std::optional<Bytes> image =
          QUELM_PY_TRY(run_locked(db_of(call), [](InnerDb& d) -> Result<std::optional<Bytes>> {
            if (!d.is_memory()) return std::optional<Bytes>();
            return std::optional<Bytes>(d.engine().snapshot_bytes());
          }));
      if (!image) {
        raise(PyExc_ValueError, "snapshot_bytes is only supported for in-memory databases");
        return nullptr;
      }
      return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(image->data()),
                                       static_cast<Py_ssize_t>(image->size()));
    }};

constexpr Method kCompactTo{
    "Database.compact_to", "dest_path", Binding::Instance,
    "Rewrite the database file into a compacted image at `dest_path`.",
    [](const Call& call) -> PyObject* {
      std::string dest = QUELM_PY_TRY(call.str(0));
      return compaction(db_of(call), [&](InnerDb& d) { return d.compact_to(dest); });
    }};

constexpr Method kCompact{
    "Database.compact", "", Binding::Instance, "Compact this database in place (rewrites the file).",
    [](const Call& call) -> PyObject* {
      return compaction(db_of(call), [](InnerDb& d) { return d.compact_in_place(); });
    }};

constexpr Method kTransaction{
    "Database.transaction", "", Binding::Instance,
    "Return a context manager for a multi-write transaction (commits on success, rolls back on exception).",
    [](const Call& call) -> PyObject* { return transaction::new_transaction(call.self()).release(); }};

#ifdef QUELM_FAULT_HOOKS
// Test builds only: fails the way a broken engine invariant would, while the
// mutex is held.
constexpr Method kFailInsideLock{
    "Database._fail_inside_lock", "kind", Binding::Instance, nullptr, [](const Call& call) -> PyObject* {
      std::string kind = QUELM_PY_TRY(call.str(0));
      auto access = QUELM_PY_TRY(lock_inner(db_of(call)));
      if (kind == "internal") QUELM_INVARIANT(false, "injected failure");
      if (kind == "bad_alloc") throw std::bad_alloc();
      throw std::runtime_error("injected std failure");
    }};

// Test builds only: holds the mutex for `seconds` with the GIL released, as
// a long engine call on another thread would look to a waiter.
constexpr Method kHoldLock{
    "Database._hold_lock", "seconds", Binding::Instance, nullptr, [](const Call& call) -> PyObject* {
      double seconds = PyFloat_AsDouble(call[0]);
      if (seconds == -1.0 && PyErr_Occurred()) return nullptr;
      auto access = QUELM_PY_TRY(lock_inner(db_of(call)));
      {
        GilReleased released;
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
      }
      return none();
    }};
#endif

void db_dealloc(PyObject* self) {
  auto* obj = reinterpret_cast<DatabaseObject*>(self);
  // Closes the engine database; a transaction still open is discarded.
  delete std::exchange(obj->state, nullptr);
  module::free_instance(self);
}

constexpr const char* kDatabaseDoc =
    "Python `Database`: Quelm engine behind an internal mutex (safe across threads that release the GIL).";

PyType_Slot g_database_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(module::no_constructor)},
    {Py_tp_dealloc, reinterpret_cast<void*>(db_dealloc)},
    {Py_tp_doc, const_cast<char*>(kDatabaseDoc)},
    {Py_tp_methods, methods::method_table<kOpen, kPath, kRegisterCollection, kCollectionNames, kCollection,
                                          kInsert, kDelete,
                                          kRegisterSchemaVersion, kPlanSchemaVersion, kBackfill, kRebuildIndexes,
                                          kGet, kOpenInMemory, kOpenSnapshotBytes, kSnapshotBytes, kCompactTo,
                                          kCompact, kTransaction
#ifdef QUELM_FAULT_HOOKS
                                          ,
                                          kFailInsideLock, kHoldLock
#endif
                                          >()},
    {0, nullptr},
};

PyType_Spec g_database_spec = module::class_spec<DatabaseObject>("Database", g_database_slots);

}  // namespace

PyTypeObject* database_type() { return reinterpret_cast<PyTypeObject*>(g_database_type); }

PyRef new_database(InnerDb db) {
  PyRef obj = PyRef::steal(module::alloc_instance(database_type()));
  if (!obj) return {};
  reinterpret_cast<DatabaseObject*>(obj.get())->state = new DbState(std::move(db));
  return obj;
}

PyStatus add_classes(PyObject* m) {
  if (!module::add_class(m, &g_database_spec, g_database_type)) return py_error();
  return transaction::add_class(m);
}

}  // namespace quelm::python::database
