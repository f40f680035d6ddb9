// The classes Collection and Query: reading a collection from Python.
//
// A Collection names a collection of one Database; a Query is an immutable
// builder of equality filters joined by AND, with an optional limit. Neither
// holds engine state: every call resolves the collection by its name again
// against the catalog in effect. Filter values are converted once, when the
// filter is added, against the schema of that moment.
//
// Locking: `where` and `and_where` read the schema under the database mutex
// (collection_info) and convert the value once it is free; `all` runs the
// query under a second hold and builds its dicts only after the release;
// `explain` takes the mutex once and builds its str after the release.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "py_ref.h"
#include "schema.h"

namespace quelm::python::query {

// A path argument as segments: a str is trimmed of white space and split at
// every "."; a sequence of str gives its items as they are. Failures are
// ValueErrors with the messages of the query builder.
PyResult<std::vector<std::string>> parse_path(PyObject* path);

// The first field of `fields` whose path is exactly `segments` (same count,
// byte-equal), or null. Fields declared inside an Object type are not
// searched: ["a", "b"] finds only a field registered with that path.
const schema::FieldDef* field_with_path(std::span<const schema::FieldDef> fields,
                                        std::span<const std::string> segments);

// A new Collection of the Database `db`, named `name` exactly as given.
PyRef new_collection(PyObject* db, std::string name);

// Creates Collection and Query and adds them to `module`, in that order.
PyStatus add_classes(PyObject* module);

}  // namespace quelm::python::query
