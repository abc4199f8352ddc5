// Named queries of libraries and their sources; for now the policy links, the libraries
// that an account sees when its policy does not grant them all.
#pragma once

#include <vector>

#include "sqlitedb/conn.h"

namespace quillmere::dbgen {

struct AddPolicyLibraryParams {
  sqlitedb::Bytes account_id;
  sqlitedb::Bytes library_id;
};

// The account's library ids, ascending.
Result<std::vector<sqlitedb::Bytes>> ListPolicyLibraries(const Context& ctx, sqlitedb::DBTX& db,
                                                         const sqlitedb::Bytes& account_id);
Status DeletePolicyLibraries(const Context& ctx, sqlitedb::DBTX& db, const sqlitedb::Bytes& account_id);
// Adds the pair only when the library exists and is shared; otherwise nothing, no error.
Status AddPolicyLibrary(const Context& ctx, sqlitedb::DBTX& db, const AddPolicyLibraryParams& p);

}  // namespace quillmere::dbgen
