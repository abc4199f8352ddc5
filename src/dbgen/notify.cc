/*
 * Runs the SQL behind the notification inbox and the push targets. Each query is a constant beside
 * a function that binds values in placeholder order and hands the statement to sqlitedb; the reads
 * add a scan function that fills one record per row. The two push target reads share one SQL body
 * and differ only in the last condition joined to it, so the rule for which targets count as live
 * stands in one place.
 */
#include "dbgen/notify.h"

#include "dbgen/pieces.h"

namespace quillmere::dbgen {

using sqlitedb::Rows;

// Columns are read by position, so this order must match the SELECT list of kListNotifications.
Status ScanNotification(Rows& rows, Notification& n) {
  return rows.Scan(n.id, n.account_id, n.kind, n.params, n.dedupe_key, n.at);
}

// The conflict clause covers dedupe_key alone: a repeated key changes no row, while a breach of
// another constraint still comes back as an error.
constexpr std::string_view kInsertNotification = R"sql(-- name: InsertNotification :execrows
INSERT INTO notifications (id, account_id, kind, params, dedupe_key, at) VALUES (?, ?, ?, ?, ?, ?)
ON CONFLICT (dedupe_key) DO NOTHING)sql";

Result<int64_t> InsertNotification(const Context& ctx, sqlitedb::DBTX& db, const Notification& n) {
  return sqlitedb::ExecRows(ctx, db, kInsertNotification, {n.id, n.account_id, n.kind, n.params, n.dedupe_key, n.at});
}

// An equality test never matches NULL, so rows of no account need the OR arm that admin switches
// on. The limit keeps the newest rows: with ids 11, 12 and 13 after 10 and a limit of 2, the
// result is 13 and 12.
constexpr std::string_view kListNotifications = R"sql(-- name: ListNotifications :many
SELECT id, account_id, kind, params, dedupe_key, at FROM notifications
WHERE (account_id = ? OR (? AND account_id IS NULL)) AND id > ?
ORDER BY id DESC LIMIT ?)sql";

Result<std::vector<Notification>> ListNotifications(const Context& ctx, sqlitedb::DBTX& db,
                                                    const ListNotificationsParams& p) {
  return sqlitedb::QueryMany<Notification>(ctx, db, kListNotifications, {p.account_id, p.admin, p.after, p.limit},
                                           ScanNotification);
}

constexpr std::string_view kPurgeNotifications = R"sql(-- name: PurgeNotifications :execrows
DELETE FROM notifications WHERE at < ?)sql";

Result<int64_t> PurgeNotifications(const Context& ctx, sqlitedb::DBTX& db, int64_t before) {
  return sqlitedb::ExecRows(ctx, db, kPurgeNotifications, {before});
}

// The conflict key is the device, so registering it under another account moves the row there
// instead of adding a second.
constexpr std::string_view kUpsertPushTarget = R"sql(-- name: UpsertPushTarget :exec
INSERT INTO push_targets (device_id, account_id, handle, key_sealed, created_at) VALUES (?, ?, ?, ?, ?)
ON CONFLICT (device_id) DO UPDATE SET account_id = excluded.account_id, handle = excluded.handle,
key_sealed = excluded.key_sealed, created_at = excluded.created_at)sql";

Status UpsertPushTarget(const Context& ctx, sqlitedb::DBTX& db, const UpsertPushTargetParams& p) {
  return sqlitedb::Exec(ctx, db, kUpsertPushTarget, {p.device_id, p.account_id, p.handle, p.key_sealed, p.created_at});
}

constexpr std::string_view kDeletePushTarget = R"sql(-- name: DeletePushTarget :exec
DELETE FROM push_targets WHERE device_id = ?)sql";

Status DeletePushTarget(const Context& ctx, sqlitedb::DBTX& db, const sqlitedb::Bytes& device_id) {
  return sqlitedb::Exec(ctx, db, kDeletePushTarget, {device_id});
}

// The targets whose account is active and has a session on the target's device that is
// neither revoked nor past its absolute expiry.
constexpr std::string_view kLivePushTargets = R"sql(
SELECT t.device_id, t.account_id, t.handle, t.key_sealed FROM push_targets t JOIN accounts a ON a.id = t.account_id
WHERE a.state = 'active' AND EXISTS (SELECT 1 FROM account_sessions s WHERE s.account_id = t.account_id AND s.device_id = t.device_id
AND s.state <> 'revoked' AND s.absolute_expires_at > ?) AND )sql";
constexpr std::string_view kPushTargetsOfAccountHead = "-- name: PushTargetsOfAccount :many";
constexpr std::string_view kPushTargetsOfRoleHead = "-- name: PushTargetsOfRole :many";
// Each condition completes the AND that ends kLivePushTargets and holds the second placeholder,
// which is why both functions bind now first.
constexpr std::string_view kOfAccount = "t.account_id = ?";
constexpr std::string_view kOfRole = "a.role = ?";
constexpr std::string_view kPushTargetsOfAccount =
    Joined<kPushTargetsOfAccountHead, kLivePushTargets, kOfAccount>::kText;
constexpr std::string_view kPushTargetsOfRole = Joined<kPushTargetsOfRoleHead, kLivePushTargets, kOfRole>::kText;

Status ScanPushTarget(Rows& rows, PushTargetRow& t) { return rows.Scan(t.device_id, t.account_id, t.handle, t.key_sealed); }

// The expiry test is strict: a session that expires at 1000 no longer counts when now is 1000.
Result<std::vector<PushTargetRow>> PushTargetsOfAccount(const Context& ctx, sqlitedb::DBTX& db,
                                                        const PushTargetsOfAccountParams& p) {
  return sqlitedb::QueryMany<PushTargetRow>(ctx, db, kPushTargetsOfAccount, {p.now, p.account_id}, ScanPushTarget);
}

Result<std::vector<PushTargetRow>> PushTargetsOfRole(const Context& ctx, sqlitedb::DBTX& db,
                                                     const PushTargetsOfRoleParams& p) {
  return sqlitedb::QueryMany<PushTargetRow>(ctx, db, kPushTargetsOfRole, {p.now, p.role}, ScanPushTarget);
}

}  // namespace quillmere::dbgen
