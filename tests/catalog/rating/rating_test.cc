/*
 * Runs a table of rating labels through Normalize and expects an age of 0, 10, 12, 16 or 18, or no
 * value when the label can't be read.
 */
#include "catalog/rating/rating.h"

#include <gtest/gtest.h>

namespace quillmere::catalog::rating {
namespace {

TEST(RatingTest, Normalize) {
  // Bare numbers rise to the next step: 7 gives 10, 13 gives 16, 21 gives 18.
  const std::pair<const char*, std::optional<int>> cases[] = {
      {"Rated PG-13", 12}, {"TV-MA", 18},     {"NC-17", 18},      {"R", 16},          {"X", 18},
      {"U", 0},            {"Tout public", 0}, {"FSK 12", 12},    {"DE: FSK 16", 16}, {"ab 12", 12},
      {"-12", 12},         {"FR:-16", 16},    {"7", 10},          {"13", 16},         {"21", 18},
      {"22", {}},          {"16+", {}},       {"", {}},           {"   ", {}},        {"us:pg-13", 12},
      {"fr: 12", 12},      {"rated r", 16},   {"Tous publics", 0}, {"0", 0},          {"+15", 16},
      {"Interdit aux moins de 12 ans", {}}, {"99999999999999999999", {}},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(Normalize(text), want) << text;
}

}  // namespace
}  // namespace quillmere::catalog::rating
