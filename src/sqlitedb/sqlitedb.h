// The one handle on the server's SQLite database: a single writer connection, a pool of
// read-only connections, and WithTx, the only way to run several writes as one unit. Also
// the connection strings, the error classifiers, the instance lock on the data directory
// and the local-disk check.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/result.h"
#include "platform/fsinfo/fsinfo.h"
#include "platform/telemetry/telemetry.h"
#include "sqlitedb/backup.h"
#include "sqlitedb/conn.h"
#include "sqlitedb/pool.h"

namespace quillmere::sqlitedb {

inline constexpr Duration kDefaultBusyTimeout = std::chrono::seconds(5);

// The connection string of the database's writer (read_only false) or of its readers.
std::string DSN(const std::string& path, bool read_only, Duration busy_timeout);

// True when err is, or wraps, a SQLite unique or primary-key violation.
bool IsUniqueViolation(const Error& err);

// The open transaction of WithTx: every statement given it runs inside the transaction.
class Tx final : public DBTX {
 public:
  Result<ExecResult> ExecContext(const Context& ctx, std::string_view sql, const Args& args = {}) override;
  Result<Rows> QueryContext(const Context& ctx, std::string_view sql, const Args& args = {}) override;

 private:
  friend class DB;
  explicit Tx(Conn& conn) : conn_(conn) {}
  Conn& conn_;
};

class DB {
 public:
  // Opens the database at path: readers <= 0 means the larger of 4 and the processors the
  // process may use; busy_timeout <= 0 means 5 s; no provider means the process-wide one.
  static Result<std::unique_ptr<DB>> Open(const Context& ctx, const std::string& path, int readers = 0,
                                          Duration busy_timeout = Duration(0),
                                          std::shared_ptr<telemetry::MeterProvider> provider = nullptr);
  ~DB();
  DB(const DB&) = delete;
  DB& operator=(const DB&) = delete;

  const std::string& Path() const { return path_; }
  Pool& Reader() { return *reader_; }
  Pool& Writer() { return *writer_; }

  // Runs fn inside one write transaction on the single writer. An error of fn rolls back
  // and is returned unchanged; an exception rolls back and goes on to the caller; otherwise
  // the transaction commits ("commit: %w" when that fails). fn must not call WithTx or use
  // the writer pool itself.
  Status WithTx(const Context& ctx, const std::function<Status(Tx&)>& fn);
  // The readiness check: a read on a reader, then the writer.
  Status Ping(const Context& ctx);
  // The text of "SELECT sqlite_version()".
  Result<std::string> SQLiteVersion(const Context& ctx);
  // Checkpoints the WAL and closes both pools; every failure is reported together.
  Status Close();

 private:
  struct Metrics;
  DB() = default;
  Status NewMetrics(const std::shared_ptr<telemetry::MeterProvider>& provider);

  std::string path_;
  std::shared_ptr<Pool> writer_;
  std::shared_ptr<Pool> reader_;
  std::unique_ptr<Metrics> metrics_;
  bool closed_ = false;
};

// Another process works on the data directory.
extern const Error kErrInstanceLocked;  // "another quillmere process is using this data directory (stop the server before migrating or restoring)"

inline constexpr std::string_view kLockFileName = "quillmere.lock";

// An exclusive SQLite lock on "quillmere.lock" in the data directory, held until Release
// (or the end of the process).
class InstanceLock {
 public:
  ~InstanceLock() { (void)Release(); }
  // Drops the lock; nothing happens the second time.
  Status Release();

 private:
  friend Result<std::unique_ptr<InstanceLock>> AcquireInstanceLock(const Context& ctx, const std::string& data_dir);
  InstanceLock() = default;
  std::shared_ptr<Pool> db_;
  Lease conn_;
};

// Takes the lock at once or fails with kErrInstanceLocked (no waiting).
Result<std::unique_ptr<InstanceLock>> AcquireInstanceLock(const Context& ctx, const std::string& data_dir);

// What CheckLocalFS found; error is set for a network filesystem (info names it).
struct LocalFSCheck {
  fsinfo::Info info;
  Error error;
};
// Refuses a directory on a network filesystem; a filesystem that cannot be examined, or
// one that may be either (FUSE, 9P), passes as uncertain.
LocalFSCheck CheckLocalFS(const std::string& dir);

namespace detail {
// True when err is, or wraps, SQLITE_BUSY or SQLITE_LOCKED in any extended form.
bool IsBusy(const Error& err);
// Busy or locked becomes kErrInstanceLocked; anything else "instance lock: %w".
Error LockError(const Error& err);
// Creates the file empty with mode 0600 when it does not exist, so that SQLite, which gives
// the "-wal" and "-shm" files the mode of the database, never makes a file others can read.
void CreatePrivate(const std::string& path);
// The number of readers for a request and a count of usable processors.
int ReaderCount(int requested, int processors);
LocalFSCheck CheckLocalFSWith(const std::string& dir, const std::function<Result<fsinfo::Info>(const std::string&)>& detect);
}  // namespace detail

}  // namespace quillmere::sqlitedb
