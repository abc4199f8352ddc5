/*
 * Runs a database with one writer and a pool of readers through its connection strings,
 * transactions, metrics, error classification and closing. The fixture gives each test a fresh
 * file and its own meter provider, so counters start at zero. Many tests pass a function to
 * WithTx, then check the returned status, the rows visible through a reader, and the outcome
 * counted for the transaction. Contention is produced with a second connection or with threads
 * that compete for the writer.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "base/format.h"
#include "sqlitedb/sqlitedb.h"
#include "testing/tempdir.h"

namespace quillmere::sqlitedb {
namespace {

using telemetry::Attributes;

// Returns -1 when the file cannot be examined, which matches no permission value.
int Mode(const std::string& p) {
  struct stat st;
  if (stat(p.c_str(), &st) != 0) return -1;
  return st.st_mode & 0777;
}

class DBTest : public ::testing::Test {
 protected:
  void SetUp() override {
    provider_ = telemetry::MeterProvider::New();
    path_ = tmp_.Join("quillmere.db");
    db_ = DB::Open(ctx_, path_, 2, Duration(0), provider_).value();
    // Runs on the writer directly instead of through WithTx, so it does not add to the transaction
    // outcomes the tests count.
    ASSERT_TRUE(Exec(ctx_, db_->Writer(), "CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT NOT NULL UNIQUE)"));
  }
  // Looks the counter up again by meter and instrument name, then reads the series with this one
  // outcome. The names must match those used by the code under test.
  int64_t Outcome(std::string_view o) {
    auto c = provider_->GetMeter("quillmere/sqlitedb").Int64Counter("quillmere.db.write.transactions").value();
    return c->Value({{"outcome", std::string(o)}});
  }
  // Returns how many measurements were recorded, not their values, since the times differ from run
  // to run.
  uint64_t Samples(std::string_view name) {
    auto h = provider_->GetMeter("quillmere/sqlitedb").Float64Histogram(name).value();
    return h->Value().count;
  }
  // Reads through the reader pool, so it sees committed rows only and can be called while a write
  // transaction is open.
  int64_t Count() {
    return QueryOne<int64_t>(ctx_, db_->Reader(), "SELECT count(*) FROM t", {},
                             [](Rows& r, int64_t& n) { return r.Scan(n); })
        .value();
  }

  // Members are destroyed in reverse order, so the database goes before the folder that holds its
  // files.
  testing::TempDir tmp_;
  Context ctx_;
  std::shared_ptr<telemetry::MeterProvider> provider_;
  std::string path_;
  std::unique_ptr<DB> db_;
};

TEST(SqlitedbDSN, WriterAndReaderStrings) {
  EXPECT_EQ(DSN("/d/q.db", false, std::chrono::milliseconds(5000)),
            "/d/q.db?_busy_timeout=5000&_foreign_keys=1&_journal_mode=WAL&_pragma=temp_store%28MEMORY%29"
            "&_synchronous=NORMAL&_txlock=immediate");
  // The string has temp_store before mmap_size, while the parsed list below has them the other way
  // round because it is sorted.
  EXPECT_EQ(DSN("/d/q.db", true, std::chrono::milliseconds(1500)),
            "/d/q.db?_busy_timeout=1500&_foreign_keys=1&_journal_mode=WAL&_pragma=temp_store%28MEMORY%29"
            "&_pragma=mmap_size%28268435456%29&_query_only=1&_synchronous=NORMAL&_txlock=deferred");
  ConnConfig r = ParseDSN(DSN("/d/q.db", true, std::chrono::seconds(5))).value();
  EXPECT_EQ(r.path, "/d/q.db");
  EXPECT_EQ(r.busy_timeout_ms, 5000);
  // Applied in ascending text order.
  EXPECT_EQ(r.pragmas, (std::vector<std::string>{"mmap_size(268435456)", "temp_store(MEMORY)"}));
  EXPECT_EQ(r.query_only, "1");
  EXPECT_EQ(r.txlock, "deferred");
  ConnConfig w = ParseDSN(DSN("/d/q.db", false, std::chrono::seconds(5))).value();
  EXPECT_EQ(w.pragmas, (std::vector<std::string>{"temp_store(MEMORY)"}));
  EXPECT_FALSE(w.query_only);
  EXPECT_EQ(w.txlock, "immediate");
  // A plus sign stands for a space in a query string, so this value carries a second SQL statement
  // and has to be refused.
  EXPECT_FALSE(ParseDSN("/d/q.db?_pragma=x;DROP+TABLE+t"));
  // An unknown key is an error, so a misspelt setting is not silently dropped.
  EXPECT_FALSE(ParseDSN("/d/q.db?_nope=1"));
}

TEST(SqlitedbOpen, ReaderCountDefaults) {
  // Zero or a negative request means the count is chosen from the second argument, but never below
  // 4: 2 gives 4 and 8 gives 8. A positive request such as 3 is taken as it is.
  EXPECT_EQ(detail::ReaderCount(0, 2), 4);
  EXPECT_EQ(detail::ReaderCount(0, 8), 8);
  EXPECT_EQ(detail::ReaderCount(-1, 1), 4);
  EXPECT_EQ(detail::ReaderCount(3, 8), 3);
}

TEST_F(DBTest, FreshDatabaseIsWALWithPrivateFiles) {
  std::string mode = QueryOne<std::string>(ctx_, db_->Reader(), "PRAGMA journal_mode", {},
                                           [](Rows& r, std::string& s) { return r.Scan(s); })
                         .value();
  EXPECT_EQ(mode, "wal");
  EXPECT_EQ(Mode(path_), 0600);
  // Both side files exist at this point because the fixture has written a table and its
  // connections are still open.
  EXPECT_EQ(Mode(path_ + "-wal"), 0600);
  EXPECT_EQ(Mode(path_ + "-shm"), 0600);
  EXPECT_EQ(db_->Path(), path_);
  std::string v = db_->SQLiteVersion(ctx_).value();
  EXPECT_EQ(v, sqlite3_libversion());
  // unhex is native.
  EXPECT_TRUE(Exec(ctx_, db_->Reader(), "SELECT unhex('00ff')"));
}

TEST_F(DBTest, ReadersRefuseWrites) {
  Result<ExecResult> r = db_->Reader().ExecContext(ctx_, "INSERT INTO t (v) VALUES ('x')");
  ASSERT_FALSE(r);
  ASSERT_NE(As<SQLiteError>(r.error()), nullptr);
  // SQLite keeps the primary code in the low byte and details above it, so the mask accepts
  // extended read-only codes too.
  EXPECT_EQ(As<SQLiteError>(r.error())->Code() & 0xff, SQLITE_READONLY);
}

TEST_F(DBTest, FunctionErrorRollsBackAndIsReturnedUnchanged) {
  Error mine = Error::New("store: mine");
  Status st = db_->WithTx(ctx_, [&](Tx& tx) -> Status {
    TRY(Exec(ctx_, tx, "INSERT INTO t (v) VALUES ('a')"));
    return Fail(mine);
  });
  ASSERT_FALSE(st);
  // Checks for the same error object, not equal text, so added context would fail here. It also
  // proves the insert succeeded, since TRY would have returned a different error.
  EXPECT_TRUE(st.error().SameAs(mine));
  EXPECT_EQ(Count(), 0);
  EXPECT_EQ(Outcome("rolled_back"), 1);
  EXPECT_EQ(Samples("quillmere.db.write.wait"), 1u);
  EXPECT_EQ(Samples("quillmere.db.write.duration"), 1u);
}

TEST_F(DBTest, CommitsAndCounts) {
  ASSERT_TRUE(db_->WithTx(ctx_, [&](Tx& tx) { return Exec(ctx_, tx, "INSERT INTO t (v) VALUES ('a')"); }));
  EXPECT_EQ(Count(), 1);
  EXPECT_EQ(Outcome("committed"), 1);
}

TEST_F(DBTest, ThrowingFunctionRollsBackAndRethrows) {
  EXPECT_THROW(db_->WithTx(ctx_,
                           [&](Tx& tx) -> Status {
                             // The insert comes before the throw so that there is a change to
                             // undo; the count of 0 below shows that it was undone.
                             TRY(Exec(ctx_, tx, "INSERT INTO t (v) VALUES ('a')"));
                             throw std::runtime_error("boom");
                           }),
               std::runtime_error);
  EXPECT_EQ(Count(), 0);
  EXPECT_EQ(Outcome("rolled_back"), 1);
  EXPECT_EQ(Samples("quillmere.db.write.duration"), 1u);
  // The writer is usable again.
  EXPECT_TRUE(db_->WithTx(ctx_, [&](Tx& tx) { return Exec(ctx_, tx, "INSERT INTO t (v) VALUES ('b')"); }));
}

TEST_F(DBTest, BeginFailureWhenAnotherConnectionHoldsTheWriteLock) {
  // The first pool is gone before the file is reopened with a 20 ms busy timeout, which keeps the
  // test short. The same provider is passed again, so Outcome and Samples see the new database.
  db_.reset();
  db_ = DB::Open(ctx_, path_, 1, std::chrono::milliseconds(20), provider_).value();
  ConnConfig cfg = ParseDSN(DSN(path_, false, std::chrono::milliseconds(0))).value();
  auto other = Conn::Open(cfg).value();
  // BEGIN IMMEDIATE takes the write lock at once, without a write, so WithTx already fails at its
  // own begin.
  ASSERT_TRUE(other->ExecScript(ctx_, "BEGIN IMMEDIATE"));
  Status st = db_->WithTx(ctx_, [&](Tx&) { return Ok(); });
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Message().starts_with("begin: ")) << st.error().Message();
  EXPECT_TRUE(detail::IsBusy(st.error()));
  EXPECT_EQ(Outcome("begin_failed"), 1);
  EXPECT_EQ(Samples("quillmere.db.write.wait"), 1u);
  // The wait is recorded even when begin fails, but the duration is not, because no transaction
  // ran.
  EXPECT_EQ(Samples("quillmere.db.write.duration"), 0u);
  ASSERT_TRUE(other->ExecScript(ctx_, "ROLLBACK"));
}

TEST_F(DBTest, CommitFailureIsCountedAndLeavesTheWriterClean) {
  // A deferred foreign key is checked at commit. Inserting 42 without such a row in t therefore
  // succeeds, and the commit is what fails.
  ASSERT_TRUE(Exec(ctx_, db_->Writer(),
                   "CREATE TABLE child (p INTEGER REFERENCES t(id) DEFERRABLE INITIALLY DEFERRED)"));
  Status st = db_->WithTx(ctx_, [&](Tx& tx) { return Exec(ctx_, tx, "INSERT INTO child (p) VALUES (42)"); });
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Message().starts_with("commit: ")) << st.error().Message();
  EXPECT_EQ(Outcome("commit_failed"), 1);
  // SQLite leaves a transaction open after this kind of commit failure. Unless it is rolled back,
  // the next begin on the same connection fails.
  EXPECT_TRUE(db_->WithTx(ctx_, [&](Tx& tx) { return Exec(ctx_, tx, "INSERT INTO t (v) VALUES ('after')"); }));
  EXPECT_EQ(Count(), 1);
}

TEST_F(DBTest, ContextEndingInsideTheTransactionPreventsTheCommit) {
  auto [ctx, cancel] = WithCancel(ctx_);
  Status st = db_->WithTx(ctx, [&](Tx& tx) -> Status {
    TRY(Exec(ctx, tx, "INSERT INTO t (v) VALUES ('a')"));
    // The function still returns Ok, so the ended context alone prevents the commit. The outcome
    // is therefore commit_failed, not rolled_back.
    cancel();
    return Ok();
  });
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), kCanceled));
  EXPECT_EQ(Count(), 0);
  EXPECT_EQ(Outcome("commit_failed"), 1);
}

TEST_F(DBTest, TransactionsNeverOverlapAndReadersRunBeside) {
  std::atomic<int> inside{0};
  std::atomic<bool> overlap{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; i++) {
    threads.emplace_back([&, i] {
      for (int j = 0; j < 10; j++) {
        Status st = db_->WithTx(ctx_, [&](Tx& tx) -> Status {
          // fetch_add returns the previous value, so anything but 0 means another transaction was
          // inside. The yield below gives other threads a chance to show an overlap.
          if (inside.fetch_add(1) != 0) overlap = true;
          // The column is UNIQUE, so the text combines thread and round, as in "2-7". Four threads
          // with ten rounds make the 40 rows expected below.
          TRY(Exec(ctx_, tx, "INSERT INTO t (v) VALUES (?)", {Sprintf("%d-%d", i, j)}));
          std::this_thread::yield();
          inside.fetch_sub(1);
          return Ok();
        });
        EXPECT_TRUE(st) << st.error().Message();
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_FALSE(overlap);
  EXPECT_EQ(Count(), 40);
  // A reader sees the last committed state while a transaction is open on the writer.
  ASSERT_TRUE(db_->WithTx(ctx_, [&](Tx& tx) -> Status {
    TRY(Exec(ctx_, tx, "DELETE FROM t"));
    // The delete is not committed yet, so the reader still finds all 40 rows; only the count after
    // WithTx returns is 0.
    EXPECT_EQ(Count(), 40);
    return Ok();
  }));
  EXPECT_EQ(Count(), 0);
}

TEST_F(DBTest, WaitingForTheWriterEndsWithTheContextAndIsCounted) {
  std::atomic<bool> holding{false}, release{false};
  // Occupies the writer until release is set. The main thread waits for holding first, otherwise
  // it could get the writer itself and never have to wait.
  std::thread holder([&] {
    (void)db_->WithTx(ctx_, [&](Tx&) {
      holding = true;
      while (!release) std::this_thread::yield();
      return Ok();
    });
  });
  while (!holding) std::this_thread::yield();
  auto [ctx, cancel] = WithTimeout(ctx_, std::chrono::milliseconds(30));
  Status st = db_->WithTx(ctx, [&](Tx&) { return Ok(); });
  // Release and join come before the first ASSERT. An early return with the thread still joinable
  // would end the whole process.
  release = true;
  holder.join();
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), kDeadlineExceeded));
  EXPECT_EQ(Outcome("begin_failed"), 1);
  EXPECT_GE(db_->Writer().Stats().wait_count, 1);
  auto data = provider_->Collect();
  const telemetry::DataPoint* p = telemetry::FindPoint(data, "quillmere.db.connections.waits", {{"pool", "writer"}});
  ASSERT_NE(p, nullptr);
  EXPECT_GE(std::get<int64_t>(p->value), 1);
  // No query is running on a reader, so its in-use figure must be present and 0.
  p = telemetry::FindPoint(data, "quillmere.db.connections.in_use", {{"pool", "reader"}});
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(std::get<int64_t>(p->value), 0);
}

TEST_F(DBTest, ErrorClassifiers) {
  ASSERT_TRUE(Exec(ctx_, db_->Writer(), "CREATE TABLE u (a INTEGER NOT NULL CHECK (a > 0), p INTEGER REFERENCES t(id))"));
  ASSERT_TRUE(Exec(ctx_, db_->Writer(), "INSERT INTO t (id, v) VALUES (1, 'a')"));
  struct Case {
    std::string sql;
    bool unique;
  };
  // Each statement breaks a single constraint. The first reuses id 1 with a new text, the second
  // uses a new id with the text 'a', so the two kinds of uniqueness are tested apart.
  for (const Case& c : std::vector<Case>{
           {"INSERT INTO t (id, v) VALUES (1, 'b')", true},     // primary key
           {"INSERT INTO t (id, v) VALUES (2, 'a')", true},     // unique index
           {"INSERT INTO u (a) VALUES (NULL)", false},          // NOT NULL
           {"INSERT INTO u (a) VALUES (0)", false},             // CHECK
           {"INSERT INTO u (a, p) VALUES (1, 99)", false},      // foreign key
       }) {
    Result<ExecResult> r = db_->Writer().ExecContext(ctx_, c.sql);
    ASSERT_FALSE(r) << c.sql;
    // The added context checks that the classifier looks through wrapped errors.
    EXPECT_EQ(IsUniqueViolation(Errorf("store: %w", r.error())), c.unique) << c.sql;
  }
  EXPECT_FALSE(IsUniqueViolation(Error::New("plain")));

  // Includes extended codes, whose low byte is the primary one: SQLITE_BUSY_SNAPSHOT is 517, and
  // 517 & 0xff is 5, SQLITE_BUSY.
  for (int code : {SQLITE_BUSY, SQLITE_BUSY_SNAPSHOT, SQLITE_LOCKED, SQLITE_LOCKED_SHAREDCACHE}) {
    EXPECT_TRUE(detail::IsBusy(Errorf("x: %w", Error::Make(SQLiteError(code, "busy"))))) << code;
  }
  EXPECT_FALSE(detail::IsBusy(Error::Make(SQLiteError(SQLITE_READONLY, "ro"))));
  EXPECT_FALSE(detail::IsBusy(Error::New("plain")));
}

TEST_F(DBTest, PingReportsTheReadCheck) {
  EXPECT_TRUE(db_->Ping(ctx_));
  // Only the reader pool is closed, so the failure shows that Ping depends on a reader even when
  // the writer still works.
  ASSERT_TRUE(db_->Reader().Close());
  Status st = db_->Ping(ctx_);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Message().starts_with("database read check: ")) << st.error().Message();
}

TEST_F(DBTest, CloseReportsAFailedCheckpointAndStillCloses) {
  // The checkpoint needs the writer, so closing that first makes it fail with kErrClosed.
  ASSERT_TRUE(db_->Writer().Close());
  Status st = db_->Close();
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), kErrClosed));
  EXPECT_TRUE(db_->Close());  // once closed, nothing more
}

TEST_F(DBTest, CloseCheckpointsTheWAL) {
  ASSERT_TRUE(db_->WithTx(ctx_, [&](Tx& tx) { return Exec(ctx_, tx, "INSERT INTO t (v) VALUES ('a')"); }));
  ASSERT_TRUE(db_->Close());
  std::error_code ec;
  // SQLite may remove the log when the last connection closes or leave it empty. The error_code
  // form reports a missing file without throwing, so both results pass.
  auto size = std::filesystem::file_size(path_ + "-wal", ec);
  EXPECT_TRUE(ec || size == 0);
}

TEST(SqlitedbOpen, RefusesWhatIsNotADatabase) {
  testing::TempDir tmp;
  std::string p = tmp.Join("bad.db");
  FILE* f = fopen(p.c_str(), "w");
  // The file must have content, because SQLite accepts an empty file as a new database.
  fputs("this is not a database file at all, not even close to one....................", f);
  fclose(f);
  Result<std::unique_ptr<DB>> db = DB::Open(Context(), p, 1, Duration(0), telemetry::MeterProvider::New());
  ASSERT_FALSE(db);
  // The failure has to come from opening and name the path, not wait for the first query.
  EXPECT_TRUE(db.error().Message().starts_with("open " + p + ": ")) << db.error().Message();
}

}  // namespace
}  // namespace quillmere::sqlitedb
