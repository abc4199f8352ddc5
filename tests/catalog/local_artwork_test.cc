// Images beside the media: which image each film, episode, season and series gets, and what
// a folder listing keeps.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "catalog/local_artwork.h"
#include "testing/tempdir.h"

namespace quillmere::catalog {
namespace {

id::ID N(int n) {
  std::array<uint8_t, 16> b{};
  b[15] = static_cast<uint8_t>(n);
  return id::ID(b);
}
// Well away from the item numbers used below, so a mix-up of source and item ids would show.
const id::ID kSource = N(200);

// A film is its own root. Two files given the same item number are therefore two versions of one
// work, not two works in a folder.
LocalWork Film(int item, std::string rel) {
  return LocalWork{.source_id = kSource, .item_id = N(item), .root_id = N(item), .root = "/m", .kind = "movie",
                   .rel_path = std::move(rel)};
}
// The series is the root and the season the parent, so a single episode path can yield images for
// three items. The season index picks names such as season01 in the series folder.
LocalWork Episode(int item, int series, int season, int season_index, std::string rel) {
  return LocalWork{.source_id = kSource, .item_id = N(item), .root_id = N(series), .parent_id = N(season),
                   .root = "/s", .kind = "episode", .season_index = season_index, .rel_path = std::move(rel)};
}

// What each folder holds (names as on disk); a folder absent from the map cannot be read.
using Tree = std::map<std::string, std::vector<std::string>>;

// Runs the search over an in-memory tree and writes each hit as "item kind path". The hits are not
// sorted, so the expected lists also fix their order.
std::vector<std::string> Found(const std::vector<LocalWork>& works, const Tree& tree, int* listings = nullptr) {
  std::vector<LocalArtwork> art = FindLocalArtwork(works, [&](const id::ID&, const std::string&, const std::string& f) {
    // Counted before the lookup, so a folder that cannot be read counts as a listing too.
    if (listings) ++*listings;
    auto it = tree.find(f);
    // An empty LocalListing stands for a folder that cannot be read, which is different from a
    // listing with no entries.
    if (it == tree.end()) return LocalListing();
    std::map<std::string, LocalEntry> m;
    for (const std::string& name : it->second) {
      std::string lower = name;
      std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
      // Keyed by the lower-case name for matching, with the name on disk kept in the entry. That
      // is how POSTER.JPG is found and still returned in its own spelling.
      m[lower] = LocalEntry{.name = name, .stamp = "s"};
    }
    return LocalListing(m);
  });
  std::vector<std::string> out;
  for (const LocalArtwork& a : art) {
    EXPECT_EQ(a.source, "local:" + id::Encode("src", kSource));
    out.push_back(std::to_string(a.item_id.Raw()[15]) + " " + a.kind + " " + a.path);
  }
  return out;
}

TEST(LocalArtworkTest, WhichImageEachItemGets) {
  struct Case {
    std::string name;
    std::vector<LocalWork> works;
    Tree tree;
    std::vector<std::string> want;  // "item kind path"
  };
  // An image named after the media file beats a generic one, and generic images count only when
  // the folder holds a single work. Among generic names the name decides before the extension:
  // folder.png beats cover.jpg, and png beats webp. Season posters in the series folder go before
  // those in the season folder, with season 0 under season-specials. In the long path case the
  // film's own poster comes to 180 + 1 + 32 = 213 bytes and is skipped, while poster.jpg at 191 is
  // used.
  const Case cases[] = {
      {"the film's own poster wins over the folder's",
       {Film(1, "Amélie (2001)/Amélie (2001).mkv")},
       {{"Amélie (2001)/", {"poster.jpg", "Amélie (2001)-poster.jpg", "fanart.png", "logo.webp", "notes.txt"}}},
       {"1 poster s:Amélie (2001)/Amélie (2001)-poster.jpg", "1 backdrop s:Amélie (2001)/fanart.png",
        "1 logo s:Amélie (2001)/logo.webp"}},
      {"a folder of two films gives its generic images to neither",
       {Film(1, "Films/Heat.mkv"), Film(2, "Films/Ronin.mkv")},
       {{"Films/", {"poster.jpg", "folder.jpg", "Ronin.jpg"}}},
       {"2 poster s:Films/Ronin.jpg"}},
      {"two versions of one film are one work",
       {Film(1, "Heat/Heat.1080p.mkv"), Film(1, "Heat/Heat.2160p.mkv")},
       {{"Heat/", {"folder.jpeg"}}},
       {"1 poster s:Heat/folder.jpeg"}},
      {"upper-case names and extensions",
       {Film(1, "Ronin/Ronin.mkv")},
       {{"Ronin/", {"POSTER.JPG", "Ronin-FANART.Jpeg"}}},
       {"1 backdrop s:Ronin/Ronin-FANART.Jpeg", "1 poster s:Ronin/POSTER.JPG"}},
      {"extensions in order jpg, jpeg, png, webp; names before extensions",
       {Film(1, "A/A.mkv")},
       {{"A/", {"cover.jpg", "folder.webp", "folder.png"}}},
       {"1 poster s:A/folder.png"}},
      {"a film at the root of the source",
       {Film(1, "Heat.mkv")},
       {{"", {"Heat-poster.jpg", "poster.jpg"}}},
       {"1 poster s:Heat-poster.jpg"}},
      {"an unreadable folder gives nothing", {Film(1, "X/X.mkv")}, {}, {}},
      {"series, seasons and episodes",
       {Episode(11, 10, 20, 1, "Kaamelott/Saison 1/Kaamelott S01E01.mkv"),
        Episode(12, 10, 20, 1, "Kaamelott/Saison 1/Kaamelott S01E02.mkv"),
        Episode(13, 10, 21, 0, "Kaamelott/Specials/Kaamelott S00E01.mkv")},
       {{"Kaamelott/", {"poster.jpg", "season01.jpg", "season-specials-poster.png", "fanart.jpg"}},
        {"Kaamelott/Saison 1/", {"folder.jpg", "Kaamelott S01E02-thumb.jpg"}},
        {"Kaamelott/Specials/", {"folder.jpg"}}},
       {"10 poster s:Kaamelott/poster.jpg", "10 backdrop s:Kaamelott/fanart.jpg", "20 poster s:Kaamelott/season01.jpg",
        "12 still s:Kaamelott/Saison 1/Kaamelott S01E02-thumb.jpg",
        "21 poster s:Kaamelott/season-specials-poster.png"}},
      {"the season folder's poster when the series folder has none",
       {Episode(11, 10, 20, 2, "Show/Season 2/Show S02E01.mkv")},
       {{"Show/", {"show.jpg"}}, {"Show/Season 2/", {"cover.jpg", "Show S02E01.jpg"}}},
       {"11 still s:Show/Season 2/Show S02E01.jpg", "10 poster s:Show/show.jpg", "20 poster s:Show/Season 2/cover.jpg"}},
      {"a path over 200 bytes is passed over",
       {Film(1, std::string(180, 'd') + "/film-with-a-long-name.mkv")},
       {{std::string(180, 'd') + "/", {"film-with-a-long-name-poster.jpg", "poster.jpg"}}},
       {"1 poster s:" + std::string(180, 'd') + "/poster.jpg"}},
  };
  for (const Case& c : cases) EXPECT_EQ(Found(c.works, c.tree), c.want) << c.name;

  // Each folder is listed once per run.
  int listings = 0;
  // Three films share one readable, empty folder, so a listing per film would count 3.
  Found({Film(1, "F/a.mkv"), Film(2, "F/b.mkv"), Film(3, "F/c.mkv")}, {{"F/", {}}}, &listings);
  EXPECT_EQ(listings, 1);
}

TEST(LocalArtworkTest, FolderListing) {
  quillmere::testing::TempDir tmp;
  std::filesystem::create_directories(tmp.Join("Film/poster.jpg.d"));
  auto write = [&](const std::string& rel, size_t size) { std::ofstream(tmp.Join(rel)) << std::string(size, 'x'); };
  write("Film/Poster.JPG", 10);
  write("Film/empty.png", 0);
  write("Film/fanart.webp", 20);
  write("Film/notes.txt", 5);
  // An extension with no name before it is not an image, so this file must not appear in the
  // listing.
  write("Film/.jpg", 5);
  write("root.jpeg", 3);
  // Truncating does not create a file, so this call must fail; the next line creates it.
  ASSERT_EQ(::truncate(tmp.Join("Film/huge.jpg").c_str(), 0), -1);  // absent yet
  std::ofstream(tmp.Join("Film/huge.jpg")).flush();
  // Truncating upwards sets the size without writing the data. One byte over the limit drops the
  // file, while limit.png, exactly at the limit, is kept.
  ASSERT_EQ(::truncate(tmp.Join("Film/huge.jpg").c_str(), kMaxLocalImage + 1), 0);
  write("Film/limit.png", 0);
  ASSERT_EQ(::truncate(tmp.Join("Film/limit.png").c_str(), kMaxLocalImage), 0);
  // A link with an image name that leads out of the root must not be listed.
  ASSERT_EQ(::symlink("/etc/hostname", tmp.Join("Film/outside.jpg").c_str()), 0);

  storage::Root root = storage::OpenRoot(tmp.path()).value();
  // The folder may be given with or without its closing slash, with the same result.
  for (std::string folder : {"Film", "Film/"}) {
    LocalListing l = ListImages(root.GetFS(), folder);
    ASSERT_TRUE(l) << folder;
    std::vector<std::string> names;
    for (const auto& [lower, e] : *l) names.push_back(lower + "=" + e.name);
    // Sorted by lower-case name, as the listing is keyed by it. The empty, oversized, linked,
    // nameless and non-image entries are all gone.
    EXPECT_EQ(names, (std::vector<std::string>{"fanart.webp=fanart.webp", "limit.png=limit.png",
                                               "poster.jpg=Poster.JPG"}))
        << folder;
    struct stat st {};
    ASSERT_EQ(::stat(tmp.Join("Film/Poster.JPG").c_str(), &st), 0);
    // What follows the dot in the stamp is the file size in base 36, so the 10 bytes written above
    // give "a". The part before the dot is not checked here.
    EXPECT_EQ(l->at("poster.jpg").stamp.substr(l->at("poster.jpg").stamp.find('.')), ".a");  // 10 in base 36
  }
  LocalListing top = ListImages(root.GetFS(), "");
  ASSERT_TRUE(top);
  // Just root.jpeg: the Film folder is not an entry, and its images do not show up in the parent's
  // listing.
  EXPECT_EQ(top->size(), 1u);
  // A folder that does not exist gives no listing at all rather than an empty one.
  EXPECT_FALSE(ListImages(root.GetFS(), "Missing/"));
  for (std::string_view name : {"a.jpg", "A.JPEG", "b.Png", "c.webp"}) EXPECT_TRUE(IsLocalImage(name)) << name;
  // The extension needs its dot and has to come last, so "jpg" and "a.jpg.txt" are refused.
  for (std::string_view name : {"a.gif", "jpg", "a.jpg.txt", ""}) EXPECT_FALSE(IsLocalImage(name)) << name;
  (void)root.Close();
}

}  // namespace
}  // namespace quillmere::catalog
