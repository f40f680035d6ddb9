// The Python class Transaction: the context manager of Database.transaction.
// It holds its Database and no engine state: the open transaction lives in
// the engine database.
#pragma once

#include "py_ref.h"

namespace quelm::python::transaction {

// A new Transaction over the Database object `db` (valid after add_class).
PyRef new_transaction(PyObject* db);

// Creates the Transaction class and adds it to `module`.
PyStatus add_class(PyObject* module);

}  // namespace quelm::python::transaction
