// Parallel ranged reads and the stream writer of part files. At most 8 blocks (128 MiB) are
// fetched or held ahead of the block being read, which bounds memory and keeps the workers
// from running away from a slow reader. A server that refuses parallel connections (403,
// 429, 503 on a range) switches the reader to one connection, for good.
#include "downloads/ranged.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "base/format.h"
#include "base/strings.h"
#include "downloads/downloads.h"

namespace quillmere::downloads {

namespace {
constexpr int64_t kAhead = 8;
constexpr int kTries = 4;
// RangedOrNot compares this with the bytes still to fetch, not with the size of the whole file.
constexpr int64_t kSplitFrom = int64_t{64} << 20;
}  // namespace

// Decides from the first answer. A 206 already shows that ranges work, while a 200 needs
// Accept-Ranges to say bytes, in any letter case. With from at 50 MiB and total at 100 MiB, the 50
// MiB left stay on one connection even after a 206.
bool RangedOrNot(int status, std::string_view accept_ranges, int64_t from, int64_t total, int connections) {
  if (connections <= 1 || total - from < kSplitFrom) return false;
  if (status == 206) return true;
  return status == 200 && strings::ToLower(strings::TrimSpace(accept_ranges)) == "bytes";
}

RangedBody::RangedBody(Options o, const Context& ctx) : o_(std::move(o)) {
  std::tie(ctx_, cancel_) = WithCancel(ctx);
  // Rounded up, so that a short tail gets a block of its own: 40 MiB left make three blocks, the
  // last of 8 MiB. With nothing left there are zero blocks and Read reports the end at once.
  blocks_ = (o_.total - o_.from + kRangeBlock - 1) / kRangeBlock;
  const int n = std::max(1, o_.connections);
  workers_ = running_ = n;
  // Waiters on cond_ also test ctx_.Done(), so a cancellation has to notify them. Taking mu_ first
  // closes the gap between that test and the wait, where the wake-up would be lost.
  woken_ = ctx_.OnDone([this] {
    std::lock_guard lock(mu_);
    cond_.notify_all();
  });
  // The count is read once: a worker that meets a refusal lowers workers_ meanwhile.
  for (int i = 0; i < n; ++i) threads_.emplace_back([this] { Work(); });
}

RangedBody::~RangedBody() { Close(); }

void RangedBody::Close() {
  if (closed_) return;
  closed_ = true;
  // Cancelled before the joins, which would otherwise wait for fetches and retry pauses to run
  // their course.
  cancel_();
  for (std::thread& t : threads_) t.join();
  threads_.clear();
  woken_.Stop();
}

void RangedBody::Work() {
  while (true) {
    int64_t i = 0;
    {
      std::unique_lock lock(mu_);
      bool retire = false;
      while (!ctx_.Done()) {
        if (claimed_ >= blocks_) break;
        // After a refusal workers_ is 1 while running_ may still be 4: each worker that comes back
        // here retires and lowers running_ until one remains. A fetch under way is finished first.
        if (workers_ < running_) {
          retire = true;
          break;
        }
        // With next_ at 0, blocks 0 to 7 can be claimed; block 8 waits until Read takes block 0
        // and notifies.
        if (claimed_ < next_ + kAhead) break;
        cond_.wait(lock);
      }
      if (retire || ctx_.Done() || claimed_ >= blocks_) {
        --running_;
        cond_.notify_all();
        return;
      }
      i = claimed_++;
    }
    // Fetched without the lock, so that other workers can claim and Read can hand out blocks
    // meanwhile.
    Result<std::string> bytes = FetchBlock(i);
    std::lock_guard lock(mu_);
    if (bytes) {
      got_.emplace(i, std::move(*bytes));
    } else {
      failed_.emplace(i, bytes.error());
    }
    cond_.notify_all();
  }
}

Result<std::string> RangedBody::FetchBlock(int64_t i) {
  int64_t first = o_.from + i * kRangeBlock;
  // Inclusive, as the Range header wants it, and cut at the end of the file for the last block.
  int64_t last = std::min(first + kRangeBlock, o_.total) - 1;
  Error err;
  for (int attempt = 0; attempt < kTries; ++attempt) {
    if (attempt > 0 && ctx_.WaitFor(o_.retry_wait * attempt)) return Fail(ctx_.Err());
    bool refused = false;
    Result<std::string> got = Get(first, last, refused);
    if (got) return got;
    err = got.error();
    if (refused) {
      std::lock_guard lock(mu_);
      if (!solo_) {
        solo_ = true;
        workers_ = 1;
        o_.log.Info("download: the server refused more connections, one only", logging::Err(err));
      }
      cond_.notify_all();
    }
    if (ctx_.Done()) return Fail(ctx_.Err());
  }
  return Fail(err);
}

Result<std::string> RangedBody::Get(int64_t first, int64_t last, bool& refused) {
  outbound::Request req{.url = o_.url};
  // A compressed answer would make the byte positions meaningless.
  req.header.Set("Accept-Encoding", "identity");
  req.header.Set("Range", Sprintf("bytes=%d-%d", first, last));
  outbound::StreamResponse r = TRY(o_.http->Do(ctx_, std::move(req)));
  struct CloseAtEnd {
    outbound::Body* b;
    ~CloseAtEnd() { b->Close(); }
  } close_at_end{r.body.get()};
  if (r.status == 206) {
    std::string range = r.header.Get("Content-Range");
    // The dash belongs to the test: without it, a range starting at 160 would pass for one
    // starting at 16.
    if (!strings::TrimSpace(range).starts_with(Sprintf("bytes %d-", first)))
      return Fail(Errorf("range %q for %d", range, first));
    std::string out(static_cast<size_t>(last - first + 1), '\0');
    size_t have = 0;
    while (have < out.size()) {
      size_t n = TRY(r.body->Read(std::span<char>(out.data() + have, out.size() - have)));
      if (n == 0) return Fail(Errorf("range %d-%d: %d of %d bytes", first, last, have, out.size()));
      have += n;
      if (o_.alive) o_.alive();
    }
    return out;
  }
  if (r.status == 403 || r.status == 429 || r.status == 503) {
    refused = true;
    return Fail(Errorf("HTTP %d", r.status));
  }
  return Fail(Errorf("HTTP %d for a range", r.status));
}

Result<size_t> RangedBody::Read(std::span<char> buf) {
  if (buf.empty()) return size_t{0};
  if (cur_off_ >= cur_.size()) {
    std::unique_lock lock(mu_);
    while (true) {
      if (next_ >= blocks_) return size_t{0};
      if (auto it = got_.find(next_); it != got_.end()) {
        cur_ = std::move(it->second);
        cur_off_ = 0;
        got_.erase(it);
        ++next_;
        cond_.notify_all();
        break;
      }
      // The entry stays in failed_, so later calls return the same error. Blocks before the failed
      // one are still delivered first.
      if (auto it = failed_.find(next_); it != failed_.end()) return Fail(it->second);
      if (ctx_.Done()) return Fail(ctx_.Err());
      if (running_ > 0 || next_ < claimed_) {
        cond_.wait(lock);
        continue;
      }
      return Fail(Error::New("download: no connection left"));
    }
  }
  size_t n = std::min(buf.size(), cur_.size() - cur_off_);
  std::memcpy(buf.data(), cur_.data() + cur_off_, n);
  cur_off_ += n;
  return n;
}

int64_t WriteBack(int fd, int64_t offset, int64_t length, int64_t previous) {
  (void)sync_file_range(fd, offset, length, SYNC_FILE_RANGE_WRITE);
  // Waiting for the previous span makes its pages clean, and only clean pages can be dropped from
  // the cache. A negative previous means there is no earlier span yet.
  if (previous >= 0) {
    (void)sync_file_range(fd, previous, length,
                          SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER);
    (void)posix_fadvise(fd, previous, length, POSIX_FADV_DONTNEED);
  }
  return offset;
}

Status StreamWriter::Write(const char* data, size_t n) {
  size_t done = 0;
  Status out = Ok();
  while (done < n) {
    ssize_t w = ::write(fd_, data + done, n - done);
    if (w < 0) {
      if (errno == EINTR) continue;
      out = Fail(Error::Errno(errno));
      break;
    }
    done += static_cast<size_t>(w);
  }
  // Counted even after an error, since these bytes did reach the file.
  written_ += static_cast<int64_t>(done);
  // One large write can complete several spans; a tail shorter than a span waits for later writes.
  while (written_ - started_ >= kWriteBackSpan) {
    previous_ = write_back_(fd_, started_, kWriteBackSpan, previous_);
    started_ += kWriteBackSpan;
  }
  return out;
}

}  // namespace quillmere::downloads
