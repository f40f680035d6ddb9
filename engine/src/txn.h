// The payload of the transaction markers (TxnBegin, TxnCommit, TxnAbort):
// the transaction id under a checksum of its own, so a marker is trusted
// even where the segment's payload checksum is not the only guard.
#pragma once

#include <array>
#include <cstdint>

#include "bytes.h"
#include "error.h"

namespace quelm::txn {

inline constexpr size_t TXN_PAYLOAD_V0_LEN = 24;

std::array<uint8_t, TXN_PAYLOAD_V0_LEN> encode_txn_payload_v0(uint64_t txn_id);

// Gives the transaction id. Bytes 10 to 17 are covered by the checksum but
// otherwise ignored; bytes 22 and 23 are ignored altogether.
Result<uint64_t> decode_txn_payload_v0(ByteView bytes);

}  // namespace quelm::txn
