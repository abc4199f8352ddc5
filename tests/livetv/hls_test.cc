// The HLS source reader: playlists read on their own (tags, attributes, ranges, keys,
// masters, the hostile ones), AES-128 against `openssl enc`, and sources followed through the
// feeder against a scripted loopback server with an injected clock: where writing starts,
// what is skipped, nothing written twice, failures counted, retries, the no-progress limit.
#include "livetv/hls.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <mutex>

#include "base/format.h"
#include "base/process.h"
#include "testing/tempdir.h"
#include "testing/test_server.h"

namespace quillmere::livetv {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

constexpr std::string_view kBase = "http://src.example/live/index.m3u8";

std::string Media(uint64_t from, int n, bool end = false, std::string extra = "") {
  std::string s = "#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXT-X-MEDIA-SEQUENCE:" + std::to_string(from) + "\n" + extra;
  for (int i = 0; i < n; i++) s += "#EXTINF:2.0,\nseg" + std::to_string(from + i) + ".ts\n";
  return s + (end ? "#EXT-X-ENDLIST\n" : "");
}

TEST(ParseHLS, TagsAddressesAndRanges) {
  Result<HLSPlaylist> p = ParseHLS("\xEF\xBB\xBF#EXTM3U\n#EXT-X-TARGETDURATION:4\n#EXT-X-MEDIA-SEQUENCE:7\n"
                                   "#EXT-X-BYTERANGE:1000\nall.ts\n#EXTINF:4\n#EXT-X-BYTERANGE:500\nall.ts\n"
                                   "#EXT-X-BYTERANGE:10@5\nall.ts\n  /abs/x.ts  \nhttps://cdn.example/y.ts\n"
                                   "#EXT-X-ENDLIST\n",
                                   kBase);
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_EQ(p->target, 4s);
  EXPECT_TRUE(p->end);
  ASSERT_EQ(p->segments.size(), 5u);
  EXPECT_EQ(p->segments[0].uri, "http://src.example/live/all.ts");
  EXPECT_EQ(p->segments[0].seq, 7u);
  EXPECT_EQ(p->segments[0].rng->offset, 0);
  EXPECT_EQ(p->segments[0].rng->length, 1000);
  EXPECT_EQ(p->segments[1].rng->offset, 1000);  // where the previous range of the address ended
  EXPECT_EQ(p->segments[1].rng->length, 500);
  EXPECT_EQ(p->segments[2].rng->offset, 5);
  EXPECT_EQ(p->segments[3].uri, "http://src.example/abs/x.ts");
  EXPECT_FALSE(p->segments[3].rng);
  EXPECT_EQ(p->segments[4].seq, 11u);

  for (const char* t : {"0", "300", "text", "-1"}) {
    Result<HLSPlaylist> d = ParseHLS(std::string("#EXTM3U\n#EXT-X-TARGETDURATION:") + t + "\nseg.ts\n", kBase);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->target, 6s) << t;
  }
  EXPECT_EQ(ParseHLS("#EXTM3U\n#EXT-X-TARGETDURATION:1.5\n", kBase)->target, 1500ms);
}

TEST(ParseHLS, Refusals) {
  std::string many = "#EXTM3U\n";
  for (int i = 0; i < 20001; i++) many += "s.ts\n";
  struct Case {
    std::string text, error;
  } cases[] = {
      {"", "livetv: not an HLS playlist"},
      {"<html>", "livetv: not an HLS playlist"},
      {"#EXTM3U\n" + std::string(kMaxHLSLine + 1, 'a') + "\n", "livetv: unreadable HLS playlist"},
      {many, "livetv: HLS playlist too long"},
      {"#EXTM3U\n#EXT-X-MEDIA-SEQUENCE:-1\n", "livetv: invalid HLS media sequence"},
      {"#EXTM3U\n#EXT-X-MEDIA-SEQUENCE:12a\n", "livetv: invalid HLS media sequence"},
      {"#EXTM3U\n#EXT-X-BYTERANGE:0\n", "livetv: invalid HLS byte range"},
      {"#EXTM3U\n#EXT-X-BYTERANGE:67108865\n", "livetv: invalid HLS byte range"},
      {"#EXTM3U\n#EXT-X-BYTERANGE:10@9223372036854775800\n", "livetv: invalid HLS byte range"},
      // A range without offset after one ending near the largest offset would pass it.
      {"#EXTM3U\n#EXT-X-BYTERANGE:7@9223372036854775800\ns.ts\n#EXT-X-BYTERANGE:100\ns.ts\n",
       "livetv: invalid HLS byte range"},
      {"#EXTM3U\n#EXT-X-MAP:BYTERANGE=\"10@0\"\n", "livetv: invalid EXT-X-MAP"},
      {"#EXTM3U\n#EXT-X-MAP:URI=\"init.mp4\",BYTERANGE=\"10\"\n", "livetv: invalid EXT-X-MAP byte range"},
      {"#EXTM3U\n#EXT-X-KEY:METHOD=AES-128\n", "livetv: invalid EXT-X-KEY"},
      {"#EXTM3U\n#EXT-X-KEY:METHOD=AES-128,URI=\"k\",IV=0x0102\n", "livetv: invalid EXT-X-KEY IV"},
      {"#EXTM3U\n#EXT-X-KEY:METHOD=AES-128,URI=\"k\",IV=0xZZ0102030405060708090a0b0c0d0e0f\n",
       "livetv: invalid EXT-X-KEY IV"},
      {"#EXTM3U\nrtsp://cam.example/x\n", "livetv: the playlist names an address that is not http(s)"},
  };
  for (const Case& c : cases) {
    Result<HLSPlaylist> p = ParseHLS(c.text, kBase);
    ASSERT_FALSE(p) << c.error;
    EXPECT_EQ(p.error().Message(), c.error);
  }
}

TEST(ParseHLS, MastersKeysAndMaps) {
  Result<HLSPlaylist> m = ParseHLS("#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=64000,CODECS=\"mp4a.40.2\"\naudio.m3u8\n"
                                   "#EXT-X-STREAM-INF:BANDWIDTH=900000,CODECS=\"avc1.4d401f,mp4a.40.2\"\nvideo.m3u8\n",
                                   kBase);
  ASSERT_TRUE(m);
  EXPECT_THAT(m->variants, ElementsAre("http://src.example/live/video.m3u8", "http://src.example/live/audio.m3u8"));
  EXPECT_TRUE(AudioOnly(" MP4A.40.2 , ec-3"));
  EXPECT_FALSE(AudioOnly(""));
  EXPECT_FALSE(AudioOnly("mp4a.40.2,hvc1"));

  std::map<std::string, std::string> a = HLSAttributes("METHOD=AES-128,URI=\"k,1\"junk,IV=0x00, X = y ,URI=\"k2\"");
  EXPECT_EQ(a["URI"], "k2");
  EXPECT_EQ(a["X"], "y");
  EXPECT_EQ(a["IV"], "0x00");

  Result<HLSPlaylist> k = ParseHLS("#EXTM3U\n#EXT-X-KEY:METHOD=AES-128,URI=\"key.bin\",IV=0X000102030405060708090A0B0C0D0E0F\n"
                                   "#EXT-X-MAP:URI=\"init.mp4\",BYTERANGE=\"100@0\"\na.m4s\n#EXT-X-KEY:METHOD=NONE\nb.m4s\n"
                                   "#EXT-X-KEY:METHOD=SAMPLE-AES,URI=\"k\"\nc.m4s\n",
                                   kBase);
  ASSERT_TRUE(k) << k.error().Message();
  ASSERT_EQ(k->segments.size(), 3u);
  EXPECT_EQ(k->segments[0].key->uri, "http://src.example/live/key.bin");
  EXPECT_EQ((*k->segments[0].key->iv)[15], 0x0F);
  EXPECT_EQ(k->segments[0].init->uri, "http://src.example/live/init.mp4");
  EXPECT_EQ(k->segments[0].init->rng->length, 100);
  EXPECT_TRUE(k->segments[0].init->key);
  EXPECT_FALSE(k->segments[1].key);
  EXPECT_TRUE(k->segments[2].key->unsupported);
}

// Decryption against `openssl enc -aes-128-cbc` of the same bytes, with an IV and with the
// sequence number as IV; a wrong key fails the padding check.
TEST(DecryptAES128, MatchesOpenSSL) {
  if (access("/usr/bin/openssl", X_OK) != 0) GTEST_SKIP() << "openssl is not installed";
  testing::TempDir tmp;
  const std::string clear = std::string(1000, 'x') + "fin";
  std::ofstream(tmp.Join("clear")) << clear;
  const std::array<uint8_t, 16> key = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  for (uint64_t seq : {uint64_t{0}, uint64_t{107}, uint64_t{0x0102030405060708}}) {
    const std::array<uint8_t, 16> iv = SequenceIV(seq);
    Command cmd;
    cmd.path = "/usr/bin/openssl";
    cmd.args = {"openssl", "enc", "-aes-128-cbc", "-K", "0102030405060708090a0b0c0d0e0f10", "-iv",
                Sprintf("%x", std::string_view(reinterpret_cast<const char*>(iv.data()), 16)), "-in",
                tmp.Join("clear"), "-out", tmp.Join("enc")};
    ASSERT_TRUE(Output(Context(), cmd));
    std::ifstream f(tmp.Join("enc"), std::ios::binary);
    const std::string enc((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    Result<std::string> out = DecryptAES128(key, iv, enc);
    ASSERT_TRUE(out) << out.error().Message();
    EXPECT_EQ(*out, clear);
    std::array<uint8_t, 16> wrong = key;
    wrong[0] ^= 1;
    Result<std::string> bad = DecryptAES128(wrong, iv, enc);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().Message(), "livetv: HLS segment badly decrypted (wrong key?)");
    EXPECT_EQ(DecryptAES128(key, iv, enc.substr(1)).error().Message(), "livetv: encrypted HLS segment of a wrong size");
  }
  EXPECT_EQ(SequenceIV(0x0102)[14], 0x01);
  EXPECT_EQ(SequenceIV(0x0102)[15], 0x02);
}

// A source on a scripted server: each path answers by a function of the number of times it
// was asked; the clock moves only when the feeder waits.
class FollowTest : public ::testing::Test {
 protected:
  using Script = std::function<testing::Reply(int n)>;
  void On(const std::string& path, Script s) {
    std::lock_guard lock(mu_);
    scripts_[path] = std::move(s);
  }
  // Segments answer "S<n>;" unless scripted otherwise.
  Status Run(const std::string& path = "/live/index.m3u8") {
    FeedLimits limits{.stall = 1s,
                      .sleep = [this](const Context& ctx, Duration d) -> Status {
                        if (d > Duration::zero()) now_ += d;
                        return ctx.Err() ? Status(Fail(ctx.Err())) : Ok();
                      },
                      .now = [this] { return now_; }};
    Feeder f(StreamHTTPClient(true), limits);
    return f.Run(Context(), server_.URL(path), [this](std::string_view d) -> Status {
      out_.append(d);
      return Ok();
    });
  }
  int Asked(const std::string& path) {
    int n = 0;
    for (const testing::SeenRequest& r : server_.Requests()) n += r.target == path ? 1 : 0;
    return n;
  }

  std::mutex mu_;
  std::map<std::string, Script> scripts_;
  std::map<std::string, int> counts_;
  Time now_ = Now();
  std::string out_;
  testing::TestServer server_{[this](const testing::SeenRequest& r) {
    std::lock_guard lock(mu_);
    const int n = counts_[r.target]++;
    if (auto it = scripts_.find(r.target); it != scripts_.end()) return it->second(n);
    std::string_view t = r.target;
    if (t.starts_with("/live/seg") && t.ends_with(".ts"))
      return testing::Reply{.body = "S" + std::string(t.substr(9, t.size() - 12)) + ";"};
    return testing::Reply{.status = 404};
  }};
};

testing::Reply M3U8(std::string body) {
  return testing::Reply{.headers = {{"Content-Type", "application/vnd.apple.mpegurl"}}, .body = std::move(body)};
}

TEST_F(FollowTest, StartsNearTheLiveEdgeSkipsWhatLeftAndWritesNothingTwice) {
  On("/live/index.m3u8", [](int n) {
    if (n == 0) return M3U8(Media(100, 10));        // starts at 107
    if (n == 1) return M3U8(Media(105, 8));         // 105-112: 110 to 112 are new
    return M3U8(Media(120, 3, true));               // 113 to 119 left the window
  });
  ASSERT_TRUE(Run());
  EXPECT_EQ(out_, "S107;S108;S109;S110;S111;S112;S120;S121;S122;");

  out_.clear();
  counts_.clear();
  On("/live/index.m3u8", [](int) { return M3U8(Media(5, 3)); });  // fewer than 4: from the first
  On("/live/seg7.ts", [](int) { return testing::Reply{.body = "S7;"}; });
  On("/live/index.m3u8", [](int n) { return M3U8(n == 0 ? Media(5, 3) : Media(5, 3, true)); });
  ASSERT_TRUE(Run());
  EXPECT_EQ(out_, "S5;S6;S7;");
}

TEST_F(FollowTest, FailuresRetriesAndTheNoProgressLimit) {
  // 500 is asked again at once, 404 is not; ten 404 in a row end the feed with the tenth.
  On("/live/index.m3u8", [](int) { return M3U8(Media(0, 12, true)); });
  On("/live/seg0.ts", [](int n) { return n == 0 ? testing::Reply{.status = 500} : testing::Reply{.body = "S0;"}; });
  for (int i = 1; i <= 10; i++) On(Sprintf("/live/seg%d.ts", i), [](int) { return testing::Reply{.status = 404}; });
  Status st = Run();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "livetv: the source answered HTTP 404");
  EXPECT_EQ(out_, "S0;");
  EXPECT_EQ(Asked("/live/seg0.ts"), 2);
  EXPECT_EQ(Asked("/live/seg1.ts"), 1);
  EXPECT_EQ(Asked("/live/seg11.ts"), 0);

  // Nine failures then a good segment go on.
  out_.clear();
  counts_.clear();
  On("/live/seg10.ts", [](int) { return testing::Reply{.body = "S10;"}; });
  ASSERT_TRUE(Run());
  EXPECT_EQ(out_, "S0;S10;S11;");

  // A source restarted at 0: nothing more is written, and the feed ends at the limit.
  out_.clear();
  counts_.clear();
  On("/live/index.m3u8", [](int n) { return M3U8(n == 0 ? Media(100, 3) : Media(0, 3)); });
  for (int i = 0; i <= 10; i++) scripts_.erase(Sprintf("/live/seg%d.ts", i));
  const Time began = now_;
  st = Run();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "livetv: the source sends nothing");
  EXPECT_EQ(out_, "S100;S101;S102;");
  EXPECT_GE(now_ - began, 30s);
  EXPECT_LT(now_ - began, 40s);
}

TEST_F(FollowTest, MastersKeysAndHostileSources) {
  // The video variant of a master whose first variant is audio only.
  On("/live/index.m3u8", [](int) {
    return M3U8("#EXTM3U\n#EXT-X-STREAM-INF:CODECS=\"mp4a.40.2\"\naudio.m3u8\n#EXT-X-STREAM-INF:CODECS=\"avc1.64001f\"\n"
                "video.m3u8\n");
  });
  On("/live/video.m3u8", [](int) { return M3U8(Media(0, 2, true)); });
  ASSERT_TRUE(Run());
  EXPECT_EQ(out_, "S0;S1;");
  EXPECT_EQ(Asked("/live/audio.m3u8"), 0);

  struct Case {
    std::string name, variant, error;
  } cases[] = {
      {"a variant that is a master", "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1\nother.m3u8\n",
       "livetv: HLS variant is itself a master playlist"},
      {"a 15-byte key", Media(0, 12, true, "#EXT-X-KEY:METHOD=AES-128,URI=\"short.key\"\n"),
       "livetv: HLS key is not 16 bytes"},
      {"bad padding", Media(0, 12, true, "#EXT-X-KEY:METHOD=AES-128,URI=\"good.key\"\n"),
       "livetv: HLS segment badly decrypted (wrong key?)"},
      {"SAMPLE-AES", Media(0, 12, true, "#EXT-X-KEY:METHOD=SAMPLE-AES,URI=\"good.key\"\n"),
       "livetv: HLS encryption not supported (SAMPLE-AES or DRM)"},
      {"a bad IV", Media(0, 1, true, "#EXT-X-KEY:METHOD=AES-128,URI=\"good.key\",IV=0x12\n"),
       "livetv: invalid EXT-X-KEY IV"},
  };
  On("/live/short.key", [](int) { return testing::Reply{.body = std::string(15, 'k')}; });
  On("/live/good.key", [](int) { return testing::Reply{.body = std::string(16, 'k')}; });
  // Segments that fail one by one: the tenth failure in a row ends the feed.
  for (int i = 0; i < 12; i++)
    On(Sprintf("/live/seg%d.ts", i), [](int) { return testing::Reply{.body = std::string(32, 'z')}; });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    out_.clear();
    On("/live/video.m3u8", [v = c.variant](int) { return M3U8(v); });
    Status st = Run();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), c.error);
    EXPECT_EQ(out_, "");
  }
}

}  // namespace
}  // namespace quillmere::livetv
