// The self-update routes over a running server, with a release server on loopback: who may
// call them, the status with the module's feature, the settings through the module service,
// a check now, and the install request with its audit row.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "accounts_fixture.h"
#include "modules/repo/repo.h"
#include "modules/service.h"
#include "modules/sqlstore/sqlstore.h"
#include "testing/signer.h"
#include "testing/test_server.h"
#include "updates/service.h"

namespace quillmere::updates {
// Lets a test run one pass of the service on its own thread, so the state a pass leaves can be
// checked right after the call, with no waiting for a background loop.
class ServicePeer {
 public:
  static void Tick(Service& s, const Context& ctx) { s.Tick(ctx); }
};
}  // namespace quillmere::updates

namespace quillmere::httpapi {
namespace {

using json = nlohmann::ordered_json;

// The signer's key and updates::Key are different types, so the bytes are copied across one by
// one.
updates::Key KeyOf(const quillmere::testing::Signer& s) {
  modules::repo::PublicKey k = s.key();
  return updates::Key(k.begin(), k.end());
}

// Each test gets an update service at version 1.1.0, a loopback release server whose files Publish
// can replace at will, and usually the module service. A test changes what is on offer with
// Publish, drives the routes through Do, and then reads the status, the audit rows or the requests
// the release server has seen.
class UpdatesAPITest : public AccountsFixture {
 protected:
  void SetUp() override { StartWith(true, true); }

  // The server with the update service (its source may be on loopback over http when local)
  // and, when asked, the module service holding "system.updates".
  void StartWith(bool with_modules, bool local) {
    // Set before Publish, which takes the hash and the size from it: 4096 bytes here.
    artifact_ = std::string(4096, 'z');
    Publish("1.2.0");
    std::filesystem::create_directories(tmp_.Join("updates"));
    // The temporary stream closes at the end of the statement, so the file is complete before the
    // service is built on the folder. Its number is the version Publish puts in keys.json.
    std::ofstream(tmp_.Join("updates/keys-version")) << "1\n";
    // The running version is 1.1.0, so the published 1.2.0 counts as newer. The root key given
    // here is the public key of the signer behind keys.json.
    svc_updates_ = std::make_shared<updates::Service>(updates::Options{.dir = tmp_.Join("updates"),
                                                                       .version = "1.1.0",
                                                                       .root = KeyOf(root_),
                                                                       .layout = "tar",
                                                                       .allow_local = local});
    Start([&](Options& o) {
      if (with_modules) {
        std::vector<uint8_t> key(32, 7);
        // The go hook runs the work inline instead of on another thread, so whatever the module
        // service hands to it has ended when the hook returns and the tests need no wait.
        mods_ = modules::NewService(
            {.store = modules::sqlstore::New(*db_),
             .sealer = secretbox::Box::New(key).value(),
             .modules = {std::make_shared<updates::Module>(svc_updates_, source_.URL("/stable/latest.json"), "")},
             .go = [](const Context& c, std::string, std::function<void(const Context&)> work) { work(c); }});
        ASSERT_TRUE(mods_->Start(ctx_));
        o.modules = mods_;
      }
      // Set with or without modules: the update routes exist in both cases, and o.modules alone
      // makes the difference NoModulesTest looks at.
      o.updates = svc_updates_;
    });
  }
  // Builds a chain of two signatures: root_ signs keys.json, which lists the key of release_, and
  // release_ signs the manifest. Calling it again with another version changes what the next check
  // finds, while the artifact stays the same.
  void Publish(const std::string& version) {
    // Hash and size come from the very bytes served below, and the expiry lies 720 hours ahead of
    // now, so the manifest is current whenever the test runs.
    json m = {{"version", version},
              {"released_at", "2026-12-01T10:00:00Z"},
              {"artifacts",
               {{"tar-amd64",
                 {{"url", source_.URL("/files/q.tar.gz")}, {"sha256", modules::repo::Sha256Hex(artifact_)},
                  {"size", artifact_.size()}}}}},
              {"expires", FormatRFC3339(Now() + hours(24 * 30))}};
    // Serve takes the same lock, so no request is answered while the four files are half replaced.
    // Two requests may still fall on either side of a Publish.
    std::lock_guard lock(mu_);
    files_["/stable/latest.json"] = m.dump();
    // The signature covers the prefix and then the exact text served above. Both dump() calls give
    // the same bytes because m does not change in between; formatting one of them differently
    // would break the match.
    files_["/stable/latest.json.sig"] = release_.SignBytes(std::string(updates::kSignedPrefix) + m.dump());
    // The empty list is spelled json::array() because empty braces would give null.
    files_["/stable/keys.json"] = root_.Envelope(
        "server-keys", json{{"version", 1}, {"keys", {release_.text()}}, {"revoked", json::array()}});
    files_["/files/q.tar.gz"] = artifact_;
  }
  // Looks up the request target as it came, with no normalising. The body is copied out while the
  // lock is held, so a later Publish cannot change an answer under way.
  quillmere::testing::Reply Serve(const quillmere::testing::SeenRequest& r) {
    std::lock_guard lock(mu_);
    if (auto it = files_.find(r.target); it != files_.end()) return {.body = it->second};
    return {.status = 404};
  }
  testing::HttpResponse TurnOn() {
    return Do("PATCH", "/api/v1/admin/updates", owner_, {{"enabled", true}});
  }
  // Counts requests that were accepted for install; the tests compare it before and after
  // refusals.
  int64_t Audits() { return Count("SELECT count(*) FROM audit_events WHERE action = 'update.requested'"); }

  quillmere::testing::Signer release_{tmp_, "release"};
  quillmere::testing::Signer root_{tmp_, "root"};
  std::mutex mu_;
  std::map<std::string, std::string> files_;
  std::string artifact_;
  // Declared after mu_, files_ and artifact_, so it is destroyed before them and its handler,
  // which captures this, does not outlive the data it reads.
  quillmere::testing::TestServer source_{[this](const quillmere::testing::SeenRequest& r) { return Serve(r); }};
  std::shared_ptr<updates::Service> svc_updates_;
  std::shared_ptr<modules::Service> mods_;
};

// Being the owner is not enough: a quick-unlocked owner session gets the same 403 as a member, and
// a caller without a session gets 401.
TEST_F(UpdatesAPITest, OnlyAdministratorsFollowOrDriveUpdates) {
  Caller member = Invite("adult", "alice@example.org");
  Caller quick = QuickUnlockedOwner();
  struct Route {
    const char* method;
    const char* path;
  };
  for (const Caller& c : {member, quick}) {
    for (Route route : {Route{"GET", "/api/v1/admin/updates"}, Route{"PATCH", "/api/v1/admin/updates"},
                        Route{"POST", "/api/v1/admin/updates/check"}, Route{"POST", "/api/v1/admin/updates/apply"}}) {
      testing::HttpResponse r = Do(route.method, route.path, c, {{"enabled", true}});
      EXPECT_EQ(r.status, 403) << route.path << r.body;
      EXPECT_EQ(Code(r), "forbidden");
      EXPECT_EQ(JSON(r).value("title", ""), "administrators only");
    }
  }
  EXPECT_EQ(Do("GET", "/api/v1/admin/updates", {}).status, 401);
  // Neither the refused PATCH nor the refused check reached out to the release server, so the
  // refusal comes before the work.
  EXPECT_TRUE(source_.Requests().empty());
}

TEST_F(UpdatesAPITest, TheStatusCarriesTheModulesFeatureAndItsSettingsChange) {
  testing::HttpResponse r = Do("GET", "/api/v1/admin/updates", owner_);
  ASSERT_EQ(r.status, 200) << r.body;
  nlohmann::json st = JSON(r);
  EXPECT_EQ(st["current_version"], "1.1.0");
  EXPECT_EQ(st["managed"], true);
  EXPECT_EQ(st["enabled"], false);
  EXPECT_EQ(st["policy"], "notify");
  EXPECT_EQ(st["state"], "idle");
  // Before the first check these fields are present and null, whereas last_error is left out of
  // the object altogether.
  EXPECT_TRUE(st["latest"].is_null());
  EXPECT_TRUE(st["last_check"].is_null());
  EXPECT_TRUE(st["last_result"].is_null());
  EXPECT_FALSE(st.contains("last_error"));
  EXPECT_EQ(st["feature"]["id"], "system.updates");
  EXPECT_EQ(st["feature"]["state"], "disabled");

  // The source is up and offers 1.2.0, so the 409 comes from the disabled feature and not from the
  // check itself.
  testing::HttpResponse off = Do("POST", "/api/v1/admin/updates/check", owner_);
  EXPECT_EQ(off.status, 409);
  EXPECT_EQ(Code(off), "update_disabled");

  // 24 is outside the accepted range, while 22 is taken further down.
  testing::HttpResponse bad = Do("PATCH", "/api/v1/admin/updates", owner_, {{"settings", {{"window_start", 24}}}});
  EXPECT_EQ(bad.status, 422);
  EXPECT_EQ(Code(bad), "validation_failed");
  // An unknown name inside settings fails validation with 422; an unknown member beside settings
  // makes the body itself bad and gives 400.
  EXPECT_EQ(Do("PATCH", "/api/v1/admin/updates", owner_, {{"settings", {{"nope", 1}}}}).status, 422);
  EXPECT_EQ(Do("PATCH", "/api/v1/admin/updates", owner_, {{"enabled", true}, {"extra", 1}}).status, 400);

  // Switching on checks the source at once (the module's check).
  testing::HttpResponse on = Do("PATCH", "/api/v1/admin/updates", owner_,
                                {{"enabled", true}, {"settings", {{"policy", "auto"}, {"window_start", 22}}}});
  ASSERT_EQ(on.status, 200) << on.body;
  nlohmann::json changed = JSON(on);
  EXPECT_EQ(changed["enabled"], true);
  EXPECT_EQ(changed["policy"], "auto");
  EXPECT_EQ(changed["state"], "available");
  EXPECT_EQ(changed["latest"]["version"], "1.2.0");
  EXPECT_EQ(changed["latest"]["size_bytes"], artifact_.size());
  EXPECT_EQ(changed["feature"]["state"], "enabled");
}

// Walks one server through the whole path: disabled, enabled with nothing newer, a release
// available, two accepted requests, and the hand-over. The steps build on each other, so their
// order matters.
TEST_F(UpdatesAPITest, ApplyIsRecordedAndTheLoopHandsTheReleaseOver) {
  testing::HttpResponse none = Do("POST", "/api/v1/admin/updates/apply", owner_);
  EXPECT_EQ(none.status, 409);
  EXPECT_EQ(Code(none), "update_disabled");
  ASSERT_EQ(TurnOn().status, 200);
  // Enabling has already checked the source while it offered 1.2.0. Now it offers the running
  // version, so the idle state below also shows that a new check replaces the earlier finding.
  Publish("1.1.0");
  testing::HttpResponse same = Do("POST", "/api/v1/admin/updates/check", owner_);
  ASSERT_EQ(same.status, 200) << same.body;
  EXPECT_EQ(JSON(same)["state"], "idle");
  testing::HttpResponse nothing = Do("POST", "/api/v1/admin/updates/apply", owner_);
  EXPECT_EQ(nothing.status, 409);
  EXPECT_EQ(Code(nothing), "update_none");
  EXPECT_EQ(JSON(nothing)["title"], "no newer release is known");
  // Both refusals so far, disabled and none known, leave no audit row.
  EXPECT_EQ(Audits(), 0);

  Publish("1.2.0");
  testing::HttpResponse checked = Do("POST", "/api/v1/admin/updates/check", owner_);
  ASSERT_EQ(checked.status, 200) << checked.body;
  EXPECT_EQ(JSON(checked)["state"], "available");
  EXPECT_FALSE(JSON(checked)["last_check"].is_null());

  // A malformed body is refused even though a release is waiting, and the count of 2 below shows
  // that it is not recorded.
  EXPECT_EQ(Do("POST", "/api/v1/admin/updates/apply", owner_, "{not json").status, 400);
  testing::HttpResponse forced = Do("POST", "/api/v1/admin/updates/apply", owner_, {{"force", true}});
  ASSERT_EQ(forced.status, 202) << forced.body;
  // Still available, not applying: the route records the request, and a later pass hands it over.
  EXPECT_EQ(JSON(forced)["state"], "available");
  testing::HttpResponse plain = Do("POST", "/api/v1/admin/updates/apply", owner_);  // no body
  ASSERT_EQ(plain.status, 202) << plain.body;
  // The second request is accepted and recorded while the first is still pending.
  EXPECT_EQ(Audits(), 2);
  // Picks the earlier of the two rows, the forced one. The rowid settles the order when both carry
  // the same time.
  std::string details = sqlitedb::QueryOne<std::string>(
                            ctx_, db_->Reader(),
                            "SELECT details FROM audit_events WHERE action = 'update.requested' AND target_type = "
                            "'server' ORDER BY at, rowid LIMIT 1",
                            {}, [](sqlitedb::Rows& rows, std::string& v) { return rows.Scan(v); })
                            .value();
  // Comparing parsed objects keeps the test independent of the order of the keys in the stored
  // text.
  EXPECT_EQ(nlohmann::json::parse(details), (nlohmann::json{{"from", "1.1.0"}, {"to", "1.2.0"}, {"force", true}}));

  // Something plays, but the request stays forced: the next pass hands the release over.
  svc_updates_->SetBusy([](const Context&) -> quillmere::Result<bool> { return true; });
  updates::ServicePeer::Tick(*svc_updates_, ctx_);
  testing::HttpResponse after = Do("GET", "/api/v1/admin/updates", owner_);
  EXPECT_EQ(JSON(after)["state"], "applying");
  EXPECT_EQ(JSON(after)["progress"], 1.0);
  EXPECT_TRUE(std::filesystem::exists(tmp_.Join("updates/request.json")));
  // Once the release is handed over a further request is a conflict, and the audit count stays at
  // 2.
  testing::HttpResponse again = Do("POST", "/api/v1/admin/updates/apply", owner_);
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(Code(again), "update_in_progress");
  EXPECT_EQ(Audits(), 2);
}

// Same server, but with allow_local off, so the http address of the loopback source is not
// acceptable.
class PlainSourceTest : public UpdatesAPITest {
 protected:
  void SetUp() override { StartWith(true, false); }
};

TEST_F(PlainSourceTest, APlainHTTPSourceIsRefusedWithoutTheLocalSwitch) {
  // Enabling succeeds although the source cannot be used; the failure shows in the explicit check
  // and in last_error.
  ASSERT_EQ(Do("PATCH", "/api/v1/admin/updates", owner_, {{"enabled", true}}).status, 200);
  testing::HttpResponse r = Do("POST", "/api/v1/admin/updates/check", owner_);
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(Code(r), "update_source_failed");
  nlohmann::json st = JSON(Do("GET", "/api/v1/admin/updates", owner_));
  EXPECT_NE(st.value("last_error", "").find("scheme \"http\" refused"), std::string::npos) << st.dump();
  EXPECT_TRUE(st["latest"].is_null());
  // The scheme is refused before a connection is made, so the release server sees nothing.
  EXPECT_TRUE(source_.Requests().empty());
}

// Runs the update service alone, without the module service that holds its settings.
class NoModulesTest : public UpdatesAPITest {
 protected:
  void SetUp() override { StartWith(false, true); }
};

TEST_F(NoModulesTest, WithoutTheModuleServiceThereIsNoSettingsRouteNorFeature) {
  testing::HttpResponse r = Do("GET", "/api/v1/admin/updates", owner_);
  ASSERT_EQ(r.status, 200);
  EXPECT_FALSE(JSON(r).contains("feature"));
  // 405 and not 404, because the path still answers GET and merely has no PATCH.
  EXPECT_EQ(Do("PATCH", "/api/v1/admin/updates", owner_, {{"enabled", true}}).status, 405);
}

}  // namespace
}  // namespace quillmere::httpapi
