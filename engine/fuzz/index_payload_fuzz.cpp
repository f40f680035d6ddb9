// The index payload decoder, versions 1 and 2: what it accepts encodes (as
// version 2) to entries that decode the same. The entries are then applied to
// an IndexState and to a plain model of it, and every key they touched must
// look up the same in both.
#include <map>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "fuzz_support.h"
#include "index.h"

namespace {

using namespace quelm;
using index::IndexEntry;
using index::IndexOp;

using Slot = std::tuple<uint32_t, std::string, Bytes>;  // collection, index name, key

// The rules of IndexState::apply, spelled out over ordered maps.
struct Model {
  std::map<Slot, Bytes> unique;
  std::map<Slot, std::set<Bytes>> non_unique;

  // False for a unique violation, which changes nothing.
  bool apply(const IndexEntry& e) {
    const Slot slot{e.collection_id, e.index_name, e.key};
    if (e.kind == schema::IndexKind::Unique) {
      auto it = unique.find(slot);
      if (e.op == IndexOp::Insert) {
        if (it == unique.end()) unique.emplace(slot, e.pk);
        return it == unique.end() || it->second == e.pk;
      }
      if (it != unique.end() && it->second == e.pk) unique.erase(it);
      return true;
    }
    if (e.op == IndexOp::Insert) {
      non_unique[slot].insert(e.pk);
    } else if (auto it = non_unique.find(slot); it != non_unique.end()) {
      it->second.erase(e.pk);
      if (it->second.empty()) non_unique.erase(it);
    }
    return true;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto entries = index::decode_index_payload(ByteView(data, size));
  if (!entries) return 0;
  const auto again = index::decode_index_payload(index::encode_index_payload(*entries));
  fuzz::require_ok(again, "an encoded index payload decodes");
  fuzz::require(*again == *entries, "index entries survive encoding");

  index::IndexState state;
  Model model;
  for (const IndexEntry& e : *entries) {
    const Status applied = state.apply(e);
    const bool allowed = model.apply(e);
    fuzz::require(applied.has_value() == allowed, "an index entry is refused exactly on a unique violation",
                  applied ? "" : applied.error().text());
    if (!applied) fuzz::require(applied.error().kind() == DbError::Kind::Schema, "a refused entry is a schema error");
  }
  for (const IndexEntry& e : *entries) {
    const Slot slot{e.collection_id, e.index_name, e.key};
    auto u = model.unique.find(slot);
    fuzz::require(state.unique_lookup(e.collection_id, e.index_name, e.key) ==
                      (u == model.unique.end() ? std::nullopt : std::optional<Bytes>(u->second)),
                  "a unique lookup answers as the model does");
    auto n = model.non_unique.find(slot);
    const auto want = n == model.non_unique.end()
                          ? std::nullopt
                          : std::optional<std::vector<Bytes>>(std::vector<Bytes>(n->second.begin(), n->second.end()));
    fuzz::require(state.non_unique_lookup(e.collection_id, e.index_name, e.key) == want,
                  "a non-unique lookup answers as the model does, keys in order");
  }
  return 0;
}
