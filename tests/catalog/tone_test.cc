// Tone analysis over small generated images.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cmath>
#include <cstdlib>

#include "catalog/artwork.h"
#include "testing/images.h"

namespace quillmere::catalog {
namespace {

using testing::JPEG;
using testing::PNG;
using testing::RGBA;
using testing::Solid;

// Each channel of "#rrggbb" within one unit of the expected colour (JPEG decoders differ).
::testing::AssertionResult Near(const std::string& got, const std::string& want, int tolerance) {
  // The length check comes first because substr and stoi throw on a short string: an image without
  // a colour gives "", which must fail with a message and not with an exception.
  if (got.size() != 7 || want.size() != 7) return ::testing::AssertionFailure() << got << " vs " << want;
  // The steps 1, 3 and 5 are the starts of the three hex pairs after "#". For "c8" the value is
  // 200, so a tolerance of 1 accepts 199 to 201.
  for (int i = 1; i < 7; i += 2) {
    int a = std::stoi(got.substr(i, 2), nullptr, 16), b = std::stoi(want.substr(i, 2), nullptr, 16);
    if (std::abs(a - b) > tolerance) return ::testing::AssertionFailure() << got << " vs " << want;
  }
  return ::testing::AssertionSuccess();
}

// A PNG whose header claims another size (the IHDR's CRC recomputed).
std::string WithSize(std::string png, uint32_t w, uint32_t h) {
  // PNG stores integers with the high byte first, so the shifts run 24, 16, 8, 0: 8000 becomes 00
  // 00 1f 40.
  auto put = [&](size_t at, uint32_t v) {
    for (int i = 0; i < 4; i++) png[at + i] = static_cast<char>(v >> (24 - 8 * i));
  };
  // After the 8-byte signature and the 4-byte chunk length, the type IHDR starts at byte 12, the
  // width at 16 and the height at 20.
  put(16, w);
  put(20, h);
  // The checksum covers the type and the 13 data bytes, 17 in all, and is stored right after them
  // at byte 29. It has to be computed after both sizes are written, or a decoder could reject the
  // file for its checksum and never reach the size.
  uLong crc = crc32(0, reinterpret_cast<const Bytef*>(png.data() + 12), 17);
  put(29, static_cast<uint32_t>(crc));
  return png;
}

TEST(ToneTest, Images) {
  const RGBA red{255, 0, 0}, green{0, 255, 0}, blue{0, 0, 255}, grey{128, 128, 128};
  std::string jpeg = JPEG(64, 64, Solid({200, 100, 50}));
  struct Case {
    std::string name;
    std::string bytes;
    std::string color;  // empty: not analysed
    double focus = 0.5;  // < 0: only "above 0.5"
    int tolerance = 0;
  };
  // Several cases sit right at a limit: alpha 127 gives no colour while 128 does, and 8000 x 5001
  // is 40,008,000 pixels, just over 40 million. Images without a side that stands out keep the
  // focus at 0.5.
  const Case cases[] = {
      {"pure red PNG", PNG(32, 32, Solid(red)), "#ff0000"},
      {"mid grey", PNG(100, 40, Solid(grey)), "#808080"},
      {"near white keeps its colour", PNG(20, 20, Solid({245, 245, 245})), "#f5f5f5"},
      {"near black", PNG(20, 20, Solid({10, 10, 10})), "#0a0a0a"},
      {"detail on the right",
       PNG(200, 100,
           [&](int x, int y) { return x < 100 ? grey : ((x / 3 + y / 3) % 2 ? RGBA{250, 250, 250} : RGBA{5, 5, 5}); }),
       "#808080", -1},
      {"one pixel wide", PNG(1, 80, [&](int, int y) { return y < 40 ? red : grey; }), "#ff0000"},
      // Both colours equally weighted: the lower bucket (green, 0x0f0) wins over red (0xf00).
      {"tie goes to the lower bucket", PNG(64, 64, [&](int x, int) { return x < 32 ? red : green; }), "#00ff00"},
      {"dark blue weighs less than red", PNG(64, 64, [&](int x, int) { return x < 32 ? blue : red; }), "#ff0000"},
      {"half opaque at most", PNG(16, 16, Solid({255, 0, 0, 127})), ""},
      {"half transparent counts", PNG(16, 16, Solid({255, 0, 0, 128})), "#ff0000"},
      {"grey JPEG-ish colour", jpeg, "#c86432", 0.5, 1},
      {"truncated JPEG", jpeg.substr(0, jpeg.size() / 2), ""},
      {"WebP is not decoded", std::string("RIFF\x24\x00\x00\x00WEBPVP8 ", 16) + std::string(24, '\0'), ""},
      {"GIF", "GIF89a\x01\x00\x01\x00", ""},
      {"empty", "", ""},
      {"not an image", "hello", ""},
      {"header above 40 megapixels", WithSize(PNG(4, 4, Solid(red)), 8000, 5001), ""},
      {"header of zero width", WithSize(PNG(4, 4, Solid(red)), 0, 4), ""},
  };
  for (const Case& c : cases) {
    ImageTone t = AnalyzeImage(c.bytes);
    // An empty colour means the image was refused, and then the focus is not checked.
    if (c.color.empty()) {
      EXPECT_EQ(t.color, "") << c.name;
      continue;
    }
    EXPECT_TRUE(Near(t.color, c.color, c.tolerance)) << c.name;
    if (c.focus < 0) EXPECT_GT(t.focus_x, 0.5) << c.name;
    else EXPECT_DOUBLE_EQ(t.focus_x, c.focus) << c.name;
  }
}

// The focus is the detail's weighted column, rounded to three decimals.
TEST(ToneTest, FocusFollowsTheDetail) {
  // Columns from "from" up to but not including "to" alternate black and white; the rest is flat
  // grey and holds no detail, so the stripe alone can move the focus.
  auto stripe = [](int from, int to) {
    return PNG(64, 64, [=](int x, int y) {
      if (x < from || x >= to) return RGBA{128, 128, 128};
      return (x + y) % 2 ? RGBA{255, 255, 255} : RGBA{0, 0, 0};
    });
  };
  // The stripes cover columns 0 to 9 and 54 to 63. Their middles lie near 0.07 and 0.91 of the
  // width, which leaves room inside the limits 0.2 and 0.8.
  double left = AnalyzeImage(stripe(0, 10)).focus_x, right = AnalyzeImage(stripe(54, 64)).focus_x;
  EXPECT_LT(left, 0.2);
  EXPECT_GT(right, 0.8);
  // Rounding again changes nothing if the value already has three decimals; 0.0704 would become
  // 0.07 and fail.
  for (double f : {left, right}) EXPECT_DOUBLE_EQ(f, std::round(f * 1000) / 1000);
}

}  // namespace
}  // namespace quillmere::catalog
