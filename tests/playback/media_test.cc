// Playback tokens and the direct-play file: the token's checks, the session check of the
// media routes and OpenFile over the real store, with an injected clock.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <map>

#include "base/base64.h"
#include "base/files.h"
#include "playback/service.h"
#include "playback/sqlstore/fixture.h"
#include "platform/secretbox/secretbox.h"

namespace quillmere::playback {
namespace {

using sqlstore::PlaybackFixture;

std::shared_ptr<const Signer> TestSigner(uint8_t fill = 7) {
  std::vector<uint8_t> key(32, fill);
  auto box = secretbox::Box::New(key);
  return NewSigner(**box);
}

Time Sec(int64_t s) { return Time(std::chrono::seconds(s)); }

TEST(Signer, TokensAreCheckedWholly) {
  auto signer = TestSigner();
  id::ID session = id::New();
  std::string t = signer->Issue(session, Sec(1'800'000'000) + milliseconds(999));
  ASSERT_EQ(t.size(), 54u);
  // Deterministic: the same session and expiry give the same text, whatever the fraction.
  EXPECT_EQ(signer->Issue(session, Sec(1'800'000'000)), t);
  // Accepted through its expiry second, refused from the next one.
  EXPECT_EQ(signer->Verify(t, Sec(1'800'000'000) + milliseconds(999)).value(), session);
  EXPECT_FALSE(signer->Verify(t, Sec(1'800'000'001)));
  // Another key refuses it.
  EXPECT_FALSE(TestSigner(8)->Verify(t, Sec(0)));

  auto flip = [&](size_t at) {
    std::string s = t;
    s[at] = s[at] == 'A' ? 'B' : 'A';
    return s;
  };
  struct Case {
    std::string name, token;
  };
  std::vector<Case> cases = {
      {"53 characters", t.substr(0, 53)},
      {"55 characters", t + "A"},
      {"padding", t + "=="},
      {"session byte", flip(3)},
      {"expiry byte", flip(24)},
      {"mac byte", flip(50)},
      {"last character", flip(53)},
      {"not base64url", t.substr(0, 10) + "+" + t.substr(11)},
      {"empty", ""},
  };
  for (const Case& c : cases) {
    auto v = signer->Verify(c.token, Sec(0));
    ASSERT_FALSE(v) << c.name;
    EXPECT_TRUE(Is(v.error(), kErrInvalidToken)) << c.name;
  }
  // A token whose spare bits are not zero decodes to the same bytes in a lax decoder: the
  // strict one refuses it.
  std::string spare = t;
  spare[53] = static_cast<char>(spare[53] + 1);
  EXPECT_FALSE(signer->Verify(spare, Sec(0)));
}

std::string Code(const quillmere::Error& e) {
  if (const CodedError* c = As<CodedError>(e)) return std::string(c->ErrorCode());
  return "plain: " + e.Message();
}

class MediaTest : public PlaybackFixture {
 protected:
  void SetUp() override {
    PlaybackFixture::SetUp();
    root_ = tmp_.Join("films");
    ASSERT_TRUE(MkdirAll(root_ + "/Amelie (2001)", 0755));
    Write(std::string(5000, 'x'));
    Exec(Sprintf("UPDATE library_sources SET root_path = '%s' WHERE id = %s", root_, Lit(kFilmsSrc)));
    Exec(Sprintf("UPDATE playback_sessions SET plan = json_set(plan, '$.delivery.container', 'mp4') WHERE id = %s",
                 Lit(kFilm)));
    now_ = At(20'000);
  }

  // A fresh database and folder for the next case of a table.
  void Reset() {
    store_.reset();
    TearDown();
    db_.reset();
    for (const char* f : {"quillmere.db", "quillmere.db-wal", "quillmere.db-shm"}) ::unlink(tmp_.Join(f).c_str());
    SetUp();
  }

  void Write(const std::string& data) {
    std::ofstream(root_ + "/Amelie (2001)/amelie.mkv", std::ios::binary) << data;
  }

  std::shared_ptr<Service> NewSvc(readahead::Manager ra = {}) {
    Options o;
    o.now = [this] { return now_.load(); };
    o.read_ahead = std::move(ra);
    return NewService(store_, nullptr, signer_, std::move(o));
  }

  std::string Token(int session) { return signer_->Issue(Id(session), now_.load() + hours(4)); }

  std::shared_ptr<const Signer> signer_ = TestSigner();
  std::string root_;
  std::atomic<Time> now_{};
};

TEST_F(MediaTest, OpensTheFileOfItsOwnSession) {
  auto svc = NewSvc();
  Result<MediaFile> f = svc->OpenFile(ctx_, Token(kFilm));
  ASSERT_TRUE(f) << f.error().Message();
  EXPECT_EQ(f->size, 5000);
  EXPECT_EQ(f->content_type, "video/mp4");
  EXPECT_EQ(f->body, nullptr);  // no read-ahead: the descriptor is sent as it is
  char buf[4] = {};
  EXPECT_EQ(::pread(f->file->Fd(), buf, 4, 0), 4);
  struct stat st {};
  ::stat((root_ + "/Amelie (2001)/amelie.mkv").c_str(), &st);
  int64_t mtime = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
  EXPECT_EQ(f->etag, Sprintf("\"%012x-%x-%x\"", kAmelieFile, 5000, mtime));
  EXPECT_EQ(f->mod_time, FromUnixMilli(mtime));
  // The open counted as activity.
  EXPECT_EQ(One(Sprintf("SELECT last_activity_at - %d FROM playback_sessions WHERE id = %s", kT0, Lit(kFilm))),
            "20000");

  // The entity tag follows the size and the time, and is the same for another token.
  now_ = At(21'000);
  EXPECT_EQ(svc->OpenFile(ctx_, Token(kFilm))->etag, f->etag);
  Write(std::string(5001, 'x'));
  std::string bigger = svc->OpenFile(ctx_, Token(kFilm))->etag;
  EXPECT_NE(bigger, f->etag);
  struct timespec times[2] = {{0, UTIME_OMIT}, {st.st_mtim.tv_sec + 10, 0}};
  ::utimensat(AT_FDCWD, (root_ + "/Amelie (2001)/amelie.mkv").c_str(), times, 0);
  EXPECT_NE(svc->OpenFile(ctx_, Token(kFilm))->etag, bigger);
}

TEST_F(MediaTest, RefusalsOfTheSessionCheck) {
  struct Case {
    std::string name;
    std::function<void()> change;
    std::function<std::string()> token;
    std::string code;
  };
  std::vector<Case> cases = {
      {"unknown session", [] {}, [&] { return Token(999); }, "forbidden"},
      {"forged token", [] {}, [&] { return TestSigner(9)->Issue(Id(kFilm), now_.load() + hours(1)); }, "forbidden"},
      {"expired token", [] {}, [&] { return signer_->Issue(Id(kFilm), now_.load() - seconds(1)); }, "forbidden"},
      {"idle 5 min + 1 ms", [&] { now_ = At(300'001); }, [&] { return Token(kFilm); }, "session_ended"},
      {"ended", [&] { Exec(Sprintf("UPDATE playback_sessions SET ended_at = 5, state = 'stopped' WHERE id = %s", Lit(kFilm))); },
       [&] { return Token(kFilm); }, "session_ended"},
      {"account disabled", [&] { Exec(Sprintf("UPDATE accounts SET state = 'disabled' WHERE id = %s", Lit(kAnna))); },
       [&] { return Token(kFilm); }, "session_ended"},
      {"device revoked",
       [&] { Exec(Sprintf("UPDATE account_sessions SET state = 'revoked' WHERE id = %s", Lit(kTVSignIn))); },
       [&] { return Token(kFilm); }, "session_ended"},
      {"source offline",
       [&] { Exec(Sprintf("UPDATE library_sources SET state = 'unavailable' WHERE id = %s", Lit(kFilmsSrc))); },
       [&] { return Token(kFilm); }, "storage_offline"},
      {"file missing", [&] { Exec(Sprintf("UPDATE media_files SET presence = 'missing' WHERE id = %s", Lit(kAmelieFile))); },
       [&] { return Token(kFilm); }, "media_unavailable"},
      {"file gone from the disk", [&] { ::unlink((root_ + "/Amelie (2001)/amelie.mkv").c_str()); },
       [&] { return Token(kFilm); }, "media_unavailable"},
      {"root gone", [&] { Exec(Sprintf("UPDATE library_sources SET root_path = '/nonexistent/x' WHERE id = %s", Lit(kFilmsSrc))); },
       [&] { return Token(kFilm); }, "storage_offline"},
      {"not direct play", [] {}, [&] { return Token(kConvert); }, "media_unavailable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reset();
    c.change();
    std::string before = One(Sprintf("SELECT last_activity_at FROM playback_sessions WHERE id = %s", Lit(kFilm)));
    Result<MediaFile> f = NewSvc()->OpenFile(ctx_, c.token());
    ASSERT_FALSE(f);
    EXPECT_EQ(Code(f.error()), c.code) << f.error().Message();
    if (c.code == "forbidden") {
      EXPECT_EQ(f.error().Message(), "invalid or expired playback token");
    }
    // Nothing is written on a refusal.
    EXPECT_EQ(One(Sprintf("SELECT last_activity_at FROM playback_sessions WHERE id = %s", Lit(kFilm))), before);
  }
}

// Every range request of one session reads through the same read-ahead follower.
TEST_F(MediaTest, RangeReadsOfOneSessionShareOneFollower) {
  readahead::Options o;
  o.slow = [](const std::string&) { return true; };
  readahead::Manager ra = readahead::New(std::move(o));
  auto svc = NewSvc(ra);
  std::vector<MediaFile> open;
  for (int i = 0; i < 3; ++i) {
    Result<MediaFile> f = svc->OpenFile(ctx_, Token(kFilm));
    ASSERT_TRUE(f) << f.error().Message();
    ASSERT_NE(f->body, nullptr);
    char buf[100];
    ASSERT_TRUE(f->body->Seek(i * 1000, SEEK_SET));
    EXPECT_EQ(f->body->Read(buf, sizeof buf).value(), 100u);
    open.push_back(std::move(*f));
  }
  EXPECT_EQ(readahead::Inspect::Of(ra).tracked, 1);
  open.clear();
  ra.Close();
}

// A runner that serves what the test put in its map and records its starts.
class FakeRunner final : public Runner {
 public:
  std::vector<id::ID> Active() override { return {}; }
  bool CanEncodeVideo() override { return true; }
  std::optional<std::string> File(const id::ID&, std::string_view name) override {
    auto it = files.find(std::string(name));
    if (it == files.end()) return std::nullopt;
    return it->second;
  }
  transcoding::Hardware Hardware() override { return {}; }
  std::optional<transcoding::Info> Info(const id::ID&) override { return info; }
  Status Start(const Context&, const id::ID& s, const transcoding::Spec& spec) override {
    starts.push_back({s, spec});
    if (fail) return Fail(fail);
    return Ok();
  }
  void Stop(const id::ID& s) override { stops.push_back(s); }
  std::map<std::string, std::string> files;
  std::optional<transcoding::Info> info;
  std::vector<std::pair<id::ID, transcoding::Spec>> starts;
  std::vector<id::ID> stops;
  quillmere::Error fail;
};

class FakeReader final : public SubtitleReader {
 public:
  quillmere::Result<transcoding::SubtitleData> Read(const Context&, const transcoding::SubtitleSource& src) override {
    asked.push_back(src);
    return transcoding::SubtitleData{"WEBVTT\n\n00:00:05.000 --> 00:00:12.000\nembedded\n\n", false};
  }
  std::vector<transcoding::SubtitleSource> asked;
};

class ConvertedTest : public MediaTest {
 protected:
  void SetUp() override {
    MediaTest::SetUp();
    // Bruno's conversion of Amélie with an embedded text track 3 and a sidecar track 7.
    Plan plan;
    plan.mode = std::string(kTranscode);
    plan.delivery.protocol = "hls_fmp4";
    plan.text_subtitles = {TextSubtitle{.stream = 3, .codec = "subrip"},
                           TextSubtitle{.stream = 5, .codec = "ass"},
                           TextSubtitle{.stream = 7, .codec = "srt", .external = "Amelie (2001)/amelie.fr.srt"}};
    Exec(Sprintf("UPDATE playback_sessions SET plan = ?1 WHERE id = %s", Lit(kConvert)), {MarshalPlan(plan)});
    std::ofstream(root_ + "/Amelie (2001)/amelie.fr.srt", std::ios::binary)
        << "1\n00:00:05,000 --> 00:00:12,000\nL\xE0 o\xF9 \x80\n\n2\n00:00:01,000 --> 00:00:02,000\nt\xF4t\n";
  }
  std::shared_ptr<Service> Converting() {
    Options o;
    o.now = [this] { return now_.load(); };
    o.runner = runner_;
    o.subtitles = reader_;
    return NewService(store_, nullptr, signer_, std::move(o));
  }
  std::shared_ptr<FakeRunner> runner_ = std::make_shared<FakeRunner>();
  std::shared_ptr<FakeReader> reader_ = std::make_shared<FakeReader>();
};

TEST_F(ConvertedTest, OutputsOfTheConversion) {
  runner_->files = {{"index.m3u8", "/t/index.m3u8"}, {"init.mp4", "/t/init.mp4"}, {"seg000001.m4s", "/t/s1"}};
  auto svc = Converting();
  Result<HLSOutput> list = svc->OpenHLS(ctx_, Token(kConvert), "index.m3u8");
  ASSERT_TRUE(list) << list.error().Message();
  EXPECT_EQ(list->content_type, "application/vnd.apple.mpegurl");
  EXPECT_EQ(list->path, "/t/index.m3u8");
  EXPECT_EQ(svc->OpenHLS(ctx_, Token(kConvert), "seg000001.m4s")->content_type, "video/mp4");
  EXPECT_EQ(svc->OpenHLS(ctx_, Token(kConvert), "init.mp4")->content_type, "video/mp4");
  Result<HLSOutput> missing = svc->OpenHLS(ctx_, Token(kConvert), "seg000002.m4s");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "no such output");
  // Without a conversion runner every HLS address is refused like a bad token.
  EXPECT_EQ(Code(NewSvc()->OpenHLS(ctx_, Token(kConvert), "index.m3u8").error()), "forbidden");
}

TEST_F(ConvertedTest, SubtitleTracks) {
  auto svc = Converting();
  // A sidecar in Windows-1252, converted and moved back by the offset.
  Result<SubtitleOutput> side = svc->OpenSubtitle(ctx_, Token(kConvert), "s7.vtt", 10000);
  ASSERT_TRUE(side) << side.error().Message();
  EXPECT_TRUE(side->complete);
  EXPECT_EQ(side->body, "WEBVTT\n\n00:00:00.000 --> 00:00:02.000\nLà où €\n\n");
  // An embedded track: the reader is asked for it with the file's other embedded tracks.
  Result<SubtitleOutput> emb = svc->OpenSubtitle(ctx_, Token(kConvert), "s03.vtt", 0);
  ASSERT_TRUE(emb) << emb.error().Message();
  EXPECT_FALSE(emb->complete);
  ASSERT_EQ(reader_->asked.size(), 1u);
  EXPECT_EQ(reader_->asked[0].stream, 3);
  EXPECT_EQ(reader_->asked[0].others, std::vector<int>{5});
  EXPECT_EQ(reader_->asked[0].file_id, Id(kAmelieFile));
  for (const char* bad : {"S1.vtt", "s1.srt", "s1234567.vtt", "s9.vtt", "s3.vtt\n", "../s3.vtt", "s.vtt"}) {
    Result<SubtitleOutput> r = svc->OpenSubtitle(ctx_, Token(kConvert), bad, 0);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().Message(), "no such subtitle track") << bad;
  }
  // Without a subtitle reader an embedded track is not served; a sidecar still is.
  Options o;
  o.now = [this] { return now_.load(); };
  auto plain = NewService(store_, nullptr, signer_, std::move(o));
  EXPECT_EQ(Code(plain->OpenSubtitle(ctx_, Token(kConvert), "s3.vtt", 0).error()), "not_found");
  EXPECT_TRUE(plain->OpenSubtitle(ctx_, Token(kConvert), "s7.vtt", 0));
}

TEST_F(ConvertedTest, SidecarsOfSixteenMiBAtMost) {
  std::string path = root_ + "/Amelie (2001)/amelie.fr.srt";
  std::string body = "1\n00:00:01,000 --> 00:00:02,000\nA\n\n";
  body.resize(16777216, ' ');
  std::ofstream(path, std::ios::binary) << body;
  EXPECT_TRUE(ReadSidecar(root_, "Amelie (2001)/amelie.fr.srt"));
  std::ofstream(path, std::ios::binary | std::ios::app) << " ";
  EXPECT_FALSE(ReadSidecar(root_, "Amelie (2001)/amelie.fr.srt"));
  // A saved subtitle names its own root; no reference leaves its root.
  std::string saved = tmp_.Join("saved");
  ASSERT_TRUE(MkdirAll(saved, 0700));
  std::ofstream(saved + "/1.fre.srt") << "x";
  EXPECT_EQ(ReadSidecar(root_, std::string("\0", 1) + saved + std::string("\0", 1) + "1.fre.srt").value(), "x");
  EXPECT_FALSE(ReadSidecar(root_, "../saved/1.fre.srt"));
}

TEST_F(ConvertedTest, Seeks) {
  auto svc = Converting();
  identity::Principal bruno{.account_id = Id(kBruno)};
  identity::Principal anna{.account_id = Id(kAnna), .device_id = Id(kTV)};
  Result<View> v = svc->Seek(ctx_, bruno, Id(kConvert), 90000);
  ASSERT_TRUE(v) << v.error().Message();
  ASSERT_EQ(runner_->starts.size(), 1u);
  EXPECT_EQ(runner_->starts[0].second.seek, seconds(90));
  EXPECT_EQ(runner_->starts[0].second.rel_path, "Amelie (2001)/amelie.mkv");
  EXPECT_EQ(v->position_ms, 90000);
  EXPECT_TRUE(v->url.ends_with("/hls/index.m3u8"));
  EXPECT_EQ(v->renew_after_ms, 10800000);
  struct Case {
    std::string name;
    const identity::Principal& who;
    int session;
    int64_t pos;
    std::string message;
  };
  for (const Case& c : std::vector<Case>{
           {"direct play", anna, kFilm, 0, "this session plays the file directly: the player seeks by itself"},
           {"another account", anna, kConvert, 0, "playback session not found"},
           {"past the duration", bruno, kConvert, 7'200'001, "invalid position or progress update"},
           {"negative", bruno, kConvert, -1, "invalid position or progress update"},
       }) {
    Result<View> r = svc->Seek(ctx_, c.who, Id(c.session), c.pos);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().Message(), c.message) << c.name;
  }
  now_ = At(400'000);
  EXPECT_EQ(Code(svc->Seek(ctx_, bruno, Id(kConvert), 0).error()), "session_ended");
  EXPECT_EQ(runner_->starts.size(), 1u);
}

}  // namespace
}  // namespace quillmere::playback
