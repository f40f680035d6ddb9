#include "dbapi.h"

#include <algorithm>
#include <atomic>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "args.h"
#include "database.h"
#include "db/database.h"
#include "methods.h"
#include "module.h"
#include "query.h"
#include "query/external_sort.h"
#include "query/operators.h"
#include "query/planner.h"
#include "row_values.h"
#include "sql/parser.h"

namespace quelm::python::dbapi {

namespace {

// The module's own query namespace shadows the engine's.
namespace engine_query = ::quelm::query;

using catalog::state::CollectionInfo;
using database::CollectionId;
using database::DbState;
using database::InnerDb;
using engine_query::ast::Predicate;
using methods::Binding;
using methods::Call;
using methods::Method;
using record::row_value::Row;
using record::scalar::ScalarValue;

PyObject* g_connection_type = nullptr;  // strong references, kept for the process
PyObject* g_cursor_type = nullptr;

// ---------------------------------------------------------------------------
// Binding a statement.

// The statement of a successful execute.
struct PlannedSelect {
  engine_query::ast::Query query;
  std::vector<schema::FieldPath> columns;               // the tuple's order
  std::optional<row_values::Projection> projection;  // absent for `*`
};

PyResult<const schema::FieldDef*> field_named(const CollectionInfo& info, const schema::FieldPath& path) {
  const schema::FieldDef* def = query::field_with_path(info.fields, path.segments());
  if (def == nullptr) return raise(PyExc_ValueError, "unknown field path " + path.list_text());
  return def;
}

// The WHERE filter with each `?` replaced by its parameter, converted for
// its field by the rule of the query builder's filter values.
PyResult<Predicate> build_predicate(const sql::SqlPredicate& where, const CollectionInfo& info, PyObject* params) {
  if (!where.is_comparison()) {
    std::vector<Predicate> children;
    children.reserve(where.children.size());
    for (const sql::SqlPredicate& child : where.children) {
      children.push_back(QUELM_PY_TRY_RESULT(build_predicate(child, info, params)));
    }
    return where.kind == sql::SqlPredicate::Kind::And ? Predicate::all_of(std::move(children))
                                                      : Predicate::any_of(std::move(children));
  }
  const schema::FieldDef* def = QUELM_PY_TRY_RESULT(field_named(info, where.path));
  PyRef index = PyRef::steal(PyLong_FromUnsignedLongLong(where.param));
  if (!index) return py_error();
  PyRef param = PyRef::steal(PyObject_GetItem(params, index.get()));
  if (!param) return py_error();
  ScalarValue value = QUELM_PY_TRY_RESULT(row_values::filter_value_from_py(param.get(), def->type));
  return Predicate::compare(where.kind, where.path, std::move(value));
}

// The field definitions of the selected columns, in SELECT order.
PyResult<std::vector<schema::FieldDef>> projection_field_defs(const CollectionInfo& info,
                                                              const std::vector<schema::FieldPath>& columns) {
  std::vector<schema::FieldDef> defs;
  defs.reserve(columns.size());
  for (const schema::FieldPath& column : columns) defs.push_back(*QUELM_PY_TRY_RESULT(field_named(info, column)));
  return defs;
}

// One (name, None, None, None, None, None, None) per column.
PyRef make_description(const std::vector<schema::FieldPath>& columns) {
  PyRef out = PyRef::steal(PyTuple_New(static_cast<Py_ssize_t>(columns.size())));
  if (!out) return {};
  for (size_t i = 0; i < columns.size(); ++i) {
    std::string name;
    for (const std::string& segment : columns[i].segments()) {
      if (!name.empty()) name += '.';
      name += segment;
    }
    PyRef text = args::str_from_utf8(name);
    if (!text) return {};
    PyRef entry = PyRef::steal(PyTuple_Pack(7, text.get(), Py_None, Py_None, Py_None, Py_None, Py_None, Py_None));
    if (!entry) return {};
    PyTuple_SetItem(out.get(), static_cast<Py_ssize_t>(i), entry.release());  // steals
  }
  return out;
}

// ---------------------------------------------------------------------------
// Where a statement's query stands between refills (see dbapi.h).

// An unordered statement keeps at least this many keys ahead.
constexpr uint64_t MIN_KEYS_AHEAD = 256;
// Copy every row that is left (a fetchall).
constexpr uint64_t ALL_ROWS = UINT64_MAX;

// What the query of the statement has given and the cursor has not yet
// delivered, in query order: rows already copied, then keys whose rows are
// looked up when they are needed.
struct Pending {
  row_values::RowBatch rows;
  size_t next_row = 0;
  std::vector<Bytes> keys;
  size_t next_key = 0;
  uint64_t given = 0;      // rows and keys the query has given in all: a new run skips them
  bool exhausted = false;  // the query has given its end
  // The error that ended the last run; raised when the delivery reaches
  // it, where a run from the start would raise it.
  std::optional<DbError> error;

  size_t rows_left() const { return rows.size() - next_row; }
  size_t keys_left() const { return keys.size() - next_key; }
  bool drained() const { return rows_left() == 0 && keys_left() == 0; }
};

void copy_row(row_values::RowBatch& rows, const Row& row, const std::optional<row_values::Projection>& projection) {
  if (projection) {
    rows.add(row, *projection);
  } else {
    rows.add(row);
  }
}

// Runs the statement's query again from its start, skips what it gave
// before, copies the next `copy` rows and keeps keys after them: for an
// ordered statement every key that is left (the sort is done by then),
// for an unordered one as many as it has given so far (at least
// MIN_KEYS_AHEAD), so that a full read costs linear time. Fails when the
// query cannot run at all; an error while it runs is kept for later. An
// ordered run holds its spill area only within this call.
Status run_again(Pending& p, const db::Database& engine, const PlannedSelect& plan, const std::string& spill_path,
                 uint64_t copy) {
  uint64_t position = 0;
  uint64_t copied = 0;
  if (!plan.query.order_by) {
    const uint64_t ahead = copy == ALL_ROWS ? 0 : std::max(p.given, MIN_KEYS_AHEAD);
    uint64_t kept = 0;
    bool stopped = false;
    QUELM_TRY_VOID(engine_query::planner::visit_query_rows(
        engine.catalog(), engine.indexes(), engine.latest(), plan.query, [&](const Bytes& pk, const Row& row) {
          if (position++ < p.given) return true;
          ++p.given;
          if (copied < copy) {
            copy_row(p.rows, row, plan.projection);
            ++copied;
          } else {
            p.keys.push_back(pk);
            ++kept;
          }
          stopped = copied == copy && kept == ahead;
          return !stopped;
        }));
    p.exhausted = !stopped;
    return {};
  }
  auto iter = QUELM_TRY(engine_query::planner::execute_query_iter_with_spill_path(
      engine.catalog(), engine.indexes(), engine.latest(), plan.query, spill_path,
      engine_query::planner::KnownLog{engine.known_end(), engine.format_minor()}));
  while (true) {
    Result<std::optional<engine_query::operators::RowKey>> key = iter.next_key();
    if (!key) {
      p.error = std::move(key.error());
      return {};
    }
    if (!*key) break;
    if (position++ < p.given) continue;
    ++p.given;
    if (copied < copy) {
      if (const std::optional<Row> row =
              engine_query::operators::find_row(engine.latest(), plan.query.collection_id, (*key)->pk)) {
        copy_row(p.rows, *row, plan.projection);
      }
      ++copied;
    } else {
      p.keys.push_back(std::move((*key)->pk));
    }
  }
  p.exhausted = true;
  return {};
}

// ---------------------------------------------------------------------------
// The objects.

struct ConnectionObject {
  PyObject_HEAD
  PyObject* db;             // the Database opened by connect, held by nothing else
  std::string* spill_path;  // the database file's absolute path
  bool closed;
};

struct CursorState {
  PyRef db;
  std::string spill_path;
  std::optional<PlannedSelect> plan;
  std::deque<PyRef> buffer;  // tuples converted but not yet fetched, oldest first
  PyRef description;
  bool closed = false;
  Pending pending;

  // A call holds the cursor for its whole length (see CursorHold).
  std::mutex busy;
  std::atomic<std::thread::id> holder{};

  DbState& state() const { return database::state_of(db.get()); }
  void reset_statement() {
    plan.reset();
    buffer.clear();
    description = PyRef();
    pending = Pending{};
  }
};

struct CursorObject {
  PyObject_HEAD
  CursorState* state;
};

CursorState& cursor_of(PyObject* self) { return *reinterpret_cast<CursorObject*>(self)->state; }
ConnectionObject& connection_of(PyObject* self) { return *reinterpret_cast<ConnectionObject*>(self); }

// Holds a cursor for one call: a call can give up the GIL (while it waits
// for the database mutex, or in a conversion that runs Python code), and
// another call on the same cursor must not change it meanwhile. A call from
// another thread waits, with the GIL released; one from the same thread (a
// finalizer or a conversion calling back in) is refused. So is one from a
// thread that already holds another cursor: two threads each holding one
// cursor and waiting for the other's would wait forever.
class CursorHold {
 public:
  static PyResult<CursorHold> take(CursorState& cursor) {
    if (!cursor.busy.try_lock()) {
      if (cursor.holder.load() == std::this_thread::get_id()) {
        return raise(PyExc_RuntimeError, "cursor is already in use by this thread");
      }
      if (t_holds > 0) return raise(PyExc_RuntimeError, "cursor is in use by another thread");
      database::GilReleased released;
      cursor.busy.lock();
    }
    cursor.holder.store(std::this_thread::get_id());
    ++t_holds;
    return CursorHold(cursor);
  }

  CursorHold(CursorHold&& other) noexcept : cursor_(std::exchange(other.cursor_, nullptr)) {}
  CursorHold& operator=(CursorHold&&) = delete;
  ~CursorHold() {
    if (cursor_ == nullptr) return;
    --t_holds;
    cursor_->holder.store(std::thread::id());
    cursor_->busy.unlock();
  }

 private:
  explicit CursorHold(CursorState& cursor) : cursor_(&cursor) {}
  CursorState* cursor_;
  // The cursors the calling thread holds.
  static thread_local int t_holds;
};

thread_local int CursorHold::t_holds = 0;

// ---------------------------------------------------------------------------
// Cursor operations; the caller holds the cursor.

// The tuple of `row`'s column values: the row's values are made Python
// objects (as a dict of the row would hold them), then each column walks
// them by its segments. `column_ids` holds, per column, the index in the
// batch's names of its first segment (nothing when no row has it), and
// `segments` each column's segments as str.
PyRef row_tuple(const row_values::RowBatch::RowView& row, const std::vector<std::optional<uint32_t>>& column_ids,
                const std::vector<std::vector<PyRef>>& segments) {
  std::vector<PyRef> values;
  values.reserve(row.values.size());
  for (const record::row_value::RowValue& v : row.values) {
    values.push_back(row_values::row_value_to_py(v));
    if (!values.back()) return {};
  }
  PyRef tuple = PyRef::steal(PyTuple_New(static_cast<Py_ssize_t>(column_ids.size())));
  if (!tuple) return {};
  for (size_t c = 0; c < column_ids.size(); ++c) {
    PyObject* value = Py_None;  // borrowed from `values`
    if (column_ids[c]) {
      auto found = std::find(row.names.begin(), row.names.end(), *column_ids[c]);
      if (found != row.names.end()) value = values[static_cast<size_t>(found - row.names.begin())].get();
    }
    for (size_t s = 1; s < segments[c].size() && value != Py_None; ++s) {
      if (!PyDict_Check(value)) {
        raise(PyExc_ValueError, concat("expected dict at path segment ", s));
        return {};
      }
      value = PyDict_GetItemWithError(value, segments[c][s].get());
      if (value == nullptr) {
        if (PyErr_Occurred()) return {};
        value = Py_None;
      }
    }
    PyTuple_SetItem(tuple.get(), static_cast<Py_ssize_t>(c), PyRef::borrow(value).release());  // steals
  }
  return tuple;
}

// Converts up to `count` copied rows into tuples at the end of the buffer.
// A failure raises at once; the tuples appended before it stay, and the
// row that failed stays first among the rows left.
PyStatus convert_rows(CursorState& cursor, uint64_t count) {
  Pending& p = cursor.pending;
  const row_values::RowBatch& rows = p.rows;
  std::vector<std::optional<uint32_t>> column_ids;
  std::vector<std::vector<PyRef>> segments;
  for (const schema::FieldPath& column : cursor.plan->columns) {
    const std::vector<std::string>& names = rows.names();
    auto found = std::find(names.begin(), names.end(), column.first());
    column_ids.push_back(found == names.end() ? std::nullopt
                                              : std::optional<uint32_t>(static_cast<uint32_t>(found - names.begin())));
    std::vector<PyRef>& texts = segments.emplace_back();
    for (const std::string& segment : column.segments()) {
      texts.push_back(args::str_from_utf8(segment));
      if (!texts.back()) return py_error();
    }
  }
  for (; count > 0 && p.rows_left() > 0; --count) {
    PyRef tuple = row_tuple(rows.row(p.next_row), column_ids, segments);
    if (!tuple) return py_error();
    cursor.buffer.push_back(std::move(tuple));
    ++p.next_row;
  }
  return {};
}

// Tops the buffer up to `want` tuples when it holds fewer and a statement
// is there. `all` tells that every row will be wanted (a fetchall): the
// query then copies them all in one run.
PyStatus refill(CursorState& cursor, uint64_t want, bool all = false) {
  if (want == 0 || cursor.buffer.size() >= want || !cursor.plan) return {};
  const uint64_t need = want - cursor.buffer.size();
  Pending& p = cursor.pending;
  const bool engine_has_more = p.keys_left() > 0 || (!p.exhausted && !p.error);
  if (p.rows_left() < need && engine_has_more) {
    if (p.rows_left() == 0) {
      p.rows.clear();
      p.next_row = 0;
    }
    auto access = QUELM_PY_TRY_RESULT(database::lock_inner(cursor.state()));
    const db::Database& engine = access->engine();
    const PlannedSelect& plan = *cursor.plan;
    while (p.rows_left() < need && p.keys_left() > 0) {
      const std::optional<Row> row =
          engine_query::operators::find_row(engine.latest(), plan.query.collection_id, p.keys[p.next_key++]);
      if (row) copy_row(p.rows, *row, plan.projection);
    }
    if (p.keys_left() == 0) {
      p.keys.clear();
      p.next_key = 0;
    }
    if (p.rows_left() < need && p.keys_left() == 0 && !p.exhausted && !p.error) {
      Status ran = run_again(p, engine, plan, cursor.spill_path, all ? ALL_ROWS : need - p.rows_left());
      if (!ran) {
        access.release();
        return errors::raise_db_error(std::move(ran.error()));
      }
    }
  }
  // The mutex is free, and with it any spill area: only now is Python code run.
  const size_t before = cursor.buffer.size();
  QUELM_PY_TRY_RESULT(convert_rows(cursor, need));
  if (cursor.buffer.size() - before < need && p.drained() && p.error) {
    return errors::raise_db_error(*std::exchange(p.error, std::nullopt));
  }
  return {};
}

PyStatus execute(CursorState& cursor, const std::string& sql, PyObject* params) {
  if (cursor.closed) return raise(PyExc_RuntimeError, "cursor is closed");
  Result<sql::SqlSelect> parsed = sql::parse_select(sql);
  if (!parsed) return errors::raise_db_error(std::move(parsed.error()));
  const sql::SqlSelect& select = *parsed;
  PyRef empty;
  if (params == nullptr || params == Py_None) {
    empty = PyRef::steal(PyTuple_New(0));
    if (!empty) return py_error();
    params = empty.get();
  } else if (!PyList_Check(params) && !PyTuple_Check(params)) {
    return raise(PyExc_ValueError, "params must be a tuple or list");
  }
  const Py_ssize_t given = PyObject_Length(params);
  if (given < 0) return py_error();
  if (static_cast<uint64_t>(given) != select.param_count) {
    return raise(PyExc_ValueError, concat("expected ", select.param_count, " SQL parameters, got ", given));
  }
  CollectionInfo info =
      QUELM_PY_TRY_RESULT(database::collection_info(cursor.state(), select.collection, database::Use::Read));
  std::optional<Predicate> predicate;
  if (select.where) predicate = QUELM_PY_TRY_RESULT(build_predicate(*select.where, info, params));
  const CollectionId id =
      QUELM_PY_TRY_RESULT(database::run_locked(cursor.state(), [&](InnerDb& d) {
        return d.collection_id_named(select.collection);
      }));

  PlannedSelect plan{engine_query::ast::Query{id, std::move(predicate), select.order_by, select.limit}, {}, {}};
  if (select.columns.kind == sql::SqlColumns::Kind::All) {
    for (const schema::FieldDef& f : info.fields) {
      if (f.is_top_level()) plan.columns.push_back(f.path);
    }
  } else {
    plan.columns = select.columns.paths;
    plan.projection = row_values::Projection(QUELM_PY_TRY_RESULT(projection_field_defs(info, plan.columns)));
  }
  PyRef description = make_description(plan.columns);
  if (!description) return py_error();

  cursor.reset_statement();
  cursor.plan = std::move(plan);
  cursor.description = std::move(description);
  return {};
}

// ---------------------------------------------------------------------------
// The methods.

// Runs `body` (CursorState& -> PyObject*) holding the cursor.
template <class F>
PyObject* with_cursor(const Call& call, F&& body) {
  CursorState& cursor = cursor_of(call.self());
  CursorHold hold = QUELM_PY_TRY(CursorHold::take(cursor));
  return body(cursor);
}

// Moves up to `n` tuples from the front of the buffer into a new list.
PyObject* take_from_buffer(CursorState& cursor, uint64_t n) {
  PyRef list = PyRef::steal(PyList_New(0));
  if (!list) return nullptr;
  while (n-- > 0 && !cursor.buffer.empty()) {
    if (PyList_Append(list.get(), cursor.buffer.front().get()) < 0) return nullptr;
    cursor.buffer.pop_front();
  }
  return list.release();
}

constexpr Method kConnect{
    "dbapi.connect", "path", Binding::Module, "", [](const Call& call) -> PyObject* {
      std::string path = QUELM_PY_TRY(call.str(0));
      Result<db::Database> opened = db::Database::open(path);
      if (!opened) {
        errors::raise_db_error(std::move(opened.error()));
        return nullptr;
      }
      // Refills reopen the file by name for their spill area; a name that
      // does not depend on the working directory keeps naming this file.
      std::error_code failed;
      std::filesystem::path absolute = std::filesystem::absolute(path, failed);
      PyRef db = database::new_database(InnerDb(InnerDb::File{std::move(*opened)}));
      if (!db) return nullptr;
      PyRef obj = PyRef::steal(module::alloc_instance(reinterpret_cast<PyTypeObject*>(g_connection_type)));
      if (!obj) return nullptr;
      ConnectionObject& connection = connection_of(obj.get());
      connection.db = db.release();
      connection.spill_path = new std::string(failed ? path : absolute.string());
      connection.closed = false;
      return obj.release();
    }};

constexpr Method kConnectionCursor{
    "Connection.cursor", "", Binding::Instance, "", [](const Call& call) -> PyObject* {
      ConnectionObject& connection = connection_of(call.self());
      if (connection.closed) {
        raise(PyExc_RuntimeError, "connection is closed");
        return nullptr;
      }
      PyRef obj = PyRef::steal(module::alloc_instance(reinterpret_cast<PyTypeObject*>(g_cursor_type)));
      if (!obj) return nullptr;
      auto* state = new CursorState();
      state->db = PyRef::borrow(connection.db);
      state->spill_path = *connection.spill_path;
      reinterpret_cast<CursorObject*>(obj.get())->state = state;
      return obj.release();
    }};

constexpr Method kConnectionClose{"Connection.close", "", Binding::Instance, "",
                                  [](const Call& call) -> PyObject* {
                                    connection_of(call.self()).closed = true;
                                    return methods::none();
                                  }};

PyObject* do_nothing(const Call&) { return methods::none(); }
constexpr Method kConnectionCommit{"Connection.commit", "", Binding::Instance, "", do_nothing};
constexpr Method kConnectionRollback{"Connection.rollback", "", Binding::Instance, "", do_nothing};

constexpr Method kCursorExecute{
    "Cursor.execute", "sql, params=None", Binding::Instance, "", [](const Call& call) -> PyObject* {
      std::string sql = QUELM_PY_TRY(call.str(0));
      return with_cursor(call, [&](CursorState& cursor) -> PyObject* {
        QUELM_PY_TRY_VOID(execute(cursor, sql, call[1]));
        return methods::none();
      });
    }};

constexpr Method kCursorFetchone{
    "Cursor.fetchone", "", Binding::Instance, "", [](const Call& call) -> PyObject* {
      return with_cursor(call, [](CursorState& cursor) -> PyObject* {
        QUELM_PY_TRY_VOID(refill(cursor, 1));
        if (cursor.buffer.empty()) return methods::none();
        PyObject* row = cursor.buffer.front().release();
        cursor.buffer.pop_front();
        return row;
      });
    }};

constexpr Method kCursorFetchmany{
    "Cursor.fetchmany", "size=1", Binding::Instance, "", [](const Call& call) -> PyObject* {
      const uint64_t size = QUELM_PY_TRY(call.count(0, 1));
      return with_cursor(call, [&](CursorState& cursor) -> PyObject* {
        QUELM_PY_TRY_VOID(refill(cursor, size));
        return take_from_buffer(cursor, size);
      });
    }};

// Rows per refill of fetchall.
constexpr uint64_t FETCHALL_PASS = 1024;

constexpr Method kCursorFetchall{
    "Cursor.fetchall", "", Binding::Instance, "", [](const Call& call) -> PyObject* {
      return with_cursor(call, [](CursorState& cursor) -> PyObject* {
        PyRef all = PyRef::steal(PyList_New(0));
        if (!all) return nullptr;
        while (true) {
          QUELM_PY_TRY_VOID(refill(cursor, FETCHALL_PASS, true));
          if (cursor.buffer.empty()) break;
          for (PyRef& row : cursor.buffer) {
            if (PyList_Append(all.get(), row.get()) < 0) return nullptr;
          }
          cursor.buffer.clear();
        }
        return all.release();
      });
    }};

constexpr Method kCursorRefill{
    "Cursor.refill", "want", Binding::Instance, "", [](const Call& call) -> PyObject* {
      const uint64_t want = QUELM_PY_TRY(call.count(0));
      return with_cursor(call, [&](CursorState& cursor) -> PyObject* {
        QUELM_PY_TRY_VOID(refill(cursor, want));
        return methods::none();
      });
    }};

constexpr Method kCursorClose{"Cursor.close", "", Binding::Instance, "", [](const Call& call) -> PyObject* {
                                return with_cursor(call, [](CursorState& cursor) -> PyObject* {
                                  cursor.closed = true;
                                  cursor.reset_statement();
                                  return methods::none();
                                });
                              }};

PyObject* cursor_description(PyObject* self, void*) {
  const PyRef& description = cursor_of(self).description;
  return PyRef::borrow(description ? description.get() : Py_None).release();
}

void connection_dealloc(PyObject* self) {
  ConnectionObject& connection = connection_of(self);
  delete std::exchange(connection.spill_path, nullptr);
  Py_CLEAR(connection.db);
  module::free_instance(self);
}

void cursor_dealloc(PyObject* self) {
  delete std::exchange(reinterpret_cast<CursorObject*>(self)->state, nullptr);
  module::free_instance(self);
}

PyGetSetDef g_cursor_getset[] = {
    {"description", cursor_description, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot g_connection_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(module::no_constructor)},
    {Py_tp_dealloc, reinterpret_cast<void*>(connection_dealloc)},
    {Py_tp_methods,
     methods::method_table<kConnectionCursor, kConnectionClose, kConnectionCommit, kConnectionRollback>()},
    {0, nullptr},
};

PyType_Slot g_cursor_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(module::no_constructor)},
    {Py_tp_dealloc, reinterpret_cast<void*>(cursor_dealloc)},
    {Py_tp_methods, methods::method_table<kCursorExecute, kCursorFetchone, kCursorFetchmany, kCursorFetchall,
                                          kCursorRefill, kCursorClose>()},
    {Py_tp_getset, g_cursor_getset},
    {0, nullptr},
};

PyType_Spec g_connection_spec = module::class_spec<ConnectionObject>("Connection", g_connection_slots);
PyType_Spec g_cursor_spec = module::class_spec<CursorObject>("Cursor", g_cursor_slots);

}  // namespace

PyStatus add_submodule(PyObject* parent) {
  PyRef dbapi = PyRef::steal(PyModule_New("dbapi"));
  if (!dbapi) return py_error();
  PyRef name = PyRef::steal(PyUnicode_FromString("dbapi"));
  if (!name) return py_error();
  PyRef connect = PyRef::steal(PyCFunction_NewEx(methods::method_table<kConnect>(), dbapi.get(), name.get()));
  if (!connect || !module::add_attribute(dbapi.get(), "connect", connect.get())) return py_error();
  if (!module::add_class(dbapi.get(), &g_connection_spec, g_connection_type)) return py_error();
  if (!module::add_class(dbapi.get(), &g_cursor_spec, g_cursor_type)) return py_error();
  return module::add_attribute(parent, "dbapi", dbapi.get());
}

}  // namespace quelm::python::dbapi
