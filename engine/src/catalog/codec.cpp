#include "catalog/codec.h"

#include <algorithm>
#include <bit>
#include <memory>
#include <utility>

namespace quelm::catalog::codec {

namespace {

using schema::Constraint;
using schema::IndexKind;
using Kind = CatalogDecodeError::Kind;

// Reservation caps: a corrupt count runs out of bytes long before it could
// exhaust memory, so items beyond the cap grow the list only as they are read.
constexpr size_t FIELD_CAP = 1024;
constexpr size_t CONSTRAINT_CAP = 4096;
constexpr size_t SEGMENT_CAP = 64;

std::unexpected<DbError> decode_fault(Kind k, uint64_t value = 0) {
  return fail(CatalogDecodeError::with(k, value).to_db_error());
}

const char* kind_name(Kind k) {
  switch (k) {
    case Kind::UnexpectedEof: return "UnexpectedEof";
    case Kind::UnknownCatalogPayloadVersion: return "UnknownCatalogPayloadVersion";
    case Kind::UnknownEntryKind: return "UnknownEntryKind";
    case Kind::TrailingBytes: return "TrailingBytes";
    case Kind::TypeNestingTooDeep: return "TypeNestingTooDeep";
    case Kind::InvalidUtf8: return "InvalidUtf8";
    case Kind::CollectionNameTooLong: return "CollectionNameTooLong";
    case Kind::EmptyCollectionName: return "EmptyCollectionName";
    case Kind::InvalidCreateSchemaVersion: return "InvalidCreateSchemaVersion";
    case Kind::IndexNameTooLong: return "IndexNameTooLong";
    case Kind::EmptyIndexName: return "EmptyIndexName";
    case Kind::UnknownIndexKind: return "UnknownIndexKind";
  }
  return "UnexpectedEof";
}

// The field each variant carries in its debug text, or null.
const char* field_name(Kind k) {
  switch (k) {
    case Kind::UnknownCatalogPayloadVersion:
    case Kind::UnknownEntryKind:
    case Kind::CollectionNameTooLong:
    case Kind::InvalidCreateSchemaVersion:
    case Kind::IndexNameTooLong:
    case Kind::UnknownIndexKind:
      return "got";
    case Kind::TypeNestingTooDeep:
      return "max";
    default:
      return nullptr;
  }
}

void put_text(Bytes& out, std::string_view s) {
  put_u32(out, static_cast<uint32_t>(s.size()));
  put_bytes(out, s);
}

void encode_field_path(Bytes& out, const FieldPath& path) {
  put_u32(out, static_cast<uint32_t>(path.size()));
  for (const auto& seg : path.segments()) put_text(out, seg);
}

void encode_constraint(Bytes& out, const Constraint& c) {
  put_u8(out, static_cast<uint8_t>(constraint_tag(c.kind)));
  switch (c.kind) {
    case Constraint::Kind::MinI64:
    case Constraint::Kind::MaxI64:
      put_i64(out, c.i);
      break;
    case Constraint::Kind::MinU64:
    case Constraint::Kind::MaxU64:
    case Constraint::Kind::MinLength:
    case Constraint::Kind::MaxLength:
      put_u64(out, c.u);
      break;
    case Constraint::Kind::MinF64:
    case Constraint::Kind::MaxF64:
      put_u64(out, std::bit_cast<uint64_t>(c.f));
      break;
    case Constraint::Kind::Regex:
      put_text(out, c.pattern);
      break;
    case Constraint::Kind::Email:
    case Constraint::Kind::Url:
    case Constraint::Kind::NonEmpty:
      break;
  }
}

// Reads a 32-bit length and then that many bytes as UTF-8 text.
Result<std::string> take_text(Cursor& cur) {
  uint32_t len = QUELM_TRY(cur.take_u32());
  return cur.take_utf8(len);
}

Result<Constraint> decode_constraint(Cursor& cur) {
  using CK = Constraint::Kind;
  uint8_t tag = QUELM_TRY(cur.take_u8());
  std::optional<CK> kind = constraint_kind_of_tag(tag);
  if (!kind) return fail(FormatError::catalog(concat("unknown constraint tag ", static_cast<unsigned>(tag))));
  switch (*kind) {
    case CK::MinI64: return Constraint::min_i64(QUELM_TRY(cur.take_i64()));
    case CK::MaxI64: return Constraint::max_i64(QUELM_TRY(cur.take_i64()));
    case CK::MinU64: return Constraint::min_u64(QUELM_TRY(cur.take_u64()));
    case CK::MaxU64: return Constraint::max_u64(QUELM_TRY(cur.take_u64()));
    case CK::MinF64: return Constraint::min_f64(std::bit_cast<double>(QUELM_TRY(cur.take_u64())));
    case CK::MaxF64: return Constraint::max_f64(std::bit_cast<double>(QUELM_TRY(cur.take_u64())));
    case CK::MinLength: return Constraint::min_length(QUELM_TRY(cur.take_u64()));
    case CK::MaxLength: return Constraint::max_length(QUELM_TRY(cur.take_u64()));
    case CK::Regex: return Constraint::regex(QUELM_TRY(take_text(cur)));
    case CK::Email: return Constraint::email();
    case CK::Url: return Constraint::url();
    case CK::NonEmpty: return Constraint::non_empty();
  }
  QUELM_INVARIANT(false, "constraint kind without a decoder");
  return fail(FormatError::catalog(concat("unknown constraint tag ", static_cast<unsigned>(tag))));
}

Result<std::vector<Constraint>> decode_constraints(Cursor& cur) {
  uint32_t count = QUELM_TRY(cur.take_u32());
  std::vector<Constraint> out;
  out.reserve(std::min<size_t>(count, CONSTRAINT_CAP));
  for (uint32_t i = 0; i < count; ++i) out.push_back(QUELM_TRY(decode_constraint(cur)));
  return out;
}

// --- limits check before encoding -------------------------------------------

std::unexpected<DbError> invalid(std::string why) {
  return fail(SchemaError::named(SchemaError::Kind::InvalidDefinition, std::move(why)));
}

// Every length and count goes into a 32-bit field: refuse what would wrap.
Status check_count(size_t n, const char* what) {
  if (n > UINT32_MAX) return invalid(concat(what, " too long to store"));
  return {};
}

Status check_text(std::string_view s, const char* what) {
  QUELM_TRY_VOID(check_count(s.size(), what));
  if (!is_valid_utf8(s)) return invalid(concat(what, " is not valid UTF-8"));
  return {};
}

Status check_name(std::string_view s, const char* what) {
  if (s.empty() || s.size() > MAX_CATALOG_NAME_LEN)
    return invalid(concat(what, " must be 1 to 1023 bytes long"));
  return check_text(s, what);
}

Status check_path(const FieldPath& path) {
  if (path.size() == 0) return invalid("field path has no segment");
  QUELM_TRY_VOID(check_count(path.size(), "field path"));
  for (const auto& seg : path.segments()) {
    if (seg.empty()) return invalid("field path has an empty segment");
    QUELM_TRY_VOID(check_text(seg, "field path segment"));
  }
  return {};
}

// Recursion stops at the first level beyond the limit, so its depth is
// bounded however deep the type is.
Status check_type(const Type& type, uint32_t depth) {
  if (depth > MAX_TYPE_DEPTH) return invalid("type nested deeper than 32 levels");
  switch (type.kind) {
    case Type::Kind::Optional:
    case Type::Kind::List:
      if (!type.inner) return invalid("type without its inner type");
      return check_type(*type.inner, depth + 1);
    case Type::Kind::Object:
      QUELM_TRY_VOID(check_count(type.fields.size(), "object field list"));
      for (const auto& f : type.fields) {
        QUELM_TRY_VOID(check_path(f.path));
        QUELM_TRY_VOID(check_type(f.type, depth + 1));
      }
      return {};
    case Type::Kind::Enum:
      QUELM_TRY_VOID(check_count(type.variants.size(), "enum variant list"));
      for (const auto& v : type.variants) QUELM_TRY_VOID(check_text(v, "enum variant"));
      return {};
    default:
      return {};
  }
}

Status check_fields(std::span<const FieldDef> fields) {
  QUELM_TRY_VOID(check_count(fields.size(), "field list"));
  for (const auto& f : fields) {
    QUELM_TRY_VOID(check_path(f.path));
    QUELM_TRY_VOID(check_type(f.type, 0));
    QUELM_TRY_VOID(check_count(f.constraints.size(), "constraint list"));
    for (const auto& c : f.constraints) {
      if (c.kind == Constraint::Kind::Regex) QUELM_TRY_VOID(check_text(c.pattern, "pattern"));
    }
  }
  return {};
}

Status check_indexes(std::span<const IndexDef> indexes) {
  QUELM_TRY_VOID(check_count(indexes.size(), "index list"));
  for (const auto& idx : indexes) {
    QUELM_TRY_VOID(check_name(idx.name, "index name"));
    QUELM_TRY_VOID(check_path(idx.path));
  }
  return {};
}

}  // namespace

// ---------------------------------------------------------------------------

CollectionId CatalogRecordWire::collection_id() const {
  return std::visit([](const auto& e) { return e.collection_id; }, entry);
}
uint32_t CatalogRecordWire::schema_version() const {
  return std::visit([](const auto& e) { return e.schema_version; }, entry);
}
const std::vector<FieldDef>& CatalogRecordWire::fields() const {
  return std::visit([](const auto& e) -> const std::vector<FieldDef>& { return e.fields; }, entry);
}
const std::vector<IndexDef>& CatalogRecordWire::indexes() const {
  return std::visit([](const auto& e) -> const std::vector<IndexDef>& { return e.indexes; }, entry);
}

std::string CatalogDecodeError::debug_text() const {
  const char* field = field_name(kind);
  if (!field) return kind_name(kind);
  return concat(std::string_view(kind_name(kind)), " { ", std::string_view(field), ": ", value, " }");
}

DbError CatalogDecodeError::to_db_error() const { return FormatError::catalog(debug_text()); }

// --- tags -------------------------------------------------------------------

namespace {

// One table per tag kind: the encoder reads it one way, the decoder the other.
constexpr std::pair<Type::Kind, TypeTag> TYPE_TAGS[] = {
    {Type::Kind::Bool, TypeTag::Bool},         {Type::Kind::Int64, TypeTag::Int64},
    {Type::Kind::Uint64, TypeTag::Uint64},     {Type::Kind::Float64, TypeTag::Float64},
    {Type::Kind::String, TypeTag::String},     {Type::Kind::Bytes, TypeTag::Bytes},
    {Type::Kind::Uuid, TypeTag::Uuid},         {Type::Kind::Timestamp, TypeTag::Timestamp},
    {Type::Kind::Optional, TypeTag::Optional}, {Type::Kind::List, TypeTag::List},
    {Type::Kind::Object, TypeTag::Object},     {Type::Kind::Enum, TypeTag::Enum},
};

constexpr std::pair<Constraint::Kind, ConstraintTag> CONSTRAINT_TAGS[] = {
    {Constraint::Kind::MinI64, ConstraintTag::MinI64},       {Constraint::Kind::MaxI64, ConstraintTag::MaxI64},
    {Constraint::Kind::MinU64, ConstraintTag::MinU64},       {Constraint::Kind::MaxU64, ConstraintTag::MaxU64},
    {Constraint::Kind::MinF64, ConstraintTag::MinF64},       {Constraint::Kind::MaxF64, ConstraintTag::MaxF64},
    {Constraint::Kind::MinLength, ConstraintTag::MinLength}, {Constraint::Kind::MaxLength, ConstraintTag::MaxLength},
    {Constraint::Kind::Regex, ConstraintTag::Regex},         {Constraint::Kind::Email, ConstraintTag::Email},
    {Constraint::Kind::Url, ConstraintTag::Url},             {Constraint::Kind::NonEmpty, ConstraintTag::NonEmpty},
};

template <class Kind, class Tag, size_t N>
Tag tag_of(const std::pair<Kind, Tag> (&table)[N], Kind kind) {
  for (const auto& [k, t] : table) {
    if (k == kind) return t;
  }
  QUELM_INVARIANT(false, "a kind without a stored tag");
  return table[0].second;
}

template <class Kind, class Tag, size_t N>
std::optional<Kind> kind_of(const std::pair<Kind, Tag> (&table)[N], uint8_t tag) {
  for (const auto& [k, t] : table) {
    if (static_cast<uint8_t>(t) == tag) return k;
  }
  return std::nullopt;
}

}  // namespace

TypeTag type_tag(Type::Kind kind) { return tag_of(TYPE_TAGS, kind); }
std::optional<Type::Kind> type_kind_of_tag(uint8_t tag) { return kind_of(TYPE_TAGS, tag); }
ConstraintTag constraint_tag(Constraint::Kind kind) { return tag_of(CONSTRAINT_TAGS, kind); }
std::optional<Constraint::Kind> constraint_kind_of_tag(uint8_t tag) { return kind_of(CONSTRAINT_TAGS, tag); }

// --- Cursor -----------------------------------------------------------------

DbError CatalogEof::error() { return CatalogDecodeError::simple(Kind::UnexpectedEof).to_db_error(); }

Result<std::string> Cursor::take_utf8(size_t n) {
  std::string_view s = as_text(QUELM_TRY(take_view(n)));
  if (!is_valid_utf8(s)) return decode_fault(Kind::InvalidUtf8);
  return std::string(s);
}

// --- encoding ---------------------------------------------------------------

void encode_type(Bytes& out, const Type& type) {
  put_u8(out, static_cast<uint8_t>(type_tag(type.kind)));
  switch (type.kind) {
    case Type::Kind::Optional:
    case Type::Kind::List:
      encode_type(out, type.inner_type());
      break;
    case Type::Kind::Object:
      put_u32(out, static_cast<uint32_t>(type.fields.size()));
      for (const auto& f : type.fields) {
        encode_field_path(out, f.path);
        encode_type(out, f.type);
      }
      break;
    case Type::Kind::Enum:
      put_u32(out, static_cast<uint32_t>(type.variants.size()));
      for (const auto& v : type.variants) put_text(out, v);
      break;
    default:
      break;
  }
}

void encode_fields_v3(Bytes& out, std::span<const FieldDef> fields) {
  put_u32(out, static_cast<uint32_t>(fields.size()));
  for (const auto& f : fields) {
    encode_field_path(out, f.path);
    encode_type(out, f.type);
    put_u32(out, static_cast<uint32_t>(f.constraints.size()));
    for (const auto& c : f.constraints) encode_constraint(out, c);
  }
}

void encode_indexes(Bytes& out, std::span<const IndexDef> indexes) {
  put_u32(out, static_cast<uint32_t>(indexes.size()));
  for (const auto& idx : indexes) {
    put_u8(out, schema::index_kind_byte(idx.kind));
    encode_field_path(out, idx.path);
    put_text(out, idx.name);
  }
}

Bytes encode_catalog_payload(const CatalogRecordWire& record) {
  Bytes out;
  out.reserve(256);
  put_u16(out, CATALOG_PAYLOAD_VERSION);
  put_u16(out, record.entry_kind());
  if (const auto* c = record.as_create()) {
    put_u32(out, c->collection_id);
    put_text(out, c->name);
    put_u32(out, c->schema_version);
    encode_fields_v3(out, c->fields);
    encode_indexes(out, c->indexes);
    put_text(out, c->primary_field ? std::string_view(*c->primary_field) : std::string_view());
  } else {
    const auto& n = *record.as_new_version();
    put_u32(out, n.collection_id);
    put_u32(out, n.schema_version);
    encode_fields_v3(out, n.fields);
    encode_indexes(out, n.indexes);
  }
  return out;
}

Status check_encodable(const CatalogRecordWire& record) {
  if (const auto* c = record.as_create()) {
    QUELM_TRY_VOID(check_name(c->name, "collection name"));
    if (c->primary_field) {
      if (c->primary_field->size() > MAX_CATALOG_NAME_LEN)
        return invalid("primary field name must be at most 1023 bytes long");
      QUELM_TRY_VOID(check_text(*c->primary_field, "primary field name"));
    }
  }
  QUELM_TRY_VOID(check_fields(record.fields()));
  return check_indexes(record.indexes());
}

// --- decoding ---------------------------------------------------------------

Result<FieldPath> decode_field_path(Cursor& cur) {
  uint32_t count = QUELM_TRY(cur.take_u32());
  if (count == 0) return fail(SchemaError::simple(SchemaError::Kind::InvalidFieldPath));
  std::vector<std::string> segments;
  segments.reserve(std::min<size_t>(count, SEGMENT_CAP));
  for (uint32_t i = 0; i < count; ++i) {
    std::string seg = QUELM_TRY(take_text(cur));
    if (seg.empty()) return fail(SchemaError::simple(SchemaError::Kind::InvalidFieldPath));
    segments.push_back(std::move(seg));
  }
  return FieldPath::create(std::move(segments));
}

Result<Type> decode_type(Cursor& cur, uint32_t depth) {
  if (depth > MAX_TYPE_DEPTH) return decode_fault(Kind::TypeNestingTooDeep, MAX_TYPE_DEPTH);
  uint8_t tag = QUELM_TRY(cur.take_u8());
  std::optional<Type::Kind> kind = type_kind_of_tag(tag);
  if (!kind) return fail(FormatError::catalog(concat("unknown type tag ", static_cast<unsigned>(tag))));
  switch (*kind) {
    case Type::Kind::Optional: return Type::optional(QUELM_TRY(decode_type(cur, depth + 1)));
    case Type::Kind::List: return Type::list(QUELM_TRY(decode_type(cur, depth + 1)));
    case Type::Kind::Object: {
      uint32_t count = QUELM_TRY(cur.take_u32());
      std::vector<FieldDef> fields;
      fields.reserve(std::min<size_t>(count, FIELD_CAP));
      for (uint32_t i = 0; i < count; ++i) {
        FieldPath path = QUELM_TRY(decode_field_path(cur));
        Type type = QUELM_TRY(decode_type(cur, depth + 1));
        fields.push_back(FieldDef{std::move(path), std::move(type), {}});
      }
      return Type::object(std::move(fields));
    }
    case Type::Kind::Enum: {
      uint32_t count = QUELM_TRY(cur.take_u32());
      std::vector<std::string> variants;
      variants.reserve(std::min<size_t>(count, FIELD_CAP));
      for (uint32_t i = 0; i < count; ++i) variants.push_back(QUELM_TRY(take_text(cur)));
      return Type::enumeration(std::move(variants));
    }
    default:
      return Type::primitive(*kind);
  }
}

Result<std::vector<FieldDef>> decode_fields(Cursor& cur, uint16_t version) {
  uint32_t count = QUELM_TRY(cur.take_u32());
  std::vector<FieldDef> fields;
  fields.reserve(std::min<size_t>(count, FIELD_CAP));
  for (uint32_t i = 0; i < count; ++i) {
    FieldPath path = QUELM_TRY(decode_field_path(cur));
    Type type = QUELM_TRY(decode_type(cur, 0));
    std::vector<Constraint> constraints;
    if (version >= 3) constraints = QUELM_TRY(decode_constraints(cur));
    fields.push_back(FieldDef{std::move(path), std::move(type), std::move(constraints)});
  }
  return fields;
}

Result<std::vector<IndexDef>> decode_indexes(Cursor& cur) {
  uint32_t count = QUELM_TRY(cur.take_u32());
  std::vector<IndexDef> indexes;
  indexes.reserve(std::min<size_t>(count, FIELD_CAP));
  for (uint32_t i = 0; i < count; ++i) {
    uint8_t kind_byte = QUELM_TRY(cur.take_u8());
    std::optional<IndexKind> kind = schema::index_kind_from_byte(kind_byte);
    if (!kind) return decode_fault(Kind::UnknownIndexKind, kind_byte);
    FieldPath path = QUELM_TRY(decode_field_path(cur));
    uint32_t len = QUELM_TRY(cur.take_u32());
    if (len == 0) return decode_fault(Kind::EmptyIndexName);
    if (len > MAX_CATALOG_NAME_LEN) return decode_fault(Kind::IndexNameTooLong, len);
    std::string name = QUELM_TRY(cur.take_utf8(len));
    indexes.push_back(IndexDef{std::move(name), std::move(path), *kind});
  }
  return indexes;
}

Result<std::optional<std::string>> decode_optional_primary_name(Cursor& cur) {
  uint32_t len = QUELM_TRY(cur.take_u32());
  if (len == 0) return std::optional<std::string>();
  if (len > MAX_CATALOG_NAME_LEN) return decode_fault(Kind::CollectionNameTooLong, len);
  return std::optional<std::string>(QUELM_TRY(cur.take_utf8(len)));
}

Result<CatalogRecordWire> decode_catalog_payload(ByteView bytes) {
  Cursor cur(bytes);
  uint16_t version = QUELM_TRY(cur.take_u16());
  if (version == 0 || version > CATALOG_PAYLOAD_VERSION)
    return decode_fault(Kind::UnknownCatalogPayloadVersion, version);
  uint16_t kind = QUELM_TRY(cur.take_u16());
  if (kind != static_cast<uint16_t>(EntryKind::CreateCollection) &&
      kind != static_cast<uint16_t>(EntryKind::NewSchemaVersion)) {
    return decode_fault(Kind::UnknownEntryKind, kind);
  }

  std::optional<CatalogRecordWire> record;
  if (static_cast<EntryKind>(kind) == EntryKind::CreateCollection) {
    CatalogRecordWire::CreateCollection c;
    c.collection_id = QUELM_TRY(cur.take_u32());
    uint32_t name_len = QUELM_TRY(cur.take_u32());
    if (name_len == 0) return decode_fault(Kind::EmptyCollectionName);
    if (name_len > MAX_CATALOG_NAME_LEN) return decode_fault(Kind::CollectionNameTooLong, name_len);
    c.name = QUELM_TRY(cur.take_utf8(name_len));
    c.schema_version = QUELM_TRY(cur.take_u32());
    c.fields = QUELM_TRY(decode_fields(cur, version));
    if (version >= 4) c.indexes = QUELM_TRY(decode_indexes(cur));
    if (version >= 2) c.primary_field = QUELM_TRY(decode_optional_primary_name(cur));
    record.emplace(std::move(c));
  } else {
    CatalogRecordWire::NewSchemaVersion n;
    n.collection_id = QUELM_TRY(cur.take_u32());
    n.schema_version = QUELM_TRY(cur.take_u32());
    n.fields = QUELM_TRY(decode_fields(cur, version));
    if (version >= 4) n.indexes = QUELM_TRY(decode_indexes(cur));
    record.emplace(std::move(n));
  }
  if (!cur.at_end()) return decode_fault(Kind::TrailingBytes);
  return std::move(*record);
}

}  // namespace quelm::catalog::codec
