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

PyResult<catalog::state::CollectionInfo> collection_info(DbState& state, std::string_view name) {
  using Info = catalog::state::CollectionInfo;
  auto copied = run_on_collection(state, name, [](InnerDb& db, CollectionId id) -> Result<std::optional<Info>> {
    const Info* found = db.engine().catalog().get(id);
    if (found == nullptr) return std::optional<Info>();
    return std::optional<Info>(*found);
  });
  if (!copied) return py_error();
  if (!*copied) return raise(PyExc_ValueError, "collection missing after resolve");
  return std::move(**copied);
}

}  // namespace quelm::python::database
