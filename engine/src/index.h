// Index payloads (the stored form of index changes) and IndexState, the
// in-memory unique and non-unique index maps they are applied to.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "byte_reader.h"
#include "bytes.h"
#include "error.h"
#include "flat_table.h"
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

// One index mutation with borrowed bytes, for appliers that hold the bytes
// already (a payload being replayed).
struct IndexEntryRef {
  uint32_t collection_id = 0;
  std::string_view index_name;
  schema::IndexKind kind = schema::IndexKind::NonUnique;
  IndexOp op = IndexOp::Insert;
  ByteView key;
  ByteView pk;
};
inline IndexEntryRef ref_of(const IndexEntry& e) {
  return IndexEntryRef{e.collection_id, e.index_name, e.kind, e.op, e.key, e.pk};
}

// Versions 1 (every entry an insert) and 2; entries in payload order.
Result<std::vector<IndexEntry>> decode_index_payload(ByteView payload);
// The same, with every name, key and pk borrowed from `payload`.
Result<std::vector<IndexEntryRef>> decode_index_payload_refs(ByteView payload);
// The same into `entries`, emptied first (and left holding anything after a
// failure), so that a caller decoding many payloads reuses one vector.
Status decode_index_payload_refs_into(ByteView payload, std::vector<IndexEntryRef>& entries);

// The unique and non-unique index maps: (collection id, index name) to the
// keys of that index. A unique key holds one pk; a non-unique key the set of
// its pks in ascending byte order. Each key is one record holding its bytes
// (and a unique key's pk) in one allocation; pks of non-unique keys are kept
// in sorted blocks (PkSet).
class IndexState {
 public:
  IndexState();
  ~IndexState();
  IndexState(const IndexState& other);
  IndexState& operator=(const IndexState& other);
  IndexState(IndexState&& other) noexcept;
  IndexState& operator=(IndexState&& other) noexcept;

  // Fails only with SchemaError::UniqueIndexViolation, and then changes nothing.
  Status apply(const IndexEntry& entry) { return apply(ref_of(entry), nullptr); }
  // As above; when the entry changed the maps and `undo` is given, the entry
  // that reverses the change is appended to it. Applied to this state as it
  // stands right after, that entry restores it exactly.
  Status apply(const IndexEntry& entry, std::vector<IndexEntry>* undo) { return apply(ref_of(entry), undo); }
  Status apply(const IndexEntryRef& entry, std::vector<IndexEntry>* undo = nullptr);
  // As apply, telling whether the entry changed the maps (exactly when apply
  // would append an undo entry), for a caller that keeps its own undo record.
  Result<bool> apply_changed(const IndexEntryRef& entry);

  // The pk stored under `key`, or nothing when the index or the key is absent.
  std::optional<Bytes> unique_lookup(uint32_t collection_id, std::string_view index_name,
                                     ByteView key) const;
  // The same pk, borrowed: valid until the state next changes.
  std::optional<ByteView> unique_lookup_view(uint32_t collection_id, std::string_view index_name,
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
  struct UniqueKey;  // a key and its one pk
  struct SharedKey;  // a key and its pks
  using UniqueKeys = FlatTable<UniqueKey>;
  using SharedKeys = FlatTable<SharedKey>;

  struct SlotKey {
    uint32_t collection_id;
    std::string name;
    bool operator==(const SlotKey&) const = default;
  };
  struct SlotRef {
    uint32_t collection_id;
    std::string_view name;
  };
  // Transparent, so lookups hash a borrowed name without copying it.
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
  template <class V>
  using SlotMap = std::unordered_map<SlotKey, V, SlotHash, SlotEq>;

  template <class Keys>
  static Keys& slot_of(SlotMap<Keys>& map, const IndexEntryRef& entry);

  SlotMap<UniqueKeys> unique_;
  SlotMap<SharedKeys> non_unique_;
};

}  // namespace quelm::index
