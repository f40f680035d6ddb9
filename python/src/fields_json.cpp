#include "fields_json.h"

#include <cstdint>
#include <cstdio>
#include <limits>
#include <unordered_set>
#include <utility>

#include "catalog/state.h"
#include "error.h"

namespace quelm::python::fields_json {

using nlohmann::json;
using schema::Constraint;
using schema::FieldDef;
using schema::FieldPath;
using schema::IndexDef;
using schema::IndexKind;
using schema::Type;

namespace {

// ---------------------------------------------------------------------------
// Parsing: a value tree built through the parser's event interface, so that
// nesting is bounded before it is built.

class TreeBuilder {
 public:
  explicit TreeBuilder(json& root) : root_(root) {}

  bool null() { return put(json(nullptr)); }
  bool boolean(bool v) { return put(json(v)); }
  bool number_integer(json::number_integer_t v) { return put(json(v)); }
  bool number_unsigned(json::number_unsigned_t v) { return put(json(v)); }
  bool number_float(json::number_float_t v, const json::string_t&) { return put(json(v)); }
  bool string(json::string_t& v) { return put(json(std::move(v))); }
  bool binary(json::binary_t& v) { return put(json::binary(std::move(v))); }

  bool start_object(std::size_t) { return open(json::value_t::object); }
  bool key(json::string_t& k) {
    key_ = std::move(k);
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(json::value_t::array); }
  bool end_array() { return close(); }

  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) {
    error_ = ex.what();
    error_position_ = position;
    return false;
  }

  bool too_deep() const { return too_deep_; }
  const std::string& error() const { return error_; }
  size_t error_position() const { return error_position_; }

 private:
  // Inserts into the innermost open container; a repeated object key keeps
  // the last value.
  json* place(json value) {
    if (stack_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    json& top = *stack_.back();
    if (top.is_array()) {
      top.push_back(std::move(value));
      return &top.back();
    }
    json& slot = top[key_];
    slot = std::move(value);
    return &slot;
  }
  bool put(json value) {
    place(std::move(value));
    return true;
  }
  bool open(json::value_t kind) {
    if (stack_.size() >= MAX_JSON_DEPTH) {
      too_deep_ = true;
      return false;
    }
    // Pointers stay valid: only the innermost container grows while it is
    // open, and map nodes never move.
    stack_.push_back(place(json(kind)));
    return true;
  }
  bool close() {
    stack_.pop_back();
    return true;
  }

  json& root_;
  std::vector<json*> stack_;
  std::string key_;
  bool too_deep_ = false;
  std::string error_;
  size_t error_position_ = 0;
};

// The offset of the first bracket that opens a level beyond the limit.
// Called only after the parser stopped there, so the text before it is
// well-formed and a plain scan of strings and brackets finds it.
size_t offset_of_too_deep(std::string_view text) {
  size_t depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') in_string = true;
    else if (c == '[' || c == '{') {
      if (++depth > MAX_JSON_DEPTH) return i;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return text.size();
}

std::string at_line_column(size_t line, size_t column) {
  return concat(" at line ", static_cast<uint64_t>(line), " column ", static_cast<uint64_t>(column));
}

// Line and column (from 1) of the byte at `offset`.
std::string at_offset(std::string_view text, size_t offset) {
  size_t line = 1;
  size_t line_start = 0;
  for (size_t i = 0; i < offset && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return at_line_column(line, offset - line_start + 1);
}

// The parser reports "[json.exception.parse_error.N] parse error at line L,
// column C: DESCRIPTION"; the description and the position are kept.
std::string parser_message(std::string_view text, const std::string& what, size_t position) {
  static constexpr std::string_view marker = "parse error at line ";
  size_t at = what.find(marker);
  if (at != std::string::npos) {
    unsigned long long line = 0;
    unsigned long long column = 0;
    int consumed = 0;
    std::string rest = what.substr(at + marker.size());
    if (std::sscanf(rest.c_str(), "%llu, column %llu: %n", &line, &column, &consumed) == 2 && consumed > 0) {
      return rest.substr(static_cast<size_t>(consumed)) + at_line_column(line, column);
    }
  }
  // A fault worded without line and column (a number too large for a double,
  // say): locate it ourselves, and keep only the description after the
  // parser's "[json.exception.*]" tag.
  std::string description = what;
  if (description.starts_with("[json.exception.")) {
    size_t end = description.find("] ");
    if (end != std::string::npos) description.erase(0, end + 2);
  }
  return description + at_offset(text, position > 0 ? position - 1 : 0);
}

// ---------------------------------------------------------------------------

Parsed<std::vector<std::string>> string_array(const json& value, const char* not_array,
                                              const char* not_string) {
  if (!value.is_array()) return std::unexpected(std::string(not_array));
  std::vector<std::string> out;
  out.reserve(value.size());
  for (const json& item : value) {
    if (!item.is_string()) return std::unexpected(std::string(not_string));
    out.push_back(item.get<std::string>());
  }
  return out;
}

const json* member(const json& object, const char* key) {
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

std::optional<int64_t> as_i64(const json& v) {
  if (v.type() == json::value_t::number_integer) return v.get<int64_t>();
  if (v.type() == json::value_t::number_unsigned) {
    uint64_t u = v.get<uint64_t>();
    if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return static_cast<int64_t>(u);
  }
  return std::nullopt;
}

std::optional<uint64_t> as_u64(const json& v) {
  if (v.type() == json::value_t::number_unsigned) return v.get<uint64_t>();
  return std::nullopt;
}

std::optional<double> as_f64(const json& v) {
  switch (v.type()) {
    case json::value_t::number_integer: return static_cast<double>(v.get<int64_t>());
    case json::value_t::number_unsigned: return static_cast<double>(v.get<uint64_t>());
    case json::value_t::number_float: return v.get<double>();
    default: return std::nullopt;
  }
}

bool is_true(const json& v) { return v.is_boolean() && v.get<bool>(); }

// The first key of the fixed order whose value is of the accepted kind.
std::optional<Constraint> constraint_of(const json& object) {
  if (const json* v = member(object, "min_i64"); v && as_i64(*v)) return Constraint::min_i64(*as_i64(*v));
  if (const json* v = member(object, "max_i64"); v && as_i64(*v)) return Constraint::max_i64(*as_i64(*v));
  if (const json* v = member(object, "min_u64"); v && as_u64(*v)) return Constraint::min_u64(*as_u64(*v));
  if (const json* v = member(object, "max_u64"); v && as_u64(*v)) return Constraint::max_u64(*as_u64(*v));
  if (const json* v = member(object, "min_f64"); v && as_f64(*v)) return Constraint::min_f64(*as_f64(*v));
  if (const json* v = member(object, "max_f64"); v && as_f64(*v)) return Constraint::max_f64(*as_f64(*v));
  if (const json* v = member(object, "min_length"); v && as_u64(*v)) return Constraint::min_length(*as_u64(*v));
  if (const json* v = member(object, "max_length"); v && as_u64(*v)) return Constraint::max_length(*as_u64(*v));
  if (const json* v = member(object, "regex"); v && v->is_string()) return Constraint::regex(v->get<std::string>());
  if (const json* v = member(object, "email"); v && is_true(*v)) return Constraint::email();
  if (const json* v = member(object, "url"); v && is_true(*v)) return Constraint::url();
  if (const json* v = member(object, "nonempty"); v && is_true(*v)) return Constraint::non_empty();
  return std::nullopt;
}

std::optional<Type::Kind> primitive_named(std::string_view name) {
  static constexpr std::pair<std::string_view, Type::Kind> names[] = {
      {"bool", Type::Kind::Bool},       {"int64", Type::Kind::Int64},   {"uint64", Type::Kind::Uint64},
      {"float64", Type::Kind::Float64}, {"string", Type::Kind::String}, {"bytes", Type::Kind::Bytes},
      {"uuid", Type::Kind::Uuid},       {"timestamp", Type::Kind::Timestamp},
  };
  for (const auto& [n, k] : names) {
    if (n == name) return k;
  }
  return std::nullopt;
}

// The field objects of a JSON array, in array order; the first refusal ends
// the read.
Parsed<std::vector<FieldDef>> field_defs_from_json_array(const json& array) {
  std::vector<FieldDef> fields;
  fields.reserve(array.size());
  for (const json& item : array) {
    auto field = field_def_from_json_value(item);
    if (!field) return std::unexpected(std::move(field.error()));
    fields.push_back(std::move(*field));
  }
  return fields;
}

}  // namespace

// ---------------------------------------------------------------------------

Parsed<json> parse_json_text(std::string_view text) {
  json root;
  TreeBuilder builder(root);
  bool ok = false;
  try {
    ok = json::sax_parse(text.begin(), text.end(), &builder, json::input_format_t::json, /*strict=*/true);
  } catch (const json::exception& e) {
    // The parser reports through the builder; this only guards a fault it
    // throws instead, which is still a fault of the text.
    return std::unexpected(parser_message(text, e.what(), 0));
  }
  if (ok) return root;
  if (builder.too_deep()) {
    return std::unexpected("recursion limit exceeded" + at_offset(text, offset_of_too_deep(text)));
  }
  return std::unexpected(parser_message(text, builder.error(), builder.error_position()));
}

Parsed<std::vector<FieldDef>> fields_from_json(std::string_view text) {
  auto root = parse_json_text(text);
  if (!root) return std::unexpected(std::move(root.error()));
  if (!root->is_array()) return std::unexpected(std::string("fields_json must be a JSON array"));
  return field_defs_from_json_array(*root);
}

Parsed<FieldDef> field_def_from_json_value(const json& value) {
  if (!value.is_object()) return std::unexpected(std::string("each field must be a JSON object"));
  const json* path_value = member(value, "path");
  if (path_value == nullptr) return std::unexpected(std::string("missing \"path\""));
  auto segments = string_array(*path_value, "\"path\" must be an array of strings", "path segment must be a string");
  if (!segments) return std::unexpected(std::move(segments.error()));
  auto path = FieldPath::create(std::move(*segments));
  if (!path) return std::unexpected(path.error().text());

  const json* type_value = member(value, "type");
  if (type_value == nullptr) return std::unexpected(std::string("missing \"type\""));
  auto type = type_from_json_value(*type_value);
  if (!type) return std::unexpected(std::move(type.error()));

  FieldDef field{std::move(*path), std::move(*type), {}};
  if (const json* constraints = member(value, "constraints")) {
    auto list = constraints_from_json_value(*constraints);
    if (!list) return std::unexpected(std::move(list.error()));
    field.constraints = std::move(*list);
  }
  return field;
}

Parsed<Type> type_from_json_value(const json& value) {
  if (value.is_string()) {
    const auto& name = value.get_ref<const std::string&>();
    if (auto kind = primitive_named(name)) return Type::primitive(*kind);
    return std::unexpected("unknown primitive type " + quote_text(name));
  }
  if (!value.is_object()) return std::unexpected(std::string("\"type\" must be a string or object"));

  if (const json* inner = member(value, "optional")) {
    auto t = type_from_json_value(*inner);
    if (!t) return t;
    return Type::optional(std::move(*t));
  }
  if (const json* inner = member(value, "list")) {
    auto t = type_from_json_value(*inner);
    if (!t) return t;
    return Type::list(std::move(*t));
  }
  if (const json* sub = member(value, "object"); sub && sub->is_array()) {
    auto fields = field_defs_from_json_array(*sub);
    if (!fields) return std::unexpected(std::move(fields.error()));
    return Type::object(std::move(*fields));
  }
  if (const json* variants = member(value, "enum")) {
    if (!variants->is_array()) return std::unexpected(std::string("unsupported \"type\" shape"));
    std::vector<std::string> names;
    names.reserve(variants->size());
    for (const json& v : *variants) {
      if (!v.is_string()) return std::unexpected(std::string("enum variant must be a string"));
      names.push_back(v.get<std::string>());
    }
    return Type::enumeration(std::move(names));
  }
  return std::unexpected(std::string("unsupported \"type\" shape"));
}

Parsed<std::vector<Constraint>> constraints_from_json_value(const json& value) {
  if (!value.is_array()) return std::unexpected(std::string("\"constraints\" must be an array"));
  std::vector<Constraint> out;
  out.reserve(value.size());
  for (const json& item : value) {
    if (!item.is_object()) return std::unexpected(std::string("each constraint must be a JSON object"));
    auto c = constraint_of(item);
    if (!c) return std::unexpected(std::string("unknown constraint shape"));
    out.push_back(std::move(*c));
  }
  return out;
}

Parsed<std::vector<IndexDef>> indexes_from_json(std::string_view text, const std::vector<FieldDef>& fields) {
  auto root = parse_json_text(text);
  if (!root) return std::unexpected(std::move(root.error()));
  if (!root->is_array()) return std::unexpected(std::string("indexes_json must be a JSON array"));

  std::unordered_set<std::string> seen;
  std::vector<IndexDef> indexes;
  indexes.reserve(root->size());
  for (const json& item : *root) {
    if (!item.is_object()) return std::unexpected(std::string("each index must be a JSON object"));
    const json* name_value = member(item, "name");
    if (name_value == nullptr || !name_value->is_string()) {
      return std::unexpected(std::string("index missing \"name\" or name is not a string"));
    }
    std::string name(catalog::state::trim_white_space(name_value->get_ref<const std::string&>()));
    if (name.empty()) return std::unexpected(std::string("index \"name\" must be non-empty"));
    if (!seen.insert(name).second) return std::unexpected("duplicate index name " + quote_text(name));

    const json* path_value = member(item, "path");
    if (path_value == nullptr) return std::unexpected(std::string("index missing \"path\""));
    auto segments = string_array(*path_value, "index \"path\" must be an array of strings",
                                 "index path segment must be a string");
    if (!segments) return std::unexpected(std::move(segments.error()));
    auto path = FieldPath::create(std::move(*segments));
    if (!path) return std::unexpected(path.error().text());

    const FieldDef* field = nullptr;
    for (const FieldDef& f : fields) {
      if (f.path == *path) {
        field = &f;
        break;
      }
    }
    if (field == nullptr) {
      return std::unexpected("index " + quote_text(name) + " path does not match any field in fields_json");
    }
    Type::Kind kind = schema::strip_optional(field->type).kind;
    if (kind == Type::Kind::List || kind == Type::Kind::Object) {
      return std::unexpected("index " + quote_text(name) +
                             " path must resolve to a scalar field (not list or object root)");
    }

    const json* kind_value = member(item, "kind");
    if (kind_value == nullptr || !kind_value->is_string()) {
      return std::unexpected(std::string("index missing \"kind\" or kind is not a string"));
    }
    const auto& kind_text = kind_value->get_ref<const std::string&>();
    IndexKind index_kind;
    if (kind_text == "unique") {
      index_kind = IndexKind::Unique;
    } else if (kind_text == "index" || kind_text == "non_unique") {
      index_kind = IndexKind::NonUnique;
    } else {
      return std::unexpected("index " + quote_text(name) +
                             ": kind must be \"unique\", \"index\", or \"non_unique\" (got " + quote_text(kind_text) +
                             ")");
    }
    indexes.push_back(IndexDef{std::move(name), std::move(*path), index_kind});
  }
  return indexes;
}

}  // namespace quelm::python::fields_json
