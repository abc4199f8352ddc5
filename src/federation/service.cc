/*
 * Serves the account-facing side of federation: a request is checked against the principal's
 * rights, carried out on the store, and followed by clearing what memory still holds about the
 * link. MustLink guards the invitation operations, and Owned adds the ownership test for a single
 * link; administrators pass that test for everyone's records, other linkers for their own. Update
 * and Undo also stop what runs on a link, in an order that matters. OwnAddresses supplies both the
 * invitation code and ReachReport, which keeps its latest result under reach_mu_.
 */
#include "federation/service.h"

#include "federation/puncher.h"

#include <openssl/sha.h>

#include <algorithm>

#include "base/random.h"
#include "base/strings.h"
#include "federation/remote.h"

namespace quillmere::federation {

Result<std::shared_ptr<Service>> Service::New(std::shared_ptr<Store> store, Options o) {
  if (!store) return Fail(Error::New("federation: no store"));
  if (!o.accounts) return Fail(Error::New("federation: no accounts"));
  if (!o.visible) return Fail(Error::New("federation: no visible libraries"));
  if (std::all_of(o.key.begin(), o.key.end(), [](uint8_t b) { return b == 0; }))
    return Fail(Error::New("federation: no installation key"));
  // The constructor is private, so std::make_shared cannot reach it. Handing the pointer to a
  // shared_ptr here is also what makes shared_from_this work.
  return std::shared_ptr<Service>(new Service(std::move(store), std::move(o)));
}

// Members are initialised in the order the class declares them: o_ comes before http_, which
// therefore reads the options already moved into place.
Service::Service(std::shared_ptr<Store> store, Options o)
    : store_(std::move(store)),
      o_(std::move(o)),
      http_(o_.http ? *o_.http : outbound::New(ClientOptions(o_.allow_loopback))),
      nonces_(1'000'000) {
  nonces_.PerOwner(43'200);
  // The public key is the tail of the private key, from byte 32 on, so it is copied and not
  // computed.
  std::copy(o_.key.begin() + 32, o_.key.end(), pub_.begin());
  // The absent functions are filled in before the pacers are built, since those receive clock and
  // sleep. The code below can then call all three without testing them.
  if (!o_.now) o_.now = [] { return quillmere::Now(); };
  if (!o_.clock) o_.clock = [] { return quillmere::Now(); };
  if (!o_.sleep) o_.sleep = [](const Context& c, Duration d) { return static_cast<bool>(c.Sleep(d)); };
  pacers_ = std::make_unique<Pacers>(o_.clock, o_.sleep);
  log_ = o_.logger;
  rp_ = std::make_shared<RemotePlayer>(this);
  punch_ = std::make_unique<Puncher>(this);
}

// Defined here because the header only declares Puncher, and destroying a unique_ptr needs the
// complete type.
Service::~Service() = default;

Time Service::NowMs() const { return TruncateToMillis(o_.now()); }

std::string Service::Fingerprint() const { return federation::Fingerprint(pub_); }

void Service::Audit(const Context& ctx, const identity::Principal& p, std::string_view action,
                    nlohmann::json details) {
  if (o_.audit) o_.audit(ctx, p, action, details);
}

// Who may make links.

Result<bool> Service::MayLink(const Context& ctx, const identity::Principal& p) {
  if (!p.peer.empty()) return false;  // a linked server acting here never links on
  // Tested after the peer check: a linked server acting in an administrator's name is refused
  // before that administrator's rights could count.
  if (p.IsAdmin()) return true;
  if (p.role == identity::kRoleChild) return false;
  return store_->Allowed(ctx, p.account_id);
}

// Turns a plain "no" into kErrForbidden, while a failure to read the store is passed on as it is.
// Callers thus need only one TRY.
Status Service::MustLink(const Context& ctx, const identity::Principal& p) {
  if (!TRY(MayLink(ctx, p))) return Fail(kErrForbidden);
  return Ok();
}

Result<std::vector<Member>> Service::Household(const Context& ctx, const identity::Principal& p) {
  TRY(MustLink(ctx, p));
  return o_.accounts->Household(ctx);
}

Result<std::vector<id::ID>> Service::AllowedAccounts(const Context& ctx, const identity::Principal& p) {
  if (!p.IsAdmin()) return Fail(kErrForbidden);
  return store_->AllowedAccounts(ctx);
}

Status Service::SetAllowed(const Context& ctx, const identity::Principal& p, const id::ID& account, bool allowed) {
  if (!p.IsAdmin()) return Fail(kErrForbidden);
  TRY(store_->SetAllowed(ctx, account, allowed, NowMs()));
  // Recorded only once the store has accepted the change; a failed write leaves no entry.
  Audit(ctx, p, "federation.account_allowed", {{"account", id::Encode("acc", account)}, {"allowed", allowed}});
  return Ok();
}

// Invitations.

Result<Service::NewInvite> Service::CreateInvite(const Context& ctx, const identity::Principal& p,
                                                 std::string_view label, std::string_view origin,
                                                 const std::vector<std::string>& extra) {
  TRY(MustLink(ctx, p));
  std::string_view trimmed = strings::TrimSpace(label);
  // Counted in characters, not bytes: 80 two-byte letters take 160 bytes and still pass.
  if (strings::RuneCount(trimmed) > kMaxLabel) return Fail(Invalid("label: at most 80 characters"));
  std::vector<std::string> cleaned = TRY(CleanExtra(extra));
  std::vector<std::string> addresses = OwnAddresses(ctx, origin, cleaned);
  // Checked before anything is stored, so an invitation without an address to reach is never left
  // behind.
  if (addresses.empty()) {
    return Fail(Invalid(
        "this server has no address another server could reach: set its public address (Welcome of friends and "
        "family)"));
  }
  Code code;
  TRY(RandomBytes(code.secret));
  const Time now = NowMs();
  Invite inv{.id = id::New(),
             .account_id = p.account_id,
             .label = std::string(trimmed),
             .expires_at = now + kInviteLifetime,
             .created_at = now};
  // The store gets only this digest. The secret itself leaves in the code's text, so a lost code
  // cannot be shown again.
  std::array<uint8_t, 32> digest{};
  SHA256(code.secret.data(), code.secret.size(), digest.data());
  TRY(store_->CreateInvite(ctx, inv, digest));
  // The pin is the start of the public key's SHA-256, as many bytes as code.pin holds. Accepting
  // servers use it to recognise this server's key.
  std::array<uint8_t, 32> pin{};
  SHA256(pub_.data(), pub_.size(), pin.data());
  std::copy_n(pin.begin(), code.pin.size(), code.pin.begin());
  code.invite = inv.id.Raw();
  code.addresses = std::move(addresses);
  std::string text = code.Encode();
  // Only the invitation's id is logged, never the code, which carries the secret.
  Audit(ctx, p, "federation.invite_created", {{"invite", id::Encode(kInvitePrefix, inv.id)}});
  return NewInvite{.invite = std::move(inv), .code = std::move(text)};
}

Result<std::vector<Invite>> Service::Invites(const Context& ctx, const identity::Principal& p) {
  TRY(MustLink(ctx, p));
  // An absent account means no filter: administrators get every invitation, others their own.
  return store_->Invites(ctx, p.IsAdmin() ? std::nullopt : std::optional<id::ID>(p.account_id));
}

Status Service::RevokeInvite(const Context& ctx, const identity::Principal& p, const id::ID& invite) {
  TRY(MustLink(ctx, p));
  bool deleted =
      TRY(store_->DeleteInvite(ctx, invite, p.IsAdmin() ? std::nullopt : std::optional<id::ID>(p.account_id)));
  // Another account's invitation gives the same answer as an absent one, so its existence is not
  // disclosed.
  if (!deleted) return Fail(kErrNotFound);
  return Ok();
}

// Names and addresses.

std::string Service::Name(const Context& ctx) const {
  std::string name = o_.name ? o_.name(ctx) : "";
  std::string_view t = strings::TrimSpace(name);
  if (t.empty()) return "Quillmere";
  return std::string(strings::TruncateRunes(t, kMaxServerName));
}

std::vector<std::string> Service::Addresses(const Context& ctx) const {
  std::vector<std::string> out;
  if (!o_.addresses) return out;
  for (const std::string& a : o_.addresses(ctx)) {
    // Counts accepted addresses only: invalid entries and repeats are skipped without using up a
    // place.
    if (out.size() == kMaxOwnAddresses) break;
    Result<std::string> c = CleanAddress(a);
    if (!c || std::find(out.begin(), out.end(), *c) != out.end()) continue;
    out.push_back(*c);
  }
  return out;
}

std::vector<std::string> Service::OwnAddresses(const Context& ctx, std::string_view origin,
                                               const std::vector<std::string>& extra) const {
  std::vector<std::string> out, loopback;
  // Sorts each candidate into one of two lists. Comparing normal forms means one address written
  // in two ways is kept once, at its first position.
  auto add = [&](std::string_view candidate) {
    Result<std::string> c = CleanAddress(candidate);
    if (!c) return;
    if (std::find(out.begin(), out.end(), *c) != out.end()) return;
    if (std::find(loopback.begin(), loopback.end(), *c) != loopback.end()) return;
    (Loopback(*c) ? loopback : out).push_back(*c);
  };
  for (const std::string& a : Addresses(ctx)) add(a);
  for (const std::string& a : extra) add(a);
  if (o_.interfaces)
    for (const std::string& a : VPNAddresses(o_.interfaces(), o_.port)) add(a);
  add(origin);
  // A server reachable only on its own machine still hands out its loopback address.
  if (out.empty()) out = std::move(loopback);
  // The cut falls on the end, so the order of the calls above is the priority. With 5 configured
  // and 4 extra addresses plus the origin, all distinct and none loopback, the last extra one and
  // the origin are dropped.
  if (out.size() > kMaxOwnAddresses) out.resize(kMaxOwnAddresses);
  return out;
}

// Links.

Result<std::vector<federation::Link>> Service::Links(const Context& ctx, const identity::Principal& p) {
  // Whatever makes MustLink fail, a refusal or a store error, leads to the viewer's list.
  if (!MustLink(ctx, p)) return ViewerLinks(ctx, p);
  return store_->Links(ctx, p.IsAdmin() ? std::nullopt : std::optional<id::ID>(p.account_id));
}

// Reads the viewers of each link in turn, one store query per link; a single failed read fails the
// whole list.
Result<std::vector<federation::Link>> Service::ViewerLinks(const Context& ctx, const identity::Principal& p) {
  std::vector<federation::Link> all = TRY(store_->Links(ctx, std::nullopt));
  std::vector<federation::Link> out;
  for (federation::Link& l : all) {
    std::vector<id::ID> viewers = TRY(store_->Viewers(ctx, l.id));
    if (std::find(viewers.begin(), viewers.end(), p.account_id) != viewers.end()) out.push_back(std::move(l));
  }
  return out;
}

Result<federation::Link> Service::Owned(const Context& ctx, const identity::Principal& p, const id::ID& link) {
  TRY(MustLink(ctx, p));
  federation::Link l = TRY(store_->Link(ctx, link));
  // Another account's link is never revealed as existing.
  if (l.account_id != p.account_id && !p.IsAdmin()) return Fail(kErrNotFound);
  return l;
}

Result<federation::Link> Service::Get(const Context& ctx, const identity::Principal& p, const id::ID& link) {
  return Owned(ctx, p, link);
}

// Changes are made on a local copy and written once at the end, so a value refused halfway leaves
// the stored link untouched.
Result<federation::Link> Service::Update(const Context& ctx, const identity::Principal& p, const id::ID& link,
                                         const LinkChange& change) {
  federation::Link l = TRY(Owned(ctx, p, link));
  if (change.label) {
    std::string_view t = strings::TrimSpace(*change.label);
    if (strings::RuneCount(t) > kMaxLabel) return Fail(Invalid("label: at most 80 characters"));
    l.label = std::string(t);
  }
  if (change.suspended) {
    // Applies to suspending and resuming alike; a change without this field can still edit the
    // label or limits of such a link.
    if (l.state == kStateRevokedByPeer) {
      return Fail(Invalid("the other server undid this link: it can only be removed"));
    }
    l.state = std::string(*change.suspended ? kStateSuspended : kStateActive);
  }
  if (change.max_streams) {
    if (*change.max_streams < 0 || *change.max_streams > kMaxStreams)
      return Fail(Invalid("max_streams: between 0 and 20"));
    l.max_streams = *change.max_streams;
  }
  if (change.max_mbps) {
    if (*change.max_mbps < 0 || *change.max_mbps > kMaxMbps) return Fail(Invalid("max_mbps: between 0 and 1000"));
    l.max_mbps = *change.max_mbps;
  }
  if (change.transcode) l.transcode = *change.transcode;
  TRY(store_->UpdateLink(ctx, l, NowMs()));
  ForgetOrigins();
  // A link that is not active keeps nothing running for its server (also when only its
  // label changed): its sessions end and what is being sent on it stops.
  if (l.state != kStateActive) {
    EndSessions(l.id);
    DropTunnels(l.id);
    // Punched connections are found by the other server's key, reverse tunnels by the link's id.
    DropPunched(l.peer_key);
    flight_.Cut(l.id);
  }
  WakeTunnels();
  Audit(ctx, p, "federation.link_changed", {{"link", id::Encode(kLinkPrefix, l.id)}, {"state", l.state}});
  return l;
}

Status Service::Delete(const Context& ctx, const identity::Principal& p, const id::ID& link) {
  // Loaded before the deletion, because the audit entry below still needs the peer's key.
  federation::Link l = TRY(Owned(ctx, p, link));
  TRY(Undo(ctx, l));
  Audit(ctx, p, "federation.link_deleted",
        {{"link", id::Encode(kLinkPrefix, l.id)}, {"peer", federation::Fingerprint(l.peer_key)}});
  return Ok();
}

Status Service::Undo(const Context& ctx, const federation::Link& link) {
  // Sessions and what is being sent stop first, even when the deletion then fails.
  EndSessions(link.id);
  flight_.Cut(link.id);
  // The link's received libraries go with it.
  TRY(store_->DeleteLink(ctx, link.id));
  ForgetOrigins();
  ForgetLink(link.id);
  {
    // routes_ has a mutex of its own, held just for the erase and released before the calls that
    // follow.
    std::lock_guard lock(routes_mu_);
    routes_.erase(link.id);
  }
  WakeTunnels();
  // A link the other server undid is gone there already. Otherwise the notice may have
  // only the connections that server holds open here to go through: they are dropped
  // once it went.
  if (link.state != kStateRevokedByPeer) {
    NotifyUndone(link);
  } else {
    DropTunnels(link.id);
    DropPunched(link.peer_key);
  }
  return Ok();
}

Status Service::ForgetAccount(const Context& ctx, const id::ID& account) {
  std::vector<federation::Link> links = TRY(store_->Links(ctx, account));
  for (const federation::Link& l : links) {
    Status st = Undo(ctx, l);
    // A link that vanished since the list was read counts as undone. Any other error stops the
    // loop with the earlier links already gone; calling again takes up those that remain.
    if (!st && !Is(st.error(), kErrNotFound)) return st;
  }
  return Ok();
}

// Reachability.

nlohmann::ordered_json AddressReach::ToJSON() const {
  // A braced list of pairs that each start with a string becomes a JSON object, and ordered_json
  // keeps the fields in this order.
  return {{"address", address}, {"scope", scope}, {"verified", verified}, {"public_set", public_set}};
}

nlohmann::ordered_json Reach::ToJSON() const {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const AddressReach& a : addresses) list.push_back(a.ToJSON());
  return {{"from", from}, {"addresses", std::move(list)}, {"in_container", in_container}};
}

Reach Service::ReachReport(const Context& ctx, std::string_view origin) {
  std::vector<std::string> configured = Addresses(ctx);
  std::vector<std::string> handed = OwnAddresses(ctx, origin, {});
  std::string key;
  // The line break keeps neighbouring addresses apart, so different lists cannot run together into
  // the same key.
  for (const std::string& a : handed) key += a + "\n";
  {
    std::lock_guard lock(reach_mu_);
    // One report is kept, not one per origin: a caller whose address list differs replaces it.
    if (reach_.set && reach_.key == key && quillmere::Now() - reach_.at < std::chrono::seconds(60)) return reach_.value;
  }
  Reach r;
  r.in_container = o_.in_container ? o_.in_container() : InContainer();
  for (const std::string& a : handed) {
    AddressReach ar{.address = a, .scope = AddressScope(ctx, a, o_.local_networks)};
    ar.public_set = std::find(configured.begin(), configured.end(), a) != configured.end();
    if (ar.scope == "public") {
      // Probed without holding reach_mu_, so a slow answer does not block other callers. Two may
      // probe at the same time, and the later one's report stays.
      ar.verified = AnswersHere(ctx, a);
      if (ar.verified) {
        // The overall result only rises: from "local" to "internet_unverified" to "internet". If
        // the first public address fails, the second answers and a third fails, it ends at
        // "internet".
        r.from = "internet";
      } else if (r.from == "local") {
        r.from = "internet_unverified";
      }
    }
    r.addresses.push_back(std::move(ar));
  }
  std::lock_guard lock(reach_mu_);
  reach_ = ReachCache{.at = quillmere::Now(), .key = key, .value = r, .set = true};
  return r;
}

void Service::HandleHello(http::ResponseWriter& w, http::Request&) const {
  nlohmann::ordered_json hello = {{"fingerprint", Fingerprint()}, {"version", 1}};
  w.Headers().Set("Content-Type", "application/json");
  w.Headers().Set("Cache-Control", "no-store");
  w.WriteHeader(200);
  (void)w.Write(hello.dump() + "\n");
}

}  // namespace quillmere::federation
