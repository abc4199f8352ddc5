// A picture's first bytes through every metadata reader: as a JPEG, as a TIFF structure, as
// an HEIF file (read by offset, as the upload's finishing does), and the box walkers over
// each top-level box. What comes out must keep the record's promises.
#include <algorithm>
#include <cstring>

#include "fuzz/fuzz.h"
#include "privatespace/exif/exif.h"

namespace {

using namespace quillmere;
using privatespace::exif::Exif;

void Check(const Exif& e, std::string_view in) {
  if (e.latitude.has_value() != e.longitude.has_value()) fuzz::Broken("one coordinate without the other", in);
  if (e.latitude && !(*e.latitude >= -90 && *e.latitude <= 90)) fuzz::Broken("latitude out of range", in);
  if (e.longitude && !(*e.longitude >= -180 && *e.longitude <= 180)) fuzz::Broken("longitude out of range", in);
  if (e.orientation < 0 || e.orientation > 8) fuzz::Broken("orientation out of range", in);
  if (e.camera.size() > 120) fuzz::Broken("camera longer than 120 bytes", in);
  if (!e.taken_at.empty() && e.taken_at.size() != 19) fuzz::Broken("date of another form", e.taken_at);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace exif = privatespace::exif;
  std::span<const uint8_t> b(data, size);
  std::string_view in = fuzz::Text(data, size);
  Check(exif::ParseJPEGExif(b), in);
  Check(exif::ParseTIFF(b), in);
  Exif heif = exif::ReadHEIFExif(
      [&](uint64_t off, std::span<uint8_t> buf) -> int64_t {
        if (off >= size) return 0;
        size_t n = std::min<size_t>(buf.size(), size - off);
        std::memcpy(buf.data(), data + off, n);
        return static_cast<int64_t>(n);
      },
      size);
  Check(heif, in);
  if (heif.orientation != 0) fuzz::Broken("an HEIF orientation was kept", in);
  for (const exif::Box& box : exif::Boxes(b)) {
    (void)exif::ExifItem(box.body);
    (void)exif::ItemPlace(box.body, 1);
  }
  return 0;
}
