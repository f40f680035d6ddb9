#include "query.h"

#include <optional>
#include <utility>

#include "args.h"
#include "catalog/state.h"
#include "database.h"
#include "db/database.h"
#include "methods.h"
#include "module.h"
#include "query/planner.h"
#include "row_values.h"

namespace quelm::python::query {

namespace {

// This module's own name shadows the engine's query namespace.
namespace engine_query = ::quelm::query;

using catalog::state::CollectionInfo;
using database::CollectionId;
using database::DbState;
using database::InnerDb;
using database::Use;
using methods::Binding;
using methods::Call;
using methods::Method;
using record::row_value::Row;
using record::scalar::ScalarValue;

constexpr const char* kPathKindMessage =
    "path must be a dotted string (\"a.b\") or a tuple of strings (\"a\",\"b\")";

PyObject* g_collection_type = nullptr;  // strong references, kept for the process
PyObject* g_query_type = nullptr;

// The segments as a field path: at least one, none empty.
PyResult<schema::FieldPath> field_path_of(std::vector<std::string> segments) {
  auto path = schema::FieldPath::create(std::move(segments));
  if (!path) return raise(PyExc_ValueError, "invalid path");
  return std::move(*path);
}

// The UTF-8 text of a str, or nothing (the error cleared) when it has none.
std::optional<std::string> utf8_of(PyObject* str) {
  Py_ssize_t n = 0;
  const char* s = PyUnicode_AsUTF8AndSize(str, &n);
  if (s == nullptr) {
    PyErr_Clear();
    return std::nullopt;
  }
  return std::string(s, static_cast<size_t>(n));
}

// The segments of a sequence of str, or nothing (the error cleared) when an
// item is not a str or the sequence cannot be iterated as one.
std::optional<std::vector<std::string>> segments_of_sequence(PyObject* seq) {
  PyRef it = PyRef::steal(PyObject_GetIter(seq));
  std::vector<std::string> segments;
  while (it) {
    PyRef item = PyRef::steal(PyIter_Next(it.get()));
    if (!item) break;
    std::optional<std::string> text;
    if (PyUnicode_Check(item.get())) text = utf8_of(item.get());
    if (!text) return std::nullopt;
    segments.push_back(std::move(*text));
  }
  if (PyErr_Occurred()) {
    PyErr_Clear();
    return std::nullopt;
  }
  return segments;
}

// ---------------------------------------------------------------------------
// The builder.

struct Filter {
  schema::FieldPath path;
  ScalarValue value;
};

// What a Query holds (a Collection holds one without filters): never
// changed once a Python object owns it.
struct QueryBuilder {
  std::optional<uint64_t> limit;
  std::string collection;
  std::vector<Filter> filters;  // never empty in a Query
  PyRef db;                     // the Database

  QueryBuilder copy() const { return QueryBuilder{limit, collection, filters, PyRef::borrow(db.get())}; }
  DbState& state() const { return database::state_of(db.get()); }

  // This builder with the filter path == value added.
  PyResult<QueryBuilder> with_filter(PyObject* path, PyObject* value) const;
  // The engine query: the collection `id`, the filters, the limit, no order.
  engine_query::ast::Query engine_query(CollectionId id) const;
  // Runs the query; the list of dicts, cut to `fields` when it is given.
  PyObject* all_impl(PyObject* fields) const;
  PyObject* explain() const;
};

// No filter: none; one: its Eq; more: And of the Eqs in the order added.
std::optional<engine_query::ast::Predicate> build_predicate(const std::vector<Filter>& filters) {
  using engine_query::ast::Predicate;
  if (filters.empty()) return std::nullopt;
  if (filters.size() == 1) return Predicate::eq(filters.front().path, filters.front().value);
  std::vector<Predicate> eqs;
  eqs.reserve(filters.size());
  for (const Filter& f : filters) eqs.push_back(Predicate::eq(f.path, f.value));
  return Predicate::all_of(std::move(eqs));
}

// A projection path, resolved to a copy of its field's definition.
PyResult<schema::FieldDef> one_path_to_field_def(const std::vector<schema::FieldDef>& fields, PyObject* path) {
  std::vector<std::string> segments = QUELM_PY_TRY_RESULT(parse_path(path));
  schema::FieldPath field_path = QUELM_PY_TRY_RESULT(field_path_of(std::move(segments)));
  const schema::FieldDef* def = field_with_path(fields, field_path.segments());
  if (def == nullptr) {
    return raise(PyExc_ValueError, "unknown field path for this collection: " + field_path.list_text());
  }
  return *def;
}

// The projection of `fields`: nothing for None (whole rows); the items of a
// list or tuple, each one path; any other object is one path.
PyResult<std::optional<row_values::Projection>> projection_of(const CollectionInfo& info, PyObject* fields) {
  using Projection = std::optional<row_values::Projection>;
  if (fields == nullptr || fields == Py_None) return Projection();
  std::vector<schema::FieldDef> defs;
  if (PyList_Check(fields) || PyTuple_Check(fields)) {
    PyRef it = PyRef::steal(PyObject_GetIter(fields));
    if (!it) return py_error();
    while (PyRef item = PyRef::steal(PyIter_Next(it.get()))) {
      defs.push_back(QUELM_PY_TRY_RESULT(one_path_to_field_def(info.fields, item.get())));
    }
    if (PyErr_Occurred()) return py_error();
    if (defs.empty()) return raise(PyExc_ValueError, "fields must list at least one schema path");
  } else {
    defs.push_back(QUELM_PY_TRY_RESULT(one_path_to_field_def(info.fields, fields)));
  }
  return Projection(row_values::Projection(std::move(defs)));
}

PyResult<QueryBuilder> QueryBuilder::with_filter(PyObject* path, PyObject* value) const {
  std::vector<std::string> segments = QUELM_PY_TRY_RESULT(parse_path(path));
  CollectionInfo info = QUELM_PY_TRY_RESULT(database::collection_info(state(), collection, Use::Read));
  schema::FieldPath field_path = QUELM_PY_TRY_RESULT(field_path_of(std::move(segments)));
  const schema::FieldDef* def = field_with_path(info.fields, field_path.segments());
  if (def == nullptr) return raise(PyExc_ValueError, "unknown field path");
  // The mutex is free: the conversion may run Python code.
  ScalarValue converted = QUELM_PY_TRY_RESULT(row_values::filter_value_from_py(value, def->type));
  QueryBuilder next = copy();
  next.filters.push_back(Filter{std::move(field_path), std::move(converted)});
  return next;
}

engine_query::ast::Query QueryBuilder::engine_query(CollectionId id) const {
  return engine_query::ast::Query{id, build_predicate(filters), std::nullopt, limit};
}

PyObject* QueryBuilder::all_impl(PyObject* fields) const {
  CollectionInfo info = QUELM_PY_TRY(database::collection_info(state(), collection, Use::Read));
  std::optional<row_values::Projection> projection = QUELM_PY_TRY(projection_of(info, fields));
  // The rows are copied out under the mutex (cut to the projection there,
  // which needs no Python) and become dicts once it is free again.
  row_values::RowBatch rows;
  QUELM_PY_TRY_VOID(database::run_on_collection(state(), collection, Use::Read, [&](InnerDb& d, CollectionId id) {
    const db::Database& engine = d.engine();
    return engine_query::planner::visit_query_rows(
        engine.catalog(), engine.indexes(), engine.latest(), engine_query(id), [&](const Bytes&, const Row& row) {
          if (projection) {
            rows.add(row, *projection);
          } else {
            rows.add(row);
          }
          return true;
        });
  }));
  return rows.to_dicts().release();
}

PyObject* QueryBuilder::explain() const {
  std::string text =
      QUELM_PY_TRY(database::run_on_collection(state(), collection, Use::Read, [&](InnerDb& d, CollectionId id) {
        return engine_query::planner::explain_query(d.engine().catalog(), engine_query(id));
      }));
  return args::str_from_utf8(text).release();
}

// ---------------------------------------------------------------------------
// The Python objects.

// A Collection and a Query look alike: a builder, the Collection's without
// filters.
struct BuilderObject {
  PyObject_HEAD
  QueryBuilder* builder;
};

const QueryBuilder& builder_of(PyObject* self) { return *reinterpret_cast<BuilderObject*>(self)->builder; }

PyRef new_builder_object(PyObject* type, QueryBuilder builder) {
  PyRef obj = PyRef::steal(module::alloc_instance(reinterpret_cast<PyTypeObject*>(type)));
  if (!obj) return {};
  reinterpret_cast<BuilderObject*>(obj.get())->builder = new QueryBuilder(std::move(builder));
  return obj;
}

void builder_dealloc(PyObject* self) {
  // Drops the reference to the Database too.
  delete std::exchange(reinterpret_cast<BuilderObject*>(self)->builder, nullptr);
  module::free_instance(self);
}

PyObject* new_query_with_filter(const Call& call) {
  QueryBuilder next = QUELM_PY_TRY(builder_of(call.self()).with_filter(call[0], call[1]));
  return new_builder_object(g_query_type, std::move(next)).release();
}

PyObject* run_all(const Call& call) { return builder_of(call.self()).all_impl(call[0]); }

constexpr Method kCollectionWhere{"Collection.where", "path, value", Binding::Instance, "", new_query_with_filter};
constexpr Method kCollectionAll{"Collection.all", "fields=None", Binding::Instance, "", run_all};

constexpr Method kQueryAndWhere{
    "Query.and_where", "path, value", Binding::Instance,
    "Add another equality predicate; combined with previous filters using logical AND.", new_query_with_filter};

constexpr Method kQueryLimit{"Query.limit", "n", Binding::Instance, "", [](const Call& call) -> PyObject* {
                               const uint64_t n = QUELM_PY_TRY(call.count(0));
                               QueryBuilder next = builder_of(call.self()).copy();
                               next.limit = n;
                               return new_builder_object(g_query_type, std::move(next)).release();
                             }};

constexpr Method kQueryAll{"Query.all", "fields=None", Binding::Instance, "", run_all};

constexpr Method kQueryExplain{"Query.explain", "", Binding::Instance, "",
                               [](const Call& call) -> PyObject* { return builder_of(call.self()).explain(); }};

PyType_Slot g_collection_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(module::no_constructor)},
    {Py_tp_dealloc, reinterpret_cast<void*>(builder_dealloc)},
    {Py_tp_methods, methods::method_table<kCollectionWhere, kCollectionAll>()},
    {0, nullptr},
};

PyType_Slot g_query_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(module::no_constructor)},
    {Py_tp_dealloc, reinterpret_cast<void*>(builder_dealloc)},
    {Py_tp_methods, methods::method_table<kQueryAndWhere, kQueryLimit, kQueryAll, kQueryExplain>()},
    {0, nullptr},
};

PyType_Spec g_collection_spec = module::class_spec<BuilderObject>("Collection", g_collection_slots);
PyType_Spec g_query_spec = module::class_spec<BuilderObject>("Query", g_query_slots);

}  // namespace

PyResult<std::vector<std::string>> parse_path(PyObject* path) {
  if (PyUnicode_Check(path)) {
    std::optional<std::string> text = utf8_of(path);
    if (!text) return raise(PyExc_ValueError, kPathKindMessage);
    const std::string_view trimmed = catalog::state::trim_white_space(*text);
    if (trimmed.empty()) return raise(PyExc_ValueError, "path must be non-empty");
    std::vector<std::string> segments;
    size_t start = 0;
    while (true) {
      const size_t dot = trimmed.find('.', start);
      segments.emplace_back(trimmed.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
      if (dot == std::string_view::npos) break;
      start = dot + 1;
    }
    return segments;
  }
  if (PySequence_Check(path)) {
    std::optional<std::vector<std::string>> segments = segments_of_sequence(path);
    if (!segments) return raise(PyExc_ValueError, kPathKindMessage);
    if (segments->empty()) return raise(PyExc_ValueError, "path must have at least one segment");
    for (const std::string& s : *segments) {
      if (s.empty()) return raise(PyExc_ValueError, "path segments must be non-empty");
    }
    return std::move(*segments);
  }
  return raise(PyExc_ValueError, kPathKindMessage);
}

const schema::FieldDef* field_with_path(std::span<const schema::FieldDef> fields,
                                        std::span<const std::string> segments) {
  for (const schema::FieldDef& f : fields) {
    const std::vector<std::string>& own = f.path.segments();
    if (std::equal(own.begin(), own.end(), segments.begin(), segments.end())) return &f;
  }
  return nullptr;
}

PyRef new_collection(PyObject* db, std::string name) {
  return new_builder_object(g_collection_type, QueryBuilder{std::nullopt, std::move(name), {}, PyRef::borrow(db)});
}

PyStatus add_classes(PyObject* m) {
  if (!module::add_class(m, &g_collection_spec, g_collection_type)) return py_error();
  return module::add_class(m, &g_query_spec, g_query_type);
}

}  // namespace quelm::python::query
