/*
 * Translates between Copy values and their database rows, and runs the statements that carry a
 * copy through its life. Add inserts a copy or hands back the one already held for the same
 * account, file and quality; SetJob, MarkReady and MarkFailed then address that row by copy id
 * alone, and FailAbandoned fails the rows picked by a creation cutoff. Whole rows that are read
 * back pass through FromRow, which can fail because ids are stored as bytes. SaveProgress uses the
 * copies only to decide which watched positions go into progress and watch history.
 */
#include "offline/sqlstore/sqlstore.h"

#include "dbgen/offline.h"
#include "dbgen/progress.h"

namespace quillmere::offline::sqlstore {

namespace {

Result<id::ID> IDOf(const sqlitedb::Bytes& b) { return id::FromBytes(std::span<const uint8_t>(b)); }

// One id that does not parse fails the whole conversion, so a single bad row also fails the List
// call that meets it.
Result<Copy> FromRow(const dbgen::OfflineCopy& r) {
  Copy c{.id = TRY(IDOf(r.id)),
         .account = TRY(IDOf(r.account_id)),
         .item = TRY(IDOf(r.item_id)),
         .file = TRY(IDOf(r.file_id)),
         .version = TRY(IDOf(r.version_id)),
         .mode = r.mode,
         .quality = r.quality,
         .state = r.state,
         .size = r.size_bytes,
         .error = r.error,
         .created_at = FromUnixMilli(r.created_at)};
  // Job and ready time may be null in the row; they then stay unset in the Copy instead of
  // becoming a zero id or a zero time.
  if (r.job_id) c.job = TRY(IDOf(*r.job_id));
  if (r.ready_at) c.ready_at = FromUnixMilli(*r.ready_at);
  return c;
}

// Inverse of FromRow that cannot fail. Times are reduced to Unix milliseconds, the unit FromRow
// expects.
dbgen::OfflineCopy ToRow(const Copy& c) {
  dbgen::OfflineCopy r{.id = c.id.Bytes(),
                       .account_id = c.account.Bytes(),
                       .item_id = c.item.Bytes(),
                       .file_id = c.file.Bytes(),
                       .version_id = c.version.Bytes(),
                       .mode = c.mode,
                       .quality = c.quality,
                       .state = c.state,
                       .size_bytes = c.size,
                       .error = c.error,
                       .created_at = UnixMilli(c.created_at)};
  if (c.job) r.job_id = c.job->Bytes();
  if (c.ready_at) r.ready_at = UnixMilli(*c.ready_at);
  return r;
}

}  // namespace

// The store keeps a reference to db, so the database must outlive every holder of the returned
// pointer.
std::shared_ptr<Store> New(sqlitedb::DB& db) { return std::make_shared<Store>(db); }

Result<std::pair<Copy, bool>> Store::Add(const Context& ctx, const Copy& c) {
  std::pair<Copy, bool> out;
  TRY(db_.WithTx(ctx, [&](sqlitedb::Tx& tx) -> Status {
    // The lookup shares the transaction with the delete and insert below, so the choice between
    // old and new copy is made and carried out in one unit.
    Result<dbgen::OfflineCopy> old =
        dbgen::OfflineCopyOnce(ctx, tx, {.account_id = c.account.Bytes(), .file_id = c.file.Bytes(), .quality = c.quality});
    if (old) {
      // A copy in any state but "failed" wins: it is returned with false and nothing is written. A
      // failed one is deleted first, and the new copy takes its place under its own id.
      if (old->state != "failed") {
        out = {TRY(FromRow(*old)), false};
        return Ok();
      }
      TRY(dbgen::DeleteOfflineCopy(ctx, tx, old->id));
    } else if (!Is(old.error(), sqlitedb::kErrNoRows)) {
      return Fail(old.error());
    }
    TRY(dbgen::InsertOfflineCopy(ctx, tx, ToRow(c)));
    // The result is the caller's own value, not a row read back, with true for "newly added". Job
    // and error are cleared, so a new copy is reported without either.
    out = {c, true};
    out.first.job.reset();
    out.first.error.clear();
    return Ok();
  }));
  return out;
}

Result<int64_t> Store::Count(const Context& ctx, const id::ID& account) {
  return dbgen::CountOfflineCopies(ctx, db_.Reader(), account.Bytes());
}

Status Store::Delete(const Context& ctx, const id::ID& copy, const id::ID& account) {
  return db_.WithTx(ctx, [&](sqlitedb::Tx& tx) {
    // Both ids go into the statement, so the caller must name the owning account and not just the
    // copy.
    return dbgen::DeleteOfflineCopyOfAccount(ctx, tx, {.id = copy.Bytes(), .account_id = account.Bytes()});
  });
}

Result<bool> Store::Exists(const Context& ctx, const id::ID& copy) {
  return TRY(dbgen::OfflineCopyCount(ctx, db_.Reader(), copy.Bytes())) > 0;
}

Result<Copy> Store::Get(const Context& ctx, const id::ID& account, const id::ID& copy) {
  Result<dbgen::OfflineCopy> row =
      dbgen::OfflineCopyOfAccount(ctx, db_.Reader(), {.id = copy.Bytes(), .account_id = account.Bytes()});
  // Only the no-row error becomes kErrNotFound; other database errors reach the caller unchanged.
  if (!row) return Fail(Is(row.error(), sqlitedb::kErrNoRows) ? kErrNotFound : row.error());
  return FromRow(*row);
}

Result<std::unordered_set<id::ID>> Store::IDs(const Context& ctx) {
  std::vector<sqlitedb::Bytes> rows = TRY(dbgen::OfflineCopyIDs(ctx, db_.Reader()));
  std::unordered_set<id::ID> out;
  for (const sqlitedb::Bytes& b : rows) out.insert(TRY(IDOf(b)));
  return out;
}

Result<std::vector<Copy>> Store::List(const Context& ctx, const id::ID& account) {
  std::vector<dbgen::OfflineCopy> rows = TRY(dbgen::OfflineCopiesOfAccount(ctx, db_.Reader(), account.Bytes()));
  std::vector<Copy> out;
  out.reserve(rows.size());
  for (const dbgen::OfflineCopy& r : rows) out.push_back(TRY(FromRow(r)));
  return out;
}

Status Store::MarkFailed(const Context& ctx, const id::ID& copy, std::string_view error) {
  return db_.WithTx(ctx, [&](sqlitedb::Tx& tx) {
    return dbgen::MarkOfflineCopyFailed(ctx, tx, {.error = std::string(error), .id = copy.Bytes()});
  });
}

Status Store::MarkReady(const Context& ctx, const id::ID& copy, int64_t size, Time at) {
  return db_.WithTx(ctx, [&](sqlitedb::Tx& tx) {
    return dbgen::MarkOfflineCopyReady(ctx, tx, {.size_bytes = size, .ready_at = UnixMilli(at), .id = copy.Bytes()});
  });
}

Status Store::SetJob(const Context& ctx, const id::ID& copy, const id::ID& job) {
  return db_.WithTx(ctx, [&](sqlitedb::Tx& tx) {
    return dbgen::SetOfflineCopyJob(ctx, tx, {.job_id = job.Bytes(), .id = copy.Bytes()});
  });
}

Status Store::SaveProgress(const Context& ctx, const id::ID& account, const std::vector<ProgressEntry>& entries,
                           Time now) {
  return db_.WithTx(ctx, [&](sqlitedb::Tx& tx) -> Status {
    for (const ProgressEntry& e : entries) {
      dbgen::OfflineCopiesOfItemParams of{.account_id = account.Bytes(), .item_id = e.item.Bytes()};
      // Only items kept offline.
      if (TRY(dbgen::OfflineCopiesOfItem(ctx, tx, of)) == 0) continue;
      // Must be read before the upsert, which writes the completed flag that the history check
      // below compares against. The list holds one item, so the first row is the only one of
      // interest.
      std::vector<dbgen::ProgressOfItemsRow> before =
          TRY(dbgen::ProgressOfItems(ctx, tx, {.account_id = account.Bytes(), .items = id::HexList({e.item})}));
      bool was_completed = !before.empty() && before.front().completed;
      std::optional<sqlitedb::Bytes> version;
      // A lookup that yields no version does not stop the save; the progress is then written
      // without a version id.
      if (Result<sqlitedb::Bytes> v = dbgen::NewestOfflineVersion(ctx, tx, of)) version = std::move(*v);
      // Negative positions and durations are raised to 0, so -250 is stored as 0. The entry's own
      // time and the time of saving are kept apart as client_event_at and updated_at.
      TRY(dbgen::UpsertProgress(ctx, tx,
                                {.account_id = account.Bytes(),
                                 .item_id = e.item.Bytes(),
                                 .position_ms = std::max<int64_t>(e.position_ms, 0),
                                 .duration_ms = std::max<int64_t>(e.duration_ms, 0),
                                 .completed = e.completed,
                                 .last_version_id = std::move(version),
                                 .client_event_at = UnixMilli(e.at),
                                 .updated_at = UnixMilli(now)}));
      // History records the step from not completed to completed. An entry that reports completed
      // again, when the flag was already set, adds no second row.
      if (e.completed && !was_completed) {
        TRY(dbgen::InsertWatchHistory(ctx, tx,
                                      {.id = id::NewAt(now).Bytes(),
                                       .account_id = account.Bytes(),
                                       .item_id = e.item.Bytes(),
                                       .watched_at = UnixMilli(e.at)}));
      }
    }
    return Ok();
  });
}

Result<int> Store::FailAbandoned(const Context& ctx, Time created_before) {
  int n = 0;
  TRY(db_.WithTx(ctx, [&](sqlitedb::Tx& tx) -> Status {
    // The ids are collected first and then marked one by one through the same statement as
    // MarkFailed. The count is returned only if the whole transaction succeeds.
    std::vector<sqlitedb::Bytes> ids = TRY(dbgen::OfflineCopiesAbandoned(ctx, tx, UnixMilli(created_before)));
    for (const sqlitedb::Bytes& id : ids) {
      TRY(dbgen::MarkOfflineCopyFailed(ctx, tx, {.error = "conversion_failed", .id = id}));
      ++n;
    }
    return Ok();
  }));
  return n;
}

}  // namespace quillmere::offline::sqlstore
