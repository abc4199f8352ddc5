// Housekeeping over every row of the store: the module's check clears the temporary files no
// download owns (never those of a row beyond the 500 latest, nor one written while it runs),
// the expiry forgets failed downloads and abandoned drops under an injected clock, and an
// account's deletion removes the files of all its downloads.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/files.h"
#include "downloads/bindings.h"
#include "downloads/fetch_fixture.h"
#include "downloads/scripted_program.h"
#include "testing/eventually.h"

namespace quillmere::downloads {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Old and Row go straight to the disk and the store instead of through the service, so a test can
// give a file or a row whatever age, state and owner it needs.
class HousekeepingTest : public FetchFixture {
 protected:
  // A file with its times an hour back, as a file left by an earlier run.
  void Old(const std::string& path, const std::string& data = "x") {
    EXPECT_TRUE(MkdirAll(fs::path(path).parent_path().string(), 0750));
    Write(path, data);
    // A recent file looks like one still being written and is spared, so without this step the
    // files without an owner would survive the check and prove nothing.
    struct timespec back {
      .tv_sec = time(nullptr) - 3600, .tv_nsec = 0
    };
    struct timespec both[2] = {back, back};
    // This has to follow Write, which sets the times to the present. The path is absolute, so
    // AT_FDCWD plays no part.
    EXPECT_EQ(utimensat(AT_FDCWD, path.c_str(), both, 0), 0);
  }
  // Sets updated_at to the creation time and leaves finished_at unset. The returned value is a
  // local copy: a test that changes it must pass it to Update before the service can see the
  // change.
  Download Row(const std::string& state, Time created, const id::ID& owner, std::string kind = "url") {
    Download d{.id = id::New(),
               .owner = owner,
               .library = movies_,
               .name = "Film.2019.mkv",
               .source_kind = std::move(kind),
               .route = "direct",
               .state = state,
               .created_at = created,
               .updated_at = created};
    EXPECT_TRUE(store_->Insert(ctx_, d, {1}));
    return d;
  }
};

TEST_F(HousekeepingTest, TheCheckClearsWhatNoDownloadOwns) {
  std::string work = tmp_.Join("downloads"), staging = movies_root_ + "/.quillmere";
  // 501 rows: the oldest, beyond the 500 latest, keeps its files too.
  Download oldest = Row("paused", FromUnixMilli(1000), owner_.account_id);
  for (int i = 0; i < 500; ++i) Row("completed", FromUnixMilli(2000 + i), owner_.account_id);
  std::string unknown = id::New().String();
  struct File {
    std::string path;
    bool stays;
  };
  // For an id without a row the name decides. Endings such as .part, .part.3 and .x.part mark a
  // temporary file, even with nothing before .part, while .part.old and notes.txt do not match and
  // stay.
  std::vector<File> files = {
      {staging + "/" + oldest.id.String() + ".part", true},
      {staging + "/" + oldest.id.String() + ".x.part", true},
      {staging + "/" + oldest.id.String() + ".xz512.part", true},
      {work + "/" + oldest.id.String() + ".part", true},
      {work + "/" + oldest.id.String() + ".0.up.part", true},
      {work + "/" + oldest.id.String() + ".part.2", true},
      {work + "/" + unknown + ".part", false},
      {work + "/.part", false},
      {work + "/" + unknown + ".part.3", false},
      {work + "/" + unknown + ".x.part", false},
      {work + "/notes.txt", true},
      {work + "/" + unknown + ".part.old", true},
      {staging + "/" + unknown + ".part", false},
      {staging + "/.part", false},
      {staging + "/" + unknown + ".0.up.part", false},
      {staging + "/film.mkv", true},
  };
  // Every file in the table gets the same age, so those that stay do so for their owner or their
  // name and not for being recent.
  for (const File& f : files) Old(f.path);
  // A part file written while the check runs belongs to a download that has just begun.
  std::string fresh = work + "/" + id::New().String() + ".part";
  // No row has this id, so only its fresh times set it apart from the unknown .part file that must
  // go.
  Write(fresh, "x");

  ASSERT_TRUE(svc_->Check(ctx_));
  for (const File& f : files) EXPECT_EQ(Exists(f.path), f.stays) << f.path;
  EXPECT_TRUE(Exists(fresh));
}

TEST_F(HousekeepingTest, FailedDownloadsAndAbandonedDropsExpire) {
  // Each row is created an hour ago whatever ago says. If the expiry counted from creation, the
  // nine-minute row would go too, so its survival shows that the later times decide.
  auto failed = [&](Duration ago, bool finished) {
    Download d = Row("failed", now_ - hours(1), owner_.account_id);
    d.updated_at = now_ - ago;
    if (finished) d.finished_at = now_ - ago;
    EXPECT_TRUE(store_->Update(ctx_, d));
    return d;
  };
  Download nine = failed(minutes(9), true);
  Download eleven = failed(minutes(11), true);
  Download no_finish = failed(minutes(11), false);
  // All of these are created 30 days back, so only the kind, the error code and the last change
  // can separate them.
  auto paused = [&](const std::string& kind, const std::string& code, Duration ago) {
    Download d = Row("paused", now_ - hours(24 * 30), owner_.account_id, kind);
    d.err_code = code;
    d.updated_at = now_ - ago;
    EXPECT_TRUE(store_->Update(ctx_, d));
    return d;
  };
  // Eight days expires and six does not, so the limit for a waiting upload lies between them. The
  // same kind without the code stays even at 300 days.
  Download abandoned = paused("upload", "upload_waiting", hours(24 * 8));
  Download waiting = paused("upload", "upload_waiting", hours(24 * 6));
  Download by_owner = paused("upload", "", hours(24 * 300));
  Download link = paused("url", "", hours(24 * 300));
  // Beyond the 500 latest rows, a failed download expires too.
  for (int i = 0; i < 500; ++i) Row("completed", now_ + seconds(i), owner_.account_id);

  // The pass with the module off runs first, while all the expired rows are still there to be
  // wrongly taken.
  svc_->SetEnabled(false, 0);
  EXPECT_EQ(svc_->ForgetFailed(ctx_).value(), 0) << "nothing expires while the module is off";
  svc_->SetEnabled(true, 0);
  (void)Events();
  EXPECT_EQ(svc_->ForgetFailed(ctx_).value(), 3);
  auto gone = [&](const Download& d) { return !store_->Get(ctx_, d.id); };
  EXPECT_FALSE(gone(nine));
  EXPECT_TRUE(gone(eleven));
  EXPECT_TRUE(gone(no_finish)) << "timed from its last change";
  EXPECT_TRUE(gone(abandoned));
  EXPECT_FALSE(gone(waiting));
  EXPECT_FALSE(gone(by_owner));
  EXPECT_FALSE(gone(link));
  // One event is expected for each forgotten row: eleven, no_finish and abandoned. Each comparison
  // adds 0 or 1 to the sum.
  int deleted = 0;
  for (const events::Event& e : Events()) deleted += e.type == "deleted";
  EXPECT_EQ(deleted, 3);
}

TEST_F(HousekeepingTest, TheExpiryRunsAMinuteAfterTheStartThenEveryMinute) {
  // The shorter tick stands in for the minute, both for the wait before the first pass and between
  // passes, so the test need not last that long.
  Build([](Options& o) { o.expiry_tick = milliseconds(300); });
  Download d = Row("failed", now_ - hours(1), owner_.account_id);
  d.finished_at = now_ - minutes(11);
  ASSERT_TRUE(store_->Update(ctx_, d));
  auto [c, stop] = WithCancel(ctx_);
  // The init-capture gives the thread its own copy of the context, which comes from a structured
  // binding.
  std::thread loop([&, c = c] { svc_->RunExpiry(c); });
  EXPECT_TRUE(store_->Get(ctx_, d.id)) << "no pass at the start";
  testing::Eventually([&] { return !store_->Get(ctx_, d.id); });
  // RunExpiry loops until its context is cancelled, so the stop must come before the join, or the
  // join would never return.
  stop();
  loop.join();
}

TEST_F(HousekeepingTest, AnAccountsFilesGoWithIt) {
  // Records the calls made to it, which CountOf and Calls read back below.
  auto torrent = std::make_shared<ScriptedProgram>("downloads.bittorrent");
  auto bt = std::make_shared<TorrentModule>(torrent, tmp_.Join("bt"), svc_);
  bt->Configure(ctx_, true, {});
  std::string staging = movies_root_ + "/.quillmere";
  std::vector<Download> rows;
  // With the magnet the account has 502 rows, so rows[0] and rows[1] both fall outside its 500
  // latest. The paths below use those two and rows[500], one from each side of that limit.
  for (int i = 0; i < 501; ++i) rows.push_back(Row("paused", FromUnixMilli(1000 + i), owner_.account_id));
  Download magnet = Row("downloading", FromUnixMilli(5000), owner_.account_id, "magnet");
  magnet.remote_ref = "r1";
  ASSERT_TRUE(store_->Update(ctx_, magnet));
  Download others = Row("paused", FromUnixMilli(6000), other_.account_id);
  std::vector<std::string> paths = {staging + "/" + rows[0].id.String() + ".part",
                                    staging + "/" + rows[0].id.String() + ".xz30.part",
                                    staging + "/" + rows[1].id.String() + ".0.up.part",
                                    tmp_.Join("downloads/" + rows[500].id.String() + ".part")};
  for (const std::string& p : paths) Old(p);
  std::string kept = staging + "/" + others.id.String() + ".part";
  Old(kept);

  ASSERT_TRUE(svc_->ForgetAccount(ctx_, owner_.account_id));
  for (const std::string& p : paths) EXPECT_FALSE(Exists(p)) << p;
  EXPECT_TRUE(Exists(kept)) << "another account's files stay";
  // Only the magnet row has a torrent to stop, so the 501 paused links must cause no call. The
  // assertion also guards back() on the next line against an empty list.
  ASSERT_EQ(torrent->CountOf("torrent.stop"), 1u);
  EXPECT_EQ(torrent->Calls().back().second, json({{"ref", "r1"}, {"delete", true}}));
  EXPECT_TRUE(store_->Get(ctx_, rows[0].id)) << "the rows go with the account, not here";

  // An account without files; a part file that cannot be removed stops the clean-up.
  EXPECT_TRUE(svc_->ForgetAccount(ctx_, other_.account_id));
  Download stuck = Row("paused", FromUnixMilli(7000), other_.account_id);
  // A directory with something in it takes the part file's name. A plain remove fails on it
  // whatever rights the test runs with, which a permission change would not ensure for root.
  ASSERT_TRUE(MkdirAll(tmp_.Join("downloads/" + stuck.id.String() + ".part/inside"), 0750));
  Status s = svc_->ForgetAccount(ctx_, other_.account_id);
  ASSERT_FALSE(s);
  EXPECT_THAT(s.error().Message(), ::testing::HasSubstr(stuck.id.String() + ".part"));
}

}  // namespace
}  // namespace quillmere::downloads
