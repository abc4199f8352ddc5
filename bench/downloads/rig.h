// What the download benchmarks share: an administrator and a films library in a migrated
// database.
#pragma once

#include <string>

#include "../catalog/bench_util.h"
#include "platform/id/id.h"

namespace quillmere::bench {

// Inserts an administrator's account and then a movies library under ids the caller has chosen, so
// that its own rows and principals can refer to them. The text in who goes to Must with each
// insert, to tell the benchmarks apart.
inline void AddAdminAndFilms(sqlitedb::DB& db, const id::ID& owner, const id::ID& library, const char* who) {
  Context ctx;
  Must(sqlitedb::Exec(ctx, db.Writer(),
                      "INSERT INTO accounts (id, email, email_normalized, password_hash, role, display_name, "
                      "color, created_at, updated_at, password_changed_at) VALUES (?1, 'b@x', 'b@x', "
                      "'$argon2id$x', 'admin', 'B', '#000000', 0, 0, 0)",
                      {owner.Bytes()}),
       who);
  Must(sqlitedb::Exec(ctx, db.Writer(),
                      "INSERT INTO libraries (id, name, kind, created_at, updated_at) VALUES (?, 'Films', "
                      "'movies', 0, 0)",
                      {library.Bytes()}),
       who);
}

}  // namespace quillmere::bench
