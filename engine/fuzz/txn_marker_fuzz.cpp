// The transaction marker decoder: the id it reads is the one an encoded
// marker of that id carries.
#include <algorithm>

#include "fuzz_support.h"
#include "txn.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quelm;
  const auto id = txn::decode_txn_payload_v0(ByteView(data, size));
  if (!id) return 0;
  const auto bytes = txn::encode_txn_payload_v0(*id);
  const auto again = txn::decode_txn_payload_v0(bytes);
  fuzz::require_ok(again, "an encoded transaction marker decodes");
  fuzz::require(*again == *id, "a transaction marker survives encoding");
  fuzz::require(std::equal(bytes.begin(), bytes.begin() + 10, data),
                "a transaction marker encodes to the bytes it was read from");
  return 0;
}
