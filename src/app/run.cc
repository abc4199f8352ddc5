#include <functional>
#include <vector>

#include "app/app.h"
#include "app/datadir/datadir.h"
#include "app/internal.h"
#include "app/jobs.h"
#include "app/metadata.h"
#include "downloads/downloads.h"
#include "catalog/identify.h"
#include "catalog/sqlstore/store.h"
#include "events/bus.h"
#include "guardian/guardian.h"
#include "identity/sqlstore/sqlstore.h"
#include "jobs/queue.h"
#include "library/library.h"
#include "library/sqlstore/sqlstore.h"
#include "livetv/hub.h"
#include "livetv/livetv.h"
#include "mediaanalysis/analyzer.h"
#include "mediaanalysis/ffprobe/ffprobe.h"
#include "mediaanalysis/sqlstore/sqlstore.h"
#include "scanner/scanner.h"
#include "scanner/sqlstore/sqlstore.h"
#include "scanner/watcher.h"
#include "transcoding/ffmpeg/ffmpeg.h"
#include "transcoding/previews.h"
#include "base/path.h"
#include "base/format.h"
#include "platform/buildinfo/buildinfo.h"
#include "platform/secretbox/secretbox.h"
#include "platform/telemetry/setup.h"

namespace quillmere::app {

namespace {

// The role tasks of a run: a role that fails with anything but a cancellation cancels the
// run with "role %s: %w" (the first failure wins); Wait joins them all.
class RoleGroup {
 public:
  RoleGroup(Context ctx, CancelCauseFunc cancel) : ctx_(std::move(ctx)), cancel_(std::move(cancel)) {}
  ~RoleGroup() { Wait(); }

  void Start(const std::string& name, std::function<Status(const Context&)> role) {
    std::lock_guard lock(mu_);
    threads_.emplace_back([this, name, role = std::move(role)] {
      Status s = role(ctx_);
      if (!s && !Is(s.error(), kCanceled)) cancel_(Errorf("role %s: %w", name, s.error()));
    });
  }

  void Wait() {
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mu_);
      threads.swap(threads_);
    }
    for (std::thread& t : threads) t.join();
  }

 private:
  Context ctx_;
  CancelCauseFunc cancel_;
  std::mutex mu_;
  std::vector<std::thread> threads_;
};

// Steps run at the end of Run in the reverse order of their registration, on every way out.
class StopSteps {
 public:
  ~StopSteps() {
    for (auto it = steps_.rbegin(); it != steps_.rend(); ++it) (*it)();
  }
  void Add(std::function<void()> step) { steps_.push_back(std::move(step)); }

 private:
  std::vector<std::function<void()>> steps_;
};

}  // namespace

Status IdleRole(const Context& ctx, const logging::Logger& log, const std::string& role) {
  log.Info("role started, no handler registered", logging::String("role", role));
  ctx.Wait();
  log.Info("role stopped", logging::String("role", role));
  return Ok();
}

Status Run(const Context& parent, config::Config cfg, const logging::Logger& log, Options opts) {
  StopSteps stop;

  // 1. The run context; its last stop step cancels it.
  auto [ctx, cancel] = WithCancelCause(parent);
  stop.Add([cancel] { cancel(Error()); });

  // 2. Nothing else under this account may read the server's memory.
  KeepMemoryPrivate(log);

  // 3. The roles. Declared after the stop steps so that every role has returned before
  // any stop step runs.
  RoleGroup roles(ctx, cancel);

  // 4.
  log.Info("quillmere starting", logging::Any("roles", nlohmann::json(cfg.roles)),
           logging::String("version", buildinfo::Get().version));

  // 5. Telemetry, shut down last (5 s), on a context that survives the run's cancellation.
  auto tel = TRY(telemetry::Setup(ctx, buildinfo::Get().version, cfg.roles, cfg.otlp_endpoint, log));
  stop.Add([tel, ctx, log] {
    auto [sctx, done] = WithTimeout(WithoutCancel(ctx), seconds(5));
    if (Status s = tel->Shutdown(sctx); !s) log.Warn("telemetry shutdown", logging::Err(s.error()));
    done();
  });

  // 6. The media engine version gate: an engine too old is set aside, and every later step
  // works with this copy of the configuration.
  cfg = WithoutOldEngines(ctx, log, std::move(cfg));

  // 7. The api role and the shared foundations it needs.
  bool api = cfg.HasRole(config::kRoleAPI);
  std::shared_ptr<datadir::CoordinatorDB> db;
  std::shared_ptr<jobs::Queue> queue;
  std::shared_ptr<catalog::sqlstore::Store> catalog_store;
  std::shared_ptr<catalog::Identifier> identifier;
  std::shared_ptr<library::Service> library;
  std::shared_ptr<scanner::Scanner> scan;
  std::shared_ptr<mediaanalysis::sqlstore::Store> analysis_store;
  std::shared_ptr<mediaanalysis::Analyzer> analyzer;
  std::shared_ptr<MetadataParts> metadata;
  std::shared_ptr<transcoding::PreviewStore> previews;
  std::shared_ptr<guardian::Service> guardian;
  LiveTV tv;
  if (api) {
    // 7.1 The coordinator database (data directory checked, instance lock, schema),
    // closed after every role (S4).
    db = TRY(datadir::OpenCoordinatorDB(ctx, log, cfg));
    stop.Add([db, log] {
      if (Status s = db->Close(); !s) log.Warn("database close", logging::Err(s.error()));
    });
    // 7.2 The event bus: the latest 1024 events, 64 buffered per subscriber.
    std::shared_ptr<events::Bus> bus = events::NewBus();
    // 7.3 The job queue over the database, with the bus and the logger; its metrics are
    // unregistered before the database closes (S3).
    queue = TRY_WRAP(jobs::Queue::New(db->db(), {.bus = bus, .logger = log}), "job queue: %w");
    stop.Add([queue] { queue->Close(); });
    // 7.4 The daily maintenance job.
    TRY_WRAP(queue->EnsureRecurring(ctx, std::string(kPurgeJobsType), std::string(kPurgeJobsLabel), kPurgeJobsEvery),
             "job queue: %w");
    // The secret box, loaded once for the whole process before the first service that seals
    // (live TV, then the metadata parts and the api role's stores). Background work of the
    // services built here (the modules' checks, a box loaded after its kind is switched on)
    // runs as tasks that end with the run and are joined before the database closes.
    std::shared_ptr<const secretbox::Box> box = TRY(secretbox::LoadServerBox(cfg.data_dir, log));
    auto module_tasks = std::make_shared<Tasks>(log);
    auto [tasks_ctx, end_tasks] = WithCancel(ctx);
    stop.Add([module_tasks, end_tasks] {
      end_tasks();
      module_tasks->Wait(seconds(10));
    });
    // 7.5 Live TV: its addresses sealed, its service. The stream hub joins later and is
    // closed after the roles (S2).
    tv = TRY_WRAP(NewLiveTV(ctx, log, db->db(), bus, cfg, box,
                            [module_tasks, tasks_ctx](std::string name, std::function<void()> work) {
                              module_tasks->Go(tasks_ctx, std::move(name),
                                               [work = std::move(work)](const Context&) { work(); });
                            }),
                  "live tv: %w");
    stop.Add([tv]() mutable { tv.Close(); });
    // 7.6 Live TV's recurring refreshes.
    TRY_WRAP(queue->EnsureRecurring(ctx, std::string(livetv::kChannelsRefreshType),
                                    std::string(livetv::kChannelsRefreshLabel), livetv::kChannelsRefreshEvery),
             "job queue: %w");
    TRY_WRAP(queue->EnsureRecurring(ctx, std::string(livetv::kEPGRefreshType), std::string(livetv::kEPGRefreshLabel),
                                    livetv::kEPGRefreshEvery),
             "job queue: %w");
    // 7.7 The library options: the data and private folders, the bus, the logger and the
    // scan requester; clock, probe and the spacing of catalogue events at their defaults.
    library::Options lib_opts{.data_dir = cfg.data_dir,
                              .private_dir = cfg.private_dir,
                              .bus = bus,
                              .log = log,
                              .scan = [requester = ScanRequester(queue)](const Context& c, const library::Source& s,
                                                                         bool full, bool force) {
                                return requester(c, s.id, s.library_id, s.root, full, force);
                              }};
    lib_opts.is_media = [](std::string_view name) { return scanner::Indexable(name); };
    // 7.8 With FFmpeg, the seek-preview store over the cache folder's "previews" (its
    // engine without read-ahead), and the library asks for a source's previews when they
    // are switched on. Without it there are no previews and no season markers.
    if (!cfg.ffmpeg_path.empty()) {
      previews = TRY(transcoding::NewPreviewStore(
          std::make_shared<ffmpeg::Engine>(cfg.ffmpeg_path),
          {.dir = path::JoinPath(cfg.cache_dir, "previews"),
           .logger = log.With(logging::String("component", "previews"))}));
      lib_opts.previews = [queue](const Context& c, const library::Source& s) {
        return EnqueuePreviews(c, *queue, s.id, s.library_id, s.root);
      };
    }
    // 7.9 The library service over its store. Its delayed catalogue events are cancelled,
    // and those being sent awaited, before the database closes.
    library = std::make_shared<library::Service>(library::sqlstore::New(db->db()), std::move(lib_opts));
    stop.Add([library] { library->Close(); });
    // 7.10 The guardian over its store, with every library source and a notice on the bus.
    guardian = NewGuardian(db->db(), library, bus, log, cfg);
    // 7.11 The scanner over its store, with the default rules.
    scan = std::make_shared<scanner::Scanner>(scanner::sqlstore::New(db->db()),
                                              scanner::Options{.log = log.With(logging::String("component", "scanner"))});
    // 7.12 The media-analysis store and the catalogue store over the database.
    analysis_store = mediaanalysis::sqlstore::New(db->db());
    catalog_store = catalog::sqlstore::New(db->db());
    // 7.13 The sort keys of the catalogue, rewritten once when their rule changed.
    TRY_WRAP(catalog_store->RefreshSortKeys(ctx), "catalogue: %w");
    // 7.14 The identifier; files of music and private libraries wait for their analysis
    // when there is one.
    identifier = catalog::NewIdentifier(!cfg.ffprobe_path.empty(), catalog_store, log);
    // 7.15 The metadata parts: the built-in modules under the module service, started
    // here, and the provider lookup.
    metadata = TRY(NewMetadata(
        ctx, log,
        {.db = &db->db(),
         .bus = bus,
         .queue = queue,
         .library = library,
         .box = box,
         .go = [module_tasks, tasks_ctx](const Context&, std::string name, std::function<void(const Context&)> work) {
           module_tasks->Go(tasks_ctx, std::move(name), std::move(work));
         },
         .cache_dir = cfg.cache_dir,
         .catalog = catalog_store,
         .data_dir = cfg.data_dir,
         .modules_dev_dir = cfg.modules_dev_dir,
         .tv = tv.svc,
         .catalog_store = catalog_store,
         .identities = identity::sqlstore::New(db->db()),
         .ffprobe_path = cfg.ffprobe_path,
         .version = buildinfo::Get().version,
         .self_update = cfg.self_update,
         .container = cfg.container}));
    // S1. The module programs stop before the modules' tasks end and the database closes.
    stop.Add([metadata] { metadata->CloseExternal(); });
    // The download manager's idle watches of drops end, and their tasks are joined, once
    // the roles have ended and before the database closes.
    if (metadata->downloads) stop.Add([dl = metadata->downloads] { dl->Close(); });
    // 7.16 Media analysis, when ffprobe is configured and answers its version (asked
    // directly, like the engine gate).
    if (cfg.ffprobe_path.empty()) {
      log.Warn("ffprobe not found: files are indexed but not analysed (set QUILLMERE_FFPROBE_PATH)");
    } else {
      std::shared_ptr<mediaanalysis::ffprobe::Prober> prober = mediaanalysis::ffprobe::New(ctx, cfg.ffprobe_path);
      if (prober->Engine().empty()) {
        log.Warn("ffprobe did not answer -version: media analysis disabled",
                 logging::String("path", cfg.ffprobe_path));
      } else {
        analyzer = mediaanalysis::NewAnalyzer(analysis_store, prober,
                                              log.With(logging::String("component", "analysis")));
        log.Info("media analysis engine", logging::String("engine", prober->Engine()));
      }
    }
    // 7.17 The library's recurring jobs.
    TRY_WRAP(queue->EnsureRecurring(ctx, std::string(kProbeSourcesType), std::string(kProbeSourcesLabel),
                                    kProbeSourcesEvery),
             "job queue: %w");
    TRY_WRAP(queue->EnsureRecurring(ctx, std::string(kScanAllType), std::string(kScanAllLabel), kScanAllEvery),
             "job queue: %w");
    // The metadata parts' daily full pass, recurring even without a TMDB key (it then finds
    // no provider and asks for nothing).
    TRY(queue->EnsureRecurring(ctx, std::string(kMatchAllType), std::string(kMatchAllLabel), kMatchAllEvery));
    // 7.18 The guardian's recurring jobs: the disk probe, and the checksum pass while on.
    TRY_WRAP(EnsureGuardianJobs(ctx, *queue, *guardian), "job queue: %w");
    APIInputs in;
    in.cfg = cfg;
    in.roles = cfg.roles;
    in.listener = opts.listener;
    in.telemetry = tel;
    in.db = db;
    in.bus = bus;
    in.catalog = catalog_store;
    in.jobs = queue;
    in.library = library;
    in.metadata = metadata;
    in.box = box;
    in.previews = previews;
    in.guardian = guardian;
    in.livetv = tv.svc;
    in.tv_hub = tv.hub;
    // 7.19 The roles of the api side: live TV's task, the api role and the lease reaper.
    roles.Start("livetv", [svc = tv.svc](const Context& c) { return svc->Run(c); });
    roles.Start("api", [log, in = std::move(in)](const Context& c) { return RunAPI(c, log, in); });
    roles.Start("reaper", [queue, log](const Context& c) { return RunReaper(c, *queue, log); });
  }

  // 8. The admin listener, whatever the roles.
  if (!cfg.admin_addr.empty() || opts.admin_listener) {
    roles.Start("admin", [addr = cfg.admin_addr, l = opts.admin_listener, tel, log](const Context& c) {
      return RunAdmin(c, addr, l, tel, log);
    });
  }

  // 9. The worker: the local job runner over the handler table when this process has the
  // queue; otherwise it idles.
  if (cfg.HasRole(config::kRoleWorker)) {
    if (queue) {
      HandlerInputs inputs{.queue = queue,
                           .db = &db->db(),
                           .catalog = catalog_store,
                           .identifier = identifier,
                           .library = library,
                           .scanner = scan,
                           .media_analysis = analyzer != nullptr,
                           .analyzer = analyzer,
                           .analysis = analysis_store,
                           .metadata = metadata,
                           .catalog_changed = [library](const id::ID& l) { library->CatalogChanged(l); },
                           .previews = previews,
                           .ffmpeg_path = cfg.ffmpeg_path,
                           .cache_dir = cfg.cache_dir,
                           .guardian = guardian,
                           .livetv = tv.svc,
                           .log = log};
      std::vector<jobs::HandlerSpec> table = HandlerTable(inputs);
      roles.Start("worker", [queue, log, table = std::move(table)](const Context& c) {
        return RunLocalWorker(c, queue, table, log);
      });
    } else {
      log.Warn("worker role without the api role: remote workers are not implemented yet (ADR 0020); idling");
      roles.Start("worker", [log](const Context& c) { return IdleRole(c, log, "worker"); });
    }
  }

  // 10. The scanner: the folder watcher over the library's sources when this process has the
  // library service and the queue; otherwise it idles.
  if (cfg.HasRole(config::kRoleScanner)) {
    if (library && queue) {
      std::shared_ptr<scanner::Watcher> watcher = NewSourceWatcher(library, queue, log);
      roles.Start("scanner", [watcher](const Context& c) { return watcher->Run(c); });
    } else {
      roles.Start("scanner", [log](const Context& c) { return IdleRole(c, log, "scanner"); });
    }
  }

  // 11. Until the run ends, then until every role has returned.
  ctx.Wait();
  roles.Wait();

  // 12.
  Error cause = ctx.Cause();
  if (cause.IsNone() || Is(cause, kCanceled)) {
    log.Info("quillmere stopped");
    return Ok();
  }
  return Fail(cause);
  // 13. The stop steps run now, in reverse order.
}

}  // namespace quillmere::app
