// The playback routes over a running server: accounts signed in with bearer tokens, the
// playback service over the real store and a fake catalogue answering one film whose file
// lies in the test's folder.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "catalog/errors.h"
#include "catalog/playable.h"
#include "identity/fixture.h"
#include "playback/service.h"
#include "playback/sqlstore/sqlstore.h"
#include "transport/httpapi/film.h"
#include "transport/httpapi/fixture.h"

namespace quillmere::httpapi {
namespace {

using identity::testing::kAdminPassword;
using identity::testing::kAlicePassword;
using nlohmann::json;

// A conversion manager kept in memory: one discrete card "a" and the processor, the policy,
// placement and switches it is given.
class FakeManager final : public playback::Runner,
                          public playback::Placer,
                          public playback::HybridSwitch,
                          public playback::PolicyRunner,
                          public playback::PlacementTaker {
 public:
  // The processor gets no name or driver here. PowerModes relies on that: the policy answer has to
  // name it "processor" and leave its driver out.
  FakeManager() {
    transcoding::ChainState card;
    card.chain.hardware.name = "a";
    card.chain.hardware.max_encodes = 2;
    card.chain.hardware.hybrid_decode = true;
    card.chain.kind = "vaapi";
    card.chain.label = "Carte A";
    card.chain.driver = "i915";
    card.room = 2;
    card.max_runs = 4;
    card.enabled = true;
    transcoding::ChainState proc;
    proc.chain.kind = "processor";
    proc.chain.label = "processor";
    proc.room = proc.max_runs = 2;
    chains = {card, proc};
  }
  std::vector<id::ID> Active() override { return {}; }
  bool CanEncodeVideo() override { return true; }
  std::optional<std::string> File(const id::ID&, std::string_view) override { return std::nullopt; }
  transcoding::Hardware Hardware() override { return {}; }
  std::optional<transcoding::Info> Info(const id::ID&) override { return std::nullopt; }
  Status Start(const Context&, const id::ID&, const transcoding::Spec&) override { return Ok(); }
  void Stop(const id::ID&) override {}
  std::vector<transcoding::ChainState> Chains() override { return chains; }
  // The hybrid switch is kept in policy.hybrid. This copies it into the placement that is handed
  // out, while Policy() below clears the placement's own flag, so a caller finds the switch in one
  // place per view.
  transcoding::Placement Placement() override {
    std::lock_guard lk(mu);
    transcoding::Placement p = policy.placement;
    p.hybrid = policy.hybrid;
    return p;
  }
  // Index -1 with an error: no spec could be started, so no test here gets a running conversion.
  std::pair<int, quillmere::Error> StartFirst(const Context&, const id::ID&,
                                              const std::vector<transcoding::Spec>&) override {
    return {-1, quillmere::Error::New("no")};
  }
  void WakeChain(const std::string&) override {}
  // The pair is whether hybrid decoding is on and whether it is available. There is no lock here
  // because Policy() takes it, and locking a std::mutex twice on one thread is undefined.
  // ReleaseAhead() does the same.
  std::pair<bool, bool> HybridState() override { return {Policy().hybrid, true}; }
  void SetHybrid(bool on) override {
    std::lock_guard lk(mu);
    policy.hybrid = on;
  }
  Duration ReleaseAhead() override { return Policy().release_ahead; }
  void SetReleaseAhead(Duration d) override {
    std::lock_guard lk(mu);
    policy.release_ahead = d;
  }
  transcoding::Policy Policy() override {
    std::lock_guard lk(mu);
    transcoding::Policy p = policy;
    p.placement.hybrid = false;
    return p;
  }
  // Counts the call as well, so a test can tell "applied the same policy" from "not applied at
  // all".
  void SetPolicy(const transcoding::Policy& p) override {
    std::lock_guard lk(mu);
    policy = p;
    ++applied;
  }
  void SetBench(const std::optional<transcoding::Bench>& b) override {
    std::lock_guard lk(mu);
    bench = b;
  }
  // Runs the real estimate over the fake's chains, so the numbers in the policy answers are
  // computed and not canned. The lock is held because the bench may be set meanwhile.
  transcoding::Estimate Estimate(const transcoding::Policy& p) override {
    std::lock_guard lk(mu);
    return transcoding::EstimateOf(chains, bench, 8, p);
  }
  // Replaces the placement alone. The hybrid switch stays as it was, and applied does not count
  // it.
  void SetPlacement(const transcoding::Placement& p) override {
    std::lock_guard lk(mu);
    policy.placement = p;
  }

  // Taken by the methods that touch policy, bench or applied. chains is filled in the constructor
  // and not changed by any method, so Chains() reads it without the lock.
  std::mutex mu;
  std::vector<transcoding::ChainState> chains;
  transcoding::Policy policy = transcoding::DefaultPolicy();
  std::optional<transcoding::Bench> bench;
  // How often SetPolicy was called. The tests use 0 to show that nothing has been applied yet.
  int applied = 0;
};

// Holds one film and the settings that describe it. Tests change container_, video_ or sidecars_
// and the next request sees the change, since the catalogue callback builds its answer afresh each
// time.
class PlaybackRoutesTest : public identity::testing::ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    root_ = tmp_.Join("films");
    std::filesystem::create_directories(root_);
    // 131 is odd, so any 256 bytes in a row are all different and the pattern repeats after that.
    // Byte 100 is 13100 & 0xFF, which is 44; a range cut a few bytes off would not compare equal.
    for (int i = 0; i < 5000; ++i) data_ += static_cast<char>((i * 131) & 0xFF);
    // The unnamed stream closes at the end of the statement, so the film is complete on disk
    // before anything serves it.
    std::ofstream(root_ + "/film.mp4", std::ios::binary) << data_;
    // The film's rows, so that the session's file can be found by token.
    film_ = {.root = root_, .rel_path = "film.mp4", .size = 5000};
    film_.Insert(ctx_, *db_);
    item_ = film_.item;
    version_ = film_.version;
    file_ = film_.file;

    playback::Options o;
    o.allow_experimental = true;
    // Kept in a member because the diagnosis test switches it on later and asks it about live
    // sessions. Until then the module is off.
    doctor_ = std::make_shared<playback::Doctor>(playback::sqlstore::New(*db_));
    o.doctor = doctor_;
    Serve(std::move(o));
    // The tokens come from the identity service, not from the playback service, so they stay good
    // when a test calls Serve again.
    admin_token_ = Login("admin@example.org", kAdminPassword).value().token;
    alice_token_ = Login("alice@example.org", kAlicePassword).value().token;
  }
  // The playback service with these options, behind a fresh server.
  void Serve(playback::Options o) {
    // The old server goes before the service and the handler it uses are replaced. The database
    // stays the same, so settings saved through one service are found by the next.
    server_.reset();
    svc_playback_ = playback::NewService(
        playback::sqlstore::New(*db_),
        [this](const Context&, const identity::Principal&, const id::ID& item, const std::optional<id::ID>&)
            -> Result<catalog::Playable> {
          // The one film is all this catalogue knows; another id is not found. The account and the
          // version asked for are ignored.
          if (item != item_) return Fail(catalog::kErrNotFound);
          return Film();
        },
        playback::NewSigner(*secretbox::Box::New(std::vector<uint8_t>(32, 9)).value()), std::move(o));
    handler_ = NewHandler({.logger = log_.logger(), .identity = svc_, .playback = svc_playback_}).value();
    server_ = std::make_unique<TestServer>(handler_);
  }
  // The playback service over a fake conversion manager, its settings applied as at start.
  std::shared_ptr<FakeManager> ServeWithManager() {
    // One object is given as runner, hybrid switch and policy runner, so what a route changes
    // through one of them can be read back through the others, or directly by the test.
    auto m = std::make_shared<FakeManager>();
    playback::Options o;
    o.runner = m;
    o.hybrid = m;
    o.policy = m;
    Serve(std::move(o));
    // Without a second argument the settings are applied at once, on this thread, so the manager
    // has its policy when this returns.
    EXPECT_TRUE(svc_playback_->ApplyTranscodeSettings(ctx_));
    return m;
  }
  json Send(const std::string& method, const std::string& target, const std::string& body = "") {
    auto r = server_->Do(method, target, Bearer(admin_token_), body);
    json j = Body(r);
    // The status is added to the answer so that one value carries both. The body therefore has to
    // be a JSON object: on an array or an unreadable body this line throws.
    j["_status"] = r.status;
    return j;
  }
  // A token of the administrator unlocked by quick code on a device.
  std::string QuickUnlockedAdmin() {
    // A login of its own, so that the logout below ends this session and leaves admin_token_
    // usable.
    identity::SessionGrant grant = Login("admin@example.org", kAdminPassword).value();
    identity::Principal p = Auth(grant.token);
    // The order matters: the code is set while signed in, the session is then closed, and the
    // unlock works from the device's secret and the code. The token that results belongs to an
    // administrator but lacks the rights of a full login.
    EXPECT_TRUE(svc_->SetQuickCode(ctx_, "2468", p));
    EXPECT_TRUE(svc_->Logout(ctx_, false, p));
    return svc_->Unlock(ctx_, grant.device_secret, p.account_id, "quick_code", "2468", Local())->token;
  }
  std::string Setting(const std::string& key) {
    auto rows = db_->Reader().QueryContext(ctx_, "SELECT value FROM settings WHERE key = ?", {key});
    // Stays "absent" when there is no such row, and also when the query fails.
    std::string v = "absent";
    if (rows && rows->Next().value_or(false)) (void)rows->Scan(v);
    return v;
  }
  void Exec(const std::string& sql, const sqlitedb::Args& args) {
    // A failed assertion returns from this helper, not from the test that called it.
    ASSERT_TRUE(sqlitedb::Exec(ctx_, db_->Writer(), sql, args)) << sql;
  }
  catalog::Playable Film() {
    // Reads the fields at the time of the call, which is what lets a test change the film without
    // a new server.
    catalog::Playable pl = film_.Playable(container_, video_);
    pl.sidecars = sidecars_;
    return pl;
  }
  std::vector<std::string> Bearer(const std::string& token) { return {"Authorization: Bearer " + token}; }
  testing::HttpResponse Post(const std::string& target, const std::string& body, const std::string& token) {
    return server_->Do("POST", target, Bearer(token), body);
  }
  // The extra fields go in just before the closing brace, so they have to start with a comma.
  std::string StartBody(const std::string& more = "") {
    return R"({"item_id": ")" + id::Encode("itm", item_) + R"(", "capabilities": {"profile": "web-chromium"})" +
           more + "}";
  }
  // A body that is not JSON gives a discarded value instead of an exception.
  json Body(const testing::HttpResponse& r) { return json::parse(r.body, nullptr, false); }
  int64_t Sessions() {
    auto rows = db_->Reader().QueryContext(ctx_, "SELECT count(*) FROM playback_sessions", {});
    // Starts at -1, so a failed query is not taken for an empty table.
    int64_t n = -1;
    if (rows && rows->Next().value_or(false)) (void)rows->Scan(n);
    return n;
  }

  LogCapture log_;
  std::string root_, data_;
  TestFilm film_;
  id::ID item_, version_, file_;
  // With these the film plays directly. ABlockedStartAnswers503WithoutAPlan sets matroska and
  // hevc, which would need a conversion.
  std::string container_ = "mp4", video_ = "h264";
  std::vector<catalog::Sidecar> sidecars_;  // subtitle files the catalogue lists beside the film
  std::shared_ptr<playback::Service> svc_playback_;
  std::shared_ptr<playback::Doctor> doctor_;
  http::Handler handler_;
  std::unique_ptr<TestServer> server_;
  std::string admin_token_, alice_token_;
};

TEST_F(PlaybackRoutesTest, StartAndReadTheFileByToken) {
  // A start before the beginning is not refused but moved to 0, as the position in the answer
  // shows.
  auto start = Post("/api/v1/playback/sessions", StartBody(R"(, "start_position_ms": -3000)"), alice_token_);
  ASSERT_EQ(start.status, 201) << start.body;
  json v = Body(start);
  EXPECT_EQ(v["mode"], "direct_play");
  EXPECT_EQ(v["position_ms"], 0);
  // 10,800,000 ms is three hours.
  EXPECT_EQ(v["renew_after_ms"], 10800000);
  std::string url = v["delivery"]["url"];
  ASSERT_TRUE(url.ends_with("/file")) << url;

  // No sign-in: the token is the whole authority.
  auto part = server_->Get(url, {"Range: bytes=100-199"});
  ASSERT_EQ(part.status, 206);
  EXPECT_EQ(part.body, data_.substr(100, 100));
  EXPECT_EQ(part.header.Get("Content-Range"), "bytes 100-199/5000");
  EXPECT_EQ(part.header.Get("Cache-Control"), "private, no-store");
  EXPECT_EQ(part.header.Get("Content-Type"), "video/mp4");
  EXPECT_EQ(part.header.Get("Content-Security-Policy"), "default-src 'none'");
  std::string etag = part.header.Get("ETag");
  ASSERT_FALSE(etag.empty());
  EXPECT_EQ(server_->Get(url, {"If-None-Match: " + etag}).status, 304);
  // The file ends at byte 4999, so a range from 6000 has nothing to give.
  EXPECT_EQ(server_->Get(url, {"Range: bytes=6000-"}).status, 416);
  auto head = server_->Do("HEAD", url, {});
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header.Get("Content-Length"), "5000");
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(head.header.Get("ETag"), etag);

  // Altered tokens are refused alike.
  std::string token = url.substr(16, 54);
  std::string changed = token;
  // Picks B when the letter is already A, so the token really does change.
  changed[10] = changed[10] == 'A' ? 'B' : 'A';
  // One character altered, one cut off, one added, and a padding sign added. All get the same
  // answer, so it does not tell which check failed.
  for (const std::string& bad : {changed, token.substr(0, 53), token + "A", token + "="}) {
    auto r = server_->Get("/api/v1/media/s/" + bad + "/file");
    EXPECT_EQ(r.status, 403) << bad;
    EXPECT_EQ(Body(r)["title"], "invalid or expired playback token");
  }

  // Another account, even an administrator, does not see the session.
  std::string session = v["id"];
  // 404 and not 403: the answer does not admit that the session exists.
  EXPECT_EQ(server_->Get("/api/v1/playback/sessions/" + session, Bearer(admin_token_)).status, 404);
  EXPECT_EQ(server_->Do("DELETE", "/api/v1/playback/sessions/" + session, Bearer(admin_token_)).status, 404);
  EXPECT_EQ(server_->Get("/api/v1/playback/sessions/" + session, Bearer(alice_token_)).status, 200);
  EXPECT_EQ(server_->Do("DELETE", "/api/v1/playback/sessions/" + session, Bearer(alice_token_)).status, 204);
  // Ending a session that has already ended is no error for its owner.
  EXPECT_EQ(server_->Do("DELETE", "/api/v1/playback/sessions/" + session, Bearer(alice_token_)).status, 204);
  // The token itself is still well made, so this is not the 403 of an altered one: the session
  // behind it is over, which has a code of its own.
  auto after = server_->Get(url);
  EXPECT_EQ(after.status, 409);
  EXPECT_EQ(Body(after)["code"], "session_ended");

  // A disabled account's and a signed-out device's sessions end for media too.
  for (std::string sql : {"UPDATE accounts SET state = 'disabled' WHERE id = ?",
                          "UPDATE account_sessions SET state = 'revoked' WHERE account_id = ?"}) {
    auto s = Post("/api/v1/playback/sessions", StartBody(), alice_token_);
    ASSERT_EQ(s.status, 201) << s.body;
    std::string u = Body(s)["delivery"]["url"];
    Exec(sql, {alice_.Bytes()});
    EXPECT_EQ(Body(server_->Get(u))["code"], "session_ended") << sql;
    // Both states are put back in each round, whichever one was changed, because the next round
    // starts a session with the same token.
    Exec("UPDATE accounts SET state = 'active' WHERE id = ?", {alice_.Bytes()});
    Exec("UPDATE account_sessions SET state = 'active' WHERE account_id = ?", {alice_.Bytes()});
  }
}

TEST_F(PlaybackRoutesTest, ABlockedStartAnswers503WithoutAPlan) {
  // Set before the request, which reads them through the catalogue callback. The fixture's service
  // has no conversion manager, so a film that needs converting cannot start.
  container_ = "matroska";
  video_ = "hevc";
  auto r = Post("/api/v1/playback/sessions", StartBody(), alice_token_);
  EXPECT_EQ(r.status, 503);
  json j = Body(r);
  EXPECT_EQ(j["code"], "transcoder_unavailable");
  EXPECT_FALSE(j.contains("plan"));
  // The same body, asked as a question: the preview answers 200 and says that the film is not
  // playable now.
  auto preview = Post("/api/v1/playback/plan-preview", StartBody(), alice_token_);
  ASSERT_EQ(preview.status, 200) << preview.body;
  json p = Body(preview);
  EXPECT_EQ(p["playable_now"], false);
  // Eight keys, each named below, so a key added to the answer fails here and a missing one fails
  // in the loop.
  EXPECT_EQ(p.size(), 8u);
  for (const char* k : {"mode", "partial", "reasons", "support", "client_profile", "tracks", "output", "playable_now"}) {
    EXPECT_TRUE(p.contains(k)) << k;
  }
  // Neither the blocked start nor the preview leaves a session row behind.
  EXPECT_EQ(Sessions(), 0);
}

TEST_F(PlaybackRoutesTest, RequestBodies) {
  const std::string item = id::Encode("itm", item_);
  // The fields are placed right after the item id and have to start with a comma, like those of
  // StartBody.
  auto body = [&](const std::string& fields) { return R"({"item_id": ")" + item + "\"" + fields + "}"; };
  // Entries are joined with a comma before each but the first. The counts of 33 and 17 are refused
  // below, while the 100 protocols pass.
  std::string video33 = R"(, "capabilities": {"video": [)";
  for (int i = 0; i < 33; ++i) video33 += std::string(i ? "," : "") + R"({"codec": "h264"})";
  video33 += "]}";
  std::string subs17 = R"(, "capabilities": {"subtitles": [)";
  for (int i = 0; i < 17; ++i) subs17 += std::string(i ? "," : "") + "\"pgs\"";
  subs17 += "]}";
  std::string protocols100 = R"(, "capabilities": {"protocols": [)";
  for (int i = 0; i < 100; ++i) protocols100 += std::string(i ? "," : "") + "\"hls\"";
  protocols100 += "]}";
  struct Case {
    std::string name, body;
    int status;
    std::string detail;  // of a 400
  };
  // The second case has two faults and pins the order of the checks: the item is named, not the
  // quality. Keys such as profiles and max_level inside a video entry are accepted, while an
  // unknown key at the top level is a 400.
  std::vector<Case> cases = {
      {"bad item", R"({"item_id": "itm_x"})", 400, "item_id: malformed"},
      {"bad item and quality: the item is named", R"({"item_id": "x", "quality": "4k"})", 400, "item_id: malformed"},
      {"bad version", body(R"(, "version_id": "ver_1")"), 400, "version_id: malformed"},
      {"bad follows", body(R"(, "follows": "itm_00000000000000000000000000")"), 400, "follows: malformed"},
      {"quality in capitals", body(R"(, "quality": "AUTO")"), 400, "quality: unknown value"},
      {"another word", body(R"(, "quality": "4k")"), 400, "quality: unknown value"},
      {"empty quality", body(R"(, "quality": "")"), 200, ""},
      {"33 video entries", body(video33), 400, "capabilities: too many entries"},
      {"17 subtitle formats", body(subs17), 400, "capabilities: too many entries"},
      {"a profile of 65 bytes", body(R"(, "capabilities": {"profile": ")" + std::string(65, 'p') + "\"}"), 400,
       "capabilities: too many entries"},
      {"100 protocols", body(protocols100), 200, ""},
      {"negative sizes and dropped keys",
       body(R"(, "capabilities": {"video": [{"codec": "h264", "max_width": -1, "max_fps": 30, "profiles": ["high"],
            "max_level": "4.1"}]})"),
       200, ""},
      {"a key not listed", body(R"(, "speed": 2)"), 400, "invalid JSON body: "},
      {"two objects", body("") + "{}", 400, "a single JSON object is expected"},
      {"unknown audio track", body(R"(, "audio_track_id": "a9")"), 422, ""},
  };
  for (const Case& c : cases) {
    // The preview reads the same fields as a start but makes no session, so the cases do not
    // disturb each other.
    auto r = Post("/api/v1/playback/plan-preview", c.body, alice_token_);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    if (c.status == 400) {
      // Compared as a beginning, because the JSON error goes on with wording that the test does
      // not fix. Details are checked for a 400 alone.
      EXPECT_TRUE(std::string(Body(r).value("detail", "")).starts_with(c.detail)) << c.name << ": " << r.body;
    }
  }
}

// Counts the writes of an answer.
class Chunks final : public http::ResponseWriter {
 public:
  http::Header& Headers() override { return header_; }
  void WriteHeader(int status) override {
    // The first status wins; later ones are ignored.
    if (status_ == 0) status_ = status;
  }
  Status Write(std::string_view data) override {
    // A write before any status counts as a 200, as in ordinary HTTP servers.
    if (status_ == 0) status_ = 200;
    sizes.push_back(data.size());
    // The first 16 bytes of each write, enough to see whether the pieces begin alike.
    firsts.push_back(std::string(data.substr(0, 16)));
    return Ok();
  }
  http::Header header_;
  int status_ = 0;
  std::vector<size_t> sizes;
  std::vector<std::string> firsts;
};

TEST_F(PlaybackRoutesTest, BandwidthTest) {
  struct Case {
    std::string query;
    int status;
    std::vector<size_t> sizes;
  };
  // Pieces of 1 MiB with the rest last: 3,000,000 is 2 x 1,048,576 + 902,848. With no size given,
  // four pieces make 4 MiB. 1024 is the smallest size accepted, and 33,554,433 is one byte over 32
  // MiB. The number has to be plain digits, so 1e6 is refused.
  for (const Case& c : std::vector<Case>{
           {"?bytes=3000000", 200, {1048576, 1048576, 902848}},
           {"", 200, {1048576, 1048576, 1048576, 1048576}},
           {"?bytes=1024", 200, {1024}},
           {"?bytes=1023", 400, {}},
           {"?bytes=33554433", 400, {}},
           {"?bytes=-5", 400, {}},
           {"?bytes=1e6", 400, {}},
           {"?bytes=abc", 400, {}},
       }) {
    http::Request r = http::NewRequest("GET", "/api/v1/playback/bandwidth-test" + c.query);
    r.header.Set("Authorization", "Bearer " + alice_token_);
    // The handler is called directly, since a connection would not show where one write ends and
    // the next begins. There is no socket to take the address from, so it is set by hand.
    r.remote_addr = "192.168.1.10:5000";
    Chunks w;
    handler_(w, r);
    EXPECT_EQ(w.status_, c.status) << c.query;
    if (c.status != 200) continue;
    EXPECT_EQ(w.sizes, c.sizes) << c.query;
    EXPECT_EQ(w.header_.Get("Content-Type"), "application/octet-stream");
    EXPECT_EQ(w.header_.Get("Cache-Control"), "no-store");
    // Each piece starts with the same bytes as the first one.
    for (const std::string& f : w.firsts) EXPECT_EQ(f, w.firsts[0]);
  }
  // Once more over a real connection: the length is announced and the body is not compressed, as
  // compression would spoil a measure of speed.
  auto whole = server_->Get("/api/v1/playback/bandwidth-test?bytes=3000000", Bearer(alice_token_));
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body.size(), 3000000u);
  EXPECT_EQ(whole.header.Get("Content-Length"), "3000000");
  EXPECT_EQ(whole.header.Get("Content-Encoding"), "");
}

TEST_F(PlaybackRoutesTest, SubtitleOffsetsAreCheckedBeforeTheToken) {
  // The token in the address is not valid either, so a 400 shows that the offset was looked at
  // first. The largest offset, 360,000,000 ms or 100 hours, passes that check and then fails on
  // the token with 403.
  for (std::string q : {"-1", "360000001", "abc", "1e3"}) {
    auto r = server_->Get("/api/v1/media/s/not-a-token/subtitles/s3.vtt?offset_ms=" + q);
    EXPECT_EQ(r.status, 400) << q;
    EXPECT_EQ(Body(r)["detail"], "offset_ms: out of range") << q;
  }
  EXPECT_EQ(server_->Get("/api/v1/media/s/not-a-token/subtitles/s3.vtt?offset_ms=360000000").status, 403);
  EXPECT_EQ(server_->Get("/api/v1/media/s/not-a-token/hls/index.m3u8").status, 403);
}

TEST_F(PlaybackRoutesTest, HostileSubtitleNamesAreRefusedLikeAnUnknownTrack) {
  // A French sidecar beside the film: the session serves it as track 100000.
  std::ofstream(root_ + "/film.fr.srt", std::ios::binary) << "1\n00:00:01,000 --> 00:00:02,000\nBonjour\n";
  catalog::Sidecar fr;
  // The index given here is the number in the served name: 100000 becomes s100000.vtt.
  fr.stream = mediaanalysis::Stream{
      .index = 100000, .kind = "subtitle", .codec = "subrip", .language = "fre", .subtitle_format = "text"};
  fr.rel_path = "film.fr.srt";
  sidecars_ = {fr};
  auto start = Post("/api/v1/playback/sessions", StartBody(), alice_token_);
  ASSERT_EQ(start.status, 201) << start.body;
  const json view = Body(start);
  // A reference into view, which therefore has to stay in scope as long as subs is used.
  const json& subs = view["delivery"]["subtitles"];
  ASSERT_EQ(subs.size(), 1u) << start.body;
  const std::string good = subs[0]["url"];
  ASSERT_TRUE(good.ends_with("/subtitles/s100000.vtt")) << good;
  // Cuts the name off and keeps the slash, so the names below can be appended as they are.
  const std::string base = good.substr(0, good.size() - std::string("s100000.vtt").size());

  // The good name serves, also when its dot arrives escaped: names are matched once decoded.
  for (const std::string name : {"s100000.vtt", "s100000%2Evtt"}) {
    auto ok = server_->Get(base + name);
    EXPECT_EQ(ok.status, 200) << name;
    EXPECT_EQ(ok.header.Get("Content-Type"), "text/vtt; charset=utf-8") << name;
    EXPECT_NE(ok.body.find("Bonjour"), std::string::npos) << name << ": " << ok.body;
  }
  // The answer for a well-formed name with no such track is the measure for all the refusals
  // below.
  auto unknown = server_->Get(base + "s9.vtt");
  ASSERT_EQ(unknown.status, 404);
  const json want = Body(unknown);
  EXPECT_EQ(want["code"], "not_found");
  EXPECT_EQ(want["title"], "no such subtitle track");

  // Each name as it is sent: escaped slashes, dots, newlines and NULs arrive decoded.
  for (const std::string bad :
       {"S100000.vtt", "s100000.VTT", "s100000.srt", "s1000000.vtt", "s0100000.vtt", "s.vtt", "s-1.vtt",
        "s%2B100000.vtt", "s%D9%A1.vtt", "s100000", "s100000.vtt.vtt", "film.fr.srt", "s100000.vtt%0A",
        "s100000.vtt%0D%0A", "%0As100000.vtt", "s100000.vtt%00", "%20s100000.vtt", "s100000.vtt%20",
        "..%2Fs100000.vtt", "%2e%2e%2Ffilm.fr.srt", "%2E%2E", "%2e", ".%2Fs100000.vtt", "%2Fs100000.vtt",
        "s100000.vtt%2F", "s100000.vtt%2F..", "%2e%2e%2F%2e%2e%2Fs100000.vtt"}) {
    auto r = server_->Get(base + bad);
    EXPECT_EQ(r.status, 404) << bad;
    json got = Body(r);
    // Code and title have to match the unknown track's, so the answer does not show which rule
    // refused the name. The body must not hold the subtitle's text either.
    for (const char* k : {"code", "title"}) EXPECT_EQ(got[k], want[k]) << bad << " " << k;
    EXPECT_EQ(r.body.find("Bonjour"), std::string::npos) << bad;
  }
  // An empty name matches no route at all, so the answer is the server's own not_found.
  auto empty = server_->Get(base);
  EXPECT_EQ(empty.status, 404);
  EXPECT_EQ(Body(empty)["code"], want["code"]);
}

TEST_F(PlaybackRoutesTest, AdministrationOfSessionsAndHistory) {
  // Three sessions of Alice, two of them ended.
  std::vector<std::string> ids;
  for (int i = 0; i < 3; ++i) {
    // History lists the newest start first; two starts in one millisecond would be ordered by
    // the random part of their ids.
    if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    auto r = Post("/api/v1/playback/sessions", StartBody(), alice_token_);
    ASSERT_EQ(r.status, 201) << r.body;
    ids.push_back(Body(r)["id"]);
  }
  // From here on ids[0] was ended by its owner, ids[1] by the administrator, and ids[2] is still
  // live. The rest of the test depends on these three states.
  EXPECT_EQ(server_->Do("DELETE", "/api/v1/playback/sessions/" + ids[0], Bearer(alice_token_)).status, 204);
  EXPECT_EQ(server_->Do("DELETE", "/api/v1/admin/sessions/" + ids[1], Bearer(admin_token_)).status, 204);

  // Only administrators, and not quick-unlocked ones.
  std::string quick = QuickUnlockedAdmin();
  // Two of these requests would empty the history and stop the live session. If one got through in
  // spite of its answer, the counts further down would be wrong.
  for (const std::string& token : {alice_token_, quick}) {
    for (auto [method, target] : std::vector<std::pair<std::string, std::string>>{
             {"GET", "/api/v1/admin/sessions"},
             {"GET", "/api/v1/admin/sessions/history"},
             {"DELETE", "/api/v1/admin/sessions/history"},
             {"GET", "/api/v1/admin/sessions/history/settings"},
             {"GET", "/api/v1/admin/sessions/" + ids[2] + "/events"},
             {"DELETE", "/api/v1/admin/sessions/" + ids[2]}}) {
      auto r = server_->Do(method, target, Bearer(token));
      EXPECT_EQ(r.status, 403) << method << " " << target;
      EXPECT_EQ(Body(r)["title"], "administrators only");
    }
  }

  // The live list holds the live session; its player is told an administrator stopped the
  // other one.
  json live = Body(server_->Get("/api/v1/admin/sessions", Bearer(admin_token_)));
  ASSERT_EQ(live.size(), 1u) << live.dump();
  EXPECT_EQ(live[0]["id"], ids[2]);
  EXPECT_EQ(live[0]["account"]["display_name"], "Alice");
  // The code differs from that of a session its owner ended: session_stopped here, session_ended
  // there.
  auto again = server_->Get("/api/v1/playback/sessions/" + ids[1], Bearer(alice_token_));
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(Body(again)["code"], "session_stopped");
  json events = Body(server_->Get("/api/v1/admin/sessions/" + ids[1] + "/events", Bearer(admin_token_)));
  // Two events, and the second one carries the reason for the stop.
  ASSERT_EQ(events["items"].size(), 2u) << events.dump();
  EXPECT_EQ(events["items"][1]["detail"], "stopped_by_admin");

  // History: pages of one follow the cursor; a cursor of another making is refused.
  json page = Body(server_->Get("/api/v1/admin/sessions/history?limit=1", Bearer(admin_token_)));
  ASSERT_EQ(page["items"].size(), 1u) << page.dump();
  EXPECT_EQ(page["items"][0]["id"], ids[1]);
  ASSERT_TRUE(page["next_cursor"].is_string());
  json last = Body(server_->Get("/api/v1/admin/sessions/history?limit=1&cursor=" + page["next_cursor"].get<std::string>(),
                                Bearer(admin_token_)));
  ASSERT_EQ(last["items"].size(), 1u);
  EXPECT_EQ(last["items"][0]["id"], ids[0]);
  EXPECT_EQ(last["items"][0]["end_reason"], "stopped_by_client");
  // No cursor after the last page, although that page was full.
  EXPECT_TRUE(last["next_cursor"].is_null());
  // Each of these gets the same title, whatever is wrong with it.
  for (std::string bad : {"x", "eyJzIjoxfQ", "eyJzIjoxLCJpIjoiQUFBQSJ9"}) {
    auto r = server_->Get("/api/v1/admin/sessions/history?cursor=" + bad, Bearer(admin_token_));
    EXPECT_EQ(r.status, 400) << bad;
    EXPECT_EQ(Body(r)["title"], "malformed cursor") << bad;
  }
  // Here a limit that is too large is refused and not cut down.
  EXPECT_EQ(server_->Get("/api/v1/admin/sessions/history?limit=201", Bearer(admin_token_)).status, 400);

  // Retention and emptying.
  for (std::string body : {R"({"retention_days": 0})", R"({"retention_days": 3651})"}) {
    auto r = server_->Do("PUT", "/api/v1/admin/sessions/history/settings", Bearer(admin_token_), body);
    EXPECT_EQ(r.status, 400) << body;
    EXPECT_EQ(Body(r)["title"], "retention_days must be null or between 1 and 3650");
  }
  auto set = server_->Do("PUT", "/api/v1/admin/sessions/history/settings", Bearer(admin_token_), R"({"retention_days": 3650})");
  EXPECT_EQ(Body(set)["retention_days"], 3650);
  auto unset = server_->Do("PUT", "/api/v1/admin/sessions/history/settings", Bearer(admin_token_), R"({"retention_days": null})");
  EXPECT_TRUE(Body(unset)["retention_days"].is_null());
  // No confirmation gives a 428, and so does the wrong one that follows: the word is compared with
  // its case, so "History" does not count.
  EXPECT_EQ(server_->Do("DELETE", "/api/v1/admin/sessions/history", Bearer(admin_token_)).status, 428);
  std::vector<std::string> wrong = Bearer(admin_token_);
  wrong.push_back("X-Confirm-Delete: History");
  EXPECT_EQ(server_->Do("DELETE", "/api/v1/admin/sessions/history", wrong).status, 428);
  std::vector<std::string> confirmed = Bearer(admin_token_);
  confirmed.push_back("X-Confirm-Delete: history");
  auto emptied = server_->Do("DELETE", "/api/v1/admin/sessions/history", confirmed);
  EXPECT_EQ(emptied.status, 200);
  // The two ended sessions. The live one is not counted.
  EXPECT_EQ(Body(emptied)["deleted"], 2);
}

TEST_F(PlaybackRoutesTest, ProgressReports) {
  auto r = Post("/api/v1/playback/sessions", StartBody(), alice_token_);
  const std::string id = Body(r)["id"];
  // Reports as Alice, who owns the session. The callers write the whole body, so a field can be
  // left out.
  auto put = [&](std::string body) {
    return server_->Do("PUT", "/api/v1/playback/sessions/" + id + "/progress", Bearer(alice_token_), body);
  };
  std::string now = FormatRFC3339(Now());
  EXPECT_EQ(put(R"({"position_ms": 1000, "state": "playing", "seq": 1, "client_event_at": ")" + now + "\"}").status, 204);
  // "stopped" is not a state a report may give, and a report without its time is a 422 as well. A
  // time that cannot be read is a 400.
  EXPECT_EQ(put(R"({"position_ms": 1000, "state": "stopped", "seq": 2, "client_event_at": ")" + now + "\"}").status, 422);
  EXPECT_EQ(put(R"({"position_ms": 1000, "state": "playing", "seq": 3})").status, 422);
  EXPECT_EQ(put(R"({"position_ms": 1000, "state": "playing", "seq": 3, "client_event_at": "hier"})").status, 400);
  // The number 3 is still free here, as the two reports that carried it before were refused.
  EXPECT_EQ(put(R"({"position_ms": 1000, "state": "playing", "seq": 3, "client_event_at": ")" + now +
                R"(", "error": {"code": "player_error", "detail": " boom\n "}})")
                .status,
            204);
  // The body is a good one, so the 404 comes from the account: an administrator cannot report on a
  // session of someone else.
  EXPECT_EQ(server_->Do("PUT", "/api/v1/playback/sessions/" + id + "/progress", Bearer(admin_token_),
                        R"({"position_ms": 1, "state": "playing", "seq": 9, "client_event_at": ")" + now + "\"}")
                .status,
            404);
}

TEST_F(PlaybackRoutesTest, DiagnosisForTheOwnerOrAnAdministrator) {
  AddAccount("adult", "bob@example.org", kAlicePassword, "Bob");
  std::string bob = Login("bob@example.org", kAlicePassword).value().token;
  auto r = Post("/api/v1/playback/sessions", StartBody(), alice_token_);
  const std::string id = Body(r)["id"];
  const std::string target = "/api/v1/playback/sessions/" + id + "/diagnosis";
  // Each report takes the next number, so the reports arrive in rising order.
  int seq = 0;
  auto report = [&](std::string state) {
    std::string body = R"({"position_ms": 1000, "state": ")" + state + R"(", "seq": )" + std::to_string(++seq) +
                       R"(, "client_event_at": ")" + FormatRFC3339(Now()) + R"(", "throughput_bps": 9000000})";
    return server_->Do("PUT", "/api/v1/playback/sessions/" + id + "/progress", Bearer(alice_token_), body).status;
  };
  // Starts at -1, so a failed query does not pass for zero rows.
  auto health_rows = [&] {
    auto rows = db_->Reader().QueryContext(ctx_, "SELECT count(*) FROM playback_health", {});
    int64_t n = -1;
    if (rows && rows->Next().value_or(false)) (void)rows->Scan(n);
    return n;
  };

  // Off: refused, and reports measure nothing.
  EXPECT_EQ(report("playing"), 204);
  EXPECT_EQ(health_rows(), 0);
  auto off = server_->Get(target, Bearer(alice_token_));
  EXPECT_EQ(off.status, 403);
  EXPECT_EQ(Body(off)["code"], "module_disabled");
  EXPECT_EQ(Body(off)["title"], "the playback doctor module is off");

  doctor_->SetOn(true);
  EXPECT_EQ(report("playing"), 204);
  EXPECT_EQ(report("paused"), 204);
  // Two reports, but one row: the session's sums are kept together.
  EXPECT_EQ(health_rows(), 1);
  // The administrator may read this, although the session itself answers 404 to that account.
  for (const std::string& token : {alice_token_, admin_token_}) {
    auto d = server_->Get(target, Bearer(token));
    ASSERT_EQ(d.status, 200) << d.body;
    json j = Body(d);
    EXPECT_EQ(j["session_id"], id);
    EXPECT_EQ(j["verdict"], "smooth");
    EXPECT_EQ(j["live"], true);
    EXPECT_EQ(j["mode"], "direct_play");
    // The two reports since the module was switched on. The first one, sent while it was off, left
    // no trace.
    EXPECT_EQ(j["measures"]["samples"], 2);
    EXPECT_EQ(j["measures"]["throughput_min_bps"], 9000000);
    EXPECT_TRUE(j["findings"].is_array());
  }
  // Anyone else: as if the session did not exist.
  auto other = server_->Get(target, Bearer(bob));
  EXPECT_EQ(other.status, 404);
  EXPECT_EQ(Body(other)["title"], "playback session not found");
  EXPECT_EQ(server_->Get("/api/v1/playback/sessions/ses_x/diagnosis", Bearer(alice_token_)).status, 404);

  // The stop saves the last sums; the diagnosis then reads the saved row.
  EXPECT_EQ(server_->Do("DELETE", "/api/v1/playback/sessions/" + id, Bearer(alice_token_)).status, 204);
  // The stop takes the session out of the doctor's memory, yet the samples below are still 2.
  EXPECT_FALSE(doctor_->Live(id::Decode("ses", id).value()));
  json ended = Body(server_->Get(target, Bearer(alice_token_)));
  EXPECT_EQ(ended["live"], false);
  EXPECT_EQ(ended["measures"]["samples"], 2);
}

TEST_F(PlaybackRoutesTest, PowerModes) {
  // A fresh server: the first start saves the balanced mode, by no account.
  auto m = ServeWithManager();
  json saved = json::parse(Setting("transcoding.policy"));
  EXPECT_EQ(saved["mode"], "balanced");
  EXPECT_EQ(saved["reserve"], true);
  EXPECT_EQ(saved["processor"], true);
  EXPECT_EQ(saved["release"], true);
  // Saved in nanoseconds: 600,000,000,000 is 600 seconds, the 10 minutes that the route answers
  // with below.
  EXPECT_EQ(saved["release_ahead"], 600000000000);
  auto by_nobody = [&] {
    // SQLite gives 1 when the column is null. With no row n stays -1, so a missing setting does
    // not count as saved by nobody.
    auto rows = db_->Reader().QueryContext(
        ctx_, "SELECT updated_by IS NULL FROM settings WHERE key = 'transcoding.policy'", {});
    int64_t n = -1;
    if (rows && rows->Next().value_or(false)) (void)rows->Scan(n);
    return n == 1;
  };
  EXPECT_TRUE(by_nobody());
  EXPECT_EQ(m->applied, 1);  // the preset applied (here on the caller's thread)

  json v = Send("GET", "/api/v1/admin/transcoding/policy");
  ASSERT_EQ(v["_status"], 200) << v.dump();
  EXPECT_EQ(v["settings"]["mode"], "balanced");
  EXPECT_EQ(v["settings"]["release_ahead_minutes"], 10);
  EXPECT_EQ(v["settings"]["disabled"], json::array());
  EXPECT_EQ(v["settings"]["max_encodes"], json::object());
  EXPECT_EQ(v["estimate"]["viewers_4k"], 3);  // room 2, released 1.5 times
  EXPECT_EQ(v["estimate"]["watts_busy"], 60.0);
  ASSERT_EQ(v["modes"].size(), 3u);
  EXPECT_EQ(v["modes"][0]["mode"], "eco");
  // Eco names the card alone in its order, without the processor.
  EXPECT_EQ(v["modes"][0]["settings"]["order"], json::array({"a"}));
  EXPECT_EQ(v["modes"][2]["mode"], "max");
  EXPECT_EQ(v["modes"][2]["settings"]["hybrid"], true);
  EXPECT_EQ(v["modes"][2]["estimate"]["cpu_share"], 0.5);
  ASSERT_EQ(v["chains"].size(), 2u);
  EXPECT_EQ(v["chains"][0]["name"], "a");
  EXPECT_EQ(v["chains"][0]["driver"], "i915");
  EXPECT_EQ(v["chains"][0]["capacity"], 2.0);
  EXPECT_EQ(v["chains"][1]["name"], "processor");
  // A chain without a driver leaves the key out instead of sending an empty one.
  EXPECT_FALSE(v["chains"][1].contains("driver"));
  EXPECT_TRUE(v["bench_at"].is_null());
  EXPECT_EQ(v["hybrid_available"], true);

  // Presets save only the preset; custom is checked.
  json eco = Send("PUT", "/api/v1/admin/transcoding/policy", R"({"mode": "eco", "release_ahead_minutes": 99})");
  ASSERT_EQ(eco["_status"], 200) << eco.dump();
  EXPECT_EQ(eco["settings"]["mode"], "eco");
  EXPECT_EQ(eco["settings"]["release_ahead_minutes"], 2);
  EXPECT_EQ(m->Policy().mode, "eco");
  // All three extra fields go against the preset, and none of them is taken.
  json max = Send("PUT", "/api/v1/admin/transcoding/policy",
                  R"({"mode": "max", "all_cards": false, "disabled": ["a"], "hybrid": false})");
  EXPECT_EQ(max["settings"]["all_cards"], true);
  EXPECT_EQ(max["settings"]["disabled"], json::array());
  EXPECT_EQ(max["settings"]["hybrid"], true);
  EXPECT_EQ(json::parse(Setting("transcoding.policy"))["mode"], "max");
  EXPECT_FALSE(by_nobody());  // an administrator's save names the administrator
  // A chain's kind, a mode with a capital and an empty word: the mode has to be one of the four
  // exactly as written.
  for (std::string mode : {"processor", "Eco", ""}) {
    json r = Send("PUT", "/api/v1/admin/transcoding/policy", R"({"mode": ")" + mode + R"("})");
    EXPECT_EQ(r["_status"], 422) << mode;
    EXPECT_EQ(r["title"], "mode must be eco, balanced, max or custom");
  }
  // 2 and 30 are the ends of the range and are accepted further down; 1 and 31 lie just outside.
  for (int minutes : {1, 31, 0}) {
    json r = Send("PUT", "/api/v1/admin/transcoding/policy",
                  R"({"mode": "custom", "release_ahead_minutes": )" + std::to_string(minutes) + "}");
    EXPECT_EQ(r["_status"], 422) << minutes;
    EXPECT_EQ(r["title"], "release_ahead_minutes must be between 2 and 30");
  }
  // The minutes are good here, so the refusal comes from the count of 0 conversions. It is a 400,
  // unlike the 422 for minutes.
  json bad = Send("PUT", "/api/v1/admin/transcoding/policy",
                  R"({"mode": "custom", "release_ahead_minutes": 5, "max_encodes": {"a": 0}})");
  EXPECT_EQ(bad["_status"], 400);
  EXPECT_EQ(m->Policy().mode, "max");  // nothing changed by a refusal
  for (int minutes : {2, 30}) {
    json r = Send("PUT", "/api/v1/admin/transcoding/policy",
                  R"({"mode": "custom", "processor": true, "release": true, "release_ahead_minutes": )" +
                      std::to_string(minutes) + "}");
    ASSERT_EQ(r["_status"], 200) << r.dump();
    EXPECT_EQ(r["settings"]["release_ahead_minutes"], minutes);
    EXPECT_EQ(m->ReleaseAhead(), std::chrono::minutes(minutes));
  }
  EXPECT_EQ(Send("PUT", "/api/v1/admin/transcoding/policy", R"({"mode": "custom", "extra": 1})")["_status"], 400);

  // A save while the start-up preset waits for the hardware wins over it.
  ASSERT_TRUE(svc_playback_->SetPolicySettings(ctx_, Auth(admin_token_), {.mode = "eco"}));
  auto m2 = std::make_shared<FakeManager>();
  playback::Options o;
  o.runner = m2;
  o.hybrid = m2;
  o.policy = m2;
  Serve(std::move(o));
  // The second argument takes the work that waits for the hardware. The lambda stores it here
  // instead of running it, so the test decides when the hardware counts as found.
  std::function<void(const Context&)> later;
  ASSERT_TRUE(svc_playback_->ApplyTranscodeSettings(
      ctx_, [&](std::string_view, std::function<void(const Context&)> f) { later = std::move(f); }));
  // The policy has been read but not handed over: the manager has seen nothing so far.
  EXPECT_EQ(m2->applied, 0);
  ASSERT_TRUE(svc_playback_->SetPolicySettings(ctx_, Auth(admin_token_), {.mode = "max"}));
  // The delayed work runs after the newer save, and must not put eco back over max.
  later(ctx_);
  EXPECT_EQ(m2->Policy().mode, "max");

  // A run that ends before the hardware is detected applies nothing.
  auto m3 = std::make_shared<FakeManager>();
  playback::Options o3;
  o3.policy = m3;
  Serve(std::move(o3));
  ASSERT_TRUE(svc_playback_->ApplyTranscodeSettings(
      ctx_, [&](std::string_view, std::function<void(const Context&)> f) { later = std::move(f); }));
  // A context and the function that cancels it. Once that is called, the stored work finds its
  // context ended and has to leave the manager alone.
  auto [ended, end] = WithCancel(ctx_);
  end();
  later(ended);
  EXPECT_EQ(m3->applied, 0);
}

TEST_F(PlaybackRoutesTest, FirstPolicyFromTheOlderSettings) {
  // Hybrid decoding already on in the manager: the first saved mode is custom.
  auto m = std::make_shared<FakeManager>();
  // Set straight on the fake before it is served, as if an older switch had turned it on. No
  // policy is saved at this point.
  m->policy.hybrid = true;
  playback::Options o;
  o.runner = m;
  o.hybrid = m;
  o.policy = m;
  Serve(std::move(o));
  ASSERT_TRUE(svc_playback_->ApplyTranscodeSettings(ctx_));
  json saved = json::parse(Setting("transcoding.policy"));
  EXPECT_EQ(saved["mode"], "custom");
  EXPECT_EQ(saved["hybrid"], true);
  EXPECT_EQ(m->Policy().mode, "custom");

  // A saved placement that differs from the balanced one: custom with that placement.
  ASSERT_TRUE(sqlitedb::Exec(ctx_, db_->Writer(), "DELETE FROM settings", {}));
  auto store = playback::sqlstore::New(*db_);
  // Written through the store and not through a route, since a route would save a policy too. The
  // fields not named keep their defaults, which is why the processor comes out as false.
  ASSERT_TRUE(store->SetTranscodePlacement(ctx_, {.all_cards = true, .order = {"a"}, .reserve = true}, id::ID{}, Now()));
  ASSERT_TRUE(store->SetReleaseAhead(ctx_, 20, id::ID{}, Now()));
  // A new manager with the default policy, so that the hybrid switch set above plays no part in
  // this half.
  m = ServeWithManager();
  saved = json::parse(Setting("transcoding.policy"));
  EXPECT_EQ(saved["mode"], "custom");
  EXPECT_EQ(saved["order"], json::array({"a"}));
  EXPECT_EQ(saved["processor"], false);
  // The 20 minutes saved above, in nanoseconds: 1200 seconds.
  EXPECT_EQ(saved["release_ahead"], 1200000000000);
}

TEST_F(PlaybackRoutesTest, PlacementAndTranscodingSettings) {
  auto m = ServeWithManager();
  // The names are alike except for their last letter: names(17, 5) runs from "cccca" to "ccccq".
  // That keeps them distinct, for up to 26 of them.
  auto names = [](int n, size_t chars) {
    json list = json::array();
    for (int i = 0; i < n; ++i) list.push_back(std::string(chars - 1, 'c') + static_cast<char>('a' + i));
    return list;
  };
  const std::string title = "placement: at most 16 chains named, of 1 to 128 characters, and 1 to 64 conversions each";
  struct Case {
    std::string name;
    json body;
    int status;
  };
  // Each limit is tried on both sides: 16 and 17 names, 128 and 129 characters, counts 1 and 64
  // against 0 and 65. The name of 128 two-byte letters is 256 bytes long and still passes, so
  // characters are counted and not bytes. Names that no chain has are accepted as well.
  std::vector<Case> cases = {
      {"17 disabled", {{"disabled", names(17, 5)}}, 400},
      {"17 in order", {{"order", names(17, 5)}}, 400},
      {"17 counts", {{"max_encodes", [&] { json o; for (auto& n : names(17, 5)) o[n.get<std::string>()] = 1; return o; }()}}, 400},
      {"empty name", {{"disabled", {""}}}, 400},
      {"129 characters", {{"order", names(1, 129)}}, 400},
      {"count 0", {{"max_encodes", {{"a", 0}}}}, 400},
      {"count 65", {{"max_encodes", {{"a", 65}}}}, 400},
      {"16 names of 128 characters", {{"disabled", names(16, 128)}, {"order", names(16, 128)}}, 200},
      {"128 characters of two bytes", {{"order", {[] { std::string s; for (int i = 0; i < 128; ++i) s += "é"; return s; }()}}}, 200},
      {"counts 1 and 64", {{"max_encodes", {{"a", 1}, {"b", 64}}}}, 200},
  };
  for (const Case& c : cases) {
    json r = Send("PUT", "/api/v1/admin/transcoding/placement", c.body.dump());
    EXPECT_EQ(r["_status"], c.status) << c.name;
    if (c.status == 400) { EXPECT_EQ(r["title"], title) << c.name; }
  }
  // This route does not take the hybrid switch. The other title shows that the body was refused
  // for its key and not for a limit.
  json hybrid = Send("PUT", "/api/v1/admin/transcoding/placement", R"({"hybrid": true})");
  EXPECT_EQ(hybrid["_status"], 400);
  EXPECT_NE(hybrid["title"], title);

  // The same placement as in force keeps a preset mode; a real change makes it custom.
  ASSERT_EQ(Send("PUT", "/api/v1/admin/transcoding/policy", R"({"mode": "eco"})")["_status"], 200);
  // Exactly the placement eco stands for, field by field. It is accepted as saved but changes
  // nothing, so the mode stays eco and the next GET says that no placement of one's own is saved.
  json same = Send("PUT", "/api/v1/admin/transcoding/placement",
                   R"({"all_cards": true, "disabled": [], "order": ["a"], "reserve": true, "processor": false})");
  EXPECT_EQ(same["_status"], 200) << same.dump();
  EXPECT_EQ(same["saved"], true);
  EXPECT_EQ(m->Policy().mode, "eco");
  EXPECT_EQ(Send("GET", "/api/v1/admin/transcoding/placement")["saved"], false);
  json changed = Send("PUT", "/api/v1/admin/transcoding/placement", R"({"all_cards": true, "processor": true})");
  EXPECT_EQ(changed["settings"]["processor"], true);
  // An empty order is left out of the settings. The order used instead is given apart, as
  // default_order, with the processor last.
  EXPECT_FALSE(changed["settings"].contains("order"));
  EXPECT_EQ(changed["default_order"], json::array({"a", "processor"}));
  EXPECT_EQ(m->Policy().mode, "custom");
  EXPECT_EQ(Send("GET", "/api/v1/admin/transcoding/placement")["saved"], true);

  // Transcoding settings.
  ASSERT_EQ(Send("PUT", "/api/v1/admin/transcoding/policy", R"({"mode": "balanced"})")["_status"], 200);
  json t = Send("GET", "/api/v1/admin/server/transcoding");
  EXPECT_EQ(t["when_too_slow"], "best_quality");
  EXPECT_EQ(t["release_ahead_minutes"], 10);
  EXPECT_EQ(t["hybrid_decode"], false);
  EXPECT_EQ(t["hybrid_available"], true);
  // A field sent as null counts as not sent, so both bodies ask for nothing.
  for (std::string body : {"{}", R"({"hybrid_decode": null, "when_too_slow": null, "release_ahead_minutes": null})"}) {
    json r = Send("PUT", "/api/v1/admin/server/transcoding", body);
    EXPECT_EQ(r["_status"], 400) << body;
    EXPECT_EQ(r["title"], "hybrid_decode, when_too_slow or release_ahead_minutes is required");
    EXPECT_FALSE(r.contains("detail"));
  }
  // An empty word is a value, and a wrong one: a 422, not the 400 of a missing field.
  json empty = Send("PUT", "/api/v1/admin/server/transcoding", R"({"when_too_slow": ""})");
  EXPECT_EQ(empty["_status"], 422);
  EXPECT_EQ(empty["title"], "when_too_slow must be best_quality or never_pause");
  for (int minutes : {1, 31}) {
    EXPECT_EQ(Send("PUT", "/api/v1/admin/server/transcoding",
                   R"({"release_ahead_minutes": )" + std::to_string(minutes) + "}")["_status"],
              422);
  }
  json slow = Send("PUT", "/api/v1/admin/server/transcoding", R"({"when_too_slow": "never_pause"})");
  EXPECT_EQ(slow["when_too_slow"], "never_pause");
  EXPECT_EQ(m->Policy().mode, "balanced");  // only when_too_slow: the mode stays
  // These two fields belong to the policy, so changing them turns the balanced preset into custom.
  json on = Send("PUT", "/api/v1/admin/server/transcoding", R"({"hybrid_decode": true, "release_ahead_minutes": 7})");
  EXPECT_EQ(on["hybrid_decode"], true);
  EXPECT_EQ(on["release_ahead_minutes"], 7);
  EXPECT_EQ(m->Policy().mode, "custom");
  EXPECT_EQ(m->ReleaseAhead(), std::chrono::minutes(7));
  EXPECT_EQ(Setting("transcoding.hybrid_decode"), "absent");  // carried by the policy

  // Rights: administrators only, not quick-unlocked ones.
  std::string quick = QuickUnlockedAdmin();
  for (const std::string& token : {alice_token_, quick}) {
    // The bodies are well formed, so the 403 can come from the rights alone.
    for (auto [method, target, body] : std::vector<std::tuple<std::string, std::string, std::string>>{
             {"GET", "/api/v1/admin/transcoding/policy", ""},
             {"PUT", "/api/v1/admin/transcoding/policy", R"({"mode": "eco"})"},
             {"GET", "/api/v1/admin/transcoding/placement", ""},
             {"PUT", "/api/v1/admin/transcoding/placement", "{}"},
             {"GET", "/api/v1/admin/server/transcoding", ""},
             {"PUT", "/api/v1/admin/server/transcoding", R"({"hybrid_decode": false})"}}) {
      auto r = server_->Do(method, target, Bearer(token), body);
      EXPECT_EQ(r.status, 403) << method << " " << target;
      EXPECT_EQ(Body(r)["title"], "administrators only");
    }
  }
}

TEST_F(PlaybackRoutesTest, SettingsWithoutConversions) {
  // The fixture's service has no conversion manager.
  ASSERT_TRUE(svc_playback_->ApplyTranscodeSettings(ctx_));
  ASSERT_TRUE(svc_playback_->LoadPlacement(ctx_));
  EXPECT_EQ(Setting("transcoding.policy"), "absent");
  // The policy cannot be read or changed without a manager. The placement and the transcoding
  // settings below can still be read.
  for (auto [method, body] : std::vector<std::pair<std::string, std::string>>{{"GET", ""}, {"PUT", R"({"mode": "eco"})"}}) {
    json r = Send(method, "/api/v1/admin/transcoding/policy", body);
    EXPECT_EQ(r["_status"], 503) << method;
    EXPECT_EQ(r["title"], "no conversions on this server");
  }
  json place = Send("GET", "/api/v1/admin/transcoding/placement");
  EXPECT_EQ(place["_status"], 200);
  EXPECT_EQ(place["saved"], false);
  EXPECT_EQ(place["chains"], json::array());
  json t = Send("GET", "/api/v1/admin/server/transcoding");
  EXPECT_EQ(t["release_ahead_minutes"], 10);
  EXPECT_EQ(t["hybrid_available"], false);
  // Saved one by one.
  EXPECT_EQ(Send("PUT", "/api/v1/admin/server/transcoding", R"({"release_ahead_minutes": 12, "hybrid_decode": true})")["release_ahead_minutes"], 12);
  // With no policy to carry it, the switch is saved under its own key. With a manager, in the test
  // above, that key stays absent.
  EXPECT_EQ(Setting("transcoding.hybrid_decode"), "true");
  EXPECT_EQ(Send("PUT", "/api/v1/admin/transcoding/placement", R"({"processor": true})")["saved"], true);
  // Read back by a second request, so the placement was stored and not just echoed.
  EXPECT_EQ(Send("GET", "/api/v1/admin/transcoding/placement")["saved"], true);
}

}  // namespace
}  // namespace quillmere::httpapi
