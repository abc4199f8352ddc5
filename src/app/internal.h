// The pieces of the composition root shared by its files; not for other packages.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/app.h"
#include "discovery/discovery.h"
#include "catalog/markers.h"
#include "base/context.h"
#include "base/http/http.h"
#include "base/result.h"
#include "platform/config/config.h"
#include "platform/logging/logger.h"
#include "notify/installkey.h"
#include <nlohmann/json.hpp>

namespace quillmere::telemetry {
class Telemetry;
}
namespace quillmere::datadir {
class CoordinatorDB;
}
namespace quillmere::events {
class Bus;
}
namespace quillmere::errorreport {
class Service;
struct Env;
}
namespace quillmere::system {
class Service;
struct Report;
}
namespace quillmere::buildinfo {
struct Info;
}
namespace quillmere::jobs {
class Queue;
}
namespace quillmere::catalog::sqlstore {
class Store;
}
namespace quillmere::catalog {
class Service;
class PreviewSource;
}
namespace quillmere::library {
class Service;
}
namespace quillmere::secretbox {
class Box;
}
namespace quillmere::transcoding {
class PreviewStore;
}
namespace quillmere::ffmpeg {
class Engine;
}

namespace quillmere::playback {
class Service;
}
namespace quillmere::subtitles {
class Store;
class Service;
}
namespace quillmere::guardian {
class Service;
}
namespace quillmere::livetv {
class Service;
class StreamHub;
class Hub;
}
namespace quillmere::sqlitedb {
class DB;
}

namespace quillmere::federation {
class Service;
struct Copy;
class Previews;
}
namespace quillmere::identity {
class Service;
class Store;
struct Principal;
}
namespace quillmere::welcome {
class Service;
}
namespace quillmere::sqlitedb {
class DB;
}

namespace quillmere::musicplayer {
class Service;
}  // namespace quillmere::musicplayer
namespace quillmere::downloads {
class Service;
}  // namespace quillmere::downloads
namespace quillmere::remote {
class Service;
}  // namespace quillmere::remote
namespace quillmere::notify {
class Service;
}  // namespace quillmere::notify
namespace quillmere::updates {
class Service;
}  // namespace quillmere::updates

namespace quillmere::app {

struct MetadataParts;

// The background tasks of a role. Each runs on a thread of its own with the run context and
// ends when that context is done; Wait joins every one of them, so that nothing they use is
// closed while they still run. A task still running after the bound is named in a warning,
// and still waited for: closing the database under it would be worse than a slow stop.
class Tasks {
 public:
  explicit Tasks(logging::Logger log) : log_(std::move(log)) {}
  ~Tasks() { Wait(seconds(10)); }
  Tasks(const Tasks&) = delete;
  Tasks& operator=(const Tasks&) = delete;

  void Go(const Context& ctx, std::string name, std::function<void(const Context&)> f);
  void Wait(Duration bound);
  size_t Running() const;

 private:
  struct Task {
    std::string name;
    bool done = false;
    std::thread thread;
  };
  logging::Logger log_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::unique_ptr<Task>> tasks_;
};

// The result of a task that serves (an HTTP server's Serve), delivered once.
class Outcome {
 public:
  void Set(Status s);
  // Waits until the result is in or ctx is done; true when the result came first.
  bool WaitOrDone(const Context& ctx);
  // Waits for the result.
  Status Get();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<Status> result_;
};

// A role that does nothing: logs its start, waits for the end of the run, logs its stop.
Status IdleRole(const Context& ctx, const logging::Logger& log, const std::string& role);

// The configuration with the paths of media engines older than 5.1 cleared (each logged
// at error); an engine that cannot be questioned is kept.
config::Config WithoutOldEngines(const Context& ctx, const logging::Logger& log, config::Config cfg);

// What the api role receives from Run.
struct APIInputs {
  config::Config cfg;
  std::vector<std::string> roles;
  std::shared_ptr<httpserver::Listener> listener;
  std::shared_ptr<telemetry::Telemetry> telemetry;
  std::shared_ptr<datadir::CoordinatorDB> db;
  std::shared_ptr<events::Bus> bus;
  std::shared_ptr<catalog::sqlstore::Store> catalog;  // the catalogue store
  std::shared_ptr<jobs::Queue> jobs;                   // the job queue
  std::shared_ptr<library::Service> library;           // the library service
  std::shared_ptr<MetadataParts> metadata;             // the built-in modules, their service, the providers
  std::shared_ptr<const secretbox::Box> box;           // the one secret box of the process
  std::shared_ptr<transcoding::PreviewStore> previews;  // the seek-preview store; none without FFmpeg
  std::shared_ptr<guardian::Service> guardian;          // the guardian
  std::shared_ptr<livetv::Service> livetv;              // the live TV service
  std::shared_ptr<livetv::Hub> tv_hub;                  // its stream hub; none without FFmpeg
  // The other shared foundations join here as Run builds them.
};

// The busy hook of the guardian and the update service: busy while the live TV hub relays at
// least one channel, else while playback has a live session (its error passed on); not busy
// once playback has stopped.
std::function<Result<bool>(const Context&)> BusyHook(std::weak_ptr<playback::Service> playback,
                                                     std::shared_ptr<livetv::Hub> hub);

// The live TV wiring: the service, and the stream hub when FFmpeg is configured (closed by
// Close at the stop step after the roles).
struct LiveTV {
  std::shared_ptr<livetv::Service> svc;
  std::shared_ptr<livetv::StreamHub> hub;
  void Close();
};
// Runs live TV's background work as a task of the run.
using LiveTVSpawner = std::function<void(std::string name, std::function<void()> work)>;
// Builds live TV over the database with the process's box: the stream hub on <data>/live
// when FFmpeg is configured (the encoder detected and logged "live tv encoder"; else the
// warning that channels are listed but not played), seals the addresses an older server
// kept in clear (logged "live tv: addresses sealed" with the counts, a failure only
// warned), then the service with the server's name, the build's version and the programme
// image folder.
Result<LiveTV> NewLiveTV(const Context& ctx, const logging::Logger& log, sqlitedb::DB& db,
                         std::shared_ptr<events::Bus> bus, const config::Config& cfg,
                         std::shared_ptr<const secretbox::Box> box, LiveTVSpawner go);
// The folder of programme images: "tv-images" in the cache folder.
std::string ProgrammeImageDir(const std::string& cache_dir);

// The guardian over its store: every library source, the data and SMART folders, the checksum
// rate and verification interval of the configuration, and its notice on the bus (topic
// "guardian", type "updated", for administrators).
std::shared_ptr<guardian::Service> NewGuardian(sqlitedb::DB& db, std::shared_ptr<library::Service> library,
                                               std::shared_ptr<events::Bus> bus, const logging::Logger& log,
                                               const config::Config& cfg);

// The music player over the database, the catalogue as its library, the remote control as
// its TVs and, with a download service, YouTube Music through it (musicplayer.cc).
std::shared_ptr<musicplayer::Service> NewMusicPlayer(sqlitedb::DB& db, std::shared_ptr<const catalog::Service> catalog,
                                                     std::shared_ptr<events::Bus> bus,
                                                     std::shared_ptr<remote::Service> remote,
                                                     std::shared_ptr<downloads::Service> downloads,
                                                     const logging::Logger& log);
// The catalogue's preview source over the seek-preview store: its layouts and sheet paths,
// a missing sheet of a received file fetched through the federation (when given) first.
std::shared_ptr<const catalog::PreviewSource> PreviewLayouts(std::shared_ptr<transcoding::PreviewStore> store,
                                                             std::weak_ptr<federation::Service> fed = {});
// The seek-preview store as the federation's Previews.
std::shared_ptr<federation::Previews> FederationPreviewsOf(std::shared_ptr<transcoding::PreviewStore> store);
// The recap cue reader of season markers: the engine's subtitle cues, one for one.
catalog::CueReader RecapCues(ffmpeg::Engine engine);

// The api role: builds the services of the HTTP side, serves until the run ends, stops the
// HTTP server within the configured time, and joins its background tasks.
Status RunAPI(const Context& ctx, const logging::Logger& log, APIInputs in);

// Until ctx ends: every event of topic "catalog" on the bus makes the catalogue forget its
// twin groupings; a dropped subscription is made again one second later.
void ForgetTwinsOnChange(const Context& ctx, events::Bus& bus, const catalog::Service& svc);

// What the federation is built from (step 12 of the api role).
struct FederationInputs {
  config::Config cfg;
  notify::InstallKey key;
  sqlitedb::DB* db = nullptr;
  std::shared_ptr<identity::Service> identity;
  std::shared_ptr<identity::Store> identity_store;
  std::shared_ptr<library::Service> library;    // none: no library is seen or shared
  std::shared_ptr<jobs::Queue> jobs;             // none: copied titles are not scanned
  std::shared_ptr<welcome::Service> welcome;     // none: no public address
  logging::Logger log;
  // The api role's tasks: the notices to linked servers run there, joined at the stop.
  std::function<void(std::string name, std::function<void(const Context&)> f)> go;
};
// The federation service with the composition root's hooks: the accounts of the identity
// store, the libraries each account sees and shares (never its private library), the
// server's name and public address, the machine's interfaces, the audit log.
Result<std::shared_ptr<federation::Service>> NewFederation(const FederationInputs& in);
// The port of a listening address ("host:port", ":port"); 0 when there is none.
int ListenPort(std::string_view addr);
// The audit details of a federation action with the acting account as "account".
nlohmann::json WithActor(const nlohmann::json& details, const identity::Principal& p);

// What the notification service is built from (step 25 of the api role).
struct NotifyInputs {
  config::Config cfg;
  sqlitedb::DB* db = nullptr;
  std::shared_ptr<events::Bus> bus;
  std::shared_ptr<guardian::Service> guardian;  // none: no guardian alerts
  std::shared_ptr<updates::Service> updates;    // none: no update notices
  std::shared_ptr<const secretbox::Box> box;    // seals the device keys (with a relay)
  notify::InstallKey key;                       // signs the relay requests (with a relay)
  logging::Logger log;
  // The api role's tasks: each push runs there, joined at the stop.
  std::function<void(std::string name, std::function<void(const Context&)> f)> go;
};
// The notification inbox over the database: the guardian overview's open alerts, the update
// status, and with a push relay configured the push targets and the pusher (logged "push
// through the relay").
Result<std::shared_ptr<notify::Service>> NewNotify(const NotifyInputs& in);
// The federation's copy-finished hook: a "download.done" or "download.failed" notification
// (its code) for the account that asked for the copy, once per copy and outcome.
std::function<void(const Context&, const federation::Copy&, const std::string&)> CopyNotifier(
    std::shared_ptr<notify::Service> svc, const logging::Logger& log);

// The error-report service (step 32 of the api role): none when the logger has no
// recent-problems collector; a reception address that is refused is logged and reports can
// then only be copied.
std::shared_ptr<errorreport::Service> NewErrorReports(const logging::Logger& log, std::shared_ptr<events::Bus> bus,
                                                      std::shared_ptr<system::Service> sys, const config::Config& cfg);
// The environment of a report: the build, and the engine and hardware of the system report
// (none without one; the engine only when its state is "ok").
errorreport::Env ReportEnv(const buildinfo::Info& build, const system::Report* report);

// The admin role: /metrics and the debug routes on their own listener.
Status RunAdmin(const Context& ctx, const std::string& addr, std::shared_ptr<httpserver::Listener> listener,
                std::shared_ptr<telemetry::Telemetry> tel, const logging::Logger& log);
http::Handler AdminHandler(std::shared_ptr<telemetry::Telemetry> tel);

// The machine's host name before the first dot; empty when unreadable or when it looks like
// a container's generated name (12 or 64 lowercase hex characters).
std::string MachineName();
std::string MachineNameOf(std::string_view hostname);
// The stored server name when stored reads one, else "Quillmere (<machine>)" or "Quillmere".
std::string ServerName(const std::function<Result<std::string>()>& stored, const std::string& machine);

// The local-network announcement of the server: the server name cut to 63 bytes at a
// character boundary, "quillmere" or "quillmere-<machine, lower case>", the port; the
// fingerprint is the caller's.
using DiscoveryRecords = discovery::Records;
DiscoveryRecords MakeDiscoveryRecords(const std::string& server_name, const std::string& machine, int port);

// Marks the process as not dumpable: no attaching, no reading its memory, no core file.
void KeepMemoryPrivate(const logging::Logger& log);

// Waits for the reaper's next tick: false once ctx is done. The default ticks every 60 s.
using ReaperTicks = std::function<bool(const Context& ctx)>;
// The playback reaper (a task of the api role): the history purge at start and on every
// 60th tick, the idle expiry on every tick; failures are logged while the run goes on.
void RunPlaybackReaper(const Context& ctx, playback::Service& svc, const logging::Logger& log, ReaperTicks ticks);

// Saved subtitles joined to the catalogue: the detail page and playback list each file's
// saved subtitles from the store, and the subtitle service finds its titles through the
// catalogue.
void LinkSubtitles(const std::shared_ptr<catalog::Service>& catalog, subtitles::Service& svc);

// The subtitle sweep's seams: waits for d (false once ctx is done), and the clock.
struct SweepTimer {
  std::function<bool(const Context& ctx, Duration d)> wait;  // none: ctx.WaitFor
  std::function<Time()> now;                                 // none: the wall clock
};
// The subtitle sweep (a task of the api role): 10 minutes after start, then every 24 hours,
// the saved subtitles of files without a row, or deleted more than 30 days ago, go.
void SweepSubtitles(const Context& ctx, subtitles::Store& store, const catalog::sqlstore::Store& catalog,
                    const logging::Logger& log, SweepTimer timer = {});

// Whether addr ("ip:port") is a loopback TCP address.
bool IsLoopbackAddr(std::string_view addr);

}  // namespace quillmere::app
