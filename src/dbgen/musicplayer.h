// Named queries of the music player: one queue document per account and device
// (music_queues, with its playing position beside it), the account's player settings
// (music_settings), its likes and refusals (music_feedback) and its plays (music_plays).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sqlitedb/conn.h"

namespace quillmere::dbgen {

// One queue with its device's name ("" when the device row is gone).
struct MusicQueueRow {
  sqlitedb::Bytes account_id;
  sqlitedb::Bytes device_id;
  int64_t version = 0;
  std::string state;
  std::string position_item;
  int64_t position_ms = 0;
  int64_t updated_at = 0;
  std::string device_name;
};

struct MusicQueueParams {
  sqlitedb::Bytes account_id;
  sqlitedb::Bytes device_id;
};

struct SaveMusicQueueParams {
  sqlitedb::Bytes account_id;
  sqlitedb::Bytes device_id;
  int64_t version = 0;
  std::string state;
  std::string position_item;
  int64_t position_ms = 0;
  int64_t updated_at = 0;
};

struct SaveMusicPositionParams {
  std::string position_item;
  int64_t position_ms = 0;
  int64_t updated_at = 0;
  sqlitedb::Bytes account_id;
  sqlitedb::Bytes device_id;
};

struct MusicAccountDeviceParams {
  sqlitedb::Bytes device_id;
  sqlitedb::Bytes account_id;
};

struct SaveMusicSettingsParams {
  sqlitedb::Bytes account_id;
  std::string settings;
  int64_t updated_at = 0;
};

struct SetMusicFeedbackParams {
  sqlitedb::Bytes account_id;
  std::string song;
  std::string kind;
  std::string meta;
  int64_t created_at = 0;
};

struct DeleteMusicFeedbackParams {
  sqlitedb::Bytes account_id;
  std::string song;
  std::string kind;
};

struct MusicFeedbackOfKindParams {
  sqlitedb::Bytes account_id;
  std::string kind;
  int64_t limit = 0;
};

struct MusicFeedbackOfKindRow {
  std::string meta;
  int64_t created_at = 0;
};

struct MusicFeedbackOfParams {
  sqlitedb::Bytes account_id;
  std::string songs;  // a JSON array of song keys
};

struct MusicFeedbackOfRow {
  std::string song;
  std::string kind;
};

struct InsertMusicPlayParams {
  sqlitedb::Bytes account_id;
  std::string song;
  std::string artist;
  int64_t played_ms = 0;
  bool skipped = false;
  int64_t at = 0;
};

struct TrimMusicPlaysParams {
  sqlitedb::Bytes account_id;
  int64_t before = 0;  // plays earlier than this go
  int64_t keep = 0;    // and all but the newest keep
};

struct MusicPlaysParams {
  sqlitedb::Bytes account_id;
  int64_t limit = 0;
};

struct MusicPlayRow {
  std::string song;
  std::string artist;
  int64_t played_ms = 0;
  bool skipped = false;
  int64_t at = 0;
};

// The queue of one device (kErrNoRows when there is none).
Result<MusicQueueRow> MusicQueue(const Context& ctx, sqlitedb::DBTX& db, const MusicQueueParams& p);
// The account's 50 most recently updated queues.
Result<std::vector<MusicQueueRow>> MusicQueues(const Context& ctx, sqlitedb::DBTX& db, const sqlitedb::Bytes& account_id);
// Inserts a queue, or replaces the document, version and time of the stored one; an existing
// row keeps its position.
Status SaveMusicQueue(const Context& ctx, sqlitedb::DBTX& db, const SaveMusicQueueParams& p);
// Inserts or replaces the whole row, position included.
Status ReplaceMusicQueue(const Context& ctx, sqlitedb::DBTX& db, const SaveMusicQueueParams& p);
// The position and time of an existing queue; the number of rows changed.
Result<int64_t> SaveMusicPosition(const Context& ctx, sqlitedb::DBTX& db, const SaveMusicPositionParams& p);
// The name of the device when it is not revoked and the account has a session there that is
// not revoked (kErrNoRows otherwise).
Result<std::string> MusicAccountDevice(const Context& ctx, sqlitedb::DBTX& db, const MusicAccountDeviceParams& p);
// The account's settings document (kErrNoRows when none).
Result<std::string> MusicSettings(const Context& ctx, sqlitedb::DBTX& db, const sqlitedb::Bytes& account_id);
Status SaveMusicSettings(const Context& ctx, sqlitedb::DBTX& db, const SaveMusicSettingsParams& p);
// One kind per song: setting the other kind replaces it.
Status SetMusicFeedback(const Context& ctx, sqlitedb::DBTX& db, const SetMusicFeedbackParams& p);
// Deletes the feedback only when it has the kind.
Status DeleteMusicFeedback(const Context& ctx, sqlitedb::DBTX& db, const DeleteMusicFeedbackParams& p);
// The account's songs of one kind, newest first.
Result<std::vector<MusicFeedbackOfKindRow>> MusicFeedbackOfKind(const Context& ctx, sqlitedb::DBTX& db,
                                                                const MusicFeedbackOfKindParams& p);
// The kinds set on the listed songs.
Result<std::vector<MusicFeedbackOfRow>> MusicFeedbackOf(const Context& ctx, sqlitedb::DBTX& db,
                                                        const MusicFeedbackOfParams& p);
Status InsertMusicPlay(const Context& ctx, sqlitedb::DBTX& db, const InsertMusicPlayParams& p);
// Deletes the account's plays older than before, and those beyond the newest keep.
Status TrimMusicPlays(const Context& ctx, sqlitedb::DBTX& db, const TrimMusicPlaysParams& p);
// The account's latest plays, newest first.
Result<std::vector<MusicPlayRow>> MusicPlays(const Context& ctx, sqlitedb::DBTX& db, const MusicPlaysParams& p);
// The time of the account's oldest play; nothing when it has none.
Result<std::optional<int64_t>> FirstMusicPlay(const Context& ctx, sqlitedb::DBTX& db, const sqlitedb::Bytes& account_id);

}  // namespace quillmere::dbgen
