// The conversion job of a copy and the cleaning of the offline folder.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "base/files.h"
#include "base/format.h"
#include "base/path.h"
#include "base/strings.h"
#include "offline/internal.h"
#include "offline/offline.h"
#include "storage/storage.h"

namespace quillmere::offline {

namespace {

constexpr Duration kCleanEvery = hours(24);
// A partial output untouched this long belongs to no live run (a run lasts 12 hours at most).
constexpr Duration kPartialAge = hours(24);
// A copy that never got its job after this long never will.
constexpr Duration kUnqueuedAge = hours(1);

void RemoveAll(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

// The payload's copy and request; anything else is a permanent bad_payload.
Result<std::pair<id::ID, transcoding::ConvertSpec>> ReadPayload(const std::string& payload) {
  auto bad = [](const Error& e) { return Fail(jobs::Permanent("bad_payload", e)); };
  nlohmann::json j = nlohmann::json::parse(payload, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return bad(Error::New("offline: the payload is not a JSON object"));
  auto copy = j.find("copy");
  if (copy == j.end() || !copy->is_string()) return bad(Error::New("offline: the payload names no copy"));
  Result<id::ID> id = id::Decode("off", copy->get_ref<const std::string&>());
  if (!id) return bad(Errorf("offline: copy: %w", id.error()));
  auto spec = j.find("spec");
  if (spec == j.end()) return bad(Error::New("offline: the payload holds no conversion request"));
  Result<transcoding::ConvertSpec> s = transcoding::ConvertSpecFromJSON(*spec);
  if (!s) return bad(s.error());
  return std::make_pair(*id, std::move(*s));
}

}  // namespace

jobs::Handler Handler(std::shared_ptr<Store> store, std::string dir, std::shared_ptr<const Converter> converter,
                      std::function<Time()> now, FreeSpace free_space) {
  if (!now) now = [] { return Now(); };
  return [store = std::move(store), dir = std::move(dir), converter = std::move(converter), now = std::move(now),
          free_space = std::move(free_space)](const Context& ctx, const jobs::Lease& lease,
                                              const jobs::Progress& progress) -> Result<std::string> {
    // 1 and 2. The payload, and a copy removed before the run needs nothing.
    auto [copy, spec] = TRY(ReadPayload(lease.payload));
    if (!TRY(store->Exists(ctx, copy))) return std::string();
    // Marks are written even when the run is being stopped; their own errors are ignored.
    auto mark = [&](std::string_view word) { (void)store->MarkFailed(WithoutCancel(ctx), copy, word); };
    // An error that ends the last attempt leaves the copy failed rather than preparing for
    // ever (a stop of the server gives the attempt back, so it marks nothing).
    bool last = lease.attempt >= lease.max_attempts;
    auto failed = [&](const Error& e) -> Result<std::string> {
      if (last && !ctx.Done()) mark("conversion_failed");
      return Fail(e);
    };
    // 3. The folder.
    if (Status st = MkdirAll(dir, 0750); !st) return failed(st.error());
    if (::chmod(dir.c_str(), 0750) != 0) return failed(Error::PathErrno("chmod", dir, errno));
    // 4. Room.
    if (!RoomFor(free_space, dir, 0)) {
      mark("no_space");
      return Fail(jobs::Permanent("no_space", kErrNoSpace));
    }
    // 5. A fresh work folder, removed whatever the outcome.
    std::string stem = id::Encode("off", copy);
    std::string work = path::JoinPath(dir, stem + ".part");
    RemoveAll(work);
    if (::mkdir(work.c_str(), 0700) != 0) return failed(Error::PathErrno("mkdir", work, errno));
    struct RemoveWork {
      const std::string& path;
      ~RemoveWork() { RemoveAll(path); }
    } remove_work{work};
    // 6 and 7. The conversion: tried again while attempts remain, but for a source that
    // cannot be read.
    std::string part = stem + ".part.mp4";
    if (Status st = converter->Convert(ctx, spec, work, part, progress); !st) {
      if (ctx.Done()) return Fail(ctx.Err());
      if (!Is(st.error(), transcoding::kErrUnreadable) && !last) return Fail(st.error());
      mark("conversion_failed");
      return Fail(jobs::Permanent("conversion_failed", st.error()));
    }
    // 8. Into place.
    std::string final_path = path::JoinPath(dir, FileName(copy));
    std::string from = path::JoinPath(work, part);
    if (::rename(from.c_str(), final_path.c_str()) != 0) return failed(Error::PathErrno("rename", final_path, errno));
    struct stat st {};
    if (::stat(final_path.c_str(), &st) != 0) return failed(Error::PathErrno("stat", final_path, errno));
    // 9. Ready, unless the copy was removed meanwhile.
    Result<bool> exists = store->Exists(ctx, copy);
    if (!exists) return failed(exists.error());
    if (!*exists) {
      (void)::unlink(final_path.c_str());
      return std::string();
    }
    auto size = static_cast<int64_t>(st.st_size);
    if (Status m = store->MarkReady(ctx, copy, size, now()); !m) return failed(m.error());
    return Sprintf("{\"size_bytes\":%d}", size);
  };
}

void Service::Run(const Context& ctx) {
  Clean(ctx);
  while (!ctx.WaitFor(kCleanEvery)) Clean(ctx);
}

void Service::Clean(const Context& ctx) {
  Time now = o_.now();
  // Copies whose job ended without marking them (cancelled, dead-lettered, out of time)
  // fail, so that asking again makes a new copy.
  if (Result<int> n = o_.store->FailAbandoned(ctx, now - kUnqueuedAge); !n) {
    if (!ctx.Done()) o_.logger.Warn(ctx, "offline: failing abandoned copies", logging::Err(n.error()));
  } else if (*n > 0) {
    o_.logger.Info(ctx, "offline: copies whose conversion ended marked failed", logging::Int("copies", *n));
  }
  // The folder is listed before the copies are read: every entry listed then belongs to a
  // copy already known, and a copy asked meanwhile keeps its work folder.
  struct Entry {
    std::string name;
    bool dir = false;
  };
  std::vector<Entry> entries;
  {
    std::error_code ec;
    std::filesystem::directory_iterator it(o_.dir, ec);
    if (ec) return;
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
      if (ec) return;
      std::filesystem::file_status st = it->symlink_status(ec);
      if (ec) continue;
      entries.push_back({it->path().filename().string(), st.type() == std::filesystem::file_type::directory});
    }
    if (ec) return;
  }
  Result<std::unordered_set<id::ID>> ids = o_.store->IDs(ctx);
  if (!ids) return;
  for (const Entry& e : entries) {
    std::string_view stem = e.name;
    if (stem.ends_with(".mp4")) stem.remove_suffix(4);
    if (stem.ends_with(".part")) stem.remove_suffix(5);
    Result<id::ID> copy = id::Decode("off", stem);
    std::string path = path::JoinPath(o_.dir, e.name);
    bool partial = e.name.ends_with(".part.mp4") || (e.dir && e.name.ends_with(".part"));
    bool remove = !copy || !ids->contains(*copy);
    if (!remove && partial) {
      struct stat st {};
      Time at{};
      if (::lstat(path.c_str(), &st) == 0) at = detail::ModTimeOf(st);
      if (e.dir) {
        std::string out = path::JoinPath(path, std::string(stem) + ".part.mp4");
        if (::lstat(out.c_str(), &st) == 0) at = detail::ModTimeOf(st);
      }
      remove = now - at > kPartialAge;
    }
    if (!remove) continue;
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
    if (!ec) o_.logger.Info(ctx, "offline: stray file removed", logging::String("file", e.name));
  }
}

}  // namespace quillmere::offline
