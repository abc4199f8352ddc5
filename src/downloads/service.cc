/*
 * Runs the account-facing side of the download queue: listing, pausing, resuming and deleting
 * rows, plus the settings kept in memory. A request on one download goes through Mine, which
 * checks the module switch, ownership and library privacy; the store is then changed, and only
 * after that are jobs, arrivals and listeners told. mu_ guards the settings, private_mu_ the cache
 * of library privacy, and rows_mu_ the read-then-write of a row in Pause and Delete. PauseAll and
 * ResumeAll take the rows from List and run the single action on each.
 */
#include <dirent.h>

#include <cerrno>
#include <cstdio>
#include <set>

#include "base/files.h"
#include "base/path.h"
#include "base/strings.h"
#include "base/url.h"
#include "debrid/debrid.h"
#include "downloads/downloads.h"
#include "events/bus.h"
#include "jobs/queue.h"
#include "library/library.h"

namespace quillmere::downloads {

namespace {
constexpr const char* kType = "downloads.Error";
}  // namespace

// The store's own answer for a missing row. Mine turns it into the coded kErrNotFound, and
// PrivateOwner into an empty result.
const Error kErrRowNotFound = Error::Fixed("downloads: not found");
const Error kErrModuleDisabled = NewCodedError(kType, "module_disabled", 403, "the downloads module is disabled");
const Error kErrForbidden = NewCodedError(kType, "forbidden", 403, "downloads are not allowed for this account");
const Error kErrNotFound = NewCodedError(kType, "not_found", 404, "download not found");
const Error kErrDestinationNotAllowed = NewCodedError(kType, "destination_not_allowed", 403,
                                                      "the administrator has not opened this library to downloads");
const Error kErrTooManyDownloads = NewCodedError(kType, "too_many_downloads", 409,
                                                 "too many downloads for this account: remove finished or failed ones");
const Error kErrDebridNotLinked = NewCodedError(kType, "debrid_not_linked", 409, "no debrid account is linked");
const Error kErrDebridRouteDisabled =
    NewCodedError(kType, "debrid_route_disabled", 409, "the administrator turned this debrid route off");
const Error kErrTorrentsUnavailable = NewCodedError(
    kType, "torrents_unavailable", 409, "torrents need the debrid route, a client module or the BitTorrent module");
const Error kErrYTMusicUnavailable =
    NewCodedError(kType, "ytmusic_unavailable", 409, "YouTube links need the YouTube Music module");

Error Invalid(std::string message) { return NewCodedError(kType, "validation_failed", 422, std::move(message)); }

namespace {

// Cut to whole milliseconds because the store keeps times as Unix milliseconds: a Download in
// memory then carries the same times as one read back.
Time NowMillis() { return FromUnixMilli(UnixMilli(quillmere::Now())); }

// Used only when the options bring no client. Download links may name any host and use plain HTTP,
// but private and local network addresses stay switched off.
std::shared_ptr<outbound::Client> DefaultClient() {
  return std::make_shared<outbound::Client>(outbound::New({.any_host = true,
                                                           .stream = true,
                                                           .allow_private = false,
                                                           .allow_http = true,
                                                           .local_network = false,
                                                           .timeout = seconds(60),
                                                           .user_agent = "Quillmere downloads"}));
}

}  // namespace

// The options are moved into o_ before the body runs, so the body must read o_ and not the emptied
// parameter.
Service::Service(Options o) : o_(std::move(o)) {
  log_ = o_.logger.With(logging::String("component", "downloads"));
  http_ = o_.http ? o_.http : DefaultClient();
  now_ = o_.now ? o_.now : NowMillis;
}

std::shared_ptr<Service> Service::New(Options o) { return std::shared_ptr<Service>(new Service(std::move(o))); }

void Service::SetEnabled(bool enabled, int64_t rate_bps) {
  std::unique_lock lock(mu_);
  enabled_ = enabled;
  // A negative rate is stored as 0, so -1 and 0 mean the same to MaxRate and to the limiter. Both
  // are set under one lock and cannot disagree.
  max_rate_ = rate_bps < 0 ? 0 : rate_bps;
  limiter_.Set(max_rate_);
}

void Service::SetLimits(int64_t max_file, int64_t min_free) {
  std::unique_lock lock(mu_);
  max_file_ = max_file;
  min_free_ = min_free;
}

void Service::SetMaxActive(int n) {
  std::unique_lock lock(mu_);
  max_active_ = n;
}

// Both limits are read under one lock, so the pair comes from a single SetLimits call and not half
// from an older one.
std::pair<int64_t, int64_t> Service::Limits() const {
  std::shared_lock lock(mu_);
  return {max_file_, min_free_};
}

bool Service::IsEnabled() const {
  std::shared_lock lock(mu_);
  return enabled_;
}

int64_t Service::MaxRate() const {
  std::shared_lock lock(mu_);
  return max_rate_;
}

int Service::MaxActive() const {
  std::shared_lock lock(mu_);
  return max_active_;
}

void Service::SetPrivate(PrivateSpace space) {
  std::unique_lock lock(mu_);
  space_ = std::move(space);
}

PrivateSpace Service::Private() const {
  std::shared_lock lock(mu_);
  return space_;
}

// Built from the id alone, so renaming a download does not move its partial data.
std::string Service::PartPath(const id::ID& id) const { return path::JoinPath(o_.incoming, id.String() + ".part"); }

// A library's privacy never changes once it exists, so answers are kept for the run; an
// unknown library is asked again next time.
Result<bool> Service::IsPrivate(const Context& ctx, const id::ID& library) {
  {
    // The lock covers the lookup only and is released before the library service is asked. Two
    // callers may then both ask about the same library, which is harmless as they store the same
    // answer.
    std::lock_guard lock(private_mu_);
    if (auto it = private_libs_.find(library); it != private_libs_.end()) return it->second;
  }
  Result<std::optional<id::ID>> owner = o_.libraries->OwnerOf(ctx, library);
  if (!owner) {
    // An unknown library counts as not private, and returning here skips the cache write below.
    if (library::IsCode(owner.error(), "not_found")) return false;
    return Fail(owner.error());
  }
  bool priv = owner->has_value();
  std::lock_guard lock(private_mu_);
  private_libs_[library] = priv;
  return priv;
}

// Full administrators are no exception: another account's private download stays hidden.
Result<bool> Service::HiddenFrom(const Context& ctx, const identity::Principal& p, const Download& d) {
  if (p.account_id == d.owner) return false;
  return IsPrivate(ctx, d.library);
}

// The gate for every action on a single download. Someone else's row gives a non-administrator the
// same not_found as a missing one, so the answer does not reveal that the id exists. It does not
// look at downloads_allowed: an account that lost that right can still pause or delete its own
// rows.
Result<Download> Service::Mine(const Context& ctx, const identity::Principal& p, const id::ID& id) {
  if (!IsEnabled()) return Fail(kErrModuleDisabled);
  Result<std::pair<Download, std::vector<uint8_t>>> got = o_.store->Get(ctx, id);
  if (!got) {
    if (Is(got.error(), kErrRowNotFound)) return Fail(kErrNotFound);
    return Fail(got.error());
  }
  Download& d = got->first;
  if (d.owner != p.account_id && !p.IsAdmin()) return Fail(kErrNotFound);
  if (TRY(HiddenFrom(ctx, p, d))) return Fail(kErrNotFound);
  return std::move(d);
}

// Takes no principal and ignores the module switch. Empty means either that the row is gone or
// that its library is not private; the id returned is the owner of the download.
Result<std::optional<id::ID>> Service::PrivateOwner(const Context& ctx, const id::ID& id) {
  Result<std::pair<Download, std::vector<uint8_t>>> got = o_.store->Get(ctx, id);
  if (!got) {
    if (Is(got.error(), kErrRowNotFound)) return std::optional<id::ID>();
    return Fail(got.error());
  }
  if (TRY(IsPrivate(ctx, got->first.library))) return std::optional<id::ID>(got->first.owner);
  return std::optional<id::ID>();
}

Result<std::vector<Download>> Service::List(const Context& ctx, const identity::Principal& p) {
  if (!IsEnabled()) return Fail(kErrModuleDisabled);
  // Administrators get everyone's rows minus other accounts' private ones, and one failed privacy
  // check fails the whole list. Other accounts get only their own rows, which HiddenFrom would
  // never hide, so no filter is needed there.
  if (p.IsAdmin()) {
    std::vector<Download> rows = TRY(o_.store->List(ctx, std::nullopt));
    std::vector<Download> out;
    out.reserve(rows.size());
    for (Download& d : rows)
      if (!TRY(HiddenFrom(ctx, p, d))) out.push_back(std::move(d));
    return out;
  }
  if (!p.policy.downloads_allowed) return Fail(kErrForbidden);
  return o_.store->List(ctx, p.account_id);
}

// The job carries only the encoded id, not a copy of the download. The idempotency key is derived
// from the same id, so each call for one download presents the same key.
Status Service::Enqueue(const Context& ctx, const Download& d) {
  std::string text = id::Encode(kDownloadPrefix, d.id);
  jobs::EnqueueRequest req{.type = std::string(kFetchType),
                           .label = "Téléchargement",
                           .payload = nlohmann::json{{"download_id", text}},
                           .priority = 40,
                           .max_attempts = 8,
                           .idempotency_key = "dl:" + d.id.String(),
                           .owner = d.owner,
                           .subject = jobs::Subject{.kind = "download", .id = text}};
  if (!d.name.empty()) {
    req.label = "Téléchargement : " + d.name;
    req.label_params = {{"name", d.name}};
  }
  TRY(o_.queue->Enqueue(ctx, std::move(req)));
  return Ok();
}

// Uses a background context, so the end of the caller's request does not cancel the notice; its
// result is dropped because the pause is already saved.
void Service::ArrivalPaused(const Download& d) {
  if (!o_.arrivals) return;
  (void)o_.arrivals->Progress(Context::Background(), d.id, d.bytes_done, 0, true);
}

void Service::ArrivalWithdrawn(const Download& d) {
  if (!o_.arrivals) return;
  if (Status s = o_.arrivals->Withdraw(Context::Background(), d.id); !s)
    log_.Warn("download: arrival withdrawn", logging::Err(s.error()));
}

Result<Download> Service::Pause(const Context& ctx, const identity::Principal& p, const id::ID& id) {
  // Taken before the row is read, so that no other holder of rows_mu_ can change or delete it
  // between Mine and Update.
  std::unique_lock rows(rows_mu_);
  Download d = TRY(Mine(ctx, p, id));
  // Nothing to pause in these states: the row comes back unchanged and counts as success, which
  // lets PauseAll pass over finished rows.
  if (d.state == kCompleted || d.state == kFailed || d.state == kImporting || d.state == kPaused) return d;
  d.state = std::string(kPaused);
  d.rate_bps = 0;
  d.updated_at = now_();
  TRY(o_.store->Update(ctx, d));
  // Released before the notices go out, so a slow receiver does not hold up other row changes.
  rows.unlock();
  ArrivalPaused(d);
  Publish(d);
  return d;
}

Result<Download> Service::Resume(const Context& ctx, const identity::Principal& p, const id::ID& id) {
  Download d = TRY(Mine(ctx, p, id));
  if (!p.IsAdmin() && !p.policy.downloads_allowed) return Fail(kErrForbidden);
  // Mine has already hidden other accounts' private rows, so here the caller is the owner. A
  // private library needs a quota of at least one byte, from administrators too; a shared one must
  // be visible to the caller and, except for administrators, accept downloads.
  if (TRY(IsPrivate(ctx, d.library))) {
    if (p.policy.private_quota_bytes < 1) return Fail(kErrDestinationNotAllowed);
  } else {
    Result<library::Library> lib = o_.libraries->Get(ctx, p, d.library);
    if (!lib) return Fail(kErrForbidden);
    if (!p.IsAdmin() && !lib->accepts_downloads) return Fail(kErrDestinationNotAllowed);
  }
  // Comes after the permission checks, so resuming a running download can still be refused. Only
  // paused and failed rows are queued again.
  if (d.state != kPaused && d.state != kFailed) return d;
  d.state = std::string(kQueued);
  d.err_code.clear();
  d.err_msg.clear();
  d.updated_at = now_();
  // Saved before the job is queued, so a job that starts at once finds the row queued and not
  // still paused or failed.
  TRY(o_.store->Update(ctx, d));
  TRY(Enqueue(ctx, d));
  Publish(d);
  return d;
}

// Once the row is gone every clean-up step is best effort.
Status Service::Delete(const Context& ctx, const identity::Principal& p, const id::ID& id) {
  std::unique_lock rows(rows_mu_);
  Download d = TRY(Mine(ctx, p, id));
  // If this fails, nothing has been cleaned up and the download is still whole. The steps below
  // work from the copy in d, since the row can no longer be read.
  TRY(o_.store->Delete(ctx, d.id));
  rows.unlock();
  if (d.state != kCompleted) ArrivalWithdrawn(d);
  StopWaiting(d.id);
  DropStaged(ctx, d);
  DropUploads(ctx, d);
  // A magnet fetched by the BitTorrent module: its transfer goes with its data. (A row read
  // from the store has no source to tell a YouTube link by; that transfer's job stops it
  // when it finds the row gone.)
  if (d.route == "direct" && d.source_kind == "magnet" && !d.remote_ref.empty())
    if (std::optional<FetchProgram> p = TorrentProgram()) DropRemote(d, true, RemoteTransfer{*p, &kTorrentWire});
  PublishGone(d);
  return Ok();
}

// For administrators List holds several owners' rows, hence the owner test in the loop. The first
// failing action ends the run without undoing the earlier ones: if the third of five fails, two
// stay changed and two are never tried.
Status Service::ForAll(const Context& ctx, const identity::Principal& p, const id::ID& owner,
                       const std::function<Status(const id::ID&)>& action) {
  if (p.account_id != owner && !p.IsAdmin()) return Fail(kErrForbidden);
  std::vector<Download> rows = TRY(List(ctx, p));
  for (const Download& d : rows) {
    if (d.owner != owner) continue;
    TRY(action(d.id));
  }
  return Ok();
}

Status Service::PauseAll(const Context& ctx, const identity::Principal& p, const id::ID& owner) {
  return ForAll(ctx, p, owner, [&](const id::ID& id) -> Status {
    TRY(Pause(ctx, p, id));
    return Ok();
  });
}

Status Service::ResumeAll(const Context& ctx, const identity::Principal& p, const id::ID& owner) {
  return ForAll(ctx, p, owner, [&](const id::ID& id) -> Status {
    TRY(Resume(ctx, p, id));
    return Ok();
  });
}

// Works without a principal or the module switch, and covers private downloads as well. A failure
// stops it midway; a later call lists the rows again and goes on with those left.
Status Service::PurgeDownloads(const Context& ctx) {
  std::vector<Download> rows = TRY(o_.store->List(ctx, std::nullopt));
  for (const Download& d : rows) {
    TRY(o_.store->Delete(ctx, d.id));
    StopWaiting(d.id);
    DropStaged(ctx, d);
    DropUploads(ctx, d);
  }
  return Ok();
}

bool HosterLink(std::string_view link) {
  Result<Url> u = ParseURL(link);
  if (!u) return false;
  std::string host = strings::ToLower(u->Hostname());
  // Only the lower-cased host is searched, so a marker in the path does not count, while a marker
  // inside a subdomain does.
  for (std::string_view m : debrid::kHosterMarkers)
    if (host.find(m) != std::string::npos) return true;
  return false;
}

// The last element of the path, as a path's base name: trailing slashes do not count, and
// an empty path or one of slashes only suggests nothing.
std::string NameFromURL(std::string_view raw_path) {
  std::string p(raw_path);
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  // For "/files/My%20Film.mkv/" the loop above drops the last slash, the cut leaves
  // "My%20Film.mkv", and decoding gives "My Film.mkv". If decoding fails, the raw text is kept.
  size_t slash = p.find_last_of('/');
  std::string last = slash == std::string::npos || p == "/" ? p : p.substr(slash + 1);
  if (last.empty() || last == "." || last == "/" || last == "\\") return "";
  Result<std::string> decoded = PathUnescape(last);
  return decoded ? *decoded : last;
}

}  // namespace quillmere::downloads
