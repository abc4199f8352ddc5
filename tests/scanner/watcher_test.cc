// The folder watcher over real inotify watches on temporary folders, with a clock the test
// moves for the quiet time and the longest wait.
#include "scanner/watcher.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>

#include "base/format.h"
#include "testing/tempdir.h"

namespace quillmere::scanner {
namespace {

class WatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    a_ = {id::New(), Dir("a")};
    b_ = {id::New(), Dir("b")};
    sources_ = {a_};
  }
  std::unique_ptr<Watcher> Make(int max_dirs = 0) {
    WatcherOptions o{.sources = [this](const Context&) -> Result<std::vector<WatchedSource>> {
                       if (fail_sources_) return Fail(Error::New("database is locked"));
                       return sources_;
                     },
                     .changed = [this](const Context&, const id::ID& s) {
                       std::lock_guard lk(mu_);
                       reported_.push_back(s);
                     },
                     .max_dirs = max_dirs,
                     .log = logging::NewWith(logging::StreamSink(log_), "json", nullptr, nullptr),
                     .now = [this] { return now_; }};
    auto w = std::make_unique<Watcher>(std::move(o));
    w->Use(Notifier::New().value());
    return w;
  }
  std::string Dir(std::string rel) {
    std::string p = tmp_.Join(rel);
    std::filesystem::create_directories(p);
    return p;
  }
  std::vector<id::ID> Reported() {
    std::lock_guard lk(mu_);
    return std::exchange(reported_, {});
  }

  testing::TempDir tmp_;
  Context ctx_;
  WatchedSource a_, b_;
  std::vector<WatchedSource> sources_;
  bool fail_sources_ = false;
  std::mutex mu_;
  std::vector<id::ID> reported_;
  std::ostringstream log_;
  Time now_ = FromUnixMilli(1'750'000'000'000);
};

TEST_F(WatcherTest, WatchesTreesAndReportsAfterTheQuietTime) {
  Dir("a/Films/Heat");
  Dir("a/.cache/x");
  Dir("a/@eaDir");
  auto w = Make();
  w->Refresh(ctx_);
  EXPECT_EQ(w->WatchedDirs(), 3u);  // a, a/Films, a/Films/Heat
  // Every source is reported once after it is first watched.
  w->Fire(ctx_, now_ + seconds(19));
  EXPECT_TRUE(Reported().empty());
  w->Fire(ctx_, now_ + seconds(20));
  EXPECT_EQ(Reported(), std::vector<id::ID>{a_.id});

  // A media file: reported; a file of another kind, or a write, is not an event that counts.
  w->Handle(a_.root + "/Films/Heat/heat.mkv", Notifier::Op::kCreate);
  w->Handle(a_.root + "/Films/Heat/cover.jpg", Notifier::Op::kCreate);
  w->Handle(a_.root + "/Films/Heat/heat.mkv", Notifier::Op::kOther);
  EXPECT_TRUE(w->Dirty(a_.id));
  w->Fire(ctx_, now_ + seconds(20));
  EXPECT_EQ(Reported(), std::vector<id::ID>{a_.id});
  w->Handle(a_.root + "/Films/Heat/cover.jpg", Notifier::Op::kRemove);
  EXPECT_FALSE(w->Dirty(a_.id));
  // Events outside any watched folder are ignored.
  w->Handle(tmp_.Join("elsewhere/x.mkv"), Notifier::Op::kCreate);
  EXPECT_FALSE(w->Dirty(a_.id));

  // A steady stream of events is reported at the latest 120 s after the first.
  for (int i = 0; i < 13; ++i) {
    now_ += seconds(10);
    w->Handle(a_.root + Sprintf("/Films/f%d.mkv", i), Notifier::Op::kCreate);
    w->Fire(ctx_, now_);
  }
  EXPECT_EQ(Reported(), std::vector<id::ID>{a_.id});
}

TEST_F(WatcherTest, FoldersComingAndGoing) {
  Dir("a/tv");
  Dir("a/tv2");
  auto w = Make();
  w->Refresh(ctx_);
  w->Fire(ctx_, now_ + hours(1));
  (void)Reported();
  // A folder moved in with files inside: its whole tree is watched, the source reported.
  Dir("a/tv/Serie/Saison 1");
  w->Handle(a_.root + "/tv/Serie", Notifier::Op::kCreate);
  EXPECT_EQ(w->WatchedDirs(), 5u);
  EXPECT_TRUE(w->Dirty(a_.id));
  // A hidden or system folder is not watched.
  Dir("a/tv/.cache");
  w->Handle(a_.root + "/tv/.cache", Notifier::Op::kCreate);
  EXPECT_EQ(w->WatchedDirs(), 5u);
  // Removing tv drops its watches and those below it, not tv2's.
  w->Fire(ctx_, now_ + hours(1));
  (void)Reported();
  std::filesystem::remove_all(a_.root + "/tv");
  w->Handle(a_.root + "/tv", Notifier::Op::kRemove);
  EXPECT_EQ(w->WatchedDirs(), 2u);  // a, a/tv2
  EXPECT_TRUE(w->Dirty(a_.id));
}

TEST_F(WatcherTest, SourcesListedRefusedAndForgotten) {
  Dir("b/x");
  Dir("b/y");
  sources_ = {a_, b_};
  auto w = Make(3);  // a, then b's three folders do not fit
  w->Refresh(ctx_);
  EXPECT_FALSE(w->Refused(a_.id));
  EXPECT_TRUE(w->Refused(b_.id));
  EXPECT_EQ(w->WatchedDirs(), 1u);  // b's partial watches were removed
  EXPECT_NE(log_.str().find("too many folders to watch"), std::string::npos);
  // Not tried again while listed; tried again after leaving the list and coming back.
  std::filesystem::remove_all(b_.root + "/y");
  w->Refresh(ctx_);
  EXPECT_TRUE(w->Refused(b_.id));
  sources_ = {a_};
  w->Refresh(ctx_);
  EXPECT_FALSE(w->Refused(b_.id));
  sources_ = {a_, b_};
  w->Refresh(ctx_);
  EXPECT_FALSE(w->Refused(b_.id));
  EXPECT_EQ(w->WatchedDirs(), 3u);
  // A source no longer listed is forgotten with its mark; a failing list changes nothing.
  sources_ = {b_};
  w->Refresh(ctx_);
  EXPECT_EQ(w->WatchedDirs(), 2u);
  EXPECT_FALSE(w->Dirty(a_.id));
  fail_sources_ = true;
  w->Refresh(ctx_);
  EXPECT_EQ(w->WatchedDirs(), 2u);
  EXPECT_NE(log_.str().find("file watching: reading the sources"), std::string::npos);
  // After an overflow every source is watched again and reported.
  fail_sources_ = false;
  w->Fire(ctx_, now_ + hours(1));
  (void)Reported();
  w->Restart(ctx_);
  EXPECT_EQ(w->WatchedDirs(), 2u);
  EXPECT_TRUE(w->Dirty(b_.id));
}

// The running watcher, with the kernel's events: a file copied in is reported.
TEST_F(WatcherTest, RunReportsACopiedFile) {
  WatcherOptions o{.sources = [this](const Context&) -> Result<std::vector<WatchedSource>> { return sources_; },
                   .changed = [this](const Context&, const id::ID& s) {
                     std::lock_guard lk(mu_);
                     reported_.push_back(s);
                   },
                   .quiet = milliseconds(40)};
  Watcher w(std::move(o));
  auto [ctx, cancel] = WithCancel(ctx_);
  std::thread run([&, c = ctx] { (void)w.Run(c); });
  auto wait_report = [&] {
    for (int i = 0; i < 1000; ++i) {
      if (!Reported().empty()) return true;
      std::this_thread::sleep_for(milliseconds(10));
    }
    return false;
  };
  EXPECT_TRUE(wait_report());  // the first refresh reports the source
  std::ofstream(a_.root + "/new.mkv") << "x";
  EXPECT_TRUE(wait_report());
  cancel();
  run.join();
}

}  // namespace
}  // namespace quillmere::scanner
