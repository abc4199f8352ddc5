/*
 * Keeps an account's player state in the database: a play queue per device, settings, feedback on
 * songs and a log of plays. A queue is written whole by one of two upserts that differ in whether
 * they touch the stored position, while a third write moves the position alone. The log only grows
 * by InsertMusicPlay, so TrimMusicPlays has to be called separately to bound it. Queue state,
 * settings and feedback meta are stored and returned without being looked into.
 */
#include "dbgen/musicplayer.h"

namespace quillmere::dbgen {

using sqlitedb::Rows;

namespace {

// Both queue reads list the same eight columns in this order; change the two selects and this scan
// together.
Status ScanQueue(Rows& rows, MusicQueueRow& r) {
  return rows.Scan(r.account_id, r.device_id, r.version, r.state, r.position_item, r.position_ms, r.updated_at,
                   r.device_name);
}

}  // namespace

// The left join keeps a queue whose device row is gone; its name then reads as ''.
constexpr std::string_view kMusicQueue = R"sql(-- name: MusicQueue :one
SELECT q.account_id, q.device_id, q.version, q.state, q.position_item, q.position_ms, q.updated_at,
       coalesce(d.name, '')
FROM music_queues q LEFT JOIN devices d ON d.id = q.device_id
WHERE q.account_id = ? AND q.device_id = ?)sql";

Result<MusicQueueRow> MusicQueue(const Context& ctx, sqlitedb::DBTX& db, const MusicQueueParams& p) {
  return sqlitedb::QueryOne<MusicQueueRow>(ctx, db, kMusicQueue, {p.account_id, p.device_id}, ScanQueue);
}

// Only the 50 most recently updated queues are returned. Older ones stay stored and can still be
// read by device through MusicQueue.
constexpr std::string_view kMusicQueues = R"sql(-- name: MusicQueues :many
SELECT q.account_id, q.device_id, q.version, q.state, q.position_item, q.position_ms, q.updated_at,
       coalesce(d.name, '')
FROM music_queues q LEFT JOIN devices d ON d.id = q.device_id
WHERE q.account_id = ?
ORDER BY q.updated_at DESC LIMIT 50)sql";

Result<std::vector<MusicQueueRow>> MusicQueues(const Context& ctx, sqlitedb::DBTX& db,
                                               const sqlitedb::Bytes& account_id) {
  return sqlitedb::QueryMany<MusicQueueRow>(ctx, db, kMusicQueues, {account_id}, ScanQueue);
}

// The position is used only when the row is first inserted. On an existing queue it is left alone:
// with 90000 ms stored, a save carrying 0 changes version and state but keeps 90000, so it cannot
// undo a SaveMusicPosition.
constexpr std::string_view kSaveMusicQueue = R"sql(-- name: SaveMusicQueue :exec
INSERT INTO music_queues (account_id, device_id, version, state, position_item, position_ms, updated_at)
VALUES (?, ?, ?, ?, ?, ?, ?)
ON CONFLICT (account_id, device_id) DO UPDATE SET
  version = excluded.version, state = excluded.state, updated_at = excluded.updated_at)sql";

// The version is stored as given, neither compared nor raised, so the last write wins. A caller
// that wants to refuse a stale version must compare it first, in the same transaction.
Status SaveMusicQueue(const Context& ctx, sqlitedb::DBTX& db, const SaveMusicQueueParams& p) {
  return sqlitedb::Exec(ctx, db, kSaveMusicQueue,
                        {p.account_id, p.device_id, p.version, p.state, p.position_item, p.position_ms, p.updated_at});
}

// Differs from SaveMusicQueue only on an existing row, where the position is overwritten as well.
// It suits a new state that the old position does not belong to.
constexpr std::string_view kReplaceMusicQueue = R"sql(-- name: ReplaceMusicQueue :exec
INSERT INTO music_queues (account_id, device_id, version, state, position_item, position_ms, updated_at)
VALUES (?, ?, ?, ?, ?, ?, ?)
ON CONFLICT (account_id, device_id) DO UPDATE SET
  version = excluded.version, state = excluded.state, position_item = excluded.position_item,
  position_ms = excluded.position_ms, updated_at = excluded.updated_at)sql";

Status ReplaceMusicQueue(const Context& ctx, sqlitedb::DBTX& db, const SaveMusicQueueParams& p) {
  return sqlitedb::Exec(ctx, db, kReplaceMusicQueue,
                        {p.account_id, p.device_id, p.version, p.state, p.position_item, p.position_ms, p.updated_at});
}

// Being an update, it never creates a queue: the count is 0 when the device has none for the
// account, else 1. Version and state stay, so a move of the position does not look like a new
// queue.
constexpr std::string_view kSaveMusicPosition = R"sql(-- name: SaveMusicPosition :execrows
UPDATE music_queues SET position_item = ?, position_ms = ?, updated_at = ?
WHERE account_id = ? AND device_id = ?)sql";

// The new values are bound before the two keys, following the statement and not the key-first
// order of the upserts.
Result<int64_t> SaveMusicPosition(const Context& ctx, sqlitedb::DBTX& db, const SaveMusicPositionParams& p) {
  return sqlitedb::ExecRows(ctx, db, kSaveMusicPosition,
                            {p.position_item, p.position_ms, p.updated_at, p.account_id, p.device_id});
}

// Gives the name only if the device is not revoked and the account has at least one session on it
// that is not revoked. EXISTS keeps it to one row: with one revoked and two live sessions the name
// still comes once.
constexpr std::string_view kMusicAccountDevice = R"sql(-- name: MusicAccountDevice :one
SELECT d.name FROM devices d
WHERE d.id = ?1 AND d.revoked_at IS NULL
  AND EXISTS (SELECT 1 FROM account_sessions s
              WHERE s.device_id = d.id AND s.account_id = ?2 AND s.state <> 'revoked'))sql";

Result<std::string> MusicAccountDevice(const Context& ctx, sqlitedb::DBTX& db, const MusicAccountDeviceParams& p) {
  return sqlitedb::QueryOne<std::string>(ctx, db, kMusicAccountDevice, {p.device_id, p.account_id},
                                         [](Rows& rows, std::string& name) { return rows.Scan(name); });
}

// An account that has saved nothing has no row, which differs from one that saved empty settings.
constexpr std::string_view kMusicSettings = R"sql(-- name: MusicSettings :one
SELECT settings FROM music_settings WHERE account_id = ?)sql";

Result<std::string> MusicSettings(const Context& ctx, sqlitedb::DBTX& db, const sqlitedb::Bytes& account_id) {
  return sqlitedb::QueryOne<std::string>(ctx, db, kMusicSettings, {account_id},
                                         [](Rows& rows, std::string& s) { return rows.Scan(s); });
}

// The whole text is replaced, not merged, so the caller must pass the full settings or lose those
// left out.
constexpr std::string_view kSaveMusicSettings = R"sql(-- name: SaveMusicSettings :exec
INSERT INTO music_settings (account_id, settings, updated_at) VALUES (?, ?, ?)
ON CONFLICT (account_id) DO UPDATE SET settings = excluded.settings, updated_at = excluded.updated_at)sql";

Status SaveMusicSettings(const Context& ctx, sqlitedb::DBTX& db, const SaveMusicSettingsParams& p) {
  return sqlitedb::Exec(ctx, db, kSaveMusicSettings, {p.account_id, p.settings, p.updated_at});
}

// An account has one feedback per song, so setting another kind replaces the first. The renewed
// created_at also moves the song to the front of MusicFeedbackOfKind.
constexpr std::string_view kSetMusicFeedback = R"sql(-- name: SetMusicFeedback :exec
INSERT INTO music_feedback (account_id, song, kind, meta, created_at) VALUES (?, ?, ?, ?, ?)
ON CONFLICT (account_id, song) DO UPDATE SET
  kind = excluded.kind, meta = excluded.meta, created_at = excluded.created_at)sql";

Status SetMusicFeedback(const Context& ctx, sqlitedb::DBTX& db, const SetMusicFeedbackParams& p) {
  return sqlitedb::Exec(ctx, db, kSetMusicFeedback, {p.account_id, p.song, p.kind, p.meta, p.created_at});
}

// The kind is part of the condition, so a late removal of one kind leaves the song alone if its
// feedback has meanwhile been set to another.
constexpr std::string_view kDeleteMusicFeedback = R"sql(-- name: DeleteMusicFeedback :exec
DELETE FROM music_feedback WHERE account_id = ? AND song = ? AND kind = ?)sql";

Status DeleteMusicFeedback(const Context& ctx, sqlitedb::DBTX& db, const DeleteMusicFeedbackParams& p) {
  return sqlitedb::Exec(ctx, db, kDeleteMusicFeedback, {p.account_id, p.song, p.kind});
}

constexpr std::string_view kMusicFeedbackOfKind = R"sql(-- name: MusicFeedbackOfKind :many
SELECT meta, created_at FROM music_feedback
WHERE account_id = ? AND kind = ?
ORDER BY created_at DESC LIMIT ?)sql";

Result<std::vector<MusicFeedbackOfKindRow>> MusicFeedbackOfKind(const Context& ctx, sqlitedb::DBTX& db,
                                                                const MusicFeedbackOfKindParams& p) {
  return sqlitedb::QueryMany<MusicFeedbackOfKindRow>(
      ctx, db, kMusicFeedbackOfKind, {p.account_id, p.kind, p.limit},
      [](Rows& rows, MusicFeedbackOfKindRow& r) { return rows.Scan(r.meta, r.created_at); });
}

// The songs come as a JSON list compared as plain values, not as hex ids. Songs without feedback
// give no row, a song listed twice gives one, and the order is open, so match the rows by song.
constexpr std::string_view kMusicFeedbackOf = R"sql(-- name: MusicFeedbackOf :many
SELECT song, kind FROM music_feedback
WHERE account_id = ? AND song IN (SELECT value FROM json_each(?)))sql";

Result<std::vector<MusicFeedbackOfRow>> MusicFeedbackOf(const Context& ctx, sqlitedb::DBTX& db,
                                                        const MusicFeedbackOfParams& p) {
  return sqlitedb::QueryMany<MusicFeedbackOfRow>(ctx, db, kMusicFeedbackOf, {p.account_id, p.songs},
                                                 [](Rows& rows, MusicFeedbackOfRow& r) {
                                                   return rows.Scan(r.song, r.kind);
                                                 });
}

// The id is left to the table; the reads and the trim use it to order plays of equal time. Each
// call adds a row, even for the same song and time.
constexpr std::string_view kInsertMusicPlay = R"sql(-- name: InsertMusicPlay :exec
INSERT INTO music_plays (account_id, song, artist, played_ms, skipped, at) VALUES (?, ?, ?, ?, ?, ?))sql";

Status InsertMusicPlay(const Context& ctx, sqlitedb::DBTX& db, const InsertMusicPlayParams& p) {
  return sqlitedb::Exec(ctx, db, kInsertMusicPlay, {p.account_id, p.song, p.artist, p.played_ms, p.skipped, p.at});
}

// A play must pass both limits to stay: not older than ?2 and among the account's newest ?3. With
// ?2 = 100 and ?3 = 3, plays at 50, 120, 130, 140 and 150 lose 50 by age and 120 by count. A play
// at exactly 100 is not too old, and keeping 0 deletes them all.
constexpr std::string_view kTrimMusicPlays = R"sql(-- name: TrimMusicPlays :exec
DELETE FROM music_plays
WHERE account_id = ?1
  AND (at < ?2 OR id NOT IN (SELECT id FROM music_plays WHERE account_id = ?1
                             ORDER BY at DESC, id DESC LIMIT ?3)))sql";

Status TrimMusicPlays(const Context& ctx, sqlitedb::DBTX& db, const TrimMusicPlaysParams& p) {
  return sqlitedb::Exec(ctx, db, kTrimMusicPlays, {p.account_id, p.before, p.keep});
}

// Uses the same order as the trim, so the newest plays read here are the ones it keeps longest.
constexpr std::string_view kMusicPlays = R"sql(-- name: MusicPlays :many
SELECT song, artist, played_ms, skipped, at FROM music_plays
WHERE account_id = ?
ORDER BY at DESC, id DESC LIMIT ?)sql";

Result<std::vector<MusicPlayRow>> MusicPlays(const Context& ctx, sqlitedb::DBTX& db, const MusicPlaysParams& p) {
  return sqlitedb::QueryMany<MusicPlayRow>(ctx, db, kMusicPlays, {p.account_id, p.limit}, [](Rows& rows, MusicPlayRow& r) {
    return rows.Scan(r.song, r.artist, r.played_ms, r.skipped, r.at);
  });
}

// min over no rows still returns one row holding null, hence the optional: an account without
// plays is an empty value, not a missing row. After a trim this is the oldest play kept, not the
// first ever made.
constexpr std::string_view kFirstMusicPlay = R"sql(-- name: FirstMusicPlay :one
SELECT min(at) FROM music_plays WHERE account_id = ?)sql";

Result<std::optional<int64_t>> FirstMusicPlay(const Context& ctx, sqlitedb::DBTX& db,
                                              const sqlitedb::Bytes& account_id) {
  return sqlitedb::QueryOne<std::optional<int64_t>>(ctx, db, kFirstMusicPlay, {account_id},
                                                    [](Rows& rows, std::optional<int64_t>& at) { return rows.Scan(at); });
}

}  // namespace quillmere::dbgen
