// What a photo says about itself: the time it was taken, the place, the camera and the
// orientation, read from the EXIF block of a JPEG (its APP1 segment) or of an HEIF file (its
// EXIF item, found through the file's boxes), both a TIFF structure inside. The bytes come
// from users, so the readers trust nothing: every read is bounded, every sum of an offset and
// a length is made in 64 bits on unsigned values, and a malformed file gives fewer items (at
// worst none), never an error.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quillmere::privatespace::exif {

struct Exif {
  std::string taken_at;             // "2021-07-14T18:32:05", no zone; empty when unknown
  std::optional<double> latitude;   // degrees, south negative; set with longitude only
  std::optional<double> longitude;  // degrees, west negative
  std::string camera;               // make and model, at most 120 bytes
  int orientation = 0;              // 1 to 8; 0 when unknown
};

// How much of a file the readers look at.
inline constexpr size_t kHeadBytes = 1 << 20;
inline constexpr uint64_t kMaxItemBytes = 256 * 1024;
inline constexpr size_t kMaxEntries = 512;
inline constexpr size_t kMaxValueBytes = 4096;

// A reader of a file from its start: fills as much of the buffer as it can; 0 at the end,
// -1 on a failure.
using SequentialRead = std::function<int64_t(std::span<uint8_t> buf)>;
// A reader by offset: the same, from the given offset.
using ReadAt = std::function<int64_t(uint64_t offset, std::span<uint8_t> buf)>;

// JPEG: the EXIF segment among the first MiB.
Exif ReadExif(const SequentialRead& read);
Exif ParseJPEGExif(std::span<const uint8_t> head);
// HEIF: the EXIF item named by the meta box among the first MiB; its orientation is never
// used (the picture is already stored upright).
Exif ReadHEIFExif(const ReadAt& read, uint64_t size);
// The TIFF structure ("II" or "MM", 42, first directory).
Exif ParseTIFF(std::span<const uint8_t> tiff);
// "2021:07:14 18:32:05" (a fraction after the seconds dropped) as "2021-07-14T18:32:05"; ""
// for anything else, a date that does not exist or a year before 1900.
std::string ExifTime(std::string_view text);

// One ISO base media box: its type and the bytes after its header.
struct Box {
  std::string type;
  std::span<const uint8_t> body;
};
// The boxes of a run of bytes, in order, up to the first that does not fit.
std::vector<Box> Boxes(std::span<const uint8_t> bytes);
// The id of the EXIF item in the body of an "iinf" box.
std::optional<uint32_t> ExifItem(std::span<const uint8_t> iinf);
// Where an item lies in the file, from the body of an "iloc" box: only an item held in one
// extent of this file is found.
struct Place {
  uint64_t offset = 0;
  uint64_t length = 0;
};
std::optional<Place> ItemPlace(std::span<const uint8_t> iloc, uint32_t item);

}  // namespace quillmere::privatespace::exif
