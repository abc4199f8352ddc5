/*
 * Keeps the record of installed modules in memory and on disk, and gives the catalogue a runner
 * for each. New reads the state file, then Load settles operations that were cut short and wraps
 * the modules, and SetCatalog clears old settings of fresh installs. A change is made in st_ and
 * written by SaveState. mu_ guards that record and the maps beside it; op_, tried and not waited
 * for, admits one module operation at a time and is taken before mu_. The before_start hook built
 * here leads to VerifyFiles, which compares a version's files with the expected digest.
 */
#include "modules/store/store.h"
#include "modules/store/internal.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>

#include "base/files.h"
#include "base/format.h"
#include "base/path.h"
#include "base/random.h"
#include "base/strings.h"
#include "base/url.h"

namespace quillmere::modules::store {

const quillmere::Error kErrBusy =
    NewCodedError("modules.Error", "module_store_busy", 409, "another module operation is running");
const quillmere::Error kErrSourceInvalid =
    NewCodedError("modules.Error", "validation_failed", 422, "a source needs a name, an https address and a public key");
const quillmere::Error kErrTooManySources =
    NewCodedError("modules.Error", "module_too_many_sources", 409, "too many sources");
const quillmere::Error kErrSourceNotFound =
    NewCodedError("modules.Error", "not_found", 404, "this source does not offer this module");

namespace {

constexpr std::string_view kUnreadable = "ce module ne peut pas être lu : %v";
constexpr std::string_view kNoOfficialKey = "ce serveur n'a pas la clé du dépôt officiel";
constexpr std::string_view kDefaultPlatform = "linux/amd64";

// lstat does not follow links, so a link whose target is gone still counts as existing. Any error,
// not only a missing entry, reads as false.
bool Exists(const std::string& p) {
  struct stat st {};
  return lstat(p.c_str(), &st) == 0;
}

// A version folder as the store names it: "versions/" and one name. A state file that
// names anything else never makes the store delete outside the module's folder.
bool VersionDirOK(std::string_view dir) {
  if (!dir.starts_with("versions/")) return false;
  // 9 is the length of "versions/". "versions/ab12" passes with the name "ab12"; "versions/.." is
  // refused by name and "versions/../data" for its slash.
  std::string_view name = dir.substr(9);
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos;
}

// The runner of a module program: the program answers every operation itself.
class Program final : public Runner, public Noticer {
 public:
  explicit Program(std::shared_ptr<external::Module> m) : m_(std::move(m)) {}
  Status Check(const Context& ctx) override { return m_->Check(ctx); }
  void Configure(const Context& ctx, bool enabled, const Values& settings) override {
    m_->Configure(ctx, enabled, settings);
  }
  modules::Manifest Manifest() const override { return m_->Manifest(); }
  std::string Unavailable() const override { return m_->Unavailable(); }
  Status Purge(const Context& ctx) override { return m_->Purge(ctx); }
  void Close() override { m_->Close(); }
  std::vector<Notice> Notices() const override { return m_->Notices(); }

 private:
  std::shared_ptr<external::Module> m_;
};

}  // namespace

namespace {

class ServiceCatalog final : public Catalog {
 public:
  // The pointer is weak because a strong one would close a circle: the service holds an
  // InstalledModule, which holds the store, which holds this catalogue. Once the service is gone,
  // clearing and swapping succeed without doing anything and Has answers false.
  explicit ServiceCatalog(std::weak_ptr<modules::Service> service) : service_(std::move(service)) {}
  Status ClearSettings(const Context& ctx, std::string_view id) override {
    std::shared_ptr<modules::Service> s = service_.lock();
    return s ? s->ClearSettings(ctx, id) : Ok();
  }
  bool Has(std::string_view id) const override {
    std::shared_ptr<modules::Service> s = service_.lock();
    return s && s->Has(id);
  }
  Status Swap(const Context& ctx, std::shared_ptr<modules::Module> module) override {
    std::shared_ptr<modules::Service> s = service_.lock();
    return s ? s->Swap(ctx, std::move(module)) : Ok();
  }

 private:
  std::weak_ptr<modules::Service> service_;
};

}  // namespace

std::shared_ptr<Catalog> CatalogOf(std::weak_ptr<modules::Service> service) {
  return std::make_shared<ServiceCatalog>(std::move(service));
}

std::shared_ptr<Runner> ProgramRunner(std::shared_ptr<external::Module> program) {
  return std::make_shared<Program>(std::move(program));
}

// What the catalogue holds for each installed id: the version's runner, with the
// installation record, the purge of the whole module and the reason its files failed.
class InstalledModule final : public modules::Module, public Noticer, public Installed, public Purger {
 public:
  InstalledModule(std::shared_ptr<Store> store, std::string id, std::shared_ptr<Runner> runner)
      : store_(std::move(store)), id_(std::move(id)), runner_(std::move(runner)) {}
  Status Check(const Context& ctx) override { return runner_->Check(ctx); }
  void Configure(const Context& ctx, bool enabled, const Values& settings) override {
    runner_->Configure(ctx, enabled, settings);
  }
  modules::Manifest Manifest() const override { return runner_->Manifest(); }
  // The runner's own reason goes first; the one VerifyFiles left in files_ is used only when the
  // runner has none. The runner is asked before mu_ is taken, so it is not called under the
  // store's lock.
  std::string Unavailable() const override {
    std::string reason = runner_->Unavailable();
    if (!reason.empty()) return reason;
    std::lock_guard l(store_->mu_);
    auto it = store_->files_.find(id_);
    return it == store_->files_.end() ? std::string() : it->second;
  }
  std::vector<Notice> Notices() const override {
    // Notices are optional for a runner: one that is not a Noticer gives an empty list.
    if (auto* n = dynamic_cast<const Noticer*>(runner_.get())) return n->Notices();
    return {};
  }
  modules::Installation Installation() const override { return store_->InstallationOf(id_); }
  // The purge goes through the store, which also has to drop the record and the folder; the runner
  // alone would clear only its own part.
  Status Purge(const Context& ctx) override { return store_->PurgeInstalled(ctx, id_, runner_); }

 private:
  std::shared_ptr<Store> store_;
  std::string id_;
  std::shared_ptr<Runner> runner_;
};

// The folder is built from o_ because o has already been moved from. Members are initialised in
// the order of their declaration, so o_ has to stay declared before dir_.
Store::Store(Options o) : o_(std::move(o)), dir_(path::JoinPath(o_.data_dir, "modules")) {}

Store::~Store() = default;

Result<std::shared_ptr<Store>> New(Options o) {
  if (!o.now) o.now = [] { return Now(); };
  if (o.platform.empty()) o.platform = std::string(kDefaultPlatform);
  if (!o.build) {
    o.build = [](const external::Definition& def, const std::string& bin, external::Options eo) {
      return ProgramRunner(external::New(bin, def, std::move(eo)));
    };
  }
  // The store has to live in a shared_ptr: Wrap calls shared_from_this and Build calls
  // weak_from_this.
  auto st = std::make_shared<Store>(std::move(o));
  // The repository client: any host, https only, streamed archives, 30 s for an answer's
  // headers; each read caps its own body below 512 MiB.
  st->client_ = st->o_.client ? *st->o_.client
                              : outbound::New({.any_host = true,
                                               .stream = true,
                                               .header_timeout = std::chrono::seconds(30),
                                               .max_body = int64_t{512} << 20,
                                               .user_agent = std::string(outbound::kDefaultUserAgent)});
  TRY(st->ReadState());
  return st;
}

std::string Store::ModuleDir(std::string_view id) const { return path::JoinPath(dir_, id); }

// A missing file means nothing was saved yet and leaves the empty state. Any other failure makes
// New fail, because a store that went on with an empty record would write it over the real one at
// its next save.
Status Store::ReadState() {
  const std::string file = path::JoinPath(dir_, ".store", "state.json");
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    int err = errno;
    if (err == ENOENT) return Ok();
    return Fail(Errorf("modules state: %w", quillmere::Error::PathErrno("open", file, err)));
  }
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The stream gives no errno of its own for a failed read, so EIO stands in for it.
  if (in.bad()) return Fail(Errorf("modules state: %w", quillmere::Error::PathErrno("read", file, EIO)));
  st_ = TRY(DecodeState(text));
  return Ok();
}

// Writes a complete new file beside the old one and renames it over state.json, so a reader finds
// the old text or the new one, not a mixture. Expects mu_ to be held, since st_ is encoded here
// without locking. On failure the old file is still in place, and callers such as AddSource put
// their change in memory back.
Status Store::SaveState() {
  const std::string folder = path::JoinPath(dir_, ".store");
  TRY(MkdirAll(folder, 0700));
  std::string text = st_.Encode();
  std::string tmp = path::JoinPath(folder, "state-XXXXXX");
  int fd = mkstemp(tmp.data());
  if (fd < 0) return Fail(quillmere::Error::PathErrno("create", tmp, errno));
  bool renamed = false;
  // Holds references, so setting renamed further down is enough to disarm it; each earlier return
  // removes the temporary file.
  struct Cleanup {
    const std::string& path;
    const bool& renamed;
    ~Cleanup() {
      if (!renamed) unlink(path.c_str());
    }
  } cleanup{tmp, renamed};
  Status written = [&]() -> Status {
    if (fchmod(fd, 0600) != 0) return Fail(quillmere::Error::PathErrno("chmod", tmp, errno));
    size_t off = 0;
    while (off < text.size()) {
      ssize_t n = write(fd, text.data() + off, text.size() - off);
      if (n < 0) {
        if (errno == EINTR) continue;
        return Fail(quillmere::Error::PathErrno("write", tmp, errno));
      }
      off += static_cast<size_t>(n);
    }
    // The contents must reach the disk before the rename does, or a power cut could leave
    // state.json under its name with its text missing.
    if (fsync(fd) != 0) return Fail(quillmere::Error::PathErrno("sync", tmp, errno));
    return Ok();
  }();
  // The descriptor is closed whether or not the writing succeeded, and errno is kept at once
  // because later calls may change it. A write error is reported ahead of a close error.
  int closed = close(fd);
  int close_err = errno;
  TRY(written);
  if (closed != 0) return Fail(quillmere::Error::PathErrno("close", tmp, close_err));
  const std::string file = path::JoinPath(folder, "state.json");
  if (rename(tmp.c_str(), file.c_str()) != 0) return Fail(quillmere::Error::PathErrno("rename", tmp, errno));
  renamed = true;
  if (o_.trace) o_.trace("rename", file);
  // The rename lives in the folder's entries: without flushing them a power cut could bring
  // back the old state (an update's pending version forgotten while its data were written).
  Status synced = SyncDir(folder);
  if (o_.trace) o_.trace("sync", folder);
  // Only logged: the new file already stands under its name, and an error here would make callers
  // undo in memory a change that the file contains.
  if (!synced) o_.log.Error("modules: saving state", logging::Err(synced.error()));
  return Ok();
}

// Only adds to st_.events in memory; the event reaches the disk with the caller's next SaveState.
// An entry in more replaces a standard detail of the same name.
void Store::AddEvent(std::string action, const store::Install& rec,
                     std::initializer_list<std::pair<const char*, nlohmann::json>> more) {
  nlohmann::json d = {{"module", rec.id},
                      {"source", rec.source},
                      {"official", rec.source == kSourceOfficial},
                      {"version", rec.current.text}};
  for (const auto& [k, v] : more) d[k] = v;
  st_.events.push_back({std::move(action), std::move(d)});
}

std::vector<std::shared_ptr<modules::Module>> Store::Load(const std::vector<std::string>& taken) {
  std::vector<std::shared_ptr<modules::Module>> out;
  std::lock_guard l(mu_);
  (void)external::RemoveData(path::JoinPath(dir_, ".store", "staging"));
  std::vector<std::string> ids;
  for (const auto& [id, rec] : st_.installed) ids.push_back(id);
  std::sort(ids.begin(), ids.end());
  for (const std::string& id : ids) {
    store::Install& rec = st_.installed[id];
    // Recovery runs before Build because it can change rec.current, and it runs even for a module
    // that is then left out because its id is taken.
    bool recovered = RecoverInterrupted(rec);
    if (std::find(taken.begin(), taken.end(), id) != taken.end()) {
      o_.log.Warn("modules: left out, the id is taken", logging::String("module", id));
      continue;
    }
    // A module that could not be recovered still gets an entry, with a runner that carries the
    // reason, so it does not vanish from the list.
    std::shared_ptr<Runner> runner =
        recovered ? Build(rec, rec.current) : std::make_shared<Broken>(id, rec.source_name, std::string(kReasonInterrupted));
    out.push_back(Wrap(id, std::move(runner)));
  }
  return out;
}

std::shared_ptr<modules::Module> Store::Wrap(const std::string& id, std::shared_ptr<Runner> r) {
  return std::make_shared<InstalledModule>(shared_from_this(), id, std::move(r));
}

// Settles what a stop in mid-operation left, by the marks in the record. A started rollback is
// carried through, a pending update is undone, and with neither mark the current version stands.
// False means the data could not be put right, so the version must not be run. Expects mu_ to be
// held.
bool Store::RecoverInterrupted(store::Install& rec) {
  const std::string mod = ModuleDir(rec.id);
  (void)external::RemoveData(path::JoinPath(mod, "data.update.tmp"));
  if (rec.rolling_back) {
    if (Status s = FinishRollback(rec); !s) {
      o_.log.Error("modules: finishing a rollback", logging::String("module", rec.id), logging::Err(s.error()));
      return false;
    }
    AddEvent("module.recovered", rec, {{"interrupted", "rollback"}});
  } else if (!rec.pending) {
    // An update stopped after its copy of the data and before its switch: that copy is
    // the data as they were, the rollback copy of the version that still runs.
    const std::string update = path::JoinPath(mod, "data.update");
    if (Exists(update)) {
      // A failure here costs only the rollback copy; the live data were not touched, so the module
      // still counts as recovered. The record has not changed either, so this branch saves
      // nothing.
      if (Status s = ReplaceDir(path::JoinPath(mod, "data.previous"), update); !s)
        o_.log.Warn("modules: keeping the previous data", logging::String("module", rec.id), logging::Err(s.error()));
    }
    return true;
  } else {
    if (!RecoverPending(rec)) return false;
    AddEvent("module.recovered", rec, {{"interrupted", "update"}});
  }
  // If this save fails after an undone update, the file still names the pending version. The next
  // Load repeats the undoing, finds no data.update any more and so leaves the data as they are.
  if (Status s = SaveState(); !s) o_.log.Error("modules: saving state", logging::Err(s.error()));
  return true;
}

// Needs rec.pending to be set. The data are put back first, and the pending version's folder and
// mark go only afterwards: if the restore fails, the mark remains and a later start can try again.
bool Store::RecoverPending(store::Install& rec) {
  o_.log.Warn("modules: going back on an interrupted update", logging::String("module", rec.id));
  const std::string mod = ModuleDir(rec.id);
  const std::string update = path::JoinPath(mod, "data.update");
  if (Exists(update)) {
    if (Status s = ReplaceDir(path::JoinPath(mod, "data"), update); !s) {
      o_.log.Error("modules: restoring data", logging::String("module", rec.id), logging::Err(s.error()));
      return false;
    }
  }
  if (VersionDirOK(rec.pending->dir)) (void)external::RemoveData(path::JoinPath(mod, rec.pending->dir));
  rec.pending.reset();
  return true;
}

// Can be run again after a stop at any step: once data.previous has become data it no longer
// exists, so a second run leaves the data alone. With current 2.0 and previous 1.0, left becomes
// 2.0, current 1.0, and previous is emptied.
Status Store::FinishRollback(store::Install& rec) {
  const std::string mod = ModuleDir(rec.id);
  const std::string previous = path::JoinPath(mod, "data.previous");
  if (Exists(previous)) TRY(ReplaceDir(path::JoinPath(mod, "data"), previous));
  Version left = rec.current;
  // Without a previous version current stays, left.dir equals current.dir, and the removal at the
  // end is skipped.
  if (rec.previous) rec.current = *rec.previous;
  rec.previous.reset();
  rec.rolling_back = false;
  // Saved before the folder left behind is removed, so that the state file does not name a version
  // whose files are already gone.
  TRY(SaveState());
  if (left.dir != rec.current.dir && VersionDirOK(left.dir)) (void)external::RemoveData(path::JoinPath(mod, left.dir));
  return Ok();
}

// Gives back a runner in each case: when the definition cannot be read, a Broken one carries the
// reason. Expects mu_ to be held, since it changes files_ and running_.
std::shared_ptr<Runner> Store::Build(const store::Install& rec, const Version& v) {
  const std::string folder = path::JoinPath(ModuleDir(rec.id), v.dir);
  // A fault noted for the files of an earlier build must not be shown for this one; VerifyFiles
  // sets it again if it still holds.
  files_.erase(rec.id);
  Result<external::Definition> def = ReadDefinition(folder);
  if (def) {
    // The graph's error is folded into def, so that both failures take the same way out below.
    if (Status g = external::LoadGraph(*def, folder); !g) def = Fail(g.error());
  }
  if (!def) {
    o_.log.Warn("modules: unavailable", logging::String("module", rec.id), logging::Err(def.error()));
    return std::make_shared<Broken>(rec.id, rec.source_name, Sprintf(kUnreadable, def.error()));
  }
  // The hooks hold the store weakly: the runner that owns them is kept in running_, and a strong
  // pointer would keep store and runner alive through each other. v is copied into before_start,
  // so the hook goes on checking the version it was built for even after rec.current has moved on.
  std::weak_ptr<Store> weak = weak_from_this();
  external::Options eo{
      .data_dir = o_.data_dir,
      .launcher = o_.launcher,
      .launcher_args = o_.launcher_args,
      .unofficial = rec.source == kSourceOfficial ? std::string() : rec.source_name,
      .before_start = [weak, id = rec.id, v]() -> Status {
        std::shared_ptr<Store> self = weak.lock();
        if (!self) return Fail(quillmere::Error::New(std::string(kReasonGone)));
        return self->VerifyFiles(id, v);
      },
      .log = o_.log.With(logging::String("component", "modules")),
      .changed = o_.changed,
      .forgets = o_.forgets,
      .surfaces = o_.surfaces,
      .sealer = o_.sealer,
      .engines = [weak](const std::string& id, int64_t format) -> std::optional<external::Engine> {
        std::shared_ptr<Store> self = weak.lock();
        return self ? self->Engine(id, format) : std::nullopt;
      }};
  std::shared_ptr<Runner> r = o_.build(*def, path::JoinPath(folder, "bin"), std::move(eo));
  // Close goes through running_ to shut the programs down. A later build for the same id takes
  // this place; Broken runners are not entered.
  running_[rec.id] = r;
  return r;
}

Result<external::Definition> ReadDefinition(const std::string& folder) {
  const std::string file = path::JoinPath(folder, "manifest.json");
  std::ifstream in(file, std::ios::binary);
  if (!in) return Fail(quillmere::Error::PathErrno("open", file, errno));
  return external::ParseDefinition(in);
}

// The official source's key comes from the options and not from the record, so what the state file
// says about it has no effect.
Result<repo::PublicKey> Store::Anchor(const store::Install& rec) const {
  if (rec.source != kSourceOfficial) return repo::ParseKey(rec.key);
  if (!o_.official_key) return Fail(quillmere::Error::New(std::string(kNoOfficialKey)));
  return *o_.official_key;
}

// Works out the expected digest again from the stored root and release, without using v.tree.
// Reads st_, so mu_ has to be held.
Result<std::string> Store::SignedTree(const store::Install& rec, const Version& v) const {
  repo::PublicKey anchor = TRY(Anchor(rec));
  repo::Root root = TRY(repo::OpenRoot(v.root, anchor, 0));
  // A named empty list lets both arms of the choice below be lvalues, so the revoked list is
  // passed without a copy.
  static const std::vector<std::string> kNone;
  auto revoked = st_.revoked.find(rec.source);
  repo::Release rel = TRY(repo::CheckInstalled(v.release, root, revoked == st_.revoked.end() ? kNone : revoked->second));
  auto art = rel.platforms.find(o_.platform);
  // A source signs releases for several modules, so a valid signature is not enough: the release
  // must also carry this record's id.
  if (art == rel.platforms.end() || rel.id != rec.id)
    return Fail(quillmere::Error::New("this release is not for this module and machine"));
  return art->second.tree;
}

// Works in three steps: the expected digest is read under mu_, the folder is hashed without it,
// and the outcome is noted under it again. Hashing reads all the files, and other calls should not
// wait for that.
Status Store::VerifyFiles(const std::string& id, const Version& v) const {
  std::string folder;
  Result<std::string> expected = std::string();
  {
    std::lock_guard l(mu_);
    auto it = st_.installed.find(id);
    if (it == st_.installed.end()) return Fail(quillmere::Error::New(std::string(kReasonGone)));
    folder = path::JoinPath(ModuleDir(id), v.dir);
    // A module installed from an unsigned file has no signature to go back to, so the digest
    // recorded in its version is used; for other sources it comes from the signed release.
    expected = it->second.source == kSourceFile ? Result<std::string>(v.tree) : SignedTree(it->second, v);
  }
  std::string reason;
  if (!expected) {
    reason = std::string(Is(expected.error(), repo::kErrRevokedKey) ? kReasonRevoked : kReasonSignature);
  } else if (Result<std::string> tree = repo::TreeDigest(folder); !tree) {
    reason = Sprintf("les fichiers du module ne se lisent pas : %v", tree.error());
  } else if (*tree != *expected) {
    reason = std::string(kReasonChanged);
  }
  std::lock_guard l(mu_);
  if (reason.empty()) {
    // Success also clears an older fault, so that Unavailable stops reporting files that match
    // again.
    files_.erase(id);
    return Ok();
  }
  files_[id] = reason;
  return Fail(quillmere::Error::New(reason));
}

modules::Installation Store::InstallationOf(const std::string& id) const {
  std::lock_guard l(mu_);
  auto it = st_.installed.find(id);
  if (it == st_.installed.end()) return {};
  const store::Install& r = it->second;
  return {.version = r.current.text,
          .source = r.source,
          .source_name = r.source_name,
          .official = r.source == kSourceOfficial,
          .previous_version = r.previous ? r.previous->text : std::string()};
}

// The order is runner, record, folder, then the purged hook. mu_ is not held while the runner
// purges, because its before_start hook takes mu_ through VerifyFiles.
Status Store::PurgeInstalled(const Context& ctx, const std::string& id, const std::shared_ptr<Runner>& runner) {
  std::unique_lock op(op_, std::try_to_lock);
  if (!op.owns_lock()) return Fail(kErrBusy);
  TRY(runner->Purge(ctx));
  quillmere::Error removed;
  {
    std::lock_guard l(mu_);
    auto it = st_.installed.find(id);
    std::optional<store::Install> kept;
    if (it != st_.installed.end()) {
      kept = std::move(it->second);
      st_.installed.erase(it);
    }
    if (Status s = SaveState(); !s) {
      // The record stays what the file says: the module is still installed.
      if (kept) st_.installed[id] = std::move(*kept);
      return s;
    }
    running_.erase(id);
    files_.erase(id);
    // The folder goes after the save: a stop in between leaves files without a record, not a
    // record without files. A failure is kept for the end, so the purged hook is still told.
    if (Status s = external::RemoveData(ModuleDir(id)); !s) removed = s.error();
  }
  quillmere::Error told;
  if (o_.purged) {
    if (Status s = o_.purged(ctx, id); !s) told = s.error();
  }
  if (removed || told) return Fail(JoinErrors(removed, told));
  return Ok();
}

// Clears the settings an earlier installation of the same id may have left. A module whose
// clearing fails stays fresh and is tried at the next call. ClearSettings runs with mu_ held, so
// it must not come back to a store method that takes mu_.
void Store::SetCatalog(std::shared_ptr<Catalog> catalog) {
  catalog_ = std::move(catalog);
  if (!catalog_) return;
  std::lock_guard l(mu_);
  bool cleared = false;
  for (auto& [id, rec] : st_.installed) {
    if (!rec.fresh) continue;
    if (Status s = catalog_->ClearSettings(Context(), id); !s) {
      o_.log.Error("modules: clearing old settings", logging::String("module", id), logging::Err(s.error()));
      continue;
    }
    rec.fresh = false;
    cleared = true;
  }
  if (cleared) {
    if (Status s = SaveState(); !s) o_.log.Error("modules: saving state", logging::Err(s.error()));
  }
}

// The runners are copied out and closed without mu_, because a program that is just starting may
// need mu_ in its before_start hook.
void Store::Close() {
  std::vector<std::shared_ptr<Runner>> runners;
  {
    std::lock_guard l(mu_);
    for (const auto& [id, r] : running_) runners.push_back(r);
  }
  for (const std::shared_ptr<Runner>& r : runners) r->Close();
}

Result<Source> Store::AddSource(std::string_view name, std::string_view url, std::string_view key_text) {
  std::string_view n = strings::TrimSpace(name);
  std::string_view u = strings::TrimSpace(url);
  Result<Url> parsed = ParseURL(u);
  if (!parsed || parsed->scheme != "https" || !parsed->has_authority || parsed->Hostname().empty() ||
      parsed->has_user || parsed->has_query || parsed->has_fragment)
    return Fail(kErrSourceInvalid);
  if (n.empty() || n.size() > 80 || url.size() > 500) return Fail(kErrSourceInvalid);
  Result<repo::PublicKey> key = repo::ParseKey(key_text);
  if (!key) return Fail(kErrSourceInvalid);
  // CRYPTO_memcmp gives 0 for equal keys: the official key cannot be added a second time as an
  // ordinary source.
  if (o_.official_key && CRYPTO_memcmp(key->data(), o_.official_key->data(), key->size()) == 0)
    return Fail(kErrSourceInvalid);
  // Trailing slashes are dropped so that one address has one form: a path ending in "/modules//"
  // is stored ending in "/modules".
  std::string normal = parsed->String();
  while (normal.ends_with('/')) normal.pop_back();
  // The id is derived from the key, so the duplicate check below refuses the same key even under
  // another name or address.
  Source src{.id = "src_" + repo::KeyID(*key), .name = std::string(n), .url = normal, .public_key = repo::KeyText(*key)};

  std::lock_guard l(mu_);
  std::vector<Source> none;
  const std::vector<Source>& have = st_.sources ? *st_.sources : none;
  if (have.size() >= kMaxSources) return Fail(kErrTooManySources);
  for (const Source& s : have) {
    if (s.id == src.id) return Fail(kErrSourceInvalid);
  }
  // Remembers whether there was a list at all: after a failed save, null has to come back as null,
  // since the state file tells it from an empty list.
  bool was_null = !st_.sources;
  if (was_null) st_.sources.emplace();
  st_.sources->push_back(src);
  if (Status s = SaveState(); !s) {
    st_.sources->pop_back();
    if (was_null) st_.sources.reset();
    return Fail(s.error());
  }
  return src;
}

// Removing the last source leaves an empty list, not null. Modules installed from the source stay,
// and Anchor still finds the key in their own record.
Status Store::RemoveSource(std::string_view id) {
  std::lock_guard l(mu_);
  if (!st_.sources) return Fail(kErrSourceNotFound);
  auto it = std::find_if(st_.sources->begin(), st_.sources->end(), [&](const Source& s) { return s.id == id; });
  if (it == st_.sources->end()) return Fail(kErrSourceNotFound);
  st_.sources->erase(it);
  return SaveState();
}

std::vector<Source> Store::Sources() const {
  std::lock_guard l(mu_);
  return st_.sources ? *st_.sources : std::vector<Source>();
}

// Hands the events over and empties the list on disk as well. If that save fails, the file still
// holds them, and they can come out again after a restart.
std::vector<Event> Store::DrainEvents() {
  std::lock_guard l(mu_);
  std::vector<Event> out = std::move(st_.events);
  st_.events.clear();
  if (!out.empty()) {
    if (Status s = SaveState(); !s) o_.log.Error("modules: saving state", logging::Err(s.error()));
  }
  return out;
}

// The returned events are older, so they go in front: with [B, C] given back and D added in the
// meantime, the list becomes [B, C, D].
void Store::PutBackEvents(std::vector<Event> events) {
  std::lock_guard l(mu_);
  for (Event& e : st_.events) events.push_back(std::move(e));
  st_.events = std::move(events);
  if (Status s = SaveState(); !s) o_.log.Error("modules: saving state", logging::Err(s.error()));
}

// Reads each manifest from the disk with mu_ held; a module whose manifest cannot be read is
// passed over without an error.
std::vector<Described> Store::DescribedModules() const {
  std::vector<Described> out;
  std::lock_guard l(mu_);
  for (const auto& [id, rec] : st_.installed) {
    std::string folder = path::JoinPath(ModuleDir(id), rec.current.dir);
    Result<external::Definition> def = ReadDefinition(folder);
    if (!def || !def->IsDescribed()) continue;
    out.push_back({.id = id, .name = def->name, .description = def->description, .dir = folder});
  }
  std::sort(out.begin(), out.end(), [](const Described& a, const Described& b) { return a.name < b.name; });
  return out;
}

Status WriteModuleEvents(const Context& ctx, Store& store, const RecordFunc& record) {
  std::vector<Event> events = store.DrainEvents();
  for (size_t i = 0; i < events.size(); i++) {
    if (Status s = record(ctx, events[i].action, events[i].details); !s) {
      // The event that failed goes back together with those after it, while those before it are
      // already recorded. If the second of three fails, the second and third return.
      store.PutBackEvents(std::vector<Event>(events.begin() + static_cast<std::ptrdiff_t>(i), events.end()));
      return s;
    }
  }
  return Ok();
}

State Store::Snapshot() const {
  std::lock_guard l(mu_);
  return st_;
}

namespace {

// A manifest's capabilities in the manifest's own key order.
nlohmann::ordered_json CapabilitiesJSON(const external::Capabilities& c) {
  using nlohmann::ordered_json;
  // CapabilityDigest hashes this text, so the order of the keys and the choice between null and a
  // missing key are part of the digest. Changing either changes the digest of unchanged manifests.
  ordered_json caps = ordered_json::object();
  ordered_json hosts = ordered_json::array();
  for (const Use& u : c.network_hosts) hosts.push_back(u.ToJSON());
  caps["network_hosts"] = std::move(hosts);
  caps["network_raw"] = c.network_raw ? ordered_json{{"why", c.network_raw->why}} : ordered_json(nullptr);
  if (c.network_configured) {
    ordered_json n = {{"setting", c.network_configured->setting}, {"why", c.network_configured->why}};
    if (!c.network_configured->receives.empty()) n["receives"] = c.network_configured->receives;
    caps["network_configured"] = std::move(n);
  } else {
    caps["network_configured"] = nullptr;
  }
  if (c.network_public) {
    ordered_json n = {{"why", c.network_public->why}};
    if (!c.network_public->receives.empty()) n["receives"] = c.network_public->receives;
    caps["network_public"] = std::move(n);
  } else {
    caps["network_public"] = nullptr;
  }
  // Written only when set, so a manifest without them keeps a text, and so a digest, that does not
  // mention them.
  if (c.storage) caps["storage"] = true;
  if (c.timer_min != 0) caps["timer_min"] = c.timer_min;
  return caps;
}

}  // namespace

// SHA-256 over the compact JSON of what a module asks for. InstallFile compares it with the digest
// it is given, so a difference in capabilities, requirements, roles or places stops the
// installation. Name and version are not included and do not change it.
std::string CapabilityDigest(const external::Definition& def) {
  using nlohmann::ordered_json;
  ordered_json rec = {{"c", CapabilitiesJSON(def.capabilities)}, {"r", def.requires_}};
  if (!def.roles.empty()) rec["roles"] = def.roles;
  if (!def.surfaces.empty()) {
    ordered_json places = ordered_json::array();
    for (const external::SurfaceDef& s : def.surfaces)
      places.push_back({{"n", s.name}, {"p", s.placement}, {"a", s.audience}});
    rec["places"] = std::move(places);
  }
  return repo::Sha256Hex(rec.dump());
}

nlohmann::ordered_json DefinitionJSON(const external::Definition& d) {
  using nlohmann::ordered_json;
  ordered_json settings = ordered_json::array();
  for (const external::SettingDef& s : d.settings) {
    ordered_json choices = ordered_json::array();
    for (const ChoiceOption& c : s.choices) choices.push_back({{"value", c.value}, {"label", c.label}});
    // A bound that is not set is written as null, which keeps it apart from a bound of 0.
    settings.push_back({{"key", s.key}, {"label", s.label}, {"help", s.help}, {"type", s.type},
                        {"default", s.default_json}, {"min", s.min ? ordered_json(*s.min) : ordered_json(nullptr)},
                        {"max", s.max ? ordered_json(*s.max) : ordered_json(nullptr)}, {"choices", std::move(choices)},
                        {"required", s.required}});
  }
  ordered_json surfaces = ordered_json::array();
  for (const external::SurfaceDef& s : d.surfaces) {
    surfaces.push_back({{"name", s.name}, {"placement", s.placement}, {"clients", s.clients}, {"audience", s.audience},
                        {"refresh_s", s.refresh_s}, {"label", s.label}, {"icon", s.icon},
                        {"custom_icon", s.custom_icon}, {"essential", s.essential}, {"since", s.since}});
  }
  return {{"protocol", d.protocol}, {"id", d.id}, {"version", d.version}, {"name", d.name},
          {"description", d.description}, {"category", d.category}, {"support", d.support},
          {"requires", d.requires_}, {"program", d.program}, {"kind", d.kind}, {"formats", d.formats},
          {"engine", d.engine ? ordered_json{{"id", d.engine->id}, {"format", d.engine->format}} : ordered_json(nullptr)},
          {"capabilities", CapabilitiesJSON(d.capabilities)}, {"settings", std::move(settings)}, {"roles", d.roles},
          {"surfaces", std::move(surfaces)}, {"icons", d.icons}};
}

std::string RandomName() { return MustRandomHex(8, "modules: "); }

// The destination is removed first because rename does not replace a directory that has entries. A
// stop between the two steps leaves source whole, which is what lets RecoverPending and
// FinishRollback run the same move again.
Status ReplaceDir(const std::string& destination, const std::string& source) {
  TRY(external::RemoveData(destination));
  if (rename(source.c_str(), destination.c_str()) != 0)
    return Fail(quillmere::Error::PathErrno("rename", source, errno));
  (void)SyncDir(path::Dir(destination));
  return Ok();
}

}  // namespace quillmere::modules::store
