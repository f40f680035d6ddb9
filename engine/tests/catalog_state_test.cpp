#include "catalog/state.h"
#include "support/names.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quelm::catalog::state {
namespace {

using CC = CatalogRecordWire::CreateCollection;
using NV = CatalogRecordWire::NewSchemaVersion;

FieldDef top(std::string name, Type::Kind k = Type::Kind::Int64) {
  return FieldDef{FieldPath::single(std::move(name)), Type::primitive(k), {}};
}

CatalogRecordWire create(CollectionId id, std::string name, std::optional<std::string> primary = "id",
                         std::vector<FieldDef> fields = {top("id"), top("v", Type::Kind::String)}) {
  CC c;
  c.collection_id = id;
  c.name = std::move(name);
  c.schema_version = 1;
  c.fields = std::move(fields);
  c.primary_field = std::move(primary);
  return CatalogRecordWire(std::move(c));
}

CatalogRecordWire bump(CollectionId id, uint32_t version, std::vector<FieldDef> fields,
                       std::vector<IndexDef> indexes = {}) {
  return CatalogRecordWire(NV{id, version, std::move(fields), std::move(indexes)});
}

void apply_ok(Catalog& cat, CatalogRecordWire rec) {
  auto st = cat.apply_record(std::move(rec));
  ASSERT_TRUE(st) << st.error().text();
}

// Applies a record that must be refused; checks the error text and that the
// catalog did not change, and that check_record agrees with apply_record.
void expect_refused(Catalog& cat, const CatalogRecordWire& rec, const std::string& want) {
  const auto before_infos = cat.collections();
  const auto before_next = cat.next_id();
  auto checked = cat.check_record(rec);
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().text(), want);
  auto st = cat.apply_record(rec.clone());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), want);
  EXPECT_EQ(cat.collections(), before_infos);
  EXPECT_EQ(cat.next_id(), before_next);
}

TEST(Catalog, NewCatalogIsEmpty) {
  Catalog cat;
  EXPECT_EQ(cat.next_id(), 1u);
  EXPECT_EQ(cat.get(0), nullptr);
  EXPECT_EQ(cat.get(1), nullptr);
  EXPECT_TRUE(cat.collections().empty());
  EXPECT_TRUE(cat.collection_names().empty());
  EXPECT_EQ(cat.lookup_name(""), std::nullopt);
}

TEST(Catalog, CreateCollectionRegistersUnderIdAndName) {
  Catalog cat;
  IndexDef idx{"by_v", FieldPath::single("v"), IndexKind::Unique};
  CC c = std::get<CC>(create(1, "users").entry);
  c.indexes = {idx};
  apply_ok(cat, CatalogRecordWire(c));
  apply_ok(cat, create(2, "orders", std::nullopt));

  EXPECT_EQ(cat.next_id(), 3u);
  const CollectionInfo* users = cat.get(1);
  ASSERT_NE(users, nullptr);
  EXPECT_EQ(*users, (CollectionInfo{"users", c.fields, {idx}, "id", 1, 1}));
  EXPECT_EQ(cat.get(2)->primary_field, std::nullopt);
  EXPECT_EQ(cat.get(3), nullptr);
  EXPECT_EQ(cat.lookup_name("users"), std::optional<CollectionId>(1));
  EXPECT_EQ(cat.lookup_name("orders"), std::optional<CollectionId>(2));
  EXPECT_EQ(cat.lookup_name("Users"), std::nullopt);
}

TEST(Catalog, CreateCollectionChecksInOrder) {
  Catalog cat;
  apply_ok(cat, create(1, "taken"));
  const std::string n1024(1024, 'n');
  struct Case {
    const char* name;
    CatalogRecordWire rec;
    std::string want;
  };
  auto with_version = [](CatalogRecordWire rec, uint32_t v) {
    std::get<CC>(rec.entry).schema_version = v;
    return rec;
  };
  const Case cases[] = {
      {"empty name beats everything", with_version(create(9, ""), 0), "schema error: invalid collection name"},
      {"1024-byte name", create(2, n1024), "schema error: invalid collection name"},
      {"version before id", with_version(create(9, "taken"), 2),
       "schema error: invalid schema version: expected 1, got 2"},
      {"version 0", with_version(create(2, "new"), 0), "schema error: invalid schema version: expected 1, got 0"},
      {"id before name", create(3, "taken"),
       "schema error: unexpected collection id in catalog replay: expected 2, got 3"},
      {"id 1 again", create(1, "new"), "schema error: unexpected collection id in catalog replay: expected 2, got 1"},
      {"duplicate name", create(2, "taken"), "schema error: duplicate collection name: \"taken\""},
      {"primary missing", create(2, "new", "key"), "schema error: primary field \"key\" not found as a top-level field"},
      {"primary only nested",
       create(2, "new", "a", {FieldDef{FieldPath::create({"a", "b"}).value(), Type::primitive(Type::Kind::Bool), {}}}),
       "schema error: primary field \"a\" not found as a top-level field"},
      {"primary empty", create(2, "new", ""), "schema error: primary field \"\" not found as a top-level field"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_refused(cat, c.rec, c.want);
  }
}

TEST(Catalog, NamesAreUsedExactlyAsGiven) {
  Catalog cat;
  apply_ok(cat, create(1, std::string(1023, 'x')));
  apply_ok(cat, create(2, " users "));
  apply_ok(cat, create(3, "users"));
  EXPECT_EQ(cat.get(2)->name, " users ");
  // Lookup trims, so the padded name is reachable only through its id.
  EXPECT_EQ(cat.lookup_name(" users "), std::optional<CollectionId>(3));
}

TEST(Catalog, NewSchemaVersionReplacesFieldsAndIndexes) {
  Catalog cat;
  apply_ok(cat, create(1, "users"));
  std::vector<FieldDef> v2 = {top("id"), top("email", Type::Kind::String)};
  std::vector<IndexDef> idx = {IndexDef{"by_email", FieldPath::single("email"), IndexKind::NonUnique}};
  apply_ok(cat, bump(1, 2, v2, idx));
  apply_ok(cat, bump(1, 3, v2));

  const CollectionInfo* info = cat.get(1);
  EXPECT_EQ(*info, (CollectionInfo{"users", v2, {}, "id", 1, 3}));
  EXPECT_EQ(cat.next_id(), 2u);
  EXPECT_EQ(cat.lookup_name("users"), std::optional<CollectionId>(1));
}

TEST(Catalog, NewSchemaVersionChecksInOrder) {
  Catalog cat;
  apply_ok(cat, create(1, "users"));
  apply_ok(cat, create(2, "legacy", std::nullopt));
  struct Case {
    const char* name;
    CatalogRecordWire rec;
    std::string want;
  };
  const Case cases[] = {
      {"unknown id", bump(3, 9, {}), "schema error: unknown collection id 3"},
      {"id 0", bump(0, 2, {top("id")}), "schema error: unknown collection id 0"},
      {"skipped version", bump(1, 3, {top("id")}), "schema error: invalid schema version: expected 2, got 3"},
      {"same version", bump(1, 1, {top("id")}), "schema error: invalid schema version: expected 2, got 1"},
      {"version before primary", bump(1, 5, {}), "schema error: invalid schema version: expected 2, got 5"},
      {"primary dropped", bump(1, 2, {top("v")}), "schema error: schema update must retain top-level primary field \"id\""},
      {"primary only nested", bump(1, 2, {FieldDef{FieldPath::create({"id", "x"}).value(), Type::primitive(Type::Kind::Bool), {}}}),
       "schema error: schema update must retain top-level primary field \"id\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_refused(cat, c.rec, c.want);
  }
  // Without a primary field any field list is accepted, even an empty one.
  apply_ok(cat, bump(2, 2, {}));
  EXPECT_TRUE(cat.get(2)->fields.empty());
}

TEST(Catalog, CopiesAreIndependent) {
  // A transaction works on a copy and must not disturb the live catalog.
  Catalog live;
  apply_ok(live, create(1, "users"));
  Catalog staged = live;
  apply_ok(staged, create(2, "orders"));
  apply_ok(staged, bump(1, 2, {top("id")}));

  EXPECT_EQ(live.next_id(), 2u);
  EXPECT_EQ(live.get(2), nullptr);
  EXPECT_EQ(live.lookup_name("orders"), std::nullopt);
  EXPECT_EQ(live.get(1)->schema_version, 1u);
  EXPECT_EQ(staged.get(1)->schema_version, 2u);

  live = staged;
  EXPECT_EQ(live.lookup_name("orders"), std::optional<CollectionId>(2));
  EXPECT_EQ(live.get(2)->name, "orders");
}

TEST(Catalog, InfoPointersSurviveLaterCollections) {
  Catalog cat;
  apply_ok(cat, create(1, "first"));
  const CollectionInfo* first = cat.get(1);
  for (CollectionId id = 2; id <= 2000; ++id) apply_ok(cat, create(id, concat("c", id)));
  EXPECT_EQ(first, cat.get(1));
  EXPECT_EQ(first->name, "first");
  EXPECT_EQ(cat.lookup_name("c1500"), std::optional<CollectionId>(1500));
  EXPECT_EQ(cat.get(1500)->name, "c1500");
}

TEST(Catalog, CollectionsByIdAndNamesByBytes) {
  Catalog cat;
  const std::vector<std::string> names = {"b", "a", "\xc3\xa9t\xc3\xa9", "Zeta", "ab", "a b", "A"};
  CollectionId id = 1;
  for (const auto& n : names) apply_ok(cat, create(id++, n));

  auto infos = cat.collections();
  ASSERT_EQ(infos.size(), names.size());
  for (size_t i = 0; i < infos.size(); ++i) {
    EXPECT_EQ(infos[i].id, i + 1);
    EXPECT_EQ(infos[i].name, names[i]);
  }
  EXPECT_EQ(cat.collection_names(),
            (std::vector<std::string>{"A", "Zeta", "a", "a b", "ab", "b", "\xc3\xa9t\xc3\xa9"}));
}

TEST(Catalog, HasTopLevelField) {
  const std::vector<FieldDef> fields = {
      top("id"), FieldDef{FieldPath::create({"addr", "city"}).value(), Type::primitive(Type::Kind::String), {}},
      top("na\xc3\xafve")};
  struct Case {
    std::string_view name;
    bool want;
  };
  const Case cases[] = {{"id", true},   {"addr", false}, {"city", false},         {"ID", false},
                        {"id ", false}, {"", false},     {"na\xc3\xafve", true}, {"na", false}};
  for (const auto& c : cases) EXPECT_EQ(Catalog::has_top_level_field(fields, c.name), c.want) << c.name;
  EXPECT_FALSE(Catalog::has_top_level_field({}, "id"));
}

TEST(CatalogLookup, TrimsUnicodeWhiteSpaceAtBothEnds) {
  Catalog cat;
  apply_ok(cat, create(1, "users"));
  apply_ok(cat, create(2, "my users"));
  apply_ok(cat, create(3, "\xe2\x80\x8busers"));  // leading ZERO WIDTH SPACE, not White_Space
  struct Case {
    std::string query;
    std::optional<CollectionId> want;
  };
  const Case cases[] = {
      {"users", 1},
      {"  users", 1},
      {"users\t\n", 1},
      {"\r\n\v\fusers \t", 1},
      {"\xc2\xa0users\xe3\x80\x80", 1},            // NO-BREAK SPACE, IDEOGRAPHIC SPACE
      {"\xe2\x80\xa8users\xc2\x85", 1},            // LINE SEPARATOR, NEXT LINE
      {" my users ", 2},                           // interior space counts
      {"myusers", std::nullopt},
      {"my  users", std::nullopt},
      {"\xe2\x80\x8busers", 3},
      {" \xe2\x80\x8busers", 3},
      {"users\xe2\x80\x8b", std::nullopt},
      {"", std::nullopt},
      {" \t ", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(cat.lookup_name(c.query), c.want) << quote_text(c.query);
}

TEST(CatalogLookup, TrimWhiteSpaceLeavesMalformedBytesAlone) {
  struct Case {
    std::string_view in;
    std::string_view want;
  };
  const Case cases[] = {
      {"", ""},
      {" \t\n ", ""},
      {"\xc2\xa0", ""},
      {" a b ", "a b"},
      {"\xff users\xff", "\xff users\xff"},
      {" \xff ", "\xff"},
      {"x \xc2", "x \xc2"},           // truncated sequence at the end
      {"\xa0x", "\xa0x"},             // lone continuation byte, not NO-BREAK SPACE
      {"x\xa0", "x\xa0"},
      {"x\x80\xc2\xa0", "x\x80"},     // the space before it is trimmed, the stray byte stays
      {"\xe3\x80\x80\xe3\x80", "\xe3\x80"},
  };
  for (const auto& c : cases) EXPECT_EQ(trim_white_space(c.in), c.want) << quote_text(c.in);
}

TEST(Catalog, VersionOnePayloadMakesCollectionWithoutPrimaryField) {
  Bytes p;
  put_u16(p, 1);
  put_u16(p, 1);
  put_u32(p, 1);
  put_u32(p, 5);
  put_bytes(p, std::string_view("users"));
  put_u32(p, 1);
  put_u32(p, 1);  // fields: one, path ["id"], Int64
  put_u32(p, 1);
  put_u32(p, 2);
  put_bytes(p, std::string_view("id"));
  put_u8(p, 1);
  auto rec = codec::decode_catalog_payload(p);
  ASSERT_TRUE(rec) << rec.error().text();
  Catalog cat;
  apply_ok(cat, std::move(*rec));
  ASSERT_NE(cat.get(1), nullptr);
  EXPECT_EQ(cat.get(1)->primary_field, std::nullopt);
  EXPECT_TRUE(cat.get(1)->fields.at(0).constraints.empty());
  // A later version may then drop any field.
  apply_ok(cat, bump(1, 2, {top("other")}));
}

TEST(Catalog, EncodedRecordsReplayIntoTheSameCatalog) {
  // The log path: every record applied live is encoded, decoded and applied
  // again to a fresh catalog, which must end up equal.
  std::vector<CatalogRecordWire> records = {
      create(1, "users"), create(2, "orders", std::nullopt), bump(1, 2, {top("id"), top("x", Type::Kind::Bool)}),
      bump(2, 2, {}, {IndexDef{"i", FieldPath::single("x"), IndexKind::Unique}}), create(3, "audit")};
  Catalog live;
  Catalog replayed;
  for (const auto& r : records) {
    apply_ok(live, r.clone());
    auto back = codec::decode_catalog_payload(codec::encode_catalog_payload(r));
    ASSERT_TRUE(back) << back.error().text();
    apply_ok(replayed, std::move(*back));
  }
  EXPECT_EQ(replayed.collections(), live.collections());
  EXPECT_EQ(replayed.next_id(), live.next_id());
  EXPECT_EQ(replayed.collection_names(), live.collection_names());
}

}  // namespace
}  // namespace quelm::catalog::state
