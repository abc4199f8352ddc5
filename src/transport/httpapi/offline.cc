// Offline copies of the signed-in account: ask for a copy at a quality with the player's
// abilities, follow it, download it by ranges, remove it, and send back what was watched
// while offline. Every handler makes one call of the offline service.
#include "offline/offline.h"

#include "base/format.h"
#include "base/http/fileserve.h"
#include "transport/httpapi/caps.h"
#include "transport/httpapi/httpapi.h"
#include "transport/httpapi/internal.h"

namespace quillmere::httpapi {

namespace {

// item_id is required, while an empty version_id means that no version was named. The quality is
// passed as text, and an unknown one comes back as kErrUnknownQuality.
struct OfflineAskIn {
  std::string item_id;
  std::string version_id;
  std::string quality;
  CapsIn capabilities;
};
QM_JSON_BODY(OfflineAskIn, item_id, version_id, quality, capabilities)

struct OfflineEntryIn {
  // Only item_id and at are checked by the route; positions and durations left out are sent on as
  // 0.
  std::string item_id;
  int64_t position_ms = 0;
  int64_t duration_ms = 0;
  bool completed = false;
  std::string at;
};
QM_JSON_BODY(OfflineEntryIn, item_id, position_ms, duration_ms, completed, at)

struct OfflineProgressIn {
  std::vector<OfflineEntryIn> entries;
};
QM_JSON_BODY(OfflineProgressIn, entries)

constexpr size_t kMaxEntries = 200;

// The offline refusals with their own codes, in the order they are tested.
struct OfflineProblem {
  // Points at the service's own error object, which lets Fail recognise a row by its address as
  // well as match errors against it.
  const Error* err;
  int status;
  std::string_view code;
  std::string_view title;
};
// The first row that matches gives the answer. The row of kErrUnknownQuality only gets the error
// recognised: Fail replaces its status and texts with a BadRequest naming the field.
const OfflineProblem kProblems[] = {
    {&offline::kErrForbidden, 403, "offline_forbidden", "This account may not keep titles on a device"},
    {&offline::kErrNotFound, 404, "not_found", "Resource not found"},
    {&offline::kErrTooMany, 409, "offline_too_many", "Too many copies: remove some first"},
    {&offline::kErrNotReady, 409, "offline_not_ready", "The copy is not ready"},
    {&offline::kErrUnknownQuality, 400, "bad_request", "Bad request"},
    {&offline::kErrCopyDenied, 403, "federation_copy_denied",
     "The server sharing this title does not allow copying it, on a device either"},
    {&offline::kErrLinkedAsIs, 409, "offline_linked_as_is",
     "A shared title is kept only as it is, and this device cannot play it so"},
    {&offline::kErrNoSpace, 507, "offline_no_space", "Not enough room on the server's disk for this copy"},
    {&offline::kErrCannotConvert, 409, "offline_cannot_convert", "This server cannot convert: FFmpeg is missing"},
};

// A token of RFC 2045: printable ASCII but space and the separators.
bool IsToken(std::string_view s) {
  // An empty name is no token, so Disposition falls to the quoted form and writes filename="".
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (c <= 0x20 || c >= 0x7f || std::string_view("()<>@,;:\\\"/[]?=").find(static_cast<char>(c)) !=
                                      std::string_view::npos) {
      return false;
    }
  }
  return true;
}

// "attachment; filename=…": plain when the name is a token, quoted when it is printable
// ASCII, else encoded as RFC 2231 says.
std::string Disposition(std::string_view name) {
  // Three examples: film.mkv stays bare, My film.mkv is put in quotes because of the space, and
  // été.mkv in UTF-8 becomes filename*=utf-8''%C3%A9t%C3%A9.mkv.
  if (IsToken(name)) return "attachment; filename=" + std::string(name);
  bool ascii = true;
  for (unsigned char c : name) ascii = ascii && c >= 0x20 && c < 0x7f;
  if (ascii) {
    std::string q = "attachment; filename=\"";
    for (char c : name) {
      // Inside quotes these two characters would end the string or start an escape, so each gets a
      // backslash before it.
      if (c == '"' || c == '\\') q += '\\';
      q += c;
    }
    return q + "\"";
  }
  std::string e = "attachment; filename*=utf-8''";
  // Bytes are read unsigned: a signed 0xC3 would widen to a negative int and print as FFFFFFC3
  // instead of C3.
  for (unsigned char c : name) {
    // The three characters excluded here pass IsToken but have a meaning in this form: % opens an
    // escape and ' separates charset, language and value, so they must be escaped too.
    if (IsToken(std::string_view(reinterpret_cast<const char*>(&c), 1)) && c != '%' && c != '*' && c != '\'') {
      e += static_cast<char>(c);
    } else {
      e += Sprintf("%%%02X", static_cast<int>(c));
    }
  }
  return e;
}

// 0001-01-01T00:00:00Z, with or without a fraction of zeros.
bool IsZeroTime(std::string_view at) {
  if (!at.starts_with("0001-01-01T00:00:00")) return false;
  // 19 is the length of the prefix just matched. With .000Z left, the dot and the zeros go and Z
  // remains, so it is the zero time; .5Z leaves 5Z and is not.
  at.remove_prefix(19);
  if (at.starts_with(".")) {
    at.remove_prefix(1);
    while (at.starts_with("0")) at.remove_prefix(1);
  }
  return at == "Z" || at == "+00:00";
}

// The handlers check and decode their input first, so a malformed identifier is answered 400
// without a call of the service. Failures of the service go through Fail, which knows the offline
// refusals.
class OfflineAPI {
 public:
  OfflineAPI(const AuthAPI& auth, std::shared_ptr<offline::Service> svc) : auth_(auth), svc_(std::move(svc)) {}

  void List(http::ResponseWriter& w, http::Request& r, const identity::Principal& p) const {
    Result<std::vector<offline::View>> views = svc_->List(r.ctx, p);
    if (!views) return Fail(w, r, views.error());
    nlohmann::ordered_json items = nlohmann::ordered_json::array();
    for (const offline::View& v : *views) items.push_back(offline::ToJSON(v));
    WriteJSON(w, 200, nlohmann::ordered_json{{"items", std::move(items)}});
  }

  void Ask(http::ResponseWriter& w, http::Request& r, const identity::Principal& p) const {
    OfflineAskIn in;
    if (!DecodeJSON(w, r, in)) return;
    Result<id::ID> item = id::Decode("itm", in.item_id);
    if (!item) return WriteProblem(w, r, BadRequest("item_id: malformed"));
    // Without a value when the client named no version, so that the service can tell this from a
    // version given.
    std::optional<id::ID> version;
    if (!in.version_id.empty()) {
      Result<id::ID> v = id::Decode("ver", in.version_id);
      if (!v) return WriteProblem(w, r, BadRequest("version_id: malformed"));
      version = *v;
    }
    // No value means that the lists of abilities were longer than ClientOf accepts.
    std::optional<playback::ClientCaps> caps = ClientOf(in.capabilities);
    if (!caps) return WriteProblem(w, r, BadRequest("capabilities: too many entries"));
    Result<offline::View> v = svc_->Ask(r.ctx, p, *item, version, in.quality, *caps);
    if (!v) return Fail(w, r, v.error());
    WriteJSON(w, 200, offline::ToJSON(*v));
  }

  void Get(http::ResponseWriter& w, http::Request& r, const identity::Principal& p) const {
    // PathID answers a malformed identifier itself, hence the bare return.
    std::optional<id::ID> copy = PathID(w, r, "copyId", "off");
    if (!copy) return;
    Result<offline::View> v = svc_->Get(r.ctx, p, *copy);
    if (!v) return Fail(w, r, v.error());
    WriteJSON(w, 200, offline::ToJSON(*v));
  }

  void Delete(http::ResponseWriter& w, http::Request& r, const identity::Principal& p) const {
    std::optional<id::ID> copy = PathID(w, r, "copyId", "off");
    if (!copy) return;
    if (Status st = svc_->Remove(r.ctx, p, *copy); !st) return Fail(w, r, st.error());
    w.WriteHeader(204);
  }

  void File(http::ResponseWriter& w, http::Request& r, const identity::Principal& p) const {
    std::optional<id::ID> copy = PathID(w, r, "copyId", "off");
    if (!copy) return;
    Result<offline::Download> d = svc_->Open(r.ctx, p, *copy);
    if (!d) return Fail(w, r, d.error());
    http::Header& h = w.Headers();
    h.Set("Content-Type", d->content_type);
    h.Set("Content-Disposition", Disposition(d->name));
    h.Set("Cache-Control", "private, no-store");
    // The tag joins the copy's id with its file's modification time in hexadecimal. A file written
    // anew under the same id gets another tag, so a client resuming by ranges can notice it
    // instead of joining parts of two files.
    h.Set("ETag", Sprintf("\"%s-%x\"", copy->String(),
                          static_cast<uint64_t>(d->mod_time.time_since_epoch().count())));
    h.Set("X-Content-Type-Options", "nosniff");
    // The stream closes with d on every way out.
    if (d->body) {
      http::ServeContent(w, r, d->name, d->mod_time, *d->body, d->size);
    } else {
      http::ServeContent(w, r, d->name, d->mod_time, d->file->Fd(), d->size);
    }
  }

  void Progress(http::ResponseWriter& w, http::Request& r, const identity::Principal& p) const {
    OfflineProgressIn in;
    if (!DecodeJSON(w, r, in)) return;
    // 200 entries pass and 201 are refused whole, before any identifier is decoded.
    if (in.entries.size() > kMaxEntries) return WriteProblem(w, r, BadRequest("entries: 200 at most"));
    std::vector<offline::ProgressEntry> entries;
    entries.reserve(in.entries.size());
    // Nothing is saved until every entry has been converted: one bad item_id or time refuses the
    // whole batch, and the client must send it again corrected.
    for (const OfflineEntryIn& e : in.entries) {
      Result<id::ID> item = id::Decode("itm", e.item_id);
      if (!item) return WriteProblem(w, r, BadRequest("item_id: malformed"));
      // The zero time of the apps' languages (January 1 of year 1) is no time either.
      if (e.at.empty() || IsZeroTime(e.at)) return WriteProblem(w, r, BadRequest("at: required"));
      Result<Time> at = ParseRFC3339(e.at);
      if (!at) return WriteProblem(w, r, BadRequest("at: malformed"));
      entries.push_back({.item = *item,
                         .position_ms = e.position_ms,
                         .duration_ms = e.duration_ms,
                         .completed = e.completed,
                         .at = *at});
    }
    if (Status st = svc_->SaveProgress(r.ctx, p, std::move(entries)); !st) return Fail(w, r, st.error());
    w.WriteHeader(204);
  }

 private:
  // The offline refusals answer their own problems; anything else is a domain error.
  void Fail(http::ResponseWriter& w, http::Request& r, const Error& err) const {
    // The table is walked in order and the walk stops at the first match. An error without a row
    // reaches the common answer below.
    for (const OfflineProblem& op : kProblems) {
      if (!Is(err, *op.err)) continue;
      apierror::Problem pr = apierror::New(op.status, std::string(op.code), std::string(op.title));
      if (op.err == &offline::kErrUnknownQuality) pr = BadRequest("quality: unknown value");
      return WriteProblem(w, r, pr);
    }
    auth_.WriteError(w, r, err);
  }

  const AuthAPI& auth_;
  std::shared_ptr<offline::Service> svc_;
};

}  // namespace

// The progress route does not collide with {copyId}: it is a POST, while the routes on a single
// copy are GET and DELETE.
void RegisterOffline(http::ServeMux& mux, const AuthAPI& auth, std::shared_ptr<offline::Service> svc) {
  auto api = std::make_shared<const OfflineAPI>(auth, std::move(svc));
  MountAuthed(mux, auth, api, "GET /api/v1/me/offline", &OfflineAPI::List);
  MountAuthed(mux, auth, api, "POST /api/v1/me/offline", &OfflineAPI::Ask);
  MountAuthed(mux, auth, api, "POST /api/v1/me/offline/progress", &OfflineAPI::Progress);
  MountAuthed(mux, auth, api, "GET /api/v1/me/offline/{copyId}", &OfflineAPI::Get);
  MountAuthed(mux, auth, api, "DELETE /api/v1/me/offline/{copyId}", &OfflineAPI::Delete);
  MountAuthed(mux, auth, api, "GET /api/v1/me/offline/{copyId}/file", &OfflineAPI::File);
}

}  // namespace quillmere::httpapi
