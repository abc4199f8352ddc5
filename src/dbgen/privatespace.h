// Named queries of the private space: the uploads in progress (private_uploads), and the two
// statements through which an account reads and deletes the media files of its own library.
#pragma once

#include <cstdint>
#include <optional>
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

// One row of private_photos.
struct PrivatePhoto {
  sqlitedb::Bytes id;
  sqlitedb::Bytes account_id;
  std::string file_name;
  std::string content_type;
  int64_t size_bytes = 0;
  int64_t width = 0;
  int64_t height = 0;
  std::optional<std::string> taken_at;
  std::optional<double> latitude;
  std::optional<double> longitude;
  std::string camera;
  int64_t orientation = 1;
  std::string sort_at;
  int64_t created_at = 0;
};
Status ScanPrivatePhoto(sqlitedb::Rows& rows, PrivatePhoto& p);
Status CreatePrivatePhoto(const Context& ctx, sqlitedb::DBTX& db, const PrivatePhoto& p);
Result<int64_t> CountPrivatePhotos(const Context& ctx, sqlitedb::DBTX& db, const sqlitedb::Bytes& account_id);
struct PrivatePhotosPageParams {
  sqlitedb::Bytes account_id;
  int64_t limit = 0;
  int64_t offset = 0;
};
// Newest first: by sort_at, then id, both descending.
Result<std::vector<PrivatePhoto>> PrivatePhotosPage(const Context& ctx, sqlitedb::DBTX& db,
                                                    const PrivatePhotosPageParams& p);
struct PrivatePhotoParams {
  sqlitedb::Bytes id;
  sqlitedb::Bytes account_id;
};
// kErrNoRows when the account has no such photo.
Result<PrivatePhoto> PrivatePhotoOfAccount(const Context& ctx, sqlitedb::DBTX& db, const PrivatePhotoParams& p);
// Deleting nothing is no failure.
Status DeletePrivatePhoto(const Context& ctx, sqlitedb::DBTX& db, const PrivatePhotoParams& p);

}  // namespace quillmere::dbgen
