/*
 * Loads the local library and the accounts into the migration's types and stores one account's
 * imported states. Index and Accounts turn query rows into values and give up on the first ID that
 * does not decode. Apply runs one statement for each write inside a single transaction and sorts
 * the outcome by the number the statement returns: above zero it counts under the write's kind, at
 * zero as kept.
 */
#include "migration/sqlstore/sqlstore.h"

#include "dbgen/migration.h"

namespace quillmere::migration::sqlstore {

namespace {
Result<id::ID> IDOf(const sqlitedb::Bytes& b) { return id::FromBytes(std::span<const uint8_t>(b)); }
}  // namespace

Store::Store(sqlitedb::DB& db, std::function<Time()> now) : db_(db), now_(std::move(now)) {
  // Calling an empty std::function throws, and Apply calls now_ without a check.
  if (!now_) now_ = [] { return Now(); };
}

std::shared_ptr<Store> New(sqlitedb::DB& db, std::function<Time()> now) {
  return std::make_shared<Store>(db, std::move(now));
}

Result<migration::Index> Store::Index(const Context& ctx) {
  migration::Index out;
  std::vector<dbgen::MigrationRootsRow> roots = TRY_WRAP(dbgen::MigrationRoots(ctx, db_.Reader()), "migration store: roots: %w");
  // Rows are taken by non-const reference so that their strings can be moved out; the row vectors
  // are not used afterwards.
  for (dbgen::MigrationRootsRow& r : roots) out.root_list.push_back(Root{TRY(IDOf(r.id)), std::move(r.root_path)});
  std::vector<dbgen::MigrationFilesRow> files = TRY_WRAP(dbgen::MigrationFiles(ctx, db_.Reader()), "migration store: files: %w");
  out.files.reserve(files.size());
  for (dbgen::MigrationFilesRow& f : files) {
    out.files.push_back(
        File{TRY(IDOf(f.source_id)), std::move(f.rel_path), f.size_bytes, TRY(IDOf(f.item_id)), TRY(IDOf(f.root_id))});
  }
  std::vector<dbgen::MigrationExternalIDsRow> ids =
      TRY_WRAP(dbgen::MigrationExternalIDs(ctx, db_.Reader()), "migration store: external ids: %w");
  for (dbgen::MigrationExternalIDsRow& x : ids) {
    out.ids.push_back(ExternalID{std::move(x.provider), std::move(x.external_id), std::move(x.kind), TRY(IDOf(x.item_id))});
  }
  std::vector<dbgen::MigrationEpisodesRow> eps = TRY_WRAP(dbgen::MigrationEpisodes(ctx, db_.Reader()), "migration store: episodes: %w");
  // Assigning through operator[] means that of two rows with the same series, season and episode
  // the later one stays.
  for (const dbgen::MigrationEpisodesRow& e : eps)
    out.episodes[EpisodeKey{TRY(IDOf(e.series_id)), e.season, e.episode}] = TRY(IDOf(e.item_id));
  return out;
}

Result<std::vector<Account>> Store::Accounts(const Context& ctx) {
  std::vector<dbgen::MigrationAccountsRow> rows =
      TRY_WRAP(dbgen::MigrationAccounts(ctx, db_.Reader()), "migration store: accounts: %w");
  std::vector<Account> out;
  out.reserve(rows.size());
  for (dbgen::MigrationAccountsRow& r : rows)
    out.push_back(Account{TRY(IDOf(r.id)), std::move(r.display_name), std::move(r.email)});
  return out;
}

Result<Written> Store::Apply(const Context& ctx, const id::ID& account, const std::vector<Write>& writes) {
  // Read once before the transaction, so all undated writes of one call share the same time.
  const int64_t now = UnixMilli(now_());
  Written out;
  Status st = db_.WithTx(ctx, [&](sqlitedb::Tx& tx) -> Status {
    // The counts live outside the body, so they restart here in case WithTx runs it more than
    // once.
    out = Written{};
    for (const Write& w : writes) {
      const bool known = w.at != Time{};
      // An undated write gets the event time 1, the first millisecond after the epoch, which
      // places it before any later event. Its updated_at still takes the current time. A dated
      // write uses its own time for both.
      const int64_t at = known ? UnixMilli(w.at) : 1;
      int64_t n = 0;
      switch (w.kind) {
        case WriteKind::kProgress:
          // A failing statement leaves the body with its error, which ends the loop and reaches
          // the caller through st.
          n = TRY(dbgen::ImportProgress(ctx, tx,
                                        {.account_id = account.Bytes(),
                                         .item_id = w.item.Bytes(),
                                         .position_ms = w.position_ms,
                                         .duration_ms = w.duration_ms,
                                         .completed = w.completed,
                                         .client_event_at = at,
                                         .updated_at = known ? at : now}));
          if (n > 0) ++out.progress;
          break;
        case WriteKind::kHistory:
          // The row's ID is made for the time of watching, not for the time of the import.
          n = TRY(dbgen::ImportWatchHistory(ctx, tx,
                                            {.id = id::NewAt(FromUnixMilli(at)).Bytes(),
                                             .account_id = account.Bytes(),
                                             .item_id = w.item.Bytes(),
                                             .watched_at = at}));
          if (n > 0) ++out.history;
          break;
        case WriteKind::kList:
          // The entry has no event time, so an undated one is simply added as of now.
          n = TRY(dbgen::ImportListEntry(
              ctx, tx, {.account_id = account.Bytes(), .item_id = w.item.Bytes(), .added_at = known ? at : now}));
          if (n > 0) ++out.list;
          break;
      }
      // Three progress writes of which one returns 0 give progress 2 and kept 1, so kept mixes the
      // kinds.
      if (n == 0) ++out.kept;
    }
    return Ok();
  });
  // Counts gathered before the failure are not returned.
  if (!st) return Fail(Errorf("migration store: apply: %w", st.error()));
  return out;
}

}  // namespace quillmere::migration::sqlstore
