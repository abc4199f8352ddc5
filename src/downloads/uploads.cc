// Drops: downloads whose bytes come from the user's own device. The caller announces the
// files (paths and sizes), then sends each file's bytes in pieces that always start where
// the server stands, so that a cut transfer resumes from the partial file. A complete drop
// joins the queue as a download of source kind "upload", and its fetch job places the
// received files like fetched ones. A drop without bytes for ten minutes is paused.
#include <fcntl.h>
#include <glob.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <thread>

#include "base/format.h"
#include "base/http/http.h"
#include "base/path.h"
#include "base/strings.h"
#include "downloads/downloads.h"
#include "downloads/internal.h"
#include "library/library.h"
#include "platform/secretbox/secretbox.h"
#include "storage/storage.h"

namespace quillmere::downloads {

namespace {
constexpr const char* kType = "downloads.Error";
}  // namespace

const Error kErrUploadUnsafe = NewCodedError(
    kType, "upload_unsafe", 422,
    "a path of the drop leaves its folder (absolute, .., drive or NUL): the whole drop is refused");
// Covers two refusals in Announce: a list that is empty or longer than kMaxFiles, and a size below
// 1.
const Error kErrFileCount =
    NewCodedError(kType, "validation_failed", 422, "files: one to 500 files, each of at least one byte");
const Error kErrSamePath = NewCodedError(kType, "validation_failed", 422, "files: the same path twice");
const Error kErrPrivateQuotaExceeded =
    NewCodedError(kType, "private_quota_exceeded", 413, "your own space has no room left for this drop");
const Error kErrLibraryOffline = NewCodedError(kType, "library_offline", 409, "no folder of this library is online");
const Error kErrNoSuchFile = NewCodedError(kType, "not_found", 404, "no such file in this drop");
const Error kErrNotAnUpload = NewCodedError(kType, "not_an_upload", 409, "this download is not a drop");
const Error kErrUploadComplete = NewCodedError(kType, "upload_complete", 409, "this drop has all its bytes");
// Also the answer when a drop is stopped while its bytes arrive: Receive turns kErrStopped into
// it, and Complete returns it when the row is no longer downloading.
const Error kErrDownloadPaused =
    NewCodedError(kType, "download_paused", 409, "this drop is paused: resume it in the downloads");
const Error kErrUploadBusy = NewCodedError(kType, "upload_busy", 409, "this file is already being sent");
const Error kErrUploadOffsetMismatch =
    NewCodedError(kType, "upload_offset_mismatch", 409,
                  "Upload-Offset is not where the server stands: ask HEAD and go on from there");
const Error kErrUploadTooLong = NewCodedError(kType, "upload_too_long", 413, "more bytes than announced");

namespace {

constexpr size_t kMaxFiles = 500;
constexpr size_t kMaxPath = 1024;
constexpr size_t kMaxElements = 32;
constexpr size_t kMaxUnfinished = 100;
constexpr size_t kChunk = 256 << 10;
constexpr Duration kSaveEvery = seconds(1);
// Tested only inside Receive's checkpoint, so the real interval is this delay rounded up to the
// next checkpoint.
constexpr Duration kRightEvery = seconds(60);
// This error code tells the two pauses apart. A paused row with this code is woken by the next
// Append, while a paused row with an empty code refuses bytes until it is resumed.
constexpr std::string_view kWaiting = "upload_waiting";
constexpr std::string_view kWaitingText = "Envoi interrompu : redéposez les mêmes fichiers pour reprendre.";
constexpr std::string_view kRefusalText = "Erreur du serveur pendant l’envoi : le détail est dans ses journaux.";
constexpr std::string_view kNoSourceOnline = "Aucun dossier de la bibliothèque n’est en ligne.";

// The index is the file's position in the manifest, so the manifest order must not change once a
// drop exists. DropUploads finds these names by the pattern id.*.up.part, so both must change
// together.
std::string PartName(const id::ID& id, size_t i) { return Sprintf("%s.%d.up.part", id.String(), i); }

// Zero stands for a missing file, an empty path and anything but a regular file, so a file without
// a part simply starts at offset 0. lstat keeps a symbolic link from being measured through its
// target.
int64_t SizeOf(const std::string& p) {
  struct stat st {};
  if (p.empty() || lstat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
  return st.st_size;
}

// The French text a refusal carries to the client: a job error's message, a Said text, else
// the server's own fault.
std::string RefusalText(const Error& err) {
  if (const jobs::JobError* je = As<jobs::JobError>(err)) return je->message;
  if (const Said* s = As<Said>(err)) return s->Message();
  return std::string(kRefusalText);
}
Error DiskFull(const Error& err) { return NewCodedError(kType, "disk_full", 507, RefusalText(err)); }
Error Forbidden(const Error& err) { return NewCodedError(kType, "download_forbidden", 403, RefusalText(err)); }

// Tells whether part sizes on disk still mean progress. Past this stage the import moves or
// deletes parts, so a missing part no longer means missing bytes.
bool Receiving(const Download& d) {
  return d.state == kDownloading || (d.state == kPaused && (d.err_code.empty() || d.err_code == kWaiting));
}

// Changes the record in memory only: the caller must store it, and publish it if clients should
// know.
void WaitingPause(Download& d, Time now) {
  d.state = std::string(kPaused);
  d.rate_bps = 0;
  d.err_code = std::string(kWaiting);
  d.err_msg = std::string(kWaitingText);
  d.updated_at = now;
}

}  // namespace

nlohmann::ordered_json UploadState::ToJSON() const {
  return {{"index", index}, {"path", path}, {"size_bytes", size}, {"offset_bytes", offset}};
}

// Normalises separators and drops empty and "." elements: "Show\S1//./e1.mkv" becomes
// "Show/S1/e1.mkv". Backslashes are turned first, so that "..\x" is caught by the same test as
// "../x".
std::optional<std::string> CleanUploadPath(std::string_view raw) {
  std::string p(raw);
  std::replace(p.begin(), p.end(), '\\', '/');
  // The length is counted in bytes on the path as sent, before elements are dropped. A trailing
  // slash would name a folder, not a file.
  if (p.empty() || p.back() == '/' || p.size() > kMaxPath) return std::nullopt;
  // A colon in second place refuses drive paths such as "C:/x", and with them a plain name such as
  // "a:b".
  if (p.find('\0') != std::string::npos || p[0] == '/' || (p.size() > 1 && p[1] == ':')) return std::nullopt;
  std::vector<std::string> parts;
  for (std::string_view e : strings::Split(p, "/")) {
    // A parent element is refused, not resolved, so "a/../b" fails although it would stay inside
    // the folder.
    if (e == "..") return std::nullopt;
    if (e.empty() || e == ".") continue;
    parts.emplace_back(e);
  }
  // The last element must survive SafeName because RunUpload places the file under that name.
  if (parts.empty() || parts.size() > kMaxElements || storage::SafeName(parts.back()).empty()) return std::nullopt;
  return strings::Join(parts, "/");
}

// A lone file without a folder gives its own name, and files sharing one top folder give that
// folder's name. So "Show/a.mkv" with "Show/b.mkv" yields "Show", while "Show/a.mkv" with "c.mkv"
// yields the generic name.
std::string DropName(const std::vector<UploadFile>& files) {
  if (files.size() == 1 && files[0].path.find('/') == std::string::npos) return files[0].path;
  std::string first;
  for (const UploadFile& f : files) {
    size_t slash = f.path.find('/');
    if (slash == std::string::npos) return "Dépôt";
    std::string head = f.path.substr(0, slash);
    if (first.empty()) first = head;
    if (head != first) return "Dépôt";
  }
  return first.empty() ? "Dépôt" : first;
}

// The list keeps the order of the announcement, which gives each file the index used by Append and
// by the part names.
std::string ManifestJSON(const std::vector<UploadFile>& files) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const UploadFile& f : files) list.push_back({{"path", f.path}, {"size_bytes", f.size}});
  return nlohmann::ordered_json{{"files", list}}.dump();
}

Result<std::vector<UploadFile>> ParseManifest(std::string_view json) {
  // With exceptions turned off, malformed text gives a discarded value, which is not an object and
  // so falls into the refusal below.
  nlohmann::json j = nlohmann::json::parse(json, nullptr, false);
  auto files = j.is_object() ? j.find("files") : j.end();
  if (!j.is_object() || files == j.end() || !files->is_array() || files->empty())
    return Fail(Error::New("downloads: the drop's manifest is unreadable"));
  std::vector<UploadFile> out;
  for (const nlohmann::json& f : *files) {
    if (!f.is_object() || !f.contains("path") || !f["path"].is_string() || !f.contains("size_bytes") ||
        !f["size_bytes"].is_number_integer())
      return Fail(Error::New("downloads: the drop's manifest is unreadable"));
    out.push_back({f["path"].get<std::string>(), f["size_bytes"].get<int64_t>()});
  }
  return out;
}

// Runs every check before the row is inserted, so a refused announcement leaves no row behind. It
// opens no part file either: the first Append of each file creates it.
Result<std::pair<Download, std::vector<UploadState>>> Service::Announce(const Context& ctx,
                                                                        const identity::Principal& p,
                                                                        const UploadRequest& r) {
  // 1-3. The module, the caller, the count.
  if (!IsEnabled()) return Fail(kErrModuleDisabled);
  if (!p.IsAdmin() && !p.policy.downloads_allowed) return Fail(kErrForbidden);
  if (r.files.empty() || r.files.size() > kMaxFiles) return Fail(kErrFileCount);

  // 4. Each file's path and size.
  int64_t largest = Limits().first;
  std::vector<UploadFile> files;
  std::set<std::string> seen;
  int64_t total = 0;
  for (size_t i = 0; i < r.files.size(); ++i) {
    std::optional<std::string> clean = CleanUploadPath(r.files[i].path);
    if (!clean) return Fail(kErrUploadUnsafe);
    // Paths are compared after cleaning, so "a//b" and "a/b" count as the same file.
    if (!seen.insert(*clean).second) return Fail(kErrSamePath);
    int64_t size = r.files[i].size;
    if (size < 1) return Fail(kErrFileCount);
    if (size > largest)
      return Fail(NewCodedError(kType, "too_large", 413,
                                Sprintf("file %d is larger than the module's limit (%s)", i, Gio(largest))));
    // Sizes within the limit cannot overflow the total: at most 500 of them.
    total += size;
    files.push_back({std::move(*clean), size});
  }

  // 5. The destination.
  id::ID library = TRY(Destination(ctx, p, r.private_space, r.library));

  // 6. At most 100 unfinished downloads for anyone but a full administrator.
  std::vector<Download> mine;
  // The list serves two checks: the count of unfinished downloads and the private room below. An
  // administrator therefore needs it only for a private drop.
  if (!p.IsAdmin() || r.private_space) mine = TRY(o_.store->List(ctx, p.account_id));
  if (!p.IsAdmin()) {
    // Every state but completed counts, failed and paused included, and so do downloads that are
    // not drops.
    size_t unfinished = 0;
    for (const Download& d : mine)
      if (d.state != kCompleted) ++unfinished;
    if (unfinished >= kMaxUnfinished) return Fail(kErrTooManyDownloads);
  }

  // 7. The row.
  Time now = now_();
  Download d{.id = id::New(),
             .owner = p.account_id,
             .library = library,
             .name = std::string(strings::TruncateUTF8(strings::TrimSpace(DropName(files)), kMaxName)),
             .source_kind = "upload",
             .source = ManifestJSON(files),
             .route = "direct",
             .state = std::string(kDownloading),
             .bytes_total = total,
             .created_at = now,
             .updated_at = now};

  // 8. A private drop must fit in the room the other unfinished drops leave.
  if (r.private_space) {
    // Each other unfinished drop in the same library keeps a claim on the bytes it still expects.
    // With a room of 10 GiB and another drop at 2 of 6 GiB, 4 GiB are held back and this drop may
    // take 6.
    int64_t room = TRY(SizeLimit(ctx, d));
    for (const Download& o : mine) {
      if (o.source_kind != "upload" || o.library != library || o.state == kCompleted || o.state == kFailed ||
          !o.bytes_total)
        continue;
      // Clamped at zero so that a row holding more than it announced cannot add room.
      room -= std::max<int64_t>(0, *o.bytes_total - o.bytes_done);
    }
    if (room < total) return Fail(kErrPrivateQuotaExceeded);
  }

  // 9-10. Where the bytes go, and the room there.
  std::string dir = TRY(UploadDir(ctx, d));
  if (Status room = CheckRoomIn(dir, total); !room) return Fail(DiskFull(room.error()));

  // 11-12. Sealed, stored, watched, announced.
  if (!o_.box) return Fail(Error::New("downloads: no secret box to seal the source"));
  // The manifest is bound to the column name and the row's id. Drop opens it with the same three
  // values, so a change here must be made there too.
  std::vector<uint8_t> sealed =
      TRY(o_.box->Seal(std::span(reinterpret_cast<const uint8_t*>(d.source.data()), d.source.size()),
                       secretbox::AD("downloads", "source_sealed", d.id)));
  TRY(o_.store->Insert(ctx, d, sealed));
  // The idle watch starts at the announcement, so a drop that never gets a first byte is paused as
  // well. The row is inserted first, because Idle reads it from the store.
  WaitFor(d.id);
  Publish(d);
  std::vector<UploadState> states;
  for (size_t i = 0; i < files.size(); ++i)
    states.push_back({static_cast<int64_t>(i), files[i].path, files[i].size, 0});
  return std::pair(std::move(d), std::move(states));
}

// Part files go in the folder that holds the drop's staging path. A staging path equal to
// ExtractPath is taken to mean that no folder of the library can receive them.
Result<std::string> Service::UploadDir(const Context& ctx, const Download& d) {
  std::string stage = StagePath(ctx, d, d.name);
  if (stage == ExtractPath(d.id)) return Fail(kErrLibraryOffline);
  return path::Dir(stage);
}

// Mine decides whether the caller may touch the download. The row is then read again with its
// sealed source, and the files come from opening that source. The reads ignore the request's
// cancellation.
Result<std::pair<Download, std::vector<UploadFile>>> Service::Drop(const Context& ctx, const identity::Principal& p,
                                                                   const id::ID& id) {
  Download d = TRY(Mine(ctx, p, id));
  if (d.source_kind != "upload") return Fail(kErrNotAnUpload);
  auto [row, sealed] = TRY(o_.store->Get(WithoutCancel(ctx), id));
  if (!o_.box) return Fail(Error::New("downloads: no secret box to open the source"));
  std::vector<uint8_t> opened = TRY(o_.box->Open(sealed, secretbox::AD("downloads", "source_sealed", id)));
  std::vector<UploadFile> files = TRY(ParseManifest(std::string(opened.begin(), opened.end())));
  return std::pair(std::move(row), std::move(files));
}

// Searches all the owner's staging folders, so a part is still found when UploadDir would now
// choose another one. The first match wins, and an empty string means that no part exists yet.
std::string Service::FindUpload(const Context& ctx, const Download& d, size_t i) {
  for (const std::string& dir : StagingDirs(ctx, d.owner)) {
    std::string p = path::JoinPath(dir, PartName(d.id, i));
    struct stat st {};
    if (lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return p;
  }
  return "";
}

// For a receiving drop the disk is the authority, not the row: a 700-byte file with a 300-byte
// part stands at 300. A later state reports 700, even if the part has already been placed. The
// clamp hides bytes beyond the announced size.
int64_t Service::OffsetOf(const Context& ctx, const Download& d, const std::vector<UploadFile>& files, size_t i) {
  if (!Receiving(d)) return files[i].size;
  return std::min(SizeOf(FindUpload(ctx, d, i)), files[i].size);
}

Result<std::vector<UploadState>> Service::UploadStates(const Context& ctx, const identity::Principal& p,
                                                       const id::ID& id) {
  auto [d, files] = TRY(Drop(ctx, p, id));
  std::vector<UploadState> out;
  for (size_t i = 0; i < files.size(); ++i)
    out.push_back({static_cast<int64_t>(i), files[i].path, files[i].size, OffsetOf(ctx, d, files, i)});
  return out;
}

Result<UploadState> Service::UploadOffset(const Context& ctx, const identity::Principal& p, const id::ID& id,
                                          int64_t index) {
  std::vector<UploadState> states = TRY(UploadStates(ctx, p, id));
  if (index < 0 || index >= static_cast<int64_t>(states.size())) return Fail(kErrNoSuchFile);
  return states[static_cast<size_t>(index)];
}

// Takes one piece of one file, and completes the drop when no file is short any more. The result
// carries the file's state next to the error, so that a refusal can also tell the client where to
// go on. The done flag is set only by the call that queued the drop.
Service::Appended Service::Append(const Context& ctx, const identity::Principal& p, const id::ID& id, int64_t index,
                                  int64_t offset, http::BodyReader& body) {
  Appended out;
  auto fail = [&](Error err) {
    out.err = std::move(err);
    return out;
  };
  // 1. The drop and the file.
  Result<std::pair<Download, std::vector<UploadFile>>> got = Drop(ctx, p, id);
  if (!got) return fail(got.error());
  Download& d = got->first;
  const std::vector<UploadFile>& files = got->second;
  if (index < 0 || index >= static_cast<int64_t>(files.size())) return fail(kErrNoSuchFile);
  size_t i = static_cast<size_t>(index);
  // The offset stays 0 in refusals made before the part is measured, except the two below that set
  // it themselves.
  out.state = {index, files[i].path, files[i].size, 0};

  // 2. Only a receiving drop takes bytes.
  bool waking = false;
  if (d.state == kPaused && d.err_code.empty()) {
    out.state.offset = OffsetOf(ctx, d, files, i);
    return fail(kErrDownloadPaused);
  }
  // Only noted here: the row leaves its pause further down, once right, offset and room have been
  // accepted.
  if (d.state == kPaused && d.err_code == kWaiting) {
    waking = true;
  } else if (d.state != kDownloading) {
    out.state.offset = files[i].size;
    return fail(kErrUploadComplete);
  }

  // 3-4. The caller, and the owner's right on the destination.
  if (!p.IsAdmin() && !p.policy.downloads_allowed) return fail(kErrForbidden);
  if (Status right = CheckRight(ctx, d); !right) return fail(Forbidden(right.error()));

  // 5. One Append per drop at a time, whichever file.
  {
    std::lock_guard lock(ups_mu_);
    if (!busy_.insert(id).second) return fail(kErrUploadBusy);
  }
  // Declared after the mark is taken, so a call refused as busy does not erase the mark of the one
  // at work. From here on, each return path releases it, after the lock above has been let go.
  struct Unmark {
    Service* s;
    id::ID id;
    ~Unmark() {
      std::lock_guard lock(s->ups_mu_);
      s->busy_.erase(id);
    }
  } unmark{this, id};

  // 6-7. The partial file, and where it stands.
  std::string part = FindUpload(ctx, d, i);
  if (part.empty()) {
    Result<std::string> dir = UploadDir(ctx, d);
    if (!dir) return fail(dir.error());
    part = path::JoinPath(*dir, PartName(d.id, i));
  }
  // Measured while the busy mark is held, so no other Append can lengthen the part between this
  // reading and the write. With 300 bytes present, only offset 300 passes; 0 or 400 is refused
  // with 300 in the state.
  int64_t have = std::min(SizeOf(part), files[i].size);
  out.state.offset = have;
  if (offset != have) return fail(kErrUploadOffsetMismatch);

  // 8. Room for what the whole drop still expects.
  int64_t received = have;
  for (size_t k = 0; k < files.size(); ++k)
    if (k != i) received += std::min(SizeOf(FindUpload(ctx, d, k)), files[k].size);
  if (Status room = CheckRoomIn(path::Dir(part), d.bytes_total.value_or(0) - received); !room)
    return fail(DiskFull(room.error()));

  // 9. The bytes.
  if (have < files[i].size) {
    d.state = std::string(kDownloading);
    // Taken from the part sizes just measured, which corrects a stored count that lagged behind
    // the disk.
    d.bytes_done = received;
    d.err_code.clear();
    d.err_msg.clear();
    d.updated_at = now_();
    // The stored row still says paused here, so waking writes it with Update, tells the clients
    // and starts the idle watch again. A drop already receiving goes through Save, and a failure
    // there is answered as a pause.
    if (waking) {
      if (Status s = o_.store->Update(WithoutCancel(ctx), d); !s) return fail(s.error());
      Publish(d);
      WaitFor(d.id);
    } else if (Status s = Save(ctx, d); !s) {
      return fail(kErrDownloadPaused);
    }
    int64_t written = 0;
    Status st = Receive(ctx, d, files, i, have, part, body, written);
    // Set before the status is looked at, because Receive fills written even when it fails: the
    // client learns how far the file got.
    out.state.offset = have + written;
    if (!st) return fail(st.error());
    // A body that ends early is no error: the call returns without done, and the next piece starts
    // at the reported offset.
    if (out.state.offset < files[i].size) return out;
  }

  // 10. The file is whole: one more byte is one too many.
  char extra = 0;
  Result<size_t> more = body.Read(std::span(&extra, 1));
  // The extra byte is read but not stored. A read error at this point is ignored, since the file
  // already has its bytes.
  if (more && *more > 0) return fail(kErrUploadTooLong);

  // 11. Another file still short.
  for (size_t k = 0; k < files.size(); ++k)
    if (k != i && SizeOf(FindUpload(ctx, d, k)) < files[k].size) return out;

  // 12. Every byte is there.
  if (Status s = Complete(ctx, id); !s) return fail(s.error());
  out.done = true;
  return out;
}

// Reads the row again because it may have been paused while the last bytes came in. Cancellation
// is ignored, so a client that leaves after its last byte does not stop the drop from being
// queued.
Status Service::Complete(const Context& ctx, const id::ID& id) {
  Context c = WithoutCancel(ctx);
  auto [d, sealed] = TRY(o_.store->Get(c, id));
  if (d.state != kDownloading) return Fail(kErrDownloadPaused);
  StopWaiting(id);
  d.state = std::string(kQueued);
  d.bytes_done = d.bytes_total.value_or(d.bytes_done);
  d.rate_bps = 0;
  d.updated_at = now_();
  // Stored as queued before the job is asked for, so that a job starting at once does not find the
  // row still downloading.
  TRY(o_.store->Update(c, d));
  TRY(Enqueue(c, d));
  Publish(d);
  return Ok();
}

// Appends the body to the part until the announced size or the end of the body, whichever comes
// first; both return success. The caller must have checked that from is the part's current size
// and must hold the busy mark.
Status Service::Receive(const Context& ctx, Download& d, const std::vector<UploadFile>& files, size_t i, int64_t from,
                        const std::string& part, http::BodyReader& body, int64_t& written) {
  // O_APPEND puts each write at the end of the part, which is the offset Append accepted.
  // O_NOFOLLOW makes the open fail if the last element is a symbolic link.
  int fd = open(part.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0640);
  if (fd < 0) return Fail(Error::PathErrno("open", part, errno));
  // Holds the descriptor by reference, so that setting it to -1 before the explicit close below
  // prevents a second close.
  struct Closer {
    int& fd;
    ~Closer() {
      if (fd >= 0) close(fd);
    }
  } closer{fd};
  StreamWriter writer(fd, from);
  std::vector<char> buf(kChunk);
  int64_t limit = files[i].size - from;
  auto last_save = std::chrono::steady_clock::now();
  auto last_right = last_save;
  int64_t since_save = 0;
  // Progress, room and right, about once a second and at the end.
  auto checkpoint = [&](bool end) -> Status {
    auto now = std::chrono::steady_clock::now();
    // The floor of a millisecond avoids dividing by zero when two checkpoints fall together. For
    // example, 5 MiB over 1.25 seconds gives 4194304 bytes per second.
    double secs = std::max(0.001, std::chrono::duration<double>(now - last_save).count());
    d.rate_bps = end ? 0 : static_cast<int64_t>(static_cast<double>(since_save) / secs);
    d.updated_at = now_();
    last_save = now;
    since_save = 0;
    if (Status s = Save(ctx, d); !s) {
      if (Is(s.error(), kErrStopped)) return Fail(kErrDownloadPaused);
      return s;
    }
    // Asks for no further bytes, since Append tested the whole remainder before the first one.
    if (Status room = CheckRoomIn(path::Dir(part), 0); !room) return Fail(DiskFull(room.error()));
    if (now - last_right >= kRightEvery) {
      last_right = now;
      if (Status right = CheckRight(ctx, d); !right) return Fail(Forbidden(right.error()));
    }
    return Ok();
  };
  // A drop of one archive is extracted while it arrives: its early extraction is told of
  // every piece, or tried once per call as soon as its first 8 bytes are there.
  std::shared_ptr<Early> early = EarlyRunning(d.id);
  bool early_tried = false;
  while (written < limit) {
    // Never asks for more than the file still lacks: with 600 KiB left the reads ask for at most
    // 256, 256 and 88 KiB. A surplus byte thus stays in the body for Append to notice.
    size_t want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(kChunk), limit - written));
    Result<size_t> n = body.Read(std::span(buf.data(), want));
    if (!n) {
      // What arrived before the cut stays, and counts.
      (void)checkpoint(true);
      return Fail(n.error());
    }
    if (*n == 0) break;
    TRY(writer.Write(buf.data(), *n));
    written += static_cast<int64_t>(*n);
    if (early) {
      early->g->Add(static_cast<int64_t>(*n));
    } else if (files.size() == 1 && from + written > 7 && !early_tried) {
      early_tried = true;
      // The count passed already includes the current piece, so only later pieces are reported
      // through Add.
      early = TryEarly(ctx, part, from + written, files[i].size, d);
    }
    since_save += static_cast<int64_t>(*n);
    d.bytes_done += static_cast<int64_t>(*n);
    // Each piece restarts the idle delay, so it is measured from the last byte and not from the
    // start of the call.
    WaitFor(d.id);
    if (std::chrono::steady_clock::now() - last_save >= kSaveEvery) TRY(checkpoint(false));
  }
  TRY(checkpoint(true));
  // Flushed before success is returned, so that Append does not queue the drop on bytes still held
  // in the system's cache.
  if (fsync(fd) != 0) return Fail(Error::PathErrno("fsync", part, errno));
  // close can report a late write error, so it is called by hand and its result is checked.
  int f = fd;
  fd = -1;
  if (close(f) != 0) return Fail(Error::PathErrno("close", part, errno));
  return Ok();
}

// The early extraction is stopped before its input is deleted. rmdir removes only an empty folder,
// so a staging folder that still holds other files stays.
void Service::DropUploads(const Context& ctx, const Download& d) {
  StopEarly(d.id);
  for (const std::string& dir : StagingDirs(ctx, d.owner)) {
    RemoveGlob(path::JoinPath(dir, d.id.String()) + ".*.up.part");
    rmdir(dir.c_str());
  }
}

// Imports a complete drop and can be run again: import_done is the index of the first file not yet
// dealt with, and it is stored after each one. The source must hold the opened manifest.
Status Service::RunUpload(const Context& ctx, Download& d, const jobs::Progress& progress) {
  // 1. The manifest.
  Result<std::vector<UploadFile>> read = ParseManifest(d.source);
  if (!read) return Fail(JobErr("source_unreadable", "La liste des fichiers déposés est illisible.", false));
  const std::vector<UploadFile>& files = *read;

  // 2. Every file not yet placed must be whole; a short one waits for its bytes again.
  std::vector<std::string> parts;
  for (size_t i = 0; i < files.size(); ++i) parts.push_back(FindUpload(ctx, d, i));
  // Files before import_done may have lost their part to an earlier run and are not measured. With
  // import_done at 2 of 5 files, indexes 2 to 4 are checked.
  for (size_t i = static_cast<size_t>(std::max<int64_t>(d.import_done, 0)); i < files.size(); ++i) {
    if (SizeOf(parts[i]) != files[i].size) {
      // The job ends without error, and the waiting code lets the next Append wake the drop. A
      // Save refused with kErrStopped is accepted too, which leaves the stored row as it is.
      WaitingPause(d, now_());
      if (Status s = Save(ctx, d); !s && !Is(s.error(), kErrStopped)) return s;
      return Ok();
    }
  }

  // 3. A drop of one archive, nothing imported yet, is unpacked.
  if (files.size() == 1 && d.import_done == 0 && (IsZip(parts[0]) || IsRar(parts[0])))
    return Unpack(ctx, d, parts[0], progress);

  // 4. The files the media test keeps.
  auto name_of = [&](size_t i) { return storage::SafeName(path::Base(files[i].path)); };
  std::vector<bool> kept(files.size(), true);
  bool any = false;
  for (size_t i = 0; i < files.size(); ++i) {
    // Without a media test every file is kept, and CheckMedia alone decides later.
    kept[i] = !o_.is_media || o_.is_media(name_of(i));
    any = any || kept[i];
  }
  if (!any) {
    DropUploads(ctx, d);
    return Fail(JobErr("not_media", "Aucun des fichiers déposés n’est une vidéo ou un son reconnu.", false));
  }

  // 5-6. The nature of each kept file, and how many are sounds.
  int64_t tracks = 0;
  // Goes over all kept files, including those placed by an earlier run, so that Place gets the
  // same track count after a restart. An undecided nature stops here, before this run places
  // anything and with the parts still on disk.
  for (size_t i = 0; i < files.size(); ++i) {
    if (!kept[i]) continue;
    Nature n = NatureOf(files[i].path);
    if (d.destination_auto && n == Nature::kUnknown) return Fail(kErrFilmOrSeries);
    if (n == Nature::kMusic) ++tracks;
  }

  // 7-8. Placed one by one; a failure after a placement still asks for the scan.
  std::optional<library::Source> placed_src;
  std::string placed_rel;
  // Used on the early exits only, where files placed in this run would otherwise wait for a scan.
  // Its own failure is logged, so that the first error is the one returned.
  auto scan_placed = [&] {
    if (!placed_src || !o_.scan) return;
    if (Status s = o_.scan(WithoutCancel(ctx), *placed_src); !s)
      log_.Warn(ctx, "scan after drop", logging::Err(s.error()));
  };
  size_t refused = 0;
  for (size_t i = static_cast<size_t>(std::max<int64_t>(d.import_done, 0)); i < files.size(); ++i) {
    bool placed = false;
    if (!kept[i]) {
      std::remove(parts[i].c_str());
    } else {
      Result<std::map<std::string, std::string>> tags = CheckMedia(ctx, parts[i]);
      if (!tags) {
        const jobs::JobError* je = As<jobs::JobError>(tags.error());
        // An error that may pass stops the run and keeps the part, so the next run takes up the
        // same file. A final one deletes just this file and goes on with the rest.
        if (!je || je->retryable) {
          scan_placed();
          return Fail(tags.error());
        }
        ++refused;
        std::remove(parts[i].c_str());
      } else {
        Result<std::pair<std::string, library::Source>> at =
            Place(ctx, d, parts[i], name_of(i), files[i].path, *tags, tracks, true);
        if (!at) {
          scan_placed();
          return Fail(at.error());
        }
        placed_rel = at->first;
        placed_src = at->second;
        placed = true;
      }
    }
    // Refused and skipped files advance the mark too. After index 2 it becomes 3, and a new run
    // starts there.
    d.import_done = static_cast<int64_t>(i) + 1;
    d.updated_at = now_();
    if (placed) d.imported_as = placed_rel;
    if (Status s = o_.store->Update(WithoutCancel(ctx), d); !s) {
      scan_placed();
      return s;
    }
    Publish(d);
    if (progress) progress(static_cast<double>(i + 1) / static_cast<double>(files.size()));
  }

  // 9. The end: the last placed file completes the drop.
  DropUploads(ctx, d);
  if (placed_src) return Finish(ctx, d, placed_rel, *placed_src);
  // Nothing was placed in this run but an earlier one did place files, so the drop ends on the
  // stored path with its source looked up again. If no source is online, a later run skips the
  // finished files and arrives here again.
  if (!d.imported_as.empty()) {
    bool priv = TRY(IsPrivate(ctx, d.library));
    std::optional<std::pair<library::Source, std::string>> dest = TRY(DestinationKind(ctx, d, priv));
    if (!dest) return Fail(Say(std::string(kNoSourceOnline)));
    return Finish(ctx, d, d.imported_as, dest->first);
  }
  (void)refused;
  return Fail(JobErr("not_media",
                     files.size() == 1 ? "Ce fichier n’est pas une vidéo ou un son lisible."
                                       : "Aucun des fichiers déposés n’est une vidéo ou un son lisible.",
                     false));
}

Duration Service::IdleDelay() const { return o_.upload_idle > Duration::zero() ? o_.upload_idle : minutes(10); }

// Starts or restarts the drop's idle timer. Stop may come too late for a firing already under way,
// so each watch gets a new number and Idle acts only on the current one: after a restart from 7 to
// 8, a firing with 7 does nothing. The counter is shared by all drops and is not reset when a
// watch is erased.
void Service::WaitFor(const id::ID& id) {
  std::lock_guard lock(ups_mu_);
  if (closed_) return;
  Watch& w = watches_[id];
  w.timer.Stop();
  uint64_t gen = ++watch_gen_;
  w.gen = gen;
  // The timer holds the service weakly, so a pending delay does not keep it alive.
  std::weak_ptr<Service> weak = weak_from_this();
  w.timer = AfterFunc(IdleDelay(), [weak, id, gen] {
    std::shared_ptr<Service> s = weak.lock();
    if (!s) return;
    // The firing leaves the shared timer thread at once: the store may take its time.
    std::lock_guard lock(s->ups_mu_);
    // Close sets this flag under the same lock, so no task is added once it has begun to wait for
    // them.
    if (s->closed_) return;
    s->tasks_->Go([weak, id, gen](const Context&) -> Status {
      std::shared_ptr<Service> t = weak.lock();
      if (!t) return Ok();
      t->Idle(id, gen);
      // The service may go with this last reference, and its task group joins this very
      // thread: the reference is let go on a thread of its own.
      std::thread([t = std::move(t)] {}).detach();
      return Ok();
    });
  });
}

void Service::StopWaiting(const id::ID& id) {
  std::lock_guard lock(ups_mu_);
  auto it = watches_.find(id);
  if (it == watches_.end()) return;
  it->second.timer.Stop();
  watches_.erase(it);
}

// Ends the idle delay of one drop: it claims the watch, checks that no Append is at work, then
// reads the row and pauses it if it is still downloading.
void Service::Idle(const id::ID& id, uint64_t gen) {
  {
    std::lock_guard lock(ups_mu_);
    auto it = watches_.find(id);
    // A watch restarted or stopped since this firing was due is not this one's to act on.
    if (it == watches_.end() || it->second.gen != gen) return;
    watches_.erase(it);
  }
  bool busy;
  {
    std::lock_guard lock(ups_mu_);
    busy = busy_.contains(id);
  }
  // An open transfer that is merely slow is not paused: the delay starts over.
  if (busy) return WaitFor(id);
  Context c = Context::Background();
  Result<std::pair<Download, std::vector<uint8_t>>> got = o_.store->Get(c, id);
  if (!got) {
    // The row no longer exists, so the parts have no owner to resume them.
    if (Is(got.error(), kErrRowNotFound)) DropUploads(c, Download{.id = id});
    return;
  }
  Download& d = got->first;
  if (d.source_kind != "upload") return;
  // The early extraction also stops for a drop paused by hand, but that row keeps its empty code,
  // so Append goes on refusing it.
  if (d.state == kDownloading || (d.state == kPaused && d.err_code.empty())) StopEarly(id);
  if (d.state != kDownloading) return;
  WaitingPause(d, now_());
  if (Status s = o_.store->Update(c, d); !s) {
    log_.Warn("drop not paused", logging::Err(s.error()));
    return;
  }
  Publish(d);
}

// Watches live in memory only, so after a restart a row may still say downloading with nothing to
// pause it. Such rows are recognised by an updated_at older than the idle delay.
void Service::SweepUploads(const std::vector<Download>& rows) {
  Time now = now_();
  for (const Download& d : rows) {
    if (d.source_kind != "upload" || d.state != kDownloading || now - d.updated_at < IdleDelay()) continue;
    uint64_t gen;
    {
      std::lock_guard lock(ups_mu_);
      if (closed_ || watches_.contains(d.id)) continue;
      gen = ++watch_gen_;
      // A watch without a timer, planted so that Idle finds the number it is given. If bytes
      // arrive in between, WaitFor changes the number and Idle leaves the drop alone.
      watches_[d.id].gen = gen;
    }
    Idle(d.id, gen);
  }
}

// A second call returns at once. The flag goes up before the timers stop, so WaitFor cannot start
// new ones, and the wait happens outside the lock because a running Idle needs it.
void Service::Close() {
  {
    std::lock_guard lock(ups_mu_);
    if (closed_) return;
    closed_ = true;
    for (auto& [id, w] : watches_) w.timer.Stop();
    watches_.clear();
  }
  passage_stop_.cancel();
  (void)tasks_->Wait();
}

}  // namespace quillmere::downloads
