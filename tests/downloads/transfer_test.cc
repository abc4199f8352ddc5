// The pure parts of the direct transfer: names from Content-Disposition, the better name,
// the shared rate limit under a clock of the test's own, and the stream writer's spans.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "downloads/fetch_fixture.h"

namespace quillmere::downloads {
namespace {

TEST(DispositionNameTest, Names) {
  struct Case {
    std::string header, want;
  };
  for (const Case& c : std::vector<Case>{
           {"", ""},
           {"attachment", ""},
           {"attachment; filename=Film.2019.mkv", "Film.2019.mkv"},
           {"attachment; filename=\"Le Film (2019).mkv\"", "Le Film (2019).mkv"},
           {"inline; FILENAME=\"a\\\"b.mkv\"", "a\"b.mkv"},
           // The extended parameter wins when it decodes.
           {"attachment; filename=\"plain.mkv\"; filename*=UTF-8''%C3%89t%C3%A9.mkv", "Été.mkv"},
           {"attachment; filename*=iso-8859-1'fr'%E9t%E9.mkv", "été.mkv"},
           {"attachment; filename=\"plain.mkv\"; filename*=UTF-8''bad%G1", "plain.mkv"},
           {"attachment; filename=\"plain.mkv\"; filename*=KOI8-R''x.mkv", "plain.mkv"},
           // Paths keep their last element only, backslashes read as slashes.
           {"attachment; filename=\"..\\\\..\\\\evil.mkv\"", "evil.mkv"},
           {"attachment; filename=\"dir/sub/Film.mkv\"", "Film.mkv"},
           {"attachment; filename=\"..\\\\\"", ".."},
           {"attachment; filename=\"///\"", "/"},
           {"attachment; filename=\"Film.mkv/\"", "Film.mkv"},
           // A control character, NUL above all, makes no name; nor does a malformed value.
           {std::string("attachment; filename=\"a\0b.mkv\"", 31), ""},
           {"attachment; filename*=UTF-8''a%00b.mkv", ""},
           {"attachment; filename=\"unclosed.mkv", ""},
           {"attachment; filename=a; filename=b", ""},
           {"attachment filename=x.mkv", ""},
           {"attachment; filename=", ""},
       }) {
    EXPECT_EQ(DispositionName(c.header), c.want) << c.header;
  }
}

class BetterNameTest : public FetchFixture {};

TEST_F(BetterNameTest, OnlyAMediaNameReplacesOneThatIsNot) {
  struct Case {
    std::string current, candidate;
    bool want;
  };
  for (const Case& c : std::vector<Case>{
           {"download.php", "Film.2019.mkv", true},
           {"", "Film.2019.mkv", true},
           {"Film.2019.mkv", "Other.2020.mkv", false},
           {"download.php", "index.html", false},
           {".mkv", "Film.mkv", true},  // nothing of the current name survives SafeName
       }) {
    EXPECT_EQ(svc_->BetterName(c.current, c.candidate), c.want) << c.current << " / " << c.candidate;
  }
  Build([](Options& o) { o.is_media = nullptr; });
  EXPECT_FALSE(svc_->BetterName("download.php", "Film.2019.mkv")) << "no media test, no better name";
}

TEST(LimiterTest, TransfersShareOneRate) {
  Time now = FromUnixMilli(1'000'000);
  std::vector<Time> slept;
  Limiter l([&] { return now; }, [&](const Context&, Time until) { slept.push_back(until); });
  Context ctx;
  l.Wait(ctx, 1'000'000);  // no limit yet
  EXPECT_TRUE(slept.empty());

  l.Set(1'000'000);  // 8 Mbit/s
  // Two transfers of 500,000 bytes each: the second's slot follows the first's.
  l.Wait(ctx, 500'000);
  l.Wait(ctx, 500'000);
  ASSERT_EQ(slept.size(), 2u);
  EXPECT_EQ(slept[0], now + milliseconds(500));
  EXPECT_EQ(slept[1], now + seconds(1));
  // A rate change keeps the reservations; time passed beyond the slot is not saved up.
  l.Set(2'000'000);
  l.Wait(ctx, 1'000'000);
  EXPECT_EQ(slept.back(), now + milliseconds(1500));
  now += seconds(10);
  l.Wait(ctx, 1'000);
  EXPECT_EQ(slept.back(), now + microseconds(500));
  l.Set(0);
  size_t before = slept.size();
  l.Wait(ctx, 1'000'000);
  EXPECT_EQ(slept.size(), before);
}

TEST(StreamWriterTest, WritesBackInSpansOneBehind) {
  int fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  struct Call {
    int64_t offset, length, previous;
    bool operator==(const Call&) const = default;
  };
  std::vector<Call> calls;
  constexpr int64_t kMiB = 1 << 20;
  StreamWriter w(fd, 40 * kMiB, [&](int, int64_t off, int64_t len, int64_t prev) {
    calls.push_back({off, len, prev});
    return off;
  });
  std::string chunk(kMiB, 'x');
  int64_t written = 40 * kMiB;
  std::vector<int64_t> at;
  for (int i = 0; i < 70; ++i) {
    size_t before = calls.size();
    ASSERT_TRUE(w.Write(chunk.data(), chunk.size()));
    written += kMiB;
    if (calls.size() != before) at.push_back(written);
  }
  close(fd);
  EXPECT_EQ(w.Written(), 110 * kMiB);
  ASSERT_EQ(calls.size(), 2u);
  // 40-72 MiB starts once 72 MiB are written; it is dropped when 72-104 MiB starts.
  EXPECT_EQ(calls[0], (Call{40 * kMiB, 32 * kMiB, -1}));
  EXPECT_EQ(calls[1], (Call{72 * kMiB, 32 * kMiB, 40 * kMiB}));
  EXPECT_EQ(at, (std::vector<int64_t>{72 * kMiB, 104 * kMiB}));
}

TEST(RangedOrNotTest, OnlyLargeRestsOfFilesThatTakeRanges) {
  constexpr int64_t kMiB = 1 << 20;
  struct Case {
    int status;
    std::string accept;
    int64_t from, total;
    int connections;
    bool want;
  };
  for (const Case& c : std::vector<Case>{
           {200, "bytes", 0, 100 * kMiB, 4, true},
           {200, " Bytes ", 0, 64 * kMiB, 4, true},
           {206, "", 10 * kMiB, 100 * kMiB, 4, true},
           {200, "", 0, 100 * kMiB, 4, false},
           {200, "none", 0, 100 * kMiB, 4, false},
           {200, "bytes", 0, 63 * kMiB, 4, false},
           {206, "bytes", 40 * kMiB, 100 * kMiB, 4, false},
           {200, "bytes", 0, 100 * kMiB, 1, false},
       }) {
    EXPECT_EQ(RangedOrNot(c.status, c.accept, c.from, c.total, c.connections), c.want)
        << c.status << " " << c.accept << " " << c.from << " " << c.total;
  }
}

}  // namespace
}  // namespace quillmere::downloads
