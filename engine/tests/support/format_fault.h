// Looking inside the faults of the record decoders.
#pragma once

#include <gtest/gtest.h>

#include <string_view>

#include "error.h"

namespace quelm::testing {

// The FormatError of a decode that is meant to fail. A decode that succeeds,
// or fails with another kind of error, is a test failure; a placeholder fault
// is returned then so that the caller's comparisons fail too.
template <class T>
FormatError format_error_of(const Result<T>& r) {
  EXPECT_FALSE(r.has_value()) << "the decode succeeded";
  if (r.has_value()) return FormatError::simple(FormatError::Kind::BadMagic);
  EXPECT_EQ(r.error().kind(), DbError::Kind::Format) << r.error().text();
  return r.error().format();
}

// A decode that must fail with `want`, rendered as `text`.
template <class T>
void expect_format_fault(const Result<T>& r, const FormatError& want, std::string_view text) {
  const FormatError got = format_error_of(r);
  EXPECT_EQ(got, want) << got.text();
  EXPECT_EQ(got.text(), text);
}

}  // namespace quelm::testing
