// The conversion manager's core: construction and detection, the start of a conversion with
// its admission rules and fallbacks, the wait for the first output, the watch of each run,
// finishing and stopping, and the queries.
#include "transcoding/manager.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <re2/re2.h>

#include "base/files.h"
#include "base/format.h"
#include "base/path.h"
#include "storage/sharedfile/sharedfile.h"
#include "storage/storage.h"
#include "transcoding/entry.h"

namespace quillmere::transcoding {

namespace {

// Keeps one table entry per session, each with a numbered generation folder, and turns a request
// into a running conversion or a refusal. A start waits for detection, settles admission and
// publishes its entry under one hold of mu_, then retires the old generation, launches the run and
// waits for playable output with the lock released. A watch task per run then pauses, parks or
// stops it. The table, the retired generations and the entries' changing state are guarded by mu_.
// Detection fills in the hardware before ready_ is set, so code that reads it must first have
// passed WaitReady or IsReady.
constexpr Duration kFirstOutputLook = milliseconds(5);
// The gap between the two limits keeps a run from flapping: paused at a lead of 61 seconds, it
// stays paused until the player has used the lead down to under 30.
constexpr Duration kPauseAbove = seconds(60);
constexpr Duration kResumeBelow = seconds(30);
constexpr Duration kWakeEvery = seconds(5);
// Room for rounding: fractional costs that should total exactly 1 can come out a hair above it and
// must still fit.
constexpr double kSlack = 0.000000001;

// Decides what the start-up sweep may delete. It is used with FullMatch, so the whole name must
// fit, in lower case. The static is built once, on first use.
const RE2& SessionFolder() {
  static const RE2 re("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}");
  return re;
}
// The names File hands out. No alternative contains a slash, so a name that matches in full cannot
// lead out of the generation folder.
const RE2& ServedName() {
  static const RE2 re(R"(index\.m3u8|init[0-9]{0,3}\.mp4|seg[0-9]{1,6}\.m4s)");
  return re;
}

// Gives 0 when /proc/meminfo cannot be opened. It is the default for Options::available_memory.
int64_t ReadMemAvailable() {
  std::ifstream in("/proc/meminfo");
  if (!in) return 0;
  std::stringstream ss;
  ss << in.rdbuf();
  return MemAvailable(ss.str());
}

// "index.m3u8" exists and at least one "seg*.m4s".
bool Playable(const std::string& folder) {
  struct stat st;
  if (::stat(path::JoinPath(folder, "index.m3u8").c_str(), &st) != 0) return false;
  DIR* d = ::opendir(folder.c_str());
  if (!d) return false;
  bool found = false;
  while (dirent* de = ::readdir(d)) {
    std::string_view n = de->d_name;
    // The shortest name that passes is the seven characters of "seg.m4s". An init file alone does
    // not count, since a player needs a segment to begin.
    if (n.starts_with("seg") && n.ends_with(".m4s") && n.size() >= 7) {
      found = true;
      break;
    }
  }
  ::closedir(d);
  return found;
}

// Adds the sizes of what lies below the open folder fd (closed here); folders are entered,
// nothing else is followed.
void SizeBelow(int fd, int64_t& total) {
  // On success the stream owns fd and closedir closes it; after a failure fd is still ours and
  // must be closed by hand.
  DIR* d = ::fdopendir(fd);
  if (!d) {
    ::close(fd);
    return;
  }
  while (dirent* de = ::readdir(d)) {
    std::string_view n = de->d_name;
    // Entering ".." would climb out of the tree and recurse without end.
    if (n == "." || n == "..") continue;
    struct stat st;
    // A run may rename or delete files during the walk, so an entry that has vanished is skipped.
    // A symbolic link counts with its own size, not its target's.
    if (::fstatat(::dirfd(d), de->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      // Opened relative to the folder in hand, and O_NOFOLLOW makes the open fail if the entry
      // became a link after the stat.
      int sub = ::openat(::dirfd(d), de->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub >= 0) SizeBelow(sub, total);
    } else {
      total += st.st_size;
    }
  }
  ::closedir(d);
}

// Removes a folder with its contents. A clean-up of the same tree may run at once (a
// replaced generation inside a session folder being removed): a part vanishing under the
// walk is no failure, and the walk starts again over what is left.
std::error_code RemoveTree(const std::string& folder) {
  std::error_code ec;
  for (int i = 0; i < 100; ++i) {
    ec.clear();
    std::filesystem::remove_all(folder, ec);
    // remove_all treats a missing top folder as success, so this error means a part vanished
    // during the walk. Success and other errors return at once; after 100 rounds the "no such
    // file" error itself is returned, which RemoveFolder does not log.
    if (ec != std::errc::no_such_file_or_directory) return ec;
  }
  return ec;
}

// Tells the refusals that another conversion giving up its place may cure. StartOne looks for a
// lender for these reasons; "parked_share" is left out on purpose, as parking one more would not
// help it.
bool PlaceShort(const std::string& why) { return why == "conversions" || why == "load" || why == "card_memory"; }

}  // namespace

// Moves decoding to the processor and leaves the encoder's hardware as it is, so the result still
// occupies the card's encoder. A request without an encode comes back unchanged.
Spec HybridSpec(const Spec& req) {
  Spec s = req;
  if (s.encode) {
    s.encode->hw_decode = false;
    s.encode->hybrid = true;
  }
  return s;
}

// Gives 0 for a folder that cannot be opened. The sum is of file lengths, and is a snapshot while
// a run is still writing.
int64_t DirSize(const std::string& folder) {
  int64_t total = 0;
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) SizeBelow(fd, total);
  return total;
}

// --- Tasks ---

// --- Construction and detection ---

Manager::Manager(std::shared_ptr<const Engine> engine, Options o) : engine_(std::move(engine)), o_(std::move(o)) {
  // Derived from an empty context, not from a caller's, so that runs and background tasks end with
  // the manager and not with a request. Shutdown cancels it.
  auto [ctx, cancel] = WithCancel(Context());
  ctx_ = ctx;
  cancel_ = cancel;
  ahead_ns_.store(nanoseconds(minutes(10)).count());
  place_ = DefaultPlacement();
  hybrid_.store(o_.hybrid);
}

// Background tasks hold a raw pointer to the manager, so they must all have ended before the
// members go. Shutdown waits for them, and does nothing if it has already been called.
Manager::~Manager() { Shutdown(); }

// Fills in options that are unset, clears session folders left by an earlier process, and starts
// detection in the background. It returns without waiting for detection; callers that need the
// result wait in WaitReady. It fails when the conversion folder cannot be made or opened.
Result<std::shared_ptr<Manager>> NewManager(std::shared_ptr<const Engine> engine, Options o) {
  // Noted before the defaults overwrite the values: limits set by the caller stay fixed, while
  // defaulted ones may later follow the detected hardware.
  const bool runs_given = o.max_runs > 0, encodes_given = o.max_encodes > 0;
  if (!runs_given) o.max_runs = 4;
  if (!encodes_given) o.max_encodes = ProcessorShare();
  // 2 GiB. The shift is done in 64 bits, as this and the 40 GiB below would overflow a 32-bit int.
  if (o.min_free <= 0) o.min_free = int64_t{2} << 30;
  if (o.max_run_bytes <= 0) o.max_run_bytes = int64_t{40} << 30;
  if (o.first_output <= Duration{0}) o.first_output = seconds(30);
  if (o.stall_after <= Duration{0}) o.stall_after = seconds(120);
  if (o.watch_every <= Duration{0}) o.watch_every = seconds(5);
  if (!o.free) {
    // The second value tells whether the free space is known. An unknown amount neither refuses a
    // start nor stops a run.
    o.free = [](const std::string& dir) -> std::pair<int64_t, bool> {
      std::optional<uint64_t> f = storage::FreeBytes(dir);
      return f ? std::make_pair(int64_t(*f), true) : std::make_pair(int64_t{0}, false);
    };
  }
  if (!o.available_memory) o.available_memory = ReadMemAvailable;
  if (!o.now) o.now = [] { return Now(); };

  if (Status st = MkdirAll(o.dir, 0700); !st) return Fail(Errorf("transcoding: %w", st.error()));
  DIR* d = ::opendir(o.dir.c_str());
  if (!d) return Fail(Errorf("transcoding: %w", quillmere::Error::PathErrno("open", o.dir, errno)));
  // The names are gathered first so that nothing is deleted from the folder while readdir is still
  // walking it.
  std::vector<std::string> names;
  while (dirent* de = ::readdir(d)) {
    std::string n = de->d_name;
    if (n != "." && n != "..") names.push_back(std::move(n));
  }
  ::closedir(d);
  for (const std::string& n : names) {
    // Entries that do not look like a session folder are kept, so a conversion folder pointed at a
    // place with other data does not lose that data.
    if (!RE2::FullMatch(n, SessionFolder())) {
      o.logger.Warn("transcoding: unknown entry left in the conversion folder", logging::String("name", n));
      continue;
    }
    if (std::error_code ec = RemoveTree(path::JoinPath(o.dir, n)); ec) {
      o.logger.Warn("transcoding: leftover not removed", logging::String("name", n),
                    logging::Err(quillmere::Error::Errno(ec.value())));
    }
  }

  std::shared_ptr<Manager> m(new Manager(std::move(engine), std::move(o)));
  m->auto_runs_ = !runs_given;
  Manager* raw = m.get();
  // The task takes a raw pointer because a shared one could become the last owner: the destructor
  // would then run inside the task and wait in wg_ for that same task.
  m->wg_.Go([raw, encodes_follow = !encodes_given, runs_follow = !runs_given] {
    raw->Detect(encodes_follow, runs_follow);
    {
      // Set under ready_mu_ so that a waiter cannot test the flag, miss the notification and then
      // go to sleep.
      std::lock_guard lock(raw->ready_mu_);
      raw->ready_.store(true);
    }
    raw->ready_cv_.notify_all();
  });
  return m;
}

// Runs once, before ready_ is set, and so writes hardware_ and chains_ without mu_. A failed
// self-test does not end it, since a hardware chain found afterwards still enables encoding.
void Manager::Detect(bool encodes_follow, bool runs_follow) {
  auto [c30, release30] = WithTimeout(ctx_, seconds(30));
  if (Status st = engine_->SelfTest(c30); !st) {
    o_.logger.Warn("transcoding: video encoding unavailable: files needing it will be refused", logging::Err(st.error()));
  } else {
    can_encode_.store(true);
  }
  if (const auto* det = dynamic_cast<const ChainDetector*>(engine_.get())) {
    // Has its own time limit, because the self-test may have used up most of the first 30 seconds.
    auto [c45, release45] = WithTimeout(ctx_, seconds(45));
    std::vector<Chain> list = det->Chains(c45);
    release45();
    // The first chain in the list supplies the manager's own hardware, used for requests that name
    // no chain.
    if (!list.empty()) hardware_ = list.front().hardware;
    for (const Chain& c : list) {
      // The processor and nameless chains get no ChainRun, so chains_ lists cards.
      if (c.kind != "processor" && !c.hardware.name.empty()) chains_.push_back(std::make_unique<ChainRun>(c));
    }
    LogChains();
  } else {
    if (Result<transcoding::Hardware> hw = engine_->Hardware(c30); hw) hardware_ = *hw;
    if (!hardware_.name.empty()) {
      Chain c;
      c.hardware = hardware_;
      c.kind = c.label = hardware_.name;
      chains_.push_back(std::make_unique<ChainRun>(std::move(c)));
    }
  }
  const transcoding::Hardware& hw = hardware_;
  // Turns a rate per second into millions with one decimal: 12,345,678 becomes 123.46, is rounded
  // to 123 and gives 12.3.
  auto mpx = [](double rate) { return std::round(rate / 100000) / 10; };
  auto decode = [&](const char* k) {
    auto it = hw.software_decode.find(k);
    return it == hw.software_decode.end() ? 0.0 : it->second;
  };
  if (hw.name.empty() && hw.max_height > 0) {
    o_.logger.Info("transcoding: software encoder timed", logging::Int("max_height", hw.max_height),
                   logging::Float("encode_mpx_s", mpx(hw.software_encode)),
                   logging::Float("encode_faster1_mpx_s", mpx(hw.software_encode_faster[0])),
                   logging::Float("encode_faster2_mpx_s", mpx(hw.software_encode_faster[1])),
                   logging::Float("decode_h264_mpx_s", mpx(decode("h264"))),
                   logging::Float("decode_hevc_mpx_s", mpx(decode("hevc"))),
                   logging::Float("decode_hevc8_mpx_s", mpx(decode("hevc8"))),
                   logging::Float("scale_mpx_s", mpx(hw.software_scale)),
                   logging::Float("tone_mpx_s", mpx(hw.software_tone)));
  }
  if (!hw.name.empty()) {
    o_.logger.Info(
        "transcoding: hardware chain", logging::String("name", hw.name), logging::Bool("tone_map", hw.tone_map),
        logging::Bool("tone_filter", hw.tone_filter), logging::Bool("tone_filter_hlg", hw.tone_filter_hlg),
        logging::Bool("tone_filter_dynamic", hw.tone_filter_dynamic),
        logging::Bool("tone_filter_dovi", hw.tone_filter_dovi), logging::Bool("tone_filter_cuda", hw.tone_filter_cuda),
        logging::Bool("tone_filter_vulkan", hw.tone_filter_vulkan),
        logging::Bool("tone_filter_vulkan_vaapi", hw.tone_filter_vulkan_vaapi),
        logging::Bool("tone_filter_vulkan_vaapi_direct", hw.tone_filter_vulkan_vaapi_direct),
        logging::String("va_drivers", hw.va_drivers), logging::Bool("low_power", hw.low_power),
        logging::Bool("low_power_hevc", hw.low_power_hevc), logging::Bool("deinterlace_card", hw.deinterlace_card),
        logging::Bool("encoder_qsv", hw.encoder_qsv), logging::Bool("card_tone_dovi", hw.card_tone_dovi),
        logging::Bool("hevc_height16", hw.hevc_height16), logging::Int64("hevc_max_bitrate", hw.hevc_max_bitrate),
        logging::Bool("encodes_hevc", hw.encodes_hevc), logging::Bool("keeps_hdr10", hw.keeps_hdr10),
        logging::Bool("decodes", static_cast<bool>(hw.decodes)));
    can_encode_.store(true);
    // The card's own limit replaces a defaulted max_encodes, never a configured one. Costs are
    // weighed only in this case too, so a configured limit stays a plain count.
    if (encodes_follow && hw.max_encodes > 0) {
      std::lock_guard lock(mu_);
      o_.max_encodes = hw.max_encodes;
      costed_ = static_cast<bool>(hw.encode_cost);
      // Leaves run slots beyond the encodes for conversions that encode nothing. With 3 encodes
      // and a hybrid cap of 4 the default of 4 runs rises to 9; with 1 encode and no hybrid it
      // stays at 4.
      if (runs_follow) o_.max_runs = std::max(o_.max_runs, o_.max_encodes + HybridCap() + 2);
    }
  }
  release30();
}

bool Manager::IsReady() { return ready_.load(); }

// Returns false when ctx ends before detection does. A condition variable cannot watch a context,
// so a callback on ctx wakes the wait.
bool Manager::WaitReady(const Context& ctx) {
  if (ready_.load()) return true;
  // Registered before the lock is taken, so on return the lock is released first and a callback
  // still waiting for the mutex can finish. The callback locks ready_mu_ so that its wake-up
  // cannot fall between the test and the sleep.
  DoneRegistration reg = ctx.OnDone([this] {
    std::lock_guard lock(ready_mu_);
    ready_cv_.notify_all();
  });
  std::unique_lock lock(ready_mu_);
  ready_cv_.wait(lock, [&] { return ready_.load() || ctx.Done(); });
  return ready_.load();
}

// --- Derived values (under mu_ where they read the table or the options) ---

int Manager::LiveRunsLocked() const {
  int n = 0;
  for (const auto& [id, e] : sessions_) n += e->released ? 0 : 1;
  return n;
}

// Decides whose limit a hybrid conversion uses up in StartOne: the card's encodes when the card
// has decode places, the processor's share otherwise.
bool Manager::Pooled() const { return hardware_.decode_places > 0; }
// Ignores the hybrid switch, unlike HybridMax. Detect sizes max_runs from this, so that turning
// hybrid on later finds the run slots already there.
int Manager::HybridCap() const { return hardware_.hybrid_decode ? ProcessorShare() : 0; }
int Manager::HybridMax() const { return hybrid_.load() ? HybridCap() : 0; }

// The request must still decode on the card: one that is already hybrid has nothing more to move.
bool Manager::CanHybrid(const Spec& req) const {
  return HybridMax() > 0 && req.encode && req.encode->hw_decode && !req.encode->burn_subtitle;
}

// The share of one card that the encode takes, where all running shares may total 1. It is 0 when
// costs are not in use, which leaves the count of encodes as the only limit.
double Manager::EncodeCost(const Spec& req) const {
  if (costed_ && req.encode && !req.encode->hardware.empty() && hardware_.encode_cost) {
    return hardware_.encode_cost(req);
  }
  return 0;
}

// Rewrites a card request for the processor. The second value is false, with the request
// unchanged, when there is no encode, when it is already on the processor, or when it needs tone
// mapping that the processor cannot do.
std::pair<Spec, bool> Manager::SoftwareSpec(const Spec& req) const {
  if (!req.encode || req.encode->hardware.empty()) return {req, false};
  // keep_hdr is tested as well because it is turned into tone mapping below.
  if ((req.encode->tone_map || req.encode->keep_hdr) && !hardware_.soft_tone_map) return {req, false};
  Spec s = req;
  VideoEncode& e = *s.encode;
  // An empty hardware name is how the rest of the code recognises a processor encode.
  e.hardware.clear();
  e.hw_decode = false;
  e.hybrid = false;
  if (e.keep_hdr) {
    e.keep_hdr = false;
    e.tone_map = true;
  }
  e.tone_filter = hardware_.tone_filter;
  e.tone_dynamic = hardware_.tone_filter_dynamic;
  // Must follow the keep_hdr step, which may just have switched tone_map on.
  e.soft_tone_map = e.tone_map;
  return {s, true};
}

// For conversions placed on the processor by choice, which take at least the first faster speed
// step. The fallback after a failed card uses SoftwareSpec and keeps the requested speed.
std::pair<Spec, bool> Manager::CpuSpec(const Spec& req) const {
  auto [s, ok] = SoftwareSpec(req);
  if (ok && s.encode->faster < 1) s.encode->faster = 1;
  return {s, ok};
}

// Rule 1 of release ahead: a conversion that may give its place back while far ahead.
bool Manager::Lendable(const Spec& req, const std::string& chain, bool hybrid) const {
  if (!Releases(chain) || req.follow || !req.encode || req.encode->hardware.empty()) return false;
  // On a named chain the place is given back only by a conversion that does both decoding and
  // encoding on the card.
  if (!chain.empty()) return chain != "processor" && !hybrid && req.encode->hw_decode;
  if (!release_.load() || costed_) return false;
  // A hybrid conversion has a card place worth returning only when the card is pooled; otherwise
  // it was counted against the processor.
  return hybrid ? Pooled() : req.encode->hw_decode;
}

// --- Starting a conversion ---

Status Manager::Start(const Context& ctx, const id::ID& session, const Spec& spec) {
  return StartOne(ctx, session, spec, true, {});
}

// Admission and the publishing of the entry share one hold of mu_, so two starts cannot both take
// the last place. Slow steps follow with the lock released, and each must therefore allow for the
// session having been stopped or replaced meanwhile. A lack of room is answered with kErrChainFull
// when the request names a chain and with kErrBusy otherwise.
Status Manager::StartOne(const Context& ctx, const id::ID& session, Spec request, bool lend,
                         std::vector<ChainPlan> alternatives) {
  // 1.
  if (!WaitReady(ctx)) return Fail(ctx.Err());
  const bool named = !request.chain.empty();
  // 2.
  if (named) {
    std::lock_guard lock(mu_);
    if (auto it = sessions_.find(session); it != sessions_.end()) {
      request = OnItsChain(*it->second, request);
      if (alternatives.empty()) alternatives = it->second->alts;
    }
  }
  // 3.
  transcoding::Hardware hw = hardware_;
  ChainRun* chain_run = nullptr;
  if (named) {
    std::optional<transcoding::Hardware> found = ChainNamed(request.chain);
    if (!found) return Fail(kErrChainFull);
    hw = std::move(*found);
    chain_run = ChainRunNamed(request.chain);
  }
  // 4.
  if (request.encode) ApplyHardware(*request.encode, hw);

  // 5.
  std::unique_lock lock(mu_);
  // This reference keeps the earlier entry alive after the table slot is overwritten, until it is
  // retired further down.
  std::shared_ptr<Entry> old;
  if (auto it = sessions_.find(session); it != sessions_.end()) old = it->second;
  const bool fresh = !old;
  const int runs = MaxRunsLocked();
  // 6. The run cap applies to new sessions only.
  if (fresh && LiveRunsLocked() >= runs) {
    lock.unlock();
    if (!named) return Fail(kErrBusy);
    o_.logger.Info("transcoding: chain refused", logging::String("chain", request.chain),
                   logging::String("why", "runs"), logging::Int("max_runs", runs));
    return Fail(kErrChainFull);
  }
  std::shared_ptr<Entry> lender;
  bool hybrid = request.hybrid, cpu = false;
  double cost = 0;
  if (named) {
    // 7.
    const bool lendable = Lendable(request, request.chain, request.hybrid);
    auto [room, why] = RoomForLocked(old.get(), old.get(), request);
    // A new conversion that could be parked is refused despite the room. The reason is one
    // PlaceShort does not accept, so no lender is sought either.
    if (room && lendable && fresh && PoolFull(alternatives, request)) {
      room = false;
      why = "parked_share";
    }
    if (!room && lend && lendable && PlaceShort(why)) {
      // The lender is only chosen here; it is parked after mu_ is released. Room is tested again
      // because one place may not be enough, and then the loan is undone.
      lender = Lender(old.get(), request.chain);
      if (lender) {
        std::tie(room, why) = RoomForLocked(old.get(), old.get(), request);
        if (!room) {
          Unlend(*lender);
          lender.reset();
        }
      }
    }
    if (!room) {
      lock.unlock();
      o_.logger.Info("transcoding: chain refused", logging::String("chain", request.chain), logging::String("why", why),
                     logging::Bool("hybrid", request.hybrid), logging::Float("load", request.load),
                     logging::Int64("memory_mb", request.memory / 1048576));
      return Fail(kErrChainFull);
    }
  } else {
    // 8. The manager's own hardware.
    if (request.encode && old && old->hybrid && (!Pooled() || !old->released)) {
      request = HybridSpec(request);
      hybrid = true;
    }
    // A session already moved to the processor stays there across a restart. If the new request
    // has no processor form, cpu becomes false and the request is placed like any other.
    if (request.encode && old && old->cpu) std::tie(request, cpu) = CpuSpec(request);
    cost = EncodeCost(request);
    // A place is needed by a new session, by one that did not encode before, and by one that gave
    // its place back. Other restarts keep the place they hold.
    if (request.encode && (fresh || !old->encode || old->released)) {
      int cards = 0, procs = 0, hybrids = 0;
      double sum = 0;
      const bool pooled = Pooled();
      // Take two card encodes, one hybrid and one processor conversion. Unpooled they give cards
      // 2, procs 2, hybrids 1; pooled they give cards 3, procs 1, hybrids 0. Conversions that
      // encode nothing count in none of them. On a machine without a card, plain encodes count
      // under cards and so are held to max_encodes.
      for (const auto& [id, x] : sessions_) {
        if (x->released || x->Ended()) continue;
        if ((!x->hybrid && !x->cpu && x->encode) || (x->hybrid && pooled)) ++cards;
        if ((x->cpu && !x->hybrid) || (x->hybrid && !pooled)) ++procs;
        if (x->hybrid && !pooled) ++hybrids;
        sum += x->cost;
      }
      const bool lendable = Lendable(request, "", hybrid);
      // Running costs of 0.40 and 0.35 with a new one of 0.30 make 1.05, which is over. Without
      // costs all are 0 and this is false.
      const bool over = cost + sum > 1 + kSlack;
      bool full;
      if (lendable && fresh && TooManyParked()) {
        full = true;
      } else {
        full = cards >= o_.max_encodes || over;
        if (full && lendable) {
          lender = Lender(nullptr, "");
          if (lender) {
            full = CardFull(nullptr, cost);
            if (full) {
              Unlend(*lender);
              lender.reset();
            }
          }
        }
      }
      // On a pooled card a hybrid conversion needs the same encode place, so there is no way round
      // a full card.
      if (full && pooled) return Fail(kErrBusy);
      if (pooled && !hybrid) std::tie(request, hybrid) = PlaceDecode(nullptr, request);
      if (full) {
        // On other cards the overflow goes hybrid while the processor has a share left. Being over
        // the cost rules it out, as a hybrid conversion still encodes on the card.
        if (!CanHybrid(request) || procs >= HybridMax() || over) return Fail(kErrBusy);
        // With hybrid_max at 2 the third overflowing conversion runs wholly on the processor
        // instead. Zero or less means no such limit.
        if (hardware_.hybrid_max <= 0 || hybrids < hardware_.hybrid_max) {
          request = HybridSpec(request);
          hybrid = true;
        } else {
          auto [soft, ok] = CpuSpec(request);
          if (!ok) return Fail(kErrBusy);
          request = std::move(soft);
          cpu = true;
          // Nothing of the card is used, so later starts must not count a share for it.
          cost = 0;
        }
      }
    }
  }
  // 9. A second processor encode at once takes the faster speed step.
  if (request.encode && request.encode->hardware.empty() && request.encode->faster < 1) {
    for (const auto& [id, x] : sessions_) {
      // The session's own earlier generation is left out, because it is stopped before the new run
      // starts.
      if (id != session && x->soft) {
        request.encode->faster = 1;
        break;
      }
    }
  }
  // 10 to 12.
  int gen = 1;
  // A generation number must not be reused while the folder of that name is still being removed in
  // the background. A session that is gone from the table but has generation 2 pending removal
  // therefore starts at 3, not at 1.
  if (!fresh) {
    gen = old->gen + 1;
  } else if (auto r = retired_.find(session); r != retired_.end()) {
    gen = r->second.gen + 1;
  }
  int rung = 0;
  if (old && request.keep_up) {
    // A restart keeps the lowered step it had reached, if the new ladder still has it: rung 2
    // survives a ladder of three entries, but with two it falls back to 0.
    rung = old->rung;
    if (rung > 0 && size_t(rung) < request.keep_up->rungs.size()) {
      request = WithRung(request, rung);
    } else {
      rung = 0;
    }
  }
  const std::string session_dir = path::JoinPath(o_.dir, session.String());
  const std::string folder = path::JoinPath(session_dir, std::to_string(gen));
  // 13, 14.
  const bool soft = request.encode && request.encode->hardware.empty();
  auto entry = std::make_shared<Entry>();
  entry->encode = request.encode.has_value();
  entry->soft = soft;
  entry->hybrid = hybrid;
  entry->cpu = cpu;
  entry->cost = cost;
  entry->software_fallback = cpu;
  entry->session = session;
  entry->gen = gen;
  entry->dir = folder;
  entry->rung = rung;
  entry->chain = request.chain;
  entry->load = request.load;
  entry->mem = request.memory;
  entry->started = NowTime();
  entry->releasable = Lendable(request, request.chain, hybrid) && !cpu && !soft;
  if (named && entry->releasable) entry->alts = alternatives;
  if (named) entry->sys = SystemCost(request, chains_);
  // 15, 16.
  if (chain_run) Used(*chain_run);
  // Published before the unlock so that the next start counts it. Its run is still null at this
  // point, and Info answers nothing until Launch stores one.
  sessions_[session] = entry;
  lock.unlock();
  // 17.
  if (lender) {
    std::shared_ptr<Run> lender_run;
    {
      std::lock_guard l(mu_);
      lender_run = lender->run;
    }
    Park(lender, lender_run, "lent");
  }
  // 18. A card that has no memory left for one more hybrid conversion: all on the processor.
  if (!named && hybrid && fresh && hardware_.hybrid_room) {
    // Asking the card may take up to two seconds, so it is done without mu_. The entry is already
    // visible, and its fields are corrected under the lock afterwards.
    auto [c2, release2] = WithTimeout(ctx, seconds(2));
    const bool has_room = hardware_.hybrid_room(c2);
    release2();
    if (!has_room) {
      auto [soft_request, ok] = CpuSpec(request);
      if (!ok) {
        std::lock_guard l(mu_);
        // Erased only if the slot still holds this entry; another start may have replaced it while
        // the card was being asked.
        if (auto it = sessions_.find(session); it != sessions_.end() && it->second == entry) sessions_.erase(it);
        return Fail(kErrBusy);
      }
      request = std::move(soft_request);
      {
        std::lock_guard l(mu_);
        entry->hybrid = false;
        entry->cpu = entry->soft = entry->software_fallback = true;
        entry->cost = 0;
      }
      o_.logger.Info("transcoding: no room on the card for a hybrid conversion, all on the processor");
    }
  }
  // 19. The previous generation is abandoned and removed.
  if (old) {
    std::shared_ptr<Run> old_run;
    {
      std::lock_guard l(mu_);
      old_run = old->run;
    }
    if (auto* a = dynamic_cast<Abandoner*>(old_run.get())) a->Abandon();
    // For a card encode this returns after the old run has exited, so the new run does not compete
    // with it for the encoder. The folder is removed in the background.
    FinishThen(old, true);
  }
  // 20. From here on a failure removes what this start made.
  auto cleanup = [&](quillmere::Error err) -> Status {
    // While this entry is still current the whole session folder goes. If it was replaced, only
    // its own generation is removed, since the session folder also holds the newer one.
    bool removed = false;
    {
      std::lock_guard l(mu_);
      if (auto it = sessions_.find(session); it != sessions_.end() && it->second == entry) {
        sessions_.erase(it);
        removed = true;
      }
    }
    RemoveFolder(removed ? session_dir : folder);
    return Fail(std::move(err));
  };
  // 21, 22.
  if (auto [free, known] = o_.free(o_.dir); known && free < o_.min_free) return cleanup(kErrNoSpace);
  if (Status st = MkdirAll(folder, 0700); !st) return cleanup(Errorf("transcoding: %w", st.error()));
  // 23.
  struct Shown {
    Manager* m;
    Entry* e;
    // Runs on every return below, failures included, and takes mu_, so no return may be made with
    // that lock held.
    ~Shown() {
      std::lock_guard l(m->mu_);
      e->shown = true;
    }
  } shown{this, entry.get()};
  Status st = Launch(ctx, entry, request);
  // 24. A QSV encoder that fails is tried again through VA-API.
  if (!st && request.encode && request.encode->qsv && !ctx.Done() && !Is(st.error(), kErrUnreadable)) {
    // A stopped session is not retried. An unreadable source is not either, as another encoder
    // would meet the same input.
    if (!Is(st.error(), kErrStopped)) {
      o_.logger.Warn("transcoding: QSV failed, encoding through VAAPI", logging::Err(st.error()));
      request.encode->qsv = false;
      st = Relaunch(ctx, entry, session, request);
    }
  }
  // 25. A card that fails hands the conversion to the processor when it can take it.
  if (!st && !ctx.Done() && !Is(st.error(), kErrUnreadable) && !Is(st.error(), kErrStopped)) {
    if (auto [soft_request, ok] = SoftwareSpec(request); ok) {
      o_.logger.Warn("transcoding: hardware chain failed, falling back to software", logging::Err(st.error()));
      st = Relaunch(ctx, entry, session, soft_request);
      if (st) {
        std::lock_guard l(mu_);
        entry->software_fallback = true;
        // The conversion no longer holds a card place, so there is none to give back by parking;
        // under a named chain it is booked on the processor from now on.
        entry->releasable = false;
        if (!entry->chain.empty()) {
          entry->chain = "processor";
          entry->mem = 0;
        }
      }
    }
  }
  // 26. A session stopped or replaced while its run started answers kErrStopped, whatever
  // the stopped run reported.
  if (!st) {
    quillmere::Error err = st.error();
    {
      std::lock_guard l(mu_);
      if (entry->closed) err = kErrStopped;
    }
    return cleanup(std::move(err));
  }
  return Ok();
}

// Makes another attempt within the same entry and generation. The failed Launch has already waited
// for its run to exit where there was one, so nothing is still writing to the folder.
Status Manager::Relaunch(const Context& ctx, const std::shared_ptr<Entry>& e, const id::ID& session,
                         const Spec& request) {
  {
    std::lock_guard lock(mu_);
    auto it = sessions_.find(session);
    if (it == sessions_.end() || it->second != e || e->closed) return Fail(kErrStopped);
  }
  // A playlist and segment left by the failed attempt would make Playable report success at once.
  RemoveTree(e->dir);
  if (Status st = MkdirAll(e->dir, 0700); !st) return Fail(Errorf("transcoding: %w", st.error()));
  return Launch(ctx, e, request);
}

// Starts the engine, hands the run to a watch task and returns once there is playable output. On
// failure a run that was started has exited before this returns, which lets the caller empty the
// folder.
Status Manager::Launch(const Context& ctx, const std::shared_ptr<Entry>& e, const Spec& req) {
  const Spec request = InRun(req);
  // The run lives under the manager's context: it outlives the request that asked for it.
  Result<std::shared_ptr<Run>> started = engine_->Start(ctx_, request, e->dir);
  if (!started) return Fail(started.error());
  std::shared_ptr<Run> run = std::move(*started);
  {
    std::unique_lock lock(mu_);
    // FinishThen may have closed the entry while the engine was starting, when there was no run
    // for it to stop. Since closed and run are both handled under mu_, one side is sure to stop
    // the run.
    if (e->closed) {
      lock.unlock();
      run->Stop();
      run->Done().Wait();
      return Fail(kErrStopped);
    }
    e->run = run;
    e->spec = request;
    e->base = run->Offset();
    e->run_at = NowTime();
  }
  wg_.Go([this, e, run] { Watch(e, run); });
  // An encode takes longer to give its first segment: with the default of 30 seconds it gets 90, a
  // plain copy 30.
  const Duration limit = request.encode ? 3 * o_.first_output : o_.first_output;
  if (Status st = WaitFirstOutput(ctx, e->dir, run, limit); !st) {
    run->Stop();
    run->Done().Wait();
    return st;
  }
  return Ok();
}

// Looks at the folder every few milliseconds. Output is tested before cancellation and the
// deadline, so a conversion that became playable at the last moment still succeeds.
Status Manager::WaitFirstOutput(const Context& ctx, const std::string& folder, const std::shared_ptr<Run>& run,
                                Duration limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  Context done = run->Done();
  for (;;) {
    if (Playable(folder)) return Ok();
    if (ctx.Done()) return Fail(ctx.Err());
    if (done.Done()) {
      // A short source can finish between the first test and the look at done, so the folder is
      // tested once more before the end counts as a failure.
      if (Playable(folder)) return Ok();
      quillmere::Error err = run->Err();
      return Fail(err ? err : kErrNotStarted);
    }
    if (std::chrono::steady_clock::now() >= deadline) return Fail(kErrNotStarted);
    // Serves as the sleep between looks and is cut short when the run ends.
    done.WaitFor(kFirstOutputLook);
  }
}

// --- The watch of a run ---

Duration Manager::PlayerAtLocked(const Entry& e, Duration offset, Time since) {
  // Before the first report the player is taken to have begun at the run's offset and to play in
  // real time: offset 600 s, watched for 20 s, gives 620 s. After a report of 630 s made 4 s ago
  // it gives 634 s, or 630 s if playback stood still.
  const Time now = NowTime();
  if (!e.client_known) return offset + (now - since);
  if (e.client_still) return e.client_pos;
  return e.client_pos + (now - e.client_at);
}

// One such task runs per started run, and it holds both the entry and the run alive. It stops runs
// but leaves their folders, since files already made can still be served.
void Manager::Watch(std::shared_ptr<Entry> e, std::shared_ptr<Run> run) {
  const Time started = NowTime();
  // Below any real position, so the first look counts as progress even at position 0.
  Duration last_pos{-1};
  Time last_progress = started;
  bool paused = false;
  auto* pauser = dynamic_cast<Pauser*>(run.get());
  const Context done = run->Done();
  for (;;) {
    // Doubles as the sleep between checks and returns true as soon as the run ends. A run that
    // ended without an error needs nothing more here.
    if (done.WaitFor(o_.watch_every)) {
      if (quillmere::Error err = run->Err(); err) {
        o_.logger.Warn("transcoding: the run ended with an error", logging::Err(err));
        Time since;
        {
          std::lock_guard lock(mu_);
          since = e->run_at;
        }
        DiedAhead(e, run, NowTime() - since);
      }
      return;
    }
    const Time now = NowTime();
    // 1, 2. The lead over the player.
    bool releasable;
    Duration player;
    {
      std::lock_guard lock(mu_);
      releasable = e->releasable;
      NoteSpeedLocked(*e, *run);
      player = PlayerAtLocked(*e, run->Offset(), started);
    }
    // Offset 600 s plus 90 s produced against a player at 620 s is a lead of 70 s, enough to
    // pause.
    const Duration lead = run->Offset() + run->Position() - player;
    if (releasable) {
      // Conversions that can give their place back are parked instead of paused, as a paused run
      // would go on holding the card.
      if (ParkAhead(e, run, lead)) return;
    } else if (pauser) {
      if (!paused && lead > kPauseAbove) {
        pauser->Pause();
        paused = true;
      } else if (paused && lead < kResumeBelow) {
        pauser->Resume();
        paused = false;
        last_progress = now;
      }
    }
    // 3.
    if (KeepUpCheck(e, run, now, paused)) return;
    // 4. Progress; a paused run is never stopped for it.
    const Duration pos = run->Position();
    if (paused || pos != last_pos) {
      last_pos = pos;
      // The stall clock starts afresh while paused. With the default limit of 120 s and a look
      // every 5 s, a run without progress is stopped at about 125 s, because the limit must be
      // exceeded.
      last_progress = now;
    } else if (now - last_progress > o_.stall_after) {
      o_.logger.Warn("transcoding: no progress, stopping the run");
      run->Stop();
      return;
    }
    // 5, 6. The disk and the folder's size.
    auto capped = [&](const char* msg) {
      o_.logger.Warn(msg);
      {
        std::lock_guard lock(mu_);
        // Set before the stop, so that whoever sees the run ended through Info also sees why.
        e->capped = true;
      }
      run->Stop();
    };
    if (auto [free, known] = o_.free(o_.dir); known && free < o_.min_free) {
      capped("transcoding: disk nearly full, stopping the run");
      return;
    }
    if (DirSize(e->dir) > o_.max_run_bytes) {
      capped("transcoding: run reached its size budget");
      return;
    }
  }
}

// --- Player position, finishing and stopping ---

void Manager::Report(const id::ID& session, Duration position, bool playing) {
  std::lock_guard lock(mu_);
  auto it = sessions_.find(session);
  if (it == sessions_.end()) return;
  Entry& e = *it->second;
  e.client_pos = position;
  e.client_at = NowTime();
  e.client_still = !playing;
  e.client_known = true;
}

void Manager::RemoveFolder(const std::string& folder) {
  std::error_code ec = RemoveTree(folder);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    o_.logger.Warn("transcoding: directory not removed", logging::Err(quillmere::Error::PathErrno("remove", folder, ec.value())));
  }
}

// Closes an entry, stops its run and removes its folder. With later set the removal goes to the
// background and is recorded in retired_; otherwise everything is done on return. Must be called
// without mu_.
void Manager::FinishThen(const std::shared_ptr<Entry>& e, bool later) {
  std::shared_ptr<Run> run;
  bool card;
  {
    std::lock_guard lock(mu_);
    run = e->run;
    // Set in the same hold that reads the run: a Launch that has not stored its run yet will see
    // the flag and stop that run itself.
    e->closed = true;
    card = e->encode && !e->soft;
  }
  if (run) run->Stop();
  if (ChainRun* c = ChainRunNamed(e->chain)) Used(*c);
  if (later) {
    // A card encoder is free only once its run has exited.
    if (card && run) run->Done().Wait();
    {
      std::lock_guard lock(mu_);
      // Several generations of a session can be pending at once, so they are counted, and the
      // highest number is kept for the next start.
      Retired& r = retired_[e->session];
      ++r.pending;
      r.gen = std::max(r.gen, e->gen);
    }
    wg_.Go([this, run, dir = e->dir, session = e->session] {
      // The run may write until it exits, and removing the folder earlier would leave files
      // behind.
      if (run) run->Done().Wait();
      RemoveFolder(dir);
      std::lock_guard lock(mu_);
      // The last removal to finish drops the record; from then on a new session may number from 1
      // again.
      if (auto it = retired_.find(session); it != retired_.end() && --it->second.pending == 0) retired_.erase(it);
    });
    return;
  }
  if (run) run->Done().Wait();
  RemoveFolder(e->dir);
}

// Takes the entry out of the table first, so queries no longer find it while the run is ending.
// The session folder is removed even without an entry, along with generations still waiting for
// their own removal.
void Manager::Stop(const id::ID& session) {
  std::shared_ptr<Entry> e;
  {
    std::lock_guard lock(mu_);
    auto it = sessions_.find(session);
    if (it != sessions_.end()) {
      e = std::move(it->second);
      sessions_.erase(it);
    }
  }
  if (e) FinishThen(e, false);
  RemoveTree(path::JoinPath(o_.dir, session.String()));
}

// A second call returns at once, without waiting for the first. Sessions are stopped, then the
// context is cancelled to cut short detection and other background work, and last all tasks are
// awaited.
void Manager::Shutdown() {
  {
    std::lock_guard lock(shutdown_mu_);
    if (shut_) return;
    shut_ = true;
  }
  // Active returns a copy of the ids, which matters because Stop changes the table.
  for (const id::ID& s : Active()) Stop(s);
  cancel_();
  wg_.Wait();
}

// --- Queries ---

std::optional<transcoding::Info> Manager::Info(const id::ID& session) {
  std::lock_guard lock(mu_);
  auto it = sessions_.find(session);
  if (it == sessions_.end() || !it->second->run) return std::nullopt;
  const Entry& e = *it->second;
  transcoding::Info info;
  info.offset = e.base;
  info.capped = e.capped;
  info.speed = e.run->Speed();
  info.produced = e.run->Offset() + e.run->Position();
  info.software_fallback = e.software_fallback;
  info.chain = e.chain;
  info.hybrid = e.hybrid;
  // A parked conversion's run no longer tells where its output ends, so the cut is reported
  // instead, with no speed.
  if (e.parked) {
    info.produced = e.cut;
    info.speed = 0;
    info.ended = info.failed = e.failed;
    return info;
  }
  if (e.rung > 0 && e.spec.encode) {
    info.lowered_width = e.spec.encode->width;
    info.lowered_height = e.spec.encode->height;
  }
  if (e.run->Done().Done()) {
    // A run that ended to make way for another in the same entry is not reported as the end of the
    // conversion.
    info.ended = !e.switching;
    info.failed = static_cast<bool>(e.run->Err()) || e.failed;
  }
  return info;
}

// Returns a path only for an allowed name that exists in the session's current generation.
std::optional<std::string> Manager::File(const id::ID& session, std::string_view name) {
  if (!RE2::FullMatch(name, ServedName())) return std::nullopt;
  std::shared_ptr<Entry> e;
  bool joined;
  {
    std::lock_guard lock(mu_);
    auto it = sessions_.find(session);
    if (it == sessions_.end()) return std::nullopt;
    e = it->second;
    joined = e->part > 0 || !e->kept.empty();
  }
  // Outside mu_: the join takes the playlist lock first.
  if (joined && name == "index.m3u8") JoinedPlaylist(e);
  const std::string p = path::JoinPath(e->dir, std::string(name));
  if (!sharedfile::Stat(p)) return std::nullopt;
  return p;
}

std::vector<id::ID> Manager::Active() {
  std::lock_guard lock(mu_);
  std::vector<id::ID> out;
  out.reserve(sessions_.size());
  for (const auto& [id, e] : sessions_) out.push_back(id);
  return out;
}

// Blocks until detection is over, as the empty context never ends the wait; so does
// CanEncodeVideo.
transcoding::Hardware Manager::Hardware() {
  WaitReady(Context());
  return hardware_;
}

bool Manager::CanEncodeVideo() {
  WaitReady(Context());
  return can_encode_.load();
}

std::pair<bool, bool> Manager::HybridState() {
  // IsReady comes first so that hardware_ is not read while Detect may be writing it.
  return {hybrid_.load(), IsReady() && hardware_.hybrid_decode};
}

void Manager::SetHybrid(bool on) {
  hybrid_.store(on);
  bool all_cards;
  {
    std::lock_guard lock(mu_);
    all_cards = place_.all_cards;
  }
  // Called after mu_ is released; only the flag is read under the lock.
  if (on && all_cards) TimeProcessor();
}

void Manager::Wake() {
  const auto* waker = dynamic_cast<const Waker*>(engine_.get());
  // The hardware name may be read only after IsReady has confirmed that detection is over.
  if (!waker || !IsReady() || hardware_.name.empty()) return;
  const int64_t now = NowTime().time_since_epoch().count();
  int64_t last = woken_.load();
  if (now - last < nanoseconds(kWakeEvery).count()) return;
  // Of several callers that read the same last time, one wins the exchange and the others leave,
  // so a burst causes a single wake.
  if (!woken_.compare_exchange_strong(last, now)) return;
  // Done in the background with a limit of ten seconds, so the caller does not wait for the card.
  wg_.Go([this, waker] {
    auto [ctx, release] = WithTimeout(ctx_, seconds(10));
    waker->Wake(ctx, hardware_.name);
    release();
  });
}

}  // namespace quillmere::transcoding
