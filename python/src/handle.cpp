#include "handle.h"

#include <optional>

namespace quelm::python::database {

namespace {

constexpr const char* kPoisoned = "database lock poisoned: poisoned lock: another task failed inside";

}  // namespace

PyResult<InnerAccess> lock_inner(DbState& state) {
  if (!state.mutex.try_lock()) {
    GilReleased released;
    state.mutex.lock();
  }
  if (state.poisoned) {
    state.mutex.unlock();
    return raise(PyExc_RuntimeError, kPoisoned);
  }
  return InnerAccess(state);
}

PyResult<std::shared_ptr<const catalog::state::CollectionInfo>> shared_collection_info(DbState& state,
                                                                                        std::string_view name,
                                                                                        Use use) {
  using Info = catalog::state::CollectionInfo;
  using Shared = std::shared_ptr<const Info>;
  auto shared = run_on_collection(state, name, use, [&](InnerDb& db, CollectionId id) -> Result<Shared> {
    const Info* found = db.engine().catalog().get(id);
    if (found == nullptr) return Shared();
    if (!state.last_info || !(*state.last_info == *found)) state.last_info = std::make_shared<const Info>(*found);
    return state.last_info;
  });
  if (!shared) return py_error();
  if (!*shared) return raise(PyExc_ValueError, "collection missing after resolve");
  return std::move(*shared);
}

PyResult<catalog::state::CollectionInfo> collection_info(DbState& state, std::string_view name, Use use) {
  auto shared = shared_collection_info(state, name, use);
  if (!shared) return py_error();
  return **shared;
}

}  // namespace quelm::python::database
