// Finding works over the real store: search, facets, people, sagas and twins, each edge list
// as one table over one catalogue seeded through the store (credits and sagas as a match
// writes them), with the fake TMDB answering people and sagas.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/base64.h"
#include "catalog/sqlstore/internal.h"
#include "catalog/sqlstore/store.h"
#include "metadata/tmdb/fake_tmdb.h"
#include "testing/catalog_fixture.h"
#include "testing/eventually.h"

namespace quillmere::catalog::sqlstore {
namespace {

using metadata::tmdb::testing::FakeTMDB;
using metadata::tmdb::testing::Seen;
using quillmere::testing::Reply;

// Checks search, facets, people, sagas and twins by calling the service over a real database, with
// TMDB replies coming from a fake. SetUp builds one catalogue, and the tests then change the state
// the service reads at call time: the visible libraries, the clock and the fake's replies. Works
// are written first, then genres, files and credits, and the search index is built last because it
// reads them. One library of films stays out of sight until a test adds it, which is how twin
// copies come into play.
class DiscoverTest : public testing::CatalogFixture {
 protected:
  // Works of the catalogue (besides the fixture's Amélie, Kaamelott and Vacances).
  static constexpr int kMatrix = 60, kMatrix4K = 61, kExpanse = 62, kXpander = 63, kMystery = 64, kLost = 65,
                       kHeat = 66;
  static constexpr int kHDFile = 31000;  // after the 4K file: the 4K one is the version's main file

  void SetUp() override {
    // The base fixture must run first: the store is built on its database, and the steps below
    // update works it has already added.
    CatalogFixture::SetUp();
    store_ = New(db());
    // The principal is ignored and visible_ is read through this at each call, so a test changes
    // what the next call sees by editing visible_, without building a new service.
    svc_ = NewService(store_, [this](const Context&, const identity::Principal&) -> Result<std::vector<id::ID>> {
      return visible_;
    });
    // Time stands still unless a test moves now_, so the 30-day and 10-minute limits can be
    // crossed exactly.
    svc_->SetClock([this] { return now_; });
    // Only the source "provider:tmdb" gets a provider, and it talks to the fake, whose recorded
    // requests the tests count; another source gets nullptr.
    svc_->SetCuration(nullptr, [this](std::string_view source) -> std::shared_ptr<const metadata::Provider> {
      if (source != "provider:tmdb") return nullptr;
      return metadata::tmdb::New(fake_.OptionsFor("0123456789abcdef0123456789abcdef"));
    });
    // The second film library is left out on purpose. It holds the 4K Matrix and Heat, so tests
    // show the same query before and after adding it.
    visible_ = {Id(kFilms), Id(kSeries), Id(kVideos)};
    svc_->SetTwins([this](const Context& c, const std::vector<id::ID>& libs) { return store_->TwinRows(c, libs); });

    AddWork(kMatrix, kFilms, kFilmsSrc, "movie", "Matrix", "1999", 1, "12");
    AddWork(kMatrix4K, kFilms2, kFilms2Src, "movie", "Matrix", "1999", 2, "12");
    AddWork(kExpanse, kSeries, kSeriesSrc, "series", "The Expanse", "2015", 3, "16");
    AddWork(kXpander, kFilms, kFilmsSrc, "movie", "Xpander", "2010", 4, "0");
    // This film has neither a year nor an age. The facet cases need the first, the age-limit cases
    // the second.
    AddWork(kMystery, kFilms, kFilmsSrc, "movie", "Xpanded Mystery", "NULL", 5, "NULL");
    // Its files are missing, so it has a genre, an age and a year and still must not turn up in
    // searches or counts.
    AddWork(kLost, kSeries, kSeriesSrc, "series", "Lost", "2004", 6, "12", "missing");
    AddWork(kHeat, kFilms2, kFilms2Src, "movie", "Heat", "1995", 7, "12");
    // Age 0 and year 2001 are fixed here because the facet counts below name that year.
    Exec(Sprintf("UPDATE media_items SET year = 2001, age_min = 0 WHERE id = %s", Lit(kAmelie)));
    Genres(kAmelie, R"(["Comédie","Drame"])");
    Genres(kMatrix, R"(["Science-Fiction","Action"])");
    Genres(kMatrix4K, R"(["Science-Fiction","Action"])");
    Genres(kExpanse, R"(["Science-Fiction","Drame"])");
    Genres(kXpander, R"(["Comédie"])");
    // The same genre in two spellings on one work: it must add 1, not 2, to the count of Drame.
    Genres(kMystery, R"(["Drame","DRAME"])");
    Genres(kLost, R"(["Drame"])");
    // Both Matrix copies carry the id 603, the same id as the saga part that must later link to
    // one of them. The library is read back from the work's own row so the two cannot disagree.
    for (int w : {kMatrix, kMatrix4K, kHeat}) Exec(Sprintf("INSERT INTO external_ids VALUES (%s, (SELECT library_id FROM media_items WHERE id = %s), 'tmdb', '%s')", Lit(w), Lit(w), w == kHeat ? "949" : "603"));
    // The 4K copy: one 2160p HDR10 file and one 1080p file; the other copy is 1080p.
    Analyse(kMatrix4K + kFileOf);
    AddStream(kMatrix4K + kFileOf, {.index = 0, .kind = "video", .width = 3840, .height = 2160, .hdr = "hdr10"});
    AddFile(kHDFile, kFilms2Src, "matrix.hd.mkv", kMatrix4K + kVersionOf);
    Analyse(kHDFile);
    AddStream(kHDFile, {.index = 0, .kind = "video", .width = 1920, .height = 1080});
    Analyse(kMatrix + kFileOf);
    AddStream(kMatrix + kFileOf, {.index = 0, .kind = "video", .width = 1920, .height = 1080});

    const std::vector<metadata::Credit> matrix = {
        {.id = "6384", .name = "Keanu Reeves", .role = "actor", .character = "Neo", .photo_path = "/keanu.jpg"},
        {.id = "9340", .name = "Lana Wachowski", .role = "director"},
    };
    const metadata::CollectionRef saga{.id = "2344", .name = "Matrix - Saga", .poster_path = "/sagaPoster.jpg"};
    // Both copies are given the same provider ids, so they share one row per person and one saga
    // row. Later queries count on there being a single saga.
    Credits(kMatrix, matrix, saga);
    Credits(kMatrix4K, matrix, saga);
    Credits(kExpanse, {{.id = "1", .name = "Steven Strait", .role = "actor", .character = "Holden"}}, std::nullopt);
    // Heat credits person 6384 too, which brings that person's works to 3 once the second film
    // library is visible.
    Credits(kHeat, {{.id = "6384", .name = "Keanu Reeves", .role = "actor"}}, std::nullopt);
    // Genres are set by plain SQL, which leaves the index alone, and several works get no credits
    // and so were not indexed by Credits. Without this pass a search for a genre such as "COMEDIE"
    // would miss Xpander and Amélie.
    for (int w : {kAmelie, kKaamelott, kVacances, kMatrix, kMatrix4K, kExpanse, kXpander, kMystery, kLost, kHeat})
      Index(w);
  }
  void TearDown() override {
    svc_.reset();  // its twin refreshes end before the database closes
    CatalogFixture::TearDown();
  }
  // The JSON is placed between single quotes in the SQL, so it must not hold one itself. The index
  // is not touched: call Index afterwards if the test searches.
  void Genres(int item, std::string json) {
    Exec(Sprintf("UPDATE media_items SET genres = '%s' WHERE id = %s", json, Lit(item)));
  }
  // Replaces the work's credits and saga and indexes it again in one transaction, so names and
  // index change together. ASSERT_TRUE leaves only this helper on failure; the calling test goes
  // on.
  void Credits(int item, const std::vector<metadata::Credit>& credits, const std::optional<metadata::CollectionRef>& saga) {
    ASSERT_TRUE(db().WithTx(ctx_, [&](sqlitedb::Tx& tx) -> Status {
      TRY(ReplaceCredits(ctx_, tx, Id(item), "provider:tmdb", credits, saga));
      return IndexItem(ctx_, tx, Id(item));
    }));
  }
  void Index(int item) {
    ASSERT_TRUE(db().WithTx(ctx_, [&](sqlitedb::Tx& tx) { return IndexItem(ctx_, tx, Id(item)); }));
  }
  // "none" means no age limit. The text is passed on unchecked, so a test can also give a value
  // that is not a known limit.
  identity::Principal Caller(std::string age = "none") {
    identity::Principal p;
    p.account_id = Id(90);
    p.role = "adult";
    p.policy.age_limit = std::move(age);
    return p;
  }
  static std::vector<std::string> Titles(const Page& page) {
    std::vector<std::string> out;
    for (const Summary& s : page.items) out.push_back(s.title);
    return out;
  }
  // Looks the person up by provider id alone. When there is no row, or reading it fails, the
  // result is a default ID and not a test failure.
  id::ID PersonID(std::string external_id) {
    auto rows = db().Reader().QueryContext(ctx_, "SELECT id FROM people WHERE external_id = ?", {external_id});
    sqlitedb::Bytes b;
    if (!rows || !rows->Next().value_or(false) || !rows->Scan(b)) return id::ID();
    return id::FromBytes(b).value();
  }
  id::ID SagaID() {
    auto rows = db().Reader().QueryContext(ctx_, "SELECT id FROM collections WHERE external_id = '2344'", {});
    sqlitedb::Bytes b;
    if (!rows || !rows->Next().value_or(false) || !rows->Scan(b)) return id::ID();
    return id::FromBytes(b).value();
  }
  // The path must match in full. Two requests for one path count as 2, as when the same person is
  // asked for in two languages.
  size_t Asked(std::string_view path) {
    size_t n = 0;
    for (const Seen& s : fake_.Requests()) n += s.path == path;
    return n;
  }

  std::shared_ptr<Store> store_;
  std::shared_ptr<Service> svc_;
  // Read anew at each service call; the order matters only to tests that push a library and later
  // pop it.
  std::vector<id::ID> visible_;
  Time now_ = FromUnixMilli(1'800'000'000'000);
  FakeTMDB fake_;
};

// Runs queries through the service to check ranking, age limits, people, paging and refused input,
// in that order. The second film library becomes visible midway and stays so for the paging and
// input checks.
TEST_F(DiscoverTest, Search) {
  struct Case {
    std::string name, q, age = "none";
    std::vector<std::string> titles;
    std::vector<std::string> people;
  };
  // Under limit 12, "xpan" keeps only Xpander (age 0): The Expanse is 16 and Xpanded Mystery has
  // no age. At 16 The Expanse returns, while the unknown age stays hidden.
  const Case cases[] = {
      // Words first (Xpander, Xpanded Mystery: "xpan"*), then title parts (The Expanse).
      {"trigrams after every word hit", "xpan", "none", {"Xpander", "Xpanded Mystery", "The Expanse"}, {}},
      {"two letters: a prefix only", "xp", "none", {"Xpander", "Xpanded Mystery"}, {}},
      {"punctuation under three characters", "!?", "none", {}, {}},
      {"punctuation of three: a title part only", "...", "none", {}, {}},
      {"a person finds the works crediting them", "keanu", "none", {"Matrix"}, {"Keanu Reeves"}},
      {"a saga's name finds its works", "saga", "none", {"Matrix"}, {}},
      {"accents and case ignored", "COMEDIE", "none", {"Xpander", "Amélie"}, {}},
      {"unknown age and 16 hidden under 12", "xpan", "12", {"Xpander"}, {}},
      {"unknown age hidden under 16 too", "xpan", "16", {"Xpander", "The Expanse"}, {}},
      {"an unknown age text is the strictest limit", "xpan", "bogus", {"Xpander"}, {}},
      {"missing files are not found", "lost", "none", {}, {}},
  };
  for (const Case& c : cases) {
    // A limit of 0 asks for the default page size of 50, so each case fits in one page.
    Result<Page> page = svc_->Search(ctx_, Caller(c.age), c.q, "", 0);
    ASSERT_TRUE(page) << c.name << ": " << page.error().Message();
    EXPECT_EQ(Titles(*page), c.titles) << c.name;
    std::vector<std::string> people;
    for (const PersonView& v : page->people) people.push_back(v.name);
    EXPECT_EQ(people, c.people) << c.name;
    // An empty cursor means there is no further page, and search reports no total even when it has
    // counted out a whole result.
    EXPECT_EQ(page->next_cursor, "") << c.name;
    EXPECT_FALSE(page->total) << c.name;
  }
  // Keanu's visible works: Matrix (one copy is hidden but people are not filtered by twins)
  // and Heat of the second film library, which this caller does not see.
  Result<Page> keanu = svc_->Search(ctx_, Caller(), "Keanu Reeves", "", 0);
  ASSERT_EQ(keanu->people.size(), 1u);
  EXPECT_EQ(keanu->people[0].work_count, 1);
  visible_.push_back(Id(kFilms2));
  keanu = svc_->Search(ctx_, Caller(), "keanu", "", 0);
  // The count takes in both Matrix copies and Heat, making 3, while the items checked below hide
  // one copy and come to 2.
  EXPECT_EQ(keanu->people[0].work_count, 3);
  EXPECT_EQ(keanu->people[0].photo_url, "/api/v1/people/" + id::Encode("per", PersonID("6384")) + "/photo");
  EXPECT_EQ(Titles(*keanu), (std::vector<std::string>{"Heat", "Matrix"}));  // the 4K copy, the better one

  // Pages by offset: the cursor after a page of 2 is o:2, and the next page has no people.
  Result<Page> first = svc_->Search(ctx_, Caller(), "xpan", "", 2);
  ASSERT_TRUE(first);
  ASSERT_EQ(first->items.size(), 2u);
  // The cursor is decoded here only to pin its form. Three works match "xpan", so a page of 2
  // leaves one more at offset 2.
  std::vector<uint8_t> raw = DecodeBase64URL(first->next_cursor).value();
  EXPECT_EQ(std::string(raw.begin(), raw.end()), "o:2");
  // Starting at offset 2 gives the third work alone, and since nothing follows it the next cursor
  // is empty.
  Result<Page> second = svc_->Search(ctx_, Caller(), "xpan", first->next_cursor, 2);
  EXPECT_EQ(Titles(*second), (std::vector<std::string>{"The Expanse"}));
  EXPECT_EQ(second->next_cursor, "");
  // Identical searches, identical order; a limit outside 1 to 200 is 50.
  EXPECT_EQ(Titles(*svc_->Search(ctx_, Caller(), "a", "", 0)), Titles(*svc_->Search(ctx_, Caller(), "a", "", 500)));

  struct Bad {
    std::string q, cursor, message;
  };
  // Each row breaks one rule and keeps the other field valid, so the message shows which check
  // refused it. A query of spaces counts as empty, and a cursor with base64 padding is refused
  // even though its content is in range.
  const Bad bad[] = {
      {"", "", "q must hold 1 to 200 characters"},
      {"   ", "", "q must hold 1 to 200 characters"},
      {std::string(201, 'a'), "", "q must hold 1 to 200 characters"},
      {"a", EncodeBase64URL("o:10001"), "invalid query"},
      {"a", EncodeBase64URL("o:-1"), "invalid query"},
      {"a", EncodeBase64URL("x:2"), "invalid query"},
      {"a", EncodeBase64URL("o:2") + "=", "invalid query"},
      {"a", "not base64!", "invalid query"},
  };
  for (const Bad& b : bad) {
    Result<Page> r = svc_->Search(ctx_, Caller(), b.q, b.cursor, 0);
    ASSERT_FALSE(r) << b.q << " " << b.cursor;
    EXPECT_EQ(r.error().Message(), b.message) << b.q << " " << b.cursor;
  }
  // The largest accepted values: 200 characters and offset 10000, one below the refused 201 and
  // 10001. An offset past the last match is not an error.
  EXPECT_TRUE(svc_->Search(ctx_, Caller(), std::string(200, 'a'), EncodeBase64URL("o:10000"), 0));
  // A caller who sees no library gets an empty page, not an error.
  visible_.clear();
  Result<Page> none = svc_->Search(ctx_, Caller(), "matrix", "", 0);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->items.empty() && none->people.empty());
}

// Compares the whole JSON text, so the order of keys and values is part of the check: genres by
// falling count and then by name, years from newest to oldest.
TEST_F(DiscoverTest, Facets) {
  visible_.push_back(Id(kFilms2));
  // Errors come back as text as well, so results and refusals can be compared in the same way.
  auto json = [&](Query q) {
    Result<catalog::Facets> f = svc_->Facets(ctx_, Caller(), std::move(q));
    return f ? ToJSON(*f).dump() : "error: " + f.error().Message();
  };
  struct Case {
    std::string name;
    Query q;
    std::string want;
  };
  // The unfiltered total of 8 is the fixture's three works plus Matrix once, The Expanse, Xpander,
  // Xpanded Mystery and Heat. With year_min 2000 the total falls to 4 (2015, 2010, 2005, 2001),
  // yet the years still list 1999 and 1995 so that a caller can widen the choice.
  const Case cases[] = {
      {"no filter: Matrix counts once (its twin hidden), the 4K HDR copy under both qualities; the film "
       "without a year under genres only; DRAME and Drame once; Lost (files missing) nowhere",
       {},
       R"({"total":8,"genres":[{"value":"Drame","count":3},{"value":"Comédie","count":2},)"
       R"({"value":"Science-Fiction","count":2},{"value":"Action","count":1}],)"
       R"("years":[{"value":2015,"count":1},{"value":2010,"count":1},{"value":2005,"count":1},)"
       R"({"value":2001,"count":1},{"value":1999,"count":1},{"value":1995,"count":1}],)"
       R"("qualities":[{"value":"2160p","count":1},{"value":"hdr","count":1}]})"},
      {"a genre filter counts the total, not the genres",
       {.genre = "drame"},
       R"({"total":3,"genres":[{"value":"Drame","count":3},{"value":"Comédie","count":2},)"
       R"({"value":"Science-Fiction","count":2},{"value":"Action","count":1}],)"
       R"("years":[{"value":2015,"count":1},{"value":2001,"count":1}],"qualities":[]})"},
      {"a year bound leaves out the work without a year, and its own counts ignore it",
       {.year_min = 2000},
       R"({"total":4,"genres":[{"value":"Comédie","count":2},{"value":"Drame","count":2},)"
       R"({"value":"Science-Fiction","count":1}],)"
       R"("years":[{"value":2015,"count":1},{"value":2010,"count":1},{"value":2005,"count":1},)"
       R"({"value":2001,"count":1},{"value":1999,"count":1},{"value":1995,"count":1}],"qualities":[]})"},
      {"quality hdr",
       {.quality = "hdr"},
       R"({"total":1,"genres":[{"value":"Action","count":1},{"value":"Science-Fiction","count":1}],)"
       R"("years":[{"value":1999,"count":1}],)"
       R"("qualities":[{"value":"2160p","count":1},{"value":"hdr","count":1}]})"},
      {"kind series", {.kind = "series"},
       R"({"total":2,"genres":[{"value":"Drame","count":1},{"value":"Science-Fiction","count":1}],)"
       R"("years":[{"value":2015,"count":1},{"value":2005,"count":1}],"qualities":[]})"},
  };
  for (const Case& c : cases) EXPECT_EQ(json(c.q), c.want) << c.name;
  EXPECT_EQ(json({.kind = "album"}), "error: invalid query: kind");
  // With no visible library the lists are empty arrays and the keys are still there, so clients
  // need no special case.
  visible_.clear();
  EXPECT_EQ(json({}), R"({"total":0,"genres":[],"years":[],"qualities":[]})");
}

// Writes credits and sagas as a match would, then checks what is stored, what a later match
// overwrites, what search finds, and what the purge removes. The steps build on one another: the
// names read near the end come from matches written earlier in the test.
TEST_F(DiscoverTest, Credits) {
  struct Case {
    std::string name;
    std::vector<metadata::Credit> credits;
    std::string want;  // name|role|character|position, by position
  };
  // Longer than the 300 characters kept, so the cut shows in both the name and the character.
  const std::string long_name(350, 'n');
  const Case cases[] = {
      {"the same person twice as writer keeps one; director and writer two",
       {{.id = "5", .name = "Jo", .role = "writer"},
        {.id = "5", .name = "Jo", .role = "writer"},
        {.id = "5", .name = "Jo", .role = "director"}},
       "Jo|writer||0;Jo|director||2"},
      {"no provider id or a blank name is skipped, positions keep counting",
       {{.id = "", .name = "Nobody", .role = "actor"},
        {.id = "6", .name = "   ", .role = "actor"},
        {.id = "7", .name = "  Anna  ", .role = "actor", .character = "Elle"}},
       "Anna|actor|Elle|2"},
      {"names and characters cut to 300 characters",
       {{.id = "8", .name = long_name, .role = "actor", .character = long_name}},
       std::string(300, 'n') + "|actor|" + std::string(300, 'n') + "|0"},
  };
  // Each case overwrites the credits of the same work, so nothing carries over from the case
  // before. In the first, the writers at 0 and 1 become one at 0, and the director keeps position
  // 2.
  for (const Case& c : cases) {
    Credits(kXpander, c.credits, std::nullopt);
    EXPECT_EQ(One(Sprintf("SELECT group_concat(p.name || '|' || c.role || '|' || c.character || '|' || c.position, ';' "
                          "ORDER BY c.position) FROM item_credits c JOIN people p ON p.id = c.person_id "
                          "WHERE c.item_id = %s",
                          Lit(kXpander))),
              c.want)
        << c.name;
  }
  // A new match with an empty photo path keeps the photo; a saga's empty poster replaces it.
  Credits(kXpander, {{.id = "6384", .name = "Keanu C. Reeves", .role = "actor"}},
          metadata::CollectionRef{.id = "2344", .name = "Matrix", .poster_path = ""});
  EXPECT_EQ(One("SELECT name || '|' || photo_path FROM people WHERE external_id = '6384'"),
            "Keanu C. Reeves|/keanu.jpg");
  EXPECT_EQ(One("SELECT name || '|' || poster_path FROM collections WHERE external_id = '2344'"), "Matrix|");
  // A new name is searchable, the old one no longer.
  Credits(kExpanse, {{.id = "1", .name = "Wes Chatham", .role = "actor"}}, std::nullopt);
  // The store is called without the service here, so the test must give the libraries and the age
  // limit itself; 99 lies above every age seeded.
  const Query all{.libraries = visible_, .age_limit = 99};
  EXPECT_EQ(store_->SearchPeople(ctx_, all, "wes", 8)->size(), 1u);
  // Provider id 1 came back under another name, so the same person was renamed and the words of
  // the old name must be gone from the index.
  EXPECT_TRUE(store_->SearchPeople(ctx_, all, "Steven", 8)->empty());

  // The store's reads of a work's credits and saga.
  std::vector<Credit> credits = store_->Credits(ctx_, Id(kMatrix)).value();
  ASSERT_EQ(credits.size(), 2u);
  // This work was not matched again. Its credit shows the new name because the name lives in the
  // shared person row, while the character below belongs to the credit and stays.
  EXPECT_EQ(credits[0].name, "Keanu C. Reeves");
  EXPECT_EQ(credits[0].character, "Neo");
  EXPECT_EQ(credits[1].role, "director");
  EXPECT_EQ(store_->CollectionOf(ctx_, Id(kMatrix)).value()->name, "Matrix");
  // A work without a saga gives a successful result holding nothing, not an error.
  EXPECT_FALSE(store_->CollectionOf(ctx_, Id(kAmelie)).value());

  // The purge: people and sagas no work refers to.
  Credits(kMatrix, {}, std::nullopt);
  Credits(kMatrix4K, {}, std::nullopt);
  Credits(kXpander, {}, std::nullopt);
  // Person 6384 survives through Heat and person 1 through The Expanse. The three works that
  // shared the saga have all let go of it, so no saga is left.
  ASSERT_TRUE(store_->PurgeUnusedCredits(ctx_));
  EXPECT_EQ(One("SELECT group_concat(name, ',' ORDER BY name) FROM people"), "Keanu C. Reeves,Wes Chatham");
  EXPECT_EQ(One("SELECT count(*) FROM collections"), "0");
  // One row for each of the two people left, so the purge cleared the search words of the others
  // too.
  EXPECT_EQ(One("SELECT count(*) FROM people_words"), "2");
}

// Follows one person's page through fetching, reuse and failed refreshes, then checks who may not
// be seen, and last the photo. The clock only moves forward, so each step depends on the time
// added before it.
TEST_F(DiscoverTest, People) {
  const id::ID keanu = PersonID("6384");
  Result<PersonView> page = svc_->GetPerson(ctx_, Caller(), keanu);
  ASSERT_TRUE(page) << page.error().Message();
  nlohmann::ordered_json j = ToJSON(*page);
  EXPECT_EQ(j["name"], "Keanu Reeves");
  EXPECT_EQ(j["birthday"], "1964-09-02");
  EXPECT_EQ(j["birthplace"], "Beirut, Lebanon");
  // The number of works belongs to search results, and a date of death that is not known is left
  // out of the JSON and not written as null.
  EXPECT_FALSE(j.contains("work_count"));
  EXPECT_FALSE(j.contains("deathday"));
  ASSERT_EQ(j["credits"].size(), 1u);  // Matrix; Heat and the 4K copy lie in a library not seen
  EXPECT_EQ(j["credits"][0], (nlohmann::ordered_json{{"item_id", id::Encode("itm", Id(kMatrix))},
                                                     {"role", "actor"},
                                                     {"character", "Neo"}}));
  EXPECT_EQ(Asked("/person/6384"), 2u);  // French, then the English biography

  // Again within 30 days: nothing asked, the stored details shown.
  now_ += std::chrono::hours(24 * 29);
  EXPECT_EQ(ToJSON(*svc_->GetPerson(ctx_, Caller(), keanu))["birthday"], "1964-09-02");
  EXPECT_EQ(Asked("/person/6384"), 2u);
  // After 30 days TMDB is asked again; it fails: not again within 10 minutes.
  now_ += std::chrono::hours(24 * 2);
  // From here each request fails. The page must still answer from the stored details.
  fake_.Always([](const Seen&) { return Reply{.status = 500}; });
  EXPECT_TRUE(svc_->GetPerson(ctx_, Caller(), keanu));
  // Taken after the failed attempt, so the next check counts new requests only.
  size_t asked = fake_.Requests().size();
  // 9 minutes after the failure is within the 10-minute pause; the 2 added below make 11, and TMDB
  // is asked again.
  now_ += std::chrono::minutes(9);
  EXPECT_TRUE(svc_->GetPerson(ctx_, Caller(), keanu));
  EXPECT_EQ(fake_.Requests().size(), asked);
  now_ += std::chrono::minutes(2);
  EXPECT_TRUE(svc_->GetPerson(ctx_, Caller(), keanu));
  EXPECT_GT(fake_.Requests().size(), asked);
  // Not found at TMDB: recorded as asked, not asked again for 30 days.
  const id::ID lana = PersonID("9340");
  fake_.Always([](const Seen&) { return Reply{.status = 404}; });
  EXPECT_TRUE(svc_->GetPerson(ctx_, Caller(), lana));
  // A 404 still sets details_at, and that is what holds back the second call below.
  EXPECT_EQ(One("SELECT details_at IS NOT NULL FROM people WHERE external_id = '9340'"), "1");
  asked = fake_.Requests().size();
  EXPECT_TRUE(svc_->GetPerson(ctx_, Caller(), lana));
  EXPECT_EQ(fake_.Requests().size(), asked);

  // Not visible: only in a library not seen, above the age limit, of unknown age under a
  // limit, or without files on disk; and the unknown id.
  struct Hidden {
    std::string name, external_id, age;
  };
  // These calls replace earlier credits, so each new person has exactly one work and is hidden for
  // exactly one reason. Person 1 needs no such change: the only work is The Expanse, of age 16.
  Credits(kMystery, {{.id = "70", .name = "Unknown Age", .role = "actor"}}, std::nullopt);
  Credits(kLost, {{.id = "71", .name = "Gone", .role = "actor"}}, std::nullopt);
  Credits(kHeat, {{.id = "72", .name = "Elsewhere", .role = "actor"}}, std::nullopt);
  const Hidden hidden[] = {{"library not seen", "72", "none"}, {"above the limit", "1", "12"},
                           {"unknown age under a limit", "70", "16"}, {"files missing", "71", "none"}};
  for (const Hidden& h : hidden) {
    Result<PersonView> r = svc_->GetPerson(ctx_, Caller(h.age), PersonID(h.external_id));
    ASSERT_FALSE(r) << h.name;
    // All four reasons give the same error as an unknown id, so a caller cannot tell a hidden
    // person from one that does not exist.
    EXPECT_TRUE(Is(r.error(), kErrNotFound)) << h.name;
  }
  EXPECT_TRUE(Is(svc_->GetPerson(ctx_, Caller(), id::New()).error(), kErrNotFound));

  // The photo through the cache; a person without one is not found, without a request.
  fake_.Always(nullptr);
  ArtworkCache cache{.dir = tmp_.Join("cache/artwork"), .provider = [this](std::string_view s) {
                       return s == "provider:tmdb" ? metadata::tmdb::New(fake_.OptionsFor("k")) : nullptr;
                     }};
  Result<Image> photo = svc_->PersonPhoto(ctx_, Caller(), &cache, keanu, 360);
  ASSERT_TRUE(photo) << photo.error().Message();
  // The size of 360 asked for is served by TMDB's h632, as the path shows.
  EXPECT_EQ(fake_.Requests().back().path, "/t/p/h632/keanu.jpg");
  asked = fake_.Requests().size();
  EXPECT_TRUE(Is(svc_->PersonPhoto(ctx_, Caller(), &cache, lana, 0).error(), kErrNotFound));
  EXPECT_EQ(fake_.Requests().size(), asked);
}

// Checks the list of sagas, then one saga's page with its parts, the limits on stored parts, and
// last the images. The second film library is added and removed along the way, which changes both
// the counts and the work a part links to.
TEST_F(DiscoverTest, Sagas) {
  const id::ID saga = SagaID();
  // Listed with the visible works it holds (both Matrix copies once the 4K library is seen).
  auto list = [&](std::string age = "none") {
    std::vector<std::string> out;
    std::vector<CollectionView> views = svc_->Collections(ctx_, Caller(age), {}).value();
    for (const CollectionView& v : views)
      out.push_back(v.name + ":" + std::to_string(v.item_count));
    return out;
  };
  EXPECT_EQ(list(), (std::vector<std::string>{"Matrix - Saga:1"}));
  visible_.push_back(Id(kFilms2));
  EXPECT_EQ(list(), (std::vector<std::string>{"Matrix - Saga:2"}));
  // Both copies have age 12, so a limit of 10 leaves the saga without a visible work and it drops
  // out of the list.
  EXPECT_TRUE(list("10").empty());
  // Only the libraries asked narrow the list.
  EXPECT_EQ(svc_->Collections(ctx_, Caller(), {.libraries = {Id(kSeries)}, .kind = "nonsense"})->size(), 0u);

  Result<CollectionView> page = svc_->GetCollection(ctx_, Caller(), saga);
  ASSERT_TRUE(page) << page.error().Message();
  EXPECT_EQ(Asked("/collection/2344"), 1u);
  nlohmann::ordered_json j = ToJSON(*page);
  EXPECT_EQ(j["poster_url"], "/api/v1/collections/" + id::Encode("col", saga) + "/artwork/poster");
  EXPECT_TRUE(j["backdrop_url"].is_null());
  // Counts the works held, so both copies of one film make 2 even though they fill a single part.
  EXPECT_EQ(j["item_count"], 2);
  std::map<std::string, nlohmann::ordered_json> parts;
  // Keyed by title, so the checks do not depend on the order of the parts.
  for (const auto& part : j["parts"]) parts[part["title"]] = part;
  // Must come first: reading a missing title with [] would add an empty entry to the map instead
  // of failing.
  ASSERT_TRUE(parts.contains("Matrix") && parts.contains("Matrix 5")) << j.dump();
  // The film is held twice: the part links to the copy not hidden as a twin (the 4K one).
  EXPECT_EQ(parts["Matrix"]["item_id"], id::Encode("itm", Id(kMatrix4K)));
  EXPECT_EQ(parts["Matrix"]["year"], 1999);
  EXPECT_EQ(parts["Matrix"]["poster_url"],
            "/api/v1/collections/" + id::Encode("col", saga) + "/parts/603/poster");
  // A part without a year, poster or matching work in the catalogue keeps these keys with null
  // values.
  EXPECT_TRUE(parts["Matrix 5"]["year"].is_null());
  EXPECT_TRUE(parts["Matrix 5"]["poster_url"].is_null());
  EXPECT_TRUE(parts["Matrix 5"]["item_id"].is_null());
  // Without the 4K library, the part links to the copy the caller sees.
  visible_.pop_back();
  // Stays false if the part is missing altogether, so the check after the loop covers that case
  // too.
  bool linked = false;
  Result<CollectionView> seen = svc_->GetCollection(ctx_, Caller(), saga);
  ASSERT_TRUE(seen);
  for (const SagaPartView& part : seen->parts)
    if (part.title == "Matrix") linked = part.item_id == id::Encode("itm", Id(kMatrix));
  EXPECT_TRUE(linked);
  EXPECT_EQ(Asked("/collection/2344"), 1u);  // within 30 days: not asked again

  // 120 parts keep the first 100; a saga TMDB no longer knows keeps none.
  std::vector<metadata::SagaPart> many;
  for (int i = 0; i < 120; i++) many.push_back({.id = std::to_string(1000 + i), .title = "Part " + std::to_string(i)});
  ASSERT_TRUE(store_->SetSagaParts(ctx_, saga, many, now_));
  // The inner query can stand for the id because this catalogue has one saga. Positions start at
  // 0, so 100 parts end at 99.
  EXPECT_EQ(One(Sprintf("SELECT count(*) || '|' || max(position) FROM collection_parts WHERE collection_id = %s",
                        "(SELECT id FROM collections)")),
            "100|99");
  // The parts were stored at now_, so 31 days makes them old enough to be asked for again; the 404
  // then empties the list while the page itself still succeeds.
  now_ += std::chrono::hours(24 * 31);
  fake_.Always([](const Seen&) { return Reply{.status = 404}; });
  EXPECT_TRUE(svc_->GetCollection(ctx_, Caller(), saga));
  EXPECT_EQ(One("SELECT count(*) FROM collection_parts"), "0");

  // Images: poster, backdrop (none stored), any other kind; a part's poster.
  fake_.Always(nullptr);
  // The step before left no parts, so two are stored again: one with a poster and one without.
  ASSERT_TRUE(store_->SetSagaParts(ctx_, saga, std::vector<metadata::SagaPart>{{.id = "603", .title = "Matrix", .year = 1999, .poster_path = "/matrix.jpg"}, {.id = "1", .title = "Matrix 5"}}, now_));
  ArtworkCache cache{.dir = tmp_.Join("cache/artwork"), .provider = [this](std::string_view s) {
                       return s == "provider:tmdb" ? metadata::tmdb::New(fake_.OptionsFor("k")) : nullptr;
                     }};
  EXPECT_TRUE(svc_->CollectionArtwork(ctx_, Caller(), &cache, saga, "poster", 720));
  EXPECT_EQ(fake_.Requests().back().path, "/t/p/w780/sagaPoster.jpg");
  // The kind must match exactly, so "Poster" is refused; "backdrop" is a valid kind but this saga
  // has none.
  for (std::string_view kind : {"backdrop", "logo", "Poster"})
    EXPECT_TRUE(Is(svc_->CollectionArtwork(ctx_, Caller(), &cache, saga, kind, 0).error(), kErrNotFound)) << kind;
  EXPECT_TRUE(svc_->SagaPartPoster(ctx_, Caller(), &cache, saga, "603", 0));
  EXPECT_EQ(fake_.Requests().back().path, "/t/p/w780/matrix.jpg");
  // Part 1 exists but has no poster, and 999 is no part of this saga; both give the same error.
  for (std::string_view part : {"1", "999"})
    EXPECT_TRUE(Is(svc_->SagaPartPoster(ctx_, Caller(), &cache, saga, part, 0).error(), kErrNotFound)) << part;
  // Not visible at all.
  visible_ = {Id(kSeries)};
  EXPECT_TRUE(Is(svc_->GetCollection(ctx_, Caller(), saga).error(), kErrNotFound));
  // Images follow the same visibility as the page, even for a poster already fetched above.
  EXPECT_TRUE(Is(svc_->CollectionArtwork(ctx_, Caller(), &cache, saga, "poster", 0).error(), kErrNotFound));
}

// Checks which copy of a film held twice is shown, where hiding applies, and how the grouping
// catches up after files change.
TEST_F(DiscoverTest, TwinsInLists) {
  visible_.push_back(Id(kFilms2));
  auto films = [&] {
    std::vector<std::string> out;
    Result<Page> page = svc_->List(ctx_, Caller(), {.kind = "movie", .sort = "title_asc"});
    // The copies share a title, so the 4K one is marked to show which of them was listed.
    for (const Summary& s : page->items)
      out.push_back(s.title + (s.id == Id(kMatrix4K) ? " 4K" : ""));
    return out;
  };
  // The same film in two libraries: the better picture is listed.
  EXPECT_EQ(films(), (std::vector<std::string>{"Amélie", "Heat", "Matrix 4K", "Xpanded Mystery", "Xpander"}));
  EXPECT_EQ(Titles(*svc_->Search(ctx_, Caller(), "matrix", "", 0)), (std::vector<std::string>{"Matrix"}));
  std::vector<Also> also = svc_->AlsoOf(ctx_, visible_, Id(kMatrix4K));
  ASSERT_EQ(also.size(), 1u);
  EXPECT_EQ(ToJSON(also[0]).dump(), R"({"id":")" + id::Encode("itm", Id(kMatrix)) + R"(","origin":null})");
  // Browsing one library, or one link's libraries, hides nothing.
  EXPECT_TRUE(svc_->HiddenTwins(ctx_, {Id(kFilms)}, "").empty());
  EXPECT_TRUE(svc_->HiddenTwins(ctx_, visible_, id::Encode("lnk", id::New())).empty());
  // Over both film libraries in this scope, the copy with the lesser picture is the one hidden.
  EXPECT_EQ(svc_->HiddenTwins(ctx_, visible_, "shared"), std::vector<id::ID>{Id(kMatrix)});

  // The 4K copy's files go missing: after a change, the next list still answers with the old
  // grouping while a refresh runs; a later one has the new grouping.
  Exec(Sprintf("UPDATE media_files SET presence = 'missing' WHERE id IN (%s, %s)", Lit(kMatrix4K + kFileOf), Lit(kHDFile)));
  // The presence was changed by plain SQL, which the service does not notice, so the test has to
  // tell it that the grouping is out of date.
  svc_->ForgetTwins();
  // No Matrix at all for the moment: the 4K copy has lost its files, and the old grouping still
  // hides the other one.
  EXPECT_EQ(films(), (std::vector<std::string>{"Amélie", "Heat", "Xpanded Mystery", "Xpander"}));
  // The refresh runs in the background, so the list is polled until the remaining copy appears,
  // this time without the 4K mark.
  EXPECT_TRUE(quillmere::testing::Eventually([&] {
    return films() == std::vector<std::string>{"Amélie", "Heat", "Matrix", "Xpanded Mystery", "Xpander"};
  }));
}

}  // namespace
}  // namespace quillmere::catalog::sqlstore
