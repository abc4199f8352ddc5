// Named queries of scanning: the scan runs with their counters and outcome, the file rows
// of media_files with their presence states, and the time of a source's last full scan.
// A file row is identified by its id, not its path; a 'deleted' row is final and no
// statement here changes it again.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "sqlitedb/conn.h"

namespace quillmere::dbgen {

// A row of scan_runs.
struct ScanRun {
  sqlitedb::Bytes id;
  sqlitedb::Bytes source_id;
  std::string kind;   // "full" or "incremental"
  std::string state;  // "running", "completed" or "aborted"
  std::string abort_reason;
  int64_t files_seen = 0;
  int64_t files_new = 0;
  int64_t files_changed = 0;
  int64_t files_moved = 0;
  int64_t files_missing = 0;
  int64_t files_deleted = 0;
  int64_t files_settling = 0;
  int64_t errors = 0;
  int64_t started_at = 0;
  std::optional<int64_t> finished_at;
};
Status ScanScanRun(sqlitedb::Rows& rows, ScanRun& r);

struct LiveFilesRow {
  sqlitedb::Bytes id;
  std::string rel_path;
  int64_t size_bytes = 0;
  int64_t mtime = 0;
  std::optional<sqlitedb::Bytes> quick_fingerprint;
  std::string presence;
  int64_t presence_since = 0;
  int64_t missed_scans = 0;
};

struct StartScanRunParams {
  sqlitedb::Bytes id;
  sqlitedb::Bytes source_id;
  std::string kind;
  int64_t started_at = 0;
};

struct FinishScanRunParams {
  std::string state;
  std::string abort_reason;
  int64_t files_seen = 0;
  int64_t files_new = 0;
  int64_t files_changed = 0;
  int64_t files_moved = 0;
  int64_t files_missing = 0;
  int64_t files_deleted = 0;
  int64_t files_settling = 0;
  int64_t errors = 0;
  std::optional<int64_t> finished_at;
  sqlitedb::Bytes id;
};

struct LastScanRunsParams {
  sqlitedb::Bytes source_id;
  int64_t limit = 0;
};

struct SetSourceFullScanParams {
  std::optional<int64_t> last_full_scan_at;
  sqlitedb::Bytes id;
};

struct InsertFileParams {
  sqlitedb::Bytes id;
  sqlitedb::Bytes source_id;
  std::string rel_path;
  int64_t size_bytes = 0;
  int64_t mtime = 0;
  std::optional<sqlitedb::Bytes> quick_fingerprint;
  std::string presence;
  int64_t presence_since = 0;
  int64_t first_seen_at = 0;
  int64_t last_seen_at = 0;
  int64_t created_at = 0;
  int64_t updated_at = 0;
};

struct UpdateFileSeenParams {
  std::string rel_path;
  int64_t size_bytes = 0;
  int64_t mtime = 0;
  std::optional<sqlitedb::Bytes> quick_fingerprint;
  std::string presence;
  int64_t presence_since = 0;
  int64_t now = 0;
  bool content_changed = false;  // the analysis is reset
  sqlitedb::Bytes id;
};

struct MarkFileMissingParams {
  int64_t now = 0;
  sqlitedb::Bytes id;
};

struct MarkFileDeletedParams {
  int64_t now = 0;
  sqlitedb::Bytes id;
};

// Scan runs and sources.

// A run in state "running"; counters and reason at their defaults.
Status StartScanRun(const Context& ctx, sqlitedb::DBTX& db, const StartScanRunParams& p);
Status FinishScanRun(const Context& ctx, sqlitedb::DBTX& db, const FinishScanRunParams& p);
// The runs of one source, newest first, at most limit.
Result<std::vector<ScanRun>> LastScanRuns(const Context& ctx, sqlitedb::DBTX& db, const LastScanRunsParams& p);
Status SetSourceFullScan(const Context& ctx, sqlitedb::DBTX& db, const SetSourceFullScanParams& p);

// File rows.

// The source's rows that are neither deleted nor still arriving (a media_arrivals row).
Result<std::vector<LiveFilesRow>> LiveFiles(const Context& ctx, sqlitedb::DBTX& db, const sqlitedb::Bytes& source_id);
Status InsertFile(const Context& ctx, sqlitedb::DBTX& db, const InsertFileParams& p);
// Seen again (moved, changed, settled or back): missed scans 0; a deleted row is left alone.
Status UpdateFileSeen(const Context& ctx, sqlitedb::DBTX& db, const UpdateFileSeenParams& p);
// One more missed scan; presence_since stamped on entering "missing"; a deleted row is left
// alone.
Status MarkFileMissing(const Context& ctx, sqlitedb::DBTX& db, const MarkFileMissingParams& p);
// Only a "missing" row becomes "deleted".
Status MarkFileDeleted(const Context& ctx, sqlitedb::DBTX& db, const MarkFileDeletedParams& p);

}  // namespace quillmere::dbgen
