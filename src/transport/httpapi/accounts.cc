// Account administration: the household's accounts, their role and state, deletion, their
// policy, and the server's default language and name. The identity service refuses each of
// these to anybody but an administrator who entered the password.
#include "identity/service.h"
#include "transport/httpapi/account_routes.h"
#include "transport/httpapi/internal.h"

namespace quillmere::httpapi {

namespace {

// Both fields stay optional on their way into identity::AccountChange, so an absent one is handed
// to the service as absent and not as an empty string.
struct AccountChangeBody {
  std::optional<std::string> role;
  std::optional<std::string> state;
};
QM_JSON_BODY(AccountChangeBody, role, state)

struct DefaultLocaleBody {
  std::string default_locale;
};
QM_JSON_BODY(DefaultLocaleBody, default_locale)

struct ServerNameBody {
  std::string name;
};
QM_JSON_BODY(ServerNameBody, name)

nlohmann::ordered_json AccountAdminJSON(const identity::AccountSummary& s, int64_t private_usage) {
  // The usage is a parameter because the summary is read here only for the quota. A missing last
  // activity and an empty device name both become null, so the two keys are present in every
  // entry.
  const identity::Account& a = s.account;
  return nlohmann::ordered_json{
      {"id", id::Encode("acc", a.id)},
      {"email", a.email},
      {"display_name", a.display_name},
      {"color", a.color},
      {"role", a.role},
      {"state", a.state},
      {"last_active_at", s.last_active_at ? nlohmann::ordered_json(FormatRFC3339(*s.last_active_at)) : nullptr},
      {"last_device_name", s.last_device_name.empty() ? nlohmann::ordered_json(nullptr)
                                                       : nlohmann::ordered_json(s.last_device_name)},
      {"device_count", s.device_count},
      {"private_usage_bytes", private_usage},
      {"private_quota_bytes", s.private_quota_bytes},
      {"owner", s.owner},
      {"second_factor", s.second_factor},
  };
}

}  // namespace

// Only the library ids are checked here; the other fields are copied as they came. The two
// optional flags collapse to false, so a caller that wants to keep stored values has to fill them
// first, as HandlePutPolicy does.
std::optional<identity::Policy> PolicyBody::ToPolicy() const {
  identity::Policy p{
      .all_libraries = all_libraries,
      .age_limit = age_limit,
      .remote_access = remote_access,
      .remote_max_quality = remote_max_quality,
      .quick_code_allowed = quick_code_allowed,
      .quick_code_remote = quick_code_remote,
      .private_quota_bytes = private_quota_bytes,
      .downloads_allowed = downloads_allowed,
      .live_tv_allowed = live_tv_allowed.value_or(false),
      .offline_allowed = offline_allowed.value_or(false),
  };
  for (const std::string& text : library_ids) {
    Result<id::ID> lib = id::Decode("lib", text);
    // A single malformed id drops the whole policy instead of storing a shorter list than the
    // client asked for. Valid ids keep their order, and duplicates are kept.
    if (!lib) return std::nullopt;
    p.library_ids.push_back(*lib);
  }
  return p;
}

void HandleDefaultLocale(const AuthAPI& auth, http::ResponseWriter& w, http::Request& r, const Principal& p) {
  DefaultLocaleBody b;
  if (!DecodeJSON(w, r, b)) return;
  if (Status st = auth.Identity()->SetDefaultLocale(r.ctx, p, b.default_locale); !st) {
    return auth.WriteError(w, r, st.error());
  }
  // The answer repeats the text of the request, since SetDefaultLocale reports only success or
  // failure.
  WriteJSON(w, 200, nlohmann::ordered_json{{"default_locale", b.default_locale}});
}

void HandleServerName(const AuthAPI& auth, http::ResponseWriter& w, http::Request& r, const Principal& p) {
  ServerNameBody b;
  if (!DecodeJSON(w, r, b)) return;
  Result<std::string> name = auth.Identity()->SetServerName(r.ctx, p, b.name);
  if (!name) return auth.WriteError(w, r, name.error());
  // The name comes from the service's result, not from the body, so the client sees the value the
  // service reports.
  WriteJSON(w, 200, nlohmann::ordered_json{{"name", *name}});
}

void HandleListAccounts(const AuthAPI& auth, http::ResponseWriter& w, http::Request& r, const Principal& p) {
  Result<std::vector<identity::AccountSummary>> accounts = auth.Identity()->ListAccounts(r.ctx, p);
  if (!accounts) return auth.WriteError(w, r, accounts.error());
  // Starting from an explicit array makes an empty result serialize as [] and not as null.
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  // The usage is asked separately for each account, so the number of PrivateUsage calls grows with
  // the list.
  for (const identity::AccountSummary& s : *accounts) list.push_back(AccountAdminJSON(s, auth.PrivateUsage(s.account.id)));
  WriteJSON(w, 200, list);
}

void HandlePatchAccount(const AuthAPI& auth, http::ResponseWriter& w, http::Request& r, const Principal& p) {
  // The path id is read before the body: a request with a bad id ends here without its JSON being
  // decoded.
  std::optional<id::ID> account = PathID(w, r, "accountId", "acc");
  if (!account) return;
  AccountChangeBody b;
  if (!DecodeJSON(w, r, b)) return;
  Result<identity::Account> a =
      auth.Identity()->UpdateAccount(r.ctx, p, *account, identity::AccountChange{.role = b.role, .state = b.state});
  if (!a) return auth.WriteError(w, r, a.error());
  WriteJSON(w, 200, nlohmann::ordered_json{{"id", id::Encode("acc", a->id)}, {"role", a->role}, {"state", a->state}});
}

void HandleDeleteAccount(const AuthAPI& auth, http::ResponseWriter& w, http::Request& r, const Principal& p) {
  std::optional<id::ID> account = PathID(w, r, "accountId", "acc");
  if (!account) return;
  // The confirmation travels in a header and goes to the service as received; this handler does
  // not judge it.
  Status st = auth.Identity()->DeleteAccount(r.ctx, p, *account, r.header.Get("X-Confirm-Delete"));
  if (!st) return auth.WriteError(w, r, st.error());
  w.WriteHeader(204);
}

void HandleGetPolicy(const AuthAPI& auth, http::ResponseWriter& w, http::Request& r, const Principal& p) {
  std::optional<id::ID> account = PathID(w, r, "accountId", "acc");
  if (!account) return;
  Result<identity::Policy> policy = auth.Identity()->AccountPolicy(r.ctx, p, *account);
  if (!policy) return auth.WriteError(w, r, policy.error());
  WriteJSON(w, 200, PolicyJSON(*policy));
}

void HandlePutPolicy(const AuthAPI& auth, http::ResponseWriter& w, http::Request& r, const Principal& p) {
  std::optional<id::ID> account = PathID(w, r, "accountId", "acc");
  if (!account) return;
  PolicyBody b;
  if (!DecodeJSON(w, r, b)) return;
  // A client that leaves the two flags out leaves them as they are.
  if (!b.live_tv_allowed || !b.offline_allowed) {
    // One read of the stored policy serves both flags, and it is skipped when the body has both.
    // For example, a body with offline_allowed true and no live_tv_allowed takes the stored
    // live_tv_allowed and keeps its own true.
    Result<identity::Policy> current = auth.Identity()->AccountPolicy(r.ctx, p, *account);
    if (!current) return auth.WriteError(w, r, current.error());
    if (!b.live_tv_allowed) b.live_tv_allowed = current->live_tv_allowed;
    if (!b.offline_allowed) b.offline_allowed = current->offline_allowed;
  }
  // The conversion has to follow the filling above, because ToPolicy would turn a flag that is
  // still absent into false and so withdraw a right the client never mentioned.
  std::optional<identity::Policy> policy = b.ToPolicy();
  if (!policy) return WriteProblem(w, r, BadRequest("library_ids: malformed identifier"));
  Result<identity::Policy> stored = auth.Identity()->PutAccountPolicy(r.ctx, p, *account, std::move(*policy));
  if (!stored) return auth.WriteError(w, r, stored.error());
  // The client gets the policy the service returned, in the same form as HandleGetPolicy gives it.
  WriteJSON(w, 200, PolicyJSON(*stored));
}

}  // namespace quillmere::httpapi
