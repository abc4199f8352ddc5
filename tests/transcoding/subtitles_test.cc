// The subtitle cache over a fake extractor that the test releases: groups of one run, the
// partial answer while a run goes on, retries of a failed group, the memory of failures and
// eviction. One test extracts real streams with the engine.
#include "transcoding/subtitles.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/files.h"
#include "base/format.h"
#include "testing/eventually.h"
#include "testing/tempdir.h"
#include "transcoding/ffmpeg/ffmpeg.h"

namespace quillmere::transcoding {
namespace {

// Writes the asked streams' files when the test lets it (or at once when not held).
class FakeExtractor final : public SubtitleExtractor, public SubtitleGroupExtractor {
 public:
  struct Call {
    std::vector<int> streams;
  };
  Status ExtractSubtitle(const Context& ctx, const SubtitleSource& src, const std::string& folder,
                         const std::string& name) const override {
    return Do(ctx, {src.stream}, folder, {name});
  }
  Status ExtractSubtitles(const Context& ctx, const SubtitleSource&, const std::vector<int>& streams,
                          const std::string& folder, const std::vector<std::string>& names) const override {
    return Do(ctx, streams, folder, names);
  }
  void Hold(bool h) {
    std::lock_guard l(mu_);
    held_ = h;
    cv_.notify_all();
  }
  std::vector<std::vector<int>> Calls() const {
    std::lock_guard l(mu_);
    return calls_;
  }
  // Groups of more than one stream fail; a stream in fail_ fails alone too.
  std::atomic<bool> fail_groups{false};
  std::atomic<int> fail_stream{-1};

 private:
  Status Do(const Context& ctx, const std::vector<int>& streams, const std::string& folder,
            const std::vector<std::string>& names) const {
    std::unique_lock l(mu_);
    calls_.push_back(streams);
    for (size_t i = 0; i < streams.size(); ++i) {
      std::ofstream(folder + "/" + names[i]) << "WEBVTT\n\n00:00:01.000 --> 00:00:02.000\ncue " << streams[i]
                                             << "\n\n00:00:03.000 --> 00:00:04";
    }
    auto reg = ctx.OnDone([this] {
      std::lock_guard g(mu_);
      cv_.notify_all();
    });
    cv_.wait(l, [&] { return !held_ || ctx.Done(); });
    if (ctx.Done()) return Fail(ctx.Err());
    if ((fail_groups && streams.size() > 1) || std::find(streams.begin(), streams.end(), fail_stream.load()) != streams.end()) {
      return Fail(quillmere::Error::New("fake: broken stream"));
    }
    for (size_t i = 0; i < streams.size(); ++i) {
      std::ofstream(folder + "/" + names[i], std::ios::app) << ".000\nend " << streams[i] << "\n\n";
    }
    return Ok();
  }
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool held_ = false;
  mutable std::vector<std::vector<int>> calls_;
};

class SubtitleCacheTest : public ::testing::Test {
 protected:
  void SetUp() override { Open(); }
  void Open(int64_t max_total = 0) {
    auto c = NewSubtitleCache(ex_, {.dir = dir_.Join("subtitles"),
                                    .max_total = max_total,
                                    .wait = milliseconds(200),
                                    .now = [this] { return now_.load(); }});
    ASSERT_TRUE(c) << c.error().Message();
    cache_ = *c;
  }
  SubtitleSource Src(int stream, std::vector<int> others = {}) {
    return SubtitleSource{.file_id = file_, .size = 1000, .mtime = 77, .root = "/r", .rel_path = "f.mkv",
                          .stream = stream, .others = std::move(others)};
  }
  std::shared_ptr<FakeExtractor> ex_ = std::make_shared<FakeExtractor>();
  testing::TempDir dir_;
  std::atomic<Time> now_{FromUnixMilli(1'700'000'000'000)};
  id::ID file_ = id::New();
  std::shared_ptr<SubtitleCache> cache_;
};

TEST_F(SubtitleCacheTest, OneRunForTheGroupAndPartialAnswersMeanwhile) {
  ex_->Hold(true);
  // While the run goes on: the whole cues written so far, not complete.
  Result<SubtitleData> d = cache_->Read(Context(), Src(3, {2, 5, 3}));
  ASSERT_TRUE(d) << d.error().Message();
  EXPECT_FALSE(d->complete);
  EXPECT_EQ(d->body, "WEBVTT\n\n00:00:01.000 --> 00:00:02.000\ncue 3\n\n");
  // Stream 5 rides along: its reader waits on the same run.
  Result<SubtitleData> five = cache_->Read(Context(), Src(5, {2, 3}));
  ASSERT_TRUE(five);
  EXPECT_FALSE(five->complete);
  ex_->Hold(false);
  ASSERT_TRUE(testing::Eventually([&] {
    Result<SubtitleData> r = cache_->Read(Context(), Src(5, {2, 3}));
    return r && r->complete;
  }));
  EXPECT_EQ(ex_->Calls(), (std::vector<std::vector<int>>{{3, 2, 5}}));
  Result<SubtitleData> whole = cache_->Read(Context(), Src(2));
  ASSERT_TRUE(whole);
  EXPECT_TRUE(whole->complete);
  EXPECT_EQ(whole->body, "WEBVTT\n\n00:00:01.000 --> 00:00:02.000\ncue 2\n\n00:00:03.000 --> 00:00:04.000\nend 2\n\n");
  // A finished stream is left out of a later group; a changed file makes new keys.
  ASSERT_TRUE(cache_->Read(Context(), Src(7, {2})));
  EXPECT_EQ(ex_->Calls().back(), (std::vector<int>{7}));
  SubtitleSource changed = Src(2);
  changed.mtime = 78;
  ASSERT_TRUE(cache_->Read(Context(), changed));
  EXPECT_EQ(ex_->Calls().size(), 3u);
}

TEST_F(SubtitleCacheTest, AFailedGroupIsRetriedForTheAskedStreamAndFailuresAreRemembered) {
  ex_->fail_groups = true;
  ex_->Hold(true);
  Result<SubtitleData> first = cache_->Read(Context(), Src(3, {4}));
  ASSERT_TRUE(first);
  // A reader of the other stream joins the running group.
  Result<SubtitleData> four = cache_->Read(Context(), Src(4));
  ASSERT_TRUE(four);
  EXPECT_FALSE(four->complete);
  ex_->Hold(false);
  ASSERT_TRUE(testing::Eventually([&] {
    Result<SubtitleData> r = cache_->Read(Context(), Src(3));
    return r && r->complete;
  }));
  EXPECT_EQ(ex_->Calls(), (std::vector<std::vector<int>>{{3, 4}, {3}}));
  // Only the asked stream's failure would be remembered: the one that rode along is
  // extracted anew at its next request.
  ASSERT_TRUE(testing::Eventually([&] {
    Result<SubtitleData> r = cache_->Read(Context(), Src(4));
    return r && r->complete;
  }));
  EXPECT_EQ(ex_->Calls().back(), (std::vector<int>{4}));

  // A stream that fails alone is remembered for 10 minutes.
  ex_->fail_stream = 9;
  Result<SubtitleData> broken = cache_->Read(Context(), Src(9));
  ASSERT_TRUE(testing::Eventually([&] { return !cache_->Read(Context(), Src(9)); }));
  size_t runs = ex_->Calls().size();
  now_ = now_.load() + minutes(5);
  EXPECT_FALSE(cache_->Read(Context(), Src(9)));
  EXPECT_EQ(ex_->Calls().size(), runs);
  now_ = now_.load() + minutes(6);
  ex_->fail_stream = -1;
  ASSERT_TRUE(testing::Eventually([&] {
    Result<SubtitleData> r = cache_->Read(Context(), Src(9));
    return r && r->complete;
  }));
  EXPECT_EQ(ex_->Calls().size(), runs + 1);
}

TEST_F(SubtitleCacheTest, ShutdownStopsRunsAndLaterReadsAnswerTheCancellation) {
  ex_->Hold(true);
  ASSERT_TRUE(cache_->Read(Context(), Src(1)));
  cache_->Shutdown();
  EXPECT_FALSE(cache_->Read(Context(), Src(1)));
  // Nothing of the run is left in the folder.
  EXPECT_FALSE(std::filesystem::exists(dir_.Join("subtitles/" + SubtitleCache::Key(Src(1)) + ".job")));
}

TEST_F(SubtitleCacheTest, EvictsTheOldestFilesAboveTheLimit) {
  cache_->Shutdown();
  std::string folder = dir_.Join("subtitles");
  // Three finished files of 100 bytes, aged 3, 2 and 1 hours; the limit keeps two.
  for (int i = 0; i < 3; ++i) {
    std::string p = folder + Sprintf("/old%d.vtt", i);
    std::ofstream(p) << std::string(100, 'x');
    struct timespec ts[2] = {{1'700'000'000 - (3 - i) * 3600, 0}, {1'700'000'000 - (3 - i) * 3600, 0}};
    ::utimensat(AT_FDCWD, p.c_str(), ts, 0);
  }
  std::ofstream(folder + "/x.job") << "";
  Open(260);
  EXPECT_FALSE(std::filesystem::exists(folder + "/x.job"));  // leftovers removed at start
  // A new extraction brings the sum above the limit: the two oldest go.
  ASSERT_TRUE(testing::Eventually([&] {
    Result<SubtitleData> r = cache_->Read(Context(), Src(1));
    return r && r->complete;
  }));
  // Eviction follows the extraction's end.
  EXPECT_TRUE(testing::Eventually([&] { return !std::filesystem::exists(folder + "/old1.vtt"); }));
  EXPECT_FALSE(std::filesystem::exists(folder + "/old0.vtt"));
  EXPECT_TRUE(std::filesystem::exists(folder + "/old2.vtt"));
}

TEST(SubtitleEngine, ExtractsEveryTextStreamInOneRun) {
  if (std::system("command -v ffmpeg >/dev/null 2>&1") != 0) GTEST_SKIP() << "ffmpeg is not installed";
  testing::TempDir dir;
  std::ofstream(dir.Join("a.srt")) << "1\n00:00:00,500 --> 00:00:01,000\nun\n";
  std::ofstream(dir.Join("b.srt")) << "1\n00:00:01,500 --> 00:00:02,000\ndeux\n";
  std::string make = Sprintf(
      "ffmpeg -v error -f lavfi -i color=c=black:s=64x64:d=3 -i %s -i %s -map 0 -map 1 -map 2 -c:v libx264 "
      "-c:s srt %s",
      dir.Join("a.srt"), dir.Join("b.srt"), dir.Join("f.mkv"));
  ASSERT_EQ(std::system(make.c_str()), 0);
  ffmpeg::Engine engine{"/usr/bin/ffmpeg"};
  ASSERT_TRUE(MkdirAll(dir.Join("work"), 0700));
  SubtitleSource src{.root = dir.path(), .rel_path = "f.mkv", .stream = 2};
  Status st = engine.ExtractSubtitles(Context(), src, {2, 1}, dir.Join("work"), {"two.part", "one.part"});
  ASSERT_TRUE(st) << st.error().Message();
  std::ifstream two(dir.Join("work/two.part")), one(dir.Join("work/one.part"));
  std::stringstream a, b;
  a << two.rdbuf();
  b << one.rdbuf();
  EXPECT_NE(a.str().find("00:01.500 --> 00:02.000\ndeux"), std::string::npos) << a.str();
  EXPECT_NE(b.str().find("00:00.500 --> 00:01.000\nun"), std::string::npos) << b.str();
  EXPECT_TRUE(Is(engine.ExtractSubtitles(Context(), src, {2}, dir.Join("work"), {}).error(), kErrNotStarted));
  EXPECT_TRUE(Is(ffmpeg::Engine{}.ExtractSubtitle(Context(), src, dir.Join("work"), "x").error(), kErrNotStarted));
}

}  // namespace
}  // namespace quillmere::transcoding
