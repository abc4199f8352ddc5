// Federation: whether other servers reach this one, invitations, the links made with other
// households' servers, the household to choose viewers from and the accounts allowed to
// make links. Every handler reads its path value and body, makes one call of the federation
// service with the caller, and writes JSON; the service decides who may do what. The peer
// prefix, where other servers call, stands outside sign-in and the CSRF checks.
#include "federation/peer.h"
#include "federation/service.h"

#include "base/strings.h"
#include "transport/httpapi/httpapi.h"
#include "transport/httpapi/internal.h"

namespace quillmere::httpapi {

namespace {

using federation::Service;

struct InviteIn {
  std::string label;
  std::vector<std::string> addresses;
};
QM_JSON_BODY(InviteIn, label, addresses)

struct LinkChangeIn {
  std::optional<std::string> label;
  std::optional<bool> suspended;
  std::optional<int64_t> max_streams;
  std::optional<int64_t> max_mbps;
  std::optional<bool> transcode_allowed;
};
QM_JSON_BODY(LinkChangeIn, label, suspended, max_streams, max_mbps, transcode_allowed)

nlohmann::ordered_json OptTime(const std::optional<Time>& t) {
  return t ? nlohmann::ordered_json(FormatRFC3339(*t)) : nlohmann::ordered_json();
}

nlohmann::ordered_json InviteView(const federation::Invite& inv) {
  return {{"id", id::Encode(federation::kInvitePrefix, inv.id)},
          {"label", inv.label},
          {"expires_at", FormatRFC3339(inv.expires_at)},
          {"used_at", OptTime(inv.used_at)},
          {"link_id", inv.link_id ? nlohmann::ordered_json(id::Encode(federation::kLinkPrefix, *inv.link_id))
                                  : nlohmann::ordered_json()},
          {"created_at", FormatRFC3339(inv.created_at)}};
}

nlohmann::ordered_json RouteView(const federation::LinkRoute& route) {
  nlohmann::ordered_json j = {{"via", route.via}};
  if (route.via == "direct") j["address"] = route.address;
  j["at"] = OptTime(route.at);
  j["failed_at"] = OptTime(route.failed_at);
  j["back"] = route.back;
  return j;
}

nlohmann::ordered_json LinkView(const Service& svc, const federation::Link& l, const identity::Principal& p) {
  nlohmann::ordered_json addresses = nlohmann::ordered_json::array();
  for (const std::string& a : l.addresses) addresses.push_back(a);
  return {{"id", id::Encode(federation::kLinkPrefix, l.id)},
          {"mine", l.account_id == p.account_id},
          {"owner_id", id::Encode("acc", l.account_id)},
          {"peer_name", l.peer_name},
          {"peer_account", l.peer_account},
          {"peer_fingerprint", federation::Fingerprint(l.peer_key)},
          {"addresses", std::move(addresses)},
          {"label", l.label},
          {"state", l.state},
          {"max_streams", l.max_streams},
          {"max_mbps", l.max_mbps},
          {"transcode_allowed", l.transcode},
          {"synced_at", OptTime(l.synced_at)},
          {"sync_error", l.sync_error},
          {"last_seen_at", OptTime(l.last_seen)},
          {"created_at", FormatRFC3339(l.created_at)},
          {"route", RouteView(svc.Route(l.id))}};
}

nlohmann::ordered_json AccountIDs(const std::vector<id::ID>& ids) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const id::ID& a : ids) list.push_back(id::Encode("acc", a));
  return {{"account_ids", std::move(list)}};
}

// The address by which the user reached this server: the Origin header, else the scheme
// of the connection (or of a proxy's X-Forwarded-Proto) and the Host.
std::string RequestOrigin(const http::Request& r) {
  std::string origin = r.header.Get("Origin");
  if (!origin.empty()) return origin;
  bool https = r.tls || strings::EqualFold(r.header.Get("X-Forwarded-Proto"), "https");
  return std::string(https ? "https" : "http") + "://" + r.host;
}

// A value outside int stays outside the allowed range rather than wrapping into it.
std::optional<int> Narrow(const std::optional<int64_t>& v) {
  if (!v) return std::nullopt;
  if (*v < INT32_MIN || *v > INT32_MAX) return -1;
  return static_cast<int>(*v);
}

}  // namespace

void RegisterFederation(http::ServeMux& mux, const AuthAPI& auth, std::shared_ptr<Service> svc) {
  const AuthAPI* a = &auth;
  // Other servers call under the peer prefix, signed, without an account of this server,
  // behind a bucket per client address (as resolved through the trusted proxies).
  mux.Handle(std::string(federation::kPeerPrefix),
             federation::PerAddressLimit(svc->PeerHandler(), [a](const http::Request& r) {
               net::Addr ip = a->Meta(r).client_ip;
               return ip.IsValid() ? ip.String() : std::string();
             }));

  mux.Handle("GET /api/v1/federation",
             auth.Authed([svc, a](http::ResponseWriter& w, http::Request& r, const identity::Principal& p) {
               Result<bool> may = svc->MayLink(r.ctx, p);
               if (!may) return a->WriteError(w, r, may.error());
               nlohmann::ordered_json out = {{"may_link", *may}, {"fingerprint", svc->Fingerprint()}};
               if (*may) out["reach"] = svc->ReachReport(r.ctx, RequestOrigin(r)).ToJSON();
               WriteJSON(w, 200, out);
             }));

  mux.Handle("GET /api/v1/federation/invites",
             auth.Authed([svc, a](http::ResponseWriter& w, http::Request& r, const identity::Principal& p) {
               Result<std::vector<federation::Invite>> list = svc->Invites(r.ctx, p);
               if (!list) return a->WriteError(w, r, list.error());
               nlohmann::ordered_json out = nlohmann::ordered_json::array();
               for (const federation::Invite& inv : *list) out.push_back(InviteView(inv));
               WriteJSON(w, 200, out);
             }));

  mux.Handle("POST /api/v1/federation/invites",
             auth.Authed([svc, a](http::ResponseWriter& w, http::Request& r, const identity::Principal& p) {
               InviteIn in;
               if (!DecodeJSON(w, r, in)) return;
               std::string origin = RequestOrigin(r);
               Result<Service::NewInvite> made = svc->CreateInvite(r.ctx, p, in.label, origin, in.addresses);
               if (!made) return a->WriteError(w, r, made.error());
               // The code is shown once: only its secret's digest is kept.
               WriteJSON(w, 201,
                         nlohmann::ordered_json{{"invite", InviteView(made->invite)},
                                                {"code", made->code},
                                                {"reach", svc->ReachReport(r.ctx, origin).ToJSON()}});
             }));

  mux.Handle("DELETE /api/v1/federation/invites/{inviteId}",
             auth.Authed([svc, a](http::ResponseWriter& w, http::Request& r, const identity::Principal& p) {
               std::optional<id::ID> invite = PathID(w, r, "inviteId", federation::kInvitePrefix);
               if (!invite) return;
               if (Status st = svc->RevokeInvite(r.ctx, p, *invite); !st) return a->WriteError(w, r, st.error());
               w.WriteHeader(204);
             }));

  mux.Handle("GET /api/v1/federation/links",
             auth.Authed([svc, a](http::ResponseWriter& w, http::Request& r, const identity::Principal& p) {
               Result<std::vector<federation::Link>> list = svc->Links(r.ctx, p);
               if (!list) return a->WriteError(w, r, list.error());
               nlohmann::ordered_json out = nlohmann::ordered_json::array();
               for (const federation::Link& l : *list) out.push_back(LinkView(*svc, l, p));
               WriteJSON(w, 200, out);
             }));

  mux.Handle("GET /api/v1/federation/links/{linkId}",
             auth.Authed([svc, a](http::ResponseWriter& w, http::Request& r, const identity::Principal& p) {
               std::optional<id::ID> link = PathID(w, r, "linkId", federation::kLinkPrefix);
               if (!link) return;
               Result<federation::Link> l = svc->Get(r.ctx, p, *link);
               if (!l) return a->WriteError(w, r, l.error());
               WriteJSON(w, 200, LinkView(*svc, *l, p));
             }));

  mux.Handle("PATCH /api/v1/federation/links/{linkId}",
             auth.Authed([svc, a](http::ResponseWriter& w, http::Request& r, const identity::Principal& p) {
               std::optional<id::ID> link = PathID(w, r, "linkId", federation::kLinkPrefix);
               if (!link) return;
               LinkChangeIn in;
               if (!DecodeJSON(w, r, in)) return;
               federation::LinkChange change{.label = in.label,
                                             .suspended = in.suspended,
                                             .max_streams = Narrow(in.max_streams),
                                             .max_mbps = Narrow(in.max_mbps),
                                             .transcode = in.transcode_allowed};
               Result<federation::Link> l = svc->Update(r.ctx, p, *link, change);
               if (!l) return a->WriteError(w, r, l.error());
               WriteJSON(w, 200, LinkView(*svc, *l, p));
             }));

  mux.Handle("DELETE /api/v1/federation/links/{linkId}",
             auth.Authed([svc, a](http::ResponseWriter& w, http::Request& r, const identity::Principal& p) {
               std::optional<id::ID> link = PathID(w, r, "linkId", federation::kLinkPrefix);
               if (!link) return;
               if (Status st = svc->Delete(r.ctx, p, *link); !st) return a->WriteError(w, r, st.error());
               w.WriteHeader(204);
             }));

  mux.Handle("GET /api/v1/federation/household",
             auth.Authed([svc, a](http::ResponseWriter& w, http::Request& r, const identity::Principal& p) {
               Result<std::vector<federation::Member>> members = svc->Household(r.ctx, p);
               if (!members) return a->WriteError(w, r, members.error());
               nlohmann::ordered_json out = nlohmann::ordered_json::array();
               for (const federation::Member& m : *members)
                 out.push_back({{"id", id::Encode("acc", m.id)}, {"display_name", m.display_name}, {"role", m.role}});
               WriteJSON(w, 200, out);
             }));

  mux.Handle("GET /api/v1/admin/federation/accounts",
             auth.Authed([svc, a](http::ResponseWriter& w, http::Request& r, const identity::Principal& p) {
               Result<std::vector<id::ID>> ids = svc->AllowedAccounts(r.ctx, p);
               if (!ids) return a->WriteError(w, r, ids.error());
               WriteJSON(w, 200, AccountIDs(*ids));
             }));

  // One handler, bound to allow (PUT) and to forbid (DELETE).
  auto allow = [svc, a](bool allowed) {
    return a->Authed([svc, a, allowed](http::ResponseWriter& w, http::Request& r, const identity::Principal& p) {
      std::optional<id::ID> account = PathID(w, r, "accountId", "acc");
      if (!account) return;
      if (Status st = svc->SetAllowed(r.ctx, p, *account, allowed); !st) return a->WriteError(w, r, st.error());
      w.WriteHeader(204);
    });
  };
  mux.Handle("PUT /api/v1/admin/federation/accounts/{accountId}", allow(true));
  mux.Handle("DELETE /api/v1/admin/federation/accounts/{accountId}", allow(false));
}

}  // namespace quillmere::httpapi
