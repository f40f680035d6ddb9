#include "publish.h"

#include <algorithm>
#include <array>
#include <limits>

#include "file_format.h"
#include "manifest.h"
#include "segments/header.h"
#include "segments/writer.h"

namespace quelm::publish {

namespace {

using superblock::Superblock;

std::optional<Superblock> read_slot(std::span<const uint8_t> bytes) {
  // A slot that does not decode is simply not a candidate; its fault is not
  // the caller's concern, the other slot (or a fresh start) stands in.
  auto decoded = superblock::decode_superblock(bytes);
  if (!decoded) return std::nullopt;
  return *decoded;
}

}  // namespace

Result<Superblock> append_manifest_and_publish_with_checkpoint(
    storage::Store& store, uint64_t min_offset, std::optional<CheckpointLocation> checkpoint) {
  const uint64_t pos = std::max(QUELM_TRY(store.len()), min_offset);

  const manifest::ManifestV0 m{pos, manifest::MANIFEST_SEGMENT_LEN};
  const auto payload = m.encode();
  segments::writer::SegmentWriter writer(store, pos);
  QUELM_TRY(writer.append(segments::header::SegmentHeader{segments::header::SegmentType::Manifest},
                          payload));

  std::array<uint8_t, file_format::SUPERBLOCK_SLOT_LEN> slot_a{};
  std::array<uint8_t, file_format::SUPERBLOCK_SLOT_LEN> slot_b{};
  QUELM_TRY_VOID(store.read_exact_at(file_format::SUPERBLOCK_A_OFFSET, slot_a));
  QUELM_TRY_VOID(store.read_exact_at(file_format::SUPERBLOCK_B_OFFSET, slot_b));
  const std::optional<Superblock> a = read_slot(slot_a);
  const std::optional<Superblock> b = read_slot(slot_b);

  // Pick the slot to overwrite: the older one, or an invalid one. Equal
  // generations overwrite B, because opening treats A as live on a tie.
  bool write_a = false;
  Superblock carried{};
  if (a && b) {
    write_a = a->generation < b->generation;
    carried = write_a ? *b : *a;
  } else if (a) {
    carried = *a;
  } else if (b) {
    write_a = true;
    carried = *b;
  }
  const uint64_t g = carried.generation;  // zero when neither slot is valid

  Superblock next{};
  next.generation = g == std::numeric_limits<uint64_t>::max() ? g : g + 1;
  next.manifest_offset = pos;
  next.manifest_len = static_cast<uint32_t>(manifest::MANIFEST_V0_LEN);
  next.flags = carried.flags;
  next.checkpoint_offset = carried.checkpoint_offset;
  next.checkpoint_len = carried.checkpoint_len;
  if (checkpoint) {
    next.checkpoint_offset = checkpoint->offset;
    next.checkpoint_len = checkpoint->payload_len;
  }

  const auto encoded = next.encode();
  QUELM_TRY_VOID(store.write_all_at(
      write_a ? file_format::SUPERBLOCK_A_OFFSET : file_format::SUPERBLOCK_B_OFFSET, encoded));
  QUELM_TRY_VOID(store.sync());
  return next;
}

}  // namespace quelm::publish
