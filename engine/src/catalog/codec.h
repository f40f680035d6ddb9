// Catalog records and their byte form.
//
// A catalog record registers a collection or gives it a new schema version.
// The same bytes are stored in Catalog segments and in checkpoints. Versions
// 1 to 4 of the payload are read; only version 4 is written.
//
// The decoder treats its input as hostile: every read is bounds-checked, a
// stored count reserves at most a fixed cap of items (1024 fields, nested
// fields, enum variants and indexes; 4096 constraints; 64 path segments) and
// type nesting is refused beyond 32 levels before any deeper read.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "byte_reader.h"
#include "bytes.h"
#include "error.h"
#include "schema.h"

namespace quelm::catalog {

using CollectionId = uint32_t;

}  // namespace quelm::catalog

namespace quelm::catalog::codec {

using schema::FieldDef;
using schema::FieldPath;
using schema::IndexDef;
using schema::Type;

// The payload version the encoder writes.
inline constexpr uint16_t CATALOG_PAYLOAD_VERSION = 4;
// Longest collection, index and primary field name the payload accepts.
inline constexpr size_t MAX_CATALOG_NAME_LEN = 1023;
// Deepest type nesting the payload accepts; a field's own type is depth 0.
inline constexpr uint32_t MAX_TYPE_DEPTH = 32;

// ---------------------------------------------------------------------------
// The tags of the payload, written by the encoder and read by the decoder
// from here alone, so that the in-memory enums never decide a stored byte.

// The entry kind that follows the payload version (16 bits).
enum class EntryKind : uint16_t { CreateCollection = 1, NewSchemaVersion = 2 };

// The byte ahead of each type.
enum class TypeTag : uint8_t {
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
TypeTag type_tag(Type::Kind kind);
// The kind a stored tag stands for, or nothing for an unknown tag.
std::optional<Type::Kind> type_kind_of_tag(uint8_t tag);

// The byte ahead of each constraint's value.
enum class ConstraintTag : uint8_t {
  MinI64 = 1,
  MaxI64 = 2,
  MinU64 = 3,
  MaxU64 = 4,
  MinF64 = 5,
  MaxF64 = 6,
  MinLength = 7,
  MaxLength = 8,
  Regex = 9,
  Email = 10,
  Url = 11,
  NonEmpty = 12,
};
ConstraintTag constraint_tag(schema::Constraint::Kind kind);
std::optional<schema::Constraint::Kind> constraint_kind_of_tag(uint8_t tag);

// Index kinds are stored as schema::IndexKindByte, as in index payloads.

// ---------------------------------------------------------------------------

struct CatalogRecordWire {
  // EntryKind::CreateCollection.
  struct CreateCollection {
    CollectionId collection_id = 0;
    std::string name;
    uint32_t schema_version = 0;
    std::vector<FieldDef> fields;
    std::vector<IndexDef> indexes;
    std::optional<std::string> primary_field;
    bool operator==(const CreateCollection&) const = default;
  };
  // EntryKind::NewSchemaVersion.
  struct NewSchemaVersion {
    CollectionId collection_id = 0;
    uint32_t schema_version = 0;
    std::vector<FieldDef> fields;
    std::vector<IndexDef> indexes;
    bool operator==(const NewSchemaVersion&) const = default;
  };

  std::variant<CreateCollection, NewSchemaVersion> entry;

  CatalogRecordWire(CreateCollection c) : entry(std::move(c)) {}
  CatalogRecordWire(NewSchemaVersion n) : entry(std::move(n)) {}

  // Types share their immutable inner nodes, so a member-wise copy is as
  // good as a deep one.
  CatalogRecordWire clone() const { return *this; }

  // The stored EntryKind: 1 for CreateCollection, 2 for NewSchemaVersion.
  uint16_t entry_kind() const {
    return static_cast<uint16_t>(as_create() ? EntryKind::CreateCollection : EntryKind::NewSchemaVersion);
  }
  const CreateCollection* as_create() const { return std::get_if<CreateCollection>(&entry); }
  const NewSchemaVersion* as_new_version() const { return std::get_if<NewSchemaVersion>(&entry); }
  CollectionId collection_id() const;
  uint32_t schema_version() const;
  const std::vector<FieldDef>& fields() const;
  const std::vector<IndexDef>& indexes() const;

  bool operator==(const CatalogRecordWire&) const = default;
};

// A fault in a catalog payload. It leaves the codec only as a DbError
// (FormatError::InvalidCatalogPayload carrying the debug text).
struct CatalogDecodeError {
  enum class Kind : uint8_t {
    UnexpectedEof,
    UnknownCatalogPayloadVersion,  // got: u16
    UnknownEntryKind,              // got: u16
    TrailingBytes,
    TypeNestingTooDeep,            // max: u32
    InvalidUtf8,
    CollectionNameTooLong,         // got: u64
    EmptyCollectionName,
    InvalidCreateSchemaVersion,    // got: u32
    IndexNameTooLong,              // got: u64
    EmptyIndexName,
    UnknownIndexKind,              // got: u8
  };
  Kind kind = Kind::UnexpectedEof;
  uint64_t value = 0;  // the `got` or `max` field, when the variant has one

  static CatalogDecodeError simple(Kind k) { return CatalogDecodeError{k, 0}; }
  static CatalogDecodeError with(Kind k, uint64_t v) { return CatalogDecodeError{k, v}; }

  // "UnexpectedEof", "UnknownCatalogPayloadVersion { got: 9 }", ...
  std::string debug_text() const;
  DbError to_db_error() const;
  operator DbError() const { return to_db_error(); }

  bool operator==(const CatalogDecodeError&) const = default;
};

// A short read in a catalog payload.
struct CatalogEof {
  static DbError error();
};

// Reader over a catalog payload. A take that would pass the end fails with
// UnexpectedEof and leaves the position unchanged.
class Cursor : public ByteReader<CatalogEof> {
 public:
  using ByteReader::ByteReader;

  // `n` bytes as a text, refused with InvalidUtf8 unless they are UTF-8.
  Result<std::string> take_utf8(size_t n);
};

// ---------------------------------------------------------------------------
// Encoding. Nothing is checked here: see check_encodable.

// Always payload version 4.
Bytes encode_catalog_payload(const CatalogRecordWire& record);
// Field list with a constraint list per field (payload version 3 and later).
void encode_fields_v3(Bytes& out, std::span<const FieldDef> fields);
// Nested Object fields are written without constraints: no payload version
// has room for them.
void encode_type(Bytes& out, const Type& type);
void encode_indexes(Bytes& out, std::span<const IndexDef> indexes);

// Refuses, with SchemaError::InvalidDefinition, a record that the encoder
// would write but the decoder could never read back (names outside 1 to 1023
// bytes, texts that are not UTF-8, empty field paths or segments, types
// nested deeper than 32 levels). Such a record in the log would make every
// later opening fail, so it must be refused before it is encoded.
Status check_encodable(const CatalogRecordWire& record);

// ---------------------------------------------------------------------------
// Decoding. Faults are CatalogDecodeError converted to DbError, except an
// unknown type or constraint tag (InvalidCatalogPayload "unknown type tag N" /
// "unknown constraint tag N") and a bad field path (SchemaError::InvalidFieldPath).

Result<CatalogRecordWire> decode_catalog_payload(ByteView bytes);
Result<std::vector<FieldDef>> decode_fields(Cursor& cur, uint16_t version);
Result<Type> decode_type(Cursor& cur, uint32_t depth);
Result<FieldPath> decode_field_path(Cursor& cur);
Result<std::vector<IndexDef>> decode_indexes(Cursor& cur);
Result<std::optional<std::string>> decode_optional_primary_name(Cursor& cur);

}  // namespace quelm::catalog::codec
