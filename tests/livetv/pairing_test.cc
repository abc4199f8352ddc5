// The Freebox through the service, against a box on loopback: its status (absent, detected,
// pending, linked, denied) and the probe kept 30 s, pairing with the token kept sealed and
// the channels imported (bouquet, else playlist), refusals, time limits and cancelling, the
// settings of its source, unpairing, the TNT scope, logos, a key change and the one mapping
// of the box's errors.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <sstream>

#include "events/bus.h"
#include "livetv/fakebox.h"
#include "livetv/livetv.h"
#include "livetv/pages.h"
#include "livetv/sqlstore/sqlstore.h"
#include "platform/secretbox/secretbox.h"
#include "sqlitedb/sqlitedb.h"
#include "testing/migrated_db.h"
#include "testing/tempdir.h"

namespace quillmere::livetv {
namespace {

using ::testing::HasSubstr;

const std::string kPNG = std::string("\x89PNG\r\n\x1a\n", 8) + "logo";

class CountingHub final : public Hub {
 public:
  void SetMax(int n) override {
    std::lock_guard lock(mu);
    calls.push_back("max " + std::to_string(n));
  }
  Status OpenSpec(const Context&, const std::string&, const std::string& group, int max,
                  const StreamSpec& spec) override {
    std::lock_guard lock(mu);
    calls.push_back("open " + group + " " + std::to_string(max) + " " + spec.input_url);
    return Ok();
  }
  Result<storage::File> File(const std::string&, const std::string&) override { return Fail(kErrNotFound); }
  void StopWhere(const std::function<bool(std::string_view)>&) override {}
  void StopKey(const std::string&) override {}
  void StopAll() override {
    std::lock_guard lock(mu);
    calls.push_back("stop all");
  }
  int Active() override { return 1; }
  std::vector<std::string> Calls() {
    std::lock_guard lock(mu);
    return calls;
  }
  std::mutex mu;
  std::vector<std::string> calls;
};

// A bouquet of four numbers: 2 twice (the lower sub-number wins), 3 not multiposte, 27 and
// 28 around the TNT's last number; each channel with its service.
void ScriptLineup(FakeBox& box) {
  box.Edit([](FakeBox::Script& s) {
    auto stream = [](int service, std::string q) {
      return nlohmann::json{{"rtsp", "rtsp://mafreebox.freebox.fr/fbxtv_pub/stream?namespace=1&service=" +
                                         std::to_string(service) + "&flavour=" + q},
                            {"quality", q}};
    };
    s.bouquet = nlohmann::json::array({
        {{"number", 2}, {"sub_number", 1}, {"uuid", "u2b"}, {"pub_service", true}, {"available", true},
         {"streams", {stream(299, "hd")}}},
        {{"number", 2}, {"sub_number", 0}, {"uuid", "u2"}, {"pub_service", true}, {"available", true},
         {"streams", {stream(201, "sd"), stream(201, "hd")}}},
        {{"number", 3}, {"sub_number", 0}, {"uuid", "u3"}, {"pub_service", false}, {"available", true}},
        {{"number", 5}, {"sub_number", 0}, {"uuid", "u3"}, {"pub_service", true}, {"available", true}},
        {{"number", 27}, {"sub_number", 0}, {"uuid", "u27"}, {"pub_service", true}, {"available", true},
         {"streams", {stream(227, "hd")}}},
        {{"number", 28}, {"sub_number", 0}, {"uuid", "u28"}, {"pub_service", true}, {"available", true},
         {"streams", {stream(228, "hd")}}},
    });
    s.channels = {{"u2", {{"name", "France 2"}}},
                  {"u2b", {{"name", "France 2 bis"}}},
                  {"u3", {{"name", "France 3"}}},
                  {"u27", {{"name", "France 4"}}},
                  {"u28", {{"name", "Paris Première"}}}};
    s.logos["uuid-webtv-201"] = std::string("\x89PNG\r\n\x1a\n", 8) + "logo";
  });
}

class PairingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = testing::OpenMigrated(ctx_, tmp_.Join("quillmere.db"));
    store_ = sqlstore::New(*db_, box_);
    hub_ = std::make_shared<CountingHub>();
    bus_ = std::make_shared<events::Bus>();
  }
  std::shared_ptr<Service> Make(std::string host, Config extra = {}) {
    extra.store = store_;
    extra.box = box_;
    extra.hub = hub_;
    extra.events = bus_;
    extra.box_host = std::move(host);
    extra.server_name = "Salon";
    extra.app_version = "1.4.2";
    extra.log = logging::NewWith(logging::StreamSink(log_), "json", nullptr, nullptr);
    if (!extra.now) extra.now = [this] { return Now() + skew_.load(); };
    if (extra.poll_interval == Duration::zero()) extra.poll_interval = milliseconds(20);
    if (extra.pairing_timeout == Duration::zero()) extra.pairing_timeout = seconds(20);
    auto svc = std::make_shared<Service>(std::move(extra));
    svc->SetFreebox(true);
    return svc;
  }
  // Waits until the status leaves "pending".
  FreeboxStatus Settled(Service& svc) {
    for (int i = 0; i < 1000; i++) {
      FreeboxStatus st = svc.GetFreeboxStatus(ctx_, TestAdmin()).value();
      if (st.state != "pending") return st;
      std::this_thread::sleep_for(milliseconds(10));
    }
    ADD_FAILURE() << "the pairing did not end";
    return {};
  }
  std::string Log() const { return log_.str(); }
  std::string DatabaseBytes() {
    std::string all;
    for (const char* suffix : {"", "-wal", "-journal"}) {
      std::ifstream in(tmp_.Join(std::string("quillmere.db") + suffix), std::ios::binary);
      std::stringstream ss;
      ss << in.rdbuf();
      all += ss.str();
    }
    return all;
  }

  testing::TempDir tmp_;
  Context ctx_;
  std::unique_ptr<sqlitedb::DB> db_;
  std::shared_ptr<const secretbox::Box> box_ = secretbox::Box::New(std::vector<uint8_t>(32, 4)).value();
  std::shared_ptr<sqlstore::Store> store_;
  std::shared_ptr<CountingHub> hub_;
  std::shared_ptr<events::Bus> bus_;
  std::ostringstream log_;
  std::atomic<Duration> skew_{Duration::zero()};
};

TEST_F(PairingTest, StatusWithoutALink) {
  const std::string dead = "127.0.0.2:" + std::to_string(quillmere::testing::FreePort());
  FreeboxStatus absent = Make(dead)->GetFreeboxStatus(ctx_, TestAdmin()).value();
  EXPECT_EQ(absent.ToJSON(), (nlohmann::ordered_json{{"state", "absent"},
                                                      {"host", dead},
                                                      {"channels", 0},
                                                      {"channels_all", 0},
                                                      {"channels_tnt", 0},
                                                      {"scope", "all"},
                                                      {"epg", true},
                                                      {"pvr", false},
                                                      {"xmltv_url", ""},
                                                      {"max_streams", 2},
                                                      {"active_streams", 1}}));

  FakeBox box;
  auto svc = Make(box.Host());
  FreeboxStatus st = svc->GetFreeboxStatus(ctx_, TestAdmin()).value();
  EXPECT_EQ(st.state, "detected");
  EXPECT_EQ(st.model, "Freebox Server 7");
  // The probe is kept 30 s.
  EXPECT_TRUE(svc->GetFreeboxStatus(ctx_, TestAdmin()));
  EXPECT_EQ(box.Count("/api_version"), 1);
  skew_ = seconds(31);
  EXPECT_TRUE(svc->GetFreeboxStatus(ctx_, TestAdmin()));
  EXPECT_EQ(box.Count("/api_version"), 2);

  // The gates: administrators with the kind on.
  EXPECT_TRUE(Is(svc->GetFreeboxStatus(ctx_, TestViewer()).error(), kErrForbidden));
  svc->SetFreebox(false);
  EXPECT_TRUE(Is(svc->GetFreeboxStatus(ctx_, TestAdmin()).error(), kErrModuleDisabled));
  EXPECT_TRUE(Is(svc->StartPairing(ctx_, TestAdmin()).error(), kErrModuleDisabled));
}

TEST_F(PairingTest, PairingLinksTheBoxKeepsItsTokenSealedAndImportsItsChannels) {
  FakeBox box;
  ScriptLineup(box);
  auto svc = Make(box.Host());
  int changed = 0;
  svc->SetSourcesChanged([&](const Context&) { changed++; });
  events::Subscribed sub = bus_->Subscribe(0);

  const Time before = Now();
  FreeboxStatus pending = svc->StartPairing(ctx_, TestAdmin()).value();
  EXPECT_EQ(pending.state, "pending");
  ASSERT_TRUE(pending.pairing_expires_at);
  EXPECT_GE(*pending.pairing_expires_at, before + seconds(20));
  EXPECT_LE(*pending.pairing_expires_at, Now() + seconds(20));
  EXPECT_TRUE(pending.ToJSON().contains("pairing_expires_at"));
  EXPECT_EQ(box.Authorized()["device_name"], "Salon");
  EXPECT_EQ(box.Authorized()["app_version"], "1.4.2");
  EXPECT_EQ(box.Authorized()["app_name"], "Quillmere");
  EXPECT_TRUE(Is(svc->StartPairing(ctx_, TestAdmin()).error(), kErrFreeboxPairingPending));

  FreeboxStatus linked = Settled(*svc);
  ASSERT_EQ(linked.state, "linked") << Log();
  EXPECT_FALSE(linked.ToJSON().contains("pairing_expires_at"));
  EXPECT_EQ(linked.model, "Freebox Server 7");
  EXPECT_EQ(linked.host, box.Host());
  EXPECT_EQ(linked.channels_all, 3);
  EXPECT_EQ(linked.channels_tnt, 2);
  EXPECT_EQ(linked.not_multiposte, std::vector<std::string>{"France 3"});
  EXPECT_NE(linked.last_sync_at, Time{});
  EXPECT_THAT(Log(), HasSubstr("freebox paired"));
  EXPECT_EQ(changed, 1);
  EXPECT_TRUE(svc->Loaded());
  EXPECT_THAT(hub_->Calls(), ::testing::Contains("max 2"));

  // The token opens only with its associated data, and lies nowhere in the database file.
  auto [src, found] = store_->Freebox(ctx_).value();
  ASSERT_TRUE(found);
  EXPECT_EQ(src.box_uid, FakeBox::Script{}.uid);
  ASSERT_TRUE(src.app_token_sealed);
  const std::string token = FakeBox::Script{}.app_token;
  secretbox::Bytes opened = box_->Open(*src.app_token_sealed, secretbox::AD("tv_sources", "app_token", src.id)).value();
  EXPECT_EQ(std::string(opened.begin(), opened.end()), token);
  EXPECT_FALSE(box_->Open(*src.app_token_sealed, secretbox::AD("tv_sources", "app_token", id::New())));
  EXPECT_FALSE(box_->Open(*src.app_token_sealed, secretbox::AD("tv_sources", "url", src.id)));
  EXPECT_EQ(DatabaseBytes().find(token), std::string::npos);
  EXPECT_EQ(Log().find(token), std::string::npos);

  // The channels: the lowest sub-number, the best quality first, keyed by service.
  std::vector<Channel> channels = store_->Channels(ctx_).value();
  ASSERT_EQ(channels.size(), 3u);
  EXPECT_EQ(channels[0].number, 2);
  EXPECT_EQ(channels[0].name, "France 2");
  EXPECT_EQ(channels[0].service, "201");
  ASSERT_EQ(channels[0].variants.size(), 2u);
  EXPECT_EQ(channels[0].variants[0].quality, "hd");

  // The events: every status change, to administrators alone.
  int statuses = 0;
  while (std::optional<events::Event> ev = sub.sub->TryNext()) {
    if (ev->topic != "tv") continue;
    EXPECT_EQ(ev->type, "freebox.status");
    EXPECT_TRUE(ev->audience.admins);
    EXPECT_FALSE(ev->audience.everyone);
    statuses++;
  }
  EXPECT_GE(statuses, 3);  // pending, the import, the end of the pairing

  // A re-import keeps the identifiers of channels whose service stays, whatever their number.
  box.Edit([](FakeBox::Script& s) { s.bouquet[1]["number"] = 12; });
  ASSERT_TRUE(svc->RefreshChannels(ctx_, TestAdmin()));
  std::vector<Channel> again = store_->Channels(ctx_).value();
  auto twelve = std::find_if(again.begin(), again.end(), [](const Channel& c) { return c.number == 12; });
  ASSERT_NE(twelve, again.end());
  EXPECT_EQ(twelve->id, channels[0].id);

  // The box's logos: fetched once, a logo the box lacks asked once.
  for (int i = 0; i < 2; i++) {
    Logo logo = svc->ChannelLogo(ctx_, id::Encode("chn", twelve->id), TestViewer()).value();
    EXPECT_EQ(logo.body, kPNG);
    EXPECT_EQ(logo.content_type, "image/png");
    EXPECT_TRUE(Is(svc->ChannelLogo(ctx_, id::Encode("chn", again.back().id), TestViewer()).error(), kErrNotFound));
  }
  EXPECT_EQ(box.Count("/api/latest/tv/img/channels/logos68x60/uuid-webtv-201.png"), 1);
  EXPECT_EQ(box.Count("/api/latest/tv/img/channels/logos68x60/uuid-webtv-228.png"), 1);
}

TEST_F(PairingTest, TheMultipostePlaylistWhenTheBouquetFails) {
  FakeBox box;
  ScriptLineup(box);
  box.Edit([](FakeBox::Script& s) {
    s.bouquet_fails = true;
    s.playlist =
        "#EXTM3U\n#EXTINF:0,2 - France 2 (HD)\nrtsp://mafreebox.freebox.fr/fbxtv_pub/stream?service=201&flavour=sd\n"
        "#EXTINF:0,2 - France 2 (HD)\nrtsp://mafreebox.freebox.fr/fbxtv_pub/stream?service=201\n"
        "#EXTINF:0,4 - France 4\nrtsp://mafreebox.freebox.fr/fbxtv_pub/stream?service=204\n";
  });
  auto svc = Make(box.Host());
  ASSERT_TRUE(svc->StartPairing(ctx_, TestAdmin()));
  FreeboxStatus st = Settled(*svc);
  ASSERT_EQ(st.state, "linked");
  EXPECT_TRUE(st.not_multiposte.empty());
  EXPECT_EQ(st.channels_all, 2);
  EXPECT_THAT(Log(), HasSubstr("freebox bouquet unavailable, using the multiposte playlist"));
  std::vector<Channel> channels = store_->Channels(ctx_).value();
  ASSERT_EQ(channels.size(), 2u);
  // The address's flavour comes before the title's quality.
  ASSERT_EQ(channels[0].variants.size(), 2u);
  EXPECT_EQ(channels[0].variants[0].quality, "hd");
  EXPECT_EQ(channels[0].variants[1].quality, "sd");

  // Neither gives anything: the import fails with the box's mapped error, the channels stay.
  box.Edit([](FakeBox::Script& s) { s.playlist.clear(); });
  Result<FreeboxStatus> failed = svc->RefreshChannels(ctx_, TestAdmin());
  ASSERT_FALSE(failed);
  EXPECT_EQ(store_->Channels(ctx_).value().size(), 2u);
}

TEST_F(PairingTest, RefusedTimedOutStoppedAndCancelledPairings) {
  FakeBox box;
  // Refused on the box: "denied" until the next pairing.
  box.Edit([](FakeBox::Script& s) { s.statuses = {"pending", "denied"}; });
  auto svc = Make(box.Host(), Config{.pairing_timeout = milliseconds(400)});
  ASSERT_TRUE(svc->StartPairing(ctx_, TestAdmin()));
  EXPECT_EQ(Settled(*svc).state, "denied");
  EXPECT_EQ(svc->GetFreeboxStatus(ctx_, TestAdmin()).value().state, "denied");
  EXPECT_THAT(Log(), HasSubstr("freebox pairing refused"));

  // A box that lets the request time out: "detected" again.
  box.Edit([](FakeBox::Script& s) { s.statuses = {"pending", "timeout"}; });
  ASSERT_TRUE(svc->StartPairing(ctx_, TestAdmin()));
  EXPECT_EQ(Settled(*svc).state, "detected");

  // No decision within the pairing's time limit.
  box.Edit([](FakeBox::Script& s) { s.statuses = {"pending"}; });
  ASSERT_TRUE(svc->StartPairing(ctx_, TestAdmin()));
  EXPECT_EQ(Settled(*svc).state, "detected");
  EXPECT_THAT(Log(), HasSubstr("freebox pairing stopped"));

  // Cancelled while it polls: the answer no longer says pending.
  auto patient = Make(box.Host());
  ASSERT_TRUE(patient->StartPairing(ctx_, TestAdmin()));
  FreeboxStatus cancelled = patient->CancelPairing(ctx_, TestAdmin()).value();
  EXPECT_NE(cancelled.state, "pending");
  EXPECT_FALSE(cancelled.pairing_expires_at);
  EXPECT_FALSE(patient->Loaded());
  EXPECT_TRUE(patient->CancelPairing(ctx_, TestAdmin()));  // nothing to cancel

  // The box refuses new applications: the mapped error, and no pairing is left behind.
  box.Edit([](FakeBox::Script& s) { s.authorize_error = "new_apps_denied"; });
  Result<FreeboxStatus> refused = patient->StartPairing(ctx_, TestAdmin());
  ASSERT_FALSE(refused);
  EXPECT_TRUE(Is(refused.error(), kErrFreeboxAppsDenied));
  EXPECT_NE(patient->GetFreeboxStatus(ctx_, TestAdmin()).value().state, "pending");
  // Nothing answers at all.
  auto nobody = Make("127.0.0.2:" + std::to_string(quillmere::testing::FreePort()));
  EXPECT_TRUE(Is(nobody->StartPairing(ctx_, TestAdmin()).error(), kErrFreeboxUnreachable));
  EXPECT_TRUE(store_->Sources(ctx_).value().empty());
}

// A linked box as pairing leaves it, without going through the box.
Source LinkedBox(sqlstore::Store& store, const secretbox::Box& box, const std::string& host, const std::string& token) {
  Source s{.id = id::New(), .kind = "freebox", .host = host, .model = "Freebox Server 7", .state = "linked",
           .created_at = FromUnixMilli(1), .updated_at = FromUnixMilli(1)};
  s.app_token_sealed = box.Seal(secretbox::AsBytes(token), secretbox::AD("tv_sources", "app_token", s.id)).value();
  EXPECT_TRUE(store.SaveSource(Context(), s));
  return s;
}

TEST_F(PairingTest, SettingsAreCheckedAndSaved) {
  FakeBox box;
  Pages guides;
  guides.Serve("/tv.xml", R"(<tv><channel id="f2"><display-name>France 2</display-name></channel></tv>)");
  auto svc = Make(box.Host(), Config{.guide_client = PublicHTTPClient(true)});
  EXPECT_TRUE(Is(svc->UpdateFreebox(ctx_, TestAdmin(), FreeboxUpdate{.scope = "all"}).error(), kErrFreeboxNotPaired));
  Source src = LinkedBox(*store_, *box_, box.Host(), FakeBox::Script{}.app_token);

  struct Case {
    FreeboxUpdate in;
    std::string field, hint;
  } cases[] = {
      {{.scope = "TNT", .max_streams = 0}, "scope", "all ou tnt"},
      {{.epg = false, .max_streams = 0}, "max_streams", "entre 1 et 4"},
      {{.max_streams = 5}, "max_streams", "entre 1 et 4"},
      {{.pvr = true, .xmltv_url = "ftp://guide.example/tv.xml"}, "xmltv_url", "adresse http(s) d'un guide XMLTV"},
      {{.xmltv_url = "https://moi:secret@guide.example/tv.xml"}, "xmltv_url", "adresse http(s) d'un guide XMLTV"},
  };
  for (const Case& c : cases) {
    Result<FreeboxStatus> r = svc->UpdateFreebox(ctx_, TestAdmin(), c.in);
    ASSERT_FALSE(r) << c.field;
    EXPECT_TRUE(Is(r.error(), kErrValidationFailed));
    EXPECT_EQ(FieldsOf(r.error()), (std::map<std::string, std::string>{{c.field, c.hint}}));
    Source stored = store_->Freebox(ctx_).value().first;
    EXPECT_EQ(stored.updated_at, src.updated_at);
    EXPECT_TRUE(stored.epg);
    EXPECT_FALSE(stored.pvr);
  }

  // A new guide address with the guide on: refreshed in the background.
  FreeboxStatus st = svc->UpdateFreebox(ctx_, TestAdmin(),
                                        FreeboxUpdate{.scope = "tnt", .pvr = true, .xmltv_url = " " + guides.URL("/tv.xml") + " ",
                                                      .max_streams = 4})
                         .value();
  EXPECT_EQ(st.scope, "tnt");
  EXPECT_TRUE(st.pvr);
  EXPECT_EQ(st.max_streams, 4);
  EXPECT_EQ(st.xmltv_url, guides.URL("/tv.xml"));
  EXPECT_THAT(hub_->Calls(), ::testing::Contains("max 4"));
  for (int i = 0; i < 500 && store_->Freebox(ctx_).value().first.last_guide_at == Time{}; i++)
    std::this_thread::sleep_for(milliseconds(10));
  EXPECT_NE(store_->Freebox(ctx_).value().first.last_guide_at, Time{});
  EXPECT_EQ(guides.Fetches("/tv.xml"), 1);
  // The same address again, or spaces that clear it: no refresh.
  ASSERT_TRUE(svc->UpdateFreebox(ctx_, TestAdmin(), FreeboxUpdate{.xmltv_url = guides.URL("/tv.xml")}));
  st = svc->UpdateFreebox(ctx_, TestAdmin(), FreeboxUpdate{.xmltv_url = "   "}).value();
  EXPECT_EQ(st.xmltv_url, "");
  std::this_thread::sleep_for(milliseconds(100));
  EXPECT_EQ(guides.Fetches("/tv.xml"), 1);
}

TEST_F(PairingTest, TheTNTScopeAndUnpairing) {
  FakeBox box;
  ScriptLineup(box);
  Source src = LinkedBox(*store_, *box_, box.Host(), FakeBox::Script{}.app_token);
  src.scope = "tnt";
  ASSERT_TRUE(store_->SaveSource(ctx_, src));
  auto svc = Make(box.Host());
  ASSERT_TRUE(svc->Load(ctx_));
  ASSERT_TRUE(svc->ImportChannels(ctx_));
  std::vector<Channel> channels = store_->Channels(ctx_).value();
  ASSERT_EQ(channels.size(), 3u);
  const Channel& c27 = channels[1];
  const Channel& c28 = channels[2];
  ASSERT_EQ(c27.number, 27);
  ASSERT_EQ(c28.number, 28);
  const Time now = Now();
  ASSERT_TRUE(store_->ReplaceGuide(ctx_, src.id,
                                   {Programme{.id = id::New(), .channel_id = c27.id, .start = now, .end = now + hours(1),
                                              .title = "Vingt-sept"},
                                    Programme{.id = id::New(), .channel_id = c28.id, .start = now, .end = now + hours(1),
                                              .title = "Vingt-huit"}}));

  FreeboxStatus st = svc->GetFreeboxStatus(ctx_, TestAdmin()).value();
  EXPECT_EQ(st.channels, 2);
  EXPECT_EQ(st.channels_all, 3);
  std::vector<ChannelView> views = svc->Channels(ctx_, TestViewer()).value();
  ASSERT_EQ(views.size(), 2u);
  EXPECT_EQ(views[1].number, 27);
  EXPECT_EQ(views[1].category, "tnt");
  EXPECT_EQ(views[1].source, "freebox");
  EXPECT_EQ(views[1].logo, "/api/v1/tv/channels/" + id::Encode("chn", c27.id) + "/logo");
  std::vector<ProgrammeView> guide = svc->Guide(ctx_, now - hours(1), now + hours(2), TestViewer()).value();
  ASSERT_EQ(guide.size(), 1u);
  EXPECT_EQ(guide[0].title, "Vingt-sept");
  EXPECT_TRUE(svc->Watch(ctx_, id::Encode("chn", c27.id), TestViewer()));
  EXPECT_TRUE(Is(svc->Watch(ctx_, id::Encode("chn", c28.id), TestViewer()).error(), kErrNotFound));
  EXPECT_THAT(hub_->Calls(), ::testing::Contains(
                                 "open freebox -1 rtsp://mafreebox.freebox.fr/fbxtv_pub/stream?namespace=1&service=227&flavour=hd"));

  // Unpairing stops every stream, logs out and deletes the source with its channels and guide.
  ASSERT_TRUE(svc->Unpair(ctx_, TestAdmin()));
  EXPECT_THAT(hub_->Calls(), ::testing::Contains("stop all"));
  EXPECT_TRUE(store_->Sources(ctx_).value().empty());
  EXPECT_TRUE(store_->Channels(ctx_).value().empty());
  EXPECT_TRUE(store_->Programmes(ctx_, now - hours(1), now + hours(2)).value().empty());
  EXPECT_FALSE(svc->Loaded());
  EXPECT_TRUE(svc->Unpair(ctx_, TestAdmin()));
  EXPECT_EQ(svc->GetFreeboxStatus(ctx_, TestAdmin()).value().state, "detected");
}

TEST_F(PairingTest, UnpairingLogsOutOfAnOpenSession) {
  FakeBox box;
  box.Edit([](FakeBox::Script& s) { s.recordings = nlohmann::json::array(); });
  LinkedBox(*store_, *box_, box.Host(), FakeBox::Script{}.app_token);
  std::shared_ptr<freebox::Client> made;
  auto svc = Make(box.Host(), Config{.new_client = [&](const std::string& host) -> Result<std::shared_ptr<freebox::Client>> {
    made = TRY(freebox::Client::New({.host = host, .app_id = std::string(freebox::kAppID)}));
    return made;
  }});
  ASSERT_TRUE(svc->Load(ctx_));
  ASSERT_TRUE(made->FinishedRecordings(ctx_));  // a session is open
  ASSERT_TRUE(svc->Unpair(ctx_, TestAdmin()));
  EXPECT_EQ(box.Count("/api/v8/login/logout/"), 1);
}

TEST_F(PairingTest, AKeyChangeShowsTheBoxDenied) {
  FakeBox box;
  auto other = secretbox::Box::New(std::vector<uint8_t>(32, 9)).value();
  LinkedBox(*store_, *other, box.Host(), "token");
  auto svc = Make(box.Host());
  auto [rctx, cancel] = WithCancel(ctx_);
  std::thread run([&, rctx = rctx] { EXPECT_TRUE(svc->Run(rctx)); });
  for (int i = 0; i < 500 && Log().find("freebox not loaded") == std::string::npos; i++)
    std::this_thread::sleep_for(milliseconds(10));
  cancel();
  run.join();
  EXPECT_THAT(Log(), HasSubstr("freebox not loaded"));
  Source src = store_->Freebox(ctx_).value().first;
  EXPECT_EQ(src.state, "denied");
  FreeboxStatus st = svc->GetFreeboxStatus(ctx_, TestAdmin()).value();
  EXPECT_EQ(st.state, "denied");
  EXPECT_EQ(st.last_error, kErrFreeboxTokenUnreadable.Message());
}

TEST_F(PairingTest, TheChannelJobImportsTheLinkedBox) {
  FakeBox box;
  ScriptLineup(box);
  LinkedBox(*store_, *box_, box.Host(), FakeBox::Script{}.app_token);
  auto svc = Make(box.Host());
  ASSERT_TRUE(svc->Load(ctx_));
  std::vector<jobs::HandlerSpec> handlers = svc->JobHandlers();
  EXPECT_TRUE(handlers[0].handler(ctx_, jobs::Lease{}, jobs::Progress{}));
  EXPECT_EQ(store_->Channels(ctx_).value().size(), 3u);
  // A box that stops answering: the failure is written on the source and published.
  box.Edit([](FakeBox::Script& s) {
    s.bouquet_fails = true;
    s.playlist.clear();
  });
  EXPECT_FALSE(handlers[0].handler(ctx_, jobs::Lease{}, jobs::Progress{}));
  EXPECT_EQ(store_->Freebox(ctx_).value().first.last_error, "échec de la mise à jour");
  EXPECT_EQ(store_->Channels(ctx_).value().size(), 3u);
}

TEST(BoxErrTest, EveryErrorOfTheClient) {
  struct Case {
    Error in;
    Error base;
    std::string message;
    int64_t retry;
  } cases[] = {
      {Error::Make(freebox::UnreachableError("dial")), kErrFreeboxUnreachable,
       "la Freebox ne répond pas sur le réseau du serveur", 10},
      {freebox::kErrUnexpectedRedirect, kErrFreeboxUnreachable, "la Freebox ne répond pas sur le réseau du serveur", 10},
      {Errorf("wrapped: %w", kDeadlineExceeded), kErrFreeboxUnreachable,
       "la Freebox ne répond pas sur le réseau du serveur", 10},
      {freebox::NewAPIError("insufficient_rights", ""), kErrFreeboxInsufficientRights,
       kErrFreeboxInsufficientRights.Message(), 0},
      {freebox::NewAPIError("new_apps_denied", ""), kErrFreeboxAppsDenied, kErrFreeboxAppsDenied.Message(), 0},
      {freebox::NewAPIError("apps_denied", ""), kErrFreeboxAppsDenied, kErrFreeboxAppsDenied.Message(), 0},
      {freebox::NewAPIError("invalid_token", ""), kErrFreeboxPairingDenied,
       "l'accès de Quillmere a été révoqué sur la Freebox ; associez de nouveau le serveur", 0},
      {freebox::NewAPIError("pending_token", ""), kErrFreeboxPairingDenied,
       "l'accès de Quillmere a été révoqué sur la Freebox ; associez de nouveau le serveur", 0},
      {freebox::NewAPIError("denied_from_external_ip", ""), kErrFreeboxUnreachable,
       "la Freebox refuse Quillmere depuis l'extérieur ; le serveur doit être sur le réseau de la box", 10},
      {freebox::NewAPIError("ratelimited", ""), kErrFreeboxUnreachable,
       "la Freebox limite les requêtes ; réessayez dans un moment", 30},
      {Errorf("x: %w", freebox::kErrNotPaired), kErrFreeboxNotPaired, kErrFreeboxNotPaired.Message(), 0},
      {freebox::NewAPIError("internal_error", "boom"), kErrFreeboxUnreachable,
       "la Freebox a répondu une erreur (internal_error)", 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in.Message());
    Error out = BoxErr(c.in);
    EXPECT_TRUE(Is(out, c.base));
    EXPECT_EQ(MessageOf(out), c.message);
    const CodedError* coded = As<CodedError>(out);
    ASSERT_NE(coded, nullptr);
    EXPECT_EQ(coded->RetryAfterSeconds(), c.retry);
  }
  EXPECT_FALSE(BoxErr(Error()));
  const Error plain = Error::New("freebox: something else");
  EXPECT_TRUE(BoxErr(plain).SameAs(plain));
  EXPECT_TRUE(BoxErr(kCanceled).SameAs(kCanceled));
}

}  // namespace
}  // namespace quillmere::livetv
