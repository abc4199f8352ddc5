// Module transfers: magnets fetched by the BitTorrent module and YouTube links by the YouTube
// Music module, both played by a fake program that answers the calls the test scripts and
// lays its files in a temporary data folder; the files taken out of that folder are never
// trusted by their announced paths.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/files.h"
#include "downloads/bindings.h"
#include "downloads/fetch_fixture.h"
#include "downloads/scripted_program.h"
#include "mediaanalysis/mediaanalysis.h"
#include "testing/eventually.h"

namespace quillmere::downloads {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;
namespace fs = std::filesystem;

// Tests here script the module's replies on torrent_, lay matching files under bt_dir_/torrents,
// run one job with RunJob, then read the stored row, the recorded calls, the log text and the
// disk.
class RemoteTest : public FetchFixture {
 protected:
  void SetUp() override {
    // The base comes first because Rebuild already uses tmp_ and ctx_.
    FetchFixture::SetUp();
    Rebuild();
  }
  // Makes a new scripted program and a new TorrentModule, so replies queued on the earlier
  // torrent_ are lost: call this before torrent_->Queue. Files already laid stay, since bt_dir_
  // gets the same path again. The YouTube Music module is not remade here; a test that needs one
  // after a Rebuild builds it itself.
  void Rebuild(const std::function<void(Options&)>& more = nullptr) {
    Build([&](Options& o) {
      o.module_poll = milliseconds(5);
      // Runs after the short poll is set, so a test can override that as well as add its own
      // hooks.
      if (more) more(o);
    });
    torrent_ = std::make_shared<ScriptedProgram>("downloads.bittorrent");
    bt_dir_ = tmp_.Join("bt");
    // A failed ASSERT returns from this function only; the calling test goes on.
    ASSERT_TRUE(MkdirAll(bt_dir_ + "/torrents", 0700));
    bt_ = std::make_shared<TorrentModule>(torrent_, bt_dir_, svc_);
    bt_->Configure(ctx_, true, {});
  }
  // A magnet on the route "direct", as Add leaves it.
  Download Magnet(const std::string& name, const id::ID& library) {
    Download d = Queue("magnet:?xt=urn:btih:0123456789abcdef0123456789abcdef01234567", library, name);
    // EXPECT rather than ASSERT, because ASSERT cannot be used in a function that returns a value.
    // The row and the copy returned below are both changed, so that the job sees the same kind
    // whichever of them it reads.
    EXPECT_TRUE(sqlitedb::Exec(ctx_, db_->Writer(), "UPDATE downloads SET source_kind = 'magnet' WHERE id = ?",
                               {d.id.Bytes()}));
    d.source_kind = "magnet";
    return d;
  }
  // A file in the module's folder.
  std::string Lay(const std::string& rel, const std::string& data) {
    std::string p = bt_dir_ + "/torrents/" + rel;
    EXPECT_TRUE(MkdirAll(fs::path(p).parent_path().string(), 0700));
    Write(p, data);
    return p;
  }
  // A reply for a finished transfer: "done" equals "size" and "complete" is true. The size is the
  // caller's and is not summed from the files, so eight files of 100 bytes can go with the default
  // 100. Tests that need another reference or name overwrite those keys afterwards.
  static json Done(std::vector<std::pair<std::string, int64_t>> files, int64_t size = 100) {
    json list = json::array();
    for (const auto& [p, s] : files) list.push_back({{"path", p}, {"size", s}});
    return {{"ref", "r1"}, {"name", "Lot"}, {"has_info", true}, {"size", size}, {"done", size},
            {"complete", true}, {"files", list}};
  }
  int Logged(const std::string& what) {
    std::string all = lines_.str();
    int n = 0;
    // The search resumes one character after each match, so overlapping matches count too: "aa" is
    // found twice in "aaa".
    for (size_t at = all.find(what); at != std::string::npos; at = all.find(what, at + 1)) ++n;
    return n;
  }
  // The stop calls the module received, as their "delete" flags.
  std::vector<bool> Stops(ScriptedProgram& f, const std::string& method = "torrent.stop") {
    // Flags come in call order. A call without a "delete" key reads as false, so false means "data
    // not asked to be deleted", whether the flag was sent or left out.
    std::vector<bool> out;
    for (const auto& [m, p] : f.Calls())
      if (m == method) out.push_back(p.value("delete", false));
    return out;
  }

  // Shared with bt_, which lets a test read the recorded calls while the module still uses the
  // program.
  std::shared_ptr<ScriptedProgram> torrent_;
  std::shared_ptr<TorrentModule> bt_;
  // Lay and the checks read this at the time of the call, so a test that assigns another folder
  // redirects them; the module has to be rebuilt to follow.
  std::string bt_dir_;
};

// The module forgets the transfer between two calls: the first submission gives r1, the status
// call for r1 answers torrent_unknown, and the job submits the magnet again and goes on with r2.
TEST_F(RemoteTest, AMagnetIsFetchedByTheModuleThenClaimedAndPlaced) {
  std::string film = Bytes(4000, 2);
  Lay("Film.2019/Film.2019.1080p.mkv", film);
  Lay("Film.2019/lisez-moi.txt", "texte");
  // Replies are matched by method: the two torrent.add replies are used in turn, whatever
  // torrent.status replies are queued between them. This first one has no content information yet,
  // only a reference.
  torrent_->Queue("torrent.add", {{"ref", "r1"}, {"has_info", false}});
  // The announced sizes must match the files laid above: 4000 bytes and the 5 of "texte" make
  // 4005.
  json done = Done({{"Film.2019/Film.2019.1080p.mkv", 4000}, {"Film.2019/lisez-moi.txt", 5}}, 4005);
  // Copied while done still carries r1, so each of the two replies gets its r2 separately.
  json half = done;
  half["ref"] = "r2";
  half["done"] = 2000;
  half["complete"] = false;
  torrent_->Queue("torrent.add", half);
  torrent_->Queue("torrent.status", {{"error", "torrent_unknown"}, {"message", "oublié"}});
  done["ref"] = "r2";
  done["name"] = "Film.2019";
  torrent_->Queue("torrent.status", done);
  // The empty name leaves room for the one the module reports, "Film.2019", which is checked
  // below.
  Download d = Magnet("", movies_);

  ASSERT_TRUE(RunJob(d)) << Stored(d.id).err_msg << lines_.str();
  Download got = Stored(d.id);
  EXPECT_EQ(got.state, "completed");
  EXPECT_EQ(got.remote_ref, "r2") << "the reference of the new submission";
  EXPECT_EQ(got.name, "Film.2019");
  EXPECT_EQ(got.imported_as, "Film (2019)/Film.2019.1080p.mkv");
  EXPECT_TRUE(Read(movies_root_ + "/Film (2019)/Film.2019.1080p.mkv") == film);
  EXPECT_FALSE(Exists(bt_dir_ + "/torrents/Film.2019/Film.2019.1080p.mkv")) << "moved out of the module's folder";
  EXPECT_TRUE(Exists(bt_dir_ + "/torrents/Film.2019/lisez-moi.txt")) << "what is not media stays";

  std::vector<std::string> methods;
  for (const auto& [m, p] : torrent_->Calls()) methods.push_back(m);
  // The whole sequence is compared, so an extra poll or a missing stop fails the test too.
  EXPECT_EQ(methods, (std::vector<std::string>{"torrent.add", "torrent.status", "torrent.add", "torrent.status",
                                               "torrent.stop", "torrent.stop"}));
  EXPECT_EQ(torrent_->Calls()[0].second, json({{"magnet", "magnet:?xt=urn:btih:0123456789abcdef0123456789abcdef01234567"}}));
  EXPECT_EQ(torrent_->Calls()[1].second, json({{"ref", "r1"}}));
  // Seeding stops before the take; the data goes once it is over.
  EXPECT_EQ(Stops(*torrent_), (std::vector<bool>{false, true}));
  // The half-done reply gives 2000 of 4005 bytes, about 0.499. The comparison allows for rounding
  // in the division.
  EXPECT_THAT(progress_, ::testing::Contains(::testing::DoubleNear(2000.0 / 4005.0, 1e-9)));
  bool downloading = false;
  for (const events::Event& e : Events()) downloading = downloading || (*e.data)["state"] == "downloading";
  EXPECT_TRUE(downloading);
}

// Each announced path is checked on its own: the refused ones are logged and skipped, the
// others complete the download.
TEST_F(RemoteTest, AnnouncedFilesThatAreRefused) {
  // This file exists and has the announced 100 bytes, so only the way to it, through the link
  // "lien", can make it refused.
  std::string outside = tmp_.Join("ailleurs");
  ASSERT_TRUE(MkdirAll(outside, 0700));
  Write(outside + "/Film.mkv", Bytes(100));
  ASSERT_EQ(symlink(outside.c_str(), (bt_dir_ + "/torrents/lien").c_str()), 0);
  // Target of the absolute path announced below; it is real and of the right size, so being
  // missing cannot be the reason for the refusal.
  Write(tmp_.Join("x.mkv"), Bytes(100));
  Lay("deux.mkv", Bytes(100));
  // A second hard link: deux.mkv is still a regular file of the right size, but its data is also
  // reachable under a name outside the module's folder.
  ASSERT_EQ(link((bt_dir_ + "/torrents/deux.mkv").c_str(), (tmp_.Join("deux-bis.mkv")).c_str()), 0);
  // One byte short of the 100 announced.
  Lay("taille.mkv", Bytes(99));
  Lay("Un.2001.mkv", Bytes(100, 1));
  Lay("Deux.2002.mkv", Bytes(100, 2));
  // Six entries to refuse, then two good ones. The good ones come last to show that a refusal does
  // not end the walk through the list. The name with a NUL is built with its length, 7, because a
  // plain literal would stop at the NUL and become "a".
  torrent_->Queue("torrent.add", Done({{"../x.mkv", 100},
                                       {tmp_.Join("x.mkv"), 100},
                                       {std::string("a\0b.mkv", 7), 100},
                                       {"lien/Film.mkv", 100},
                                       {"deux.mkv", 100},
                                       {"taille.mkv", 100},
                                       {"Un.2001.mkv", 100},
                                       {"Deux.2002.mkv", 100}}));
  Download d = Magnet("Lot", movies_);
  ASSERT_TRUE(RunJob(d)) << lines_.str();
  Download got = Stored(d.id);
  EXPECT_EQ(got.state, "completed");
  EXPECT_EQ(got.imported_as, "Deux (2002)/Deux.2002.mkv") << "the last one placed";
  EXPECT_TRUE(Exists(movies_root_ + "/Un (2001)/Un.2001.mkv"));
  // Eight announced less the two placed.
  EXPECT_EQ(Logged("torrent: file refused"), 6) << lines_.str();
  EXPECT_THAT(lines_.str(), HasSubstr("not a folder"));
  EXPECT_THAT(lines_.str(), HasSubstr("not the announced plain file"));
  EXPECT_THAT(lines_.str(), HasSubstr("../x.mkv"));
  // Nothing outside the module's folder moved.
  EXPECT_TRUE(Exists(outside + "/Film.mkv"));
  EXPECT_TRUE(Exists(tmp_.Join("x.mkv")));
  EXPECT_TRUE(Exists(bt_dir_ + "/torrents/deux.mkv"));
}

// The module writes its own folder: whatever it swaps in between the check of a path and the
// move, the move takes the checked file or nothing, never a file outside the module's folder.
TEST_F(RemoteTest, AFolderOrFileSwappedAfterTheWalkMovesNothingFromOutside) {
  // The outside files have the same 100 bytes in length as the genuine ones, so a size check alone
  // could not tell them apart; the contents differ and are compared at the end.
  std::string outside = tmp_.Join("secrets");
  ASSERT_TRUE(MkdirAll(outside + "/Lot", 0700));
  std::string secret = Bytes(100, 9);
  Write(outside + "/Lot/Un.2001.mkv", secret);
  Write(outside + "/Deux.2002.mkv", secret);
  std::string genuine = Bytes(100, 1);
  Lay("Lot/Un.2001.mkv", genuine);
  Lay("Deux.2002.mkv", Bytes(100, 2));
  // The hook below captures this by reference and runs during RunJob, so it has to live until the
  // end of the test.
  int step = 0;
  Rebuild([&](Options& o) {
    o.after_claim_walk = [&] {
      std::string folder = bt_dir_ + "/torrents";
      // The first call swaps the folder and any later one swaps the file, which ties the hook to
      // the order of the announced files: Lot/Un.2001.mkv first, Deux.2002.mkv second.
      if (step++ == 0) {
        // The checked folder becomes a link to the outside.
        fs::rename(folder + "/Lot", folder + "/Lot.old");
        // The rename keeps the checked file alive under Lot.old. A move that goes through the
        // folder already held still reaches it, while one that resolves the path again would land
        // on the outside file.
        fs::create_directory_symlink(outside + "/Lot", folder + "/Lot");
      } else {
        // The checked file becomes a link to a file outside.
        fs::remove(folder + "/Deux.2002.mkv");
        // Here the folder is unchanged but the name now leads to another file, so the move has
        // nothing genuine to take and the entry must be dropped.
        fs::create_symlink(outside + "/Deux.2002.mkv", folder + "/Deux.2002.mkv");
      }
    };
  });
  torrent_->Queue("torrent.add", Done({{"Lot/Un.2001.mkv", 100}, {"Deux.2002.mkv", 100}}));
  Download d = Magnet("Lot", movies_);
  // The job still succeeds, since one of its two files was placed.
  ASSERT_TRUE(RunJob(d)) << lines_.str();
  // The file of the folder held during the walk is the one taken.
  EXPECT_EQ(Stored(d.id).imported_as, "Un (2001)/Un.2001.mkv");
  EXPECT_TRUE(Read(movies_root_ + "/Un (2001)/Un.2001.mkv") == genuine);
  EXPECT_THAT(lines_.str(), HasSubstr("the file changed while it was being taken"));
  EXPECT_TRUE(Read(outside + "/Lot/Un.2001.mkv") == secret);
  EXPECT_TRUE(Read(outside + "/Deux.2002.mkv") == secret);
  EXPECT_FALSE(Exists(movies_root_ + "/Deux (2002)"));
  // Nothing is left in the working folder under a claimed name.
  for (const auto& e : fs::directory_iterator(tmp_.Join("downloads")))
    EXPECT_FALSE(e.path().filename().string().starts_with(d.id.String())) << e.path();
}

// A rename cannot cross file systems, so the file has to be copied and its source removed. The
// test needs /dev/shm to be on another device than the temporary folder and is skipped otherwise.
TEST_F(RemoteTest, AModuleFolderOnAnotherFileSystemIsCopied) {
  std::string shm = "/dev/shm/qm-remote-" + id::New().String();
  struct stat a {}, b {};
  // The order matters: the device numbers are compared only once the folder exists and both stat
  // calls have filled their structures.
  if (mkdir(shm.c_str(), 0700) != 0 || stat(shm.c_str(), &a) != 0 || stat(tmp_.path().c_str(), &b) != 0 ||
      a.st_dev == b.st_dev) {
    rmdir(shm.c_str());
    GTEST_SKIP() << "no second file system at /dev/shm";
  }
  bt_dir_ = shm;
  ASSERT_TRUE(MkdirAll(bt_dir_ + "/torrents", 0700));
  // The module made in SetUp still points at the old folder; it is closed and replaced by one on
  // the new folder, with the same scripted program.
  bt_->Close();
  bt_ = std::make_shared<TorrentModule>(torrent_, bt_dir_, svc_);
  bt_->Configure(ctx_, true, {});
  std::string film = Bytes(300'000, 4);
  Lay("Film.2019.mkv", film);
  torrent_->Queue("torrent.add", Done({{"Film.2019.mkv", 300'000}}));
  Download d = Magnet("", movies_);
  // The result is kept instead of asserted at once, because a failing ASSERT would return before
  // the folder in /dev/shm, which lies outside tmp_, is removed. For the same reason the leftover
  // source is looked up before the removal.
  Result<std::string> r = RunJob(d);
  std::error_code ec;
  bool left = Exists(bt_dir_ + "/torrents/Film.2019.mkv");
  fs::remove_all(shm, ec);
  ASSERT_TRUE(r) << lines_.str();
  EXPECT_EQ(Stored(d.id).state, "completed");
  EXPECT_TRUE(Read(movies_root_ + "/Film (2019)/Film.2019.mkv") == film);
  EXPECT_FALSE(left) << "the copy removes its source";
}

TEST_F(RemoteTest, TransfersThatEndWithoutMedia) {
  // Known content without a file: nothing usable, the data goes.
  torrent_->Queue("torrent.add", {{"ref", "r1"}, {"has_info", true}, {"size", 10}});
  Download d = Magnet("Lot", movies_);
  // The content is known and lists no file, so polling again would bring nothing: the failure is
  // final.
  jobs::JobError err = JobErrorOf(RunJob(d));
  EXPECT_EQ(err.code, "not_media");
  EXPECT_FALSE(err.retryable);
  EXPECT_EQ(Stored(d.id).err_msg, "Ce torrent ne contient aucun fichier vidéo ou audio.");
  // A single stop that also deletes. The next case, which does have files, first stops with the
  // data kept and deletes it afterwards.
  EXPECT_EQ(Stops(*torrent_), std::vector<bool>{true});

  // Files, none of them media.
  Lay("notes.txt", "x");
  // Each case gets its own program, so its replies and recorded stops do not mix with those of the
  // case before.
  auto second = std::make_shared<ScriptedProgram>("downloads.bittorrent");
  // The announced size matches the one byte laid, which leaves the kind of file as the reason for
  // the failure.
  second->Queue("torrent.add", Done({{"notes.txt", 1}}));
  bt_ = std::make_shared<TorrentModule>(second, bt_dir_, svc_);
  bt_->Configure(ctx_, true, {});
  Download none = Magnet("Lot", movies_);
  EXPECT_EQ(JobErrorOf(RunJob(none)).code, "not_media");
  EXPECT_EQ(Stops(*second), (std::vector<bool>{false, true}));

  // The module says the magnet is unusable.
  auto third = std::make_shared<ScriptedProgram>("downloads.bittorrent");
  third->Queue("torrent.add", {{"error", "torrent_bad_magnet"}, {"message", "non"}});
  bt_ = std::make_shared<TorrentModule>(third, bt_dir_, svc_);
  bt_->Configure(ctx_, true, {});
  Download bad = Magnet("Lot", movies_);
  jobs::JobError refused = JobErrorOf(RunJob(bad));
  EXPECT_EQ(refused.code, "torrent_bad_magnet");
  // The user gets a fixed sentence for this code; the module's own message, "non", is not shown.
  EXPECT_EQ(Stored(bad.id).err_msg, "Ce lien magnet est illisible.");

  // Any other failure of the module is retried as a failure of the remote side.
  auto fourth = std::make_shared<ScriptedProgram>("downloads.bittorrent");
  fourth->Queue("torrent.add", {{"error", "busy"}, {"message", "occupé"}});
  bt_ = std::make_shared<TorrentModule>(fourth, bt_dir_, svc_);
  bt_->Configure(ctx_, true, {});
  Download busy = Magnet("Lot", movies_);
  jobs::JobError retry = JobErrorOf(RunJob(busy));
  // Unlike torrent_bad_magnet, the code "busy" leaves the download to be tried again, and the
  // stored text announces that.
  EXPECT_TRUE(retry.retryable);
  EXPECT_EQ(Stored(busy.id).err_msg, "Nouvel essai bientôt : Le serveur distant ne répond pas correctement.");

  // No module: the magnet cannot go anywhere.
  bt_->Close();
  Download alone = Magnet("Lot", movies_);
  jobs::JobError missing = JobErrorOf(RunJob(alone));
  EXPECT_EQ(missing.code, "torrents_unavailable");
  EXPECT_FALSE(missing.retryable);
  EXPECT_EQ(Stored(alone.id).err_msg,
            "Le module BitTorrent n'est pas actif : installez-le, ou passez par un compte de débridage.");
}

TEST_F(RemoteTest, TheSizeLimitAndTheRoomStopTheTransfer) {
  // The size is already known in the reply to torrent.add: 3 GiB against the 2 GiB limit set
  // below. The transfer is refused and its data deleted with a single stop.
  torrent_->Queue("torrent.add", {{"ref", "r1"}, {"has_info", true}, {"size", 3 * kGiB}, {"done", 0},
                                  {"files", json::array({{{"path", "a.mkv"}, {"size", 3 * kGiB}}})}});
  svc_->SetLimits(2 * kGiB, 0);
  Download d = Magnet("Lot", movies_);
  EXPECT_EQ(JobErrorOf(RunJob(d)).code, "too_large");
  EXPECT_EQ(Stops(*torrent_), std::vector<bool>{true});
}

// A user's pause stops the module's transfer and keeps its data; a deletion drops both.
TEST_F(RemoteTest, PauseAndDeleteStopTheModulesTransfer) {
  // 10 of 100 bytes and no "complete": the job has to go on to torrent.status, the call that the
  // helper below waits for.
  torrent_->Queue("torrent.add", {{"ref", "r1"}, {"has_info", true}, {"size", 100}, {"done", 10},
                                  {"files", json::array({{{"path", "a.mkv"}, {"size", 100}}})}});
  auto run = [&](const Download& d, const std::function<void()>& act) {
    // Counted before the job starts, because the second download uses the same program and would
    // otherwise be taken as polling on account of the first one's calls.
    size_t before = torrent_->CountOf("torrent.status");
    // The thread uses d by reference; the join below ends it before the helper returns. The job's
    // result is dropped, as the tests look at the stored state and the stops instead.
    std::thread job([&] { (void)RunJob(d); });
    testing::Eventually([&] { return torrent_->CountOf("torrent.status") > before; });
    act();
    job.join();
  };
  Download paused = Magnet("Lot", movies_);
  // A failing ASSERT here leaves only this lambda, so the helper still reaches its join.
  run(paused, [&] { ASSERT_TRUE(svc_->Pause(ctx_, owner_, paused.id)); });
  EXPECT_EQ(Stored(paused.id).state, "paused");
  EXPECT_EQ(Stops(*torrent_), std::vector<bool>{false});

  Download gone = Magnet("Lot", movies_);
  run(gone, [&] { ASSERT_TRUE(svc_->Delete(ctx_, owner_, gone.id)); });
  std::vector<bool> stops = Stops(*torrent_);
  // The first stop belongs to the pause. At least one more is required, or the loop below would
  // check nothing; how many there are is left open, but each must ask for deletion.
  ASSERT_GE(stops.size(), 2u);
  for (size_t i = 1; i < stops.size(); ++i) EXPECT_TRUE(stops[i]) << "a deleted download's data goes";
}

// Adds the YouTube Music module, with its own program and folder, beside the BitTorrent one of the
// base, and a shared music library for the fetched songs to go to.
class YTMusicTest : public RemoteTest {
 protected:
  void SetUp() override {
    RemoteTest::SetUp();
    yt_ = std::make_shared<ScriptedProgram>("downloads.ytmusic");
    yt_dir_ = tmp_.Join("yt");
    ASSERT_TRUE(MkdirAll(yt_dir_ + "/ytmusic", 0700));
    // Built on the service that the base SetUp made, hence after it. The module's files are laid
    // under yt_dir_/ytmusic.
    ytm_ = std::make_shared<YTMusicModule>(yt_, yt_dir_, svc_);
    ytm_->Configure(ctx_, true, {});
    music_ = AddShared("music", 30);
    music_root_ = AddSource(music_, "musique");
  }
  std::shared_ptr<ScriptedProgram> yt_;
  std::shared_ptr<YTMusicModule> ytm_;
  std::string yt_dir_;
  id::ID music_;
  std::string music_root_;
};

TEST_F(YTMusicTest, AYouTubeLinkIsFetchedAsAGuest) {
  const std::string link = "https://music.youtube.com/watch?v=abcdefghijk";
  Write(yt_dir_ + "/ytmusic/Artiste - Titre.mp3", Bytes(500));
  // Without files the transfer is polled until complete.
  yt_->Queue("ytmusic.add", {{"ref", "y1"}, {"has_info", true}, {"size", 500}, {"done", 0}});
  json done = Done({{"Artiste - Titre.mp3", 500}}, 500);
  done["ref"] = "y1";
  yt_->Queue("ytmusic.status", done);
  Download d = Queue(link, music_, "");
  ASSERT_TRUE(RunJob(d)) << lines_.str();
  EXPECT_EQ(yt_->Calls()[0].first, "ytmusic.add");
  // The parameters are compared whole: the link goes unchanged, with "guest" set and nothing else.
  EXPECT_EQ(yt_->Calls()[0].second, json({{"link", link}, {"guest", true}}));
  Download got = Stored(d.id);
  EXPECT_EQ(got.state, "completed") << got.err_msg;
  // Only the end is checked, which leaves the folder chosen in the library open.
  EXPECT_THAT(got.imported_as, ::testing::EndsWith("Artiste - Titre.mp3"));
  EXPECT_EQ(ToView(got).origin, "youtube") << "a stored row tells it by its reference";

  struct Case {
    std::string code, message, want;
  };
  // The two codes differ in the text stored. The first replaces the module's message "x" with a
  // fixed sentence; the second shows the module's own message with its line break turned into a
  // space, "Vidéo\nprivée" becoming "Vidéo privée".
  for (const Case& c : std::vector<Case>{
           {"ytmusic_bad_link", "x", "Ce lien YouTube ne désigne ni un titre, ni un album, ni une playlist."},
           {"ytmusic_refused", "Vidéo\nprivée", "Vidéo privée"},
       }) {
    auto refusing = std::make_shared<ScriptedProgram>("downloads.ytmusic");
    refusing->Queue("ytmusic.add", {{"error", c.code}, {"message", c.message}});
    ytm_ = std::make_shared<YTMusicModule>(refusing, yt_dir_, svc_);
    ytm_->Configure(ctx_, true, {});
    Download r = Queue(link, music_, "");
    jobs::JobError err = JobErrorOf(RunJob(r));
    EXPECT_EQ(err.code, c.code);
    EXPECT_FALSE(err.retryable);
    EXPECT_EQ(Stored(r.id).err_msg, c.want);
  }
  // With the module closed, the same link has nothing to fetch it and fails with a code of its
  // own.
  ytm_->Close();
  Download none = Queue(link, music_, "");
  EXPECT_EQ(JobErrorOf(RunJob(none)).code, "ytmusic_unavailable");
}

// A song the music library already holds, told by the "youtube" tag the fetched file's
// analysis gives, is not stored again: the fetched file goes, the download points at the held
// one and the import says so.
TEST_F(YTMusicTest, ASongAlreadyHeldIsNotStoredTwice) {
  // Gives the same analysis whatever file it is asked about, since the laid files hold filler
  // bytes with no tags to read.
  class Tagged final : public mediaanalysis::Prober {
   public:
    quillmere::Result<mediaanalysis::Analysis> Probe(const Context&, const storage::Root&, std::string_view) override {
      mediaanalysis::Analysis a{.duration = seconds(200)};
      a.streams.push_back({.index = 0, .kind = "audio", .codec = "opus", .channels = 2});
      // The "youtube" tag is the id after "v=" in the link used below.
      a.tags = {{"youtube", "abcdefghijk"}, {"title", "Titre"}, {"artist", "Artiste"}};
      return a;
    }
  };
  // AddSource returned only the root path, while the TaggedFile answered below needs the source's
  // id, so the id is looked up by that path.
  const sqlitedb::Bytes source_id =
      sqlitedb::QueryOne<sqlitedb::Bytes>(ctx_, db_->Reader(), "SELECT id FROM library_sources WHERE root_path = ?",
                                          {music_root_}, [](sqlitedb::Rows& r, sqlitedb::Bytes& b) { return r.Scan(b); })
          .value();
  const id::ID source = id::FromBytes(source_id).value();
  ASSERT_TRUE(MkdirAll(music_root_ + "/Artiste/Album", 0755));
  // The held song: the path that file_with_tags answers has to lead to a real file in the library.
  Write(music_root_ + "/Artiste/Album/Titre.mp3", Bytes(10));
  std::vector<std::map<std::string, std::string>> asked;
  Rebuild([&](Options& o) {
    o.probe = std::make_shared<Tagged>();
    o.file_with_tags = [&](const Context&, const id::ID& library, const std::map<std::string, std::string>& tags,
                           int64_t) -> Result<std::optional<TaggedFile>> {
      // Each question is recorded, including those answered with nothing, so the test can check
      // what was asked first.
      asked.push_back(tags);
      // An empty optional means that no held song matches. The answer is given only for the music
      // library and a question that includes the "youtube" tag.
      if (library != music_ || !tags.contains("youtube")) return std::optional<TaggedFile>();
      return std::optional<TaggedFile>(TaggedFile{.source = source, .rel_path = "Artiste/Album/Titre.mp3"});
    };
  });
  // Rebuild changed the service's options and remade only the BitTorrent side, so this module is
  // made again on svc_; its program yt_ is kept.
  ytm_ = std::make_shared<YTMusicModule>(yt_, yt_dir_, svc_);
  ytm_->Configure(ctx_, true, {});
  const std::string link = "https://music.youtube.com/watch?v=abcdefghijk";
  Write(yt_dir_ + "/ytmusic/Artiste - Titre.mp3", Bytes(500));
  json done = Done({{"Artiste - Titre.mp3", 500}}, 500);
  done["ref"] = "y1";
  // Complete with its files in the first reply, so no status reply needs to be scripted.
  yt_->Queue("ytmusic.add", done);
  Download d = Queue(link, music_, "");
  ASSERT_TRUE(RunJob(d)) << lines_.str();
  Download got = Stored(d.id);
  EXPECT_EQ(got.state, "completed") << got.err_msg;
  EXPECT_EQ(got.imported_as, "Artiste/Album/Titre.mp3");
  ASSERT_FALSE(asked.empty());
  // The first question holds the "youtube" tag alone, without the title and artist that the
  // analysis also gave.
  EXPECT_EQ(asked[0], (std::map<std::string, std::string>{{"youtube", "abcdefghijk"}}));
  EXPECT_THAT(lines_.str(), HasSubstr("download: song already in the library"));
  size_t files = 0;
  // Adds 1 for a regular file and 0 for a folder, so the Artiste and Album folders do not count.
  for (const auto& e : fs::recursive_directory_iterator(music_root_)) files += e.is_regular_file();
  EXPECT_EQ(files, 1u) << "nothing stored beside the held song";
  for (const auto& e : fs::directory_iterator(svc_->options().incoming))
    EXPECT_FALSE(e.path().filename().string().starts_with(d.id.String())) << e.path();
}

}  // namespace
}  // namespace quillmere::downloads
