// Release ahead: a conversion on a card far ahead of its player is parked (its run stopped
// at its last whole segment, every segment kept, its card place given back) and continued
// as a new part when the player comes near; a conversion far enough ahead may be parked
// early to lend its place; a run that dies is continued from its last segment after a short
// delay; and chains offering the same picture form a pool a returning conversion may use.
#include <algorithm>
#include <cmath>
#include <limits>
#include <set>

#include "base/path.h"
#include "storage/sharedfile/sharedfile.h"
#include "transcoding/entry.h"
#include "transcoding/fmp4.h"
#include "transcoding/manager.h"

namespace quillmere::transcoding {

namespace {

// Caps for Lender and ReclaimFor. Both start to bite once the allowed lead passes 120 s, as 7/10
// of 120 is 84 and 2/5 of 120 is 48.
constexpr Duration kLendMost = seconds(84);
constexpr Duration kLentReturn = seconds(48);
// With the two below: a run that lived this long starts a fresh count of tries. Otherwise the
// first failure waits 2 s, the second 4 s, and the third gives up.
constexpr Duration kFreshTries = seconds(60);
constexpr Duration kRetryStep = seconds(2);
constexpr int kMostTries = 3;
// Speeds within a factor of 1.1 count as equal in Lender, and the longer lead then decides.
constexpr double kSpeedTie = 1.1;
constexpr double kFullShare = 0.9;
constexpr double kSpeedWeight = 0.02;
constexpr double kNumberedShare = 1.5;
constexpr double kSlack = 0.000000001;
// Costs are fractions of one card, so a sum that rounding leaves a hair over 1 must still fit.
constexpr double kCardSlack = 1.000000001;
// Parked conversions use no card time, so more may be admitted than can run at once, up to this
// multiple. It is also the share assumed for a chain whose speed was not measured yet.
constexpr double kParkedShare = 1.5;

Duration Rounded(Duration d) { return std::chrono::round<seconds>(d); }

// The chains a conversion may continue on.
std::vector<std::string> ChainsOf(const Entry& e) {
  // Without alternatives a conversion is tied to its own chain, which PoolFull counts more
  // strictly.
  if (e.alts.empty()) return {e.chain};
  std::vector<std::string> out;
  for (const ChainPlan& p : e.alts) out.push_back(p.chain);
  return out;
}

// The request decoding on the card again when it was moved to the processor's decoder.
Spec OnCardSpec(const Spec& req) {
  // ReclaimTick undoes the earlier move before it asks PlaceDecode again, so a decode place that
  // has come free meanwhile can be used.
  if (!req.encode || !req.encode->hybrid) return req;
  Spec s = req;
  s.encode->hw_decode = true;
  s.encode->hybrid = false;
  return s;
}

// The request on another chain of its pool, with that chain's encode.
Spec OnPlan(const Spec& req, const ChainPlan& p, VideoEncode enc) {
  // Chain, load and memory must change together, since the room checks weigh the request by them.
  // Everything else, such as the picture asked for, stays as in the request.
  Spec s = req;
  s.encode = std::move(enc);
  s.chain = p.chain;
  s.load = p.load;
  s.memory = p.mem;
  s.hybrid = false;
  return s;
}

}  // namespace

// --- Pictures and pools ---

bool SamePicture(const std::optional<VideoEncode>& a, const std::optional<VideoEncode>& b) {
  // Two requests without an encode are not the same picture, so they never pool. Fields that
  // depend on the chain, such as hw_decode or card_tones, are left out of the comparison on
  // purpose of pooling across chains.
  if (!a || !b) return false;
  auto burn = [](const VideoEncode& e) { return e.burn_subtitle.value_or(-1); };
  return a->width == b->width && a->height == b->height && a->bitrate == b->bitrate && a->hevc == b->hevc &&
         a->keep_hdr == b->keep_hdr && a->tone_map == b->tone_map && a->soft_tone_map == b->soft_tone_map &&
         a->tone_peak_nits == b->tone_peak_nits && a->tone_filter == b->tone_filter && a->tone_hlg == b->tone_hlg &&
         a->tone_dynamic == b->tone_dynamic && a->tone_dovi == b->tone_dovi && a->deinterlace == b->deinterlace &&
         burn(*a) == burn(*b) && a->faster == b->faster;
}

// Conversions that decode on the processor are kept out of pools, whether the spec or its encode
// says so, as are those without a named card chain.
bool Poolable(const Spec& s) {
  return !s.chain.empty() && s.chain != "processor" && !s.hybrid && !s.follow && s.encode && !s.encode->hybrid &&
         s.encode->hw_decode;
}

// The asked spec comes first, so a list that is not empty begins with its own chain. A chain is
// listed once, with the first matching spec found for it. An index out of range or a spec that
// cannot pool gives an empty list.
std::vector<ChainPlan> Alternatives(const std::vector<Spec>& specs, size_t i) {
  std::vector<ChainPlan> out;
  if (i >= specs.size() || !Poolable(specs[i])) return out;
  auto plan = [](const Spec& s) { return ChainPlan{s.chain, *s.encode, s.load, s.memory}; };
  out.push_back(plan(specs[i]));
  for (const Spec& s : specs) {
    if (!Poolable(s) || !SamePicture(s.encode, specs[i].encode)) continue;
    bool listed = false;
    for (const ChainPlan& p : out) listed = listed || p.chain == s.chain;
    if (!listed) out.push_back(plan(s));
  }
  return out;
}

// A conversion may have moved since it was first asked for (see MoveTo), so a request naming the
// old chain is rewritten to the present one. It comes back unchanged when the plan for that chain
// shows another picture.
Spec Manager::OnItsChain(const Entry& e, const Spec& req) const {
  if (!e.encode || e.chain == req.chain || e.chain.empty() || e.chain == "processor") return req;
  for (const ChainPlan& p : e.alts) {
    if (p.chain == e.chain && SamePicture(p.enc, req.encode)) return OnPlan(req, p, p.enc);
  }
  return req;
}

// Starts from the plan's encode but keeps the request's size and bitrate, then lets ApplyHardware
// adapt it. On false the returned spec is the request untouched.
std::pair<Spec, bool> Manager::Onto(const Spec& req, const ChainPlan& p) const {
  std::optional<transcoding::Hardware> hw = ChainNamed(p.chain);
  if (!hw || !req.encode) return {req, false};
  VideoEncode enc = p.enc;
  enc.width = req.encode->width;
  enc.height = req.encode->height;
  enc.bitrate = req.encode->bitrate;
  ApplyHardware(enc, *hw);
  // A chain that would round the picture or cannot tone-map on the card as asked is no
  // place for the same stream.
  if (enc.width != req.encode->width || enc.height != req.encode->height) return {req, false};
  if (req.encode->card_tones && !enc.card_tones) return {req, false};
  return {OnPlan(req, p, std::move(enc)), true};
}

// The measured speed on the nearly full chain becomes the share of its room that may be promised,
// held between 1 and 1.5: 0.8 gives 1, 1.2 gives 1.2 and 2.3 gives 1.5.
double Manager::ShareLocked(const std::string& chain) const {
  auto it = full_speed_.find(chain);
  if (it == full_speed_.end()) return kParkedShare;
  return std::clamp(it->second, 1.0, kParkedShare);
}

bool Manager::PoolFull(const std::vector<ChainPlan>& alts, const Spec& req) const {
  // 1. What the chains hold, each weighted by how fast conversions go on it when nearly full.
  struct Room {
    double room = 0, factor = 0;
    bool by_number = false;
  };
  std::map<std::string, Room> rooms;
  double total = 0;
  for (const auto& c : chains_) {
    const std::string& name = c->chain.hardware.name;
    if (std::find(place_.disabled.begin(), place_.disabled.end(), name) != place_.disabled.end()) continue;
    Room r;
    r.room = RoomOf(place_, c->chain);
    // A chain without a load limit is counted in conversions instead: its room is its number of
    // runs, and each conversion on it weighs 1 rather than its load.
    if (std::isinf(r.room)) {
      r.room = RunsOf(place_, c->chain);
      r.by_number = true;
    }
    r.factor = r.by_number ? kNumberedShare : ShareLocked(name);
    total += r.factor * r.room;
    rooms[name] = r;
  }
  auto by_number = [&](const std::string& chain) {
    auto it = rooms.find(chain);
    return it != rooms.end() && it->second.by_number;
  };
  // 2.
  std::vector<std::string> mine;
  for (const ChainPlan& p : alts) mine.push_back(p.chain);
  if (mine.empty()) mine.push_back(req.chain);
  // 3. Running and parked conversions alike; a due one of the same pool fills it.
  double sum = 0;
  std::map<std::string, double> used;
  for (const auto& [id, x] : sessions_) {
    if (!x->encode || x->hybrid || x->cpu || x->chain.empty() || x->chain == "processor" || x->Ended()) continue;
    const std::vector<std::string> chains = ChainsOf(*x);
    // A due conversion already waits for a place its player needs soon. Admitting a newcomer that
    // shares one of its chains would take that place away, so the pool counts as full at once.
    if (x->released && x->due) {
      for (const std::string& c : chains) {
        if (std::find(mine.begin(), mine.end(), c) != mine.end()) return true;
      }
    }
    const double weight = by_number(x->chain) ? 1 : x->load;
    sum += weight;
    // Only conversions tied to a single chain are charged to it. One with alternatives could
    // return elsewhere, so it counts in the total alone.
    if (chains.size() == 1) used[chains.front()] += weight;
  }
  // 4, 5.
  const double w = by_number(req.chain) ? 1 : req.load;
  if (sum + w > total + kSlack) return true;
  // A request that has just one chain must also fit there, even when the pool as a whole has room.
  // A chain that is disabled or not listed has a cap of 0.
  if (mine.size() == 1) {
    auto it = rooms.find(mine.front());
    const double cap = it == rooms.end() ? 0 : it->second.factor * it->second.room;
    return w + used[mine.front()] > cap + kSlack;
  }
  return false;
}

// --- Who releases, holds places and lends ---

bool Manager::Releases(const std::string& chain) const {
  // Decides whether conversions on a chain may be parked at all. Chains with an encode cost are
  // excluded, as is the unnamed single card when costed_ is set; a name without a record is
  // allowed.
  if (!release_.load()) return false;
  if (chain.empty()) return !costed_;
  // The processor never gives a place back (rule 1); its record is not looked at.
  if (chain == "processor") return false;
  const ChainRun* c = ChainRunNamed(chain);
  return !c || !c->chain.hardware.encode_cost;
}

bool Manager::HoldsCard(const Entry& x) const { return x.encode && !x.hybrid && !x.cpu && !x.released && !x.Ended(); }

// With pooling, a conversion that decodes on the processor still encodes on the card, so it holds
// a place although HoldsCard leaves it out.
bool Manager::HoldsPlace(const Entry& x) const {
  return HoldsCard(x) || (Pooled() && x.encode && x.hybrid && !x.cpu && !x.released && !x.Ended());
}

int Manager::DecodedOnCard(const Entry* except) const {
  int n = 0;
  for (const auto& [id, x] : sessions_) n += x.get() != except && HoldsCard(*x) ? 1 : 0;
  return n;
}

// How far the produced material reaches beyond the player. A parked conversion is measured from
// its cut. A running one at offset 600 s that has made 90 s, with its player at 640 s, leads by 50
// s. Without a run the lead is 0.
Duration Manager::LeadLocked(const Entry& e) {
  if (e.parked) return e.cut - PlayerAtLocked(e, e.base, e.started);
  if (!e.run) return Duration{0};
  const Duration offset = e.run->Offset();
  return offset + e.run->Position() - PlayerAtLocked(e, offset, e.run_at);
}

// The lead below which a parked conversion wants its place back, 2/5 of the allowed lead. With 300
// s allowed that is 120 s, but 48 s for one that was parked early to lend, as it had less in hand
// to begin with.
Duration Manager::ReclaimFor(const Entry& e) const {
  const Duration at = Duration{ahead_ns_.load() * 2 / 5};
  return e.lent ? std::min(at, kLentReturn) : at;
}

// Picks a conversion to park early and marks it before returning, so its place already counts as
// free and nobody else picks it. The caller must hold mu_ throughout and then either Park the
// result or undo the marks with Unlend.
std::shared_ptr<Entry> Manager::Lender(const Entry* except, const std::string& chain) {
  const Duration lend_at = std::min(Duration{ahead_ns_.load() * 7 / 10}, kLendMost);
  std::shared_ptr<Entry> best;
  double best_speed = 0;
  Duration best_lead{0};
  for (const auto& [id, x] : sessions_) {
    if (x.get() == except || x->chain != chain || !x->releasable || x->parked || x->closed || !x->shown ||
        !HoldsPlace(*x)) {
      continue;
    }
    const Duration lead = LeadLocked(*x);
    if (lead < lend_at) continue;
    const double speed = x->run ? x->run->Speed() : 0;
    // A clearly faster conversion wins, as it catches up sooner. Against a best of speed 4.0 and
    // lead 90 s, speed 5.0 wins outright, while 3.8 wins only with a longer lead, being above 4.0
    // / 1.1.
    if (!best || speed > kSpeedTie * best_speed || (speed >= best_speed / kSpeedTie && lead > best_lead)) {
      best = x;
      best_speed = speed;
      best_lead = lead;
    }
  }
  if (best) best->parked = best->released = best->lent = true;
  return best;
}

// Takes back what Lender set. This holds only while mu_ has not been let go since and Park has not
// begun.
void Manager::Unlend(Entry& lender) { lender.parked = lender.released = lender.lent = false; }

// --- The single card ---

bool Manager::CardFull(const Entry* except, double cost) const {
  // Two limits apply: the number of places held and the sum of costs. Released conversions count
  // toward neither, and except lets a conversion ask without counting itself.
  int places = 0;
  double sum = 0;
  for (const auto& [id, x] : sessions_) {
    if (x.get() == except || x->released || x->Ended()) continue;
    places += HoldsPlace(*x) ? 1 : 0;
    sum += x->cost;
  }
  return places >= o_.max_encodes || sum + cost > kCardSlack;
}

// Counts running and parked conversions together, since the parked ones will come back. With
// max_encodes of 2 the limit is reached at 3, and with 3 it is reached at 5. A due conversion
// closes the door regardless of the count.
bool Manager::TooManyParked() const {
  int count = 0;
  for (const auto& [id, x] : sessions_) {
    if (x->released && x->due) return true;
    if (x->encode && !x->cpu && !x->Ended() && (!x->hybrid || Pooled())) ++count;
  }
  const bool pooled_hybrid = Pooled() && hybrid_.load();
  if (hardware_.max_playbacks > 0 && count >= hardware_.max_playbacks && !pooled_hybrid) return true;
  return count >= kParkedShare * o_.max_encodes;
}

// Moves decoding to the processor when the card's decode places are taken. The flag is true only
// when the spec was changed; false also covers a request that cannot move, such as one burning in
// a subtitle.
std::pair<Spec, bool> Manager::PlaceDecode(const Entry* except, const Spec& req) const {
  if (!Pooled() || !hybrid_.load() || DecodedOnCard(except) < hardware_.decode_places) return {req, false};
  if (hardware_.hybrid_decode && req.encode && req.encode->hw_decode && !req.encode->burn_subtitle) {
    Spec s = req;
    s.encode->hw_decode = false;
    s.encode->hybrid = true;
    return {s, true};
  }
  return {req, false};
}

// --- Speeds, retries ---

void Manager::NoteSpeedLocked(Entry& e, const Run& run) {
  // Feeds ShareLocked. A sample counts only after 20 s of running and with the chain at least 9/10
  // full, because the speed on an idle chain says nothing about how it behaves under load.
  if (!e.releasable || e.released || e.chain.empty() || e.chain == "processor") return;
  if (NowTime() - e.run_at < seconds(20)) return;
  const double speed = run.Speed();
  if (speed <= 0) return;
  const ChainRun* c = ChainRunNamed(e.chain);
  if (!c) return;
  const double room = RoomOf(place_, c->chain);
  if (std::isinf(room)) return;
  double load = 0;
  for (const auto& [id, x] : sessions_) {
    if (x->chain == e.chain && x->encode && !x->released && !x->Ended()) load += x->load;
  }
  if (load < kFullShare * room) return;
  // The first sample is taken whole, later ones move the average by 2 percent: from 1.20, a sample
  // of 1.70 gives 1.21.
  auto [it, added] = full_speed_.try_emplace(e.chain, speed);
  if (!added) it->second += (speed - it->second) * kSpeedWeight;
}

// Counts one failure and sets the time of the next try. False means giving up, and the caller must
// then deal with the conversion. Each call uses up a try, so it belongs after all other checks.
bool Manager::TryAgainLocked(Entry& e, Duration lived) {
  if (!e.releasable || e.closed) return false;
  if (lived >= kFreshTries) e.tries = 0;
  ++e.tries;
  if (e.tries >= kMostTries) return false;
  e.retry_at = NowTime() + e.tries * kRetryStep;
  return true;
}

// --- Parking ---

bool Manager::ClaimPark(Entry& e) {
  // Test and mark in one step under mu_. Whoever gets true is the one to call Park, so a run is
  // not stopped twice.
  if (e.parked || e.closed) return false;
  e.parked = e.released = true;
  return true;
}

bool Manager::ParkAhead(const std::shared_ptr<Entry>& e, const std::shared_ptr<Run>& run, Duration lead) {
  // The lock is let go before Park, which takes mu_ itself and waits for the run to end.
  if (lead <= Duration{ahead_ns_.load()}) return false;
  {
    std::lock_guard lock(mu_);
    if (!ClaimPark(*e)) return false;
  }
  Park(e, run, "ahead");
  return true;
}

bool Manager::DiedAhead(const std::shared_ptr<Entry>& e, const std::shared_ptr<Run>& run, Duration lived) {
  int tries;
  {
    std::lock_guard lock(mu_);
    // A report about a run that was already replaced, parked or is being switched is ignored.
    // TryAgainLocked stands last so that such a report costs no try.
    if (e->run != run || e->parked || e->switching || !TryAgainLocked(*e, lived)) return false;
    e->parked = e->released = true;
    tries = e->tries;
  }
  o_.logger.Warn("transcoding: the conversion stopped on its own, it starts again from its last segment",
                 logging::Int("tries", tries), logging::Duration("lived", Rounded(lived)));
  Park(e, run, "failed");
  return true;
}

// Stops the run and keeps what it made. The caller has already set parked and released and must
// not hold mu_. On success it leaves the cut and the next segment number on the entry and starts
// the task that brings it back.
void Manager::Park(const std::shared_ptr<Entry>& e, const std::shared_ptr<Run>& run, const std::string& why) {
  // 1, 2.
  int part;
  std::string dir;
  {
    std::lock_guard lock(mu_);
    part = e->part;
    dir = e->dir;
  }
  // Whichever way the run is told to stop, the wait below must finish before the playlist is read,
  // or segments still being written would be missed.
  if (auto* a = dynamic_cast<Abandoner*>(run.get())) {
    a->Abandon();
  } else {
    run->Stop();
  }
  run->Done().Wait();
  // 3, 4. An ended playlist is a conversion that reached the end of its file: finished.
  Result<std::string> b = sharedfile::ReadFile(path::JoinPath(dir, PlaylistName(part)));
  PlaylistPart stopped;
  if (b) stopped = ParsePlaylist(*b);
  const int64_t last = stopped.LastNumber();
  if (!b || stopped.segs.empty() || last < 0 || stopped.ended) {
    if (!stopped.ended) {
      o_.logger.Warn("transcoding: stopped ahead, but its playlist could not be read: not continued",
                     logging::String("error", b ? "" : b.error().Message()));
    }
    // There is nothing to continue here, so the parking marks are withdrawn and no Reclaim task
    // starts. A playlist that had ended is a success; an unreadable or empty one marks the
    // conversion as failed.
    std::lock_guard lock(mu_);
    e->parked = e->released = e->lent = false;
    if (!stopped.ended) e->failed = true;
    return;
  }
  // 5.
  const Duration cut = run->Offset() + stopped.Total();
  std::vector<PlaylistPart> kept;
  Duration player;
  {
    std::lock_guard lock(mu_);
    // The entry may have been closed while the run was stopping, so this is checked again under
    // the lock.
    if (e->closed) return;
    e->kept.push_back(std::move(stopped));
    // Parking for lead or lending shows the run was healthy and clears the count. After a failure
    // the count stays, or the limit on tries would never be reached.
    if (why != "failed") e->tries = 0;
    e->cut = cut;
    e->next_seg = static_cast<int>(last + 1);
    e->pl_size = -1;
    player = PlayerAtLocked(*e, e->base, e->started);
    // A copy, so that the joined playlist can be written under pl_mu_ without holding mu_ during
    // file work.
    kept = e->kept;
  }
  // 6.
  {
    std::lock_guard pl(pl_mu_);
    (void)WriteFileAtomic(path::JoinPath(dir, "index.m3u8"), JoinPlaylist(kept));
  }
  // 7, 8.
  o_.logger.Info("transcoding: far ahead of its player, the card's place is given back", logging::String("why", why),
                 logging::Duration("at", cut), logging::Duration("lead", Rounded(cut - player)));
  // Started last, because the task reads cut and next_seg. It holds the entry by shared pointer,
  // which keeps it alive.
  wg_.Go([this, e] { Reclaim(e); });
}

// --- The return ---

void Manager::Reclaim(const std::shared_ptr<Entry>& e) {
  // Kept across ticks so that a conversion waiting long for a place is reported once.
  bool warned = false;
  while (!ctx_.WaitFor(o_.watch_every)) {
    if (ReclaimTick(e, warned)) return;
  }
}

// One look at a parked conversion; true ends the task, false means look again at the next
// interval. While the player is near and no place is found, the due mark stays set, which makes
// PoolFull and TooManyParked turn newcomers away.
bool Manager::ReclaimTick(const std::shared_ptr<Entry>& e, bool& warned) {
  std::shared_ptr<Entry> lender;
  Spec spec;
  int part, next;
  Duration base, cut, lead;
  std::string from;
  {
    std::unique_lock lock(mu_);
    // 1. A conversion no longer parked has been taken up already: this task is not its own.
    if (e->closed || !e->parked) return true;
    // 2, 3.
    if (NowTime() < e->retry_at) return false;
    lead = LeadLocked(*e);
    const Duration t = ReclaimFor(*e);
    // The lead can grow again, for instance when the player jumps back. The claim on a place is
    // then dropped.
    if (lead >= t) {
      e->due = false;
      return false;
    }
    // 4.
    e->due = true;
    // Remembered for the log, since MoveTo may change the chain.
    from = e->chain;
    if (!e->chain.empty()) {
      std::optional<Spot> spot = ReclaimSpot(*e);
      if (!spot) {
        const std::string chain = e->chain;
        lock.unlock();
        // The warning waits until half the return lead is used up: with 48 s, below 24 s.
        if (!warned && lead < t / 2) {
          o_.logger.Warn("transcoding: a conversion stopped ahead finds no place on any card again, its player may wait",
                         logging::Duration("lead", Rounded(lead)), logging::String("chain", chain));
          warned = true;
        }
        return false;
      }
      MoveTo(*e, spot->spec);
      spec = spot->spec;
      lender = spot->lender;
    } else {
      spec = e->spec;
      if (CardFull(e.get(), e->cost)) {
        lender = Lender(e.get(), "");
        if (!lender) {
          lock.unlock();
          if (!warned && lead < t / 2) {
            o_.logger.Warn("transcoding: a conversion stopped ahead finds no place on the card again, its player may wait",
                           logging::Duration("lead", Rounded(lead)));
            warned = true;
          }
          return false;
        }
      }
    }
    // 5.
    e->released = e->due = false;
    // Copied while the lock is held, because stopping the lender and launching the part happen
    // without it. The place was claimed in the same locked section that found it, so no one else
    // can take it in between.
    part = e->part;
    base = e->base;
    cut = e->cut;
    next = e->next_seg;
    if (e->chain.empty() && Pooled()) {
      // Decoding is decided afresh from the on-card form, as the decode places in use may have
      // changed while the conversion was parked.
      bool hybrid;
      std::tie(spec, hybrid) = PlaceDecode(e.get(), OnCardSpec(spec));
      e->hybrid = hybrid;
    }
  }
  // 6.
  if (lender) {
    // The lender's run must have ended before the new part starts, and Park waits for that. Park
    // also gives the lender its own Reclaim task.
    std::shared_ptr<Run> lender_run;
    {
      std::lock_guard lock(mu_);
      lender_run = lender->run;
    }
    Park(lender, lender_run, "lent");
  }
  // 7.
  Spec req = spec;
  // The new part goes on exactly where the kept segments end. With base 600 s, cut 684 s and part
  // 1, it becomes part 2, seeks to 684 s and has a time offset of 84 s.
  req.seek = cut;
  req.part = Part{.n = part + 1, .first_segment = next, .time_offset = cut - base};
  Result<std::shared_ptr<Run>> started = LaunchPart(e, req);
  // 8.
  if (started) {
    // The entry stays marked as parked until the new run is adopted, so it cannot be parked or
    // picked as a lender while it starts. The task ends whether or not the part is adopted.
    if (AdoptPart(e, *started, req, [](Entry& x) { x.parked = x.lent = false; })) {
      o_.logger.Info("transcoding: its player came near, the conversion goes on", logging::Duration("at", cut),
                     logging::Duration("lead", Rounded(lead)), logging::Bool("lent", lender != nullptr),
                     logging::String("chain", req.chain), logging::String("from", from));
    }
    return true;
  }
  // 9.
  bool again;
  int tries;
  {
    std::lock_guard lock(mu_);
    // A start that failed lived for no time, so it never resets the count. Setting released again
    // gives the claimed place back until the next try.
    again = TryAgainLocked(*e, Duration{0});
    e->released = true;
    if (!again) e->failed = true;
    tries = e->tries;
  }
  if (!again) {
    o_.logger.Warn("transcoding: a conversion stopped ahead could not start again", logging::Err(started.error()));
    return true;
  }
  o_.logger.Warn("transcoding: a conversion stopped ahead could not start again, it tries again",
                 logging::Int("tries", tries), logging::String("chain", req.chain), logging::Err(started.error()));
  return false;
}

// Finds a place for a returning conversion: its own spec first, then the alternatives that can
// carry the same stream. Free room on any of them is preferred to parking another conversion. Call
// it with mu_ held.
std::optional<Manager::Spot> Manager::ReclaimSpot(Entry& e) {
  std::vector<Spec> candidates = {e.spec};
  for (const ChainPlan& p : e.alts) {
    if (p.chain == e.chain) continue;
    if (auto [s, ok] = Onto(e.spec, p); ok) candidates.push_back(std::move(s));
  }
  for (const Spec& c : candidates) {
    if (RoomForLocked(&e, nullptr, c).first) return Spot{nullptr, c};
  }
  for (const Spec& c : candidates) {
    // The lender is already marked as released here, so the second check sees the room without it.
    // If that is still too little, the marks are undone and the next chain is tried.
    std::shared_ptr<Entry> l = Lender(&e, c.chain);
    if (!l) continue;
    if (RoomForLocked(&e, nullptr, c).first) return Spot{l, c};
    Unlend(*l);
  }
  return std::nullopt;
}

// Updates the costs along with the chain, so that the room checks charge the new chain and no
// longer the old one.
void Manager::MoveTo(Entry& e, const Spec& req) {
  if (req.chain == e.chain) return;
  e.chain = req.chain;
  e.load = req.load;
  e.mem = req.memory;
  e.sys = SystemCost(req, chains_);
  if (ChainRun* c = ChainRunNamed(req.chain)) Used(*c);
}

}  // namespace quillmere::transcoding
