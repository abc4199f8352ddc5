// The screensaver's route: an idle app asks for its scene (backdrops, display settings and
// cards) for the signed-in account, with the Home Assistant texts in the account's language.
// Also the client test and language choice that the routes of the apps' screens share.
#include <algorithm>
#include <limits>

#include "base/strings.h"
#include "screensaver/screensaver.h"
#include "surfaces/surfaces.h"
#include "transport/httpapi/httpapi.h"
#include "transport/httpapi/internal.h"

namespace quillmere::httpapi {

std::optional<std::pair<std::string, int>> AppKind(http::ResponseWriter& w, const http::Request& r) {
  std::string client = r.Query("client");
  if (!surfaces::IsClient(client)) {
    WriteProblem(w, r, BadRequest(kAppKindDetail));
    return std::nullopt;
  }
  int version = 1;
  if (std::string b = r.Query("blocks"); !b.empty()) {
    std::optional<int64_t> v = ParseQueryInt(b);
    if (!v || *v < 1) {
      WriteProblem(w, r, BadRequest("blocks: a version from 1"));
      return std::nullopt;
    }
    version = static_cast<int>(std::min<int64_t>(*v, std::numeric_limits<int>::max()));
  }
  return std::make_pair(std::move(client), version);
}

std::string RequestLanguage(const AuthAPI& auth, const http::Request& r, const identity::Principal& p) {
  if (Result<identity::MeResult> me = auth.Identity()->Me(r.ctx, p); me && !me->account.locale.empty())
    return me->account.locale;
  if (Result<std::string> d = auth.Identity()->DefaultLocale(r.ctx); d && !d->empty()) return *d;
  std::string accept = r.header.Get("Accept-Language");
  if (size_t cut = accept.find_first_of(",;"); cut != std::string::npos) accept.resize(cut);
  return std::string(strings::TrimSpace(accept));
}

namespace {

class ScreensaverAPI {
 public:
  ScreensaverAPI(const AuthAPI& auth, std::shared_ptr<screensaver::Service> svc) : auth_(auth), svc_(std::move(svc)) {}

  void Scene(http::ResponseWriter& w, http::Request& r, const identity::Principal& p) const {
    if (!AppKind(w, r)) return;
    Result<screensaver::Scene> s = svc_->Scene(r.ctx, p, RequestLanguage(auth_, r, p));
    if (!s) return auth_.WriteError(w, r, s.error());
    WriteJSON(w, 200, screensaver::ToJSON(*s));
  }

 private:
  const AuthAPI& auth_;
  std::shared_ptr<screensaver::Service> svc_;
};

}  // namespace

void RegisterScreensaver(http::ServeMux& mux, const AuthAPI& auth, std::shared_ptr<screensaver::Service> svc) {
  auto api = std::make_shared<const ScreensaverAPI>(auth, std::move(svc));
  MountAuthed(mux, auth, api, "GET /api/v1/screensaver/scene", &ScreensaverAPI::Scene);
}

}  // namespace quillmere::httpapi
