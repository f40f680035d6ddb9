#include "support/model_fixtures.h"

#include <atomic>
#include <new>

namespace quelm::testing::model {

using record::row_value::RowValue;
using record::scalar::ScalarValue;

schema::Type prim(schema::Type::Kind kind) { return schema::Type::primitive(kind); }

schema::FieldPath path_of(std::vector<std::string> segments) {
  return schema::FieldPath::create(std::move(segments)).value();
}

RowValue scalar_of(ScalarValue s) { return RowValue::from_scalar(std::move(s)); }
RowValue b(bool v) { return scalar_of(ScalarValue::of_bool(v)); }
RowValue u64(uint64_t v) { return scalar_of(ScalarValue::of_u64(v)); }
RowValue f64(double v) { return scalar_of(ScalarValue::of_f64(v)); }
RowValue str(std::string s) { return scalar_of(ScalarValue::of_string(std::move(s))); }
RowValue bytes(Bytes v) { return scalar_of(ScalarValue::of_bytes(std::move(v))); }
RowValue none() { return RowValue::none(); }
RowValue list(record::row_value::List items) { return RowValue::list(std::move(items)); }

namespace {
// Constant-initialised, so usable by allocations made before main.
std::atomic<bool> g_armed{false};
std::atomic<size_t> g_largest{0};
}  // namespace

void* tracked_alloc(std::size_t n) {
  if (g_armed.load(std::memory_order_relaxed)) {
    size_t cur = g_largest.load(std::memory_order_relaxed);
    while (n > cur && !g_largest.compare_exchange_weak(cur, n)) {
    }
  }
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}

size_t largest_allocation_during_armed(void (*run)(void*), void* context) {
  struct Armed {
    Armed() {
      g_largest = 0;
      g_armed = true;
    }
    ~Armed() { g_armed = false; }
  };
  {
    Armed armed;
    run(context);
  }
  return g_largest.load();
}

}  // namespace quelm::testing::model
