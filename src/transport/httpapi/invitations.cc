// Invitations: administrators create, list and revoke them; the invited person looks the code
// up and accepts it without being signed in, which creates the account and signs the device
// in.
#include "identity/service.h"
#include "transport/httpapi/account_routes.h"
#include "transport/httpapi/internal.h"
#include "welcome/welcome.h"

namespace quillmere::httpapi {

namespace {

// Turns the invitation requests into calls on the identity service and writes the results as JSON.
// Listing, creating and revoking pass the signed-in caller's principal to the service; looking up
// and accepting have no principal and rely on the code in the path. List and create share one JSON
// form, while a lookup answers with a smaller set of fields plus the server's name and welcome.
// Each handler returns as soon as a step fails, with the error already written, so a request gets
// one answer.
struct InvitationBody {
  std::string role;
  std::optional<PolicyBody> policy;
  std::string note;
};
QM_JSON_BODY(InvitationBody, role, policy, note)

nlohmann::ordered_json InvitationJSON(const identity::Invitation& inv) {
  nlohmann::ordered_json out;
  out["id"] = id::Encode("inv", inv.id);
  // Code and link appear or stay out together, so a reader must not count on either key. With the
  // code "abc" the link is "/invitation/abc", a path without a host.
  if (!inv.code.empty()) {
    out["code"] = inv.code;
    out["url"] = "/invitation/" + inv.code;
  }
  out["role"] = inv.role;
  if (!inv.note.empty()) out["note"] = inv.note;
  out["expires_at"] = FormatRFC3339(inv.expires_at);
  // The key is present in both cases, null until the invitation is accepted. The explicit
  // conversion gives both arms of the conditional a common JSON type.
  out["accepted_at"] = inv.accepted_at ? nlohmann::ordered_json(FormatRFC3339(*inv.accepted_at)) : nullptr;
  return out;
}

}  // namespace

void HandleListInvitations(const AuthAPI& auth, http::ResponseWriter& w, http::Request& r, const Principal& p) {
  Result<std::vector<identity::Invitation>> list = auth.Identity()->ListInvitations(r.ctx, p);
  if (!list) return auth.WriteError(w, r, list.error());
  nlohmann::ordered_json items = nlohmann::ordered_json::array();
  for (const identity::Invitation& inv : *list) items.push_back(InvitationJSON(inv));
  // No paging: the key is there for clients that page.
  WriteJSON(w, 200, nlohmann::ordered_json{{"items", items}, {"next_cursor", nullptr}});
}

void HandleCreateInvitation(const AuthAPI& auth, http::ResponseWriter& w, http::Request& r, const Principal& p) {
  InvitationBody b;
  if (!DecodeJSON(w, r, b)) return;
  identity::InvitationRequest req{.role = b.role, .note = b.note};
  // Without a policy in the body, req.policy stays unset and the service receives only the role
  // and the note.
  if (b.policy) {
    // Flags left out take the role's defaults.
    identity::Policy defaults = identity::DefaultPolicy(b.role);
    // The gaps are filled before ToPolicy runs, because the request carries only the converted
    // policy and later changes to the body would not reach it.
    if (!b.policy->live_tv_allowed) b.policy->live_tv_allowed = defaults.live_tv_allowed;
    if (!b.policy->offline_allowed) b.policy->offline_allowed = defaults.offline_allowed;
    req.policy = b.policy->ToPolicy();
    if (!req.policy) return WriteProblem(w, r, BadRequest("policy.library_ids: malformed identifier"));
  }
  Result<identity::Invitation> inv = auth.Identity()->CreateInvitation(r.ctx, p, std::move(req));
  if (!inv) return auth.WriteError(w, r, inv.error());
  WriteJSON(w, 201, InvitationJSON(*inv));
}

void HandleRevokeInvitation(const AuthAPI& auth, http::ResponseWriter& w, http::Request& r, const Principal& p) {
  // PathID has already written the answer when it yields nothing, so a bare return is enough here.
  std::optional<id::ID> inv = PathID(w, r, "invitationId", "inv");
  if (!inv) return;
  if (Status st = auth.Identity()->RevokeInvitation(r.ctx, p, *inv); !st) return auth.WriteError(w, r, st.error());
  w.WriteHeader(204);
}

void HandleLookupInvitation(const AuthAPI& auth, http::ResponseWriter& w, http::Request& r) {
  Result<identity::InvitationInfo> info = auth.Identity()->LookupInvitation(r.ctx, r.PathValue("code"), auth.Meta(r));
  if (!info) return auth.WriteError(w, r, info.error());
  // A name that cannot be read is hidden behind the default one.
  std::string name = auth.Identity()->ServerName(r.ctx).value_or("");
  if (name.empty()) name = "Quillmere";
  // Stays null in the answer when there is no welcome component or when its current welcome is
  // switched off.
  nlohmann::ordered_json welcome = nullptr;
  if (auth.Welcome()) {
    // This info hides the invitation's info only inside the if statement; the answer below reads
    // expiry and role from the invitation again.
    if (auto [info, on] = auth.Welcome()->Current(); on) welcome = info.ToJSON();
  }
  WriteJSON(w, 200,
            nlohmann::ordered_json{
                {"welcome", welcome},
                {"server_name", name},
                {"expires_at", FormatRFC3339(info->expires_at)},
                {"role", info->role},
            });
}

void HandleAcceptInvitation(const AuthAPI& auth, http::ResponseWriter& w, http::Request& r) {
  NewAccountBody b;
  // The session mode is checked before the invitation is accepted, so a bad mode is refused before
  // the service is asked to create an account. The || also keeps the mode check from writing a
  // second answer after a failed decode.
  if (!DecodeJSON(w, r, b) || !CheckMode(w, r, b.session_mode)) return;
  identity::NewAccount a{.email = b.email, .password = b.password, .display_name = b.display_name,
                         .color = b.color, .locale = b.locale};
  Result<identity::SessionGrant> g = auth.Identity()->AcceptInvitation(
      r.ctx, r.PathValue("code"), auth.DeviceSecret(r), std::move(a), b.device.Info(), auth.Meta(r));
  if (!g) return auth.WriteError(w, r, g.error());
  RespondSession(auth, w, r, 201, b.session_mode, *g);
}

}  // namespace quillmere::httpapi
