/*
 * Drives the module service through its public calls, over a migrated temporary database and with
 * fake modules that record what they are handed. Most tests build a service with Make, change it
 * through Update, then compare the rows in the store, the values the module last received and the
 * view that Get returns. Checks run in the calling thread, so their outcome is settled once
 * Update, Start or Recheck returns; the one test without that runner waits on a promise instead. A
 * restart is imitated by building a second service over the same store, with fresh fakes that have
 * recorded nothing yet.
 */
#include <condition_variable>
#include <future>
#include <mutex>

#include <gtest/gtest.h>

#include "base/base64.h"
#include "base/format.h"
#include "base/random.h"
#include "modules/service.h"
#include "modules/sqlstore/sqlstore.h"
#include "testing/migrated_db.h"
#include "testing/tempdir.h"

namespace quillmere::modules {
namespace {

using nlohmann::json;

// A module whose answers the test sets, recording what the service hands it.
class FakeModule : public Module {
 public:
  // The type is written modules::Manifest throughout the class because the member function
  // Manifest() hides the plain name here.
  explicit FakeModule(modules::Manifest m) : m_(std::move(m)) {}

  // The function is copied under the lock and called after it is released. A check may block for
  // as long as a test wants, and Unavailable() takes the same mutex: holding it during the call
  // would hang a Get made while a check is still running.
  Status Check(const Context& ctx) override {
    std::function<Status(const Context&)> fn;
    {
      std::lock_guard l(mu_);
      // Counted before the function runs, so a check that fails or has not finished yet counts
      // too.
      ++checks_;
      fn = check_;
    }
    return fn ? fn(ctx) : Ok();
  }
  // Every call is appended rather than overwriting the last, so that ConfigureCalls can tell one
  // call from two.
  void Configure(const Context&, bool enabled, const Values& values) override {
    std::lock_guard l(mu_);
    configured_.push_back({enabled, values});
  }
  modules::Manifest Manifest() const override { return m_; }
  std::string Unavailable() const override {
    std::lock_guard l(mu_);
    return unavailable_;
  }

  // Applies to later checks only; one already running keeps the copy it took.
  void SetCheck(std::function<Status(const Context&)> f) {
    std::lock_guard l(mu_);
    check_ = std::move(f);
  }
  // The service is not told of the change. A test flips this between two reads and sees the state
  // follow, since the service asks the module again each time.
  void SetUnavailable(std::string s) {
    std::lock_guard l(mu_);
    unavailable_ = std::move(s);
  }
  int Checks() const {
    std::lock_guard l(mu_);
    return checks_;
  }
  struct Configured {
    bool enabled = false;
    Values values;
  };
  // Before any Configure this gives a disabled entry without values, which looks like a real call
  // for a disabled module. A test that must tell them apart looks at ConfigureCalls.
  Configured Last() const {
    std::lock_guard l(mu_);
    return configured_.empty() ? Configured{} : configured_.back();
  }
  size_t ConfigureCalls() const {
    std::lock_guard l(mu_);
    return configured_.size();
  }

 private:
  // Not changed after construction, which is why Manifest() reads it without the lock. The fields
  // below are shared with the threads that run checks and are reached only under mu_.
  modules::Manifest m_;
  mutable std::mutex mu_;
  std::function<Status(const Context&)> check_;
  std::string unavailable_;
  int checks_ = 0;
  std::vector<Configured> configured_;
};

// A module installed from a repository, with data of its own to erase.
class InstalledModule : public FakeModule, public Installed, public Purger, public Noticer {
 public:
  using FakeModule::FakeModule;
  // The source's name is left unset on purpose of the view test: the JSON then carries
  // "source_name" as an empty string instead of dropping it.
  modules::Installation Installation() const override { return {.version = "1.2.0", .source = "https://repo", .official = true}; }
  std::vector<Notice> Notices() const override { return {{.code = "unofficial"}}; }
  // Attempts are counted whatever the result, so one failed purge and one that succeeds leave
  // purged at 2.
  Status Purge(const Context&) override {
    ++purged;
    return purge_result;
  }
  int purged = 0;
  Status purge_result;
};

// One setting of each type, and requirements: "name" without a default, "api_key" with one.
Manifest Alpha() {
  // The order of the settings matters: tests reach them by position in the view, with 0 for name,
  // 1 for api_key, 3 for port and 5 for mode. Insert new ones at the end. "retries" has neither
  // bounds nor default, so it covers both the unlimited integer and the value that is missing from
  // Configure.
  return {.id = "test.alpha",
          .name = "Alpha",
          .description = "Module d'essai",
          .category = "metadata",
          .support = "validated",
          .network = {{.host = "api.example.org", .why = "métadonnées"}},
          .processes = {"ffmpeg"},
          .settings = {
              {.key = "name", .label = "Nom", .type = "text", .required = true},
              {.key = "api_key", .label = "Clé d'API", .type = "secret", .default_value = json("demo-key"), .required = true},
              {.key = "verbose", .label = "Détails", .type = "bool", .default_value = json(false)},
              {.key = "port", .label = "Port", .type = "int", .default_value = json(8080), .min = 1, .max = 65535},
              {.key = "retries", .label = "Essais", .type = "int"},
              {.key = "mode", .label = "Mode", .type = "choice", .default_value = json("fast"),
               .choices = {{"fast", "Rapide"}, {"slow", "Lent"}}},
          }};
}

// Without settings of its own, so that only the dependency on test.alpha can stand in the way of
// enabling it. The field is requires_ because requires is a keyword since C++20.
Manifest Beta() {
  return {.id = "test.beta", .name = "Beta", .requires_ = {"test.alpha"}};
}

// The members are destroyed in reverse order: the store goes before the database it was built on,
// and the database before the directory that holds its file. Keep db_ above store_ and tmp_ above
// db_.
class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = testing::OpenMigrated(ctx_, tmp_.Join("quillmere.db"));
    store_ = sqlstore::New(*db_);
    box_ = NewBox();
    bus_ = events::NewBus();
    alpha_ = std::make_shared<FakeModule>(Alpha());
    beta_ = std::make_shared<FakeModule>(Beta());
  }
  // Each call draws a new random 32-byte key, so what one box seals another cannot open. EXPECT is
  // used because ASSERT returns without a value and does not compile in a function that returns
  // one.
  static std::shared_ptr<const secretbox::Box> NewBox() {
    std::vector<uint8_t> key(32);
    EXPECT_TRUE(RandomBytes(key));
    return secretbox::Box::New(key).value();
  }
  // A null box means the fixture's own; passing another one plays a server whose key has changed.
  // All services made here share store_ and bus_, so a second one finds the rows the first one
  // wrote.
  std::shared_ptr<Service> Make(std::vector<std::shared_ptr<Module>> mods, std::shared_ptr<const secretbox::Box> box = nullptr) {
    // Since go calls the work directly, Update and Start do not return before the check has ended.
    // A check that blocks must therefore be started from another thread.
    return NewService({.store = store_,
                       .sealer = box ? box : box_,
                       .bus = bus_,
                       .modules = std::move(mods),
                       // Background checks run at once, so that tests see their outcome.
                       .go = [](const Context& c, std::string, std::function<void(const Context&)> work) { work(c); }});
  }
  // Settings reads by prefix and may return longer keys as well, so the exact key is looked up in
  // its result. The value is the raw JSON text: a stored string comes back with its quotes.
  std::optional<std::string> Stored(const std::string& key) {
    auto all = store_->Settings(ctx_, key).value();
    auto it = all.find(key);
    if (it == all.end()) return std::nullopt;
    return it->second;
  }
  // Fills alpha's required name and enables it.
  void EnableAlpha(Service& s) { ASSERT_TRUE(s.Update(ctx_, "test.alpha", true, {{"name", "\"Salon\""}}, std::nullopt)); }

  Context ctx_;
  testing::TempDir tmp_;
  std::unique_ptr<sqlitedb::DB> db_;
  std::shared_ptr<sqlstore::Store> store_;
  std::shared_ptr<const secretbox::Box> box_;
  std::shared_ptr<events::Bus> bus_;
  std::shared_ptr<FakeModule> alpha_, beta_;
};

// The cases run in order on one service and their rows stay, which the assertions after the loop
// build on. The flag is passed as nullopt throughout, so no "enabled" row exists until something
// writes one.
TEST_F(ServiceTest, UpdateValidatesEveryValueByType) {
  auto s = Make({alpha_});
  // Each case sends a single raw JSON text. The type is judged strictly: 5.0 is no integer and
  // "true" in quotes is no boolean. Text is trimmed before it is stored, so "  Salon  " becomes
  // "Salon" and blanks alone count as empty. 18446744073709551615 is 2^64-1, too large for a
  // signed 64-bit integer, and is refused although "retries" has no bounds.
  struct Case {
    std::string key, raw;
    std::string stored;  // the row written, or the refusal's message
    bool ok;
  } cases[] = {
      {"port", "5", "5", true},
      {"port", "65535", "65535", true},
      {"port", "5.0", "port: an integer within bounds is expected", false},
      {"port", "\"5\"", "port: an integer within bounds is expected", false},
      {"port", "0", "port: an integer within bounds is expected", false},
      {"port", "65536", "port: an integer within bounds is expected", false},
      {"retries", "-9000000000", "-9000000000", true},  // an absent bound does not limit
      {"retries", "18446744073709551615", "retries: an integer within bounds is expected", false},
      {"verbose", "true", "true", true},
      {"verbose", "\"true\"", "verbose: a boolean is expected", false},
      {"verbose", "1", "verbose: a boolean is expected", false},
      {"mode", "\"slow\"", "\"slow\"", true},
      {"mode", "\"Slow\"", "mode: not one of the choices", false},
      {"mode", "1", "mode: not one of the choices", false},
      {"name", "\"  Salon  \"", "\"Salon\"", true},
      {"name", "\" \\t \"", "name: empty value (use null to remove it)", false},
      {"name", "5", "name: a text of at most 4096 bytes is expected", false},
      {"name", "not json", "name: a text of at most 4096 bytes is expected", false},
      {"name", "\"" + std::string(4097, 'a') + "\"", "name: a text of at most 4096 bytes is expected", false},
      {"name", "\"" + std::string(4096, 'a') + "\"", "\"" + std::string(4096, 'a') + "\"", true},
      {"api_key", "\"\"", "api_key: empty value (use null to remove it)", false},
  };
  for (const Case& c : cases) {
    Result<View> v = s->Update(ctx_, "test.alpha", std::nullopt, {{c.key, c.raw}}, std::nullopt);
    if (c.ok) {
      ASSERT_TRUE(v) << c.key << " " << c.raw << ": " << v.error().Message();
      // The row is compared with plain JSON text, which is why the table has no accepted api_key:
      // its row would hold the sealed form.
      EXPECT_EQ(Stored("module.test.alpha." + c.key), c.stored) << c.raw;
    } else {
      ASSERT_FALSE(v) << c.key << " " << c.raw;
      EXPECT_TRUE(Is(v.error(), "validation_failed"));
      EXPECT_EQ(v.error().Message(), c.stored);
      // As gives a null pointer when the error holds no CodedError; ASSERT leaves the test before
      // the next line would follow it.
      ASSERT_NE(As<CodedError>(v.error()), nullptr);
      EXPECT_EQ(As<CodedError>(v.error())->HTTPStatus(), 422);
    }
  }
  // The first bad value stops the update: nothing of the request is written.
  ASSERT_FALSE(s->Update(ctx_, "test.alpha", true, {{"mode", "\"fast\""}, {"port", "\"x\""}}, std::nullopt));
  // The table left "slow" behind. The request above had a valid "fast" beside its bad port, so a
  // value written ahead of the refusal would show here. The flag sent along stays unwritten too.
  EXPECT_EQ(Stored("module.test.alpha.mode"), "\"slow\"");
  EXPECT_FALSE(Stored("module.test.alpha.enabled"));
  Result<View> unknown = s->Update(ctx_, "test.alpha", std::nullopt, {{"nope", "1"}}, std::nullopt);
  EXPECT_TRUE(Is(unknown.error(), "validation_failed"));
  EXPECT_EQ(unknown.error().Message(), "unknown setting \"nope\"");
  // An unknown module is not_found, while an unknown setting of a known module is
  // validation_failed.
  EXPECT_TRUE(Is(s->Update(ctx_, "test.none", true, {}, std::nullopt).error(), "not_found"));
}

TEST_F(ServiceTest, UpdateSealsSecretsStoresConfiguresAndPublishes) {
  auto s = Make({alpha_});
  // Subscribed before the update, so that its event is waiting when TryNext is called further
  // down.
  auto sub = bus_->Subscribe(0).sub;
  id::ID admin = id::New();
  // The secret is sent with blanks around it: like plain text it is trimmed, and "s3cret" is what
  // gets sealed.
  View v = s->Update(ctx_, "test.alpha", true, {{"name", "\"Salon\""}, {"api_key", "\"  s3cret \""}, {"port", "9000"}}, admin)
               .value();
  EXPECT_EQ(v.state, "enabled");

  // The secret is stored sealed, bound to its settings key.
  json stored = json::parse(Stored("module.test.alpha.api_key").value());
  std::vector<uint8_t> sealed = DecodeBase64(stored.get<std::string>()).value();
  // The settings key is part of the authenticated data, so a sealed value copied to the row of
  // another key does not open. Changing this prefix would make the secrets already stored
  // unreadable.
  std::string ad = "settings.value:module.test.alpha.api_key";
  secretbox::Bytes clear = box_->Open(sealed, secretbox::AsBytes(ad)).value();
  EXPECT_EQ(std::string(clear.begin(), clear.end()), "s3cret");
  EXPECT_FALSE(box_->Open(sealed, secretbox::AsBytes("settings.value:module.other.api_key")));
  EXPECT_EQ(Stored("module.test.alpha.enabled"), "true");

  // Configure receives parsed, trimmed values and the secret in clear; port is the number 9000,
  // not its text.
  FakeModule::Configured c = alpha_->Last();
  EXPECT_TRUE(c.enabled);
  EXPECT_EQ(c.values.at("api_key"), "s3cret");
  EXPECT_EQ(c.values.at("name"), "Salon");
  EXPECT_EQ(c.values.at("port"), 9000);
  EXPECT_EQ(c.values.at("verbose"), false);  // defaults fill what is not stored
  EXPECT_EQ(c.values.at("mode"), "fast");
  EXPECT_FALSE(c.values.contains("retries"));  // neither stored nor defaulted
  // One check for the whole request, not one for each value.
  EXPECT_EQ(alpha_->Checks(), 1);

  // TryNext does not wait, so this also requires the event to be published before Update returns.
  std::optional<events::Event> ev = sub->TryNext();
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->topic, "modules");
  EXPECT_EQ(ev->type, "updated");
  // The event only says that something changed. Its empty object and its audience of
  // administrators keep setting values off the bus.
  EXPECT_EQ(*ev->data, json::object());
  EXPECT_TRUE(ev->audience.admins);
  EXPECT_FALSE(ev->audience.everyone || ev->audience.account);

  // The view never carries a secret; other settings show what Configure receives.
  json j = json::parse(v.ToJSON().dump());
  // Position 1 is api_key, after the order in Alpha().
  const json& key = j["settings"][1];
  EXPECT_EQ(key["key"], "api_key");
  EXPECT_EQ(key["has_value"], true);
  // Not even the declared default "demo-key" may show, since the setting is a secret.
  EXPECT_FALSE(key.contains("value") || key.contains("default"));
  EXPECT_EQ(j["settings"][3]["value"], 9000);
  EXPECT_EQ(j["settings"][3]["default"], 8080);
  EXPECT_EQ(j["settings"][3]["min"], 1);
  EXPECT_FALSE(j["settings"][0].contains("has_value"));
  EXPECT_EQ(j["settings"][5]["value"], "fast");  // the default when nothing is stored
  // A state without detail is written as null, whereas a part that does not apply, such as
  // has_value on a text, is left out.
  EXPECT_EQ(j["state_detail"], nullptr);
  EXPECT_EQ(j["capabilities"]["listens"], json::array());
  EXPECT_EQ(j["capabilities"]["network"][0], (json{{"host", "api.example.org"}, {"why", "métadonnées"}}));
  // FakeModule implements neither Installed nor Noticer, so both keys are absent rather than
  // empty.
  EXPECT_FALSE(j.contains("notices") || j.contains("installation"));
  // Read from ToJSON directly, because parsing into json sorts the keys. Sorted, "capabilities"
  // would come first; "id" in front shows that the view keeps its own order.
  EXPECT_EQ(v.ToJSON().begin().key(), "id");

  // null removes the stored secret; the declared default then stands (required, not missing).
  v = s->Update(ctx_, "test.alpha", std::nullopt, {{"api_key", "null"}}, admin).value();
  EXPECT_FALSE(Stored("module.test.alpha.api_key"));
  // has_value speaks of the stored row only: it is false here although the module goes on with the
  // default "demo-key".
  EXPECT_EQ(v.settings[1].has_value, false);
  EXPECT_EQ(alpha_->Last().values.at("api_key"), "demo-key");
  EXPECT_EQ(v.state, "enabled");
}

// Walks one module through its states. They are worked out when read, in this order of precedence:
// unavailable, then the flag and the required settings, then the outcome of the last check.
TEST_F(ServiceTest, StatesFollowFlagSettingsAvailabilityAndChecks) {
  auto s = Make({alpha_});
  // The placeholder tells a missing detail from one that is present but empty.
  auto state = [&] {
    View v = s->Get(ctx_, "test.alpha").value();
    return std::pair{v.state, v.state_detail.value_or("<none>")};
  };
  using P = std::pair<std::string, std::string>;
  EXPECT_EQ(state(), (P{"disabled", "<none>"}));

  // Enabled without its required name: needs setup, never checked.
  ASSERT_TRUE(s->Update(ctx_, "test.alpha", true, {}, std::nullopt));
  // The detail names the setting by its label, "Nom", not by its key.
  EXPECT_EQ(state(), (P{"needs_setup", "Réglage requis : Nom"}));
  EXPECT_EQ(alpha_->Checks(), 0);
  // Enabled asks for the state, not the flag: the administrator has switched the module on, yet it
  // does not count while a setting is missing.
  EXPECT_FALSE(s->Enabled(ctx_, "test.alpha"));

  // A SetupNeeded wrapped in another error still means needs setup, with the whole text.
  alpha_->SetCheck([](const Context&) -> Status {
    return Fail(Errorf("freebox: %w", NeedsSetup("Aucune Freebox associée")));
  });
  // Filling in the name completes the settings, so this update is the first to reach the check.
  ASSERT_TRUE(s->Update(ctx_, "test.alpha", std::nullopt, {{"name", "\"Salon\""}}, std::nullopt));
  EXPECT_EQ(state(), (P{"needs_setup", "freebox: Aucune Freebox associée"}));
  EXPECT_FALSE(s->Enabled(ctx_, "test.alpha"));

  // A check that fails otherwise: error. One that passes: enabled.
  alpha_->SetCheck([](const Context& c) -> Status {
    EXPECT_TRUE(c.Deadline());  // always with a deadline
    return Fail(quillmere::Error::New("api.example.org: 401"));
  });
  // Recheck runs the check again without touching a setting, and its outcome replaces the previous
  // one.
  s->Recheck(ctx_, "test.alpha");
  EXPECT_EQ(state(), (P{"error", "api.example.org: 401"}));

  // While the check of an update runs, the last outcome is forgotten: enabled.
  std::mutex mu;
  // Two signals share one condition variable: inside says that the check has begun, release lets
  // it end. Both waits test a flag, so a notification sent before the wait or a spurious wake-up
  // does no harm.
  std::condition_variable cv;
  bool inside = false, release = false;
  // The locals are captured by reference and the function stays set. release remains true
  // afterwards, so any later check passes at once.
  alpha_->SetCheck([&](const Context&) -> Status {
    std::unique_lock l(mu);
    inside = true;
    cv.notify_all();
    cv.wait(l, [&] { return release; });
    return Ok();
  });
  // Needs its own thread: checks run inside Update, which cannot return before release is set.
  auto update = std::async(std::launch::async, [&] {
    return s->Update(ctx_, "test.alpha", std::nullopt, {{"verbose", "true"}}, std::nullopt);
  });
  {
    std::unique_lock l(mu);
    cv.wait(l, [&] { return inside; });
  }
  // Must stay an EXPECT. Leaving the test here would destroy the future of std::async, which waits
  // for its thread, and the check would never be released. The previous outcome was "error", so
  // "enabled" shows that it was dropped before the new check ended.
  EXPECT_EQ(state(), (P{"enabled", "<none>"}));
  {
    std::lock_guard l(mu);
    release = true;
    cv.notify_all();
  }
  ASSERT_TRUE(update.get());
  EXPECT_TRUE(s->Enabled(ctx_, "test.alpha"));
  EXPECT_EQ(s->Active(ctx_).value(), std::vector<std::string>{"test.alpha"});

  // Unavailable comes first, and cannot be enabled.
  alpha_->SetUnavailable("ffmpeg est absent");
  // The last check passed and the flag is still on, but the module's own reason overrides both.
  EXPECT_EQ(state(), (P{"unavailable", "ffmpeg est absent"}));
  Result<View> refused = s->Update(ctx_, "test.alpha", true, {}, std::nullopt);
  EXPECT_TRUE(Is(refused.error(), "module_unavailable"));
  EXPECT_EQ(refused.error().Message(), "ffmpeg est absent");
  EXPECT_TRUE(s->Active(ctx_).value().empty());
}

// Covers that requirements are looked at when a module is switched on and not afterwards, neither
// in its state nor when the required module is switched off.
TEST_F(ServiceTest, DependenciesGateEnablingOnly) {
  auto s = Make({alpha_, beta_});
  Result<View> refused = s->Update(ctx_, "test.beta", true, {}, std::nullopt);
  EXPECT_TRUE(Is(refused.error(), "module_dependency"));
  EXPECT_EQ(refused.error().Message(), "a required module is not enabled");
  // The refusal comes before any write, so the flag row does not exist.
  EXPECT_FALSE(Stored("module.test.beta.enabled"));

  EnableAlpha(*s);
  ASSERT_TRUE(s->Update(ctx_, "test.beta", true, {}, std::nullopt));
  View alpha = s->Get(ctx_, "test.alpha").value();
  // Lists the dependents that are switched on; it empties below once test.beta is disabled.
  EXPECT_EQ(alpha.required_by, std::vector<std::string>{"test.beta"});
  EXPECT_EQ(s->Get(ctx_, "test.beta").value().requires_, std::vector<std::string>{"test.alpha"});

  // Disabling a required module is allowed; the other keeps its own state.
  ASSERT_TRUE(s->Update(ctx_, "test.alpha", false, {}, std::nullopt));
  EXPECT_EQ(s->Get(ctx_, "test.beta").value().state, "enabled");
  // The list follows the flag of test.beta and not that of test.alpha, so it stays the same while
  // test.alpha is off.
  EXPECT_EQ(s->Get(ctx_, "test.alpha").value().required_by, std::vector<std::string>{"test.beta"});
  ASSERT_TRUE(s->Update(ctx_, "test.beta", false, {}, std::nullopt));
  EXPECT_TRUE(s->Get(ctx_, "test.alpha").value().required_by.empty());
}

TEST_F(ServiceTest, ASecretThatNoLongerOpensIsAbsentNotItsDefault) {
  auto s = Make({alpha_});
  ASSERT_TRUE(s->Update(ctx_, "test.alpha", true, {{"name", "\"Salon\""}, {"api_key", "\"s3cret\""}}, std::nullopt));

  // The server's key changed: the same rows, read with another box.
  auto other = std::make_shared<FakeModule>(Alpha());
  // Same store but a new key: the flag and the name are readable as before, and only the sealed
  // row cannot be opened.
  auto restarted = Make({other}, NewBox());
  ASSERT_TRUE(restarted->Start(ctx_));
  FakeModule::Configured c = other->Last();
  EXPECT_TRUE(c.enabled);
  // The row still exists, so the default does not step in and the module does not run with
  // "demo-key" unnoticed. Compare an update with null, which deletes the row and does bring the
  // default back.
  EXPECT_FALSE(c.values.contains("api_key"));
  View v = restarted->Get(ctx_, "test.alpha").value();
  EXPECT_EQ(v.settings[1].has_value, false);
  // A secret that cannot be opened counts as missing. As api_key is required, the module waits for
  // setup even though its name is stored, and its check is not run.
  EXPECT_EQ(v.state, "needs_setup");
  EXPECT_EQ(v.state_detail, "Réglage requis : Clé d'API");
  EXPECT_EQ(other->Checks(), 0);
}

TEST_F(ServiceTest, StartConfiguresEveryModuleAndChecksTheCompleteOnes) {
  {
    // The first service lives only in this block; what it leaves is the two flags and the name in
    // the store.
    auto first = Make({alpha_, beta_});
    EnableAlpha(*first);
    ASSERT_TRUE(first->Update(ctx_, "test.beta", true, {}, std::nullopt));
  }
  auto alpha = std::make_shared<FakeModule>(Alpha());
  auto beta = std::make_shared<FakeModule>(Beta());
  // No row was ever written for this identifier, so it starts disabled.
  auto off = std::make_shared<FakeModule>(Manifest{.id = "test.off"});
  // Its stored flag is on, so being unavailable is the only thing that keeps its check from
  // running.
  beta->SetUnavailable("non");
  auto s = Make({alpha, beta, off});
  ASSERT_TRUE(s->Start(ctx_));
  EXPECT_EQ(alpha->ConfigureCalls(), 1u);
  // Configure reaches unavailable and disabled modules as well; only the check is held back.
  EXPECT_EQ(beta->ConfigureCalls(), 1u);
  EXPECT_EQ(off->ConfigureCalls(), 1u);
  EXPECT_TRUE(alpha->Last().enabled);
  EXPECT_FALSE(off->Last().enabled);
  EXPECT_EQ(alpha->Checks(), 1);
  EXPECT_EQ(beta->Checks(), 0);  // unavailable modules are never checked
  EXPECT_EQ(off->Checks(), 0);
}

// Uses the service's own threads in place of the fixture's inline runner, and gives no bus either.
TEST_F(ServiceTest, WithoutATaskRunnerChecksRunOnThreadsJoinedAtTheEnd) {
  {
    auto first = Make({alpha_});
    EnableAlpha(*first);
  }
  // set_value throws when called twice, so the check must run once only. The fake is a new one:
  // the update in the block above ran its check on alpha_.
  std::promise<void> checked;
  auto alpha = std::make_shared<FakeModule>(Alpha());
  alpha->SetCheck([&](const Context& c) -> Status {
    EXPECT_TRUE(c.Deadline());
    checked.set_value();
    return Ok();
  });
  auto s = NewService({.store = store_, .sealer = box_, .modules = {alpha}});
  // Start gets a context that is cancelled at once; the check must still run, and with a deadline
  // of its own.
  auto [ctx, cancel] = WithCancel(ctx_);
  ASSERT_TRUE(s->Start(ctx));
  cancel();  // a check started for a caller outlives it
  checked.get_future().wait();
  // Has to come before the locals go out of scope: the check refers to the promise and may still
  // be inside set_value when the wait ends. After the join the count is final as well.
  s.reset();  // joins the check's thread
  EXPECT_EQ(alpha->Checks(), 1);
}

TEST_F(ServiceTest, ReservedKeysAreNeverSettings) {
  // A module "metadata" declaring keys that would reach its flag, the server's own keys or
  // the sealed key of "metadata.tmdb".
  auto metadata = std::make_shared<FakeModule>(Manifest{
      .id = "metadata",
      .settings = {{.key = "tmdb.api_key", .label = "TMDB", .type = "secret"},
                   {.key = "enabled", .label = "Actif", .type = "bool"},
                   {.key = "_subject", .label = "Sujet", .type = "text"},
                   {.key = "lang", .label = "Langue", .type = "text", .default_value = json("fr")}}});
  // Both modules can spell the same row: "metadata" with "tmdb.api_key" and "metadata.tmdb" with
  // "api_key" each give module.metadata.tmdb.api_key. Only the second may own it.
  auto tmdb = std::make_shared<FakeModule>(Manifest{
      .id = "metadata.tmdb", .settings = {{.key = "api_key", .label = "Clé", .type = "secret", .required = true}}});
  tmdb->SetUnavailable("pas ici");
  auto s = Make({metadata, tmdb});
  // Being unavailable bars a module from being enabled, not from having its settings stored.
  ASSERT_TRUE(s->Update(ctx_, "metadata.tmdb", std::nullopt, {{"api_key", "\"tmdb-secret\""}}, std::nullopt));
  std::string tmdb_row = Stored("module.metadata.tmdb.api_key").value();

  for (std::string key : {"tmdb.api_key", "enabled", "_subject"}) {
    // Each value fits the declared type, true for the bool and a string for the others, so that
    // only the key can be the cause of the refusal.
    Result<View> v = s->Update(ctx_, "metadata", std::nullopt, {{key, key == "enabled" ? "true" : "\"x\""}}, std::nullopt);
    EXPECT_TRUE(Is(v.error(), "validation_failed")) << key;
    EXPECT_EQ(v.error().Message(), Sprintf("unknown setting %q", key));
  }
  EXPECT_EQ(Stored("module.metadata.tmdb.api_key"), tmdb_row);
  EXPECT_FALSE(Stored("module.metadata.enabled"));
  ASSERT_TRUE(s->Start(ctx_));
  Values given = metadata->Last().values;
  // Such declarations are dropped when values are handed out too: the sealed row of the other
  // module does not reach this one.
  EXPECT_EQ(given, (Values{{"lang", "fr"}}));
  View v = s->Get(ctx_, "metadata").value();
  ASSERT_EQ(v.settings.size(), 1u);
  EXPECT_EQ(v.settings[0].key, "lang");
  EXPECT_EQ(v.state, "disabled");

  // Purging "metadata" leaves the settings of "metadata.tmdb" alone.
  ASSERT_TRUE(s->Update(ctx_, "metadata", std::nullopt, {{"lang", "\"en\""}}, std::nullopt));
  ASSERT_TRUE(s->Purge(ctx_, "metadata", "metadata", std::nullopt));
  EXPECT_FALSE(Stored("module.metadata.lang"));
  // The prefix "module.metadata." also matches this row, so a purge by prefix alone would erase
  // it.
  EXPECT_EQ(Stored("module.metadata.tmdb.api_key"), tmdb_row);
}

TEST_F(ServiceTest, PurgeOfABuiltInModule) {
  auto s = Make({alpha_, beta_});
  EXPECT_TRUE(Is(s->Purge(ctx_, "test.none", "", std::nullopt).error(), "not_found"));
  // The confirmation must equal the identifier exactly; a capital letter is enough to refuse.
  EXPECT_TRUE(Is(s->Purge(ctx_, "test.alpha", "test.Alpha", std::nullopt).error(), "confirmation_required"));
  EnableAlpha(*s);
  Status enabled = s->Purge(ctx_, "test.alpha", "test.alpha", std::nullopt);
  EXPECT_TRUE(Is(enabled.error(), "module_enabled"));
  EXPECT_EQ(As<CodedError>(enabled.error())->HTTPStatus(), 409);

  ASSERT_TRUE(s->Update(ctx_, "test.alpha", false, {{"port", "9000"}}, std::nullopt));
  // Written straight to the store, as Update refuses keys that are undeclared or begin with an
  // underscore. "surface.test.alphabet" begins with "surface.test.alpha" and shows that the match
  // must include the slash.
  ASSERT_TRUE(store_->Put(ctx_,
                          {{"module.test.alpha._subject", "\"k\""},
                           {"module.test.alpha._forget", "[]"},
                           {"module.test.alpha.undeclared", "1"},
                           {"surface.test.alpha/home/web", "{}"},
                           {"surface.test.alphabet/home/web", "{}"}},
                          std::nullopt, Now()));
  // An error of the step before erasing stops the purge.
  Status stopped = s->Purge(ctx_, "test.alpha", "test.alpha", std::nullopt,
                            [](const Context&) -> Status { return Fail(quillmere::Error::New("audit: full")); });
  EXPECT_EQ(stopped.error().Message(), "audit: full");
  // The step passed by the caller runs before the first deletion, so its failure leaves the rows
  // whole.
  EXPECT_EQ(Stored("module.test.alpha.port"), "9000");

  bool before_ran = false;
  ASSERT_TRUE(s->Purge(ctx_, "test.alpha", "test.alpha", id::New(), [&](const Context&) {
    before_ran = true;
    return Ok();
  }));
  EXPECT_TRUE(before_ran);
  // What goes is the declared settings, the flag, the server's own underscored keys and the
  // module's surfaces.
  for (std::string gone : {"module.test.alpha.port", "module.test.alpha.name", "module.test.alpha.enabled",
                           "module.test.alpha._subject", "module.test.alpha._forget", "surface.test.alpha/home/web"}) {
    EXPECT_FALSE(Stored(gone)) << gone;
  }
  // A built-in module keeps what it no longer declares, and stays registered.
  EXPECT_EQ(Stored("module.test.alpha.undeclared"), "1");
  EXPECT_EQ(Stored("surface.test.alphabet/home/web"), "{}");
  EXPECT_TRUE(s->Has("test.alpha"));
  // The purge ends by configuring the module again, now disabled and with its defaults: port falls
  // from 9000 back to 8080.
  FakeModule::Configured c = alpha_->Last();
  EXPECT_FALSE(c.enabled);
  EXPECT_EQ(c.values.at("port"), 8080);
}

TEST_F(ServiceTest, PurgeOfAnInstalledModule) {
  auto installed = std::make_shared<InstalledModule>(Manifest{.id = "ext.rar", .settings = {{.key = "a", .type = "text"}}});
  auto s = Make({installed});
  ASSERT_TRUE(s->Update(ctx_, "ext.rar", true, {{"a", "\"x\""}}, std::nullopt));
  // Neither key is declared. "old" belongs to ext.rar, but x.y has a further dot and could be the
  // setting "y" of a module "ext.rar.x".
  ASSERT_TRUE(store_->Put(ctx_, {{"module.ext.rar.old", "1"}, {"module.ext.rar.x.y", "1"}}, std::nullopt, Now()));
  View v = s->Get(ctx_, "ext.rar").value();
  ASSERT_TRUE(v.installation);
  EXPECT_EQ(v.installation->version, "1.2.0");
  EXPECT_EQ(v.notices.size(), 1u);
  json j = json::parse(v.ToJSON().dump());
  EXPECT_EQ(j["installation"], (json{{"version", "1.2.0"}, {"source", "https://repo"}, {"source_name", ""}, {"official", true}}));
  EXPECT_EQ(j["notices"], (json::array({{{"code", "unofficial"}}})));

  // Enabled and working: it must be disabled first. Enabled and broken: it may go at once.
  EXPECT_TRUE(Is(s->Purge(ctx_, "ext.rar", "ext.rar", std::nullopt).error(), "module_enabled"));
  // The stored flag stays on; the module no longer working is what lifts the refusal.
  installed->SetUnavailable("programme introuvable");
  installed->purge_result = Fail(quillmere::Error::New("rm: busy"));
  EXPECT_FALSE(s->Purge(ctx_, "ext.rar", "ext.rar", std::nullopt));
  EXPECT_EQ(Stored("module.ext.rar.a"), "\"x\"");  // the module's own error stops before any setting

  installed->purge_result = Ok();
  ASSERT_TRUE(s->Purge(ctx_, "ext.rar", "ext.rar", std::nullopt));
  EXPECT_EQ(installed->purged, 2);
  // Unlike a built-in module, an installed one leaves the catalogue with its data.
  EXPECT_FALSE(s->Has("ext.rar"));
  // The undeclared "old" is erased here, where a built-in module would have kept it; the key with
  // the further dot stays.
  EXPECT_TRUE(store_->Settings(ctx_, "module.ext.rar.").value() ==
              (std::map<std::string, std::string>{{"module.ext.rar.x.y", "1"}}));
  EXPECT_TRUE(Is(s->Get(ctx_, "ext.rar").error(), "not_found"));
}

TEST_F(ServiceTest, SwapKeepsOneEntryPlacedLast) {
  auto x = std::make_shared<FakeModule>(Manifest{.id = "test.x", .requires_ = {"test.alpha"}});
  auto y = std::make_shared<FakeModule>(Manifest{.id = "test.y", .requires_ = {"test.alpha"}});
  // The position in this list matters, as required_by follows the order of the catalogue.
  auto s = Make({x, alpha_, y});
  EnableAlpha(*s);
  ASSERT_TRUE(s->Update(ctx_, "test.x", true, {}, std::nullopt));
  ASSERT_TRUE(s->Update(ctx_, "test.y", true, {}, std::nullopt));
  EXPECT_EQ(s->Get(ctx_, "test.alpha").value().required_by, (std::vector<std::string>{"test.x", "test.y"}));

  // The replacement is configured and, enabled, checked: Swap returns that check.
  auto x2 = std::make_shared<FakeModule>(Manifest{.id = "test.x", .requires_ = {"test.alpha"}});
  x2->SetCheck([](const Context&) -> Status { return Fail(quillmere::Error::New("x: down")); });
  // The old entry is taken out and the new one added at the end: x, alpha, y becomes alpha, y, x.
  // The flag comes from the store, so the replacement is enabled without an update.
  Status swapped = s->Swap(ctx_, x2);
  EXPECT_EQ(swapped.error().Message(), "x: down");
  EXPECT_TRUE(x2->Last().enabled);
  EXPECT_EQ(s->Get(ctx_, "test.alpha").value().required_by, (std::vector<std::string>{"test.y", "test.x"}));
  EXPECT_EQ(s->List(ctx_).value().size(), 3u);
  EXPECT_EQ(s->Get(ctx_, "test.x").value().state, "error");

  // A new identifier joins the catalogue; an unavailable enabled one answers its reason.
  auto z = std::make_shared<FakeModule>(Manifest{.id = "test.z"});
  ASSERT_TRUE(s->Swap(ctx_, z));
  EXPECT_TRUE(s->Has("test.z"));
  // The flag of test.x is still stored, so this replacement counts as enabled and Swap returns its
  // reason as the error.
  x2 = std::make_shared<FakeModule>(Manifest{.id = "test.x"});
  x2->SetUnavailable("moteur absent");
  EXPECT_EQ(s->Swap(ctx_, x2).error().Message(), "moteur absent");
}

TEST_F(ServiceTest, CoreModulesAreFeaturesNotListed) {
  auto core = std::make_shared<FakeModule>(Manifest{.id = "welcome", .name = "Accueil", .core = true});
  // Passed out of order, so that List has something to sort.
  auto s = Make({core, beta_, alpha_});
  std::vector<View> list = s->List(ctx_).value();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].id, "test.alpha");  // sorted by identifier
  EXPECT_EQ(list[1].id, "test.beta");
  EXPECT_TRUE(s->IsCore("welcome"));
  EXPECT_FALSE(s->IsCore("test.alpha"));
  // An unknown identifier is simply not core; Feature below reports it as not_found.
  EXPECT_FALSE(s->IsCore("nothing"));
  modules::Feature f = s->Feature(ctx_, "welcome").value();
  EXPECT_EQ(f.name, "Accueil");
  EXPECT_EQ(f.state, "disabled");
  json j = json::parse(f.ToJSON().dump());
  EXPECT_EQ(j["state_detail"], nullptr);
  EXPECT_FALSE(j.contains("requires"));
  // An ordinary module gets the same answer from Feature as one that does not exist.
  EXPECT_TRUE(Is(s->Feature(ctx_, "test.alpha").error(), "not_found"));
  EXPECT_TRUE(Is(s->Feature(ctx_, "nothing").error(), "not_found"));
}

TEST_F(ServiceTest, ClearSettingsTakesOnlyTheIdentifiersOwnKeys) {
  auto s = Make({alpha_});
  // "gone" is not registered: ClearSettings works from the identifier alone and needs no manifest.
  ASSERT_TRUE(store_->Put(ctx_,
                          {{"module.gone.a", "1"}, {"module.gone.enabled", "true"}, {"module.gone.sub.b", "1"}},
                          id::New(), Now()));
  ASSERT_TRUE(s->ClearSettings(ctx_, "gone"));
  // The flag goes with the settings, while "sub.b" may belong to a module "gone.sub" and is kept.
  EXPECT_EQ(store_->Settings(ctx_, "module.gone.").value(),
            (std::map<std::string, std::string>{{"module.gone.sub.b", "1"}}));
  ASSERT_TRUE(s->ClearSettings(ctx_, "gone"));  // nothing left: nothing written
}

}  // namespace
}  // namespace quillmere::modules
