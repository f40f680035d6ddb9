// Field types, field paths, field and index definitions.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"

namespace quelm::schema {

struct FieldDef;

// A field's type. Primitive kinds carry nothing; Optional and List hold one
// inner type, Object its nested fields, Enum its variant names. The inner
// type is immutable once built and shared between copies, which is as good
// as a deep copy.
struct Type {
  enum class Kind : uint8_t {
    Bool = 0,
    Int64 = 1,
    Uint64 = 2,
    Float64 = 3,
    String = 4,
    Bytes = 5,
    Uuid = 6,
    Timestamp = 7,
    Optional = 8,
    List = 9,
    Object = 10,
    Enum = 11,
  };

  Kind kind = Kind::Bool;
  std::shared_ptr<const Type> inner;   // Optional, List
  std::vector<FieldDef> fields;        // Object
  std::vector<std::string> variants;   // Enum

  Type() = default;
  explicit Type(Kind k);
  static Type primitive(Kind k);
  static Type optional(Type inner);
  static Type list(Type element);
  static Type object(std::vector<FieldDef> fields);
  static Type enumeration(std::vector<std::string> variants);

  uint8_t tag() const { return static_cast<uint8_t>(kind); }
  bool is_primitive() const { return tag() <= 7; }
  const Type& inner_type() const { return *inner; }

  bool operator==(const Type& other) const;
};

struct Constraint {
  enum class Kind : uint8_t {
    MinI64 = 0,
    MaxI64 = 1,
    MinU64 = 2,
    MaxU64 = 3,
    MinF64 = 4,
    MaxF64 = 5,
    MinLength = 6,
    MaxLength = 7,
    Regex = 8,
    Email = 9,
    Url = 10,
    NonEmpty = 11,
  };
  Kind kind = Kind::NonEmpty;
  int64_t i = 0;        // MinI64, MaxI64
  uint64_t u = 0;       // MinU64, MaxU64, MinLength, MaxLength
  double f = 0;         // MinF64, MaxF64
  std::string pattern;  // Regex

  static Constraint of(Kind k) {
    Constraint c;
    c.kind = k;
    return c;
  }
  static Constraint min_i64(int64_t v) { Constraint c = of(Kind::MinI64); c.i = v; return c; }
  static Constraint max_i64(int64_t v) { Constraint c = of(Kind::MaxI64); c.i = v; return c; }
  static Constraint min_u64(uint64_t v) { Constraint c = of(Kind::MinU64); c.u = v; return c; }
  static Constraint max_u64(uint64_t v) { Constraint c = of(Kind::MaxU64); c.u = v; return c; }
  static Constraint min_f64(double v) { Constraint c = of(Kind::MinF64); c.f = v; return c; }
  static Constraint max_f64(double v) { Constraint c = of(Kind::MaxF64); c.f = v; return c; }
  static Constraint min_length(uint64_t v) { Constraint c = of(Kind::MinLength); c.u = v; return c; }
  static Constraint max_length(uint64_t v) { Constraint c = of(Kind::MaxLength); c.u = v; return c; }
  static Constraint regex(std::string p) { Constraint c = of(Kind::Regex); c.pattern = std::move(p); return c; }
  static Constraint email() { return of(Kind::Email); }
  static Constraint url() { return of(Kind::Url); }
  static Constraint non_empty() { return of(Kind::NonEmpty); }

  // Same variant and equal payload; float bounds by IEEE equality.
  bool operator==(const Constraint& other) const;
};

// One or more non-empty segments.
class FieldPath {
 public:
  FieldPath() = default;  // empty: only as a placeholder before assignment
  static Result<FieldPath> create(std::vector<std::string> segments);
  // For callers that have already checked the segments (tests, decoders).
  static FieldPath single(std::string segment) {
    FieldPath p;
    p.segments_.push_back(std::move(segment));
    return p;
  }

  const std::vector<std::string>& segments() const { return segments_; }
  size_t size() const { return segments_.size(); }
  const std::string& first() const { return segments_.front(); }
  bool is_top_level() const { return segments_.size() == 1; }

  // FieldPath(["address", "city"])
  std::string debug_text() const;
  // ["address", "city"]
  std::string list_text() const { return quoted_list(segments_); }

  bool operator==(const FieldPath&) const = default;

 private:
  std::vector<std::string> segments_;
};

struct FieldDef {
  FieldPath path;
  Type type;
  std::vector<Constraint> constraints;

  bool is_top_level() const { return path.is_top_level(); }
  bool operator==(const FieldDef&) const = default;
};

// Defined once FieldDef is complete: both must be able to destroy `fields`.
inline Type::Type(Kind k) : kind(k) {}
inline Type Type::primitive(Kind k) { return Type(k); }

// The type under every Optional wrapper of `type` (itself when it has none).
const Type& strip_optional(const Type& type);

// The first field whose path is exactly the one segment `name` (compared as
// bytes), or null.
const FieldDef* find_top_level_field(std::span<const FieldDef> fields, std::string_view name);

enum class IndexKind : uint8_t { Unique = 0, NonUnique = 1 };
inline const char* index_kind_debug(IndexKind k) {
  return k == IndexKind::Unique ? "Unique" : "NonUnique";
}

// The byte that stands for an index kind in catalog and index payloads.
enum class IndexKindByte : uint8_t { Unique = 1, NonUnique = 2 };
inline uint8_t index_kind_byte(IndexKind k) {
  return static_cast<uint8_t>(k == IndexKind::Unique ? IndexKindByte::Unique : IndexKindByte::NonUnique);
}
// The kind a stored byte stands for, or nothing for any other byte.
inline std::optional<IndexKind> index_kind_from_byte(uint8_t b) {
  switch (static_cast<IndexKindByte>(b)) {
    case IndexKindByte::Unique: return IndexKind::Unique;
    case IndexKindByte::NonUnique: return IndexKind::NonUnique;
  }
  return std::nullopt;
}

struct IndexDef {
  std::string name;
  FieldPath path;
  IndexKind kind = IndexKind::NonUnique;
  bool operator==(const IndexDef&) const = default;
};

}  // namespace quelm::schema
