// Live TV over HTTP: the administrators' Freebox link and IPTV playlists, the recordings, the channel list the apps show, the
// channels' logos, the programme guide, and watching a channel: its stream opened, then its
// HLS files served. Every route is behind sign-in alone: the live TV service decides who
// may do what (administrators with the kind switched on, viewers with the live TV right),
// and its French errors become problems with their field hints.
#include "livetv/livetv.h"

#include <sys/stat.h>

#include "base/http/fileserve.h"
#include "transport/httpapi/httpapi.h"
#include "transport/httpapi/internal.h"

namespace quillmere::livetv {
QM_JSON_BODY(PlaylistInput, name, url, enabled, allow_local, xmltv_url, max_streams)
QM_JSON_BODY(FreeboxUpdate, scope, epg, pvr, xmltv_url, max_streams)
// What an administrator's refresh of the box asks for.
struct BoxRefresh {
  std::optional<bool> channels;
  std::optional<bool> guide;
};
QM_JSON_BODY(BoxRefresh, channels, guide)
}  // namespace quillmere::livetv

namespace quillmere::httpapi {

namespace {

class TVAPI {
 public:
  TVAPI(const AuthAPI& auth, std::shared_ptr<livetv::Service> svc) : auth_(auth), svc_(std::move(svc)) {}

  // ---- The Freebox ----

  void BoxStatus(http::ResponseWriter& w, http::Request& r, const identity::Principal& p) const {
    Reply(w, r, svc_->GetFreeboxStatus(r.ctx, p));
  }

  void UpdateBox(http::ResponseWriter& w, http::Request& r, const identity::Principal& p) const {
    livetv::FreeboxUpdate in;
    if (!DecodeJSON(w, r, in)) return;
    Reply(w, r, svc_->UpdateFreebox(r.ctx, p, in));
  }

  void StartPairing(http::ResponseWriter& w, http::Request& r, const identity::Principal& p) const {
    Result<livetv::FreeboxStatus> st = svc_->StartPairing(r.ctx, p);
    if (!st) return Fail(w, r, st.error());
    WriteJSON(w, 202, st->ToJSON());
  }

  void CancelPairing(http::ResponseWriter& w, http::Request& r, const identity::Principal& p) const {
    Reply(w, r, svc_->CancelPairing(r.ctx, p));
  }

  void Unpair(http::ResponseWriter& w, http::Request& r, const identity::Principal& p) const {
    if (Status s = svc_->Unpair(r.ctx, p); !s) return Fail(w, r, s.error());
    w.WriteHeader(204);
  }

  // The channels again unless only the guide is asked, then the guide when asked and the
  // channels (when they ran) came.
  void RefreshBox(http::ResponseWriter& w, http::Request& r, const identity::Principal& p) const {
    livetv::BoxRefresh in;
    if (!DecodeJSON(w, r, in)) return;
    const bool channels = in.channels.value_or(false), guide = in.guide.value_or(false);
    Result<livetv::FreeboxStatus> st = ::quillmere::Fail(livetv::kErrNotFound);
    if (channels || !guide) {
      st = svc_->RefreshChannels(r.ctx, p);
      if (!st) return Fail(w, r, st.error());
    }
    if (guide) st = svc_->RefreshGuide(r.ctx, p);
    Reply(w, r, st);
  }

  // ---- Playlists ----

  void Playlists(http::ResponseWriter& w, http::Request& r, const identity::Principal& p) const {
    Result<std::vector<livetv::PlaylistView>> v = svc_->Playlists(r.ctx, p);
    if (!v) return Fail(w, r, v.error());
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const livetv::PlaylistView& pl : *v) out.push_back(pl.ToJSON());
    WriteJSON(w, 200, out);
  }

  void AddPlaylist(http::ResponseWriter& w, http::Request& r, const identity::Principal& p) const {
    livetv::PlaylistInput in;
    if (!DecodeJSON(w, r, in)) return;
    Result<livetv::PlaylistView> v = svc_->AddPlaylist(r.ctx, p, in);
    if (!v) return Fail(w, r, v.error());
    WriteJSON(w, 201, v->ToJSON());
  }

  void UpdatePlaylist(http::ResponseWriter& w, http::Request& r, const identity::Principal& p) const {
    livetv::PlaylistInput in;
    if (!DecodeJSON(w, r, in)) return;
    Reply(w, r, svc_->UpdatePlaylist(r.ctx, p, r.PathValue("playlistId"), in));
  }

  void DeletePlaylist(http::ResponseWriter& w, http::Request& r, const identity::Principal& p) const {
    if (Status s = svc_->DeletePlaylist(r.ctx, p, r.PathValue("playlistId")); !s) return Fail(w, r, s.error());
    w.WriteHeader(204);
  }

  void RefreshPlaylist(http::ResponseWriter& w, http::Request& r, const identity::Principal& p) const {
    Reply(w, r, svc_->RefreshPlaylist(r.ctx, p, r.PathValue("playlistId")));
  }

  void Channels(http::ResponseWriter& w, http::Request& r, const identity::Principal& p) const {
    Result<std::vector<livetv::ChannelView>> v = svc_->Channels(r.ctx, p);
    if (!v) return Fail(w, r, v.error());
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const livetv::ChannelView& c : *v) out.push_back(c.ToJSON());
    WriteJSON(w, 200, out);
  }

  // The guide of a period: from now (or "from") for 6 hours (or until "to").
  void Guide(http::ResponseWriter& w, http::Request& r, const identity::Principal& p) const {
    Time from = Now(), to;
    if (std::string v = r.Query("from"); !v.empty()) {
      Result<Time> t = ParseRFC3339(v);
      if (!t) return WriteProblem(w, r, BadRequest("from: RFC 3339 date expected"));
      from = *t;
    }
    if (std::string v = r.Query("to"); !v.empty()) {
      Result<Time> t = ParseRFC3339(v);
      if (!t) return WriteProblem(w, r, BadRequest("to: RFC 3339 date expected"));
      to = *t;
    } else {
      // Six hours on, or the last time there is when that lies beyond.
      to = from > Time::max() - hours(6) ? Time::max() : from + hours(6);
    }
    Result<std::vector<livetv::ProgrammeView>> v = svc_->Guide(r.ctx, from, to, p);
    if (!v) return Fail(w, r, v.error());
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const livetv::ProgrammeView& pr : *v) out.push_back(pr.ToJSON());
    WriteJSON(w, 200, out);
  }

  void Logo(http::ResponseWriter& w, http::Request& r, const identity::Principal& p) const {
    Result<livetv::Logo> logo = svc_->ChannelLogo(r.ctx, r.PathValue("channelId"), p);
    if (!logo) return Fail(w, r, logo.error());
    WriteImage(w, r, *logo, "private, max-age=86400");
  }

  void ProgrammeImage(http::ResponseWriter& w, http::Request& r, const identity::Principal& p) const {
    Result<livetv::Logo> img = svc_->ProgrammeImage(r.ctx, r.PathValue("programmeId"), p);
    if (!img) return Fail(w, r, img.error());
    WriteImage(w, r, *img, "private, max-age=43200");
  }

  void Watch(http::ResponseWriter& w, http::Request& r, const identity::Principal& p) const {
    Result<livetv::WatchInfo> v = svc_->Watch(r.ctx, r.PathValue("channelId"), p);
    if (!v) return Fail(w, r, v.error());
    WriteJSON(w, 200, v->ToJSON());
  }

  void Recordings(http::ResponseWriter& w, http::Request& r, const identity::Principal& p) const {
    Result<std::vector<livetv::RecordingView>> v = svc_->Recordings(r.ctx, p);
    if (!v) return Fail(w, r, v.error());
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const livetv::RecordingView& rec : *v) out.push_back(rec.ToJSON());
    WriteJSON(w, 200, out);
  }

  // A recording's bytes as the source sends them (the range passed on), never held whole;
  // a failure once the status is out only cuts the answer short.
  void RecordingFile(http::ResponseWriter& w, http::Request& r, const identity::Principal& p) const {
    Result<livetv::RecordingFile> f = svc_->OpenRecording(r.ctx, p, r.PathValue("recordingId"), r.header.Get("Range"));
    if (!f) return Fail(w, r, f.error());
    livetv::BodyCloser closer{f->body.get()};
    http::Header& h = w.Headers();
    for (const auto& [k, v] : f->header.Entries()) h.Set(k, v);
    if (!h.Get("Content-Type").starts_with("video/")) h.Set("Content-Type", "video/mp2t");
    h.Set("X-Content-Type-Options", "nosniff");
    h.Set("Cache-Control", "private, no-store");
    w.WriteHeader(f->status);
    if (r.method == "HEAD" || !f->body) return;
    std::string buf(64 * 1024, '\0');
    for (;;) {
      Result<size_t> n = f->body->Read(std::span<char>(buf.data(), buf.size()));
      if (!n || *n == 0) return;
      if (!w.Write(std::string_view(buf.data(), *n))) return;
    }
  }

  // A file of a running stream, with ranges; the playlist never cached, segments briefly.
  void StreamFile(http::ResponseWriter& w, http::Request& r, const identity::Principal& p) const {
    const std::string file = r.PathValue("file");
    Result<storage::File> f = svc_->StreamFile(r.ctx, r.PathValue("key"), file, p);
    if (!f) return Fail(w, r, f.error());
    Result<struct stat> st = f->Stat();
    if (!st) return Fail(w, r, st.error());
    http::Header& h = w.Headers();
    if (file == "index.m3u8") {
      h.Set("Content-Type", "application/vnd.apple.mpegurl");
      h.Set("Cache-Control", "no-store");
    } else {
      h.Set("Content-Type", "video/mp2t");
      h.Set("Cache-Control", "private, max-age=60");
    }
    http::ServeContent(w, r, file, Time{}, f->Fd(), st->st_size);
  }

 private:
  // An image the server fetched elsewhere: its sniffed type, never run as a page.
  static void WriteImage(http::ResponseWriter& w, const http::Request& r, const livetv::Logo& img,
                         std::string_view cache) {
    http::Header& h = w.Headers();
    h.Set("Content-Type", img.content_type);
    h.Set("X-Content-Type-Options", "nosniff");
    h.Set("Content-Security-Policy", "default-src 'none'; sandbox");
    h.Set("Cache-Control", std::string(cache));
    h.Set("Content-Length", std::to_string(img.body.size()));
    w.WriteHeader(200);
    if (r.method != "HEAD") (void)w.Write(img.body);
  }

  template <class T>
  void Reply(http::ResponseWriter& w, http::Request& r, const Result<T>& v) const {
    if (!v) return Fail(w, r, v.error());
    WriteJSON(w, 200, v->ToJSON());
  }

  // A live TV error answers with its own status, code and French message, its field hints
  // as "errors" and its wait as Retry-After; anything else as every group answers it.
  void Fail(http::ResponseWriter& w, http::Request& r, const Error& err) const {
    const CodedError* coded = As<CodedError>(err);
    if (!coded || coded->TypeName() != livetv::kErrorType) return auth_.WriteError(w, r, err);
    if (int64_t retry = coded->RetryAfterSeconds(); retry > 0) w.Headers().Set("Retry-After", std::to_string(retry));
    const int status = coded->HTTPStatus();
    if (status >= 500)
      LogRequestError(r, auth_.Log(), logging::kWarn, "live tv: request failed", err, status, coded->ErrorCode());
    apierror::Problem problem = apierror::New(status, coded->ErrorCode(), coded->Message());
    problem.errors = livetv::FieldsOf(err);
    WriteProblem(w, r, std::move(problem));
  }

  const AuthAPI& auth_;
  std::shared_ptr<livetv::Service> svc_;
};

}  // namespace

void RegisterLiveTV(http::ServeMux& mux, const AuthAPI& auth, std::shared_ptr<livetv::Service> svc) {
  auto api = std::make_shared<const TVAPI>(auth, std::move(svc));
  MountAuthed(mux, auth, api, "GET /api/v1/tv/freebox", &TVAPI::BoxStatus);
  MountAuthed(mux, auth, api, "PATCH /api/v1/tv/freebox", &TVAPI::UpdateBox);
  MountAuthed(mux, auth, api, "DELETE /api/v1/tv/freebox", &TVAPI::Unpair);
  MountAuthed(mux, auth, api, "POST /api/v1/tv/freebox/pairing", &TVAPI::StartPairing);
  MountAuthed(mux, auth, api, "DELETE /api/v1/tv/freebox/pairing", &TVAPI::CancelPairing);
  MountAuthed(mux, auth, api, "POST /api/v1/tv/freebox/refresh", &TVAPI::RefreshBox);
  MountAuthed(mux, auth, api, "GET /api/v1/tv/playlists", &TVAPI::Playlists);
  MountAuthed(mux, auth, api, "POST /api/v1/tv/playlists", &TVAPI::AddPlaylist);
  MountAuthed(mux, auth, api, "PATCH /api/v1/tv/playlists/{playlistId}", &TVAPI::UpdatePlaylist);
  MountAuthed(mux, auth, api, "DELETE /api/v1/tv/playlists/{playlistId}", &TVAPI::DeletePlaylist);
  MountAuthed(mux, auth, api, "POST /api/v1/tv/playlists/{playlistId}/refresh", &TVAPI::RefreshPlaylist);
  MountAuthed(mux, auth, api, "GET /api/v1/tv/channels", &TVAPI::Channels);
  MountAuthed(mux, auth, api, "GET /api/v1/tv/channels/{channelId}/logo", &TVAPI::Logo);
  MountAuthed(mux, auth, api, "GET /api/v1/tv/guide", &TVAPI::Guide);
  MountAuthed(mux, auth, api, "GET /api/v1/tv/programmes/{programmeId}/image", &TVAPI::ProgrammeImage);
  MountAuthed(mux, auth, api, "POST /api/v1/tv/channels/{channelId}/watch", &TVAPI::Watch);
  MountAuthed(mux, auth, api, "GET /api/v1/tv/streams/{key}/{file}", &TVAPI::StreamFile);
  MountAuthed(mux, auth, api, "GET /api/v1/tv/recordings", &TVAPI::Recordings);
  MountAuthed(mux, auth, api, "GET /api/v1/tv/recordings/{recordingId}/file", &TVAPI::RecordingFile);
}

}  // namespace quillmere::httpapi
