/*
 * Runs one end of a two-way call protocol over a stream socket: a frame is a four-byte length and
 * a JSON message, and an answer may be followed by a frame of raw bytes. Run reads on its caller's
 * thread; ReadLoop passes calls to worker threads through Dispatch and Serve, and puts answers in
 * the mailbox that Call registered in pending_. Call therefore gets an answer only while Run is
 * reading. mu_ guards pending_ and ended_, write_mu_ keeps frames whole, and fd_mu_ protects the
 * descriptor; write_mu_ is taken before fd_mu_ where both are held.
 */
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/jsoncursor.h"
#include "base/strings.h"
#include "modules/protocol/protocol.h"

namespace quillmere::protocol {

const quillmere::Error kErrClosed = quillmere::Error::Fixed("protocol: use of closed connection");
const quillmere::Error kErrWrongShape = quillmere::Error::Fixed("protocol: the answer has the wrong shape");

bool IsCode(const quillmere::Error& err, std::string_view code) {
  bool found = false;
  error_detail::Walk(err, [&](const quillmere::Error& e) {
    if (auto* p = dynamic_cast<const Error*>(e.Value()); p != nullptr && p->code == code) found = true;
    return found;
  });
  return found;
}

// One message as read from the connection.
struct Peer::Incoming {
  // 0 stands for no id: with a method it marks a notification, and without one the message is
  // refused.
  uint64_t id = 0;
  std::string method;
  nlohmann::json params;
  nlohmann::json result;
  // Tells a result of null from no result at all, which the JSON value alone can't do.
  bool has_result = false;
  std::optional<Error> error;
  uint32_t bin = 0;
  Bytes bytes;
};

// The one-place mailbox of a caller waiting for its answer.
struct Peer::Mailbox {
  std::mutex mu;
  std::condition_variable cv;
  bool delivered = false;
  bool closed = false;  // the peer ended without an answer
  bool woken = false;   // the caller's context ended
  Incoming msg;

  void Put(Incoming m) {
    std::lock_guard l(mu);
    msg = std::move(m);
    delivered = true;
    cv.notify_all();
  }
  void Close() {
    std::lock_guard l(mu);
    closed = true;
    cv.notify_all();
  }
  void Wake() {
    std::lock_guard l(mu);
    woken = true;
    cv.notify_all();
  }
};

// The handler threads: started as calls come, at most one per call slot, joined when Run ends.
struct Peer::Workers {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::function<void()>> queue;
  std::vector<std::thread> threads;
  int idle = 0;
  bool stop = false;

  void Push(std::function<void()> task) {
    std::unique_lock l(mu);
    queue.push_back(std::move(task));
    // At kSlots threads the task stays in the queue until one of them is free.
    if (idle > 0 || threads.size() >= static_cast<size_t>(kSlots)) {
      cv.notify_one();
      return;
    }
    // The new thread can't miss the task: Loop tests the queue before it sleeps, and the task is
    // already there.
    threads.emplace_back([this] { Loop(); });
  }
  void Loop() {
    std::unique_lock l(mu);
    for (;;) {
      ++idle;
      cv.wait(l, [&] { return stop || !queue.empty(); });
      --idle;
      // Reached with an empty queue only after stop, so the tasks still queued at that point are
      // run before the threads end.
      if (queue.empty()) return;
      std::function<void()> task = std::move(queue.front());
      queue.pop_front();
      l.unlock();
      // Runs without the lock, so other tasks can be queued and taken meanwhile.
      task();
      l.lock();
    }
  }
  void StopAndJoin() {
    std::vector<std::thread> ts;
    {
      std::lock_guard l(mu);
      stop = true;
      cv.notify_all();
      // The threads are taken out under the lock but joined outside it, because Loop needs the
      // same lock to finish. No Push may follow; Run guarantees this by calling here after
      // ReadLoop has returned.
      ts.swap(threads);
    }
    for (std::thread& t : ts) t.join();
  }
};

namespace {

// Most significant byte first: 258 is written as 0, 0, 1, 2, and GetUint32 turns these back into
// 258.
void PutUint32(std::string& out, uint32_t v) {
  out += static_cast<char>(v >> 24);
  out += static_cast<char>(v >> 16);
  out += static_cast<char>(v >> 8);
  out += static_cast<char>(v);
}

uint32_t GetUint32(const uint8_t* b) {
  return (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | uint32_t{b[3]};
}

// Reads exactly n bytes. at_boundary is set when the stream ended before the first byte.
Status ReadFull(int fd, void* buf, size_t n, bool* at_boundary = nullptr) {
  auto* p = static_cast<uint8_t*>(buf);
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::read(fd, p + got, n - got);
    if (r > 0) {
      // A stream may deliver less than was asked for, so the loop goes on from where the last read
      // stopped.
      got += static_cast<size_t>(r);
      continue;
    }
    if (r == 0) {
      if (got == 0 && at_boundary != nullptr) *at_boundary = true;
      // Ending before the first byte is a normal end only for a caller that passed at_boundary.
      // For the others, who are in the middle of a frame, it is a truncated message.
      return Fail(got == 0 && at_boundary != nullptr ? kEOF : kUnexpectedEOF);
    }
    if (errno == EINTR) continue;
    return Fail(quillmere::Errorf("protocol: read: %w", quillmere::Error::Errno(errno)));
  }
  return Ok();
}

Result<std::string> Dump(const nlohmann::json& v) {
  try {
    // The strict handler throws on text that isn't valid UTF-8, and the catch turns this into an
    // ordinary error.
    return v.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
  } catch (const nlohmann::json::exception& e) {
    return Fail(quillmere::Errorf("protocol: encode: %s", e.what()));
  }
}

const quillmere::Error kErrNotMessage = quillmere::Error::Fixed("protocol: frame is not a JSON message");

}  // namespace

Peer::Peer(int fd, Handler handler, PeerOptions opts)
    : fd_(fd), handler_(std::move(handler)), opts_(opts), workers_(std::make_unique<Workers>()) {}

Peer::~Peer() {
  Shutdown();
  std::lock_guard w(write_mu_);
  std::lock_guard f(fd_mu_);
  if (!fd_closed_) {
    ::close(fd_);
    fd_closed_ = true;
  }
}

std::shared_ptr<Peer> NewPeer(int fd, Handler handler, PeerOptions opts) {
  return std::shared_ptr<Peer>(new Peer(fd, std::move(handler), opts));
}

std::shared_ptr<Peer> NewServerPeer(int fd, Handler handler) { return NewPeer(fd, std::move(handler), {}); }

void Peer::Shutdown() {
  // Takes fd_mu_ alone, so it can interrupt a writer that holds write_mu_, and WriteMessage can
  // call it with that lock held. The descriptor stays open, because a read may still be using it.
  std::lock_guard f(fd_mu_);
  if (!fd_closed_) ::shutdown(fd_, SHUT_RDWR);
}

Status Peer::Close() {
  // Set before the shutdown, so that a read or write that fails because of it is recognised as a
  // close from this end. The descriptor itself is closed later, by Run or the destructor.
  closing_.store(true);
  Shutdown();
  return Ok();
}

bool Peer::Done() const {
  std::lock_guard l(mu_);
  return ended_;
}

bool Peer::WaitDone(const Context& ctx) const {
  // Registered before taking mu_: on an ended context the callback runs at once and locks it.
  DoneRegistration reg = ctx.OnDone([this] {
    std::lock_guard g(mu_);
    done_cv_.notify_all();
  });
  std::unique_lock l(mu_);
  done_cv_.wait(l, [&] { return ended_ || ctx.Done(); });
  // True means that the connection is over, not that the handlers are: Run sets ended_ before it
  // joins them.
  return ended_;
}

Status Peer::Run(const Context& parent) {
  auto [ctx, cancel] = WithCancel(parent);
  Status result;
  {
    // The end of the caller's context closes the connection, which ends the reading.
    DoneRegistration reg = parent.OnDone([this] {
      closing_.store(true);
      Shutdown();
    });
    result = ReadLoop(ctx);
  }
  if (!result && closing_.load()) result = Ok();  // closed by this end
  // Comes before write_mu_ is requested, so a writer waiting for room in the socket is released
  // instead of holding the lock until its deadline.
  Shutdown();
  {
    // fd_closed_ changes only with both locks held, so either one is enough to read it. Without
    // write_mu_, a writer could send into a descriptor number that has been reused.
    std::lock_guard w(write_mu_);
    std::lock_guard f(fd_mu_);
    if (!fd_closed_) {
      ::close(fd_);
      fd_closed_ = true;
    }
  }
  std::map<uint64_t, std::shared_ptr<Mailbox>> waiting;
  {
    std::lock_guard l(mu_);
    // Set in the same locked step that empties pending_: a Call either registered before it and is
    // closed below, or sees ended_ and sends nothing.
    ended_ = true;
    waiting.swap(pending_);
    done_cv_.notify_all();
  }
  for (auto& [id, box] : waiting) box->Close();
  cancel();
  // Last on purpose. A handler may itself be waiting in Call on this peer or on its context; the
  // closed mailboxes and the cancel release it, and joining earlier could wait forever.
  workers_->StopAndJoin();
  return result;
}

Status Peer::ReadLoop(const Context& ctx) {
  std::string frame;
  for (;;) {
    uint8_t head[4];
    bool boundary = false;
    if (Status s = ReadFull(fd_, head, 4, &boundary); !s) {
      if (boundary) return Ok();
      return s;
    }
    uint32_t n = GetUint32(head);
    // Checked before the buffer grows, so a length alone can't cause an allocation beyond
    // read_limit.
    if (n == 0 || n > opts_.read_limit) return Fail(quillmere::Errorf("protocol: frame of %d bytes refused", n));
    frame.resize(n);
    TRY(ReadFull(fd_, frame.data(), n));
    // Only the nesting verdict is used here, before the parse; malformed JSON is left to the parse
    // below.
    if (OneValueProblem(frame, "", kMaxNesting).starts_with("nested deeper"))
      return Fail(quillmere::Errorf("protocol: frame nested deeper than %d levels", kMaxNesting));
    nlohmann::json j = nlohmann::json::parse(frame, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return Fail(kErrNotMessage);

    Incoming msg;
    try {
      for (auto& [k, v] : j.items()) {
        // Names match in either case, and unknown ones are ignored. The object iterates in byte
        // order, so in {"ID":1,"id":2} the lower-case key comes last and the id is 2.
        if (strings::EqualFold(k, "id")) {
          if (!v.is_null()) {
            // A fraction is refused even when whole, such as 1.0, and so is a negative number. A
            // null leaves the id at 0.
            if (!v.is_number_unsigned() && !(v.is_number_integer() && v.get<int64_t>() >= 0)) return Fail(kErrNotMessage);
            msg.id = v.get<uint64_t>();
          }
        } else if (strings::EqualFold(k, "method")) {
          // A method that isn't a string throws, and the catch below refuses the frame.
          if (!v.is_null()) msg.method = v.get<std::string>();
        } else if (strings::EqualFold(k, "params")) {
          msg.params = std::move(v);
        } else if (strings::EqualFold(k, "result")) {
          msg.result = std::move(v);
          msg.has_result = true;
        } else if (strings::EqualFold(k, "error")) {
          if (!v.is_null()) {
            Result<Error> e = Error::FromJSON(v);
            if (!e) return Fail(kErrNotMessage);
            msg.error = std::move(*e);
          }
        } else if (strings::EqualFold(k, "bin")) {
          if (!v.is_null()) {
            if (!v.is_number_integer() || v.get<int64_t>() < 0 || v.get<uint64_t>() > UINT32_MAX) {
              return Fail(kErrNotMessage);
            }
            msg.bin = v.get<uint32_t>();
          }
        }
      }
    } catch (const nlohmann::json::exception&) {
      return Fail(kErrNotMessage);
    }

    if (msg.bin > 0) {
      // Only an answer may carry attached bytes, so one on a call or notification ends the
      // connection.
      if (!msg.method.empty() || msg.bin > opts_.read_limit) {
        return Fail(quillmere::Errorf("protocol: attached bytes of %d refused", msg.bin));
      }
      TRY(ReadFull(fd_, head, 4));
      // The size is stated twice and must agree: with "bin":5 the next four bytes have to be 0, 0,
      // 0, 5. Otherwise the position in the stream can't be relied on.
      if (GetUint32(head) != msg.bin) return Fail(quillmere::Error::New("protocol: attached frame of the wrong size"));
      msg.bytes.resize(msg.bin);
      TRY(ReadFull(fd_, msg.bytes.data(), msg.bin));
    }

    if (!msg.method.empty()) {
      Dispatch(ctx, std::move(msg));
      continue;
    }
    if (msg.id == 0) return Fail(quillmere::Error::New("protocol: message is neither a call nor an answer"));
    std::shared_ptr<Mailbox> box;
    {
      std::lock_guard l(mu_);
      auto it = pending_.find(msg.id);
      if (it != pending_.end()) {
        box = std::move(it->second);
        // Removed as it is found, so a mailbox is filled at most once and a repeated answer finds
        // nothing.
        pending_.erase(it);
      }
    }
    if (box) box->Put(std::move(msg));  // an answer nobody waits for any more is dropped
  }
}

void Peer::Dispatch(const Context& ctx, Incoming msg) {
  // Compares the count before the addition, so exactly kSlots calls can be held and the next one
  // gives its place back at once. The refusal is written from the reading thread and takes no
  // worker.
  if (running_.fetch_add(1) >= kSlots) {
    running_.fetch_sub(1);
    if (msg.id == 0) return;  // a notification is dropped
    (void)WriteMessage(Sprintf("{\"id\":%d,\"error\":%s}", msg.id,
                               Error(std::string(kBusy), "too many calls at once").ToJSON().dump()),
                       nullptr);
    return;
  }
  // Shared so that copying the task doesn't copy the message with its parameters.
  auto shared = std::make_shared<Incoming>(std::move(msg));
  workers_->Push([this, ctx, shared] {
    Serve(ctx, *shared);
    running_.fetch_sub(1);
  });
}

void Peer::Serve(const Context& ctx, Incoming& msg) {
  // Sent in place of an exception or an error without a protocol code, so the text of an internal
  // failure doesn't reach the other end.
  const Error failed(std::string(kUnavailable), "the call failed");
  Result<Reply> reply = Fail(Errorf(std::string(kUnknown), "unknown method %q", msg.method));
  if (handler_) {
    try {
      reply = handler_(ctx, msg.method, msg.params);
    } catch (...) {
      reply = Fail(quillmere::Error::Make(failed));
    }
  }
  // A notification has been handled by now, but its outcome, even a failure, is not reported.
  if (msg.id == 0) return;

  std::optional<Error> err;
  std::string result;
  Bytes bytes;
  if (!reply) {
    const Error* coded = As<Error>(reply.error());
    err = coded != nullptr ? *coded : failed;
  } else {
    try {
      nlohmann::json value;
      // Without binary_ the attachment is sent whole inside the JSON result, and bytes stays
      // empty.
      if (reply->attached && binary_.load()) {
        std::tie(value, bytes) = reply->attached->Detach();
      } else if (reply->attached) {
        value = reply->attached->Whole();
      } else {
        value = std::move(reply->value);
      }
      Result<std::string> text = Dump(value);
      if (text) {
        result = std::move(*text);
      } else {
        err = failed;
      }
    } catch (...) {
      err = failed;
    }
    if (!err && (result.size() > kMaxResult || bytes.size() > kMaxAttachment)) {
      err = Error(std::string(kTooLarge), "the answer is too large");
    }
  }
  std::string out = "{\"id\":" + std::to_string(msg.id);
  if (err) {
    // Replaces invalid UTF-8 instead of throwing, because this runs outside the try blocks and an
    // error still has to be sent.
    out += ",\"error\":" + err->ToJSON().dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "}";
    (void)WriteMessage(out, nullptr);
    return;
  }
  out += ",\"result\":";
  out += result;
  // An empty attachment isn't announced, matching ReadLoop, which expects a second frame only when
  // bin is above 0.
  if (!bytes.empty()) out += ",\"bin\":" + std::to_string(bytes.size());
  out += "}";
  (void)WriteMessage(out, bytes.empty() ? nullptr : &bytes);
}

void Peer::Forget(uint64_t id) {
  std::lock_guard l(mu_);
  pending_.erase(id);
}

Status Peer::Call(const Context& ctx, std::string_view method, const nlohmann::json& params, Answer* answer) {
  // A caller whose context has already ended sends nothing: a quick answer could otherwise
  // win the race against the ended context and make the call look made.
  if (ctx.Done()) return Fail(ctx.Err());
  std::string params_text = TRY(Dump(params));
  std::string method_text = TRY(Dump(nlohmann::json(std::string(method))));
  // Shared with pending_ and the wake callback, so a late answer or wake-up still finds it alive
  // after the caller has left.
  auto box = std::make_shared<Mailbox>();
  uint64_t id;
  {
    std::lock_guard l(mu_);
    if (ended_) return Fail(kErrClosed);
    id = ++next_id_;
    // Registered before the write, since the answer can arrive before WriteMessage returns.
    pending_[id] = box;
  }
  std::string msg;
  msg.reserve(params_text.size() + method_text.size() + 48);
  msg += "{\"id\":" + std::to_string(id) + ",\"method\":" + method_text + ",\"params\":";
  msg += params_text;
  msg += "}";
  params_text.clear();
  if (Status s = WriteMessage(msg, nullptr); !s) {
    Forget(id);
    return s;
  }
  {
    // Registered before the mailbox is locked, because on an ended context the callback runs at
    // once and takes that lock.
    DoneRegistration reg = ctx.OnDone([box] { box->Wake(); });
    std::unique_lock l(box->mu);
    box->cv.wait(l, [&] { return box->delivered || box->closed || box->woken; });
    // Tested first, so an answer that arrived together with the end of the context is still used.
    if (!box->delivered) {
      l.unlock();
      if (box->closed) return Fail(kErrClosed);
      Forget(id);
      return Fail(ctx.Err());
    }
  }
  Incoming& got = box->msg;
  if (got.error) return Fail(quillmere::Error::Make(std::move(*got.error)));
  if (answer != nullptr) {
    // A caller that passes no Answer accepts a reply without a result; one that passes it needs
    // the result to be there, though it may be null.
    if (!got.has_result) return Fail(kErrWrongShape);
    answer->result = std::move(got.result);
    answer->has_result = true;
    answer->bytes = std::move(got.bytes);
  }
  return Ok();
}

// Sends no id, so no answer will come: success means that the message was written, not that it was
// handled.
Status Peer::Notify(std::string_view method, const nlohmann::json& params) {
  std::string params_text = TRY(Dump(params));
  std::string method_text = TRY(Dump(nlohmann::json(std::string(method))));
  return WriteMessage("{\"method\":" + method_text + ",\"params\":" + params_text + "}", nullptr);
}

Status Peer::WriteMessage(const std::string& json, const Bytes* bytes) {
  // Refused before anything is sent, so the connection stays usable for other messages.
  if (json.size() > kMaxMessage) return Fail(Errorf(std::string(kTooLarge), "the message is too large"));
  // Message and attachment go into one buffer, sent under one lock, so no other frame can fall
  // between them.
  std::string buf;
  buf.reserve(4 + json.size() + (bytes != nullptr ? 4 + bytes->size() : 0));
  PutUint32(buf, static_cast<uint32_t>(json.size()));
  buf += json;
  if (bytes != nullptr) {
    PutUint32(buf, static_cast<uint32_t>(bytes->size()));
    buf.append(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  }

  std::lock_guard w(write_mu_);
  if (fd_closed_) return Fail(kErrClosed);
  // One deadline for the whole buffer, counted from when the lock is held: a peer that reads
  // slowly can't extend it with each partial send.
  Time deadline = Now() + kWriteTimeout;
  size_t sent = 0;
  while (sent < buf.size()) {
    // MSG_NOSIGNAL turns a broken connection into an error instead of a signal that could end the
    // process. MSG_DONTWAIT leaves the waiting to poll, which can be limited in time.
    ssize_t n = ::send(fd_, buf.data() + sent, buf.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      sent += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    quillmere::Error err;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Now()).count();
      // Rounded down to whole milliseconds, so less than one remaining counts as a timeout.
      if (left > 0) {
        pollfd p{.fd = fd_, .events = POLLOUT, .revents = 0};
        int r = ::poll(&p, 1, static_cast<int>(left));
        // Being ready may also mean that the socket has failed; the next send then reports the
        // actual error.
        if (r > 0 || (r < 0 && errno == EINTR)) continue;
        if (r < 0) err = quillmere::Error::Errno(errno);
      }
      if (!err) err = quillmere::Error::New("i/o timeout");
    } else {
      err = quillmere::Error::Errno(n < 0 ? errno : EPIPE);
    }
    // A connection that cannot take a frame whole is over: the reading ends too, and with
    // it every waiting call.
    Shutdown();
    if (closing_.load()) return Fail(kErrClosed);
    return Fail(quillmere::Errorf("protocol: write: %w", err));
  }
  return Ok();
}

}  // namespace quillmere::protocol
