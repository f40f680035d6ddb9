// A store that fails on purpose, for durability and recovery tests.
//
// FaultStore keeps two images: the current one (what a reader of the file
// sees while the machine runs, the page cache of the OS included) and the
// durable one (what survives a power loss: the image as of the last
// successful sync). Writes and truncates change only the current image; a
// successful sync copies it to the durable one. A failed sync makes nothing
// durable.
//
// One fault at a time can be armed, aimed at the n-th write, sync or
// truncate counted since the counters were last reset:
//   error  the operation fails with EIO and changes nothing; the store
//          carries on (a transient fault)
//   tear   (writes) the first `keep_bytes` bytes reach the current image,
//          then the write fails with EIO; the store carries on
//   crash  like error, or like tear for a write, after which the process is
//          taken to be dead: every later operation fails with EIO, so the
//          code under test cannot tidy up. bytes() is then the image after
//          a process crash, durable_bytes() the image after a power loss.
//
// Crash sweeps: run the workload once with no fault to learn how many
// writes and syncs it makes, then run it again once per write and per sync
// with a crash aimed there, and check what reopens from each image.
//
// The image and its bookkeeping live in a shared state: share() gives a
// second handle, so a test can hand one handle to the engine and keep the
// other to look at the image after the engine is gone.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include "bytes.h"
#include "error.h"
#include "storage.h"

namespace quelm::testing {

struct FaultPlan {
  enum class Op : uint8_t { None, Write, Sync, Truncate };
  enum class Effect : uint8_t { Error, Tear, Crash };

  Op op = Op::None;
  uint64_t at = 0;  // 1-based index among operations of kind `op`
  Effect effect = Effect::Error;
  uint64_t keep_bytes = 0;  // Tear and Crash of a write: bytes that land

  static FaultPlan fail_write(uint64_t n) { return {Op::Write, n, Effect::Error, 0}; }
  static FaultPlan tear_write(uint64_t n, uint64_t keep) { return {Op::Write, n, Effect::Tear, keep}; }
  static FaultPlan crash_at_write(uint64_t n, uint64_t keep = 0) {
    return {Op::Write, n, Effect::Crash, keep};
  }
  static FaultPlan fail_sync(uint64_t n) { return {Op::Sync, n, Effect::Error, 0}; }
  static FaultPlan crash_at_sync(uint64_t n) { return {Op::Sync, n, Effect::Crash, 0}; }
  static FaultPlan fail_truncate(uint64_t n) { return {Op::Truncate, n, Effect::Error, 0}; }
  static FaultPlan crash_at_truncate(uint64_t n) { return {Op::Truncate, n, Effect::Crash, 0}; }
};

struct FaultCounters {
  uint64_t writes = 0;     // attempted, the faulted one included
  uint64_t syncs = 0;
  uint64_t truncates = 0;
  uint64_t reads = 0;
  bool operator==(const FaultCounters&) const = default;
};

class FaultStore final : public storage::Store {
 public:
  // `initial` counts as already durable.
  explicit FaultStore(Bytes initial = {});
  FaultStore(const FaultStore&) = delete;
  FaultStore& operator=(const FaultStore&) = delete;

  // Another handle on the same image, counters and plan.
  std::unique_ptr<FaultStore> share() const;

  Status write_all_at(uint64_t offset, ByteView data) override;
  Status read_exact_at(uint64_t offset, std::span<uint8_t> out) const override;
  Result<uint64_t> len() const override;
  Status sync() override;
  Status truncate(uint64_t new_len) override;

  void arm(FaultPlan plan);
  void disarm();
  // Whether the armed fault has been triggered.
  bool fault_fired() const;
  bool crashed() const;

  FaultCounters counters() const;
  void reset_counters();

  Bytes bytes() const;
  Bytes durable_bytes() const;

  // The machine loses power: the current image falls back to the durable
  // one, and the store comes back to life with no fault armed.
  void power_loss();
  // The process restarts without a power loss: the current image stays, the
  // store comes back to life with no fault armed.
  void restart();

 private:
  struct State {
    mutable std::mutex mutex;
    storage::VecStore current;
    Bytes durable;
    FaultPlan plan;
    bool fired = false;
    bool crashed = false;
    mutable FaultCounters counters;
  };
  explicit FaultStore(std::shared_ptr<State> state) : state_(std::move(state)) {}
  // True when operation number `n` of kind `op` is the armed one; marks the
  // plan fired and, for a crash, the store dead.
  static bool strikes(State& s, FaultPlan::Op op, uint64_t n);

  std::shared_ptr<State> state_;
};

}  // namespace quelm::testing
