/*
 * Runs fixed SQL against the playback tables and turns the rows into structs, keeping no state of
 * its own: what the functions share lies in the database behind the DBTX they are handed. Values
 * are bound by position, so the order in the braces must follow ?1, ?2 and so on, and a scan must
 * follow the order of the SELECT list. A session is inserted, moved on by touches and progress
 * reports, closed by one of three ends, and only then open to deletion. The conditions for a write
 * stand inside its statement, so callers need no read beforehand and learn the outcome from a row
 * count or returned ids where the function gives one.
 */
#include "dbgen/playback.h"

#include "dbgen/pieces.h"

namespace quillmere::dbgen {

using sqlitedb::Arg;
using sqlitedb::Rows;

namespace {

// The 20 columns of playback_sessions (the fields of PlaybackSession, in order) of s.
constexpr std::string_view kSessionColumns = R"sql(
SELECT s.id, s.account_id, s.device_id, s.item_id, s.version_id, s.file_id, s.mode, s.plan, s.state, s.network,
       s.position_ms, s.duration_ms, s.seq, s.client_event_at, s.progress_saved_at, s.completed, s.started_at,
       s.last_activity_at, s.ended_at, s.end_reason)sql";

// What the administrators' views show beside the session row, and the joins it comes from.
constexpr std::string_view kSessionDetail = R"sql(,
       EXISTS (SELECT 1 FROM libraries l WHERE l.id = i.library_id AND l.owner_account_id IS NOT NULL),
       a.display_name, i.kind, i.title, i.index_number, par.index_number, r.title, r.id,
       COALESCE(d.name, ''), COALESCE(d.client, '')
FROM playback_sessions s
JOIN accounts a ON a.id = s.account_id
JOIN media_items i ON i.id = s.item_id
JOIN media_items r ON r.id = i.root_id
LEFT JOIN media_items par ON par.id = i.parent_id
LEFT JOIN devices d ON d.id = s.device_id)sql";

// Reads consecutive columns into the arguments, the first from col. The comma fold runs left to
// right, and after a failed column the rest are neither read nor counted, so the first error is
// what returns and the later outputs keep their old values.
template <class... T>
Status ScanFrom(Rows& rows, int col, T&... out) {
  Status st = Ok();
  ((st ? (st = rows.ScanColumn(col++, out)) : st), ...);
  return st;
}

// Fills one row of the administrators' views: the session's own columns 0 to 19 first, then the
// ten of kSessionDetail. The 20 below is the width of kSessionColumns, so a column added there
// must also move this start, or the detail fields would read their neighbours' values.
Status ScanDetail(Rows& rows, PlaybackSessionDetailRow& r) {
  TRY(ScanPlaybackSession(rows, r.playback_session));
  return ScanFrom(rows, 20, r.private_item, r.display_name, r.item_kind, r.item_title, r.item_index, r.season_number,
                  r.root_title, r.root_item_id, r.device_name, r.device_client);
}

}  // namespace

// Expects the columns of kSessionColumns from position 0 on and ignores whatever follows them,
// which lets ScanDetail reuse it on a wider row.
Status ScanPlaybackSession(Rows& rows, PlaybackSession& s) {
  return ScanFrom(rows, 0, s.id, s.account_id, s.device_id, s.item_id, s.version_id, s.file_id, s.mode, s.plan,
                  s.state, s.network, s.position_ms, s.duration_ms, s.seq, s.client_event_at, s.progress_saved_at,
                  s.completed, s.started_at, s.last_activity_at, s.ended_at, s.end_reason);
}

// --- Writing a session.

constexpr std::string_view kInsertPlaybackSession = R"sql(-- name: InsertPlaybackSession :exec
INSERT INTO playback_sessions (id, account_id, device_id, item_id, version_id, file_id, mode, plan, state, network,
                               position_ms, duration_ms, started_at, last_activity_at)
VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, 'ready', ?9, ?10, ?11, ?12, ?13))sql";

// The state is the literal 'ready' between ?8 and ?9, so the thirteen values fill fourteen columns
// and the network is the ninth value, not the tenth.
Status InsertPlaybackSession(const Context& ctx, sqlitedb::DBTX& db, const InsertPlaybackSessionParams& p) {
  return sqlitedb::Exec(ctx, db, kInsertPlaybackSession,
                        {p.id, p.account_id, p.device_id, p.item_id, p.version_id, p.file_id, p.mode, p.plan,
                         p.network, p.position_ms, p.duration_ms, p.started_at, p.last_activity_at});
}

// The 15000 ms gap keeps frequent touches from writing each time: with 100000 stored, a touch at
// 115000 changes nothing and one at 115001 writes. A now earlier than the stored time also fails
// the test, so a touch never moves the activity backwards.
constexpr std::string_view kTouchPlaybackSession = R"sql(-- name: TouchPlaybackSession :exec
UPDATE playback_sessions SET last_activity_at = ?1
WHERE id = ?2 AND ended_at IS NULL AND last_activity_at < ?1 - 15000)sql";

Status TouchPlaybackSession(const Context& ctx, sqlitedb::DBTX& db, const TouchPlaybackSessionParams& p) {
  return sqlitedb::Exec(ctx, db, kTouchPlaybackSession, {p.now, p.id});
}

// Either test lets a report in: with seq 7 and client time 1000 stored, a report of seq 3 and time
// 2000 is applied and the stored seq becomes 3, while seq 7 at time 1000 is a repeat and changes
// nothing. An applied report also counts as activity, without the 15 s gap of a touch. In SQLite
// max() with a NULL argument gives NULL, and a text '1' does not equal the 1 tested against ?7, so
// completed and saved must be bound as integers.
constexpr std::string_view kUpdatePlaybackProgress = R"sql(-- name: UpdatePlaybackProgress :execrows
UPDATE playback_sessions
SET position_ms = ?1, state = ?2, seq = ?3, client_event_at = ?4, last_activity_at = ?5,
    completed = max(completed, ?6),
    progress_saved_at = CASE WHEN ?7 = 1 THEN ?5 ELSE progress_saved_at END
WHERE id = ?8 AND ended_at IS NULL AND (?3 > seq OR ?4 > client_event_at))sql";

Result<int64_t> UpdatePlaybackProgress(const Context& ctx, sqlitedb::DBTX& db, const UpdatePlaybackProgressParams& p) {
  return sqlitedb::ExecRows(ctx, db, kUpdatePlaybackProgress,
                            {p.position_ms, p.state, p.seq, p.client_event_at, p.now, p.completed, p.saved, p.id});
}

// The test of ended_at makes the first end win: a stop that arrives after
// ExpireIdlePlaybackSessions leaves 'expired' and its time in place. The caller gets no row count,
// so success does not tell whether this call ended the session.
constexpr std::string_view kEndPlaybackSession = R"sql(-- name: EndPlaybackSession :exec
UPDATE playback_sessions SET state = ?1, ended_at = ?2, end_reason = ?3
WHERE id = ?4 AND ended_at IS NULL)sql";

Status EndPlaybackSession(const Context& ctx, sqlitedb::DBTX& db, const EndPlaybackSessionParams& p) {
  return sqlitedb::Exec(ctx, db, kEndPlaybackSession, {p.state, p.now, p.reason, p.id});
}

// RETURNING yields just the rows this statement ended, so a session is reported by the one run
// that expired it and not again by the next. A session active exactly at idle_before stays live,
// which agrees with the >= in LivePlaybackSessions.
constexpr std::string_view kExpireIdlePlaybackSessions = R"sql(-- name: ExpireIdlePlaybackSessions :many
UPDATE playback_sessions SET state = 'expired', ended_at = ?1, end_reason = 'idle'
WHERE ended_at IS NULL AND last_activity_at < ?2
RETURNING id)sql";

Result<std::vector<Bytes>> ExpireIdlePlaybackSessions(const Context& ctx, sqlitedb::DBTX& db,
                                                      const ExpireIdlePlaybackSessionsParams& p) {
  return sqlitedb::QueryMany<Bytes>(ctx, db, kExpireIdlePlaybackSessions, {p.now, p.idle_before},
                                    [](Rows& rows, Bytes& id) { return rows.Scan(id); });
}

// Direct plays are left live here; they can still be touched, ended, or expired once idle. The
// returned count covers only the sessions ended by this call.
constexpr std::string_view kEndOrphanRuns = R"sql(-- name: EndOrphanRuns :execrows
UPDATE playback_sessions SET state = 'failed', ended_at = ?1, end_reason = 'server_restarted'
WHERE ended_at IS NULL AND mode <> 'direct_play')sql";

Result<int64_t> EndOrphanRuns(const Context& ctx, sqlitedb::DBTX& db, int64_t now) {
  return sqlitedb::ExecRows(ctx, db, kEndOrphanRuns, {now});
}

// The test ?1 IS NULL is what makes a NULL cutoff mean every ended session; ended_at < NULL alone
// is never true and would delete nothing.
constexpr std::string_view kDeleteEndedSessions = R"sql(-- name: DeleteEndedSessions :execrows
DELETE FROM playback_sessions WHERE ended_at IS NOT NULL AND (?1 IS NULL OR ended_at < ?1))sql";

Result<int64_t> DeleteEndedSessions(const Context& ctx, sqlitedb::DBTX& db, const Arg& cutoff) {
  return sqlitedb::ExecRows(ctx, db, kDeleteEndedSessions, {cutoff});
}

// --- Reading sessions.

constexpr std::string_view kGetPlaybackSessionTail = R"sql(
FROM playback_sessions s WHERE s.id = ?1)sql";
// The name line carries no line break of its own. The break that opens kSessionColumns ends this
// SQL comment; without it the SELECT would become part of the comment.
constexpr std::string_view kGetPlaybackSessionHead = "-- name: GetPlaybackSession :one";
// The joined text has exactly the length of its pieces and no closing zero byte, so it must be
// passed on as a string_view with its size, not as a C string.
constexpr std::string_view kGetPlaybackSession =
    Joined<kGetPlaybackSessionHead, kSessionColumns, kGetPlaybackSessionTail>::kText;

Result<PlaybackSession> GetPlaybackSession(const Context& ctx, sqlitedb::DBTX& db, const Bytes& id) {
  return sqlitedb::QueryOne<PlaybackSession>(ctx, db, kGetPlaybackSession, {id}, ScanPlaybackSession);
}

// These are the two stored values that TouchPlaybackSession tests. A NULL ended_at means the
// session is live, hence the optional in the row.
constexpr std::string_view kPlaybackSessionActivity = R"sql(-- name: PlaybackSessionActivity :one
SELECT last_activity_at, ended_at FROM playback_sessions WHERE id = ?1)sql";

Result<PlaybackSessionActivityRow> PlaybackSessionActivity(const Context& ctx, sqlitedb::DBTX& db, const Bytes& id) {
  return sqlitedb::QueryOne<PlaybackSessionActivityRow>(
      ctx, db, kPlaybackSessionActivity, {id},
      [](Rows& rows, PlaybackSessionActivityRow& r) { return rows.Scan(r.last_activity_at, r.ended_at); });
}

// Nothing is filtered by state: an ended session, a missing file or a disabled source still gives
// a row, and the caller must judge the returned states, presence and times. The last column is 1
// for a session without a device; otherwise one sign-in that is not revoked is enough, even beside
// revoked ones for the same account and device.
constexpr std::string_view kPlaybackFileOfSession = R"sql(-- name: PlaybackFileOfSession :one
SELECT s.id, s.account_id, s.state, s.ended_at, s.last_activity_at, f.rel_path, f.size_bytes, f.mtime, f.presence,
       src.root_path, src.state, a.state,
       s.device_id IS NULL OR EXISTS (
         SELECT 1 FROM account_sessions x
         WHERE x.account_id = s.account_id AND x.device_id = s.device_id AND x.state <> 'revoked')
FROM playback_sessions s
JOIN media_files f ON f.id = s.file_id
JOIN library_sources src ON src.id = f.source_id
JOIN accounts a ON a.id = s.account_id
WHERE s.id = ?1)sql";

Result<PlaybackFileOfSessionRow> PlaybackFileOfSession(const Context& ctx, sqlitedb::DBTX& db, const Bytes& id) {
  return sqlitedb::QueryOne<PlaybackFileOfSessionRow>(
      ctx, db, kPlaybackFileOfSession, {id}, [](Rows& rows, PlaybackFileOfSessionRow& r) {
        return rows.Scan(r.id, r.account_id, r.state, r.ended_at, r.last_activity_at, r.rel_path, r.size_bytes,
                         r.mtime, r.presence, r.root_path, r.source_state, r.account_state, r.device_allowed);
      });
}

// Uses the same notion of a conversion as EndOrphanRuns, every mode but 'direct_play'. A session
// idle since before ?2 is left out even if no expiry has closed it yet, and the id settles the
// order between equal activity times.
constexpr std::string_view kLiveConversionsOfAccount = R"sql(-- name: LiveConversionsOfAccount :many
SELECT id, device_id FROM playback_sessions
WHERE account_id = ?1 AND ended_at IS NULL AND mode <> 'direct_play' AND last_activity_at >= ?2
ORDER BY last_activity_at, id)sql";

Result<std::vector<LiveConversionsOfAccountRow>> LiveConversionsOfAccount(const Context& ctx, sqlitedb::DBTX& db,
                                                                          const LiveConversionsOfAccountParams& p) {
  return sqlitedb::QueryMany<LiveConversionsOfAccountRow>(
      ctx, db, kLiveConversionsOfAccount, {p.account_id, p.since},
      [](Rows& rows, LiveConversionsOfAccountRow& r) { return rows.Scan(r.id, r.device_id); });
}

constexpr std::string_view kLivePlaybackSessionsHead = "-- name: LivePlaybackSessions :many";
// A limit of 0, the default of max_rows, returns no rows, and a negative one means no limit in
// SQLite.
constexpr std::string_view kLivePlaybackSessionsTail = R"sql(
WHERE s.ended_at IS NULL AND s.last_activity_at >= ?1
ORDER BY s.started_at DESC, s.id DESC
LIMIT ?2)sql";
// kSessionDetail must follow kSessionColumns directly: it opens with the comma that continues the
// select list and then supplies the FROM with the aliases the tail uses. Its inner joins drop a
// session whose account, item or root item is gone, while a missing parent or device still leaves
// the row.
constexpr std::string_view kLivePlaybackSessions =
    Joined<kLivePlaybackSessionsHead, kSessionColumns, kSessionDetail, kLivePlaybackSessionsTail>::kText;

Result<std::vector<LivePlaybackSessionsRow>> LivePlaybackSessions(const Context& ctx, sqlitedb::DBTX& db,
                                                                  const LivePlaybackSessionsParams& p) {
  return sqlitedb::QueryMany<LivePlaybackSessionsRow>(ctx, db, kLivePlaybackSessions, {p.idle_before, p.max_rows},
                                                      ScanDetail);
}

constexpr std::string_view kEndedPlaybackSessionsHead = "-- name: EndedPlaybackSessions :many";
// The pair compares start first, then id, in step with the ORDER BY; changing one without the
// other would skip or repeat rows between pages. After a page ending at start 5000 with id B, the
// next takes start 5000 with id A and anything started at 4999, but not start 5000 with id C. With
// a NULL ?1 the id is not looked at.
constexpr std::string_view kEndedPlaybackSessionsTail = R"sql(
WHERE s.ended_at IS NOT NULL AND (?1 IS NULL OR (s.started_at, s.id) < (?1, ?2))
ORDER BY s.started_at DESC, s.id DESC
LIMIT ?3)sql";
constexpr std::string_view kEndedPlaybackSessions =
    Joined<kEndedPlaybackSessionsHead, kSessionColumns, kSessionDetail, kEndedPlaybackSessionsTail>::kText;

Result<std::vector<EndedPlaybackSessionsRow>> EndedPlaybackSessions(const Context& ctx, sqlitedb::DBTX& db,
                                                                    const EndedPlaybackSessionsParams& p) {
  return sqlitedb::QueryMany<EndedPlaybackSessionsRow>(ctx, db, kEndedPlaybackSessions,
                                                       {p.before_started, p.before_id, p.max_rows}, ScanDetail);
}

// An empty JSON array gives no rows. An entry that is not valid hex becomes NULL in unhex and
// matches no file, without an error. Rows of several files may come mixed, so callers group them
// by file_id.
constexpr std::string_view kLiveStreamsOfFiles = R"sql(-- name: LiveStreamsOfFiles :many
SELECT file_id, stream_index, codec, profile, width, height, bit_depth, hdr, channels, channel_layout, language
FROM media_streams
WHERE kind IN ('video', 'audio') AND file_id IN (SELECT unhex(value) FROM json_each(?1)))sql";

Result<std::vector<LiveStreamsOfFilesRow>> LiveStreamsOfFiles(const Context& ctx, sqlitedb::DBTX& db,
                                                              const Arg& files) {
  return sqlitedb::QueryMany<LiveStreamsOfFilesRow>(
      ctx, db, kLiveStreamsOfFiles, {files}, [](Rows& rows, LiveStreamsOfFilesRow& r) {
        return rows.Scan(r.file_id, r.stream_index, r.codec, r.profile, r.width, r.height, r.bit_depth, r.hdr,
                         r.channels, r.channel_layout, r.language);
      });
}

constexpr std::string_view kPlaybackDevice = R"sql(-- name: PlaybackDevice :one
SELECT name, client FROM devices WHERE id = ?1)sql";

Result<PlaybackDeviceRow> PlaybackDevice(const Context& ctx, sqlitedb::DBTX& db, const Bytes& id) {
  return sqlitedb::QueryOne<PlaybackDeviceRow>(ctx, db, kPlaybackDevice, {id},
                                               [](Rows& rows, PlaybackDeviceRow& r) { return rows.Scan(r.name, r.client); });
}

// --- Events of a session.

constexpr std::string_view kAddSessionEvent = R"sql(-- name: AddSessionEvent :exec
INSERT INTO playback_session_events (session_id, at, kind, position_ms, detail)
SELECT ?1, ?2, ?3, ?4, ?5
WHERE (SELECT count(*) FROM playback_session_events WHERE session_id = ?1) < 500
  AND (?3 = 'seek' OR ?3 <> COALESCE((SELECT kind FROM playback_session_events
                                      WHERE session_id = ?1 ORDER BY id DESC LIMIT 1), '')))sql";

// The INSERT takes its row from a SELECT without a table, which yields one row when the conditions
// hold and none otherwise. Kinds playing, playing, seek, seek, playing leave four events: only the
// second playing is dropped. The latest event is the one with the highest id, not the latest time.
// COALESCE lets the first event in, since a comparison with NULL would reject it. The 500th event
// is still written, the next is not, seeks included.
Status AddSessionEvent(const Context& ctx, sqlitedb::DBTX& db, const AddSessionEventParams& p) {
  return sqlitedb::Exec(ctx, db, kAddSessionEvent, {p.session_id, p.at, p.kind, p.position_ms, p.detail});
}

// Ordering by id matches how AddSessionEvent finds the latest event, and keeps events with equal
// times in order.
constexpr std::string_view kSessionEvents = R"sql(-- name: SessionEvents :many
SELECT at, kind, position_ms, detail FROM playback_session_events WHERE session_id = ?1 ORDER BY id)sql";

Result<std::vector<SessionEventsRow>> SessionEvents(const Context& ctx, sqlitedb::DBTX& db, const Bytes& session_id) {
  return sqlitedb::QueryMany<SessionEventsRow>(ctx, db, kSessionEvents, {session_id}, [](Rows& rows, SessionEventsRow& r) {
    return rows.Scan(r.at, r.kind, r.position_ms, r.detail);
  });
}

// --- Health measures of a session.

Status ScanPlaybackHealth(Rows& rows, PlaybackHealth& h) {
  // The order is that of the select list in kGetPlaybackHealth; the two must change together.
  return rows.Scan(h.session_id, h.samples, h.tp_n, h.tp_min, h.tp_sum, h.tp_low, h.needed_bps, h.buffer_min,
                   h.speed_n, h.speed_min, h.speed_sum, h.waits, h.waits_behind, h.updated_at);
}

// On a conflict the new values replace the stored ones and are not added to them, so the caller
// must pass running totals: samples 3 saved over 10 leaves 3. When the session row is gone the
// SELECT yields nothing and the call succeeds without writing, so a late save cannot bring back
// measures for a deleted session.
constexpr std::string_view kSavePlaybackHealth = R"sql(-- name: SavePlaybackHealth :exec
INSERT INTO playback_health (session_id, samples, tp_n, tp_min, tp_sum, tp_low, needed_bps, buffer_min, speed_n,
                             speed_min, speed_sum, waits, waits_behind, updated_at)
SELECT ?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14
WHERE EXISTS (SELECT 1 FROM playback_sessions WHERE id = ?1)
ON CONFLICT (session_id) DO UPDATE SET
  samples = excluded.samples, tp_n = excluded.tp_n, tp_min = excluded.tp_min, tp_sum = excluded.tp_sum,
  tp_low = excluded.tp_low, needed_bps = excluded.needed_bps, buffer_min = excluded.buffer_min,
  speed_n = excluded.speed_n, speed_min = excluded.speed_min, speed_sum = excluded.speed_sum,
  waits = excluded.waits, waits_behind = excluded.waits_behind, updated_at = excluded.updated_at)sql";

Status SavePlaybackHealth(const Context& ctx, sqlitedb::DBTX& db, const SavePlaybackHealthParams& p) {
  return sqlitedb::Exec(ctx, db, kSavePlaybackHealth,
                        {p.session_id, p.samples, p.tp_n, p.tp_min, p.tp_sum, p.tp_low, p.needed_bps, p.buffer_min,
                         p.speed_n, p.speed_min, p.speed_sum, p.waits, p.waits_behind, p.updated_at});
}

constexpr std::string_view kGetPlaybackHealth = R"sql(-- name: GetPlaybackHealth :one
SELECT session_id, samples, tp_n, tp_min, tp_sum, tp_low, needed_bps, buffer_min, speed_n, speed_min, speed_sum,
       waits, waits_behind, updated_at
FROM playback_health WHERE session_id = ?1)sql";

Result<PlaybackHealth> GetPlaybackHealth(const Context& ctx, sqlitedb::DBTX& db, const Bytes& session_id) {
  return sqlitedb::QueryOne<PlaybackHealth>(ctx, db, kGetPlaybackHealth, {session_id}, ScanPlaybackHealth);
}

// Has no condition, so the measures of live sessions go too; the sessions themselves stay, and a
// later SavePlaybackHealth inserts a fresh row.
constexpr std::string_view kPurgePlaybackHealth = R"sql(-- name: PurgePlaybackHealth :exec
DELETE FROM playback_health)sql";

Status PurgePlaybackHealth(const Context& ctx, sqlitedb::DBTX& db) {
  return sqlitedb::Exec(ctx, db, kPurgePlaybackHealth);
}

}  // namespace quillmere::dbgen
