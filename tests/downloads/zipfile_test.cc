// The ZIP reader's own pieces: where the end records are looked for, and a raw inflate that
// leaves every byte after its stream in the source it reads.
#include <zlib.h>

#include <cstring>

#include <gtest/gtest.h>

#include "downloads/zipfile/zipfile.h"

namespace quillmere::downloads::zipfile {
namespace {

ReadAt Over(const std::string& data) {
  return [&data](int64_t off, std::span<char> buf) -> Result<size_t> {
    if (off >= static_cast<int64_t>(data.size())) return size_t{0};
    size_t n = std::min(buf.size(), data.size() - static_cast<size_t>(off));
    std::memcpy(buf.data(), data.data() + off, n);
    return n;
  };
}

std::string EndRecord(uint16_t records, uint32_t dir_size, uint32_t dir_offset, uint16_t comment) {
  std::string e("PK\x05\x06", 4);
  auto u16 = [&](uint16_t v) { e += static_cast<char>(v & 0xFF), e += static_cast<char>(v >> 8); };
  auto u32 = [&](uint32_t v) { u16(static_cast<uint16_t>(v)), u16(static_cast<uint16_t>(v >> 16)); };
  u16(0), u16(0), u16(records), u16(records), u32(dir_size), u32(dir_offset), u16(comment);
  return e + std::string(comment, 'c');
}

TEST(ZipFileTest, DirectoryBounds) {
  struct Case {
    std::string what, data;
    bool ok;
  };
  std::string empty = EndRecord(0, 0, 0, 0);
  std::vector<Case> cases = {
      {"an empty archive", empty, true},
      {"21 bytes", empty.substr(0, 21), false},
      {"the longest comment", std::string(100, 'x') + EndRecord(0, 0, 100, 65535), true},
      {"a comment longer than its record says", EndRecord(0, 0, 0, 0) + std::string(65536, 'j'), false},
      {"no end record", std::string(300, 'z'), false},
      {"an escaped count without its locator", EndRecord(0xFFFF, 0, 0, 0), false},
  };
  for (const Case& c : cases) {
    Result<Bounds> b = DirectoryBounds(Over(c.data), static_cast<int64_t>(c.data.size()));
    EXPECT_EQ(b.has_value(), c.ok) << c.what;
    if (!b) EXPECT_TRUE(Is(b.error(), kErrCorrupt)) << c.what;
  }
}

std::string RawDeflate(const std::string& in) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY), Z_OK);
  std::string out(deflateBound(&z, in.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// Whatever the source's buffer holds, the inflate takes only its stream: the bytes after it
// are read next, at the position right after the stream.
TEST(ZipFileTest, AnInflateGivesBackWhatFollowsItsStream) {
  std::string plain(100'000, 'a');
  for (size_t i = 0; i < plain.size(); i += 7) plain[i] = static_cast<char>('a' + i % 23);
  std::string packed = RawDeflate(plain);
  std::string data = packed + "PK\x07\x08 the descriptor";
  for (size_t buffer : {size_t{1}, size_t{64}, size_t{64} << 10}) {
    BufferedSource in(Over(data), 0, buffer);
    Inflater inflate(in);
    std::string got;
    char buf[4096];
    while (true) {
      Result<size_t> n = inflate.Read(buf);
      ASSERT_TRUE(n) << n.error().Message();
      if (*n == 0) break;
      got.append(buf, *n);
    }
    EXPECT_TRUE(got == plain) << buffer;
    EXPECT_EQ(in.Position(), static_cast<int64_t>(packed.size())) << buffer;
    char sig[4];
    ASSERT_TRUE(in.ReadFull(sig));
    EXPECT_EQ(std::string_view(sig, 4), std::string_view("PK\x07\x08", 4)) << buffer;
  }
}

}  // namespace
}  // namespace quillmere::downloads::zipfile
