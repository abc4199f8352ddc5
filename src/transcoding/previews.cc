/*
 * Keeps preview sheets on disk, one folder per version of a media file, and has a generator fill
 * them. Generate builds everything in a ".part" folder and renames it into place only when the
 * manifest is written, so Layout and SheetPath, which take no lock, find a finished set or none. A
 * ".failed" file beside the folder records that a file gave no previews, and Settled counts that
 * as done. Generate and Purge share a single slot, taken with Take and returned with Give, so
 * neither runs while the other changes the store.
 */
#include "transcoding/previews.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/format.h"
#include "base/path.h"

namespace quillmere::transcoding {

namespace fs = std::filesystem;

namespace {

constexpr int64_t kDefaultMaxTotal = 2147483648;  // 2 GiB
constexpr int64_t kMaxGenerationRoom = 536870912;  // 512 MiB
constexpr Duration kGenerationLimit = hours(2);
constexpr Duration kRoomEvery = seconds(2);
constexpr std::string_view kPart = ".part";
constexpr std::string_view kFailed = ".failed";
constexpr std::string_view kManifest = "manifest.json";

// The magnitude is taken in unsigned arithmetic because negating the lowest int64_t would
// overflow. -255 gives "-ff".
std::string Hex(int64_t v) {
  const uint64_t magnitude = v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
  return (v < 0 ? "-" : "") + Sprintf("%x", magnitude);
}

std::string SheetName(int64_t n) { return Sprintf("sheet%03d.jpg", n); }

// Writes a small file whole with the mode; "transcoding: %w" on failure.
Status WriteFile(const std::string& file, std::string_view body, mode_t mode) {
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return Fail(Errorf("transcoding: %w", quillmere::Error::PathErrno("open", file, errno)));
  size_t done = 0;
  while (done < body.size()) {
    ssize_t n = ::write(fd, body.data() + done, body.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A write that returns 0 sets no errno and would loop forever, so it is reported as EIO.
      int e = n < 0 ? errno : EIO;
      ::close(fd);
      return Fail(Errorf("transcoding: %w", quillmere::Error::PathErrno("write", file, e)));
    }
    done += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) return Fail(Errorf("transcoding: %w", quillmere::Error::PathErrno("close", file, errno)));
  return Ok();
}

Status MakeDir(const std::string& dir) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return Fail(Errorf("transcoding: %w", quillmere::Error::PathErrno("mkdir", dir, errno)));
  }
  return Ok();
}

void RemoveAll(const std::string& p) {
  std::error_code ec;
  fs::remove_all(p, ec);
}

}  // namespace

// Size and mtime are part of the key, so a changed file gets a new folder and a new attempt, while
// the old folder stays until Purge. Size 4096 and mtime 255 end the key in "-1000-ff-v1".
std::string PreviewKey(const id::ID& file, int64_t size, int64_t mtime) {
  return file.String() + "-" + Hex(size) + "-" + Hex(mtime) + "-v1";
}

// Scales to a width of 320 and rounds down to an even height from 2 to 640: 1920 x 800 gives 133,
// then 132. Unknown dimensions give 180. The 64-bit product keeps large heights from overflowing.
int PreviewTileHeight(int width, int height) {
  int64_t h = width > 0 && height > 0 ? int64_t{320} * height / width : 180;
  h = std::min<int64_t>(h, 640);
  h -= h % 2;
  return static_cast<int>(std::max<int64_t>(h, 2));
}

PreviewStore::PreviewStore(std::shared_ptr<const PreviewGenerator> gen, PreviewOptions o)
    : gen_(std::move(gen)), o_(std::move(o)) {
  if (o_.max_total <= 0) o_.max_total = kDefaultMaxTotal;
}

Result<std::shared_ptr<PreviewStore>> NewPreviewStore(std::shared_ptr<const PreviewGenerator> gen, PreviewOptions o) {
  if (Status s = MkdirAll(o.dir, 0700); !s) return Fail(Errorf("transcoding: %w", s.error()));
  std::error_code ec;
  // Clears work folders left by a run that ended in mid-generation. This would also remove the
  // work of another store running on the same folder, so a folder must have one store at a time.
  for (fs::directory_iterator it(o.dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename().string().ends_with(kPart)) RemoveAll(it->path().string());
  }
  if (ec) return Fail(Errorf("transcoding: %w", quillmere::Error::PathErrno("list", o.dir, ec.value())));
  return std::make_shared<PreviewStore>(std::move(gen), std::move(o));
}

std::string PreviewStore::KeyDir(const std::string& key) const { return path::JoinPath(o_.dir, key); }

std::optional<PreviewLayout> PreviewStore::Layout(const id::ID& file, int64_t size, int64_t mtime) const {
  const std::string manifest = path::JoinPath(KeyDir(PreviewKey(file, size, mtime)), std::string(kManifest));
  int fd = ::open(manifest.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string body;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    // The size is tested before the append, so a manifest can pass the limit by at most one buffer
    // before it is refused.
    if (n < 0 || body.size() > 65536) {
      ::close(fd);
      return std::nullopt;
    }
    body.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  nlohmann::json j = nlohmann::json::parse(body, nullptr, false);
  if (j.is_discarded()) return std::nullopt;
  Result<PreviewLayout> l = PreviewLayoutFromJSON(j);
  if (!l || l->sheets <= 0) return std::nullopt;
  return *l;
}

// Sheets count from 1. The number is checked against the manifest only; the sheet file itself is
// not looked up.
std::pair<std::string, bool> PreviewStore::SheetPath(const id::ID& file, int64_t size, int64_t mtime,
                                                     int64_t n) const {
  std::optional<PreviewLayout> l = Layout(file, size, mtime);
  if (!l || n < 1 || n > l->sheets) return {"", false};
  return {SheetFile(file, size, mtime, n), true};
}

std::string PreviewStore::SheetFile(const id::ID& file, int64_t size, int64_t mtime, int64_t n) const {
  return path::JoinPath(KeyDir(PreviewKey(file, size, mtime)), SheetName(n));
}

bool PreviewStore::Settled(const PreviewSource& src) const {
  const std::string key = PreviewKey(src.file_id, src.size, src.mtime);
  struct stat st {};
  if (::stat((KeyDir(key) + std::string(kFailed)).c_str(), &st) == 0) return true;
  return Layout(src.file_id, src.size, src.mtime).has_value();
}

Status PreviewStore::PutLayout(const id::ID& file, int64_t size, int64_t mtime, const PreviewLayout& l) {
  const std::string dir = KeyDir(PreviewKey(file, size, mtime));
  TRY(MakeDir(dir));
  const std::string manifest = path::JoinPath(dir, std::string(kManifest));
  // Written under another name and then renamed, so Layout cannot read a half-written manifest.
  TRY(WriteFile(manifest + ".tmp", ToJSON(l).dump(), 0600));
  if (::rename((manifest + ".tmp").c_str(), manifest.c_str()) != 0) {
    return Fail(quillmere::Error::PathErrno("rename", manifest, errno));
  }
  return Ok();
}

bool PreviewStore::Take(const Context* ctx) {
  // Registered before the lock is taken: the callback runs at once for an ended context.
  DoneRegistration reg;
  if (ctx != nullptr) {
    // The callback takes mu_ before notifying; otherwise the wake-up could fall between a waiter's
    // test and its sleep, and be lost.
    reg = ctx->OnDone([this] {
      std::lock_guard l(mu_);
      cv_.notify_all();
    });
  }
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return !busy_ || (ctx != nullptr && ctx->Done()); });
  // The wait ends on a free slot or an ended context. A free slot wins even if the context has
  // ended, so false means the slot is still held by another.
  if (busy_) return false;
  busy_ = true;
  return true;
}

void PreviewStore::Give() {
  std::lock_guard lock(mu_);
  busy_ = false;
  cv_.notify_all();
}

Status PreviewStore::Generate(const Context& ctx, const PreviewSource& src) {
  // 1. One generation or purge at a time.
  if (!Take(&ctx)) return Fail(ctx.Err());
  // Declared before the cleanup object, so it is destroyed after it: the work folder is gone
  // before the next caller gets the slot.
  struct Slot {
    PreviewStore* s;
    ~Slot() { s->Give(); }
  } slot{this};
  // 2. The room the folder still has.
  const int64_t used = DirSize(o_.dir);
  if (used >= o_.max_total) return Fail(kErrNoPreviewRoom);
  // 3. A fresh work folder, removed on every way out.
  const std::string key = PreviewKey(src.file_id, src.size, src.mtime);
  const std::string work = KeyDir(key) + std::string(kPart);
  RemoveAll(work);
  TRY(MakeDir(work));
  struct Work {
    std::string dir;
    ~Work() { RemoveAll(dir); }
  } cleanup{work};
  // 4. At most two hours, and a cause when the room runs out.
  auto [outer, cancel_cause] = WithCancelCause(ctx);
  auto [gen_ctx, cancel] = WithTimeout(outer, kGenerationLimit);
  // 5. The room watch, ended with the generation.
  const int64_t room = std::min(o_.max_total - used, kMaxGenerationRoom);
  // Nothing from here to watch.join() may return early, because destroying a joinable thread ends
  // the program. The thread stops by itself once gen_ctx ends.
  std::thread watch([gen_ctx = gen_ctx, cancel_cause = cancel_cause, work, room] {
    while (!gen_ctx.WaitFor(kRoomEvery)) {
      if (DirSize(work) > room) {
        cancel_cause(kErrNoPreviewRoom);
        return;
      }
    }
  });
  // 6. The layout asked for: a picture every 10 s begun, 320 wide, 10 x 10 per sheet.
  PreviewLayout layout{.interval_ms = 10000,
                       .tile_width = 320,
                       .tile_height = PreviewTileHeight(src.width, src.height),
                       .columns = 10,
                       .rows = 10,
                       .frames = static_cast<int>(std::clamp<int64_t>((src.duration_ms + 9999) / 10000, -1, 1 << 30)),
                       .sheets = 0};
  // 7.
  Status made = gen_->GeneratePreviews(gen_ctx, src, layout, work);
  // Read before cancel(), which would make Done() true in every case.
  const bool ended = gen_ctx.Done();
  // Must come before the join: the watch sleeps on gen_ctx and would otherwise hold this call
  // until the time limit.
  cancel();
  watch.join();
  // outer.Cause() is read after this call, so the room check below counts on the first cause being
  // kept.
  cancel_cause(quillmere::Error());
  const auto mark_failed = [&] {
    if (WriteFile(KeyDir(key) + std::string(kFailed), "", 0600)) {
      o_.logger.Info("previews: file unreadable, not tried again", logging::String("key", key));
    }
  };
  if (!made) {
    if (Is(outer.Cause(), kErrNoPreviewRoom)) return Fail(kErrNoPreviewRoom);
    // Only the engine's own verdict marks the file: a library folder or file that could not
    // be opened this time (a disk going offline, too many open files) is tried again.
    if (Is(made.error(), kErrUnreadable) && !IsUnopened(made.error()) && !ended) mark_failed();
    return made;
  }
  // 8 and 9. The sheets present without a gap from the first.
  int n = 0;
  // Stops at the first gap: with sheets 1, 2 and 4 present, n is 2.
  for (struct stat st {}; ::stat(path::JoinPath(work, SheetName(n + 1)).c_str(), &st) == 0;) ++n;
  if (n == 0) {
    mark_failed();
    return Fail(Errorf("%w: no preview came out", kErrUnreadable));
  }
  // 10 to 12.
  layout.sheets = n;
  // A two-hour film asks for 720 frames; if only 5 sheets came out, the manifest says 500.
  layout.frames = std::min(n * layout.columns * layout.rows, layout.frames);
  TRY(WriteFile(path::JoinPath(work, std::string(kManifest)), ToJSON(layout).dump(), 0600));
  // A rename cannot replace a folder that has content, so an older set goes first. Layout finds
  // nothing in the moment between.
  RemoveAll(KeyDir(key));
  if (::rename(work.c_str(), KeyDir(key).c_str()) != 0) {
    return Fail(Errorf("transcoding: %w", quillmere::Error::PathErrno("rename", work, errno)));
  }
  return Ok();
}

Status PreviewStore::Purge(const std::unordered_set<std::string>& keep) {
  Take(nullptr);
  struct Slot {
    PreviewStore* s;
    ~Slot() { s->Give(); }
  } slot{this};
  std::error_code ec;
  std::vector<std::string> drop;
  for (fs::directory_iterator it(o_.dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    std::string key = name;
    // A marker is judged by the key it belongs to, so it stays as long as that key is kept. A
    // ".part" name is not shortened and so is dropped unless listed itself; holding the slot means
    // no generation is using it.
    if (name.size() > kFailed.size() && name.ends_with(kFailed)) key.resize(name.size() - kFailed.size());
    if (!keep.contains(key)) drop.push_back(it->path().string());
  }
  if (ec) return Fail(Errorf("transcoding: %w", quillmere::Error::PathErrno("list", o_.dir, ec.value())));
  // Paths were collected first so that the folder does not change while it is being listed. A
  // failed removal is not reported.
  for (const std::string& p : drop) RemoveAll(p);
  return Ok();
}

}  // namespace quillmere::transcoding
