// The caller's private space: its summary, the resumable upload protocol (announce with
// POST, append with PATCH at the stored offset, ask where it stands with HEAD, give up with
// DELETE) and the deletion of a title of the private library. Every answer about an upload
// carries Upload-Offset and Upload-Length, so a client always knows where to resume.
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <climits>

#include "base/http/fileserve.h"

#include "privatespace/privatespace.h"
#include "transport/httpapi/httpapi.h"
#include "transport/httpapi/internal.h"

namespace quillmere::httpapi {

namespace {

// Serves the private space over HTTP, passing the signed-in principal and the request's input to
// privatespace::Service. Create announces an upload and names its address, Append adds bytes at a
// stated offset, Offset reports the stored one and Abort gives up; UploadHeaders writes the
// service's state into the answers of the first three. The photo handlers form a second group,
// whose pictures leave through ServePhoto. The idle limit here is shared by the whole process:
// IdleBody applies it to a request's body and SetIdleBodyLimit replaces it, and being atomic it
// may change while requests run.
std::atomic<int64_t> idle_limit_ns{std::chrono::duration_cast<nanoseconds>(kIdleBodyLimit).count()};

struct CreateUploadIn {
  std::string filename;
  // A body without this key passes 0 to the service; the size is not checked in this layer.
  int64_t size_bytes = 0;
  std::string media_type;  // accepted, not used: the name and the bytes decide
};
QM_JSON_BODY(CreateUploadIn, filename, size_bytes, media_type)

constexpr std::string_view kUploadsPath = "/api/v1/me/library/uploads/";

void UploadHeaders(http::ResponseWriter& w, const privatespace::UploadState& s) {
  // Headers must be set before the status goes out, so callers use this ahead of WriteHeader,
  // WriteJSON or an error answer. A cached offset would send the client to the wrong place, hence
  // no-store.
  w.Headers().Set("Upload-Offset", std::to_string(s.offset));
  w.Headers().Set("Upload-Length", std::to_string(s.size));
  w.Headers().Set("Cache-Control", "no-store");
}

// A base-10 integer of at least 0, digits only.
std::optional<int64_t> ParseOffset(std::string_view s) {
  // The largest int64, 9223372036854775807, has 19 digits, so anything longer is refused at once;
  // a 19-digit number above it fails in from_chars.
  if (s.empty() || s.size() > 19) return std::nullopt;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // from_chars accepts a minus sign, so "-0" would pass as 0 without the test of the first
  // character. The test of end refuses trailing text such as "12a".
  if (ec != std::errc() || end != s.data() + s.size() || s[0] == '-' || s[0] == '+') return std::nullopt;
  return v;
}

class PrivateAPI {
 public:
  PrivateAPI(const AuthAPI& auth, std::shared_ptr<privatespace::Service> svc) : auth_(auth), svc_(std::move(svc)) {}

  void Space(http::ResponseWriter& w, http::Request& r, const identity::Principal& p) const {
    Result<privatespace::Space> s = svc_->SpaceOf(r.ctx, p);
    if (!s) return auth_.WriteError(w, r, s.error());
    WriteJSON(w, 200, privatespace::ToJSON(*s));
  }

  void Create(http::ResponseWriter& w, http::Request& r, const identity::Principal& p) const {
    CreateUploadIn in;
    if (!DecodeJSON(w, r, in)) return;
    Result<privatespace::UploadState> s = svc_->Create(r.ctx, p, in.filename, in.size_bytes);
    if (!s) return auth_.WriteError(w, r, s.error());
    UploadHeaders(w, *s);
    // The address must match the {uploadId} patterns in RegisterPrivate, since clients send their
    // HEAD, PATCH and DELETE there.
    w.Headers().Set("Location", std::string(kUploadsPath) + s->id);
    WriteJSON(w, 201, privatespace::ToJSON(*s));
  }

  void Offset(http::ResponseWriter& w, http::Request& r, const identity::Principal& p) const {
    std::optional<id::ID> upload = PathID(w, r, "uploadId", privatespace::kUploadPrefix);
    if (!upload) return;
    Result<privatespace::UploadState> s = svc_->Offset(r.ctx, p, *upload);
    if (!s) return auth_.WriteError(w, r, s.error());
    // The answer to HEAD has no body, so these headers carry the whole result.
    UploadHeaders(w, *s);
    w.WriteHeader(204);
  }

  void Append(http::ResponseWriter& w, http::Request& r, const identity::Principal& p) const {
    std::optional<id::ID> upload = PathID(w, r, "uploadId", privatespace::kUploadPrefix);
    if (!upload) return;
    // Compared exactly: the same type followed by a parameter is refused too.
    if (r.header.Get("Content-Type") != "application/offset+octet-stream") {
      return WriteProblem(w, r, BadRequest("Content-Type: application/offset+octet-stream expected"));
    }
    std::optional<int64_t> offset = ParseOffset(r.header.Get("Upload-Offset"));
    if (!offset) return WriteProblem(w, r, BadRequest("Upload-Offset: a number is required"));
    // Has to come before Append, which reads the body, so that the limit holds from the first
    // read.
    IdleBody(r);
    // The wrapper remembers the error of reading the body, which lets the code below tell a broken
    // connection from a fault in storing the bytes.
    WatchedBody body(*r.body);
    privatespace::Service::Appended a = svc_->Append(r.ctx, p, *upload, *offset, body);
    // The state is returned with failures as well, so the headers are set before err is looked at,
    // and a failed append also tells the client the offset.
    UploadHeaders(w, a.state);
    if (!a.err.IsNone()) {
      // The first test leaves out a body that was read without error; the second makes sure that
      // the append failed because of that read and not for another reason.
      if (!body.err().IsNone() && Is(a.err, body.err())) {
        // A phone losing its network cuts uploads all day long: not a fault of the server,
        // so no error line and no problem group; the bytes received are kept and HEAD tells
        // the client where to resume.
        MarkExpectedFailure(r.ctx);
        auth_.Log().Info(r.ctx, "private space: upload cut", logging::String("upload_id", a.state.id),
                         logging::Int64("offset", a.state.offset), logging::Err(a.err));
        return WriteProblem(w, r, apierror::New(500, "internal", "Internal server error"));
      }
      return auth_.WriteError(w, r, a.err);
    }
    // Sent only when the service reports the upload as done; its absence means that more bytes are
    // expected.
    if (a.done) w.Headers().Set("Upload-Complete", "1");
    w.WriteHeader(204);
  }

  void Abort(http::ResponseWriter& w, http::Request& r, const identity::Principal& p) const {
    std::optional<id::ID> upload = PathID(w, r, "uploadId", privatespace::kUploadPrefix);
    if (!upload) return;
    if (Status st = svc_->Abort(r.ctx, p, *upload); !st) return auth_.WriteError(w, r, st.error());
    w.WriteHeader(204);
  }

  void DeleteItem(http::ResponseWriter& w, http::Request& r, const identity::Principal& p) const {
    std::optional<id::ID> item = PathID(w, r, "itemId", "itm");
    if (!item) return;
    // The confirmation header is handed over unread, and the service decides whether it is enough.
    // DeletePhoto works the same way.
    if (Status st = svc_->DeleteItem(r.ctx, p, *item, r.header.Get("X-Confirm-Delete")); !st) {
      return auth_.WriteError(w, r, st.error());
    }
    w.WriteHeader(204);
  }

  void Photos(http::ResponseWriter& w, http::Request& r, const identity::Principal& p) const {
    // 0 tells the service that no limit was asked for. It cannot be confused with a client's
    // value, as those must be at least 1.
    int64_t limit = 0;
    if (std::string l = r.Query("limit"); !l.empty()) {
      std::optional<int64_t> v = ParseQueryInt(l);
      if (!v || *v < 1) return WriteProblem(w, r, BadRequest("limit: a positive number is expected"));
      limit = *v;
    }
    Result<privatespace::PhotoPage> page = svc_->Photos(r.ctx, p, r.Query("cursor"), limit);
    if (!page) return auth_.WriteError(w, r, page.error());
    WriteJSON(w, 200, privatespace::ToJSON(*page));
  }

  void PhotoFile(http::ResponseWriter& w, http::Request& r, const identity::Principal& p) const {
    std::optional<id::ID> photo = PathID(w, r, "photoId", privatespace::kPhotoPrefix);
    if (!photo) return;
    Result<privatespace::OpenedPhoto> f = svc_->OpenPhoto(r.ctx, p, *photo);
    if (!f) return auth_.WriteError(w, r, f.error());
    ServePhoto(w, r, *f);
  }

  void PhotoThumbnail(http::ResponseWriter& w, http::Request& r, const identity::Principal& p) const {
    std::optional<id::ID> photo = PathID(w, r, "photoId", privatespace::kPhotoPrefix);
    if (!photo) return;
    // Without a width the first entry of the service's list is used.
    int width = privatespace::kThumbWidths[0];
    if (std::string q = r.Query("width"); !q.empty()) {
      std::optional<int64_t> v = ParseQueryInt(q);
      if (!v) return WriteProblem(w, r, BadRequest("width: a number is expected"));
      // Clamped before the narrowing cast: 5000000000 becomes 2147483647, where a bare cast would
      // wrap it to 705032704, a width nobody asked for.
      width = static_cast<int>(std::clamp<int64_t>(*v, INT32_MIN, INT32_MAX));
    }
    Result<privatespace::OpenedPhoto> f = svc_->Thumbnail(r.ctx, p, *photo, width);
    if (!f) return auth_.WriteError(w, r, f.error());
    ServePhoto(w, r, *f);
  }

  void DeletePhoto(http::ResponseWriter& w, http::Request& r, const identity::Principal& p) const {
    std::optional<id::ID> photo = PathID(w, r, "photoId", privatespace::kPhotoPrefix);
    if (!photo) return;
    if (Status st = svc_->DeletePhoto(r.ctx, p, *photo, r.header.Get("X-Confirm-Delete")); !st) {
      return auth_.WriteError(w, r, st.error());
    }
    w.WriteHeader(204);
  }

  // A picture or thumbnail: cached privately for a day, never active content, ranges and
  // conditions on the photo's own ETag and filing time.
  void ServePhoto(http::ResponseWriter& w, const http::Request& r, privatespace::OpenedPhoto& f) const {
    struct stat st {};
    // Asks the open descriptor and not the path, so the size belongs to the very file that is
    // sent. Only the size is taken from st.
    if (::fstat(f.file.Fd(), &st) != 0) return auth_.WriteError(w, r, Error::PathErrno("stat", f.file.Name(), errno));
    http::Header& h = w.Headers();
    h.Set("Content-Type", f.content_type);
    h.Set("ETag", f.etag);
    h.Set("Cache-Control", "private, max-age=86400");
    h.Set("Content-Security-Policy", "default-src 'none'");
    http::ServeContent(w, r, "", f.modified, f.file.Fd(), st.st_size);
  }

 private:
  // The AuthAPI must outlive the mounted routes, as this object does not own it.
  const AuthAPI& auth_;
  std::shared_ptr<privatespace::Service> svc_;
};

// The photo routes, mounted before the other private-space routes.
void RegisterPhotos(http::ServeMux& mux, const AuthAPI& auth, std::shared_ptr<const PrivateAPI> api) {
  MountAuthed(mux, auth, api, "GET /api/v1/me/library/photos", &PrivateAPI::Photos);
  MountAuthed(mux, auth, api, "GET /api/v1/me/library/photos/{photoId}/file", &PrivateAPI::PhotoFile);
  MountAuthed(mux, auth, api, "GET /api/v1/me/library/photos/{photoId}/thumbnail", &PrivateAPI::PhotoThumbnail);
  MountAuthed(mux, auth, api, "DELETE /api/v1/me/library/photos/{photoId}", &PrivateAPI::DeletePhoto);
}


}  // namespace

void IdleBody(http::Request& r) {
  // A request without a body is left alone. The limit is read at this moment, for this body.
  if (r.body) r.body->SetIdleLimit(nanoseconds(idle_limit_ns.load()));
}

// Applies to the whole process, and to bodies that pass through IdleBody after the call.
void detail::SetIdleBodyLimit(Duration d) {
  idle_limit_ns.store(std::chrono::duration_cast<nanoseconds>(d).count());
}

void RegisterPrivate(http::ServeMux& mux, const AuthAPI& auth, std::shared_ptr<privatespace::Service> svc) {
  // The photo routes and the upload routes share this one const object.
  auto api = std::make_shared<const PrivateAPI>(auth, std::move(svc));
  RegisterPhotos(mux, auth, api);
  MountAuthed(mux, auth, api, "GET /api/v1/me/library", &PrivateAPI::Space);
  MountAuthed(mux, auth, api, "POST /api/v1/me/library/uploads", &PrivateAPI::Create);
  MountAuthed(mux, auth, api, "HEAD /api/v1/me/library/uploads/{uploadId}", &PrivateAPI::Offset);
  MountAuthed(mux, auth, api, "PATCH /api/v1/me/library/uploads/{uploadId}", &PrivateAPI::Append);
  MountAuthed(mux, auth, api, "DELETE /api/v1/me/library/uploads/{uploadId}", &PrivateAPI::Abort);
  MountAuthed(mux, auth, api, "DELETE /api/v1/me/library/items/{itemId}", &PrivateAPI::DeleteItem);
}

}  // namespace quillmere::httpapi
