#include "index.h"

#include <cstring>
#include <limits>

#include "pk_set.h"

namespace quelm::index {

namespace {

constexpr uint16_t kPayloadVersion = 2;

// The byte of each op (version 2 and later).
enum class OpByte : uint8_t { Insert = 1, Delete = 2 };

std::unexpected<DbError> invalid(std::string detail) { return fail(FormatError::catalog(std::move(detail))); }
std::unexpected<DbError> eof() { return fail(UnexpectedEof::error()); }

void put_len(Bytes& out, size_t n) {
  // A longer value cannot be represented; writing a wrong length would make
  // the rest of the payload unreadable.
  QUELM_INVARIANT(n <= std::numeric_limits<uint32_t>::max(), "index payload value too long for its length");
  put_u32(out, static_cast<uint32_t>(n));
}

}  // namespace

Bytes encode_index_payload(const std::vector<IndexEntry>& entries) {
  size_t size = 2 + 4;
  for (const auto& e : entries) size += 4 + 1 + 1 + 12 + e.index_name.size() + e.key.size() + e.pk.size();
  Bytes out;
  out.reserve(size);
  put_u16(out, kPayloadVersion);
  put_len(out, entries.size());
  for (const auto& e : entries) {
    put_u32(out, e.collection_id);
    put_u8(out, schema::index_kind_byte(e.kind));
    put_u8(out, static_cast<uint8_t>(e.op == IndexOp::Insert ? OpByte::Insert : OpByte::Delete));
    put_len(out, e.index_name.size());
    put_bytes(out, std::string_view(e.index_name));
    put_len(out, e.key.size());
    put_bytes(out, ByteView(e.key));
    put_len(out, e.pk.size());
    put_bytes(out, ByteView(e.pk));
  }
  return out;
}

Result<std::vector<IndexEntryRef>> decode_index_payload_refs(ByteView payload) {
  std::vector<IndexEntryRef> entries;
  QUELM_TRY_VOID(decode_index_payload_refs_into(payload, entries));
  return entries;
}

Status decode_index_payload_refs_into(ByteView payload, std::vector<IndexEntryRef>& entries) {
  entries.clear();
  Cursor cur(payload);
  if (payload.size() < 2) return eof();
  uint16_t version = QUELM_TRY(cur.take_u16());
  if (version != 1 && version != 2) return fail(FormatError::unsupported_version(0, version));

  uint32_t count = QUELM_TRY(cur.take_u32());
  entries.reserve(std::min<size_t>(count, MAX_INDEX_ENTRY_PREALLOC));
  for (uint32_t i = 0; i < count; ++i) {
    IndexEntryRef e;
    e.collection_id = QUELM_TRY(cur.take_u32());

    uint8_t kind_byte = QUELM_TRY(cur.take_u8());
    std::optional<schema::IndexKind> kind = schema::index_kind_from_byte(kind_byte);
    if (!kind) return invalid(concat("unknown index kind tag ", kind_byte));
    e.kind = *kind;

    e.op = IndexOp::Insert;
    if (version == 2) {
      uint8_t op = QUELM_TRY(cur.take_u8());
      switch (static_cast<OpByte>(op)) {
        case OpByte::Insert: e.op = IndexOp::Insert; break;
        case OpByte::Delete: e.op = IndexOp::Delete; break;
        default: return invalid(concat("unknown index op tag ", op));
      }
    }

    uint32_t name_len = QUELM_TRY(cur.take_u32());
    if (name_len == 0) return invalid("empty index name");
    e.index_name = as_text(QUELM_TRY(cur.take_view(name_len)));
    if (!is_valid_utf8(e.index_name)) return invalid("invalid utf-8 in index name");

    uint32_t key_len = QUELM_TRY(cur.take_u32());
    e.key = QUELM_TRY(cur.take_view(key_len));
    uint32_t pk_len = QUELM_TRY(cur.take_u32());
    e.pk = QUELM_TRY(cur.take_view(pk_len));
    entries.push_back(e);
  }
  if (!cur.at_end()) return invalid("trailing bytes in index payload");
  return {};
}

Result<std::vector<IndexEntry>> decode_index_payload(ByteView payload) {
  const std::vector<IndexEntryRef> refs = QUELM_TRY(decode_index_payload_refs(payload));
  std::vector<IndexEntry> entries;
  entries.reserve(refs.size());
  for (const IndexEntryRef& r : refs) {
    entries.push_back(IndexEntry{r.collection_id, std::string(r.index_name), r.kind, r.op,
                                 Bytes(r.key.begin(), r.key.end()), Bytes(r.pk.begin(), r.pk.end())});
  }
  return entries;
}

size_t IndexState::SlotHash::operator()(const SlotRef& k) const {
  size_t h = seeded_hash(k.name);
  // Spread the id over the word before mixing, so ids that differ in low bits
  // do not collide for the same name.
  uint64_t id = static_cast<uint64_t>(k.collection_id) * 0x9E3779B97F4A7C15ull;
  return h ^ static_cast<size_t>(id + (h << 6) + (h >> 2));
}

// ---- the records ------------------------------------------------------------

struct IndexState::UniqueKey {
  uint64_t hash;
  uint32_t key_len;
  uint32_t pk_len;

  ByteView key() const { return ByteView(bytes_after(this), key_len); }
  ByteView pk() const { return ByteView(bytes_after(this) + key_len, pk_len); }

  static UniqueKey* make(uint64_t hash, ByteView key, ByteView pk) {
    auto* k = make_with_bytes<UniqueKey>(key.size() + pk.size(), UniqueKey{hash, static_cast<uint32_t>(key.size()),
                                                                          static_cast<uint32_t>(pk.size())});
    if (!key.empty()) std::memcpy(bytes_after(k), key.data(), key.size());
    if (!pk.empty()) std::memcpy(bytes_after(k) + key.size(), pk.data(), pk.size());
    return k;
  }
  static void destroy(UniqueKey* k) { destroy_with_bytes(k); }
};

struct IndexState::SharedKey {
  uint64_t hash;
  PkSet pks;
  uint32_t key_len;

  ByteView key() const { return ByteView(bytes_after(this), key_len); }

  static SharedKey* make(uint64_t hash, ByteView key) {
    auto* k = make_with_bytes<SharedKey>(key.size(), SharedKey{hash, PkSet{}, static_cast<uint32_t>(key.size())});
    if (!key.empty()) std::memcpy(bytes_after(k), key.data(), key.size());
    return k;
  }
  static void destroy(SharedKey* k) { destroy_with_bytes(k); }
};

namespace {

// Lengths above 32 bits never reach the maps: every key and pk was encoded
// in a payload with 32-bit lengths first.
void check_lengths(const IndexEntryRef& e) {
  QUELM_INVARIANT(e.key.size() <= UINT32_MAX && e.pk.size() <= UINT32_MAX, "index key or pk too long");
}

}  // namespace

IndexState::IndexState() = default;
IndexState::~IndexState() = default;
IndexState::IndexState(IndexState&& other) noexcept = default;
IndexState& IndexState::operator=(IndexState&& other) noexcept = default;

IndexState::IndexState(const IndexState& other) {
  for (const auto& [slot, keys] : other.unique_) {
    unique_.emplace(slot, keys.clone([](const UniqueKey& k) { return UniqueKey::make(k.hash, k.key(), k.pk()); }));
  }
  for (const auto& [slot, keys] : other.non_unique_) {
    non_unique_.emplace(slot, keys.clone([](const SharedKey& k) {
      SharedKey* copy = SharedKey::make(k.hash, k.key());
      copy->pks = k.pks;
      return copy;
    }));
  }
}

IndexState& IndexState::operator=(const IndexState& other) {
  if (this != &other) *this = IndexState(other);
  return *this;
}

template <class Keys>
Keys& IndexState::slot_of(SlotMap<Keys>& map, const IndexEntryRef& entry) {
  auto slot = map.find(SlotRef{entry.collection_id, entry.index_name});
  if (slot == map.end()) slot = map.emplace(SlotKey{entry.collection_id, std::string(entry.index_name)}, Keys{}).first;
  return slot->second;
}

// The reverse of a change is the same entry with the other op; it is
// recorded only when something changed, so undoing never touches what an
// earlier state already held.
Status IndexState::apply(const IndexEntryRef& entry, std::vector<IndexEntry>* undo) {
  const bool changed = QUELM_TRY(apply_changed(entry));
  if (changed && undo) {
    undo->push_back(IndexEntry{entry.collection_id, std::string(entry.index_name), entry.kind,
                               entry.op == IndexOp::Insert ? IndexOp::Delete : IndexOp::Insert,
                               Bytes(entry.key.begin(), entry.key.end()), Bytes(entry.pk.begin(), entry.pk.end())});
  }
  return {};
}

Result<bool> IndexState::apply_changed(const IndexEntryRef& entry) {
  check_lengths(entry);
  const uint64_t hash = seeded_hash(entry.key);

  if (entry.kind == schema::IndexKind::Unique) {
    UniqueKeys& keys = slot_of(unique_, entry);
    if (entry.op == IndexOp::Insert) {
      if (const UniqueKey* held = keys.find(hash, entry.key)) {
        if (!same_bytes(held->pk(), entry.pk)) return fail(SchemaError::simple(SchemaError::Kind::UniqueIndexViolation));
        return false;
      }
      UniqueKey* displaced = keys.put(UniqueKey::make(hash, entry.key, entry.pk));
      QUELM_INVARIANT(displaced == nullptr, "unique key displaced on insert");
      return true;
    }
    const UniqueKey* held = keys.find(hash, entry.key);
    if (held == nullptr || !same_bytes(held->pk(), entry.pk)) return false;
    UniqueKey::destroy(keys.take(hash, entry.key));
    return true;
  }

  SharedKeys& keys = slot_of(non_unique_, entry);
  SharedKey* held = keys.find(hash, entry.key);
  if (entry.op == IndexOp::Insert) {
    if (held == nullptr) {
      held = SharedKey::make(hash, entry.key);
      SharedKey* displaced = keys.put(held);
      QUELM_INVARIANT(displaced == nullptr, "index key displaced on insert");
    }
    return held->pks.insert(entry.pk);
  }
  if (held == nullptr || !held->pks.erase(entry.pk)) return false;
  if (held->pks.empty()) SharedKey::destroy(keys.take(hash, entry.key));
  return true;
}

std::optional<Bytes> IndexState::unique_lookup(uint32_t collection_id, std::string_view index_name,
                                               ByteView key) const {
  const std::optional<ByteView> held = unique_lookup_view(collection_id, index_name, key);
  if (!held) return std::nullopt;
  return Bytes(held->begin(), held->end());
}

std::optional<ByteView> IndexState::unique_lookup_view(uint32_t collection_id, std::string_view index_name,
                                                      ByteView key) const {
  auto slot = unique_.find(SlotRef{collection_id, index_name});
  if (slot == unique_.end()) return std::nullopt;
  const UniqueKey* held = slot->second.find(seeded_hash(key), key);
  if (held == nullptr) return std::nullopt;
  return held->pk();
}

std::optional<std::vector<Bytes>> IndexState::non_unique_lookup(uint32_t collection_id,
                                                                std::string_view index_name,
                                                                ByteView key) const {
  auto slot = non_unique_.find(SlotRef{collection_id, index_name});
  if (slot == non_unique_.end()) return std::nullopt;
  const SharedKey* held = slot->second.find(seeded_hash(key), key);
  if (held == nullptr) return std::nullopt;
  std::vector<Bytes> pks;
  pks.reserve(held->pks.size());
  held->pks.for_each([&](ByteView pk) { pks.emplace_back(pk.begin(), pk.end()); });
  return pks;
}

std::vector<IndexEntry> IndexState::entries_named(uint32_t collection_id, std::string_view index_name) const {
  std::vector<IndexEntry> out;
  auto entry = [&](schema::IndexKind kind, ByteView key, ByteView pk) {
    out.push_back(IndexEntry{collection_id, std::string(index_name), kind, IndexOp::Insert,
                             Bytes(key.begin(), key.end()), Bytes(pk.begin(), pk.end())});
  };
  if (auto slot = unique_.find(SlotRef{collection_id, index_name}); slot != unique_.end()) {
    slot->second.for_each([&](const UniqueKey& k) { entry(schema::IndexKind::Unique, k.key(), k.pk()); });
  }
  if (auto slot = non_unique_.find(SlotRef{collection_id, index_name}); slot != non_unique_.end()) {
    slot->second.for_each([&](const SharedKey& k) {
      k.pks.for_each([&](ByteView pk) { entry(schema::IndexKind::NonUnique, k.key(), pk); });
    });
  }
  return out;
}

}  // namespace quelm::index
