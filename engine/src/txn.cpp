#include "txn.h"

#include "checksum.h"

namespace quelm::txn {
namespace {

constexpr size_t CRC_AT = 18;

}  // namespace

std::array<uint8_t, TXN_PAYLOAD_V0_LEN> encode_txn_payload_v0(uint64_t txn_id) {
  std::array<uint8_t, TXN_PAYLOAD_V0_LEN> out{};
  set_u16(&out[0], 0);
  set_u64(&out[2], txn_id);
  set_u32(&out[CRC_AT], checksum::crc32c(ByteView(out.data(), CRC_AT)));
  return out;
}

Result<uint64_t> decode_txn_payload_v0(ByteView bytes) {
  if (bytes.size() != TXN_PAYLOAD_V0_LEN) {
    return fail(FormatError::txn_marker(
        concat("expected ", TXN_PAYLOAD_V0_LEN, " bytes, got ", bytes.size())));
  }
  const uint8_t* p = bytes.data();
  const uint16_t version = get_u16(p);
  if (version != 0) {
    return fail(FormatError::txn_marker(concat("unsupported txn payload version ", version)));
  }
  if (checksum::crc32c(ByteView(p, CRC_AT)) != get_u32(p + CRC_AT)) {
    return fail(FormatError::txn_marker("txn payload crc mismatch"));
  }
  return get_u64(p + 2);
}

}  // namespace quelm::txn
