/*
 * Gets the server's data directory and SQLite database ready for use, and runs or reports schema
 * migrations. OpenCoordinatorDB checks the directory, takes the instance lock, compares schema
 * versions, migrates when allowed, then opens the database and settles its instance ID. MigrateUp
 * takes the same first two steps but goes straight to the migration, without consulting
 * auto_migrate. Both hand the work to MigrateLocked, which relies on its caller holding the lock
 * and copies an existing database before changing it. MigrationStatus takes no lock and leaves the
 * data directory unprepared.
 */
#include "app/datadir/datadir.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <ctime>

#include "base/files.h"
#include "base/format.h"
#include "base/path.h"
#include "dbgen/instance.h"
#include "platform/buildinfo/buildinfo.h"

namespace quillmere::datadir {

// OpenCoordinatorDB wraps this with %w, so callers can recognise the case with Is while the
// message still carries both version numbers.
const Error kErrSchemaOutOfDate = Error::Fixed("database schema is out of date");

namespace {

// The backup just taken counts towards this number, because pruning runs after a successful
// migration.
constexpr size_t kKeepMigrationBackups = 3;

Error NewerThanBuild(int64_t current, int64_t target) {
  return Errorf(
      "database schema version %d is newer than this build supports (%d): downgrades are not supported, run a newer "
      "quillmere or restore a backup",
      current, target);
}

}  // namespace

// Proves the directory is writable by creating a real file in it, so a wrong owner or mode shows
// up here with a clear message and not later as a database error.
Status PrepareDataDir(const logging::Logger& log, const config::Config& cfg) {
  TRY_WRAP(MkdirAll(cfg.data_dir, 0700), "data directory: %w");
  std::string tmpl = path::JoinPath(cfg.data_dir, ".write-test-XXXXXX");
  // mkstemp replaces the X's inside tmpl itself, so the unlink below removes the file that was
  // really created.
  int fd = mkstemp(tmpl.data());
  if (fd < 0) {
    return Fail(Errorf("data directory %s is not writable by this process (uid %d): fix its owner or permissions: %w",
                       cfg.data_dir, static_cast<int64_t>(getuid()), Error::PathErrno("open", tmpl, errno)));
  }
  close(fd);
  unlink(tmpl.c_str());
  sqlitedb::LocalFSCheck fs = sqlitedb::CheckLocalFS(cfg.data_dir);
  if (fs.error) return Fail(fs.error);
  // A filesystem that cannot be classified is only worth a warning; startup goes on. An error from
  // the check itself stops it.
  if (fs.info.kind == fsinfo::Kind::kUncertain) {
    log.Warn("cannot confirm the data directory is on a local disk; the SQLite database must not be on a network share",
             logging::String("data_dir", cfg.data_dir), logging::String("filesystem", fs.info.name));
  }
  return Ok();
}

// Uses a migrator of its own and closes it before returning, so it is finished with the database
// before a migration or DB::Open follows. A failed close fails the whole read.
Result<SchemaVersions> ReadSchemaVersions(const Context& ctx, const config::Config& cfg, const Files& files) {
  std::unique_ptr<sqlitedb::Migrator> m = TRY(sqlitedb::Migrator::New(cfg.DatabasePath(), files));
  SchemaVersions v;
  auto [current, target] = TRY(m->Versions(ctx));
  v.current = current;
  v.target = target;
  v.pending = TRY(m->Pending(ctx));
  TRY(m->Close());
  return v;
}

// The caller must hold the instance lock. Failures are reported in out.error next to whatever else
// is known by then, such as the backup path, which a plain Result would lose.
MigrationOutcome MigrateLocked(const Context& ctx, const logging::Logger& log, const config::Config& cfg,
                               const Files& files) {
  MigrationOutcome out;
  Result<std::unique_ptr<sqlitedb::Migrator>> m = sqlitedb::Migrator::New(cfg.DatabasePath(), files, log);
  if (!m) {
    out.error = m.error();
    return out;
  }
  Result<std::pair<int64_t, int64_t>> versions = (*m)->Versions(ctx);
  if (!versions) {
    out.error = versions.error();
    return out;
  }
  auto [current, target] = *versions;
  // Both start at the current version, so an early return reports that nothing moved.
  out.from = out.to = current;
  Result<bool> pending = (*m)->Pending(ctx);
  if (!pending) {
    out.error = pending.error();
    return out;
  }
  if (target < current) {
    // A database newer than this build is left as it is, and that is no success.
    out.error = NewerThanBuild(current, target);
    return out;
  }
  if (!*pending) return out;

  // Version 0 means no migration has been applied yet, so there is no earlier state to save. At
  // version 4 the file is named pre-migrate-v4-<stamp>.db; PruneMigrationBackups finds backups by
  // that prefix and suffix, so the two must change together.
  if (current > 0) {
    out.backup = path::JoinPath(cfg.BackupDir(), Sprintf("pre-migrate-v%d-%s.db", current, sqlitedb::BackupStamp(Now())));
    log.Info(ctx, "backing up before migration", logging::String("backup", out.backup));
    // The backup has to succeed before Up runs; otherwise a failed migration would leave no copy
    // to return to.
    if (Status s = sqlitedb::Backup(ctx, cfg.DatabasePath(), out.backup); !s) {
      out.error = Errorf("pre-migration backup failed, nothing was migrated: %w", s.error());
      return out;
    }
  }
  Result<std::vector<sqlitedb::MigrationState>> applied = (*m)->Up(ctx);
  if (!applied) {
    out.error = out.backup.empty() ? applied.error()
                                   : Errorf("%w (backup of the previous state: %s)", applied.error(), out.backup);
    // The version is read again because a failed run may have applied some of its migrations. 0
    // here means it could not be read.
    Result<std::pair<int64_t, int64_t>> after = (*m)->Versions(ctx);
    out.to = after ? after->first : 0;
    return out;
  }
  out.applied = std::move(*applied);
  Result<std::pair<int64_t, int64_t>> after = (*m)->Versions(ctx);
  out.to = after ? after->first : 0;
  log.Info(ctx, "migrations applied", logging::Int("from", out.from), logging::Int("to", out.to));
  if (!out.backup.empty()) {
    for (const std::string& removed : PruneMigrationBackups(cfg.BackupDir(), kKeepMigrationBackups)) {
      log.Info(ctx, "old pre-migration backup removed", logging::String("backup", removed));
    }
  }
  (void)(*m)->Close();
  return out;
}

// Keeps the `keep` files with the greatest stamps and returns the paths it really deleted; a file
// that cannot be unlinked is left out of the list. A directory that cannot be opened yields an
// empty list.
std::vector<std::string> PruneMigrationBackups(const std::string& dir, size_t keep) {
  struct Candidate {
    std::string name;
    std::string stamp;
  };
  std::vector<Candidate> found;
  DIR* d = opendir(dir.c_str());
  if (!d) return {};
  while (struct dirent* e = readdir(d)) {
    std::string name = e->d_name;
    if (!name.starts_with("pre-migrate-v") || !name.ends_with(".db")) continue;
    struct stat st;
    // lstat does not follow symbolic links, so a link with a matching name is skipped, as are
    // directories.
    if (lstat(path::JoinPath(dir, name).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    // The stamp is the text after the last dash. Sorting by whole names would compare version
    // digits first and put v9 above v10 whatever their age.
    found.push_back({name, name.substr(name.rfind('-') + 1)});
  }
  closedir(d);
  if (found.size() <= keep) return {};
  std::sort(found.begin(), found.end(), [](const Candidate& a, const Candidate& b) { return a.stamp > b.stamp; });
  std::vector<std::string> removed;
  // With five backups and keep at 3, indexes 3 and 4 are deleted, the two with the lowest stamps.
  for (size_t i = keep; i < found.size(); i++) {
    std::string p = path::JoinPath(dir, found[i].name);
    if (unlink(p.c_str()) == 0) removed.push_back(p);
  }
  return removed;
}

// Reads or creates the ID in one transaction, so the lookup and the insert belong together. An
// existing row keeps its ID and gets a new time and build version.
Result<id::ID> EnsureInstance(const Context& ctx, sqlitedb::DB& db) {
  int64_t now = UnixMilli(Now());
  std::string version = buildinfo::Get().version;
  id::ID result;
  TRY(db.WithTx(ctx, [&](sqlitedb::Tx& tx) -> Status {
    Result<dbgen::GetInstanceRow> row = dbgen::GetInstance(ctx, tx);
    if (!row) {
      // Only a missing row leads to a new ID; any other read error is passed on, so a failed read
      // cannot replace the instance's identity.
      if (!Is(row.error(), sqlitedb::kErrNoRows)) return Fail(row.error());
      result = id::New();
      return dbgen::CreateInstance(ctx, tx, {result.Bytes(), now, now, version});
    }
    result = TRY(id::FromBytes(std::span<const uint8_t>(row->instance_id)));
    return dbgen::TouchInstance(ctx, tx, {now, version});
  }));
  return result;
}

// The database is closed before the lock is released, so no other holder of the lock can meet a
// connection still open here. The lock is released even if closing the database fails, and both
// errors are joined. The resets make a second call do nothing and return Ok.
Status CoordinatorDB::Close() {
  Error db_err, lock_err;
  if (db_) {
    db_err = ErrorOf(db_->Close());
    db_.reset();
  }
  if (lock_) {
    lock_err = ErrorOf(lock_->Release());
    lock_.reset();
  }
  if (Error e = JoinErrors(db_err, lock_err)) return Fail(e);
  return Ok();
}

Result<std::unique_ptr<CoordinatorDB>> OpenCoordinatorDB(const Context& ctx, const logging::Logger& log,
                                                         const config::Config& cfg,
                                                         const SecretsKeyCheck& check_secrets_key, const Files& files) {
  TRY(PrepareDataDir(log, cfg));
  std::unique_ptr<CoordinatorDB> c(new CoordinatorDB());
  // From here on every failure closes what is open (the destructor) and releases the lock.
  c->lock_ = TRY(sqlitedb::AcquireInstanceLock(ctx, cfg.data_dir));
  SchemaVersions v = TRY(ReadSchemaVersions(ctx, cfg, files));
  // Checked before pending, so a database at version 7 under a build that knows 5 is refused
  // whatever auto_migrate says.
  if (v.target < v.current) return Fail(NewerThanBuild(v.current, v.target));
  if (v.pending) {
    // A new database at version 0 is migrated even with auto_migrate off. One at version 4 with
    // target 6 is refused until the operator runs the command or sets the option.
    if (v.current > 0 && !cfg.auto_migrate) {
      return Fail(Errorf("%w: version %d, this build needs %d — run `quillmere migrate up` (a backup is taken first) "
                         "or set %sAUTO_MIGRATE=true",
                         kErrSchemaOutOfDate, v.current, v.target, "QUILLMERE_"));
    }
    MigrationOutcome out = MigrateLocked(ctx, log, cfg, files);
    if (out.error) return Fail(out.error);
  }
  c->db_ = TRY(sqlitedb::DB::Open(ctx, cfg.DatabasePath()));
  c->instance_ = TRY(EnsureInstance(ctx, *c->db_));
  // The check is optional and needs the open database; its failure abandons the startup.
  if (check_secrets_key) TRY(check_secrets_key(ctx, cfg.data_dir, *c->db_));
  Result<std::string> sqlite = c->db_->SQLiteVersion(ctx);
  // v was read before any migration, so v.current may be out of date here and the target is
  // logged. A failed SQLite version query just leaves that field empty.
  log.Info(ctx, "database ready", logging::String("path", cfg.DatabasePath()), logging::Int("schema_version", v.target),
           logging::String("sqlite", sqlite ? *sqlite : ""), logging::String("instance", id::Encode("srv", c->instance_)));
  return c;
}

MigrationOutcome MigrateUp(const Context& ctx, const logging::Logger& log, const config::Config& cfg,
                           const Files& files) {
  MigrationOutcome out;
  if (Status s = PrepareDataDir(log, cfg); !s) {
    out.error = s.error();
    return out;
  }
  Result<std::unique_ptr<sqlitedb::InstanceLock>> lock = sqlitedb::AcquireInstanceLock(ctx, cfg.data_dir);
  if (!lock) {
    out.error = lock.error();
    return out;
  }
  out = MigrateLocked(ctx, log, cfg, files);
  (void)(*lock)->Release();
  return out;
}

// Works for a data directory without a database too: the migrator then runs on a uniquely named
// temporary file.
Result<std::vector<sqlitedb::MigrationState>> MigrationStatus(const Context& ctx, const config::Config& cfg,
                                                              const Files& files) {
  std::string db_path = cfg.DatabasePath();
  bool scratch = false;
  struct stat st;
  if (stat(db_path.c_str(), &st) != 0) {
    // No database yet: read the states from a scratch file, so the data directory stays
    // as it is.
    const char* tmp = getenv("TMPDIR");
    std::string dir = tmp && *tmp ? tmp : "/tmp";
    db_path = path::JoinPath(dir, "quillmere-status-" + id::New().String() + ".db");
    scratch = true;
  }
  // TRY returns from the enclosing function, so the lambda confines it: on failure control still
  // reaches the cleanup below, with the migrator already destroyed.
  Result<std::vector<sqlitedb::MigrationState>> states = [&]() -> Result<std::vector<sqlitedb::MigrationState>> {
    std::unique_ptr<sqlitedb::Migrator> m = TRY(sqlitedb::Migrator::New(db_path, files));
    std::vector<sqlitedb::MigrationState> list = TRY(m->Status(ctx));
    TRY(m->Close());
    return list;
  }();
  if (scratch) {
    // SQLite may leave write-ahead log, shared-memory or journal files beside the database;
    // unlinking one that does not exist is harmless.
    for (const std::string& f : {db_path, db_path + "-wal", db_path + "-shm", db_path + "-journal"}) unlink(f.c_str());
  }
  return states;
}

}  // namespace quillmere::datadir
