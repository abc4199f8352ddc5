// A bare account row, for tests of tables that refer to accounts.
#pragma once

#include <string>

#include "base/format.h"
#include "sqlitedb/conn.h"

namespace quillmere::testing {

inline Status InsertAccount(const Context& ctx, sqlitedb::DBTX& db, const sqlitedb::Bytes& id, std::string role = "adult") {
  std::string email = Sprintf("a%x@example.test", std::string(id.begin(), id.end()));
  return sqlitedb::Exec(ctx, db,
                        "INSERT INTO accounts (id, email, email_normalized, password_hash, role, display_name, color, "
                        "created_at, updated_at, password_changed_at) "
                        "VALUES (?1, ?2, ?2, '$argon2id$test', ?3, 'Test', '#000000', 0, 0, 0)",
                        {id, email, role});
}

}  // namespace quillmere::testing
