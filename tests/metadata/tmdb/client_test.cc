#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/format.h"
#include "base/strings.h"
#include "metadata/tmdb/fake_tmdb.h"
#include "metadata/tmdb/tmdb.h"

namespace quillmere::metadata::tmdb {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::FakeTMDB;
using testing::JSON;
using testing::Reply;
using testing::Seen;

constexpr std::string_view kHexKey = "0123456789abcdef0123456789abcdef";
constexpr std::string_view kToken = "eyJhbGciOiJIUzI1NiJ9.eyJhdWQiOiJzZWNyZXQtdG9rZW4ifQ.c2lnbmF0dXJl";

class TMDBClientTest : public ::testing::Test {
 protected:
  std::shared_ptr<Client> Make(std::string language = "fr-FR", std::string_view key = kHexKey) {
    return New(fake_.OptionsFor(std::string(key), std::move(language)));
  }
  Context ctx_;
  FakeTMDB fake_;
};

TEST_F(TMDBClientTest, NewBuildsAGuardedClientForTheTwoTMDBHosts) {
  std::shared_ptr<Client> c = New({.key = "k"});
  const outbound::Options& o = c->http().options();
  EXPECT_EQ(o.max_body, 8 * 1024 * 1024);
  EXPECT_EQ(o.min_interval, std::chrono::milliseconds(250));
  EXPECT_EQ(o.user_agent, "Quillmere (+metadata)");
  EXPECT_EQ(o.timeout, std::chrono::seconds(15));
  EXPECT_THAT(o.hosts, ElementsAre("api.themoviedb.org", "image.tmdb.org"));
  EXPECT_FALSE(o.allow_private);
  EXPECT_FALSE(o.allow_http);
  EXPECT_FALSE(o.any_host);
  EXPECT_EQ(c->options().api_base, "https://api.themoviedb.org/3");
  EXPECT_EQ(c->options().image_base, "https://image.tmdb.org/t/p");
  EXPECT_EQ(c->options().language, "fr-FR");
  EXPECT_EQ(c->Name(), "tmdb");

  struct Case {
    std::string language, country, prefix;
  };
  for (const Case& c : std::vector<Case>{{"fr-FR", "FR", "fr"},
                                         {"fr-ca", "CA", "fr"},
                                         {"en-GB", "GB", "en"},
                                         {"de", "US", "de"},
                                         {"pt-BRA", "US", "pt"}}) {
    std::shared_ptr<Client> cl = New({.key = "k", .language = c.language});
    EXPECT_EQ(cl->country(), c.country) << c.language;
    EXPECT_EQ(cl->prefix(), c.prefix) << c.language;
  }
}

TEST_F(TMDBClientTest, KeyTravelsAsAPIKeyOrBearerToken) {
  const std::string upper = strings::ToUpper(kHexKey);
  struct Case {
    std::string key;
    std::string api_key;  // expected query value; empty: a bearer token
    std::string bearer;
  };
  const Case cases[] = {
      {std::string(kHexKey), std::string(kHexKey), ""},
      {"  " + std::string(kHexKey) + "\t\n", std::string(kHexKey), ""},
      {upper, "", "Bearer " + upper},
      {std::string(kHexKey) + "0", "", "Bearer " + std::string(kHexKey) + "0"},
      {" " + std::string(kToken) + " ", "", "Bearer " + std::string(kToken)},
  };
  for (const Case& c : cases) {
    FakeTMDB fake;
    ASSERT_TRUE(New(fake.OptionsFor(c.key))->Check(ctx_)) << c.key;
    std::vector<Seen> seen = fake.Requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].path, "/configuration");
    EXPECT_EQ(seen[0].header.Get("Accept"), "application/json");
    EXPECT_EQ(seen[0].query.count("api_key") ? seen[0].query["api_key"] : "", c.api_key) << c.key;
    EXPECT_EQ(seen[0].header.Get("Authorization"), c.bearer) << c.key;
  }
}

TEST_F(TMDBClientTest, SearchInFrenchWithoutEnglishPass) {
  Result<std::vector<Candidate>> r = Make()->Search(ctx_, "movie", "Intouchables", 0);
  ASSERT_TRUE(r) << r.error().Message();
  // The entry with no year, overview or poster is dropped; an invalid poster path is emptied.
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ((*r)[0].id, "77338");
  EXPECT_EQ((*r)[0].title, "Intouchables");
  EXPECT_EQ((*r)[0].year, 2011);
  EXPECT_DOUBLE_EQ((*r)[0].popularity, 48.5);
  EXPECT_EQ((*r)[0].poster_path, "/i97FM40bOMKvKIo3hjQviETE5yf.jpg");
  EXPECT_EQ((*r)[0].english_title, "");
  EXPECT_EQ((*r)[1].id, "502");
  EXPECT_EQ((*r)[1].poster_path, "");

  std::vector<Seen> seen = fake_.Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].path, "/search/movie");
  EXPECT_EQ(seen[0].query["query"], "Intouchables");
  EXPECT_EQ(seen[0].query["language"], "fr-FR");
  EXPECT_EQ(seen[0].query["include_adult"], "false");
  EXPECT_FALSE(seen[0].query.count("year"));
}

TEST_F(TMDBClientTest, SearchMergesTheEnglishPassWhenTheTitleIsNotKnownLocally) {
  Result<std::vector<Candidate>> r = Make()->Search(ctx_, "movie", "Untouchable", 2011);
  ASSERT_TRUE(r) << r.error().Message();
  ASSERT_EQ(r->size(), 3u);
  EXPECT_EQ((*r)[0].id, "77338");
  EXPECT_EQ((*r)[0].title, "Intouchables");  // the known entry only gains its English title
  EXPECT_EQ((*r)[0].english_title, "The Intouchables");
  EXPECT_EQ((*r)[0].overview, "Un aristocrate tétraplégique engage un aide à domicile.");
  EXPECT_EQ((*r)[2].id, "88001");
  EXPECT_EQ((*r)[2].title, "Untouchable Hearts");  // no original title: the English one
  EXPECT_EQ((*r)[2].english_title, "Untouchable Hearts");
  EXPECT_EQ((*r)[2].year, 2019);

  std::vector<Seen> seen = fake_.Requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].query["language"], "fr-FR");
  EXPECT_EQ(seen[1].query["language"], "en-US");
  for (Seen& s : seen) {
    EXPECT_EQ(s.query["year"], "2011");
    EXPECT_EQ(s.query["query"], "Untouchable");
  }
}

TEST_F(TMDBClientTest, SearchOfSeriesAndEnglishClients) {
  // A series search uses the series endpoint and its year key; an English client makes no
  // second pass even when the title is not found as typed.
  Result<std::vector<Candidate>> r = Make("en-GB")->Search(ctx_, "series", "Something else", 2011);
  ASSERT_TRUE(r) << r.error().Message();
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ((*r)[0].id, "1399");
  EXPECT_EQ((*r)[0].title, "Le Trône de fer");
  EXPECT_EQ((*r)[0].original_title, "Game of Thrones");
  EXPECT_EQ((*r)[0].year, 2011);
  std::vector<Seen> seen = fake_.Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].path, "/search/tv");
  EXPECT_EQ(seen[0].query["first_air_date_year"], "2011");
  EXPECT_EQ(seen[0].query["language"], "en-GB");
  EXPECT_FALSE(seen[0].query.count("year"));
}

TEST_F(TMDBClientTest, SearchEdges) {
  // Nothing found: an empty list, no error.
  fake_.Answer("/search/movie", JSON(R"({"page":1,"results":[]})"), "en-US");
  Result<std::vector<Candidate>> none = Make("en-US")->Search(ctx_, "movie", "zzz", 0);
  ASSERT_TRUE(none) << none.error().Message();
  EXPECT_TRUE(none->empty());

  // Only empty entries: kept as they are. More than 20: the first 20.
  fake_.Answer("/search/movie", JSON(R"({"results":[{"id":1,"title":"A"},{"id":2,"title":"B"}]})"), "en-US");
  Result<std::vector<Candidate>> empty = Make("en-US")->Search(ctx_, "movie", "A", 0);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->size(), 2u);
  nlohmann::json many = {{"results", nlohmann::json::array()}};
  for (int i = 1; i <= 25; ++i) many["results"].push_back({{"id", i}, {"title", "T"}, {"release_date", "2000-01-01"}});
  fake_.Answer("/search/movie", JSON(many.dump()), "en-US");
  Result<std::vector<Candidate>> capped = Make("en-US")->Search(ctx_, "movie", "T", 0);
  ASSERT_TRUE(capped);
  EXPECT_EQ(capped->size(), 20u);
  EXPECT_EQ(capped->back().id, "20");
}

TEST_F(TMDBClientTest, DetailsOfAFilm) {
  Result<Details> r = Make()->Details(ctx_, "movie", "603");
  ASSERT_TRUE(r) << r.error().Message();
  const Details& d = *r;
  EXPECT_EQ(d.id, "603");
  EXPECT_EQ(d.title, "Matrix");
  EXPECT_EQ(d.original_title, "The Matrix");
  EXPECT_EQ(d.year, 1999);
  EXPECT_THAT(d.genres, ElementsAre("Action", "Science-Fiction"));
  EXPECT_EQ(d.age_min, 16);  // only the United States rate it: "R", the first non-empty one
  EXPECT_EQ(d.ids, (std::map<std::string, std::string>{{"imdb", "tt0133093"}}));
  // The French poster, the backdrop without language, and no logo (English only).
  EXPECT_THAT(d.images, ElementsAre(Image{"poster", "/frPoster.jpg", "fr", 2000, 3000},
                                    Image{"backdrop", "/plainBackdrop.jpg", "", 3840, 2160}));
  EXPECT_THAT(d.credits, ElementsAre(Credit{"9339", "Lilly Wachowski", "director", "", "/lilly.jpg"},
                                     Credit{"9340", "Lana Wachowski", "director", "", ""},
                                     Credit{"9339", "Lilly Wachowski", "writer", "", "/lilly.jpg"},
                                     Credit{"6384", "Keanu Reeves", "actor", "Neo", "/keanu.jpg"},
                                     Credit{"2975", "Laurence Fishburne", "actor", "Morpheus (voix) (non crédité)", ""}));
  ASSERT_TRUE(d.collection);
  EXPECT_EQ(*d.collection, (CollectionRef{"2344", "Matrix - Saga", "/sagaPoster.jpg", ""}));

  std::vector<Seen> seen = fake_.Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].path, "/movie/603");
  EXPECT_EQ(seen[0].query["language"], "fr-FR");
  EXPECT_EQ(seen[0].query["include_image_language"], "fr,en,null");
  EXPECT_EQ(seen[0].query["append_to_response"], "release_dates,external_ids,images,credits");
}

TEST_F(TMDBClientTest, DetailsOfASeriesInEnglishKeepsTheGenresAndNotes) {
  Result<Details> fr = Make()->Details(ctx_, "series", "1399");
  ASSERT_TRUE(fr) << fr.error().Message();
  EXPECT_EQ(fr->title, "Le Trône de fer");
  EXPECT_EQ(fr->original_title, "Game of Thrones");
  EXPECT_EQ(fr->year, 2011);
  EXPECT_THAT(fr->genres, ElementsAre("Science-Fiction & Fantastique", "Drame", "Action & Aventure"));
  EXPECT_EQ(fr->age_min, 16);  // France's "16" before the United States' "TV-MA"
  EXPECT_EQ(fr->ids, (std::map<std::string, std::string>{{"imdb", "tt0944947"}, {"tvdb", "121361"}}));
  // No French poster and no poster path: the first valid poster; the backdrop from its
  // fallback path alone; the French logo.
  EXPECT_THAT(fr->images, ElementsAre(Image{"poster", "/enGotPoster.jpg", "en", 680, 1000},
                                      Image{"backdrop", "/gotBackdrop.jpg", "", 0, 0},
                                      Image{"logo", "/frGotLogo.png", "fr", 500, 200}));
  EXPECT_THAT(fr->credits, ElementsAre(Credit{"9813", "David Benioff", "creator", "", "/benioff.jpg"},
                                       Credit{"228068", "D. B. Weiss", "creator", "", ""},
                                       Credit{"22970", "Peter Dinklage", "actor", "Tyrion Lannister", ""}));
  EXPECT_FALSE(fr->collection);
  EXPECT_EQ(fake_.Requests().back().query["append_to_response"], "content_ratings,external_ids,images,credits");

  Result<Details> en = Make("en-US")->Details(ctx_, "series", "1399");
  ASSERT_TRUE(en);
  EXPECT_THAT(en->genres, ElementsAre("Sci-Fi & Fantasy", "Drame", "Action & Adventure"));
  EXPECT_EQ(en->age_min, 18);  // the United States' "TV-MA" first
  EXPECT_EQ(fake_.Requests().back().query["include_image_language"], "en,en,null");
}

TEST_F(TMDBClientTest, AgeComesFromTheClientsCountryThenFranceThenTheUnitedStates) {
  struct Case {
    std::string language;
    std::string ratings;  // release_dates results
    std::optional<int> want;
  };
  auto country = [](std::string code, std::string cert) {
    return Sprintf(R"({"iso_3166_1":%q,"release_dates":[{"certification":""},{"certification":%q}]})", code, cert);
  };
  const Case cases[] = {
      {"en-GB", country("US", "PG-13") + "," + country("FR", "U") + "," + country("GB", "18"), 18},
      {"en-GB", country("US", "PG-13") + "," + country("FR", "12") + "," + country("GB", "unknown"), 12},
      {"en-GB", country("US", "PG-13") + "," + country("GB", "??"), 12},
      {"fr-FR", country("DE", "16"), std::nullopt},
      {"fr-FR", "", std::nullopt},
      {"fr-CA", country("CA", "13+") + "," + country("US", "R"), 16},
      // A country seen again keeps its first certification.
      {"fr-FR", country("FR", "10") + "," + country("FR", "18"), 10},
  };
  for (const Case& c : cases) {
    fake_.Answer("/movie/9", JSON(R"({"id":9,"title":"X","release_dates":{"results":[)" + c.ratings + "]}}"));
    Result<Details> d = Make(c.language)->Details(ctx_, "movie", "9");
    ASSERT_TRUE(d) << d.error().Message();
    EXPECT_EQ(d->age_min, c.want) << c.language << " " << c.ratings;
  }
}

TEST_F(TMDBClientTest, CreditsAreCapped) {
  nlohmann::json j = {{"id", 9}, {"title", "X"}, {"credits", {{"cast", nlohmann::json::array()}, {"crew", nlohmann::json::array()}}}};
  for (int i = 1; i <= 30; ++i) {
    j["credits"]["cast"].push_back({{"id", i}, {"name", "A"}, {"character", "C"}});
    j["credits"]["crew"].push_back({{"id", 100 + i}, {"name", "D"}, {"job", "Director"}});
    j["credits"]["crew"].push_back({{"id", 200 + i}, {"name", "W"}, {"job", i % 2 ? "Writer" : "Screenplay"}});
  }
  fake_.Answer("/movie/9", JSON(j.dump()));
  Result<Details> d = Make()->Details(ctx_, "movie", "9");
  ASSERT_TRUE(d) << d.error().Message();
  std::map<std::string, int> roles;
  for (const Credit& c : d->credits) ++roles[c.role];
  EXPECT_EQ(roles, (std::map<std::string, int>{{"actor", 20}, {"director", 5}, {"writer", 5}}));
}

TEST_F(TMDBClientTest, ImagesAlternativeTitlesSeasonFindPersonSaga) {
  std::shared_ptr<Client> c = Make();

  Result<std::vector<Image>> images = c->Images(ctx_, "movie", "603");
  ASSERT_TRUE(images) << images.error().Message();
  EXPECT_THAT(*images, ElementsAre(Image{"poster", "/frPoster.jpg", "fr", 2000, 3000},
                                   Image{"poster", "/enPoster.jpg", "en", 1000, 1500},
                                   Image{"backdrop", "/plainBackdrop.jpg", "", 3840, 2160},
                                   Image{"logo", "/enLogo.png", "en", 800, 300}));
  EXPECT_EQ(fake_.Requests().back().query["include_image_language"], "fr,en,null");

  Result<std::vector<AltTitle>> alt = c->AlternativeTitles(ctx_, "movie", "603");
  ASSERT_TRUE(alt) << alt.error().Message();
  EXPECT_THAT(*alt, ElementsAre(AltTitle{"La Matrice", false}, AltTitle{"The Matrix (Re-Release)", true}));
  EXPECT_FALSE(fake_.Requests().back().query.count("language"));
  Result<std::vector<AltTitle>> alt_tv = c->AlternativeTitles(ctx_, "series", "1399");
  ASSERT_TRUE(alt_tv);
  EXPECT_THAT(*alt_tv, ElementsAre(AltTitle{"Game of Thrones - Le Trône de fer", false}));

  Result<SeasonDetails> season = c->Season(ctx_, "1399", 1);
  ASSERT_TRUE(season) << season.error().Message();
  EXPECT_EQ(season->number, 1);
  EXPECT_EQ(season->title, "Saison 1");
  EXPECT_EQ(season->poster, (Image{"poster", "/season1.jpg", "", 0, 0}));
  ASSERT_EQ(season->episodes.size(), 2u);
  EXPECT_EQ(season->episodes[0].number, 1);
  EXPECT_EQ(season->episodes[0].title, "L'hiver vient");
  EXPECT_EQ(season->episodes[0].still, (Image{"still", "/ep1.jpg", "", 0, 0}));
  EXPECT_FALSE(season->episodes[1].still);
  EXPECT_EQ(fake_.Requests().back().path, "/tv/1399/season/1");

  EXPECT_EQ(c->FindByExternal(ctx_, "movie", "imdb", "tt0133093").value(), "603");
  EXPECT_EQ(fake_.Requests().back().query["external_source"], "imdb_id");
  EXPECT_EQ(c->FindByExternal(ctx_, "series", "tvdb", "121361").value(), "1399");
  EXPECT_EQ(fake_.Requests().back().query["external_source"], "tvdb_id");
  EXPECT_EQ(c->FindByExternal(ctx_, "series", "imdb", "tt404").value(), "");  // 404: unknown to TMDB
  fake_.Answer("/find/tt500", JSON("{}", 500));
  EXPECT_TRUE(Is(c->FindByExternal(ctx_, "movie", "imdb", "tt500").error(), kErrUnavailable));
  fake_.Answer("/find/tt1", JSON(R"({"movie_results":[],"tv_results":[]})"));
  EXPECT_EQ(c->FindByExternal(ctx_, "movie", "imdb", "tt1").value(), "");
  size_t before = fake_.Requests().size();
  for (auto [source, id] : {std::pair{"tmdb", "603"}, {"imdb", "tt1/2"}, {"imdb", "tt1?x"}, {"imdb", "tt#"}}) {
    Result<std::string> r = c->FindByExternal(ctx_, "movie", source, id);
    ASSERT_TRUE(r) << source;
    EXPECT_EQ(*r, "") << source << " " << id;
  }
  EXPECT_EQ(fake_.Requests().size(), before);

  Result<PersonDetails> person = c->Person(ctx_, "6384");
  ASSERT_TRUE(person) << person.error().Message();
  EXPECT_EQ(person->biography, "Keanu Charles Reeves is a Canadian actor.");
  EXPECT_EQ(person->birthday, "1964-09-02");
  EXPECT_EQ(person->deathday, "");
  EXPECT_EQ(person->birthplace, "Beirut, Lebanon");
  std::vector<Seen> seen = fake_.Requests();
  EXPECT_EQ(seen[seen.size() - 2].query["language"], "fr-FR");
  EXPECT_EQ(seen.back().query["language"], "en-US");

  Result<std::vector<SagaPart>> saga = c->Saga(ctx_, "2344");
  ASSERT_TRUE(saga) << saga.error().Message();
  EXPECT_THAT(*saga, ElementsAre(SagaPart{"603", "Matrix", 1999, "/matrix.jpg"},
                                 SagaPart{"624860", "Matrix Resurrections", 2003, "/resurrections.jpg"},
                                 SagaPart{"1", "Matrix 5", 0, ""}));
}

TEST_F(TMDBClientTest, PersonWithoutAnyBiography) {
  // No biography in either language, and an English read that fails: both leave it empty.
  fake_.Answer("/person/7", JSON(R"({"biography":"","birthday":"1964","deathday":"2020-13-01x"})"));
  Result<PersonDetails> p = Make()->Person(ctx_, "7");
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_EQ(p->biography, "");
  EXPECT_EQ(p->birthday, "");
  EXPECT_EQ(p->deathday, "");
  fake_.Answer("/person/8", JSON(R"({"biography":""})"), "fr-FR");
  fake_.Answer("/person/8", JSON("", 500), "en-US");
  Result<PersonDetails> q = Make()->Person(ctx_, "8");
  ASSERT_TRUE(q) << q.error().Message();
  EXPECT_EQ(q->biography, "");
  // An English client asks once.
  size_t before = fake_.Requests().size();
  ASSERT_TRUE(Make("en-US")->Person(ctx_, "7"));
  EXPECT_EQ(fake_.Requests().size(), before + 1);
}

TEST_F(TMDBClientTest, VideosInTheLanguageThenEnglishOrderedByKind) {
  Result<std::vector<Video>> v = Make()->Videos(ctx_, "movie", "603");
  ASSERT_TRUE(v) << v.error().Message();
  std::vector<std::string> keys;
  for (const Video& x : *v) keys.push_back(x.key);
  EXPECT_THAT(keys, ElementsAre("frTrailer01", "frTeaser01", "enTrailer", "enTeaser", "enFanTrailer"));
  EXPECT_EQ((*v)[0], (Video{"frTrailer01", "trailer", "Bande-annonce VF", "fr", true}));
  EXPECT_EQ((*v)[1], (Video{"frTeaser01", "teaser", "Teaser VF", "fr", false}));

  size_t before = fake_.Requests().size();
  Result<std::vector<Video>> en = Make("en-US")->Videos(ctx_, "movie", "603");
  ASSERT_TRUE(en);
  EXPECT_EQ(en->size(), 3u);
  EXPECT_EQ(fake_.Requests().size(), before + 1);

  // The id is one escaped path segment; an error of the first language ends the call.
  ASSERT_FALSE(Make()->Videos(ctx_, "series", "a/b"));
  EXPECT_EQ(fake_.Raw().back().target.substr(0, 18), "/3/tv/a%2Fb/videos");
  ASSERT_FALSE(Make()->Videos(ctx_, "movie", ".."));
  EXPECT_EQ(fake_.Raw().back().target.substr(0, 24), "/3/movie/%2E%2E/videos?a");
}

TEST_F(TMDBClientTest, IdsAndImageNamesOfTheWrongFormNeverReachTMDB) {
  std::shared_ptr<Client> c = Make();
  for (std::string_view id : {"12a", "", "-1", "1.5", " 12", "603/images", "١٢"}) {
    EXPECT_TRUE(Is(c->Details(ctx_, "movie", id).error(), kErrNotFound)) << id;
    EXPECT_TRUE(Is(c->Season(ctx_, id, 1).error(), kErrNotFound)) << id;
    EXPECT_TRUE(Is(c->Images(ctx_, "movie", id).error(), kErrNotFound)) << id;
    EXPECT_TRUE(Is(c->AlternativeTitles(ctx_, "series", id).error(), kErrNotFound)) << id;
    EXPECT_TRUE(Is(c->Person(ctx_, id).error(), kErrNotFound)) << id;
    EXPECT_TRUE(Is(c->Saga(ctx_, id).error(), kErrNotFound)) << id;
  }
  struct Case {
    std::string path, size;
    bool ok;
  };
  const Case cases[] = {
      {"/abc.jpg", "w780", true},     {"/abc.png", "h632", true},     {"/a-b_c.webp", "original", true},
      {"/abc.jpg", "w92", true},      {"/abc.jpg", "w9999", true},    {"/abc.jpg", "w7", false},
      {"/abc.jpg", "w12345", false},  {"/abc.jpg", "x500", false},    {"/abc.jpg", "Original", false},
      {"/abc.jpg", "", false},        {"abc.jpg", "w500", false},     {"/../abc.jpg", "w500", false},
      {"/abc.gif", "w500", false},    {"/abc.jpg?x=1", "w500", false}, {"/a/b.jpg", "w500", false},
  };
  for (const Case& k : cases) {
    Result<ImageData> r = c->Image(ctx_, k.path, k.size);
    if (k.ok) {
      ASSERT_TRUE(r) << k.path << " " << k.size << ": " << r.error().Message();
      EXPECT_EQ(r->content_type, "image/jpeg");
      EXPECT_EQ(r->bytes, "\xFF\xD8\xFF/t/p/" + k.size + k.path);
    } else {
      EXPECT_TRUE(!r && Is(r.error(), kErrNotFound)) << k.path << " " << k.size;
    }
  }
  // Only the accepted images were asked for, without any credential.
  std::vector<Seen> seen = fake_.Requests();
  EXPECT_EQ(seen.size(), 5u);
  for (const Seen& s : seen) {
    EXPECT_TRUE(s.path.starts_with("/t/p/")) << s.path;
    EXPECT_TRUE(s.query.empty());
    EXPECT_FALSE(s.header.Has("Authorization"));
  }
}

TEST_F(TMDBClientTest, ImageAnswers) {
  struct Case {
    Reply reply;
    const Error* want;  // none: success
    std::string text;
  };
  const Case cases[] = {
      {Reply{.headers = {{"Content-Type", "image/webp"}}, .body = "RIFF"}, nullptr, ""},
      {Reply{.headers = {{"Content-Type", "image/png"}}, .body = "PNG"}, nullptr, ""},
      {Reply{.status = 404}, &kErrNotFound, "metadata: not found at the provider"},
      {Reply{.headers = {{"Content-Type", "text/html"}}, .body = "<html>"}, &kErrUnavailable,
       "metadata: provider unavailable: not an image (text/html)"},
      {Reply{.headers = {{"Content-Type", "image/jpeg; charset=binary"}}, .body = "x"}, &kErrUnavailable,
       "metadata: provider unavailable: not an image (image/jpeg; charset=binary)"},
      {Reply{.status = 503}, &kErrUnavailable, "metadata: provider unavailable: image answered 503"},
  };
  for (const Case& c : cases) {
    fake_.Always([&](const Seen&) { return c.reply; });
    Result<ImageData> r = Make()->Image(ctx_, "/p.jpg", "w500");
    if (!c.want) {
      ASSERT_TRUE(r) << r.error().Message();
      EXPECT_EQ(r->bytes, c.reply.body);
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_TRUE(Is(r.error(), *c.want)) << r.error().Message();
    EXPECT_EQ(r.error().Message(), c.text);
  }
}

// Every failure is one of the contract's errors, and no error text carries the key,
// whichever way it travels.
TEST_F(TMDBClientTest, FailuresAreContractErrorsWithoutTheKey) {
  struct Case {
    std::string name;
    std::function<Reply(const Seen&)> answer;
    const Error* want;
    std::string text;  // a part of the message
  };
  const std::string big(8 * 1024 * 1024 + 1, ' ');
  const Case cases[] = {
      {"401", [](const Seen&) { return JSON(R"({"status_code":7})", 401); }, &kErrRefused,
       "metadata: the provider refused the API key"},
      {"404", [](const Seen&) { return JSON(R"({"status_code":34})", 404); }, &kErrNotFound,
       "metadata: not found at the provider"},
      {"500", [](const Seen&) { return JSON("{}", 500); }, &kErrUnavailable,
       "metadata: provider unavailable: TMDB answered 500"},
      {"too large", [&](const Seen&) { return JSON(big); }, &kErrUnavailable,
       "metadata: provider unavailable: outbound: response too large"},
      {"malformed", [](const Seen&) { return JSON(R"({"id": 603, "title": )"); }, &kErrUnavailable,
       "metadata: provider unavailable: unexpected TMDB answer: invalid JSON"},
      {"not an object", [](const Seen&) { return JSON(R"([1,2])"); }, &kErrUnavailable,
       "unexpected TMDB answer: not an object"},
      {"wrong type", [](const Seen&) { return JSON(R"({"id": "603", "title": "x"})"); }, &kErrUnavailable,
       "unexpected TMDB answer: member \"id\" is not an integer"},
      {"wrong nested type", [](const Seen&) { return JSON(R"({"id": 603, "genres": [{"name": 3}]})"); },
       &kErrUnavailable, "member \"name\" is not a text"},
      {"list of scalars", [](const Seen&) { return JSON(R"({"id": 603, "genres": ["x"]})"); }, &kErrUnavailable,
       "member \"genres\" is not a list of objects"},
  };
  for (std::string_view key : {kHexKey, kToken}) {
    for (const Case& c : cases) {
      fake_.Always(c.answer);
      Result<Details> r = Make("fr-FR", key)->Details(ctx_, "movie", "603");
      ASSERT_FALSE(r) << c.name;
      EXPECT_TRUE(Is(r.error(), *c.want)) << c.name << ": " << r.error().Message();
      EXPECT_THAT(r.error().Message(), HasSubstr(c.text)) << c.name;
      EXPECT_THAT(r.error().Message(), Not(HasSubstr(std::string(key)))) << c.name;
    }
  }
  // Nothing listens: unreachable, the address's query masked.
  Options o = fake_.OptionsFor(std::string(kHexKey));
  o.api_base = "http://127.0.0.1:" + std::to_string(quillmere::testing::FreePort()) + "/3";
  Result<Details> r = New(o)->Details(ctx_, "movie", "603");
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), kErrUnavailable));
  EXPECT_THAT(r.error().Message(), HasSubstr("metadata: provider unavailable: outbound: "));
  EXPECT_THAT(r.error().Message(), Not(HasSubstr(std::string(kHexKey))));
}

TEST_F(TMDBClientTest, TooManyRequestsIsRetriedOnceAfterRetryAfter) {
  int calls = 0;
  fake_.Always([&](const Seen& s) {
    if (++calls == 1) return Reply{.status = 429, .headers = {{"Retry-After", "1"}}};
    return JSON(testing::Fixture(s.path == "/movie/603" ? "movie.json" : "configuration.json"));
  });
  Result<Details> r = Make()->Details(ctx_, "movie", "603");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->title, "Matrix");
  EXPECT_EQ(fake_.Requests().size(), 2u);

  // A second 429 in the same call is the answer.
  calls = 0;
  fake_.Always([&](const Seen&) {
    ++calls;
    return Reply{.status = 429, .headers = {{"Retry-After", "1"}}};
  });
  Result<Details> again = Make()->Details(ctx_, "movie", "603");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), "metadata: provider unavailable: TMDB answered 429");
  EXPECT_EQ(calls, 2);
}

}  // namespace
}  // namespace quillmere::metadata::tmdb
