// Linking by invitation: the accepting server proves it holds the code's secret in one
// signed handshake, checks that the answer comes from the key the code pins, and stores
// the link; the inviting server checks the invitation and makes its side in the same step.
#include <openssl/sha.h>

#include <algorithm>

#include "base/base64.h"
#include "base/strings.h"
#include "federation/peer.h"
#include "federation/puncher.h"
#include "federation/service.h"

namespace quillmere::federation {

namespace {

constexpr size_t kMaxHandshake = 64 << 10;
constexpr size_t kMaxPeerAccount = 64;
constexpr std::string_view kHandshakePath = "/api/v1/federation/peer/handshake";

std::array<uint8_t, 32> Sha256(std::span<const uint8_t> b) {
  std::array<uint8_t, 32> out{};
  SHA256(b.data(), b.size(), out.data());
  return out;
}

std::string Text(const nlohmann::json& j, const char* key) {
  return j.is_object() && j.contains(key) && j[key].is_string() ? j[key].get<std::string>() : std::string();
}

// A byte field of a peer message (standard base64 with padding); none when absent or bad.
std::optional<std::vector<uint8_t>> Bytes(const nlohmann::json& j, const char* key) {
  if (!j.is_object() || !j.contains(key) || !j[key].is_string()) return std::nullopt;
  Result<std::vector<uint8_t>> b = DecodeBase64(j[key].get<std::string>());
  if (!b) return std::nullopt;
  return std::move(*b);
}

// The link every new link starts from, on both sides.
Link NewLink(Time now) {
  Link l;
  l.id = id::New();
  l.peer_name = "Quillmere";
  l.created_at = now;
  return l;
}

}  // namespace

Result<Link> Service::Accept(const Context& ctx, const identity::Principal& p, std::string_view text,
                             std::string_view label, std::string_view origin) {
  TRY(MustLink(ctx, p));
  Result<Code> code = ParseCode(text);
  if (!code) return Fail(BadInvitationCode());
  std::array<uint8_t, 32> own = Sha256(pub_);
  if (std::equal(code->pin.begin(), code->pin.end(), own.begin())) return Fail(kErrOwnInvitation);
  const id::ID invite(code->invite);
  const std::string invite_text = id::Encode(kInvitePrefix, invite);
  std::string_view trimmed = strings::TrimSpace(label);
  if (strings::RuneCount(trimmed) > kMaxLabel) return Fail(Invalid("label: at most 80 characters"));

  Link link = NewLink(NowMs());
  link.account_id = p.account_id;
  link.label = std::string(trimmed);
  for (const std::string& a : code->addresses) {
    if (Result<std::string> c = CleanAddress(a)) link.addresses.push_back(*c);
  }
  nlohmann::json addresses = nlohmann::json::array();
  for (const std::string& a : OwnAddresses(ctx, origin, {})) addresses.push_back(a);
  nlohmann::ordered_json hs = {{"version", 1},
                               {"invite", invite_text},
                               {"secret", EncodeBase64(code->secret)},
                               {"key", EncodeBase64(pub_)},
                               {"link", id::Encode(kLinkPrefix, link.id)},
                               {"name", Name(ctx)},
                               {"account", o_.accounts->DisplayName(ctx, p.account_id)},
                               {"addresses", std::move(addresses)}};
  const std::string body = hs.dump();

  // The answer's key comes from the answer itself (or its Quillmere-Key on a refusal); it
  // is trusted only when it is the key the code pins.
  PublicKey answer_key{};
  auto check = [&](const http::Header& h, std::string_view sig, std::string_view data) {
    nlohmann::json j = nlohmann::json::parse(data, nullptr, false);
    std::optional<std::vector<uint8_t>> key = Bytes(j, "key");
    if (!key) {
      Result<std::vector<uint8_t>> from_header = DecodeBase64URL(h.Get(kHeaderKey));
      if (from_header) key = std::move(*from_header);
    }
    if (!key || key->size() != answer_key.size()) return false;
    std::array<uint8_t, 32> digest = Sha256(*key);
    if (!std::equal(code->pin.begin(), code->pin.end(), digest.begin())) return false;
    if (!VerifyAnswer(h, *key, sig, data)) return false;
    std::copy(key->begin(), key->end(), answer_key.begin());
    return true;
  };
  nlohmann::json answer;
  Result<Exchange> sent = Send(ctx, {.method = "POST",
                                     .path = kHandshakePath,
                                     .link = link,
                                     .body = body,
                                     .out = &answer,
                                     .link_text = invite_text,
                                     .check = check});
  if (!sent && (Is(sent.error(), kErrPeerUnreachable) || Is(sent.error(), kErrForbiddenAddress))) {
    // Nothing answered: the inviting server may be reached through the meeting point, over a
    // connection punched to the key its code pins, then the only route of the handshake.
    Result<PublicKey> met = punch_->AwaitInvite(ctx, code->pin, invite);
    if (met) {
      Link through = link;
      through.peer_key = *met;
      through.addresses.clear();
      sent = Send(ctx, {.method = "POST",
                        .path = kHandshakePath,
                        .link = through,
                        .body = body,
                        .out = &answer,
                        .link_text = invite_text,
                        .check = check});
    } else if (Is(met.error(), kErrPunchFailed)) {
      return Fail(kErrPunchFailed);
    }
  }
  if (!sent) {
    const Error& err = sent.error();
    if (Is(err, kErrPeerUnreachable) || Is(err, kErrForbiddenAddress)) {
      // Nothing answered, and nothing public was tried: the inviting server is likely on
      // another local network, which a person can tell from a missing route.
      bool any_public = std::any_of(link.addresses.begin(), link.addresses.end(), [&](const std::string& a) {
        return AddressScope(ctx, a, o_.local_networks) == "public";
      });
      if (!any_public) return Fail(kErrPeerLocalOnly);
    }
    return Fail(err);
  }
  Result<id::ID> peer_link = id::Decode(kLinkPrefix, Text(answer, "link"));
  if (!peer_link) return Fail(kErrPeerRefused);
  link.peer_key = answer_key;
  link.peer_link_id = *peer_link;
  link.peer_account = Clip(Text(answer, "account"), kMaxPeerAccount);
  if (std::string name = Clip(Text(answer, "name"), kMaxServerName); !name.empty()) link.peer_name = name;
  TRY(store_->CreateLink(ctx, link));
  WakeTunnels();
  Audit(ctx, p, "federation.link_accepted",
        {{"link", id::Encode(kLinkPrefix, link.id)}, {"peer", federation::Fingerprint(link.peer_key)}});
  StartSync(link.id);
  return link;
}

void Service::HandleHandshake(http::ResponseWriter& w, http::Request& r) {
  std::string body;
  if (r.body) {
    char buf[16 << 10];
    while (body.size() < kMaxHandshake) {
      Result<size_t> n = r.body->Read(std::span(buf, std::min(sizeof buf, kMaxHandshake - body.size())));
      if (!n) return WritePeerError(w, Invalid("bad request"));
      if (*n == 0) break;
      body.append(buf, *n);
    }
  }
  Result<Verified> v = Verify(r.header, r.method, r.target, body, o_.now());
  if (!v) return WritePeerError(w, Is(v.error(), kErrDateWindow) ? kErrClockSkew : kErrPeerUnknown);
  nlohmann::json hs = nlohmann::json::parse(body, nullptr, false);
  std::optional<std::vector<uint8_t>> key = Bytes(hs, "key"), secret = Bytes(hs, "secret");
  const std::string invite_text = Text(hs, "invite");
  if (!hs.is_object() || !key || !std::equal(key->begin(), key->end(), v->key.begin(), v->key.end()) ||
      invite_text != v->link || !secret || secret->size() != 16) {
    return WritePeerError(w, kErrPeerUnknown);
  }
  Result<id::ID> invite = id::Decode(kInvitePrefix, invite_text);
  if (!invite) return WritePeerError(w, kErrInviteUnusable);
  Result<id::ID> peer_link = id::Decode(kLinkPrefix, Text(hs, "link"));
  if (!peer_link) return WritePeerError(w, Invalid("bad link"));
  if (v->key == pub_) return WritePeerError(w, kErrOwnInvitation);

  Link link = NewLink(NowMs());
  link.peer_key = v->key;
  link.peer_link_id = *peer_link;
  link.peer_name = Clip(Text(hs, "name"), kMaxServerName, "Quillmere");
  link.peer_account = Clip(Text(hs, "account"), kMaxPeerAccount);
  // Loopback addresses lead back to this very machine unless the other server runs on it
  // too; where the caller is is judged on the client address behind the trusted proxies.
  const bool local_caller = o_.client_ip ? o_.client_ip(r).Unmap().IsLoopback() : FromThisMachine(r);
  if (hs.contains("addresses") && hs["addresses"].is_array()) {
    for (const nlohmann::json& a : hs["addresses"]) {
      if (link.addresses.size() == kMaxOwnAddresses) break;
      if (!a.is_string()) continue;
      Result<std::string> c = CleanAddress(a.get<std::string>());
      if (!c || (Loopback(*c) && !local_caller)) continue;
      link.addresses.push_back(*c);
    }
  }
  std::array<uint8_t, 32> digest = Sha256(*secret);
  Result<Invite> used = store_->UseInvite(r.ctx, *invite, digest, link, NowMs());
  if (!used) return WritePeerError(w, kErrInviteUnusable);
  link.account_id = used->account_id;
  WakeTunnels();
  const std::string link_text = id::Encode(kLinkPrefix, link.id), peer = federation::Fingerprint(link.peer_key);
  log_.Info(r.ctx, "federation: invitation accepted", logging::String("peer", peer), logging::String("link", link_text));
  Result<std::optional<identity::Principal>> owner = o_.accounts->Principal(r.ctx, link.account_id);
  if (owner && *owner) Audit(r.ctx, **owner, "federation.link_created", {{"link", link_text}, {"peer", peer}});
  Answer(w, AnswerTo(r.header),
         {{"version", 1},
          {"key", EncodeBase64(pub_)},
          {"link", link_text},
          {"name", Name(r.ctx)},
          {"account", o_.accounts->DisplayName(r.ctx, link.account_id)}});
}

}  // namespace quillmere::federation
