/*
 * Keeps the live TV service's switches and runs its background work. Two flags and a table of
 * modules, guarded by mu_, decide what the gates let through. Turning the Freebox on leads to a
 * load that reads the stored box, unseals its token and publishes a client; turning a kind off
 * stops its streams in the hub. The two refresh jobs run the replaceable steps that the
 * constructor installs. Steps, callbacks and cancel functions are copied under the lock and called
 * after its release, so they can use the service themselves.
 */
#include <filesystem>
#include <system_error>

#include "base/format.h"
#include "events/bus.h"
#include "livetv/livetv.h"
#include "platform/mediaexec/confine.h"
#include "platform/secretbox/secretbox.h"

namespace quillmere::livetv {

namespace {

constexpr Duration kDefaultPairingTimeout = seconds(180);
constexpr Duration kDefaultPollInterval = seconds(2);
// Bounds Load's wait for a slow box; the client is published afterwards either way.
constexpr Duration kDiscoverLimit = seconds(5);
constexpr std::string_view kDoneResult = R"({"done":true})";

}  // namespace

// Fills the gaps of the configuration before building from it: the HTTP clients take app_version,
// so its default has to be in place first.
Service::Service(Config cfg) : cfg_(std::move(cfg)) {
  if (cfg_.box_host.empty()) cfg_.box_host = std::string(kDefaultBoxHost);
  if (cfg_.server_name.empty()) cfg_.server_name = "Quillmere";
  if (cfg_.app_version.empty()) cfg_.app_version = "dev";
  if (!cfg_.now) cfg_.now = [] { return Now(); };
  // Zero and negative both count as unset, so a pairing cannot be configured without a time limit.
  if (cfg_.pairing_timeout <= Duration::zero()) cfg_.pairing_timeout = kDefaultPairingTimeout;
  if (cfg_.poll_interval <= Duration::zero()) cfg_.poll_interval = kDefaultPollInterval;
  log_ = cfg_.log;
  public_client_ = PublicHTTPClient(false, cfg_.app_version);
  local_client_ = PublicHTTPClient(true, cfg_.app_version);
  // Index 0 is built with false and index 1 with true, the same flag that tells public_client_
  // from local_client_.
  recording_clients_[0] = RecordingHTTPClient(false, cfg_.app_version);
  recording_clients_[1] = RecordingHTTPClient(true, cfg_.app_version);
  if (!cfg_.new_client) {
    cfg_.new_client = [](const std::string& host) {
      return freebox::Client::New(freebox::ClientOptions{.host = host, .app_id = std::string(freebox::kAppID)});
    };
  }
  // The steps hold a bare this, so no copy of them may be called once the service is gone.
  steps_.playlists = [this](const Context& ctx, bool guide) { return RefreshPlaylists(ctx, guide); };
  steps_.freebox_channels = [this](const Context& ctx) { return ImportChannels(ctx); };
  steps_.freebox_guide = [this](const Context& ctx, const Source& src) { return RefreshGuideFor(ctx, src); };
}

// Waits for the threads that Go started itself. Work handed to cfg_.go is not tracked here, so
// whoever runs it must end it before the service is destroyed.
Service::~Service() {
  // A pairing still polling the box ends now rather than at its time limit.
  std::shared_ptr<Pairing> pairing;
  {
    std::lock_guard lock(mu_);
    pairing = pairing_;
  }
  if (pairing && pairing->cancel) pairing->cancel();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(threads_mu_);
    threads.swap(threads_);
  }
  for (std::thread& t : threads) t.join();
}

// Uses cfg_.go when one is set, else a thread that stays in threads_ until the destructor joins
// it. The name reaches cfg_.go alone.
void Service::Go(std::string name, std::function<void()> work) {
  if (cfg_.go) {
    cfg_.go(std::move(name), std::move(work));
    return;
  }
  std::lock_guard lock(threads_mu_);
  threads_.emplace_back(std::move(work));
}

// Blocks until ctx ends; a box that cannot be loaded is logged and does not end it.
Status Service::Run(const Context& ctx) {
  bool on = false;
  {
    std::lock_guard lock(mu_);
    // Setting started_ and reading freebox_on_ under one lock pairs with SetFreebox: a box
    // switched on around the start is loaded once, either here because the flag was seen, or there
    // because started_ was.
    started_ = true;
    on = freebox_on_;
  }
  if (on) LoadLogged(ctx);
  // Periodic work comes from the two recurring jobs, not from a timer here.
  ctx.Wait();
  return Ok();
}

// Both jobs share Refresh and differ in its guide flag and in their time limit, 5 minutes against
// 20.
std::vector<jobs::HandlerSpec> Service::JobHandlers() {
  return {
      {.type = std::string(kChannelsRefreshType),
       .handler = [this](const Context& ctx, const jobs::Lease&, const jobs::Progress&) { return Refresh(ctx, false); },
       .concurrency = 0,
       .timeout = minutes(5),
       .local_only = true},
      {.type = std::string(kEPGRefreshType),
       .handler = [this](const Context& ctx, const jobs::Lease&, const jobs::Progress&) { return Refresh(ctx, true); },
       .concurrency = 0,
       .timeout = minutes(20),
       .local_only = true},
  };
}

void Service::SetSourcesChanged(std::function<void(const Context&)> callback) {
  std::lock_guard lock(mu_);
  sources_changed_ = std::move(callback);
}

// Calls a copy after releasing mu_, so the callback may use methods that take the lock.
void Service::NotifySources(const Context& ctx) {
  std::function<void(const Context&)> cb;
  {
    std::lock_guard lock(mu_);
    cb = sources_changed_;
  }
  if (cb) cb(ctx);
}

// Replaces all three steps at once; Refresh skips an empty one. A refresh already running keeps
// the copy it took.
void Service::SetSteps(Steps steps) {
  std::lock_guard lock(mu_);
  steps_ = std::move(steps);
}

int Service::Streaming() const { return cfg_.hub ? cfg_.hub->Active() : 0; }

bool Service::Loaded() const {
  std::lock_guard lock(mu_);
  return client_ != nullptr;
}

// ---- Gates ----

Status Service::AdminFreebox(const identity::Principal& p) const {
  // The role is tested before the switch, so a caller who is not an administrator gets
  // kErrForbidden whether or not the Freebox is on.
  if (!p.IsAdmin()) return Fail(kErrForbidden);
  if (!KindOn(kKindFreebox)) return Fail(kErrModuleDisabled);
  return Ok();
}

Status Service::AdminIPTV(const identity::Principal& p) const {
  if (!p.IsAdmin()) return Fail(kErrForbidden);
  if (!KindOn(kKindM3U)) return Fail(kErrModuleDisabled);
  return Ok();
}

Status Service::ViewerOn(const identity::Principal& p) const {
  if (!p.policy.live_tv_allowed) return Fail(kErrForbidden);
  if (p.network == identity::kNetworkRemote && !p.policy.remote_access) return Fail(kErrRemoteAccessDenied);
  std::lock_guard lock(mu_);
  // One of the three is enough, so an attached module keeps live TV open with both kinds off.
  if (!freebox_on_ && !iptv_on_ && modules_.empty()) return Fail(kErrModuleDisabled);
  return Ok();
}

// ---- Kinds ----

bool Service::KindOn(std::string_view kind) const {
  std::lock_guard lock(mu_);
  // Any kind other than kKindM3U is answered with the Freebox's flag.
  return kind == kKindM3U ? iptv_on_ : freebox_on_;
}

// A load starts, or streams stop, on a change of state alone; setting the same value again does
// neither.
void Service::SetFreebox(bool on) {
  bool was = false, started = false;
  std::function<void()> cancel;
  {
    std::lock_guard lock(mu_);
    was = freebox_on_;
    started = started_;
    if (pairing_) cancel = pairing_->cancel;
    freebox_on_ = on;
    if (!on) {
      client_.reset();
      outcome_.clear();
    }
  }
  if (on && !was && started) {
    // Before Run the box is loaded by Run itself; afterwards in the background, since the
    // module service calls this while answering the administrator.
    Go("livetv: load the freebox", [this] { LoadLogged(Context()); });
    return;
  }
  if (!on && was) {
    if (cancel) cancel();
    if (cfg_.hub) cfg_.hub->StopWhere([](std::string_view group) { return group == "freebox"; });
  }
}

// Turning playlists on needs no loading, so only the change to off has work to do.
void Service::SetIPTV(bool on) {
  bool was = false;
  {
    std::lock_guard lock(mu_);
    was = iptv_on_;
    iptv_on_ = on;
  }
  if (was && !on && cfg_.hub) {
    cfg_.hub->StopWhere([](std::string_view group) { return group.starts_with("src:"); });
  }
}

// For kKindM3U this also deletes the sources made for modules, which share that kind. The first
// failed deletion returns before the tables below are cleared.
Status Service::Purge(const Context& ctx, std::string_view kind) {
  std::vector<Source> sources = TRY(cfg_.store->Sources(ctx));
  for (const Source& s : sources) {
    if (s.kind == kind) TRY(cfg_.store->DeleteSource(ctx, s.id));
  }
  {
    // The logo tables are emptied whole whichever kind is purged; the box's own fields go only
    // with the Freebox.
    std::lock_guard lock(mu_);
    logos_.clear();
    remote_logos_.clear();
    logo_bytes_ = 0;
    image_misses_.clear();
    if (kind == kKindFreebox) {
      not_multiposte_.clear();
      outcome_.clear();
      probe_.reset();
    }
  }
  return ClearProgrammeImages();
}

// Empties the folder but keeps the folder itself. An unset or absent one counts as already empty;
// the first entry that cannot be removed ends the work and leaves the rest.
Status Service::ClearProgrammeImages() {
  const std::string& dir = cfg_.programme_image_dir;
  if (dir.empty()) return Ok();
  std::error_code ec;
  if (!std::filesystem::exists(dir, ec)) return Ok();
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) return Fail(Error::PathErrno("open", dir, ec.value()));
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) return Fail(Error::PathErrno("readdir", dir, ec.value()));
    const std::filesystem::path entry = it->path();
    std::filesystem::remove_all(entry, ec);
    if (ec) return Fail(Error::PathErrno("remove", entry.string(), ec.value()));
  }
  // A failed increment turns the iterator into the end one and so leaves the loop, which is why
  // the error is looked for again here.
  if (ec) return Fail(Error::PathErrno("readdir", dir, ec.value()));
  return Ok();
}

// ---- The paired box ----

Status Service::Load(const Context& ctx) {
  auto [src, found] = TRY(cfg_.store->Freebox(ctx));
  // No box, or one not linked, is not an error: there is nothing to load.
  if (!found || src.state != kStateLinked) return Ok();
  if (cfg_.hub) cfg_.hub->SetMax(src.max_streams);
  // Starts as a failure, so a missing secret box or sealed token takes the same path as a token
  // that cannot be unsealed.
  Result<secretbox::Bytes> token = Fail(secretbox::kErrUnreadable);
  if (cfg_.box && src.app_token_sealed)
    token = cfg_.box->Open(*src.app_token_sealed, secretbox::AD("tv_sources", "app_token", src.id));
  if (!token) {
    // The server's key changed: the box must be paired again.
    src.state = std::string(kStateDenied);
    // Once the denied state is saved, Load and Refresh pass the box over until it is linked again.
    src.last_error = kErrFreeboxTokenUnreadable.Message();
    src.updated_at = NowUTC();
    (void)cfg_.store->SaveSource(ctx, src);
    return Fail(kErrFreeboxTokenUnreadable);
  }
  std::shared_ptr<freebox::Client> client = TRY(cfg_.new_client(src.host.empty() ? cfg_.box_host : src.host));
  client->SetAppToken(std::string(token->begin(), token->end()));
  {
    auto [dctx, done] = WithTimeout(ctx, kDiscoverLimit);
    (void)client->Discover(dctx);  // the API's path is learnt later when the box is slow
    done();
  }
  // Published last, so whoever reads client_ under mu_ finds one that already has its token.
  std::lock_guard lock(mu_);
  client_ = std::move(client);
  return Ok();
}

void Service::LoadLogged(const Context& ctx) {
  if (Status s = Load(ctx); !s) {
    log_.Warn(ctx, "freebox not loaded", logging::Err(s.error()));
    PublishStatus(ctx);
  }
}

// Leaves a failed refresh visible on the box's source. An empty error does nothing, and without a
// stored box the failure is only logged.
void Service::RecordBackground(const Context& ctx, const Error& err) {
  if (!err) return;
  log_.Warn(ctx, "live tv refresh failed", logging::Err(err));
  Result<std::pair<Source, bool>> fb = cfg_.store->Freebox(ctx);
  if (!fb || !fb->second) return;
  Source src = fb->first;
  std::string message = MessageOf(err);
  src.last_error = message.empty() ? "échec de la mise à jour" : message;
  src.updated_at = NowUTC();
  (void)cfg_.store->SaveSource(ctx, src);
  PublishStatus(ctx);
}

// ---- Jobs ----

// livetv.channels_refresh (guide false) and livetv.epg_refresh (guide true): the paired
// box's lineup or guide when the Freebox kind is on, then the playlists and module sources
// in every case; both failures are joined.
Result<std::string> Service::Refresh(const Context& ctx, bool guide) {
  auto [src, found] = TRY(cfg_.store->Freebox(ctx));
  Steps steps;
  {
    // A copy, so that steps lasting minutes do not hold mu_.
    std::lock_guard lock(mu_);
    steps = steps_;
  }
  Error first, second;
  if (found && src.state == kStateLinked && KindOn(kKindFreebox)) {
    Status s = Ok();
    if (!guide && steps.freebox_channels) s = steps.freebox_channels(ctx);
    // Without the guide switched on and an address for it, the box's step is skipped and s stays
    // Ok.
    if (guide && src.epg && !src.xmltv_url.empty() && steps.freebox_guide) s = steps.freebox_guide(ctx, src);
    // A box that turns out not to be paired does not fail the job, which goes on to the playlists.
    if (!s && !Is(s.error(), kErrFreeboxNotPaired)) {
      RecordBackground(ctx, s.error());
      first = s.error();
    }
  }
  if (steps.playlists) {
    if (Status s = steps.playlists(ctx, guide); !s) second = s.error();
  }
  if (first || second) return Fail(JoinErrors(first, second));
  return std::string(kDoneResult);
}

// ---- The encoder's process ----

void Service::SetProcAttr(Command& cmd, bool network) {
  // Confine does nothing (and says so) when media confinement was not configured at start.
  (void)mediaexec::Confine(cmd, network);
  // Set whatever Confine answered, so these two hold even where confinement is off.
  cmd.own_process_group = true;
  cmd.kill_with_parent = true;
}

}  // namespace quillmere::livetv
