#include "manifest.h"

namespace quelm::manifest {

std::array<uint8_t, MANIFEST_V0_LEN> ManifestV0::encode() const {
  std::array<uint8_t, MANIFEST_V0_LEN> out{};
  set_u16(&out[0], 0);
  set_u64(&out[2], segment_offset);
  set_u64(&out[10], segment_len);
  return out;
}

Result<ManifestV0> decode_manifest_v0(ByteView bytes) {
  if (bytes.size() < MANIFEST_V0_LEN) {
    return fail(FormatError::truncated(FormatError::Kind::TruncatedHeader, bytes.size(),
                                       MANIFEST_V0_LEN));
  }
  const uint8_t* p = bytes.data();
  const uint16_t version = get_u16(p);
  if (version != 0) return fail(FormatError::unsupported_version(0, version));
  return ManifestV0{get_u64(p + 2), get_u64(p + 10)};
}

}  // namespace quelm::manifest
