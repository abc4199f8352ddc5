// The private space: every account whose policy grants it a quota keeps its own videos and
// songs on the server. Files arrive only through resumable uploads (announce a name and a
// size, append the bytes in as many requests as needed, each starting where the stored data
// ends); a finished file that proves to be media moves into the account's folder, which is
// the single source of the account's private library, and a scan makes it a title that only
// its owner sees.
//
// On disk, under Dir: ".incoming/<upload id in 32 hex digits>.part" for the data of each
// unfinished upload (its size is the upload's offset: nothing else records it), and one
// folder per account, named by the account id in 32 hex digits. The service keeps in memory
// only the uploads being written at this moment.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/http/http.h"
#include "base/result.h"
#include "base/slots.h"
#include "base/time.h"
#include "identity/identity.h"
#include "library/library.h"
#include "mediaanalysis/mediaanalysis.h"
#include "platform/id/id.h"
#include "platform/logging/logger.h"
#include "privatespace/exif/exif.h"
#include "storage/file.h"

namespace quillmere::privatespace {

inline constexpr std::string_view kUploadPrefix = "upl";
inline constexpr std::string_view kPhotoPrefix = "pho";
// At most this many unfinished uploads per account.
inline constexpr int kMaxUploads = 8;
// A picture announces at most this size.
inline constexpr int64_t kMaxPhotoBytes = int64_t{256} << 20;
// What stays free on the disk of Dir unless set otherwise: 5 GiB.
inline constexpr int64_t kDefaultMinFree = int64_t{5} << 30;
// The free space is asked again each time this much more is about to be written.
inline constexpr int64_t kRoomCheckEvery = int64_t{64} << 20;
// Uploads without a byte for this long are purged.
inline constexpr Duration kAbandonedAfter = hours(24 * 7);
// A picture above this many pixels is refused.
inline constexpr int64_t kMaxPhotoPixels = 150'000'000;
// The thumbnail widths, the first being the default.
inline constexpr int kThumbWidths[] = {320, 1280};

// The package's coded refusals (privatespace.Error), matched with Is.
extern const Error kErrValidation;            // validation_failed 422
extern const Error kErrPhotoTooLarge;         // photo_too_large 413
extern const Error kErrUnsupportedMediaType;  // unsupported_media_type 415
extern const Error kErrDisabled;              // private_library_disabled 403
extern const Error kErrTooManyUploads;        // too_many_uploads 429
extern const Error kErrQuotaExceeded;         // quota_exceeded 507
extern const Error kErrStorageFull;           // storage_full 507
extern const Error kErrNotFound;              // not_found 404
extern const Error kErrUploadBusy;            // upload_busy 409
extern const Error kErrOffsetMismatch;        // upload_offset_mismatch 409
extern const Error kErrUploadTooLong;         // upload_too_long 413
extern const Error kErrNotMedia;              // not_media 422
extern const Error kErrConfirmationRequired;  // confirmation_required 428
extern const Error kErrBadCursor;             // validation_failed 400 "cursor: invalid"
extern const Error kErrBadWidth;              // validation_failed 422 "width: 320 or 1280"
extern const Error kErrThumbnailUnavailable;  // thumbnail_unavailable 404

// One upload in progress (a row of private_uploads).
struct Upload {
  id::ID id;
  id::ID account;
  std::string filename;  // already made safe
  int64_t size = 0;      // announced bytes, above 0
  Time created_at{};
  Time updated_at{};  // the last append that wrote bytes (or the announcement)
};

// Where an upload stands, as the apps see it.
struct UploadState {
  std::string id;  // "upl_..."
  std::string filename;
  int64_t size = 0;
  int64_t offset = 0;
  Time updated_at{};
};
nlohmann::ordered_json ToJSON(const UploadState& s);

// An account's space.
struct Space {
  std::optional<std::string> library_id;  // "lib_...", absent while the account has none
  int64_t quota = 0;
  int64_t used = 0;
  int64_t reserved = 0;
  std::vector<UploadState> uploads;  // oldest first
};
nlohmann::ordered_json ToJSON(const Space& s);

// One stored photo (a row of private_photos).
struct Photo {
  id::ID id;
  id::ID account;
  std::string file_name;     // inside the account's photo folder
  std::string content_type;  // image/jpeg, image/png, image/gif, image/webp or image/heic
  int64_t size = 0;
  int64_t width = 0, height = 0;  // 0 when not measured
  exif::Exif exif;                // orientation 1 to 8
  std::string sort_at;            // taken_at, else created_at in the same form
  Time created_at{};
};
nlohmann::ordered_json ToJSON(const Photo& p);

struct PhotoPage {
  std::vector<Photo> items;
  int64_t total = 0;
  std::optional<std::string> next_cursor;
};
nlohmann::ordered_json ToJSON(const PhotoPage& p);

// An open picture or thumbnail with what its answer needs; the caller closes the file.
struct OpenedPhoto {
  storage::File file;
  std::string content_type;
  Time modified{};
  std::string etag;
};

// A live media file of the account's private library.
struct OwnFile {
  id::ID id;
  std::string rel_path;  // inside root, '/'-separated
  std::string root;      // the source folder
};

// The persistence the service needs (privatespace/sqlstore over the database).
class Store {
 public:
  virtual ~Store() = default;
  virtual Status CreateUpload(const Context& ctx, const Upload& u) = 0;
  // kErrNotFound when there is no such row.
  virtual Result<Upload> GetUpload(const Context& ctx, const id::ID& upload) = 0;
  // The account's uploads, oldest first.
  virtual Result<std::vector<Upload>> Uploads(const Context& ctx, const id::ID& account) = 0;
  // Every upload last written strictly before the time.
  virtual Result<std::vector<Upload>> ExpiredUploads(const Context& ctx, Time before) = 0;
  virtual Status TouchUpload(const Context& ctx, const id::ID& upload, Time at) = 0;
  virtual Status DeleteUpload(const Context& ctx, const id::ID& upload) = 0;
  // The live files of the item and of the items whose root it is, in libraries the account
  // owns.
  virtual Result<std::vector<OwnFile>> OwnFiles(const Context& ctx, const id::ID& account, const id::ID& item) = 0;
  virtual Status MarkDeleted(const Context& ctx, const std::vector<id::ID>& files, Time at) = 0;
  // Photos.
  virtual Status CreatePhoto(const Context& ctx, const Photo& p) = 0;
  // One page newest first, and the account's number of photos.
  virtual Result<std::pair<std::vector<Photo>, int64_t>> Photos(const Context& ctx, const id::ID& account,
                                                                int64_t offset, int64_t limit) = 0;
  // kErrNotFound when the account has no such photo.
  virtual Result<privatespace::Photo> GetPhoto(const Context& ctx, const id::ID& account, const id::ID& photo) = 0;
  virtual Status DeletePhoto(const Context& ctx, const id::ID& account, const id::ID& photo) = 0;
};

// What the service needs of the library service (LibrariesOf gives it).
class Libraries {
 public:
  virtual ~Libraries() = default;
  // The account's private library and its source, made over root the first time.
  virtual Result<std::pair<library::Library, library::Source>> EnsurePrivate(const Context& ctx,
                                                                             const id::ID& account,
                                                                             const std::string& root) = 0;
  virtual Result<library::Service::Private> PrivateOf(const Context& ctx, const id::ID& account) = 0;
  virtual Status DeletePrivate(const Context& ctx, const id::ID& account) = 0;
  virtual void ScanPrivate(const Context& ctx, const library::Source& s) = 0;
  virtual void CatalogChanged(const id::ID& library) = 0;
};
std::shared_ptr<Libraries> LibrariesOf(std::shared_ptr<library::Service> svc);

// Makes a JPEG at most width pixels wide of the picture name in folder.
using ThumbnailMaker =
    std::function<Result<std::string>(const Context& ctx, const std::string& folder, const std::string& name, int width)>;

struct Options {
  std::string dir;           // root folder of the private spaces (required)
  int64_t min_free = 0;      // 0 or less: kDefaultMinFree
  int64_t max_total = 0;     // cap of everything under dir, reservations included; 0 or less: none
  std::string thumb_dir;     // photo thumbnails, one folder per account; empty: none
  // The engine's thumbnails; a failure that is transcoding::kErrUnreadable (not IsUnopened)
  // is a verdict about the picture. None: no thumbnails.
  ThumbnailMaker make_thumbnail;
  // HEIC pictures, which the engine cannot read: their displayed size (the prober's errors)
  // and their thumbnails (the maker's). None: they are measured and thumbnailed like the rest.
  struct {
    std::function<Result<std::pair<int64_t, int64_t>>(const Context& ctx, const std::string& folder,
                                                      const std::string& name)>
        size;
    ThumbnailMaker thumbnail;
  } heif;
  std::shared_ptr<mediaanalysis::Prober> prober;  // none: every finished file counts as media
  std::function<bool(std::string_view name)> is_media;  // none: every name is accepted
  // Free bytes of the filesystem holding a path; none when it cannot tell (default:
  // storage::FreeBytes).
  std::function<std::optional<int64_t>(std::string_view path)> free;
  std::function<Time()> now;  // default: the system clock
  logging::Logger logger;
};

// The thumbnail slots (base/slots.h).
using Slots = quillmere::Slots;

class Service {
 public:
  // Makes dir/.incoming (0700, with its parents); "private space: %w" when it cannot.
  static Result<std::shared_ptr<Service>> New(std::shared_ptr<Store> store, std::shared_ptr<Libraries> libs,
                                              Options o);

  // The space of the caller's account (answers also without a quota).
  Result<Space> SpaceOf(const Context& ctx, const identity::Principal& p);
  // Announces an upload; the checks and the insert run under one lock, so that two
  // announcements never share the last room.
  Result<UploadState> Create(const Context& ctx, const identity::Principal& p, std::string_view filename,
                             int64_t size);
  // Where an upload of the caller stands (the bytes on disk, also during an append).
  Result<UploadState> Offset(const Context& ctx, const identity::Principal& p, const id::ID& upload);
  // Appends the body at offset; the state is given on failure too (what the client resumes
  // from). done is true when this call filed the upload.
  struct Appended {
    UploadState state;
    bool done = false;
    Error err;  // none on success
  };
  Appended Append(const Context& ctx, const identity::Principal& p, const id::ID& upload, int64_t offset,
                  http::BodyReader& body);
  Status Abort(const Context& ctx, const identity::Principal& p, const id::ID& upload);
  // Deletes a title of the caller's private library (and the titles under it) from the disk;
  // confirmation must be exactly "item".
  Status DeleteItem(const Context& ctx, const identity::Principal& p, const id::ID& item,
                    std::string_view confirmation);
  // The private library as a download target: its id, made on first use.
  Result<id::ID> DownloadTarget(const Context& ctx, const identity::Principal& p);
  // Bytes an account may still add under its quota and the total cap (may be negative).
  Result<int64_t> Room(const Context& ctx, const id::ID& account, int64_t quota);
  // Bytes in the account's folder.
  int64_t Usage(const id::ID& account) const;

  // Photos of the caller's account: a page (cursor a decimal offset, limit 1 to 200, else 60),
  // a picture, a thumbnail of an allowed width (made on first request, at most two at once),
  // and deletion (confirmation exactly "item").
  Result<PhotoPage> Photos(const Context& ctx, const identity::Principal& p, std::string_view cursor, int64_t limit);
  Result<OpenedPhoto> OpenPhoto(const Context& ctx, const identity::Principal& p, const id::ID& photo);
  Result<OpenedPhoto> Thumbnail(const Context& ctx, const identity::Principal& p, const id::ID& photo, int width);
  Status DeletePhoto(const Context& ctx, const identity::Principal& p, const id::ID& photo,
                     std::string_view confirmation);

  // Everything of a deleted account: uploads, library, folder.
  Status RemoveAccount(const Context& ctx, const id::ID& account);
  // Removes the uploads without a byte for 7 days that no append is writing, counting them
  // in removed; stops at the first row it cannot delete.
  Status Purge(const Context& ctx, int& removed);

  // The account's folder and an upload's partial file.
  std::string AccountDir(const id::ID& account) const;
  std::string PartPath(const id::ID& upload) const;

 private:
  Service(std::shared_ptr<Store> store, std::shared_ptr<Libraries> libs, Options o);
  int64_t OffsetOf(const id::ID& upload) const;
  UploadState StateOf(const Upload& u) const;
  Result<Upload> Own(const Context& ctx, const identity::Principal& p, const id::ID& upload);
  Result<int64_t> PendingBytes(const Context& ctx);
  Result<int64_t> TotalLeft(const Context& ctx);
  Result<std::vector<Upload>> AllUploads(const Context& ctx);
  std::optional<int64_t> Free() const;
  Time Clock() const;
  Status Finish(const Context& ctx, const Upload& u);
  Status IsMediaFile(const Context& ctx, const std::string& path);
  void Unbusy(const id::ID& upload);
  Status FinishPhoto(const Context& ctx, const Upload& u);
  Result<std::pair<int64_t, int64_t>> PictureSize(const Context& ctx, const std::string& file, std::string_view type);
  Status MakeThumbnail(const Context& ctx, const std::string& thumb, int width, const Photo& p);
  std::string PhotoDir(const id::ID& account) const;
  std::string ThumbDirOf(const id::ID& account) const;
  std::string ThumbPath(const Photo& p, int width) const;

  std::shared_ptr<Store> store_;
  std::shared_ptr<Libraries> libs_;
  Options o_;
  std::mutex mu_;
  std::unordered_set<id::ID> busy_;
  Slots thumbs_{2};
};

// Bytes of the regular files under a folder, walked without following links; what cannot be
// read counts nothing, a missing folder 0.
int64_t DirSize(const std::string& dir);
// Whether a name is a picture's by its extension (jpg, jpeg, png, gif, webp, heic, heif).
bool IsPhotoName(std::string_view name);
// The type of a picture by its first bytes (HEIF brands, then the image patterns browsers
// sniff): "image/heic", "image/jpeg", "image/png", "image/gif", "image/webp", or "".
std::string PhotoType(std::string_view head);
// 32 lowercase hexadecimal digits.
std::string Hex(const id::ID& id);

}  // namespace quillmere::privatespace
