// Named queries of offline copies (offline_copies): one row per copy an account keeps on a
// device, unique per account, media file and quality; and the reads of the positions watched
// offline (the writes go through UpsertProgress and InsertWatchHistory of dbgen/progress.h).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sqlitedb/conn.h"

namespace quillmere::dbgen {

// One row of offline_copies.
struct OfflineCopy {
  sqlitedb::Bytes id;
  sqlitedb::Bytes account_id;
  sqlitedb::Bytes item_id;
  sqlitedb::Bytes file_id;
  sqlitedb::Bytes version_id;
  std::string mode;     // "original" or "converted"
  std::string quality;  // "original", "high", "medium" or "low"
  std::string state;    // "preparing", "ready" or "failed"
  std::optional<sqlitedb::Bytes> job_id;
  int64_t size_bytes = 0;
  std::string error;
  int64_t created_at = 0;
  std::optional<int64_t> ready_at;
};
Status ScanOfflineCopy(sqlitedb::Rows& rows, OfflineCopy& c);

struct OfflineCopyOnceParams {
  sqlitedb::Bytes account_id;
  sqlitedb::Bytes file_id;
  std::string quality;
};
// The account's copy of the file at the quality (kErrNoRows when none).
Result<OfflineCopy> OfflineCopyOnce(const Context& ctx, sqlitedb::DBTX& db, const OfflineCopyOnceParams& p);

// The row as given; job_id NULL and error '' whatever the record holds.
Status InsertOfflineCopy(const Context& ctx, sqlitedb::DBTX& db, const OfflineCopy& c);

Status DeleteOfflineCopy(const Context& ctx, sqlitedb::DBTX& db, const sqlitedb::Bytes& id);

struct DeleteOfflineCopyOfAccountParams {
  sqlitedb::Bytes id;
  sqlitedb::Bytes account_id;
};
// Deletes the copy only when it is the account's.
Status DeleteOfflineCopyOfAccount(const Context& ctx, sqlitedb::DBTX& db, const DeleteOfflineCopyOfAccountParams& p);

// Every copy of the account, whatever its state.
Result<int64_t> CountOfflineCopies(const Context& ctx, sqlitedb::DBTX& db, const sqlitedb::Bytes& account_id);

Result<int64_t> OfflineCopyCount(const Context& ctx, sqlitedb::DBTX& db, const sqlitedb::Bytes& id);

struct OfflineCopyOfAccountParams {
  sqlitedb::Bytes id;
  sqlitedb::Bytes account_id;
};
// The copy when it is the account's (kErrNoRows otherwise).
Result<OfflineCopy> OfflineCopyOfAccount(const Context& ctx, sqlitedb::DBTX& db, const OfflineCopyOfAccountParams& p);

// The ids of every copy of every account.
Result<std::vector<sqlitedb::Bytes>> OfflineCopyIDs(const Context& ctx, sqlitedb::DBTX& db);

// The account's copies, newest first.
Result<std::vector<OfflineCopy>> OfflineCopiesOfAccount(const Context& ctx, sqlitedb::DBTX& db,
                                                        const sqlitedb::Bytes& account_id);

struct MarkOfflineCopyFailedParams {
  std::string error;
  sqlitedb::Bytes id;
};
Status MarkOfflineCopyFailed(const Context& ctx, sqlitedb::DBTX& db, const MarkOfflineCopyFailedParams& p);

struct MarkOfflineCopyReadyParams {
  int64_t size_bytes = 0;
  int64_t ready_at = 0;
  sqlitedb::Bytes id;
};
// Ready with its size and time; the error word is cleared.
Status MarkOfflineCopyReady(const Context& ctx, sqlitedb::DBTX& db, const MarkOfflineCopyReadyParams& p);

struct SetOfflineCopyJobParams {
  sqlitedb::Bytes job_id;
  sqlitedb::Bytes id;
};
Status SetOfflineCopyJob(const Context& ctx, sqlitedb::DBTX& db, const SetOfflineCopyJobParams& p);

struct OfflineCopiesOfItemParams {
  sqlitedb::Bytes account_id;
  sqlitedb::Bytes item_id;
};
// How many copies of the item the account keeps.
Result<int64_t> OfflineCopiesOfItem(const Context& ctx, sqlitedb::DBTX& db, const OfflineCopiesOfItemParams& p);
// The version of the account's newest copy of the item (kErrNoRows when none).
Result<sqlitedb::Bytes> NewestOfflineVersion(const Context& ctx, sqlitedb::DBTX& db, const OfflineCopiesOfItemParams& p);

// Copies still preparing that nothing will finish: their job ended (succeeded, failed,
// cancelled or dead-lettered) or is gone, or they never got one and were asked before
// created_before (ms).
Result<std::vector<sqlitedb::Bytes>> OfflineCopiesAbandoned(const Context& ctx, sqlitedb::DBTX& db,
                                                           int64_t created_before);

}  // namespace quillmere::dbgen
