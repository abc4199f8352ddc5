// Programme images: the icons of guide programmes, fetched once through the source's guarded
// client, kept a day on disk in a folder bounded to 256 MiB (plus the newest image), and
// the addresses that gave no usable image remembered for an hour.
#include <dirent.h>
#include <fcntl.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>

#include "base/files.h"
#include "base/format.h"
#include "base/http/http.h"
#include "base/path.h"
#include "base/random.h"
#include "livetv/livetv.h"

namespace quillmere::livetv {

namespace {

// The cap applies twice: to the download, and to a cached file before its size is used to allocate
// memory.
constexpr size_t kMaxImageBytes = 4u << 20;
constexpr int64_t kMaxImageFolder = int64_t{256} << 20;
constexpr Duration kImageFresh = hours(24);
constexpr Duration kMissRemembered = hours(1);
constexpr size_t kMaxMisses = 4000;
constexpr std::string_view kTmpPrefix = ".tmp-";

// The types are matched against what the bytes are detected as. The extension is the only record
// of the type on disk, so a cache lookup tries them in this order.
constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kImageTypes = {{
    {"image/jpeg", ".jpg"},
    {"image/png", ".png"},
    {"image/webp", ".webp"},
    {"image/gif", ".gif"},
}};

// The first 16 bytes of the address's SHA-256, in hexadecimal.
std::string ImageKey(std::string_view address) {
  std::array<unsigned char, SHA256_DIGEST_LENGTH> sum{};
  SHA256(reinterpret_cast<const unsigned char*>(address.data()), address.size(), sum.data());
  // Sixteen bytes give 32 hexadecimal digits, so nothing from the address itself, such as a slash,
  // reaches the file name.
  return Sprintf("%x", std::string_view(reinterpret_cast<const char*>(sum.data()), 16));
}

Time ModTime(const struct stat& st) {
  return Time(std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec));
}

}  // namespace

// The key does not tell the type, so each extension is tried in turn. A file that is missing,
// stale, too large or unreadable just moves the search on, and nullopt sends the caller to fetch.
std::optional<Logo> Service::CachedProgrammeImage(const std::string& key) {
  const std::string& dir = cfg_.programme_image_dir;
  if (dir.empty()) return std::nullopt;
  const Time now = cfg_.now();
  for (auto [type, ext] : kImageTypes) {
    const std::string path = path::JoinPath(dir, key + std::string(ext));
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) continue;
    struct stat st {};
    std::string body;
    // The checks go through the open descriptor, so they describe the very file read below even if
    // a rename replaces the name meanwhile.
    bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && now - ModTime(st) <= kImageFresh &&
              st.st_size <= static_cast<off_t>(kMaxImageBytes);
    if (ok) {
      body.resize(static_cast<size_t>(st.st_size));
      size_t done = 0;
      // A read may return fewer bytes than asked, so it is repeated. If the file ends before the
      // size fstat gave, done stays short and the file is refused.
      while (done < body.size()) {
        ssize_t n = ::read(fd, body.data() + done, body.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<size_t>(n);
      }
      ok = done == body.size();
    }
    ::close(fd);
    if (ok) return Logo{.body = std::move(body), .content_type = std::string(type)};
  }
  return std::nullopt;
}

// Writes to a temporary file, then renames it, so a reader finds either a whole image or none
// under the final name. Failures are silent, as the caller already holds the bytes to answer with.
void Service::KeepProgrammeImage(const std::string& key, std::string_view ext, std::string_view bytes) {
  const std::string& dir = cfg_.programme_image_dir;
  if (dir.empty() || !MkdirAll(dir, 0750)) return;
  const std::string tmp = path::JoinPath(dir, std::string(kTmpPrefix) + MustRandomHex(12, "livetv: "));
  // The random name and O_EXCL keep two simultaneous writes of one image out of each other's file.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0640);
  if (fd < 0) return;
  bool ok = true;
  for (size_t done = 0; done < bytes.size();) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    done += static_cast<size_t>(n);
  }
  // Closing can report a write error that came late, so it counts as a failed write.
  if (::close(fd) != 0) ok = false;
  const std::string name = key + std::string(ext);
  if (!ok || ::rename(tmp.c_str(), path::JoinPath(dir, name).c_str()) != 0) {
    ::unlink(tmp.c_str());
    return;
  }
  TrimProgrammeImages(name);
}

// The file named by keep is neither counted nor deleted, which is why the folder may exceed its
// bound by that one image.
void Service::TrimProgrammeImages(const std::string& keep) {
  const std::string& dir = cfg_.programme_image_dir;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return;
  struct File {
    std::string name;
    int64_t size;
    Time at;
  };
  const Time now = cfg_.now();
  std::vector<File> files;
  int64_t total = 0;
  // This descriptor belongs to d, so every unlinkat must come before closedir.
  const int dfd = ::dirfd(d);
  while (struct dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name == "." || name == ".." || name == keep) continue;
    struct stat st {};
    if (::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISDIR(st.st_mode)) continue;
    // This must stay ahead of the prefix check below, or abandoned temporary files would never be
    // removed.
    if (now - ModTime(st) > kImageFresh) {
      (void)::unlinkat(dfd, e->d_name, 0);  // stale, temporary files of a dead write included
      continue;
    }
    if (name.starts_with(kTmpPrefix)) continue;  // a write in progress
    files.push_back({std::string(name), st.st_size, ModTime(st)});
    total += st.st_size;
  }
  // Oldest first: with 258 MiB counted and oldest files of 1, 3 and 2 MiB, the first two go (257,
  // then 254) and the third stays.
  std::sort(files.begin(), files.end(), [](const File& a, const File& b) { return a.at < b.at; });
  for (const File& f : files) {
    if (total <= kMaxImageFolder) break;
    // A file that could not be deleted still takes up room, so its size stays in the total.
    if (::unlinkat(dfd, f.name.c_str(), 0) == 0) total -= f.size;
  }
  ::closedir(d);
}

// An expired entry stays in the map but no longer counts as a miss, and the next miss overwrites
// its time.
bool Service::ProgrammeImageMissed(const std::string& address) {
  const Time now = cfg_.now();
  std::lock_guard lock(mu_);
  auto it = image_misses_.find(address);
  return it != image_misses_.end() && now - it->second < kMissRemembered;
}

void Service::NoteProgrammeImageMiss(const std::string& address) {
  const Time now = cfg_.now();
  std::lock_guard lock(mu_);
  // Emptying the whole map keeps memory bounded without tracking age; the cost is that forgotten
  // addresses may be fetched once more.
  if (image_misses_.size() >= kMaxMisses) image_misses_.clear();
  image_misses_[address] = now;
}

Result<Logo> Service::ProgrammeImage(const Context& ctx, std::string_view public_id, const identity::Principal& p) {
  TRY(ViewerOn(p));
  Result<id::ID> id = id::Decode(kProgrammePrefix, public_id);
  if (!id) return Fail(kErrNotFound);
  auto [pr, found] = TRY(cfg_.store->GetProgramme(ctx, *id));
  if (!found || !m3u::HTTPURL(pr.icon)) return Fail(kErrNotFound);
  auto [c, cfound] = TRY(cfg_.store->GetChannel(ctx, pr.channel_id));
  if (!cfound) return Fail(kErrNotFound);
  // Checked before the cache, so an image on disk is not served for a channel that viewers are no
  // longer shown.
  Result<std::pair<bool, Source>> listed = Listed(ctx, c);
  if (!listed || !listed->first) return Fail(kErrNotFound);

  const std::string key = ImageKey(pr.icon);
  if (std::optional<Logo> cached = CachedProgrammeImage(key)) return *cached;
  if (ProgrammeImageMissed(pr.icon)) return Fail(kErrNotFound);

  // The source's own setting decides whether the icon may lie on the local network.
  const HTTPClient& client = listed->second.allow_local ? LocalClient() : PublicClient();
  outbound::Request req{.method = "GET", .url = pr.icon};
  req.header.Set("User-Agent", "Quillmere/" + cfg_.app_version);
  Result<outbound::StreamResponse> resp = client.Do(ctx, std::move(req));
  if (!resp) return Fail(kErrNotFound);  // no answer: tried again at the next request
  BodyCloser closer{resp->body.get()};
  if (resp->status != 200 || !resp->body) {
    NoteProgrammeImageMiss(pr.icon);
    return Fail(kErrNotFound);
  }
  bool cut = false;
  Result<std::string> body = ReadCapped(*resp->body, kMaxImageBytes, cut);
  // A body that breaks off midway is not noted as a miss, so the next request tries again.
  if (!body) return Fail(kErrNotFound);
  const std::string type = http::DetectContentType(*body);
  auto known = std::find_if(kImageTypes.begin(), kImageTypes.end(), [&](const auto& t) { return t.first == type; });
  // A cut body exceeded 4 MiB and holds only part of the image, so it is refused even if its first
  // bytes show a known type.
  if (cut || known == kImageTypes.end()) {
    NoteProgrammeImageMiss(pr.icon);
    return Fail(kErrNotFound);
  }
  // Must run before the return below, which moves the bytes out of body.
  KeepProgrammeImage(key, known->second, *body);
  return Logo{.body = std::move(*body), .content_type = type};
}

}  // namespace quillmere::livetv
