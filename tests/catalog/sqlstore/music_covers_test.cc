// Album covers, the enrichment of albums from a music source and the tagged-file reads, on
// the real store over a migrated database, with the songs' folder in the test's folder.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "base/format.h"
#include "music_fixture.h"

namespace quillmere::catalog::sqlstore {
namespace {

namespace fs = std::filesystem;

// The explicit lengths keep just the signature bytes. The text after them makes each picture's
// bytes recognisable when a test reads a cover back. The type answered follows these bytes and not
// the file's extension: a cover.jpg holding kGIF gives no cover at all.
const std::string kJPEG = std::string("\xFF\xD8\xFF\xE0", 4) + "jpeg picture";
const std::string kPNG = std::string("\x89PNG\r\n\x1a\n", 8) + "png picture";
const std::string kGIF = "GIF89a gif picture";

// A path that cannot be opened reads as an empty string, so a comparison with expected bytes fails
// instead of the helper.
std::string Read(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A music source of the test: releases by album title, covers by id.
class FakeSource final : public metadata::MusicSource {
 public:
  std::string Name() const override { return "musicbrainz"; }
  Result<std::vector<metadata::MusicRelease>> Search(const Context&, std::string_view album,
                                                     std::string_view) const override {
    // Logged before the failure check, so a search that fails still counts as asked.
    searches.push_back(std::string(album));
    // The fault is wrapped with %w, which lets a caller still recognise kErrUnavailable through
    // Is.
    if (fail_on == album) return Fail(Errorf("%w: HTTP 503", metadata::kErrUnavailable));
    auto it = releases.find(std::string(album));
    if (it == releases.end()) return Fail(metadata::kErrNotFound);
    // The whole list goes back as it was set; picking one release out of it is left to the code
    // under test.
    return it->second;
  }
  Result<std::string> Cover(const Context&, std::string_view kind, std::string_view id) const override {
    // The log keeps kind and id as "release-group:<id>" or "release:<id>", which shows by which of
    // the two a cover was asked for. Since the answer is kJPEG each time, fetched covers land in
    // .jpg files.
    covers.push_back(std::string(kind) + ":" + std::string(id));
    return kJPEG;
  }
  std::map<std::string, std::vector<metadata::MusicRelease>> releases;
  std::string fail_on;
  // Mutable because the interface's methods are const while the tests need a record of the calls,
  // in order.
  mutable std::vector<std::string> searches, covers;
};

constexpr const char* kRelease = "11111111-2222-3333-4444-555555555555";
constexpr const char* kGroup = "aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee";

// Adds real folders to the music fixture: songs and pictures are written under root_, covers_
// receives what the service caches, and clock_ and on_extract_ let a test steer time and
// extraction.
class MusicCoversTest : public MusicBrowseTest {
 protected:
  void SetUp() override {
    MusicBrowseTest::SetUp();
    root_ = tmp_.Join("mu");
    fs::create_directories(root_);
    // AlbumWith writes below root_ and registers paths relative to it, so the source's root must
    // point there before a cover is asked for.
    Exec("UPDATE library_sources SET root_path = ? WHERE id = ?", {root_, Id(kMusicSrc).Bytes()});
    Options();
  }
  void Options(std::string cover_dir = "") {
    // The folder is only named here, not created, which is why Markers() copes with its absence.
    covers_ = cover_dir.empty() ? tmp_.Join("covers") : cover_dir;
    // May be called again within a test to change the cover folder. The callbacks capture the
    // fixture and not values, so moving clock_ or setting on_extract_ takes effect at once,
    // without another call.
    svc_->EnableMusic(MusicOptions{.store = store_,
                                   .cover_dir = covers_,
                                   .extract_cover = [this](const Context&, const std::string&, const std::string& rel,
                                                           int stream) -> Result<std::string> {
                                     // Recorded before the hook runs, so an extraction that ends
                                     // in cancellation is still seen to have started.
                                     extracted_.push_back(rel + "#" + std::to_string(stream));
                                     if (on_extract_) {
                                       on_extract_();
                                       return Fail(kCanceled);
                                     }
                                     return kPNG;
                                   },
                                   .now = [this] { return clock_; }});
  }
  // An album of one song in its own folder (with an embedded picture when asked), and files
  // beside it.
  id::ID AlbumWith(int file, const std::string& name, const std::map<std::string, std::string>& files,
                   bool embedded = false) {
    // The name serves as both folder and album title, so within a test it must be unique and valid
    // as a file name.
    std::string rel = "A/" + name + "/01.flac";
    fs::create_directories(root_ + "/A/" + name);
    // The content is no real audio; the tags the album is built from are handed to Song() below.
    std::ofstream(root_ + "/" + rel) << "song";
    for (const auto& [n, bytes] : files) std::ofstream(root_ + "/A/" + name + "/" + n, std::ios::binary) << bytes;
    Song(file, kMusic, rel, {{"album", name}, {"album_artist", "A"}, {"title", "Un"}, {"track", "1"}});
    // The embedded picture is nothing but a stream row. Its bytes come from the extract_cover
    // callback, which answers kPNG.
    if (embedded)
      Exec(Sprintf("INSERT INTO media_streams (file_id, stream_index, kind, codec) VALUES (%s, 1, 'attachment', 'png')",
                   Lit(file)));
    return Album(name);
  }
  // Flattens an answer to "<content type> <bytes>" or "error: <message>", so one string comparison
  // checks both the type and the picture chosen.
  std::string Cover(const id::ID& album, const Context& ctx = Context()) {
    Result<Image> img = svc_->AlbumCover(ctx, Caller(), album);
    if (!img) return "error: " + img.error().Message();
    return img->content_type + " " + Read(img->path);
  }
  size_t Markers() {
    // Counts the ".none" files, the service's record that an album had no picture. A cover folder
    // not yet created counts as zero.
    size_t n = 0;
    if (fs::exists(covers_))
      for (const auto& e : fs::directory_iterator(covers_)) n += e.path().extension() == ".none";
    return n;
  }

  std::string root_, covers_;
  Time clock_ = FromUnixMilli(1700000000000);
  std::vector<std::string> extracted_;
  std::function<void()> on_extract_;  // runs in place of the extraction
};

TEST_F(MusicCoversTest, OwnPicturesInTheirOrder) {
  // Made up front in the root and moved into its album only later, because that album's folder
  // does not exist until AlbumWith creates it.
  ASSERT_EQ(mkfifo((root_ + "/pipe").c_str(), 0600), 0);
  struct Case {
    std::string name;
    std::map<std::string, std::string> files;
    bool embedded;
    std::string want;
    // A running total, since the cases share one cover folder: the GIF leaves the first marker and
    // the empty album the second. Reordering the cases changes these numbers.
    size_t markers;  // after the case
  } cases[] = {
      {"cover before Folder", {{"Folder.jpg", kJPEG}, {"cover.png", kPNG}}, true, "image/png " + kPNG, 0},
      {"folder before Folder", {{"Folder.png", kPNG}, {"folder.jpg", kJPEG}}, false, "image/jpeg " + kJPEG, 0},
      {"a file before the embedded picture", {{"Folder.jpg", kJPEG}}, true, "image/jpeg " + kJPEG, 0},
      {"an empty cover.jpg passed over", {{"cover.jpg", ""}, {"front.png", kPNG}}, false, "image/png " + kPNG, 0},
      {"a cover.jpg of 17 MiB passed over", {{"cover.jpg", kJPEG + std::string(17 << 20, 'x')}, {"album.png", kPNG}},
       false, "image/png " + kPNG, 0},
      {"the embedded picture", {}, true, "image/png " + kPNG, 0},
      {"a GIF in cover.jpg", {{"cover.jpg", kGIF}}, false, "error: item not found", 1},
      {"nothing at all", {}, false, "error: item not found", 2},
  };
  int file = 300;
  for (const Case& c : cases) {
    id::ID album = AlbumWith(file++, c.name, c.files, c.embedded);
    EXPECT_EQ(Cover(album), c.want) << c.name;
    EXPECT_EQ(Markers(), c.markers) << c.name;
  }
  // A named pipe in place of cover.jpg is passed over without waiting for a writer.
  id::ID piped = AlbumWith(400, "Tuyau", {});
  // Opening a pipe for reading normally blocks until a writer appears, so a service that simply
  // opened cover.jpg would hang here.
  fs::rename(root_ + "/pipe", root_ + "/A/Tuyau/cover.jpg");
  EXPECT_EQ(Cover(piped), "error: item not found");
  EXPECT_EQ(Markers(), 3u);
  // A cached cover is answered from the cover folder as <24 hex digits>.<ext>.
  size_t cached = 0;
  for (const auto& e : fs::directory_iterator(covers_)) {
    std::string n = e.path().filename().string();
    if (e.path().extension() != ".none") {
      // Only the position of the dot is checked, that is, 24 characters before the extension.
      EXPECT_EQ(n.find('.'), 24u) << n;
      cached++;
    }
  }
  // Eight cases less the two answered "not found" leave six covers; the pipe's album added only a
  // marker.
  EXPECT_EQ(cached, 6u);
}

TEST_F(MusicCoversTest, AMarkerSparesTheFilesForADay) {
  id::ID album = AlbumWith(300, "Rien", {});
  EXPECT_EQ(Cover(album), "error: item not found");
  EXPECT_EQ(Markers(), 1u);
  std::ofstream(root_ + "/A/Rien/cover.jpg", std::ios::binary) << kJPEG;
  // Still inside the marker's day, so the cover.jpg just written goes unnoticed.
  clock_ += hours(23);
  EXPECT_EQ(Cover(album), "error: item not found") << "no file opened under the marker";
  // A cover the enrichment fetched meanwhile is answered.
  fs::create_directories(covers_);
  // Written as the enrichment would leave it, under the album's fetched name, while the marker
  // still stands.
  std::ofstream(FetchedCoverBase(covers_, album) + ".png", std::ios::binary) << kPNG;
  EXPECT_EQ(Cover(album), "image/png " + kPNG);
  // Now 25 hours after the marker. Once the folder is read again, the album's own JPEG wins over
  // the fetched PNG.
  clock_ += hours(2);
  EXPECT_EQ(Cover(album), "image/jpeg " + kJPEG) << "a day later the files are read again";

  // A new file for the first track gives a new name: read again.
  std::ofstream(root_ + "/A/Rien/cover.jpg", std::ios::binary) << kJPEG << "v2";
  // The picture on disk has changed but the cached copy still answers, because the cached name
  // depends on the first track's file and not on the picture.
  EXPECT_EQ(Cover(album), "image/jpeg " + kJPEG);
  // A new size makes the track count as another file, which changes the cached name and forces a
  // fresh read.
  Exec(Sprintf("UPDATE media_files SET size_bytes = 2000 WHERE id = %s", Lit(300)));
  EXPECT_EQ(Cover(album), "image/jpeg " + kJPEG + "v2");

  // Every track missing: not found, fetched cover or not.
  Exec(Sprintf("UPDATE media_files SET presence = 'missing' WHERE id = %s", Lit(300)));
  EXPECT_EQ(Cover(album), "error: item not found");
}

TEST_F(MusicCoversTest, ACancelledRequestAndAnUnwritableFolderLeaveNoMarker) {
  // The request ends while the embedded picture is being pulled out.
  id::ID album = AlbumWith(300, "Rien", {}, true);
  auto [ctx, cancel] = WithCancel(Context());
  // The hook cancels the request in mid-extraction, and the callback then fails with kCanceled.
  on_extract_ = cancel;
  EXPECT_EQ(Cover(album, ctx), "error: item not found");
  EXPECT_EQ(extracted_.size(), 1u);
  // A marker here would hide the embedded picture for a day although nothing had shown it to be
  // absent.
  EXPECT_EQ(Markers(), 0u);
  on_extract_ = nullptr;

  // A plain file stands where a parent folder is needed, so "file/covers" cannot be created.
  std::ofstream(tmp_.Join("file")) << "x";
  Options(tmp_.Join("file/covers"));
  id::ID own = AlbumWith(301, "Rouge", {{"cover.jpg", kJPEG}});
  EXPECT_TRUE(Cover(own).starts_with("error: ")) << Cover(own);
  // A failure to store must be told apart from an album that has no picture.
  EXPECT_NE(Cover(own), "error: item not found");
}

// --- Enrichment.

TEST_F(MusicCoversTest, EnrichmentRules) {
  // All releases share the same ids, so the date is what tells which one was chosen.
  auto release = [](std::string title, std::string artist, int score, int tracks, std::string date) {
    return metadata::MusicRelease{.id = kRelease, .group_id = kGroup, .title = std::move(title),
                                  .artist = std::move(artist), .date = std::move(date), .score = score, .tracks = tracks};
  };
  // With 17 tracks wanted, the 2005 release of 17 beats the 1999 one of 12. Among equal counts the
  // date decides: 1969 at score 95 beats 2005 at score 100, so a score admits a release but does
  // not rank it.
  EnrichRef ref{.title = "Abbey Road", .artist = "The Beatles", .tracks = 17};
  struct Case {
    std::string name;
    std::vector<metadata::MusicRelease> releases;
    std::string want;  // the chosen release's date, or "none"
  } cases[] = {
      {"the track count first", {release("Abbey Road", "The Beatles", 100, 12, "1999"),
                                 release("Abbey Road", "The Beatles", 100, 17, "2005")}, "2005"},
      {"then the earliest date", {release("Abbey Road", "The Beatles", 100, 17, "2005"),
                                  release("Abbey Road", "The Beatles", 95, 17, "1969-09-26")}, "1969-09-26"},
      {"an empty date loses", {release("Abbey Road", "The Beatles", 100, 17, ""),
                               release("Abbey Road", "The Beatles", 100, 17, "2019")}, "2019"},
      {"a score of 89", {release("Abbey Road", "The Beatles", 89, 17, "1969")}, "none"},
      {"another artist key", {release("Abbey Road", "Beatles", 100, 17, "1969")}, "none"},
      {"another title", {release("Let It Be", "The Beatles", 100, 17, "1970")}, "none"},
  };
  for (const Case& c : cases) {
    std::optional<metadata::MusicRelease> best = BestRelease(c.releases, ref);
    EXPECT_EQ(best ? best->date : "none", c.want) << c.name;
  }
  // The two names for a compilation's artist must compare as equal, though their texts differ.
  EnrichRef various{.title = "Hits", .artist = "Artistes variés"};
  EXPECT_TRUE(BestRelease({release("Hits", "Various Artists", 100, 0, "")}, various));
  // Zero stands for no usable year; "0999" gives it too, despite its four digits.
  for (auto [date, year] : {std::pair{"1999-05-01", 1999}, {"99", 0}, {"0999", 0}, {"abcd", 0}, {"2005", 2005}})
    EXPECT_EQ(YearOfDate(date), year) << date;
}

TEST_F(MusicCoversTest, APassRecordsYearsAndCovers) {
  // Newest added first: Sans (no year, found), Tagué (tagged release), Bruit (not found),
  // Compil (a compilation: never searched), Daté (has a year), Posé (its own cover).
  id::ID posed = AlbumWith(300, "Posé", {{"cover.jpg", kPNG}});
  id::ID dated = AlbumWith(301, "Daté", {});
  Exec("UPDATE media_items SET year = 1980 WHERE id = ?", {dated.Bytes()});
  id::ID compil = AlbumWith(302, "Compil", {});
  Exec("UPDATE music_albums SET compilation = 1 WHERE item_id = ?", {compil.Bytes()});
  id::ID noise = AlbumWith(303, "Bruit", {});
  id::ID tagged = AlbumWith(304, "Tagué", {});
  Exec("UPDATE music_albums SET musicbrainz_id = ? WHERE item_id = ?", {std::string(kRelease), tagged.Bytes()});
  id::ID plain = AlbumWith(305, "Sans", {});
  FakeSource src;
  // The artist "A" and the single track match what AlbumWith creates, so these releases are
  // accepted.
  auto found = [](std::string title, std::string date) {
    return std::vector<metadata::MusicRelease>{{.id = kRelease, .group_id = kGroup, .title = std::move(title),
                                                .artist = "A", .date = std::move(date), .score = 100, .tracks = 1}};
  };
  src.releases["Sans"] = found("Sans", "1999-05-01");
  src.releases["Daté"] = found("Daté", "2001");
  src.releases["Posé"] = found("Posé", "2002");

  Service::EnrichOutcome run = svc_->EnrichMusic(ctx_, src, Id(kMusic));
  ASSERT_FALSE(run.error) << run.error.Message();
  // Albums settled without a search, the tagged one and the compilation, count as handled too.
  EXPECT_EQ(run.handled, 6);
  EXPECT_EQ(src.searches, (std::vector<std::string>{"Sans", "Bruit", "Daté", "Posé"}));
  EXPECT_EQ(One("SELECT year FROM media_items WHERE id = ?", {plain.Bytes()}), "1999");
  EXPECT_EQ(One("SELECT year FROM media_items WHERE id = ?", {dated.Bytes()}), "1980") << "the tags win";
  // The release id comes from the tags and no search ran, so the group stays empty. That is why
  // its cover is asked for by release and not by group.
  EXPECT_EQ(One("SELECT release_id || '|' || group_id FROM music_enrichment WHERE album_id = ?", {tagged.Bytes()}),
            std::string(kRelease) + "|");
  // An album not found still gets a row, with both ids empty; the row holds back the next search.
  EXPECT_EQ(One("SELECT release_id || '|' || group_id FROM music_enrichment WHERE album_id = ?", {noise.Bytes()}), "|");
  EXPECT_EQ(One("SELECT count(*) FROM music_enrichment"), "6");
  EXPECT_EQ(src.covers, (std::vector<std::string>{"release-group:" + std::string(kGroup), "release:" + std::string(kRelease),
                                                  "release-group:" + std::string(kGroup)}))
      << "Sans, Tagué and Daté; not Posé (its own picture) nor the compilation";
  EXPECT_TRUE(fs::exists(FetchedCoverBase(covers_, plain) + ".jpg"));
  EXPECT_FALSE(fs::exists(FetchedCoverBase(covers_, posed) + ".jpg"));
  EXPECT_EQ(Cover(plain), "image/jpeg " + kJPEG) << "the fetched cover stands for a missing one";
  EXPECT_EQ(Cover(posed), "image/png " + kPNG);

  // Nothing is due until 30 days have passed for those recorded without ids.
  src.searches.clear();
  EXPECT_EQ(svc_->EnrichMusic(ctx_, src, Id(kMusic)).handled, 0);
  // One day past the 30-day wait.
  clock_ += hours(24 * 31);
  EXPECT_EQ(svc_->EnrichMusic(ctx_, src, Id(kMusic)).handled, 2) << "Bruit and the compilation, both without ids";
  EXPECT_EQ(src.searches, (std::vector<std::string>{"Bruit"}));
}

TEST_F(MusicCoversTest, AFailureEndsThePassAfterTheAlbumsBeforeIt) {
  AlbumWith(300, "Trois", {});
  AlbumWith(301, "Deux", {});
  AlbumWith(302, "Un", {});
  FakeSource src;
  src.fail_on = "Deux";
  Service::EnrichOutcome run = svc_->EnrichMusic(ctx_, src, Id(kMusic));
  // Newest first, "Un" is handled, "Deux" fails and "Trois" is not reached. "Un" counts although
  // the source knows no such release.
  EXPECT_EQ(run.handled, 1);
  EXPECT_TRUE(Is(run.error, metadata::kErrUnavailable));
  EXPECT_EQ(One("SELECT count(*) FROM music_enrichment"), "1");
  src.fail_on.clear();
  EXPECT_EQ(svc_->EnrichMusic(ctx_, src, Id(kMusic)).handled, 2) << "the rest is asked at the next pass";
}

TEST_F(MusicCoversTest, AnAlbumWithoutFilesDoesNotStopThePass) {
  id::ID unplugged = AlbumWith(300, "Ancien", {});
  id::ID other = AlbumWith(301, "Récent", {});
  Exec(Sprintf("UPDATE media_files SET presence = 'missing' WHERE id = %s", Lit(300)));
  FakeSource src;
  // Without a group_id the cover has to be asked for by release.
  src.releases["Ancien"] = {{.id = kRelease, .title = "Ancien", .artist = "A", .score = 100, .tracks = 1}};
  src.releases["Récent"] = {{.id = kRelease, .title = "Récent", .artist = "A", .score = 100, .tracks = 1}};
  Service::EnrichOutcome run = svc_->EnrichMusic(ctx_, src, Id(kMusic));
  ASSERT_FALSE(run.error) << run.error.Message();
  EXPECT_EQ(run.handled, 2);
  // Checked on disk and not through Cover(), which answers "not found" while every track of the
  // album is missing.
  EXPECT_TRUE(fs::exists(FetchedCoverBase(covers_, unplugged) + ".jpg"));
  EXPECT_TRUE(fs::exists(FetchedCoverBase(covers_, other) + ".jpg"));
}

// --- Tagged files and held videos.

TEST_F(MusicCoversTest, FilesByTheirTagsAndHeldVideos) {
  Song(300, kMusic, "Y/a.mp3", {{"album", "Y"}, {"title", "Song"}, {"artist", "Band"}, {"youtube", "ABC "}},
       {.duration_ms = 200000});
  Song(301, kMusic, "Y/b.mp3", {{"album", "Y"}, {"title", "Song"}, {"artist", "Band"}, {"youtube", "abc"}},
       {.duration_ms = 181000});
  Song(302, kMusic, "Y/c.mp3", {{"album", "Y"}, {"title", "Song"}, {"artist", "Band"}, {"youtube", "zzz"}},
       {.presence = "missing", .duration_ms = 180000});
  Song(303, kMusic, "Y/d.mp3", {{"album", "Y"}, {"title", "Gone"}, {"youtube", "del"}}, {.presence = "deleted"});
  auto tags = [&](int64_t file) {
    // Writes the tags column directly, so the stored text is exactly this, including the trailing
    // space in 'ABC '.
    Exec(Sprintf("UPDATE media_files SET tags = json_object('title', 'Song', 'artist', 'Band', 'youtube', "
                 "CASE id WHEN %s THEN 'ABC ' WHEN %s THEN 'abc' ELSE 'zzz' END) WHERE id = %s",
                 Lit(300), Lit(301), Lit(static_cast<int>(file))));
  };
  for (int f : {300, 301, 302}) tags(f);
  Exec(Sprintf("UPDATE media_files SET tags = json_object('title', 'Gone', 'youtube', 'del') WHERE id = %s", Lit(303)));
  auto find = [&](std::map<std::string, std::string> t, int64_t ms) {
    Result<std::optional<TaggedFile>> f = store_->FileWithTags(ctx_, Id(kMusic), t, ms);
    if (!f) return "error: " + f.error().Message();
    return *f ? (*f)->rel_path + " " + std::to_string((*f)->duration_ms) : std::string("none");
  };
  EXPECT_EQ(find({{"youtube", "abc"}}, 0), "Y/b.mp3 181000") << "ASCII case and spaces ignored";
  // All three songs carry these tags. The missing c.mp3 fits 180000 exactly but yields to the
  // present files, of which b is 1000 ms off and a 20000.
  EXPECT_EQ(find({{"title", "Song"}, {"artist", "Band"}}, 180000), "Y/b.mp3 181000")
      << "present first, then the nearest duration";
  EXPECT_EQ(find({{"youtube", "zzz"}}, 0), "Y/c.mp3 180000") << "a missing file when no present one matches";
  EXPECT_EQ(find({{"title", "Gone"}}, 0), "none");
  // Tag names, unlike values, must match in case.
  EXPECT_EQ(find({{"Title", "Song"}}, 0), "none");
  // A blank value or an empty map finds nothing, where a query with no condition left would match
  // any file.
  EXPECT_EQ(find({{"title", "  "}}, 0), "none");
  EXPECT_EQ(find({}, 0), "none");

  Song(304, kMusic, "Y/e.mp3", {{"album", "Y"}, {"title", "Again"}});
  // A second file with the same video, to show that it is listed once.
  Exec(Sprintf("UPDATE media_files SET tags = json_object('youtube', 'abc') WHERE id = %s", Lit(304)));
  Result<std::vector<std::string>> held = svc_->YouTubeVideosHeld(ctx_, Caller(), 10);
  ASSERT_TRUE(held);
  // The order of the answer is not part of the test. Values come back as stored, so "ABC " and
  // "abc" remain two entries, capitals sorting first.
  std::sort(held->begin(), held->end());
  EXPECT_EQ(*held, (std::vector<std::string>{"ABC ", "abc"})) << "once each, no missing or deleted file's";
  visible_ = {};
  EXPECT_TRUE(svc_->YouTubeVideosHeld(ctx_, Caller(), 10)->empty());
}

}  // namespace
}  // namespace quillmere::catalog::sqlstore
