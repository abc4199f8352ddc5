/*
 * Builds the HTTP side of the server: one mux with the probe routes and the optional route groups,
 * wrapped in layers of middleware, plus the listener and the server that run it. Options decides
 * what exists, since a group is registered only when the service behind it is set, and without an
 * identity service only the three probe routes remain. NewHandler registers the routes first, then
 * checks the mux for errors, and only then adds the layers. The resulting handler owns what the
 * routes refer to, so it must live as long as requests are served.
 */
#include <openssl/sha.h>

#include <memory>

#include "base/base64.h"
#include "base/format.h"
#include "base/random.h"
#include "base/strings.h"
#include "platform/outbound/outbound.h"
#include "identity/service.h"
#include "notify/installkey.h"
#include "privatespace/privatespace.h"
#include "transport/httpapi/httpapi.h"
#include "transport/httpapi/internal.h"
#include "discovery/discovery.h"
#include "transport/httpserver/server.h"

namespace quillmere::httpapi {

namespace {

// Put in front of the client's nonce before signing, so the server key never signs bytes that the
// client alone has chosen. Whoever checks a proof must prepend exactly the same bytes, newline
// included.
constexpr std::string_view kProofPrefix = "quillmere-server-proof-v1\n";

// The routes that need no login. It keeps its own copy of the options and is shared as const
// between requests, so later changes to the caller's options don't reach it.
struct Probes {
  Options opts;
  logging::Logger log;

  void Livez(http::ResponseWriter& w, http::Request&) const {
    WriteJSON(w, 200, nlohmann::ordered_json{{"status", "alive"}});
  }

  void Readyz(http::ResponseWriter& w, http::Request& r) const {
    nlohmann::ordered_json checks = nlohmann::ordered_json::array();
    bool ready = true;
    // Goes on after a failure, so the answer lists every check. They run one after another, each
    // with its own time limit: three checks at 2 seconds can take about 6 seconds in all.
    for (const Check& c : opts.ready_checks) {
      Status st;
      {
        auto [ctx, cancel] = WithTimeout(r.ctx, opts.check_timeout);
        // A check without a function counts as passed.
        st = c.func ? c.func(ctx) : Status();
        cancel();
      }
      if (!st) {
        ready = false;
        // The cause goes to the log only; the answer, open to anyone, just says "failing".
        log.Warn(r.ctx, "readiness check failed", logging::String("check", c.name), logging::Err(st.error()));
      }
      checks.push_back(nlohmann::ordered_json{{"name", c.name}, {"status", st ? "ok" : "failing"}});
    }
    WriteJSON(w, ready ? 200 : 503, nlohmann::ordered_json{{"status", ready ? "ready" : "not_ready"}, {"checks", checks}});
  }

  void ServerInfo(http::ResponseWriter& w, http::Request& r) const {
    nlohmann::ordered_json info;
    info["name"] = "Quillmere";
    // Stays unset when there is no identity service or the count fails, so a client can tell
    // "unknown" from "false". Zero accounts gives true.
    std::optional<bool> setup_required;
    std::string default_locale;
    if (opts.identity) {
      // A failed read leaves its field out (or the name at its default): the answer stays 200.
      if (Result<int64_t> n = opts.identity->GetStore()->CountAccounts(r.ctx)) setup_required = *n == 0;
      if (Result<std::string> l = opts.identity->DefaultLocale(r.ctx)) default_locale = *l;
      if (Result<std::string> name = opts.identity->ServerName(r.ctx); name && !name->empty()) info["name"] = *name;
    }
    info["api_version"] = "v1";
    info["version"] = opts.build.version;
    if (!opts.build.commit.empty()) info["commit"] = opts.build.commit;
    info["roles"] = opts.roles;
    if (setup_required) info["setup_required"] = *setup_required;
    if (!default_locale.empty()) info["default_locale"] = default_locale;
    if (opts.server_key) {
      const auto& key = *opts.server_key;
      // The 64-byte Ed25519 key form holds the seed first and the public key in the last 32 bytes.
      // Only this second half may go into the answer.
      std::span<const uint8_t> pub(key.data() + 32, 32);
      info["key"] = "ed25519:" + EncodeBase64(pub);
      info["fingerprint"] = discovery::Fingerprint(pub);
      std::string nonce_text = r.Query("nonce");
      if (!nonce_text.empty()) {
        // Padding is optional: a 16-byte nonce may come as 22 characters or as 24 with "==". The
        // limits below count decoded bytes, not characters.
        std::string_view trimmed = strings::TrimRight(nonce_text, "=");
        Result<std::vector<uint8_t>> nonce = DecodeBase64URL(trimmed);
        if (!nonce || nonce->size() < 16 || nonce->size() > 64) {
          WriteProblem(w, r, apierror::New(400, "invalid_nonce", "nonce: 16 to 64 bytes in base64url"));
          return;
        }
        // The signed message is the prefix followed by the raw nonce bytes, not their text: 26 +
        // 16 = 42 bytes for the shortest nonce.
        std::vector<uint8_t> msg(kProofPrefix.begin(), kProofPrefix.end());
        msg.insert(msg.end(), nonce->begin(), nonce->end());
        Result<std::array<uint8_t, 64>> sig = notify::SignEd25519(key, msg);
        if (!sig) {
          WriteProblem(w, r, apierror::New(500, "internal", "Internal server error"));
          return;
        }
        // In base64url like the nonce, whereas the key above is in standard base64.
        info["proof"] = EncodeBase64URL(*sig);
      }
    }
    // A proof belongs to one nonce and setup_required changes with the first account, so a cached
    // answer would mislead.
    w.Headers().Set("Cache-Control", "no-store");
    WriteJSON(w, 200, info);
  }
};

}  // namespace

// Gives every caller the same 1 MiB of random bytes, filled once on first use; the static's
// initialization is thread-safe. The string is never freed, so the view stays valid until the
// process ends.
std::string_view RandomBlock() {
  static const std::string* block = [] {
    auto* b = new std::string(1 << 20, '\0');
    MustRandomBytes(std::span(reinterpret_cast<uint8_t*>(b->data()), b->size()), "httpapi: ");
    return b;
  }();
  return *block;
}

Result<http::Handler> NewHandler(Options opts) {
  // Must come before Probes copies the options, or the readiness checks would run with a limit of
  // zero or less.
  if (opts.check_timeout <= Duration{0}) opts.check_timeout = seconds(2);
  (void)RandomBlock();  // made before the first request needs it
  auto mux = std::make_shared<http::ServeMux>();
  auto probes = std::make_shared<const Probes>(Probes{opts, opts.logger});
  mux->Handle("GET /livez", [probes](http::ResponseWriter& w, http::Request& r) { probes->Livez(w, r); });
  mux->Handle("GET /readyz", [probes](http::ResponseWriter& w, http::Request& r) { probes->Readyz(w, r); });
  mux->Handle("GET /api/v1/server/info", [probes](http::ResponseWriter& w, http::Request& r) { probes->ServerInfo(w, r); });
  // Stays null without an identity service; the CSRF layer below is then left out too.
  std::shared_ptr<const AuthAPI> auth;
  if (opts.identity) {
    // Kept non-const just long enough for the setters; afterwards the routes see it only as const.
    auto account_api = std::make_shared<AuthAPI>(opts.identity, opts.logger, opts.trusted_proxies,
                                                 opts.local_networks, opts.allowed_origins);
    account_api->SetWelcome(opts.welcome);
    if (opts.private_space) {
      account_api->SetPrivateUsage([svc = opts.private_space](const id::ID& account) { return svc->Usage(account); });
    }
    auth = std::move(account_api);
    // The route groups, in their order.
    RegisterAuth(*mux, *auth);
    if (opts.catalog) RegisterCatalog(*mux, *auth, opts.catalog, opts.artwork);
    if (opts.catalog && opts.catalog->MusicEnabled()) RegisterMusic(*mux, *auth, opts.catalog);
    if (opts.jobs) RegisterJobs(*mux, *auth, opts.jobs);
    if (opts.libraries) RegisterLibraries(*mux, *auth, opts.libraries);
    if (opts.bus) RegisterEvents(*mux, *auth, opts.bus, opts.stop, opts.event_ping, opts.event_lifetime);
    if (opts.system) RegisterServer(*mux, *auth, opts.system);
    RegisterClientErrors(*mux, *auth);
    if (opts.recent) RegisterErrors(*mux, *auth, opts.recent, opts.level);
    if (opts.recent && opts.error_reports) RegisterReports(*mux, *auth, opts.recent, opts.error_reports);
    if (opts.welcome) RegisterWelcome(*mux, *auth, opts.welcome);
    if (opts.remote) RegisterRemote(*mux, *auth, opts.remote);
    if (opts.playback) RegisterPlayback(*mux, *auth, opts.playback);
    if (opts.migration) RegisterMigration(*mux, *auth, opts.migration);
    if (opts.offline) RegisterOffline(*mux, *auth, opts.offline);
    if (opts.subtitles) RegisterSubtitles(*mux, *auth, opts.subtitles);
    if (opts.downloads) RegisterDownloads(*mux, *auth, opts.downloads);
    // Needs downloads and a catalog with music. Playback is passed on unchecked and may be empty,
    // like the artwork, guardian_verify and modules arguments of other groups.
    if (opts.downloads && opts.catalog && opts.catalog->MusicEnabled())
      RegisterYTMusic(*mux, *auth, opts.downloads, opts.catalog, opts.playback);
    if (opts.guardian) RegisterGuardian(*mux, *auth, opts.guardian, opts.guardian_verify);
    if (opts.private_space) RegisterPrivate(*mux, *auth, opts.private_space);
    if (opts.federation) RegisterFederation(*mux, *auth, opts.federation, opts.modules);
    if (opts.music_player) RegisterMusicPlayer(*mux, *auth, opts.music_player);
    if (opts.livetv) RegisterLiveTV(*mux, *auth, opts.livetv);
    if (opts.surfaces) RegisterSurfaces(*mux, *auth, opts.surfaces);
    if (opts.screensaver) RegisterScreensaver(*mux, *auth, opts.screensaver);
    if (opts.updates) RegisterUpdates(*mux, *auth, opts.updates, opts.modules);
    if (opts.notify) RegisterNotify(*mux, *auth, opts.notify);
    // These groups all need the module service. Blueprints accept an empty module store, while the
    // store's own routes require one.
    if (opts.modules) {
      RegisterModules(*mux, *auth, opts.modules);
      if (opts.studio) RegisterBlueprints(*mux, *auth, opts.studio, opts.module_store);
      if (!opts.metadata_sources.empty()) RegisterMetadataSources(*mux, *auth, opts.modules, opts.metadata_sources);
      if (opts.module_store) RegisterModuleStore(*mux, *auth, opts.modules, opts.module_store);
    }
    if (!opts.clients_dir.empty()) RegisterClients(*mux, *auth, opts.clients_dir);
  }
  // Handle reports nothing at the call, so a bad registration surfaces here and stops the start
  // instead of leaving a route missing.
  TRY(mux->Err());

  std::shared_ptr<HTTPObs> obs = TRY(NewHTTPObs(opts.tracer_provider, opts.meter_provider));

  // From the inside out; a request meets them in the opposite order.
  http::Handler h = WithFallback(mux);
  if (!opts.web_dir.empty()) h = WithWeb(opts.web_dir, std::move(h));
  h = WithCompression(std::move(h));
  h = WithBaseHeaders(opts.trusted_proxies, std::move(h));
  // The lambda holds auth besides calling the inner handler: the route groups got *auth as a plain
  // reference, and this copy keeps it alive for them.
  if (auth) h = [auth, inner = auth->WithCSRF(std::move(h), mux)](http::ResponseWriter& w, http::Request& r) {
    inner(w, r);
  };
  h = WithRecovery(opts.logger, std::move(h));
  h = WithObservability(opts.trusted_proxies, obs, opts.logger, std::move(h));
  // Added last, so it runs first: correlation ID, observability, recovery, CSRF, base headers,
  // compression, web files, then the mux. Recovery therefore covers only the layers from CSRF
  // inward.
  h = WithCorrelationID(std::move(h));
  return h;
}

Result<std::unique_ptr<httpserver::Listener>> Listen(std::string_view addr) {
  std::unique_ptr<httpserver::Listener> l = TRY(httpserver::Listen(addr));
  // Uses the listener's address and not addr, because with port 0 the system picks the real port.
  // If listening fails, TRY returns before anything is recorded.
  outbound::AddOwnPort("tcp", l->Addr());
  return l;
}

// Sets limits for reading and for idle connections, but none for writing, which stays at the
// default of httpserver::Options. The log callback holds its own copy of the logger, and addr is
// copied because the view may not outlive the call.
std::unique_ptr<httpserver::Server> NewServer(std::string_view addr, http::Handler handler, logging::Logger logger) {
  httpserver::Options o;
  o.error_log = [logger](std::string_view msg) { logger.Warn(msg); };
  o.addr = std::string(addr);
  o.read_header_timeout = seconds(10);
  o.read_timeout = seconds(30);
  o.idle_timeout = seconds(120);
  o.max_header_bytes = 65536;
  return std::make_unique<httpserver::Server>(std::move(o), std::move(handler));
}

}  // namespace quillmere::httpapi
