// What administrators see and do: the live list (sessions and listenings), stopping any
// of them, the sessions of an account ended at once, the recorded events and the history
// of ended sessions with its retention; and the registry of songs played on demand.
#include <algorithm>

#include "base/base64.h"
#include "base/format.h"
#include "events/bus.h"
#include "playback/service.h"

namespace quillmere::playback {

const quillmere::Error kErrMalformedCursor = NewError("bad_request", 400, "malformed cursor");
const quillmere::Error kErrRetention = NewError("bad_request", 400, "retention_days must be null or between 1 and 3650");
const quillmere::Error kErrConfirmHistory =
    NewError("confirmation_required", 428, "emptying the history must be confirmed");

namespace {

// Passed to the store as a cutoff: sessions are asked for as live from five minutes before now.
constexpr Duration kIdle = minutes(5);
constexpr int kLiveLimit = 500;
// Entries of stopped_ older than this are dropped the next time an administrator stops a stored
// session.
constexpr Duration kStoppedKept = hours(24);

using ordered_json = nlohmann::ordered_json;

// An absent value becomes an explicit null, so the key is still present in the answer.
ordered_json Nullable(const std::optional<std::string>& s) { return s ? ordered_json(*s) : ordered_json(); }

ordered_json PlacedJSON(const Placed& p) {
  // Wraps the placement in an otherwise empty plan, so that it is written by the same code as in a
  // full plan and the two forms cannot drift apart.
  Plan only;
  only.placement = p;
  return ToJSON(only)["placement"];
}

// The view's keys, then the administrator's.
ordered_json Combined(const AdminSession& a) {
  // The object keeps insertion order, so the view's keys come first. A key set again below would
  // overwrite the view's value in place.
  ordered_json j = ToJSON(a.view);
  j["account"] = {{"id", id::Encode("acc", a.account_id)}, {"display_name", a.account_name}};
  j["device"] = a.device;
  j["client"] = a.client;
  // An entry without an item, such as a listening, gets an empty string here, while private,
  // artist, image, parent_id and chain are left out when they do not apply.
  j["item_id"] = a.item_id ? id::Encode("itm", *a.item_id) : std::string();
  j["title"] = a.title;
  if (a.is_private) j["private"] = true;
  if (!a.artist.empty()) j["artist"] = a.artist;
  if (!a.image.empty()) j["image"] = a.image;
  if (a.parent_id) j["parent_id"] = id::Encode("itm", *a.parent_id);
  j["episode"] = a.episode ? ToJSON(*a.episode) : ordered_json();
  j["network"] = a.network;
  ordered_json source = ordered_json::object();
  if (a.source_video) source["video"] = ToJSON(*a.source_video);
  if (a.source_audio) source["audio"] = ToJSON(*a.source_audio);
  j["source"] = std::move(source);
  ordered_json tracks = ordered_json::array();
  for (const Track& t : a.tracks) tracks.push_back(ToJSON(t));
  j["tracks"] = std::move(tracks);
  j["encoder"] = Nullable(a.encoder);
  j["transcode_speed"] = a.transcode_speed ? ordered_json(*a.transcode_speed) : ordered_json();
  if (a.chain) j["chain"] = PlacedJSON(*a.chain);
  j["started_at"] = FormatRFC3339(a.started_at);
  j["last_activity_at"] = FormatRFC3339(a.last_activity_at);
  return j;
}

// Names the encoder of the first transcoded video track, with "libx264" standing for a track that
// names none. A plan that does not transcode video gives nothing, which the history shows as null.
std::optional<std::string> EncoderOf(const Plan& plan) {
  for (const Track& t : plan.tracks) {
    if (t.kind == "video" && t.action == "transcode") return t.encoder.empty() ? "libx264" : t.encoder;
  }
  return std::nullopt;
}

}  // namespace

nlohmann::ordered_json ToJSON(const AdminSession& a) { return Combined(a); }

nlohmann::ordered_json ToJSON(const HistoryEntry& h) {
  const EndedRecord& r = h.record;
  ordered_json j;
  j["id"] = id::Encode("ses", r.id);
  j["account"] = {{"id", id::Encode("acc", r.account_id)}, {"display_name", r.account_name}};
  j["device"] = r.device;
  j["client"] = r.client;
  j["item_id"] = id::Encode("itm", r.item_id);
  j["title"] = r.title;
  if (r.is_private) j["private"] = true;
  if (r.parent_id) j["parent_id"] = id::Encode("itm", *r.parent_id);
  j["episode"] = r.episode ? ToJSON(*r.episode) : ordered_json();
  j["mode"] = r.mode;
  // Stays null when the plan has no video track, so audio-only playback differs from video that
  // was converted (false). Only the first video track decides.
  ordered_json kept;
  for (const Track& t : r.plan.tracks) {
    if (t.kind == "video") {
      kept = t.action != "transcode";
      break;
    }
  }
  j["video_kept"] = kept;
  j["state"] = r.state;
  j["end_reason"] = r.end_reason;
  ordered_json reasons = ordered_json::array();
  for (const Reason& x : r.plan.reasons) reasons.push_back({{"code", x.code}, {"track", x.track}, {"params", x.params}});
  j["reasons"] = std::move(reasons);
  j["encoder"] = Nullable(EncoderOf(r.plan));
  j["network"] = r.network;
  j["position_ms"] = r.position_ms;
  j["duration_ms"] = r.duration_ms;
  j["started_at"] = FormatRFC3339(r.started_at);
  j["ended_at"] = r.ended_at ? ordered_json(FormatRFC3339(*r.ended_at)) : ordered_json();
  return j;
}

nlohmann::ordered_json ToJSON(const HistoryPage& p) {
  ordered_json items = ordered_json::array();
  for (const HistoryEntry& h : p.items) items.push_back(ToJSON(h));
  return {{"items", std::move(items)}, {"next_cursor", Nullable(p.next_cursor)}};
}

// Gives the placement as it is now instead of as planned, since the runner may report another
// chain than the plan chose. The planned placement is returned unchanged when there is none, when
// the runner cannot place, or when the runner has nothing different to report.
std::optional<Placed> Service::ChainNow(const std::optional<Placed>& placement, const id::ID& session) {
  // The cast also gives null when runner_ itself is null, so the check below covers both cases
  // before runner_ is used.
  auto* placer = dynamic_cast<Placer*>(runner_.get());
  if (!placement || !placer) return placement;
  std::optional<transcoding::Info> info = runner_->Info(session);
  if (!info || info->chain.empty() || info->chain == placement->chain) return placement;
  Placed now = *placement;
  // The chain's name serves as the label until the loop finds a chain of that name with its own
  // label.
  now.chain = now.label = info->chain;
  for (const transcoding::ChainState& c : placer->Chains()) {
    std::string name = c.chain.kind == "processor" ? "processor" : c.chain.hardware.name;
    if (name == info->chain) now.label = c.chain.label;
  }
  return now;
}

// Does no rights check of its own, because HasLive and PublishLive call it without a principal;
// LiveSessions adds the check for administrators.
quillmere::Result<std::vector<AdminSession>> Service::LiveList(const Context& ctx) {
  Time now = Clock();
  std::vector<LiveRecord> live = TRY(store_->Live(ctx, now - kIdle, kLiveLimit));
  std::vector<AdminSession> out;
  for (const LiveRecord& r : live) {
    AdminSession a;
    a.view = BuildView(false, r);
    a.account_id = r.account_id;
    a.account_name = r.account_name;
    a.device = r.device;
    a.client = r.client;
    a.item_id = r.item_id;
    a.title = r.title;
    a.is_private = r.is_private;
    a.parent_id = r.parent_id;
    a.episode = r.episode;
    a.network = r.network;
    a.started_at = r.started_at;
    a.last_activity_at = r.last_activity;
    a.tracks = r.plan.tracks;
    a.chain = ChainNow(r.plan.placement, r.id);
    for (const Track& t : r.plan.tracks) {
      // A track whose stream is not in the record leaves the source unset. If several tracks of
      // one kind match, the last one is shown.
      auto s = r.streams.find(t.stream);
      if (t.kind == "video" && s != r.streams.end()) a.source_video = s->second;
      if (t.kind == "audio" && s != r.streams.end()) a.source_audio = s->second;
      if (t.kind == "video" && t.action == "transcode") a.encoder = t.encoder.empty() ? "libx264" : t.encoder;
    }
    // A speed of zero or less is left unset and so appears as null, not as a stalled conversion.
    if (a.view.conversion_speed > 0) a.transcode_speed = a.view.conversion_speed;
    out.push_back(std::move(a));
  }
  // Listenings live in memory and not in the store, so they are added after the stored sessions
  // and do not count towards kLiveLimit.
  std::vector<AdminSession> songs = ListenSessions(ctx, now);
  out.insert(out.end(), std::make_move_iterator(songs.begin()), std::make_move_iterator(songs.end()));
  return out;
}

quillmere::Result<std::vector<AdminSession>> Service::LiveSessions(const Context& ctx, const identity::Principal& p) {
  if (!p.IsAdmin()) return Fail(kErrAdminsOnly);
  return LiveList(ctx);
}

quillmere::Result<bool> Service::HasLive(const Context& ctx) {
  std::vector<AdminSession> live = TRY(LiveList(ctx));
  return !live.empty();
}

void Service::PublishLive(const Context& ctx, const id::ID& session) {
  if (!events_) return;
  // The event describes a change that has already happened, so it is still sent when the request
  // that caused it is cancelled.
  quillmere::Result<std::vector<AdminSession>> live = LiveList(WithoutCancel(ctx));
  // A failure is only logged: the caller's own work is done and must not fail because of a
  // notification.
  if (!live) {
    log_.Warn(ctx, "session event not sent", logging::Err(live.error()));
    return;
  }
  std::string want = id::Encode("ses", session);
  // The whole list is built and searched so that the event carries the same JSON as the live list.
  // A session that is no longer in it sends nothing.
  for (const AdminSession& a : *live) {
    if (a.view.id == want) {
      events_->Publish("sessions", "updated", ToJSON(a), events::Audience{.admins = true});
      return;
    }
  }
}

bool Service::ListenOver(const Heard& l, Time now) {
  // A song of 200 seconds is over once more than 230 seconds have passed since it started. With no
  // known duration, the listening ends after ten minutes without a new report.
  if (l.l.duration > Duration{0}) return now - (l.started + l.l.duration) > seconds(30);
  return now - l.seen > minutes(10);
}

std::vector<AdminSession> Service::ListenSessions(const Context& ctx, Time now) {
  // Entries are copied under the lock so that the device lookups below run without holding
  // listen_mu_.
  std::vector<Heard> copies;
  {
    std::lock_guard lk(listen_mu_);
    for (auto it = listens_.begin(); it != listens_.end();) {
      if (ListenOver(it->second, now)) {
        // Finished listenings are removed while reading, and erase returns the next iterator, so
        // the loop advances only in the other branch.
        it = listens_.erase(it);
      } else {
        copies.push_back(it->second);
        ++it;
      }
    }
  }
  // Naming devices is an optional ability of the store; without it the device and client stay
  // empty.
  auto* namer = dynamic_cast<DeviceNamer*>(store_.get());
  std::vector<AdminSession> out;
  for (const Heard& l : copies) {
    AdminSession a;
    a.view.id = id::Encode("ses", l.id);
    a.view.state = "playing";
    a.view.mode = std::string(kDirectPlay);
    int64_t duration_ms = std::chrono::duration_cast<std::chrono::milliseconds>(l.l.duration).count();
    a.view.duration_ms = duration_ms;
    if (duration_ms > 0) {
      // The position is estimated from the clock, since none is stored. The cap is needed because
      // a listening stays listed for up to 30 seconds past its duration.
      a.view.position_ms =
          std::min(std::chrono::duration_cast<std::chrono::milliseconds>(now - l.started).count(), duration_ms);
    }
    a.account_id = l.account;
    a.account_name = l.account_name;
    a.title = l.l.title;
    a.artist = l.l.artist;
    a.image = l.l.image;
    a.network = l.network;
    a.started_at = l.started;
    a.last_activity_at = l.seen;
    if (!l.l.codec.empty()) a.source_audio = SourceTrack{.codec = l.l.codec, .channels = l.l.channels};
    if (namer && !l.device.IsZero()) {
      // A failed lookup leaves the names empty instead of failing the whole list.
      if (quillmere::Result<DeviceNamer::Device> d = namer->DeviceOf(ctx, l.device)) {
        a.device = d->name;
        a.client = d->client;
      }
    }
    out.push_back(std::move(a));
  }
  return out;
}

quillmere::Result<bool> Service::Listen(const Context& ctx, const identity::Principal& p, const Listening& l) {
  if (p.account_id.IsZero() || l.key.empty()) return false;
  Time now = Clock();
  std::optional<id::ID> replaced;
  Heard fresh;
  {
    std::lock_guard lk(listen_mu_);
    // One listening is kept per account and device, so a new song on the same device replaces the
    // old one.
    auto key = std::make_pair(p.account_id, p.device_id);
    auto it = listens_.find(key);
    // A repeated report of the same song only refreshes the last activity and returns false. The
    // start time is kept so the position goes on counting. Once the listening is over, the same
    // song begins a new one with a new identifier.
    if (it != listens_.end() && it->second.l.key == l.key && !ListenOver(it->second, now)) {
      it->second.seen = now;
      return false;
    }
    // The old identifier is saved before the entry is overwritten, because its end is announced
    // after the lock is released.
    if (it != listens_.end()) replaced = it->second.id;
    fresh = {.id = id::New(), .account = p.account_id, .account_name = p.display_name, .device = p.device_id,
             .network = p.network.empty() ? std::string(identity::kNetworkLocal) : p.network, .l = l,
             .started = now, .seen = now};
    listens_[key] = fresh;
  }
  // Published outside the lock: PublishLive builds the live list, which takes listen_mu_ again.
  // The old song's end goes out before the new song's start.
  if (replaced) PublishEnded("completed", *replaced);
  PublishLive(ctx, fresh.id);
  return true;
}

void Service::EndListening(const id::ID& account, const id::ID& device) {
  std::optional<id::ID> ended;
  {
    std::lock_guard lk(listen_mu_);
    auto it = listens_.find(std::make_pair(account, device));
    // Without a running listening there is nothing to announce, so repeated calls are harmless.
    if (it == listens_.end()) return;
    ended = it->second.id;
    listens_.erase(it);
  }
  PublishEnded("completed", *ended);
}

Status Service::StopByAdmin(const Context& ctx, const identity::Principal& p, const id::ID& session) {
  if (!p.IsAdmin()) return Fail(kErrAdminsOnly);
  {
    // Listenings are searched first because they have no record in the store, where the lookup
    // below would not find them.
    std::lock_guard lk(listen_mu_);
    for (auto it = listens_.begin(); it != listens_.end(); ++it) {
      if (it->second.id == session) {
        listens_.erase(it);
        PublishEnded("stopped", session);
        return Ok();
      }
    }
  }
  Record r = TRY(store_->Get(ctx, session));
  Time now = Clock();
  {
    std::lock_guard lk(maps_mu_);
    // Noted before the runner is stopped and the record closed, so the mark is already in place
    // while those steps run.
    stopped_[session] = now;
    std::erase_if(stopped_, [&](const auto& e) { return now - e.second > kStoppedKept; });
  }
  // Direct play is not handed to the runner. This comes before the check for an ended record, so a
  // conversion that outlived its record is stopped too.
  if (runner_ && r.mode != kDirectPlay) runner_->Stop(session);
  // Stopping a session that has already ended succeeds without a second record or event.
  if (r.ended_at) return Ok();
  // A store failure returns here, so the end is noted and announced only once it has been saved.
  TRY(store_->End(ctx, r, "stopped", "stopped_by_admin", now));
  Note(ctx, "ended", r.position_ms, "stopped_by_admin", session);
  PublishEnded("stopped", session);
  return Ok();
}

Status Service::EndAccountWith(const Context& ctx, std::string_view reason, const id::ID& account) {
  Time now = Clock();
  std::vector<LiveRecord> live = TRY(store_->Live(ctx, now - kIdle, kLiveLimit));
  for (const LiveRecord& r : live) {
    if (r.account_id != account) continue;
    // The conversion is stopped before the record is closed, and the end is announced only after
    // the store has accepted it.
    if (runner_ && r.mode != kDirectPlay) runner_->Stop(r.id);
    TRY(store_->End(ctx, r, "stopped", reason, now));
    PublishEnded("stopped", r.id);
  }
  return Ok();
}

Status Service::EndAccount(const Context& ctx, const id::ID& account) {
  return EndAccountWith(ctx, "account_deleted", account);
}

Status Service::RightsChanged(const Context& ctx, const id::ID& account) {
  return EndAccountWith(ctx, "rights_withdrawn", account);
}

quillmere::Result<HistoryPage> Service::SessionHistory(const Context& ctx, const identity::Principal& p,
                                                       std::string_view cursor, int limit) {
  if (!p.IsAdmin()) return Fail(kErrAdminsOnly);
  // A limit outside 1 to 200 falls back to 50 and is not reported as an error.
  if (limit < 1 || limit > 200) limit = 50;
  std::optional<Time> start;
  std::vector<uint8_t> after;
  if (!cursor.empty()) {
    quillmere::Result<std::vector<uint8_t>> raw = DecodeBase64URL(cursor);
    if (!raw) return Fail(kErrMalformedCursor);
    // With exceptions off, bad JSON gives a discarded value, which the is_object test below
    // refuses.
    nlohmann::json j = nlohmann::json::parse(raw->begin(), raw->end(), nullptr, false);
    // Types are checked before the values are read, because get would throw on a mismatch.
    if (!j.is_object() || !j.contains("s") || !j["s"].is_number_integer() || !j.contains("i") || !j["i"].is_string()) {
      return Fail(kErrMalformedCursor);
    }
    quillmere::Result<std::vector<uint8_t>> i = DecodeBase64(j["i"].get<std::string>());
    // The identifier must be exactly 16 bytes after decoding; anything else is refused before it
    // reaches the store.
    if (!i || i->size() != 16) return Fail(kErrMalformedCursor);
    start = FromUnixMilli(j["s"].get<int64_t>());
    after = std::move(*i);
  }
  // One row more than the page holds is requested: with a limit of 50, a 51st row shows that
  // another page exists without a separate count.
  std::vector<EndedRecord> rows = TRY(store_->Ended(ctx, start, after, limit + 1));
  HistoryPage page;
  if (static_cast<int>(rows.size()) > limit) {
    rows.resize(static_cast<size_t>(limit));
    const EndedRecord& last = rows.back();
    // The cursor is the start time in milliseconds and the identifier of the last row shown, not
    // of the extra one. It must be built before the loop below moves the rows away.
    nlohmann::ordered_json c = {{"s", UnixMilli(last.started_at)}, {"i", EncodeBase64(last.id.Raw())}};
    page.next_cursor = EncodeBase64URL(c.dump());
  }
  for (EndedRecord& r : rows) page.items.push_back(HistoryEntry{std::move(r)});
  return page;
}

quillmere::Result<std::vector<SessionEvent>> Service::SessionEvents(const Context& ctx, const identity::Principal& p,
                                                                    const id::ID& session) {
  if (!p.IsAdmin()) return Fail(kErrAdminsOnly);
  // The record is read only for its error, so an unknown session fails instead of looking like one
  // without events.
  TRY(store_->Get(ctx, session));
  return store_->Events(ctx, session);
}

quillmere::Result<std::optional<int>> Service::HistorySettings(const Context& ctx, const identity::Principal& p) {
  if (!p.IsAdmin()) return Fail(kErrAdminsOnly);
  return store_->HistoryRetention(ctx);
}

quillmere::Result<std::optional<int>> Service::SetHistorySettings(const Context& ctx, const identity::Principal& p,
                                                                  std::optional<int> days) {
  if (!p.IsAdmin()) return Fail(kErrAdminsOnly);
  // No value is accepted and turns the retention off; a number must lie between 1 and 3650.
  if (days && (*days < 1 || *days > 3650)) return Fail(kErrRetention);
  TRY(store_->SetHistoryRetention(ctx, days, p.account_id, Clock()));
  // The setting is saved first because PurgeHistory reads it back from the store. A shorter
  // retention therefore takes effect at once.
  TRY(PurgeHistory(ctx));
  return days;
}

quillmere::Result<int64_t> Service::PurgeHistory(const Context& ctx) {
  std::optional<int> days = TRY(store_->HistoryRetention(ctx));
  // Without a retention nothing is deleted, and the count is 0.
  if (!days) return 0;
  // A retention of 30 days puts the cutoff 720 hours before now.
  return store_->DeleteEnded(ctx, Clock() - hours(24) * *days);
}

quillmere::Result<int64_t> Service::EmptyHistory(const Context& ctx, std::string_view confirmation,
                                                 const identity::Principal& p) {
  if (!p.IsAdmin()) return Fail(kErrAdminsOnly);
  // The confirmation must be exactly this word, and the test comes before anything is deleted.
  if (confirmation != "history") return Fail(kErrConfirmHistory);
  // Passing no cutoff removes ended sessions regardless of age, unlike PurgeHistory.
  int64_t n = TRY(store_->DeleteEnded(ctx, std::nullopt));
  log_.Info(ctx, "playback history emptied", logging::String("by", id::Encode("acc", p.account_id)),
            logging::Int64("sessions", n));
  return n;
}

}  // namespace quillmere::playback
