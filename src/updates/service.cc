// The update service: checks of the source, the loop that downloads and hands a release over,
// and what it reports.
#include "updates/service.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <ctime>
#include <fstream>

#include "base/files.h"
#include "base/format.h"
#include "base/path.h"
#include "base/url.h"
#include "platform/outbound/outbound.h"
#include "storage/storage.h"
#include "updates/sha256.h"

namespace quillmere::updates {

// Looks for a newer signed release, downloads it and hands it to a privileged installer through a
// request file in the update folder. Run calls Tick, which checks the source when a day has
// passed, then calls Install if the user asked or the automatic policy allows it; while a request
// is out, Tick only follows it with WatchApplying. op_ lets one check or tick run at a time, and
// mu_ guards the fields that Status reports. Network transfers and the playback query run without
// mu_, so Status stays responsive. Methods ending in Locked are written for callers that hold mu_.
// Module connects the service to the server's module settings.
const Error kErrDisabled = NewCodedError("updates.Error", "update_disabled", 409, "the updates module is disabled");
const Error kErrNone = NewCodedError("updates.Error", "update_none", 409, "no newer release is known");
const Error kErrInProgress =
    NewCodedError("updates.Error", "update_in_progress", 409, "an update is already in progress");
const Error kErrNoArtifact =
    NewCodedError("updates.Error", "update_no_artifact", 409, "this release has nothing for this machine");
const Error kErrNeedsSocket = NewCodedError(
    "updates.Error", "update_needs_socket", 409,
    "this release comes as an image only: give the updater the Docker socket, or pull the image");
const Error kErrNoSpace =
    NewCodedError("updates.Error", "update_no_space", 507, "not enough free disk space for this release");
const Error kErrSourceFailed =
    NewCodedError("updates.Error", "update_source_failed", 502, "the update source did not answer properly");

namespace {

using ojson = nlohmann::ordered_json;

// The longest sleep between two ticks; Nudge cuts it short.
constexpr Duration kTick = seconds(60);
constexpr Duration kCheckEvery = hours(24);
// How long a request may lie untaken before WatchApplying withdraws it.
constexpr Duration kRequestWait = minutes(3);
constexpr int64_t kMaxDocument = 1 << 20;
constexpr int64_t kDownloadStep = 26214400;  // one more minute of download time per 25 MiB

// Writes a new file with exactly mode (created or truncated).
quillmere::Status WriteNew(const std::string& file, std::string_view data, mode_t mode) {
  // O_NOFOLLOW makes the open fail if the last path component is a symbolic link.
  int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) return Fail(Error::PathErrno("open", file, errno));
  // The mode given to open is narrowed by the umask and ignored for an existing file, so fchmod
  // sets it exactly. A write that takes only part of the data counts as a failure.
  bool ok = fchmod(fd, mode) == 0 && write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size());
  // Saved before close, which may overwrite errno.
  int err = errno;
  if (close(fd) != 0 && ok) {
    ok = false;
    err = errno;
  }
  if (!ok) return Fail(Error::PathErrno("write", file, err));
  return Ok();
}

// lstat does not follow links, so even a dangling symbolic link counts as existing.
bool Exists(const std::string& file) {
  struct stat st{};
  return lstat(file.c_str(), &st) == 0;
}

// Only the lower-case text of the digest matches.
bool SumIs(const std::string& got, const std::string& want) { return got == want; }

// Whether a complete earlier download is the announced file.
bool FileMatches(const std::string& file, const Artifact& a) {
  // Lets Download skip a transfer already done, for example when an install waited for playback
  // and is tried again.
  std::ifstream in(file, std::ios::binary);
  if (!in) return false;
  Sha256 sum;
  int64_t total = 0;
  std::vector<char> buf(1 << 16);
  while (in) {
    // The last block is usually short and sets the stream's fail state, but gcount still tells how
    // many bytes arrived, so they are hashed before the loop ends.
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    std::streamsize n = in.gcount();
    if (n <= 0) break;
    total += n;
    // Stops as soon as the file is longer than announced, without hashing the rest.
    if (total > a.size) return false;
    sum.Add(std::string_view(buf.data(), static_cast<size_t>(n)));
  }
  if (in.bad() || total != a.size) return false;
  return SumIs(sum.Hex(), a.sha256);
}

// The source address is a setting and a manifest may point its artifacts at other hosts, so the
// client is not tied to a host list. With stream set, the body is read piece by piece by Download.
outbound::Client NewClient(const Options& o, bool stream) {
  outbound::Options co;
  co.any_host = true;
  co.timeout = seconds(30);
  co.header_timeout = seconds(30);
  co.max_body = kMaxDocument;
  co.user_agent = "Quillmere/" + o.version;
  co.stream = stream;
  if (o.allow_local) {
    co.allow_private = true;
    co.allow_http = true;
  }
  return outbound::New(co);
}

}  // namespace

// The end hour is excluded: 3 to 6 covers hours 3, 4 and 5. A start above the end wraps past
// midnight, so 22 to 4 covers 23 and 2 but not 4. Equal hours give an empty window.
bool InWindow(int hour, int start, int end) {
  if (start <= end) return start <= hour && hour < end;
  return hour >= start || hour < end;
}

nlohmann::ordered_json Release::ToJSON() const {
  ojson j;
  j["version"] = version;
  j["released_at"] = released_at ? ojson(FormatRFC3339(*released_at)) : ojson(nullptr);
  if (!notes.empty()) j["notes"] = notes;
  j["size_bytes"] = size_bytes;
  return j;
}

// Empty optional values are written as null so their keys are always present; last_error is the
// exception and is left out when there is none.
nlohmann::ordered_json Status::ToJSON() const {
  ojson j;
  j["current_version"] = current_version;
  j["managed"] = managed;
  j["enabled"] = enabled;
  j["policy"] = policy;
  j["state"] = state;
  j["latest"] = latest ? latest->ToJSON() : ojson(nullptr);
  j["progress"] = progress;
  j["last_check"] = last_check ? ojson(FormatRFC3339(*last_check)) : ojson(nullptr);
  if (!last_error.empty()) j["last_error"] = last_error;
  j["last_result"] = last_result ? last_result->ToJSON() : ojson(nullptr);
  return j;
}

Service::Service(Options o) : o_(std::move(o)) {}

Time Service::Clock() const { return o_.now ? o_.now() : Now(); }

int Service::LocalHour() const {
  // In "Clock::duration" the name is the clock type, while "Clock()" is the member function:
  // lookup before "::" ignores functions.
  std::time_t t = std::chrono::system_clock::to_time_t(std::chrono::time_point_cast<Clock::duration>(Clock()));
  std::tm tm{};
  localtime_r(&t, &tm);
  return tm.tm_hour;
}

// The version memory is a file in the update folder, so the highest accepted key list version
// survives a restart.
Trust Service::TrustOf() const {
  return Trust{.keys = o_.keys, .root = o_.root, .state = File(kKeysVersionFile)};
}

// The docker layout uses the plain archive: with arch "arm64" it looks for "tar-arm64", while
// another layout puts its own name in front.
std::string Service::ArtifactName() const {
  return (o_.layout == "docker" ? std::string("tar") : o_.layout) + "-" + o_.arch;
}

std::string Service::File(std::string_view name) const { return path::JoinPath(o_.dir, std::string(name)); }

void Service::SetBusy(Busy busy) {
  std::lock_guard lock(mu_);
  busy_ = std::move(busy);
}

void Service::Configure(Settings s) {
  {
    std::lock_guard lock(mu_);
    settings_ = std::move(s);
  }
  // Called after mu_ is released; the loop then acts on the new settings at once instead of after
  // its sleep.
  Nudge();
}

// The flag stays set until Run clears it, so a nudge that arrives while Tick is working is not
// lost: the next wait returns immediately.
void Service::Nudge() {
  std::lock_guard lock(wake_mu_);
  woken_ = true;
  wake_cv_.notify_all();
}

// Takes mu_ itself, so it is for callers that do not hold it, such as Install.
void Service::SetState(std::string state) {
  std::lock_guard lock(mu_);
  state_ = std::move(state);
}

// Applies the same policy and hours as the server's own updates, but without looking at any
// release.
ModuleDue Service::ModulePolicy() const {
  std::lock_guard lock(mu_);
  ModuleDue d;
  d.enabled = settings_.enabled;
  d.due = d.enabled && settings_.policy == "auto" &&
          InWindow(LocalHour(), settings_.window_start, settings_.window_end);
  return d;
}

// An empty text means this installation can update itself. Either configured keys or a 32-byte
// root key will do. It reads only o_, so it can be called with or without mu_.
std::string Service::Unavailable() const {
  if (o_.keys.empty() && o_.root.size() != 32)
    return "Cette version n'a pas de clé de signature : elle ne peut pas vérifier une mise à jour.";
  if (o_.layout.empty())
    return "Cette installation est gérée autrement (image Docker sans son conteneur de mise à jour, ou lancement "
           "manuel) : mettez-la à jour de la même façon.";
  return "";
}

updates::Status Service::Status() const {
  std::lock_guard lock(mu_);
  return StatusLocked();
}

updates::Status Service::StatusLocked() const {
  updates::Status s;
  s.current_version = o_.version;
  s.managed = Unavailable().empty();
  s.enabled = settings_.enabled;
  s.policy = settings_.policy;
  s.state = state_;
  if (latest_) {
    Release r{.version = latest_->version, .released_at = latest_->released_at, .notes = latest_->notes};
    // A release that reaches this machine only as an image has no artifact entry, and its size
    // stays at the default.
    if (auto it = latest_->artifacts.find(ArtifactName()); it != latest_->artifacts.end())
      r.size_bytes = it->second.size;
    s.latest = std::move(r);
  }
  s.progress = progress_;
  s.last_check = last_check_;
  s.last_error = last_err_;
  // Read from disk on each call, so the installer's latest outcome shows up without being tracked
  // here.
  if (quillmere::Result<Result> r = ReadResult(o_.dir)) s.last_result = std::move(*r);
  return s;
}

// Fetches manifest, signature and key list, resolves the keys, then verifies. It changes no field
// under mu_; CheckNow stores the result.
quillmere::Result<Service::Fetched> Service::FetchManifest(const Context& ctx, const std::string& url) {
  outbound::Client client = NewClient(o_, false);
  // The manifest and its signature are separate downloads that must belong together, so caches are
  // asked not to answer with an old copy of one of them.
  http::Header h;
  h.Set("Cache-Control", "no-cache");
  Fetched f;
  outbound::Response m = TRY(client.Get(ctx, url, h));
  if (m.status != 200) return Fail(Errorf("manifest: HTTP %d", m.status));
  outbound::Response s = TRY(client.Get(ctx, url + ".sig", h));
  if (s.status != 200) return Fail(Errorf("signature: HTTP %d", s.status));
  f.raw = std::move(m.body);
  f.sig = std::move(s.body);
  if (!o_.root.empty()) {
    outbound::Response k = TRY(client.Get(ctx, KeysURL(url), h));
    // A 404 means no list is published and leaves f.list empty; Trust::Resolve decides whether
    // that is acceptable. Any other status fails the check.
    if (k.status == 200) {
      f.list = std::move(k.body);
    } else if (k.status != 404) {
      return Fail(Errorf("keys: HTTP %d", k.status));
    }
  }
  // The key-version memory lives in the update folder, made here as the service makes it.
  (void)MkdirAll(o_.dir, 0750);
  Trust trust = TrustOf();
  const uint64_t seen = trust.Seen();
  std::vector<Key> keys = TRY(trust.Resolve(f.list));
  // The remembered version rises only when Resolve accepted a newer list and saved its number. The
  // list is passed on before the manifest is verified, so new keys travel even if this manifest is
  // then refused.
  if (trust.Seen() > seen) PassKeys(f.list);
  f.manifest = TRY(Verify(f.raw, f.sig, keys));
  return f;
}

void Service::PassKeys(const std::string& list) {
  const std::string request = File(kRequestFile);
  if (Exists(request)) return;  // a pending request keeps its place
  if (!MkdirAll(o_.dir, 0750)) return;
  // Written under another name and renamed, so the reader of the request never sees half a file.
  // The suffix differs from the one Install uses.
  const std::string tmp = request + ".keys.tmp";
  // A request with keys alone, without a manifest, so it asks for no installation.
  if (!WriteNew(tmp, Request{.keys = list}.Encode(), 0640)) return;
  if (std::rename(tmp.c_str(), request.c_str()) != 0) {
    unlink(tmp.c_str());
    return;
  }
  o_.log.Info("updates: a new list of release keys goes to the root service");
}

// Callers hold op_, so two checks never overlap. A failed check keeps the release found earlier.
std::optional<Error> Service::CheckNow(const Context& ctx) {
  Settings s;
  {
    // The settings are copied so that mu_ is free during the fetch.
    std::lock_guard lock(mu_);
    s = settings_;
  }
  if (!s.enabled || s.url.empty() || !Unavailable().empty()) return kErrDisabled;
  quillmere::Result<Fetched> f = FetchManifest(ctx, s.url);
  std::lock_guard lock(mu_);
  // Set for failed checks too; otherwise the loop would ask a broken source again at each tick
  // instead of a day later.
  last_check_ = Clock();
  if (!f) {
    last_err_ = f.error().Message();
    o_.log.Warn(ctx, "updates: check failed", logging::Err(f.error()));
    return kErrSourceFailed;
  }
  last_err_.clear();
  if (Newer(f->manifest.version, o_.version)) {
    // Expiry matters only for a release that would be installed; an old manifest naming the
    // running version is no error.
    if (quillmere::Status fresh = f->manifest.Fresh(Clock()); !fresh) {
      last_err_ = fresh.error().Message();
      o_.log.Warn(ctx, "updates: newer version refused", logging::String("version", f->manifest.version),
                  logging::Err(fresh.error()));
      return kErrSourceFailed;
    }
    // Tested before anything is stored, so a release this machine cannot use is never offered.
    if (std::optional<Error> missing = MissingLocked(f->manifest)) {
      last_err_ = missing->Message();
      return missing;
    }
    // The four values are stored together because they belong to one fetch: the signature covers
    // the raw bytes, and the request sends those, not the parsed form.
    latest_ = std::move(f->manifest);
    raw_ = std::move(f->raw);
    sig_ = std::move(f->sig);
    list_ = std::move(f->list);
    // Only "idle" moves on, so a check does not disturb a state such as "applying" or
    // "waiting_for_playback".
    if (state_ == "idle") state_ = "available";
  } else {
    latest_.reset();
    raw_.clear();
    sig_.clear();
    list_.clear();
    if (state_ == "available") state_ = "idle";
  }
  return std::nullopt;
}

Answer Service::Check(const Context& ctx) {
  // Does not wait: during a long download in Tick the caller gets the current status and
  // kErrInProgress straight away.
  std::unique_lock op(op_, std::try_to_lock);
  if (!op.owns_lock()) return {Status(), kErrInProgress};
  std::optional<Error> err = CheckNow(ctx);
  // The status is taken after the check, so it already shows the new release or error.
  return {Status(), std::move(err)};
}

// Only records the wish and wakes the loop; the download and hand-over happen in Tick, and their
// errors appear in the status.
Answer Service::Apply(bool force) {
  std::optional<Error> err;
  {
    std::lock_guard lock(mu_);
    if (!settings_.enabled || !Unavailable().empty()) {
      err = kErrDisabled;
    } else if (!latest_) {
      err = kErrNone;
    } else if (state_ == "applying") {
      err = kErrInProgress;
    } else {
      wanted_ = true;
      // A later call without force does not take back an earlier forced one.
      force_ = force_ || force;
    }
  }
  if (!err) Nudge();
  return {Status(), std::move(err)};
}

void Service::Run(const Context& ctx) {
  // Notifying under wake_mu_ keeps the end of ctx from falling between the loop's test and its
  // sleep, where it would go unnoticed until the next tick.
  auto reg = ctx.OnDone([this] {
    std::lock_guard lock(wake_mu_);
    wake_cv_.notify_all();
  });
  while (!ctx.Done()) {
    Tick(ctx);
    std::unique_lock lock(wake_mu_);
    wake_cv_.wait_for(lock, kTick, [&] { return woken_ || ctx.Done(); });
    woken_ = false;
  }
}

void Service::Tick(const Context& ctx) {
  // If a manual check is running, this round is skipped and the next one catches up.
  std::unique_lock op(op_, std::try_to_lock);
  if (!op.owns_lock()) return;
  Settings s;
  bool due = false;
  {
    std::lock_guard lock(mu_);
    s = settings_;
    due = !last_check_ || Clock() - *last_check_ >= kCheckEvery;
  }
  if (!s.enabled || !Unavailable().empty()) return;
  if (due) (void)CheckNow(ctx);
  bool wanted = false, force = false, applying = false;
  std::optional<Manifest> latest;
  std::string raw, sig;
  {
    // A snapshot taken under one lock, so the install works on a matching manifest, raw text and
    // signature without holding mu_.
    std::lock_guard lock(mu_);
    wanted = wanted_ || AutoDueLocked();
    force = force_;
    latest = latest_;
    raw = raw_;
    sig = sig_;
    applying = state_ == "applying";
  }
  // While a request is out nothing new is started, which keeps a second one from replacing it.
  if (applying) return WatchApplying();
  if (!wanted || !latest) return;
  quillmere::Status st = Install(ctx, *latest, raw, force, sig);
  // Success includes "waiting for playback", where wanted_ stays set and the next tick tries
  // again. A failure caused by shutdown is not recorded as an error.
  if (st || ctx.Done()) return;
  std::lock_guard lock(mu_);
  last_err_ = st.error().Message();
  // A failed wish is dropped, so the user has to ask again; the automatic policy may still retry
  // within its window.
  wanted_ = force_ = false;
  // Also takes back "applying", which Install sets just before a rename that can fail.
  state_ = "available";
  progress_ = 0;
  o_.log.Warn(ctx, "updates: not installed", logging::String("version", latest->version), logging::Err(st.error()));
}

bool Service::AutoDueLocked() const {
  if (settings_.policy != "auto") return false;
  // A new major version is never installed on its own: going from 1.9.3 to 2.0.0 waits for Apply.
  if (!latest_ || !SameMajor(latest_->version, o_.version)) return false;
  // A release whose last installation failed is not retried automatically, which would repeat the
  // failure every night; Apply can still ask for it.
  if (quillmere::Result<Result> r = ReadResult(o_.dir); r && r->to == latest_->version && !r->ok) return false;
  return InWindow(LocalHour(), settings_.window_start, settings_.window_end);
}

// Empty when the release can be installed here, by artifact or by image. It distinguishes an image
// that exists but that no agent can pull from a release with nothing for this machine.
std::optional<Error> Service::MissingLocked(const Manifest& m) const {
  if (m.artifacts.contains(ArtifactName()) || ByImage(m)) return std::nullopt;
  if (m.images.contains(o_.arch) && o_.layout == "docker") return kErrNeedsSocket;
  return kErrNoArtifact;
}

bool Service::ByImage(const Manifest& m) const {
  return o_.layout == "docker" && ImagesByAgent(o_.dir) && m.images.contains(o_.arch);
}

// Downloads first and asks about playback afterwards, so the slow part is done by the time
// playback ends. Tick treats an error from here as the end of the attempt.
quillmere::Status Service::Install(const Context& ctx, const Manifest& m, const std::string& raw, bool force,
                                   const std::string& sig) {
  TRY(MkdirAll(o_.dir, 0750));
  if (!ByImage(m)) {
    if (std::optional<Error> missing = MissingLocked(m)) return Fail(*missing);
    TRY(Download(ctx, m.artifacts.at(ArtifactName())));
  }
  Busy busy;
  {
    std::lock_guard lock(mu_);
    // The callback is copied so that it runs without mu_, since it may take time or ask for the
    // status.
    busy = busy_;
  }
  if (!force && busy) {
    bool playing = TRY(busy(ctx));
    if (playing) {
      SetState("waiting_for_playback");
      return Ok();
    }
  }
  std::string list;
  {
    std::lock_guard lock(mu_);
    // Still the list of the same fetch as raw and sig: Tick holds op_, so no check can have
    // replaced it meanwhile.
    list = list_;
  }
  const std::string request = File(kRequestFile);
  const std::string tmp = request + ".tmp";
  TRY(WriteNew(tmp, Request{.manifest = raw, .signature = sig, .keys = list}.Encode(), 0640));
  {
    std::lock_guard lock(mu_);
    // State and time are set before the rename makes the request visible. WatchApplying compares
    // the result's time with asked_, so a quick answer must not carry an earlier time than the
    // request.
    state_ = "applying";
    asked_ = Clock();
    wanted_ = force_ = false;
  }
  o_.log.Info(ctx, "updates: installing", logging::String("version", m.version));
  if (std::rename(tmp.c_str(), request.c_str()) != 0) return Fail(Error::PathErrno("rename", tmp, errno));
  return Ok();
}

quillmere::Status Service::Download(const Context& ctx, const Artifact& a) {
  const std::string target = File(kDownloadFile);
  if (FileMatches(target, a)) return Ok();
  std::optional<uint64_t> free = o_.free_bytes ? o_.free_bytes(o_.dir) : storage::FreeBytes(o_.dir);
  // When the free space is unknown the download goes ahead; a full disk then shows up as a write
  // error.
  if (free && *free < static_cast<uint64_t>(a.size) + kSpareBytes) return Fail(kErrNoSpace);
  {
    std::lock_guard lock(mu_);
    state_ = "downloading";
    progress_ = 0;
  }
  // Whole steps only: 100 MiB is 4 steps and gives 14 minutes, 20 MiB is none and gives 10.
  auto [dctx, cancel] = WithTimeout(ctx, minutes(10) + minutes(1) * (a.size / kDownloadStep));
  // Calls the cancel function on every way out, including the early returns.
  struct Cancel {
    CancelFunc f;
    ~Cancel() { f(); }
  } end{cancel};
  outbound::StreamResponse resp = TRY(NewClient(o_, true).Do(dctx, outbound::Request{.method = "GET", .url = a.url}));
  if (resp.status != 200) return Fail(Errorf("download: HTTP %d", resp.status));
  // The data goes to a ".part" file and gets its final name only after the checks, so an
  // interrupted transfer never sits under the target name.
  const std::string part = target + ".part";
  int fd = open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0640);
  if (fd < 0) return Fail(Error::PathErrno("open", part, errno));
  // Removes the partial file on every exit. After a successful rename that name is gone and the
  // unlink does nothing.
  struct Remove {
    const std::string& file;
    ~Remove() { unlink(file.c_str()); }
  } remove{part};
  fchmod(fd, 0640);
  Sha256 sum;
  int64_t done = 0;
  // One byte more than announced is enough to notice a file that is too long: for 1000 bytes
  // reading stops at 1001 and the size test fails, however much the server would send.
  const int64_t limit = a.size + 1;
  std::vector<char> buf(1 << 16);
  quillmere::Status copied = Ok();
  // Errors leave the loop through copied instead of returning, so the body and the descriptor are
  // closed on each path.
  while (done < limit) {
    size_t want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(buf.size()), limit - done));
    quillmere::Result<size_t> n = resp.body->Read(std::span(buf.data(), want));
    if (!n) {
      copied = Fail(n.error());
      break;
    }
    if (*n == 0) break;
    std::string_view piece(buf.data(), *n);
    if (write(fd, piece.data(), piece.size()) != static_cast<ssize_t>(piece.size())) {
      copied = Fail(Error::PathErrno("write", part, errno));
      break;
    }
    sum.Add(piece);
    done += static_cast<int64_t>(*n);
    std::lock_guard lock(mu_);
    // Capped because the extra byte allowed by limit would push the fraction above 1.
    progress_ = std::min(1.0, static_cast<double>(done) / static_cast<double>(a.size));
  }
  resp.body->Close();
  // A failed close can be the first sign of a lost write, but it must not hide an earlier error.
  if (close(fd) != 0 && copied) copied = Fail(Error::PathErrno("close", part, errno));
  TRY(copied);
  if (done != a.size || !SumIs(sum.Hex(), a.sha256))
    return Fail(Error::New("download: the file is not what the release announces"));
  if (std::rename(part.c_str(), target.c_str()) != 0) return Fail(Error::PathErrno("rename", part, errno));
  return Ok();
}

void Service::WatchApplying() {
  std::lock_guard lock(mu_);
  if (!Exists(File(kRequestFile))) {
    // The privileged side took the request. It restarts the server once it installed the
    // release; a refusal leaves the server running, so its result brings the release back.
    quillmere::Result<Result> r = ReadResult(o_.dir);
    // A result finished before the request was made belongs to an earlier attempt and is ignored.
    if (r && !r->ok && r->finished_at > asked_) {
      state_ = "available";
      progress_ = 0;
      wanted_ = force_ = false;
      last_err_ = r->error.empty() ? "the installer did not install the release" : r->error;
      o_.log.Warn("updates: the installer refused the release", logging::String("error", last_err_));
    }
    // With the request taken and no new refusal, the state stays "applying" until a result or the
    // restart comes.
    return;
  }
  // A request made at 10:00:00 is left alone at 10:02:59 and withdrawn from 10:03:00 on. Removing
  // the file keeps an installer that starts later from acting on a request reported as not taken.
  if (Clock() - asked_ < kRequestWait) return;
  unlink(File(kRequestFile).c_str());
  state_ = "available";
  progress_ = 0;
  last_err_ = std::string(kNotTaken);
  o_.log.Warn("updates: " + std::string(kNotTaken));
}

modules::Manifest Module::Manifest() const {
  modules::Manifest m;
  m.id = std::string(kModuleID);
  m.name = "Mises à jour";
  m.description =
      "Cherche chaque jour une nouvelle version du serveur et de son interface web, vérifie sa signature, puis "
      "l'installe en un clic ou toute seule. Elle attend qu'aucune lecture ne tourne, et revient à la version "
      "précédente, base comprise, si la nouvelle ne démarre pas. Cherche aussi les nouvelles versions des modules : "
      "en automatique, celles du dépôt officiel qui ne demandent aucun nouveau droit s'installent aux mêmes heures, "
      "les autres attendent votre accord.";
  m.category = "system";
  m.support = "experimental";
  m.core = true;
  quillmere::Result<Url> source = ParseURL(default_url_);
  // If the default source has no readable host, a text pointing to the setting below is shown in
  // its place.
  m.network.push_back({.host = source && !source->host.empty() ? source->Hostname() : "la source réglée ci-dessous",
                       .why = "Liste des versions et téléchargement des fichiers signés. Seule la version actuelle "
                              "est transmise."});
  if (quillmere::Result<Url> repo = ParseURL(modules_url_); repo && !repo->host.empty()) {
    m.network.push_back({.host = repo->Hostname(),
                         .why = "Dépôt officiel des modules : liste et fichiers signés. Aucun identifiant n'est "
                                "transmis."});
  }
  m.storage = {"DATA_DIR/updates (la dernière version téléchargée, effacée une fois installée)"};
  // The keys must match those Module::Configure looks up, and "auto" is the value the service
  // compares the policy with. The default window of 3 to 6 means the hours 3, 4 and 5.
  m.settings = {
      {.key = "policy",
       .label = "Installation",
       .help = "Automatique : la nuit, jamais pour un changement de version majeure ni après un échec.",
       .type = std::string(modules::kTypeChoice),
       .default_value = "notify",
       .choices = {{"notify", "Me prévenir, j'installe en un clic"}, {"auto", "Automatique"}}},
      {.key = "window_start",
       .label = "Début des heures d'installation",
       .help = "Heure locale, pour l'installation automatique.",
       .type = std::string(modules::kTypeInt),
       .default_value = 3,
       .min = 0,
       .max = 23},
      {.key = "window_end",
       .label = "Fin des heures d'installation",
       .type = std::string(modules::kTypeInt),
       .default_value = 6,
       .min = 0,
       .max = 23},
      {.key = "url",
       .label = "Source",
       .help = "Adresse du manifeste. Une source qui n'a pas la clé du projet ne peut rien faire installer.",
       .type = std::string(modules::kTypeText),
       .default_value = default_url_},
  };
  return m;
}

// Starts from fresh defaults each time, so a value that is missing or of the wrong type falls back
// to its default, not to the previous setting. An empty address likewise keeps default_url_.
void Module::Configure(const Context&, bool enabled, const modules::Values& settings) {
  Settings s{.enabled = enabled, .url = default_url_};
  auto text = [&](const char* key, std::string& out) {
    auto it = settings.find(key);
    if (it != settings.end() && it->second.is_string() && !it->second.get<std::string>().empty())
      out = it->second.get<std::string>();
  };
  auto hour = [&](const char* key, int& out) {
    auto it = settings.find(key);
    if (it == settings.end() || !it->second.is_number()) return;
    // Fractions are cut off, so 3.9 becomes 3. The bounds are there because converting a double
    // outside the range of int is undefined; NaN fails both comparisons and leaves the default.
    double v = std::trunc(it->second.get<double>());
    if (v >= -1e9 && v <= 1e9) out = static_cast<int>(v);
  };
  text("policy", s.policy);
  text("url", s.url);
  hour("window_start", s.window_start);
  hour("window_end", s.window_end);
  s_->Configure(std::move(s));
}

// Runs the check in the caller's thread and passes on only the error; the status part of the
// answer is dropped.
quillmere::Status Module::Check(const Context& ctx) {
  Answer a = s_->Check(ctx);
  if (a.error) return Fail(*a.error);
  return Ok();
}

}  // namespace quillmere::updates
