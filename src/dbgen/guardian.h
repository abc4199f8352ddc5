// Named queries of the guardian: the checksum reference of each media file (file_checksums),
// the disks under the sources and the server's data (guardian_disks, guardian_source_disks),
// and what the guardian saw (guardian_events).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sqlitedb/conn.h"

namespace quillmere::dbgen {

// One row of file_checksums (its algo column is always 'sha256' and never written).
struct FileChecksum {
  sqlitedb::Bytes file_id;
  sqlitedb::Bytes digest;
  int64_t size_bytes = 0;
  int64_t mtime_ns = 0;
  int64_t ctime_ns = 0;
  std::string state;
  std::optional<sqlitedb::Bytes> seen_digest;
  std::string detail;
  int64_t hashed_at = 0;
  int64_t verified_at = 0;
  int64_t due_at = 0;
};

// A file a checksum pass must look at, with its reference when it has one (every reference
// column NULL otherwise).
struct ChecksumCandidateRow {
  sqlitedb::Bytes file_id;
  sqlitedb::Bytes source_id;
  std::string root_path;
  std::string rel_path;
  int64_t size_bytes = 0;
  int64_t mtime = 0;
  bool is_private = false;
  std::optional<sqlitedb::Bytes> digest;
  std::optional<int64_t> ref_size_bytes;
  std::optional<int64_t> mtime_ns;
  std::optional<int64_t> ctime_ns;
  std::optional<std::string> state;
  std::optional<sqlitedb::Bytes> seen_digest;
  std::optional<std::string> detail;
  std::optional<int64_t> hashed_at;
  std::optional<int64_t> verified_at;
  std::optional<int64_t> due_at;
};

struct ChecksumCandidatesParams {
  int64_t now = 0;
  int64_t max = 0;
};
// Present files of online sources that are not a linked server's: never hashed first, then
// changed since their last verification, then due by due time; then by id.
Result<std::vector<ChecksumCandidateRow>> ChecksumCandidates(const Context& ctx, sqlitedb::DBTX& db,
                                                             const ChecksumCandidatesParams& p);

// Inserts the reference, or replaces every column of the file's existing one.
Status UpsertFileChecksum(const Context& ctx, sqlitedb::DBTX& db, const FileChecksum& c);

// The file's reference (kErrNoRows when none).
Result<FileChecksum> FileChecksumOf(const Context& ctx, sqlitedb::DBTX& db, const sqlitedb::Bytes& file_id);

struct MediaFileSourceRow {
  sqlitedb::Bytes source_id;
  std::string rel_path;
};
Result<MediaFileSourceRow> MediaFileSource(const Context& ctx, sqlitedb::DBTX& db, const sqlitedb::Bytes& id);

struct ChecksumCountsRow {
  int64_t files = 0;
  int64_t bytes = 0;
  int64_t hashed = 0;
  int64_t hashed_bytes = 0;
  int64_t due = 0;
  int64_t due_bytes = 0;
  int64_t mismatch = 0;
  int64_t unreadable = 0;
  std::optional<int64_t> last_verified_at;
};
// Over every present file, whatever its source: the hashed ones (no zero placeholder), the
// due ones (as ChecksumCandidates counts them), the problem states and the last verification.
Result<ChecksumCountsRow> ChecksumCounts(const Context& ctx, sqlitedb::DBTX& db, int64_t now);

struct ChecksumProblemRow {
  sqlitedb::Bytes file_id;
  sqlitedb::Bytes source_id;
  std::string rel_path;
  int64_t size_bytes = 0;
  std::string state;
  std::string detail;
  int64_t verified_at = 0;
};
// References not "ok" of files not deleted in shared libraries, newest verification first.
Result<std::vector<ChecksumProblemRow>> ChecksumProblems(const Context& ctx, sqlitedb::DBTX& db, int64_t max);

// 1 when the source exists in a shared library, else 0.
Result<int64_t> SharedSourceCount(const Context& ctx, sqlitedb::DBTX& db, const sqlitedb::Bytes& source_id);

struct SourceSumRow {
  std::string rel_path;
  sqlitedb::Bytes digest;
};
// The source's present files whose reference is "ok", by relative path (byte order).
Result<std::vector<SourceSumRow>> SourceSumRows(const Context& ctx, sqlitedb::DBTX& db,
                                                const sqlitedb::Bytes& source_id);

struct GuardianEventRow {
  sqlitedb::Bytes id;
  std::string kind;
  std::string severity;
  std::optional<sqlitedb::Bytes> file_id;
  std::optional<sqlitedb::Bytes> disk_id;
  std::string detail;  // empty for a file of a private library
  int64_t at = 0;
  std::optional<int64_t> acknowledged_at;
  std::optional<int64_t> resolved_at;
  std::optional<sqlitedb::Bytes> source_id;
  std::string rel_path;  // empty without a file or for a private library
  std::string disk_label;
};

struct InsertGuardianEventParams {
  sqlitedb::Bytes id;
  std::string kind;
  std::string severity;
  std::optional<sqlitedb::Bytes> file_id;
  std::optional<sqlitedb::Bytes> disk_id;
  std::string detail;
  int64_t at = 0;
};
Status InsertGuardianEvent(const Context& ctx, sqlitedb::DBTX& db, const InsertGuardianEventParams& p);

struct OpenGuardianEventParams {
  std::string kind;
  std::optional<sqlitedb::Bytes> file_id;
  std::optional<sqlitedb::Bytes> disk_id;
};
// The latest unresolved event of the kind for exactly this file and disk (NULL matches NULL).
Result<GuardianEventRow> OpenGuardianEvent(const Context& ctx, sqlitedb::DBTX& db, const OpenGuardianEventParams& p);
// Open warnings and critical events, not acknowledged, newest first.
Result<std::vector<GuardianEventRow>> GuardianAlerts(const Context& ctx, sqlitedb::DBTX& db, int64_t max);
// Every event, newest first.
Result<std::vector<GuardianEventRow>> RecentGuardianEvents(const Context& ctx, sqlitedb::DBTX& db, int64_t max);

struct ResolveGuardianEventsParams {
  int64_t at = 0;
  std::vector<std::string> kinds;
  std::optional<sqlitedb::Bytes> file_id;
  std::optional<sqlitedb::Bytes> disk_id;
};
Result<int64_t> ResolveGuardianEvents(const Context& ctx, sqlitedb::DBTX& db, const ResolveGuardianEventsParams& p);

Result<int64_t> CountGuardianEvent(const Context& ctx, sqlitedb::DBTX& db, const sqlitedb::Bytes& id);
struct AcknowledgeGuardianEventParams {
  int64_t at = 0;
  sqlitedb::Bytes id;
};
// Only the first acknowledgement counts.
Status AcknowledgeGuardianEvent(const Context& ctx, sqlitedb::DBTX& db, const AcknowledgeGuardianEventParams& p);

// One row of guardian_disks.
struct GuardianDisk {
  sqlitedb::Bytes id;
  std::string disk_key;
  std::string kind;
  std::string label;
  bool server_data = false;
  std::string health;
  int64_t first_seen_at = 0;
  int64_t last_seen_at = 0;
};
// Disks without the server's data first, then by label and key.
Result<std::vector<GuardianDisk>> GuardianDisks(const Context& ctx, sqlitedb::DBTX& db);
Result<sqlitedb::Bytes> GuardianDiskIDByKey(const Context& ctx, sqlitedb::DBTX& db, const std::string& key);
// Both times are first_seen_at as given.
Status InsertGuardianDisk(const Context& ctx, sqlitedb::DBTX& db, const GuardianDisk& d);
struct UpdateGuardianDiskParams {
  std::string kind;
  std::string label;
  bool server_data = false;
  std::string health;
  int64_t last_seen_at = 0;
  sqlitedb::Bytes id;
};
Status UpdateGuardianDisk(const Context& ctx, sqlitedb::DBTX& db, const UpdateGuardianDiskParams& p);
// Disks seen before `at` no longer hold the server's data.
Status ClearUnseenServerData(const Context& ctx, sqlitedb::DBTX& db, int64_t at);
Status DeleteSourceDisks(const Context& ctx, sqlitedb::DBTX& db, const sqlitedb::Bytes& source_id);
struct UpsertSourceDiskParams {
  sqlitedb::Bytes source_id;
  sqlitedb::Bytes disk_id;
  bool redundant = false;
  int64_t seen_at = 0;
};
Status UpsertSourceDisk(const Context& ctx, sqlitedb::DBTX& db, const UpsertSourceDiskParams& p);
// Disks seen before `at` that no source links to any more (their events go with them).
Status DeleteUnseenUnlinkedDisks(const Context& ctx, sqlitedb::DBTX& db, int64_t at);

struct GuardianLinkRow {
  sqlitedb::Bytes source_id;
  sqlitedb::Bytes disk_id;
  std::string disk_key;
  bool redundant = false;
};
Result<std::vector<GuardianLinkRow>> GuardianLinks(const Context& ctx, sqlitedb::DBTX& db);

struct LossFileRow {
  sqlitedb::Bytes file_id;
  sqlitedb::Bytes source_id;
  int64_t size_bytes = 0;
  std::optional<sqlitedb::Bytes> version_id;
  std::optional<sqlitedb::Bytes> digest;  // the "ok" reference's
  std::optional<sqlitedb::Bytes> item_id;
  std::optional<sqlitedb::Bytes> root_id;
  std::optional<std::string> root_title;  // "Contenu privé" for a private library
  std::optional<std::string> root_kind;   // "private" for a private library
  std::optional<int64_t> root_year;
};
// Every present or settling file with its "ok" digest and the work it belongs to.
Result<std::vector<LossFileRow>> LossFiles(const Context& ctx, sqlitedb::DBTX& db);

}  // namespace quillmere::dbgen
