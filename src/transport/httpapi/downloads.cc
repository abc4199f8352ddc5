// The download queue over HTTP: a signed-in account lists, adds, pauses, resumes, answers
// the question of and deletes its downloads (or pauses and resumes all of an account's at
// once) and searches the torrent indexes, and the administrator links, tunes and unlinks the
// debrid account. Every handler makes one call of the download service, which
// checks the module switch and the caller's rights (the admin routes included: the service
// answers "administrators only").
#include <charconv>

#include "downloads/downloads.h"

#include "library/library.h"
#include "transport/httpapi/httpapi.h"
#include "transport/httpapi/internal.h"

namespace quillmere::httpapi {

namespace {

// Which address field counts depends on kind: Add reads uri when kind is "magnet" and url for
// every other kind, so a magnet link sent in url is not picked up.
struct SourceIn {
  std::string kind;
  std::string url;
  std::string uri;
  std::string upload_id;  // accepted, not used
};
QM_JSON_BODY(SourceIn, kind, url, uri, upload_id)

struct AddIn {
  SourceIn source;
  std::string destination_library_id;
  // Empty, "private" or "auto". Only the empty value makes Add decode destination_library_id; with
  // the other two, a malformed library id goes unnoticed.
  std::string destination;
  std::string route;
};
QM_JSON_BODY(AddIn, source, destination_library_id, destination, route)

struct SearchIn {
  std::string query;
};
QM_JSON_BODY(SearchIn, query)

struct ChangeIn {
  std::string action;
  // Only read when action is "classify". The value "music" leads to the artist and album fields,
  // and any other value leads to tmdb.
  std::string kind;
  std::string tmdb;
  std::string artist;
  std::string album;
};
QM_JSON_BODY(ChangeIn, action, kind, tmdb, artist, album)

struct RoutesIn {
  // Optional rather than plain bool, so that a switch left out of the body reaches the service as
  // unset and can be told apart from one sent as false.
  std::optional<bool> route_torrents;
  std::optional<bool> route_hosters;
};
QM_JSON_BODY(RoutesIn, route_torrents, route_hosters)

struct ConnectIn {
  std::string provider;
  std::string login;
  std::string password;
};
QM_JSON_BODY(ConnectIn, provider, login, password)

struct UploadFileIn {
  std::string path;
  int64_t size_bytes = 0;
};
QM_JSON_BODY(UploadFileIn, path, size_bytes)

struct AnnounceIn {
  // Decoded only when destination is empty, as in AddIn, but here the one other value accepted is
  // "private"; "auto" is refused.
  std::string destination_library_id;
  std::string destination;
  std::vector<UploadFileIn> files;
};
QM_JSON_BODY(AnnounceIn, destination_library_id, destination, files)

// The announce of a drop holds up to 500 paths of 1024 bytes.
constexpr size_t kMaxAnnounce = 1 << 20;

// A decimal integer with an optional sign, not negative ("+5" is 5).
std::optional<int64_t> ParseNonNegative(std::string_view s) {
  // The sign is noted and cut off first because std::from_chars does not accept a leading plus.
  // The minus has to be remembered, since the digits alone no longer show it.
  bool negative = !s.empty() && s[0] == '-';
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Each test catches a different input: "+" leaves an empty text, "--5" still starts with a
  // minus, 9223372036854775808 overflows and sets ec, and "12a" stops before the end. "-5" parses
  // as 5 with negative set and is refused, while "-0" passes as 0.
  if (s.empty() || s[0] == '-' || ec != std::errc() || end != s.data() + s.size() || (negative && v != 0))
    return std::nullopt;
  return v;
}

// Shared by the HEAD and PATCH handlers so that both report progress in the same form: 4096 bytes
// kept of 10000 give Upload-Offset 4096 and Upload-Length 10000. It must run before the status is
// written, because headers set later would not be sent.
void DropHeaders(http::ResponseWriter& w, const downloads::UploadState& s) {
  w.Headers().Set("Upload-Offset", std::to_string(s.offset));
  w.Headers().Set("Upload-Length", std::to_string(s.size));
  w.Headers().Set("Cache-Control", "no-store");
}

// The handlers are const and keep nothing between requests, so one instance can serve all routes.
// Each follows the same order: read path and body, return at once if that step has already
// answered, call the service, then turn its error or its value into the answer.
class DownloadsAPI {
 public:
  DownloadsAPI(const AuthAPI& auth, std::shared_ptr<downloads::Service> svc) : auth_(auth), svc_(std::move(svc)) {}

  void List(http::ResponseWriter& w, http::Request& r, const identity::Principal& p) const {
    Result<std::vector<downloads::Download>> rows = svc_->List(r.ctx, p);
    if (!rows) return auth_.WriteError(w, r, rows.error());
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    // The rows are turned into views in one call for the whole list, with the caller passed along,
    // instead of through ToView as in the handlers that answer with a single download. No rows
    // give an empty array, not null.
    for (const downloads::View& v : svc_->Views(r.ctx, *rows, p)) out.push_back(v.ToJSON());
    WriteJSON(w, 200, out);
  }

  // The library named is read only when no other destination is asked for.
  void Add(http::ResponseWriter& w, http::Request& r, const identity::Principal& p) const {
    AddIn in;
    if (!DecodeJSON(w, r, in)) return;
    // The destination is checked before anything is built from it, so past this line it is empty,
    // "private" or "auto", and at most one of the two flags below is true.
    if (!in.destination.empty() && in.destination != "private" && in.destination != "auto")
      return WriteProblem(w, r, BadRequest("destination: private or auto"));
    downloads::Request req{.kind = in.source.kind,
                           .source = in.source.kind == "magnet" ? in.source.uri : in.source.url,
                           .private_space = in.destination == "private",
                           .automatic = in.destination == "auto",
                           .route = in.route};
    // An empty destination means a library was meant, so its id must decode. This runs before the
    // torrent_file test, so a torrent file with a bad library id is answered with the library
    // message.
    if (in.destination.empty()) {
      Result<id::ID> lib = id::Decode(library::kLibraryPrefix, in.destination_library_id);
      if (!lib) return WriteProblem(w, r, BadRequest("destination_library_id: invalid id"));
      req.library = *lib;
    }
    if (in.source.kind == "torrent_file")
      return WriteProblem(w, r, BadRequest("source.kind: torrent files are not supported yet, use the magnet link"));
    Result<downloads::Download> d = svc_->Add(r.ctx, p, req);
    if (!d) return auth_.WriteError(w, r, d.error());
    WriteJSON(w, 201, downloads::ToView(*d).ToJSON());
  }

  // The query goes as it came: the service trims and measures it.
  void Search(http::ResponseWriter& w, http::Request& r, const identity::Principal& p) const {
    SearchIn in;
    if (!DecodeJSON(w, r, in)) return;
    Result<indexsearch::Answer> got = svc_->Search(r.ctx, in.query, p);
    if (!got) return auth_.WriteError(w, r, got.error());
    WriteJSON(w, 200, got->ToJSON());
  }

  void Patch(http::ResponseWriter& w, http::Request& r, const identity::Principal& p) const {
    std::optional<id::ID> id = PathID(w, r, "downloadId", downloads::kDownloadPrefix);
    if (!id) return;
    ChangeIn in;
    if (!DecodeJSON(w, r, in)) return;
    // Only a starting value, so that one variable can take the result of any branch. Each branch
    // either assigns it or returns, so this error does not reach the client.
    Result<downloads::Download> d = Fail(Error::New("unset"));
    // Actions are compared exactly, so "Pause" falls through to the 400 at the end. The service is
    // not called in that case.
    if (in.action == "pause") {
      d = svc_->Pause(r.ctx, p, *id);
    } else if (in.action == "resume") {
      d = svc_->Resume(r.ctx, p, *id);
    } else if (in.action == "classify" && in.kind == "music") {
      // The music case has to be tested before the general classify branch, which would otherwise
      // match it too and pass tmdb instead of the artist and album.
      d = svc_->ClassifyAlbum(r.ctx, p, *id, in.artist, in.album);
    } else if (in.action == "classify") {
      d = svc_->Classify(r.ctx, p, *id, in.kind, in.tmdb);
    } else {
      return WriteProblem(w, r, BadRequest("action: \"pause\", \"resume\" or \"classify\""));
    }
    if (!d) return auth_.WriteError(w, r, d.error());
    WriteJSON(w, 200, downloads::ToView(*d).ToJSON());
  }

  void Delete(http::ResponseWriter& w, http::Request& r, const identity::Principal& p) const {
    std::optional<id::ID> id = PathID(w, r, "downloadId", downloads::kDownloadPrefix);
    if (!id) return;
    // The status lives only inside the if, and a failure ends the handler there, so the 204 below
    // is written only after the service reported success.
    if (Status s = svc_->Delete(r.ctx, p, *id); !s) return auth_.WriteError(w, r, s.error());
    w.WriteHeader(204);
  }

  void PauseAll(http::ResponseWriter& w, http::Request& r, const identity::Principal& p) const { All(w, r, p, true); }
  void ResumeAll(http::ResponseWriter& w, http::Request& r, const identity::Principal& p) const { All(w, r, p, false); }

  void Debrid(http::ResponseWriter& w, http::Request& r, const identity::Principal& p) const {
    Result<downloads::AccountView> v = svc_->DebridAccount(r.ctx, p);
    if (!v) return auth_.WriteError(w, r, v.error());
    WriteJSON(w, 200, v->ToJSON());
  }

  void Routes(http::ResponseWriter& w, http::Request& r, const identity::Principal& p) const {
    RoutesIn in;
    if (!DecodeJSON(w, r, in)) return;
    // Both switches go to the service in one call, set or not; an empty JSON object therefore asks
    // for no value on either side and still answers with the account view.
    Result<downloads::AccountView> v = svc_->SetRoutes(r.ctx, p, in.route_torrents, in.route_hosters);
    if (!v) return auth_.WriteError(w, r, v.error());
    WriteJSON(w, 200, v->ToJSON());
  }

  void Unlink(http::ResponseWriter& w, http::Request& r, const identity::Principal& p) const {
    if (Status s = svc_->Unlink(r.ctx, p); !s) return auth_.WriteError(w, r, s.error());
    w.WriteHeader(204);
  }

  // Drops: announced, then sent in pieces at the server's offset (see the download service).
  void Announce(http::ResponseWriter& w, http::Request& r, const identity::Principal& p) const {
    // Set before the body is read, so that the header is already in place when one of the refusals
    // below is written.
    w.Headers().Set("Cache-Control", "no-store");
    AnnounceIn in;
    // The larger limit is passed for this body alone, because it carries a whole file list; the
    // other bodies of this class use the default of DecodeJSON.
    if (!DecodeJSON(w, r, in, kMaxAnnounce)) return;
    if (!in.destination.empty() && in.destination != "private")
      return WriteProblem(w, r, BadRequest("destination: private, or a destination_library_id"));
    downloads::UploadRequest req{.private_space = in.destination == "private"};
    if (in.destination.empty()) {
      Result<id::ID> lib = id::Decode(library::kLibraryPrefix, in.destination_library_id);
      if (!lib) return WriteProblem(w, r, BadRequest("destination_library_id: invalid id"));
      req.library = *lib;
    }
    // The files keep the order of the request. Path and size are handed over as they came, so any
    // rule about them belongs to the service's Announce.
    for (const UploadFileIn& f : in.files) req.files.push_back({f.path, f.size_bytes});
    Result<std::pair<downloads::Download, std::vector<downloads::UploadState>>> got = svc_->Announce(r.ctx, p, req);
    if (!got) return auth_.WriteError(w, r, got.error());
    std::string id = id::Encode(downloads::kDownloadPrefix, got->first.id);
    // Points at the route served by DropFiles, where the client can later read the state of each
    // file again. It uses the encoded id, the same form PathID decodes from the path.
    w.Headers().Set("Location", "/api/v1/downloads/" + id + "/files");
    nlohmann::ordered_json files = nlohmann::ordered_json::array();
    for (const downloads::UploadState& st : got->second) files.push_back(st.ToJSON());
    WriteJSON(w, 201, nlohmann::ordered_json{{"download", downloads::ToView(got->first).ToJSON()}, {"files", files}});
  }

  void DropFiles(http::ResponseWriter& w, http::Request& r, const identity::Principal& p) const {
    w.Headers().Set("Cache-Control", "no-store");
    std::optional<id::ID> id = PathID(w, r, "downloadId", downloads::kDownloadPrefix);
    if (!id) return;
    Result<std::vector<downloads::UploadState>> states = svc_->UploadStates(r.ctx, p, *id);
    if (!states) return auth_.WriteError(w, r, states.error());
    nlohmann::ordered_json files = nlohmann::ordered_json::array();
    // The states are sent in the order the service returned them, in the same JSON form as in the
    // answer to Announce, so a client can read both with the same code.
    for (const downloads::UploadState& st : *states) files.push_back(st.ToJSON());
    WriteJSON(w, 200, nlohmann::ordered_json{{"files", files}});
  }

  void DropOffset(http::ResponseWriter& w, http::Request& r, const identity::Principal& p) const {
    std::optional<std::pair<id::ID, int64_t>> at = DropFile(w, r);
    if (!at) return;
    Result<downloads::UploadState> st = svc_->UploadOffset(r.ctx, p, at->first, at->second);
    if (!st) return auth_.WriteError(w, r, st.error());
    // The answer has no body, so the offset and the length travel in headers alone, and they must
    // be set before WriteHeader.
    DropHeaders(w, *st);
    w.WriteHeader(204);
  }

  void DropAppend(http::ResponseWriter& w, http::Request& r, const identity::Principal& p) const {
    std::optional<std::pair<id::ID, int64_t>> at = DropFile(w, r);
    if (!at) return;
    // The comparison is on the whole text, so a value with a parameter after the media type is
    // refused as well. This and the offset are checked before the body is handed to the service.
    if (r.header.Get("Content-Type") != "application/offset+octet-stream")
      return WriteProblem(w, r, BadRequest("Content-Type: application/offset+octet-stream expected"));
    std::string offset_text = r.header.Get("Upload-Offset");
    std::optional<int64_t> offset = ParseNonNegative(offset_text);
    // Empty text fails the parse too, so a piece without a stated offset is refused instead of
    // being taken as offset 0.
    if (!offset) return WriteProblem(w, r, BadRequest("Upload-Offset: a number is required"));
    IdleBody(r);
    // Wrapped in a named object because its err() is needed after Append returns: it tells a
    // failed read of the request body from a failure elsewhere in the append.
    WatchedBody body(*r.body);
    downloads::Service::Appended a = svc_->Append(r.ctx, p, at->first, at->second, *offset, body);
    // Set before the error is looked at, so that a failed append also reports how far the file got
    // and the client can go on from there.
    DropHeaders(w, a.state);
    if (!a.err.IsNone()) {
      // All three conditions are needed: the body failed to read, that very error is what Append
      // returned, and the file is still incomplete. With 4096 of 10000 bytes kept after a broken
      // connection this branch runs; an Append error with an intact body goes to WriteError.
      if (!body.err().IsNone() && Is(a.err, body.err()) && a.state.offset < a.state.size) {
        // A phone losing its network cuts drops all day long: not a fault of the server, so
        // no error line and no problem group; the bytes kept tell where to resume.
        MarkExpectedFailure(r.ctx);
        auth_.Log().Info(r.ctx, "drop piece cut", logging::String("download_id", id::Encode(downloads::kDownloadPrefix, at->first)),
                         logging::Int64("index", at->second), logging::Int64("offset", a.state.offset),
                         logging::Err(a.err));
        return WriteProblem(w, r, apierror::New(500, "internal", "Internal server error"));
      }
      return auth_.WriteError(w, r, a.err);
    }
    // Sent only with the append for which the service reports done. Other successful pieces get
    // the same 204 without this header.
    if (a.done) w.Headers().Set("Upload-Complete", "1");
    w.WriteHeader(204);
  }

  // The provider is compared exactly, before the service's administrator check.
  void Connect(http::ResponseWriter& w, http::Request& r, const identity::Principal& p) const {
    ConnectIn in;
    if (!DecodeJSON(w, r, in)) return;
    // A wrong provider is answered here, so the login and password are not passed to the service
    // at all.
    if (in.provider != downloads::kProvider) return WriteProblem(w, r, BadRequest("provider: \"megadebrid\""));
    Result<downloads::AccountView> v = svc_->Connect(r.ctx, p, in.login, in.password);
    if (!v) return auth_.WriteError(w, r, v.error());
    WriteJSON(w, 200, v->ToJSON());
  }

 private:
  // The drop and the file's index of a file route; a malformed one answers 404 with no detail.
  static std::optional<std::pair<id::ID, int64_t>> DropFile(http::ResponseWriter& w, http::Request& r) {
    w.Headers().Set("Cache-Control", "no-store");
    std::optional<id::ID> id = PathID(w, r, "downloadId", downloads::kDownloadPrefix);
    if (!id) return std::nullopt;
    // Text such as "abc" or "-1" gives 404, while "07" is read as 7. Whether the drop has a file
    // with that index is not known here; the service gets the number.
    std::optional<int64_t> index = ParseNonNegative(r.PathValue("index"));
    if (!index) {
      WriteProblem(w, r, apierror::New(404, "not_found", "Resource not found"));
      return std::nullopt;
    }
    return std::pair(*id, *index);
  }

  void All(http::ResponseWriter& w, http::Request& r, const identity::Principal& p, bool pause) const {
    // Without an account_id in the query the caller's own account is meant. Otherwise the decoded
    // account replaces it, and the service gets both the caller and the target, which lets it
    // judge the two together.
    id::ID account = p.account_id;
    if (std::string text = r.Query("account_id"); !text.empty()) {
      Result<id::ID> a = id::Decode(downloads::kAccountPrefix, text);
      if (!a) return WriteProblem(w, r, BadRequest("account_id: invalid id"));
      account = *a;
    }
    Status s = pause ? svc_->PauseAll(r.ctx, p, account) : svc_->ResumeAll(r.ctx, p, account);
    if (!s) return auth_.WriteError(w, r, s.error());
    w.WriteHeader(204);
  }

  // Held by reference, so the AuthAPI must outlive the mux whose handlers use this object. The
  // service is shared and stays alive through the pointer below.
  const AuthAPI& auth_;
  std::shared_ptr<downloads::Service> svc_;
};

// The four routes of drops.
void RegisterUploads(http::ServeMux& mux, const AuthAPI& auth, const std::shared_ptr<const DownloadsAPI>& api) {
  MountAuthed(mux, auth, api, "POST /api/v1/downloads/uploads", &DownloadsAPI::Announce);
  MountAuthed(mux, auth, api, "GET /api/v1/downloads/{downloadId}/files", &DownloadsAPI::DropFiles);
  // HEAD tells the client the current offset and PATCH on the same path sends the bytes from it. A
  // client that lost its connection asks with the first and goes on with the second.
  MountAuthed(mux, auth, api, "HEAD /api/v1/downloads/{downloadId}/files/{index}", &DownloadsAPI::DropOffset);
  MountAuthed(mux, auth, api, "PATCH /api/v1/downloads/{downloadId}/files/{index}", &DownloadsAPI::DropAppend);
}

}  // namespace

void RegisterDownloads(http::ServeMux& mux, const AuthAPI& auth, std::shared_ptr<downloads::Service> svc) {
  // One instance is shared by all the routes below, those of RegisterUploads included, so it lives
  // as long as the last handler that holds it. The service pointer is moved in and must not be
  // used after this line.
  auto api = std::make_shared<const DownloadsAPI>(auth, std::move(svc));
  MountAuthed(mux, auth, api, "GET /api/v1/downloads", &DownloadsAPI::List);
  MountAuthed(mux, auth, api, "POST /api/v1/downloads", &DownloadsAPI::Add);
  MountAuthed(mux, auth, api, "POST /api/v1/downloads/search", &DownloadsAPI::Search);
  MountAuthed(mux, auth, api, "PATCH /api/v1/downloads/{downloadId}", &DownloadsAPI::Patch);
  MountAuthed(mux, auth, api, "DELETE /api/v1/downloads/{downloadId}", &DownloadsAPI::Delete);
  MountAuthed(mux, auth, api, "POST /api/v1/downloads/pause-all", &DownloadsAPI::PauseAll);
  MountAuthed(mux, auth, api, "POST /api/v1/downloads/resume-all", &DownloadsAPI::ResumeAll);
  RegisterUploads(mux, auth, api);
  MountAuthed(mux, auth, api, "GET /api/v1/admin/downloads/debrid", &DownloadsAPI::Debrid);
  MountAuthed(mux, auth, api, "PUT /api/v1/admin/downloads/debrid", &DownloadsAPI::Routes);
  MountAuthed(mux, auth, api, "DELETE /api/v1/admin/downloads/debrid", &DownloadsAPI::Unlink);
  MountAuthed(mux, auth, api, "POST /api/v1/admin/downloads/debrid/connect", &DownloadsAPI::Connect);
}

}  // namespace quillmere::httpapi
