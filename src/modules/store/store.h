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

#include <istream>

#include "base/context.h"
#include "base/result.h"
#include "base/time.h"
#include "modules/external/external.h"
#include "modules/external/module.h"
#include "modules/modules.h"
#include "modules/service.h"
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

extern const quillmere::Error kErrNoPlatform;        // module_no_platform 422
extern const quillmere::Error kErrCapabilitiesChanged;  // module_capabilities_changed 409
extern const quillmere::Error kErrRiskNotAccepted;   // module_risk_not_accepted 428
extern const quillmere::Error kErrIDTaken;           // module_id_taken 409
extern const quillmere::Error kErrOtherSource;       // module_other_source 409
extern const quillmere::Error kErrDowngrade;         // module_downgrade 409
extern const quillmere::Error kErrUseAdministration; // module_use_administration 409
extern const quillmere::Error kErrNoPrevious;        // module_no_previous 409
extern const quillmere::Error kErrDataTooLarge;      // module_data_too_large 409
extern const quillmere::Error kErrUnreachable;       // module_repository_unreachable 502
extern const quillmere::Error kErrNotInstalled;      // not_found 404 "this module is not installed"
extern const quillmere::Error kErrUnknownKey;        // module_unknown_key 422
extern const quillmere::Error kErrNotStaged;         // not_found 404 "this file is no longer waiting..."

// A refusal of a module's files or documents: code "module_refused" (422) with the cause's
// text as its message; the cause stays found with Is through it.
quillmere::Error Refused(const quillmere::Error& cause);
quillmere::Error Refused(std::string message);

// The details of an update that failed its check and was undone; the error that carries it
// has the code "module_update_rolled_back" (409) and the message "update failed its check: "
// followed by the reason. Found with As<RolledBack>.
class RolledBack final : public ErrorValue {
 public:
  RolledBack(std::string version, std::string reason) : version(std::move(version)), reason(std::move(reason)) {}
  std::string Message() const override { return "update failed its check: " + reason; }
  std::string_view TypeName() const override { return "store.RolledBack"; }
  std::string version, reason;
};
quillmere::Error NewRolledBack(std::string version, std::string reason);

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

// One line of what an offered module may reach.
struct UseView {
  std::string host;
  bool raw = false;
  std::string why;
  std::vector<std::string> receives;
  nlohmann::ordered_json ToJSON() const;
};
struct SurfaceUse {
  std::string name, placement, audience;
};

// A module a source (or a staged file) offers, as the administrator sees it.
struct Offer {
  std::string source, source_name;
  bool official = false;
  std::string id, name, description, category, version;
  uint64_t sequence = 0;
  int64_t size = 0;
  std::vector<UseView> network;
  bool storage = false;
  int64_t timer_min = 0;
  std::vector<std::string> roles;
  std::vector<SurfaceUse> surfaces;
  std::string capabilities_digest;
  std::vector<std::string> added_capabilities;
  std::string installed_version;
  bool update = false;
  std::string token;
  nlohmann::ordered_json ToJSON() const;
};

struct SourceView {
  std::string id, name, url, public_key;
  bool official = false;
  std::string error;
  nlohmann::ordered_json ToJSON() const;
};

struct Confinement {
  bool files = false;
  std::string reason;
};

// The administrator's module-store page.
struct Overview {
  Confinement confinement;
  std::vector<SourceView> sources;
  std::vector<Offer> offers;
  std::optional<Time> checked_at;
  nlohmann::ordered_json ToJSON() const;
};

// A source as the store reads it: the official one or an added one.
struct SourceInfo {
  std::string id, name, url;
  std::string key;  // the key text; empty for the official source
  repo::PublicKey anchor{};
};

// One module a source offers, with the documents that sign it.
struct OfferItem {
  external::Definition def;
  uint64_t seq = 0;
  int64_t size = 0;
  std::string sha, tree;
  std::string release_doc, root_doc;
};

// What the last read of a source gave.
struct OfferSet {
  std::vector<OfferItem> items;
  std::string err;
};

// A module unpacked and verified in the staging folder, waiting to be placed.
struct Staged {
  std::string dir;
  external::Definition def;
  std::string source, name, key;
  uint64_t seq = 0;
  std::string tree, release, root;
  Time at;
  std::optional<repo::Root> root_obj;
  bool official = false;
  uint64_t order = 0;  // staged after the files of lower order
};

// What the first version may do that the installed one could not ("api.example.org",
// "network.raw", "role:metadata", "surface:page", "storage", "timer", ...).
std::vector<std::string> AddedCapabilities(const external::Definition& old_def, const external::Definition& new_def);
// What a manifest may reach, one line per use.
std::vector<UseView> Uses(const external::Definition& def);
// "x." ids come only from outside the official repository, other ids only from it.
Status CheckID(std::string_view id, std::string_view source);
// A release and its manifest agree on id and version, and the id fits the source.
Status CheckRelease(const repo::Release& rel, std::string_view source, const external::Definition& def);

// What the update settings allow before each automatic pass: reading the sources, and
// installing eligible updates now.
struct AutoPolicy {
  bool check = false;
  bool install = false;
};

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

// The module service as the store's catalogue, held weakly (the service holds the installed
// modules, which hold the store); once the service is gone it does nothing.
std::shared_ptr<Catalog> CatalogOf(std::weak_ptr<modules::Service> service);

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
  std::shared_ptr<surfaces::Host> surfaces;  // where installed modules offer their surfaces
  std::shared_ptr<const secretbox::Box> sealer;
  // Told of each file-system step of a state save ("rename", then "sync" of the folder);
  // tests watch the order through it.
  std::function<void(std::string_view step, const std::string& path)> trace;
  // Told of each step of an install, update, back-out or rollback as it is passed (tests
  // stop the store there to see what a crash leaves).
  std::function<void(std::string_view step)> step;
  // The free bytes of a filesystem (default storage::FreeBytes).
  std::function<std::optional<uint64_t>(std::string_view path)> free_bytes;
  // Whether module files can be confined here (default sandbox::Current).
  std::function<std::pair<bool, std::string>()> confinement;
  // Waits for the next tick of automatic updates (default: one hour); false when the
  // context ended first.
  std::function<bool(const Context& ctx)> tick;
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
  // The sources, offers and check time as they stand, without reading anything.
  store::Overview Overview() const;
  // Reads every source now ("module_store_busy" while another operation runs).
  Result<store::Overview> Check(const Context& ctx);
  // Installs or updates a module from a source's current offer, exactly the sequence and
  // capabilities shown to the administrator.
  Status Install(const Context& ctx, const std::string& source, const std::string& id, uint64_t sequence,
                 bool accept_risk, const std::string& digest);
  // Goes back to the version before the last update, with its data.
  Status Rollback(const Context& ctx, const std::string& id);
  // Stages a module file (signed bundle or bare archive); the offer carries its token.
  Result<Offer> StageFile(std::istream& in);
  // Installs a staged file; id is the module's, set even when the install fails.
  Status InstallFile(const Context& ctx, const std::string& token, const std::string& digest, bool accept_risk,
                     std::string* id = nullptr);

  // The installed engine of an id reading a graph format (the engine lookup of described
  // modules): only from the official source, its manifest of kind "engine" listing the
  // format; none otherwise.
  std::optional<external::Engine> Engine(const std::string& id, int64_t format) const;

  // Automatic updates until ctx ends: a pass at once, then one an hour; after is called
  // when a pass checked the sources or tried an install.
  void RunAuto(const Context& ctx, const std::function<AutoPolicy()>& policy,
               const std::function<void(const Context&)>& after);
  // One pass; true when it checked the sources or tried an install.
  bool AutoOnce(const Context& ctx, bool check, bool install);

  // The file check run before every start of a version's program: the French reason when
  // the stored documents no longer verify or the files changed.
  Status VerifyFiles(const std::string& id, const Version& v) const;
  // A copy of the state, for tests and the administration pages.
  State Snapshot() const;
  const std::string& Dir() const { return dir_; }

 private:
  friend Result<std::shared_ptr<Store>> New(Options o);
  friend class InstalledModule;

  Status ReadState();
  Status SaveState();  // store lock held
  std::shared_ptr<modules::Module> Wrap(const std::string& id, std::shared_ptr<Runner> r);
  std::shared_ptr<Runner> Build(const store::Install& rec, const Version& v);  // store lock held
  bool RecoverInterrupted(store::Install& rec);
  bool RecoverPending(store::Install& rec);
  Status FinishRollback(store::Install& rec);
  Result<std::string> SignedTree(const store::Install& rec, const Version& v) const;
  Result<repo::PublicKey> Anchor(const store::Install& rec) const;
  void AddEvent(std::string action, const store::Install& rec, std::initializer_list<std::pair<const char*, nlohmann::json>> more);
  std::string ModuleDir(std::string_view id) const;
  Status PurgeInstalled(const Context& ctx, const std::string& id, const std::shared_ptr<Runner>& runner);
  modules::Installation InstallationOf(const std::string& id) const;
  void Step(std::string_view name) const {
    if (o_.step) o_.step(name);
  }

  // Sources and offers.
  std::vector<SourceInfo> SourceList() const;  // store lock held
  Result<std::string> Fetch(const Context& ctx, const std::string& url, size_t limit) const;
  Result<outbound::StreamResponse> OpenURL(const Context& ctx, const std::string& url) const;
  Result<std::vector<OfferItem>> ReadSource(const Context& ctx, const SourceInfo& src);
  Result<OfferItem> MakeOfferItem(const repo::Root& root, const std::string& root_doc, const std::string& release,
                                  const SourceInfo& src);
  Offer OfferOf(const std::string& source, const std::string& name, const OfferItem& item) const;  // lock held
  void RememberRoot(const std::string& source, const repo::Root& root, const std::string& doc);    // lock held
  void RaiseSeq(const std::string& source, const std::string& id, uint64_t seq, const std::string& release);
  uint64_t SeqFloor(const std::string& source, const std::string& id) const;  // lock held
  void EnforceRevocations(const Context& ctx, const std::string& source);
  store::Overview OverviewLocked() const;

  // Installing.
  Status CheckInstallable(const std::string& id, const std::string& source, uint64_t seq);
  Result<Staged> Prepare(const std::string& archive, const std::string& tree, const repo::Release* rel);
  Status Apply(const Context& ctx, Staged s);
  void Remember(const Staged& s);  // lock held
  Status ApplyFirst(const Context& ctx, const Staged& s, const Version& v);
  Status ApplyUpdate(const Context& ctx, const Staged& s, const Version& v);
  Status BackOut(const Context& ctx, const quillmere::Error& cause, const Version& v, const std::string& id);
  void CloseRunning(const std::string& id);
  Status StartVersion(const Context& ctx, const std::string& id);
  Result<std::string> Download(const Context& ctx, const std::string& url, int64_t size, const std::string& sha);
  Result<std::string> NewStaging();
  std::string StagingDir() const;
  std::string DataDir(std::string_view id) const;
  Status SaveData(const std::string& src, const std::string& dst);

  // Automatic updates.
  bool AutoAllowed(const Offer& o) const;
  void HoldBack(const std::string& id);
  void RememberAutoFailure(const std::string& id, uint64_t seq);

  // Staged files.
  Result<Staged> StagePath(const std::string& path);
  Result<Staged> StageSigned(const repo::Bundle& b, const repo::Root& root, const SourceInfo& src);
  void SweepStaged();  // lock held

  Options o_;
  std::string dir_;
  std::shared_ptr<Catalog> catalog_;
  std::mutex op_;  // operations: only ever tried without waiting
  mutable std::mutex mu_;
  State st_;
  std::map<std::string, std::shared_ptr<Runner>> running_;
  std::map<std::string, OfferSet> offers_;
  std::optional<Time> checked_;
  std::map<std::string, Staged> staged_;
  uint64_t staged_order_ = 0;
  std::map<std::string, Time> auto_wait_;
  std::optional<outbound::Client> client_;
  // Why the last file check of a module failed; the module reports it as unavailable until
  // a check passes or a new version is built.
  mutable std::map<std::string, std::string> files_;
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
// Every field of a manifest as JSON: two manifests are the same when these are equal.
nlohmann::ordered_json DefinitionJSON(const external::Definition& def);
// The manifest of a module folder.
Result<external::Definition> ReadDefinition(const std::string& folder);
// 16 lower-case hexadecimal characters from 8 secure random bytes.
std::string RandomName();
// Moves source into the place of destination (the old destination removed first) and
// flushes the parent folder.
Status ReplaceDir(const std::string& destination, const std::string& source);
// The bytes of the regular files below a folder (unreadable folders skipped).
uint64_t DataSize(const std::string& folder);
// Copies a module's data folder: folders 0700, files 0600 synced, symbolic links as links
// (never followed); sockets, pipes and devices hold nothing and are skipped; a file or
// folder that cannot be read ends the copy with its error. A missing source copies as an
// empty folder.
Status CopyData(const std::string& src, const std::string& dst);

// The largest data copy an update takes, and the room it leaves on the disk.
inline constexpr uint64_t kMaxDataCopy = uint64_t{8} << 30;
inline constexpr uint64_t kDataMargin = uint64_t{256} << 20;
// The largest module file read by StageFile.
inline constexpr int64_t kMaxUpload = 537526272;
// Staged files kept at most, and for how long.
inline constexpr size_t kMaxStaged = 4;

}  // namespace quillmere::modules::store
