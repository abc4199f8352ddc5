// The conversion job of offline copies with a fake converter, and the cleaning of the
// offline folder.
#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "offline_fixture.h"

namespace quillmere::offline {
namespace {

namespace fs = std::filesystem;

// Writes `bytes` under the asked name (or fails with `err`), reporting two fractions; may
// run a hook first.
class FakeConverter final : public Converter {
 public:
  // What was asked is recorded first, then the hook runs, then both fractions are reported, and
  // only then does `err` count. A failing run has thus reported progress too, but has written no
  // file.
  Status Convert(const Context&, const transcoding::ConvertSpec& spec, const std::string& folder,
                 const std::string& name, const std::function<void(double)>& progress) const override {
    ++calls;
    seen = spec;
    seen_folder = folder;
    seen_name = name;
    // Stands for something that happens in the middle of a conversion, such as the copy being
    // removed or the run being stopped.
    if (hook) hook();
    progress(0.5);
    progress(0.99);
    if (err) return Fail(err);
    // The stream is a temporary and closes at the end of this statement, so the whole file is
    // written before the caller looks at its size.
    std::ofstream(folder + "/" + name) << bytes;
    return Ok();
  }
  // Convert is const in the interface, so what it records has to be mutable.
  mutable int calls = 0;
  mutable transcoding::ConvertSpec seen;
  mutable std::string seen_folder, seen_name;
  std::function<void()> hook;
  Error err;
  // 20 bytes, the size the tests expect in the job's result, in the stored copy and on disk.
  std::string bytes = "ftyp....moov....mdat";
};

// The copy and its payload come from a real Ask, but the handler is called directly with a lease
// made by hand. No worker runs, so a retry shows only as a copy still "preparing".
class HandlerTest : public OfflineFixture {
 protected:
  void SetUp() override {
    OfflineFixture::SetUp();
    // The plan now answers "transcode", so asking leads to a conversion job whose payload can be
    // read below.
    direct_ = false;
    View v = svc_->Ask(ctx_, user_, Id(kAmelie), std::nullopt, "low", {}).value();
    copy_ = v.id;
    payload_ = queue_->Get(ctx_, *store_->Get(ctx_, account_, copy_).value().job).value().payload;
    lease_.payload = payload_;
    lease_.attempt = 1;
    // Of two attempts, the first leaves a retry and the second is the last.
    lease_.max_attempts = 2;
    // Clock and free space are read through the fixture at each call, so a test can change them
    // after SetUp.
    handler_ = Handler(store_, dir_, conv_, [this] { return now_; }, [this](std::string_view) { return free_; });
  }
  Result<std::string> Run(const Context& ctx = Context()) {
    return handler_(ctx, lease_, [this](double f) { fractions_.push_back(f); });
  }
  Copy Stored() { return store_->Get(ctx_, account_, copy_).value(); }
  std::string Final() { return dir_ + "/" + FileName(copy_); }

  // The copy preparing again, as asked.
  void Reset() { Exec("UPDATE offline_copies SET state = 'preparing', error = ''"); }

  id::ID copy_;
  std::string payload_;
  jobs::Lease lease_;
  std::shared_ptr<FakeConverter> conv_ = std::make_shared<FakeConverter>();
  jobs::Handler handler_;
  std::vector<double> fractions_;
};

// Gives the code the error has as a job error, by which the tests tell a failure for good from one
// to be retried.
std::string CodeOf(const Error& e) { return jobs::ToJobError(e).code; }

TEST_F(HandlerTest, ConvertsIntoTheOfflineFolderAndMarksTheCopyReady) {
  Result<std::string> r = Run();
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(*r, "{\"size_bytes\":20}");
  // The spec went through the job's payload as JSON and must come back equal to one worked out
  // directly from the same media.
  EXPECT_EQ(conv_->seen, ConvertSpecOf(*QualityOf("low"), media_));
  std::string stem = id::Encode("off", copy_);
  // The output is written in a folder of its own inside the offline folder and gets its final name
  // only once it is complete, so an unfinished file never stands under the copy's name.
  EXPECT_EQ(conv_->seen_folder, dir_ + "/" + stem + ".part");
  EXPECT_EQ(conv_->seen_name, stem + ".part.mp4");
  EXPECT_EQ(fractions_, (std::vector<double>{0.5, 0.99}));
  Copy c = Stored();
  EXPECT_EQ(c.state, "ready");
  EXPECT_EQ(c.size, 20);
  EXPECT_EQ(c.ready_at, now_);
  EXPECT_EQ(fs::file_size(Final()), 20u);
  EXPECT_FALSE(fs::exists(conv_->seen_folder));  // the work folder goes
  // Mode 0750: the owner has full access, the group may read and enter, others get nothing.
  EXPECT_EQ(fs::status(dir_).permissions() & fs::perms::all,
            fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
}

TEST_F(HandlerTest, WhatEndsARunForGood) {
  // A payload that is no request, or names no copy.
  for (std::string payload : std::vector<std::string>{"", "[]", "{\"copy\":\"itm_00000000000000000000000000\",\"spec\":{}}",
                              "{\"copy\":\"" + id::Encode("off", copy_) + "\",\"spec\":{\"Root\":1}}"}) {
    lease_.payload = payload;
    Result<std::string> r = Run();
    ASSERT_FALSE(r) << payload;
    EXPECT_EQ(CodeOf(r.error()), "bad_payload") << payload;
  }
  // Each bad payload was refused before the converter was called.
  EXPECT_EQ(conv_->calls, 0);
  lease_.payload = payload_;

  // No room: failed no_space, for good.
  free_ = kMargin - 1;
  Result<std::string> r = Run();
  ASSERT_FALSE(r);
  EXPECT_EQ(CodeOf(r.error()), "no_space");
  // The job code is set without losing the cause, which callers can still test for.
  EXPECT_TRUE(Is(r.error(), kErrNoSpace)) << r.error().Message();
  EXPECT_EQ(Stored().error, "no_space");
  EXPECT_EQ(Stored().state, "failed");
}

TEST_F(HandlerTest, AFailedConversionIsTriedTwiceAndAnUnreadableSourceOnce) {
  struct Case {
    std::string name;
    Error err;
    int attempt;
    bool permanent;
  };
  const Case cases[] = {
      {"an engine failure, first attempt: retried", Errorf("%w: exit 1", transcoding::kErrConversionFailed), 1, false},
      {"an engine failure, last attempt: failed", Errorf("%w: exit 1", transcoding::kErrConversionFailed), 2, true},
      {"an unreadable source, first attempt: failed", Errorf("%w: gone", transcoding::kErrUnreadable), 1, true},
  };
  for (const Case& c : cases) {
    // A case that failed for good leaves the copy "failed", so the next one needs it put back to
    // "preparing".
    Reset();
    conv_->err = c.err;
    lease_.attempt = c.attempt;
    Result<std::string> r = Run();
    ASSERT_FALSE(r) << c.name;
    // Only a failure for good carries the code "conversion_failed"; one to be retried comes back
    // with another code and leaves the copy as it was.
    EXPECT_EQ(CodeOf(r.error()) == "conversion_failed", c.permanent) << c.name << ": " << CodeOf(r.error());
    EXPECT_EQ(Stored().state, c.permanent ? "failed" : "preparing") << c.name;
    if (c.permanent) {
      EXPECT_EQ(Stored().error, "conversion_failed") << c.name;
    }
    // The work folder goes after a failure as well, so a retry starts with an empty one.
    EXPECT_FALSE(fs::exists(conv_->seen_folder)) << c.name;
  }
}

TEST_F(HandlerTest, TheLastAttemptFailingOnARenameLeavesTheCopyFailed) {
  // The copy's file name taken by a folder that is not empty: the rename fails.
  fs::create_directories(Final() + "/x");
  Result<std::string> r = Run();
  ASSERT_FALSE(r);
  EXPECT_NE(CodeOf(r.error()), "conversion_failed");  // retried by the queue
  EXPECT_EQ(Stored().state, "preparing");
  // With no attempt left the copy has to be marked as failed here, or it would stay "preparing"
  // with no job to finish it.
  lease_.attempt = 2;
  r = Run();
  ASSERT_FALSE(r);
  EXPECT_EQ(Stored().state, "failed");
  EXPECT_EQ(Stored().error, "conversion_failed");
  // Asking again makes a new copy.
  Advance(seconds(1));
  View again = svc_->Ask(ctx_, user_, Id(kAmelie), std::nullopt, "low", {}).value();
  // A failed copy is not handed out again; the new request gets an id of its own.
  EXPECT_NE(again.id, copy_);
}

TEST_F(HandlerTest, ACopyRemovedBeforeOrDuringTheRunNeedsNothing) {
  // The copy goes while the converter is at work. The fake still writes its file and succeeds, so
  // the handler has to notice the removal afterwards.
  conv_->hook = [this] { ASSERT_TRUE(svc_->Remove(ctx_, user_, copy_)); };
  Result<std::string> r = Run();
  ASSERT_TRUE(r) << r.error().Message();
  // A removed copy counts as success with an empty result, which leaves the queue nothing to
  // retry.
  EXPECT_EQ(*r, "");
  EXPECT_FALSE(fs::exists(Final()));
  EXPECT_EQ(conv_->calls, 1);
  r = Run();  // removed before: nothing converted
  ASSERT_TRUE(r);
  EXPECT_EQ(conv_->calls, 1);
}

TEST_F(HandlerTest, AStoppedRunReturnsItsContextsErrorAndMarksNothing) {
  auto [ctx, cancel] = WithCancel(Context());
  // `cancel` comes from a structured binding, so it is copied into the lambda under its own name.
  conv_->hook = [cancel = cancel] { cancel(); };
  conv_->err = kCanceled;
  // On the last attempt any other failure would mark the copy as failed; a stopped run must leave
  // it "preparing" even then.
  lease_.attempt = 2;
  Result<std::string> r = Run(ctx);
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), kCanceled));
  EXPECT_EQ(Stored().state, "preparing");
}

TEST_F(OfflineFixture, CleaningRemovesStraysAndStalePartsAndFailsAbandonedCopies) {
  direct_ = false;
  // Three qualities of the same film make three copies, each with its own id and file names.
  View live = svc_->Ask(ctx_, user_, Id(kAmelie), std::nullopt, "low", {}).value();
  View stale = svc_->Ask(ctx_, user_, Id(kAmelie), std::nullopt, "medium", {}).value();
  View done = svc_->Ask(ctx_, user_, Id(kAmelie), std::nullopt, "high", {}).value();
  std::string l = id::Encode("off", live.id), s = id::Encode("off", stale.id), rd = id::Encode("off", done.id);
  // A well-formed id that no stored copy has, so its file and its folder are both strays.
  std::string gone = id::Encode("off", id::NewAt(now_ - hours(1)));
  fs::create_directories(dir_ + "/" + l + ".part");
  std::ofstream(dir_ + "/" + l + ".part/" + l + ".part.mp4") << "x";
  fs::create_directories(dir_ + "/" + s + ".part");
  std::ofstream(dir_ + "/" + s + ".part/" + s + ".part.mp4") << "x";
  std::ofstream(dir_ + "/" + rd + ".mp4") << "x";
  std::ofstream(dir_ + "/" + gone + ".mp4") << "x";
  fs::create_directories(dir_ + "/" + gone + ".part");
  std::ofstream(dir_ + "/notes.txt") << "x";
  // The stale output is untouched for more than 24 hours; the live one was written now.
  Advance(hours(30));
  for (const std::string& f : {dir_ + "/" + l + ".part/" + l + ".part.mp4", dir_ + "/" + l + ".part"}) {
    // Moving the test clock does not touch times on disk, so they are set to match it. The folder
    // needs it as well as the file, since it has a time of its own.
    struct timespec ts[2] = {{UnixMilli(now_) / 1000, 0}, {UnixMilli(now_) / 1000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, f.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0);
  }
  for (const std::string& f : {dir_ + "/" + s + ".part/" + s + ".part.mp4", dir_ + "/" + s + ".part"}) {
    // 25 hours before the test clock's now, just past the 24-hour limit.
    struct timespec ts[2] = {{UnixMilli(now_ - hours(25)) / 1000, 0}, {UnixMilli(now_ - hours(25)) / 1000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, f.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0);
  }
  // The job of the medium copy was cancelled without the copy knowing.
  ASSERT_TRUE(queue_->Cancel(ctx_, *store_->Get(ctx_, account_, stale.id).value().job));

  svc_->Clean(ctx_);
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(dir_)) left.push_back(e.path().filename().string());
  // A directory is read in no fixed order, so both lists are sorted before they are compared.
  std::sort(left.begin(), left.end());
  std::vector<std::string> want = {l + ".part", rd + ".mp4"};
  std::sort(want.begin(), want.end());
  // The part folder in use and the finished file of a known copy stay. The stale part, both strays
  // and the unrelated notes.txt are gone.
  EXPECT_EQ(left, want);
  EXPECT_EQ(store_->Get(ctx_, account_, stale.id).value().state, "failed");
  EXPECT_EQ(store_->Get(ctx_, account_, stale.id).value().error, "conversion_failed");
  EXPECT_EQ(store_->Get(ctx_, account_, live.id).value().state, "preparing");
  // A missing folder is a round that does nothing.
  fs::remove_all(dir_);
  svc_->Clean(ctx_);
}

}  // namespace
}  // namespace quillmere::offline
