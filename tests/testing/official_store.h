// Installed modules in the test process, as serve runs them: the module store over a data
// folder of the test, with a key the test made as its official key (the builds' own
// official key stays empty; this one reaches the store here only), the server's binding
// function building each installed program, and the module catalogue over a migrated
// database driving them through the real launcher and supervisor.
//
//   testing::OfficialStore st(dir);
//   ASSERT_TRUE(st.InstallEngine(engine_folder));   // official, from a bundle signed with the key
//   ASSERT_TRUE(st.InstallFile(module_folder));     // an unsigned file, the risk accepted
//   auto view = st.Update("x.demo", true, {{"url", "\"https://…\""}});
//
// Set downloads (and Open again) to bind the installed modules of the download roles to a
// download manager of the test: its module "downloads" then leads the module list, to be
// switched on as the modules that require it expect.
//
// A test that includes it links qm_app, qm_modules_sqlstore, qm_sqlitedb_migrations and
// qm_modules_repo, and needs the quillmere program built (module-exec).
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "app/metadata.h"
#include "base/random.h"
#include "downloads/downloads.h"
#include "modules/repo/repo.h"
#include "modules/service.h"
#include "modules/sqlstore/sqlstore.h"
#include "modules/store/store.h"
#include "modules/subject/subject.h"
#include "platform/outbound/outbound.h"
#include "platform/secretbox/secretbox.h"
#include "subtitles/subtitles.h"
#include "surfaces/surfaces.h"
#include "testing/migrated_db.h"
#include "testing/signer.h"
#include "testing/tempdir.h"

namespace quillmere::testing {

class OfficialStore {
 public:
  // The store over dir's "data" folder, opened at once; with_official false makes a store
  // without an official source.
  explicit OfficialStore(const TempDir& dir, bool with_official = true)
      : dir_(dir), key_(dir, "official"), with_official_(with_official) {
    db_ = OpenMigrated(ctx_, dir.Join("quillmere.db"));
    settings_ = modules::sqlstore::New(*db_);
    std::vector<uint8_t> k(32);
    if (!RandomBytes(k)) std::abort();
    box_ = secretbox::Box::New(k).value();
    // As serve makes it: the pages of enabled modules, each person under the module's
    // pseudonym of the account.
    surfaces = surfaces::New(
        {.store = settings_,
         .enabled = [this](const Context& c, std::string_view m) { return service && app::SurfacesShown(c, *service, m); },
         .subject = [keys = modules::subject::NewKeys(settings_, box_)](const Context& c, std::string_view m,
                                                                         id::ID account) {
           return keys->Of(c, m, account);
         }});
    Open();
  }
  ~OfficialStore() { Close(); }
  OfficialStore(const OfficialStore&) = delete;
  OfficialStore& operator=(const OfficialStore&) = delete;

  // Opens the store again, as a start of the server does: Load builds every installed
  // module with the binding function (a described one with the engine the store's lookup
  // finds) and the module catalogue runs them.
  void Open() {
    Close();
    parts_ = std::make_unique<app::MetadataParts>();
    parts_->box = box_;
    parts_->tv = tv;
    parts_->downloads = downloads;
    parts_->subtitles = subtitles;
    parts_->surfaces = surfaces;
    modules::store::BuildFunc bind = parts_->Installed();
    modules::store::Options o{.data_dir = dir_.Join("data"),
                              .launcher = QM_BINARY_DIR "/quillmere",
                              .launcher_args = {"module-exec"},
                              .changed = [this](const std::string& id) {
                                if (service) service->Recheck(ctx_, id);
                              },
                              .build = [this, bind](const modules::external::Definition& def, const std::string& bin,
                                                    modules::external::Options eo) {
                                if (auto it = fetch_clients.find(def.id); it != fetch_clients.end())
                                  eo.fetch_client = it->second;
                                return bind(def, bin, std::move(eo));
                              },
                              .surfaces = surfaces,
                              .sealer = box_};
    if (with_official_) o.official_key = key_.key();
    store = modules::store::New(std::move(o)).value();
    std::vector<std::shared_ptr<modules::Module>> list;
    if (downloads) list.push_back(std::make_shared<downloads::Module>(downloads));
    for (std::shared_ptr<modules::Module>& m : store->Load({})) list.push_back(std::move(m));
    service = modules::NewService({.store = settings_,
                                   .sealer = box_,
                                   .modules = std::move(list),
                                   // Checks run at once: the test sees their outcome.
                                   .go = [](const Context& c, std::string, std::function<void(const Context&)> work) {
                                     work(c);
                                   }});
    EXPECT_TRUE(service->Start(ctx_));
    store->SetCatalog(modules::store::CatalogOf(service));
  }
  // Stops every installed module.
  void Close() {
    if (store) store->Close();
    store.reset();
    service.reset();
    parts_.reset();
  }

  // Installs the engine module (or any module of the official repository) laid out in folder
  // as official: its archive in a bundle whose root and release the test's official key
  // signs (sequence seq).
  Status InstallEngine(const std::string& folder, uint64_t seq = 1) {
    const std::string archive = Pack(folder);
    const std::string manifest = ReadWholeFile(folder + "/manifest.json");
    nlohmann::ordered_json def = nlohmann::ordered_json::parse(manifest);
    const std::string root = key_.Envelope(
        "root", {{"version", 1}, {"release_keys", {key_.text()}}, {"index_keys", {key_.text()}}});
    const std::string release = key_.Envelope(
        "release", {{"id", def["id"]},
                    {"sequence", seq},
                    {"version", def["version"]},
                    {"definition", def},
                    {"platforms",
                     {{"linux/amd64",
                       {{"size", archive.size()},
                        {"sha256", modules::repo::Sha256Hex(archive)},
                        {"tree", modules::repo::TreeDigest(folder).value()}}}}}});
    const std::string b = dir_.Join("bundle-" + std::to_string(seq));
    std::filesystem::create_directories(b);
    std::ofstream(b + "/root.json", std::ios::binary) << root;
    std::ofstream(b + "/release.json", std::ios::binary) << release;
    std::ofstream(b + "/module.tar.gz", std::ios::binary) << archive;
    const std::string file = b + ".qmm";
    if (std::system(("tar -cf " + file + " -C " + b + " root.json release.json module.tar.gz").c_str()) != 0)
      return Fail(Error::New("tar failed"));
    std::ifstream in(file, std::ios::binary);
    return Stage(in);
  }
  // Installs the module laid out in folder from its file (an unsigned archive): the offer's
  // digest, the risk accepted.
  Status InstallFile(const std::string& folder) {
    std::istringstream in(Pack(folder));
    return Stage(in);
  }

  // The module catalogue's view of a module; Update switches and sets it as an
  // administrator does (settings: key -> raw JSON text).
  Result<modules::View> View(const std::string& id) { return service->Get(ctx_, id); }
  Result<modules::View> Update(const std::string& id, std::optional<bool> enabled,
                               const std::map<std::string, std::string>& settings = {}) {
    return service->Update(ctx_, id, enabled, settings, std::nullopt);
  }
  // The server's parts the installed modules are bound to (the music source of an enabled
  // music module, the module-served metadata provider...).
  const app::MetadataParts& parts() const { return *parts_; }
  // The data folder of an installed module.
  std::string DataOf(const std::string& id) const { return dir_.Join("data/modules/" + id + "/data"); }

  std::shared_ptr<modules::store::Store> store;
  std::shared_ptr<modules::Service> service;
  // The live TV service the binding hands TV modules to (none: they stay plain programs);
  // set it, then Open again.
  std::shared_ptr<livetv::Service> tv;
  // The download manager the binding hands modules of the roles debrid, transfer and search
  // to (none: they stay plain programs); set it, then Open again.
  std::shared_ptr<downloads::Service> downloads;
  // The outbound client every fetch of a module goes through, by module id (a fake of a
  // fixed public host); set it before the module is built.
  std::map<std::string, outbound::Client> fetch_clients;
  // The subtitles service the binding hands subtitles modules to, the same way.
  std::shared_ptr<subtitles::Service> subtitles;
  // The surface registry the installed modules offer their pages to while enabled, as the
  // surface routes read it.
  std::shared_ptr<surfaces::Registry> surfaces;

 private:
  std::string Pack(const std::string& folder) {
    std::ostringstream out;
    EXPECT_TRUE(modules::repo::Pack(folder, out).has_value());
    return out.str();
  }
  Status Stage(std::istream& in) {
    modules::store::Offer offer = TRY(store->StageFile(in));
    return store->InstallFile(ctx_, offer.token, offer.capabilities_digest, true);
  }

  Context ctx_;
  const TempDir& dir_;
  Signer key_;
  bool with_official_;
  std::unique_ptr<sqlitedb::DB> db_;
  std::shared_ptr<modules::sqlstore::Store> settings_;
  std::shared_ptr<const secretbox::Box> box_;
  std::unique_ptr<app::MetadataParts> parts_;
};

}  // namespace quillmere::testing
