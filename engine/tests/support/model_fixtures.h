// Types, definitions and values for the tests of the data model, spelled
// short (prim(K::Int64), field("name", t), i64(5)), and a probe of the largest
// allocation, to show that a count read from a payload does not size one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "bytes.h"
#include "record/row_value.h"
#include "record/scalar.h"
#include "schema.h"
#include "support/engine_fixtures.h"

namespace quelm::testing::model {

// ---- definitions ------------------------------------------------------------

schema::Type prim(schema::Type::Kind kind);
using testing::field;  // a top-level field
// A path the test knows to be valid.
schema::FieldPath path_of(std::vector<std::string> segments);

// ---- values -------------------------------------------------------------------

record::row_value::RowValue scalar_of(record::scalar::ScalarValue s);
record::row_value::RowValue b(bool v);
using testing::i64;
record::row_value::RowValue u64(uint64_t v);
record::row_value::RowValue f64(double v);
record::row_value::RowValue str(std::string s);
record::row_value::RowValue bytes(Bytes v);
record::row_value::RowValue none();
record::row_value::RowValue list(record::row_value::List items);
using testing::obj;

// ---- allocations ----------------------------------------------------------------

// The allocation function behind QUELM_TRACK_ALLOCATIONS.
void* tracked_alloc(std::size_t n);

// Runs `f` and returns the size of the largest single allocation it made.
// Sees allocations only in a test binary that invokes QUELM_TRACK_ALLOCATIONS.
size_t largest_allocation_during_armed(void (*run)(void*), void* context);
template <class F>
size_t largest_allocation_during(F&& f) {
  return largest_allocation_during_armed([](void* c) { (*static_cast<std::remove_reference_t<F>*>(c))(); },
                                         static_cast<void*>(&f));
}

}  // namespace quelm::testing::model

// Replaces the global allocation functions of the test binary that invokes it
// (once, at global scope), so that largest_allocation_during sees them.
#define QUELM_TRACK_ALLOCATIONS()                                                                  \
  void* operator new(std::size_t n) { return ::quelm::testing::model::tracked_alloc(n); }        \
  void* operator new[](std::size_t n) { return ::quelm::testing::model::tracked_alloc(n); }      \
  void operator delete(void* p) noexcept { std::free(p); }                                        \
  void operator delete[](void* p) noexcept { std::free(p); }                                      \
  void operator delete(void* p, std::size_t) noexcept { std::free(p); }                           \
  void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
