/*
 * Decides whether and how an account may keep a title, records the copy, and later opens its bytes
 * for download. Asking ends in one of two modes: an original copy points at the source and is
 * ready at once, while a converted one is stored as preparing and then queued, so that the job
 * handler finds its row, writes the MP4 and marks it ready. Downloading checks the caller's rights
 * again instead of relying on what held when the copy was asked. The handler shares the file
 * naming and the disk-room rule defined here, so both sides must agree on them.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "base/format.h"
#include "base/path.h"
#include "base/strings.h"
#include "jobs/queue.h"
#include "offline/internal.h"
#include "offline/offline.h"
#include "storage/root.h"
#include "storage/storage.h"

namespace quillmere::offline {

const Error kErrForbidden = Error::Fixed("offline: this account may not keep copies");
const Error kErrUnknownQuality = Error::Fixed("offline: unknown quality");
const Error kErrTooMany = Error::Fixed("offline: too many copies");
const Error kErrCopyDenied = Error::Fixed("offline: the server sharing this title does not allow copying it");
const Error kErrLinkedAsIs =
    Error::Fixed("offline: a shared title is kept only as it is, and this device cannot play it so");
const Error kErrCannotConvert = Error::Fixed("offline: this server cannot convert (FFmpeg missing)");
const Error kErrNoSpace = Error::Fixed("offline: not enough room on the server's disk for the copy");
const Error kErrNotReady = Error::Fixed("offline: the copy is not ready");
const Error kErrNotFound = Error::Fixed("offline: copy not found");

namespace {

// Ask swaps "original" for "high" before it queues a conversion, so the zero height and bitrate of
// the first row do not reach a job through it.
constexpr Quality kQualities[] = {
    {"original", 0, 0},
    {"high", 1080, 6000000},
    {"medium", 720, 3000000},
    {"low", 480, 1200000},
};

}  // namespace

std::optional<Quality> QualityOf(std::string_view name) {
  for (const Quality& q : kQualities) {
    if (q.name == name) return q;
  }
  return std::nullopt;
}

// Administrators pass whatever their policy says. Ask and Open check this; List, Get, Remove and
// SaveProgress do not, so an account that lost the right can still see and delete its copies.
bool Allowed(const identity::Principal& p) { return p.IsAdmin() || p.policy.offline_allowed; }

bool RoomFor(const FreeSpace& free, std::string_view folder, uint64_t size) {
  // The fallback matters to the job handler, which may be built with an empty function; Service
  // fills its own in the constructor.
  std::optional<uint64_t> avail = free ? free(folder) : storage::FreeBytes(folder);
  if (!avail) return true;
  // Comparing before subtracting keeps the unsigned difference from wrapping round to a huge
  // number. With 12 GiB free, a 3 GiB copy leaves 9 GiB and is refused; with 13 GiB free it leaves
  // exactly 10 GiB and passes.
  return *avail >= size && *avail - size >= kMargin;
}

// The handler, Open and Remove all find the file through this name, and the cleaning decodes the
// copy's id back out of it. A name it cannot decode is removed as stray, so the two must change
// together.
std::string FileName(const id::ID& copy) { return id::Encode("off", copy) + ".mp4"; }

std::string ExtOf(std::string_view container) {
  std::string c = strings::ToLower(container);
  // Matroska is tested first because a container string can list several names: "matroska,webm"
  // gives ".mkv", not ".webm".
  if (c.find("matroska") != std::string::npos) return ".mkv";
  if (c.find("webm") != std::string::npos) return ".webm";
  if (c.find("mp4") != std::string::npos || c.find("mov") != std::string::npos) return ".mp4";
  return "";
}

std::string ContentType(std::string_view ext) {
  if (ext == ".mp4" || ext == ".m4v") return "video/mp4";
  if (ext == ".mkv") return "video/x-matroska";
  if (ext == ".webm") return "video/webm";
  return "application/octet-stream";
}

// Picks one video and one audio stream and decides for each whether it can be copied or must be
// encoded again. An index left at -1 means the file has no stream of that kind.
transcoding::ConvertSpec ConvertSpecOf(const Quality& q, const catalog::Playable& media) {
  transcoding::ConvertSpec s;
  s.video_index = -1;
  s.audio_index = -1;
  s.audio_channels = 2;
  s.root = media.source_root;
  s.rel_path = media.rel_path;
  s.duration = media.duration;
  s.height = q.height;
  s.video_bitrate = q.bitrate;
  const mediaanalysis::Stream* video = nullptr;
  const mediaanalysis::Stream* audio = nullptr;
  for (const mediaanalysis::Stream& st : media.streams) {
    if (st.kind == "video" && !video) video = &st;
    // The first default audio stream, else the first audio stream.
    if (st.kind == "audio" && (!audio || (!audio->is_default && st.is_default))) audio = &st;
  }
  if (video) {
    s.video_index = static_cast<int>(video->index);
    // The video is kept untouched only if it is 8-bit progressive H.264 marked as not HDR, no
    // taller than asked, and at most a quarter over the target bitrate: for "medium", up to
    // 3,750,000 bit/s. An unknown bitrate (0) forces an encode, since nothing shows that it fits.
    s.copy_video = video->codec == "h264" && video->bit_depth <= 8 && video->hdr == "none" && !video->interlaced &&
                   (q.height == 0 || q.height >= video->height) && video->bit_rate > 0 &&
                   video->bit_rate <= q.bitrate * 5 / 4;
    s.deinterlace = video->interlaced;
    // An empty hdr value means no tone mapping here, yet it also fails the copy test above, so
    // such a video is encoded without it.
    s.tone_map = !video->hdr.empty() && video->hdr != "none";
    // A copy is never scaled up.
    if (q.height > 0 && video->height > 0 && video->height < q.height) s.height = 0;
  }
  if (audio) {
    s.audio_index = static_cast<int>(audio->index);
    // Only mono or stereo AAC is copied; a 5.1 AAC track is encoded again, with the two channels
    // set above.
    s.copy_audio = audio->codec == "aac" && (audio->channels == 1 || audio->channels == 2);
    s.audio_sample_rate = static_cast<int>(audio->sample_rate);
  }
  return s;
}

nlohmann::ordered_json ToJSON(const View& v) {
  nlohmann::ordered_json j;
  j["id"] = id::Encode("off", v.id);
  j["item_id"] = id::Encode("itm", v.item);
  j["version_id"] = id::Encode("ver", v.version);
  j["mode"] = v.mode;
  j["quality"] = v.quality;
  j["state"] = v.state;
  // An absent progress or ready_at is written as null, so both keys are present in every answer,
  // unlike "error".
  j["progress"] = v.progress ? nlohmann::ordered_json(*v.progress) : nlohmann::ordered_json();
  j["size_bytes"] = v.size;
  j["container"] = v.container;
  if (!v.error.empty()) j["error"] = v.error;
  j["created_at"] = FormatRFC3339(v.created_at);
  j["ready_at"] = v.ready_at ? nlohmann::ordered_json(FormatRFC3339(*v.ready_at)) : nlohmann::ordered_json();
  return j;
}

// Fills in the clock and the free-space function so that the methods can call them unchecked. The
// store and media are also called unchecked and must be set; jobs, plan, linked and open_linked
// are tested before use.
Service::Service(Options o) : o_(std::move(o)) {
  if (!o_.now) o_.now = [] { return Now(); };
  if (!o_.free_space) o_.free_space = [](std::string_view folder) { return storage::FreeBytes(folder); };
  o_.logger = o_.logger.With(logging::String("component", "offline"));
}

std::shared_ptr<Service> New(Options o) { return std::make_shared<Service>(std::move(o)); }

// The container matters only for an original copy, as a converted one is always MP4. List and Get
// pass an empty one, so only Ask's answer names the source's container.
View Service::ViewOf(const Context& ctx, const Copy& c, std::string_view container) const {
  View v{.id = c.id,
         .item = c.item,
         .version = c.version,
         .mode = c.mode,
         .quality = c.quality,
         .state = c.state,
         .size = c.size,
         .container = c.mode == "original" ? std::string(container) : "mp4",
         .error = c.error,
         .created_at = c.created_at,
         .ready_at = c.ready_at};
  if (c.state == "preparing" && c.job && o_.jobs) {
    // A job that cannot be read leaves the progress unset instead of failing the whole view.
    if (Result<jobs::Job> job = o_.jobs->Get(ctx, *c.job)) v.progress = job->progress;
  }
  return v;
}

Result<View> Service::Ask(const Context& ctx, const identity::Principal& p, const id::ID& item,
                          const std::optional<id::ID>& version, std::string_view quality,
                          const playback::ClientCaps& caps) {
  // 1 and 2. The right and the quality.
  if (!Allowed(p)) return Fail(kErrForbidden);
  std::optional<Quality> q = QualityOf(quality.empty() ? "original" : quality);
  if (!q) return Fail(kErrUnknownQuality);
  // 3. The version the caller may see.
  catalog::Playable media = TRY(o_.media(ctx, p, item, version));
  // 4. The limit, whatever the copies' states.
  if (TRY(o_.store->Count(ctx, p.account_id)) >= kMaxCopies) return Fail(kErrTooMany);
  // 5. A linked server's title is kept only as it is, and only when that server allows it.
  bool linked = false;
  if (o_.linked) {
    Linked l = TRY(o_.linked(ctx, media.file_id));
    if (l.linked) {
      if (l.level != "copy") return Fail(kErrCopyDenied);
      linked = true;
      // Whatever quality was asked is overridden, so asking "low" for a linked title is judged as
      // "original".
      q = QualityOf("original");
    }
  }
  // 6. The mode: the file as it is when the device plays it directly.
  std::string mode = "converted";
  if (q->name == "original") {
    playback::Request r;
    r.item_id = item;
    r.version_id = media.version_id;
    r.quality = "original";
    r.client = caps;
    // A missing plan function or a failed plan counts as "cannot play directly": a local title
    // then goes to conversion and a linked one is refused.
    Result<playback::Plan> plan = o_.plan ? o_.plan(ctx, p, r) : Result<playback::Plan>(Fail(kErrCannotConvert));
    if (plan && plan->mode == playback::kDirectPlay) {
      mode = "original";
    } else if (linked) {
      return Fail(kErrLinkedAsIs);
    } else {
      // The copy is also recorded as "high", so it is the same copy as one asked as "high"
      // outright for that file.
      q = QualityOf("high");
    }
  }
  // 7. The record.
  Time now = o_.now();
  Copy c{.id = id::NewAt(now),
         .account = p.account_id,
         .item = media.item_id,
         .file = media.file_id,
         .version = media.version_id,
         .mode = mode,
         .quality = std::string(q->name),
         .state = "preparing",
         .created_at = now};
  if (mode == "original") {
    c.state = "ready";
    c.size = media.size;
    c.ready_at = now;
  } else {
    // 8. A conversion needs the engine and room, also for a copy already asked.
    if (!o_.can_convert) return Fail(kErrCannotConvert);
    // The size of the output is not known yet, so the source's stands in for it: a 4 GiB source
    // needs 14 GiB free. A negative size is raised to 0, as the cast would turn it into an
    // enormous one.
    if (!RoomFor(o_.free_space, o_.dir, static_cast<uint64_t>(std::max<int64_t>(media.size, 0)))) {
      return Fail(kErrNoSpace);
    }
  }
  // 9. One copy per account, file and quality; a failed one is replaced.
  auto [stored, created] = TRY(o_.store->Add(ctx, c));
  // 10. A new conversion gets its job.
  if (created && stored.mode == "converted") {
    // The row must exist before the job does, because the handler ends quietly when it finds no
    // copy. If queueing fails, the mark is written even for a cancelled request, and the failed
    // row is replaced at the next ask.
    if (Status st = Enqueue(ctx, stored, media, *q); !st) {
      (void)o_.store->MarkFailed(WithoutCancel(ctx), stored.id, "not_queued");
      return Fail(st.error());
    }
    // The row is read again because Add returned it before its job was set, and ViewOf needs the
    // job to show progress. If the read fails, the earlier value is returned.
    if (Result<Copy> again = o_.store->Get(ctx, p.account_id, stored.id)) stored = std::move(*again);
  }
  return ViewOf(ctx, stored, media.container);
}

Status Service::Enqueue(const Context& ctx, const Copy& c, const catalog::Playable& media, const Quality& q) {
  if (!o_.jobs) return Fail(Error::New("offline: no job queue"));
  std::string pub = id::Encode("off", c.id);
  // The handler's ReadPayload expects exactly these two keys and fails the job for good if either
  // is missing or malformed.
  nlohmann::json payload = {{"copy", pub}, {"spec", nlohmann::json::parse(transcoding::ToJSON(ConvertSpecOf(q, media)).dump())}};
  // The idempotency key comes from the copy's id, so a copy that replaces a failed one has a key
  // of its own. With two attempts, the handler retries a first failed conversion and marks the
  // copy failed on the second, except for an unreadable source, which fails at once.
  jobs::Enqueued job = TRY(o_.jobs->Enqueue(ctx, jobs::EnqueueRequest{.type = std::string(kConvertType),
                                                                      .label = "Copie pour un téléphone",
                                                                      .label_key = std::string(kConvertType),
                                                                      .payload = std::move(payload),
                                                                      .priority = 20,
                                                                      .max_attempts = 2,
                                                                      .idempotency_key = "offline:" + pub,
                                                                      .owner = c.account}));
  // Progress in ViewOf and cancelling in Remove both depend on this link.
  return o_.store->SetJob(ctx, c.id, job.job.id);
}

Result<std::vector<View>> Service::List(const Context& ctx, const identity::Principal& p) {
  std::vector<Copy> copies = TRY(o_.store->List(ctx, p.account_id));
  std::vector<View> out;
  out.reserve(copies.size());
  for (const Copy& c : copies) out.push_back(ViewOf(ctx, c, ""));
  return out;
}

Result<View> Service::Get(const Context& ctx, const identity::Principal& p, const id::ID& copy) {
  Copy c = TRY(o_.store->Get(ctx, p.account_id, copy));
  return ViewOf(ctx, c, "");
}

// Serves one of three sources: the converted file in the offline folder, a linked server's stream,
// or the source file on this disk. The result carries either file or body, not both.
Result<Download> Service::Open(const Context& ctx, const identity::Principal& p, const id::ID& copy) {
  if (!Allowed(p)) return Fail(kErrForbidden);
  Copy c = TRY(o_.store->Get(ctx, p.account_id, copy));
  if (c.state != "ready") return Fail(kErrNotReady);
  // A title the caller may no longer see cannot be downloaded.
  catalog::Playable media = TRY(o_.media(ctx, p, c.item, c.version));
  std::string stem = id::Encode("off", c.id);
  Download d;
  auto finish = [&](storage::File f, std::string ext) -> Result<Download> {
    d.file = std::make_unique<storage::File>(std::move(f));
    struct stat st {};
    // Size and time come from the open descriptor, so they describe the very file being sent, even
    // if its path is replaced meanwhile or the size recorded at asking is out of date.
    if (::fstat(d.file->Fd(), &st) != 0) return Fail(Error::PathErrno("stat", d.file->Name(), errno));
    d.size = static_cast<int64_t>(st.st_size);
    d.mod_time = detail::ModTimeOf(st);
    d.name = stem + ext;
    d.content_type = ContentType(ext);
    // The move must be explicit: d belongs to the enclosing method and is only captured by
    // reference, and its unique pointers cannot be copied.
    return std::move(d);
  };
  if (c.mode == "converted") {
    std::string path = path::JoinPath(o_.dir, FileName(c.id));
    // O_NOFOLLOW makes the open fail if the last part of the path is a symbolic link. Any failure
    // here, including a missing file, is answered as not ready.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return Fail(kErrNotReady);
    return finish(storage::File(fd, path), ".mp4");
  }
  if (o_.linked) {
    // The access level is asked again at download, so a server that has since withdrawn "copy"
    // stops copies already recorded as ready.
    Linked l = TRY(o_.linked(ctx, media.file_id));
    if (l.linked) {
      if (l.level != "copy" || !o_.open_linked) return Fail(kErrCopyDenied);
      d.body = TRY(o_.open_linked(ctx, media.file_id, media.size));
      std::string ext = ExtOf(media.container);
      // There is no local file to measure, so size and time come from the catalogue, and the
      // extension from the container instead of the file name.
      d.size = media.size;
      d.mod_time = FromUnixMilli(media.mtime);
      d.name = stem + ext;
      d.content_type = ContentType(ext);
      return d;
    }
  }
  storage::Root root = TRY(storage::OpenRoot(media.source_root));
  storage::File f = TRY(root.Open(media.rel_path));
  (void)root.Close();
  // The extension of the file's own name, lower-cased.
  std::string_view last = media.rel_path;
  // The folders are cut off first so that a dot in one of them is not taken for an extension:
  // "a.b/film" gives none, and "a.b/Film.MKV" gives ".mkv".
  if (size_t slash = last.rfind('/'); slash != std::string_view::npos) last.remove_prefix(slash + 1);
  std::string ext;
  if (size_t dot = last.rfind('.'); dot != std::string_view::npos) ext = strings::ToLower(last.substr(dot));
  return finish(std::move(f), ext);
}

// Reading the copy first proves that it belongs to the account before its job is touched. A failed
// cancel is ignored because the handler checks that the row exists both before converting and
// after moving the file into place, and deletes its output if the row is gone. The row goes before
// the file, so a failed delete leaves the copy whole.
Status Service::Remove(const Context& ctx, const identity::Principal& p, const id::ID& copy) {
  Copy c = TRY(o_.store->Get(ctx, p.account_id, copy));
  if (c.state == "preparing" && c.job && o_.jobs) (void)o_.jobs->Cancel(ctx, *c.job);
  TRY(o_.store->Delete(ctx, c.id, p.account_id));
  // What cannot be deleted now goes with the next cleaning.
  if (c.mode == "converted") (void)::unlink(path::JoinPath(o_.dir, FileName(c.id)).c_str());
  return Ok();
}

Status Service::SaveProgress(const Context& ctx, const identity::Principal& p, std::vector<ProgressEntry> entries) {
  Time now = o_.now();
  // The store replaces a resume point only with a report that is not older, so a device whose
  // clock runs ahead would block later reports. At 14:00, an entry stamped 15:00 is saved as
  // 14:00; earlier times are kept.
  for (ProgressEntry& e : entries) e.at = std::min(e.at, now);
  return o_.store->SaveProgress(ctx, p.account_id, entries, now);
}

}  // namespace quillmere::offline
