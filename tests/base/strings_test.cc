#include <gtest/gtest.h>

#include "base/strings.h"

namespace quillmere {
namespace {

TEST(Strings, FormatCharactersAreNotPrinting) {
  for (char32_t r : {0xAD, 0x200B, 0x200D, 0x200E, 0x202E, 0x2060, 0x2066, 0xFEFF, 0xE0001, 0xE0041, 0x890}) {
    EXPECT_TRUE(strings::IsFormat(r)) << std::hex << static_cast<uint32_t>(r);
    EXPECT_FALSE(strings::IsPrint(r)) << std::hex << static_cast<uint32_t>(r);
  }
  // Controls, spaces and private use are not printing, but they are not format characters.
  for (char32_t r : {0x09, 0x85, 0xA0, 0x2003, 0x2028, 0x3000, 0xE000, 0x2065}) {
    EXPECT_FALSE(strings::IsFormat(r)) << std::hex << static_cast<uint32_t>(r);
    EXPECT_FALSE(strings::IsPrint(r)) << std::hex << static_cast<uint32_t>(r);
  }
  for (char32_t r : {U'a', U'é', U'…', U'€', U'😀'}) EXPECT_TRUE(strings::IsPrint(r)) << std::hex << static_cast<uint32_t>(r);
}

TEST(Strings, FieldsSplitAtRunsOfWhiteSpace) {
  using V = std::vector<std::string_view>;
  EXPECT_EQ(strings::Fields("  Le  Dîner\tde\u00a0cons \n"), (V{"Le", "Dîner", "de", "cons"}));
  EXPECT_EQ(strings::Fields("un"), (V{"un"}));
  EXPECT_TRUE(strings::Fields(" \u3000 ").empty());
  EXPECT_TRUE(strings::Fields("").empty());
  // An invalid byte is part of a word, never a separator.
  EXPECT_EQ(strings::Fields("a\xff b"), (V{"a\xff", "b"}));
}

TEST(Strings, TruncateRunesCountsCharacters) {
  EXPECT_EQ(strings::TruncateRunes("Amélie", 3), "Amé");
  EXPECT_EQ(strings::TruncateRunes("Amélie", 6), "Amélie");
  EXPECT_EQ(strings::TruncateRunes("Amélie", 60), "Amélie");
  EXPECT_EQ(strings::TruncateRunes("😀😀", 1), "😀");
  EXPECT_EQ(strings::TruncateRunes("a\xff" "b", 2), "a\xff");
  EXPECT_EQ(strings::TruncateRunes("abc", 0), "");
}

TEST(Strings, ToValidUTF8KeepsValidTextAndReplacesEachBadByte) {
  struct Case {
    std::string_view in, want;
  } cases[] = {
      {"", ""},
      {"Le Dîner de cons", "Le Dîner de cons"},
      {"😀 €", "😀 €"},
      {"a\xff" "b", "a\uFFFD" "b"},
      {"\xff\xfe", "\uFFFD\uFFFD"},
      {"abc\xc3", "abc\uFFFD"},                 // a sequence cut at the end
      {"\xc3" "abc", "\uFFFD" "abc"},           // a lead byte followed by ASCII
      {"\xe2\x82" "x\xe2\x82\xac", "\uFFFD\uFFFD" "x€"},
      {"\xed\xa0\x80", "\uFFFD\uFFFD\uFFFD"},  // a surrogate's encoding is no character
      {std::string_view("a\0b", 3), std::string_view("a\0b", 3)},
  };
  for (const Case& c : cases) EXPECT_EQ(strings::ToValidUTF8(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace quillmere
