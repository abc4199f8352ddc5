/*
 * Checks how the values collected for a work turn into what is shown. Resolve picks one winner per
 * field from a list of values, by lock, then source rank, then time, and derives the match state
 * from the sources present. V is the way in: it encodes a value as JSON or refuses it when there
 * is nothing to store. SortKey, AgeRatingLabel and IsAudio are checked with small tables. These
 * are plain calls without a database, so the tests share no state.
 */
#include "catalog/values.h"

#include <gtest/gtest.h>

#include "catalog/music.h"

namespace quillmere::catalog {
namespace {

// The json argument is stored as given, so strings need their own quotes and a test can pass text
// that is no JSON at all. The time matters only between values equal in lock and rank.
Value Val(std::string_view field, std::string_view source, std::string json, bool locked = false, int64_t ms = 0) {
  return Value{.field = std::string(field),
               .source = std::string(source),
               .value = std::move(json),
               .locked = locked,
               .collected_at = FromUnixMilli(ms)};
}

TEST(ValuesTest, ResolvePicksByLockRankAndTime) {
  const Value filename = Val("title", "filename", R"("the matrix")");
  const Value tmdb = Val("title", "provider:tmdb", R"("The Matrix")");
  const Value nfo = Val("title", "nfo", "\"Matrix (NFO)\"");
  const Value manual = Val("title", "manual", R"("Matrix, le film")", true);
  struct Case {
    const char* name;
    std::vector<Value> values;
    const char* title;
  };
  // Every case varies one step of the choice. A locked file name "F" beats an unlocked nfo "N", so
  // the lock is compared before the rank; at equal rank the later time wins, and at equal time the
  // earlier position in the list. A winner that is empty or of the wrong type gives the fallback.
  const Case cases[] = {
      {"provider over file name", {filename, tmdb}, "The Matrix"},
      {"nfo over provider", {filename, tmdb, nfo}, "Matrix (NFO)"},
      {"locked manual over all", {manual, filename, tmdb, nfo}, "Matrix, le film"},
      {"manual removed: nfo again", {filename, tmdb, nfo}, "Matrix (NFO)"},
      {"locked beats a higher rank", {Val("title", "nfo", R"("N")"), Val("title", "filename", R"("F")", true)}, "F"},
      {"later provider value wins",
       {Val("title", "provider:a", R"("early")", false, 10), Val("title", "provider:b", R"("late")", false, 20)},
       "late"},
      {"same instant: the first given",
       {Val("title", "provider:a", R"("first")", false, 10), Val("title", "provider:b", R"("second")", false, 10)},
       "first"},
      {"tags under providers", {Val("title", "provider:tags", R"("tags")"), tmdb}, "The Matrix"},
      {"unknown source ranks 0", {Val("title", "somebody", R"("x")"), filename}, "the matrix"},
      {"not a string: fallback", {Val("title", "nfo", "12")}, "Fallback"},
      {"empty string: fallback", {Val("title", "nfo", R"("")")}, "Fallback"},
      {"no title: fallback", {}, "Fallback"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Resolve(c.values, "Fallback", false).title, c.title);
  }
}

TEST(ValuesTest, ResolveFieldsAndState) {
  // Each field has a single source here, so nothing competes and only the conversion of each field
  // is tested.
  Resolved r = Resolve({Val("year", "nfo", "1850"), Val("age_min", "nfo", "12"), Val("genres", "nfo", R"(["A","B"])"),
                        Val("synopsis", "nfo", R"("S")"), Val("original_title", "nfo", R"("O")"),
                        Val("sort_title", "nfo", R"("Matrix, The")")},
                       "The Matrix", false);
  EXPECT_FALSE(r.year);
  EXPECT_EQ(r.age_min, 12);
  EXPECT_EQ(r.genres, (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(r.synopsis, "S");
  EXPECT_EQ(r.original_title, "O");
  // A sort title from a source goes through the same normalising: capitals and the comma go, and
  // an article at the end stays.
  EXPECT_EQ(r.sort_title, "matrix the");
  EXPECT_EQ(r.state, MatchState::kAuto);

  // A year counts only as a whole JSON number from 1880 to 2200. Both ends are accepted; a
  // fraction or a quoted number is dropped without an error.
  for (const auto& [json, want] : std::vector<std::pair<const char*, std::optional<int64_t>>>{
           {"1850", {}}, {"2300", {}}, {"1880", 1880}, {"2200", 2200}, {"1999.5", {}}, {R"("1999")", {}}})
    EXPECT_EQ(Resolve({Val("year", "nfo", json)}, "", false).year, want) << json;
  // One wrong element drops the whole list; "A" is not kept on its own.
  EXPECT_TRUE(Resolve({Val("genres", "nfo", R"(["A", 1])")}, "", false).genres.empty());
  EXPECT_EQ(Resolve({Val("title", "nfo", "not json")}, "F", false).title, "F");

  const Value file = Val("title", "filename", R"("x")");
  // The same file name value gives two states: alone it is unmatched, and with the last argument
  // true it is auto. A manual value overrides both, whichever field it is for.
  EXPECT_EQ(Resolve({file}, "", false).state, MatchState::kUnmatched);
  EXPECT_EQ(Resolve({file}, "", true).state, MatchState::kAuto);
  EXPECT_EQ(Resolve({file, Val("synopsis", "manual", R"("m")", true)}, "", false).state, MatchState::kManual);
  EXPECT_EQ(Resolve({Val("synopsis", "manual", R"("m")", true), Val("year", "nfo", "2001")}, "", true).state,
            MatchState::kManual);
}

TEST(ValuesTest, VSortKeyAndLabels) {
  // Zero means no year, but it is a real age rating, the one labelled "all" below, so V refuses
  // the first and keeps the second.
  EXPECT_FALSE(V("year", "filename", int64_t{0}));
  EXPECT_EQ(V("age_min", "nfo", int64_t{0})->value, "0");
  EXPECT_FALSE(V("age_min", "nfo", int64_t{-1}));
  EXPECT_FALSE(V("title", "filename", "   "));
  // Blank text is refused, yet spaces around real text are stored unchanged.
  EXPECT_EQ(V("title", "filename", " Amélie ")->value, R"(" Amélie ")");
  // The byte ff is not valid UTF-8. It is replaced by U+FFFD, which keeps the stored JSON
  // readable.
  EXPECT_EQ(V("title", "filename", "bad\xff")->value, "\"bad\xEF\xBF\xBD\"");
  EXPECT_FALSE(V("genres", "nfo", std::vector<std::string>{}));
  EXPECT_EQ(V("genres", "nfo", std::vector<std::string>{"Drame"})->value, R"(["Drame"])");
  EXPECT_FALSE(V("year", "nfo", std::optional<int64_t>{}));
  std::optional<Value> v = V("year", "nfo", std::optional<int64_t>(2001));
  EXPECT_EQ(v->value, "2001");
  EXPECT_EQ(v->field, "year");
  EXPECT_EQ(v->source, "nfo");
  EXPECT_FALSE(v->locked);

  // A leading article goes only when a word follows it, so "The" keeps its key, and only as a
  // whole word, so "Theodora" is untouched. Straight and curly apostrophes both end an elided
  // article.
  const std::pair<const char*, const char*> keys[] = {
      {"The Matrix", "matrix"},     {"L'Été meurtrier", "ete meurtrier"}, {"Les Misérables", "miserables"},
      {"The", "the"},               {"Les ", "les"},                      {"A Bout de souffle", "bout de souffle"},
      {"L’Argent", "argent"},        {"  Un Prophète ", "prophete"},       {"Theodora", "theodora"},
  };
  for (const auto& [title, key] : keys) EXPECT_EQ(SortKey(title), key) << title;

  EXPECT_EQ(AgeRatingLabel(0), "all");
  EXPECT_EQ(AgeRatingLabel(16), "16");
  EXPECT_FALSE(AgeRatingLabel(std::nullopt));

  EXPECT_TRUE(IsAudio("Music/Album/01 Song.FLAC"));
  EXPECT_TRUE(IsAudio("a.w64"));
  // Only the extension of the last path part counts, not one in a folder's name.
  EXPECT_FALSE(IsAudio("Music/Album.flac/cover"));
  EXPECT_FALSE(IsAudio("video.mkv"));
}

}  // namespace
}  // namespace quillmere::catalog
