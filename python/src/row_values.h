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

// Rows copied out of the engine while the database mutex is held, to become
// Python objects once it is free. The rows of one query share their field
// names, so each name is kept once (and made a str once); the values of all
// rows lie in one array, so a copied row costs no allocation of its own.
class RowBatch {
 public:
  // Copies the values of `row` (no Python object is made).
  void add(const Row& row);
  size_t size() const { return row_ends_.size(); }

  // A new list of one dict per row, in order, each as row_to_dict makes it.
  PyRef to_dicts() const;

 private:
  // The index of `name` in names_, added when new.
  uint32_t name_id(const std::string& name);

  std::vector<std::string> names_;
  std::vector<RowValue> values_;      // every row's values, row after row
  std::vector<uint32_t> value_names_; // per value, its name's index
  std::vector<size_t> row_ends_;      // per row, the end of its values
  std::vector<uint32_t> last_names_;  // the name indexes of the last row added
};

}  // namespace quelm::python::row_values
