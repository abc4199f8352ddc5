// The checks of one correction entry: the value stored for its field, or the refusal that
// names the key. The HTTP routes cannot send invalid UTF-8 (the JSON reader refuses it), but
// values reach the check from other callers too.
#include <gtest/gtest.h>

#include "catalog/curation.h"
#include "catalog/errors.h"

namespace quillmere::catalog {
namespace {

TEST(CorrectionTest, EntriesAreCleanedAndChecked) {
  std::string bytes_300;  // 150 two-byte characters
  for (int i = 0; i < 150; i++) bytes_300 += "é";
  struct Case {
    std::string key;
    nlohmann::json value;
    std::string want;  // "field=JSON" or the refusal's message
  } cases[] = {
      // Invalid bytes are dropped before trimming and counting.
      {"title", std::string("\xff La\xc3 Haine \xfe"), "title=\"La Haine\""},
      {"title", bytes_300 + "\xff\xff", "title=\"" + bytes_300 + "\""},
      {"title", bytes_300 + "a", "title: between 1 and 300 bytes"},
      {"title", std::string("\xff\xfe"), "title: between 1 and 300 bytes"},
      {"original_title", "  ", "original_title=\"\""},
      {"sort_title", 3, "sort_title: a text is expected"},
      {"year", 1880, "year=1880"},
      {"year", 2200, "year=2200"},
      {"year", nlohmann::json(uint64_t{18446744073709551615u}), "year: a year between 1880 and 2200"},
      {"year", -1999, "year: a year between 1880 and 2200"},
      {"age_rating", "all", "age_min=0"},
      {"age_rating", "18", "age_min=18"},
      {"age_rating", "All", "age_rating: one of all, 10, 12, 16, 18"},
      {"genres", nlohmann::json::array(), "genres=[]"},
      {"genres", {" Drame", "Drame "}, "genres=[\"Drame\",\"Drame\"]"},
      {"synopsis", "", "synopsis=\"\""},
      {"age_min", "12", "age_min: not a correctable field"},
  };
  for (const Case& c : cases) {
    Result<CheckedCorrection> got = CheckCorrection(c.key, c.value);
    std::string text = got ? got->field + "=" + got->value : got.error().Message();
    EXPECT_EQ(text, c.want) << c.key << " " << c.value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    if (!got) {
      const catalog::Error* e = As<catalog::Error>(got.error());
      ASSERT_NE(e, nullptr);
      EXPECT_EQ(e->HTTPStatus(), 422);
      EXPECT_EQ(e->ErrorCode(), "validation_failed");
    }
  }
  EXPECT_EQ(CorrectionKey("age_min"), "age_rating");
  EXPECT_EQ(CorrectionKey("title"), "title");
}

}  // namespace
}  // namespace quillmere::catalog
