// The administrators' self-update routes: the update status, the settings of the core
// module "system.updates", a check of the release source now, and the request to install the
// latest release (which the update loop carries out later, hence 202).
#include "modules/service.h"
#include "transport/httpapi/httpapi.h"
#include "transport/httpapi/internal.h"
#include "updates/service.h"

namespace quillmere::httpapi {

namespace {

struct ApplyBody {
  bool force = false;
};
QM_JSON_BODY(ApplyBody, force)

class UpdatesAPI {
 public:
  UpdatesAPI(const AuthAPI& auth, std::shared_ptr<updates::Service> svc, std::shared_ptr<modules::Service> mods)
      : auth_(auth), svc_(std::move(svc)), mods_(std::move(mods)) {}

  void HandleStatus(http::ResponseWriter& w, http::Request& r, const identity::Principal& p) const {
    if (!Admin(w, r, p)) return;
    Write(w, r, 200, svc_->Status());
  }

  void HandleSettings(http::ResponseWriter& w, http::Request& r, const identity::Principal& p) const {
    if (!Admin(w, r, p)) return;
    if (!Change(auth_, *mods_, w, r, p, updates::kModuleID)) return;
    Write(w, r, 200, svc_->Status());
  }

  void HandleCheck(http::ResponseWriter& w, http::Request& r, const identity::Principal& p) const {
    if (!Admin(w, r, p)) return;
    updates::Answer a = svc_->Check(r.ctx);
    if (a.error) return auth_.WriteError(w, r, *a.error);
    Write(w, r, 200, a.status);
  }

  void HandleApply(http::ResponseWriter& w, http::Request& r, const identity::Principal& p) const {
    if (!Admin(w, r, p)) return;
    ApplyBody b;
    if (r.content_length != 0 && !DecodeJSON(w, r, b)) return;
    updates::Answer a = svc_->Apply(b.force);
    if (a.error) return auth_.WriteError(w, r, *a.error);
    nlohmann::json details{{"from", a.status.current_version},
                           {"to", a.status.latest ? a.status.latest->version : ""},
                           {"force", b.force}};
    (void)auth_.Identity()->RecordAdminAction(WithoutCancel(r.ctx), p, "update.requested", "server", details);
    Write(w, r, 202, a.status);
  }

 private:
  // This group's own administrator check: role admin, not unlocked by quick code.
  static bool Admin(http::ResponseWriter& w, const http::Request& r, const identity::Principal& p) {
    if (p.IsAdmin()) return true;
    WriteProblem(w, r, apierror::New(403, "forbidden", "administrators only"));
    return false;
  }

  // The status with the module's reduced view under "feature" when the module service is there.
  void Write(http::ResponseWriter& w, const http::Request& r, int status, const updates::Status& st) const {
    nlohmann::ordered_json view = st.ToJSON();
    if (mods_) {
      Result<modules::Feature> f = mods_->Feature(r.ctx, updates::kModuleID);
      if (!f) return auth_.WriteError(w, r, f.error());
      view["feature"] = f->ToJSON();
    }
    WriteJSON(w, status, view);
  }

  const AuthAPI& auth_;
  std::shared_ptr<updates::Service> svc_;
  std::shared_ptr<modules::Service> mods_;
};

}  // namespace

void RegisterUpdates(http::ServeMux& mux, const AuthAPI& auth, std::shared_ptr<updates::Service> svc,
                     std::shared_ptr<modules::Service> mods) {
  const bool with_settings = mods != nullptr;
  auto api = std::make_shared<const UpdatesAPI>(auth, std::move(svc), std::move(mods));
  MountAuthed(mux, auth, api, "GET /api/v1/admin/updates", &UpdatesAPI::HandleStatus);
  if (with_settings) MountAuthed(mux, auth, api, "PATCH /api/v1/admin/updates", &UpdatesAPI::HandleSettings);
  MountAuthed(mux, auth, api, "POST /api/v1/admin/updates/check", &UpdatesAPI::HandleCheck);
  MountAuthed(mux, auth, api, "POST /api/v1/admin/updates/apply", &UpdatesAPI::HandleApply);
}

}  // namespace quillmere::httpapi
