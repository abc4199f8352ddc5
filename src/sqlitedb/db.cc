/*
 * Opens one SQLite file through two pools, a writer limited to one connection and a set of
 * query-only readers, and runs write transactions on the writer. Open sets up the writer first,
 * confirms WAL mode and file permissions, then adds the readers and metrics and pings both pools.
 * WithTx leases the writer, lends it to a callback as a Tx, then commits or rolls back, recording
 * the wait, the hold time and the outcome. Close checkpoints the log before closing the pools, and
 * later calls do nothing.
 */
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "base/format.h"
#include "base/strings.h"
#include "sqlitedb/sqlitedb.h"

namespace quillmere::sqlitedb {

namespace {

// Query escaping of URL query values: letters, digits and "-_.~" stay, a blank is "+".
std::string QueryEscape(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      // Works on single bytes, so "temp_store(MEMORY)" becomes "temp_store%28MEMORY%29" and a
      // multi-byte UTF-8 character becomes several escapes.
      out += Sprintf("%%%02X", static_cast<int>(c));
    }
  }
  return out;
}

// Counts the processors in this process's affinity mask, which can be fewer than the machine has;
// falls back to 1 when the mask cannot be read.
int UsableProcessors() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof(set), &set) == 0) return CPU_COUNT(&set);
  return 1;
}

double Seconds(Duration d) { return std::chrono::duration<double>(d).count(); }

// Upper bounds in seconds, matching what Seconds returns: a 3 ms wait falls between 0.0025 and
// 0.005.
const std::vector<double> kWriteBuckets = {0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05,
                                           0.1,    0.25,  0.5,    1,     2.5,  5};

}  // namespace

std::string DSN(const std::string& path, bool read_only, Duration busy_timeout) {
  int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(busy_timeout).count();
  // Keys in ascending order, as a URL query.
  std::string q = Sprintf("_busy_timeout=%d&_foreign_keys=1&_journal_mode=WAL", ms);
  q += "&_pragma=" + QueryEscape("temp_store(MEMORY)");
  if (read_only) q += "&_pragma=" + QueryEscape("mmap_size(268435456)") + "&_query_only=1";
  q += "&_synchronous=NORMAL";
  q += read_only ? "&_txlock=deferred" : "&_txlock=immediate";
  return path + "?" + q;
}

// Compares the full extended code, so other constraint failures such as NOT NULL give false, as
// does an error that holds no SQLiteError.
bool IsUniqueViolation(const Error& err) {
  const SQLiteError* e = As<SQLiteError>(err);
  return e && (e->Code() == SQLITE_CONSTRAINT_UNIQUE || e->Code() == SQLITE_CONSTRAINT_PRIMARYKEY);
}

namespace detail {

bool IsBusy(const Error& err) {
  const SQLiteError* e = As<SQLiteError>(err);
  if (!e) return false;
  // Masking folds the extended codes into their primary one: SQLITE_BUSY_SNAPSHOT is 517, and 517
  // & 0xff is 5, SQLITE_BUSY.
  int primary = e->Code() & 0xff;
  return primary == SQLITE_BUSY || primary == SQLITE_LOCKED;
}

// Must run before SQLite opens the path: the file then exists with owner-only access, and closing
// this descriptor cannot drop POSIX locks that SQLite holds on it. O_EXCL leaves an existing file
// unopened and unchanged.
void CreatePrivate(const std::string& path) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd >= 0) close(fd);
}

// With nothing requested, 2 processors give 4 readers and 16 give 16; an explicit 1 stays 1.
int ReaderCount(int requested, int processors) {
  if (requested > 0) return requested;
  return std::max(4, processors);
}

}  // namespace detail

// ---- Tx ----

Result<ExecResult> Tx::ExecContext(const Context& ctx, std::string_view sql, const Args& args) {
  return conn_.Exec(ctx, sql, args);
}

// No release function is passed, so closing the cursor leaves the connection with the transaction.
// Close cursors before the WithTx callback returns, since the connection serves other callers
// afterwards.
Result<Rows> Tx::QueryContext(const Context& ctx, std::string_view sql, const Args& args) {
  return conn_.Query(ctx, sql, args);
}

// ---- DB ----

struct DB::Metrics {
  std::shared_ptr<telemetry::Float64Histogram> wait;
  std::shared_ptr<telemetry::Float64Histogram> hold;
  std::shared_ptr<telemetry::Int64Counter> outcomes;
  telemetry::Registration reg;
};

Status DB::NewMetrics(const std::shared_ptr<telemetry::MeterProvider>& provider) {
  telemetry::Meter& m = provider->GetMeter("quillmere/sqlitedb");
  auto metrics = std::make_unique<Metrics>();
  metrics->wait = TRY(m.Float64Histogram(
      "quillmere.db.write.wait",
      {"Time to obtain the single writer and its write lock (BEGIN IMMEDIATE).", "s", kWriteBuckets}));
  metrics->hold = TRY(m.Float64Histogram(
      "quillmere.db.write.duration",
      {"Time a write transaction holds the writer, from BEGIN to COMMIT or ROLLBACK.", "s", kWriteBuckets}));
  metrics->outcomes = TRY(m.Int64Counter(
      "quillmere.db.write.transactions",
      {"Write transactions by outcome: committed, rolled_back, begin_failed, commit_failed.", "", {}}));
  auto in_use = TRY(m.Int64ObservableGauge("quillmere.db.connections.in_use",
                                           {"Connections in use, by pool (writer, reader).", "", {}}));
  auto waits = TRY(m.Int64ObservableCounter("quillmere.db.connections.waits",
                                            {"Times a caller waited for a free connection, by pool.", "", {}}));
  // Weak pointers keep the metrics callback from extending the life of the pools; a pool that is
  // gone is skipped.
  std::weak_ptr<Pool> writer = writer_, reader = reader_;
  metrics->reg = TRY(m.RegisterCallback([in_use, waits, writer, reader](telemetry::Observer& o) {
    for (auto [name, weak] : {std::pair{"writer", writer}, std::pair{"reader", reader}}) {
      if (auto p = weak.lock()) {
        PoolStats s = p->Stats();
        o.Observe(*in_use, s.in_use, {{"pool", name}});
        o.Observe(*waits, s.wait_count, {{"pool", name}});
      }
    }
  }));
  metrics_ = std::move(metrics);
  return Ok();
}

Result<std::unique_ptr<DB>> DB::Open(const Context& ctx, const std::string& path, int readers, Duration busy_timeout,
                                     std::shared_ptr<telemetry::MeterProvider> provider) {
  readers = detail::ReaderCount(readers, UsableProcessors());
  if (busy_timeout <= Duration(0)) busy_timeout = kDefaultBusyTimeout;
  if (!provider) provider = telemetry::Global();

  std::unique_ptr<DB> db(new DB());
  db->path_ = path;
  detail::CreatePrivate(path);
  db->writer_ = TRY_WRAP(Pool::New(DSN(path, false, busy_timeout)), "open writer: %w");
  // With one connection, writers in this process queue in the pool instead of competing for
  // SQLite's write lock.
  db->writer_->SetMaxOpen(1);
  db->writer_->SetMaxIdle(1);
  // For failures before the readers exist: closed_ is set so that the destructor's Close does not
  // checkpoint through a pool already closed here.
  auto fail_writer = [&](Error err) {
    (void)db->writer_->Close();
    db->closed_ = true;
    return Fail(std::move(err));
  };

  // SQLite reports no error when it cannot switch to WAL; it answers with the mode still in force,
  // so the mode is read back.
  Result<std::string> mode = QueryOne<std::string>(ctx, *db->writer_, "PRAGMA journal_mode", {},
                                                   [](Rows& r, std::string& s) { return r.Scan(s); });
  if (!mode) return fail_writer(Errorf("open %s: %w", path, mode.error()));
  if (strings::ToLower(*mode) != "wal") {
    return fail_writer(Errorf("open %s: journal_mode is %q, WAL is required (is the data directory on a local disk?)",
                              path, *mode));
  }
  // Corrects the mode of files that already existed. The WAL and shared-memory files may be
  // absent, hence ENOENT is accepted.
  for (const std::string& f : {path, path + "-wal", path + "-shm"}) {
    if (chmod(f.c_str(), 0600) != 0 && errno != ENOENT) {
      return fail_writer(Errorf("open %s: %w", path, Error::PathErrno("chmod", f, errno)));
    }
  }
  Result<std::shared_ptr<Pool>> reader = Pool::New(DSN(path, true, busy_timeout));
  if (!reader) return fail_writer(Errorf("open readers: %w", reader.error()));
  db->reader_ = *reader;
  db->reader_->SetMaxOpen(readers);
  db->reader_->SetMaxIdle(readers);
  db->reader_->SetIdleTimeout(std::chrono::minutes(5));

  if (Status s = db->NewMetrics(provider); !s) {
    (void)db->Close();
    return Fail(Errorf("database metrics: %w", s.error()));
  }
  if (Status s = db->Ping(ctx); !s) {
    (void)db->Close();
    return Fail(s.error());
  }
  return db;
}

DB::~DB() { (void)Close(); }

// Do not call this again from inside fn: the inner call would wait for the one writer connection
// that the outer call holds.
Status DB::WithTx(const Context& ctx, const std::function<Status(Tx&)>& fn) {
  Time start = Now();
  Result<Lease> lease = writer_->Acquire(ctx);
  Status begun = Ok();
  if (!lease) {
    begun = Fail(lease.error());
  } else {
    begun = lease->conn().ExecScript(ctx, "BEGIN " + strings::ToUpper(writer_->Config().txlock));
  }
  Time began = Now();
  // Covers the queue for the connection plus the wait for BEGIN, and is recorded on failure too:
  // 20 ms and 5 ms count as 0.025.
  metrics_->wait->Record(Seconds(began - start));
  if (!begun) {
    metrics_->outcomes->Add(1, {{"outcome", "begin_failed"}});
    return Fail(Errorf("begin: %w", begun.error()));
  }

  Conn& conn = lease->conn();
  // A fresh context lets the rollback run even when the caller's has been cancelled.
  auto rollback = [&] { (void)conn.ExecScript(Context(), "ROLLBACK"); };
  auto finish = [&](std::string_view outcome) {
    metrics_->hold->Record(Seconds(Now() - began));
    metrics_->outcomes->Add(1, {{"outcome", std::string(outcome)}});
  };

  Tx tx(conn);
  Status result = Ok();
  try {
    result = fn(tx);
  } catch (...) {
    // Ends the transaction before the exception leaves, so the connection does not go back with it
    // still open.
    rollback();
    finish("rolled_back");
    throw;
  }
  if (!result) {
    rollback();
    finish("rolled_back");
    return result;
  }
  // A context that ended while the transaction was open never commits.
  Status committed = ctx.Done() ? Status(Fail(ctx.Err())) : conn.ExecScript(Context(), "COMMIT");
  // An ended context also lands here: COMMIT was not tried, so the transaction is still open, gets
  // rolled back and counts as commit_failed.
  if (!committed) {
    // A refused COMMIT (a deferred constraint, a busy database) leaves the transaction open:
    // end it here so that the writer is clean for the next caller.
    if (conn.InTransaction()) rollback();
    finish("commit_failed");
    return Fail(Errorf("commit: %w", committed.error()));
  }
  finish("committed");
  return Ok();
}

Status DB::Ping(const Context& ctx) {
  Result<int64_t> one = QueryOne<int64_t>(ctx, *reader_, "SELECT 1", {}, [](Rows& r, int64_t& v) { return r.Scan(v); });
  if (!one) return Fail(Errorf("database read check: %w", one.error()));
  // Waits its turn behind a running write transaction, so ctx should carry a deadline.
  Result<Lease> w = writer_->Acquire(ctx);
  if (!w) return Fail(Errorf("database write check: %w", w.error()));
  if (auto r = (*w)->Exec(ctx, "SELECT 1"); !r) return Fail(Errorf("database write check: %w", r.error()));
  return Ok();
}

Result<std::string> DB::SQLiteVersion(const Context& ctx) {
  return QueryOne<std::string>(ctx, *reader_, "SELECT sqlite_version()", {},
                               [](Rows& r, std::string& v) { return r.Scan(v); });
}

Status DB::Close() {
  if (closed_) return Ok();
  closed_ = true;
  auto [ctx, cancel] = WithTimeout(Context(), std::chrono::seconds(5));
  if (metrics_) (void)metrics_->reg.Unregister();
  // Errors are collected so that a failed checkpoint or reader close does not keep the writer from
  // being closed.
  std::vector<Error> errs;
  if (auto r = writer_->ExecContext(ctx, "PRAGMA wal_checkpoint(TRUNCATE)"); !r) errs.push_back(r.error());
  if (reader_) {
    if (Status s = reader_->Close(); !s) errs.push_back(s.error());
  }
  if (Status s = writer_->Close(); !s) errs.push_back(s.error());
  cancel();
  if (Error e = Join(std::move(errs))) return Fail(e);
  return Ok();
}

}  // namespace quillmere::sqlitedb
