#include "checkpoint.h"

#include <algorithm>

namespace quelm::checkpoint {
namespace {

DbError unexpected_eof() { return FormatError::catalog("unexpected eof"); }

// Header: 2-byte version, 8-byte replay offset.
constexpr size_t VERSION_LEN = 2;
constexpr size_t HEADER_LEN = VERSION_LEN + 8;

}  // namespace

Result<CheckpointPayload> decode_checkpoint_payload(ByteView bytes) {
  if (bytes.size() < VERSION_LEN) return fail(unexpected_eof());
  const uint16_t version = get_u16(bytes.data());
  if (version != CHECKPOINT_PAYLOAD_VERSION) {
    return fail(FormatError::unsupported_version(0, version));
  }
  if (bytes.size() < HEADER_LEN) return fail(unexpected_eof());

  CheckpointPayload out;
  out.replay_from = get_u64(bytes.data() + VERSION_LEN);
  Cursor cur(bytes, HEADER_LEN);

  const uint32_t catalog_count = QUELM_TRY(cur.take_u32());
  out.catalog_records.reserve(std::min<size_t>(catalog_count, MAX_CHECKPOINT_PREALLOC));
  for (uint32_t i = 0; i < catalog_count; ++i) {
    const uint32_t len = QUELM_TRY(cur.take_u32());
    const Bytes payload = QUELM_TRY(cur.take_bytes(len));
    out.catalog_records.push_back(QUELM_TRY(catalog::codec::decode_catalog_payload(payload)));
  }

  const uint32_t row_count = QUELM_TRY(cur.take_u32());
  out.row_payloads.reserve(std::min<size_t>(row_count, MAX_CHECKPOINT_PREALLOC));
  for (uint32_t i = 0; i < row_count; ++i) {
    const uint32_t len = QUELM_TRY(cur.take_u32());
    out.row_payloads.push_back(QUELM_TRY(cur.take_bytes(len)));
  }

  const uint32_t index_len = QUELM_TRY(cur.take_u32());
  const Bytes index_payload = QUELM_TRY(cur.take_bytes(index_len));
  out.index_entries = QUELM_TRY(index::decode_index_payload(index_payload));

  if (!cur.at_end()) return fail(FormatError::catalog("trailing bytes in checkpoint payload"));
  return out;
}

}  // namespace quelm::checkpoint
