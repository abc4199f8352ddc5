// TV sources from modules and recordings, on a fake module program that answers from a
// table: the one source of a module and its channels (ranked variants, skipped channels,
// numbers, logos, the 5,000 cap, the guide), enabling, disabling and purging (a source per
// module, also when two enablings race), watching under the module's local-network
// setting, the list of recordings with ids of the server's own and the relay of their
// bytes with their refusals; the box's recordings beside them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <sstream>
#include <thread>

#include "base/format.h"
#include "base/strings.h"
#include "livetv/fakebox.h"
#include "livetv/livetv.h"
#include "livetv/pages.h"
#include "livetv/sqlstore/sqlstore.h"
#include "modules/external/module.h"
#include "modules/protocol/protocol.h"
#include "platform/secretbox/secretbox.h"
#include "sqlitedb/sqlitedb.h"
#include "testing/migrated_db.h"
#include "testing/shell.h"
#include "testing/tempdir.h"

namespace quillmere::livetv {
namespace {

using ::testing::HasSubstr;

// A module program whose calls answer from a table of methods (a missing method fails).
class FakeProgram final : public modules::external::Program {
 public:
  // The default name has spaces around it and an accent, so that a source named "Démo TV" shows
  // that the service trims the name and keeps the accent.
  explicit FakeProgram(std::string id = "tv.demo", std::string name = " Démo TV ") : id_(std::move(id)), name_(std::move(name)) {}
  // The call is recorded before the table is looked up, so a refused call shows in calls too, as
  // the method, a space and the params dumped as JSON. On a refusal the answer is left untouched.
  Status Call(const Context&, std::string_view method, const nlohmann::json& params,
              protocol::Answer* answer) override {
    // Enabling a module starts an import in the background, so calls can come from another thread
    // while the test changes the table.
    std::lock_guard lock(mu_);
    calls.push_back(std::string(method) + " " + params.dump());
    auto it = answers.find(std::string(method));
    if (it == answers.end()) return Fail(Error::New("the module refused"));
    // A caller that wants no result may pass a null answer; the call then only counts as accepted.
    if (answer) {
      answer->result = it->second;
      answer->has_result = true;
    }
    return Ok();
  }
  Status Check(const Context&) override { return Ok(); }
  void Close() override { closed++; }
  // Only the flag is kept. What becomes of the values, such as local_network, is checked on the
  // source in the store instead.
  void Configure(const Context&, bool enabled, const modules::Values&) override {
    std::lock_guard lock(mu_);
    configured.push_back(enabled);
  }
  modules::Manifest Manifest() const override { return modules::Manifest{.id = id_, .name = name_}; }
  Status Purge(const Context&) override {
    purged++;
    return Ok();
  }
  std::string Unavailable() const override { return ""; }
  std::vector<modules::Notice> Notices() const override { return {}; }

  // Replaces the answer for the calls that follow, so a test can change what the module says
  // between two imports or two openings.
  void Answer(const std::string& method, nlohmann::json result) {
    std::lock_guard lock(mu_);
    answers[method] = std::move(result);
  }
  // Dropping the method from the table is enough: Call fails for each method it does not find.
  void Refuse(const std::string& method) {
    std::lock_guard lock(mu_);
    answers.erase(method);
  }

  // Guards answers, calls and configured. The two counters are atomic and are changed without it.
  std::mutex mu_;
  std::map<std::string, nlohmann::json> answers;
  std::vector<std::string> calls;
  std::vector<bool> configured;
  std::atomic<int> closed{0}, purged{0};

 private:
  std::string id_, name_;
};

// A hub that runs no stream: it writes down what the service asks of it. The groups said to be
// running are the ones a test puts in groups.
class RecordingHub final : public Hub {
 public:
  void SetMax(int) override {}
  Status OpenSpec(const Context&, const std::string& key, const std::string& group, int,
                  const StreamSpec& spec) override {
    std::lock_guard lock(mu);
    // One line per opening: key, group and input address, with " local" at the end only if the
    // spec allows local addresses. The tests compare the whole line.
    opened.push_back(key + " " + group + " " + spec.input_url + (spec.allow_local ? " local" : ""));
    return Ok();
  }
  Result<storage::File> File(const std::string&, const std::string&) override { return Fail(kErrNotFound); }
  void StopWhere(const std::function<bool(std::string_view)>& pred) override {
    std::lock_guard lock(mu);
    // A stopped group stays in groups, so a second stop with the same predicate would record it
    // again.
    for (const std::string& g : groups)
      if (pred(g)) stopped.push_back(g);
  }
  void StopKey(const std::string&) override {}
  void StopAll() override {}
  int Active() override { return 0; }
  std::mutex mu;
  std::vector<std::string> groups, opened, stopped;
};

// Builds one channel as the module would send it. The name and url given here win over the same
// keys in more, and the default is an empty object rather than null.
nlohmann::json Entry(std::string name, std::string url, nlohmann::json more = nlohmann::json::object()) {
  more["name"] = std::move(name);
  more["url"] = std::move(url);
  return more;
}

class SourcesTest : public ::testing::Test {
 protected:
  // The order follows the dependencies: the store needs the open database, the service needs the
  // store and the hub, and the wrapped module needs both the program and the service.
  void SetUp() override {
    db_ = testing::OpenMigrated(ctx_, tmp_.Join("quillmere.db"));
    store_ = sqlstore::New(*db_, box_);
    hub_ = std::make_shared<RecordingHub>();
    // The log goes as JSON into log_, which lets tests look for a field such as "skipped":2 in its
    // text.
    svc_ = std::make_shared<Service>(Config{.store = store_,
                                            .box = box_,
                                            .hub = hub_,
                                            .log = logging::NewWith(logging::StreamSink(log_), "json", nullptr, nullptr)});
    program_ = std::make_shared<FakeProgram>();
    // The last argument gives the module the role of recordings; the test of a module without that
    // role passes false.
    module_ = std::make_shared<SourceModule>(program_, svc_, true);
  }
  // The module's sources in the store.
  std::vector<Source> ModuleSources() {
    std::vector<Source> out;
    // The list is held in a named local, since a loop straight over value() of a temporary result
    // could run on a list already destroyed. ChannelsOf does the same.
    const std::vector<Source> all = store_->Sources(ctx_).value();
    for (const Source& s : all)
      if (ModuleIDOf(s) == "tv.demo") out.push_back(s);
    return out;
  }
  // Waits for the background import of an enabling: the source synced (or failed).
  Source Imported() {
    // Up to 3,000 turns of 10 ms, so about 30 seconds. Zero or two sources of the module count as
    // not ready. A source that has synced once satisfies this at once, so it cannot be used to
    // wait for a second import.
    for (int i = 0; i < 3000; i++) {
      std::vector<Source> s = ModuleSources();
      if (s.size() == 1 && (s[0].last_sync_at != Time{} || !s[0].last_error.empty())) return s[0];
      std::this_thread::sleep_for(milliseconds(10));
    }
    // ADD_FAILURE records the failure and goes on, as a fatal assertion cannot be used in a
    // function that returns a value; the caller then gets an empty source.
    ADD_FAILURE() << "no import";
    return {};
  }
  std::vector<Channel> ChannelsOf(const id::ID& source) {
    std::vector<Channel> out;
    const std::vector<Channel> all = store_->Channels(ctx_).value();
    for (const Channel& c : all)
      if (c.source_id == source) out.push_back(c);
    return out;
  }
  std::string Log() const { return log_.str(); }

  // Members are destroyed in reverse order, so the fixture lets go of the module, the service and
  // the database before the directory that holds the database file.
  testing::TempDir tmp_;
  Context ctx_;
  std::unique_ptr<sqlitedb::DB> db_;
  // One box serves the store, the service and the tests: a token that a test seals with it can be
  // opened by the service.
  std::shared_ptr<const secretbox::Box> box_ = secretbox::Box::New(std::vector<uint8_t>(32, 6)).value();
  std::shared_ptr<sqlstore::Store> store_;
  std::shared_ptr<RecordingHub> hub_;
  std::ostringstream log_;
  std::shared_ptr<Service> svc_;
  std::shared_ptr<FakeProgram> program_;
  std::shared_ptr<SourceModule> module_;
};

TEST_F(SourcesTest, EnablingMakesOneSourceAndImportsItsChannels) {
  Pages guide;
  guide.Serve("/tv.xml", "<tv><channel id=\"ranked.fr\"><display-name>Ranked</display-name></channel></tv>");
  // Five entries, three taken. The blank name and the ftp address are skipped, which gives the
  // "skipped":2 of the log. Ranked, Zéro and Trop are then at positions 1, 2 and 3, although Zéro
  // is fourth in the list.
  program_->Answer(
      "tv.channels",
      {{"guide_url", guide.URL("/tv.xml")},
       {"channels",
        {Entry("Ranked", "http://s.example/plain.ts",
                 {{"number", 3},
                  {"guide_id", " ranked.fr "},
                  {"group", "Info"},
                  {"logo", "https://img.example/r.png"},
                  {"variants",
                   {{{"quality", "HD"}, {"url", "http://s.example/hd.ts"}},
                    {{"quality", "hd"}, {"url", "http://s.example/hd2.ts"}},
                    {{"quality", " uhd "}, {"url", "http://s.example/uhd.ts"}},
                    {{"quality", "4k"}, {"url", "http://s.example/4k.ts"}},
                    {{"quality", "sd"}, {"url", "ftp://s.example/sd.ts"}}}}}),
         Entry("   ", "http://s.example/blank.ts"), Entry("Ftp", "ftp://s.example/x.ts"),
         Entry("Zéro", "http://s.example/0.ts", {{"number", 0}, {"logo", "ftp://img.example/z.png"}}),
         Entry("Trop", "rtsp://cam.example/live", {{"number", 100000}})}}});
  // Returns without waiting for the channels, hence the polling in Imported.
  module_->Configure(ctx_, true, {{"local_network", true}});
  Source src = Imported();
  EXPECT_EQ(src.kind, "m3u");
  // This address is what ties a source to its module; a source saved by hand with the same kind
  // and address counts as the module's too.
  EXPECT_EQ(src.url, "module:tv.demo");
  EXPECT_EQ(src.name, "Démo TV");
  EXPECT_EQ(src.state, "active");
  EXPECT_TRUE(src.allow_local);
  EXPECT_EQ(src.max_streams, 0);
  EXPECT_TRUE(src.last_error.empty());
  EXPECT_EQ(src.xmltv_url, guide.URL("/tv.xml"));
  // Its guide is imported after the channels.
  for (int i = 0; i < 500 && store_->GetSource(ctx_, src.id).value().first.last_guide_at == Time{}; i++)
    std::this_thread::sleep_for(milliseconds(10));
  // The wait above gives up silently after 500 turns of 10 ms, about 5 seconds. The count also
  // shows that the guide is not fetched twice.
  EXPECT_EQ(guide.Fetches("/tv.xml"), 1);
  // The address is kept sealed; the clear column shows "…".
  EXPECT_EQ(sqlitedb::QueryOne<std::string>(ctx_, db_->Reader(), "SELECT url FROM tv_sources", {},
                                            [](sqlitedb::Rows& r, std::string& v) { return r.Scan(v); })
                .value(),
            "…");
  EXPECT_EQ(program_->calls.front(), "tv.channels {}");

  std::vector<Channel> cs = ChannelsOf(src.id);
  ASSERT_EQ(cs.size(), 3u);
  std::map<std::string, Channel> by_name;
  for (const Channel& c : cs) by_name[c.name] = c;
  // The reference stays valid while by_name is used below, as inserting into a std::map moves no
  // element. A missing channel would be inserted empty by the brackets and fail on its values
  // rather than crash.
  const Channel& ranked = by_name["Ranked"];
  EXPECT_EQ(ranked.number, 3);
  // Five variants become two, best quality first. " uhd " is trimmed, the first hd wins over the
  // second, 4k adds no third entry beside uhd, and the ftp address is dropped. The channel's own
  // plain.ts is not used when it has usable variants.
  EXPECT_EQ(ranked.variants, (std::vector<Variant>{{"uhd", "http://s.example/uhd.ts"}, {"hd", "http://s.example/hd.ts"}}));
  EXPECT_EQ(ranked.guide_id, "ranked.fr");
  EXPECT_EQ(ranked.group, "Info");
  EXPECT_EQ(ranked.logo, "https://img.example/r.png");
  // Number 0 or 100,000 takes the position among the channels taken; a logo that is not
  // http(s) is dropped.
  EXPECT_EQ(by_name["Zéro"].number, 2);
  EXPECT_EQ(by_name["Zéro"].logo, "");
  EXPECT_EQ(by_name["Trop"].number, 3);
  // A channel without variants gets a single one named "auto" with its own address; rtsp is
  // accepted where ftp is not.
  EXPECT_EQ(by_name["Trop"].variants, (std::vector<Variant>{{"auto", "rtsp://cam.example/live"}}));
  EXPECT_THAT(Log(), HasSubstr(R"("skipped":2)"));

  // Listed while the IPTV kind is off; the playlist routes neither list nor accept it.
  EXPECT_FALSE(svc_->KindOn("m3u"));
  EXPECT_EQ(svc_->Channels(ctx_, TestViewer()).value().size(), 3u);
  // The kind is turned on first, so that the not-found answers below come from the source being a
  // module's and not from the kind being off.
  svc_->SetIPTV(true);
  EXPECT_TRUE(svc_->Playlists(ctx_, TestAdmin()).value().empty());
  // The id is well formed and its source exists, yet each playlist route must answer as if there
  // were none.
  const std::string public_id = id::Encode("tvs", src.id);
  EXPECT_TRUE(Is(svc_->UpdatePlaylist(ctx_, TestAdmin(), public_id, PlaylistInput{.name = "X"}).error(), kErrNotFound));
  EXPECT_TRUE(Is(svc_->RefreshPlaylist(ctx_, TestAdmin(), public_id).error(), kErrNotFound));
  EXPECT_TRUE(Is(svc_->DeletePlaylist(ctx_, TestAdmin(), public_id).error(), kErrNotFound));
}

TEST_F(SourcesTest, FiveThousandChannelsAtMost) {
  nlohmann::json channels = nlohmann::json::array();
  for (int i = 1; i <= 5000; i++) channels.push_back(Entry(Sprintf("C%d", i), Sprintf("http://s.example/%d.ts", i)));
  // The list now has 5,001 entries but 5,000 valid ones, which is exactly the cap, so the import
  // succeeds.
  channels.push_back(Entry("", "http://s.example/skipped.ts"));  // invalid ones beyond do not count
  program_->Answer("tv.channels", {{"channels", channels}});
  module_->Configure(ctx_, true, {});
  Source src = Imported();
  ASSERT_TRUE(src.last_error.empty()) << src.last_error;
  EXPECT_EQ(ChannelsOf(src.id).size(), 5000u);

  // With C5001 there are 5,001 valid channels. The import is refused as a whole instead of being
  // cut at 5,000, and the channels of the import before it stay.
  channels.push_back(Entry("C5001", "http://s.example/5001.ts"));
  program_->Answer("tv.channels", {{"channels", channels}});
  // Called directly, the import is over when it returns, so the error can be read from the store
  // without waiting.
  EXPECT_FALSE(svc_->ImportPlaylist(ctx_, src.id));
  Source after = store_->GetSource(ctx_, src.id).value().first;
  EXPECT_EQ(after.last_error, "le module donne trop de chaînes");
  EXPECT_EQ(ChannelsOf(src.id).size(), 5000u);

  // A module that fails its call, or is no longer bound.
  program_->Refuse("tv.channels");
  EXPECT_FALSE(svc_->ImportPlaylist(ctx_, src.id));
  EXPECT_EQ(store_->GetSource(ctx_, src.id).value().first.last_error, "le module de cette source ne répond pas");
  // An answer of the wrong shape, a number where the list should be, gives the same message as a
  // failed call.
  program_->Answer("tv.channels", {{"channels", 7}});
  EXPECT_FALSE(svc_->ImportPlaylist(ctx_, src.id));
  EXPECT_EQ(store_->GetSource(ctx_, src.id).value().first.last_error, "le module de cette source ne répond pas");
  // Once disabled the module is no longer bound, and the message differs from that of a module
  // that is bound but fails.
  module_->Configure(ctx_, false, {});
  EXPECT_FALSE(svc_->ImportPlaylist(ctx_, src.id));
  EXPECT_EQ(store_->GetSource(ctx_, src.id).value().first.last_error, "le module de cette source n'est pas actif");
}

TEST_F(SourcesTest, DisablingHidesEnablingKeepsThePurgeErases) {
  program_->Answer("tv.channels", {{"channels", {Entry("Une", "http://8.8.8.8/1.ts")}}});
  module_->Configure(ctx_, true, {});
  Source src = Imported();
  ASSERT_EQ(svc_->Channels(ctx_, TestViewer()).value().size(), 1u);
  const Time now = Now();
  const Channel c = ChannelsOf(src.id)[0];
  // The module gives no guide address here, so one programme is put straight into the store for
  // the purge to erase. It runs from now to one hour later, inside the window queried after the
  // purge.
  ASSERT_TRUE(store_->ReplaceGuide(ctx_, src.id,
                                   {Programme{.id = id::New(), .channel_id = c.id, .start = now, .end = now + hours(1),
                                              .title = "Une émission"}}));

  // Off: hidden, its streams stopped, its source and channels kept.
  hub_->groups = {StreamGroup(src.id), "src:other", "freebox"};
  module_->Configure(ctx_, false, {});
  EXPECT_TRUE(Is(svc_->Channels(ctx_, TestViewer()).error(), kErrModuleDisabled));
  EXPECT_EQ(hub_->stopped, std::vector<std::string>{StreamGroup(src.id)});
  // With no kind on and no module bound, the list was an error; with the IPTV kind on it is an
  // empty success. The stored channel is hidden in both cases.
  svc_->SetIPTV(true);
  EXPECT_TRUE(svc_->Channels(ctx_, TestViewer()).value().empty());
  EXPECT_EQ(ChannelsOf(src.id).size(), 1u);

  // On again: the same source, imported anew (its import ended before the purge below).
  std::this_thread::sleep_for(milliseconds(2));
  module_->Configure(ctx_, true, {});
  bool reimported = false;
  // Imported would return at once here, since the source kept its first sync time, so the loop
  // compares the times instead.
  for (int i = 0; i < 3000 && !reimported; i++) {
    std::vector<Source> s = ModuleSources();
    reimported = s.size() == 1 && s[0].last_sync_at > src.last_sync_at;
    if (!reimported) std::this_thread::sleep_for(milliseconds(10));
  }
  ASSERT_TRUE(reimported);
  EXPECT_EQ(Imported().id, src.id);
  EXPECT_EQ(svc_->Channels(ctx_, TestViewer()).value().size(), 1u);

  // The purge erases source, channels and guide; the next enabling makes a new source.
  ASSERT_TRUE(module_->Purge(ctx_));
  EXPECT_EQ(program_->purged.load(), 1);
  EXPECT_TRUE(ModuleSources().empty());
  EXPECT_TRUE(ChannelsOf(src.id).empty());
  EXPECT_TRUE(store_->Programmes(ctx_, now - hours(1), now + hours(2)).value().empty());
  module_->Configure(ctx_, true, {});
  // A different id proves that the old source was not brought back.
  EXPECT_NE(Imported().id, src.id);

  // Closing unbinds.
  module_->Close();
  EXPECT_EQ(program_->closed.load(), 1);
  EXPECT_FALSE(svc_->AnyModule());
}

TEST_F(SourcesTest, OneSourceAModuleWhateverRacesAndAPurgeTakesThemAll) {
  program_->Answer("tv.channels", {{"channels", {Entry("Une", "http://8.8.8.8/1.ts")}}});
  // Four threads enable at once in each of five rounds. In the first round no source exists yet,
  // so the threads compete to make it; the later rounds check that an existing one is reused.
  for (int round = 0; round < 5; round++) {
    std::vector<std::thread> enabling;
    for (int i = 0; i < 4; i++) enabling.emplace_back([&] { module_->Configure(ctx_, true, {}); });
    for (std::thread& t : enabling) t.join();
    EXPECT_EQ(ModuleSources().size(), 1u) << round;
  }
  // A database an earlier server left with two sources of the module loses both.
  Source extra{.id = id::New(), .kind = "m3u", .name = "Double", .url = "module:tv.demo", .state = "active",
               .max_streams = 0, .created_at = Now(), .updated_at = Now()};
  ASSERT_TRUE(store_->SaveSource(ctx_, extra));
  ASSERT_EQ(ModuleSources().size(), 2u);
  ASSERT_TRUE(module_->Purge(ctx_));
  EXPECT_TRUE(ModuleSources().empty());
}

TEST_F(SourcesTest, WatchingFollowsTheModulesLocalNetworkSetting) {
  Pages stream;
  stream.Serve("/live.ts", "ts");
  program_->Answer("tv.channels", {{"channels", {Entry("Locale", stream.URL("/live.ts"))}}});
  // Only a JSON true turns the setting on; the text "yes" is taken as off and not as an error.
  module_->Configure(ctx_, true, {{"local_network", "yes"}});  // not a bool: off
  Source src = Imported();
  EXPECT_FALSE(src.allow_local);
  // This channel id is used again after the second enabling, so importing the same channel again
  // must not change it.
  const std::string id = svc_->Channels(ctx_, TestViewer()).value().at(0).id;
  Result<WatchInfo> refused = svc_->Watch(ctx_, id, TestViewer());
  ASSERT_FALSE(refused);
  EXPECT_TRUE(Is(refused.error(), kErrStreamFailed));
  EXPECT_EQ(MessageOf(refused.error()), "l'adresse de ce flux est refusée (réseau local)");
  // The refusal comes before the hub is asked for anything.
  EXPECT_TRUE(hub_->opened.empty());

  module_->Configure(ctx_, true, {{"local_network", true}});
  // Asserted without waiting: the setting must be on the source by the time Configure returns, not
  // only after the background import.
  ASSERT_TRUE(store_->GetSource(ctx_, src.id).value().first.allow_local);
  WatchInfo w = svc_->Watch(ctx_, id, TestViewer()).value();
  // The key is the channel's id with its quality, here "auto" as the entry has no variants. The
  // hub is told that local addresses are allowed, which its own fetch needs to know.
  EXPECT_EQ(hub_->opened, std::vector<std::string>{id + "-auto " + StreamGroup(src.id) + " " + stream.URL("/live.ts") +
                                                   " local"});
}

// The recordings side: a module with recordings and a server of recording files.
class RecordingsTest : public SourcesTest {
 protected:
  void SetUp() override {
    // Must come first, as it creates program_. The channel answer lets the import succeed in each
    // test, even where only recordings matter.
    SourcesTest::SetUp();
    program_->Answer("tv.channels", {{"channels", {Entry("Une", "http://8.8.8.8/1.ts")}}});
  }
  Source Enable(bool local = true) {
    // Local network is on by default because files_ listens on the loopback address. On a second
    // call Imported returns at once with the source as it stands, its new setting included.
    module_->Configure(ctx_, true, {{"local_network", local}});
    return Imported();
  }
  // A server of one recording file, with byte ranges, and a redirect.
  quillmere::testing::TestServer files_{[](const quillmere::testing::SeenRequest& r) {
    const std::string body(1000, 'r');
    if (r.target == "/moved.ts")
      return quillmere::testing::Reply{.status = 302, .headers = {{"Location", "/rec.ts"}}};
    if (r.target != "/rec.ts") return quillmere::testing::Reply{.status = 404, .body = "absent"};
    const std::string range = r.header.Get("Range");
    // Only this exact range is honoured; another range, or none, gets the 1,000 bytes with status
    // 200. The generic content type is there to show that the relay replaces it.
    if (range == "bytes=0-99")
      return quillmere::testing::Reply{.status = 206,
                                       .headers = {{"Content-Range", "bytes 0-99/1000"}, {"Accept-Ranges", "bytes"},
                                                   {"Content-Type", "application/octet-stream"}},
                                       .body = body.substr(0, 100)};
    return quillmere::testing::Reply{.headers = {{"Accept-Ranges", "bytes"}}, .body = body};
  }};
};

TEST_F(RecordingsTest, TheListWithIdsOfTheServersOwn) {
  nlohmann::json list = nlohmann::json::array();
  // Each field tests a rule: the id and title are trimmed, the empty subtitle is left out of the
  // JSON, 21:00 at +01:00 becomes 20:00Z, and the size -5 becomes 0.
  list.push_back({{"id", " own-1 "}, {"title", " Le film "}, {"subtitle", ""}, {"channel", "Une"},
                  {"start", "2026-03-15T21:00:00+01:00"}, {"end", "2026-03-15T22:30:00+01:00"}, {"size", -5},
                  {"state", "finished"}});
  list.push_back({{"id", "  "}, {"title", "Sans id"}});
  // With own-1 this makes 5,001 entries with an id, the blank one not counting, so r4999 is the
  // one dropped.
  for (int i = 0; i < 5000; i++) list.push_back({{"id", Sprintf("r%d", i)}, {"title", "Série"}, {"subtitle", "Épisode"}});
  program_->Answer("tv.recordings", {{"recordings", list}});
  Source src = Enable();

  std::vector<RecordingView> got = svc_->Recordings(ctx_, TestViewer()).value();
  ASSERT_EQ(got.size(), 5000u);  // 5,001 with an id: the last dropped
  EXPECT_EQ(got[0].title, "Le film");
  EXPECT_EQ(FormatRFC3339(got[0].start), "2026-03-15T20:00:00Z");
  EXPECT_EQ(got[0].size, 0);
  nlohmann::ordered_json first = got[0].ToJSON();
  EXPECT_FALSE(first.contains("subtitle"));
  EXPECT_EQ(first["end"], "2026-03-15T21:30:00Z");
  EXPECT_EQ(got[1].ToJSON()["subtitle"], "Épisode");

  // The id: sha256 of "freebox-recording", NUL, the source's hyphenated id, NUL, the own id.
  const std::string hex = testing::Shell("printf 'freebox-recording\\000" + src.id.String() +
                                         "\\000own-1' | sha256sum | cut -c1-32");
  std::array<uint8_t, 16> bytes{};
  // The first 32 hex digits of the hash make 16 bytes, two digits each: digits 0 and 1 give byte
  // 0, digits 30 and 31 give byte 15.
  for (int i = 0; i < 16; i++) bytes[i] = static_cast<uint8_t>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
  EXPECT_EQ(got[0].id, id::Encode("rec", id::FromBytes(bytes).value()));
  EXPECT_EQ(got[0].id, RecordingIDOf("own-1", src));
  Source other = src;
  other.id = id::New();
  EXPECT_NE(RecordingIDOf("own-1", other), got[0].id);  // one own id, two sources: two ids

  // A module that cannot list is left out, and logged.
  program_->Refuse("tv.recordings");
  // One failing module costs only its own entries: the answer is an empty success, unlike a
  // failing box, which fails the whole list.
  EXPECT_TRUE(svc_->Recordings(ctx_, TestViewer()).value().empty());
  EXPECT_THAT(Log(), HasSubstr("tv module: recordings unavailable"));
  // A module without the role of recordings is not asked.
  auto plain = std::make_shared<FakeProgram>("tv.plain", "Plain");
  plain->Answer("tv.channels", {{"channels", nlohmann::json::array()}});
  SourceModule(plain, svc_, false).Configure(ctx_, true, {});
  (void)svc_->Recordings(ctx_, TestViewer());
  for (const std::string& call : plain->calls) EXPECT_THAT(call, ::testing::Not(HasSubstr("tv.recordings")));
}

TEST_F(RecordingsTest, BytesAreRelayedWithTheirRange) {
  program_->Answer("tv.recordings", {{"recordings", {{{"id", "own-1"}, {"title", "Le film"}}}}});
  program_->Answer("tv.recording", {{"url", files_.URL("/rec.ts")}, {"header", "x-token"}, {"value", "secret"}});
  Source src = Enable();
  const std::string id = RecordingIDOf("own-1", src);
  // The viewer knows only the server's id; the module is asked with its own, as the recorded call
  // below shows.
  Result<RecordingFile> f = svc_->OpenRecording(ctx_, TestViewer(), id, "bytes=0-99");
  ASSERT_TRUE(f) << f.error().Message();
  EXPECT_EQ(f->status, 206);
  EXPECT_EQ(f->header.Get("Content-Range"), "bytes 0-99/1000");
  EXPECT_EQ(f->header.Get("Content-Type"), "video/mp2t");
  // Room for 200 bytes, twice the range, so that a relay sending the whole file would show as more
  // than 100. The loop is needed because one read may return less than what is left.
  std::string body(200, '\0');
  size_t n = 0;
  for (size_t k; (k = f->body->Read(std::span<char>(body.data() + n, body.size() - n)).value()) > 0;) n += k;
  f->body->Close();
  EXPECT_EQ(n, 100u);
  const testing::SeenRequest asked = files_.Requests().back();
  EXPECT_EQ(asked.header.Get("X-Token"), "secret");  // under its canonical name
  EXPECT_EQ(asked.header.Get("Range"), "bytes=0-99");
  EXPECT_THAT(program_->calls, ::testing::Contains("tv.recording {\"id\":\"own-1\"}"));

  // Refusals, each tv_stream_failed with its words.
  struct Case {
    // The first four answers are refused for the header's name or value, the next two for the
    // scheme or for credentials in the address, and the last three fail on the request. The 302
    // points at /rec.ts, which would have answered, so it shows that redirects are not followed.
    nlohmann::json answer;
    std::string message;
  } cases[] = {
      {{{"url", files_.URL("/rec.ts")}, {"header", "cookie"}, {"value", "a=b"}}, "l'en-tête de cet enregistrement est refusé"},
      {{{"url", files_.URL("/rec.ts")}, {"header", "Host"}, {"value", "x"}}, "l'en-tête de cet enregistrement est refusé"},
      {{{"url", files_.URL("/rec.ts")}, {"header", "X-Ok"}, {"value", "a\nb"}}, "l'en-tête de cet enregistrement est refusé"},
      {{{"url", files_.URL("/rec.ts")}, {"header", "-bad"}, {"value", "x"}}, "l'en-tête de cet enregistrement est refusé"},
      {{{"url", "ftp://files.example/rec.ts"}}, "l'adresse de cet enregistrement est refusée"},
      {{{"url", "http://u:p@files.example/rec.ts"}}, "l'adresse de cet enregistrement est refusée"},
      {{{"url", files_.URL("/moved.ts")}}, "l'enregistrement répond HTTP 302"},
      {{{"url", files_.URL("/absent.ts")}}, "l'enregistrement répond HTTP 404"},
      {{{"url", "http://127.0.0.1:" + std::to_string(quillmere::testing::FreePort()) + "/x.ts"}},
       "l'enregistrement ne répond pas"},
  };
  for (const Case& c : cases) {
    // The module is asked again at each opening, so the new answer takes effect without another
    // import.
    program_->Answer("tv.recording", c.answer);
    Result<RecordingFile> r = svc_->OpenRecording(ctx_, TestViewer(), id, "");
    ASSERT_FALSE(r) << c.message;
    EXPECT_TRUE(Is(r.error(), kErrStreamFailed)) << c.message;
    EXPECT_EQ(MessageOf(r.error()), c.message);
  }
  // Only one of header and value: nothing set, nothing refused.
  program_->Answer("tv.recording", {{"url", files_.URL("/rec.ts")}, {"header", "Cookie"}});
  EXPECT_TRUE(svc_->OpenRecording(ctx_, TestViewer(), id, ""));
  program_->Refuse("tv.recording");
  EXPECT_EQ(MessageOf(svc_->OpenRecording(ctx_, TestViewer(), id, "").error()), "le module ne donne pas cet enregistrement");

  // Without the module's local network: the loopback address is refused before any request.
  program_->Answer("tv.recording", {{"url", files_.URL("/rec.ts")}});
  Enable(false);
  // An unchanged count proves that the address was refused without contacting the file server.
  const size_t before = files_.Requests().size();
  Result<RecordingFile> local = svc_->OpenRecording(ctx_, TestViewer(), id, "");
  ASSERT_FALSE(local);
  EXPECT_EQ(MessageOf(local.error()), "l'adresse de cet enregistrement est refusée (réseau local)");
  EXPECT_EQ(files_.Requests().size(), before);
}

TEST_F(RecordingsTest, TheBoxsRecordingsAfterTheModulesAndWhatAnUnknownIdAnswers) {
  program_->Answer("tv.recordings", {{"recordings", {{{"id", "own-1"}, {"title", "Du module"}}}}});
  Source src = Enable();
  // No id matched, the Freebox kind off: module_disabled.
  EXPECT_TRUE(Is(svc_->OpenRecording(ctx_, TestViewer(), "rec_unknown", "").error(), kErrModuleDisabled));
  svc_->SetFreebox(true);
  // Kind on, no box: the list holds the module's; an unknown id is freebox_not_paired.
  EXPECT_EQ(svc_->Recordings(ctx_, TestViewer()).value().size(), 1u);
  // The same unknown id has three answers in this test: module_disabled with the kind off, not
  // paired with the kind on but no box, and not found once a box is linked.
  EXPECT_TRUE(Is(svc_->OpenRecording(ctx_, TestViewer(), "rec_unknown", "").error(), kErrFreeboxNotPaired));

  FakeBox box;
  // The path holds a slash, a plus and an equals sign, and must reach the box exactly as given, as
  // the last path it saw shows below.
  const std::string path = "L0Rpc3F1ZS/kdXIv+RW5yZWdpc3=";
  box.Edit([&](FakeBox::Script& s) {
    // The JSON is cut in two to insert the path. The second recording has an empty path, so it is
    // listed but cannot be opened.
    s.recordings = nlohmann::json::parse(R"([{"id": 7, "name": "De la box", "subname": "", "channel_name": "France 2",
      "path": ")" + path + R"(", "byte_size": 1000, "start": 1773604800, "end": 1773608400, "state": "finished"},
      {"id": 8, "name": "Sans fichier", "path": ""}])");
    s.files[path] = std::string(1000, 'b');
    s.file_type = "application/octet-stream";
  });
  Source fb{.id = id::New(), .kind = "freebox", .host = box.Host(), .state = "linked", .pvr = false,
            .created_at = Now(), .updated_at = Now()};
  // The sealing names the table, the column and the source's id, so the id must be set before the
  // token is sealed.
  fb.app_token_sealed = box_->Seal(secretbox::AsBytes(FakeBox::Script{}.app_token),
                                   secretbox::AD("tv_sources", "app_token", fb.id)).value();
  ASSERT_TRUE(store_->SaveSource(ctx_, fb));
  // The service has to load the saved box before it uses it.
  ASSERT_TRUE(svc_->Load(ctx_));
  // Its recordings off: not listed, not opened.
  EXPECT_EQ(svc_->Recordings(ctx_, TestViewer()).value().size(), 1u);
  EXPECT_TRUE(Is(svc_->OpenRecording(ctx_, TestViewer(), RecordingIDOf("7", fb), "").error(), kErrNotFound));
  fb.pvr = true;
  // No Load this time: whether the recordings are on is taken from the store when the list is
  // asked for.
  ASSERT_TRUE(store_->SaveSource(ctx_, fb));
  std::vector<RecordingView> all = svc_->Recordings(ctx_, TestViewer()).value();
  // One from the module and two from the box, the one without a file included.
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].title, "Du module");
  EXPECT_EQ(all[1].title, "De la box");
  EXPECT_EQ(all[1].id, RecordingIDOf("7", fb));
  EXPECT_EQ(all[1].channel, "France 2");
  EXPECT_EQ(FormatRFC3339(all[1].start), "2026-03-15T20:00:00Z");
  EXPECT_EQ(all[1].size, 1000);
  EXPECT_FALSE(all[1].ToJSON().contains("subtitle"));

  Result<RecordingFile> f = svc_->OpenRecording(ctx_, TestViewer(), all[1].id, "bytes=0-99");
  ASSERT_TRUE(f) << f.error().Message();
  EXPECT_EQ(f->status, 206);
  EXPECT_EQ(f->header.Get("Content-Range"), "bytes 0-99/1000");
  EXPECT_EQ(f->header.Get("Content-Type"), "application/octet-stream");  // the HTTP edge makes it video/mp2t
  f->body->Close();
  EXPECT_EQ(box.Paths().back(), path);
  // A match without a file is passed over.
  EXPECT_TRUE(Is(svc_->OpenRecording(ctx_, TestViewer(), all[2].id, "").error(), kErrNotFound));

  // A box that fails answers its mapped error, and the list fails with it.
  box.Edit([](FakeBox::Script& s) { s.down = true; });
  EXPECT_TRUE(Is(svc_->Recordings(ctx_, TestViewer()).error(), kErrFreeboxUnreachable));
  // A viewer without the right gets nothing.
  identity::Principal none = TestViewer();
  none.policy.live_tv_allowed = false;
  // The box is still down here, so a forbidden answer instead of an unreachable one shows that the
  // right is checked first.
  EXPECT_TRUE(Is(svc_->Recordings(ctx_, none).error(), kErrForbidden));
}

}  // namespace
}  // namespace quillmere::livetv
