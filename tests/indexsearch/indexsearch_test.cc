// The index-search module's wire client: 100 distinct valid hits, 32 failed indexes.
#include <gtest/gtest.h>

#include "indexsearch/indexsearch.h"

namespace quillmere::indexsearch {
namespace {

using nlohmann::json;

std::string Magnet(int i) { return "magnet:?xt=urn:btih:" + std::to_string(1000 + i); }

TEST(IndexSearchTest, Query) {
  json results = json::array();
  // Of two hits with the same magnet the first one wins, and its negative size and seeders come
  // out as the defaults of Result.
  results.push_back({{"title", "dup"}, {"magnet", Magnet(0)}, {"size", -5}, {"seeders", -1}, {"source", "A"}});
  results.push_back({{"title", "again"}, {"magnet", Magnet(0)}});
  results.push_back({{"title", "caps"}, {"magnet", "MAGNET:?xt=urn:btih:abc"}});
  // Together with Magnet(0) this gives 150 distinct valid magnets, so the cut at 100 ends with
  // Magnet(99). The repeated and the upper-case magnet take up no place.
  for (int i = 1; i < 150; ++i) results.push_back({{"title", "t"}, {"magnet", Magnet(i)}});
  json failed = json::array();
  // Of 40 names the first 32 stay, 0 to 31.
  for (int i = 0; i < 40; ++i) failed.push_back("index " + std::to_string(i));
  Caller call = [&](const Context&, std::string_view method, const json& params, json& r) -> quillmere::Status {
    EXPECT_EQ(method, "search.query");
    EXPECT_EQ(params, (json{{"query", "film"}}));
    r = {{"results", results}, {"failed", failed}};
    return Ok();
  };
  Answer a = Remote(call).Query(Context(), "film").value();
  ASSERT_EQ(a.results.size(), 100u);
  EXPECT_EQ(a.results[0], (indexsearch::Result{.title = "dup", .magnet = Magnet(0), .source = "A"}));
  EXPECT_EQ(a.results[1].magnet, Magnet(1));
  EXPECT_EQ(a.results[99].magnet, Magnet(99));
  ASSERT_EQ(a.failed.size(), 32u);
  EXPECT_EQ(a.failed[31], "index 31");

  // When the call itself fails, its error text is replaced by one fixed message, so "boom" does
  // not appear.
  quillmere::Result<Answer> down = Remote([](const Context&, std::string_view, const json&, json&) -> quillmere::Status {
                          return Fail(Error::New("boom"));
                        }).Query(Context(), "x");
  EXPECT_EQ(down.error().Message(), "le module de recherche ne répond pas");
}

TEST(IndexSearchTest, ValidMagnet) {
  EXPECT_TRUE(ValidMagnet("magnet:?xt=urn:btih:abc"));
  EXPECT_FALSE(ValidMagnet("magnet:?xt=urn:btmh:abc"));
  // The prefix has 20 characters: with 8,173 more the link is 8,193 long, one over the limit, and
  // with 8,172 it is exactly 8,192 and passes.
  EXPECT_FALSE(ValidMagnet("magnet:?xt=urn:btih:" + std::string(8173, 'a')));
  EXPECT_TRUE(ValidMagnet("magnet:?xt=urn:btih:" + std::string(8172, 'a')));
}

}  // namespace
}  // namespace quillmere::indexsearch
