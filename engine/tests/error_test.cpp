#include "error.h"

#include <gtest/gtest.h>

namespace quelm {
namespace {

using FK = FormatError::Kind;
using SK = SchemaError::Kind;

TEST(ErrorText, BadMagicOfZeroBytes) {
  DbError e = FormatError::bad_magic(FK::BadMagic, {0, 0, 0, 0});
  EXPECT_EQ(e.text(), "format error: bad magic bytes: expected \"QDB0\", got [00, 00, 00, 00]");
  EXPECT_EQ(byte_list({0x01, 0x0a, 0xff, 0x20}), "[01, 0a, ff, 20]");
}

TEST(ErrorText, QuotedEscapes) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"plain", "\"plain\""},
      {"a\"b\nc", "\"a\\\"b\\nc\""},
      {"it's", "\"it's\""},
      {std::string("t\tr\r0\0\\", 7), "\"t\\tr\\r0\\0\\\\\""},
      {"\x07", "\"\\u{7}\""},
      {"a b", "\"a b\""},
      {"\xC2\xA0", "\"\\u{a0}\""},           // no-break space: a space separator
      {"e\xCC\x81", "\"e\\u{301}\""},         // combining acute accent
      {"\xE2\x80\x8B", "\"\\u{200b}\""},      // zero-width space: format
      {"\xE2\x80\xA8", "\"\\u{2028}\""},      // line separator
      {"\xEE\x80\x80", "\"\\u{e000}\""},      // private use
      {"\xC3\xA9\xE4\xB8\xAD", "\"\xC3\xA9\xE4\xB8\xAD\""},
      {"\xEF\xBF\xBD", "\"\xEF\xBF\xBD\""},            // a real replacement character
      {"a\xFF" "b", "\"a\xEF\xBF\xBD" "b\""},              // a stray byte becomes one
      {"\xE4\xB8", "\"\xEF\xBF\xBD\""},                    // a cut-off sequence, one too
      {"\xF0\x9F\x98\x80\x01", "\"\xF0\x9F\x98\x80\\u{1}\""},  // four-byte character kept whole
  };
  for (const auto& c : cases) EXPECT_EQ(quote_text(c.in), c.out) << c.in;
}

TEST(ErrorText, SchemaTexts) {
  DbError dup = SchemaError::named(SK::DuplicateCollectionName, "we\"ird\n");
  EXPECT_EQ(dup.text(), "schema error: duplicate collection name: \"we\\\"ird\\n\"");
  EXPECT_EQ(SchemaError::mismatch(SK::InvalidSchemaVersion, 2, 5).text(),
            "invalid schema version: expected 2, got 5");
  EXPECT_EQ(SchemaError::with_id(SK::NoPrimaryKey, 7).text(),
            "collection 7 has no primary key (upgrade catalog or re-register)");
  EXPECT_EQ(SchemaError::named(SK::MigrationRequired, "why").text(), "migration required: why");
}

// Every message is observable from Python, so each is pinned byte for byte.
TEST(ErrorText, EveryFormatErrorVariant) {
  using T = FormatError;
  struct Case {
    FormatError error;
    const char* text;
  };
  const Case cases[] = {
      {T::bad_magic(FK::BadMagic, {0x01, 0x0a, 0xff, 0x20}),
       "bad magic bytes: expected \"QDB0\", got [01, 0a, ff, 20]"},
      {T::truncated(FK::TruncatedHeader, 3, 32), "truncated header: got 3 bytes, expected 32"},
      {T::unsupported_version(65535, 2), "unsupported format version 65535.2"},
      {T::truncated(FK::TruncatedSuperblock, 0, 4096), "truncated superblock: got 0 bytes, expected 4096"},
      {T::bad_magic(FK::BadSuperblockMagic, {'Q', 'S', 'B', '1'}),
       "bad superblock magic bytes: expected \"QSB0\", got [51, 53, 42, 31]"},
      {T::simple(FK::SuperblockChecksumMismatch), "superblock checksum mismatch"},
      {T::truncated(FK::TruncatedSegmentHeader, UINT64_MAX, 1),
       "truncated segment header: got 18446744073709551615 bytes, expected 1"},
      {T::bad_magic(FK::BadSegmentMagic, {0, 0, 0, 0}), "bad segment magic bytes: expected \"QSG0\", got [00, 00, 00, 00]"},
      {T::simple(FK::SegmentHeaderChecksumMismatch), "segment header checksum mismatch"},
      {T::simple(FK::SegmentPayloadChecksumMismatch), "segment payload checksum mismatch"},
      {T::simple(FK::SegmentPayloadPastEnd), "segment payload extends past end of file"},
      {T::catalog("unknown type tag 12"), "invalid catalog payload: unknown type tag 12"},
      {T::simple(FK::TruncatedRecordPayload), "truncated record payload"},
      {T::simple(FK::RecordTypeMismatch), "record payload type does not match schema"},
      {T::simple(FK::InvalidUtf8InRecord), "invalid UTF-8 in record string"},
      {T::simple(FK::UnsupportedTypeInRecordV1), "unsupported type in record payload v1"},
      {T::unknown_record_version(65535), "unknown record payload version 65535"},
      {T::simple(FK::TrailingBytesInRecord), "trailing bytes in record payload"},
      {T::txn_marker("expected 24 bytes, got 3"), "invalid transaction marker payload: expected 24 bytes, got 3"},
      {T::unclean_tail("uncommitted_transaction", 8224),
       "unclean log tail (strict open): uncommitted_transaction; safe truncate end offset 8224"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.text(), c.text);
    EXPECT_EQ(DbError(c.error).text(), concat("format error: ", std::string_view(c.text)));
    EXPECT_EQ(DbError(c.error).inner_text(), c.text);
  }
}

TEST(ErrorText, EverySchemaErrorVariant) {
  using T = SchemaError;
  struct Case {
    SchemaError error;
    const char* text;
  };
  const Case cases[] = {
      {T::simple(SK::InvalidFieldPath), "invalid field path"},
      {T::named(SK::DuplicateCollectionName, "it's"), "duplicate collection name: \"it's\""},
      {T::with_id(SK::UnknownCollectionId, 4294967295u), "unknown collection id 4294967295"},
      {T::named(SK::UnknownCollectionName, "a\tb"), "unknown collection name \"a\\tb\""},
      {T::simple(SK::InvalidCollectionName), "invalid collection name"},
      {T::mismatch(SK::InvalidSchemaVersion, 1, 0), "invalid schema version: expected 1, got 0"},
      {T::simple(SK::SchemaVersionLimit), "schema version limit reached (cannot bump further)"},
      {T::mismatch(SK::UnexpectedCollectionId, 2, 3),
       "unexpected collection id in catalog replay: expected 2, got 3"},
      {T::with_id(SK::NoPrimaryKey, 1), "collection 1 has no primary key (upgrade catalog or re-register)"},
      {T::named(SK::PrimaryFieldNotTopLevel, "id"), "primary field \"id\" not found as a top-level field"},
      {T::named(SK::PrimaryFieldNotRetained, "id"), "schema update must retain top-level primary field \"id\""},
      {T::named(SK::MissingPrimaryKey, "id"), "insert row missing primary key field \"id\""},
      {T::named(SK::UnknownInsertField, "x\"y"), "insert row has unknown field \"x\\\"y\""},
      {T::named(SK::MissingInsertField, "name"), "insert row missing field \"name\""},
      {T::simple(SK::UniqueIndexViolation), "unique index violation"},
      // Reasons arrive already rendered and are not quoted again.
      {T::named(SK::IncompatibleSchemaChange, "field removed: [\"a\"]"),
       "incompatible schema change: field removed: [\"a\"]"},
      {T::named(SK::MigrationRequired, "new unique index \"u\" needs rebuild/validation"),
       "migration required: new unique index \"u\" needs rebuild/validation"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.text(), c.text);
    EXPECT_EQ(DbError(c.error).text(), concat("schema error: ", std::string_view(c.text)));
  }
}

TEST(ErrorText, ValidationAndOthers) {
  DbError whole = ValidationError{{}, "bad"};
  EXPECT_EQ(whole.text(), "validation error: bad");
  DbError at = ValidationError{{"a", "0", "b"}, "bad"};
  EXPECT_EQ(at.text(), "validation error at a.0.b: bad");
  EXPECT_EQ(at.inner_text(), at.text());
  EXPECT_EQ(DbError(TransactionError::NestedTransaction).text(),
            "transaction error: nested transactions are not supported");
  EXPECT_EQ(DbError::query("x").text(), "query error: x");
  EXPECT_EQ(DbError::not_implemented().text(), "not implemented");
  EXPECT_EQ(DbError(FormatError::unclean_tail("torn_tail", 9000)).inner_text(),
            "unclean log tail (strict open): torn_tail; safe truncate end offset 9000");
  EXPECT_EQ(FormatError::unsupported_version(0, 7).text(), "unsupported format version 0.7");
}

TEST(ErrorText, OsError) {
  DbError e = IoError::os(2);
  EXPECT_EQ(e.text(), "i/o error: No such file or directory (os error 2)");
  EXPECT_EQ(DbError(IoError::other("read past end of store")).text(),
            "i/o error: read past end of store");
}

// Every fallible call returns a Status or Result, so the error must not make
// them large: a DbError is one pointer to the fields of its own kind.
TEST(DbErrorShape, StatusIsTwoWords) {
  EXPECT_EQ(sizeof(DbError), sizeof(void*));
  EXPECT_LE(sizeof(Status), 2 * sizeof(void*));
  EXPECT_LE(sizeof(Result<uint64_t>), 2 * sizeof(void*));
}

TEST(DbErrorShape, CopiesAreDeepAndCompareByKindAndFields) {
  const DbError original = SchemaError::named(SchemaError::Kind::UnknownCollectionName, "users");
  DbError copy = original;
  EXPECT_EQ(copy, original);
  EXPECT_EQ(copy.kind(), DbError::Kind::Schema);
  EXPECT_TRUE(copy.is_schema(SchemaError::Kind::UnknownCollectionName));
  EXPECT_FALSE(copy.is_format(FormatError::Kind::BadMagic));
  copy = DbError::query("x");
  EXPECT_NE(copy, original);
  EXPECT_EQ(copy.query_message(), "x");
  EXPECT_EQ(original.text(), "schema error: unknown collection name \"users\"");
  EXPECT_NE(DbError(SchemaError::named(SchemaError::Kind::UnknownCollectionName, "items")), original);
}

}  // namespace
}  // namespace quelm
