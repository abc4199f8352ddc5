// The search index: the rows of a work and the queries built from a user's text.
#include <gtest/gtest.h>

#include <set>

#include "catalog/sqlstore/internal.h"
#include "catalog/sqlstore/store.h"
#include "testing/catalog_fixture.h"

namespace quillmere::catalog::sqlstore {
namespace {

// Checks how a work is written to the search index and how typed text becomes queries against it.
// IndexItem gives a work one number in search_keys, and its rows in search_words and
// search_trigrams use that number as rowid. FtsQuery builds the word query and TrigramQuery the
// substring query; Find runs both and joins back through search_keys to the titles. A work has to
// be indexed, and indexed again after a change, before a search can see its current text.
class SearchIndexTest : public testing::CatalogFixture {
 protected:
  // Gives Amélie an original title and genres but indexes nothing; a test that searches calls
  // Index first.
  void SetUp() override {
    CatalogFixture::SetUp();
    Exec(
        Sprintf("UPDATE media_items SET original_title = 'Le Fabuleux Destin d''Amélie Poulain', "
                "genres = '[\"Comédie\",\"Romance\"]' WHERE id = %s",
                Lit(kAmelie)));
  }
  // Runs IndexItem in a write transaction and hands its status back, so a test can also check a
  // failure.
  Status Index(int item) {
    return db().WithTx(ctx_, [&](sqlitedb::Tx& tx) { return IndexItem(ctx_, tx, Id(item)); });
  }
  // The numbered parameters are reused: ?1 makes the film its own root and ?3 fills match key,
  // title and sort title. Binding the title lets names such as L'Or noir in without escaping.
  void AddFilm(int id, std::string_view title) {
    Exec(Sprintf("INSERT INTO media_items (id, library_id, kind, root_id, match_key, title, sort_title, match_state, "
                 "added_at, created_at, updated_at) VALUES (?1, ?2, 'movie', ?1, ?3, ?3, ?3, 'auto', 1, 1, 1)"),
         {Id(id).Bytes(), Id(kFilms).Bytes(), std::string(title)});
  }
  // The titles of the works the two queries of a text find, each bound as a parameter.
  std::set<std::string> Find(std::string_view text) {
    // A set, because a work found by both tables should count once.
    std::set<std::string> out;
    auto add = [&](std::string_view sql, const std::string& match) {
      // The builders return an empty string when the text holds nothing to search for, and then no
      // query is run.
      if (match.empty()) return;
      auto rows = sqlitedb::QueryMany<std::string>(ctx_, db().Reader(), sql, {match},
                                                   [](sqlitedb::Rows& r, std::string& t) { return r.Scan(t); });
      // Text that slipped through as query syntax could make MATCH fail, so an error fails the
      // test instead of passing for no result.
      ASSERT_TRUE(rows) << text << ": " << match << ": " << rows.error().Message();
      out.insert(rows->begin(), rows->end());
    };
    add("SELECT i.title FROM search_words w JOIN search_keys k ON k.rid = w.rowid "
        "JOIN media_items i ON i.id = k.item_id WHERE search_words MATCH ?",
        FtsQuery(text));
    add("SELECT i.title FROM search_trigrams t JOIN search_keys k ON k.rid = t.rowid "
        "JOIN media_items i ON i.id = k.item_id WHERE search_trigrams MATCH ?",
        TrigramQuery(text));
    return out;
  }
};

TEST_F(SearchIndexTest, AccentsFoldByWordAndByTrigram) {
  ASSERT_TRUE(Index(kAmelie));
  EXPECT_EQ(FtsQuery("amelie"), "\"amelie\"*");
  EXPECT_EQ(Find("amelie"), (std::set<std::string>{"Amélie"}));
  EXPECT_EQ(One("SELECT count(*) FROM search_words WHERE search_words MATCH ?", {FtsQuery("amelie")}), "1");
  EXPECT_EQ(One("SELECT count(*) FROM search_trigrams WHERE search_trigrams MATCH ?", {TrigramQuery("amelie")}), "1");
  // The match starts inside Amélie and runs across the space into Poulain, ignoring case and
  // accents. A word query could not find it.
  EXPECT_EQ(One("SELECT count(*) FROM search_trigrams WHERE search_trigrams MATCH ?", {TrigramQuery("ELIE POUL")}),
            "1");
  EXPECT_EQ(Find("comedie"), (std::set<std::string>{"Amélie"}));  // genres are words too
  // The columns are joined by a bar. A work without credits stores a single space there, not an
  // empty string.
  EXPECT_EQ(One("SELECT title, original_title, genres, credits FROM search_words"),
            "Amélie|Le Fabuleux Destin d'Amélie Poulain|Comédie Romance| ");
  // The trigram row holds only the two titles, so the genre search above was answered by the word
  // table.
  EXPECT_EQ(One("SELECT titles FROM search_trigrams"), "Amélie Le Fabuleux Destin d'Amélie Poulain");
}

TEST_F(SearchIndexTest, TypedTextIsSearchedLiterally) {
  // The titles contain the words AND, OR, NOT and NEAR, so each can be found as plain text if it
  // is not taken as an operator.
  const std::pair<int, const char*> films[] = {
      {60, "Love and Death"}, {61, "L'Or noir"}, {62, "Not Fade Away"}, {63, "Near Dark"}, {64, "L'Été 85"}};
  for (const auto& [id, title] : films) AddFilm(id, title);
  for (int w : {kAmelie, kKaamelott, kVacances, 60, 61, 62, 63, 64}) ASSERT_TRUE(Index(w));
  using S = std::set<std::string>;
  struct Case {
    const char* text;
    S want;
  };
  // Punctuation is dropped and the words left must all occur. For example near(dark, love) asks
  // for three words, and Near Dark lacks love; title:amelie asks for the word title, which no row
  // has.
  const Case cases[] = {
      {"AND", {"Love and Death"}},
      {"OR", {"L'Or noir"}},
      {"NOT", {"Not Fade Away"}},
      {"NEAR(", {"Near Dark"}},
      {"near(dark, love)", {}},
      {"\"Fabuleux\" destin", {"Amélie"}},
      {"\"", {}},
      {"*", {}},
      {"title:amelie", {}},  // a column filter would have found it
      {"original_title : poulain", {}},
      {"^amelie", {"Amélie"}},
      {"-amelie", {"Amélie"}},
      {"amelie OR kaamelott", {}},  // every word must be there
      {"amelie NOT poulain", {}},
      {"kaam", {"Kaamelott"}},  // the last word is a prefix
      {"l'été 85", {"L'Été 85"}},
      {"vacances 2019", {"Vacances 2019"}},
      {"\"); DROP TABLE media_items; --", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(Find(c.text), c.want) << c.text;
  // The fixture's eight rows and the five films added above are all still there after the DROP
  // TABLE text.
  EXPECT_EQ(One("SELECT count(*) FROM media_items"), "13");
}

TEST_F(SearchIndexTest, QueryBuilders) {
  EXPECT_EQ(FtsQuery(""), "");
  // Text made of punctuation alone gives no words and so an empty query.
  EXPECT_EQ(FtsQuery(" -- ' * \" "), "");
  // The apostrophe splits the text into words, each quoted, and only the last gets the prefix
  // star. Accents stay in the query, since folding them is left to the index.
  EXPECT_EQ(FtsQuery("l'été 85"), "\"l\" \"été\" \"85\"*");
  EXPECT_EQ(FtsQuery("Ōkami, 大神!"), "\"Ōkami\" \"大神\"*");
  // Thirteen words keep twelve, the twelfth the prefix.
  EXPECT_EQ(FtsQuery("a b c d e f g h i j k l m"),
            "\"a\" \"b\" \"c\" \"d\" \"e\" \"f\" \"g\" \"h\" \"i\" \"j\" \"k\" \"l\"*");
  // Two characters remain after trimming, too few for a trigram.
  EXPECT_EQ(TrigramQuery("  ab  "), "");
  // Three characters are enough although they take five bytes in UTF-8: the length is counted in
  // characters.
  EXPECT_EQ(TrigramQuery("été"), "\"été\"");
  // The trimmed text stays one phrase, with each inner quote doubled so that it can't end the
  // quoted string.
  EXPECT_EQ(TrigramQuery(" say \"hi\" "), "\"say \"\"hi\"\"\"");
}

TEST_F(SearchIndexTest, OneRowPerTableUnderOneNumber) {
  ASSERT_TRUE(Index(kAmelie));
  ASSERT_TRUE(Index(kKaamelott));
  // Remembered to show that indexing the work again keeps its number.
  std::string rid = One("SELECT rid FROM search_keys WHERE item_id = ?", {Id(kAmelie).Bytes()});
  // Credits and saga change, then the work is resolved again.
  Exec(Sprintf("INSERT INTO people (id, source, external_id, name) VALUES (%s, 'provider:tmdb', '1', 'Audrey Tautou')",
               Lit(100)));
  Exec(Sprintf("INSERT INTO item_credits (item_id, person_id, role, position) VALUES (%s, %s, 'actor', 0)",
               Lit(kAmelie), Lit(100)));
  Exec(Sprintf("UPDATE media_items SET title = 'Amélie Poulain' WHERE id = %s", Lit(kAmelie)));
  ASSERT_TRUE(Index(kAmelie));
  EXPECT_EQ(One("SELECT rid FROM search_keys WHERE item_id = ?", {Id(kAmelie).Bytes()}), rid);
  EXPECT_EQ(One("SELECT count(*) FROM search_keys"), "2");
  // Indexing again replaces the old rows. A second row under this number would keep the former
  // title searchable.
  EXPECT_EQ(One("SELECT count(*) FROM search_words WHERE rowid = " + rid), "1");
  EXPECT_EQ(One("SELECT count(*) FROM search_trigrams WHERE rowid = " + rid), "1");
  EXPECT_EQ(One("SELECT count(*) FROM search_words"), "2");
  EXPECT_EQ(One("SELECT title, credits FROM search_words WHERE rowid = " + rid), "Amélie Poulain|Audrey Tautou ");
  EXPECT_EQ(Find("tautou"), (std::set<std::string>{"Amélie Poulain"}));
}

TEST_F(SearchIndexTest, OnlyWorksAreIndexed) {
  Exec(Sprintf("INSERT INTO libraries (id, name, kind, created_at, updated_at) VALUES (%s, 'Musique', 'music', 1, 1)",
               Lit(5)));
  Exec(
      Sprintf("INSERT INTO media_items (id, library_id, kind, root_id, title, sort_title, match_state, added_at, "
              "created_at, updated_at) VALUES (%s, %s, 'album', %s, 'Album', 'album', 'auto', 1, 1, 1)",
              Lit(90), Lit(5), Lit(90)));
  Exec(
      Sprintf("INSERT INTO media_items (id, library_id, kind, parent_id, root_id, index_number, title, sort_title, "
              "match_state, added_at, created_at, updated_at) "
              "VALUES (%s, %s, 'track', %s, %s, 1, 'Piste', 'piste', 'auto', 1, 1, 1)",
              Lit(91), Lit(5), Lit(90), Lit(90)));
  // Seasons, episodes, albums and tracks are skipped with success, so a caller may pass any
  // existing item without checking its kind.
  for (int item : {kSeason1, kEp101, 90, 91}) ASSERT_TRUE(Index(item)) << item;
  EXPECT_EQ(One("SELECT count(*) FROM search_keys"), "0");
  EXPECT_EQ(One("SELECT count(*) FROM search_words"), "0");
  EXPECT_EQ(One("SELECT count(*) FROM search_trigrams"), "0");
  ASSERT_TRUE(Index(kKaamelott));
  EXPECT_EQ(One("SELECT count(*) FROM search_words"), "1");
  // An id without a row is an error, unlike a kind that is merely skipped.
  Status none = Index(99);
  ASSERT_FALSE(none);
  EXPECT_TRUE(Is(none.error(), sqlitedb::kErrNoRows));
}

}  // namespace
}  // namespace quillmere::catalog::sqlstore
