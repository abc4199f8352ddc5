// The account's personal views: the list of works kept for later, the resume points and
// the next episode, the history, and the clearing rules (each one write transaction).
#include "base/format.h"
#include "catalog/sqlstore/internal.h"
#include "catalog/sqlstore/store.h"
#include "dbgen/progress.h"

namespace quillmere::catalog::sqlstore {

namespace {

// Reads and edits what one account has collected. The two paged reads, the list and the history,
// turn the query's cursor into a position, fetch one row more than the limit, and make the last
// row kept into the next cursor. A cursor is written and read under the same sort name, so the two
// lists each have their own. Reads go to the reader and the two list edits to the writer as single
// statements, while removing history takes several deletes that belong together in one
// transaction.
constexpr std::string_view kSortList = "list", kSortHistory = "history";

// The keyset position of a query's cursor in the given sort: NULL and none for the first
// page.
struct After {
  // The time of the last row already delivered, in Unix milliseconds for both sorts.
  sqlitedb::Arg at;
  // The id that goes with the time, so that rows of the same millisecond can be told apart.
  std::optional<sqlitedb::Bytes> id;
};
Result<After> AfterOf(const catalog::Query& q, std::string_view sort) {
  // A cursor that cannot be decoded for this sort ends the request with its error; having no
  // cursor is the normal start.
  std::optional<Cursor> cur = TRY(DecodeCursor(q.cursor, sort));
  if (!cur) return After{};
  return After{cur->n, IdBytes(cur->after)};
}

// A row with its item and root title; the rest is filled by the caller.
Result<catalog::PersonalRow> RowOf(const dbgen::MediaItem& item, std::string root_title,
                                   std::optional<int64_t> season) {
  catalog::PersonalRow r;
  r.item = TRY(ToItem(item));
  r.root_title = std::move(root_title);
  r.season = season;
  return r;
}

}  // namespace

// The time is stored in Unix milliseconds, the same unit that ListOf later puts into its cursor.
Status Store::AddToList(const Context& ctx, const id::ID& account, const id::ID& item, Time at) const {
  Status st = dbgen::AddToAccountList(ctx, db_->Writer(), {account.Bytes(), item.Bytes(), UnixMilli(at)});
  if (!st) return Fail(Wrap("list", st.error()));
  return Ok();
}

// No count of touched rows comes back from the statement, so unlike RemoveFromHistory this has no
// not-found answer of its own.
Status Store::RemoveFromList(const Context& ctx, const id::ID& account, const id::ID& item) const {
  Status st = dbgen::RemoveFromAccountList(ctx, db_->Writer(), {account.Bytes(), item.Bytes()});
  if (!st) return Fail(Wrap("list", st.error()));
  return Ok();
}

Result<catalog::ItemPage> Store::ListOf(const Context& ctx, const id::ID& account, const catalog::Query& q) const {
  After after = TRY(AfterOf(q, kSortList));
  // The extra row only tells whether more follow: with a limit of 20 it asks for 21, and 20 or
  // fewer rows back mean the last page, whose cursor stays unset.
  std::vector<dbgen::AccountListItemsRow> rows = TRY(dbgen::AccountListItems(
      ctx, db_->Reader(),
      {account.Bytes(), LibsArg(q.libraries), q.age_limit, after.at, after.id, q.limit + 1}));
  catalog::ItemPage page;
  if (static_cast<int64_t>(rows.size()) > q.limit) {
    // The cut must come before the cursor is made. With a limit of 2 and rows A, B, C, C is
    // dropped and the cursor names B, so the next page can start at C; a cursor made from C would
    // skip it.
    rows.resize(static_cast<size_t>(q.limit));
    page.next_cursor = EncodeCursor(kSortList, rows.back().added_at, "", TRY(id::FromBytes(rows.back().item.id)));
  }
  page.items.reserve(rows.size());
  for (const dbgen::AccountListItemsRow& r : rows) page.items.push_back(TRY(ToItem(r.item)));
  return page;
}

// Not paged: the cursor in the query is not read, and the limit is passed without the extra row
// because no next cursor is returned.
Result<std::vector<catalog::PersonalRow>> Store::ResumePoints(const Context& ctx, const id::ID& account,
                                                              const catalog::Query& q) const {
  std::vector<dbgen::ResumePointsRow> rows = TRY(
      dbgen::ResumePoints(ctx, db_->Reader(), {account.Bytes(), LibsArg(q.libraries), q.age_limit, q.limit}));
  std::vector<catalog::PersonalRow> out;
  out.reserve(rows.size());
  for (dbgen::ResumePointsRow& r : rows) {
    catalog::PersonalRow p = TRY(RowOf(r.item, std::move(r.root_title), r.season_number));
    p.at = FromUnixMilli(r.updated_at);
    p.position_ms = r.position_ms;
    p.duration_ms = r.duration_ms;
    p.completed = r.completed;
    out.push_back(std::move(p));
  }
  return out;
}

// An empty optional is a success that found no row; a failed query is returned as an error
// instead.
Result<std::optional<catalog::PersonalRow>> Store::NextEpisode(const Context& ctx, const id::ID& account,
                                                               const id::ID& root, std::optional<int64_t> season,
                                                               std::optional<int64_t> episode) const {
  std::vector<dbgen::NextEpisodeRow> rows =
      TRY(dbgen::NextEpisode(ctx, db_->Reader(), {account.Bytes(), root.Bytes(), season, episode}));
  if (rows.empty()) return std::optional<catalog::PersonalRow>();
  // Only the first row counts. The root title is left empty, and the time and the completed flag
  // are not set here, so a caller must not read them as stored values.
  catalog::PersonalRow p = TRY(RowOf(rows[0].item, "", rows[0].season_number));
  p.position_ms = rows[0].position_ms;
  p.duration_ms = rows[0].duration_ms;
  return std::optional<catalog::PersonalRow>(std::move(p));
}

Result<catalog::PersonalPage> Store::HistoryOf(const Context& ctx, const id::ID& account,
                                               const catalog::Query& q) const {
  After after = TRY(AfterOf(q, kSortHistory));
  std::vector<dbgen::WatchHistoryItemsRow> rows = TRY(dbgen::WatchHistoryItems(
      ctx, db_->Reader(),
      {account.Bytes(), LibsArg(q.libraries), q.age_limit, after.at, after.id, q.limit + 1}));
  catalog::PersonalPage page;
  if (static_cast<int64_t>(rows.size()) > q.limit) {
    rows.resize(static_cast<size_t>(q.limit));
    // The entry's id goes into the cursor, not the item's, because several entries may name one
    // item.
    page.next_cursor =
        EncodeCursor(kSortHistory, rows.back().watched_at, "", TRY(id::FromBytes(rows.back().history_id)));
  }
  page.rows.reserve(rows.size());
  for (dbgen::WatchHistoryItemsRow& r : rows) {
    catalog::PersonalRow p = TRY(RowOf(r.item, std::move(r.root_title), r.season_number));
    // This is the id that RemoveFromHistory expects, not the item's own.
    p.entry_id = TRY(id::FromBytes(r.history_id));
    p.at = FromUnixMilli(r.watched_at);
    page.rows.push_back(std::move(p));
  }
  return page;
}

Status Store::RemoveFromHistory(const Context& ctx, const id::ID& account, const id::ID& entry) const {
  // The delete of the entry has to run first because it returns the item's id, which both later
  // steps need.
  return db_->WithTx(ctx, [&](sqlitedb::Tx& tx) -> Status {
    // 1. Only the account's own entry; the refusal is not a database error.
    Result<sqlitedb::Bytes> item = dbgen::DeleteWatchHistoryEntry(ctx, tx, {entry.Bytes(), account.Bytes()});
    // The delete is given the account as well, so an unknown entry and one of another account look
    // the same to the caller.
    if (!item) {
      if (Is(item.error(), sqlitedb::kErrNoRows)) return Fail(catalog::kErrNotFound);
      return Fail(Wrap("history", item.error()));
    }
    // 2. The item leaves the resume row too.
    if (Status st = dbgen::ClearProgressOfItem(ctx, tx, {account.Bytes(), *item}); !st)
      return Fail(Wrap("progress", st.error()));
    // 3. Its ended sessions go with the last entry that names it.
    if (Status st = dbgen::ClearEndedSessionsOfItemIfUnwatched(ctx, tx, {account.Bytes(), *item}); !st)
      return Fail(Wrap("sessions", st.error()));
    return Ok();
  });
}

Status Store::ClearHistory(const Context& ctx, const id::ID& account) const {
  // Clearing a history that is already empty is no error: none of the three steps asks for a
  // touched row.
  return db_->WithTx(ctx, [&](sqlitedb::Tx& tx) -> Status {
    // The progress is found through the history, so it goes first.
    if (Status st = dbgen::ClearProgressOfWatched(ctx, tx, account.Bytes()); !st)
      return Fail(Wrap("progress", st.error()));
    if (Status st = dbgen::ClearWatchHistory(ctx, tx, account.Bytes()); !st) return Fail(Wrap("history", st.error()));
    if (Status st = dbgen::ClearEndedSessionsOfAccount(ctx, tx, account.Bytes()); !st)
      return Fail(Wrap("sessions", st.error()));
    return Ok();
  });
}

}  // namespace quillmere::catalog::sqlstore
