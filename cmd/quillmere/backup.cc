/*
 * Creates, verifies or restores a database backup from the command line. Backup loads the
 * configuration, picks the operation from the first argument and passes it a context; the sqlitedb
 * calls do the work, and their errors go to err. Restore alone takes the instance lock here, since
 * it replaces the live files. The exit status is 0 on success, 1 when the operation itself failed
 * and 2 when it couldn't begin: wrong usage, invalid configuration or a lock not obtained.
 */
#include <sys/stat.h>

#include "base/flags.h"
#include "base/format.h"
#include "base/path.h"
#include "cmd/quillmere/commands.h"
#include "cmd/quillmere/signals.h"
#include "sqlitedb/sqlitedb.h"

namespace quillmere::cmd {

namespace {

int BackupCreate(const Context& ctx, const config::Config& cfg, const std::vector<std::string>& args,
                 std::ostream& out, std::ostream& err) {
  std::string output;
  FlagSet flags("backup create", err);
  flags.String("o", &output, "output file (default: <data dir>/backups/quillmere-<time>.db)");
  if (!flags.Parse(args)) return 2;
  // A relative -o stays relative: to the working folder, as the administrator typed it.
  if (output.empty()) output = path::JoinPath(cfg.BackupDir(), "quillmere-" + sqlitedb::BackupStamp(Now()) + ".db");
  const std::string db = cfg.DatabasePath();
  struct stat st {};
  // Checked first so that a wrong data folder is reported with the path that was tried.
  if (::stat(db.c_str(), &st) != 0) {
    err << Sprintf("backup: no database at %s\n", db);
    return 1;
  }
  if (Status s = sqlitedb::Backup(ctx, db, output); !s) {
    err << Sprintf("%v\n", s.error());
    return 1;
  }
  out << Sprintf("backup written and verified: %s\n", output);
  out << "it contains the database only: media files, artwork cache and configuration are backed up separately "
         "(docs/operations/backup-restore-upgrade.md)\n";
  return 0;
}

int BackupVerify(const Context& ctx, const std::string& file, std::ostream& out, std::ostream& err) {
  if (Status s = sqlitedb::Verify(ctx, file); !s) {
    err << Sprintf("%s: %v\n", file, s.error());
    return 1;
  }
  out << Sprintf("%s: ok\n", file);
  return 0;
}

int BackupRestore(const Context& ctx, const config::Config& cfg, const std::string& file, std::ostream& out,
                  std::ostream& err) {
  // Nothing may have the database open while its files are swapped; a running server holds
  // this lock too.
  Result<std::unique_ptr<sqlitedb::InstanceLock>> lock = sqlitedb::AcquireInstanceLock(ctx, cfg.data_dir);
  // Status 2, not 1: nothing has been moved or replaced at this point.
  if (!lock) {
    err << Sprintf("restore: %v\n", lock.error());
    return 2;
  }
  // The result carries the files kept and the error side by side, as a restore can fail after
  // moving files. The lock is held until this function returns, so it covers the whole swap.
  sqlitedb::RestoreResult r = sqlitedb::Restore(ctx, file, cfg.DatabasePath());
  // Said even after a failure, so that the administrator can find what was moved aside.
  for (const std::string& kept : r.kept) out << Sprintf("previous file kept: %s\n", kept);
  if (r.error) {
    err << Sprintf("%v\n", r.error);
    return 1;
  }
  out << Sprintf("database restored from %s; start the server to apply any pending migrations\n", file);
  return 0;
}

}  // namespace

int Backup(const std::vector<std::string>& args, std::ostream& out, std::ostream& err, const std::string& env_file) {
  if (args.empty()) {
    err << "usage: quillmere backup create [-o file] | verify <file> | restore <file>\n";
    return 2;
  }
  // Loaded before the subcommand is looked at, so verify also needs a valid configuration,
  // although it reads only the file it is given.
  std::optional<config::Config> cfg = LoadConfig(err, env_file);
  if (!cfg) return 2;
  CommandContext cc;
  const std::string& sub = args[0];
  // The subcommand's name is dropped, leaving only the flags for BackupCreate to parse.
  if (sub == "create") return BackupCreate(cc.context(), *cfg, {args.begin() + 1, args.end()}, out, err);
  if (sub == "verify") {
    // args still includes the subcommand, so 2 means exactly one file.
    if (args.size() != 2) {
      err << "usage: quillmere backup verify <file>\n";
      return 2;
    }
    return BackupVerify(cc.context(), args[1], out, err);
  }
  if (sub == "restore") {
    if (args.size() != 2) {
      err << "usage: quillmere backup restore <file>\n";
      return 2;
    }
    return BackupRestore(cc.context(), *cfg, args[1], out, err);
  }
  err << Sprintf("unknown backup command %q\n", sub);
  return 2;
}

}  // namespace quillmere::cmd
