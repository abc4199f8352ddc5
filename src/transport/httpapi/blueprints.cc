// The blueprint studio's routes, for administrators only: the card and widget catalogues of
// the editor, the check and trials of a graph, the starting points, the drafts (list, start,
// read, save, delete), their images, and a draft packed as a module archive that is
// downloaded, staged in the module store or reviewed. Graph and manifest bodies are read through a
// 3 MiB reader (decodeLarge) that also bounds their nesting, since saving writes them back
// out by a walk that recurses per level.
#include <sstream>

#include "blueprint/cards.h"
#include "blueprint/graph.h"
#include "blueprint/review/review.h"
#include "blueprint/studio/starters.h"
#include "blueprint/studio/studio.h"
#include "blueprint/studio/trial.h"
#include "modules/service.h"
#include "modules/store/store.h"
#include "transport/httpapi/httpapi.h"
#include "transport/httpapi/internal.h"

namespace quillmere::httpapi {

namespace {

namespace studio = blueprint::studio;

// The limit covers the whole JSON body, so the manifest and the graph of one request share these 3
// × 1024 × 1024 bytes.
constexpr size_t kMaxLargeBody = 3145728;
constexpr size_t kMaxImageBody = 1048576;

struct DraftBody {
  // An absent manifest or graph reaches Put as an empty string; the save route does not fill it in
  // from the stored draft.
  std::optional<nlohmann::json> manifest;
  std::optional<nlohmann::json> graph;
};
QM_JSON_BODY(DraftBody, manifest, graph)

struct CheckBody {
  std::optional<nlohmann::json> manifest;
  std::optional<nlohmann::json> graph;
  // Names the draft whose images the check may look at. Unlike the draft of a trial, it may be
  // unknown or empty: the check then runs without an image directory.
  std::string draft;
};
QM_JSON_BODY(CheckBody, manifest, graph, draft)

struct StartBody {
  // The prefix chooses the source. With "module:abc" the start route looks for the installed
  // module "abc"; a value without the prefix goes to Start unchanged, as a starter key.
  std::string example;  // a starter key, or "module:" and an installed module's id
  std::string name;
};
QM_JSON_BODY(StartBody, example, name)

struct TrialBody {
  std::optional<nlohmann::json> manifest;
  std::optional<nlohmann::json> graph;
  std::string event;
  std::string node;
  std::string surface;
  std::string action;
  std::map<std::string, std::string> params;
  // Kept optional so that an absent value can be told from a given one: the trial route copies it
  // only when present and otherwise leaves the default of TrialRequest. The settings below are
  // handled the same way.
  std::optional<nlohmann::json> values;
  std::string item_id;
  int64_t position_ms = 0;
  std::string locale;
  std::string audience;
  std::optional<nlohmann::json> settings;
  std::string query;
  std::map<std::string, std::string> inputs;
  // Must name an existing draft, since the trial route answers 404 before it runs anything
  // otherwise.
  std::string draft;
};
QM_JSON_BODY(TrialBody, manifest, graph, event, node, surface, action, params, values, item_id, position_ms, locale,
             audience, settings, query, inputs, draft)

constexpr Duration kTrialBound = std::chrono::seconds(45);

// The body reader of the graph routes: one JSON value of at most 3 MiB, nested at most as
// deep as a graph may be.
template <class T>
bool DecodeLarge(http::ResponseWriter& w, http::Request& r, T& dest) {
  // Callers return on false without writing anything, so the problem answer has to come from
  // DecodeJSON. The depth bound matters as much as the size: a few kilobytes of opening brackets
  // would fit the size limit and still drive the recursive dump() very deep.
  return DecodeJSON(w, r, dest, kMaxLargeBody, blueprint::kMaxDepth);
}

// The address of one image of a draft on this group.
std::string AssetPath(std::string_view draft, std::string_view name) {
  // Both parts are escaped so that a character such as a slash stays inside its own segment. The
  // result has to keep the shape of the image route registered below, because the asset list and
  // the trial hand these addresses to the client.
  return "/api/v1/admin/blueprints/drafts/" + PathEscape(draft) + "/assets/" + PathEscape(name);
}

// The studio's "no such draft" and "no such image" as 404 answers; any other error as the
// domain error it is.
Error AssetError(const Error& err) {
  // The result is an error and not a written answer, so the image routes pass it on to WriteError.
  // The two cases stay apart because an image request can fail on either the draft or the image.
  if (Is(err, studio::kErrNoSuchImage)) return NewCodedError("studio.Error", "not_found", 404, "no such image");
  if (Is(err, studio::kErrNoSuchDraft)) return NewCodedError("studio.Error", "not_found", 404, "no such draft");
  return err;
}

// Used by the routes whose only expected "missing" case is the draft. It writes the 404 itself and
// leaves any other error to the shared error writer, so a caller must return straight after it.
void WriteStudioError(const AuthAPI& auth, http::ResponseWriter& w, const http::Request& r, const Error& err) {
  if (Is(err, studio::kErrNoSuchDraft)) return WriteProblem(w, r, apierror::New(404, "not_found", "no such draft"));
  auth.WriteError(w, r, err);
}

// The draft of the path packed as a module archive; none when the problem is written.
std::optional<std::string> Pack(const AuthAPI& auth, studio::Studio& st, http::ResponseWriter& w,
                                const http::Request& r) {
  // The id is read once and used both for the stored texts and for the image directory, so the
  // archive takes its manifest, graph and files from the same draft.
  const std::string id = r.PathValue("draftId");
  Result<studio::Draft> d = st.Get(id);
  if (!d) {
    WriteStudioError(auth, w, r, d.error());
    return std::nullopt;
  }
  // The archive is built wholly in memory before the caller sets a header. A failure in Package
  // can therefore still be answered as a problem, which would be impossible once a 200 had gone
  // out.
  std::ostringstream out;
  if (Status packed = studio::Package(d->manifest, d->graph, st.FilesDir(id), out); !packed) {
    auth.WriteError(w, r, packed.error());
    return std::nullopt;
  }
  // Calling str() on the moved stream lets the string take over the buffer, so that a large
  // archive is not copied.
  return std::move(out).str();
}

// A draft started from an installed described module.
Result<studio::Draft> StartFromInstalled(studio::Studio& st, const modules::store::Store* store, std::string_view id,
                                         std::string_view name, std::string_view module) {
  // One error serves two cases, a server without a module store and an id that no described module
  // has, so the client gets the same 400 for both.
  const Error none = NewCodedError("studio.Error", "invalid", 400, "no such module");
  if (!store) return Fail(none);
  for (const modules::store::Described& m : store->DescribedModules()) {
    // The id is looked up among the modules the store lists, and the directory comes from the
    // matching entry. The text sent by the client is compared but never used as a path.
    if (m.id != module) continue;
    // A read failure leaves the function here through TRY with its own error, so it is not
    // reported as "no such module".
    studio::ModuleFiles files = TRY(studio::ReadModuleFiles(m.dir));
    return st.StartFrom(id, name, files.manifest, files.images, files.graph);
  }
  return Fail(none);
}

}  // namespace

// The handlers share ownership of the studio and the store, but hold auth only by reference or
// pointer, so auth must outlive the mux. The store may be null: the routes are still registered,
// and those that need it deal with its absence themselves.
void RegisterBlueprints(http::ServeMux& mux, const AuthAPI& auth, std::shared_ptr<studio::Studio> st,
                        std::shared_ptr<modules::store::Store> store) {
  const AuthAPI* a = &auth;
  // The order of wrapping matters: Authed is outermost and supplies the principal that AdminOnly
  // then judges. A route mounted without this helper would have neither check.
  auto admin = [&auth](AuthedHandler h) { return auth.Authed(auth.AdminOnly(std::move(h))); };
  // Worked out once at registration, and reported by the draft list. It rests on the same
  // condition as the 404 of the stage route, so the two must change together.
  const bool can_install = store != nullptr;

  mux.Handle("GET /api/v1/admin/blueprints/cards",
             admin([](http::ResponseWriter& w, http::Request&, const identity::Principal&) {
               WriteJSON(w, 200, blueprint::CatalogueJSON());
             }));

  mux.Handle("POST /api/v1/admin/blueprints/check",
             admin([st](http::ResponseWriter& w, http::Request& r, const identity::Principal&) {
               CheckBody b;
               if (!DecodeLarge(w, r, b)) return;
               // A draft that cannot be read gives no images, and no error.
               std::string files;
               if (st->Get(b.draft)) files = st->FilesDir(b.draft);
               // An absent part is passed as an empty string and not as the JSON text "null",
               // which leaves it to Check to report what is missing. The answer is 200 whatever
               // the check finds, since the findings travel in the body.
               studio::CheckResult res =
                   studio::Check(b.manifest ? b.manifest->dump() : "", b.graph ? b.graph->dump() : "", files);
               WriteJSON(w, 200, res.ToJSON());
             }));

  mux.Handle("GET /api/v1/admin/blueprints/examples",
             admin([store](http::ResponseWriter& w, http::Request&, const identity::Principal&) {
               nlohmann::ordered_json examples = nlohmann::ordered_json::array();
               for (const studio::Example& e : studio::Examples()) examples.push_back(e.ToJSON());
               nlohmann::ordered_json installed = nlohmann::ordered_json::array();
               if (store) {
                 for (const modules::store::Described& m : store->DescribedModules()) {
                   Result<studio::ModuleFiles> files = studio::ReadModuleFiles(m.dir);
                   // A module whose files cannot be read is left out, so that one damaged module
                   // does not take the whole list down. Starting from that module by its key would
                   // return the read error instead.
                   if (!files) continue;
                   // The key is what the client sends back as the example of the start route,
                   // which cuts the same prefix off again. A change to the prefix here must be
                   // made there too.
                   studio::Example e{.key = "module:" + m.id, .name = m.name, .description = m.description};
                   e.cards = studio::CountCards(files->graph);
                   // FirstScreen returns both values together, and tie unpacks them into the two
                   // fields of the example.
                   std::tie(e.screen, e.placement) = studio::FirstScreen(files->manifest, files->graph);
                   installed.push_back(e.ToJSON());
                 }
               }
               WriteJSON(w, 200,
                         nlohmann::ordered_json{{"examples", std::move(examples)}, {"installed", std::move(installed)}});
             }));

  mux.Handle("POST /api/v1/admin/blueprints/drafts/{draftId}/start",
             admin([a, st, store](http::ResponseWriter& w, http::Request& r, const identity::Principal&) {
               StartBody b;
               if (!DecodeLarge(w, r, b)) return;
               const std::string id = r.PathValue("draftId");
               constexpr std::string_view kModule = "module:";
               // The prefix has seven characters, so for "module:abc" the view passed on starts at
               // index 7 and reads "abc". The view points into b.example, which lives until the
               // handler returns.
               Result<studio::Draft> d = b.example.starts_with(kModule)
                                             ? StartFromInstalled(*st, store.get(), id, b.name,
                                                                  std::string_view(b.example).substr(kModule.size()))
                                             : st->Start(id, b.name, b.example);
               if (!d) return a->WriteError(w, r, d.error());
               WriteJSON(w, 201, d->ToJSON());
             }));

  mux.Handle("GET /api/v1/admin/blueprints/drafts/{draftId}/package",
             admin([a, st](http::ResponseWriter& w, http::Request& r, const identity::Principal&) {
               // The headers below are set only once the archive is complete. When Pack returns
               // nothing it has already written the problem, and a second answer must not follow.
               std::optional<std::string> archive = Pack(*a, *st, w, r);
               if (!archive) return;
               w.Headers().Set("Content-Type", "application/octet-stream");
               // The download is named after the draft id: a draft "intro" is offered as
               // "intro.qmmod".
               w.Headers().Set("Content-Disposition", "attachment; filename=\"" + r.PathValue("draftId") + ".qmmod\"");
               w.WriteHeader(200);
               (void)w.Write(*archive);
             }));

  mux.Handle("POST /api/v1/admin/blueprints/drafts/{draftId}/stage",
             admin([a, st, store](http::ResponseWriter& w, http::Request& r, const identity::Principal&) {
               // Checked before packing, so that no archive is built when there is no store to
               // take it.
               if (!store) return WriteProblem(w, r, apierror::New(404, "not_found", "Resource not found"));
               std::optional<std::string> archive = Pack(*a, *st, w, r);
               if (!archive) return;
               // StageFile reads from a stream, so the archive string is moved into one. The
               // optional still has a value afterwards, but its content must not be used again.
               std::istringstream in(std::move(*archive));
               Result<modules::store::Offer> offer = store->StageFile(in);
               if (!offer) return a->WriteError(w, r, offer.error());
               WriteJSON(w, 200, offer->ToJSON());
             }));

  mux.Handle("POST /api/v1/admin/blueprints/drafts/{draftId}/review",
             admin([a, st](http::ResponseWriter& w, http::Request& r, const identity::Principal&) {
               const std::string id = r.PathValue("draftId");
               Result<studio::Draft> d = st->Get(id);
               if (!d) return WriteStudioError(*a, w, r, d.error());
               std::ostringstream archive;
               // Starts as a successful, empty report so that the refusal branch has something to
               // add its finding to. The other branch replaces it with the result of the archive
               // review, which may be an error.
               Result<blueprint::review::Report> report = blueprint::review::Report();
               if (Status packed = studio::Package(d->manifest, d->graph, st->FilesDir(id), archive); !packed) {
                 // The studio's refusal is the review's one finding, not a failure of the route.
                 const DomainError* refusal = As<DomainError>(packed.error());
                 // Only a domain error of the type "studio.Error" becomes a finding. Anything
                 // else, such as a failure that is no domain error at all, says nothing about the
                 // draft and is answered as an error of the request.
                 if (!refusal || refusal->TypeName() != "studio.Error") return a->WriteError(w, r, packed.error());
                 report->findings.push_back({.rule = "package", .level = "block", .message = refusal->Message()});
               } else {
                 std::istringstream in(std::move(archive).str());
                 // The review reads the packed archive and not the draft's texts, so it judges the
                 // same form that the package route hands out. The request's context is passed
                 // along with it.
                 report = blueprint::review::Archive(r.ctx, in, false, nullptr);
                 if (!report) return a->WriteError(w, r, report.error());
               }
               WriteJSON(w, 200, nlohmann::ordered_json{{"report", report->ToJSON()},
                                                        {"sheet", blueprint::review::Markdown(*report)}});
             }));

  mux.Handle("POST /api/v1/admin/blueprints/trial",
             admin([a, st](http::ResponseWriter& w, http::Request& r, const identity::Principal&) {
               TrialBody b;
               if (!DecodeLarge(w, r, b)) return;
               // The draft gives the images and the place of kept values; the manifest and
               // the graph tried are those of the body.
               if (Result<studio::Draft> d = st->Get(b.draft); !d) return WriteStudioError(*a, w, r, d.error());
               // The request is filled field by field from the body, never from the stored draft.
               // An editor can thus try unsaved changes, while the draft only has to exist.
               studio::TrialRequest req;
               req.manifest = b.manifest ? b.manifest->dump() : "";
               req.graph = b.graph ? b.graph->dump() : "";
               req.event = b.event;
               req.node = b.node;
               req.surface = b.surface;
               req.action = b.action;
               req.params = b.params;
               // Copied only when given, because the default of TrialRequest must stand for a body
               // that leaves the values out.
               if (b.values) req.values = *b.values;
               req.item_id = b.item_id;
               req.position_ms = b.position_ms;
               req.locale = b.locale;
               req.audience = b.audience;
               if (b.settings) req.settings = *b.settings;
               req.query = b.query;
               req.inputs = b.inputs;
               // The deadline is derived from the request's context, so the trial is told to stop
               // at whichever comes first: the end of the request or 45 seconds.
               auto [ctx, cancel] = WithTimeout(r.ctx, kTrialBound);
               // A copy with its own name, captured by value in the function that turns an image
               // name into its address.
               const std::string draft = b.draft;
               Result<studio::TrialResult> res =
                   studio::Trial(ctx, st->Sealer(), st->TrialsDir(draft), st->FilesDir(draft),
                                 [draft](std::string_view name) { return AssetPath(draft, name); }, req,
                                 st->DeclaredClient());
               // Trial has returned by now, so the context is no longer needed. Cancelling before
               // the answer is written frees its timer on the failure path as well.
               cancel();
               if (!res) return WriteStudioError(*a, w, r, res.error());
               WriteJSON(w, 200, *res);
             }));

  mux.Handle("GET /api/v1/admin/blueprints/drafts",
             admin([a, st, can_install](http::ResponseWriter& w, http::Request& r, const identity::Principal&) {
               Result<std::vector<studio::Summary>> list = st->List();
               // Listing names no particular draft, so there is no "no such draft" case to
               // translate and the general error writer is enough.
               if (!list) return a->WriteError(w, r, list.error());
               nlohmann::ordered_json drafts = nlohmann::ordered_json::array();
               for (const studio::Summary& s : *list) drafts.push_back(s.ToJSON());
               WriteJSON(w, 200, nlohmann::ordered_json{{"drafts", std::move(drafts)}, {"can_install", can_install}});
             }));

  mux.Handle("GET /api/v1/admin/blueprints/drafts/{draftId}",
             admin([a, st](http::ResponseWriter& w, http::Request& r, const identity::Principal&) {
               Result<studio::Draft> d = st->Get(r.PathValue("draftId"));
               if (!d) return WriteStudioError(*a, w, r, d.error());
               WriteJSON(w, 200, d->ToJSON());
             }));

  mux.Handle("PUT /api/v1/admin/blueprints/drafts/{draftId}",
             admin([a, st](http::ResponseWriter& w, http::Request& r, const identity::Principal&) {
               DraftBody b;
               if (!DecodeLarge(w, r, b)) return;
               studio::Draft d;
               // The id comes from the path alone. The body has no field for it, so a save cannot
               // be turned towards another draft by its content.
               d.id = r.PathValue("draftId");
               d.manifest = b.manifest ? b.manifest->dump() : "";
               d.graph = b.graph ? b.graph->dump() : "";
               Result<studio::Draft> saved = st->Put(std::move(d));
               if (!saved) return WriteStudioError(*a, w, r, saved.error());
               // The answer shows the draft as Put returned it, not the body that was sent, so the
               // client sees the state after the save.
               WriteJSON(w, 200, saved->ToJSON());
             }));

  mux.Handle("DELETE /api/v1/admin/blueprints/drafts/{draftId}",
             admin([a, st](http::ResponseWriter& w, http::Request& r, const identity::Principal&) {
               Status done = st->Delete(r.PathValue("draftId"));
               if (!done) return WriteStudioError(*a, w, r, done.error());
               w.WriteHeader(204);
             }));

  mux.Handle("GET /api/v1/admin/blueprints/drafts/{draftId}/assets",
             admin([a, st](http::ResponseWriter& w, http::Request& r, const identity::Principal&) {
               const std::string draft = r.PathValue("draftId");
               Result<std::vector<studio::Asset>> list = st->Assets(draft);
               if (!list) return WriteStudioError(*a, w, r, list.error());
               nlohmann::ordered_json assets = nlohmann::ordered_json::array();
               for (const studio::Asset& i : *list)
                 assets.push_back({{"name", i.name}, {"size", i.size}, {"url", AssetPath(draft, i.name)}});
               WriteJSON(w, 200, nlohmann::ordered_json{{"assets", std::move(assets)}});
             }));

  mux.Handle("GET /api/v1/admin/blueprints/drafts/{draftId}/assets/{name}",
             admin([a, st](http::ResponseWriter& w, http::Request& r, const identity::Principal&) {
               // The pair holds the image's bytes first and its content type second.
               Result<std::pair<std::string, std::string>> img = st->GetAsset(r.PathValue("draftId"), r.PathValue("name"));
               if (!img) return a->WriteError(w, r, AssetError(img.error()));
               w.Headers().Set("Content-Type", img->second);
               // Keeps the browser to the declared type, so that it does not guess another one
               // from the bytes of an uploaded file.
               w.Headers().Set("X-Content-Type-Options", "nosniff");
               // The browser may keep a copy but has to ask again before using it, because a PUT
               // can replace the image under the same address.
               w.Headers().Set("Cache-Control", "private, no-cache");
               w.WriteHeader(200);
               (void)w.Write(img->first);
             }));

  mux.Handle("PUT /api/v1/admin/blueprints/drafts/{draftId}/assets/{name}",
             admin([a, st](http::ResponseWriter& w, http::Request& r, const identity::Principal&) {
               // Exactly this type, byte for byte: an image is never read as a form.
               if (r.header.Get("Content-Type") != "application/octet-stream")
                 return WriteProblem(w, r, BadRequest("Content-Type: application/octet-stream expected"));
               // PutAsset receives a reader instead of the bytes, so it can decide whether and how
               // much to read. The reader holds the request by reference and may only be called
               // before PutAsset returns.
               Status put = st->PutAsset(r.PathValue("draftId"), r.PathValue("name"),
                                         [&r](size_t max) -> Result<std::string> {
                                           // The studio asks for one byte more than it keeps;
                                           // a longer body is cut there and refused by size.
                                           std::string out;
                                           char buf[65536];
                                           while (out.size() < max && out.size() < kMaxImageBody) {
                                             size_t want = std::min(sizeof buf, max - out.size());
                                             size_t n = TRY(r.ReadSome(std::span<char>(buf, want)));
                                             // A read of zero bytes is taken as the end of the
                                             // body. An empty body therefore yields an empty
                                             // string, and judging it is left to PutAsset.
                                             if (n == 0) break;
                                             out.append(buf, n);
                                           }
                                           return out;
                                         });
               if (!put) return a->WriteError(w, r, AssetError(put.error()));
               w.WriteHeader(204);
             }));

  mux.Handle("DELETE /api/v1/admin/blueprints/drafts/{draftId}/assets/{name}",
             admin([a, st](http::ResponseWriter& w, http::Request& r, const identity::Principal&) {
               Status done = st->DeleteAsset(r.PathValue("draftId"), r.PathValue("name"));
               // Both a missing draft and a missing image become a 404 here, each with its own
               // message.
               if (!done) return a->WriteError(w, r, AssetError(done.error()));
               w.WriteHeader(204);
             }));
}

}  // namespace quillmere::httpapi
