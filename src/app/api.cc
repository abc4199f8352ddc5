// The api role: the service graph of the HTTP side, built in a fixed order, then the HTTP
// front, which serves until the run ends.
//
// How to add a service: give it a field in APIServices, build it in RunAPI at its place in
// the order below (one numbered step per service; a step that fails returns its error),
// hand it to the HTTP options in HTTPFront, and start its background work with
// tasks.Go(ctx, "name", ...), never on a thread of its own: the role joins every task before
// it returns, so nothing a task uses is closed under it.
#include <sys/socket.h>
#include <unistd.h>

#include "app/datadir/datadir.h"
#include "app/jobs.h"
#include "app/internal.h"
#include "app/metadata.h"
#include "modules/subject/subject.h"
#include "metadata/tmdb/tmdb.h"
#include "modules/store/store.h"
#include "catalog/service.h"
#include "errorreport/service.h"
#include "events/bus.h"
#include "guardian/guardian.h"
#include "discovery/discovery.h"
#include "federation/remote.h"
#include "federation/service.h"
#include "catalog/sqlstore/store.h"
#include "base/files.h"
#include "base/process.h"
#include "base/format.h"
#include "base/path.h"
#include "base/netaddr.h"
#include "downloads/downloads.h"
#include "downloads/screen.h"
#include "identity/service.h"
#include "identity/sqlstore/sqlstore.h"
#include "library/library.h"
#include "migration/migration.h"
#include "migration/sqlstore/sqlstore.h"
#include "notify/installkey.h"
#include "notify/notify.h"
#include "offline/offline.h"
#include "offline/sqlstore/sqlstore.h"
#include "base/files.h"
#include "blueprint/studio/studio.h"
#include "platform/buildinfo/buildinfo.h"
#include "playback/service.h"
#include "playback/sqlstore/sqlstore.h"
#include "platform/secretbox/secretbox.h"
#include "platform/outbound/outbound.h"
#include "platform/readahead/readahead.h"
#include "platform/telemetry/setup.h"
#include "mediaanalysis/ffprobe/ffprobe.h"
#include "privatespace/heif/heif.h"
#include "privatespace/privatespace.h"
#include "privatespace/sqlstore/sqlstore.h"
#include "screensaver/screensaver.h"
#include "scanner/scanner.h"
#include "subtitles/subtitles.h"
#include "surfaces/surfaces.h"
#include "catalog/detail.h"
#include "remote/remote.h"
#include "remote/sqlstore/sqlstore.h"
#include "musicplayer/musicplayer.h"
#include "system/system.h"
#include "transcoding/ffmpeg/ffmpeg.h"
#include "transcoding/manager.h"
#include "transcoding/subtitles.h"
#include "transport/httpapi/httpapi.h"
#include "transport/httpserver/server.h"

namespace quillmere::app {

namespace {

// The services that only the HTTP side needs, as the steps of RunAPI build them.
struct APIServices {
  Time started{};                                // 1
  std::shared_ptr<const secretbox::Box> box;     // 3
  std::shared_ptr<identity::sqlstore::Store> identity_store;  // 4
  std::shared_ptr<identity::Service> identity;               // 4
  std::shared_ptr<catalog::Service> catalog;                 // 8
  std::shared_ptr<playback::sqlstore::Store> playback_store;  // 8.8
  readahead::Manager read_ahead;                 // 9 (absent when switched off)
  std::shared_ptr<transcoding::Manager> transcoder;  // 11 (absent without an engine)
  std::shared_ptr<transcoding::SubtitleCache> subtitles;  // 11.4 (absent without an engine)
  notify::InstallKey install_key;                // 11.9
  std::shared_ptr<federation::Service> federation;  // 12
  std::shared_ptr<playback::Service> playback;   // 13
  std::shared_ptr<privatespace::Service> private_space;  // 20
  std::shared_ptr<notify::Service> notify;       // 25
  std::shared_ptr<offline::Service> offline;     // 26
  std::shared_ptr<system::Service> system;       // 27
  std::shared_ptr<remote::Service> remote;       // 28
  std::shared_ptr<musicplayer::Service> music_player;  // 29 (absent without music)
  std::shared_ptr<logging::Recent> recent;       // 31
  std::shared_ptr<logging::Level> level;         // 31
  std::shared_ptr<errorreport::Service> error_reports;  // 32 (absent without a collector)
  buildinfo::Info build;                         // 33
  GuardianRequest guardian_verify;               // 36
  std::shared_ptr<blueprint::studio::Studio> studio;  // 35
  std::shared_ptr<migration::Service> migration;  // 37
};

// The address of an item's image of a kind for a person, for surface pages: "?w=1440" for a
// backdrop, "?w=360" for any other kind; empty when the id is not an item's, the person may
// not see it or it has no such image.
std::string ItemImage(const catalog::Service& cat, const Context& ctx, const identity::Principal& who,
                      std::string_view item_id, std::string_view kind) {
  Result<id::ID> id = id::Decode("itm", item_id);
  if (!id) return "";
  Result<catalog::Detail> d = cat.Get(ctx, who, *id);
  if (!d) return "";
  for (const catalog::ArtworkView& a : d->summary.artwork) {
    if (a.kind == kind) return a.url + (kind == "backdrop" ? "?w=1440" : "?w=360");
  }
  return "";
}

// Completes the registry: pages may show the catalogue's images of an item, and the
// downloads screen joins it with the download service, naming accounts through the identity
// service (no names when that list fails).
void NewSurfaces(surfaces::Registry& reg, std::shared_ptr<catalog::Service> cat,
                 std::shared_ptr<downloads::Service> dl, std::shared_ptr<identity::Service> ids) {
  if (dl) {
    std::weak_ptr<identity::Service> weak = ids;
    reg.Add(std::make_shared<downloads::QueueSurface>(
        dl, [weak](const Context& c, const identity::Principal& who) -> std::map<id::ID, std::string> {
          std::map<id::ID, std::string> names;
          std::shared_ptr<identity::Service> svc = weak.lock();
          if (!svc) return names;
          Result<std::vector<identity::AccountSummary>> list = svc->ListAccounts(c, who);
          if (!list) return names;
          for (const identity::AccountSummary& a : *list) names[a.account.id] = a.account.display_name;
          return names;
        }));
  }
  if (!cat) return;
  reg.SetItemImage([cat](const Context& c, const identity::Principal& who, std::string_view item_id,
                         std::string_view kind) { return ItemImage(*cat, c, who, item_id, kind); });
}

// What the screensaver reads: the catalogue's page listing and continue-watching list, and
// the first page of the account's private photos (none without a private space).
screensaver::Sources ScreensaverSources(std::shared_ptr<catalog::Service> cat,
                                        std::shared_ptr<privatespace::Service> space) {
  screensaver::Sources src;
  if (cat) {
    src.library = [cat](const Context& c, const identity::Principal& p, catalog::Query q) { return cat->List(c, p, std::move(q)); };
    src.continue_watching = [cat](const Context& c, const identity::Principal& p, int64_t count) {
      return cat->Continue(c, p, count);
    };
  }
  if (space) {
    src.photos = [space](const Context& c, const identity::Principal& p,
                         int64_t count) -> Result<std::vector<screensaver::Photo>> {
      privatespace::PhotoPage page = TRY(space->Photos(c, p, "", count));
      std::vector<screensaver::Photo> out;
      out.reserve(page.items.size());
      for (const privatespace::Photo& ph : page.items)
        out.push_back(screensaver::Photo{.id = id::Encode(privatespace::kPhotoPrefix, ph.id), .width = ph.width, .height = ph.height});
      return out;
    };
  }
  return src;
}

// How long the background tasks of the role may take to end once the run is over, before a
// warning names those still running.
constexpr Duration kTasksBound = seconds(10);

// A listener held elsewhere too (the one handed in by the caller), seen through a
// unique_ptr as the connection limiter wants it.
class SharedListener final : public httpserver::Listener {
 public:
  explicit SharedListener(std::shared_ptr<httpserver::Listener> l) : l_(std::move(l)) {}
  Result<std::unique_ptr<httpserver::Conn>> Accept() override { return l_->Accept(); }
  Status Close() override { return l_->Close(); }
  std::string Addr() const override { return l_->Addr(); }

 private:
  std::shared_ptr<httpserver::Listener> l_;
};

// 38: the HTTP front. Serves until the run ends, then stops within the shutdown time.
Status HTTPFront(const Context& ctx, const logging::Logger& log, const APIInputs& in, const APIServices& s, Tasks& tasks,
                 const Context& tasks_ctx) {
  const config::Config& cfg = in.cfg;
  httpapi::Options o;
  o.logger = log;
  o.server_key = s.install_key.bytes;
  o.build = {s.build.version, s.build.commit};
  o.roles = in.roles;
  o.trusted_proxies = cfg.trusted_proxies;
  o.local_networks = cfg.local_networks;
  o.allowed_origins = cfg.allowed_origins;
  o.web_dir = cfg.web_dir;
  o.clients_dir = cfg.clients_dir;
  o.identity = s.identity;
  o.jobs = in.jobs;
  o.libraries = in.library;
  o.bus = in.bus;
  o.stop = ctx;  // open event streams end with the run, not after the shutdown time
  o.catalog = s.catalog;
  if (in.metadata) {
    o.modules = in.metadata->mods;
    o.module_store = in.metadata->store;
    o.metadata_sources = MetadataSources();
    o.welcome = in.metadata->welcome;
    o.artwork = in.metadata->cache;
    o.subtitles = in.metadata->subtitles;
    o.downloads = in.metadata->downloads;
    o.surfaces = in.metadata->surfaces;
    o.screensaver = in.metadata->screensaver;
    o.updates = in.metadata->updates;
  }
  o.system = s.system;
  o.recent = s.recent;
  o.error_reports = s.error_reports;
  o.level = s.level;
  o.remote = s.remote;
  o.music_player = s.music_player;
  o.playback = s.playback;
  o.offline = s.offline;
  o.guardian = in.guardian;
  o.livetv = in.livetv;
  o.guardian_verify = s.guardian_verify;
  o.private_space = s.private_space;
  o.federation = s.federation;
  o.studio = s.studio;
  o.migration = s.migration;
  o.notify = s.notify;
  o.ready_checks.push_back({"database", [db = in.db](const Context& c) { return db->db().Ping(c); }});
  Result<http::Handler> handler = httpapi::NewHandler(o);
  if (!handler) return Fail(handler.error());
  std::unique_ptr<httpserver::Server> server = httpapi::NewServer(cfg.http_addr, *handler, log);

  // 2.
  std::unique_ptr<httpserver::Listener> listener;
  if (in.listener) {
    listener = std::make_unique<SharedListener>(in.listener);
  } else {
    Result<std::unique_ptr<httpserver::Listener>> l = httpserver::Listen(cfg.http_addr);
    if (!l) return Fail(Errorf("listen %s: %w", cfg.http_addr, l.error()));
    listener = std::move(*l);
  }
  // 3. The outbound client refuses to call this port (the server itself).
  outbound::AddOwnPort("tcp", listener->Addr());
  // 4. The connection limiter: 4096 in all, 256 per client address, trusted proxies
  // counted in all only.
  listener = httpapi::LimitListener(std::move(listener), httpapi::kMaxConnections, httpapi::kMaxConnectionsPerAddr,
                                    cfg.trusted_proxies);
  // 5.
  log.Info("http listening", logging::String("addr", listener->Addr()));
  // 6. The announcement on the local networks, unless switched off or without a TCP port:
  // the server's name and port, with the installation key's local-network fingerprint (the
  // one the server information shows).
  if (Result<net::HostPort> hp = net::SplitHostPort(listener->Addr()); !cfg.discovery_off && hp) {
    const int port = std::atoi(hp->port.c_str());
    if (port > 0) {
      const std::string machine = MachineName();
      discovery::Records records = MakeDiscoveryRecords(
          ServerName([&]() -> Result<std::string> { return s.identity->ServerName(ctx); }, machine), machine, port);
      records.fingerprint =
          discovery::Fingerprint(std::span<const uint8_t>(s.install_key.bytes.data() + 32, 32));
      tasks.Go(tasks_ctx, "discovery",
               [records, dlog = log.With(logging::String("component", "discovery"))](const Context& c) {
                 discovery::Run(c, records, dlog);
               });
    }
  }

  // 7.
  auto outcome = std::make_shared<Outcome>();
  httpserver::Server* srv = server.get();
  httpserver::Listener* l = listener.get();
  std::thread serving([srv, l, outcome] { outcome->Set(srv->Serve(*l)); });
  struct Join {
    std::thread& t;
    ~Join() { t.join(); }
  } join{serving};

  // 8.
  if (outcome->WaitOrDone(ctx)) {
    Status early = outcome->Get();
    return Fail(Errorf("http serve: %w", early ? Error::New("stopped") : early.error()));
  }
  auto [sctx, release] = WithTimeout(WithoutCancel(ctx), cfg.shutdown_timeout);
  Status shut = server->Shutdown(sctx);
  if (!shut) {
    log.Warn("http shutdown incomplete, closing connections", logging::Err(shut.error()));
    server->Close();
  }
  Status served = outcome->Get();
  // 9. The shutdown deadline is released; the subtitle cache and the conversion manager,
  // when they exist, are shut down after the server.
  release();
  if (!served && !Is(served.error(), httpserver::kErrServerClosed)) return Fail(Errorf("http serve: %w", served.error()));
  return shut;
}

}  // namespace

void ForgetTwinsOnChange(const Context& ctx, events::Bus& bus, const catalog::Service& svc) {
  while (!ctx.Done()) {
    std::shared_ptr<events::Subscription> sub = bus.Subscribe(0).sub;
    while (std::optional<events::Event> ev = sub->Next(ctx))
      if (ev->topic == "catalog") svc.ForgetTwins();
    sub->Close();
    if (!ctx.Sleep(seconds(1))) return;
  }
}

Status RunAPI(const Context& ctx, const logging::Logger& log, APIInputs in) {
  const config::Config& cfg = in.cfg;
  APIServices s;
  // Joined on every way out of the role, before Run closes what the tasks use.
  Tasks tasks(log);
  // The tasks end with the role, also when it ends early (a port already taken).
  auto [tasks_ctx, end_tasks] = WithCancel(ctx);
  struct JoinTasks {
    Tasks& t;
    CancelFunc end;
    ~JoinTasks() {
      end();
      t.Wait(kTasksBound);
    }
  } join_tasks{tasks, end_tasks};

  // 1. The start time, for the system report.
  s.started = Now();
  // 2. The setup code: the configured one, else a fresh one at every start; the file that
  // shows it lives only while the server waits for its first administrator.
  const std::string setup_code = cfg.setup_token.empty() ? identity::NewSetupToken() : cfg.setup_token;
  const std::string setup_file = path::JoinPath(cfg.data_dir, "setup-code");
  // 3. The box that seals stored secrets, loaded once by Run for the whole process.
  s.box = in.box;
  // 4. The identity store, sealing second factors with the box, and the identity service
  // with every option at its default.
  {
    s.identity_store = identity::sqlstore::New(in.db->db())->WithBox(s.box);
    identity::IdentityOptions o;
    o.logger = log;
    // Restricted policies name shared libraries that exist.
    if (in.library) {
      o.libraries_exist = [lib = in.library](const Context& c, const std::vector<id::ID>& ids) {
        return lib->Exist(c, ids);
      };
    }
    o.setup_token = setup_code;
    o.on_setup = [setup_file](const Context&) { ::unlink(setup_file.c_str()); };
    Result<std::shared_ptr<identity::Service>> svc = identity::NewService(s.identity_store, std::move(o));
    if (!svc) return Fail(Errorf("identity: %w", svc.error()));
    s.identity = std::move(*svc);
  }
  // 5. The file where `quillmere account reset-password` leaves its code for this server.
  s.identity->SetLocalResetFile(path::JoinPath(cfg.data_dir, "password-reset"));
  // 6: module events come with their service.
  // 7. A file left by an earlier run never survives a start; while no account exists the
  // code is announced (and written to its file when it was generated).
  ::unlink(setup_file.c_str());
  if (Result<bool> required = s.identity->SetupRequired(ctx); required && *required) {
    if (!cfg.setup_token.empty()) {
      log.Warn("no account yet: create the administrator in the web interface, with the code set in "
               "QUILLMERE_SETUP_TOKEN");
    } else {
      log.Warn("no account yet: create the administrator in the web interface, with this code",
               logging::String("setup_code", setup_code), logging::String("setup_code_file", setup_file));
      if (Status st = WriteFileAtomic(setup_file, setup_code + "\n", 0600); !st) {
        log.Warn("setup code: file not written", logging::Err(st.error()));
      }
    }
  }
  // 8. The catalogue as the apps see it: the store's reads, scoped by the libraries each
  // caller may see; the caller's own private library (none on any error); changes announced
  // by the library service; the caller's positions in the listed items read from the saved
  // progress of the playback store (8.8), made first over the coordinator database; music
  // (8.2). Saved subtitles join it with their service.
  s.playback_store = playback::sqlstore::New(in.db->db());
  if (in.catalog && in.library) {
    s.catalog = catalog::NewService(in.catalog, [lib = in.library](const Context& c, const identity::Principal& p) {
      return lib->VisibleIDs(c, p);
    });
    s.catalog->SetPrivate([lib = in.library](const Context& c, const identity::Principal& p) -> std::optional<id::ID> {
      Result<library::Service::Private> own = lib->PrivateOf(c, p.account_id);
      if (!own || !own->found) return std::nullopt;
      return own->library.id;
    });
    s.catalog->SetOnChange([lib = in.library](const id::ID& l) { lib->CatalogChanged(l); });
    s.catalog->SetProgress(playback::sqlstore::CatalogProgress(s.playback_store));
    s.catalog->SetLog(log.With(logging::String("component", "catalog")));
    // The copies of works across libraries come from the federation at 12.1, which knows the
    // received ones too; people and sagas ask the metadata provider through the lookup.
    // 8.2 Music: the store's music reads, the album cover cache, and the covers inside
    // tracks pulled out by the media engine when there is one.
    catalog::MusicOptions music{.store = in.catalog, .cover_dir = path::JoinPath(cfg.cache_dir, "covers")};
    if (!cfg.ffmpeg_path.empty()) {
      music.extract_cover = [engine = std::make_shared<ffmpeg::Engine>(cfg.ffmpeg_path)](
                                const Context& c, const std::string& root, const std::string& rel, int stream) {
        return engine->ExtractCover(c, root, rel, stream);
      };
    }
    s.catalog->EnableMusic(std::move(music));
    // 8.5 Review and curation: the store's review list with the matcher behind the chooser,
    // and curation's store with the provider lookup (which people and sagas also ask).
    if (in.metadata) {
      s.catalog->SetReview(in.catalog, in.metadata->Choose());
      s.catalog->SetCuration(in.catalog, in.metadata->Lookup());
    } else {
      s.catalog->SetReview(in.catalog, nullptr);
      s.catalog->SetCuration(in.catalog, nullptr);
    }
    // 8.3 Trailers: in the caller's preferred audio languages, then its account's locale;
    // provider videos while the TMDB module allows them.
    s.catalog->EnableTrailers(catalog::TrailerOptions{
        .store = in.catalog,
        .languages = [id = s.identity](const Context& c, const identity::Principal& p) {
          std::vector<std::string> out;
          if (!id) return out;
          if (Result<identity::PlaybackPreferences> prefs = id->Preferences(c, p)) out = prefs->audio_languages;
          if (Result<identity::MeResult> me = id->Me(c, p)) out.push_back(me->account.locale);
          return out;
        },
        .external_allowed = [tmdb = in.metadata ? in.metadata->tmdb : nullptr] {
          return tmdb && tmdb->VideosAllowed();
        }});
    // 8.4 The enrichment of music albums: hourly, and at once when MusicBrainz (or a music
    // module) is configured with a source in place.
    if (in.metadata) {
      tasks.Go(tasks_ctx, "musicbrainz", [parts = in.metadata, lib = in.library, svc = s.catalog, log](const Context& c) {
        RunMusicBrainz(c, *parts, *lib, *svc, log);
      });
    }
    // 8.6 Saved subtitles: the detail page and playback list them from their folders; the
    // subtitle service finds its titles through the catalogue.
    if (in.metadata && in.metadata->subtitles) {
      std::shared_ptr<subtitles::Store> store = in.metadata->subtitles->store();
      LinkSubtitles(s.catalog, *in.metadata->subtitles);
      // 8.7 The sweep of the saved subtitles of files gone, 10 minutes after start, then
      // daily.
      tasks.Go(tasks_ctx, "subtitle sweep", [store, catalog = in.catalog, log](const Context& c) {
        SweepSubtitles(c, *store, *catalog, log);
      });
    }
  }
  // 9. Read-ahead for slow disks; the catalogue and playback take it when they exist. No
  // worker runs until a file is followed, and the manager stops its workers when the role
  // ends.
  if (cfg.read_ahead_mib > 0) {
    readahead::Options o;
    o.budget = int64_t{cfg.read_ahead_mib} * 1048576;
    o.logger = log.With(logging::String("component", "readahead"));
    s.read_ahead = readahead::New(std::move(o));
    // The detail page wakes the disk of the file the viewer would play first.
    if (s.catalog)
      s.catalog->SetWake([ra = s.read_ahead](const std::string& root, std::string_view rel) { ra.Wake(root, rel); });
  }
  // 10. The playback options: experimental profile rows as configured, read-ahead of the
  // files served to players, the account's wish for boosted dialogue, the download state of
  // files still arriving.
  playback::Options popts;
  popts.allow_experimental = cfg.playback_experimental;
  popts.read_ahead = s.read_ahead;
  popts.logger = log.With(logging::String("component", "playback"));
  popts.voice_boost = [idsvc = s.identity](const Context& c, const identity::Principal& p) {
    Result<identity::PlaybackPreferences> prefs = idsvc->Preferences(c, p);
    return prefs && prefs->voice_boost.value_or(false);
  };
  if (in.catalog) {
    popts.arrival = [store = in.catalog](const Context& c, const id::ID& file) { return store->Arrival(c, file); };
  }
  popts.events = in.bus;
  // 11. Conversions, when an engine is configured: the manager detects what the machine
  // encodes with in the background, and is shut down once the HTTP server has stopped (on
  // every way out of the role). The subtitle cache comes with subtitle delivery.
  if (!cfg.ffmpeg_path.empty()) {
    transcoding::Options o;
    o.dir = cfg.transcode_dir;
    o.hybrid = cfg.transcode_hybrid;
    o.logger = log.With(logging::String("component", "transcoding"));
    Result<std::shared_ptr<transcoding::Manager>> m =
        transcoding::NewManager(std::make_shared<ffmpeg::Engine>(cfg.ffmpeg_path, s.read_ahead), std::move(o));
    if (!m) return Fail(m.error());
    s.transcoder = std::move(*m);
  } else {
    log.Warn("ffmpeg not found: only files playable as they are will play (set QUILLMERE_FFMPEG_PATH)");
  }
  // 11.3. The manager runs the conversions of playback and is its hybrid switch and policy
  // runner.
  // 11.4. The subtitle cache extracts embedded text subtitles with an engine of its own
  // (no read-ahead: it reads each file once, whole).
  if (s.transcoder) {
    auto runner = std::make_shared<playback::ManagerRunner>(s.transcoder);
    popts.runner = runner;
    popts.hybrid = runner;
    popts.policy = runner;
    Result<std::shared_ptr<transcoding::SubtitleCache>> cache = transcoding::NewSubtitleCache(
        std::make_shared<ffmpeg::Engine>(cfg.ffmpeg_path),
        {.dir = path::JoinPath(cfg.cache_dir, "subtitles"), .logger = log.With(logging::String("component", "subtitles"))});
    if (!cache) {
      s.transcoder->Shutdown();
      return Fail(cache.error());
    }
    s.subtitles = std::move(*cache);
    popts.subtitles = std::make_shared<playback::CacheReader>(s.subtitles);
  }
  // The subtitle cache first, then the manager, once the HTTP server has stopped.
  struct ShutdownTranscoder {
    std::shared_ptr<transcoding::SubtitleCache> c;
    std::shared_ptr<transcoding::Manager> m;
    ~ShutdownTranscoder() {
      if (c) c->Shutdown();
      if (m) m->Shutdown();
    }
  } shutdown_transcoder{s.subtitles, s.transcoder};
  // 11.9 The installation key: the server's identity towards linked servers, in the proof
  // of the server information and towards the push relay.
  s.install_key = TRY(notify::LoadOrCreateInstallKey(cfg.data_dir, log));
  // 12. Federation: links with other households' servers, over the installation key.
  {
    FederationInputs fi{.cfg = cfg,
                        .key = s.install_key,
                        .db = &in.db->db(),
                        .identity = s.identity,
                        .identity_store = s.identity_store,
                        .library = in.library,
                        .jobs = in.jobs,
                        .welcome = in.metadata ? in.metadata->welcome : nullptr,
                        .log = log,
                        .go = [&tasks, tasks_ctx](std::string name, std::function<void(const Context&)> f) {
                          tasks.Go(tasks_ctx, std::move(name), std::move(f));
                        }};
    Result<std::shared_ptr<federation::Service>> fed = NewFederation(fi);
    if (!fed) return Fail(Errorf("federation: %w", fed.error()));
    s.federation = std::move(*fed);
  }
  // 12.1 The catalogue learns where received libraries come from (origins on summaries, the
  // origin filter, the refusal to delete a linked server's title) and finds copies of a work
  // across local and received libraries alike.
  if (s.catalog) {
    std::weak_ptr<federation::Service> fed = s.federation;
    s.catalog->SetOrigins([fed](const Context& c) -> Result<std::unordered_map<id::ID, catalog::Origin>> {
      std::shared_ptr<federation::Service> f = fed.lock();
      if (!f) return std::unordered_map<id::ID, catalog::Origin>{};
      return *TRY(f->Origins(c));
    });
    s.catalog->SetTwins([fed](const Context& c, const std::vector<id::ID>& libs) -> Result<std::vector<catalog::Twin>> {
      std::shared_ptr<federation::Service> f = fed.lock();
      if (!f) return std::vector<catalog::Twin>{};
      return f->Twins(c, libs);
    });
    // Every catalogue read that brought something new makes the twin groupings stale.
    s.federation->SetImported([cat = std::weak_ptr<catalog::Service>(s.catalog)] {
      if (std::shared_ptr<catalog::Service> c = cat.lock()) c->ForgetTwins();
    });
  }
  // 12.3 Titles held by linked servers play through them: the remote player is playback's
  // remote, and the federation's runner stands around the conversion manager (or around none
  // without an engine), answering for the sessions played through linked servers; the
  // hybrid switch and the policy stay the manager's.
  popts.remote = s.federation->Player();
  popts.runner = s.federation->NewRunner(std::move(popts.runner));
  // 12.5 the catalogue reads seek-preview sheets through the store, when there is one, a
  // received file's missing sheet fetched from the server that holds it; the federation
  // serves and keeps layouts through the same store. 12.6 the playback doctor of the
  // metadata parts measures the sessions and diagnoses them.
  if (s.catalog && in.previews) s.catalog->SetPreviews(PreviewLayouts(in.previews, s.federation));
  if (in.previews) s.federation->SetPreviews(FederationPreviewsOf(in.previews));
  if (in.metadata) popts.doctor = in.metadata->doctor;
  // 13. Playback: media tokens under a key derived from the secrets key; the catalogue says
  // which file of which version plays.
  if (s.catalog) {
    s.playback = playback::NewService(
        s.playback_store,
        [cat = s.catalog](const Context& c, const identity::Principal& p, const id::ID& item,
                          const std::optional<id::ID>& version) { return cat->Playable(c, p, item, version); },
        playback::NewSigner(*s.box), std::move(popts));
    // The saved power mode; a preset mode is applied again once the hardware is detected,
    // in a task of the role.
    Status st = s.playback->ApplyTranscodeSettings(
        ctx, [&tasks, tasks_ctx](std::string_view name, std::function<void(const Context&)> f) {
          tasks.Go(tasks_ctx, std::string(name), std::move(f));
        });
    if (!st) log.Warn("transcoding settings unreadable: hybrid conversions as configured", logging::Err(st.error()));
    // Linked servers play their owners' shares here through it.
    s.federation->SetPlayback(federation::PlaybackOf(s.playback));
  }
  // 14. The artwork cache fetches the pictures of received titles ("federation") from the
  // servers that hold them, and linked servers get this server's pictures through the
  // catalogue, as the link's owner sees them.
  if (in.metadata && in.metadata->cache) {
    in.metadata->federation_artwork->store(s.federation->ArtworkProvider());
    if (s.catalog) {
      s.federation->SetArtworkFetch([cat = std::weak_ptr<catalog::Service>(s.catalog), cache = in.metadata->cache](
                                        const Context& c, const identity::Principal& p, const id::ID& art,
                                        int width) -> Result<catalog::Image> {
        std::shared_ptr<catalog::Service> svc = cat.lock();
        if (!svc) return Fail(federation::kErrNotFound);
        return svc->ArtworkAt(c, p, cache.get(), art, width);
      });
    }
  }
  // 15. The federation's background work: the rights watcher,
  // the catalogue sync of every link and the revival of links the other server undid.
  // The reverse tunnels: spare connections held open to every linked server this one can
  // reach, for its requests back.
  if (s.federation) {
    tasks.Go(tasks_ctx, "federation", [fed = s.federation](const Context& c) { fed->Run(c); });
    tasks.Go(tasks_ctx, "federation tunnels", [fed = s.federation](const Context& c) { fed->RunTunnels(c); });
    // The meeting point, switched by its module, which now hands its state on.
    if (in.metadata && in.metadata->meet) in.metadata->meet->Attach(s.federation);
    tasks.Go(tasks_ctx, "federation meeting point", [fed = s.federation](const Context& c) { fed->RunMeet(c); });
  }
  // 16. The placement saved without a power mode.
  if (s.playback) {
    if (Status st = s.playback->LoadPlacement(ctx); !st) {
      log.Warn("transcoding: the placement chosen in the administration could not be read: the defaults stand",
               logging::Err(st.error()));
    }
  }
  // 17. Conversions of the previous run died with it: their sessions end.
  if (s.playback) {
    Result<int> ended = s.playback->Recover(ctx);
    if (!ended) return Fail(Errorf("playback: %w", ended.error()));
    if (*ended > 0) log.Info("playback: conversions of the previous run ended", logging::Int("sessions", *ended));
  }
  // 18. The playback reaper: idle sessions end every minute; the history past its retention
  // goes at start and every hour.
  if (s.playback) {
    tasks.Go(tasks_ctx, "playback reaper",
             [svc = s.playback, log](const Context& c) { RunPlaybackReaper(c, *svc, log, {}); });
  }
  // 19. The busy hook: the server is busy while live TV relays a channel (with its hub) or
  // something plays; the guardian's passes stand still meanwhile and the update service waits
  // before it hands a release over. Then the update loop: a check at once, then daily.
  std::function<Result<bool>(const Context&)> busy = BusyHook(s.playback, in.tv_hub);
  if (in.guardian) in.guardian->SetBusy(busy);
  if (in.metadata && in.metadata->updates) {
    in.metadata->updates->SetBusy(busy);
    tasks.Go(tasks_ctx, "updates", [svc = in.metadata->updates](const Context& c) { svc->Run(c); });
  }
  // 20. The private space: the accounts' own uploads under the configured folder (within
  // the configured cap), proved to be media by ffprobe when it is configured, and named as
  // the scanner indexes media. A failure ends the role.
  if (in.library) {
    privatespace::Options o;
    o.dir = cfg.private_dir;
    o.max_total = cfg.private_max_bytes;
    if (!cfg.ffprobe_path.empty()) o.prober = mediaanalysis::ffprobe::New(ctx, cfg.ffprobe_path);
    o.is_media = [](std::string_view name) { return scanner::Indexable(name); };
    o.logger = log.With(logging::String("component", "private"));
    // Photo thumbnails in the cache; the engine's maker is handed over even without a path
    // (it then answers kErrNotStarted, and nothing is marked as failed). HEIC pictures go
    // through the server's own confined child.
    o.thumb_dir = path::JoinPath(cfg.cache_dir, "photos");
    o.make_thumbnail = [engine = ffmpeg::Engine{cfg.ffmpeg_path}](const Context& c, const std::string& folder,
                                                                 const std::string& name, int width) {
      return engine.Thumbnail(c, folder, name, width);
    };
    if (Result<std::string> self = OwnExecutable()) {
      auto heif = std::make_shared<privatespace::heif::Runner>(*self);
      o.heif.size = [heif](const Context& c, const std::string& folder, const std::string& name) {
        return heif->Size(c, folder, name);
      };
      o.heif.thumbnail = [heif](const Context& c, const std::string& folder, const std::string& name, int width) {
        return heif->Thumbnail(c, folder, name, width);
      };
    }
    s.private_space = TRY(privatespace::Service::New(privatespace::sqlstore::New(in.db->db()),
                                                     privatespace::LibrariesOf(in.library), std::move(o)));
  }
  // 21. A change of an account's rights ends its sessions; deleting an account ends them
  // first, then tells every module with a pseudonym key to forget it, and removes its private
  // space last, once every other service forgot the account (stopping at the first error,
  // which the deletion reports).
  // The hooks hold the playback service weakly: it holds the identity service (languages,
  // voice boost), and a cycle would keep both, the conversion manager with them, past the stop.
  std::weak_ptr<playback::Service> weak_playback = s.playback;
  if (s.playback) {
    s.identity->SetPolicyChanged([weak = weak_playback, log](const Context& c, const id::ID& account) {
      std::shared_ptr<playback::Service> svc = weak.lock();
      if (!svc) return;
      if (Status st = svc->RightsChanged(WithoutCancel(c), account); !st) {
        log.Warn(c, "playback: ending after new rights", logging::Err(st.error()));
      }
    });
  }
  // Deleting an account ends its sessions, forgets its module pseudonyms, undoes its links
  // (their received libraries go with them), then removes its private space, stopping at
  // the first error. The federation is held weakly too: it holds the identity service.
  std::shared_ptr<modules::subject::Keys> subjects = in.metadata ? in.metadata->subjects : nullptr;
  {
    bool with_playback = s.playback != nullptr;
    std::weak_ptr<federation::Service> weak_fed = s.federation;
    std::weak_ptr<downloads::Service> weak_downloads = in.metadata ? in.metadata->downloads : nullptr;
    s.identity->SetAccountCleanup([weak = weak_playback, with_playback, subjects, weak_downloads, weak_fed,
                                   space = s.private_space](
                                      const Context& c, const id::ID& account) -> Status {
      if (with_playback) {
        std::shared_ptr<playback::Service> svc = weak.lock();
        if (svc) TRY(svc->EndAccount(c, account));
      }
      if (subjects) TRY(subjects->ForgetAccount(c, account));
      if (std::shared_ptr<downloads::Service> dl = weak_downloads.lock()) TRY(dl->ForgetAccount(c, account));
      if (std::shared_ptr<federation::Service> fed = weak_fed.lock()) TRY(fed->ForgetAccount(c, account));
      if (space) TRY(space->RemoveAccount(c, account));
      return Ok();
    });
  }
  // 22. The download service takes the private space (its download target, and the room an
  // account's policy leaves), and forgets failed downloads and abandoned drops every minute.
  if (in.metadata && in.metadata->downloads) {
    std::shared_ptr<downloads::Service> dl = in.metadata->downloads;
    if (s.private_space) {
      std::weak_ptr<privatespace::Service> weak_space = s.private_space;
      std::shared_ptr<identity::Store> ids = s.identity_store;
      dl->SetPrivate(downloads::PrivateSpace{
          .target = [weak_space](const Context& c, const identity::Principal& p) -> Result<id::ID> {
            std::shared_ptr<privatespace::Service> space = weak_space.lock();
            if (!space) return Fail(downloads::kErrDestinationNotAllowed);
            return space->DownloadTarget(c, p);
          },
          .room = [weak_space, ids](const Context& c, const id::ID& account) -> Result<int64_t> {
            std::shared_ptr<privatespace::Service> space = weak_space.lock();
            if (!space) return int64_t{0};
            identity::Policy policy = TRY(ids->GetPolicy(c, account));
            return space->Room(c, account, policy.private_quota_bytes);
          }});
    }
    tasks.Go(tasks_ctx, "download expiry", [dl](const Context& c) { dl->RunExpiry(c); });
  }
  // 23. The background tasks of the role: the tones of the images already in the artwork
  // cache and the titles from file names, one pass each (the other tasks come with their
  // services). A failure is logged only
  // while the run goes on; a pass that found nothing logs nothing.
  if (s.catalog && in.metadata && in.metadata->cache) {
    tasks.Go(tasks_ctx, "cached-artwork tones", [svc = s.catalog, cache = in.metadata->cache, log](const Context& c) {
      int64_t images = 0;
      Status st = svc->AnalyzeCachedArtwork(c, cache.get(), images);
      if (!st && !c.Done()) log.Warn(c, "artwork: tones of cached images", logging::Err(st.error()));
      if (images > 0) log.Info(c, "artwork: tones of cached images", logging::Int("images", images));
    });
  }
  // 6. The module store's events (operations recovered at start, modules installed while the
  // server was stopped) go into the audit log once the accounts exist; then the automatic
  // updates, a task of the role, which waits for it before the store is closed.
  if (in.metadata && in.metadata->store && s.identity) {
    auto write_events = [store = in.metadata->store, ids = s.identity, log](const Context& c) {
      Status written = modules::store::WriteModuleEvents(
          c, *store, [ids](const Context& cc, std::string_view action, const nlohmann::json& d) {
            return ids->RecordSystemAction(cc, action, "module", d);
          });
      if (!written) log.Error(c, "modules: audit", logging::Err(written.error()));
    };
    write_events(ctx);
    // The update service's module policy: sources are checked while "system.updates" is on,
    // and installs run within its hours under the automatic policy; without the service,
    // neither.
    auto policy = [svc = in.metadata->updates] {
      if (!svc) return modules::store::AutoPolicy{};
      updates::ModuleDue d = svc->ModulePolicy();
      return modules::store::AutoPolicy{.check = d.enabled, .install = d.due};
    };
    tasks.Go(tasks_ctx, "module updates", [store = in.metadata->store, write_events, policy](const Context& c) {
      store->RunAuto(c, policy, write_events);
    });
  }
  // Titles from file names: one pass, once per database (the store records that it ran).
  if (in.catalog) {
    tasks.Go(tasks_ctx, "titles from file names", [store = in.catalog, log](const Context& c) {
      Result<int64_t> films = store->RetitleFromFileNames(c, Now());
      if (!films) {
        if (!c.Done()) log.Warn(c, "catalog: titles from file names", logging::Err(films.error()));
        return;
      }
      if (*films > 0) log.Info(c, "catalog: titles from file names read again", logging::Int64("films", *films));
    });
  }
  // The abandoned-upload purge: every hour, the first pass an hour after the start.
  if (s.private_space) {
    tasks.Go(tasks_ctx, "abandoned-upload purge", [svc = s.private_space, log](const Context& c) {
      while (c.Sleep(hours(1))) {
        int removed = 0;
        Status st = svc->Purge(c, removed);
        if (!st && !c.Done()) log.Warn(c, "private space: abandoned uploads", logging::Err(st.error()));
        if (removed > 0) log.Info(c, "private space: abandoned uploads removed", logging::Int("uploads", removed));
      }
    });
  }
  // Twin forgetting: every catalogue change marks the twin groupings stale.
  if (s.catalog && in.bus) {
    tasks.Go(tasks_ctx, "twin forgetting",
             [svc = s.catalog, bus = in.bus](const Context& c) { ForgetTwinsOnChange(c, *bus, *svc); });
  }
  // 24. The screensaver's sources: the catalogue's page listing and continue-watching list,
  // and the account's private photos when the server has a private space.
  if (in.metadata && in.metadata->screensaver) in.metadata->screensaver->SetSources(ScreensaverSources(s.catalog, s.private_space));
  // 25. Notifications: the inbox follows the jobs, downloads and guardian events, reads the
  // guardian's open alerts and the update status; with a push relay, each new one is pushed
  // in a task of the role. Its loop is a task of the role.
  {
    Result<std::shared_ptr<notify::Service>> n = NewNotify(NotifyInputs{
        .cfg = cfg,
        .db = &in.db->db(),
        .bus = in.bus,
        .guardian = in.guardian,
        .updates = in.metadata ? in.metadata->updates : nullptr,
        .box = s.box,
        .key = s.install_key,
        .log = log,
        .go = [&tasks, tasks_ctx](std::string name, std::function<void(const Context&)> f) {
          tasks.Go(tasks_ctx, std::move(name), std::move(f));
        }});
    if (!n) return Fail(Errorf("notifications: %w", n.error()));
    s.notify = std::move(*n);
    tasks.Go(tasks_ctx, "notifications", [svc = s.notify](const Context& c) { svc->Run(c); });
    if (s.federation) s.federation->SetCopyDone(CopyNotifier(s.notify, log));
  }
  // 26. Offline copies: the catalogue says which file of which version is kept, the play
  // decision whether the device plays it as it is; conversions are jobs of the queue
  // (registered by the worker only with an engine). The cleaning runs now and every day.
  if (s.catalog && s.playback) {
    offline::Options o;
    o.store = offline::sqlstore::New(in.db->db());
    o.media = [cat = s.catalog](const Context& c, const identity::Principal& p, const id::ID& item,
                                const std::optional<id::ID>& version) { return cat->Playable(c, p, item, version); };
    o.plan = [svc = s.playback](const Context& c, const identity::Principal& p, const playback::Request& r) {
      return svc->Preview(c, p, r);
    };
    o.jobs = in.jobs;
    o.dir = OfflineDir(cfg.cache_dir);
    o.can_convert = !cfg.ffmpeg_path.empty();
    // Titles a linked server shares at copy are copied whole from it.
    if (s.federation) {
      std::weak_ptr<federation::Service> fed = s.federation;
      o.linked = [fed](const Context& c, const id::ID& file) -> Result<offline::Linked> {
        std::shared_ptr<federation::Service> f = fed.lock();
        if (!f) return offline::Linked{};
        federation::LinkedState st = TRY(f->LinkedFile(c, file));
        return offline::Linked{.linked = st.linked, .level = st.level.String()};
      };
      o.open_linked = [fed](const Context& c, const id::ID& file,
                            int64_t size) -> Result<std::unique_ptr<http::ReadSeeker>> {
        std::shared_ptr<federation::Service> f = fed.lock();
        if (!f) return Fail(federation::kErrNotFound);
        return f->OpenLinkedFile(c, file, size);
      };
    }
    o.logger = log;
    s.offline = offline::New(std::move(o));
    tasks.Go(tasks_ctx, "offline cleaning", [svc = s.offline](const Context& c) { svc->Run(c); });
  }

  // 27. The system report.
  {
    system::Options o;
    o.data_dir = cfg.data_dir;
    o.cache_dir = cfg.cache_dir;
    o.transcode_dir = cfg.transcode_dir;
    o.ffmpeg_path = cfg.ffmpeg_path;
    o.engine_version = [engine = ffmpeg::Engine{cfg.ffmpeg_path}](const Context& c) { return engine.Version(c); };
    o.db_version = [db = in.db](const Context& c) {
      Result<std::string> v = db->db().SQLiteVersion(c);
      return v ? std::make_pair(*v, Error()) : std::make_pair(std::string(), v.error());
    };
    // Both wait until the conversion manager has finished its detection.
    if (s.transcoder) {
      o.can_encode = [m = s.transcoder] { return m->CanEncodeVideo(); };
      o.hardware_encoder = [m = s.transcoder] { return m->Hardware().encoder; };
    }
    o.started = s.started;
    s.system = std::make_shared<system::Service>(std::move(o));
  }
  // 28. Remote control of TVs: commands and consent requests go out on the bus.
  s.remote = remote::New(remote::sqlstore::New(in.db->db()),
                         {.bus = in.bus, .logger = log.With(logging::String("component", "remote"))});
  // 29. The music player, when the catalogue has its music part: queues per device over the
  // catalogue, with the TVs the remote control knows, and YouTube Music through the download
  // service when there is one.
  if (s.catalog && s.catalog->MusicEnabled()) {
    s.music_player =
        NewMusicPlayer(in.db->db(), s.catalog, in.bus, s.remote, in.metadata ? in.metadata->downloads : nullptr, log);
  }
  // 30. The installation key is loaded at 11.9, before the federation.

  // 31. The logger's recent-problems collector and run-time level (absent for a logger that
  // is not the platform's).
  s.recent = logging::RecentOf(log);
  s.level = logging::LevelOf(log);
  // 32. Error reports: new error groups of the collector offered to the administrators (or
  // sent, or never), told on the bus at most every 10 minutes.
  if (s.recent) s.error_reports = NewErrorReports(log, in.bus, s.system, cfg);
  // 33.
  s.build = buildinfo::Get();
  // 34. The surface registry of the metadata parts, completed: pages may show the
  // catalogue's images of an item to the person reading them.
  if (in.metadata && in.metadata->surfaces)
    NewSurfaces(*in.metadata->surfaces, s.catalog, in.metadata->downloads, s.identity);
  // 35. The blueprint studio: administrators' drafts of described modules and their images,
  // in a folder of the data directory only the server reads.
  {
    const std::string dir = path::JoinPath(cfg.data_dir, "blueprints");
    TRY(MkdirAll(dir, 0700));
    s.studio = std::make_shared<blueprint::studio::Studio>(
        dir, blueprint::studio::Studio::Options{.declared_client = outbound::New});
  }
  // 36. The guardian's verification request: a disk probe and a checksum pass now, through
  // the queue.
  if (in.jobs) s.guardian_verify = GuardianRequester(in.jobs);
  // 37. The watch-state import, reading its sources through a client of its own (120 s for
  // each exchange, no redirect followed).
  s.migration = migration::NewService(migration::sqlstore::New(in.db->db()), {.http_client = migration::SourceClient()});

  // 38.
  return HTTPFront(ctx, log, in, s, tasks, tasks_ctx);
}

}  // namespace quillmere::app
