// The metadata parts of the composition root: everything that hangs on modules, built once
// per run before the roles start: the built-in modules (TMDB, downloads, welcome...) under the one module
// service, the job privacy rule, and the provider lookup the catalogue, the artwork cache,
// people and sagas are given. Not for other packages.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "catalog/curation.h"
#include "jobs/queue.h"
#include "federation/meetmodule.h"
#include "metadata/metadata.h"
#include "metadata/musicbrainz/musicbrainz.h"
#include "modules/external/external.h"
#include "modules/external/module.h"
#include "modules/repo/builtin.h"
#include "modules/service.h"
#include "modules/store/store.h"
#include "platform/logging/logger.h"
#include "updates/build.h"
#include "updates/service.h"

namespace quillmere::jobs {
class Queue;
}
namespace quillmere::events {
class Bus;
}
namespace quillmere::library {
class Service;
}
namespace quillmere::sqlitedb {
class DB;
}
namespace quillmere::secretbox {
class Box;
}
namespace quillmere::welcome {
class Service;
}
namespace quillmere::playback {
class Doctor;
}
namespace quillmere::screensaver {
class Service;
}
namespace quillmere::modules {
class Service;
}
namespace quillmere::modules::subject {
class Keys;
}
namespace quillmere::modules::external {
class Module;
}
namespace quillmere::modules::store {
class Store;
}
namespace quillmere::catalog {
struct ArtworkCache;
struct Matcher;
class MatchStore;
}
namespace quillmere::livetv {
class Service;
}
namespace quillmere::downloads {
class Service;
}
namespace quillmere::outbound {
class Client;
}
namespace quillmere::catalog::sqlstore {
class Store;
}
namespace quillmere::identity {
class Store;
}
namespace quillmere::metadata::tmdb {
class Module;
class Client;
struct Options;
}

namespace quillmere::subtitles {
class Service;
}
namespace quillmere::surfaces {
class Registry;
}


namespace quillmere::app {

// The installed debrid module, whose purge forgets the linked account.
inline constexpr std::string_view kDebridModuleID = "debrid.megadebrid";
// The module programs that fetch for the download manager and leave files in their folders.
inline constexpr std::string_view kTorrentModuleID = "downloads.bittorrent";
inline constexpr std::string_view kYTMusicModuleID = "downloads.ytmusic";
// The module that lists and reads RAR archives for the download manager.
inline constexpr std::string_view kRarModuleID = "downloads.archives.more";

// Which module-served metadata provider is in use: the enabled metadata module configured
// last. Read by the provider lookup on request and job threads.
class MetadataGraph {
 public:
  struct Current {
    std::shared_ptr<const metadata::Provider> provider;  // none: no metadata module enabled
    bool videos = false;                                 // trailers may be taken from it
  };
  Current Get() const;
  // The music source a music module serves; none while no music module is enabled.
  std::shared_ptr<const metadata::MusicSource> Albums() const;
  // The owner's provider becomes the one in use; Clear removes it when owner still holds it.
  void Set(const void* owner, std::shared_ptr<const metadata::Provider> provider, bool videos);
  void SetMusic(const void* owner, std::shared_ptr<const metadata::MusicSource> source);
  void Clear(const void* owner);

 private:
  mutable std::shared_mutex mu_;
  const void* owner_ = nullptr;
  Current current_;
  const void* music_owner_ = nullptr;
  std::shared_ptr<const metadata::MusicSource> music_;
};

// Room for one wake-up of the enrichment loop: Signal never waits, and signals given before
// the loop wakes count once.
class Wake {
 public:
  void Signal();
  // Waits for a signal (true, consumed), d or the end of ctx (false).
  bool Wait(const Context& ctx, Duration d);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool pending_ = false;
};

// An installed module program whose role is metadata: while enabled, a provider over its
// calls is the graph's; after each configuration, changed hears whether it is enabled.
class MetadataModule final : public modules::Module, public modules::Noticer, public modules::Purger {
 public:
  // music: the program serves the music role (the graph's music source) instead.
  MetadataModule(std::shared_ptr<modules::external::Program> program, std::shared_ptr<MetadataGraph> graph,
                 std::function<void(bool)> changed, bool music = false)
      : program_(std::move(program)), graph_(std::move(graph)), changed_(std::move(changed)), music_(music) {}
  modules::Manifest Manifest() const override;
  Status Check(const Context& ctx) override;
  std::string Unavailable() const override;
  std::vector<modules::Notice> Notices() const override;
  // The program first; trailers allowed unless "external_videos" is the boolean false.
  void Configure(const Context& ctx, bool enabled, const modules::Values& settings) override;
  // Purged data detaches it; a failed purge leaves it attached.
  Status Purge(const Context& ctx) override;
  void Close();

 private:
  std::shared_ptr<modules::external::Program> program_;
  std::shared_ptr<MetadataGraph> graph_;
  std::function<void(bool)> changed_;
  bool music_ = false;
};

// A module program bound to the service it serves, and how to end it.
struct BoundModule {
  std::shared_ptr<modules::Module> module;
  std::function<void()> close;
};

struct MetadataParts {
  // The core module metadata.tmdb, first in the built-in module list; holds a client once
  // configured enabled with a key.
  std::shared_ptr<metadata::tmdb::Module> tmdb;
  // The module service over the module list; none until it is built.
  std::shared_ptr<modules::Service> mods;
  // The one secret box of the process, the modules' sealer.
  std::shared_ptr<const secretbox::Box> box;
  // The playback doctor over the playback store's health rows ("playback.doctor"); the
  // playback service feeds and asks the same one.
  std::shared_ptr<playback::Doctor> doctor;
  // The modules' pseudonyms of accounts, over the settings table and the box.
  std::shared_ptr<modules::subject::Keys> subjects;
  // The module programs of the development folder, in the module list after the built-in
  // ones; they run until CloseExternal.
  std::vector<std::shared_ptr<modules::external::Module>> external;
  // The welcome module's service ("welcome", Accueil des proches).
  std::shared_ptr<welcome::Service> welcome;
  // The screensaver's service ("screensaver", Économiseur d’écran); its sources come from
  // the api role.
  std::shared_ptr<screensaver::Service> screensaver;
  // The artwork cache: <cache folder>/artwork, the provider lookup below (with "federation",
  // the pictures of linked titles, once the api role gives it), the 2 GiB cap.
  std::shared_ptr<catalog::ArtworkCache> cache;
  std::shared_ptr<std::atomic<std::shared_ptr<const metadata::Provider>>> federation_artwork =
      std::make_shared<std::atomic<std::shared_ptr<const metadata::Provider>>>();
  // The matcher over the catalogue store (component "metadata", the wall clock); none
  // without a store.
  std::shared_ptr<catalog::Matcher> matcher;
  // The live TV service behind the modules "livetv.freebox" and "livetv.iptv"; none: they
  // are not registered.
  std::shared_ptr<livetv::Service> tv;
  // The subtitles service over <data folder>/subtitles; none without a data folder.
  std::shared_ptr<subtitles::Service> subtitles;
  // The module-served metadata provider in use.
  std::shared_ptr<MetadataGraph> graph = std::make_shared<MetadataGraph>();
  // What the TMDB module calls after each configuration (a full pass when true); a metadata
  // module calls it too.
  std::function<void(bool)> tmdb_configured;
  // The core module metadata.musicbrainz; its configured callback (also a music module's)
  // wakes the enrichment loop through brainz_wake.
  std::shared_ptr<metadata::musicbrainz::Module> brainz;
  std::shared_ptr<Wake> brainz_wake = std::make_shared<Wake>();
  std::function<void(bool)> brainz_configured;
  // The music source of the enrichment: MusicBrainz's client while its module is enabled,
  // else the source of an enabled music module, else none.
  std::shared_ptr<const metadata::MusicSource> MusicSource() const;

  // Binds one installed module program (made from its folder, definition and options) to
  // the service it serves, the first matching rule winning: role "metadata" becomes a
  // metadata module; role "music" a music module; id "subtitles.opensubtitles" or role
  // "subtitles" the subtitles module (when the service exists); with the download manager,
  // id "debrid.megadebrid" or role "debrid" its debrid provider, ids "client.qbittorrent" and
  // "client.transmission" or role "transfer" a torrent client, role "downloads" its route
  // policy, id "search.torznab" or role "search" its index search, and the ids of the
  // BitTorrent, RAR and YouTube Music modules their own bindings; anything else stays the
  // plain program.
  BoundModule Bind(std::string folder, modules::external::Definition def, modules::external::Options o) const;
  // The same for a program already made.
  BoundModule Bind(std::shared_ptr<modules::external::Module> program) const;
  // A development module program bound by its id alone (the BitTorrent, RAR and YouTube
  // Music modules, with the download manager); any other stays the plain program.
  BoundModule BindDevelopment(std::shared_ptr<modules::external::Module> program) const;
  // The binding function of the module store (its build option): each installed program
  // bound by Bind and driven by the store as one of its running modules. The parts must
  // outlive the store.
  modules::store::BuildFunc Installed() const;
  // The download manager behind the module "downloads"; none without a library service.
  std::shared_ptr<downloads::Service> downloads;

  // The provider of a source name: "provider:tmdb" is the TMDB module's client when it has
  // one, else the module-served provider in use; every other name has none.
  std::shared_ptr<const metadata::Provider> Provider(std::string_view source) const;
  // The same as a function, for the services that take the lookup.
  metadata::Lookup Lookup() const;
  // The review's chooser: applies the provider's work an administrator chose to an item
  // through the matcher; only "tmdb" names a provider, and a provider not in place (or no
  // matcher) answers the module error "module_disabled".
  catalog::Chooser Choose() const;
  // The module store over <data>/modules: the installed modules, in the module list after
  // the development ones; none when it could not be opened.
  std::shared_ptr<modules::store::Store> store;
  // The surface registry, made before any module program loads: the development and
  // installed modules offer their surfaces to it while they are enabled.
  std::shared_ptr<surfaces::Registry> surfaces;
  // The update service over <data folder>/updates and its core module "system.updates"
  // (tenth in the list); none without a data folder.
  std::shared_ptr<updates::Service> updates;
  std::shared_ptr<updates::Module> updates_module;
  // The meeting point's module, eleventh in the list.
  std::shared_ptr<federation::MeetModule> meet = std::make_shared<federation::MeetModule>();

  // Stops every module program of external, in order, then the installed ones (once, when
  // the run ends).
  void CloseExternal();
  // Whether matching may use the provider: with a TMDB client, whether the module service
  // reports metadata.tmdb "enabled" (not when its check failed); without one, whether a
  // module-served provider is in use.
  bool SourceEnabled(const Context& ctx) const;
};

// Whether the apps see a module's surfaces: while it is enabled, and while it waits for a
// setting, which its check may ask to be made on its own page (a box paired there).
bool SurfacesShown(const Context& ctx, const modules::Service& mods, std::string_view module);

// The update settings of the build, and where the running program lies; tests give their own.
struct UpdateBuild {
  std::string keys = std::string(updates::BuiltinReleaseKeys());  // ParseKeys list
  bool local = updates::BuiltinLocalUpdates();
  std::string manifest_url = std::string(updates::BuiltinManifestURL());
  std::string root = std::string(modules::repo::BuiltinOfficialKeyText());  // "ed25519:..."
  std::string modules_url = std::string(modules::repo::BuiltinOfficialURL());
  std::string executable;  // empty: the running program
};

// What the metadata parts are built from.
struct MetadataInputs {
  sqlitedb::DB* db = nullptr;                   // the coordinator database
  std::shared_ptr<events::Bus> bus;             // module changes are published there
  std::shared_ptr<jobs::Queue> queue;
  std::shared_ptr<library::Service> library;    // may be absent: no job privacy rule
  std::shared_ptr<const secretbox::Box> box;    // the one box of the process
  modules::Spawner go;                          // runs the modules' background checks
  std::string cache_dir;                        // the configured cache folder; empty: no artwork cache
  // Builds the TMDB client from the module's settings; none: the real client. Tests point
  // it at a fake TMDB.
  std::function<std::shared_ptr<metadata::tmdb::Client>(metadata::tmdb::Options)> new_tmdb_client;
  // The catalogue store the matcher writes through; none: no matcher.
  std::shared_ptr<const catalog::MatchStore> catalog;
  // The data directory (module programs keep their data under it) and the development
  // folder of modules (empty: none is loaded).
  std::string data_dir;
  std::string modules_dev_dir;
  // The live TV service; none: no TV modules.
  std::shared_ptr<livetv::Service> tv;
  // What the download manager reads: the catalogue store itself (the work a download
  // became), the accounts and policies, and the configured ffprobe (empty: none).
  std::shared_ptr<const catalog::sqlstore::Store> catalog_store;
  std::shared_ptr<identity::Store> identities;
  std::string ffprobe_path;
  // The transfer client of downloads; none: the service's own (public addresses only).
  // Tests give one that reaches their loopback servers.
  std::shared_ptr<outbound::Client> download_http;
  // The server's version, in MusicBrainz's User-Agent.
  std::string version;
  // Adjusts the MusicBrainz client's options (tests point it at their stubs); none: as is.
  std::function<metadata::musicbrainz::Options(metadata::musicbrainz::Options)> musicbrainz_options;
  // Self-update: the configuration's switches and the build's settings.
  bool self_update = false;
  bool container = false;
  UpdateBuild update_build;
};

// The project's root key of the build (also the official module repository's anchor); empty
// when the text does not parse.
updates::Key ReleaseRoot(std::string_view text);
// The update service: the build's keys (none, with the warning "updates: keys of this build
// ignored", when the list is malformed), the root key, and the layout: empty with self-update
// off, "docker" in a container, else the kind whose program is the running one.
std::shared_ptr<updates::Service> NewUpdates(const logging::Logger& log, const MetadataInputs& in);

// Builds the metadata parts and starts the module service ("modules: %w" when it cannot).
// With a development folder, its module programs join the list after the built-in modules
// (each folder left out is logged "modules: left out", and nothing stops the run).
// The TMDB module asks for a full metadata pass each time it is configured with a client
// (metadata.match_all, on a context that keeps ctx's values but not its cancellation; a
// failure is logged "metadata: enqueue").
Result<std::shared_ptr<MetadataParts>> NewMetadata(const Context& ctx, const logging::Logger& log,
                                                   MetadataInputs in);

// The built-in modules in the order of the module list (which later kinds of modules may
// not take the ids of). A module joins at its place as its service comes:
//   1 metadata.tmdb, 2 downloads, 3 downloads.archives, 4 livetv.freebox, 5 livetv.iptv,
//   6 metadata.musicbrainz, 7 playback.doctor, 8 welcome, 9 screensaver, 10 system.updates,
//   11 system.meet.
std::vector<std::shared_ptr<modules::Module>> BuiltinModules(const MetadataParts& parts);

// The ids of the core modules that are metadata sources, in the order the administrator's
// metadata-source list shows them.
inline const std::vector<std::string>& MetadataSources() {
  static const std::vector<std::string> ids = {"metadata.tmdb", "metadata.musicbrainz"};
  return ids;
}

// Which account alone may see a job: the owner of the private library its subject names
// (none for a shared or unknown library, or an id that does not decode), or, for a
// download, the owner of a download into a private library.
jobs::PrivacyRule JobPrivacy(std::shared_ptr<library::Service> library,
                             std::shared_ptr<downloads::Service> downloads = nullptr);

}  // namespace quillmere::app
