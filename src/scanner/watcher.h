// The folder watcher: every folder of the watched sources gets an inotify watch; events are
// gathered per source, and a source quiet for a while (or busy for too long) is reported as
// changed, which the composition root answers with an incremental scan. The watcher never
// reads files, never writes the database and never scans by itself.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "base/time.h"
#include "platform/id/id.h"
#include "platform/logging/logger.h"

namespace quillmere::scanner {

// The file-change notifier over inotify: one watch per folder, events by path.
class Notifier {
 public:
  enum class Op { kCreate, kRemove, kRename, kOther };
  struct Event {
    std::string path;
    Op op = Op::kOther;
  };
  struct Batch {
    std::vector<Event> events;
    bool overflow = false;  // the kernel dropped events
  };

  static Result<std::unique_ptr<Notifier>> New();
  ~Notifier();
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

  // A watch on a folder (not following a link); the errno error when it fails.
  Status Add(const std::string& dir);
  void Remove(const std::string& dir);
  // Waits at most d for events (or ctx's end); an empty batch when none came.
  Result<Batch> Wait(const Context& ctx, Duration d);

 private:
  Notifier(int fd, int wake) : fd_(fd), wake_(wake) {}
  int fd_;
  int wake_;  // an eventfd written when the waiting context ends
  std::unordered_map<int, std::string> dirs_;  // watch descriptor -> folder
  std::unordered_map<std::string, int> wds_;
};

struct WatchedSource {
  id::ID id;
  std::string root;
};

struct WatcherOptions {
  std::function<Result<std::vector<WatchedSource>>(const Context&)> sources;  // the sources to watch now
  std::function<void(const Context&, const id::ID&)> changed;  // a source's changes have settled
  Duration quiet{0};     // reported when quiet this long; default 20 s
  Duration max_wait{0};  // reported at the latest this long after its first event; default 120 s
  Duration refresh{0};   // the sources are read again this often; default 60 s
  int max_dirs = 0;      // folders watched at once, all sources together; default 20000
  logging::Logger log;
  std::function<Time()> now;  // default: the system clock
};

class Watcher {
 public:
  explicit Watcher(WatcherOptions o);

  // Watches until ctx ends; never fails (without inotify it logs and waits).
  Status Run(const Context& ctx);

  // The steps of Run, on its own task only; public for tests with a notifier of their own.
  void Use(std::unique_ptr<Notifier> fw) { fw_ = std::move(fw); }
  void Refresh(const Context& ctx);
  void Restart(const Context& ctx);
  void Handle(const std::string& path, Notifier::Op op);
  void Fire(const Context& ctx, Time now);
  size_t WatchedDirs() const { return dirs_.size(); }
  bool Dirty(const id::ID& source) const { return dirty_.contains(source); }
  bool Refused(const id::ID& source) const { return refused_.contains(source); }

 private:
  struct Span {
    Time first{};
    Time last{};
  };
  Status AddTree(const std::string& folder, const id::ID& source);
  void Refuse(const id::ID& source, const Error& err);
  void Forget(const id::ID& source);
  void Mark(const id::ID& source);

  WatcherOptions o_;
  logging::Logger log_;
  std::unique_ptr<Notifier> fw_;
  std::map<std::string, id::ID> dirs_;  // ordered: a folder's subfolders follow it
  std::unordered_map<id::ID, std::string> roots_;
  std::set<id::ID> refused_;
  std::unordered_map<id::ID, Span> dirty_;
};

// The error of a source with more folders than the watcher may watch.
extern const Error kErrTooManyDirs;  // "too many folders to watch"

}  // namespace quillmere::scanner
