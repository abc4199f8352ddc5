// Federation: whether other servers reach this one, invitations, the links made with other
// households' servers, the household to choose viewers from and the accounts allowed to
// make links. Every handler reads its path value and body, makes one call of the federation
// service with the caller, and writes JSON; the service decides who may do what. The peer
// prefix, where other servers call, stands outside sign-in and the CSRF checks.
#include "federation/peer.h"
#include "federation/meetmodule.h"
#include "federation/service.h"
#include "modules/service.h"

#include "base/strings.h"
#include "transport/httpapi/httpapi.h"
#include "transport/httpapi/internal.h"

namespace quillmere::httpapi {

namespace {

using federation::Service;


// The addresses are passed to the service next to the origin taken from the request, so the list
// may stay empty without the invitation lacking an address to start from.
struct InviteIn {
  std::string label;
  std::vector<std::string> addresses;
};
QM_JSON_BODY(InviteIn, label, addresses)

struct AcceptIn {
  std::string code;
  std::string label;
};
QM_JSON_BODY(AcceptIn, code, label)

struct ViewersIn {
  std::vector<std::string> account_ids;
};
QM_JSON_BODY(ViewersIn, account_ids)

struct CopyIn {
  // Both ids arrive as prefixed text, and the handler decodes them one after the other, the title
  // first, so when both are malformed only item_id is named in the answer.
  std::string item_id;
  std::string library_id;
};
QM_JSON_BODY(CopyIn, item_id, library_id)

// A link's shares may name 2,000 titles: about 154,000 bytes as item shares.
constexpr size_t kMaxGrantsBody = 256 * 1024;

// Each field is optional, so a PATCH can tell "not sent" from a value: suspended sent as false is
// a change, suspended left out is not. The two limits are read as 64 bits so that Narrow can see
// an oversized number before it is cut to int.
struct LinkChangeIn {
  std::optional<std::string> label;
  std::optional<bool> suspended;
  std::optional<int64_t> max_streams;
  std::optional<int64_t> max_mbps;
  std::optional<bool> transcode_allowed;
};
QM_JSON_BODY(LinkChangeIn, label, suspended, max_streams, max_mbps, transcode_allowed)

nlohmann::ordered_json OptTime(const std::optional<Time>& t) {
  // A time that is not set becomes JSON null, so the key stays in the object and clients can count
  // on finding it.
  return t ? nlohmann::ordered_json(FormatRFC3339(*t)) : nlohmann::ordered_json();
}

// The view carries no code, since the code goes out separately in the answer that creates the
// invitation. used_at and link_id are null as long as the record holds no value for them.
nlohmann::ordered_json InviteView(const federation::Invite& inv) {
  return {{"id", id::Encode(federation::kInvitePrefix, inv.id)},
          {"label", inv.label},
          {"expires_at", FormatRFC3339(inv.expires_at)},
          {"used_at", OptTime(inv.used_at)},
          {"link_id", inv.link_id ? nlohmann::ordered_json(id::Encode(federation::kLinkPrefix, *inv.link_id))
                                  : nlohmann::ordered_json()},
          {"created_at", FormatRFC3339(inv.created_at)}};
}

// Built step by step because address is present only when via is "direct"; for another way the key
// is missing, not null. The two times are null when unset.
nlohmann::ordered_json RouteView(const federation::LinkRoute& route) {
  nlohmann::ordered_json j = {{"via", route.via}};
  if (route.via == "direct") j["address"] = route.address;
  j["at"] = OptTime(route.at);
  j["failed_at"] = OptTime(route.failed_at);
  j["back"] = route.back;
  return j;
}

// The view depends on the caller: "mine" compares the link's account with theirs, so the same link
// can read true for one account and false for another. The service is needed as well, because the
// route is asked for by link id and is not part of the link record.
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

// Carries state, error and both byte counts in every case, so a client can follow a copy by
// reading the same fields each time.
nlohmann::ordered_json CopyView(const federation::Copy& c) {
  return {{"id", id::Encode(federation::kCopyPrefix, c.id)},
          {"link_id", id::Encode(federation::kLinkPrefix, c.link_id)},
          {"library_id", id::Encode("lib", c.library_id)},
          {"title", c.title},
          {"state", c.state},
          {"bytes_done", c.bytes_done},
          {"bytes_total", c.bytes_total},
          {"error", c.error},
          {"created_at", FormatRFC3339(c.created_at)},
          {"updated_at", FormatRFC3339(c.updated_at)}};
}

// Gives an empty array for no copies. Used for the caller's own copies and for those of one link,
// which keeps the two lists in the same form.
nlohmann::ordered_json CopiesView(const std::vector<federation::Copy>& copies) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const federation::Copy& c : copies) out.push_back(CopyView(c));
  return out;
}

// Wraps the list in an object under "account_ids", the same key ViewersIn reads, so what the
// viewers route answers can be sent back to it as a body.
nlohmann::ordered_json AccountIDs(const std::vector<id::ID>& ids) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const id::ID& a : ids) list.push_back(id::Encode("acc", a));
  return {{"account_ids", std::move(list)}};
}

// The address by which the user reached this server: the Origin header, else the scheme
// of the connection (or of a proxy's X-Forwarded-Proto) and the Host.
std::string RequestOrigin(const http::Request& r) {
  // A non-empty Origin is returned as it came and ends the search. The text built below is the
  // fallback for requests that carry none.
  std::string origin = r.header.Get("Origin");
  if (!origin.empty()) return origin;
  // Either sign is enough: a TLS connection to this server, or a forwarded scheme of "https" in
  // any letter case, as when a proxy ends TLS in front of a plain connection.
  bool https = r.tls || strings::EqualFold(r.header.Get("X-Forwarded-Proto"), "https");
  return std::string(https ? "https" : "http") + "://" + r.host;
}

nlohmann::ordered_json GrantsView(const std::vector<federation::Grant>& grants) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const federation::Grant& g : grants) {
    // The prefix follows the scope, "itm" for an item and "lib" for anything else, and GrantsIn
    // decodes with the same pairs. Both places have to change together if a scope is added.
    out.push_back({{"scope", g.scope},
                   {"target_id", id::Encode(g.scope == federation::kScopeItem ? "itm" : "lib", g.target)},
                   {"level", g.level.String()}});
  }
  return out;
}

// The shares of a request body in body order; a bad one answers 400 and ends the request.
std::optional<std::vector<federation::Grant>> GrantsIn(http::ResponseWriter& w, http::Request& r) {
  // Read as raw JSON, not into a declared struct, because the top level is a list. The shape is
  // therefore checked by hand below.
  nlohmann::json body;
  if (!DecodeJSON(w, r, body, kMaxGrantsBody)) return std::nullopt;
  // Writes the 400 and returns nullopt, so that each check can answer and leave in one statement.
  // The caller must then return without writing anything more.
  auto bad = [&](std::string detail) {
    WriteProblem(w, r, BadRequest(detail));
    return std::nullopt;
  };
  // Needed because decoding into a general JSON value accepts an object, a number or null just as
  // well. An empty list passes and yields an empty vector, which differs from nullopt: it goes on
  // to the service as "no shares".
  if (!body.is_array()) return bad("invalid JSON body: a list of shares is expected");
  std::vector<federation::Grant> out;
  out.reserve(body.size());
  for (const nlohmann::json& e : body) {
    if (!e.is_object()) return bad("invalid JSON body: a share is an object");
    // Every key is checked before one is read. The test for strings matters for the lines below,
    // since value() with a text default throws when the stored value has another type, such as a
    // number.
    for (auto it = e.begin(); it != e.end(); ++it) {
      if ((it.key() != "scope" && it.key() != "target_id" && it.key() != "level") || !it.value().is_string())
        return bad("invalid JSON body: unknown field " + it.key());
    }
    // A missing key becomes empty text instead of an error at this point. An empty scope is then
    // refused by the scope test and an empty target by the decode, each with its own message.
    std::string scope = e.value("scope", ""), target = e.value("target_id", "");
    std::string_view prefix;
    // The scope decides which id prefix is allowed, so a library id given for an item does not
    // decode and is answered as "target_id: not a item id" would suggest, with the scope named.
    if (scope == federation::kScopeItem) {
      prefix = "itm";
    } else if (scope == federation::kScopeLibrary) {
      prefix = "lib";
    } else {
      return bad("scope: library or item");
    }
    Result<id::ID> t = id::Decode(prefix, target);
    if (!t) return bad("target_id: not a " + scope + " id");
    // The level text is wrapped as it stands, empty when the key is missing; this function refuses
    // nothing on its account, so judging it is left to the service that gets the list.
    out.push_back({.scope = scope, .target = *t, .level = federation::Level(e.value("level", ""))});
  }
  return out;
}

// A value outside int stays outside the allowed range rather than wrapping into it.
std::optional<int> Narrow(const std::optional<int64_t>& v) {
  // Unset stays unset, so a limit left out of the PATCH is not turned into a number.
  if (!v) return std::nullopt;
  // A plain cast could turn 4294967297 into 1, a limit that looks valid. It becomes -1 here
  // instead, which the service can refuse, while 20 passes through unchanged.
  if (*v < INT32_MIN || *v > INT32_MAX) return -1;
  return static_cast<int>(*v);
}

// The meeting point's state with the module that switches it ("feature", when the module
// catalogue offers it).
Result<nlohmann::ordered_json> MeetView(const Context& ctx, Service& svc, const modules::Service* mods) {
  nlohmann::ordered_json view = svc.Meet().ToJSON();
  // Without a module service the view holds only the meeting point's own state, and the "feature"
  // key is missing.
  if (mods) {
    Result<modules::Feature> f = mods->Feature(ctx, federation::kMeetModuleID);
    if (f) {
      // The key is added when the catalogue knows the module. A "not_found" is no failure and just
      // leaves the key out, while another error fails the whole view, so the handler answers with
      // that error.
      view["feature"] = f->ToJSON();
    } else if (ErrorCodeOf(f.error()) != "not_found") {
      return Fail(f.error());
    }
  }
  return view;
}

}  // namespace

// The federation service must not be null. The module service may be: then the meeting point can
// be read but has no route to change it. Handlers share ownership of both services.
void RegisterFederation(http::ServeMux& mux, const AuthAPI& auth, std::shared_ptr<Service> svc,
                        std::shared_ptr<modules::Service> mods) {
  // The lambdas copy this pointer instead of holding a reference to a parameter. The AuthAPI
  // itself is not owned, so it must outlive the mux and the service that keeps a callback using
  // it.
  const AuthAPI* a = &auth;
  // The meeting point, for full administrators: its state, and the switch and address of its
  // module (changed through the module catalogue, which configures the module again).
  auto admin = [](http::ResponseWriter& w, const http::Request& r, const identity::Principal& p) {
    // On false the 403 has already been written, so the calling handler must only return.
    if (p.IsAdmin()) return true;
    WriteProblem(w, r, apierror::New(403, "forbidden", "administrators only"));
    return false;
  };
  mux.Handle("GET /api/v1/federation/meet",
             auth.Authed([svc, mods, a, admin](http::ResponseWriter& w, http::Request& r, const identity::Principal& p) {
               // Checked first, so that a caller without the right learns nothing of the state and
               // causes no lookup in the module catalogue.
               if (!admin(w, r, p)) return;
               Result<nlohmann::ordered_json> view = MeetView(r.ctx, *svc, mods.get());
               if (!view) return a->WriteError(w, r, view.error());
               WriteJSON(w, 200, *view);
             }));
  // The change goes through the module service, so the route exists only where there is one.
  if (mods) {
    mux.Handle("PATCH /api/v1/federation/meet",
               auth.Authed([svc, mods, a, admin](http::ResponseWriter& w, http::Request& r,
                                                 const identity::Principal& p) {
                 if (!admin(w, r, p)) return;
                 // Change reads the request and, when it returns false, has dealt with the answer;
                 // writing more would add a second one. On true nothing is written yet, and the
                 // view follows.
                 if (!Change(*a, *mods, w, r, p, federation::kMeetModuleID)) return;
                 // Built after the change, so the answer shows the state as it is now and not as
                 // it was when the request came.
                 Result<nlohmann::ordered_json> view = MeetView(r.ctx, *svc, mods.get());
                 if (!view) return a->WriteError(w, r, view.error());
                 WriteJSON(w, 200, *view);
               }));
  }
  // Other servers call under the peer prefix, signed, without an account of this server,
  // behind a bucket per client address (as resolved through the trusted proxies).
  mux.Handle(std::string(federation::kPeerPrefix),
             federation::PerAddressLimit(svc->PeerHandler(), [a](const http::Request& r) {
               // The text of the resolved address names the bucket, so the same client lands in
               // the same one on each call. An address that could not be resolved gives empty
               // text.
               net::Addr ip = a->Meta(r).client_ip;
               return ip.IsValid() ? ip.String() : std::string();
             }));

  // The handshake of a linking server is judged on the caller's address as resolved here.
  svc->SetClientIP([a](const http::Request& r) { return a->Meta(r).client_ip; });

  mux.Handle("GET /api/v1/federation",
             auth.Authed([svc, a](http::ResponseWriter& w, http::Request& r, const identity::Principal& p) {
               Result<bool> may = svc->MayLink(r.ctx, p);
               if (!may) return a->WriteError(w, r, may.error());
               nlohmann::ordered_json out = {{"may_link", *may}, {"fingerprint", svc->Fingerprint()}};
               // The reach report is made only for callers who may make links. For the others the
               // key is absent, and clients have to look at may_link first.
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
               // Taken once and used twice, for the invitation and for the reach report, so that
               // both speak of the same address.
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
               // PathID has answered already when it gives nothing, which is why the handler
               // returns without writing. The prefix keeps an id of another kind, such as a
               // link's, from being taken for an invitation.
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
               // The view is built with the caller at hand, because "mine" and the current route
               // are worked out per request and not read from the link record.
               for (const federation::Link& l : *list) out.push_back(LinkView(*svc, l, p));
               WriteJSON(w, 200, out);
             }));

  mux.Handle("POST /api/v1/federation/links",
             auth.Authed([svc, a](http::ResponseWriter& w, http::Request& r, const identity::Principal& p) {
               AcceptIn in;
               if (!DecodeJSON(w, r, in)) return;
               // The request's origin goes along with the code, so the service knows under which
               // address this server was reached when the link was accepted.
               Result<federation::Link> l = svc->Accept(r.ctx, p, in.code, in.label, RequestOrigin(r));
               if (!l) return a->WriteError(w, r, l.error());
               WriteJSON(w, 201, LinkView(*svc, *l, p));
             }));

  // What a link shares, who sees what it brings, and what it brought.
  auto grants = [svc, a](http::ResponseWriter& w, http::Request& r, const identity::Principal& p, const id::ID& link) {
    // Reads the list from the service each time. Both the GET and the PUT route end here, so they
    // answer in the same form and under the same check of the caller.
    Result<std::vector<federation::Grant>> list = svc->Grants(r.ctx, p, link);
    if (!list) return a->WriteError(w, r, list.error());
    WriteJSON(w, 200, GrantsView(*list));
  };
  mux.Handle("GET /api/v1/federation/links/{linkId}/grants",
             auth.Authed([grants](http::ResponseWriter& w, http::Request& r, const identity::Principal& p) {
               std::optional<id::ID> link = PathID(w, r, "linkId", federation::kLinkPrefix);
               if (link) grants(w, r, p, *link);
             }));
  mux.Handle("PUT /api/v1/federation/links/{linkId}/grants",
             auth.Authed([svc, a, grants](http::ResponseWriter& w, http::Request& r, const identity::Principal& p) {
               std::optional<id::ID> link = PathID(w, r, "linkId", federation::kLinkPrefix);
               if (!link) return;
               // The whole body is read and checked before the service is called, so one bad share
               // means that none of them is put.
               std::optional<std::vector<federation::Grant>> in = GrantsIn(w, r);
               if (!in) return;
               if (Status st = svc->PutGrants(r.ctx, p, *link, *in); !st) return a->WriteError(w, r, st.error());
               // The shares are read back from the service instead of echoing the body, so the
               // client sees what is held after the call.
               grants(w, r, p, *link);
             }));
  // Plays the same part for viewers as the lambda above for shares: one reader, used by GET and as
  // the answer to PUT.
  auto viewers = [svc, a](http::ResponseWriter& w, http::Request& r, const identity::Principal& p, const id::ID& link) {
    Result<std::vector<id::ID>> ids = svc->Viewers(r.ctx, p, link);
    if (!ids) return a->WriteError(w, r, ids.error());
    WriteJSON(w, 200, AccountIDs(*ids));
  };
  mux.Handle("GET /api/v1/federation/links/{linkId}/viewers",
             auth.Authed([viewers](http::ResponseWriter& w, http::Request& r, const identity::Principal& p) {
               std::optional<id::ID> link = PathID(w, r, "linkId", federation::kLinkPrefix);
               if (link) viewers(w, r, p, *link);
             }));
  mux.Handle("PUT /api/v1/federation/links/{linkId}/viewers",
             auth.Authed([svc, a, viewers](http::ResponseWriter& w, http::Request& r, const identity::Principal& p) {
               std::optional<id::ID> link = PathID(w, r, "linkId", federation::kLinkPrefix);
               if (!link) return;
               ViewersIn in;
               if (!DecodeJSON(w, r, in)) return;
               std::vector<id::ID> ids;
               // All ids are decoded before SetViewers runs. With three ids of which the second is
               // malformed, the answer is 400 and the viewers stay as they were.
               for (const std::string& t : in.account_ids) {
                 Result<id::ID> acc = id::Decode("acc", t);
                 if (!acc) return WriteProblem(w, r, BadRequest("account_ids: not account ids"));
                 ids.push_back(*acc);
               }
               // The complete list goes over in one call. An empty account_ids gives an empty
               // vector here and is passed on like any other list.
               if (Status st = svc->SetViewers(r.ctx, p, *link, ids); !st) return a->WriteError(w, r, st.error());
               viewers(w, r, p, *link);
             }));
  mux.Handle("GET /api/v1/federation/links/{linkId}/received",
             auth.Authed([svc, a](http::ResponseWriter& w, http::Request& r, const identity::Principal& p) {
               std::optional<id::ID> link = PathID(w, r, "linkId", federation::kLinkPrefix);
               if (!link) return;
               Result<std::vector<federation::ReceivedLibrary>> libs = svc->Received(r.ctx, p, *link);
               if (!libs) return a->WriteError(w, r, libs.error());
               nlohmann::ordered_json out = nlohmann::ordered_json::array();
               for (const federation::ReceivedLibrary& l : *libs) {
                 // The ids use the ordinary "lib" prefix, the one CopyIn and GrantsIn decode, so a
                 // received library is named like the libraries elsewhere in this API.
                 out.push_back({{"library_id", id::Encode("lib", l.library_id)},
                                {"name", l.name},
                                {"kind", l.kind},
                                {"level", l.level.String()},
                                {"item_count", l.items}});
               }
               WriteJSON(w, 200, out);
             }));
  // Copies of linked servers' titles into local libraries: asked, the caller's own, and
  // those made through one link.
  mux.Handle("POST /api/v1/federation/copies",
             auth.Authed([svc, a](http::ResponseWriter& w, http::Request& r, const identity::Principal& p) {
               CopyIn in;
               if (!DecodeJSON(w, r, in)) return;
               Result<id::ID> item = id::Decode("itm", in.item_id);
               if (!item) return WriteProblem(w, r, BadRequest("item_id: not a title id"));
               Result<id::ID> library = id::Decode("lib", in.library_id);
               if (!library) return WriteProblem(w, r, BadRequest("library_id: not a library id"));
               Result<federation::Copy> c = svc->CopyTitle(r.ctx, p, *item, *library);
               if (!c) return a->WriteError(w, r, c.error());
               // Answers 202 and not 201, because the copy is accepted here and its progress is
               // read later through the state and byte counts of the copy lists.
               WriteJSON(w, 202, CopyView(*c));
             }));
  mux.Handle("GET /api/v1/federation/copies",
             auth.Authed([svc, a](http::ResponseWriter& w, http::Request& r, const identity::Principal& p) {
               // Takes no account from the request: the list is the caller's own, found through
               // the principal. The copies of one link have a separate route below.
               Result<std::vector<federation::Copy>> list = svc->MyCopies(r.ctx, p);
               if (!list) return a->WriteError(w, r, list.error());
               WriteJSON(w, 200, CopiesView(*list));
             }));
  mux.Handle("GET /api/v1/federation/links/{linkId}/copies",
             auth.Authed([svc, a](http::ResponseWriter& w, http::Request& r, const identity::Principal& p) {
               std::optional<id::ID> link = PathID(w, r, "linkId", federation::kLinkPrefix);
               if (!link) return;
               Result<std::vector<federation::Copy>> list = svc->Copies(r.ctx, p, *link);
               if (!list) return a->WriteError(w, r, list.error());
               WriteJSON(w, 200, CopiesView(*list));
             }));
  mux.Handle("GET /api/v1/federation/items/{itemId}",
             auth.Authed([svc, a](http::ResponseWriter& w, http::Request& r, const identity::Principal& p) {
               std::optional<id::ID> item = PathID(w, r, "itemId", "itm");
               if (!item) return;
               Result<federation::TitleSource> src = svc->ItemSource(r.ctx, p, *item);
               if (!src) return a->WriteError(w, r, src.error());
               // Returns early with one field, since the link and the level belong to a linked
               // title only. Clients must test "linked" before they read the other keys.
               if (!src->linked) return WriteJSON(w, 200, nlohmann::ordered_json{{"linked", false}});
               // can_copy is worked out from the level, so a client need not know how levels are
               // ordered: it is true from the copy level upwards.
               WriteJSON(w, 200,
                         nlohmann::ordered_json{{"linked", true},
                                                {"link_id", id::Encode(federation::kLinkPrefix, src->link.id)},
                                                {"peer_name", src->link.peer_name},
                                                {"peer_account", src->link.peer_account},
                                                {"level", src->level.String()},
                                                {"can_copy", src->level.AtLeast(federation::kLevelCopy)}});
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
               // Fields not sent stay unset in the change. A body with only max_streams 3 hands
               // over that number and leaves the label, suspension, bitrate and transcoding
               // without a value.
               federation::LinkChange change{.label = in.label,
                                             .suspended = in.suspended,
                                             .max_streams = Narrow(in.max_streams),
                                             .max_mbps = Narrow(in.max_mbps),
                                             .transcode = in.transcode_allowed};
               Result<federation::Link> l = svc->Update(r.ctx, p, *link, change);
               if (!l) return a->WriteError(w, r, l.error());
               // Shows the link returned by the update, so the client needs no second request to
               // see the result.
               WriteJSON(w, 200, LinkView(*svc, *l, p));
             }));

  mux.Handle("DELETE /api/v1/federation/links/{linkId}",
             auth.Authed([svc, a](http::ResponseWriter& w, http::Request& r, const identity::Principal& p) {
               std::optional<id::ID> link = PathID(w, r, "linkId", federation::kLinkPrefix);
               if (!link) return;
               // The service decides whether this caller may remove the link; a refusal comes back
               // as the status and is written as its error, and only success reaches the 204.
               if (Status st = svc->Delete(r.ctx, p, *link); !st) return a->WriteError(w, r, st.error());
               w.WriteHeader(204);
             }));

  // One catalogue sync of the link within the request (a link the other server had undone
  // is tried again first).
  mux.Handle("POST /api/v1/federation/links/{linkId}/sync",
             auth.Authed([svc, a](http::ResponseWriter& w, http::Request& r, const identity::Principal& p) {
               std::optional<id::ID> link = PathID(w, r, "linkId", federation::kLinkPrefix);
               if (!link) return;
               // The call returns the link after the attempt, so synced_at and sync_error in the
               // answer can be read together to see how it went.
               Result<federation::Link> l = svc->SyncLink(r.ctx, p, *link);
               if (!l) return a->WriteError(w, r, l.error());
               WriteJSON(w, 200, LinkView(*svc, *l, p));
             }));

  mux.Handle("GET /api/v1/federation/household",
             auth.Authed([svc, a](http::ResponseWriter& w, http::Request& r, const identity::Principal& p) {
               Result<std::vector<federation::Member>> members = svc->Household(r.ctx, p);
               if (!members) return a->WriteError(w, r, members.error());
               nlohmann::ordered_json out = nlohmann::ordered_json::array();
               // Only id, display name and role are copied out of each member; whatever else the
               // record may hold does not reach the client unless it is added here.
               for (const federation::Member& m : *members)
                 out.push_back({{"id", id::Encode("acc", m.id)}, {"display_name", m.display_name}, {"role", m.role}});
               WriteJSON(w, 200, out);
             }));

  mux.Handle("GET /api/v1/admin/federation/accounts",
             auth.Authed([svc, a](http::ResponseWriter& w, http::Request& r, const identity::Principal& p) {
               // Mounted with the same sign-in wrapper as the other routes. The caller is passed
               // to the service, whose error is what a caller without the right receives.
               Result<std::vector<id::ID>> ids = svc->AllowedAccounts(r.ctx, p);
               if (!ids) return a->WriteError(w, r, ids.error());
               WriteJSON(w, 200, AccountIDs(*ids));
             }));

  // One handler, bound to allow (PUT) and to forbid (DELETE).
  auto allow = [svc, a](bool allowed) {
    // Returns a finished handler with its own copy of the flag, so the two routes below cannot
    // affect each other. An account id that does not decode is answered by PathID before the
    // service is asked.
    return a->Authed([svc, a, allowed](http::ResponseWriter& w, http::Request& r, const identity::Principal& p) {
      std::optional<id::ID> account = PathID(w, r, "accountId", "acc");
      if (!account) return;
      if (Status st = svc->SetAllowed(r.ctx, p, *account, allowed); !st) return a->WriteError(w, r, st.error());
      w.WriteHeader(204);
    });
  };
  // Both answer 204 without a body; the resulting list is read through the GET route on the
  // accounts.
  mux.Handle("PUT /api/v1/admin/federation/accounts/{accountId}", allow(true));
  mux.Handle("DELETE /api/v1/admin/federation/accounts/{accountId}", allow(false));
}

}  // namespace quillmere::httpapi
