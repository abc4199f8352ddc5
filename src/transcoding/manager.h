// The conversion manager: the live HLS conversions of playback sessions. For a session whose
// file must be converted it admits the request on an encode chain (a card or the processor),
// starts one engine run writing into a folder of its own, waits for the first playable
// output, watches the run (pausing it when far ahead of its player, stopping it when it
// stalls or the disk fills), serves the run's files, replaces the run on a seek and stops it
// with the session. It detects once, in the background, what the machine encodes with.
//
//   auto m = transcoding::NewManager(std::make_shared<ffmpeg::Engine>(path, read_ahead),
//                                    {.dir = cfg.transcode_dir, .hybrid = cfg.transcode_hybrid,
//                                     .logger = log});
//   (*m)->Start(ctx, session, spec);          // waits for index.m3u8 and a first segment
//   (*m)->File(session, "index.m3u8");        // the path to serve, when it exists
//   (*m)->Stop(session);                      // run ended, folders gone
//   (*m)->Shutdown();                         // every session stopped, every task joined
//
// Folders: Dir / <session id, 36 characters> / <generation> /. Every folder under Dir named
// like a session belongs to the manager: leftovers of an earlier process are removed when it
// is made.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/result.h"
#include "base/time.h"
#include "platform/id/id.h"
#include "platform/logging/logger.h"
#include "transcoding/taskset.h"
#include "transcoding/transcoding.h"

namespace quillmere::transcoding {

struct Options {
  std::string dir;            // the conversion folder (required)
  int max_runs = 0;           // most conversions at once that are not released; 0: 4, following the hardware
  int max_encodes = 0;        // most video encodes on the manager's own hardware; 0: the processor share
  bool hybrid = false;        // hybrid decoding switched on at start
  int64_t min_free = 0;       // free space kept on Dir's file system; 0: 2 GiB
  int64_t max_run_bytes = 0;  // largest size of one run's folder; 0: 40 GiB
  Duration first_output{0};   // time allowed for the first output; 0: 30 s (three times when encoding)
  Duration stall_after{0};    // time without progress before a run is stopped; 0: 120 s
  Duration watch_every{0};    // period of each run's watch; 0: 5 s
  logging::Logger logger;     // component "transcoding"
  // Free bytes of the file system holding a folder, and whether they could be read.
  std::function<std::pair<int64_t, bool>(const std::string&)> free;
  // Available system memory in bytes, 0 when it cannot be told; default: /proc/meminfo.
  std::function<int64_t()> available_memory;
  // The clock; default: Now.
  std::function<Time()> now;
};

// The administrator's placement of conversions on the chains.
struct Placement {
  bool all_cards = false;                   // spread over every enabled card; the processor may be timed
  std::vector<std::string> disabled;        // chains that take no conversion
  std::vector<std::string> order;           // the administrator's order of preference
  std::map<std::string, int> max_encodes;   // a count above 0 replaces the measured one and lifts the load bound
  bool reserve = false;                     // kept and reported; read by the playback service
  bool hybrid = false;                      // read: the hybrid switch; ignored when set
  bool processor = false;                   // the processor may take conversions as the chain "processor"
  bool operator==(const Placement&) const = default;
};
// Reserve and Processor on, all else empty.
Placement DefaultPlacement();
// {"all_cards", "disabled", "order", "max_encodes", "reserve", "processor"}; empty lists
// and maps left out, Hybrid never written.
nlohmann::ordered_json ToJSON(const Placement& p);
Result<Placement> PlacementFromJSON(const nlohmann::json& j);

// One chain a releasable conversion may continue on, with the encode it would use there.
struct ChainPlan {
  std::string chain;
  VideoEncode enc;
  double load = 0;
  int64_t mem = 0;
};

// Load of one conversion, in units of a 3840x2160 conversion at 24 frames per second (at
// least 0.4; a frame rate of 0 or below counts as 24).
double Load(int width, int height, double frame_rate);
// Card memory one conversion takes (bytes), on a lean card or another.
int64_t CardMemory(int width, int height, int bit_depth, bool lean_card);
// System memory one conversion takes on a card that uses system memory (bytes).
int64_t SharedMemory(int width, int height, int bit_depth);
// The named abilities of a chain, in the fixed order.
std::vector<std::string> Abilities(const Hardware& hw);
// For each hardware, its abilities that no other of the list has.
std::vector<std::vector<std::string>> Exclusives(const std::vector<Hardware>& hws);
// Copies a chain's abilities into a request's encode (rounding the height down to 16 where
// the chain needs it).
void ApplyHardware(VideoEncode& enc, const Hardware& hw);
// How many conversions may use the processor beside the cards: max(1, n / 4) for n logical
// processors; ProcessorShare() uses those available to the process.
int ProcessorShareOf(int logical);
int ProcessorShare();
// Whether two encodes give the same picture.
bool SamePicture(const std::optional<VideoEncode>& a, const std::optional<VideoEncode>& b);
// Whether a request decodes on a card chain.
bool Poolable(const Spec& s);
// The chains request i may continue on: its own plan, then every other poolable request of
// the same picture on a chain not yet listed; none when request i is not poolable.
std::vector<ChainPlan> Alternatives(const std::vector<Spec>& specs, size_t i);

struct Entry;
struct ChainRun;
struct Policy;
struct Bench;
struct Estimate;

// The logical processors available to the process.
int LogicalProcessors();

class Manager {
 public:
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Admits and starts one conversion for a session (a new one, or the next generation of its
  // conversion), and returns once its first segment exists.
  Status Start(const Context& ctx, const id::ID& session, const Spec& spec);
  // Starts the first request of a list ordered by preference that fits: (its index, none),
  // (the index of the request whose error ended the attempt, the error), or (-1, kErrBusy).
  std::pair<int, quillmere::Error> StartFirst(const Context& ctx, const id::ID& session, const std::vector<Spec>& specs);
  // Ends the session's conversion and removes its folders (waits for the run's end).
  void Stop(const id::ID& session);
  std::optional<transcoding::Info> Info(const id::ID& session);
  // The path of a served file of the session's current generation, when it exists.
  std::optional<std::string> File(const id::ID& session, std::string_view name);
  // The player's position, as reported by the client.
  void Report(const id::ID& session, Duration position, bool playing);
  std::vector<id::ID> Active();
  // Both wait until detection has finished.
  transcoding::Hardware Hardware();
  bool CanEncodeVideo();
  // Waits until detection has finished or ctx ends; whether it finished.
  bool WaitDetected(const Context& ctx) { return WaitReady(ctx); }
  // (switched on, available); does not wait.
  std::pair<bool, bool> HybridState();
  void SetHybrid(bool on);
  // Wakes the manager's own card ahead of a conversion (at most once in 5 s).
  void Wake();

  transcoding::Placement Placement();
  void SetPlacement(const transcoding::Placement& p);
  // The administrator's view of the chains; waits until detection has finished.
  std::vector<ChainState> Chains();
  void WakeChain(const std::string& name);

  // The power policy (policy.cc): the mode, the placement (hybrid flag off), the hybrid and
  // release switches and the release lead in force.
  transcoding::Policy Policy();
  // Takes the mode, the release switch and lead (held to 2 to 30 minutes), the hybrid switch
  // and the placement (through SetPlacement).
  void SetPolicy(const transcoding::Policy& p);
  // The measurements later estimates read; none: every figure is derived from the chains.
  void SetBench(const std::optional<Bench>& b);
  // What the chains serve under a policy; waits until detection has finished.
  transcoding::Estimate Estimate(const transcoding::Policy& p);
  // How far ahead of its player a conversion may run before it may give up its place
  // (10 minutes at first); set it held to 2 to 30 minutes.
  Duration ReleaseAhead() const;
  void SetReleaseAhead(Duration d);

  // Stops every session, cancels the manager's context and joins every task.
  void Shutdown();

 private:
  friend Result<std::shared_ptr<Manager>> NewManager(std::shared_ptr<const Engine> engine, Options o);
  Manager(std::shared_ptr<const Engine> engine, Options o);
  friend struct ManagerPeer;  // tests drive the watch's steps with their own clock

  void Detect(bool encodes_follow, bool runs_follow);
  bool WaitReady(const Context& ctx);
  bool IsReady();
  Status StartOne(const Context& ctx, const id::ID& session, Spec request, bool lend, std::vector<ChainPlan> alternatives);
  Status Relaunch(const Context& ctx, const std::shared_ptr<Entry>& e, const id::ID& session, const Spec& request);
  Status Launch(const Context& ctx, const std::shared_ptr<Entry>& e, const Spec& request);
  Status WaitFirstOutput(const Context& ctx, const std::string& folder, const std::shared_ptr<Run>& run, Duration limit);
  void Watch(std::shared_ptr<Entry> e, std::shared_ptr<Run> run);
  Duration PlayerAtLocked(const Entry& e, Duration offset, Time since);
  void FinishThen(const std::shared_ptr<Entry>& e, bool later);
  void RemoveFolder(const std::string& folder);
  Time NowTime() const { return o_.now(); }

  // Under mu_.
  int MaxRunsLocked() const;
  std::pair<bool, std::string> RoomForLocked(const Entry* e, const Entry* cur, const Spec& req) const;
  int LiveRunsLocked() const;
  bool Pooled() const;
  int HybridCap() const;
  int HybridMax() const;
  bool CanHybrid(const Spec& req) const;
  double EncodeCost(const Spec& req) const;
  std::pair<Spec, bool> SoftwareSpec(const Spec& req) const;
  std::pair<Spec, bool> CpuSpec(const Spec& req) const;
  std::optional<transcoding::Hardware> ChainNamed(const std::string& name) const;
  ChainRun* ChainRunNamed(const std::string& name) const;
  bool Lendable(const Spec& req, const std::string& chain, bool hybrid) const;
  void Used(ChainRun& c);
  void LogChains();
  void TimeProcessor();

  // Release ahead (release.cc): every decision under mu_ but Park, ParkAhead, DiedAhead and
  // the return task, which take it themselves and never hold it across a run's stop, a
  // file or an engine start.
  Spec OnItsChain(const Entry& e, const Spec& req) const;
  bool Releases(const std::string& chain) const;
  bool PoolFull(const std::vector<ChainPlan>& alts, const Spec& req) const;
  std::shared_ptr<Entry> Lender(const Entry* e, const std::string& chain);
  bool TooManyParked() const;
  bool CardFull(const Entry* e, double cost) const;
  std::pair<Spec, bool> PlaceDecode(const Entry* e, const Spec& req) const;
  void Unlend(Entry& lender);
  void Park(const std::shared_ptr<Entry>& e, const std::shared_ptr<Run>& run, const std::string& why);
  void NoteSpeedLocked(Entry& e, const Run& run);
  bool ClaimPark(Entry& e);
  bool DiedAhead(const std::shared_ptr<Entry>& e, const std::shared_ptr<Run>& run, Duration lived);
  // Parks the conversion when its lead is past the release-ahead duration; true when parked.
  bool ParkAhead(const std::shared_ptr<Entry>& e, const std::shared_ptr<Run>& run, Duration lead);
  // The return task of a parked conversion, and one of its ticks (true: the task ends).
  void Reclaim(const std::shared_ptr<Entry>& e);
  bool ReclaimTick(const std::shared_ptr<Entry>& e, bool& warned);
  struct Spot {
    std::shared_ptr<Entry> lender;  // claimed; to be parked
    Spec spec;
  };
  std::optional<Spot> ReclaimSpot(Entry& e);
  void MoveTo(Entry& e, const Spec& req);
  std::pair<Spec, bool> Onto(const Spec& req, const ChainPlan& p) const;
  double ShareLocked(const std::string& chain) const;
  bool HoldsCard(const Entry& x) const;
  bool HoldsPlace(const Entry& x) const;
  int DecodedOnCard(const Entry* except) const;
  Duration LeadLocked(const Entry& e);
  Duration ReclaimFor(const Entry& e) const;
  bool TryAgainLocked(Entry& e, Duration lived);
  // Keep-up (keepup.cc) and the joined playlist of a conversion's parts.
  Spec InRun(const Spec& req) const;
  bool KeepUpCheck(const std::shared_ptr<Entry>& e, const std::shared_ptr<Run>& run, Time now, bool paused);
  bool ResizeInRun(const std::shared_ptr<Entry>& e, const std::shared_ptr<Run>& run, int to, double speed);
  bool StepDown(const std::shared_ptr<Entry>& e, const std::shared_ptr<Run>& run, int to, double speed);
  // Starts a continuation part (req becomes what was started) and waits for its first
  // segment.
  Result<std::shared_ptr<Run>> LaunchPart(const std::shared_ptr<Entry>& e, Spec& req);
  void JoinedPlaylist(const std::shared_ptr<Entry>& e);
  // Makes a started continuation part the conversion's run (also: the caller's own fields),
  // and starts its watch; false when the conversion was stopped meanwhile (the run is
  // stopped then).
  bool AdoptPart(const std::shared_ptr<Entry>& e, const std::shared_ptr<Run>& r, const Spec& req,
                 const std::function<void(Entry&)>& also);

  std::shared_ptr<const Engine> engine_;
  Options o_;
  Context ctx_;
  CancelFunc cancel_;
  // Detection: ready_ is set once, under ready_mu_, after hardware_ and chains_ are written.
  std::mutex ready_mu_;
  std::condition_variable ready_cv_;
  std::atomic<bool> ready_{false};
  std::atomic<bool> can_encode_{false};
  std::atomic<bool> hybrid_{false};
  transcoding::Hardware hardware_;
  bool costed_ = false;
  std::atomic<int64_t> woken_{0};
  std::atomic<int64_t> ahead_ns_;
  std::atomic<bool> release_{true};
  std::map<std::string, double> full_speed_;  // under mu_: speeds on nearly full chains
  std::vector<std::unique_ptr<ChainRun>> chains_;
  // The timed processor, replaced as a whole under its own lock (never held with another).
  mutable std::mutex proc_mu_;
  std::shared_ptr<const transcoding::Hardware> proc_;
  std::shared_ptr<const transcoding::Hardware> Proc() const {
    std::lock_guard lock(proc_mu_);
    return proc_;
  }
  std::atomic<bool> proc_timing_{false};
  transcoding::Placement place_;
  std::string mode_ = "balanced";            // under mu_: the policy's label
  std::shared_ptr<const Bench> bench_;       // under mu_
  bool auto_runs_ = false;
  mutable std::mutex mu_;
  // Serialises the writes of joined playlists; taken before mu_, never while mu_ is held.
  std::mutex pl_mu_;
  std::map<id::ID, std::shared_ptr<Entry>> sessions_;
  // Replaced generations whose folders are still to be removed, per session: a session that
  // starts again meanwhile numbers its generations above them, so that a late removal never
  // takes the folder of a newer run.
  struct Retired {
    int pending = 0;
    int gen = 0;
  };
  std::map<id::ID, Retired> retired_;
  std::mutex shutdown_mu_;
  bool shut_ = false;
  TaskSet wg_;
};

// Makes the conversion folder, removes the leftovers of an earlier process and starts the
// detection in the background.
Result<std::shared_ptr<Manager>> NewManager(std::shared_ptr<const Engine> engine, Options o);

}  // namespace quillmere::transcoding
