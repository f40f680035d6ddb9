#include "support/fault_store.h"

#include <algorithm>
#include <cerrno>

namespace quelm::testing {

namespace {
DbError eio() { return IoError::os(EIO); }
}  // namespace

FaultStore::FaultStore(Bytes initial) : state_(std::make_shared<State>()) {
  state_->durable = initial;
  state_->current = storage::VecStore(std::move(initial));
}

std::unique_ptr<FaultStore> FaultStore::share() const {
  return std::unique_ptr<FaultStore>(new FaultStore(state_));
}

bool FaultStore::strikes(State& s, FaultPlan::Op op, uint64_t n) {
  if (s.fired || s.plan.op != op || s.plan.at != n) return false;
  s.fired = true;
  if (s.plan.effect == FaultPlan::Effect::Crash) s.crashed = true;
  return true;
}

Status FaultStore::write_all_at(uint64_t offset, ByteView data) {
  State& s = *state_;
  std::lock_guard lock(s.mutex);
  if (s.crashed) return fail(eio());
  const uint64_t n = ++s.counters.writes;
  if (strikes(s, FaultPlan::Op::Write, n)) {
    if (s.plan.effect != FaultPlan::Effect::Error) {
      const size_t keep = static_cast<size_t>(std::min<uint64_t>(s.plan.keep_bytes, data.size()));
      if (keep > 0) {
        QUELM_TRY_VOID(s.current.write_all_at(offset, data.first(keep)));
      }
    }
    return fail(eio());
  }
  return s.current.write_all_at(offset, data);
}

Status FaultStore::read_exact_at(uint64_t offset, std::span<uint8_t> out) const {
  State& s = *state_;
  std::lock_guard lock(s.mutex);
  if (s.crashed) return fail(eio());
  ++s.counters.reads;
  return s.current.read_exact_at(offset, out);
}

Result<uint64_t> FaultStore::len() const {
  State& s = *state_;
  std::lock_guard lock(s.mutex);
  if (s.crashed) return fail(eio());
  return s.current.len();
}

Status FaultStore::sync() {
  State& s = *state_;
  std::lock_guard lock(s.mutex);
  if (s.crashed) return fail(eio());
  const uint64_t n = ++s.counters.syncs;
  if (strikes(s, FaultPlan::Op::Sync, n)) return fail(eio());
  s.durable = s.current.bytes();
  return {};
}

Status FaultStore::truncate(uint64_t new_len) {
  State& s = *state_;
  std::lock_guard lock(s.mutex);
  if (s.crashed) return fail(eio());
  const uint64_t n = ++s.counters.truncates;
  if (strikes(s, FaultPlan::Op::Truncate, n)) return fail(eio());
  return s.current.truncate(new_len);
}

void FaultStore::arm(FaultPlan plan) {
  std::lock_guard lock(state_->mutex);
  state_->plan = plan;
  state_->fired = false;
}

void FaultStore::disarm() { arm(FaultPlan{}); }

bool FaultStore::fault_fired() const {
  std::lock_guard lock(state_->mutex);
  return state_->fired;
}

bool FaultStore::crashed() const {
  std::lock_guard lock(state_->mutex);
  return state_->crashed;
}

FaultCounters FaultStore::counters() const {
  std::lock_guard lock(state_->mutex);
  return state_->counters;
}

void FaultStore::reset_counters() {
  std::lock_guard lock(state_->mutex);
  state_->counters = FaultCounters{};
}

Bytes FaultStore::bytes() const {
  std::lock_guard lock(state_->mutex);
  return state_->current.bytes();
}

Bytes FaultStore::durable_bytes() const {
  std::lock_guard lock(state_->mutex);
  return state_->durable;
}

void FaultStore::power_loss() {
  State& s = *state_;
  std::lock_guard lock(s.mutex);
  s.current = storage::VecStore(s.durable);
  s.plan = FaultPlan{};
  s.fired = false;
  s.crashed = false;
}

void FaultStore::restart() {
  State& s = *state_;
  std::lock_guard lock(s.mutex);
  s.plan = FaultPlan{};
  s.fired = false;
  s.crashed = false;
}

}  // namespace quelm::testing
