// The module store: the modules an administrator installed from signed sources or from
// files, kept under <data>/modules with one state file (.store/state.json). At start the
// store finishes or undoes the operations a crash interrupted, builds one running module
// per installed id and hands them to the module catalogue; before every start of a
// module's program it checks that the version's files and signed documents still hold.
//
//   auto st = TRY(store::New({.data_dir = cfg.data_dir, .launcher = self, ...}));
//   for (auto& m : st->Load(taken_ids)) list.push_back(m);   // joins the module service
//   st->SetCatalog(catalog);                                  // once the service exists
//   ...
//   st->Close();                                              // at the end of the run
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/result.h"
#include "base/time.h"
#include "modules/external/external.h"
#include "modules/external/module.h"
#include "modules/modules.h"
#include "modules/repo/repo.h"
#include "platform/logging/logger.h"
#include "platform/outbound/outbound.h"

namespace quillmere::secretbox {
class Box;
}

namespace quillmere::modules::store {

// The errors of the store (coded: the HTTP edge answers them with their code and status).
extern const quillmere::Error kErrBusy;             // module_store_busy 409
extern const quillmere::Error kErrSourceInvalid;    // validation_failed 422
extern const quillmere::Error kErrTooManySources;   // module_too_many_sources 409
extern const quillmere::Error kErrSourceNotFound;   // not_found 404

// The most sources an administrator may add.
inline constexpr size_t kMaxSources = 16;
// The source of an unsigned module file, and its name.
inline constexpr std::string_view kSourceFile = "file";
inline constexpr std::string_view kSourceFileName = "Fichier sans signature";
inline constexpr std::string_view kSourceOfficial = "official";

// Reasons shown to administrators for a module that cannot be used.
inline constexpr std::string_view kReasonInterrupted =
    "une opération interrompue n'a pas pu être reprise : voir le journal du serveur";
inline constexpr std::string_view kReasonGone = "ce module n'est plus installé";
inline constexpr std::string_view kReasonRevoked = "la clé qui a signé cette version a été révoquée";
inline constexpr std::string_view kReasonSignature = "la signature de ce module n'est plus valable";
inline constexpr std::string_view kReasonChanged =
    "les fichiers du module ont changé depuis son installation : installez-le de nouveau";

// One version of an installed module.
struct Version {
  std::string dir;   // relative to the module's folder: "versions/<sequence>-<name>"
  std::string text;  // the manifest's version
  uint64_t sequence = 0;  // 0 for an unsigned file
  std::string tree;       // TreeDigest of its files
  std::string release;    // the release envelope it was installed with (bytes); empty when unsigned
  std::string root;       // the source's root document it was installed with (bytes)
};

// One installed module.
struct Install {
  std::string id;
  std::string source;       // "official", an added source's id, or "file"
  std::string source_name;  // at install time
  std::string key;          // the source's key text at install time; empty for official and file
  Version current;
  std::optional<Version> previous;  // kept for a rollback
  std::optional<Version> pending;   // an update whose switch was not saved yet
  bool rolling_back = false;
  bool fresh = false;  // installed while no catalogue was attached: old settings to clear
};

// A source an administrator added.
struct Source {
  std::string id;          // "src_" + KeyID of its key
  std::string name;        // 1 to 80 bytes
  std::string url;         // https, no trailing slash
  std::string public_key;  // "ed25519:" + base64
};

// An audit event waiting for the audit log.
struct Event {
  std::string action;       // "module.installed", "module.revoked", "module.recovered"
  nlohmann::json details;   // texts and booleans: module, source, official, version, ...
};

// The content of state.json.
struct State {
  std::optional<std::vector<Source>> sources;  // null until a source was ever added
  std::map<std::string, Install> installed;
  std::map<std::string, std::string> roots;  // source -> root document (bytes)
  std::map<std::string, uint64_t> root_versions;
  std::map<std::string, uint64_t> indexes;
  std::map<std::string, uint64_t> sequences;  // "source/id"
  std::map<std::string, std::string> index_keys;
  std::map<std::string, std::string> sequence_keys;
  std::map<std::string, std::map<std::string, uint64_t>> sequences_by_key;
  std::map<std::string, std::vector<std::string>> revoked;  // source -> revoked key ids
  std::vector<Event> events;
  std::map<std::string, uint64_t> auto_failed;

  // The file's text: two-space indent, keys in the file's order, maps in key order.
  std::string Encode() const;
};
// Decodes a state file over an empty state ("modules state: ..." on a bad file).
Result<State> DecodeState(std::string_view text);

// A running installed version, as the catalogue drives it.
class Runner : public modules::Module {
 public:
  virtual Status Purge(const Context& ctx) = 0;
  virtual void Close() = 0;
};

// The module catalogue as the store uses it.
class Catalog {
 public:
  virtual ~Catalog() = default;
  virtual Status ClearSettings(const Context& ctx, std::string_view id) = 0;
  virtual bool Has(std::string_view id) const = 0;
  virtual Status Swap(const Context& ctx, std::shared_ptr<modules::Module> module) = 0;
};

// Makes the running module of an installed version from its manifest, its bin folder and
// the module options.
using BuildFunc = std::function<std::shared_ptr<Runner>(const external::Definition& def, const std::string& bin_dir,
                                                        external::Options o)>;
// The runner of a module program (the default of BuildFunc).
std::shared_ptr<Runner> ProgramRunner(std::shared_ptr<external::Module> program);

struct Options {
  std::string data_dir;                     // the modules folder is its "modules"
  std::string launcher;                     // the launcher executable (the server's own)
  std::vector<std::string> launcher_args;   // "module-exec"
  std::string official_url;                 // empty: no official source
  std::optional<repo::PublicKey> official_key;  // none: no official source
  logging::Logger log;
  std::function<void(const std::string& id)> changed;
  std::function<Status(const Context& ctx, const std::string& id)> purged;
  std::optional<outbound::Client> client;   // repository reads
  BuildFunc build;                          // default: a plain module program
  std::function<Time()> now;                // default: the wall clock
  std::string platform;                     // default "linux/amd64"
  std::shared_ptr<Forgets> forgets;
  std::shared_ptr<const secretbox::Box> sealer;
  // Told of each file-system step of a state save ("rename", then "sync" of the folder);
  // tests watch the order through it.
  std::function<void(std::string_view step, const std::string& path)> trace;
};

// One installed described module, for the studio.
struct Described {
  std::string id, name, description;
  std::string dir;  // the full path of its current version folder
};

class Store : public std::enable_shared_from_this<Store> {
 public:
  explicit Store(Options o);
  ~Store();

  // The installed modules whose ids are not taken, in id order; interrupted operations are
  // finished or undone first (also for a taken id). Never fails: a module that cannot be
  // recovered or read is a placeholder that reports why.
  std::vector<std::shared_ptr<modules::Module>> Load(const std::vector<std::string>& taken);
  // Attaches the catalogue (before other threads use the store) and clears the old settings
  // of modules installed while the server was stopped.
  void SetCatalog(std::shared_ptr<Catalog> catalog);
  // Stops every running installed module.
  void Close();

  Result<Source> AddSource(std::string_view name, std::string_view url, std::string_view key_text);
  Status RemoveSource(std::string_view id);
  std::vector<Source> Sources() const;
  // The waiting audit events, taken out of the state; PutBackEvents returns those the
  // writer could not record, ahead of any recorded meanwhile.
  std::vector<Event> DrainEvents();
  void PutBackEvents(std::vector<Event> events);
  std::vector<Described> DescribedModules() const;
  // The installed engine of an id reading a graph format (the engine lookup of described
  // modules); none so far.
  std::optional<external::Engine> Engine(const std::string& id, int64_t format) const;

  // The file check run before every start of a version's program: the French reason when
  // the stored documents no longer verify or the files changed.
  Status VerifyFiles(const std::string& id, const Version& v);
  // A copy of the state, for tests and the administration pages.
  State Snapshot() const;
  const std::string& Dir() const { return dir_; }

 private:
  friend Result<std::shared_ptr<Store>> New(Options o);
  friend class InstalledModule;

  Status ReadState();
  Status SaveState();  // store lock held
  std::shared_ptr<modules::Module> Wrap(const std::string& id, std::shared_ptr<Runner> r);
  std::shared_ptr<Runner> Build(const Install& rec, const Version& v);  // store lock held
  bool RecoverInterrupted(Install& rec);
  bool RecoverPending(Install& rec);
  Status FinishRollback(Install& rec);
  Result<std::string> SignedTree(const Install& rec, const Version& v) const;
  Result<repo::PublicKey> Anchor(const Install& rec) const;
  void AddEvent(std::string action, const Install& rec, std::initializer_list<std::pair<const char*, nlohmann::json>> more);
  std::string ModuleDir(std::string_view id) const;
  Status PurgeInstalled(const Context& ctx, const std::string& id, const std::shared_ptr<Runner>& runner);
  modules::Installation InstallationOf(const std::string& id) const;

  Options o_;
  std::string dir_;
  std::shared_ptr<Catalog> catalog_;
  std::mutex op_;  // operations: only ever tried without waiting
  mutable std::mutex mu_;
  State st_;
  std::map<std::string, std::shared_ptr<Runner>> running_;
  // Why the last file check of a module failed; the module reports it as unavailable until
  // a check passes or a new version is built.
  std::map<std::string, std::string> files_;
};

// Records one audit event as an action of the server itself on a module.
using RecordFunc = std::function<Status(const Context& ctx, std::string_view action, const nlohmann::json& details)>;
// Moves the store's waiting events into the audit log, in order; at the first failure that
// event and those after it go back to the store, ahead of newer ones.
Status WriteModuleEvents(const Context& ctx, Store& store, const RecordFunc& record);

// Makes the store over <data_dir>/modules and reads its state; creates no folder.
Result<std::shared_ptr<Store>> New(Options o);

// The digest of what a module may do: its capabilities, requires, roles and surfaces'
// places, and nothing else (name, description, version, settings and icons leave it as it
// is). 64 lower-case hexadecimal characters.
std::string CapabilityDigest(const external::Definition& def);
// The manifest of a module folder.
Result<external::Definition> ReadDefinition(const std::string& folder);
// 16 lower-case hexadecimal characters from 8 secure random bytes.
std::string RandomName();
// Moves source into the place of destination (the old destination removed first) and
// flushes the parent folder.
Status ReplaceDir(const std::string& destination, const std::string& source);

}  // namespace quillmere::modules::store
