// The Freebox link: its status as administrators see it (and as the "tv" event carries
// it), the settings of its source, pairing (a token the box grants once someone confirms
// the request on its screen, kept sealed), unpairing, the administrator's immediate
// refreshes, and the one mapping of the box client's errors to live TV errors.
#include "base/format.h"
#include "base/strings.h"
#include "events/bus.h"
#include "livetv/livetv.h"
#include "platform/secretbox/secretbox.h"

namespace quillmere::livetv {

namespace {

// A probe's result, good or bad, is reused for this long, so that repeated status reads do not
// each wait up to kProbeLimit for a silent box.
constexpr Duration kProbeFresh = seconds(30);
constexpr Duration kProbeLimit = seconds(3);
constexpr Duration kLogoutLimit = seconds(3);
constexpr Duration kGuideLimit = minutes(5);
// The last channel number counted as "tnt": 27 is in, 28 is out.
constexpr int64_t kTNTLast = 27;

Error Invalid(std::string_view field, std::string hint) {
  return WithFields(kErrValidationFailed, {{std::string(field), std::move(hint)}});
}

}  // namespace

// Texts and times that are empty are left out, while counts and switches are written even when 0
// or false, so readers must expect missing keys only for the former. An empty xmltv_url is written
// too.
nlohmann::ordered_json FreeboxStatus::ToJSON() const {
  nlohmann::ordered_json j = {{"state", state}, {"host", host}};
  if (!model.empty()) j["model"] = model;
  j["channels"] = channels;
  j["channels_all"] = channels_all;
  j["channels_tnt"] = channels_tnt;
  j["scope"] = scope;
  j["epg"] = epg;
  j["pvr"] = pvr;
  j["xmltv_url"] = xmltv_url;
  j["max_streams"] = max_streams;
  j["active_streams"] = active_streams;
  if (last_sync_at != Time{}) j["last_sync_at"] = FormatRFC3339(last_sync_at);
  if (last_guide_at != Time{}) j["last_guide_at"] = FormatRFC3339(last_guide_at);
  if (!last_error.empty()) j["last_error"] = last_error;
  if (!not_multiposte.empty()) j["not_multiposte"] = not_multiposte;
  if (pairing_expires_at) j["pairing_expires_at"] = FormatRFC3339(*pairing_expires_at);
  return j;
}

// The order of the tests matters. Codes with a meaning of their own come first, and the second
// APIError test catches the rest, keeping the code in its text. An error of no known kind, or no
// error at all, comes back unchanged. For example, "ratelimited" becomes the unreachable error
// with other words and a delay of 30 seconds.
Error BoxErr(const Error& err) {
  if (!err) return err;
  if (As<freebox::UnreachableError>(err) || Is(err, freebox::kErrUnexpectedRedirect) || Is(err, kDeadlineExceeded))
    return kErrFreeboxUnreachable;
  if (const auto* api = As<freebox::APIError>(err)) {
    const std::string& code = api->Code();
    if (code == "insufficient_rights") return kErrFreeboxInsufficientRights;
    if (code == "new_apps_denied" || code == "apps_denied") return kErrFreeboxAppsDenied;
    if (code == "invalid_token" || code == "pending_token")
      return Reword(kErrFreeboxPairingDenied,
                    "l'accès de Quillmere a été révoqué sur la Freebox ; associez de nouveau le serveur");
    if (code == "denied_from_external_ip")
      return Reword(kErrFreeboxUnreachable,
                    "la Freebox refuse Quillmere depuis l'extérieur ; le serveur doit être sur le réseau de la box");
    if (code == "ratelimited")
      return Reword(kErrFreeboxUnreachable, "la Freebox limite les requêtes ; réessayez dans un moment", seconds(30));
  }
  if (Is(err, freebox::kErrNotPaired)) return kErrFreeboxNotPaired;
  if (const auto* api = As<freebox::APIError>(err))
    return Reword(kErrFreeboxUnreachable, "la Freebox a répondu une erreur (" + api->Code() + ")");
  return err;
}

// ---- Status ----

std::pair<bool, std::string> Service::ProbeBox(const Context& ctx) {
  {
    // The lock covers only the look at the cached probe and is released before the network call.
    // Two callers may therefore probe at once, and the last to finish sets the cache.
    std::lock_guard lock(mu_);
    if (probe_ && NowUTC() - probe_->at < kProbeFresh) return {probe_->found, probe_->model};
  }
  Result<std::shared_ptr<freebox::Client>> client = cfg_.new_client(cfg_.box_host);
  // A client that cannot be made is not cached, so the next call tries again.
  if (!client) return {false, ""};
  auto [pctx, cancel] = WithTimeout(ctx, kProbeLimit);
  Result<freebox::Info> info = (*client)->Discover(pctx);
  cancel();
  // A failed discovery is kept as well, with found false and an empty model.
  Probe p{.at = NowUTC(), .found = info.has_value(), .model = info ? info->Model() : ""};
  std::lock_guard lock(mu_);
  probe_ = p;
  return {p.found, p.model};
}

// Builds the status from the stored source, then settles its state in this order: a pairing under
// way gives "pending", a linked source stays linked, a refusal remembered from the last pairing
// gives denied, a box that does not answer gives "absent", a stored denied state stays, and
// anything else is "detected".
Result<FreeboxStatus> Service::BoxStatus(const Context& ctx) {
  auto [src, found] = TRY(cfg_.store->Freebox(ctx));
  FreeboxStatus st{.host = cfg_.box_host};
  if (found) {
    st.state = src.state;
    st.host = src.host;
    st.model = src.model;
    st.scope = src.scope;
    st.epg = src.epg;
    st.pvr = src.pvr;
    st.xmltv_url = src.xmltv_url;
    st.max_streams = src.max_streams;
    st.last_error = src.last_error;
    st.last_sync_at = src.last_sync_at;
    st.last_guide_at = src.last_guide_at;
    std::vector<Channel> channels = TRY(cfg_.store->Channels(ctx));
    for (const Channel& c : channels) {
      if (c.source_id != src.id) continue;
      st.channels_all++;
      if (c.number <= kTNTLast) st.channels_tnt++;
      // channels counts what the scope lets through. With scope "tnt" and channels 5, 27 and 28,
      // channels_all is 3 while channels_tnt and channels are both 2.
      if (src.scope != "tnt" || c.number <= kTNTLast) st.channels++;
    }
  }
  st.active_streams = Streaming();
  std::string outcome;
  bool pairing = false;
  {
    // The shared fields are copied here and used after the block, because ProbeBox locks mu_
    // itself.
    std::lock_guard lock(mu_);
    if (found) st.not_multiposte = not_multiposte_;
    if (pairing_) {
      pairing = true;
      // The expiry is set only once the box has accepted the request, so a pending status may lack
      // it.
      if (pairing_->expires != Time{}) st.pairing_expires_at = pairing_->expires;
    }
    outcome = outcome_;
  }
  if (pairing) {
    st.state = "pending";
    return st;
  }
  // A linked box is not probed, which spares this common path a network wait.
  if (found && src.state == kStateLinked) return st;
  auto [answers, model] = ProbeBox(ctx);
  if (st.model.empty()) st.model = model;
  if (outcome == kStateDenied) {
    st.state = std::string(kStateDenied);
  } else if (!answers) {
    st.state = "absent";
  } else if (st.state != kStateDenied) {
    st.state = "detected";
  }
  return st;
}

void Service::PublishStatus(const Context& ctx) {
  if (!cfg_.events) return;
  // The status is still built when the caller's context is cancelled. A failure is dropped, as
  // publishing must not fail the action that led to it.
  Result<FreeboxStatus> st = BoxStatus(WithoutCancel(ctx));
  if (!st) return;
  // Writing and parsing again turns the ordered JSON into the plain type given to the bus.
  cfg_.events->Publish("tv", "freebox.status", nlohmann::json::parse(st->ToJSON().dump()),
                       events::Audience{.admins = true});
}

Result<FreeboxStatus> Service::GetFreeboxStatus(const Context& ctx, const identity::Principal& p) {
  TRY(AdminFreebox(p));
  return BoxStatus(ctx);
}

// ---- Settings ----

Result<FreeboxStatus> Service::UpdateFreebox(const Context& ctx, const identity::Principal& p,
                                             const FreeboxUpdate& in) {
  TRY(AdminFreebox(p));
  auto [src, found] = TRY(cfg_.store->Freebox(ctx));
  if (!found) return Fail(kErrFreeboxNotPaired);
  // Fields not given keep their values. Changes are made to a copy of the source and saved only
  // once every check has passed, so one bad field leaves the stored source untouched.
  if (in.scope) {
    if (*in.scope != "all" && *in.scope != "tnt") return Fail(Invalid("scope", "all ou tnt"));
    src.scope = *in.scope;
  }
  if (in.epg) src.epg = *in.epg;
  if (in.pvr) src.pvr = *in.pvr;
  if (in.max_streams) {
    // The range is tested before the cast to int below, so a large number cannot wrap into an
    // accepted one.
    if (*in.max_streams < 1 || *in.max_streams > kMaxBoxStreams)
      return Fail(Invalid("max_streams", Sprintf("entre 1 et %d", kMaxBoxStreams)));
    src.max_streams = static_cast<int>(*in.max_streams);
  }
  bool guide_changed = false;
  if (in.xmltv_url) {
    std::string guide(strings::TrimSpace(*in.xmltv_url));
    TRY(ValidGuideURL(guide));
    guide_changed = guide != src.xmltv_url;
    src.xmltv_url = std::move(guide);
  }
  src.updated_at = NowUTC();
  TRY(cfg_.store->SaveSource(ctx, src));
  if (cfg_.hub) cfg_.hub->SetMax(src.max_streams);
  PublishStatus(ctx);
  // Only a changed address starts a download; switching the guide on alone does not. The task has
  // its own context and a copy of the source, so it can outlast the request, for five minutes at
  // most.
  if (guide_changed && src.epg && !src.xmltv_url.empty()) {
    Go("livetv: guide of the freebox", [this, src] {
      auto [gctx, done] = WithTimeout(Context(), kGuideLimit);
      if (Status s = RefreshGuideFor(gctx, src); !s) RecordBackground(gctx, s.error());
      done();
    });
  }
  return BoxStatus(ctx);
}

// ---- Pairing ----

void Service::EndPairing(const std::shared_ptr<Pairing>& p) {
  {
    std::lock_guard lock(mu_);
    // The slot is emptied only if it still holds this pairing, so ending one cannot remove
    // another.
    if (pairing_ == p) pairing_.reset();
  }
  // Signalled after the slot is emptied: whoever waits on done then finds no pairing under way.
  p->close_done();
}

// Takes the single pairing slot before any network call, so two administrators cannot both send a
// request to the box; the second gets the pending error. The call returns once the box has the
// request, and a background task waits for the answer.
Result<FreeboxStatus> Service::StartPairing(const Context& ctx, const identity::Principal& p) {
  TRY(AdminFreebox(p));
  auto pairing = std::make_shared<Pairing>();
  {
    // This context serves as a signal only: it is cancelled when the pairing has ended.
    auto [done, close] = WithCancel(Context());
    pairing->done = done;
    pairing->close_done = close;
  }
  {
    std::lock_guard lock(mu_);
    if (pairing_) return Fail(kErrFreeboxPairingPending);
    pairing_ = pairing;
  }
  // Frees the slot on each early return below. Without it, a box that does not answer would leave
  // the pairing pending and block later attempts.
  struct CleanUp {
    Service* s;
    std::shared_ptr<Pairing> p;
    ~CleanUp() {
      if (p) s->EndPairing(p);
    }
  } cleanup{this, pairing};

  std::shared_ptr<freebox::Client> client = TRY(cfg_.new_client(cfg_.box_host));
  Result<freebox::Info> info = client->Discover(ctx);
  if (!info) return Fail(BoxErr(info.error()));
  Result<std::pair<std::string, int64_t>> auth = client->RequestAuthorization(
      ctx, freebox::AppInfo{.app_name = "Quillmere", .app_version = cfg_.app_version, .device_name = cfg_.server_name});
  if (!auth) return Fail(BoxErr(auth.error()));

  // The box now shows the request on its screen; the pairing lives apart from the caller.
  auto [pctx, cancel] = WithTimeout(Context(), cfg_.pairing_timeout);
  {
    std::lock_guard lock(mu_);
    pairing->cancel = cancel;
    pairing->expires = NowUTC() + std::chrono::duration_cast<Duration>(cfg_.pairing_timeout);
    // A new request erases the earlier refusal, which BoxStatus would otherwise keep reporting.
    outcome_.clear();
  }
  // From here the task ends the pairing. Without this reset, returning from this method would
  // empty the slot while the task still polls.
  cleanup.p.reset();
  // The pairing must end before the status is published, or the event would still say "pending".
  // Publishing takes a new context because pctx is cancelled by then.
  Go("livetv: freebox pairing", [this, pairing, pctx, cancel, client, token = auth->first, track = auth->second,
                                 info = *info] {
    PollPairing(pctx, client, token, track, info);
    cancel();
    EndPairing(pairing);
    PublishStatus(Context());
  });
  PublishStatus(ctx);
  return BoxStatus(ctx);
}

void Service::PollPairing(const Context& pctx, std::shared_ptr<freebox::Client> client, const std::string& token,
                          int64_t track, const freebox::Info& info) {
  // Waits before each question, and leaves when pctx ends by timeout or cancellation, or when the
  // box gives a status other than "pending". A failed question is logged and asked again at the
  // next turn, so a brief network loss does not end the pairing.
  for (;;) {
    if (pctx.WaitFor(cfg_.poll_interval)) {
      log_.Info(pctx, "freebox pairing stopped", logging::String("reason", pctx.Err().Message()));
      return;
    }
    Result<std::string> status = client->AuthorizationStatus(pctx, track);
    if (!status) {
      if (pctx.Done()) continue;  // the next turn tells why it stopped
      log_.Warn(pctx, "freebox pairing status", logging::Err(BoxErr(status.error())));
      continue;
    }
    if (*status == "pending") continue;
    if (*status == "granted") {
      if (Status s = FinishPairing(pctx, client, token, info); !s)
        log_.Error(pctx, "freebox pairing could not finish", logging::Err(s.error()));
      return;
    }
    log_.Info(pctx, "freebox pairing refused", logging::String("status", *status));
    // Only "denied" is remembered for BoxStatus. Another final status ends the pairing without a
    // trace there, and the state then follows from the store and the probe.
    if (*status == "denied") {
      std::lock_guard lock(mu_);
      outcome_ = std::string(kStateDenied);
    }
    return;
  }
}

Status Service::FinishPairing(const Context& pctx, std::shared_ptr<freebox::Client> client, const std::string& token,
                              const freebox::Info& info) {
  client->SetAppToken(token);
  // Opening a session proves the token works before anything is stored.
  if (Result<freebox::Permissions> s = client->OpenSession(pctx); !s) return Fail(BoxErr(s.error()));
  auto [src, found] = TRY(cfg_.store->Freebox(pctx));
  const Time now = NowUTC();
  // The defaults apply to a first pairing only. Pairing again keeps the source's id, scope, guide
  // and stream limit, and replaces the box details and the token.
  if (!found) {
    src = Source{.id = id::New(),
                 .kind = std::string(kKindFreebox),
                 .scope = "all",
                 .epg = true,
                 .pvr = false,
                 .xmltv_url = cfg_.default_guide_url,
                 .max_streams = 2,
                 .created_at = now};
  }
  if (!cfg_.box) return Fail(Error::New("livetv: no secret box to keep the box's token"));
  // The sealing is tied to the source's id, so src.id must be set before this step.
  secretbox::Bytes sealed = TRY(cfg_.box->Seal(secretbox::AsBytes(token), secretbox::AD("tv_sources", "app_token", src.id)));
  src.host = client->Host();
  src.model = info.Model();
  src.box_uid = info.uid;
  src.state = std::string(kStateLinked);
  src.app_token_sealed = std::vector<uint8_t>(sealed.begin(), sealed.end());
  src.last_error.clear();
  src.updated_at = now;
  TRY(cfg_.store->SaveSource(pctx, src));
  {
    // The client is shared only after the source is saved, so a failed save leaves the earlier
    // client in place.
    std::lock_guard lock(mu_);
    client_ = client;
    outcome_.clear();
  }
  if (cfg_.hub) cfg_.hub->SetMax(src.max_streams);
  log_.Info(pctx, "freebox paired", logging::String("model", src.model));
  NotifySources(pctx);
  // The link is already stored, so a failed import or guide refresh is recorded and does not undo
  // the pairing.
  if (Status s = ImportChannels(pctx); !s) RecordBackground(pctx, s.error());
  if (src.epg && !src.xmltv_url.empty()) {
    // Read again so that the refresh works on the source as stored after the import, not on the
    // copy made before it.
    if (Result<std::pair<Source, bool>> now_src = cfg_.store->Freebox(pctx); now_src && now_src->second) {
      if (Status s = RefreshGuideFor(pctx, now_src->first); !s) RecordBackground(pctx, s.error());
    }
  }
  return Ok();
}

Result<FreeboxStatus> Service::CancelPairing(const Context& ctx, const identity::Principal& p) {
  TRY(AdminFreebox(p));
  std::shared_ptr<Pairing> pairing;
  {
    std::lock_guard lock(mu_);
    // Only the pointer is taken under the lock. EndPairing needs mu_ to finish, so waiting below
    // with it held would never end.
    pairing = pairing_;
  }
  if (pairing && pairing->cancel) {
    pairing->cancel();
    // Waits for the task to end, so that the status returned is no longer "pending". If the box
    // granted access just before, it may show a linked source.
    pairing->done.Wait();
  }
  return BoxStatus(ctx);
}

Status Service::Unpair(const Context& ctx, const identity::Principal& p) {
  TRY(AdminFreebox(p));
  // Streams stop first, while the box's session is still open.
  if (cfg_.hub) cfg_.hub->StopAll();
  std::shared_ptr<freebox::Client> client;
  {
    std::lock_guard lock(mu_);
    // Swapping empties client_ under the lock, and the slow logout then runs without it. Its
    // result is ignored and its time limited, so an unreachable box cannot prevent unpairing.
    client.swap(client_);
    outcome_.clear();
  }
  if (client) {
    auto [lctx, done] = WithTimeout(ctx, kLogoutLimit);
    (void)client->Logout(lctx);
    done();
  }
  auto [src, found] = TRY(cfg_.store->Freebox(ctx));
  if (!found) return Ok();
  // Deleted before publishing, because the event is built from the store.
  TRY(cfg_.store->DeleteSource(ctx, src.id));
  PublishStatus(ctx);
  NotifySources(ctx);
  return Ok();
}

// ---- Immediate refreshes ----

Result<FreeboxStatus> Service::RefreshChannels(const Context& ctx, const identity::Principal& p) {
  TRY(AdminFreebox(p));
  // Runs within the request, so a failure goes back to the caller and is not recorded as a
  // background one.
  TRY(ImportChannels(ctx));
  return BoxStatus(ctx);
}

// Takes no principal and checks no rights, so callers acting for a user must do that first, as
// RefreshGuide does. Having no Freebox counts as success.
Status Service::RefreshBoxGuide(const Context& ctx) {
  auto [src, found] = TRY(cfg_.store->Freebox(ctx));
  if (!found) return Ok();
  return RefreshGuideFor(ctx, src);
}

Result<FreeboxStatus> Service::RefreshGuide(const Context& ctx, const identity::Principal& p) {
  TRY(AdminFreebox(p));
  TRY(RefreshBoxGuide(ctx));
  return BoxStatus(ctx);
}

}  // namespace quillmere::livetv
