// The photo metadata readers on byte-built TIFF, JPEG and HEIF structures.
#include "privatespace/exif/exif.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <map>

#include <nlohmann/json.hpp>

#include "testing/tempdir.h"

namespace quillmere::privatespace::exif {
namespace {

using Bytes = std::vector<uint8_t>;

// Builds one TIFF structure in either byte order: the first directory, and optionally an
// Exif and a GPS directory, each a list of entries whose values longer than four bytes are
// laid after the directories.
class TiffBuilder {
 public:
  // The byte order has to be known first, because the adding methods encode their values at once
  // and not in Build.
  explicit TiffBuilder(bool little) : little_(little) {}
  // The count is in values, not bytes: a position of three rationals has count 3 and 24 value
  // bytes. The types used here are TIFF's 2 for text, 3 for short, 4 for long and 5 for rational.
  struct Field {
    uint16_t tag, typ;
    uint32_t count;
    Bytes value;  // the raw value bytes (already in the byte order)
  };
  // The closing NUL is part of the count. Leaving it out lets a test hit the edge of the value
  // field: "Sony" alone is four bytes and sits in the entry, while with its NUL it is five and
  // goes to an offset.
  TiffBuilder& Ascii(int dir, uint16_t tag, std::string s, bool nul = true) {
    Bytes v(s.begin(), s.end());
    if (nul) v.push_back(0);
    dirs_[dir].push_back({tag, 2, static_cast<uint32_t>(v.size()), v});
    return *this;
  }
  // A short is left-aligned in the four-byte value field in both orders: 6 is 06 00 00 00 or 00 06
  // 00 00. The type and count can be overridden to build entries that a reader has to refuse.
  TiffBuilder& Short(int dir, uint16_t tag, uint16_t value, uint16_t typ = 3, uint32_t count = 1) {
    Bytes v = U16(value);
    v.resize(4, 0);
    dirs_[dir].push_back({tag, typ, count, v});
    return *this;
  }
  TiffBuilder& Long(int dir, uint16_t tag, uint32_t value) {
    dirs_[dir].push_back({tag, 4, 1, U32(value)});
    return *this;
  }
  // Writes each numerator before its denominator, eight bytes a pair, so a list that is not empty
  // goes to an offset.
  TiffBuilder& Rationals(int dir, uint16_t tag, std::vector<std::pair<uint32_t, uint32_t>> r) {
    Bytes v;
    for (auto [n, d] : r) {
      Bytes a = U32(n), b = U32(d);
      v.insert(v.end(), a.begin(), a.end());
      v.insert(v.end(), b.begin(), b.end());
    }
    dirs_[dir].push_back({tag, 5, static_cast<uint32_t>(r.size()), v});
    return *this;
  }
  // A directory header announcing more entries than it holds.
  TiffBuilder& Announce(int dir, uint16_t n) {
    // Changes just the number written in the directory header. Build still computes offsets from
    // the entries really held, so the other data stays where its offsets say.
    announced_[dir] = n;
    return *this;
  }

  // Directory 0 is the first; 1 the Exif, 2 the GPS directory (their pointers are added).
  Bytes Build() {
    // The pointer entries go in with empty values first, because they add to the size of directory
    // 0 and so move the directories they point at. Build changes the builder here, so call it once
    // per builder.
    if (dirs_.count(1)) dirs_[0].push_back({0x8769, 4, 1, {}});
    if (dirs_.count(2)) dirs_[0].push_back({0x8825, 4, 1, {}});
    // Offsets: header 8, then each directory, then the long values.
    std::map<int, uint32_t> at;
    // Each directory takes a two-byte count, twelve bytes an entry and a four-byte link. For
    // Tagged, directory 0 has four entries and two pointers, 78 bytes from 8; the Exif directory
    // is then at 86, the GPS one at 104, and pos ends at 158, where the long values begin.
    uint32_t pos = 8;
    for (auto& [d, fields] : dirs_) {
      at[d] = pos;
      pos += 2 + 12 * static_cast<uint32_t>(fields.size()) + 4;
    }
    // The directory offsets are known now, so the placeholders can be filled. Their four bytes fit
    // the value field and do not disturb the layout just computed.
    for (auto& f : dirs_[0]) {
      if (f.tag == 0x8769) f.value = U32(at[1]);
      if (f.tag == 0x8825) f.value = U32(at[2]);
    }
    // The header is eight bytes: the order mark, 42, and the offset of the first directory. That
    // offset can be fixed at 8 because directory 0 is first in the map.
    Bytes out = little_ ? Bytes{'I', 'I'} : Bytes{'M', 'M'};
    Append(out, U16(42));
    Append(out, U32(8));
    Bytes tail;
    for (auto& [d, fields] : dirs_) {
      // An announced count replaces the true one here and nowhere else.
      uint16_t n = announced_.count(d) ? announced_[d] : static_cast<uint16_t>(fields.size());
      Append(out, U16(n));
      for (const Field& f : fields) {
        Append(out, U16(f.tag));
        Append(out, U16(f.typ));
        Append(out, U32(f.count));
        // Up to four bytes are stored in the entry itself, padded with zeros; longer values leave
        // their offset there.
        if (f.value.size() <= 4) {
          Bytes v = f.value;
          v.resize(4, 0);
          Append(out, v);
        } else {
          // Takes the offset before the value is appended, so it names the value's first byte. In
          // Tagged the make with its NUL lies at 158 and, being six bytes long, puts the model at
          // 164.
          Append(out, U32(pos + static_cast<uint32_t>(tail.size())));
          Append(tail, f.value);
        }
      }
      Append(out, U32(0));  // no next directory
    }
    Append(out, tail);
    return out;
  }

 private:
  static void Append(Bytes& out, const Bytes& b) { out.insert(out.end(), b.begin(), b.end()); }
  Bytes U16(uint16_t v) const {
    return little_ ? Bytes{uint8_t(v), uint8_t(v >> 8)} : Bytes{uint8_t(v >> 8), uint8_t(v)};
  }
  Bytes U32(uint32_t v) const {
    return little_ ? Bytes{uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}
                   : Bytes{uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
  }
  bool little_;
  // Ordered by directory number. Build relies on this: the loop that assigns offsets and the one
  // that writes the directories must visit them in the same order.
  std::map<int, std::vector<Field>> dirs_;
  std::map<int, uint16_t> announced_;
};

// A full set: Canon camera, orientation 6, dates, and the Eiffel tower's position.
Bytes Tagged(bool little, std::string lat_ref = "N", std::string lon_ref = "E") {
  // The two dates differ so that a test can tell which was used. The position is in degrees,
  // minutes and seconds, with the seconds in tenths: 48 + 51/60 + 29.6/3600 is 48.8582, and 2 +
  // 17/60 + 40.2/3600 is 2.2945.
  return TiffBuilder(little)
      .Ascii(0, 0x010F, "Canon")
      .Ascii(0, 0x0110, "Canon EOS R5")
      .Short(0, 0x0112, 6)
      .Ascii(0, 0x0132, "2020:01:01 00:00:00")
      .Ascii(1, 0x9003, "2021:07:14 18:32:05")
      .Ascii(2, 1, lat_ref)
      .Rationals(2, 2, {{48, 1}, {51, 1}, {296, 10}})
      .Ascii(2, 3, lon_ref)
      .Rationals(2, 4, {{2, 1}, {17, 1}, {402, 10}})
      .Build();
}

TEST(ParseTIFF, BothByteOrdersGiveTheSameResult) {
  for (bool little : {true, false}) {
    Exif e = ParseTIFF(Tagged(little));
    EXPECT_EQ(e.camera, "Canon EOS R5") << little;
    EXPECT_EQ(e.orientation, 6);
    EXPECT_EQ(e.taken_at, "2021-07-14T18:32:05");
    // Asserted, not merely expected, because the following lines dereference both values.
    ASSERT_TRUE(e.latitude && e.longitude);
    EXPECT_NEAR(*e.latitude, 48.8582, 1e-4);
    EXPECT_NEAR(*e.longitude, 2.2945, 1e-4);
  }
  // The stored numbers carry no sign; the S and W references alone make the results negative.
  Exif sw = ParseTIFF(Tagged(true, "S", "W"));
  EXPECT_NEAR(*sw.latitude, -48.8582, 1e-4);
  EXPECT_NEAR(*sw.longitude, -2.2945, 1e-4);
}

TEST(ParseTIFF, Cameras) {
  struct Case {
    std::string make, model, want;
  };
  // The make goes before the model unless the model already begins with it. "NIKON CORPORATION"
  // shows that its first word is enough for a match. The result is cut to 120 characters: "Apple "
  // takes six and leaves 114 for the model.
  const Case cases[] = {
      {"Canon", "Canon EOS R5", "Canon EOS R5"},   {"NIKON CORPORATION", "NIKON D750", "NIKON D750"},
      {"Apple", "iPhone 12", "Apple iPhone 12"},   {"", "iPhone 12", "iPhone 12"},
      {"Apple", "", "Apple"},                       {"Apple", std::string(200, 'x'), "Apple " + std::string(114, 'x')},
  };
  for (const Case& c : cases) {
    TiffBuilder b(true);
    // An empty string here means that the entry is absent, not present with an empty text.
    if (!c.make.empty()) b.Ascii(0, 0x010F, c.make);
    if (!c.model.empty()) b.Ascii(0, 0x0110, c.model);
    EXPECT_EQ(ParseTIFF(b.Build()).camera, c.want) << c.make << "/" << c.model;
  }
}

TEST(ParseTIFF, Texts) {
  struct Case {
    std::string name;
    std::string make;
    bool nul;
    std::string want;
  };
  // With no model in the file, the camera is the make alone, which shows how a single text is
  // cleaned. Trailing NULs and spaces are trimmed, but a NUL or tab inside, or bad UTF-8, refuses
  // the whole text rather than cutting it. The explicit lengths 9 and 5 are needed because a plain
  // literal would end at its first NUL.
  const Case cases[] = {
      {"padded with NULs and spaces", std::string("Sony  \0\0\0", 9), true, "Sony"},
      {"a NUL inside", std::string("So\0ny", 5), true, ""},
      {"a tab", "So\tny", true, ""},
      {"invalid UTF-8", "So\xffny", true, ""},
      {"the replacement character", "So\xEF\xBF\xBDny", true, ""},
      {"four bytes in the value field", "Sony", false, "Sony"},
      {"five bytes at an offset", "Sony5", false, "Sony5"},
      {"accents", "Société", true, "Société"},
  };
  for (const Case& c : cases) {
    TiffBuilder b(false);
    b.Ascii(0, 0x010F, c.make, c.nul);
    EXPECT_EQ(ParseTIFF(b.Build()).camera, c.want) << c.name;
  }
  // A text of another type is no text.
  TiffBuilder b(true);
  // In little-endian order 65 is stored as the byte 'A' and a zero, so a reader that ignored the
  // type would return "A".
  b.Short(0, 0x010F, 65);
  EXPECT_EQ(ParseTIFF(b.Build()).camera, "");
}

TEST(ParseTIFF, Dates) {
  struct Case {
    std::string original, date_time, want;
  };
  // The original date is preferred, and DateTime steps in when the original is unusable as well as
  // when it is absent, as with the all-zero and the 1850 dates. Fractions of a second are dropped,
  // but other trailing characters such as "Z" refuse the date. Days are checked against the
  // calendar: 29 February passes in 2024 and not in 2023.
  const Case cases[] = {
      {"2021:07:14 18:32:05", "2020:01:01 00:00:00", "2021-07-14T18:32:05"},
      {"2021:07:14 18:32:05.123", "", "2021-07-14T18:32:05"},
      {"0000:00:00 00:00:00", "2020:01:01 09:08:07", "2020-01-01T09:08:07"},
      {"1850:07:14 18:32:05", "2020:01:01 09:08:07", "2020-01-01T09:08:07"},
      {"2021:02:30 10:00:00", "", ""},
      {"2024:02:29 10:00:00", "", "2024-02-29T10:00:00"},
      {"2023:02:29 10:00:00", "", ""},
      {"2021:07:14 24:00:00", "", ""},
      {"2021-07-14 18:32:05", "", ""},
      {"2021:07:14 18:32:05Z", "", ""},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    TiffBuilder b(true);
    if (!c.original.empty()) b.Ascii(1, 0x9003, c.original);
    if (!c.date_time.empty()) b.Ascii(0, 0x0132, c.date_time);
    EXPECT_EQ(ParseTIFF(b.Build()).taken_at, c.want) << c.original << " / " << c.date_time;
  }
}

TEST(ParseTIFF, Orientations) {
  struct Case {
    uint16_t value, typ;
    int want;
  };
  // Accepted values run from 1 to 8 and must be of type 3. The last case stores a 6 that would
  // read the same as a long in little-endian order, so its type is the sole reason for the 0.
  const Case cases[] = {{6, 3, 6}, {1, 3, 1}, {8, 3, 8}, {0, 3, 0}, {9, 3, 0}, {6, 4, 0}};
  for (const Case& c : cases) {
    TiffBuilder b(true);
    b.Short(0, 0x0112, c.value, c.typ);
    EXPECT_EQ(ParseTIFF(b.Build()).orientation, c.want) << c.value << " type " << c.typ;
  }
  // A refused later entry leaves the earlier one.
  TiffBuilder b(false);
  // The same tag twice in one directory, first with a good value, then with one out of range.
  b.Short(0, 0x0112, 3).Short(0, 0x0112, 9);
  EXPECT_EQ(ParseTIFF(b.Build()).orientation, 3);
}

TEST(ParseTIFF, Positions) {
  using R = std::vector<std::pair<uint32_t, uint32_t>>;
  struct Case {
    std::string name;
    R lat, lon;
    bool found;
  };
  // A position is found whole or not at all: one bad or missing half also empties the other. The
  // limits of 90 and 180 degrees are themselves accepted. A zero denominator refuses the value
  // even when the numerator is zero too, as in the seconds of the second longitude case.
  const Case cases[] = {
      {"both", {{48, 1}, {51, 1}, {296, 10}}, {{2, 1}, {17, 1}, {402, 10}}, true},
      {"91 degrees", {{91, 1}, {0, 1}, {0, 1}}, {{2, 1}, {0, 1}, {0, 1}}, false},
      {"90 degrees", {{90, 1}, {0, 1}, {0, 1}}, {{180, 1}, {0, 1}, {0, 1}}, true},
      {"zero denominator in the latitude", {{48, 0}, {51, 1}, {0, 1}}, {{2, 1}, {0, 1}, {0, 1}}, false},
      {"zero denominator in the longitude", {{48, 1}, {51, 1}, {0, 1}}, {{2, 1}, {0, 1}, {0, 0}}, false},
      {"a latitude alone", {{48, 1}, {51, 1}, {0, 1}}, {}, false},
      {"two values only", {{48, 1}, {51, 1}}, {{2, 1}, {0, 1}, {0, 1}}, false},
  };
  for (bool little : {true, false}) {
    for (const Case& c : cases) {
      TiffBuilder b(little);
      b.Ascii(2, 1, "N").Rationals(2, 2, c.lat);
      // An empty list leaves out the reference as well as the value.
      if (!c.lon.empty()) b.Ascii(2, 3, "E").Rationals(2, 4, c.lon);
      Exif e = ParseTIFF(b.Build());
      EXPECT_EQ(e.latitude.has_value(), c.found) << c.name;
      EXPECT_EQ(e.longitude.has_value(), c.found) << c.name;
    }
  }
}

TEST(ParseTIFF, DirectoryLimits) {
  // 513 entries announced: nothing of that directory.
  TiffBuilder over(true);
  // The one real entry is good, so an empty camera shows that the count refuses the directory
  // before its entries are used.
  over.Ascii(0, 0x010F, "Canon").Announce(0, 513);
  EXPECT_EQ(ParseTIFF(over.Build()).camera, "");
  // 512 fit when they are there.
  TiffBuilder full(true);
  // These 511 fillers and the orientation make 512. The orientation comes last, so it is found
  // only if the whole directory is read.
  for (int i = 0; i < 511; ++i) full.Short(0, 0x9999, 1);
  full.Short(0, 0x0112, 6);
  EXPECT_EQ(ParseTIFF(full.Build()).orientation, 6);
  // 10 announced, the bytes end after the sixth: those six count.
  TiffBuilder cut(false);
  for (int i = 0; i < 5; ++i) cut.Short(0, 0x9999, 1);
  cut.Short(0, 0x0112, 8);
  cut.Announce(0, 10);
  Bytes b = cut.Build();
  // Keeps the header, the count and six entries, 82 bytes, and cuts off the link after them. The
  // orientation is the sixth entry, so the last complete one must still count.
  b.resize(8 + 2 + 12 * 6);
  EXPECT_EQ(ParseTIFF(b).orientation, 8);
  // Wrong magic, byte order or a first directory beyond the bytes: nothing.
  Bytes bad = Tagged(true);
  // Byte 2 is the low byte of the 42 in little-endian order.
  bad[2] = 43;
  EXPECT_EQ(ParseTIFF(bad).camera, "");
  bad = Tagged(true);
  bad[0] = 'X';
  EXPECT_EQ(ParseTIFF(bad).camera, "");
  bad = Tagged(true);
  // Sets the first directory's offset to 0xFFFFFFFF, where adding to it in 32 bits would wrap
  // round to a small offset.
  bad[4] = 0xFF, bad[5] = 0xFF, bad[6] = 0xFF, bad[7] = 0xFF;
  EXPECT_EQ(ParseTIFF(bad).camera, "");
  // Ends after the magic number, before the offset of the first directory.
  EXPECT_EQ(ParseTIFF(Bytes{'I', 'I', 42, 0}).camera, "");
}

// The length is big-endian and counts its own two bytes but not the marker: seven bytes of data
// give 9. With two bytes for the length, the data can be at most 65533 bytes.
Bytes Segment(uint8_t marker, const Bytes& data) {
  Bytes out{0xFF, marker, uint8_t((data.size() + 2) >> 8), uint8_t(data.size() + 2)};
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

// The six-byte prefix tells this segment from an XMP one, which uses the same marker 0xE1.
Bytes ExifSegment(const Bytes& tiff) {
  Bytes data{'E', 'x', 'i', 'f', 0, 0};
  data.insert(data.end(), tiff.begin(), tiff.end());
  return Segment(0xE1, data);
}

// Puts the segments between the start and end markers, with no image data.
Bytes JPEG(std::vector<Bytes> segments) {
  Bytes out{0xFF, 0xD8};
  for (const Bytes& s : segments) out.insert(out.end(), s.begin(), s.end());
  Bytes end{0xFF, 0xD9};
  out.insert(out.end(), end.begin(), end.end());
  return out;
}

TEST(ParseJPEGExif, FindsTheExifSegment) {
  std::string xmp = "http://ns.adobe.com/xap/1.0/";
  Bytes xmp_seg = Segment(0xE1, Bytes(xmp.begin(), xmp.end()));
  Bytes app0 = Segment(0xE0, Bytes{'J', 'F', 'I', 'F', 0, 1, 2});
  EXPECT_EQ(ParseJPEGExif(JPEG({app0, xmp_seg, ExifSegment(Tagged(true))})).camera, "Canon EOS R5")
      << "XMP first, EXIF second";
  // Compressed image data follows a start of scan, so the search for segments ends there, even
  // though a good EXIF segment comes after it here.
  EXPECT_EQ(ParseJPEGExif(JPEG({app0, Segment(0xDA, Bytes{1, 2, 3}), ExifSegment(Tagged(true))})).camera, "")
      << "after the start of scan";
  EXPECT_EQ(ParseJPEGExif(Bytes{0x89, 'P', 'N', 'G'}).camera, "");
  Bytes cut = JPEG({ExifSegment(Tagged(false))});
  // The segment's length now points past the end of the bytes, and no part of its contents may be
  // used.
  cut.resize(cut.size() / 2);
  EXPECT_EQ(ParseJPEGExif(cut).camera, "") << "a segment longer than the bytes read";

  // Through a reader: only the first MiB is read.
  Bytes jpeg = JPEG({ExifSegment(Tagged(true))});
  size_t pos = 0;
  Exif e = ReadExif([&](std::span<uint8_t> buf) -> int64_t {
    // Hands out at most seven bytes a call, so ReadExif has to keep reading after a short read. At
    // the end n is 0, which signals the end of the input.
    size_t n = std::min(buf.size(), std::min<size_t>(jpeg.size() - pos, 7));
    std::memcpy(buf.data(), jpeg.data() + pos, n);
    pos += n;
    return static_cast<int64_t>(n);
  });
  EXPECT_EQ(e.orientation, 6);
  // A negative result stands for a failed read and gives an empty Exif.
  EXPECT_EQ(ReadExif([](std::span<uint8_t>) -> int64_t { return -1; }).camera, "");
}

// HEIF building: boxes with 32-bit sizes (or 64-bit ones), an iinf with one EXIF infe, an
// iloc of version 1 with 4-byte offsets and lengths.
Bytes BE(uint64_t v, int n) {
  // Writes the low n bytes of v with the highest first, the order HEIF boxes use whatever the
  // order of the TIFF inside.
  Bytes out;
  for (int i = n - 1; i >= 0; --i) out.push_back(uint8_t(v >> (8 * i)));
  return out;
}
// The size includes the header. A two-byte body gives 10 in the short form; in the large form the
// size field is 1 and an eight-byte size of 18 follows the type.
Bytes Box(std::string type, const Bytes& body, bool large = false) {
  Bytes out = large ? BE(1, 4) : BE(body.size() + 8, 4);
  out.insert(out.end(), type.begin(), type.end());
  if (large) {
    Bytes s = BE(body.size() + 16, 8);
    out.insert(out.end(), s.begin(), s.end());
  }
  out.insert(out.end(), body.begin(), body.end());
  return out;
}
Bytes Cat(std::vector<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The defaults describe a file that can be read, so a test changes one member and knows what
// caused the result.
struct HeifShape {
  int extents = 1;
  int method = 0;
  // The item starts with this number, which counts from just after itself to the TIFF header. Six
  // skips "Exif" and its two zeros.
  uint32_t header_distance = 6;
  bool large_meta = false;
  size_t padding = 0;  // bytes of an "mdat" before "meta"
  // Zeros after the TIFF data, to make the item longer without harming its tags.
  size_t item_extra = 0;
};

Bytes Heif(const Bytes& tiff, HeifShape s = {}) {
  // The same item bytes are used for all shapes; the extra zeros come after the TIFF structure, so
  // its offsets stay right.
  Bytes item = Cat({BE(s.header_distance, 4), Bytes{'E', 'x', 'i', 'f', 0, 0}, tiff, Bytes(s.item_extra, 0)});
  Bytes infe = Box("infe", Cat({Bytes{2, 0, 0, 0}, BE(7, 2), BE(0, 2), Bytes{'E', 'x', 'i', 'f'}}));
  // An image item listed before the EXIF one, so that taking the first entry would fail. The EXIF
  // item is found by its type, and its number 7 leads to its place in the iloc.
  Bytes other = Box("infe", Cat({Bytes{2, 0, 0, 0}, BE(1, 2), BE(0, 2), Bytes{'h', 'v', 'c', '1'}}));
  Bytes iinf = Box("iinf", Cat({Bytes{0, 0, 0, 0}, BE(2, 2), other, infe}));
  // Describes item 7 alone. The 0x4400 gives the field sizes: four bytes each for offsets and
  // lengths, none for a base offset or an index, so no bytes are written for those two.
  auto iloc_for = [&](uint64_t item_at) {
    Bytes body = Cat({Bytes{1, 0, 0, 0}, BE(0x4400, 2), BE(1, 2), BE(7, 2), BE(s.method, 2), BE(0, 2),
                      BE(s.extents, 2)});
    // Two extents are adjacent halves that together cover the item exactly. The data is therefore
    // complete, and the number of extents is what gets it refused.
    uint64_t half = item.size() / 2;
    for (int k = 0; k < s.extents; ++k) {
      uint64_t len = s.extents == 1 ? item.size() : (k == 0 ? half : item.size() - half);
      body = Cat({body, BE(item_at + (k == 0 ? 0 : half), 4), BE(len, 4)});
    }
    return Box("iloc", body);
  };
  Bytes ftyp = Box("ftyp", Bytes{'h', 'e', 'i', 'c', 0, 0, 0, 0, 'm', 'i', 'f', '1'});
  // The padding is the body of a free box between ftyp and meta, so it moves meta back by its own
  // size and an eight-byte header.
  Bytes pad = s.padding ? Box("free", Bytes(s.padding, 0)) : Bytes{};
  // The meta box's size does not depend on where the item lies: lay it out once to measure.
  Bytes meta = Box("meta", Cat({Bytes{0, 0, 0, 0}, iinf, iloc_for(0)}), s.large_meta);
  // The last 8 is the header of the mdat box, whose body is the item. Offsets take four bytes
  // whatever their value, so the second meta has the size measured on the first.
  uint64_t item_at = ftyp.size() + pad.size() + meta.size() + 8;
  meta = Box("meta", Cat({Bytes{0, 0, 0, 0}, iinf, iloc_for(item_at)}), s.large_meta);
  return Cat({ftyp, pad, meta, Box("mdat", item)});
}

// Serves reads at any offset from memory: a read across the end is shortened and one beyond it
// returns 0.
Exif ReadHeif(const Bytes& file) {
  return ReadHEIFExif(
      [&](uint64_t off, std::span<uint8_t> buf) -> int64_t {
        if (off >= file.size()) return 0;
        size_t n = std::min<size_t>(buf.size(), file.size() - off);
        std::memcpy(buf.data(), file.data() + off, n);
        return static_cast<int64_t>(n);
      },
      file.size());
}

TEST(ReadHEIFExif, ItemsAndTheirShapes) {
  Exif e = ReadHeif(Heif(Tagged(false)));
  EXPECT_EQ(e.camera, "Canon EOS R5");
  EXPECT_EQ(e.taken_at, "2021-07-14T18:32:05");
  EXPECT_TRUE(e.latitude.has_value());
  EXPECT_EQ(e.orientation, 0) << "an HEIF file's orientation is never used";
  EXPECT_EQ(ReadHeif(Heif(Tagged(true), {.large_meta = true})).camera, "Canon EOS R5") << "a 64-bit box size";

  struct Case {
    std::string name;
    HeifShape shape;
  };
  // The tags are good in each case, so the shape alone empties the result. The item without extra
  // bytes is 275 long, a four-byte distance, a six-byte prefix and 265 of TIFF, so a distance of
  // 1000 lands outside it.
  const Case empty[] = {
      {"two extents", {.extents = 2}},
      {"in the item data box", {.method = 1}},
      {"header distance past the item", {.header_distance = 1000}},
      {"meta after the first MiB", {.padding = kHeadBytes}},
      {"an item of 300,000 bytes", {.item_extra = 300000}},
  };
  for (const Case& c : empty) EXPECT_EQ(ReadHeif(Heif(Tagged(true), c.shape)).camera, "") << c.name;
}

TEST(Boxes, SizesZeroAndLarge) {
  // Three forms of size in one run: a plain one, a 64-bit one, and a 0, written by hand because
  // the helper cannot produce it.
  Bytes run = Cat({Box("ftyp", Bytes{'h', 'e', 'i', 'c'}), Box("free", Bytes{1, 2}, true), BE(0, 4),
                   Bytes{'m', 'd', 'a', 't', 9, 9, 9}});
  // Qualified because the plain name Box is the byte-building function in this unnamed namespace,
  // which hides the reader's type.
  std::vector<exif::Box> boxes = Boxes(run);
  ASSERT_EQ(boxes.size(), 3u);
  EXPECT_EQ(boxes[1].type, "free");
  EXPECT_EQ(boxes[1].body.size(), 2u);
  EXPECT_EQ(boxes[2].type, "mdat");
  EXPECT_EQ(boxes[2].body.size(), 3u) << "size 0 runs to the end";
  // A size of 4 cannot even cover the eight-byte header, and stepping by it would land inside the
  // same box. The box before it is still returned.
  Bytes bad = Cat({Box("ftyp", Bytes{1}), BE(4, 4), Bytes{'b', 'a', 'd', ' '}});
  EXPECT_EQ(Boxes(bad).size(), 1u) << "a size below the header stops the walk";
}

}  // namespace
}  // namespace quillmere::privatespace::exif

namespace quillmere::privatespace::exif {
namespace {

// Every reader over damaged copies of good inputs: each byte flipped (every 7th position),
// every cut, and box sizes set to 64-bit values. Nothing may crash or read out of bounds (the
// sanitizer build runs this too); the results themselves are not looked at.
TEST(Readers, SurviveDamagedInputs) {
  // Both byte orders in both containers, and a large meta box, so that damage falls on each of
  // these paths.
  std::vector<Bytes> seeds = {JPEG({ExifSegment(Tagged(true))}), JPEG({ExifSegment(Tagged(false))}),
                              Heif(Tagged(true)), Heif(Tagged(false), {.large_meta = true})};
  // Gives the bytes to the readers regardless of format, since damaged input can also reach a
  // reader as the wrong kind of file.
  auto run = [](const Bytes& b) {
    (void)ParseJPEGExif(b);
    (void)ParseTIFF(b);
    (void)ReadHeif(b);
    (void)Boxes(b);
    for (const exif::Box& box : Boxes(b)) {
      (void)ExifItem(box.body);
      (void)ItemPlace(box.body, 7);
      // Boxes may begin at once or after four bytes of version and flags, as they do in the meta
      // box built above, so both starts are tried.
      for (size_t skip : {0, 4}) {
        // A subspan starting past the end is undefined, so bodies shorter than the skip are passed
        // over.
        if (box.body.size() < skip) continue;
        for (const exif::Box& child : Boxes(box.body.subspan(skip))) {
          (void)ExifItem(child.body);
          (void)ItemPlace(child.body, 7);
        }
      }
    }
    // In the JPEG seeds the TIFF structure starts at byte 12: two bytes of start marker, four of
    // segment marker and length, six of prefix. This reaches ParseTIFF even when the damage stops
    // the JPEG reader.
    if (b.size() > 12) (void)ParseTIFF(std::span<const uint8_t>(b).subspan(12));
  };
  int runs = 0;
  for (const Bytes& seed : seeds) {
    for (size_t i = 0; i < seed.size(); i += 7) {
      // Zero, all bits and the top bit push counts, sizes and offsets to extremes; flipping the
      // lowest bit makes values that are off by one.
      for (uint8_t v : {uint8_t{0x00}, uint8_t{0xFF}, uint8_t{0x80}, static_cast<uint8_t>(seed[i] ^ 0x01)}) {
        Bytes m = seed;
        m[i] = v;
        run(m);
        ++runs;
      }
    }
    // Starts from no bytes at all and goes up in steps of three, so cuts fall inside fields as
    // well as between them.
    for (size_t n = 0; n <= seed.size(); n += 3) {
      run(Bytes(seed.begin(), seed.begin() + static_cast<std::ptrdiff_t>(n)));
      ++runs;
    }
    // Each 4-byte run that could be a box size becomes 1 (a 64-bit size follows) with huge
    // 64-bit values after it.
    for (size_t i = 0; i + 16 <= seed.size(); i += 4) {
      // 0 is less than the header and 16 is a header with no body. The others run far past the
      // end, and the last two are close enough to the 64-bit limit for a sum to wrap: adding 8 to
      // the final one gives 0.
      for (uint64_t big : {uint64_t{0}, uint64_t{16}, uint64_t{1} << 40, ~uint64_t{0}, ~uint64_t{0} - 7}) {
        Bytes m = seed;
        m[i] = 0, m[i + 1] = 0, m[i + 2] = 0, m[i + 3] = 1;
        // Stores the size with its highest byte first: k = 0 takes the top eight bits.
        for (int k = 0; k < 8; ++k) m[i + 8 + k] = static_cast<uint8_t>(big >> (56 - 8 * k));
        run(m);
        ++runs;
      }
    }
  }
  // Guards the loops themselves, which would pass without testing anything if the seeds came out
  // empty.
  EXPECT_GT(runs, 1000);
}

}  // namespace
}  // namespace quillmere::privatespace::exif

namespace quillmere::privatespace::exif {
namespace {

// Files made by ffmpeg and tagged by exiftool, read by exiftool and by the reader: they agree.
TEST(ReadExif, AgreesWithExiftool) {
  if (std::system("command -v exiftool >/dev/null && command -v ffmpeg >/dev/null") != 0) {
    GTEST_SKIP() << "exiftool or ffmpeg is not installed";
  }
  testing::TempDir dir;
  struct Case {
    std::string name;
    std::vector<std::string> tags;
  };
  // The "#" after Orientation makes exiftool take the number as given instead of a description.
  // The cases cover both byte orders, all four hemispheres, and a file date used in place of the
  // original one.
  const Case cases[] = {
      {"full", {"-ExifByteOrder=Little-endian", "-DateTimeOriginal=2021:07:14 18:32:05", "-GPSLatitude=33.8688", "-GPSLatitudeRef=S",
                "-GPSLongitude=151.2093", "-GPSLongitudeRef=W", "-Make=Canon", "-Model=Canon EOS R5",
                "-Orientation#=6"}},
      {"north east, date only from DateTime", {"-ModifyDate=2019:12:31 23:59:59", "-GPSLatitude=48.858222",
                                               "-GPSLatitudeRef=N", "-GPSLongitude=2.2945",
                                               "-GPSLongitudeRef=E", "-Make=Apple", "-Model=iPhone 12"}},
      {"big-endian", {"-ExifByteOrder=Big-endian", "-DateTimeOriginal=2000:02:29 01:02:03",
                      "-Make=NIKON CORPORATION", "-Model=NIKON D750", "-Orientation#=3"}},
      {"nothing", {}},
  };
  int i = 0;
  for (const Case& c : cases) {
    const std::string file = dir.Join("p" + std::to_string(i++) + ".jpg");
    std::string cmd = "ffmpeg -v error -y -f lavfi -i color=c=red:s=64x48 -frames:v 1 '" + file + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    // Without tags exiftool is not run for writing, and the file stays as ffmpeg made it.
    if (!c.tags.empty()) {
      cmd = "exiftool -q -overwrite_original";
      for (const std::string& t : c.tags) cmd += " '" + t + "'";
      cmd += " '" + file + "'";
      ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    }
    const std::string out = dir.Join("tags.json");
    // With -n exiftool prints plain numbers, so the orientation is 1 to 8 and the degrees are
    // signed, which is the form the reader returns.
    cmd = "exiftool -j -n -DateTimeOriginal -ModifyDate -GPSLatitude -GPSLongitude -Make -Model -Orientation '" +
          file + "' > '" + out + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    std::ifstream jin(out);
    // The JSON is an array with one object for each file named, hence the first element.
    nlohmann::json want = nlohmann::json::parse(jin)[0];

    std::ifstream in(file, std::ios::binary);
    Exif got = ReadExif([&](std::span<uint8_t> buf) -> int64_t {
      // The final read comes up short and sets the stream's fail state; later reads then report 0
      // bytes, which ends the input.
      in.read(reinterpret_cast<char*>(buf.data()), static_cast<std::streamsize>(buf.size()));
      return in.gcount();
    });
    // Follows the reader's own order of preference: the original date, then exiftool's name for
    // the DateTime tag. With neither, the expected text is empty.
    std::string date = want.value("DateTimeOriginal", want.value("ModifyDate", ""));
    EXPECT_EQ(got.taken_at, ExifTime(date)) << c.name;
    EXPECT_EQ(got.orientation, want.value("Orientation", 0)) << c.name;
    if (want.contains("GPSLatitude")) {
      ASSERT_TRUE(got.latitude && got.longitude) << c.name;
      EXPECT_NEAR(*got.latitude, want["GPSLatitude"].get<double>(), 1e-6) << c.name;
      EXPECT_NEAR(*got.longitude, want["GPSLongitude"].get<double>(), 1e-6) << c.name;
    } else {
      EXPECT_FALSE(got.latitude) << c.name;
    }
    std::string make = want.value("Make", ""), model = want.value("Model", "");
    // The make and model are separate in exiftool's output but joined by the reader, so the test
    // compares whether both are empty and how the camera ends, not the whole text.
    EXPECT_EQ(got.camera.empty(), make.empty() && model.empty()) << c.name;
    if (!model.empty()) { EXPECT_TRUE(got.camera.ends_with(model)) << c.name << ": " << got.camera; }

    // The same tags carried into a HEIC file by heif-enc, found through its boxes.
    if (std::system("command -v heif-enc >/dev/null") != 0) continue;
    // Without heif-enc the loop has moved on by now, so the JPEG checks above still count on such
    // a machine.
    const std::string heic = file + ".heic";
    cmd = "heif-enc -q 10 '" + file + "' -o '" + heic + "' >/dev/null";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    std::ifstream hin(heic, std::ios::binary);
    const std::string bytes(std::istreambuf_iterator<char>(hin), {});
    Exif h = ReadHEIFExif(
        [&](uint64_t off, std::span<uint8_t> buf) -> int64_t {
          if (off >= bytes.size()) return 0;
          size_t n = std::min<size_t>(buf.size(), bytes.size() - off);
          std::memcpy(buf.data(), bytes.data() + off, n);
          return static_cast<int64_t>(n);
        },
        bytes.size());
    EXPECT_EQ(h.taken_at, got.taken_at) << c.name << " (HEIC)";
    EXPECT_EQ(h.camera, got.camera) << c.name << " (HEIC)";
    // Compared exactly, without a tolerance, since both readers should work from the same stored
    // fractions. Two absent positions compare equal as well.
    EXPECT_EQ(h.latitude, got.latitude) << c.name << " (HEIC)";
    EXPECT_EQ(h.longitude, got.longitude) << c.name << " (HEIC)";
    // Holds even for the cases whose JPEG gave 6 or 3.
    EXPECT_EQ(h.orientation, 0) << c.name << " (HEIC)";
  }
}

}  // namespace
}  // namespace quillmere::privatespace::exif
