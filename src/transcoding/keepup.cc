// Keep-up: a conversion that falls behind real time is lowered to a smaller size of its
// ladder, inside the running engine when it can be resized there, else by stepping down:
// the run is stopped at its last whole segment and a continuation part goes on at the
// smaller size. The manager then serves one joined playlist of every part.
#include <algorithm>
#include <chrono>
#include <cmath>

#include "base/format.h"
#include "base/path.h"
#include "storage/sharedfile/sharedfile.h"
#include "transcoding/entry.h"
#include "transcoding/fmp4.h"
#include "transcoding/manager.h"

namespace quillmere::transcoding {

namespace {

// Must not be shorter than kStrictSpan, or the measured span might stay too short for the stricter
// test in Behind.
constexpr Duration kWindow = seconds(20);
constexpr Duration kShortestSpan = seconds(10);
constexpr Duration kStrictSpan = seconds(20);
constexpr double kBehindShort = 0.8;
constexpr double kBehindStrict = 0.97;
constexpr double kAimedSpeed = 1.15;
constexpr double kGoodForecast = 1.0;
constexpr double kDeficitShare = 0.5;
// The share of the top rung's cost that RungCost assumes does not shrink with the picture.
constexpr double kFixedShare = 0.35;
constexpr Duration kPartLook = milliseconds(20);

double Round2(double v) { return std::round(v * 100) / 100; }

std::string SizeOf(const Spec& s, int i) {
  const Rung& r = s.keep_up->rungs[size_t(i)];
  return Sprintf("%dx%d", r.width, r.height);
}

// The request of a continuation part: the request at a rung, from the cut on.
Spec Continuation(const Spec& spec, int rung, Duration at, const Part& part) {
  Spec s = WithRung(spec, rung);
  s.seek = at;
  s.part = part;
  return s;
}

}  // namespace

// An unusable index or a request without an encode or ladder comes back unchanged. The ladder
// itself is kept in the result, so rung numbers stay valid across repeated lowering.
Spec WithRung(const Spec& req, int i) {
  if (!req.encode || !req.keep_up || i < 0 || size_t(i) >= req.keep_up->rungs.size()) return req;
  Spec s = req;
  const Rung& r = req.keep_up->rungs[size_t(i)];
  s.encode->width = r.width;
  s.encode->height = r.height;
  s.encode->bitrate = r.bitrate;
  return s;
}

// --- The speed meter and the ladder ---

void SpeedMeter::Add(Time now, Duration pos) {
  // A clock that did not advance or a position that went back would give a meaningless speed, so
  // measuring starts again from this sample.
  if (!samples.empty() && (now <= samples.back().at || pos < samples.back().pos)) samples.clear();
  samples.push_back({now, pos});
  // Finds the newest sample at least 20 s old and drops those before it. With samples at 0, 5, 10,
  // 15, 21 and 26 s, the one at 5 s becomes the first and the span is 21 s.
  for (size_t i = samples.size(); i-- > 0;) {
    if (now - samples[i].at >= kWindow) {
      samples.erase(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(i));
      break;
    }
  }
}

// Only the two ends of the window count: 16 s of media made in 20 s give 0.8. With no usable span
// the answer is 0 and 0, which Behind rejects because the span is too short.
std::pair<Duration, double> SpeedMeter::Speed() const {
  if (samples.size() < 2) return {Duration{0}, 0};
  const Duration span = samples.back().at - samples.front().at;
  if (span <= Duration{0}) return {Duration{0}, 0};
  const double made = static_cast<double>((samples.back().pos - samples.front().pos).count());
  return {span, made / static_cast<double>(span.count())};
}

double RungCost(const std::vector<Rung>& rungs, int i) {
  const Rung& r = rungs[size_t(i)];
  const Rung& top = rungs.front();
  // Given costs are used only when both rungs have one, so that a ratio never mixes them with the
  // estimate below.
  if (r.cost > 0 && top.cost > 0) return r.cost / top.cost;
  const double a0 = double(top.width) * double(top.height);
  if (a0 <= 0) return 1;
  // One part of the cost is fixed and the rest follows the area: 1280x720 under a 1920x1080 top
  // gives 0.444 * 0.65 + 0.35, about 0.64.
  return double(r.width) * double(r.height) * (1 - kFixedShare) / a0 + kFixedShare;
}

// Takes the first later rung expected to reach kAimedSpeed, which relies on the ladder running
// from large to small. At speed 0.8 on the top rung, a rung of cost 0.64 promises 1.25 and is
// taken. If none gets there the last rung is the answer; -1 means there is none below cur.
int PickRung(const std::vector<Rung>& rungs, int cur, double speed) {
  const int n = static_cast<int>(rungs.size());
  if (cur + 1 >= n) return -1;
  const double here = RungCost(rungs, cur);
  for (int i = cur + 1; i < n; ++i) {
    const double rel = RungCost(rungs, i);
    if (rel > 0 && speed * here / rel >= kAimedSpeed) return i;
  }
  return n - 1;
}

double Forecast(const std::vector<Rung>& rungs, int cur, int to, double speed) {
  const double rel = RungCost(rungs, to);
  // A rung without a positive cost forecasts 0, which WorthIt refuses.
  return rel <= 0 ? 0 : speed * RungCost(rungs, cur) / rel;
}

// A short measurement needs a clear deficit, a long one only a slight one: speed 0.9 is not behind
// after 15 s but is after 20 s.
bool Behind(Duration span, double speed) {
  if (span < kShortestSpan) return false;
  return span < kStrictSpan ? speed < kBehindShort : speed < kBehindStrict;
}

bool WorthIt(double speed, double forecast) {
  if (forecast >= kGoodForecast) return true;
  // 1 / speed - 1 is the time lost per second of media, and the change must at least halve it.
  // From 0.8 the loss is 0.25, so a forecast of 0.9 (0.11) is worth it and 0.85 (0.18) is not.
  return forecast > 0 && speed > 0 && (1 / speed - 1) * kDeficitShare >= 1 / forecast - 1;
}

// --- The manager's steps ---

Spec Manager::InRun(const Spec& req) const {
  if (!req.keep_up) return req;
  // Only the first run may be resized in place; a continuation part always gets in_run false.
  const bool first = !req.part || req.part->n < 1;
  const bool plain = req.encode && req.encode->hardware.empty() && !req.encode->hybrid && !req.encode->hw_decode &&
                     !req.encode->tone_map && !req.encode->soft_tone_map && !req.encode->burn_subtitle;
  const bool in_run = hardware_.resize_in_run && first && !req.follow && !req.hybrid && plain;
  if (in_run == req.keep_up->in_run) return req;
  Spec s = req;
  // Only the ladder and the new flag are carried over; other members of KeepUp take their
  // defaults.
  s.keep_up = KeepUp{.rungs = req.keep_up->rungs, .in_run = in_run};
  return s;
}

// Answers true only when StepDown has stopped the run. After a resize inside the run it answers
// false, because the same run goes on.
bool Manager::KeepUpCheck(const std::shared_ptr<Entry>& e, const std::shared_ptr<Run>& run, Time now, bool paused) {
  // 1, 2.
  Spec spec;
  int rung;
  Time settled;
  {
    // The entry's state is copied under mu_ and the lock released, so that calls into the run and
    // the logger are made without it.
    std::lock_guard lock(mu_);
    spec = e->spec;
    rung = e->rung;
    settled = e->settled;
  }
  if (!spec.keep_up || spec.keep_up->rungs.size() < 2 || spec.follow || !spec.encode) return false;
  // 3-5.
  const Duration pos = run->Position();
  Duration span;
  double speed;
  {
    std::lock_guard lock(mu_);
    if (e->resize_stuck) return false;
    // A resize is still on its way until the output reaches resize_at, which counts from the start
    // of the conversion, hence the added offset. What is made before then is still at the old size
    // and says nothing about the new one, so the meter is reset and a settling time follows.
    if (e->resize_at > Duration{0}) {
      if (run->Offset() + pos >= e->resize_at) {
        e->resize_at = Duration{0};
        e->settled = now + kKeepUpSettle;
      }
      e->meter.Reset();
      return false;
    }
    // Time spent paused, starting or settling would look like slowness, so the samples are thrown
    // away.
    if (paused || pos <= Duration{0} || now < settled) {
      e->meter.Reset();
      return false;
    }
    e->meter.Add(now, pos + run->Offset());
    std::tie(span, speed) = e->meter.Speed();
  }
  // 6-8.
  if (!Behind(span, speed)) return false;
  const std::vector<Rung>& rungs = spec.keep_up->rungs;
  if (rung < 0 || size_t(rung) >= rungs.size()) return false;
  const int to = PickRung(rungs, rung, speed);
  if (to < 0) return false;
  const double fc = Forecast(rungs, rung, to, speed);
  // 9.
  if (!WorthIt(speed, fc)) {
    bool logged;
    {
      std::lock_guard lock(mu_);
      // The flag is read and set under one lock, so the message is logged once and not at every
      // check.
      logged = e->no_gain;
      e->no_gain = true;
    }
    if (!logged) {
      o_.logger.Info("transcoding: never pause: behind, but no smaller size would keep up: the size is kept",
                     logging::Float("speed", Round2(speed)), logging::Float("forecast", Round2(fc)),
                     logging::String("smallest", SizeOf(spec, to)));
    }
    return false;
  }
  // 10.
  if (ResizeInRun(e, run, to, speed)) return false;
  return StepDown(e, run, to, speed);
}

// True means the matter is settled in the run, even when the size could not be lowered again;
// false sends KeepUpCheck on to StepDown. The spec must have an encode, which KeepUpCheck has
// tested.
bool Manager::ResizeInRun(const std::shared_ptr<Entry>& e, const std::shared_ptr<Run>& run, int to, double speed) {
  Spec spec;
  int rung;
  {
    std::lock_guard lock(mu_);
    spec = e->spec;
    rung = e->rung;
  }
  auto* resizer = dynamic_cast<Resizer*>(run.get());
  if (!resizer || !spec.keep_up || !spec.keep_up->in_run) return false;
  const Spec lowered = WithRung(spec, to);
  Result<Duration> at = resizer->Resize(lowered.encode->width, lowered.encode->height, lowered.encode->bitrate);
  if (!at) {
    bool stuck;
    {
      std::lock_guard lock(mu_);
      // If an earlier resize worked, a failure now sets resize_stuck: the current size is kept and
      // later checks return early. If none worked before, the flag stays false and the run is
      // replaced instead.
      stuck = e->resize_stuck = e->resized_in_run;
    }
    if (!stuck) {
      o_.logger.Warn("transcoding: never pause: the size could not be lowered in the run, restarting it",
                     logging::Err(at.error()));
      return false;
    }
    o_.logger.Warn("transcoding: never pause: the size could not be lowered again in the run, kept",
                   logging::Err(at.error()));
    return true;
  }
  o_.logger.Info("transcoding: never pause: the conversion does not keep up, lower size in the run",
                 logging::Float("speed", Round2(speed)), logging::String("from", SizeOf(spec, rung)),
                 logging::String("to", SizeOf(spec, to)),
                 logging::Float("forecast", Round2(Forecast(spec.keep_up->rungs, rung, to, speed))),
                 logging::Duration("at", *at));
  std::lock_guard lock(mu_);
  e->spec = lowered;
  e->rung = to;
  // A resize_at of 0 means no resize is awaited, so a change at position 0 is stored as 1 ns.
  e->resize_at = std::max(*at, Duration{1});
  e->resized_in_run = true;
  e->meter.Reset();
  return true;
}

// Answers false only while the run is still untouched. Once it has been stopped the answer is
// true, whether a new part runs, the entry has failed or it was closed meanwhile.
bool Manager::StepDown(const std::shared_ptr<Entry>& e, const std::shared_ptr<Run>& run, int to, double speed) {
  // 1, 2.
  Spec spec;
  int part, rung;
  std::vector<PlaylistPart> kept;
  Duration base;
  std::string dir;
  {
    std::lock_guard lock(mu_);
    spec = e->spec;
    part = e->part;
    rung = e->rung;
    kept = e->kept;
    base = e->base;
    dir = e->dir;
  }
  const std::string current = path::JoinPath(dir, PlaylistName(part));
  // Without a listed segment there is nothing to continue from, so the run is left alone.
  if (Result<std::string> b = sharedfile::ReadFile(current); !b || ParsePlaylist(*b).segs.empty()) return false;
  // 3. Cleared on every way out.
  {
    std::lock_guard lock(mu_);
    // Keeps JoinedPlaylist from writing while the parts change hands.
    e->switching = true;
  }
  struct Switching {
    Manager* m;
    Entry* e;
    // This takes mu_ itself. On an early return the lock guards declared later are destroyed
    // first, so mu_ is free by then.
    ~Switching() {
      std::lock_guard lock(m->mu_);
      e->switching = false;
    }
  } switching{this, e.get()};
  // 4. Killed: neither a segment in progress is completed nor the playlist ended.
  if (auto* a = dynamic_cast<Abandoner*>(run.get())) {
    a->Abandon();
  } else {
    run->Stop();
  }
  // The playlist must be final before it is read again, since segments may have been added after
  // the first look.
  run->Done().Wait();
  // 5.
  Result<std::string> b = sharedfile::ReadFile(current);
  PlaylistPart stopped;
  if (b) stopped = ParsePlaylist(*b);
  const int64_t last = stopped.LastNumber();
  // The run is already gone and there is no number to go on from, so the entry is marked as
  // failed.
  if (!b || last < 0) {
    o_.logger.Warn("transcoding: never pause: the playlist could not be read, the run is not continued",
                   logging::Err(b ? quillmere::Error() : b.error()));
    std::lock_guard lock(mu_);
    e->failed = true;
    return true;
  }
  // 6, 7.
  stopped.ended = false;
  // Only listed segments count, so the new part starts exactly where the kept ones end: offset 60
  // s plus five segments of 4 s gives 80 s.
  const Duration at = run->Offset() + stopped.Total();
  kept.push_back(std::move(stopped));
  // 8.
  o_.logger.Info("transcoding: never pause: the conversion does not keep up, lower size",
                 logging::Float("speed", Round2(speed)), logging::String("from", SizeOf(spec, rung)),
                 logging::String("to", SizeOf(spec, to)),
                 logging::Float("forecast", Round2(Forecast(spec.keep_up->rungs, rung, to, speed))),
                 logging::Duration("at", at));
  // 9.
  const Part next{.n = part + 1, .first_segment = static_cast<int>(last + 1), .time_offset = at - base};
  Spec request = Continuation(spec, to, at, next);
  // 10.
  {
    std::lock_guard lock(mu_);
    if (e->closed) return true;
    e->kept = kept;
    // No file has this size, so the next JoinedPlaylist cannot take the new part's playlist for
    // one already joined.
    e->pl_size = -1;
  }
  // 11. From now on index.m3u8 is the manager's.
  {
    std::lock_guard lock(pl_mu_);
    (void)WriteFileAtomic(path::JoinPath(dir, "index.m3u8"), JoinPlaylist(kept));
  }
  // 12.
  int started = to;
  Result<std::shared_ptr<Run>> next_run = LaunchPart(e, request);
  if (!next_run) {
    {
      std::lock_guard lock(mu_);
      if (e->closed) return true;  // stopped meanwhile: nothing to try again
    }
    o_.logger.Warn("transcoding: never pause: the lower size did not start, same size again",
                   logging::Err(next_run.error()));
    // LaunchPart may have changed request, so it is rebuilt from spec. The part number and cut
    // stay the same; only the size goes back to the current rung.
    request = Continuation(spec, rung, at, next);
    started = rung;
    next_run = LaunchPart(e, request);
    if (!next_run) {
      o_.logger.Warn("transcoding: never pause: the run could not be continued", logging::Err(next_run.error()));
      std::lock_guard lock(mu_);
      e->failed = true;
      return true;
    }
  }
  // 13.
  AdoptPart(e, *next_run, request, [&](Entry& x) { x.rung = started; });
  return true;
}

// Makes a started run the entry's current one, unless the entry was closed meanwhile, in which
// case the run is stopped. The callback also runs under mu_ and must not lock it.
bool Manager::AdoptPart(const std::shared_ptr<Entry>& e, const std::shared_ptr<Run>& r, const Spec& req,
                        const std::function<void(Entry&)>& also) {
  {
    std::unique_lock lock(mu_);
    if (e->closed) {
      // Released first, so that waiting for the run to end does not block other users of mu_.
      lock.unlock();
      r->Stop();
      r->Done().Wait();
      return false;
    }
    const Time now = NowTime();
    e->run = r;
    e->run_at = now;
    e->spec = req;
    e->part = req.part ? req.part->n : e->part;
    // The new run gets a settling time and an empty meter, so it is not judged by its start or by
    // the old run's speed.
    e->settled = now + kKeepUpSettle;
    e->meter.Reset();
    also(*e);
  }
  wg_.Go([this, e, r] { Watch(e, r); });
  return true;
}

// Returns a run only once its playlist lists a segment. req is changed in place, so the caller can
// store exactly what was started.
Result<std::shared_ptr<Run>> Manager::LaunchPart(const std::shared_ptr<Entry>& e, Spec& req) {
  // 1, 2.
  req = InRun(req);
  std::string dir;
  std::vector<PlaylistPart> kept;
  {
    std::lock_guard lock(mu_);
    dir = e->dir;
    kept = e->kept;
  }
  // Only a continuation with sound needs the previous end, and a value already set is kept. When
  // it cannot be read, the part starts without it.
  if (req.part && req.part->n > 0 && req.part->sound_end == Duration{0} && req.audio_index >= 0) {
    if (std::optional<Duration> end = KeptSoundEnd(dir, kept)) req.part->sound_end = *end;
  }
  // 3.
  Result<std::shared_ptr<Run>> started = engine_->Start(ctx_, req, dir);
  if (!started) return Fail(started.error());
  std::shared_ptr<Run> run = std::move(*started);
  // 4. The part's first segment.
  const std::string playlist = path::JoinPath(dir, PlaylistName(req.part ? req.part->n : 0));
  // A playlist that cannot be read yet counts as not written.
  auto written = [&] {
    Result<std::string> b = sharedfile::ReadFile(playlist);
    return b && !ParsePlaylist(*b).segs.empty();
  };
  auto give_up = [&]() -> Result<std::shared_ptr<Run>> {
    run->Stop();
    run->Done().Wait();
    return Fail(kErrNotStarted);
  };
  const auto deadline = std::chrono::steady_clock::now() + 3 * o_.first_output;
  const Context done = run->Done();
  for (;;) {
    if (written()) return run;
    {
      std::lock_guard lock(mu_);
      if (e->closed) return give_up();
    }
    if (ctx_.Done() || std::chrono::steady_clock::now() >= deadline) return give_up();
    if (done.Done()) {
      // The run may have written its first segment and ended since the look above, so a very short
      // part still counts as started.
      if (written()) return run;
      quillmere::Error err = run->Err();
      return Fail(err ? err : kErrNotStarted);
    }
    // Wakes early when the run ends; otherwise the playlist is looked at again after 20 ms.
    done.WaitFor(kPartLook);
  }
}

void Manager::JoinedPlaylist(const std::shared_ptr<Entry>& e) {
  // 1.
  std::vector<PlaylistPart> parts;
  int part;
  std::string dir;
  {
    std::lock_guard lock(mu_);
    // The running part is already among the kept ones when its continuation never started:
    // the playlist written then is the whole conversion.
    if (e->switching || e->parked || e->kept.size() > size_t(e->part)) return;
    parts = e->kept;
    part = e->part;
    dir = e->dir;
  }
  // 2-4.
  std::lock_guard pl(pl_mu_);
  const std::string running = path::JoinPath(dir, PlaylistName(part));
  Result<struct stat> st = sharedfile::Stat(running);
  if (!st) return;
  const Time mtime{seconds(st->st_mtim.tv_sec) + nanoseconds(st->st_mtim.tv_nsec)};
  {
    std::lock_guard lock(mu_);
    // Same part, size and modification time mean the joined playlist is already up to date.
    if (st->st_size == e->pl_size && mtime == e->pl_time && part == e->pl_part) return;
  }
  // 5, 6.
  Result<std::string> b = sharedfile::ReadFile(running);
  if (!b) return;
  parts.push_back(ParsePlaylist(*b));
  if (Status w = WriteFileAtomic(path::JoinPath(dir, "index.m3u8"), JoinPlaylist(parts)); !w) {
    o_.logger.Warn("transcoding: never pause: playlist not written", logging::Err(w.error()));
    return;
  }
  // Recorded only after a successful write, so a failed one is tried again. The values were taken
  // before the read, so a playlist that grew in between differs at the next call and is joined
  // again.
  std::lock_guard lock(mu_);
  e->pl_size = st->st_size;
  e->pl_time = mtime;
  e->pl_part = part;
}

}  // namespace quillmere::transcoding
