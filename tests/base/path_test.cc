/*
 * Pins the text rules for cleaning, joining, splitting and relating paths, with literal examples
 * in independent tests.
 */
#include <gtest/gtest.h>

#include "base/path.h"

namespace quillmere {
namespace {

TEST(PathTest, Clean) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"", "."},          {"/", "/"},           {"/srv/media/", "/srv/media"},
      {"a//b", "a/b"},    {"a/./b/", "a/b"},    {"a/../b", "b"},
      {"../../x", "../../x"}, {"/../x", "/x"},  {"a/b/../..", "."},
      {"./", "."},
  };
  // A leading .. stays in a relative path, where nothing cancels it, but vanishes at the root:
  // ../../x is kept, /../x becomes /x.
  for (const auto& c : cases) EXPECT_EQ(path::Clean(c.in), c.want) << c.in;
}

TEST(PathTest, JoinDirBaseExt) {
  EXPECT_EQ(path::JoinPath("data", "cache", "transcode"), "data/cache/transcode");
  // Empty elements are skipped and the joined text is cleaned, so x/../y shrinks to y.
  EXPECT_EQ(path::JoinPath("/srv/", "", "x/../y"), "/srv/y");
  // With nothing to join the result is empty, unlike Clean, which turns "" into a dot.
  EXPECT_EQ(path::JoinPath("", ""), "");
  EXPECT_EQ(path::Dir("/a/b/c.mkv"), "/a/b");
  EXPECT_EQ(path::Dir("c.mkv"), ".");
  EXPECT_EQ(path::Base("/a/b/c.mkv"), "c.mkv");
  EXPECT_EQ(path::Base("/a/b/"), "b");
  EXPECT_EQ(path::Base(""), ".");
  EXPECT_EQ(path::Ext("film.part.mkv"), ".mkv");
  EXPECT_EQ(path::Ext("dir.d/file"), "");
}

TEST(PathTest, Rel) {
  EXPECT_EQ(*path::Rel("/a/b", "/a/b/c/d"), "c/d");
  EXPECT_EQ(*path::Rel("/a/b", "/a/x"), "../x");
  EXPECT_EQ(*path::Rel("/a", "/a"), ".");
  EXPECT_FALSE(path::Rel("/a", "relative").has_value());
}

}  // namespace
}  // namespace quillmere
