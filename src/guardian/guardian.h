// The guardian watches over the household's library files: slow, low-priority passes take a
// SHA-256 reference of every media file and verify it again at intervals, tell a replaced or
// rewritten file from silent corruption, raise alerts, let an administrator accept a changed
// content or acknowledge an alert, and list a source's references in the text format of the
// sha256sum tool.
//
// It never writes into a library: files are opened read-only, confined to their source
// folder, and everything it learns is kept in the database through its Store
// (guardian/sqlstore). The path of a file of a private library never reaches logs, events or
// the pass state.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/result.h"
#include "base/time.h"
#include "platform/id/id.h"
#include "platform/logging/logger.h"

namespace quillmere::guardian {

// The two fixed errors callers recognise with Is.
extern const Error kErrNotFound;         // "guardian: not found"
extern const Error kErrNothingToAccept;  // "guardian: nothing to accept"

using Digest = std::vector<uint8_t>;  // 32 bytes of SHA-256

// Kinds of events; guardian_events accepts no other.
inline constexpr std::string_view kKindCorrupted = "corrupted";
inline constexpr std::string_view kKindUnstable = "unstable";
inline constexpr std::string_view kKindUnreadable = "unreadable";
inline constexpr std::string_view kKindRewritten = "rewritten";
inline constexpr std::string_view kKindReplaced = "replaced";
inline constexpr std::string_view kKindRecovered = "recovered";
inline constexpr std::string_view kKindAccepted = "accepted";
inline constexpr std::string_view kKindDiskAbsent = "disk_absent";
inline constexpr std::string_view kKindReadOnly = "read_only";
inline constexpr std::string_view kKindLowSpace = "low_space";
inline constexpr std::string_view kKindIOErrors = "io_errors";
inline constexpr std::string_view kKindSmartFailing = "smart_failing";
inline constexpr std::string_view kKindSmartDegrading = "smart_degrading";
inline constexpr std::string_view kKindSmartStale = "smart_stale";

inline constexpr std::string_view kSeverityInfo = "info";
inline constexpr std::string_view kSeverityWarning = "warning";
inline constexpr std::string_view kSeverityCritical = "critical";

// The states of a reference.
inline constexpr std::string_view kStateOK = "ok";
inline constexpr std::string_view kStateMismatch = "mismatch";
inline constexpr std::string_view kStateUnreadable = "unreadable";

// The kinds that describe a problem of one file, in this order: all resolved at once when the
// file is found sound again or accepted.
std::vector<std::string> FileProblemKinds();
// "critical" 0, "warning" 1, "info" 2 (most severe first); 3 for anything else.
int SeverityRank(std::string_view severity);
// The RAID levels whose volume loses nothing with one disk.
bool RedundantRaid(std::string_view level);

// One library source as the guardian needs it.
struct SourceRef {
  id::ID id;
  std::string root;  // absolute root folder
  bool online = false;
};

// The reference kept for one media file (a row of file_checksums).
struct Checksum {
  id::ID file_id;
  Digest digest;  // 32 zero bytes: the file was never read successfully
  int64_t size = 0;
  int64_t mtime_ns = 0;
  int64_t ctime_ns = 0;  // 0 where the system gives none
  std::string state;     // "ok", "mismatch" or "unreadable"
  std::optional<Digest> seen_digest;  // for "mismatch": the other content's digest
  std::string detail;
  Time hashed_at{};
  Time verified_at{};
  Time due_at{};
};

// One file a pass must look at.
struct Candidate {
  id::ID file_id;
  id::ID source_id;
  std::string root;
  std::string rel_path;
  int64_t size = 0;      // as the library last saw it
  int64_t mtime_ms = 0;  // as the library last saw it
  std::optional<Checksum> ref;
  bool is_private = false;
  // The name used in logs and in the pass state: never the path of a private file.
  std::string Shown() const;
};

// One thing the guardian saw (a row of guardian_events). An event of severity "warning" or
// "critical" is an alert until it is acknowledged or resolved.
struct Event {
  id::ID id;
  std::string kind;
  std::string severity;
  std::optional<id::ID> file_id;
  std::optional<id::ID> disk_id;
  std::string detail;
  Time at{};
  std::optional<Time> acknowledged_at;
  std::optional<Time> resolved_at;
  // Filled only when read back: the file's source, its path (empty for a private library)
  // and the disk's label.
  std::optional<id::ID> source_id;
  std::string rel_path;
  std::string disk_label;
};

// One line of a source's sums listing.
struct SumLine {
  std::string rel_path;
  Digest digest;
};

struct Counts {
  int64_t files = 0;
  int64_t bytes = 0;
  int64_t hashed = 0;
  int64_t hashed_bytes = 0;
  int64_t due = 0;
  int64_t due_bytes = 0;
  int64_t mismatch = 0;
  int64_t unreadable = 0;
  std::optional<Time> last_pass_at;
};

struct ProblemFile {
  id::ID file_id;
  id::ID source_id;
  std::string rel_path;
  int64_t size = 0;
  std::string state;
  std::string detail;
  Time verified_at{};
};

struct LossFile {
  id::ID file_id;
  id::ID source_id;
  int64_t size = 0;
  std::optional<id::ID> version_id;
  Digest digest;  // the reference digest when the reference is "ok", else empty
  std::optional<id::ID> item_id;
  std::optional<id::ID> root_id;
  std::string root_title;
  std::string root_kind;
  std::optional<int64_t> root_year;
};

// One mounted volume through which a disk was reached.
struct VolumeHealth {
  std::string mount_point;
  std::string fs_type;
  std::string device;
  bool read_only = false;
  std::optional<int64_t> free_bytes;
  std::optional<int64_t> total_bytes;
  bool redundant = false;
  std::string raid_level;
  int degraded = 0;
};

// A SMART report matched to a disk.
struct Smart {
  Time at{};
  std::optional<bool> passed;
  std::optional<int64_t> temperature_c;
  std::optional<int64_t> power_on_hours;
  std::optional<int64_t> reallocated;
  std::optional<int64_t> pending;
  std::optional<int64_t> uncorrectable;
  std::optional<int64_t> media_errors;
  std::optional<int64_t> percent_used;
  std::string unavailable;
  // Never written: they match reports to disks during one probe.
  std::string device;
  std::string serial;
};

// The health stored with a disk record, as JSON.
struct Health {
  std::string name;
  std::string model;
  std::string serial;
  int64_t size_bytes = 0;
  bool rotational = false;
  bool removable = false;
  bool read_only = false;
  std::optional<int64_t> io_errors;
  std::vector<VolumeHealth> volumes;
  std::optional<Smart> smart;
};
// Keys in the fixed order, empty optional keys left out ("volumes" always).
nlohmann::ordered_json ToJSON(const Health& h);
Result<Health> HealthFromJSON(std::string_view text);

// One disk (or volume whose disks cannot be told apart) per disk key.
struct DiskRecord {
  id::ID id;
  std::string key;
  std::string kind;  // "disk", "volume" or "network"
  std::string label;
  bool server_data = false;
  Health health;
  Time first_seen{};
  Time last_seen{};
};

// A source's dependence on one disk.
struct SourceLink {
  id::ID source_id;
  id::ID disk_id;
  std::string disk_key;
  bool redundant = false;
};

// Everything the guardian keeps. Reads run on the read-only pool; each write is one
// transaction. "Not found" is kErrNotFound for FileOf and SourceSums, an empty optional for
// Checksum and OpenEvent.
class Store {
 public:
  virtual ~Store() = default;
  // At most limit present files of online, local sources that have no reference, changed
  // since their last verification, or are due at now; in that order, then by due time and id.
  virtual Result<std::vector<Candidate>> Candidates(const Context& ctx, Time now, int limit) = 0;
  virtual Status SaveChecksum(const Context& ctx, const Checksum& c) = 0;
  virtual Result<std::optional<guardian::Checksum>> Checksum(const Context& ctx, const id::ID& file) = 0;
  // The file's source and relative path.
  virtual Result<std::pair<id::ID, std::string>> FileOf(const Context& ctx, const id::ID& file) = 0;
  virtual Result<guardian::Counts> Counts(const Context& ctx, Time now) = 0;
  // References not "ok" of files not deleted in shared libraries, newest verification first.
  virtual Result<std::vector<ProblemFile>> ProblemFiles(const Context& ctx, int limit) = 0;
  // The present files of a shared library's source whose reference is "ok", by path (bytes).
  virtual Result<std::vector<SumLine>> SourceSums(const Context& ctx, const id::ID& source) = 0;
  virtual Status AddEvent(const Context& ctx, const Event& e) = 0;
  // The latest unresolved event of the kind for exactly this file and disk (absent matches
  // only absent); acknowledged events count.
  virtual Result<std::optional<Event>> OpenEvent(const Context& ctx, std::string_view kind,
                                                 const std::optional<id::ID>& file,
                                                 const std::optional<id::ID>& disk) = 0;
  // Resolves at `at` the unresolved events of the kinds for exactly this file and disk; the
  // number resolved (0 without touching the database for no kinds).
  virtual Result<int64_t> Resolve(const Context& ctx, const std::vector<std::string>& kinds,
                                  const std::optional<id::ID>& file, const std::optional<id::ID>& disk, Time at) = 0;
  // Whether the event exists; its first acknowledgement time is kept.
  virtual Result<bool> Acknowledge(const Context& ctx, const id::ID& event, Time at) = 0;
  virtual Result<std::vector<Event>> Alerts(const Context& ctx, int limit) = 0;
  virtual Result<std::vector<Event>> RecentEvents(const Context& ctx, int limit) = 0;
  virtual Result<std::vector<DiskRecord>> Disks(const Context& ctx) = 0;
  // One probe's disks and links, in one transaction; every disk after the save.
  virtual Result<std::vector<DiskRecord>> SaveDisks(const Context& ctx, const std::vector<DiskRecord>& disks,
                                                    const std::vector<SourceLink>& links,
                                                    const std::vector<id::ID>& probed, Time at) = 0;
  virtual Result<std::vector<SourceLink>> Links(const Context& ctx) = 0;
  virtual Result<std::vector<LossFile>> LossFiles(const Context& ctx) = 0;
};

// The live state of a checksum pass.
struct PassState {
  bool running = false;
  bool paused = false;
  std::string file;  // not serialised
  std::optional<Time> started_at;
  int64_t read_bytes = 0;
};
// {"running", "paused", "started_at" (left out when absent), "read_bytes"}.
nlohmann::ordered_json ToJSON(const PassState& s);

// The outcome of one pass: the result of the "guardian.checksum" job.
struct PassResult {
  int64_t hashed = 0;
  int64_t verified = 0;
  int64_t replaced = 0;
  int64_t rewritten = 0;
  int64_t corrupted = 0;
  int64_t unreadable = 0;
  int64_t skipped = 0;
  int64_t bytes = 0;
  int64_t left = 0;
  int64_t paused_ms = 0;
};
// In this key order, "rewritten", "corrupted", "unreadable", "skipped" and "paused_ms" left out
// when 0.
nlohmann::ordered_json ToJSON(const PassResult& r);

// A pass's counts, with the error that ended it early (none when it ran through).
struct PassOutcome {
  PassResult result;
  Error error;
};

// One physical disk under a volume.
struct Disk {
  std::string key;  // the disk key: "id:" + its best /dev/disk/by-id name, else "wwid:", "serial:", "dev:"
  std::string name;  // kernel name (sda, nvme0n1)
  std::string model;
  std::string serial;
  int64_t size_bytes = 0;
  bool rotational = false;
  bool removable = false;
  bool read_only = false;
  std::optional<int64_t> io_errors;
};

// The mounted volume that holds a folder, and the physical disks under it.
struct Volume {
  std::string key;   // the first disk's key; "net:" + source; "vol:" + type + ":" + source
  std::string kind;  // "disk", "network" or "volume"
  std::string mount_point;
  std::string fs_type;
  std::string device;  // the mount source
  bool read_only = false;
  int64_t free = 0;
  int64_t total = 0;
  bool space_known = false;
  bool redundant = false;  // survives the loss of one of its disks
  std::string raid_level;
  int degraded = 0;
  std::vector<Disk> disks;
};

// The volume and disks under a folder, from /proc/self/mountinfo, statfs, the sysfs block
// tree and /dev/disk/by-id.
Result<Volume> LocateSystem(const std::string& path);

namespace detail {
// The locator with /proc, /sys and /dev/disk/by-id taken under root (tests build fake trees);
// the folder's own status and statfs stay real.
Result<Volume> LocateUnder(const std::string& root, const std::string& path);
// The mount table's octal escapes (\040) decoded.
std::string UnescapeMount(std::string_view s);
// Whether opt is one of the comma-separated options, compared whole.
bool HasOpt(std::string_view opts, std::string_view opt);
// Backslash-zero sequences as spaces, white space collapsed and trimmed.
std::string CleanWWID(std::string_view s);
// The disk key by the first rule that applies (best by-id name, wwid, device wwid, serial,
// kernel name).
std::string DiskKey(const std::string& name, const std::vector<std::string>& by_id, const std::string& wwid,
                    const std::string& device_wwid, const std::string& model, const std::string& serial);
}  // namespace detail

// The result of the "guardian.disks" job.
struct DiskResult {
  int64_t disks = 0;    // records stored after the probe
  int64_t absent = 0;   // of them, not seen by this probe
  int64_t located = 0;  // online sources whose volume was located
};
// {"disks", "absent", "sources_located"}.
nlohmann::ordered_json ToJSON(const DiskResult& r);

// The SMART reports smartctl left in a folder (*.json, by name; files over 4 MiB, unreadable
// or without a device name skipped).
std::vector<Smart> ReadSmart(const std::string& dir);
// One report; none when it is not JSON or names no device. mtime stands for its time when it
// carries none.
std::optional<Smart> ParseSmart(std::string_view data, Time mtime);
// The disk's report: by serial (equal, or inside the disk key), else by kernel name.
const Smart* FindSmart(const std::vector<Smart>& reports, const Disk& d);
// The wear counters of the current report ("reallocated: 0 → 3, pending: 5") and whether one
// grew since the previous report.
std::pair<std::string, bool> Degrading(const std::optional<Smart>& cur, const std::optional<Smart>& prev);

// A time as the administrator's views show it: UTC, to the second, "Z".
std::string Stamp(Time t);

// What losing one disk would take.
struct LossSummary {
  int64_t files = 0;
  int64_t bytes = 0;
  int64_t lost = 0;
  int64_t weakened = 0;
  int64_t protected_ = 0;
  int64_t other_files = 0;
  int64_t other_bytes = 0;
  int64_t lost_bytes = 0;
};
nlohmann::ordered_json ToJSON(const LossSummary& s);

// One work (a root item) with files on the disk.
struct LossWork {
  id::ID item_id;
  std::string title;
  std::string kind;
  std::optional<int64_t> year;
  int64_t lost = 0;
  int64_t weakened = 0;
  int64_t on_disk = 0;
  int64_t bytes = 0;
};

struct LossDetail {
  LossSummary summary;
  std::vector<LossWork> lost_works;      // by title, then public id
  std::vector<LossWork> weakened_works;  // likewise
};
// The summary's keys, then "lost_works" and "weakened_works" (arrays, never null).
nlohmann::ordered_json ToJSON(const LossDetail& d);

// The loss of every disk named by a link: files are copies of each other through a shared
// version or verified content; a group is lost with a disk when all its files lie on it
// without redundancy.
std::unordered_map<id::ID, LossDetail> ComputeLoss(const std::vector<LossFile>& files,
                                                   const std::vector<SourceLink>& links);

// The administrator's overview.
struct EventView {
  std::string id, kind, severity, file_id, source_id, path, disk_id, disk_label, detail, at;
  bool acknowledged = false;
  std::string resolved_at;
};
EventView ViewOf(const Event& e);
nlohmann::ordered_json ToJSON(const EventView& v);

struct ChecksumView {
  bool enabled = false;
  int rate_mib = 0;
  int64_t verify_days = 0;
  guardian::Counts counts;
  PassState pass;
};

struct DiskView {
  DiskRecord record;
  bool present = true;
  std::vector<id::ID> sources;
  bool redundant = false;
  LossSummary loss;
  int64_t alerts = 0;
};

struct Overview {
  ChecksumView checksums;
  std::vector<EventView> alerts;  // critical first, newest first within a severity
  std::vector<EventView> recent;
  std::vector<DiskView> disks;
  std::string smart_dir;
};
nlohmann::ordered_json ToJSON(const Overview& o);

struct ProblemFileView {
  ProblemFile file;
};
nlohmann::ordered_json ToJSON(const ProblemFileView& p);

// Whether the server is busy (playing, relaying live TV): a checksum pass waits meanwhile.
using BusyHook = std::function<Result<bool>(const Context& ctx)>;

struct Options {
  std::shared_ptr<guardian::Store> store;  // required
  // Every library source (used by the disk probe).
  std::function<Result<std::vector<SourceRef>>(const Context& ctx)> sources;
  std::string data_dir;
  int rate_mib = 0;           // MiB/s of checksum reading; 0 or below: checksums off
  Duration verify_every{0};   // 0 or below: 90 days
  std::string smart_dir;
  std::function<void()> publish;  // the state changed (safe from several threads)
  logging::Logger logger;
  std::function<Time()> now;  // the clock of stored times; the system clock by default
  // Finds the volume and disks under a folder; LocateSystem by default.
  std::function<Result<Volume>(const std::string& path)> locate;

  // Test seams, the real system by default: the clock of deadlines, rate windows and busy
  // checks; the sleeps of a pass; the change time read from a file's status; one read of
  // at most n bytes (a count, or the errno as a negative number).
  std::function<Time()> clock;
  std::function<Status(const Context& ctx, Duration d)> sleep;
  std::function<int64_t(const struct stat& st)> ctime_of;
  std::function<int64_t(int fd, void* buf, size_t n)> read;
};

// At most this many files in one pass; a budget of 0 or less means kDefaultBudget.
inline constexpr int kPassLimit = 5000;
inline constexpr Duration kDefaultBudget = minutes(50);
inline constexpr Duration kDefaultVerifyEvery = hours(24 * 90);

class Service {
 public:
  explicit Service(Options o);
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  bool Enabled() const { return o_.rate_mib > 0; }
  int RateMiB() const { return o_.rate_mib; }
  Duration VerifyEvery() const { return o_.verify_every; }
  const Options& options() const { return o_; }

  void SetBusy(BusyHook hook);
  PassState Pass() const;

  // One checksum pass on a thread of its own, running at idle I/O priority and niceness 19;
  // blocks until it ends. Checksums off, or another pass running: an empty result at once.
  PassOutcome RunPass(const Context& ctx, Duration budget, const std::function<void(double)>& progress);

  // The content read twice alike becomes the file's reference, without reading the file.
  Status Accept(const Context& ctx, const id::ID& file);
  Status Acknowledge(const Context& ctx, const id::ID& event);
  // Writes the source's sums in the sha256sum format; kErrNotFound for an unknown or private
  // source (before anything is written); stops at the first write error.
  Status SourceSums(const Context& ctx, const std::function<Status(std::string_view)>& write, const id::ID& source);

  // Writes one event now (publishes nothing).
  Status AddEvent(const Context& ctx, std::string_view kind, std::string_view severity,
                  const std::optional<id::ID>& file, const std::optional<id::ID>& disk, std::string detail);
  // The event unless one of the same kind for the same file and disk is unresolved; then
  // publishes.
  Status Alert(const Context& ctx, std::string_view kind, std::string_view severity,
               const std::optional<id::ID>& file, const std::optional<id::ID>& disk, std::string detail);
  // Resolves the file's open file-problem events.
  Status ResolveFile(const Context& ctx, const id::ID& file, Time at);

  // The stored-time clock, cut to whole milliseconds.
  Time NowMs() const;

  // One disk probe: locates every online source and the data directory, saves the disks and
  // links, raises or resolves the disk alerts, then publishes.
  Result<DiskResult> ProbeDisks(const Context& ctx);
  // One disk's loss; kErrNotFound for a disk the guardian does not know.
  Result<LossDetail> DiskLoss(const Context& ctx, const id::ID& disk);
  Result<guardian::Overview> Overview(const Context& ctx);
  // At most 500 files of shared libraries whose checksum is not in order.
  Result<std::vector<ProblemFileView>> ProblemFiles(const Context& ctx);

 private:
  friend class Throttle;
  friend class PassRun;
  bool IsBusy(const Context& ctx) const;
  void Publish() const;
  PassOutcome DoPass(const Context& ctx, Duration budget, const std::function<void(double)>& progress);
  void SetState(const std::function<void(PassState&)>& change);
  // Keeps one open alert of a kind for a disk in step with its condition.
  Status Condition(const Context& ctx, std::string_view kind, std::string_view severity, const id::ID& disk,
                   bool active, const std::string& detail);
  // The alerts of one disk record after a probe at `at`.
  Status Evaluate(const Context& ctx, bool present, Time at, const DiskRecord& d, const DiskRecord& prev);

  Options o_;
  logging::Logger log_;
  mutable std::mutex mu_;  // guards busy_ and state_
  BusyHook busy_;
  PassState state_;
  std::atomic<bool> passing_{false};
};

std::shared_ptr<Service> New(Options o);

// A name escaped for a sums line: each line feed as backslash and "n", each backslash doubled.
std::string EscapeName(std::string_view name);
// One line of a sums listing ("%s%s  %s\n").
std::string SumsLine(const SumLine& l);

}  // namespace quillmere::guardian
