// The inbox: what each event, alert and update state adds, the dedupe key, the listing, the
// daily purge, and the loop's resubscription after the bus drops it.
#include <gtest/gtest.h>

#include <condition_variable>
#include <thread>

#include "fixture.h"
#include "testing/eventually.h"

namespace quillmere::notify {

// Forwards to single steps of Service, so that a test can run one of them without the loop of Run.
// It stays outside the unnamed namespace: inside, it would be a different type from the
// quillmere::notify::ServicePeer that other code can name.
class ServicePeer {
 public:
  static void Handle(Service& s, const Context& c, const events::Event& e) { s.Handle(c, e); }
  static void CheckGuardian(Service& s, const Context& c) { s.CheckGuardian(c); }
  static void CheckUpdate(Service& s, const Context& c) { s.CheckUpdate(c); }
  static void Purge(Service& s, const Context& c) { s.Purge(c); }
};

namespace {

using json = nlohmann::json;

class ServiceTest : public NotifyFixture {
 protected:
  // Store, logger and clock are always the fixture's and overwrite what the caller passed. Bus,
  // guardian, update, targets and pusher stay as given, so a test sets only those it needs.
  std::shared_ptr<Service> NewService(Options o = {}) {
    o.store = store_;
    o.logger = log();
    o.now = [this] { return Clock(); };
    return std::make_shared<Service>(std::move(o));
  }
  // Every row: kind, account ("" for every administrator), params, key; oldest first.
  std::vector<std::tuple<std::string, std::string, std::string, std::string>> Rows() {
    // Rows of the same millisecond fall back to the order of their ids, so a test that relies on
    // the last row being the newest has to move the clock between additions.
    return sqlitedb::QueryMany<std::tuple<std::string, std::string, std::string, std::string>>(
               ctx_, db_->Reader(),
               "SELECT kind, coalesce(hex(account_id), ''), params, dedupe_key FROM notifications ORDER BY at, id", {},
               [](sqlitedb::Rows& r, std::tuple<std::string, std::string, std::string, std::string>& t) {
                 return r.Scan(std::get<0>(t), std::get<1>(t), std::get<2>(t), std::get<3>(t));
               })
        .value();
  }
  // Upper-case digits, to match what SQLite's hex() returns in Rows().
  static std::string Hex(const id::ID& id) {
    std::string s;
    for (uint8_t b : id.Raw()) s += Sprintf("%02X", b);
    return s;
  }
  static events::Event Event(std::string topic, json data, events::Audience audience, std::string type = "updated") {
    return events::Event{.topic = std::move(topic),
                         .type = std::move(type),
                         .data = std::make_shared<const json>(std::move(data)),
                         .audience = std::move(audience)};
  }
  static json Job(std::string state, int attempts, std::string type = "library.scan") {
    return {{"id", "job_01"}, {"type", type}, {"label", "Analyse de Films"}, {"state", state}, {"attempts", attempts}};
  }
  // Without an error the member is still there, as a JSON null.
  static json Download(std::string state, json error = nullptr) {
    return {{"id", "dwn_01"}, {"name", "Film.mkv"}, {"state", state}, {"error", error}};
  }
};

TEST_F(ServiceTest, EachEventAddsWhatItsKindSays) {
  auto svc = NewService();
  // The audience decides whose row it is. For a job, `admins` wins over an account, so `both`
  // gives a row for every administrator; for a download the account counts, so `both` gives the
  // adult's row and `admins` alone gives none.
  const events::Audience admins{.admins = true}, both{.admins = true, .account = adult_}, adult{.account = adult_};
  struct Case {
    const char* name;
    events::Event ev;
    // The row added, empty kind for none.
    std::string kind, account, params, key;
  };
  const std::string a = Hex(adult_);
  // The cases share one store, so their order matters. A job's key is "job:", its id and its
  // attempts: attempts 1, 2 and 3 of job_01 give three rows, while the dead letter at attempt 3
  // meets the key "job:job_01:3" already taken and adds nothing.
  std::vector<Case> cases = {
      {"failed job", Event("jobs", Job("failed", 1), admins), "job.failed", "", R"({"label":"Analyse de Films"})", "job:job_01:1"},
      {"fetch jobs are the downloads' own", Event("jobs", Job("failed", 1, "downloads.fetch"), admins), ""},
      {"running job", Event("jobs", Job("running", 1), admins), ""},
      {"second attempt fails", Event("jobs", Job("failed", 2), admins), "job.failed", "", R"({"label":"Analyse de Films"})", "job:job_01:2"},
      {"third attempt fails", Event("jobs", Job("failed", 3), admins), "job.failed", "", R"({"label":"Analyse de Films"})", "job:job_01:3"},
      {"then dead letter at the same count", Event("jobs", Job("dead_letter", 3), admins), ""},
      {"admins and an account: every administrator",
       Event("jobs", {{"id", "job_02"}, {"type", "x"}, {"label", "L"}, {"state", "dead_letter"}, {"attempts", 5}}, both),
       "job.failed", "", R"({"label":"L"})", "job:job_02:5"},
      {"an account's job",
       Event("jobs", {{"id", "job_03"}, {"type", "x"}, {"label", "M"}, {"state", "failed"}, {"attempts", 1}}, adult),
       "job.failed", a, R"({"label":"M"})", "job:job_03:1"},
      {"a job for nobody", Event("jobs", {{"id", "job_04"}, {"state", "failed"}, {"attempts", 1}}, events::Audience{}), ""},
      {"failed download", Event("downloads", Download("failed", {{"code", "http_404"}, {"message", "m"}}), both),
       "download.failed", a, R"({"code":"http_404","name":"Film.mkv"})", "download:dwn_01:failed"},
      {"finished download", Event("downloads", Download("completed"), adult), "download.done", a,
       R"({"name":"Film.mkv"})", "download:dwn_01:done"},
      {"code missing", Event("downloads", {{"id", "dwn_02"}, {"name", "B"}, {"state", "failed"}, {"error", nullptr}}, adult),
       "download.failed", a, R"({"code":"","name":"B"})", "download:dwn_02:failed"},
      {"code not a text",
       Event("downloads", {{"id", "dwn_03"}, {"name", "C"}, {"state", "failed"}, {"error", {{"code", 7}}}}, adult),
       "download.failed", a, R"({"code":"","name":"C"})", "download:dwn_03:failed"},
      {"a download of no account", Event("downloads", {{"id", "dwn_04"}, {"name", "D"}, {"state", "failed"}}, admins), ""},
      {"a download under way", Event("downloads", {{"id", "dwn_05"}, {"name", "E"}, {"state", "downloading"}}, adult), ""},
      {"a deletion", Event("downloads", {{"id", "dwn_06"}, {"state", "failed"}}, adult, "deleted"), ""},
      {"data of another type", Event("jobs", json::array({1, 2}), admins), ""},
  };
  for (const Case& c : cases) {
    // Rows pile up over the cases, so each one is judged by the difference it makes.
    size_t before = Rows().size();
    ServicePeer::Handle(*svc, ctx_, c.ev);
    // The next case's row gets a later time and sorts last, which rows.back() below relies on.
    Advance(milliseconds(1));
    auto rows = Rows();
    if (c.kind.empty()) {
      EXPECT_EQ(rows.size(), before) << c.name;
      continue;
    }
    ASSERT_EQ(rows.size(), before + 1) << c.name;
    EXPECT_EQ(rows.back(), std::make_tuple(c.kind, c.account, c.params, c.key)) << c.name;
  }
}

TEST_F(ServiceTest, AlertsAndReleasesAreToldOnceToTheAdministrators) {
  // The "info" alert must leave no row; only the warning and the critical one are told.
  std::vector<Alert> alerts = {{"gev_1", "disk_failing", "critical"}, {"gev_2", "disk_hot", "info"},
                               {"gev_3", "checksum_mismatch", "warning"}};
  std::pair<std::string, std::string> update{"available", ""};
  // Both callbacks capture by reference, so the later assignments to `update` are what the service
  // reads on its next check.
  auto svc = NewService({.guardian = [&](const Context&) -> Result<std::vector<Alert>> { return alerts; },
                         .update = [&] { return update; }});
  ServicePeer::CheckGuardian(*svc, ctx_);
  // The second check reads the same alerts, whose keys, such as "guardian:gev_1", are already
  // taken.
  ServicePeer::CheckGuardian(*svc, ctx_);
  ServicePeer::CheckUpdate(*svc, ctx_);  // no version: nothing
  // A version alone is not enough: the state has to be "available" as well.
  update = {"idle", "1.3.0"};
  ServicePeer::CheckUpdate(*svc, ctx_);
  update = {"available", "1.3.0"};
  ServicePeer::CheckUpdate(*svc, ctx_);
  ServicePeer::CheckUpdate(*svc, ctx_);
  auto rows = Rows();
  ASSERT_EQ(rows.size(), 3u);
  // The clock never moved, so the rows share one time and their order hangs on the ids. Sorting by
  // kind, account and params makes it fixed: "checksum_mismatch" comes before "disk_failing".
  std::sort(rows.begin(), rows.end());
  EXPECT_EQ(rows[0], std::make_tuple("guardian.alert", "", R"({"kind":"checksum_mismatch","severity":"warning"})", "guardian:gev_3"));
  EXPECT_EQ(rows[1], std::make_tuple("guardian.alert", "", R"({"kind":"disk_failing","severity":"critical"})", "guardian:gev_1"));
  EXPECT_EQ(rows[2], std::make_tuple("update.available", "", R"({"version":"1.3.0"})", "update:1.3.0"));

  // An unreadable overview is logged and adds nothing.
  auto broken = NewService({.guardian = [](const Context&) -> Result<std::vector<Alert>> { return Fail(Error::New("db gone")); }});
  ServicePeer::CheckGuardian(*broken, ctx_);
  // One failed check gives one line, carrying the text of the callback's error.
  ASSERT_EQ(Logged("notify: guardian alerts unread").size(), 1u);
  EXPECT_EQ(Logged("notify: guardian alerts unread")[0].value("error", ""), "db gone");
}

TEST_F(ServiceTest, TheSameKeyTwiceKeepsTheFirstAndPushesOnce) {
  ASSERT_TRUE(Register(admin_phone_, admin_, "handle-admin"));
  auto svc = NewService({.targets = targets_, .pusher = NewTestPusher()});
  // Add is called directly here, as the event handling is not what is tested. With no account the
  // row is for every administrator.
  ASSERT_TRUE(svc->Add(ctx_, {.kind = "update.available", .params = {{"version", "2.0.0"}}, .key = "update:2.0.0"}));
  const Time first = Clock();
  Advance(hours(1));
  // Other params under a key already in use: Add reports success, but neither changes the row nor
  // pushes.
  ASSERT_TRUE(svc->Add(ctx_, {.kind = "update.available", .params = {{"version", "2.0.1"}}, .key = "update:2.0.0"}));
  identity::Principal admin{.account_id = admin_, .role = std::string(identity::kRoleAdmin)};
  auto items = svc->List(ctx_, admin, "", 0).value();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0]["params"]["version"], "2.0.0");
  // The time is that of the first Add, an hour before the second.
  EXPECT_EQ(items[0]["at"], FormatRFC3339(first));
  // The hour between the two is longer than the pusher's ten-minute spacing, so it is the taken
  // key that stopped the second push.
  EXPECT_EQ(relay_.Requests().size(), 1u);

  // An empty kind or an empty key is refused with the same error.
  EXPECT_TRUE(Is(svc->Add(ctx_, {.kind = "", .key = "k"}).error(), kErrKindAndKey));
  EXPECT_TRUE(Is(svc->Add(ctx_, {.kind = "k", .key = ""}).error(), kErrKindAndKey));
  // A kind over 64 characters fails on the table's check; in the loop it is only logged.
  EXPECT_FALSE(svc->Add(ctx_, {.kind = std::string(65, 'k'), .key = "long"}));
}

TEST_F(ServiceTest, ListingGoesByTheCursorAndTheCallersRights) {
  auto svc = NewService();
  // 105 rows exceed the largest page of 100, so the counts below come from the limit and not from
  // running out of rows. Each has its own key and its own millisecond, which fixes the order.
  for (int i = 0; i < 105; ++i) {
    ASSERT_TRUE(svc->Add(ctx_, {.kind = "update.available", .key = Sprintf("update:%d", i)}));
    Advance(milliseconds(1));
  }
  ASSERT_TRUE(svc->Add(ctx_, {.account = adult_, .kind = "download.done", .key = "download:x:done"}));
  identity::Principal admin{.account_id = admin_, .role = std::string(identity::kRoleAdmin)};
  // A limit outside 1 to 100 falls back to 50; 101 is not cut down to 100.
  for (int64_t limit : {0, -5, 101}) EXPECT_EQ(svc->List(ctx_, admin, "", limit)->size(), 50u) << limit;
  EXPECT_EQ(svc->List(ctx_, admin, "", 100)->size(), 100u);
  auto newest = svc->List(ctx_, admin, "", 2).value();
  // A notification added without params is listed with an empty object, not null.
  EXPECT_EQ(newest[0]["params"], json::object());
  // The cursor asks for what is newer than the given id: nothing after the newest, one after the
  // second newest.
  EXPECT_EQ(svc->List(ctx_, admin, newest[0]["id"].get<std::string>(), 10)->size(), 0u);
  EXPECT_EQ(svc->List(ctx_, admin, newest[1]["id"].get<std::string>(), 10)->size(), 1u);
  // The id of a download is refused as a cursor rather than read as an empty one.
  EXPECT_TRUE(Is(svc->List(ctx_, admin, "dwn_01HZZZZZZZZZZZZZZZZZZZZZZZ", 10).error(), kErrBadAfter));

  identity::Principal adult{.account_id = adult_, .role = std::string(identity::kRoleAdult)};
  // The same administrator, but in a quick-unlocked session.
  identity::Principal quick{.account_id = admin_, .role = std::string(identity::kRoleAdmin), .quick_unlocked = true};
  auto mine = svc->List(ctx_, adult, "", 0).value();
  // The adult sees the one row of the own account and none of the 105 meant for administrators.
  ASSERT_EQ(mine.size(), 1u);
  EXPECT_EQ(mine[0]["kind"], "download.done");
  // Quick unlock hides the administrators' rows, and this account has no row of its own, so the
  // list is empty.
  EXPECT_TRUE(svc->List(ctx_, quick, "", 0)->empty());
}

TEST_F(ServiceTest, ThePurgeKeepsWhatIsExactlyThirtyDaysOld) {
  auto svc = NewService();
  ASSERT_TRUE(svc->Add(ctx_, {.kind = "update.available", .key = "update:1"}));
  // Exactly 720 hours: the purge removes only what is strictly older, so the row survives until
  // one more millisecond has passed.
  Advance(hours(24 * 30));
  ServicePeer::Purge(*svc, ctx_);
  EXPECT_EQ(Count("SELECT count(*) FROM notifications"), 1);
  // A round that removes nothing logs nothing.
  EXPECT_TRUE(Logged("notify: old notifications forgotten").empty());
  Advance(milliseconds(1));
  ServicePeer::Purge(*svc, ctx_);
  EXPECT_EQ(Count("SELECT count(*) FROM notifications"), 0);
  ASSERT_EQ(Logged("notify: old notifications forgotten").size(), 1u);
  EXPECT_EQ(Logged("notify: old notifications forgotten")[0].value("count", 0), 1);
  // Its key is free again: a condition that still holds is told anew.
  ASSERT_TRUE(svc->Add(ctx_, {.kind = "update.available", .key = "update:1"}));
  EXPECT_EQ(Count("SELECT count(*) FROM notifications"), 1);
}

TEST_F(ServiceTest, ADroppedSubscriptionIsMadeAgainAndTheAlertsReadAgain) {
  auto bus = std::make_shared<events::Bus>();
  std::mutex mu;
  std::condition_variable cv;
  int calls = 0;
  bool hold = false, release = false;
  // The first call comes when the loop starts, the second from the guardian event published below.
  // That second call parks here, which keeps the loop from emptying its queue.
  auto svc = NewService({.bus = bus, .guardian = [&](const Context&) -> Result<std::vector<Alert>> {
                           std::unique_lock lock(mu);
                           ++calls;
                           if (calls == 2) {
                             hold = true;
                             cv.notify_all();
                             // Waiting gives up the mutex, so the test thread can take it to see
                             // `hold` and to set `release`.
                             cv.wait(lock, [&] { return release; });
                           }
                           return std::vector<Alert>{};
                         }});
  auto [ctx, cancel] = WithCancel(ctx_);
  // The loop uses locals of this test by reference, so it has to be joined before they go; the
  // context goes in as a copy.
  std::thread loop([&, c = ctx] { svc->Run(c); });
  // An event published before the loop has subscribed would reach nobody.
  ASSERT_TRUE(quillmere::testing::Eventually([&] { return bus->Subscribers() == 1; }));
  // The loop stops on a guardian event while more events than its queue holds arrive.
  bus->Publish("guardian", "updated", json::object(), {.admins = true});
  {
    std::unique_lock lock(mu);
    // The time limit makes a loop that never reads the alerts fail here instead of hanging.
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return hold; }));
  }
  // Five more than a subscriber's queue holds, so the bus drops the parked loop. The topic "other"
  // adds no row, which keeps the final count at the one job.
  for (size_t i = 0; i < events::kSubscriberBuffer + 5; ++i) bus->Publish("other", "updated", json::object(), {});
  {
    std::lock_guard lock(mu);
    release = true;
    cv.notify_all();
  }
  // Dropped: the alerts are read again, then the loop subscribes again and sees new events.
  EXPECT_TRUE(quillmere::testing::Eventually([&] {
    std::lock_guard lock(mu);
    // Start, guardian event, and the reading after the drop make three. Alerts raised while the
    // loop had no subscription are found that way.
    return calls >= 3;
  }));
  // The same wait as at the start: the job event must not be published before the new subscription
  // exists.
  ASSERT_TRUE(quillmere::testing::Eventually([&] { return bus->Subscribers() == 1; }));
  bus->Publish("jobs", "updated", Job("failed", 1), {.admins = true});
  EXPECT_TRUE(quillmere::testing::Eventually([&] { return Count("SELECT count(*) FROM notifications") == 1; }));
  // Cancelling the context is what makes Run return, so it has to come before the join.
  cancel();
  loop.join();
}

}  // namespace
}  // namespace quillmere::notify
