#include "segments/writer.h"

#include "checksum.h"

namespace quelm::segments::writer {

Result<uint64_t> SegmentWriter::append(const header::SegmentHeader& header, ByteView payload) {
  const header::SegmentHeader h{header.segment_type, payload.size(), checksum::crc32c(payload)};
  const auto head = h.encode();

  const uint64_t start = pos_;
  QUELM_TRY_VOID(store_.write_all_at(start, head));
  pos_ = start + head.size();
  QUELM_TRY_VOID(store_.write_all_at(pos_, payload));
  pos_ += payload.size();
  return start;
}

}  // namespace quelm::segments::writer
