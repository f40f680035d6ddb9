// Small helpers of the engine database.
#include "db/helpers.h"

#include "catalog/codec.h"
#include "catalog/state.h"

namespace quelm::db::helpers {

Result<std::string> normalize_collection_name(std::string_view name) {
  // The catalog trims the same set when it looks a name up, so a name is
  // found by the text it was registered under, surrounding white space or not.
  std::string_view trimmed = catalog::state::trim_white_space(name);
  if (trimmed.empty() || trimmed.size() > catalog::codec::MAX_CATALOG_NAME_LEN) {
    return fail(SchemaError::simple(SchemaError::Kind::InvalidCollectionName));
  }
  return std::string(trimmed);
}

}  // namespace quelm::db::helpers
