// Placing a conversion on an encode chain: the play decision is made again with each
// usable chain's abilities, each plan is graded, and the candidates are sorted in the order
// their starts are tried. Nothing here keeps state or does I/O.
#include "playback/placement.h"

#include <algorithm>
#include <cmath>
#include <map>

#include "base/format.h"

namespace quillmere::playback {

namespace {

// Builds the list of encode chains on which a conversion may be tried, best first. PlaceAll takes
// the chains from the runner and Place decides once per usable chain, has GradeOf make the plans
// comparable, ranks the names through Preference, sorts, and then asks ReasonFor why a candidate
// stands where it does. The result carries the chain, load and memory in plan.placement, which
// SpecOf copies into the runner's spec. An empty list means there is nothing to place.
constexpr double kLoadUnit = 3840.0 * 2160.0 * 24.0;
// Loads are measured against one 3840x2160 video at 24 frames a second. 1920x1080 at 24 comes to
// 0.25 and is raised to 0.4; at 60 it is 0.625.
constexpr double kSmallestLoad = 0.4;
constexpr double kMargin = 1.5;
constexpr double kUnlimited = 1e300;
// A hair under 1, so that a remainder of one load unit still passes when floating point rounds it
// slightly down.
constexpr double kReserveRoom = 0.999999999;
constexpr int64_t kMemoryNoCard = 164626432;
constexpr int64_t kMemorySystemBase = 188743680;

const Track* Converted(const Plan& p) {
  for (const Track& t : p.tracks) {
    if (t.kind == "video" && t.action == "transcode") return &t;
  }
  return nullptr;
}

const Stream* MainVideo(const std::vector<Stream>& streams) {
  const Stream* first = nullptr;
  for (const Stream& s : streams) {
    if (s.kind != "video") continue;
    if (s.is_default) return &s;
    if (!first) first = &s;
  }
  return first;
}

double FrameRate(const Stream& s) {
  double fr = KnownFrameRate(s.frame_rate);
  return fr > 0 ? fr : 24;
}

bool IsProcessor(const transcoding::ChainState& c) { return c.chain.kind == "processor"; }

std::string NameOf(const transcoding::ChainState& c) { return IsProcessor(c) ? "processor" : c.chain.hardware.name; }

// One decoded 4:2:0 picture of the source, its height rounded up to a multiple of 8.
int64_t FrameBytes(const Stream& s) {
  // Eight lines take 12 bytes per pixel of width: 1920x1080 gives 1920 * 135 * 12 = 3110400 bytes,
  // doubled above 8 bits.
  int64_t f = s.width * ((s.height + 7) / 8) * 12;
  return s.bit_depth > 8 ? f * 2 : f;
}

// In bytes; 0 means not counted, for the processor or a card without a memory budget. The integer
// fractions stand for 12.3 or 16.1 decoded pictures plus a fixed part: for a 3110400-byte picture,
// 213448755 on a lean card and 405806848 on another.
int64_t MemoryOf(const transcoding::ChainState& c, const Track& video, const Stream& source) {
  if (IsProcessor(c)) return 0;
  int64_t f = FrameBytes(source);
  if (c.chain.system_memory) return 16 * f + kMemorySystemBase;
  if (c.chain.memory_budget <= 0) return 0;
  if (video.hw_decode) {
    if (c.chain.hardware.lean_card) return (f * 12300 + 175190835200) / 1000;
    return (f * 1610 + 35572940800) / 100;
  }
  return kMemoryNoCard;
}

const Track* LastOfKind(const Plan& p, std::string_view kind) {
  const Track* found = nullptr;
  for (const Track& t : p.tracks) {
    if (t.kind == kind) found = &t;
  }
  return found;
}

}  // namespace

transcoding::Spec SpecOf(const std::string& root, const std::string& rel_path, int64_t position_ms, const Plan& plan) {
  transcoding::Spec s;
  s.root = root;
  s.rel_path = rel_path;
  s.seek = milliseconds(position_ms);
  if (const Track* v = LastOfKind(plan, "video")) {
    s.video_index = v->stream;
    s.video_codec = v->codec;
    if (v->action == "transcode") {
      transcoding::VideoEncode e;
      e.width = v->out_width;
      e.height = v->out_height;
      e.source_width = v->in_width;
      e.source_height = v->in_height;
      e.source_frame_rate = v->in_frame_rate;
      e.source_bit_depth = v->in_bit_depth;
      e.bitrate = v->out_bitrate;
      e.deinterlace = v->deinterlace;
      e.tone_map = v->tone_map;
      e.hw_decode = v->hw_decode;
      e.soft_tone_map = v->tone_map_software;
      e.tone_peak_nits = v->tone_peak_nits;
      e.keep_hdr = v->keep_hdr;
      e.hevc = v->hevc;
      e.tone_filter = v->tone_filter;
      e.tone_hlg = v->tone_hlg;
      e.tone_dynamic = v->tone_dynamic;
      e.tone_dovi = v->tone_dovi;
      e.faster = v->faster_encode;
      e.slice_threads = v->slice_threads;
      for (const Track& t : plan.tracks) {
        if (t.kind == "subtitle" && t.action == "burn_in") e.burn_subtitle = t.stream;
      }
      s.encode = e;
      if (plan.placement) {
        s.chain = plan.placement->chain;
        s.hybrid = plan.placement->hybrid;
        s.load = plan.placement->load;
        s.memory = plan.placement->memory;
      }
    }
  }
  if (const Track* a = LastOfKind(plan, "audio")) {
    s.audio_index = a->stream;
    s.audio_copy = a->action == "copy";
    s.audio_channels = a->out_channels;
    s.audio_sample_rate = a->in_sample_rate;
    s.audio_bitrate = a->out_bitrate;
    s.audio_downmix = a->downmix;
    s.audio_voice_boost = a->voice_boost;
  }
  return s;
}

std::string ChainsLine(const std::vector<Candidate>& candidates) {
  std::vector<std::string> seen, parts;
  for (const Candidate& c : candidates) {
    std::string name = c.plan.placement ? c.plan.placement->chain : "";
    // A hybrid variant has the same chain name as its plain candidate, so a chain is printed once,
    // as load/room, runs/max_runs and memory in MiB.
    if (std::find(seen.begin(), seen.end(), name) != seen.end()) continue;
    seen.push_back(name);
    parts.push_back(Sprintf("%s=%.2f/%.2f,%d/%d,%dMB", name, c.state.load, c.state.room, c.state.runs,
                            c.state.max_runs, c.state.memory >> 20));
  }
  std::string out;
  for (const std::string& s : parts) out += (out.empty() ? "" : " ") + s;
  return out;
}

Grade GradeOf(bool is_processor, const Plan& plan, const transcoding::Hardware& hw) {
  const Track* t = Converted(plan);
  // An empty grade, with plays 0, makes Place drop the chain.
  if (!plan.blocked.empty() || !t) return {};
  Grade g;
  g.plays = 1;
  g.keep_hdr = t->keep_hdr ? 1 : 0;
  g.tones = (!t->tone_map || t->keep_hdr || t->tone_dynamic || t->tone_dovi) ? 1 : 0;
  int w = plan.output ? plan.output->width : t->out_width;
  int h = plan.output ? plan.output->height : t->out_height;
  // Wide pictures are judged by width too: 1920x800 gives max(800, 1080) = 1080, so a cropped film
  // ranks with full 1080 lines.
  g.height = std::max(h, w * 9 / 16);
  g.hevc = t->hevc ? 1 : 0;
  bool too_slow = std::any_of(plan.reasons.begin(), plan.reasons.end(),
                              [](const Reason& r) { return r.code == "server_too_slow"; });
  // Speed steps: 0 too slow, 1 the processor, 2 a card without hardware decoding, 3 a card slowed
  // by tone mapping in software, 4 a card without that cost or with a usable tone filter of its
  // own.
  if (too_slow) {
    g.speed = 0;
  } else if (is_processor) {
    g.speed = 1;
  } else if (!t->hw_decode) {
    g.speed = 2;
  } else {
    bool card_filter = hw.tone_filter_cuda || hw.tone_filter_vulkan || hw.tone_filter_vulkan_vaapi;
    bool card_speed = !t->tone_map || !t->tone_map_software ||
                      (t->tone_filter && card_filter && (!t->tone_dovi || hw.card_tone_dovi));
    g.speed = card_speed ? 4 : 3;
  }
  return g;
}

// The speed is shared with the work already running: 4.0 with busy 1 leaves 2.0 and passes 1.5,
// with busy 2 it leaves 1.33 and fails. A speed of 0 fails too.
bool KeepsUp(const transcoding::ChainState& processor, const Track& track, double busy, const Stream& source) {
  double s = SoftwareSpeed(track.out_width, track.out_height, track.tone_filter, track.faster_encode,
                           processor.chain.hardware, source);
  return s > 0 && s / (1 + busy) >= kMargin;
}

double DecodeSpeed(const transcoding::Hardware& hw, const Stream& source) {
  auto rate = [&](const std::string& key) {
    auto it = hw.software_decode.find(key);
    return it == hw.software_decode.end() ? 0.0 : it->second;
  };
  double r = rate(source.codec);
  if (double r8 = rate(source.codec + "8"); r8 > 0 && source.bit_depth == 8) r = r8;
  if (r <= 0 || source.width < 1 || source.height < 1) return 0;
  // Pixels per second over the source's own: a rate of 398131200 on 3840x2160 at 24 (199065600)
  // gives 2.0. The 0 returned above fails the margin test in Place.
  return r / (static_cast<double>(source.width) * static_cast<double>(source.height) * FrameRate(source));
}

std::vector<std::string> Preference(const std::vector<transcoding::ChainState>& chains,
                                    const transcoding::Placement& placement) {
  std::vector<size_t> idx(chains.size());
  for (size_t i = 0; i < idx.size(); ++i) idx[i] = i;
  auto ordered = [&](const std::string& name) -> size_t {
    auto it = std::find(placement.order.begin(), placement.order.end(), name);
    return it == placement.order.end() ? placement.order.size() : static_cast<size_t>(it - placement.order.begin());
  };
  // Listed names come first in listed order; unlisted ones share the position past the end and are
  // split by integrated first, then fewer exclusives. Ties keep the input order thanks to the
  // stable sort.
  std::stable_sort(idx.begin(), idx.end(), [&](size_t a, size_t b) {
    const auto& ca = chains[a];
    const auto& cb = chains[b];
    size_t oa = ordered(NameOf(ca)), ob = ordered(NameOf(cb));
    if (oa != ob) return oa < ob;
    if (oa < placement.order.size()) return false;
    if (ca.chain.integrated != cb.chain.integrated) return ca.chain.integrated;
    return ca.exclusives.size() < cb.exclusives.size();
  });
  std::vector<std::string> out;
  for (size_t i : idx) out.push_back(NameOf(chains[i]));
  return out;
}

// Must run on the sorted list: the first later plain candidate of equal grade is the rival, and
// what separates the two gives the reason. Diagnose matches best_chain_full and the two cards_full
// codes by text, so they must stay the same in both places.
std::string ReasonFor(const std::vector<Candidate>& cs, size_t i, const std::vector<std::string>& top,
                      const Grade& best) {
  const Candidate& c = cs[i];
  bool hybrid = c.plan.placement && c.plan.placement->hybrid;
  if (hybrid) return "cards_full_hybrid";
  if (c.tier == 3 && c.grade < best) return "cards_full_processor";
  if (c.grade < best) return "best_chain_full";
  if (top.size() == 1) return "only_chain";
  for (size_t j = i + 1; j < cs.size(); ++j) {
    const Candidate& n = cs[j];
    if (n.grade != c.grade || (n.plan.placement && n.plan.placement->hybrid)) continue;
    if (n.rank != c.rank) return "preferred";
    if (n.state.awake == c.state.awake) return "least_loaded";
    return "awake";
  }
  return "best_picture";
}

std::vector<Candidate> Place(const std::vector<transcoding::ChainState>& chains, const DecideInput& in,
                             const transcoding::Placement& placement) {
  const Stream* main = MainVideo(in.streams);
  if (!main) return {};
  double load = std::max(static_cast<double>(main->width) * static_cast<double>(main->height) * FrameRate(*main) /
                             kLoadUnit,
                         kSmallestLoad);
  // Two estimates of how busy the processor is. A dedicated card with 4 runs, 1 of them hybrid,
  // adds 0.25 * 3 + 1 = 1.75 to the first and 0.1 * 3 + 1 = 1.3 to the second; disabled chains
  // count as well.
  double busy_keep = 0, busy_hybrid = 0;
  const transcoding::ChainState* processor = nullptr;
  for (const transcoding::ChainState& c : chains) {
    if (IsProcessor(c)) {
      processor = &c;
      busy_keep += c.runs;
      busy_hybrid += c.runs;
    } else {
      busy_keep += 0.25 * (c.runs - c.hybrid) + c.hybrid;
      busy_hybrid += (c.chain.integrated ? 1.0 : 0.1) * (c.runs - c.hybrid) + c.hybrid;
    }
  }
  std::vector<Candidate> out;
  for (size_t i = 0; i < chains.size(); ++i) {
    const transcoding::ChainState& c = chains[i];
    if (!c.enabled) continue;
    bool is_proc = IsProcessor(c);
    if (is_proc && !placement.processor) continue;
    DecideInput chained = in;
    chained.hardware = c.chain.hardware;
    Plan plan = Decide(chained);
    const Track* video = Converted(plan);
    if (!video) return {};
    Grade g = GradeOf(is_proc, plan, c.chain.hardware);
    if (g.plays == 0) continue;
    if (is_proc && (g.speed == 0 || !KeepsUp(c, *video, busy_keep, *main))) continue;
    int64_t memory = MemoryOf(c, *video, *main);
    plan.placement = Placed{.chain = NameOf(c), .label = c.chain.label, .load = load, .memory = memory};
    bool hw_decode = video->hw_decode;
    bool burns = std::any_of(plan.tracks.begin(), plan.tracks.end(),
                             [](const Track& t) { return t.kind == "subtitle" && t.action == "burn_in"; });
    // Tiers order the attempts: 0 a card, 1 a card held in reserve, 2 hybrid, 3 the processor. The
    // rank is a placeholder until Preference has run.
    out.push_back(Candidate{.plan = plan, .state = c, .grade = g, .tier = is_proc ? 3 : 0,
                            .rank = static_cast<int>(i)});
    // Hybrid takes decoding off the card, so the processor must decode at 1.5 times real time on
    // top of its present work; without a processor chain that test is skipped.
    if (placement.hybrid && !c.chain.integrated && c.chain.hardware.hybrid_decode && hw_decode && !burns &&
        (!processor || DecodeSpeed(processor->chain.hardware, *main) / (1 + busy_hybrid) >= kMargin)) {
      Plan variant = plan;
      for (Track& t : variant.tracks) {
        if (t.kind == "video" && t.action == "transcode") {
          t.hw_decode = false;
          break;
        }
      }
      variant.placement->hybrid = true;
      variant.placement->memory = kMemoryNoCard;
      Grade vg = GradeOf(false, variant, c.chain.hardware);
      out.push_back(Candidate{.plan = std::move(variant), .state = c, .grade = vg, .tier = 2,
                              .rank = static_cast<int>(i)});
    }
  }
  if (out.empty()) return {};

  Grade best = out.front().grade;
  for (const Candidate& c : out) best = std::max(best, c.grade);
  std::vector<std::string> top;
  for (const Candidate& c : out) {
    if (c.plan.placement->hybrid || c.grade != best) continue;
    if (std::find(top.begin(), top.end(), c.plan.placement->chain) == top.end()) top.push_back(c.plan.placement->chain);
  }
  std::vector<std::string> pref = Preference(chains, placement);
  for (Candidate& c : out) {
    auto it = std::find(pref.begin(), pref.end(), c.plan.placement->chain);
    c.rank = static_cast<int>(it - pref.begin());
    const transcoding::ChainState& s = c.state;
    if (s.room > 0 && s.room < kUnlimited) {
      // The share left after this conversion: room 4, load 1 and a new 0.4 give 0.65. Without a
      // room limit the runs decide: 1 of 4 running gives 0.5.
      c.free = (s.room - s.load - load) / s.room;
    } else {
      c.free = 1 - static_cast<double>(s.runs + 1) / std::max(s.max_runs, 1);
    }
    // A card with exclusives is held back when too little would remain on it: room 2, load 0.8 and
    // a new 0.4 leave 0.8, under one unit, so it drops to tier 1. A chain that alone has the best
    // grade is exempt.
    if (placement.reserve && !c.plan.placement->hybrid && !s.exclusives.empty() &&
        !(top.size() == 1 && top[0] == c.plan.placement->chain && c.grade == best)) {
      int64_t keep = s.chain.hardware.lean_card ? 481254195 : 756348928;
      bool short_memory = s.chain.memory_budget > 0 && s.chain.memory_budget - s.memory - c.plan.placement->memory < keep;
      bool short_room = s.room - s.load - load < kReserveRoom;
      if (short_memory || short_room) c.tier = 1;
    }
  }
  // NaN compares false with everything, which would break the strict ordering std::stable_sort
  // requires.
  auto free_of = [](double f) { return std::isnan(f) ? -std::numeric_limits<double>::infinity() : f; };
  std::stable_sort(out.begin(), out.end(), [&](const Candidate& a, const Candidate& b) {
    // Tier outweighs grade, so a reserved card with the best picture comes after an ordinary card
    // with a lesser one.
    if (a.tier != b.tier) return a.tier < b.tier;
    if (a.grade != b.grade) return a.grade > b.grade;
    if (a.rank != b.rank) return a.rank < b.rank;
    if (a.state.awake != b.state.awake) return a.state.awake;
    return free_of(a.free) > free_of(b.free);
  });
  for (size_t i = 0; i < out.size(); ++i) out[i].plan.placement->reason = ReasonFor(out, i, top, best);
  return out;
}

std::vector<Candidate> Service::PlaceAll(const DecideInput& in, const Plan& plan) {
  // The cast gives null for a null runner_ as well as for one that is no Placer.
  auto* placer = dynamic_cast<Placer*>(runner_.get());
  if (!placer) return {};
  const Track* t = Converted(plan);
  if (!t) return {};
  transcoding::Placement pl = placer->Placement();
  if (!pl.all_cards) return {};
  return Place(placer->Chains(), in, pl);
}

}  // namespace quillmere::playback
