// CRC-32C (Castagnoli), the checksum of every record in a database image.
//
// The running form is the finished checksum itself, so a checksum computed in
// pieces equals the one computed over the whole: crc32c_append(crc32c(a), b)
// == crc32c(a + b), and crc32c_append(0, b) == crc32c(b).
#pragma once

#include <cstdint>

#include "bytes.h"

namespace quelm::checksum {

uint32_t crc32c(ByteView data);

// Continues a finished checksum `crc` over `data`.
uint32_t crc32c_append(uint32_t crc, ByteView data);

}  // namespace quelm::checksum
