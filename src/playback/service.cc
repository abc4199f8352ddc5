// The service record, the session view, stopping and the media session check.
#include "playback/service.h"

#include <sys/stat.h>

#include "base/format.h"
#include "events/bus.h"
#include "catalog/arrivals.h"
#include "storage/root.h"
#include "transcoding/transcoding.h"

namespace quillmere::playback {

// Each error pairs a code for clients with an HTTP status and a text. Codes are not unique: a
// direct seek, an unknown track and a bad position all answer "validation_failed", so a client
// that branches on the code alone cannot tell them apart.
const quillmere::Error kErrAdminsOnly = NewError("forbidden", 403, "administrators only");
// EndedError chooses between this one and kErrSessionEnded, depending on whether the session is in
// stopped_.
const quillmere::Error kErrSessionStopped = NewError("session_stopped", 409, "an administrator stopped this playback");
const quillmere::Error kErrSessionEnded = NewError("session_ended", 409, "this playback session has ended");
const quillmere::Error kErrDirectSeek =
    NewError("validation_failed", 422, "this session plays the file directly: the player seeks by itself");
const quillmere::Error kErrUnknownTrack =
    NewError("validation_failed", 422, "unknown audio or subtitle track for this version");
const quillmere::Error kErrStorageOffline =
    NewError("storage_offline", 503, "the disk or share holding this file is offline");
const quillmere::Error kErrMediaUnavailable = NewError("media_unavailable", 409, "the file is no longer on disk");
const quillmere::Error kErrBadPosition = NewError("validation_failed", 422, "invalid position or progress update");
const quillmere::Error kErrMediaUnreadable = NewError("media_unreadable", 422, "this file could not be read");
const quillmere::Error kErrTranscodeFailed = NewError("transcode_failed", 502, "the media conversion failed");
const quillmere::Error kErrRoomExhausted = NewError(
    "resources_exhausted", 503, "this account already holds as many conversions as it may: stop one first");
// CheckMedia gives this same answer for a token that fails verification, a session that is gone
// and a server without a runner, so the caller learns nothing about which it was.
const quillmere::Error kErrBadToken = NewError("forbidden", 403, "invalid or expired playback token");
const quillmere::Error kErrNoOutput = NewError("not_found", 404, "no such output");
const quillmere::Error kErrNoSubtitle = NewError("not_found", 404, "no such subtitle track");

namespace {

// Must stay equal to the constant of the same name in progress.cc, which decides when reports are
// refused and sessions expire.
constexpr Duration kIdle = minutes(5);
// Silence longer than this shows a playing session as "stalled" in views; nothing is stored or
// stopped for it.
constexpr Duration kStalled = seconds(30);
// The client is told to renew after 10800000 ms, three hours, which leaves an hour of the token's
// life for retries. Keep the renewal time below the token's life.
constexpr Duration kTokenLife = hours(4);
constexpr int64_t kRenewAfterMs = 10800000;

// BuildView signs the rounded time and also shows it, so the expiry in the view is exactly the one
// in the token.
Time TruncSeconds(Time t) {
  return Time(std::chrono::duration_cast<Duration>(std::chrono::floor<std::chrono::seconds>(t.time_since_epoch())));
}

// The contents of a media file opened for serving through the read-ahead reader.
class TrackedBody final : public http::ReadSeeker {
 public:
  explicit TrackedBody(readahead::Reader r) : r_(std::move(r)) {}
  quillmere::Result<size_t> Read(void* buf, size_t n) override { return r_.Read(buf, n); }
  quillmere::Result<int64_t> Seek(int64_t off, int whence) override { return r_.Seek(off, whence); }

 private:
  readahead::Reader r_;
};

}  // namespace

std::string NeedsEngine::Message() const {
  return "this file needs a conversion the server cannot do at the moment: see the plan reasons";
}

// The view may point into plan_.blocked, so it must not be used after this error object is gone.
std::string_view NeedsEngine::ErrorCode() const {
  return plan_.blocked.empty() ? std::string_view("transcoder_unavailable") : std::string_view(plan_.blocked);
}

// Estimates how far into a file still arriving a player can go, taking bytes as proportional to
// time and holding back a minute. With 500 of 1000 bytes and 7200000 ms the answer is 3600000 -
// 60000 = 3540000. An unknown total or duration, or less than a minute arrived, gives 0.
int64_t ReachableMs(const catalog::Arrival& a, int64_t duration_ms) {
  if (duration_ms <= 0) return 0;
  double fraction = a.total > 0 ? std::min(static_cast<double>(a.done) / static_cast<double>(a.total), 1.0) : 0.0;
  return std::max<int64_t>(0, static_cast<int64_t>(fraction * static_cast<double>(duration_ms)) - 60000);
}

Reason NotArrivedYet(int64_t reachable_ms) {
  Reason r{.code = "not_arrived_yet", .track = "container"};
  r.params["reachable_ms"] = reachable_ms;
  return r;
}

// For example 'a' and 2 give "a2". The view's selection and its subtitle list both use it, so
// their ids can be compared.
std::string TrackID(char kind, int stream) { return std::string(1, kind) + std::to_string(stream); }

// Only these exact spellings count; any other text gives 0, meaning no height was named.
int QualityHeight(std::string_view q) {
  if (q == "2160p") return 2160;
  if (q == "1080p") return 1080;
  if (q == "720p") return 720;
  if (q == "480p") return 480;
  return 0;
}

// The tag joins the last six bytes of the file id, the size and the modification time, all in
// hexadecimal, so it changes when the file is replaced or rewritten with another size or time. A
// size of 4096 appears as 1000.
std::string MediaETag(const id::ID& file, int64_t size, int64_t mtime_ms) {
  // Bytes 10 to 15 are shifted in with the highest first; the 48 bits fill the twelve digits of
  // the format.
  uint64_t tail = 0;
  for (size_t i = 10; i < 16; ++i) tail = (tail << 8) | file.Raw()[i];
  return Sprintf("\"%012x-%x-%x\"", tail, size, mtime_ms);
}

// The fallback is a general binary type, so a container missing from this list is still served,
// only without a media type.
std::string ContentTypeOf(std::string_view container) {
  if (container == "mp4") return "video/mp4";
  if (container == "webm") return "video/webm";
  if (container == "mp3") return "audio/mpeg";
  if (container == "flac") return "audio/flac";
  if (container == "ogg") return "audio/ogg";
  if (container == "wav") return "audio/wav";
  return "application/octet-stream";
}

nlohmann::ordered_json ToJSON(const Lowered& l) { return {{"width", l.width}, {"height", l.height}}; }

// Writes the view in a fixed key order. Most optional facts are left out when false, empty or
// zero, so a client must read a missing key as that default.
nlohmann::ordered_json ToJSON(const View& v) {
  using ordered_json = nlohmann::ordered_json;
  ordered_json j;
  j["id"] = v.id;
  j["state"] = v.state;
  j["mode"] = v.mode;
  ordered_json subs = ordered_json::array();
  for (const SubtitleView& s : v.subtitles) {
    ordered_json e;
    e["track_id"] = s.track_id;
    e["url"] = s.url;
    if (s.external) e["external"] = true;
    if (!s.language.empty()) e["language"] = s.language;
    if (!s.title.empty()) e["title"] = s.title;
    if (s.is_default) e["default"] = true;
    if (s.forced) e["forced"] = true;
    if (s.hearing_impaired) e["hearing_impaired"] = true;
    subs.push_back(std::move(e));
  }
  j["delivery"] = {{"protocol", v.protocol}, {"url", v.url}, {"renditions", 1}, {"subtitles", std::move(subs)}};
  j["duration_ms"] = v.duration_ms;
  j["position_ms"] = v.position_ms;
  j["timeline_offset_ms"] = v.timeline_offset_ms;
  j["output_complete"] = v.output_complete;
  j["seek_to_continue"] = v.seek_to_continue;
  if (v.conversion_speed != 0) j["conversion_speed"] = v.conversion_speed;
  if (v.software_fallback) j["software_fallback"] = true;
  if (v.lowered) j["lowered"] = ToJSON(*v.lowered);
  ordered_json sel;
  sel["version_id"] = v.version_id;
  if (v.audio_stream) sel["audio_track_id"] = TrackID('a', *v.audio_stream);
  // Unlike the audio track, a missing subtitle choice is written as an explicit null, so the key
  // is present in every view.
  sel["subtitle_track_id"] = v.subtitle_stream ? ordered_json(TrackID('s', *v.subtitle_stream)) : ordered_json();
  sel["subtitle_delivery"] = v.subtitle_delivery;
  j["selected"] = std::move(sel);
  ordered_json reasons = ordered_json::array();
  for (const Reason& r : v.reasons) {
    reasons.push_back({{"code", r.code}, {"track", r.track}, {"params", r.params}});
  }
  j["reasons"] = std::move(reasons);
  if (v.output) {
    // The plan's own writer, so that the view and the plan agree on the keys.
    Plan only;
    only.output = v.output;
    j["output"] = ToJSON(only)["output"];
  }
  j["support"] = v.support;
  j["client_profile"] = v.client_profile;
  if (v.token_expires_at) j["token_expires_at"] = FormatRFC3339(*v.token_expires_at);
  if (v.renew_after_ms != 0) j["renew_after_ms"] = v.renew_after_ms;
  return j;
}

// A missing clock or doctor gets a default here, which is why doc_ and the clock are used without
// a null test. The runner and the event bus may stay empty, and the methods test for them before
// use.
Service::Service(std::shared_ptr<Store> store, Media media, std::shared_ptr<const Signer> signer, Options o)
    : store_(std::move(store)),
      media_(std::move(media)),
      signer_(std::move(signer)),
      runner_(std::move(o.runner)),
      subtitles_(std::move(o.subtitles)),
      events_(std::move(o.events)),
      log_(std::move(o.logger)),
      allow_experimental_(o.allow_experimental),
      voice_boost_(std::move(o.voice_boost)),
      arrival_(std::move(o.arrival)),
      read_ahead_(std::move(o.read_ahead)),
      now_(o.now ? std::move(o.now) : std::function<Time()>(Now)),
      doc_(o.doctor ? std::move(o.doctor) : std::make_shared<Doctor>()),
      hybrid_(std::move(o.hybrid)),
      policy_(std::move(o.policy)),
      remote_(std::move(o.remote)) {}

std::shared_ptr<Service> NewService(std::shared_ptr<Store> store, Media media, std::shared_ptr<const Signer> signer,
                                    Options o) {
  return std::make_shared<Service>(std::move(store), std::move(media), std::move(signer), std::move(o));
}

// Good for one minute only, far shorter than the tokens BuildView puts into its URLs.
std::string Service::MediaToken(const id::ID& session) const { return signer_->Issue(session, Clock() + seconds(60)); }

// The ownership gate for Stop, ProgressAdvice, SessionState and SessionItem. Another account's
// session gets the same "not found" as a missing one, and there is no exception for
// administrators.
quillmere::Result<Record> Service::Own(const Context& ctx, const identity::Principal& p, const id::ID& session) {
  Record r = TRY(store_->Get(ctx, session));
  if (r.account_id != p.account_id) return Fail(kErrNotFound);
  return r;
}

quillmere::Result<RunState> Service::SessionState(const Context& ctx, const identity::Principal& p,
                                                  const id::ID& session) {
  Record r = TRY(Own(ctx, p, session));
  if (r.ended_at || Clock() - r.last_activity > kIdle) return Fail(EndedError(session));
  // The plan is moved out of the record here, so nothing after this line may read r.plan; r.mode
  // is still intact.
  RunState out{.plan = std::move(r.plan)};
  if (!runner_ || r.mode == kDirectPlay) return out;
  // The flag known is set only when the runner has the session, which lets the caller tell real
  // figures from an untouched info.
  if (std::optional<transcoding::Info> info = runner_->Info(session)) {
    out.info = *info;
    out.known = true;
  }
  return out;
}

// Neither the end nor the idle limit is checked, so the item of an ended session is still found.
quillmere::Result<id::ID> Service::SessionItem(const Context& ctx, const identity::Principal& p,
                                               const id::ID& session) {
  Record r = TRY(Own(ctx, p, session));
  return r.item_id;
}

// Makes work for one account run one at a time. The caller must call the returned function exactly
// once, on the thread that took the lock, or the account stays locked. It holds a share of the
// mutex, which therefore lives until the function is gone.
std::function<void()> Service::LockAccount(const id::ID& account) {
  std::shared_ptr<std::mutex> m;
  {
    std::lock_guard lk(starting_mu_);
    auto& slot = starting_[account];
    if (!slot) slot = std::make_shared<std::mutex>();
    m = slot;
  }
  // Locked only after starting_mu_ is released: waiting here for one busy account must not hold up
  // the others.
  m->lock();
  return [m] { m->unlock(); };
}

// The state shown is worked out on each call and not written back. After 45 seconds of silence a
// playing session is "stalled" while a paused one stays "paused"; after more than five minutes
// both are "expired". An ended session keeps its stored state.
std::string Service::State(const Record& r, Time now) const {
  if (r.ended_at) return r.state;
  Duration idle = now - r.last_activity;
  if (idle > kIdle) return "expired";
  if (idle > kStalled && r.state == "playing") return "stalled";
  return r.state;
}

// Joins the stored record, its plan and the runner's current figures into what the client sees.
// URLs, the expiry and the subtitle list appear only if a token was asked for and the session is
// alive; otherwise they stay empty.
View Service::BuildView(bool with_token, const Record& r) {
  Time now = Clock();
  View v;
  v.id = id::Encode("ses", r.id);
  v.state = State(r, now);
  v.mode = r.mode;
  v.protocol = r.plan.delivery.protocol;
  std::string base;
  if (with_token && v.state != "expired" && !r.ended_at) {
    Time expires = TruncSeconds(now + kTokenLife);
    base = "/api/v1/media/s/" + signer_->Issue(r.id, expires);
    v.url = base + (r.mode == kDirectPlay ? "/file" : "/hls/index.m3u8");
    v.token_expires_at = expires;
    v.renew_after_ms = kRenewAfterMs;
  }
  v.duration_ms = r.duration_ms;
  v.position_ms = r.position_ms;
  v.output = r.plan.output;
  v.version_id = id::Encode("ver", r.version_id);
  v.audio_stream = r.plan.audio;
  v.subtitle_stream = r.plan.subtitle;
  v.subtitle_delivery = r.plan.subtitles;
  v.reasons = r.plan.reasons;
  v.support = r.plan.support;
  v.client_profile = r.plan.client_profile;
  if (runner_ && r.mode != kDirectPlay) {
    if (std::optional<transcoding::Info> info = runner_->Info(r.id)) {
      v.timeline_offset_ms = std::chrono::duration_cast<std::chrono::milliseconds>(info->offset).count();
      // Output cut short by a cap has ended but is not complete, and is flagged as one the player
      // must seek in to continue.
      v.output_complete = info->ended && !info->failed && !info->capped;
      v.seek_to_continue = info->capped;
      v.conversion_speed = info->speed;
      v.software_fallback = info->software_fallback;
      // The plan's output must exist, because v.output is a copy of it. Only that copy takes the
      // lowered size, so the record keeps the planned one.
      if (info->lowered_height > 0 && r.plan.output) {
        v.lowered = playback::Lowered{info->lowered_width, info->lowered_height};
        v.output->width = info->lowered_width;
        v.output->height = info->lowered_height;
      }
    }
  }
  // An empty base means no token was issued, and subtitle URLs cannot be built without one.
  if (!base.empty()) {
    for (const TextSubtitle& t : r.plan.text_subtitles) {
      SubtitleView s;
      s.track_id = TrackID('s', t.stream);
      s.url = base + "/subtitles/s" + std::to_string(t.stream) + ".vtt";
      // Converted output may start partway into the file, so the subtitle URL carries that offset.
      // The runner block above must therefore come first. An offset of 90000 ms adds
      // "?offset_ms=90000".
      if (v.timeline_offset_ms > 0) s.url += "?offset_ms=" + std::to_string(v.timeline_offset_ms);
      s.external = !t.external.empty();
      s.language = t.language;
      s.title = t.title;
      s.is_default = t.is_default;
      s.forced = t.forced;
      s.hearing_impaired = t.hearing_impaired;
      v.subtitles.push_back(std::move(s));
    }
  }
  return v;
}

// Can be repeated: the runner and the linked server are told each time, but for a session already
// ended it returns before a second end, event or notice. The run is stopped first, so a store
// failure further down does not leave it converting.
Status Service::Stop(const Context& ctx, const identity::Principal& p, const id::ID& session) {
  Record r = TRY(Own(ctx, p, session));
  if (runner_ && r.mode != kDirectPlay) runner_->Stop(session);
  // A session played through a linked server ends there too (others are ignored).
  if (remote_) remote_->Ended(session);
  if (r.ended_at) return Ok();
  {
    std::lock_guard lk(maps_mu_);
    lowered_.erase(session);
  }
  // A session that had reached the completion mark keeps that result, although it was the client
  // that stopped it.
  std::string state = r.completed ? "completed" : "stopped";
  TRY(store_->End(ctx, r, state, "stopped_by_client", Clock()));
  doc_->Flush(ctx, log_, session);
  Note(ctx, "ended", r.position_ms, "stopped_by_client", session);
  PublishEnded(state, session);
  return Ok();
}

// Takes maps_mu_ itself, so do not call it, or EndedError, while holding that lock.
bool Service::Stopped(const id::ID& session) const {
  std::lock_guard lk(maps_mu_);
  return stopped_.contains(session);
}

quillmere::Error Service::EndedError(const id::ID& session) const {
  return Stopped(session) ? kErrSessionStopped : kErrSessionEnded;
}

// Adds to the session's history on a best-effort basis. The request's cancellation is taken off so
// that an event survives a client that hangs up, and a failure is only logged: the caller is not
// told.
void Service::Note(const Context& ctx, std::string_view kind, int64_t position_ms, std::string_view detail,
                   const id::ID& session) {
  SessionEvent e{.at = Clock(), .kind = std::string(kind), .position_ms = position_ms, .detail = std::string(detail)};
  Status st = store_->AddEvent(WithoutCancel(ctx), session, e);
  if (!st && !Is(st.error(), kCanceled)) log_.Warn(ctx, "session event not kept", logging::Err(st.error()));
}

// Tells administrators only, and does nothing without an event bus. Callers pass the final state,
// such as "expired", "completed" or "stopped".
void Service::PublishEnded(std::string_view state, const id::ID& session) {
  if (!events_) return;
  events_->Publish("sessions", "ended", {{"id", id::Encode("ses", session)}, {"state", state}},
                   events::Audience{.admins = true});
}

// Nothing remembers that the event was written, so each call during a fallback adds another one;
// NoteLowered, by contrast, filters repeats.
void Service::NoteFallback(const Context& ctx, int64_t position_ms, const id::ID& session) {
  if (!runner_) return;
  std::optional<transcoding::Info> info = runner_->Info(session);
  if (info && info->software_fallback) Note(ctx, "software_fallback", position_ms, "", session);
}

// Decides whether a conversion may lower its size to keep pace. It needs a converted video track
// with at least two rungs, since a single rung leaves nothing to step down to, and the setting
// "never_pause". If the setting cannot be read, quality wins and playback goes on.
std::optional<transcoding::KeepUp> Service::KeepUpOf(const Context& ctx, const Plan& plan) {
  const Track* track = nullptr;
  for (const Track& t : plan.tracks) {
    if (t.kind == "video" && t.action == "transcode" && t.keep_up.size() >= 2) {
      track = &t;
      break;
    }
  }
  if (!track) return std::nullopt;
  quillmere::Result<std::string> when = store_->WhenTooSlow(ctx);
  if (!when) {
    log_.Warn(ctx, "playback: conversion setting unread, best quality kept", logging::Err(when.error()));
    return std::nullopt;
  }
  if (*when != "never_pause") return std::nullopt;
  return transcoding::KeepUp{.rungs = track->keep_up};
}

transcoding::Follow Service::FollowOf(const catalog::Arrival& a) const {
  transcoding::Follow f;
  f.total = a.total;
  // The function may be called long after this method returns, so it copies the lookup and the
  // file id and does not refer to the service. Without a lookup the arrival counts as over. A
  // failed lookup counts as not over, so an error does not end the wait early.
  f.over = [arrival = arrival_, file = a.file_id]() -> bool {
    if (!arrival) return true;
    quillmere::Result<std::optional<catalog::Arrival>> got = arrival(Context(), file);
    return got && !got->has_value();
  };
  return f;
}

// Turns a runner's failure into what the client gets. The order matters: typed conversion errors
// and cancellations pass unchanged, before the catch-all would log them as failures and replace
// them.
quillmere::Error Service::RunError(const quillmere::Error& err) {
  if (As<transcoding::Error>(err) != nullptr) return err;
  if (Is(err, kCanceled) || Is(err, kDeadlineExceeded)) return err;
  if (Is(err, transcoding::kErrUnreadable)) {
    log_.Info("file not converted: unreadable", logging::Err(err));
    return kErrMediaUnreadable;
  }
  log_.Warn("conversion failed", logging::Err(err));
  return kErrTranscodeFailed;
}

// Allows an account two live conversions, counting the one about to start. With two already held,
// the first one listed for this device is stopped to make room; if both belong to other devices,
// the request is refused.
Status Service::MakeRoom(const Context& ctx, Time now, const std::optional<id::ID>& follows,
                         const identity::Principal& p) {
  std::vector<HeldConversion> held = TRY(store_->LiveConversions(ctx, p.account_id, now - kIdle));
  if (follows && !p.device_id.IsZero()) {
    // The session being replaced is not counted, but only if it runs on this same device; naming a
    // session of another device frees nothing.
    std::erase_if(held, [&](const HeldConversion& h) { return h.session_id == *follows && h.device_id == p.device_id; });
  }
  if (held.size() < 2) return Ok();
  for (const HeldConversion& h : held) {
    // Conversions without a device match a caller without one, so such clients replace their own
    // kind.
    if (h.device_id == p.device_id || (!h.device_id && p.device_id.IsZero())) return Stop(ctx, p, h.session_id);
  }
  return Fail(kErrRoomExhausted);
}

// For clean-up where the caller already has its own outcome to report: the end is written even
// after the request is cancelled, and a failure to write it is dropped.
void Service::EndQuietly(const Context& ctx, const Record& r, std::string_view state, std::string_view reason,
                         Time now) {
  (void)store_->End(WithoutCancel(ctx), r, state, reason, now);
}

// The gate for requests that carry only a token. It verifies the token, loads the file facts and
// applies the idle limit. The session id is filled in as soon as the token holds, so it may be set
// even when the call then fails.
quillmere::Result<FileRef> Service::CheckMedia(const Context& ctx, std::string_view token, Time now,
                                              id::ID& session, bool need_runner) {
  quillmere::Result<id::ID> sid = signer_->Verify(token, now);
  if (!sid) return Fail(kErrBadToken);
  // A server that converts nothing has no outputs to serve.
  if (need_runner && !runner_) return Fail(kErrBadToken);
  session = *sid;
  // A token of a session that no longer exists looks like a forged one.
  quillmere::Result<FileRef> f = store_->File(ctx, session);
  if (!f) {
    // If the request itself was cancelled, the store's error says nothing about the session, so it
    // is passed on and not turned into a bad token.
    if (ctx.Done()) return Fail(f.error());
    return Fail(kErrBadToken);
  }
  if (f->ended || now - f->last_activity > kIdle) return Fail(EndedError(session));
  return f;
}

// Opens the file behind a token for direct play; sessions that convert are turned away. An offline
// disk is checked before a missing file, so that an unplugged share is not reported as a deleted
// file.
quillmere::Result<MediaFile> Service::OpenFile(const Context& ctx, std::string_view token) {
  Time now = Clock();
  id::ID session;
  FileRef f = TRY(CheckMedia(ctx, token, now, session));
  if (!f.online) return Fail(kErrStorageOffline);
  if (!f.present) return Fail(kErrMediaUnavailable);
  Record r = TRY(store_->Get(ctx, session));
  if (r.mode != kDirectPlay) return Fail(kErrMediaUnavailable);

  MediaFile m;
  m.content_type = ContentTypeOf(r.plan.delivery.container);
  // A linked file has no local descriptor: its size, time and tag come from the record, and only
  // the body is set.
  if (Federated(f.root)) {
    // The holding server's file, read by ranges through the link.
    m.body = TRY(remote_->OpenFile(ctx, session, f.size));
    (void)store_->Touch(ctx, session, now);
    m.size = f.size;
    m.mod_time = FromUnixMilli(f.mtime);
    m.etag = MediaETag(r.file_id, f.size, f.mtime);
    return m;
  }
  quillmere::Result<storage::Root> root = storage::OpenRoot(f.root);
  if (!root) return Fail(kErrStorageOffline);
  quillmere::Result<storage::File> opened = root->Open(f.rel_path);
  (void)root->Close();
  if (!opened) return Fail(kErrMediaUnavailable);
  (void)store_->Touch(ctx, session, now);

  m.file = std::make_unique<storage::File>(std::move(*opened));
  int64_t size = f.size, mtime = f.mtime;
  struct stat st {};
  // The opened file's own size and time replace the recorded ones, so the length and tag describe
  // the bytes actually served even if the file changed since it was catalogued. If the call fails,
  // the recorded values stand.
  if (::fstat(m.file->Fd(), &st) == 0) {
    size = static_cast<int64_t>(st.st_size);
    // Whole seconds become milliseconds and the nanoseconds are cut to match: 5 s and 250000000 ns
    // give 5250.
    mtime = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
  }
  m.size = size;
  m.mod_time = FromUnixMilli(mtime);
  m.etag = MediaETag(r.file_id, size, mtime);
  // The reader works on the file owned by m. It lives on the heap, so it stays where it is when m
  // is returned.
  readahead::Reader reader = read_ahead_.Track(session.String(), f.root, *m.file);
  // The body is set only when the reader is followed; otherwise the caller gets the plain file
  // alone.
  if (reader.Followed()) m.body = std::make_unique<TrackedBody>(std::move(reader));
  return m;
}

}  // namespace quillmere::playback
