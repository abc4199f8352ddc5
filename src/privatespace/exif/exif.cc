/*
 * Extracts camera, orientation, capture time and position from JPEG and HEIF images. ReadExif goes
 * through the segments of a JPEG, ReadHEIFExif through the nested boxes of a HEIF file, and both
 * hand the TIFF structure they find to ParseTIFF, which reads the first directory and then the two
 * it may point to. Offsets and lengths are handled in 64 bits, so sums of 32-bit fields cannot
 * wrap before they are compared with the buffer. Data that cannot be read leaves fields at their
 * defaults; no error is reported. Spans are views, so the buffers must outlive the parsing.
 */
#include "privatespace/exif/exif.h"

#include <cmath>
#include <cstring>

#include "base/strings.h"

namespace quillmere::privatespace::exif {

namespace {

// TIFF tags.
constexpr uint16_t kMake = 0x010F, kModel = 0x0110, kOrientation = 0x0112, kDateTime = 0x0132;
// kExifIFD and kGPSIFD hold the offset of a further directory, not data of their own.
constexpr uint16_t kExifIFD = 0x8769, kGPSIFD = 0x8825, kDateTimeOriginal = 0x9003;
// These numbers have this meaning only inside the GPS directory.
constexpr uint16_t kGPSLatitudeRef = 1, kGPSLatitude = 2, kGPSLongitudeRef = 3, kGPSLongitude = 4;
// TIFF field types.
constexpr uint16_t kASCII = 2, kShort = 3, kLong = 4, kRational = 5, kIFD = 13;
constexpr size_t kMaxCamera = 120;

uint16_t BE16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
// Each byte is widened before the shift; as a plain int, a high first byte would shift into the
// sign bit.
uint32_t BE32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | uint32_t{p[3]};
}
uint64_t BE64(const uint8_t* p) { return uint64_t{BE32(p)} << 32 | BE32(p + 4); }

bool HasPrefix(std::span<const uint8_t> b, std::string_view s) {
  return b.size() >= s.size() && std::memcmp(b.data(), s.data(), s.size()) == 0;
}

// One 12-byte directory entry. count is in units of the field type, not in bytes.
struct Entry {
  uint16_t tag = 0;
  uint16_t typ = 0;
  uint32_t count = 0;
  uint64_t value_at = 0;  // where the four value-or-offset bytes lie
};

// One TIFF structure; offsets count from its byte order mark.
class Tiff {
 public:
  // Keeps a view of b, so the bytes must outlive this object.
  Tiff(std::span<const uint8_t> b, bool little) : b_(b), little_(little) {}
  uint64_t size() const { return b_.size(); }

  // The caller checks that the bytes are there.
  uint16_t U16(uint64_t at) const {
    const uint8_t* p = b_.data() + at;
    return little_ ? static_cast<uint16_t>(p[1] << 8 | p[0]) : BE16(p);
  }
  uint32_t U32(uint64_t at) const {
    const uint8_t* p = b_.data() + at;
    return little_ ? uint32_t{p[3]} << 24 | uint32_t{p[2]} << 16 | uint32_t{p[1]} << 8 | uint32_t{p[0]} : BE32(p);
  }

  // Returns no entries when the count is out of reach or above kMaxEntries, and only the complete
  // ones when the directory is cut off. Callers pass 32-bit offsets, so the sums cannot wrap.
  std::vector<Entry> Entries(uint64_t off) const {
    std::vector<Entry> out;
    if (off + 2 > size()) return out;
    uint64_t n = U16(off);
    if (n > kMaxEntries) return out;
    for (uint64_t i = 0; i < n; ++i) {
      // Two bytes of count come first: in a directory at 8, entry 2 starts at 8 + 2 + 24 = 34.
      uint64_t at = off + 2 + 12 * i;
      if (at + 12 > size()) break;
      out.push_back({.tag = U16(at), .typ = U16(at + 2), .count = U32(at + 4), .value_at = at + 8});
    }
    return out;
  }

  // Finds the n bytes of a value; n is in bytes, so the caller multiplies count by the type's
  // size.
  std::optional<std::span<const uint8_t>> Data(const Entry& e, uint64_t n) const {
    if (n == 0 || n > kMaxValueBytes) return std::nullopt;
    // Values of up to four bytes lie in the entry itself, which Entries has already checked to be
    // within the buffer. Longer ones lie at the offset stored there.
    if (n <= 4) return b_.subspan(e.value_at, n);
    uint64_t at = U32(e.value_at);
    if (at + n > size()) return std::nullopt;
    return b_.subspan(at, n);
  }

  std::string Text(const Entry& e) const {
    if (e.typ != kASCII) return "";
    std::optional<std::span<const uint8_t>> d = Data(e, e.count);
    if (!d) return "";
    std::string_view s(reinterpret_cast<const char*>(d->data()), d->size());
    while (!s.empty() && (s.back() == '\0' || s.back() == ' ')) s.remove_suffix(1);
    // A replacement character means the text was already damaged, so it is refused like invalid
    // UTF-8.
    if (!strings::ValidUTF8(s) || s.find("\xEF\xBF\xBD") != std::string_view::npos) return "";
    for (unsigned char c : s) {
      // One control character refuses the whole text; that includes a NUL anywhere but in the
      // trailing padding.
      if (c < 0x20 || c == 0x7F) return "";
    }
    return std::string(strings::TrimSpace(s));
  }

  // ParseTIFF turns the empty result into 0, its mark for no directory.
  std::optional<uint32_t> Offset(const Entry& e) const {
    if ((e.typ != kLong && e.typ != kIFD) || e.count != 1) return std::nullopt;
    return U32(e.value_at);
  }

  std::optional<double> Coordinate(const Entry& e) const {
    if (e.typ != kRational || e.count != 3) return std::nullopt;
    // Three rationals, each a 4-byte numerator and a 4-byte denominator, make 24 bytes.
    std::optional<std::span<const uint8_t>> d = Data(e, 24);
    if (!d) return std::nullopt;
    // Turns the span back into an offset so that U32 can apply the byte order.
    uint64_t base = static_cast<uint64_t>(d->data() - b_.data());
    double v = 0, scale = 1;
    for (uint64_t i = 0; i < 3; ++i) {
      uint32_t num = U32(base + 8 * i), den = U32(base + 8 * i + 4);
      if (den == 0) return std::nullopt;
      // Degrees, minutes and seconds: 40/1, 26/1 and 4614/100 give 40 + 26/60 + 46.14/3600, about
      // 40.446.
      v += static_cast<double>(num) / static_cast<double>(den) / scale;
      scale *= 60;
    }
    return v;
  }

  void GPS(uint64_t off, Exif& out) const {
    // Signs are kept apart from the values because the entries may come in any order. A missing
    // reference leaves the value positive.
    double lat_sign = 1, lon_sign = 1;
    std::optional<double> lat, lon;
    for (const Entry& e : Entries(off)) {
      switch (e.tag) {
        case kGPSLatitudeRef:
          if (Text(e).starts_with('S')) lat_sign = -1;
          break;
        case kGPSLongitudeRef:
          if (Text(e).starts_with('W')) lon_sign = -1;
          break;
        case kGPSLatitude:
          lat = Coordinate(e);
          break;
        case kGPSLongitude:
          lon = Coordinate(e);
          break;
        default:
          break;
      }
    }
    // NaN fails every comparison, an infinite value the bounds.
    if (!lat || !lon || !(*lat <= 90) || !(*lon <= 180)) return;
    // The parts are unsigned, so upper bounds suffice above, and the sign goes on last. Both
    // fields are set together or not at all.
    out.latitude = *lat * lat_sign;
    out.longitude = *lon * lon_sign;
  }

 private:
  std::span<const uint8_t> b_;
  bool little_;
};

std::string Lower(std::string_view s) {
  std::string out(s);
  // std::tolower is undefined for negative values, hence the cast to unsigned char.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Puts the make before the model unless the model already starts with the make's first word,
// ignoring case. "Acme Corp" and "ACME 5" give "ACME 5"; "Acme" and "5" give "Acme 5".
std::string Camera(const std::string& make, const std::string& model) {
  std::string camera = model;
  if (!make.empty()) {
    std::vector<std::string_view> words = strings::Fields(make);
    std::string first = words.empty() ? "" : Lower(words.front());
    if (first.empty() || !Lower(model).starts_with(first)) {
      camera = std::string(strings::TrimSpace(make + " " + model));
    }
  }
  return std::string(strings::TruncateUTF8(camera, kMaxCamera));
}

bool Digits(std::string_view s) {
  // Makes ExifTime refuse a time that ends in a bare dot.
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Needs digits only, and few of them: ExifTime passes at most four, so the int cannot overflow.
int Number(std::string_view s) {
  int v = 0;
  for (char c : s) v = v * 10 + (c - '0');
  return v;
}

// Reads until the buffer is full or the reader ends; the bytes read, or -1 when a read failed
// before any byte came.
int64_t ReadFull(const SequentialRead& read, std::span<uint8_t> buf) {
  size_t got = 0;
  while (got < buf.size()) {
    int64_t n = read(buf.subspan(got));
    // Bytes that came before the failure are still returned, so the caller can parse a partial
    // head.
    if (n < 0) return got > 0 ? static_cast<int64_t>(got) : -1;
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  return static_cast<int64_t>(got);
}

// A cursor over big-endian fields; every read fails once the bytes run out.
class Cursor {
 public:
  explicit Cursor(std::span<const uint8_t> b) : b_(b) {}
  // An unsigned number of n bytes (0 to 8).
  std::optional<uint64_t> Read(uint64_t n) {
    // Reading 0 bytes gives 0 and does not move, which ItemPlace relies on for fields of size
    // zero.
    if (n > 8 || n > left()) return std::nullopt;
    uint64_t v = 0;
    for (uint64_t i = 0; i < n; ++i) v = v << 8 | b_[pos_ + i];
    pos_ += n;
    return v;
  }
  bool Skip(uint64_t n) {
    if (n > left()) return false;
    pos_ += n;
    return true;
  }
  // pos_ never passes the end, so this cannot wrap.
  uint64_t left() const { return b_.size() - pos_; }
  std::span<const uint8_t> rest() const { return b_.subspan(pos_); }

 private:
  std::span<const uint8_t> b_;
  uint64_t pos_ = 0;
};

}  // namespace

// Turns "2021:05:09 14:03:22" into "2021-05-09T14:03:22", or returns an empty string if any part
// is malformed or out of range.
std::string ExifTime(std::string_view t) {
  if (t.size() < 19) return "";
  if (t[4] != ':' || t[7] != ':' || t[10] != ' ' || t[13] != ':' || t[16] != ':') return "";
  std::string_view y = t.substr(0, 4), mo = t.substr(5, 2), d = t.substr(8, 2), h = t.substr(11, 2),
                   mi = t.substr(14, 2), s = t.substr(17, 2);
  for (std::string_view part : {y, mo, d, h, mi, s}) {
    if (!Digits(part)) return "";
  }
  std::string_view rest = t.substr(19);
  // A fraction of a second is accepted but not returned; any other suffix refuses the time.
  if (!rest.empty() && (rest[0] != '.' || !Digits(rest.substr(1)))) return "";
  int year = Number(y), month = Number(mo), day = Number(d);
  // Also protects the kDays lookup below, which needs a month from 1 to 12. A zero-filled date
  // fails on the year.
  if (year < 1900 || month < 1 || month > 12 || day < 1) return "";
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  int last = kDays[month - 1] + (month == 2 && leap ? 1 : 0);
  if (day > last || Number(h) > 23 || Number(mi) > 59 || Number(s) > 59) return "";
  return std::string(y) + "-" + std::string(mo) + "-" + std::string(d) + "T" + std::string(h) + ":" +
         std::string(mi) + ":" + std::string(s);
}

Exif ParseTIFF(std::span<const uint8_t> b) {
  Exif out;
  if (b.size() < 8) return out;
  bool little;
  if (b[0] == 'I' && b[1] == 'I') {
    little = true;
  } else if (b[0] == 'M' && b[1] == 'M') {
    little = false;
  } else {
    return out;
  }
  Tiff t(b, little);
  // The number 42 is read in the declared byte order, so it confirms that order too.
  if (t.U16(2) != 42) return out;
  std::string make, model, date_time;
  // The two offsets are only noted in the loop and followed after it, so the order of entries does
  // not matter. 0 can stand for none because the header lies there.
  uint32_t exif_at = 0, gps_at = 0;
  for (const Entry& e : t.Entries(t.U32(4))) {
    switch (e.tag) {
      case kMake:
        make = t.Text(e);
        break;
      case kModel:
        model = t.Text(e);
        break;
      case kDateTime:
        date_time = t.Text(e);
        break;
      case kOrientation:
        if (e.typ == kShort && e.count == 1) {
          uint16_t o = t.U16(e.value_at);
          // Values outside 1 to 8 leave the default in place.
          if (o >= 1 && o <= 8) out.orientation = o;
        }
        break;
      case kExifIFD:
        exif_at = t.Offset(e).value_or(0);
        break;
      case kGPSIFD:
        gps_at = t.Offset(e).value_or(0);
        break;
      default:
        break;
    }
  }
  out.camera = Camera(make, model);
  if (exif_at != 0) {
    for (const Entry& e : t.Entries(exif_at)) {
      if (e.tag == kDateTimeOriginal) out.taken_at = ExifTime(t.Text(e));
    }
  }
  // The original capture time wins; DateTime fills in when that is missing or malformed.
  if (out.taken_at.empty()) out.taken_at = ExifTime(date_time);
  if (gps_at != 0) t.GPS(gps_at, out);
  return out;
}

Exif ParseJPEGExif(std::span<const uint8_t> b) {
  if (b.size() < 4 || b[0] != 0xFF || b[1] != 0xD8) return {};
  uint64_t pos = 2;
  // pos never exceeds the size, so the subtraction cannot wrap.
  while (b.size() - pos >= 4) {
    if (b[pos] != 0xFF) break;
    uint8_t marker = b[pos + 1];
    // End of image, or start of scan, after which compressed data follows instead of further
    // segments.
    if (marker == 0xD9 || marker == 0xDA) break;
    uint64_t len = BE16(&b[pos + 2]);
    // The length counts its own two bytes but not the marker, so 2 is an empty segment and
    // anything less is malformed.
    if (len < 2 || pos + 2 + len > b.size()) break;
    std::span<const uint8_t> data = b.subspan(pos + 4, len - 2);
    // APP1 segments with other content are passed over. The explicit length 6 keeps the two NULs
    // in the comparison.
    if (marker == 0xE1 && len > 8 && HasPrefix(data, std::string_view("Exif\0\0", 6))) {
      return ParseTIFF(data.subspan(6));
    }
    pos += 2 + len;
  }
  return {};
}

// Only the first kHeadBytes are read, so the Exif segment must lie entirely within them.
Exif ReadExif(const SequentialRead& read) {
  std::vector<uint8_t> head(kHeadBytes);
  int64_t n = ReadFull(read, head);
  if (n <= 0) return {};
  head.resize(static_cast<size_t>(n));
  return ParseJPEGExif(head);
}

// Splits b into consecutive boxes and stops at the first one that does not fit, keeping those
// before it. The bodies are views into b.
std::vector<Box> Boxes(std::span<const uint8_t> b) {
  std::vector<Box> out;
  uint64_t pos = 0;
  while (b.size() - pos >= 8) {
    uint64_t left = b.size() - pos;
    uint64_t size = BE32(&b[pos]);
    uint64_t header = 8;
    // A size of 1 means that a 64-bit size follows the type; 0 means the box runs to the end of
    // the data.
    if (size == 1) {
      if (left < 16) break;
      size = BE64(&b[pos + 8]);
      header = 16;
    } else if (size == 0) {
      size = left;
    }
    // The size includes the header; a smaller one would make the body length wrap.
    if (size < header || size > left) break;
    out.push_back({.type = std::string(reinterpret_cast<const char*>(&b[pos + 4]), 4),
                   .body = b.subspan(pos + header, size - header)});
    pos += size;
  }
  return out;
}

std::optional<uint32_t> ExifItem(std::span<const uint8_t> iinf) {
  if (iinf.size() < 4) return std::nullopt;
  // Version and flags take 4 bytes and the item count 2 in version 0, else 4. The count is not
  // read; the boxes are walked to their end.
  uint64_t skip = 4 + (iinf[0] == 0 ? 2 : 4);
  if (iinf.size() < skip) return std::nullopt;
  for (const Box& box : Boxes(iinf.subspan(skip))) {
    if (box.type != "infe") continue;
    Cursor c(box.body);
    std::optional<uint64_t> version = c.Read(1);
    if (!version || !c.Skip(3)) continue;
    std::optional<uint64_t> item;
    // Item ids are 2 bytes in version 2 and 4 in version 3; other versions are skipped.
    if (*version == 2) {
      item = c.Read(2);
    } else if (*version == 3) {
      item = c.Read(4);
    } else {
      continue;
    }
    // Passes the 2-byte protection index, which puts the cursor on the four-character item type.
    if (!item || !c.Skip(2)) continue;
    if (HasPrefix(c.rest(), "Exif")) return static_cast<uint32_t>(*item);
  }
  return std::nullopt;
}

std::optional<Place> ItemPlace(std::span<const uint8_t> iloc, uint32_t wanted) {
  Cursor c(iloc);
  std::optional<uint64_t> version = c.Read(1);
  if (!version || !c.Skip(3)) return std::nullopt;
  std::optional<uint64_t> sizes = c.Read(2);
  if (!sizes) return std::nullopt;
  // Four field sizes in bytes, packed in 4 bits each: 0x4400 means 4-byte offsets and lengths, and
  // no base offset. A size above 8 makes the later Read fail.
  const uint64_t offset_size = *sizes >> 12 & 15, length_size = *sizes >> 8 & 15, base_size = *sizes >> 4 & 15;
  const uint64_t index_size = *version != 0 ? (*sizes & 15) : 0;
  std::optional<uint64_t> items = c.Read(*version < 2 ? 2 : 4);
  if (!items) return std::nullopt;
  for (uint64_t i = 0; i < *items; ++i) {
    std::optional<uint64_t> id = c.Read(*version < 2 ? 2 : 4);
    if (!id) return std::nullopt;
    uint64_t method = 0;
    if (*version != 0) {
      std::optional<uint64_t> m = c.Read(2);
      if (!m) return std::nullopt;
      method = *m & 15;
    }
    std::optional<uint64_t> ref = c.Read(2);
    std::optional<uint64_t> base = c.Read(base_size);
    std::optional<uint64_t> extents = c.Read(2);
    if (!ref || !base || !extents) return std::nullopt;
    uint64_t count = *extents;
    // Extents without any fields take up no bytes, so a large count would only spin the loop; one
    // round is enough.
    if (index_size == 0 && offset_size == 0 && length_size == 0) {
      count = std::min<uint64_t>(count, 1);
    } else if (c.left() < count * (index_size + offset_size + length_size)) {
      return std::nullopt;
    }
    uint64_t first_offset = 0, first_length = 0;
    for (uint64_t k = 0; k < count; ++k) {
      if (!c.Skip(index_size)) return std::nullopt;
      std::optional<uint64_t> off = c.Read(offset_size);
      std::optional<uint64_t> len = c.Read(length_size);
      if (!off || !len) return std::nullopt;
      if (k == 0) {
        first_offset = *off;
        first_length = *len;
      }
    }
    // Entries vary in length, so an unwanted one must be read through before the next can be
    // found.
    if (*id != wanted) continue;
    // Accepts only an item stored in one piece at a plain offset in this same file.
    if (method != 0 || *ref != 0 || *extents != 1) return std::nullopt;
    if (first_offset > UINT64_MAX - *base) return std::nullopt;
    return Place{.offset = *base + first_offset, .length = first_length};
  }
  return std::nullopt;
}

Exif ReadHEIFExif(const ReadAt& read, uint64_t size) {
  std::vector<uint8_t> head(static_cast<size_t>(std::min<uint64_t>(size, kHeadBytes)));
  size_t got = 0;
  while (got < head.size()) {
    int64_t n = read(got, std::span<uint8_t>(head).subspan(got));
    // A failed or short read ends the head early, and whatever came is still searched. The meta
    // box must be complete within it.
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  head.resize(got);
  std::optional<Box> meta;
  for (const Box& b : Boxes(head)) {
    if (b.type == "meta") {
      meta = b;
      break;
    }
  }
  if (!meta || meta->body.size() < 4) return {};
  std::optional<Box> iinf, iloc;
  // The meta box has 4 bytes of version and flags before its child boxes.
  for (const Box& b : Boxes(meta->body.subspan(4))) {
    if (b.type == "iinf" && !iinf) iinf = b;
    if (b.type == "iloc" && !iloc) iloc = b;
  }
  if (!iinf || !iloc) return {};
  std::optional<uint32_t> item = ExifItem(iinf->body);
  if (!item) return {};
  std::optional<Place> place = ItemPlace(iloc->body, *item);
  if (!place) return {};
  // The offset is compared with size first, so that the subtraction in the last test cannot wrap.
  // The minimum of 4 covers the field read below.
  if (place->length < 4 || place->length > kMaxItemBytes || place->offset >= size ||
      place->length > size - place->offset) {
    return {};
  }
  std::vector<uint8_t> data(static_cast<size_t>(place->length));
  size_t have = 0;
  while (have < data.size()) {
    int64_t n = read(place->offset + have, std::span<uint8_t>(data).subspan(have));
    // Unlike the head, the item is of no use in part.
    if (n <= 0) return {};
    have += static_cast<size_t>(n);
  }
  // The item begins with the distance from the end of this field to the TIFF header: 6 means it
  // starts at byte 10.
  uint64_t h = BE32(data.data());
  if (h > place->length - 4) return {};
  Exif out = ParseTIFF(std::span<const uint8_t>(data).subspan(4 + h));
  // HEIF describes rotation by its own item properties, so the orientation from the TIFF data is
  // not passed on.
  out.orientation = 0;
  return out;
}

}  // namespace quillmere::privatespace::exif
