// The offline copy routes over a running server: the offline service over the real store
// and queue, a fake catalogue answering one film whose file lies in the test's folder, and
// the real play decision (an MP4 in H.264 and AAC plays directly in a web browser).
#include <gtest/gtest.h>

#include <fstream>

#include "catalog/errors.h"
#include "catalog/playable.h"
#include "identity/fixture.h"
#include "jobs/queue.h"
#include "offline/offline.h"
#include "offline/sqlstore/sqlstore.h"
#include "playback/service.h"
#include "playback/sqlstore/sqlstore.h"
#include "transport/httpapi/film.h"
#include "transport/httpapi/fixture.h"

namespace quillmere::httpapi {
namespace {

using identity::testing::kAdminPassword;
using identity::testing::kAlicePassword;
using nlohmann::json;

// Asks for offline copies over HTTP and checks the answers, the bytes served and the rows left in
// the database. SetUp writes a small film to disk, records it, and builds the playback service,
// the queue, the offline service and the server in that order, since each later piece takes the
// earlier ones. One media function answers for both services, and the offline service gets its
// play decision from playback's Preview. Two accounts run through the tests: the administrator,
// who may keep copies, and a second one without that right.
class OfflineRoutesTest : public identity::testing::ServiceTest {
 protected:
  void SetUp() override {
    // The base comes first: the rest of SetUp uses the tmp_, db_ and svc_ it provides.
    ServiceTest::SetUp();
    root_ = tmp_.Join("films");
    std::filesystem::create_directories(root_);
    // The multiplier is odd, so the bytes run through all 256 values before repeating.
    // Neighbouring offsets differ (byte 100 is 44, byte 101 is 175), so a range served one byte
    // off would not match.
    for (int i = 0; i < 5000; ++i) data_ += static_cast<char>((i * 131) & 0xFF);
    // The stream is a temporary, closed at the end of this statement, so the whole file is on disk
    // before anything reads it. Binary mode keeps bytes equal to a line feed from being translated
    // on some platforms.
    std::ofstream(root_ + "/Film.MP4", std::ios::binary) << data_;
    // The size must match the 5000 bytes written above; the first test expects it back as
    // size_bytes.
    film_ = {.root = root_, .rel_path = "Film.MP4", .size = 5000};
    film_.Insert(ctx_, *db_);
    item_ = film_.item;

    // The account and the version are ignored and only the item id decides, so any refusal by
    // account in these tests comes from the offline routes and not from the catalogue.
    playback::Media media = [this](const Context&, const identity::Principal&, const id::ID& item,
                                   const std::optional<id::ID>&) -> Result<catalog::Playable> {
      if (item != item_) return Fail(catalog::kErrNotFound);
      return film_.Playable();
    };
    playback::Options po;
    po.allow_experimental = true;
    playback_ = playback::NewService(playback::sqlstore::New(*db_), media,
                                     playback::NewSigner(*secretbox::Box::New(std::vector<uint8_t>(32, 9)).value()),
                                     std::move(po));
    queue_ = jobs::Queue::New(*db_, {}).value();
    offline::Options o;
    o.store = offline::sqlstore::New(*db_);
    o.media = media;
    // The lambda holds its own shared pointer to the playback service, so the plan stays usable as
    // long as the offline service keeps it.
    o.plan = [svc = playback_](const Context& c, const identity::Principal& p, const playback::Request& r) {
      return svc->Preview(c, p, r);
    };
    o.jobs = queue_;
    o.dir = tmp_.Join("offline");
    o.can_convert = true;
    offline_ = offline::New(std::move(o));
    handler_ = NewHandler({.logger = log_.logger(), .identity = svc_, .offline = offline_}).value();
    server_ = std::make_unique<TestServer>(handler_);
    admin_token_ = Login("admin@example.org", kAdminPassword).value().token;
    alice_token_ = Login("alice@example.org", kAlicePassword).value().token;
  }
  // The server stops before the base fixture's own TearDown, so no request is still being answered
  // while that runs.
  void TearDown() override {
    server_.reset();
    queue_.reset();
    ServiceTest::TearDown();
  }
  std::vector<std::string> Bearer(const std::string& token) { return {"Authorization: Bearer " + token}; }
  testing::HttpResponse Post(const std::string& target, const std::string& body, const std::string& token) {
    return server_->Do("POST", target, Bearer(token), body);
  }
  // The quality is pasted into the JSON without escaping, so pass plain words only. An empty
  // string still sends the field, with an empty value.
  std::string AskBody(const std::string& quality) {
    return R"({"item_id": ")" + id::Encode("itm", item_) + R"(", "quality": ")" + quality +
           R"(", "capabilities": {"profile": "web-chromium"}})";
  }
  // Parsing does not throw: a body that is not JSON, such as the empty one of a 204, becomes a
  // discarded value.
  json Body(const testing::HttpResponse& r) { return json::parse(r.body, nullptr, false); }
  // An empty detail means that the detail is not compared, not that it must be absent.
  void Problem(const testing::HttpResponse& r, int status, const std::string& code, const std::string& detail = "") {
    EXPECT_EQ(r.status, status) << r.body;
    json b = Body(r);
    EXPECT_EQ(b.value("code", ""), code) << r.body;
    if (!detail.empty()) {
      EXPECT_EQ(b.value("detail", ""), detail) << r.body;
    }
  }
  // Reads one integer from the first row. A failed query or an empty result gives "-1", which no
  // count can equal, so it cannot pass for zero.
  std::string One(const std::string& sql) {
    auto rows = db_->Reader().QueryContext(ctx_, sql, {});
    int64_t n = -1;
    if (rows && rows->Next().value_or(false)) (void)rows->Scan(n);
    return std::to_string(n);
  }

  LogCapture log_;
  std::string root_, data_;
  TestFilm film_;
  id::ID item_;
  std::shared_ptr<playback::Service> playback_;
  std::shared_ptr<jobs::Queue> queue_;
  std::shared_ptr<offline::Service> offline_;
  http::Handler handler_;
  std::unique_ptr<TestServer> server_;
  std::string admin_token_, alice_token_;
};

// The steps build on each other: the copy asked for first is downloaded, then refused to the other
// account, and finally stands second in the list behind the conversion.
TEST_F(OfflineRoutesTest, AskListDownloadAndRemove) {
  // Without the right: 403 on ask, the list still answers.
  Problem(Post("/api/v1/me/offline", AskBody(""), alice_token_), 403, "offline_forbidden");
  auto list = server_->Get("/api/v1/me/offline", Bearer(alice_token_));
  EXPECT_EQ(list.status, 200);
  // An account without copies gets an empty array rather than null or a missing field.
  EXPECT_EQ(Body(list), json::parse(R"({"items":[]})"));

  // An empty quality asks for the original, which the browser plays as it is: ready at once.
  auto asked = Post("/api/v1/me/offline", AskBody(""), admin_token_);
  ASSERT_EQ(asked.status, 200) << asked.body;
  json v = Body(asked);
  EXPECT_EQ(v["mode"], "original");
  EXPECT_EQ(v["state"], "ready");
  EXPECT_EQ(v["container"], "mp4");
  EXPECT_EQ(v["size_bytes"], 5000);
  EXPECT_FALSE(v.contains("error"));
  const std::string copy = v["id"];
  // Asking again for the same film and quality returns the existing copy. An empty quality and
  // "original" are the same request, which is why the list below holds two copies and not three.
  EXPECT_EQ(Body(Post("/api/v1/me/offline", AskBody("original"), admin_token_))["id"], copy);
  // Quality names are case-sensitive.
  Problem(Post("/api/v1/me/offline", AskBody("HIGH"), admin_token_), 400, "bad_request", "quality: unknown value");
  // The id is well formed but has the prefix of another kind, so the prefix is checked as well as
  // the length.
  Problem(Post("/api/v1/me/offline", R"({"item_id": "ver_00000000000000000000000000"})", admin_token_), 400,
          "bad_request", "item_id: malformed");
  Problem(Post("/api/v1/me/offline",
               R"({"item_id": ")" + id::Encode("itm", item_) + R"(", "version_id": "x"})", admin_token_),
          400, "bad_request", "version_id: malformed");

  // The file: ranges, HEAD, conditions on the ETag, its download name.
  const std::string file = "/api/v1/me/offline/" + copy + "/file";
  auto whole = server_->Get(file, Bearer(admin_token_));
  ASSERT_EQ(whole.status, 200) << whole.body;
  EXPECT_EQ(whole.body, data_);
  EXPECT_EQ(whole.header.Get("Content-Type"), "video/mp4");
  // The download is named after the copy's id, not after Film.MP4 on disk.
  EXPECT_EQ(whole.header.Get("Content-Disposition"), "attachment; filename=" + copy + ".mp4");
  EXPECT_EQ(whole.header.Get("Cache-Control"), "private, no-store");
  const std::string etag = whole.header.Get("ETag");
  id::ID copy_id = id::Decode("off", copy).value();
  // The tag starts with the decoded id's own text form, not with the off_ form used in the routes.
  EXPECT_TRUE(etag.starts_with("\"" + copy_id.String() + "-")) << etag;
  std::vector<std::string> h = Bearer(admin_token_);
  h.push_back("Range: bytes=100-199");
  auto part = server_->Do("GET", file, h);
  EXPECT_EQ(part.status, 206);
  // Both ends of a byte range are included, so 100-199 is 100 bytes.
  EXPECT_EQ(part.body, data_.substr(100, 100));
  auto head = server_->Do("HEAD", file, Bearer(admin_token_));
  EXPECT_EQ(head.status, 200);
  EXPECT_TRUE(head.body.empty());
  // The headers are rebuilt so that the Range of the previous request does not go along with
  // If-None-Match.
  h = Bearer(admin_token_);
  h.push_back("If-None-Match: " + etag);
  EXPECT_EQ(server_->Do("GET", file, h).status, 304);

  // Another account's copy is not found; so is a malformed id. Without the right, the file
  // is refused first.
  Problem(server_->Get("/api/v1/me/offline/" + copy, Bearer(alice_token_)), 404, "not_found");
  Problem(server_->Get(file, Bearer(alice_token_)), 403, "offline_forbidden");
  Problem(server_->Do("DELETE", "/api/v1/me/offline/" + copy, Bearer(alice_token_)), 404, "not_found");
  Problem(server_->Get("/api/v1/me/offline/itm_00000000000000000000000000", Bearer(admin_token_)), 404,
          "not_found");

  // A conversion prepares: its file is not ready.
  auto conv = Post("/api/v1/me/offline", AskBody("low"), admin_token_);
  ASSERT_EQ(conv.status, 200) << conv.body;
  EXPECT_EQ(Body(conv)["state"], "preparing");
  EXPECT_EQ(Body(conv)["container"], "mp4");
  const std::string conv_id = Body(conv)["id"];
  Problem(server_->Get("/api/v1/me/offline/" + conv_id + "/file", Bearer(admin_token_)), 409, "offline_not_ready");
  json all = Body(server_->Get("/api/v1/me/offline", Bearer(admin_token_)));
  ASSERT_EQ(all["items"].size(), 2u);
  EXPECT_EQ(all["items"][0]["id"], conv_id);  // newest first
  // In the list the original has an empty container, although the answer to the ask gave mp4 for
  // the same copy.
  EXPECT_EQ(all["items"][1]["container"], "");

  // Removing: 204, then gone, and the job cancelled.
  EXPECT_EQ(server_->Do("DELETE", "/api/v1/me/offline/" + conv_id, Bearer(admin_token_)).status, 204);
  Problem(server_->Get("/api/v1/me/offline/" + conv_id, Bearer(admin_token_)), 404, "not_found");
  // The job's row is kept and marked cancelled, not deleted with the copy.
  EXPECT_EQ(One("SELECT count(*) FROM jobs WHERE state = 'cancelled'"), "1");
}

// Refused batches come first and must leave the progress table empty, so the counts after them
// show what the accepted ones wrote. The copy asked for here matters: progress is saved only for a
// film of which the account has a copy.
TEST_F(OfflineRoutesTest, ProgressWatchedOffline) {
  ASSERT_EQ(Post("/api/v1/me/offline", AskBody(""), admin_token_).status, 200);
  const std::string itm = id::Encode("itm", item_);
  // An empty time leaves the field out altogether, which is how the missing-date case is made.
  auto entry = [&](std::string at) {
    json e = {{"item_id", itm}, {"position_ms", 60000}, {"duration_ms", 7200000}, {"completed", false}};
    if (!at.empty()) e["at"] = at;
    return e;
  };
  json many = {{"entries", json::array()}};
  // 201 entries are one above the limit. Each is valid by itself, so only their number can be the
  // reason for the refusal.
  for (int i = 0; i < 201; i++) many["entries"].push_back(entry("2026-01-01T10:00:00Z"));
  Problem(Post("/api/v1/me/offline/progress", many.dump(), admin_token_), 400, "bad_request", "entries: 200 at most");
  // The two good entries before the bad one must not be saved either: a batch is taken whole or
  // not at all, as the zero count below confirms.
  json third = {{"entries", {entry("2026-01-01T10:00:00Z"), entry("2026-01-01T10:01:00Z"), entry("")}}};
  Problem(Post("/api/v1/me/offline/progress", third.dump(), admin_token_), 400, "bad_request", "at: required");
  // The zero time is treated like a missing one and gives the same message.
  json zero = {{"entries", {entry("0001-01-01T00:00:00Z")}}};
  Problem(Post("/api/v1/me/offline/progress", zero.dump(), admin_token_), 400, "bad_request", "at: required");
  json bad = {{"entries", {entry("2026-01-01T10:00:00Z")}}};
  bad["entries"][0]["item_id"] = "itm_x";
  Problem(Post("/api/v1/me/offline/progress", bad.dump(), admin_token_), 400, "bad_request", "item_id: malformed");
  EXPECT_EQ(One("SELECT count(*) FROM playback_progress"), "0");

  EXPECT_EQ(Post("/api/v1/me/offline/progress", R"({"entries": []})", admin_token_).status, 204);
  // A date in the future is saved at the server's time.
  Problem(Post("/api/v1/me/offline/progress", json{{"entries", {entry("2999-01-01T00:00:00Z")}}}.dump(),
               admin_token_),
          400, "bad_request", "at: malformed");  // beyond what the server's clock can hold
  // One year ahead still fits the server's clock, so the entry is accepted, unlike the year 2999
  // above.
  auto saved = Post("/api/v1/me/offline/progress",
                    json{{"entries", {entry(FormatRFC3339(Now() + hours(24 * 365)))}}}.dump(), admin_token_);
  EXPECT_EQ(saved.status, 204) << saved.body;
  EXPECT_EQ(One("SELECT position_ms FROM playback_progress"), "60000");
  // In whole milliseconds, less than now plus one means at most now. Had the sent time been kept,
  // it would be about 31,536,000,000 ms too large.
  EXPECT_LT(std::stoll(One("SELECT client_event_at FROM playback_progress")), UnixMilli(Now()) + 1);
  // The alice account has no copy of the film: nothing of hers is written.
  EXPECT_EQ(Post("/api/v1/me/offline/progress", json{{"entries", {entry("2026-01-01T10:00:00Z")}}}.dump(),
                 alice_token_)
                .status,
            204);
  // The other account also got 204, although its entry was skipped; the single row is still the
  // administrator's.
  EXPECT_EQ(One("SELECT count(*) FROM playback_progress"), "1");
}

}  // namespace
}  // namespace quillmere::httpapi
