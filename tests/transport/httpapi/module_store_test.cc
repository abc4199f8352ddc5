// The module store's routes over HTTP: who may call them, module files uploaded and
// installed by token, updates that go back, rollbacks, sources, and their audit records.
#include <gtest/gtest.h>

#include <sstream>

#include "accounts_fixture.h"
#include "base/random.h"
#include "modules/service.h"
#include "modules/sqlstore/sqlstore.h"
#include "modules/store/fixture.h"
#include "platform/outbound/internal.h"
#include "testing/httpclient.h"
#include "testing/tls_server.h"

namespace quillmere::httpapi {
namespace {

namespace store = modules::store;

// Exercises the module store's routes with a real store, module service and database, but with
// fake runners in place of module processes. SetUp makes certificates and starts a TLS file server
// first, since the store's client needs the authority's file and tests need the port. A test
// uploads an archive or publishes into the served folder, gets an offer, installs it with the
// offer's digest, and compares the answer with the newest audit row. The server shares mods_ and
// store_ with the test, which can thus queue or drain events directly, and failing_ decides which
// version fails its check.
class ModuleStoreRoutes : public AccountsFixture {
 protected:
  void SetUp() override {
    // A repository over TLS on a loopback port, trusted through the test's authority.
    ASSERT_TRUE(testing::MakeTestCertificates(tmp_.path()));
    // The folder the file server reads from. It is empty at this point; InstallFromASource
    // publishes into it while the server is already running.
    std::filesystem::create_directories(tmp_.Join("www"));
    auto [pid, port] = testing::StartOpenSSLServer(tmp_.path(), tmp_.Join("www"), "-WWW");
    // Kept so that TearDown can stop the process, which would otherwise outlive the test.
    servers_.push_back(pid);
    repo_url_ = "https://localhost:" + std::to_string(port);
    Start([this](Options& o) {
      // A fresh random key for each test. Nothing sealed with it has to be read again by a later
      // one, because the database is set up anew with the server.
      std::vector<uint8_t> key(32);
      ASSERT_TRUE(RandomBytes(key));
      mods_ = modules::NewService({.store = modules::sqlstore::New(*db_),
                                   .sealer = secretbox::Box::New(key).value(),
                                   .go = [](const Context& c, std::string, std::function<void(const Context&)> work) {
                                     // Runs the work on the calling thread instead of in the
                                     // background, so a module's check is over before the route
                                     // answers and tests need not wait for a state.
                                     work(c);
                                   }});
      ASSERT_TRUE(mods_->Start(ctx_));
      // The client's options let it reach a repository on a loopback address, and ca.pem makes it
      // accept the certificate made above. The confinement hook gives a fixed answer, so the
      // overview does not depend on the machine's kernel.
      store_ = store::New({.data_dir = tmp_.Join("data"),
                           .client = outbound::detail::NewWithHooks(
                               {.any_host = true, .stream = true, .allow_private = true}, {}, tmp_.Join("ca.pem")),
                           .build = [this](const modules::external::Definition& def, const std::string& bin,
                                           modules::external::Options eo) {
                             auto r = std::make_shared<store::FakeRunner>(def, bin, std::move(eo));
                             // Compares at the time of the check, not when the runner is built, so
                             // a test can change failing_ between two installs. With failing_ at
                             // "2.0", version 1.0 passes and 2.0 fails with this text; with
                             // failing_ empty, no version used here fails.
                             r->check = [this](const std::string& version) -> Status {
                               return version == failing_ ? Fail(Error::New("le module ne répond pas")) : Ok();
                             };
                             return r;
                           },
                           .confinement = [] { return std::pair<bool, std::string>(false, "pas de Landlock"); }})
                   .value();
      store_->Load({});
      // The catalog is built on the module service, so mods_ must exist by now; both are handed to
      // the server's options only when they are ready.
      store_->SetCatalog(store::CatalogOf(mods_));
      o.modules = mods_;
      o.module_store = store_;
    });
  }
  // A module archive of x.demo at a version.
  std::string Archive(const std::string& version, const std::string& id = "x.demo") {
    // The folder carries the id and the version, so archives of different versions never mix their
    // files. Packing the same pair again rewrites the same folder.
    const std::string folder = tmp_.Join("src-" + id + "-" + version);
    store::Write(folder + "/manifest.json", store::Manifest(id, version).dump());
    // The version inside the script makes the program differ from one version to the next, not
    // just the manifest.
    store::Write(folder + "/bin/run", "#!/bin/sh\n# " + version + "\n");
    std::ostringstream out;
    // EXPECT and not ASSERT, because ASSERT returns without a value and cannot stand in a function
    // that returns a string.
    EXPECT_TRUE(modules::repo::Pack(folder, out).has_value());
    return out.str();
  }
  // Sends the bytes as they are, with the headers written by hand, since the fixture's Do takes a
  // JSON body. A caller without a token gets no Authorization header and so stays anonymous.
  testing::HttpResponse Upload(const Caller& c, const std::string& bytes,
                               const std::string& type = "application/octet-stream") {
    std::vector<std::string> headers = {"Origin: http://" + server_->addr(), "Content-Type: " + type};
    if (!c.token.empty()) headers.push_back("Authorization: Bearer " + c.token);
    return server_->Do("POST", "/api/v1/admin/module-store/files", headers, bytes);
  }
  // Uploads and installs a version; the install's answer.
  testing::HttpResponse InstallVersion(const std::string& version) {
    // The digest sent back comes from the offer of this very upload, so the consent fits the
    // archive. The answer is returned unchecked, because some callers expect the install to fail.
    nlohmann::json offer = JSON(Upload(owner_, Archive(version)));
    return Do("POST", "/api/v1/admin/module-store/files/" + offer.value("token", "") + "/install", owner_,
              {{"capabilities_digest", offer["capabilities_digest"]}, {"accept_risk", true}});
  }
  // Reads the details of the newest row of an action; the rowid decides between rows of the same
  // time. Without a row it returns a JSON null, so a comparison fails with a message instead of an
  // exception. Rows about sources are found too, as they also have the target type 'module'.
  nlohmann::json Audit(const std::string& action) {
    std::string details = sqlitedb::QueryOne<std::string>(
                              ctx_, db_->Reader(),
                              "SELECT details FROM audit_events WHERE action = ? AND target_type = 'module' "
                              "ORDER BY at DESC, rowid DESC LIMIT 1",
                              {action}, [](sqlitedb::Rows& r, std::string& v) { return r.Scan(v); })
                              .value_or("null");
    return nlohmann::json::parse(details);
  }

  void TearDown() override { testing::StopServers(servers_); }

  std::shared_ptr<modules::Service> mods_;
  std::shared_ptr<store::Store> store_;
  // Set by the test and read by the fake runners through the fixture; empty means that checks
  // succeed.
  std::string failing_;
  std::vector<pid_t> servers_;
  std::string repo_url_;
};

TEST_F(ModuleStoreRoutes, RoutesAgainstCallers) {
  // A new store: nothing checked, nothing offered.
  nlohmann::json ov = JSON(Do("GET", "/api/v1/admin/module-store", owner_));
  // Compared whole, so a field added to the overview shows up here. checked_at stays null until
  // the first check.
  EXPECT_EQ(ov, nlohmann::json::parse(R"({"confinement":{"files":false,"reason":"pas de Landlock"},"sources":[],)"
                                      R"("offers":[],"checked_at":null})"));
  Caller adult = Invite("adult", "alice@example.org");
  Caller quick = QuickUnlockedOwner();
  struct Row {
    std::string method, target;
    nlohmann::json body;
    int owner;  // anonymous 401, adult 403 "not allowed", quick-unlocked 403
  };
  // The owner's column shows that the request got past the caller's check and into the route: 404
  // for things that do not exist, 400 for an upload without its content type, 428 for a risk not
  // accepted.
  const std::vector<Row> rows = {
      {"GET", "/api/v1/admin/module-store", nullptr, 200},
      {"POST", "/api/v1/admin/module-store/check", nullptr, 200},
      {"POST", "/api/v1/admin/module-store/install", {{"source", "official"}, {"module", "demo"}}, 404},
      {"POST", "/api/v1/admin/module-store/files", nullptr, 400},
      {"POST", "/api/v1/admin/module-store/files/0123456789abcdef/install", nlohmann::json::object(), 404},
      {"POST", "/api/v1/admin/module-store/sources", {{"name", "n"}}, 428},
      {"DELETE", "/api/v1/admin/module-store/sources/src_0123456789abcdef", nullptr, 404},
      {"POST", "/api/v1/admin/modules/x.demo/rollback", nullptr, 404},
  };
  const std::array<Caller, 4> callers = {Caller{}, adult, quick, owner_};
  // Same order as the first three callers; the owner, at index 3, is compared with the row's own
  // status.
  const std::array<int, 3> others = {401, 403, 403};
  for (const Row& row : rows) {
    for (size_t i = 0; i < callers.size(); ++i) {
      testing::HttpResponse r = Do(row.method, row.target, callers[i], row.body);
      EXPECT_EQ(r.status, i < 3 ? others[i] : row.owner) << row.method << " " << row.target << " caller " << i << ": "
                                                          << r.body;
      // Only the adult's title is compared; the quick-unlocked owner is refused with the same
      // status, but the text is left open.
      if (i == 1) {
        EXPECT_EQ(JSON(r)["title"], "not allowed") << row.target;
      }
    }
  }
}

TEST_F(ModuleStoreRoutes, FilesInstallUpdateAndRollBack) {
  // The type must match exactly: even a harmless parameter after it is refused.
  testing::HttpResponse typed = Upload(owner_, Archive("1.0"), "application/octet-stream; charset=binary");
  EXPECT_EQ(typed.status, 400);
  EXPECT_EQ(JSON(typed)["detail"], "Content-Type: application/octet-stream expected");
  // The type is right here, so the request gets as far as the file itself and is refused with 422
  // instead of 400.
  testing::HttpResponse empty = Upload(owner_, "");
  EXPECT_EQ(empty.status, 422);
  EXPECT_EQ(JSON(empty)["code"], "module_refused");
  EXPECT_EQ(JSON(empty)["title"], "empty file");

  testing::HttpResponse up = Upload(owner_, Archive("1.0"));
  ASSERT_EQ(up.status, 200) << up.body;
  nlohmann::json offer = JSON(up);
  EXPECT_EQ(offer["source"], "file");
  EXPECT_EQ(offer["source_name"], "Fichier sans signature");
  EXPECT_EQ(offer["token"].get<std::string>().size(), 16u);
  // Kept because the same token is used three times: without consent, with it, and after the
  // install.
  const std::string install = "/api/v1/admin/module-store/files/" + offer["token"].get<std::string>() + "/install";
  // The digest alone is not enough for an unsigned file. The refusal leaves the token usable, as
  // the next request installs with it.
  testing::HttpResponse risk = Do("POST", install, owner_, {{"capabilities_digest", offer["capabilities_digest"]}});
  EXPECT_EQ(risk.status, 428);
  testing::HttpResponse done =
      Do("POST", install, owner_, {{"capabilities_digest", offer["capabilities_digest"]}, {"accept_risk", true}});
  ASSERT_EQ(done.status, 200) << done.body;
  EXPECT_EQ(JSON(done)["id"], "x.demo");
  EXPECT_EQ(JSON(done)["installation"]["version"], "1.0");
  EXPECT_EQ(Audit("module.installed"), (nlohmann::json{{"module", "x.demo"}, {"risk_accepted", true}, {"from_file", true},
                                                       {"version", "1.0"}, {"source", "file"}, {"official", false}}));
  // A successful install uses the token up, so the same request now finds nothing.
  testing::HttpResponse again =
      Do("POST", install, owner_, {{"capabilities_digest", offer["capabilities_digest"]}, {"accept_risk", true}});
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(JSON(again)["title"], "this file is no longer waiting to be installed");

  // Enabled, an update whose check fails goes back.
  ASSERT_EQ(Do("PATCH", "/api/v1/admin/modules/x.demo", owner_, {{"enabled", true}}).status, 200);
  // Set after 1.0 is installed and enabled, so that only the new version fails.
  failing_ = "2.0";
  testing::HttpResponse back = InstallVersion("2.0");
  EXPECT_EQ(back.status, 409);
  EXPECT_EQ(JSON(back)["code"], "module_update_rolled_back");
  EXPECT_EQ(JSON(back)["title"], "update failed its check: le module ne répond pas");
  EXPECT_EQ(Audit("module.update_failed"),
            (nlohmann::json{{"module", "x.demo"}, {"risk_accepted", true}, {"from_file", true}, {"version", "2.0"},
                            {"reason", "le module ne répond pas"}, {"source", "file"}, {"official", false}}));
  // The failed update left 1.0 in place without an earlier version behind it, so there is nothing
  // to go back to.
  testing::HttpResponse none = Do("POST", "/api/v1/admin/modules/x.demo/rollback", owner_);
  EXPECT_EQ(none.status, 409);
  EXPECT_EQ(JSON(none)["code"], "module_no_previous");

  // The same version now passes its check. 1.0 becomes the previous version, which the rollback
  // then brings back.
  failing_.clear();
  ASSERT_EQ(InstallVersion("2.0").status, 200);
  testing::HttpResponse rolled = Do("POST", "/api/v1/admin/modules/x.demo/rollback", owner_);
  ASSERT_EQ(rolled.status, 200) << rolled.body;
  EXPECT_EQ(JSON(rolled)["installation"]["version"], "1.0");
  EXPECT_EQ(Audit("module.rolled_back"),
            (nlohmann::json{{"module", "x.demo"}, {"version", "1.0"}, {"source", "file"}, {"official", false}}));

  // Five uploads: the first token is gone.
  std::vector<std::string> tokens;
  // The five uploads hold the same archive, yet each is a new wait for an install. The digest sent
  // with the first token is that of the 1.0 offer, but the 404 says that the token itself is no
  // longer known.
  for (int i = 0; i < 5; i++) tokens.push_back(JSON(Upload(owner_, Archive("3.0")))["token"]);
  testing::HttpResponse first = Do("POST", "/api/v1/admin/module-store/files/" + tokens[0] + "/install", owner_,
                                   {{"capabilities_digest", offer["capabilities_digest"]}, {"accept_risk", true}});
  EXPECT_EQ(first.status, 404);
  // A token of the wrong shape gets the same 404 as one that has gone.
  EXPECT_EQ(Do("POST", "/api/v1/admin/module-store/files/NOTATOKEN/install", owner_, nlohmann::json::object()).status,
            404);
}

TEST_F(ModuleStoreRoutes, Sources) {
  testing::Signer key(tmp_, "source");
  // The trailing slash is dropped when the source is stored: the answer and the audit row below
  // show the address without it.
  nlohmann::json body = {{"name", "Mes modules"}, {"url", "https://modules.example.org/"}, {"public_key", key.text()}};
  testing::HttpResponse refused = Do("POST", "/api/v1/admin/module-store/sources", owner_, body);
  EXPECT_EQ(refused.status, 428);
  EXPECT_EQ(JSON(refused)["code"], "module_risk_not_accepted");
  // The refusal must come before anything is stored.
  EXPECT_TRUE(store_->Sources().empty());
  body["accept_risk"] = true;
  testing::HttpResponse added = Do("POST", "/api/v1/admin/module-store/sources", owner_, body);
  ASSERT_EQ(added.status, 201) << added.body;
  // The id is derived from the public key, not from the name or the address, so it can be computed
  // here without reading the answer.
  const std::string id = "src_" + key.id();
  EXPECT_EQ(JSON(added), (nlohmann::json{{"id", id}, {"name", "Mes modules"}, {"url", "https://modules.example.org"},
                                         {"public_key", key.text()}}));
  EXPECT_EQ(Audit("module.source_added"),
            (nlohmann::json{{"source", id}, {"name", "Mes modules"}, {"url", "https://modules.example.org"}}));
  // The same source a second time is refused with 422.
  testing::HttpResponse twice = Do("POST", "/api/v1/admin/module-store/sources", owner_, body);
  EXPECT_EQ(twice.status, 422);
  // The official source cannot be removed through this route, which answers as if it did not
  // exist.
  testing::HttpResponse official = Do("DELETE", "/api/v1/admin/module-store/sources/official", owner_);
  EXPECT_EQ(official.status, 404);
  EXPECT_EQ(JSON(official)["title"], "not found");
  EXPECT_EQ(Do("DELETE", "/api/v1/admin/module-store/sources/" + id, owner_).status, 204);
  EXPECT_EQ(Audit("module.source_removed"), (nlohmann::json{{"source", id}}));
  // A second removal finds nothing, so the first one really took the source out.
  EXPECT_EQ(Do("DELETE", "/api/v1/admin/module-store/sources/" + id, owner_).status, 404);
  // A check reads the source nobody answers for and says so; the store's events follow.
  body["url"] = "https://127.0.0.1:1";
  // The same key can be added again because the earlier source with it has been removed.
  ASSERT_EQ(Do("POST", "/api/v1/admin/module-store/sources", owner_, body).status, 201);
  // Puts an event into the store's queue by hand; the next check should move it to the audit log.
  store_->PutBackEvents({{"module.revoked", {{"module", "x.gone"}}}});
  nlohmann::json checked = JSON(Do("POST", "/api/v1/admin/module-store/check", owner_));
  EXPECT_NE(checked["sources"][0]["error"], "") << checked.dump();
  // The time is set even though the only source failed: it tells when a check ran, not that it
  // succeeded.
  EXPECT_FALSE(checked["checked_at"].is_null());
  EXPECT_EQ(Audit("module.revoked"), (nlohmann::json{{"module", "x.gone"}}));
  // The owner asked for the check, but the event is the store's own, so its row names no actor.
  EXPECT_EQ(Count("SELECT count(*) FROM audit_events WHERE action = 'module.revoked' AND actor_account_id IS NULL"), 1);
  EXPECT_TRUE(store_->DrainEvents().empty());
}

TEST_F(ModuleStoreRoutes, InstallFromASource) {
  // The administrator adds the source with the anchor's public key alone. The release key is
  // learned from the published data, which names it for both the releases and the index.
  testing::Signer anchor(tmp_, "anchor"), rel(tmp_, "release");
  store::Repository repo(tmp_.Join("www"), tmp_.Join("repo-src"));
  // Release 3 of x.demo is the sequence the install asks for below. The expiry a day ahead keeps
  // the index valid for the whole test.
  repo.Publish(anchor, {{"version", 1}, {"release_keys", {rel.text()}}, {"index_keys", {rel.text()}}}, rel, 1,
               {repo.Release(rel, "x.demo", 3, store::Manifest("x.demo", "1.0"))}, Now() + std::chrono::hours(24));
  ASSERT_EQ(Do("POST", "/api/v1/admin/module-store/sources", owner_,
               {{"name", "Mes modules"}, {"url", repo_url_}, {"public_key", anchor.text()}, {"accept_risk", true}})
                .status,
            201);
  // Adding a source does not read it; the offers come with this check.
  nlohmann::json ov = JSON(Do("POST", "/api/v1/admin/module-store/check", owner_));
  ASSERT_EQ(ov["offers"].size(), 1u) << ov.dump();
  nlohmann::json offer = ov["offers"][0];
  // Source and digest are copied from the offer, so the request agrees with what the store has
  // just shown.
  nlohmann::json body = {{"source", offer["source"]},
                         {"module", "x.demo"},
                         {"sequence", 3},
                         {"capabilities_digest", offer["capabilities_digest"]},
                         {"accept_risk", false}};
  // The body is complete apart from the consent, so the 428 can only come from accept_risk being
  // false.
  testing::HttpResponse risk = Do("POST", "/api/v1/admin/module-store/install", owner_, body);
  EXPECT_EQ(risk.status, 428);
  EXPECT_EQ(JSON(risk)["title"], "this module is not official: the risk must be accepted");
  body["accept_risk"] = true;
  testing::HttpResponse done = Do("POST", "/api/v1/admin/module-store/install", owner_, body);
  ASSERT_EQ(done.status, 200) << done.body;
  EXPECT_EQ(JSON(done)["installation"]["source_name"], "Mes modules");
  // Unlike the row of an uploaded file, this one has no from_file, and its source is the one the
  // offer named.
  EXPECT_EQ(Audit("module.installed"), (nlohmann::json{{"module", "x.demo"}, {"risk_accepted", true}, {"version", "1.0"},
                                                       {"source", offer["source"]}, {"official", false}}));
}

// The store's own events reach the audit log in order; one that cannot be recorded stays
// waiting with those after it, and those before are not recorded twice.
TEST_F(ModuleStoreRoutes, EventsThatCannotBeRecordedStayWaiting) {
  store_->PutBackEvents({{"module.revoked", {{"module", "x.one"}}},
                         {std::string(65, 'a'), {{"module", "x.two"}}},  // longer than an action may be
                         {"module.revoked", {{"module", "x.three"}}}});
  // Both checks answer 200 although an event cannot be written. The second one shows that x.one,
  // already recorded, is not recorded again and that x.two still blocks the queue.
  for (int i = 0; i < 2; i++) ASSERT_EQ(Do("POST", "/api/v1/admin/module-store/check", owner_).status, 200);
  // One row and not two: x.three could be recorded, but it has to wait behind x.two.
  EXPECT_EQ(Count("SELECT count(*) FROM audit_events WHERE action = 'module.revoked'"), 1);
  EXPECT_EQ(Audit("module.revoked"), (nlohmann::json{{"module", "x.one"}}));
  std::vector<store::Event> waiting = store_->DrainEvents();
  ASSERT_EQ(waiting.size(), 2u);
  EXPECT_EQ(waiting[0].details["module"], "x.two");
  EXPECT_EQ(waiting[1].details["module"], "x.three");
}

// An administrator who leaves during a check does not stop it: it completes and writes the
// store's events.
TEST_F(ModuleStoreRoutes, ACheckOutlivesItsClient) {
  // A repository that accepts connections and never answers: its read takes the TLS
  // handshake's whole limit.
  auto [silent, port] = testing::SilentListener();
  ASSERT_GE(silent, 0);
  testing::Signer key(tmp_, "silent");
  // Added straight to the store, since the route for sources is not what is tested here.
  ASSERT_TRUE(store_->AddSource("Muet", "https://127.0.0.1:" + std::to_string(port), key.text()));
  store_->PutBackEvents({{"module.revoked", {{"module", "x.late"}}}});
  // A raw socket, because the test must hang up before the answer; the usual client would wait for
  // it.
  int fd = testing::Dial(server_->addr());
  ASSERT_GE(fd, 0);
  const std::string request = "POST /api/v1/admin/module-store/check HTTP/1.1\r\nHost: " + server_->addr() +
                              "\r\nAuthorization: Bearer " + owner_.token + "\r\nContent-Length: 0\r\n\r\n";
  ASSERT_TRUE(testing::SendRaw(fd, request));
  // Gives the server time to read the request and begin the check, which the silent repository
  // then keeps busy past the hang-up.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  close(fd);
  int64_t recorded = 0;
  // Looks every 50 ms, up to 400 times, which makes about 20 seconds of sleeping at most, and
  // stops as soon as the row is there.
  for (int i = 0; i < 400 && recorded == 0; i++) {
    recorded = Count("SELECT count(*) FROM audit_events WHERE action = 'module.revoked'");
    if (recorded == 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(recorded, 1);
  EXPECT_TRUE(store_->Overview().checked_at.has_value());
  // The silent source ended with an error of its own, so the check ran to its end instead of being
  // cut off.
  EXPECT_NE(store_->Overview().sources[0].error, "");
  // Open until now, so that the connection was left unanswered rather than refused.
  close(silent);
}

}  // namespace
}  // namespace quillmere::httpapi
