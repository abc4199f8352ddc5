/*
 * Reads, creates and updates the single server_instance row, which every statement here addresses
 * by the literal id 1. CreateInstance has to come first: until then GetInstance finds no row and
 * TouchInstance matches none.
 */
#include "dbgen/instance.h"

namespace quillmere::dbgen {

using sqlitedb::Rows;

// The column order must stay that of the Scan call below, which fills the fields by position.
constexpr std::string_view kGetInstance = R"sql(-- name: GetInstance :one
SELECT instance_id, created_at, last_started_at, last_version FROM server_instance WHERE id = 1)sql";

Result<GetInstanceRow> GetInstance(const Context& ctx, sqlitedb::DBTX& db) {
  return sqlitedb::QueryOne<GetInstanceRow>(ctx, db, kGetInstance, {}, [](Rows& rows, GetInstanceRow& r) {
    return rows.Scan(r.instance_id, r.created_at, r.last_started_at, r.last_version);
  });
}

// The id is not bound, so the five columns take four values.
constexpr std::string_view kCreateInstance = R"sql(-- name: CreateInstance :exec
INSERT INTO server_instance (id, instance_id, created_at, last_started_at, last_version) VALUES (1, ?, ?, ?, ?))sql";

Status CreateInstance(const Context& ctx, sqlitedb::DBTX& db, const CreateInstanceParams& p) {
  return sqlitedb::Exec(ctx, db, kCreateInstance, {p.instance_id, p.created_at, p.last_started_at, p.last_version});
}

// Leaves instance_id and created_at as CreateInstance wrote them.
constexpr std::string_view kTouchInstance = R"sql(-- name: TouchInstance :exec
UPDATE server_instance SET last_started_at = ?, last_version = ? WHERE id = 1)sql";

Status TouchInstance(const Context& ctx, sqlitedb::DBTX& db, const TouchInstanceParams& p) {
  return sqlitedb::Exec(ctx, db, kTouchInstance, {p.last_started_at, p.last_version});
}

}  // namespace quillmere::dbgen
