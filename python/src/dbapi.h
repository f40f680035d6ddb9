// The submodule dbapi: a small read-only adapter in the manner of DB-API
// 2.0 over a database file (connect, Connection, Cursor).
//
// A cursor takes one SELECT of the SQL subset with `?` parameters, binds the
// parameters against the collection's schema as the query builder binds its
// filter values, and hands out rows as tuples in the order of the selected
// columns. Every ORDER BY is sorted externally, with the database file
// itself as the spill area.
//
// Rows are fetched in refills. A refill does not run the query from its
// start and skip what was delivered each time: between refills of one
// statement a cursor keeps what its query gave and it has not delivered
// yet (rows copied out of the engine, then primary keys whose rows are
// looked up when they are needed) and how much the query has given in all.
// A refill that needs more runs the query again and skips that much. This
// is sound because the connection's database is its own and never written
// through, so its state does not change: every run of a statement gives the
// same rows in the same order. An ordered statement is sorted once, at its
// first refill, and keeps every key that is left; an unordered one keeps as
// many keys ahead as it has given so far, so that a full read runs the
// query a logarithmic number of times and costs linear time; a fetchall
// copies every row that is left in one run.
//
// Locking: a refill takes the database mutex once, around running the
// query, holding its spill area (and with it the file's write lock),
// dropping it, and copying the rows out; the rows become Python objects only
// after the mutex is free, so no Python code runs while the spill area lives.
#pragma once

#include "py_ref.h"

namespace quelm::python::dbapi {

// Makes the module "dbapi" (connect, Connection, Cursor) and sets it as the
// attribute dbapi of `parent`; it is not entered in the interpreter's table
// of modules.
PyStatus add_submodule(PyObject* parent);

}  // namespace quelm::python::dbapi
