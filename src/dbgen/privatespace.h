// Named queries of the private space: the uploads in progress (private_uploads), and the two
// statements through which an account reads and deletes the media files of its own library.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sqlitedb/conn.h"

namespace quillmere::dbgen {

// One row of private_uploads.
struct PrivateUpload {
  sqlitedb::Bytes id;
  sqlitedb::Bytes account_id;
  std::string filename;
  int64_t size_bytes = 0;
  int64_t created_at = 0;
  int64_t updated_at = 0;
};
Status ScanPrivateUpload(sqlitedb::Rows& rows, PrivateUpload& u);

Status CreatePrivateUpload(const Context& ctx, sqlitedb::DBTX& db, const PrivateUpload& u);
// kErrNoRows when there is no such upload.
Result<PrivateUpload> PrivateUploadByID(const Context& ctx, sqlitedb::DBTX& db, const sqlitedb::Bytes& id);
// The account's uploads, oldest first (equal times by id).
Result<std::vector<PrivateUpload>> PrivateUploadsOfAccount(const Context& ctx, sqlitedb::DBTX& db,
                                                           const sqlitedb::Bytes& account_id);
// Every upload last written strictly before the time (Unix milliseconds), in no order.
Result<std::vector<PrivateUpload>> PrivateUploadsUpdatedBefore(const Context& ctx, sqlitedb::DBTX& db,
                                                               int64_t before);
struct TouchPrivateUploadParams {
  int64_t updated_at = 0;
  sqlitedb::Bytes id;
};
Status TouchPrivateUpload(const Context& ctx, sqlitedb::DBTX& db, const TouchPrivateUploadParams& p);
// No row to delete is no failure.
Status DeletePrivateUpload(const Context& ctx, sqlitedb::DBTX& db, const sqlitedb::Bytes& id);

// A live media file of an item (or of an item under it) in a library the account owns.
struct PrivateOwnFile {
  sqlitedb::Bytes id;
  std::string rel_path;
  std::string root_path;
};
struct PrivateOwnFilesParams {
  sqlitedb::Bytes account_id;
  sqlitedb::Bytes item_id;
};
Result<std::vector<PrivateOwnFile>> PrivateOwnFiles(const Context& ctx, sqlitedb::DBTX& db,
                                                    const PrivateOwnFilesParams& p);

struct MarkPrivateFilesDeletedParams {
  int64_t updated_at = 0;
  std::string ids;  // id::HexList of the media files
};
// Only presence and updated_at change.
Status MarkPrivateFilesDeleted(const Context& ctx, sqlitedb::DBTX& db, const MarkPrivateFilesDeletedParams& p);

}  // namespace quillmere::dbgen
