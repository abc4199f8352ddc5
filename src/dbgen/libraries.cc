#include "dbgen/libraries.h"

namespace quillmere::dbgen {

using sqlitedb::Bytes;
using sqlitedb::Rows;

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
