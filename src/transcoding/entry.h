// The conversion manager's own records: one entry per session's conversion and one chain
// record per card, and the pure rules of placement over them (the room test and the run
// limit). Only the manager and its tests include this.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/time.h"
#include "transcoding/fmp4.h"
#include "transcoding/manager.h"
#include "transcoding/transcoding.h"

namespace quillmere::transcoding {

// The speed of a run over the last 20 s: samples of the media time reached (Offset plus
// Position) at wall-clock instants, oldest first.
struct SpeedMeter {
  struct Sample {
    Time at;
    Duration pos;
  };
  std::vector<Sample> samples;
  void Reset() { samples.clear(); }
  // A sample not after the newest, or a position going back, starts the meter again; the
  // oldest samples are dropped so that exactly one aged 20 s or more remains.
  void Add(Time now, Duration pos);
  // (span, speed): media time per wall time over the span; both 0 with fewer than two
  // samples or no span.
  std::pair<Duration, double> Speed() const;
};

// A session's conversion. Every field is read and written under the manager's lock.
struct Entry {
  bool software_fallback = false;  // runs on the processor instead of the card first meant
  Duration client_pos{0};          // the player's last reported position
  Time client_at{};
  bool client_still = false;  // the player was not playing at that report
  bool client_known = false;
  bool encode = false;  // the video is encoded
  bool soft = false;    // by the processor's encoder
  bool hybrid = false;  // the processor decodes, the card encodes
  std::string chain;    // "" (own hardware), "processor" or a card chain
  double load = 0;
  int64_t mem = 0;  // card memory charged
  Time started{};
  int64_t sys = 0;     // system memory charged (named chains only)
  bool shown = false;  // the start call that made the entry has returned
  bool cpu = false;    // moved to the processor by the manager
  double cost = 0;     // share of a costed card
  id::ID session;
  int gen = 0;
  std::string dir;
  std::shared_ptr<Run> run;
  bool capped = false;  // stopped by the disk or size limit
  Spec spec;            // the request of the run in progress
  Duration base{0};     // the run's Offset at launch
  int part = 0;
  int rung = 0;
  std::vector<PlaylistPart> kept;
  bool closed = false;  // finished: no run may be attached any more
  bool switching = false;  // a step-down is replacing the run
  // Keep-up: the speed samples, no measure before settled, a pending in-run resize from
  // the media time resize_at, and what became of in-run resizes.
  SpeedMeter meter;
  Time settled{};
  Duration resize_at{0};
  bool resized_in_run = false;
  bool resize_stuck = false;
  bool no_gain = false;  // "no smaller size would keep up" was logged
  // What the last joined playlist was made from: the running part's playlist size (-1
  // forces the next join), modification time and part number.
  int64_t pl_size = -1;
  Time pl_time{};
  int pl_part = 0;
  bool failed = false;
  bool releasable = false;
  bool parked = false, released = false, due = false, lent = false;
  // Release ahead: where the kept segments end on the source's timeline, the next segment's
  // number, failed restarts in a row and no restart before retry_at.
  Duration cut{0};
  int next_seg = 0;
  int tries = 0;
  Time retry_at{};
  Time run_at{};
  std::vector<ChainPlan> alts;

  // It has a run whose end has come, and is neither switching nor parked.
  bool Ended() const { return run && !switching && !parked && run->Done().Done(); }
};

// A card chain and the last time it was used or woken (Unix nanoseconds).
struct ChainRun {
  Chain chain;
  std::atomic<int64_t> woken{0};
  explicit ChainRun(Chain c) : chain(std::move(c)) {}
};

// What the room test reads besides the conversion table.
struct RoomView {
  const Placement* place = nullptr;
  const std::vector<std::unique_ptr<ChainRun>>* chains = nullptr;
  bool hybrid_on = false;      // the hybrid-decode switch
  int processor_share = 1;
  int64_t available = 0;       // available system memory; 0: unknown
  Time now{};
};

// Nothing is measured during this long after a new size took effect or a new part started.
inline constexpr Duration kKeepUpSettle = seconds(4);

// The request decoding on the processor and encoding on the card.
Spec HybridSpec(const Spec& req);

// The request at rung i of its ladder (unchanged without an encode, a ladder or that rung).
Spec WithRung(const Spec& req, int i);

// Keep-up's ladder decisions. RungCost: the cost of rung i relative to rung 0. PickRung:
// the first smaller rung forecast at 1.15 or faster, else the smallest; -1 at the
// smallest. Behind: the verdict on a speed measured over a span. WorthIt: whether a
// forecast gains enough over the speed now.
double RungCost(const std::vector<Rung>& rungs, int i);
int PickRung(const std::vector<Rung>& rungs, int cur, double speed);
double Forecast(const std::vector<Rung>& rungs, int cur, int to, double speed);
bool Behind(Duration span, double speed);
bool WorthIt(double speed, double forecast);

// The system memory a request takes.
int64_t SystemCost(const Spec& req, const std::vector<std::unique_ptr<ChainRun>>& chains);
// Whether the chain the request names has room for it, and the reason when not. e is left
// out of every tally; cur is the session's present conversion.
std::pair<bool, std::string> RoomFor(const RoomView& v, const std::vector<const Entry*>& table, const Entry* e,
                                     const Entry* cur, const Spec& req);
// The run cap of a chain and its load room (+infinity when the placement gives a count).
int RunsOf(const Placement& p, const Chain& c);
double RoomOf(const Placement& p, const Chain& c);
// The most conversions at once. h: the processor share when hybrid decoding is on for a
// hardware that offers it, else 0.
int MaxRuns(bool auto_runs, int max_runs, int max_encodes, int h, const Placement& p,
            const std::vector<std::unique_ptr<ChainRun>>& chains);
// Available system memory from a /proc/meminfo text; 0 when it cannot be told.
int64_t MemAvailable(std::string_view meminfo);

}  // namespace quillmere::transcoding
