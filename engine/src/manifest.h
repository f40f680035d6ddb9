// The manifest: the payload of the Manifest segment a publish appends, which
// the superblock then points at. It names its own segment.
#pragma once

#include <array>
#include <cstdint>

#include "bytes.h"
#include "error.h"

namespace quelm::manifest {

inline constexpr size_t MANIFEST_V0_LEN = 18;
// A whole Manifest segment: 32-byte segment header plus the payload.
inline constexpr uint64_t MANIFEST_SEGMENT_LEN = 32 + MANIFEST_V0_LEN;

struct ManifestV0 {
  uint64_t segment_offset = 0;  // where this manifest's own segment starts
  uint64_t segment_len = 0;     // that whole segment's length

  std::array<uint8_t, MANIFEST_V0_LEN> encode() const;

  bool operator==(const ManifestV0&) const = default;
};

// Bytes after the first 18 are ignored.
Result<ManifestV0> decode_manifest_v0(ByteView bytes);

}  // namespace quelm::manifest
