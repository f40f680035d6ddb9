#include "segments/reader.h"

#include <algorithm>
#include <array>
#include <limits>

#include "checksum.h"

namespace quelm::segments::reader {

namespace {

using header::SEGMENT_HEADER_LEN;
using header::SegmentType;

// Largest block read_segment_payload asks the store for at once. Growing the
// buffer block by block keeps a corrupt length from sizing one huge allocation
// before the store has had a chance to refuse the range.
constexpr uint64_t PAYLOAD_READ_STEP = uint64_t{1} << 20;

bool payload_is_verified(SegmentType type) {
  return type != SegmentType::Checkpoint && type != SegmentType::Temp;
}

}  // namespace

Result<std::vector<SegmentMeta>> scan_segments(const storage::Store& store, uint64_t start) {
  const uint64_t end = QUELM_TRY(store.len());
  std::vector<SegmentMeta> out;
  std::array<uint8_t, SEGMENT_HEADER_LEN> head{};
  std::array<uint8_t, SCAN_CHUNK_LEN> chunk{};

  uint64_t pos = start;
  while (pos < end) {
    const uint64_t left = end - pos;
    if (left < SEGMENT_HEADER_LEN) {
      return fail(FormatError::truncated(FormatError::Kind::TruncatedSegmentHeader, left,
                                         SEGMENT_HEADER_LEN));
    }
    QUELM_TRY_VOID(store.read_exact_at(pos, head));
    const header::SegmentHeader h = QUELM_TRY(header::decode_segment_header(head));

    // Compared against what is left rather than summed: a stored length near
    // 2^64 must not wrap around and pass.
    if (h.payload_len > left - SEGMENT_HEADER_LEN) {
      return fail(FormatError::simple(FormatError::Kind::SegmentPayloadPastEnd));
    }

    const uint64_t payload_start = pos + SEGMENT_HEADER_LEN;
    uint32_t crc = 0;
    for (uint64_t done = 0; done < h.payload_len;) {
      const size_t take =
          static_cast<size_t>(std::min<uint64_t>(SCAN_CHUNK_LEN, h.payload_len - done));
      std::span<uint8_t> part(chunk.data(), take);
      QUELM_TRY_VOID(store.read_exact_at(payload_start + done, part));
      crc = checksum::crc32c_append(crc, part);
      done += take;
    }
    if (payload_is_verified(h.segment_type) && crc != h.payload_crc) {
      return fail(FormatError::simple(FormatError::Kind::SegmentPayloadChecksumMismatch));
    }

    out.push_back(SegmentMeta{pos, h.payload_len, h.payload_crc, h.segment_type});
    pos = payload_start + h.payload_len;
  }
  return out;
}

Result<uint64_t> walk_segment_headers(const storage::Store& store, uint64_t start, uint64_t end,
                                      const std::function<bool(const SegmentMeta&)>& visit) {
  std::array<uint8_t, SEGMENT_HEADER_LEN> head{};
  uint64_t pos = start;
  while (pos < end && end - pos >= SEGMENT_HEADER_LEN) {
    QUELM_TRY_VOID(store.read_exact_at(pos, head));
    const header::SegmentHeader h = QUELM_TRY(header::decode_segment_header(head));
    if (h.payload_len > end - pos - SEGMENT_HEADER_LEN) break;
    if (!visit(SegmentMeta{pos, h.payload_len, h.payload_crc, h.segment_type})) break;
    pos += SEGMENT_HEADER_LEN + h.payload_len;
  }
  return pos;
}

Result<Bytes> read_segment_payload(const storage::Store& store, const SegmentMeta& meta) {
  if (meta.offset > std::numeric_limits<uint64_t>::max() - SEGMENT_HEADER_LEN) {
    return fail(IoError{IoError::Kind::InvalidInput, 0, "overflow"});
  }
  const uint64_t at = meta.offset + SEGMENT_HEADER_LEN;
  const uint64_t len = meta.payload_len;

  Bytes out;
  out.reserve(static_cast<size_t>(std::min(len, PAYLOAD_READ_STEP)));
  uint64_t done = 0;
  // At least one read, even for an empty payload: the store decides whether
  // an empty range at `at` lies within the image.
  do {
    const uint64_t take = std::min(len - done, PAYLOAD_READ_STEP);
    out.resize(static_cast<size_t>(done + take));
    QUELM_TRY_VOID(store.read_exact_at(at + done, std::span<uint8_t>(out.data() + done, take)));
    done += take;
  } while (done < len);
  return out;
}

SegmentStream::SegmentStream(const storage::Store& store, uint64_t start, uint64_t end)
    : store_(store), pos_(std::min(start, end)), end_(end) {}

Result<ByteView> SegmentStream::bytes_at(uint64_t offset, size_t n) {
  if (offset >= buffered_at_ && offset - buffered_at_ <= buffered_ && buffered_ - (offset - buffered_at_) >= n) {
    return ByteView(buffer_).subspan(static_cast<size_t>(offset - buffered_at_), n);
  }
  // Callers ask only for bytes before end_, so the read below stays within
  // what the store holds and `n` never outgrows the image.
  const size_t want = static_cast<size_t>(std::min<uint64_t>(std::max(n, STREAM_CHUNK_LEN), end_ - offset));
  if (buffer_.size() < want) buffer_.resize(want);
  buffered_ = 0;
  QUELM_TRY_VOID(store_.read_exact_at(offset, std::span<uint8_t>(buffer_.data(), want)));
  buffered_at_ = offset;
  buffered_ = want;
  return ByteView(buffer_).subspan(0, n);
}

Result<SegmentStream::Next> SegmentStream::next() {
  if (pos_ >= end_) return Next::End;
  if (end_ - pos_ < SEGMENT_HEADER_LEN) return Next::ShortHeader;
  const ByteView head = QUELM_TRY(bytes_at(pos_, SEGMENT_HEADER_LEN));
  const header::SegmentHeader h = QUELM_TRY(header::decode_segment_header(head));
  meta_ = SegmentMeta{pos_, h.payload_len, h.payload_crc, h.segment_type};
  // Compared against what is left: a stored length near 2^64 cannot wrap.
  if (h.payload_len > end_ - pos_ - SEGMENT_HEADER_LEN) return Next::PastEnd;
  return Next::Segment;
}

Result<ByteView> SegmentStream::payload() {
  return bytes_at(meta_.offset + SEGMENT_HEADER_LEN, static_cast<size_t>(meta_.payload_len));
}

Result<uint32_t> SegmentStream::payload_crc() {
  const uint64_t start = meta_.offset + SEGMENT_HEADER_LEN;
  uint32_t crc = 0;
  for (uint64_t done = 0; done < meta_.payload_len;) {
    const size_t take = static_cast<size_t>(std::min<uint64_t>(STREAM_CHUNK_LEN, meta_.payload_len - done));
    crc = checksum::crc32c_append(crc, QUELM_TRY(bytes_at(start + done, take)));
    done += take;
  }
  return crc;
}

}  // namespace quelm::segments::reader
