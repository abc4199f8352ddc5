/*
 * Runs a migrator over migration files held in memory and checks which of them reach a real SQLite
 * file, in what order, and what is reported afterwards. Most tests fill a FileSet, hand it to New,
 * call Up, and then read the outcome through Versions, Pending, Status or a raw connection. All
 * migrators and raw connections of a test open the same path_, so what one migrator applied is
 * what the next one finds. The last tests need little or no database: they check which file sets
 * are refused and how a text is split into statements.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "base/format.h"
#include "sqlitedb/migrations/migrations.h"
#include "sqlitedb/migrator.h"
#include "sqlitedb/sqlitedb.h"
#include "testing/tempdir.h"

namespace quillmere::sqlitedb {
namespace {

// Texts of a fixture set: each file creates a table named after its version.
struct FileSet {
  // texts and files run in parallel: Add appends to both, so index i names the same migration in
  // each, and Get relies on that.
  std::vector<std::string> texts;
  std::vector<MigrationFile> files;
  // The version is padded to five digits in the name, so version 5 gives "00005_m5.sql". The sql
  // field stays empty until Get fills it in.
  void Add(int version, std::string text) {
    texts.push_back(std::move(text));
    files.push_back({Sprintf("%05d_m%d.sql", version, version), {}});
  }
  void AddTable(int version) {
    Add(version, Sprintf("-- migrate:up\nCREATE TABLE t%d (a INTEGER);\n-- migrate:down\nDROP TABLE t%d;\n", version, version));
  }
  std::vector<MigrationFile> Get() {
    for (size_t i = 0; i < files.size(); i++) files[i].sql = texts[i];
    return files;
  }
};

// Gives each test its own database path. The file is opened by the migrators that New creates and
// by the raw connections that look into it.
class MigratorTest : public ::testing::Test {
 protected:
  std::unique_ptr<Migrator> New(FileSet& set) { return Migrator::New(path_, set.Get()).value(); }
  // Opens a second, raw connection to the file instead of asking the migrator, so the answer rests
  // on the schema itself. A failed query also gives false.
  bool HasTable(const std::string& name) {
    auto c = Conn::Open(ParseDSN(path_).value()).value();
    // The temporary adapter lives until the end of this whole expression, which is as long as
    // QueryOne needs it.
    auto r = QueryOne<int64_t>(ctx_, *std::make_unique<ConnDBTX>(*c), "SELECT count(*) FROM sqlite_master WHERE name = ?",
                               {name}, [](Rows& r, int64_t& n) { return r.Scan(n); });
    return r && *r == 1;
  }
  // A DBTX over one raw connection, for looking into the file.
  struct ConnDBTX : DBTX {
    // Holds only a reference, so the connection must outlive the adapter.
    explicit ConnDBTX(Conn& c) : c(c) {}
    Result<ExecResult> ExecContext(const Context& ctx, std::string_view sql, const Args& args) override {
      return c.Exec(ctx, sql, args);
    }
    Result<Rows> QueryContext(const Context& ctx, std::string_view sql, const Args& args) override {
      return c.Query(ctx, sql, args);
    }
    Conn& c;
  };

  testing::TempDir tmp_;
  // Initialised from tmp_, which therefore has to be declared before it.
  std::string path_ = tmp_.Join("m.db");
  Context ctx_;
};

TEST_F(MigratorTest, FreshDatabaseThenUpToDate) {
  FileSet set;
  for (int v : {1, 2, 3, 5}) set.AddTable(v);
  auto m = New(set);
  // The pair is the current version and the target. The target is the highest version among the
  // files, 5, and not their number, 4.
  EXPECT_EQ(m->Versions(ctx_).value(), (std::pair<int64_t, int64_t>{0, 5}));
  EXPECT_TRUE(m->Pending(ctx_).value());
  std::vector<MigrationState> up = m->Up(ctx_).value();
  ASSERT_EQ(up.size(), 4u);
  EXPECT_EQ(up[3].version, 5);
  EXPECT_EQ(up[3].name, "00005_m5.sql");
  EXPECT_TRUE(up[3].applied);
  // Up reports the file as applied but leaves its time zero; the recorded time is read through
  // Status.
  EXPECT_TRUE(IsZero(up[3].applied_at));
  EXPECT_FALSE(m->Pending(ctx_).value());
  EXPECT_TRUE(m->Up(ctx_).value().empty());
  EXPECT_EQ(m->Versions(ctx_).value(), (std::pair<int64_t, int64_t>{5, 5}));
  EXPECT_EQ(m->Path(), path_);
  ASSERT_TRUE(m->Close());
  EXPECT_TRUE(HasTable("t5"));
}

// Version 3 arrives after version 4 was applied, as when two branches are merged. It must still
// run, and the files already applied must not run again.
TEST_F(MigratorTest, MissingLowerVersionIsAppliedOutOfOrder) {
  FileSet first;
  for (int v : {1, 2, 4}) first.AddTable(v);
  ASSERT_TRUE(New(first)->Up(ctx_));
  FileSet all;
  for (int v : {1, 2, 3, 4}) all.AddTable(v);
  auto m = New(all);
  // Both numbers are 4 although file 3 has not run, so comparing the two versions cannot tell
  // whether work is left. Pending has to look at the single files.
  EXPECT_EQ(m->Versions(ctx_).value(), (std::pair<int64_t, int64_t>{4, 4}));
  EXPECT_TRUE(m->Pending(ctx_).value());
  std::vector<MigrationState> up = m->Up(ctx_).value();
  ASSERT_EQ(up.size(), 1u);
  EXPECT_EQ(up[0].version, 3);
}

TEST_F(MigratorTest, FailingMigrationStopsAndKeepsTheEarlierOnes) {
  FileSet set;
  set.AddTable(1);
  set.AddTable(2);
  // The first statement succeeds and the second fails because its table does not exist. That
  // leaves t3 to be undone, which a file failing at its first statement would not show.
  set.Add(3, "-- migrate:up\nCREATE TABLE t3 (a INTEGER);\nINSERT INTO nowhere VALUES (1);\n-- migrate:down\n");
  set.AddTable(4);
  auto m = New(set);
  Result<std::vector<MigrationState>> up = m->Up(ctx_);
  ASSERT_FALSE(up);
  EXPECT_TRUE(up.error().Message().starts_with("migration 3 failed: ")) << up.error().Message();
  EXPECT_EQ(m->Versions(ctx_).value().first, 2);
  ASSERT_TRUE(m->Close());
  EXPECT_FALSE(HasTable("t3"));  // its transaction was rolled back
  EXPECT_FALSE(HasTable("t4"));
}

TEST_F(MigratorTest, StatusListsEveryFileWithItsTime) {
  FileSet first;
  for (int v : {1, 2}) first.AddTable(v);
  // Cut to whole milliseconds because a recorded time with that precision could otherwise seem
  // earlier than this one, though it was taken later.
  Time before = TruncateToMillis(Now());
  ASSERT_TRUE(New(first)->Up(ctx_));
  FileSet all;
  for (int v : {1, 2, 3}) all.AddTable(v);
  std::vector<MigrationState> st = New(all)->Status(ctx_).value();
  ASSERT_EQ(st.size(), 3u);
  EXPECT_TRUE(st[0].applied);
  EXPECT_GE(st[1].applied_at, before);
  EXPECT_EQ(st[2].name, "00003_m3.sql");
  EXPECT_FALSE(st[2].applied);
  EXPECT_TRUE(IsZero(st[2].applied_at));
}

TEST_F(MigratorTest, BlocksAndNoTransactionFiles) {
  FileSet set;
  // The trigger body has a semicolon at a line end, which would split the statement in two. The
  // statement block keeps it whole. The insert that follows fires the trigger once and so writes
  // one log row.
  set.Add(1,
          "-- migrate:up\n"
          "CREATE TABLE p (id INTEGER PRIMARY KEY, n INTEGER NOT NULL CHECK (n < 10));\n"
          "CREATE TABLE c (p INTEGER REFERENCES p(id));\n"
          "CREATE TABLE log (msg TEXT);\n"
          "-- migrate:statement-begin\n"
          "CREATE TRIGGER p_log AFTER INSERT ON p BEGIN\n"
          "  INSERT INTO log (msg) VALUES ('added');\n"
          "END;\n"
          "-- migrate:statement-end\n"
          "INSERT INTO p (id, n) VALUES (1, 5);\n"
          "INSERT INTO c (p) VALUES (1);\n"
          "-- migrate:down\n"
          "DROP TABLE c;\n");
  set.Add(2,
          "-- migrate:no-transaction\n"
          "-- migrate:up\n"
          "PRAGMA foreign_keys = OFF;\n"
          "-- migrate:statement-begin\n"
          "BEGIN IMMEDIATE;\n"
          "CREATE TABLE p_new (id INTEGER PRIMARY KEY, n INTEGER NOT NULL CHECK (n < 100));\n"
          "INSERT INTO p_new (id, n) SELECT id, n FROM p;\n"
          "DROP TABLE p;\n"
          "ALTER TABLE p_new RENAME TO p;\n"
          "COMMIT;\n"
          "-- migrate:statement-end\n"
          "PRAGMA foreign_keys = ON;\n"
          "-- migrate:down\n");
  auto m = New(set);
  ASSERT_TRUE(m->Up(ctx_)) << "";
  ASSERT_TRUE(m->Close());
  auto c = Conn::Open(ParseDSN(path_).value()).value();
  ConnDBTX db(*c);
  auto count = [&](std::string sql) {
    return QueryOne<int64_t>(ctx_, db, sql, {}, [](Rows& r, int64_t& n) { return r.Scan(n); }).value();
  };
  // Still one row: copying into p_new does not fire a trigger that belongs to p.
  EXPECT_EQ(count("SELECT count(*) FROM log"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM c JOIN p ON p.id = c.p"), 1);
  EXPECT_TRUE(Exec(ctx_, db, "INSERT INTO p (id, n) VALUES (2, 50)"));  // the new CHECK
}

TEST_F(MigratorTest, RefusedFileSets) {
  struct Case {
    std::string what;
    std::vector<std::pair<std::string, std::string>> files;
  };
  std::string ok = "-- migrate:up\nSELECT 1;\n-- migrate:down\n";
  // Each set has to fail in New already, before Up is called. In the second case "00001" and "1"
  // are different texts but the same version number.
  for (const Case& c : std::vector<Case>{
           {"no version", {{"init.sql", ok}}},
           {"same version", {{"00001_a.sql", ok}, {"1_b.sql", ok}}},
           {"no up section", {{"00001_a.sql", "SELECT 1;\n-- migrate:down\n"}}},
           {"no down section", {{"00001_a.sql", "-- migrate:up\nSELECT 1;\n"}}},
           {"open block", {{"00001_a.sql", "-- migrate:up\n-- migrate:statement-begin\nSELECT 1;\n-- migrate:down\n"}}},
       }) {
    std::vector<MigrationFile> files;
    for (const auto& [name, text] : c.files) files.push_back({name, text});
    Result<std::unique_ptr<Migrator>> m = Migrator::New(path_, files);
    ASSERT_FALSE(m) << c.what;
    EXPECT_TRUE(m.error().Message().starts_with("migrations: ")) << m.error().Message();
  }
}

TEST_F(MigratorTest, ParsesStatementsAtLineEndSemicolons) {
  // A semicolon ends a statement only at the end of a line, where trailing spaces do not count.
  // The one in 'x;y' therefore splits nothing, while "('1;'); " ends the second statement. Text
  // before the up marker and the down section add no statements.
  auto p = detail::ParseMigration("x.sql",
                                  "-- comment before\n-- migrate:up\nCREATE TABLE a (\n  b TEXT DEFAULT 'x;y'\n);\n"
                                  "-- a comment line\nINSERT INTO a VALUES ('1;'); \n\n-- migrate:down\nDROP TABLE a;\n")
               .value();
  ASSERT_EQ(p.statements.size(), 2u);
  EXPECT_EQ(p.statements[0], "CREATE TABLE a (\n  b TEXT DEFAULT 'x;y'\n);\n");
  EXPECT_FALSE(p.no_transaction);
}

TEST_F(MigratorTest, EmbeddedFilesApplyOnAFreshDatabase) {
  const auto& files = migrations::Files();
  ASSERT_FALSE(files.empty());
  EXPECT_EQ(files.front().name, "00001_init.sql");
  auto m = Migrator::New(path_, files).value();
  std::vector<MigrationState> up = m->Up(ctx_).value();
  EXPECT_EQ(up.size(), files.size());
  EXPECT_FALSE(m->Pending(ctx_).value());
  auto [current, target] = m->Versions(ctx_).value();
  EXPECT_EQ(current, target);
}

}  // namespace
}  // namespace quillmere::sqlitedb
