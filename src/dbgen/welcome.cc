/*
 * Stores speed measurements per account, cuts an account's history down to its newest rows, and
 * reads the newest one of each account. The trim and the read rank rows alike, by time and then by
 * id, so the row LatestWelcomeChecks shows is the last one a trim would remove. Inserting does not
 * trim; a caller that wants a bounded history calls TrimWelcomeChecks as well.
 */
#include "dbgen/welcome.h"

namespace quillmere::dbgen {

using sqlitedb::Rows;

constexpr std::string_view kInsertWelcomeCheck = R"sql(-- name: InsertWelcomeCheck :exec
INSERT INTO welcome_checks (account_id, at, down_bps, rtt_ms, network, device) VALUES (?, ?, ?, ?, ?, ?))sql";

Status InsertWelcomeCheck(const Context& ctx, sqlitedb::DBTX& db, const InsertWelcomeCheckParams& p) {
  return sqlitedb::Exec(ctx, db, kInsertWelcomeCheck, {p.account_id, p.at, p.down_bps, p.rtt_ms, p.network, p.device});
}

// A keep of 0 deletes the account's whole history; a negative one deletes nothing, because SQLite
// reads a negative LIMIT as no limit.
constexpr std::string_view kTrimWelcomeChecks = R"sql(-- name: TrimWelcomeChecks :exec
DELETE FROM welcome_checks
WHERE account_id = ?1 AND id NOT IN (
  SELECT id FROM welcome_checks WHERE account_id = ?1 ORDER BY at DESC, id DESC LIMIT ?2))sql";

Status TrimWelcomeChecks(const Context& ctx, sqlitedb::DBTX& db, const TrimWelcomeChecksParams& p) {
  return sqlitedb::Exec(ctx, db, kTrimWelcomeChecks, {p.account_id, p.keep});
}

// The id breaks ties: of two rows at time 50 with ids 3 and 4, id 4 gets rank 1. The join leaves
// out measurements without an accounts row.
constexpr std::string_view kLatestWelcomeChecks = R"sql(-- name: LatestWelcomeChecks :many
SELECT w.account_id, w.at, w.down_bps, w.rtt_ms, w.network, w.device, a.display_name
FROM (
  SELECT *, row_number() OVER (PARTITION BY account_id ORDER BY at DESC, id DESC) AS rank
  FROM welcome_checks
) w
JOIN accounts a ON a.id = w.account_id
WHERE w.rank = 1
ORDER BY w.at DESC, w.id DESC
LIMIT 1000)sql";

Result<std::vector<LatestWelcomeChecksRow>> LatestWelcomeChecks(const Context& ctx, sqlitedb::DBTX& db) {
  return sqlitedb::QueryMany<LatestWelcomeChecksRow>(ctx, db, kLatestWelcomeChecks, {},
                                                     [](Rows& rows, LatestWelcomeChecksRow& r) {
                                                       return rows.Scan(r.account_id, r.at, r.down_bps, r.rtt_ms,
                                                                        r.network, r.device, r.display_name);
                                                     });
}

// Without a WHERE clause this empties the table for every account.
constexpr std::string_view kPurgeWelcomeChecks = R"sql(-- name: PurgeWelcomeChecks :exec
DELETE FROM welcome_checks)sql";

Status PurgeWelcomeChecks(const Context& ctx, sqlitedb::DBTX& db) {
  return sqlitedb::Exec(ctx, db, kPurgeWelcomeChecks, {});
}

}  // namespace quillmere::dbgen
