#include "fuzz_support.h"

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <tuple>
#include <type_traits>
#include <vector>

#include "catalog/codec.h"
#include "catalog/state.h"
#include "checksum.h"
#include "file_format.h"
#include "index.h"
#include "superblock.h"
#include "txn.h"

namespace quelm::fuzz {

namespace {

using record::row_value::RowValue;
using segments::header::SegmentType;

void put_raw(std::string& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
}
void put_sized(std::string& out, std::string_view s) {
  put_raw(out, s.size());
  out.append(s);
}

std::string hex_of(std::string_view s) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s.substr(0, 512)) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  if (s.size() > 512) out += "...";
  return out;
}

void fix_superblock(Bytes& image, uint64_t at) {
  if (image.size() < at + superblock::SUPERBLOCK_LEN) return;
  uint8_t* slot = image.data() + at;
  if (!std::equal(superblock::SUPERBLOCK_MAGIC.begin(), superblock::SUPERBLOCK_MAGIC.end(), slot)) return;
  // Version 0 keeps its checksum over bytes 0 to 31 at 32; version 1 over 0
  // to 47 at 48. Other versions have no checksum to fix.
  const uint16_t version = get_u16(slot + 4);
  if (version > 1) return;
  const size_t covered = version == 0 ? 32 : 48;
  set_u32(slot + covered, checksum::crc32c(ByteView(slot, covered)));
}

bool is_marker(SegmentType t) {
  return t == SegmentType::TxnBegin || t == SegmentType::TxnCommit || t == SegmentType::TxnAbort;
}

}  // namespace

void require(bool holds, std::string_view what, std::string_view detail) {
  if (holds) return;
  std::fprintf(stderr, "\nFUZZ PROPERTY BROKEN: %.*s\n%.*s\n", static_cast<int>(what.size()), what.data(),
               static_cast<int>(detail.size()), detail.data());
  std::abort();
}

void walk_segments(ByteView image, const std::function<void(const RawSegment&)>& visit) {
  using segments::header::SEGMENT_HEADER_LEN;
  uint64_t pos = file_format::LOG_START;
  while (pos <= image.size() && image.size() - pos >= SEGMENT_HEADER_LEN) {
    const uint8_t* h = image.data() + pos;
    if (!std::equal(segments::header::SEGMENT_MAGIC.begin(), segments::header::SEGMENT_MAGIC.end(), h)) return;
    const uint16_t type = get_u16(h + 6);
    if (type < 1 || type > 9) return;
    RawSegment seg;
    seg.offset = pos;
    seg.type = static_cast<SegmentType>(type);
    seg.payload_len = get_u64(h + 12);
    const uint64_t room = image.size() - pos - SEGMENT_HEADER_LEN;
    seg.complete = seg.payload_len <= room;
    visit(seg);
    if (!seg.complete) return;
    pos += SEGMENT_HEADER_LEN + seg.payload_len;
  }
}

void fix_checksums(Bytes& image) {
  fix_superblock(image, file_format::SUPERBLOCK_A_OFFSET);
  fix_superblock(image, file_format::SUPERBLOCK_B_OFFSET);
  std::vector<RawSegment> found;
  walk_segments(image, [&](const RawSegment& s) { found.push_back(s); });
  for (const RawSegment& s : found) {
    uint8_t* h = image.data() + s.offset;
    if (s.complete) {
      uint8_t* payload = h + segments::header::SEGMENT_HEADER_LEN;
      if (is_marker(s.type) && s.payload_len == txn::TXN_PAYLOAD_V0_LEN) {
        set_u32(payload + 18, checksum::crc32c(ByteView(payload, 18)));
      }
      set_u32(h + 20, checksum::crc32c(ByteView(payload, s.payload_len)));
    }
    set_u32(h + 28, checksum::crc32c(ByteView(h, 28)));
  }
}

void put_row_value(std::string& out, const RowValue& value, bool none_as_absent) {
  out.push_back(static_cast<char>(value.tag()));
  std::visit(
      [&](const auto& v) {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, bool>) {
          out.push_back(v ? 1 : 0);
        } else if constexpr (std::is_same_v<V, int64_t> || std::is_same_v<V, uint64_t>) {
          put_raw(out, static_cast<uint64_t>(v));
        } else if constexpr (std::is_same_v<V, double>) {
          put_raw(out, std::bit_cast<uint64_t>(v));
        } else if constexpr (std::is_same_v<V, std::string>) {
          put_sized(out, v);
        } else if constexpr (std::is_same_v<V, Bytes>) {
          put_sized(out, as_text(v));
        } else if constexpr (std::is_same_v<V, record::scalar::Uuid>) {
          out.append(reinterpret_cast<const char*>(v.data()), v.size());
        } else if constexpr (std::is_same_v<V, record::scalar::Timestamp>) {
          put_raw(out, static_cast<uint64_t>(v.value));
        } else if constexpr (std::is_same_v<V, record::row_value::List>) {
          put_raw(out, v.size());
          for (const RowValue& item : v) put_row_value(out, item, none_as_absent);
        } else if constexpr (std::is_same_v<V, record::row_value::Object>) {
          size_t shown = 0;
          for (const auto& [name, item] : v) shown += none_as_absent && item.is_none() ? 0 : 1;
          put_raw(out, shown);
          for (const auto& [name, item] : v) {
            if (none_as_absent && item.is_none()) continue;
            put_sized(out, name);
            put_row_value(out, item, none_as_absent);
          }
        }
      },
      value.v);
}

StatePicture picture_of(const db::Database& db, bool as_rewritten) {
  StatePicture p;
  const auto collections = db.catalog().collections();
  p.catalog.emplace_back();
  put_raw(p.catalog.back(), db.catalog().next_id());
  for (const auto& info : collections) {
    catalog::codec::CatalogRecordWire::CreateCollection c;
    c.collection_id = info.id;
    c.name = as_rewritten ? std::string(catalog::state::trim_white_space(info.name)) : info.name;
    c.schema_version = info.schema_version;
    c.fields = info.fields;
    c.indexes = info.indexes;
    c.primary_field = info.primary_field;
    p.catalog.emplace_back(as_text(catalog::codec::encode_catalog_payload(catalog::codec::CatalogRecordWire(std::move(c)))));
  }

  for (const auto& [key, row] : db.latest()) {
    std::string one;
    put_raw(one, key.collection_id);
    put_sized(one, as_text(key.pk));
    put_row_value(one, RowValue::object(row), as_rewritten);
    p.rows.push_back(std::move(one));
  }
  std::sort(p.rows.begin(), p.rows.end());

  for (const auto& info : collections) {
    for (const schema::IndexDef& def : info.indexes) {
      for (const index::IndexEntry& e : db.indexes().entries_named(info.id, def.name)) {
        std::string one;
        put_raw(one, e.collection_id);
        put_sized(one, e.index_name);
        one.push_back(static_cast<char>(e.kind));
        put_sized(one, as_text(e.key));
        put_sized(one, as_text(e.pk));
        p.indexes.push_back(std::move(one));
      }
    }
  }
  // A name defined twice lists its entries twice; the set is what counts.
  std::sort(p.indexes.begin(), p.indexes.end());
  p.indexes.erase(std::unique(p.indexes.begin(), p.indexes.end()), p.indexes.end());
  return p;
}

void require_same(const StatePicture& got, const StatePicture& want, std::string_view what, bool with_indexes) {
  auto same = [&](const std::vector<std::string>& g, const std::vector<std::string>& w, std::string_view part) {
    if (g == w) return;
    size_t i = 0;
    while (i < g.size() && i < w.size() && g[i] == w[i]) ++i;
    auto shown = [&](const std::vector<std::string>& list) {
      return i < list.size() ? hex_of(list[i]) : std::string("(none)");
    };
    require(false, what,
            concat(part, " differ (", g.size(), " entries, expected ", w.size(), "); first difference:\n  got  ",
                   shown(g), "\n  want ", shown(w)));
  };
  same(got.catalog, want.catalog, "the collections");
  same(got.rows, want.rows, "the rows");
  if (with_indexes) same(got.indexes, want.indexes, "the index entries");
}

Bytes record_input(ByteView catalog_payload, ByteView record_payload) {
  Bytes out;
  put_u32(out, static_cast<uint32_t>(catalog_payload.size()));
  put_bytes(out, catalog_payload);
  put_bytes(out, record_payload);
  return out;
}

}  // namespace quelm::fuzz
