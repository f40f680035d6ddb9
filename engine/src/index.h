// Index payloads (the stored form of index changes) and IndexState, the
// in-memory unique and non-unique index maps they are applied to.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "byte_reader.h"
#include "bytes.h"
#include "error.h"
#include "schema.h"

namespace quelm::index {

enum class IndexOp : uint8_t { Insert, Delete };

// One index mutation. `key` and `pk` are canonical key bytes of the indexed
// value and of the row's primary key.
struct IndexEntry {
  uint32_t collection_id = 0;
  std::string index_name;
  schema::IndexKind kind = schema::IndexKind::NonUnique;
  IndexOp op = IndexOp::Insert;
  Bytes key;
  Bytes pk;
  bool operator==(const IndexEntry&) const = default;
};

// A short read in an index payload (and in the payloads that embed one).
struct UnexpectedEof {
  static DbError error() { return FormatError::catalog("unexpected eof"); }
};

// Reader of index payloads: a short read fails with InvalidCatalogPayload
// "unexpected eof" and leaves the position unchanged.
using Cursor = ByteReader<UnexpectedEof>;

// Caps the room reserved for entries before they are read, whatever the
// stored count claims.
inline constexpr size_t MAX_INDEX_ENTRY_PREALLOC = 1024;

// Version 2. Every name, key and pk length must fit 32 bits; callers only pass
// values whose record payload was encoded, which enforces that.
Bytes encode_index_payload(const std::vector<IndexEntry>& entries);
// Versions 1 (every entry an insert) and 2; entries in payload order.
Result<std::vector<IndexEntry>> decode_index_payload(ByteView payload);

class IndexState {
 public:
  IndexState() = default;

  // Fails only with SchemaError::UniqueIndexViolation, and then changes nothing.
  Status apply(IndexEntry entry) { return apply(std::move(entry), nullptr); }
  // As above; when the entry changed the maps and `undo` is given, the entry
  // that reverses the change is appended to it. Applied to this state as it
  // stands right after, that entry restores it exactly.
  Status apply(IndexEntry entry, std::vector<IndexEntry>* undo);

  // The pk stored under `key`, or nothing when the index or the key is absent.
  std::optional<Bytes> unique_lookup(uint32_t collection_id, std::string_view index_name,
                                     ByteView key) const;
  // Copies of the key's pks in ascending byte order, or nothing when the index
  // or the key is absent.
  std::optional<std::vector<Bytes>> non_unique_lookup(uint32_t collection_id, std::string_view index_name,
                                                      ByteView key) const;
  // Every entry held under this index name in either map, as Insert
  // entries (unique ones first, keys in no particular order). A schema that
  // takes up a name again uses it to clear what an earlier definition left.
  std::vector<IndexEntry> entries_named(uint32_t collection_id, std::string_view index_name) const;

 private:
  struct SlotKey {
    uint32_t collection_id;
    std::string name;
    bool operator==(const SlotKey&) const = default;
  };
  struct SlotRef {
    uint32_t collection_id;
    std::string_view name;
  };
  // Transparent, so lookups hash a borrowed name or key without copying it.
  struct SlotHash {
    using is_transparent = void;
    size_t operator()(const SlotKey& k) const { return (*this)(SlotRef{k.collection_id, k.name}); }
    size_t operator()(const SlotRef& k) const;
  };
  struct SlotEq {
    using is_transparent = void;
    template <class A, class B>
    bool operator()(const A& a, const B& b) const {
      return a.collection_id == b.collection_id && std::string_view(a.name) == std::string_view(b.name);
    }
  };
  struct BytesHash {
    using is_transparent = void;
    size_t operator()(ByteView b) const { return seeded_hash(b); }
  };
  struct BytesEq {
    using is_transparent = void;
    bool operator()(ByteView a, ByteView b) const {
      return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
    }
  };

  template <class V>
  using KeyMap = std::unordered_map<Bytes, V, BytesHash, BytesEq>;
  template <class V>
  using SlotMap = std::unordered_map<SlotKey, V, SlotHash, SlotEq>;

  SlotMap<KeyMap<Bytes>> unique_;
  // std::set<Bytes> orders by unsigned bytes, a shorter string before its
  // extensions, so lookups return pks in order without sorting.
  SlotMap<KeyMap<std::set<Bytes>>> non_unique_;
};

}  // namespace quelm::index
