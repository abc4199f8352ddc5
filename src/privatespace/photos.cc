// Private photos: pictures uploaded to an account's private space, kept apart from the
// catalogue in the account's "photos" folder with what their own metadata says, listed newest
// first, served with their two thumbnail sizes made on first request, and deleted.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <charconv>

#include "base/files.h"
#include "base/format.h"
#include "base/http/http.h"
#include "base/path.h"
#include "base/random.h"
#include "base/strings.h"
#include "privatespace/privatespace.h"
#include "storage/root.h"
#include "storage/storage.h"
#include "transcoding/transcoding.h"

namespace quillmere::privatespace {

namespace {

constexpr std::string_view kType = "privatespace.Error";
constexpr size_t kSniffBytes = 512;
constexpr int64_t kDefaultPage = 60, kMaxPage = 200;

// "2021-07-14T18:32:05" of a time in UTC.
std::string SortForm(Time t) {
  // Whole seconds give a text whose first 19 characters end before the zone. That is the form of
  // taken_at, so both kinds of sort_at compare as plain text.
  std::string s = FormatRFC3339(Time(seconds(UnixSeconds(t))));
  return s.substr(0, 19);
}

// The last six bytes of a photo id in hexadecimal: what both ETags are made of.
std::string Tag(const id::ID& id) { return Hex(id).substr(20); }

// Writes a thumbnail under a temporary name of its own and moves it into place, so that two
// requests making the same thumbnail never expose half a file; the temporary name never
// stays behind.
Status WriteThumb(const std::string& dir, const std::string& thumb, std::string_view data) {
  std::string tmp = path::JoinPath(dir, "thumb-XXXXXX.part");
  // mkstemps replaces the six X, keeps the 5 characters of ".part" and writes the chosen name back
  // into tmp. The file is made in the thumbnail's own folder because rename replaces a file in one
  // step only within a filesystem.
  int fd = ::mkstemps(tmp.data(), 5);
  if (fd < 0) return Fail(Error::PathErrno("create", tmp, errno));
  // Removes the temporary file on each return until keep is set, which happens only after the
  // rename succeeded.
  struct Cleanup {
    std::string& p;
    bool keep = false;
    ~Cleanup() {
      if (!keep) ::unlink(p.c_str());
    }
  } cleanup{tmp};
  Status st = Ok();
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      st = Fail(Error::PathErrno("write", tmp, errno));
      break;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  // close can report a write error that came late, so it is checked before the rename; an earlier
  // error is kept in preference to it.
  if (::close(fd) != 0 && st) st = Fail(Error::PathErrno("close", tmp, errno));
  if (!st) return st;
  if (::rename(tmp.c_str(), thumb.c_str()) != 0) return Fail(Error::PathErrno("rename", tmp, errno));
  cleanup.keep = true;
  return Ok();
}

}  // namespace

const Error kErrBadCursor = NewCodedError(std::string(kType), "validation_failed", 400, "cursor: invalid");
const Error kErrBadWidth = NewCodedError(std::string(kType), "validation_failed", 422, "width: 320 or 1280");
const Error kErrThumbnailUnavailable =
    NewCodedError(std::string(kType), "thumbnail_unavailable", 404, "no thumbnail of this picture can be made");

// Looks only at the part after the last slash, so a dot in a folder name does not count:
// "trip.jpg/notes" is refused. Case is ignored, so "A.JPG" passes.
bool IsPhotoName(std::string_view name) {
  size_t slash = name.rfind('/');
  std::string_view base = slash == std::string_view::npos ? name : name.substr(slash + 1);
  size_t dot = base.rfind('.');
  if (dot == std::string_view::npos) return false;
  std::string ext = strings::ToLower(base.substr(dot));
  for (std::string_view e : {".jpg", ".jpeg", ".png", ".gif", ".webp", ".heic", ".heif"}) {
    if (ext == e) return true;
  }
  return false;
}

std::string PhotoType(std::string_view head) {
  // An ISO media file starts with a 4-byte box length, "ftyp" and a 4-byte major brand, hence the
  // offsets 4 and 8 and the minimum of 12. With another brand, such as an MP4's, the answer is ""
  // at once, without sniffing.
  if (head.size() >= 12 && head.substr(4, 4) == "ftyp") {
    std::string_view brand = head.substr(8, 4);
    for (std::string_view b : {"heic", "heix", "hevc", "hevx", "mif1", "msf1"}) {
      if (brand == b) return "image/heic";
    }
    return "";
  }
  std::string sniffed = http::DetectContentType(head.substr(0, kSniffBytes));
  for (std::string_view t : {"image/gif", "image/png", "image/jpeg", "image/webp"}) {
    if (sniffed == t) return sniffed;
  }
  return "";
}

nlohmann::ordered_json ToJSON(const Photo& p) {
  const std::string pid = id::Encode(kPhotoPrefix, p.id);
  nlohmann::ordered_json j;
  j["id"] = pid;
  j["name"] = p.file_name;
  j["content_type"] = p.content_type;
  j["size_bytes"] = p.size;
  j["width"] = p.width;
  j["height"] = p.height;
  j["taken_at"] = p.exif.taken_at.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(p.exif.taken_at);
  j["location"] = p.exif.latitude && p.exif.longitude
                      ? nlohmann::ordered_json{{"latitude", *p.exif.latitude}, {"longitude", *p.exif.longitude}}
                      : nlohmann::ordered_json(nullptr);
  // An unknown camera leaves the key out, whereas an unknown taken_at or location is present as
  // null.
  if (!p.exif.camera.empty()) j["camera"] = p.exif.camera;
  j["orientation"] = p.exif.orientation;
  j["url"] = "/api/v1/me/library/photos/" + pid + "/file";
  j["thumbnail_url"] = "/api/v1/me/library/photos/" + pid + "/thumbnail";
  j["created_at"] = FormatRFC3339(p.created_at);
  return j;
}

nlohmann::ordered_json ToJSON(const PhotoPage& page) {
  nlohmann::ordered_json items = nlohmann::ordered_json::array();
  for (const Photo& p : page.items) items.push_back(ToJSON(p));
  return {{"items", std::move(items)},
          {"total", page.total},
          {"next_cursor", page.next_cursor ? nlohmann::ordered_json(*page.next_cursor) : nlohmann::ordered_json(nullptr)}};
}

std::string Service::PhotoDir(const id::ID& account) const { return path::JoinPath(AccountDir(account), "photos"); }

std::string Service::ThumbDirOf(const id::ID& account) const {
  // Empty when no thumbnail folder is configured, so callers must test thumb_dir before they use
  // ThumbPath.
  return o_.thumb_dir.empty() ? "" : path::JoinPath(o_.thumb_dir, Hex(account));
}

std::string Service::ThumbPath(const Photo& p, int width) const {
  return path::JoinPath(ThumbDirOf(p.account), Sprintf("%s-%d.jpg", Hex(p.id), width));
}

Result<std::pair<int64_t, int64_t>> Service::PictureSize(const Context& ctx, const std::string& file,
                                                         std::string_view type) {
  // Without a prober nothing is measured, HEIC included: 0 by 0 stands for an unknown size, and
  // FinishPhoto accepts it.
  if (!o_.prober) return std::make_pair(int64_t{0}, int64_t{0});
  // The engine reads no HEIF still picture: libheif measures those, outside this process.
  if (type == "image/heic" && o_.heif.size) return o_.heif.size(ctx, path::Dir(file), path::Base(file));
  storage::Root root = TRY(storage::OpenRoot(path::Dir(file)));
  Result<mediaanalysis::Analysis> a = o_.prober->Probe(ctx, root, path::Base(file));
  (void)root.Close();
  if (!a) return Fail(a.error());
  for (const mediaanalysis::Stream& s : a->streams) {
    if (s.kind == mediaanalysis::kVideo && s.width > 0 && s.height > 0) return std::make_pair(s.width, s.height);
  }
  return Fail(Errorf("%w: no picture", mediaanalysis::kErrUnreadable));
}

// Turns a complete upload into a photo: type from the first bytes, metadata, size, move into the
// photo folder, photo row, and last the removal of the upload's row. A refusal deletes the partial
// file and its row; a measuring failure that is no verdict leaves both in place.
Status Service::FinishPhoto(const Context& ctx, const Upload& u) {
  const std::string part = PartPath(u.id);
  int fd = ::open(part.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return Fail(Error::PathErrno("open", part, errno));
  storage::File file(fd, part);
  std::string head(kSniffBytes, '\0');
  ssize_t n = ::pread(fd, head.data(), head.size(), 0);
  // Cut to what was read, so that the zero padding of a short file never reaches PhotoType.
  head.resize(n > 0 ? static_cast<size_t>(n) : 0);
  const std::string type = PhotoType(head);
  exif::Exif meta;
  struct stat st {};
  if (type == "image/heic" && ::fstat(fd, &st) == 0) {
    meta = exif::ReadHEIFExif(
        [fd](uint64_t off, std::span<uint8_t> buf) -> int64_t {
          ssize_t r = ::pread(fd, buf.data(), buf.size(), static_cast<off_t>(off));
          return r;
        },
        static_cast<uint64_t>(st.st_size));
  } else if (type == "image/jpeg") {
    // ReadExif expects each call to continue where the last one ended, but pread does not move the
    // descriptor's position, so at keeps count. It starts at 0 because the segment search begins
    // at the file's first byte.
    off_t at = 0;
    meta = exif::ReadExif([fd, &at](std::span<uint8_t> buf) -> int64_t {
      ssize_t r = ::pread(fd, buf.data(), buf.size(), at);
      if (r > 0) at += r;
      return r;
    });
  }
  (void)file.Close();
  // Errors of the clean-up are ignored: the answer is kErrNotMedia whether or not it worked.
  auto refuse = [&] {
    ::unlink(part.c_str());
    (void)store_->DeleteUpload(ctx, u.id);
    return Fail(kErrNotMedia);
  };
  if (type.empty()) return refuse();
  Result<std::pair<int64_t, int64_t>> size = PictureSize(ctx, part, type);
  if (!size) {
    // Only a verdict about the picture refuses it; an engine that could not run keeps the
    // complete upload for an empty append to retry.
    if (Is(size.error(), mediaanalysis::kErrUnreadable)) return refuse();
    return Fail(Errorf("private space: measuring the picture: %w", size.error()));
  }
  auto [width, height] = *size;
  // Multiplied in 128 bits because the product of two 64-bit sizes could overflow. 15000x10000 is
  // exactly the limit and passes; one more row is refused.
  if (static_cast<__int128>(width) * height > kMaxPhotoPixels) return refuse();

  const std::string dir = PhotoDir(u.account);
  TRY(MkdirAll(dir, 0700));
  // The file is moved before the row is written, so a row never names a file that has not arrived.
  // The name returned here, not u.filename, is the one to store and to unlink.
  std::string name = TRY(storage::ImportInto(dir, "", part, u.filename));
  Photo p{.id = id::New(),
          .account = u.account,
          .file_name = name,
          .content_type = type,
          .size = u.size,
          .width = width,
          .height = height,
          .exif = meta,
          .created_at = Clock()};
  // 0 means unknown, while a stored photo promises 1 to 8; 1 is the upright orientation, which
  // also suits HEIC, whose EXIF orientation is not used.
  if (p.exif.orientation == 0) p.exif.orientation = 1;
  p.sort_at = p.exif.taken_at.empty() ? SortForm(p.created_at) : p.exif.taken_at;
  if (Status st2 = store_->CreatePhoto(ctx, p); !st2) {
    ::unlink(path::JoinPath(dir, name).c_str());
    return st2;
  }
  return store_->DeleteUpload(ctx, u.id);
}

Result<PhotoPage> Service::Photos(const Context& ctx, const identity::Principal& p, std::string_view cursor,
                                  int64_t limit) {
  int64_t offset = 0;
  if (!cursor.empty()) {
    auto [end, ec] = std::from_chars(cursor.data(), cursor.data() + cursor.size(), offset);
    // The whole cursor must be a number, so "60x" fails on the end pointer, "-1" on the sign test,
    // and a number too large for 64 bits on ec.
    if (ec != std::errc() || end != cursor.data() + cursor.size() || offset < 0 || cursor[0] == '+') {
      return Fail(kErrBadCursor);
    }
  }
  // A limit out of range becomes the default and is not clamped: both 0 and 500 give 60.
  if (limit < 1 || limit > kMaxPage) limit = kDefaultPage;
  auto [photos, total] = TRY(store_->Photos(ctx, p.account_id, offset, limit));
  PhotoPage page{.items = std::move(photos), .total = total};
  // The next cursor counts the items really returned. With 130 photos and a limit of 60 the
  // cursors are "60" and "120"; the third page holds 10 items, reaches 130 and has none.
  int64_t next = offset + static_cast<int64_t>(page.items.size());
  if (next < total) page.next_cursor = std::to_string(next);
  return page;
}

Result<OpenedPhoto> Service::OpenPhoto(const Context& ctx, const identity::Principal& p, const id::ID& photo) {
  // The lookup includes the caller's account, so another account's photo id gives the same
  // kErrNotFound as an unknown one.
  Photo ph = TRY(store_->GetPhoto(ctx, p.account_id, photo));
  Result<storage::Root> root = storage::OpenRoot(PhotoDir(p.account_id));
  if (!root) return Fail(kErrNotFound);
  Result<storage::File> f = root->Open(ph.file_name);
  (void)root->Close();
  if (!f) return Fail(kErrNotFound);
  // The ETag comes from the id alone, which holds only as long as a stored picture is never
  // rewritten under the same id.
  return OpenedPhoto{.file = std::move(*f),
                     .content_type = ph.content_type,
                     .modified = ph.created_at,
                     .etag = "\"" + Tag(ph.id) + "\""};
}

Result<OpenedPhoto> Service::Thumbnail(const Context& ctx, const identity::Principal& p, const id::ID& photo,
                                       int width) {
  if (std::find(std::begin(kThumbWidths), std::end(kThumbWidths), width) == std::end(kThumbWidths)) {
    return Fail(kErrBadWidth);
  }
  Photo ph = TRY(store_->GetPhoto(ctx, p.account_id, photo));
  const std::string thumb = o_.thumb_dir.empty() ? "" : ThumbPath(ph, width);
  struct stat st {};
  // A thumbnail already on disk needs no slot. With no thumbnail folder thumb is empty and
  // MakeThumbnail always fails, so the open below never gets an empty path.
  if (thumb.empty() || (::stat(thumb.c_str(), &st) != 0 && errno == ENOENT)) TRY(MakeThumbnail(ctx, thumb, width, ph));
  int fd = ::open(thumb.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return Fail(kErrThumbnailUnavailable);
  return OpenedPhoto{.file = storage::File(fd, thumb),
                     .content_type = "image/jpeg",
                     .modified = ph.created_at,
                     .etag = Sprintf("\"%s-%d\"", Tag(ph.id), width)};
}

// Makes one missing thumbnail, or fails with kErrThumbnailUnavailable when the picture or the
// configuration allows none. A picture judged unreadable leaves an empty "<thumbnail>.failed"
// file, so that later requests do not start the engine again.
Status Service::MakeThumbnail(const Context& ctx, const std::string& thumb, int width, const Photo& ph) {
  const bool heic = ph.content_type == "image/heic" && o_.heif.thumbnail;
  if ((!o_.make_thumbnail && !heic) || o_.thumb_dir.empty()) return Fail(kErrThumbnailUnavailable);
  TRY(thumbs_.Acquire(ctx));
  // Gives the slot back on each return below, including those hidden in TRY.
  struct Release {
    Slots& s;
    ~Release() { s.Release(); }
  } release{thumbs_};
  struct stat st {};
  // Asked again now that the slot is held, since another request may have made the file during the
  // wait. Two holders can still make the same thumbnail at once, which the rename in WriteThumb
  // allows for.
  if (::stat(thumb.c_str(), &st) == 0) return Ok();
  const std::string marker = thumb + ".failed";
  if (::stat(marker.c_str(), &st) == 0) return Fail(kErrThumbnailUnavailable);
  Result<std::string> jpeg = heic ? o_.heif.thumbnail(ctx, PhotoDir(ph.account), ph.file_name, width)
                                  : o_.make_thumbnail(ctx, PhotoDir(ph.account), ph.file_name, width);
  const std::string dir = path::Dir(thumb);
  // A JPEG starts with the bytes FF D8. Output without them, empty output included, is not stored
  // and counts as a verdict about the picture, so it reaches the marker below.
  if (jpeg && jpeg->size() >= 2 && static_cast<uint8_t>((*jpeg)[0]) == 0xFF &&
      static_cast<uint8_t>((*jpeg)[1]) == 0xD8) {
    TRY(MkdirAll(dir, 0700));
    return WriteThumb(dir, thumb, *jpeg);
  }
  Error why = jpeg ? Error() : jpeg.error();
  o_.logger.Info(ctx, "thumbnail not made", logging::Err(why));
  // The marker only for a verdict about the picture: an engine that was missing or could not
  // open the file this time leaves the next request free to try again.
  if (!jpeg && (!Is(jpeg.error(), transcoding::kErrUnreadable) || transcoding::IsUnopened(jpeg.error()))) {
    return Fail(kErrThumbnailUnavailable);
  }
  // A request cancelled meanwhile leaves no marker, because its failure may come from the
  // cancellation.
  if (!ctx.Done()) {
    TRY(MkdirAll(dir, 0700));
    int fd = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    // A marker that could not be created is no error; the next request just tries the picture
    // again.
    if (fd >= 0) ::close(fd);
  }
  return Fail(kErrThumbnailUnavailable);
}

// Removes the picture, then its thumbnails, and the row last. A failure on the way keeps the row,
// so the same request can be repeated.
Status Service::DeletePhoto(const Context& ctx, const identity::Principal& p, const id::ID& photo,
                            std::string_view confirmation) {
  if (confirmation != "item") return Fail(kErrConfirmationRequired);
  Photo ph = TRY(store_->GetPhoto(ctx, p.account_id, photo));
  if (Result<storage::Root> root = storage::OpenRoot(PhotoDir(p.account_id))) {
    Status st = root->Remove(ph.file_name);
    (void)root->Close();
    // A file already gone counts as removed, as does a missing folder below; otherwise a repeated
    // deletion could never reach the row.
    if (!st && ErrnoOf(st.error()) != ENOENT) return st;
  } else if (ErrnoOf(root.error()) != ENOENT) {
    return Fail(root.error());
  }
  if (!o_.thumb_dir.empty()) {
    for (int w : kThumbWidths) ::unlink(ThumbPath(ph, w).c_str());
  }
  return store_->DeletePhoto(ctx, p.account_id, photo);
}

}  // namespace quillmere::privatespace
