// The private space routes over a running server: the private space over its real store and
// the real library service, a prober that takes any file but one beginning "text" for a
// video, and the free space in the test's hands.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "identity/fixture.h"
#include "library/library.h"
#include "library/sqlstore/sqlstore.h"
#include "platform/logging/recent.h"
#include "privatespace/privatespace.h"
#include "privatespace/sqlstore/sqlstore.h"
#include "storage/root.h"
#include "testing/eventually.h"
#include "transport/httpapi/fixture.h"

namespace quillmere::httpapi {
namespace {

using identity::testing::kAdminPassword;
using identity::testing::kAlicePassword;
using nlohmann::json;

class TextIsNoMedia final : public mediaanalysis::Prober {
 public:
  quillmere::Result<mediaanalysis::Analysis> Probe(const Context&, const storage::Root& root,
                                                   std::string_view rel) override {
    std::string head = root.GetFS().ReadFile(rel).value_or("").substr(0, 4);
    if (head == "text") return Fail(Errorf("%w: invalid data", mediaanalysis::kErrUnreadable));
    mediaanalysis::Analysis a;
    a.streams.push_back({.kind = "video"});
    return a;
  }
};

class PrivateRoutesTest : public identity::testing::ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    SetPolicy(admin_, [](identity::Policy& p) { p.private_quota_bytes = 1000; });
    library::Options lo;
    lo.private_dir = tmp_.Join("private");
    libs_ = std::make_shared<library::Service>(library::sqlstore::New(*db_), std::move(lo));
    privatespace::Options o{.dir = tmp_.Join("private"),
                            .prober = std::make_shared<TextIsNoMedia>(),
                            .is_media = [](std::string_view n) { return n.ends_with(".mkv"); },
                            .free = [this](std::string_view) -> std::optional<int64_t> { return free_.load(); }};
    space_ = privatespace::Service::New(privatespace::sqlstore::New(*db_), privatespace::LibrariesOf(libs_), o).value();
    recent_ = logging::NewRecent();
    logger_ = logging::NewWith(logging::StreamSink(log_), "json", logging::NewLevel(logging::kDebug), recent_);
    handler_ = NewHandler({.logger = logger_, .identity = svc_, .private_space = space_}).value();
    server_ = std::make_unique<TestServer>(handler_);
    admin_token_ = Login("admin@example.org", kAdminPassword).value().token;
    alice_token_ = Login("alice@example.org", kAlicePassword).value().token;
  }
  void TearDown() override {
    server_.reset();
    detail::SetIdleBodyLimit(kIdleBodyLimit);
    ServiceTest::TearDown();
  }
  std::vector<std::string> Bearer(const std::string& token, std::vector<std::string> more = {}) {
    more.push_back("Authorization: Bearer " + token);
    return more;
  }
  testing::HttpResponse Announce(const std::string& name, int64_t size, const std::string& token = "") {
    return server_->Do("POST", "/api/v1/me/library/uploads", Bearer(token.empty() ? admin_token_ : token),
                       json{{"filename", name}, {"size_bytes", size}, {"media_type", "video/x-matroska"}}.dump());
  }
  // The upload's path from a 201 answer.
  std::string Created(const testing::HttpResponse& r) {
    EXPECT_EQ(r.status, 201) << r.body;
    return r.header.Get("Location");
  }
  testing::HttpResponse Patch(const std::string& at, int64_t offset, std::string_view body,
                              std::string type = "application/offset+octet-stream") {
    return server_->Do("PATCH", at,
                       Bearer(admin_token_, {"Content-Type: " + type, "Upload-Offset: " + std::to_string(offset)}),
                       body);
  }
  testing::HttpResponse Head(const std::string& at) { return server_->Do("HEAD", at, Bearer(admin_token_)); }
  void Problem(const testing::HttpResponse& r, int status, const std::string& code, const std::string& text = "") {
    EXPECT_EQ(r.status, status) << r.body;
    json b = json::parse(r.body, nullptr, false);
    if (!b.is_object()) return;  // HEAD: no body
    EXPECT_EQ(b.value("code", ""), code) << r.body;
    if (!text.empty()) {
      EXPECT_TRUE(b.value("title", "") == text || b.value("detail", "") == text) << r.body;
    }
  }
  std::string Offset(const testing::HttpResponse& r) { return r.header.Get("Upload-Offset"); }
  // A PATCH on a connection of its own announcing length bytes, of which only first is sent:
  // the test sends the rest (or not) on the returned socket.
  int OpenPatch(const std::string& at, int64_t offset, int64_t length, const std::string& first) {
    int fd = testing::Dial(server_->addr());
    EXPECT_GE(fd, 0);
    EXPECT_TRUE(testing::SendRaw(fd, "PATCH " + at + " HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + admin_token_ +
                                         "\r\nContent-Type: application/offset+octet-stream\r\nUpload-Offset: " +
                                         std::to_string(offset) + "\r\nContent-Length: " + std::to_string(length) +
                                         "\r\n\r\n" + first));
    return fd;
  }

  std::ostringstream log_;
  std::shared_ptr<logging::Recent> recent_;
  logging::Logger logger_;
  std::atomic<int64_t> free_{int64_t{1} << 50};
  std::shared_ptr<library::Service> libs_;
  std::shared_ptr<privatespace::Service> space_;
  http::Handler handler_;
  std::unique_ptr<TestServer> server_;
  std::string admin_token_, alice_token_;
};

TEST_F(PrivateRoutesTest, AnUploadInPartsIsFiledAndCounted) {
  testing::HttpResponse r = Announce("Vacances.mkv", 10);
  std::string at = Created(r);
  ASSERT_TRUE(at.starts_with("/api/v1/me/library/uploads/upl_")) << at;
  EXPECT_EQ(Offset(r), "0");
  EXPECT_EQ(r.header.Get("Upload-Length"), "10");
  EXPECT_EQ(r.header.Get("Cache-Control"), "no-store");
  json st = json::parse(r.body);
  EXPECT_EQ(st["filename"], "Vacances.mkv");
  EXPECT_EQ(st["size_bytes"], 10);
  EXPECT_EQ(st["offset_bytes"], 0);

  r = Patch(at, 0, "01234");
  EXPECT_EQ(r.status, 204) << r.body;
  EXPECT_EQ(Offset(r), "5");
  EXPECT_FALSE(r.header.Has("Upload-Complete"));
  r = Head(at);
  EXPECT_EQ(r.status, 204);
  EXPECT_EQ(Offset(r), "5");
  EXPECT_EQ(r.header.Get("Upload-Length"), "10");

  json space = json::parse(server_->Get("/api/v1/me/library", Bearer(admin_token_)).body);
  EXPECT_FALSE(space.contains("library_id"));
  EXPECT_EQ(space["quota_bytes"], 1000);
  EXPECT_EQ(space["reserved_bytes"], 10);
  ASSERT_EQ(space["uploads"].size(), 1u);
  EXPECT_EQ(space["uploads"][0]["offset_bytes"], 5);

  r = Patch(at, 5, "56789");
  EXPECT_EQ(r.status, 204) << r.body;
  EXPECT_EQ(r.header.Get("Upload-Complete"), "1");
  EXPECT_EQ(Offset(r), "10");
  Problem(Head(at), 404, "not_found");
  Problem(Patch(at, 10, ""), 404, "not_found");
  Problem(server_->Do("DELETE", at, Bearer(admin_token_)), 404, "not_found");

  space = json::parse(server_->Get("/api/v1/me/library", Bearer(admin_token_)).body);
  EXPECT_TRUE(std::string(space["library_id"]).starts_with("lib_"));
  EXPECT_EQ(space["used_bytes"], 10);
  EXPECT_EQ(space["reserved_bytes"], 0);
  EXPECT_EQ(space["uploads"], json::array());
  json me = json::parse(server_->Get("/api/v1/me", Bearer(admin_token_)).body);
  EXPECT_EQ(me["private_usage_bytes"], 10);
  json accounts = json::parse(server_->Get("/api/v1/accounts", Bearer(admin_token_)).body);
  ASSERT_TRUE(accounts.is_array()) << accounts;
  ASSERT_EQ(accounts.size(), 2u);
  for (const json& a : accounts) {
    EXPECT_EQ(a["private_usage_bytes"], a["email"] == "admin@example.org" ? 10 : 0) << a;
  }
  // Alice has no quota: her space answers 0 and she cannot announce.
  json alice = json::parse(server_->Get("/api/v1/me/library", Bearer(alice_token_)).body);
  EXPECT_EQ(alice["quota_bytes"], 0);
}

TEST_F(PrivateRoutesTest, Refusals) {
  // Eight unfinished uploads of 10 bytes are the limit.
  std::vector<std::string> ups;
  for (int i = 0; i < 8; ++i) ups.push_back(Created(Announce("v.mkv", 10)));
  const std::string at = ups[0];
  ASSERT_EQ(Patch(at, 0, "abc").status, 204);
  struct Case {
    std::string name;
    std::function<testing::HttpResponse()> call;
    int status;
    std::string code;
    std::string text;
    std::string offset;  // the Upload-Offset expected, "" when not checked
  };
  const Case cases[] = {
      {"no quota", [&] { return Announce("a.mkv", 5, alice_token_); }, 403, "private_library_disabled",
       "this account has no private space: the administrator sets its quota"},
      {"size 0", [&] { return Announce("a.mkv", 0); }, 422, "validation_failed", "filename and a size above 0 are required"},
      {"empty name", [&] { return Announce("", 5); }, 422, "validation_failed"},
      {"text", [&] { return Announce("notes.txt", 5); }, 415, "unsupported_media_type", "only video, audio and picture files"},
      {"ninth upload", [&] { return Announce("a.mkv", 5); }, 429, "too_many_uploads"},
      {"wrong offset", [&] { return Patch(at, 1, "x"); }, 409, "upload_offset_mismatch",
       "the offset is not where this upload stands: ask for it with HEAD", "3"},
      {"type with a parameter", [&] { return Patch(at, 3, "x", "application/offset+octet-stream; charset=x"); }, 400,
       "bad_request", "Content-Type: application/offset+octet-stream expected"},
      {"no offset", [&] {
         return server_->Do("PATCH", at, Bearer(admin_token_, {"Content-Type: application/offset+octet-stream"}), "x");
       }, 400, "bad_request", "Upload-Offset: a number is required"},
      {"negative offset", [&] { return Patch(at, -1, "x"); }, 400, "bad_request"},
      {"malformed id", [&] { return Patch("/api/v1/me/library/uploads/upl_x", 0, "x"); }, 404, "not_found",
       "Resource not found"},
      {"another account's upload", [&] {
         return server_->Do("HEAD", at, Bearer(alice_token_));
       }, 404, "", ""},
  };
  for (const Case& c : cases) {
    testing::HttpResponse r = c.call();
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    if (!c.code.empty()) Problem(r, c.status, c.code, c.text);
    if (!c.offset.empty()) { EXPECT_EQ(Offset(r), c.offset) << c.name; }
  }
  // A cancelled upload makes room for the ninth.
  EXPECT_EQ(server_->Do("DELETE", ups[7], Bearer(admin_token_)).status, 204);
  std::string ninth = Created(Announce("a.mkv", 5));
  for (size_t i = 1; i < 7; ++i) ASSERT_EQ(server_->Do("DELETE", ups[i], Bearer(admin_token_)).status, 204);
  ASSERT_EQ(server_->Do("DELETE", ninth, Bearer(admin_token_)).status, 204);

  // The quota: usage (none) + reservations (10) + size one byte over 1000.
  Problem(Announce("q.mkv", 991), 507, "quota_exceeded", "this file does not fit in the quota of this account");
  // Free space under the floor.
  free_ = privatespace::kDefaultMinFree;
  Problem(Announce("q.mkv", 5), 507, "storage_full", "the server's disk has no room for this file");
  free_ = int64_t{1} << 50;

  // A body longer than the rest: exactly the announced bytes are kept; an empty PATCH files it.
  testing::HttpResponse r = Patch(at, 3, "defghijKLMNOP");
  Problem(r, 413, "upload_too_long", "more bytes than announced");
  EXPECT_EQ(Offset(r), "10");
  EXPECT_EQ(Offset(Head(at)), "10");
  r = Patch(at, 10, "");
  EXPECT_EQ(r.status, 204) << r.body;
  EXPECT_EQ(r.header.Get("Upload-Complete"), "1");

  // A text named as a film: refused on its last PATCH, and gone.
  std::string text = Created(Announce("film.mkv", 8));
  ASSERT_EQ(Patch(text, 0, "text").status, 204);
  r = Patch(text, 4, " abc");
  Problem(r, 422, "not_media", "this file holds neither picture nor sound");
  EXPECT_EQ(Offset(r), "0");
  EXPECT_EQ(r.header.Get("Upload-Length"), "8");
  Problem(Head(text), 404, "not_found");
}

TEST_F(PrivateRoutesTest, OnePatchAtATime) {
  std::string at = Created(Announce("long.mkv", 100));
  // A first PATCH announces 100 bytes and sends 10, then waits.
  int fd = OpenPatch(at, 0, 100, "0123456789");
  ASSERT_TRUE(testing::Eventually([&] { return Offset(Head(at)) == "10"; }));
  testing::HttpResponse r = Patch(at, 10, "x");
  Problem(r, 409, "upload_busy", "another request is writing this upload");
  Problem(server_->Do("DELETE", at, Bearer(admin_token_)), 409, "upload_busy");
  ASSERT_TRUE(testing::SendRaw(fd, std::string(90, 'y')));
  Result<testing::HttpResponse> first = testing::ReadResponse(fd);
  ::close(fd);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 204) << first->body;
  EXPECT_EQ(first->header.Get("Upload-Complete"), "1");
}

TEST_F(PrivateRoutesTest, ASilentClientLosesItsRequestButNotItsBytes) {
  detail::SetIdleBodyLimit(milliseconds(300));
  std::string at = Created(Announce("phone.mkv", 100));
  int fd = OpenPatch(at, 0, 100, "0123456789");
  Result<testing::HttpResponse> cut = testing::ReadResponse(fd);
  ::close(fd);
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->status, 500);
  EXPECT_EQ(cut->header.Get("Upload-Offset"), "10");
  EXPECT_EQ(Offset(Head(at)), "10");
  EXPECT_NE(log_.str().find("private space: upload cut"), std::string::npos) << log_.str();
  EXPECT_EQ(log_.str().find("request failed"), std::string::npos) << log_.str();
  EXPECT_TRUE(recent_->Snapshot(logging::kDebug).groups.empty()) << "no problem group for a cut upload\n" << log_.str();

  // A slow client that keeps sending is never cut, however long the whole body takes.
  fd = OpenPatch(at, 10, 90, "");
  for (int i = 0; i < 9; ++i) {
    std::this_thread::sleep_for(milliseconds(100));
    ASSERT_TRUE(testing::SendRaw(fd, std::string(10, 'z')));
  }
  Result<testing::HttpResponse> slow = testing::ReadResponse(fd);
  ::close(fd);
  ASSERT_TRUE(slow);
  EXPECT_EQ(slow->status, 204) << slow->body;
  EXPECT_EQ(slow->header.Get("Upload-Complete"), "1");
}

TEST_F(PrivateRoutesTest, DeletingAPrivateTitle) {
  std::string at = Created(Announce("Film.mkv", 4));
  ASSERT_EQ(Patch(at, 0, "film").status, 204);
  // The scan's part: a title for the filed file in the private library.
  library::Service::Private own = libs_->PrivateOf(ctx_, admin_).value();
  ASSERT_TRUE(own.found);
  auto lit = [](const id::ID& i) { return Sprintf("x'%s'", privatespace::Hex(i)); };
  id::ID item = id::New(), ed = id::New(), ver = id::New(), file = id::New();
  auto exec = [&](const std::string& sql) { ASSERT_TRUE(db_->Writer().ExecContext(ctx_, sql, {})) << sql; };
  exec(Sprintf("INSERT INTO media_items (id, library_id, kind, root_id, match_key, title, sort_title, match_state, "
               "added_at, created_at, updated_at) VALUES (%s, %s, 'personal_video', %s, 'film', 'Film', 'film', "
               "'unmatched', 1, 1, 1)",
               lit(item), lit(own.library.id), lit(item)));
  exec(Sprintf("INSERT INTO editions (id, item_id, label, created_at) VALUES (%s, %s, '', 1)", lit(ed), lit(item)));
  exec(Sprintf("INSERT INTO media_versions (id, edition_id, created_at) VALUES (%s, %s, 1)", lit(ver), lit(ed)));
  exec(Sprintf("INSERT INTO media_files (id, source_id, rel_path, size_bytes, mtime, presence, presence_since, "
               "first_seen_at, last_seen_at, created_at, updated_at, version_id, identify_state) VALUES (%s, %s, "
               "'Film.mkv', 4, 1, 'present', 1, 1, 1, 1, 1, %s, 'linked')",
               lit(file), lit(own.source.id), lit(ver)));
  const std::string target = "/api/v1/me/library/items/" + id::Encode("itm", item);
  Problem(server_->Do("DELETE", target, Bearer(admin_token_)), 428, "confirmation_required",
          "deleting needs X-Confirm-Delete: item");
  Problem(server_->Do("DELETE", target, Bearer(admin_token_, {"X-Confirm-Delete: yes"})), 428,
          "confirmation_required");
  Problem(server_->Do("DELETE", target, Bearer(alice_token_, {"X-Confirm-Delete: item"})), 404, "not_found");
  std::string path = space_->AccountDir(admin_) + "/Film.mkv";
  ASSERT_TRUE(std::filesystem::exists(path));
  EXPECT_EQ(server_->Do("DELETE", target, Bearer(admin_token_, {"X-Confirm-Delete: item"})).status, 204);
  EXPECT_FALSE(std::filesystem::exists(path));
  Problem(server_->Do("DELETE", target, Bearer(admin_token_, {"X-Confirm-Delete: item"})), 404, "not_found");
}

}  // namespace
}  // namespace quillmere::httpapi
