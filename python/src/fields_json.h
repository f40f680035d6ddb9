// JSON descriptions of fields and indexes, read into schema values.
//
// Each function gives its result or a message, which the calling method
// raises as ValueError unchanged. The first fault ends the whole read. Pure
// functions: no lock, no database, no Python objects.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "schema.h"

namespace quelm::python::fields_json {

template <class T>
using Parsed = std::expected<T, std::string>;

// Arrays and objects nest at most this deep in a description.
inline constexpr size_t MAX_JSON_DEPTH = 127;

// One whole JSON text. A fault reads as the parser's description followed by
// " at line {line} column {column}" (both from 1).
Parsed<nlohmann::json> parse_json_text(std::string_view text);

Parsed<std::vector<schema::FieldDef>> fields_from_json(std::string_view text);
// `fields` is what fields_from_json gave for the same call; index paths must
// name one of its top-level entries exactly.
Parsed<std::vector<schema::IndexDef>> indexes_from_json(std::string_view text,
                                                        const std::vector<schema::FieldDef>& fields);

Parsed<schema::FieldDef> field_def_from_json_value(const nlohmann::json& value);
Parsed<schema::Type> type_from_json_value(const nlohmann::json& value);
Parsed<std::vector<schema::Constraint>> constraints_from_json_value(const nlohmann::json& value);

}  // namespace quelm::python::fields_json
