// The matcher: title comparison and scoring, the decision between a match, a review and
// nothing, the search ladder, and a library run, against a scripted provider and a store
// that records what it is asked to write.
#include "catalog/match.h"

#include <gtest/gtest.h>

#include <deque>

#include "base/format.h"

namespace quillmere::catalog {
namespace {

using metadata::AltTitle;
using metadata::Candidate;

id::ID ID(int n) {
  std::array<uint8_t, 16> b{};
  b[15] = static_cast<uint8_t>(n);
  return id::ID(b);
}

Candidate C(std::string id, std::string title, int year, double popularity = 1, std::string original = "") {
  Candidate c;
  c.id = std::move(id);
  c.title = std::move(title);
  c.year = year;
  c.popularity = popularity;
  c.original_title = std::move(original);
  return c;
}

// A provider answering from tables; every call is recorded as a line.
class FakeProvider : public metadata::Provider, public metadata::AltTitler {
 public:
  std::map<std::string, Result<std::vector<Candidate>>> searches;  // "title|year"
  std::map<std::string, std::vector<AltTitle>> alt;                // by id
  std::map<std::string, Result<metadata::Details>> details;        // by id
  std::map<std::string, Result<metadata::SeasonDetails>> seasons;  // "id/number"
  std::map<std::string, Result<std::string>> finds;                // "source:id"
  Error alt_error;
  mutable std::vector<std::string> calls;

  std::string Name() const override { return "tmdb"; }
  Result<std::vector<Candidate>> Search(const Context&, std::string_view kind, std::string_view title,
                                        int year) const override {
    std::string key = Sprintf("%s|%d", title, year);
    calls.push_back(Sprintf("search %s %s", kind, key));
    auto it = searches.find(key);
    return it == searches.end() ? Result<std::vector<Candidate>>(std::vector<Candidate>{}) : it->second;
  }
  Result<metadata::Details> Details(const Context&, std::string_view kind, std::string_view id) const override {
    calls.push_back(Sprintf("details %s %s", kind, id));
    auto it = details.find(std::string(id));
    if (it == details.end()) return Fail(metadata::kErrNotFound);
    return it->second;
  }
  Result<metadata::SeasonDetails> Season(const Context&, std::string_view id, int number) const override {
    std::string key = Sprintf("%s/%d", id, number);
    calls.push_back("season " + key);
    auto it = seasons.find(key);
    if (it == seasons.end()) return Fail(metadata::kErrNotFound);
    return it->second;
  }
  Result<std::string> FindByExternal(const Context&, std::string_view kind, std::string_view source,
                                     std::string_view id) const override {
    std::string key = Sprintf("%s:%s", source, id);
    calls.push_back(Sprintf("find %s %s", kind, key));
    auto it = finds.find(key);
    return it == finds.end() ? Result<std::string>(std::string()) : it->second;
  }
  Result<std::vector<metadata::Image>> Images(const Context&, std::string_view, std::string_view) const override {
    return std::vector<metadata::Image>{};
  }
  Result<metadata::ImageData> Image(const Context&, std::string_view, std::string_view) const override {
    return Fail(metadata::kErrNotFound);
  }
  Result<std::vector<AltTitle>> AlternativeTitles(const Context&, std::string_view, std::string_view id) const override {
    calls.push_back(Sprintf("alt %s", id));
    if (alt_error) return Fail(alt_error);
    auto it = alt.find(std::string(id));
    return it == alt.end() ? std::vector<AltTitle>{} : it->second;
  }
};

// Records updates; due works come from a queue that drains as works are written with a
// state (as the real store's time of the ask does).
class FakeStore : public MatchStore {
 public:
  mutable std::vector<MatchItem> due;
  std::map<id::ID, std::vector<Item>> children;
  mutable std::vector<MatchUpdate> updates;
  mutable std::vector<id::ID> resets;
  mutable int purges = 0;
  // The update number (1-based) that fails, 0 for none.
  int fail_at = 0;

  Status ApplyMatch(const Context&, const MatchUpdate& u) const override {
    if (fail_at > 0 && static_cast<int>(updates.size()) + 1 == fail_at) return Fail(Error::New("store down"));
    updates.push_back(u);
    if (u.state) std::erase_if(due, [&](const MatchItem& w) { return w.id == u.item_id; });
    return Ok();
  }
  Result<std::vector<Item>> Children(const Context&, const id::ID& id) const override {
    auto it = children.find(id);
    return it == children.end() ? std::vector<Item>{} : it->second;
  }
  Status PurgeUnusedCredits(const Context&) const override {
    purges++;
    return Ok();
  }
  Result<std::vector<MatchItem>> ToMatch(const Context&, const id::ID&, Time, int64_t limit) const override {
    std::vector<MatchItem> out(due.begin(), due.begin() + std::min<int64_t>(limit, static_cast<int64_t>(due.size())));
    return out;
  }
  Status ResetProviderChecked(const Context&, const id::ID& item) const override {
    resets.push_back(item);
    return Ok();
  }
};

struct Rig {
  std::shared_ptr<FakeStore> store = std::make_shared<FakeStore>();
  FakeProvider provider;
  Matcher matcher;
  Context ctx;
  Rig() {
    matcher.store = store;
    matcher.now = [] { return FromUnixMilli(1'700'000'000'123); };
  }
  // Runs the library with the one work and answers its outcome: "auto <id>",
  // "pending_review <ids>", "unmatched", or "error: <text>".
  std::string One(const std::string& title, int64_t year, Kind kind = Kind::kMovie,
                  std::map<std::string, std::string> ids = {}) {
    store->due = {{ID(1), kind, title, year, std::move(ids)}};
    MatchRun run = matcher.MatchLibrary(ctx, provider, nullptr, ID(9));
    if (run.error) return "error: " + run.error.Message();
    if (store->updates.empty()) return "nothing";
    const MatchUpdate& u = store->updates.front();
    std::string out(Name(u.state.value_or(MatchState::kManual)));
    if (u.state == MatchState::kAuto) out += " " + u.ids.at("tmdb");
    for (const Candidate& c : u.candidates) out += " " + c.id;
    return out;
  }
};

TEST(Match, TitleComparison) {
  struct Case {
    const char* a;
    const char* b;
    double want;
  };
  const Case cases[] = {
      {"Amélie", "Amelie", 1},                        // same key
      {"The Matrix", "Matrix", 1},                    // same sort key
      {"Spider-Man", "Spiderman", 1},                 // keys equal without spaces
      {"Marvel Studios' Thor", "Thor", 1},            // brand ignored
      {"The Office (US)", "The Office", 1},           // country tag ignored
      {"Fast Furious", "Fast Furious Hobbs Shaw", 0.5},  // 2 words and 4 beginning with them
      {"Dîner de cons", "Dîner de cons gourmand", 0.75},
      {"Alien", "Aliens", 0},
      {"Pulp Fiction", "Plup Fiction", 1.0 / 3},      // 4 letters: no swap allowed
      {"Shrek Forever", "Sherk Forever", 1},          // one swap of neighbours in a longer word
      {"???", "Alien", 0},                            // no letter: 0
      {"Alien", "", 0},
      {"Paris Paris Paris", "Paris", 1.0 / 3},        // a repeated word counts once
  };
  for (const Case& c : cases) EXPECT_NEAR(Similarity(c.a, c.b), c.want, 1e-9) << c.a << " / " << c.b;

  struct Word {
    const char* a;
    const char* b;
    bool same;
  };
  const Word words[] = {
      {"matrix", "matrix", true},  {"matrix", "amtrix", true},  {"matrix", "matrxi", true},  // swap at the end
      {"matrix", "matrox", false}, {"matrix", "matriy", false},  // last character alone differs
      {"abcd", "bacd", false},     {"abcd", "abcd", true},       {"amélie", "améile", true},
      {"matrix", "mtarxi", false}, {"matrix", "matrixs", false},
  };
  for (const Word& w : words) EXPECT_EQ(SameWord(w.a, w.b), w.same) << w.a << " / " << w.b;

  EXPECT_EQ(WithoutBrand("  Disney's Frozen (UK)"), "Frozen");
  EXPECT_EQ(WithoutBrand("Marvel: Avengers"), "Avengers");
  EXPECT_EQ(WithoutBrand("Tom Clancy's Jack Ryan"), "Jack Ryan");
  EXPECT_EQ(WithoutBrand("Marvelous (us)"), "Marvelous");
  EXPECT_EQ(WithoutCountryTag("Shameless (US)"), "Shameless");
  EXPECT_EQ(WithoutCountryTag("Shameless (US) 2"), "Shameless (US) 2");

  EXPECT_EQ(detail::WithoutAWord("Le Dîner de cons"),
            (std::vector<std::string>{"Dîner de cons", "Le de cons", "Le Dîner cons", "Le Dîner de"}));
  EXPECT_EQ(detail::WithoutAWord("Un de"), (std::vector<std::string>{}));  // under 4 characters
  EXPECT_TRUE(detail::WithoutAWord("Alien").empty());
  EXPECT_TRUE(detail::WithoutAWord("a b c d e f g").empty());
}

TEST(Match, ScoresOfAnExactName) {
  struct Case {
    int64_t year;
    int candidate_year;
    double score;
  };
  const Case cases[] = {{2001, 2001, 1.0}, {2001, 2002, 0.91}, {2001, 2000, 0.91}, {0, 2001, 0.85},
                        {2001, 0, 0.85},   {2001, 2003, 0.7}};
  for (const Case& c : cases) {
    auto [ranked, scores] = Rank("Amélie", c.year, {C("1", "Amélie", c.candidate_year)});
    EXPECT_EQ(scores.at(0), c.score) << c.year << " " << c.candidate_year;
  }
  // An alternative title of a re-release makes the year neutral.
  Candidate re = C("1", "Autre titre", 1990);
  re.alt_titles = {{"Amélie", true}};
  EXPECT_EQ(Rank("Amélie", 2001, {re}).second.at(0), 0.85);
  re.alt_titles = {{"Amélie", false}};
  EXPECT_EQ(Rank("Amélie", 2001, {re}).second.at(0), 0.7);
  // Equal scores by popularity, then in the provider's order.
  auto [order, s] = Rank("X", 2000, {C("a", "X", 2000, 1), C("b", "X", 2000, 5), C("c", "X", 2000, 5)});
  EXPECT_EQ(order[0].id + order[1].id + order[2].id, "bca");
}

TEST(Match, DecisionsOverCandidateSets) {
  struct Case {
    const char* name;
    std::string title;
    int64_t year;
    std::vector<Candidate> found;  // the first search's answer
    std::string want;
  };
  std::vector<Candidate> nine;
  for (int i = 1; i <= 9; i++) nine.push_back(C(std::to_string(i), "Amélie", 1990 + i));
  const Case cases[] = {
      {"exact, same year", "Amélie", 2001, {C("1", "Amélie", 2001)}, "auto 1"},
      {"exact, one year apart", "Amélie", 2001, {C("1", "Amélie", 2002)}, "auto 1"},
      {"exact, year unknown", "Amélie", 0, {C("1", "Amélie", 2001)}, "auto 1"},
      {"exact, other year", "Amélie", 2001, {C("1", "Amélie", 1995)}, "pending_review 1"},
      {"two exact, same score, popular", "Dune", 0, {C("1", "Dune", 1984, 10), C("2", "Dune", 2021, 5)}, "auto 1"},
      {"two exact, same score, not twice", "Dune", 0, {C("1", "Dune", 1984, 10), C("2", "Dune", 2021, 6)},
       "pending_review 1 2"},
      {"two exact, no popularity", "Dune", 0, {C("1", "Dune", 1984, 0), C("2", "Dune", 2021, 0)},
       "pending_review 1 2"},
      {"two exact, one year apart", "Dune", 2021, {C("1", "Dune", 2020), C("2", "Dune", 2021)}, "auto 2"},
      {"clear lead", "Dune", 2021, {C("1", "Dune", 2021), C("2", "Dunes", 2021)}, "auto 1"},
      {"original title", "Le Fabuleux Destin", 2001, {C("7", "Amélie", 2001, 1, "Le Fabuleux Destin")}, "auto 7"},
      {"below 0.5", "Amélie", 2001, {C("1", "Tout autre chose", 2001)}, "unmatched"},
      {"nine ambiguous keep five", "Amélie", 0, nine, "pending_review 1 2 3 4 5"},
  };
  for (const Case& c : cases) {
    Rig rig;
    rig.provider.searches[Sprintf("%s|%d", c.title, c.year)] = c.found;
    for (const Candidate& f : c.found) rig.provider.details[f.id] = metadata::Details{.id = f.id, .title = f.title};
    EXPECT_EQ(rig.One(c.title, c.year), c.want) << c.name;
    if (c.want.starts_with("auto")) continue;
    // Review and nothing record the ask with the first five candidates and their scores.
    const MatchUpdate& u = rig.store->updates.front();
    EXPECT_EQ(u.source, "provider:tmdb") << c.name;
    EXPECT_EQ(u.scores.size(), u.candidates.size()) << c.name;
    EXPECT_EQ(UnixMilli(u.now), 1'700'000'000'123) << c.name;
    EXPECT_FALSE(u.replace) << c.name;
  }
}

TEST(Match, SearchLadder) {
  // Country tag first, with the year; then any year; then without the brand; then each
  // word left out, with any year.
  Rig rig;
  EXPECT_EQ(rig.One("Disney's Le Dîner de cons (FR)", 1998), "unmatched");
  EXPECT_EQ(rig.provider.calls,
            (std::vector<std::string>{
                "search movie Disney's Le Dîner de cons|1998", "search movie Disney's Le Dîner de cons (FR)|0",
                "search movie Le Dîner de cons|1998", "search movie Le Dîner de cons (FR)|0",
                "search movie Disney's Dîner de cons (FR)|0", "search movie Disney's Le de cons (FR)|0",
                "search movie Disney's Le Dîner cons (FR)|0", "search movie Disney's Le Dîner de (FR)|0",
                "search movie Disney's Le Dîner de cons|0"}));

  // The ladder stops at the first rung that finds something; a brand prefix is not
  // counted against the name.
  Rig brand;
  brand.provider.searches["Thor|2011"] = std::vector<Candidate>{C("10195", "Thor", 2011)};
  brand.provider.details["10195"] = metadata::Details{.id = "10195", .title = "Thor"};
  EXPECT_EQ(brand.One("Marvel Studios' Thor", 2011), "auto 10195");
  EXPECT_EQ(brand.provider.calls.size(), 4u);  // three searches, then the details

  // A failing rung that is not fatal stops the ladder with nothing.
  Rig weak;
  weak.provider.searches["Heat|1995"] = Fail(metadata::kErrNotFound);
  EXPECT_EQ(weak.One("Heat", 1995), "unmatched");
  EXPECT_EQ(weak.provider.calls.size(), 1u);
}

TEST(Match, KnownIdsGoStraightToTheDetails) {
  Rig rig;
  metadata::Details d;
  d.id = "194";
  d.title = "Le Fabuleux Destin d'Amélie Poulain";
  d.year = 2001;
  d.age_min = 0;
  d.genres = {"Comédie", "Romance"};
  d.ids = {{"imdb", "tt0211915"}};
  d.images = {{"poster", "/p.jpg", "fr", 500, 750}};
  d.credits = {{"1", "Audrey Tautou", "actor", "Amélie", ""}};
  d.collection = metadata::CollectionRef{"5", "Saga", "", ""};
  rig.provider.details["194"] = d;
  EXPECT_EQ(rig.One("Amelie", 2001, Kind::kMovie, {{"tmdb", "194"}}), "auto 194");
  EXPECT_EQ(rig.provider.calls, (std::vector<std::string>{"details movie 194"}));
  const MatchUpdate& u = rig.store->updates.at(0);
  EXPECT_EQ(u.ids, (std::map<std::string, std::string>{{"imdb", "tt0211915"}, {"tmdb", "194"}}));
  std::vector<std::string> fields;
  for (const Value& v : u.values) fields.push_back(v.field + "=" + v.value);
  EXPECT_EQ(fields, (std::vector<std::string>{"title=\"Le Fabuleux Destin d'Amélie Poulain\"", "year=2001",
                                              "age_min=0", "genres=[\"Comédie\",\"Romance\"]"}));
  EXPECT_TRUE(u.replace);
  EXPECT_EQ(u.artwork, d.images);
  EXPECT_EQ(u.credits, d.credits);
  EXPECT_EQ(u.collection, d.collection);

  // An IMDb id goes through the provider's find first; a TVDB id only when that found none.
  Rig imdb;
  imdb.provider.details["194"] = d;
  imdb.provider.finds["imdb:tt0211915"] = std::string("194");
  EXPECT_EQ(imdb.One("X", 0, Kind::kMovie, {{"imdb", "tt0211915"}, {"tvdb", "7"}}), "auto 194");
  EXPECT_EQ(imdb.provider.calls, (std::vector<std::string>{"find movie imdb:tt0211915", "details movie 194"}));
  Rig tvdb;
  tvdb.provider.finds["imdb:tt1"] = Fail(metadata::kErrNotFound);  // not fatal: tvdb next
  EXPECT_EQ(tvdb.One("X", 0, Kind::kSeries, {{"imdb", "tt1"}, {"tvdb", "7"}}), "unmatched");
  EXPECT_EQ(tvdb.provider.calls[0], "find series imdb:tt1");
  EXPECT_EQ(tvdb.provider.calls[1], "find series tvdb:7");
  EXPECT_EQ(tvdb.provider.calls[2], "search series X|0");

  // A known id the provider lost marks the work unmatched.
  Rig lost;
  EXPECT_EQ(lost.One("X", 0, Kind::kMovie, {{"tmdb", "1"}}), "unmatched");
}

TEST(Match, AlternativeTitlesWhenNotConfident) {
  // "Nikita" in 1990 finds the film listed as "La Femme Nikita" (other year, weak name):
  // its alternative titles, asked for the first three, settle it.
  Rig rig;
  rig.provider.searches["Nikita|1990"] =
      std::vector<Candidate>{C("9", "La Femme Nikita", 1990), C("8", "Nikita", 2010), C("7", "Nikita", 2012)};
  rig.provider.alt["9"] = {{"Nikita", false}};
  rig.provider.details["9"] = metadata::Details{.id = "9", .title = "Nikita"};
  EXPECT_EQ(rig.One("Nikita", 1990), "auto 9");
  EXPECT_EQ(std::count_if(rig.provider.calls.begin(), rig.provider.calls.end(),
                          [](const std::string& c) { return c.starts_with("alt "); }),
            3);
  // A refused key there stops the run; another failure leaves the candidate without.
  Rig refused;
  refused.provider.searches["Nikita|1990"] = std::vector<Candidate>{C("9", "La Femme Nikita", 1990)};
  refused.provider.alt_error = metadata::kErrRefused;
  EXPECT_EQ(refused.One("Nikita", 1990), "error: metadata: the provider refused the API key");
  EXPECT_TRUE(refused.store->updates.empty());
  Rig other;
  other.provider.searches["Nikita|1990"] = std::vector<Candidate>{C("9", "La Femme Nikita", 1990)};
  other.provider.alt_error = metadata::kErrNotFound;
  EXPECT_EQ(other.One("Nikita", 1990), "pending_review 9");
}

TEST(Match, SeriesSeasonsAndEpisodes) {
  Rig rig;
  auto item = [](int id, Kind kind, std::optional<int64_t> index) {
    Item i;
    i.id = ID(id);
    i.kind = kind;
    i.index = index;
    return i;
  };
  rig.store->children[ID(1)] = {item(2, Kind::kSeason, 1), item(3, Kind::kSeason, 2), item(4, Kind::kSeason, 3),
                                item(5, Kind::kSeason, std::nullopt)};
  rig.store->children[ID(2)] = {item(20, Kind::kEpisode, 1), item(21, Kind::kEpisode, 7),
                                item(22, Kind::kEpisode, std::nullopt)};
  rig.store->children[ID(3)] = {item(30, Kind::kEpisode, 1)};
  rig.provider.details["100"] = metadata::Details{.id = "100", .title = "Kaamelott"};
  metadata::SeasonDetails s1{.number = 1, .title = "Livre I", .overview = "o"};
  s1.poster = metadata::Image{"poster", "/s1.jpg", "", 0, 0};
  s1.episodes = {{1, "Heat", "", metadata::Image{"still", "/e1.jpg", "", 0, 0}}, {2, "Autre", "", std::nullopt}};
  rig.provider.seasons["100/1"] = s1;
  rig.provider.seasons["100/3"] = metadata::SeasonDetails{.number = 3, .title = "Livre III"};
  // Season 2 is unknown to the provider: skipped.
  EXPECT_EQ(rig.One("Kaamelott", 2005, Kind::kSeries, {{"tmdb", "100"}}), "auto 100");
  std::vector<std::string> written;
  for (const MatchUpdate& u : rig.store->updates) {
    std::string line = Sprintf("%d", static_cast<int>(u.item_id.Bytes()[15]));
    for (const Value& v : u.values) line += " " + v.field + "=" + v.value;
    for (const metadata::Image& a : u.artwork) line += " " + a.kind + ":" + a.path;
    if (u.state) line += " state";
    written.push_back(line);
  }
  EXPECT_EQ(written, (std::vector<std::string>{"1 title=\"Kaamelott\" state",
                                               "2 title=\"Livre I\" synopsis=\"o\" poster:/s1.jpg",
                                               "20 title=\"Heat\" still:/e1.jpg", "4 title=\"Livre III\""}));
  EXPECT_TRUE(rig.store->resets.empty());

  // A season that fails after the series' own update: the run stops with its error and the
  // series is made due again, so that a retry completes its episodes.
  Rig failing;
  failing.store->children = rig.store->children;
  failing.provider.details = rig.provider.details;
  failing.provider.seasons["100/1"] = s1;
  failing.provider.seasons["100/2"] = Fail(Errorf("%w: 500", metadata::kErrUnavailable));
  EXPECT_EQ(failing.One("Kaamelott", 2005, Kind::kSeries, {{"tmdb", "100"}}),
            "error: metadata: provider unavailable: 500");
  EXPECT_EQ(failing.store->resets, (std::vector<id::ID>{ID(1)}));
}

TEST(Match, LibraryRuns) {
  // Sixty works: two batches; counters by outcome; progress after each work.
  Rig rig;
  for (int i = 1; i <= 60; i++)
    rig.store->due.push_back({ID(i), Kind::kMovie, Sprintf("Film %d", i), 0, {}});
  rig.provider.searches["Film 1|0"] = std::vector<Candidate>{C("1", "Film 1", 2000)};
  rig.provider.details["1"] = metadata::Details{.id = "1", .title = "Film 1"};
  rig.provider.searches["Film 2|0"] = std::vector<Candidate>{C("2", "Film 2", 2000, 1), C("3", "Film 2", 2001, 1)};
  std::vector<int64_t> progress;
  MatchRun run = rig.matcher.MatchLibrary(rig.ctx, rig.provider, [&](int64_t n) { progress.push_back(n); }, ID(9));
  ASSERT_FALSE(run.error) << run.error.Message();
  EXPECT_EQ(ToJSON(run.counters).dump(), R"({"matched":1,"ambiguous":1,"not_found":58})");
  EXPECT_EQ(progress.size(), 60u);
  EXPECT_EQ(progress.back(), 60);

  // A refused key stops at the first work and marks nothing.
  Rig refused;
  refused.store->due = {{ID(1), Kind::kMovie, "A", 2000, {}}, {ID(2), Kind::kMovie, "B", 2000, {}}};
  refused.provider.searches["A|2000"] = Fail(metadata::kErrRefused);
  MatchRun stopped = refused.matcher.MatchLibrary(refused.ctx, refused.provider, nullptr, ID(9));
  EXPECT_TRUE(Is(stopped.error, metadata::kErrRefused));
  EXPECT_TRUE(refused.store->updates.empty());

  // A store failure stops the run too, with the counters so far.
  Rig broken;
  broken.store->due = {{ID(1), Kind::kMovie, "A", 2000, {}}, {ID(2), Kind::kMovie, "B", 2000, {}}};
  broken.store->fail_at = 2;
  MatchRun half = broken.matcher.MatchLibrary(broken.ctx, broken.provider, nullptr, ID(9));
  EXPECT_EQ(half.error.Message(), "store down");
  EXPECT_EQ(half.counters.not_found, 1);

  // A cancelled run stops before the next work.
  Rig cancelled;
  cancelled.store->due = {{ID(1), Kind::kMovie, "A", 2000, {}}};
  auto [ctx, cancel] = WithCancel(Context());
  cancel();
  EXPECT_TRUE(Is(cancelled.matcher.MatchLibrary(ctx, cancelled.provider, nullptr, ID(9)).error, kCanceled));

  // A work the store keeps handing back is asked once per run.
  class Stubborn : public FakeStore {
   public:
    Result<std::vector<MatchItem>> ToMatch(const Context&, const id::ID&, Time, int64_t) const override {
      return std::vector<MatchItem>{{ID(1), Kind::kMovie, "A", 0, {}}};
    }
  };
  Rig stubborn;
  auto store = std::make_shared<Stubborn>();
  stubborn.matcher.store = store;
  EXPECT_EQ(stubborn.matcher.MatchLibrary(stubborn.ctx, stubborn.provider, nullptr, ID(9)).counters.not_found, 1);

  EXPECT_TRUE(rig.matcher.PurgeUnused(rig.ctx));
  EXPECT_EQ(rig.store->purges, 1);
}

TEST(Match, FatalErrors) {
  EXPECT_TRUE(Fatal(metadata::kErrRefused));
  EXPECT_TRUE(Fatal(Errorf("x: %w", metadata::kErrUnavailable)));
  EXPECT_TRUE(Fatal(Errorf("x: %w", kDeadlineExceeded)));
  EXPECT_TRUE(Fatal(kCanceled));
  EXPECT_FALSE(Fatal(metadata::kErrNotFound));
  EXPECT_FALSE(Fatal(Error::New("other")));
}

TEST(Match, CandidateViews) {
  EXPECT_EQ(ProviderImageURL("tmdb", ""), "");
  EXPECT_EQ(ProviderImageURL("tmdb", "/a b&c.jpg"), "/api/v1/admin/metadata/image?provider=tmdb&path=%2Fa+b%26c.jpg");
  EXPECT_EQ(ToJSON(catalog::Candidate{"tmdb", "1", "T", std::nullopt, 0.5, "", ""}).dump(),
            R"({"provider":"tmdb","external_id":"1","title":"T","year":null,"score":0.5})");
  EXPECT_EQ(ToJSON(catalog::Candidate{"tmdb", "1", "T", 2001, 1, "o", "/u"}).dump(),
            R"({"provider":"tmdb","external_id":"1","title":"T","year":2001,"score":1.0,"overview":"o","poster_url":"/u"})");
}

}  // namespace
}  // namespace quillmere::catalog
