// Tables of raw inputs and what a reader must make of each: a value, or the error text.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/result.h"

namespace quillmere::blueprint::testing {

template <class T>
struct Outcome {
  std::string raw;
  std::optional<T> want;
  std::string error;
};

// Runs read(raw) over each case; label names the table in failures.
template <class T, class F>
void CheckOutcomes(const std::string& label, const std::vector<Outcome<T>>& cases, F&& read) {
  for (const Outcome<T>& c : cases) {
    SCOPED_TRACE(label + " " + c.raw.substr(0, 80));
    Result<T> v = read(c.raw);
    if (c.want) {
      ASSERT_TRUE(v.has_value()) << v.error().Message();
      EXPECT_TRUE(*v == *c.want);
    } else {
      ASSERT_FALSE(v.has_value());
      EXPECT_EQ(v.error().Message(), c.error);
    }
  }
}

}  // namespace quillmere::blueprint::testing
