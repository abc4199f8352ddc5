// The scan of a source over a temporary folder, the real store on a migrated database, and
// a clock the test moves.
#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/format.h"
#include "scanner/scanner.h"
#include "scanner/sqlstore/sqlstore.h"
#include "testing/migrated_db.h"
#include "testing/tempdir.h"

namespace quillmere::scanner {
namespace {

// The real store, with the batch sizes seen and failures or interference on demand.
class RecordingStore final : public Store {
 public:
  explicit RecordingStore(std::shared_ptr<Store> inner) : inner_(std::move(inner)) {}
  Status StartRun(const Context& ctx, const Run& run) override {
    Status st = inner_->StartRun(ctx, run);
    // exchange empties the hook before running it, so it fires for one run only. The inner store
    // has already been called, so a recorded run is in place by then.
    if (after_start) std::exchange(after_start, nullptr)();
    return st;
  }
  Result<std::vector<Known>> LiveFiles(const Context& ctx, const id::ID& source) override {
    if (fail_live) return Fail(Error::New("disk I/O error"));
    return inner_->LiveFiles(ctx, source);
  }
  Status Apply(const Context& ctx, const id::ID& source, const std::vector<Op>& ops, Time t) override {
    if (before_apply) std::exchange(before_apply, nullptr)();
    batches.push_back(ops.size());
    return inner_->Apply(ctx, source, ops, t);
  }
  Status SetFullScan(const Context& ctx, const id::ID& source, Time t) override {
    return inner_->SetFullScan(ctx, source, t);
  }
  Status FinishRun(const Context& ctx, const Run& run) override { return inner_->FinishRun(ctx, run); }

  // Stays in force until a test clears it, unlike the two hooks, which are spent by one call.
  bool fail_live = false;
  std::function<void()> before_apply, after_start;
  // One entry per Apply call, failed ones included, adding up over scans until a test clears it.
  std::vector<size_t> batches;

 private:
  std::shared_ptr<Store> inner_;
};

// Gives each test one library with one online source and its folder. Write shapes the files, Scan
// runs the real scanner, and Rows and Count read the outcome from the tables. Scans within a test
// share the database and the clock, so the results of one are the known rows of the next.
class ScanTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = testing::OpenMigrated(ctx_, tmp_.Join("quillmere.db"));
    root_ = tmp_.Join(".library");  // a top folder is scanned whatever its name
    std::filesystem::create_directories(root_);
    Exec("INSERT INTO libraries (id, name, kind, created_at, updated_at) VALUES (?, 'Films', 'movies', 1, 1)",
         {lib_.Bytes()});
    Exec("INSERT INTO library_sources (id, library_id, root_path, state, state_since, created_at) "
         "VALUES (?, ?, ?, 'online', 1, 1)",
         {src_.Bytes(), lib_.Bytes(), root_});
    store_ = std::make_shared<RecordingStore>(sqlstore::New(*db_));
    // The clock is read through this at each call, so moving now_ between scans moves the
    // scanner's time. The scanner must not outlive the fixture.
    scanner_ = std::make_unique<Scanner>(store_, Options{.now = [this] { return now_; }});
  }
  void Exec(std::string sql, sqlitedb::Args args = {}) { ASSERT_TRUE(sqlitedb::Exec(ctx_, db_->Writer(), sql, args)); }
  // A file of n bytes, modified age before the test's clock.
  void Write(std::string rel, size_t n = 100, Duration age = hours(1), char fill = 'x') {
    std::string p = root_ + "/" + rel;
    std::filesystem::create_directories(std::filesystem::path(p).parent_path());
    // The temporary stream closes at the end of this statement, so its writing cannot disturb the
    // time set below.
    std::ofstream(p, std::ios::binary) << std::string(n, fill);
    Time t = now_ - age;
    struct timespec ts[2] = {{UnixSeconds(t), 0}, {UnixSeconds(t), 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0);
  }
  // For scans expected to return a run, which includes those aborted by a protective rule. An
  // error fails the test and yields a default Run, so the checks after it still execute.
  scanner::Run Scan(bool full = false, bool force = false) {
    Result<scanner::Run> r = scanner_->Scan(ctx_, full, force, nullptr, src_, root_);
    EXPECT_TRUE(r) << (r ? "" : r.error().Message());
    return r.value_or(scanner::Run{});
  }
  // path → (id, presence) of the live and deleted rows.
  std::map<std::string, std::pair<std::string, std::string>> Rows() {
    auto rows = sqlitedb::QueryMany<std::tuple<std::string, Bytes, std::string>>(
                    ctx_, db_->Reader(), "SELECT rel_path, id, presence FROM media_files ORDER BY rel_path, presence",
                    {},
                    [](sqlitedb::Rows& r, auto& t) { return r.Scan(std::get<0>(t), std::get<1>(t), std::get<2>(t)); })
                    .value();
    std::map<std::string, std::pair<std::string, std::string>> out;
    for (auto& [path, id, presence] : rows) {
      // The suffix keeps a deleted row apart from a live one at the same path; without it one
      // would overwrite the other.
      out[presence == "deleted" ? path + " (deleted)" : path] = {id::FromBytes(std::span<const uint8_t>(id))->String(),
                                                                 presence};
    }
    return out;
  }
  int64_t Count(std::string sql) {
    return sqlitedb::QueryOne<int64_t>(ctx_, db_->Reader(), sql, {},
                                       [](sqlitedb::Rows& r, int64_t& n) { return r.Scan(n); })
        .value();
  }
  using Bytes = sqlitedb::Bytes;

  // Declared first and so destroyed last: the folder outlives the database file open in it.
  testing::TempDir tmp_;
  Context ctx_;
  std::unique_ptr<sqlitedb::DB> db_;
  std::string root_;
  id::ID lib_ = id::New(), src_ = id::New();
  Time now_ = TruncateToMillis(Now());
  std::shared_ptr<RecordingStore> store_;
  std::unique_ptr<Scanner> scanner_;
};

TEST(ScannerNames, Indexable) {
  // The last extension decides, in either letter case, and a leading dot excludes a name whatever
  // its extension.
  for (std::string yes : {"Film.MKV", "a.mp4", "x.dvr-ms", "Song.FLAC", "b.w64"}) EXPECT_TRUE(Indexable(yes)) << yes;
  for (std::string no : {"film.mkv.part", "film.mkv.crdownload", "film.mkv.!qB", ".film.mkv", "._film.mkv", "film",
                         "cover.jpg", "film.srt", "movie.nfo", "disc.iso"}) {
    EXPECT_FALSE(Indexable(no)) << no;
  }
  for (std::string yes : {".hidden", "@eaDir", "#Recycle", "$RECYCLE.BIN", "System Volume Information", "lost+found"}) {
    EXPECT_TRUE(IgnoredDir(yes)) << yes;
  }
  EXPECT_FALSE(IgnoredDir("Films"));
}

TEST_F(ScanTest, WalkRules) {
  for (std::string skipped : {".hidden/a.mkv", "@eaDir/a.mkv", "#Recycle/a.mkv", "x/#recycle/a.mkv"}) Write(skipped);
  for (std::string ignored : {"film.mkv.part", "film.mkv.crdownload", ".film.mkv", "._film.mkv", "film", "cover.jpg"}) {
    Write(ignored);
  }
  Write("sub/Film.MKV", 1000);
  // A link to a film inside the folder is listed as the film; one out of the folder, and one
  // to a folder, are unreadable entries.
  ASSERT_EQ(::symlink("sub/Film.MKV", (root_ + "/linked.mkv").c_str()), 0);
  std::ofstream(tmp_.Join("outside.mkv")) << "outside";
  ASSERT_EQ(::symlink(tmp_.Join("outside.mkv").c_str(), (root_ + "/escape.mkv").c_str()), 0);
  // The link to this folder gets an indexable name, so it is the target that rules it out.
  std::filesystem::create_directories(root_ + "/folder.mkv.d");
  ASSERT_EQ(::symlink("folder.mkv.d", (root_ + "/dir.mkv").c_str()), 0);
  ASSERT_EQ(::mkfifo((root_ + "/pipe.mkv").c_str(), 0600), 0);

  scanner::Run run = Scan();
  EXPECT_EQ(run.state, "completed");
  EXPECT_EQ(run.counters.seen, 2);
  // linked.mkv counts as new rather than settling: its age is the film's hour, not that of the
  // link made just now.
  EXPECT_EQ(run.counters.new_files, 2);
  // These are escape.mkv and dir.mkv. The pipe is neither listed nor counted as an error.
  EXPECT_EQ(run.errors, 2);
  auto rows = Rows();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_TRUE(rows.count("sub/Film.MKV"));
  EXPECT_EQ(Count("SELECT size_bytes FROM media_files WHERE rel_path = 'linked.mkv'"), 1000);
}

TEST_F(ScanTest, Fingerprints) {
  // Rebuilds the fingerprint independently: SHA-256 over the size, the first 65,536 bytes and, for
  // files above 131,072 bytes, the last 65,536 bytes.
  auto expected = [](int64_t size, const std::string& content) {
    std::string data;
    // The size goes in as 8 bytes, highest first: 300,000 is 0x493E0, so the bytes are 00 00 00 00
    // 00 04 93 E0.
    for (int i = 7; i >= 0; --i) data += static_cast<char>((static_cast<uint64_t>(size) >> (8 * i)) & 0xff);
    data += content.substr(0, 65536);
    // For 131,073 bytes the tail starts at 65,537, so just the one byte at 65,536 stays out of the
    // hash.
    if (size > 131072) data += content.substr(static_cast<size_t>(size) - 65536);
    Fingerprint f{};
    SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), f.data());
    return f;
  };
  storage::Root root = storage::OpenRoot(root_).value();
  for (int64_t size : {int64_t{0}, int64_t{10}, int64_t{131072}, int64_t{131073}, int64_t{300000}}) {
    std::string content;
    // The pattern repeats every 251 bytes, which does not divide the tail offsets, so head and
    // tail differ: at 234,464, the tail start for 300,000 bytes, the pattern is 30 places in.
    for (int64_t i = 0; i < size; ++i) content += static_cast<char>(i * 7 % 251);
    std::ofstream(root_ + "/f.mkv", std::ios::binary) << content;
    EXPECT_EQ(FingerprintFile(root, "f.mkv", size).value(), expected(size, content)) << size;
  }
  // The tail is read only above 131,072 bytes: a file shorter than its listed size fails
  // there, not in the head.
  std::ofstream(root_ + "/short.mkv", std::ios::binary) << std::string(100, 'x');
  EXPECT_TRUE(FingerprintFile(root, "short.mkv", 131072));
  EXPECT_FALSE(FingerprintFile(root, "short.mkv", 300000));
  (void)root.Close();
}

TEST_F(ScanTest, RenamesCopiesSettlingAndDeletion) {
  // Different fills and sizes give the two files different fingerprints, so the rename below can
  // match one row only.
  Write("a.mkv", 500, hours(1), 'a');
  Write("b.mkv", 600, hours(1), 'b');
  scanner::Run first = Scan();
  EXPECT_EQ(first.counters.new_files, 2);
  std::string a_id = Rows()["a.mkv"].first;

  // A rename keeps the row; a copy beside it is a new row; a file changed a second ago settles.
  std::filesystem::rename(root_ + "/a.mkv", root_ + "/renamed.mkv");
  // Same size and fill as b.mkv, so the same fingerprint; since b.mkv is still listed, this is a
  // copy and not a move.
  Write("b copy.mkv", 600, hours(1), 'b');
  Write("c.mkv", 10, seconds(1));
  now_ += seconds(5);
  scanner::Run second = Scan();
  EXPECT_EQ(second.counters.moved, 1);
  EXPECT_EQ(second.counters.new_files, 1);
  EXPECT_EQ(second.counters.settling, 1);
  auto rows = Rows();
  EXPECT_EQ(rows["renamed.mkv"].first, a_id);
  EXPECT_EQ(rows["c.mkv"].second, "settling");
  EXPECT_EQ(rows["b copy.mkv"].second, "present");

  // A missing row is deleted only by a full scan, 72 h and two missed scans after it went.
  std::filesystem::remove(root_ + "/b copy.mkv");
  Scan();
  EXPECT_EQ(Rows()["b copy.mkv"].second, "missing");
  now_ += hours(73);
  Scan();  // incremental: left alone
  EXPECT_EQ(Rows()["b copy.mkv"].second, "missing");
  scanner::Run full = Scan(true);
  EXPECT_EQ(full.counters.deleted, 1);
  EXPECT_EQ(Rows()["b copy.mkv (deleted)"].second, "deleted");
  EXPECT_EQ(Count("SELECT last_full_scan_at FROM library_sources"), UnixMilli(full.started_at));
  // Two scans at the start, one after the removal, the incremental one and the full one.
  EXPECT_EQ(Count("SELECT count(*) FROM scan_runs WHERE state = 'completed'"), 5);
  // The file shows up again at its path: a new row beside the deleted one.
  Write("b copy.mkv", 600, hours(2), 'b');
  Scan();
  EXPECT_EQ(Rows()["b copy.mkv"].second, "present");
  // The deleted row is not revived, even with its path and content back.
  EXPECT_NE(Rows()["b copy.mkv"].first, Rows()["b copy.mkv (deleted)"].first);
}

TEST_F(ScanTest, ProtectiveAbortsAndForce) {
  // Sizes from 100 to 119 make the contents distinct, so a vanished file cannot be taken for
  // another.
  for (int i = 0; i < 20; ++i) Write(Sprintf("f%02d.mkv", i), 100 + static_cast<size_t>(i));
  Scan();
  for (int i = 0; i < 11; ++i) std::filesystem::remove(root_ + Sprintf("/f%02d.mkv", i));
  scanner::Run mass = Scan();
  EXPECT_EQ(mass.state, "aborted");
  EXPECT_EQ(mass.abort_reason, "mass_disappearance");
  EXPECT_EQ(Count("SELECT count(*) FROM media_files WHERE presence = 'present'"), 20);
  for (int i = 11; i < 20; ++i) std::filesystem::remove(root_ + Sprintf("/f%02d.mkv", i));
  scanner::Run empty = Scan(true);
  EXPECT_EQ(empty.abort_reason, "empty_root");
  EXPECT_EQ(Count("SELECT count(*) FROM media_files WHERE presence = 'present'"), 20);
  // Force lifts the abort. The rows only become missing, though the scan is full, because this is
  // the first miss recorded for them.
  scanner::Run forced = Scan(true, true);
  EXPECT_EQ(forced.state, "completed");
  EXPECT_EQ(Count("SELECT count(*) FROM media_files WHERE presence = 'missing'"), 20);
  EXPECT_EQ(Count("SELECT count(*) FROM scan_runs WHERE state = 'aborted'"), 2);
}

TEST_F(ScanTest, BatchesAndProgress) {
  for (int i = 0; i < 1001; ++i) Write(Sprintf("d%d/f%04d.mkv", i % 7, i), 1);
  std::vector<int64_t> calls;
  Result<scanner::Run> run = scanner_->Scan(ctx_, false, false, [&](int64_t n) { calls.push_back(n); }, src_, root_);
  ASSERT_TRUE(run);
  // Progress comes after each 500 files, with no closing call for the last one.
  EXPECT_EQ(calls, (std::vector<int64_t>{500, 1000}));
  // 1001 inserts go out in batches of at most 300: three full ones and 101.
  EXPECT_EQ(store_->batches, (std::vector<size_t>{300, 300, 300, 101}));
  // 301 operations: 300 and 1.
  for (int i = 0; i < 301; ++i) std::filesystem::remove(root_ + Sprintf("/d%d/f%04d.mkv", i % 7, i));
  store_->batches.clear();
  ASSERT_TRUE(scanner_->Scan(ctx_, false, true, nullptr, src_, root_));
  EXPECT_EQ(store_->batches, (std::vector<size_t>{300, 1}));
}

TEST_F(ScanTest, OfflineCancelledAndStoreFailures) {
  Result<scanner::Run> gone = scanner_->Scan(ctx_, false, false, nullptr, src_, tmp_.Join("nowhere"));
  ASSERT_FALSE(gone);
  EXPECT_TRUE(Is(gone.error(), kErrSourceNotOnline));
  EXPECT_EQ(gone.error().Message(), "scanner: source is not online; nothing scanned (unavailable)");
  // The folder is checked before the run is recorded, so no row is left behind.
  EXPECT_EQ(Count("SELECT count(*) FROM scan_runs"), 0);

  Write("a.mkv");
  auto [cctx, cancel] = WithCancel(ctx_);
  store_->after_start = cancel;  // cancelled once the run is recorded, before the walk
  Result<scanner::Run> cancelled = scanner_->Scan(cctx, false, false, nullptr, src_, root_);
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(Is(cancelled.error(), kCanceled));
  // The run gets its end written although the scan's own context is already cancelled.
  EXPECT_EQ(Count("SELECT count(*) FROM scan_runs WHERE state = 'aborted' AND abort_reason = 'cancelled' "
                  "AND finished_at IS NOT NULL"),
            1);

  // A store failure after the start still finishes the run.
  store_->fail_live = true;
  EXPECT_FALSE(scanner_->Scan(ctx_, false, false, nullptr, src_, root_));
  EXPECT_EQ(Count("SELECT count(*) FROM scan_runs WHERE state = 'running'"), 0);
  EXPECT_EQ(Count("SELECT count(*) FROM scan_runs WHERE abort_reason = 'store_failed'"), 1);
}

// A row deleted while a scan runs (a removal from a private space) stays deleted: the
// scan's update of it changes nothing, and the scan completes.
TEST_F(ScanTest, ADeletionRacingAScanIsFinal) {
  Write("a.mkv", 100);
  Scan();
  Write("a.mkv", 200);  // changed: the next scan updates the row
  // The scan has already read the row as present, so its plan holds an update for a row that is
  // deleted by the time it is applied.
  store_->before_apply = [&] {
    Exec("UPDATE media_files SET presence = 'deleted' WHERE rel_path = 'a.mkv'");
  };
  scanner::Run run = Scan();
  EXPECT_EQ(run.state, "completed");
  // The counters come from the plan, so the update counts though it changed no row.
  EXPECT_EQ(run.counters.changed, 1);
  auto rows = Rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows.begin()->second.second, "deleted");
  // The next scan finds the file new.
  scanner::Run next = Scan();
  EXPECT_EQ(next.counters.new_files, 1);
}

}  // namespace
}  // namespace quillmere::scanner
