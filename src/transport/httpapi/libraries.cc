// The library routes: the libraries a caller may see, and for administrators creation,
// the folder browser, folder tests, renaming and the two switches, deletion, sources and scan requests. The
// library service decides who may do what; these handlers read the request, make the call
// and write the views.
#include "catalog/service.h"
#include "library/library.h"
#include "transport/httpapi/httpapi.h"
#include "transport/httpapi/internal.h"

namespace quillmere::httpapi {

namespace {

// Connects the library routes to the library service and shapes what it returns for the caller.
// Routes require sign-in but carry no administrator wrapper; the principal travels into the
// service calls, whose refusals are written as errors. Optional body fields that are absent mostly
// reach the service as empty values, leaving it to judge them. Answers that show libraries all
// pass through Views, which picks the public or the administrator form, and single-library answers
// reuse it through WriteOne.
struct CreateBody {
  std::optional<std::string> name;
  std::optional<std::string> kind;
  std::optional<std::vector<std::string>> paths;
};
QM_JSON_BODY(CreateBody, name, kind, paths)

struct PathBody {
  std::optional<std::string> path;
};
QM_JSON_BODY(PathBody, path)

// An absent key and a null both mean "not given".
struct ChangeBody {
  std::optional<std::string> name;
  std::optional<bool> accepts_downloads;
  std::optional<bool> previews_enabled;
};
QM_JSON_BODY(ChangeBody, name, accepts_downloads, previews_enabled)

struct ScanBody {
  std::optional<std::string> kind;
  std::optional<bool> force;
};
QM_JSON_BODY(ScanBody, kind, force)

// "local", "network" or "uncertain", and the file-system name in parentheses when known.
std::string FilesystemOf(const storage::Check& c) {
  // A kind printed as "network" with the name "nfs" gives "network (nfs)"; without a name the kind
  // stands alone, with no empty parentheses.
  std::string out(fsinfo::String(c.filesystem.kind));
  if (!c.filesystem.name.empty()) out += " (" + c.filesystem.name + ")";
  return out;
}

// One const instance is shared by all the routes. It refers to the AuthAPI without owning it, so
// that object must outlive the routes, while the service is held through a shared pointer.
class LibrariesAPI {
 public:
  LibrariesAPI(const AuthAPI& auth, std::shared_ptr<library::Service> svc) : auth_(auth), svc_(std::move(svc)) {}

  static void Register(http::ServeMux& mux, std::shared_ptr<const LibrariesAPI> api) {
    using Method = void (LibrariesAPI::*)(http::ResponseWriter&, http::Request&, const identity::Principal&) const;
    // The lambda given to Authed copies the shared pointer, so the handler object lives as long as
    // a route does. A new route gets sign-in from here but no administrator check; that has to
    // come from the service call it makes.
    auto route = [&](std::string pattern, Method h) {
      mux.Handle(pattern, api->auth_.Authed([api, h](http::ResponseWriter& w, http::Request& r,
                                                     const identity::Principal& p) { ((*api).*h)(w, r, p); }));
    };
    route("GET /api/v1/libraries", &LibrariesAPI::List);
    route("POST /api/v1/libraries", &LibrariesAPI::Create);
    route("POST /api/v1/libraries/test-path", &LibrariesAPI::TestPath);
    route("GET /api/v1/libraries/browse", &LibrariesAPI::Browse);
    route("GET /api/v1/libraries/{libraryId}", &LibrariesAPI::Get);
    route("PATCH /api/v1/libraries/{libraryId}", &LibrariesAPI::Change);
    route("DELETE /api/v1/libraries/{libraryId}", &LibrariesAPI::Delete);
    route("POST /api/v1/libraries/{libraryId}/sources", &LibrariesAPI::AddSource);
    route("DELETE /api/v1/libraries/{libraryId}/sources/{sourceId}", &LibrariesAPI::RemoveSource);
    route("POST /api/v1/libraries/{libraryId}/scan", &LibrariesAPI::Scan);
  }

 private:
  // The views of the libraries for this caller: the counts at its age limit, and for an
  // administrator the file statistics and the sources.
  Result<nlohmann::ordered_json> Views(const http::Request& r, const std::vector<library::Library>& libs,
                                       const identity::Principal& p) const {
    // Counts are fetched once for the whole answer and matched by identifier below, rather than
    // queried per library.
    std::unordered_map<id::ID, library::Counts> counts = TRY(svc_->ItemCounts(r.ctx, catalog::AgeLimitValue(p.policy.age_limit)));
    std::unordered_map<id::ID, library::Stats> stats;
    // For other callers the map stays empty and is not read, because their branch leaves the loop
    // turn early.
    if (p.IsAdmin()) stats = TRY(svc_->GetStats(r.ctx));
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const library::Library& l : libs) {
      auto c = counts.find(l.id);
      // A library absent from the counts gets a default-constructed value instead of being left
      // out. Every library therefore yields exactly one view, in the order given, which WriteOne
      // depends on.
      library::Counts n = c == counts.end() ? library::Counts{} : c->second;
      if (!p.IsAdmin()) {
        out.push_back(library::PublicView(n.items, l));
        continue;
      }
      auto s = stats.find(l.id);
      out.push_back(library::AdminView(s == stats.end() ? library::Stats{} : s->second, n, l));
    }
    return out;
  }

  // Wraps the library in a list of one so that single answers and the list share the same rules
  // for what a caller sees.
  void WriteOne(http::ResponseWriter& w, http::Request& r, int status, const identity::Principal& p,
                const library::Library& l) const {
    Result<nlohmann::ordered_json> v = Views(r, {l}, p);
    if (!v) return auth_.WriteError(w, r, v.error());
    // Index 0 exists because Views returns one element for each library passed in, and one was
    // passed.
    WriteJSON(w, status, (*v)[0]);
  }

  void List(http::ResponseWriter& w, http::Request& r, const identity::Principal& p) const {
    Result<std::vector<library::Library>> libs = svc_->List(r.ctx, p);
    if (!libs) return auth_.WriteError(w, r, libs.error());
    Result<nlohmann::ordered_json> v = Views(r, *libs, p);
    if (!v) return auth_.WriteError(w, r, v.error());
    WriteJSON(w, 200, *v);
  }

  void Get(http::ResponseWriter& w, http::Request& r, const identity::Principal& p) const {
    std::optional<id::ID> lib = PathID(w, r, "libraryId", library::kLibraryPrefix);
    if (!lib) return;
    Result<library::Library> l = svc_->Get(r.ctx, p, *lib);
    if (!l) return auth_.WriteError(w, r, l.error());
    WriteOne(w, r, 200, p, *l);
  }

  void Create(http::ResponseWriter& w, http::Request& r, const identity::Principal& p) const {
    CreateBody body;
    if (!DecodeJSON(w, r, body)) return;
    // Missing fields become an empty name, an empty kind or an empty list of paths, and the
    // service's verdict on them is what the client sees.
    Result<library::Library> l = svc_->Create(r.ctx, p, body.name.value_or(""), body.kind.value_or(""),
                                              body.paths.value_or(std::vector<std::string>{}));
    if (!l) return auth_.WriteError(w, r, l.error());
    WriteOne(w, r, 201, p, *l);
  }

  // A folder that turns out unusable is still a successful test: it answers 200 with usable set to
  // false. Error answers are kept for when the service call itself fails.
  void TestPath(http::ResponseWriter& w, http::Request& r, const identity::Principal& p) const {
    PathBody body;
    if (!DecodeJSON(w, r, body)) return;
    Result<library::PathCheck> c = svc_->TestPath(r.ctx, p, body.path.value_or(""));
    if (!c) return auth_.WriteError(w, r, c.error());
    // An empty state is taken to mean that the folder was not probed. State and filesystem are
    // then null, so no file system is reported for a folder that was not examined.
    const bool probed = !c->check.state.empty();
    nlohmann::ordered_json out = {
        {"path", c->path},
        {"usable", c->problem_code.empty()},
        {"state", probed ? nlohmann::ordered_json(c->check.state) : nlohmann::ordered_json(nullptr)},
        {"entries_sampled", c->check.sampled},
        {"filesystem", probed ? nlohmann::ordered_json(FilesystemOf(c->check)) : nlohmann::ordered_json(nullptr)},
        {"problem", c->problem_code.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(c->problem)}};
    // Present only when there is a problem, while the problem key is always there and null for a
    // usable folder.
    if (!c->problem_code.empty()) out["problem_code"] = c->problem_code;
    WriteJSON(w, 200, out);
  }

  void Browse(http::ResponseWriter& w, http::Request& r, const identity::Principal& p) const {
    Result<library::Listing> l = svc_->Browse(r.ctx, p, r.Query("path"));
    if (!l) return auth_.WriteError(w, r, l.error());
    WriteJSON(w, 200, l->ToJSON());
  }

  // In order, stopping at the first refusal: the name (an empty one when nothing is given,
  // which is refused), then each switch given.
  void Change(http::ResponseWriter& w, http::Request& r, const identity::Principal& p) const {
    std::optional<id::ID> lib = PathID(w, r, "libraryId", library::kLibraryPrefix);
    if (!lib) return;
    ChangeBody body;
    if (!DecodeJSON(w, r, body)) return;
    // Holds the library as the latest successful step returned it, and that is what the answer
    // shows. At least one step runs on every path to the end, so it is set when it is
    // dereferenced.
    std::optional<library::Library> last;
    // Writes the error itself and reports false, so the callers below only need to return. Steps
    // that succeeded before a refusal are not undone here.
    auto step = [&](Result<library::Library> res) {
      if (!res) {
        auth_.WriteError(w, r, res.error());
        return false;
      }
      last = std::move(*res);
      return true;
    };
    // Tests presence, not value. A body with only previews_enabled set to false makes none false,
    // skips the rename and the downloads switch, and runs the last step with false. An empty
    // object makes none true and leads to a rename with an empty name.
    const bool none = !body.name && !body.accepts_downloads && !body.previews_enabled;
    if (body.name || none) {
      if (!step(svc_->Rename(r.ctx, p, *lib, body.name.value_or("")))) return;
    }
    if (body.accepts_downloads && !step(svc_->SetAcceptsDownloads(r.ctx, p, *lib, *body.accepts_downloads))) return;
    if (body.previews_enabled && !step(svc_->SetPreviewsEnabled(r.ctx, p, *lib, *body.previews_enabled))) return;
    WriteOne(w, r, 200, p, *last);
  }

  void Delete(http::ResponseWriter& w, http::Request& r, const identity::Principal& p) const {
    std::optional<id::ID> lib = PathID(w, r, "libraryId", library::kLibraryPrefix);
    if (!lib) return;
    // The confirmation header is handed over as received; this handler does not compare it with
    // anything, so the service decides what it must contain.
    if (Status st = svc_->Delete(r.ctx, p, *lib, r.header.Get("X-Confirm-Delete")); !st) {
      return auth_.WriteError(w, r, st.error());
    }
    w.WriteHeader(204);
  }

  void AddSource(http::ResponseWriter& w, http::Request& r, const identity::Principal& p) const {
    std::optional<id::ID> lib = PathID(w, r, "libraryId", library::kLibraryPrefix);
    if (!lib) return;
    PathBody body;
    if (!DecodeJSON(w, r, body)) return;
    // The returned source is used only to detect failure. The library is read again afterwards, so
    // that the answer is built from its state after the addition.
    if (Result<library::Source> s = svc_->AddSource(r.ctx, p, *lib, body.path.value_or("")); !s) {
      return auth_.WriteError(w, r, s.error());
    }
    Result<library::Library> l = svc_->Get(r.ctx, p, *lib);
    if (!l) return auth_.WriteError(w, r, l.error());
    WriteOne(w, r, 201, p, *l);
  }

  void RemoveSource(http::ResponseWriter& w, http::Request& r, const identity::Principal& p) const {
    std::optional<id::ID> lib = PathID(w, r, "libraryId", library::kLibraryPrefix);
    if (!lib) return;
    // Read only after the library identifier was accepted; PathID writes its own refusal, and two
    // bad identifiers must not produce two answers.
    std::optional<id::ID> src = PathID(w, r, "sourceId", library::kSourcePrefix);
    if (!src) return;
    if (Status st = svc_->RemoveSource(r.ctx, p, *lib, *src, r.header.Get("X-Confirm-Delete")); !st) {
      return auth_.WriteError(w, r, st.error());
    }
    w.WriteHeader(204);
  }

  void Scan(http::ResponseWriter& w, http::Request& r, const identity::Principal& p) const {
    std::optional<id::ID> lib = PathID(w, r, "libraryId", library::kLibraryPrefix);
    if (!lib) return;
    ScanBody body;
    // The body is optional: a content length of 0 skips decoding and leaves both fields unset,
    // which asks for a scan that is neither full nor forced. Any other length must decode.
    if (r.content_length != 0 && !DecodeJSON(w, r, body)) return;
    const std::string kind = body.kind.value_or("");
    // Checked here because the service receives only a boolean for the kind. Without this test a
    // misspelt "ful" would quietly run as a scan that is not full.
    if (kind != "" && kind != "full" && kind != "incremental") {
      return WriteProblem(w, r, BadRequest("kind: expected \"full\" or \"incremental\""));
    }
    // Only "full" gives true; an absent kind, an empty one and "incremental" all give false.
    Result<std::vector<std::string>> jobs = svc_->RequestScan(r.ctx, p, *lib, kind == "full", body.force.value_or(false));
    if (!jobs) return auth_.WriteError(w, r, jobs.error());
    // When no jobs come back the key holds null, not an empty array, so clients must handle both
    // null and a list.
    nlohmann::ordered_json ids = jobs->empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(*jobs);
    WriteJSON(w, 202, nlohmann::ordered_json{{"job_ids", ids}});
  }

  const AuthAPI& auth_;
  std::shared_ptr<library::Service> svc_;
};

}  // namespace

// The handler object is owned jointly by the routes it registers, so the caller need not keep
// anything but the AuthAPI alive.
void RegisterLibraries(http::ServeMux& mux, const AuthAPI& auth, std::shared_ptr<library::Service> svc) {
  LibrariesAPI::Register(mux, std::make_shared<const LibrariesAPI>(auth, std::move(svc)));
}

}  // namespace quillmere::httpapi
