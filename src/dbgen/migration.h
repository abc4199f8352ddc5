// Named queries of the watch-state import: what the local catalogue offers the matcher
// (the folders of the shared libraries, their files with the film or episode they hold, the
// provider ids of films and series, the episodes by series and numbers), the active
// accounts, and the three writes of an imported state (progress, history, list), each
// reporting whether it changed a row.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sqlitedb/conn.h"

namespace quillmere::dbgen {

// A source folder of a shared library of films, series or personal videos.
struct MigrationRootsRow {
  sqlitedb::Bytes id;
  std::string root_path;
};
Result<std::vector<MigrationRootsRow>> MigrationRoots(const Context& ctx, sqlitedb::DBTX& db);

// A file not deleted whose version belongs to a film or an episode of a shared library.
struct MigrationFilesRow {
  sqlitedb::Bytes source_id;
  std::string rel_path;
  int64_t size_bytes = 0;
  sqlitedb::Bytes item_id;
  sqlitedb::Bytes root_id;
};
Result<std::vector<MigrationFilesRow>> MigrationFiles(const Context& ctx, sqlitedb::DBTX& db);

// A provider id of a film or a series of a shared library.
struct MigrationExternalIDsRow {
  std::string provider;
  std::string external_id;
  std::string kind;
  sqlitedb::Bytes item_id;
};
Result<std::vector<MigrationExternalIDsRow>> MigrationExternalIDs(const Context& ctx, sqlitedb::DBTX& db);

// Every episode with its series (root), its season's number and its own number.
struct MigrationEpisodesRow {
  sqlitedb::Bytes series_id;
  int64_t season = 0;
  int64_t episode = 0;
  sqlitedb::Bytes item_id;
};
Result<std::vector<MigrationEpisodesRow>> MigrationEpisodes(const Context& ctx, sqlitedb::DBTX& db);

// The active accounts by display name.
struct MigrationAccountsRow {
  sqlitedb::Bytes id;
  std::string display_name;
  std::string email;
};
Result<std::vector<MigrationAccountsRow>> MigrationAccounts(const Context& ctx, sqlitedb::DBTX& db);

struct ImportProgressParams {
  sqlitedb::Bytes account_id;
  sqlitedb::Bytes item_id;
  int64_t position_ms = 0;
  int64_t duration_ms = 0;
  bool completed = false;
  int64_t client_event_at = 0;
  int64_t updated_at = 0;
};
// Inserts the account's progress on the item; an existing row takes the new values only when
// the imported client_event_at is strictly later than its own (last_version_id is never
// written). 1 when a row was inserted or changed, else 0.
Result<int64_t> ImportProgress(const Context& ctx, sqlitedb::DBTX& db, const ImportProgressParams& p);

struct ImportWatchHistoryParams {
  sqlitedb::Bytes id;
  sqlitedb::Bytes account_id;
  sqlitedb::Bytes item_id;
  int64_t watched_at = 0;
};
// Inserts one viewing unless the account already has one of the item at that very time.
Result<int64_t> ImportWatchHistory(const Context& ctx, sqlitedb::DBTX& db, const ImportWatchHistoryParams& p);

struct ImportListEntryParams {
  sqlitedb::Bytes account_id;
  sqlitedb::Bytes item_id;
  int64_t added_at = 0;
};
// Adds the work to the account's list; a work already listed is left as it is.
Result<int64_t> ImportListEntry(const Context& ctx, sqlitedb::DBTX& db, const ImportListEntryParams& p);

}  // namespace quillmere::dbgen
