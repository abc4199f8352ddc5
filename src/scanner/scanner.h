// The scan of one library source: its files are listed and fingerprinted, compared with the
// known media_files rows in a pure reconciliation plan, and the plan is written in bounded
// batches. A file's identity is its row: a file moved or renamed keeps it, a file still
// being written waits as "settling", a vanished one is only "missing" until time and full
// scans confirm it, and a listing that looks like an unplugged disk is refused.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/result.h"
#include "base/time.h"
#include "platform/id/id.h"
#include "platform/logging/logger.h"
#include "storage/probe.h"
#include "storage/root.h"

namespace quillmere::scanner {

// The presence state of a file row.
using Presence = std::string;
inline constexpr std::string_view kPresent = "present";
inline constexpr std::string_view kSettling = "settling";
inline constexpr std::string_view kMissing = "missing";
inline constexpr std::string_view kDeleted = "deleted";

// The quick fingerprint: SHA-256 of the size and the first and last 64 KiB.
using Fingerprint = std::array<uint8_t, 32>;

// One listed file.
struct Seen {
  std::string rel_path;  // "/"-separated, relative to the source's folder
  int64_t size = 0;
  Time mtime{};  // truncated to the millisecond
};

// One known row of the source (neither deleted nor still arriving).
struct Known {
  id::ID id;
  std::string rel_path;
  int64_t size = 0;
  Time mtime{};
  std::optional<Fingerprint> fingerprint;  // none: never settled, or unreadable
  Presence presence;                       // present, settling or missing
  Time presence_since{};
  int64_t missed_scans = 0;
};

enum class OpKind : int { kInsert = 0, kUpdate = 1, kMove = 2, kMarkMissing = 3, kMarkDeleted = 4 };

// One write. Marks carry only the id.
struct Op {
  OpKind kind = OpKind::kInsert;
  id::ID id;  // a new id for an insert, else the row's
  std::string rel_path;
  int64_t size = 0;
  Time mtime{};
  std::optional<Fingerprint> fingerprint;  // what the row's becomes; none clears it
  Presence presence;                       // present or settling
  bool content_changed = false;            // the row's analysis is reset
};

struct Counters {
  int64_t seen = 0;
  int64_t new_files = 0;
  int64_t changed = 0;
  int64_t moved = 0;
  int64_t missing = 0;
  int64_t deleted = 0;
  int64_t settling = 0;
  // The keys are the field names of the record: Seen, New, Changed, Moved, Missing,
  // Deleted, Settling.
  nlohmann::ordered_json ToJSON() const;
  friend bool operator==(const Counters&, const Counters&) = default;
};

// The thresholds of the plan, at the values the server uses.
struct Rules {
  Duration settle = minutes(2);          // a file modified less long ago is still being written
  int64_t delete_after_scans = 2;        // missed scans, the deciding full scan counted
  Duration delete_after = hours(72);     // time missing before a row may be deleted
  double mass_missing_ratio = 0.5;       // share of the live rows whose vanishing aborts
  int64_t mass_missing_min = 10;         // fewest newly vanished rows for that check
};

// Abort reasons of the plan.
inline constexpr std::string_view kAbortEmptyRoot = "empty_root";
inline constexpr std::string_view kAbortMassDisappearance = "mass_disappearance";

struct PlanResult {
  std::vector<Op> ops;  // updates of known files, inserts and moves of new ones, marks
  Counters counters;
  std::string abort;  // empty, or a reason (then ops is empty)
};

using FingerprintFunc = std::function<Result<Fingerprint>(const Seen&)>;

// The writes that bring the known rows in line with the listing. Pure: reads no file and no
// database; calls fingerprint at most once per listed file, only where it needs one.
PlanResult Plan(const std::vector<Known>& known, const std::vector<Seen>& listed, Time now, bool full, bool force,
                const Rules& rules, const FingerprintFunc& fingerprint);

// The outcome of one scan, also its scan_runs row.
struct Run {
  id::ID id;
  id::ID source_id;
  bool full = false;
  std::string state;  // "running", "completed" or "aborted"
  std::string abort_reason;
  Counters counters;
  int64_t errors = 0;  // unreadable entries, an unreadable root, a failed batch
  Time started_at{};
  std::optional<Time> finished_at;
};

// What the scanner needs of the database.
class Store {
 public:
  virtual ~Store() = default;
  virtual Status StartRun(const Context& ctx, const Run& run) = 0;
  virtual Result<std::vector<Known>> LiveFiles(const Context& ctx, const id::ID& source) = 0;
  // One batch in one transaction, stamped with t.
  virtual Status Apply(const Context& ctx, const id::ID& source, const std::vector<Op>& ops, Time t) = 0;
  virtual Status SetFullScan(const Context& ctx, const id::ID& source, Time t) = 0;
  virtual Status FinishRun(const Context& ctx, const Run& run) = 0;
};

// The source's folder is not online: nothing scanned, no run recorded.
extern const Error kErrSourceNotOnline;  // "scanner: source is not online; nothing scanned"

// Whether a file name is a media file: not hidden, not a partial download, one of the media
// extensions (by name alone).
bool Indexable(std::string_view name);
// Whether a folder is never descended into: hidden, or a NAS/OS recycle or metadata folder.
bool IgnoredDir(std::string_view name);
// The quick fingerprint of a file inside root, given the size the listing reported.
Result<Fingerprint> FingerprintFile(const storage::Root& root, std::string_view rel, int64_t size);

struct Options {
  Rules rules;
  logging::Logger log;
  std::function<Time()> now;                              // default: the system clock
  std::function<storage::Check(std::string_view)> probe;  // default: storage::Probe
  int batch_size = 300;                                   // operations per transaction
};

class Scanner {
 public:
  Scanner(std::shared_ptr<Store> store, Options opts);

  const Rules& GetRules() const { return opts_.rules; }

  // Scans one source. full: rows already missing count one more missed scan and may be
  // deleted, and the source's last full scan is recorded; force: the plan's two protective
  // aborts are off. progress, when given, is called after every 500 listed files.
  Result<Run> Scan(const Context& ctx, bool full, bool force, const std::function<void(int64_t)>& progress,
                   const id::ID& source, const std::string& root);

 private:
  struct Listing {
    std::vector<Seen> files;
    int64_t unreadable = 0;
  };
  Result<Listing> Walk(const Context& ctx, const storage::Root& root,
                       const std::function<void(int64_t)>& progress) const;
  // Ends the run with its state and reason, written whatever the context.
  Status Finish(const Context& ctx, Run& run, std::string_view state, std::string_view reason);
  Time Clock() const;

  std::shared_ptr<Store> store_;
  Options opts_;
  logging::Logger log_;
};

}  // namespace quillmere::scanner
