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

}  // namespace
}  // namespace quelm
