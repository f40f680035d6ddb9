#include "checkpoint.h"
#include "support/names.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

// Records the largest single allocation made while armed, to show that a
// stored count never sizes one.
namespace {
std::atomic<bool> g_tracking{false};
std::atomic<size_t> g_largest{0};
}  // namespace

void* operator new(size_t n) {
  if (g_tracking.load(std::memory_order_relaxed) && n > g_largest.load(std::memory_order_relaxed)) {
    g_largest.store(n, std::memory_order_relaxed);
  }
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
// Out of line, so the compiler does not pair an inlined free() with a call
// to the replaced operator new and warn about it.
__attribute__((noinline)) void operator delete(void* p) noexcept { std::free(p); }
__attribute__((noinline)) void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace quelm::checkpoint {
namespace {


FieldDef field(const char* name, Type::Kind kind) { return FieldDef{FieldPath::single(name), Type(kind), {}}; }

CatalogRecordWire create_users() {
  CatalogRecordWire::CreateCollection c;
  c.collection_id = 1;
  c.name = "users";
  c.schema_version = 1;
  c.fields = {field("id", Type::Kind::String), field("email", Type::Kind::String)};
  c.indexes = {IndexDef{"by_email", FieldPath::single("email"), IndexKind::Unique}};
  c.primary_field = "id";
  return CatalogRecordWire(std::move(c));
}

CatalogRecordWire users_v2() {
  CatalogRecordWire::NewSchemaVersion n;
  n.collection_id = 1;
  n.schema_version = 2;
  n.fields = {field("id", Type::Kind::String), field("email", Type::Kind::String),
              field("age", Type::Kind::Uint64)};
  return CatalogRecordWire(std::move(n));
}

std::vector<IndexEntry> sample_entries() {
  return {
      IndexEntry{1, "by_email", IndexKind::Unique, IndexOp::Insert, Bytes{'a', '@', 'x'}, Bytes{'u', '1'}},
      IndexEntry{1, "by_age", IndexKind::NonUnique, IndexOp::Delete, Bytes{0, 0, 0, 7}, Bytes{'u', '2'}},
  };
}

void put_section(Bytes& out, ByteView b) {
  put_u32(out, static_cast<uint32_t>(b.size()));
  put_bytes(out, b);
}

// Builds a checkpoint payload from its parts, as a writer of the format would.
Bytes checkpoint_bytes(uint64_t replay_from, const std::vector<CatalogRecordWire>& records,
                       const std::vector<Bytes>& rows, const std::vector<IndexEntry>& entries) {
  Bytes out;
  put_u16(out, 0);
  put_u64(out, replay_from);
  put_u32(out, static_cast<uint32_t>(records.size()));
  for (const auto& r : records) put_section(out, catalog::codec::encode_catalog_payload(r));
  put_u32(out, static_cast<uint32_t>(rows.size()));
  for (const auto& r : rows) put_section(out, r);
  put_section(out, index::encode_index_payload(entries));
  return out;
}

// The head of a payload up to and including the catalog count.
Bytes head(uint16_t version, uint64_t replay_from) {
  Bytes out;
  put_u16(out, version);
  put_u64(out, replay_from);
  return out;
}

DbError catalog_fault(const char* detail) { return FormatError::catalog(detail); }

void expect_fault(ByteView bytes, const DbError& want) {
  auto r = decode_checkpoint_payload(bytes);
  ASSERT_FALSE(r.has_value()) << "decoded " << r->catalog_records.size() << " records";
  EXPECT_EQ(r.error(), want) << r.error().text() << " / want " << want.text();
}

TEST(DecodeCheckpoint, SmallestPayloadByteForByte) {
  const uint8_t raw[] = {
      0,    0,                          // version 0
      0x20, 0x20, 0, 0, 0, 0, 0, 0,     // replay_from 8224
      0,    0,    0, 0,                 // no catalog records
      0,    0,    0, 0,                 // no rows
      6,    0,    0, 0,                 // index payload of 6 bytes:
      2,    0,    0, 0, 0, 0,           //   version 2, no entries
  };
  auto r = decode_checkpoint_payload(raw);
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(r->replay_from, 8224u);
  EXPECT_TRUE(r->catalog_records.empty());
  EXPECT_TRUE(r->row_payloads.empty());
  EXPECT_TRUE(r->index_entries.empty());
  EXPECT_EQ(Bytes(std::begin(raw), std::end(raw)), checkpoint_bytes(8224, {}, {}, {}));
}

TEST(DecodeCheckpoint, EveryPartInPayloadOrder) {
  const std::vector<CatalogRecordWire> records = {create_users(), users_v2()};
  // Row payloads are kept as stored, not decoded: even an empty one.
  const std::vector<Bytes> rows = {Bytes{2, 0, 1, 0, 0, 0}, Bytes{}, Bytes(300, 0xAB)};
  const auto entries = sample_entries();
  auto r = decode_checkpoint_payload(checkpoint_bytes(UINT64_MAX, records, rows, entries));
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(r->replay_from, UINT64_MAX);
  EXPECT_EQ(r->catalog_records, records);
  EXPECT_EQ(r->row_payloads, rows);
  EXPECT_EQ(r->index_entries, entries);
}

TEST(DecodeCheckpoint, EveryTruncationIsUnexpectedEof) {
  const Bytes full = checkpoint_bytes(9000, {create_users()}, {Bytes{1, 2, 3}}, sample_entries());
  for (size_t len = 0; len < full.size(); ++len) {
    SCOPED_TRACE(len);
    expect_fault(ByteView(full.data(), len), catalog_fault("unexpected eof"));
  }
}

TEST(DecodeCheckpoint, FaultsInCheckingOrder) {
  const Bytes bad_catalog = {4, 0, 9, 0};  // catalog payload v4 with an unknown entry kind
  const Bytes bad_index = {9, 0, 0, 0, 0, 0};
  const auto catalog_error = catalog::codec::decode_catalog_payload(bad_catalog);
  const auto index_error = index::decode_index_payload(bad_index);
  const auto empty_index_error = index::decode_index_payload(Bytes{});
  ASSERT_FALSE(catalog_error.has_value());
  ASSERT_FALSE(index_error.has_value());
  ASSERT_FALSE(empty_index_error.has_value());

  auto with_tail = [](Bytes b, std::initializer_list<uint32_t> words, ByteView rest = {}) {
    for (uint32_t w : words) put_u32(b, w);
    put_bytes(b, rest);
    return b;
  };
  Bytes trailing = checkpoint_bytes(1, {}, {}, {});
  trailing.push_back(0);
  Bytes v1_short = head(1, 0);
  v1_short.resize(2);
  const struct {
    const char* name;
    Bytes bytes;
    DbError want;
  } cases[] = {
      {"empty", {}, catalog_fault("unexpected eof")},
      {"one byte", {0}, catalog_fault("unexpected eof")},
      {"version 1, before the length check", v1_short, FormatError::unsupported_version(0, 1)},
      {"version 65535", head(0xFFFF, 0), FormatError::unsupported_version(0, 0xFFFF)},
      {"version 0 with 9 bytes", Bytes{0, 0, 1, 2, 3, 4, 5, 6, 7}, catalog_fault("unexpected eof")},
      {"no catalog count", head(0, 0), catalog_fault("unexpected eof")},
      {"catalog record longer than the rest", with_tail(head(0, 0), {1, 100}, Bytes(99, 0)),
       catalog_fault("unexpected eof")},
      {"catalog decoder's fault unchanged", with_tail(head(0, 0), {1, 4}, bad_catalog),
       catalog_error.error()},
      {"row count of four billion, too few bytes", with_tail(head(0, 0), {0, 4000000000u, 1, 7}),
       catalog_fault("unexpected eof")},
      {"no index section", with_tail(head(0, 0), {0, 0}), catalog_fault("unexpected eof")},
      {"index section of length 0", with_tail(head(0, 0), {0, 0, 0}), empty_index_error.error()},
      {"index decoder's fault unchanged", with_tail(head(0, 0), {0, 0, 6}, bad_index),
       index_error.error()},
      {"a byte after the index section", trailing,
       catalog_fault("trailing bytes in checkpoint payload")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_fault(c.bytes, c.want);
  }
  EXPECT_EQ(index_error.error(), DbError(FormatError::unsupported_version(0, 9)));
  EXPECT_EQ(catalog_fault("trailing bytes in checkpoint payload").text(),
            DbError(FormatError::catalog("trailing bytes in checkpoint payload")).text());
}

TEST(DecodeCheckpoint, StoredCountsNeverSizeAnAllocation) {
  const uint32_t counts[] = {4000000000u, UINT32_MAX, 5000};
  for (uint32_t count : counts) {
    SCOPED_TRACE(count);
    Bytes catalog_claim = head(0, 0);
    put_u32(catalog_claim, count);
    Bytes row_claim = head(0, 0);
    put_u32(row_claim, 0);
    put_u32(row_claim, count);
    const struct {
      const Bytes& bytes;
      size_t limit;
    } claims[] = {{catalog_claim, MAX_CHECKPOINT_PREALLOC * sizeof(CatalogRecordWire)},
                  {row_claim, MAX_CHECKPOINT_PREALLOC * sizeof(Bytes)}};
    for (const auto& claim : claims) {
      g_largest = 0;
      g_tracking = true;
      auto r = decode_checkpoint_payload(claim.bytes);
      g_tracking = false;
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), catalog_fault("unexpected eof"));
      EXPECT_LE(g_largest.load(), claim.limit);
    }
  }
}

TEST(CheckpointCursor, ShortTakesFailAndKeepThePosition) {
  const Bytes data = {1, 0, 0, 0, 0xAA, 0xBB};
  Cursor cur(data);
  auto v = cur.take_u32();
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(*v, 1u);
  EXPECT_EQ(cur.take_u32().error(), catalog_fault("unexpected eof"));
  EXPECT_EQ(cur.position(), 4u);
  EXPECT_EQ(cur.take_bytes(3).error(), catalog_fault("unexpected eof"));
  EXPECT_EQ(cur.position(), 4u);
  auto b = cur.take_bytes(2);
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(*b, (Bytes{0xAA, 0xBB}));
  EXPECT_TRUE(cur.at_end());
  auto none = cur.take_bytes(0);
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(cur.take_bytes(SIZE_MAX).error(), catalog_fault("unexpected eof"));
}

}  // namespace
}  // namespace quelm::checkpoint
