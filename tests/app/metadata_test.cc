// The metadata parts of the composition root: the TMDB module's full-pass request, the
// provider lookup and whether matching may use it.
#include <gtest/gtest.h>

#include <sstream>
#include <thread>

#include "app/jobs.h"
#include "base/base64.h"
#include "app/metadata.h"
#include "base/random.h"
#include "jobs/queue.h"
#include "library/library.h"
#include "library/sqlstore/sqlstore.h"
#include "metadata/tmdb/fake_tmdb.h"
#include "metadata/tmdb/tmdb.h"
#include "modules/service.h"
#include "modules/sqlstore/sqlstore.h"
#include "playback/doctor.h"
#include "welcome/welcome.h"
#include "testing/accounts.h"
#include "testing/migrated_db.h"
#include "testing/tempdir.h"

namespace quillmere::app {
namespace {

// Gives each test a migrated database in its own folder and a queue over it. The tests build the
// metadata parts themselves, because they need different inputs.
class MetadataPartsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = testing::OpenMigrated(ctx_, tmp_.Join("quillmere.db"));
    queue_ = jobs::Queue::New(*db_, {.meter_provider = telemetry::MeterProvider::New()}).value();
  }
  // What MatchAll reads back. The defaults stand for "no such job".
  struct Row {
    int64_t count = 0;
    std::string label, key;
    int64_t priority = 0, attempts = 0;
  };
  // An aggregate without GROUP BY yields one row even when no job matches: count is 0 and each
  // max() is NULL, hence the optionals. With one job the maxima are that job's own values; with
  // several they could come from different rows, so check count first.
  Row MatchAll() {
    Row r;
    // The int result is unused; the callback writes straight into r.
    sqlitedb::QueryOne<int>(
        ctx_, db_->Reader(),
        "SELECT count(*), max(label), max(idempotency_key), max(priority), max(max_attempts) FROM jobs "
        "WHERE type = 'metadata.match_all'",
        {},
        [&](sqlitedb::Rows& rows, int&) -> Status {
          std::optional<std::string> label, key;
          std::optional<int64_t> priority, attempts;
          TRY(rows.Scan(r.count, label, key, priority, attempts));
          r.label = label.value_or("");
          r.key = key.value_or("");
          r.priority = priority.value_or(0);
          r.attempts = attempts.value_or(0);
          return Ok();
        })
        .value();
    return r;
  }

  // Members are destroyed from the bottom up: the queue goes before the database it uses, and the
  // database before the folder that holds its file.
  testing::TempDir tmp_;
  Context ctx_;
  std::unique_ptr<sqlitedb::DB> db_;
  std::shared_ptr<jobs::Queue> queue_;
};

// The enrichment loop's wake-up: a signal given before the wait counts once, and a context
// that ends (already, or during the wait) ends the wait without a deadlock.
TEST(WakeTest, SignalsCountOnceAndAnEndedContextEndsTheWait) {
  Wake w;
  Context bg = Context::Background();
  w.Signal();
  w.Signal();
  // Takes both signals at once. Were they counted separately, the next wait would return true as
  // well.
  EXPECT_TRUE(w.Wait(bg, std::chrono::seconds(5)));
  // Nothing is pending now, so this wait has to run out; a short limit keeps the test quick.
  EXPECT_FALSE(w.Wait(bg, std::chrono::milliseconds(1)));

  auto [ended, cancel] = WithCancel(bg);
  cancel();
  // The long limit matters: a timeout also gives false, but it would take 30 s, so a wait that
  // ignored the ended context would show as a very slow test.
  EXPECT_FALSE(w.Wait(ended, std::chrono::seconds(30)));

  auto [ctx, stop] = WithCancel(bg);
  // The pause normally lets the wait below begin first. If the thread wins the race, the context
  // has already ended and the answer is false all the same.
  std::thread t([stop = stop] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    stop();
  });
  EXPECT_FALSE(w.Wait(ctx, std::chrono::seconds(30)));
  // A std::thread destroyed while still joinable terminates the program.
  t.join();
}

TEST_F(MetadataPartsTest, ConfiguredTMDBAsksForOneFullPassAndIsTheOnlyProvider) {
  // Built on a context that ends right after: the request outlives it.
  auto [run, cancel] = WithCancel(ctx_);
  std::vector<uint8_t> key(32);
  ASSERT_TRUE(RandomBytes(key));
  std::shared_ptr<MetadataParts> parts =
      NewMetadata(run, logging::Logger(), {.db = db_.get(), .queue = queue_, .box = secretbox::Box::New(key).value()})
          .value();
  cancel();
  // Fetched while there is no client and used again after each Configure below, so it must look up
  // the current provider at each call rather than remember the first answer.
  metadata::Lookup lookup = parts->Lookup();
  EXPECT_EQ(parts->Provider("provider:tmdb"), nullptr);
  EXPECT_EQ(lookup("provider:tmdb"), nullptr);
  EXPECT_FALSE(parts->SourceEnabled(ctx_));

  // Enabled without a key: no client, nothing asked for.
  parts->tmdb->Configure(ctx_, true, {{"api_key", ""}});
  EXPECT_EQ(MatchAll().count, 0);

  // Configure is called on the module itself, past the service, and takes the plain value. Service
  // updates in the tests below pass JSON text, with its quotes.
  parts->tmdb->Configure(ctx_, true, {{"api_key", "0123456789abcdef0123456789abcdef"}});
  Row r = MatchAll();
  // With one row, the maxima checked next belong to that same job.
  EXPECT_EQ(r.count, 1);
  EXPECT_EQ(r.label, "Recherche des fiches TMDB");
  EXPECT_EQ(r.key, "now");
  EXPECT_EQ(r.priority, 30);
  EXPECT_EQ(r.attempts, 3);
  ASSERT_NE(lookup("provider:tmdb"), nullptr);
  EXPECT_EQ(lookup("provider:tmdb")->Name(), "tmdb");
  // The same object, not an equal one: the lookup hands out the module's own client.
  EXPECT_EQ(parts->Provider("provider:tmdb"), parts->tmdb->Provider());
  // The reference has to match in full: a bare name, another prefix, other capitals and the empty
  // string all find nothing.
  for (std::string_view other : {"tmdb", "provider:musicbrainz", "local:nfo", "provider:TMDB", ""})
    EXPECT_EQ(lookup(other), nullptr) << other;

  // Enabled again while the pass still waits: no second one. Disabled: no client.
  parts->tmdb->Configure(ctx_, true, {{"api_key", "another-key"}});
  EXPECT_EQ(MatchAll().count, 1);
  parts->tmdb->Configure(ctx_, false, {{"api_key", "another-key"}});
  EXPECT_EQ(lookup("provider:tmdb"), nullptr);
  // Disabling drops the client but does not withdraw the pass already queued.
  EXPECT_EQ(MatchAll().count, 1);
}

TEST_F(MetadataPartsTest, SourceEnabledFollowsTheModuleState) {
  // Declared before the parts because the client hook captures it by reference.
  metadata::tmdb::testing::FakeTMDB fake;
  // Put together by hand rather than by NewMetadata, so the client can point at the fake and
  // checks can run inline. Just the module and the service are filled in.
  MetadataParts parts;
  parts.tmdb = std::make_shared<metadata::tmdb::Module>(metadata::tmdb::Module::Hooks{
      .new_client = [&](metadata::tmdb::Options o) { return metadata::tmdb::New(fake.OptionsFor(o.key)); }});
  std::vector<uint8_t> key(32);
  ASSERT_TRUE(RandomBytes(key));
  // The service shares the module held in parts.tmdb, so its updates show through parts. The `go`
  // hook runs work on the calling thread, which means Update and Recheck return with the outcome
  // known.
  parts.mods = modules::NewService(
      {.store = modules::sqlstore::New(*db_),
       .sealer = secretbox::Box::New(key).value(),
       .modules = {parts.tmdb},
       .go = [](const Context& c, std::string, std::function<void(const Context&)> work) { work(c); }});
  ASSERT_TRUE(parts.mods->Start(ctx_));
  EXPECT_FALSE(parts.SourceEnabled(ctx_));

  // Setting values are JSON text, so a string carries its own quotes inside the C++ literal.
  ASSERT_TRUE(parts.mods->Update(ctx_, "metadata.tmdb", true, {{"api_key", "\"secret-token\""}}, std::nullopt));
  EXPECT_TRUE(parts.SourceEnabled(ctx_));

  // TMDB refuses the key now: the client stays, but matching may not use it.
  fake.Always([](const metadata::tmdb::testing::Seen&) { return metadata::tmdb::testing::JSON("{}", 401); });
  // Needed because the fake's new answer changes nothing until the module asks again.
  parts.mods->Recheck(ctx_, "metadata.tmdb");
  // The two calls answer different questions: Provider says whether a client exists, SourceEnabled
  // whether the module's state allows its use. Matching has to ask the second.
  EXPECT_NE(parts.Provider("provider:tmdb"), nullptr);
  EXPECT_FALSE(parts.SourceEnabled(ctx_));
}

TEST_F(MetadataPartsTest, BuiltinModulesAndTheirService) {
  std::vector<uint8_t> key(32);
  ASSERT_TRUE(RandomBytes(key));
  std::shared_ptr<MetadataParts> parts =
      NewMetadata(ctx_, logging::Logger(), {.db = db_.get(), .queue = queue_, .box = secretbox::Box::New(key).value()})
          .value();
  std::vector<std::string> ids;
  for (const auto& m : BuiltinModules(*parts)) ids.push_back(m->Manifest().id);
  // The order is part of the check. No update build is given here and system.updates is absent;
  // the test of the update service passes one and finds it just before system.meet.
  EXPECT_EQ(ids, (std::vector<std::string>{"metadata.tmdb", "metadata.musicbrainz", "playback.doctor", "welcome", "screensaver",
                                           "system.meet"}));
  ASSERT_NE(parts->mods, nullptr);
  EXPECT_TRUE(parts->mods->Has("welcome"));
  EXPECT_TRUE(parts->mods->IsCore("metadata.tmdb"));
  // Started: the welcome module was configured with its stored (absent) flag.
  EXPECT_FALSE(parts->welcome->Current().second);
  // The quoted JSON string reaches the module as plain Coucou, without a restart.
  ASSERT_TRUE(parts->mods->Update(ctx_, "welcome", true, {{"message", "\"Coucou\""}}, std::nullopt));
  EXPECT_EQ(parts->welcome->Current(), (std::pair<welcome::Info, bool>{{"", "Coucou"}, true}));
  // The playback doctor is off until its module is switched on.
  ASSERT_NE(parts->doctor, nullptr);
  EXPECT_FALSE(parts->doctor->On());
  // An empty settings map is enough: this module has nothing that must be filled in before it is
  // switched on.
  ASSERT_TRUE(parts->mods->Update(ctx_, "playback.doctor", true, {}, std::nullopt));
  EXPECT_TRUE(parts->doctor->On());
}

// Jobs of a private library are its owner's alone; every other job has no owner.
TEST_F(MetadataPartsTest, JobPrivacy) {
  id::ID owner = id::New(), priv = id::New(), shared = id::New();
  // The account goes in first, because the private library's row names it as owner.
  ASSERT_TRUE(testing::InsertAccount(ctx_, db_->Writer(), owner.Bytes()));
  // The arguments fill the placeholders in order: private library, its owner, shared library. The
  // shared one has a NULL owner.
  ASSERT_TRUE(sqlitedb::Exec(ctx_, db_->Writer(),
                             "INSERT INTO libraries (id, name, kind, owner_account_id, created_at, updated_at) VALUES "
                             "(?, 'Privé', 'private', ?, 0, 0), (?, 'Films', 'movies', NULL, 0, 0)",
                             {sqlitedb::Bytes(priv.Bytes()), sqlitedb::Bytes(owner.Bytes()),
                              sqlitedb::Bytes(shared.Bytes())}));
  auto lib = std::make_shared<library::Service>(library::sqlstore::New(*db_), library::Options{});
  jobs::PrivacyRule rule = JobPrivacy(lib);
  // Sets the subject and leaves the rest at its defaults, so the answers below can depend on
  // nothing else in the job.
  auto job = [](std::optional<jobs::Subject> s) {
    jobs::Job j;
    j.subject = std::move(s);
    return j;
  };
  struct Case {
    std::optional<jobs::Subject> subject;
    std::optional<id::ID> want;
  };
  // The encoded ids of the private and the shared library. In the second case below the subject is
  // a source, and the owner is still found through the library id beside it.
  const std::string p = id::Encode("lib", priv), s = id::Encode("lib", shared);
  for (const Case& c : std::vector<Case>{
           {jobs::Subject{"library", p, p}, owner},
           {jobs::Subject{"source", id::Encode("src", id::New()), p}, owner},
           {jobs::Subject{"library", s, s}, std::nullopt},
           {jobs::Subject{"library", "x", id::Encode("lib", id::New())}, std::nullopt},  // no such library
           {jobs::Subject{"library", "x", "lib_malformed"}, std::nullopt},
           {jobs::Subject{"download", "dwn_x", ""}, std::nullopt},
           {std::nullopt, std::nullopt},
       }) {
    // value() also demands that the rule succeeds: an unknown library, a malformed id and a job
    // without a subject have to give "no owner", not an error.
    EXPECT_EQ(rule(ctx_, job(c.subject)).value(), c.want) << (c.subject ? c.subject->library_id : "none");
  }
  lib->Close();
}

}  // namespace
}  // namespace quillmere::app

namespace quillmere::app {
namespace {

// The update service of the metadata parts: its layout from the switches, the build's keys
// and root key, and its module tenth in the built-in list.
TEST_F(MetadataPartsTest, TheUpdateServiceFollowsTheSwitchesAndTheBuild) {
  // Thirty-two bytes in base64 behind the algorithm's name. The "short" root further down has the
  // same prefix but gives an empty result.
  const std::string root = "ed25519:" + EncodeBase64(std::string(32, 'r'));
  // Collects the log so that the warning about dropped keys can be searched for; it has to outlive
  // the logger writing to it.
  std::ostringstream out;
  logging::Logger log = logging::NewWith(logging::StreamSink(out), "json", nullptr, nullptr);
  // Varies just the two switches and the build; folder and version stay the same.
  auto updates_of = [&](bool self_update, bool container, UpdateBuild build) {
    MetadataInputs in{.data_dir = tmp_.path(), .version = "1.1.0", .self_update = self_update, .container = container,
                      .update_build = std::move(build)};
    return NewUpdates(log, in);
  };
  const std::string manual = "Cette installation est gérée autrement";
  struct Case {
    const char* name;
    bool self_update, container;
    std::string executable;
    bool managed;
  };
  // Just the container row counts as managed. With self-update off, or with a program path that is
  // not a known installation, the service reports that the installation is handled elsewhere.
  for (const Case& c : std::vector<Case>{{"self-update off", false, true, "", false},
                                         {"container", true, true, "", true},
                                         {"unknown program", true, false, "/nowhere/quillmere", false}}) {
    std::shared_ptr<updates::Service> s =
        updates_of(c.self_update, c.container, UpdateBuild{.root = root, .executable = c.executable});
    EXPECT_EQ(s->Status().managed, c.managed) << c.name;
    // The manual message and `managed` exclude each other: for the container row managed is true,
    // so the text must not begin with it.
    EXPECT_EQ(s->Unavailable().starts_with(manual), !c.managed) << c.name;
  }
  // One bad key drops the whole list: without a root key nothing can be verified.
  std::shared_ptr<updates::Service> bad =
      updates_of(true, true, UpdateBuild{.keys = EncodeBase64(std::string(32, 'k')) + ",short", .root = ""});
  // Both switches were on for this service, so the message about other management does not apply
  // and the one about the missing signing key shows.
  EXPECT_TRUE(bad->Unavailable().starts_with("Cette version n'a pas de clé de signature")) << bad->Unavailable();
  EXPECT_NE(out.str().find("updates: keys of this build ignored"), std::string::npos) << out.str();
  EXPECT_TRUE(ReleaseRoot("ed25519:short").empty());

  // A fixed key will do here, as this test never looks at a sealed value.
  std::vector<uint8_t> key(32, 3);
  std::shared_ptr<MetadataParts> parts =
      NewMetadata(ctx_, logging::Logger(),
                  {.db = db_.get(), .queue = queue_, .box = secretbox::Box::New(key).value(), .data_dir = tmp_.path(),
                   .update_build = UpdateBuild{.manifest_url = "https://releases.example.org/stable/latest.json",
                                               .root = root,
                                               .modules_url = "https://modules.example.org"}})
          .value();
  std::vector<std::string> ids;
  for (const auto& m : BuiltinModules(*parts)) ids.push_back(m->Manifest().id);
  // Sizes are unsigned: with fewer than two entries, size() - 2 would wrap round to a huge index.
  ASSERT_GE(ids.size(), 2u);
  EXPECT_EQ(ids[ids.size() - 2], "system.updates");  // tenth, before the meeting point
  EXPECT_EQ(ids.back(), "system.meet");
  ASSERT_NE(parts->updates, nullptr);
  EXPECT_TRUE(parts->mods->IsCore("system.updates"));
  modules::Manifest m = parts->updates_module->Manifest();
  ASSERT_EQ(m.network.size(), 2u);
  // The second declared host comes from modules_url, reduced to the bare host name without the
  // scheme.
  EXPECT_EQ(m.network[1].host, "modules.example.org");
  // Self-update is off here: the module cannot be switched on.
  Result<modules::View> on = parts->mods->Update(ctx_, "system.updates", true, {}, std::nullopt);
  // Stops the test if the update went through, since there would be no error to read on the next
  // line.
  ASSERT_FALSE(on);
  EXPECT_TRUE(modules::Is(on.error(), "module_unavailable"));
}

}  // namespace
}  // namespace quillmere::app
