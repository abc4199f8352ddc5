// Copies of the database file: Backup writes a consistent, compacted copy of the live
// database and checks it, Verify runs SQLite's integrity check on any database file, and
// Restore puts a verified copy in place of the database while keeping the files it replaces.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "base/time.h"

namespace quillmere::sqlitedb {

// Writes a copy of the database at db_path to dest, a new file (an existing one is never
// touched) made with mode 0600 from its first moment, in folders created 0700 when missing.
// Safe while the server writes: the copy is the database as it stood at one moment. The copy
// is verified; when only that fails, the written file stays for inspection.
Status Backup(const Context& ctx, const std::string& db_path, const std::string& dest);

// SQLite's integrity check of the database file at path: none when it passes, otherwise
// "integrity check failed: " and the first problems in SQLite's words. A path that cannot be
// examined gives the system's error unchanged.
Status Verify(const Context& ctx, const std::string& path);

// What Restore moved aside, in the order database, "-wal", "-shm" (new names), with its
// error, if any. The list is filled on failure too: it names what is still under a kept name.
struct RestoreResult {
  std::vector<std::string> kept;
  Error error;
};

// Puts the verified backup in place of the database at db_path. The current database and its
// "-wal" and "-shm" files are renamed with the suffix ".before-restore-<stamp>" and never
// deleted; the data directory is never left without a database: the copy is written and
// synced beside it first, and a failure before it is in place puts the kept files back.
// Nothing may have the database open: the caller holds the instance lock.
RestoreResult Restore(const Context& ctx, const std::string& backup_path, const std::string& db_path);

// The time in UTC as "20261216T184500Z", the stamp of backup names and kept files.
std::string BackupStamp(Time t);

namespace detail {
// Copies source to a new file dest (exclusive create, mode 0600) and flushes it to the disk.
Status CopyFile(const std::string& source, const std::string& dest);
// Flushes the file to the disk.
Status SyncFile(const std::string& path);

// Restore with its clock and its renames given (tests inject failures here).
struct RestoreOps {
  std::function<Time()> now = Now;
  std::function<int(const std::string& from, const std::string& to)> rename;
};
RestoreResult RestoreWith(const Context& ctx, const std::string& backup_path, const std::string& db_path,
                          const RestoreOps& ops);
}  // namespace detail

}  // namespace quillmere::sqlitedb
