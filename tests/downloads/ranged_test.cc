// Large files over parallel ranges: the same bytes as one connection would bring, blocks in
// order whatever order they arrive in, one connection after a refusal, a block that fails
// for good and the next attempt resuming from the bytes written, small files read whole.
#include <sys/stat.h>

#include <atomic>
#include <mutex>
#include <set>

#include <gtest/gtest.h>

#include "base/format.h"
#include "downloads/fetch_fixture.h"
#include "downloads/ranged.h"
#include "testing/nginx.h"

namespace quillmere::downloads {
namespace {

using testing::Reply;
using testing::SeenRequest;
using testing::TestServer;

constexpr int64_t kMiB = 1 << 20;

class RangedTest : public FetchFixture {
 protected:
  // The wait between tries is cut to 10 ms, so that a block tried four times does not hold up the
  // test. The base SetUp has to run before Build.
  void SetUp() override {
    FetchFixture::SetUp();
    Build([](Options& o) { o.range_retry_wait = milliseconds(10); });
  }
  // "bytes=a-b" and "bytes=a-".
  static std::pair<int64_t, int64_t> RangeOf(const std::string& h, int64_t size) {
    // Skips "bytes=". A shorter header makes substr throw, so handlers that may see requests
    // without a range check for that first.
    std::string v = h.substr(6);
    size_t dash = v.find('-');
    int64_t first = std::stoll(v.substr(0, dash));
    // Both ends are inclusive, and an open range runs to the last byte: "bytes=5-" with a size of
    // 10 gives 5 and 9.
    int64_t last = dash + 1 < v.size() ? std::stoll(v.substr(dash + 1)) : size - 1;
    return {first, last};
  }
  // "bytes=0-3" of a 10-byte body is answered with "bytes 0-3/10" and 4 bytes, hence the + 1 in
  // the length.
  static Reply Part(const std::string& body, const std::string& range) {
    auto [first, last] = RangeOf(range, static_cast<int64_t>(body.size()));
    return Reply{.status = 206,
                 .headers = {{"Content-Range", Sprintf("bytes %d-%d/%d", first, last, body.size())}},
                 .body = body.substr(first, last - first + 1)};
  }
  static Reply Whole(const std::string& body) {
    return Reply{.headers = {{"Accept-Ranges", "bytes"}, {"Content-Type", "video/x-matroska"}}, .body = body};
  }
  // Counts the log lines about refused connections. Moving one past each hit keeps the search from
  // finding the same one again.
  int Refusals() {
    std::string log = lines_.str();
    int n = 0;
    for (size_t at = 0; (at = log.find("refused more connections", at)) != std::string::npos; ++at) ++n;
    return n;
  }
};

TEST_F(RangedTest, AHundredMebibytesFromNginxOverFourConnections) {
  if (std::system("command -v nginx >/dev/null 2>&1") != 0) GTEST_SKIP() << "nginx is not installed";
  testing::TempDir www, work;
  ::chmod(www.path().c_str(), 0755);  // nginx's workers do not run as root
  std::string body = Bytes(100 * kMiB, 21);
  Write(www.Join("Film.2019.mkv"), body);
  // Sprintf turns the doubled percent signs into single ones, so the configuration still holds the
  // %PORT% mark for the nginx helper.
  testing::Nginx ngx(work.path(), Sprintf("  server { listen 127.0.0.1:%%PORT%%; root %s; }", www.path()));
  ASSERT_TRUE(ngx.up()) << "nginx did not start";
  Download d = Queue("http://" + ngx.addr() + "/Film.2019.mkv", movies_, "Film.2019.mkv");
  Result<std::string> r = RunJob(d);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(Stored(d.id).state, "completed");
  // Compared inside EXPECT_TRUE, so a mismatch does not print two strings of 100 MiB.
  EXPECT_TRUE(Read(movies_root_ + "/Film (2019)/Film.2019.mkv") == body);
}

TEST_F(RangedTest, BlocksAreReadInOrderWhateverOrderTheyArrive) {
  // 70 MiB make four blocks of 16 MiB and a last one of 6 MiB, ending at byte 73400319.
  std::string body = Bytes(70 * kMiB, 23);
  // The handler can run for several connections at once, so the list of ranges needs a lock.
  std::mutex mu;
  std::vector<std::string> ranges;
  TestServer srv([&](const SeenRequest& r) {
    std::string range = r.header.Get("Range");
    if (range.empty()) return Whole(body);
    {
      std::lock_guard lock(mu);
      ranges.push_back(range);
    }
    Reply rep = Part(body, range);
    if (range == "bytes=0-16777215") rep.delay = milliseconds(400);  // the first block comes last
    return rep;
  });
  Download d = Queue(srv.URL("/Film.2019.mkv"), movies_, "Film.2019.mkv");
  Result<std::string> r = RunJob(d);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_TRUE(Read(movies_root_ + "/Film (2019)/Film.2019.mkv") == body);
  // A set, because the order of the requests is not fixed. The five ranges must cover the file
  // without gap or overlap.
  std::set<std::string> asked(ranges.begin(), ranges.end());
  EXPECT_EQ(asked, (std::set<std::string>{"bytes=0-16777215", "bytes=16777216-33554431", "bytes=33554432-50331647",
                                          "bytes=50331648-67108863", "bytes=67108864-73400319"}));
  EXPECT_EQ(Refusals(), 0);
}

TEST_F(RangedTest, ARefusedRangeLeavesOneConnection) {
  std::string body = Bytes(70 * kMiB, 25);
  std::atomic<int> ranged{0};
  TestServer srv([&](const SeenRequest& r) {
    std::string range = r.header.Get("Range");
    if (range.empty()) return Whole(body);
    // Whichever range request comes second is refused, once. The later ones are answered normally,
    // so the file can still be completed.
    if (++ranged == 2) return Reply{.status = 429};
    return Part(body, range);
  });
  Download d = Queue(srv.URL("/Film.2019.mkv"), movies_, "Film.2019.mkv");
  Result<std::string> r = RunJob(d);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_TRUE(Read(movies_root_ + "/Film (2019)/Film.2019.mkv") == body);
  // Exactly one refusal in the log.
  EXPECT_EQ(Refusals(), 1) << lines_.str();
}

TEST_F(RangedTest, ABlockThatFailsForGoodIsResumedByTheNextAttempt) {
  std::string body = Bytes(70 * kMiB, 27);
  std::atomic<bool> broken{true};
  std::atomic<int> third_block{0};
  TestServer srv([&](const SeenRequest& r) {
    std::string range = r.header.Get("Range");
    if (range.empty()) return Whole(body);
    // The third block is answered whole, as if the server ignored its range.
    if (broken && range.starts_with("bytes=33554432-")) {
      ++third_block;
      return Reply{.body = "ignored"};
    }
    return Part(body, range);
  });
  Download d = Queue(srv.URL("/Film.2019.mkv"), movies_, "Film.2019.mkv");
  jobs::JobError err = JobErrorOf(RunJob(d, 1));
  EXPECT_EQ(err.code, "download_retry");
  EXPECT_EQ(err.message, "Le serveur distant ne répond pas correctement.");
  EXPECT_EQ(third_block, 4) << "four tries";
  // Two blocks of 16 MiB come before the broken one. Later blocks may have arrived, but they do
  // not count, since bytes are written in order.
  EXPECT_EQ(Stored(d.id).bytes_done, 32 * kMiB) << "the blocks before it were written";

  broken = false;
  // Taken before the second attempt, so that this index points at its first request.
  size_t before = srv.Requests().size();
  Result<std::string> r = RunJob(d, 2);
  ASSERT_TRUE(r) << r.error().Message();
  // The new attempt begins with an open range at 32 MiB and does not fetch the first two blocks
  // again.
  EXPECT_EQ(srv.Requests().at(before).header.Get("Range"), "bytes=33554432-");
  EXPECT_TRUE(Read(movies_root_ + "/Film (2019)/Film.2019.mkv") == body);
}

TEST_F(RangedTest, LessThan64MebibytesIsReadWhole) {
  std::string body = Bytes(63 * kMiB, 29);
  TestServer srv([&](const SeenRequest&) { return Whole(body); });
  Download d = Queue(srv.URL("/Film.2019.mkv"), movies_, "Film.2019.mkv");
  ASSERT_TRUE(RunJob(d));
  // One request in all: 63 MiB is below the limit, so no range is asked for although the server
  // offers them.
  EXPECT_EQ(srv.Requests().size(), 1u);
  EXPECT_TRUE(Read(movies_root_ + "/Film (2019)/Film.2019.mkv") == body);
}

TEST_F(RangedTest, ClosingTheReaderEndsAWaitingRead) {
  std::string body = Bytes(70 * kMiB, 31);
  TestServer srv([&](const SeenRequest& r) {
    Reply rep = Part(body, r.header.Get("Range"));
    // Each reply takes a second, so the read is still waiting when the reader is closed after 100
    // ms.
    rep.delay = seconds(1);
    return rep;
  });
  RangedBody reader({.http = LoopbackClient(), .url = srv.URL("/f"), .from = 0, .total = 70 * kMiB}, ctx_);
  std::thread closer([&] {
    std::this_thread::sleep_for(milliseconds(100));
    reader.Close();
  });
  char buf[16];
  Result<size_t> n = reader.Read(std::span<char>(buf, sizeof buf));
  // Joined before the assertion: a failed ASSERT leaves the function, and destroying a thread that
  // was not joined ends the whole program.
  closer.join();
  ASSERT_FALSE(n);
  EXPECT_TRUE(Is(n.error(), kCanceled)) << n.error().Message();
}

}  // namespace
}  // namespace quillmere::downloads
