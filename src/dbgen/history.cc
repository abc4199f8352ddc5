/*
 * Trims old rows from the session, device, audit, playback and guardian tables. Each function
 * binds the cut-off as ?1 and the batch limit as ?2, and returns how many rows went. The limit
 * sits in a rowid subquery because SQLite takes LIMIT directly on a DELETE only when built with
 * that option. No subquery is ordered, so a batch need not hold the oldest rows.
 */
#include "dbgen/history.h"

namespace quillmere::dbgen {

// Revoked sessions qualify whatever their expiry, but last use must still precede the cut-off:
// with cut-off 1000, a revoked session last used at 1000 stays.
constexpr std::string_view kPurgeDeadSessions = R"sql(-- name: PurgeDeadSessions :execrows
DELETE FROM account_sessions
WHERE rowid IN (SELECT rowid FROM account_sessions
                WHERE (state = 'revoked' OR absolute_expires_at < ?1 OR idle_expires_at < ?1)
                  AND last_used_at < ?1
                LIMIT ?2))sql";

Result<int64_t> PurgeDeadSessions(const Context& ctx, sqlitedb::DBTX& db, const PurgeBeforeParams& p) {
  return sqlitedb::ExecRows(ctx, db, kPurgeDeadSessions, {p.cutoff, p.max});
}

// A session of any state keeps its device, so running PurgeDeadSessions first lets a device go in
// the same pass as its last session.
constexpr std::string_view kPurgeIdleDevices = R"sql(-- name: PurgeIdleDevices :execrows
DELETE FROM devices
WHERE rowid IN (SELECT rowid FROM devices
                WHERE last_seen_at < ?1
                  AND NOT EXISTS (SELECT 1 FROM account_sessions s WHERE s.device_id = devices.id)
                LIMIT ?2))sql";

Result<int64_t> PurgeIdleDevices(const Context& ctx, sqlitedb::DBTX& db, const PurgeBeforeParams& p) {
  return sqlitedb::ExecRows(ctx, db, kPurgeIdleDevices, {p.cutoff, p.max});
}

constexpr std::string_view kPurgeAuditEvents = R"sql(-- name: PurgeAuditEvents :execrows
DELETE FROM audit_events
WHERE rowid IN (SELECT rowid FROM audit_events WHERE at < ?1 LIMIT ?2))sql";

Result<int64_t> PurgeAuditEvents(const Context& ctx, sqlitedb::DBTX& db, const PurgeBeforeParams& p) {
  return sqlitedb::ExecRows(ctx, db, kPurgeAuditEvents, {p.cutoff, p.max});
}

constexpr std::string_view kPurgePlaybackSessions = R"sql(-- name: PurgePlaybackSessions :execrows
DELETE FROM playback_sessions
WHERE rowid IN (SELECT rowid FROM playback_sessions WHERE ended_at IS NOT NULL AND ended_at < ?1 LIMIT ?2))sql";

Result<int64_t> PurgePlaybackSessions(const Context& ctx, sqlitedb::DBTX& db, const PurgeBeforeParams& p) {
  return sqlitedb::ExecRows(ctx, db, kPurgePlaybackSessions, {p.cutoff, p.max});
}

// Age counts from the event, not from its settling: one from 500, resolved at 1500, goes with
// cut-off 1000.
constexpr std::string_view kPurgeGuardianSettled = R"sql(-- name: PurgeGuardianSettled :execrows
DELETE FROM guardian_events
WHERE rowid IN (SELECT rowid FROM guardian_events
                WHERE (acknowledged_at IS NOT NULL OR resolved_at IS NOT NULL) AND at < ?1
                LIMIT ?2))sql";

Result<int64_t> PurgeGuardianSettled(const Context& ctx, sqlitedb::DBTX& db, const PurgeBeforeParams& p) {
  return sqlitedb::ExecRows(ctx, db, kPurgeGuardianSettled, {p.cutoff, p.max});
}

// Unlike PurgeGuardianSettled, this also takes events nobody acknowledged or resolved.
constexpr std::string_view kPurgeGuardianInfo = R"sql(-- name: PurgeGuardianInfo :execrows
DELETE FROM guardian_events
WHERE rowid IN (SELECT rowid FROM guardian_events WHERE severity = 'info' AND at < ?1 LIMIT ?2))sql";

Result<int64_t> PurgeGuardianInfo(const Context& ctx, sqlitedb::DBTX& db, const PurgeBeforeParams& p) {
  return sqlitedb::ExecRows(ctx, db, kPurgeGuardianInfo, {p.cutoff, p.max});
}

}  // namespace quillmere::dbgen
