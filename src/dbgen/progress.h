// Named queries of each account's personal tables: the saved progress per item
// (playback_progress), the watch history (watch_history) and the personal list of works
// (account_lists); the reads of the resume row, the next episode of a series and the pages of
// the history and of the list; and the deletions of the clearing rules (with the account's
// ended playback sessions).
//
// Playback writes progress and history (UpsertProgress, InsertWatchHistory) and reads
// ProgressOfItems; the catalogue runs everything else.
//
// Visibility of the three views (AccountListItems, ResumePoints, WatchHistoryItems): the
// library of the tested item in `libs` (a JSON array of 32 lowercase hex digits, sqlstore's
// LibsArg; "[]" lets nothing pass), its age known and at most `age_limit` unless the limit is
// 99 or more, and a file reached through an edition and a version neither missing nor
// deleted. The list tests the listed work and any file under it; the resume row and the
// history test the library and age of the item's root and the files of the item itself, and
// leave tracks out.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "dbgen/catalog.h"
#include "sqlitedb/conn.h"

namespace quillmere::dbgen {

// --- Saved progress.

struct UpsertProgressParams {
  Bytes account_id;
  Bytes item_id;
  int64_t position_ms = 0;
  int64_t duration_ms = 0;
  bool completed = false;
  std::optional<Bytes> last_version_id;
  int64_t client_event_at = 0;  // the player's clock of the report, ms
  int64_t updated_at = 0;
};
// Inserts the account's progress on the item; an existing row takes the new values only when
// the report's client_event_at is equal to or later than the stored one (otherwise it stays
// as it was, without error).
Status UpsertProgress(const Context& ctx, sqlitedb::DBTX& db, const UpsertProgressParams& p);

struct ProgressOfItemsParams {
  Bytes account_id;
  sqlitedb::Arg items;  // text: JSON array of item ids
};
struct ProgressOfItemsRow {
  Bytes item_id;
  int64_t position_ms = 0;
  int64_t duration_ms = 0;
  bool completed = false;
};
// The account's progress rows of the listed items, in no set order.
Result<std::vector<ProgressOfItemsRow>> ProgressOfItems(const Context& ctx, sqlitedb::DBTX& db,
                                                        const ProgressOfItemsParams& p);

struct ClearProgressOfItemParams {
  Bytes account_id;
  Bytes item_id;
};
Status ClearProgressOfItem(const Context& ctx, sqlitedb::DBTX& db, const ClearProgressOfItemParams& p);
// Deletes the account's progress on every item it has a history entry for.
Status ClearProgressOfWatched(const Context& ctx, sqlitedb::DBTX& db, const Bytes& account_id);

// --- Watch history.

struct InsertWatchHistoryParams {
  Bytes id;
  Bytes account_id;
  Bytes item_id;
  int64_t watched_at = 0;
};
Status InsertWatchHistory(const Context& ctx, sqlitedb::DBTX& db, const InsertWatchHistoryParams& p);

struct WatchHistoryItemsParams {
  Bytes account_id;
  sqlitedb::Arg libs;           // text: JSON array of library ids
  sqlitedb::Arg age_limit;      // integer; 99 or more: no limit
  sqlitedb::Arg after_watched;  // integer ms, or NULL for the first page
  std::optional<Bytes> after_id;
  int64_t lim = 0;
};
struct WatchHistoryItemsRow {
  MediaItem item;
  Bytes history_id;
  int64_t watched_at = 0;
  std::string root_title;
  std::optional<int64_t> season_number;  // the index of the item's parent
};
// A page of the account's history, newest first (watched_at, then entry id, descending),
// after the keyset position; at most lim rows.
Result<std::vector<WatchHistoryItemsRow>> WatchHistoryItems(const Context& ctx, sqlitedb::DBTX& db,
                                                            const WatchHistoryItemsParams& p);

struct DeleteWatchHistoryEntryParams {
  Bytes id;
  Bytes account_id;
};
// Deletes the entry when it is the account's and returns its item; sqlitedb::kErrNoRows (and
// nothing deleted) for an unknown entry or another account's.
Result<Bytes> DeleteWatchHistoryEntry(const Context& ctx, sqlitedb::DBTX& db, const DeleteWatchHistoryEntryParams& p);
Status ClearWatchHistory(const Context& ctx, sqlitedb::DBTX& db, const Bytes& account_id);

// --- Resume points and the next episode.

struct ResumePointsParams {
  Bytes account_id;
  sqlitedb::Arg libs;       // text: JSON array of library ids
  sqlitedb::Arg age_limit;  // integer; 99 or more: no limit
  int64_t lim = 0;
};
struct ResumePointsRow {
  MediaItem item;
  std::string root_title;
  std::optional<int64_t> season_number;  // the index of the item's parent
  int64_t position_ms = 0;
  int64_t duration_ms = 0;
  bool completed = false;
  int64_t updated_at = 0;
};
// The account's progress rows that are completed or have a position above 0, on visible
// items, most recently saved first (then item id descending); at most lim rows.
Result<std::vector<ResumePointsRow>> ResumePoints(const Context& ctx, sqlitedb::DBTX& db, const ResumePointsParams& p);

struct NextEpisodeParams {
  Bytes account_id;
  Bytes root_id;
  std::optional<int64_t> season;   // none: no row
  std::optional<int64_t> episode;  // none: later seasons only
};
struct NextEpisodeRow {
  MediaItem item;
  std::optional<int64_t> season_number;
  int64_t position_ms = 0;  // the account's progress on the episode; 0 without
  int64_t duration_ms = 0;
};
// At most one row: the first episode of the series (by season, episode, id) after the given
// season and episode that the account has not completed and that has a present file. No
// library or age test: callers pass a series the account may see.
Result<std::vector<NextEpisodeRow>> NextEpisode(const Context& ctx, sqlitedb::DBTX& db, const NextEpisodeParams& p);

// --- Personal list.

struct AddToAccountListParams {
  Bytes account_id;
  Bytes item_id;
  int64_t added_at = 0;
};
// Adds the work; a work already listed keeps its first added_at.
Status AddToAccountList(const Context& ctx, sqlitedb::DBTX& db, const AddToAccountListParams& p);

struct RemoveFromAccountListParams {
  Bytes account_id;
  Bytes item_id;
};
Status RemoveFromAccountList(const Context& ctx, sqlitedb::DBTX& db, const RemoveFromAccountListParams& p);

struct AccountListItemsParams {
  Bytes account_id;
  sqlitedb::Arg libs;         // text: JSON array of library ids
  sqlitedb::Arg age_limit;    // integer; 99 or more: no limit
  sqlitedb::Arg after_added;  // integer ms, or NULL for the first page
  std::optional<Bytes> after_id;
  int64_t lim = 0;
};
struct AccountListItemsRow {
  MediaItem item;
  int64_t added_at = 0;
};
// A page of the account's list, most recently added first (then item id descending), after
// the keyset position; at most lim rows.
Result<std::vector<AccountListItemsRow>> AccountListItems(const Context& ctx, sqlitedb::DBTX& db,
                                                          const AccountListItemsParams& p);

// --- Ended playback sessions.

// Deletes the account's ended sessions; live ones stay.
Status ClearEndedSessionsOfAccount(const Context& ctx, sqlitedb::DBTX& db, const Bytes& account_id);

struct ClearEndedSessionsOfItemIfUnwatchedParams {
  Bytes account_id;
  Bytes item_id;
};
// Deletes the account's ended sessions of the item, only when no history entry of the account
// names the item any more.
Status ClearEndedSessionsOfItemIfUnwatched(const Context& ctx, sqlitedb::DBTX& db,
                                           const ClearEndedSessionsOfItemIfUnwatchedParams& p);

}  // namespace quillmere::dbgen
