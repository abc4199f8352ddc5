// Named queries of libraries, their sources, the policy links (the libraries that an
// account sees when its policy does not grant them all) and the per-library statistics of
// the libraries screen. Statements that list or count libraries in general take the shared
// ones only (owner null); a private library is reached by its id or by its owner.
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
  std::string state;
  int64_t state_since = 0;
  std::string state_detail;
  std::string filesystem;
  std::optional<int64_t> last_seen_online_at;
  std::optional<int64_t> last_full_scan_at;
  int64_t created_at = 0;
};
Status ScanLibrarySource(sqlitedb::Rows& rows, LibrarySource& s);

struct CreateLibraryParams {
  sqlitedb::Bytes id;
  std::string name;
  std::string kind;
  std::optional<sqlitedb::Bytes> owner_account_id;
  int64_t created_at = 0;
  int64_t updated_at = 0;
};

struct CreateSourceParams {
  sqlitedb::Bytes id;
  sqlitedb::Bytes library_id;
  std::string root_path;
  std::string state;
  int64_t state_since = 0;
  std::string state_detail;
  std::string filesystem;
  std::optional<int64_t> last_seen_online_at;
  int64_t created_at = 0;
};

struct UpdateSourceStateParams {
  std::string state;
  int64_t state_since = 0;
  std::string state_detail;
  std::string filesystem;
  std::optional<int64_t> last_seen_online_at;  // none keeps the stored value
  sqlitedb::Bytes id;
};

struct DeleteSourceParams {
  sqlitedb::Bytes id;
  sqlitedb::Bytes library_id;
};

struct RenameLibraryParams {
  std::string name;
  int64_t updated_at = 0;
  sqlitedb::Bytes id;
};

struct SetLibraryAcceptsDownloadsParams {
  bool accepts_downloads = false;
  int64_t updated_at = 0;
  sqlitedb::Bytes id;
};

struct SetLibraryPreviewsParams {
  bool previews_enabled = false;
  int64_t updated_at = 0;
  sqlitedb::Bytes id;
};

struct AddPolicyLibraryParams {
  sqlitedb::Bytes account_id;
  sqlitedb::Bytes library_id;
};

struct LibraryFileStatsRow {
  sqlitedb::Bytes library_id;
  int64_t files = 0;
  int64_t bytes = 0;
};

struct LibraryLastScansRow {
  sqlitedb::Bytes library_id;
  int64_t finished_at = 0;
};

struct LibraryItemCountsRow {
  sqlitedb::Bytes library_id;
  int64_t items = 0;
  int64_t pending = 0;
};

// Libraries.

// Shared (owner none) or private; the switches take the table's defaults.
Status CreateLibrary(const Context& ctx, sqlitedb::DBTX& db, const CreateLibraryParams& p);
Result<Library> GetLibrary(const Context& ctx, sqlitedb::DBTX& db, const sqlitedb::Bytes& id);
// The account's private library.
Result<Library> GetPrivateLibrary(const Context& ctx, sqlitedb::DBTX& db, const sqlitedb::Bytes& account_id);
// Every shared library, by lower(name) (ASCII folding, byte order), then id.
Result<std::vector<Library>> ListLibraries(const Context& ctx, sqlitedb::DBTX& db);
// How many shared libraries have one of the ids (a repeated id counts once; an empty list 0).
Result<int64_t> CountLibrariesByIDs(const Context& ctx, sqlitedb::DBTX& db, const std::vector<sqlitedb::Bytes>& ids);
Result<int64_t> RenameLibrary(const Context& ctx, sqlitedb::DBTX& db, const RenameLibraryParams& p);
Result<int64_t> SetLibraryAcceptsDownloads(const Context& ctx, sqlitedb::DBTX& db,
                                           const SetLibraryAcceptsDownloadsParams& p);
Result<int64_t> SetLibraryPreviews(const Context& ctx, sqlitedb::DBTX& db, const SetLibraryPreviewsParams& p);
Result<int64_t> DeleteLibrary(const Context& ctx, sqlitedb::DBTX& db, const sqlitedb::Bytes& id);

// The rows a library's removal must delete itself, before DeleteLibrary: the full-text
// tables have no foreign key, so a work's word and trigram rows and its search key go
// first; files are deleted here too rather than through the sources' cascade.
Status DeleteLibraryWords(const Context& ctx, sqlitedb::DBTX& db, const sqlitedb::Bytes& library_id);
Status DeleteLibraryTrigrams(const Context& ctx, sqlitedb::DBTX& db, const sqlitedb::Bytes& library_id);
Status DeleteLibrarySearchKeys(const Context& ctx, sqlitedb::DBTX& db, const sqlitedb::Bytes& library_id);
Status DeleteLibraryFiles(const Context& ctx, sqlitedb::DBTX& db, const sqlitedb::Bytes& library_id);

// Sources.

// A new source has had no full scan.
Status CreateSource(const Context& ctx, sqlitedb::DBTX& db, const CreateSourceParams& p);
Result<LibrarySource> GetSource(const Context& ctx, sqlitedb::DBTX& db, const sqlitedb::Bytes& id);
// The sources of one library, by root path.
Result<std::vector<LibrarySource>> ListLibrarySources(const Context& ctx, sqlitedb::DBTX& db,
                                                      const sqlitedb::Bytes& library_id);
// Every source of every library (shared and private), by library, then root path.
Result<std::vector<LibrarySource>> ListSources(const Context& ctx, sqlitedb::DBTX& db);
Status UpdateSourceState(const Context& ctx, sqlitedb::DBTX& db, const UpdateSourceStateParams& p);
// Deletes the source only when it belongs to that library.
Result<int64_t> DeleteSource(const Context& ctx, sqlitedb::DBTX& db, const DeleteSourceParams& p);

// Policy links.

// The account's library ids, ascending.
Result<std::vector<sqlitedb::Bytes>> ListPolicyLibraries(const Context& ctx, sqlitedb::DBTX& db,
                                                         const sqlitedb::Bytes& account_id);
Status DeletePolicyLibraries(const Context& ctx, sqlitedb::DBTX& db, const sqlitedb::Bytes& account_id);
// Adds the pair only when the library exists and is shared; otherwise nothing, no error.
Status AddPolicyLibrary(const Context& ctx, sqlitedb::DBTX& db, const AddPolicyLibraryParams& p);

// Statistics of the libraries screen.

// Per library with present files: their number and total size.
Result<std::vector<LibraryFileStatsRow>> LibraryFileStats(const Context& ctx, sqlitedb::DBTX& db);
// Per library with a completed scan run: the latest end of one.
Result<std::vector<LibraryLastScansRow>> LibraryLastScans(const Context& ctx, sqlitedb::DBTX& db);
// Per library: top-level items within the age limit (99 or more: no limit; below, unrated
// items are left out) that still have a file neither missing nor deleted, and how many of
// them wait for a review.
Result<std::vector<LibraryItemCountsRow>> LibraryItemCounts(const Context& ctx, sqlitedb::DBTX& db,
                                                            int64_t age_limit);

}  // namespace quillmere::dbgen
