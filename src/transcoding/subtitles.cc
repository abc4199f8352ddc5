/*
 * Serves single subtitle streams of a file as text and keeps the finished ones on disk. Read
 * returns a finished file at once; otherwise it joins or starts a background job, waits briefly
 * and hands out the cues written so far, flagged as incomplete. The job passes through Extract and
 * Run, which wait for a free slot, let the engine write into a work folder and rename the results
 * into place. mu_ guards the running jobs and remembered failures, slots_mu_ the slots, and each
 * job has its own lock for its outcome. After a success the least recently used files are evicted
 * when the folder is too large.
 */
#include "transcoding/subtitles.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/files.h"
#include "base/format.h"

namespace quillmere::transcoding {

namespace {

// Includes the stream that was asked for.
constexpr size_t kMaxGroup = 16;
constexpr size_t kMaxFailures = 1000;
constexpr Duration kRefresh = hours(1);

// None means the file could not be opened or read. An empty file gives an empty string.
std::optional<std::string> ReadWhole(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return std::nullopt;
  std::stringstream b;
  b << f.rdbuf();
  if (f.bad()) return std::nullopt;
  return b.str();
}

// Errors are dropped: a path that does not exist is fine, and if a work folder could not be
// removed, the mkdir in Run reports it.
void RemoveTree(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

Time MTimeOf(const struct stat& st) {
  return Time(std::chrono::duration_cast<Duration>(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                   std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

}  // namespace

// Shared by the extraction task and the readers waiting on it. The part path is set under mu_
// before another reader can find the job and does not change afterwards; done and err are guarded
// by m.
struct SubtitleCache::Job {
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  quillmere::Error err;
  std::string part;  // the file the engine writes for this stream
};

struct SubtitleCache::Member {
  SubtitleSource src;
  std::string key;
  std::shared_ptr<Job> job;
};

// Size and time are part of the key, so a changed file gets new entries and old text is not served
// for it. Size 4096, mtime 255 and stream 2 give "<id>-1000-ff-2-v1".
std::string SubtitleCache::Key(const SubtitleSource& src) {
  return Sprintf("%s-%x-%x-%d-%s", src.file_id.String(), src.size, src.mtime, src.stream, "v1");
}

SubtitleCache::SubtitleCache(std::shared_ptr<const SubtitleExtractor> ex, SubtitleOptions o)
    : ex_(std::move(ex)), o_(std::move(o)) {
  // Null when the extractor cannot do several streams in one run; groups then hold just the asked
  // stream. The plain pointer stays valid because ex_ owns the object.
  group_ex_ = dynamic_cast<const SubtitleGroupExtractor*>(ex_.get());
  if (o_.max_runs <= 0) o_.max_runs = 2;
  if (o_.max_total <= 0) o_.max_total = int64_t{1} << 30;
  if (o_.timeout <= Duration{0}) o_.timeout = hours(2);
  if (o_.wait <= Duration{0}) o_.wait = seconds(3);
  if (o_.retry_after <= Duration{0}) o_.retry_after = minutes(10);
  if (!o_.now) o_.now = Now;
  // Must follow the defaulting of max_runs, or there could be no slot at all.
  free_slots_ = o_.max_runs;
  auto [ctx, cancel] = WithCancel(Context());
  ctx_ = ctx;
  cancel_ = cancel;
}

SubtitleCache::~SubtitleCache() { Shutdown(); }

Result<std::shared_ptr<SubtitleCache>> NewSubtitleCache(std::shared_ptr<const SubtitleExtractor> ex,
                                                        SubtitleOptions o) {
  if (Status st = MkdirAll(o.dir, 0700); !st) return Fail(Errorf("transcoding: %w", st.error()));
  if (::chmod(o.dir.c_str(), 0700) != 0) return Fail(Errorf("transcoding: %w", quillmere::Error::PathErrno("chmod", o.dir, errno)));
  DIR* d = ::opendir(o.dir.c_str());
  if (!d) return Fail(Errorf("transcoding: %w", quillmere::Error::PathErrno("open", o.dir, errno)));
  std::vector<std::string> leftovers;
  // Work files left by a process that ended midway are collected first and removed once the
  // listing is closed. Finished files stay.
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name.ends_with(".part") || name.ends_with(".job")) leftovers.push_back(o.dir + "/" + std::string(name));
  }
  ::closedir(d);
  for (const std::string& p : leftovers) RemoveTree(p);
  return std::make_shared<SubtitleCache>(std::move(ex), std::move(o));
}

std::optional<std::string> SubtitleCache::ReadFinal(const std::string& path) {
  std::optional<std::string> body = ReadWhole(path);
  if (!body) return std::nullopt;
  struct stat st {};
  Time now = o_.now();
  // Reading counts as use for the eviction, refreshed at most once an hour.
  if (::stat(path.c_str(), &st) == 0 && now - MTimeOf(st) > kRefresh) {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
    struct timespec ts[2] = {{ns / 1000000000, ns % 1000000000}, {ns / 1000000000, ns % 1000000000}};
    (void)::utimensat(AT_FDCWD, path.c_str(), ts, 0);
  }
  return body;
}

// Builds the set of streams to extract in one run. Call it with mu_ held, as it reads and fills
// jobs_. The asked stream is always at the front, which Run and Extract rely on. Others are
// skipped when repeated, already being made, recently failed or finished.
std::vector<SubtitleCache::Member> SubtitleCache::GroupOf(const SubtitleSource& src, const std::string& key,
                                                          std::shared_ptr<Job> job) {
  std::vector<Member> group{{src, key, std::move(job)}};
  if (group_ex_) {
    Time now = o_.now();
    for (int other : src.others) {
      if (other == src.stream || group.size() >= kMaxGroup) continue;
      if (std::any_of(group.begin(), group.end(), [&](const Member& m) { return m.src.stream == other; })) continue;
      SubtitleSource s = src;
      s.stream = other;
      s.others.clear();
      std::string k = Key(s);
      if (jobs_.contains(k)) continue;
      if (auto f = failed_.find(k); f != failed_.end() && now - f->second.at < o_.retry_after) continue;
      if (::access(Final(k).c_str(), F_OK) == 0) continue;
      auto j = std::make_shared<Job>();
      // Registered at once, so a Read for this stream joins the run instead of starting its own.
      jobs_[k] = j;
      group.push_back({std::move(s), std::move(k), std::move(j)});
    }
  }
  // Run builds the same folder name from the front member's key; the two must agree, or the
  // renames would not find the parts.
  std::string folder = o_.dir + "/" + key + ".job";
  for (Member& m : group) m.job->part = folder + "/" + m.key + ".part";
  return group;
}

Result<SubtitleData> SubtitleCache::Read(const Context& ctx, const SubtitleSource& src) {
  const std::string key = Key(src);
  const std::string final_path = Final(key);
  if (std::optional<std::string> body = ReadFinal(final_path)) return SubtitleData{std::move(*body), true};
  std::shared_ptr<Job> job;
  {
    std::lock_guard lock(mu_);
    if (auto it = jobs_.find(key); it != jobs_.end()) {
      job = it->second;
    } else {
      // Checked again under the lock: the job may have finished since the first look. Extract
      // renames the file before it removes the job, so no job and no file really means not made.
      if (std::optional<std::string> body = ReadFinal(final_path)) return SubtitleData{std::move(*body), true};
      if (auto f = failed_.find(key); f != failed_.end()) {
        // Within retry_after the remembered error is returned without a new run, so a broken
        // stream does not occupy the engine on each request.
        if (o_.now() - f->second.at < o_.retry_after) return Fail(f->second.err);
        failed_.erase(f);
      }
      if (ctx_.Done()) return Fail(ctx_.Err());
      job = std::make_shared<Job>();
      jobs_[key] = job;
      std::vector<Member> group = GroupOf(src, key, job);
      tasks_.Go([this, group = std::move(group)]() mutable { Extract(std::move(group)); });
    }
  }
  // Taking the job's lock before notifying ensures the wake-up cannot fall between the waiter's
  // check and its sleep.
  auto reg = ctx.OnDone([&job] {
    std::lock_guard g(job->m);
    job->cv.notify_all();
  });
  std::unique_lock l(job->m);
  bool ended = job->cv.wait_for(l, o_.wait, [&] { return job->done || ctx.Done(); });
  if (ended && job->done) {
    quillmere::Error err = job->err;
    l.unlock();
    if (err) return Fail(err);
    // The job succeeded, but the file can be gone again by now, for instance through Evict.
    if (std::optional<std::string> body = ReadFinal(final_path)) return SubtitleData{std::move(*body), true};
    return Fail(kErrConversionFailed);
  }
  l.unlock();
  if (ctx.Done()) return Fail(ctx.Err());
  // The whole cues written so far.
  std::optional<std::string> part = ReadWhole(job->part);
  if (part) {
    // A blank line ends a cue, so the text is cut after the last one and a half-written cue is
    // held back: "WEBVTT\n\nA\n\nB" becomes "WEBVTT\n\nA\n\n".
    if (size_t at = part->rfind("\n\n"); at != std::string::npos) return SubtitleData{part->substr(0, at + 2), false};
  }
  // Nothing usable yet: a valid document without cues, flagged as incomplete so the caller can ask
  // again.
  return SubtitleData{"WEBVTT\n\n", false};
}

// Waits for a slot, runs the engine and publishes the results. The guards below undo things on
// each way out, in reverse order: the work folder goes first, the slot is given back last.
Status SubtitleCache::Run(const std::vector<Member>& group) {
  {
    auto reg = ctx_.OnDone([this] {
      std::lock_guard g(slots_mu_);
      slots_cv_.notify_all();
    });
    std::unique_lock l(slots_mu_);
    slots_cv_.wait(l, [&] { return free_slots_ > 0 || ctx_.Done(); });
    if (free_slots_ <= 0) return Fail(ctx_.Err());
    --free_slots_;
  }
  struct Slot {
    SubtitleCache* c;
    ~Slot() {
      std::lock_guard g(c->slots_mu_);
      ++c->free_slots_;
      c->slots_cv_.notify_one();
    }
  } slot{this};
  auto [ctx, cancel] = WithTimeout(ctx_, o_.timeout);
  struct Cancel {
    CancelFunc& f;
    ~Cancel() { f(); }
  } cancel_run{cancel};
  const std::string folder = o_.dir + "/" + group.front().key + ".job";
  // A folder left from an earlier run would make mkdir fail.
  RemoveTree(folder);
  if (::mkdir(folder.c_str(), 0700) != 0) {
    return Fail(Errorf("%w: %v", kErrConversionFailed, quillmere::Error::PathErrno("mkdir", folder, errno)));
  }
  struct Remove {
    const std::string& f;
    ~Remove() { RemoveTree(f); }
  } remove{folder};
  if (group.size() == 1) {
    TRY(ex_->ExtractSubtitle(ctx, group.front().src, folder, group.front().key + ".part"));
  } else {
    std::vector<int> streams;
    std::vector<std::string> names;
    for (const Member& m : group) {
      streams.push_back(m.src.stream);
      names.push_back(m.key + ".part");
    }
    TRY(group_ex_->ExtractSubtitles(ctx, group.front().src, streams, folder, names));
  }
  // An engine stopped by the timeout or by shutdown may have written only part of the text, so
  // nothing is published even if it reported success.
  if (ctx.Done()) return Fail(Errorf("%w: %v", kErrConversionFailed, ctx.Err()));
  for (const Member& m : group) {
    // The work folder lies inside the cache folder, so the rename puts the whole file in place in
    // one step and readers never see half of it as finished.
    if (::rename(m.job->part.c_str(), Final(m.key).c_str()) != 0) {
      return Fail(Errorf("%w: %v", kErrConversionFailed, quillmere::Error::PathErrno("rename", m.job->part, errno)));
    }
  }
  return Ok();
}

void SubtitleCache::Extract(std::vector<Member> group) {
  // The front member gets the outcome of its solo retry, if there was one; the others get that of
  // the group run.
  Status first = Run(group);
  Status result = first;
  if (!first && group.size() > 1 && !ctx_.Done()) {
    // A stream that broke the group's run must not keep the asked one from being served.
    result = Run({group.front()});
  }
  {
    std::lock_guard lock(mu_);
    for (const Member& m : group) jobs_.erase(m.key);
    // Only the asked stream's failure is remembered. The others may have failed because of it and
    // can be tried on their own. A shutdown is not held against the stream.
    if (!result && !ctx_.Done()) {
      if (failed_.size() >= kMaxFailures) failed_.clear();
      failed_[group.front().key] = Failure{o_.now(), result.error()};
    }
  }
  for (size_t i = 0; i < group.size(); ++i) {
    const Status& st = i == 0 ? result : first;
    std::lock_guard g(group[i].job->m);
    group[i].job->err = st ? quillmere::Error() : st.error();
    group[i].job->done = true;
    group[i].job->cv.notify_all();
  }
  if (result) Evict();
}

// Removes the files with the oldest modification time, which ReadFinal refreshes on use, until the
// rest fits. With a 1024 MiB limit and 600, 300 and 200 MiB from oldest to newest, removing the
// first leaves 500 and ends the loop.
void SubtitleCache::Evict() {
  struct Entry {
    std::string path;
    int64_t size;
    Time mtime;
  };
  std::vector<Entry> files;
  int64_t total = 0;
  DIR* d = ::opendir(o_.dir.c_str());
  if (!d) return;
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (!name.ends_with(".vtt")) continue;
    std::string path = o_.dir + "/" + std::string(name);
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) continue;
    files.push_back({path, static_cast<int64_t>(st.st_size), MTimeOf(st)});
    total += st.st_size;
  }
  ::closedir(d);
  std::sort(files.begin(), files.end(), [](const Entry& a, const Entry& b) { return a.mtime < b.mtime; });
  for (const Entry& f : files) {
    if (total <= o_.max_total) break;
    // A file that is already gone frees its space just the same.
    if (::unlink(f.path.c_str()) == 0 || errno == ENOENT) {
      total -= f.size;
    } else {
      o_.logger.Warn("transcoding: subtitle not removed", logging::Err(quillmere::Error::PathErrno("remove", f.path, errno)));
    }
  }
}

// Cancelling wakes tasks waiting for a slot and ends the contexts of running ones. The wait is
// needed because the tasks use this object.
void SubtitleCache::Shutdown() {
  cancel_();
  tasks_.Wait();
}

}  // namespace quillmere::transcoding
