// Growing-file input: the Matroska splice on bytes built here and on a file the engine
// wrote (offsets checked against mkvinfo), the copy into the engine's pipe, and a
// conversion from a seek point of a file the test is still writing.
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/process.h"
#include "platform/mediaexec/confine.h"
#include "testing/tempdir.h"
#include "transcoding/ffmpeg/ffmpeg.h"
#include "transcoding/ffmpeg/follow.h"

namespace quillmere::ffmpeg {
namespace {

namespace fs = std::filesystem;

// --- Matroska bytes ---

std::string Be(uint64_t v, int len) {
  // Writes the low len bytes of v, highest first: Be(90000, 4) gives 00 01 5F 90. Bits that do not
  // fit are dropped, so len must be large enough.
  std::string s;
  for (int i = len - 1; i >= 0; --i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  return s;
}
// Matroska identifiers carry their own length mark, so they are written as they are, in as few
// bytes as hold them: 0xA3 takes one, 0x4282 two and 0x1654AE6B four.
std::string Id(uint64_t id) { return Be(id, id > 0xFFFFFF ? 4 : id > 0xFFFF ? 3 : id > 0xFF ? 2 : 1); }
// A one-byte size has 0x80 as its mark. 0x7F is left to the long form because 0xFF, all ones,
// means an unknown size. Larger values take a 0x01 mark and seven bytes, so 200 becomes 01 00 00
// 00 00 00 00 C8.
std::string Size(uint64_t n) { return n < 0x7F ? Be(0x80 | n, 1) : Be(1, 1) + Be(n, 7); }
const std::string kOpen = Be(0x01FFFFFFFFFFFFFF, 8);  // a size left open
std::string El(uint64_t id, const std::string& body) { return Id(id) + Size(body.size()) + body; }

// A cluster at ms with one frame; pre: children written before its Timestamp.
std::string Cluster(uint64_t ms, const std::string& frame = std::string(200, 'f'), const std::string& pre = "") {
  // The timestamp has a fixed width of four bytes, so the time does not change a cluster's length.
  // The frame is filler without a block header.
  return El(kCluster, pre + El(kClusterTimestamp, Be(ms, 4)) + El(0xA3, frame));
}

struct Mkv {
  std::string bytes;
  std::vector<int64_t> clusters;  // offsets
};
// An EBML header, then a Segment (of open size when asked) holding an Info with a scale of
// 1 ms, a Tracks element and the clusters.
Mkv MakeMkv(const std::vector<std::string>& clusters, bool open_segment = false) {
  const std::string ebml = El(kEBMLHeader, El(0x4282, "matroska"));
  // The scale is in nanoseconds per tick, so 1000000 makes the cluster timestamps milliseconds.
  std::string body = El(kInfo, El(kTimestampScale, Be(1000000, 3))) + El(0x1654AE6B, std::string(40, 't'));
  std::vector<int64_t> at;
  for (const std::string& c : clusters) {
    // Offsets are first taken from the start of the Segment's body. The length of what precedes it
    // is known only once the body is complete, since its size field takes one or eight bytes; the
    // loop below then adds it.
    at.push_back(static_cast<int64_t>(body.size()));
    body += c;
  }
  const std::string head = ebml + Id(kSegment) + (open_segment ? kOpen : Size(body.size()));
  for (int64_t& a : at) a += static_cast<int64_t>(head.size());
  return {head + body, at};
}
// Clusters every 5 s from 0 to 115 s.
Mkv Every5s(bool open_segment = false) {
  std::vector<std::string> cs;
  // The index times five is the second: cluster 18 is at 90 s and cluster 19 at 95 s.
  for (int i = 0; i < 24; ++i) cs.push_back(Cluster(uint64_t(i) * 5000));
  return MakeMkv(cs, open_segment);
}

ReadAtFunc Mem(const std::string& b) {
  // The string is captured by reference and must outlive the reader; a temporary lasts just for
  // the call it is passed to. A read near the end is cut short and one beyond it returns 0, as
  // with a file.
  return [&b](char* buf, size_t n, int64_t off) -> size_t {
    if (off < 0 || static_cast<uint64_t>(off) >= b.size()) return 0;
    const size_t k = std::min(n, b.size() - static_cast<size_t>(off));
    std::memcpy(buf, b.data() + off, k);
    return k;
  };
}

TEST(MkvSplice, TheLastClusterAtOrBeforeTheSeek) {
  for (bool open : {false, true}) {
    const Mkv m = Every5s(open);
    const int64_t size = static_cast<int64_t>(m.bytes.size());
    std::optional<MkvStart> head = MkvHead(Mem(m.bytes), size);
    ASSERT_TRUE(head) << "a Segment of open size is accepted: " << open;
    EXPECT_EQ(head->cluster, m.clusters[0]);
    EXPECT_EQ(head->scale, 1000000);
    struct Row {
      Duration seek;
      size_t cluster;
    };
    // An exact hit takes that cluster, and 92.5 s falls back to the one at 90 s. Times before the
    // second cluster give the first, and times past the end give the last one, at 115 s.
    for (const Row& r : {Row{seconds(95), 19}, Row{milliseconds(92500), 18}, Row{seconds(90), 18},
                         Row{seconds(3), 0}, Row{seconds(500), 23}}) {
      std::optional<SplicePoint> p = MkvSplice(Mem(m.bytes), size, r.seek);
      ASSERT_TRUE(p);
      // The head ends where the first cluster begins, whatever the seek, so it holds all the
      // elements a reader needs before any cluster.
      EXPECT_EQ(p->head, m.clusters[0]);
      EXPECT_EQ(p->from, m.clusters[r.cluster]) << r.seek.count();
    }
  }
}

TEST(MkvSplice, ClusterStructures) {
  const std::string crc = El(kCRC32, "abcd"), void_ = El(kVoid, "vv");
  struct Row {
    const char* name;
    std::string cluster;
    std::optional<Duration> time;
  };
  // At most two CRC-32 or Void children may come before the timestamp; a third one, or any other
  // child, gives no time. The child that claims 40 bytes inside a cluster of 20 must be refused
  // before it is read, and ticks of all ones times 1000000 do not fit in 64 bits.
  const std::vector<Row> rows = {
      {"timestamp first", Cluster(90000), seconds(90)},
      {"after two CRC-32/Void", Cluster(90000, "f", crc + void_), seconds(90)},
      {"after three", Cluster(90000, "f", crc + void_ + void_), std::nullopt},
      {"after three CRC-32", Cluster(90000, "f", crc + crc + crc), std::nullopt},
      {"another child first", Cluster(90000, "f", El(0xA3, "x")), std::nullopt},
      {"an empty timestamp", El(kCluster, El(kClusterTimestamp, "")), std::nullopt},
      {"a timestamp past the end", Id(kCluster) + Size(20) + Id(kClusterTimestamp) + Size(40) + Be(1, 4), std::nullopt},
      {"ticks times the scale overflow", El(kCluster, El(kClusterTimestamp, Be(~uint64_t{0}, 8))), std::nullopt},
      {"not a cluster", El(kInfo, El(kClusterTimestamp, Be(1, 1))), std::nullopt},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(ClusterTime(Mem(r.cluster), 0, static_cast<int64_t>(r.cluster.size()), 1000000), r.time) << r.name;
  }
}

TEST(MkvSplice, TheScanSkipsFalseIdentifiersAndFindsSplitOnes) {
  // Frame data of the 5 s cluster holds the cluster identifier followed by no cluster.
  const std::string fake = Id(kCluster) + Size(6) + El(0xA3, "abcd");
  // The false cluster has a correct size: a frame of four bytes with its identifier and size bytes
  // makes six. What gives it away is that its first child is a frame and not a timestamp.
  const Mkv m = MakeMkv({Cluster(0), Cluster(5000, "xx" + fake + "yy"), Cluster(10000), Cluster(15000)});
  const int64_t size = static_cast<int64_t>(m.bytes.size());
  // Starting one byte into the 5 s cluster hides its own identifier, so the false one in its frame
  // is the first that the scan meets.
  std::optional<ClusterAt> c = NextCluster(Mem(m.bytes), m.clusters[1] + 1, size, 1000000);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->offset, m.clusters[2]);
  EXPECT_EQ(c->time, seconds(10));
  std::optional<SplicePoint> p = MkvSplice(Mem(m.bytes), size, seconds(7));
  ASSERT_TRUE(p);
  EXPECT_EQ(p->from, m.clusters[1]);

  // An identifier split across two reads of 1 MiB.
  const Mkv big = MakeMkv({Cluster(0, std::string(3 << 20, '\0')), Cluster(5000)});
  // A read of 1 MiB from here ends two bytes into the four-byte identifier. A scan that looked at
  // each read alone would miss it.
  const int64_t from = big.clusters[1] - ((1 << 20) - 2);
  c = NextCluster(Mem(big.bytes), from, static_cast<int64_t>(big.bytes.size()), 1000000);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->offset, big.clusters[1]);
}

TEST(MkvSplice, WhatIsNotMatroskaOrHasAnOpenElementFirst) {
  // An element of open size before the first cluster ends the header walk.
  const std::string ebml = El(kEBMLHeader, El(0x4282, "matroska"));
  const std::string open_tracks =
      ebml + Id(kSegment) + kOpen + El(kInfo, El(kTimestampScale, Be(1000000, 3))) + Id(0x1654AE6B) + kOpen + Cluster(0);
  // Without a length for Tracks there is no way to step over it to the first cluster. The open
  // Segment is not the cause, since such a Segment is accepted above.
  EXPECT_FALSE(MkvHead(Mem(open_tracks), static_cast<int64_t>(open_tracks.size())));
  // An MP4's boxes.
  const std::string mp4 = Be(24, 4) + "ftypisom" + Be(0x200, 4) + "isomiso2" + Be(16, 4) + "mdat" + "12345678";
  // The first four bytes are a box length and not the EBML header identifier, so both functions
  // give up and return nothing.
  EXPECT_FALSE(MkvHead(Mem(mp4), static_cast<int64_t>(mp4.size())));
  EXPECT_FALSE(MkvSplice(Mem(mp4), static_cast<int64_t>(mp4.size()), seconds(95)));
  EXPECT_FALSE(MkvHead(Mem(""), 0));
}

// --- Files and the copy ---

class FollowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* d : {"lib", "run"}) fs::create_directories(tmp_.Join(d));
  }
  void Write(const std::string& name, const std::string& bytes, bool append = false) {
    // The stream is a temporary and closes at the end of the statement, so the bytes are in the
    // file when Write returns. Without append the old contents are dropped.
    std::ofstream(tmp_.Join("lib/" + name), append ? std::ios::app | std::ios::binary : std::ios::binary) << bytes;
  }
  transcoding::Spec SpecOf(const std::string& name, Duration seek = Duration{0}) {
    transcoding::Spec s;
    s.root = tmp_.Join("lib");
    s.rel_path = name;
    s.seek = seek;
    return s;
  }
  // Reads n bytes from the pipe, or to its end when n is 0.
  static std::string ReadPipe(const storage::File& f, size_t n = 0) {
    // Blocks until the bytes arrive or the writing end is closed. No more than n bytes are taken,
    // so later ones stay in the pipe for the next call.
    std::string out;
    char buf[4096];
    while (n == 0 || out.size() < n) {
      const size_t want = n == 0 ? sizeof buf : std::min(sizeof buf, n - out.size());
      const ssize_t got = ::read(f.Fd(), buf, want);
      // An interrupted read is tried again; the end of the pipe and other errors both stop the
      // loop and return what has come so far.
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
      out.append(buf, static_cast<size_t>(got));
    }
    return out;
  }
  static std::string Pattern(size_t n) {
    std::string s(n, '\0');
    // The pattern repeats every 26 bytes, so a copy from a wrong place shows: byte 100 is w and
    // byte 500 is g.
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 26);
    return s;
  }

  testing::TempDir tmp_;
};

TEST_F(FollowTest, SpliceFillsTheRecordOnlyForAUsableCluster) {
  const Mkv m = Every5s();
  Write("a.mkv", m.bytes);
  transcoding::Follow f;
  // The last cluster not after 94 s is number 18, at 90 s; at records its time, which is earlier
  // than the seek.
  Splice(f, SpecOf("a.mkv", seconds(94)));
  EXPECT_EQ(f.head, m.clusters[0]);
  EXPECT_EQ(f.from, m.clusters[18]);
  EXPECT_EQ(f.at, seconds(90));
  struct Row {
    const char* name;
    std::string file;
    Duration seek;
  };
  Write("b.mp4", Be(24, 4) + "ftypisom" + Be(0x200, 4) + "isomiso2" + Be(16, 4) + "mdat" + "12345678");
  // All three leave the record at zero, which means reading from the start. Before the second
  // cluster there is nothing to leave out, since the usable cluster directly follows the head.
  for (const Row& r : {Row{"before the second cluster", "a.mkv", seconds(3)}, Row{"an MP4", "b.mp4", seconds(95)},
                       Row{"a missing file", "none.mkv", seconds(95)}}) {
    transcoding::Follow g;
    Splice(g, SpecOf(r.file, r.seek));
    EXPECT_EQ(std::make_tuple(g.head, g.from, g.at), std::make_tuple(int64_t{0}, int64_t{0}, Duration{0})) << r.name;
  }
}

TEST_F(FollowTest, TheCopyStopsAfterTheSplicedTotal) {
  const std::string bytes = Pattern(1200);
  Write("a.mkv", bytes);
  transcoding::Spec s = SpecOf("a.mkv");
  // total is a position in the file and not a count of bytes sent. The copy takes 0 to 100, jumps
  // to 500 and stops at 1000, leaving the last 200 of the 1200 bytes unread.
  s.follow = transcoding::Follow{.total = 1000, .head = 100, .from = 500};
  Result<FollowedInput> in = FollowInput(Context(), s);
  ASSERT_TRUE(in) << in.error().Message();
  EXPECT_EQ(ReadPipe(in->read_end), bytes.substr(0, 100) + bytes.substr(500, 500)) << "600 bytes, then the end";
}

TEST_F(FollowTest, OverCopiesTheRestAndClosesThePipe) {
  const std::string bytes = Pattern(500);
  Write("a.mkv", bytes.substr(0, 300));
  std::atomic<bool> over{false};
  transcoding::Spec s = SpecOf("a.mkv");
  // The flag is atomic because the copy asks for it while the test runs on. It is declared before
  // the input and so outlives it.
  s.follow = transcoding::Follow{.over = [&] { return over.load(); }};
  Result<FollowedInput> in = FollowInput(Context(), s);
  ASSERT_TRUE(in);
  // Taking exactly what the file holds first means that the copy has reached its end and has to
  // wait for more.
  std::string got = ReadPipe(in->read_end, 300);
  // The rest must be in the file before over turns true. In the other order the copy could find
  // the file finished and close the pipe without the last 200 bytes.
  Write("a.mkv", bytes.substr(300), true);
  over = true;
  got += ReadPipe(in->read_end);
  EXPECT_EQ(got, bytes);
}

TEST_F(FollowTest, WithNeitherTotalNorOverTheCopyWaitsForTheRun) {
  Write("a.mkv", Pattern(300));
  auto [ctx, cancel] = WithCancel(Context());
  transcoding::Spec s = SpecOf("a.mkv");
  // An empty record still turns following on. With no total and no over, only the context can end
  // the copy.
  s.follow = transcoding::Follow{};
  Result<FollowedInput> in = FollowInput(ctx, s);
  ASSERT_TRUE(in);
  EXPECT_EQ(ReadPipe(in->read_end, 300).size(), 300u);
  // Still following: what the file gains later arrives too.
  Write("a.mkv", "0123456789", true);
  EXPECT_EQ(ReadPipe(in->read_end, 10), "0123456789");
  cancel();
  EXPECT_EQ(ReadPipe(in->read_end), "") << "the end of the run closes the pipe";
}

// --- A file written by the engine, and a conversion while it grows ---

bool HaveTools() {
  return access("/usr/bin/ffmpeg", X_OK) == 0 && access("/usr/bin/ffprobe", X_OK) == 0 &&
         access("/usr/bin/mkvinfo", X_OK) == 0;
}

class GrowingFileTest : public FollowTest {
 protected:
  void SetUp() override {
    // The base class makes the lib and run folders; without this call the files and the conversion
    // would have no place to go.
    FollowTest::SetUp();
    setenv("TMPDIR", tmp_.path().c_str(), 1);
    ASSERT_TRUE(mediaexec::Configure(QM_BINARY_DIR "/quillmere"));
  }
  void TearDown() override {
    mediaexec::detail::Publish(nullptr);
    unsetenv("TMPDIR");
  }
};

TEST_F(GrowingFileTest, ASeekIntoAGrowingMatroskaFileIsSplicedAndConverts) {
  if (!HaveTools()) GTEST_SKIP() << "ffmpeg or mkvtoolnix is not installed";
  // 120 s of video with a key frame, and so a cluster, every 5 s.
  const std::string full = tmp_.Join("full.mkv");
  Command make;
  make.path = "/usr/bin/ffmpeg";
  // 50 frames at 10 per second put a key frame every 5 s, and the cluster limit of 5000 ms matches
  // that. Scene cuts are off so that no other key frames break the pattern.
  make.args = {"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=160x120:rate=10", "-t", "120",
               "-c:v", "libx264", "-preset", "ultrafast", "-g", "50", "-keyint_min", "50", "-sc_threshold", "0",
               "-cluster_time_limit", "5000", "-f", "matroska", full};
  ASSERT_TRUE(Output(Context(), make));
  Command info;
  info.path = "/usr/bin/mkvinfo";
  info.args = {"mkvinfo", "-v", "-v", full};
  // The listing names much more than the clusters, so up to 16 MiB of output is allowed.
  Result<std::string> listing = Output(Context(), info, 16 << 20);
  ASSERT_TRUE(listing);
  std::map<int, int64_t> clusters;  // second -> offset, as mkvinfo reads them
  // Each match joins the line that has the byte offset to the timestamp line right after it. Only
  // whole seconds within the first hour match: 00:01:30 becomes second 90.
  const std::regex line(R"(\|\+ Cluster at (\d+)\n\| \+ Cluster timestamp: 00:(\d\d):(\d\d)\.0+ at)");
  for (auto it = std::sregex_iterator(listing->begin(), listing->end(), line); it != std::sregex_iterator(); ++it) {
    clusters[std::stoi((*it)[2]) * 60 + std::stoi((*it)[3])] = std::stoll((*it)[1]);
  }
  ASSERT_TRUE(clusters.contains(0) && clusters.contains(90) && clusters.contains(95)) << *listing;

  std::ifstream in(full, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), {});
  // What the file holds so far: everything before the 95 s cluster.
  const size_t first = static_cast<size_t>(clusters.at(95));
  // The file stops right before the 95 s cluster, so a seek to 95 s has to settle for the one at
  // 90 s.
  Write("grow.mkv", bytes.substr(0, first));
  transcoding::Follow f;
  Splice(f, SpecOf("grow.mkv", seconds(95)));
  EXPECT_EQ(f.head, clusters.at(0));
  EXPECT_EQ(f.from, clusters.at(90));
  EXPECT_EQ(f.at, seconds(90));

  // The conversion from 95 s while the test writes the rest.
  std::atomic<bool> over{false};
  transcoding::Spec s = SpecOf("grow.mkv", seconds(95));
  s.video_index = 0;
  s.video_codec = "h264";
  // The video is encoded and not copied, so the output can begin at 95 s itself although the data
  // read starts at the 90 s key frame.
  s.encode = transcoding::VideoEncode{.width = 160, .height = 120, .source_width = 160, .source_height = 120,
                                      .bitrate = 500000};
  s.audio_index = -1;
  // Only over is set; the positions found in f above are not passed on.
  s.follow = transcoding::Follow{.over = [&] { return over.load(); }};
  Engine engine{"/usr/bin/ffmpeg", {}};
  Result<std::shared_ptr<transcoding::Run>> run = engine.Start(Context(), s, tmp_.Join("run"));
  ASSERT_TRUE(run) << run.error().Message();
  // Adds the rest in pieces of 64 KiB while the engine is already reading, so the copy has to
  // follow a file whose end keeps moving.
  for (size_t at = first; at < bytes.size(); at += 64 << 10) {
    Write("grow.mkv", bytes.substr(at, 64 << 10), true);
    std::this_thread::yield();
  }
  // Set after the last write, for the conversion ends once the copy has sent the rest and closed
  // the pipe.
  over = true;
  // The playlist is read right after this, so the test counts on Err returning only when the run
  // has finished.
  Error err = (*run)->Err();
  ASSERT_FALSE(err) << err.Message();
  std::ifstream pl(tmp_.Join("run/index.m3u8"));
  const std::string playlist((std::istreambuf_iterator<char>(pl)), {});
  EXPECT_NE(playlist.find("#EXT-X-ENDLIST"), std::string::npos) << playlist;
  double total = 0;
  const std::regex extinf(R"(#EXTINF:([0-9.]+),)");
  for (auto it = std::sregex_iterator(playlist.begin(), playlist.end(), extinf); it != std::sregex_iterator(); ++it) {
    total += std::stod((*it)[1].str());
  }
  // The segment lengths add up to 120 - 95 = 25 s. A conversion that kept the lead-in from 90 s
  // would give about 30 and fall outside the tolerance.
  EXPECT_NEAR(total, 25, 0.6) << "from 95 s to the end at 120 s\n" << playlist;
}

}  // namespace
}  // namespace quillmere::ffmpeg
