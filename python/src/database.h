// The Python class Database: one open database, its engine behind the
// mutex of handle.h.
#pragma once

#include "handle.h"
#include "py_ref.h"

namespace quelm::python::database {

struct DatabaseObject {
  PyObject_HEAD
  DbState* state;
};

// The Database class (valid after add_classes).
PyTypeObject* database_type();
// The state of a Database object. `obj` must be one.
inline DbState& state_of(PyObject* obj) { return *reinterpret_cast<DatabaseObject*>(obj)->state; }

// A new Database object owning `db`.
PyRef new_database(InnerDb db);

// Creates Database and Transaction and adds them to `module`, in that order.
PyStatus add_classes(PyObject* module);

}  // namespace quelm::python::database
