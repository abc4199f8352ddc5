#include "dbgen/libraries.h"

namespace quillmere::dbgen {

using sqlitedb::Bytes;
using sqlitedb::Rows;

// Libraries and sources.

Status ScanLibrary(Rows& rows, Library& l) {
  return rows.Scan(l.id, l.name, l.kind, l.owner_account_id, l.created_at, l.updated_at, l.accepts_downloads,
                   l.previews_enabled);
}

Status ScanLibrarySource(Rows& rows, LibrarySource& s) {
  return rows.Scan(s.id, s.library_id, s.root_path, s.state, s.state_since, s.state_detail, s.filesystem,
                   s.last_seen_online_at, s.last_full_scan_at, s.created_at);
}

constexpr std::string_view kGetLibrary = R"sql(-- name: GetLibrary :one
SELECT id, name, kind, owner_account_id, created_at, updated_at, accepts_downloads, previews_enabled
FROM libraries WHERE id = ?)sql";

Result<Library> GetLibrary(const Context& ctx, sqlitedb::DBTX& db, const Bytes& id) {
  return sqlitedb::QueryOne<Library>(ctx, db, kGetLibrary, {id}, ScanLibrary);
}

constexpr std::string_view kGetSource = R"sql(-- name: GetSource :one
SELECT id, library_id, root_path, state, state_since, state_detail, filesystem, last_seen_online_at,
  last_full_scan_at, created_at
FROM library_sources WHERE id = ?)sql";

Result<LibrarySource> GetSource(const Context& ctx, sqlitedb::DBTX& db, const Bytes& id) {
  return sqlitedb::QueryOne<LibrarySource>(ctx, db, kGetSource, {id}, ScanLibrarySource);
}

// Policy links.

constexpr std::string_view kListPolicyLibraries = R"sql(-- name: ListPolicyLibraries :many
SELECT library_id FROM policy_libraries WHERE account_id = ? ORDER BY library_id)sql";

Result<std::vector<Bytes>> ListPolicyLibraries(const Context& ctx, sqlitedb::DBTX& db, const Bytes& account_id) {
  return sqlitedb::QueryMany<Bytes>(ctx, db, kListPolicyLibraries, {account_id},
                                    [](Rows& rows, Bytes& id) { return rows.Scan(id); });
}

constexpr std::string_view kDeletePolicyLibraries = R"sql(-- name: DeletePolicyLibraries :exec
DELETE FROM policy_libraries WHERE account_id = ?)sql";

Status DeletePolicyLibraries(const Context& ctx, sqlitedb::DBTX& db, const Bytes& account_id) {
  return sqlitedb::Exec(ctx, db, kDeletePolicyLibraries, {account_id});
}

constexpr std::string_view kAddPolicyLibrary = R"sql(-- name: AddPolicyLibrary :exec
INSERT INTO policy_libraries (account_id, library_id)
SELECT ?1, id FROM libraries WHERE id = ?2 AND owner_account_id IS NULL)sql";

Status AddPolicyLibrary(const Context& ctx, sqlitedb::DBTX& db, const AddPolicyLibraryParams& p) {
  return sqlitedb::Exec(ctx, db, kAddPolicyLibrary, {p.account_id, p.library_id});
}

}  // namespace quillmere::dbgen
