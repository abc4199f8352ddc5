// Subtitles for a title's file: search the subtitles module, save a result as a track of
// its own, remove a saved track. Every handler makes one call of the subtitles service,
// which checks the caller's right; a saved track is named by its track id alone.
#include "subtitles/subtitles.h"

#include "transport/httpapi/httpapi.h"
#include "transport/httpapi/internal.h"

namespace quillmere::httpapi {

namespace {

// An empty version_id means that no version is named, which VersionOf keeps apart from a malformed
// one.
struct SearchIn {
  std::string version_id;
  std::vector<std::string> languages;
};
QM_JSON_BODY(SearchIn, version_id, languages)

struct SaveIn {
  std::string version_id;
  std::string result_id;
  std::string language;
  bool hearing_impaired = false;
};
QM_JSON_BODY(SaveIn, version_id, result_id, language, hearing_impaired)

class SubtitlesAPI {
 public:
  SubtitlesAPI(const AuthAPI& auth, std::shared_ptr<subtitles::Service> svc) : auth_(auth), svc_(std::move(svc)) {}

  void Search(http::ResponseWriter& w, http::Request& r, const identity::Principal& p) const {
    // The path, the body and the version are checked in this order, and each check writes its own
    // answer on failure. The handler then only returns: writing again would answer twice.
    std::optional<id::ID> item = PathID(w, r, "itemId", "itm");
    if (!item) return;
    SearchIn in;
    if (!DecodeJSON(w, r, in)) return;
    // The outer optional says whether to go on, the inner one whether a version was named. Only
    // the outer is tested here; the inner goes to the service as it is, empty or not.
    std::optional<std::optional<id::ID>> version = VersionOf(w, r, in.version_id);
    if (!version) return;
    Result<subtitles::Answer> a = svc_->Search(r.ctx, p, *item, *version, in.languages);
    if (!a) return auth_.WriteError(w, r, a.error());
    WriteJSON(w, 200, subtitles::ToJSON(*a));
  }

  void Save(http::ResponseWriter& w, http::Request& r, const identity::Principal& p) const {
    std::optional<id::ID> item = PathID(w, r, "itemId", "itm");
    if (!item) return;
    SaveIn in;
    if (!DecodeJSON(w, r, in)) return;
    std::optional<std::optional<id::ID>> version = VersionOf(w, r, in.version_id);
    if (!version) return;
    Result<subtitles::Added> a =
        svc_->Save(r.ctx, p, *item, *version, in.result_id, in.language, in.hearing_impaired);
    if (!a) return auth_.WriteError(w, r, a.error());
    WriteJSON(w, 201, subtitles::ToJSON(*a));
  }

  void Remove(http::ResponseWriter& w, http::Request& r, const identity::Principal& p) const {
    std::optional<id::ID> item = PathID(w, r, "itemId", "itm");
    if (!item) return;
    // The version comes from the query, as this route reads no body; leaving it out gives empty
    // text, hence no version.
    std::optional<std::optional<id::ID>> version = VersionOf(w, r, r.Query("version_id"));
    if (!version) return;
    // The track id is passed on as plain text, without the decoding that the item and version ids
    // get.
    if (Status st = svc_->Remove(r.ctx, p, *item, *version, r.PathValue("trackId")); !st)
      return auth_.WriteError(w, r, st.error());
    w.WriteHeader(204);
  }

 private:
  // No version (empty text), or the version the text names; none after answering 400.
  static std::optional<std::optional<id::ID>> VersionOf(http::ResponseWriter& w, const http::Request& r,
                                                        std::string_view text) {
    // Returns a filled outer optional around an empty inner one. Returning std::nullopt here would
    // empty the outer one, and the callers would stop without having written any answer.
    if (text.empty()) return std::optional<id::ID>();
    Result<id::ID> v = id::Decode("ver", text);
    if (!v) {
      WriteProblem(w, r, BadRequest("version_id: malformed"));
      return std::nullopt;
    }
    return std::optional<id::ID>(*v);
  }

  // Held by reference, so the AuthAPI must outlive the routes.
  const AuthAPI& auth_;
  std::shared_ptr<subtitles::Service> svc_;
};

}  // namespace

void RegisterSubtitles(http::ServeMux& mux, const AuthAPI& auth, std::shared_ptr<subtitles::Service> svc) {
  // One object serves the three routes. It is const and its handlers change no member, so requests
  // can share it without a lock.
  auto api = std::make_shared<const SubtitlesAPI>(auth, std::move(svc));
  MountAuthed(mux, auth, api, "POST /api/v1/items/{itemId}/subtitles/search", &SubtitlesAPI::Search);
  MountAuthed(mux, auth, api, "POST /api/v1/items/{itemId}/subtitles", &SubtitlesAPI::Save);
  MountAuthed(mux, auth, api, "DELETE /api/v1/items/{itemId}/subtitles/{trackId}", &SubtitlesAPI::Remove);
}

}  // namespace quillmere::httpapi
