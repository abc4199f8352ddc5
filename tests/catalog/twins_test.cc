// Grouping the copies of one work: which copy is listed, which are hidden.
#include <gtest/gtest.h>

#include <algorithm>

#include "catalog/twins.h"

namespace quillmere::catalog {
namespace {

// Builds an id that is zero except for its last byte, which Hidden reads back as the number. n has
// to stay below 256 or two ids could coincide.
id::ID T(int n) {
  std::array<uint8_t, 16> b{};
  b[15] = static_cast<uint8_t>(n);
  return id::ID(b);
}

// One row ties one item to one key, so a work known by two keys is given as two rows with the same
// item number. The library is derived from the item, 101 for item 1, so copies of a work lie in
// different libraries.
Twin Row(int item, std::string key, std::string level = "", int64_t episodes = 0, int64_t picture = 0) {
  return Twin{.item_id = T(item), .library_id = T(100 + item), .key = std::move(key), .level = std::move(level),
              .episodes = episodes, .picture = picture};
}

// The numbers are sorted so that the expected lists do not depend on the order in which GroupTwins
// hides the copies.
std::vector<int> Hidden(const TwinSet& s) {
  std::vector<int> out;
  for (const id::ID& id : s.hidden) out.push_back(id.Raw()[15]);
  std::sort(out.begin(), out.end());
  return out;
}

TEST(TwinsTest, Grouping) {
  struct Case {
    std::string name;
    std::vector<Twin> rows;
    std::vector<int> hidden;
  };
  // The order of choice shows in the cases: the sharing level decides before the picture, and the
  // smaller id settles a tie. Episodes can only save a copy: with 12 against 10 the shared series
  // stays visible beside the best copy. An "idtitle:" row serves as a target for "title:" rows,
  // and only when a single work with ids has that title.
  const Case cases[] = {
      {"one copy", {Row(1, "tmdb:603")}, {}},
      {"the better picture is listed", {Row(1, "tmdb:603", "", 0, 21), Row(2, "tmdb:603", "", 0, 46)}, {1}},
      {"equal pictures: the smaller id", {Row(2, "tmdb:603", "", 0, 21), Row(1, "tmdb:603", "", 0, 21)}, {2}},
      {"this server's copy beats a shared one whatever the picture",
       {Row(1, "tmdb:603", "", 0, 1), Row(2, "tmdb:603", "play", 0, 46)},
       {2}},
      {"copy beats play beats view", {Row(3, "imdb:tt1", "view"), Row(2, "imdb:tt1", "play"), Row(1, "imdb:tt1", "copy")}, {2, 3}},
      {"a series with more episodes than the best copy stays",
       {Row(1, "tmdb:1399", "", 10), Row(2, "tmdb:1399", "play", 12)},
       {}},
      {"a series with fewer episodes is hidden", {Row(1, "tmdb:1399", "", 12), Row(2, "tmdb:1399", "play", 10)}, {2}},
      {"two keys of one work join through either",
       {Row(1, "tmdb:603"), Row(1, "imdb:tt0133093"), Row(2, "imdb:tt0133093")},
       {2}},
      {"a work without ids joins the one work with ids of its title",
       {Row(1, "tmdb:603"), Row(1, "idtitle:movie:matrix:1999"), Row(2, "title:movie:matrix:1999")},
       {2}},
      {"not when two works with ids share the title",
       {Row(1, "tmdb:603"), Row(1, "idtitle:movie:matrix:1999"), Row(3, "tmdb:999"),
        Row(3, "idtitle:movie:matrix:1999"), Row(2, "title:movie:matrix:1999")},
       {}},
      {"two works without ids of one title are one work",
       {Row(1, "title:movie:heat:1995"), Row(2, "title:movie:heat:1995")},
       {2}},
      {"idtitle rows alone join nothing",
       {Row(1, "idtitle:movie:heat:1995"), Row(2, "idtitle:movie:heat:1995")},
       {}},
  };
  for (const Case& c : cases) {
    TwinSet s = GroupTwins(c.rows);
    EXPECT_EQ(Hidden(s), c.hidden) << c.name;
  }
  // Every member lists the others.
  TwinSet s = GroupTwins({Row(1, "tmdb:603"), Row(2, "tmdb:603", "play"), Row(3, "tmdb:603", "view")});
  ASSERT_EQ(s.others[T(2)].size(), 2u);
  EXPECT_EQ(s.others[T(1)].size(), 2u);
  // The order of the others is not fixed, so either level may come first.
  EXPECT_TRUE(s.others[T(1)][0].level == "play" || s.others[T(1)][0].level == "view");
  // A level outside the four used above still gets a rank.
  EXPECT_EQ(TwinRank("other"), 4);
}

}  // namespace
}  // namespace quillmere::catalog
