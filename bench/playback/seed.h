// One account, one film library with one file: the rows every playback session of the
// benchmarks points at (every id the zero id).
#pragma once

#include <string>

#include "bench/catalog/bench_util.h"

namespace quillmere::bench {

// Builds the chain from the top down, so that each row's parents are there before it: account,
// library and source first, then item, edition and version, and the file last. Each insert is a
// separate statement on the writer, and its result goes through Must under the caller's program
// name. Callers need a migrated database and run this before creating sessions.
inline void SeedOneFilm(sqlitedb::DB& db, const char* program) {
  Context ctx;
  auto exec = [&](const std::string& sql) { Must(sqlitedb::Exec(ctx, db.Writer(), sql, {}), program); };
  exec("INSERT INTO accounts (id, email, email_normalized, password_hash, role, display_name, color, created_at, "
       "updated_at, password_changed_at) VALUES (zeroblob(16), 'a@example.test', 'a@example.test', '$argon2id$b', "
       "'adult', 'A', '#000000', 0, 0, 0)");
  exec("INSERT INTO libraries (id, name, kind, created_at, updated_at) VALUES (zeroblob(16), 'Films', 'movies', 1, 1)");
  exec("INSERT INTO library_sources (id, library_id, root_path, state, state_since, created_at) "
       "VALUES (zeroblob(16), zeroblob(16), '/m', 'online', 1, 1)");
  // The film is its own root: id and root_id are both the zero id.
  exec("INSERT INTO media_items (id, library_id, kind, root_id, match_key, title, sort_title, match_state, added_at, "
       "created_at, updated_at) VALUES (zeroblob(16), zeroblob(16), 'movie', zeroblob(16), 'f', 'F', 'f', "
       "'unmatched', 1, 1, 1)");
  exec("INSERT INTO editions (id, item_id, label, created_at) VALUES (zeroblob(16), zeroblob(16), '', 1)");
  exec("INSERT INTO media_versions (id, edition_id, created_at) VALUES (zeroblob(16), zeroblob(16), 1)");
  // This row joins the two branches, source_id on the disk side and version_id on the catalog
  // side.
  exec("INSERT INTO media_files (id, source_id, rel_path, size_bytes, mtime, presence, presence_since, "
       "first_seen_at, last_seen_at, created_at, updated_at, version_id, identify_state) VALUES (zeroblob(16), "
       "zeroblob(16), 'f.mkv', 1, 1, 'present', 1, 1, 1, 1, 1, zeroblob(16), 'linked')");
}

}  // namespace quillmere::bench
