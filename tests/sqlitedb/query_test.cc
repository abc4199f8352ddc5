/*
 * Sends SQL through a DB on a real SQLite file and checks how arguments are bound, how rows turn
 * into values or errors, and how long a query keeps its connection. SetUp seeds five jobs whose
 * run_at values, 10 to 50, identify the rows in the expected results. Data is changed through
 * Writer and mostly read back through Reader, so a read sees what the writer has committed. Some
 * checks call BindArgs directly, to compare the rewritten SQL without running it.
 */
#include <gtest/gtest.h>

#include "sqlitedb/sqlitedb.h"
#include "testing/tempdir.h"

namespace quillmere::sqlitedb {
namespace {

// The members are destroyed in reverse order, so db_ goes away before the temporary folder that
// holds its file.
class QueryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = DB::Open(ctx_, tmp_.Join("q.db"), 2, Duration(0), telemetry::MeterProvider::New()).value();
    ASSERT_TRUE(Exec(ctx_, db_->Writer(),
                     "CREATE TABLE jobs (id BLOB, type TEXT NOT NULL, run_at INTEGER NOT NULL, note TEXT)"));
    // Each id is one byte repeated 16 times, so job 2 has the hex form "0202...02" that the JSON
    // test looks up. The note column is not set and stays NULL.
    for (auto [id, type, at] : std::vector<std::tuple<uint8_t, std::string, int>>{
             {1, "scan", 10}, {2, "analyze", 20}, {3, "identify", 30}, {4, "scan", 40}, {5, "previews", 50}}) {
      ASSERT_TRUE(Exec(ctx_, db_->Writer(), "INSERT INTO jobs (id, type, run_at) VALUES (?, ?, ?)",
                       {Bytes(16, id), type, at}));
    }
  }
  // The results are compared as ordered vectors, so a query that can match several rows needs an
  // ORDER BY.
  std::vector<int64_t> RunAts(std::string_view sql, const Args& args) {
    return QueryMany<int64_t>(ctx_, db_->Reader(), sql, args, [](Rows& r, int64_t& v) { return r.Scan(v); }).value();
  }

  testing::TempDir tmp_;
  Context ctx_;
  std::unique_ptr<DB> db_;
};

// A list argument is one argument in the call but becomes as many placeholders as it has elements.
// Numbered placeholders after it must move along, or they would pick up list elements.
TEST_F(QueryTest, SliceExpansion) {
  constexpr std::string_view kSQL =
      "-- name: DueJobs :many\n"
      "SELECT run_at FROM jobs WHERE run_at <= ?1 AND type IN (/*SLICE:types*/?) ORDER BY run_at LIMIT ?3";
  struct Case {
    std::vector<std::string> types;
    std::vector<int64_t> want;
  };
  // With the types scan, identify and previews and the bound 45, the rows 10, 30 and 40 match,
  // while previews at 50 lies above the bound. In the two-type case an unshifted ?3 would hand the
  // text "previews" to LIMIT.
  for (const Case& c : std::vector<Case>{
           {{}, {}},
           {{"scan"}, {10, 40}},
           {{"scan", "identify", "previews"}, {10, 30, 40}},
           {{"analyze", "previews"}, {20}},  // the limit stays the limit, not the second type
       }) {
    EXPECT_EQ(RunAts(kSQL, {45, Arg::List(c.types), c.types.size() == 2 ? 1 : 10}), c.want) << c.types.size();
  }
  Bound b = BindArgs(kSQL, {45, Arg::List(std::vector<std::string>{"a", "b"}), 7}).value();
  // The two elements take ?2 and ?3, so the limit, written as ?3, becomes ?4 and its value 7 is
  // the last of four.
  EXPECT_NE(b.sql.find("run_at <= ?1 AND type IN (?2,?3) ORDER BY run_at LIMIT ?4"), std::string::npos) << b.sql;
  EXPECT_EQ(b.values.size(), 4u);
  EXPECT_EQ(std::get<int64_t>(b.values[3]), 7);
  // An empty list becomes NULL, since "type IN (NULL)" is true for no row. It binds no value, so
  // the placeholder after it is ?1.
  b = BindArgs("SELECT count(*) FROM jobs WHERE type IN (/*SLICE:t*/?) AND run_at > ?", {Arg::List(std::vector<int>{}), 5})
          .value();
  EXPECT_EQ(b.sql, "SELECT count(*) FROM jobs WHERE type IN (NULL) AND run_at > ?1");
  // Strings and other comments are left alone.
  b = BindArgs("SELECT '?', /* ? */ ? -- ?\n, ?", {Arg::List(std::vector<int>{1, 2}), 3}).value();
  EXPECT_EQ(b.sql, "SELECT '?', /* ? */ ?1,?2 -- ?\n, ?3");
  // The number in a placeholder refers to the arguments of the call, and there is no second one
  // here.
  EXPECT_FALSE(BindArgs("SELECT ?2", {Arg::List(std::vector<int>{1})}));
}

TEST_F(QueryTest, EmptyListCountsNothing) {
  int64_t n = QueryOne<int64_t>(ctx_, db_->Reader(), "SELECT count(*) FROM jobs WHERE type IN (/*SLICE:types*/?)",
                                {Arg::List(std::vector<std::string>{})}, [](Rows& r, int64_t& v) { return r.Scan(v); })
                  .value();
  EXPECT_EQ(n, 0);
}

TEST_F(QueryTest, NumberedPlaceholderUsedTwice) {
  // Both uses of ?2 read the same bound value. Appending '' turns 7 into the text '7', which the
  // query below finds in the two scan jobs.
  ASSERT_TRUE(Exec(ctx_, db_->Writer(), "UPDATE jobs SET run_at = ?2, note = ?2 || '' WHERE type = ?1", {"scan", 7}));
  EXPECT_EQ(RunAts("SELECT run_at FROM jobs WHERE note = '7' ORDER BY rowid", {}), (std::vector<int64_t>{7, 7}));
}

// The whole list travels as one text parameter, so the SQL stays the same for every length. An
// element that is not hex makes unhex return NULL and matches nothing, but text that is not JSON
// is an error from SQLite.
TEST_F(QueryTest, JSONListOfIdentifiers) {
  constexpr std::string_view kSQL =
      "SELECT run_at FROM jobs WHERE id IN (SELECT unhex(value) FROM json_each(?)) ORDER BY run_at";
  std::string two = "[\"02020202020202020202020202020202\",\"04040404040404040404040404040404\"]";
  EXPECT_EQ(RunAts(kSQL, {two}), (std::vector<int64_t>{20, 40}));
  EXPECT_EQ(RunAts(kSQL, {"[]"}), (std::vector<int64_t>{}));
  EXPECT_EQ(RunAts(kSQL, {"[\"zz\"]"}), (std::vector<int64_t>{}));
  Result<std::vector<int64_t>> bad = QueryMany<int64_t>(ctx_, db_->Reader(), kSQL, {"not json"},
                                                        [](Rows& r, int64_t& v) { return r.Scan(v); });
  EXPECT_FALSE(bad);
  EXPECT_NE(As<SQLiteError>(bad.error()), nullptr);
}

// Finding no row is an error for QueryOne, an empty vector for QueryMany and a count of 0 for
// ExecRows.
TEST_F(QueryTest, KindsOfResults) {
  auto one = QueryOne<int64_t>(ctx_, db_->Reader(), "SELECT run_at FROM jobs WHERE type = ?", {"none"},
                               [](Rows& r, int64_t& v) { return r.Scan(v); });
  ASSERT_FALSE(one);
  EXPECT_TRUE(Is(one.error(), kErrNoRows));
  // A RETURNING statement that changes nothing gives the no-row error too.
  one = QueryOne<int64_t>(ctx_, db_->Writer(), "UPDATE jobs SET run_at = 1 WHERE type = ? RETURNING run_at", {"none"},
                          [](Rows& r, int64_t& v) { return r.Scan(v); });
  EXPECT_TRUE(Is(one.error(), kErrNoRows));
  EXPECT_EQ(RunAts("SELECT run_at FROM jobs WHERE type = ?", {"none"}), (std::vector<int64_t>{}));
  EXPECT_EQ(ExecRows(ctx_, db_->Writer(), "DELETE FROM jobs WHERE type = ?", {"none"}).value(), 0);
  EXPECT_EQ(ExecRows(ctx_, db_->Writer(), "UPDATE jobs SET note = 'x' WHERE type = ?", {"scan"}).value(), 2);
}

TEST_F(QueryTest, NullsAndBytes) {
  // An empty Bytes must arrive as a blob of length zero and an empty optional as NULL. The two are
  // easily mixed up, because SQLite binds a blob given by a null pointer as NULL.
  ASSERT_TRUE(Exec(ctx_, db_->Writer(), "INSERT INTO jobs (id, type, run_at) VALUES (?, 'empty', 0), (?, 'absent', 0)",
                   {Bytes{}, std::optional<Bytes>{}}));
  auto kind = [&](std::string type) {
    return QueryOne<std::string>(ctx_, db_->Reader(), "SELECT typeof(id) FROM jobs WHERE type = ?", {type},
                                 [](Rows& r, std::string& v) { return r.Scan(v); })
        .value();
  };
  EXPECT_EQ(kind("empty"), "blob");
  EXPECT_EQ(kind("absent"), "null");
  // A NULL goes into an optional, and is an error for a field that cannot be absent.
  struct Row {
    std::optional<std::string> note;
    std::optional<Bytes> id;
  };
  Row r = QueryOne<Row>(ctx_, db_->Reader(), "SELECT note, id FROM jobs WHERE type = 'absent'", {},
                        [](Rows& rows, Row& row) { return rows.Scan(row.note, row.id); })
              .value();
  EXPECT_FALSE(r.note);
  EXPECT_FALSE(r.id);
  auto text = QueryOne<std::string>(ctx_, db_->Reader(), "SELECT note FROM jobs WHERE type = 'absent'", {},
                                    [](Rows& rows, std::string& v) { return rows.Scan(v); });
  EXPECT_TRUE(Is(text.error(), kErrNullColumn));
}

// The open cursor is what occupies the reader's connection, so a caller that keeps Rows around
// also keeps one connection from others.
TEST_F(QueryTest, CursorHoldsItsConnectionUntilClosed) {
  Rows rows = db_->Reader().QueryContext(ctx_, "SELECT run_at FROM jobs ORDER BY run_at").value();
  EXPECT_EQ(db_->Reader().Stats().in_use, 1);
  int n = 0;
  while (rows.Next().value()) n++;
  EXPECT_EQ(n, 5);
  ASSERT_TRUE(rows.Close());
  EXPECT_EQ(db_->Reader().Stats().in_use, 0);
}

TEST_F(QueryTest, EndedContextInterruptsARunningQuery) {
  auto [ctx, cancel] = WithTimeout(ctx_, std::chrono::milliseconds(20));
  // The recursion has no end condition, so the query can only stop by being interrupted. The
  // caller must then see the deadline error and not SQLite's own report of the interruption.
  auto r = QueryOne<int64_t>(ctx, db_->Reader(),
                             "WITH RECURSIVE c(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM c) SELECT count(*) FROM c", {},
                             [](Rows& rows, int64_t& v) { return rows.Scan(v); });
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), kDeadlineExceeded)) << r.error().Message();
  // The connection is usable again.
  EXPECT_TRUE(Exec(ctx_, db_->Reader(), "SELECT 1"));
}

TEST_F(QueryTest, TwoStatementsInOneCallAreRefused) {
  // Text after the first statement is accepted only if it holds no further statement, as the
  // trailing comment in the next call shows.
  EXPECT_FALSE(Exec(ctx_, db_->Writer(), "DELETE FROM jobs; DELETE FROM jobs"));
  EXPECT_TRUE(Exec(ctx_, db_->Writer(), "DELETE FROM jobs WHERE 0; -- a comment"));
}

}  // namespace
}  // namespace quillmere::sqlitedb
