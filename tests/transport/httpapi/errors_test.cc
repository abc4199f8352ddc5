// The administrator's error log and log level, and the apps' own failure reports.
#include "accounts_fixture.h"
#include "platform/logging/level.h"
#include "platform/logging/recent.h"
#include "transport/httpapi/internal.h"

namespace quillmere::httpapi {
namespace {

// Builds the logger and the HTTP server around the same recent_ and level_, so a test can log
// through logger_ and read the entry back over /admin/errors, or set a level over /admin/logging
// and look at level_ directly. The level's timer is replaced by a function that only records its
// delay and callback: a level expires when a test calls fire_(), and no test waits for real
// minutes.
class ErrorsTest : public AccountsFixture {
 protected:
  void SetUp() override {
    level_ = std::make_shared<logging::Level>(
        logging::kInfo, [this](Duration d, std::function<void()> f) {
          // Each new schedule overwrites both fields, so they describe the latest one. The
          // function returned below does nothing, so the callback kept in fire_ can still be
          // called afterwards.
          scheduled_ = d;
          fire_ = std::move(f);
          return std::function<void()>([] {});
        });
    // The sink discards every line; what the tests look at is what reaches recent_.
    logger_ = logging::NewWith([](std::string_view) { return Status(); }, "json", level_, recent_);
    // The options are filled from members, so level_ and logger_ have to be built before this
    // call.
    Start([this](Options& o) {
      o.logger = logger_;
      o.recent = recent_;
      o.level = level_;
    });
    alice_ = Invite("adult", "alice@example.org");
  }
  // The query carries its own "?". A status other than 200 marks the test as failed but does not
  // stop it, so queries that should be refused go through Do instead.
  nlohmann::json Groups(std::string query = "") {
    testing::HttpResponse r = Do("GET", "/api/v1/admin/errors" + query, owner_);
    EXPECT_EQ(r.status, 200) << r.body;
    return JSON(r)["groups"];
  }
  // Sends a valid report in which fields replaces or adds single keys, so a test names just what
  // it is about.
  nlohmann::json Report(nlohmann::json fields, const Caller& c) {
    nlohmann::json body = {{"client", "web"}, {"version", "1.2"}, {"kind", "TypeError"}, {"message", "boom"},
                           {"where", "/films/{id}"}};
    // Report({}, c) passes null, on which update() would throw; the defaults are then sent
    // unchanged.
    if (fields.is_object()) body.update(fields);
    testing::HttpResponse r = Do("POST", "/api/v1/me/client-errors", c, body);
    // An accepted report is answered with no body. The empty object makes detail and code read as
    // "" in that case.
    nlohmann::json j = r.body.empty() ? nlohmann::json::object() : JSON(r);
    return {{"status", r.status}, {"detail", j.value("detail", "")}, {"code", j.value("code", "")}};
  }
  // The newest sample of the group whose message is msg.
  nlohmann::json Sample(std::string msg, nlohmann::json* group = nullptr) {
    for (const nlohmann::json& g : Groups()) {
      if (g["message"] != msg) continue;
      // Written on a match only: when no group has the message, null is returned and the caller's
      // value stays as it was.
      if (group) *group = g;
      return g["samples"][0];
    }
    return nullptr;
  }

  std::shared_ptr<logging::Recent> recent_ = logging::NewRecent();
  std::shared_ptr<logging::Level> level_;
  logging::Logger logger_;
  Duration scheduled_{};
  // Empty until the level schedules something; calling it before that throws
  // std::bad_function_call.
  std::function<void()> fire_;
  Caller alice_;
};

TEST_F(ErrorsTest, OnlyAdministrators) {
  for (auto [method, path] : std::vector<std::pair<std::string, std::string>>{{"GET", "/api/v1/admin/errors"},
                                                                              {"DELETE", "/api/v1/admin/errors"},
                                                                              {"GET", "/api/v1/admin/logging"},
                                                                              {"PUT", "/api/v1/admin/logging"}}) {
    // All four requests carry a valid logging body, so the PUT is refused for the caller's role
    // and not for its content.
    testing::HttpResponse r = Do(method, path, alice_, {{"level", "debug"}});
    EXPECT_EQ(r.status, 403) << path;
    EXPECT_EQ(JSON(r)["title"], "not allowed");
    EXPECT_EQ(Do(method, path, {}).status, 401) << path;
  }
  // The owner's role is not enough in a quick-unlocked session.
  EXPECT_EQ(Do("GET", "/api/v1/admin/errors", QuickUnlockedOwner()).status, 403);
}

TEST_F(ErrorsTest, ListFiltersAndClear) {
  // The ids differ from their first character on, so an eight-character prefix picks out one of
  // them. This one starts in upper case to show that the search ignores case.
  Context abc = logging::WithCorrelationID(Context(), "ABCDEF0123456789abcdef0123456789");
  Context other = logging::WithCorrelationID(Context(), "0123456789abcdef0123456789abcdef");
  for (const Context* c : {&abc, &other}) logger_.Warn(*c, "disk slow");  // one place: one group
  logger_.Error(other, "disk gone");
  EXPECT_EQ(Groups().size(), 2u);
  EXPECT_EQ(Groups("?level=").size(), 2u);
  // The level is a minimum: warn returns the warning and the error group, error just the latter.
  // An empty level filters nothing.
  EXPECT_EQ(Groups("?level=warn").size(), 2u);
  nlohmann::json errors = Groups("?level=error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0]["message"], "disk gone");

  struct Case {
    std::string query;
    int status;
    size_t groups;
  };
  // Spaces around an id are trimmed, and seven characters are one too few. The id 01234567 occurs
  // in both groups, so level=error brings its result down to one. An id nobody logged gives an
  // empty list, not an error. Level names must be in lower case here, and info is refused.
  for (const Case& c : std::vector<Case>{{"?correlation_id=abcdef01", 200, 1},
                                         {"?correlation_id=%20ABCDEF01%20", 200, 1},
                                         {"?correlation_id=abcdef0", 400, 0},
                                         {"?correlation_id=01234567&level=error", 200, 1},
                                         {"?correlation_id=ffffffff", 200, 0},
                                         {"?level=ERROR", 400, 0},
                                         {"?level=info", 400, 0}}) {
    testing::HttpResponse r = Do("GET", "/api/v1/admin/errors" + c.query, owner_);
    EXPECT_EQ(r.status, c.status) << c.query << r.body;
    if (r.status == 200) {
      EXPECT_EQ(JSON(r)["groups"].size(), c.groups) << c.query;
      EXPECT_TRUE(JSON(r).contains("since"));
    }
  }
  nlohmann::json g = Groups("?correlation_id=abcdef01")[0];
  EXPECT_EQ(g["count"], 2);  // the group's own count stays
  // Samples are filtered by the id although the count is not: one of the two warnings carried it.
  EXPECT_EQ(g["samples"].size(), 1u);
  EXPECT_EQ(Do("GET", "/api/v1/admin/errors?correlation_id=abcdef0", owner_).body.find("8 characters at least") !=
                std::string::npos,
            true);

  EXPECT_EQ(Do("DELETE", "/api/v1/admin/errors", owner_).status, 204);
  testing::HttpResponse r = Do("GET", "/api/v1/admin/errors", owner_);
  EXPECT_EQ(JSON(r)["groups"].size(), 0u);
  EXPECT_EQ(JSON(r)["dropped"], 0);
}

TEST_F(ErrorsTest, LogLevelForAWhile) {
  testing::HttpResponse r = Do("GET", "/api/v1/admin/logging", owner_);
  // Comparing the whole object also shows that there is no "until" while the base level holds.
  EXPECT_EQ(JSON(r), nlohmann::json({{"level", "info"}, {"base", "info"}}));

  // Unlike the filter of the error list, this call takes the level in upper case and answers in
  // lower case.
  r = Do("PUT", "/api/v1/admin/logging", owner_, {{"level", "DEBUG"}, {"minutes", 1}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(JSON(r)["level"], "debug");
  EXPECT_EQ(scheduled_, minutes(1));
  Time until = ParseRFC3339(JSON(r)["until"].get<std::string>()).value();
  // The end was computed before this Now(), so it cannot lie more than a minute ahead. The lower
  // bound leaves a slow run 30 seconds.
  EXPECT_LE(until, Now() + minutes(1));
  EXPECT_GT(until, Now() + seconds(30));
  EXPECT_EQ(level_->Current(), logging::kDebug);
  fire_();  // the minute is over
  EXPECT_EQ(JSON(Do("GET", "/api/v1/admin/logging", owner_)), nlohmann::json({{"level", "info"}, {"base", "info"}}));

  r = Do("PUT", "/api/v1/admin/logging", owner_, {{"level", "warn+2"}});
  EXPECT_EQ(JSON(r)["level"], "warn+2");
  // Without minutes, a level lasts an hour.
  EXPECT_EQ(scheduled_, minutes(60));
  // 1440 is the longest time allowed. Asking for the base level ends warn+2 and leaves nothing to
  // expire, hence no "until" despite the minutes.
  r = Do("PUT", "/api/v1/admin/logging", owner_, {{"level", "info"}, {"minutes", 1440}});
  EXPECT_EQ(JSON(r), nlohmann::json({{"level", "info"}, {"base", "info"}}));

  struct Case {
    nlohmann::json body;
    std::string detail;
  };
  // Each row must be refused as a whole. The unknown field in the last one has no detail to
  // compare, so just its status is checked.
  for (const Case& c : std::vector<Case>{{{{"level", "debug"}, {"minutes", 1441}}, "minutes: 1 to 1440"},
                                         {{{"level", "debug"}, {"minutes", -1}}, "minutes: 1 to 1440"},
                                         {{{"level", ""}}, "level must be debug, info, warn or error"},
                                         {{{"level", "verbose"}}, "level must be debug, info, warn or error"},
                                         {{{"level", "debug"}, {"extra", 1}}, ""}}) {
    r = Do("PUT", "/api/v1/admin/logging", owner_, c.body);
    EXPECT_EQ(r.status, 400) << c.body;
    if (!c.detail.empty()) {
      EXPECT_EQ(JSON(r)["detail"], c.detail);
    }
  }
  // Still the level set before the loop: no refused request changed it, not even those whose level
  // was valid.
  EXPECT_EQ(level_->Current(), logging::kInfo);
}

TEST_F(ErrorsTest, ClientReportsAreChecked) {
  struct Case {
    nlohmann::json fields;
    std::string detail;  // "" when accepted
  };
  std::string kind81 = "K" + std::string(80, 'a');
  // Each row but the last changes one field of a valid report, so the detail belongs to that
  // field. kind81 has 1 + 80 = 81 characters and is the longest kind accepted; with one more it is
  // refused.
  std::vector<Case> cases = {
      {{{"client", "Web"}}, "client must be web, tv or mobile"},
      {{{"client", "android"}}, "client must be web, tv or mobile"},
      {{{"kind", ""}}, "kind: a type name"},
      {{{"kind", "9Error"}}, "kind: a type name"},
      {{{"kind", kind81}}, ""},
      {{{"kind", kind81 + "a"}}, "kind: a type name"},
      {{{"where", ""}}, ""},
      {{{"where", "/films?x"}}, "where: a screen or a route pattern"},
      {{{"where", "/films#x"}}, "where: a screen or a route pattern"},
      {{{"frame", "assets/index-4f2a.js:12:345"}}, ""},
      {{{"frame", "PlayerScreen.kt:88"}}, ""},
      {{{"frame", "static/index.js:12:345"}}, "frame: a place in the app's code (file:line)"},
      {{{"version", std::string(41, '1')}}, "version too long"},
      {{{"client", "tv"}, {"fatal", true}}, ""},
  };
  // These 14 reports stay below the 30 a minute that a session may send; a much longer table would
  // run into 429.
  for (const Case& c : cases) {
    nlohmann::json r = Report(c.fields, alice_);
    EXPECT_EQ(r["status"], c.detail.empty() ? 204 : 400) << c.fields;
    EXPECT_EQ(r["detail"], c.detail) << c.fields;
  }
  EXPECT_EQ(Do("POST", "/api/v1/me/client-errors", alice_, {{"client", "web"}, {"kind", "E"}, {"other", 1}}).status, 400);
  EXPECT_EQ(Do("POST", "/api/v1/me/client-errors", {}, {{"client", "web"}, {"kind", "E"}}).status, 401);
}

TEST_F(ErrorsTest, ClientReportsInTheErrorLog) {
  std::string secret_text =
      "GET /media/s/AbC-123_x?x=1 failed; retry /p?a=1&token=s3cr3t&b=2 code=plain "
      "?key='k' Authorization: bearer eyJ.abc/def= done";
  ASSERT_EQ(Report({{"message", secret_text}, {"stack", "at f (?code=zz\"q)"},
                    {"frame", "assets/index-4f2a.js:12:345"}, {"where", "/films/{id}"}},
                   alice_)["status"],
            204);
  nlohmann::json group;
  nlohmann::json s = Sample("app error: TypeError", &group);
  ASSERT_FALSE(s.is_null());
  EXPECT_EQ(group["level"], "WARN");
  EXPECT_EQ(group["component"], "app.web");
  // The source is put together as where, then the frame in parentheses.
  EXPECT_EQ(group["source"], "/films/{id} (assets/index-4f2a.js:12:345)");
  // What is hidden depends on its surroundings: the path segment after /media/s/, the token value
  // up to the next &, and the word after bearer. Plain parameters such as x and a stay, as does
  // code=plain, which has no ? or & before it.
  EXPECT_EQ(s["attrs"]["message"],
            "GET /media/s/…?x=1 failed; retry /p?a=1&token=…&b=2 code=plain ?key='k' Authorization: "
            "bearer … done");
  // The hidden value ends at the quote, so the text after it is kept.
  EXPECT_EQ(s["attrs"]["stack"], "at f (?code=…\"q)");
  EXPECT_EQ(s["attrs"]["client_version"], "1.2");
  EXPECT_FALSE(s.value("correlation_id", "").empty());

  // Kotlin frame, fatal: an error whose source is the file and its line.
  ASSERT_EQ(Report({{"client", "mobile"}, {"kind", "IllegalStateException"}, {"frame", "PlayerScreen.kt:88"},
                    {"where", ""}, {"fatal", true}},
                   alice_)["status"],
            204);
  // The sample itself is not needed, just the group. With an empty where, "app" takes its place in
  // the source.
  Sample("app error: IllegalStateException", &group);
  EXPECT_EQ(group["level"], "ERROR");
  EXPECT_EQ(group["source"], "app (PlayerScreen.kt:88)");
  // Neither where nor frame: no place of the app's code is given.
  ASSERT_EQ(Report({{"kind", "Plain"}, {"where", ""}}, alice_)["status"], 204);
  Sample("app error: Plain", &group);
  EXPECT_FALSE(group.value("source", "").starts_with("app ")) << group;

  // 600 bytes are cut to 500; a character cut in two is dropped.
  std::string message = std::string(499, 'a') + "é" + std::string(99, 'b');
  // The é takes bytes 500 and 501, so the cut falls inside it and the 499 letters before it
  // remain.
  ASSERT_EQ(Report({{"kind", "Long"}, {"message", message}}, alice_)["status"], 204);
  EXPECT_EQ(Sample("app error: Long")["attrs"]["message"], std::string(499, 'a'));
}

TEST_F(ErrorsTest, ClientReportLimits) {
  // Identical reports count towards the session's limit but make a single signature for the
  // account.
  for (int i = 0; i < 30; ++i) ASSERT_EQ(Report({}, alice_)["status"], 204) << i;
  nlohmann::json r = Report({}, alice_);
  EXPECT_EQ(r["status"], 429);
  EXPECT_EQ(r["code"], "rate_limited");
  // Another session of the same account: the session limit is its own; distinct signatures
  // of the account are counted across its sessions.
  Caller again = SignedIn(Do("POST", "/api/v1/auth/login", {},
                             {{"email", "alice@example.org"}, {"password", "Kx9#mPq2vL-alice"},
                              {"device", {{"client", "tv"}}}, {"session_mode", "token"}}),
                          201);
  // The first session's TypeError is signature 1, and E1 to E19 bring the account to 20, so E20 is
  // one too many. This session has sent fewer than 30 reports by then, so the 429 cannot come from
  // the session limit.
  for (int i = 1; i < 20; ++i) ASSERT_EQ(Report({{"kind", "E" + std::to_string(i)}}, again)["status"], 204) << i;
  EXPECT_EQ(Report({{"kind", "E20"}}, again)["status"], 429);
  EXPECT_EQ(Report({{"kind", "E5"}}, again)["status"], 204);  // a known signature repeats freely
}

// The limits with the times they are given.
TEST(ClientErrorLimitsTest, Windows) {
  ClientErrorLimits l;
  Time t0 = FromUnixMilli(1'750'000'000'000);
  for (int i = 0; i < 30; ++i) ASSERT_TRUE(l.Allow("ses_a", t0 + seconds(i)));
  EXPECT_FALSE(l.Allow("ses_a", t0 + seconds(59)));
  EXPECT_TRUE(l.Allow("ses_b", t0 + seconds(59)));
  // At 60 s the entry of second 0 is dropped, leaving 29. The refused try at 59 s was not
  // recorded; otherwise there would still be 30 and this one would fail.
  EXPECT_TRUE(l.Allow("ses_a", t0 + seconds(60)));  // the first has left the window
  // The 29 that were left and the one just allowed fill the window again.
  EXPECT_FALSE(l.Allow("ses_a", t0 + seconds(60)));

  id::ID acc = id::New();
  // Kinds k0 to k19 arrive a minute apart, so they also leave the one-hour window one at a time.
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(l.AllowKind(acc, "k" + std::to_string(i), t0 + minutes(i)));
  EXPECT_FALSE(l.AllowKind(acc, "k20", t0 + minutes(59)));
  EXPECT_TRUE(l.AllowKind(acc, "k3", t0 + minutes(59)));
  EXPECT_TRUE(l.AllowKind(id::New(), "k20", t0 + minutes(59)));
  EXPECT_TRUE(l.AllowKind(acc, "k20", t0 + hours(1)));  // k0 is an hour old
  // k1 is 59 minutes old and still counts: k1 to k20 make 20.
  EXPECT_FALSE(l.AllowKind(acc, "k21", t0 + hours(1)));
}

}  // namespace
}  // namespace quillmere::httpapi
