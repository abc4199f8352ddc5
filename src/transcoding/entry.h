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
#include "transcoding/manager.h"
#include "transcoding/transcoding.h"

namespace quillmere::transcoding {

// One segment and one parsed part playlist of a stepped-down or continued conversion.
struct PlaylistSeg {
  std::vector<std::string> tags;
  std::string uri;
  Duration dur{0};
};
struct PlaylistPart {
  std::vector<std::string> header;
  std::string map_line;
  std::vector<PlaylistSeg> segs;
  bool ended = false;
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
  bool switching = false;
  bool failed = false;
  bool releasable = false;
  bool parked = false, released = false, due = false, lent = false;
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
