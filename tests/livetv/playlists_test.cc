// IPTV playlists and the channel list through the live TV service: lists served by a
// loopback server the test starts, the real store on a migrated database, a hub that
// records the groups it is told to stop.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>

#include "base/format.h"
#include "livetv/livetv.h"
#include "livetv/sqlstore/sqlstore.h"
#include "platform/secretbox/secretbox.h"
#include "sqlitedb/sqlitedb.h"
#include "testing/migrated_db.h"
#include "testing/gzip.h"
#include "testing/tempdir.h"
#include "pages.h"
#include "testing/test_server.h"

namespace quillmere::livetv {
namespace {

using ::testing::ElementsAre;

// Stops by group, as the hub would.
class StopHub final : public Hub {
 public:
  void SetMax(int) override {}
  Status OpenSpec(const Context&, const std::string&, const std::string&, int, const StreamSpec&) override {
    return Ok();
  }
  Result<storage::File> File(const std::string&, const std::string&) override { return Fail(kErrNotFound); }
  // Asks the predicate about each entry of groups and keeps the ones it takes, in the order of
  // groups. Nothing is taken out of groups, so a later call can record the same group again. That
  // is why the tests clear stopped before the step they check.
  void StopWhere(const std::function<bool(std::string_view)>& pred) override {
    std::lock_guard lock(mu);
    for (const std::string& g : groups)
      if (pred(g)) stopped.push_back(g);
  }
  void StopKey(const std::string&) override {}
  void StopAll() override {}
  int Active() override { return 0; }
  // Held by StopWhere while it reads groups and appends to stopped.
  std::mutex mu;
  std::vector<std::string> groups;  // the groups that run
  std::vector<std::string> stopped;
};

// An adult away from home with live TV and remote access both granted, so that the quality cap is
// the one thing left to decide what AllowedVariant gives. Setting network to local afterwards
// turns the same caller into one at home.
identity::Principal Remote(std::string cap) {
  identity::Principal p;
  p.role = identity::kRoleAdult;
  p.policy.live_tv_allowed = true;
  p.policy.remote_access = true;
  p.policy.remote_max_quality = std::move(cap);
  p.network = std::string(identity::kNetworkRemote);
  return p;
}

std::string Entry(std::string_view attrs, std::string_view name, std::string_view url) {
  return Sprintf("#EXTINF:-1 %s,%s\n%s\n", attrs, name, url);
}


class PlaylistTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The database comes first, because the store is built on it and the service on the store.
    db_ = testing::OpenMigrated(ctx_, tmp_.Join("quillmere.db"));
    store_ = sqlstore::New(*db_, secretbox::Box::New(std::vector<uint8_t>(32, 1)).value());
    hub_ = std::make_shared<StopHub>();
    svc_ = std::make_shared<Service>(Config{.store = store_, .hub = hub_});
    // A new service has both kinds off, and Channels then answers kErrModuleDisabled instead of a
    // list.
    svc_->SetIPTV(true);
  }

  // Adds a list served under path, local addresses allowed.
  PlaylistView Add(const std::string& path, std::string name = "Liste") {
    // The pages are served on loopback, which the service refuses to read for a list without
    // allow_local.
    Result<PlaylistView> v =
        svc_->AddPlaylist(ctx_, TestAdmin(), {.name = std::move(name), .url = pages_.URL(path), .allow_local = true});
    EXPECT_TRUE(v) << v.error().Message();
    // After a failed add the caller gets an empty view, with the failure already reported above,
    // instead of reading a value that is not there.
    return v.value_or(PlaylistView{});
  }
  void Serve(const std::string& path, std::string body, int status = 200) { pages_.Serve(path, std::move(body), status); }
  int Fetches(const std::string& path) { return pages_.Fetches(path); }
  // Reads the store and not the service, so the channels come with their internal ids and
  // variants, whether or not the list is enabled. The store's order is kept, which the numbering
  // checks rely on. The id must decode under the "tvs" prefix. That of a deleted list still does,
  // and gives an empty result.
  std::vector<Channel> ChannelsOf(const std::string& public_id) {
    id::ID id = id::Decode("tvs", public_id).value();
    std::vector<Channel> out;
    std::vector<Channel> all = store_->Channels(ctx_).value();
    for (Channel& c : all)
      if (c.source_id == id) out.push_back(std::move(c));
    return out;
  }
  // Two channels with the same name would leave only the last one here, so the lists under test
  // give each channel its own name, as with A and A2.
  static std::map<std::string, id::ID> IDsByName(const std::vector<Channel>& cs) {
    std::map<std::string, id::ID> out;
    for (const Channel& c : cs) out[c.name] = c.id;
    return out;
  }

  // Members are destroyed in reverse order: the pages and the service go first, then the hub, the
  // store and the database, and last the folder that holds the database file. Moving tmp_ down
  // would remove the folder under an open database.
  testing::TempDir tmp_;
  Context ctx_;
  std::unique_ptr<sqlitedb::DB> db_;
  std::shared_ptr<sqlstore::Store> store_;
  std::shared_ptr<StopHub> hub_;
  std::shared_ptr<Service> svc_;
  Pages pages_;
};

// A refresh has to recognise the channels it already knows, by address or by guide id, since
// anything that refers to a channel does so by its id. Two imports of one list are compared by
// name: equal ids mean that the channel was recognised.
TEST_F(PlaylistTest, ReImportsKeepChannelIdentifiers) {
  Serve("/l.m3u", "#EXTM3U\n" + Entry("tvg-id=\"a.fr\"", "A", "http://s.example/a") +
                      Entry("tvg-id=\"b.fr\"", "B", "http://s.example/b") + Entry("", "C", "http://s.example/c"));
  PlaylistView v = Add("/l.m3u");
  std::map<std::string, id::ID> first = IDsByName(ChannelsOf(v.id));
  // Needed before the comparisons below: operator[] adds a default id for a name that is missing,
  // so two empty maps would compare as equal.
  ASSERT_EQ(first.size(), 3u);

  // C moves first (same address), B's address changes but its guide id stays, A appears
  // twice: the first A keeps its id, the second gets a new one.
  Serve("/l.m3u", "#EXTM3U\n" + Entry("", "C", "http://s.example/c") +
                      Entry("tvg-id=\"b.fr\"", "B", "http://s.example/b-new") +
                      Entry("tvg-id=\"a.fr\"", "A", "http://s.example/a") + Entry("", "A2", "http://s.example/a"));
  // The refresh reads the same address again, which now serves the second list.
  ASSERT_TRUE(svc_->RefreshPlaylist(ctx_, TestAdmin(), v.id));
  std::vector<Channel> after = ChannelsOf(v.id);
  std::map<std::string, id::ID> second = IDsByName(after);
  EXPECT_EQ(second["C"], first["C"]);
  EXPECT_EQ(second["B"], first["B"]);
  EXPECT_EQ(second["A"], first["A"]);
  // A2 has the address of A, but A comes earlier in the list and has already taken the stored id.
  // One stored channel can be claimed only once in an import.
  EXPECT_NE(second["A2"], first["A"]);
  // Numbered by position when the list gives none.
  std::vector<std::pair<std::string, int64_t>> numbers;
  // The order of the rows is checked along with the numbers: the store returns C, B, A, A2, as in
  // the new list, and not in the order of the first import.
  for (const Channel& c : after) numbers.emplace_back(c.name, c.number);
  EXPECT_THAT(numbers, ElementsAre(std::pair<std::string, int64_t>{"C", 1}, std::pair<std::string, int64_t>{"B", 2},
                                   std::pair<std::string, int64_t>{"A", 3}, std::pair<std::string, int64_t>{"A2", 4}));
  // Index 1 is B. Its id was kept through the guide id, yet its address is the new one, so
  // recognising a channel does not freeze what it plays. A list gives a channel one variant, of
  // quality "auto".
  EXPECT_EQ(after[1].variants, (std::vector<Variant>{{"auto", "http://s.example/b-new"}}));
}

// A list longer than kMaxListBytes is cut, not refused. The cut can fall in the middle of an
// address and leave something that still looks like one, so the last line is dropped unless its
// line end was read.
TEST_F(PlaylistTest, ACapThatCutsTheListDropsTheUnfinishedLine) {
  // The first channel, then padding up to just before the cap, then a channel whose address
  // line crosses the cap.
  std::string head = "#EXTM3U\n" + Entry("tvg-chno=\"1\"", "Une", "http://s.example/1");
  std::string last = Entry("tvg-chno=\"2\"", "Deux", "http://s.example/very/long/address/that/the/cap/cuts.ts");
  const size_t cross = last.find("http") + 20;  // the cap falls inside the address
  // Comment lines of 1,000 bytes, well below the longest line the reader takes.
  const size_t fill = kMaxListBytes - head.size() - cross;
  std::string padding;
  padding.reserve(fill);
  while (fill - padding.size() >= 1000) padding += std::string(999, '#') + "\n";
  // Between 1 and 999 bytes are left here. A rest of 1 gives a bare line end. A rest of 0 must be
  // skipped, because rest - 1 would wrap around to a huge unsigned length.
  if (size_t rest = fill - padding.size(); rest > 0) padding += std::string(rest - 1, '#') + "\n";
  std::string list = head + padding + last;
  // Checks the arithmetic above before anything is served: the last byte under the cap is byte
  // cross - 1 of last.
  ASSERT_EQ(list.substr(0, kMaxListBytes).back(), last[cross - 1]);
  // The padding packs down to far less than the cap, so the gzip round loses its second channel
  // only if the cap counts unpacked bytes. Each round adds a list of its own, and ChannelsOf
  // filters by source, so the rounds do not see each other's channels.
  for (bool gz : {false, true}) {
    SCOPED_TRACE(gz ? "gzip" : "plain");
    Serve("/big.m3u", gz ? testing::Gzip(list) : list);
    PlaylistView v = Add("/big.m3u", gz ? "Compressée" : "Brute");
    std::vector<Channel> cs = ChannelsOf(v.id);
    // Were the cut line kept, there would be a second channel here, "Deux", with a shortened
    // address.
    ASSERT_EQ(cs.size(), 1u);
    EXPECT_EQ(cs[0].name, "Une");
  }
  // Keeps everything up to and including the last line end. Text without one has no finished line,
  // so nothing of it is left.
  EXPECT_EQ(WholeLines("a\nb\nhalf"), "a\nb\n");
  EXPECT_EQ(WholeLines("no line end"), "");
}

// An update is saved first and acted on afterwards. Only a change of address, of local access or
// of the enabled flag touches the streams, and only the first two read the list again. The steps
// build on each other: each starts from the list as the previous one left it.
TEST_F(PlaylistTest, ChangesReImportOnlyWhenTheAddressOrLocalAccessChanges) {
  Serve("/a.m3u", "#EXTM3U\n" + Entry("", "A", "http://s.example/a"));
  Serve("/b.m3u", "#EXTM3U\n" + Entry("", "B1", "http://s.example/b1") + Entry("", "B2", "http://s.example/b2"));
  PlaylistView v = Add("/a.m3u");
  const std::string group = StreamGroup(id::Decode("tvs", v.id).value());
  // The two other groups are there to show that the predicate takes this list's streams and nobody
  // else's.
  hub_->groups = {group, "src:other", "freebox"};

  // The name alone: no fetch, no stop.
  PlaylistView renamed = svc_->UpdatePlaylist(ctx_, TestAdmin(), v.id, {.name = "  Salon  "}).value();
  EXPECT_EQ(renamed.name, "Salon");
  // The one fetch is the import made by Add.
  EXPECT_EQ(Fetches("/a.m3u"), 1);
  EXPECT_TRUE(hub_->stopped.empty());

  // Another address: its streams stop and the list is read again.
  PlaylistView moved = svc_->UpdatePlaylist(ctx_, TestAdmin(), v.id, {.url = pages_.URL("/b.m3u")}).value();
  EXPECT_EQ(moved.channels, 2);
  EXPECT_EQ(hub_->stopped, std::vector<std::string>{group});

  // Local access switched: stop and import again (the list is on loopback: refused now).
  hub_->stopped.clear();
  // This call fails, and still its change is kept: the refusal comes from the import that follows
  // the save.
  Result<PlaylistView> refused = svc_->UpdatePlaylist(ctx_, TestAdmin(), v.id, {.allow_local = false});
  ASSERT_FALSE(refused);
  EXPECT_EQ(MessageOf(refused.error()),
            "la liste est sur le réseau local : autorisez le réseau local pour cette liste si c'est voulu");
  EXPECT_EQ(hub_->stopped, std::vector<std::string>{group});
  // The change stays, with the failure on the playlist and the channels as they were.
  PlaylistView kept = svc_->Playlists(ctx_, TestAdmin()).value().at(0);
  EXPECT_FALSE(kept.allow_local);
  // B1 and B2 from the last good import. A failed import does not empty the list.
  EXPECT_EQ(kept.channels, 2);
  EXPECT_EQ(kept.last_error,
            "la liste est sur le réseau local : autorisez le réseau local pour cette liste si c'est voulu");

  // Disabling stops the streams and hides the channels.
  ASSERT_TRUE(svc_->UpdatePlaylist(ctx_, TestAdmin(), v.id, {.enabled = true, .allow_local = true}));
  EXPECT_EQ(svc_->Channels(ctx_, TestAdmin()).value().size(), 2u);
  hub_->stopped.clear();
  ASSERT_TRUE(svc_->UpdatePlaylist(ctx_, TestAdmin(), v.id, {.enabled = false}));
  EXPECT_EQ(hub_->stopped, std::vector<std::string>{group});
  EXPECT_TRUE(svc_->Channels(ctx_, TestAdmin()).value().empty());
  // One fetch for the move to this address and one when local access came back. The refused import
  // never reached the server, and disabling reads nothing.
  EXPECT_EQ(Fetches("/b.m3u"), 2);

  // Deleting takes the channels with the source; a second delete finds nothing.
  ASSERT_TRUE(svc_->DeletePlaylist(ctx_, TestAdmin(), v.id));
  // Asked of the store, because the service would hide the channels of a disabled list in any
  // case.
  EXPECT_TRUE(ChannelsOf(v.id).empty());
  EXPECT_TRUE(Is(svc_->DeletePlaylist(ctx_, TestAdmin(), v.id).error(), kErrNotFound));
}

// The error is carried by the playlist and not only by the call that met it, so that a failure in
// a job nobody watches can still be seen in the list of playlists.
TEST_F(PlaylistTest, AFailedRefreshIsWrittenOnTheSourceAndTheNextSuccessClearsIt) {
  Serve("/l.m3u", "#EXTM3U\n" + Entry("", "A", "http://s.example/a"));
  PlaylistView v = Add("/l.m3u");
  // Same path, new answer: the list's address stays while its server starts to fail.
  Serve("/l.m3u", "gone", 500);
  Result<PlaylistView> failed = svc_->RefreshPlaylist(ctx_, TestAdmin(), v.id);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(Is(failed.error(), kErrPlaylistUnavailable));
  EXPECT_EQ(MessageOf(failed.error()), "la liste M3U répond HTTP 500");

  // The channel job: the failure of an unreachable list is written, the channels stay.
  ASSERT_FALSE(svc_->UpdatePlaylist(ctx_, TestAdmin(), v.id,
                                    {.url = "http://127.0.0.1:" + std::to_string(testing::FreePort()) + "/l.m3u"}));
  std::vector<jobs::HandlerSpec> jobs = svc_->JobHandlers();
  // Handler 0 is the channel refresh. The handlers are taken once and reused below: they work on
  // the playlists as they are at each run.
  EXPECT_FALSE(jobs[0].handler(ctx_, jobs::Lease{}, jobs::Progress{}));
  PlaylistView shown = svc_->Playlists(ctx_, TestAdmin()).value().at(0);
  EXPECT_EQ(shown.last_error, "la liste M3U ne répond pas");
  EXPECT_EQ(shown.channels, 1);

  Serve("/l.m3u", "#EXTM3U\n" + Entry("", "A", "http://s.example/a") + Entry("", "B", "http://s.example/b"));
  ASSERT_TRUE(svc_->UpdatePlaylist(ctx_, TestAdmin(), v.id, {.url = pages_.URL("/l.m3u")}));
  // The update just above imported two channels. The page goes back to one before the job runs, so
  // a count of 1 afterwards can only come from the job reading the list again.
  Serve("/l.m3u", "#EXTM3U\n" + Entry("", "A", "http://s.example/a"));
  EXPECT_TRUE(jobs[0].handler(ctx_, jobs::Lease{}, jobs::Progress{}));
  shown = svc_->Playlists(ctx_, TestAdmin()).value().at(0);
  EXPECT_EQ(shown.last_error, "");
  EXPECT_EQ(shown.channels, 1);
  // Time{} is the value of a time that was never set.
  EXPECT_NE(shown.last_sync_at, Time{});

  // A disabled list is left alone by the job; the kind off, every list is.
  const int before = Fetches("/l.m3u");
  ASSERT_TRUE(svc_->UpdatePlaylist(ctx_, TestAdmin(), v.id, {.enabled = false}));
  EXPECT_TRUE(jobs[0].handler(ctx_, jobs::Lease{}, jobs::Progress{}));
  ASSERT_TRUE(svc_->UpdatePlaylist(ctx_, TestAdmin(), v.id, {.enabled = true}));
  svc_->SetIPTV(false);
  EXPECT_TRUE(jobs[0].handler(ctx_, jobs::Lease{}, jobs::Progress{}));
  EXPECT_EQ(Fetches("/l.m3u"), before);
}

// A source whose address starts with "module:" belongs to a module. It is absent from the
// playlists and cannot be changed through them, but it takes one of the 20 places: 19 lists and
// this one fill them.
TEST_F(PlaylistTest, AModuleSourceIsNoPlaylistButCountsTowardTheLimit) {
  for (int i = 0; i < 19; i++) {
    Source s{.id = id::New(), .kind = "m3u", .name = "Liste", .url = "http://s.example/" + std::to_string(i),
             .state = "active", .max_streams = 0, .created_at = FromUnixMilli(i + 1), .updated_at = FromUnixMilli(1)};
    ASSERT_TRUE(store_->SaveSource(ctx_, s));
  }
  Source module{.id = id::New(), .kind = "m3u", .name = "Module", .url = "module:tv.example", .state = "active",
                .max_streams = 0, .created_at = FromUnixMilli(100), .updated_at = FromUnixMilli(100)};
  ASSERT_TRUE(store_->SaveSource(ctx_, module));
  const std::string module_id = id::Encode("tvs", module.id);
  EXPECT_EQ(svc_->Playlists(ctx_, TestAdmin()).value().size(), 19u);
  // Five ways to miss get the same answer: three calls on the module's source, an id that does not
  // decode, and a valid id under the prefix of another type.
  for (Error err : {svc_->RefreshPlaylist(ctx_, TestAdmin(), module_id).error(),
                    svc_->UpdatePlaylist(ctx_, TestAdmin(), module_id, {.name = "x"}).error(),
                    svc_->DeletePlaylist(ctx_, TestAdmin(), module_id).error(),
                    svc_->DeletePlaylist(ctx_, TestAdmin(), "tvs_nonsense").error(),
                    svc_->DeletePlaylist(ctx_, TestAdmin(), id::Encode("chn", module.id)).error()})
    EXPECT_TRUE(Is(err, kErrNotFound)) << err.Message();
  Serve("/l.m3u", "#EXTM3U\n" + Entry("", "A", "http://s.example/a"));
  Result<PlaylistView> refused =
      svc_->AddPlaylist(ctx_, TestAdmin(), {.name = "21e", .url = pages_.URL("/l.m3u"), .allow_local = true});
  ASSERT_FALSE(refused);
  EXPECT_EQ(FieldsOf(refused.error()), (std::map<std::string, std::string>{{"url", "20 listes au plus"}}));
  // The limit is checked before the list is read, so a refused add costs no request.
  EXPECT_EQ(Fetches("/l.m3u"), 0);
}

TEST_F(PlaylistTest, TheChannelListShowsWhatTheCallerMayWatch) {
  Serve("/l.m3u", "#EXTM3U\n" + Entry("tvg-chno=\"201\" group-title=\"Sport\" tvg-logo=\"http://s.example/l.png\"",
                                      "Sport", "http://s.example/201") +
                      Entry("", "Premier", "http://s.example/p"));
  // Sport gives its own number, 201, and Premier gives none. Premier is second in the list and
  // becomes 2, not 202, so it comes first when the channels are sorted by number.
  PlaylistView v = Add("/l.m3u", "Abonnement");
  std::vector<ChannelView> list = svc_->Channels(ctx_, TestAdmin()).value();
  ASSERT_EQ(list.size(), 2u);
  // Compared as text because the order of the keys counts too, which ordered_json keeps. The id is
  // new in each run, so it is copied from the answer. Premier has no group and no logo, and those
  // keys must be absent, not empty.
  nlohmann::ordered_json first = list[0].ToJSON();
  EXPECT_EQ(first.dump(), nlohmann::ordered_json({{"id", first["id"]},
                                                  {"number", 2},
                                                  {"name", "Premier"},
                                                  {"quality", "auto"},
                                                  {"source", "m3u"},
                                                  {"category", "iptv"},
                                                  {"source_name", "Abonnement"}})
                              .dump());
  EXPECT_EQ(list[1].number, 201);
  EXPECT_EQ(list[1].category, "iptv");
  EXPECT_EQ(list[1].group, "Sport");
  // Viewers get an address on this server, not the one in the list, so their devices do not
  // contact the logo's host themselves.
  EXPECT_EQ(list[1].logo, "/api/v1/tv/channels/" + list[1].id + "/logo");

  // The kind off: no source is on at all; on but the list disabled: nothing to show.
  svc_->SetIPTV(false);
  EXPECT_TRUE(Is(svc_->Channels(ctx_, TestAdmin()).error(), kErrModuleDisabled));
  svc_->SetIPTV(true);
  ASSERT_TRUE(svc_->UpdatePlaylist(ctx_, TestAdmin(), v.id, {.enabled = false}));
  Result<std::vector<ChannelView>> none = svc_->Channels(ctx_, TestAdmin());
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

// Away from home, the first variant in list order that fits under the cap is taken, and none if
// all are above it. With 720p, "hd" is already too high: the full list gives "sd", and a list of
// only "uhd" and "hd" gives nothing.
TEST(AllowedVariant, RemoteCallersGetWhatTheirCapAllows) {
  const std::vector<Variant> all = {{"uhd", "u"}, {"hd", "h"}, {"sd", "s"}, {"ld", "l"}};
  const std::vector<Variant> high = {{"uhd", "u"}, {"hd", "h"}};
  // Lowest first, to show that order decides: with 480p both entries fit, and "ld" wins because it
  // is met first, although "sd" is better.
  const std::vector<Variant> low_last = {{"ld", "l"}, {"sd", "s"}};
  struct Case {
    std::string cap;
    const std::vector<Variant>* variants;
    std::string want;  // "" for none
  } cases[] = {
      {"480p", &all, "sd"},       {"720p", &all, "sd"},         {"720p", &high, ""},      {"480p", &low_last, "ld"},
      {"1080p", &all, "hd"},      {"1080p", &high, "hd"},       {"2160p", &all, "uhd"},   {"original", &high, "uhd"},
  };
  for (const Case& c : cases) {
    const Variant* v = AllowedVariant(Remote(c.cap), *c.variants);
    EXPECT_EQ(v ? v->quality : "", c.want) << c.cap;
  }
  // The cap stays at 480p and only the network changes. At home it is not applied, so the first
  // variant is given.
  identity::Principal home = Remote("480p");
  home.network = std::string(identity::kNetworkLocal);
  EXPECT_EQ(AllowedVariant(home, high)->quality, "uhd");
  EXPECT_EQ(AllowedVariant(home, {}), nullptr);
  // The category follows from the channel number alone.
  EXPECT_EQ(FreeboxCategory(0), "tnt");
  EXPECT_EQ(FreeboxCategory(201), "sport");
  EXPECT_EQ(FreeboxCategory(1000), "international");
}

TEST_F(PlaylistTest, LogosAreFetchedOnceAndOnlyImagesAreKept) {
  // The length is given because the bytes are a signature and not text. What follows the eight
  // signature bytes is filler, so a logo is accepted without being decoded as a picture.
  const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(100, 'p');
  std::string list = "#EXTM3U\n";
  for (const auto& [name, logo] : std::vector<std::pair<std::string, std::string>>{
           {"Png", pages_.URL("/png")},
           {"Html", pages_.URL("/html")},
           {"Max", pages_.URL("/max")},
           {"Over", pages_.URL("/over")},
           {"Flaky", pages_.URL("/flaky")},
           {"None", ""}})
    list += Entry(logo.empty() ? "" : "tvg-logo=\"" + logo + "\"", name, "http://s.example/" + name);
  Serve("/l.m3u", list);
  Serve("/png", png);
  Serve("/html", "<!DOCTYPE html><html><body>erreur</body></html>");
  // The signature takes 6 bytes, so this body is exactly kMaxLogoBytes long and must be accepted.
  // The next one has a single byte more and must be refused.
  Serve("/max", std::string("GIF89a") + std::string(kMaxLogoBytes - 6, 'g'));
  Serve("/over", std::string("GIF89a") + std::string(kMaxLogoBytes - 5, 'g'));
  Serve("/flaky", "not http at all\r\n\r\n", kNoHTTP);
  Add("/l.m3u");
  std::map<std::string, std::string> ids;
  std::vector<ChannelView> shown = svc_->Channels(ctx_, TestAdmin()).value();
  for (const ChannelView& c : shown) ids[c.name] = c.id;
  // "None" is last in the list and so has the highest number. Without a logo in the list there is
  // no logo address to offer.
  EXPECT_EQ(svc_->Channels(ctx_, TestAdmin()).value().back().logo, "");

  // The second round must give the same answers as the first. The fetch counts below then tell
  // which of them were remembered: the images, but also the refusals of the HTML page and of the
  // body that is too long.
  for (int round = 0; round < 2; round++) {
    Result<Logo> got = svc_->ChannelLogo(ctx_, ids["Png"], TestAdmin());
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->content_type, "image/png");
    EXPECT_EQ(got->body, png);
    EXPECT_EQ(svc_->ChannelLogo(ctx_, ids["Max"], TestAdmin())->content_type, "image/gif");
    for (const char* name : {"Html", "Over", "Flaky", "None"})
      EXPECT_TRUE(Is(svc_->ChannelLogo(ctx_, ids[name], TestAdmin()).error(), kErrNotFound)) << name;
  }
  EXPECT_EQ(Fetches("/png"), 1);
  EXPECT_EQ(Fetches("/max"), 1);
  EXPECT_EQ(Fetches("/html"), 1);
  EXPECT_EQ(Fetches("/over"), 1);
  // A host that gave no answer is asked again each time; once it answers, the logo comes.
  EXPECT_EQ(Fetches("/flaky"), 2);
  Serve("/flaky", png);
  EXPECT_TRUE(svc_->ChannelLogo(ctx_, ids["Flaky"], TestAdmin()));
  // A viewer without the right, and a malformed id, get nothing.
  identity::Principal no_right = TestAdmin();
  // "Png" is already stored by now, so this shows that the right is checked even when no fetch is
  // needed.
  no_right.policy.live_tv_allowed = false;
  EXPECT_TRUE(Is(svc_->ChannelLogo(ctx_, ids["Png"], no_right).error(), kErrForbidden));
  EXPECT_TRUE(Is(svc_->ChannelLogo(ctx_, "chn_x", TestAdmin()).error(), kErrNotFound));
}

}  // namespace
}  // namespace quillmere::livetv
