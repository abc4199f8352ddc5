// Resumable uploads into the private space: the announcement, appends that continue where
// the stored data ends, the finishing of a complete upload, cancellation, the hourly purge
// of abandoned uploads and the removal of a deleted account's space.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <vector>

#include "base/files.h"
#include "base/format.h"
#include "base/path.h"
#include "privatespace/privatespace.h"
#include "storage/root.h"
#include "storage/storage.h"

namespace quillmere::privatespace {

namespace {

// The copy buffer of an append: the body goes through it to the file, never held whole.
constexpr size_t kCopyBuffer = 256 * 1024;

// Writes one append into a partial file, asking for room before a write that carries the
// run past 64 MiB since the last question.
class GuardedWriter {
 public:
  GuardedWriter(int fd, std::function<bool()> enough) : fd_(fd), enough_(std::move(enough)) {}

  Status Write(std::string_view data) {
    if (since_ + static_cast<int64_t>(data.size()) > kRoomCheckEvery) {
      if (!enough_()) return Fail(kErrStorageFull);
      since_ = 0;
    }
    while (!data.empty()) {
      ssize_t n = ::write(fd_, data.data(), data.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return Fail(Errorf("private space: write: %w", Error::Errno(errno)));
      }
      since_ += n;
      written_ += n;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return Ok();
  }
  int64_t written() const { return written_; }

 private:
  int fd_;
  std::function<bool()> enough_;
  int64_t since_ = 0;
  int64_t written_ = 0;
};

}  // namespace

Result<UploadState> Service::Create(const Context& ctx, const identity::Principal& p, std::string_view filename,
                                    int64_t size) {
  const int64_t quota = p.policy.private_quota_bytes;
  if (quota <= 0) return Fail(kErrDisabled);
  std::string name = storage::SafeName(filename);
  if (filename.empty() || name.empty() || size <= 0) return Fail(kErrValidation);
  bool photo = IsPhotoName(name);
  if (!photo && o_.is_media && !o_.is_media(name)) return Fail(kErrUnsupportedMediaType);
  if (photo && size > kMaxPhotoBytes) return Fail(kErrPhotoTooLarge);

  // Admissions one at a time, across every account.
  std::lock_guard lk(mu_);
  std::vector<Upload> ups = TRY(store_->Uploads(ctx, p.account_id));
  if (ups.size() >= static_cast<size_t>(kMaxUploads)) return Fail(kErrTooManyUploads);
  __int128 need = static_cast<__int128>(Usage(p.account_id)) + size;
  for (const Upload& u : ups) need += u.size;
  if (need > quota) return Fail(kErrQuotaExceeded);
  int64_t left = TRY(TotalLeft(ctx));
  if (left < size) return Fail(kErrStorageFull);
  if (std::optional<int64_t> free = Free()) {
    int64_t pending = TRY(PendingBytes(ctx));
    if (static_cast<__int128>(*free) - pending - size < o_.min_free) return Fail(kErrStorageFull);
  }
  Time now = Clock();
  Upload u{.id = id::New(), .account = p.account_id, .filename = name, .size = size, .created_at = now, .updated_at = now};
  TRY(store_->CreateUpload(ctx, u));
  return StateOf(u);
}

Result<UploadState> Service::Offset(const Context& ctx, const identity::Principal& p, const id::ID& upload) {
  Upload u = TRY(Own(ctx, p, upload));
  return StateOf(u);
}

void Service::Unbusy(const id::ID& upload) {
  std::lock_guard lk(mu_);
  busy_.erase(upload);
}

Service::Appended Service::Append(const Context& ctx, const identity::Principal& p, const id::ID& upload,
                                  int64_t offset, http::BodyReader& body) {
  Result<Upload> own = Own(ctx, p, upload);
  if (!own) return {.err = own.error()};
  Upload u = std::move(*own);
  {
    std::lock_guard lk(mu_);
    if (!busy_.insert(upload).second) return {.err = kErrUploadBusy};
  }
  struct Release {
    Service* s;
    id::ID id;
    ~Release() { s->Unbusy(id); }
  } release{this, upload};

  const int64_t current = OffsetOf(upload);
  if (current != offset) return {.state = StateOf(u), .err = kErrOffsetMismatch};
  if (std::optional<int64_t> free = Free(); free && *free - (u.size - current) < o_.min_free) {
    return {.state = StateOf(u), .err = kErrStorageFull};
  }
  const std::string part = PartPath(upload);
  int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return {.state = StateOf(u), .err = Error::PathErrno("open", part, errno)};

  GuardedWriter gw(fd, [this] {
    std::optional<int64_t> free = Free();
    return !free || *free >= o_.min_free;
  });
  Error copy_err;
  {
    std::vector<char> buf(kCopyBuffer);
    int64_t rest = u.size - current;
    while (rest > 0) {
      size_t want = static_cast<size_t>(std::min<int64_t>(rest, static_cast<int64_t>(buf.size())));
      Result<size_t> n = body.Read(std::span<char>(buf.data(), want));
      if (!n) {
        copy_err = n.error();
        break;
      }
      if (*n == 0) break;
      if (Status st = gw.Write(std::string_view(buf.data(), *n)); !st) {
        copy_err = st.error();
        break;
      }
      rest -= static_cast<int64_t>(*n);
    }
  }
  // What reached the file stays, flushed, whatever ended the copy.
  Error write_err;
  if (::fsync(fd) != 0) write_err = Errorf("private space: flush: %w", Error::Errno(errno));
  if (::close(fd) != 0 && write_err.IsNone()) write_err = Errorf("private space: close: %w", Error::Errno(errno));
  const int64_t copied = gw.written();

  Time now = Clock();
  if (copied > 0) {
    // Recorded even when the client went away meanwhile: the purge measures from it.
    if (store_->TouchUpload(WithoutCancel(ctx), upload, now)) u.updated_at = now;
  }
  if (!write_err.IsNone()) return {.state = StateOf(u), .err = write_err};
  if (current + copied < u.size) return {.state = StateOf(u), .err = copy_err};

  // Every announced byte is in: anything more is refused, and the upload stays complete.
  char extra[1];
  if (Result<size_t> n = body.Read(std::span<char>(extra, 1)); n && *n > 0) {
    return {.state = StateOf(u), .err = kErrUploadTooLong};
  }
  UploadState filed{.id = id::Encode(kUploadPrefix, u.id), .filename = u.filename, .size = u.size};
  if (Status st = Finish(WithoutCancel(ctx), u); !st) return {.state = filed, .err = st.error()};
  filed.offset = u.size;
  filed.updated_at = now;
  return {.state = filed, .done = true};
}

Status Service::IsMediaFile(const Context& ctx, const std::string& file) {
  if (!o_.prober) return Ok();
  storage::Root root = TRY(storage::OpenRoot(path::Dir(file)));
  Result<mediaanalysis::Analysis> a = o_.prober->Probe(ctx, root, path::Base(file));
  (void)root.Close();
  if (!a) {
    // Only a verdict about the file refuses it; a probe that could not run this time (no
    // engine, a busy media service) leaves the upload complete for a retry, since the bytes
    // may have taken hours to send.
    if (Is(a.error(), mediaanalysis::kErrUnreadable)) return Fail(Errorf("%w: %w", kErrNotMedia, a.error()));
    return Fail(Errorf("private space: probing the upload: %w", a.error()));
  }
  for (const mediaanalysis::Stream& s : a->streams) {
    if (s.kind == mediaanalysis::kVideo || s.kind == mediaanalysis::kAudio) return Ok();
  }
  return Fail(kErrNotMedia);
}

Status Service::Finish(const Context& ctx, const Upload& u) {
  if (IsPhotoName(u.filename)) return FinishPhoto(ctx, u);
  const std::string part = PartPath(u.id);
  if (Status st = IsMediaFile(ctx, part); !st) {
    if (Is(st.error(), kErrNotMedia)) {
      ::unlink(part.c_str());
      (void)store_->DeleteUpload(ctx, u.id);
    }
    return st;
  }
  const std::string dir = AccountDir(u.account);
  TRY(MkdirAll(dir, 0700));
  auto [lib, src] = TRY(libs_->EnsurePrivate(ctx, u.account, dir));
  std::string rel = TRY(storage::ImportInto(dir, "", part, u.filename));
  // Dated a little in the past, so that the scan takes the file as settled at once.
  Time back = Clock() - minutes(10);
  int64_t us = std::chrono::duration_cast<microseconds>(back.time_since_epoch()).count();
  timeval tv[2] = {{us / 1000000, us % 1000000}, {us / 1000000, us % 1000000}};
  (void)::utimes(path::JoinPath(dir, rel).c_str(), tv);
  TRY(store_->DeleteUpload(ctx, u.id));
  libs_->ScanPrivate(ctx, src);
  return Ok();
}

Status Service::Abort(const Context& ctx, const identity::Principal& p, const id::ID& upload) {
  TRY(Own(ctx, p, upload));
  {
    std::lock_guard lk(mu_);
    if (busy_.contains(upload)) return Fail(kErrUploadBusy);
  }
  TRY(store_->DeleteUpload(ctx, upload));
  ::unlink(PartPath(upload).c_str());
  return Ok();
}

Status Service::RemoveAccount(const Context& ctx, const id::ID& account) {
  std::vector<Upload> ups = TRY(store_->Uploads(ctx, account));
  for (const Upload& u : ups) {
    TRY(store_->DeleteUpload(ctx, u.id));
    const std::string part = PartPath(u.id);
    if (::unlink(part.c_str()) != 0 && errno != ENOENT) return Fail(Error::PathErrno("remove", part, errno));
  }
  TRY(libs_->DeletePrivate(ctx, account));
  std::error_code ec;
  if (!o_.thumb_dir.empty()) {
    std::filesystem::remove_all(ThumbDirOf(account), ec);
    if (ec && ec != std::errc::no_such_file_or_directory) {
      return Fail(Errorf("private space: removing %s: %s", ThumbDirOf(account), ec.message()));
    }
  }
  std::filesystem::remove_all(AccountDir(account), ec);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    return Fail(Errorf("private space: removing %s: %s", AccountDir(account), ec.message()));
  }
  return Ok();
}

Status Service::Purge(const Context& ctx, int& removed) {
  removed = 0;
  std::vector<Upload> old = TRY(store_->ExpiredUploads(ctx, Clock() - kAbandonedAfter));
  for (const Upload& u : old) {
    {
      std::lock_guard lk(mu_);
      if (busy_.contains(u.id)) continue;
    }
    TRY(store_->DeleteUpload(ctx, u.id));
    ::unlink(PartPath(u.id).c_str());
    ++removed;
  }
  return Ok();
}

}  // namespace quillmere::privatespace
