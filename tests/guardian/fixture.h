// A migrated database and a temporary library folder for the guardian's tests: libraries
// (shared or private), sources and media files whose rows match real files the test writes.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "guardian/guardian.h"
#include "guardian/sqlstore/sqlstore.h"
#include "platform/id/id.h"
#include "testing/accounts.h"
#include "testing/migrated_db.h"
#include "testing/tempdir.h"

namespace quillmere::guardian::testing {

// Gives each test a freshly migrated database in a temporary folder, a store over it, and helpers
// that seed rows and the real files behind them. AddSource comes first, because AddFile, WriteFile
// and Touch resolve a relative path against the root in the Source it returns. Rows are written as
// plain SQL through the writer and read back through the reader, so seeding does not depend on the
// store.
class Fixture : public ::testing::Test {
 public:
  void SetUp() override {
    db_ = quillmere::testing::OpenMigrated(ctx_, tmp_.Join("q.db"));
    store_ = sqlstore::New(*db_);
  }
  void TearDown() override {
    // The store was built over *db_, so the fixture lets go of it before the database is closed.
    store_.reset();
    (void)db_->Close();
  }

  // ASSERT_TRUE returns only from this helper, so the calling test runs on after a failed
  // statement.
  void Exec(const std::string& sql, const sqlitedb::Args& args) {
    ASSERT_TRUE(sqlitedb::Exec(ctx_, db_->Writer(), sql, args)) << sql;
  }
  int64_t Int(const std::string& sql, const sqlitedb::Args& args = {}) {
    // A query that gives no value reads as -1, which keeps it apart from a count of 0.
    return sqlitedb::QueryOne<int64_t>(ctx_, db_->Reader(), sql, args,
                                       [](sqlitedb::Rows& r, int64_t& v) { return r.Scan(v); })
        .value_or(-1);
  }

  // A library with one source over folder (created); private when owner is given.
  struct Source {
    id::ID library, id;
    std::string root;
  };
  Source AddSource(const std::string& folder, std::string state = "online", bool is_private = false) {
    // A "federation:" name is stored as it stands and gets no directory; "films" becomes a real
    // folder under the temporary one.
    Source s{id::New(), id::New(), folder.starts_with("federation:") ? folder : tmp_.Join(folder)};
    if (!folder.starts_with("federation:")) std::filesystem::create_directories(s.root);
    if (is_private) {
      id::ID owner = id::New();
      EXPECT_TRUE(quillmere::testing::InsertAccount(ctx_, db_->Writer(), owner.Bytes()));
      Exec("INSERT INTO libraries (id, name, kind, owner_account_id, created_at, updated_at) "
           "VALUES (?, ?, 'private', ?, 1, 1)",
           {s.library.Bytes(), "private:" + owner.String(), owner.Bytes()});
    } else {
      Exec("INSERT INTO libraries (id, name, kind, created_at, updated_at) VALUES (?, ?, 'movies', 1, 1)",
           {s.library.Bytes(), "Films " + s.library.String()});
    }
    Exec("INSERT INTO library_sources (id, library_id, root_path, state, state_since, created_at) "
         "VALUES (?, ?, ?, ?, 1, 1)",
         {s.id.Bytes(), s.library.Bytes(), s.root, state});
    return s;
  }

  // Writes the file (when content is given) and its row with its real size and date.
  id::ID AddFile(const Source& s, const std::string& rel, const std::optional<std::string>& content,
                 std::string presence = "present") {
    id::ID f = id::New();
    // Without content these values stay, which gives a row with no file behind it.
    int64_t size = 0, mtime_ms = 1;
    if (content) {
      WriteFile(s, rel, *content);
      struct stat st {};
      EXPECT_EQ(::stat((s.root + "/" + rel).c_str(), &st), 0);
      size = st.st_size;
      // Whole milliseconds, rounded down: 5 s and 1999999 ns give 5001.
      mtime_ms = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
    }
    Exec("INSERT INTO media_files (id, source_id, rel_path, size_bytes, mtime, presence, presence_since, "
         "first_seen_at, last_seen_at, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, 1, 1, 1, 1, 1)",
         {f.Bytes(), s.id.Bytes(), rel, size, mtime_ms, presence});
    return f;
  }
  void WriteFile(const Source& s, const std::string& rel, const std::string& content) {
    std::filesystem::path p = s.root + "/" + rel;
    std::filesystem::create_directories(p.parent_path());
    // The temporary stream closes at the end of the statement, so the stat in AddFile sees the
    // full size.
    std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
  }
  // Sets the file's modification time (seconds and nanoseconds).
  void Touch(const Source& s, const std::string& rel, int64_t sec, int64_t nsec = 0) {
    // Both access and modification time are set; a row added earlier keeps its old mtime.
    struct timespec ts[2] = {{static_cast<time_t>(sec), nsec}, {static_cast<time_t>(sec), nsec}};
    ASSERT_EQ(utimensat(AT_FDCWD, (s.root + "/" + rel).c_str(), ts, 0), 0);
  }

  Context ctx_;
  // Declared before db_ so that it is destroyed after it, once the database is gone.
  quillmere::testing::TempDir tmp_;
  std::unique_ptr<sqlitedb::DB> db_;
  std::shared_ptr<sqlstore::Store> store_;
};

}  // namespace quillmere::guardian::testing
