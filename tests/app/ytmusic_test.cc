// The music player's YouTube part over the download service and a fake YouTube Music module:
// who may use it, what page requests say of the caller, preparations, and queues started
// from a YouTube radio or page.
#include <gtest/gtest.h>

#include <thread>

#include "app/downloads.h"
#include "downloads/sqlstore/sqlstore.h"
#include "downloads/ytmusic_program.h"
#include "modules/protocol/protocol.h"
#include "musicplayer/fake_library.h"
#include "musicplayer/sqlstore/sqlstore.h"
#include "testing/accounts.h"
#include "testing/migrated_db.h"
#include "testing/tempdir.h"

namespace quillmere::app {
namespace {

using nlohmann::json;

// A PlayerYouTube over a real download service, with a migrated database in a temporary directory.
// The fake module is attached only by Bind, so a test can also look at the state without it. Since
// module_ is shared with the service, a test can still change its answers with Set and read its
// calls after binding.
class PlayerYouTubeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = testing::OpenMigrated(ctx_, tmp_.Join("quillmere.db"));
    dl_ = downloads::Service::New({.store = downloads::sqlstore::New(*db_), .incoming = tmp_.Join("downloads")});
    // Every account gets the same name here, and it comes back as "viewer" in the requests that
    // the module receives.
    dl_->SetYouTubeWho([](const Context&, const id::ID&) -> Result<std::pair<std::string, bool>> {
      return std::pair(std::string("pseudo"), false);
    });
    // The logger writes into log_ at debug level, because the message one test looks for is logged
    // at that level. Lines may come from another thread, hence mu_ around each access.
    yt_ = std::make_shared<PlayerYouTube>(
        dl_, logging::NewWith(
                 [this](std::string_view line) {
                   std::lock_guard lock(mu_);
                   log_ += std::string(line) + "\n";
                   return Status();
                 },
                 "json", logging::NewLevel(logging::kDebug), nullptr));
    // Person writes an account row, so this has to come after the database is open. This
    // administrator has no download right.
    admin_ = Person("admin", false);
  }
  void TearDown() override { dl_->Close(); }
  void Bind() { dl_->AttachYTMusic(this, downloads::FetchProgram{.program = module_, .data_dir = tmp_.Join("module")}, true); }
  // The principal and the inserted row share one account id, so what a test stores for the
  // principal refers to an existing account. Only the account is inserted: the device id has no
  // row, and a test that needs one must add it.
  identity::Principal Person(std::string role, bool downloads, bool quick = false) {
    id::ID account = id::New();
    EXPECT_TRUE(testing::InsertAccount(ctx_, db_->Writer(), account.Bytes(), role));
    return identity::Principal{.account_id = account,
                               .device_id = id::New(),
                               .role = role,
                               .policy = {.all_libraries = true, .downloads_allowed = downloads},
                               .quick_unlocked = quick};
  }
  // Returns a copy, so the caller can search it after the lock is released.
  std::string Log() {
    std::lock_guard lock(mu_);
    return log_;
  }

  testing::TempDir tmp_;
  Context ctx_;
  std::unique_ptr<sqlitedb::DB> db_;
  std::shared_ptr<downloads::Service> dl_;
  std::shared_ptr<PlayerYouTube> yt_;
  std::shared_ptr<downloads::fakes::YTMusicProgram> module_ = std::make_shared<downloads::fakes::YTMusicProgram>();
  identity::Principal admin_;
  std::mutex mu_;
  std::string log_;
};

// The same people are asked about twice. Without the module nobody is allowed. With it, a full
// administrator needs no download right, an adult needs it, and a child is refused even with it.
// Quick unlocking takes away the administrator's exemption: such a person then needs the right as
// an adult does.
TEST_F(PlayerYouTubeTest, WhoMayUseIt) {
  struct Case {
    std::string name;
    identity::Principal p;
    bool want;
  } cases[] = {
      {"a full administrator", Person("admin", false), true},
      {"an adult with the right", Person("adult", true), true},
      {"an adult without it", Person("adult", false), false},
      {"a child with the right", Person("child", true), false},
      {"a quick-unlocked administrator without it", Person("admin", false, true), false},
      {"a quick-unlocked administrator with it", Person("admin", true, true), true},
  };
  for (const Case& c : cases) EXPECT_FALSE(yt_->Allowed(c.p)) << "without the module: " << c.name;
  Bind();
  for (const Case& c : cases) EXPECT_EQ(yt_->Allowed(c.p), c.want) << c.name;
}

TEST_F(PlayerYouTubeTest, PagesRadiosPreparationsAndLikes) {
  Bind();
  // The track's image has a plain http address, which the page must not hand on: the field comes
  // back empty while the other values are kept.
  module_->Set("ytmusic.page", {.result = {{"kind", "album"}, {"id", "MPRE1"}, {"title", "Un album"}, {"owned", true},
                              {"tracks", {{{"kind", "track"}, {"id", "dQw4w9WgXcQ"}, {"title", "T"},
                                           {"subtitle", "Groupe"}, {"seconds", 212},
                                           {"image", "http://i.ytimg.com/x.jpg"}}}}}});
  Result<musicplayer::YouTubePage> page = yt_->Page(ctx_, admin_, "MPRE1");
  ASSERT_TRUE(page) << page.error().Message();
  EXPECT_EQ(page->title, "Un album");
  EXPECT_TRUE(page->owned);
  ASSERT_EQ(page->tracks.size(), 1u);
  EXPECT_EQ(page->tracks[0].seconds, 212);
  EXPECT_EQ(page->tracks[0].image, "") << "cleaned";
  // The arguments are compared as a whole, so this also proves that a full administrator's request
  // has no "guest" key.
  EXPECT_EQ(module_->Calls().back().second, (json{{"id", "MPRE1"}, {"viewer", "pseudo"}}));
  // A quick-unlocked administrator is a guest.
  ASSERT_TRUE(yt_->Page(ctx_, Person("admin", true, true), "MPRE1"));
  EXPECT_EQ(module_->Calls().back().second, (json{{"id", "MPRE1"}, {"guest", true}, {"viewer", "pseudo"}}));

  module_->Set("ytmusic.radio", {.result = {{"video", "dQw4w9WgXcQ"}, {"items", {{{"kind", "track"}, {"id", "abcdefg"}, {"title", "U"}}}}}});
  Result<musicplayer::YouTubeRadioAnswer> radio =
      yt_->Radio(ctx_, {.artist = "Groupe", .title = "T", .seconds = 212, .guest = true});
  ASSERT_TRUE(radio);
  EXPECT_EQ(radio->video, "dQw4w9WgXcQ");
  // For a radio the caller passes the guest flag itself, as no principal is given. The request
  // names no viewer either.
  EXPECT_EQ(module_->Calls().back().second, (json{{"artist", "Groupe"}, {"title", "T"}, {"seconds", 212}, {"guest", true}}));

  // A preparation of a malformed id is logged at debug level; one while the service stops
  // (its cancellation) is not.
  yt_->Prepare("abc");
  EXPECT_NE(Log().find("music queue: passing song not prepared"), std::string::npos) << Log();
  {
    // The next check is that the message is absent, so the line logged for the malformed id has to
    // go first.
    std::lock_guard lock(mu_);
    log_.clear();
  }
  // The service is closed before a well-formed id is prepared, so the stopping is the only reason
  // left for the preparation to fail. TearDown closes the service a second time.
  dl_->Close();
  yt_->Prepare("dQw4w9WgXcQ");
  EXPECT_EQ(Log().find("music queue: passing song not prepared"), std::string::npos) << Log();
  EXPECT_EQ(yt_->State("dQw4w9WgXcQ"), std::pair(false, false));
}

// Starts two queues on one player. The radio plays its seed first and goes on with the module's
// songs; the album takes its title and tracks from the module's page. The last part checks that
// starting a queue also makes the download service ask the module for the song.
TEST_F(PlayerYouTubeTest, YouTubeContextsFillAQueue) {
  Bind();
  auto lib = std::make_shared<musicplayer::testing::FakeLibrary>();
  std::shared_ptr<musicplayer::Service> player =
      musicplayer::New({.store = musicplayer::sqlstore::New(*db_), .library = lib, .youtube = yt_});
  // Person inserts only the account, so the device that starts the queue gets its row here.
  ASSERT_TRUE(sqlitedb::Exec(ctx_, db_->Writer(),
                             "INSERT INTO devices (id, secret_hash, name, client, created_at, last_seen_at, last_network) "
                             "VALUES (?, randomblob(32), 'Téléphone', 'web', 0, 0, 'local')",
                             {admin_.device_id.Bytes()}));
  json radio_items = json::array();
  // Each song has its own id, title and artist, so no two of them can be taken for the same one.
  for (int i = 0; i < 12; i++)
    radio_items.push_back({{"kind", "track"}, {"id", "radio-song-" + std::to_string(i)}, {"title", "R" + std::to_string(i)},
                           {"artist", "Artiste " + std::to_string(i)}, {"seconds", 200}});
  module_->Set("ytmusic.radio", {.result = {{"video", "seedsong01"}, {"items", radio_items}}});
  musicplayer::SongMeta seed{.video_id = "seedsong01", .title = "Graine", .artist = "Quelqu'un"};
  // The request carries the seed's own title and artist. The title "Graine" comes back in the
  // reason shown for the songs that follow.
  Result<musicplayer::View> v = player->Start(ctx_, admin_, {.kind = "radio", .id = "seedsong01", .song = seed}, "", false);
  ASSERT_TRUE(v) << v.error().Message();
  EXPECT_EQ(v->current->item.song.video_id, "seedsong01");
  ASSERT_FALSE(v->upcoming.empty());
  EXPECT_EQ(v->upcoming[0].item.part, "auto");
  EXPECT_EQ(v->upcoming[0].item.reason->text, "Radio YouTube de Graine");

  module_->Set("ytmusic.page", {.result = {{"kind", "album"}, {"id", "MPREalbum"}, {"title", "Un album"},
                              {"tracks", {{{"kind", "track"}, {"id", "track-one-1"}, {"title", "Un"}},
                                          {{"kind", "track"}, {"id", "track-two-2"}, {"title", "Deux"}}}}}});
  // Only the kind and the id are given, so the title checked below can only come from the module's
  // page.
  v = player->Start(ctx_, admin_, {.kind = "album", .id = "MPREalbum"}, "", false);
  ASSERT_TRUE(v) << v.error().Message();
  EXPECT_EQ(v->context.title, "Un album");
  EXPECT_EQ(v->current->item.song.video_id, "track-one-1");
  // The song about to play is fetched.
  bool asked = false;
  // The request to the module may come after Start has returned, so its calls are polled: 400
  // rounds of 5 ms, about two seconds at most. The link is compared by its end, where the video id
  // stands.
  for (int i = 0; i < 400 && !asked; i++) {
    for (const auto& c : module_->Calls("ytmusic.add")) asked = asked || c.second["link"].get<std::string>().ends_with("track-one-1");
    if (!asked) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(asked);
}

}  // namespace
}  // namespace quillmere::app
