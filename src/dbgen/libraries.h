// Named queries of libraries and their sources; for now the two rows by id (the source a
// job names, with its library) and the policy links, the libraries that an account sees
// when its policy does not grant them all.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "sqlitedb/conn.h"

namespace quillmere::dbgen {

// A row of libraries.
struct Library {
  sqlitedb::Bytes id;
  std::string name;
  std::string kind;  // "movies", "series", "music", "personal", "private"
  std::optional<sqlitedb::Bytes> owner_account_id;  // none: a shared library
  int64_t created_at = 0;
  int64_t updated_at = 0;
  bool accepts_downloads = false;
  bool previews_enabled = false;
};
Status ScanLibrary(sqlitedb::Rows& rows, Library& l);

// A row of library_sources.
struct LibrarySource {
  sqlitedb::Bytes id;
  sqlitedb::Bytes library_id;
  std::string root_path;
  std::string state;  // "online", "unavailable", "permission_denied", "io_error"
  int64_t state_since = 0;
  std::string state_detail;
  std::string filesystem;
  std::optional<int64_t> last_seen_online_at;
  std::optional<int64_t> last_full_scan_at;
  int64_t created_at = 0;
};
Status ScanLibrarySource(sqlitedb::Rows& rows, LibrarySource& s);

// The library with that id, shared or private.
Result<Library> GetLibrary(const Context& ctx, sqlitedb::DBTX& db, const sqlitedb::Bytes& id);
// The source with that id.
Result<LibrarySource> GetSource(const Context& ctx, sqlitedb::DBTX& db, const sqlitedb::Bytes& id);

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
