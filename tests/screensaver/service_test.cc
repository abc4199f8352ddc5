// The scene over fake sources: the refusal while off, the settings, the backdrops (text-free
// first, photos interleaved, pools), the tonight card and the cut of the cards; the weather
// from a fake Open-Meteo and the Home Assistant cards from a fake Home Assistant on loopback;
// the module's check.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <sstream>

#include "base/strings.h"
#include "base/url.h"
#include "modules/modules.h"
#include "screensaver/internal.h"
#include "testing/test_server.h"

namespace quillmere::screensaver {
namespace {

using json = nlohmann::ordered_json;

// A fresh id per call keeps titles distinct even when their names are equal, and lets a test
// recognise the same title in two lists.
catalog::Summary Title(std::string title, std::vector<catalog::ArtworkView> art, std::optional<int64_t> year = {}) {
  return catalog::Summary{.id = id::New(), .title = std::move(title), .year = year, .artwork = std::move(art)};
}

// Lettering is expressed through the language: empty is a text-free picture, "en" one with text on
// it.
catalog::ArtworkView Art(std::string kind, std::string url, bool text = false) {
  return catalog::ArtworkView{.kind = std::move(kind), .url = std::move(url), .language = text ? "en" : ""};
}

// A catalogue of titles paged by 200 (the cursor is the offset), a continue list and photos.
struct Fakes {
  // The lists are read at the moment of a call, so a test can change them between two scenes; the
  // service sees the change once what it keeps has expired or been dropped.
  std::vector<catalog::Summary> titles;
  std::vector<catalog::ResumeEntry> resume;
  std::vector<Photo> photos;
  std::atomic<int> backdrop_calls{0}, continue_calls{0};  // backdrop pages ask for 200 titles
  bool fail_library = false;

  // The functions hold a pointer to this object, so it must stay in place and outlive the service
  // that uses them.
  Sources Make() {
    Sources s;
    s.library = [this](const Context&, const identity::Principal&, catalog::Query q) -> Result<catalog::Page> {
      // Counted before the failure below, so a refused call counts as a call. The limit of 200
      // tells backdrop pages from the tonight card's use of the same function.
      if (q.limit == 200) backdrop_calls++;
      if (fail_library) return Fail(Error::New("catalog down"));
      // Holds for both uses of the library: the service has to ask for the newest titles first.
      EXPECT_EQ(q.sort, "added_desc");
      size_t from = q.cursor.empty() ? 0 : std::stoul(q.cursor);
      catalog::Page p;
      // With 700 titles and a limit of 200 the pages start at 0, 200, 400 and 600. An offset past
      // the end gives an empty page.
      for (size_t i = from; i < titles.size() && p.items.size() < static_cast<size_t>(q.limit); ++i)
        p.items.push_back(titles[i]);
      // The cursor is set only while titles remain: the page from 600 holds 100, reaches 700 and
      // leaves it empty, which ends the paging.
      if (from + p.items.size() < titles.size()) p.next_cursor = std::to_string(from + p.items.size());
      return p;
    };
    s.continue_watching = [this](const Context&, const identity::Principal&,
                                 int64_t n) -> Result<std::vector<catalog::ResumeEntry>> {
      continue_calls++;
      // The smaller of n and the size keeps the end iterator inside the list when fewer entries
      // exist than are asked for.
      std::vector<catalog::ResumeEntry> out(resume.begin(), resume.begin() + std::min<size_t>(n, resume.size()));
      return out;
    };
    s.photos = [this](const Context&, const identity::Principal&, int64_t n) -> Result<std::vector<Photo>> {
      return std::vector<Photo>(photos.begin(), photos.begin() + std::min<size_t>(n, photos.size()));
    };
    return s;
  }
};

// Settings go in through the module, which shares its service with the fixture, and scenes are
// read from that service. Time moves only when a test changes now_, so the ages of pools and cards
// are exact.
class ScreensaverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The clock is read through the fixture at each call, so adding to now_ is enough to age what
    // the service keeps.
    svc_ = std::make_shared<Service>(Options{.log = logging::NewWith(logging::StreamSink(log_), "json", nullptr, nullptr),
                                             .now = [this] { return now_; }});
    svc_->SetSources(fakes_.Make());
    module_ = std::make_shared<Module>(svc_);
  }
  void Configure(modules::Values v, bool enabled = true) { module_->Configure(ctx_, enabled, v); }
  Result<Scene> Get() { return svc_->Scene(ctx_, who_, "fr"); }
  // Sources of the backdrops in order.
  static std::string Order(const Scene& s) {
    // One letter per backdrop, L for the library and P for anything else, so that an order can be
    // compared as one string.
    std::string out;
    for (const Backdrop& b : s.backdrops) out += b.source == "library" ? "L" : "P";
    return out;
  }
  // The address names the group and the index, which lets a test tell from a backdrop alone which
  // title it came from. Plain titles also carry a poster in first place, so taking the first
  // picture instead of the backdrop would show.
  void AddTitles(int plain, int lettered) {
    for (int i = 0; i < plain; ++i)
      fakes_.titles.push_back(Title("plain " + std::to_string(i), {Art("poster", "/p"), Art("backdrop", "/plain/" + std::to_string(i))}));
    for (int i = 0; i < lettered; ++i)
      fakes_.titles.push_back(Title("text " + std::to_string(i), {Art("backdrop", "/text/" + std::to_string(i), true)}));
  }

  Context ctx_;
  Time now_ = Time(std::chrono::seconds(1'800'000'000));
  std::ostringstream log_;
  // Declared before svc_ and therefore destroyed after it, because the service's sources point
  // into this object. The same holds for the clock and the log stream above.
  Fakes fakes_;
  std::shared_ptr<Service> svc_;
  std::shared_ptr<Module> module_;
  identity::Principal who_{.account_id = id::New(), .role = "adult"};
};

// A service that was never configured refuses the scene, and so does one that is turned off after
// having served. The refusal is checked both as the known error and as the code and HTTP status a
// client gets.
TEST_F(ScreensaverTest, OffUntilEnabledThenDefaults) {
  Result<Scene> off = Get();
  // The result must be a failure before error() is read from it.
  ASSERT_FALSE(off);
  EXPECT_TRUE(Is(off.error(), kErrDisabled));
  const CodedError* coded = As<CodedError>(off.error());
  ASSERT_NE(coded, nullptr);
  EXPECT_EQ(coded->ErrorCode(), "module_disabled");
  EXPECT_EQ(coded->HTTPStatus(), 404);
  EXPECT_EQ(off.error().Message(), "the screensaver module is off");

  Configure({});
  Result<Scene> s = Get();
  ASSERT_TRUE(s) << s.error().Message();
  json j = ToJSON(*s);
  // The whole text is compared, so the order of the keys counts too; the ordered json type keeps
  // them as they were written. Empty lists stay in the output as [].
  EXPECT_EQ(j.dump(), R"({"version":1,"refresh_s":300,"settings":{"idle_min":5,"seconds":true,"slide_s":40,)"
                      R"("night":{"from":"23:00","to":"07:00"}},"backdrops":[],"cards":[]})");
  Configure({}, false);
  EXPECT_FALSE(Get());
}

// Text-free backdrops fill the pool first and lettered ones only take places left over: 70
// text-free titles fill all 60, so none of the 20 lettered ones may appear.
TEST_F(ScreensaverTest, TextFreeBackdropsFirstAtMostSixty) {
  AddTitles(70, 20);
  // This backdrop is text-free but its address has 301 characters, and the next title has a poster
  // only. Neither may enter the pool.
  fakes_.titles.push_back(Title("long", {Art("backdrop", "/" + std::string(300, 'x'))}));
  fakes_.titles.push_back(Title("no backdrop", {Art("poster", "/p")}));
  Configure({});
  Scene s = Get().value();
  ASSERT_EQ(s.backdrops.size(), 60u);
  // A set drops repeats, so 60 entries at the end prove that no backdrop was used twice.
  std::set<std::string> urls;
  for (const Backdrop& b : s.backdrops) {
    EXPECT_TRUE(b.url.starts_with("/plain/")) << b.url;
    EXPECT_EQ(b.source, "library");
    EXPECT_FALSE(b.item_id.empty());
    urls.insert(b.url);
  }
  EXPECT_EQ(urls.size(), 60u);
  EXPECT_EQ(fakes_.backdrop_calls, 1);  // one page of 200 holds the 92 titles

  // With 10 text-free and 20 lettered, all 30.
  fakes_.titles.clear();
  AddTitles(10, 20);
  // Two hours outlast the pool's hour, without which the titles replaced above would not be read.
  // 10 and 20 stay under the limit of 60.
  now_ += hours(2);
  EXPECT_EQ(Get().value().backdrops.size(), 30u);
}

// Paging stops after three pages of 200 even though the third still gives a cursor, so titles from
// index 600 on cannot appear.
TEST_F(ScreensaverTest, PagesAtMostThreeAndKeepsWhatAFailingPageLeft) {
  AddTitles(700, 0);
  Configure({});
  EXPECT_EQ(Get().value().backdrops.size(), 60u);
  EXPECT_EQ(fakes_.backdrop_calls, 3);
  Scene again = Get().value();
  // Skipping the seven characters of "/plain/" leaves the title's index, so "/plain/599" reads as
  // 599, the highest one within three pages.
  for (const Backdrop& b : again.backdrops) EXPECT_LT(std::stoi(b.url.substr(7)), 600);

  fakes_.fail_library = true;
  // The clock has not moved, so only the changed background brings a new read. Here the very first
  // page fails and nothing is left to show: the scene still succeeds, with no backdrops, and the
  // error goes to the log.
  Configure({{"background", "both"}});  // a new background: a new pool
  EXPECT_TRUE(Get().value().backdrops.empty());
  EXPECT_NE(log_.str().find("screensaver: backdrops"), std::string::npos) << log_.str();
}

// A pool that holds something is kept for an hour, an empty one for five minutes, so that a
// library filled later shows up soon.
TEST_F(ScreensaverTest, PoolsLastAnHourAndFollowTheBackground) {
  AddTitles(80, 0);
  Configure({});
  Scene first = Get().value();
  now_ += minutes(59);
  // Compares the whole list in order: within the hour the same backdrops come back in the same
  // sequence.
  EXPECT_EQ(Get().value().backdrops, first.backdrops);
  EXPECT_EQ(fakes_.backdrop_calls, 1);
  // 59 and 2 minutes make 61, just past the hour. The 80 titles fit one page, so the count rises
  // by exactly one.
  now_ += minutes(2);
  Get().value();
  EXPECT_EQ(fakes_.backdrop_calls, 2);

  // An empty pool is asked again after 5 minutes.
  fakes_.titles.clear();
  Configure({{"background", "photos"}});
  // There are no photos, so the library is asked in their place; it is empty too. That is why the
  // library's counter can show when the pool is tried again.
  EXPECT_TRUE(Get().value().backdrops.empty());
  // Taken after the first empty answer: at 4 minutes the count must be unchanged, at 6 it must
  // have grown.
  int calls = fakes_.backdrop_calls;
  now_ += minutes(4);
  Get().value();
  EXPECT_EQ(fakes_.backdrop_calls, calls);
  now_ += minutes(2);
  Get().value();
  EXPECT_GT(fakes_.backdrop_calls, calls);
}

// Photos in landscape are preferred and portraits serve only when there is nothing else; without
// any photo the library takes over.
TEST_F(ScreensaverTest, PhotosInterleavedLandscapeOnlyAndLibraryFallback) {
  AddTitles(3, 0);
  for (int i = 0; i < 5; ++i) fakes_.photos.push_back(Photo{.id = "pho_" + std::to_string(i), .width = 4000, .height = 3000});
  fakes_.photos.push_back(Photo{.id = "pho_portrait", .width = 3000, .height = 4000});
  Configure({{"background", "both"}});
  Scene s = Get().value();
  // The sources alternate, starting with the library, until one runs out: three titles pair with
  // three photos, then the two remaining photos follow. The portrait is left out, which makes
  // eight.
  EXPECT_EQ(Order(s), "LPLPLPPP");
  for (const Backdrop& b : s.backdrops) {
    if (b.source != "photo") continue;
    // A photo's address is built from its id. It has no title and no item to open, so both fields
    // stay empty.
    EXPECT_TRUE(b.url.starts_with("/api/v1/me/library/photos/pho_")) << b.url;
    EXPECT_TRUE(b.url.ends_with("/file"));
    EXPECT_EQ(b.url.find("portrait"), std::string::npos);
    EXPECT_TRUE(b.title.empty());
    EXPECT_TRUE(b.item_id.empty());
  }

  // All portrait: all of them.
  fakes_.photos = {Photo{.id = "pho_a", .width = 3, .height = 4}, Photo{.id = "pho_b", .width = 2, .height = 4}};
  Configure({{"background", "photos"}});
  EXPECT_EQ(Get().value().backdrops.size(), 2u);
  fakes_.photos = {Photo{.id = "pho_a", .width = 3, .height = 4}, Photo{.id = "pho_c", .width = 4, .height = 3}};
  // Going through another background and back makes the service drop its pool, so the new photos
  // are read without moving the clock. No scene is asked for in between, so the change of settings
  // alone must do it.
  Configure({{"background", "library"}});
  Configure({{"background", "photos"}});
  Scene one = Get().value();
  ASSERT_EQ(one.backdrops.size(), 1u);
  EXPECT_EQ(one.backdrops[0].url, "/api/v1/me/library/photos/pho_c/file");

  // No photos: the library instead.
  fakes_.photos.clear();
  // Again a change there and back, to drop the pool holding pho_c now that the photos are gone.
  Configure({{"background", "library"}});
  Configure({{"background", "photos"}});
  EXPECT_EQ(Order(Get().value()), "LLL");
}

// The card joins the next thing to watch with up to three of the newest titles. A private entry is
// passed over for the next one even when it comes first, and the title already shown as next is
// not repeated among the new ones.
TEST_F(ScreensaverTest, TonightNextAndNewestArrivals) {
  catalog::Summary newest = Title("Épisode", {Art("still", "/still")});
  catalog::ResumeEntry priv{.item = Title("Mine", {}), .is_private = true};
  // This copy shares its id with the first library title, which is what lets the card leave that
  // title out of the arrivals.
  catalog::ResumeEntry ep{.item = newest, .parent_title = "Série", .season_number = 1};
  ep.item.index_number = 2;
  fakes_.resume = {priv, ep};
  fakes_.titles = {newest, Title("Film A", {Art("poster", "/pa", true), Art("poster", "/pa2")}, 2020),
                   Title("Film B", {Art("backdrop", "/bb", true)}), Title("Film C", {}), Title("Film D", {})};
  Configure({});
  Scene s = Get().value();
  ASSERT_EQ(s.cards.size(), 1u);
  json card = ToJSON(s.cards[0]);
  EXPECT_EQ(card["kind"], "tonight");
  EXPECT_EQ(card["next"]["item_id"], id::Encode("itm", newest.id));
  EXPECT_EQ(card["next"]["title"], "Série");
  EXPECT_EQ(card["next"]["subtitle"], "S01E02 · Épisode");
  EXPECT_EQ(card["next"]["image"], "/still");
  // Five titles less the one shown as next leaves four; Film D is cut by the limit of three.
  ASSERT_EQ(card["new"].size(), 3u) << card.dump();
  // Film A has two posters and the text-free one wins although it comes second. The year serves as
  // subtitle.
  EXPECT_EQ(card["new"][0], json({{"item_id", id::Encode("itm", fakes_.titles[1].id)},
                                  {"title", "Film A"},
                                  {"subtitle", "2020"},
                                  {"image", "/pa2"}}));
  // Film B has no poster, so its backdrop is used, even with text on it. Film C has no picture,
  // and its image key is left out instead of being empty.
  EXPECT_EQ(card["new"][1]["image"], "/bb");
  EXPECT_FALSE(card["new"][2].contains("image"));

  // Nothing to show: no card, and none is looked for again for 5 minutes.
  fakes_.resume.clear();
  fakes_.titles.clear();
  // Turning the card off and on again drops the one that was kept, so the emptied lists are read
  // at once.
  Configure({{"tonight", false}});
  Configure({});
  EXPECT_TRUE(Get().value().cards.empty());
  int calls = fakes_.continue_calls;
  now_ += minutes(4);
  EXPECT_TRUE(Get().value().cards.empty());
  EXPECT_EQ(fakes_.continue_calls, calls);
  now_ += minutes(2);
  Get().value();
  // Six minutes after the empty answer the list is asked for again, exactly once.
  EXPECT_EQ(fakes_.continue_calls, calls + 1);
}

// --- A fake Open-Meteo ------------------------------------------------------------------------

json Geo(std::vector<json> results) { return json{{"results", results}}; }

// Builds 48 hourly entries over two days that cross the end of a month, so hours after midnight
// must be found by date and not by hour alone. In the daily lists the first value is today's.
json Forecast(std::string now = "2025-01-31T14:15") {
  json hours = json::array(), temps = json::array(), codes = json::array();
  for (int d : {31, 1}) {
    for (int h = 0; h < 24; ++h) {
      hours.push_back(Sprintf(d == 31 ? "2025-01-31T%02d:00" : "2025-02-01T%02d:00", h));
      // The .26 makes the rounding to one decimal visible: 15.26 at 15:00 is shown as 15.3.
      temps.push_back(h + 0.26);
      // 18:00 carries a code that the card does not accept, on both days, to show that a single
      // bad hour is skipped without failing the card.
      codes.push_back(h == 18 ? 100 : 3);
    }
  }
  return json{{"current", {{"time", now}, {"temperature_2m", 7.25}, {"weather_code", 61}, {"is_day", 1}}},
              {"hourly", {{"time", hours}, {"temperature_2m", temps}, {"weather_code", codes}}},
              {"daily",
               {{"temperature_2m_min", {2.04, 1}},
                {"temperature_2m_max", {9.96, 8}},
                {"precipitation_sum", {-1, 0}},
                {"sunrise", {"2025-01-31T08:12", "x"}},
                {"sunset", {"2025-01-31T17:45"}}}}};
}

// One loopback server plays both services: addresses under /v1/search get the city results, all
// others the forecast. Tests replace the replies between calls with Set, under the same lock that
// the request handler takes.
class OpenMeteo {
 public:
  OpenMeteo()
      : server_([this](const testing::SeenRequest& r) {
          std::lock_guard lock(mu_);
          testing::Reply reply;
          reply.headers = {{"Content-Type", "application/json"}};
          if (r.target.starts_with("/v1/search")) {
            reply.body = geo.dump();
          } else {
            // The status applies to the forecast alone; the city search keeps answering 200. A
            // failing forecast is thus met after the city has been found.
            reply.status = forecast_status;
            reply.body = forecast.dump();
          }
          return reply;
        }) {}
  // The client has to be allowed private addresses and plain http, since the fake listens on
  // loopback without TLS.
  std::unique_ptr<Weather> Make(std::function<Time()> now) {
    return std::make_unique<Weather>(
        std::move(now), outbound::New({.any_host = true, .allow_private = true, .allow_http = true}),
        server_.URL("/v1/search"), server_.URL("/v1/forecast"));
  }
  std::vector<testing::SeenRequest> Requests() { return server_.Requests(); }
  void Set(json g, json f, int status = 200) {
    std::lock_guard lock(mu_);
    geo = std::move(g);
    forecast = std::move(f);
    forecast_status = status;
  }
  // Ends with a slash, so callers append "v1/search" without one.
  std::string URL() { return server_.URL("/"); }

 private:
  std::mutex mu_;
  json geo, forecast;
  int forecast_status = 200;
  // Declared last, so it starts after the lock and the replies exist and stops before they are
  // destroyed; its handler uses both.
  testing::TestServer server_;
};

// A request's target has only a path and a query, so a placeholder host is put in front to make it
// a full address that ParseURL can read.
std::map<std::string, std::string> QueryOf(const std::string& target) {
  std::map<std::string, std::string> out;
  for (auto& [k, v] : ParseURL("http://x" + target).value().QueryParams()) out[k] = v;
  return out;
}

// Follows one city from the search through the forecast to the card. The country after the comma
// filters the results: the first one is in France and is dropped, and the first in Espagne,
// Valencia, wins over the later match.
TEST(Weather, LocatesTheCityAndBuildsTheCard) {
  OpenMeteo om;
  Time now = Time(std::chrono::seconds(1'800'000'000));
  om.Set(Geo({{{"name", "Valence"}, {"latitude", 44.93}, {"longitude", 4.89}, {"country", "France"}, {"admin1", "Drôme"}},
              {{"name", "Valencia"}, {"latitude", 39.47}, {"longitude", -0.38}, {"country", "Espagne"}},
              {{"name", "Valence ES"}, {"latitude", 45.75}, {"longitude", -3}, {"country", "Espagne"}}}),
         Forecast());
  auto w = om.Make([&] { return now; });
  Context ctx;
  Result<WeatherCard> card = w->Card(ctx, "Valence, Espagne");
  ASSERT_TRUE(card) << card.error().Message();
  std::vector<testing::SeenRequest> seen = om.Requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_TRUE(seen[0].target.starts_with("/v1/search?count=20&format=json&language=fr&name=Valence")) << seen[0].target;
  std::map<std::string, std::string> q = QueryOf(seen[1].target);
  // Coordinates are sent with one decimal: 39.47 becomes 39.5 and -0.38 becomes -0.4.
  EXPECT_EQ(q["latitude"], "39.5");
  EXPECT_EQ(q["longitude"], "-0.4");
  EXPECT_EQ(q["current"], "temperature_2m,weather_code,is_day");
  EXPECT_EQ(q["timezone"], "auto");
  EXPECT_NE(seen[1].target.find("current=temperature_2m%2Cweather_code%2Cis_day&daily="), std::string::npos);

  json j = ToJSON(Card(*card));
  EXPECT_EQ(j["place"], "Valencia");
  // 7.25 is rounded up to 7.3, unlike the even-digit rule of Number in the Home Assistant cards.
  // The is_day value 1 comes out as a boolean.
  EXPECT_EQ(j["now"], json({{"temp_c", 7.3}, {"code", 61}, {"is_day", true}}));
  // The times keep only the part after the T of the first day's entries, and 9.96 rounds to 10.0.
  // The negative rainfall of the forecast is left out.
  EXPECT_EQ(j["today"], json({{"min_c", 2.0}, {"max_c", 10.0}, {"sunrise", "08:12"}, {"sunset", "17:45"}}));
  std::vector<std::string> at;
  for (const json& h : j["hours"]) at.push_back(h["at"].get<std::string>());
  // 18:00 carries code 100 and is skipped.
  EXPECT_EQ(at, (std::vector<std::string>{"15:00", "21:00", "00:00", "03:00"}));
  EXPECT_EQ(j["hours"][0], json({{"at", "15:00"}, {"temp_c", 15.3}, {"code", 3}}));

  // The same city in other letters: the cached place and card.
  ASSERT_TRUE(w->Card(ctx, "VALENCE, ESPAGNE"));
  EXPECT_EQ(om.Requests().size(), 2u);

  // Rounded coordinates: 45.75 and -3 are sent as 45.8 and -3.0.
  om.Set(Geo({{{"name", "Ailleurs"}, {"latitude", 45.75}, {"longitude", -3}, {"country", "France"}}}),
         Forecast("2025-01-31T15:00"));
  Result<WeatherCard> other = w->Card(ctx, "Ailleurs");
  ASSERT_TRUE(other) << other.error().Message();
  // The last request is the forecast, because the city has to be located before its weather can be
  // asked for.
  q = QueryOf(om.Requests().back().target);
  EXPECT_EQ(q["latitude"], "45.8");
  EXPECT_EQ(q["longitude"], "-3.0");
  EXPECT_EQ(other->hours.at(0).at, "21:00");  // 15:00 is not after 15:00; 18:00 is skipped

  // No result in the country asked for.
  Result<screensaver::Place> none = w->Place(ctx, "Ailleurs, Espagne");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "ville introuvable : Ailleurs, Espagne");
}

// A failure is kept per city and without regard to case, so "lyon" repeats Lyon's error after 30 s
// with no request, while Paris is not held back by it.
TEST(Weather, AFailureIsRepeatedForAMinute) {
  OpenMeteo om;
  Time now = Time(std::chrono::seconds(1'800'000'000));
  om.Set(Geo({{{"name", "Lyon"}, {"latitude", 45.76}, {"longitude", 4.83}, {"country", "France"}},
              {{"name", "Paris"}, {"latitude", 48.85}, {"longitude", 2.35}, {"country", "France"}}}),
         json::object(), 503);
  auto w = om.Make([&] { return now; });
  Context ctx;
  Result<WeatherCard> a = w->Card(ctx, "Lyon");
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().Message(), "Open-Meteo a répondu 503");
  size_t asked = om.Requests().size();
  now += seconds(30);
  EXPECT_EQ(w->Card(ctx, "lyon").error().Message(), "Open-Meteo a répondu 503");
  EXPECT_EQ(om.Requests().size(), asked);
  EXPECT_FALSE(w->Card(ctx, "Paris"));  // another city is asked at once
  EXPECT_GT(om.Requests().size(), asked);

  // A current temperature and an accepted weather code are both required. The cases lack one or
  // the other, or the whole current section, and end in the same message.
  struct Case {
    json forecast;
    const char* want;
  } cases[] = {
      {json{{"current", {{"temperature_2m", 3}, {"weather_code", 100}}}}, "Open-Meteo : pas de conditions actuelles"},
      {json{{"current", {{"weather_code", 1}}}}, "Open-Meteo : pas de conditions actuelles"},
      {json{{"hourly", {}}}, "Open-Meteo : pas de conditions actuelles"},
  };
  for (const Case& c : cases) {
    Result<WeatherCard> r = CardOf(c.forecast, "x");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), c.want) << c.forecast;
  }
  // Everything beyond the current temperature and code is optional. The null minimum is dropped,
  // so there is no "today" at all, nor "hours" or "is_day", instead of keys with empty values.
  Result<WeatherCard> bare = CardOf(json{{"current", {{"temperature_2m", 3}, {"weather_code", 2}}},
                                         {"daily", {{"temperature_2m_min", {nullptr}}}}},
                                    "x");
  ASSERT_TRUE(bare);
  EXPECT_EQ(ToJSON(Card(*bare)).dump(), R"({"kind":"weather","place":"x","now":{"temp_c":3.0,"code":2}})");
  // Both the bracket and the comma separate the name from its qualifiers. The name keeps its case;
  // the qualifiers are put in lower case to be compared.
  EXPECT_EQ(SplitCity("Saint-Jean (Haute-Garonne, France)"),
            (std::pair<std::string, std::vector<std::string>>{"Saint-Jean", {"haute-garonne", "france"}}));
}

// --- A fake Home Assistant ---------------------------------------------------------------------

class FakeHA {
 public:
  FakeHA()
      : server_([this](const testing::SeenRequest& r) {
          std::lock_guard lock(mu_);
          testing::Reply reply;
          // Checked before the path, so a wrong token gets 401 everywhere. The JSON content type
          // is required on GET requests too, which makes each call prove that both headers were
          // sent.
          if (r.header.Get("Authorization") != "Bearer " + token || r.header.Get("Content-Type") != "application/json") {
            reply.status = 401;
            return reply;
          }
          reply.headers = {{"Content-Type", "application/json"}};
          if (r.target == "/api/") {
            reply.body = R"({"message":"API running."})";
          } else if (r.target == "/api/states" && !redirect.empty()) {
            // Only the list of states is redirected; /api/ still answers, so the connection itself
            // looks fine.
            reply.status = 302;
            reply.headers.push_back({"Location", redirect});
          } else if (r.target == "/api/states") {
            // Home Assistant returns a service's data only when return_response is in the query,
            // so the fake accepts the to-do request below only with it and as a POST.
            reply.body = states.dump();
          } else if (r.target == "/api/services/todo/get_items?return_response" && r.method == "POST") {
            reply.body = todos.dump();
          } else {
            reply.status = 404;
          }
          return reply;
        }) {}
  // The trailing slash is removed because tests append paths that start with one.
  std::string Base() {
    std::string u = server_.URL("/");
    return u.substr(0, u.size() - 1);
  }
  std::vector<testing::SeenRequest> Requests() { return server_.Requests(); }

  std::mutex mu_;
  std::string token = "tok-123";
  std::string redirect;  // where /api/states sends the client, when set
  json states = json::array();
  json todos = json::object();

 private:
  // Last in the class, so the server stops before the fields its handler reads are destroyed.
  testing::TestServer server_;
};

// The last_changed field is not used by the cards; it shows that unknown fields in a state do no
// harm.
json HAStateJSON(std::string id, std::string state, json attrs = json::object()) {
  return json{{"entity_id", id}, {"state", state}, {"attributes", attrs}, {"last_changed", "x"}};
}

// Changes the options the service would use just enough to reach loopback and passes the rest on,
// so other rules, such as the one on redirects, are still tested.
outbound::Options Loopback(outbound::Options o) {
  o.local_network = false;
  o.allow_private = true;
  return o;
}

TEST(HomeAssistantCards, EntitiesAndTodoListsInConfiguredOrder) {
  FakeHA ha;
  ha.states = json::array({HAStateJSON("sensor.puissance", "1534.2", {{"unit_of_measurement", "W"}, {"device_class", "power"}}),
                           HAStateJSON("binary_sensor.porte", "on", {{"device_class", "door"}, {"friendly_name", " Porte "}}),
                           HAStateJSON("todo.courses", "3", {{"friendly_name", "Courses"}}),
                           HAStateJSON("light.other", "on")});
  json items = json::array();
  // The three completed tasks come first in the list, so the card has to reorder them: nine open
  // ones, t3 to t11, then the done ones.
  for (int i = 0; i < 12; ++i)
    items.push_back({{"summary", "t" + std::to_string(i)}, {"status", i < 3 ? "completed" : "needs_action"}});
  ha.todos = {{"changed_states", json::array()},
              {"service_response",
               {{"todo.courses", {{"items", items}}},
                {"todo.menage", {{"items", {{{"summary", "a"}, {"status", "completed"}}, {{"summary", "b"}, {"status", "needs_action"}}}}}},
                {"todo.vide", {{"items", json::array()}}}}}};
  Time now = Time(std::chrono::seconds(1'800'000'000));
  HomeAssistant h(Loopback, [&] { return now; });
  // The fake compares the token exactly, so the spaces around it must be trimmed, and the
  // /lovelace path must be gone before /api/states is appended.
  Config cfg = ParseConfig({{"ha", true},
                            {"ha_url", ha.Base() + "/lovelace"},
                            {"ha_token", " tok-123 "},
                            {"ha_entities", "todo.menage = Ménage\nsensor.puissance = Conso\nbinary_sensor.porte\n"
                                            "sensor.inconnu\ntodo.courses\ntodo.vide"}});
  // ParseConfig does not set this flag, and without it Home Assistant counts as not configured.
  cfg.on = true;
  h.Reconfigure(cfg);
  Context ctx;
  Result<std::vector<Card>> cards = h.Cards(ctx, "fr", cfg);
  ASSERT_TRUE(cards) << cards.error().Message();
  json all = json::array();
  for (const Card& c : *cards) all.emplace_back(ToJSON(c));
  ASSERT_EQ(all.size(), 3u) << all.dump();
  // A configured label wins, as for "Conso"; otherwise the friendly name is used, trimmed from "
  // Porte ".
  EXPECT_EQ(all[0].dump(), R"({"kind":"entities","title":"Maison","items":[)"
                           R"({"label":"Conso","value":"1,5 kW","icon":"zap"},)"
                           R"({"label":"Porte","value":"Ouverte","icon":"door-open","tone":"warning"}]})");
  EXPECT_EQ(all[1].dump(), R"({"kind":"tasks","title":"Ménage","items":[{"text":"b","done":false},{"text":"a","done":true}]})");
  EXPECT_EQ(all[2]["title"], "Courses");
  // Eight of the twelve tasks are shown, t3 to t10. The four counted as more are t11 and the three
  // completed ones.
  EXPECT_EQ(all[2]["items"].size(), 8u);
  EXPECT_EQ(all[2]["items"][0], json({{"text", "t3"}, {"done", false}}));
  EXPECT_EQ(all[2]["more"], 4);

  std::vector<testing::SeenRequest> seen = ha.Requests();
  // One request reads all states and one reads all to-do lists together, however many lists are
  // configured.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(json::parse(seen[1].body).dump(),
            R"({"entity_id":["todo.menage","todo.courses","todo.vide"],"status":["needs_action","completed"]})");

  // Within 30 s the answer is reused, whatever the language; English texts after.
  Result<std::vector<Card>> en = h.Cards(ctx, "en-GB", cfg);
  ASSERT_TRUE(en);
  // The texts are made from the kept answer at each call, which is why a change of language needs
  // no request.
  EXPECT_EQ(ToJSON(en->at(0))["title"], "Home");
  EXPECT_EQ(ToJSON(en->at(0))["items"][0]["value"], "1.5 kW");
  EXPECT_EQ(ha.Requests().size(), 2u);
  now += seconds(31);
  ASSERT_TRUE(h.Cards(ctx, "fr", cfg));
  // 31 seconds are past the limit of 30, so both requests are made again: 2 and 2 make 4.
  EXPECT_EQ(ha.Requests().size(), 4u);
  EXPECT_TRUE(h.Ping(ctx, cfg));

  // Ten entities with states: the first eight.
  ha.states = json::array();
  std::string ten;
  for (int i = 0; i < 10; ++i) {
    ha.states.push_back(HAStateJSON("switch.s" + std::to_string(i), "off"));
    ten += "switch.s" + std::to_string(i) + "\n";
  }
  // The clock has not moved since the last read, yet the new switches must appear: an answer kept
  // for another list of entities is not reused.
  cfg.entities = ParseConfig({{"ha_entities", ten}}).entities;
  Result<std::vector<Card>> many = h.Cards(ctx, "fr", cfg);
  ASSERT_TRUE(many);
  EXPECT_EQ(std::get<EntitiesCard>(many->at(0)).items.size(), 8u);
}

TEST(HomeAssistantCards, ARefusedTokenAndNoRedirects) {
  FakeHA ha;
  Time now = Time(std::chrono::seconds(1'800'000'000));
  HomeAssistant h(Loopback, [&] { return now; });
  Config cfg = ParseConfig({{"ha", true}, {"ha_url", ha.Base()}, {"ha_token", "wrong"}, {"ha_entities", "light.a"}});
  Context ctx;
  // The address and token are there, but the flag is still false, so the check stops before
  // asking.
  EXPECT_EQ(h.Ping(ctx, cfg).error().Message(), "pas configuré");
  cfg.on = true;
  h.Reconfigure(cfg);
  Result<std::vector<Card>> cards = h.Cards(ctx, "fr", cfg);
  ASSERT_FALSE(cards);
  EXPECT_EQ(cards.error().Message(), "jeton d’accès refusé");
  // The message must not contain the token, since it is shown to people and may be logged.
  EXPECT_EQ(cards.error().Message().find("wrong"), std::string::npos);
  // The failure is repeated for 30 s without asking again.
  size_t asked = ha.Requests().size();
  EXPECT_FALSE(h.Cards(ctx, "fr", cfg));
  EXPECT_EQ(ha.Requests().size(), asked);

  // A redirect is answered as it is: the token never travels to another address.
  FakeHA elsewhere;
  ha.redirect = elsewhere.Base() + "/api/states";
  cfg.ha_token = "tok-123";
  // The new token must take effect at once: the clock has not moved, so without the
  // reconfiguration the kept refusal would still be repeated.
  h.Reconfigure(cfg);
  Result<std::vector<Card>> moved = h.Cards(ctx, "fr", cfg);
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().Message(), "réponse 302");
  EXPECT_TRUE(elsewhere.Requests().empty());
}

// Weather, entities, four lists and tonight would make seven cards. The cut to six drops the last
// list, not tonight, which has its place kept at the end.
TEST_F(ScreensaverTest, CardsAreCutToSixWithTonightLast) {
  OpenMeteo om;
  om.Set(Geo({{{"name", "Lyon"}, {"latitude", 45.76}, {"longitude", 4.83}, {"country", "France"}}}), Forecast());
  FakeHA ha;
  ha.states = json::array({HAStateJSON("light.a", "on")});
  json lists = json::object();
  std::string entities = "light.a\n";
  for (int i = 0; i < 4; ++i) {
    std::string id = "todo.l" + std::to_string(i);
    lists[id] = {{"items", {{{"summary", "x"}, {"status", "needs_action"}}}}};
    entities += id + "\n";
  }
  ha.todos = {{"service_response", lists}};
  // The service is replaced to point at the fakes, and the module below has to be rebuilt with it,
  // because Configure goes through the module. The http client serves the weather; tune adapts the
  // one for Home Assistant.
  svc_ = std::make_shared<Service>(Options{.sources = fakes_.Make(),
                                           .now = [this] { return now_; },
                                           .http = outbound::New({.any_host = true, .allow_private = true, .allow_http = true}),
                                           .geo_url = om.URL() + "v1/search",
                                           .forecast_url = om.URL() + "v1/forecast",
                                           .tune = Loopback});
  module_ = std::make_shared<Module>(svc_);
  // One title in the library is enough for a tonight card.
  AddTitles(1, 0);
  modules::Values v{{"weather", true}, {"weather_city", "Lyon"}, {"ha", true}, {"ha_url", ha.Base()},
                    {"ha_token", "tok-123"}, {"ha_entities", entities}};
  Configure(v);
  EXPECT_TRUE(svc_->CheckHealth(ctx_)) << svc_->CheckHealth(ctx_).error().Message();
  Scene s = Get().value();
  // With Home Assistant cards the scene is refreshed every 30 s instead of every 300.
  EXPECT_EQ(s.refresh_s, 30);
  std::vector<std::string> kinds;
  for (const Card& c : s.cards) kinds.push_back(ToJSON(c)["kind"].get<std::string>());
  EXPECT_EQ(kinds, (std::vector<std::string>{"weather", "entities", "tasks", "tasks", "tasks", "tonight"}));
  // Index 4 is the third list, so l3 is the one cut. Without a friendly name or a label the
  // entity's id is the title.
  EXPECT_EQ(ToJSON(s.cards[4])["title"], "todo.l2");

  // With tonight off its place goes to the fourth list: 1 + 1 + 4 fills the six exactly.
  v["tonight"] = false;
  Configure(v);
  kinds.clear();
  Scene without = Get().value();
  for (const Card& c : without.cards) kinds.push_back(ToJSON(c)["kind"].get<std::string>());
  EXPECT_EQ(kinds, (std::vector<std::string>{"weather", "entities", "tasks", "tasks", "tasks", "tasks"}));

  // A refused token: no Home Assistant cards, still a refresh of 30 s, and the check says why.
  v["ha_token"] = "bad";
  Configure(v);
  Scene refused = Get().value();
  // The short refresh is kept although Home Assistant failed, so its cards can return soon after
  // it recovers. Its failure leaves the weather card untouched.
  EXPECT_EQ(refused.refresh_s, 30);
  EXPECT_EQ(refused.cards.size(), 1u);
  Status health = svc_->CheckHealth(ctx_);
  ASSERT_FALSE(health);
  EXPECT_EQ(health.error().Message(), "connexion à Home Assistant : jeton d’accès refusé");
}

// Check reports a setting still to be given as SetupNeeded, and otherwise the problems that
// ParseConfig noted or what the connection answered.
TEST_F(ScreensaverTest, CheckSaysWhatIsMissing) {
  Configure({{"weather", true}});
  Status st = module_->Check(ctx_);
  ASSERT_FALSE(st);
  EXPECT_NE(As<modules::SetupNeeded>(st.error()), nullptr);
  EXPECT_EQ(st.error().Message(), "Donnez la ville de la météo");

  // The problems are joined with " ; " in ParseConfig's order. They come before missing settings:
  // the city is still not given here, but is not mentioned.
  Configure({{"weather", true}, {"night_from", "25:00"}, {"ha_url", "ftp://x"}});
  EXPECT_EQ(module_->Check(ctx_).error().Message(),
            "les heures de nuit s’écrivent HH:MM, par exemple 23:00 ; l’adresse de Home Assistant doit commencer par "
            "http:// ou https://");

  // The address alone is not enough; without a token the check asks for both and does not try to
  // connect.
  Configure({{"ha", true}, {"ha_url", "http://ha.local:8123"}});
  st = module_->Check(ctx_);
  EXPECT_NE(As<modules::SetupNeeded>(st.error()), nullptr);
  EXPECT_EQ(st.error().Message(), "Donnez l’adresse de Home Assistant et un jeton d’accès");

  FakeHA ha;
  svc_ = std::make_shared<Service>(Options{.tune = Loopback});
  module_ = std::make_shared<Module>(svc_);
  Configure({{"ha", true}, {"ha_url", ha.Base()}, {"ha_token", "tok-123"}});  // no entities: still pinged
  EXPECT_TRUE(module_->Check(ctx_));
  // The one request is the ping: with no entities there are no states to read, but the address and
  // token can still be proved.
  EXPECT_EQ(ha.Requests().size(), 1u);
  EXPECT_EQ(module_->Unavailable(), "");
  EXPECT_EQ(Get().value().refresh_s, 300);  // without entities the Home Assistant part is off
}

}  // namespace
}  // namespace quillmere::screensaver
