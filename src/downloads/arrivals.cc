// Arrivals: a film or an episode still downloading as one video file is shown in the
// catalogue once 8 MiB of it are on disk and its layout lets a player start at its
// beginning. The transfer asks at each progress save; the catalogue side (Arrivals) records
// what it is told and refuses what it cannot show. Arrivals are a display aid: none of
// their failures changes the download.
#include <fcntl.h>
#include <unistd.h>

#include "downloads/downloads.h"
#include "storage/storage.h"

namespace quillmere::downloads {

namespace {

constexpr int64_t kArrivalFloor = int64_t{8} << 20;
constexpr auto kReportEvery = std::chrono::seconds(5);
constexpr int kMaxBoxes = 64;

bool ReadFull(const ReadAt& read, int64_t off, std::span<char> buf) {
  Result<size_t> n = read(off, buf);
  return n && *n == buf.size();
}

uint64_t BigEndian(const char* p, int n) {
  uint64_t v = 0;
  for (int i = 0; i < n; ++i) v = (v << 8) | static_cast<unsigned char>(p[i]);
  return v;
}

}  // namespace

bool MoovFirst(const ReadAt& read, int64_t size) {
  uint64_t off = 0, end = size < 0 ? 0 : static_cast<uint64_t>(size);
  for (int boxes = 0; boxes < kMaxBoxes && off + 8 <= end; ++boxes) {
    char h[8];
    if (!ReadFull(read, static_cast<int64_t>(off), h)) return false;
    std::string_view type(h + 4, 4);
    if (type == "mdat") return false;
    if (type == "moov") return true;
    uint64_t box = BigEndian(h, 4);
    if (box == 0) return false;
    if (box == 1) {
      char large[8];
      if (!ReadFull(read, static_cast<int64_t>(off + 8), large)) return false;
      box = BigEndian(large, 8);
    }
    // A box past the end (or one whose size would wrap) ends the walk like any other.
    if (box < 8 || box > end - off) return false;
    off += box;
  }
  return false;
}

bool Streamable(const ReadAt& read, int64_t size) {
  char head[12];
  if (!ReadFull(read, 0, head)) return false;
  if (std::string_view(head, 4) == "\x1a\x45\xdf\xa3") return true;
  if (static_cast<unsigned char>(head[0]) == 0x47) {
    char sync = 0;
    return ReadFull(read, 188, std::span(&sync, 1)) && static_cast<unsigned char>(sync) == 0x47;
  }
  if (std::string_view(head + 4, 4) == "ftyp") return MoovFirst(read, size);
  return false;
}

bool Service::MayArrive(const Download& d) const {
  if (!o_.arrivals || !d.bytes_total || *d.bytes_total <= kArrivalFloor) return false;
  if (o_.is_media && !o_.is_media(storage::SafeName(d.name))) return false;
  return NatureOf(d.name) != Nature::kMusic;
}

void Service::ConsiderArrival(const Context& ctx, const Download& d, const std::string& part, ArrivalRun& run) {
  if (run.given_up || !MayArrive(d)) return;
  Context c = WithoutCancel(ctx);
  auto now = std::chrono::steady_clock::now();
  if (run.declared) {
    if (now - run.last < kReportEvery) return;
    run.last = now;
    if (Status s = o_.arrivals->Progress(c, d.id, d.bytes_done, d.rate_bps, false); !s)
      log_.Warn(ctx, "download: arrival progress", logging::Err(s.error()));
    return;
  }
  if (d.bytes_done < kArrivalFloor) return;
  int fd = open(part.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    run.given_up = true;
    return;
  }
  bool ok = Streamable(
      [fd](int64_t off, std::span<char> buf) -> Result<size_t> {
        ssize_t n = pread(fd, buf.data(), buf.size(), off);
        if (n < 0) return Fail(Error::Errno(errno));
        return static_cast<size_t>(n);
      },
      d.bytes_done);
  close(fd);
  if (!ok) {
    run.given_up = true;
    return;
  }
  ArrivalNote note{.download = d.id,
                   .part = part,
                   .name = d.name,
                   .tmdb = d.tmdb,
                   .total = *d.bytes_total,
                   .done = d.bytes_done,
                   .rate_bps = d.rate_bps};
  if (Status s = o_.arrivals->Declare(c, note); !s) {
    log_.Warn(ctx, "download: declare arrival", logging::Err(s.error()));
    run.given_up = true;
    return;
  }
  run.declared = true;
  run.last = now;
}

}  // namespace quillmere::downloads
