// Early extraction: while a ZIP (or a RAR, through the RAR module) is still arriving, a
// follower task reads the growing part file from its first byte, local header after local
// header, and stages each video or audio entry as soon as its bytes are on disk, checked and
// probed; the final extraction then only takes the staged files over. It is an optimisation
// only: whatever it cannot do safely, it leaves to the final extraction, which reads the
// complete archive and makes every decision.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <tuple>

#include "base/format.h"
#include "base/path.h"
#include "base/strings.h"
#include "downloads/downloads.h"
#include "downloads/internal.h"
#include "downloads/zipfile/zipfile.h"

namespace quillmere::downloads {

// Returned wherever an entry falls outside what this pass handles. EarlyZip gives up on the rest
// of the archive, while files already recorded stay available to Take.
const Error kErrLeftToEnd = Error::Fixed("early extraction: left to the end");

namespace {

// Both are compared with ">", so 500 kept entries pass and the 501st stops the pass.
constexpr int64_t kMaxSeen = 10000, kMaxKept = 500;
constexpr size_t kMaxEntryName = 1024;
// In ZIP, a 32-bit size field of all ones says that the real size stands in the ZIP64 extra field.
constexpr uint32_t kEscaped32 = 0xFFFFFFFF;
constexpr Duration kHandOver = minutes(10);

// Clamps at the maximum instead of wrapping, so a huge declared size cannot turn the running total
// small again and slip under the limits.
uint64_t SaturatingAdd(uint64_t a, uint64_t b) {
  return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max() : a + b;
}

// Expansion cap of one hundred times the archive: 5 MB allows 500 MB unpacked. A negative size
// counts as 0, which leaves no allowance at all, and a product that would overflow becomes the
// maximum.
uint64_t Times100(int64_t n) {
  uint64_t u = static_cast<uint64_t>(std::max<int64_t>(n, 0));
  return u > std::numeric_limits<uint64_t>::max() / 100 ? std::numeric_limits<uint64_t>::max() : u * 100;
}

// A stream whose bytes also feed a CRC-32.
ReadFunc Crc(ReadFunc read, uint32_t& crc) {
  return [read = std::move(read), &crc](std::span<char> buf) -> Result<size_t> {
    size_t n = TRY(read(buf));
    crc = static_cast<uint32_t>(::crc32(crc, reinterpret_cast<const Bytef*>(buf.data()), static_cast<uInt>(n)));
    return n;
  };
}

// lstat does not follow a symbolic link, so a link put in the file's place counts as gone.
bool StillThere(const std::string& p) {
  struct stat st {};
  return lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

// What the final extraction's limits allow; early extraction stops at them and leaves the
// refusal to the end.
struct EarlyBudget {
  int64_t archive_size = 0;
  uint64_t size_limit = 0;
  int64_t seen = 0, kept = 0;
  uint64_t bytes = 0;
  // True once a total has gone past its limit; reaching a limit exactly is still allowed. Callers
  // add the entry first and ask afterwards.
  bool Exhausted() const {
    return seen > kMaxSeen || kept > kMaxKept || bytes > Times100(archive_size) || bytes > size_limit;
  }
};

void Growing::Add(int64_t n) {
  {
    std::lock_guard lock(mu_);
    size_ += n;
  }
  cv_.notify_all();
}

void Growing::End() {
  {
    std::lock_guard lock(mu_);
    ended_ = true;
  }
  cv_.notify_all();
}

bool Growing::Ended() {
  std::lock_guard lock(mu_);
  return ended_;
}

// Blocks until bytes exist beyond offset, the file has ended or the context is cancelled. A result
// equal to offset means nothing more is there to read; a caller has to check the context to tell
// cancellation from the end.
int64_t Growing::Past(const Context& ctx, int64_t offset) {
  // A cancelled context wakes the waiter; the registration goes on return.
  DoneRegistration wake = ctx.OnDone([this] {
    // Taking the mutex keeps the wake-up from falling between the waiter's test of ctx.Done() and
    // its going to sleep, where it would be lost.
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
  // Locked after the registration is made, so on return the mutex is released first and a callback
  // still waiting for it can finish.
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return size_ > offset || ended_ || ctx.Done(); });
  return std::max(size_, offset);
}

// The thread works on this object through a raw pointer, so it has to be joined before the members
// go. Staged files stay on disk here; Stop is the path that deletes them.
Early::~Early() {
  g->End();
  Cancel();
  Join();
}

void Early::Cancel() {
  if (cancel_) cancel_();
}

void Early::Join() {
  if (follower_.joinable()) follower_.join();
}

// Returns false if the follower is still running when the limit passes.
bool Early::WaitDone(Duration limit) {
  std::unique_lock lock(done_mu_);
  return done_cv_.wait_for(lock, limit, [&] { return done_; });
}

void Early::Stop() {
  g->End();
  Cancel();
  Join();
  // Dropping comes after the join, when the follower can no longer record another file.
  Drop();
}

void Early::Drop() {
  std::lock_guard lock(mu_);
  for (const auto& [key, f] : staged_) unlink(f.path.c_str());
  staged_.clear();
}

void Early::Record(const std::string& key, StagedFile f) {
  std::lock_guard lock(mu_);
  staged_[key] = std::move(f);
}

// Hands a staged file over once; the caller then owns the file on disk. Name and size must match
// the final listing, and so must the CRC unless the listing gives 0. A mismatch leaves the record
// in place, so a later Drop still deletes its file.
std::optional<StagedFile> Early::Take(const Archived& e) {
  if (e.key.empty()) return std::nullopt;
  std::lock_guard lock(mu_);
  auto it = staged_.find(e.key);
  if (it == staged_.end()) return std::nullopt;
  const StagedFile& f = it->second;
  if (f.name != e.name || f.size != e.size || (e.crc != 0 && e.crc != f.crc)) return std::nullopt;
  StagedFile out = std::move(it->second);
  staged_.erase(it);
  if (!StillThere(out.path)) return std::nullopt;
  return out;
}

Service::~Service() {
  std::unordered_map<id::ID, std::shared_ptr<Early>> earlies;
  {
    std::lock_guard lock(work_mu_);
    // Swapped out under the lock, destroyed after it: dropping a record can join a thread, which
    // should not happen with work_mu_ held. The local map goes at the end of this body, while the
    // service's members, which followers use, still exist.
    earlies.swap(earlies_);
  }
  // Each follower ends and is joined as its record goes.
}

std::string Service::EarlyKind(std::string_view first) const {
  if (!ArchivesOn()) return "";
  if (first.starts_with(std::string_view("PK\x03\x04", 4))) return "zip";
  if ((first.starts_with(std::string_view("Rar!\x1a\x07\x00", 7)) ||
       first.starts_with(std::string_view("Rar!\x1a\x07\x01", 7))) &&
      RarProgram())
    return "rar";
  return "";
}

std::shared_ptr<Early> Service::StartEarly(const Context& ctx, const std::string& part, std::string_view kind,
                                           int64_t on_disk, int64_t total, const Download& d) {
  auto early = std::make_shared<Early>(on_disk);
  // Detached from the transfer: a transfer that ends well does not end its follower.
  auto [c, cancel] = WithCancel(WithoutCancel(ctx));
  // Set before the thread starts, so Cancel works from the first moment.
  early->cancel_ = cancel;
  DropExtracted(c, d);
  // The thread gets a raw pointer, since a shared one would keep the record alive from its own
  // thread. Early's destructor joins, so the pointer stays valid for as long as the thread runs.
  Early* e = early.get();
  early->follower_ = std::thread([this, e, c = c, part, kind = std::string(kind), total, d] {
    int fd = open(part.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd >= 0) {
      Status s = kind == "rar" ? EarlyRar(c, *e, fd, total, d) : EarlyZip(c, *e, fd, total, d);
      // A cancelled follower stopped on request, so that is not logged.
      if (!s && !c.Done())
        log_.Info("download: early extraction stopped, the end will do it", logging::String("why", s.error().Message()),
                  logging::String("download_id", id::Encode(kDownloadPrefix, d.id)));
      close(fd);
    }
    {
      std::lock_guard lock(e->done_mu_);
      // Set even when the open or the extraction failed, otherwise WaitDone would sit out its
      // whole limit.
      e->done_ = true;
    }
    e->done_cv_.notify_all();
  });
  return early;
}

std::shared_ptr<Early> Service::TryEarly(const Context& ctx, const std::string& part, int64_t on_disk, int64_t total,
                                         const Download& d) {
  char head[8];
  int fd = open(part.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return nullptr;
  ssize_t got = pread(fd, head, sizeof head, 0);
  close(fd);
  // With fewer than 8 bytes on disk the kind stays empty and no follower is started.
  std::string kind = got == 8 ? EarlyKind(std::string_view(head, 8)) : "";
  if (kind.empty()) return nullptr;
  std::shared_ptr<Early> e = StartEarly(ctx, part, kind, on_disk, total, d);
  SetEarly(d.id, e);
  return e;
}

void Service::SetEarly(const id::ID& id, std::shared_ptr<Early> e) {
  std::shared_ptr<Early> old;
  {
    std::lock_guard lock(work_mu_);
    std::shared_ptr<Early>& slot = earlies_[id];
    old = std::move(slot);
    slot = std::move(e);
  }
  // Stopped outside the lock, because Stop waits for the old follower's thread.
  if (old) old->Stop();
}

// The shared pointer keeps the record alive for the caller even if it leaves the map meanwhile.
std::shared_ptr<Early> Service::EarlyRunning(const id::ID& id) const {
  std::lock_guard lock(work_mu_);
  auto it = earlies_.find(id);
  return it == earlies_.end() ? nullptr : it->second;
}

void Service::StopEarly(const id::ID& id) {
  std::shared_ptr<Early> e;
  {
    std::lock_guard lock(work_mu_);
    auto it = earlies_.find(id);
    if (it == earlies_.end()) return;
    e = std::move(it->second);
    earlies_.erase(it);
  }
  e->Stop();
}

// Takes the record out of the map and returns it with its follower finished, so the caller can
// call Take without racing new records. Its staged files are kept, unlike with StopEarly.
std::shared_ptr<Early> Service::EarlyOf(const id::ID& id) {
  std::shared_ptr<Early> e;
  {
    std::lock_guard lock(work_mu_);
    auto it = earlies_.find(id);
    if (it == earlies_.end()) return nullptr;
    e = std::move(it->second);
    earlies_.erase(it);
  }
  // The file is complete: the follower reads to its end, or is cancelled past the limit.
  e->g->End();
  if (!e->WaitDone(kHandOver)) e->Cancel();
  e->Join();
  return e;
}

// The key goes into the suffix, so entries of one archive get separate files: with key z39,
// "film.x.part" becomes "film.xz39.part".
std::string Service::StagedPath(const Context& ctx, const Download& d, const std::string& arrived,
                                const std::string& key) {
  std::string p = StagePath(ctx, d, arrived);
  if (p.ends_with(".x.part")) p.resize(p.size() - std::string_view(".x.part").size());
  return p + ".x" + key + ".part";
}

// For entries whose size and CRC are known before the data. A CRC of 0 is taken as none given, and
// the check is skipped. On a mismatch the file is deleted before the error returns, as nothing has
// recorded it yet.
Status Service::Stage(const Context& ctx, Early& e, const std::string& key, const std::string& name, uint64_t size,
                      const Download& d, const std::string& arrived, uint32_t crc, const ReadFunc& read) {
  std::string path = StagedPath(ctx, d, arrived, key);
  uint32_t got = 0;
  TRY(Write(ctx, crc != 0 ? Crc(read, got) : read, size, true, path, nullptr, nullptr));
  if (crc != 0 && got != crc) {
    unlink(path.c_str());
    return Fail(ArchiveCorrupt());
  }
  Probe(ctx, e, key, StagedFile{.name = name, .size = size, .crc = crc, .path = path});
  return Ok();
}

// For entries whose size comes after the data: size and CRC are measured while writing, and the
// caller compares them with the descriptor. The file is not recorded here, so the caller must
// either pass it to Probe or delete it.
Result<StagedFile> Service::StageStream(const Context& ctx, const std::string& key, const std::string& name,
                                        const std::string& arrived, const Download& d, uint64_t limit,
                                        const ReadFunc& read) {
  std::string path = StagedPath(ctx, d, arrived, key);
  uint32_t crc = 0;
  uint64_t written = 0;
  TRY(Write(ctx, Crc(read, crc), limit, false, path, nullptr, &written));
  // Room is checked after writing, since the size is not known sooner.
  if (Status room = CheckRoomIn(path::Dir(path), static_cast<int64_t>(std::min<uint64_t>(written, INT64_MAX)));
      !room) {
    unlink(path.c_str());
    return Fail(room.error());
  }
  return StagedFile{.name = name, .size = written, .crc = crc, .path = path};
}

// A file that fails the media check is still recorded, just without tags and without probed being
// set.
void Service::Probe(const Context& ctx, Early& e, const std::string& key, StagedFile f) {
  if (Result<std::map<std::string, std::string>> tags = CheckMedia(ctx, f.path); tags) {
    f.tags = std::move(*tags);
    f.probed = true;
  }
  e.Record(key, std::move(f));
}

Status Service::EarlyZip(const Context& ctx, Early& e, int fd, int64_t archive_size, const Download& d) {
  // 1. The budget.
  EarlyBudget b{.archive_size = archive_size,
                .size_limit = static_cast<uint64_t>(std::max<int64_t>(TRY(SizeLimit(ctx, d)), 0))};
  // 2. The growing file, read at explicit offsets as its bytes come.
  Growing& g = *e.g;
  // Waits until bytes past off have arrived, then reads no further than the count reported so far.
  // Returning 0 means the file ended there. pread leaves the descriptor's own position alone.
  auto follow = [&ctx, &g, fd](int64_t off, std::span<char> buf) -> Result<size_t> {
    if (buf.empty()) return size_t{0};
    int64_t past = g.Past(ctx, off);
    if (ctx.Done()) return Fail(ctx.Err());
    if (off >= past) return size_t{0};
    size_t want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(buf.size()), past - off));
    while (true) {
      ssize_t n = pread(fd, buf.data(), want, off);
      if (n >= 0) return static_cast<size_t>(n);
      if (errno != EINTR) return Fail(Error::Errno(errno));
    }
  };
  zipfile::BufferedSource in(follow, 0);
  std::string container = ContainerName(d.name);
  // 3. One local header per round.
  while (true) {
    char sig[4];
    TRY(in.ReadFull(sig));
    // Entries stand back to back, so another signature here means that the run of local headers is
    // over, which is a normal end.
    if (std::string_view(sig, 4) != zipfile::kLocalSignature) return Ok();
    char rest[26];
    TRY(in.ReadFull(rest));
    zipfile::LocalHeader h = zipfile::ParseLocalHeader(rest);
    if (h.name_len > kMaxEntryName) return Fail(kErrLeftToEnd);
    std::string name(h.name_len, '\0'), extra(h.extra_len, '\0');
    TRY(in.ReadFull(std::span<char>(name.data(), name.size())));
    TRY(in.ReadFull(std::span<char>(extra.data(), extra.size())));
    bool descriptor = (h.flags & zipfile::kFlagDescriptor) != 0;
    // An entry with a descriptor gives its sizes after the data, so the data must mark its own
    // end. A deflate stream does; other methods are left to the end.
    if ((h.flags & zipfile::kFlagEncrypted) || (descriptor && h.method != zipfile::kDeflate)) return Fail(kErrLeftToEnd);
    bool zip64 = zipfile::HasZip64(extra);
    if (!descriptor && (h.size == kEscaped32 || h.compressed == kEscaped32)) {
      Result<std::pair<uint64_t, uint64_t>> sizes = zipfile::Zip64Sizes(extra, h.size, h.compressed);
      if (!sizes) return Fail(kErrLeftToEnd);
      std::tie(h.size, h.compressed) = *sizes;
    }
    if (++b.seen > kMaxSeen) return Fail(kErrLeftToEnd);
    if (!LocalName(name)) return Fail(kErrLeftToEnd);
    int64_t data_offset = in.Position();
    // The key is the offset of the entry's data, which differs from entry to entry. A first header
    // of 4 + 26 bytes with a 9-byte name and no extra field gives z39.
    std::string key = Sprintf("z%d", data_offset);
    std::string arrived = ArrivedAs(container, name);
    bool dir = !name.empty() && name.back() == '/';
    bool kept = !KeptName(Archived{.name = name, .size = h.size, .regular = !dir}).empty();

    if (!descriptor) {
      // Sizes known before the data.
      if (kept && (h.method == zipfile::kStored || h.method == zipfile::kDeflate) &&
          h.compressed <= static_cast<uint64_t>(std::max<int64_t>(archive_size, 0))) {
        ++b.kept;
        // Charged from the declared size before anything is written, so an entry over budget costs
        // no disk space.
        b.bytes = SaturatingAdd(b.bytes, h.size);
        if (b.Exhausted()) return Fail(kErrLeftToEnd);
        // Keeps the reader within this entry's compressed bytes, so damaged data cannot run on
        // into the next header.
        zipfile::LimitedSource data(in, h.compressed);
        ReadFunc read;
        std::unique_ptr<zipfile::Inflater> inflater;
        if (h.method == zipfile::kDeflate) {
          inflater = std::make_unique<zipfile::Inflater>(data);
          read = [&inflater](std::span<char> buf) { return inflater->Read(buf); };
        } else {
          read = [&data](std::span<char> buf) { return data.Read(buf); };
        }
        TRY(Stage(ctx, e, key, name, h.size, d, arrived, h.crc, read));
      }
      // The data of an entry not staged is never read.
      in.Seek(data_offset + static_cast<int64_t>(std::min<uint64_t>(h.compressed, INT64_MAX - data_offset)));
      continue;
    }

    // Deflated, sizes after the data.
    uint64_t limit = std::min(b.size_limit, Times100(archive_size));
    if (b.bytes >= limit) return Fail(kErrLeftToEnd);
    // What this entry may still unpack: with a limit of 500 MB and 480 MB already charged, 20 MB.
    uint64_t room = limit - b.bytes;
    std::optional<StagedFile> staged;
    {
      zipfile::Inflater inflater(in);
      ReadFunc read = [&inflater](std::span<char> buf) { return inflater.Read(buf); };
      if (kept) {
        staged = TRY(StageStream(ctx, key, name, arrived, d, room, read));
      } else {
        // An unwanted entry must be inflated all the same, because its end shows only in the
        // stream. The output is thrown away and not charged to the budget, but it may not exceed
        // the room left.
        std::vector<char> sink(64 << 10);
        uint64_t seen = 0;
        while (true) {
          size_t n = TRY(read(std::span<char>(sink.data(), sink.size())));
          if (n == 0) break;
          seen += n;
          if (seen > room) return Fail(kErrLeftToEnd);
        }
      }
    }
    // Until Probe records it, the staged file is unknown to Early and Drop would miss it, so each
    // failure below has to delete it here.
    auto drop = [&] {
      if (staged) unlink(staged->path.c_str());
    };
    Result<zipfile::Descriptor> desc = zipfile::ReadDescriptor(in, zip64);
    if (!desc) {
      drop();
      return Fail(desc.error());
    }
    // The compressed length as actually read. With data from 39, a 16-byte descriptor and the
    // position now at 1055, it is 1000, which the descriptor must also state. A negative result is
    // refused before the cast could turn it into a huge number.
    int64_t consumed = in.Position() - data_offset - desc->length;
    if (consumed < 0 || static_cast<uint64_t>(consumed) != desc->compressed) {
      drop();
      return Fail(kErrLeftToEnd);
    }
    // The position is already past the descriptor, so no seek is needed.
    if (!kept) continue;
    if (staged->size != desc->size || staged->crc != desc->crc) {
      drop();
      return Fail(kErrLeftToEnd);
    }
    ++b.kept;
    b.bytes = SaturatingAdd(b.bytes, desc->size);
    if (b.Exhausted()) {
      drop();
      return Fail(kErrLeftToEnd);
    }
    // Recorded only now, after length, size, CRC and budget have all passed, so Take cannot hand
    // out an unchecked entry.
    Probe(ctx, e, key, std::move(*staged));
  }
}

}  // namespace quillmere::downloads
