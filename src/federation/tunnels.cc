/*
 * Keeps connections open between linked servers so that the called side can send requests back
 * over them. On the holding side RunTunnels matches one TunnelOut per eligible link to the store,
 * KeepTunnel dials while too few unused connections stand ready, and OpenTunnel feeds an upgraded
 * one to the listener whose server answers the peer API. On the called side HandleTunnel takes
 * over the request's stream and offers it to the link's TunnelIn, whose HTTP client dials by
 * taking from that queue. Entries leave the shared maps under a lock but are closed or stopped
 * after it is released, since that can block.
 */
#include "federation/tunnel.h"

#include <algorithm>

#include "base/strings.h"
#include "federation/peer.h"
#include "federation/service.h"

namespace quillmere::federation {

namespace {

constexpr Duration kTakeWait = std::chrono::seconds(3);
constexpr Duration kUpgradeLimit = std::chrono::seconds(15);
constexpr Duration kSyncEvery = std::chrono::seconds(20);
constexpr Duration kFirstBackoff = std::chrono::seconds(1);
constexpr Duration kMaxBackoff = std::chrono::seconds(120);
constexpr size_t kMaxRefusal = 16 << 20;

// A held connection the called side's client took out of the queue: closing it (or
// letting it go) counts it out once.
class TakenConn final : public http::Stream {
 public:
  TakenConn(std::unique_ptr<http::Stream> s, std::shared_ptr<std::atomic<int>> taken)
      : s_(std::move(s)), taken_(std::move(taken)) {}
  ~TakenConn() override { CountOut(); }
  Result<size_t> Read(std::span<char> buf) override { return s_->Read(buf); }
  Status Write(std::string_view data) override { return s_->Write(data); }
  void Close() override {
    CountOut();
    s_->Close();
  }
  bool SetReadDeadline(std::optional<Time> t) override { return s_->SetReadDeadline(t); }
  std::string RemoteAddr() const override { return s_->RemoteAddr(); }
  std::string LocalAddr() const override { return s_->LocalAddr(); }

 private:
  // Close and the destructor both come here, and the exchange lets only the first subtract. The
  // counter is shared, so a connection that outlives its TunnelIn still has one to decrement.
  void CountOut() {
    if (!counted_.exchange(true)) taken_->fetch_sub(1);
  }
  std::unique_ptr<http::Stream> s_;
  std::shared_ptr<std::atomic<int>> taken_;
  std::atomic<bool> counted_{false};
};

// A held connection on the holding side: its first read makes it used, its close counts
// it out; both ends are "linked-server" and it has no deadlines.
class TunnelConn final : public http::Stream {
 public:
  TunnelConn(std::unique_ptr<http::Stream> s, std::function<void()> first_read, std::function<void(bool)> closed)
      : s_(std::move(s)), first_read_(std::move(first_read)), closed_(std::move(closed)) {}
  ~TunnelConn() override { Close(); }
  Result<size_t> Read(std::span<char> buf) override {
    Result<size_t> n = s_->Read(buf);
    // A failed read or one of zero bytes leaves the connection unused, so a connection that ends
    // before any request still counts as spare when it closes.
    if (n && *n > 0) {
      std::call_once(once_, [&] {
        {
          std::lock_guard lock(mu_);
          used_ = true;
        }
        first_read_();
      });
    }
    return n;
  }
  Status Write(std::string_view data) override { return s_->Write(data); }
  void Close() override {
    // The destructor closes too; the exchange keeps the closed_ callback, and with it the
    // counting, to one run.
    if (shut_.exchange(true)) return;
    s_->Close();
    bool used;
    {
      std::lock_guard lock(mu_);
      used = used_;
    }
    closed_(used);
  }
  std::string RemoteAddr() const override { return std::string(kTunnelAddr); }
  std::string LocalAddr() const override { return std::string(kTunnelAddr); }

 private:
  std::unique_ptr<http::Stream> s_;
  std::function<void()> first_read_;
  std::function<void(bool)> closed_;
  std::once_flag once_;
  std::atomic<bool> shut_{false};
  std::mutex mu_;
  bool used_ = false;
};

}  // namespace

// The listener.

Result<std::unique_ptr<httpserver::Conn>> ChanListener::Accept() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return slot_ != nullptr || closed_; });
  // Closing wins over a connection still in the slot: that one is left for its own Push to take
  // back and close.
  if (closed_) return Fail(httpserver::kErrListenerClosed);
  std::unique_ptr<httpserver::Conn> c = std::move(slot_);
  ++taken_;
  // Pushers waiting for an empty slot and the one waiting for its connection to be taken share
  // this condition variable, so all must wake.
  cv_.notify_all();
  return c;
}

Status ChanListener::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  cv_.notify_all();
  return Ok();
}

Status ChanListener::Push(std::unique_ptr<httpserver::Conn> c) {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return slot_ == nullptr || closed_; });
  if (closed_) {
    lock.unlock();
    (void)c->Close();
    return Fail(kCanceled);
  }
  slot_ = std::move(c);
  // A ticket, because an empty slot alone does not tell whose connection went. The slot holds one
  // at a time, so connections are taken in ticket order: the third Push gets 3 and returns once
  // taken_ reaches 3, even if a fourth has filled the slot by then.
  const uint64_t mine = ++pushed_;
  cv_.notify_all();
  cv_.wait(lock, [&] { return taken_ >= mine || closed_; });
  // Tested before closed_ matters: a connection accepted just before the close belongs to the
  // server. Otherwise the slot still holds this call's own connection, as nobody else could fill
  // it.
  if (taken_ >= mine) return Ok();
  std::unique_ptr<httpserver::Conn> back = std::move(slot_);
  lock.unlock();
  if (back) (void)back->Close();
  return Fail(kCanceled);
}

// The called side.

outbound::Client HeldClient(std::shared_ptr<outbound::RoundTripper> t) {
  outbound::Options o;
  o.any_host = true;
  o.allow_http = true;
  o.stream = true;
  o.no_redirects = true;
  o.round_tripper = std::move(t);
  return outbound::New(std::move(o));
}

// The transport dials through Take on this very object, so whoever uses the client must keep the
// TunnelIn alive meanwhile.
TunnelIn::TunnelIn()
    : transport_(std::make_shared<streamclient::Transport>(streamclient::Options{
          .dial = [this](const Context& ctx) { return Take(ctx); },
          .max_idle = kMaxTunnels,
          .idle_timeout = std::chrono::seconds(90),
      })),
      client_(HeldClient(transport_)) {}

bool TunnelIn::Offer(std::unique_ptr<http::Stream> s) {
  {
    std::lock_guard lock(mu_);
    if (!closed_ && conns_.size() < kMaxTunnels) {
      conns_.push_back(std::move(s));
      cv_.notify_one();
      return true;
    }
  }
  // Also reached after Close, so a connection arriving while its link is dropped is shut instead
  // of queued where nothing would take it.
  s->Close();
  return false;
}

size_t TunnelIn::Held() const {
  std::lock_guard lock(mu_);
  // With 3 queued and 2 taken this gives 5. The clamp keeps a negative count from turning into a
  // huge size_t.
  return conns_.size() + static_cast<size_t>(std::max(0, taken_->load()));
}

Result<std::unique_ptr<http::Stream>> TunnelIn::Take(const Context& ctx) {
  // One deadline for the whole wait: a wake-up that finds the queue empty again does not extend
  // the 3 seconds.
  const Time until = Now() + kTakeWait;
  // Registered before the lock is taken: the callback takes it, at once when ctx has ended.
  DoneRegistration reg = ctx.OnDone([this] {
    std::lock_guard l(mu_);
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  while (conns_.empty() && !closed_ && !ctx.Done()) {
    if (cv_.wait_until(lock, until) == std::cv_status::timeout) break;
  }
  if (conns_.empty() || closed_) {
    // The lock goes before the registration is stopped, because the callback needs mu_ to finish.
    lock.unlock();
    reg.Stop();
    if (ctx.Done()) return Fail(ctx.Err());
    return Fail(kErrPeerUnreachable);
  }
  std::unique_ptr<http::Stream> s = std::move(conns_.front());
  conns_.pop_front();
  // Counted under the same lock as the removal, so Held cannot miss a connection between queue and
  // client.
  taken_->fetch_add(1);
  lock.unlock();
  reg.Stop();
  return std::unique_ptr<http::Stream>(new TakenConn(std::move(s), taken_));
}

void TunnelIn::Close() {
  std::deque<std::unique_ptr<http::Stream>> waiting;
  {
    std::lock_guard lock(mu_);
    // Waiting Takes now fail with kErrPeerUnreachable. Connections busy with a request are not cut
    // here; only queued and idle ones are closed.
    closed_ = true;
    waiting.swap(conns_);
    cv_.notify_all();
  }
  for (auto& s : waiting) s->Close();
  transport_->CloseIdle();
}

std::shared_ptr<TunnelIn> Tunnels::Get(const id::ID& link) const {
  std::lock_guard lock(mu_);
  auto it = in_.find(link);
  return it == in_.end() ? nullptr : it->second;
}

std::shared_ptr<TunnelIn> Tunnels::Ensure(const id::ID& link) {
  std::lock_guard lock(mu_);
  std::shared_ptr<TunnelIn>& t = in_[link];
  // Created under the lock of the lookup, so two tunnels of one link arriving together share one
  // queue.
  if (!t) t = std::make_shared<TunnelIn>();
  return t;
}

void Tunnels::Drop(const id::ID& link) {
  std::shared_ptr<TunnelIn> gone;
  {
    std::lock_guard lock(mu_);
    auto it = in_.find(link);
    if (it == in_.end()) return;
    gone = std::move(it->second);
    in_.erase(it);
  }
  gone->Close();
}

void Tunnels::DropAll() {
  std::unordered_map<id::ID, std::shared_ptr<TunnelIn>> all;
  {
    std::lock_guard lock(mu_);
    all.swap(in_);
  }
  for (auto& [link, t] : all) t->Close();
}

void Tunnels::Sweep() {
  std::vector<std::shared_ptr<TunnelIn>> all;
  {
    std::lock_guard lock(mu_);
    // The copied pointers keep an entry alive if Drop removes it during the sweep.
    for (auto& [link, t] : in_) all.push_back(t);
  }
  for (auto& t : all) t->Sweep();
}

void TunnelOut::Stop() {
  // Cancelling ends the keeper's waits, and closing the listener frees a blocked Push or Accept;
  // the joins would hang without these. Call it without holding the entry's mu, which the
  // callbacks of closing connections lock.
  if (cancel) cancel();
  (void)ln->Close();
  if (srv) srv->Close();
  wake.Notify();
  if (keeping.joinable()) keeping.join();
  if (serving.joinable()) serving.join();
}

// The service's halves.

void Service::WakeTunnels() { tunnels_changed_.Notify(); }

void Service::DropTunnels(const id::ID& link) { tunnels_.Drop(link); }

std::pair<int, int> Service::TunnelCounts(const id::ID& link) const {
  std::shared_ptr<TunnelOut> out;
  {
    std::lock_guard lock(mu_);
    auto it = out_.find(link);
    if (it == out_.end()) return {0, 0};
    out = it->second;
  }
  std::lock_guard lock(out->mu);
  return {out->spare, out->total};
}

size_t Service::HeldTunnels(const id::ID& link) const {
  std::shared_ptr<TunnelIn> in = tunnels_.Get(link);
  return in ? in->Held() : 0;
}

void Service::RunTunnels(const Context& ctx) {
  for (;;) {
    SyncTunnels(ctx);
    // A signalled change is handled at once; the 20 second limit picks up changes in the store
    // that nobody signalled.
    int w = jobs::Signal::WaitAny(ctx, {&tunnels_changed_}, Now() + kSyncEvery);
    if (w == jobs::Signal::kDone) break;
    tunnels_.Sweep();
  }
  std::vector<std::shared_ptr<TunnelOut>> all;
  {
    std::lock_guard lock(mu_);
    for (auto& [link, out] : out_) all.push_back(out);
    out_.clear();
  }
  for (auto& out : all) out->Stop();
  tunnels_.DropAll();
}

void Service::SyncTunnels(const Context& ctx) {
  Result<std::vector<Link>> links = store_->Links(ctx, std::nullopt);
  // When the links cannot be read, the tunnels already running stay as they are.
  if (!links) return;
  std::unordered_set<id::ID> want;
  // Requests are signed with peer_link_id and dialled at an address, so a link without either
  // cannot hold tunnels.
  for (const Link& l : *links)
    if (l.state == kStateActive && !l.peer_link_id.IsZero() && !l.addresses.empty()) want.insert(l.id);
  std::vector<std::shared_ptr<TunnelOut>> gone;
  {
    std::lock_guard lock(mu_);
    for (auto it = out_.begin(); it != out_.end();) {
      if (want.contains(it->first)) {
        ++it;
        continue;
      }
      gone.push_back(std::move(it->second));
      it = out_.erase(it);
    }
    for (const id::ID& link : want) {
      if (out_.contains(link)) continue;
      auto out = std::make_shared<TunnelOut>();
      out->link = link;
      // Detached from the caller's cancellation: an entry ends through Stop, which RunTunnels
      // calls on its way out.
      std::tie(out->ctx, out->cancel) = WithCancel(WithoutCancel(ctx));
      // Only linked servers reach it, each request checked by the peer frame: no limits
      // of its own, a held connection waits for its requests as long as it stays open.
      out->srv = std::make_unique<httpserver::Server>(
          httpserver::Options{.read_header_timeout = Duration::zero(),
                              .read_timeout = Duration::zero(),
                              .idle_timeout = Duration::zero(),
                              .base_context = out->ctx},
          PeerHandler());
      // Both tasks use a plain pointer to the entry. Stop has to run before the entry is
      // destroyed, also because destroying a joinable thread ends the process.
      out->serving = std::thread([o = out.get()] { (void)o->srv->Serve(*o->ln); });
      out->keeping = std::thread([this, o = out.get()] { KeepTunnel(o->ctx, *o); });
      out_[link] = std::move(out);
    }
  }
  for (auto& out : gone) out->Stop();
}

void Service::KeepTunnel(const Context& ctx, TunnelOut& out) {
  Duration delay = kFirstBackoff;
  while (!ctx.Done()) {
    bool needed;
    {
      std::lock_guard lock(out.mu);
      // With 2 spare of 5 open nothing is needed; the first request on one leaves 1 spare and a
      // sixth is opened. At 16 open the keeper waits for a close, even with none spare.
      needed = out.spare < kSpareTunnels && out.total < static_cast<int>(kMaxTunnels);
    }
    if (!needed) {
      if (jobs::Signal::WaitAny(ctx, {&out.wake}, std::nullopt) == jobs::Signal::kDone) return;
      continue;
    }
    Status st = OpenTunnel(ctx, out);
    if (st) {
      delay = kFirstBackoff;
      continue;
    }
    if (ctx.Done()) return;
    if (!Is(st.error(), kErrTunnelRefused)) {
      log_.Debug(ctx, "federation: tunnel not opened", logging::Err(st.error()));
    }
    if (!o_.sleep(ctx, delay)) return;
    // Failures in a row wait 1, 2, 4 and so on to 64 seconds, then 120, as 128 exceeds the cap. A
    // success starts again at 1.
    delay = std::min(delay * 2, kMaxBackoff);
  }
}

Status Service::OpenTunnel(const Context& ctx, TunnelOut& out) {
  // Read anew for each attempt, so changed addresses or a suspension take effect without
  // restarting the keeper.
  Link link = TRY(store_->Link(ctx, out.link));
  if (link.state != kStateActive) return Fail(kErrTunnelRefused);
  Error last = kErrPeerUnreachable;
  for (const std::string& base : link.addresses) {
    if (Status st = CheckAddress(ctx, base); !st) {
      last = st.error();
      continue;
    }
    streamclient::UpgradeRequest ur{
        .url = base + std::string(kTunnelPath),
        .protocol = std::string(kTunnelProtocol),
        .dial_check = [allow = o_.allow_loopback](const net::Addr& a, int port) { return DialControl(a, port, allow); },
    };
    // The signature is kept because the answer is verified against it, which ties the answer to
    // this request.
    std::string sig = TRY(Sign(ur.header, o_.key, "GET", kTunnelPath, id::Encode(kLinkPrefix, link.peer_link_id), "",
                               o_.now()));
    auto [c, cancel] = WithTimeout(ctx, kUpgradeLimit);
    Result<streamclient::UpgradeAnswer> a = streamclient::Upgrade(c, ur);
    cancel();
    if (!a) {
      // Tells a stop of the keeper from the 15 second limit running out, which only moves on to
      // the next address.
      if (ctx.Done()) return Fail(ctx.Err());
      last = kErrPeerUnreachable;
      continue;
    }
    if (a->status < 400) {
      // A 101 alone is not enough: the answer must verify under the link's pinned key before the
      // connection may carry peer requests.
      if (a->status == 101 && a->conn && VerifyAnswer(a->header, link.peer_key, sig, "")) {
        {
          // Counted before Push, since the callbacks can run while Push still waits. If Push fails
          // it closes the connection, and the closed callback takes both counts back.
          std::lock_guard lock(out.mu);
          ++out.spare;
          ++out.total;
        }
        TunnelOut* o = &out;
        auto held = std::make_unique<TunnelConn>(
            std::move(a->conn),
            [o] {
              {
                std::lock_guard lock(o->mu);
                --o->spare;
              }
              o->wake.Notify();
            },
            [o](bool used) {
              {
                std::lock_guard lock(o->mu);
                // A used connection left spare at its first read. From 2 spare of 3 open, closing
                // an unused one gives 1 of 2, a used one 2 of 2.
                if (!used) --o->spare;
                --o->total;
              }
              o->wake.Notify();
            });
        if (Status pushed = out.ln->Push(httpserver::StreamConn(std::move(held))); !pushed) return Fail(kCanceled);
        return Ok();
      }
      if (a->conn) a->conn->Close();
      last = kErrTunnelRefused;
      continue;
    }
    // An error body that is too large or does not verify is not interpreted; it counts as a plain
    // refusal and the next address is tried.
    if (a->body.size() <= kMaxRefusal && VerifyAnswer(a->header, link.peer_key, sig, a->body)) {
      Error refused = PeerErrorOf(ctx, a->status, a->body, link);
      // A verified answer that the link is unknown ends the round, as the other addresses should
      // lead to the same server. The signal makes RunTunnels read the links again at once.
      if (Is(refused, kErrPeerUnknown)) {
        tunnels_changed_.Notify();
        return Fail(kErrTunnelRefused);
      }
    }
    last = kErrTunnelRefused;
  }
  return Fail(last);
}

void Service::HandleTunnel(http::ResponseWriter& w, http::Request& r, PeerCall& call) {
  if (r.header.Get("Upgrade") != kTunnelProtocol)
    return WritePeerError(w, Invalid("expected an upgrade to quillmere-tunnel/1"));
  std::shared_ptr<TunnelIn> in = tunnels_.Ensure(call.link.id);
  // Checked before the hijack, while an error can still be written as a normal response. Taken
  // connections count here, whereas Offer limits the queue alone.
  if (in->Held() >= kMaxTunnels) return WritePeerError(w, kErrRateLimited);
  Result<std::unique_ptr<http::Stream>> conn = w.Hijack();
  if (!conn) return WritePeerError(w, conn.error());
  http::Header signed_h;
  // The stream no longer belongs to the response writer, so from here on a failure can only close
  // it.
  if (Status st = SignAnswer(signed_h, o_.key, call.nonce, ""); !st) {
    (*conn)->Close();
    return;
  }
  const std::string answer = "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: " +
                             std::string(kTunnelProtocol) + "\r\n" + std::string(kHeaderSignature) + ": " +
                             signed_h.Get(kHeaderSignature) + "\r\n\r\n";
  // Written before the connection is offered: once queued, the client may send a request at once,
  // and its bytes must not precede the 101.
  if (Status st = (*conn)->Write(answer); !st) {
    (*conn)->Close();
    return;
  }
  (void)in->Offer(std::move(*conn));
}

}  // namespace quillmere::federation
