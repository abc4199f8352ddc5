// The module routes, the metadata sources, the welcome module's routes and the server report
// over HTTP, against callers of every kind.
#include <gtest/gtest.h>

#include "accounts_fixture.h"
#include "base/random.h"
#include "modules/service.h"
#include "modules/sqlstore/sqlstore.h"
#include "system/system.h"
#include "welcome/sqlstore/sqlstore.h"
#include "welcome/welcome.h"

namespace quillmere::httpapi {
namespace {

// A core module standing for a metadata source.
class CoreModule final : public modules::Module {
 public:
  explicit CoreModule(std::string id) : id_(std::move(id)) {}
  // Succeeds at once, so an enabled source goes straight to the state "enabled".
  Status Check(const Context&) override { return Ok(); }
  // Ignores the values: the settings that tests read back come from the module service and its
  // store.
  void Configure(const Context&, bool, const modules::Values&) override {}
  // core keeps the module out of the module lists while the service still knows it. The one
  // setting gives the metadata source routes something to store and show.
  modules::Manifest Manifest() const override {
    return {.id = id_,
            .name = "Source " + id_,
            .category = "metadata",
            .support = "official",
            .settings = {{.key = "language", .label = "Langue", .type = "text"}},
            .core = true};
  }
  std::string Unavailable() const override { return ""; }

 private:
  std::string id_;
};

// Starts a server with three modules, two core ones and the real welcome module, and a list of
// metadata sources that matches the registered modules only in metadata.tmdb. welcome_ is shared
// by the module, the routes and the tests, so a change made over HTTP can be checked in the
// service itself.
class ModulesTest : public AccountsFixture {
 protected:
  void SetUp() override {
    Start([this](Options& o) {
      std::vector<uint8_t> key(32);
      ASSERT_TRUE(RandomBytes(key));
      // Created before the module service, because the module built from it is in that service's
      // list.
      welcome_ = std::make_shared<welcome::Service>(welcome::sqlstore::New(*db_));
      mods_ = modules::NewService(
          {.store = modules::sqlstore::New(*db_),
           .sealer = secretbox::Box::New(key).value(),
           .modules = {std::make_shared<CoreModule>("metadata.tmdb"), std::make_shared<CoreModule>("metadata.other"),
                       std::make_shared<welcome::Module>(welcome_)},
           // Checks run at once: the answers see their outcome.
           .go = [](const Context& c, std::string, std::function<void(const Context&)> work) { work(c); }});
      ASSERT_TRUE(mods_->Start(ctx_));
      o.modules = mods_;
      o.metadata_sources = {"metadata.tmdb", "metadata.musicbrainz"};
      o.welcome = welcome_;
      // Only the data folder is given and no encoder, which is why the server report speaks of no
      // engine.
      o.system = std::make_shared<system::Service>(system::Options{.data_dir = tmp_.path()});
    });
  }
  // Always asks as the owner and returns the answer as it is, so it serves for refusals as well as
  // for changes.
  testing::HttpResponse Patch(std::string_view module, const nlohmann::json& body) {
    return Do("PATCH", "/api/v1/admin/modules/" + std::string(module), owner_, body);
  }
  // A failed ASSERT leaves this helper only; the test that called it goes on with the failure
  // recorded.
  void SwitchWelcome(bool on) {
    ASSERT_EQ(Patch("welcome", {{"enabled", on}}).status, 200);
  }
  // Counts the settings whose key starts with the prefix. The text goes into the SQL and the LIKE
  // pattern as it is, so it must be a plain literal: a quote would break the query, and % or _
  // would match more than themselves.
  int64_t Stored(std::string_view prefix) {
    return Count("SELECT count(*) FROM settings WHERE key LIKE '" + std::string(prefix) + "%'");
  }

  std::shared_ptr<welcome::Service> welcome_;
  std::shared_ptr<modules::Service> mods_;
};

TEST_F(ModulesTest, RoutesAgainstCallers) {
  Caller adult = Invite("adult", "alice@example.org");
  Caller quick = QuickUnlockedOwner();
  struct Row {
    std::string method, target;
    nlohmann::json body;
    std::array<int, 4> want;  // anonymous, adult, quick-unlocked owner, owner
  };
  // An empty PATCH changes nothing and still answers 200. The owner's 428 on a purge means that
  // the caller was accepted and only the confirmation is lacking.
  const std::vector<Row> rows = {
      {"GET", "/api/v1/modules", nullptr, {401, 200, 200, 200}},
      {"GET", "/api/v1/admin/modules", nullptr, {401, 403, 403, 200}},
      {"GET", "/api/v1/admin/modules/welcome", nullptr, {401, 403, 403, 200}},
      {"PATCH", "/api/v1/admin/modules/welcome", nlohmann::json::object(), {401, 403, 403, 200}},
      {"POST", "/api/v1/admin/modules/welcome/purge", nullptr, {401, 403, 403, 428}},
      {"GET", "/api/v1/admin/metadata-sources", nullptr, {401, 403, 403, 200}},
      {"PATCH", "/api/v1/admin/metadata-sources/metadata.tmdb", nlohmann::json::object(), {401, 403, 403, 200}},
      {"POST", "/api/v1/admin/metadata-sources/metadata.tmdb/purge", nullptr, {401, 403, 403, 428}},
      {"GET", "/api/v1/admin/server", nullptr, {401, 403, 403, 200}},
      // The welcome module is off: everybody hears so, but the checks list is for
      // administrators first.
      {"GET", "/api/v1/welcome", nullptr, {401, 403, 403, 403}},
      {"POST", "/api/v1/me/welcome/speed", {{"down_bps", 1000}}, {401, 403, 403, 403}},
      {"GET", "/api/v1/admin/welcome/checks", nullptr, {401, 403, 403, 403}},
  };
  const std::array<Caller, 4> callers = {Caller{}, adult, quick, owner_};
  // Twelve rows for four callers; the index of a caller is also that of its expected status.
  for (const Row& row : rows) {
    for (size_t i = 0; i < callers.size(); ++i) {
      testing::HttpResponse r = Do(row.method, row.target, callers[i], row.body);
      EXPECT_EQ(r.status, row.want[i]) << row.method << " " << row.target << " caller " << i << ": " << r.body;
    }
  }
  // The status 403 is shared by several refusals, so the title and the code tell which rule
  // applied: the role of the caller or the module being off.
  EXPECT_EQ(JSON(Do("GET", "/api/v1/admin/server", adult))["title"], "not allowed");
  EXPECT_EQ(JSON(Do("GET", "/api/v1/admin/modules", adult))["title"], "not allowed");
  EXPECT_EQ(JSON(Do("GET", "/api/v1/admin/welcome/checks", adult))["title"], "administrators only");
  EXPECT_EQ(Code(Do("GET", "/api/v1/admin/welcome/checks", owner_)), "module_disabled");
  EXPECT_EQ(Code(Do("GET", "/api/v1/welcome", adult)), "module_disabled");
}

TEST_F(ModulesTest, ModuleIDsAndList) {
  // No module is enabled yet, so the list for members is an empty array and not null.
  EXPECT_EQ(JSON(Do("GET", "/api/v1/modules", owner_)), nlohmann::json::array());
  nlohmann::json list = JSON(Do("GET", "/api/v1/admin/modules", owner_));
  ASSERT_EQ(list.size(), 1u);  // core modules are left out
  EXPECT_EQ(list[0]["id"], "welcome");
  EXPECT_EQ(list[0]["name"], "Accueil des proches");
  EXPECT_EQ(list[0]["state"], "disabled");
  // Too short, a capital letter, a leading dash and 65 characters are not ids at all.
  // metadata.tmdb is a registered core module, yet this route answers for it in the same way.
  const std::vector<std::string> malformed = {"a", "Welcome", "metadata.tmdb", "-welcome", std::string(65, 'a')};
  for (const std::string& id : malformed) {
    testing::HttpResponse r = Do("GET", "/api/v1/admin/modules/" + id, owner_);
    EXPECT_EQ(r.status, 404) << id;
    EXPECT_EQ(JSON(r)["title"], "Resource not found") << id;
  }
  // Well formed but unknown: the module service is asked, and the title differs from the one for
  // malformed ids.
  testing::HttpResponse unknown = Do("GET", "/api/v1/admin/modules/nothing.here", owner_);
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(JSON(unknown)["title"], "module not found");
}

TEST_F(ModulesTest, ChangingTheWelcomeModule) {
  // The address is cleaned on its way in: from /maison/?x=1 the query and the trailing slash go,
  // while the port and the path stay, as the welcome route shows below.
  testing::HttpResponse on = Patch("welcome", {{"enabled", true},
                                               {"settings",
                                                {{"public_url", "https://films.example.fr:8443/maison/?x=1"},
                                                 {"message", "Bienvenue à la maison"}}}});
  ASSERT_EQ(on.status, 200) << on.body;
  EXPECT_EQ(JSON(on)["state"], "enabled");
  EXPECT_EQ(JSON(Do("GET", "/api/v1/modules", owner_)), nlohmann::json({"welcome"}));
  EXPECT_EQ(JSON(Do("GET", "/api/v1/welcome", owner_)),
            (nlohmann::json{{"public_url", "https://films.example.fr:8443/maison"}, {"message", "Bienvenue à la maison"}}));
  // Taken after a valid change, so the refusals below are compared with a store that already holds
  // values.
  const int64_t stored = Stored("module.welcome.");

  // Refusals store nothing.
  struct Bad {
    nlohmann::json body;
    int status;
  };
  // 422 is for a setting that is unknown or has a bad value, 400 for a body of the wrong shape: an
  // unknown field at the top, or settings given as a list. A message of blanks counts as a bad
  // value.
  for (const Bad& b : std::vector<Bad>{
           {{{"settings", {{"message", 42}}}}, 422},
           {{{"settings", {{"message", std::string(4097, 'a')}}}}, 422},
           {{{"settings", {{"message", "   "}}}}, 422},
           {{{"settings", {{"public_url", "https://ok.example.fr"}, {"colour", "red"}}}}, 422},
           {{{"enabled", false}, {"colour", "red"}}, 400},
           {{{"settings", {"message", "list"}}}, 400},
       }) {
    testing::HttpResponse r = Patch("welcome", b.body);
    EXPECT_EQ(r.status, b.status) << b.body << ": " << r.body;
  }
  EXPECT_EQ(Stored("module.welcome."), stored);
  // Asks the running service and not just the store: the message in use has not changed either.
  EXPECT_EQ(welcome_->Current().first.message, "Bienvenue à la maison");

  // A null setting removes the stored value.
  testing::HttpResponse removed = Patch("welcome", {{"settings", {{"message", nullptr}}}});
  ASSERT_EQ(removed.status, 200);
  EXPECT_EQ(Stored("module.welcome.message"), 0);
  // The removal reaches the running service too, without a restart.
  EXPECT_EQ(welcome_->Current().first.message, "");

  // An address that cannot be cleaned leaves it empty, and the module says why.
  testing::HttpResponse ftp = Patch("welcome", {{"settings", {{"public_url", "ftp://films.example.fr"}}}});
  // The change itself is accepted with 200; the trouble shows in the module's state, which is
  // already final because checks run inline.
  ASSERT_EQ(ftp.status, 200);
  EXPECT_EQ(JSON(ftp)["state"], "error");
  EXPECT_EQ(JSON(ftp)["state_detail"], "l’adresse publique doit commencer par https:// ou http://");
  EXPECT_EQ(JSON(Do("GET", "/api/v1/welcome", owner_))["public_url"], "");
}

TEST_F(ModulesTest, WelcomeOfInvitationsAndSpeedChecks) {
  testing::HttpResponse inv = Do("POST", "/api/v1/invitations", owner_, {{"role", "adult"}});
  // Looked up below without a caller, as someone who has only the code would do.
  const std::string lookup = "/api/v1/invitations/by-code/" + JSON(inv)["code"].get<std::string>();
  // Null while the module is off, so the field is there in either case.
  EXPECT_TRUE(JSON(Do("GET", lookup, {}))["welcome"].is_null());
  ASSERT_EQ(Patch("welcome", {{"enabled", true}, {"settings", {{"message", "Coucou"}}}}).status, 200);
  // An address that was not set is an empty string, not a missing field.
  EXPECT_EQ(JSON(Do("GET", lookup, {}))["welcome"], (nlohmann::json{{"public_url", ""}, {"message", "Coucou"}}));

  Caller adult = Invite("adult", "alice@example.org");
  EXPECT_EQ(JSON(Do("GET", "/api/v1/admin/welcome/checks", owner_)), (nlohmann::json{{"items", nlohmann::json::array()}}));
  // Made before the adult's check, so that the order of the list can be seen: the newer one comes
  // first.
  testing::HttpResponse first = Do("POST", "/api/v1/me/welcome/speed", owner_, {{"down_bps", 5}, {"rtt_ms", 1}});
  ASSERT_EQ(first.status, 201) << first.body;
  testing::HttpResponse speed =
      Do("POST", "/api/v1/me/welcome/speed", adult, {{"down_bps", 50'000'000}, {"rtt_ms", 12}, {"device", "phone"}});
  ASSERT_EQ(speed.status, 201) << speed.body;
  nlohmann::json check = JSON(speed);
  EXPECT_EQ(check["account_id"], adult.account_id);
  EXPECT_EQ(check["network"], "local");
  // The answer to the one who measured has no name; the administrators' list adds it.
  EXPECT_FALSE(check.contains("display_name"));
  nlohmann::json items = JSON(Do("GET", "/api/v1/admin/welcome/checks", owner_))["items"];
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0]["account_id"], adult.account_id);
  EXPECT_EQ(items[0]["down_bps"], 50'000'000);
  EXPECT_EQ(items[0]["display_name"], "alice");
  EXPECT_EQ(items[0]["at"], check["at"]);

  // Known fields with values out of range or outside the known set get 422; the unknown field
  // after the loop gets 400.
  for (nlohmann::json bad : {nlohmann::json{{"rtt_ms", 60'001}}, nlohmann::json{{"down_bps", -1}},
                             nlohmann::json{{"device", "tablet"}}}) {
    testing::HttpResponse r = Do("POST", "/api/v1/me/welcome/speed", adult, bad);
    EXPECT_EQ(r.status, 422) << bad;
    EXPECT_EQ(Code(r), "validation_failed");
  }
  EXPECT_EQ(Do("POST", "/api/v1/me/welcome/speed", adult, {{"down_bps", 1}, {"extra", 1}}).status, 400);
  // The module is on here, so this refusal comes from the caller's role alone.
  EXPECT_EQ(Code(Do("GET", "/api/v1/admin/welcome/checks", adult)), "forbidden");

  // Switching off takes effect at once: the invitation loses its welcome, and the speed route,
  // which accepted the same caller before, refuses.
  SwitchWelcome(false);
  EXPECT_TRUE(JSON(Do("GET", lookup, {}))["welcome"].is_null());
  EXPECT_EQ(Code(Do("POST", "/api/v1/me/welcome/speed", adult, {{"down_bps", 1}})), "module_disabled");
}

TEST_F(ModulesTest, Purge) {
  // Leaves a setting, and the next line a speed check, so that the purge has both kinds of data to
  // remove.
  ASSERT_EQ(Patch("welcome", {{"enabled", true}, {"settings", {{"message", "Coucou"}}}}).status, 200);
  ASSERT_EQ(Do("POST", "/api/v1/me/welcome/speed", owner_, {{"down_bps", 5}}).status, 201);
  const std::string purge = "/api/v1/admin/modules/welcome/purge";
  EXPECT_EQ(Do("POST", purge, owner_).status, 428);
  // The header must repeat the id exactly, case included.
  EXPECT_EQ(Do("POST", purge, owner_, nullptr, {"X-Confirm-Purge: Welcome"}).status, 428);
  // Confirmed correctly, but an enabled module cannot be purged; it has to be switched off first.
  testing::HttpResponse on = Do("POST", purge, owner_, nullptr, {"X-Confirm-Purge: welcome"});
  EXPECT_EQ(on.status, 409);
  EXPECT_EQ(Code(on), "module_enabled");
  // None of the three refused purges may leave a record.
  EXPECT_EQ(Count("SELECT count(*) FROM audit_events WHERE action = 'module.purged'"), 0);

  SwitchWelcome(false);
  ASSERT_EQ(Do("POST", purge, owner_, nullptr, {"X-Confirm-Purge: welcome"}).status, 204);
  // The details are compared as stored text, so the row must hold the module's id and nothing
  // else.
  EXPECT_EQ(Count("SELECT count(*) FROM audit_events WHERE action = 'module.purged' AND target_type = 'module' "
                  "AND details = '{\"module\":\"welcome\"}'"),
            1);
  // The purge covers the module's own table as well as its settings; the module itself stays
  // registered, in the state "disabled".
  EXPECT_EQ(Count("SELECT count(*) FROM welcome_checks"), 0);
  EXPECT_EQ(Stored("module.welcome."), 0);
  EXPECT_EQ(JSON(Do("GET", "/api/v1/admin/modules/welcome", owner_))["state"], "disabled");
}

TEST_F(ModulesTest, MetadataSources) {
  // metadata.musicbrainz is configured but not registered: skipped. metadata.other is a core
  // module outside the list: not a source.
  nlohmann::json list = JSON(Do("GET", "/api/v1/admin/metadata-sources", owner_));
  ASSERT_EQ(list["items"].size(), 1u);
  EXPECT_EQ(list["items"][0]["id"], "metadata.tmdb");
  // The module's manifest has a category, but the answer for a source leaves it out.
  EXPECT_FALSE(list["items"][0].contains("category"));
  // A core module outside the list, a listed one that is not registered, an ordinary module and a
  // known id in capitals get the same answer, so a caller cannot tell them apart.
  for (std::string_view id : {"metadata.other", "metadata.musicbrainz", "welcome", "METADATA.TMDB"}) {
    testing::HttpResponse r = Do("PATCH", "/api/v1/admin/metadata-sources/" + std::string(id), owner_, {{"enabled", true}});
    EXPECT_EQ(r.status, 404) << id;
    EXPECT_EQ(JSON(r)["title"], "Resource not found") << id;
  }
  testing::HttpResponse on = Do("PATCH", "/api/v1/admin/metadata-sources/metadata.tmdb", owner_,
                                {{"enabled", true}, {"settings", {{"language", "fr-FR"}}}});
  ASSERT_EQ(on.status, 200) << on.body;
  EXPECT_EQ(JSON(on)["state"], "enabled");
  // The value comes back in the setting that the manifest declares.
  EXPECT_EQ(JSON(on)["settings"][0]["value"], "fr-FR");
  EXPECT_FALSE(JSON(on).contains("requires"));
  EXPECT_EQ(JSON(Do("GET", "/api/v1/modules", owner_)), nlohmann::json::array());  // core: not listed
  // Switched off before the purge, which is the order the module purge requires as well.
  ASSERT_EQ(Do("PATCH", "/api/v1/admin/metadata-sources/metadata.tmdb", owner_, {{"enabled", false}}).status, 200);
  ASSERT_EQ(Do("POST", "/api/v1/admin/metadata-sources/metadata.tmdb/purge", owner_, nullptr,
               {"X-Confirm-Purge: metadata.tmdb"})
                .status,
            204);
  // Sources are audited under an action of their own, with the id under "source" instead of
  // "module".
  EXPECT_EQ(Count("SELECT count(*) FROM audit_events WHERE action = 'metadata_source.purged' AND "
                  "details = '{\"source\":\"metadata.tmdb\"}'"),
            1);
}

TEST_F(ModulesTest, ServerReport) {
  testing::HttpResponse r = Do("GET", "/api/v1/admin/server", owner_);
  ASSERT_EQ(r.status, 200);
  nlohmann::json report = JSON(r);
  // SetUp configures no encoding engine, and the report says so with a fixed word instead of
  // failing.
  EXPECT_EQ(report["encoding"]["software"], "no_engine");
  EXPECT_TRUE(report.contains("storage"));
}

}  // namespace
}  // namespace quillmere::httpapi
