// The administrator's error reports over HTTP: the report of one recent problem, the
// overview of those waiting, settings, decisions and sending, with and without a sender.
#include <mutex>

#include "accounts_fixture.h"
#include "errorreport/service.h"
#include "platform/logging/recent.h"
#include "testing/tempdir.h"
#include "transport/httpapi/internal.h"

namespace quillmere::httpapi {
namespace {

using json = nlohmann::json;

// What a test logs through logger_ is gathered into groups by recent_, which the report service
// and the server both read; requests made as owner_ or alice_ then show, answer or send those
// groups. The send callback stands in for the outside reception and notes each report it takes in
// sent_. Begin has to come first in every test: until then there is no service, no server and no
// alice_.
class ReportsTest : public AccountsFixture {
 protected:
  void SetUp() override {}  // each test starts the server with or without a sender
  void Begin(bool with_sender) {
    // The state file lies in the test's own temporary directory, so saved settings do not pass
    // from one test to another. The fixed environment makes the software fields of a report
    // predictable.
    errorreport::Options o{.recent = recent_, .state_path = dir_.Join("error-reports.json"), .version = "1.1.0",
                           .env = [](const Context&) { return errorreport::Env{.version = "1.1.0", .os = "linux", .arch = "amd64"}; },
                           .reception = "reports.example"};
    // Without a sender o.send stays empty, and that alone separates the two kinds of server: the
    // reception name is set in both cases, yet the overview then shows it as empty.
    if (with_sender) {
      o.send = [this](const Context&, const errorreport::Report& r) -> Status {
        std::lock_guard lock(mu_);
        // Fails before anything is recorded, so sent_ holds only the reports that were taken.
        if (!reception_up_) return Fail(Error::New("reception down"));
        sent_.push_back(r.fingerprint);
        return Ok();
      };
    }
    svc_ = errorreport::New(std::move(o));
    Start([this](Options& opts) {
      opts.logger = logger_;
      opts.recent = recent_;
      opts.error_reports = svc_;
    });
    // Needs the running server, hence after Start. She is an ordinary adult account, used for the
    // refusals.
    alice_ = Invite("adult", "alice@example.org");
  }
  // A new error group; its id.
  std::string NewGroup(const std::string& message, bool warning = false) {
    if (warning) logger_.Warn(message);
    else logger_.Error(message);
    // Asking from the warning level up returns errors as well, so one lookup serves both kinds.
    // The group is found by its exact message, so each test uses distinct ones; an empty id means
    // it was not kept.
    for (const logging::Group& g : recent_->Snapshot(logging::kWarn).groups)
      if (g.message == message) return g.id;
    return "";
  }
  json Overview() {
    testing::HttpResponse r = Do("GET", "/api/v1/admin/error-reports", owner_);
    EXPECT_EQ(r.status, 200) << r.body;
    return JSON(r);
  }

  testing::TempDir dir_;
  std::shared_ptr<logging::Recent> recent_ = logging::NewRecent();
  // Uses recent_ in its initializer, so it must stay declared after it. The sink drops the written
  // text; only the groups matter here.
  logging::Logger logger_ = logging::NewWith([](std::string_view) { return Status(); }, "json", nullptr, recent_);
  std::shared_ptr<errorreport::Service> svc_;
  Caller alice_;
  std::mutex mu_;
  bool reception_up_ = true;
  std::vector<std::string> sent_;
};

TEST_F(ReportsTest, OnlyAdministrators) {
  Begin(true);
  // The id is made up and the bodies are empty, which would give an administrator a 404 or a 400.
  // Getting 403 or 401 instead shows that access is checked before the request is looked at.
  for (auto [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/api/v1/admin/errors/0123456789abcdef/report"},
           {"GET", "/api/v1/admin/error-reports"},
           {"PUT", "/api/v1/admin/error-reports/settings"},
           {"POST", "/api/v1/admin/error-reports/answers"},
           {"POST", "/api/v1/admin/error-reports/send"}}) {
    EXPECT_EQ(Do(method, path, alice_, json::object()).status, 403) << path;
    // The owner's account is not enough by itself: a session opened by quick unlock is refused
    // just like Alice.
    EXPECT_EQ(Do(method, path, QuickUnlockedOwner(), json::object()).status, 403) << path;
    EXPECT_EQ(Do(method, path, {}, json::object()).status, 401) << path;
  }
}

TEST_F(ReportsTest, ReportsAndTheOverview) {
  Begin(true);
  std::string warn = NewGroup("disk slow", true);
  testing::HttpResponse r = Do("GET", "/api/v1/admin/errors/" + warn + "/report", owner_);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(JSON(r)["level"], "WARN");  // shown in every mode, warnings too
  // A group's id and its report's fingerprint are the same value, which the loop over the pending
  // reports relies on too.
  EXPECT_EQ(JSON(r)["fingerprint"], warn);
  EXPECT_EQ(JSON(r)["software"]["version"], "1.1.0");

  r = Do("GET", "/api/v1/admin/errors/ffffffffffffffff/report", owner_);
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(Code(r), "not_found");
  EXPECT_EQ(JSON(r)["title"], "This error is no longer kept");

  // Five more than the overview lists: 25 errors are logged and 20 come back.
  for (int i = 0; i < 25; ++i) NewGroup("failure " + std::to_string(i));
  json o = Overview();
  EXPECT_EQ(o["mode"], "ask");
  EXPECT_EQ(o["sending"], "copy");
  EXPECT_EQ(o["reception"], "reports.example");
  // Having a sender is not enough; sending stays off until the settings turn it on.
  EXPECT_EQ(o["sending_enabled"], false);
  ASSERT_EQ(o["pending"].size(), 20u);
  for (const json& item : o["pending"]) {
    EXPECT_NE(item["id"], warn);
    EXPECT_EQ(item["report"]["fingerprint"], item["id"]);
    EXPECT_EQ(item["report"]["schema"], 1);
    EXPECT_TRUE(item.contains("last_seen"));
    EXPECT_FALSE(item.contains("component"));
  }
  // Mode "never" empties the overview although the groups are still kept.
  ASSERT_EQ(Do("PUT", "/api/v1/admin/error-reports/settings", owner_, {{"mode", "never"}}).status, 200);
  EXPECT_EQ(Overview()["pending"], json::array());
}

// The rows run in order on one server, and each starts from the settings left by the one before.
// "auto" is refused while sending is off, accepted once the fourth row turns it on, and refused
// again when the sixth turns sending off in the same body; the mode then falls back from "auto" to
// "ask".
TEST_F(ReportsTest, SettingsTable) {
  Begin(true);
  struct Case {
    json body;
    int status;
    std::string code;  // or the detail of a 400
    std::string mode;  // in force afterwards
  } cases[] = {
      {json::object(), 400, "mode or sending expected", "ask"},
      {{{"mode", "sometimes"}}, 400, "mode must be ask, never or auto", "ask"},
      {{{"mode", "auto"}}, 409, "sending_off", "ask"},
      {{{"sending", true}}, 200, "", "ask"},
      {{{"mode", "auto"}}, 200, "", "auto"},
      {{{"sending", false}, {"mode", "auto"}}, 409, "sending_off", "ask"},
      {{{"mode", "never"}}, 200, "", "never"},
  };
  for (const Case& c : cases) {
    testing::HttpResponse r = Do("PUT", "/api/v1/admin/error-reports/settings", owner_, c.body);
    EXPECT_EQ(r.status, c.status) << c.body.dump() << r.body;
    // A 400 explains itself in the detail text, a 409 through its code, so the code column is
    // compared with a different field for each.
    if (c.status == 400) {
      EXPECT_EQ(JSON(r)["detail"], c.code) << c.body.dump();
    }
    if (c.status == 409) {
      EXPECT_EQ(Code(r), c.code) << c.body.dump();
    }
    if (c.status == 200) {
      EXPECT_EQ(JSON(r), (json{{"mode", c.mode}, {"sending_enabled", svc_->Sending() == "send"},
                               {"reception", "reports.example"}}));
    }
    // Asked of the service itself after every row, refusals included, to show what a refused
    // change left in force.
    EXPECT_EQ(svc_->Mode(), c.mode) << c.body.dump();
  }
  // The refused auto left sending saved off.
  EXPECT_EQ(svc_->Sending(), "copy");
  EXPECT_EQ(Do("PUT", "/api/v1/admin/error-reports/settings", owner_, {{"mode", 3}}).status, 400);
  EXPECT_EQ(Do("PUT", "/api/v1/admin/error-reports/settings", owner_, {{"other", true}}).status, 400);
}

TEST_F(ReportsTest, WithoutASender) {
  Begin(false);
  json o = Overview();
  EXPECT_EQ(o["sending"], "copy");
  EXPECT_EQ(o["reception"], "");
  EXPECT_EQ(o["sending_enabled"], false);
  // Turning sending off is refused like turning it on: without a sender the setting itself is not
  // available. The modes "never" and "ask" need no sender and can still be set.
  for (bool on : {true, false}) {
    testing::HttpResponse r = Do("PUT", "/api/v1/admin/error-reports/settings", owner_, {{"sending", on}});
    EXPECT_EQ(r.status, 409);
    EXPECT_EQ(Code(r), "not_available");
    EXPECT_EQ(JSON(r)["title"], "This server cannot send reports (QUILLMERE_ERROR_REPORTS_URL=off)");
  }
  EXPECT_EQ(Do("PUT", "/api/v1/admin/error-reports/settings", owner_, {{"mode", "never"}}).status, 200);
  EXPECT_EQ(Do("PUT", "/api/v1/admin/error-reports/settings", owner_, {{"mode", "ask"}}).status, 200);
  // With a sender, an unknown id is answered with 200 and a count of 0; here the missing sender
  // decides before the id matters.
  testing::HttpResponse r = Do("POST", "/api/v1/admin/error-reports/send", owner_, {{"group_ids", {"0123456789abcdef"}}});
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(Code(r), "not_available");
}

TEST_F(ReportsTest, AnswersAndSending) {
  Begin(true);
  // One above the limit of 100. Repeated ids count one by one, so 101 copies of a single id are
  // too many, while 100 copies pass even though no such group exists.
  std::vector<std::string> many(101, "0123456789abcdef");
  struct Case {
    std::string path;
    json body;
    int status;
    std::string detail;
  } cases[] = {
      {"answers", {{"group_ids", json::array()}, {"decision", "copied"}}, 400, "group_ids: 1 to 100 ids"},
      {"answers", {{"group_ids", many}, {"decision", "copied"}}, 400, "group_ids: 1 to 100 ids"},
      {"answers", {{"group_ids", {"0123456789abcdef"}}, {"decision", "sent"}}, 400, "decision must be copied or declined"},
      {"answers", {{"group_ids", {"0123456789abcdef"}}, {"decision", "maybe"}}, 400, "decision must be copied or declined"},
      {"answers", {{"group_ids", std::vector<std::string>(100, "0123456789abcdef")}, {"decision", "copied"}}, 204, ""},
      {"send", {{"group_ids", std::vector<std::string>(21, "0123456789abcdef")}}, 400, "group_ids: 1 to 20 ids"},
      {"send", {{"group_ids", json::array()}}, 400, "group_ids: 1 to 20 ids"},
  };
  // Sending is still off during these rows, so the 400s for "send" show that the length of the
  // list is checked before the setting is.
  for (const Case& c : cases) {
    testing::HttpResponse r = Do("POST", "/api/v1/admin/error-reports/" + c.path, owner_, c.body);
    EXPECT_EQ(r.status, c.status) << c.path << " " << r.body;
    if (c.status == 400) {
      EXPECT_EQ(JSON(r)["detail"], c.detail);
    }
  }

  std::string a = NewGroup("first failure");
  std::string b = NewGroup("second failure");
  testing::HttpResponse r = Do("POST", "/api/v1/admin/error-reports/send", owner_, {{"group_ids", {a}}});
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(Code(r), "sending_off");
  ASSERT_EQ(Do("PUT", "/api/v1/admin/error-reports/settings", owner_, {{"sending", true}}).status, 200);

  // An unknown id is skipped without an error, and the count of 0 tells the caller that nothing
  // left the server.
  r = Do("POST", "/api/v1/admin/error-reports/send", owner_, {{"group_ids", {"ffffffffffffffff"}}});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(JSON(r), (json{{"sent", 0}}));
  r = Do("POST", "/api/v1/admin/error-reports/send", owner_, {{"group_ids", {a}}});
  EXPECT_EQ(JSON(r), (json{{"sent", 1}}));
  // Sending a settles it, so only b is still waiting.
  EXPECT_EQ(Overview()["pending"].size(), 1u);

  reception_up_ = false;
  r = Do("POST", "/api/v1/admin/error-reports/send", owner_, {{"group_ids", {b}}});
  // The callback's failure reaches the caller as a 502, apart from the 409s that mean sending is
  // off or not available.
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(Code(r), "report_not_sent");
  EXPECT_EQ(JSON(r)["title"], "The project's reception did not take the report");

  ASSERT_EQ(Do("POST", "/api/v1/admin/error-reports/answers", owner_, {{"group_ids", {b}}, {"decision", "declined"}}).status, 204);
  EXPECT_EQ(Overview()["pending"], json::array());
  // Only a was taken: the attempt for b failed before it was recorded, and declining b sends
  // nothing.
  EXPECT_EQ(sent_, (std::vector<std::string>{a}));
}

}  // namespace
}  // namespace quillmere::httpapi
