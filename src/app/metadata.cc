#include "app/metadata.h"

#include <algorithm>

#include "app/downloads.h"
#include "app/jobs.h"
#include "base/path.h"
#include "catalog/artwork.h"
#include "catalog/match.h"
#include "downloads/bindings.h"
#include "downloads/downloads.h"
#include "library/library.h"
#include "livetv/livetv.h"
#include "metadata/remote/remote.h"
#include "metadata/tmdb/tmdb.h"
#include "base/process.h"
#include "modules/external/module.h"
#include "modules/repo/builtin.h"
#include "modules/repo/repo.h"
#include "modules/service.h"
#include "modules/store/store.h"
#include "modules/sqlstore/sqlstore.h"
#include "modules/subject/subject.h"
#include "playback/doctor.h"
#include "playback/sqlstore/sqlstore.h"
#include "subtitles/subtitles.h"
#include "surfaces/surfaces.h"
#include "screensaver/screensaver.h"
#include "welcome/sqlstore/sqlstore.h"
#include "welcome/welcome.h"

namespace quillmere::app {

namespace {

// Only "provider:tmdb" names a provider: TMDB's client when the module holds one, else the
// provider a metadata module serves in its place.
std::shared_ptr<const metadata::Provider> ProviderOf(const std::shared_ptr<metadata::tmdb::Module>& tmdb,
                                                     const std::shared_ptr<MetadataGraph>& graph,
                                                     std::string_view source) {
  if (source != metadata::kTMDBSource) return nullptr;
  if (tmdb) {
    if (std::shared_ptr<const metadata::Provider> p = tmdb->Provider()) return p;
  }
  return graph ? graph->Get().provider : nullptr;
}

// The surface registry: administrators' choices in the settings table, changes on the bus,
// the modules' pseudonyms of accounts as subjects; whether a module is enabled, its name and
// where it comes from are asked of the module service, which answers no and nothing until it
// exists.
std::shared_ptr<surfaces::Registry> NewSurfaceRegistry(const logging::Logger& log, const MetadataInputs& in,
                                                       const MetadataParts& parts,
                                                       const std::shared_ptr<std::weak_ptr<modules::Service>>& service) {
  surfaces::Options o{
      .store = modules::sqlstore::New(*in.db),
      .enabled = [service](const Context& c, std::string_view module) {
        std::shared_ptr<modules::Service> mods = service->lock();
        return mods != nullptr && SurfacesShown(c, *mods, module);
      },
      .bus = in.bus,
      .log = log.With(logging::String("component", "surfaces")),
      .origin = [service](const Context& c, std::string_view module) -> surfaces::Origin {
        std::shared_ptr<modules::Service> mods = service->lock();
        if (!mods) return {};
        Result<modules::View> v = mods->Get(c, module);
        if (!v) return {};
        surfaces::Origin o{.name = v->name, .source = "official"};
        for (const modules::Notice& n : v->notices) {
          if (n.code == "unofficial") o.source = n.detail;
        }
        return o;
      }};
  if (parts.subjects) {
    o.subject = [keys = parts.subjects](const Context& c, std::string_view module, id::ID account) {
      return keys->Of(c, module, account);
    };
  }
  return surfaces::New(std::move(o));
}

// The unsigned module programs of the development folder, appended to list and kept in
// parts.external. Each runs through the server's own executable as its launcher; a change
// of its state re-checks it in the module service, which exists only after the list is made.
void LoadDevModules(const Context& background, const logging::Logger& log, const MetadataInputs& in,
                    MetadataParts& parts, std::vector<std::shared_ptr<modules::Module>>& list,
                    const std::shared_ptr<std::weak_ptr<modules::Service>>& service,
                    const std::shared_ptr<std::weak_ptr<modules::store::Store>>& store) {
  if (in.modules_dev_dir.empty()) return;
  logging::Logger mlog = log.With(logging::String("component", "modules"));
  Result<std::string> self = OwnExecutable();
  if (!self) {
    mlog.Error("modules: cannot find this program", logging::Err(self.error()));
    return;
  }
  std::vector<std::string> taken;
  for (const std::shared_ptr<modules::Module>& m : list) taken.push_back(m->Manifest().id);
  mlog.Warn("modules: loading unsigned modules for development", logging::String("folder", in.modules_dev_dir));
  modules::external::Options o{
      .data_dir = in.data_dir,
      .launcher = *self,
      .launcher_args = {"module-exec"},
      .development = true,
      .log = mlog,
      .changed = [service, background](const std::string& id) {
        if (std::shared_ptr<modules::Service> mods = service->lock()) mods->Recheck(background, id);
      },
      .forgets = parts.subjects,
      .surfaces = parts.surfaces,
      .sealer = in.box,
      .engines = [store](const std::string& id, int64_t format) -> std::optional<modules::external::Engine> {
        std::shared_ptr<modules::store::Store> st = store->lock();
        return st ? st->Engine(id, format) : std::nullopt;
      }};
  // A described module finds its engine among the folder's own engines (Discover puts them
  // first), then among the official engines the module store has installed, read when asked
  // (the store opens after the development modules).
  modules::external::Discovered found = modules::external::Discover(in.modules_dev_dir, taken, o);
  for (const Error& err : found.errors) mlog.Warn("modules: left out", logging::Err(err));
  // The modules that fetch for the download manager are bound by their id alone; the
  // programs stay in parts.external, which closes them at the stop.
  for (std::shared_ptr<modules::external::Module>& m : found.modules) {
    list.push_back(parts.BindDevelopment(m).module);
    parts.external.push_back(std::move(m));
  }
}

// The running module of an installed program bound to the service it serves, as the store
// drives it: the bound module answers the contract, its close ends it.
class BoundRunner final : public modules::store::Runner, public modules::Noticer {
 public:
  explicit BoundRunner(BoundModule b) : b_(std::move(b)) {}
  Status Check(const Context& ctx) override { return b_.module->Check(ctx); }
  void Configure(const Context& ctx, bool enabled, const modules::Values& settings) override {
    b_.module->Configure(ctx, enabled, settings);
  }
  modules::Manifest Manifest() const override { return b_.module->Manifest(); }
  std::string Unavailable() const override { return b_.module->Unavailable(); }
  std::vector<modules::Notice> Notices() const override {
    if (const auto* n = dynamic_cast<const modules::Noticer*>(b_.module.get())) return n->Notices();
    return {};
  }
  Status Purge(const Context& ctx) override {
    if (auto* p = dynamic_cast<modules::Purger*>(b_.module.get())) return p->Purge(ctx);
    return Ok();
  }
  void Close() override {
    if (b_.close) b_.close();
  }

 private:
  BoundModule b_;
};

// Opens the module store over <data>/modules, keeps it in parts.store and appends the
// installed modules whose ids the list does not hold yet.
void LoadInstalled(const Context& background, const logging::Logger& log, const MetadataInputs& in,
                   MetadataParts& parts, std::vector<std::shared_ptr<modules::Module>>& list,
                   const std::shared_ptr<std::weak_ptr<modules::Service>>& service) {
  logging::Logger mlog = log.With(logging::String("component", "modules"));
  Result<std::string> self = OwnExecutable();
  if (!self) {
    mlog.Error("modules: cannot find this program", logging::Err(self.error()));
    return;
  }
  modules::store::Options o{
      .data_dir = in.data_dir,
      .launcher = *self,
      .launcher_args = {"module-exec"},
      .log = mlog,
      .changed = [service, background](const std::string& id) {
        if (std::shared_ptr<modules::Service> mods = service->lock()) mods->Recheck(background, id);
      },
      // Erasing the debrid module's data forgets the linked account with it.
      .purged = [&parts](const Context& c, const std::string& id) -> Status {
        if (id == kDebridModuleID && parts.downloads) return parts.downloads->ForgetDebrid(c);
        return Ok();
      },
      // Bound by the metadata parts, which outlive the store (closed by CloseExternal).
      .build = parts.Installed(),
      .forgets = parts.subjects,
      .surfaces = parts.surfaces,
      .sealer = in.box};
  // Without a built-in key that parses there is no official source.
  if (Result<modules::repo::PublicKey> key = modules::repo::ParseKey(modules::repo::BuiltinOfficialKeyText()); key) {
    o.official_key = *key;
    o.official_url = std::string(modules::repo::BuiltinOfficialURL());
  }
  Result<std::shared_ptr<modules::store::Store>> store = modules::store::New(std::move(o));
  if (!store) {
    mlog.Error("modules: installed modules left out", logging::Err(store.error()));
    return;
  }
  parts.store = *store;
  std::vector<std::string> taken;
  for (const std::shared_ptr<modules::Module>& m : list) taken.push_back(m->Manifest().id);
  for (std::shared_ptr<modules::Module>& m : parts.store->Load(taken)) list.push_back(std::move(m));
}

}  // namespace

bool SurfacesShown(const Context& ctx, const modules::Service& mods, std::string_view module) {
  if (mods.Enabled(ctx, module)) return true;
  Result<modules::View> v = mods.Get(ctx, module);
  return v && v->state == modules::kStateNeedsSetup;
}

std::shared_ptr<const metadata::Provider> MetadataParts::Provider(std::string_view source) const {
  return ProviderOf(tmdb, graph, source);
}

metadata::Lookup MetadataParts::Lookup() const {
  return [tmdb = tmdb, graph = graph](std::string_view source) { return ProviderOf(tmdb, graph, source); };
}

catalog::Chooser MetadataParts::Choose() const {
  return [tmdb = tmdb, graph = graph, matcher = matcher](const Context& ctx, const id::ID& item, std::string_view kind,
                                          std::string_view provider, std::string_view external_id) -> Status {
    std::shared_ptr<const metadata::Provider> p =
        ProviderOf(tmdb, graph, std::string(metadata::kSourcePrefix) + std::string(provider));
    if (!p || !matcher) return Fail(modules::ErrDisabled());
    return matcher->Apply(ctx, *p, kind, external_id, item);
  };
}

void MetadataParts::CloseExternal() {
  for (const std::shared_ptr<modules::external::Module>& m : external) m->Close();
  if (store) store->Close();
}

bool MetadataParts::SourceEnabled(const Context& ctx) const {
  if (!tmdb || !tmdb->Provider()) return graph && graph->Get().provider != nullptr;
  return mods && mods->Enabled(ctx, metadata::tmdb::kModuleID);
}

MetadataGraph::Current MetadataGraph::Get() const {
  std::shared_lock lock(mu_);
  return current_;
}

std::shared_ptr<const metadata::MusicSource> MetadataGraph::Albums() const {
  std::shared_lock lock(mu_);
  return music_;
}

void MetadataGraph::SetMusic(const void* owner, std::shared_ptr<const metadata::MusicSource> source) {
  std::unique_lock lock(mu_);
  music_owner_ = owner;
  music_ = std::move(source);
}

void Wake::Signal() {
  std::lock_guard lock(mu_);
  pending_ = true;
  cv_.notify_all();
}

bool Wake::Wait(const Context& ctx, Duration d) {
  // Registered before the lock is taken and dropped after it is released: the callback takes
  // the same lock, runs at once on a context that has already ended, and dropping the
  // registration waits for a callback that is running.
  auto reg = ctx.OnDone([this] {
    std::lock_guard l(mu_);
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  auto until = std::chrono::steady_clock::now() + d;
  cv_.wait_until(lock, until, [&] { return pending_ || ctx.Done(); });
  if (ctx.Done() || !pending_) return false;
  pending_ = false;
  return true;
}

std::shared_ptr<const metadata::MusicSource> MetadataParts::MusicSource() const {
  if (brainz) {
    if (std::shared_ptr<const metadata::musicbrainz::Client> c = brainz->Source()) return c;
  }
  return graph ? graph->Albums() : nullptr;
}

void MetadataGraph::Set(const void* owner, std::shared_ptr<const metadata::Provider> provider, bool videos) {
  std::unique_lock lock(mu_);
  owner_ = owner;
  current_ = {.provider = std::move(provider), .videos = videos};
}

void MetadataGraph::Clear(const void* owner) {
  std::unique_lock lock(mu_);
  if (owner_ == owner) {
    owner_ = nullptr;
    current_ = {};
  }
  if (music_owner_ == owner) {
    music_owner_ = nullptr;
    music_ = nullptr;
  }
}

modules::Manifest MetadataModule::Manifest() const { return program_->Manifest(); }
Status MetadataModule::Check(const Context& ctx) { return program_->Check(ctx); }
std::string MetadataModule::Unavailable() const { return program_->Unavailable(); }
std::vector<modules::Notice> MetadataModule::Notices() const { return program_->Notices(); }

void MetadataModule::Configure(const Context& ctx, bool enabled, const modules::Values& settings) {
  program_->Configure(ctx, enabled, settings);
  bool videos = true;
  if (auto it = settings.find("external_videos"); it != settings.end() && it->second.is_boolean())
    videos = it->second.get<bool>();
  if (!enabled) {
    graph_->Clear(this);
  } else if (music_) {
    graph_->SetMusic(this, std::make_shared<metadata::remote::MusicProvider>(modules::external::CallerOf(program_)));
  } else {
    graph_->Set(this, std::make_shared<metadata::remote::Provider>(modules::external::CallerOf(program_)), videos);
  }
  if (changed_) changed_(enabled);
}

Status MetadataModule::Purge(const Context& ctx) {
  TRY(program_->Purge(ctx));
  graph_->Clear(this);
  return Ok();
}

void MetadataModule::Close() {
  program_->Close();
  graph_->Clear(this);
}

namespace {
bool HasRole(const modules::external::Definition& def, std::string_view role) {
  return std::find(def.roles.begin(), def.roles.end(), role) != def.roles.end();
}
}  // namespace

BoundModule MetadataParts::Bind(std::shared_ptr<modules::external::Module> program) const {
  const modules::external::Definition& def = program->definition();
  if (HasRole(def, "metadata")) {
    auto m = std::make_shared<MetadataModule>(program, graph, tmdb_configured);
    return {.module = m, .close = [m] { m->Close(); }};
  }
  if (tv && HasRole(def, "tv")) {
    auto m = std::make_shared<livetv::SourceModule>(program, tv, HasRole(def, "recordings"));
    return {.module = m, .close = [m] { m->Close(); }};
  }
  if (HasRole(def, "music")) {
    auto m = std::make_shared<MetadataModule>(program, graph, brainz_configured, true);
    return {.module = m, .close = [m] { m->Close(); }};
  }
  if (subtitles && (def.id == subtitles::kModuleID || HasRole(def, subtitles::kRole))) {
    auto m = std::make_shared<subtitles::Module>(program, subtitles);
    return {.module = m, .close = [m] { m->Close(); }};
  }
  if (downloads && (def.id == kDebridModuleID || HasRole(def, "debrid"))) {
    auto m = std::make_shared<downloads::DebridModule>(program, downloads);
    return {.module = m, .close = [m] { m->Close(); }};
  }
  if (downloads && (def.id == "client.qbittorrent" || def.id == "client.transmission" || HasRole(def, "transfer"))) {
    auto m = std::make_shared<downloads::ClientModule>(program, downloads);
    return {.module = m, .close = [m] { m->Close(); }};
  }
  if (downloads && HasRole(def, "downloads")) {
    auto m = std::make_shared<downloads::PolicyModule>(program, downloads);
    return {.module = m, .close = [m] { m->Close(); }};
  }
  if (downloads && (def.id == "search.torznab" || HasRole(def, "search"))) {
    auto m = std::make_shared<downloads::SearchModule>(program, downloads);
    return {.module = m, .close = [m] { m->Close(); }};
  }
  return BindDevelopment(std::move(program));
}

namespace {
// The RAR binding also registers, on the program, the calls its module makes to the server.
class ServingProgram final : public downloads::ArchiveProgram {
 public:
  explicit ServingProgram(std::shared_ptr<modules::external::Module> m) : m_(std::move(m)) {}
  Status Call(const Context& ctx, std::string_view method, const nlohmann::json& params,
              protocol::Answer* answer) override {
    return m_->Call(ctx, method, params, answer);
  }
  Status Check(const Context& ctx) override { return m_->Check(ctx); }
  void Close() override { m_->Close(); }
  void Configure(const Context& ctx, bool enabled, const modules::Values& settings) override {
    m_->Configure(ctx, enabled, settings);
  }
  modules::Manifest Manifest() const override { return m_->Manifest(); }
  Status Purge(const Context& ctx) override { return m_->Purge(ctx); }
  std::string Unavailable() const override { return m_->Unavailable(); }
  std::vector<modules::Notice> Notices() const override { return m_->Notices(); }
  void Serve(std::string method, protocol::Handler handler) override { m_->Serve(std::move(method), std::move(handler)); }

 private:
  std::shared_ptr<modules::external::Module> m_;
};
}  // namespace

BoundModule MetadataParts::BindDevelopment(std::shared_ptr<modules::external::Module> program) const {
  const std::string& id = program->definition().id;
  if (downloads && id == kRarModuleID) {
    auto m = std::make_shared<downloads::RarModule>(std::make_shared<ServingProgram>(program), downloads);
    return {.module = m, .close = [m] { m->Close(); }};
  }
  if (downloads && id == kTorrentModuleID) {
    auto m = std::make_shared<downloads::TorrentModule>(program, program->DataDir(), downloads);
    return {.module = m, .close = [m] { m->Close(); }};
  }
  if (downloads && id == kYTMusicModuleID) {
    auto m = std::make_shared<downloads::YTMusicModule>(program, program->DataDir(), downloads);
    return {.module = m, .close = [m] { m->Close(); }};
  }
  return {.module = program, .close = [program] { program->Close(); }};
}

modules::store::BuildFunc MetadataParts::Installed() const {
  return [this](const modules::external::Definition& def, const std::string& bin,
                modules::external::Options eo) -> std::shared_ptr<modules::store::Runner> {
    return std::make_shared<BoundRunner>(Bind(bin, def, std::move(eo)));
  };
}

BoundModule MetadataParts::Bind(std::string folder, modules::external::Definition def,
                                modules::external::Options o) const {
  return Bind(modules::external::New(std::move(folder), std::move(def), std::move(o)));
}

// The rule holds the library and download services weakly: each holds the queue, and a
// cycle would keep them past the stop.
jobs::PrivacyRule JobPrivacy(std::shared_ptr<library::Service> library, std::shared_ptr<downloads::Service> downloads) {
  return [weak = std::weak_ptr(library), weak_downloads = std::weak_ptr(downloads)](
             const Context& ctx, const jobs::Job& job) -> Result<std::optional<id::ID>> {
    if (!job.subject) return std::optional<id::ID>();
    if (job.subject->library_id.empty()) {
      if (job.subject->kind != "download") return std::optional<id::ID>();
      std::shared_ptr<downloads::Service> dl = weak_downloads.lock();
      if (!dl) return std::optional<id::ID>();
      Result<id::ID> d = id::Decode(downloads::kDownloadPrefix, job.subject->id);
      if (!d) return std::optional<id::ID>();
      return dl->PrivateOwner(ctx, *d);
    }
    Result<id::ID> lib = id::Decode(library::kLibraryPrefix, job.subject->library_id);
    if (!lib) return std::optional<id::ID>();
    std::shared_ptr<library::Service> library = weak.lock();
    if (!library) return Fail(Error::New("jobs: the library service has stopped"));
    Result<std::optional<id::ID>> owner = library->OwnerOf(ctx, *lib);
    if (!owner && library::IsCode(owner.error(), "not_found")) return std::optional<id::ID>();
    return owner;
  };
}

updates::Key ReleaseRoot(std::string_view text) {
  Result<modules::repo::PublicKey> k = modules::repo::ParseKey(text);
  if (!k) return {};
  return updates::Key(k->begin(), k->end());
}

std::shared_ptr<updates::Service> NewUpdates(const logging::Logger& log, const MetadataInputs& in) {
  logging::Logger ulog = log.With(logging::String("component", "updates"));
  // 1. The release keys of the build.
  Result<std::vector<updates::Key>> keys = updates::ParseKeys(in.update_build.keys);
  if (!keys) ulog.Warn("updates: keys of this build ignored", logging::Err(keys.error()));
  // 2. The installation kind.
  std::string layout;
  if (in.self_update) {
    if (in.container) {
      layout = "docker";
    } else if (!in.update_build.executable.empty()) {
      layout = updates::LayoutOf(in.update_build.executable);
    } else if (Result<std::string> self = OwnExecutable()) {
      layout = updates::LayoutOf(*self);
    }
  }
  // 3.
  return std::make_shared<updates::Service>(updates::Options{.dir = path::JoinPath(in.data_dir, "updates"),
                                                             .version = in.version,
                                                             .keys = keys ? *keys : std::vector<updates::Key>{},
                                                             .root = ReleaseRoot(in.update_build.root),
                                                             .layout = layout,
                                                             .arch = "amd64",
                                                             .log = ulog,
                                                             .allow_local = in.update_build.local});
}

std::vector<std::shared_ptr<modules::Module>> BuiltinModules(const MetadataParts& parts) {
  std::vector<std::shared_ptr<modules::Module>> list;
  if (parts.tmdb) list.push_back(parts.tmdb);  // 1
  if (parts.downloads) list.push_back(std::make_shared<downloads::Module>(parts.downloads));  // 2
  if (parts.downloads) list.push_back(std::make_shared<downloads::ArchivesModule>(parts.downloads));  // 3
  if (parts.tv) {
    list.push_back(std::make_shared<livetv::FreeboxModule>(parts.tv));  // 4
    list.push_back(std::make_shared<livetv::IPTVModule>(parts.tv));     // 5
  }
  if (parts.brainz) list.push_back(parts.brainz);  // 6
  if (parts.doctor) list.push_back(parts.doctor->Module());  // 7
  if (parts.welcome) list.push_back(std::make_shared<welcome::Module>(parts.welcome));  // 8
  if (parts.screensaver) list.push_back(std::make_shared<screensaver::Module>(parts.screensaver));  // 9
  if (parts.updates_module) list.push_back(parts.updates_module);  // 10
  if (parts.meet) list.push_back(parts.meet);  // 11
  return list;
}

Result<std::shared_ptr<MetadataParts>> NewMetadata(const Context& ctx, const logging::Logger& log,
                                                   MetadataInputs in) {
  auto parts = std::make_shared<MetadataParts>();
  parts->box = in.box;
  parts->tv = in.tv;
  Context background = WithoutCancel(ctx);
  logging::Logger mlog = log.With(logging::String("component", "metadata"));
  if (in.catalog) parts->matcher = std::make_shared<catalog::Matcher>(catalog::Matcher{.store = in.catalog, .log = mlog});
  // 3. The saved-subtitle store under the data folder and the subtitles service over it.
  if (!in.data_dir.empty())
    parts->subtitles = subtitles::NewService(subtitles::NewStore(path::JoinPath(in.data_dir, "subtitles")));
  // 2 and 4. The TMDB module, first of the list; it asks for a full pass once configured,
  // and so does a metadata module standing in for it.
  parts->tmdb_configured = [queue = in.queue, background, mlog](bool configured) {
    if (!configured || !queue) return;
    if (Status s = EnqueueMatchAll(background, *queue); !s)
      mlog.Warn(background, "metadata: enqueue", logging::Err(s.error()));
  };
  // 9. MusicBrainz, whose configuration (or a music module's) wakes the enrichment loop
  // when it leaves a source in place; the signal never waits.
  parts->brainz_configured = [wake = parts->brainz_wake](bool usable) {
    if (usable) wake->Signal();
  };
  parts->brainz = std::make_shared<metadata::musicbrainz::Module>(in.version, parts->brainz_configured,
                                                                   std::move(in.musicbrainz_options));
  parts->tmdb = std::make_shared<metadata::tmdb::Module>(
      metadata::tmdb::Module::Hooks{.new_client = std::move(in.new_tmdb_client), .on_configured = parts->tmdb_configured});
  auto service = std::make_shared<std::weak_ptr<modules::Service>>();
  // 5. The download manager, when there are libraries to download into; a change of the
  // debrid account has the module service check the debrid module again.
  if (in.library) {
    parts->downloads = NewDownloads(ctx, log,
                                    {.db = in.db,
                                     .bus = in.bus,
                                     .queue = in.queue,
                                     .library = in.library,
                                     .box = in.box,
                                     .account_changed = [service](const Context& c) {
                                       if (std::shared_ptr<modules::Service> mods = service->lock())
                                         mods->Recheck(c, kDebridModuleID);
                                     },
                                     .data_dir = in.data_dir,
                                     .ffprobe_path = in.ffprobe_path,
                                     .catalog = in.catalog_store,
                                     .identities = in.identities,
                                     .http = in.download_http});
  }
  // 6. Jobs of a private library, or of a download into one, are shown to their owner alone.
  if (in.library && in.queue) in.queue->SetPrivacy(JobPrivacy(in.library, parts->downloads));
  // 8. The album names of music downloads are confirmed with MusicBrainz while it is on,
  // else with a music module's source; the parts are held weakly, since they hold the
  // download service.
  if (parts->downloads) {
    parts->downloads->UseAlbums([weak = std::weak_ptr(parts)]() -> std::shared_ptr<const metadata::MusicSource> {
      std::shared_ptr<MetadataParts> p = weak.lock();
      return p ? p->MusicSource() : nullptr;
    });
  }
  // 10. The playback doctor over the playback store's health rows.
  parts->doctor = std::make_shared<playback::Doctor>(playback::sqlstore::New(*in.db));
  // 11. The welcome service over its store, with the wall clock.
  parts->welcome = std::make_shared<welcome::Service>(welcome::sqlstore::New(*in.db));
  // 12. The screensaver with only its logger; the api role gives it its sources.
  parts->screensaver =
      std::make_shared<screensaver::Service>(screensaver::Options{.log = log.With(logging::String("component", "screensaver"))});
  // 13. The update service and its module, with the default release address and the
  // official module repository's when the root key parses.
  if (!in.data_dir.empty()) {
    parts->updates = NewUpdates(log, in);
    const bool rooted = ReleaseRoot(in.update_build.root).size() == 32;
    parts->updates_module = std::make_shared<updates::Module>(parts->updates, in.update_build.manifest_url,
                                                              rooted ? in.update_build.modules_url : "");
  }
  // 15. The modules' pseudonyms of accounts over the settings table and the box.
  parts->subjects = modules::subject::NewKeys(modules::sqlstore::New(*in.db), in.box);
  // 16. The download service names accounts to the YouTube Music module by their pseudonym
  // there.
  if (parts->downloads && in.identities) parts->downloads->SetYouTubeWho(YouTubeViewers(in.identities, parts->subjects));
  // 17. The surface registry, before any module program loads: modules offer their surfaces
  // to it. The module service it asks comes at step 19 and is read when asked.
  parts->surfaces = NewSurfaceRegistry(log, in, *parts, service);
  // 18. The development modules join the built-in ones, then the installed modules.
  std::vector<std::shared_ptr<modules::Module>> list = BuiltinModules(*parts);
  auto store = std::make_shared<std::weak_ptr<modules::store::Store>>();
  LoadDevModules(background, log, in, *parts, list, service, store);
  LoadInstalled(background, log, in, *parts, list, service);
  *store = parts->store;
  // 19. The module service over the settings table, the box, the bus and the module list.
  parts->mods = modules::NewService({.store = modules::sqlstore::New(*in.db),
                                     .sealer = in.box,
                                     .bus = in.bus,
                                     .modules = std::move(list),
                                     .go = std::move(in.go),
                                     .log = log});
  *service = parts->mods;
  // 20. The module service becomes the store's catalogue (a module installed while the
  // server was stopped loses the old settings of its id).
  if (parts->store) parts->store->SetCatalog(modules::store::CatalogOf(parts->mods));
  // 21. The TV modules follow the sources: each change of the set re-checks both. The
  // module service is held weakly, since it holds the modules and they the service.
  if (parts->tv) {
    parts->tv->SetSourcesChanged([weak = std::weak_ptr(parts->mods)](const Context& c) {
      if (std::shared_ptr<modules::Service> mods = weak.lock()) {
        mods->Recheck(c, livetv::kFreeboxModuleID);
        mods->Recheck(c, livetv::kIPTVModuleID);
      }
    });
  }
  // 22. The artwork cache, fetching through the provider lookup.
  if (!in.cache_dir.empty())
    parts->cache = std::make_shared<catalog::ArtworkCache>(
        catalog::ArtworkCache{.dir = path::JoinPath(in.cache_dir, "artwork"),
                              .provider = [lookup = parts->Lookup(), fed = parts->federation_artwork](
                                              std::string_view source) -> std::shared_ptr<const metadata::Provider> {
                                if (source == "federation") return fed->load();
                                return lookup(source);
                              }});
  // 23. Every module configured with its stored settings, the enabled ones checked.
  TRY_WRAP(parts->mods->Start(ctx), "modules: %w");
  return parts;
}

}  // namespace quillmere::app
