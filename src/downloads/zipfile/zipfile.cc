/*
 * Reads zip archives, either through their central directory or front to back. With random access,
 * DirectoryBounds finds the directory, List turns it into entries and locates each one's data, and
 * EntryReader unpacks an entry while counting and summing its bytes. Going front to back,
 * ParseLocalHeader, Zip64Sizes and ReadDescriptor interpret the records around the data, and
 * Inflater unpacks through Peek and Consume, so that the bytes after a stream stay in the source
 * for the next step.
 */
#include "downloads/zipfile/zipfile.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>

#include "base/format.h"

namespace quillmere::downloads::zipfile {

const Error kErrCorrupt = Error::Fixed("zip: the archive is damaged or incomplete");
const Error kErrTooLong = Error::Fixed("zip: the entry yields more bytes than it declares");
const Error kErrMethod = Error::Fixed("zip: unknown compression method");

namespace {

constexpr size_t kEndRecord = 22;
// The end record closes with a comment whose length is a 16-bit number, so the record begins at
// most 22 + 65535 = 65557 bytes before the end.
constexpr size_t kLongestTail = kEndRecord + 65535;
constexpr size_t kCentralRecord = 46;
// A field with all bits set says that its real value stands in a zip64 record.
constexpr uint32_t kEscaped32 = 0xFFFFFFFF;
constexpr uint16_t kEscaped16 = 0xFFFF;

uint16_t U16(const char* p) {
  // The casts matter where char is signed: byte 0xFF would otherwise widen to -1 and spoil the
  // high bits. The low byte comes first, so 34 12 in hex gives 0x1234.
  return static_cast<uint16_t>(static_cast<unsigned char>(p[0]) | (static_cast<unsigned char>(p[1]) << 8));
}
uint32_t U32(const char* p) { return U16(p) | (static_cast<uint32_t>(U16(p + 2)) << 16); }
uint64_t U64(const char* p) { return U32(p) | (static_cast<uint64_t>(U32(p + 4)) << 32); }

// Exactly buf.size() bytes at off, else kErrCorrupt (a read error is returned as it is).
Status ReadExactly(const ReadAt& read, int64_t off, std::span<char> buf) {
  if (off < 0) return Fail(kErrCorrupt);
  size_t got = 0;
  // A read may return fewer bytes than asked, so it goes on from where the last one stopped; zero
  // bytes means the archive ended too early.
  while (got < buf.size()) {
    size_t n = TRY(read(off + static_cast<int64_t>(got), buf.subspan(got)));
    if (n == 0) return Fail(kErrCorrupt);
    got += n;
  }
  return Ok();
}

// The zip64 record of an extra field: its data, or empty.
std::string_view Zip64Record(std::string_view extra) {
  // Each extra field is a 16-bit tag, a 16-bit length and its data, so one of length 5 takes 9
  // bytes to step over. A length beyond what is left ends the search with an empty result.
  while (extra.size() >= 4) {
    uint16_t tag = U16(extra.data()), len = U16(extra.data() + 2);
    if (static_cast<size_t>(len) > extra.size() - 4) return {};
    if (tag == 1) return extra.substr(4, len);
    extra.remove_prefix(4 + static_cast<size_t>(len));
  }
  return {};
}

}  // namespace

Result<Bounds> DirectoryBounds(const ReadAt& read, int64_t size) {
  if (size < static_cast<int64_t>(kEndRecord)) return Fail(kErrCorrupt);
  size_t tail = static_cast<size_t>(std::min<int64_t>(size, static_cast<int64_t>(kLongestTail)));
  std::string buf(tail, '\0');
  // base turns positions in buf into archive offsets: for 100000 bytes the tail is 65557 and base
  // 34443, so a match at 65535 lies at 99978, 22 bytes before the end.
  int64_t base = size - static_cast<int64_t>(tail);
  TRY(ReadExactly(read, base, std::span<char>(buf.data(), buf.size())));
  size_t at = buf.rfind(std::string_view("PK\x05\x06", 4));
  if (at == std::string::npos || buf.size() - at < kEndRecord) return Fail(kErrCorrupt);
  const char* end = buf.data() + at;
  Bounds b{.records = U16(end + 10), .dir_size = U32(end + 12), .dir_offset = U32(end + 16),
           .end_at = base + static_cast<int64_t>(at)};
  // One escaped field is enough for all three values to be taken from the zip64 record instead.
  if (b.records != kEscaped16 && b.dir_size != kEscaped32 && b.dir_offset != kEscaped32) return b;
  // zip64: the locator just before the end record names the zip64 end record.
  int64_t locator = b.end_at - 20;
  if (locator < 0) return Fail(kErrCorrupt);
  char loc[20];
  if (!ReadExactly(read, locator, loc)) return Fail(kErrCorrupt);
  if (std::memcmp(loc, "PK\x06\x07", 4) != 0) return Fail(kErrCorrupt);
  uint64_t at64 = U64(loc + 8);
  if (at64 > static_cast<uint64_t>(size - 56)) return Fail(kErrCorrupt);
  char rec[56];
  if (!ReadExactly(read, static_cast<int64_t>(at64), rec)) return Fail(kErrCorrupt);
  if (std::memcmp(rec, "PK\x06\x06", 4) != 0) return Fail(kErrCorrupt);
  // end_at is now the start of the zip64 record, so List requires the directory to end no later
  // than there.
  return Bounds{.records = U64(rec + 32), .dir_size = U64(rec + 40), .dir_offset = U64(rec + 48),
                .end_at = static_cast<int64_t>(at64)};
}

Result<std::vector<Entry>> List(const ReadAt& read, int64_t size, const Bounds& b) {
  // The size is compared with what remains after the offset, because a sum of two 64-bit numbers
  // from the archive could wrap. With end_at 1000 and dir_offset 900, dir_size may be at most 100.
  if (b.dir_offset > static_cast<uint64_t>(b.end_at) || b.dir_size > static_cast<uint64_t>(b.end_at) - b.dir_offset)
    return Fail(kErrCorrupt);
  // Every record takes at least 46 bytes: a count the directory cannot hold is a lie.
  if (b.records > b.dir_size / kCentralRecord) return Fail(kErrCorrupt);
  std::string dir(static_cast<size_t>(b.dir_size), '\0');
  TRY(ReadExactly(read, static_cast<int64_t>(b.dir_offset), std::span<char>(dir.data(), dir.size())));
  std::vector<Entry> out;
  out.reserve(static_cast<size_t>(b.records));
  size_t p = 0;
  for (uint64_t k = 0; k < b.records; ++k) {
    // p cannot pass the end of dir, since the full length of each record is tested before p moves
    // on; the subtraction therefore does not wrap.
    if (dir.size() - p < kCentralRecord || std::memcmp(dir.data() + p, "PK\x01\x02", 4) != 0) return Fail(kErrCorrupt);
    const char* r = dir.data() + p;
    uint16_t made_by = U16(r + 4);
    size_t name_len = U16(r + 28), extra_len = U16(r + 30), comment_len = U16(r + 32);
    uint16_t disk = U16(r + 34);
    uint32_t external = U32(r + 38);
    if (dir.size() - p - kCentralRecord < name_len + extra_len + comment_len) return Fail(kErrCorrupt);
    Entry e{.name = std::string(r + kCentralRecord, name_len),
            .flags = U16(r + 8),
            .method = U16(r + 10),
            .crc = U32(r + 16),
            .compressed = U32(r + 20),
            .size = U32(r + 24),
            .header_offset = U32(r + 42)};
    std::string_view extra(r + kCentralRecord + name_len, extra_len);
    if (e.size == kEscaped32 || e.compressed == kEscaped32 || e.header_offset == kEscaped32 || disk == kEscaped16) {
      std::string_view z = Zip64Record(extra);
      // The zip64 data holds just the escaped values, in the fixed order size, compressed,
      // header_offset, so the tests below must keep that order. With size and header_offset
      // escaped, bytes 0 to 7 are the size and 8 to 15 the offset.
      auto take = [&](uint64_t& field) -> bool {
        if (z.size() < 8) return false;
        field = U64(z.data());
        z.remove_prefix(8);
        return true;
      };
      if ((e.size == kEscaped32 && !take(e.size)) || (e.compressed == kEscaped32 && !take(e.compressed)) ||
          (e.header_offset == kEscaped32 && !take(e.header_offset)))
        return Fail(kErrCorrupt);
    }
    // The kind of file: Unix modes when the archive was made there, else the DOS folder bit.
    uint32_t mode = made_by >> 8 == 3 ? external >> 16 : 0;
    // From Unix, external 0x41ED0000 gives mode 0x41ED, a folder, and 0x81A40000 a regular file. A
    // symbolic link is neither dir nor regular, unless its name ends in a slash.
    e.dir = (!e.name.empty() && e.name.back() == '/') || S_ISDIR(mode) || (mode == 0 && (external & 0x10));
    e.regular = !e.dir && ((mode & S_IFMT) == 0 || S_ISREG(mode));
    // The data begins after the local header, its name and extra field.
    char local[30];
    // An unreadable or unsigned local header does not fail the listing; data_offset just keeps its
    // initial value.
    if (size >= 30 && e.header_offset <= static_cast<uint64_t>(size) - 30 &&
        ReadExactly(read, static_cast<int64_t>(e.header_offset), local) &&
        std::string_view(local, 4) == kLocalSignature) {
      // The lengths come from the local header because its extra field may differ from the
      // directory's. A header at 1000 with a name of 8 and an extra field of 28 puts the data at
      // 1066.
      uint64_t data = e.header_offset + 30 + U16(local + 26) + U16(local + 28);
      if (data <= static_cast<uint64_t>(size)) e.data_offset = static_cast<int64_t>(data);
    }
    out.push_back(std::move(e));
    p += kCentralRecord + name_len + extra_len + comment_len;
  }
  return out;
}

EntryReader::EntryReader(ReadAt read, const Entry& e) : read_(std::move(read)), e_(e) {}

EntryReader::~EntryReader() {
  if (z_open_) inflateEnd(&z_);
}

Result<std::unique_ptr<EntryReader>> EntryReader::Open(ReadAt read, int64_t archive_size, const Entry& e) {
  if (e.method != kStored && e.method != kDeflate) return Fail(kErrMethod);
  // archive_size should be the size given to List, which kept data_offset within it; the
  // subtraction relies on that.
  if (e.data_offset < 0 || e.compressed > static_cast<uint64_t>(archive_size - e.data_offset)) return Fail(kErrCorrupt);
  std::unique_ptr<EntryReader> r(new EntryReader(std::move(read), e));
  if (e.method == kDeflate) {
    // Negative window bits select raw deflate, which is how zip stores it, without zlib's header
    // and trailer.
    if (inflateInit2(&r->z_, -MAX_WBITS) != Z_OK) return Fail(Error::New("zip: inflate could not start"));
    r->z_open_ = true;
    r->inbuf_.resize(64 << 10);
  }
  return r;
}

// Reached when the data is used up. Only here are count and checksum compared with the directory,
// so a caller that stops before Read returns 0 holds unverified bytes.
Result<size_t> EntryReader::Finish() {
  ended_ = true;
  if (out_ != e_.size || crc_ != e_.crc) return Fail(kErrCorrupt);
  return size_t{0};
}

Result<size_t> EntryReader::Read(std::span<char> buf) {
  if (ended_ || buf.empty()) return size_t{0};
  // One byte more than is left is asked, so that an entry yielding too much is seen.
  uint64_t left = e_.size - out_;
  // With size 10 and 10 bytes already out, left is 0 and room 1: a correct entry yields nothing
  // more and goes to Finish, while an extra byte makes the count 11 and gives kErrTooLong.
  size_t room = static_cast<size_t>(std::min<uint64_t>(buf.size(), left + 1));
  size_t n = 0;
  if (e_.method == kStored) {
    uint64_t avail = e_.compressed - in_;
    if (avail == 0) return Finish();
    size_t want = static_cast<size_t>(std::min<uint64_t>(room, avail));
    n = TRY(read_(e_.data_offset + static_cast<int64_t>(in_), buf.first(want)));
    if (n == 0) return Fail(kErrCorrupt);
    in_ += n;
  } else {
    if (stream_end_) return Finish();
    z_.next_out = reinterpret_cast<Bytef*>(buf.data());
    z_.avail_out = static_cast<uInt>(room);
    // Zero bytes would mean the end to the caller, so the loop runs until inflate yields something
    // or meets the end mark; it may take input, such as a block's code tables, without any output
    // yet.
    while (z_.avail_out == room && !stream_end_) {
      if (z_.avail_in == 0) {
        uint64_t avail = e_.compressed - in_;
        if (avail == 0) return Fail(kErrCorrupt);  // the stream ends before its end mark
        size_t want = static_cast<size_t>(std::min<uint64_t>(inbuf_.size(), avail));
        size_t got = TRY(read_(e_.data_offset + static_cast<int64_t>(in_), std::span<char>(inbuf_.data(), want)));
        if (got == 0) return Fail(kErrCorrupt);
        in_ += got;
        z_.next_in = reinterpret_cast<Bytef*>(inbuf_.data());
        z_.avail_in = static_cast<uInt>(got);
      }
      int rc = inflate(&z_, Z_NO_FLUSH);
      if (rc == Z_STREAM_END) {
        stream_end_ = true;
      } else if (rc != Z_OK && !(rc == Z_BUF_ERROR && z_.avail_in == 0)) {
        return Fail(kErrCorrupt);
      }
    }
    n = room - z_.avail_out;
    if (n == 0) return Finish();
  }
  if (out_ + n > e_.size) return Fail(kErrTooLong);
  out_ += n;
  crc_ = static_cast<uint32_t>(crc32(crc_, reinterpret_cast<const Bytef*>(buf.data()), static_cast<uInt>(n)));
  return n;
}

// The offsets are 4 lower than in the full header, so h must begin after the signature and hold at
// least 26 bytes.
LocalHeader ParseLocalHeader(std::span<const char> h) {
  return LocalHeader{.flags = U16(h.data() + 2),
                     .method = U16(h.data() + 4),
                     .crc = U32(h.data() + 10),
                     .compressed = U32(h.data() + 14),
                     .size = U32(h.data() + 18),
                     .name_len = U16(h.data() + 22),
                     .extra_len = U16(h.data() + 24)};
}

bool HasZip64(std::string_view extra) {
  while (extra.size() >= 4) {
    uint16_t tag = U16(extra.data()), len = U16(extra.data() + 2);
    if (static_cast<size_t>(len) > extra.size() - 4) return false;
    if (tag == 1) return true;
    extra.remove_prefix(4 + static_cast<size_t>(len));
  }
  return false;
}

// A size that is not escaped is returned unchanged and takes no bytes from the record: with size
// 500 and compressed escaped, the first 8 bytes are the compressed size. Having no zip64 record is
// an error.
Result<std::pair<uint64_t, uint64_t>> Zip64Sizes(std::string_view extra, uint64_t size, uint64_t compressed) {
  while (extra.size() >= 4) {
    uint16_t tag = U16(extra.data()), len = U16(extra.data() + 2);
    if (static_cast<size_t>(len) > extra.size() - 4) break;
    if (tag == 1) {
      std::string_view z = extra.substr(4, len);
      if (size == kEscaped32) {
        if (z.size() < 8) return Fail(kErrCorrupt);
        size = U64(z.data());
        z.remove_prefix(8);
      }
      if (compressed == kEscaped32) {
        if (z.size() < 8) return Fail(kErrCorrupt);
        compressed = U64(z.data());
      }
      return std::pair(size, compressed);
    }
    extra.remove_prefix(4 + static_cast<size_t>(len));
  }
  return Fail(kErrCorrupt);
}

Status ByteSource::ReadFull(std::span<char> buf) {
  while (!buf.empty()) {
    size_t n = TRY(Read(buf));
    if (n == 0) return Fail(kErrCorrupt);
    buf = buf.subspan(n);
  }
  return Ok();
}

// The descriptor does not tell its own width, so the caller must know zip64 from the entry's
// header. The signature is optional; without it the first four bytes are the checksum. length
// ranges from 4 + 8 = 12 to 4 + 4 + 16 = 24 bytes.
Result<Descriptor> ReadDescriptor(ByteSource& in, bool zip64) {
  Descriptor d;
  char four[4];
  TRY(in.ReadFull(four));
  d.length = 0;
  if (std::memcmp(four, "PK\x07\x08", 4) == 0) {
    d.signed_ = true;
    d.length = 4;
    TRY(in.ReadFull(four));
  }
  d.crc = U32(four);
  char sizes[16];
  size_t n = zip64 ? 16 : 8;
  TRY(in.ReadFull(std::span<char>(sizes, n)));
  d.compressed = zip64 ? U64(sizes) : U32(sizes);
  d.size = zip64 ? U64(sizes + 8) : U32(sizes + 4);
  d.length += 4 + static_cast<int>(n);
  return d;
}

BufferedSource::BufferedSource(std::function<Result<size_t>(int64_t, std::span<char>)> read, int64_t off,
                               size_t buffer)
    : read_(std::move(read)), off_(off), buf_(buffer) {}

Result<std::span<const char>> BufferedSource::Peek() {
  // off_ is where the next read begins, past the buffered bytes, and i_ to n_ is the part not yet
  // consumed. Refilling only when that is empty keeps unread bytes, but overwrites what earlier
  // spans pointed to.
  if (i_ == n_) {
    size_t got = TRY(read_(off_, std::span<char>(buf_.data(), buf_.size())));
    if (got == 0) return Fail(Error::New("zip: the archive ends here"));
    off_ += static_cast<int64_t>(got);
    i_ = 0;
    n_ = got;
  }
  return std::span<const char>(buf_.data() + i_, n_ - i_);
}

void BufferedSource::Consume(size_t n) { i_ += std::min(n, n_ - i_); }

Result<size_t> BufferedSource::Read(std::span<char> buf) {
  if (buf.empty()) return size_t{0};
  std::span<const char> have = TRY(Peek());
  size_t n = std::min(have.size(), buf.size());
  std::memcpy(buf.data(), have.data(), n);
  Consume(n);
  return n;
}

void BufferedSource::Seek(int64_t off) {
  off_ = off;
  // The buffer is dropped even if off lies within it, so that the next Peek reads at off_.
  i_ = n_ = 0;
}

Result<std::span<const char>> LimitedSource::Peek() {
  if (left_ == 0) return Fail(Error::New("zip: the entry ends here"));
  std::span<const char> have = TRY(in_.Peek());
  // The source may have buffered bytes beyond the entry: with 4096 at hand and left_ 100, only 100
  // are shown.
  return have.first(static_cast<size_t>(std::min<uint64_t>(have.size(), left_)));
}

// n should not exceed what the last Peek showed, so that left_ and in_ advance by the same amount.
void LimitedSource::Consume(size_t n) {
  n = static_cast<size_t>(std::min<uint64_t>(n, left_));
  in_.Consume(n);
  left_ -= n;
}

Result<size_t> LimitedSource::Read(std::span<char> buf) {
  if (buf.empty()) return size_t{0};
  // The end of the entry is a plain zero here, whereas Peek reports it as an error.
  if (left_ == 0) return size_t{0};
  std::span<const char> have = TRY(Peek());
  size_t n = std::min(have.size(), buf.size());
  std::memcpy(buf.data(), have.data(), n);
  Consume(n);
  return n;
}

// A constructor cannot return a Status, so ok_ keeps the outcome for Read to report and for the
// destructor to heed.
Inflater::Inflater(PeekSource& in) : in_(in) { ok_ = inflateInit2(&z_, -MAX_WBITS) == Z_OK; }

Inflater::~Inflater() {
  if (ok_) inflateEnd(&z_);
}

Result<size_t> Inflater::Read(std::span<char> buf) {
  if (!ok_) return Fail(Error::New("zip: inflate could not start"));
  if (ended_ || buf.empty()) return size_t{0};
  z_.next_out = reinterpret_cast<Bytef*>(buf.data());
  // The cap keeps the count within zlib's uInt; a larger buf is filled over several calls.
  z_.avail_out = static_cast<uInt>(std::min<size_t>(buf.size(), 1u << 30));
  uInt room = z_.avail_out;
  while (z_.avail_out == room) {
    // The input is taken afresh from the source on each turn, so z_ holds no unread bytes between
    // calls.
    std::span<const char> have = TRY(in_.Peek());
    z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(have.data()));
    z_.avail_in = static_cast<uInt>(have.size());
    int rc = inflate(&z_, Z_NO_FLUSH);
    // What inflate did not take stays in the source: the bytes after the stream.
    in_.Consume(have.size() - z_.avail_in);
    if (rc == Z_STREAM_END) {
      ended_ = true;
      break;
    }
    if (rc != Z_OK && rc != Z_BUF_ERROR) return Fail(kErrCorrupt);
  }
  // Length and checksum are not compared here, unlike in EntryReader.
  return static_cast<size_t>(room - z_.avail_out);
}

}  // namespace quillmere::downloads::zipfile
