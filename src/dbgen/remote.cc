/*
 * Looks up device names and keeps the grants in remote_grants. A grant is unique per device and
 * account, while granted_by decides who lists it and who can delete it, so the reads and the
 * deletion all filter on it.
 */
#include "dbgen/remote.h"

namespace quillmere::dbgen {

using sqlitedb::Rows;

constexpr std::string_view kRemoteDeviceName = R"sql(-- name: RemoteDeviceName :one
SELECT name FROM devices WHERE id = ?)sql";

Result<std::string> RemoteDeviceName(const Context& ctx, sqlitedb::DBTX& db, const sqlitedb::Bytes& device_id) {
  return sqlitedb::QueryOne<std::string>(ctx, db, kRemoteDeviceName, {device_id},
                                         [](Rows& rows, std::string& name) { return rows.Scan(name); });
}

constexpr std::string_view kRemoteGranted = R"sql(-- name: RemoteGranted :many
SELECT account_id FROM remote_grants WHERE device_id = ? AND granted_by = ?)sql";

Result<std::vector<sqlitedb::Bytes>> RemoteGranted(const Context& ctx, sqlitedb::DBTX& db,
                                                   const RemoteGrantedParams& p) {
  return sqlitedb::QueryMany<sqlitedb::Bytes>(ctx, db, kRemoteGranted, {p.device_id, p.granted_by},
                                              [](Rows& rows, sqlitedb::Bytes& id) { return rows.Scan(id); });
}

// The inner join leaves out a grant whose account has no accounts row, so this list can be shorter
// than that of RemoteGranted. The account id settles the order of grants made at the same time.
constexpr std::string_view kRemoteGrants = R"sql(-- name: RemoteGrants :many
SELECT g.account_id, a.display_name, g.created_at
FROM remote_grants g
JOIN accounts a ON a.id = g.account_id
WHERE g.device_id = ? AND g.granted_by = ?
ORDER BY g.created_at, g.account_id)sql";

Result<std::vector<RemoteGrantsRow>> RemoteGrants(const Context& ctx, sqlitedb::DBTX& db,
                                                  const RemoteGrantedParams& p) {
  return sqlitedb::QueryMany<RemoteGrantsRow>(ctx, db, kRemoteGrants, {p.device_id, p.granted_by},
                                              [](Rows& rows, RemoteGrantsRow& r) {
                                                return rows.Scan(r.account_id, r.display_name, r.created_at);
                                              });
}

// The conflict clause needs a unique key on exactly (device_id, account_id). If B allowed A on a
// device and C then allows A there too, the one row passes to C: RemoteGranted for B no longer
// returns A.
constexpr std::string_view kUpsertRemoteGrant = R"sql(-- name: UpsertRemoteGrant :exec
INSERT INTO remote_grants (device_id, account_id, granted_by, created_at) VALUES (?, ?, ?, ?)
ON CONFLICT (device_id, account_id) DO UPDATE SET granted_by = excluded.granted_by, created_at = excluded.created_at)sql";

Status UpsertRemoteGrant(const Context& ctx, sqlitedb::DBTX& db, const UpsertRemoteGrantParams& p) {
  return sqlitedb::Exec(ctx, db, kUpsertRemoteGrant, {p.device_id, p.account_id, p.granted_by, p.created_at});
}

// At most one row can match, so the count is 0 or 1; 0 also covers a grant that now belongs to
// another granted_by.
constexpr std::string_view kDeleteRemoteGrant = R"sql(-- name: DeleteRemoteGrant :execrows
DELETE FROM remote_grants WHERE device_id = ? AND account_id = ? AND granted_by = ?)sql";

Result<int64_t> DeleteRemoteGrant(const Context& ctx, sqlitedb::DBTX& db, const DeleteRemoteGrantParams& p) {
  return sqlitedb::ExecRows(ctx, db, kDeleteRemoteGrant, {p.device_id, p.account_id, p.granted_by});
}

}  // namespace quillmere::dbgen
