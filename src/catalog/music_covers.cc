// Album covers: a picture beside the album's first track, else the one embedded in it,
// copied once into the cover folder under a name that changes with that file; else the
// cover the enrichment fetched. An album without a picture of its own is remembered a day
// by an empty marker, so that its files are not opened on every request.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <openssl/sha.h>

#include "base/files.h"
#include "base/format.h"
#include "base/http/http.h"
#include "base/path.h"
#include "base/random.h"
#include "catalog/service.h"
#include "storage/root.h"

namespace quillmere::catalog {

namespace {

constexpr int64_t kMaxCover = 16 * 1024 * 1024;
constexpr Duration kMarkerLife = hours(24);
constexpr Duration kExtractLimit = seconds(30);

// The picture names looked for beside a track, in order; each with the extensions below.
constexpr std::array<std::string_view, 10> kCoverNames = {"cover", "folder", "front", "album", "albumart",
                                                          "Cover", "Folder", "Front", "Album", "AlbumArt"};
// The name is the outer loop in ReadCover, so cover.webp wins over folder.jpg; a folder without a
// picture costs 40 attempts.
constexpr std::array<std::string_view, 4> kCoverExts = {".jpg", ".jpeg", ".png", ".webp"};
// Must hold each extension CoverExtension can return, or a written cover would not be found again.
// JPEG data is saved as .jpg, so .jpeg is not needed.
constexpr std::array<std::string_view, 3> kCachedExts = {".jpg", ".png", ".webp"};

bool Exists(const std::string& p, struct stat* st = nullptr) {
  struct stat tmp {};
  return ::stat(p.c_str(), st ? st : &tmp) == 0;
}

std::string TypeOfExt(std::string_view ext) {
  if (ext == ".jpg") return "image/jpeg";
  if (ext == ".png") return "image/png";
  return "image/webp";
}

// The first cached file of base among the cover types.
std::optional<Image> CachedAt(const std::string& base) {
  for (std::string_view ext : kCachedExts) {
    std::string p = base + std::string(ext);
    if (Exists(p)) return Image{.path = p, .content_type = TypeOfExt(ext)};
  }
  return std::nullopt;
}

// At most 16 MiB + 1 bytes of a file opened in the root; none when it cannot be read.
std::optional<std::string> ReadPicture(const storage::Root& root, const std::string& rel) {
  Result<storage::File> f = root.Open(rel);
  if (!f) return std::nullopt;
  std::string data;
  // The extra byte shows that a file is too large: it then yields 16777217 bytes and CoverSized
  // refuses it, where a buffer of exactly the limit would pass a cut-off picture.
  data.resize(static_cast<size_t>(kMaxCover) + 1);
  size_t got = 0;
  while (got < data.size()) {
    Result<size_t> n = f->Read(data.data() + got, data.size() - got);
    if (!n) return std::nullopt;
    if (*n == 0) break;
    got += *n;
  }
  data.resize(got);
  return data;
}

bool CoverSized(const std::string& data) { return !data.empty() && static_cast<int64_t>(data.size()) <= kMaxCover; }

}  // namespace

// A new size or modification time gives a new name, which leaves both the old copy and the old
// marker unused. The zero bytes keep the fields apart: path "a1" with size 2 would otherwise read
// like "a" with size 12.
std::string CoverCacheName(const id::ID& album, const CoverSource& src) {
  std::string text = album.String();
  text += '\0';
  text += src.rel_path;
  text += '\0';
  text += std::to_string(src.size);
  text += '\0';
  text += std::to_string(src.mtime);
  std::array<unsigned char, SHA256_DIGEST_LENGTH> sum{};
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), sum.data());
  std::string out;
  for (size_t i = 0; i < 12; i++) out += Sprintf("%02x", static_cast<int>(sum[i]));
  return out;
}

// Depends on the album alone, so a changed track keeps the fetched cover. The dash keeps it clear
// of the names from CoverCacheName, which are pure hex.
std::string FetchedCoverBase(const std::string& cover_dir, const id::ID& album) {
  std::string hex;
  for (uint8_t b : album.Raw()) hex += Sprintf("%02x", static_cast<int>(b));
  return path::JoinPath(cover_dir, "mb-" + hex);
}

// An empty answer means a type that is not stored; AlbumCover then treats the album as having no
// picture of its own.
std::string_view CoverExtension(std::string_view content_type) {
  if (content_type == "image/jpeg") return ".jpg";
  if (content_type == "image/png") return ".png";
  if (content_type == "image/webp") return ".webp";
  return "";
}

// Writes to a temporary name in the same folder and renames it at the end, so CachedAt sees a
// complete picture or none. The random suffix lets two requests for one album write side by side;
// the later rename replaces the earlier file.
Status WriteCover(const std::string& dir, const std::string& path, std::string_view data) {
  TRY(MkdirAll(dir, 0700));
  std::array<uint8_t, 8> r{};
  MustRandomBytes(r, "covers: ");
  std::string tmp = path::JoinPath(dir, "cover-");
  for (uint8_t b : r) tmp += Sprintf("%02x", static_cast<int>(b));
  tmp += ".part";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(quillmere::Error::PathErrno("open", tmp, errno));
  // Declared only after the open succeeded, so a name already taken by another writer is not
  // deleted. From here each early return removes the partial file.
  struct Cleanup {
    const std::string& p;
    bool keep = false;
    ~Cleanup() {
      if (!keep) ::unlink(p.c_str());
    }
  } cleanup{tmp};
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first, because close may change errno.
      int e = errno;
      ::close(fd);
      return Fail(quillmere::Error::PathErrno("write", tmp, e));
    }
    done += static_cast<size_t>(n);
  }
  // Closed before the rename, because a delayed write error can surface here.
  if (::close(fd) != 0) return Fail(quillmere::Error::PathErrno("close", tmp, errno));
  if (::rename(tmp.c_str(), path.c_str()) != 0) return Fail(quillmere::Error::PathErrno("rename", tmp, errno));
  cleanup.keep = true;
  return Ok();
}

std::optional<Image> Service::FetchedCover(const id::ID& album) const {
  return CachedAt(FetchedCoverBase(music_->cover_dir, album));
}

std::optional<std::string> Service::ReadCover(const Context& ctx, const CoverSource& src) const {
  // A root that cannot be opened is not an error; the embedded picture is still tried.
  if (Result<storage::Root> root = storage::OpenRoot(src.root)) {
    // The trailing slash stays: "a/b/01.flac" gives "a/b/", and a track at the top gives an empty
    // folder.
    size_t slash = src.rel_path.rfind('/');
    std::string folder = slash == std::string::npos ? "" : src.rel_path.substr(0, slash + 1);
    std::optional<std::string> found;
    for (std::string_view name : kCoverNames) {
      for (std::string_view ext : kCoverExts) {
        std::optional<std::string> data = ReadPicture(*root, folder + std::string(name) + std::string(ext));
        if (data && CoverSized(*data)) {
          found = std::move(data);
          break;
        }
      }
      if (found) break;
    }
    (void)root->Close();
    if (found) return found;
  }
  if (src.stream && music_->extract_cover) {
    auto [c, cancel] = WithTimeout(ctx, kExtractLimit);
    Result<std::string> data = music_->extract_cover(c, src.root, src.rel_path, *src.stream);
    if (data && static_cast<int64_t>(data->size()) <= kMaxCover) return std::move(*data);
  }
  return std::nullopt;
}

Result<Image> Service::AlbumCover(const Context& ctx, const identity::Principal& p, const id::ID& album) const {
  TRY(VisibleAlbum(ctx, p, album));
  CoverSource src = TRY(music_->store->AlbumCoverSource(ctx, album));
  const std::string base = path::JoinPath(music_->cover_dir, CoverCacheName(album, src));
  if (std::optional<Image> cached = CachedAt(base)) return *cached;
  const std::string marker = base + ".none";
  struct stat st {};
  // One reading of the clock serves both the marker's age and its new stamp, so the two agree even
  // when music_->now supplies the time.
  Time now = music_->now ? music_->now() : Now();
  if (Exists(marker, &st)) {
    Time marked = Time(std::chrono::duration_cast<Duration>(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                            std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    // A marker 23 hours old spares the file reads; at exactly 24 hours they are tried again. The
    // fetched cover is still looked up, so one that arrived after the marker shows at once.
    if (now - marked < kMarkerLife) {
      if (std::optional<Image> fetched = FetchedCover(album)) return *fetched;
      return Fail(kErrNotFound);
    }
  }
  std::optional<std::string> data = ReadCover(ctx, src);
  // The bytes decide, not the file name: PNG data in cover.jpg is stored as .png and served as
  // image/png.
  std::string type = data ? http::DetectContentType(*data) : "";
  std::string_view ext = CoverExtension(type);
  if (!ext.empty()) {
    std::string target = base + std::string(ext);
    TRY(WriteCover(music_->cover_dir, target, *data));
    return Image{.path = target, .content_type = type};
  }
  // No picture of its own: remembered for a day, unless the caller left meanwhile.
  if (!ctx.Done() && MkdirAll(music_->cover_dir, 0700)) {
    // A marker that cannot be written is no error for the caller; the next request merely searches
    // the files again.
    int fd = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
      // The modification time is set by hand because AlbumCover measures the marker's age from it;
      // UTIME_OMIT leaves the access time alone.
      struct timespec times[2] = {{.tv_sec = 0, .tv_nsec = UTIME_OMIT}, {}};
      auto since = now.time_since_epoch();
      times[1].tv_sec = std::chrono::duration_cast<std::chrono::seconds>(since).count();
      // Only the part below one second belongs here: 5.25 s gives tv_sec 5 and tv_nsec 250000000.
      times[1].tv_nsec = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count() % 1000000000;
      (void)::futimens(fd, times);
      ::close(fd);
    }
  }
  if (std::optional<Image> fetched = FetchedCover(album)) return *fetched;
  return Fail(kErrNotFound);
}

}  // namespace quillmere::catalog
