// The error-report service with a collector fed by a real logger, a clock and one-shot
// timers of the test, a state file in a temporary folder and a fake reception.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "errorreport/service.h"
#include "testing/eventually.h"
#include "testing/signer.h"
#include "testing/tempdir.h"
#include "testing/test_server.h"

namespace quillmere::errorreport {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

// Timers the test fires by moving its clock.
class Clock {
 public:
  Time Now() {
    std::lock_guard lock(mu_);
    return now_;
  }
  // The delay becomes a due time on the test's clock, now_ + d, so nothing runs until Advance
  // reaches it. The returned function cancels by setting a flag: the entry stays in pending_ until
  // it falls due and is then dropped without a call. The shared pointer captured by value keeps
  // the entry alive even after Advance has erased it.
  std::function<void()> After(Duration d, std::function<void()> f) {
    std::lock_guard lock(mu_);
    auto t = std::make_shared<Pending>(Pending{now_ + d, std::move(f)});
    pending_.push_back(t);
    // A cancelled timer keeps its delay here, so Delays tells what was asked for, not what is
    // still waiting.
    delays_.push_back(d);
    return [t] { t->cancelled = true; };
  }
  // Moves the clock and fires what fell due, in order.
  void Advance(Duration d) {
    // Due timers are gathered under the lock but called after its release, since a callback may
    // call Now or After, which lock mu_ again, and one thread taking a std::mutex twice deadlocks.
    // They run in the order they were set, not by due time.
    std::vector<std::shared_ptr<Pending>> due;
    {
      std::lock_guard lock(mu_);
      now_ += d;
      for (auto it = pending_.begin(); it != pending_.end();) {
        // A timer with a delay of zero is due at once, so Advance(0s) fires it.
        if ((*it)->at <= now_) {
          due.push_back(*it);
          it = pending_.erase(it);
        } else {
          ++it;
        }
      }
    }
    for (auto& t : due) {
      // The flag is read just before the call, so a timer can still be cancelled by one that ran
      // earlier in the same Advance.
      if (!t->cancelled) t->f();
    }
  }
  std::vector<Duration> Delays() {
    std::lock_guard lock(mu_);
    return delays_;
  }

 private:
  struct Pending {
    Time at;
    std::function<void()> f;
    bool cancelled = false;
  };
  std::mutex mu_;
  Time now_ = *ParseRFC3339("2026-05-01T10:00:00Z");
  std::vector<std::shared_ptr<Pending>> pending_;
  std::vector<Duration> delays_;
};

// The collector, clock and state folder outlive the services built over them, so a test can
// destroy one service and make another from Opts() to play a restart.
class ServiceTest : public ::testing::Test {
 protected:
  // The callbacks capture this, so a service made from these options must be gone before the
  // fixture is; the tests keep theirs in local variables.
  Options Opts() {
    return Options{
        .recent = recent_,
        .state_path = dir_.Join("data/error-reports.json"),
        .version = "1.1.0",
        .publish = [this] { ++published_; },
        .env = [](const Context&) { return Env{.version = "1.1.0", .os = "linux", .arch = "amd64"}; },
        .send = [this](const Context&, const Report& r) -> quillmere::Status {
          // Guards sent_ and send_ok_, since a sending may run while the test's thread reads the
          // list through Sent().
          std::lock_guard lock(mu_);
          if (!send_ok_) return Fail(Error::New("reception down"));
          sent_.push_back(r.fingerprint);
          return Ok();
        },
        .reception = "reports.example",
        .now = [this] { return clock_.Now(); },
        .after = [this](Duration d, std::function<void()> f) { return clock_.After(d, std::move(f)); },
    };
  }
  // A new error group (one place in the code per message); its id.
  std::string NewError(const std::string& message) {
    // The id is found by looking the message up in the collector after logging it, so messages
    // within a test should differ. An empty id means that the collector holds no such group.
    log_.Error(message);
    for (const logging::Group& g : recent_->Snapshot(logging::kWarn).groups)
      if (g.message == message) return g.id;
    return "";
  }
  std::vector<std::string> Sent() {
    std::lock_guard lock(mu_);
    return sent_;
  }

  testing::TempDir dir_;
  std::shared_ptr<logging::Recent> recent_ = logging::NewRecent();
  // The sink drops the written lines; what matters is that the logger also feeds recent_. Members
  // are initialised in the order they are declared, so recent_ has to stay above this line.
  logging::Logger log_ = logging::NewWith([](std::string_view) { return Status(); }, "json", nullptr, recent_);
  Clock clock_;
  // Atomic because tests poll it through Eventually while the callback may raise it.
  std::atomic<int> published_{0};
  std::mutex mu_;
  bool send_ok_ = true;
  std::vector<std::string> sent_;
};

TEST_F(ServiceTest, AnnouncesAtMostEveryTenMinutes) {
  auto svc = New(Opts());
  log_.Warn("only a warning");
  EXPECT_EQ(published_, 0);
  EXPECT_TRUE(svc->Pending().empty());

  NewError("first");
  // The first error is announced without a timer: the clock has not moved, and no delay is
  // recorded for it.
  EXPECT_TRUE(testing::Eventually([&] { return published_ == 1; }));
  clock_.Advance(1min);
  NewError("second");
  clock_.Advance(1min);
  NewError("third");
  // The second error comes one minute after the announcement and waits for the rest of the ten, 10
  // - 1 = 9 minutes. The third finds that timer already running and sets no other.
  EXPECT_EQ(clock_.Delays(), (std::vector<Duration>{9min}));
  // Two minutes have passed, so this brings the clock to 9 min 59 s after the announcement, one
  // second short of the timer.
  clock_.Advance(8min - 1s);
  EXPECT_EQ(published_, 1);
  clock_.Advance(1s);
  EXPECT_EQ(published_, 2);
  EXPECT_EQ(svc->Pending().size(), 3u);

  // Answered groups are no longer pending, nor announced when they come back.
  std::vector<std::string> ids;
  for (const logging::Group& g : svc->Pending()) ids.push_back(g.id);
  ASSERT_TRUE(svc->Answer(ids, "declined"));
  EXPECT_TRUE(svc->Pending().empty());
  // Clearing the collector makes the next "first" a fresh group, and twenty minutes end the wait
  // between announcements, so the earlier answer alone can keep it silent.
  recent_->Clear();
  clock_.Advance(20min);
  NewError("first");
  EXPECT_EQ(published_, 2);
  EXPECT_TRUE(svc->Pending().empty());

  // Other modes show nothing pending.
  NewError("fourth");
  EXPECT_EQ(svc->Pending().size(), 1u);
  ASSERT_TRUE(svc->SetMode("never"));
  EXPECT_TRUE(svc->Pending().empty());
}

TEST_F(ServiceTest, AnswersAreBoundedAndFingerprintsChecked) {
  auto svc = New(Opts());
  std::vector<std::string> ids;
  for (int i = 0; i < 2001; ++i) {
    // Sixteen hexadecimal digits and the terminating zero.
    char buf[17];
    // Zero padding makes the order of the texts that of the numbers, so ids[0], made from 1000, is
    // the smallest.
    std::snprintf(buf, sizeof buf, "%016x", 1000 + i);
    ids.push_back(buf);
  }
  // Neither this overlong fingerprint nor the empty one is stored, yet Answer still succeeds. Of
  // 2003 ids 2001 are usable, and the limit of 2000 pushes out one of them.
  ids.push_back(std::string(65, 'f'));
  ids.push_back("");
  ASSERT_TRUE(svc->Answer(ids, "copied"));
  json state = json::parse(testing::ReadWholeFile(dir_.Join("data/error-reports.json")));
  ASSERT_EQ(state["answers"].size(), 2000u);
  EXPECT_FALSE(state["answers"].contains(ids[0]));  // the smallest fingerprint went
  EXPECT_TRUE(state["answers"].contains(ids[1]));
  EXPECT_TRUE(state["answers"].contains(ids[2000]));

  // The words of an answer are a closed set: an unknown one is refused with an error, unlike a
  // malformed fingerprint, which is passed over.
  quillmere::Status s = svc->Answer({"0123456789abcdef"}, "sent-by-hand");
  ASSERT_FALSE(s);
  EXPECT_TRUE(Is(s.error(), kErrUnknownValue));
}

TEST_F(ServiceTest, TheStateSurvivesARestartAndAnUpgradeForgetsAnswers) {
  {
    auto svc = New(Opts());
    // Sending has to be on first, because SetMode("auto") is refused while it is off.
    ASSERT_TRUE(svc->SetSending(true));
    ASSERT_TRUE(svc->SetMode("auto"));
    ASSERT_TRUE(svc->Answer({"0123456789abcdef"}, "declined"));
  }
  struct stat st {};
  ASSERT_EQ(::stat(dir_.Join("data/error-reports.json").c_str(), &st), 0);
  // The mask leaves the permission bits, which must let the owner alone read and write.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(json::parse(testing::ReadWholeFile(dir_.Join("data/error-reports.json"))),
            (json{{"mode", "auto"}, {"sending", true}, {"schema", 1}, {"version", "1.1.0"},
                  {"answers", {{"0123456789abcdef", "declined"}}}}));
  {
    auto svc = New(Opts());
    EXPECT_EQ(svc->Mode(), "auto");
    EXPECT_EQ(svc->Sending(), "send");
  }
  {
    Options o = Opts();
    o.version = "1.2.0";
    auto svc = New(o);
    EXPECT_EQ(svc->Mode(), "auto");
    // Setting a mode makes the service write its state, so the file shows that the answers given
    // under 1.1.0 are gone while the mode was kept.
    ASSERT_TRUE(svc->SetMode("ask"));
    EXPECT_EQ(json::parse(testing::ReadWholeFile(dir_.Join("data/error-reports.json")))["answers"], json::object());
  }
  // Mode auto with sending off, or without a sender, starts in ask.
  std::ofstream(dir_.Join("data/error-reports.json"))
      << R"({"mode":"auto","sending":false,"schema":1,"version":"1.1.0","answers":{}})";
  // The temporary stream above closes at the end of its statement, so the text is on disk before
  // the service reads it.
  EXPECT_EQ(New(Opts())->Mode(), "ask");
  std::ofstream(dir_.Join("data/error-reports.json"))
      << R"({"mode":"auto","sending":true,"schema":1,"version":"1.1.0","answers":{}})";
  Options no_sender = Opts();
  no_sender.send = nullptr;
  auto svc = New(no_sender);
  EXPECT_EQ(svc->Mode(), "ask");
  EXPECT_EQ(svc->Sending(), "copy");
  // Without a sender the configured address is not shown either, though Opts() sets one.
  EXPECT_EQ(svc->Reception(), (std::pair<std::string, bool>{"", false}));
  // A state file that is no JSON is ignored.
  std::ofstream(dir_.Join("data/error-reports.json")) << "{";
  EXPECT_EQ(New(Opts())->Mode(), "ask");
}

TEST_F(ServiceTest, ModesAndSendingRules) {
  Options no_sender = Opts();
  no_sender.send = nullptr;
  auto bare = New(no_sender);
  // A missing sender is reported before the sending switch is looked at: sending is off here too,
  // yet the error is kErrNotAvailable.
  EXPECT_TRUE(Is(bare->SetSending(true).error(), kErrNotAvailable));
  EXPECT_TRUE(Is(bare->SetMode("auto").error(), kErrNotAvailable));
  EXPECT_TRUE(Is(bare->SendGroups(Context(), {"x"}).second, kErrNotAvailable));
  EXPECT_TRUE(bare->SetMode("never"));

  auto svc = New(Opts());
  EXPECT_TRUE(Is(svc->SetMode("auto").error(), kErrSendingOff));
  EXPECT_TRUE(Is(svc->SendGroups(Context(), {"x"}).second, kErrSendingOff));
  // Modes are case sensitive, and the word is checked before the sending rule, since sending is
  // still off at this point.
  EXPECT_TRUE(Is(svc->SetMode("Auto").error(), kErrUnknownValue));
  ASSERT_TRUE(svc->SetSending(true));
  ASSERT_TRUE(svc->SetMode("auto"));
  ASSERT_TRUE(svc->SetSending(false));
  // Switching sending off takes the mode back from auto to ask, so the two settings cannot
  // contradict each other.
  EXPECT_EQ(svc->Mode(), "ask");
  EXPECT_EQ(svc->Sending(), "copy");
  EXPECT_EQ(svc->Reception(), (std::pair<std::string, bool>{"reports.example", false}));
}

TEST_F(ServiceTest, SendsKnownGroupsAndMarksThem) {
  auto svc = New(Opts());
  ASSERT_TRUE(svc->SetSending(true));
  std::string a = NewError("a failed");
  std::string b = NewError("b failed");
  // The first id belongs to no group: it is skipped without an error and is not counted, which
  // leaves 2.
  auto [sent, err] = svc->SendGroups(Context(), {"ffffffffffffffff", a, b});
  EXPECT_EQ(sent, 2);
  EXPECT_FALSE(err);
  EXPECT_EQ(Sent(), (std::vector<std::string>{a, b}));
  json answers = json::parse(testing::ReadWholeFile(dir_.Join("data/error-reports.json")))["answers"];
  EXPECT_EQ(answers, (json{{a, "sent"}, {b, "sent"}}));

  send_ok_ = false;
  std::string c = NewError("c failed");
  auto [none, failed] = svc->SendGroups(Context(), {c});
  EXPECT_EQ(none, 0);
  // The sender's error comes through with its text unchanged.
  EXPECT_EQ(failed.Message(), "reception down");
  EXPECT_EQ(svc->Pending().size(), 1u);  // c stays unanswered
}

TEST_F(ServiceTest, AutomaticSendingRightAfterStartThenAtMostHourly) {
  {
    auto svc = New(Opts());
    ASSERT_TRUE(svc->SetSending(true));
    ASSERT_TRUE(svc->SetMode("auto"));
  }
  // The first service is gone, but the logger and collector live on, so this error waits for the
  // next service.
  std::string a = NewError("before the start");
  clock_.Advance(1s);  // fires the timers the first service left (cancelled with it)
  EXPECT_TRUE(Sent().empty());

  auto svc = New(Opts());
  // Counted after the start, so that the later check sees just the timers added from here on.
  size_t timers = clock_.Delays().size();
  EXPECT_EQ(clock_.Delays().back(), 0s);
  clock_.Advance(0s);
  ASSERT_TRUE(testing::Eventually([&] { return Sent().size() == 1; }));
  EXPECT_EQ(Sent()[0], a);

  clock_.Advance(10min);
  std::string b = NewError("later");
  ASSERT_EQ(clock_.Delays().size(), timers + 1);
  // The hour runs from the last sending: ten minutes are over, so 60 - 10 = 50 remain.
  EXPECT_EQ(clock_.Delays().back(), 50min);
  clock_.Advance(50min - 1s);
  EXPECT_EQ(Sent().size(), 1u);
  clock_.Advance(1s);
  ASSERT_TRUE(testing::Eventually([&] { return Sent().size() == 2; }));
  EXPECT_EQ(Sent()[1], b);
  EXPECT_EQ(published_, 0);  // nothing is announced in mode auto
}

TEST(HTTPSender, Addresses) {
  struct Case {
    std::string address;
    bool allow_plain;
    bool ok;
    std::string host;
  } cases[] = {
      {"https://reports.example/api/error-reports", false, true, "reports.example"},
      {"https://reports.example:8443/r", false, true, "reports.example:8443"},
      {"http://reports.example/r", false, false, ""},
      {"http://reports.example/r", true, true, "reports.example"},
      {"http://localhost/r", false, true, "localhost"},
      {"http://127.0.0.1:9999/r", false, true, "127.0.0.1:9999"},
      {"http://[::1]:9999/r", false, true, "[::1]:9999"},
      {"http://[::2]/r", false, false, ""},
      {"https://zoe:pw@reports.example/r", false, false, ""},
      {"https://reports.example/r?k=v", false, false, ""},
      {"https:///r", false, false, ""},
      {"ftp://reports.example/r", true, false, ""},
      {"not a url", false, false, ""},
  };
  for (const Case& c : cases) {
    quillmere::Result<HTTPSender> s = NewHTTPSender(c.address, "1.1.0", c.allow_plain);
    EXPECT_EQ(static_cast<bool>(s), c.ok) << c.address;
    if (s) {
      EXPECT_EQ(s->Host(), c.host) << c.address;
    }
    // The text is compared when a refusal was expected, so a wrong refusal is reported once, by
    // the check above.
    if (!s && !c.ok) {
      EXPECT_EQ(s.error().Message(), "errorreport: the reception address must be https://host/path, got \"" + c.address + "\"");
    }
  }
}

TEST(HTTPSender, PostsValidReportsAndWants202) {
  int status = 202;
  // The handler captures status by reference, so changing the variable later changes what the
  // running server answers.
  testing::TestServer reception([&](const testing::SeenRequest&) { return testing::Reply{.status = status}; });
  quillmere::Result<HTTPSender> s = NewHTTPSender(reception.URL("/r"), "1.1.0", false);
  ASSERT_TRUE(s);
  logging::Group g;
  g.id = "0123456789abcdef";
  g.level = "ERROR";
  g.message = "disk gone";
  g.count = 1;
  g.first_seen = g.last_seen = Now();
  Report r = Build(g, Env{.version = "1.1.0", .os = "linux", .arch = "amd64"});
  ASSERT_TRUE(s->Send(Context(), r));
  std::vector<testing::SeenRequest> seen = reception.Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/r");
  EXPECT_EQ(seen[0].header.Get("Content-Type"), "application/json");
  EXPECT_EQ(seen[0].header.Get("User-Agent"), "Quillmere/1.1.0");
  // Both sides are parsed, so the order of keys and the spacing do not matter.
  EXPECT_EQ(json::parse(seen[0].body), json::parse(ToJSON(r).dump()));

  status = 500;
  quillmere::Status failed = s->Send(Context(), r);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "errorreport: the reception answered 500");

  r.message = "";  // not a report this server would build: nothing goes out
  failed = s->Send(Context(), r);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "errorreport: not a report this server would build: message");
  // The two requests are those answered 202 and 500; the report with the empty message failed its
  // check before anything was sent.
  EXPECT_EQ(reception.Requests().size(), 2u);
}

}  // namespace
}  // namespace quillmere::errorreport
