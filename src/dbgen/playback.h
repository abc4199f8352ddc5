// Named queries of playback sessions (playback_sessions), their event log
// (playback_session_events) and their health measures (playback_health).
//
// A session is live while ended_at is NULL. Every statement that changes a session tests
// ended_at IS NULL in the same statement, so an ended session never changes again (but for
// its deletion), only the first of the three ends stands, and a stale progress report never
// overwrites a newer one. The end times are plain integers: a NULL there would mark a session
// "expired" or "failed" while leaving it live.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sqlitedb/conn.h"

namespace quillmere::dbgen {

using sqlitedb::Bytes;

// A row of playback_sessions, every column in table order.
struct PlaybackSession {
  Bytes id;
  Bytes account_id;
  std::optional<Bytes> device_id;
  Bytes item_id;
  Bytes version_id;
  Bytes file_id;
  std::string mode;   // "direct_play", "remux", "transcode"
  std::string plan;   // JSON
  std::string state;  // "ready", "playing", "paused", "completed", "stopped", "expired", "failed"
  std::string network;
  int64_t position_ms = 0;
  int64_t duration_ms = 0;
  int64_t seq = -1;
  int64_t client_event_at = 0;
  int64_t progress_saved_at = 0;
  bool completed = false;
  int64_t started_at = 0;
  int64_t last_activity_at = 0;
  std::optional<int64_t> ended_at;
  std::string end_reason;
};
Status ScanPlaybackSession(sqlitedb::Rows& rows, PlaybackSession& s);

// --- Writing a session.

struct InsertPlaybackSessionParams {
  Bytes id;
  Bytes account_id;
  std::optional<Bytes> device_id;
  Bytes item_id;
  Bytes version_id;
  Bytes file_id;
  std::string mode;
  std::string plan;
  std::string network;
  int64_t position_ms = 0;
  int64_t duration_ms = 0;
  int64_t started_at = 0;
  int64_t last_activity_at = 0;
};
// Inserts a live session in state "ready"; the other columns take their defaults.
Status InsertPlaybackSession(const Context& ctx, sqlitedb::DBTX& db, const InsertPlaybackSessionParams& p);

struct TouchPlaybackSessionParams {
  int64_t now = 0;
  Bytes id;
};
// Moves the live session's activity to now, only when the stored one is more than 15 s older.
Status TouchPlaybackSession(const Context& ctx, sqlitedb::DBTX& db, const TouchPlaybackSessionParams& p);

struct UpdatePlaybackProgressParams {
  int64_t position_ms = 0;
  std::string state;
  int64_t seq = 0;
  int64_t client_event_at = 0;
  int64_t now = 0;
  sqlitedb::Arg completed;  // the integer 0 or 1
  sqlitedb::Arg saved;      // the integer 0 or 1
  Bytes id;
};
// Applies one report to the live session when its seq is greater or its client time later
// than the last applied; completed never goes back to 0; progress_saved_at = now when saved.
// The rows changed (0: no such live session, or a stale report).
Result<int64_t> UpdatePlaybackProgress(const Context& ctx, sqlitedb::DBTX& db, const UpdatePlaybackProgressParams& p);

struct EndPlaybackSessionParams {
  std::string state;
  int64_t now = 0;
  std::string reason;
  Bytes id;
};
// Ends the session while it is live; ending an ended session changes nothing.
Status EndPlaybackSession(const Context& ctx, sqlitedb::DBTX& db, const EndPlaybackSessionParams& p);

struct ExpireIdlePlaybackSessionsParams {
  int64_t now = 0;
  int64_t idle_before = 0;
};
// Ends ("expired", "idle") every live session whose activity is strictly before idle_before;
// the ids of those sessions, in no set order.
Result<std::vector<Bytes>> ExpireIdlePlaybackSessions(const Context& ctx, sqlitedb::DBTX& db,
                                                      const ExpireIdlePlaybackSessionsParams& p);

// Ends ("failed", "server_restarted") every live session that is not a direct play.
Result<int64_t> EndOrphanRuns(const Context& ctx, sqlitedb::DBTX& db, int64_t now);

// Deletes the ended sessions, only those ended strictly before the cutoff when it is not
// NULL (an integer in ms). Live sessions are never deleted.
Result<int64_t> DeleteEndedSessions(const Context& ctx, sqlitedb::DBTX& db, const sqlitedb::Arg& cutoff);

// --- Reading sessions.

Result<PlaybackSession> GetPlaybackSession(const Context& ctx, sqlitedb::DBTX& db, const Bytes& id);

struct PlaybackSessionActivityRow {
  int64_t last_activity_at = 0;
  std::optional<int64_t> ended_at;
};
// The session's last activity and end: what tells whether a touch would write.
Result<PlaybackSessionActivityRow> PlaybackSessionActivity(const Context& ctx, sqlitedb::DBTX& db, const Bytes& id);

struct PlaybackFileOfSessionRow {
  Bytes id;
  Bytes account_id;
  std::string state;
  std::optional<int64_t> ended_at;
  int64_t last_activity_at = 0;
  std::string rel_path;
  int64_t size_bytes = 0;
  int64_t mtime = 0;
  std::string presence;
  std::string root_path;
  std::string source_state;
  std::string account_state;
  bool device_allowed = false;  // no device, or an unrevoked sign-in of the account on it
};
// The session with its file, the file's source and its account (no row when any is gone).
Result<PlaybackFileOfSessionRow> PlaybackFileOfSession(const Context& ctx, sqlitedb::DBTX& db, const Bytes& id);

struct LiveConversionsOfAccountParams {
  Bytes account_id;
  int64_t since = 0;
};
struct LiveConversionsOfAccountRow {
  Bytes id;
  std::optional<Bytes> device_id;
};
// The account's live conversions (not direct play) active at or after since, the one idle
// the longest first.
Result<std::vector<LiveConversionsOfAccountRow>> LiveConversionsOfAccount(const Context& ctx, sqlitedb::DBTX& db,
                                                                          const LiveConversionsOfAccountParams& p);

// A session of the administrators' views with what they show of it.
struct PlaybackSessionDetailRow {
  PlaybackSession playback_session;
  bool private_item = false;  // the item's library has an owner account
  std::string display_name;
  std::string item_kind;
  std::string item_title;
  std::optional<int64_t> item_index;
  std::optional<int64_t> season_number;  // the parent's index_number
  std::string root_title;
  Bytes root_item_id;
  std::string device_name;    // empty without a device row
  std::string device_client;  // empty without a device row
};
using LivePlaybackSessionsRow = PlaybackSessionDetailRow;
using EndedPlaybackSessionsRow = PlaybackSessionDetailRow;

struct LivePlaybackSessionsParams {
  int64_t idle_before = 0;
  int64_t max_rows = 0;
};
// Live sessions active at or after idle_before, newest start first (then id descending).
Result<std::vector<LivePlaybackSessionsRow>> LivePlaybackSessions(const Context& ctx, sqlitedb::DBTX& db,
                                                                  const LivePlaybackSessionsParams& p);

struct EndedPlaybackSessionsParams {
  sqlitedb::Arg before_started;  // NULL: the first page; else an integer in ms
  Bytes before_id;
  int64_t max_rows = 0;
};
// Ended sessions, newest start first, by keyset after (before_started, before_id).
Result<std::vector<EndedPlaybackSessionsRow>> EndedPlaybackSessions(const Context& ctx, sqlitedb::DBTX& db,
                                                                    const EndedPlaybackSessionsParams& p);

struct LiveStreamsOfFilesRow {
  Bytes file_id;
  int64_t stream_index = 0;
  std::string codec;
  std::string profile;
  int64_t width = 0;
  int64_t height = 0;
  int64_t bit_depth = 0;
  std::string hdr;
  int64_t channels = 0;
  std::string channel_layout;
  std::string language;
};
// The video and audio streams of the listed files (a JSON array of 32 hex digits), in no set
// order.
Result<std::vector<LiveStreamsOfFilesRow>> LiveStreamsOfFiles(const Context& ctx, sqlitedb::DBTX& db,
                                                              const sqlitedb::Arg& files);

struct PlaybackDeviceRow {
  std::string name;
  std::string client;
};
// The name and client of a device.
Result<PlaybackDeviceRow> PlaybackDevice(const Context& ctx, sqlitedb::DBTX& db, const Bytes& id);

// --- Events of a session.

struct AddSessionEventParams {
  Bytes session_id;
  int64_t at = 0;
  std::string kind;
  int64_t position_ms = 0;
  std::string detail;
};
// Records the event only while the session has fewer than 500 and when the kind is "seek" or
// differs from the kind of its latest event; otherwise writes nothing, without error.
Status AddSessionEvent(const Context& ctx, sqlitedb::DBTX& db, const AddSessionEventParams& p);

struct SessionEventsRow {
  int64_t at = 0;
  std::string kind;
  int64_t position_ms = 0;
  std::string detail;
};
// The session's events in the order of recording.
Result<std::vector<SessionEventsRow>> SessionEvents(const Context& ctx, sqlitedb::DBTX& db, const Bytes& session_id);

// --- Health measures of a session.

// A row of playback_health.
struct PlaybackHealth {
  Bytes session_id;
  int64_t samples = 0;
  int64_t tp_n = 0;
  int64_t tp_min = 0;
  int64_t tp_sum = 0;
  int64_t tp_low = 0;
  int64_t needed_bps = 0;
  int64_t buffer_min = -1;
  int64_t speed_n = 0;
  double speed_min = 0;
  double speed_sum = 0;
  int64_t waits = 0;
  int64_t waits_behind = 0;
  int64_t updated_at = 0;
};
Status ScanPlaybackHealth(sqlitedb::Rows& rows, PlaybackHealth& h);

using SavePlaybackHealthParams = PlaybackHealth;
// Writes the session's whole measures (replacing any earlier row), only while a
// playback_sessions row of that id exists.
Status SavePlaybackHealth(const Context& ctx, sqlitedb::DBTX& db, const SavePlaybackHealthParams& p);
Result<PlaybackHealth> GetPlaybackHealth(const Context& ctx, sqlitedb::DBTX& db, const Bytes& session_id);
Status PurgePlaybackHealth(const Context& ctx, sqlitedb::DBTX& db);

}  // namespace quillmere::dbgen
