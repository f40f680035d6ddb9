#include "support/engine_fixtures.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <tuple>
#include <utility>

#include <gtest/gtest.h>

#include "catalog/codec.h"
#include "db/open.h"
#include "segments/reader.h"

namespace quelm::testing {

namespace fs = std::filesystem;
using record::row_value::Row;
using record::row_value::RowValue;
using record::scalar::ScalarValue;
using segments::header::SegmentType;

RowValue i64(int64_t v) { return RowValue::from_scalar(ScalarValue::of_i64(v)); }
RowValue text(std::string s) { return RowValue::from_scalar(ScalarValue::of_string(std::move(s))); }
RowValue obj(record::row_value::Object o) { return RowValue::object(std::move(o)); }
Bytes key_of(int64_t v) { return ScalarValue::of_i64(v).canonical_key_bytes(); }
Bytes key_of(const std::string& s) { return ScalarValue::of_string(s).canonical_key_bytes(); }

bool ByteLess::operator()(const Bytes& a, const Bytes& b) const {
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    if (a[i] != b[i]) return a[i] < b[i];
  }
  return a.size() < b.size();
}

schema::FieldPath path(std::vector<std::string> segments) {
  return schema::FieldPath::create(std::move(segments)).value();
}
schema::IndexDef index_def(std::string name, std::vector<std::string> segments, schema::IndexKind kind) {
  return schema::IndexDef{std::move(name), path(std::move(segments)), kind};
}
schema::IndexDef unique(std::string name, std::string field) {
  return index_def(std::move(name), {std::move(field)}, schema::IndexKind::Unique);
}
schema::IndexDef non_unique(std::string name, std::string field) {
  return index_def(std::move(name), {std::move(field)}, schema::IndexKind::NonUnique);
}

db::Database must(Result<db::Database> db) {
  if (!db) {
    ADD_FAILURE() << db.error().text();
    std::abort();
  }
  return std::move(*db);
}

db::Database memory_db() { return must(db::Database::open_in_memory()); }

db::Database reopen(const db::Database& db) { return must(db::Database::from_snapshot_bytes(db.snapshot_bytes())); }

db::Database keyless_collection_db() {
  LogBuilder log;
  log.frame(1, {{SegmentType::Catalog, catalog::codec::encode_catalog_payload(create_collection(
                                           1, "old", {field("id", I64)}, {}, std::nullopt))}});
  return must(db::open::open_with_store(":memory:", log.store(), false));
}

uint64_t store_len(const db::Database& db) { return db.store().len().value(); }

std::optional<Row> fetch(const db::Database& db, uint32_t collection, int64_t id) {
  Result<std::optional<Row>> r = db.get(collection, ScalarValue::of_i64(id));
  EXPECT_TRUE(r) << r.error().text();
  return r ? *r : std::nullopt;
}

void Untouched::check() const {
  EXPECT_EQ(store_len(db), len);
  EXPECT_EQ(db.next_txn_id(), txn);
}

std::vector<Seg> segments_since(const db::Database& db, uint64_t from) {
  std::vector<Seg> out;
  const std::vector<segments::reader::SegmentMeta> metas = segments::reader::scan_segments(db.store(), from).value();
  for (const auto& meta : metas) {
    out.push_back(Seg{meta.segment_type, segments::reader::read_segment_payload(db.store(), meta).value()});
  }
  return out;
}

std::vector<SegmentType> types(const std::vector<Seg>& segs) {
  std::vector<SegmentType> out;
  for (const Seg& s : segs) out.push_back(s.type);
  return out;
}

std::vector<SegmentType> types_since(const db::Database& db, uint64_t from) {
  return types(segments_since(db, from));
}

std::vector<Bytes> payloads_since(const db::Database& db, uint64_t from, SegmentType type) {
  std::vector<Bytes> out;
  for (Seg& s : segments_since(db, from)) {
    if (s.type == type) out.push_back(std::move(s.payload));
  }
  return out;
}

std::vector<SegmentType> pending_types(const db::Database& db) {
  std::vector<SegmentType> out;
  if (const db::TxnStaging* staging = db.txn_staging()) {
    for (const auto& p : staging->pending.records()) out.push_back(p.head);
  }
  return out;
}

std::vector<index::IndexEntry> all_index_entries(const db::Database& db) {
  std::vector<index::IndexEntry> all;
  for (const auto& info : db.catalog().collections()) {
    for (const schema::IndexDef& def : info.indexes) {
      std::vector<index::IndexEntry> entries = db.indexes().entries_named(info.id, def.name);
      all.insert(all.end(), entries.begin(), entries.end());
    }
  }
  std::sort(all.begin(), all.end(), [](const index::IndexEntry& a, const index::IndexEntry& b) {
    return std::tie(a.collection_id, a.index_name, a.key, a.pk) < std::tie(b.collection_id, b.index_name, b.key, b.pk);
  });
  return all;
}

void expect_same_state(const db::Database& got, const db::Database& want) {
  EXPECT_EQ(got.catalog().collections(), want.catalog().collections());
  EXPECT_EQ(got.catalog().next_id(), want.catalog().next_id());
  EXPECT_TRUE(got.latest() == want.latest()) << "latest rows differ";
  EXPECT_EQ(all_index_entries(got), all_index_entries(want));
}

TempDir::TempDir() {
  std::string tmpl = (fs::temp_directory_path() / "quelm-test-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
  dir_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

std::vector<std::string> TempDir::entries() const {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

Bytes read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_file(const fs::path& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

db::Database open_db(const fs::path& path) {
  Result<db::Database> db = db::Database::open(path.string());
  if (!db) {
    ADD_FAILURE() << "open " << path << ": " << db.error().text();
    std::abort();
  }
  return std::move(*db);
}

}  // namespace quelm::testing
