#include "index.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <tuple>

#include "support/model_fixtures.h"
#include "support/names.h"

QUELM_TRACK_ALLOCATIONS()

namespace quelm::index {
namespace {


IndexEntry entry(uint32_t cid, std::string name, IndexKind kind, IndexOp op, Bytes key, Bytes pk) {
  return IndexEntry{cid, std::move(name), kind, op, std::move(key), std::move(pk)};
}
IndexEntry uins(Bytes key, Bytes pk) { return entry(1, "u", IndexKind::Unique, IndexOp::Insert, key, pk); }
IndexEntry udel(Bytes key, Bytes pk) { return entry(1, "u", IndexKind::Unique, IndexOp::Delete, key, pk); }
IndexEntry nins(Bytes key, Bytes pk) { return entry(1, "n", IndexKind::NonUnique, IndexOp::Insert, key, pk); }
IndexEntry ndel(Bytes key, Bytes pk) { return entry(1, "n", IndexKind::NonUnique, IndexOp::Delete, key, pk); }

std::string eof_text() { return "format error: invalid catalog payload: unexpected eof"; }

// ---------------------------------------------------------------------------
// Payload codec

TEST(IndexPayload, ExactBytesAndRoundTrip) {
  const std::vector<IndexEntry> entries = {
      entry(0x0102, "by_x", IndexKind::NonUnique, IndexOp::Delete, {0xAA}, {}),
      entry(7, "u", IndexKind::Unique, IndexOp::Insert, {}, {1, 2}),
  };
  const Bytes payload = encode_index_payload(entries);
  const Bytes expected = {
      0x02, 0x00, 2, 0, 0, 0,
      0x02, 0x01, 0, 0, 0x02, 0x02, 4, 0, 0, 0, 'b', 'y', '_', 'x', 1, 0, 0, 0, 0xAA, 0, 0, 0, 0,
      7, 0, 0, 0, 0x01, 0x01, 1, 0, 0, 0, 'u', 0, 0, 0, 0, 2, 0, 0, 0, 1, 2,
  };
  EXPECT_EQ(payload, expected);
  EXPECT_EQ(*decode_index_payload(payload), entries);
  EXPECT_EQ(*decode_index_payload(encode_index_payload({})), std::vector<IndexEntry>{});
}

// One vector decodes payload after payload: each decode empties it first.
TEST(IndexPayload, DecodingIntoAVectorReplacesWhatItHeld) {
  const IndexEntry a = entry(1, "n", IndexKind::Unique, IndexOp::Insert, Bytes{1}, Bytes{2});
  const IndexEntry b = entry(2, "m", IndexKind::NonUnique, IndexOp::Delete, Bytes{3, 4}, Bytes{});
  std::vector<IndexEntryRef> refs;
  for (const std::vector<IndexEntry>& entries : {std::vector<IndexEntry>{a, b}, std::vector<IndexEntry>{b},
                                                 std::vector<IndexEntry>{}, std::vector<IndexEntry>{a}}) {
    const Bytes payload = encode_index_payload(entries);
    ASSERT_TRUE(decode_index_payload_refs_into(payload, refs));
    std::vector<IndexEntry> copied;
    for (const IndexEntryRef& r : refs) {
      copied.push_back(IndexEntry{r.collection_id, std::string(r.index_name), r.kind, r.op,
                                  Bytes(r.key.begin(), r.key.end()), Bytes(r.pk.begin(), r.pk.end())});
    }
    EXPECT_EQ(copied, entries);
  }
}

TEST(IndexPayload, VersionOneEntriesAreInserts) {
  const Bytes v1 = {0x01, 0x00, 2, 0, 0, 0,
                    5, 0, 0, 0, 0x01, 1, 0, 0, 0, 'a', 1, 0, 0, 0, 0x10, 1, 0, 0, 0, 0x20,
                    6, 0, 0, 0, 0x02, 1, 0, 0, 0, 'b', 0, 0, 0, 0, 0, 0, 0, 0};
  auto entries = decode_index_payload(v1);
  ASSERT_TRUE(entries.has_value()) << entries.error().text();
  EXPECT_EQ(*entries, (std::vector<IndexEntry>{
                          entry(5, "a", IndexKind::Unique, IndexOp::Insert, {0x10}, {0x20}),
                          entry(6, "b", IndexKind::NonUnique, IndexOp::Insert, {}, {}),
                      }));
}

TEST(IndexPayload, DecodeFaults) {
  const Bytes good = encode_index_payload({entry(1, "ix", IndexKind::Unique, IndexOp::Insert, {9}, {8})});
  auto with = [](Bytes b, size_t at, uint8_t v) {
    b[at] = v;
    return b;
  };
  const size_t kind_at = 6 + 4, op_at = kind_at + 1, name_at = op_at + 1;
  struct Case {
    const char* what;
    Bytes input;
    std::string error;
  };
  const std::string prefix = "format error: invalid catalog payload: ";
  const Case cases[] = {
      {"empty", {}, eof_text()},
      {"one byte", {0x02}, eof_text()},
      {"version 0", {0x00, 0x00}, "format error: unsupported format version 0.0"},
      {"version 65535", {0xFF, 0xFF, 0, 0, 0, 0}, "format error: unsupported format version 0.65535"},
      {"version 3", with(good, 0, 3), "format error: unsupported format version 0.3"},
      {"kind 3", with(good, kind_at, 3), prefix + "unknown index kind tag 3"},
      {"kind 0", with(good, kind_at, 0), prefix + "unknown index kind tag 0"},
      {"op 0", with(good, op_at, 0), prefix + "unknown index op tag 0"},
      {"op 200", with(good, op_at, 200), prefix + "unknown index op tag 200"},
      {"empty name", {0x02, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 1, 0, 0, 0, 0}, prefix + "empty index name"},
      {"name not utf-8", with(good, name_at + 4, 0xFF), prefix + "invalid utf-8 in index name"},
      {"name length past end", with(good, name_at, 200), eof_text()},
      {"trailing byte", [&] { Bytes b = good; b.push_back(0); return b; }(), prefix + "trailing bytes in index payload"},
      {"count too high", with(good, 2, 2), eof_text()},
  };
  for (const auto& c : cases) {
    auto r = decode_index_payload(c.input);
    ASSERT_FALSE(r.has_value()) << c.what;
    EXPECT_EQ(r.error().text(), c.error) << c.what;
  }
}

TEST(IndexPayload, EveryCutShortPayloadIsUnexpectedEof) {
  const Bytes good = encode_index_payload({entry(1, "ix", IndexKind::Unique, IndexOp::Insert, {9, 9}, {8}),
                                           entry(2, "iy", IndexKind::NonUnique, IndexOp::Delete, {}, {7, 7})});
  for (size_t n = 0; n < good.size(); ++n) {
    auto r = decode_index_payload(Bytes(good.begin(), good.begin() + n));
    ASSERT_FALSE(r.has_value()) << n;
    EXPECT_EQ(r.error().text(), eof_text()) << n;
  }
}

TEST(IndexPayload, HugeCountDoesNotSizeTheReservation) {
  const Bytes in = {0x02, 0x00, 0x00, 0x28, 0x6B, 0xEE, 1, 0};  // 4,000,000,000 entries, 2 bytes
  Result<std::vector<IndexEntry>> r;
  const size_t largest = testing::model::largest_allocation_during([&] { r = decode_index_payload(in); });
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), eof_text());
  EXPECT_GT(largest, 0u);
  EXPECT_LE(largest, MAX_INDEX_ENTRY_PREALLOC * sizeof(IndexEntry));
}

TEST(IndexCursor, ShortReadKeepsPosition) {
  const Bytes in = {1, 2, 3};
  Cursor cur(in, 1);
  auto r = cur.take_u32();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), eof_text());
  EXPECT_FALSE(cur.take_bytes(3).has_value());
  EXPECT_EQ(cur.position(), 1u);
  EXPECT_EQ(*cur.take_bytes(2), (Bytes{2, 3}));
  EXPECT_TRUE(cur.at_end());
}

// ---------------------------------------------------------------------------
// IndexState

TEST(IndexState, UniqueInsertKeepsTheFirstPk) {
  IndexState s;
  ASSERT_TRUE(s.apply(uins({1}, {10})));
  ASSERT_TRUE(s.apply(uins({1}, {10})));  // same pk again: no change, no fault
  auto clash = s.apply(uins({1}, {11}));
  ASSERT_FALSE(clash.has_value());
  EXPECT_TRUE(clash.error().is_schema(SchemaError::Kind::UniqueIndexViolation));
  EXPECT_EQ(clash.error().text(), "schema error: unique index violation");
  EXPECT_EQ(s.unique_lookup(1, "u", Bytes{1}), Bytes{10});
}

TEST(IndexState, UniqueDeleteNeedsTheStoredPk) {
  IndexState s;
  ASSERT_TRUE(s.apply(uins({1}, {10})));
  ASSERT_TRUE(s.apply(udel({1}, {11})));
  EXPECT_EQ(s.unique_lookup(1, "u", Bytes{1}), Bytes{10});
  ASSERT_TRUE(s.apply(udel({2}, {10})));  // absent key
  ASSERT_TRUE(s.apply(udel({1}, {10})));
  EXPECT_EQ(s.unique_lookup(1, "u", Bytes{1}), std::nullopt);
  // The key is free again for another pk.
  ASSERT_TRUE(s.apply(uins({1}, {11})));
  EXPECT_EQ(s.unique_lookup(1, "u", Bytes{1}), Bytes{11});
}

TEST(IndexState, NonUniquePksInByteOrder) {
  IndexState s;
  for (Bytes pk : {Bytes{0x02}, Bytes{0x01}, Bytes{0x01, 0x00}, Bytes{0x01}}) ASSERT_TRUE(s.apply(nins({5}, pk)));
  EXPECT_EQ(s.non_unique_lookup(1, "n", Bytes{5}), (std::vector<Bytes>{{0x01}, {0x01, 0x00}, {0x02}}));

  ASSERT_TRUE(s.apply(ndel({5}, {0x09})));  // absent pk
  ASSERT_TRUE(s.apply(ndel({6}, {0x01})));  // absent key
  for (Bytes pk : {Bytes{0x02}, Bytes{0x01}, Bytes{0x01, 0x00}}) ASSERT_TRUE(s.apply(ndel({5}, pk)));
  EXPECT_EQ(s.non_unique_lookup(1, "n", Bytes{5}), std::nullopt);
}

TEST(IndexState, SlotsAreKeptApart) {
  IndexState s;
  ASSERT_TRUE(s.apply(entry(1, "ix", IndexKind::Unique, IndexOp::Insert, {1}, {10})));
  // Same key in another collection, another index, or the other kind's map.
  ASSERT_TRUE(s.apply(entry(2, "ix", IndexKind::Unique, IndexOp::Insert, {1}, {20})));
  ASSERT_TRUE(s.apply(entry(1, "iy", IndexKind::Unique, IndexOp::Insert, {1}, {30})));
  ASSERT_TRUE(s.apply(entry(1, "ix", IndexKind::NonUnique, IndexOp::Insert, {1}, {40})));
  EXPECT_EQ(s.unique_lookup(1, "ix", Bytes{1}), Bytes{10});
  EXPECT_EQ(s.unique_lookup(2, "ix", Bytes{1}), Bytes{20});
  EXPECT_EQ(s.unique_lookup(1, "iy", Bytes{1}), Bytes{30});
  EXPECT_EQ(s.non_unique_lookup(1, "ix", Bytes{1}), std::vector<Bytes>{{40}});
  EXPECT_EQ(s.unique_lookup(3, "ix", Bytes{1}), std::nullopt);
  EXPECT_EQ(s.non_unique_lookup(2, "ix", Bytes{1}), std::nullopt);
  // Keys differing only by a trailing zero are different keys.
  EXPECT_EQ(s.unique_lookup(1, "ix", Bytes{1, 0}), std::nullopt);
}

TEST(IndexState, CopiesAreIndependent) {
  IndexState live;
  ASSERT_TRUE(live.apply(uins({1}, {10})));
  ASSERT_TRUE(live.apply(nins({2}, {20})));
  IndexState staged = live;
  ASSERT_TRUE(staged.apply(udel({1}, {10})));
  ASSERT_TRUE(staged.apply(nins({2}, {21})));
  EXPECT_EQ(live.unique_lookup(1, "u", Bytes{1}), Bytes{10});
  EXPECT_EQ(live.non_unique_lookup(1, "n", Bytes{2}), std::vector<Bytes>{{20}});
  EXPECT_EQ(staged.unique_lookup(1, "u", Bytes{1}), std::nullopt);
  EXPECT_EQ(staged.non_unique_lookup(1, "n", Bytes{2}), (std::vector<Bytes>{{20}, {21}}));
}

// Random entries against a plain ordered-map model of the same rules.
TEST(IndexState, AgreesWithAModelUnderRandomEntries) {
  using Slot = std::tuple<bool, uint32_t, std::string>;  // unique?, collection, name
  std::map<Slot, std::map<Bytes, Bytes, testing::ByteLess>> unique_model;
  std::map<Slot, std::map<Bytes, std::set<Bytes, testing::ByteLess>, testing::ByteLess>> non_unique_model;
  const std::vector<Bytes> values = {{}, {0x00}, {0x01}, {0x01, 0x00}, {0x02}, {0xFF}};
  const std::vector<std::string> names = {"a", "b"};

  IndexState s;
  std::mt19937 rng(1234);
  for (int step = 0; step < 4000; ++step) {
    IndexEntry e = entry(1 + rng() % 2, names[rng() % 2], rng() % 2 ? IndexKind::Unique : IndexKind::NonUnique,
                         rng() % 3 ? IndexOp::Insert : IndexOp::Delete, values[rng() % values.size()],
                         values[rng() % values.size()]);
    bool unique = e.kind == IndexKind::Unique;
    Slot slot{unique, e.collection_id, e.index_name};
    bool model_ok = true;
    if (unique) {
      auto& keys = unique_model[slot];
      auto it = keys.find(e.key);
      if (e.op == IndexOp::Insert) {
        if (it == keys.end()) keys[e.key] = e.pk;
        else model_ok = it->second == e.pk;
      } else if (it != keys.end() && it->second == e.pk) {
        keys.erase(it);
      }
    } else {
      auto& keys = non_unique_model[slot];
      if (e.op == IndexOp::Insert) {
        keys[e.key].insert(e.pk);
      } else if (auto it = keys.find(e.key); it != keys.end()) {
        it->second.erase(e.pk);
        if (it->second.empty()) keys.erase(it);
      }
    }
    ASSERT_EQ(s.apply(e).has_value(), model_ok) << step;
  }

  for (bool unique : {true, false}) {
    for (uint32_t cid : {1u, 2u}) {
      for (const auto& name : names) {
        for (const auto& key : values) {
          Slot slot{unique, cid, name};
          if (unique) {
            std::optional<Bytes> want;
            if (auto it = unique_model[slot].find(key); it != unique_model[slot].end()) want = it->second;
            EXPECT_EQ(s.unique_lookup(cid, name, key), want);
          } else {
            std::optional<std::vector<Bytes>> want;
            if (auto it = non_unique_model[slot].find(key); it != non_unique_model[slot].end())
              want = std::vector<Bytes>(it->second.begin(), it->second.end());
            EXPECT_EQ(s.non_unique_lookup(cid, name, key), want);
          }
        }
      }
    }
  }
}

// Every change an entry makes is reported by the entry that reverses it, and
// nothing else: applied newest first, those entries bring back exactly the
// state before a batch, whatever the batch held (refused entries, no-ops,
// repeats).
TEST(IndexState, UndoEntriesRestoreTheStateBeforeABatch) {
  const std::vector<Bytes> values = {{}, {0x00}, {0x01}, {0x01, 0x00}, {0xFF}};
  const std::vector<std::string> names = {"a", "b"};
  auto random_entry = [&](std::mt19937& rng) {
    return entry(1, names[rng() % 2], rng() % 2 ? IndexKind::Unique : IndexKind::NonUnique,
                 rng() % 2 ? IndexOp::Insert : IndexOp::Delete, values[rng() % values.size()],
                 values[rng() % values.size()]);
  };
  auto every_lookup = [&](const IndexState& s) {
    std::vector<std::pair<std::optional<Bytes>, std::optional<std::vector<Bytes>>>> out;
    for (const auto& name : names) {
      for (const auto& key : values) out.emplace_back(s.unique_lookup(1, name, key), s.non_unique_lookup(1, name, key));
    }
    return out;
  };

  // `handed` gets the same entries through apply_changed, which must report
  // a change exactly where apply records an undo entry.
  std::mt19937 rng(99);
  IndexState s;
  IndexState handed;
  for (int round = 0; round < 300; ++round) {
    for (int i = 0; i < 3; ++i) {
      const IndexEntry e = random_entry(rng);
      (void)s.apply(e);
      (void)handed.apply(e);
    }
    const auto before = every_lookup(s);
    std::vector<IndexEntry> undo;
    size_t changes = 0;
    for (int i = 0; i < 6; ++i) {
      const size_t had = undo.size();
      const IndexEntry e = random_entry(rng);
      Status applied = s.apply(e, &undo);
      const Result<bool> changed = handed.apply_changed(ref_of(e));
      ASSERT_EQ(changed.has_value(), applied.has_value());
      if (changed) {
        ASSERT_EQ(*changed, undo.size() > had);
      }
      ASSERT_LE(undo.size(), had + 1);
      if (!applied) {
        ASSERT_EQ(undo.size(), had) << "a refused entry changes nothing";
      }
      changes += undo.size() - had;
    }
    for (auto it = undo.rbegin(); it != undo.rend(); ++it) {
      ASSERT_TRUE(handed.apply(*it));
      ASSERT_TRUE(s.apply(std::move(*it)));
    }
    ASSERT_EQ(every_lookup(s), before) << round << " after undoing " << changes << " changes";
    ASSERT_EQ(every_lookup(handed), before);
  }
}

}  // namespace
}  // namespace quelm::index
