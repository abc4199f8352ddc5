// Checksum passes: one thread of their own at idle priority, a throttled reader that drops
// what it read from the page cache and stands still while the server plays, and the decision
// that tells a replaced or rewritten file from silent corruption.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <thread>

#include <openssl/evp.h>

#include "base/format.h"
#include "base/strings.h"
#include "guardian/guardian.h"
#include "storage/root.h"

namespace quillmere::guardian {

namespace {

constexpr size_t kBufferBytes = size_t{4} << 20;
constexpr Duration kBusyEvery = seconds(2);
constexpr Duration kBusyWait = seconds(5);
constexpr Duration kWindow = seconds(10);
constexpr Duration kMismatchDue = hours(24 * 7);
constexpr Duration kUnreadableDue = hours(24);

// The idle I/O class (class 3, level 0) and niceness 19, for the calling thread only: the
// pass thread is the pass's own, so nothing else ever runs lowered.
void LowerPriority() {
  const pid_t tid = static_cast<pid_t>(::syscall(SYS_gettid));
  constexpr int kWhoProcess = 1;  // a thread id is a "process" to ioprio_set
  (void)::syscall(SYS_ioprio_set, kWhoProcess, tid, 0x6000);
  (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(tid), 19);
}

// What the pass read is of no use to anyone else: it must not evict what playback needs.
void DropCache(int fd, int64_t offset, int64_t length) {
  (void)::posix_fadvise(fd, offset, length, POSIX_FADV_DONTNEED);
}

bool IsZeroDigest(const Digest& d) {
  return d.size() == 32 && std::all_of(d.begin(), d.end(), [](uint8_t b) { return b == 0; });
}

std::string Hex(const Digest& d) { return Sprintf("%x", std::string(d.begin(), d.end())); }

bool Missing(const Error& err) {
  int e = ErrnoOf(err);
  return e == ENOENT || e == ENOTDIR;
}

bool Refused(const Error& err) {
  int e = ErrnoOf(err);
  return e == EACCES || e == EPERM;
}

int64_t Nanos(const struct timespec& ts) { return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec; }

}  // namespace

// The reader of one pass: the rate over windows of at most 10 s, the busy waits, and one
// 4 MiB buffer for the whole pass.
class Throttle {
 public:
  Throttle(Service& s, int64_t rate) : s_(s), rate_(rate) {}

  int64_t bytes() const { return bytes_; }
  Duration paused() const { return paused_; }

  Status Wait(const Context& ctx) {
    const Options& o = s_.o_;
    Time now = o.clock();
    if (!last_check_ || now - *last_check_ >= kBusyEvery) {
      busy_ = s_.IsBusy(ctx);
      last_check_ = now;
    }
    if (busy_) {
      Time began = now;
      s_.SetState([](PassState& st) { st.paused = true; });
      while (busy_) {
        if (Status st = o.sleep(ctx, kBusyWait); !st) {
          s_.SetState([](PassState& ps) { ps.paused = false; });
          return st;
        }
        busy_ = s_.IsBusy(ctx);
      }
      Time idle = o.clock();
      last_check_ = idle;
      paused_ += idle - began;
      // The time spent waiting is no credit for reading faster afterwards.
      window_start_.reset();
      window_bytes_ = 0;
      s_.SetState([](PassState& st) { st.paused = false; });
    }
    s_.SetState([n = bytes_](PassState& st) { st.read_bytes = n; });
    if (!window_start_) {
      window_start_ = o.clock();
      return Ok();
    }
    double should = static_cast<double>(window_bytes_) / static_cast<double>(rate_);
    Duration owed = Duration(static_cast<int64_t>(should * 1e9)) - (o.clock() - *window_start_);
    if (owed > Duration(0)) TRY(o.sleep(ctx, owed));
    if (o.clock() - *window_start_ > kWindow) {
      window_start_ = o.clock();
      window_bytes_ = 0;
    }
    return Ok();
  }

  // The SHA-256 of an open file from its current position to its end.
  Result<Digest> Sum(const Context& ctx, int fd) {
    if (buf_.empty()) buf_.resize(kBufferBytes);
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!md || EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) != 1) return Fail(Error::New("guardian: sha256"));
    int64_t offset = 0;
    while (true) {
      TRY(Wait(ctx));
      if (ctx.Done()) return Fail(ctx.Err());
      size_t n = 0;
      while (n < buf_.size()) {
        int64_t got = s_.o_.read(fd, buf_.data() + n, buf_.size() - n);
        if (got < 0) return Fail(Error::Errno(static_cast<int>(-got)));
        if (got == 0) break;
        n += static_cast<size_t>(got);
      }
      if (n > 0) {
        EVP_DigestUpdate(md.get(), buf_.data(), n);
        DropCache(fd, offset, static_cast<int64_t>(n));
        offset += static_cast<int64_t>(n);
        bytes_ += static_cast<int64_t>(n);
        window_bytes_ += static_cast<int64_t>(n);
      }
      if (n < buf_.size()) break;
    }
    Digest d(32);
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(md.get(), d.data(), &len) != 1 || len != 32) return Fail(Error::New("guardian: sha256"));
    return d;
  }

 private:
  Service& s_;
  int64_t rate_;
  int64_t bytes_ = 0;
  Duration paused_{0};
  std::optional<Time> last_check_;
  bool busy_ = false;
  std::optional<Time> window_start_;
  int64_t window_bytes_ = 0;
  std::vector<char> buf_;
};

enum class Outcome { kSkipped, kHashed, kVerified, kReplaced, kRewritten, kCorrupted, kUnreadable };

// One pass over its candidates.
class PassRun {
 public:
  PassRun(Service& s) : s_(s), o_(s.o_), th_(s, int64_t{s.o_.rate_mib} * 1048576) {}

  PassOutcome Run(const Context& ctx, Duration budget, const std::function<void(double)>& progress) {
    PassOutcome out;
    Time start = s_.NowMs();
    Time deadline = o_.clock() + budget;
    s_.SetState([start](PassState& st) { st = PassState{.running = true, .started_at = start}; });
    struct Clear {
      Service& s;
      ~Clear() {
        s.SetState([](PassState& st) { st = PassState{}; });
      }
    } clear{s_};

    Result<std::vector<Candidate>> list = o_.store->Candidates(ctx, start, kPassLimit);
    if (!list) {
      out.error = list.error();
      return out;
    }
    int64_t total = 0;
    for (const Candidate& c : *list) total += c.size;
    size_t checked = 0, skipped = 0;
    for (size_t i = 0; i < list->size(); ++i) {
      const Candidate& c = (*list)[i];
      if (o_.clock() > deadline) {
        out.result.left = static_cast<int64_t>(list->size() - i);
        break;
      }
      if (ctx.Done()) {
        Finish(out);
        out.error = ctx.Err();
        return out;
      }
      s_.SetState([shown = c.Shown()](PassState& st) { st.file = shown; });
      Result<Outcome> got = Check(ctx, c);
      if (!got) {
        Finish(out);
        out.error = ctx.Done() ? ctx.Err() : got.error();
        return out;
      }
      ++checked;
      PassResult& r = out.result;
      switch (*got) {
        case Outcome::kSkipped: ++r.skipped, ++skipped; break;
        case Outcome::kHashed: ++r.hashed; break;
        case Outcome::kVerified: ++r.verified; break;
        case Outcome::kReplaced: ++r.replaced; break;
        case Outcome::kRewritten: ++r.rewritten; break;
        case Outcome::kCorrupted: ++r.corrupted; break;
        case Outcome::kUnreadable: ++r.unreadable; break;
      }
      if (progress && total > 0) {
        progress(std::min(1.0, static_cast<double>(th_.bytes()) / static_cast<double>(total)));
      }
    }
    Finish(out);
    if (checked > 0 && skipped < checked) s_.Publish();
    return out;
  }

 private:
  void Finish(PassOutcome& out) const {
    out.result.bytes = th_.bytes();
    out.result.paused_ms = std::chrono::duration_cast<milliseconds>(th_.paused()).count();
  }

  // The source folders of this pass, opened once each.
  Result<storage::Root*> RootOf(const std::string& path) {
    auto it = roots_.find(path);
    if (it != roots_.end()) return &it->second;
    storage::Root r = TRY(storage::OpenRoot(path));
    return &roots_.emplace(path, std::move(r)).first->second;
  }

  Result<Outcome> Check(const Context& ctx, const Candidate& c) {
    Result<storage::Root*> root = RootOf(c.root);
    if (!root) {
      if (Missing(root.error())) return Outcome::kSkipped;
      return Unreadable(ctx, c, root.error());
    }
    Result<storage::File> f = (*root)->Open(c.rel_path);
    if (!f) {
      // Gone files and folders are the library's business (its scans and probes).
      if (Missing(f.error()) || Is(f.error(), storage::kErrNotRegular)) return Outcome::kSkipped;
      return Unreadable(ctx, c, f.error());
    }
    Result<struct stat> st = f->Stat();
    if (!st) return Unreadable(ctx, c, st.error());
    if (!S_ISREG(st->st_mode)) return Outcome::kSkipped;
    const int64_t size = st->st_size;
    const int64_t mtime_ns = Nanos(st->st_mtim);
    const int64_t ctime_ns = o_.ctime_of(*st);

    Result<Digest> first = th_.Sum(ctx, f->Fd());
    if (!first) {
      if (ctx.Done()) return Fail(ctx.Err());
      return Unreadable(ctx, c, first.error());
    }
    const Time t = s_.NowMs();
    Checksum fresh{.file_id = c.file_id,
                   .digest = *first,
                   .size = size,
                   .mtime_ns = mtime_ns,
                   .ctime_ns = ctime_ns,
                   .state = std::string(kStateOK),
                   .hashed_at = t,
                   .verified_at = t,
                   .due_at = t + o_.verify_every};
    if (!c.ref) {
      TRY(o_.store->SaveChecksum(ctx, fresh));
      return Outcome::kHashed;
    }
    const Checksum& ref = *c.ref;
    if (IsZeroDigest(ref.digest)) {
      TRY(o_.store->SaveChecksum(ctx, fresh));
      TRY(s_.ResolveFile(ctx, c.file_id, t));
      return Outcome::kHashed;
    }
    const bool same_meta = ref.size == size && ref.mtime_ns == mtime_ns;
    if (!same_meta) {
      TRY(o_.store->SaveChecksum(ctx, fresh));
      if (*first == ref.digest) {
        TRY(s_.ResolveFile(ctx, c.file_id, t));
        return Outcome::kVerified;
      }
      TRY(s_.AddEvent(ctx, kKindReplaced, kSeverityInfo, c.file_id, std::nullopt,
                      Sprintf("size %d → %d", ref.size, size)));
      TRY(s_.ResolveFile(ctx, c.file_id, t));
      return Outcome::kReplaced;
    }
    if (*first == ref.digest) {
      fresh.hashed_at = ref.hashed_at;
      TRY(o_.store->SaveChecksum(ctx, fresh));
      if (ref.state != kStateOK) {
        TRY(s_.AddEvent(ctx, kKindRecovered, kSeverityInfo, c.file_id, std::nullopt,
                        "the content matches its reference again"));
        TRY(s_.ResolveFile(ctx, c.file_id, t));
      }
      return Outcome::kVerified;
    }
    if (ref.state == kStateMismatch && ref.seen_digest && *first == *ref.seen_digest) {
      // The same wrong content again: its alert is already open.
      Checksum kept = ref;
      kept.verified_at = t;
      kept.due_at = t + kMismatchDue;
      TRY(o_.store->SaveChecksum(ctx, kept));
      return Outcome::kCorrupted;
    }
    if (ref.ctime_ns != 0 && ctime_ns != 0 && ref.ctime_ns != ctime_ns) {
      // A program rewrote the file and put its date back: no corruption moves the change time.
      TRY(o_.store->SaveChecksum(ctx, fresh));
      TRY(s_.ResolveFile(ctx, c.file_id, t));
      TRY(s_.AddEvent(ctx, kKindRewritten, kSeverityWarning, c.file_id, std::nullopt, "content changed, date kept"));
      return Outcome::kRewritten;
    }
    // Another content under the same size, date and change time: read again before calling it
    // corruption, since a flaky cable or memory gives different bytes at each read.
    if (Result<int64_t> pos = f->Seek(0, SEEK_SET); !pos) return Unreadable(ctx, c, pos.error());
    Result<Digest> second = th_.Sum(ctx, f->Fd());
    if (!second) {
      if (ctx.Done()) return Fail(ctx.Err());
      return Unreadable(ctx, c, second.error());
    }
    const std::string source = id::Encode("src", c.source_id);
    Checksum kept = ref;
    kept.verified_at = t;
    if (*second == *first) {
      kept.state = std::string(kStateMismatch);
      kept.seen_digest = *second;
      kept.detail = "same size and date, another content";
      kept.due_at = t + kMismatchDue;
      TRY(o_.store->SaveChecksum(ctx, kept));
      s_.log_.Warn(ctx, "guardian: a file changed without its size or date: probable corruption",
                   logging::String("file", c.Shown()), logging::String("source", source),
                   logging::String("expected", Hex(ref.digest)), logging::String("read", Hex(*second)));
      TRY(s_.Alert(ctx, kKindCorrupted, kSeverityCritical, c.file_id, std::nullopt, kept.detail));
      return Outcome::kCorrupted;
    }
    kept.state = std::string(kStateUnreadable);
    kept.seen_digest.reset();
    kept.detail = "two reads gave different contents";
    kept.due_at = t + kUnreadableDue;
    TRY(o_.store->SaveChecksum(ctx, kept));
    s_.log_.Warn(ctx, "guardian: reads of a file disagree: check the cable, the disk or the memory",
                 logging::String("file", c.Shown()), logging::String("source", source));
    TRY(s_.Alert(ctx, kKindUnstable, kSeverityCritical, c.file_id, std::nullopt, kept.detail));
    return Outcome::kUnreadable;
  }

  // A file that could not be opened, inspected or read: data about the file, not a failure of
  // the pass.
  Result<Outcome> Unreadable(const Context& ctx, const Candidate& c, const Error& err) {
    const Time t = s_.NowMs();
    const bool refused = Refused(err);
    std::string detail = c.is_private ? (refused ? "permission denied" : "read error")
                                      : std::string(strings::TruncateUTF8(err.Message(), 300));
    Checksum rec;
    if (c.ref) {
      rec = *c.ref;
    } else {
      rec = Checksum{.file_id = c.file_id,
                     .digest = Digest(32, 0),
                     .size = c.size,
                     .mtime_ns = c.mtime_ms * 1000000,
                     .hashed_at = t};
    }
    rec.state = std::string(kStateUnreadable);
    rec.detail = detail;
    rec.verified_at = t;
    rec.due_at = t + kUnreadableDue;
    TRY(o_.store->SaveChecksum(ctx, rec));
    const std::string source = id::Encode("src", c.source_id);
    if (c.is_private) {
      s_.log_.Warn(ctx, "guardian: a file cannot be read", logging::String("file", c.Shown()),
                   logging::String("source", source), logging::String("error", detail));
    } else {
      s_.log_.Warn(ctx, "guardian: a file cannot be read", logging::String("file", c.Shown()),
                   logging::String("source", source), logging::Err(err));
    }
    TRY(s_.Alert(ctx, kKindUnreadable, refused ? kSeverityWarning : kSeverityCritical, c.file_id, std::nullopt,
                 detail));
    return Outcome::kUnreadable;
  }

  Service& s_;
  const Options& o_;
  Throttle th_;
  std::map<std::string, storage::Root> roots_;
};

PassOutcome Service::DoPass(const Context& ctx, Duration budget, const std::function<void(double)>& progress) {
  PassRun run(*this);
  return run.Run(ctx, budget, progress);
}

PassOutcome Service::RunPass(const Context& ctx, Duration budget, const std::function<void(double)>& progress) {
  if (!Enabled()) return {};
  if (budget <= Duration(0)) budget = kDefaultBudget;
  // Two passes would share one pass state and double the reading rate: the later one gives
  // way at once, and the next recurring run picks up what is left.
  bool idle = false;
  if (!passing_.compare_exchange_strong(idle, true)) return {};
  PassOutcome out;
  std::thread worker([&] {
    LowerPriority();
    out = DoPass(ctx, budget, progress);
  });
  worker.join();
  passing_ = false;
  return out;
}

}  // namespace quillmere::guardian
