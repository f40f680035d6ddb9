// The compact containers behind the engine's big maps: the open-addressing
// table of owned records and the sorted pk sets of non-unique index keys,
// each against a plain model.
#include <algorithm>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "flat_table.h"
#include "pk_set.h"
#include "support/engine_fixtures.h"

namespace quelm {
namespace {

// A record of the table: its key and a value, in one allocation.
struct Entry {
  uint64_t hash;
  uint32_t key_len;
  int value;

  ByteView key() const { return ByteView(bytes_after(this), key_len); }
  static Entry* make(uint64_t hash, ByteView key, int value) {
    Entry* e = make_with_bytes<Entry>(key.size(), Entry{hash, static_cast<uint32_t>(key.size()), value});
    if (!key.empty()) std::memcpy(bytes_after(e), key.data(), key.size());
    return e;
  }
  static void destroy(Entry* e) { destroy_with_bytes(e); }
};

Bytes key_of(uint32_t n) { return Bytes(n % 5, static_cast<uint8_t>(n)); }

// Random puts and takes, with hashes forced into few values now and then so
// that long probe runs form and removals must shift records back across them.
TEST(FlatTable, AgreesWithAMapUnderPutsAndTakes) {
  for (const uint64_t hash_mask : {~uint64_t{0}, uint64_t{3}}) {
    SCOPED_TRACE(hash_mask);
    FlatTable<Entry> table;
    std::map<Bytes, int, testing::ByteLess> model;
    std::mt19937 rng(5);
    auto hash_of = [&](const Bytes& k) { return seeded_hash(ByteView(k)) & hash_mask; };
    for (int step = 0; step < 20000; ++step) {
      // Grow to a few hundred keys, then drain, so the table also shrinks.
      const uint32_t span = step < 10000 ? 400 : 400 - static_cast<uint32_t>((step - 10000) / 25);
      const Bytes key = key_of(static_cast<uint32_t>(rng() % std::max<uint32_t>(span, 1)) * 7 + 1);
      if (rng() % 3 != 0 && step < 10000) {
        Entry* old = table.put(Entry::make(hash_of(key), key, step));
        ASSERT_EQ(old != nullptr, model.contains(key));
        if (old) Entry::destroy(old);
        model[key] = step;
      } else {
        Entry* taken = table.take(hash_of(key), key);
        ASSERT_EQ(taken != nullptr, model.erase(key) == 1);
        if (taken) Entry::destroy(taken);
      }
      ASSERT_EQ(table.size(), model.size());
      if (step % 97 == 0) {
        for (const auto& [k, v] : model) {
          const Entry* e = table.find(hash_of(k), k);
          ASSERT_TRUE(e);
          ASSERT_EQ(e->value, v);
        }
        size_t seen = 0;
        table.for_each([&](const Entry&) { ++seen; });
        ASSERT_EQ(seen, model.size());
      }
    }
    const FlatTable<Entry> copy = table.clone([](const Entry& e) { return Entry::make(e.hash, e.key(), e.value); });
    for (const auto& [k, v] : model) ASSERT_EQ(copy.find(hash_of(k), k)->value, v);
  }
}

std::vector<Bytes> contents(const index::PkSet& set) {
  std::vector<Bytes> out;
  set.for_each([&](ByteView pk) { out.emplace_back(pk.begin(), pk.end()); });
  return out;
}

// Keys of 0 to 40 bytes (across the 15/16-byte line between inline and heap
// keys), inserted and erased at random: the set holds the model's keys, in
// unsigned byte order with a prefix before its extensions.
TEST(PkSet, AgreesWithAnOrderedSet) {
  index::PkSet set;
  std::set<Bytes, testing::ByteLess> model;
  std::mt19937 rng(11);
  for (int step = 0; step < 30000; ++step) {
    Bytes pk(rng() % 41, 0);
    for (uint8_t& byte : pk) byte = static_cast<uint8_t>(rng() % 3 == 0 ? 0xFF : rng() % 4);
    if (rng() % 5 < 3) {
      ASSERT_EQ(set.insert(pk), model.insert(pk).second);
    } else {
      ASSERT_EQ(set.erase(pk), model.erase(pk) == 1);
    }
    ASSERT_EQ(set.size(), model.size());
    ASSERT_EQ(set.contains(pk), model.contains(pk));
    if (step % 1000 == 0) {
      ASSERT_EQ(contents(set), std::vector<Bytes>(model.begin(), model.end()));
    }
  }
  ASSERT_EQ(contents(set), std::vector<Bytes>(model.begin(), model.end()));
  const index::PkSet copy = set;
  EXPECT_EQ(contents(copy), contents(set));
}

// Many keys under one index key, as a low-cardinality index over a large
// collection holds them: filled in random order and emptied again in
// another, in order throughout.
TEST(PkSet, ALargeSetFillsAndEmptiesInOrder) {
  std::vector<Bytes> pks;
  for (uint64_t i = 0; i < 100000; ++i) {
    Bytes pk;
    put_u64(pk, i * 2654435761u);
    pks.push_back(pk);
  }
  std::mt19937 rng(3);
  std::shuffle(pks.begin(), pks.end(), rng);
  index::PkSet set;
  for (const Bytes& pk : pks) ASSERT_TRUE(set.insert(pk));
  std::vector<Bytes> sorted = pks;
  std::sort(sorted.begin(), sorted.end(), testing::ByteLess{});
  ASSERT_EQ(contents(set), sorted);

  std::shuffle(pks.begin(), pks.end(), rng);
  for (size_t i = 0; i < pks.size(); ++i) {
    ASSERT_TRUE(set.erase(pks[i]));
    if (i % 20000 == 0) {
      std::vector<Bytes> left(pks.begin() + static_cast<std::ptrdiff_t>(i) + 1, pks.end());
      std::sort(left.begin(), left.end(), testing::ByteLess{});
      ASSERT_EQ(contents(set), left);
    }
  }
  EXPECT_TRUE(set.empty());
  EXPECT_TRUE(contents(set).empty());
}

}  // namespace
}  // namespace quelm
