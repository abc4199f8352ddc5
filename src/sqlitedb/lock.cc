/*
 * Keeps two processes from using one data directory, and reports whether that directory is on a
 * network filesystem. The instance lock is an exclusive SQLite lock on a separate small database,
 * held by a connection that stays leased from acquisition to Release.
 */
#include <unistd.h>

#include "base/format.h"
#include "base/path.h"
#include "sqlitedb/sqlitedb.h"

namespace quillmere::sqlitedb {

const Error kErrInstanceLocked = Error::Fixed(
    "another quillmere process is using this data directory (stop the server before migrating or restoring)");

namespace detail {

// Only busy or locked becomes the fixed error; other failures keep their cause behind a prefix.
Error LockError(const Error& err) {
  if (IsBusy(err)) return kErrInstanceLocked;
  return Errorf("instance lock: %w", err);
}

// An error is returned for a network filesystem or an unresolvable path; a failed detection gives
// kUncertain without one.
LocalFSCheck CheckLocalFSWith(const std::string& dir,
                              const std::function<Result<fsinfo::Info>(const std::string&)>& detect) {
  Result<std::string> abs = path::Abs(dir);
  if (!abs) return {fsinfo::Info{}, abs.error()};
  Result<fsinfo::Info> info = detect(*abs);
  // What cannot be examined cannot be confirmed local either: the caller warns and goes on.
  if (!info) return {fsinfo::Info{fsinfo::Kind::kUncertain, "", ""}, Error()};
  if (info->kind == fsinfo::Kind::kNetwork) {
    return {*info, Errorf("data directory %s is on a network filesystem (%s); the SQLite database must be on a local "
                          "disk — move QUILLMERE_DATA_DIR (media libraries can stay on the network share)",
                          *abs, info->name)};
  }
  return {*info, Error()};
}

}  // namespace detail

LocalFSCheck CheckLocalFS(const std::string& dir) { return detail::CheckLocalFSWith(dir, fsinfo::Detect); }

Result<std::unique_ptr<InstanceLock>> AcquireInstanceLock(const Context& ctx, const std::string& data_dir) {
  // A zero busy timeout refuses at once instead of waiting for the other holder. In DELETE journal
  // mode an exclusive lock shuts out readers as well as writers.
  std::string dsn = path::JoinPath(data_dir, kLockFileName) +
                    "?_busy_timeout=0&_journal_mode=DELETE&_pragma=locking_mode(EXCLUSIVE)";
  std::shared_ptr<Pool> pool = TRY_WRAP(Pool::New(dsn), "instance lock: %w");
  pool->SetMaxOpen(1);
  detail::CreatePrivate(path::JoinPath(data_dir, kLockFileName));
  // Opening the connection already fails as busy when another process holds the file.
  Result<Lease> conn = pool->Acquire(ctx);
  if (!conn) {
    (void)pool->Close();
    return Fail(detail::LockError(conn.error()));
  }
  // Writing takes the exclusive lock, which the EXCLUSIVE locking mode keeps until the
  // connection closes.
  std::string sql = Sprintf(
      "CREATE TABLE IF NOT EXISTS holder (pid INTEGER, since INTEGER); DELETE FROM holder; "
      "INSERT INTO holder (pid, since) VALUES (%d, %d);",
      static_cast<int64_t>(getpid()), UnixMilli(Now()));
  if (Status s = (*conn)->ExecScript(ctx, sql); !s) {
    (void)conn->Discard();
    (void)pool->Close();
    return Fail(detail::LockError(s.error()));
  }
  std::unique_ptr<InstanceLock> lock(new InstanceLock());
  lock->db_ = std::move(pool);
  // The lock lasts as long as this connection stays open. The system drops it if the process dies,
  // so a leftover file blocks nobody.
  lock->conn_ = std::move(*conn);
  return lock;
}

Status InstanceLock::Release() {
  if (!db_) return Ok();
  // The leased connection goes before its pool. Both results are kept, and clearing db_ makes a
  // second call return Ok, even after an error.
  Status a = conn_.Discard();
  Status b = db_->Close();
  db_.reset();
  if (Error e = JoinErrors(ErrorOf(a), ErrorOf(b))) return Fail(e);
  return Ok();
}

}  // namespace quillmere::sqlitedb
