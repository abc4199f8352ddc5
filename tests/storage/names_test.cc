#include <gtest/gtest.h>

#include <string>

#include "base/strings.h"
#include "storage/storage.h"

namespace quillmere::storage {
namespace {

TEST(SafeName, MapsRemovesAndTrims) {
  struct Case {
    std::string in, want;
  };
  for (const Case& c : std::vector<Case>{
           {"Film: The Return?", "Film_ The Return_"},
           {"a<b>c\"d/e\\f|g*h", "a_b_c_d_e_f_g_h"},
           {"Zero\u200Bwidth", "Zerowidth"},             // zero-width space
           {"Right\u200Fmark", "Rightmark"},             // right-to-left mark
           {"\uFEFFbom\u00AD", "bom"},                   // byte-order mark, soft hyphen
           {"tag\U000E0041s", "tags"},                   // tag character
           {"tab\there\x7f", "tabhere"},                 // controls
           {"  ...Title. ", "Title"},
           {". . .", ""},
           {"...", ""},
           {"bad\xffutf8", "bad\uFFFDutf8"},
           {"\xc3(", "\uFFFD("},
           {"Amélie (2001).mkv", "Amélie (2001).mkv"},
           {"\u3000Wide space\u3000", "Wide space"},
       }) {
    EXPECT_EQ(SafeName(c.in), c.want) << c.in;
  }
}

TEST(SafeName, ReservedDeviceNames) {
  for (std::string n : {"con.mkv", "Nul", "com1.txt", "LPT9", "COM²", "lpt³.srt", "aux.tar.gz", "CONIN$", "clock$.x",
                        "con .mkv"}) {
    EXPECT_EQ(SafeName(n), "_" + n) << n;
  }
  for (std::string n : {"console.txt", "COM10", "COMA", "COM", "nul_file", "xcon.mkv", "COM⁴"}) {
    EXPECT_EQ(SafeName(n), n) << n;
  }
}

TEST(SafeName, LongNamesKeepShortExtensionsAndWholeCharacters) {
  std::string title(296, 'a');
  std::string got = SafeName(title + ".mkv");
  EXPECT_LE(got.size(), 180u);
  EXPECT_EQ(got, std::string(176, 'a') + ".mkv");

  // An extension longer than 16 bytes is not kept.
  std::string long_ext = "." + std::string(20, 'x');
  got = SafeName(std::string(200, 'b') + long_ext);
  EXPECT_EQ(got, std::string(180, 'b'));

  // Two-byte characters: the cut falls before a character it would split.
  std::string accented;
  for (int i = 0; i < 120; ++i) accented += "é";  // 240 bytes
  got = SafeName("x" + accented + ".mkv");         // 176 bytes left for the stem: "x" + 87.5 é
  EXPECT_TRUE(strings::ValidUTF8(got));
  EXPECT_EQ(got.size(), 1 + 87 * 2 + 4u);
  EXPECT_TRUE(got.ends_with(".mkv"));

  // The cut part loses trailing dots and spaces before the extension is put back.
  got = SafeName(std::string(175, 'c') + " . .." + std::string(10, 'd') + ".mkv");
  EXPECT_LE(got.size(), 180u);
  EXPECT_EQ(got, std::string(175, 'c') + ".mkv");
}

}  // namespace
}  // namespace quillmere::storage
