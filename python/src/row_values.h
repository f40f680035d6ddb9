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

// Any value of a field, None included where the type is Optional.
PyResult<RowValue> value_from_py(PyObject* obj, const schema::Type& type);

// A row for an insert. Keys are matched against the top-level fields of
// `info`; fields absent from the dict are left out (the engine reports them).
PyResult<Row> row_from_dict(PyObject* dict, const catalog::state::CollectionInfo& info);

// New Python objects; an empty PyRef means an exception is set.
PyRef row_value_to_py(const RowValue& value);
// Keys in ascending byte order of the field names.
PyRef row_to_dict(const Row& row);

}  // namespace quelm::python::row_values
