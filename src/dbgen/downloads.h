// Named queries of the download manager: the download queue (downloads) and the linked debrid
// account (debrid_accounts).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "sqlitedb/conn.h"

namespace quillmere::dbgen {

// One downloads row, every column in table order.
struct DownloadRow {
  sqlitedb::Bytes id;
  sqlitedb::Bytes owner_id;
  sqlitedb::Bytes library_id;
  std::string name;
  std::string source_kind;
  sqlitedb::Bytes source_sealed;
  std::string route;
  std::string state;
  std::string remote_ref;
  std::optional<double> cached_ratio;
  std::optional<int64_t> bytes_total;
  int64_t bytes_done = 0;
  int64_t rate_bps = 0;
  std::string imported_as;
  int64_t import_done = 0;
  int64_t destination_auto = 0;
  std::string error_code;
  std::string error_message;
  int64_t created_at = 0;
  int64_t updated_at = 0;
  std::optional<int64_t> finished_at;
  int64_t tmdb_id = 0;
  std::string music_artist;
  std::string music_album;
};

// The columns an update writes; never the owner, the source, the route or the creation time.
struct UpdateDownloadParams {
  sqlitedb::Bytes library_id;
  int64_t destination_auto = 0;
  int64_t tmdb_id = 0;
  std::string music_artist;
  std::string music_album;
  std::string name;
  std::string state;
  std::string remote_ref;
  std::optional<double> cached_ratio;
  std::optional<int64_t> bytes_total;
  int64_t bytes_done = 0;
  int64_t rate_bps = 0;
  std::string imported_as;
  int64_t import_done = 0;
  std::string error_code;
  std::string error_message;
  int64_t updated_at = 0;
  std::optional<int64_t> finished_at;
  sqlitedb::Bytes id;
};

struct DebridAccountRow {
  std::string provider;
  std::string account;
  std::optional<sqlitedb::Bytes> token_sealed;
  std::optional<int64_t> premium_until;
  int64_t route_torrents = 1;
  int64_t route_hosters = 1;
  std::string error_code;
  std::string error_message;
  int64_t updated_at = 0;
};

Status InsertDownload(const Context& ctx, sqlitedb::DBTX& db, const DownloadRow& p);
Result<DownloadRow> GetDownload(const Context& ctx, sqlitedb::DBTX& db, const sqlitedb::Bytes& id);
// The 500 latest by creation time, latest first (the owner's index serves the owner's list).
Result<std::vector<DownloadRow>> ListDownloads(const Context& ctx, sqlitedb::DBTX& db);
Result<std::vector<DownloadRow>> ListOwnerDownloads(const Context& ctx, sqlitedb::DBTX& db,
                                                    const sqlitedb::Bytes& owner_id);
// Every row after (created_at, id), oldest first, at most limit: the pages of a listing of
// every row (the owner's index serves the owner's pages).
Result<std::vector<DownloadRow>> PageDownloads(const Context& ctx, sqlitedb::DBTX& db, int64_t after_created_at,
                                               const sqlitedb::Bytes& after_id, int64_t limit);
Result<std::vector<DownloadRow>> PageOwnerDownloads(const Context& ctx, sqlitedb::DBTX& db,
                                                    const sqlitedb::Bytes& owner_id, int64_t after_created_at,
                                                    const sqlitedb::Bytes& after_id, int64_t limit);
// The number of rows changed (0: no such download).
Result<int64_t> UpdateDownload(const Context& ctx, sqlitedb::DBTX& db, const UpdateDownloadParams& p);
Status DeleteDownload(const Context& ctx, sqlitedb::DBTX& db, const sqlitedb::Bytes& id);

Result<DebridAccountRow> GetDebridAccount(const Context& ctx, sqlitedb::DBTX& db, const std::string& provider);
// Inserts the provider's row or replaces every column but the provider.
Status PutDebridAccount(const Context& ctx, sqlitedb::DBTX& db, const DebridAccountRow& p);
Status DeleteDebridAccount(const Context& ctx, sqlitedb::DBTX& db, const std::string& provider);

}  // namespace quillmere::dbgen
