/*
 * Keeps uploads and photos as database rows and translates between them and the types of the
 * private space. Ids are stored as bytes and times as Unix milliseconds, and the row converters
 * turn them back on the way out. Reads use the reader pool and writes run inside WithTx. A missing
 * row in a single lookup becomes the private space's own not-found error, while other database
 * errors pass through unchanged. File contents are not handled here: the service removes files
 * from disk before it asks for them to be marked.
 */
#include "privatespace/sqlstore/sqlstore.h"

#include "dbgen/privatespace.h"

namespace quillmere::privatespace::sqlstore {

namespace {

Result<id::ID> IDOf(const sqlitedb::Bytes& b) { return id::FromBytes(std::span<const uint8_t>(b)); }

// Stored bytes that don't form an id make the conversion return that error instead of a partly
// filled upload.
Result<Upload> FromRow(const dbgen::PrivateUpload& r) {
  return Upload{.id = TRY(IDOf(r.id)),
                .account = TRY(IDOf(r.account_id)),
                .filename = r.filename,
                .size = r.size_bytes,
                .created_at = FromUnixMilli(r.created_at),
                .updated_at = FromUnixMilli(r.updated_at)};
}

Result<std::vector<Upload>> FromRows(const std::vector<dbgen::PrivateUpload>& rows) {
  std::vector<Upload> out;
  out.reserve(rows.size());
  // One bad row fails the whole list. A shortened list would make the service's accounting reserve
  // too little.
  for (const dbgen::PrivateUpload& r : rows) out.push_back(TRY(FromRow(r)));
  return out;
}

Result<Photo> PhotoFromRow(const dbgen::PrivatePhoto& r) {
  Photo p{.id = TRY(IDOf(r.id)),
          .account = TRY(IDOf(r.account_id)),
          .file_name = r.file_name,
          .content_type = r.content_type,
          .size = r.size_bytes,
          .width = r.width,
          .height = r.height,
          .sort_at = r.sort_at,
          .created_at = FromUnixMilli(r.created_at)};
  // A missing capture time is NULL in the row and an empty string in memory; CreatePhoto does the
  // reverse.
  p.exif.taken_at = r.taken_at.value_or("");
  // A position needs both coordinates. A row with only one yields a photo without a position, and
  // CreatePhoto applies the same rule when writing.
  if (r.latitude && r.longitude) {
    p.exif.latitude = r.latitude;
    p.exif.longitude = r.longitude;
  }
  p.exif.camera = r.camera;
  p.exif.orientation = static_cast<int>(r.orientation);
  return p;
}

}  // namespace

std::shared_ptr<Store> New(sqlitedb::DB& db) { return std::make_shared<Store>(db); }

Status Store::CreateUpload(const Context& ctx, const Upload& u) {
  return db_.WithTx(ctx, [&](sqlitedb::Tx& tx) -> Status {
    return dbgen::CreatePrivateUpload(ctx, tx,
                                      {.id = u.id.Bytes(),
                                       .account_id = u.account.Bytes(),
                                       .filename = u.filename,
                                       .size_bytes = u.size,
                                       .created_at = UnixMilli(u.created_at),
                                       .updated_at = UnixMilli(u.updated_at)});
  });
}

// Looks up by id alone and doesn't compare accounts. Service::Own does that with the account in
// the returned upload, so callers acting for a user should go through it.
Result<Upload> Store::GetUpload(const Context& ctx, const id::ID& upload) {
  Result<dbgen::PrivateUpload> r = dbgen::PrivateUploadByID(ctx, db_.Reader(), upload.Bytes());
  if (!r) {
    if (Is(r.error(), sqlitedb::kErrNoRows)) return Fail(kErrNotFound);
    return Fail(r.error());
  }
  return FromRow(*r);
}

Result<std::vector<Upload>> Store::Uploads(const Context& ctx, const id::ID& account) {
  std::vector<dbgen::PrivateUpload> rows = TRY(dbgen::PrivateUploadsOfAccount(ctx, db_.Reader(), account.Bytes()));
  return FromRows(rows);
}

// Returns the uploads last updated before the given time. The service also uses it to list every
// upload, by passing a time about a hundred years ahead.
Result<std::vector<Upload>> Store::ExpiredUploads(const Context& ctx, Time before) {
  std::vector<dbgen::PrivateUpload> rows =
      TRY(dbgen::PrivateUploadsUpdatedBefore(ctx, db_.Reader(), UnixMilli(before)));
  return FromRows(rows);
}

Status Store::TouchUpload(const Context& ctx, const id::ID& upload, Time at) {
  return db_.WithTx(ctx, [&](sqlitedb::Tx& tx) -> Status {
    return dbgen::TouchPrivateUpload(ctx, tx, {.updated_at = UnixMilli(at), .id = upload.Bytes()});
  });
}

Status Store::DeleteUpload(const Context& ctx, const id::ID& upload) {
  return db_.WithTx(ctx, [&](sqlitedb::Tx& tx) -> Status { return dbgen::DeletePrivateUpload(ctx, tx, upload.Bytes()); });
}

// Each result carries its root folder beside the relative path, because the service opens that
// root and removes the file relative to it. An item without matching files gives an empty list,
// not an error; the service turns that into not found.
Result<std::vector<OwnFile>> Store::OwnFiles(const Context& ctx, const id::ID& account, const id::ID& item) {
  std::vector<dbgen::PrivateOwnFile> rows =
      TRY(dbgen::PrivateOwnFiles(ctx, db_.Reader(), {.account_id = account.Bytes(), .item_id = item.Bytes()}));
  std::vector<OwnFile> out;
  out.reserve(rows.size());
  for (const dbgen::PrivateOwnFile& r : rows) {
    out.push_back({.id = TRY(IDOf(r.id)), .rel_path = r.rel_path, .root = r.root_path});
  }
  return out;
}

Status Store::MarkDeleted(const Context& ctx, const std::vector<id::ID>& files, Time at) {
  // The ids are joined into one text parameter, so a single statement marks the whole list, and
  // the files of an item are marked together or not at all.
  std::string ids = id::HexList(files);
  return db_.WithTx(ctx, [&](sqlitedb::Tx& tx) -> Status {
    return dbgen::MarkPrivateFilesDeleted(ctx, tx, {.updated_at = UnixMilli(at), .ids = ids});
  });
}

Status Store::CreatePhoto(const Context& ctx, const Photo& p) {
  dbgen::PrivatePhoto r{.id = p.id.Bytes(),
                        .account_id = p.account.Bytes(),
                        .file_name = p.file_name,
                        .content_type = p.content_type,
                        .size_bytes = p.size,
                        .width = p.width,
                        .height = p.height,
                        .camera = p.exif.camera,
                        .orientation = p.exif.orientation,
                        .sort_at = p.sort_at,
                        .created_at = UnixMilli(p.created_at)};
  // Left unset, the field is stored as NULL, which PhotoFromRow reads back as an empty string.
  if (!p.exif.taken_at.empty()) r.taken_at = p.exif.taken_at;
  if (p.exif.latitude && p.exif.longitude) {
    r.latitude = p.exif.latitude;
    r.longitude = p.exif.longitude;
  }
  return db_.WithTx(ctx, [&](sqlitedb::Tx& tx) -> Status { return dbgen::CreatePrivatePhoto(ctx, tx, r); });
}

Result<std::pair<std::vector<Photo>, int64_t>> Store::Photos(const Context& ctx, const id::ID& account,
                                                             int64_t offset, int64_t limit) {
  // The total depends on the account alone, not on offset or limit, so a caller can tell how many
  // photos lie beyond the page it received.
  int64_t total = TRY(dbgen::CountPrivatePhotos(ctx, db_.Reader(), account.Bytes()));
  std::vector<dbgen::PrivatePhoto> rows = TRY(
      dbgen::PrivatePhotosPage(ctx, db_.Reader(), {.account_id = account.Bytes(), .limit = limit, .offset = offset}));
  std::vector<Photo> out;
  out.reserve(rows.size());
  for (const dbgen::PrivatePhoto& r : rows) out.push_back(TRY(PhotoFromRow(r)));
  return std::make_pair(std::move(out), total);
}

Result<Photo> Store::GetPhoto(const Context& ctx, const id::ID& account, const id::ID& photo) {
  // The account is part of the lookup, so another account's photo finds no row and ends as not
  // found, without the separate owner check that uploads need.
  Result<dbgen::PrivatePhoto> r =
      dbgen::PrivatePhotoOfAccount(ctx, db_.Reader(), {.id = photo.Bytes(), .account_id = account.Bytes()});
  if (!r) {
    if (Is(r.error(), sqlitedb::kErrNoRows)) return Fail(kErrNotFound);
    return Fail(r.error());
  }
  return PhotoFromRow(*r);
}

Status Store::DeletePhoto(const Context& ctx, const id::ID& account, const id::ID& photo) {
  return db_.WithTx(ctx, [&](sqlitedb::Tx& tx) -> Status {
    // The account goes into the statement beside the id, so the id alone is not what selects the
    // photo to delete. Only the row is handled here; a file on disk is not touched.
    return dbgen::DeletePrivatePhoto(ctx, tx, {.id = photo.Bytes(), .account_id = account.Bytes()});
  });
}

}  // namespace quillmere::privatespace::sqlstore
