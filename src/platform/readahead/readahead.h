// Read-ahead of media files on slow storage (network shares, spinning and USB drives).
//
// One worker per storage device reads, in large sequential chunks and at the lowest
// best-effort I/O priority, the part of each followed file that lies just ahead of its
// reader, within one memory budget shared by all followed files. The bytes are thrown away:
// reading them is what fills the kernel's page cache, where the reader then finds them.
//
//   readahead::Options o;
//   o.budget = int64_t{cfg.read_ahead_mib} << 20;
//   o.logger = log.With(logging::String("component", "readahead"));
//   readahead::Manager ra = readahead::New(o);
//   auto stop = ra.Follow(root_path, file);          // engine input handed to a child
//   readahead::Reader r = ra.Track(key, root_path, file);  // a file served to players
//   ra.Wake(root_path, "Films/Film.mkv");           // spin a sleeping disk up early
//
// A default-constructed Manager is absent: Slow is false, ReadAhead 0, Follow returns a stop
// function that does nothing, Track passes reads straight to the file, Wake does nothing.
// Every failure is silent: a file that cannot be followed is simply read as usual.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/time.h"
#include "platform/logging/logger.h"
#include "storage/file.h"

namespace quillmere::readahead {

struct Options {
  // Size of one read; 16 MiB when 0.
  int64_t chunk = 0;
  // How far ahead of their readers all followed files may be read together; 256 MiB when 0,
  // and at least 2 chunks.
  int64_t budget = 0;
  // A tracked file that nobody reads for this long is dropped; 2 minutes when 0.
  Duration idle{0};
  // Whether a path lies on slow storage; by default a network filesystem or a spinning or
  // USB drive.
  std::function<bool(const std::string& path)> slow;
  logging::Logger logger;

  // Seams for tests: the clock of idle times and caches, and the positional read of the
  // workers and of Wake (pread by default).
  std::function<Time()> now;
  std::function<Result<size_t>(int fd, void* buf, size_t n, int64_t off)> read_at;
};

struct State;
struct Follower;

// A reader of a tracked file: reads and seeks go to the file, and each read tells the shared
// follower where the reader is. When the file is not followed it is the file itself.
class Reader {
 public:
  Reader(storage::File* f, std::shared_ptr<Follower> fl, std::shared_ptr<State> st)
      : f_(f), fl_(std::move(fl)), st_(std::move(st)) {}
  Result<size_t> Read(void* buf, size_t n);
  Result<int64_t> Seek(int64_t off, int whence);
  storage::File& File() { return *f_; }
  // Whether reads are followed.
  bool Followed() const { return fl_ != nullptr; }

 private:
  storage::File* f_;
  std::shared_ptr<Follower> fl_;
  std::shared_ptr<State> st_;
  int64_t off_ = 0;
};

class Manager {
 public:
  // The absent manager.
  Manager() = default;
  explicit operator bool() const { return core_ != nullptr; }

  // Whether path lies on slow storage (answers cached for 10 minutes).
  bool Slow(const std::string& path) const;
  // Total bytes read ahead since start.
  int64_t ReadAhead() const;
  // Follows the reading of f, wherever its offset goes (also in another process that
  // inherited the descriptor), when path (the file or its library folder) is slow. The
  // returned function stops following; calling it again does nothing.
  std::function<void()> Follow(const std::string& path, const storage::File& f) const;
  // A reader of f whose reads are followed, shared by every reader tracked with the same
  // key (the range requests of one stream). f must outlive the reader.
  Reader Track(std::string_view key, const std::string& path, storage::File& f) const;
  // Reads the start and the middle of root/rel in the background, so that a sleeping disk
  // spins up before playback; at most once in 30 seconds per root.
  void Wake(const std::string& root, std::string_view rel) const;
  // Stops every follower and waits for the workers and wake-ups to end. Also done when the
  // last copy of the Manager goes.
  void Close() const;

 private:
  friend Manager New(Options o);
  friend struct Inspect;
  struct Core;
  std::shared_ptr<Core> core_;
};

// A Manager with the defaults applied; no worker runs until a file is followed.
Manager New(Options o);

// For tests: what a Manager holds now.
struct Inspect {
  int disks = 0;
  int active = 0;
  int tracked = 0;
  int slow_cached = 0;
  int woken = 0;
  Options options;
  static Inspect Of(const Manager& m);
};

namespace detail {
// How far ahead of its reader each followed file may be read.
int64_t Window(int64_t budget, int64_t chunk, int active);
// Whether a read of length bytes that took this long shows a busy device (under 4 MiB/s).
bool Busy(int64_t length, Duration took);
// The default judgement of slow storage: a network filesystem or a slow drive.
bool SlowDisk(const std::string& path);
}  // namespace detail

}  // namespace quillmere::readahead
