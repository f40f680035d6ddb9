#include "segments/writer.h"

#include <algorithm>
#include <array>
#include <vector>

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

Status SegmentWriter::append_all(std::span<const std::pair<header::SegmentType, ByteView>> segments) {
  // Headers are made a batch at a time, so the room they take stays small
  // however many segments there are.
  constexpr size_t kBatch = 512;
  std::vector<std::array<uint8_t, header::SEGMENT_HEADER_LEN>> heads;
  std::vector<ByteView> pieces;
  heads.reserve(std::min(segments.size(), kBatch));
  pieces.reserve(2 * std::min(segments.size(), kBatch));
  for (size_t from = 0; from < segments.size(); from += kBatch) {
    const auto batch = segments.subspan(from, std::min(kBatch, segments.size() - from));
    heads.clear();
    pieces.clear();
    uint64_t size = 0;
    for (const auto& [type, payload] : batch) {
      heads.push_back(header::SegmentHeader{type, payload.size(), checksum::crc32c(payload)}.encode());
      size += header::SEGMENT_HEADER_LEN + payload.size();
    }
    for (size_t i = 0; i < batch.size(); ++i) {
      pieces.emplace_back(heads[i]);
      pieces.push_back(batch[i].second);
    }
    QUELM_TRY_VOID(store_.write_all_at_v(pos_, pieces));
    pos_ += size;
  }
  return {};
}

}  // namespace quelm::segments::writer
