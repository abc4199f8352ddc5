// Encode chains and placement: the chain list, the administrator's placement, the room a
// chain has for one more conversion, the overall run limit, trying candidate requests in
// order, the administrator's view of the chains, waking a card and timing the processor.
#include <sched.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <fstream>
#include <limits>
#include <sstream>

#include "base/format.h"
#include "base/strings.h"
#include "transcoding/entry.h"
#include "transcoding/jsonfield.h"
#include "transcoding/manager.h"

namespace quillmere::transcoding {

namespace {

constexpr int64_t kMiB = 1048576;
constexpr int64_t kGiB = 1073741824;
constexpr int64_t kProcessorSystemCost = 900 * kMiB;
constexpr int64_t kDefaultSystemCost = 250 * kMiB;
// A conversion whose start has not returned holds its system memory this long.
constexpr Duration kPendingHold = seconds(20);
// Load sums are doubles: three conversions of 0.4 add up to slightly more than 1.2, so without
// this slack a chain with a capacity of 1.2 would refuse the third.
constexpr double kSlack = 0.000000001;

// An ability name with the sample source that proves it: Abilities() lists the name when the
// chain's decodes function accepts exactly this codec, profile, depth and size.
struct AbilityRow {
  const char* name;
  Source source;
};
// Row order is the order in which Abilities() reports the decoding names, so moving a row changes
// what the log and the chain view show. The table is built once, on first use.
const std::vector<AbilityRow>& AbilityTable() {
  static const std::vector<AbilityRow> table = {
      {"decode_h264", {"h264", "High", "yuv420p", 8, 1920, 1080, false}},
      {"decode_hevc", {"hevc", "Main", "yuv420p", 8, 3840, 2160, false}},
      {"decode_hevc10", {"hevc", "Main 10", "yuv420p10le", 10, 3840, 2160, false}},
      {"decode_av1", {"av1", "Main", "yuv420p10le", 10, 3840, 2160, false}},
      {"decode_vp9", {"vp9", "Profile 0", "yuv420p", 8, 3840, 2160, false}},
      {"decode_vp9_10", {"vp9", "Profile 2", "yuv420p10le", 10, 3840, 2160, false}},
      {"decode_mpeg2", {"mpeg2video", "Main", "yuv420p", 8, 720, 576, false}},
      {"decode_interlaced", {"h264", "High", "yuv420p", 8, 1920, 1080, true}},
  };
  return table;
}

bool Contains(const std::vector<std::string>& list, const std::string& s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

// Null for an empty name, for "processor", which has no ChainRun, and for an unknown name. The
// pointer belongs to the list and must not outlive it.
const ChainRun* FindChain(const std::vector<std::unique_ptr<ChainRun>>& chains, const std::string& name) {
  if (name.empty() || name == "processor") return nullptr;
  for (const auto& c : chains) {
    if (c->chain.hardware.name == name) return c.get();
  }
  return nullptr;
}

// Bytes of one 4:2:0 frame: 12 * width for each started block of 8 lines, which is 1.5 bytes a
// pixel with the height rounded up to a multiple of 8, and double that above 8 bits. 1920x1080 at
// 8 bits gives 12 * 1920 * 135 = 3110400. The int64_t factor comes first so that the product is
// not computed in int.
int64_t FrameSize(int width, int height, int bit_depth) {
  int64_t f = int64_t{12} * width * ((int64_t{height} + 7) / 8);
  return bit_depth > 8 ? 2 * f : f;
}

// Megapixels per second with one decimal.
double Mpx(double rate) { return std::round(rate / 1e6 * 10) / 10; }

std::string JoinComma(const std::vector<std::string>& v) { return strings::Join(v, ","); }

}  // namespace

Placement DefaultPlacement() {
  Placement p;
  p.reserve = true;
  p.processor = true;
  return p;
}

nlohmann::ordered_json ToJSON(const Placement& p) {
  nlohmann::ordered_json j;
  j["all_cards"] = p.all_cards;
  if (!p.disabled.empty()) j["disabled"] = p.disabled;
  if (!p.order.empty()) j["order"] = p.order;
  if (!p.max_encodes.empty()) {
    nlohmann::ordered_json m = nlohmann::ordered_json::object();
    for (const auto& [k, v] : p.max_encodes) m[k] = v;
    j["max_encodes"] = std::move(m);
  }
  j["reserve"] = p.reserve;
  j["processor"] = p.processor;
  return j;
}

// Starts from a plain Placement, not from DefaultPlacement(), so reserve and processor are false
// before their fields are read. The first field that fails ends the parse with its error. The
// hybrid switch is not read here, just as ToJSON() does not write it.
Result<Placement> PlacementFromJSON(const nlohmann::json& j) {
  if (!j.is_object()) return Fail(quillmere::Error::New("transcoding: a placement is an object"));
  Placement p;
  TRY(detail::Field(j, "placement", "all_cards", p.all_cards));
  TRY(detail::Field(j, "placement", "disabled", p.disabled));
  TRY(detail::Field(j, "placement", "order", p.order));
  TRY(detail::Field(j, "placement", "max_encodes", p.max_encodes));
  TRY(detail::Field(j, "placement", "reserve", p.reserve));
  TRY(detail::Field(j, "placement", "processor", p.processor));
  return p;
}

// The divisor is 3840 * 2160 * 24. The same size at 60 frames gives 2.5, while 1920x1080 at 24
// would give 0.25 and is raised to 0.4, so small conversions still use up a chain's room.
double Load(int width, int height, double frame_rate) {
  if (frame_rate <= 0) frame_rate = 24;
  return std::max(double(width) * double(height) * frame_rate / 199065600.0, 0.4);
}

// A fixed part plus a number of frames, in scaled integers to avoid floating point: 12.3 frames
// and about 167 MiB on a lean card, 16.1 frames and about 339 MiB on another. For 3840x2160 at 10
// bits a frame is 24883200 bytes, so the results are about 459 MiB and 721 MiB.
int64_t CardMemory(int width, int height, int bit_depth, bool lean_card) {
  int64_t f = FrameSize(width, height, bit_depth);
  if (lean_card) return (12300 * f + 175190835200) / 1000;
  return (1610 * f + 35572940800) / 100;
}

// Sixteen frames and a fixed 180 MiB; 1920x1080 at 8 bits takes 238510080 bytes, about 227 MiB.
int64_t SharedMemory(int width, int height, int bit_depth) {
  return 16 * FrameSize(width, height, bit_depth) + 188743680;
}

std::vector<std::string> Abilities(const Hardware& hw) {
  std::vector<std::string> out;
  // The decodes function may be unset; the chain then lists no decoding ability but can still list
  // the others.
  if (hw.decodes) {
    for (const AbilityRow& row : AbilityTable()) {
      if (hw.decodes(row.source)) out.emplace_back(row.name);
    }
  }
  if (hw.keeps_hdr10) out.emplace_back("keep_hdr10");
  if (hw.tone_filter_cuda || hw.tone_filter_vulkan || hw.tone_filter_vulkan_vaapi || hw.tone_map) {
    out.emplace_back("card_tones");
  }
  if (hw.card_tone_dovi) out.emplace_back("card_tones_dovi");
  if (hw.encodes_hevc) {
    out.emplace_back("encode_hevc");
    // A maximum bitrate of 0 stands for no limit.
    if (hw.hevc_max_bitrate == 0) out.emplace_back("encode_hevc_any_rate");
  }
  return out;
}

// The result runs parallel to the input: out[i] belongs to hws[i]. An ability shared by two chains
// is listed for neither, and a lone chain gets all of its own.
std::vector<std::vector<std::string>> Exclusives(const std::vector<Hardware>& hws) {
  std::vector<std::vector<std::string>> all;
  all.reserve(hws.size());
  for (const Hardware& hw : hws) all.push_back(Abilities(hw));
  std::vector<std::vector<std::string>> out(hws.size());
  for (size_t i = 0; i < all.size(); ++i) {
    for (const std::string& a : all[i]) {
      bool elsewhere = false;
      for (size_t k = 0; k < all.size() && !elsewhere; ++k) elsewhere = k != i && Contains(all[k], a);
      if (!elsewhere) out[i].push_back(a);
    }
  }
  return out;
}

void ApplyHardware(VideoEncode& enc, const Hardware& hw) {
  enc.hardware = hw.name;
  enc.zscale = hw.soft_tone_map;
  enc.card_tones = hw.tone_filter_cuda || hw.tone_filter_vulkan || hw.tone_filter_vulkan_vaapi;
  // The VAAPI route is chosen only when the plain Vulkan filter is missing. The direct variant on
  // the next line reads this result, so the two must stay in this order.
  enc.card_tones_vaapi = hw.tone_filter_vulkan_vaapi && !hw.tone_filter_vulkan;
  enc.card_tones_vaapi_direct = enc.card_tones_vaapi && hw.tone_filter_vulkan_vaapi_direct;
  enc.low_power = hw.low_power;
  enc.low_power_hevc = hw.low_power_hevc;
  enc.card_deinterlace = hw.deinterlace_card;
  enc.qsv = hw.encoder_qsv;
  enc.card_tones_dovi = hw.card_tone_dovi;
  enc.frame_queue1 = hw.frame_queue1;
  // Only HEVC output or kept HDR needs the multiple of 16: 1080 becomes 1072. Applying the same
  // hardware again leaves the height unchanged.
  if (hw.hevc_height16 && (enc.hevc || enc.keep_hdr)) enc.height -= enc.height % 16;
}

int ProcessorShareOf(int logical) { return std::max(1, logical / 4); }

// Counts the affinity mask, so a process pinned to 4 of 16 processors sees 4. A failed call counts
// as 1, which still gives a share of 1.
int LogicalProcessors() {
  cpu_set_t set;
  return sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
}

int ProcessorShare() { return ProcessorShareOf(LogicalProcessors()); }

// Turns the kB figure of /proc/meminfo into bytes. A missing line or a malformed number gives 0,
// which RoomFor() takes as unknown and then skips its system memory check.
int64_t MemAvailable(std::string_view meminfo) {
  for (std::string_view line : strings::Split(meminfo, "\n")) {
    if (!line.starts_with("MemAvailable:")) continue;
    std::string_view rest = strings::TrimSpace(line.substr(13));
    if (rest.ends_with("kB")) rest = strings::TrimSpace(rest.substr(0, rest.size() - 2));
    int64_t v = 0;
    auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), v);
    if (ec != std::errc() || end != rest.data() + rest.size()) return 0;
    return v * 1024;
  }
  return 0;
}

// System memory to set aside for one conversion: a flat 900 MiB when the processor takes part, the
// request's own figure on a chain that works in system memory, and 250 MiB otherwise, also for an
// unknown chain.
int64_t SystemCost(const Spec& req, const std::vector<std::unique_ptr<ChainRun>>& chains) {
  if (req.chain == "processor" || req.hybrid) return kProcessorSystemCost;
  const ChainRun* c = FindChain(chains, req.chain);
  if (c && c->chain.system_memory) return req.memory;
  return kDefaultSystemCost;
}

// Without a count above 0 from the administrator, the limit is twice the measured number of
// encodes and at least 2: 3 measured allow 6. Load is then the tighter bound for large pictures,
// while small ones can fill the count.
int RunsOf(const Placement& p, const Chain& c) {
  auto it = p.max_encodes.find(c.hardware.name);
  if (it != p.max_encodes.end() && it->second > 0) return it->second;
  return 2 * std::max(1, c.hardware.max_encodes);
}

// An administrator's count makes the load room infinite, so only that count and the card memory
// still bound the chain. Otherwise the measured capacity applies, or the encode count when there
// is none.
double RoomOf(const Placement& p, const Chain& c) {
  auto it = p.max_encodes.find(c.hardware.name);
  if (it != p.max_encodes.end() && it->second > 0) return std::numeric_limits<double>::infinity();
  if (c.capacity > 0) return c.capacity;
  return std::max(1, c.hardware.max_encodes);
}

// Decides whether one more conversion fits; the string names the first rule that refused it. The
// order matters: permissions come before the tally, and the limits shared by the whole machine
// before those of the chain. The entry e is left out of the tally so that it does not compete with
// itself, while cur is the entry whose place may be kept. Keeping a place on the same chain passes
// even if that chain has since been disabled.
std::pair<bool, std::string> RoomFor(const RoomView& v, const std::vector<const Entry*>& table, const Entry* e,
                                     const Entry* cur, const Spec& req) {
  const Placement& p = *v.place;
  // 1. A session keeps the place it holds.
  if (cur && cur->encode && !cur->released && cur->chain == req.chain) return {true, ""};
  // 2.
  if (!req.encode) return {true, ""};
  // 3 to 5.
  if (Contains(p.disabled, req.chain)) return {false, "not_allowed"};
  if (req.chain == "processor" && !p.processor) return {false, "not_allowed"};
  if (req.hybrid && !v.hybrid_on) return {false, "not_allowed"};
  // 6. The tally.
  int runs = 0, proc_users = 0;
  double load = 0;
  int64_t mem = 0, pending = 0;
  // Runs, load and card memory are summed for the requested chain alone; pending memory and
  // processor users are summed over every chain. Released and ended conversions hold no place.
  for (const Entry* x : table) {
    if (x == e || !x->encode || x->released || x->Ended()) continue;
    if (x->chain == req.chain) {
      ++runs;
      load += x->load;
      mem += x->mem;
    }
    // A run that has only just started may not have taken its memory yet, so the available figure
    // would still count it as free.
    if (!x->shown && v.now - x->started < kPendingHold) pending += x->sys;
    if (x->hybrid || x->chain == "processor") ++proc_users;
  }
  // 7.
  const bool uses_processor = req.chain == "processor" || req.hybrid;
  // A hybrid conversion takes a processor place as well as one on its card, so it counts against
  // both.
  if (uses_processor && proc_users >= v.processor_share) return {false, "processor_share"};
  // 8.
  if (v.available > 0 && v.available - pending - SystemCost(req, *v.chains) < kGiB) return {false, "system_memory"};
  // 9.
  if (req.chain == "processor") return {true, ""};
  // 10.
  const ChainRun* c = FindChain(*v.chains, req.chain);
  if (!c || (req.hybrid && !c->chain.hardware.hybrid_decode)) return {false, "no_such_chain"};
  // 11 to 13.
  if (runs >= RunsOf(p, c->chain)) return {false, "conversions"};
  // Hybrid requests skip the load bound but still pass the run count above and the memory budget
  // below. A budget of 0 means no bound.
  if (!req.hybrid && load + req.load > RoomOf(p, c->chain) + kSlack) return {false, "load"};
  if (c->chain.memory_budget > 0 && mem + req.memory > c->chain.memory_budget) return {false, "card_memory"};
  return {true, ""};
}

// The overall limit across chains. With max_runs 4, max_encodes 1 and h 4 it is max(4, 7) = 7.
// Spreading over cards that allow 6 and 2 runs, with a processor share of 4, raises it to 4 + 2 +
// 8 = 14. Disabled chains count in the sum too; RoomFor() is what keeps conversions off them. A
// limit that is not automatic is returned as it stands.
int MaxRuns(bool auto_runs, int max_runs, int max_encodes, int h, const Placement& p,
            const std::vector<std::unique_ptr<ChainRun>>& chains) {
  if (!auto_runs) return max_runs;
  int r = std::max(max_runs, max_encodes + h + 2);
  if (p.all_cards) {
    int sum = 0;
    for (const auto& c : chains) sum += RunsOf(p, c->chain);
    r = std::max(r, ProcessorShare() + 2 + sum);
  }
  return r;
}

// --- The manager's side of placement ---

int Manager::MaxRunsLocked() const {
  const int h = hybrid_.load() && hardware_.hybrid_decode ? ProcessorShare() : 0;
  return MaxRuns(auto_runs_, o_.max_runs, o_.max_encodes, h, place_, chains_);
}

// The view and the table hold bare pointers into place_, chains_ and sessions_, so mu_ must stay
// held until RoomFor() returns. Memory, processor share and clock are read afresh on each call.
std::pair<bool, std::string> Manager::RoomForLocked(const Entry* e, const Entry* cur, const Spec& req) const {
  std::vector<const Entry*> table;
  table.reserve(sessions_.size());
  for (const auto& [id, x] : sessions_) table.push_back(x.get());
  RoomView v{.place = &place_,
             .chains = &chains_,
             .hybrid_on = hybrid_.load(),
             .processor_share = ProcessorShare(),
             .available = o_.available_memory(),
             .now = NowTime()};
  return RoomFor(v, table, e, cur, req);
}

// Returns a copy. The processor has none until TimeProcessor() has stored its measurements.
std::optional<Hardware> Manager::ChainNamed(const std::string& name) const {
  if (name == "processor") {
    std::shared_ptr<const transcoding::Hardware> p = Proc();
    if (!p) return std::nullopt;
    return *p;
  }
  if (const ChainRun* c = ChainRunNamed(name)) return c->chain.hardware;
  return std::nullopt;
}

ChainRun* Manager::ChainRunNamed(const std::string& name) const {
  // The const comes only from FindChain()'s signature; chains_ owns non-const ChainRun objects.
  return const_cast<ChainRun*>(FindChain(chains_, name));
}

// Refreshes the time that WakeChain() and Chains() compare with, so a chain used within the last 5
// s counts as awake and is not woken again.
void Manager::Used(ChainRun& c) { c.woken.store(NowTime().time_since_epoch().count()); }

transcoding::Placement Manager::Placement() {
  transcoding::Placement p;
  {
    std::lock_guard lock(mu_);
    p = place_;
  }
  // The switch lives in hybrid_, not in place_, whose own flag may be out of date.
  p.hybrid = hybrid_.load();
  return p;
}

void Manager::SetPlacement(const transcoding::Placement& p) {
  {
    std::lock_guard lock(mu_);
    place_ = p;
  }
  const bool hybrid = hybrid_.load();
  // Called after mu_ is released. Timing is needed only when conversions are spread over the cards
  // and the processor can take part, alone or through hybrid decoding.
  if (p.all_cards && (p.processor || hybrid)) TimeProcessor();
  o_.logger.Info("transcoding: placement set", logging::Bool("all_cards", p.all_cards),
                 logging::String("disabled", JoinComma(p.disabled)), logging::String("order", JoinComma(p.order)),
                 logging::Any("max_encodes", nlohmann::json(p.max_encodes)), logging::Bool("reserve", p.reserve),
                 logging::Bool("hybrid", hybrid), logging::Bool("processor", p.processor));
}

namespace {

// Adds the live use of a chain to its row.
void Usage(ChainState& row, const std::map<id::ID, std::shared_ptr<Entry>>& sessions) {
  const std::string name = row.chain.kind == "processor" ? "processor" : row.chain.hardware.name;
  for (const auto& [id, e] : sessions) {
    if (e->encode && e->chain == name && !e->released && !e->Ended()) {
      ++row.runs;
      row.load += e->load;
      row.memory += e->mem;
      if (e->hybrid) ++row.hybrid;
      row.awake = true;
    }
    // A hybrid run appears twice: as a run and a hybrid on its card's row, and here as a hybrid
    // only on the processor's row, without adding to its runs or load.
    if (name == "processor" && e->hybrid && e->chain != "processor") ++row.hybrid;
  }
}

}  // namespace

std::vector<ChainState> Manager::Chains() {
  // Waits before taking mu_, since detection can last and a held lock would block every other
  // session call.
  WaitReady(Context());
  std::lock_guard lock(mu_);
  // Exclusives are worked out among enabled chains only, so disabling a card can make an ability
  // exclusive to another.
  std::vector<transcoding::Hardware> enabled;
  for (const auto& c : chains_) {
    if (!Contains(place_.disabled, c->chain.hardware.name)) enabled.push_back(c->chain.hardware);
  }
  std::vector<std::vector<std::string>> excl = Exclusives(enabled);
  const int64_t available = o_.available_memory();
  const int64_t now = NowTime().time_since_epoch().count();
  std::vector<ChainState> out;
  size_t k = 0;
  for (const auto& c : chains_) {
    ChainState row;
    row.chain = c->chain;
    row.enabled = !Contains(place_.disabled, c->chain.hardware.name);
    row.room = RoomOf(place_, c->chain);
    row.max_runs = RunsOf(place_, c->chain);
    row.awake = c->chain.integrated || now - c->woken.load() < nanoseconds(seconds(5)).count();
    // The exclusives list has no slot for disabled chains, so k advances only on enabled ones:
    // with the second of three cards disabled, the third reads excl[1].
    if (row.enabled) row.exclusives = excl[k++];
    row.free_system = c->chain.system_memory ? available : 0;
    Usage(row, sessions_);
    out.push_back(std::move(row));
  }
  // The processor has a row only once it has been timed. Its room is the processor share, a number
  // of conversions rather than a measured load.
  if (std::shared_ptr<const transcoding::Hardware> p = Proc()) {
    ChainState row;
    row.chain.hardware = *p;
    row.chain.kind = "processor";
    row.chain.label = "processor";
    row.chain.integrated = true;
    row.awake = true;
    row.enabled = place_.processor;
    row.room = ProcessorShare();
    row.max_runs = ProcessorShare();
    Usage(row, sessions_);
    out.push_back(std::move(row));
  }
  return out;
}

void Manager::WakeChain(const std::string& name) {
  const auto* waker = dynamic_cast<const Waker*>(engine_.get());
  // Returns at once instead of waiting for detection, because chains_ may be read only after it
  // has finished.
  if (!waker || !IsReady()) return;
  ChainRun* c = ChainRunNamed(name);
  if (!c || c->chain.integrated) return;
  const int64_t now = NowTime().time_since_epoch().count();
  int64_t last = c->woken.load();
  if (now - last < nanoseconds(seconds(5)).count()) return;
  // Two callers can both pass the age check; the exchange lets only one of them start the wake
  // task.
  if (!c->woken.compare_exchange_strong(last, now)) return;
  wg_.Go([this, waker, name] {
    auto [ctx, release] = WithTimeout(ctx_, seconds(10));
    waker->Wake(ctx, name);
    release();
  });
}

void Manager::TimeProcessor() {
  const auto* timer = dynamic_cast<const ProcessorTimer*>(engine_.get());
  if (!timer) return;
  bool expected = false;
  // The flag stays set after a success, so the processor is timed once; a failed timing clears it,
  // and a later SetPlacement() can try again.
  if (!proc_timing_.compare_exchange_strong(expected, true)) return;
  wg_.Go([this, timer] {
    if (!WaitReady(ctx_) || chains_.empty()) return;
    auto [ctx, release] = WithTimeout(ctx_, seconds(60));
    transcoding::Hardware hw = timer->Processor(ctx);
    release();
    if (hw.software_encode <= 0) {
      o_.logger.Warn("transcoding: the processor could not be timed: it takes no conversion beside the cards");
      proc_timing_.store(false);
      return;
    }
    auto rate = [&](const char* k) {
      auto it = hw.software_decode.find(k);
      return it == hw.software_decode.end() ? 0.0 : it->second;
    };
    o_.logger.Info("transcoding: processor timed as a chain", logging::Int("max_height", hw.max_height),
                   logging::Float("encode_mpx_s", Mpx(hw.software_encode)),
                   logging::Float("decode_h264_mpx_s", Mpx(rate("h264"))),
                   logging::Float("decode_hevc_mpx_s", Mpx(rate("hevc"))),
                   logging::Float("decode_hevc8_mpx_s", Mpx(rate("hevc8"))));
    // The rate lambda reads hw by reference, so the log line must come before this move. The
    // object is built outside the lock, which then covers only the pointer swap; readers holding
    // the former pointer keep a valid object.
    auto timed = std::make_shared<const transcoding::Hardware>(std::move(hw));
    std::lock_guard lock(proc_mu_);
    proc_ = std::move(timed);
  });
}

void Manager::LogChains() {
  std::vector<transcoding::Hardware> all;
  for (const auto& c : chains_) all.push_back(c->chain.hardware);
  // Compares every chain found, disabled ones included, so these exclusives can differ from those
  // of Chains().
  std::vector<std::vector<std::string>> excl = Exclusives(all);
  for (size_t i = 0; i < chains_.size(); ++i) {
    const Chain& c = chains_[i]->chain;
    o_.logger.Info("transcoding: chain found", logging::String("name", c.hardware.name),
                   logging::String("label", c.label), logging::String("driver", c.driver),
                   logging::Bool("integrated", c.integrated), logging::Int("max_encodes", c.hardware.max_encodes),
                   logging::Float("capacity", c.capacity), logging::Int64("memory_budget_mb", c.memory_budget / kMiB),
                   logging::String("abilities", JoinComma(Abilities(c.hardware))),
                   logging::String("exclusives", JoinComma(excl[i])));
  }
}

// Prefers borrowing a place for the first picture over falling back to another picture or to the
// processor. For picture A on card 1, A on card 2, then B, it tries both A requests plainly, tries
// both again with lending, and only then tries B. Only kErrChainFull moves on to the next request;
// any other error ends the attempt with that request's index.
std::pair<int, quillmere::Error> Manager::StartFirst(const Context& ctx, const id::ID& session, const std::vector<Spec>& specs) {
  bool lent = false;
  // Tries requests 0 .. k-1 that decode on a card once more, each allowed to borrow a place.
  auto lending = [&](size_t k) -> std::optional<std::pair<int, quillmere::Error>> {
    // Set even when k is 0, so the lending round happens at most once and later requests are tried
    // without borrowing.
    lent = true;
    for (size_t j = 0; j < k; ++j) {
      if (!Poolable(specs[j])) continue;
      Status st = StartOne(ctx, session, specs[j], true, Alternatives(specs, j));
      if (!st) {
        if (Is(st.error(), kErrChainFull)) continue;
        return std::make_pair(int(j), st.error());
      }
      return std::make_pair(int(j), quillmere::Error());
    }
    return std::nullopt;
  };
  for (size_t i = 0; i < specs.size(); ++i) {
    if (!lent && (!Poolable(specs[i]) || !SamePicture(specs[i].encode, specs[0].encode))) {
      if (auto r = lending(i)) return *r;
    }
    Status st = StartOne(ctx, session, specs[i], false, Alternatives(specs, i));
    if (st) return {int(i), quillmere::Error()};
    if (!Is(st.error(), kErrChainFull)) return {int(i), st.error()};
  }
  // Reached with no lending round yet when every request decodes on a card and gives the same
  // picture. An empty list also comes through here and ends as busy.
  if (!lent) {
    if (auto r = lending(specs.size())) return *r;
  }
  return {-1, kErrBusy};
}

}  // namespace quillmere::transcoding
