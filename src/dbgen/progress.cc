/*
 * Runs the SQL statements for what an account has watched: saved positions, watch history, resume
 * points, the next episode, the personal list and ended playback sessions. The longer SELECTs are
 * joined from shared text pieces, with the item columns first; ScanMediaItem reads those and
 * ScanAfterItem the extra columns behind them. The pieces share parameter numbers, so a query that
 * uses one must bind its values in the matching places. Some deletions look at watch_history to
 * decide what goes, so their order relative to changes of the history matters.
 */
#include "dbgen/progress.h"

#include "dbgen/pieces.h"

namespace quillmere::dbgen {

using sqlitedb::Arg;
using sqlitedb::Rows;

namespace {

// The columns that follow the item's 19, in order.
template <class... T>
Status ScanAfterItem(Rows& rows, T&... out) {
  // Columns count from 0, so the item fills 0 to 18 and the first extra one is 19. For
  // WatchHistoryItems that puts history_id at 19, watched_at at 20, root_title at 21 and
  // season_number at 22. If kItemColumns changes its length, this number must change with it.
  int col = 19;
  // The fold below runs left to right. After the first failure st is false, so the remaining
  // columns are not read and that first error is what returns.
  Status st = Ok();
  ((st ? (st = rows.ScanColumn(col++, out)) : st), ...);
  return st;
}

}  // namespace

// --- Saved progress.

constexpr std::string_view kUpsertProgress = R"sql(-- name: UpsertProgress :exec
INSERT INTO playback_progress (account_id, item_id, position_ms, duration_ms, completed, last_version_id,
                               client_event_at, updated_at)
VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)
ON CONFLICT (account_id, item_id) DO UPDATE SET
  position_ms = excluded.position_ms, duration_ms = excluded.duration_ms, completed = excluded.completed,
  last_version_id = excluded.last_version_id, client_event_at = excluded.client_event_at,
  updated_at = excluded.updated_at
WHERE excluded.client_event_at >= playback_progress.client_event_at)sql";

// One row is kept per account and item. An event older than the stored one changes nothing, so
// late reports cannot move the position back: with 2000 stored, an event at 1500 is ignored and
// one at 2000 or later overwrites. The ignored case also returns success. The comparison uses
// client_event_at, not updated_at.
Status UpsertProgress(const Context& ctx, sqlitedb::DBTX& db, const UpsertProgressParams& p) {
  return sqlitedb::Exec(ctx, db, kUpsertProgress,
                        {p.account_id, p.item_id, p.position_ms, p.duration_ms, p.completed, p.last_version_id,
                         p.client_event_at, p.updated_at});
}

constexpr std::string_view kProgressOfItems = R"sql(-- name: ProgressOfItems :many
SELECT item_id, position_ms, duration_ms, completed
FROM playback_progress
WHERE account_id = ?1 AND item_id IN (SELECT unhex(value) FROM json_each(?2)))sql";

// Items without saved progress have no row, and no order is given: asking for three items of which
// one was started returns one row. Match by item_id.
Result<std::vector<ProgressOfItemsRow>> ProgressOfItems(const Context& ctx, sqlitedb::DBTX& db,
                                                        const ProgressOfItemsParams& p) {
  return sqlitedb::QueryMany<ProgressOfItemsRow>(
      ctx, db, kProgressOfItems, {p.account_id, p.items},
      [](Rows& rows, ProgressOfItemsRow& r) { return rows.Scan(r.item_id, r.position_ms, r.duration_ms, r.completed); });
}

constexpr std::string_view kClearProgressOfItem = R"sql(-- name: ClearProgressOfItem :exec
DELETE FROM playback_progress WHERE account_id = ?1 AND item_id = ?2)sql";

Status ClearProgressOfItem(const Context& ctx, sqlitedb::DBTX& db, const ClearProgressOfItemParams& p) {
  return sqlitedb::Exec(ctx, db, kClearProgressOfItem, {p.account_id, p.item_id});
}

constexpr std::string_view kClearProgressOfWatched = R"sql(-- name: ClearProgressOfWatched :exec
DELETE FROM playback_progress
WHERE account_id = ?1 AND item_id IN (SELECT item_id FROM watch_history WHERE account_id = ?1))sql";

// Must run before ClearWatchHistory when both are wanted. Once the history is empty the subquery
// finds no items, and no progress would be deleted.
Status ClearProgressOfWatched(const Context& ctx, sqlitedb::DBTX& db, const Bytes& account_id) {
  return sqlitedb::Exec(ctx, db, kClearProgressOfWatched, {account_id});
}

// --- Watch history.

constexpr std::string_view kInsertWatchHistory = R"sql(-- name: InsertWatchHistory :exec
INSERT INTO watch_history (id, account_id, item_id, watched_at) VALUES (?1, ?2, ?3, ?4))sql";

Status InsertWatchHistory(const Context& ctx, sqlitedb::DBTX& db, const InsertWatchHistoryParams& p) {
  return sqlitedb::Exec(ctx, db, kInsertWatchHistory, {p.id, p.account_id, p.item_id, p.watched_at});
}

// The root r and the parent par of the item i.
constexpr std::string_view kRootAndParent = R"sql(
JOIN media_items r ON r.id = i.root_id
LEFT JOIN media_items par ON par.id = i.parent_id)sql";

// The resume row and the history: no track; the root's library among ?2 and the root's age
// under the ceiling ?3; a file of the item itself neither missing nor deleted.
constexpr std::string_view kRootVisible = R"sql(
  AND i.kind <> 'track'
  AND r.library_id IN (SELECT unhex(value) FROM json_each(?2))
  AND (?3 >= 99 OR (r.age_min IS NOT NULL AND r.age_min <= ?3))
  AND EXISTS (
        SELECT 1 FROM editions e
        JOIN media_versions v ON v.edition_id = e.id
        JOIN media_files f ON f.version_id = v.id
        WHERE e.item_id = i.id AND f.presence NOT IN ('missing', 'deleted')))sql";

constexpr std::string_view kHistoryHead = "-- name: WatchHistoryItems :many";
// The leading comma continues the item columns. The order after it, h.id, h.watched_at, r.title,
// par.index_number, is the one the scan in WatchHistoryItems expects. par comes from a LEFT JOIN,
// so its number is NULL for an item without a parent.
constexpr std::string_view kHistoryFrom = R"sql(,
       h.id, h.watched_at, r.title, par.index_number
FROM watch_history h
JOIN media_items i ON i.id = h.item_id)sql";
// Opens the WHERE clause; kRootVisible and kHistoryKeyset begin with AND and can only come after
// it.
constexpr std::string_view kHistoryPage = R"sql(
WHERE h.account_id = ?1)sql";
// Pages continue from the last row seen and not from an offset, so new entries at the front do not
// shift them. A NULL ?4 gives the first page. After a row with watched_at 500 and some id, the
// next page starts with smaller ids at 500, then goes on below 500. The comparison and the ORDER
// BY must stay in step, or rows would be lost or repeated.
constexpr std::string_view kHistoryKeyset = R"sql(
  AND (?4 IS NULL OR h.watched_at < ?4 OR (h.watched_at = ?4 AND h.id < ?5))
ORDER BY h.watched_at DESC, h.id DESC
LIMIT ?6)sql";
constexpr std::string_view kWatchHistoryItems =
    Joined<kHistoryHead, kItemColumns, kHistoryFrom, kRootAndParent, kHistoryPage, kRootVisible, kHistoryKeyset>::kText;

// after_watched and after_id form one cursor and must both come from the last row of the previous
// page. Entries hidden by kRootVisible are filtered before the LIMIT, so they do not shorten a
// page.
Result<std::vector<WatchHistoryItemsRow>> WatchHistoryItems(const Context& ctx, sqlitedb::DBTX& db,
                                                            const WatchHistoryItemsParams& p) {
  return sqlitedb::QueryMany<WatchHistoryItemsRow>(
      ctx, db, kWatchHistoryItems, {p.account_id, p.libs, p.age_limit, p.after_watched, Arg(p.after_id), p.lim},
      [](Rows& rows, WatchHistoryItemsRow& r) -> Status {
        // The item must be read first only by convention of the columns, but a failure here
        // returns at once and leaves the extra fields unread.
        TRY(ScanMediaItem(rows, r.item));
        return ScanAfterItem(rows, r.history_id, r.watched_at, r.root_title, r.season_number);
      });
}

constexpr std::string_view kDeleteWatchHistoryEntry = R"sql(-- name: DeleteWatchHistoryEntry :one
DELETE FROM watch_history WHERE id = ?1 AND account_id = ?2 RETURNING item_id)sql";

// RETURNING hands back the item whose entry was removed, which the caller can pass to
// ClearProgressOfItem or ClearEndedSessionsOfItemIfUnwatched. When the id is not in this account's
// history there is no row, and QueryOne reports that as an error.
Result<Bytes> DeleteWatchHistoryEntry(const Context& ctx, sqlitedb::DBTX& db, const DeleteWatchHistoryEntryParams& p) {
  return sqlitedb::QueryOne<Bytes>(ctx, db, kDeleteWatchHistoryEntry, {p.id, p.account_id},
                                   [](Rows& rows, Bytes& item) { return rows.Scan(item); });
}

constexpr std::string_view kClearWatchHistory = R"sql(-- name: ClearWatchHistory :exec
DELETE FROM watch_history WHERE account_id = ?1)sql";

Status ClearWatchHistory(const Context& ctx, sqlitedb::DBTX& db, const Bytes& account_id) {
  return sqlitedb::Exec(ctx, db, kClearWatchHistory, {account_id});
}

// --- Resume points and the next episode.

constexpr std::string_view kResumeHead = "-- name: ResumePoints :many";
// These six columns are read from position 19 on by the scan in ResumePoints, in this order.
constexpr std::string_view kResumeFrom = R"sql(,
       r.title, par.index_number, p.position_ms, p.duration_ms, p.completed, p.updated_at
FROM playback_progress p
JOIN media_items i ON i.id = p.item_id)sql";
// A row at position 0 that is not completed has nothing to resume and is left out. Completed rows
// stay in whatever their position, and p.completed is selected so that the caller can tell the two
// kinds apart.
constexpr std::string_view kResumeRows = R"sql(
WHERE p.account_id = ?1 AND (p.completed = 1 OR p.position_ms > 0))sql";
constexpr std::string_view kResumeOrder = R"sql(
ORDER BY p.updated_at DESC, p.item_id DESC
LIMIT ?4)sql";
// The joins have to precede kResumeRows, which opens the WHERE clause, and kRootVisible has to
// follow it. That piece fixes ?2 as the libraries and ?3 as the age ceiling, which leaves ?4 for
// the limit.
constexpr std::string_view kResumePoints =
    Joined<kResumeHead, kItemColumns, kResumeFrom, kRootAndParent, kResumeRows, kRootVisible, kResumeOrder>::kText;

Result<std::vector<ResumePointsRow>> ResumePoints(const Context& ctx, sqlitedb::DBTX& db, const ResumePointsParams& p) {
  return sqlitedb::QueryMany<ResumePointsRow>(
      ctx, db, kResumePoints, {p.account_id, p.libs, p.age_limit, p.lim}, [](Rows& rows, ResumePointsRow& r) -> Status {
        TRY(ScanMediaItem(rows, r.item));
        return ScanAfterItem(rows, r.root_title, r.season_number, r.position_ms, r.duration_ms, r.completed,
                             r.updated_at);
      });
}

constexpr std::string_view kNextHead = "-- name: NextEpisode :many";
// The account belongs in the ON clause of the LEFT JOIN: episodes never played then keep a row of
// NULLs, which coalesce turns into zeros, while the same test in WHERE would drop them. After
// season 1, episode 3, the candidates are later episodes of season 1 and all of higher seasons, so
// 1x04 comes before 2x01. Completed episodes are passed over, as are those without a 'present'
// file. A NULL index number fails the comparison and is never chosen.
constexpr std::string_view kNextRest = R"sql(,
       s.index_number, coalesce(p.position_ms, 0), coalesce(p.duration_ms, 0)
FROM media_items i
JOIN media_items s ON s.id = i.parent_id
LEFT JOIN playback_progress p ON p.account_id = ?1 AND p.item_id = i.id
WHERE i.root_id = ?2 AND i.kind = 'episode'
  AND coalesce(p.completed, 0) = 0
  AND (s.index_number > ?3 OR (s.index_number = ?3 AND i.index_number > ?4))
  AND EXISTS (
        SELECT 1 FROM editions e
        JOIN media_versions v ON v.edition_id = e.id
        JOIN media_files f ON f.version_id = v.id
        WHERE e.item_id = i.id AND f.presence = 'present')
ORDER BY s.index_number, i.index_number, i.id
LIMIT 1)sql";
constexpr std::string_view kNextEpisode = Joined<kNextHead, kItemColumns, kNextRest>::kText;

// Returns a vector of at most one row; it is empty when nothing unwatched follows, which is not an
// error. Libraries and age are not tested here, so the caller must already know that the account
// may see the root item.
Result<std::vector<NextEpisodeRow>> NextEpisode(const Context& ctx, sqlitedb::DBTX& db, const NextEpisodeParams& p) {
  return sqlitedb::QueryMany<NextEpisodeRow>(
      ctx, db, kNextEpisode, {p.account_id, p.root_id, p.season, p.episode}, [](Rows& rows, NextEpisodeRow& r) -> Status {
        TRY(ScanMediaItem(rows, r.item));
        return ScanAfterItem(rows, r.season_number, r.position_ms, r.duration_ms);
      });
}

// --- Personal list.

constexpr std::string_view kAddToAccountList = R"sql(-- name: AddToAccountList :exec
INSERT INTO account_lists (account_id, item_id, added_at) VALUES (?1, ?2, ?3)
ON CONFLICT (account_id, item_id) DO NOTHING)sql";

// Adding an item twice keeps the first added_at: added at 100 and again at 300, it stays at 100
// and does not move up in the list. To move it, remove it first.
Status AddToAccountList(const Context& ctx, sqlitedb::DBTX& db, const AddToAccountListParams& p) {
  return sqlitedb::Exec(ctx, db, kAddToAccountList, {p.account_id, p.item_id, p.added_at});
}

constexpr std::string_view kRemoveFromAccountList = R"sql(-- name: RemoveFromAccountList :exec
DELETE FROM account_lists WHERE account_id = ?1 AND item_id = ?2)sql";

Status RemoveFromAccountList(const Context& ctx, sqlitedb::DBTX& db, const RemoveFromAccountListParams& p) {
  return sqlitedb::Exec(ctx, db, kRemoveFromAccountList, {p.account_id, p.item_id});
}

constexpr std::string_view kListHead = "-- name: AccountListItems :many";
// Here library and age are tested on the listed item itself, not on its root as in the history.
// Hidden items stay in account_lists and show up again once the libraries or the ceiling passed in
// admit them.
constexpr std::string_view kListFrom = R"sql(,
       l.added_at
FROM account_lists l
JOIN media_items i ON i.id = l.item_id
WHERE l.account_id = ?1
  AND i.library_id IN (SELECT unhex(value) FROM json_each(?2))
  AND (?3 >= 99 OR (i.age_min IS NOT NULL AND i.age_min <= ?3)))sql";
// The same cursor scheme as kHistoryKeyset, with added_at and item_id; item_id is unique within
// one account's list, so the order has no ties.
constexpr std::string_view kListKeyset = R"sql(
  AND (?4 IS NULL OR l.added_at < ?4 OR (l.added_at = ?4 AND l.item_id < ?5))
ORDER BY l.added_at DESC, l.item_id DESC
LIMIT ?6)sql";
constexpr std::string_view kAccountListItems = Joined<kListHead, kItemColumns, kListFrom, kOnDisk, kListKeyset>::kText;

Result<std::vector<AccountListItemsRow>> AccountListItems(const Context& ctx, sqlitedb::DBTX& db,
                                                          const AccountListItemsParams& p) {
  return sqlitedb::QueryMany<AccountListItemsRow>(
      ctx, db, kAccountListItems, {p.account_id, p.libs, p.age_limit, p.after_added, Arg(p.after_id), p.lim},
      [](Rows& rows, AccountListItemsRow& r) -> Status {
        TRY(ScanMediaItem(rows, r.item));
        return ScanAfterItem(rows, r.added_at);
      });
}

// --- Ended playback sessions.

constexpr std::string_view kClearEndedSessionsOfAccount = R"sql(-- name: ClearEndedSessionsOfAccount :exec
DELETE FROM playback_sessions WHERE account_id = ?1 AND ended_at IS NOT NULL)sql";

// A session still running has a NULL ended_at and survives.
Status ClearEndedSessionsOfAccount(const Context& ctx, sqlitedb::DBTX& db, const Bytes& account_id) {
  return sqlitedb::Exec(ctx, db, kClearEndedSessionsOfAccount, {account_id});
}

constexpr std::string_view kClearEndedSessionsOfItemIfUnwatched = R"sql(-- name: ClearEndedSessionsOfItemIfUnwatched :exec
DELETE FROM playback_sessions
WHERE account_id = ?1 AND item_id = ?2 AND ended_at IS NOT NULL
  AND NOT EXISTS (SELECT 1 FROM watch_history WHERE account_id = ?1 AND item_id = ?2))sql";

// After removing a history entry, call this only once DeleteWatchHistoryEntry has run; before
// that, the entry itself would satisfy the EXISTS test and the sessions would stay. If the item
// was watched twice and one entry remains, its sessions are kept as well.
Status ClearEndedSessionsOfItemIfUnwatched(const Context& ctx, sqlitedb::DBTX& db,
                                           const ClearEndedSessionsOfItemIfUnwatchedParams& p) {
  return sqlitedb::Exec(ctx, db, kClearEndedSessionsOfItemIfUnwatched, {p.account_id, p.item_id});
}

}  // namespace quillmere::dbgen
