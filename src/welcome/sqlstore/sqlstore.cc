/*
 * Stores connection measures in the database and reads them back for the welcome service. Writes
 * go through a transaction on the database, while the listing uses the reader pool. Times cross
 * this boundary as Unix milliseconds and account ids as raw bytes, converted in both directions
 * here.
 */
#include "welcome/sqlstore/sqlstore.h"

#include "dbgen/welcome.h"

namespace quillmere::welcome::sqlstore {

std::shared_ptr<Store> New(sqlitedb::DB& db) { return std::make_shared<Store>(db); }

// The insert and the trim share one transaction, so no reader sees the new row before the trim to
// keep has run. A failed insert returns before the trim.
Status Store::Record(const Context& ctx, const Measure& m, int keep) {
  return db_.WithTx(ctx, [&](sqlitedb::Tx& tx) -> Status {
    TRY(dbgen::InsertWelcomeCheck(ctx, tx,
                                  {.account_id = m.account.Bytes(),
                                   .at = UnixMilli(m.at),
                                   .down_bps = m.down_bps,
                                   .rtt_ms = m.rtt_ms,
                                   .network = m.network,
                                   .device = m.device}));
    return dbgen::TrimWelcomeChecks(ctx, tx, {.account_id = m.account.Bytes(), .keep = keep});
  });
}

Result<std::vector<Measure>> Store::Latest(const Context& ctx) {
  std::vector<dbgen::LatestWelcomeChecksRow> rows = TRY(dbgen::LatestWelcomeChecks(ctx, db_.Reader()));
  std::vector<Measure> out;
  out.reserve(rows.size());
  for (dbgen::LatestWelcomeChecksRow& r : rows) {
    // One stored id that cannot be read fails the whole listing instead of being skipped.
    id::ID account = TRY(id::FromBytes(std::span<const uint8_t>(r.account_id)));
    out.push_back(Measure{.account = account,
                          .at = FromUnixMilli(r.at),
                          .down_bps = r.down_bps,
                          .rtt_ms = r.rtt_ms,
                          .network = std::move(r.network),
                          .device = std::move(r.device),
                          .display_name = std::move(r.display_name)});
  }
  return out;
}

Status Store::Purge(const Context& ctx) {
  return db_.WithTx(ctx, [&](sqlitedb::Tx& tx) { return dbgen::PurgeWelcomeChecks(ctx, tx); });
}

}  // namespace quillmere::welcome::sqlstore
