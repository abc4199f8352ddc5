// Finding where a seek into a growing Matroska file can start: the last Cluster at or
// before the seek point, by a binary search over file offsets whose probes scan for the
// Cluster identifier and check the structure after it.
#include <algorithm>
#include <cstring>
#include <vector>

#include "storage/root.h"
#include "transcoding/ffmpeg/follow.h"

namespace quillmere::ffmpeg {

namespace {

constexpr size_t kScanChunk = 1 << 20;
constexpr int64_t kScanMost = 33554432;
constexpr int kSearchRounds = 40;
constexpr int kSegmentChildren = 256;
constexpr int kInfoChildren = 64;
constexpr int kClusterChildren = 3;  // a Timestamp behind at most two CRC-32 or Void elements
constexpr int64_t kDefaultScale = 1000000;
constexpr unsigned char kClusterID[4] = {0x1F, 0x43, 0xB6, 0x75};

// The length of a variable-size integer from its first byte: the position of the first set
// bit (1 for 0x80..0xFF), 0 for a zero byte.
int VintLength(unsigned char b) {
  for (int i = 0; i < 8; ++i) {
    if (b & (0x80 >> i)) return i + 1;
  }
  return 0;
}

// off + n when it stays below the limit, checked without overflow.
bool Within(uint64_t off, uint64_t n, uint64_t limit) { return off <= limit && n <= limit - off; }

}  // namespace

Element ReadElement(const ReadAtFunc& r, int64_t off) {
  unsigned char b[12];
  if (off < 0) return {};
  const size_t got = r(reinterpret_cast<char*>(b), sizeof b, off);
  if (got < 2) return {};
  const int id_len = VintLength(b[0]);
  if (id_len < 1 || id_len > 4 || size_t(id_len) >= got) return {};
  uint64_t id = 0;
  for (int i = 0; i < id_len; ++i) id = id << 8 | b[i];
  const int size_len = VintLength(b[id_len]);
  if (size_len < 1 || size_t(id_len + size_len) > got) return {};
  uint64_t size = size_len == 8 ? 0 : b[id_len] & (0xFF >> size_len);
  for (int i = 1; i < size_len; ++i) size = size << 8 | b[id_len + i];
  // Every value bit set: a size left open, as files being written have.
  if (size == (uint64_t{1} << (7 * size_len)) - 1) size = kOpenSize;
  return Element{id, size, id_len + size_len};
}

std::optional<uint64_t> ReadUint(const ReadAtFunc& r, int64_t off, uint64_t len) {
  if (len < 1 || len > 8 || off < 0) return std::nullopt;
  unsigned char b[8];
  if (r(reinterpret_cast<char*>(b), len, off) != len) return std::nullopt;
  uint64_t v = 0;
  for (uint64_t i = 0; i < len; ++i) v = v << 8 | b[i];
  return v;
}

std::optional<int64_t> InfoScale(const ReadAtFunc& r, int64_t off, uint64_t size) {
  uint64_t at = static_cast<uint64_t>(off);
  const uint64_t end = Within(at, size, uint64_t{1} << 63) ? at + size : uint64_t{1} << 63;
  for (int i = 0; i < kInfoChildren && at < end; ++i) {
    const Element e = ReadElement(r, static_cast<int64_t>(at));
    if (e.header == 0) return std::nullopt;
    if (e.id == kTimestampScale && e.size >= 1 && e.size <= 8) {
      std::optional<uint64_t> v = ReadUint(r, static_cast<int64_t>(at) + e.header, e.size);
      if (!v || *v == 0 || *v > uint64_t(INT64_MAX)) return std::nullopt;
      return static_cast<int64_t>(*v);
    }
    if (!Within(at + uint64_t(e.header), e.size, uint64_t{1} << 63)) return std::nullopt;
    at += uint64_t(e.header) + e.size;
  }
  return std::nullopt;
}

std::optional<MkvStart> MkvHead(const ReadAtFunc& r, int64_t size) {
  if (size <= 0) return std::nullopt;
  const uint64_t file = static_cast<uint64_t>(size);
  const Element ebml = ReadElement(r, 0);
  if (ebml.header == 0 || ebml.id != kEBMLHeader || !Within(uint64_t(ebml.header), ebml.size, file)) {
    return std::nullopt;
  }
  const uint64_t seg_at = uint64_t(ebml.header) + ebml.size;
  const Element seg = ReadElement(r, static_cast<int64_t>(seg_at));
  if (seg.header == 0 || seg.id != kSegment) return std::nullopt;
  uint64_t at = seg_at + uint64_t(seg.header);
  int64_t scale = kDefaultScale;
  for (int i = 0; i < kSegmentChildren && at < file; ++i) {
    const Element e = ReadElement(r, static_cast<int64_t>(at));
    if (e.header == 0) return std::nullopt;
    if (e.id == kCluster) return MkvStart{static_cast<int64_t>(at), scale};
    if (e.id == kInfo) {
      if (std::optional<int64_t> s = InfoScale(r, static_cast<int64_t>(at) + e.header, e.size)) scale = *s;
    }
    // An element left open before the first cluster ends the walk here.
    if (!Within(at + uint64_t(e.header), e.size, file)) return std::nullopt;
    at += uint64_t(e.header) + e.size;
  }
  return std::nullopt;
}

std::optional<Duration> ClusterTime(const ReadAtFunc& r, int64_t off, int64_t end, int64_t scale) {
  const Element cluster = ReadElement(r, off);
  if (cluster.header == 0 || cluster.id != kCluster || end < 0) return std::nullopt;
  uint64_t at = static_cast<uint64_t>(off) + uint64_t(cluster.header);
  const uint64_t limit = static_cast<uint64_t>(end);
  for (int i = 0; i < kClusterChildren; ++i) {
    const Element e = ReadElement(r, static_cast<int64_t>(at));
    if (e.header == 0 || !Within(at + uint64_t(e.header), e.size, limit)) return std::nullopt;
    if (e.id == kCRC32 || e.id == kVoid) {
      at += uint64_t(e.header) + e.size;
      continue;
    }
    if (e.id != kClusterTimestamp || e.size < 1 || e.size > 8) return std::nullopt;
    std::optional<uint64_t> ticks = ReadUint(r, static_cast<int64_t>(at) + e.header, e.size);
    if (!ticks || scale <= 0) return std::nullopt;
    const unsigned __int128 ns = static_cast<unsigned __int128>(*ticks) * static_cast<uint64_t>(scale);
    if (ns > static_cast<unsigned __int128>(INT64_MAX)) return std::nullopt;
    return Duration{static_cast<int64_t>(ns)};
  }
  return std::nullopt;
}

std::optional<ClusterAt> NextCluster(const ReadAtFunc& r, int64_t from, int64_t end, int64_t scale) {
  // No larger than what is left to read: the search calls this up to 40 times a seek, and a
  // zeroed 1 MiB each time was most of its cost on a small file.
  std::vector<char> buf(static_cast<size_t>(std::clamp<int64_t>(end - from, 0, kScanChunk)));
  int64_t off = from, scanned = 0;
  while (scanned < kScanMost && off < end) {
    const size_t want = static_cast<size_t>(std::min<int64_t>(end - off, kScanChunk));
    const size_t got = r(buf.data(), want, off);
    if (got < 8) return std::nullopt;
    const char* first = buf.data();
    const char* last = buf.data() + got;
    const auto* id = reinterpret_cast<const char*>(kClusterID);
    for (const char* m = std::search(first, last, id, id + 4); m != last; m = std::search(m + 1, last, id, id + 4)) {
      const int64_t at = off + (m - first);
      if (std::optional<Duration> t = ClusterTime(r, at, end, scale)) return ClusterAt{at, *t};
    }
    // Three bytes again, so that an identifier split across two reads is found.
    off += static_cast<int64_t>(got) - 3;
    scanned += static_cast<int64_t>(got) - 3;
  }
  return std::nullopt;
}

std::optional<SplicePoint> MkvSplice(const ReadAtFunc& r, int64_t size, Duration seek) {
  std::optional<MkvStart> head = MkvHead(r, size);
  if (!head) return std::nullopt;
  int64_t lo = head->cluster, hi = size, best = lo;
  for (int i = 0; i < kSearchRounds && lo < hi; ++i) {
    const int64_t mid = lo + (hi - lo) / 2;
    std::optional<ClusterAt> c = NextCluster(r, mid, size, head->scale);
    if (c && c->time <= seek) {
      best = c->offset;
      lo = c->offset + 1;
    } else {
      hi = mid;
    }
  }
  return SplicePoint{head->cluster, best};
}

void Splice(transcoding::Follow& f, const transcoding::Spec& spec) {
  Result<storage::Root> root = storage::OpenRoot(spec.root);
  if (!root) return;
  Result<storage::File> file = root->Open(spec.rel_path);
  (void)root->Close();
  if (!file) return;
  Result<struct stat> st = file->Stat();
  if (!st) return;
  const ReadAtFunc r = ReadAtOf(*file);
  const int64_t size = st->st_size;
  std::optional<SplicePoint> p = MkvSplice(r, size, spec.seek);
  if (!p || p->head >= p->from) return;
  std::optional<MkvStart> head = MkvHead(r, size);
  if (!head) return;
  std::optional<ClusterAt> c = NextCluster(r, p->from, size, head->scale);
  if (!c || spec.seek < c->time) return;
  f.head = p->head;
  f.from = p->from;
  f.at = c->time;
}

}  // namespace quillmere::ffmpeg
