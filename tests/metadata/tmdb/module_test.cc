#include <atomic>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/random.h"
#include "dbgen/settings.h"
#include "metadata/tmdb/fake_tmdb.h"
#include "metadata/tmdb/tmdb.h"
#include "modules/service.h"
#include "modules/sqlstore/sqlstore.h"
#include "testing/migrated_db.h"
#include "testing/tempdir.h"

namespace quillmere::metadata::tmdb {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using nlohmann::json;
using testing::FakeTMDB;
using testing::JSON;
using testing::Reply;
using testing::Seen;

constexpr std::string_view kKey = "0123456789abcdef0123456789abcdef";

TEST(TMDBModuleTest, Manifest) {
  modules::Manifest m = Module().Manifest();
  EXPECT_EQ(m.id, "metadata.tmdb");
  EXPECT_EQ(m.name, "TMDB (films et séries)");
  EXPECT_EQ(m.category, "metadata");
  EXPECT_EQ(m.support, "experimental");
  EXPECT_TRUE(m.core);
  ASSERT_EQ(m.network.size(), 2u);
  EXPECT_EQ(m.network[0].host, "api.themoviedb.org");
  EXPECT_EQ(m.network[1].host, "image.tmdb.org");
  ASSERT_EQ(m.settings.size(), 3u);
  EXPECT_EQ(m.settings[0].key, "api_key");
  EXPECT_EQ(m.settings[0].type, "secret");
  EXPECT_TRUE(m.settings[0].required);
  EXPECT_FALSE(m.settings[0].default_value);
  EXPECT_EQ(m.settings[1].key, "language");
  EXPECT_EQ(m.settings[1].default_value, json("fr-FR"));
  std::vector<std::string> choices;
  for (const modules::ChoiceOption& c : m.settings[1].choices) choices.push_back(c.value);
  EXPECT_THAT(choices, ::testing::ElementsAre("fr-FR", "fr-CA", "en-US", "en-GB", "de-DE", "es-ES", "it-IT"));
  EXPECT_EQ(m.settings[2].key, "external_videos");
  EXPECT_EQ(m.settings[2].default_value, json(true));
  EXPECT_EQ(Module().Unavailable(), "");
}

TEST(TMDBModuleTest, ConfigureBuildsTheClientFromTheSettings) {
  struct Case {
    std::string name;
    bool enabled;
    modules::Values settings;
    bool client;
    bool videos;
    std::string language;  // of the client built
  };
  const Case cases[] = {
      {"enabled without key", true, {{"api_key", ""}}, false, false, ""},
      {"enabled, key not a text", true, {{"api_key", 12}}, false, false, ""},
      {"enabled with key, no videos setting", true, {{"api_key", kKey}}, true, true, "fr-FR"},
      {"videos off", true, {{"api_key", kKey}, {"external_videos", false}}, true, false, "fr-FR"},
      {"videos not a boolean", true, {{"api_key", kKey}, {"external_videos", "no"}}, true, true, "fr-FR"},
      {"disabled with key", false, {{"api_key", kKey}, {"external_videos", true}}, false, false, ""},
      {"English (UK)", true, {{"api_key", kKey}, {"language", "en-GB"}}, true, true, "en-GB"},
      {"empty language", true, {{"api_key", kKey}, {"language", ""}}, true, true, "fr-FR"},
  };
  for (const Case& c : cases) {
    std::vector<bool> calls;
    std::vector<Options> built;
    Module m({.new_client =
                  [&](Options o) {
                    built.push_back(o);
                    return New(std::move(o));
                  },
              .on_configured = [&](bool configured) { calls.push_back(configured); }});
    m.Configure(Context(), c.enabled, c.settings);
    EXPECT_EQ(m.Provider() != nullptr, c.client) << c.name;
    EXPECT_EQ(m.VideosAllowed(), c.videos) << c.name;
    EXPECT_EQ(calls, std::vector<bool>{c.client}) << c.name;
    ASSERT_EQ(built.size(), c.client ? 1u : 0u) << c.name;
    if (c.client) {
      EXPECT_EQ(built[0].key, kKey) << c.name;
      EXPECT_TRUE(built[0].api_base.empty() && built[0].image_base.empty() && !built[0].http) << c.name;
      EXPECT_EQ(m.Provider()->options().language, c.language) << c.name;
      EXPECT_EQ(m.Provider()->options().api_base, "https://api.themoviedb.org/3") << c.name;
    }
    // Without a client there is nothing to check, and no request is made.
    if (!c.client) {
      EXPECT_TRUE(m.Check(Context())) << c.name;
    }
  }
}

TEST(TMDBModuleTest, ReconfiguringReplacesTheClientButNotOneHandedOut) {
  Module m;
  m.Configure(Context(), true, {{"api_key", kKey}, {"language", "de-DE"}});
  std::shared_ptr<Client> old = m.Provider();
  m.Configure(Context(), true, {{"api_key", "other"}, {"language", "it-IT"}});
  EXPECT_EQ(old->options().language, "de-DE");
  EXPECT_EQ(m.Provider()->options().language, "it-IT");
  EXPECT_EQ(m.Provider()->options().key, "other");
  m.Configure(Context(), false, {{"api_key", "other"}});
  EXPECT_EQ(m.Provider(), nullptr);
  EXPECT_EQ(old->options().key, kKey);
}

// The module pointed at the fake through its client seam.
std::shared_ptr<Module> ModuleAt(FakeTMDB& fake, std::function<void(bool)> on_configured = nullptr) {
  return std::make_shared<Module>(Module::Hooks{.new_client =
                                                    [&fake](Options o) {
                                                      Options f = fake.OptionsFor(o.key, o.language);
                                                      return New(std::move(f));
                                                    },
                                                .on_configured = std::move(on_configured)});
}

TEST(TMDBModuleTest, CheckTellsARefusedKeyFromAnUnreachableTMDB) {
  Context ctx;
  for (std::string_view key : {kKey, std::string_view("a-read-access-token-that-is-long")}) {
    FakeTMDB fake;
    std::shared_ptr<Module> m = ModuleAt(fake);
    m->Configure(ctx, true, {{"api_key", key}});
    EXPECT_TRUE(m->Check(ctx));
    EXPECT_EQ(fake.Requests().back().path, "/configuration");

    fake.Always([](const Seen&) { return JSON(R"({"status_code":7})", 401); });
    Status refused = m->Check(ctx);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().Message(), "Clé API refusée par TMDB");

    fake.Always([](const Seen&) { return JSON("{}", 502); });
    Status bad = m->Check(ctx);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().Message(), "TMDB injoignable : metadata: provider unavailable: TMDB answered 502");
  }
  // Nothing listening: unreachable, and the key (sent in the query) is not in the text.
  Module closed({.new_client = [](Options o) {
    o.api_base = "http://127.0.0.1:" + std::to_string(quillmere::testing::FreePort()) + "/3";
    o.http = FakeTMDB::HTTP();
    return New(std::move(o));
  }});
  closed.Configure(ctx, true, {{"api_key", kKey}});
  Status s = closed.Check(ctx);
  ASSERT_FALSE(s);
  EXPECT_THAT(s.error().Message(), StartsWith("TMDB injoignable : metadata: provider unavailable: outbound: "));
  EXPECT_THAT(s.error().Message(), Not(HasSubstr(std::string(kKey))));
}

// The module under the module service, as the administrator's pages drive it.
class TMDBModuleServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = quillmere::testing::OpenMigrated(ctx_, tmp_.Join("quillmere.db"));
    std::vector<uint8_t> key(32);
    ASSERT_TRUE(RandomBytes(key));
    module_ = ModuleAt(fake_, [this](bool c) { configured_.push_back(c); });
    svc_ = modules::NewService({.store = modules::sqlstore::New(*db_),
                                .sealer = secretbox::Box::New(key).value(),
                                .modules = {module_},
                                .go = [](const Context& c, std::string, std::function<void(const Context&)> work) {
                                  work(c);
                                }});
    ASSERT_TRUE(svc_->Start(ctx_));
  }
  std::optional<std::string> Row(const std::string& key) {
    Result<dbgen::Setting> s = dbgen::GetSetting(ctx_, db_->Reader(), key);
    if (!s) return std::nullopt;
    return s->value;
  }

  Context ctx_;
  quillmere::testing::TempDir tmp_;
  std::unique_ptr<sqlitedb::DB> db_;
  FakeTMDB fake_;
  std::vector<bool> configured_;
  std::shared_ptr<Module> module_;
  std::shared_ptr<modules::Service> svc_;
};

TEST_F(TMDBModuleServiceTest, EnabledWithoutKeyNeedsSetupAndAsksNothing) {
  EXPECT_TRUE(svc_->IsCore("metadata.tmdb"));
  Result<modules::View> v = svc_->Update(ctx_, "metadata.tmdb", true, {}, std::nullopt);
  ASSERT_TRUE(v) << v.error().Message();
  EXPECT_EQ(v->state, "needs_setup");
  EXPECT_EQ(v->state_detail, "Réglage requis : Clé API TMDB");
  EXPECT_EQ(module_->Provider(), nullptr);
  EXPECT_TRUE(fake_.Requests().empty());
  EXPECT_EQ(configured_.back(), false);
}

TEST_F(TMDBModuleServiceTest, AKeySavedWhileDisabledIsSealedAndNeverShown) {
  Result<modules::View> v =
      svc_->Update(ctx_, "metadata.tmdb", std::nullopt, {{"api_key", json(kKey).dump()}}, std::nullopt);
  ASSERT_TRUE(v) << v.error().Message();
  EXPECT_EQ(v->state, "disabled");
  std::optional<std::string> row = Row("module.metadata.tmdb.api_key");
  ASSERT_TRUE(row);
  EXPECT_THAT(*row, Not(HasSubstr(std::string(kKey))));
  std::string shown = v->ToJSON().dump();
  EXPECT_THAT(shown, Not(HasSubstr(std::string(kKey))));
  EXPECT_THAT(svc_->Feature(ctx_, "metadata.tmdb")->ToJSON().dump(), Not(HasSubstr(std::string(kKey))));
  EXPECT_EQ(module_->Provider(), nullptr);
  EXPECT_TRUE(fake_.Requests().empty());

  // Enabled now: the key opens, TMDB accepts it, the client is in place.
  Result<modules::View> on = svc_->Update(ctx_, "metadata.tmdb", true, {}, std::nullopt);
  ASSERT_TRUE(on) << on.error().Message();
  EXPECT_EQ(on->state, "enabled");
  ASSERT_NE(module_->Provider(), nullptr);
  EXPECT_EQ(module_->Provider()->options().key, kKey);
  EXPECT_EQ(configured_.back(), true);
  ASSERT_EQ(fake_.Requests().size(), 1u);
  EXPECT_EQ(fake_.Requests()[0].query["api_key"], kKey);
}

TEST_F(TMDBModuleServiceTest, ARefusedKeyShowsTheError) {
  fake_.Always([](const Seen&) { return JSON(R"({"status_code":7})", 401); });
  Result<modules::View> v =
      svc_->Update(ctx_, "metadata.tmdb", true, {{"api_key", json("bad-token-of-someone").dump()}}, std::nullopt);
  ASSERT_TRUE(v) << v.error().Message();
  EXPECT_EQ(v->state, "error");
  EXPECT_EQ(v->state_detail, "Clé API refusée par TMDB");
  EXPECT_EQ(fake_.Requests().back().header.Get("Authorization"), "Bearer bad-token-of-someone");
  // The client stays in place.
  EXPECT_NE(module_->Provider(), nullptr);
}

}  // namespace
}  // namespace quillmere::metadata::tmdb
