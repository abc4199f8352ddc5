/*
 * Fills the page cache ahead of readers on slow disks, with one detached worker thread per device.
 * Follow and Track ask SlowOf about the path, duplicate the descriptor and hand a Follower to Add,
 * which puts it on the Disk of its device and starts a worker if that device has none. The worker
 * loops in Run: PickWork drops ended followers and chooses the next chunk, Run reads it and
 * discards the bytes. Reader and the stop functions talk to the worker only through the atomics of
 * the Follower. State::mu guards the maps and counters, and Stop uses the count of running threads
 * to wait for them all.
 */
#include "platform/readahead/readahead.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "base/strings.h"
#include "platform/fsinfo/fsinfo.h"
#include "storage/root.h"

namespace quillmere::readahead {

namespace {

constexpr int64_t kDefaultChunk = 16 << 20;
constexpr int64_t kDefaultBudget = 256 << 20;
constexpr Duration kDefaultIdle = minutes(2);
constexpr Duration kSlowCacheFor = minutes(10);
constexpr Duration kWakeEvery = seconds(30);
constexpr Duration kPoll = milliseconds(500);
// Run tells its two kinds of wait apart by comparing with this value, so it must stay different
// from kPoll.
constexpr Duration kBusyPause = seconds(2);
constexpr size_t kMaxCached = 1000;
constexpr int64_t kStretchAlign = 65536;
constexpr int64_t kWakeHead = 1 << 20;
constexpr int64_t kWakeProbe = 4096;
// Best-effort class (2) at its lowest level (7), for the calling thread.
constexpr int kIoprioWhoProcess = 1;
constexpr int kIoprioLowestBestEffort = (2 << 13) | 7;

// The read must be positional: the descriptor shares its file offset with the reader's, and a
// plain read would move the reader. A short count, or 0 at the end of the file, is returned as it
// is.
Result<size_t> Pread(int fd, void* buf, size_t n, int64_t off) {
  for (;;) {
    ssize_t r = ::pread(fd, buf, n, off);
    if (r >= 0) return static_cast<size_t>(r);
    if (errno != EINTR) return Fail(Error::Errno(errno));
  }
}

}  // namespace

struct Follower {
  int fd = -1;  // duplicate of the reader's descriptor; the worker's alone, closed on drop
  // Taken once in Add and only lowered later, when a read finds the end early; growth of the file
  // is not noticed.
  int64_t size = 0;
  // Gives the reader's offset; a negative value means unknown, and PickWork then passes the
  // follower over.
  std::function<int64_t()> pos;
  int64_t from = 0;  // worker only
  int64_t done = 0;  // worker only
  // Stays -1 until the first successful Read, so a tracked file that nobody has read yet causes no
  // read-ahead.
  std::atomic<int64_t> at{-1};
  std::atomic<int64_t> seen{0};  // Unix nanoseconds; 0 never expires
  std::atomic<bool> stopped{false};
  std::string key;
  int64_t read = 0;  // worker only

  ~Follower() {
    if (fd >= 0) ::close(fd);
  }
};

struct Disk {
  dev_t dev = 0;
  std::vector<std::shared_ptr<Follower>> followers;  // guarded by State::mu
  size_t next = 0;                                   // worker only
  // The wake-up signal: at most one pending.
  std::mutex kick_mu;
  std::condition_variable kick_cv;
  bool kicked = false;

  void Kick() {
    {
      std::lock_guard<std::mutex> l(kick_mu);
      kicked = true;
    }
    kick_cv.notify_one();
  }
};

struct SlowEntry {
  bool slow;
  Time at;
};

struct State {
  Options o;
  std::mutex mu;
  std::map<dev_t, std::shared_ptr<Disk>> disks;
  std::map<std::string, std::shared_ptr<Follower>, std::less<>> tracked;
  std::map<std::string, SlowEntry> slow;
  std::map<std::string, Time> woken;
  // Followers on the lists of all disks, including stopped ones that their worker has not dropped
  // yet.
  int active = 0;
  std::atomic<int64_t> bytes{0};

  // Workers and wake-ups running, and whether Close was called; guarded by mu.
  int running = 0;
  bool closing = false;
  std::condition_variable ended;

  Time Now() const { return o.now ? o.now() : quillmere::Now(); }
  Result<size_t> ReadAt(int fd, void* buf, size_t n, int64_t off) const {
    return o.read_at ? o.read_at(fd, buf, n, off) : Pread(fd, buf, n, off);
  }
};

// Owned by the copies of the Manager alone. Threads and Readers hold State instead, so the last
// Manager to go runs this destructor even while workers are still busy.
struct Manager::Core {
  std::shared_ptr<State> st;
  ~Core() { Stop(*st); }
  static void Stop(State& st) {
    std::vector<std::shared_ptr<Disk>> disks;
    std::unique_lock<std::mutex> l(st.mu);
    st.closing = true;
    for (auto& [dev, d] : st.disks) {
      for (auto& f : d->followers) f->stopped = true;
      disks.push_back(d);
    }
    // A worker in its busy pause holds kick_mu and then takes mu, so kicking with mu held could
    // deadlock.
    l.unlock();
    for (auto& d : disks) d->Kick();
    l.lock();
    // A read in progress is not interrupted: the wait lasts until each worker and wake-up has
    // finished its current read and left.
    st.ended.wait(l, [&] { return st.running == 0; });
  }
};

namespace detail {

// The budget is split evenly, but never below two chunks. With 256 MiB and 16 MiB chunks, 4 active
// followers get 64 MiB each, while 16 would get 16 MiB and are raised to 32 MiB.
int64_t Window(int64_t budget, int64_t chunk, int active) {
  int64_t w = budget / std::max(active, 1);
  return std::max(w, 2 * chunk);
}

// A full 16 MiB chunk may take 4 seconds, and a 1 MiB tail a quarter of a second, before the
// device counts as busy.
bool Busy(int64_t length, Duration took) {
  // length bytes at 4 MiB per second.
  Duration expected = nanoseconds(static_cast<int64_t>(static_cast<double>(length) * 1e9 / 4194304.0));
  return took > expected;
}

bool SlowDisk(const std::string& path) {
  Result<fsinfo::Info> info = fsinfo::Detect(path);
  // Storage that cannot be identified counts as fast, so its files are not followed.
  if (!info) return false;
  if (info->kind == fsinfo::Kind::kNetwork) return true;
  return fsinfo::Slow(info->drive);
}

}  // namespace detail

namespace {

int64_t UnixNanos(Time t) { return t.time_since_epoch().count(); }

// Sets the calling thread's I/O scheduling to the lowest best-effort level, so that the
// device's real readers always come first.
void LowerPriority() {
  ::pthread_setname_np(::pthread_self(), "qm-readahead");
  ::syscall(SYS_ioprio_set, kIoprioWhoProcess, 0, kIoprioLowestBestEffort);
}

// Has three outcomes: with fl set, read at off; without fl but with go_on, nothing is due and the
// worker waits; without go_on, the disk has no followers left and the worker ends.
struct Pick {
  std::shared_ptr<Follower> fl;
  int64_t off = 0;
  bool go_on = true;
};

Pick PickWork(State& st, const std::shared_ptr<Disk>& d) {
  Time now = st.Now();
  std::vector<std::shared_ptr<Follower>> ended;
  std::vector<std::shared_ptr<Follower>> list;
  {
    std::lock_guard<std::mutex> l(st.mu);
    std::vector<std::shared_ptr<Follower>> keep;
    for (auto& f : d->followers) {
      int64_t seen = f->seen.load();
      // Expiry only sets the stopped flag, so idle followers leave by the same path as those
      // stopped by a caller, by Close or by a read error.
      if (seen != 0 && UnixNanos(now) - seen > st.o.idle.count()) f->stopped = true;
      if (!f->stopped.load()) {
        keep.push_back(f);
        continue;
      }
      st.active--;
      if (!f->key.empty()) {
        auto it = st.tracked.find(f->key);
        // Track may already have given the key to a newer follower, whose entry must stay.
        if (it != st.tracked.end() && it->second == f) st.tracked.erase(it);
      }
      ended.push_back(f);
    }
    d->followers = std::move(keep);
    if (d->followers.empty()) {
      // The disk leaves the map under the same lock that found it empty. Add therefore either
      // joins before this check and keeps the worker alive, or finds no disk and starts a new
      // worker.
      auto it = st.disks.find(d->dev);
      if (it != st.disks.end() && it->second == d) st.disks.erase(it);
    } else {
      list = d->followers;
    }
  }
  // Readers and stop functions may keep the Follower alive long after this, so the descriptor is
  // closed now and set to -1 to keep the destructor from closing it again.
  for (auto& f : ended) {
    ::close(std::exchange(f->fd, -1));
    st.o.logger.Debug("read-ahead ended", logging::Uint64("device", static_cast<uint64_t>(d->dev)),
                      logging::Int64("bytes", f->read));
  }
  if (list.empty()) return Pick{nullptr, 0, false};

  int64_t window;
  {
    // Computed after the drops above, so the share of an ended follower passes to the others at
    // once, on whichever disk they are.
    std::lock_guard<std::mutex> l(st.mu);
    window = detail::Window(st.o.budget, st.o.chunk, st.active);
  }
  size_t n = list.size();
  // Round robin: with three followers and next at 2, the order is 2, 0, 1. The modulo also covers
  // a list that has shrunk since the last pick.
  size_t start = d->next % n;
  for (size_t i = 0; i < n; ++i) {
    size_t idx = (start + i) % n;
    Follower& f = *list[idx];
    int64_t p = f.pos();
    if (p < 0) continue;
    if (p < f.from || p > f.done) {
      // The reader jumped: start a new stretch at its position.
      f.from = f.done = p - p % kStretchAlign;
    }
    // Only the start of a chunk has to lie inside the window, so its end may pass the window by
    // less than one chunk.
    if (f.done < f.size && f.done < p + window) {
      d->next = idx + 1;
      return Pick{list[idx], f.done, true};
    }
  }
  return Pick{};
}

void Run(std::shared_ptr<State> st, std::shared_ptr<Disk> d) {
  LowerPriority();
  std::vector<char> buf(static_cast<size_t>(st->o.chunk));
  for (;;) {
    Pick p = PickWork(*st, d);
    if (!p.go_on) break;
    Duration wait = kPoll;
    if (p.fl) {
      Follower& f = *p.fl;
      int64_t len = std::min<int64_t>(st->o.chunk, f.size - p.off);
      auto t0 = std::chrono::steady_clock::now();
      Result<size_t> r = st->ReadAt(f.fd, buf.data(), static_cast<size_t>(len), p.off);
      Duration took = std::chrono::steady_clock::now() - t0;
      if (!r) {
        // PickWork closes and drops the follower on the next round.
        f.stopped = true;
      } else if (*r == 0 && len > 0) {
        // The file is shorter than when following began: nothing more to read there.
        f.size = p.off;
      } else if (*r > 0 && p.off == f.done) {
        f.done += static_cast<int64_t>(*r);
        f.read += static_cast<int64_t>(*r);
        st->bytes += static_cast<int64_t>(*r);
      }
      // Measured against the length asked for, not the length received.
      if (len > 0 && detail::Busy(len, took)) {
        wait = kBusyPause;  // the device is busy: its readers come first
      } else {
        continue;
      }
    }
    std::unique_lock<std::mutex> l(d->kick_mu);
    // A pause after a slow read is not cut short by a new follower, only by Close.
    if (wait == kBusyPause) {
      d->kick_cv.wait_for(l, wait, [&] {
        std::lock_guard<std::mutex> g(st->mu);
        return st->closing;
      });
    } else {
      d->kick_cv.wait_for(l, wait, [&] { return d->kicked; });
      // Cleared only after an ordinary wait, so a kick that arrives during a read or a busy pause
      // stays pending and cuts the next ordinary wait short.
      d->kicked = false;
    }
  }
  std::lock_guard<std::mutex> l(st->mu);
  st->running--;
  st->ended.notify_all();
}

// Duplicates a descriptor with close-on-exec; it shares the file offset of the original.
int Dup(const storage::File& f) {
  if (!f.IsOpen()) return -1;
  return ::fcntl(f.Fd(), F_DUPFD_CLOEXEC, 0);
}

// Starts following on the disk of the duplicate; false (duplicate closed) when refused.
bool Add(const std::shared_ptr<State>& st, const std::shared_ptr<Follower>& f, int dup) {
  struct stat s {};
  if (::fstat(dup, &s) != 0 || !S_ISREG(s.st_mode)) {
    ::close(dup);
    return false;
  }
  f->fd = dup;
  f->size = s.st_size;
  dev_t dev = s.st_dev;
  std::shared_ptr<Disk> d;
  {
    std::lock_guard<std::mutex> l(st->mu);
    // Checked under the lock that Stop holds to set it, so no follower can join after Stop has
    // marked the existing ones.
    if (st->closing) {
      ::close(std::exchange(f->fd, -1));
      return false;
    }
    auto it = st->disks.find(dev);
    if (it != st->disks.end()) {
      d = it->second;
    } else {
      d = std::make_shared<Disk>();
      d->dev = dev;
      st->disks[dev] = d;
      // Counted before the thread starts, so that Stop also waits for a worker that has not begun
      // to run.
      st->running++;
      std::thread(Run, st, d).detach();
    }
    d->followers.push_back(f);
    st->active++;
  }
  d->Kick();
  return true;
}

// The lock is released while o.slow runs, so a slow check holds up no one else. Two callers may
// then check the same path at once, and the later answer is kept.
bool SlowOf(State& st, const std::string& path) {
  Time now = st.Now();
  {
    std::lock_guard<std::mutex> l(st.mu);
    auto it = st.slow.find(path);
    if (it != st.slow.end() && now - it->second.at < kSlowCacheFor) return it->second.slow;
  }
  bool slow = st.o.slow(path);
  std::lock_guard<std::mutex> l(st.mu);
  // Past the limit the whole cache is emptied rather than trimmed; the cost is only that paths are
  // checked again.
  if (st.slow.size() > kMaxCached) st.slow.clear();
  st.slow[path] = SlowEntry{slow, now};
  return slow;
}

void WakeFile(State& st, const std::string& root, const std::string& rel) {
  Result<storage::Root> r = storage::OpenRoot(root);
  if (!r) return;
  Result<storage::File> f = r->Open(rel);
  if (!f) return;
  Result<struct stat> s = f->Stat();
  if (!s) return;
  std::vector<char> buf(kWakeHead);
  (void)st.ReadAt(f->Fd(), buf.data(), buf.size(), 0);
  int64_t half = s->st_size / 2;
  half -= half % kWakeProbe;
  // For a file of 10,000,000 bytes the probe is at 4,997,120, half the size rounded down to 4096.
  // Up to 2 MiB the middle is not beyond the head just read, and the probe is skipped.
  if (half > kWakeHead) (void)st.ReadAt(f->Fd(), buf.data(), kWakeProbe, half);
}

}  // namespace

Manager New(Options o) {
  if (o.chunk <= 0) o.chunk = kDefaultChunk;
  if (o.budget <= 0) o.budget = kDefaultBudget;
  // Must come after the chunk default, which it builds on: a 200 MiB chunk raises the default
  // budget to 400 MiB.
  if (o.budget < 2 * o.chunk) o.budget = 2 * o.chunk;
  if (o.idle <= Duration::zero()) o.idle = kDefaultIdle;
  if (!o.slow) o.slow = detail::SlowDisk;
  Manager m;
  m.core_ = std::make_shared<Manager::Core>();
  m.core_->st = std::make_shared<State>();
  m.core_->st->o = std::move(o);
  return m;
}

// Closing is final for all copies of the Manager: later calls of Follow, Track and Wake start
// nothing, while Slow still answers.
void Manager::Close() const {
  if (core_) Core::Stop(*core_->st);
}

bool Manager::Slow(const std::string& path) const { return core_ && SlowOf(*core_->st, path); }

int64_t Manager::ReadAhead() const { return core_ ? core_->st->bytes.load() : 0; }

std::function<void()> Manager::Follow(const std::string& path, const storage::File& f) const {
  auto nothing = [] {};
  if (!core_ || !SlowOf(*core_->st, path)) return nothing;
  int dup = Dup(f);
  if (dup < 0) return nothing;
  auto fl = std::make_shared<Follower>();
  // Asking for the current offset does not move it. Only the worker calls this, and it is also the
  // one that closes the descriptor.
  fl->pos = [fd = dup] {
    off_t p = ::lseek(fd, 0, SEEK_CUR);
    return p < 0 ? int64_t{-1} : static_cast<int64_t>(p);
  };
  if (!Add(core_->st, fl, dup)) return nothing;
  // Only sets the flag; the worker drops the follower at its next pick. Such a follower has no
  // idle limit, so discarding this function uncalled leaves it in place until Close or a failed
  // read.
  return [fl] { fl->stopped = true; };
}

Reader Manager::Track(std::string_view key, const std::string& path, storage::File& f) const {
  if (!core_ || !SlowOf(*core_->st, path)) return Reader(&f, nullptr, nullptr);
  const std::shared_ptr<State>& st = core_->st;
  std::string k(key);
  {
    std::lock_guard<std::mutex> l(st->mu);
    auto it = st->tracked.find(k);
    if (it != st->tracked.end() && !it->second->stopped) return Reader(&f, it->second, st);
  }
  int dup = Dup(f);
  if (dup < 0) return Reader(&f, nullptr, nullptr);
  auto fl = std::make_shared<Follower>();
  fl->key = k;
  // The idle time runs from here even if no Read ever comes; left at 0, the follower would never
  // expire.
  fl->seen = UnixNanos(st->Now());
  Follower* raw = fl.get();
  // A raw pointer, because a shared one held by the follower's own function would form a cycle and
  // keep it alive forever.
  fl->pos = [raw] { return raw->at.load(); };
  std::shared_ptr<Follower> use;
  {
    std::lock_guard<std::mutex> l(st->mu);
    auto it = st->tracked.find(k);
    // Looked up again because another Track with this key may have registered while the lock was
    // free for Dup; the later caller joins that follower and gives up its own duplicate.
    if (it != st->tracked.end() && !it->second->stopped) {
      use = it->second;
    } else {
      st->tracked[k] = fl;
    }
  }
  if (use) {
    ::close(dup);
    return Reader(&f, use, st);
  }
  if (!Add(st, fl, dup)) {
    std::lock_guard<std::mutex> l(st->mu);
    auto it = st->tracked.find(k);
    if (it != st->tracked.end() && it->second == fl) st->tracked.erase(it);
    return Reader(&f, nullptr, nullptr);
  }
  return Reader(&f, fl, st);
}

void Manager::Wake(const std::string& root, std::string_view rel) const {
  if (!core_) return;
  if (rel == "." || !strings::ValidUTF8(rel) || !storage::ValidPath(rel)) return;
  std::shared_ptr<State> st = core_->st;
  if (!SlowOf(*st, root)) return;
  {
    Time now = st->Now();
    std::lock_guard<std::mutex> l(st->mu);
    if (st->closing) return;
    auto it = st->woken.find(root);
    if (it != st->woken.end() && now - it->second < kWakeEvery) return;
    if (st->woken.size() > kMaxCached) st->woken.clear();
    // Recorded before the read begins, so calls arriving meanwhile are held back, and a failed
    // wake-up counts too. Calls at 0, 20 and 31 seconds run, skip and run.
    st->woken[root] = now;
    st->running++;
  }
  // The thread may outlive the caller's strings and the call itself, so it owns copies of both
  // names and a share of State.
  std::thread([st, root, r = std::string(rel)] {
    WakeFile(*st, root, r);
    std::lock_guard<std::mutex> l(st->mu);
    st->running--;
    st->ended.notify_all();
  }).detach();
}

Result<size_t> Reader::Read(void* buf, size_t n) {
  Result<size_t> r = f_->Read(buf, n);
  if (r && fl_) {
    off_ += static_cast<int64_t>(*r);
    // With several readers on one key, the last one to read sets the position.
    fl_->at = off_;
    fl_->seen = UnixNanos(st_->Now());
  }
  return r;
}

Result<int64_t> Reader::Seek(int64_t off, int whence) {
  Result<int64_t> r = f_->Seek(off, whence);
  // The follower learns the new offset only from the next Read, so a seek to the end and back to
  // find the length does not restart the stretch.
  if (r) off_ = *r;
  return r;
}

Inspect Inspect::Of(const Manager& m) {
  Inspect i;
  if (!m.core_) return i;
  State& st = *m.core_->st;
  // One lock for all counts, so they agree with each other; the slow and woken counts include
  // entries past their time.
  std::lock_guard<std::mutex> l(st.mu);
  i.disks = static_cast<int>(st.disks.size());
  i.active = st.active;
  i.tracked = static_cast<int>(st.tracked.size());
  i.slow_cached = static_cast<int>(st.slow.size());
  i.woken = static_cast<int>(st.woken.size());
  i.options = st.o;
  return i;
}

}  // namespace quillmere::readahead
