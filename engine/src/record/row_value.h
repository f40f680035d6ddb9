// Row values (scalars, None, lists, objects) and their codec under a type.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "record/scalar.h"

namespace quelm::record::row_value {

using scalar::ScalarValue;

struct NoneValue {
  bool operator==(const NoneValue&) const = default;
};

struct RowValue;
using List = std::vector<RowValue>;
// Ordered by the bytes of the names (char_traits<char> compares as unsigned).
using Object = std::map<std::string, RowValue>;
// A row: top-level field name to value.
using Row = Object;

// A value of a row: a scalar (same kinds, same positions and same payload
// types as ScalarValue), None, a list or an object.
struct RowValue {
  enum class Kind : uint8_t {
    Bool = 0,
    Int64 = 1,
    Uint64 = 2,
    Float64 = 3,
    String = 4,
    Bytes = 5,
    Uuid = 6,
    Timestamp = 7,
    None = 8,
    List = 9,
    Object = 10,
  };
  using Variant = std::variant<bool, int64_t, uint64_t, double, std::string, Bytes, scalar::Uuid,
                               scalar::Timestamp, NoneValue, List, Object>;
  Variant v;

  // The position of kind `k`'s alternative in Variant.
  static constexpr size_t slot(Kind k) { return static_cast<size_t>(k); }
  template <Kind K>
  using Held = std::variant_alternative_t<slot(K), Variant>;
  // The row-value kind of a scalar kind.
  static constexpr Kind of(ScalarValue::Kind k) { return static_cast<Kind>(k); }

  template <Kind K, class... Args>
  static RowValue make(Args&&... args) {
    return {Variant(std::in_place_index<slot(K)>, std::forward<Args>(args)...)};
  }
  static RowValue none() { return make<Kind::None>(); }
  static RowValue list(List l) { return make<Kind::List>(std::move(l)); }
  static RowValue object(Object o) { return make<Kind::Object>(std::move(o)); }
  static RowValue from_scalar(ScalarValue s);

  Kind kind() const { return static_cast<Kind>(v.index()); }
  uint8_t tag() const { return static_cast<uint8_t>(kind()); }
  bool is(Kind k) const { return kind() == k; }
  bool is_scalar() const { return kind() <= Kind::Timestamp; }
  bool is_none() const { return is(Kind::None); }
  bool is_list() const { return is(Kind::List); }
  bool is_object() const { return is(Kind::Object); }
  // The scalar kind of a scalar value; the value must be one.
  ScalarValue::Kind scalar_kind() const { return static_cast<ScalarValue::Kind>(kind()); }

  template <Kind K>
  const Held<K>& get() const { return std::get<slot(K)>(v); }
  template <Kind K>
  Held<K>& get() { return std::get<slot(K)>(v); }
  template <Kind K>
  const Held<K>* get_if() const { return std::get_if<slot(K)>(&v); }

  const List& as_list() const { return get<Kind::List>(); }
  const Object& as_object() const { return get<Kind::Object>(); }
  List& as_list() { return get<Kind::List>(); }
  Object& as_object() { return get<Kind::Object>(); }

  // Consumes a scalar value; None, List and Object give RecordTypeMismatch.
  Result<ScalarValue> into_scalar() &&;
  // A copy of the scalar held, or nothing for None, List and Object.
  std::optional<ScalarValue> as_scalar() const;

  bool operator==(const RowValue&) const = default;
};

// The scalar kinds stand where ScalarValue has them, holding the same types.
template <size_t... I>
constexpr bool scalar_alternatives_match(std::index_sequence<I...>) {
  return (std::is_same_v<std::variant_alternative_t<I, RowValue::Variant>,
                         std::variant_alternative_t<I, ScalarValue::Variant>> && ...);
}
static_assert(scalar_alternatives_match(std::make_index_sequence<std::variant_size_v<ScalarValue::Variant>>()));
static_assert(RowValue::slot(RowValue::Kind::Timestamp) + 1 == std::variant_size_v<ScalarValue::Variant>);
static_assert(std::variant_size_v<RowValue::Variant> == RowValue::slot(RowValue::Kind::Object) + 1);
static_assert(std::is_same_v<RowValue::Held<RowValue::Kind::None>, NoneValue>);

// On failure, bytes already appended stay in `out`; callers discard the
// buffer. A length is always checked against `length_limit` before it is
// written, so a written length always matches the bytes that follow.
Status encode_row_value(Bytes& out, const RowValue& value, const schema::Type& type,
                        uint64_t length_limit = UINT32_MAX);
// A list of elements that encode in no bytes (see encodes_in_zero_bytes)
// is charged to the cursor at one byte per element (Cursor's
// charge_free_items): a payload holds at most as many such elements, all
// lists together, as it has bytes, else TruncatedRecordPayload.
Result<RowValue> decode_row_value(scalar::Cursor& cur, const schema::Type& type);
// Checks a value exactly as decode_row_value does (same faults, same order,
// the same free-item charges) without building it.
Status skip_row_value(scalar::Cursor& cur, const schema::Type& type);

// Whether every value of `type` encodes in zero bytes: an object whose
// fields (none at all, or only such objects) write nothing.
bool encodes_in_zero_bytes(const schema::Type& type);
// How many elements of zero-byte lists `value` holds under `type`: what
// decoding its encoding charges to the cursor. A record encoder refuses a
// payload that holds more of them than it has bytes, so that everything
// written reads back.
uint64_t free_items_in(const RowValue& value, const schema::Type& type);

// The top-level fields other than the primary one, in schema order; this
// order fixes the value order of record payloads.
std::vector<const schema::FieldDef*> non_pk_defs_in_order(const std::vector<schema::FieldDef>& fields,
                                                          std::string_view primary_field);

// Caps a pre-allocation sized by a stored count.
inline constexpr size_t MAX_LIST_PREALLOC = 1'048'576;

}  // namespace quelm::record::row_value
