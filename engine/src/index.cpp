#include "index.h"

#include <limits>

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

Result<std::vector<IndexEntry>> decode_index_payload(ByteView payload) {
  Cursor cur(payload);
  if (payload.size() < 2) return eof();
  uint16_t version = QUELM_TRY(cur.take_u16());
  if (version != 1 && version != 2) return fail(FormatError::unsupported_version(0, version));

  uint32_t count = QUELM_TRY(cur.take_u32());
  std::vector<IndexEntry> entries;
  entries.reserve(std::min<size_t>(count, MAX_INDEX_ENTRY_PREALLOC));
  for (uint32_t i = 0; i < count; ++i) {
    IndexEntry e;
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
    e.index_name = std::string(as_text(QUELM_TRY(cur.take_view(name_len))));
    if (!is_valid_utf8(e.index_name)) return invalid("invalid utf-8 in index name");

    uint32_t key_len = QUELM_TRY(cur.take_u32());
    e.key = QUELM_TRY(cur.take_bytes(key_len));
    uint32_t pk_len = QUELM_TRY(cur.take_u32());
    e.pk = QUELM_TRY(cur.take_bytes(pk_len));
    entries.push_back(std::move(e));
  }
  if (!cur.at_end()) return invalid("trailing bytes in index payload");
  return entries;
}

size_t IndexState::SlotHash::operator()(const SlotRef& k) const {
  size_t h = seeded_hash(k.name);
  // Spread the id over the word before mixing, so ids that differ in low bits
  // do not collide for the same name.
  uint64_t id = static_cast<uint64_t>(k.collection_id) * 0x9E3779B97F4A7C15ull;
  return h ^ static_cast<size_t>(id + (h << 6) + (h >> 2));
}

Status IndexState::apply(IndexEntry entry, std::vector<IndexEntry>* undo) {
  // The reverse of a change is the same entry with the other op; it is
  // recorded only when something changed, so undoing never touches what an
  // earlier state already held.
  auto record_undo = [&](const Bytes& key, const Bytes& pk) {
    if (!undo) return;
    undo->push_back(IndexEntry{entry.collection_id, entry.index_name, entry.kind,
                               entry.op == IndexOp::Insert ? IndexOp::Delete : IndexOp::Insert, key, pk});
  };
  SlotRef ref{entry.collection_id, entry.index_name};
  if (entry.kind == schema::IndexKind::Unique) {
    auto slot = unique_.find(ref);
    if (slot == unique_.end()) {
      slot = unique_.emplace(SlotKey{entry.collection_id, entry.index_name}, KeyMap<Bytes>{}).first;
    }
    KeyMap<Bytes>& keys = slot->second;
    if (entry.op == IndexOp::Insert) {
      auto it = keys.find(ByteView(entry.key));
      if (it != keys.end()) {
        if (it->second != entry.pk) return fail(SchemaError::simple(SchemaError::Kind::UniqueIndexViolation));
        return {};
      }
      record_undo(entry.key, entry.pk);
      keys.emplace(std::move(entry.key), std::move(entry.pk));
    } else {
      auto it = keys.find(ByteView(entry.key));
      if (it != keys.end() && it->second == entry.pk) {
        record_undo(entry.key, entry.pk);
        keys.erase(it);
      }
    }
    return {};
  }

  auto slot = non_unique_.find(ref);
  if (slot == non_unique_.end()) {
    slot = non_unique_.emplace(SlotKey{entry.collection_id, entry.index_name}, KeyMap<std::set<Bytes>>{}).first;
  }
  KeyMap<std::set<Bytes>>& keys = slot->second;
  if (entry.op == IndexOp::Insert) {
    auto it = keys.find(ByteView(entry.key));
    if (it == keys.end()) {
      record_undo(entry.key, entry.pk);
      keys[std::move(entry.key)].insert(std::move(entry.pk));
    } else if (!it->second.contains(entry.pk)) {
      record_undo(entry.key, entry.pk);
      it->second.insert(std::move(entry.pk));
    }
  } else {
    auto it = keys.find(ByteView(entry.key));
    if (it != keys.end()) {
      auto member = it->second.find(entry.pk);
      if (member != it->second.end()) {
        record_undo(entry.key, entry.pk);
        it->second.erase(member);
        if (it->second.empty()) keys.erase(it);
      }
    }
  }
  return {};
}

std::optional<Bytes> IndexState::unique_lookup(uint32_t collection_id, std::string_view index_name,
                                               ByteView key) const {
  auto slot = unique_.find(SlotRef{collection_id, index_name});
  if (slot == unique_.end()) return std::nullopt;
  auto it = slot->second.find(key);
  if (it == slot->second.end()) return std::nullopt;
  return it->second;
}

std::optional<std::vector<Bytes>> IndexState::non_unique_lookup(uint32_t collection_id,
                                                                std::string_view index_name,
                                                                ByteView key) const {
  auto slot = non_unique_.find(SlotRef{collection_id, index_name});
  if (slot == non_unique_.end()) return std::nullopt;
  auto it = slot->second.find(key);
  if (it == slot->second.end()) return std::nullopt;
  return std::vector<Bytes>(it->second.begin(), it->second.end());
}

std::vector<IndexEntry> IndexState::entries_named(uint32_t collection_id, std::string_view index_name) const {
  std::vector<IndexEntry> out;
  auto entry = [&](schema::IndexKind kind, const Bytes& key, const Bytes& pk) {
    out.push_back(IndexEntry{collection_id, std::string(index_name), kind, IndexOp::Insert, key, pk});
  };
  if (auto slot = unique_.find(SlotRef{collection_id, index_name}); slot != unique_.end()) {
    for (const auto& [key, pk] : slot->second) entry(schema::IndexKind::Unique, key, pk);
  }
  if (auto slot = non_unique_.find(SlotRef{collection_id, index_name}); slot != non_unique_.end()) {
    for (const auto& [key, pks] : slot->second) {
      for (const Bytes& pk : pks) entry(schema::IndexKind::NonUnique, key, pk);
    }
  }
  return out;
}

}  // namespace quelm::index
