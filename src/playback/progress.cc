// Progress reports of players, and the sessions nobody reports for: idle expiry and the
// conversions of the previous run.
#include <algorithm>

#include "base/strings.h"
#include "playback/service.h"

namespace quillmere::playback {

namespace {

// ProgressAdvice, ExpireIdle and Diagnose all measure against this limit, and service.cc holds a
// constant of the same name and length for tokens, views and conversion counts. Change both
// together, or a session could be refused here while its media is still served.
constexpr Duration kIdle = minutes(5);
// While the state stays "playing", a report asks the store to save only this long after the last
// save.
constexpr Duration kSaveEvery = seconds(10);
// How far ahead of the server's clock a player's clock is believed.
constexpr Duration kClockSkew = minutes(2);

// Rounds down to the whole millisecond, so that the time handed to the store carries no finer
// fraction.
Time TruncMillis(Time t) {
  return Time(std::chrono::duration_cast<Duration>(std::chrono::floor<std::chrono::milliseconds>(t.time_since_epoch())));
}

// A closed list: any other code makes ProgressAdvice refuse the whole report, not just its error
// part.
bool KnownCode(std::string_view c) {
  return c == "decoder_failed" || c == "audio_failed" || c == "no_picture" || c == "player_error";
}

}  // namespace

// Builds the one-line text kept with a "client_error" event. It counts decoded characters, not
// bytes, so 200 two-byte characters keep 400 bytes. Control characters, line breaks included, each
// become a space; a detail that is blank after trimming leaves the code alone.
std::string ClientError::DetailText() const {
  std::string_view trimmed = strings::TrimSpace(detail);
  std::string text;
  size_t runes = 0;
  for (size_t i = 0; i < trimmed.size() && runes < 200;) {
    strings::Rune r = strings::DecodeRune(trimmed.substr(i));
    if (r.rune <= 0x1F || (r.rune >= 0x7F && r.rune <= 0x9F)) {
      text += ' ';
    } else {
      text.append(trimmed.substr(i, r.size));
    }
    i += r.size;
    ++runes;
  }
  return text.empty() ? code : code + ": " + text;
}

// Keys are written only when there is something to say, so an uneventful report is answered with
// an empty object.
nlohmann::ordered_json ToJSON(const ProgressReply& r) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  if (r.adapt) j["adapt"] = ToJSON(*r.adapt);
  if (r.server_behind) j["server_behind"] = true;
  if (r.lowered) j["lowered"] = ToJSON(*r.lowered);
  return j;
}

// Keeps the last lowered size of each session in lowered_, so that repeated reports of one size
// leave a single event. The lock covers only the map; the event and the log line are written after
// it is released. Stop and ExpireIdle drop the entry.
void Service::NoteLowered(const Context& ctx, int64_t position_ms, const std::optional<playback::Lowered>& lowered,
                          const id::ID& session) {
  if (!lowered) return;
  {
    std::lock_guard lk(maps_mu_);
    auto it = lowered_.find(session);
    // Only the height is compared: reports at 720, 720 and 480 write two events, not three.
    if (it != lowered_.end() && it->second.height == lowered->height) return;
    lowered_[session] = *lowered;
  }
  Note(ctx, "lowered", position_ms, std::to_string(lowered->width) + "x" + std::to_string(lowered->height), session);
  log_.Info(ctx, "playback: never pause lowered the size", logging::String("session", session.String()),
            logging::Int("width", lowered->width), logging::Int("height", lowered->height),
            logging::Int64("position_ms", position_ms));
}

// Takes one player report through checks, storage, the linked server, the runner and the doctor,
// then asks the adaptor for quality advice. A failed check, or a store that refuses the update,
// ends it before anything later is told.
quillmere::Result<ProgressReply> Service::ProgressAdvice(const Context& ctx, const identity::Principal& p,
                                                         const id::ID& session, const ProgressEvent& ev) {
  // An unset event time is refused, but a missing buffer figure is not, and neither is a
  // throughput of 0.
  if (ev.position_ms < 0 || ev.seq < 0 || ev.throughput_bps < 0 || ev.client_event_at == Time{} ||
      (ev.buffer_ms && *ev.buffer_ms < 0) ||
      (ev.state != "playing" && ev.state != "paused" && ev.state != "buffering") ||
      (ev.error && !KnownCode(ev.error->code))) {
    return Fail(kErrBadPosition);
  }
  Record r = TRY(Own(ctx, p, session));
  Time now = TruncMillis(Clock());
  // Exactly five minutes of silence still passes; only more than that counts as ended, even if
  // ExpireIdle has not run yet.
  if (r.ended_at || now - r.last_activity > kIdle) return Fail(EndedError(session));

  // Buffering is stored as playing; the events, the doctor and the adaptor still see the state as
  // reported.
  std::string stored = ev.state == "buffering" ? "playing" : ev.state;
  int64_t pos = r.duration_ms > 0 ? std::min(ev.position_ms, r.duration_ms) : ev.position_ms;
  // Ninety percent counts as watched: with a duration of 6000000 ms that is 5400000 ms. An unknown
  // duration (0) neither caps the position nor completes.
  bool completed = r.duration_ms > 0 && static_cast<double>(pos) >= 0.9 * static_cast<double>(r.duration_ms);
  bool completes = completed && !r.completed;
  // A playing report four seconds after the last save, with no change of state and no completion,
  // still reaches the store but with save off.
  bool save = stored != r.state || stored == "paused" || now - r.progress_saved_at >= kSaveEvery || completes;
  bool history = completes;
  if (save) TRY(CheckRights(ctx, p, r));
  // This comes after the rights check, so a principal with a peer is still checked, though nothing
  // is saved for it and PublishLive is skipped below.
  if (!p.peer.empty()) save = history = false;
  // A player whose clock runs far ahead would otherwise pin the account's resume point: a
  // saved point is replaced only by a report that is not older.
  Time client_at = std::min(ev.client_event_at, now + kClockSkew);
  // With the server at 12:00 and a player clock at 12:30, the time passed on is 12:02.
  Update u{.session_id = session, .position_ms = pos, .state = stored, .seq = ev.seq, .client_event_at = client_at,
           .completed = completed, .save = save, .now = now};
  TRY(store_->Progress(ctx, r, u, history));
  // A session played through a linked server reports there too.
  if (remote_) remote_->Heartbeat(session, pos, ev.state, ev.seq);
  Note(ctx, ev.state, pos, "", session);
  if (ev.error) {
    Note(ctx, "client_error", pos, ev.error->DetailText(), session);
    log_.Info(ctx, "playback: the player says it failed", logging::String("session", session.String()),
              logging::String("code", ev.error->code), logging::Int64("position_ms", pos));
  }
  ProgressReply reply;
  std::optional<transcoding::Info> live;
  if (r.mode != kDirectPlay && runner_) {
    // Not every runner takes positions; one that does not implement PositionReporter is just not
    // told.
    if (auto* reporter = dynamic_cast<PositionReporter*>(runner_.get())) {
      reporter->Report(session, milliseconds(pos), ev.state == "playing");
    }
    if (std::optional<transcoding::Info> info = runner_->Info(session)) {
      // An ended run gives no speed or progress figures, yet the size it was lowered to is still
      // reported.
      if (!info->ended) live = info;
      if (info->lowered_height > 0) reply.lowered = playback::Lowered{info->lowered_width, info->lowered_height};
      NoteLowered(ctx, pos, reply.lowered, session);
    }
  }
  // True only for a buffering player less than four seconds behind the end of the output: at 60 s,
  // output up to 63 s is behind and up to 64 s is not.
  reply.server_behind = ev.state == "buffering" && r.mode == kTranscode && live &&
                        live->produced < milliseconds(pos) + seconds(4);
  if (doc_->On()) {
    std::optional<ConversionState> conv;
    if (live) conv = ConversionState{.speed = live->speed, .produced = live->produced};
    doc_->Observe(ctx, log_, conv, now, r, ev);
  }
  if (save) PublishLive(ctx, session);
  if (!r.plan.adaptive) return reply;

  // The bitrate of the first converted video track stands for what is playing; without one, the
  // video goes out as it is and the bitrate of the media applies.
  int64_t playing = r.plan.media_bitrate;
  for (const Track& t : r.plan.tracks) {
    if (t.kind == "video" && t.action == "transcode") {
      playing = t.out_bitrate;
      break;
    }
  }
  // The value -1 marks a buffer the player did not report, since 0 means an empty one.
  Adaptor::Report rep{.playing_bps = playing, .source_bps = r.plan.media_bitrate, .limit_bps = r.plan.client_limit,
                      .active = ev.state != "paused", .buffering = ev.state == "buffering",
                      .throughput_bps = ev.throughput_bps, .buffer_ms = ev.buffer_ms.value_or(-1)};
  // The key is account, device and item, not the session, so a new session for the same item on
  // the same device reports under the same key.
  reply.adapt = adapt_.Observe(now, {p.account_id, p.device_id, r.item_id}, rep);
  if (reply.adapt) {
    log_.Info(ctx, "automatic quality: change advised", logging::String("direction", reply.adapt->direction),
              logging::String("reason", reply.adapt->reason), logging::Int64("from_bps", playing),
              logging::Int64("to_bps", reply.adapt->max_bitrate_bps),
              logging::Int64("throughput_bps", reply.adapt->throughput_bps));
  }
  return reply;
}

// Works in two passes: first it cleans up after the sessions the store has just expired, then it
// stops conversions that no longer have a live session. The result counts only the first group.
quillmere::Result<int> Service::ExpireIdle(const Context& ctx) {
  Time now = Clock();
  quillmere::Result<std::vector<id::ID>> expired = store_->ExpireIdle(ctx, now - kIdle, now);
  if (expired) {
    for (const id::ID& s : *expired) {
      {
        std::lock_guard lk(maps_mu_);
        lowered_.erase(s);
      }
      if (remote_) remote_->Ended(s);
      Note(ctx, "ended", 0, "idle", s);
      doc_->Flush(ctx, log_, s);
      PublishEnded("expired", s);
    }
  }
  if (!expired) return Fail(expired.error());
  if (runner_) {
    for (const id::ID& s : runner_->Active()) {
      quillmere::Result<Record> r = store_->Get(ctx, s);
      // Only a missing or ended session stops its run. Any other store error leaves the run alone,
      // so a passing failure does not cut off someone who is watching.
      if ((!r && Is(r.error(), kErrNotFound)) || (r && r->ended_at)) runner_->Stop(s);
    }
  }
  return static_cast<int>(expired->size());
}

// An administrator may look at any account's session; others get "not found" for a session that is
// not theirs, as if it did not exist.
quillmere::Result<Diagnosis> Service::Diagnose(const Context& ctx, const identity::Principal& p,
                                               const id::ID& session) {
  Record r = TRY(store_->Get(ctx, session));
  if (r.account_id != p.account_id && !p.IsAdmin()) return Fail(kErrNotFound);
  if (!doc_->On()) return Fail(kErrDoctorOff);
  std::vector<SessionEvent> events = TRY(store_->Events(ctx, session));
  Time now = Clock();
  bool live = !r.ended_at && now - r.last_activity <= kIdle;
  std::optional<Health> measures = doc_->Live(session);
  // Measures in memory come first, and the stored ones are read only when there are none. Both may
  // be missing, and the diagnosis is then made without measures.
  if (!measures && doc_->Store()) measures = TRY(doc_->Store()->Health(ctx, session));
  Diagnosis d = playback::Diagnose(r.plan, r.network, events, measures, now, live);
  d.session_id = id::Encode("ses", session);
  return d;
}

quillmere::Result<int> Service::Recover(const Context& ctx) { return store_->EndOrphanRuns(ctx, Clock()); }

}  // namespace quillmere::playback
