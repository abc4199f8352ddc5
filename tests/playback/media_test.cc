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
#include "catalog/errors.h"
#include "catalog/playable.h"
#include "events/bus.h"
#include "playback/service.h"
#include "playback/sqlstore/fixture.h"
#include "platform/secretbox/secretbox.h"

namespace quillmere::playback {
namespace {

using sqlstore::PlaybackFixture;

// Builds a signer from a 32-byte key made of one repeated byte. Two calls with the same fill make
// signers that accept each other's tokens, and a different fill stands for a foreign key. The
// tests below use 7 as the service's own key and 8 or 9 as the foreign one.
std::shared_ptr<const Signer> TestSigner(uint8_t fill = 7) {
  std::vector<uint8_t> key(32, fill);
  auto box = secretbox::Box::New(key);
  return NewSigner(**box);
}

Time Sec(int64_t s) { return Time(std::chrono::seconds(s)); }

TEST(Signer, TokensAreCheckedWholly) {
  auto signer = TestSigner();
  id::ID session = id::New();
  // The expiry carries a fraction of 999 ms on purpose. The checks below show that only the whole
  // second goes into the token, so the token made without the fraction must be the same text.
  std::string t = signer->Issue(session, Sec(1'800'000'000) + milliseconds(999));
  // 54 base64url characters hold 324 bits: 40 whole bytes (320 bits) and 4 spare bits in the last
  // character. The positions used further down rest on this length.
  ASSERT_EQ(t.size(), 54u);
  // Deterministic: the same session and expiry give the same text, whatever the fraction.
  EXPECT_EQ(signer->Issue(session, Sec(1'800'000'000)), t);
  // Accepted through its expiry second, refused from the next one.
  EXPECT_EQ(signer->Verify(t, Sec(1'800'000'000) + milliseconds(999)).value(), session);
  EXPECT_FALSE(signer->Verify(t, Sec(1'800'000'001)));
  // Another key refuses it.
  EXPECT_FALSE(TestSigner(8)->Verify(t, Sec(0)));

  // Returns the token with one character replaced by a different one that is still in the
  // alphabet. An 'A' becomes 'B' and anything else becomes 'A', so the result never equals the
  // original and, before the last position, still decodes.
  auto flip = [&](size_t at) {
    std::string s = t;
    s[at] = s[at] == 'A' ? 'B' : 'A';
    return s;
  };
  struct Case {
    std::string name, token;
  };
  // Each case breaks one thing. Character 24 holds bits 144 to 149 and so falls in byte 18, within
  // the expiry. The case with '+' keeps the length at 54 and uses a character of plain base64 that
  // base64url lacks.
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
  // Verification runs at second 0, long before the expiry, so that no case can be refused for its
  // age. The error must be kErrInvalidToken whichever check failed.
  for (const Case& c : cases) {
    auto v = signer->Verify(c.token, Sec(0));
    ASSERT_FALSE(v) << c.name;
    EXPECT_TRUE(Is(v.error(), kErrInvalidToken)) << c.name;
  }
  // A token whose spare bits are not zero decodes to the same bytes in a lax decoder: the
  // strict one refuses it.
  std::string spare = t;
  // The last character holds 2 bits of data and 4 spare ones, so a well-formed token ends in A, Q,
  // g or w. Adding one gives B, R, h or x, which are still in the alphabet, and changes only the
  // lowest spare bit.
  spare[53] = static_cast<char>(spare[53] + 1);
  EXPECT_FALSE(signer->Verify(spare, Sec(0)));
}

// Two lowercase hex digits per byte, ready to be put inside an SQL blob literal x'...'. It is
// needed for sessions created during a test, whose random ids have no fixture number for Lit().
std::string HexOf(const id::ID& id) {
  std::string out;
  for (uint8_t b : id.Raw()) out += Sprintf("%02x", b);
  return out;
}

// Gives the error code where the error carries one. For other errors the "plain: " prefix keeps
// the text from matching an expected code by chance, and the failed comparison then prints the
// message.
std::string Code(const quillmere::Error& e) {
  if (const CodedError* c = As<CodedError>(e)) return std::string(c->ErrorCode());
  return "plain: " + e.Message();
}

// Joins the fixture's database to a real file on disk. The rows of the film session and of its
// source are adjusted so that OpenFile finds the file under a temporary root.
class MediaTest : public PlaybackFixture {
 protected:
  // The base goes first because the statements below need its database and its rows. The folder
  // must exist before Write, as an output stream creates a file but no directories.
  void SetUp() override {
    PlaybackFixture::SetUp();
    root_ = tmp_.Join("films");
    ASSERT_TRUE(MkdirAll(root_ + "/Amelie (2001)", 0755));
    Write(std::string(5000, 'x'));
    Exec(Sprintf("UPDATE library_sources SET root_path = '%s' WHERE id = %s", root_, Lit(kFilmsSrc)));
    // The plan says mp4 while the file on disk is named .mkv. The content type expected later,
    // video/mp4, can therefore come only from the plan and not from the file name.
    Exec(Sprintf("UPDATE playback_sessions SET plan = json_set(plan, '$.delivery.container', 'mp4') WHERE id = %s",
                 Lit(kFilm)));
    // At() counts milliseconds from kT0, so each test starts 20 seconds after the fixture's base
    // time. A session last active at kT0 is then well inside the 5 minutes after which it counts
    // as idle.
    now_ = At(20'000);
  }

  // A fresh database and folder for the next case of a table.
  void Reset() {
    // The order matters: the store and the database are let go before their files are removed, and
    // SetUp then builds on an empty place. The -wal and -shm files must go too, since a log left
    // behind belongs to the old database. TearDown and SetUp are called as a pair, so the
    // framework's own TearDown at the end still has one SetUp to undo.
    store_.reset();
    TearDown();
    db_.reset();
    for (const char* f : {"quillmere.db", "quillmere.db-wal", "quillmere.db-shm"}) ::unlink(tmp_.Join(f).c_str());
    SetUp();
  }

  // Replaces the whole content of the file. The stream is a temporary, so it is flushed and closed
  // at the end of the statement and a following stat or open sees the new size.
  void Write(const std::string& data) {
    std::ofstream(root_ + "/Amelie (2001)/amelie.mkv", std::ios::binary) << data;
  }

  // Makes a service without a catalogue lookup, a runner or a subtitle reader, which is enough for
  // opening files by token. The clock reads now_ at each call, so a test moves time by assigning
  // it. The lambda holds a pointer to the fixture, so the service must not outlive the test.
  std::shared_ptr<Service> NewSvc(readahead::Manager ra = {}) {
    Options o;
    o.now = [this] { return now_.load(); };
    o.read_ahead = std::move(ra);
    return NewService(store_, nullptr, signer_, std::move(o));
  }

  // The expiry is counted from the test clock at the moment of the call. A test that moves the
  // clock first and then asks for a token gets one that is still valid, so that a refusal comes
  // from the session and not from the token.
  std::string Token(int session) { return signer_->Issue(Id(session), now_.load() + hours(4)); }

  std::shared_ptr<const Signer> signer_ = TestSigner();
  std::string root_;
  // Atomic, so that a test may set the time while the service reads it on another thread.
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
  // Whole milliseconds, with the nanoseconds cut off and not rounded. The service must cut the
  // same way, or the entity tag and the modification time below would differ by one.
  int64_t mtime = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
  // The tag is built from the file's id in twelve hex digits, the size and the modification time
  // in milliseconds. The size of 5000 appears as 1388. Neither the session nor the token has a
  // part in it.
  EXPECT_EQ(f->etag, Sprintf("\"%012x-%x-%x\"", kAmelieFile, 5000, mtime));
  EXPECT_EQ(f->mod_time, FromUnixMilli(mtime));
  // The open counted as activity.
  EXPECT_EQ(One(Sprintf("SELECT last_activity_at - %d FROM playback_sessions WHERE id = %s", kT0, Lit(kFilm))),
            "20000");

  // The entity tag follows the size and the time, and is the same for another token.
  now_ = At(21'000);
  // The clock moved by a second, so this token has another expiry and another text. An equal tag
  // shows that a player may renew its address and keep what it has cached.
  EXPECT_EQ(svc->OpenFile(ctx_, Token(kFilm))->etag, f->etag);
  Write(std::string(5001, 'x'));
  std::string bigger = svc->OpenFile(ctx_, Token(kFilm))->etag;
  EXPECT_NE(bigger, f->etag);
  // The access time is left as it is and the modification time is set 10 seconds after the first
  // one. The size stays at 5001, so only the time part of the tag can make the difference, and the
  // test need not wait for the disk's clock.
  struct timespec times[2] = {{0, UTIME_OMIT}, {st.st_mtim.tv_sec + 10, 0}};
  ::utimensat(AT_FDCWD, (root_ + "/Amelie (2001)/amelie.mkv").c_str(), times, 0);
  EXPECT_NE(svc->OpenFile(ctx_, Token(kFilm))->etag, bigger);
}

// Goes through the refusals of OpenFile one by one: the token, the session with its account and
// device, the source, the file and the kind of plan. Each case starts from a fresh database,
// because most of them damage a row or the file.
TEST_F(MediaTest, RefusalsOfTheSessionCheck) {
  struct Case {
    std::string name;
    // The change and the token are functions and not values because they must run after Reset. An
    // UPDATE made while the table is built would be lost with the old database, and a token made
    // then would not see a clock moved by the change.
    std::function<void()> change;
    std::function<std::string()> token;
    std::string code;
  };
  // The expired token ends one second before the clock, just past the second through which a token
  // is still accepted. The idle case is 300,001 ms after the last activity at kT0, one millisecond
  // more than the 5 minutes allowed.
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
    // Read after the change and before the open, so that the comparison at the end covers the
    // refused open alone.
    std::string before = One(Sprintf("SELECT last_activity_at FROM playback_sessions WHERE id = %s", Lit(kFilm)));
    Result<MediaFile> f = NewSvc()->OpenFile(ctx_, c.token());
    ASSERT_FALSE(f);
    EXPECT_EQ(Code(f.error()), c.code) << f.error().Message();
    // An unknown session, a forged token and an expired one must give the same code and the same
    // text. The caller cannot learn from the reply which of the three it was.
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
  // Counts every path as slow, so that read-ahead applies to the temporary file although it lies
  // on a local disk. Without it the body might be null, as it is in the test without a manager.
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
    // The three files stay open together, and this gives the count below its meaning. Had each
    // been closed before the next was opened, one tracked follower would prove nothing about
    // sharing.
    open.push_back(std::move(*f));
  }
  EXPECT_EQ(readahead::Inspect::Of(ra).tracked, 1);
  // The files are released before the manager is closed, so that no reader is still attached to a
  // follower when the manager shuts down.
  open.clear();
  ra.Close();
}

// A runner that serves what the test put in its map and records its starts.
class FakeRunner final : public Runner {
 public:
  std::vector<id::ID> Active() override { return active; }
  bool CanEncodeVideo() override { return true; }
  // The session id is ignored: any session gets what the map holds under the name. A name not in
  // the map gives nullopt, which the service turns into "no such output".
  std::optional<std::string> File(const id::ID&, std::string_view name) override {
    auto it = files.find(std::string(name));
    if (it == files.end()) return std::nullopt;
    return it->second;
  }
  transcoding::Hardware Hardware() override { return {}; }
  std::optional<transcoding::Info> Info(const id::ID&) override { return info; }
  // The start is recorded before the failure is looked at, so a refused start shows in the list as
  // well. An empty fail means success.
  Status Start(const Context&, const id::ID& s, const transcoding::Spec& spec) override {
    starts.push_back({s, spec});
    if (fail) return Fail(fail);
    return Ok();
  }
  void Stop(const id::ID& s) override { stops.push_back(s); }
  std::map<std::string, std::string> files;
  // What the runner claims to be converting. ExpireIdle compares this list with the store and
  // calls Stop for what should no longer run.
  std::vector<id::ID> active;
  std::optional<transcoding::Info> info;
  std::vector<std::pair<id::ID, transcoding::Spec>> starts;
  std::vector<id::ID> stops;
  quillmere::Error fail;
};

class FakeReader final : public SubtitleReader {
 public:
  quillmere::Result<transcoding::SubtitleData> Read(const Context&, const transcoding::SubtitleSource& src) override {
    asked.push_back(src);
    // The false marks the track as not complete yet, as while a conversion is still going on. The
    // service must pass this on, which the subtitle test checks through its own complete field.
    return transcoding::SubtitleData{"WEBVTT\n\n00:00:05.000 --> 00:00:12.000\nembedded\n\n", false};
  }
  std::vector<transcoding::SubtitleSource> asked;
};

class ConvertedTest : public MediaTest {
 protected:
  // Replaces the whole plan of Bruno's session, so it must run after the base has filled the
  // database. The plan is bound as a parameter, and the quotes in its JSON need no escaping.
  void SetUp() override {
    MediaTest::SetUp();
    // Bruno's conversion of Amélie with an embedded text track 3 and a sidecar track 7.
    Plan plan;
    plan.mode = std::string(kTranscode);
    plan.delivery.protocol = "hls_fmp4";
    // Tracks 3 and 5 have no external path and so are embedded in the film, while 7 names a file
    // relative to the source root. This decides whether the subtitle reader is asked or the
    // sidecar is read from disk.
    plan.text_subtitles = {TextSubtitle{.stream = 3, .codec = "subrip"},
                           TextSubtitle{.stream = 5, .codec = "ass"},
                           TextSubtitle{.stream = 7, .codec = "srt", .external = "Amelie (2001)/amelie.fr.srt"}};
    Exec(Sprintf("UPDATE playback_sessions SET plan = ?1 WHERE id = %s", Lit(kConvert)), {MarshalPlan(plan)});
    // The text is deliberately not UTF-8: in Windows-1252 the bytes E0, F9 and 80 are à, ù and €.
    // The second cue ends at 2 seconds, before the offset of 10 seconds used by the test, so that
    // it has to disappear.
    std::ofstream(root_ + "/Amelie (2001)/amelie.fr.srt", std::ios::binary)
        << "1\n00:00:05,000 --> 00:00:12,000\nL\xE0 o\xF9 \x80\n\n2\n00:00:01,000 --> 00:00:02,000\nt\xF4t\n";
  }
  // A service that can convert and read subtitles through the two fakes. They are shared with the
  // fixture, so a test can fill them beforehand and look afterwards at what they were asked.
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
  // The paths do not exist on disk. OpenHLS hands on the path that the runner names, so the test
  // needs no real output.
  runner_->files = {{"index.m3u8", "/t/index.m3u8"}, {"init.mp4", "/t/init.mp4"}, {"seg000001.m4s", "/t/s1"}};
  auto svc = Converting();
  Result<HLSOutput> list = svc->OpenHLS(ctx_, Token(kConvert), "index.m3u8");
  ASSERT_TRUE(list) << list.error().Message();
  EXPECT_EQ(list->content_type, "application/vnd.apple.mpegurl");
  EXPECT_EQ(list->path, "/t/index.m3u8");
  EXPECT_EQ(svc->OpenHLS(ctx_, Token(kConvert), "seg000001.m4s")->content_type, "video/mp4");
  EXPECT_EQ(svc->OpenHLS(ctx_, Token(kConvert), "init.mp4")->content_type, "video/mp4");
  // The name has the right form but is not in the runner's map. The refusal comes from the runner
  // having no such file, and its message differs from that of a bad token.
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
  // With an offset of 10 seconds the first cue, 5 to 12 seconds, becomes -5 to 2 and is cut to
  // start at 0. The second, 1 to 2 seconds, would end at -8 and is left out. The accented letters
  // and the euro sign come out as UTF-8.
  EXPECT_EQ(side->body, "WEBVTT\n\n00:00:00.000 --> 00:00:02.000\nLà où €\n\n");
  // An embedded track: the reader is asked for it with the file's other embedded tracks.
  Result<SubtitleOutput> emb = svc->OpenSubtitle(ctx_, Token(kConvert), "s03.vtt", 0);
  ASSERT_TRUE(emb) << emb.error().Message();
  EXPECT_FALSE(emb->complete);
  ASSERT_EQ(reader_->asked.size(), 1u);
  EXPECT_EQ(reader_->asked[0].stream, 3);
  // Only track 5 is listed beside track 3. Track 7 is a sidecar, so there is nothing of it to
  // extract from the film file.
  EXPECT_EQ(reader_->asked[0].others, std::vector<int>{5});
  EXPECT_EQ(reader_->asked[0].file_id, Id(kAmelieFile));
  // The names must match in full. "s3.vtt" with a line feed and "../s3.vtt" both contain the name
  // of a track that exists, so only their form can refuse them. "s9.vtt" is well formed, but the
  // plan has no track 9.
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
  // Pads the text with spaces to exactly 16 MiB, 16 x 1024 x 1024 = 16,777,216 bytes, the largest
  // size still read. The single byte appended next takes it over the limit.
  body.resize(16777216, ' ');
  std::ofstream(path, std::ios::binary) << body;
  EXPECT_TRUE(ReadSidecar(root_, "Amelie (2001)/amelie.fr.srt"));
  std::ofstream(path, std::ios::binary | std::ios::app) << " ";
  EXPECT_FALSE(ReadSidecar(root_, "Amelie (2001)/amelie.fr.srt"));
  // A saved subtitle names its own root; no reference leaves its root.
  std::string saved = tmp_.Join("saved");
  ASSERT_TRUE(MkdirAll(saved, 0700));
  std::ofstream(saved + "/1.fre.srt") << "x";
  // This form of reference is a NUL, the root, a NUL and then the path below that root; the root
  // passed as first argument is not used. The explicit length of 1 is needed, since a string built
  // from "\0" alone would be empty.
  EXPECT_EQ(ReadSidecar(root_, std::string("\0", 1) + saved + std::string("\0", 1) + "1.fre.srt").value(), "x");
  // From the films folder this path leads to the file just read, so the file does exist. The
  // refusal is due to the step out of the root and not to a missing file.
  EXPECT_FALSE(ReadSidecar(root_, "../saved/1.fre.srt"));
}

TEST_F(ConvertedTest, Seeks) {
  auto svc = Converting();
  identity::Principal bruno{.account_id = Id(kBruno)};
  identity::Principal anna{.account_id = Id(kAnna), .device_id = Id(kTV)};
  Result<View> v = svc->Seek(ctx_, bruno, Id(kConvert), 90000);
  ASSERT_TRUE(v) << v.error().Message();
  ASSERT_EQ(runner_->starts.size(), 1u);
  // The position of 90,000 ms reaches the runner as 90 seconds: a seek in a converted session
  // starts the conversion again from there.
  EXPECT_EQ(runner_->starts[0].second.seek, seconds(90));
  EXPECT_EQ(runner_->starts[0].second.rel_path, "Amelie (2001)/amelie.mkv");
  EXPECT_EQ(v->position_ms, 90000);
  EXPECT_TRUE(v->url.ends_with("/hls/index.m3u8"));
  // 10,800,000 ms are 3 hours. A token lasts 4 hours, so the player is told to renew an hour
  // before its address stops working.
  EXPECT_EQ(v->renew_after_ms, 10800000);
  struct Case {
    std::string name;
    // Only a reference is kept, so the principals must outlive the table. Both are locals declared
    // above it.
    const identity::Principal& who;
    int session;
    int64_t pos;
    std::string message;
  };
  // Another account's session gives the same answer as one that does not exist. The film lasts
  // 7,200,000 ms, so 7,200,001 is the first position refused at the upper end.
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
  // The clock jumps 380 seconds past the successful seek. That is more than the 5 idle minutes
  // even if the seek counted as activity.
  now_ = At(400'000);
  EXPECT_EQ(Code(svc->Seek(ctx_, bruno, Id(kConvert), 0).error()), "session_ended");
  // Still the one start from the beginning: none of the refused seeks got as far as the runner.
  EXPECT_EQ(runner_->starts.size(), 1u);
}

// Starts, reads and stops over the catalogue's playable file (a fake lookup).
class StartTest : public ConvertedTest {
 protected:
  // With its defaults the film is one that the web-chromium profile plays directly. Called with
  // "matroska" and "hevc" it needs a conversion, and the tests use this to choose between the two
  // modes.
  catalog::Playable Film(std::string container = "mp4", std::string video = "h264") {
    catalog::Playable pl;
    pl.item_id = Id(kAmelie);
    pl.version_id = Id(kAmelieVer);
    pl.file_id = Id(kAmelieFile);
    pl.source_root = root_;
    pl.rel_path = "Amelie (2001)/amelie.mkv";
    pl.container = std::move(container);
    pl.duration = hours(2);
    pl.bit_rate = 5000000;
    pl.streams = {
        Stream{.index = 0, .kind = "video", .codec = std::move(video), .profile = "High", .level = 40, .width = 1920,
               .height = 1080, .frame_rate = "24/1", .bit_depth = 8, .pix_fmt = "yuv420p", .hdr = "none",
               .is_default = true},
        Stream{.index = 1, .kind = "audio", .codec = "aac", .channels = 2, .sample_rate = 48000, .is_default = true}};
    return pl;
  }
  // Without the runner no conversion is possible, so a film that needs one is blocked. With it the
  // same film starts as a transcode.
  std::shared_ptr<Service> Svc(bool with_runner = false) {
    Options o;
    o.now = [this] { return now_.load(); };
    o.allow_experimental = true;
    o.events = bus_;
    if (with_runner) {
      o.runner = runner_;
      o.subtitles = reader_;
    }
    return NewService(
        store_,
        [this](const Context&, const identity::Principal&, const id::ID&, const std::optional<id::ID>&)
            -> quillmere::Result<catalog::Playable> {
          // The lookup reads media_err_ and playable_ afresh at each call. A test can therefore
          // change the film or make the catalogue fail between two calls on the same service.
          if (media_err_) return Fail(media_err_);
          return playable_;
        },
        signer_, std::move(o));
  }
  Request Req(int64_t start = 0) {
    return Request{.item_id = Id(kAmelie), .start_position_ms = start, .client = {.profile = "web-chromium"}};
  }
  // Counts the fixture's rows as well, so it is of use only for comparing before and after.
  int64_t Sessions() { return std::stoll(One("SELECT count(*) FROM playback_sessions")); }

  catalog::Playable playable_ = Film();
  quillmere::Error media_err_;
  std::shared_ptr<events::Bus> bus_ = std::make_shared<events::Bus>();
  identity::Principal anna_{.account_id = Id(kAnna), .device_id = Id(kTV)};
};

TEST_F(StartTest, DirectPlayStartsAtAPositionInTheFile) {
  auto svc = Svc();
  struct Case {
    int64_t asked, duration_s, want;
  };
  // A position past the end is brought back to the duration, 9,000,000 to 7,200,000, and a
  // negative one to 0. Where the duration is unknown (0) the position cannot be checked, and
  // playback starts at 0. A position inside the film is kept.
  for (const Case& c : std::vector<Case>{{9'000'000, 7200, 7'200'000}, {-3000, 7200, 0}, {60000, 0, 0}, {60000, 7200, 60000}}) {
    playable_.duration = seconds(c.duration_s);
    Result<View> v = svc->Start(ctx_, anna_, Req(c.asked));
    ASSERT_TRUE(v) << v.error().Message();
    EXPECT_EQ(v->position_ms, c.want) << c.asked;
    EXPECT_EQ(v->mode, "direct_play");
    EXPECT_TRUE(v->url.ends_with("/file")) << v->url;
    EXPECT_EQ(v->token_expires_at, FromUnixMilli(kT0 + 20'000 + 4 * 3600 * 1000));
    EXPECT_EQ(v->renew_after_ms, 10800000);
    // The address opens the file of the new session, without anything else.
    std::string token = v->url.substr(std::string("/api/v1/media/s/").size(), 54);
    EXPECT_TRUE(svc->OpenFile(ctx_, token)) << c.asked;
  }
  // A file still arriving (converted as it grows), 10 minutes of it arrived: asked at 20
  // minutes it starts at 9.
  svc = Svc(true);
  playable_.duration = hours(2);
  // 100 parts of 1200 are a twelfth, and a twelfth of two hours is 10 minutes. One minute is held
  // back from that edge, so the furthest start is 9 minutes, or 540,000 ms.
  playable_.arrival = catalog::Arrival{.file_id = Id(kAmelieFile), .total = 1200, .done = 100};
  Result<View> v = svc->Start(ctx_, anna_, Req(1'200'000));
  ASSERT_TRUE(v) << v.error().Message();
  EXPECT_EQ(v->position_ms, 540000);
  ASSERT_FALSE(v->reasons.empty());
  EXPECT_EQ(v->reasons.back().code, "not_arrived_yet");
  EXPECT_EQ(v->reasons.back().params["reachable_ms"], 540000);
  // 5 minutes lie inside the part that has arrived, so the position is kept as asked.
  EXPECT_EQ(svc->Start(ctx_, anna_, Req(300'000))->position_ms, 300000);
}

TEST_F(StartTest, ABlockedPlanStoresNothing) {
  playable_ = Film("matroska", "hevc");
  int64_t before = Sessions();
  Result<View> v = Svc()->Start(ctx_, anna_, Req());
  ASSERT_FALSE(v);
  EXPECT_EQ(Code(v.error()), "transcoder_unavailable");
  EXPECT_EQ(v.error().Message(), "this file needs a conversion the server cannot do at the moment: see the plan reasons");
  // The error itself carries the plan, so that a caller can show the reasons although no session
  // exists to read them from.
  const NeedsEngine* ne = As<NeedsEngine>(v.error());
  ASSERT_NE(ne, nullptr);
  EXPECT_FALSE(ne->GetPlan().reasons.empty());
  EXPECT_EQ(Sessions(), before);
  // Tracks that the version does not have.
  playable_ = Film();
  Request r = Req();
  // The film has a single audio stream, index 1, and no subtitles. Naming a missing track must be
  // an error and not a silent fall back to the default one.
  r.audio_track_id = "a7";
  EXPECT_EQ(Svc()->Start(ctx_, anna_, r).error().Message(), "unknown audio or subtitle track for this version");
  r = Req();
  r.subtitle_track_id = "s1";
  EXPECT_EQ(Svc()->Start(ctx_, anna_, r).error().Message(), "unknown audio or subtitle track for this version");
}

TEST_F(StartTest, ReadsAndStopsOfOwnSessions) {
  auto svc = Svc();
  identity::Principal admin{.account_id = Id(kBruno), .role = "admin"};
  Result<View> v = svc->Start(ctx_, anna_, Req());
  ASSERT_TRUE(v);
  id::ID sid = id::Decode("ses", v->id).value();
  // The administrator role does not help here: Get and Stop serve only the account that owns the
  // session, and others are told that it does not exist. Administrators have StopByAdmin for this.
  EXPECT_EQ(Code(svc->Get(ctx_, admin, sid).error()), "not_found");
  EXPECT_EQ(Code(svc->Stop(ctx_, admin, sid).error()), "not_found");
  Result<View> again = svc->Get(ctx_, anna_, sid);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->url.ends_with("/file"));
  // Stopped: ended once, its address refused; a second stop is no error and no event.
  auto [sub, replay, resync] = bus_->Subscribe(0);
  ASSERT_TRUE(svc->Stop(ctx_, anna_, sid));
  ASSERT_TRUE(svc->Stop(ctx_, anna_, sid));
  // The address starts with "/api/v1/media/s/", which is 16 characters, followed by the 54 of the
  // token. The token is still within its time and correctly signed, so the refusal below comes
  // from the session's state.
  std::string token = v->url.substr(16, 54);
  EXPECT_EQ(Code(svc->OpenFile(ctx_, token).error()), "session_ended");
  Result<View> ended = svc->Get(ctx_, anna_, sid);
  ASSERT_TRUE(ended);
  // A session that has ended can still be read, but it offers no address, no expiry and no time
  // for renewal.
  EXPECT_EQ(ended->url, "");
  EXPECT_FALSE(ended->token_expires_at);
  EXPECT_EQ(ended->renew_after_ms, 0);
  int endings = 0;
  while (auto e = sub->TryNext()) {
    // Adds one for each ending. The two stops must come to exactly one, as the second finds the
    // session already ended.
    endings += e->type == "ended";
    // Topic "sessions" reaches administrators only.
    EXPECT_EQ(e->topic, "sessions");
    EXPECT_TRUE(e->audience.admins && !e->audience.everyone && !e->audience.account && !e->audience.device);
  }
  EXPECT_EQ(endings, 1);
  EXPECT_EQ(One(Sprintf("SELECT state, end_reason FROM playback_sessions WHERE id = x'%s'", HexOf(sid))),
            "stopped|stopped_by_client");
}

TEST_F(StartTest, AReadAfterTheTitleWentEndsTheSession) {
  auto svc = Svc();
  Result<View> v = svc->Start(ctx_, anna_, Req());
  ASSERT_TRUE(v);
  id::ID sid = id::Decode("ses", v->id).value();
  // From here the catalogue no longer gives Anna the title. The next read must notice this and end
  // the session, besides answering not_found.
  media_err_ = catalog::kErrNotFound;
  EXPECT_EQ(Code(svc->Get(ctx_, anna_, sid).error()), "not_found");
  EXPECT_EQ(One(Sprintf("SELECT state, end_reason FROM playback_sessions WHERE id = x'%s'", HexOf(sid))),
            "stopped|rights_withdrawn");
  // The second read finds the session already ended. The count below shows that it adds no second
  // 'ended' event.
  EXPECT_EQ(Code(svc->Get(ctx_, anna_, sid).error()), "not_found");
  EXPECT_EQ(One(Sprintf("SELECT count(*) FROM playback_session_events WHERE session_id = x'%s' AND kind = 'ended'",
                        HexOf(sid))),
            "1");
  // Any other failure of the catalogue leaves the session alone.
  Result<View> w = svc->Start(ctx_, anna_, (media_err_ = {}, Req()));
  ASSERT_TRUE(w);
  // Storage that is offline may come back, so the read succeeds and the session goes on. Only the
  // catalogue's "not found" is taken as a withdrawal.
  media_err_ = catalog::kErrStorageOffline;
  EXPECT_TRUE(svc->Get(ctx_, anna_, id::Decode("ses", w->id).value()));
}

// Two live conversions per account: a third start from the same device stops the oldest, one
// from another device is refused.
TEST_F(StartTest, RoomForConversions) {
  // Ends the fixture's episode session first, so that it cannot take one of the two places and the
  // counting begins with the starts below.
  Exec(Sprintf("UPDATE playback_sessions SET ended_at = 1, state = 'stopped' WHERE id = %s", Lit(kEpisode)));
  playable_ = Film("matroska", "hevc");
  auto svc = Svc(true);
  identity::Principal phone{.account_id = Id(kAnna), .device_id = Id(kTV)};
  std::vector<id::ID> started;
  for (int i = 0; i < 2; ++i) {
    // The two starts are a second apart, so that it is certain which one is the oldest when a
    // third needs room.
    now_ = At(20'000 + i * 1000);
    Result<View> v = svc->Start(ctx_, phone, Req());
    ASSERT_TRUE(v) << v.error().Message();
    EXPECT_EQ(v->mode, "transcode");
    EXPECT_TRUE(v->url.ends_with("/hls/index.m3u8"));
    started.push_back(id::Decode("ses", v->id).value());
  }
  // The account is the same and only the device id differs. Stopping a conversion that another
  // device is watching is not allowed, so this start is refused instead.
  identity::Principal other{.account_id = Id(kAnna), .device_id = Id(kTVSignIn)};
  Result<View> refused = svc->Start(ctx_, other, Req());
  ASSERT_FALSE(refused);
  EXPECT_EQ(Code(refused.error()), "resources_exhausted");
  EXPECT_EQ(refused.error().Message(), "this account already holds as many conversions as it may: stop one first");
  // Continuing the first on the same device does not count it.
  Request next = Req();
  next.follows = started[0];
  ASSERT_TRUE(svc->Start(ctx_, phone, next));
  // The start that follows the first session took no extra place, so no session was stopped to
  // make room. The plain start after it has no such link and pushes out the oldest.
  EXPECT_EQ(One(Sprintf("SELECT count(*) FROM playback_sessions WHERE end_reason = 'stopped_by_client'")), "0");
  ASSERT_TRUE(svc->Start(ctx_, phone, Req()));
  EXPECT_EQ(One(Sprintf("SELECT end_reason FROM playback_sessions WHERE id = x'%s'", HexOf(started[0]))),
            "stopped_by_client");
  // A start whose conversion fails leaves a failed row. It starts later than the others, so
  // that the newest row is found by its time, never by the random part of two ids made in the
  // same millisecond.
  now_ = At(30'000);
  // The runner now fails each start. The error reaches the caller as media_unreadable, and the row
  // stays in the store with its reason, unlike a blocked plan, which stores nothing.
  runner_->fail = transcoding::kErrUnreadable;
  Result<View> bad = svc->Start(ctx_, phone, Req(5000));
  ASSERT_FALSE(bad);
  EXPECT_EQ(Code(bad.error()), "media_unreadable");
  EXPECT_EQ(One("SELECT state, end_reason FROM playback_sessions ORDER BY started_at DESC, id DESC"),
            "failed|conversion_failed");
}

// Progress reports over the store: validation, when the resume point is saved, completion
// and its one history row, stale reports, clocks running ahead, and the advice.
class ProgressTest : public StartTest {
 protected:
  ProgressEvent Ev(int64_t pos, std::string state, int64_t seq, Time client) {
    return ProgressEvent{.position_ms = pos, .state = std::move(state), .seq = seq, .client_event_at = client};
  }
  std::string Saved() {
    return One(Sprintf("SELECT position_ms, completed FROM playback_progress WHERE account_id = %s", Lit(kAnna)));
  }
  // A request without an item id is replaced by the default one. A failure is reported with EXPECT
  // and gives an empty id, because ASSERT can be used only in functions that return nothing.
  id::ID Started(std::shared_ptr<Service> svc, Request r = {}) {
    if (r.item_id.IsZero()) r = Req();
    Result<View> v = svc->Start(ctx_, anna_, r);
    EXPECT_TRUE(v) << (v ? "" : v.error().Message());
    return v ? id::Decode("ses", v->id).value() : id::ID();
  }
};

TEST_F(ProgressTest, ReportsAreCheckedFirst) {
  auto svc = Svc();
  id::ID sid = Started(svc);
  Time t = now_.load();
  // Each event differs in a single field from one that would be accepted. "stopped" is refused as
  // a reported state: a session is ended through Stop.
  std::vector<std::pair<std::string, ProgressEvent>> bad = {
      {"stopped", Ev(0, "stopped", 1, t)},
      {"negative position", Ev(-1, "playing", 1, t)},
      {"negative seq", Ev(0, "playing", -1, t)},
      {"zero client time", Ev(0, "playing", 1, Time{})},
  };
  ProgressEvent buffer = Ev(0, "playing", 1, t);
  buffer.buffer_ms = -1;
  bad.push_back({"negative buffer", buffer});
  ProgressEvent err = Ev(0, "playing", 1, t);
  err.error = ClientError{"crashed", ""};
  bad.push_back({"unknown error code", err});
  for (const auto& [name, ev] : bad) {
    Result<ProgressReply> r = svc->ProgressAdvice(ctx_, anna_, sid, ev);
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().Message(), "invalid position or progress update") << name;
  }
  EXPECT_EQ(Code(svc->ProgressAdvice(ctx_, identity::Principal{.account_id = Id(kBruno)}, sid, Ev(0, "playing", 1, t))
                     .error()),
            "not_found");
  // 6 minutes without an accepted report are more than the 5 that a session may be idle. The
  // report itself is valid, so the refusal comes from the session.
  now_ = now_.load() + minutes(6);
  EXPECT_EQ(Code(svc->ProgressAdvice(ctx_, anna_, sid, Ev(0, "playing", 1, now_.load())).error()), "session_ended");
}

TEST_F(ProgressTest, ResumePointsCompletionAndHistory) {
  auto svc = Svc();
  id::ID sid = Started(svc);
  Time t0 = now_.load();
  // Moves the clock to a given second after the start and reports with a client time equal to the
  // server's. The result tells whether the reply was empty, that is, held no advice for the
  // player.
  auto report = [&](int64_t after_s, int64_t pos, std::string state, int64_t seq) {
    now_ = t0 + seconds(after_s);
    Result<ProgressReply> r = svc->ProgressAdvice(ctx_, anna_, sid, Ev(pos, state, seq, now_.load()));
    EXPECT_TRUE(r) << (r ? "" : r.error().Message());
    return r ? r->Empty() : false;
  };
  EXPECT_TRUE(report(1, 60000, "playing", 1));  // a change of state: saved
  EXPECT_EQ(Saved(), "60000|0");
  report(6, 65000, "playing", 2);  // 5 s later: not saved
  EXPECT_EQ(Saved(), "60000|0");
  report(11, 70000, "playing", 3);  // 10 s after the last save
  EXPECT_EQ(Saved(), "70000|0");
  report(12, 71000, "paused", 4);  // pauses always
  report(13, 71000, "paused", 5);
  EXPECT_EQ(Saved(), "71000|0");
  // A stale report (older by sequence and by client time) changes nothing stored.
  now_ = t0 + seconds(14);
  // A pause would normally be saved at once. This one has sequence 2 after 5 and a client time
  // before the others, so it is answered without an error but not stored.
  ASSERT_TRUE(svc->ProgressAdvice(ctx_, anna_, sid, Ev(90000, "paused", 2, t0)));
  EXPECT_EQ(Saved(), "71000|0");
  // Exactly 90 % completes it: one history row, however many reports follow.
  report(15, 6'480'000, "playing", 6);
  report(16, 9'999'999, "playing", 7);
  // 90% of 7,200,000 ms is 6,480,000, the position of the first of these reports. The ones after
  // it come from a film already completed and must not add to the history.
  report(30, 7'200'000, "paused", 8);
  EXPECT_EQ(Saved(), "7200000|1");
  EXPECT_EQ(One("SELECT count(*) FROM watch_history"), "1");
  EXPECT_EQ(One(Sprintf("SELECT completed, position_ms FROM playback_sessions WHERE id = x'%s'", HexOf(sid))),
            "1|7200000");
  // Buffering is kept as playing, and noted as buffering.
  report(45, 7'000'000, "buffering", 9);
  EXPECT_EQ(One(Sprintf("SELECT state FROM playback_sessions WHERE id = x'%s'", HexOf(sid))), "playing");
  EXPECT_EQ(One(Sprintf("SELECT kind FROM playback_session_events WHERE session_id = x'%s' ORDER BY id DESC",
                        HexOf(sid))),
            "buffering");
}

// A player whose clock runs a year ahead does not pin the resume point.
TEST_F(ProgressTest, AClockFarAheadIsBroughtBack) {
  auto svc = Svc();
  id::ID sid = Started(svc);
  // If a time a year ahead were stored as it came, the next report with a correct clock would look
  // older than this one. The position is saved all the same, as only the time is at fault.
  ASSERT_TRUE(svc->ProgressAdvice(ctx_, anna_, sid, Ev(60000, "paused", 1, now_.load() + hours(24 * 365))));
  EXPECT_EQ(Saved(), "60000|0");
  now_ = now_.load() + minutes(3);
  ASSERT_TRUE(svc->ProgressAdvice(ctx_, anna_, sid, Ev(120000, "paused", 2, now_.load())));
  EXPECT_EQ(Saved(), "120000|0");
}

TEST_F(ProgressTest, ALinkedServersViewerSavesNothingHere) {
  auto svc = Svc();
  id::ID sid = Started(svc);
  identity::Principal peer = anna_;
  peer.peer = "lnk_00000000000000000000000000";
  // 7,000,000 ms is past the 90% mark and the state is a pause, so for a local viewer this would
  // save a resume point and a history row. For a linked server's viewer only the session's own
  // position moves.
  ASSERT_TRUE(svc->ProgressAdvice(ctx_, peer, sid, Ev(7'000'000, "paused", 1, now_.load())));
  EXPECT_EQ(Saved(), "<none>");
  EXPECT_EQ(One("SELECT count(*) FROM watch_history"), "0");
  EXPECT_EQ(One(Sprintf("SELECT position_ms FROM playback_sessions WHERE id = x'%s'", HexOf(sid))), "7000000");
}

TEST_F(ProgressTest, AutomaticQualityAndTheConversionsState) {
  playable_ = Film("matroska", "hevc");
  auto svc = Svc(true);
  Request r = Req();
  r.quality = "auto";
  id::ID sid = Started(svc, r);
  // The runner reports that it is at second 10 and has lowered the picture to 1280x720 to keep up.
  // Both must show up in the replies to the player.
  runner_->info = transcoding::Info{.produced = seconds(10), .lowered_width = 1280, .lowered_height = 720};
  Time t0 = now_.load();
  Result<ProgressReply> first;
  // Two reports of buffering 5 seconds apart, with a throughput of 3,000,000 against the film's
  // bit rate of 5,000,000. The checks below look at the second reply, which must advise a lower
  // quality.
  for (int i = 0; i < 2; ++i) {
    now_ = t0 + seconds(25 + i * 5);
    ProgressEvent ev = Ev(30000, "buffering", i + 1, now_.load());
    ev.throughput_bps = 3000000;
    first = svc->ProgressAdvice(ctx_, anna_, sid, ev);
    ASSERT_TRUE(first) << first.error().Message();
  }
  ASSERT_TRUE(first->adapt);
  EXPECT_EQ(first->adapt->direction, "down");
  EXPECT_TRUE(first->server_behind);  // produced 10 s, the player at 30 s
  ASSERT_TRUE(first->lowered);
  EXPECT_EQ(first->lowered->height, 720);
  nlohmann::ordered_json j = ToJSON(*first);
  EXPECT_EQ(j["lowered"], (nlohmann::ordered_json{{"width", 1280}, {"height", 720}}));
  // The lowered size is noted once.
  EXPECT_EQ(One(Sprintf("SELECT count(*) FROM playback_session_events WHERE session_id = x'%s' AND kind = 'lowered'",
                        HexOf(sid))),
            "1");
  // The next start of the same title takes the advice into its plan.
  Result<View> next = svc->Start(ctx_, anna_, r);
  ASSERT_TRUE(next);
  EXPECT_EQ(One(Sprintf("SELECT json_extract(plan, '$.adapted.direction') FROM playback_sessions WHERE id = x'%s'",
                        HexOf(id::Decode("ses", next->id).value()))),
            "down");
}

TEST_F(ProgressTest, IdleSessionsExpireAndRestartsEndConversions) {
  auto svc = Svc(true);
  auto [sub, replay, resync] = bus_->Subscribe(0);
  // The fixture's sessions were last active at kT0; 5 minutes and a bit later they expire.
  runner_->active = {Id(kConvert), Id(999)};
  now_ = At(300'001);
  Result<int> n = svc->ExpireIdle(ctx_);
  ASSERT_TRUE(n) << n.error().Message();
  // The fixture's three sessions. Each of them also gives one 'ended' event with the state
  // "expired", counted below.
  EXPECT_EQ(*n, 3);
  EXPECT_EQ(One(Sprintf("SELECT state, end_reason FROM playback_sessions WHERE id = %s", Lit(kFilm))), "expired|idle");
  EXPECT_EQ(One(Sprintf("SELECT position_ms, detail FROM playback_session_events WHERE session_id = %s", Lit(kFilm))),
            "0|idle");
  // Conversions of sessions that ended, or that the store no longer knows, are stopped.
  EXPECT_EQ(runner_->stops, (std::vector<id::ID>{Id(kConvert), Id(999)}));
  int expired = 0;
  while (auto e = sub->TryNext()) expired += e->type == "ended" && (*e->data)["state"] == "expired";
  EXPECT_EQ(expired, 3);
  // A restart: conversions end, direct plays stay.
  Result<View> direct = svc->Start(ctx_, anna_, Req());
  // Changed only after the first start: the lookup returns whatever playable_ holds at that
  // moment, so the first session plays directly and the second is converted.
  playable_ = Film("matroska", "hevc");
  Result<View> conv = svc->Start(ctx_, anna_, Req());
  ASSERT_TRUE(direct && conv);
  // Only the conversion is counted. Its process died with the server, while a direct play just
  // reads a file and can go on after a restart.
  EXPECT_EQ(svc->Recover(ctx_).value(), 1);
  EXPECT_EQ(One(Sprintf("SELECT state, end_reason FROM playback_sessions WHERE id = x'%s'",
                        HexOf(id::Decode("ses", conv->id).value()))),
            "failed|server_restarted");
  EXPECT_EQ(One(Sprintf("SELECT ended_at IS NULL FROM playback_sessions WHERE id = x'%s'",
                        HexOf(id::Decode("ses", direct->id).value()))),
            "1");
}

TEST_F(ProgressTest, AnAccountsSessionsEndWithIt) {
  auto svc = Svc();
  ASSERT_TRUE(svc->EndAccount(ctx_, Id(kAnna)));
  // Anna has two sessions in the fixture and both must carry the reason. Bruno's, checked next,
  // shows that the end is limited to the account given.
  EXPECT_EQ(One(Sprintf("SELECT group_concat(end_reason) FROM playback_sessions WHERE account_id = %s", Lit(kAnna))),
            "account_deleted,account_deleted");
  EXPECT_EQ(One(Sprintf("SELECT ended_at IS NULL FROM playback_sessions WHERE id = %s", Lit(kConvert))), "1");
  ASSERT_TRUE(svc->RightsChanged(ctx_, Id(kBruno)));
  EXPECT_EQ(One(Sprintf("SELECT end_reason FROM playback_sessions WHERE id = %s", Lit(kConvert))), "rights_withdrawn");
}

// Songs played on demand: one listening per account and device, shown in the live list.
TEST_F(ProgressTest, Listenings) {
  auto svc = Svc();
  identity::Principal admin{.account_id = Id(kBruno), .role = "admin"};
  // Ends the fixture's sessions, so that the live list below can hold nothing but listenings.
  Exec("UPDATE playback_sessions SET ended_at = 1, state = 'stopped'");
  auto [sub, replay, resync] = bus_->Subscribe(0);
  Listening song{.key = "song-1", .title = "Chanson", .duration = seconds(200), .codec = "flac", .channels = 2};
  Time t0 = now_.load();
  // True says that a new listening began. The same song reported again from the same device, 100
  // seconds later, gives false and only refreshes the one that exists.
  EXPECT_TRUE(svc->Listen(ctx_, anna_, song).value());
  now_ = t0 + seconds(100);
  EXPECT_FALSE(svc->Listen(ctx_, anna_, song).value());
  std::vector<AdminSession> live = svc->LiveSessions(ctx_, admin).value();
  ASSERT_EQ(live.size(), 1u);
  // No position is sent with a listening. It is worked out from the clock: 100 seconds after the
  // first report the song stands at 100,000 ms.
  EXPECT_EQ(live[0].view.position_ms, 100000);
  EXPECT_EQ(live[0].view.duration_ms, 200000);
  EXPECT_EQ(live[0].last_activity_at, t0 + seconds(100));
  EXPECT_EQ(live[0].device, "Salon");
  now_ = t0 + seconds(220);
  // At 220 seconds the song of 200 seconds is over but still listed, with the position held at its
  // end. At 231 seconds, 31 past the end, it is gone.
  EXPECT_EQ(svc->LiveSessions(ctx_, admin).value()[0].view.position_ms, 200000);
  now_ = t0 + seconds(231);
  EXPECT_TRUE(svc->LiveSessions(ctx_, admin).value().empty());
  // Another song on the same device replaces the listening: ended, then updated.
  while (sub->TryNext()) {
  }
  // True again although the song is the same one: the earlier listening has run out, so this
  // report begins a new one.
  EXPECT_TRUE(svc->Listen(ctx_, anna_, song).value());
  Listening other = song;
  other.key = "song-2";
  // A duration of 0 stands for an unknown length. Such a listening has no end to count from, so
  // its time runs from the last report.
  other.duration = Duration{0};
  EXPECT_TRUE(svc->Listen(ctx_, anna_, other).value());
  std::vector<std::string> kinds;
  while (auto e = sub->TryNext()) kinds.push_back(e->type + ":" + e->data->value("state", ""));
  EXPECT_EQ(kinds, (std::vector<std::string>{"updated:playing", "ended:completed", "updated:playing"}));
  // A song of unknown length is gone 10 minutes after its last report, without an event.
  now_ = now_.load() + minutes(10) + seconds(1);
  EXPECT_TRUE(svc->LiveSessions(ctx_, admin).value().empty());
  EXPECT_FALSE(sub->TryNext());
  // An administrator's stop of a listening touches no store.
  EXPECT_TRUE(svc->Listen(ctx_, anna_, song).value());
  std::string sid = svc->LiveSessions(ctx_, admin).value()[0].view.id;
  EXPECT_TRUE(svc->StopByAdmin(ctx_, admin, id::Decode("ses", sid).value()));
  EXPECT_TRUE(svc->LiveSessions(ctx_, admin).value().empty());
  // A principal without an account has nobody to keep the listening for, so nothing is begun.
  EXPECT_FALSE(svc->Listen(ctx_, identity::Principal{}, song).value());
  // A film started on the device ends its listening.
  EXPECT_TRUE(svc->Listen(ctx_, anna_, song).value());
  // The list may now hold the film's session, so the check below looks for the song's title and
  // does not expect an empty list.
  ASSERT_TRUE(svc->Start(ctx_, anna_, Req()));
  std::vector<AdminSession> after = svc->LiveSessions(ctx_, admin).value();
  for (const AdminSession& a : after) EXPECT_NE(a.title, "Chanson");
}

// A runner that places conversions on its chains itself.
class FakePlacer final : public Runner, public Placer, public Waker {
 public:
  std::vector<id::ID> Active() override { return {}; }
  bool CanEncodeVideo() override { return true; }
  std::optional<std::string> File(const id::ID&, std::string_view) override { return std::nullopt; }
  // The manager's own choice when it places conversions itself: the first card.
  transcoding::Hardware Hardware() override { return chains.front().chain.hardware; }
  std::optional<transcoding::Info> Info(const id::ID&) override { return std::nullopt; }
  Status Start(const Context&, const id::ID&, const transcoding::Spec&) override { return Ok(); }
  void Stop(const id::ID&) override {}
  std::vector<transcoding::ChainState> Chains() override { return chains; }
  transcoding::Placement Placement() override { return placement; }
  // Keeps the candidates in the order offered and claims to have started the one at index take. A
  // test sets take to act out a manager whose first choices were full; it must be a valid index
  // into the list.
  std::pair<int, quillmere::Error> StartFirst(const Context&, const id::ID&,
                                              const std::vector<transcoding::Spec>& specs) override {
    asked = specs;
    return {take, quillmere::Error()};
  }
  // Waking one chain records its name and waking them all records "*", so that a test can tell the
  // two calls apart in one list.
  void WakeChain(const std::string& c) override { woken.push_back(c); }
  void Wake() override { woken.push_back("*"); }
  std::vector<transcoding::ChainState> chains;
  transcoding::Placement placement{.all_cards = true};
  int take = 0;
  std::vector<transcoding::Spec> asked;
  std::vector<std::string> woken;
};

TEST_F(StartTest, ConversionsPlacedOnChains) {
  auto placer = std::make_shared<FakePlacer>();
  // The two chains are alike in everything but the name and can decode any source. Both are
  // therefore possible, and which one is taken depends on the order and on the placer's answer.
  for (std::string name : {"a", "b"}) {
    transcoding::ChainState c;
    c.chain.kind = "vaapi";
    c.chain.label = "carte " + name;
    c.chain.hardware.name = name;
    c.chain.hardware.encoder = "h264_vaapi";
    c.chain.hardware.decodes = [](const transcoding::Source&) { return true; };
    c.enabled = true;
    c.room = 4;
    c.max_runs = 8;
    placer->chains.push_back(c);
  }
  playable_ = Film("matroska", "hevc");
  Options o;
  o.now = [this] { return now_.load(); };
  o.allow_experimental = true;
  o.runner = placer;
  auto svc = NewService(
      store_,
      [this](const Context&, const identity::Principal&, const id::ID&, const std::optional<id::ID>&)
          -> quillmere::Result<catalog::Playable> { return playable_; },
      signer_, std::move(o));
  // The preview wakes the chain it would use.
  Result<Plan> plan = svc->Preview(ctx_, anna_, Req());
  ASSERT_TRUE(plan) << plan.error().Message();
  ASSERT_TRUE(plan->placement);
  EXPECT_EQ(plan->placement->reason, "preferred");
  EXPECT_EQ(placer->woken, std::vector<std::string>{plan->placement->chain});
  // The manager could start only the second candidate: its reason says the best was full.
  placer->take = 1;
  Result<View> v = svc->Start(ctx_, anna_, Req());
  ASSERT_TRUE(v) << v.error().Message();
  ASSERT_EQ(placer->asked.size(), 2u);
  EXPECT_FALSE(placer->asked[0].keep_up);  // candidates carry no keep-up ladder
  EXPECT_EQ(placer->asked[1].chain, "b");
  // The plan stored is that of the candidate actually started, "b", and not of the one ranked
  // first. Its reason is changed to match.
  EXPECT_EQ(One(Sprintf("SELECT json_extract(plan, '$.placement.chain') || ' ' || json_extract(plan, "
                        "'$.placement.reason') FROM playback_sessions WHERE id = x'%s'",
                        HexOf(id::Decode("ses", v->id).value()))),
            "b best_chain_full");
  // Without the manager's placement over every card, nothing is placed here.
  placer->placement.all_cards = false;
  // Forgets the chains woken so far, so that the comparison below sees only the preview made
  // without placement.
  placer->woken.clear();
  ASSERT_TRUE(svc->Preview(ctx_, anna_, Req()));
  EXPECT_EQ(placer->woken, std::vector<std::string>{"*"});  // h264_vaapi is no processor encoder
}

TEST(ChainsLineTest, OneEntryPerChain) {
  // A candidate placed on the named chain, with 1 of 8 runs in use and a room of 4. Only the load
  // and the memory vary.
  auto c = [](std::string chain, double load, int64_t mem) {
    Candidate x;
    x.plan.placement = Placed{.chain = chain};
    x.state.load = load;
    x.state.room = 4;
    x.state.runs = 1;
    x.state.max_runs = 8;
    x.state.memory = mem;
    return x;
  };
  // Two candidates share the chain "nvidia" but give one entry. Each entry reads load/room,
  // runs/most runs and memory; 512 << 20 bytes are written as 512MB.
  EXPECT_EQ(ChainsLine({c("nvidia", 1.5, 512 << 20), c("nvidia", 1.5, 512 << 20), c("processor", 0, 0)}),
            "nvidia=1.50/4.00,1/8,512MB processor=0.00/4.00,1/8,0MB");
}

}  // namespace
}  // namespace quillmere::playback
