// The index payload decoder, versions 1 and 2: what it accepts encodes (as
// version 2) to entries that decode the same; applying them never fails but
// for a unique violation, which changes nothing.
#include "fuzz_support.h"
#include "index.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quelm;
  const auto entries = index::decode_index_payload(ByteView(data, size));
  if (!entries) return 0;
  const auto again = index::decode_index_payload(index::encode_index_payload(*entries));
  fuzz::require_ok(again, "an encoded index payload decodes");
  fuzz::require(*again == *entries, "index entries survive encoding");

  index::IndexState state;
  for (const index::IndexEntry& e : *entries) {
    const auto before = e.kind == schema::IndexKind::Unique ? state.unique_lookup(e.collection_id, e.index_name, e.key)
                                                            : std::nullopt;
    const Status applied = state.apply(e);
    if (!applied) {
      fuzz::require(applied.error().kind() == DbError::Kind::Schema, "only a unique violation fails", applied.error().text());
      fuzz::require(state.unique_lookup(e.collection_id, e.index_name, e.key) == before,
                    "a refused unique insert changes nothing");
    }
  }
  return 0;
}
