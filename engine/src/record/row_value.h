// Row values (scalars, None, lists, objects) and their codec under a type.
#pragma once

#include <map>
#include <optional>
#include <string>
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

// Tags 0-7 are the scalars (same order as ScalarValue), 8 None, 9 List, 10 Object.
struct RowValue {
  using Variant = std::variant<bool, int64_t, uint64_t, double, std::string, Bytes, scalar::Uuid,
                               scalar::Timestamp, NoneValue, List, Object>;
  Variant v;

  static RowValue none() { return {Variant(std::in_place_index<8>)}; }
  static RowValue list(List l) { return {Variant(std::in_place_index<9>, std::move(l))}; }
  static RowValue object(Object o) { return {Variant(std::in_place_index<10>, std::move(o))}; }
  static RowValue from_scalar(ScalarValue s);

  uint8_t tag() const { return static_cast<uint8_t>(v.index()); }
  bool is_scalar() const { return v.index() <= 7; }
  bool is_none() const { return v.index() == 8; }
  bool is_list() const { return v.index() == 9; }
  bool is_object() const { return v.index() == 10; }
  const List& as_list() const { return std::get<9>(v); }
  const Object& as_object() const { return std::get<10>(v); }
  List& as_list() { return std::get<9>(v); }
  Object& as_object() { return std::get<10>(v); }

  // Consumes a scalar value; None, List and Object give RecordTypeMismatch.
  Result<ScalarValue> into_scalar() &&;
  // A copy of the scalar held, or nothing for None, List and Object.
  std::optional<ScalarValue> as_scalar() const;

  bool operator==(const RowValue&) const = default;
};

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
