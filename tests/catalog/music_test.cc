// Music identification and views as pure functions: what a file's place and tags make of
// it, the artist key, genres, track order, and the JSON the apps read.
#include "catalog/music.h"

#include <gtest/gtest.h>

#include <string>

#include "base/format.h"
#include "catalog/identify.h"

namespace quillmere::catalog {
namespace {

// Expected values are listed in the field order of ParsedTrack: artist, album, title, year, disc,
// number. Zero or an empty string means the path gave nothing; the defaults come later, in
// PlanMusic. A disc folder is stepped over when looking for the album: in "Artist/Album (1999)/CD
// 2/03 - Title.flac" the album is one folder up from "CD 2", and its year is taken out of the
// name. Backslashes separate folders as slashes do, and a name made only of digits, such as
// "2024.mp3", is a title and not a track number or a year.
TEST(ParseTrack, ReadsFoldersAndFileNames) {
  struct Case {
    std::string path;
    // Filled by position in the table. Year, disc and number are all plain integers, so reordering
    // them in ParsedTrack would still compile here while changing what each row expects.
    ParsedTrack want;
  };
  std::vector<Case> cases = {
      {"Artist/Album (1999)/CD 2/03 - Title.flac", {"Artist", "Album", "Title", 1999, 2, 3}},
      {"Artist/2001 - Album/1-05 Song.mp3", {"Artist", "Album", "Song", 2001, 1, 5}},
      {"Music\\Band\\[1987] Live\\07. Intro.ogg", {"Band", "Live", "Intro", 1987, 0, 7}},
      {"Singles/Artist - Title.mp3", {"Artist", "Singles", "Title", 0, 0, 0}},
      // The folder names another artist: the title stays whole.
      {"Other/Singles/Artist - Title.mp3", {"Other", "Singles", "Artist - Title", 0, 0, 0}},
      // The same artist named in the file as in the folder is dropped from the title.
      {"Björk/Post/01 - bjork - Army of Me.flac", {"Björk", "Post", "Army of Me", 0, 0, 1}},
      {"A/B/Disque 1/12 The Band - Song.mp3", {"A", "B", "The Band - Song", 0, 1, 12}},
      // A disc folder gives the disc even when the file name has one of its own.
      {"A/B/CD2/1-05 Song.mp3", {"A", "B", "Song", 0, 2, 5}},
      {"Album [2003]/12) Song.wav", {"", "Album", "Song", 2003, 0, 12}},
      {"2024.mp3", {"", "", "2024", 0, 0, 0}},
      {"track.mp3", {"", "", "track", 0, 0, 0}},
      // Three digits are no disc: the folder is the album.
      {"Album/CD 123/01 Song.mp3", {"Album", "CD 123", "Song", 0, 0, 1}},
  };
  for (const Case& c : cases) {
    ParsedTrack got = ParseTrack(c.path);
    EXPECT_EQ(got.artist, c.want.artist) << c.path;
    EXPECT_EQ(got.album, c.want.album) << c.path;
    EXPECT_EQ(got.title, c.want.title) << c.path;
    EXPECT_EQ(got.year, c.want.year) << c.path;
    EXPECT_EQ(got.disc, c.want.disc) << c.path;
    EXPECT_EQ(got.number, c.want.number) << c.path;
  }
}

// The key folds case, accents and outer spaces, and a set of known spellings then collapses to
// "various artists", so compilations tagged in French or English land under the same artist.
TEST(ArtistKey, SpellingsOfVariousArtistsShareOneKey) {
  for (std::string_view name : {"Various Artists", "V.A.", "VA", "Divers", "Artistes variés", "  various ", "COMPILATION"})
    EXPECT_EQ(ArtistKey(name), "various artists") << name;
  // The leading article is part of the key, so "The Beatles" and "Beatles" are two artists.
  // PlanMusic inherits this in its album keys.
  EXPECT_EQ(ArtistKey("The Beatles"), "the beatles");
  EXPECT_EQ(ArtistKey("Björk"), "bjork");
  // Punctuation alone keeps its own key rather than none.
  EXPECT_EQ(ArtistKey(" !!! "), "!!!");
  // The known spellings match the whole name only. A prefix match would file this band under the
  // various artists.
  EXPECT_EQ(ArtistKey("Various Artists Band"), "various artists band");
}

// Reading stops at the first character after the digits, so "03/12" gives 3 and the total is
// ignored. The largest value accepted is 1000000; anything above gives 0, the same answer as for
// text without digits, so a caller cannot tell an oversized number from a missing one. The very
// long run of digits also has to end in 0 and not wrap around int64_t.
TEST(FirstInt, TakesTheFirstRunOfDigits) {
  std::vector<std::pair<std::string_view, int64_t>> cases = {
      {"03/12", 3}, {"1/2", 1}, {"Disc 4", 4}, {"", 0}, {"none", 0}, {"1000000", 1000000}, {"1000001", 0},
      {"99999999999999999999999", 0}};
  // The text is streamed on failure because several rows expect the same 0 and the values alone
  // would not tell them apart.
  for (auto [text, want] : cases) EXPECT_EQ(FirstInt(text), want) << text;
}

// Semicolon, slash, comma and the NUL byte all separate genres. Repeats are found regardless of
// case, the first spelling is the one kept, and order of appearance is preserved: "Rock; rock /
// Pop,,Jazz" gives Rock, Pop, Jazz, the empty piece between the commas being dropped.
TEST(SplitGenres, SplitsTrimsAndDropsRepeats) {
  EXPECT_EQ(SplitGenres("Rock; rock / Pop,,Jazz"), (std::vector<std::string>{"Rock", "Pop", "Jazz"}));
  // The length is spelled out because a string built from the bare literal would end at the first
  // NUL. The 22 bytes are 8 + 1 + 8 + 1 + 4, each É taking two bytes in UTF-8; editing the text
  // means recounting them.
  EXPECT_EQ(SplitGenres(std::string("Électro\0ÉLECTRO\0Funk", 22)), (std::vector<std::string>{"Électro", "Funk"}));
  // Ten distinct genres go in and the list stops at eight.
  EXPECT_EQ(SplitGenres("a,b,c,d,e,f,g,h,i,j").size(), 8u);
  EXPECT_TRUE(SplitGenres(" ; , ").empty());
}

// The index packs the place of a track above a 20-bit hash of its title: (disc * 10000 + number)
// << 20, plus the low 20 bits of the CRC. With disc and number both 0 the upper part vanishes,
// which is how the hash is checked alone. Disc is capped at 999 and number at 9999, so a number
// can never spill into the disc's share.
TEST(TrackIndex, OrdersByDiscThenNumberAndKeepsTitlesApart) {
  // The CRC-32 used is the IEEE one: its check value.
  EXPECT_EQ(TrackIndex(0, 0, "123456789"), int64_t{0xCBF43926 & 0xFFFFF});
  // Shifting the hash away leaves 1 * 10000 + 3 = 10003.
  EXPECT_EQ(TrackIndex(1, 3, "Song") >> 20, 10003);
  // The upper parts are 10012 and 20001, so the disc decides before the number, and the hash of
  // the title cannot reverse that.
  EXPECT_LT(TrackIndex(1, 12, "Z"), TrackIndex(2, 1, "A"));
  // A track without a number sorts ahead of the numbered ones of its disc.
  EXPECT_LT(TrackIndex(1, 0, "Z"), TrackIndex(1, 1, "A"));
  // Two files with the same disc and number but different titles must not collapse into one track;
  // here only the hash separates them.
  EXPECT_NE(TrackIndex(1, 1, "Intro"), TrackIndex(1, 1, "Outro"));
  // The same title in another spelling is the same track.
  EXPECT_EQ(TrackIndex(1, 1, "L'Été"), TrackIndex(1, 1, "lete"));
  // Numbers out of range are held at the top of theirs.
  EXPECT_EQ(TrackIndex(5000, 20000, "x") >> 20, 999 * 10000 + 9999);
}

// What PlanMusic makes of one file: the result, the album level, the track level and the
// music part, as text.
struct Planned {
  IdentifyState state;
  LinkRequest req;
};
// Builds a file with a fresh id and plans it. The request starts with nothing but the file id, so
// whatever else the tests find in it was put there by PlanMusic.
Planned Plan(std::string rel, std::map<std::string, std::string> tags = {}) {
  FileRef f{.id = id::New(), .rel_path = std::move(rel), .tags = std::move(tags)};
  LinkRequest req{.file_id = f.id};
  // PlanMusic fills req in place and returns only the state, so it has to run before req is moved
  // into the result.
  IdentifyState st = PlanMusic(req, f);
  return {st, std::move(req)};
}
// Joins the values as field/source=value with single spaces, in the order the level holds them, so
// a comparison checks order too. The values are JSON text: strings show their quotes, and years do
// not.
std::string ValuesText(const Level& l) {
  std::string out;
  for (const Value& v : l.values) out += (out.empty() ? "" : " ") + v.field + "/" + v.source + "=" + v.value;
  return out;
}

TEST(PlanMusic, FilesFromTagsElseFromThePath) {
  // A bare file at the source root.
  Planned bare = Plan("track.mp3");
  // ASSERT leaves the test at once, which keeps the subscripts below from reaching into an empty
  // chain.
  ASSERT_EQ(bare.state, IdentifyState::kLinked);
  ASSERT_EQ(bare.req.chain.size(), 2u);
  EXPECT_EQ(bare.req.chain[0].kind, Kind::kAlbum);
  // With neither a folder nor an album artist to go by, the album is keyed "a:" plus the artist
  // key and the album key, both made from the French placeholder names.
  EXPECT_EQ(bare.req.chain[0].key, "a:artiste inconnu|sans album");
  EXPECT_EQ(bare.req.chain[0].title, "Sans album");
  EXPECT_EQ(ValuesText(bare.req.chain[0]), "title/filename=\"Sans album\"");
  EXPECT_EQ(bare.req.chain[1].kind, Kind::kTrack);
  EXPECT_EQ(bare.req.chain[1].title, "track");
  // The path gives no disc, and a missing disc counts as disc 1, in the index as well as in the
  // music part.
  EXPECT_EQ(bare.req.chain[1].index, TrackIndex(1, 0, "track"));
  ASSERT_TRUE(bare.req.music);
  EXPECT_EQ(bare.req.music->artist, "Artiste inconnu");
  EXPECT_EQ(bare.req.music->album_artist, "Artiste inconnu");
  // True although the file has no tags at all. In this test the flag goes with the kind of album
  // key: true for the two "a:" albums, false for the folder album below.
  EXPECT_TRUE(bare.req.music->artist_tagged);
  EXPECT_EQ(bare.req.music->disc, 1);

  // Tags win over the path; the album artist keys the album.
  Planned tagged = Plan("Dossier/Autre/05 - Nom.flac", {{"title", "Hey Jude"},
                                                        {"artist", "The Beatles"},
                                                        {"album_artist", "Beatles"},
                                                        {"album", "Past Masters"},
                                                        {"track", "03/12"},
                                                        {"disc", "1/2"},
                                                        {"date", "1988-03-07"},
                                                        {"genre", "Rock; rock / Pop"},
                                                        {"musicbrainz_album", "mb-al"},
                                                        {"musicbrainz_artist", "mb-ar"},
                                                        {"musicbrainz_track", "mb-tr"}});
  ASSERT_EQ(tagged.state, IdentifyState::kLinked);
  // The key comes from the album artist "Beatles" and not from the track artist "The Beatles",
  // whose key would keep the article.
  EXPECT_EQ(tagged.req.chain[0].key, "a:beatles|past masters");
  // The source part tells tags from path: the bare file above had "filename" here. The year is the
  // first number of "1988-03-07", and the genres have been split and stripped of their repeat.
  EXPECT_EQ(ValuesText(tagged.req.chain[0]),
            "title/provider:tags=\"Past Masters\" year/provider:tags=1988 genres/provider:tags=[\"Rock\",\"Pop\"]");
  EXPECT_EQ(ValuesText(tagged.req.chain[1]), "title/provider:tags=\"Hey Jude\"");
  // Number 3 comes from the tag "03/12", beating the 05 in the file name, and disc 1 comes from
  // "1/2".
  EXPECT_EQ(tagged.req.chain[1].index, TrackIndex(1, 3, "Hey Jude"));
  const MusicLink& m = *tagged.req.music;
  EXPECT_EQ(m.artist, "The Beatles");
  EXPECT_EQ(m.album_artist, "Beatles");
  EXPECT_TRUE(m.artist_tagged);
  EXPECT_FALSE(m.compilation);
  EXPECT_EQ(m.disc, 1);
  EXPECT_EQ(m.number, 3);
  // Joining the three ids in a fixed order catches two of them being swapped as well as one
  // missing.
  EXPECT_EQ(m.mb_album + m.mb_artist + m.mb_track, "mb-almb-armb-tr");

  // Without album artist, files of one folder and album title form one folder album.
  Planned b = Plan("Mix/Été/01.mp3", {{"album", "Été 2020"}, {"artist", "B"}});
  Planned c = Plan("Mix/Été/02.mp3", {{"album", "Été 2020"}, {"artist", "C"}});
  // The two halves are folded differently: the folder is lower-cased but keeps its accents, while
  // the album title loses them too.
  EXPECT_EQ(b.req.chain[0].key, "d:mix/été|ete 2020");
  EXPECT_EQ(c.req.chain[0].key, b.req.chain[0].key);
  EXPECT_FALSE(b.req.music->artist_tagged);
  // The album artist falls back to the artist of the file itself, so files sharing one folder
  // album may carry different ones.
  EXPECT_EQ(c.req.music->album_artist, "C");
}

// Each row names one rule in its first field, and that name is printed on failure. Compilation is
// set by the exact tag "1", not by "true" or "01"; blank or oversized tags count as absent and the
// path fills in. For the two CD folders the disc folder is left out of the key, so both give
// "d:a/album (1999)|album" while the second still gets disc 2.
TEST(PlanMusic, EdgeCases) {
  struct Case {
    std::string name;
    std::string rel;
    std::map<std::string, std::string> tags;
    std::string key;           // the album key; "" for an extra
    std::string album_artist;  // of the music part
    bool compilation = false;
    std::string title;  // the track's
    int64_t disc = 1, number = 0;
  };
  // Longer than the limit of 300 characters that the row below expects.
  std::string long_title(350, 'x');
  std::vector<Case> cases = {
      {"compilation without album artist", "C/01.mp3", {{"compilation", "1"}, {"artist", "X"}, {"album", "Hits"}},
       "a:various artists|hits", "Artistes variés", true, "01", 1, 0},
      {"compilation true is none", "C/01.mp3", {{"compilation", "true"}, {"artist", "X"}, {"album", "Hits"}},
       "d:c|hits", "X", false, "01", 1, 0},
      {"compilation 01 is none", "C/01.mp3", {{"compilation", "01"}, {"artist", "X"}, {"album", "Hits"}},
       "d:c|hits", "X", false, "01", 1, 0},
      {"a blank tag is absent", "Art/Alb/02 Song.mp3", {{"title", "   "}, {"album_artist", " "}, {"artist", "  "}},
       "d:art/alb|alb", "Art", false, "Song", 1, 2},
      {"a long title is cut", "a.mp3", {{"title", long_title}}, "a:artiste inconnu|sans album", "Artiste inconnu",
       false, std::string(300, 'x'), 1, 0},
      {"a track tag too large is absent", "A/B/07 Song.mp3", {{"track", "1000001"}}, "d:a/b|b", "A", false, "Song",
       1, 7},
      {"upper-case extension", "A/B/Song.FLAC", {}, "d:a/b|b", "A", false, "Song", 1, 0},
      {"a picture", "A/B/cover.jpg", {}, "", "", false, "", 0, 0},
      {"a cue sheet", "A/B/album.cue", {}, "", "", false, "", 0, 0},
      // Disc folders of one album make one album.
      {"first disc folder", "A/Album (1999)/CD 1/01.flac", {}, "d:a/album (1999)|album", "A", false, "01", 1, 0},
      {"second disc folder, tagged", "A/Album (1999)/CD 2/01.flac", {{"album", "Album"}, {"artist", "A"}},
       "d:a/album (1999)|album", "A", false, "01", 2, 0},
  };
  for (const Case& c : cases) {
    Planned p = Plan(c.rel, c.tags);
    // For an extra the chain stays empty and the music part unset, so the loop must move on before
    // the checks that index one and dereference the other.
    if (c.key.empty()) {
      EXPECT_EQ(p.state, IdentifyState::kExtra) << c.name;
      EXPECT_TRUE(p.req.chain.empty()) << c.name;
      EXPECT_FALSE(p.req.music) << c.name;
      continue;
    }
    // A failure here ends the whole test, not just this row, because the checks below read chain
    // and music without looking.
    ASSERT_EQ(p.state, IdentifyState::kLinked) << c.name;
    EXPECT_EQ(p.req.chain[0].key, c.key) << c.name;
    EXPECT_EQ(p.req.music->album_artist, c.album_artist) << c.name;
    EXPECT_EQ(p.req.music->compilation, c.compilation) << c.name;
    EXPECT_EQ(p.req.chain[1].title, c.title) << c.name;
    EXPECT_EQ(p.req.music->disc, c.disc) << c.name;
    EXPECT_EQ(p.req.music->number, c.number) << c.name;
  }
}

// Makes a row with its own track and album ids on each call, so two rows are never of the same
// album. Disc 1, number 2 and the title "T" are fixed and reappear in the JSON expected below.
TrackRow Track(std::string codec, int64_t depth, int64_t rate, int64_t ms = 1000) {
  return TrackRow{.id = id::New(),
                  .album_id = id::New(),
                  .title = "T",
                  .disc = 1,
                  .number = 2,
                  .duration = std::chrono::milliseconds(ms),
                  .codec = std::move(codec),
                  .bit_depth = depth,
                  .sample_rate = rate,
                  .channels = 2};
}

// Lossless is decided by the codec name, with case mattering: "FLAC" does not count. High
// resolution requires lossless, so 24-bit aac at 96000 fails. Beyond that either depth or rate is
// enough: 24 bits at 44100 passes, and so does 16 bits at 96000, but 16 bits at 48000 does not.
// The DSD row has a depth of 1 and still qualifies, so a low depth must not rule a track out.
TEST(MusicViews, LosslessAndHighResolution) {
  struct Case {
    std::string codec;
    int64_t depth, rate;
    bool lossless, hi_res;
  };
  std::vector<Case> cases = {{"pcm_s16le", 16, 44100, true, false}, {"pcm_s24le", 24, 44100, true, true},
                             {"flac", 16, 96000, true, true},       {"flac", 16, 48000, true, false},
                             {"aac", 24, 96000, false, false},      {"FLAC", 24, 96000, false, false},
                             {"dsd_lsbf", 1, 2822400, true, true},  {"wavpack", 16, 44100, true, false},
                             {"mp3", 0, 44100, false, false}};
  for (const Case& c : cases) {
    AudioFormat f = AudioFormatOf(Track(c.codec, c.depth, c.rate));
    EXPECT_EQ(f.lossless, c.lossless) << c.codec << " " << c.depth << " " << c.rate;
    EXPECT_EQ(f.hi_res, c.hi_res) << c.codec << " " << c.depth << " " << c.rate;
  }
  // Zero fields are left out; the codec is always written.
  EXPECT_EQ(AudioFormatOf(Track("mp3", 0, 44100)).ToJSON().dump(),
            R"({"codec":"mp3","sample_rate":44100,"channels":2,"lossless":false,"hi_res":false})");
}

TEST(MusicViews, AlbumsTracksAndArtists) {
  AlbumRow album{.id = id::New(),
                 .artist_id = id::New(),
                 .title = "Hits",
                 .artist_name = "Artistes variés",
                 .added_at = FromUnixMilli(1700000000123)};
  // Albums and tracks share the "itm" prefix, while artists have "ars".
  std::string itm = id::Encode("itm", album.id);
  // Three tracks of 1000, 2000 and 500 ms; the first has no codec yet, so the second's
  // format stands for the album, and a later 24-bit track changes nothing.
  std::vector<TrackRow> tracks = {Track("", 0, 0, 1000), Track("flac", 16, 44100, 2000), Track("flac", 24, 96000, 500)};
  // The extra 900 microseconds check that durations are cut to whole milliseconds and not rounded:
  // the sum 3500.9 is shown as 3500, and this track alone as 1000.
  tracks[0].duration += std::chrono::microseconds(900);
  AlbumSummary s = AlbumSummaryOf(tracks, album);
  // ordered_json keeps keys in the order they were added, so the dumps compared below fix the key
  // order as well as the values.
  nlohmann::ordered_json j = s.ToJSON();
  EXPECT_EQ(j.dump(), Sprintf(R"({"id":"%s","title":"Hits","artist":{"id":"%s","name":"Artistes variés","various":true},)"
                              R"("genres":[],"compilation":false,"track_count":3,"duration_ms":3500,)"
                              R"("format":{"codec":"flac","bit_depth":16,"sample_rate":44100,"channels":2,)"
                              R"("lossless":true,"hi_res":false},"cover_url":"/api/v1/music/albums/%s/cover",)"
                              R"("added_at":"2023-11-14T22:13:20.123Z"})",
                              itm, id::Encode("ars", album.artist_id), itm));
  // A stored year of 0 is written; an album without tracks of known codec has no format.
  album.year = 0;
  // The "various" mark needs the exact spelling "Artistes variés"; with a small first letter the
  // key disappears.
  album.artist_name = "artistes variés";
  nlohmann::ordered_json bare = AlbumSummaryOf({Track("", 0, 0, 0)}, album).ToJSON();
  EXPECT_EQ(bare["year"], 0);
  EXPECT_FALSE(bare.contains("format"));
  EXPECT_EQ(bare["duration_ms"], 0);
  EXPECT_FALSE(bare["artist"].contains("various"));

  // This track has no codec yet, so its JSON has no format key at all, whereas "available" is
  // written even when false.
  TrackView t = TrackViewOf(tracks[0]);
  EXPECT_EQ(t.ToJSON().dump(), Sprintf(R"({"id":"%s","album_id":"%s","title":"T","artist":"","disc":1,"number":2,)"
                                       R"("duration_ms":1000,"available":false})",
                                       id::Encode("itm", tracks[0].id), id::Encode("itm", tracks[0].album_id)));
  // A search result puts the album title beside the track's own fields in one object, so format is
  // read at the top level.
  TrackResult r{.track = TrackViewOf(tracks[1]), .album_title = "Hits", .cover_url = CoverURL(album.id)};
  nlohmann::ordered_json rj = r.ToJSON();
  EXPECT_EQ(rj["format"]["codec"], "flac");
  EXPECT_EQ(rj["album_title"], "Hits");

  // The cover of an artist is the id of one of the albums, from which the URL is built.
  ArtistRow various{.id = id::New(), .name = "Artistes variés", .albums = 2, .cover = album.id};
  EXPECT_EQ(ArtistViewOf(various).ToJSON().dump(),
            Sprintf(R"({"id":"%s","name":"Artistes variés","various":true,"album_count":2,"cover_url":"%s"})",
                    id::Encode("ars", various.id), CoverURL(album.id)));
  // The English name gets no mark here, although ArtistKey puts it under the same key. Without a
  // cover the URL is left out, but a count of 0 is written.
  ArtistRow other{.id = id::New(), .name = "Various Artists"};
  EXPECT_EQ(ArtistViewOf(other).ToJSON().dump(),
            Sprintf(R"({"id":"%s","name":"Various Artists","album_count":0})", id::Encode("ars", other.id)));

  // Lists are lists even when empty; the cursor is left out on the last page.
  EXPECT_EQ(AlbumPage{}.ToJSON().dump(), R"({"items":[],"total":0})");
  ArtistPage more{.next_cursor = "60", .total = 61};
  EXPECT_EQ(more.ToJSON().dump(), R"({"items":[],"next_cursor":"60","total":61})");
  EXPECT_EQ(MusicSearch{}.ToJSON().dump(), R"({"artists":[],"albums":[],"tracks":[]})");
  // The detail is flat: the album's fields and the track list sit in the same object.
  AlbumDetail d{.album = s, .tracks = {t}};
  EXPECT_EQ(d.ToJSON()["tracks"].size(), 1u);
  EXPECT_EQ(d.ToJSON()["title"], "Hits");
}

}  // namespace
}  // namespace quillmere::catalog
