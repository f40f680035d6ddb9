#include "checksum.h"

#include <isa-l/crc.h>

#include <algorithm>
#include <climits>
#include <cstddef>

namespace quelm::checksum {

uint32_t crc32c_append(uint32_t crc, ByteView data) {
  // The library keeps the register un-inverted between calls; undo the final
  // inversion of the finished value to resume, and redo it at the end. It
  // picks the CPU instruction or its table once, at load time.
  uint32_t reg = ~crc;
  const uint8_t* p = data.data();
  size_t left = data.size();
  // Its length parameter is an int; feed longer inputs in pieces.
  constexpr size_t kChunk = static_cast<size_t>(INT_MAX);
  while (left > 0) {
    size_t n = std::min(left, kChunk);
    reg = crc32_iscsi(const_cast<unsigned char*>(p), static_cast<int>(n), reg);
    p += n;
    left -= n;
  }
  return ~reg;
}

uint32_t crc32c(ByteView data) { return crc32c_append(0, data); }

}  // namespace quelm::checksum
