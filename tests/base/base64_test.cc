#include <gtest/gtest.h>

#include <optional>

#include "base/base64.h"

namespace quillmere {
namespace {

std::vector<uint8_t> B(std::string_view s) { return {s.begin(), s.end()}; }

TEST(Base64Test, EncodeBothForms) {
  struct Case {
    std::string in, std, url;
  } cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"\xfb\xff\xbf", "+/+/", "-_-_"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EncodeBase64(B(c.in)), c.std) << c.in;
    EXPECT_EQ(EncodeBase64URL(B(c.in)), c.url) << c.in;
    EXPECT_EQ(DecodeBase64URL(c.url).value(), B(c.in)) << c.in;
  }
}

TEST(Base64Test, Base32WithoutPadding) {
  // The test vectors of RFC 4648, section 10, without their padding.
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", ""}, {"f", "MY"}, {"fo", "MZXQ"}, {"foo", "MZXW6"}, {"foob", "MZXW6YQ"}, {"fooba", "MZXW6YTB"},
      {"foobar", "MZXW6YTBOI"}, {std::string(10, '\xff'), "7777777777777777"},
  };
  for (const auto& c : cases) EXPECT_EQ(EncodeBase32(B(c.in)), c.out) << c.in;
}

TEST(Base64Test, Base32Decoding) {
  // RFC 4648, section 10, with and without padding; then what a strict reader refuses.
  struct Case {
    std::string in;
    std::optional<std::string> out;
  } cases[] = {
      {"", ""},
      {"MY======", "f"},
      {"MY", "f"},
      {"MZXQ====", "fo"},
      {"MZXW6===", "foo"},
      {"MZXW6YQ=", "foob"},
      {"MZXW6YTB", "fooba"},
      {"MZXW6YTBOI======", "foobar"},
      {"MZXW6YTBOI", "foobar"},
      {"7777777777777777", std::string(10, '\xff')},
      {"mzxw6", std::nullopt},         // lower case
      {"MZXW1", std::nullopt},         // 1 is not in the alphabet
      {"M", std::nullopt},             // no byte count gives 1, 3 or 6 characters
      {"MZX", std::nullopt},
      {"MZXW6Y", std::nullopt},
      {"MZ", std::nullopt},            // unused bits not zero
      {"MY=", std::nullopt},           // padding that does not fill the group
      {"MY=====", std::nullopt},
      {"MZXW6YTB========", std::nullopt},
      {"M=Y=====", std::nullopt},      // padding inside
      {"MZXW6 YTB", std::nullopt},
  };
  for (const auto& c : cases) {
    Result<std::vector<uint8_t>> got = DecodeBase32(c.in);
    if (!c.out) {
      EXPECT_FALSE(got) << c.in;
      continue;
    }
    ASSERT_TRUE(got) << c.in;
    EXPECT_EQ(*got, B(*c.out)) << c.in;
  }
}

TEST(Base64Test, DecodeIsStrict) {
  for (const char* bad : {"Zg==", "Z", "Zh", "Zm9v+", "Zm/v", "Zm 9v"}) {
    EXPECT_FALSE(DecodeBase64URL(bad)) << bad;
  }
}

TEST(Base64Test, StandardRoundTripAndStrictDecoding) {
  struct Case {
    std::string_view plain, encoded;
  };
  for (const Case& c : {Case{"", ""}, Case{"f", "Zg=="}, Case{"fo", "Zm8="}, Case{"foo", "Zm9v"},
                        Case{"\xfb\xff", "+/8="}}) {
    EXPECT_EQ(EncodeBase64(c.plain), c.encoded);
    EXPECT_EQ(DecodeBase64(c.encoded).value(), B(c.plain)) << c.encoded;
  }
  // Missing or misplaced padding, the other alphabet, unused bits set.
  for (std::string_view bad : {"Zg", "Zg=", "Z===", "Zm9v=", "Zh==", "-_8=", "Zm 9", "===="}) {
    EXPECT_FALSE(DecodeBase64(bad)) << bad;
  }
}

}  // namespace
}  // namespace quillmere
