/*
 * Registers tokens for this server's links and open invitations with a meeting point over UDP, and
 * turns the introductions that come back into QUIC connections, kept one per peer key. Run opens
 * the socket and registers in rounds; answers reach Handle on the socket's reading task, and
 * Introduced queues the punching and dialling as tasks. Dialled and accepted connections meet in
 * Adopt, which stores them in peers_ and wakes an AwaitInvite waiting on the token. mu_ guards the
 * state these tasks share. PeerConn::Close and Puncher::Go are called with it released, since the
 * first joins threads and the second takes mu_ itself.
 */
#include "federation/puncher.h"

#include <openssl/evp.h>

#include <algorithm>

#include "base/format.h"
#include "base/strings.h"
#include "federation/peer.h"
#include "federation/service.h"

namespace quillmere::federation {

namespace {

using namespace std::chrono_literals;

constexpr Duration kRegisterEvery = 25s;
constexpr Duration kBetweenPackets = 1100ms;
constexpr Duration kReregisterAfter = 1200ms;
constexpr Duration kReregisterSpacing = 5s;
constexpr Duration kIntroKept = 120s;
constexpr Duration kBudgetWindow = 60s;
constexpr int kBudget = 4;
constexpr Duration kDialDelay = 150ms;
constexpr Duration kDialLimit = 10s;
constexpr Duration kResolveLimit = 5s;
constexpr Duration kInviteWait = 20s;
constexpr Duration kInviteRegister = 3s;
constexpr Duration kKeepNewer = 10s;
// The waits before each of the 8 punch packets: sent 0, 0.1, 0.3, 0.6, 1, 2, 3 and 5 s after
// the introduction.
constexpr std::array<Duration, 8> kPunchWaits = {0ms, 100ms, 200ms, 300ms, 400ms, 1000ms, 1000ms, 2000ms};

// The leading bytes of the key's SHA-256, as many as a Pin holds.
Pin PinOf(const PublicKey& key) {
  unsigned char sum[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(key.data(), key.size(), sum, &len, EVP_sha256(), nullptr);
  Pin p{};
  std::copy(sum, sum + p.size(), p.begin());
  return p;
}

// A known key decides alone, then a pin. With neither, any key fits, which is the case for this
// server's own invitations, where the guest's key isn't known beforehand.
bool KeyFits(const TokenInfo& info, const PublicKey& key) {
  if (info.key) return *info.key == key;
  if (!info.pin) return true;
  return *info.pin == PinOf(key);
}

bool Empty(const PublicKey& key) {
  return std::all_of(key.begin(), key.end(), [](uint8_t b) { return b == 0; });
}

const net::Prefix kCGNAT = net::Prefix::Parse("100.64.0.0/10").value();
const net::Prefix kMeshVPN = net::Prefix::Parse("fd7a:115c:a1e0::/48").value();

}  // namespace

bool SameAddr(const UDPAddr& a, const UDPAddr& b) {
  net::Addr x = a.ip.Unmap(), y = b.ip.Unmap();
  return x == y && a.port == b.port;
}

std::string AddrText(const UDPAddr& a) {
  return net::JoinHostPort(a.ip.Unmap().String(), std::to_string(a.port));
}

// The seen address appears only while the meeting point is on and has answered, and seen_at only
// together with it.
nlohmann::ordered_json MeetState::ToJSON() const {
  nlohmann::ordered_json j = {{"on", on}};
  if (on && !seen.empty()) {
    j["seen"] = seen;
    if (seen_at) j["seen_at"] = FormatRFC3339(*seen_at);
  }
  return j;
}

Puncher::Puncher(Service* s) : s_(s), addr_(std::string(kDefaultMeetHost) + ":" + std::to_string(kMeetPort)) {}

Puncher::~Puncher() { Stop(); }

std::string Puncher::Address() {
  std::lock_guard lock(mu_);
  return addr_;
}

std::map<meet::Token, TokenInfo> Puncher::Tokens() {
  std::lock_guard lock(mu_);
  return tokens_;
}

// An empty address means the default meeting point. The signal wakes Run at once instead of after
// its 25 s wait, and is given only for a real change.
void Puncher::Configure(bool on, std::string address) {
  if (address.empty()) address = std::string(kDefaultMeetHost) + ":" + std::to_string(kMeetPort);
  bool changed;
  {
    std::lock_guard lock(mu_);
    changed = on != on_ || address != addr_;
    on_ = on;
    addr_ = std::move(address);
  }
  if (changed) now_.Notify();
}

MeetState Puncher::Meet() {
  std::lock_guard lock(mu_);
  MeetState m;
  // Switched on but without a socket still shows as off.
  m.on = on_ && ep_ != nullptr;
  if (m.on && seen_at_) {
    m.seen = seen_;
    m.seen_at = seen_at_;
  }
  return m;
}

int Puncher::PortPart(std::string_view address) {
  Result<net::HostPort> hp = net::SplitHostPort(address);
  // Five digits at most keep the sum below 100000, so it can't overflow. A port such as 70000
  // passes here but fails the range test below and gives kMeetPort.
  if (!hp || hp->port.empty() || hp->port.size() > 5) return kMeetPort;
  int port = 0;
  for (char c : hp->port) {
    if (c < '0' || c > '9') return kMeetPort;
    port = port * 10 + (c - '0');
  }
  return port >= 1 && port <= 65535 ? port : kMeetPort;
}

// Runs f as a service task that also ends when the socket it was started under is closed: run_ctx_
// is copied now, so a socket opened later doesn't extend the task's life.
void Puncher::Go(std::string name, std::function<void(const Context&)> f) {
  Context run;
  {
    std::lock_guard lock(mu_);
    run = run_ctx_;
  }
  s_->Go(std::move(name), [run, f = std::move(f)](const Context& ctx) {
    // Ends with the task's context and with the socket.
    auto [c, cancel] = WithCancel(ctx);
    DoneRegistration reg = run.OnDone([cancel] { cancel(); });
    f(c);
    reg.Stop();
    cancel();
  });
}

// Each round applies the current setting: off closes the socket, on opens it if needed and
// registers. The next round comes after 25 s or as soon as now_ is signalled; the end of ctx
// closes the socket too.
void Puncher::Run(const Context& ctx) {
  for (;;) {
    bool on;
    {
      std::lock_guard lock(mu_);
      on = on_;
    }
    if (!on) {
      Stop();
    } else {
      Status started;
      {
        std::lock_guard lock(mu_);
        started = Start();
      }
      if (!started) {
        s_->log_.Warn(ctx, "federation: meeting point: no UDP socket", logging::Err(started.error()));
      } else {
        // Called with mu_ released, because Register takes it several times and waits on name
        // lookup and between packets.
        Register(ctx);
      }
    }
    if (jobs::Signal::WaitAny(ctx, {&now_}, Now() + kRegisterEvery) == jobs::Signal::kDone) break;
  }
  Stop();
}

// The caller must hold mu_. An open socket makes this a no-op, so Run and AwaitInvite can both
// call it freely.
Status Puncher::Start() {
  if (ep_) return Ok();
  if (!s_->o_.punch) return Fail(Error::New("federation: no transport for punched connections"));
  std::shared_ptr<PunchEndpoint> ep =
      TRY(s_->o_.punch->Open(s_->o_.key, [this](const UDPAddr& from, std::string_view d) { Handle(from, d); }));
  ep_ = ep;
  std::tie(run_ctx_, cancel_) = WithCancel(Context());
  // Started through the service, not Puncher::Go, which would take the mu_ already held here. The
  // task keeps its own reference to the endpoint, so Stop clearing ep_ doesn't destroy it during
  // an Accept.
  Context run = run_ctx_;
  // The accept task, ended with the socket.
  s_->Go("federation punched connections", [this, ep, run](const Context& ctx) {
    auto [c, cancel] = WithCancel(ctx);
    DoneRegistration reg = run.OnDone([cancel] { cancel(); });
    AcceptLoop(c, ep);
    reg.Stop();
    cancel();
  });
  return Ok();
}

// Takes the endpoint, the cancel function and the connections out under the lock and closes them
// after releasing it, since closing waits for tasks that may need mu_. A second call finds no
// endpoint and returns.
void Puncher::Stop() {
  std::shared_ptr<PunchEndpoint> ep;
  CancelFunc cancel;
  std::map<PublicKey, std::shared_ptr<PeerConn>> peers;
  {
    std::lock_guard lock(mu_);
    ep = std::move(ep_);
    ep_.reset();
    cancel = std::move(cancel_);
    cancel_ = nullptr;
    peers.swap(peers_);
    seen_.clear();
    seen_at_.reset();
    cookie_ = {};
  }
  if (!ep) return;
  if (cancel) cancel();
  for (auto& [key, pc] : peers) pc->Close();
  ep->Close(1s);
}

// Rebuilds the token table from the store, then sends it to the meeting point. Replacing tokens_
// as a whole makes ended links and used or expired invitations lose their tokens at the next
// round.
void Puncher::Register(const Context& ctx) {
  std::map<meet::Token, TokenInfo> tokens;
  const PublicKey& own = s_->pub_;
  if (Result<std::vector<Link>> links = s_->store_->Links(ctx, std::nullopt)) {
    for (const Link& l : *links) {
      // A link's token is made from both keys and both link ids, so a link that doesn't know the
      // other side's yet is left out.
      if (l.state != kStateActive || l.peer_link_id.IsZero() || Empty(l.peer_key)) continue;
      meet::Token t = meet::LinkToken(own, l.id.Raw(), l.peer_key, l.peer_link_id.Raw());
      // The server with the lower key dials. If the own key starts with 0x10 and the peer's with
      // 0x9a, this side dials and the other accepts, so the two don't dial each other at once.
      tokens[t] = TokenInfo{.key = l.peer_key,
                            .dial = std::lexicographical_compare(own.begin(), own.end(), l.peer_key.begin(),
                                                                 l.peer_key.end())};
    }
  }
  const Time now = s_->o_.now();
  if (Result<std::vector<Invite>> invites = s_->store_->Invites(ctx, std::nullopt)) {
    const Pin pin = PinOf(own);
    for (const Invite& i : *invites) {
      if (i.used_at || i.expires_at <= now) continue;
      tokens[meet::InviteToken(pin, i.id.Raw())] = TokenInfo{.invite = true};
    }
  }
  std::shared_ptr<PunchEndpoint> ep;
  std::string addr;
  {
    std::lock_guard lock(mu_);
    // Tokens awaited in AwaitInvite aren't in the store and would be lost here without this merge.
    for (const auto& [t, info] : extra_) tokens[t] = info;
    tokens_ = tokens;
    std::erase_if(intros_, [&](const auto& kv) { return now - kv.second.at > kIntroKept; });
    std::erase_if(invited_, [&](const auto& kv) { return !tokens_.contains(kv.first); });
    std::erase_if(fresh_, [&](const auto& kv) { return kv.second.empty() || now - kv.second.back() >= kBudgetWindow; });
    ep = ep_;
    addr = addr_;
  }
  if (!ep || tokens.empty()) return;
  // The meeting point's IPv4 address, found anew at each registration.
  Result<net::HostPort> hp = net::SplitHostPort(addr);
  // An address that doesn't split into host and port is taken whole as the host; PortPart then
  // supplies kMeetPort.
  const std::string host = hp ? hp->host : addr;
  Result<std::vector<net::Addr>> found = s_->AddressesOf(ctx, host, kResolveLimit);
  std::optional<net::Addr> v4;
  if (found) {
    for (const net::Addr& a : *found)
      if (a.Unmap().Is4()) {
        v4 = a.Unmap();
        break;
      }
  }
  if (!v4) {
    s_->log_.Debug(ctx, "federation: meeting point not found", logging::String("address", addr),
                   logging::Err(found ? Error::New("no IPv4 address") : found.error()));
    return;
  }
  const UDPAddr to{.ip = *v4, .port = PortPart(addr)};
  {
    // Has to be set before the first packet goes out, or Handle wouldn't recognise the answer as
    // coming from the meeting point.
    std::lock_guard lock(mu_);
    meet_ap_ = to;
  }
  std::vector<meet::Token> all;
  for (const auto& [t, info] : tokens) all.push_back(t);
  // Sends at most kMaxTokens per packet with 1.1 s between packets. The cookie is read again for
  // each, because an answer to an earlier packet may have brought a new one.
  for (size_t at = 0; at < all.size(); at += meet::kMaxTokens) {
    if (at > 0 && !s_->o_.sleep(ctx, kBetweenPackets)) return;
    meet::Cookie cookie;
    {
      std::lock_guard lock(mu_);
      cookie = cookie_;
    }
    const size_t n = std::min(meet::kMaxTokens, all.size() - at);
    (void)ep->Send(meet::Register(std::span(all).subspan(at, n), cookie), to);
  }
}

// Compares the address without the port, so it also matches a server whose router chose another
// port. The caller holds mu_.
bool Puncher::HasIntroFrom(const net::Addr& ip, const meet::Token& t) const {
  const Time now = s_->o_.now();
  const std::string text = ip.Unmap().String();
  for (const auto& [key, intro] : intros_)
    if (key.first == text && intro.token == t && now - intro.at <= kIntroKept) return true;
  return false;
}

bool Puncher::IntroAllowed(const net::Addr& address) {
  std::lock_guard lock(mu_);
  return IntroAllowedLocked(address);
}

// Decides whether an introduced address may be sent packets. The caller holds mu_.
bool Puncher::IntroAllowedLocked(const net::Addr& address) const {
  net::Addr ip = address.Unmap();
  if (!ip.IsValid() || ForbiddenIP(ip, s_->o_.allow_loopback)) return false;
  if (ip.IsLoopback()) return true;
  // Private and similar addresses are accepted only when the meeting point itself is on such a
  // network, so a public meeting point can't direct packets into the local one.
  if (ip.IsPrivate() || kCGNAT.Contains(ip) || kMeshVPN.Contains(ip)) {
    if (!meet_ap_) return false;
    net::Addr m = meet_ap_->ip.Unmap();
    return m.IsPrivate() || m.IsLoopback() || kCGNAT.Contains(m);
  }
  return ip.IsGlobalUnicast();
}

// Allows four new introductions per token in a sliding 60 s. After ones at 0, 10, 20 and 30 s, one
// at 50 s is refused and one at 60 s passes, as the first has dropped out. Refused ones aren't
// counted. The caller holds mu_.
bool Puncher::IntroBudget(const meet::Token& t) {
  const Time now = s_->o_.now();
  std::vector<Time>& times = fresh_[t];
  std::erase_if(times, [&](Time at) { return now - at >= kBudgetWindow; });
  if (static_cast<int>(times.size()) >= kBudget) return false;
  times.push_back(now);
  return true;
}

// Runs on the socket's reading task and must not wait, so slow work is gathered in later and rereg
// and started once the lock is released.
void Puncher::Handle(const UDPAddr& sender, std::string_view datagram) {
  UDPAddr from{.ip = sender.ip.Unmap(), .port = sender.port};
  Result<meet::Packet> p = meet::Parse(datagram);
  if (!p) return;
  Later later;
  bool rereg = false;
  {
    std::lock_guard lock(mu_);
    const bool from_meet = meet_ap_ && meet_ap_->ip.Unmap() == from.ip && meet_ap_->port == from.port;
    if (p->kind == meet::kObserved && from_meet) {
      const Time now = s_->o_.now();
      seen_ = AddrText(UDPAddr{.ip = p->addr.ip.Unmap(), .port = p->addr.port});
      seen_at_ = TruncateToMillis(now);
      // A changed cookie calls for a new registration, at most once in 5 s. The cookie is stored
      // either way, so the next regular round carries it.
      if (p->cookie != cookie_ && (!rereg_at_ || now - *rereg_at_ >= kReregisterSpacing)) {
        rereg = true;
        rereg_at_ = now;
      }
      cookie_ = p->cookie;
    } else if (p->kind == meet::kIntroduction && from_meet) {
      Introduced(p->addr, p->token, later);
    } else if (p->kind == meet::kPunch) {
      const bool known = intros_.contains({from.ip.String(), from.port}) &&
                         intros_.at({from.ip.String(), from.port}).token == p->token;
      // A router may give the other server a different port towards this one. If it was introduced
      // at port 40000 and its punch comes from 40001 with the same token, the new port is treated
      // as an introduction of its own.
      if (HasIntroFrom(from.ip, p->token) && !known) Introduced(from, p->token, later);
    }
  }
  if (rereg) {
    Go("federation meeting point", [this](const Context& ctx) {
      if (s_->o_.sleep(ctx, kReregisterAfter)) Register(WithoutCancel(ctx));
    });
  }
  for (auto& t : later.tasks) Go("federation punch", std::move(t));
}

// The caller holds mu_. Records the introduction and queues the punching, and the dial if it falls
// to this side; an unknown token, a closed socket or a disallowed address ends it without a trace.
void Puncher::Introduced(const UDPAddr& address, const meet::Token& t, Later& later) {
  UDPAddr a{.ip = address.ip.Unmap(), .port = address.port};
  auto token = tokens_.find(t);
  if (token == tokens_.end() || !ep_ || !IntroAllowedLocked(a.ip)) return;
  const std::pair<std::string, int> key{a.ip.String(), a.port};
  auto known = intros_.find(key);
  // A repeat of a known address and token costs no budget and just renews its time.
  if ((known == intros_.end() || known->second.token != t) && !IntroBudget(t)) return;
  intros_[key] = Intro{.token = t, .at = s_->o_.now()};
  const TokenInfo info = token->second;
  // Names one dial by peer and address, so repeated introductions don't start a second dial while
  // one is running. Without a known key the token stands in for the peer.
  std::string dial_key = info.key ? std::string(info.key->begin(), info.key->end())
                                  : std::string(t.begin(), t.end());
  dial_key += "|" + AddrText(a);
  bool dial = info.dial && !dialing_.contains(dial_key);
  if (dial && info.key) {
    // An existing connection to that same address makes a new dial needless; the punch packets are
    // still sent.
    if (auto p = peers_.find(*info.key); p != peers_.end() && SameAddr(p->second->Conn()->Remote(), a)) dial = false;
  }
  if (dial) dialing_.insert(dial_key);
  std::shared_ptr<PunchEndpoint> ep = ep_;
  later.tasks.push_back([this, ep, a, t](const Context& ctx) {
    const std::string packet = meet::Punch(t);
    for (Duration wait : kPunchWaits) {
      if (wait > Duration::zero() && !s_->o_.sleep(ctx, wait)) return;
      (void)ep->Send(packet, a);
    }
  });
  if (dial) {
    later.tasks.push_back([this, a, t, info, dial_key](const Context& ctx) { Dial(ctx, a, t, info, dial_key); });
  }
}

void Puncher::Dial(const Context& ctx, UDPAddr to, meet::Token token, TokenInfo info, std::string dial_key) {
  // Clears the mark on every way out; left behind, it would block later dials to this address.
  struct Done {
    Puncher* p;
    std::string key;
    ~Done() {
      std::lock_guard lock(p->mu_);
      p->dialing_.erase(key);
    }
  } done{this, dial_key};
  // By 150 ms the punches due at 0 and 100 ms have normally gone out, opening this side's router
  // before the handshake starts.
  if (!s_->o_.sleep(ctx, kDialDelay)) return;
  std::shared_ptr<PunchEndpoint> ep;
  {
    std::lock_guard lock(mu_);
    ep = ep_;
  }
  if (!ep) return;
  auto [c, cancel] = WithTimeout(ctx, kDialLimit);
  Result<std::shared_ptr<PunchConn>> qc = ep->Dial(c, to, [info](const PublicKey& key) -> Status {
    if (!KeyFits(info, key)) return Fail(kErrBadSignature);
    return Ok();
  });
  cancel();
  if (!qc) {
    s_->log_.Info(ctx, "federation: no way through the boxes", logging::String("address", AddrText(to)),
                  logging::Err(qc.error()));
    return;
  }
  Result<PublicKey> key = (*qc)->PeerKey();
  if (!key) {
    (*qc)->Abort(key.error().Message());
    return;
  }
  Adopt(*qc, *key, token);
}

// Matches each incoming connection to a token by the peer's key, or failing that by a recent
// introduction on an invitation. One that fits neither is aborted.
void Puncher::AcceptLoop(const Context& ctx, std::shared_ptr<PunchEndpoint> ep) {
  for (;;) {
    Result<std::shared_ptr<PunchConn>> qc = ep->Accept(ctx);
    if (!qc || ctx.Done()) return;
    Result<PublicKey> key = (*qc)->PeerKey();
    if (!key) {
      (*qc)->Abort(key.error().Message());
      continue;
    }
    std::optional<meet::Token> with;
    {
      std::lock_guard lock(mu_);
      for (const auto& [t, info] : tokens_) {
        if (info.key && *info.key == *key) {
          with = t;
          break;
        }
      }
      if (!with) {
        // A server introduced on one of this server's invitations, from that address.
        const UDPAddr from = (*qc)->Remote();
        const std::string ip = from.ip.Unmap().String();
        const Time now = s_->o_.now();
        std::optional<meet::Token> exact, any;
        for (const auto& [where, intro] : intros_) {
          auto info = tokens_.find(intro.token);
          if (where.first != ip || info == tokens_.end() || !info->second.invite || now - intro.at > kIntroKept)
            continue;
          // The introduction with the very same port wins; otherwise one from the same address
          // will do, as the router may have changed the port.
          if (where.second == from.port) exact = intro.token;
          if (!any) any = intro.token;
        }
        std::optional<meet::Token> t = exact ? exact : any;
        if (t && KeyFits(tokens_[*t], *key)) {
          auto bound = invited_.find(*t);
          // An invitation's token stays bound to the first key that used it. Another key gets in
          // only while the bound one has no connection.
          if (bound == invited_.end() || bound->second == *key || !peers_.contains(bound->second)) {
            invited_[*t] = *key;
            with = t;
          }
        }
      }
    }
    if (!with) {
      (*qc)->Abort("not introduced");
      continue;
    }
    Adopt(*qc, *key, *with);
  }
}

void Puncher::Adopt(std::shared_ptr<PunchConn> qc, const PublicKey& key, const meet::Token& token) {
  const Time now = s_->o_.now();
  {
    std::lock_guard lock(mu_);
    // The socket closed meanwhile: nothing is kept.
    if (!ep_) {
      qc->Abort("");
      return;
    }
    // A live connection younger than 10 s is kept and the new one dropped, so connections made at
    // nearly the same time don't keep replacing each other. An older or ended one is replaced
    // below.
    if (auto p = peers_.find(key);
        p != peers_.end() && now - p->second->At() < kKeepNewer && !p->second->Conn()->Ended()) {
      qc->Abort("");
      return;
    }
  }
  auto pc = std::make_shared<PeerConn>(qc, key, now, s_->PunchHandler());
  std::shared_ptr<PeerConn> previous;
  std::vector<std::shared_ptr<Waiter>> waiters;
  {
    std::lock_guard lock(mu_);
    if (auto p = peers_.find(key); p != peers_.end()) previous = p->second;
    peers_[key] = pc;
    if (auto w = waiters_.find(token); w != waiters_.end()) {
      // Taking the waiters out delivers this connection to each once; AwaitInvite puts itself back
      // if it has to go on.
      waiters = std::move(w->second);
      waiters_.erase(w);
    }
  }
  if (previous) previous->Close();
  for (const std::shared_ptr<Waiter>& w : waiters) {
    {
      std::lock_guard lock(w->mu);
      w->got.push_back(pc);
    }
    if (w->wake) w->wake();
  }
  const std::string peer = federation::Fingerprint(key), address = AddrText(qc->Remote());
  s_->log_.Info("federation: a way through the boxes is open", logging::String("peer", peer),
                logging::String("address", address));
  // The task holds the connection weakly, so waiting for its end doesn't keep the PeerConn alive.
  std::weak_ptr<PeerConn> weak = pc;
  Go("federation punched connection", [this, weak, qc, key, peer](const Context&) {
    const std::string reason = qc->Wait();
    s_->log_.Info("federation: the way through the boxes closed", logging::String("peer", peer),
                  logging::String("reason", reason));
    std::shared_ptr<PeerConn> gone;
    {
      std::lock_guard lock(mu_);
      auto p = peers_.find(key);
      // Removes the entry only if it is still this connection; by now a newer one may stand under
      // the same key.
      if (p != peers_.end() && p->second == weak.lock()) {
        gone = p->second;
        peers_.erase(p);
      }
    }
    if (gone) gone->Close();
  });
}

// Takes the connection out of peers_ before closing it, so Peer no longer hands it out meanwhile.
void Puncher::DropKey(const PublicKey& key) {
  if (Empty(key)) return;
  std::shared_ptr<PeerConn> pc;
  {
    std::lock_guard lock(mu_);
    auto p = peers_.find(key);
    if (p == peers_.end()) return;
    pc = p->second;
    peers_.erase(p);
  }
  pc->Close();
}

// Null when there is no connection. The shared pointer keeps the object valid for the caller even
// if it is replaced, though it may already be closed.
std::shared_ptr<PeerConn> Puncher::Peer(const PublicKey& key) {
  if (Empty(key)) return nullptr;
  std::lock_guard lock(mu_);
  auto p = peers_.find(key);
  return p == peers_.end() ? nullptr : p->second;
}

// Waits up to 20 s for a connection on another server's invitation and returns that server's key
// once it fits the pin. It opens the socket itself, without waiting for Run's next round.
Result<PublicKey> Puncher::AwaitInvite(const Context& ctx, const Pin& pin, const id::ID& invite) {
  {
    std::lock_guard lock(mu_);
    if (!on_) return Fail(kErrMeetOff);
    if (!Start()) return Fail(kErrMeetOff);
  }
  const meet::Token token = meet::InviteToken(pin, invite.Raw());
  auto w = std::make_shared<Waiter>();
  {
    std::lock_guard lock(mu_);
    // Both entries are made before Register, so an introduction that comes back at once finds the
    // token and the connection finds the waiter.
    extra_[token] = TokenInfo{.pin = pin, .invite = true, .dial = true};
    waiters_[token].push_back(w);
  }
  struct Leave {
    Puncher* p;
    meet::Token token;
    std::shared_ptr<Waiter> w;
    ~Leave() {
      std::lock_guard lock(p->mu_);
      p->extra_.erase(token);
      if (auto it = p->waiters_.find(token); it != p->waiters_.end()) {
        std::erase(it->second, w);
        if (it->second.empty()) p->waiters_.erase(it);
      }
    }
  } leave{this, token, w};
  Register(ctx);
  const Time until = s_->o_.now() + kInviteWait;
  auto [bounded, cancel] = WithTimeout(ctx, kInviteWait);
  for (;;) {
    std::shared_ptr<PeerConn> got;
    {
      std::lock_guard lock(w->mu);
      if (!w->got.empty()) {
        got = w->got.front();
        w->got.pop_front();
      }
    }
    if (got) {
      if (KeyFits(TokenInfo{.pin = pin}, got->Key())) {
        cancel();
        return got->Key();
      }
      // Someone else on this invitation's token: closed, and the wait goes on.
      got->Close();
      std::lock_guard lock(mu_);
      // Adopt removed the waiter when it delivered, so without this a later connection wouldn't
      // reach it.
      waiters_[token].push_back(w);
      continue;
    }
    // Tested after the queue, so a connection delivered at the last moment still counts.
    if (bounded.Done() || s_->o_.now() >= until) break;
    // Three seconds, or less when a connection comes.
    auto [step, wake] = WithCancel(bounded);
    {
      std::lock_guard lock(w->mu);
      w->wake = wake;
      // A connection may have come between the check above and setting wake, when there was
      // nothing to call; this catches it instead of sleeping the full step.
      if (!w->got.empty()) wake();
    }
    const bool slept = s_->o_.sleep(step, kInviteRegister);
    {
      std::lock_guard lock(w->mu);
      w->wake = nullptr;
    }
    wake();
    // Registers again only after a full sleep, at about 3, 6, 9, 12, 15 and 18 s. A sleep cut
    // short means a connection to look at or the end of the wait.
    if (slept && s_->o_.now() < until) Register(bounded);
  }
  cancel();
  return Fail(kErrPunchFailed);
}

// The HTTP pair of a punched connection.

PeerConn::PeerConn(std::shared_ptr<PunchConn> qc, PublicKey key, Time at, http::Handler handler)
    : qc_(std::move(qc)),
      key_(key),
      at_(at),
      srv_(std::make_unique<httpserver::Server>(
          httpserver::Options{.read_header_timeout = 10s, .read_timeout = Duration::zero(), .idle_timeout = 300s},
          std::move(handler))),
      transport_(std::make_shared<streamclient::Transport>(streamclient::Options{
          .dial = [qc = qc_](const Context& ctx) { return qc->Open(ctx); },
          .max_idle = 8,
          .idle_timeout = 90s,
      })),
      client_(HeldClient(transport_)) {
  // The threads start in the constructor's body, when all members they use are already built.
  serving_ = std::thread([this] { (void)srv_->Serve(*ln_); });
  accepting_ = std::thread([this] {
    for (;;) {
      Result<std::unique_ptr<http::Stream>> st = qc_->Accept();
      if (!st) return;
      // Each stream the other server opens becomes one connection of the local HTTP server. The
      // loop ends when the punched connection ends or the listener is closed.
      if (!ln_->Push(httpserver::StreamConn(std::move(*st)))) return;
    }
  });
}

// The threads must be joined or detached before they are destroyed, or the program would
// terminate; Close sees to it.
PeerConn::~PeerConn() { Close(); }

void PeerConn::Close() {
  // Runs once however many callers there are; others calling at the same time wait until it is
  // done.
  std::call_once(closed_, [this] {
    // Ending the connection makes Accept fail and closing the listener and server ends Serve, so
    // both threads can finish before the joins below; joining first would wait forever.
    qc_->Abort("");
    (void)ln_->Close();
    srv_->Close();
    transport_->CloseIdle();
    for (std::thread* t : {&accepting_, &serving_}) {
      if (!t->joinable()) continue;
      if (t->get_id() == std::this_thread::get_id()) {
        t->detach();  // closing from its own task: it ends right after
      } else {
        t->join();
      }
    }
  });
}

}  // namespace quillmere::federation
