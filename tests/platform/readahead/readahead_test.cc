#include "platform/readahead/readahead.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "testing/eventually.h"
#include "testing/tempdir.h"

namespace quillmere::readahead {
namespace {

constexpr int64_t kMiB = 1 << 20;

using testing::Eventually;

// Lets the workers run a few of their 500 ms rounds.
void LetWorkersRun() { std::this_thread::sleep_for(std::chrono::milliseconds(700)); }

struct FakeClock {
  std::atomic<int64_t> ns{quillmere::Now().time_since_epoch().count()};
  Time Now() const { return Time(nanoseconds(ns.load())); }
  void Advance(Duration d) { ns += d.count(); }
};

// Records every read of the workers and of Wake, then does it.
struct Reads {
  std::mutex mu;
  std::vector<std::pair<int64_t, size_t>> list;
  // Reads at or past this offset find the end of the file.
  std::atomic<int64_t> eof_at{-1};

  Result<size_t> Do(int fd, void* buf, size_t n, int64_t off) {
    {
      std::lock_guard<std::mutex> l(mu);
      list.emplace_back(off, n);
    }
    if (eof_at >= 0 && off >= eof_at) return size_t{0};
    ssize_t r = ::pread(fd, buf, n, off);
    if (r < 0) return Fail(Error::Errno(errno));
    return static_cast<size_t>(r);
  }
  std::vector<std::pair<int64_t, size_t>> Get() {
    std::lock_guard<std::mutex> l(mu);
    return list;
  }
  size_t Count() { return Get().size(); }
};

// A log sink shared with the workers.
struct Lines {
  std::mutex mu;
  std::string text;
  std::string Get() {
    std::lock_guard<std::mutex> l(mu);
    return text;
  }
};

class ReadAheadTest : public ::testing::Test {
 protected:
  // A sparse file of the given size.
  std::string MakeFile(const std::string& name, int64_t size) {
    std::string p = tmp_.Join(name);
    int fd = ::open(p.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(::ftruncate(fd, size), 0);
    ::close(fd);
    return p;
  }
  storage::File Open(const std::string& p) { return storage::File(::open(p.c_str(), O_RDONLY | O_CLOEXEC), p); }

  // A manager for which every path is slow, with the fake clock, the recorded reads and a
  // debug log.
  Manager Make(int64_t chunk, int64_t budget) {
    auto level = std::make_shared<logging::Level>(logging::kDebug);
    logging::Sink sink = [this](std::string_view line) -> Status {
      std::lock_guard<std::mutex> l(lines_.mu);
      lines_.text += line;
      return Ok();
    };
    Options o;
    o.chunk = chunk;
    o.budget = budget;
    o.slow = [](const std::string&) { return true; };
    o.logger = logging::NewWith(sink, "json", level, nullptr);
    o.now = [this] { return clock_.Now(); };
    o.read_at = [this](int fd, void* buf, size_t n, int64_t off) { return reads_.Do(fd, buf, n, off); };
    return New(std::move(o));
  }

  testing::TempDir tmp_;
  FakeClock clock_;
  Reads reads_;
  Lines lines_;
};

TEST(ReadAheadOptions, DefaultsAndWindow) {
  Inspect i = Inspect::Of(New(Options{}));
  EXPECT_EQ(i.options.chunk, 16 * kMiB);
  EXPECT_EQ(i.options.budget, 256 * kMiB);
  EXPECT_EQ(i.options.idle, minutes(2));
  Options small;
  small.chunk = 16 * kMiB;
  small.budget = 20 * kMiB;
  EXPECT_EQ(Inspect::Of(New(small)).options.budget, 32 * kMiB);

  EXPECT_EQ(detail::Window(256 * kMiB, 16 * kMiB, 1), 256 * kMiB);
  EXPECT_EQ(detail::Window(256 * kMiB, 16 * kMiB, 0), 256 * kMiB);
  EXPECT_EQ(detail::Window(256 * kMiB, 16 * kMiB, 2), 128 * kMiB);
  EXPECT_EQ(detail::Window(256 * kMiB, 16 * kMiB, 8), 32 * kMiB);
  EXPECT_EQ(detail::Window(256 * kMiB, 16 * kMiB, 100), 32 * kMiB);

  // 16 MiB at 4 MiB/s takes 4 s: slower shows a busy device.
  EXPECT_TRUE(detail::Busy(16 * kMiB, seconds(5)));
  EXPECT_FALSE(detail::Busy(16 * kMiB, seconds(3)));
}

TEST_F(ReadAheadTest, AbsentManagerAndFastStorageDoNothing) {
  std::string p = MakeFile("film.mkv", 4 * kMiB);
  storage::File f = Open(p);
  for (bool absent : {true, false}) {
    Manager m;
    Options o;
    o.slow = [](const std::string&) { return false; };
    if (!absent) m = New(o);
    EXPECT_FALSE(m.Slow(p));
    auto stop = m.Follow(p, f);
    stop();
    Reader r = m.Track("k", p, f);
    EXPECT_FALSE(r.Followed());
    char buf[16];
    EXPECT_EQ(r.Read(buf, sizeof buf).value_or(0), sizeof buf);
    m.Wake(tmp_.path(), "film.mkv");
    EXPECT_EQ(m.ReadAhead(), 0);
    Inspect i = Inspect::Of(m);
    EXPECT_EQ(i.disks, 0);
    EXPECT_EQ(i.woken, 0);
  }
}

TEST_F(ReadAheadTest, FollowReadsAheadWithinItsWindowAndFollowsJumps) {
  Manager m = Make(kMiB, 4 * kMiB);
  std::string p = MakeFile("film.mkv", 16 * kMiB);
  storage::File f = Open(p);
  auto stop = m.Follow(p, f);
  ASSERT_TRUE(Eventually([&] { return m.ReadAhead() == 4 * kMiB; })) << m.ReadAhead();
  LetWorkersRun();
  EXPECT_EQ(m.ReadAhead(), 4 * kMiB);  // never past the window
  std::vector<std::pair<int64_t, size_t>> want{{0, kMiB}, {kMiB, kMiB}, {2 * kMiB, kMiB}, {3 * kMiB, kMiB}};
  EXPECT_EQ(reads_.Get(), want);

  // The reader moves on (its offset is shared with the follower's duplicate).
  ASSERT_EQ(f.Seek(2 * kMiB, SEEK_SET).value_or(-1), 2 * kMiB);
  ASSERT_TRUE(Eventually([&] { return m.ReadAhead() == 6 * kMiB; })) << m.ReadAhead();
  // It jumps past what was read: a new stretch starts at its position, rounded down to 64 KiB.
  ASSERT_EQ(f.Seek(10'000'000, SEEK_SET).value_or(-1), 10'000'000);
  ASSERT_TRUE(Eventually([&] { return reads_.Count() > 6; }));
  EXPECT_EQ(reads_.Get()[6].first, 9'961'472);
  // Up to the end of the file and no further.
  ASSERT_EQ(f.Seek(15 * kMiB, SEEK_SET).value_or(-1), 15 * kMiB);
  ASSERT_TRUE(Eventually([&] { return reads_.Get().back().first + int64_t(reads_.Get().back().second) == 16 * kMiB; }));
  LetWorkersRun();
  for (auto [off, n] : reads_.Get()) EXPECT_LE(off + int64_t(n), 16 * kMiB);
  stop();
  stop();
  EXPECT_TRUE(Eventually([&] { return Inspect::Of(m).disks == 0; }));
}

TEST_F(ReadAheadTest, WorkerRunsAtTheLowestBestEffortPriority) {
  if (::access("/usr/bin/ionice", X_OK) != 0) GTEST_SKIP() << "ionice is not installed";
  Manager m = Make(kMiB, 2 * kMiB);
  std::string p = MakeFile("film.mkv", 4 * kMiB);
  storage::File f = Open(p);
  auto stop = m.Follow(p, f);
  std::string tid;
  ASSERT_TRUE(Eventually([&] {
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
      std::ifstream comm(e.path() / "comm");
      std::string name;
      std::getline(comm, name);
      if (name == "qm-readahead") {
        tid = e.path().filename().string();
        return true;
      }
    }
    return false;
  }));
  FILE* out = ::popen(("ionice -p " + tid).c_str(), "r");
  ASSERT_NE(out, nullptr);
  char line[128] = {};
  ASSERT_NE(fgets(line, sizeof line, out), nullptr);
  ::pclose(out);
  EXPECT_EQ(std::string(line), "best-effort: prio 7\n");
  stop();
}

TEST_F(ReadAheadTest, TrackedReadersShareAFollowerByKey) {
  Manager m = Make(kMiB, 4 * kMiB);
  std::string p = MakeFile("film.mkv", 8 * kMiB);
  storage::File f1 = Open(p), f2 = Open(p), f3 = Open(p);
  Reader a = m.Track("stream-1", p, f1);
  Reader b = m.Track("stream-1", p, f2);
  ASSERT_TRUE(a.Followed());
  Inspect i = Inspect::Of(m);
  EXPECT_EQ(i.tracked, 1);
  EXPECT_EQ(i.active, 1);
  Reader c = m.Track("stream-2", p, f3);
  i = Inspect::Of(m);
  EXPECT_EQ(i.tracked, 2);
  EXPECT_EQ(i.active, 2);
  EXPECT_EQ(i.disks, 1);  // one worker for the one device

  // Nothing is read before the first read says where the reader is.
  LetWorkersRun();
  EXPECT_EQ(reads_.Count(), 0u);
  std::vector<char> buf(kMiB);
  ASSERT_EQ(b.Seek(3 * kMiB, SEEK_SET).value_or(-1), 3 * kMiB);
  ASSERT_EQ(b.Read(buf.data(), buf.size()).value_or(0), size_t(kMiB));
  // Two followers share the budget: 2 MiB each, from the reader at 4 MiB.
  ASSERT_TRUE(Eventually([&] { return m.ReadAhead() == 2 * kMiB; }));
  LetWorkersRun();
  EXPECT_EQ(m.ReadAhead(), 2 * kMiB);
  EXPECT_EQ(reads_.Get().front().first, 4 * kMiB);
}

TEST_F(ReadAheadTest, IdleTrackedFilesAreDropped) {
  Manager m = Make(kMiB, 2 * kMiB);
  std::string p = MakeFile("film.mkv", 8 * kMiB);
  storage::File f = Open(p);
  Reader r = m.Track("k", p, f);
  char buf[4096];
  ASSERT_TRUE(r.Read(buf, sizeof buf));
  // Up to the reader's position plus the window: three chunks.
  ASSERT_TRUE(Eventually([&] { return m.ReadAhead() == 3 * kMiB; }));

  clock_.Advance(minutes(2) + seconds(1));
  ASSERT_TRUE(Eventually([&] { return lines_.Get().find("read-ahead ended") != std::string::npos; }));
  EXPECT_NE(lines_.Get().find("\"bytes\":3145728"), std::string::npos) << lines_.Get();
  ASSERT_TRUE(Eventually([&] { return Inspect::Of(m).disks == 0; }));
  Inspect i = Inspect::Of(m);
  EXPECT_EQ(i.tracked, 0);
  EXPECT_EQ(i.active, 0);

  // The same key again makes a new follower on a new worker.
  Reader again = m.Track("k", p, f);
  EXPECT_TRUE(again.Followed());
  i = Inspect::Of(m);
  EXPECT_EQ(i.tracked, 1);
  EXPECT_EQ(i.disks, 1);
}

TEST_F(ReadAheadTest, AShorterFileEndsItsStretch) {
  Manager m = Make(kMiB, 4 * kMiB);
  std::string p = MakeFile("film.mkv", 4 * kMiB);
  reads_.eof_at = kMiB;  // truncated behind the follower's back
  storage::File f = Open(p);
  auto stop = m.Follow(p, f);
  ASSERT_TRUE(Eventually([&] { return reads_.Count() >= 2; }));
  LetWorkersRun();
  EXPECT_EQ(reads_.Count(), 2u);  // no endless reading of nothing
  EXPECT_EQ(m.ReadAhead(), kMiB);
  stop();
}

TEST_F(ReadAheadTest, WakeReadsTheStartAndTheMiddleOncePerRoot) {
  Manager m = Make(kMiB, 4 * kMiB);
  MakeFile("big.mkv", 100 * kMiB);
  MakeFile("small.mkv", 3 * kMiB / 2);
  m.Wake(tmp_.path(), "big.mkv");
  m.Wake(tmp_.path(), "big.mkv");
  m.Wake(tmp_.path(), "small.mkv");
  ASSERT_TRUE(Eventually([&] { return reads_.Count() == 2; }));
  LetWorkersRun();
  std::vector<std::pair<int64_t, size_t>> want{{0, size_t(kMiB)}, {52'428'800, 4096}};
  EXPECT_EQ(reads_.Get(), want);

  clock_.Advance(seconds(31));
  m.Wake(tmp_.path(), "small.mkv");
  ASSERT_TRUE(Eventually([&] { return reads_.Count() == 3; }));
  LetWorkersRun();
  EXPECT_EQ(reads_.Get().back(), (std::pair<int64_t, size_t>{0, size_t(kMiB)}));

  // Paths that are not valid inside the root do nothing and take no turn.
  clock_.Advance(seconds(31));
  for (std::string rel : {"../big.mkv", "/big.mkv", ".", "", "a//b", "bad\xff"}) m.Wake(tmp_.path(), rel);
  m.Close();
  EXPECT_EQ(reads_.Count(), 3u);
}

TEST_F(ReadAheadTest, SlownessIsCachedAndTheCacheBounded) {
  std::atomic<int> asked{0};
  Options o;
  o.slow = [&](const std::string&) {
    ++asked;
    return true;
  };
  o.now = [this] { return clock_.Now(); };
  Manager m = New(o);
  EXPECT_TRUE(m.Slow("/media/a"));
  EXPECT_TRUE(m.Slow("/media/a"));
  EXPECT_EQ(asked, 1);
  clock_.Advance(minutes(10) + seconds(1));
  EXPECT_TRUE(m.Slow("/media/a"));
  EXPECT_EQ(asked, 2);

  for (int k = 1; k < 1001; ++k) m.Slow("/media/p" + std::to_string(k));
  EXPECT_EQ(Inspect::Of(m).slow_cached, 1001);
  m.Slow("/media/last");
  EXPECT_EQ(Inspect::Of(m).slow_cached, 1);
}

TEST(ReadAheadSlowDisk, MissingPathsAndTmpfsAreNotSlow) {
  EXPECT_FALSE(detail::SlowDisk("/no/such/path"));
  EXPECT_FALSE(detail::SlowDisk("/dev/shm"));
}

}  // namespace
}  // namespace quillmere::readahead
