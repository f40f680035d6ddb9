// The superblock: the root that names the latest manifest (and optionally a
// checkpoint). Two slots alternate so that a torn write of one leaves the
// other intact; each is 4096 bytes and carries its own checksum.
//
// Version 1 is written; version 0 (no checkpoint fields, a shorter checksum
// range) is still read.
#pragma once

#include <array>
#include <cstdint>

#include "bytes.h"
#include "error.h"

namespace quelm::superblock {

inline constexpr size_t SUPERBLOCK_LEN = 4096;
inline constexpr std::array<uint8_t, 4> SUPERBLOCK_MAGIC = {'Q', 'S', 'B', '0'};
inline constexpr uint16_t SUPERBLOCK_VERSION = 1;

struct Superblock {
  uint64_t generation = 0;
  uint64_t manifest_offset = 0;  // start of the segment holding the latest manifest
  uint32_t manifest_len = 0;     // that manifest's payload length
  uint8_t flags = 0;
  uint64_t checkpoint_offset = 0;  // 0, with checkpoint_len 0: no checkpoint
  uint32_t checkpoint_len = 0;

  // Always version 1: bytes 0 to 47 under the checksum at 48, zero after.
  std::array<uint8_t, SUPERBLOCK_LEN> encode() const;

  bool operator==(const Superblock&) const = default;
};

// Decodes one slot. Only the version's own checksummed range and its
// checksum are looked at; the rest of the 4096 bytes may hold anything.
Result<Superblock> decode_superblock(ByteView bytes);

}  // namespace quelm::superblock
