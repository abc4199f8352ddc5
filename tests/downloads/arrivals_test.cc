// Arrivals: the streamability of a file's first bytes, and what a transfer tells the
// catalogue side while a title arrives (declared once, paused, withdrawn, arrived), or
// never tells (8 MiB exactly, music, a refused declaration tried once).
#include <gtest/gtest.h>

#include "downloads/fetch_fixture.h"

namespace quillmere::downloads {
namespace {

using testing::Reply;
using testing::SeenRequest;
using testing::TestServer;

// Builds an MP4 box: four bytes of size, highest first, then the type, then zeros up to the size.
// Box("ftyp", 16) is 8 bytes of header and 8 of content. A size below 8 still writes the full
// header, which is how the table gets boxes that lie.
std::string Box(std::string_view type, uint32_t size) {
  std::string b;
  for (int s = 24; s >= 0; s -= 8) b += static_cast<char>((size >> s) & 0xff);
  b += type;
  if (size > 8) b += std::string(size - 8, '\0');
  return b;
}
// A 32-bit size of 1 says that the real size follows the type in 64 bits, so this header takes 16
// bytes. The size must be at least 16, or the subtraction below wraps around.
std::string LargeBox(std::string_view type, uint64_t size) {
  std::string b = std::string("\0\0\0\1", 4) + std::string(type);
  for (int s = 56; s >= 0; s -= 8) b += static_cast<char>((size >> s) & 0xff);
  b += std::string(size - 16, '\0');
  return b;
}
// The reader keeps a reference, so the string must outlive it. Like a file, it gives fewer bytes
// near the end and 0 past it; offsets must not be negative.
ReadAt Over(const std::string& data) {
  return [&data](int64_t off, std::span<char> buf) -> Result<size_t> {
    if (off >= static_cast<int64_t>(data.size())) return size_t{0};
    size_t n = std::min(buf.size(), data.size() - static_cast<size_t>(off));
    std::copy_n(data.data() + off, n, buf.data());
    return n;
  };
}

TEST(StreamableTest, FirstBytes) {
  // A transport stream has packets of 188 bytes, each starting with 0x47. 200 bytes are enough to
  // hold the first two sync bytes, at 0 and 188.
  std::string ts(200, '\0');
  ts[0] = ts[188] = 0x47;
  std::string ts_broken = ts;
  ts_broken[188] = 0;
  std::string ftyp = Box("ftyp", 16);
  struct Case {
    std::string name;
    std::string data;
    bool want;
  };
  // An MP4 can be played while it arrives if moov comes before mdat. A box of size 0 runs to the
  // end of the file, so the moov written after it does not count; a size of 4 cannot even cover
  // its own header; and 4000 points past the data.
  std::vector<Case> cases = {
      {"matroska", std::string("\x1a\x45\xdf\xa3", 4) + std::string(8, 'x'), true},
      {"short", std::string("\x1a\x45\xdf\xa3", 4), false},
      {"transport stream", ts, true},
      {"transport stream without its second sync", ts_broken, false},
      {"moov first", ftyp + Box("moov", 8) + Box("mdat", 8), true},
      {"mdat first", ftyp + Box("mdat", 8) + Box("moov", 8), false},
      {"64-bit box before moov", ftyp + LargeBox("free", 24) + Box("moov", 8), true},
      {"64-bit mdat", ftyp + LargeBox("mdat", 24) + Box("moov", 8), false},
      {"box of size 0", ftyp + Box("free", 0) + Box("moov", 8), false},
      {"box below 8", ftyp + Box("free", 4) + Box("moov", 8), false},
      {"box past the end", ftyp + Box("free", 4000).substr(0, 8) + Box("moov", 8), false},
      {"text", "hello, world, this is text", false},
  };
  for (const Case& c : cases) EXPECT_EQ(Streamable(Over(c.data), static_cast<int64_t>(c.data.size())), c.want) << c.name;
  std::string many = ftyp;
  // moov is there and nothing precedes it but harmless boxes, yet it is the 72nd, after ftyp and
  // 70 free ones. The limit keeps a file of tiny boxes from being walked at length.
  for (int i = 0; i < 70; ++i) many += Box("free", 8);
  many += Box("moov", 8);
  EXPECT_FALSE(MoovFirst(Over(many), static_cast<int64_t>(many.size()))) << "at most 64 boxes";
}

// The catalogue side as the download service sees it, recorded.
class Recorder final : public Arrivals {
 public:
  Status Declare(const Context&, const ArrivalNote& note) override {
    std::lock_guard lock(mu);
    // The note is kept before the refusal, so the list counts attempts, refused ones included.
    declared.push_back(note);
    if (refuse) return Fail(Error::New("arrivals: the file is in no library source"));
    return Ok();
  }
  Status Progress(const Context&, const id::ID&, int64_t done, int64_t, bool paused) override {
    std::lock_guard lock(mu);
    // The total is dropped; the bytes done and the paused flag are what the tests compare.
    progress.emplace_back(done, paused);
    return Ok();
  }
  Status Arrived(const Context&, const id::ID&, const std::string& folder, const std::string& rel) override {
    std::lock_guard lock(mu);
    arrived.push_back(folder + "/" + rel);
    return Ok();
  }
  Status Withdraw(const Context&, const id::ID&) override {
    std::lock_guard lock(mu);
    ++withdrawn;
    return Ok();
  }
  // Guards the fields below while the service calls in. The tests read them without it, once the
  // job or the call that fills them has returned.
  std::mutex mu;
  bool refuse = false;
  std::vector<ArrivalNote> declared;
  std::vector<std::pair<int64_t, bool>> progress;
  std::vector<std::string> arrived;
  int withdrawn = 0;
};

class ArrivalsTest : public FetchFixture {
 protected:
  void SetUp() override {
    FetchFixture::SetUp();
    Build([this](Options& o) { o.arrivals = rec_; });
  }
  // A film served in two parts with a pause between them, as a slow server sends it.
  static Reply Slowly(const std::string& body) {
    // The last 256 KiB are held back. For 9 MiB the first piece is 9,175,040 bytes, past the
    // 8,388,608 of the threshold, so the title can be declared while the server pauses. The body
    // must be longer than 256 KiB or the subtraction wraps.
    size_t first = body.size() - (256 << 10);
    return Reply{.raw = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                        "\r\nContent-Type: video/x-matroska\r\n\r\n" + body.substr(0, first),
                 .pause = std::chrono::milliseconds(1200),
                 .more = body.substr(first),
                 .close = true};
  }
  std::shared_ptr<Recorder> rec_ = std::make_shared<Recorder>();
};

constexpr size_t kMiB = 1 << 20;

TEST_F(ArrivalsTest, AFilmIsDeclaredOnceThenArrives) {
  std::string body = Bytes(9 * kMiB);
  TestServer srv([&](const SeenRequest&) { return Slowly(body); });
  Download d = Queue(srv.URL("/Film.2019.mkv"), movies_, "Film.2019.mkv");
  ASSERT_TRUE(RunJob(d)) << lines_.str();
  ASSERT_EQ(rec_->declared.size(), 1u);
  const ArrivalNote& n = rec_->declared[0];
  EXPECT_EQ(n.download, d.id);
  EXPECT_EQ(n.part, movies_root_ + "/.quillmere/" + d.id.String() + ".part");
  EXPECT_EQ(n.name, "Film.2019.mkv");
  EXPECT_EQ(n.total, static_cast<int64_t>(9 * kMiB));
  // The declaration waits until 8 MiB are in, so the note cannot carry less.
  EXPECT_GE(n.done, static_cast<int64_t>(8 * kMiB));
  EXPECT_TRUE(rec_->progress.empty()) << "at most one report every 5 seconds";
  EXPECT_EQ(rec_->arrived, std::vector<std::string>{movies_root_ + "/Film (2019)/Film.2019.mkv"});
  EXPECT_EQ(rec_->withdrawn, 0);
  // The title has been handed over as arrived, so deleting the download afterwards must not take
  // it back from the catalogue.
  ASSERT_TRUE(svc_->Delete(ctx_, owner_, d.id));
  EXPECT_EQ(rec_->withdrawn, 0) << "a completed download withdraws nothing";
}

TEST_F(ArrivalsTest, DownloadsThatNeverArrive) {
  struct Case {
    std::string name;
    size_t size;
    std::string body_head;
  };
  // One reason per case: a film of exactly 8 MiB does not go past the threshold, music is not
  // declared at any size, and an MP4 with mdat before moov is large enough but cannot be played
  // from its beginning.
  std::vector<Case> cases = {
      {"Exact.2019.mkv", 8 * kMiB, ""},
      {"Song.flac", 9 * kMiB, ""},
      {"Late.2019.mp4", 9 * kMiB, Box("ftyp", 16) + Box("mdat", 8)},
  };
  for (const Case& c : cases) {
    std::string body = c.body_head + Bytes(c.size - c.body_head.size());
    if (!c.body_head.empty()) body.replace(0, c.body_head.size(), c.body_head);
    TestServer srv([&](const SeenRequest&) { return Reply{.body = body}; });
    Download d = Queue(srv.URL("/" + c.name), movies_, c.name);
    (void)RunJob(d);
    EXPECT_TRUE(rec_->declared.empty()) << c.name;
  }
}

TEST_F(ArrivalsTest, ARefusedDeclarationIsTriedOnceAPauseAndADeleteAreTold) {
  rec_->refuse = true;
  std::string body = Bytes(9 * kMiB);
  TestServer srv([&](const SeenRequest&) { return Slowly(body); });
  Download d = Queue(srv.URL("/Film.2019.mkv"), movies_, "Film.2019.mkv");
  // The refusal concerns the catalogue alone: the download itself must still succeed, and the
  // declaration is neither repeated nor logged twice as more bytes come in.
  ASSERT_TRUE(RunJob(d));
  EXPECT_EQ(rec_->declared.size(), 1u);
  size_t logged = 0;
  for (size_t at = 0; (at = lines_.str().find("download: declare arrival", at)) != std::string::npos; ++at) ++logged;
  EXPECT_EQ(logged, 1u);

  // This row is put straight into "downloading" with 42 bytes, with no transfer behind it, so the
  // report must come from Pause itself. Deleting it while unfinished gives the one withdrawal, the
  // completed film adding none.
  Download other = Add(owner_, movies_, "downloading");
  other.bytes_done = 42;
  ASSERT_TRUE(store_->Update(ctx_, other));
  ASSERT_TRUE(svc_->Pause(ctx_, owner_, other.id));
  ASSERT_EQ(rec_->progress.size(), 1u);
  EXPECT_EQ(rec_->progress[0], (std::pair<int64_t, bool>(42, true)));
  ASSERT_TRUE(svc_->Delete(ctx_, owner_, other.id));
  EXPECT_EQ(rec_->withdrawn, 1);
}

}  // namespace
}  // namespace quillmere::downloads
