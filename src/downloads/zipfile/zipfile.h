// The program's own ZIP reader. The end of a ZIP is found and checked before anything else
// is read (zip64 included), the central directory is read whole only within the bound its
// caller sets, each entry's data offset comes from its local header, and entries are read
// stored or deflated, never yielding more than they declare and checked for length and
// CRC-32 at their end. The pieces of a ZIP read as a stream, from its first byte while it
// still arrives (local headers, zip64 sizes, data descriptors, a raw inflate that gives
// back what it did not use), are here too. Every number is little-endian.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace quillmere::downloads::zipfile {

// Positional reads of the archive: up to buf.size() bytes at off, fewer only at its end.
using ReadAt = std::function<Result<size_t>(int64_t off, std::span<char> buf)>;

// The archive's structure is not what a ZIP holds.
extern const Error kErrCorrupt;  // "zip: the archive is damaged or incomplete"
// An entry gives more bytes than it declares.
extern const Error kErrTooLong;  // "zip: the entry yields more bytes than it declares"
// An entry's method is neither stored (0) nor deflate (8).
extern const Error kErrMethod;  // "zip: unknown compression method"

inline constexpr uint16_t kStored = 0, kDeflate = 8;
inline constexpr uint16_t kFlagEncrypted = 1, kFlagDescriptor = 8;

// What the end records say: the records of the central directory, its size and offset.
struct Bounds {
  uint64_t records = 0;
  uint64_t dir_size = 0;
  uint64_t dir_offset = 0;
  int64_t end_at = 0;  // where the end record (or the zip64 end record) begins
};
// The end record within the last 65557 bytes (the record and the longest comment), and the
// zip64 end record through its locator when a count or the size is escaped: both counts
// then come from the zip64 record. kErrCorrupt when they are missing or do not fit.
Result<Bounds> DirectoryBounds(const ReadAt& read, int64_t size);

struct Entry {
  std::string name;
  uint16_t flags = 0, method = 0;
  uint32_t crc = 0;
  uint64_t compressed = 0, size = 0;
  uint64_t header_offset = 0;
  bool dir = false;      // a folder: a name ending in "/", or the folder attribute
  bool regular = true;   // a plain file (not a folder, link, pipe, socket or device)
  int64_t data_offset = -1;  // after the local header, its name and extra field; -1 unreadable
};
// The entries of the central directory in its order (read whole: the caller bounds its
// size first), each with its data offset from its local header.
Result<std::vector<Entry>> List(const ReadAt& read, int64_t size, const Bounds& b);

// Reads one entry: stored or deflated, at most its declared size (kErrTooLong beyond), and
// at its end exactly that size with its CRC-32 (kErrCorrupt otherwise). 0 at the end.
class EntryReader {
 public:
  static Result<std::unique_ptr<EntryReader>> Open(ReadAt read, int64_t archive_size, const Entry& e);
  ~EntryReader();
  EntryReader(const EntryReader&) = delete;
  EntryReader& operator=(const EntryReader&) = delete;
  Result<size_t> Read(std::span<char> buf);

 private:
  EntryReader(ReadAt read, const Entry& e);
  Result<size_t> Finish();
  ReadAt read_;
  Entry e_;
  uint64_t in_ = 0, out_ = 0;  // compressed bytes consumed, bytes given
  uint32_t crc_ = 0;
  bool ended_ = false, stream_end_ = false;
  z_stream z_{};
  bool z_open_ = false;
  std::vector<char> inbuf_;
};

// A local file header as it stands before an entry's data (the 30 fixed bytes, then the
// name and the extra field).
struct LocalHeader {
  uint16_t flags = 0, method = 0;
  uint32_t crc = 0;
  uint64_t compressed = 0, size = 0;
  uint16_t name_len = 0, extra_len = 0;
};
inline constexpr std::string_view kLocalSignature{"PK\x03\x04", 4};
// The 26 bytes after the signature.
LocalHeader ParseLocalHeader(std::span<const char> rest26);
// Whether the extra field holds a zip64 record (tag 1); a record running past the end stops
// the walk and counts as absent.
bool HasZip64(std::string_view extra);
// The sizes a zip64 record gives for the escaped ones (0xFFFFFFFF): the uncompressed size
// first, then the compressed one. kErrCorrupt without the record or with too few bytes.
Result<std::pair<uint64_t, uint64_t>> Zip64Sizes(std::string_view extra, uint64_t size, uint64_t compressed);

// A byte source read exactly: n bytes, or an error (the end of the data included).
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Up to buf.size() bytes, at least one; an error at the end of the data.
  virtual Result<size_t> Read(std::span<char> buf) = 0;
  Status ReadFull(std::span<char> buf);
};

// A data descriptor after an entry's data: an optional signature, the CRC-32, then the
// compressed and uncompressed sizes (8 bytes each with zip64). length: the bytes it took.
struct Descriptor {
  uint32_t crc = 0;
  uint64_t compressed = 0, size = 0;
  bool signed_ = false;
  int length = 0;
};
Result<Descriptor> ReadDescriptor(ByteSource& in, bool zip64);

// A source whose buffered bytes a reader may look at and take only in part.
class PeekSource {
 public:
  virtual ~PeekSource() = default;
  // Bytes buffered and not yet used (at least one), filling the buffer when none are; an
  // error at the end of the data.
  virtual Result<std::span<const char>> Peek() = 0;
  virtual void Consume(size_t n) = 0;
};

// A buffered source whose unread bytes a raw inflate may take and give back, so that no
// byte after a deflate stream is consumed. Position() is where its next byte lies.
class BufferedSource final : public ByteSource, public PeekSource {
 public:
  // read: the next bytes at the current offset (blocking as it must), 0 only at the end.
  BufferedSource(std::function<Result<size_t>(int64_t off, std::span<char> buf)> read, int64_t off,
                 size_t buffer = 64 << 10);
  Result<size_t> Read(std::span<char> buf) override;
  Result<std::span<const char>> Peek() override;
  void Consume(size_t n) override;
  int64_t Position() const { return off_ - static_cast<int64_t>(n_ - i_); }
  // Moves to an offset, dropping what was buffered.
  void Seek(int64_t off);

 private:
  std::function<Result<size_t>(int64_t, std::span<char>)> read_;
  int64_t off_;
  std::vector<char> buf_;
  size_t i_ = 0, n_ = 0;
};

// At most n bytes of another source, then the end of the data.
class LimitedSource final : public ByteSource, public PeekSource {
 public:
  LimitedSource(PeekSource& in, uint64_t n) : in_(in), left_(n) {}
  Result<size_t> Read(std::span<char> buf) override;
  Result<std::span<const char>> Peek() override;
  void Consume(size_t n) override;

 private:
  PeekSource& in_;
  uint64_t left_;
};

// A raw deflate stream read from a source: gives its bytes, then 0 at the stream's end,
// leaving every byte after it in the source. kErrCorrupt for damaged data.
class Inflater {
 public:
  explicit Inflater(PeekSource& in);
  ~Inflater();
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;
  Result<size_t> Read(std::span<char> buf);

 private:
  PeekSource& in_;
  z_stream z_{};
  bool ok_ = false, ended_ = false;
};

}  // namespace quillmere::downloads::zipfile
