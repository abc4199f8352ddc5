// Installing, updating and rolling back: every step is ordered so that a crash anywhere
// leaves what Load finishes or undoes at the next start.
#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>

#include "base/files.h"
#include "base/format.h"
#include "base/path.h"
#include "modules/store/internal.h"
#include "storage/storage.h"

namespace quillmere::modules::store {

namespace {

using namespace std::chrono_literals;

constexpr std::string_view kType = "modules.Error";
// Covers the whole transfer, from opening the address to the last byte read.
constexpr Duration kDownloadLimit = 30min;
constexpr std::string_view kDataLost =
    "les données de la version précédente n'ont pas pu être remises en place : voir le journal du serveur";

quillmere::Error Coded(std::string code, int status, std::string message) {
  return NewCodedError(std::string(kType), std::move(code), status, std::move(message));
}

// Uses lstat, so a dangling link exists, while any lstat failure counts as absent.
bool Exists(const std::string& p) {
  struct stat st {};
  return lstat(p.c_str(), &st) == 0;
}

// Whether a check failed only for want of a setting.
bool OnlySetup(const Status& s) { return !s && As<SetupNeeded>(s.error()) != nullptr; }

// Refuses a destination that already exists and creates it with mode 0600, so the source's
// permissions are not carried over. A failure can leave a partial file, which the caller has to
// clear.
Status CopyFile(const std::string& src, const std::string& dst) {
  int in = open(src.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (in < 0) return Fail(quillmere::Error::PathErrno("open", src, errno));
  int out = open(dst.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (out < 0) {
    // Saved first, because close may overwrite errno.
    int err = errno;
    close(in);
    return Fail(quillmere::Error::PathErrno("create", dst, err));
  }
  Status copied = [&]() -> Status {
    std::vector<char> buf(1 << 18);
    for (;;) {
      ssize_t n = read(in, buf.data(), buf.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return Fail(quillmere::Error::PathErrno("read", src, errno));
      }
      if (n == 0) break;
      // write may accept less than asked: if it takes 100000 of 262144 bytes, the next turn
      // continues at offset 100000.
      for (ssize_t off = 0; off < n;) {
        ssize_t w = write(out, buf.data() + off, static_cast<size_t>(n - off));
        if (w < 0) {
          if (errno == EINTR) continue;
          return Fail(quillmere::Error::PathErrno("write", dst, errno));
        }
        off += w;
      }
    }
    if (fsync(out) != 0) return Fail(quillmere::Error::PathErrno("sync", dst, errno));
    return Ok();
  }();
  close(in);
  // A close error is reported only when the copy itself succeeded, so the first error is the one
  // returned.
  if (close(out) != 0 && copied) return Fail(quillmere::Error::PathErrno("close", dst, errno));
  return copied;
}

// The destination folder must already exist. Names are collected and the directory closed before
// descending, so deep trees do not hold one open handle per level. The first failure stops the
// copy and leaves what was already written.
Status CopyTree(const std::string& src, const std::string& dst) {
  DIR* d = opendir(src.c_str());
  if (!d) return Fail(quillmere::Error::PathErrno("open", src, errno));
  std::vector<std::string> names;
  // readdir returns null both at the end and on failure; only errno, cleared beforehand, tells
  // them apart.
  errno = 0;
  while (dirent* e = readdir(d)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  int list_err = errno;
  closedir(d);
  if (list_err != 0) return Fail(quillmere::Error::PathErrno("read", src, list_err));
  for (const std::string& n : names) {
    const std::string from = path::JoinPath(src, n), to = path::JoinPath(dst, n);
    struct stat st {};
    if (lstat(from.c_str(), &st) != 0) return Fail(quillmere::Error::PathErrno("stat", from, errno));
    if (S_ISDIR(st.st_mode)) {
      if (mkdir(to.c_str(), 0700) != 0) return Fail(quillmere::Error::PathErrno("mkdir", to, errno));
      TRY(CopyTree(from, to));
    } else if (S_ISREG(st.st_mode)) {
      TRY(CopyFile(from, to));
    } else if (S_ISLNK(st.st_mode)) {
      // A link is data of the module: kept as it is, never followed.
      std::string target(static_cast<size_t>(st.st_size) + 1, '\0');
      ssize_t len = readlink(from.c_str(), target.data(), target.size());
      if (len < 0) return Fail(quillmere::Error::PathErrno("readlink", from, errno));
      // readlink adds no terminator, so the length it returned decides where the target ends.
      target.resize(static_cast<size_t>(len));
      if (symlink(target.c_str(), to.c_str()) != 0) return Fail(quillmere::Error::PathErrno("symlink", to, errno));
    }
    // Sockets, pipes and devices hold nothing to keep.
  }
  return Ok();
}

}  // namespace

const quillmere::Error kErrNoPlatform = Coded("module_no_platform", 422, "this module does not exist for this machine");
const quillmere::Error kErrCapabilitiesChanged =
    Coded("module_capabilities_changed", 409, "this is not the version, or not what it may do, that was approved");
const quillmere::Error kErrRiskNotAccepted =
    Coded("module_risk_not_accepted", 428, "this module is not official: the risk must be accepted");
const quillmere::Error kErrIDTaken = Coded("module_id_taken", 409, "another module has this id");
const quillmere::Error kErrOtherSource =
    Coded("module_other_source", 409, "this module was installed from another source");
const quillmere::Error kErrDowngrade = Coded("module_downgrade", 409, "this is older than a version already installed");
const quillmere::Error kErrUseAdministration = Coded(
    "module_use_administration", 409, "this module is installed: update it from the administration, which can check it");
const quillmere::Error kErrNoPrevious = Coded("module_no_previous", 409, "there is no previous version to go back to");
const quillmere::Error kErrDataTooLarge =
    Coded("module_data_too_large", 409, "this module's data are too large to keep a copy of");
const quillmere::Error kErrUnreachable = Coded("module_repository_unreachable", 502, "the repository cannot be read");
const quillmere::Error kErrNotInstalled = Coded("not_found", 404, "this module is not installed");
const quillmere::Error kErrUnknownKey =
    Coded("module_unknown_key", 422, "this file is signed by a key this server does not know");
const quillmere::Error kErrNotStaged = Coded("not_found", 404, "this file is no longer waiting to be installed");

// Shows the cause's message under the module_refused code and keeps the cause itself attached.
quillmere::Error Refused(const quillmere::Error& cause) {
  return quillmere::Error::Make(DomainError(std::string(kType), "module_refused", 422, cause.Message()), {cause});
}

quillmere::Error Refused(std::string message) { return Coded("module_refused", 422, std::move(message)); }

// The RolledBack details travel as a cause of the coded error, which is where AutoOnce finds them
// with As. The message is built first because details is moved afterwards.
quillmere::Error NewRolledBack(std::string version, std::string reason) {
  RolledBack details(std::move(version), std::move(reason));
  std::string message = details.Message();
  return quillmere::Error::Make(DomainError(std::string(kType), "module_update_rolled_back", 409, std::move(message)),
                                {quillmere::Error::Make(std::move(details))});
}

// Adds up the sizes of regular files, recursively. Links and special files count for nothing, and
// a folder or entry that cannot be read counts as zero instead of failing.
uint64_t DataSize(const std::string& folder) {
  uint64_t total = 0;
  DIR* d = opendir(folder.c_str());
  if (!d) return 0;
  std::vector<std::string> names;
  while (dirent* e = readdir(d)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  closedir(d);
  for (const std::string& n : names) {
    const std::string p = path::JoinPath(folder, n);
    struct stat st {};
    if (lstat(p.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) total += DataSize(p);
    else if (S_ISREG(st.st_mode)) total += static_cast<uint64_t>(st.st_size);
  }
  return total;
}

// Clears the destination first, so a copy interrupted earlier can simply be started again. A
// missing source gives an empty destination: a module without data still gets a copy that can be
// put back.
Status CopyData(const std::string& src, const std::string& dst) {
  TRY(external::RemoveData(dst));
  TRY(MkdirAll(dst, 0700));
  struct stat st {};
  if (lstat(src.c_str(), &st) != 0) {
    if (errno == ENOENT) return Ok();
    return Fail(quillmere::Error::PathErrno("stat", src, errno));
  }
  // A link or a file standing where the data folder should be is an error, not followed or copied.
  if (!S_ISDIR(st.st_mode)) return Fail(quillmere::Error::PathErrno("open", src, ENOTDIR));
  return CopyTree(src, dst);
}

std::string Store::StagingDir() const { return path::JoinPath(dir_, ".store", "staging"); }

std::string Store::DataDir(std::string_view id) const { return path::JoinPath(ModuleDir(id), "data"); }

// Builds the copy under a temporary name and renames it at the end, so a folder named dst is not a
// half-written one. Size and free space are checked before anything is written.
Status Store::SaveData(const std::string& src, const std::string& dst) {
  uint64_t total = DataSize(src);
  if (total > kMaxDataCopy) return Fail(kErrDataTooLarge);
  std::optional<uint64_t> free = o_.free_bytes ? o_.free_bytes(dir_) : storage::FreeBytes(dir_);
  // The margin must remain on top of the copy: with 300 bytes of data, free space must be at least
  // 300 plus kDataMargin. When the free space is unknown this test is skipped.
  if (free && *free < total + kDataMargin) return Fail(kErrDataTooLarge);
  const std::string tmp = dst + ".tmp";
  TRY(CopyData(src, tmp));
  Step("copying");
  // rename cannot replace a folder that has contents, so the old copy goes first, once the new one
  // is complete.
  TRY(external::RemoveData(dst));
  if (rename(tmp.c_str(), dst.c_str()) != 0) return Fail(quillmere::Error::PathErrno("rename", tmp, errno));
  (void)SyncDir(path::Dir(dst));
  return Ok();
}

Result<std::string> Store::NewStaging() {
  TRY(MkdirAll(StagingDir(), 0700));
  std::string dir = path::JoinPath(StagingDir(), "module-XXXXXX");
  if (!mkdtemp(dir.data())) return Fail(quillmere::Error::PathErrno("mkdir", dir, errno));
  return dir;
}

// On success the caller owns the returned file and must delete it; once the file has been created,
// the failures below remove it themselves.
Result<std::string> Store::Download(const Context& ctx, const std::string& url, int64_t size, const std::string& sha) {
  TRY(MkdirAll(StagingDir(), 0700));
  auto [c, cancel] = WithTimeout(ctx, kDownloadLimit);
  Result<outbound::StreamResponse> r = OpenURL(c, url);
  if (!r) return Fail(Errorf("%w: %v", kErrUnreachable, r.error()));
  std::string file = path::JoinPath(StagingDir(), "download-XXXXXX");
  int fd = mkstemp(file.data());
  if (fd < 0) {
    int err = errno;
    r->body->Close();
    return Fail(quillmere::Error::PathErrno("create", file, err));
  }
  int64_t count = 0;
  Status copied = [&]() -> Status {
    std::vector<char> buf(1 << 18);
    // Reads at most one byte beyond the announced size. With a size of 100, reaching 100 still
    // allows another read; an extra byte makes the count 101, which ends the loop and fails the
    // size test without storing the rest.
    while (count <= size) {
      Result<size_t> n = r->body->Read(buf);
      if (!n) return Fail(n.error());
      if (*n == 0) break;
      size_t keep = std::min<size_t>(*n, static_cast<size_t>(size + 1 - count));
      for (size_t off = 0; off < keep;) {
        ssize_t w = write(fd, buf.data() + off, keep - off);
        if (w < 0) {
          if (errno == EINTR) continue;
          return Fail(quillmere::Error::PathErrno("write", file, errno));
        }
        off += static_cast<size_t>(w);
      }
      count += static_cast<int64_t>(keep);
    }
    return Ok();
  }();
  r->body->Close();
  if (close(fd) != 0 && copied) copied = Fail(quillmere::Error::PathErrno("close", file, errno));
  auto drop = [&](quillmere::Error e) -> Result<std::string> {
    unlink(file.c_str());
    return Fail(std::move(e));
  };
  if (!copied) return drop(Errorf("%w: %v", kErrUnreachable, copied.error()));
  if (count != size) return drop(Refused("the archive does not have the announced size"));
  Result<std::pair<std::string, int64_t>> digest = repo::FileDigest(file);
  if (!digest) return drop(digest.error());
  if (digest->first != sha) return drop(Refused("the archive is not the one that was signed"));
  return file;
}

// Unpacks into a new staging folder and checks the files there before anything touches the
// installed module. On success the caller owns that folder; on failure it is removed here. An
// empty tree skips the digest comparison, and a null rel skips the manifest comparison.
Result<Staged> Store::Prepare(const std::string& archive, const std::string& tree, const repo::Release* rel) {
  std::string dir = TRY(NewStaging());
  Result<Staged> staged = [&]() -> Result<Staged> {
    std::ifstream in(archive, std::ios::binary);
    if (!in) return Fail(quillmere::Error::PathErrno("open", archive, errno));
    if (Status u = repo::Unpack(in, dir); !u) return Fail(Refused(u.error()));
    in.close();
    Result<std::string> digest = repo::TreeDigest(dir);
    if (!digest) return Fail(Refused(digest.error()));
    if (!tree.empty() && *digest != tree) return Fail(Refused("the files are not those that were signed"));
    Result<external::Definition> def = ReadDefinition(dir);
    if (!def) return Fail(Refused(def.error()));
    if (rel) {
      Result<external::Definition> signed_def = external::ParseDefinitionBytes(rel->definition);
      // Both definitions go through the same serialiser before being compared, so the test is not
      // on the raw bytes of the two documents.
      if (!signed_def || DefinitionJSON(*signed_def) != DefinitionJSON(*def))
        return Fail(Refused("the manifest is not the one that was signed"));
    }
    // A described module has no program to look for and must have a loadable graph instead. For
    // the others the program must be a regular file under bin; lstat makes a link fail.
    if (def->IsDescribed()) {
      if (Status g = external::LoadGraph(*def, dir); !g) return Fail(Refused(g.error()));
    } else {
      struct stat st {};
      const std::string program = path::JoinPath(dir, "bin", def->program);
      if (def->program.empty() || lstat(program.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return Fail(Refused(Sprintf("the program %q is missing", def->program)));
    }
    return Staged{.dir = dir, .def = std::move(*def), .tree = *digest, .at = o_.now()};
  }();
  if (!staged) (void)external::RemoveData(dir);
  return staged;
}

// Refuses an identifier owned by a module the store did not install, or one installed from another
// source. Without a catalogue only a first install passes, since nothing could check an update.
Status Store::CheckInstallable(const std::string& id, const std::string& source, uint64_t seq) {
  std::lock_guard l(mu_);
  auto rec = st_.installed.find(id);
  if (rec == st_.installed.end() && catalog_ && catalog_->Has(id)) return Fail(kErrIDTaken);
  if (rec != st_.installed.end() && rec->second.source != source) return Fail(kErrOtherSource);
  if (rec != st_.installed.end() && !catalog_) return Fail(kErrUseAdministration);
  // Equality passes: with a floor of 5, sequence 4 is refused while 5 can be installed again.
  if (seq < SeqFloor(source, id)) return Fail(kErrDowngrade);
  return Ok();
}

// Call with mu_ held and before SaveState, so the raised sequence and the root are written
// together with the record they belong to. A sequence of 0 raises nothing.
void Store::Remember(const Staged& s) {
  if (s.seq != 0) RaiseSeq(s.source, s.def.id, s.seq, s.release);
  if (s.root_obj) RememberRoot(s.source, *s.root_obj, s.root);
}

// Takes over the staged folder: it is either moved into the module's versions or removed. Whether
// a record already exists then decides between a first install and an update.
Status Store::Apply(const Context& ctx, Staged s) {
  const std::string id = s.def.id;
  const std::string versions = path::JoinPath(ModuleDir(id), "versions");
  if (Status m = MkdirAll(versions, 0755); !m) {
    (void)external::RemoveData(s.dir);
    return m;
  }
  // The random part keeps folders apart when the same sequence is installed twice, so the files of
  // the version in use are not overwritten.
  Version v{.dir = Sprintf("versions/%d-%s", s.seq, RandomName()),
            .text = s.def.version,
            .sequence = s.seq,
            .tree = s.tree,
            .release = s.release,
            .root = s.root};
  const std::string folder = path::JoinPath(ModuleDir(id), v.dir);
  // A rename makes the complete folder appear at once; it works only within one file system.
  if (rename(s.dir.c_str(), folder.c_str()) != 0) {
    int err = errno;
    (void)external::RemoveData(s.dir);
    return Fail(quillmere::Error::PathErrno("rename", s.dir, err));
  }
  Step("placed");
  bool update = false;
  {
    std::lock_guard l(mu_);
    update = st_.installed.contains(id);
  }
  return update ? ApplyUpdate(ctx, s, v) : ApplyFirst(ctx, s, v);
}

Status Store::ApplyFirst(const Context& ctx, const Staged& s, const Version& v) {
  const std::string& id = s.def.id;
  const std::string mod = ModuleDir(id), folder = path::JoinPath(mod, v.dir);
  // Data left under this identifier by an earlier install must not reach the new module; its
  // stored settings are cleared below for the same reason.
  for (std::string_view old : {"data", "data.update", "data.previous"}) {
    if (Status r = external::RemoveData(path::JoinPath(mod, old)); !r) {
      (void)external::RemoveData(folder);
      return r;
    }
  }
  if (catalog_) {
    if (Status c = catalog_->ClearSettings(ctx, id); !c) {
      (void)external::RemoveData(folder);
      return c;
    }
  }
  std::shared_ptr<modules::Module> module;
  {
    std::unique_lock l(mu_);
    store::Install rec{.id = id, .source = s.source, .source_name = s.name, .key = s.key, .current = v, .fresh = !catalog_};
    st_.installed[id] = rec;
    Remember(s);
    if (!catalog_) AddEvent("module.installed", rec, {{"from_file", true}, {"server_stopped", true}});
    // If the state cannot be saved, the record and the event just added are taken out of memory
    // again, and the placed files are removed.
    if (Status saved = SaveState(); !saved) {
      st_.installed.erase(id);
      if (!catalog_ && !st_.events.empty()) st_.events.pop_back();
      l.unlock();
      (void)external::RemoveData(folder);
      return saved;
    }
    Step("installed saved");
    module = Wrap(id, Build(rec, v));
  }
  // Called after mu_ is released. A failure is returned, but the module stays recorded as
  // installed: there is no earlier version to go back to.
  if (catalog_) return catalog_->Swap(ctx, module);
  return Ok();
}

// Does nothing when the module is not running. The runner leaves the map under the lock but is
// closed after it is released, so other users of mu_ do not wait for the close.
void Store::CloseRunning(const std::string& id) {
  std::shared_ptr<Runner> r;
  {
    std::lock_guard l(mu_);
    auto it = running_.find(id);
    if (it == running_.end()) return;
    r = std::move(it->second);
    running_.erase(it);
  }
  r->Close();
}

Status Store::StartVersion(const Context& ctx, const std::string& id) {
  std::shared_ptr<modules::Module> module;
  {
    std::lock_guard l(mu_);
    auto it = st_.installed.find(id);
    if (it == st_.installed.end()) return Fail(kErrNotInstalled);
    const store::Install& rec = it->second;
    // A pending version wins over the current one. The same call therefore starts the new version
    // during an update and the old one once BackOut has cleared pending.
    module = Wrap(id, Build(rec, rec.pending ? *rec.pending : rec.current));
  }
  if (catalog_) return catalog_->Swap(ctx, module);
  return Ok();
}

// Stops the module, copies its data, saves the new version as pending, starts it, and only then
// makes it current. The new version works on the live data folder; data.update holds the old
// version's data, which BackOut puts back if the start or the saving fails.
Status Store::ApplyUpdate(const Context& ctx, const Staged& s, const Version& v) {
  const std::string& id = s.def.id;
  const std::string mod = ModuleDir(id), folder = path::JoinPath(mod, v.dir);
  const std::string data = DataDir(id), update = path::JoinPath(mod, "data.update");
  auto restart = [&] {
    if (Status r = StartVersion(ctx, id); !r)
      o_.log.Warn("modules: restart", logging::String("module", id), logging::Err(r.error()));
  };
  // Stopped before the copy, so that the running version does not change its data halfway through.
  CloseRunning(id);
  if (Status copied = SaveData(data, update); !copied) {
    (void)external::RemoveData(folder);
    (void)external::RemoveData(update);
    (void)external::RemoveData(update + ".tmp");
    restart();
    // Errors that already carry a code, such as data too large, are returned unchanged; others get
    // a prefix saying which step failed.
    if (!ErrorCodeOf(copied.error()).empty()) return copied;
    return Fail(Errorf("copying the module's data: %w", copied.error()));
  }
  Step("data copied");
  Status pending_saved;
  {
    std::lock_guard l(mu_);
    store::Install& rec = st_.installed[id];
    // Saved before the new version starts: a crash after it has altered the data then leaves a
    // record that an update was under way.
    rec.pending = v;
    pending_saved = SaveState();
    if (!pending_saved) rec.pending.reset();
  }
  if (!pending_saved) {
    (void)external::RemoveData(folder);
    (void)external::RemoveData(update);
    restart();
    return pending_saved;
  }
  Step("pending saved");
  // A version that only lacks a setting is kept, because an administrator can still supply it;
  // other failures undo the update.
  if (Status started = StartVersion(ctx, id); !started && !OnlySetup(started)) return BackOut(ctx, started.error(), v, id);
  std::optional<Version> older;
  Status switched;
  {
    std::lock_guard l(mu_);
    store::Install& rec = st_.installed[id];
    store::Install before = rec;
    // With 7 current, 6 previous and 8 pending, this leaves 8 current and 7 previous, and 6
    // becomes the older one to delete.
    older = rec.previous;
    rec.previous = rec.current;
    rec.current = v;
    rec.pending.reset();
    Remember(s);
    switched = SaveState();
    // Puts the whole record back, pending included, so BackOut starts from the same state as after
    // a failed start.
    if (!switched) rec = before;
  }
  if (!switched) return BackOut(ctx, switched.error(), v, id);
  Step("switched");
  // Done only after the switch is saved; until then the state on disk still names this folder as
  // the previous version.
  if (older && older->dir != v.dir) (void)external::RemoveData(path::JoinPath(mod, older->dir));
  Step("older removed");
  // The copy made before the update becomes the data Rollback needs. The switch is already saved,
  // so a failure here is logged and the update stands.
  if (Status kept = ReplaceDir(path::JoinPath(mod, "data.previous"), update); !kept)
    o_.log.Warn("modules: keeping the previous data", logging::String("module", id), logging::Err(kept.error()));
  return Ok();
}

// Returns an error on both paths: a rolled-back error once the old data are in place, or the
// restoring error when they are not.
Status Store::BackOut(const Context& ctx, const quillmere::Error& cause, const Version& v, const std::string& id) {
  o_.log.Warn("modules: update failed its check, going back", logging::String("module", id), logging::Err(cause));
  const std::string mod = ModuleDir(id);
  CloseRunning(id);
  if (Status restored = ReplaceDir(DataDir(id), path::JoinPath(mod, "data.update")); !restored) {
    o_.log.Error("modules: restoring data", logging::String("module", id), logging::Err(restored.error()));
    std::shared_ptr<modules::Module> placeholder;
    {
      std::lock_guard l(mu_);
      // The old version is not started on data that could not be restored; a placeholder carrying
      // the reason takes its place, and pending stays set.
      placeholder = Wrap(id, std::make_shared<Broken>(id, st_.installed[id].source_name, std::string(kDataLost)));
    }
    if (catalog_) (void)catalog_->Swap(ctx, placeholder);
    return Fail(Errorf("restoring the module's data: %w", restored.error()));
  }
  Step("data restored");
  {
    std::lock_guard l(mu_);
    // Cleared only after the data are back. In the other order, a crash between the two would
    // leave a settled record over data the failed version had touched.
    st_.installed[id].pending.reset();
    if (Status saved = SaveState(); !saved) o_.log.Error("modules: saving state", logging::Err(saved.error()));
  }
  (void)external::RemoveData(path::JoinPath(mod, v.dir));
  if (Status r = StartVersion(ctx, id); !r)
    o_.log.Warn("modules: the previous version reports a problem too", logging::String("module", id),
                logging::Err(r.error()));
  return Fail(NewRolledBack(v.text, cause.Message()));
}

// Needs both a previous version and its saved data. If another operation holds op_, it returns
// busy at once instead of waiting.
Status Store::Rollback(const Context& ctx, const std::string& id) {
  std::unique_lock op(op_, std::try_to_lock);
  if (!op.owns_lock()) return Fail(kErrBusy);
  {
    std::lock_guard l(mu_);
    auto it = st_.installed.find(id);
    if (it == st_.installed.end()) return Fail(kErrNotInstalled);
    if (!it->second.previous || !Exists(path::JoinPath(ModuleDir(id), "data.previous"))) return Fail(kErrNoPrevious);
  }
  CloseRunning(id);
  Status done = [&]() -> Status {
    std::lock_guard l(mu_);
    store::Install& rec = st_.installed[id];
    // Saved before any file moves, so an interrupted rollback can be recognised from the state.
    rec.rolling_back = true;
    // Keeps the automatic update from reinstalling the version being left: going back from 8 to 7
    // blocks 8, but not 9.
    st_.auto_failed[id] = rec.current.sequence;
    if (Status saved = SaveState(); !saved) {
      rec.rolling_back = false;
      return saved;
    }
    Step("rolling back saved");
    // Runs with mu_ still held, unlike StartVersion below, which takes the lock itself.
    return FinishRollback(rec);
  }();
  if (!done) {
    if (Status r = StartVersion(ctx, id); !r)
      o_.log.Warn("modules: restart", logging::String("module", id), logging::Err(r.error()));
    return Fail(Errorf("going back: %w", done.error()));
  }
  // The rollback is already complete, so a problem reported by the older version is logged and
  // does not make the call fail.
  if (Status started = StartVersion(ctx, id); !started && !OnlySetup(started))
    o_.log.Warn("modules: the version gone back to reports a problem", logging::String("module", id),
                logging::Err(started.error()));
  return Ok();
}

// Reads the source again instead of relying on stored offers, then compares the result with what
// the caller approved. The cheap refusals come before the download; op_ is held throughout, so
// installs and rollbacks exclude each other.
Status Store::Install(const Context& ctx, const std::string& source, const std::string& id, uint64_t sequence,
                      bool accept_risk, const std::string& digest) {
  std::unique_lock op(op_, std::try_to_lock);
  if (!op.owns_lock()) return Fail(kErrBusy);
  std::optional<SourceInfo> src;
  {
    std::lock_guard l(mu_);
    for (SourceInfo& s : SourceList()) {
      if (s.id == source) src = std::move(s);
    }
  }
  if (!src) return Fail(kErrSourceNotFound);
  Result<std::vector<OfferItem>> items = ReadSource(ctx, *src);
  if (!items) {
    o_.log.Warn("modules: repository", logging::String("source", source), logging::Err(items.error()));
    return Fail(Errorf("%w: %v", kErrUnreachable, items.error()));
  }
  std::optional<OfferItem> item;
  {
    std::lock_guard l(mu_);
    for (const OfferItem& i : *items) {
      if (i.def.id == id) item = i;
    }
    // The wanted item was copied above, because the list is moved here to refresh the stored
    // offers.
    offers_[source] = OfferSet{.items = std::move(*items)};
  }
  if (!item) return Fail(kErrSourceNotFound);
  // If sequence 7 was approved and the repository now offers 8, or the capabilities differ, the
  // caller has to approve again.
  if (item->seq != sequence || CapabilityDigest(item->def) != digest) return Fail(kErrCapabilitiesChanged);
  if (source != kSourceOfficial && !accept_risk) return Fail(kErrRiskNotAccepted);
  TRY(CheckInstallable(id, source, item->seq));
  std::string file =
      TRY(Download(ctx, src->url + "/" + repo::ArchivePath(id, item->seq, o_.platform), item->size, item->sha));
  // Deletes the downloaded archive on each return from here on, success included, since Prepare
  // unpacks into a folder of its own.
  struct Drop {
    std::string path;
    ~Drop() { unlink(path.c_str()); }
  } drop{file};
  // The source's anchor opens the root and the root opens the release, which gives Prepare the
  // signed definition to compare with the unpacked one.
  Result<repo::Root> root = repo::OpenRoot(item->root_doc, src->anchor, 0);
  if (!root) return Fail(Refused(root.error()));
  Result<repo::Release> rel = root->OpenRelease(item->release_doc);
  if (!rel) return Fail(Refused(rel.error()));
  Staged s = TRY(Prepare(file, item->tree, &*rel));
  s.source = source;
  s.name = src->name;
  s.key = src->key;
  s.seq = item->seq;
  s.release = item->release_doc;
  s.root = item->root_doc;
  s.official = source == kSourceOfficial;
  Status applied = Apply(ctx, std::move(s));
  // Runs whether or not the install succeeded, and does not change the result returned.
  EnforceRevocations(ctx, source);
  return applied;
}

}  // namespace quillmere::modules::store
