// The holding side of playing through it: the peer playback endpoints. A linked server opens
// an ordinary playback session here in the name of its link's owner, follows it, fetches its
// media and ends it; each session is tied to the link that opened it, and only that link
// reaches it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>

#include "base/base64.h"
#include "base/http/fileserve.h"
#include "federation/peer.h"
#include "federation/remote.h"
#include "federation/service.h"

namespace quillmere::federation {

namespace {

// The playback service as the federation asks it.
class ServicePlayback final : public Playback {
 public:
  // Holds the service weakly, so this adapter doesn't keep it alive. Each call locks the pointer
  // anew and fails with kErrPlayDenied once the service is gone, apart from MediaToken, which has
  // no error to return.
  explicit ServicePlayback(std::weak_ptr<playback::Service> svc) : svc_(std::move(svc)) {}

  Result<playback::RunState> SessionState(const Context& ctx, const identity::Principal& p,
                                          const id::ID& session) override {
    return TRY(Svc())->SessionState(ctx, p, session);
  }
  Status Stop(const Context& ctx, const identity::Principal& p, const id::ID& session) override {
    return TRY(Svc())->Stop(ctx, p, session);
  }
  Result<playback::Plan> Preview(const Context& ctx, const identity::Principal& p,
                                 const playback::Request& r) override {
    return TRY(Svc())->Preview(ctx, p, r);
  }
  Result<playback::View> Start(const Context& ctx, const identity::Principal& p,
                               const playback::Request& r) override {
    return TRY(Svc())->Start(ctx, p, r);
  }
  Result<playback::View> Get(const Context& ctx, const identity::Principal& p, const id::ID& session) override {
    return TRY(Svc())->Get(ctx, p, session);
  }
  Result<id::ID> SessionItem(const Context& ctx, const identity::Principal& p, const id::ID& session) override {
    return TRY(Svc())->SessionItem(ctx, p, session);
  }
  Result<playback::View> Seek(const Context& ctx, const identity::Principal& p, const id::ID& session,
                              int64_t position_ms) override {
    return TRY(Svc())->Seek(ctx, p, session, position_ms);
  }
  Result<playback::ProgressReply> ProgressAdvice(const Context& ctx, const identity::Principal& p,
                                                 const id::ID& session, const playback::ProgressEvent& ev) override {
    return TRY(Svc())->ProgressAdvice(ctx, p, session, ev);
  }
  std::string MediaToken(const id::ID& session) override {
    // Gives an empty string for a service that is gone, as the return type has no room for an
    // error. The Open calls that take the token lock the service themselves and fail there.
    std::shared_ptr<playback::Service> s = svc_.lock();
    return s ? s->MediaToken(session) : std::string();
  }
  Result<playback::MediaFile> OpenFile(const Context& ctx, std::string_view token) override {
    return TRY(Svc())->OpenFile(ctx, token);
  }
  Result<playback::HLSOutput> OpenHLS(const Context& ctx, std::string_view token, std::string_view name) override {
    return TRY(Svc())->OpenHLS(ctx, token, name);
  }
  Result<playback::SubtitleOutput> OpenSubtitle(const Context& ctx, std::string_view token, std::string_view name,
                                                int64_t offset_ms) override {
    return TRY(Svc())->OpenSubtitle(ctx, token, name, offset_ms);
  }

 private:
  // Turns the weak pointer into an owning one for a single call. TRY returns the error from the
  // calling method, so the call behind it isn't made on a null pointer.
  Result<std::shared_ptr<playback::Service>> Svc() const {
    std::shared_ptr<playback::Service> s = svc_.lock();
    if (!s) return Fail(kErrPlayDenied);
    return s;
  }
  std::weak_ptr<playback::Service> svc_;
};

// offset_ms of a subtitle request: missing or not a decimal integer 0, beyond 64 bits the
// nearest bound, negative 0.
int64_t OffsetOf(std::string_view q) {
  if (q.empty()) return 0;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(q.data(), q.data() + q.size(), v);
  // from_chars consumes all the digits even when the number is too large, so a stop before the end
  // means stray characters: "1500x" gives 0, and so does "+5", since it takes no plus sign.
  if (end != q.data() + q.size()) return 0;
  // "99999999999999999999" gives INT64_MAX; with a minus sign the nearest bound is negative, which
  // comes out as 0 like other negative offsets.
  if (ec == std::errc::result_out_of_range) return q.starts_with('-') ? 0 : INT64_MAX;
  if (ec != std::errc()) return 0;
  return std::max<int64_t>(v, 0);
}

}  // namespace

std::shared_ptr<Playback> PlaybackOf(std::weak_ptr<playback::Service> svc) {
  return std::make_shared<ServicePlayback>(std::move(svc));
}

// Finds the session named in the path if this link opened it. On nullopt the error answer is
// already written, so the caller must return without writing another.
std::optional<id::ID> Service::SessionOf(http::ResponseWriter& w, http::Request& r, const PeerCall& call) {
  Result<id::ID> sid = id::Decode("ses", r.PathValue("sid"));
  if (!sid) {
    WritePeerError(w, kErrNotFound);
    return std::nullopt;
  }
  std::lock_guard lock(mu_);
  auto it = sessions_.find(*sid);
  // A session of another link is answered just like one that doesn't exist, so the answer doesn't
  // reveal that the id is in use.
  if (it == sessions_.end() || it->second.link != call.link.id) {
    WritePeerError(w, kErrNotFound);
    return std::nullopt;
  }
  return *sid;
}

// Drops only the tie to the link and doesn't end the session, so callers that end one call Stop
// first. An unknown session changes nothing. It takes mu_ itself, so the caller must not hold it.
void Service::ForgetPeerSession(const id::ID& session) {
  std::lock_guard lock(mu_);
  sessions_.erase(session);
}

// Looks up the item's level again on each use, so a share withdrawn during playback ends the
// session at the next heartbeat, seek or media request. Whenever it returns false it has already
// answered.
bool Service::StillShared(const Context& ctx, http::ResponseWriter& w, const PeerCall& call, const id::ID& session) {
  Playback& pb = *o_.playback;
  // The view itself isn't used: Get is asked so that a session the owner can no longer reach is
  // answered with the service's own error.
  if (Result<playback::View> v = pb.Get(ctx, call.owner, session); !v) {
    WritePeerError(w, v.error());
    return false;
  }
  Result<id::ID> item = pb.SessionItem(ctx, call.owner, session);
  if (!item) {
    WritePeerError(w, item.error());
    return false;
  }
  Result<Level> level = LevelOf(ctx, call, *item);
  if (!level) {
    WritePeerError(w, level.error());
    return false;
  }
  // Below the play level the session is stopped and its tie dropped whatever Stop returns. This
  // request hears kErrNotShared; later ones already end in SessionOf with kErrNotFound.
  if (level->AtLeast(kLevelPlay)) return true;
  (void)pb.Stop(ctx, call.owner, session);
  ForgetPeerSession(session);
  WritePeerError(w, kErrNotShared);
  return false;
}

// The common answer of play, state, heartbeat and seek. The handlers that change something call it
// last, so it is read after their change: SessionState gives the plan and conversion, Get the
// position and duration.
void Service::AnswerState(const Context& ctx, http::ResponseWriter& w, const PeerCall& call, const id::ID& session) {
  Playback& pb = *o_.playback;
  Result<playback::RunState> st = pb.SessionState(ctx, call.owner, session);
  if (!st) return WritePeerError(w, st.error());
  Result<playback::View> view = pb.Get(ctx, call.owner, session);
  if (!view) return WritePeerError(w, view.error());
  // Only the plan is moved out of st; info and known are fields of their own and are still read
  // below.
  nlohmann::ordered_json out = {{"session", id::Encode("ses", session)},
                                {"plan", EncodeBase64(PeerPlanJSON(std::move(st->plan)))},
                                {"position_ms", view->position_ms},
                                {"duration_ms", view->duration_ms},
                                {"conversion", ConversionToJSON(st->info, st->known)}};
  Answer(w, call.nonce, out);
}

// Each step may refuse before anything is started: the body, the item's level, the client's
// capabilities, a stream place and the link's transcoding rule. The session is recorded for the
// link before the answer goes out, so a follow-up request can find it.
void Service::HandlePlay(http::ResponseWriter& w, http::Request& r, PeerCall& call) {
  if (!o_.playback) return WritePeerError(w, kErrPlayDenied);
  Playback& pb = *o_.playback;
  // With exceptions off, a body that doesn't parse becomes a discarded value, which is not an
  // object and is refused below. The contains tests come before operator[], which would insert a
  // missing key.
  nlohmann::json body = nlohmann::json::parse(call.body, nullptr, false);
  if (!body.is_object() || !body.contains("item") || !body["item"].is_string() ||
      (body.contains("start_position_ms") && !body["start_position_ms"].is_null() &&
       !body["start_position_ms"].is_number_integer()))
    return WritePeerError(w, Invalid("bad request"));
  for (const char* key : {"audio_track_id", "subtitle_track_id", "quality", "client"})
    if (body.contains(key) && !body[key].is_null() && !body[key].is_string())
      return WritePeerError(w, Invalid("bad request"));
  Result<id::ID> item = id::Decode("itm", body["item"].get<std::string>());
  if (!item) return WritePeerError(w, kErrNotFound);
  Result<Level> level = LevelOf(r.ctx, call, *item);
  if (!level) return WritePeerError(w, level.error());
  // No level, or an invalid one, is answered as not shared; a valid level below play gets
  // kErrPlayDenied instead.
  if (*level == kLevelNone || !level->Valid()) return WritePeerError(w, kErrNotShared);
  if (!level->AtLeast(kLevelPlay)) return WritePeerError(w, kErrPlayDenied);
  playback::ClientCaps caps;
  // The capabilities arrive as JSON inside base64. If they are left out or empty, caps keeps its
  // defaults; a failure of either decoding refuses the request.
  if (std::string client = body.value("client", ""); !client.empty()) {
    Result<std::vector<uint8_t>> raw = DecodeBase64(client);
    if (!raw) return WritePeerError(w, Invalid("bad client capabilities"));
    Result<playback::ClientCaps> decoded = CapsFromJSON(nlohmann::json::parse(raw->begin(), raw->end(), nullptr, false));
    if (!decoded) return WritePeerError(w, Invalid("bad client capabilities"));
    caps = std::move(*decoded);
  }
  StreamPlace place = Reserve(r.ctx, call);
  if (!place.ok) return WritePeerError(w, kErrTooManyStreams);
  // Gives the reserved place back on every way out, success included. On success that happens
  // after AddPeerSession has been called, so the reservation covers the whole start.
  struct Give {
    std::function<void()> f;
    ~Give() { f(); }
  } give{place.release};
  // All the link's streams share its cap alike.
  if (call.link.max_mbps > 0) {
    // The cap is split between the streams in use and this one: 20 Mbit/s with one other stream is
    // 20 * 1'000'000 / (1 + 1) = 10'000'000. Widening to int64_t first matters, as a cap above
    // 2147 would overflow 32 bits.
    const int64_t allowed = int64_t{call.link.max_mbps} * 1'000'000 / (place.in_use + 1);
    // A max_bitrate of 0 means no limit, so it takes the share. A client limit below the share
    // stays: 4'000'000 is kept against 10'000'000.
    if (caps.max_bitrate == 0 || caps.max_bitrate > allowed) caps.max_bitrate = allowed;
  }
  playback::Request req{.item_id = *item, .client = std::move(caps)};
  if (body.contains("start_position_ms") && body["start_position_ms"].is_number_integer())
    req.start_position_ms = body["start_position_ms"].get<int64_t>();
  req.audio_track_id = body.value("audio_track_id", "");
  if (body.contains("subtitle_track_id") && body["subtitle_track_id"].is_string())
    req.subtitle_track_id = body["subtitle_track_id"].get<std::string>();
  req.quality = body.value("quality", "");
  // Preview gets the very request that Start will get, with the bitrate share applied, so a plan
  // that needs transcoding only because of that share is refused too.
  if (!call.link.transcode) {
    Result<playback::Plan> plan = pb.Preview(r.ctx, call.owner, req);
    if (!plan) return WritePeerError(w, plan.error());
    if (plan->mode == playback::kTranscode) return WritePeerError(w, kErrTranscodeNotAllowed);
  }
  Result<playback::View> view = pb.Start(r.ctx, call.owner, req);
  if (!view) return WritePeerError(w, view.error());
  Result<id::ID> sid = id::Decode("ses", view->id);
  if (!sid) return WritePeerError(w, sid.error());
  AddPeerSession(*sid, call.link.id, call.owner.account_id);
  AnswerState(r.ctx, w, call, *sid);
}

void Service::HandleSessionState(http::ResponseWriter& w, http::Request& r, PeerCall& call) {
  std::optional<id::ID> sid = SessionOf(w, r, call);
  if (sid) AnswerState(r.ctx, w, call, *sid);
}

void Service::HandleHeartbeat(http::ResponseWriter& w, http::Request& r, PeerCall& call) {
  std::optional<id::ID> sid = SessionOf(w, r, call);
  if (!sid || !StillShared(r.ctx, w, call, *sid)) return;
  nlohmann::json body = nlohmann::json::parse(call.body, nullptr, false);
  auto integer = [&](const char* key) { return body.contains(key) && body[key].is_number_integer(); };
  if (!body.is_object() || !integer("position_ms") || !integer("seq") ||
      (body.contains("state") && !body["state"].is_string()))
    return WritePeerError(w, Invalid("bad heartbeat"));
  std::string state = body.value("state", "");
  // A missing or unknown state counts as playing, so an unfamiliar word doesn't fail the
  // heartbeat; only a state that isn't a string is refused.
  if (state != "playing" && state != "paused" && state != "buffering") state = "playing";
  // The event time is this server's clock; no time is read from the body.
  playback::ProgressEvent ev{.position_ms = body["position_ms"].get<int64_t>(), .state = state,
                             .seq = body["seq"].get<int64_t>(), .client_event_at = o_.now()};
  Result<playback::ProgressReply> done = o_.playback->ProgressAdvice(r.ctx, call.owner, *sid, ev);
  if (!done) return WritePeerError(w, done.error());
  AnswerState(r.ctx, w, call, *sid);
}

void Service::HandleSeek(http::ResponseWriter& w, http::Request& r, PeerCall& call) {
  std::optional<id::ID> sid = SessionOf(w, r, call);
  if (!sid || !StillShared(r.ctx, w, call, *sid)) return;
  nlohmann::json body = nlohmann::json::parse(call.body, nullptr, false);
  if (!body.is_object() || !body.contains("position_ms") || !body["position_ms"].is_number_integer())
    return WritePeerError(w, Invalid("bad seek"));
  Result<playback::View> v = o_.playback->Seek(r.ctx, call.owner, *sid, body["position_ms"].get<int64_t>());
  if (!v) return WritePeerError(w, v.error());
  AnswerState(r.ctx, w, call, *sid);
}

// Doesn't ask StillShared, so a link can still end a session whose item is no longer shared. The
// tie is dropped and ok answered whatever Stop returns.
void Service::HandleStop(http::ResponseWriter& w, http::Request& r, PeerCall& call) {
  std::optional<id::ID> sid = SessionOf(w, r, call);
  if (!sid) return;
  (void)o_.playback->Stop(r.ctx, call.owner, *sid);
  ForgetPeerSession(*sid);
  Answer(w, call.nonce, {{"ok", true}});
}

void Service::HandleSessionFile(http::ResponseWriter& w, http::Request& r, PeerCall& call) {
  std::optional<id::ID> sid = SessionOf(w, r, call);
  if (!sid || !StillShared(r.ctx, w, call, *sid)) return;
  // The media token is fetched and used on the spot; the other server names only the session.
  Result<playback::MediaFile> f = o_.playback->OpenFile(r.ctx, o_.playback->MediaToken(*sid));
  if (!f) return WritePeerError(w, f.error());
  w.Headers().Set("Content-Type", f->content_type);
  w.Headers().Set("ETag", f->etag);
  w.Headers().Set("Cache-Control", "no-store");
  PacedAnswer paced = Paced(w, r, call.link);
  // The content is either a body supplied by the service or an open file. f must stay in scope
  // until ServeContent returns, since both are reached through it.
  if (f->body) {
    http::ServeContent(paced.writer(), r, "", f->mod_time, *f->body, f->size);
  } else {
    http::ServeContent(paced.writer(), r, "", f->mod_time, f->file->Fd(), f->size);
  }
}

void Service::HandleHLS(http::ResponseWriter& w, http::Request& r, PeerCall& call) {
  std::optional<id::ID> sid = SessionOf(w, r, call);
  if (!sid || !StillShared(r.ctx, w, call, *sid)) return;
  Result<playback::HLSOutput> out = o_.playback->OpenHLS(r.ctx, o_.playback->MediaToken(*sid), r.PathValue("name"));
  if (!out) return WritePeerError(w, out.error());
  if (out->path.empty()) return WritePeerError(w, kErrNotFound);
  const int fd = ::open(out->path.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st{};
  // The type is checked on the open descriptor, not on the path, so the file checked is the file
  // sent even if the path is replaced meanwhile.
  if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    if (fd >= 0) ::close(fd);
    return WritePeerError(w, kErrNotFound);
  }
  w.Headers().Set("Content-Type", out->content_type);
  w.Headers().Set("Cache-Control", "no-store");
  PacedAnswer paced = Paced(w, r, call.link);
  // Once the status is out, a failure can no longer become an error answer; the loop below just
  // ends the body early.
  paced.writer().WriteHeader(200);
  int64_t off = 0;
  // SendFile may send less than asked: if 600 of 1000 bytes go, the next call starts at 600 and
  // asks for 400. Stopping at 0 keeps a file that shrank from looping forever.
  while (off < st.st_size) {
    Result<int64_t> n = paced.writer().SendFile(fd, off, st.st_size - off);
    if (!n || *n <= 0) break;
    off += *n;
  }
  ::close(fd);
}

void Service::HandleSubtitle(http::ResponseWriter& w, http::Request& r, PeerCall& call) {
  std::optional<id::ID> sid = SessionOf(w, r, call);
  if (!sid || !StillShared(r.ctx, w, call, *sid)) return;
  // A malformed offset_ms doesn't refuse the request, as OffsetOf turns it into 0.
  Result<playback::SubtitleOutput> out = o_.playback->OpenSubtitle(r.ctx, o_.playback->MediaToken(*sid),
                                                                   r.PathValue("name"), OffsetOf(r.Query("offset_ms")));
  if (!out) return WritePeerError(w, out.error());
  w.Headers().Set("Content-Type", "text/vtt; charset=utf-8");
  w.Headers().Set("Cache-Control", "no-store");
  w.Headers().Set("X-Subtitles-Complete", out->complete ? "true" : "false");
  w.WriteHeader(200);
  (void)w.Write(out->body);
}

}  // namespace quillmere::federation
