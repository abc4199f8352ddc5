// Starting a session and reading it back: planning from the catalogue's playable file, the
// room an account has for conversions, the conversion request made from a plan, and the
// rights and remote quality checked again on each read.
#include <algorithm>

#include "base/format.h"
#include "catalog/errors.h"
#include "catalog/playable.h"
#include "playback/service.h"

namespace quillmere::playback {

namespace {

// Cuts to whole milliseconds, the precision the store keeps, so that the times in hand equal those
// read back later: 12.3459 s becomes 12.345 s.
Time TruncMillis(Time t) {
  return Time(std::chrono::duration_cast<Duration>(std::chrono::floor<std::chrono::milliseconds>(t.time_since_epoch())));
}

int64_t DurationMs(const catalog::Playable& p) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(p.duration).count();
}

}  // namespace

// What PlanAll hands on. When candidates is not empty, plan equals the first candidate's plan.
struct Service::Planned {
  Plan plan;
  catalog::Playable playable;
  std::vector<Candidate> candidates;
};

// Works out the plan without starting or storing anything. A given playable is moved from, so the
// caller must go on with the one in the result; without it the file is looked up for p.
quillmere::Result<Service::Planned> Service::PlanAll(const Context& ctx, const identity::Principal& p,
                                                     const Request& r, catalog::Playable* given) {
  catalog::Playable playable = given ? std::move(*given) : TRY(media_(ctx, p, r.item_id, r.version_id));
  DecideInput in;
  in.streams = playable.streams;
  for (const catalog::Sidecar& s : playable.sidecars) {
    in.streams.push_back(s.stream);
    in.external[static_cast<int>(s.stream.index)] = s.Ref();
  }
  bool local = runner_ != nullptr;
  // A runner that also relays linked servers' sessions may have no engine of its own.
  if (auto* engine = dynamic_cast<LocalEngine*>(runner_.get())) local = engine->HasLocal();
  bool can_video = runner_ ? runner_->CanEncodeVideo() : false;
  transcoding::Hardware hw = runner_ ? runner_->Hardware() : transcoding::Hardware{};
  if (!r.audio_track_id.empty()) {
    std::optional<int64_t> a = catalog::ParseTrackID(playable.streams, "audio", r.audio_track_id);
    if (!a) return Fail(kErrUnknownTrack);
    in.audio = static_cast<int>(*a);
  }
  if (r.subtitle_track_id && !r.subtitle_track_id->empty()) {
    // Looked up among the file's own streams and the sidecars, so an external subtitle can be
    // chosen; the audio lookup sees only the file's own.
    std::optional<int64_t> s = catalog::ParseTrackID(in.streams, "subtitle", *r.subtitle_track_id);
    if (!s) return Fail(kErrUnknownTrack);
    in.subtitle = static_cast<int>(*s);
  }
  if (int h = QualityHeight(r.quality); h > 0) {
    in.limit_height = h;
    in.limit_source = "quality";
  }
  // For a remote principal the lower of the two limits wins and names its source: 1080 asked under
  // a policy of 720 gives 720 and "policy", while 480 asked stays 480 and "quality". Equal limits
  // keep "quality".
  if (p.network == identity::kNetworkRemote) {
    int g = QualityHeight(p.policy.remote_max_quality);
    if (g > 0 && (in.limit_height == 0 || g < in.limit_height)) {
      in.limit_height = g;
      in.limit_source = "policy";
    }
  }
  in.container = playable.container;
  in.bit_rate = playable.bit_rate;
  in.client = r.client;
  in.voice_boost = voice_boost_ ? voice_boost_(ctx, p) : false;
  in.arriving = playable.arrival.has_value();
  in.allow_experimental = allow_experimental_;
  in.can_transcode = local;
  in.can_encode_video = can_video;
  in.hardware = std::move(hw);
  in.can_extract = subtitles_ != nullptr && !in.arriving;
  Planned out;
  out.plan = Decide(in);
  out.candidates = PlaceAll(in, out.plan);
  if (!out.candidates.empty()) out.plan = out.candidates.front().plan;
  out.playable = std::move(playable);
  return out;
}

quillmere::Result<Plan> Service::Preview(const Context& ctx, const identity::Principal& p, const Request& r) {
  Planned planned = TRY(PlanAll(ctx, p, r));
  const Plan& plan = planned.plan;
  auto* placer = dynamic_cast<Placer*>(runner_.get());
  // Nothing is started here, but hardware is woken so that a Start that follows can find it awake.
  // A placed plan wakes its own chain. Otherwise the waker is called only for a video conversion
  // that decodes in hardware or names an encoder other than libx264.
  if (placer && plan.placement) {
    placer->WakeChain(plan.placement->chain);
  } else if (auto* waker = dynamic_cast<Waker*>(runner_.get())) {
    for (const Track& t : plan.tracks) {
      if (t.kind == "video" && t.action == "transcode" &&
          (t.hw_decode || (!t.encoder.empty() && t.encoder != "libx264"))) {
        waker->Wake();
        break;
      }
    }
  }
  return plan;
}

quillmere::Result<View> Service::Start(const Context& ctx, const identity::Principal& p, const Request& r) {
  std::optional<catalog::Playable> found;
  if (remote_) {
    // The owner is known only from the file's source, so the file is looked up before planning;
    // PlanAll then receives it and does not look it up again.
    found = TRY(media_(ctx, p, r.item_id, r.version_id));
    if (remote_->Owns(found->source_root)) return StartRemote(ctx, p, r, *found);
  }
  Planned planned = TRY(PlanAll(ctx, p, r, found ? &*found : nullptr));
  Plan plan = std::move(planned.plan);
  const catalog::Playable& playable = planned.playable;
  if (!plan.blocked.empty()) return Fail(quillmere::Error::Make(NeedsEngine(std::move(plan))));
  Time now = TruncMillis(Clock());
  if (r.quality == "auto") {
    bool video = std::any_of(playable.streams.begin(), playable.streams.end(),
                             [](const Stream& s) { return s.kind == "video"; });
    if (video) {
      plan.adaptive = true;
      plan.media_bitrate = playable.bit_rate;
      plan.client_limit = r.client.max_bitrate;
      plan.adapted = adapt_.Started(now, {p.account_id, p.device_id, r.item_id});
    }
  }
  // unlock stays empty until the account is locked. release refers to it and must be declared
  // after it, so that it is destroyed first; it then frees the lock on every return below,
  // including those made by TRY.
  std::function<void()> unlock;
  struct Unlock {
    std::function<void()>& f;
    ~Unlock() {
      if (f) f();
    }
  } release{unlock};
  if (plan.mode != kDirectPlay && p.peer.empty()) {
    // Held until Start returns, so that two starts of one account cannot both pass the room check
    // before either session is recorded. Direct play converts nothing and skips this, as do
    // requests with a peer set.
    unlock = LockAccount(p.account_id);
    TRY(MakeRoom(ctx, now, r.follows, p));
  }
  int64_t duration_ms = DurationMs(playable);
  // Keeps the start inside the file: for a duration of 40000, a request for 50000 gives 40000 and
  // -5 gives 0. A negative duration counts as 0 and so forces 0.
  int64_t pos = std::clamp<int64_t>(r.start_position_ms, 0, std::max<int64_t>(duration_ms, 0));
  if (playable.arrival) {
    int64_t reachable = ReachableMs(*playable.arrival, duration_ms);
    if (reachable < pos) {
      plan.reasons.push_back(NotArrivedYet(reachable));
      pos = reachable;
    }
  }
  Record rec;
  rec.id = id::New();
  rec.account_id = p.account_id;
  rec.item_id = playable.item_id;
  rec.version_id = playable.version_id;
  rec.file_id = playable.file_id;
  rec.mode = plan.mode;
  rec.plan = plan;
  rec.state = "ready";
  rec.network = p.network.empty() ? std::string(identity::kNetworkLocal) : p.network;
  rec.position_ms = pos;
  rec.duration_ms = duration_ms;
  rec.started_at = rec.last_activity = now;
  if (!p.device_id.IsZero()) rec.device_id = p.device_id;
  // The device stops counting as listening to music.
  EndListening(p.account_id, p.device_id);

  // The two paths store at different times. Here the record comes first, and a run that fails
  // below is ended through it; a placed run is stored only after a chain has taken it, because
  // that chain decides the final plan.
  if (plan.mode == kDirectPlay || planned.candidates.empty()) {
    TRY(store_->Create(ctx, rec));
  } else {
    TRY(StartPlaced(ctx, rec, planned.candidates, playable));
  }
  if (rec.mode != kDirectPlay && planned.candidates.empty()) {
    transcoding::Spec spec = SpecOf(playable.source_root, playable.rel_path, pos, rec.plan);
    spec.keep_up = KeepUpOf(ctx, rec.plan);
    if (playable.arrival) spec.follow = FollowOf(*playable.arrival);
    if (Status st = runner_->Start(ctx, rec.id, spec); !st) {
      // With position 0 and no completion, the store's End saves no resume point, so a failed
      // start leaves the earlier one as it was.
      rec.position_ms = 0;
      EndQuietly(ctx, rec, "failed", "conversion_failed", now);
      return Fail(RunError(st.error()));
    }
  }
  Note(ctx, "started", pos, rec.mode, rec.id);
  NoteFallback(ctx, pos, rec.id);
  PublishLive(ctx, rec.id);
  return BuildView(true, rec);
}

// The holding server decides and converts: no account lock, no room rule, no local plan.
quillmere::Result<View> Service::StartRemote(const Context& ctx, const identity::Principal& p, const Request& r,
                                             const catalog::Playable& playable) {
  const Time now = TruncMillis(Clock());
  const id::ID session = id::New();
  const int64_t duration_ms = DurationMs(playable);
  Request asked = r;
  asked.start_position_ms = std::clamp<int64_t>(r.start_position_ms, 0, std::max<int64_t>(duration_ms, 0));
  Plan plan = TRY(remote_->Begin(ctx, p, session, playable, asked));
  Record rec;
  rec.id = session;
  rec.account_id = p.account_id;
  rec.item_id = playable.item_id;
  rec.version_id = playable.version_id;
  rec.file_id = playable.file_id;
  rec.mode = plan.mode;
  rec.plan = std::move(plan);
  rec.state = "ready";
  rec.network = p.network.empty() ? std::string(identity::kNetworkLocal) : p.network;
  rec.position_ms = asked.start_position_ms;
  rec.duration_ms = duration_ms;
  rec.started_at = rec.last_activity = now;
  if (!p.device_id.IsZero()) rec.device_id = p.device_id;
  EndListening(p.account_id, p.device_id);
  if (Status st = store_->Create(ctx, rec); !st) {
    // The holding server's session is released.
    remote_->Ended(session);
    return Fail(st.error());
  }
  Note(ctx, "started", rec.position_ms, rec.mode, session);
  PublishLive(ctx, session);
  return BuildView(true, rec);
}

// Tries the candidates in order and records the plan of the one that started. candidates must not
// be empty and runner_ must implement Placer, since the cast below is not tested.
Status Service::StartPlaced(const Context& ctx, Record& rec, const std::vector<Candidate>& candidates,
                            const catalog::Playable& playable) {
  std::vector<transcoding::Spec> specs;
  for (const Candidate& c : candidates) {
    transcoding::Spec s = SpecOf(playable.source_root, playable.rel_path, rec.position_ms, c.plan);
    if (playable.arrival) s.follow = FollowOf(*playable.arrival);
    specs.push_back(std::move(s));
  }
  auto* placer = dynamic_cast<Placer*>(runner_.get());
  auto [i, err] = placer->StartFirst(ctx, rec.id, specs);
  if (err) {
    rec.position_ms = 0;
    // The failed attempt is stored and closed at once, so it remains on record; if it cannot be
    // stored there is nothing to close.
    if (store_->Create(ctx, rec)) EndQuietly(ctx, rec, "failed", "conversion_failed", rec.started_at);
    log_.Info(ctx, "transcoding: no chain had room", logging::String("session", rec.id.String()),
              logging::Int("candidates", static_cast<int64_t>(candidates.size())), logging::Err(err));
    return Fail(RunError(err));
  }
  const Candidate& chosen = candidates[static_cast<size_t>(i)];
  rec.plan = chosen.plan;
  rec.mode = chosen.plan.mode;
  // The listed reasons explain a first choice. When a later candidate started, i = 1 for instance,
  // such a reason no longer fits and becomes "best_chain_full"; reasons not in the list are kept.
  if (i > 0 && rec.plan.placement) {
    static constexpr std::string_view kFirstChoice[] = {"only_chain", "best_picture", "preferred", "awake",
                                                        "least_loaded"};
    std::string& reason = rec.plan.placement->reason;
    if (std::find(std::begin(kFirstChoice), std::end(kFirstChoice), reason) != std::end(kFirstChoice)) {
      reason = "best_chain_full";
    }
  }
  if (const std::optional<Placed>& pl = rec.plan.placement) {
    log_.Info(ctx, "transcoding: placed", logging::String("session", rec.id.String()), logging::String("chain", pl->chain),
              logging::String("label", pl->label), logging::Bool("hybrid", pl->hybrid),
              logging::String("reason", pl->reason), logging::Int("tried", i + 1), logging::Float("load", pl->load),
              logging::Int64("memory_mb", pl->memory >> 20), logging::String("chains", ChainsLine(candidates)));
  }
  if (Status st = store_->Create(ctx, rec); !st) {
    // The run is already going; with no stored session to refer to it, it has to be stopped here.
    runner_->Stop(rec.id);
    return st;
  }
  return Ok();
}

Status Service::CheckRights(const Context& ctx, const identity::Principal& p, Record& r) {
  quillmere::Result<catalog::Playable> got = media_(ctx, p, r.item_id, r.version_id);
  // Only a file that p can no longer find counts as withdrawn. Other lookup errors let the session
  // go on, so a passing failure does not stop playback.
  if (got || !Is(got.error(), catalog::kErrNotFound)) return Ok();
  if (!r.ended_at) {
    if (runner_ && r.mode != kDirectPlay) runner_->Stop(r.id);
    TRY(store_->End(ctx, r, "stopped", "rights_withdrawn", Clock()));
    Note(ctx, "ended", r.position_ms, "rights_withdrawn", r.id);
    PublishEnded("stopped", r.id);
  }
  return Fail(kErrNotFound);
}

// Applies the cap in force now to a plan made earlier, so lowering it stops a running session at
// its next read. Without an output height, the larger of the first video track's two heights
// counts; without video the height stays 0 and passes. Against a cap of 720, 1080 ends the session
// and 720 does not.
Status Service::CheckRemoteCap(const Context& ctx, const identity::Principal& p, Record& r) {
  if (p.network != identity::kNetworkRemote || r.ended_at) return Ok();
  int cap = QualityHeight(p.policy.remote_max_quality);
  if (cap == 0) return Ok();
  int height = 0;
  if (r.plan.output && r.plan.output->height > 0) {
    height = r.plan.output->height;
  } else {
    for (const Track& t : r.plan.tracks) {
      if (t.kind == "video") {
        height = std::max(t.out_height, t.in_height);
        break;
      }
    }
  }
  if (cap >= height) return Ok();
  if (runner_ && r.mode != kDirectPlay) runner_->Stop(r.id);
  TRY(store_->End(ctx, r, "stopped", "remote_quality_cap", Clock()));
  Note(ctx, "ended", r.position_ms, "remote_quality_cap", r.id);
  PublishEnded("stopped", r.id);
  return Fail(kErrSessionEnded);
}

// Reading a session can end it. Ownership comes first, then the stop mark, and only then the two
// checks that may write, so a session marked as stopped is answered before they can end it again.
quillmere::Result<View> Service::Get(const Context& ctx, const identity::Principal& p, const id::ID& session) {
  Record r = TRY(Own(ctx, p, session));
  if (Stopped(session)) return Fail(kErrSessionStopped);
  TRY(CheckRights(ctx, p, r));
  TRY(CheckRemoteCap(ctx, p, r));
  return BuildView(true, r);
}

}  // namespace quillmere::playback
