// A ZIP read as a stream from its first byte, as the early extraction walks an archive still
// arriving: local headers, zip64 sizes, deflate streams and data descriptors. The inflate
// never takes a byte after its stream, so the position after it always lies within the data.
#include <cstring>

#include "downloads/zipfile/zipfile.h"
#include "fuzz/fuzz.h"

// Up to 64 entries are walked through one source, whose position carries over from each entry to
// the next. Without the descriptor flag, the header's compressed size tells where the next header
// starts; with it, the inflater has to find the end. Short or refused input ends the walk quietly.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quillmere;
  using namespace quillmere::downloads;
  std::string_view in = fuzz::Text(data, size);
  auto read = [in](int64_t off, std::span<char> buf) -> Result<size_t> {
    if (off < 0 || off >= static_cast<int64_t>(in.size())) return size_t{0};
    size_t n = std::min(buf.size(), in.size() - static_cast<size_t>(off));
    std::memcpy(buf.data(), in.data() + off, n);
    return n;
  };
  zipfile::BufferedSource src(read, 0, 512);
  for (int entries = 0; entries < 64; ++entries) {
    char sig[4];
    if (!src.ReadFull(sig) || std::string_view(sig, 4) != zipfile::kLocalSignature) return 0;
    char rest[26];
    if (!src.ReadFull(rest)) return 0;
    zipfile::LocalHeader h = zipfile::ParseLocalHeader(rest);
    std::string name(h.name_len, '\0'), extra(h.extra_len, '\0');
    if (!src.ReadFull(std::span<char>(name.data(), name.size())) ||
        !src.ReadFull(std::span<char>(extra.data(), extra.size())))
      return 0;
    bool zip64 = zipfile::HasZip64(extra);
    if (h.size == 0xFFFFFFFF || h.compressed == 0xFFFFFFFF) {
      Result<std::pair<uint64_t, uint64_t>> sizes = zipfile::Zip64Sizes(extra, h.size, h.compressed);
      if (!sizes) return 0;
    }
    int64_t start = src.Position();
    if (!(h.flags & zipfile::kFlagDescriptor)) {
      if (h.method == zipfile::kDeflate) {
        zipfile::LimitedSource limited(src, h.compressed);
        zipfile::Inflater inflate(limited);
        char buf[4096];
        uint64_t out = 0;
        while (out < (1u << 20)) {
          Result<size_t> k = inflate.Read(buf);
          if (!k || *k == 0) break;
          out += *k;
        }
      }
      // Counted from the saved start, because inflating may have stopped early and a stored entry
      // is not read at all. The clamp keeps a false size near the data: in a 1000-byte input, a
      // declared 4 GB moves 1000 bytes on, past the end, where the next signature read fails.
      src.Seek(start + static_cast<int64_t>(std::min<uint64_t>(h.compressed, size)));
      continue;
    }
    // A stored entry has no end mark of its own, unlike deflate with its final block.
    if (h.method != zipfile::kDeflate) return 0;
    {
      zipfile::Inflater inflate(src);
      char buf[4096];
      uint64_t out = 0;
      while (true) {
        Result<size_t> k = inflate.Read(buf);
        if (!k) return 0;
        if (*k == 0) break;
        out += *k;
        // Stopping inside a stream of unknown length leaves no way to find the next header, so the
        // whole walk ends.
        if (out > (1u << 20)) return 0;
      }
    }
    fuzz::Check(src.Position() >= start && src.Position() <= static_cast<int64_t>(size),
                "the stream's end lies outside the data");
    if (!zipfile::ReadDescriptor(src, zip64)) return 0;
  }
  return 0;
}
