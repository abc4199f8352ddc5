// The private space's accounting (usage, reservations, room under the quota and the total
// cap), the space report, the deletion of a private title and the private library as a
// download target.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <limits>

#include "base/files.h"
#include "base/format.h"
#include "base/path.h"
#include "privatespace/privatespace.h"
#include "storage/root.h"
#include "storage/storage.h"

namespace quillmere::privatespace {

namespace {

constexpr std::string_view kType = "privatespace.Error";
// Sits beside the account folders under the same base folder. Account folders are named in hex
// digits, so none can collide with a name that starts with a dot, and TotalLeft can skip this one
// by name.
constexpr std::string_view kIncoming = ".incoming";

// Every upload of every account: those written before a time a hundred years ahead.
constexpr Duration kForever = hours(24 * 36500);

// Adds the sizes of the regular files under the open folder fd (closed here).
int64_t SizeUnder(int fd) {
  DIR* d = ::fdopendir(fd);
  // fdopendir takes over fd only when it succeeds, and closedir then closes it. On failure fd
  // still belongs to this function, so it is closed by hand and the folder counts as 0.
  if (!d) {
    ::close(fd);
    return 0;
  }
  int64_t total = 0;
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    // A link is examined itself, not its target. Being neither a regular file nor a folder, it
    // adds nothing, so data outside the tree is not counted. An entry that vanishes during the
    // walk is skipped.
    if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISREG(st.st_mode)) {
      total += st.st_size;
    } else if (S_ISDIR(st.st_mode)) {
      // O_NOFOLLOW covers the gap between fstatat and openat: a folder swapped for a link in
      // between fails to open and is left out. The recursive call closes sub, while this level's
      // folder stays open, so the walk holds one descriptor per level of depth.
      int sub = ::openat(::dirfd(d), e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub >= 0) total += SizeUnder(sub);
    }
  }
  ::closedir(d);
  return total;
}

}  // namespace

// Each error pairs a stable code with an HTTP status. Two errors can share a status, such as 507
// for both the account's quota and a full disk, so the code is what tells them apart.
const Error kErrValidation =
    NewCodedError(std::string(kType), "validation_failed", 422, "filename and a size above 0 are required");
const Error kErrPhotoTooLarge =
    NewCodedError(std::string(kType), "photo_too_large", 413, "this picture is larger than 256 MiB");
const Error kErrUnsupportedMediaType =
    NewCodedError(std::string(kType), "unsupported_media_type", 415, "only video, audio and picture files");
const Error kErrDisabled = NewCodedError(std::string(kType), "private_library_disabled", 403,
                                         "this account has no private space: the administrator sets its quota");
const Error kErrTooManyUploads = NewCodedError(std::string(kType), "too_many_uploads", 429,
                                               "too many uploads in progress: finish or cancel one");
const Error kErrQuotaExceeded =
    NewCodedError(std::string(kType), "quota_exceeded", 507, "this file does not fit in the quota of this account");
const Error kErrStorageFull =
    NewCodedError(std::string(kType), "storage_full", 507, "the server's disk has no room for this file");
const Error kErrNotFound = NewCodedError(std::string(kType), "not_found", 404, "not found");
const Error kErrUploadBusy =
    NewCodedError(std::string(kType), "upload_busy", 409, "another request is writing this upload");
const Error kErrOffsetMismatch = NewCodedError(std::string(kType), "upload_offset_mismatch", 409,
                                               "the offset is not where this upload stands: ask for it with HEAD");
const Error kErrUploadTooLong = NewCodedError(std::string(kType), "upload_too_long", 413, "more bytes than announced");
const Error kErrNotMedia =
    NewCodedError(std::string(kType), "not_media", 422, "this file holds neither picture nor sound");
// The word after the header name in this text must stay equal to the confirmation that DeleteItem
// compares with.
const Error kErrConfirmationRequired =
    NewCodedError(std::string(kType), "confirmation_required", 428, "deleting needs X-Confirm-Delete: item");

// Writes each byte as two lowercase digits, high half first: 0xa7 becomes "a7". The result names
// folders and part files on disk, so changing the format would lose track of those already there.
std::string Hex(const id::ID& id) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(32);
  for (uint8_t b : id.Raw()) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

// A folder that can't be opened counts as 0, which covers an account that has stored nothing yet.
// The caller can't tell this from an empty folder.
int64_t DirSize(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return 0;
  return SizeUnder(fd);
}

nlohmann::ordered_json ToJSON(const UploadState& s) {
  return {{"id", s.id},
          {"filename", s.filename},
          {"size_bytes", s.size},
          {"offset_bytes", s.offset},
          {"updated_at", FormatRFC3339(s.updated_at)}};
}

nlohmann::ordered_json ToJSON(const Space& s) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  // The key is left out, not set to null, while the account has no private library. The uploads
  // key is present even when the list is empty, as an empty array.
  if (s.library_id) j["library_id"] = *s.library_id;
  j["quota_bytes"] = s.quota;
  j["used_bytes"] = s.used;
  j["reserved_bytes"] = s.reserved;
  nlohmann::ordered_json ups = nlohmann::ordered_json::array();
  for (const UploadState& u : s.uploads) ups.push_back(ToJSON(u));
  j["uploads"] = std::move(ups);
  return j;
}

namespace {

// Forwards to the library service, so that Service depends only on the Libraries interface. Shared
// ownership keeps the library service alive as long as this adapter.
class ServiceLibraries final : public Libraries {
 public:
  explicit ServiceLibraries(std::shared_ptr<library::Service> svc) : svc_(std::move(svc)) {}
  Result<std::pair<library::Library, library::Source>> EnsurePrivate(const Context& ctx, const id::ID& account,
                                                                     const std::string& root) override {
    return svc_->EnsurePrivate(ctx, account, root);
  }
  Result<library::Service::Private> PrivateOf(const Context& ctx, const id::ID& account) override {
    return svc_->PrivateOf(ctx, account);
  }
  Status DeletePrivate(const Context& ctx, const id::ID& account) override { return svc_->DeletePrivate(ctx, account); }
  void ScanPrivate(const Context& ctx, const library::Source& s) override { svc_->ScanPrivate(ctx, s); }
  void CatalogChanged(const id::ID& library) override { svc_->CatalogChanged(library); }

 private:
  std::shared_ptr<library::Service> svc_;
};

}  // namespace

std::shared_ptr<Libraries> LibrariesOf(std::shared_ptr<library::Service> svc) {
  return std::make_shared<ServiceLibraries>(std::move(svc));
}

Service::Service(std::shared_ptr<Store> store, std::shared_ptr<Libraries> libs, Options o)
    : store_(std::move(store)), libs_(std::move(libs)), o_(std::move(o)) {}

Result<std::shared_ptr<Service>> Service::New(std::shared_ptr<Store> store, std::shared_ptr<Libraries> libs,
                                              Options o) {
  // Creates the base folder along with the incoming one, and must run before o is moved into the
  // service below.
  if (Status st = MkdirAll(path::JoinPath(o.dir, kIncoming), 0700); !st) {
    return Fail(Errorf("private space: %w", st.error()));
  }
  if (o.min_free <= 0) o.min_free = kDefaultMinFree;
  if (!o.free) {
    o.free = [](std::string_view p) -> std::optional<int64_t> {
      std::optional<uint64_t> f = storage::FreeBytes(p);
      if (!f) return std::nullopt;
      // The free space is unsigned, so it is capped at the largest int64_t before the cast; a
      // larger value would otherwise turn negative and read as no room.
      return static_cast<int64_t>(std::min<uint64_t>(*f, std::numeric_limits<int64_t>::max()));
    };
  }
  if (!o.now) o.now = [] { return Now(); };
  return std::shared_ptr<Service>(new Service(std::move(store), std::move(libs), std::move(o)));
}

std::string Service::AccountDir(const id::ID& account) const { return path::JoinPath(o_.dir, Hex(account)); }

std::string Service::PartPath(const id::ID& upload) const {
  return path::JoinPath(o_.dir, kIncoming, Hex(upload) + ".part");
}

// The store keeps times in milliseconds, so cutting here makes a time in memory equal to the same
// time read back.
Time Service::Clock() const { return TruncateToMillis(o_.now()); }

std::optional<int64_t> Service::Free() const { return o_.free(o_.dir); }

// The length of the part file is the upload's offset; no separate counter is kept that could drift
// from it. Without a part file the offset is 0, the state of an upload that has received nothing.
int64_t Service::OffsetOf(const id::ID& upload) const {
  struct stat st {};
  if (::stat(PartPath(upload).c_str(), &st) != 0) return 0;
  return st.st_size;
}

UploadState Service::StateOf(const Upload& u) const {
  return {.id = id::Encode(kUploadPrefix, u.id),
          .filename = u.filename,
          .size = u.size,
          .offset = OffsetOf(u.id),
          .updated_at = u.updated_at};
}

Result<Upload> Service::Own(const Context& ctx, const identity::Principal& p, const id::ID& upload) {
  Upload u = TRY(store_->GetUpload(ctx, upload));
  // An upload of another account gives the same answer as one that doesn't exist, so the caller
  // doesn't learn that the id is in use.
  if (u.account != p.account_id) return Fail(kErrNotFound);
  return u;
}

int64_t Service::Usage(const id::ID& account) const { return DirSize(AccountDir(account)); }

Result<std::vector<Upload>> Service::AllUploads(const Context& ctx) {
  return store_->ExpiredUploads(ctx, Clock() + kForever);
}

// Bytes left under the cap for all accounts together, after the stored files and the full
// announced size of each open upload. A cap of 0 or less means no cap, reported as the largest
// int64_t. The result is negative when the cap is already exceeded.
Result<int64_t> Service::TotalLeft(const Context& ctx) {
  if (o_.max_total <= 0) return std::numeric_limits<int64_t>::max();
  std::vector<Upload> all = TRY(AllUploads(ctx));
  __int128 left = o_.max_total;
  for (const Upload& u : all) left -= u.size;
  DIR* d = ::opendir(o_.dir.c_str());
  if (!d) {
    if (errno == ENOENT) return static_cast<int64_t>(left);
    return Fail(Error::PathErrno("open", o_.dir, errno));
  }
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    // Part files are left out because the loop above already took off each upload's whole size;
    // counting them here would charge the received bytes twice.
    if (name == "." || name == ".." || name == kIncoming) continue;
    struct stat st {};
    if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) continue;
    left -= DirSize(path::JoinPath(o_.dir, name));
  }
  ::closedir(d);
  if (left < std::numeric_limits<int64_t>::min()) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(left);
}

// Bytes that open uploads have still to write. With 100 announced and 40 in the part file, 60 are
// pending; the 40 already occupy the disk and so already lower the free space.
Result<int64_t> Service::PendingBytes(const Context& ctx) {
  std::vector<Upload> all = TRY(AllUploads(ctx));
  int64_t pending = 0;
  for (const Upload& u : all) {
    int64_t rest = u.size - OffsetOf(u.id);
    if (rest >= 0) pending += rest;
  }
  return pending;
}

// The smaller of what the quota and the total cap leave. With a quota of 100, 30 stored and one
// open upload of 50, the account has 20 left; if TotalLeft gives 10, the room is 10. A negative
// result means a limit is already exceeded, for example after the quota was lowered.
Result<int64_t> Service::Room(const Context& ctx, const id::ID& account, int64_t quota) {
  std::vector<Upload> ups = TRY(store_->Uploads(ctx, account));
  // The 128-bit type keeps the subtractions from overflowing; the result is brought back into the
  // int64_t range at the end.
  __int128 left = static_cast<__int128>(quota) - Usage(account);
  for (const Upload& u : ups) left -= u.size;
  int64_t total = TRY(TotalLeft(ctx));
  __int128 room = std::min<__int128>(left, total);
  if (room < std::numeric_limits<int64_t>::min()) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(room);
}

Result<Space> Service::SpaceOf(const Context& ctx, const identity::Principal& p) {
  Space s;
  s.used = Usage(p.account_id);
  library::Service::Private own = TRY(libs_->PrivateOf(ctx, p.account_id));
  if (own.found) s.library_id = id::Encode(library::kLibraryPrefix, own.library.id);
  std::vector<Upload> ups = TRY(store_->Uploads(ctx, p.account_id));
  for (const Upload& u : ups) {
    // Reserves the announced size, not the bytes received, as Room does: an upload of 100 bytes at
    // offset 40 counts as 100.
    s.reserved += u.size;
    s.uploads.push_back(StateOf(u));
  }
  s.quota = p.policy.private_quota_bytes;
  return s;
}

Result<id::ID> Service::DownloadTarget(const Context& ctx, const identity::Principal& p) {
  if (p.policy.private_quota_bytes < 1) return Fail(kErrDisabled);
  std::string dir = AccountDir(p.account_id);
  // The folder is made first, so that it exists when EnsurePrivate is given its path.
  TRY(MkdirAll(dir, 0700));
  auto [lib, src] = TRY(libs_->EnsurePrivate(ctx, p.account_id, dir));
  return lib.id;
}

Status Service::DeleteItem(const Context& ctx, const identity::Principal& p, const id::ID& item,
                           std::string_view confirmation) {
  // Checked before any read or removal, so a request without the confirmation changes nothing.
  if (confirmation != "item") return Fail(kErrConfirmationRequired);
  std::vector<OwnFile> files = TRY(store_->OwnFiles(ctx, p.account_id, item));
  if (files.empty()) return Fail(kErrNotFound);
  std::vector<id::ID> ids;
  for (const OwnFile& f : files) {
    storage::Root root = TRY(storage::OpenRoot(f.root));
    Status st = root.Remove(path::Clean(f.rel_path));
    (void)root.Close();
    // A file that is already gone counts as removed, which lets a deletion be repeated. If the
    // second of two files fails, the call returns before anything is marked; the next try meets
    // ENOENT for the first, removes the second and marks both.
    if (!st && ErrnoOf(st.error()) != ENOENT) return st;
    ids.push_back(f.id);
  }
  TRY(store_->MarkDeleted(ctx, ids, Clock()));
  // The files are gone and marked by now, so a failed lookup only skips the notice and doesn't
  // turn the deletion into an error.
  if (Result<library::Service::Private> own = libs_->PrivateOf(ctx, p.account_id); own && own->found) {
    libs_->CatalogChanged(own->library.id);
  }
  return Ok();
}

}  // namespace quillmere::privatespace
