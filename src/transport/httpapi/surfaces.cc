// The surface routes: a signed-in person lists the surfaces meant for one kind of app, reads
// a page (conditional by entity tag), polls its live values, runs its actions and fetches
// its images; administrators see every declared surface and switch it per kind of app. Each
// route is a thin translation to one registry operation; the group adds the reading of the
// app's kind and block version, the person's locale (cached a minute per account) and the
// conditional answers.
#include <algorithm>
#include <limits>
#include <sstream>

#include "base/jsoncursor.h"
#include "base/strings.h"

#include "base/http/http.h"
#include "surfaces/surfaces.h"
#include "transport/httpapi/httpapi.h"
#include "transport/httpapi/internal.h"

namespace quillmere::httpapi {

namespace {

using json = nlohmann::json;

// The action body, a form's file included.
constexpr size_t kMaxActionBody = 3145728;
constexpr Duration kLocaleFresh = seconds(60);
constexpr size_t kMaxLocale = 16;
constexpr std::string_view kNotJSON = "the body is not valid JSON";
// Far deeper than an action body can be (its values are texts, numbers and files): a body
// nested past it is refused before it is built, since copying a value recurses per level.
constexpr int kMaxActionDepth = 64;

class SurfacesAPI {
 public:
  SurfacesAPI(const AuthAPI& auth, std::shared_ptr<surfaces::Registry> reg) : auth_(auth), reg_(std::move(reg)) {}

  static void Register(http::ServeMux& mux, std::shared_ptr<const SurfacesAPI> api) {
    using Method = void (SurfacesAPI::*)(http::ResponseWriter&, http::Request&, const identity::Principal&) const;
    auto route = [&](std::string pattern, Method h) { MountAuthed(mux, api->auth_, api, std::move(pattern), h); };
    // The administrator routes answer "administrators only", not the core's "not allowed".
    auto admin = [&](std::string pattern, Method h) {
      mux.Handle(std::move(pattern), api->auth_.Authed([api, h](http::ResponseWriter& w, http::Request& r,
                                                                const identity::Principal& p) {
        if (!p.IsAdmin()) return WriteProblem(w, r, apierror::New(403, "forbidden", "administrators only"));
        ((*api).*h)(w, r, p);
      }));
    };
    route("GET /api/v1/surfaces", &SurfacesAPI::List);
    route("GET /api/v1/surfaces/{moduleId}/{surface}", &SurfacesAPI::Read);
    route("GET /api/v1/surfaces/{moduleId}/{surface}/live", &SurfacesAPI::Live);
    route("POST /api/v1/surfaces/{moduleId}/{surface}/actions/{action}", &SurfacesAPI::Action);
    route("GET /api/v1/surface-assets/{moduleId}/{asset}", &SurfacesAPI::Asset);
    admin("GET /api/v1/admin/surfaces", &SurfacesAPI::AdminList);
    admin("PATCH /api/v1/admin/surfaces/{moduleId}/{surface}", &SurfacesAPI::Choose);
  }

 private:
  struct Lang {
    std::string value;
    Time at{};
  };

  // The page parameters ("p.<name>"), item id and position of a read.
  static bool ReadContext(http::ResponseWriter& w, const http::Request& r, surfaces::Ask& ask) {
    for (const auto& [key, value] : r.url.QueryParams()) {
      if (key.size() < 2 || !key.starts_with("p.")) continue;
      ask.params.try_emplace(key.substr(2), value);  // the first value of a key counts
    }
    ask.item_id = r.Query("item_id");
    if (std::string pos = r.Query("position_ms"); !pos.empty()) {
      std::optional<int64_t> v = ParseQueryInt(pos);
      if (!v || *v < 0) {
        WriteProblem(w, r, BadRequest("position_ms: a whole number of milliseconds"));
        return false;
      }
      ask.position_ms = *v;
    }
    return true;
  }

  // The person's locale: their own, else the server's default, else the request's first
  // language, else "fr"; kept a minute per account.
  std::string Locale(const http::Request& r, const identity::Principal& p) const {
    const Time now = Now();
    {
      std::lock_guard lock(mu_);
      if (auto it = langs_.find(p.account_id); it != langs_.end() && now - it->second.at < kLocaleFresh)
        return it->second.value;
    }
    std::string locale = RequestLanguage(auth_, r, p);
    if (locale.empty() || locale.size() > kMaxLocale) locale = "fr";
    std::lock_guard lock(mu_);
    langs_[p.account_id] = Lang{locale, now};
    return locale;
  }

  // A page or live answer: its tag, and 304 when the app holds exactly that tag.
  static void Conditional(http::ResponseWriter& w, const http::Request& r, const std::string& etag,
                          const nlohmann::ordered_json& body) {
    w.Headers().Set("ETag", etag);
    w.Headers().Set("Cache-Control", "private, no-cache");
    if (std::string held = r.header.Get("If-None-Match"); !held.empty() && held == etag) {
      w.WriteHeader(304);
      return;
    }
    w.Headers().Set("Content-Type", "application/json");
    w.WriteHeader(200);
    (void)w.Write(MarshalJSON(body) + "\n");
  }

  void List(http::ResponseWriter& w, http::Request& r, const identity::Principal& p) const {
    auto client = AppKind(w, r);
    if (!client) return;
    Result<std::vector<surfaces::Summary>> list = reg_->List(r.ctx, client->first, client->second, Locale(r, p), p);
    if (!list) return auth_.WriteError(w, r, list.error());
    nlohmann::ordered_json items = nlohmann::ordered_json::array();
    for (surfaces::Summary& s : *list) items.push_back(std::move(s));
    WriteJSON(w, 200, nlohmann::ordered_json{{"surfaces", std::move(items)}});
  }

  std::optional<surfaces::Ask> PageAsk(http::ResponseWriter& w, http::Request& r, const identity::Principal& p) const {
    auto client = AppKind(w, r);
    if (!client) return std::nullopt;
    surfaces::Ask ask{.client = client->first, .version = client->second};
    if (!ReadContext(w, r, ask)) return std::nullopt;
    ask.module = r.PathValue("moduleId");
    ask.surface = r.PathValue("surface");
    ask.locale = Locale(r, p);
    return ask;
  }

  void Read(http::ResponseWriter& w, http::Request& r, const identity::Principal& p) const {
    std::optional<surfaces::Ask> ask = PageAsk(w, r, p);
    if (!ask) return;
    Result<surfaces::Served> s = reg_->Read(r.ctx, *ask, p);
    if (!s) return auth_.WriteError(w, r, s.error());
    Conditional(w, r, s->etag, s->page.ToJSON());
  }

  void Live(http::ResponseWriter& w, http::Request& r, const identity::Principal& p) const {
    std::optional<surfaces::Ask> ask = PageAsk(w, r, p);
    if (!ask) return;
    Result<surfaces::Live> l = reg_->Live(r.ctx, *ask, p);
    if (!l) return auth_.WriteError(w, r, l.error());
    Conditional(w, r, l->etag, l->ToJSON());
  }

  // The action body {params, values, context}; every key optional, unknown keys ignored,
  // nothing after the first value read.
  static bool ActionBody(const std::string& text, surfaces::Ask& ask, json& values) {
    if (OneValueProblem(text, "", kMaxActionDepth).starts_with("nested deeper")) return false;
    json body;
    try {
      std::istringstream in(text);
      in >> body;
    } catch (const json::exception&) {
      return false;
    }
    if (!body.is_object()) return false;
    if (auto it = body.find("params"); it != body.end() && !it->is_null()) {
      if (!it->is_object()) return false;
      for (auto p = it->begin(); p != it->end(); ++p) {
        if (!p.value().is_string()) return false;
        ask.params[p.key()] = p.value().get<std::string>();
      }
    }
    if (auto it = body.find("values"); it != body.end() && !it->is_null()) {
      if (!it->is_object()) return false;
      values = *it;
    }
    if (auto it = body.find("context"); it != body.end() && !it->is_null()) {
      if (!it->is_object()) return false;
      if (auto i = it->find("item_id"); i != it->end() && !i->is_null()) {
        if (!i->is_string()) return false;
        ask.item_id = i->get<std::string>();
      }
      if (auto pos = it->find("position_ms"); pos != it->end() && !pos->is_null()) {
        if (!pos->is_number_integer() || (pos->is_number_unsigned() && pos->get<uint64_t>() > INT64_MAX)) return false;
        ask.position_ms = pos->get<int64_t>();
      }
    }
    return true;
  }

  void Action(http::ResponseWriter& w, http::Request& r, const identity::Principal& p) const {
    auto client = AppKind(w, r);
    if (!client) return;
    Result<std::string> text = r.ReadBody(kMaxActionBody);
    if (!text && Is(text.error(), http::kErrBodyTooLarge))
      return WriteProblem(w, r, apierror::New(413, "payload_too_large", "at most 3 MiB, a file included"));
    surfaces::Ask ask{.client = client->first, .version = client->second};
    json values = json::object();
    if (!text || !ActionBody(*text, ask, values)) return WriteProblem(w, r, BadRequest(kNotJSON));
    ask.module = r.PathValue("moduleId");
    ask.surface = r.PathValue("surface");
    ask.locale = Locale(r, p);
    Result<json> result = reg_->Act(r.ctx, ask, p, r.PathValue("action"), values);
    if (!result) return auth_.WriteError(w, r, result.error());
    WriteJSON(w, 200, *result);
  }

  void Asset(http::ResponseWriter& w, http::Request& r, const identity::Principal& p) const {
    Result<surfaces::AssetFile> f = reg_->Asset(r.ctx, r.PathValue("moduleId"), r.PathValue("asset"), p);
    if (!f) return auth_.WriteError(w, r, f.error());
    // Bytes are never served under a type they do not have.
    const std::string& type = f->content_type;
    if ((type != "image/png" && type != "image/jpeg" && type != "image/webp") ||
        http::DetectContentType(f->bytes) != type)
      return WriteProblem(w, r, apierror::New(404, "not_found", "Resource not found"));
    w.Headers().Set("Content-Type", type);
    w.Headers().Set("Cache-Control", "private, max-age=3600");
    w.Headers().Set("Content-Security-Policy", "default-src 'none'");
    w.Headers().Set("X-Content-Type-Options", "nosniff");
    w.WriteHeader(200);
    if (r.method != "HEAD") (void)w.Write(f->bytes);
  }

  void AdminList(http::ResponseWriter& w, http::Request& r, const identity::Principal& p) const {
    Result<std::vector<surfaces::AdminSurface>> list = reg_->Admin(r.ctx, r.Query("module"), Locale(r, p));
    if (!list) return auth_.WriteError(w, r, list.error());
    nlohmann::ordered_json items = nlohmann::ordered_json::array();
    for (surfaces::AdminSurface& s : *list) items.push_back(std::move(s));
    WriteJSON(w, 200, nlohmann::ordered_json{{"items", std::move(items)}});
  }

  void Choose(http::ResponseWriter& w, http::Request& r, const identity::Principal& p) const {
    json body;
    if (!DecodeJSON(w, r, body)) return;
    if (!body.is_object()) return WriteProblem(w, r, BadRequest("a single JSON object is expected"));
    auto c = body.find("client");
    if (c == body.end() || !c->is_string() || !surfaces::IsClient(c->get<std::string>()))
      return WriteProblem(w, r, BadRequest(kAppKindDetail));
    const std::string client = c->get<std::string>();
    for (auto it = body.begin(); it != body.end(); ++it) {
      if (it.key() != "client" && it.key() != "enabled" && it.key() != "audience")
        return WriteProblem(w, r, BadRequest("unknown field " + json(it.key()).dump()));
    }
    std::optional<std::optional<bool>> enabled;
    if (auto e = body.find("enabled"); e != body.end()) {
      if (!e->is_null() && !e->is_boolean()) return WriteProblem(w, r, BadRequest("enabled: a boolean or null"));
      enabled = e->is_null() ? std::optional<bool>() : std::optional<bool>(e->get<bool>());
    }
    std::optional<std::optional<std::string>> audience;
    if (auto a = body.find("audience"); a != body.end()) {
      if (!a->is_null() && !a->is_string()) return WriteProblem(w, r, BadRequest("audience: a string or null"));
      audience = a->is_null() ? std::optional<std::string>() : std::optional<std::string>(a->get<std::string>());
    }
    const std::string module = r.PathValue("moduleId"), surface = r.PathValue("surface");
    Result<surfaces::AdminSurface> s =
        reg_->Choose(r.ctx, module, surface, client, enabled, audience, p.account_id, Locale(r, p));
    if (!s) return auth_.WriteError(w, r, s.error());
    // The choice is made; an audit row that cannot be written does not undo it.
    (void)auth_.Identity()->RecordAdminAction(r.ctx, p, "surface.chosen", "module",
                                              json{{"module", module}, {"surface", surface}, {"client", client}});
    WriteJSON(w, 200, *s);
  }

  const AuthAPI& auth_;
  std::shared_ptr<surfaces::Registry> reg_;
  mutable std::mutex mu_;
  mutable std::map<id::ID, Lang> langs_;
};

}  // namespace

void RegisterSurfaces(http::ServeMux& mux, const AuthAPI& auth, std::shared_ptr<surfaces::Registry> reg) {
  SurfacesAPI::Register(mux, std::make_shared<const SurfacesAPI>(auth, std::move(reg)));
}

}  // namespace quillmere::httpapi
