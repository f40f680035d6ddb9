// Small helpers of the engine database.
#pragma once

#include <string>
#include <string_view>

#include "error.h"

namespace quelm::db::helpers {

// Trims Unicode White_Space at both ends; 1 to 1,023 bytes remain or
// SchemaError::InvalidCollectionName.
Result<std::string> normalize_collection_name(std::string_view name);

}  // namespace quelm::db::helpers
