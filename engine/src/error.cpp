#include "error.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstring>

namespace quelm {

namespace {

bool needs_unicode_escape(UChar32 c) {
  if (c == ' ') return false;
  switch (u_charType(c)) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
    case U_SPACE_SEPARATOR:
      return true;
    default:
      break;
  }
  return u_hasBinaryProperty(c, UCHAR_GRAPHEME_EXTEND);
}

// strerror_r comes in two flavours; pick whichever this libc provides.
[[maybe_unused]] std::string strerror_result(int r, const char* buf) {
  return r == 0 ? std::string(buf) : std::string("Unknown error");
}
[[maybe_unused]] std::string strerror_result(const char* p, const char*) { return std::string(p); }

std::string os_error_text(int code) {
  char buf[256] = {0};
  return strerror_result(strerror_r(code, buf, sizeof buf), buf);
}

}  // namespace

std::string quote_text(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  const auto* bytes = reinterpret_cast<const uint8_t*>(s.data());
  size_t pos = 0;
  while (pos < s.size()) {
    // Each character is decoded through a window of at most 4 bytes (the
    // longest UTF-8 sequence), which keeps ICU's 32-bit offsets in range
    // however long the text is.
    const int32_t window = static_cast<int32_t>(std::min<size_t>(s.size() - pos, 4));
    int32_t len = 0;
    UChar32 c;
    U8_NEXT(bytes + pos, len, window, c);
    const size_t start = pos;
    pos += static_cast<size_t>(len);
    if (c < 0) {
      out += "\xEF\xBF\xBD";
      continue;
    }
    switch (c) {
      case '\t': out += "\\t"; continue;
      case '\r': out += "\\r"; continue;
      case '\n': out += "\\n"; continue;
      case '\0': out += "\\0"; continue;
      case '\\': out += "\\\\"; continue;
      case '"': out += "\\\""; continue;
      default: break;
    }
    if (needs_unicode_escape(c)) {
      out += concat("\\u{", hex(static_cast<uint32_t>(c)), "}");
    } else {
      out.append(s.substr(start, pos - start));
    }
  }
  out.push_back('"');
  return out;
}

std::string hex(uint64_t v) {
  char buf[20];
  auto r = std::to_chars(buf, buf + sizeof buf, v, 16);
  return std::string(buf, r.ptr);
}

std::string byte_list(const std::array<uint8_t, 4>& b) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out = "[";
  for (size_t i = 0; i < b.size(); ++i) {
    if (i) out += ", ";
    out += digits[b[i] >> 4];
    out += digits[b[i] & 15];
  }
  out += "]";
  return out;
}

std::string quoted_list(const std::vector<std::string>& segments) {
  std::string out = "[";
  for (size_t i = 0; i < segments.size(); ++i) {
    if (i) out += ", ";
    out += quote_text(segments[i]);
  }
  out += "]";
  return out;
}

std::string IoError::text() const {
  if (kind == Kind::Os) return concat(os_error_text(code), " (os error ", code, ")");
  return message;
}

std::string FormatError::text() const {
  switch (kind) {
    case Kind::BadMagic:
      return "bad magic bytes: expected \"QDB0\", got " + byte_list(magic);
    case Kind::TruncatedHeader:
      return concat("truncated header: got ", got, " bytes, expected ", expected);
    case Kind::UnsupportedVersion:
      return concat("unsupported format version ", major, ".", minor);
    case Kind::TruncatedSuperblock:
      return concat("truncated superblock: got ", got, " bytes, expected ", expected);
    case Kind::BadSuperblockMagic:
      return "bad superblock magic bytes: expected \"QSB0\", got " + byte_list(magic);
    case Kind::SuperblockChecksumMismatch:
      return "superblock checksum mismatch";
    case Kind::TruncatedSegmentHeader:
      return concat("truncated segment header: got ", got, " bytes, expected ", expected);
    case Kind::BadSegmentMagic:
      return "bad segment magic bytes: expected \"QSG0\", got " + byte_list(magic);
    case Kind::SegmentHeaderChecksumMismatch:
      return "segment header checksum mismatch";
    case Kind::SegmentPayloadChecksumMismatch:
      return "segment payload checksum mismatch";
    case Kind::SegmentPayloadPastEnd:
      return "segment payload extends past end of file";
    case Kind::InvalidCatalogPayload:
      return "invalid catalog payload: " + detail;
    case Kind::TruncatedRecordPayload:
      return "truncated record payload";
    case Kind::RecordTypeMismatch:
      return "record payload type does not match schema";
    case Kind::InvalidUtf8InRecord:
      return "invalid UTF-8 in record string";
    case Kind::UnsupportedTypeInRecordV1:
      return "unsupported type in record payload v1";
    case Kind::UnknownRecordPayloadVersion:
      return concat("unknown record payload version ", minor);
    case Kind::TrailingBytesInRecord:
      return "trailing bytes in record payload";
    case Kind::InvalidTxnMarkerPayload:
      return "invalid transaction marker payload: " + detail;
    case Kind::UncleanLogTail:
      return concat("unclean log tail (strict open): ", detail, "; safe truncate end offset ", safe_end);
    case Kind::ValueTooLong:
      return concat("value too long to encode: length ", got, " exceeds the limit of ", expected);
    case Kind::MarkersInOlderLog:
      return concat("the log of this format 0.", minor,
                    " file holds transaction markers, which format 0.6 would misread; compact the file before "
                    "writing to it");
    case Kind::CheckpointReplayOffset:
      return concat("checkpoint replay offset ", got, " is not a segment boundary of the log (which ends at ",
                    expected, ")");
  }
  return {};
}

std::string SchemaError::text() const {
  switch (kind) {
    case Kind::InvalidFieldPath: return "invalid field path";
    case Kind::DuplicateCollectionName: return "duplicate collection name: " + quote_text(text_value);
    case Kind::UnknownCollectionId: return concat("unknown collection id ", id);
    case Kind::UnknownCollectionName: return "unknown collection name " + quote_text(text_value);
    case Kind::InvalidCollectionName: return "invalid collection name";
    case Kind::InvalidSchemaVersion:
      return concat("invalid schema version: expected ", expected, ", got ", got);
    case Kind::SchemaVersionLimit: return "schema version limit reached (cannot bump further)";
    case Kind::UnexpectedCollectionId:
      return concat("unexpected collection id in catalog replay: expected ", expected, ", got ", got);
    case Kind::NoPrimaryKey:
      return concat("collection ", id, " has no primary key (upgrade catalog or re-register)");
    case Kind::PrimaryFieldNotTopLevel:
      return "primary field " + quote_text(text_value) + " not found as a top-level field";
    case Kind::PrimaryFieldNotRetained:
      return "schema update must retain top-level primary field " + quote_text(text_value);
    case Kind::MissingPrimaryKey: return "insert row missing primary key field " + quote_text(text_value);
    case Kind::UnknownInsertField: return "insert row has unknown field " + quote_text(text_value);
    case Kind::MissingInsertField: return "insert row missing field " + quote_text(text_value);
    case Kind::UniqueIndexViolation: return "unique index violation";
    case Kind::IncompatibleSchemaChange: return "incompatible schema change: " + text_value;
    case Kind::MigrationRequired: return "migration required: " + text_value;
    case Kind::InvalidDefinition: return "invalid definition: " + text_value;
  }
  return {};
}

std::string ValidationError::text() const {
  if (path.empty()) return "validation error: " + message;
  std::string joined;
  for (size_t i = 0; i < path.size(); ++i) {
    if (i) joined += '.';
    joined += path[i];
  }
  return "validation error at " + joined + ": " + message;
}

std::string transaction_error_text(TransactionError e) {
  switch (e) {
    case TransactionError::NestedTransaction: return "nested transactions are not supported";
    case TransactionError::WriteConflict:
      return "another handle wrote to the database file during the transaction; it was not committed";
  }
  return {};
}

std::string DbError::inner_text() const {
  switch (kind()) {
    case Kind::Io: return io().text();
    case Kind::Format: return format().text();
    case Kind::Schema: return schema().text();
    case Kind::Validation: return validation().text();
    case Kind::Transaction: return transaction_error_text(transaction());
    case Kind::Query: return query_message();
    case Kind::NotImplemented: return "not implemented";
  }
  return {};
}

std::string DbError::text() const {
  switch (kind()) {
    case Kind::Io: return "i/o error: " + inner_text();
    case Kind::Format: return "format error: " + inner_text();
    case Kind::Schema: return "schema error: " + inner_text();
    case Kind::Validation: return inner_text();
    case Kind::Transaction: return "transaction error: " + inner_text();
    case Kind::Query: return "query error: " + inner_text();
    case Kind::NotImplemented: return inner_text();
  }
  return {};
}

}  // namespace quelm
