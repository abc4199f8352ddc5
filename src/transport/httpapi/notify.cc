// The caller's notification inbox, and push notifications switched on or off for the device
// of the caller's session. Every route acts only on the caller's own account and device.
#include "base/base64.h"
#include "notify/notify.h"
#include "transport/httpapi/httpapi.h"
#include "transport/httpapi/internal.h"

namespace quillmere::httpapi {

namespace {

// The key travels as base64 text and is decoded in HandlePutPush; the handle is passed on as it
// is.
struct PushRegistration {
  std::string handle;
  std::string key;
};
QM_JSON_BODY(PushRegistration, handle, key)

class NotifyAPI {
 public:
  NotifyAPI(const AuthAPI& auth, std::shared_ptr<notify::Service> svc) : auth_(auth), svc_(std::move(svc)) {}

  // Answers at most limit entries, 50 unless asked otherwise. The after value is judged by the
  // service, whose kErrBadAfter becomes a 400 here instead of going through the general error
  // answer.
  void HandleList(http::ResponseWriter& w, http::Request& r, const identity::Principal& p) const {
    int64_t limit = 50;
    if (std::string text = r.Query("limit"); !text.empty()) {
      std::optional<int64_t> n = ParseQueryInt(text);
      if (!n || *n < 1 || *n > 100) return WriteProblem(w, r, BadRequest("limit: 1 to 100"));
      limit = *n;
    }
    Result<std::vector<nlohmann::ordered_json>> items = svc_->List(r.ctx, p, r.Query("after"), limit);
    if (!items) {
      if (Is(items.error(), notify::kErrBadAfter)) return WriteProblem(w, r, BadRequest("after: not a notification id"));
      return auth_.WriteError(w, r, items.error());
    }
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    // Each entry is moved out of the result, which must not be read again afterwards.
    for (nlohmann::ordered_json& v : *items) list.push_back(std::move(v));
    WriteJSON(w, 200, nlohmann::ordered_json{{"items", std::move(list)}});
  }

  void HandlePutPush(http::ResponseWriter& w, http::Request& r, const identity::Principal& p) const {
    PushRegistration b;
    if (!DecodeJSON(w, r, b)) return;
    // Only the encoding is tested here. The size is the service's matter: a 16-byte key in good
    // base64 passes this line and is refused below as kErrBadTarget.
    Result<std::vector<uint8_t>> key = DecodeBase64(b.key);
    if (!key) return WriteProblem(w, r, BadRequest("key: base64 expected"));
    Status st = svc_->Register(r.ctx, p, b.handle, *key);
    if (st) return w.WriteHeader(204);
    // The two 409 answers have their own codes so that the app can tell a server without push from
    // a session without a device; neither is cured by sending another key.
    if (Is(st.error(), notify::kErrPushOff)) {
      return WriteProblem(w, r, apierror::New(409, "push_disabled", "This server sends no push: the app checks it now and then"));
    }
    if (Is(st.error(), notify::kErrNoDevice)) {
      return WriteProblem(w, r, apierror::New(409, "no_device", "This session is tied to no device"));
    }
    if (Is(st.error(), notify::kErrBadTarget)) {
      return WriteProblem(w, r, BadRequest("a handle and a 32-byte key are expected"));
    }
    auth_.WriteError(w, r, st.error());
  }

  void HandleDeletePush(http::ResponseWriter& w, http::Request& r, const identity::Principal& p) const {
    // Unlike registration, no refusal is singled out here: every failure takes the common error
    // answer.
    if (Status st = svc_->Unregister(r.ctx, p); !st) return auth_.WriteError(w, r, st.error());
    w.WriteHeader(204);
  }

 private:
  // Held by reference, so the AuthAPI must outlive the routes.
  const AuthAPI& auth_;
  std::shared_ptr<notify::Service> svc_;
};

}  // namespace

void RegisterNotify(http::ServeMux& mux, const AuthAPI& auth, std::shared_ptr<notify::Service> svc) {
  // One object serves the three routes; its handlers are const and keep no state between requests.
  auto api = std::make_shared<const NotifyAPI>(auth, std::move(svc));
  MountAuthed(mux, auth, api, "GET /api/v1/me/notifications", &NotifyAPI::HandleList);
  MountAuthed(mux, auth, api, "PUT /api/v1/me/devices/current/push", &NotifyAPI::HandlePutPush);
  MountAuthed(mux, auth, api, "DELETE /api/v1/me/devices/current/push", &NotifyAPI::HandleDeletePush);
}

}  // namespace quillmere::httpapi
