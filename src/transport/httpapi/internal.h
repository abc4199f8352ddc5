// What the files of the package share and handlers of other packages need not see.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <string>
#include <vector>

#include "base/http/http.h"
#include "platform/logging/logger.h"
#include "platform/telemetry/telemetry.h"
#include "platform/telemetry/trace.h"
#include "catalog/service.h"
#include "identity/service.h"
#include "events/bus.h"
#include "transport/httpapi/httpapi.h"

namespace quillmere::jobs {
class Queue;
}

namespace quillmere::modules {
struct View;
}
namespace quillmere::modules::store {
class Store;
}

namespace quillmere::surfaces {
class Registry;
}

namespace quillmere::screensaver {
class Service;
}

namespace quillmere::httpapi {

// The request's mark of an expected failure (MarkExpectedFailure), set by the observability
// layer for its access line.
inline const ContextKey<std::shared_ptr<std::atomic<bool>>> kExpectedFailureKey;

// The request body of a resumable upload as the service reads it, remembering a failed
// read: a client that went silent or away, told apart from the server's own failures.
class WatchedBody final : public http::BodyReader {
 public:
  explicit WatchedBody(http::BodyReader& in) : in_(in) {}
  Result<size_t> Read(std::span<char> buf) override {
    Result<size_t> n = in_.Read(buf);
    if (!n) err_ = n.error();
    return n;
  }
  const Error& err() const { return err_; }

 private:
  http::BodyReader& in_;
  Error err_;
};

// The route groups, each registered by NewHandler when its service is set.
void RegisterJobs(http::ServeMux& mux, const AuthAPI& auth, std::shared_ptr<jobs::Queue> queue);
void RegisterLibraries(http::ServeMux& mux, const AuthAPI& auth, std::shared_ptr<library::Service> svc);
void RegisterEvents(http::ServeMux& mux, const AuthAPI& auth, std::shared_ptr<events::Bus> bus, Context stop,
                    Duration ping, Duration lifetime);
// Whether an event of that audience reaches the caller: everyone; administrators (IsAdmin);
// the account; those who see the library; the device.
bool Allowed(const events::Audience& a, const identity::Principal& p);
void RegisterCatalog(http::ServeMux& mux, const AuthAPI& auth, std::shared_ptr<catalog::Service> svc,
                     std::shared_ptr<const catalog::ArtworkCache> cache);
// The music catalogue routes (music.cc), mounted when the catalogue has its music part; the
// playlist routes (RegisterPlaylists) first.
void RegisterMusic(http::ServeMux& mux, const AuthAPI& auth, std::shared_ptr<catalog::Service> svc);
void RegisterPlaylists(http::ServeMux& mux, const AuthAPI& auth, std::shared_ptr<catalog::Service> svc);
// Public ids of one prefix, in order, repeats kept; at the first that does not decode it has
// answered 400 "<member>: invalid id" and gives nothing.
std::optional<std::vector<id::ID>> DecodeIDs(http::ResponseWriter& w, const http::Request& r, std::string_view prefix,
                                             std::string_view member, const std::vector<std::string>& texts);
// Streams an image file of the server's disk with its content type: one week in the
// client's own cache, no active content, ranges and conditional requests by modification
// time, no body for HEAD. A file that cannot be opened or read is a 500.
void ServeImage(const AuthAPI& auth, http::ResponseWriter& w, const http::Request& r, const std::string& path,
                std::string_view content_type);
// The image width "w" (catalog::ParseWidth); nothing after a 400 "w: 360, 720, 1440 or 2880".
std::optional<int> WidthOf(http::ResponseWriter& w, const http::Request& r);
// The catalogue routes of the caller's own list, resume row and history (RegisterCatalog
// mounts them with the rest of its group).
void RegisterPersonal(http::ServeMux& mux, const AuthAPI& auth, std::shared_ptr<catalog::Service> svc);
// The administrators' curation routes (curation.cc), also mounted by RegisterCatalog.
void RegisterCuration(http::ServeMux& mux, const AuthAPI& auth, std::shared_ptr<catalog::Service> svc);

// Mounts a handler method of a route group behind sign-in; the route holds the group, so the
// group lives as long as its routes.
template <class API>
void MountAuthed(http::ServeMux& mux, const AuthAPI& auth, std::shared_ptr<const API> api, std::string pattern,
                 void (API::*h)(http::ResponseWriter&, http::Request&, const identity::Principal&) const) {
  mux.Handle(pattern, auth.Authed([api = std::move(api), h](http::ResponseWriter& w, http::Request& r,
                                                             const identity::Principal& p) { ((*api).*h)(w, r, p); }));
}
// The same for a signed-in administrator only.
template <class API>
void MountAdmin(http::ServeMux& mux, const AuthAPI& auth, std::shared_ptr<const API> api, std::string pattern,
                void (API::*h)(http::ResponseWriter&, http::Request&, const identity::Principal&) const) {
  mux.Handle(pattern, auth.Authed(auth.AdminOnly([api = std::move(api), h](http::ResponseWriter& w, http::Request& r,
                                                                            const identity::Principal& p) {
    ((*api).*h)(w, r, p);
  })));
}

// The client test of the routes that serve the apps' screens: the kind of app ("client":
// "tv", "web" or "mobile") and the block version ("blocks", from 1; 1 when absent). Nothing
// once 400 bad_request is answered.
inline constexpr std::string_view kAppKindDetail = "client: \"tv\", \"web\" or \"mobile\"";
std::optional<std::pair<std::string, int>> AppKind(http::ResponseWriter& w, const http::Request& r);
// The caller's language: the account's locale, else the server's default one, else the
// request's first Accept-Language entry (may be empty); passed on as it is.
std::string RequestLanguage(const AuthAPI& auth, const http::Request& r, const identity::Principal& p);
// The screensaver's scene (screensaver.cc).
void RegisterScreensaver(http::ServeMux& mux, const AuthAPI& auth, std::shared_ptr<screensaver::Service> svc);

// The shared parsers of the list routes. Each has answered 400 bad_request when it gives
// nothing: the handler just returns.
// A plain decimal integer with an optional sign and nothing around it.
std::optional<int64_t> ParseQueryInt(std::string_view s);
// The first "limit": 0 when absent or empty (the service's default), else 1 to 200
// ("limit must be between 1 and 200").
std::optional<int64_t> LimitOf(http::ResponseWriter& w, const http::Request& r);
// The browse filters kind, genre, quality, year_min, year_max, library_id (at most 20),
// origin, person_id and collection_id, checked in that order but for the first three,
// which the service checks.
std::optional<catalog::Query> ListFilters(http::ResponseWriter& w, const http::Request& r);
// The playback sessions and the media addresses of their tokens.
void RegisterPlayback(http::ServeMux& mux, const AuthAPI& auth, std::shared_ptr<playback::Service> svc);
// The watch-state import (migration.cc): preview and import, administrators only.
void RegisterMigration(http::ServeMux& mux, const AuthAPI& auth, std::shared_ptr<migration::Service> svc);
// Offline copies (offline.cc): the signed-in account's own copies, their files and the
// positions watched offline.
void RegisterOffline(http::ServeMux& mux, const AuthAPI& auth, std::shared_ptr<offline::Service> svc);
// Downloads (downloads.cc): the download queue and the debrid account.
void RegisterDownloads(http::ServeMux& mux, const AuthAPI& auth, std::shared_ptr<downloads::Service> svc);
// Online music (ytmusic.cc): YouTube Music through the download service's module, passages of
// songs fetched on demand and the account link; mounted with the download service and the
// catalogue's music part, the playback service told of listenings when there is one.
void RegisterYTMusic(http::ServeMux& mux, const AuthAPI& auth, std::shared_ptr<downloads::Service> dl,
                     std::shared_ptr<catalog::Service> music, std::shared_ptr<playback::Service> play);
// Subtitles (subtitles.cc): search, save and remove a title's saved subtitles.
void RegisterSubtitles(http::ServeMux& mux, const AuthAPI& auth, std::shared_ptr<subtitles::Service> svc);
// Live TV (livetv.cc): playlists, the channel list, channel logos, the guide and watching.
void RegisterLiveTV(http::ServeMux& mux, const AuthAPI& auth, std::shared_ptr<livetv::Service> svc);
// The administrators' guardian routes (guardian.cc).
void RegisterGuardian(http::ServeMux& mux, const AuthAPI& auth, std::shared_ptr<guardian::Service> svc,
                      GuardianVerify verify);
// The caller's private space: its summary, resumable uploads and the deletion of its titles.
void RegisterPrivate(http::ServeMux& mux, const AuthAPI& auth, std::shared_ptr<privatespace::Service> svc);
void RegisterFederation(http::ServeMux& mux, const AuthAPI& auth, std::shared_ptr<federation::Service> svc,
                        std::shared_ptr<modules::Service> mods);
void RegisterServer(http::ServeMux& mux, const AuthAPI& auth, std::shared_ptr<system::Service> svc);
// The Android apps carried in the clients folder (their descriptions and packages).
void RegisterClients(http::ServeMux& mux, const AuthAPI& auth, const std::string& dir);
// The apps' failure reports (POST /api/v1/me/client-errors), with every signed-in group.
void RegisterClientErrors(http::ServeMux& mux, const AuthAPI& auth);
// The recent problems for administrators; the log-level routes only with a level.
void RegisterErrors(http::ServeMux& mux, const AuthAPI& auth, std::shared_ptr<logging::Recent> recent,
                    std::shared_ptr<logging::Level> level);
// The limits of the apps' failure reports: 30 accepted reports of one session in any 60
// seconds, 20 distinct signatures (kind, where, frame) of one account within an hour. Each
// table is bounded at 10,000 keys (the session table then keeps the current key only, the
// account table starts empty).
class ClientErrorLimits {
 public:
  static constexpr size_t kPerSession = 30;
  static constexpr size_t kPerAccount = 20;
  static constexpr size_t kMaxKeys = 10000;
  bool Allow(const std::string& key, Time now);
  bool AllowKind(const id::ID& account, const std::string& signature, Time now);

 private:
  std::mutex mu_;
  std::unordered_map<std::string, std::vector<Time>> seen_;
  std::unordered_map<id::ID, std::map<std::string, Time>> kinds_;
};
// The caller's notifications and its device's push registration (notify.cc).
void RegisterNotify(http::ServeMux& mux, const AuthAPI& auth, std::shared_ptr<notify::Service> svc);
void RegisterReports(http::ServeMux& mux, const AuthAPI& auth, std::shared_ptr<logging::Recent> recent,
                     std::shared_ptr<errorreport::Service> svc);
// The administrators' self-update routes: status, settings (with the module service),
// check and install request (their check answers 403 "administrators only").
void RegisterUpdates(http::ServeMux& mux, const AuthAPI& auth, std::shared_ptr<updates::Service> svc,
                     std::shared_ptr<modules::Service> mods);
// Reads the change body of a module ({"enabled", "settings"}, a null setting removing the
// stored value) and applies it; the module's view, or nothing when answered.
std::optional<modules::View> Change(const AuthAPI& auth, modules::Service& svc, http::ResponseWriter& w,
                                    http::Request& r, const identity::Principal& p, std::string_view id);
void RegisterWelcome(http::ServeMux& mux, const AuthAPI& auth, std::shared_ptr<welcome::Service> svc);
void RegisterModules(http::ServeMux& mux, const AuthAPI& auth, std::shared_ptr<modules::Service> svc);
// The studio's routes; with a module store drafts may be installed here (staged, and started
// from installed described modules).
void RegisterBlueprints(http::ServeMux& mux, const AuthAPI& auth, std::shared_ptr<blueprint::studio::Studio> st,
                        std::shared_ptr<modules::store::Store> store);
void RegisterRemote(http::ServeMux& mux, const AuthAPI& auth, std::shared_ptr<remote::Service> svc);
void RegisterMusicPlayer(http::ServeMux& mux, const AuthAPI& auth, std::shared_ptr<musicplayer::Service> svc);
// The expected version of an If-Match header: 0 for none or "*", the number of "q12", "12",
// quoted or weak, and -1 (matching no queue) for anything else.
int64_t ExpectedVersion(std::string_view header);
void RegisterMetadataSources(http::ServeMux& mux, const AuthAPI& auth, std::shared_ptr<modules::Service> svc,
                             std::vector<std::string> ids);

// The module id of the path ("moduleId": a lower-case letter, then 1 to 63 lower-case
// letters, digits, "_" or "."), never a core module's; otherwise answers 404 "Resource not
// found" and gives nothing. The module routes of every group read their id with it; their
// administrator check is AuthAPI::AdminOnly (403 forbidden "not allowed").
std::optional<std::string> ModuleID(http::ResponseWriter& w, const http::Request& r, const modules::Service& svc);
// The surface routes: the apps' surfaces, pages, live values, actions and images, and the
// administrators' choices (their check answers 403 "administrators only").
void RegisterSurfaces(http::ServeMux& mux, const AuthAPI& auth, std::shared_ptr<surfaces::Registry> reg);
// The module store's routes (with the identity and module services).
void RegisterModuleStore(http::ServeMux& mux, const AuthAPI& auth, std::shared_ptr<modules::Service> svc,
                         std::shared_ptr<modules::store::Store> store);

// The request instruments, made once per handler.
struct HTTPObs {
  telemetry::Tracer tracer;
  std::shared_ptr<telemetry::Float64Histogram> duration;
  // Requests in flight, observed from the count at each collection.
  std::shared_ptr<telemetry::Int64ObservableGauge> active;
  std::shared_ptr<std::atomic<int64_t>> in_flight = std::make_shared<std::atomic<int64_t>>(0);
  telemetry::Registration registration;
};
Result<std::shared_ptr<HTTPObs>> NewHTTPObs(std::shared_ptr<telemetry::TracerProvider> tp,
                                            std::shared_ptr<telemetry::MeterProvider> mp);

http::Handler WithObservability(std::vector<net::Prefix> trusted_proxies, std::shared_ptr<HTTPObs> obs,
                                logging::Logger log, http::Handler next);
http::Handler WithRecovery(logging::Logger log, http::Handler next);

bool IsHTTPS(const http::Request& r, const std::vector<net::Prefix>& proxies);

// The account route group (sign-in, sessions, the account's own settings...).
void RegisterAuth(http::ServeMux& mux, const AuthAPI& auth);

// Views shared by the endpoints that sign a device in and show an account.
// An account's rights: library ids as "lib_" public ids (always a list), every flag written.
nlohmann::ordered_json PolicyJSON(const identity::Policy& p);
// The account as its owner sees it with the bytes of its private space; admin_password_required
// and second_factor false, for the caller to set.
nlohmann::ordered_json MeJSON(bool has_quick_code, const identity::Account& a, const identity::Policy& p,
                              int64_t private_usage);
// Whether session_mode is "", "cookie" or "token"; otherwise answers 400 and gives false.
bool CheckMode(http::ResponseWriter& w, const http::Request& r, std::string_view mode);
// The session answer: in token mode the token and a new device secret in the JSON; in
// cookie mode the session, device (when new) and CSRF cookies instead.
void RespondSession(const AuthAPI& auth, http::ResponseWriter& w, const http::Request& r, int status,
                    std::string_view mode, const identity::SessionGrant& g);

// Passes everything through and remembers whether any of the answer was given.
class StartedWriter : public http::ResponseWriter {
 public:
  explicit StartedWriter(http::ResponseWriter& w) : w_(w) {}
  http::Header& Headers() override { return w_.Headers(); }
  void WriteHeader(int status) override {
    started_ = true;
    w_.WriteHeader(status);
  }
  Status Write(std::string_view data) override {
    started_ = true;
    return w_.Write(data);
  }
  void Flush() override {
    started_ = true;
    w_.Flush();
  }
  Result<int64_t> SendFile(int fd, int64_t offset, int64_t count) override {
    started_ = true;
    return w_.SendFile(fd, offset, count);
  }
  Result<std::unique_ptr<http::Stream>> Hijack() override {
    Result<std::unique_ptr<http::Stream>> s = w_.Hijack();
    if (s) started_ = true;
    return s;
  }
  bool started() const { return started_; }

 private:
  http::ResponseWriter& w_;
  bool started_ = false;
};

// Keeps the status (the first one set; 200 once body bytes pass) and counts body bytes.
class StatusRecorder : public http::ResponseWriter {
 public:
  explicit StatusRecorder(http::ResponseWriter& w) : w_(w) {}
  http::Header& Headers() override { return w_.Headers(); }
  void WriteHeader(int status) override {
    if (status_ == 0) status_ = status;
    w_.WriteHeader(status);
  }
  Status Write(std::string_view data) override {
    if (status_ == 0) status_ = 200;
    Status st = w_.Write(data);
    if (st) bytes_ += static_cast<int64_t>(data.size());
    return st;
  }
  void Flush() override { w_.Flush(); }
  Result<int64_t> SendFile(int fd, int64_t offset, int64_t count) override {
    if (status_ == 0) status_ = 200;
    Result<int64_t> n = w_.SendFile(fd, offset, count);
    if (n) bytes_ += *n;
    return n;
  }
  // A connection taken over is logged as switching protocols.
  Result<std::unique_ptr<http::Stream>> Hijack() override {
    Result<std::unique_ptr<http::Stream>> s = w_.Hijack();
    if (s && status_ == 0) status_ = 101;
    return s;
  }
  int status() const { return status_; }
  int64_t bytes() const { return bytes_; }

 private:
  http::ResponseWriter& w_;
  int status_ = 0;
  int64_t bytes_ = 0;
};

}  // namespace quillmere::httpapi
