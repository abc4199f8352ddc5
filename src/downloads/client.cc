// The household's torrent client: a client module (qBittorrent, Transmission) fetches a
// magnet into the client's own folder; the server waits for it, then copies each media file
// out of that folder (never moving or deleting the client's files) and places it. Also the
// torrent-index search through a search module.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <set>

#include "base/files.h"
#include "base/path.h"
#include "base/strings.h"
#include "downloads/downloads.h"
#include "downloads/internal.h"
#include "library/library.h"
#include "storage/root.h"
#include "storage/storage.h"

namespace quillmere::downloads {

const Error kErrSearchUnavailable =
    NewCodedError("downloads.Error", "search_unavailable", 409, "no search module is enabled");
const Error kErrSearchFailed = NewCodedError("downloads.Error", "search_failed", 502, "the search module did not answer");

namespace {

// Client() finds a module only under one of these two ids. The id is also saved in front of the
// bar in remote_ref, so renaming one would leave downloads already submitted without the client
// that holds them.
constexpr std::string_view kQBittorrent = "client.qbittorrent";
constexpr std::string_view kTransmission = "client.transmission";
constexpr std::string_view kStillWriting = "Le client n’a pas fini d’écrire ce fichier : nouvel essai bientôt.";
constexpr std::string_view kUnreadable = "Un fichier annoncé par le client n’a pas pu être lu dans le dossier réglé.";
constexpr std::string_view kNoSourceOnline = "Aucun dossier de la bibliothèque n’est en ligne.";
// Shared by the polling loop and the copy loop: both look at the owner's right again at this pace,
// because either can run long after the download was added.
constexpr Duration kRightEvery = seconds(60);

// The coded error of a torrent-client call along the chain, when it has that code.
bool ClientCode(const Error& err, std::string_view code) {
  bool found = false;
  error_detail::Walk(err, [&](const Error& e) {
    // The type name is compared as well as the code, so an error of another domain that happens to
    // use the same code text does not count as a client failure.
    if (const auto* d = dynamic_cast<const DomainError*>(e.Value()); d && d->TypeName() == "transfer.Error") {
      found = d->ErrorCode() == code;
      return true;
    }
    return false;
  });
  return found;
}

// "client.qbittorrent|abc" gives "abc"; a reference without a bar is given back whole.
std::string RefOf(std::string_view remote_ref) {
  auto [before, after, found] = strings::CutAt(remote_ref, "|");
  return std::string(found ? after : before);
}

// Puts one fixed code on the file refusals that differ only in their French text. Failures that
// may clear up by themselves go through Say instead, which the fetch job retries.
Error Refused(std::string_view text) { return JobErr("client_file_refused", std::string(text), false); }

}  // namespace

// The old entry goes first, whoever owned it: attaching again replaces the provider and folder,
// and attaching with on false simply removes the client.
void Service::AttachClient(const void* owner, std::string id, std::shared_ptr<const transfer::Provider> provider,
                           std::string folder, bool on) {
  std::unique_lock lock(mu_);
  clients_.erase(id);
  if (on) clients_[id] = AttachedClient{id, owner, std::move(provider), std::move(folder)};
}

// The owner is compared so that a binding already replaced under the same id cannot remove its
// successor when it detaches late.
void Service::DetachClient(const void* owner, const std::string& id) {
  std::unique_lock lock(mu_);
  if (auto it = clients_.find(id); it != clients_.end() && it->second.owner == owner) clients_.erase(it);
}

// Gives a copy, usable after the lock is released. Unlike Client and Holding, it also answers
// while the downloads module is switched off.
std::optional<AttachedClient> Service::ClientOf(const std::string& id) const {
  std::shared_lock lock(mu_);
  if (auto it = clients_.find(id); it != clients_.end()) return it->second;
  return std::nullopt;
}

std::optional<AttachedClient> Service::Client() const {
  std::shared_lock lock(mu_);
  if (!enabled_) return std::nullopt;
  for (std::string_view id : {kQBittorrent, kTransmission})
    if (auto it = clients_.find(std::string(id)); it != clients_.end()) return it->second;
  return std::nullopt;
}

// A download stays with the client that accepted it: "client.transmission|abc" is looked up under
// Transmission even if qBittorrent has been attached since. When that client is gone the answer is
// none, not the other client, which would not know the reference.
std::optional<AttachedClient> Service::Holding(const Download& d) const {
  auto [id, ref, found] = strings::CutAt(d.remote_ref, "|");
  // No bar means nothing was submitted yet, so the usual preference applies. This comes before the
  // lock because Client() takes mu_ itself, and one thread must not lock a shared_mutex twice.
  if (!found) return Client();
  std::shared_lock lock(mu_);
  if (!enabled_) return std::nullopt;
  if (auto it = clients_.find(std::string(id)); it != clients_.end()) return it->second;
  return std::nullopt;
}

// Runs in three steps: wait until the client has everything, check the right once more, then copy
// and place the files. WaitClient's last status is handed to BringFiles, which takes its list of
// files from it.
Status Service::RunClient(const Context& ctx, Download& d, const jobs::Progress& progress) {
  std::optional<AttachedClient> c = Holding(d);
  if (!c) return Fail(JobErr("client_unavailable", "Le client de téléchargement n’est pas activé.", false));
  Result<transfer::Status> st = WaitClient(ctx, d, *c, progress);
  if (!st) {
    // Only a refusal is turned into a job error here, with the client's own message. Every other
    // failure, including the stop of a paused download, goes up unchanged so that the caller can
    // still recognise it.
    if (ClientCode(st.error(), transfer::kRefused)) {
      const auto* de = As<DomainError>(st.error());
      return Fail(JobErr(std::string(transfer::kRefused), de ? de->Message() : st.error().Message(), false));
    }
    return Fail(st.error());
  }
  // The check inside the wait runs at most once a minute, so the right may have been withdrawn
  // since; nothing has been copied yet at this point.
  TRY(CheckRight(ctx, d));
  return BringFiles(ctx, d, *c, *st);
}

// Returns only with a status marked done; every other way out is an error. It can be entered again
// for a download submitted by an earlier run, and then polls the stored reference without adding
// the torrent a second time.
Result<transfer::Status> Service::WaitClient(const Context& ctx, Download& d, const AttachedClient& c,
                                             const jobs::Progress& progress) {
  auto submit = [&]() -> Result<std::string> {
    transfer::Status added = TRY(c.provider->Add(ctx, d.source));
    // An empty reference would be stored as the id and a bare bar, and later runs would take the
    // download for one already submitted.
    if (added.ref.empty())
      return Fail(transfer::MakeError(transfer::kUnavailable, "Le client n’a pas donné de référence."));
    return added.ref;
  };
  // 1-3.
  if (d.remote_ref.empty()) d.remote_ref = c.id + "|" + TRY(submit());
  std::string ref = RefOf(d.remote_ref);
  // The state and the cleared error are set on every run, so a retry does not go on showing the
  // previous attempt's failure.
  d.state = std::string(kCaching);
  d.err_code.clear();
  d.err_msg.clear();
  d.updated_at = now_();
  // Saved before the first poll so that a restart finds the reference. Like each save below, it
  // fails with kErrStopped when the download was paused or deleted, which ends the wait.
  TRY(Save(ctx, d));

  // 4. Polled at once, then every 10 s.
  Duration every = o_.client_poll > Duration::zero() ? o_.client_poll : seconds(10);
  auto right_at = std::chrono::steady_clock::now();
  // Counts misses in a row, since any answer that knows the torrent sets it back to zero. With
  // polls every 10 s, a torrent missing from the start is submitted again at the third poll, after
  // about 20 s, and refused at the sixth, after about 50 s.
  int missing = 0;
  bool submitted_again = false;
  while (true) {
    transfer::Status st = TRY(c.provider->Status(ctx, ref));
    if (!st.missing) {
      d.cached_ratio = st.ratio;
      d.rate_bps = st.rate;
      d.updated_at = now_();
      if (d.name.empty())
        if (std::string_view name = strings::TrimSpace(st.name); !name.empty())
          d.name = std::string(strings::TruncateUTF8(name, kMaxName));
      // A size of zero leaves the total already known in place.
      if (st.size > 0) d.bytes_total = st.size;
      TRY(Save(ctx, d));
      // The wait fills the first four fifths of the job's progress: a ratio of 0.5 reports 0.4,
      // and a complete torrent 0.8, as the copy is still to come. The clamp keeps an odd ratio
      // from the client within that range.
      if (progress) progress(std::clamp(st.ratio, 0.0, 1.0) * 0.8);
      if (st.done) return st;
      missing = 0;
    } else if (++missing == 3) {
      // One new submission is allowed per run; three further misses after it end the download.
      if (submitted_again)
        return Fail(transfer::MakeError(transfer::kRefused, "Le client n’a plus ce torrent, ou ne l’a pas accepté."));
      // The new answer's reference is not used: polling goes on with the stored one.
      TRY(submit());
      submitted_again = true;
      missing = 0;
    }
    if (std::chrono::steady_clock::now() - right_at >= kRightEvery) {
      TRY(CheckRight(ctx, d));
      right_at = std::chrono::steady_clock::now();
    }
    if (ctx.WaitFor(every)) return Fail(ctx.Err());
  }
}

// Copies one announced file beneath the client's folder into the part file: the file is
// opened without following a link and checked on its open handle, so that nothing swapped
// in after the check is read in its place.
static Result<std::string> CopyFromClient(const Context& ctx, Service& s, const storage::Root& root, Download& d,
                                          const std::string& rel, int64_t announced, int64_t placed_bytes) {
  // 1. What the folder holds under that path, without following a link.
  if (!storage::ValidPath(rel) || rel == ".") return Fail(Refused(kUnreadable));
  // Lstat describes the entry itself, so a link is seen as a link and fails the regular-file test
  // below instead of being followed.
  Result<struct stat> info = root.Lstat(rel);
  if (!info) {
    if (ErrnoOf(info.error()) == ENOENT)
      return Fail(JobErr("client_file_missing",
                         "Le client annonce un fichier absent de ce dossier : vérifiez le réglage du dossier.", false));
    return Fail(Refused(kUnreadable));
  }
  if (!S_ISREG(info->st_mode)) return Fail(Refused("Un fichier annoncé par le client n’est pas un fichier ordinaire."));
  // 2-3.
  int64_t size = info->st_size;
  // An announced size of zero or less is taken as unknown and not compared. Any other difference
  // from the size on disk is a retried failure, as the client may still be writing.
  if (announced > 0 && announced != size) return Fail(Say(std::string(kStillWriting)));
  int64_t limit = TRY(s.SizeLimit(ctx, d));
  if (size > limit) return Fail(s.TooLarge(ctx, d, limit));
  // The whole size is checked before the first byte is written; the loop below then only asks
  // whether the free space is still enough.
  TRY(s.CheckRoomIn(s.options().incoming, size));
  // 4. Opened, then checked again on the handle.
  Result<storage::File> in = root.OpenNoFollow(rel);
  if (!in) {
    // ELOOP is what an open that refuses links reports for one, so a link put there after the
    // Lstat gets the same message as any other irregular file.
    if (Is(in.error(), storage::kErrNotRegular) || ErrnoOf(in.error()) == ELOOP)
      return Fail(Refused("Un fichier annoncé par le client n’est pas un fichier ordinaire."));
    return Fail(Refused(kUnreadable));
  }
  Result<struct stat> held = in->Stat();
  // Device and inode together identify a file. If they differ, the path was given another file
  // between the Lstat and the open, and the size checked above no longer describes what would be
  // read.
  if (!held || held->st_dev != info->st_dev || held->st_ino != info->st_ino) return Fail(Say(std::string(kStillWriting)));
  // 5-6.
  TRY(MkdirAll(s.options().incoming, 0750));
  std::string part = s.PartPath(d.id);
  // O_TRUNC makes each copy start again at byte 0; a part left by an earlier attempt is never
  // continued.
  int fd = open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0640);
  if (fd < 0) return Fail(Error::PathErrno("open", part, errno));
  storage::File out(fd, part);
  d.state = std::string(kDownloading);
  // Falls back to the bytes of the files already placed, so that a copy begun again is not counted
  // twice.
  d.bytes_done = placed_bytes;
  d.updated_at = s.Now();
  TRY(s.Save(ctx, d));

  // 7. At most size + 1 bytes, a save a second with the room and the right checked again.
  std::vector<char> buf(256 << 10);
  int64_t copied = 0, since = 0;
  auto last_save = std::chrono::steady_clock::now();
  auto right_at = last_save;
  auto fail = [&](const Error& e) -> Result<std::string> {
    (void)out.Close();
    return Fail(e);
  };
  while (true) {
    if (ctx.Done()) return fail(ctx.Err());
    // Asking for one byte beyond the size reveals a file that is still growing. For 300000 bytes,
    // the first read takes up to 262144 and the next may ask for 37857; if the extra byte exists,
    // copied reaches 300001, want becomes 0 and the size test after the loop fails.
    size_t want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(buf.size()), size + 1 - copied));
    Result<size_t> n = want > 0 ? in->Read(buf.data(), want) : Result<size_t>(size_t{0});
    bool ended = !n || *n == 0;
    if (n && *n > 0) {
      if (Status w = out.WriteAll(buf.data(), *n); !w) return fail(w.error());
      copied += static_cast<int64_t>(*n);
      since += static_cast<int64_t>(*n);
      d.bytes_done += static_cast<int64_t>(*n);
    }
    auto now = std::chrono::steady_clock::now();
    // The end of the file or a read error forces a last save, so even a copy shorter than a second
    // records its bytes.
    if (ended || now - last_save >= seconds(1)) {
      // The floor of a millisecond avoids dividing by zero when a small file ends at once.
      double secs = std::max(0.001, std::chrono::duration<double>(now - last_save).count());
      d.rate_bps = static_cast<int64_t>(static_cast<double>(since) / secs);
      d.updated_at = s.Now();
      if (Status sv = s.Save(ctx, d); !sv) return fail(sv.error());
      if (Status room = s.CheckRoomIn(s.options().incoming, 0); !room) return fail(room.error());
      if (now - right_at >= kRightEvery) {
        if (Status r = s.CheckRight(ctx, d); !r) return fail(r.error());
        right_at = now;
      }
      last_save = now;
      since = 0;
    }
    // Tested only after the save above, so the bytes read before the error are already recorded.
    if (!n) return fail(n.error());
    if (*n == 0) break;
  }
  // 8-9.
  if (Status sy = out.Sync(); !sy) return fail(sy.error());
  TRY(out.Close());
  if (copied != size) {
    unlink(part.c_str());
    return Fail(Say(std::string(kStillWriting)));
  }
  return part;
}

// The files are placed one at a time and import_done is saved after each, so a later run goes on
// with the first file not yet placed.
Status Service::BringFiles(const Context& ctx, Download& d, const AttachedClient& c, const transfer::Status& st) {
  // 1.
  Result<storage::Root> opened = storage::OpenRoot(c.folder);
  if (!opened) return Fail(Say("Ce serveur ne peut pas lire le dossier des téléchargements du client."));
  storage::Root root = std::move(*opened);
  struct Closer {
    storage::Root& r;
    ~Closer() { (void)r.Close(); }
  } closer{root};

  // 2-3. The media paths, once each, in byte order.
  std::map<std::string, int64_t> kept;
  // The map sorts by path and emplace keeps the first of two equal paths. import_done is an index
  // into this order, so changing the order or the filter would make a resumed download skip or
  // repeat files.
  for (const transfer::File& f : st.files)
    if (!o_.is_media || o_.is_media(path::Base(f.path))) kept.emplace(f.path, f.size);
  if (kept.empty())
    return Fail(JobErr("not_media",
                       "Ce torrent ne contient aucun fichier vidéo ou audio reconnu : il reste dans le client.", false));
  std::vector<std::pair<std::string, int64_t>> paths(kept.begin(), kept.end());
  // With import_done 2 and five paths, work starts at the third. The clamp covers a list that is
  // now shorter than the stored count.
  size_t from = static_cast<size_t>(std::clamp<int64_t>(d.import_done, 0, static_cast<int64_t>(paths.size())));
  int64_t audio = 0;
  // Counts over the whole list, not just the files left, so a resumed album passes the same track
  // count to Place as the first run did.
  for (const auto& [p, size] : paths)
    if (NatureOf(ArrivedAs("", p)) == Nature::kMusic) ++audio;
  // 4.
  if (d.destination_auto)
    for (size_t i = from; i < paths.size(); ++i)
      if (NatureOf(ArrivedAs("", paths[i].first)) == Nature::kUnknown) return Fail(kErrFilmOrSeries);
  // 5.
  int64_t placed_bytes = 0;
  for (size_t i = 0; i < from; ++i) placed_bytes += std::max<int64_t>(paths[i].second, 0);
  d.bytes_done = placed_bytes;

  // 6. Each file from where an earlier run stopped; 9: once a file is placed, a failure
  // still scans its folder so that what was placed shows.
  std::optional<library::Source> folder;
  // Before a file has been placed in this run there is no folder, and the error is simply
  // returned. The scan ignores cancellation, and its own failure is only logged so that the first
  // error is the one reported.
  auto failed = [&](const Error& e) -> Status {
    if (folder && o_.scan)
      if (Status sc = o_.scan(WithoutCancel(ctx), *folder); !sc)
        log_.Warn(ctx, "download: scan after download", logging::Err(sc.error()));
    return Fail(e);
  };
  for (size_t i = from; i < paths.size(); ++i) {
    const auto& [rel, size] = paths[i];
    Result<std::string> part = CopyFromClient(ctx, *this, root, d, rel, size, placed_bytes);
    if (!part) return failed(part.error());
    Result<std::map<std::string, std::string>> tags = CheckMedia(ctx, *part);
    if (!tags) return failed(tags.error());
    std::string name = storage::SafeName(path::Base(rel));
    if (name.empty()) return failed(JobErr("not_media", "Un fichier de ce torrent porte un nom inutilisable.", false));
    Result<std::pair<std::string, library::Source>> placed =
        Place(ctx, d, *part, name, ArrivedAs("", rel), *tags, audio, true, false);
    if (!placed) return failed(placed.error());
    folder = placed->second;
    placed_bytes += std::max<int64_t>(size, 0);
    d.import_done = static_cast<int64_t>(i) + 1;
    d.imported_as = placed->first;
    d.updated_at = now_();
    // Written with a context that cannot be cancelled: the file is already in the library, and
    // losing the new count would make the next run place it again.
    if (Status w = o_.store->Update(WithoutCancel(ctx), d); !w) return failed(w.error());
    Publish(d);
  }

  // 7-8.
  if (!folder) {
    // Reached when earlier runs had placed every file and only the completion was left. Finish
    // still needs a source, so it is worked out again from the destination.
    Result<bool> priv = IsPrivate(ctx, d.library);
    if (!priv) return Fail(priv.error());
    Result<std::optional<std::pair<library::Source, std::string>>> dest = DestinationKind(ctx, d, *priv);
    if (!dest) return Fail(dest.error());
    if (!*dest) return Fail(Say(std::string(kNoSourceOnline)));
    folder = (*dest)->first;
  }
  if (Status f = Finish(ctx, d, d.imported_as, *folder); !f) return failed(f.error());
  return Ok();
}

// Only one searcher is held: a new one replaces the last, and on false clears it whoever attached
// it.
void Service::AttachSearch(const void* owner, std::shared_ptr<const indexsearch::Provider> searcher, bool on) {
  std::unique_lock lock(mu_);
  search_owner_ = on ? owner : nullptr;
  searcher_ = on ? std::move(searcher) : nullptr;
}

void Service::DetachSearch(const void* owner) {
  std::unique_lock lock(mu_);
  if (search_owner_ != owner) return;
  search_owner_ = nullptr;
  searcher_.reset();
}

// The checks run from the module switch to the caller's right to the query, so a caller without
// the right learns nothing about the search module.
Result<indexsearch::Answer> Service::Search(const Context& ctx, std::string_view query, const identity::Principal& p) {
  if (!IsEnabled()) return Fail(kErrModuleDisabled);
  if (!p.IsAdmin() && !p.policy.downloads_allowed) return Fail(kErrForbidden);
  std::string_view q = strings::TrimSpace(query);
  if (q.empty() || q.size() > 200) return Fail(Invalid("query: 1 to 200 characters"));
  std::shared_ptr<const indexsearch::Provider> searcher;
  {
    // The pointer is copied under the lock and used outside it: a slow search does not hold up
    // other users of mu_, and the provider stays alive if it is detached meanwhile.
    std::shared_lock lock(mu_);
    searcher = searcher_;
  }
  if (!searcher) return Fail(kErrSearchUnavailable);
  Result<indexsearch::Answer> got = searcher->Query(ctx, q);
  if (!got) {
    // A request ended by its caller keeps its own error; any other failure becomes the general
    // 502, without the module's text.
    if (ctx.Done()) return Fail(ctx.Err());
    return Fail(kErrSearchFailed);
  }
  return got;
}

}  // namespace quillmere::downloads
