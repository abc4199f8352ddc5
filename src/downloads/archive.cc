// Archives that arrive: a finished ZIP (the program's own reader) or RAR (through the RAR
// module) is checked as a whole (names, counts, encryption, methods, expansion, size), then
// its video and audio entries are extracted one at a time and placed like downloaded
// files, resuming after the entries an earlier attempt imported. Nothing in an archive is
// executed and its paths never become paths on disk: each kept file goes in under its own
// base name, made safe.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <limits>

#include "base/files.h"
#include "base/format.h"
#include "base/path.h"
#include "base/strings.h"
#include "catalog/naming/naming.h"
#include "downloads/downloads.h"
#include "downloads/internal.h"
#include "downloads/zipfile/zipfile.h"
#include "library/library.h"
#include "storage/storage.h"

namespace quillmere::downloads {

namespace {

// kMaxEntries bounds everything listed in an archive, kMaxKept only the video and audio entries
// that would be imported. Exceeding either refuses the archive with the same error.
constexpr size_t kMaxEntries = 10000, kMaxKept = 500;
// 32 MiB. OpenZip compares the directory's announced size with it before listing, so the listing
// never starts on a larger one.
constexpr uint64_t kMaxDirectory = uint64_t{32} << 20;
constexpr size_t kWriteChunk = 256 << 10;
// The right to download is looked at again only on a tick of the chunk callback, so the real
// interval is 60 seconds or a little more.
constexpr Duration kRightEvery = seconds(60);

constexpr std::string_view kZipOff =
    "Ce fichier est une archive ZIP : le module Archives, une fois activé, en extrait les vidéos et les sons. Il "
    "reste dans le dossier d’arrivée.";
constexpr std::string_view kRarOff =
    "Ce fichier est une archive RAR : les modules Archives et Archives RAR, une fois activés, en extraient les "
    "vidéos et les sons. Il reste dans le dossier d’arrivée.";
constexpr std::string_view kNoMedia =
    "L’archive ne contient aucune vidéo ni aucun son : elle reste dans le dossier d’arrivée.";
constexpr std::string_view kMethodText =
    "Cette archive utilise une compression que Quillmere ne sait pas lire (seules « stored » et « deflate » le sont).";
constexpr std::string_view kMethodShort = "Cette archive utilise une compression que Quillmere ne sait pas lire.";
constexpr std::string_view kNoSourceOnline = "Aucun dossier de la bibliothèque n’est en ligne.";

// Entry sizes are what the archive declares, so a plain sum could wrap round to a small number and
// pass the size checks. Here the maximum minus 5, plus 10, stays at the maximum.
uint64_t SaturatingAdd(uint64_t a, uint64_t b) {
  return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max() : a + b;
}

// Reads of a file at explicit offsets, fewer bytes only at its end.
zipfile::ReadAt PreadOf(int fd) {
  // The descriptor is captured by value and not owned: it must stay open as long as a reader built
  // on this function is in use. pread leaves the file's own offset alone, so readers of several
  // entries don't disturb each other.
  return [fd](int64_t off, std::span<char> buf) -> Result<size_t> {
    size_t got = 0;
    while (got < buf.size()) {
      // One pread may return less than asked before the end of the file, hence the loop. Callers
      // can then take a short count as the end.
      ssize_t n = pread(fd, buf.data() + got, buf.size() - got, off + static_cast<int64_t>(got));
      if (n < 0) {
        if (errno == EINTR) continue;
        return Fail(Error::Errno(errno));
      }
      if (n == 0) break;
      got += static_cast<size_t>(n);
    }
    return got;
  };
}

bool StartsWith(const std::string& path, std::string_view a, std::string_view b = {}) {
  // O_NONBLOCK keeps the open from waiting when the path is a FIFO without a writer. A file that
  // can't be opened simply matches no signature.
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return false;
  char head[8];
  ssize_t n = pread(fd, head, sizeof head, 0);
  close(fd);
  auto is = [&](std::string_view sig) {
    // n is -1 after a failed read, so the size is cast to signed for the comparison: an unsigned
    // one would turn -1 into a huge length and compare bytes that were never read. The default
    // empty b matches nothing.
    return !sig.empty() && n >= static_cast<ssize_t>(sig.size()) && std::memcmp(head, sig.data(), sig.size()) == 0;
  };
  return is(a) || is(b);
}

}  // namespace

// The refusals of archives (non-retryable job errors; the download fails with them).
Error ArchiveCorrupt() { return JobErr("archive_corrupt", "Cette archive est abîmée ou incomplète.", false); }
Error ArchiveUnsafe() {
  return JobErr("archive_unsafe",
                "Cette archive contient des chemins qui sortent de son dossier : elle est refusée en entier.", false);
}
// Used in two cases: the declared total exceeds 100 times the archive's size (Unpack), or an entry
// yields more bytes than it declared (Write and the ZIP reader).
Error ArchiveBomb() {
  return JobErr("archive_bomb", "Cette archive se décompresse en bien plus que ce qu’elle annonce : elle est refusée.",
                false);
}
Error ArchiveEncrypted() {
  return JobErr("archive_encrypted", "Cette archive est protégée par un mot de passe : elle ne peut pas être ouverte.",
                false);
}
Error ArchiveTooMany() {
  return JobErr("archive_too_many",
                Sprintf("Cette archive contient trop de fichiers (%d entrées, ou %d vidéos et sons, au plus).",
                        static_cast<int64_t>(kMaxEntries), static_cast<int64_t>(kMaxKept)),
                false);
}
Error ArchiveUnsupported(std::string text) { return JobErr("archive_unsupported", std::move(text), false); }

// The second signature is the end-of-directory record, with which a ZIP without entries begins.
// Such a file is still treated as an archive and ends in Unpack as one without media.
bool IsZip(const std::string& path) {
  return StartsWith(path, std::string_view("PK\x03\x04", 4), std::string_view("PK\x05\x06", 4));
}

// The lengths are given explicitly because the first signature ends in a zero byte, which would
// otherwise cut the literal to six characters.
bool IsRar(const std::string& path) {
  return StartsWith(path, std::string_view("Rar!\x1a\x07\x00", 7), std::string_view("Rar!\x1a\x07\x01", 7));
}

// Backslashes count as separators, so "a\..\b" is refused like "a/../b". Only a whole ".."
// component is refused: "a..b.mkv" passes. A colon in second place refuses drive paths such as
// "C:x", and with them a name like "1:x".
bool LocalName(std::string_view name) {
  std::string n(name);
  std::replace(n.begin(), n.end(), '\\', '/');
  if (n.empty() || n.find('\0') != std::string::npos || n[0] == '/' || (n.size() > 1 && n[1] == ':')) return false;
  for (std::string_view part : strings::Split(n, "/"))
    if (part == "..") return false;
  return true;
}

// Unpack reads this switch once, near its start: turning it off does not stop an extraction
// already past that point.
void Service::SetArchives(bool on) {
  std::unique_lock lock(mu_);
  archives_ = on;
}

bool Service::ArchivesOn() const {
  std::shared_lock lock(mu_);
  return archives_;
}

// Returns the number of kept files while the download is being unpacked, and none otherwise. The
// map has its own mutex, work_mu_, apart from the mu_ that guards the switch.
std::optional<int64_t> Service::Extracting(const id::ID& id) const {
  std::lock_guard lock(work_mu_);
  if (auto it = extracting_.find(id); it != extracting_.end()) return it->second;
  return std::nullopt;
}

void Service::SetExtracting(const id::ID& id, std::optional<int64_t> count) {
  std::lock_guard lock(work_mu_);
  if (count) {
    extracting_[id] = *count;
  } else {
    extracting_.erase(id);
  }
}

// Returns the name under which an entry is placed, or an empty string when it is left out. Unpack
// relies on the empty result to skip an entry without refusing the archive.
std::string Service::KeptName(const Archived& e) const {
  if (!e.regular) return "";
  std::string n = e.name;
  std::replace(n.begin(), n.end(), '\\', '/');
  // The whole path is judged here, before it is cut to its base name, so the folders can count in
  // the decision.
  if (catalog::naming::IsExtra(n)) return "";
  while (!n.empty() && n.back() == '/') n.pop_back();
  // "Show/S01/e1.mkv" gives "e1.mkv" before SafeName. The media test runs on the safe name, the
  // one that will be used; without an is_media option, any non-empty name is kept.
  std::string safe = storage::SafeName(path::Base(n));
  if (safe.empty() || (o_.is_media && !o_.is_media(safe))) return "";
  return safe;
}

// Lists the entries without decompressing any. The caller keeps ownership of fd, hence the empty
// close function, and must leave it open until the last entry has been read.
Result<OpenedArchive> Service::OpenZip(int fd, int64_t size) {
  zipfile::ReadAt read = PreadOf(fd);
  Result<zipfile::Bounds> bounds = zipfile::DirectoryBounds(read, size);
  if (!bounds) {
    // Only damage becomes a refusal of the archive. Other errors, such as a failed read, pass
    // through unchanged.
    if (Is(bounds.error(), zipfile::kErrCorrupt)) return Fail(ArchiveCorrupt());
    return Fail(bounds.error());
  }
  // The announced count and size are tested first, so that the listing is not begun for an
  // excessive directory. The number of entries really listed is tested again afterwards.
  if (bounds->records > kMaxEntries) return Fail(ArchiveTooMany());
  if (bounds->dir_size > kMaxDirectory) return Fail(ArchiveCorrupt());
  Result<std::vector<zipfile::Entry>> listed = zipfile::List(read, size, *bounds);
  if (!listed) {
    log_.Info("download: archive refused", logging::Err(listed.error()));
    return Fail(ArchiveCorrupt());
  }
  if (listed->size() > kMaxEntries) return Fail(ArchiveTooMany());
  OpenedArchive out{.by_name = true, .close = [] {}};
  out.entries.reserve(listed->size());
  for (const zipfile::Entry& z : *listed) {
    // The key comes from where the entry's data begins: offset 1200 gives "z1200". A negative
    // offset gives an empty key.
    Archived a{.name = z.name,
               .size = z.size,
               .regular = z.regular,
               .encrypted = (z.flags & zipfile::kFlagEncrypted) != 0,
               .key = z.data_offset < 0 ? "" : Sprintf("z%d", z.data_offset),
               .crc = z.crc};
    // Only noted here, not refused: an unreadable method matters only if the entry is one Unpack
    // keeps, so a text file compressed this way does not block the videos beside it.
    if (z.method != zipfile::kStored && z.method != zipfile::kDeflate) a.unsupported = std::string(kMethodText);
    // z is copied into the function because the listing it comes from is gone once OpenZip
    // returns. The function also uses this service, which must outlive it.
    a.open = [this, read, size, z](const Context&) -> Result<ReadFunc> {
      Result<std::unique_ptr<zipfile::EntryReader>> r = zipfile::EntryReader::Open(read, size, z);
      if (!r) {
        if (Is(r.error(), zipfile::kErrMethod)) return Fail(ArchiveUnsupported(std::string(kMethodShort)));
        return Fail(ArchiveCorrupt());
      }
      // Shared ownership keeps the reader alive as long as the returned function, and lets copies
      // of that function continue from one common position.
      std::shared_ptr<zipfile::EntryReader> reader = std::move(*r);
      return ReadFunc([this, reader](std::span<char> buf) -> Result<size_t> {
        Result<size_t> n = reader->Read(buf);
        if (n) return n;
        if (Is(n.error(), zipfile::kErrTooLong)) return Fail(ArchiveBomb());
        log_.Info("download: archive entry unreadable", logging::Err(n.error()));
        return Fail(ArchiveCorrupt());
      });
    };
    out.entries.push_back(std::move(a));
  }
  return out;
}

// Copies a stream into a new file at target. With exact set, size is both the room asked for
// beforehand and the length required at the end; without it, size is only a ceiling. The callback
// receives the bytes of each read, and a failure it returns ends the copy.
Status Service::Write(const Context& ctx, const ReadFunc& read, uint64_t size, bool exact, const std::string& target,
                      const std::function<Status(int64_t n, bool tick)>& chunk, uint64_t* out) {
  // 1-2.
  std::string dir = path::Dir(target);
  uint64_t need = exact ? size : 0;
  TRY(CheckRoomIn(dir, need > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(need)));
  // A leftover of an interrupted attempt would make the exclusive creation below fail. O_EXCL and
  // O_NOFOLLOW then make sure that a new file is written, not one reached through a link.
  unlink(target.c_str());
  int fd = open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0640);
  if (fd < 0) return Fail(Error::PathErrno("create", target, errno));
  // 10. Every failure from here on closes the file and removes it.
  bool kept = false;
  struct Cleanup {
    int& fd;
    const std::string& target;
    bool& kept;
    ~Cleanup() {
      if (fd >= 0) close(fd);
      if (!kept) unlink(target.c_str());
    }
  } cleanup{fd, target, kept};
  // 3-9.
  StreamWriter writer(fd, 0);
  std::vector<char> buf(kWriteChunk);
  uint64_t count = 0;
  auto last_tick = std::chrono::steady_clock::now();
  while (true) {
    if (ctx.Done()) return Fail(ctx.Err());
    // One byte more than declared is allowed to be read, which is how an overrun shows: for size
    // 1000, a 1001st byte makes count exceed size. At the largest value, size + 1 would wrap to 0,
    // so it is left as it is.
    uint64_t most = size == std::numeric_limits<uint64_t>::max() ? size : size + 1;
    size_t want = static_cast<size_t>(std::min<uint64_t>(buf.size(), most - count));
    Result<size_t> n = want == 0 ? Result<size_t>(size_t{0}) : read(std::span<char>(buf.data(), want));
    if (n && *n > 0) {
      count += *n;
      // Tested before the write, so the excess never reaches the disk.
      if (count > size) return Fail(ArchiveBomb());
      TRY(writer.Write(buf.data(), *n));
    }
    auto now = std::chrono::steady_clock::now();
    // The end of the stream and a failed read also tick, so the last bytes are reported even when
    // less than a second has passed.
    bool tick = !n || *n == 0 || now - last_tick >= seconds(1);
    if (tick) {
      TRY(CheckRoomIn(dir, 0));
      last_tick = now;
    }
    // Called before the read error is returned, so that what was copied until then is counted. If
    // the callback fails too, its error is the one returned.
    if (chunk) TRY(chunk(n ? static_cast<int64_t>(*n) : 0, tick));
    if (!n) return Fail(n.error());
    if (*n == 0) break;
  }
  if (exact && count != size) return Fail(ArchiveCorrupt());
  if (out) *out = count;
  // The data is flushed before success is reported, because the caller goes on to place the file
  // and record it as imported.
  if (fsync(fd) != 0) return Fail(Error::PathErrno("fsync", target, errno));
  int closing = fd;
  // Cleared before the result of close is examined, so that Cleanup doesn't close the same number
  // twice. If close fails, kept is still false and the file is removed.
  fd = -1;
  if (close(closing) != 0) return Fail(Error::PathErrno("close", target, errno));
  kept = true;
  return Ok();
}

Result<std::string> Service::ExtractOne(const Context& ctx, Download& d, const std::string& target,
                                        const jobs::Progress& progress, const Archived& e) {
  // Opened before the state changes: an entry that can't be opened leaves the download's row as it
  // was.
  ReadFunc read = TRY(e.open(ctx));
  d.state = std::string(kExtracting);
  d.err_code.clear();
  d.err_msg.clear();
  d.rate_bps = 0;
  d.updated_at = now_();
  TRY(Save(ctx, d));
  auto last = std::chrono::steady_clock::now();
  auto right_at = last;
  int64_t since = 0;
  // Bytes are added at each read, but the row is saved and progress sent only on a tick. The rate
  // covers the time since the previous tick: 3,000,000 bytes in 1.5 seconds give 2,000,000 per
  // second.
  auto chunk = [&](int64_t n, bool tick) -> Status {
    d.bytes_done += n;
    since += n;
    if (!tick) return Ok();
    auto now = std::chrono::steady_clock::now();
    // The final tick can follow the previous one almost at once; the floor of a millisecond avoids
    // dividing by zero.
    double secs = std::max(0.001, std::chrono::duration<double>(now - last).count());
    d.rate_bps = static_cast<int64_t>(static_cast<double>(since) / secs);
    last = now;
    since = 0;
    d.updated_at = now_();
    TRY(Save(ctx, d));
    if (progress && d.bytes_total && *d.bytes_total > 0)
      progress(std::clamp(static_cast<double>(d.bytes_done) / static_cast<double>(*d.bytes_total), 0.0, 1.0));
    if (now - right_at >= kRightEvery) {
      TRY(CheckRight(ctx, d));
      right_at = now;
    }
    return Ok();
  };
  TRY(Write(ctx, read, e.size, true, target, chunk, nullptr));
  return target;
}

Status Service::Unpack(const Context& ctx, Download& d, const std::string& path, const jobs::Progress& progress) {
  // 1. What an early extraction staged while the archive arrived; what this extraction does
  // not take is dropped on every way out.
  std::shared_ptr<Early> early = EarlyOf(d.id);
  struct DropEarly {
    std::shared_ptr<Early>& e;
    ~DropEarly() {
      if (e) e->Drop();
    }
  } drop_early{early};

  // 2-4.
  bool rar = IsRar(path);
  // The kind is determined first because the refusal differs: a RAR needs two modules, a ZIP one.
  if (!ArchivesOn()) return Fail(JobErr("not_media", std::string(rar ? kRarOff : kZipOff), false));
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return Fail(Error::PathErrno("open", path, errno));
  struct CloseFd {
    int& fd;
    ~CloseFd() {
      if (fd >= 0) close(fd);
    }
  } close_fd{fd};
  struct stat st {};
  if (fstat(fd, &st) != 0) return Fail(Error::PathErrno("stat", path, errno));
  int64_t size = st.st_size;

  // 5-6.
  OpenedArchive ar = TRY(rar ? OpenRar(ctx, fd, size) : OpenZip(fd, size));
  // Declared after close_fd, so it is destroyed first: the archive is closed while its descriptor
  // is still open. On success close has already been called below, so a close function must bear a
  // second call.
  struct CloseArchive {
    OpenedArchive& a;
    ~CloseArchive() {
      if (a.close) a.close();
    }
  } close_archive{ar};
  if (ar.entries.size() > kMaxEntries) return Fail(ArchiveTooMany());

  // 7-11. The archive judged as a whole before anything comes out of it.
  struct Kept {
    const Archived* e;
    std::string name, arrived;
  };
  std::vector<Kept> kept;
  uint64_t total = 0;
  for (const Archived& e : ar.entries) {
    // Applies to each entry, including those that would be skipped: one path leaving the folder
    // refuses the whole archive. Encryption and method are judged only for kept entries.
    if (!LocalName(e.name)) return Fail(ArchiveUnsafe());
    std::string name = KeptName(e);
    if (name.empty()) continue;
    if (e.encrypted) return Fail(ArchiveEncrypted());
    if (!e.unsupported.empty()) return Fail(ArchiveUnsupported(e.unsupported));
    // Holds a pointer into ar.entries, which must therefore not be changed or moved until the
    // extraction ends.
    kept.push_back(Kept{&e, std::move(name), ""});
    total = SaturatingAdd(total, e.size);
  }
  if (kept.empty()) return Fail(JobErr("not_media", std::string(kNoMedia), false));
  if (kept.size() > kMaxKept) return Fail(ArchiveTooMany());
  // An archive of 1,000,000 bytes may declare at most 100,000,000 bytes of kept media. The product
  // is capped so that it can't wrap.
  uint64_t ratio = static_cast<uint64_t>(size) > std::numeric_limits<uint64_t>::max() / 100
                       ? std::numeric_limits<uint64_t>::max()
                       : static_cast<uint64_t>(size) * 100;
  if (total > ratio) return Fail(ArchiveBomb());
  int64_t limit = TRY(SizeLimit(ctx, d));
  if (total > static_cast<uint64_t>(std::max<int64_t>(limit, 0))) return Fail(TooLarge(ctx, d, limit));

  // 12-16.
  if (ar.by_name)
    std::stable_sort(kept.begin(), kept.end(), [](const Kept& a, const Kept& b) { return a.e->name < b.e->name; });
  std::string container = ContainerName(d.name);
  int64_t audio = 0;
  for (Kept& k : kept) {
    k.arrived = ArrivedAs(container, k.e->name);
    if (NatureOf(k.arrived) == Nature::kMusic) ++audio;
  }
  // import_done is an index into this sorted list, so a retry must arrive at the same selection
  // and order; otherwise it would skip or repeat files. With 3 of 10 imported, the work resumes at
  // index 3.
  size_t from = static_cast<size_t>(std::clamp<int64_t>(d.import_done, 0, static_cast<int64_t>(kept.size())));
  // Looked at for all remaining files before the first is extracted, so an unclassifiable one
  // doesn't stop the import halfway.
  if (d.destination_auto)
    for (size_t k = from; k < kept.size(); ++k)
      if (NatureOf(kept[k].arrived) == Nature::kUnknown) return Fail(kErrFilmOrSeries);

  // 17. The target being written goes on every way out; a failure rescans the source that
  // already received files, so that they show.
  std::string target;
  std::optional<library::Source> source;
  bool failed = true;
  struct Cleanup {
    Service& s;
    const Context& ctx;
    std::string& target;
    std::optional<library::Source>& source;
    bool& failed;
    ~Cleanup() {
      if (!target.empty()) {
        unlink(target.c_str());
        // rmdir removes only an empty folder, so one that still holds other files stays. The
        // shared arrival folder is excluded, since it must remain even when empty.
        if (std::string dir = path::Dir(target); dir != s.options().incoming) rmdir(dir.c_str());
      }
      if (failed && source && s.options().scan)
        if (Status sc = s.options().scan(WithoutCancel(ctx), *source); !sc)
          s.log_.Warn(ctx, "download: scan after extraction", logging::Err(sc.error()));
    }
  } cleanup{*this, ctx, target, source, failed};

  // 18-19.
  d.bytes_total = total > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(total);
  d.bytes_done = 0;
  // Progress restarts from what is already imported: with two files of 300 and 200 bytes done, it
  // begins at 500.
  for (size_t k = 0; k < from; ++k) d.bytes_done += static_cast<int64_t>(kept[k].e->size);
  SetExtracting(d.id, static_cast<int64_t>(kept.size()));
  struct Unmark {
    Service& s;
    const id::ID& id;
    ~Unmark() { s.SetExtracting(id, std::nullopt); }
  } unmark{*this, d.id};

  // 20. Entry after entry.
  using Clock = std::chrono::steady_clock;
  auto ms = [](Clock::duration x) { return std::chrono::duration_cast<std::chrono::milliseconds>(x).count(); };
  for (size_t k = from; k < kept.size(); ++k) {
    const Archived& e = *kept[k].e;
    auto t0 = Clock::now();
    // A file staged early saves the extraction. Its size is added in one go, where ExtractOne
    // would have counted it read by read.
    std::optional<StagedFile> staged = early ? early->Take(e) : std::nullopt;
    if (staged) {
      target = staged->path;
      d.bytes_done += static_cast<int64_t>(e.size);
    } else {
      // Set before the extraction starts, so that Cleanup knows which file and folder to remove if
      // it fails.
      target = StagePath(ctx, d, kept[k].arrived);
      TRY(ExtractOne(ctx, d, target, progress, e));
    }
    auto t1 = Clock::now();
    std::map<std::string, std::string> tags =
        staged && staged->probed ? staged->tags : TRY(CheckMedia(ctx, target));
    auto t2 = Clock::now();
    auto [rel, src] = TRY(Place(ctx, d, target, kept[k].name, kept[k].arrived, tags, audio, true, false));
    // Place has succeeded, so the staging path is no longer Cleanup's to remove.
    target.clear();
    source = src;
    log_.Info(ctx, "download: archive file in", logging::Int64("index", static_cast<int64_t>(k)),
              logging::Int64("bytes", static_cast<int64_t>(e.size)), logging::Bool("early", staged.has_value()),
              logging::Int64("extract_ms", ms(t1 - t0)), logging::Int64("probe_ms", ms(t2 - t1)),
              logging::Int64("place_ms", ms(Clock::now() - t2)));
    // Recorded after each file, and without cancellation: the file is already in the library, and
    // a lost update would make the next attempt import it again.
    d.import_done = static_cast<int64_t>(k) + 1;
    d.imported_as = rel;
    d.updated_at = now_();
    TRY(o_.store->Update(WithoutCancel(ctx), d));
    Publish(d);
  }

  // 21-23.
  if (!source) {
    bool priv = TRY(IsPrivate(ctx, d.library));
    std::optional<std::pair<library::Source, std::string>> dest = TRY(DestinationKind(ctx, d, priv));
    if (!dest) return Fail(Say(std::string(kNoSourceOnline)));
    source = dest->first;
  }
  if (ar.close) ar.close();
  close(fd);
  fd = -1;
  // The archive goes only after its last file is recorded. A failure here is merely logged, since
  // the import itself is complete.
  if (unlink(path.c_str()) != 0 && errno != ENOENT)
    log_.Warn(ctx, "download: archive not removed", logging::Err(Error::PathErrno("remove", path, errno)));
  failed = false;
  return Finish(ctx, d, d.imported_as, *source);
}

modules::Manifest ArchivesModule::Manifest() const {
  return modules::Manifest{
      .id = "downloads.archives",
      .name = "Archives",
      .description =
          "Un téléchargement qui arrive en ZIP est ouvert, et seuls ses fichiers vidéo et audio vont dans la "
          "bibliothèque, vérifiés comme tout téléchargement. Rien n’est exécuté ; les chemins de l’archive sont "
          "ignorés ; taille, nombre de fichiers et place disque sont bornés. Le RAR demande en plus le module "
          "« Archives RAR », à installer ; 7z n’est pas pris en charge.",
      .category = "acquisition",
      .support = "experimental",
      .requires_ = {std::string(kModuleID)},
      .storage = {"DATA_DIR/downloads (archive et fichier en cours d’extraction)"},
  };
}

void ArchivesModule::Configure(const Context&, bool enabled, const modules::Values&) { s_->SetArchives(enabled); }

}  // namespace quillmere::downloads
