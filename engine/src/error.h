// The engine's one error type and the texts it renders.
//
// Every fallible engine function returns Result<T>: either its value or a
// DbError. Errors are plain values, built where the fault is found and passed
// up unchanged. A broken internal invariant is not a DbError: it is thrown as
// InternalError and ends the call.
#pragma once

#include <array>
#include <charconv>
#include <concepts>
#include <cstdint>
#include <expected>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

namespace quelm {

// ---------------------------------------------------------------------------
// Rendering helpers shared by every message.

namespace detail {
inline void append_piece(std::string& out, std::string_view s) { out.append(s); }
inline void append_piece(std::string& out, char c) { out.push_back(c); }
template <std::integral I>
  requires(!std::same_as<I, char> && !std::same_as<I, bool>)
void append_piece(std::string& out, I v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}
}  // namespace detail

// Concatenates texts, characters and integers (decimal) into one string.
template <class... Args>
std::string concat(const Args&... args) {
  std::string out;
  (detail::append_piece(out, args), ...);
  return out;
}

// Lower-case hexadecimal without leading zeros.
std::string hex(uint64_t v);

// `s` between double quotes, with the escapes of the message texts:
// \t \r \n \0 \\ \" and \u{hex} for control, format, surrogate, private-use,
// unassigned, line/paragraph/space separators (ASCII space excepted) and
// grapheme-extending characters. Bytes that are not valid UTF-8 are rendered
// as U+FFFD.
std::string quote_text(std::string_view s);

// "[01, 0a, ff, 20]"
std::string byte_list(const std::array<uint8_t, 4>& b);

// A field path as a bracketed list of quoted segments: ["a", "b"].
std::string quoted_list(const std::vector<std::string>& segments);

// ---------------------------------------------------------------------------

struct IoError {
  enum class Kind : uint8_t {
    Os,             // errno in `code`
    UnexpectedEof,  // short read
    WriteZero,      // write accepted no bytes
    InvalidInput,   // e.g. NUL in a path
    Other,
  };
  Kind kind = Kind::Other;
  int code = 0;          // errno, for Kind::Os
  std::string message;   // fixed message for every other kind

  static IoError os(int err) { return IoError{Kind::Os, err, {}}; }
  static IoError other(std::string msg) { return IoError{Kind::Other, 0, std::move(msg)}; }
  static IoError eof(std::string msg) { return IoError{Kind::UnexpectedEof, 0, std::move(msg)}; }
  std::string text() const;
  bool operator==(const IoError&) const = default;
};

struct FormatError {
  enum class Kind : uint8_t {
    BadMagic,
    TruncatedHeader,
    UnsupportedVersion,
    TruncatedSuperblock,
    BadSuperblockMagic,
    SuperblockChecksumMismatch,
    TruncatedSegmentHeader,
    BadSegmentMagic,
    SegmentHeaderChecksumMismatch,
    SegmentPayloadChecksumMismatch,
    SegmentPayloadPastEnd,
    InvalidCatalogPayload,
    TruncatedRecordPayload,
    RecordTypeMismatch,
    InvalidUtf8InRecord,
    UnsupportedTypeInRecordV1,
    UnknownRecordPayloadVersion,
    TrailingBytesInRecord,
    InvalidTxnMarkerPayload,
    UncleanLogTail,
    // A text, byte string or list whose length does not fit its 32-bit
    // length field; refused before anything is written.
    ValueTooLong,
    // A checkpoint whose replay offset is no segment boundary of the log:
    // the commits after it would be skipped or misread.
    CheckpointReplayOffset,
    // Transaction markers in the log of a file below minor 6, where they
    // mean nothing; raised to minor 6 they would frame (and so hide or
    // refuse) the data around them. The file must be compacted first.
    MarkersInOlderLog,
  };
  explicit FormatError(Kind k) : kind(k) {}

  Kind kind;
  std::array<uint8_t, 4> magic{};  // BadMagic, BadSuperblockMagic, BadSegmentMagic
  uint64_t got = 0;                // Truncated*; length of ValueTooLong; offset of CheckpointReplayOffset
  uint64_t expected = 0;           // Truncated*; limit of ValueTooLong; log end of CheckpointReplayOffset
  uint16_t major = 0;              // UnsupportedVersion
  uint16_t minor = 0;              // UnsupportedVersion, MarkersInOlderLog; version of UnknownRecordPayloadVersion
  std::string detail;              // InvalidCatalogPayload, InvalidTxnMarkerPayload; reason of UncleanLogTail
  uint64_t safe_end = 0;           // UncleanLogTail

  std::string text() const;
  bool operator==(const FormatError&) const = default;

  static FormatError simple(Kind k) { return FormatError{k}; }
  static FormatError bad_magic(Kind k, std::array<uint8_t, 4> m) {
    FormatError e{k};
    e.magic = m;
    return e;
  }
  static FormatError truncated(Kind k, uint64_t got, uint64_t expected) {
    FormatError e{k};
    e.got = got;
    e.expected = expected;
    return e;
  }
  static FormatError unsupported_version(uint16_t major, uint16_t minor) {
    FormatError e{Kind::UnsupportedVersion};
    e.major = major;
    e.minor = minor;
    return e;
  }
  static FormatError catalog(std::string detail) {
    FormatError e{Kind::InvalidCatalogPayload};
    e.detail = std::move(detail);
    return e;
  }
  static FormatError txn_marker(std::string detail) {
    FormatError e{Kind::InvalidTxnMarkerPayload};
    e.detail = std::move(detail);
    return e;
  }
  static FormatError with_minor(Kind k, uint16_t minor) {
    FormatError e{k};
    e.minor = minor;
    return e;
  }
  static FormatError unknown_record_version(uint16_t v) { return with_minor(Kind::UnknownRecordPayloadVersion, v); }
  static FormatError value_too_long(uint64_t length, uint64_t limit) {
    FormatError e{Kind::ValueTooLong};
    e.got = length;
    e.expected = limit;
    return e;
  }
  static FormatError markers_in_older_log(uint16_t minor) { return with_minor(Kind::MarkersInOlderLog, minor); }
  static FormatError checkpoint_replay_offset(uint64_t replay_from, uint64_t log_end) {
    return truncated(Kind::CheckpointReplayOffset, replay_from, log_end);
  }
  static FormatError unclean_tail(std::string reason, uint64_t safe_end) {
    FormatError e{Kind::UncleanLogTail};
    e.detail = std::move(reason);
    e.safe_end = safe_end;
    return e;
  }
};

struct SchemaError {
  enum class Kind : uint8_t {
    InvalidFieldPath,
    DuplicateCollectionName,
    UnknownCollectionId,
    UnknownCollectionName,
    InvalidCollectionName,
    InvalidSchemaVersion,
    SchemaVersionLimit,
    UnexpectedCollectionId,
    NoPrimaryKey,
    PrimaryFieldNotTopLevel,
    PrimaryFieldNotRetained,
    MissingPrimaryKey,
    UnknownInsertField,
    MissingInsertField,
    UniqueIndexViolation,
    IncompatibleSchemaChange,
    MigrationRequired,
    // Definitions the catalog could store but never read back; refused at
    // registration so that no such record reaches the log.
    InvalidDefinition,
  };
  explicit SchemaError(Kind k, std::string t = {}) : kind(k), text_value(std::move(t)) {}

  Kind kind;
  std::string text_value;  // collection/field name, reason, or detail
  uint32_t id = 0;         // UnknownCollectionId, NoPrimaryKey
  uint32_t expected = 0;   // InvalidSchemaVersion, UnexpectedCollectionId
  uint32_t got = 0;

  std::string text() const;
  bool operator==(const SchemaError&) const = default;

  static SchemaError simple(Kind k) { return SchemaError{k}; }
  static SchemaError named(Kind k, std::string name) { return SchemaError{k, std::move(name)}; }
  static SchemaError with_id(Kind k, uint32_t id) {
    SchemaError e{k};
    e.id = id;
    return e;
  }
  static SchemaError mismatch(Kind k, uint32_t expected, uint32_t got) {
    SchemaError e{k};
    e.expected = expected;
    e.got = got;
    return e;
  }
};

struct ValidationError {
  std::vector<std::string> path;
  std::string message;
  std::string text() const;
  bool operator==(const ValidationError&) const = default;
};

enum class TransactionError : uint8_t {
  NestedTransaction,
  // Another handle committed to the file after this write's state was taken
  // (at the transaction's begin); its checks may no longer hold.
  WriteConflict,
};
std::string transaction_error_text(TransactionError e);

// The text of a query error.
struct QueryError {
  std::string message;
  bool operator==(const QueryError&) const = default;
};

// A path the engine does not implement.
struct NotImplementedError {
  bool operator==(const NotImplementedError&) const = default;
};

// One error of any kind. Each kind carries only its own fields, and they sit
// behind one pointer: errors are rare, so a Status or Result stays the size of
// its value plus a pointer, however large the rarest error. A DbError is
// never empty, except once moved from (then it may only be assigned to or
// destroyed).
class DbError {
 public:
  enum class Kind : uint8_t { Io, Format, Schema, Validation, Transaction, Query, NotImplemented };
  // Alternatives in the order of Kind.
  using Payload = std::variant<IoError, FormatError, SchemaError, ValidationError, TransactionError, QueryError,
                               NotImplementedError>;

  DbError(IoError e) : p_(make(std::move(e))) {}
  DbError(FormatError e) : p_(make(std::move(e))) {}
  DbError(SchemaError e) : p_(make(std::move(e))) {}
  DbError(ValidationError e) : p_(make(std::move(e))) {}
  DbError(TransactionError e) : p_(make(e)) {}
  DbError(QueryError e) : p_(make(std::move(e))) {}
  DbError(NotImplementedError e) : p_(make(e)) {}
  static DbError query(std::string msg) { return QueryError{std::move(msg)}; }
  static DbError not_implemented() { return NotImplementedError{}; }

  DbError(const DbError& other) : p_(std::make_unique<Payload>(*other.p_)) {}
  DbError& operator=(const DbError& other) {
    if (this != &other) p_ = std::make_unique<Payload>(*other.p_);
    return *this;
  }
  DbError(DbError&&) noexcept = default;
  DbError& operator=(DbError&&) noexcept = default;
  ~DbError() = default;

  Kind kind() const { return static_cast<Kind>(p_->index()); }
  // The fields of one kind; the error must be of that kind.
  const IoError& io() const { return std::get<IoError>(*p_); }
  const FormatError& format() const { return std::get<FormatError>(*p_); }
  const SchemaError& schema() const { return std::get<SchemaError>(*p_); }
  const ValidationError& validation() const { return std::get<ValidationError>(*p_); }
  TransactionError transaction() const { return std::get<TransactionError>(*p_); }
  const std::string& query_message() const { return std::get<QueryError>(*p_).message; }

  bool is_format(FormatError::Kind k) const {
    const auto* f = std::get_if<FormatError>(p_.get());
    return f != nullptr && f->kind == k;
  }
  bool is_schema(SchemaError::Kind k) const {
    const auto* s = std::get_if<SchemaError>(p_.get());
    return s != nullptr && s->kind == k;
  }

  // The full text, with the kind prefix ("format error: ...").
  std::string text() const;
  // The text of the inner error alone (what the Python layer shows).
  std::string inner_text() const;

  bool operator==(const DbError& other) const { return *p_ == *other.p_; }

 private:
  template <class E>
  static std::unique_ptr<Payload> make(E e) {
    return std::make_unique<Payload>(std::in_place_type<E>, std::move(e));
  }

  std::unique_ptr<Payload> p_;
};

static_assert(std::variant_size_v<DbError::Payload> == static_cast<size_t>(DbError::Kind::NotImplemented) + 1);
static_assert(std::is_same_v<std::variant_alternative_t<static_cast<size_t>(DbError::Kind::Query), DbError::Payload>,
                             QueryError>);

template <class T>
using Result = std::expected<T, DbError>;
using Status = std::expected<void, DbError>;

inline std::unexpected<DbError> fail(DbError e) { return std::unexpected<DbError>(std::move(e)); }

// A broken internal invariant. Thrown, never returned; it ends the call.
class InternalError : public std::logic_error {
 public:
  InternalError(const std::string& what, const char* file, int line)
      : std::logic_error(what), file_(file), line_(line) {}
  const char* file() const { return file_; }
  int line() const { return line_; }

 private:
  const char* file_;
  int line_;
};

#define QUELM_INVARIANT(cond, msg)                                   \
  do {                                                               \
    if (!(cond)) throw ::quelm::InternalError((msg), __FILE__, __LINE__); \
  } while (0)

// Propagates the error of a Result-returning expression; yields its value.
#define QUELM_TRY(expr)                                                  \
  ({                                                                     \
    auto&& quelm_try_r_ = (expr);                                        \
    if (!quelm_try_r_) return ::std::unexpected(std::move(quelm_try_r_).error()); \
    std::move(quelm_try_r_).value();                                     \
  })

#define QUELM_TRY_VOID(expr)                                             \
  do {                                                                   \
    auto&& quelm_try_r_ = (expr);                                        \
    if (!quelm_try_r_) return ::std::unexpected(std::move(quelm_try_r_).error()); \
  } while (0)

}  // namespace quelm
