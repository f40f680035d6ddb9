// The checkpoint payload decoder and the state built from it: what the
// decoder accepts, laid out again with every part re-encoded, decodes to the
// same parts; building the state fails only with an error value.
#include <vector>

#include "catalog/codec.h"
#include "checkpoint.h"
#include "db/checkpoint_state.h"
#include "fuzz_support.h"
#include "index.h"
#include "support/log_builder.h"

namespace {

using namespace quelm;

Bytes lay_out(const checkpoint::CheckpointPayload& p) {
  std::vector<Bytes> records;
  for (const auto& r : p.catalog_records) records.push_back(catalog::codec::encode_catalog_payload(r));
  return testing::checkpoint_payload(p.replay_from, records, p.row_payloads, index::encode_index_payload(p.index_entries));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const ByteView input(data, size);
  const auto decoded = checkpoint::decode_checkpoint_payload(input);
  (void)checkpoint::state_from_checkpoint_payload(input);
  if (!decoded) return 0;
  const Bytes bytes = lay_out(*decoded);
  const auto again = checkpoint::decode_checkpoint_payload(bytes);
  fuzz::require_ok(again, "a checkpoint laid out again decodes");
  fuzz::require(lay_out(*again) == bytes, "a checkpoint survives encoding");
  return 0;
}
