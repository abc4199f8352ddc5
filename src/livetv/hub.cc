#include "livetv/hub.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <system_error>

#include <re2/re2.h>

#include "base/files.h"
#include "base/format.h"
#include "base/path.h"

namespace quillmere::livetv {

struct StreamHub::Stream {
  std::string key;
  std::string group;
  std::string dir;
  std::shared_ptr<StreamProcess> proc;  // under mu_; null until started (and for ever if it was not)
  Context ready;                  // ends once the start has ended, well or badly
  CancelFunc close_ready;
  Error err;                      // written before ready ends, read after
  Time last_used{};               // under mu_
  bool Started() const { return ready.Done(); }
};

namespace {

// The files of a stream, matched whole.
const RE2& FileName() {
  static const RE2 re(R"(index\.m3u8|seg\d{1,6}\.ts)");
  return re;
}

// A stream's folder may be removed by its stop and by its watcher at the same time: the
// one that meets a file the other just removed gives up with "no such file", and when
// both do the empty folder stays. Going on until the folder is gone settles it.
void RemoveDir(const std::string& dir) {
  for (int tries = 0; tries < 8; tries++) {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    if (ec != std::errc::no_such_file_or_directory) return;
  }
}

}  // namespace

std::string SafeError(const Error& err) {
  if (!err) return "";
  static const RE2 kURL(R"([a-zA-Z][a-zA-Z0-9+.-]*://\S+)");
  std::string text = err.Message();
  RE2::GlobalReplace(&text, kURL, "<url>");
  return text;
}

Result<std::shared_ptr<StreamHub>> NewHub(std::string root, std::shared_ptr<Runner> runner, int max,
                                          logging::Logger log, HubOptions opts) {
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
  if (ec) return Fail(Errorf("livetv: clean stream dir: %w", Error::PathErrno("remove", root, ec.value())));
  if (Status s = MkdirAll(root, 0700); !s) return Fail(Errorf("livetv: stream dir: %w", s.error()));
  if (!opts.now) opts.now = [] { return Now(); };
  if (opts.idle <= Duration::zero()) opts.idle = seconds(45);
  if (opts.start_timeout <= Duration::zero()) opts.start_timeout = seconds(20);
  if (opts.poll <= Duration::zero()) opts.poll = milliseconds(150);
  std::shared_ptr<StreamHub> hub(new StreamHub(std::move(root), std::move(runner), max, std::move(log), opts));
  if (opts.reap_every > Duration::zero()) {
    auto [ctx, cancel] = WithCancel(Context());
    hub->stop_reaper_ = cancel;
    StreamHub* h = hub.get();
    hub->reaper_ = std::thread([h, ctx, every = opts.reap_every] {
      while (!ctx.WaitFor(every)) h->Reap();
    });
  }
  return hub;
}

StreamHub::StreamHub(std::string root, std::shared_ptr<Runner> runner, int max, logging::Logger log, HubOptions opts)
    : root_(std::move(root)), runner_(std::move(runner)), log_(std::move(log)), opts_(std::move(opts)), max_(max) {}

StreamHub::~StreamHub() {
  Close();
  // A task may start another (a start its watcher): join until none is left.
  for (;;) {
    std::vector<Task> tasks;
    {
      std::lock_guard lock(tasks_mu_);
      tasks.swap(tasks_);
    }
    if (tasks.empty()) break;
    for (Task& t : tasks) t.thread.join();
  }
}

void StreamHub::Go(std::function<void()> work) {
  std::lock_guard lock(tasks_mu_);
  // Finished tasks are joined as new ones start, so that the list stays short.
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    if (it->done->load()) {
      it->thread.join();
      it = tasks_.erase(it);
    } else {
      ++it;
    }
  }
  auto done = std::make_shared<std::atomic<bool>>(false);
  tasks_.push_back(Task{std::thread([work = std::move(work), done] {
                          work();
                          done->store(true);
                        }),
                        done});
}

void StreamHub::SetMax(int n) {
  std::lock_guard lock(mu_);
  max_ = n;
}

int StreamHub::Active() {
  std::lock_guard lock(mu_);
  return static_cast<int>(streams_.size());
}

std::shared_ptr<StreamHub::Stream> StreamHub::TakeIdlest(const std::function<bool(const Stream&)>& among) {
  const Time limit = opts_.now() - kReleaseIdle;
  std::shared_ptr<Stream> best;
  for (const auto& [key, s] : streams_) {
    if (!among(*s) || !s->Started() || s->last_used >= limit) continue;
    if (!best || s->last_used < best->last_used) best = s;
  }
  if (best) {
    streams_.erase(best->key);
    log_.Info("live stream released for a new channel", logging::String("stream", best->key));
  }
  return best;
}

Status StreamHub::OpenSpec(const Context& ctx, const std::string& key, const std::string& group, int max,
                           const StreamSpec& spec) {
  std::shared_ptr<Stream> s;
  std::vector<std::shared_ptr<Stream>> released;
  {
    std::lock_guard lock(mu_);
    if (closed_) return Fail(kErrUnavailable);
    if (auto it = streams_.find(key); it != streams_.end()) {
      s = it->second;
    } else {
      if (max < 0) max = max_;
      if (max > 0) {
        int count = 0;
        for (const auto& [k, other] : streams_) count += other->group == group ? 1 : 0;
        if (count >= max) {
          if (auto r = TakeIdlest([&](const Stream& o) { return o.group == group; })) {
            released.push_back(std::move(r));
            --count;
          }
        }
        if (count >= max) {
          for (auto& r : released) Go([this, r] { StopStream(r); });
          return Fail(kErrTunerBusy);
        }
      }
      if (static_cast<int>(streams_.size()) >= kMaxStreams) {
        std::shared_ptr<Stream> r = TakeIdlest([](const Stream&) { return true; });
        if (!r) {
          for (auto& x : released) Go([this, x] { StopStream(x); });
          return Fail(kErrTunerBusy);
        }
        released.push_back(std::move(r));
      }
      s = std::make_shared<Stream>();
      s->key = key;
      s->group = group;
      s->dir = path::JoinPath(root_, key);
      auto [ready, close_ready] = WithCancel(Context());
      s->ready = ready;
      s->close_ready = close_ready;
      s->last_used = opts_.now();
      streams_[key] = s;
      StreamSpec copy = spec;
      copy.dir = s->dir;
      Go([this, s, copy] { StartStream(s, copy); });
    }
    s->last_used = opts_.now();
  }
  for (auto& r : released) Go([this, r] { StopStream(r); });
  // Whichever comes first: the end of the start, or the caller going away.
  if (!s->ready.Done()) {
    auto [either, cancel] = WithCancel(ctx);
    DoneRegistration reg = s->ready.OnDone(cancel);
    either.Wait();
    cancel();
  }
  if (!s->ready.Done()) return Fail(ctx.Err() ? ctx.Err() : kCanceled);
  if (s->err) return Fail(s->err);
  return Ok();
}

void StreamHub::StartStream(std::shared_ptr<Stream> s, StreamSpec spec) {
  if (Status made = MkdirAll(s->dir, 0700); !made) return FailStream(s, made.error());
  Result<std::shared_ptr<StreamProcess>> proc = runner_->Start(Context(), spec);
  if (!proc) {
    log_.Warn("live stream did not start", logging::String("stream", s->key),
              logging::String("error", SafeError(proc.error())));
    return FailStream(s, kErrStreamFailed);
  }
  std::shared_ptr<StreamProcess> p = *proc;
  {
    std::lock_guard lock(mu_);
    s->proc = p;
  }
  const Time deadline = Now() + opts_.start_timeout;
  const std::string playlist = path::JoinPath(s->dir, "index.m3u8");
  const Context done = p->Done();
  for (;;) {
    struct stat st;
    if (::stat(playlist.c_str(), &st) == 0) {
      s->close_ready();
      Go([this, s] { Watch(s); });
      return;
    }
    if (done.Done()) {
      log_.Warn("live stream ended before its first segment", logging::String("stream", s->key),
                logging::String("error", SafeError(p->Err())));
      return FailStream(s, kErrStreamFailed);
    }
    if (Now() >= deadline) {
      p->Stop();
      log_.Warn("live stream start timed out: no data from the source (firewall?)", logging::String("stream", s->key));
      return FailStream(s, kErrStreamNoData);
    }
    (void)done.WaitFor(std::min(opts_.poll, deadline - Now()));
  }
}

void StreamHub::FailStream(const std::shared_ptr<Stream>& s, Error err) {
  // The folder goes while the failed stream still holds its key: a caller who opens the
  // key again at once must not see its new stream's folder removed under it.
  RemoveDir(s->dir);
  {
    std::lock_guard lock(mu_);
    if (auto it = streams_.find(s->key); it != streams_.end() && it->second == s) streams_.erase(it);
  }
  s->err = std::move(err);
  s->close_ready();
}

void StreamHub::Watch(std::shared_ptr<Stream> s) {
  std::shared_ptr<StreamProcess> p;
  {
    std::lock_guard lock(mu_);
    p = s->proc;
  }
  p->Done().Wait();
  bool mine = false;
  {
    std::lock_guard lock(mu_);
    if (auto it = streams_.find(s->key); it != streams_.end() && it->second == s) {
      streams_.erase(it);
      mine = true;
    }
  }
  if (mine) log_.Info("live stream ended", logging::String("stream", s->key), logging::String("error", SafeError(p->Err())));
  RemoveDir(s->dir);
}

void StreamHub::StopStream(const std::shared_ptr<Stream>& s) {
  s->ready.Wait();
  std::shared_ptr<StreamProcess> p;
  {
    std::lock_guard lock(mu_);
    p = s->proc;
  }
  if (p) p->Stop();
  RemoveDir(s->dir);
}

Result<storage::File> StreamHub::File(const std::string& key, const std::string& name) {
  if (!RE2::FullMatch(name, FileName())) return Fail(kErrNotFound);
  std::shared_ptr<Stream> s;
  {
    std::lock_guard lock(mu_);
    auto it = streams_.find(key);
    if (it == streams_.end()) return Fail(kErrNotFound);
    s = it->second;
    s->last_used = opts_.now();
  }
  if (!s->ready.Done()) return Fail(kErrNotFound);
  if (s->err) return Fail(s->err);
  const std::string p = path::JoinPath(s->dir, name);
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    if (errno == ENOENT) return Fail(kErrNotFound);
    return Fail(Error::PathErrno("open", p, errno));
  }
  return storage::File(fd, name);
}

void StreamHub::StopWhere(const std::function<bool(std::string_view group)>& pred) {
  std::vector<std::shared_ptr<Stream>> out;
  {
    std::lock_guard lock(mu_);
    for (auto it = streams_.begin(); it != streams_.end();) {
      if (pred(it->second->group)) {
        out.push_back(it->second);
        it = streams_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (const auto& s : out) StopStream(s);
}

void StreamHub::StopKey(const std::string& key) {
  std::shared_ptr<Stream> s;
  {
    std::lock_guard lock(mu_);
    auto it = streams_.find(key);
    if (it == streams_.end()) return;
    s = it->second;
    streams_.erase(it);
  }
  StopStream(s);
}

void StreamHub::StopAll() {
  std::map<std::string, std::shared_ptr<Stream>> all;
  {
    std::lock_guard lock(mu_);
    all.swap(streams_);
  }
  for (const auto& [key, s] : all) StopStream(s);
}

void StreamHub::Reap() {
  const Time now = opts_.now();
  std::vector<std::shared_ptr<Stream>> idle;
  {
    std::lock_guard lock(mu_);
    for (auto it = streams_.begin(); it != streams_.end();) {
      if (it->second->Started() && now - it->second->last_used > opts_.idle) {
        idle.push_back(it->second);
        it = streams_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (const auto& s : idle) {
    log_.Info("live stream idle, stopping", logging::String("stream", s->key));
    StopStream(s);
  }
}

void StreamHub::Close() {
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
  }
  if (stop_reaper_) stop_reaper_();
  if (reaper_.joinable()) reaper_.join();
  StopAll();
}

}  // namespace quillmere::livetv
