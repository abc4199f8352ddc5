// The private space service over its real store on a migrated database, with a fake library
// service, a fake prober, and the free space and clock in the test's hands.
#include "privatespace/fixture.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "privatespace/sqlstore/sqlstore.h"
#include "storage/root.h"
#include "storage/storage.h"
#include "testing/accounts.h"
#include "testing/catalog_fixture.h"
#include "testing/eventually.h"

namespace quillmere::privatespace {
namespace {

namespace fs = std::filesystem;

// Follows uploads from their reservation to a file in the account's library, along with the limits
// and clean-up around them. Create checks quota, cap and free space and reserves the announced
// size; Append writes at the true offset into a part file. Once the size is reached, the prober
// judges the file, which then moves into the account's folder and a scan is requested.
// Reservations live in the store, so they outlast a Make in the middle of a test and count in its
// later sums.
TEST_F(ServiceTest, CreateRefusesInOrder) {
  const int64_t kQuota = 10000;
  // Two uploads of the other account already reserve room under the cap.
  ASSERT_TRUE(svc_->Create(ctx_, Caller(kOther), "a.mkv", 100));
  struct Case {
    std::string name;
    int64_t quota;
    std::string filename;
    int64_t size;
    std::string code;  // "" accepted
  };
  // Each refused case breaks one rule; the picture gets a huge quota so that its size alone is at
  // fault. The accepted case comes last because its reservation stays: with 10000 bytes held, 2
  // more make 10002, over the quota of 10001 tried after the loop. That it fits at all shows that
  // refused uploads reserve nothing.
  const Case cases[] = {
      {"no quota", 0, "a.mkv", 10, "private_library_disabled"},
      {"negative quota", -1, "a.mkv", 10, "private_library_disabled"},
      {"empty name", kQuota, "", 10, "validation_failed"},
      {"name with nothing safe", kQuota, "...", 10, "validation_failed"},
      {"size 0", kQuota, "a.mkv", 0, "validation_failed"},
      {"not media", kQuota, "notes.txt", 10, "unsupported_media_type"},
      {"a picture over 256 MiB", int64_t{1} << 40, "IMG_1.jpg", kMaxPhotoBytes + 1, "photo_too_large"},
      {"over the quota", kQuota, "a.mkv", kQuota + 1, "quota_exceeded"},
      {"exactly the quota", kQuota, "a.mkv", kQuota, ""},
  };
  for (const Case& c : cases) {
    Result<UploadState> s = svc_->Create(ctx_, Caller(kOwner, c.quota), c.filename, c.size);
    if (c.code.empty()) {
      ASSERT_TRUE(s) << c.name << ": " << s.error().Message();
      EXPECT_EQ(s->offset, 0) << c.name;
      EXPECT_EQ(s->size, c.size);
      EXPECT_TRUE(s->id.starts_with("upl_"));
    } else {
      ASSERT_FALSE(s) << c.name;
      EXPECT_EQ(Code(s.error()), c.code) << c.name;
    }
  }
  // The reservation counts: one byte more is over the quota now.
  EXPECT_EQ(Code(svc_->Create(ctx_, Caller(kOwner, kQuota + 1), "b.mkv", 2).error()), "quota_exceeded");
  // A name made safe is what the upload keeps.
  Result<UploadState> safe = svc_->Create(ctx_, Caller(), "a:b?.mkv", 5);
  ASSERT_TRUE(safe);
  EXPECT_EQ(safe->filename, storage::SafeName("a:b?.mkv"));
  // An upload that has received nothing yet answers with offset 0, not with an error.
  EXPECT_EQ(svc_->Offset(ctx_, Caller(), Decoded(*safe))->offset, 0);
}

TEST_F(ServiceTest, AtMostEightUploadsAndTheCapAndTheFloor) {
  std::vector<UploadState> ups;
  // Eight times 10 bytes reserves 80, the figure that the sums below start from.
  for (int i = 0; i < 8; ++i) ups.push_back(svc_->Create(ctx_, Caller(), "v.mkv", 10).value());
  EXPECT_EQ(Code(svc_->Create(ctx_, Caller(), "v.mkv", 10).error()), "too_many_uploads");
  ASSERT_TRUE(svc_->Abort(ctx_, Caller(), Decoded(ups[0])));
  // Aborting frees a place at once. This upload takes it, so eight uploads and 80 bytes are open
  // again.
  EXPECT_TRUE(svc_->Create(ctx_, Caller(), "v.mkv", 10));

  // The total cap counts every account's reservations and folders (not ".incoming").
  Make([](Options& o) { o.max_total = 80 + 1000; });
  // Held bytes are found on the disk, in folders named by the account's id in hex, so a file
  // placed by hand counts.
  fs::create_directories(dir_ + "/" + Hex(Id(kOther)));
  std::ofstream(dir_ + "/" + Hex(Id(kOther)) + "/held.mkv") << std::string(1000, 'h');
  std::ofstream(dir_ + "/loose.bin") << std::string(5000, 'l');  // loose files count nothing
  // 80 reserved, 1000 on disk and 1 asked make 1081 against a cap of 1080. The other account asks,
  // so that the limit of eight uploads cannot answer first.
  EXPECT_EQ(Code(svc_->Create(ctx_, Caller(kOther), "w.mkv", 1).error()), "storage_full");
  // One byte more makes 1081 fit exactly: reaching the cap is allowed, passing it is not.
  Make([](Options& o) { o.max_total = 80 + 1000 + 1; });
  EXPECT_TRUE(svc_->Create(ctx_, Caller(kOther), "w.mkv", 1));

  // The free-space floor: free - bytes still to come - size must stay at 5 GiB.
  Make();
  // The eight uploads of 10 bytes and the one of 1 byte just accepted.
  const int64_t pending = 80 + 1;  // nothing sent yet
  // Leaves 7 bytes above the floor once the pending 81 are set aside: a size of 8 would end one
  // byte below it, and 7 lands exactly on it.
  free_ = kDefaultMinFree + pending + 7;
  EXPECT_EQ(Code(svc_->Create(ctx_, Caller(kOther), "x.mkv", 8).error()), "storage_full");
  EXPECT_TRUE(svc_->Create(ctx_, Caller(kOther), "x.mkv", 7));
  free_ = std::nullopt;  // unknown: not tested
  // 1 GiB passes although the last known figure had no room left.
  EXPECT_TRUE(svc_->Create(ctx_, Caller(kOther), "y.mkv", int64_t{1} << 30));
}

TEST_F(ServiceTest, AppendsResumeAndFinishIntoTheLibrary) {
  UploadState s = svc_->Create(ctx_, Caller(), "Film.mkv", 10).value();
  Time created = now_.load();

  // Nothing has been sent, so offset 3 would leave a gap. The reply carries the true offset, from
  // which the sender can resume.
  Service::Appended a = Put(Caller(), s, 3, "abc");
  EXPECT_EQ(Code(a.err), "upload_offset_mismatch");
  EXPECT_EQ(a.state.offset, 0) << "the true offset";

  now_ = created + seconds(5);
  a = Put(Caller(), s, 0, "abcd");
  ASSERT_TRUE(a.err.IsNone()) << a.err.Message();
  EXPECT_FALSE(a.done);
  EXPECT_EQ(a.state.offset, 4);
  EXPECT_EQ(a.state.updated_at, created + seconds(5));
  struct stat st {};
  ASSERT_EQ(::stat(svc_->PartPath(Decoded(s)).c_str(), &st), 0);
  // The part file is readable and writable by its owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // An empty body short of the size changes nothing.
  now_ = created + seconds(9);
  a = Put(Caller(), s, 4, "");
  EXPECT_TRUE(a.err.IsNone());
  EXPECT_EQ(a.state.offset, 4);
  // Still the time of the last bytes: an append that brings nothing does not count as activity.
  EXPECT_EQ(store_->GetUpload(ctx_, Decoded(s))->updated_at, created + seconds(5));

  // Another account sees nothing.
  EXPECT_EQ(Code(Put(Caller(kOther), s, 4, "efghij").err), "not_found");
  EXPECT_EQ(Code(svc_->Offset(ctx_, Caller(kOther), Decoded(s)).error()), "not_found");
  EXPECT_EQ(Code(svc_->Abort(ctx_, Caller(kOther), Decoded(s)).error()), "not_found");

  // More than announced: the announced bytes are kept, the upload stays open.
  a = Put(Caller(), s, 4, "efghijKLM");
  // Six of the nine bytes fit after the first four, so efghij is kept and KLM is dropped.
  EXPECT_EQ(Code(a.err), "upload_too_long");
  EXPECT_EQ(a.state.offset, 10);
  EXPECT_EQ(fs::file_size(svc_->PartPath(Decoded(s))), 10u);
  // The file is complete, yet the append that ran over does not finish it; that waits for the
  // empty append below.
  EXPECT_EQ(prober_->calls, 0);

  // A file of that name exists already: the next numbered name.
  std::string account_dir = svc_->AccountDir(Id(kOwner));
  fs::create_directories(account_dir);
  // These 3 bytes take the name Film.mkv, and they count in the space report at the end.
  std::ofstream(account_dir + "/Film.mkv") << "old";
  now_ = created + minutes(30);
  // An offset equal to the size with no body only runs the finishing step.
  a = Put(Caller(), s, 10, "");
  ASSERT_TRUE(a.err.IsNone()) << a.err.Message();
  EXPECT_TRUE(a.done);
  EXPECT_EQ(a.state.offset, 10);
  std::ifstream in(account_dir + "/Film (2).mkv");
  std::string got((std::istreambuf_iterator<char>(in)), {});
  // The two appends join without a gap, and nothing of the surplus got in.
  EXPECT_EQ(got, "abcdefghij");
  ASSERT_EQ(::stat((account_dir + "/Film (2).mkv").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, UnixSeconds(created + minutes(20))) << "dated ten minutes back";
  EXPECT_FALSE(fs::exists(svc_->PartPath(Decoded(s))));
  EXPECT_EQ(Code(svc_->Offset(ctx_, Caller(), Decoded(s)).error()), "not_found");
  EXPECT_EQ(libs_->scans, 1);
  EXPECT_EQ(libs_->src.root, account_dir);

  // The space report: the bytes of the folder, the library, no upload left.
  Space sp = svc_->SpaceOf(ctx_, Caller(kOwner, 123)).value();
  // 3 bytes of the old file plus the 10 uploaded.
  EXPECT_EQ(sp.used, 13);
  EXPECT_EQ(sp.quota, 123);
  EXPECT_EQ(sp.library_id, id::Encode("lib", libs_->lib.id));
  EXPECT_TRUE(sp.uploads.empty());
  EXPECT_EQ(svc_->Usage(Id(kOwner)), 13);
}

TEST_F(ServiceTest, OnlyAVerdictAboutTheFileRefusesIt) {
  struct Case {
    std::string name;
    Error err;
    std::vector<std::string> kinds;
    // Whether the answer judges the file itself, in which case upload and part file must go.
    // Otherwise the engine failed and everything is kept.
    bool gone;
  };
  const Case cases[] = {
      {"unreadable", Errorf("%w: invalid data", mediaanalysis::kErrUnreadable), {}, true},
      {"no video or audio stream", Error(), {"subtitle", "data"}, true},
      {"engine failed", Errorf("%w: media service busy", mediaanalysis::kErrEngineFailed), {}, false},
      {"no ffprobe", mediaanalysis::kErrUnavailable, {}, false},
  };
  for (const Case& c : cases) {
    UploadState s = svc_->Create(ctx_, Caller(), "clip.mkv", 3).value();
    {
      std::lock_guard lk(prober_->mu);
      prober_->err = c.err;
      prober_->kinds = c.kinds;
    }
    Service::Appended a = Put(Caller(), s, 0, "abc");
    EXPECT_FALSE(a.done) << c.name;
    // Even where all 3 bytes were kept, the failed append reports the offset it started from. The
    // Offset call below gives the one to resume at.
    EXPECT_EQ(a.state.offset, 0) << c.name;
    EXPECT_EQ(a.state.size, 3) << c.name;
    if (c.gone) {
      EXPECT_EQ(Code(a.err), "not_media") << c.name;
      EXPECT_FALSE(fs::exists(svc_->PartPath(Decoded(s)))) << c.name;
      EXPECT_EQ(Code(svc_->Offset(ctx_, Caller(), Decoded(s)).error()), "not_found") << c.name;
      continue;
    }
    EXPECT_EQ(Code(a.err), "") << c.name << ": a server error, not a refusal";
    EXPECT_EQ(svc_->Offset(ctx_, Caller(), Decoded(s))->offset, 3) << c.name << ": kept complete";
    // Once the prober works again, an empty append files it.
    {
      std::lock_guard lk(prober_->mu);
      prober_->err = Error();
      // One audio stream is enough; a video stream is not required.
      prober_->kinds = {"audio"};
    }
    a = Put(Caller(), s, 3, "");
    EXPECT_TRUE(a.done) << c.name << ": " << a.err.Message();
  }
  // One scan for each of the two kept cases; refused files never cause one.
  EXPECT_EQ(libs_->scans, 2);
}

TEST_F(ServiceTest, OneWriterAtATime) {
  UploadState s = svc_->Create(ctx_, Caller(), "long.mkv", 100).value();
  HeldBody held;
  Service::Appended first;
  // The append runs in its own thread because it stays inside Read until the test ends the body.
  std::thread t([&] { first = svc_->Append(ctx_, Caller(), Decoded(s), 0, held); });
  held.Feed("0123456789");
  // Waits until the service has taken the bytes. They may not be written yet, so the offset is
  // polled separately.
  ASSERT_TRUE(testing::Eventually([&] { return held.reads() >= 1; }));
  ASSERT_TRUE(testing::Eventually([&] { return svc_->Offset(ctx_, Caller(), Decoded(s))->offset == 10; }))
      << "HEAD tells the bytes on disk during an append";
  // A second writer is turned away at once and does not wait for the first, even with the right
  // offset.
  EXPECT_EQ(Code(Put(Caller(), s, 10, "x").err), "upload_busy");
  EXPECT_EQ(Code(svc_->Abort(ctx_, Caller(), Decoded(s)).error()), "upload_busy");
  // The purge skips it, however old.
  now_ = now_.load() + hours(24 * 30);
  // Starts at -1, so the 0 expected below must have been written by Purge.
  int removed = -1;
  ASSERT_TRUE(svc_->Purge(ctx_, removed));
  EXPECT_EQ(removed, 0);
  // Must come before the join, as the append cannot return while the body is open.
  held.End();
  t.join();
  // A body that ends early is no error: 10 of 100 bytes are kept and the upload stays open. The
  // result is read only after the join, when the thread no longer writes it.
  EXPECT_TRUE(first.err.IsNone());
  EXPECT_EQ(first.state.offset, 10);
  EXPECT_TRUE(svc_->Abort(ctx_, Caller(), Decoded(s)));
  EXPECT_FALSE(fs::exists(svc_->PartPath(Decoded(s))));
}

TEST_F(ServiceTest, TheGuardedWriterStopsWhenTheDiskFills) {
  // One MiB past the checking interval, so the append has to pass a check on its way.
  const int64_t kSize = kRoomCheckEvery + (int64_t{1} << 20);
  UploadState s = svc_->Create(ctx_, Caller(), "big.mkv", kSize).value();
  // Room at the append's own test, none when the run passes 64 MiB.
  free_seq_ = {int64_t{1} << 50, 0};
  LongBody body(kSize);
  Service::Appended a = svc_->Append(ctx_, Caller(), Decoded(s), 0, body);
  EXPECT_EQ(Code(a.err), "storage_full");
  EXPECT_GT(a.state.offset, 0);
  // Nothing may be written beyond the point where the check failed, and what came before stays for
  // a later resume.
  EXPECT_LE(a.state.offset, kRoomCheckEvery);
  EXPECT_EQ(static_cast<int64_t>(fs::file_size(svc_->PartPath(Decoded(s)))), a.state.offset) << "kept";
  // Short of room before a byte is written.
  free_ = kDefaultMinFree + (kSize - a.state.offset) - 1;
  EXPECT_EQ(Code(Put(Caller(), s, a.state.offset, "x").err), "storage_full");
}

TEST_F(ServiceTest, PurgeRemovesOnlyAbandonedUploads) {
  Time start = now_.load();
  UploadState old = svc_->Create(ctx_, Caller(), "old.mkv", 10).value();
  ASSERT_TRUE(Put(Caller(), old, 0, "ab").err.IsNone());
  now_ = start + hours(24);
  // Six days old when the purge finally removes the first upload, so this one must stay.
  UploadState fresh = svc_->Create(ctx_, Caller(kOther), "fresh.mkv", 10).value();
  now_ = start + hours(24 * 7);
  int removed = -1;
  ASSERT_TRUE(svc_->Purge(ctx_, removed));
  EXPECT_EQ(removed, 0) << "exactly seven days is not past";
  // The limit is passed by the smallest step of the clock used here: seven days exactly is kept,
  // one millisecond more is removed.
  now_ = start + hours(24 * 7) + milliseconds(1);
  ASSERT_TRUE(svc_->Purge(ctx_, removed));
  EXPECT_EQ(removed, 1);
  EXPECT_EQ(Code(svc_->Offset(ctx_, Caller(), Decoded(old)).error()), "not_found");
  EXPECT_FALSE(fs::exists(svc_->PartPath(Decoded(old))));
  EXPECT_TRUE(svc_->Offset(ctx_, Caller(kOther), Decoded(fresh)));
}

TEST_F(ServiceTest, RemoveAccountTakesEverything) {
  EXPECT_TRUE(svc_->RemoveAccount(ctx_, Id(kOther))) << "an account that never had a space";
  // One upload is left unfinished and one is filed, so that both a part file and a library file
  // have to go.
  UploadState s = svc_->Create(ctx_, Caller(), "a.mkv", 10).value();
  ASSERT_TRUE(Put(Caller(), s, 0, "abc").err.IsNone());
  UploadState done = svc_->Create(ctx_, Caller(), "b.mkv", 2).value();
  ASSERT_TRUE(Put(Caller(), done, 0, "ab").done);
  ASSERT_TRUE(svc_->RemoveAccount(ctx_, Id(kOwner)));
  EXPECT_FALSE(fs::exists(svc_->AccountDir(Id(kOwner))));
  EXPECT_FALSE(fs::exists(svc_->PartPath(Decoded(s))));
  EXPECT_TRUE(store_->Uploads(ctx_, Id(kOwner)).value().empty());
  // The library service is asked on each removal, including the one for the account without a
  // space.
  EXPECT_EQ(libs_->deleted, 2);
}

TEST_F(ServiceTest, DeleteItemRemovesTheFilesOfTheAccountsOwnTitles) {
  // The series library is the owner's private library, its folder in the test's folder.
  std::string root = tmp_.Join("own");
  fs::create_directories(root + "/Kaamelott");
  // Only two of the three episodes get a file; the third stands for one already missing from the
  // disk.
  for (std::string_view f : {"S01E01.mkv", "S01E02.mkv"}) std::ofstream(root + "/Kaamelott/" + std::string(f)) << "v";
  // Ownership and root live in separate tables. Both must change, so that the titles belong to the
  // caller and their paths lead into the test's folder.
  Exec(Sprintf("UPDATE libraries SET owner_account_id = %s, kind = 'private' WHERE id = %s", Lit(kOwner), Lit(kSeries)));
  Exec(Sprintf("UPDATE library_sources SET root_path = '%s' WHERE id = %s", root, Lit(kSeriesSrc)));
  // The fake has to name the same library as the database rows, since EnsurePrivate never ran
  // here.
  libs_->made = true;
  libs_->lib.id = Id(kSeries);

  // The word must match exactly: a capital letter or a trailing space is refused.
  for (std::string_view bad : {"", "yes", "Item", "item "}) {
    EXPECT_EQ(Code(svc_->DeleteItem(ctx_, Caller(), Id(kKaamelott), bad).error()), "confirmation_required") << bad;
  }
  EXPECT_EQ(Code(svc_->DeleteItem(ctx_, Caller(), Id(kAmelie), "item").error()), "not_found") << "a shared title";
  EXPECT_EQ(Code(svc_->DeleteItem(ctx_, Caller(kOther), Id(kKaamelott), "item").error()), "not_found");

  // S02E01 is already gone from the disk: no error, still marked.
  ASSERT_TRUE(svc_->DeleteItem(ctx_, Caller(), Id(kKaamelott), "item"));
  EXPECT_FALSE(fs::exists(root + "/Kaamelott/S01E01.mkv"));
  EXPECT_TRUE(fs::exists(root + "/Kaamelott")) << "folders stay";
  // Counts the missing episode along with the two deleted files. The result is compared as text.
  EXPECT_EQ(One(Sprintf("SELECT count(*) FROM media_files WHERE source_id = %s AND presence = 'deleted'",
                        Lit(kSeriesSrc))),
            "3");
  // One notice for the whole title, not one per file.
  ASSERT_EQ(libs_->changed.size(), 1u);
  EXPECT_EQ(libs_->changed[0], Id(kSeries));
  EXPECT_EQ(Code(svc_->DeleteItem(ctx_, Caller(), Id(kKaamelott), "item").error()), "not_found");
}

TEST_F(ServiceTest, RoomAndDownloadTarget) {
  UploadState s = svc_->Create(ctx_, Caller(), "a.mkv", 600).value();
  (void)s;
  fs::create_directories(svc_->AccountDir(Id(kOwner)));
  std::ofstream(svc_->AccountDir(Id(kOwner)) + "/x.mkv") << std::string(500, 'x');
  // 1000 less the 600 reserved and the 500 on disk. The result may be negative, so callers must
  // not take it for a size.
  EXPECT_EQ(svc_->Room(ctx_, Id(kOwner), 1000).value(), -100) << "over the quota";
  Make([](Options& o) { o.max_total = 1200; });
  // The quota leaves 5000 - 1100 = 3900 and the cap 1200 - 1100 = 100; the smaller one wins.
  EXPECT_EQ(svc_->Room(ctx_, Id(kOwner), 5000).value(), 100) << "the cap is smaller";

  EXPECT_EQ(Code(svc_->DownloadTarget(ctx_, Caller(kOther, 0)).error()), "private_library_disabled");
  EXPECT_EQ(svc_->SpaceOf(ctx_, Caller(kOther, 0))->quota, 0) << "the space answers without a quota";
  Result<id::ID> target = svc_->DownloadTarget(ctx_, Caller());
  ASSERT_TRUE(target);
  EXPECT_EQ(*target, libs_->lib.id);
}

// DirSize as an account that cannot read every folder: run in a child that drops to nobody.
TEST_F(ServiceTest, DirSizeCountsRegularFilesOnly) {
  std::string d = tmp_.Join("tree");
  fs::create_directories(d + "/sub/deeper");
  std::ofstream(d + "/a") << std::string(10, 'a');
  std::ofstream(d + "/sub/b") << std::string(20, 'b');
  std::ofstream(d + "/sub/deeper/c") << std::string(40, 'c');
  fs::create_directories(d + "/closed");
  std::ofstream(d + "/closed/d") << std::string(80, 'd');
  fs::create_symlink(d + "/a", d + "/link");
  fs::create_directory_symlink(d + "/sub", d + "/dirlink");
  ASSERT_EQ(::mkfifo((d + "/fifo").c_str(), 0644), 0);
  // 10 + 20 + 40 + 80. Following the links would add the 10 of a and the 60 under sub a second
  // time.
  EXPECT_EQ(DirSize(d), 150) << "links not followed, the FIFO counts nothing";
  EXPECT_EQ(DirSize(d + "/missing"), 0);
  EXPECT_EQ(DirSize(d + "/link"), 0) << "a link is not a folder";

  if (::geteuid() != 0) GTEST_SKIP() << "the unreadable folder needs root to drop to another account";
  ::chmod(tmp_.path().c_str(), 0755);
  // The other account must be able to pass through every folder except closed, or more than that
  // one would go uncounted.
  for (const std::string& p : {d, d + "/sub", d + "/sub/deeper"}) ::chmod(p.c_str(), 0755);
  ::chmod((d + "/closed").c_str(), 0700);
  // The child is a separate process, so it returns its count through a pipe.
  int pipefd[2];
  ASSERT_EQ(::pipe(pipefd), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    // The group has to change first: after giving up root the process could no longer change it.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) _exit(3);
    int64_t n = DirSize(d);
    (void)!::write(pipefd[1], &n, sizeof n);
    // _exit skips the teardown and the exit handlers, which belong to the parent; the child must
    // not remove the shared test folder.
    _exit(0);
  }
  int64_t seen = -1;
  ASSERT_EQ(::read(pipefd[0], &seen, sizeof seen), static_cast<ssize_t>(sizeof seen));
  int status = 0;
  ::waitpid(pid, &status, 0);
  // 10 + 20 + 40: the 80 bytes in closed are missing, and the walk still goes on past that folder.
  EXPECT_EQ(seen, 70) << "the folder it cannot read counts nothing";
}

TEST_F(ServiceTest, NewFailsWhenTheFolderCannotBeMade) {
  // A regular file in the folder's place makes creation fail even for root, which a permission bit
  // would not.
  std::ofstream(tmp_.Join("file")) << "x";
  Result<std::shared_ptr<Service>> s = Service::New(store_, libs_, {.dir = tmp_.Join("file")});
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Message().starts_with("private space: ")) << s.error().Message();
}

}  // namespace
}  // namespace quillmere::privatespace
