// Where a download goes: the destination lookups with the owner's rights, the staging
// folders of its temporary files and their clean-up, the owner's answer to "film or
// series?", and the artist and album folders of music with a fake album source.
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "downloads/service_fixture.h"
#include "metadata/metadata.h"

namespace quillmere::downloads {
namespace {

using MayFunc = std::function<Result<bool>(const Context&, const id::ID&, const id::ID&)>;

// PlacingTest adds helpers to the service fixture: a second service with other rights, downloads
// that exist in memory only, and raw file checks. Library ids, owner_, admin_, shared_, store_ and
// tmp_ come from the base class, so both services work on the same accounts and folders.
class PlacingTest : public DownloadServiceTest {
 protected:
  // Builds a second service from a copy of the options of svc_ in which just may_download is
  // replaced. svc_ keeps its own rights, so one test can use both. The service holds on to the
  // callback, so anything the callback captures by reference must live as long as the service
  // does.
  std::shared_ptr<Service> WithRights(MayFunc may) {
    Options o = svc_->options();
    o.may_download = std::move(may);
    auto s = Service::New(std::move(o));
    s->SetEnabled(true, 0);
    return s;
  }
  // The row is not stored, so it fits calls that take a Download and not those that look one up by
  // id. It names no library: the destination has to come from the file name passed along with it.
  Download Auto(const std::string& name) {
    return Download{.id = id::New(), .owner = owner_.account_id, .name = name, .destination_auto = true};
  }
  // lstat looks at the entry itself, so even a link that points nowhere counts as existing.
  static bool Exists(const std::string& p) {
    struct stat st {};
    return lstat(p.c_str(), &st) == 0;
  }
  // An existing file is cut back to one byte. The folder has to be there already: ofstream creates
  // no folders, and a failed open goes unnoticed here.
  static void Touch(const std::string& p) { std::ofstream(p) << "x"; }
};

TEST_F(PlacingTest, LibraryForAsksTheOwnersRightsUntilTheFirstFailure) {
  // The number gives the age of a library, and a smaller one is older. The two series libraries
  // matter: the older one will fail, and the younger one is what a lookup that carried on would
  // ask about next.
  id::ID movies = AddShared("movies", 10), series = AddShared("series", 20), later_series = AddShared("series", 30);
  std::vector<id::ID> asked;
  Error broken = Error::New("accounts unreadable");
  // The callback has three outcomes: an error stops the lookup, false passes over the library,
  // true accepts it. The id it receives must be the owner's.
  auto svc = WithRights([&](const Context&, const id::ID& owner, const id::ID& lib) -> Result<bool> {
    EXPECT_EQ(owner, owner_.account_id);
    asked.push_back(lib);
    if (lib == series) return Fail(broken);
    return lib != shared_;
  });
  // The fixture's shared library is the oldest (created at 0) but refused.
  EXPECT_EQ(svc->LibraryFor(ctx_, Auto("x"), "Film.2019.mkv").value(), movies);
  // Emptied so that the count below covers the series lookup alone.
  asked.clear();
  Result<id::ID> failed = svc->LibraryFor(ctx_, Auto("x"), "Show.S01E01.mkv");
  ASSERT_FALSE(failed);
  // The callback's own error must come back, not a general "no library" refusal, so that a broken
  // account store can be told from missing rights.
  EXPECT_TRUE(Is(failed.error(), broken));
  EXPECT_EQ(std::count(asked.begin(), asked.end(), later_series), 0) << "asked after the failure";

  // Here each library is refused without an error. That ends in a message for the owner instead of
  // a failure.
  auto none = WithRights([](const Context&, const id::ID&, const id::ID&) -> Result<bool> { return false; });
  Result<id::ID> refused = none->LibraryFor(ctx_, Auto("x"), "Film.2019.mkv");
  ASSERT_FALSE(refused);
  ASSERT_NE(As<Said>(refused.error()), nullptr);
  EXPECT_EQ(refused.error().Message(),
            "Aucune bibliothèque ne peut recevoir ce téléchargement : l’administrateur doit en ouvrir une aux "
            "téléchargements.");

  // LibraryOf: a full administrator takes a library closed to downloads, others need it open.
  id::ID closed_music = AddShared("music", 1, false), open_music = AddShared("music", 2);
  // The closed library is older (1 against 2), so it comes first for the administrator, while the
  // owner is passed on to the open one.
  EXPECT_EQ(svc_->LibraryOf(ctx_, "music", admin_).value(), closed_music);
  EXPECT_EQ(svc_->LibraryOf(ctx_, "music", owner_).value(), open_music);
  // A copy, so that owner_ keeps its right to download. With the right withdrawn, even the open
  // music library is refused.
  identity::Principal lost = owner_;
  lost.policy.downloads_allowed = false;
  EXPECT_TRUE(Is(svc_->LibraryOf(ctx_, "music", lost).error(), kErrDestinationNotAllowed));
}

TEST_F(PlacingTest, StagingFolders) {
  // Both libraries exist, but the source of the second is added as unavailable below, which leaves
  // it without a usable folder of its own.
  id::ID movies = AddShared("movies", 10), offline = AddShared("series", 20);
  std::string root = AddSource(movies, "films");
  AddSource(offline, "gone", "unavailable");
  std::string priv_root = AddSource(owner_private_, "private");
  const std::string incoming = tmp_.Join("downloads");

  // Never stored: the paths below follow from the id, the library and the name alone. The id in
  // the file name keeps two downloads in one staging folder apart.
  Download d{.id = id::New(), .owner = owner_.account_id, .library = movies, .name = "Film.2019.mkv"};
  const std::string id = d.id.String();
  // The two kinds of temporary file differ by suffix: ".x.part" for what is extracted, ".part" for
  // what is downloaded. Both lie on the source of the destination library.
  EXPECT_EQ(svc_->StagePath(ctx_, d, d.name), root + "/.quillmere/" + id + ".x.part");
  EXPECT_EQ(svc_->NewPart(ctx_, d), root + "/.quillmere/" + id + ".part");
  struct stat st {};
  // The test made no such folder itself, so one of the two calls above did. The mask leaves the
  // permission bits: 0750 shuts out other users.
  ASSERT_EQ(stat((root + "/.quillmere").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0750u);

  // Same id, other library. With its source unavailable, both paths fall back to the working
  // folder.
  Download to_offline = d;
  to_offline.library = offline;
  EXPECT_EQ(svc_->StagePath(ctx_, to_offline, d.name), incoming + "/" + id + ".x.part");
  EXPECT_EQ(svc_->NewPart(ctx_, to_offline), incoming + "/" + id + ".part");

  Download priv = d;
  priv.library = owner_private_;
  EXPECT_EQ(svc_->NewPart(ctx_, priv), priv_root + "/.quillmere/" + id + ".part");

  // An automatic destination is chosen from the name given; no library at all: the
  // working folder.
  std::string shows = AddSource(AddShared("series", 15), "shows");  // older than the offline one
  // The download's own name, "x", says nothing about its kind. The episode name in the call does,
  // and the library of age 15 is taken before the offline one of age 20.
  Download automatic = Auto("x");
  EXPECT_EQ(svc_->StagePath(ctx_, automatic, "Show.S01E01.mkv"),
            shows + "/.quillmere/" + automatic.id.String() + ".x.part");
  auto none = WithRights([](const Context&, const id::ID&, const id::ID&) -> Result<bool> { return false; });
  EXPECT_EQ(none->StagePath(ctx_, automatic, "Show.S01E01.mkv"), incoming + "/" + automatic.id.String() + ".x.part");

  // A staging folder that is a link or a file is never used.
  ASSERT_EQ(rmdir((root + "/.quillmere").c_str()), 0);
  // The rmdir above succeeds on an empty folder only, so it also shows that StagePath and NewPart
  // create the folder but no file in it.
  ASSERT_TRUE(MkdirAll(tmp_.Join("elsewhere"), 0755));
  // The link leads to a real folder, so a check that followed links would accept it and write
  // outside the library.
  ASSERT_EQ(symlink(tmp_.Join("elsewhere").c_str(), (root + "/.quillmere").c_str()), 0);
  EXPECT_EQ(svc_->NewPart(ctx_, d), incoming + "/" + id + ".part");
  // unlink takes away the link and leaves its target. It has to go first, or Touch would open the
  // target folder instead of creating a file.
  ASSERT_EQ(unlink((root + "/.quillmere").c_str()), 0);
  Touch(root + "/.quillmere");
  EXPECT_EQ(svc_->NewPart(ctx_, d), incoming + "/" + id + ".part");
}

TEST_F(PlacingTest, FindingAndDroppingTemporaryFiles) {
  id::ID movies = AddShared("movies", 10);
  std::string root = AddSource(movies, "films");
  std::string priv_root = AddSource(owner_private_, "private");
  const std::string incoming = tmp_.Join("downloads");
  // Made by hand because Touch cannot create the folder it writes to.
  ASSERT_TRUE(MkdirAll(incoming, 0750));
  Download d{.id = id::New(), .owner = owner_.account_id, .library = movies};
  const std::string id = d.id.String(), staging = root + "/.quillmere";

  // An empty string, not an error, means that no part file was found.
  EXPECT_EQ(svc_->FindPart(ctx_, d), "");
  ASSERT_TRUE(MkdirAll(staging + "/" + id + ".part", 0750));  // a folder is no part file
  EXPECT_EQ(svc_->FindPart(ctx_, d), "");
  ASSERT_EQ(rmdir((staging + "/" + id + ".part").c_str()), 0);
  Touch(staging + "/" + id + ".part");
  EXPECT_EQ(svc_->FindPart(ctx_, d), staging + "/" + id + ".part");
  ASSERT_TRUE(MkdirAll(incoming + "/" + id + ".part", 0750));  // anything in the working folder wins
  // The staged file is still there, so this shows which place is looked at first, not just a
  // fallback.
  EXPECT_EQ(svc_->FindPart(ctx_, d), incoming + "/" + id + ".part");
  ASSERT_EQ(rmdir((incoming + "/" + id + ".part").c_str()), 0);

  // Three suffixes of extracted files, each planted in both places. What they share is the ".x"
  // right after the id.
  for (std::string f : {".x.part", ".xz4096.part", ".xr3.part"}) {
    Touch(staging + "/" + id + f);
    Touch(incoming + "/" + id + f);
  }
  svc_->DropExtracted(ctx_, d);
  for (std::string f : {".x.part", ".xz4096.part", ".xr3.part"}) {
    EXPECT_FALSE(Exists(staging + "/" + id + f)) << f;
    EXPECT_FALSE(Exists(incoming + "/" + id + f)) << f;
  }
  // The downloaded file must outlive its extracted pieces: DropExtracted clears the latter,
  // DropParts both.
  EXPECT_TRUE(Exists(staging + "/" + id + ".part"));
  svc_->DropParts(ctx_, d);
  EXPECT_FALSE(Exists(staging)) << "the emptied staging folder goes";

  // Orphans: only unknown part files of shared staging folders go.
  ASSERT_TRUE(MkdirAll(staging + "/sub.part", 0750));
  // Two ids with the same kinds of files. Just one of them is on the list given to DropOrphans, so
  // the id decides and not the suffix.
  std::string known = id::New().String(), orphan = id::New().String();
  Touch(staging + "/" + known + ".part");
  Touch(staging + "/" + known + ".x.part");
  Touch(staging + "/" + orphan + ".part");
  Touch(staging + "/" + orphan + ".xz12.part");
  Touch(staging + "/notes.txt");
  // The same orphan name in a private library's staging folder, where it must survive.
  ASSERT_TRUE(MkdirAll(priv_root + "/.quillmere", 0750));
  Touch(priv_root + "/.quillmere/" + orphan + ".part");
  // Files written before the listing began (here: all of them).
  svc_->DropOrphans(ctx_, {known, known + ".part", known + ".x.part"}, quillmere::Now() + seconds(5));
  // The time limit passed above lies five seconds ahead, so the files just written are old enough
  // to go. What survives does so by its name, its type or its place, not by its age.
  EXPECT_TRUE(Exists(staging + "/" + known + ".part"));
  EXPECT_TRUE(Exists(staging + "/" + known + ".x.part"));
  EXPECT_FALSE(Exists(staging + "/" + orphan + ".part"));
  EXPECT_FALSE(Exists(staging + "/" + orphan + ".xz12.part"));
  // Neither an unknown file without the ".part" suffix nor a folder that carries it may be taken
  // for an orphan.
  EXPECT_TRUE(Exists(staging + "/notes.txt"));
  EXPECT_TRUE(Exists(staging + "/sub.part"));
  EXPECT_TRUE(Exists(priv_root + "/.quillmere/" + orphan + ".part"));

  // Deleting a download removes its files wherever they are.
  Download row = Add(owner_, movies);
  // One file in each place, with different suffixes, so that Delete has to search both folders for
  // both kinds.
  Touch(staging + "/" + row.id.String() + ".part");
  Touch(incoming + "/" + row.id.String() + ".x.part");
  ASSERT_TRUE(svc_->Delete(ctx_, owner_, row.id));
  EXPECT_FALSE(Exists(staging + "/" + row.id.String() + ".part"));
  EXPECT_FALSE(Exists(incoming + "/" + row.id.String() + ".x.part"));
}

TEST_F(PlacingTest, ClassifyTakesALibraryTheOwnerMayUse) {
  // The first library is older and would be taken if the rights were not asked.
  id::ID first = AddShared("series", 10), second = AddShared("series", 20);
  AddShared("movies", 5);
  // Classify is called by admin_ below, yet the id checked here must be the owner's. If the
  // caller's id came in, no library would be accepted.
  auto svc = WithRights([&](const Context&, const id::ID& owner, const id::ID& lib) -> Result<bool> {
    return owner == owner_.account_id && lib == second;
  });
  // Classify gets an id and reads the stored row, so the changed fields have to go through Update
  // before the call.
  Download waiting = Add(owner_, shared_, "paused");
  waiting.err_code = "needs_choice";
  waiting.destination_auto = true;
  ASSERT_TRUE(store_->Update(ctx_, waiting));
  Download got =
      svc->Classify(ctx_, admin_, waiting.id, "series", "https://www.themoviedb.org/movie/603-the-matrix").value();
  EXPECT_EQ(got.state, "queued");
  EXPECT_EQ(Stored(waiting.id).library, second);
  EXPECT_NE(Stored(waiting.id).library, first);
  // Once a person has answered, the destination is fixed and no longer worked out from the name.
  EXPECT_FALSE(Stored(waiting.id).destination_auto);
  // The number is taken from the link, up to the dash in "603-the-matrix". The link speaks of a
  // movie, but the kind given in the call, "series", chose the library.
  EXPECT_EQ(Stored(waiting.id).tmdb, 603);

  // No library of the kind the owner may use: refused, nothing written.
  Download again = Add(owner_, shared_, "paused");
  again.err_code = "needs_choice";
  ASSERT_TRUE(store_->Update(ctx_, again));
  // A movies library does exist (age 5), but the callback refuses it, so the refusal comes from
  // the rights and not from a missing library.
  EXPECT_TRUE(Is(svc->Classify(ctx_, owner_, again.id, "movie", "").error(), kErrDestinationNotAllowed));
  // The whole row is compared, so a change of state or error code would show as well.
  EXPECT_EQ(Stored(again.id), again);
}

// An album source that answers what the test gives it.
class FakeAlbums final : public metadata::MusicSource {
 public:
  std::string Name() const override { return "fake"; }
  Result<std::vector<metadata::MusicRelease>> Search(const Context&, std::string_view album,
                                                     std::string_view artist) const override {
    // Counted and recorded before the failure check, so a search that fails still counts as a
    // question asked.
    ++calls;
    last = {std::string(album), std::string(artist)};
    if (fail) return Fail(Error::New("fake: down"));
    return releases;
  }
  Result<std::string> Cover(const Context&, std::string_view, std::string_view) const override { return ""; }

  // Returned whatever album or artist is asked for. Judging title, artist, score and track count
  // is therefore left to ConfirmAlbum.
  std::vector<metadata::MusicRelease> releases;
  bool fail = false;
  // Search is const in the interface, so what it records has to be mutable.
  mutable int calls = 0;
  mutable std::pair<std::string, std::string> last;
};

TEST_F(PlacingTest, ConfirmAlbum) {
  auto albums = std::make_shared<FakeAlbums>();
  // No artist, and the album in lower case: the match with "Abbey Road" below must ignore case.
  const Guess unsure{.album = "abbey road"};
  EXPECT_EQ(svc_->ConfirmAlbum(ctx_, unsure, 1).second, false) << "no source installed";
  svc_->UseAlbums([&] { return albums; });
  // The artist is padded with spaces to show that the confirmed name is trimmed, and the score
  // sits exactly on the limit of 90.
  metadata::MusicRelease good{.title = "Abbey Road", .artist = " The Beatles ", .score = 90, .tracks = 17};
  struct Case {
    std::string name;
    std::vector<metadata::MusicRelease> releases;
    int64_t tracks;
    Guess guess;
    bool confirmed;
  };
  // Each variant differs from the good release in one field, so each refusal below has a single
  // cause.
  metadata::MusicRelease low = good, other_title = good, no_artist = good, other_artist = good;
  low.score = 89;
  other_title.title = "Let It Be";
  no_artist.artist = " ";
  other_artist.artist = "Tribute Band";
  metadata::MusicRelease weak_other = other_artist;
  weak_other.score = 50;
  // A track count of 0 stands for unknown and matches any release. A second artist brings doubt
  // only when its own score is high enough: 90 blocks the answer, 50 does not.
  for (const Case& c : std::vector<Case>{
           {"score 90 and the track count", {good}, 17, unsure, true},
           {"any track count when unknown", {good}, 0, unsure, true},
           {"another track count", {good}, 1, unsure, false},
           {"score 89", {low}, 17, unsure, false},
           {"another title", {other_title}, 17, unsure, false},
           {"no artist", {no_artist}, 17, unsure, false},
           {"the guessed artist differs", {good}, 17, Guess{.artist = "Stones", .album = "Abbey Road"}, false},
           {"two artists", {good, other_artist}, 17, unsure, false},
           {"one artist twice", {good, good}, 17, unsure, true},
           {"a weak candidate of another artist does not count", {good, weak_other}, 17, unsure, true},
       }) {
    albums->releases = c.releases;
    auto [g, ok] = svc_->ConfirmAlbum(ctx_, c.guess, c.tracks);
    EXPECT_EQ(ok, c.confirmed) << c.name;
    if (c.confirmed) {
      // A confirmed guess takes over the source's spelling, "Abbey Road" for "abbey road", and has
      // both of its flags set. An unconfirmed one comes back untouched.
      EXPECT_EQ(g, (Guess{"The Beatles", "Abbey Road", true, true})) << c.name;
    } else {
      EXPECT_EQ(g, c.guess) << c.name;
    }
  }
  // The releases of the last case are still set and would confirm the album, so the failed search
  // alone explains the refusal. It counts as unconfirmed and raises no error.
  albums->fail = true;
  EXPECT_EQ(svc_->ConfirmAlbum(ctx_, unsure, 17).second, false);
  // The fake is still failing, so the false below proves little by itself. The unchanged count
  // shows that the source was not asked.
  int calls = albums->calls;
  EXPECT_EQ(svc_->ConfirmAlbum(ctx_, Guess{.artist = "x"}, 17).second, false);
  EXPECT_EQ(albums->calls, calls) << "no album, no question";
}

TEST_F(PlacingTest, MusicFolders) {
  auto albums = std::make_shared<FakeAlbums>();
  svc_->UseAlbums([&] { return albums; });
  const std::string root = tmp_.Join("music");
  // A folder in lower case, made beforehand, so that "The Beatles" has an existing folder to be
  // matched with.
  ASSERT_TRUE(MkdirAll(root + "/the beatles", 0755));
  Download d{.id = id::New(), .name = "x"};

  // Not sure, nothing confirms it: asked, or the guess (no album: the root) without asking.
  EXPECT_TRUE(Is(svc_->MusicFolder(ctx_, d, root, "Some Folder/01 Song.flac", {}, 1, true).error(), kErrWhichAlbum));
  // The last argument says whether the owner may be asked. Without asking, a bare file name yields
  // no album and an empty path, the music root itself.
  EXPECT_EQ(svc_->MusicFolder(ctx_, d, root, "01 Song.flac", {}, 1, false).value(), "");
  EXPECT_EQ(d.music_album, "");
  // The parent folder serves as the album, and a fixed name stands in for the missing artist. Both
  // are also written into the Download passed in.
  EXPECT_EQ(svc_->MusicFolder(ctx_, d, root, "Some Folder/01 Song.flac", {}, 1, false).value(),
            "Artiste inconnu/Some Folder");
  EXPECT_EQ(d.music_artist, "Artiste inconnu");
  EXPECT_EQ(d.music_album, "Some Folder");

  // Confirmed by the source: stored, and the later unsure files follow it; existing
  // folders are reused.
  Download e{.id = id::New(), .name = "x"};
  // Two tracks here and two in the call, with a score above the limit, so the source confirms the
  // album.
  albums->releases = {{.title = "Abbey Road", .artist = "The Beatles", .score = 95, .tracks = 2}};
  EXPECT_EQ(svc_->MusicFolder(ctx_, e, root, "Abbey Road/01 Come Together.flac", {}, 2, true).value(),
            "the beatles/Abbey Road");
  // The folder name was sent as the album and the artist left empty, since neither tags nor path
  // gave one.
  EXPECT_EQ(albums->last, (std::pair<std::string, std::string>("Abbey Road", "")));
  // The row keeps the source's spelling, while the path above keeps that of the folder on disk.
  EXPECT_EQ(e.music_artist, "The Beatles");
  // With nothing left to confirm, the next file, which has neither tags nor folder, can get its
  // place only from what was stored in e.
  albums->releases.clear();
  EXPECT_EQ(svc_->MusicFolder(ctx_, e, root, "02 Something.flac", {}, 2, true).value(), "the beatles/Abbey Road");
  // A file whose tags name the same album surely lands under the download's artist; one of
  // another album keeps its own.
  ASSERT_TRUE(MkdirAll(root + "/the beatles/Abbey Road", 0755));
  // Taken literally, these tags would open a second folder for the same album. The result uses the
  // names already on disk.
  EXPECT_EQ(svc_->MusicFolder(ctx_, e, root, "x.flac", {{"artist", "Beatles, The"}, {"album", "ABBEY ROAD"}}, 2, true)
                .value(),
            "the beatles/Abbey Road");
  EXPECT_EQ(svc_->MusicFolder(ctx_, e, root, "x.flac", {{"artist", "Wings"}, {"album", "Band on the Run"}}, 2, true)
                .value(),
            "Wings/Band on the Run");
  // The file of the other album must not replace the album stored for the download.
  EXPECT_EQ(e.music_album, "Abbey Road");
  // A name that makes no folder: one level higher.
  Download f{.id = id::New(), .name = "x"};
  // An album of nothing but dots gives no usable folder name, so the file goes straight into the
  // artist's folder.
  EXPECT_EQ(svc_->MusicFolder(ctx_, f, root, "x.flac", {{"artist", "Band"}, {"album", "..."}}, 1, true).value(),
            "Band");
}

}  // namespace
}  // namespace quillmere::downloads
