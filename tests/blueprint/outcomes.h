// Tables of raw inputs and what a reader must make of each: a value, or the error text.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "blueprint/graph.h"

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

// A refusal against the check error expected, every location at once.
inline void ExpectCheckError(const quillmere::Error& got, std::string code, std::string message,
                             std::string function = "", std::string node = "", std::string screen = "",
                             std::string widget = "") {
  Error want{std::move(code), std::move(message)};
  want.function = std::move(function);
  want.node = std::move(node);
  want.screen = std::move(screen);
  want.widget = std::move(widget);
  EXPECT_EQ(CheckErrorOf(got).ToJSON().dump(), want.ToJSON().dump());
}

}  // namespace quillmere::blueprint::testing
