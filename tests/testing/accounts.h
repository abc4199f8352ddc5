// Bare account and library rows, for tests of tables that refer to them.
#pragma once

#include <optional>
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

// A library row: shared (kind "movies") without an owner, else the owner's private library.
inline Status InsertLibrary(const Context& ctx, sqlitedb::DBTX& db, const sqlitedb::Bytes& id,
                            const std::optional<sqlitedb::Bytes>& owner, bool accepts_downloads) {
  return sqlitedb::Exec(ctx, db,
                        "INSERT INTO libraries (id, name, kind, owner_account_id, accepts_downloads, created_at, "
                        "updated_at) VALUES (?1, 'L' || hex(?1), ?2, ?3, ?4, 0, 0)",
                        {id, owner ? "private" : "movies", owner, accepts_downloads});
}

// A shared library of a kind, created at a given time (milliseconds).
inline Status InsertSharedLibrary(const Context& ctx, sqlitedb::DBTX& db, const sqlitedb::Bytes& id,
                                  const std::string& kind, int64_t created_at, bool accepts_downloads) {
  return sqlitedb::Exec(ctx, db,
                        "INSERT INTO libraries (id, name, kind, accepts_downloads, created_at, updated_at) "
                        "VALUES (?1, 'L' || hex(?1), ?2, ?3, ?4, 0)",
                        {id, kind, accepts_downloads, created_at});
}

}  // namespace quillmere::testing
