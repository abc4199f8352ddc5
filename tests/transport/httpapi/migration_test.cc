// The watch-state import routes over a running server: who may call them, what reaches the
// source, the audit row of an import (also a failed one) and one run at a time.
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>

#include "accounts_fixture.h"
#include "migration/fake_source.h"
#include "migration/migration.h"
#include "migration/sqlstore/sqlstore.h"

namespace quillmere::httpapi {
namespace {

using migration::testing::FakeSource;
using migration::testing::json;

// Sends preview and import requests to a running server whose migration service reads from a fake
// source server. SetUp fills and starts the fake, then starts the server on the fixture's
// database. Tests post a body pointing at the fake, then compare the answer, the requests the fake
// saw and the audit rows. The hook in the fake and the test thread share hold_ and seen_ under
// mu_, with cv_ to wake either side, so a test can stall a run in the middle of its reading.
class MigrationAPITest : public AccountsFixture {
 protected:
  void SetUp() override {
    source_.users = json::array({{{"Id", "u1"}, {"Name", "Zoé"}, {"Policy", {{"IsAdministrator", true}}}}});
    source_.folders = json::array({{{"Name", "Films"}, {"Locations", {"/srv/films"}}, {"CollectionType", "movies"}}});
    source_.items = {FakeSource::Item("m1", "Movie", "Amélie", "/srv/films/amelie.mkv")};
    // Runs on the fake's side for a request. It counts first and waits after, so a test that sees
    // seen_ above 0 knows a request has arrived and is not yet answered. While hold_ is false the
    // wait returns at once; while it waits it gives mu_ up, which lets Release take it.
    source_.before = [this](const migration::testing::SeenRequest&) {
      std::unique_lock lock(mu_);
      ++seen_;
      cv_.notify_all();
      cv_.wait(lock, [this] { return !hold_; });
    };
    source_.Start();
    Start([this](Options& o) {
      o.migration = migration::NewService(migration::sqlstore::New(*db_), {});
    });
  }
  void TearDown() override { Release(); }

  // The address and key are the fake's own, so the default body makes a run that succeeds. The
  // kind is passed on unchecked, which lets tests send ones the server refuses.
  json Body(std::string kind = "jellyfin") const {
    return {{"source", kind}, {"url", source_.URL()}, {"api_key", source_.key}};
  }
  // Counts failed imports as well as successful ones, since both are written under the same
  // action.
  int64_t Audits() { return Count("SELECT count(*) FROM audit_events WHERE action = 'migration.imported'"); }
  // The rowid decides between rows written at the same time. There must be a row already: the
  // result is unwrapped without a fallback.
  json LastAudit() {
    std::string details = sqlitedb::QueryOne<std::string>(
                              ctx_, db_->Reader(),
                              "SELECT details FROM audit_events WHERE action = 'migration.imported' "
                              "ORDER BY at DESC, rowid DESC LIMIT 1",
                              {}, [](sqlitedb::Rows& r, std::string& s) { return r.Scan(s); })
                              .value();
    return json::parse(details);
  }
  // hold_ changes under mu_, so a hook that has just tested it cannot fall asleep and miss the
  // wake-up. All waiters are woken, as more than one request may be held.
  void Release() {
    std::lock_guard lock(mu_);
    hold_ = false;
    cv_.notify_all();
  }

  FakeSource source_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool hold_ = false;
  int seen_ = 0;
};

TEST_F(MigrationAPITest, OnlyAdministratorsBeforeTheBodyIsRead) {
  Caller member = Invite("adult", "alice@example.org");
  Caller quick = QuickUnlockedOwner();
  for (const Caller& c : {member, quick}) {
    for (std::string_view path : {"/api/v1/admin/migration/preview", "/api/v1/admin/migration/import"}) {
      // Sent through the server's raw client because the body is not JSON. A 403 here rather than
      // a 400 shows that the caller is judged before the body is parsed.
      testing::HttpResponse r = server_->Do("POST", path, {"Authorization: Bearer " + c.token}, "{not json");
      EXPECT_EQ(r.status, 403) << path << r.body;
      EXPECT_EQ(Code(r), "forbidden");
      EXPECT_EQ(JSON(r).value("title", ""), "administrators only");
    }
  }
  EXPECT_EQ(Do("POST", "/api/v1/admin/migration/preview", {}, Body()).status, 401);
  EXPECT_TRUE(source_.Requests().empty());
  EXPECT_EQ(Audits(), 0);
}

TEST_F(MigrationAPITest, RefusalsBeforeAnyRequestToTheSource) {
  struct Case {
    json body;
    int status;
    std::string code, title;
  };
  json typo = Body();
  // The right key is still there; the unknown field beside it is enough for a 400. Its code and
  // title are left empty in the table, which skips those two checks.
  typo["apikey"] = "x";
  json query = Body(), fragment = Body(), user = Body(), blank = Body(), bad_account = Body();
  query["url"] = source_.URL("/?a=1");
  fragment["url"] = source_.URL("/#top");
  user["url"] = "http://admin:pw@127.0.0.1:1";
  blank["api_key"] = "   ";
  // A known kind without support gets 422, an unknown one 400. Kinds are compared with their case,
  // so "Jellyfin" is as unknown as "kodi".
  for (const Case& c : std::vector<Case>{
           {typo, 400, "", ""},
           {Body("plex"), 422, "source_not_supported", "plex is not supported yet"},
           {Body("Jellyfin"), 400, "bad_request", "unknown source kind"},
           {Body("kodi"), 400, "bad_request", "unknown source kind"},
           {query, 400, "bad_request", "the server address must not carry a user, a query or a fragment"},
           {fragment, 400, "bad_request", "the server address must not carry a user, a query or a fragment"},
           {user, 400, "bad_request", "the server address must not carry a user, a query or a fragment"},
           {blank, 400, "bad_request", "an API key of the source server is required"},
       }) {
    testing::HttpResponse r = Do("POST", "/api/v1/admin/migration/preview", owner_, c.body);
    EXPECT_EQ(r.status, c.status) << c.body.dump() << " " << r.body;
    if (!c.code.empty()) {
      EXPECT_EQ(Code(r), c.code);
      EXPECT_EQ(JSON(r).value("title", ""), c.title);
    }
  }
  EXPECT_TRUE(source_.Requests().empty());
  EXPECT_EQ(Audits(), 0);

  // An account that does not exist refuses the run after reading, before writing.
  json unknown = Body();
  // Maps a user of the source to an account here: u1 is the fake's user, and no account has the
  // other id.
  unknown["users"] = {{"u1", "acc_nobody"}};
  testing::HttpResponse r = Do("POST", "/api/v1/admin/migration/import", owner_, unknown);
  EXPECT_EQ(r.status, 400) << r.body;
  EXPECT_EQ(JSON(r).value("title", ""), "unknown account acc_nobody");
  // The previews refused above wrote nothing, so this one row belongs to the import.
  EXPECT_EQ(Audits(), 1);
  EXPECT_EQ(LastAudit()["failed"], true);
}

TEST_F(MigrationAPITest, PreviewLeavesNoTraceAndImportIsAudited) {
  testing::HttpResponse r = Do("POST", "/api/v1/admin/migration/preview", owner_, Body());
  ASSERT_EQ(r.status, 200) << r.body;
  json report = JSON(r);
  EXPECT_EQ(report["dry_run"], true);
  EXPECT_EQ(report["source"], (json{{"kind", "jellyfin"}, {"id", "jf-1"}, {"name", "Salon"}, {"version", "10.8.13"}}));
  // The server holds no media of its own, so the fake's one film finds no counterpart; the import
  // below therefore counts 0 for progress, history and list.
  EXPECT_EQ(report["items"]["unmatched"], 1);
  EXPECT_EQ(report["users"][0]["account_id"], owner_.account_id);  // "Zoé" is the owner's name
  EXPECT_EQ(report["users"][0]["auto"], true);
  EXPECT_EQ(Audits(), 0);

  r = Do("POST", "/api/v1/admin/migration/import", owner_, Body());
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(JSON(r)["dry_run"], false);
  ASSERT_EQ(Audits(), 1);
  EXPECT_EQ(LastAudit(), (json{{"source", "jellyfin"}, {"server", "Salon"}, {"version", "10.8.13"}, {"progress", 0},
                               {"history", 0}, {"list", 0}, {"failed", false}}));

  // A key the source refuses: 502, audited as failed, and the key is nowhere in the answer,
  // the audit row or the log.
  json wrong = Body();
  wrong["api_key"] = "not-the-key-4711";
  r = Do("POST", "/api/v1/admin/migration/import", owner_, wrong);
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(Code(r), "source_unauthorized");
  EXPECT_EQ(JSON(r).value("title", ""), "the source server refused the API key");
  ASSERT_EQ(Audits(), 2);
  // The server's name and version stay empty, because the source refused the key before telling
  // them.
  EXPECT_EQ(LastAudit(), (json{{"source", "jellyfin"}, {"server", ""}, {"version", ""}, {"progress", 0},
                               {"history", 0}, {"list", 0}, {"failed", true}}));
  // The whole key is looked for: four digits alone turn up by chance in the log's times and ids.
  for (const std::string& text : {r.body, LastAudit().dump(), log_.Text()}) {
    // The two pieces overlap in "key", so a key cut short at its start or at its end is still
    // found by one of them.
    EXPECT_EQ(text.find("not-the-key"), std::string::npos) << text;
    EXPECT_EQ(text.find("key-4711"), std::string::npos) << text;
  }

  // A source of the other kind.
  r = Do("POST", "/api/v1/admin/migration/import", owner_, Body("emby"));
  EXPECT_EQ(r.status, 502);
  // The fake answers as jellyfin while the body says emby; the code names the kind that was found.
  EXPECT_EQ(Code(r), "source_is_jellyfin");
  EXPECT_EQ(Audits(), 3);
}

TEST_F(MigrationAPITest, OneRunAtATime) {
  {
    // Set before the import starts, otherwise the first run could be over before the second one is
    // tried.
    std::lock_guard lock(mu_);
    hold_ = true;
  }
  // Needs a thread of its own, since the call returns only with the answer and the answer waits
  // for Release.
  auto first = std::async(std::launch::async, [this] { return Do("POST", "/api/v1/admin/migration/import", owner_, Body()); });
  {
    std::unique_lock lock(mu_);
    // Once the fake has seen a request the first run is certainly under way. The condition also
    // holds if that request came before the wait began.
    ASSERT_TRUE(cv_.wait_for(lock, std::chrono::seconds(30), [this] { return seen_ > 0; }));
  }
  for (std::string_view path : {"/api/v1/admin/migration/preview", "/api/v1/admin/migration/import"}) {
    testing::HttpResponse r = Do("POST", path, owner_, Body());
    EXPECT_EQ(r.status, 409) << r.body;
    EXPECT_EQ(Code(r), "migration_running");
    EXPECT_EQ(JSON(r).value("title", ""), "a migration is already running");
  }
  ASSERT_EQ(Audits(), 1);  // the refused import, not the refused preview
  EXPECT_EQ(LastAudit()["failed"], true);
  EXPECT_EQ(LastAudit()["progress"], 0);
  Release();
  // The first run ends normally after being held, and its row comes second because a run is
  // audited when it finishes.
  EXPECT_EQ(first.get().status, 200);
  EXPECT_EQ(Audits(), 2);
  EXPECT_EQ(LastAudit()["failed"], false);
}

}  // namespace
}  // namespace quillmere::httpapi
