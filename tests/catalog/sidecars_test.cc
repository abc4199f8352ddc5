// Subtitle files beside a video, found in a temporary library folder, and the language table.
#include "catalog/sidecars.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/format.h"
#include "testing/tempdir.h"

namespace quillmere::catalog {
namespace {

// Each test builds its library under tmp_/lib with File, then reads it through Find, which turns
// sidecars into one-line strings so that a whole result, order included, compares in one
// expectation.
class SidecarsTest : public ::testing::Test {
 protected:
  void File(const std::string& rel, size_t size = 10) {
    std::filesystem::path p = std::filesystem::path(tmp_.Join("lib")) / rel;
    std::filesystem::create_directories(p.parent_path());
    // The temporary stream closes at the end of this statement, so its byte is written before the
    // resize sets the final length.
    std::ofstream(p) << "x";
    std::filesystem::resize_file(p, size);  // sparse: no 16 MiB written
  }
  // "rel_path lang codec flags title" per sidecar, in order.
  std::vector<std::string> Find(const std::string& video) {
    storage::Root root = storage::OpenRoot(tmp_.Join("lib")).value();
    std::vector<std::string> out;
    for (const Sidecar& s : FindSidecars(root, video)) {
      EXPECT_EQ(s.stream.kind, "subtitle");
      EXPECT_EQ(s.stream.subtitle_format, "text");
      // Checked for each sidecar of each Find: the index stays inside the reserved range, and the
      // root is empty because these files lie in the library itself.
      EXPECT_GE(s.stream.index, kSidecarIndexFirst);
      EXPECT_LE(s.stream.index, kSidecarIndexLast);
      EXPECT_TRUE(s.root.empty());
      std::string flags = std::string(s.stream.forced ? "F" : "") + (s.stream.hearing_impaired ? "H" : "") +
                          (s.stream.is_default ? "D" : "");
      // An empty language, flag set or title prints as "-", so a missing value shows in the
      // expected strings. Flags join in the order F, H, D.
      out.push_back(Sprintf("%s %s %s %s %s", s.rel_path, s.stream.language.empty() ? "-" : s.stream.language,
                            s.stream.codec, flags.empty() ? "-" : flags, s.stream.title.empty() ? "-" : s.stream.title));
    }
    return out;
  }
  testing::TempDir tmp_;
};

TEST_F(SidecarsTest, NamesLanguagesAndFlags) {
  for (const char* f : {"Movie (2010)/Movie.mkv", "Movie (2010)/Movie.srt", "Movie (2010)/Movie.fr.srt",
                        "Movie (2010)/movie.EN.forced.ass", "Movie (2010)/Movie.en.sdh.srt",
                        "Movie (2010)/Movie.pt-br.srt", "Movie (2010)/Movie.fr.en.vtt",
                        "Movie (2010)/Movie.commentary.srt", "Movie (2010)/Movie2.srt", "Movie (2010)/Movie-fr.srt",
                        "Movie (2010)/Movie.ar.default.ssa", "Movie (2010)/Movie.fr.txt",
                        "Movie (2010)/Movie.Part2.srt", "Movie (2010)/Movie.Part2.mkv", "Movie (2010)/Movie.Extra.srt",
                        "Movie (2010)/Subs/Movie.de.srt", "Movie (2010)/sous-titres/Movie.it.srt",
                        "Movie (2010)/Other/Movie.es.srt", "Movie (2010)/Movie.vff.forcés.srt"})
    File(f);
  std::filesystem::create_directories(tmp_.Join("lib/Movie (2010)/Movie.ja.srt"));  // a folder
  // One byte over the limit is left out, while a file of exactly kMaxSidecarBytes below is kept:
  // the bound is inclusive.
  File("Movie (2010)/Movie.ru.srt", kMaxSidecarBytes + 1);
  File("Movie (2010)/Movie.ko.srt", kMaxSidecarBytes);

  // Sorted by language code, those without one first, then by path in byte order, hence "Movie.en"
  // before "movie.EN". Movie2 and Movie-fr lack the dot after the video's name, .txt is no
  // subtitle, Other is no subtitle folder, and Part2.srt belongs to Part2.mkv, the longer match.
  // In Movie.fr.en.vtt the first language wins and "en" becomes the title.
  EXPECT_EQ(Find("Movie (2010)/Movie.mkv"),
            (std::vector<std::string>{
                "Movie (2010)/Movie.Extra.srt - subrip - extra",
                "Movie (2010)/Movie.commentary.srt - subrip - commentary",
                "Movie (2010)/Movie.srt - subrip - -",
                "Movie (2010)/Movie.ar.default.ssa ara ssa D -",
                "Movie (2010)/Movie.en.sdh.srt eng subrip H -",
                "Movie (2010)/movie.EN.forced.ass eng ass F -",
                "Movie (2010)/Movie.fr.en.vtt fre webvtt - en",
                "Movie (2010)/Movie.fr.srt fre subrip - -",
                "Movie (2010)/Movie.vff.forcés.srt fre subrip F -",
                "Movie (2010)/Subs/Movie.de.srt ger subrip - -",
                "Movie (2010)/sous-titres/Movie.it.srt ita subrip - -",
                "Movie (2010)/Movie.ko.srt kor subrip - -",
                "Movie (2010)/Movie.pt-br.srt por subrip - -",
            }));
  // Without the other video, its subtitle is this one's, titled.
  std::filesystem::remove(tmp_.Join("lib/Movie (2010)/Movie.Part2.mkv"));
  std::vector<std::string> got = Find("Movie (2010)/Movie.mkv");
  EXPECT_NE(std::find(got.begin(), got.end(), "Movie (2010)/Movie.Part2.srt - subrip - part2"), got.end());
}

TEST_F(SidecarsTest, LimitsIndexesAndFailures) {
  File("Film.mkv");
  // Two digits make name order equal number order. Files t00 to t39 exist, and the last one kept
  // must be t31, which holds only if the list is sorted before it is cut.
  for (int i = 0; i < 40; i++) File(Sprintf("Film.t%02d.srt", i));
  std::vector<std::string> got = Find("Film.mkv");
  ASSERT_EQ(got.size(), kMaxSidecars);
  EXPECT_EQ(got.back(), "Film.t31.srt - subrip - t31");

  // The same file keeps its index from one call to the next; indexes are distinct.
  storage::Root root = storage::OpenRoot(tmp_.Join("lib")).value();
  std::vector<Sidecar> a = FindSidecars(root, "Film.mkv"), b = FindSidecars(root, "Film.mkv");
  std::set<int64_t> seen;
  for (size_t i = 0; i < a.size(); i++) {
    EXPECT_EQ(a[i].stream.index, b[i].stream.index);
    // insert() reports false for a value already in the set, so two files sharing an index fail
    // here.
    EXPECT_TRUE(seen.insert(a[i].stream.index).second);
  }
  // A folder that cannot be listed gives nothing; a title is cut to 64 characters.
  EXPECT_TRUE(FindSidecars(root, "Absent/Film.mkv").empty());
  File("Long.mkv");
  File("Long." + std::string(80, 'a') + ".srt");
  std::vector<Sidecar> long_title = FindSidecars(root, "Long.mkv");
  ASSERT_EQ(long_title.size(), 1u);
  EXPECT_EQ(long_title[0].stream.title, std::string(64, 'a'));
}

TEST(Languages, CodesAndShortForms) {
  struct Case {
    const char* word;
    const char* code;
  };
  // The codes are the bibliographic ones of ISO 639-2, so "deu" gives "ger" and "ron" gives "rum".
  // "FR" gives nothing: the lookup is case-sensitive and callers must lower the word first.
  for (const Case& c : {Case{"fr", "fre"}, Case{"français", "fre"}, Case{"vfq", "fre"}, Case{"deu", "ger"},
                        Case{"néerlandais", "dut"}, Case{"ron", "rum"}, Case{"xx", ""}, Case{"FR", ""}})
    EXPECT_EQ(LanguageCode(c.word), c.code) << c.word;
  struct Short {
    const char* tag;
    const char* want;
  };
  // Both "-" and "_" end the language part. An unknown pair of letters such as "xx" passes
  // through, but "x1", a longer unknown word or an empty part before the separator gives an empty
  // string.
  for (const Short& c : {Short{"fr-FR", "fr"}, Short{"pt_BR", "pt"}, Short{"fre", "fr"}, Short{"French", "fr"},
                         Short{"vf", "fr"}, Short{"ell", "el"}, Short{"xx", "xx"}, Short{"x1", ""},
                         Short{"klingon", ""}, Short{"", ""}, Short{"-fr", ""}, Short{"zh-Hant-TW", "zh"}})
    EXPECT_EQ(ShortLanguage(c.tag), c.want) << c.tag;
  // Stricter than ShortLanguage: "xx" gives nothing and "_" does not separate, so "pt_BR" is
  // unknown. Outer spaces are trimmed and case is folded, the accented capital in "FRANÇAIS"
  // included.
  for (const Short& c : {Short{" FR ", "fre"}, Short{"fr-FR", "fre"}, Short{"pt-BR", "por"}, Short{"FRANÇAIS", "fre"},
                         Short{"vff", "fre"}, Short{"xx", ""}, Short{"pt_BR", ""}, Short{"", ""}})
    EXPECT_EQ(LanguageTagCode(c.tag), c.want) << c.tag;
}

TEST(SavedRefs, OnlyTheServersOwnFormNamesAFolder) {
  Sidecar beside{.rel_path = "Film/Film.fr.srt"};
  EXPECT_EQ(beside.Ref(), "Film/Film.fr.srt");
  // A sidecar without a root has its plain relative path as its reference, which must not read
  // back as a saved one.
  EXPECT_FALSE(SplitSavedRef(beside.Ref()).ok);
  Sidecar saved{.rel_path = "1.fre.srt", .root = "/data/subtitles/x"};
  SavedRef back = SplitSavedRef(saved.Ref());
  EXPECT_TRUE(back.ok);
  EXPECT_EQ(back.root, "/data/subtitles/x");
  EXPECT_EQ(back.rel_path, "1.fre.srt");
  // The zero byte is built by count because a literal starting with "\0" would convert to an empty
  // string. The marker and a folder alone, with no file part after them, must be refused.
  std::string no_second = std::string(1, '\0') + "/data/subtitles/x";
  EXPECT_FALSE(SplitSavedRef(no_second).ok);
  EXPECT_EQ(SplitSavedRef(no_second).rel_path, "");
  EXPECT_FALSE(SplitSavedRef("").ok);
}

}  // namespace
}  // namespace quillmere::catalog
