// Conversion between Python objects and the engine's values, guided by the
// schema.
//
// Conversion checks only the Python shape of a value against its field's
// type; the schema's own rules (required fields, enum membership,
// constraints) are the engine's validation, which runs afterwards. Every
// function runs with the GIL held and may run Python code (the uuid module,
// __index__ / __float__ methods, key hashing), so no caller may hold the
// database mutex around a conversion. Failures are Python exceptions set in
// the interpreter; received objects are borrowed, produced ones are new.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "catalog/state.h"
#include "py_ref.h"
#include "record/row_value.h"
#include "record/scalar.h"
#include "schema.h"

namespace quelm::python::row_values {

using record::row_value::Row;
using record::row_value::RowValue;
using record::scalar::ScalarValue;

// A primary key, filter value or SQL parameter. Composite types are refused
// with ValueError "internal: scalar_from_py called on composite type".
PyResult<ScalarValue> scalar_from_py(PyObject* obj, const schema::Type& type);

// A filter value (a query filter or an SQL parameter) for a field of
// `type`: the type under its Optional wrappers decides, so None is refused
// even for an optional field; an enum takes a str, which becomes a String
// (how enum values are stored), whether or not it names a variant.
PyResult<ScalarValue> filter_value_from_py(PyObject* obj, const schema::Type& type);

// Any value of a field, None included where the type is Optional.
PyResult<RowValue> value_from_py(PyObject* obj, const schema::Type& type);

// A row for an insert. Keys are matched against the top-level fields of
// `info`; fields absent from the dict are left out (the engine reports them).
PyResult<Row> row_from_dict(PyObject* dict, const catalog::state::CollectionInfo& info);

// New Python objects; an empty PyRef means an exception is set.
PyRef row_value_to_py(const RowValue& value);
// Keys in ascending byte order of the field names.
PyRef row_to_dict(const Row& row);

// The field definitions a row is cut to (db::row_subset_by_field_defs),
// with what makes the common cut cheap: when every definition is a
// top-level field, the cut row holds just those fields, and a RowBatch
// copies them without building the cut row first.
class Projection {
 public:
  explicit Projection(std::vector<schema::FieldDef> defs);

  const std::vector<schema::FieldDef>& defs() const { return defs_; }

 private:
  friend class RowBatch;
  std::vector<schema::FieldDef> defs_;
  // The distinct names in byte order, when every definition is top-level.
  std::optional<std::vector<std::string>> top_level_names_;
};

// Rows copied out of the engine while the database mutex is held, to become
// Python objects once it is free. The rows of one query share their field
// names, so each name is kept once (and made a str once); the values of all
// rows lie in one array, so a copied row costs no allocation of its own.
class RowBatch {
 public:
  // Copies the values of `row` (no Python object is made).
  void add(const Row& row);
  // Copies the values of `row` cut to `projection`.
  void add(const Row& row, const Projection& projection);
  size_t size() const { return row_ends_.size(); }
  // Forgets every row (names stay known).
  void clear();

  // A new list of one dict per row, in order, each as row_to_dict makes it.
  PyRef to_dicts() const;

  // Row `i`: its values in the order of their names' bytes, and for each
  // the index of its name in names().
  struct RowView {
    std::span<const uint32_t> names;
    std::span<const RowValue> values;
  };
  RowView row(size_t i) const;
  const std::vector<std::string>& names() const { return names_; }
  // Each name made a str, in the order of names().
  PyResult<std::vector<PyRef>> names_to_py() const;

 private:
  // The index of `name` in names_, added when new.
  uint32_t name_id(const std::string& name);
  // Adds one value to the row being added, its `position`-th.
  void add_value(size_t position, const std::string& name, const RowValue& value);
  void end_row(size_t values);

  std::vector<std::string> names_;
  std::vector<RowValue> values_;      // every row's values, row after row
  std::vector<uint32_t> value_names_; // per value, its name's index
  std::vector<size_t> row_ends_;      // per row, the end of its values
  std::vector<uint32_t> last_names_;  // the name indexes of the last row added
};

}  // namespace quelm::python::row_values
