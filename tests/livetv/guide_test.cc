// The XMLTV guide through the live TV service: guides served by a loopback server, the real
// store on a migrated database and a fixed clock; matching, the window, the cap, encodings and
// compression, failures that keep the stored guide, the guide viewers read and the channels'
// now and next. Generated guides are checked by xmltv's own validator when it is installed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "base/format.h"
#include "base/process.h"
#include "livetv/livetv.h"
#include "livetv/sqlstore/sqlstore.h"
#include "platform/secretbox/secretbox.h"
#include "sqlitedb/sqlitedb.h"
#include "testing/gzip.h"
#include "testing/migrated_db.h"
#include "testing/tempdir.h"
#include "pages.h"
#include "testing/test_server.h"

namespace quillmere::livetv {
namespace {

using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

// The guide's time text of a time.
std::string XT(Time t) {
  // The fixed offsets keep only the digits up to the seconds, so the time above becomes
  // "20260315203000 +0000". The +0000 holds because the source text ends in Z.
  std::string s = FormatRFC3339(t);  // 2026-03-15T20:30:00Z
  return s.substr(0, 4) + s.substr(5, 2) + s.substr(8, 2) + s.substr(11, 2) + s.substr(14, 2) + s.substr(17, 2) +
         " +0000";
}

// One programme for Doc to write. Its texts go into the XML as they are, so a caller escapes them
// first, as with "Titre &amp; suite".
struct Prog {
  std::string channel;
  Time start, stop;
  std::string title;
  std::string icon = "";
};

// The encoding only changes the XML declaration; no bytes are converted. A caller asking for
// ISO-8859-1 must pass Latin-1 bytes itself. The channels are finished elements, as Chan returns
// them.
std::string Doc(const std::vector<std::string>& channels, const std::vector<Prog>& progs,
                const std::string& encoding = "UTF-8") {
  std::string d = "<?xml version=\"1.0\" encoding=\"" + encoding + "\"?>\n<!DOCTYPE tv SYSTEM \"xmltv.dtd\">\n<tv>\n";
  for (const std::string& c : channels) d += c + "\n";
  for (const Prog& p : progs) {
    d += "<programme start=\"" + XT(p.start) + "\" stop=\"" + XT(p.stop) + "\" channel=\"" + p.channel +
         "\">\n  <title>" + p.title + "</title>\n";
    if (!p.icon.empty()) d += "  <icon src=\"" + p.icon + "\" />\n";
    d += "</programme>\n";
  }
  return d + "</tv>\n";
}

// An lcn of 0 leaves the element out, so a guide channel then offers only its id and name to match
// on.
std::string Chan(const std::string& id, const std::string& name, int lcn = 0) {
  std::string c = "<channel id=\"" + id + "\">\n  <display-name>" + name + "</display-name>\n";
  if (lcn > 0) c += "  <lcn>" + std::to_string(lcn) + "</lcn>\n";
  return c + "</channel>";
}

// Member order matters here because destruction runs backwards. The server goes first, since its
// handler reads mu_, body_ and status_; then the service and the store, which use the database;
// then the database, before the directory holding its file. The service reads now_ through a
// lambda, so its clock stands still unless a test moves it.
class GuideTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = testing::OpenMigrated(ctx_, tmp_.Join("quillmere.db"));
    store_ = sqlstore::New(*db_, secretbox::Box::New(std::vector<uint8_t>(32, 1)).value());
    svc_ = std::make_shared<Service>(Config{.store = store_, .now = [this] { return now_; }});
    svc_->SetIPTV(true);
    svc_->SetFreebox(true);
  }

  // A source of a kind with its channels (name, number, guide id).
  Source AddSource(std::string_view kind, const std::vector<std::tuple<std::string, int64_t, std::string>>& chans,
                   std::string scope = "all") {
    // Both kinds of source take their guide from the loopback server, which is why allow_local is
    // set: a refresh without it is refused, as a later test checks.
    Source s{.id = id::New(),
             .kind = std::string(kind),
             .name = "Source",
             .url = kind == kKindM3U ? "http://lists.example/l.m3u" : "",
             .allow_local = true,
             .host = kind == kKindFreebox ? "mafreebox.freebox.fr" : "",
             .state = std::string(kind == kKindM3U ? kStateActive : kStateLinked),
             .scope = std::move(scope),
             .xmltv_url = server_.URL("/guide.xml"),
             .created_at = now_,
             .updated_at = now_};
    if (kind == kKindFreebox) s.app_token_sealed = std::vector<uint8_t>(48, 7);
    // EXPECT rather than ASSERT, because a fatal assertion needs a function returning void and
    // this one returns the source.
    Status saved = store_->SaveSource(ctx_, s);
    EXPECT_TRUE(saved) << saved.error().Message();
    std::vector<Channel> cs;
    // Each channel gets a fresh id, so tests tell channels apart by name or by their place in the
    // stored order.
    for (const auto& [name, number, guide] : chans)
      cs.push_back(Channel{.id = id::New(),
                           .source_id = s.id,
                           .number = number,
                           .name = name,
                           .guide_id = guide,
                           .variants = {{"hd", "http://s.example/" + name}}});
    EXPECT_TRUE(store_->ReplaceChannels(ctx_, s.id, cs));
    return s;
  }
  // Body and status change under one lock, so an answer cannot pair an old body with a new status.
  // They stay in force for later requests until the next call.
  void Serve(std::string body, int status = 200) {
    std::lock_guard lock(mu_);
    body_ = std::move(body);
    status_ = status;
  }
  // The stored programmes' titles with their channel's name.
  std::vector<std::string> Stored() {
    // Programmes carry only a channel id; this map turns it back into a name. A programme of an
    // unknown channel would show as ":title" and fail the comparison.
    std::map<id::ID, std::string> names;
    const std::vector<Channel> channels = store_->Channels(ctx_).value();
    for (const Channel& c : channels) names[c.id] = c.name;
    std::vector<std::string> out;
    // Thirty days each way is far wider than the window an import keeps, so a programme that
    // should have been dropped would still be seen here.
    const std::vector<Programme> progs = store_->Programmes(ctx_, now_ - hours(24 * 30), now_ + hours(24 * 30)).value();
    for (const Programme& p : progs) out.push_back(names[p.channel_id] + ":" + p.title);
    return out;
  }
  // A refresh records its outcome in the store, so the copy a test already holds does not show it.
  Source Reread(const Source& s) { return store_->GetSource(ctx_, s.id).value().first; }

  testing::TempDir tmp_;
  Context ctx_;
  Time now_ = ParseRFC3339("2026-03-15T20:00:00Z").value();
  std::unique_ptr<sqlitedb::DB> db_;
  std::shared_ptr<sqlstore::Store> store_;
  std::shared_ptr<Service> svc_;
  std::mutex mu_;
  std::string body_;
  int status_ = 200;
  // The request is ignored: whatever path is asked for gets the current body and status.
  testing::TestServer server_{[this](const testing::SeenRequest&) {
    std::lock_guard lock(mu_);
    return testing::Reply{.status = status_, .body = body_};
  }};
};

TEST_F(GuideTest, MatchesChannelsByGuideIdNumberOrName) {
  const Time t = now_;
  // "Sport 1 HD" has to match "Sport 1" without its quality suffix, "Cinéma 2" to match "CINEMA 2"
  // despite accent and case, and "INFO.fr" to match the guide id "info.fr" even though the display
  // name there is different. "Numéro" shares only its number 6 with the guide, which is not enough
  // for a playlist.
  Source list = AddSource(kKindM3U, {{"Sport 1 HD", 1, ""},
                                     {"Cinéma 2", 2, ""},
                                     {"Info 4K", 3, "INFO.fr"},
                                     {"Doublon", 4, ""},
                                     {"Doublon", 5, ""},
                                     {"Numéro", 6, ""}});
  // Two programmes must be lost: "INFO.fr" differs in case from the declared "info.fr", and
  // "later" has no channel element at all.
  Serve(Doc({Chan("info.fr", "Autre nom"), Chan("s1", "Sport 1"), Chan("c2", "CINEMA 2"), Chan("d", "doublon"),
             Chan("n6", "Personne", 6)},
            {{"info.fr", t, t + hours(1), "Journal"},
             {"s1", t, t + hours(1), "Match"},
             {"c2", t, t + hours(1), "Film"},
             {"d", t, t + hours(1), "Double"},
             {"n6", t, t + hours(1), "Par numéro"},
             {"INFO.fr", t, t + hours(1), "Casse du programme"},
             {"later", t, t + hours(1), "Avant sa chaîne"}}) +
        "");
  ASSERT_TRUE(svc_->RefreshGuideFor(ctx_, list));
  // The lcn matches only the Freebox; programmes name the channel exactly as the guide wrote it.
  EXPECT_THAT(Stored(), UnorderedElementsAre("Info 4K:Journal", "Sport 1 HD:Match", "Cinéma 2:Film", "Doublon:Double"));
  // Both "Doublon" channels give the same text in Stored, so only the id tells which one was
  // matched. Index 3 is number 4, as the channels come back in number order.
  std::vector<Channel> cs = store_->Channels(ctx_).value();
  const std::vector<Programme> progs = store_->Programmes(ctx_, t, t + hours(1)).value();
  for (const Programme& p : progs) {
    if (p.title == "Double") { EXPECT_EQ(p.channel_id, cs[3].id); }  // the first in number order
  }
  Source after = Reread(list);
  EXPECT_EQ(after.last_guide_at, now_);
  EXPECT_EQ(after.last_error, "");

  Source box = AddSource(kKindFreebox, {{"France 2", 2, ""}});
  Serve(Doc({Chan("x", "Personne", 2)}, {{"x", t, t + hours(1), "Par numéro"}}));
  ASSERT_TRUE(svc_->RefreshGuideFor(ctx_, box));
  // Contains, because the playlist's programmes from the first half are still stored beside this
  // one.
  EXPECT_THAT(Stored(), ::testing::Contains("France 2:Par numéro"));
}

TEST_F(GuideTest, KeepsSixHoursBackToEightDaysOnAndAtMost300000) {
  Source s = AddSource(kKindM3U, {{"Une", 1, "une"}});
  const Time t = now_;
  // Measured from the clock, the first programme ended 7 hours ago, beyond the 6 kept, while the
  // second began 5 hours ago and is still running. Seven days ahead is inside the 8-day limit and
  // nine days is outside.
  Serve(Doc({Chan("une", "Une")}, {{"une", t - hours(9), t - hours(7), "Fini depuis 7 h"},
                                   {"une", t - hours(5), t + hours(1), "En cours depuis 5 h"},
                                   {"une", t + hours(24 * 7), t + hours(24 * 7 + 1), "Dans 7 jours"},
                                   {"une", t + hours(24 * 9), t + hours(24 * 9 + 1), "Dans 9 jours"}}));
  ASSERT_TRUE(svc_->RefreshGuideFor(ctx_, s));
  EXPECT_THAT(Stored(), ElementsAre("Une:En cours depuis 5 h", "Une:Dans 7 jours"));

  // 300,001 programmes of a minute: the last is dropped without error.
  std::string doc = "<tv><channel id=\"une\"/>";
  // No two programmes share a start: i = 12345 begins at minute 2345, second 1, and the last, i =
  // 300000, at minute 0, second 30. The latest start is under 10,000 minutes away, about 6.9 days,
  // so the window drops none of them and only the cap can.
  for (int i = 0; i < 300001; i++) {
    const Time a = t + minutes(i % 10000) + seconds(i / 10000);
    doc += "<programme start=\"" + XT(a) + "\" stop=\"" + XT(a + seconds(30)) + "\" channel=\"une\"><title>P" +
           std::to_string(i) + "</title></programme>";
  }
  Serve(testing::Gzip(doc + "</tv>"));
  ASSERT_TRUE(svc_->RefreshGuideFor(ctx_, s));
  // "Dans 7 jours" from the first import also lies in this range, so the exact count shows too
  // that a refresh replaces the source's earlier programmes.
  EXPECT_EQ(store_->Programmes(ctx_, t - hours(1), t + hours(24 * 8)).value().size(), 300000u);
}

TEST_F(GuideTest, GzipLatin1AndFailuresThatKeepTheStoredGuide) {
  Source s = AddSource(kKindM3U, {{"Une", 1, "une"}});
  const Time t = now_;
  // \xE9 is é in Latin-1 and the expected title below is UTF-8, so the text must be both
  // decompressed and converted.
  Serve(testing::Gzip(Doc({Chan("une", "Une")}, {{"une", t, t + hours(1), "Caf\xE9"}}, "ISO-8859-1")));
  ASSERT_TRUE(svc_->RefreshGuideFor(ctx_, s));
  EXPECT_THAT(Stored(), ElementsAre("Une:Café"));

  struct Case {
    std::string body;
    int status;
    std::string message;
  };
  // The first body is well formed apart from its encoding, so its "Autre" would show up if it were
  // imported. The gzip cut at 30 bytes still has its header, so it fails as XML that ends early;
  // the next one has the gzip magic bytes but a method byte of 1 instead of 8, so it cannot be
  // opened at all. The length 11 is four header bytes plus "garbage".
  for (const Case& c : std::vector<Case>{
           {Doc({Chan("une", "Une")}, {{"une", t, t + hours(1), "Autre"}}, "KOI8-R"), 200,
            "le guide XMLTV est mal formé"},
           {"<tv><programme start=", 200, "le guide XMLTV est mal formé"},
           {testing::Gzip("<tv><channel id=\"une\"/></tv>").substr(0, 30), 200, "le guide XMLTV est mal formé"},
           {std::string("\x1F\x8B\x01\x02garbage", 11), 200, "le guide XMLTV compressé est illisible"},
           {"absent", 404, "le guide XMLTV répond HTTP 404"},
       }) {
    Serve(c.body, c.status);
    Status st = svc_->RefreshGuideFor(ctx_, s);
    ASSERT_FALSE(st) << c.message;
    EXPECT_TRUE(Is(st.error(), kErrGuideUnavailable));
    EXPECT_EQ(MessageOf(st.error()), c.message);
    EXPECT_THAT(Stored(), ElementsAre("Une:Café")) << c.message;
  }
  // From here the source is changed only in memory and never saved: the refresh works from the
  // object it is given. Nothing should be listening on the free port, so the connection fails.
  s.xmltv_url = "http://127.0.0.1:" + std::to_string(testing::FreePort()) + "/guide.xml";
  EXPECT_EQ(MessageOf(svc_->RefreshGuideFor(ctx_, s).error()), "le guide XMLTV ne répond pas");
  // Without local access the loopback guide is refused, as no answer.
  s.xmltv_url = server_.URL("/guide.xml");
  s.allow_local = false;
  EXPECT_EQ(MessageOf(svc_->RefreshGuideFor(ctx_, s).error()), "le guide XMLTV ne répond pas");
  // No guide address is not an error: the refresh succeeds with nothing to fetch, even with local
  // access still off.
  s.xmltv_url.clear();
  EXPECT_TRUE(svc_->RefreshGuideFor(ctx_, s));
}

// A document type is never read: nested entities (the billion laughs) and an external one
// naming a local file stay text; the import stays small and the file's words appear nowhere.
TEST_F(GuideTest, EntitiesOfADocumentTypeStayText) {
  const std::string secret = tmp_.Join("secret.txt");
  std::ofstream(secret) << "mot-de-passe-du-serveur";
  std::string dtd = "<!DOCTYPE tv [\n<!ENTITY lol \"lol\">\n";
  std::string prev = "lol";
  // Each level repeats the one before ten times: lol1 stands for 10 "lol", lol2 for 100, lol9 for
  // a billion, about 3 GB of text if it were expanded.
  for (int i = 1; i <= 9; i++) {
    std::string refs;
    for (int k = 0; k < 10; k++) refs += "&" + prev + ";";
    dtd += "<!ENTITY lol" + std::to_string(i) + " \"" + refs + "\">\n";
    prev = "lol" + std::to_string(i);
  }
  dtd += "<!ENTITY xxe SYSTEM \"file://" + secret + "\">\n]>\n";
  Source src = AddSource(kKindM3U, {{"Une", 1, "une"}});
  // Written by hand because Doc puts in its own document type. The external entity is used in both
  // title and description, so each field is checked.
  Serve("<?xml version=\"1.0\"?>\n" + dtd + "<tv>\n" + Chan("une", "Une") + "\n<programme start=\"" + XT(now_) +
        "\" stop=\"" + XT(now_ + hours(1)) + "\" channel=\"une\"><title>&lol9; &xxe;</title><desc>&xxe;</desc></programme>\n</tv>\n");
  ASSERT_TRUE(svc_->RefreshGuideFor(ctx_, src));
  const std::vector<Programme> progs = store_->Programmes(ctx_, now_ - hours(1), now_ + hours(2)).value();
  ASSERT_EQ(progs.size(), 1u);
  EXPECT_EQ(progs[0].title, "&lol9; &xxe;");
  EXPECT_EQ(progs[0].description, "&xxe;");
  EXPECT_EQ(Stored(), std::vector<std::string>{"Une:&lol9; &xxe;"});
}

TEST_F(GuideTest, TheGuideViewersReadAndTheChannelsNowAndNext) {
  // Without an active source: an empty guide.
  Result<std::vector<ProgrammeView>> none = svc_->Guide(ctx_, now_, now_ + hours(6), TestViewer());
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  Source box = AddSource(kKindFreebox, {{"France 2", 2, "f2"}, {"Câble", 40, "cable"}}, "tnt");
  const Time t = now_;
  // "Journal" began before the window asked for below but overlaps it, so it is returned. "Série"
  // starts exactly at the window's end, t + 2 h, and is left out: the end is exclusive.
  Serve(Doc({Chan("f2", "France 2"), Chan("cable", "Câble")},
            {{"f2", t - minutes(30), t + minutes(30), "Journal", "https://img.example/j.png"},
             {"f2", t + minutes(30), t + hours(2), "Film", "HTTP://img.example/f.png"},
             {"f2", t + hours(2), t + hours(3), "Série"},
             {"cable", t, t + hours(1), "Hors TNT"}}));
  ASSERT_TRUE(svc_->RefreshGuideFor(ctx_, box));

  Result<std::vector<ProgrammeView>> g = svc_->Guide(ctx_, t, t + hours(2), TestViewer());
  ASSERT_TRUE(g) << g.error().Message();
  std::vector<std::string> titles;
  for (const ProgrammeView& v : *g) titles.push_back(v.title);
  EXPECT_THAT(titles, ElementsAre("Journal", "Film"));  // the TNT scope hides channel 40
  // Viewers get a path on this service built from the programme's id, not the image address in the
  // guide.
  EXPECT_EQ((*g)[0].image, "/api/v1/tv/programmes/" + (*g)[0].id + "/image");
  EXPECT_EQ((*g)[1].icon, "");  // a scheme in capitals is no icon
  EXPECT_EQ((*g)[1].image, "");
  // ordered_json keeps insertion order, so this checks the order of the keys as well as their
  // names. The programme has no description, and no key for one appears.
  nlohmann::ordered_json j = (*g)[0].ToJSON();
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_THAT(keys, ElementsAre("id", "channel_id", "start", "end", "title", "icon", "image"));

  // Zero, too short, one second too long, and backwards: each is refused with the error on the
  // "to" field.
  for (Duration d : {Duration::zero(), Duration(seconds(30)), Duration(hours(48) + seconds(1)), Duration(-hours(1))}) {
    Result<std::vector<ProgrammeView>> bad = svc_->Guide(ctx_, t, t + d, TestViewer());
    ASSERT_FALSE(bad);
    EXPECT_EQ(FieldsOf(bad.error()).at("to"), "la période doit durer entre 1 minute et 48 heures");
  }
  // Exactly 48 hours is still allowed.
  EXPECT_TRUE(svc_->Guide(ctx_, t, t + hours(48), TestViewer()));
  // Subtracting these two times overflows a signed duration, so the length check must refuse them
  // without trusting a plain difference.
  EXPECT_FALSE(svc_->Guide(ctx_, Time::min() + hours(1), Time::max(), TestViewer()));  // centuries apart

  Result<std::vector<ChannelView>> chans = svc_->Channels(ctx_, TestViewer());
  ASSERT_TRUE(chans);
  ASSERT_EQ(chans->size(), 1u);
  // Both are asserted before being dereferenced below. At the clock's time "Journal" is running
  // and "Film" is the next to start.
  ASSERT_TRUE((*chans)[0].now && (*chans)[0].next);
  EXPECT_EQ((*chans)[0].now->title, "Journal");
  EXPECT_EQ((*chans)[0].next->title, "Film");
  nlohmann::ordered_json cj = (*chans)[0].ToJSON();
  EXPECT_EQ(cj["now"]["image"], "/api/v1/tv/programmes/" + (*chans)[0].now->id + "/image");
}

// The guide job imports the guides of active playlists with the guide on, and writes a
// failure on its playlist.
TEST_F(GuideTest, TheGuideJobImportsActivePlaylists) {
  Source on = AddSource(kKindM3U, {{"Une", 1, "une"}});
  Source off = AddSource(kKindM3U, {{"Deux", 1, "deux"}});
  // The guide served below does cover "Deux", so this flag alone keeps its programme out. Saving
  // again under the same id updates the playlist.
  off.epg = false;
  ASSERT_TRUE(store_->SaveSource(ctx_, off));
  Serve(Doc({Chan("une", "Une"), Chan("deux", "Deux")},
            {{"une", now_, now_ + hours(1), "Un"}, {"deux", now_, now_ + hours(1), "Deux"}}));
  std::vector<jobs::HandlerSpec> handlers = svc_->JobHandlers();
  // The handler is picked by position, so its type is asserted first; reordering JobHandlers fails
  // here instead of running another job.
  ASSERT_EQ(handlers[1].type, kEPGRefreshType);
  Result<std::string> done = handlers[1].handler(ctx_, jobs::Lease{}, [](double) {});
  ASSERT_TRUE(done) << done.error().Message();
  EXPECT_THAT(Stored(), ElementsAre("Une:Un"));

  Serve("broken", 500);
  // The job itself reports the failure, the playlist keeps its message, and the programme imported
  // before stays stored.
  EXPECT_FALSE(handlers[1].handler(ctx_, jobs::Lease{}, [](double) {}));
  EXPECT_EQ(Reread(on).last_error, "le guide XMLTV répond HTTP 500");
  EXPECT_THAT(Stored(), ElementsAre("Une:Un"));
}

// Guides written like the ones above pass xmltv's own validator.
TEST_F(GuideTest, GeneratedGuidesAreValidXMLTV) {
  // Without the validator the test is skipped rather than failed.
  if (access("/usr/bin/tv_validate_file", X_OK) != 0) GTEST_SKIP() << "xmltv-util is not installed";
  const std::string path = tmp_.Join("guide.xml");
  {
    // The stream lives in its own block so that the file is flushed and closed before the
    // validator opens it.
    std::ofstream f(path);
    f << Doc({Chan("une.fr", "Une")}, {{"une.fr", now_, now_ + hours(1), "Titre &amp; suite", "https://img.example/a.png"},
                                       {"une.fr", now_ + hours(1), now_ + hours(2), "Caf\xC3\xA9"}});
  }
  Command cmd;
  cmd.path = "/usr/bin/tv_validate_file";
  // The first argument is the program's own name, as is usual for argv; the file to check comes
  // after it.
  cmd.args = {"tv_validate_file", path};
  // The document type installed with xmltv, not the one on its web site.
  cmd.env = std::vector<std::string>{"PATH=/usr/bin:/bin", "XMLTV_SUPPLEMENT=/usr/share/xmltv"};
  Result<std::string> out = Output(Context(), cmd);
  EXPECT_TRUE(out) << (out ? "" : out.error().Message());
}

}  // namespace
}  // namespace quillmere::livetv
