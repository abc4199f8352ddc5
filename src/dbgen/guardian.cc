/*
 * Stores and reads the state of file checksums, integrity events, disks and the links between
 * sources and disks. Each function runs one statement on the caller's db, so making several calls
 * atomic is up to the caller. ChecksumCandidates picks the files to hash, UpsertFileChecksum
 * stores the outcome with its next due_at, and the count, problem and sum queries read it back.
 * The due rule and the event columns are shared SQL fragments, so changing one affects each query
 * joined from it. Disk upkeep compares last_seen_at with a cut-off, so disks must be stamped
 * before stale ones are cleared or deleted.
 */
#include "dbgen/guardian.h"

#include "dbgen/pieces.h"

namespace quillmere::dbgen {

using sqlitedb::Arg;
using sqlitedb::Bytes;
using sqlitedb::Rows;

namespace {

// Reads by position, in the column order of FileChecksumOf; a column added there must be added
// here at the same place.
Status ScanFileChecksum(Rows& rows, FileChecksum& c) {
  return rows.Scan(c.file_id, c.digest, c.size_bytes, c.mtime_ns, c.ctime_ns, c.state, c.seen_digest, c.detail,
                   c.hashed_at, c.verified_at, c.due_at);
}

// Shared by the three event queries, which take their columns from kEventColumns. That list and
// this one must change together.
Status ScanGuardianEvent(Rows& rows, GuardianEventRow& e) {
  return rows.Scan(e.id, e.kind, e.severity, e.file_id, e.disk_id, e.detail, e.at, e.acknowledged_at,
                   e.resolved_at, e.source_id, e.rel_path, e.disk_label);
}

Status ScanGuardianDisk(Rows& rows, GuardianDisk& d) {
  return rows.Scan(d.id, d.disk_key, d.kind, d.label, d.server_data, d.health, d.first_seen_at, d.last_seen_at);
}

}  // namespace

// Due: never hashed, due by time, or changed since the last verification (the library saw
// another size or date after it).
constexpr std::string_view kDue = R"sql((c.file_id IS NULL OR c.due_at <= ?1
        OR ((c.size_bytes <> f.size_bytes OR c.mtime_ns / 1000000 <> f.mtime) AND c.verified_at < f.updated_at)))sql";

// The text ends in "AND " so that the due rule can follow directly; the rule's own outer
// parentheses keep its ORs from bypassing the presence and source filters. It relies on the
// aliases f and c and on ?1 being the current time. Files of owned libraries are included, flagged
// by the owner_account_id test.
constexpr std::string_view kChecksumCandidatesHead = R"sql(-- name: ChecksumCandidates :many
SELECT f.id, f.source_id, src.root_path, f.rel_path, f.size_bytes, f.mtime, l.owner_account_id IS NOT NULL,
       c.digest, c.size_bytes, c.mtime_ns, c.ctime_ns, c.state, c.seen_digest, c.detail, c.hashed_at,
       c.verified_at, c.due_at
FROM media_files f
JOIN library_sources src ON src.id = f.source_id
JOIN libraries l ON l.id = src.library_id
LEFT JOIN file_checksums c ON c.file_id = f.id
WHERE f.presence = 'present' AND src.state = 'online' AND src.root_path NOT LIKE 'federation:%'
  AND )sql";
// Never hashed files come first, changed ones next, those due by time last. With now = 1000, a
// file without a checksum row ranks 0, one with due_at 5000 and a new size ranks 1, and one with
// due_at 900 ranks 2, even if it changed too. The file id settles ties, so a limited batch is
// repeatable.
constexpr std::string_view kChecksumCandidatesTail = R"sql(
ORDER BY CASE WHEN c.file_id IS NULL THEN 0 WHEN c.due_at <= ?1 THEN 2 ELSE 1 END, c.due_at, f.id
LIMIT ?2)sql";
// Inside the joined rule, mtime_ns / 1000000 is integer division: 1234567890 ns becomes 1234,
// which is compared with the library's mtime. Differences smaller than one of those units
// therefore do not count as a change.
constexpr std::string_view kChecksumCandidates =
    Joined<kChecksumCandidatesHead, kDue, kChecksumCandidatesTail>::kText;

// For a file that was never hashed, the columns from digest to due_at arrive as NULL through the
// LEFT JOIN. The file's own size and the size recorded with the checksum are separate fields, so
// the caller can compare them.
Result<std::vector<ChecksumCandidateRow>> ChecksumCandidates(const Context& ctx, sqlitedb::DBTX& db,
                                                             const ChecksumCandidatesParams& p) {
  return sqlitedb::QueryMany<ChecksumCandidateRow>(
      ctx, db, kChecksumCandidates, {p.now, p.max}, [](Rows& rows, ChecksumCandidateRow& r) {
        return rows.Scan(r.file_id, r.source_id, r.root_path, r.rel_path, r.size_bytes, r.mtime, r.is_private,
                         r.digest, r.ref_size_bytes, r.mtime_ns, r.ctime_ns, r.state, r.seen_digest, r.detail,
                         r.hashed_at, r.verified_at, r.due_at);
      });
}

constexpr std::string_view kUpsertFileChecksum = R"sql(-- name: UpsertFileChecksum :exec
INSERT INTO file_checksums (file_id, digest, size_bytes, mtime_ns, ctime_ns, state, seen_digest, detail, hashed_at,
                            verified_at, due_at)
VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)
ON CONFLICT (file_id) DO UPDATE SET
  digest = excluded.digest, size_bytes = excluded.size_bytes, mtime_ns = excluded.mtime_ns,
  ctime_ns = excluded.ctime_ns, state = excluded.state, seen_digest = excluded.seen_digest,
  detail = excluded.detail, hashed_at = excluded.hashed_at, verified_at = excluded.verified_at,
  due_at = excluded.due_at)sql";

// Replaces the whole row for the file, so the caller must fill in each field, including those it
// does not mean to change; there is no merge with the stored values.
Status UpsertFileChecksum(const Context& ctx, sqlitedb::DBTX& db, const FileChecksum& c) {
  return sqlitedb::Exec(ctx, db, kUpsertFileChecksum,
                        {c.file_id, c.digest, c.size_bytes, c.mtime_ns, c.ctime_ns, c.state, c.seen_digest, c.detail,
                         c.hashed_at, c.verified_at, c.due_at});
}

constexpr std::string_view kFileChecksumOf = R"sql(-- name: FileChecksumOf :one
SELECT c.file_id, c.digest, c.size_bytes, c.mtime_ns, c.ctime_ns, c.state, c.seen_digest, c.detail, c.hashed_at,
       c.verified_at, c.due_at
FROM file_checksums c WHERE c.file_id = ?)sql";

// A file that was never hashed has no row and gives kErrNoRows, which callers should treat apart
// from a database failure.
Result<FileChecksum> FileChecksumOf(const Context& ctx, sqlitedb::DBTX& db, const Bytes& file_id) {
  return sqlitedb::QueryOne<FileChecksum>(ctx, db, kFileChecksumOf, {file_id}, ScanFileChecksum);
}

constexpr std::string_view kMediaFileSource = R"sql(-- name: MediaFileSource :one
SELECT source_id, rel_path FROM media_files WHERE id = ?)sql";

// Looks the file up by id alone, whatever its presence, so a file marked deleted is still
// resolved.
Result<MediaFileSourceRow> MediaFileSource(const Context& ctx, sqlitedb::DBTX& db, const Bytes& id) {
  return sqlitedb::QueryOne<MediaFileSourceRow>(ctx, db, kMediaFileSource, {id}, [](Rows& rows, MediaFileSourceRow& r) {
    return rows.Scan(r.source_id, r.rel_path);
  });
}

// Sums run over comparisons, which SQLite evaluates to 1, 0 or NULL, so they count matching rows.
// A file without a checksum gives NULL, which sum skips; coalesce turns the NULL of an empty sum
// into 0.
constexpr std::string_view kChecksumCountsHead = R"sql(-- name: ChecksumCounts :one
SELECT count(*), coalesce(sum(f.size_bytes), 0),
       coalesce(sum(c.digest <> zeroblob(32)), 0),
       coalesce(sum(CASE WHEN c.digest <> zeroblob(32) THEN f.size_bytes ELSE 0 END), 0),
       coalesce(sum(CASE WHEN )sql";
constexpr std::string_view kChecksumCountsMid = R"sql( THEN 1 ELSE 0 END), 0),
       coalesce(sum(CASE WHEN )sql";
constexpr std::string_view kChecksumCountsTail = R"sql( THEN f.size_bytes ELSE 0 END), 0),
       coalesce(sum(c.state = 'mismatch'), 0), coalesce(sum(c.state = 'unreadable'), 0),
       max(c.verified_at)
FROM media_files f LEFT JOIN file_checksums c ON c.file_id = f.id
WHERE f.presence = 'present')sql";
// The due rule is inserted twice, once to count files and once to add up their bytes, so both
// figures follow the same test.
constexpr std::string_view kChecksumCounts =
    Joined<kChecksumCountsHead, kDue, kChecksumCountsMid, kDue, kChecksumCountsTail>::kText;

// Both copies of the rule refer to ?1, so now is bound once. For two present files of 100 and 50
// bytes, with only the first hashed and not yet due, the result is files 2, bytes 150, hashed 1,
// hashed_bytes 100, due 1 and due_bytes 50. last_verified_at is NULL when nothing has been
// verified.
Result<ChecksumCountsRow> ChecksumCounts(const Context& ctx, sqlitedb::DBTX& db, int64_t now) {
  return sqlitedb::QueryOne<ChecksumCountsRow>(ctx, db, kChecksumCounts, {now}, [](Rows& rows, ChecksumCountsRow& r) {
    return rows.Scan(r.files, r.bytes, r.hashed, r.hashed_bytes, r.due, r.due_bytes, r.mismatch, r.unreadable,
                     r.last_verified_at);
  });
}

// Files of libraries with an owner are left out, so their paths do not appear in this list. Files
// that are missing but not marked deleted are still shown.
constexpr std::string_view kChecksumProblems = R"sql(-- name: ChecksumProblems :many
SELECT f.id, f.source_id, f.rel_path, f.size_bytes, c.state, c.detail, c.verified_at
FROM file_checksums c
JOIN media_files f ON f.id = c.file_id
JOIN library_sources src ON src.id = f.source_id
JOIN libraries l ON l.id = src.library_id
WHERE c.state <> 'ok' AND f.presence <> 'deleted' AND l.owner_account_id IS NULL
ORDER BY c.verified_at DESC
LIMIT ?)sql";

Result<std::vector<ChecksumProblemRow>> ChecksumProblems(const Context& ctx, sqlitedb::DBTX& db, int64_t max) {
  return sqlitedb::QueryMany<ChecksumProblemRow>(ctx, db, kChecksumProblems, {max}, [](Rows& rows, ChecksumProblemRow& r) {
    return rows.Scan(r.file_id, r.source_id, r.rel_path, r.size_bytes, r.state, r.detail, r.verified_at);
  });
}

constexpr std::string_view kSharedSourceCount = R"sql(-- name: SharedSourceCount :one
SELECT count(*) FROM library_sources src JOIN libraries l ON l.id = src.library_id
WHERE src.id = ? AND l.owner_account_id IS NULL)sql";

// Answers a yes or no question as a number: 0 means that the source is unknown or that its library
// belongs to an account.
Result<int64_t> SharedSourceCount(const Context& ctx, sqlitedb::DBTX& db, const Bytes& source_id) {
  return sqlitedb::QueryOne<int64_t>(ctx, db, kSharedSourceCount, {source_id},
                                     [](Rows& rows, int64_t& n) { return rows.Scan(n); });
}

// Only present files whose checksum state is 'ok' are listed, so a mismatched or unreadable file
// is absent rather than listed with a doubtful digest. The order by path keeps repeated listings
// comparable.
constexpr std::string_view kSourceSumRows = R"sql(-- name: SourceSumRows :many
SELECT f.rel_path, c.digest
FROM media_files f JOIN file_checksums c ON c.file_id = f.id
WHERE f.source_id = ? AND f.presence = 'present' AND c.state = 'ok'
ORDER BY f.rel_path)sql";

Result<std::vector<SourceSumRow>> SourceSumRows(const Context& ctx, sqlitedb::DBTX& db, const Bytes& source_id) {
  return sqlitedb::QueryMany<SourceSumRow>(ctx, db, kSourceSumRows, {source_id}, [](Rows& rows, SourceSumRow& r) {
    return rows.Scan(r.rel_path, r.digest);
  });
}

constexpr std::string_view kInsertGuardianEvent = R"sql(-- name: InsertGuardianEvent :exec
INSERT INTO guardian_events (id, kind, severity, file_id, disk_id, detail, at) VALUES (?, ?, ?, ?, ?, ?, ?))sql";

// acknowledged_at and resolved_at are not written here; the queries for open events and alerts
// look for NULL in those columns. file_id and disk_id together identify the subject when the event
// is looked up or resolved.
Status InsertGuardianEvent(const Context& ctx, sqlitedb::DBTX& db, const InsertGuardianEventParams& p) {
  return sqlitedb::Exec(ctx, db, kInsertGuardianEvent, {p.id, p.kind, p.severity, p.file_id, p.disk_id, p.detail, p.at});
}

// The one reader of events: the file's source and path, and the disk's label; a private
// library's file shows neither its path nor the detail.
constexpr std::string_view kEventColumns = R"sql(
SELECT e.id, e.kind, e.severity, e.file_id, e.disk_id,
       CASE WHEN fl.owner_account_id IS NULL THEN e.detail ELSE '' END,
       e.at, e.acknowledged_at, e.resolved_at, f.source_id,
       CASE WHEN f.id IS NULL OR fl.owner_account_id IS NOT NULL THEN '' ELSE f.rel_path END,
       coalesce(d.label, '')
FROM guardian_events e
LEFT JOIN media_files f ON f.id = e.file_id
LEFT JOIN library_sources fsrc ON fsrc.id = f.source_id
LEFT JOIN libraries fl ON fl.id = fsrc.library_id
LEFT JOIN guardian_disks d ON d.id = e.disk_id)sql";

// The name comment has no line break of its own. kEventColumns starts with one, and without it the
// SELECT would become part of the comment.
constexpr std::string_view kOpenGuardianEventHead = "-- name: OpenGuardianEvent :one";
// IS is used instead of = because an event may concern only a file or only a disk. With = a NULL
// file_id would match nothing, not even a stored NULL, and an open disk event would not be found.
constexpr std::string_view kOpenGuardianEventTail = R"sql(
WHERE e.kind = ? AND e.file_id IS ? AND e.disk_id IS ? AND e.resolved_at IS NULL
ORDER BY e.at DESC LIMIT 1)sql";
constexpr std::string_view kOpenGuardianEvent =
    Joined<kOpenGuardianEventHead, kEventColumns, kOpenGuardianEventTail>::kText;

// Returns the newest open event of that kind for exactly this file and disk pair, or kErrNoRows
// when none is open. A caller can use it to avoid raising the same event twice.
Result<GuardianEventRow> OpenGuardianEvent(const Context& ctx, sqlitedb::DBTX& db, const OpenGuardianEventParams& p) {
  return sqlitedb::QueryOne<GuardianEventRow>(ctx, db, kOpenGuardianEvent, {p.kind, p.file_id, p.disk_id},
                                              ScanGuardianEvent);
}

constexpr std::string_view kGuardianAlertsHead = "-- name: GuardianAlerts :many";
// An event stops being an alert as soon as it is either acknowledged or resolved; those of
// severity 'info' do not become alerts at all.
constexpr std::string_view kGuardianAlertsTail = R"sql(
WHERE e.severity <> 'info' AND e.acknowledged_at IS NULL AND e.resolved_at IS NULL
ORDER BY e.at DESC LIMIT ?)sql";
constexpr std::string_view kGuardianAlerts = Joined<kGuardianAlertsHead, kEventColumns, kGuardianAlertsTail>::kText;

Result<std::vector<GuardianEventRow>> GuardianAlerts(const Context& ctx, sqlitedb::DBTX& db, int64_t max) {
  return sqlitedb::QueryMany<GuardianEventRow>(ctx, db, kGuardianAlerts, {max}, ScanGuardianEvent);
}

constexpr std::string_view kRecentGuardianEventsHead = "-- name: RecentGuardianEvents :many";
// No filter applies, so resolved and acknowledged events appear too. The id breaks ties between
// events with the same time, which keeps the cut at the limit stable.
constexpr std::string_view kRecentGuardianEventsTail = R"sql(
ORDER BY e.at DESC, e.id DESC LIMIT ?)sql";
constexpr std::string_view kRecentGuardianEvents =
    Joined<kRecentGuardianEventsHead, kEventColumns, kRecentGuardianEventsTail>::kText;

Result<std::vector<GuardianEventRow>> RecentGuardianEvents(const Context& ctx, sqlitedb::DBTX& db, int64_t max) {
  return sqlitedb::QueryMany<GuardianEventRow>(ctx, db, kRecentGuardianEvents, {max}, ScanGuardianEvent);
}

// IS lets a NULL file or disk match, as in OpenGuardianEvent. A NULL here means "no file" or "no
// disk", not "any": passing NULL for both leaves events tied to a file or a disk open.
constexpr std::string_view kResolveGuardianEvents = R"sql(-- name: ResolveGuardianEvents :execrows
UPDATE guardian_events SET resolved_at = ?1
WHERE kind IN (/*SLICE:kinds*/?) AND file_id IS ?3 AND disk_id IS ?4 AND resolved_at IS NULL)sql";

// Closes the open events of several kinds for one subject and returns how many rows changed.
// Events already resolved keep their first time, so a repeated call returns 0.
Result<int64_t> ResolveGuardianEvents(const Context& ctx, sqlitedb::DBTX& db, const ResolveGuardianEventsParams& p) {
  return sqlitedb::ExecRows(ctx, db, kResolveGuardianEvents, {p.at, Arg::List(p.kinds), p.file_id, p.disk_id});
}

constexpr std::string_view kCountGuardianEvent = R"sql(-- name: CountGuardianEvent :one
SELECT count(*) FROM guardian_events WHERE id = ?)sql";

// Serves as an existence test. AcknowledgeGuardianEvent succeeds even when it changes nothing, so
// this count is what tells an unknown id from an event that was already acknowledged.
Result<int64_t> CountGuardianEvent(const Context& ctx, sqlitedb::DBTX& db, const Bytes& id) {
  return sqlitedb::QueryOne<int64_t>(ctx, db, kCountGuardianEvent, {id}, [](Rows& rows, int64_t& n) {
    return rows.Scan(n);
  });
}

// The NULL test keeps the time of the first acknowledgement; a second call changes nothing.
constexpr std::string_view kAcknowledgeGuardianEvent = R"sql(-- name: AcknowledgeGuardianEvent :exec
UPDATE guardian_events SET acknowledged_at = ? WHERE id = ? AND acknowledged_at IS NULL)sql";

Status AcknowledgeGuardianEvent(const Context& ctx, sqlitedb::DBTX& db, const AcknowledgeGuardianEventParams& p) {
  return sqlitedb::Exec(ctx, db, kAcknowledgeGuardianEvent, {p.at, p.id});
}

// Ascending order puts disks with server_data 0 before those with 1, then sorts by label; disk_key
// settles equal labels.
constexpr std::string_view kGuardianDisks = R"sql(-- name: GuardianDisks :many
SELECT id, disk_key, kind, label, server_data, health, first_seen_at, last_seen_at
FROM guardian_disks ORDER BY server_data, label, disk_key)sql";

Result<std::vector<GuardianDisk>> GuardianDisks(const Context& ctx, sqlitedb::DBTX& db) {
  return sqlitedb::QueryMany<GuardianDisk>(ctx, db, kGuardianDisks, {}, ScanGuardianDisk);
}

constexpr std::string_view kGuardianDiskIDByKey = R"sql(-- name: GuardianDiskIDByKey :one
SELECT id FROM guardian_disks WHERE disk_key = ?)sql";

// Finds the stored id for a disk key. kErrNoRows means that the disk is new and needs
// InsertGuardianDisk rather than UpdateGuardianDisk.
Result<Bytes> GuardianDiskIDByKey(const Context& ctx, sqlitedb::DBTX& db, const std::string& key) {
  return sqlitedb::QueryOne<Bytes>(ctx, db, kGuardianDiskIDByKey, {key}, [](Rows& rows, Bytes& id) {
    return rows.Scan(id);
  });
}

constexpr std::string_view kInsertGuardianDisk = R"sql(-- name: InsertGuardianDisk :exec
INSERT INTO guardian_disks (id, disk_key, kind, label, server_data, health, first_seen_at, last_seen_at)
VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?7))sql";

// ?7 fills both time columns, so a new disk starts with last_seen_at equal to first_seen_at; the
// struct's own last_seen_at is not read.
Status InsertGuardianDisk(const Context& ctx, sqlitedb::DBTX& db, const GuardianDisk& d) {
  return sqlitedb::Exec(ctx, db, kInsertGuardianDisk,
                        {d.id, d.disk_key, d.kind, d.label, d.server_data, d.health, d.first_seen_at});
}

constexpr std::string_view kUpdateGuardianDisk = R"sql(-- name: UpdateGuardianDisk :exec
UPDATE guardian_disks SET kind = ?, label = ?, server_data = ?, health = ?, last_seen_at = ? WHERE id = ?)sql";

// disk_key and first_seen_at stay as inserted. Passing the current pass's time as last_seen_at is
// what protects the disk from the two cut-off queries below.
Status UpdateGuardianDisk(const Context& ctx, sqlitedb::DBTX& db, const UpdateGuardianDiskParams& p) {
  return sqlitedb::Exec(ctx, db, kUpdateGuardianDisk, {p.kind, p.label, p.server_data, p.health, p.last_seen_at, p.id});
}

constexpr std::string_view kClearUnseenServerData = R"sql(-- name: ClearUnseenServerData :exec
UPDATE guardian_disks SET server_data = 0 WHERE last_seen_at < ?)sql";

// The comparison is strict: with a cut-off of 1000, a disk last seen at 1000 keeps its flag and
// one seen at 999 loses it. Disks found in the current pass must be stamped with at least this
// time before the call.
Status ClearUnseenServerData(const Context& ctx, sqlitedb::DBTX& db, int64_t at) {
  return sqlitedb::Exec(ctx, db, kClearUnseenServerData, {at});
}

constexpr std::string_view kDeleteSourceDisks = R"sql(-- name: DeleteSourceDisks :exec
DELETE FROM guardian_source_disks WHERE source_id = ?)sql";

// Drops the links of one source, not the disks. Followed by UpsertSourceDisk for each disk found,
// it replaces the source's set, so disks that no longer carry it do not linger.
Status DeleteSourceDisks(const Context& ctx, sqlitedb::DBTX& db, const Bytes& source_id) {
  return sqlitedb::Exec(ctx, db, kDeleteSourceDisks, {source_id});
}

constexpr std::string_view kUpsertSourceDisk = R"sql(-- name: UpsertSourceDisk :exec
INSERT INTO guardian_source_disks (source_id, disk_id, redundant, seen_at) VALUES (?, ?, ?, ?)
ON CONFLICT (source_id, disk_id) DO UPDATE SET redundant = excluded.redundant, seen_at = excluded.seen_at)sql";

// One row exists per source and disk pair; seeing the pair again refreshes redundant and seen_at.
Status UpsertSourceDisk(const Context& ctx, sqlitedb::DBTX& db, const UpsertSourceDiskParams& p) {
  return sqlitedb::Exec(ctx, db, kUpsertSourceDisk, {p.source_id, p.disk_id, p.redundant, p.seen_at});
}

// Both conditions must hold, so an unplugged disk that some source is still linked to stays known.
// NOT IN would reject each row if the subselect held a NULL, so this depends on disk_id being set
// in each link.
constexpr std::string_view kDeleteUnseenUnlinkedDisks = R"sql(-- name: DeleteUnseenUnlinkedDisks :exec
DELETE FROM guardian_disks
WHERE last_seen_at < ? AND id NOT IN (SELECT disk_id FROM guardian_source_disks))sql";

// Call it after the source links have been rewritten: stale links would keep old disks alive, and
// links not yet written would leave their disks unprotected if those were last seen before the
// cut-off.
Status DeleteUnseenUnlinkedDisks(const Context& ctx, sqlitedb::DBTX& db, int64_t at) {
  return sqlitedb::Exec(ctx, db, kDeleteUnseenUnlinkedDisks, {at});
}

constexpr std::string_view kGuardianLinks = R"sql(-- name: GuardianLinks :many
SELECT l.source_id, l.disk_id, d.disk_key, l.redundant
FROM guardian_source_disks l JOIN guardian_disks d ON d.id = l.disk_id)sql";

// Returns the links of all sources at once, with disk_key beside the id so callers can match disks
// by key without a second query.
Result<std::vector<GuardianLinkRow>> GuardianLinks(const Context& ctx, sqlitedb::DBTX& db) {
  return sqlitedb::QueryMany<GuardianLinkRow>(ctx, db, kGuardianLinks, {}, [](Rows& rows, GuardianLinkRow& r) {
    return rows.Scan(r.source_id, r.disk_id, r.disk_key, r.redundant);
  });
}

// The test for state 'ok' sits in the join, not in WHERE, so a file without a good checksum is
// kept with a NULL digest instead of dropping out. For an owned library, the title, kind and year
// of the root item are masked, while ids and size are still returned.
constexpr std::string_view kLossFiles = R"sql(-- name: LossFiles :many
SELECT f.id, f.source_id, f.size_bytes, f.version_id, c.digest, i.id, i.root_id,
       CASE WHEN l.owner_account_id IS NULL THEN r.title ELSE 'Contenu privé' END,
       CASE WHEN l.owner_account_id IS NULL THEN r.kind ELSE 'private' END,
       CASE WHEN l.owner_account_id IS NULL THEN r.year ELSE NULL END
FROM media_files f
JOIN library_sources src ON src.id = f.source_id
JOIN libraries l ON l.id = src.library_id
LEFT JOIN file_checksums c ON c.file_id = f.id AND c.state = 'ok'
LEFT JOIN media_versions v ON v.id = f.version_id
LEFT JOIN editions e ON e.id = v.edition_id
LEFT JOIN media_items i ON i.id = e.item_id
LEFT JOIN media_items r ON r.id = i.root_id
WHERE f.presence IN ('present', 'settling'))sql";

// Loads each present or settling file in one pass. A file not linked to an item has NULL item and
// root ids, and in a shared library its title, kind and year are NULL too, so the fields must
// accept that.
Result<std::vector<LossFileRow>> LossFiles(const Context& ctx, sqlitedb::DBTX& db) {
  return sqlitedb::QueryMany<LossFileRow>(ctx, db, kLossFiles, {}, [](Rows& rows, LossFileRow& r) {
    return rows.Scan(r.file_id, r.source_id, r.size_bytes, r.version_id, r.digest, r.item_id, r.root_id,
                     r.root_title, r.root_kind, r.root_year);
  });
}

}  // namespace quillmere::dbgen
