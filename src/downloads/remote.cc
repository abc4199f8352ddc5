// Module transfers: the BitTorrent module fetches magnets and the YouTube Music module
// YouTube links into their own data folders; the server submits the source, polls the
// transfer every 2 s, saving its progress, and takes the finished files out of the module's
// folder one by one, trusting none of the module's paths, before placing them.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "base/files.h"
#include "base/format.h"
#include "base/path.h"
#include "base/strings.h"
#include "downloads/downloads.h"
#include "downloads/internal.h"
#include "downloads/torrentwire/torrentwire.h"
#include "downloads/ytmusicwire/ytmusicwire.h"
#include "library/library.h"
#include "modules/external/module.h"
#include "modules/protocol/protocol.h"
#include "storage/storage.h"

namespace quillmere::downloads {

namespace {

// A file that could not be taken for a reason of this server (its working folder, a move
// or a copy): the whole take stops and the job is retried.
const Error kErrTaking = Error::Fixed("downloads: taking the file");
// The file seen by the walk is not the one opened or moved: only this file is refused.
const Error kErrChanged = Error::Fixed("the file changed while it was being taken");

// DropRemote can hold up its caller for this long at most when the module is slow to answer.
constexpr Duration kStopLimit = seconds(20);

// A descriptor closed when it goes out of scope.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  // The source is set to -1, so that one object alone closes the descriptor.
  Fd(Fd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      // The descriptor held so far is closed first. Claim relies on this to let go of each parent
      // folder as it walks down.
      Reset();
      fd_ = o.fd_;
      o.fd_ = -1;
    }
    return *this;
  }
  ~Fd() { Reset(); }
  int get() const { return fd_; }
  bool ok() const { return fd_ >= 0; }
  void Reset() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }
  // Gives up ownership without closing: the caller then closes by hand, as CopyClaimed does to see
  // the result of close.
  int Release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

// Device and inode identify the file; the size catches one that grew or shrank in place. The
// second argument must also still be a regular file.
bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size && S_ISREG(b.st_mode);
}

// Wraps both errors, so that TakeRemote can find kErrTaking with Is while the log keeps the cause.
Error Taking(const Error& cause) { return Errorf("%w: %w", kErrTaking, cause); }

// The copy for a move across file systems: from the held folder, of the file the walk saw.
Status CopyClaimed(int dir, const std::string& name, const struct stat& walked, const std::string& dest) {
  // O_NOFOLLOW refuses a link put in the file's place, and O_NONBLOCK keeps a pipe put there from
  // blocking the open.
  Fd src(openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!src.ok()) {
    // These three mean that the name is now a link, is gone, or is something that can't be opened
    // like a file: the entry changed, so only this file is refused.
    if (errno == ELOOP || errno == ENOENT || errno == ENXIO) return Fail(kErrChanged);
    return Fail(Taking(Error::PathErrno("open", name, errno)));
  }
  struct stat st {};
  if (fstat(src.get(), &st) != 0) return Fail(Taking(Error::PathErrno("stat", name, errno)));
  // Compared through the open descriptor, so what is checked is exactly what will be copied,
  // whatever happens to the name.
  if (!SameFile(walked, st)) return Fail(kErrChanged);
  // A claimed file left by an earlier run whose placement failed is this server's own.
  unlink(dest.c_str());
  // O_EXCL creates a new file or fails; with the old one removed just above, it never writes into
  // a file that was already there.
  Fd out(open(dest.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0640));
  if (!out.ok()) return Fail(Taking(Error::PathErrno("create", dest, errno)));
  auto failed = [&](const Error& e) -> Status {
    out.Reset();
    unlink(dest.c_str());
    return Fail(e);
  };
  std::vector<char> buf(256 << 10);
  // One byte more than expected, to notice growth: for 1000 bytes up to 1001 are read, and a total
  // of 999 or 1001 both count as a change.
  int64_t copied = 0, most = st.st_size + 1;
  while (copied < most) {
    size_t want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(buf.size()), most - copied));
    ssize_t n = read(src.get(), buf.data(), want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return failed(Taking(Error::PathErrno("read", name, errno)));
    }
    if (n == 0) break;
    for (ssize_t off = 0; off < n;) {
      ssize_t w = write(out.get(), buf.data() + off, static_cast<size_t>(n - off));
      if (w < 0) {
        if (errno == EINTR) continue;
        return failed(Taking(Error::PathErrno("write", dest, errno)));
      }
      off += w;
    }
    copied += n;
  }
  if (copied != st.st_size) return failed(kErrChanged);
  // On disk before the source is removed, so that a crash in between can't lose both copies.
  if (fsync(out.get()) != 0) return failed(Taking(Error::PathErrno("sync", dest, errno)));
  // Closed by hand because a late write error may only show here, where the source still exists.
  if (close(out.Release()) != 0) return failed(Taking(Error::PathErrno("close", dest, errno)));
  src.Reset();
  if (unlinkat(dir, name.c_str(), 0) != 0) {
    // Saved before the unlink, which may overwrite errno.
    int e = errno;
    // The source could not be removed, so the copy goes and the file stays in one place only.
    unlink(dest.c_str());
    return Fail(Taking(Error::PathErrno("remove", name, e)));
  }
  return Ok();
}

}  // namespace

// The two tables hold what differs between the modules: method names, error codes, folder and user
// texts. RunRemote and TakeRemote do the same work for both. An empty refused means that the
// module has no such code.
const FetchWire kTorrentWire{
    .kind = "torrent",
    .add = "torrent.add",
    .status = "torrent.status",
    .stop = "torrent.stop",
    .folder = "torrents",
    .bad_source = "torrent_bad_magnet",
    .lost_ref = "torrent_unknown",
    .refused = "",
    .unavailable_code = "torrents_unavailable",
    .inactive_text = "Le module BitTorrent n'est pas actif : installez-le, ou passez par un compte de débridage.",
    .bad_source_text = "Ce lien magnet est illisible.",
    .empty_text = "Ce torrent ne contient aucun fichier vidéo ou audio.",
};

const FetchWire kYTMusicWire{
    .kind = "ytmusic",
    .add = "ytmusic.add",
    .status = "ytmusic.status",
    .stop = "ytmusic.stop",
    .folder = "ytmusic",
    .bad_source = "ytmusic_bad_link",
    .lost_ref = "ytmusic_unknown",
    .refused = "ytmusic_refused",
    .unavailable_code = "ytmusic_unavailable",
    .inactive_text = "Le module YouTube Music n'est pas actif : installez-le depuis les modules.",
    .bad_source_text = "Ce lien YouTube ne désigne ni un titre, ni un album, ni une playlist.",
    .empty_text = "YouTube n'a rendu aucun titre lisible pour ce lien.",
};

// Gives the two known refusals their own job errors and leaves the rest to Remote. A bad source
// gets this server's text, while a refusal shows the module's message after protocol::Text.
Error FetchWire::Err(const Error& err) const {
  if (const protocol::Error* e = As<protocol::Error>(err)) {
    if (e->code == bad_source) return JobErr(std::string(bad_source), std::string(bad_source_text), false);
    // Without the test for empty, a module error with an empty code would match a table that has
    // no refused code.
    if (!refused.empty() && e->code == refused) return JobErr(std::string(refused), protocol::Text(e->message), false);
  }
  return Remote(err);
}

void Service::AttachTorrent(const void* owner, FetchProgram p, bool on) {
  std::unique_lock lock(mu_);
  AttachTo(torrents_owner_, torrents_, owner, std::optional<FetchProgram>(std::move(p)), on);
}

void Service::AttachYTMusic(const void* owner, FetchProgram p, bool on) {
  std::unique_lock lock(mu_);
  AttachTo(ytmusic_owner_, ytmusic_, owner, std::optional<FetchProgram>(std::move(p)), on);
}

// Returns a copy taken under the lock, so a job keeps working with the program it started with
// even if the module is detached or replaced.
std::optional<FetchProgram> Service::TorrentProgram() const {
  std::shared_lock lock(mu_);
  return torrents_;
}

std::optional<FetchProgram> Service::YTMusicProgram() const {
  std::shared_lock lock(mu_);
  return ytmusic_;
}

void Service::SetYouTubeWho(YouTubeWho who) {
  std::unique_lock lock(mu_);
  yt_who_ = std::move(who);
}

std::pair<std::string, bool> Service::YouTubeWhoOf(const Context& ctx, const id::ID& account) {
  YouTubeWho who;
  {
    std::shared_lock lock(mu_);
    // Copied out so that the callback runs without mu_: it may be slow, or call back into the
    // service.
    who = yt_who_;
  }
  // No callback, no account or a failed lookup all give an empty viewer without full access, which
  // RunYTMusic turns into a guest request.
  if (!who || account.IsZero()) return {"", false};
  Result<std::pair<std::string, bool>> got = who(ctx, account);
  if (!got) return {"", false};
  return *got;
}

// Finds the module that would hold the transfer of this download. Other routes, ordinary links and
// a module that isn't attached give nothing.
std::optional<RemoteTransfer> Service::RemoteOf(const Download& d) const {
  if (d.route != "direct") return std::nullopt;
  if (d.source_kind == "magnet") {
    if (std::optional<FetchProgram> p = TorrentProgram()) return RemoteTransfer{*p, &kTorrentWire};
  } else if (d.source_kind == "url" && ytmusicwire::IsLink(d.source)) {
    if (std::optional<FetchProgram> p = YTMusicProgram()) return RemoteTransfer{*p, &kYTMusicWire};
  }
  return std::nullopt;
}

Status Service::RunTorrent(const Context& ctx, Download& d, const jobs::Progress& progress) {
  std::optional<FetchProgram> p = TorrentProgram();
  if (!p)
    return Fail(JobErr(std::string(kTorrentWire.unavailable_code), std::string(kTorrentWire.inactive_text), false));
  return RunRemote(ctx, d, progress, RemoteTransfer{*p, &kTorrentWire}, torrentwire::AddRequest{d.source}.ToJSON());
}

Status Service::RunYTMusic(const Context& ctx, Download& d, const jobs::Progress& progress) {
  std::optional<FetchProgram> p = YTMusicProgram();
  if (!p)
    return Fail(JobErr(std::string(kYTMusicWire.unavailable_code), std::string(kYTMusicWire.inactive_text), false));
  auto [viewer, full] = YouTubeWhoOf(ctx, d.owner);
  // Guest is the opposite of the second value of YouTubeWhoOf, so an unknown account asks as a
  // guest.
  ytmusicwire::AddRequest req{.link = d.source, .viewer = std::move(viewer), .guest = !full};
  return RunRemote(ctx, d, progress, RemoteTransfer{*p, &kYTMusicWire}, req.ToJSON());
}

// Runs one transfer from submission to placement: submit, save the reference, then check, save and
// wait in a loop until the module reports completion. Each round works on the status obtained at
// the end of the previous one, the first on the answer to the submission.
Status Service::RunRemote(const Context& ctx, Download& d, const jobs::Progress& progress, const RemoteTransfer& t,
                          const nlohmann::json& request) {
  const FetchWire& w = *t.wire;
  // Both modules answer with the same status shape, so the torrent parser serves for YouTube Music
  // too.
  auto call = [&](std::string_view method, const nlohmann::json& params) -> Result<torrentwire::Status> {
    nlohmann::json r;
    TRY(modules::external::CallJSON(*t.program.program, ctx, method, params, r));
    return torrentwire::ParseStatus(r);
  };

  // 1-2. Submitted; the module's reference kept.
  Result<torrentwire::Status> st = call(w.add, request);
  if (!st) {
    if (ctx.Done()) return Fail(ctx.Err());
    return Fail(w.Err(st.error()));
  }
  // Kept in the row before any waiting, since DropRemote needs the reference to stop the transfer.
  d.remote_ref = st->ref;
  d.state = std::string(kDownloading);
  d.err_code.clear();
  d.err_msg.clear();
  d.updated_at = now_();
  // A failed save may mean that the download was stopped or deleted, so the module's side is
  // settled as well.
  if (Status s = Save(ctx, d); !s) return RemoteStopped(d, s.error(), t);

  // A zero or negative setting falls back to two seconds, otherwise the loop would poll without a
  // pause.
  Duration every = o_.module_poll > Duration::zero() ? o_.module_poll : seconds(2);
  while (true) {
    // Until the module knows what it is fetching, the size and the file list mean nothing, so the
    // checks wait.
    if (st->has_info) {
      if (std::string_view name = strings::TrimSpace(st->name); !name.empty())
        d.name = std::string(strings::TruncateUTF8(name, kMaxName));
      d.bytes_total = st->size;
      d.bytes_done = st->done;
      d.rate_bps = st->rate;
      // A torrent's information comes with its file list, so an empty list is final. For YouTube
      // Music it is final only once the transfer is complete.
      if (st->files.empty() && (st->complete || &w == &kTorrentWire)) {
        DropRemote(d, true, t);
        return Fail(JobErr("not_media", std::string(w.empty_text), false));
      }
      int64_t limit = TRY(SizeLimit(ctx, d));
      // Checked in each round, because the announced size can change while the module works.
      if (st->size > limit) {
        DropRemote(d, true, t);
        return Fail(TooLarge(ctx, d, limit));
      }
      // Only what is still to come needs room: 100 bytes with 30 done leave 70, and a reported 120
      // done leaves 0, not -20. The upper bound is kept at zero or more because clamp needs
      // ordered bounds.
      int64_t left = st->size - std::clamp<int64_t>(st->done, 0, st->size > 0 ? st->size : 0);
      if (Status room = CheckRoomIn(o_.incoming, left); !room) {
        DropRemote(d, true, t);
        return room;
      }
      if (st->size > 0 && progress)
        progress(std::clamp(static_cast<double>(st->done) / static_cast<double>(st->size), 0.0, 1.0));
    }
    d.updated_at = now_();
    if (Status s = Save(ctx, d); !s) return RemoteStopped(d, s.error(), t);
    if (st->complete) {
      std::vector<std::pair<std::string, int64_t>> files;
      files.reserve(st->files.size());
      for (const torrentwire::File& f : st->files) files.emplace_back(f.path, f.size);
      return TakeRemote(ctx, d, files, t);
    }
    // A true result means that the job was cancelled during the pause. The module stops but keeps
    // its data, so that a later run can build on it.
    if (ctx.WaitFor(every)) {
      DropRemote(d, false, t);
      return Fail(ctx.Err());
    }
    Result<torrentwire::Status> next = call(w.status, torrentwire::RefRequest{.ref = d.remote_ref}.ToJSON());
    // The module has forgotten the reference, so the same request is submitted again and its
    // answer takes the place of the status. The new reference is stored by the next save.
    if (!next && protocol::IsCode(next.error(), w.lost_ref)) {
      next = call(w.add, request);
      if (next && !next->ref.empty()) d.remote_ref = next->ref;
    }
    if (!next) {
      if (ctx.Done()) return Fail(ctx.Err());
      return Fail(w.Err(next.error()));
    }
    st = std::move(next);
  }
}

// After a stop, the row tells a deleted download from one that was only halted: if the row is
// gone, the module's data is removed too, otherwise it is kept. Other errors leave the transfer as
// it is. The error is returned in either case.
Status Service::RemoteStopped(const Download& d, const Error& err, const RemoteTransfer& t) {
  if (Is(err, kErrStopped)) {
    // Read with a fresh context, as the job's own may already be cancelled.
    Result<std::pair<Download, std::vector<uint8_t>>> row = o_.store->Get(Context::Background(), d.id);
    DropRemote(d, !row && Is(row.error(), kErrRowNotFound), t);
  }
  return Fail(err);
}

// Asks the module to stop and, with remove, to delete its data. A failure is only logged, so
// callers can't tell whether the stop succeeded.
void Service::DropRemote(const Download& d, bool remove, const RemoteTransfer& t) {
  // Nothing was submitted yet, so there is nothing to stop.
  if (d.remote_ref.empty()) return;
  auto [c, cancel] = WithTimeout(Context::Background(), kStopLimit);
  nlohmann::json ignored;
  Status s = modules::external::CallJSON(*t.program.program, c, t.wire->stop,
                                         torrentwire::RefRequest{.ref = d.remote_ref, .remove = remove}.ToJSON(),
                                         ignored);
  cancel();
  // An answer without a result is still a stop.
  if (!s && !Is(s.error(), protocol::kErrWrongShape))
    log_.Warn(std::string(t.wire->kind) + ": not stopped", logging::Err(s.error()));
}

// Moves the finished files out of the module's folder and places them one at a time. A file that
// is refused is skipped, while a failure of this server ends the take before the module's data is
// removed.
Status Service::TakeRemote(const Context& ctx, Download& d, const std::vector<std::pair<std::string, int64_t>>& files,
                           const RemoteTransfer& t) {
  const FetchWire& w = *t.wire;
  const std::string former = d.name;
  struct Media {
    // The position in the announced list, not among the media: it names the claimed file, so a
    // retry with the same list arrives at the same path.
    size_t index;
    std::string safe, arrived;
  };
  // 1-2. The media among the announced files, and the question before anything moves.
  std::string container = ContainerName(d.name);
  std::vector<Media> media;
  int64_t audio = 0;
  for (size_t i = 0; i < files.size(); ++i) {
    // Only the last part of the announced path is used for the file name. The full path goes to
    // ArrivedAs, where its folders can count.
    std::string safe = storage::SafeName(path::Base(files[i].first));
    // Without an is_media test configured, each file with a usable name is accepted.
    if (safe.empty() || (o_.is_media && !o_.is_media(safe))) continue;
    std::string arrived = ArrivedAs(container, files[i].first);
    if (NatureOf(arrived) == Nature::kMusic) ++audio;
    media.push_back(Media{i, std::move(safe), std::move(arrived)});
  }
  if (d.destination_auto)
    for (const Media& m : media)
      if (NatureOf(m.arrived) == Nature::kUnknown) return Fail(kErrFilmOrSeries);

  // 3-5. The module stops writing; each file is claimed, checked and placed.
  DropRemote(d, false, t);
  std::string folder = path::JoinPath(t.program.data_dir, w.folder);
  std::optional<std::pair<std::string, library::Source>> last;
  for (const Media& m : media) {
    const auto& [announced, size] = files[m.index];
    Result<std::string> claimed = Claim(folder, announced, size, m.index, d.id);
    if (!claimed) {
      // The other files would meet the same trouble with the disk or the folder, so the whole take
      // stops here.
      if (Is(claimed.error(), kErrTaking)) return Fail(claimed.error());
      log_.Warn(ctx, std::string(w.kind) + ": file refused", logging::Err(claimed.error()));
      continue;
    }
    Result<std::map<std::string, std::string>> tags = CheckMedia(ctx, *claimed);
    if (!tags) {
      unlink(claimed->c_str());
      // A verdict that a retry can't change drops this file only; other errors end the take.
      if (const jobs::JobError* je = As<jobs::JobError>(tags.error()); je && !je->retryable) continue;
      return Fail(tags.error());
    }
    // Place sees the name of the single file; the name of the whole transfer is put back right
    // after, before a failure can return.
    d.name = m.safe;
    Result<std::pair<std::string, library::Source>> placed =
        Place(ctx, d, *claimed, m.safe, m.arrived, *tags, audio, false, &w == &kYTMusicWire);
    d.name = former;
    if (!placed) return Fail(placed.error());
    last = std::move(*placed);
  }

  // 6-7.
  DropRemote(d, true, t);
  // Files were announced, but none survived the claim and the check.
  if (!last) return Fail(JobErr("not_media", std::string(w.empty_text), false));
  return Finish(ctx, d, last->first, last->second);
}

// The index keeps files of one download apart: with index 3 the name is the part path followed by
// ".3".
std::string Service::Claimed(size_t index, const id::ID& id) const {
  return Sprintf("%s.%d", PartPath(id), static_cast<int64_t>(index));
}

// Takes one announced file out of the module's folder and returns its new path. Errors that wrap
// kErrTaking are this server's own trouble; the others refuse just this file.
Result<std::string> Service::Claim(const std::string& folder, std::string_view announced, int64_t size, size_t index,
                                   const id::ID& id) {
  // 1. The path, cleaned, must stay inside the folder.
  std::string clean = path::Clean(announced);
  // Cleaning comes first, so "a/../../x" shows up as "../x" and is refused, while "a/../b" passes
  // as "b". A NUL byte would cut the path short in the system calls, which would then see another
  // name than the one checked.
  if (announced.find('\0') != std::string_view::npos || clean == "." || clean == ".." || clean.starts_with("/") ||
      clean.starts_with("../"))
    return Fail(Errorf("path %q refused", announced));

  // 2. The walk: every step read without following a link, each folder held open, so that
  // nothing the module changes afterwards can lead the move out of its folder.
  Fd dir(open(path::Dir(folder).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dir.ok()) return Fail(Error::PathErrno("open", path::Dir(folder), errno));
  std::vector<std::string> steps{path::Base(folder)};
  for (std::string_view s : strings::Split(clean, "/")) steps.emplace_back(s);
  // Stops before the last step, which is the file and not a folder.
  for (size_t i = 0; i + 1 < steps.size(); ++i) {
    const std::string& step = steps[i];
    struct stat st {};
    if (fstatat(dir.get(), step.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
      return Fail(Error::PathErrno("stat", step, errno));
    if (!S_ISDIR(st.st_mode)) return Fail(Errorf("%q: not a folder", step));
    // The folder may have been swapped for a link since the stat, so the open refuses links as
    // well.
    Fd next(openat(dir.get(), step.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next.ok()) {
      if (errno == ENOTDIR || errno == ELOOP) return Fail(Errorf("%q: not a folder", step));
      return Fail(Error::PathErrno("open", step, errno));
    }
    dir = std::move(next);
  }
  const std::string& name = steps.back();
  struct stat walked {};
  if (fstatat(dir.get(), name.c_str(), &walked, AT_SYMLINK_NOFOLLOW) != 0)
    return Fail(Error::PathErrno("stat", name, errno));
  // A second hard link would leave the same content reachable, and writable, under another name
  // after the move.
  if (!S_ISREG(walked.st_mode) || walked.st_size != size || walked.st_nlink != 1)
    return Fail(Error::New("not the announced plain file"));

  // 3-4. Moved from the held folder into the working folder, else copied.
  if (Status made = MkdirAll(o_.incoming, 0750); !made) return Fail(Taking(made.error()));
  std::string dest = Claimed(index, id);
  // Called between the walk and the move, the moment when a swapped file has to be noticed.
  if (o_.after_claim_walk) o_.after_claim_walk();
  // The source is named relative to the held folder, so renaming or replacing a parent folder
  // can't redirect the move.
  if (renameat(dir.get(), name.c_str(), AT_FDCWD, dest.c_str()) == 0) {
    // The entry moved must be the file the walk saw; anything swapped in meanwhile goes back.
    struct stat moved {};
    if (lstat(dest.c_str(), &moved) != 0 || !SameFile(walked, moved)) {
      // If the entry can't be put back, it is deleted rather than left under a name that a later
      // step could take for a claimed file.
      if (renameat(AT_FDCWD, dest.c_str(), dir.get(), name.c_str()) != 0) unlink(dest.c_str());
      return Fail(kErrChanged);
    }
    return dest;
  }
  // Only a move between file systems leads to the copy. errno must be read before any other call
  // can change it.
  if (errno != EXDEV) return Fail(Taking(Error::PathErrno("rename", name, errno)));
  TRY(CopyClaimed(dir.get(), name, walked, dest));
  return dest;
}

}  // namespace quillmere::downloads
