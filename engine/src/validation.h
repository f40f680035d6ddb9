// Checking rows and values against a collection's field definitions before
// they are written. The first fault found ends the check and comes back as a
// validation error naming the path of the faulty value.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "record/row_value.h"
#include "schema.h"

namespace quelm::validation {

// Segments of the value under test: field names and, inside lists, element
// positions in decimal. Grown and shrunk as validation descends.
using Path = std::vector<std::string>;

// The validation error for `message` at a copy of `path`.
DbError err(const Path& path, std::string message);

// Checks a whole row against a list of top-level fields. The primary-key
// field is skipped: the caller derives and checks the key itself.
Status validate_top_level_row(const std::vector<schema::FieldDef>& fields,
                              std::string_view primary_field,
                              const record::row_value::Row& row);

// Checks `value` against `type` and then `constraints`. On success `path` is
// as it was on entry.
Status validate_value(Path& path, const schema::Type& type,
                      std::span<const schema::Constraint> constraints,
                      const record::row_value::RowValue& value);

// Checks the constraints in order; the first one that fails is reported.
Status apply_constraints(const Path& path, std::span<const schema::Constraint> constraints,
                         const record::row_value::RowValue& value);

}  // namespace quelm::validation
