/*
 * Serves the calls of linked servers and signs the answers. PeerHandler builds the router: a
 * request passes SignedErrors and reaches its route, where Peer reads the body, has VerifiedPeer
 * check it against the stored link, looks up the owner's rights and enters the answer in flight_
 * before the handler runs. Answer and AnswerBytes bind their signature to that of the request; an
 * error from WritePeerError is held back by SignedErrors, which signs it if the request verifies.
 * PerAddressLimit is a separate wrapper with its own buckets, while the per-link rates are guarded
 * by the service's mu_.
 */
#include "federation/peer.h"

#include <algorithm>
#include <mutex>
#include <unordered_map>

#include "base/base64.h"
#include "base/http/mux.h"
#include "base/netaddr.h"
#include "base/strings.h"
#include "federation/puncher.h"
#include "federation/service.h"
#include "platform/apierror/apierror.h"

namespace quillmere::federation {

namespace {

// Peer compares the request path with this text to spare the undo call the owner check, so it has
// to stay equal to the path of the DELETE route in PeerHandler.
const std::string kUndoPath = std::string(kPeerPrefix) + "link";

// The request body, with a copy of what was read through it (up to one read past 1 MiB),
// so that the signature of an error answer is checked over what the request carried.
class CapturedBody final : public http::BodyReader {
 public:
  explicit CapturedBody(std::shared_ptr<http::BodyReader> in) : in_(std::move(in)) {}
  Result<size_t> Read(std::span<char> buf) override {
    if (!in_) return size_t{0};
    Result<size_t> n = in_->Read(buf);
    // The size is tested before the append, so the copy may pass 1 MiB by one read and then stops
    // growing. SignedErrors relies on that excess to end its drain loop.
    if (n && copy_.size() <= kMaxPeerBody) copy_.append(buf.data(), *n);
    return n;
  }
  const std::string& Copy() const { return copy_; }

 private:
  std::shared_ptr<http::BodyReader> in_;
  std::string copy_;
};

// Holds back an error answer (status 400 and above) until it is known whether it may be
// signed; anything below 400 goes straight through.
class ErrorSigner final : public http::ResponseWriter {
 public:
  explicit ErrorSigner(http::ResponseWriter& w) : w_(w) {}
  http::Header& Headers() override { return w_.Headers(); }
  void WriteHeader(int status) override {
    // Only the first status counts. A later one could move the answer across the 400 line after
    // headers were sent or bytes held back.
    if (status_ != 0) return;
    status_ = status;
    if (status < 400) w_.WriteHeader(status);
  }
  Status Write(std::string_view data) override {
    if (status_ == 0) WriteHeader(200);
    if (status_ < 400) return w_.Write(data);
    // The bound keeps a held answer within 64 KiB of memory: with 65,000 bytes held, a write of
    // 536 still fits, and one of 537 fails without adding a part.
    if (buf_.size() + data.size() > kMaxErrorBody) return Fail(Error::New("federation: error answer too long"));
    buf_.append(data);
    return Ok();
  }
  void Flush() override {
    if (status_ != 0 && status_ < 400) w_.Flush();
  }
  Result<int64_t> SendFile(int fd, int64_t offset, int64_t count) override {
    if (status_ == 0) WriteHeader(200);
    if (status_ < 400) return w_.SendFile(fd, offset, count);
    return ResponseWriter::SendFile(fd, offset, count);
  }
  Result<std::unique_ptr<http::Stream>> Hijack() override {
    // Before a status is chosen the connection may be handed over; status() then stays 0, which
    // SignedErrors takes as nothing to sign.
    if (status_ != 0) return Fail(http::kErrNotHijackable);
    return w_.Hijack();
  }
  int status() const { return status_; }
  const std::string& buffered() const { return buf_; }

 private:
  http::ResponseWriter& w_;
  int status_ = 0;
  std::string buf_;
};

// Reads at most n bytes of the request body; the flag says whether more was there.
Result<std::pair<std::string, bool>> ReadBody(http::Request& r, size_t n) {
  std::string out;
  if (!r.body) return std::make_pair(out, false);
  char buf[16 << 10];
  // One byte beyond the limit is asked for, to tell a full body from one that is too long. With n
  // = 1,048,576, a body of that size ends on a read of 0 and gives false; one more byte brings out
  // to 1,048,577 and gives true.
  while (out.size() <= n) {
    Result<size_t> got = r.body->Read(std::span(buf, std::min(sizeof buf, n + 1 - out.size())));
    if (!got) return Fail(got.error());
    if (*got == 0) break;
    out.append(buf, *got);
  }
  bool more = out.size() > n;
  if (more) out.resize(n);
  return std::make_pair(std::move(out), more);
}

struct Bucket {
  double tokens = kAddressBurst;
  Time at{};
};

}  // namespace

void WritePeerError(http::ResponseWriter& w, const Error& err) {
  std::string code = "internal", message = "internal error";
  int status = 500;
  // A federation record gives only its own message, another coded error the whole text of err. An
  // error of neither sort keeps the fixed words above, so its text does not reach the other
  // server.
  if (const auto* d = As<DomainError>(err); d != nullptr && d->TypeName() == kErrorType) {
    code = std::string(d->ErrorCode());
    status = d->HTTPStatus();
    message = d->Message();
  } else if (const auto* c = As<CodedError>(err); c != nullptr) {
    code = std::string(c->ErrorCode());
    status = c->HTTPStatus();
    message = err.Message();
  }
  apierror::Write(w, "", apierror::New(status, code, message));
}

std::string LimitKey(std::string_view address) {
  Result<net::Addr> a = net::Addr::Parse(address);
  // PunchHandler relies on this case: its "punch:" prefix is no address, so the port stays in the
  // key and two ports of one address get separate buckets.
  if (!a) return std::string(address);
  return net::LimitKeyOf(*a);
}

http::Handler PerAddressLimit(http::Handler next, std::function<std::string(const http::Request&)> address,
                              std::function<Time()> clock) {
  struct State {
    std::mutex mu;
    std::unordered_map<std::string, Bucket> buckets;
    Time swept{};
  };
  auto st = std::make_shared<State>();
  if (!clock) clock = [] { return quillmere::Now(); };
  return [next = std::move(next), address = std::move(address), clock = std::move(clock), st](
             http::ResponseWriter& w, http::Request& r) {
    std::string addr = address(r);
    if (addr.empty()) return next(w, r);
    bool allowed = false;
    {
      std::lock_guard lock(st->mu);
      const Time now = clock();
      std::string key = LimitKey(addr);
      auto it = st->buckets.find(key);
      if (it == st->buckets.end()) {
        // The sweep walks the whole table under the lock, hence at most one a second.
        if (st->buckets.size() >= kMaxAddressKeys && now - st->swept >= std::chrono::seconds(1)) {
          st->swept = now;
          // Buckets idle long enough to be full again carry nothing worth keeping.
          std::erase_if(st->buckets, [&](const auto& kv) {
            // Two idle seconds are enough: 2 × 200 = 400 tokens, a full burst. A key dropped here
            // and seen again starts with what it would have had anyway.
            return std::chrono::duration<double>(now - kv.second.at).count() * kAddressRate >= kAddressBurst;
          });
        }
        // If the table is still full, new keys share the bucket "*", and the table stays at most
        // one entry above its cap. try_emplace leaves an existing "*" as it is, so a newcomer does
        // not refill it.
        if (st->buckets.size() >= kMaxAddressKeys) key = "*";
        it = st->buckets.try_emplace(key, Bucket{.tokens = kAddressBurst, .at = now}).first;
      }
      Bucket& b = it->second;
      // A clock that steps back counts as no idle time rather than taking tokens away. Otherwise
      // 10 tokens and 0.5 s idle give 10 + 200 × 0.5 = 110, and 109 after this request.
      double idle = std::max(0.0, std::chrono::duration<double>(now - b.at).count());
      b.tokens = std::min(kAddressBurst, b.tokens + kAddressRate * idle);
      b.at = now;
      if (b.tokens >= 1) {
        b.tokens -= 1;
        allowed = true;
      }
    }
    if (!allowed) {
      w.Headers().Set("Retry-After", "1");
      return WritePeerError(w, kErrRateLimited);
    }
    next(w, r);
  };
}

// The frame, on the service.

bool Service::Allow(const id::ID& link) {
  const Time now = o_.now();
  std::lock_guard lock(mu_);
  auto it = rates_.find(link);
  // The window is fixed and opens with a request: 60 calls pass, the 61st within the second is
  // refused, and the first call a second or more after start opens a new window. Refused calls
  // raise the count but do not move start.
  if (it == rates_.end() || now - it->second.start >= std::chrono::seconds(1)) {
    rates_[link] = Rate{.start = now, .count = 1};
    return true;
  }
  return ++it->second.count <= kLinkRequestsPerSecond;
}

// The order of the checks matters. Rate and nonce are charged to a link only after the request has
// proved the link's key, so a call signed with another key does not use them up. A bad signature,
// an absent link and a foreign key all give kErrPeerUnknown.
Result<Link> Service::VerifiedPeer(const Context& ctx, const http::Request& r, std::string_view body) {
  Result<Verified> v = Verify(r.header, r.method, r.target, body, o_.now());
  if (!v) return Fail(Is(v.error(), kErrDateWindow) ? kErrClockSkew : kErrPeerUnknown);
  Result<id::ID> link_id = id::Decode(kLinkPrefix, v->link);
  if (!link_id) return Fail(kErrPeerUnknown);
  Result<Link> link = store_->Link(ctx, *link_id);
  if (!link && Is(link.error(), kErrNotFound)) return Fail(kErrPeerUnknown);
  if (!link) return Fail(link.error());
  if (link->peer_key != v->key) return Fail(kErrPeerUnknown);
  if (!Allow(link->id)) return Fail(kErrRateLimited);
  // Comes after Allow, so a call refused for its rate leaves its nonce unused and can be sent
  // again unchanged while its date still passes.
  if (!nonces_.UseFor(link->id.String(), v->nonce, o_.now())) return Fail(kErrReplayed);
  // The state is judged last, so only a caller holding the link's key learns that it is suspended.
  if (link->state == kStateRevokedByPeer) return Fail(kErrPeerUnknown);
  if (link->state != kStateActive) return Fail(kErrLinkSuspended);
  const Time now = NowMs();
  if (!link->last_seen || now - *link->last_seen > std::chrono::seconds(60)) {
    (void)store_->Seen(ctx, link->id, now);  // only a hint for people: a failure changes nothing
    link->last_seen = now;
  }
  return link;
}

// An empty owner means that the account is gone or may no longer link, which Peer answers with
// kErrLinkSuspended; a failed lookup is an error instead. The principal is marked as the peer's
// before visible is asked, so the list and the rights text describe the peer's view and not a
// local session.
Result<Service::Rights> Service::OwnerRights(const Context& ctx, const Link& link) {
  Rights out;
  std::optional<identity::Principal> owner = TRY(o_.accounts->Principal(ctx, link.account_id));
  if (!owner) return out;
  if (!TRY(MayLink(ctx, *owner))) return out;
  owner->peer = id::Encode(kLinkPrefix, link.id);
  owner->network = identity::kNetworkRemote;
  owner->session_id = id::ID();
  owner->device_id = id::ID();
  std::vector<id::ID> visible = TRY(o_.visible(ctx, *owner));
  out.text = RightsText(*owner, &visible);
  out.owner = std::move(owner);
  return out;
}

http::Handler Service::Peer(PeerRoute route) {
  return [this, route = std::move(route)](http::ResponseWriter& w, http::Request& r) {
    // The signature covers the body, so it has to be read before the caller can be verified.
    Result<std::pair<std::string, bool>> body = ReadBody(r, kMaxPeerBody);
    if (!body || body->second) return WritePeerError(w, Invalid("request too large"));
    Result<Link> link = VerifiedPeer(r.ctx, r, body->first);
    if (!link) return WritePeerError(w, link.error());
    PeerCall call{.link = std::move(*link), .nonce = r.header.Get(kHeaderSignature), .body = std::move(body->first)};
    // The other server may undo its link even when the owner here may no longer link; that
    // answer does not depend on the owner's rights and is never cut by their change.
    std::string rights;
    if (r.url.path != kUndoPath) {
      Result<Rights> owner = OwnerRights(r.ctx, call.link);
      if (!owner) return WritePeerError(w, owner.error());
      if (!owner->owner) return WritePeerError(w, kErrLinkSuspended);
      call.owner = std::move(*owner->owner);
      rights = std::move(owner->text);
    }
    // The answer is in flight until the handler returns: a change of the link or of its
    // owner's rights cancels its context, and its writes fail from then on.
    auto [answer_ctx, cancel] = WithCancel(r.ctx);
    const id::ID link_id = call.link.id;
    const uint64_t entry = flight_.Add(link_id, cancel, std::move(rights));
    struct Landing {
      Service* s;
      http::Request& r;
      Context before;
      id::ID link;
      uint64_t entry;
      CancelFunc cancel;
      // Runs after cw is gone, since cw is declared later. The request gets its earlier context
      // back because SignedErrors still logs with r.ctx after the route has returned, when the
      // answer's context is cancelled.
      ~Landing() {
        s->flight_.Done(link, entry);
        cancel();
        r.ctx = std::move(before);
      }
    } landing{this, r, r.ctx, link_id, entry, cancel};
    r.ctx = answer_ctx;
    CutWriter cw(w, answer_ctx);
    route(cw, r, call);
  };
}

void Service::Answer(http::ResponseWriter& w, std::string_view bound, const nlohmann::ordered_json& value) {
  // Broken UTF-8 in a value is replaced by U+FFFD; the library's default would throw.
  AnswerBytes(w, bound, 200, value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

void Service::AnswerBytes(http::ResponseWriter& w, std::string_view bound, int status, std::string_view body) {
  // The signature travels in the headers, so it is made before WriteHeader, over the same bytes
  // that are written below.
  if (Status st = SignAnswer(w.Headers(), o_.key, bound, body); !st) return WritePeerError(w, st.error());
  if (status != 304) {
    w.Headers().Set("Content-Type", "application/json");
    w.Headers().Set("Cache-Control", "no-store");
  }
  w.WriteHeader(status);
  if (!body.empty()) (void)w.Write(body);
}

http::Handler Service::SignedErrors(std::shared_ptr<http::ServeMux> router) {
  return [this, router = std::move(router)](http::ResponseWriter& w, http::Request& r) {
    if (r.header.Get(kHeaderSignature).empty()) return router->Serve(w, r);
    auto captured = std::make_shared<CapturedBody>(r.body);
    r.body = captured;
    ErrorSigner signer(w);
    router->Serve(signer, r);
    if (signer.status() < 400) return;
    // The rest of the body, so that the signature is judged over all of it.
    char buf[16 << 10];
    while (captured->Copy().size() <= kMaxPeerBody) {
      Result<size_t> n = captured->Read(buf);
      if (!n || *n == 0) break;
    }
    // This second check uses no nonce and looks up no link, so a refusal such as kErrReplayed or
    // kErrRateLimited can be signed too. A date outside the window is let through so that the
    // caller can believe kErrClockSkew.
    Result<Verified> v = Verify(r.header, r.method, r.target, captured->Copy(), o_.now());
    if (v || Is(v.error(), kErrDateWindow)) {
      nlohmann::json problem = nlohmann::json::parse(signer.buffered(), nullptr, false);
      auto text = [&](const char* key) {
        return problem.is_object() && problem.contains(key) && problem[key].is_string() ? problem[key].get<std::string>()
                                                                                       : std::string();
      };
      log_.Info(r.ctx, "federation: refused a request of a linked server", logging::String("method", r.method),
                logging::String("path", r.url.path), logging::Int("status", signer.status()),
                logging::String("code", text("code")), logging::String("detail", Clip(text("detail"), 200)));
      w.Headers().Set(kHeaderKey, EncodeBase64URL(pub_));
      (void)SignAnswer(w.Headers(), o_.key, r.header.Get(kHeaderSignature), signer.buffered());
    }
    // The held answer goes out whether it was signed or not; a caller that did not verify gets it
    // without a signature.
    w.WriteHeader(signer.status());
    (void)w.Write(signer.buffered());
  };
}

// The handshake and hello routes are registered without Peer, so their handlers get no PeerCall
// and VerifiedPeer has not run for them. The routes capture the bare service pointer, so the
// service has to outlive the handler.
http::Handler Service::PeerHandler() {
  auto router = std::make_shared<http::ServeMux>();
  const std::string p(kPeerPrefix);
  router->Handle("POST " + p + "handshake",
                 [this](http::ResponseWriter& w, http::Request& r) { HandleHandshake(w, r); });
  router->Handle("GET " + p + "hello", [this](http::ResponseWriter& w, http::Request& r) { HandleHello(w, r); });
  router->Handle("GET " + p + "tunnel",
                 Peer([this](http::ResponseWriter& w, http::Request& r, PeerCall& c) { HandleTunnel(w, r, c); }));
  router->Handle("DELETE " + p + "link",
                 Peer([this](http::ResponseWriter& w, http::Request& r, PeerCall& c) { HandleRevoked(w, r, c); }));
  router->Handle("POST " + p + "changed",
                 Peer([this](http::ResponseWriter& w, http::Request& r, PeerCall& c) { HandleChanged(w, r, c); }));
  router->Handle("GET " + p + "files/{file}",
                 Peer([this](http::ResponseWriter& w, http::Request& r, PeerCall& c) { HandleFileWhole(w, r, c); }));
  router->Handle("GET " + p + "catalog",
                 Peer([this](http::ResponseWriter& w, http::Request& r, PeerCall& c) { HandleCatalog(w, r, c); }));
  const std::string sessions = p + "playback/sessions";
  auto route = [&](const std::string& pattern, void (Service::*h)(http::ResponseWriter&, http::Request&, PeerCall&)) {
    router->Handle(pattern, Peer([this, h](http::ResponseWriter& w, http::Request& r, PeerCall& c) { (this->*h)(w, r, c); }));
  };
  route("POST " + sessions, &Service::HandlePlay);
  route("GET " + sessions + "/{sid}", &Service::HandleSessionState);
  route("PUT " + sessions + "/{sid}/heartbeat", &Service::HandleHeartbeat);
  route("POST " + sessions + "/{sid}/seek", &Service::HandleSeek);
  route("DELETE " + sessions + "/{sid}", &Service::HandleStop);
  route("GET " + sessions + "/{sid}/file", &Service::HandleSessionFile);
  route("GET " + sessions + "/{sid}/hls/{name}", &Service::HandleHLS);
  route("GET " + sessions + "/{sid}/subtitles/{name}", &Service::HandleSubtitle);
  route("POST " + p + "copies", &Service::HandleCopyManifest);
  route("GET " + p + "copies/{item}/files/{n}", &Service::HandleCopyFile);
  route("GET " + p + "artwork/{art}", &Service::HandleArtwork);
  route("GET " + p + "files/{file}/previews/{n}", &Service::HandlePreviewSheet);
  return SignedErrors(router);
}

// The two notices of a linked server.

void Service::HandleRevoked(http::ResponseWriter& w, http::Request& r, PeerCall& call) {
  EndSessions(call.link.id);
  Link l = call.link;
  l.state = std::string(kStateRevokedByPeer);
  // The state is stored before the tunnels are dropped: a call that arrives afterwards is refused
  // by VerifiedPeer. If the write fails, the tunnels are left as they are and the other server
  // gets the error.
  if (Status st = store_->UpdateLink(r.ctx, l, NowMs()); !st) return WritePeerError(w, st.error());
  DropTunnels(l.id);
  WakeTunnels();
  log_.Info(r.ctx, "federation: the other server undid the link",
            logging::String("peer", federation::Fingerprint(l.peer_key)));
  Answer(w, call.nonce, {{"ok", true}});
  // The answer may still be travelling over the punched connection: it closes a little later.
  if (punch_->Peer(l.peer_key)) {
    // The task outlives this request, so it holds the service itself and a copy of the key. If the
    // sleep reports false, the connection is not dropped here.
    Go("federation undone link", [self = shared_from_this(), key = l.peer_key](const Context& ctx) {
      if (self->o_.sleep(ctx, std::chrono::seconds(2))) self->DropPunched(key);
    });
  }
}

void Service::HandleChanged(http::ResponseWriter& w, http::Request&, PeerCall& call) {
  StartSync(call.link.id);
  Answer(w, call.nonce, {{"ok", true}});
}

}  // namespace quillmere::federation
