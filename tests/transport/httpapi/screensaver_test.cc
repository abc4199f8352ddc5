// The screensaver's route: the client test, the refusal while the module is off, and the
// language of the Home Assistant texts (the account's locale first, whatever the request's
// Accept-Language says).
#include <gtest/gtest.h>

#include "accounts_fixture.h"
#include "screensaver/screensaver.h"
#include "testing/test_server.h"

namespace quillmere::httpapi {
namespace {

class ScreensaverRouteTest : public AccountsFixture {
 protected:
  void SetUp() override {
    // The service is made here and not by the server, so that a test can configure it while the
    // server is running. The tune hook adjusts its outbound options for calls to a private
    // address.
    svc_ = std::make_shared<screensaver::Service>(screensaver::Options{.tune = [](outbound::Options o) {
      o.local_network = false;
      o.allow_private = true;
      return o;
    }});
    Start([&](Options& o) { o.screensaver = svc_; });
  }
  // The query brings its own question mark, so an empty one asks for the route without parameters.
  // The request is signed in as the owner.
  testing::HttpResponse Scene(std::string_view query, std::vector<std::string> extra = {}) {
    return Do("GET", "/api/v1/screensaver/scene" + std::string(query), owner_, nullptr, std::move(extra));
  }

  // Stands in for Home Assistant and gives the same single entity whatever is asked.
  quillmere::testing::TestServer ha_{[](const quillmere::testing::SeenRequest&) {
    return quillmere::testing::Reply{.headers = {{"Content-Type", "application/json"}},
                                     .body = R"([{"entity_id":"light.salon","state":"on","attributes":{}}])"};
  }};
  std::shared_ptr<screensaver::Service> svc_;
};

TEST_F(ScreensaverRouteTest, ClientTestAndTheModuleSwitch) {
  struct Case {
    const char* query;
    int status;
    const char* detail;
  } cases[] = {
      {"", 400, "client: \"tv\", \"web\" or \"mobile\""},
      {"?client=TV", 400, "client: \"tv\", \"web\" or \"mobile\""},
      {"?client=tv&blocks=0", 400, "blocks: a version from 1"},
      {"?client=tv&blocks=x", 400, "blocks: a version from 1"},
  };
  // The module has not been configured at this point, yet these rows get 400 and not 404: the
  // query is checked before the module's switch.
  for (const Case& c : cases) {
    testing::HttpResponse r = Scene(c.query);
    EXPECT_EQ(r.status, c.status) << c.query;
    EXPECT_EQ(JSON(r)["detail"], c.detail) << c.query << r.body;
  }
  testing::HttpResponse off = Scene("?client=web");
  EXPECT_EQ(off.status, 404);
  EXPECT_EQ(Code(off), "module_disabled");
  EXPECT_EQ(JSON(off)["title"], "the screensaver module is off");
  // Without a session the answer is 401 although the module is off, so signing in is checked ahead
  // of the switch.
  EXPECT_EQ(server_->Get("/api/v1/screensaver/scene?client=tv").status, 401);
}

TEST_F(ScreensaverRouteTest, HomeAssistantTextsInTheAccountsLanguage) {
  std::string base = ha_.URL("/");
  // Removes the final slash that URL("/") left, so the address is a bare base.
  base.pop_back();
  // Reaches the same service object the running server holds, so the change takes effect without a
  // restart.
  screensaver::Module(svc_).Configure(
      ctx_, true, {{"ha", true}, {"ha_url", base}, {"ha_token", "t"}, {"ha_entities", "light.salon"}});
  ASSERT_EQ(Do("PATCH", "/api/v1/me", owner_, {{"locale", "en"}}).status, 200);
  // The header asks for the other language here and again in the French half, so neither result
  // can come from the header.
  testing::HttpResponse en = Scene("?client=tv&blocks=3", {"Accept-Language: fr-FR,fr;q=0.9"});
  ASSERT_EQ(en.status, 200) << en.body;
  EXPECT_EQ(en.header.Get("Cache-Control"), "no-store");
  nlohmann::json scene = JSON(en);
  EXPECT_EQ(scene["refresh_s"], 30);
  EXPECT_EQ(scene["cards"][0]["title"], "Home");
  EXPECT_EQ(scene["cards"][0]["items"][0]["value"], "On");

  ASSERT_EQ(Do("PATCH", "/api/v1/me", owner_, {{"locale", "fr"}}).status, 200);
  nlohmann::json fr = JSON(Scene("?client=mobile", {"Accept-Language: en-GB"}));
  EXPECT_EQ(fr["cards"][0]["title"], "Maison") << fr.dump();
  EXPECT_EQ(fr["cards"][0]["items"][0]["value"], "Allumé");
}

}  // namespace
}  // namespace quillmere::httpapi
