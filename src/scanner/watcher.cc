/*
 * Turns inotify events below the watched folders into one report per source once its changes
 * settle. Notifier holds the kernel descriptors and maps them to paths; Wait returns what was
 * queued. Watcher::Run loops on one task: it waits until the next deadline, gives each event to
 * Handle, which marks the owning source dirty, lets Fire report the settled sources, and rereads
 * the source list through Refresh. A folder enters dirs_ once its watch is added, and the map
 * names its owner. An overflow loses events, so Restart rebuilds the watches and marks the sources
 * it adds.
 */
#include "scanner/watcher.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>

#include "base/format.h"
#include "base/path.h"
#include "scanner/scanner.h"
#include "storage/root.h"

namespace quillmere::scanner {

const Error kErrTooManyDirs = Error::Fixed("too many folders to watch");

// The notifier.

Result<std::unique_ptr<Notifier>> Notifier::New() {
  int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return Fail(Errorf("inotify: %w", Error::Errno(errno)));
  int wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake < 0) {
    int err = errno;
    ::close(fd);
    return Fail(Errorf("inotify: %w", Error::Errno(err)));
  }
  return std::unique_ptr<Notifier>(new Notifier(fd, wake));
}

Notifier::~Notifier() {
  ::close(fd_);
  ::close(wake_);
}

Status Notifier::Add(const std::string& dir) {
  // Names coming and going are watched, writes to a file's content are not, so a long copy does
  // not by itself keep its source busy.
  constexpr uint32_t kMask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF |
                             IN_ONLYDIR | IN_DONT_FOLLOW;
  int wd = ::inotify_add_watch(fd_, dir.c_str(), kMask);
  if (wd < 0) return Fail(Error::PathErrno("inotify_add_watch", dir, errno));
  dirs_[wd] = dir;
  wds_[dir] = wd;
  return Ok();
}

void Notifier::Remove(const std::string& dir) {
  auto it = wds_.find(dir);
  if (it == wds_.end()) return;
  ::inotify_rm_watch(fd_, it->second);
  // Once this mapping is gone, Wait skips events still queued for the descriptor, among them the
  // IN_IGNORED that inotify_rm_watch itself causes.
  dirs_.erase(it->second);
  wds_.erase(it);
}

Result<Notifier::Batch> Notifier::Wait(const Context& ctx, Duration d) {
  Batch out;
  auto reg = ctx.OnDone([this] {
    uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
  });
  // Tested after the registration: a context that ended earlier is seen here, and one that ends
  // later writes the eventfd, which makes poll return.
  if (ctx.Done()) return out;
  pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
  int ms = static_cast<int>(std::max<int64_t>(0, std::chrono::duration_cast<milliseconds>(d).count()));
  int n = ::poll(fds, 2, ms);
  if (n < 0) {
    if (errno == EINTR) return out;
    return Fail(Errorf("inotify: poll: %w", Error::Errno(errno)));
  }
  alignas(inotify_event) std::array<char, 65536> buf;
  // The descriptor does not block, so the queue is read until EAGAIN; after a timeout the first
  // read ends the loop and the batch is empty.
  for (;;) {
    ssize_t got = ::read(fd_, buf.data(), buf.size());
    if (got < 0) {
      if (errno == EAGAIN || errno == EINTR) break;
      return Fail(Errorf("inotify: read: %w", Error::Errno(errno)));
    }
    for (ssize_t off = 0; off < got;) {
      const auto* e = reinterpret_cast<const inotify_event*>(buf.data() + off);
      // Records vary in length: len counts the padded name after the fixed header and is 0 for an
      // event on the watched folder itself.
      off += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
      // An overflow record carries descriptor -1, so it must be tested before the lookup, which
      // would skip it.
      if (e->mask & IN_Q_OVERFLOW) {
        out.overflow = true;
        continue;
      }
      auto dir = dirs_.find(e->wd);
      if (dir == dirs_.end()) continue;
      std::string p = e->len > 0 ? path::JoinPath(dir->second, e->name) : dir->second;
      Op op = Op::kOther;
      if (e->mask & (IN_CREATE | IN_MOVED_TO)) op = Op::kCreate;
      else if (e->mask & (IN_DELETE | IN_DELETE_SELF)) op = Op::kRemove;
      else if (e->mask & (IN_MOVED_FROM | IN_MOVE_SELF)) op = Op::kRename;
      if (e->mask & IN_IGNORED) {  // the kernel dropped the watch (folder gone)
        wds_.erase(dir->second);
        dirs_.erase(dir);
        continue;
      }
      out.events.push_back({std::move(p), op});
    }
  }
  return out;
}

// The watcher.

Watcher::Watcher(WatcherOptions o) : o_(std::move(o)) {
  if (o_.quiet <= Duration{0}) o_.quiet = seconds(20);
  if (o_.max_wait <= Duration{0}) o_.max_wait = seconds(120);
  if (o_.refresh <= Duration{0}) o_.refresh = seconds(60);
  if (o_.max_dirs <= 0) o_.max_dirs = 20000;
  if (!o_.now) o_.now = [] { return Now(); };
  log_ = o_.log;
}

Status Watcher::Run(const Context& ctx) {
  // 1.
  if (!fw_) {
    Result<std::unique_ptr<Notifier>> fw = Notifier::New();
    if (!fw) {
      log_.Warn(ctx, "file watching unavailable: new files appear at the daily scan or a manual one",
                logging::Err(fw.error()));
      ctx.Wait();
      return Ok();
    }
    fw_ = std::move(*fw);
  }
  // 2 and 3.
  Refresh(ctx);
  using Clock = std::chrono::steady_clock;
  // With a quiet time of 20 s the check runs every 5 s, so a source is reported about 20 to 25 s
  // after its last event. The 10 ms floor keeps a tiny quiet time from spinning the loop.
  const Duration fire_every = std::max<Duration>(o_.quiet / 4, milliseconds(10));
  Clock::time_point next_fire = Clock::now() + fire_every, next_refresh = Clock::now() + o_.refresh;
  // 4.
  while (!ctx.Done()) {
    Clock::time_point now = Clock::now();
    Duration wait = std::min(next_fire, next_refresh) - now;
    Result<Notifier::Batch> batch = fw_->Wait(ctx, std::max(wait, Duration{0}));
    if (!batch) {
      log_.Warn(ctx, "file watching", logging::Err(batch.error()));
      if (!ctx.WaitFor(fire_every)) break;  // a failing notifier is not spun on
    } else if (batch->overflow) {
      Restart(ctx);
    } else {
      for (const Notifier::Event& e : batch->events) Handle(e.path, e.op);
    }
    now = Clock::now();
    if (now >= next_fire) {
      Fire(ctx, o_.now());
      next_fire = now + fire_every;
    }
    if (now >= next_refresh) {
      Refresh(ctx);
      next_refresh = now + o_.refresh;
    }
  }
  // 5.
  fw_.reset();
  return Ok();
}

void Watcher::Refresh(const Context& ctx) {
  // 1.
  Result<std::vector<WatchedSource>> listed = o_.sources(ctx);
  if (!listed) {
    if (!ctx.Done()) log_.Warn(ctx, "file watching: reading the sources", logging::Err(listed.error()));
    return;
  }
  // 2.
  std::set<id::ID> seen;
  for (const WatchedSource& s : *listed) {
    seen.insert(s.id);
    // A refused source stays refused until it leaves the list, so its tree is not walked again at
    // each refresh.
    if (refused_.contains(s.id)) continue;
    auto root = dirs_.find(s.root);
    if (root != dirs_.end() && root->second == s.id) continue;
    roots_[s.id] = s.root;
    if (Status st = AddTree(s.root, s.id); !st) {
      Refuse(s.id, st.error());
    } else {
      // Files may have arrived before the watches did, so a newly added source counts as changed.
      Mark(s.id);
    }
  }
  // 3 and 4.
  std::vector<id::ID> gone;
  for (const auto& [id, root] : roots_) {
    if (!seen.contains(id)) gone.push_back(id);
  }
  for (const id::ID& id : gone) {
    Forget(id);
    dirty_.erase(id);
  }
  std::erase_if(refused_, [&](const id::ID& id) { return !seen.contains(id); });
}

void Watcher::Restart(const Context& ctx) {
  std::vector<id::ID> watched;
  for (const auto& [id, root] : roots_) watched.push_back(id);
  for (const id::ID& id : watched) Forget(id);
  Refresh(ctx);
}

Status Watcher::AddTree(const std::string& folder, const id::ID& source) {
  // A starting folder that cannot be read adds no watch, and that is not a failure.
  Result<storage::Root> root = storage::OpenRoot(folder);
  if (!root) return Ok();
  Status walked = root->GetFS().WalkDir(".", [&](std::string_view rel, const storage::DirEntry& e,
                                                 const Error& err) -> Status {
    if (err) return e.IsDir() && rel != "." ? Fail(storage::kErrSkipDir) : Ok();
    if (!e.IsDir()) return Ok();
    // The starting folder is exempt, which is why Handle tests the name of a new folder before
    // calling AddTree.
    if (rel != "." && IgnoredDir(e.name)) return Fail(storage::kErrSkipDir);
    std::string dir = rel == "." ? folder : path::JoinPath(folder, rel);
    if (dirs_.contains(dir)) return Ok();
    if (static_cast<int>(dirs_.size()) >= o_.max_dirs) return Fail(kErrTooManyDirs);
    if (Status st = fw_->Add(dir); !st) {
      int n = ErrnoOf(st.error());
      // The folder vanished or may not be read, so it alone is left out. Other errors, such as
      // ENOSPC at the kernel's watch limit, end the walk and make the caller refuse the whole
      // source.
      if (n == ENOENT || n == EACCES || n == ENOTDIR || n == EPERM) return Fail(storage::kErrSkipDir);
      return st;
    }
    dirs_[dir] = source;
    return Ok();
  });
  (void)root->Close();
  return walked;
}

void Watcher::Refuse(const id::ID& source, const Error& err) {
  auto root = roots_.find(source);
  log_.Warn("this source is not watched: new files appear at the daily scan or a manual one",
            logging::String("root", root == roots_.end() ? "" : root->second), logging::Err(err));
  // Comes after the log line, which still needs the root, and removes the watches that a
  // broken-off walk had added.
  Forget(source);
  refused_.insert(source);
}

void Watcher::Forget(const id::ID& source) {
  for (auto it = dirs_.begin(); it != dirs_.end();) {
    if (it->second == source) {
      if (fw_) fw_->Remove(it->first);
      it = dirs_.erase(it);
    } else {
      ++it;
    }
  }
  roots_.erase(source);
}

void Watcher::Mark(const id::ID& source) {
  Time now = o_.now();
  auto [it, fresh] = dirty_.try_emplace(source, Span{now, now});
  if (!fresh) it->second.last = now;
}

void Watcher::Handle(const std::string& p, Notifier::Op op) {
  if (op == Notifier::Op::kOther) return;
  const std::string name = path::Base(p);
  auto watched = dirs_.find(p);
  // 2. A creation, or anything of a path that is not a watched folder.
  if (op == Notifier::Op::kCreate || watched == dirs_.end()) {
    auto parent = dirs_.find(path::Dir(p));
    if (parent == dirs_.end()) return;
    const id::ID source = parent->second;
    if (op == Notifier::Op::kCreate) {
      struct stat st {};
      // lstat does not follow links, so a link to a folder is judged by its name like a file, as
      // is a path that is already gone again.
      if (::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        if (IgnoredDir(name)) return;
        if (Status added = AddTree(p, source); !added) {
          Refuse(source, added.error());
        } else {
          Mark(source);
        }
        return;
      }
    }
    if (Indexable(name)) Mark(source);
    return;
  }
  // 3. A watched folder went away: its watches and those of every folder below it.
  const id::ID source = watched->second;
  const std::string below = p + "/";
  if (fw_) fw_->Remove(p);
  dirs_.erase(watched);
  // The trailing slash keeps siblings out: for /m/a the walk starts at /m/a/, past /m/a-b because
  // '-' sorts before '/', and stops at the first path without that prefix.
  for (auto it = dirs_.lower_bound(below); it != dirs_.end() && it->first.starts_with(below);) {
    if (fw_) fw_->Remove(it->first);
    it = dirs_.erase(it);
  }
  if (roots_.contains(source)) Mark(source);
}

void Watcher::Fire(const Context& ctx, Time now) {
  std::vector<id::ID> due;
  for (const auto& [id, span] : dirty_) {
    // With the defaults, events every 10 s never leave 20 s of quiet, so max_wait reports the
    // source once 120 s have passed since the first of them.
    if (now - span.last >= o_.quiet || now - span.first >= o_.max_wait) due.push_back(id);
  }
  for (const id::ID& id : due) {
    dirty_.erase(id);
    if (o_.changed) o_.changed(ctx, id);
  }
}

}  // namespace quillmere::scanner
