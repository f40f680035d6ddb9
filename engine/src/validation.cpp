#include "validation.h"

#include <algorithm>
#include <optional>
#include <variant>

#include <re2/re2.h>

#include "float_text.h"

namespace quelm::validation {

using record::row_value::List;
using record::row_value::Object;
using record::row_value::RowValue;
using schema::Constraint;
using schema::FieldDef;
using schema::Type;

namespace {

using VK = RowValue::Kind;

const RowValue& none_value() {
  static const RowValue none = RowValue::none();
  return none;
}

const std::string& first_segment(const FieldDef& f) {
  QUELM_INVARIANT(f.path.size() > 0, "field definition without a path");
  return f.path.first();
}

const Type& inner_of(const Type& t) {
  QUELM_INVARIANT(t.inner != nullptr, "optional or list type without an inner type");
  return *t.inner;
}

// Pushes one segment for the lifetime of the scope, so the path is restored
// on every way out, errors included.
class Descend {
 public:
  Descend(Path& path, std::string segment) : path_(path) { path_.push_back(std::move(segment)); }
  ~Descend() { path_.pop_back(); }
  Descend(const Descend&) = delete;
  Descend& operator=(const Descend&) = delete;

 private:
  Path& path_;
};

Status fail_at(const Path& path, std::string message) { return fail(err(path, std::move(message))); }

Status fail_below(const Path& path, const std::string& segment, std::string message) {
  Path p = path;
  p.push_back(segment);
  return fail(err(p, std::move(message)));
}

// Membership test over the names of a field list. Rows and objects are
// checked on every write, so small lists (the common case) are scanned
// without building anything.
class NameSet {
 public:
  NameSet(const std::vector<FieldDef>& fields, bool top_level_only) {
    for (const FieldDef& f : fields) {
      if (top_level_only && !f.path.is_top_level()) continue;
      names_.push_back(first_segment(f));
    }
    sorted_ = names_.size() > kScanLimit;
    if (sorted_) std::sort(names_.begin(), names_.end());
  }
  bool contains(std::string_view name) const {
    if (sorted_) return std::binary_search(names_.begin(), names_.end(), name);
    return std::find(names_.begin(), names_.end(), name) != names_.end();
  }

 private:
  static constexpr size_t kScanLimit = 16;
  std::vector<std::string_view> names_;
  bool sorted_ = false;
};

const char* primitive_message(Type::Kind k) {
  switch (k) {
    case Type::Kind::Bool: return "expected bool";
    case Type::Kind::Int64: return "expected int64";
    case Type::Kind::Uint64: return "expected uint64";
    case Type::Kind::Float64: return "expected float64";
    case Type::Kind::String: return "expected string";
    case Type::Kind::Bytes: return "expected bytes";
    case Type::Kind::Uuid: return "expected uuid";
    case Type::Kind::Timestamp: return "expected timestamp";
    default: break;
  }
  QUELM_INVARIANT(false, "not a primitive type");
  return "";
}

struct Sized {
  const char* noun;
  uint64_t length;
};

// The length that MinLength, MaxLength and NonEmpty measure: UTF-8 bytes of
// a string, bytes of a byte string, elements of a list.
std::optional<Sized> sized(const RowValue& v) {
  if (auto* s = v.get_if<VK::String>()) return Sized{"string", s->size()};
  if (auto* b = v.get_if<VK::Bytes>()) return Sized{"bytes", b->size()};
  if (v.is_list()) return Sized{"list", v.as_list().size()};
  return std::nullopt;
}

Status check_regex(const Path& path, const std::string& pattern, const std::string& text) {
  // Compiled for every test on purpose: a pattern that does not compile is
  // accepted with the schema and must be reported each time it is used.
  // Errors come back as values, so the library's own logging is turned off;
  // the matching dialect is otherwise the default one.
  re2::RE2::Options options;
  options.set_log_errors(false);
  re2::RE2 re(pattern, options);
  if (!re.ok()) return fail_at(path, concat("invalid regex in schema: ", re.error()));
  if (!re2::RE2::PartialMatch(text, re)) return fail_at(path, "string does not match regex");
  return {};
}

enum class Side : uint8_t { Min, Max };

// Integers in decimal, floats as their shortest positional text.
std::string number_text(int64_t v) { return concat(v); }
std::string number_text(uint64_t v) { return concat(v); }
std::string number_text(double v) { return positional_float_text(v); }

// A minimum or maximum on one numeric kind: the kind first, then the bound.
template <VK K, class T>
Status check_bound(const Path& path, const RowValue& value, T bound, Side side, const char* kind_fault) {
  const T* x = value.get_if<K>();
  if (!x) return fail_at(path, kind_fault);
  // Written as a greater-than test either way, so that a NaN on either side
  // compares false and passes.
  bool outside = side == Side::Min ? bound > *x : *x > bound;
  if (!outside) return {};
  return fail_at(path, concat("value ", number_text(*x), side == Side::Min ? " is below minimum " : " is above maximum ",
                              number_text(bound)));
}

Status check_one(const Path& path, const Constraint& c, const RowValue& value) {
  switch (c.kind) {
    case Constraint::Kind::MinI64:
      return check_bound<VK::Int64>(path, value, c.i, Side::Min, "MinI64 constraint requires int64");
    case Constraint::Kind::MaxI64:
      return check_bound<VK::Int64>(path, value, c.i, Side::Max, "MaxI64 constraint requires int64");
    case Constraint::Kind::MinU64:
      return check_bound<VK::Uint64>(path, value, c.u, Side::Min, "MinU64 constraint requires uint64");
    case Constraint::Kind::MaxU64:
      return check_bound<VK::Uint64>(path, value, c.u, Side::Max, "MaxU64 constraint requires uint64");
    case Constraint::Kind::MinF64:
      return check_bound<VK::Float64>(path, value, c.f, Side::Min, "MinF64 constraint requires float64");
    case Constraint::Kind::MaxF64:
      return check_bound<VK::Float64>(path, value, c.f, Side::Max, "MaxF64 constraint requires float64");
    case Constraint::Kind::MinLength: {
      auto s = sized(value);
      if (!s) return fail_at(path, "MinLength applies to string, bytes, or list");
      if (s->length < c.u) {
        return fail_at(path, concat(s->noun, " length ", s->length, " is below minimum ", c.u));
      }
      return {};
    }
    case Constraint::Kind::MaxLength: {
      auto s = sized(value);
      if (!s) return fail_at(path, "MaxLength applies to string, bytes, or list");
      if (s->length > c.u) {
        return fail_at(path, concat(s->noun, " length ", s->length, " is above maximum ", c.u));
      }
      return {};
    }
    case Constraint::Kind::Regex: {
      auto* s = value.get_if<VK::String>();
      if (!s) return fail_at(path, "Regex constraint requires string");
      return check_regex(path, c.pattern, *s);
    }
    case Constraint::Kind::Email: {
      auto* s = value.get_if<VK::String>();
      if (!s) return fail_at(path, "Email constraint requires string");
      if (s->find('@') == std::string::npos || s->find('.') == std::string::npos) {
        return fail_at(path, "string is not a valid email shape");
      }
      return {};
    }
    case Constraint::Kind::Url: {
      auto* s = value.get_if<VK::String>();
      if (!s) return fail_at(path, "Url constraint requires string");
      std::string_view text(*s);
      if (!text.starts_with("http://") && !text.starts_with("https://")) {
        return fail_at(path, "string must be an http(s) URL");
      }
      return {};
    }
    case Constraint::Kind::NonEmpty: {
      auto s = sized(value);
      if (!s) return fail_at(path, "NonEmpty applies to string, bytes, or list");
      if (s->length == 0) return fail_at(path, concat(s->noun, " must be non-empty"));
      return {};
    }
  }
  QUELM_INVARIANT(false, "unknown constraint kind");
  return {};
}

}  // namespace

DbError err(const Path& path, std::string message) {
  return DbError(ValidationError{path, std::move(message)});
}

Status apply_constraints(const Path& path, std::span<const Constraint> constraints,
                         const RowValue& value) {
  for (const Constraint& c : constraints) QUELM_TRY_VOID(check_one(path, c, value));
  return {};
}

Status validate_value(Path& path, const Type& type, std::span<const Constraint> constraints,
                      const RowValue& value) {
  switch (type.kind) {
    case Type::Kind::Optional:
      if (value.is_none()) return {};
      QUELM_TRY_VOID(validate_value(path, inner_of(type), {}, value));
      return apply_constraints(path, constraints, value);

    case Type::Kind::List: {
      if (!value.is_list()) return fail_at(path, "expected list");
      const Type& element = inner_of(type);
      const List& items = value.as_list();
      for (size_t i = 0; i < items.size(); ++i) {
        Descend d(path, concat(i));
        QUELM_TRY_VOID(validate_value(path, element, {}, items[i]));
      }
      return apply_constraints(path, constraints, value);
    }

    case Type::Kind::Object: {
      if (!value.is_object()) return fail_at(path, "expected object");
      const Object& obj = value.as_object();
      for (const FieldDef& nested : type.fields) {
        const std::string& key = first_segment(nested);
        auto it = obj.find(key);
        if (it == obj.end() && nested.type.kind != Type::Kind::Optional) {
          return fail_below(path, key, "missing object field");
        }
        Descend d(path, key);
        QUELM_TRY_VOID(validate_value(path, nested.type, nested.constraints,
                                      it == obj.end() ? none_value() : it->second));
      }
      NameSet known(type.fields, /*top_level_only=*/false);
      for (const auto& [key, _] : obj) {
        if (!known.contains(key)) return fail_below(path, key, "unknown field in object");
      }
      return apply_constraints(path, constraints, value);
    }

    case Type::Kind::Enum: {
      auto* s = value.get_if<VK::String>();
      if (!s) return fail_at(path, "expected string (enum)");
      if (std::find(type.variants.begin(), type.variants.end(), *s) == type.variants.end()) {
        return fail_at(path, concat("enum value must be one of ", quoted_list(type.variants)));
      }
      return apply_constraints(path, constraints, value);
    }

    default:
      if (value.kind() != RowValue::of(type.kind)) return fail_at(path, primitive_message(type.kind));
      return apply_constraints(path, constraints, value);
  }
}

Status validate_top_level_row(const std::vector<FieldDef>& fields, std::string_view primary_field,
                              const record::row_value::Row& row) {
  NameSet top_level(fields, /*top_level_only=*/true);
  for (const auto& [key, _] : row) {
    if (!top_level.contains(key)) return fail_at(Path{key}, "unknown field");
  }

  Path path;
  for (const FieldDef& field : fields) {
    const std::string& name = first_segment(field);
    if (name == primary_field) continue;
    bool optional = field.type.kind == Type::Kind::Optional;
    auto it = row.find(name);
    if (it != row.end() && it->second.is_none() && !optional) {
      return fail_at(Path{name}, "unexpected null for required field");
    }
    if (it == row.end() && !optional) return fail_at(Path{name}, "missing field");
    Descend d(path, name);
    QUELM_TRY_VOID(validate_value(path, field.type, field.constraints,
                                  it == row.end() ? none_value() : it->second));
  }
  return {};
}

}  // namespace quelm::validation
