// The growing file copied into the engine's pipe, and the page-cache drops behind it: a
// file being downloaded is read once.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <vector>

#include "storage/root.h"
#include "transcoding/ffmpeg/follow.h"

namespace quillmere::ffmpeg {

namespace {

constexpr size_t kChunk = 1 << 20;
constexpr int64_t kDropEvery = 33554431;  // drop once more than this was read since the last drop
constexpr Duration kGrowthLook = milliseconds(100);
constexpr Duration kOverEvery = nanoseconds(999999999);

// Reads the file at its position and drops from the page cache what was read, 32 MiB at a
// time.
struct Forgetting {
  storage::File* f = nullptr;
  int64_t off = 0, mark = 0;

  Result<size_t> Read(char* buf, size_t n) {
    Result<size_t> got = f->Read(buf, n);
    if (got) off += static_cast<int64_t>(*got);
    if (off - mark > kDropEvery) {
      DropCache(f->Fd(), mark, off - mark);
      mark = off;
    }
    return got;
  }
};

// The header [0, head) by positioned reads, then the rest.
struct Source {
  storage::File* f = nullptr;
  int64_t head = 0, head_at = 0;  // none once head_at reached head
  Forgetting rest;

  Result<size_t> Read(char* buf, size_t n) {
    while (head_at < head) {
      const size_t want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(n), head - head_at));
      Result<size_t> got = f->ReadAt(buf, want, head_at);
      if (!got) return got;
      if (*got == 0) {
        head = head_at;  // the header ended early: on with the rest
        break;
      }
      head_at += static_cast<int64_t>(*got);
      return got;
    }
    return rest.Read(buf, n);
  }
};

// Writes everything to the pipe; EPIPE (the engine has gone) is an error, never a signal.
Status WriteAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return Fail(Error::Errno(errno));
    p += w;
    n -= static_cast<size_t>(w);
  }
  return Ok();
}

// The copy of the growing file into the pipe (its error is of no use: the engine learns of
// the end through the closed pipe).
Status Copy(const Context& ctx, Source& src, int out, int64_t total, const std::function<bool()>& over) {
  std::vector<char> buf(kChunk);
  int64_t written = 0;
  std::optional<std::chrono::steady_clock::time_point> last_over;
  bool draining = false;  // the file has stopped growing: copy to its end, no more waiting
  for (;;) {
    if (ctx.Done()) return Fail(ctx.Err());
    Result<size_t> got = src.Read(buf.data(), buf.size());
    if (!got) return Fail(got.error());
    if (*got > 0) {
      size_t n = *got;
      if (total > 0 && written + static_cast<int64_t>(n) > total) n = static_cast<size_t>(total - written);
      TRY(WriteAll(out, buf.data(), n));
      written += static_cast<int64_t>(n);
      if (total > 0 && written >= total) return Ok();
      continue;
    }
    if (draining) return Ok();
    const auto now = std::chrono::steady_clock::now();
    if (over && (!last_over || now - *last_over > kOverEvery)) {
      last_over = now;
      if (over()) {
        draining = true;
        continue;
      }
    }
    if (ctx.WaitFor(kGrowthLook)) return Fail(ctx.Err());
  }
}

}  // namespace

void DropCache(int fd, int64_t off, int64_t len) { (void)::posix_fadvise(fd, off, len, POSIX_FADV_DONTNEED); }

ReadAtFunc ReadAtOf(const storage::File& f) {
  return [&f](char* buf, size_t n, int64_t off) -> size_t {
    size_t done = 0;
    while (done < n) {
      Result<size_t> got = f.ReadAt(buf + done, n - done, off + static_cast<int64_t>(done));
      if (!got || *got == 0) break;
      done += *got;
    }
    return done;
  };
}

Result<FollowedInput> FollowInput(const Context& ctx, const transcoding::Spec& spec) {
  // 1, 2.
  storage::Root root = TRY(storage::OpenRoot(spec.root));
  Result<storage::File> opened = root.Open(spec.rel_path);
  (void)root.Close();
  if (!opened) return Fail(opened.error());
  auto file = std::make_shared<storage::File>(std::move(*opened));
  transcoding::Follow f = spec.follow.value_or(transcoding::Follow{});
  // 3, 4.
  Source src{.f = file.get()};
  if (f.head < f.from) {
    TRY(file->Seek(f.from, SEEK_SET));
    src.head = f.head;
    src.rest = Forgetting{file.get(), f.from, f.from};
    if (f.total > 0) f.total = f.head + f.total - f.from;
  } else {
    src.rest = Forgetting{file.get(), 0, 0};
  }
  // 5.
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return Fail(Error::Errno(errno));
  FollowedInput in;
  in.read_end = storage::File(p[0], "pipe");
  in.copier = std::jthread([ctx, src, out = p[1], file, total = f.total, over = f.over]() mutable {
    // A write to a pipe whose reader has gone answers EPIPE here instead of a SIGPIPE
    // that would end the server.
    sigset_t pipe_signal;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
    Status st = Copy(ctx, src, out, total, over);
    ::close(out);
    (void)file->Close();
    if (!st) {
      const timespec none{};
      (void)sigtimedwait(&pipe_signal, nullptr, &none);
    }
  });
  return in;
}

}  // namespace quillmere::ffmpeg
