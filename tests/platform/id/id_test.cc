#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/id/id.h"

namespace quillmere::id {
namespace {

ID Filled(uint8_t b) {
  std::array<uint8_t, 16> raw;
  raw.fill(b);
  return ID(raw);
}

TEST(IDTest, EncodeDecodeRoundTrip) {
  for (int i = 0; i < 200; ++i) {
    ID v = New();
    std::string text = Encode("itm", v);
    ASSERT_EQ(text.size(), 4u + 26u);
    EXPECT_EQ(text.substr(0, 4), "itm_");
    EXPECT_GE(text[4], '0');
    EXPECT_LE(text[4], '7');
    auto back = Decode("itm", text);
    ASSERT_TRUE(back.has_value()) << text;
    EXPECT_EQ(*back, v);
  }
  EXPECT_EQ(Encode("lib", ID()), "lib_" + std::string(26, '0'));
  EXPECT_EQ(Encode("lib", Filled(0xFF)), "lib_7" + std::string(25, 'Z'));
}

TEST(IDTest, DecodeRefusals) {
  const std::string good = Encode("itm", New());
  const std::string body = good.substr(4);
  std::string lower = good;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_EQ(*Decode("itm", lower), *Decode("itm", good)) << "bodies are read in any case";

  struct Case {
    std::string text;
    const char* why;
  };
  const Case malformed[] = {
      {"itm_" + body.substr(0, 25) + "I", "letter I"},
      {"itm_" + body.substr(0, 25) + "l", "letter l"},
      {"itm_" + body.substr(0, 25) + "O", "letter O"},
      {"itm_" + body.substr(0, 25) + "u", "letter u"},
      {"itm_" + body.substr(0, 25), "25 characters"},
      {"itm_" + body + "0", "27 characters"},
      {"itm_" + body.substr(0, 12) + "_" + body.substr(13), "second underscore"},
      {"itm_8" + body.substr(1), "first digit 8"},
      {"itm_9" + body.substr(1), "first digit 9"},
      {"itm_A" + body.substr(1), "first character a letter"},
  };
  for (const auto& c : malformed) {
    auto r = Decode("itm", c.text);
    ASSERT_FALSE(r.has_value()) << c.why;
    EXPECT_TRUE(Is(r.error(), kErrMalformed)) << c.why;
    EXPECT_EQ(r.error().Message(), "id: malformed identifier") << c.why;
  }
  EXPECT_FALSE(Decode("itm", body).has_value()) << "no underscore";
  EXPECT_FALSE(Decode("itm", "lib_" + body).has_value()) << "another kind's prefix";
  EXPECT_FALSE(Decode("itm", "ITM_" + body).has_value()) << "prefix in another case";
}

TEST(IDTest, FromBytes) {
  for (size_t n : {15u, 17u}) {
    std::string bytes(n, '\x01');
    auto r = FromBytes(bytes);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(), "id: expected 16 bytes, got " + std::to_string(n));
  }
  std::string sixteen(16, '\xAB');  // version and variant bits hold anything
  auto r = FromBytes(sixteen);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, Filled(0xAB));
}

TEST(IDTest, TimeOrderAndText) {
  const Time t = FromUnixMilli(1'765'000'000'123) + std::chrono::microseconds(456);
  EXPECT_EQ(NewAt(t).GetTime(), FromUnixMilli(1'765'000'000'123));
  EXPECT_EQ(ID().GetTime(), FromUnixMilli(0));

  ID a = NewAt(FromUnixMilli(1000)), b = NewAt(FromUnixMilli(1001));
  EXPECT_LT(a, b);
  EXPECT_LT(a.String(), b.String());
  EXPECT_LT(Encode("x", a), Encode("x", b));

  EXPECT_EQ(ID().String(), "00000000-0000-0000-0000-000000000000");
  for (int i = 0; i < 50; ++i) {
    std::string s = New().String();
    ASSERT_EQ(s.size(), 36u);
    EXPECT_EQ(s[14], '7') << s;
    EXPECT_NE(std::string("89ab").find(s[19]), std::string::npos) << s;
  }
}

}  // namespace
}  // namespace quillmere::id
