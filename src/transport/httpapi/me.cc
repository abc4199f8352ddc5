// The caller's own account: the account view, profile, password, playback preferences, the
// quick code of the calling device, and the devices where the account is signed in.
#include "identity/service.h"
#include "transport/httpapi/account_routes.h"
#include "transport/httpapi/internal.h"

namespace quillmere::httpapi {

namespace {

// The fields stay optional all the way to UpdateProfile, which can thus tell an absent field from
// an empty one.
struct ProfileBody {
  std::optional<std::string> display_name;
  std::optional<std::string> color;
  std::optional<std::string> locale;
};
QM_JSON_BODY(ProfileBody, display_name, color, locale)

struct ConfirmPasswordBody {
  std::string password;
};
QM_JSON_BODY(ConfirmPasswordBody, password)

struct PasswordBody {
  std::string current_password;
  std::string new_password;
};
QM_JSON_BODY(PasswordBody, current_password, new_password)

struct PreferencesBody {
  // An absent list is passed on as an empty one by HandlePutPreferences, so leaving it out does
  // not keep the earlier choice.
  std::optional<std::vector<std::string>> audio_languages;
  std::optional<std::vector<std::string>> subtitle_languages;
  std::string subtitle_mode;
  std::string max_quality_local;
  // Stays optional up to the service, so "not chosen" remains distinct from false;
  // HandleGetPreferences shows both as false.
  std::optional<bool> voice_boost;
};
QM_JSON_BODY(PreferencesBody, audio_languages, subtitle_languages, subtitle_mode, max_quality_local, voice_boost)

struct QuickCodeBody {
  std::string code;
};
QM_JSON_BODY(QuickCodeBody, code)

// A void service call answered 204, or its error.
void NoContent(const AuthAPI& auth, http::ResponseWriter& w, http::Request& r, const Status& st) {
  // Nothing has been written at this point, so the error can still choose its own status.
  if (!st) return auth.WriteError(w, r, st.error());
  w.WriteHeader(204);
}

}  // namespace

// The account as stored now, with the rights of this request.
void HandleMe(const AuthAPI& auth, http::ResponseWriter& w, http::Request& r, const Principal& p) {
  Result<identity::MeResult> me = auth.Identity()->Me(r.ctx, p);
  if (!me) return auth.WriteError(w, r, me.error());
  nlohmann::ordered_json out = MeJSON(me->has_quick_code, me->account, me->policy, auth.PrivateUsage(me->account.id));
  // Comes from the principal of this request, not from the account just read.
  out["admin_password_required"] = p.AdminPasswordRequired();
  // Looked up before anything is written, so that a failure here can still be answered as an error
  // rather than a partial account.
  Result<bool> second = auth.Identity()->HasSecondFactor(r.ctx, p.account_id);
  if (!second) return auth.WriteError(w, r, second.error());
  out["second_factor"] = *second;
  WriteJSON(w, 200, out);
}

void HandlePatchMe(const AuthAPI& auth, http::ResponseWriter& w, http::Request& r, const Principal& p) {
  ProfileBody b;
  // DecodeJSON is given the writer, so on false the handler stops without writing anything itself.
  // The other handlers that read a body do the same.
  if (!DecodeJSON(w, r, b)) return;
  Result<identity::Account> a = auth.Identity()->UpdateProfile(r.ctx, b.display_name, b.color, b.locale, p);
  if (!a) return auth.WriteError(w, r, a.error());
  // The account returned by the update serves just to detect failure. HandleMe reads it again, so
  // a PATCH answers with the same document as a GET.
  HandleMe(auth, w, r, p);
}

void HandleConfirmPassword(const AuthAPI& auth, http::ResponseWriter& w, http::Request& r, const Principal& p) {
  ConfirmPasswordBody b;
  if (!DecodeJSON(w, r, b)) return;
  // Success is a bare 204: the answer carries no token or other proof, and any effect of the
  // confirmation is kept by the service.
  NoContent(auth, w, r, auth.Identity()->ConfirmPassword(r.ctx, b.password, p));
}

void HandlePassword(const AuthAPI& auth, http::ResponseWriter& w, http::Request& r, const Principal& p) {
  PasswordBody b;
  if (!DecodeJSON(w, r, b)) return;
  // Both passwords go to the service as received; no length or equality check is made here, so a
  // refusal comes back as the service's error.
  NoContent(auth, w, r, auth.Identity()->ChangePassword(r.ctx, b.current_password, b.new_password, p));
}

void HandleGetPreferences(const AuthAPI& auth, http::ResponseWriter& w, http::Request& r, const Principal& p) {
  Result<identity::PlaybackPreferences> prefs = auth.Identity()->Preferences(r.ctx, p);
  if (!prefs) return auth.WriteError(w, r, prefs.error());
  WriteJSON(w, 200,
            nlohmann::ordered_json{
                {"audio_languages", prefs->audio_languages},
                {"subtitle_languages", prefs->subtitle_languages},
                {"subtitle_mode", prefs->subtitle_mode},
                {"max_quality_local", prefs->max_quality_local},
                {"voice_boost", prefs->voice_boost.value_or(false)},
            });
}

// Replaces the preferences as a whole instead of merging: a body with audio_languages ["fr"] and
// no subtitle_languages hands the service ["fr"] and an empty list.
void HandlePutPreferences(const AuthAPI& auth, http::ResponseWriter& w, http::Request& r, const Principal& p) {
  PreferencesBody b;
  if (!DecodeJSON(w, r, b)) return;
  identity::PlaybackPreferences prefs{
      .audio_languages = b.audio_languages.value_or(std::vector<std::string>{}),
      .subtitle_languages = b.subtitle_languages.value_or(std::vector<std::string>{}),
      .subtitle_mode = b.subtitle_mode,
      .max_quality_local = b.max_quality_local,
      .voice_boost = b.voice_boost,
  };
  NoContent(auth, w, r, auth.Identity()->SetPreferences(r.ctx, p, std::move(prefs)));
}

void HandleSetQuickCode(const AuthAPI& auth, http::ResponseWriter& w, http::Request& r, const Principal& p) {
  QuickCodeBody b;
  if (!DecodeJSON(w, r, b)) return;
  NoContent(auth, w, r, auth.Identity()->SetQuickCode(r.ctx, b.code, p));
}

void HandleClearQuickCode(const AuthAPI& auth, http::ResponseWriter& w, http::Request& r, const Principal& p) {
  NoContent(auth, w, r, auth.Identity()->ClearQuickCode(r.ctx, p));
}

// Marks the calling device by comparing stored ids with the principal's. The ids go out encoded
// with the "dev" prefix, the same one HandleRevokeMyDevice expects back in its path.
void HandleMyDevices(const AuthAPI& auth, http::ResponseWriter& w, http::Request& r, const Principal& p) {
  Result<std::vector<identity::Device>> devices = auth.Identity()->MyDevices(r.ctx, p);
  if (!devices) return auth.WriteError(w, r, devices.error());
  // Made an array explicitly, since a default JSON value is null and an account without devices
  // must give [].
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const identity::Device& d : *devices) {
    list.push_back(nlohmann::ordered_json{
        {"id", id::Encode("dev", d.id)},
        {"name", d.name},
        {"client", d.client},
        {"current", d.id == p.device_id},
        {"last_seen_at", FormatRFC3339(d.last_seen_at)},
        {"network", d.last_network},
    });
  }
  WriteJSON(w, 200, list);
}

void HandleRevokeMyDevice(const AuthAPI& auth, http::ResponseWriter& w, http::Request& r, const Principal& p) {
  // PathID has the writer and request to answer a malformed id; on an empty result the handler
  // just returns.
  std::optional<id::ID> device = PathID(w, r, "deviceId", "dev");
  if (!device) return;
  // The principal goes along with the id, so that the service can hold the revocation to the
  // caller's own devices.
  NoContent(auth, w, r, auth.Identity()->RevokeMyDevice(r.ctx, p, *device));
}

}  // namespace quillmere::httpapi
