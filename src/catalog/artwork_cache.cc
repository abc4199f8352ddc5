// The artwork cache: sizes, file names, fetching, writing and eviction.
#include <dirent.h>
#include <fcntl.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "base/files.h"
#include "base/format.h"
#include "base/path.h"
#include "base/random.h"
#include "base/strings.h"
#include "catalog/artwork.h"
#include "catalog/errors.h"

namespace quillmere::catalog {

namespace {

// The int64_t factor keeps the product out of int, which 2^31 would overflow.
constexpr int64_t kDefaultCap = int64_t{2} * 1024 * 1024 * 1024;
// Shared by Put and Evict: Evict passes over these names, so a file that another request is still
// writing is not deleted.
constexpr std::string_view kTmpPrefix = ".tmp-";

struct Step {
  int width;  // 0: the original image
  std::string_view size;
};

std::string_view DefaultSize(std::string_view kind) {
  static constexpr std::pair<std::string_view, std::string_view> kDefaults[] = {
      {"poster", "w780"}, {"backdrop", "w1280"}, {"logo", "w500"},
      {"still", "w300"},  {"thumb", "w300"},     {"profile", "h632"},
  };
  for (auto [k, size] : kDefaults)
    if (k == kind) return size;
  return "";
}

// Each list runs from narrow to wide and must end with the step of width 0, since ProviderSize
// takes the first step that fits. Null for a kind without steps.
const std::vector<Step>* Steps(std::string_view kind) {
  static const std::vector<Step> poster = {{342, "w342"}, {500, "w500"}, {780, "w780"}, {0, "original"}};
  static const std::vector<Step> backdrop = {{780, "w780"}, {1280, "w1280"}, {0, "original"}};
  static const std::vector<Step> logo = {{185, "w185"}, {300, "w300"}, {500, "w500"}, {0, "original"}};
  static const std::vector<Step> still = {{185, "w185"}, {300, "w300"}, {0, "original"}};
  static const std::vector<Step> profile = {{185, "w185"}, {421, "h632"}, {0, "original"}};
  if (kind == "poster") return &poster;
  if (kind == "backdrop") return &backdrop;
  if (kind == "logo") return &logo;
  if (kind == "still") return &still;
  if (kind == "profile") return &profile;
  return nullptr;
}

constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
    {"image/jpeg", ".jpg"}, {"image/png", ".png"}, {"image/webp", ".webp"}};

// The first 16 bytes of the SHA-256 of the text, in lowercase hex.
std::string Digest(std::string_view text) {
  std::array<unsigned char, SHA256_DIGEST_LENGTH> sum{};
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), sum.data());
  return Sprintf("%x", std::string_view(reinterpret_cast<const char*>(sum.data()), 16));
}

}  // namespace

std::optional<int> ParseWidth(std::string_view text) {
  if (text.empty()) return 0;
  // The text is compared with the number's plain spelling, so "0360" and "+360" are refused, which
  // a number parser might let through.
  for (int w : {360, 720, 1440, 2880})
    if (text == std::to_string(w)) return w;
  return std::nullopt;
}

std::string ProviderSize(std::string_view kind, int width) {
  if (width <= 0) return std::string(DefaultSize(kind));
  const std::vector<Step>* steps = Steps(kind);
  if (!steps) return std::string(DefaultSize(kind));
  // A poster asked at 360 skips 342 and gets "w500"; at 720 it gets "w780"; at 1440 no numbered
  // step is wide enough and the last one gives "original".
  for (const Step& s : *steps)
    if (s.width == 0 || s.width >= width) return std::string(s.size);
  return std::string(DefaultSize(kind));
}

bool HasSizeSteps(std::string_view kind) { return Steps(kind) != nullptr; }

std::optional<std::string_view> ImageExtension(std::string_view content_type) {
  std::string lower = strings::ToLower(content_type);
  for (auto [type, ext] : kTypes)
    if (lower == type) return ext;
  return std::nullopt;
}

std::optional<Image> CachedImage(const std::string& base) {
  for (auto [type, ext] : kTypes) {
    std::string path = base + std::string(ext);
    struct stat st {};
    // An empty file counts as missing, so the image is fetched again.
    if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
      return Image{.path = std::move(path), .content_type = std::string(type)};
  }
  return std::nullopt;
}

std::string CacheHex(const id::ID& id) { return Sprintf("%x", id.Bytes()); }

int64_t ArtworkCache::Cap() const { return max_bytes > 0 ? max_bytes : kDefaultCap; }

Result<Image> ArtworkCache::Remote(const Context& ctx, std::string_view source, std::string_view path,
                                   std::string_view kind, int width) const {
  if (path.empty()) return Fail(kErrNotFound);
  std::string size = ProviderSize(kind, width);
  // The digest takes the size, not the width, so widths that lead to one size share a file: for a
  // poster, 1440 and 2880 both give "original".
  std::string base = path::JoinPath(dir, "remote-" + Digest(std::string(source) + "|" + std::string(path) + "|" + size));
  if (std::optional<Image> cached = CachedImage(base)) return *cached;
  std::shared_ptr<const metadata::Provider> p = provider ? provider(source) : nullptr;
  if (!p) return Fail(kErrNotFound);
  return Fetch(ctx, *p, path, size, base);
}

Result<Image> ArtworkCache::Fetch(const Context& ctx, const metadata::Provider& p, std::string_view path,
                                  std::string_view size, const std::string& base) const {
  Result<metadata::ImageData> data = p.Image(ctx, path, size);
  if (!data) {
    // Translates the provider's error into the catalogue's own, which ArtworkAt tests before it
    // tries another size.
    if (Is(data.error(), metadata::kErrNotFound)) return Fail(kErrNotFound);
    return Fail(data.error());
  }
  return Put(data->bytes, data->content_type, base);
}

// The type is checked before the disk is touched. The bytes then go to a temporary file in dir,
// which is closed and renamed to base plus the extension; base must lie in the same file system,
// as rename does not cross from one to another.
Result<Image> ArtworkCache::Put(std::string_view bytes, std::string_view content_type, const std::string& base) const {
  std::optional<std::string_view> ext = ImageExtension(content_type);
  if (!ext) return Fail(kErrNotFound);
  TRY_WRAP(MkdirAll(dir, 0750), "artwork cache: %w");
  std::array<uint8_t, 12> rnd{};
  TRY_WRAP(RandomBytes(rnd), "artwork cache: %w");
  std::string tmp = path::JoinPath(dir, std::string(kTmpPrefix) + Sprintf("%x", std::string_view(
                                                                              reinterpret_cast<const char*>(rnd.data()),
                                                                              rnd.size())));
  // O_EXCL makes open fail when the random name already exists, so two requests cannot write into
  // one file.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0640);
  if (fd < 0) return Fail(Errorf("artwork cache: %w", quillmere::Error::PathErrno("open", tmp, errno)));
  quillmere::Error write_err;
  // write may take fewer bytes than offered, so the loop goes on from done. An interrupted call is
  // repeated; a result of 0 is reported as EIO rather than retried without end.
  for (size_t done = 0; done < bytes.size();) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      write_err = quillmere::Error::PathErrno("write", tmp, n < 0 ? errno : EIO);
      break;
    }
    done += static_cast<size_t>(n);
  }
  quillmere::Error close_err;
  // close can report a failure that write did not, so the file is renamed only after both have
  // succeeded.
  if (::close(fd) != 0) close_err = quillmere::Error::PathErrno("close", tmp, errno);
  if (write_err || close_err) {
    ::unlink(tmp.c_str());
    std::vector<quillmere::Error> errs;
    if (write_err) errs.push_back(write_err);
    if (close_err) errs.push_back(close_err);
    return Fail(Errorf("artwork cache: %w", Join(std::move(errs))));
  }
  std::string final_path = base + std::string(*ext);
  if (::rename(tmp.c_str(), final_path.c_str()) != 0) {
    // Saved first, because unlink may change errno.
    int e = errno;
    ::unlink(tmp.c_str());
    return Fail(Errorf("artwork cache: %w", quillmere::Error::PathErrno("rename", final_path, e)));
  }
  Evict(final_path);
  return Image{.path = std::move(final_path), .content_type = std::string(content_type)};
}

// Adds up the sizes in the folder, then deletes from the oldest file on. Temporary files are
// neither counted nor deleted. With a cap of 100 and files of 20, 15 and 95, oldest first, the
// total goes from 130 to 110 to 95, and the newest stays.
void ArtworkCache::Evict(std::string_view keep) const {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return;
  struct File {
    std::string path;
    int64_t size;
    struct timespec at;
  };
  std::vector<File> files;
  int64_t total = 0;
  int dfd = ::dirfd(d);
  // keep is compared as text, so these paths must be spelled just as Put spells its final path.
  const std::string prefix = path::Clean(dir) + "/";
  while (struct dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name == "." || name == ".." || name.starts_with(kTmpPrefix)) continue;
    struct stat st {};
    // A link is measured itself, not its target; a name that has gone since the listing, perhaps
    // evicted by another request, is passed over.
    if (::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISDIR(st.st_mode)) continue;
    files.push_back({prefix + std::string(name), st.st_size, st.st_mtim});
    total += st.st_size;
  }
  ::closedir(d);
  const int64_t cap = Cap();
  if (total <= cap) return;
  std::sort(files.begin(), files.end(), [](const File& a, const File& b) {
    if (a.at.tv_sec != b.at.tv_sec) return a.at.tv_sec < b.at.tv_sec;
    return a.at.tv_nsec < b.at.tv_nsec;
  });
  for (const File& f : files) {
    if (total <= cap) break;
    if (f.path == keep) continue;
    // A file that cannot be deleted leaves total as it was, so the loop goes on to the next one.
    if (::unlink(f.path.c_str()) == 0) total -= f.size;
  }
}

}  // namespace quillmere::catalog
