// The feeder against a scripted loopback server: the first failure at once, reconnections
// after cuts with their recorded waits and the reset after a long delivery, statuses that end
// or retry, resumption by range, stalls, and a closed FFmpeg input.
#include "livetv/feeder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>

#include "testing/test_server.h"

namespace quillmere::livetv {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Letters follow the position in the stream, so Bytes(n, from) continues Bytes(from). Byte 100,000
// is "e", since 100,000 % 26 is 4; a resumption that restarts at "a" or leaves a gap therefore
// shows in a comparison.
std::string Bytes(size_t n, size_t from = 0) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i++) s[i] = static_cast<char>('a' + (from + i) % 26);
  return s;
}

// Headers announcing length bytes, then only the first sent of them, and a cut.
testing::Reply Cut(size_t sent, size_t length, std::string extra_headers = "", size_t from = 0) {
  // The announced length is what makes this a cut: the connection closes before that many bytes
  // came, which a client can tell from a normal end. Lines in extra_headers must carry their own
  // CRLF, because the blank line follows them directly.
  return testing::Reply{.raw = "HTTP/1.1 200 OK\r\nContent-Type: video/mp2t\r\nContent-Length: " +
                               std::to_string(length) + "\r\n" + extra_headers + "\r\n" + Bytes(sent, from),
                        .close = true};
}

// Script sets what the server answers, Run feeds once from it, and the tests then read waits_,
// out_ and the server's requests. Script restarts the request count, but waits_ and out_ keep
// growing over several runs unless a test clears them.
class FeederTest : public ::testing::Test {
 protected:
  // Answers the n-th request (from 0, counted from this call) with script(n, request).
  void Script(std::function<testing::Reply(int, const testing::SeenRequest&)> f) {
    std::lock_guard lock(mu_);
    script_ = std::move(f);
    n_ = 0;
  }
  Status Run(Sink sink = nullptr) {
    // The sleep hook notes the wait and returns at once, so seconds of back-off cost no time. The
    // stall limit is real time: a server has to stay silent for more than 300 ms to trip it.
    FeedLimits limits{.stall = 300ms, .sleep = [this](const Context& ctx, Duration d) -> Status {
                        waits_.push_back(d);
                        return ctx.Err() ? Status(Fail(ctx.Err())) : Ok();
                      }};
    Feeder f(StreamHTTPClient(true), limits);
    if (!sink) sink = [this](std::string_view d) -> Status {
      out_.append(d);
      return Ok();
    };
    return f.Run(Context(), server_.URL("/live.ts"), sink);
  }
  std::vector<int> Seconds() const {
    std::vector<int> out;
    for (Duration d : waits_) out.push_back(static_cast<int>(std::chrono::duration_cast<seconds>(d).count()));
    return out;
  }

  std::mutex mu_;
  std::function<testing::Reply(int, const testing::SeenRequest&)> script_;
  int n_ = 0;
  // Declared after mu_, script_ and n_, which its handler uses, so it is destroyed before them.
  testing::TestServer server_{[this](const testing::SeenRequest& r) {
    std::lock_guard lock(mu_);
    return script_(n_++, r);
  }};
  std::vector<Duration> waits_;
  std::string out_;
};

TEST_F(FeederTest, TheFirstFailureEndsAtOnce) {
  Script([](int, const testing::SeenRequest&) { return testing::Reply{.status = 404}; });
  Status st = Run();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "livetv: the source answered HTTP 404");
  EXPECT_TRUE(waits_.empty());

  Feeder f(StreamHTTPClient(true), FeedLimits{.stall = 300ms});
  // Nothing listens on a free port, so the connection is refused. This feeder has the default
  // sleep, which a first failure does not reach.
  Status refused = f.Run(Context(), "http://127.0.0.1:" + std::to_string(testing::FreePort()) + "/x",
                         [](std::string_view) { return Ok(); });
  EXPECT_FALSE(refused);
  EXPECT_TRUE(Is(f.Run(Context(), "nonsense", [](std::string_view) { return Ok(); }).error(), kErrInvalidSource));
}

TEST_F(FeederTest, CutsAreRetriedWithBackOffThenTheSourceIsLost) {
  // 100,000 bytes are too few to reset the count, so the failures add up: the first request and
  // five retries make six. The wait doubles from 1 s and is held at 5 s.
  Script([](int, const testing::SeenRequest&) { return Cut(100'000, 10'000'000); });
  Status st = Run();
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Message(), StartsWith("livetv: source lost: "));
  EXPECT_THAT(Seconds(), ElementsAre(1, 2, 4, 5, 5));
  EXPECT_EQ(out_.size(), 6 * 100'000u);
  EXPECT_EQ(server_.Requests().size(), 6u);
}

TEST_F(FeederTest, ALongDeliveryResetsTheCountAndANormalEndEndsTheFeed) {
  Script([](int n, const testing::SeenRequest&) {
    if (n == 1) return Cut(1 << 20, 10'000'000);  // a whole mebibyte: the count starts again
    if (n == 3) return testing::Reply{.body = "fin"};
    return Cut(100'000, 10'000'000);
  });
  EXPECT_TRUE(Run());
  // The first cut waits 1 s. The mebibyte of the second request resets the count, so its cut waits
  // 1 s again and the third cut 2 s; the fourth answer is complete and ends the feed.
  EXPECT_THAT(Seconds(), ElementsAre(1, 1, 2));
  EXPECT_EQ(out_.size(), 100'000u + (1 << 20) + 100'000u + 3);
}

TEST_F(FeederTest, StatusesOfAReconnection) {
  // 429 and 408 count as failed attempts; 404 ends the feed.
  Script([](int n, const testing::SeenRequest&) {
    // The first request has to deliver something, because a failure there would end the feed
    // without a reconnection.
    if (n == 0) return Cut(100'000, 10'000'000);
    if (n == 1) return testing::Reply{.status = 429};
    if (n == 2) return testing::Reply{.status = 408};
    return testing::Reply{.status = 404};
  });
  Status st = Run();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "livetv: the source answered HTTP 404");
  EXPECT_THAT(Seconds(), ElementsAre(1, 2, 4));
}

TEST_F(FeederTest, AFileResumesByRangeAndSkipsWhatARangelessAnswerRepeats) {
  const size_t total = 300'000;
  const std::string whole = Bytes(total);
  for (bool honour : {true, false}) {
    SCOPED_TRACE(honour ? "206" : "200");
    out_.clear();
    std::vector<std::string> ranges;
    Script([&](int n, const testing::SeenRequest& r) {
      ranges.push_back(r.header.Get("Range"));
      if (n % 2 == 0) return Cut(100'000, total, "Accept-Ranges: bytes\r\n");
      // A 200 starts again from byte 0, so the feeder has to drop the 100,000 bytes it already
      // delivered, or they would appear twice in out_.
      if (!honour) return testing::Reply{.headers = {{"Accept-Ranges", "bytes"}}, .body = whole};
      return testing::Reply{.status = 206,
                            .headers = {{"Content-Range", "bytes 100000-299999/300000"}},
                            .body = whole.substr(100'000)};
    });
    ASSERT_TRUE(Run());
    EXPECT_EQ(out_, whole);
    // The end of a range is inclusive, hence 299,999 for a file of 300,000 bytes.
    EXPECT_THAT(ranges, ElementsAre("", "bytes=100000-299999"));
  }
}

TEST_F(FeederTest, StallsOfHeadersOrBody) {
  Script([](int, const testing::SeenRequest&) { return testing::Reply{.body = "late", .delay = 1s}; });
  Status st = Run();
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), kErrSendsNothing)) << st.error().Message();

  // A body that pauses mid-way: the read fails, and the progressive feed reconnects.
  Script([](int n, const testing::SeenRequest&) {
    // The pause outlasts the stall limit, so the second half is not delivered. No Accept-Ranges is
    // sent, so the new answer is appended as it comes, right after the first 100,000 bytes.
    if (n == 0)
      return testing::Reply{.raw = "HTTP/1.1 200 OK\r\nContent-Length: 200000\r\n\r\n" + Bytes(100'000),
                            .pause = 1s,
                            .more = Bytes(100'000, 100'000)};
    return testing::Reply{.body = "ok"};
  });
  EXPECT_TRUE(Run());
  EXPECT_THAT(Seconds(), ElementsAre(1));
  EXPECT_EQ(out_.substr(100'000), "ok");
}

TEST_F(FeederTest, AClosedFFmpegInputEndsWithoutReconnecting) {
  Script([](int, const testing::SeenRequest&) { return Cut(300'000, 10'000'000); });
  // The 300,000 bytes must reach the sink in at least two writes for this to fail. The error comes
  // from the sink and not from the source, so a reconnection could not help.
  int writes = 0;
  Status st = Run([&](std::string_view) -> Status {
    if (++writes == 2) return Fail(Error::New("write: broken pipe"));
    return Ok();
  });
  ASSERT_FALSE(st);
  EXPECT_NE(As<PipeError>(st.error()), nullptr);
  EXPECT_EQ(st.error().Message(), "livetv: ffmpeg's input closed: write: broken pipe");
  EXPECT_TRUE(waits_.empty());
  EXPECT_EQ(server_.Requests().size(), 1u);
}

TEST(IsHLS, ByTypeOrFirstBytes) {
  EXPECT_TRUE(IsHLS("application/vnd.Apple.MPEGURL", "\x47garbage"));
  // A byte order mark, line breaks and spaces may stand before the tag. The type is compared
  // without regard to case.
  EXPECT_TRUE(IsHLS("", "\xEF\xBB\xBF\r\n #EXTM3U\n"));
  EXPECT_FALSE(IsHLS("video/mp2t", "\x47\x40\x11"));
  EXPECT_FALSE(IsHLS("", std::string(14, ' ') + "#E"));  // the tag does not lie within the peek
}

}  // namespace
}  // namespace quillmere::livetv
