#include "catalog/codec.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <initializer_list>
#include <limits>
#include <string>
#include <vector>

#include "support/model_fixtures.h"
#include "support/names.h"

namespace quelm::catalog::codec {
namespace {

using DecodeKind = CatalogDecodeError::Kind;

// Builds payload bytes by hand, so the tests pin the layout independently of
// the encoder.
struct PayloadBuilder {
  Bytes b;
  PayloadBuilder& u8(uint8_t v) { put_u8(b, v); return *this; }
  PayloadBuilder& u16(uint16_t v) { put_u16(b, v); return *this; }
  PayloadBuilder& u32(uint32_t v) { put_u32(b, v); return *this; }
  PayloadBuilder& u64(uint64_t v) { put_u64(b, v); return *this; }
  PayloadBuilder& raw(std::string_view s) { put_bytes(b, s); return *this; }
  PayloadBuilder& text(std::string_view s) { return u32(static_cast<uint32_t>(s.size())).raw(s); }
  PayloadBuilder& path(std::initializer_list<std::string_view> segs) {
    u32(static_cast<uint32_t>(segs.size()));
    for (auto s : segs) text(s);
    return *this;
  }
  // Header of a CreateCollection payload up to and including the schema version.
  PayloadBuilder& create_head(uint16_t version, uint32_t id, std::string_view name, uint32_t schema_version = 1) {
    return u16(version).u16(1).u32(id).text(name).u32(schema_version);
  }
};

using namespace testing::model;

std::string error_text(const Result<CatalogRecordWire>& r) {
  return r ? std::string("<decoded>") : r.error().text();
}

std::string catalog_fault(std::string_view detail) {
  return concat("format error: invalid catalog payload: ", detail);
}

// A record that uses every type, every constraint and both index kinds.
CatalogRecordWire full_create_record() {
  CatalogRecordWire::CreateCollection c;
  c.collection_id = 7;
  c.name = "people";
  c.schema_version = 1;
  c.fields = {
      field("id", prim(Type::Kind::Uint64), {Constraint::min_u64(1), Constraint::max_u64(UINT64_MAX)}),
      field("flag", prim(Type::Kind::Bool)),
      field("age", prim(Type::Kind::Int64), {Constraint::min_i64(INT64_MIN), Constraint::max_i64(-1)}),
      field("score", prim(Type::Kind::Float64), {Constraint::min_f64(-2.5), Constraint::max_f64(1e300)}),
      field("email", prim(Type::Kind::String),
            {Constraint::min_length(0), Constraint::max_length(320), Constraint::regex("^[a-z]+@é$"),
             Constraint::email(), Constraint::url(), Constraint::non_empty()}),
      field("blob", prim(Type::Kind::Bytes)),
      field("uuid", prim(Type::Kind::Uuid)),
      field("at", prim(Type::Kind::Timestamp)),
      field("nick", Type::optional(prim(Type::Kind::String))),
      field("tags", Type::list(Type::enumeration({"a", "", "ünï"}))),
      field("address", Type::object({FieldDef{path_of({"city"}), prim(Type::Kind::String), {}},
                                     FieldDef{path_of({"geo", "lat"}), Type::list(prim(Type::Kind::Float64)), {}}})),
  };
  c.fields.push_back(FieldDef{path_of({"address", "city"}), prim(Type::Kind::String), {Constraint::non_empty()}});
  c.indexes = {IndexDef{"by_email", FieldPath::single("email"), IndexKind::Unique},
               IndexDef{"by_city", path_of({"address", "city"}), IndexKind::NonUnique}};
  c.primary_field = "id";
  return CatalogRecordWire(std::move(c));
}

TEST(CatalogCodecRoundTrip, CreateCollectionWithEveryTypeAndConstraint) {
  CatalogRecordWire rec = full_create_record();
  Bytes bytes = encode_catalog_payload(rec);
  auto back = decode_catalog_payload(bytes);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, rec);
  EXPECT_EQ(get_u16(bytes.data()), 4);
  EXPECT_EQ(get_u16(bytes.data() + 2), 1);
}

TEST(CatalogCodecRoundTrip, NewSchemaVersionKeepsFieldsAndIndexes) {
  CatalogRecordWire::NewSchemaVersion n;
  n.collection_id = 4294967295u;
  n.schema_version = 4294967295u;
  n.fields = {field("id", prim(Type::Kind::String), {Constraint::regex("")}), field("n", prim(Type::Kind::Int64))};
  n.indexes = {IndexDef{"i", FieldPath::single("n"), IndexKind::NonUnique}};
  CatalogRecordWire rec(std::move(n));
  auto back = decode_catalog_payload(encode_catalog_payload(rec));
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, rec);
  EXPECT_EQ(back->entry_kind(), 2);
}

TEST(CatalogCodecRoundTrip, FloatBoundsKeepTheirExactBitPattern) {
  // Equality of constraints is IEEE equality, which hides -0.0 and NaN
  // payloads; compare the bits instead.
  const double neg_zero = -0.0;
  const double nan = std::bit_cast<double>(uint64_t{0x7ff8'0000'0000'1234});
  CatalogRecordWire::NewSchemaVersion n;
  n.collection_id = 1;
  n.schema_version = 2;
  n.fields = {field("x", prim(Type::Kind::Float64), {Constraint::min_f64(neg_zero), Constraint::max_f64(nan)})};
  auto back = decode_catalog_payload(encode_catalog_payload(CatalogRecordWire(std::move(n))));
  ASSERT_TRUE(back) << back.error().text();
  const auto& cs = back->fields().at(0).constraints;
  ASSERT_EQ(cs.size(), 2u);
  EXPECT_EQ(cs[0].kind, Constraint::Kind::MinF64);
  EXPECT_EQ(std::bit_cast<uint64_t>(cs[0].f), std::bit_cast<uint64_t>(neg_zero));
  EXPECT_EQ(cs[1].kind, Constraint::Kind::MaxF64);
  EXPECT_EQ(std::bit_cast<uint64_t>(cs[1].f), std::bit_cast<uint64_t>(nan));
}

TEST(CatalogCodecRoundTrip, CloneIsEqualAndIndependent) {
  CatalogRecordWire rec = full_create_record();
  CatalogRecordWire copy = rec.clone();
  EXPECT_EQ(copy, rec);
  std::get<CatalogRecordWire::CreateCollection>(copy.entry).fields.clear();
  EXPECT_EQ(rec.fields().size(), full_create_record().fields().size());
}

TEST(CatalogCodecEncode, WritesTheExactVersion4Layout) {
  CatalogRecordWire::CreateCollection c;
  c.collection_id = 0x01020304;
  c.name = "ab";
  c.schema_version = 1;
  c.fields = {field("id", prim(Type::Kind::Int64), {Constraint::min_i64(-2), Constraint::regex("x")}),
              FieldDef{path_of({"o"}), Type::object({FieldDef{path_of({"p", "q"}), Type::enumeration({"v"}), {}}}), {}}};
  c.indexes = {IndexDef{"u", FieldPath::single("id"), IndexKind::Unique},
               IndexDef{"n", path_of({"o", "p"}), IndexKind::NonUnique}};
  // No primary field: written as length 0.
  PayloadBuilder want;
  want.u16(4).u16(1).u32(0x01020304).text("ab").u32(1);
  want.u32(2);
  want.path({"id"}).u8(1).u32(2).u8(1).u64(static_cast<uint64_t>(-2)).u8(9).text("x");
  want.path({"o"}).u8(10).u32(1).path({"p", "q"}).u8(11).u32(1).text("v").u32(0);
  want.u32(2).u8(1).path({"id"}).text("u").u8(2).path({"o", "p"}).text("n");
  want.u32(0);
  EXPECT_EQ(encode_catalog_payload(CatalogRecordWire(std::move(c))), want.b);

  CatalogRecordWire::NewSchemaVersion n;
  n.collection_id = 9;
  n.schema_version = 3;
  PayloadBuilder want_n;
  want_n.u16(4).u16(2).u32(9).u32(3).u32(0).u32(0);
  EXPECT_EQ(encode_catalog_payload(CatalogRecordWire(std::move(n))), want_n.b);
}

TEST(CatalogCodecEncode, ObjectFieldConstraintsAreNotWritten) {
  CatalogRecordWire::NewSchemaVersion n;
  n.collection_id = 1;
  n.schema_version = 2;
  n.fields = {field("o", Type::object({FieldDef{path_of({"inner"}), prim(Type::Kind::String),
                                                 {Constraint::non_empty(), Constraint::max_length(3)}}}))};
  Bytes bytes = encode_catalog_payload(CatalogRecordWire(std::move(n)));
  PayloadBuilder want;
  want.u16(4).u16(2).u32(1).u32(2).u32(1).path({"o"}).u8(10).u32(1).path({"inner"}).u8(4).u32(0).u32(0);
  EXPECT_EQ(bytes, want.b);
  auto back = decode_catalog_payload(bytes);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_TRUE(back->fields().at(0).type.fields.at(0).constraints.empty());
}

// --- older payload versions --------------------------------------------------

TEST(CatalogCodecVersions, Version1CreateHasNoIndexesPrimaryOrConstraints) {
  PayloadBuilder p;
  p.create_head(1, 1, "users").u32(2).path({"id"}).u8(1).path({"name"}).u8(8).u8(4);
  auto rec = decode_catalog_payload(p.b);
  ASSERT_TRUE(rec) << rec.error().text();
  const auto* c = rec->as_create();
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->name, "users");
  EXPECT_EQ(c->collection_id, 1u);
  EXPECT_FALSE(c->primary_field.has_value());
  EXPECT_TRUE(c->indexes.empty());
  ASSERT_EQ(c->fields.size(), 2u);
  EXPECT_TRUE(c->fields[0].constraints.empty());
  EXPECT_EQ(c->fields[1].type, Type::optional(prim(Type::Kind::String)));
}

TEST(CatalogCodecVersions, Version2PrimaryName) {
  PayloadBuilder none;
  none.create_head(2, 1, "users").u32(1).path({"id"}).u8(1).u32(0);
  auto r = decode_catalog_payload(none.b);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_FALSE(r->as_create()->primary_field.has_value());

  PayloadBuilder some;
  some.create_head(2, 1, "users").u32(1).path({"id"}).u8(1).text("id");
  r = decode_catalog_payload(some.b);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->as_create()->primary_field, std::optional<std::string>("id"));
  EXPECT_TRUE(r->as_create()->fields[0].constraints.empty());
}

TEST(CatalogCodecVersions, Version3ReadsConstraintsButNoIndexes) {
  PayloadBuilder p;
  p.create_head(3, 1, "users").u32(1).path({"id"}).u8(2).u32(1).u8(4).u64(10).text("id");
  auto r = decode_catalog_payload(p.b);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->fields().at(0).constraints, std::vector<Constraint>{Constraint::max_u64(10)});
  EXPECT_TRUE(r->indexes().empty());
  EXPECT_EQ(r->as_create()->primary_field, std::optional<std::string>("id"));

  // A version-3 NewSchemaVersion followed by an index section: versions
  // below 4 read no indexes, so the section is left over.
  PayloadBuilder n;
  n.u16(3).u16(2).u32(1).u32(2).u32(1).path({"id"}).u8(2).u32(0);
  ASSERT_TRUE(decode_catalog_payload(n.b));
  n.u32(1).u8(1).path({"id"}).text("by_id");
  EXPECT_EQ(error_text(decode_catalog_payload(n.b)), catalog_fault("TrailingBytes"));
}

// --- faults -------------------------------------------------------------------

struct FaultCase {
  const char* name;
  Bytes bytes;
  std::string want;  // the whole DbError text
};

std::vector<FaultCase> fault_cases() {
  auto b = [] { return PayloadBuilder{}; };
  const std::string eof = catalog_fault("UnexpectedEof");
  const std::string bad_path = "schema error: invalid field path";
  // A well-formed v4 CreateCollection prefix with one field named "id".
  auto one_field = [&] { return b().create_head(4, 1, "c").u32(1).path({"id"}); };
  return {
      {"empty", {}, eof},
      {"one byte", b().u8(4).b, eof},
      {"version 0", b().u16(0).b, catalog_fault("UnknownCatalogPayloadVersion { got: 0 }")},
      {"version 9 in 3 bytes", b().u16(9).u8(1).b, catalog_fault("UnknownCatalogPayloadVersion { got: 9 }")},
      {"version 65535", b().u16(65535).u16(1).b, catalog_fault("UnknownCatalogPayloadVersion { got: 65535 }")},
      {"version 4 in 3 bytes", b().u16(4).u8(1).b, eof},
      {"kind 0", b().u16(4).u16(0).b, catalog_fault("UnknownEntryKind { got: 0 }")},
      {"kind 3", b().u16(1).u16(3).u32(1).b, catalog_fault("UnknownEntryKind { got: 3 }")},
      {"missing id", b().u16(4).u16(1).u8(1).b, eof},
      {"empty name", b().u16(4).u16(1).u32(1).u32(0).b, catalog_fault("EmptyCollectionName")},
      {"name 1024", b().u16(4).u16(1).u32(1).u32(1024).b, catalog_fault("CollectionNameTooLong { got: 1024 }")},
      {"name 2^32-1", b().u16(4).u16(1).u32(1).u32(0xFFFFFFFF).b,
       catalog_fault("CollectionNameTooLong { got: 4294967295 }")},
      {"name shorter than its length", b().u16(4).u16(1).u32(1).u32(5).raw("abc").b, eof},
      {"name not utf-8", b().u16(4).u16(1).u32(1).text("a\xff").b, catalog_fault("InvalidUtf8")},
      {"name surrogate", b().u16(4).u16(1).u32(1).text("\xed\xa0\x80").b, catalog_fault("InvalidUtf8")},
      {"huge field count", b().create_head(4, 1, "c").u32(0xFFFFFFFF).b, eof},
      {"path count 0", b().create_head(4, 1, "c").u32(1).u32(0).u8(0).u32(0).b, bad_path},
      {"empty segment", b().create_head(4, 1, "c").u32(1).path({"a", ""}).u8(0).u32(0).b, bad_path},
      {"huge segment count", b().create_head(4, 1, "c").u32(1).u32(0xFFFFFFFF).text("a").b, eof},
      {"segment not utf-8", b().create_head(4, 1, "c").u32(1).path({"\xc0\xaf"}).b, catalog_fault("InvalidUtf8")},
      {"type missing", one_field().b, eof},
      {"type tag 12", one_field().u8(12).b, "format error: invalid catalog payload: unknown type tag 12"},
      {"type tag 255", one_field().u8(255).b, "format error: invalid catalog payload: unknown type tag 255"},
      {"optional without inner", one_field().u8(8).b, eof},
      {"huge object count", one_field().u8(10).u32(0xFFFFFFFF).b, eof},
      {"huge enum count", one_field().u8(11).u32(0xFFFFFFFF).u32(0).u32(0).b, eof},
      {"enum variant not utf-8", one_field().u8(11).u32(1).text("\x80").b, catalog_fault("InvalidUtf8")},
      {"constraint count missing", one_field().u8(0).b, eof},
      {"huge constraint count", one_field().u8(0).u32(0xFFFFFFFF).u8(12).b, eof},
      {"constraint tag 0", one_field().u8(0).u32(1).u8(0).b,
       "format error: invalid catalog payload: unknown constraint tag 0"},
      {"constraint tag 13", one_field().u8(0).u32(1).u8(13).b,
       "format error: invalid catalog payload: unknown constraint tag 13"},
      {"constraint value short", one_field().u8(1).u32(1).u8(1).raw("1234567").b, eof},
      {"regex not utf-8", one_field().u8(4).u32(1).u8(9).text("\xfe").b, catalog_fault("InvalidUtf8")},
      {"index count missing", one_field().u8(0).u32(0).b, eof},
      {"index kind missing", one_field().u8(0).u32(0).u32(1).b, eof},
      {"index kind 0", one_field().u8(0).u32(0).u32(1).u8(0).b, catalog_fault("UnknownIndexKind { got: 0 }")},
      {"index kind 255", one_field().u8(0).u32(0).u32(1).u8(255).b, catalog_fault("UnknownIndexKind { got: 255 }")},
      {"index path empty", one_field().u8(0).u32(0).u32(1).u8(1).u32(0).b, bad_path},
      {"index name empty", one_field().u8(0).u32(0).u32(1).u8(1).path({"id"}).u32(0).b,
       catalog_fault("EmptyIndexName")},
      {"index name 1024", one_field().u8(0).u32(0).u32(1).u8(2).path({"id"}).u32(1024).b,
       catalog_fault("IndexNameTooLong { got: 1024 }")},
      {"index name not utf-8", one_field().u8(0).u32(0).u32(1).u8(2).path({"id"}).text("\xff").b,
       catalog_fault("InvalidUtf8")},
      {"huge index count", one_field().u8(0).u32(0).u32(0xFFFFFFFF).u8(1).b, eof},
      {"primary missing", one_field().u8(0).u32(0).u32(0).b, eof},
      {"primary 1024", one_field().u8(0).u32(0).u32(0).u32(1024).b, catalog_fault("CollectionNameTooLong { got: 1024 }")},
      {"primary not utf-8", one_field().u8(0).u32(0).u32(0).text("\xff").b, catalog_fault("InvalidUtf8")},
      {"trailing byte", one_field().u8(0).u32(0).u32(0).u32(0).u8(0).b, catalog_fault("TrailingBytes")},
      {"v1 create trailing", b().create_head(1, 1, "c").u32(0).u32(0).b, catalog_fault("TrailingBytes")},
      {"kind 2 short", b().u16(4).u16(2).u32(1).b, eof},
      {"kind 2 trailing", b().u16(4).u16(2).u32(1).u32(2).u32(0).u32(0).u8(1).b, catalog_fault("TrailingBytes")},
  };
}

TEST(CatalogCodecDecode, RefusesFaultyPayloadsWithTheExactError) {
  for (const auto& tc : fault_cases()) {
    EXPECT_EQ(error_text(decode_catalog_payload(tc.bytes)), tc.want) << tc.name;
  }
}

TEST(CatalogCodecDecode, FaultsAreInvalidCatalogPayloadOrInvalidFieldPath) {
  auto r = decode_catalog_payload(PayloadBuilder{}.u16(9).u8(0).b);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), DbError(FormatError::catalog("UnknownCatalogPayloadVersion { got: 9 }")));
  EXPECT_EQ(r.error().inner_text(), "invalid catalog payload: UnknownCatalogPayloadVersion { got: 9 }");

  r = decode_catalog_payload(PayloadBuilder{}.create_head(4, 1, "c").u32(1).u32(0).b);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is_schema(SchemaError::Kind::InvalidFieldPath));
}

TEST(CatalogCodecDecode, EveryTruncationOfAValidPayloadIsUnexpectedEof) {
  Bytes full = encode_catalog_payload(full_create_record());
  for (size_t len = 0; len < full.size(); ++len) {
    auto r = decode_catalog_payload(ByteView(full.data(), len));
    ASSERT_FALSE(r) << len;
    EXPECT_EQ(r.error().text(), catalog_fault("UnexpectedEof")) << len;
  }
}

TEST(CatalogCodecDecode, NameLengthLimits) {
  const std::string name1023(1023, 'n');
  PayloadBuilder p;
  p.create_head(4, 1, name1023).u32(0).u32(0).u32(0);
  auto r = decode_catalog_payload(p.b);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->as_create()->name, name1023);

  PayloadBuilder q;
  q.create_head(4, 1, name1023 + "n").u32(0).u32(0).u32(0);
  EXPECT_EQ(error_text(decode_catalog_payload(q.b)), catalog_fault("CollectionNameTooLong { got: 1024 }"));

  PayloadBuilder idx;
  idx.create_head(4, 1, "c").u32(0).u32(1).u8(1).path({"id"}).text(name1023).text(name1023);
  r = decode_catalog_payload(idx.b);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->indexes().at(0).name, name1023);
  EXPECT_EQ(r->as_create()->primary_field, std::optional<std::string>(name1023));
}

// --- nesting ------------------------------------------------------------------

Bytes nested_optionals(size_t wrappers) {
  PayloadBuilder p;
  p.u16(4).u16(2).u32(1).u32(2).u32(1).path({"x"});
  for (size_t i = 0; i < wrappers; ++i) p.u8(8);
  p.u8(0).u32(0).u32(0);
  return p.b;
}

TEST(CatalogCodecNesting, ThirtyTwoLevelsDecodeThirtyThreeDoNot) {
  auto ok = decode_catalog_payload(nested_optionals(32));
  ASSERT_TRUE(ok) << ok.error().text();
  const Type* t = &ok->fields().at(0).type;
  for (int i = 0; i < 32; ++i) {
    ASSERT_EQ(t->kind, Type::Kind::Optional);
    t = &t->inner_type();
  }
  EXPECT_EQ(t->kind, Type::Kind::Bool);

  EXPECT_EQ(error_text(decode_catalog_payload(nested_optionals(33))),
            catalog_fault("TypeNestingTooDeep { max: 32 }"));
}

TEST(CatalogCodecNesting, ObjectAndListLevelsCountToo) {
  // Alternate List and Object wrappers; each adds one level.
  auto build = [](size_t levels) {
    PayloadBuilder p;
    p.u16(4).u16(2).u32(1).u32(2).u32(1).path({"x"});
    for (size_t i = 0; i < levels; ++i) {
      if (i % 2 == 0) p.u8(9);
      else p.u8(10).u32(1).path({"n"});
    }
    p.u8(1).u32(0).u32(0);
    return p.b;
  };
  EXPECT_TRUE(decode_catalog_payload(build(32)));
  EXPECT_EQ(error_text(decode_catalog_payload(build(33))), catalog_fault("TypeNestingTooDeep { max: 32 }"));
}

TEST(CatalogCodecNesting, HostileDepthFailsWithoutDescending) {
  // A megabyte of Optional tags: refused at the limit, not by exhausting the stack.
  EXPECT_EQ(error_text(decode_catalog_payload(nested_optionals(1 << 20))),
            catalog_fault("TypeNestingTooDeep { max: 32 }"));
}

TEST(CatalogCodecNesting, DecodeTypeChecksDepthBeforeReading) {
  Bytes bytes{0};
  Cursor cur(bytes);
  auto r = decode_type(cur, 33);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), catalog_fault("TypeNestingTooDeep { max: 32 }"));
  EXPECT_EQ(cur.position(), 0u);
}

// --- error texts and cursor -----------------------------------------------------

TEST(CatalogDecodeErrorText, DebugTextOfEveryVariant) {
  struct Case {
    CatalogDecodeError err;
    const char* want;
  };
  const Case cases[] = {
      {CatalogDecodeError::simple(DecodeKind::UnexpectedEof), "UnexpectedEof"},
      {CatalogDecodeError::with(DecodeKind::UnknownCatalogPayloadVersion, 9), "UnknownCatalogPayloadVersion { got: 9 }"},
      {CatalogDecodeError::with(DecodeKind::UnknownEntryKind, 65535), "UnknownEntryKind { got: 65535 }"},
      {CatalogDecodeError::simple(DecodeKind::TrailingBytes), "TrailingBytes"},
      {CatalogDecodeError::with(DecodeKind::TypeNestingTooDeep, 32), "TypeNestingTooDeep { max: 32 }"},
      {CatalogDecodeError::simple(DecodeKind::InvalidUtf8), "InvalidUtf8"},
      {CatalogDecodeError::with(DecodeKind::CollectionNameTooLong, UINT64_MAX),
       "CollectionNameTooLong { got: 18446744073709551615 }"},
      {CatalogDecodeError::simple(DecodeKind::EmptyCollectionName), "EmptyCollectionName"},
      {CatalogDecodeError::with(DecodeKind::InvalidCreateSchemaVersion, 2), "InvalidCreateSchemaVersion { got: 2 }"},
      {CatalogDecodeError::with(DecodeKind::IndexNameTooLong, 1024), "IndexNameTooLong { got: 1024 }"},
      {CatalogDecodeError::simple(DecodeKind::EmptyIndexName), "EmptyIndexName"},
      {CatalogDecodeError::with(DecodeKind::UnknownIndexKind, 7), "UnknownIndexKind { got: 7 }"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.err.debug_text(), c.want);
    DbError db = c.err;
    EXPECT_TRUE(db.is_format(FormatError::Kind::InvalidCatalogPayload));
    EXPECT_EQ(db.text(), concat("format error: invalid catalog payload: ", std::string_view(c.want)));
  }
}

TEST(CatalogCodecCursor, ShortTakesFailAndKeepThePosition) {
  Bytes bytes{1, 2, 3};
  Cursor cur(bytes);
  EXPECT_FALSE(cur.take_u32());
  EXPECT_EQ(cur.position(), 0u);
  auto two = cur.take_bytes(2);
  ASSERT_TRUE(two);
  EXPECT_EQ(*two, (Bytes{1, 2}));
  auto big = cur.take_bytes(std::numeric_limits<size_t>::max());
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().text(), catalog_fault("UnexpectedEof"));
  EXPECT_EQ(cur.position(), 2u);
  EXPECT_EQ(cur.take_u8().value(), 3);
  EXPECT_TRUE(cur.at_end());
}

// --- refusing what could not be read back -------------------------------------

TEST(CatalogCodecCheckEncodable, RefusesWhatTheDecoderWouldRefuse) {
  auto with = [](auto edit) {
    CatalogRecordWire rec = full_create_record();
    edit(std::get<CatalogRecordWire::CreateCollection>(rec.entry));
    return rec;
  };
  using CC = CatalogRecordWire::CreateCollection;
  Type deep = prim(Type::Kind::Bool);
  for (int i = 0; i < 33; ++i) deep = Type::list(std::move(deep));
  Type deep_object = Type::object({FieldDef{path_of({"n"}), deep.inner_type(), {}}});

  struct Case {
    const char* name;
    CatalogRecordWire rec;
  };
  const Case refused[] = {
      {"empty name", with([](CC& c) { c.name.clear(); })},
      {"name 1024", with([](CC& c) { c.name.assign(1024, 'x'); })},
      {"name not utf-8", with([](CC& c) { c.name = "a\xff"; })},
      {"primary 1024", with([](CC& c) { c.primary_field = std::string(1024, 'p'); })},
      {"index name empty", with([](CC& c) { c.indexes[0].name.clear(); })},
      {"index name 1024", with([](CC& c) { c.indexes[1].name.assign(1024, 'i'); })},
      {"empty field path", with([](CC& c) { c.fields[0].path = FieldPath(); })},
      {"empty index path", with([](CC& c) { c.indexes[0].path = FieldPath(); })},
      {"nesting 33", with([&](CC& c) { c.fields[1].type = deep; })},
      {"nesting 33 through object", with([&](CC& c) { c.fields[1].type = deep_object; })},
      {"enum variant not utf-8", with([](CC& c) { c.fields[1].type = Type::enumeration({"\xc3"}); })},
      {"regex not utf-8", with([](CC& c) { c.fields[1].constraints = {Constraint::regex("\xff")}; })},
  };
  for (const auto& c : refused) {
    // Confirms the case really is unreadable, then that it is refused.
    EXPECT_FALSE(decode_catalog_payload(encode_catalog_payload(c.rec))) << c.name;
    auto st = check_encodable(c.rec);
    ASSERT_FALSE(st) << c.name;
    EXPECT_TRUE(st.error().is_schema(SchemaError::Kind::InvalidDefinition)) << c.name;
  }

  const Case accepted[] = {
      {"full record", full_create_record()},
      {"limits exactly", with([&](CC& c) {
         c.name.assign(1023, 'x');
         c.primary_field = std::string(1023, 'p');
         c.fields.push_back(field(*c.primary_field, deep.inner_type()));
         c.indexes[0].name.assign(1023, 'i');
       })},
      {"no primary", with([](CC& c) { c.primary_field.reset(); })},
  };
  for (const auto& c : accepted) {
    EXPECT_TRUE(check_encodable(c.rec)) << c.name;
    auto back = decode_catalog_payload(encode_catalog_payload(c.rec));
    ASSERT_TRUE(back) << c.name << ": " << back.error().text();
    EXPECT_EQ(*back, c.rec) << c.name;
  }
}

}  // namespace
}  // namespace quelm::catalog::codec
