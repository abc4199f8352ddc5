// TMDB as the administrator drives it over HTTP: the metadata parts of the composition root
// (module, module service, full-pass request) behind the real routes, the client pointed at
// a fake TMDB on loopback.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/metadata.h"
#include "base/random.h"
#include "dbgen/settings.h"
#include "jobs/queue.h"
#include "metadata/tmdb/fake_tmdb.h"
#include "metadata/tmdb/tmdb.h"
#include "transport/httpapi/accounts_fixture.h"

namespace quillmere::app {
namespace {

using httpapi::Caller;
using metadata::tmdb::testing::FakeTMDB;
using metadata::tmdb::testing::Seen;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Thirty-two hex digits. The tests show a value of this shape going out as the api_key query
// parameter, whereas "a-read-access-token" goes out as a bearer header.
constexpr std::string_view kKey = "0123456789abcdef0123456789abcdef";
constexpr std::string_view kSource = "/api/v1/admin/metadata-sources/metadata.tmdb";

// Tests reach the module from two sides: PATCH and GET through the routes, and parts_ for what the
// answers do not show. parts_ is filled while the server starts, so it is null until StartWith or
// StartAtFake has run.
class TMDBRoutesTest : public httpapi::AccountsFixture {
 protected:
  void SetUp() override {}  // each test starts the server with the client it needs
  // Serves the routes over the metadata parts; TMDB's client is built by `client`.
  void StartWith(std::function<std::shared_ptr<metadata::tmdb::Client>(metadata::tmdb::Options)> client) {
    // The callback captures `client` by reference and moves it out, so it serves a single start
    // and has to run before StartWith returns.
    Start([&](httpapi::Options& o) {
      queue_ = jobs::Queue::New(*db_, {.meter_provider = telemetry::MeterProvider::New()}).value();
      // The sealing key is random at each start. A test can check that a stored row lacks the
      // plain text, but cannot compare the row with fixed bytes.
      std::vector<uint8_t> key(32);
      ASSERT_TRUE(RandomBytes(key));
      parts_ = NewMetadata(ctx_, log_.logger(),
                           {.db = db_.get(),
                            .queue = queue_,
                            .box = secretbox::Box::New(key).value(),
                            // Checks run at once: the answers see their outcome.
                            .go = [](const Context& c, std::string,
                                     std::function<void(const Context&)> work) { work(c); },
                            .new_tmdb_client = std::move(client)})
                   .value();
      // The routes get the very service parts_ holds, so a PATCH is visible at once through
      // parts_->Provider and parts_->SourceEnabled.
      o.modules = parts_->mods;
      o.metadata_sources = MetadataSources();
    });
  }
  void StartAtFake() {
    // Key and language are handed on from the options the module built, which lets a test read the
    // language back from the client.
    StartWith([this](metadata::tmdb::Options o) { return metadata::tmdb::New(fake_.OptionsFor(o.key, o.language)); });
  }
  testing::HttpResponse Patch(const nlohmann::json& body) { return Do("PATCH", kSource, owner_, body); }
  // Counts jobs whatever their state, so a pass that had already run would still be counted.
  int64_t MatchAll() { return Count("SELECT count(*) FROM jobs WHERE type = 'metadata.match_all'"); }
  // Reads the settings row directly, past the module service, to see the value as it lies in the
  // database. A failed read and a missing row both give nullopt.
  std::optional<std::string> Stored(const std::string& key) {
    Result<dbgen::Setting> s = dbgen::GetSetting(ctx_, db_->Reader(), key);
    if (!s) return std::nullopt;
    return s->value;
  }
  // Without an api_key entry the result is a JSON null. Asking that for "has_value" gives null
  // again, so the caller's comparison with true fails instead of throwing.
  static nlohmann::json KeySetting(const nlohmann::json& view) {
    for (const nlohmann::json& s : view["settings"])
      if (s["key"] == "api_key") return s;
    return nullptr;
  }

  // Declared before parts_ and so destroyed after it: the client behind parts_ talks to this
  // server.
  FakeTMDB fake_;
  std::shared_ptr<jobs::Queue> queue_;
  std::shared_ptr<MetadataParts> parts_;
};

TEST_F(TMDBRoutesTest, ListedAsASourceNeverAsAModule) {
  StartAtFake();
  nlohmann::json list = JSON(Do("GET", "/api/v1/admin/metadata-sources", owner_));
  // An assertion that stops the test, because the next lines index into the array.
  ASSERT_EQ(list["items"].size(), 2u) << list;
  EXPECT_EQ(list["items"][1]["id"], "metadata.musicbrainz");
  const nlohmann::json& tmdb = list["items"][0];
  EXPECT_EQ(tmdb["id"], "metadata.tmdb");
  EXPECT_EQ(tmdb["name"], "TMDB (films et séries)");
  EXPECT_EQ(tmdb["state"], "disabled");
  ASSERT_EQ(tmdb["settings"].size(), 3u);
  EXPECT_EQ(tmdb["settings"][1]["choices"].size(), 7u);

  testing::HttpResponse module = Do("GET", "/api/v1/admin/modules/metadata.tmdb", owner_);
  EXPECT_EQ(module.status, 404);
  EXPECT_EQ(JSON(module)["title"], "Resource not found");
  // Switching on must be refused here as well as reading, or the general module route would be a
  // second way to enable the source.
  EXPECT_EQ(Do("PATCH", "/api/v1/admin/modules/metadata.tmdb", owner_, {{"enabled", true}}).status, 404);
  EXPECT_TRUE(fake_.Requests().empty());
}

TEST_F(TMDBRoutesTest, EnabledWithoutKeyNeedsSetupAndAsksNothing) {
  StartAtFake();
  testing::HttpResponse r = Patch({{"enabled", true}});
  // A missing key is not a request error: the change is accepted with 200 and the state tells what
  // is still needed.
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(JSON(r)["state"], "needs_setup");
  EXPECT_EQ(JSON(r)["state_detail"], "Réglage requis : Clé API TMDB");
  EXPECT_TRUE(fake_.Requests().empty());
  EXPECT_EQ(MatchAll(), 0);
  EXPECT_EQ(parts_->Provider("provider:tmdb"), nullptr);
}

TEST_F(TMDBRoutesTest, AKeySavedWhileDisabledIsSealedAndNeverShownBack) {
  StartAtFake();
  testing::HttpResponse r = Patch({{"settings", {{"api_key", kKey}}}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(JSON(r)["state"], "disabled");
  EXPECT_THAT(r.body, Not(HasSubstr(std::string(kKey))));
  EXPECT_EQ(KeySetting(JSON(r))["has_value"], true);
  std::optional<std::string> row = Stored("module.metadata.tmdb.api_key");
  ASSERT_TRUE(row);
  // The row exists, yet does not contain the key as typed. Together with has_value this shows that
  // the key was kept in another form.
  EXPECT_THAT(*row, Not(HasSubstr(std::string(kKey))));
  for (std::string_view path : {"/api/v1/admin/metadata-sources", "/api/v1/modules"})
    EXPECT_THAT(Do("GET", path, owner_).body, Not(HasSubstr(std::string(kKey)))) << path;
  // Saving a key on a disabled source sends no check and queues no pass; both wait for the switch.
  EXPECT_TRUE(fake_.Requests().empty());
  EXPECT_EQ(MatchAll(), 0);

  // Enabling now checks the stored key against TMDB, as the query parameter.
  testing::HttpResponse on = Patch({{"enabled", true}});
  ASSERT_EQ(on.status, 200) << on.body;
  EXPECT_EQ(JSON(on)["state"], "enabled");
  // Guards the next line: back() on an empty vector is undefined.
  ASSERT_FALSE(fake_.Requests().empty());
  EXPECT_EQ(fake_.Requests().back().query["api_key"], kKey);
}

TEST_F(TMDBRoutesTest, AnAcceptedKeyQueuesOneFullPass) {
  StartAtFake();
  // The spaces around the token are deliberate. The header checked below holds it without them, so
  // the value is trimmed before use.
  testing::HttpResponse r = Patch({{"enabled", true}, {"settings", {{"api_key", "  a-read-access-token  "}}}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(JSON(r)["state"], "enabled");
  // A copy taken before the later PATCH calls, so the count covers just the first enabling.
  std::vector<Seen> seen = fake_.Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].path, "/configuration");
  // A token travels in the header alone and stays out of the URL.
  EXPECT_FALSE(seen[0].query.contains("api_key"));
  EXPECT_EQ(seen[0].header.Get("Authorization"), "Bearer a-read-access-token");
  EXPECT_EQ(MatchAll(), 1);
  ASSERT_NE(parts_->Provider("provider:tmdb"), nullptr);
  EXPECT_TRUE(parts_->SourceEnabled(ctx_));

  // Enabling again (or changing the language) while the pass waits asks for no second one.
  ASSERT_EQ(Patch({{"enabled", true}}).status, 200);
  ASSERT_EQ(Patch({{"settings", {{"language", "en-GB"}}}}).status, 200);
  EXPECT_EQ(MatchAll(), 1);
  // The PATCH before sent only the language. That a client still exists, now with en-GB, shows the
  // stored key was kept and used again.
  EXPECT_EQ(parts_->tmdb->Provider()->options().language, "en-GB");
}

TEST_F(TMDBRoutesTest, ARefusedKeyShowsAnError) {
  StartAtFake();
  // Set before the PATCH, because the check runs inside that request.
  fake_.Always([](const Seen&) { return metadata::tmdb::testing::JSON(R"({"status_code":7})", 401); });
  testing::HttpResponse r = Patch({{"enabled", true}, {"settings", {{"api_key", kKey}}}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(JSON(r)["state"], "error");
  EXPECT_EQ(JSON(r)["state_detail"], "Clé API refusée par TMDB");
  EXPECT_FALSE(parts_->SourceEnabled(ctx_));
  // The error is kept with the source: a later listing shows it too, not just the answer to the
  // PATCH.
  EXPECT_EQ(JSON(Do("GET", "/api/v1/admin/metadata-sources", owner_))["items"][0]["state"], "error");
}

TEST_F(TMDBRoutesTest, AnUnreachableTMDBIsSaidSoWithoutTheKey) {
  StartWith([](metadata::tmdb::Options o) {
    // A port picked as free, so that no server is expected to answer there.
    o.api_base = "http://127.0.0.1:" + std::to_string(quillmere::testing::FreePort()) + "/3";
    o.http = FakeTMDB::HTTP();
    return metadata::tmdb::New(std::move(o));
  });
  testing::HttpResponse r = Patch({{"enabled", true}, {"settings", {{"api_key", kKey}}}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(JSON(r)["state"], "error");
  // Just the prefix is compared, since the rest is the detail of the connection failure.
  EXPECT_THAT(JSON(r)["state_detail"].get<std::string>(), StartsWith("TMDB injoignable : "));
  EXPECT_THAT(r.body, Not(HasSubstr(std::string(kKey))));
  // This key travels in the query string, so an error text quoting the request URL would carry it
  // into the log.
  EXPECT_THAT(log_.Text(), Not(HasSubstr(std::string(kKey))));
}

}  // namespace
}  // namespace quillmere::app
