// The one road from any Python class to the engine: the database mutex.
//
// Each Python Database owns one engine database (an InnerDb) behind one
// mutex. A call takes the mutex only for its engine work and never holds it
// across Python code: values are converted before the mutex is taken and
// Python results are built after it is released. A thread never waits for
// the mutex while it holds the GIL, so a thread waiting here cannot block one
// that holds the mutex and needs the GIL. A C++ exception that unwinds
// through a held mutex poisons it for the rest of the object's life, since
// the engine state it guards may be half changed.
#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <string_view>
#include <type_traits>
#include <utility>

#include "catalog/state.h"
#include "errors.h"
#include "inner_db.h"
#include "py_ref.h"

namespace quelm::python::database {

using catalog::CollectionId;
using inner_db::InnerDb;

struct DbState {
  explicit DbState(InnerDb db) : inner(std::move(db)) {}

  std::mutex mutex;
  bool poisoned = false;  // guarded by `mutex`; never cleared
  InnerDb inner;
  // The last copy shared_collection_info gave, handed out again while it
  // equals the catalog's. Guarded by `mutex`; the copy itself is immutable.
  std::shared_ptr<const catalog::state::CollectionInfo> last_info;
};

// Exclusive access to an InnerDb; releasing it unlocks the mutex, poisoning
// it first when a C++ exception is unwinding through the access.
class InnerAccess {
 public:
  InnerAccess(InnerAccess&& other) noexcept
      : state_(std::exchange(other.state_, nullptr)), unwinding_at_entry_(other.unwinding_at_entry_) {}
  InnerAccess& operator=(InnerAccess&&) = delete;
  InnerAccess(const InnerAccess&) = delete;
  ~InnerAccess() {
    if (state_ == nullptr) return;
    if (std::uncaught_exceptions() > unwinding_at_entry_) state_->poisoned = true;
    state_->mutex.unlock();
  }

  // Unlocks before the end of the scope, on a path where nothing failed.
  void release() {
    if (state_ != nullptr) std::exchange(state_, nullptr)->mutex.unlock();
  }

  InnerDb& operator*() const { return state_->inner; }
  InnerDb* operator->() const { return &state_->inner; }

 private:
  friend PyResult<InnerAccess> lock_inner(DbState& state);
  explicit InnerAccess(DbState& state) : state_(&state), unwinding_at_entry_(std::uncaught_exceptions()) {}

  DbState* state_;
  int unwinding_at_entry_;
};

// Waits for the mutex with the GIL released. A poisoned mutex raises
// RuntimeError "database lock poisoned: poisoned lock: another task failed
// inside".
PyResult<InnerAccess> lock_inner(DbState& state);

// What a collection is resolved for. A write first takes in what other
// handles committed (db::Database::collection_id_for_write), so it finds a
// collection, schema version or index registered through another handle; a
// read resolves against the state in effect as it stands.
enum class Use : uint8_t { Read, Write };

// A copy of the collection's information from the catalog in effect, taken
// under the mutex, which is free again on return. Must be called with the
// mutex free.
PyResult<catalog::state::CollectionInfo> collection_info(DbState& state, std::string_view name, Use use);
// The same, shared: a run of calls on one collection whose information does
// not change shares one copy instead of making one each.
PyResult<std::shared_ptr<const catalog::state::CollectionInfo>> shared_collection_info(DbState& state,
                                                                                        std::string_view name,
                                                                                        Use use);

// Runs `work` (InnerDb& -> Result<T>) under the mutex; an engine error is
// raised after the release. Gives the T (nothing for Status).
template <class F>
auto run_locked(DbState& state, F&& work) {
  using R = std::invoke_result_t<F&, InnerDb&>;
  using T = typename R::value_type;
  auto access = lock_inner(state);
  if (!access) return PyResult<T>(py_error());
  R result = work(**access);
  access->release();
  if (!result) return PyResult<T>(errors::raise_db_error(std::move(result.error())));
  if constexpr (std::is_void_v<T>) {
    return PyResult<T>();
  } else {
    return PyResult<T>(std::move(*result));
  }
}

// Resolves the collection named `name` (the engine trims it) for `use` and
// runs `work` (InnerDb&, CollectionId -> Result<T>) on it, both under one
// hold of the mutex, as run_locked does. An unknown name raises ValueError
// "unknown collection name ...".
template <class F>
auto run_on_collection(DbState& state, std::string_view name, Use use, F&& work) {
  using R = std::invoke_result_t<F&, InnerDb&, CollectionId>;
  return run_locked(state, [&](InnerDb& db) -> R {
    const CollectionId id = QUELM_TRY(use == Use::Write ? db.engine().collection_id_for_write(name)
                                                        : db.collection_id_named(name));
    return work(db, id);
  });
}

// Releases the GIL for the lifetime of the object.
class GilReleased {
 public:
  GilReleased() : state_(PyEval_SaveThread()) {}
  ~GilReleased() { PyEval_RestoreThread(state_); }
  GilReleased(const GilReleased&) = delete;
  GilReleased& operator=(const GilReleased&) = delete;

 private:
  PyThreadState* state_;
};

}  // namespace quelm::python::database
