// Answers in flight on the peer API, stream places and pacing. A linked server's answer
// may run long (a catalogue page, a whole file, a segment): the book of answers lets a
// link change stop them when its owner loses the rights they began under; the stream
// places keep a link within its owner's max_streams; the pacers keep all answers of a link
// together within its max_mbps.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/context.h"
#include "base/http/http.h"
#include "base/time.h"
#include "federation/store.h"
#include "identity/identity.h"
#include "platform/id/id.h"

namespace quillmere::federation {

inline constexpr size_t kPacedChunk = 32 << 10;                   // bytes between two waits
inline constexpr Duration kPacerBank = std::chrono::milliseconds(250);  // what an idle link may burst
inline constexpr Duration kRightsTick = std::chrono::seconds(5);

// Waits d unless ctx ends first; true when the whole delay passed.
using Sleeper = std::function<bool(const Context& ctx, Duration d)>;

// The book of answers in flight, with the stream places not yet turned into sessions and
// the whole-file transfers of each link. Cancel functions always run outside its lock.
class Inflight {
 public:
  // Registers an answer; rights is the owner's rights text it began under (empty: it does
  // not depend on them and is never cut by a change of rights).
  uint64_t Add(const id::ID& link, CancelFunc cancel, std::string rights);
  // Forgets an answer that ended by itself, without cancelling it.
  void Done(const id::ID& link, uint64_t n);
  // The links with at least one answer registered under a rights text.
  std::vector<id::ID> Watched() const;
  // Cancels the link's answers registered under another non-empty rights text.
  int CutUnlike(const id::ID& link, std::string_view rights);
  // Cancels every answer of the link.
  int Cut(const id::ID& link);

  enum class Counter { kTransfers, kStarting };
  void Count(Counter c, const id::ID& link, int delta);
  // Takes a starting place when sessions plus the link's transfers and starts stay below
  // max; the places in use before it, or -1 when none was free. One step under the lock.
  int TakePlace(const id::ID& link, int sessions, int max);

 private:
  struct Under {
    CancelFunc cancel;
    std::string rights;
  };
  mutable std::mutex mu_;
  uint64_t next_ = 0;
  std::unordered_map<id::ID, std::unordered_map<uint64_t, Under>> cancels_;
  std::unordered_map<id::ID, int> transfers_;
  std::unordered_map<id::ID, int> starting_;
};

// One link's bandwidth: each chunk books its slot after those already booked by every
// answer of the link.
class Pacer {
 public:
  Pacer(double rate, std::function<Time()> clock, Sleeper sleep)
      : rate_(rate), clock_(std::move(clock)), sleep_(std::move(sleep)) {}
  void SetRate(double bytes_per_second);
  // Books n bytes and waits for their slot; false when ctx ended first.
  bool Wait(const Context& ctx, size_t n);

 private:
  std::mutex mu_;
  double rate_;
  Time next_{};
  std::function<Time()> clock_;
  Sleeper sleep_;
};

// The pacers of the capped links.
class Pacers {
 public:
  Pacers(std::function<Time()> clock, Sleeper sleep) : clock_(std::move(clock)), sleep_(std::move(sleep)) {}
  // The link's pacer at its current cap; none (and the old one forgotten) without a cap.
  // Answers already running keep the pacer they were given.
  std::shared_ptr<Pacer> Get(const id::ID& link, int max_mbps);

 private:
  std::mutex mu_;
  std::unordered_map<id::ID, std::shared_ptr<Pacer>> pacers_;
  std::function<Time()> clock_;
  Sleeper sleep_;
};

// Fails every write once the answer's context is cancelled (a cut answer stops at its
// next write). Files go out in slices so that a cut also stops a long SendFile.
class CutWriter final : public http::ResponseWriter {
 public:
  CutWriter(http::ResponseWriter& w, Context ctx) : w_(w), ctx_(std::move(ctx)) {}
  http::Header& Headers() override { return w_.Headers(); }
  void WriteHeader(int status) override { w_.WriteHeader(status); }
  Status Write(std::string_view data) override;
  void Flush() override { w_.Flush(); }
  Result<int64_t> SendFile(int fd, int64_t offset, int64_t count) override;
  Result<std::unique_ptr<http::Stream>> Hijack() override { return w_.Hijack(); }

 private:
  http::ResponseWriter& w_;
  Context ctx_;
};

// Sends through the link's pacer in writes of at most 32 KiB; a file is read and written
// the same way, never handed to the transport whole.
class PacedWriter final : public http::ResponseWriter {
 public:
  PacedWriter(http::ResponseWriter& w, std::shared_ptr<Pacer> pacer, Context ctx)
      : w_(w), pacer_(std::move(pacer)), ctx_(std::move(ctx)) {}
  http::Header& Headers() override { return w_.Headers(); }
  void WriteHeader(int status) override { w_.WriteHeader(status); }
  Status Write(std::string_view data) override;
  void Flush() override { w_.Flush(); }
  Result<std::unique_ptr<http::Stream>> Hijack() override { return w_.Hijack(); }

 private:
  http::ResponseWriter& w_;
  std::shared_ptr<Pacer> pacer_;
  Context ctx_;
};

// The writer an answer streams its bytes to: the answer's own, or a paced one over it.
class PacedAnswer {
 public:
  PacedAnswer(http::ResponseWriter& w, std::unique_ptr<PacedWriter> paced)
      : paced_(std::move(paced)), w_(paced_ ? *paced_ : w) {}
  http::ResponseWriter& writer() { return w_; }
  bool paced() const { return paced_ != nullptr; }

 private:
  std::unique_ptr<PacedWriter> paced_;
  http::ResponseWriter& w_;
};

// Whether new grants may take away what the old ones gave: a share removed or lowered, or
// a title grant below copy added (it can lower what its library's grant gave).
bool Lowered(const std::vector<Grant>& before, const std::vector<Grant>& after);

// What the owner's rights amount to, compared only for equality: role, age limit, the
// full-copy flag, and the libraries seen (sorted) when given.
std::string RightsText(const identity::Principal& owner, const std::vector<id::ID>* visible);

}  // namespace quillmere::federation
