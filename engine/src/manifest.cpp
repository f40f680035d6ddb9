#include "manifest.h"

#include "file_format.h"

namespace quelm::manifest {

std::array<uint8_t, MANIFEST_V0_LEN> ManifestV0::encode() const {
  std::array<uint8_t, MANIFEST_V0_LEN> out{};
  set_u16(&out[0], 0);
  set_u64(&out[2], segment_offset);
  set_u64(&out[10], segment_len);
  return out;
}

Result<ManifestV0> decode_manifest_v0(ByteView bytes) {
  // A short manifest is reported with the file header's fault; the format
  // has no variant of its own for it.
  QUELM_TRY_VOID(
      file_format::check_length(bytes, MANIFEST_V0_LEN, FormatError::Kind::TruncatedHeader));
  const uint8_t* p = bytes.data();
  const uint16_t version = get_u16(p);
  if (version != 0) return fail(FormatError::unsupported_version(0, version));
  return ManifestV0{get_u64(p + 2), get_u64(p + 10)};
}

}  // namespace quelm::manifest
