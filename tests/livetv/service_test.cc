// The live TV service: its defaults, errors, gates, the switching of the two kinds, the
// load of the paired box, the refresh jobs and the two built-in modules, over the real
// store on a migrated database and a hub that records what it is asked.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/http/http.h"
#include "livetv/fakebox.h"
#include "livetv/livetv.h"
#include "livetv/sqlstore/sqlstore.h"
#include "platform/secretbox/secretbox.h"
#include "sqlitedb/sqlitedb.h"
#include "testing/migrated_db.h"
#include "testing/tempdir.h"
#include "transport/httpapi/httpapi.h"

namespace quillmere::livetv {
namespace {

using ::testing::HasSubstr;

// A box whose 32-byte key repeats one value. Equal values give equal keys, so BoxOf(1) opens what
// another BoxOf(1) sealed, while BoxOf(9) stands for a key that has changed.
std::shared_ptr<const secretbox::Box> BoxOf(uint8_t fill) {
  return secretbox::Box::New(std::vector<uint8_t>(32, fill)).value();
}

// Records the hub calls; StopWhere keeps which of a fixed set of groups the predicate took.
class RecordingHub final : public Hub {
 public:
  void SetMax(int n) override { calls.push_back("max " + std::to_string(n)); }
  Status OpenSpec(const Context&, const std::string&, const std::string&, int, const StreamSpec&) override {
    return Ok();
  }
  Result<storage::File> File(const std::string&, const std::string&) override { return Fail(kErrNotFound); }
  // Writes a single line per call, such as "stop src:tvs_A src:module", or just "stop" when the
  // predicate takes none. "freeboxes" is in the set to catch a match on the beginning of "freebox"
  // where the whole name is meant.
  void StopWhere(const std::function<bool(std::string_view)>& pred) override {
    std::string took = "stop";
    for (const char* g : {"freebox", "src:tvs_A", "src:module", "freeboxes"})
      if (pred(g)) took += std::string(" ") + g;
    calls.push_back(took);
  }
  void StopKey(const std::string& key) override { calls.push_back("stop key " + key); }
  void StopAll() override { calls.push_back("stop all"); }
  // Not zero, so that the number of streams reported by the service can be told from that of a
  // service without a hub.
  int Active() override { return 3; }
  // In the order they were made, so the tests check order and number together.
  std::vector<std::string> calls;
};

// The caller who passes every gate once a kind is on. The gate tests copy it and take away one
// thing at a time.
identity::Principal Admin() {
  identity::Principal p;
  p.role = identity::kRoleAdmin;
  p.policy.live_tv_allowed = true;
  p.network = std::string(identity::kNetworkLocal);
  return p;
}

class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = testing::OpenMigrated(ctx_, tmp_.Join("quillmere.db"));
    store_ = sqlstore::New(*db_, box_);
    hub_ = std::make_shared<RecordingHub>();
  }
  // Whatever extra holds, the store, key box, hub and image folder are those of the fixture. The
  // other settings, such as the clock, the log or the client maker, are kept. Both kinds are off
  // in the service returned.
  std::shared_ptr<Service> Make(Config extra = {}) {
    extra.store = store_;
    extra.box = box_;
    extra.hub = hub_;
    extra.programme_image_dir = tmp_.Join("tv-images");
    return std::make_shared<Service>(std::move(extra));
  }
  // Saves a box with a sealed token and returns the source, so that a test can change it and save
  // it again under the same id. Passing another sealer than box_ gives a token the service cannot
  // open.
  Source Freebox(std::string state, const std::shared_ptr<const secretbox::Box>& sealer) {
    Source s{.id = id::New(), .kind = "freebox", .host = "192.168.1.254", .state = std::move(state), .max_streams = 3,
             .created_at = FromUnixMilli(1), .updated_at = FromUnixMilli(1)};
    // The seal is tied to the table, the column and the id of the source, so the token opens only
    // for this row. The host is not part of it and can change later without sealing again.
    s.app_token_sealed =
        sealer->Seal(secretbox::AsBytes("app-token-of-the-box"), secretbox::AD("tv_sources", "app_token", s.id))
            .value();
    EXPECT_TRUE(store_->SaveSource(ctx_, s));
    return s;
  }
  // Saves the source straight in the store, without the import that adding a list through the
  // service would do.
  Source Playlist(std::string url, std::string state = "active") {
    Source s{.id = id::New(), .kind = "m3u", .name = "Liste", .url = std::move(url), .state = std::move(state),
             .max_streams = 0, .created_at = FromUnixMilli(2), .updated_at = FromUnixMilli(2)};
    EXPECT_TRUE(store_->SaveSource(ctx_, s));
    return s;
  }

  testing::TempDir tmp_;
  Context ctx_;
  std::unique_ptr<sqlitedb::DB> db_;
  // Initialised with the fixture itself, so it is ready when SetUp builds the store with it. The
  // store and the services made here share this one key.
  std::shared_ptr<const secretbox::Box> box_ = BoxOf(1);
  std::shared_ptr<sqlstore::Store> store_;
  std::shared_ptr<RecordingHub> hub_;
};

// A service with an empty Config has to work without a store or a hub, as long as nothing needs
// them.
TEST_F(ServiceTest, NewFillsTheDefaults) {
  Service empty(Config{});
  EXPECT_EQ(empty.config().server_name, "Quillmere");
  EXPECT_EQ(empty.config().app_version, "dev");
  EXPECT_EQ(empty.config().box_host, "mafreebox.freebox.fr");
  EXPECT_EQ(empty.config().pairing_timeout, seconds(180));
  EXPECT_EQ(empty.config().poll_interval, seconds(2));
  ASSERT_TRUE(empty.config().now);
  // The clock is filled in too. Five seconds of tolerance are enough to show that it is the real
  // one.
  EXPECT_LT(std::chrono::abs(empty.NowUTC() - Now()), seconds(5));
  EXPECT_FALSE(empty.KindOn("freebox"));
  EXPECT_FALSE(empty.KindOn("m3u"));
  EXPECT_EQ(empty.Streaming(), 0);
  EXPECT_EQ(empty.PublicClient().outbound().options().user_agent, "Quillmere/dev");

  // A poll interval that is not positive is replaced by the default, while the values that are
  // usable stay.
  Service negative(Config{.server_name = "Salon", .poll_interval = -seconds(1)});
  EXPECT_EQ(negative.config().poll_interval, seconds(2));
  EXPECT_EQ(negative.config().server_name, "Salon");
  EXPECT_EQ(Make()->Streaming(), 3);
}

// Domain errors are recognised by their code, so one can be reworded or wrapped and still be
// handled as what it is. The message for the user and the wait travel with it.
TEST_F(ServiceTest, ErrorsMatchByCodeAndWaitInWholeSecondsRoundedUp) {
  std::set<std::string> codes;
  for (const Error& e : BaseErrors()) codes.insert(std::string(ErrorCodeOf(e)));
  // Two errors with the same code would match each other, so each code may appear only once.
  EXPECT_EQ(codes.size(), BaseErrors().size());
  EXPECT_EQ(As<CodedError>(kErrTunerBusy)->RetryAfterSeconds(), 30);
  EXPECT_EQ(As<CodedError>(kErrFreeboxUnreachable)->RetryAfterSeconds(), 10);

  // 1200 milliseconds is not a whole number of seconds. The Retry-After header below must say 2:
  // rounding down to 1 would send the client back too early.
  Error busy = Reword(kErrTunerBusy, "les deux tuners sont pris", milliseconds(1200));
  EXPECT_TRUE(Is(busy, kErrTunerBusy));
  EXPECT_TRUE(Is(Errorf("open: %w", busy), kErrTunerBusy));
  EXPECT_FALSE(Is(busy, kErrStreamFailed));
  // The match goes one way. A reworded error is a kind of its base error, but the base is not a
  // kind of the reworded one, so callers compare with the base.
  EXPECT_FALSE(Is(kErrTunerBusy, busy));
  EXPECT_EQ(busy.Message(), "les deux tuners sont pris");
  // The text for the user comes from the coded error inside, without the "job: " added by the
  // wrapper.
  EXPECT_EQ(MessageOf(Errorf("job: %w", busy)), "les deux tuners sont pris");
  EXPECT_EQ(ErrorCodeOf(busy), "tv_tuner_busy");
  // Rewording without a wait keeps the one of the base error, 30 seconds.
  EXPECT_EQ(As<CodedError>(Reword(kErrTunerBusy, "x"))->RetryAfterSeconds(), 30);

  http::Request req = http::NewRequest("GET", "/api/v1/tv/channels");
  http::ResponseRecorder w;
  httpapi::WriteDomainError(w, req, logging::Logger(), busy);
  EXPECT_EQ(w.status(), 503);
  EXPECT_EQ(w.header().Get("Retry-After"), "2");
  EXPECT_THAT(w.body(), HasSubstr("les deux tuners sont pris"));
  EXPECT_THAT(w.body(), HasSubstr("tv_tuner_busy"));

  // The fields are added without touching the code or the message, and they are found again
  // through a wrapper. An error without fields gives an empty map, so callers need not check
  // first.
  Error invalid = WithFields(kErrValidationFailed, {{"url", "adresse invalide"}});
  EXPECT_TRUE(Is(invalid, kErrValidationFailed));
  EXPECT_EQ(FieldsOf(Errorf("save: %w", invalid)).at("url"), "adresse invalide");
  EXPECT_EQ(invalid.Message(), "données invalides");
  EXPECT_TRUE(FieldsOf(busy).empty());
}

// The caller is judged before the kinds, so someone without the right is told so whether or not
// live TV is on. The two administrator gates each need their own kind, while the viewer gate is
// content with either one.
TEST_F(ServiceTest, GatesRefuseByRoleRightAndNetworkThenByKind) {
  auto svc = Make();
  identity::Principal admin = Admin(), unlocked = Admin(), viewer = Admin(), child = Admin(), away = Admin(),
                      away_ok = Admin();
  // A quick unlock is enough to watch but not to administer, even for an administrator.
  unlocked.quick_unlocked = true;
  viewer.role = identity::kRoleAdult;
  child.role = identity::kRoleAdult;
  child.policy.live_tv_allowed = false;
  away.role = identity::kRoleAdult;
  away.network = std::string(identity::kNetworkRemote);
  // Copied after away has its role and network, so the two differ in remote access alone.
  away_ok = away;
  away_ok.policy.remote_access = true;
  struct Case {
    const char* name;
    const identity::Principal* p;
    bool freebox, iptv;
    Error admin_freebox, admin_iptv, viewer;  // none: passes
  };
  // The row with the kinds off and a remote caller without access fixes the order: its viewer gate
  // answers kErrRemoteAccessDenied, not kErrModuleDisabled.
  const Case cases[] = {
      {"administrator, kinds off", &admin, false, false, kErrModuleDisabled, kErrModuleDisabled, kErrModuleDisabled},
      {"administrator, freebox on", &admin, true, false, Error(), kErrModuleDisabled, Error()},
      {"administrator, iptv on", &admin, false, true, kErrModuleDisabled, Error(), Error()},
      {"quick-unlocked administrator", &unlocked, true, true, kErrForbidden, kErrForbidden, Error()},
      {"viewer", &viewer, true, true, kErrForbidden, kErrForbidden, Error()},
      {"account without live TV", &child, true, true, kErrForbidden, kErrForbidden, kErrForbidden},
      {"remote without remote access, kinds off", &away, false, false, kErrForbidden, kErrForbidden,
       kErrRemoteAccessDenied},
      {"remote with remote access", &away_ok, false, true, kErrForbidden, kErrForbidden, Error()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // One service runs through all the rows, so both switches are set each time and nothing is
    // left over from the row before.
    svc->SetFreebox(c.freebox);
    svc->SetIPTV(c.iptv);
    auto check = [](const Status& got, const Error& want) {
      if (want.IsNone()) {
        EXPECT_TRUE(got) << got.error().Message();
      } else {
        // An ASSERT leaves only this lambda, so the other gates and the remaining rows are still
        // checked.
        ASSERT_FALSE(got);
        EXPECT_TRUE(Is(got.error(), want)) << got.error().Message();
      }
    };
    check(svc->AdminFreebox(*c.p), c.admin_freebox);
    check(svc->AdminIPTV(*c.p), c.admin_iptv);
    check(svc->ViewerOn(*c.p), c.viewer);
  }
}

TEST_F(ServiceTest, SwitchingAKindOffStopsOnlyItsStreams) {
  auto svc = Make();
  svc->SetFreebox(true);
  svc->SetIPTV(true);
  // Switching on, even twice, asks nothing of the hub.
  svc->SetIPTV(true);
  EXPECT_TRUE(hub_->calls.empty());
  svc->SetFreebox(false);
  svc->SetFreebox(false);  // already off: nothing more
  svc->SetIPTV(false);
  // Two calls for three switches off. The box's streams are matched by the exact group name and
  // the lists' by their "src:" beginning, modules included. "freeboxes" is taken by neither.
  EXPECT_EQ(hub_->calls, (std::vector<std::string>{"stop freebox", "stop src:tvs_A src:module"}));
  EXPECT_FALSE(svc->KindOn("freebox"));
  EXPECT_FALSE(svc->KindOn("m3u"));
}

// Loading opens the sealed token, tells the hub how many streams the box allows and builds a
// client for it. One service goes through a denied box, a linked one and one that does not answer.
TEST_F(ServiceTest, LoadingThePairedBox) {
  FakeBox fake;
  // The fake accepts the token that Freebox() seals, so the session opened below proves that the
  // right token came out of the store.
  fake.Edit([](FakeBox::Script& s) { s.app_token = "app-token-of-the-box"; });
  std::vector<std::string> hosts;
  std::shared_ptr<freebox::Client> made;
  Config cfg{.new_client = [&](const std::string& host) -> Result<std::shared_ptr<freebox::Client>> {
    hosts.push_back(host);
    // Kept outside the service so that the test can look at the client the service uses. It is
    // replaced at each load.
    made = TRY(freebox::Client::New({.host = host, .app_id = std::string(freebox::kAppID)}));
    return made;
  }};

  // A denied box is not loaded, and that is no failure.
  Source denied = Freebox("denied", box_);
  auto svc = Make(cfg);
  EXPECT_TRUE(svc->Load(ctx_));
  EXPECT_FALSE(svc->Loaded());
  // Removed so that the linked box saved next is the only one the service can find.
  ASSERT_TRUE(store_->DeleteSource(ctx_, denied.id));

  // A linked one gets its token, its hub maximum and its client, which learnt the API's path.
  Source linked = Freebox("linked", box_);
  linked.host = fake.Host();
  // Saved again under the same id. The token was sealed for that id, so it still opens with the
  // new host.
  ASSERT_TRUE(store_->SaveSource(ctx_, linked));
  ASSERT_TRUE(svc->Load(ctx_));
  EXPECT_TRUE(svc->Loaded());
  EXPECT_EQ(hosts, std::vector<std::string>{fake.Host()});
  // The 3 is the max_streams of the saved source.
  EXPECT_EQ(hub_->calls, std::vector<std::string>{"max 3"});
  EXPECT_EQ(made->Prefix(), "/api/v8/");
  EXPECT_TRUE(made->OpenSession(ctx_));  // the stored token opens a session on the box
  svc->SetFreebox(false);
  EXPECT_FALSE(svc->Loaded());

  // A box that does not describe its API is still loaded.
  linked.host = "127.0.0.2:" + std::to_string(quillmere::testing::FreePort());
  // Nothing listens at this address, so the API's path cannot be learnt and the prefix stays
  // empty. Loading succeeds all the same, so a box that is off does not count as a failure.
  ASSERT_TRUE(store_->SaveSource(ctx_, linked));
  ASSERT_TRUE(svc->Load(ctx_));
  EXPECT_TRUE(svc->Loaded());
  EXPECT_EQ(made->Prefix(), "");
}

// A token sealed under another key can never be opened again, so the box is marked as denied with
// the reason on it. The failure is returned by Load, but it must not keep the service from
// running.
TEST_F(ServiceTest, AnUnreadableTokenMarksTheBoxDenied) {
  std::ostringstream out;
  logging::Logger log = logging::NewWith(logging::StreamSink(out), "json", nullptr, nullptr);
  Source linked = Freebox("linked", BoxOf(9));  // sealed under another key
  // A fixed clock, so that the update time written on the source can be compared exactly.
  auto svc = Make(Config{.log = log, .now = [] { return FromUnixMilli(1'800'000'000'000); }});
  Status s = svc->Load(ctx_);
  ASSERT_FALSE(s);
  EXPECT_TRUE(Is(s.error(), kErrFreeboxTokenUnreadable));
  auto [src, found] = store_->Freebox(ctx_).value();
  ASSERT_TRUE(found);
  EXPECT_EQ(src.state, "denied");
  EXPECT_EQ(src.last_error, kErrFreeboxTokenUnreadable.Message());
  EXPECT_EQ(src.updated_at, FromUnixMilli(1'800'000'000'000));

  // At start, with the kind on, the failure is only a warning.
  ASSERT_TRUE(store_->SaveSource(ctx_, linked));
  svc->SetFreebox(true);
  auto [rctx, cancel] = WithCancel(ctx_);
  // Cancelled before Run starts, so Run does its loading at start and then returns instead of
  // waiting.
  cancel();
  EXPECT_TRUE(svc->Run(rctx));
  EXPECT_THAT(out.str(), HasSubstr("freebox not loaded"));
}

// The two jobs share one pattern: the box first, if its kind is on, then the playlists. A failure
// of the first does not hold back the second.
TEST_F(ServiceTest, RefreshJobsRunTheBoxOnlyWhenItsKindIsOn) {
  Freebox("linked", box_);
  std::vector<std::string> ran;
  Error box_failure, playlist_failure;
  auto svc = Make();
  // The real work is replaced by recorders, so ran gives the exact order of the steps. The two
  // failure variables are read at each run, which lets the test change the outcome in between.
  svc->SetSteps(Steps{
      .freebox_channels = [&](const Context&) -> Status {
        ran.push_back("freebox channels");
        return box_failure ? Status(Fail(box_failure)) : Ok();
      },
      .freebox_guide = [&](const Context&, const Source&) -> Status {
        ran.push_back("freebox guide");
        return Ok();
      },
      .playlists = [&](const Context&, bool guide) -> Status {
        ran.push_back(guide ? "playlist guides" : "playlist channels");
        return playlist_failure ? Status(Fail(playlist_failure)) : Ok();
      }});
  std::vector<jobs::HandlerSpec> handlers = svc->JobHandlers();
  ASSERT_EQ(handlers.size(), 2u);
  EXPECT_EQ(handlers[0].type, "livetv.channels_refresh");
  EXPECT_EQ(handlers[0].timeout, minutes(5));
  EXPECT_EQ(handlers[1].type, "livetv.epg_refresh");
  EXPECT_EQ(handlers[1].timeout, minutes(20));
  EXPECT_TRUE(handlers[0].local_only && handlers[1].local_only);
  // Index 0 is the channel refresh and index 1 the guide refresh. An empty lease and progress are
  // enough for them.
  auto run = [&](int i) { return handlers[i].handler(ctx_, jobs::Lease{}, jobs::Progress{}); };

  // Kind off: the box is left alone, the playlists still refresh.
  EXPECT_EQ(run(0).value(), R"({"done":true})");
  EXPECT_EQ(ran, std::vector<std::string>{"playlist channels"});

  // Kind on: the box first; its guide only with a guide address.
  svc->SetFreebox(true);
  ran.clear();
  EXPECT_TRUE(run(0));
  EXPECT_TRUE(run(1));
  // The saved box has no guide address, so the guide job goes straight to the playlists and
  // "freebox guide" is missing.
  EXPECT_EQ(ran, (std::vector<std::string>{"freebox channels", "playlist channels", "playlist guides"}));

  // A box that is not paired is no failure; another is recorded on the source and joined
  // with the playlists' own.
  box_failure = kErrFreeboxNotPaired;
  EXPECT_TRUE(run(0));
  box_failure = Reword(kErrFreeboxUnreachable, "la box dort");
  playlist_failure = Error::New("iptv: list gone");
  // Both steps fail here, and the result has to show both: the box's error is still recognised by
  // its code, and the playlists' text is in the message.
  Result<std::string> failed = run(0);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(Is(failed.error(), kErrFreeboxUnreachable));
  EXPECT_THAT(failed.error().Message(), HasSubstr("iptv: list gone"));
  // A coded error has a text meant for users, and that text is what the source keeps.
  EXPECT_EQ(store_->Freebox(ctx_).value().first.last_error, "la box dort");
  // An error without a code has no such text. The source then gets a general sentence, and the
  // technical one is not written there. The playlists' failure is cleared, so that the box alone
  // makes this run fail.
  box_failure = Error::New("freebox: socket closed");
  playlist_failure = Error();
  EXPECT_FALSE(run(0));
  EXPECT_EQ(store_->Freebox(ctx_).value().first.last_error, "échec de la mise à jour");
}

TEST_F(ServiceTest, ModulesShowTheirSetupAndEraseTheirKind) {
  auto svc = Make();
  FreeboxModule freebox(svc);
  IPTVModule iptv(svc);
  // Turns the result of Check into one word or sentence to compare. SetupNeeded means that the
  // administrator still has something to do. Any other error is marked, so it cannot pass for one.
  auto setup = [&](modules::Module& m) -> std::string {
    Status s = m.Check(ctx_);
    if (s) return "ok";
    const auto* need = As<modules::SetupNeeded>(s.error());
    return need ? need->Message() : "error: " + s.error().Message();
  };
  EXPECT_EQ(setup(freebox), "Aucune Freebox associée");
  EXPECT_EQ(setup(iptv), "Aucune liste ajoutée");
  // A denied box counts as none: it has to be paired again before the module is ready.
  Source box = Freebox("denied", box_);
  EXPECT_EQ(setup(freebox), "Aucune Freebox associée");
  box.state = "linked";
  ASSERT_TRUE(store_->SaveSource(ctx_, box));
  EXPECT_EQ(setup(freebox), "ok");
  // A module's source counts as a list, whatever its state.
  Source module = Playlist("module:tv.demo", "disabled");
  EXPECT_EQ(setup(iptv), "ok");
  Source list = Playlist("https://u:p@tv.example.org/l.m3u");
  // Gives the purge a channel to remove, so that the empty channel list below means something.
  ASSERT_TRUE(store_->ReplaceChannels(ctx_, list.id, {Channel{.id = id::New(), .source_id = list.id, .number = 1,
                                                              .name = "Une"}}));

  // Settings given to Configure are ignored; the flag switches the kind.
  freebox.Configure(ctx_, true, {{"anything", 1}});
  iptv.Configure(ctx_, true, {});
  EXPECT_TRUE(svc->KindOn("freebox"));
  EXPECT_TRUE(svc->KindOn("m3u"));

  // One image in a subfolder and one directly in the folder: the purge has to clear both levels.
  std::filesystem::create_directories(tmp_.Join("tv-images/ab"));
  std::ofstream(tmp_.Join("tv-images/ab/prg.jpg")) << "jpeg";
  std::ofstream(tmp_.Join("tv-images/cd.png")) << "png";
  // Removes every source of kind "m3u", the one of the module included, along with the channels
  // and the programme images. The box is left for the purge of its own module.
  ASSERT_TRUE(iptv.Purge(ctx_));
  std::vector<Source> left = store_->Sources(ctx_).value();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].kind, "freebox");
  EXPECT_TRUE(store_->Channels(ctx_).value().empty());
  // The folder itself stays and only its content goes.
  EXPECT_TRUE(std::filesystem::exists(tmp_.Join("tv-images")));
  EXPECT_TRUE(std::filesystem::is_empty(tmp_.Join("tv-images")));
  EXPECT_EQ(setup(iptv), "Aucune liste ajoutée");

  ASSERT_TRUE(freebox.Purge(ctx_));
  EXPECT_TRUE(store_->Sources(ctx_).value().empty());
  std::filesystem::remove_all(tmp_.Join("tv-images"));
  EXPECT_TRUE(svc->ClearProgrammeImages());  // no folder: nothing to do
}

// These texts are shown to administrators as they are, so a change in wording has to be made here
// as well. The comparison is byte for byte, curly apostrophes included.
TEST_F(ServiceTest, ManifestsAsAdministratorsReadThem) {
  auto svc = Make();
  modules::Manifest fb = FreeboxModule(svc).Manifest(), tv = IPTVModule(svc).Manifest();
  EXPECT_EQ(fb.id, "livetv.freebox");
  EXPECT_EQ(fb.name, "TV Freebox");
  EXPECT_THAT(fb.description, HasSubstr("se valide sur l’écran de la Freebox."));
  EXPECT_EQ(fb.category, "live_tv");
  EXPECT_EQ(fb.support, "experimental");
  ASSERT_EQ(fb.network.size(), 2u);
  // The manifest names each host the module may contact and why, so it has to follow the code when
  // a new one is added.
  EXPECT_EQ(fb.network[0].host, "mafreebox.freebox.fr");
  EXPECT_EQ(fb.network[0].why, "association, chaînes, enregistrements et flux de la box");
  EXPECT_EQ(fb.network[1].host, "xmltvfr.fr, ou le guide que vous choisissez");
  EXPECT_EQ(fb.storage.back(), "le jeton d’accès à la box, chiffré");
  EXPECT_EQ(fb.processes, std::vector<std::string>{"ffmpeg"});
  EXPECT_FALSE(fb.core);
  EXPECT_TRUE(fb.settings.empty());
  EXPECT_EQ(tv.id, "livetv.iptv");
  EXPECT_EQ(tv.name, "Listes IPTV");
  EXPECT_THAT(tv.description, HasSubstr("sauf si vous l’ouvrez pour une liste."));
  ASSERT_EQ(tv.network.size(), 1u);
  EXPECT_EQ(tv.network[0].host, "les adresses de vos listes");
  EXPECT_EQ(tv.storage.size(), 2u);
  EXPECT_EQ(FreeboxModule(svc).Unavailable(), "");
}

TEST_F(ServiceTest, TheEncoderLeadsItsGroupAndDiesWithTheServer) {
  // Nothing is started. Only the fields of the command are checked, so FFmpeg need not be
  // installed for this test.
  Command cmd;
  cmd.path = "/usr/bin/ffmpeg";
  cmd.args = {"/usr/bin/ffmpeg", "-i", "http://example.org/live"};
  Service::SetProcAttr(cmd, true);
  // As the head of its own group, the encoder can be stopped together with any process it has
  // started. The second flag covers the case where the server ends without stopping it.
  EXPECT_TRUE(cmd.own_process_group);
  EXPECT_TRUE(cmd.kill_with_parent);
  EXPECT_EQ(cmd.path, "/usr/bin/ffmpeg");  // no confinement configured here: runs as it is
}

}  // namespace
}  // namespace quillmere::livetv
