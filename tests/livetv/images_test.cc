// Programme images through the live TV service: icons served by a loopback server, the disk
// cache with an injected clock (freshness, the trim, temporary files), the memory of misses,
// the size limit, refused addresses, and what is never served.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "base/format.h"
#include "livetv/livetv.h"
#include "livetv/sqlstore/sqlstore.h"
#include "platform/secretbox/secretbox.h"
#include "sqlitedb/sqlitedb.h"
#include "testing/migrated_db.h"
#include "testing/tempdir.h"
#include "pages.h"

namespace quillmere::livetv {
namespace {

namespace fs = std::filesystem;

const std::string kPNG = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(64, 'p');

// Sets a file's modification time.
void Touch(const std::string& path, Time at) {
  const auto ns = at.time_since_epoch().count();
  struct timespec ts[2] = {{ns / 1000000000, ns % 1000000000}, {ns / 1000000000, ns % 1000000000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), ts, 0), 0) << path;
}

class ImagesTest : public ::testing::Test {
 protected:
  void SetUp() override { Build(tmp_.Join("tv-images")); }

  void Build(std::string dir) {
    dir_ = std::move(dir);
    db_ = testing::OpenMigrated(ctx_, tmp_.Join("quillmere-" + std::to_string(++dbs_) + ".db"));
    store_ = sqlstore::New(*db_, secretbox::Box::New(std::vector<uint8_t>(32, 1)).value());
    svc_ = std::make_shared<Service>(
        Config{.store = store_, .programme_image_dir = dir_, .now = [this] { return now_; }});
    svc_->SetIPTV(true);
    src_ = Source{.id = id::New(), .kind = std::string(kKindM3U), .name = "Liste", .url = "http://l.example/l.m3u",
                  .allow_local = true, .state = std::string(kStateActive), .created_at = now_, .updated_at = now_};
    ASSERT_TRUE(store_->SaveSource(ctx_, src_));
    channel_ = Channel{.id = id::New(), .source_id = src_.id, .number = 1, .name = "Une",
                       .variants = {{"hd", "http://s.example/1"}}};
    ASSERT_TRUE(store_->ReplaceChannels(ctx_, src_.id, {channel_}));
  }
  // A programme whose icon is the server's path (or an address as it is); its public id.
  std::string Programme(const std::string& icon) {
    const std::string address = icon.starts_with("/") ? pages_.URL(icon) : icon;
    progs_.push_back(livetv::Programme{.id = id::New(), .channel_id = channel_.id, .start = now_, .end = now_ + hours(1),
                                       .title = "P", .icon = address});
    EXPECT_TRUE(store_->ReplaceGuide(ctx_, src_.id, progs_));
    return id::Encode(kProgrammePrefix, progs_.back().id);
  }
  void Serve(const std::string& path, std::string body, int status = 200) { pages_.Serve(path, std::move(body), status); }
  int Fetches(const std::string& path) { return pages_.Fetches(path); }
  Result<Logo> Image(const std::string& id) { return svc_->ProgrammeImage(ctx_, id, TestViewer()); }
  std::vector<std::string> Files() {
    std::vector<std::string> out;
    std::error_code ec;
    for (const fs::directory_entry& e : fs::directory_iterator(dir_, ec)) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }

  testing::TempDir tmp_;
  Context ctx_;
  Time now_ = Now();
  int dbs_ = 0;
  std::string dir_;
  std::unique_ptr<sqlitedb::DB> db_;
  std::shared_ptr<sqlstore::Store> store_;
  std::shared_ptr<Service> svc_;
  Source src_;
  Channel channel_;
  std::vector<livetv::Programme> progs_;
  Pages pages_;
};

TEST_F(ImagesTest, AnImageIsFetchedOnceAndKeptADay) {
  Serve("/a.png", kPNG);
  const std::string id = Programme("/a.png");
  Result<Logo> img = Image(id);
  ASSERT_TRUE(img) << img.error().Message();
  EXPECT_EQ(img->content_type, "image/png");
  EXPECT_EQ(img->body, kPNG);
  std::vector<std::string> files = Files();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_THAT(files[0], ::testing::MatchesRegex("[0-9a-f]{32}\\.png"));
  ASSERT_TRUE(Image(id));
  EXPECT_EQ(Fetches("/a.png"), 1);

  // Modified 24 hours ago: still fresh; a second older: fetched again and replaced.
  const std::string path = dir_ + "/" + files[0];
  Touch(path, now_ - hours(24));
  ASSERT_TRUE(Image(id));
  EXPECT_EQ(Fetches("/a.png"), 1);
  Touch(path, now_ - hours(24) - seconds(1));
  ASSERT_TRUE(Image(id));
  EXPECT_EQ(Fetches("/a.png"), 2);
}

TEST_F(ImagesTest, BadAnswersAreRememberedForAnHour) {
  Serve("/a.svg", "<svg xmlns=\"http://www.w3.org/2000/svg\"></svg>");
  Serve("/a.html", "<!DOCTYPE html><html><body>no</body></html>");
  Serve("/exact.jpg", "\xFF\xD8\xFF" + std::string((4u << 20) - 3, 'j'));
  Serve("/over.jpg", "\xFF\xD8\xFF" + std::string((4u << 20) - 2, 'j'));
  for (const char* path : {"/a.svg", "/a.html", "/missing.png", "/over.jpg"}) {
    SCOPED_TRACE(path);
    const std::string id = Programme(path);
    Result<Logo> img = Image(id);
    ASSERT_FALSE(img);
    EXPECT_TRUE(Is(img.error(), kErrNotFound));
    EXPECT_FALSE(Image(id));
    EXPECT_EQ(Fetches(path), 1);  // remembered
    now_ += minutes(61);
    EXPECT_FALSE(Image(id));
    EXPECT_EQ(Fetches(path), 2);  // forgotten after an hour
  }
  Result<Logo> exact = Image(Programme("/exact.jpg"));
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->content_type, "image/jpeg");
  EXPECT_EQ(exact->body.size(), 4u << 20);
  EXPECT_EQ(Files().size(), 1u);  // only the image is kept
}

TEST_F(ImagesTest, ARefusedAddressIsNotRememberedAndNothingElseIsServed) {
  Serve("/a.png", kPNG);
  const std::string id = Programme("/a.png");
  src_.allow_local = false;
  ASSERT_TRUE(store_->SaveSource(ctx_, src_));
  EXPECT_FALSE(Image(id));  // a loopback address without local access
  src_.allow_local = true;
  ASSERT_TRUE(store_->SaveSource(ctx_, src_));
  EXPECT_TRUE(Image(id));  // tried again at once

  for (const std::string& icon : {std::string("ftp://img.example/a.png"), std::string("")})
    EXPECT_TRUE(Is(Image(Programme(icon)).error(), kErrNotFound)) << icon;
  EXPECT_TRUE(Is(Image("prg_nothing").error(), kErrNotFound));
  svc_->SetIPTV(false);
  svc_->BindModule("m", false);  // still a source on, but not this one
  EXPECT_TRUE(Is(Image(id).error(), kErrNotFound));
}

TEST_F(ImagesTest, TheTrimKeepsTheNewestAnd256MiBOfFreshImages) {
  ASSERT_TRUE(fs::create_directories(dir_));
  // 300 MiB in thirty sparse files of 10 MiB, the oldest first; stale and temporary files.
  for (int i = 0; i < 30; i++) {
    const std::string path = Sprintf("%s/%032d.jpg", dir_, i);
    std::ofstream(path).close();
    fs::resize_file(path, 10u << 20);
    Touch(path, now_ - hours(23) + minutes(i));
  }
  std::ofstream(dir_ + "/.tmp-young").close();
  std::ofstream(dir_ + "/.tmp-old").close();
  std::ofstream(dir_ + "/stale.png").close();
  Touch(dir_ + "/.tmp-young", now_ - hours(23));
  Touch(dir_ + "/.tmp-old", now_ - hours(25));
  Touch(dir_ + "/stale.png", now_ - hours(25));

  Serve("/a.png", kPNG);
  ASSERT_TRUE(Image(Programme("/a.png")));
  std::vector<std::string> files = Files();
  EXPECT_THAT(files, ::testing::Contains(".tmp-young"));
  EXPECT_THAT(files, ::testing::Not(::testing::Contains(".tmp-old")));
  EXPECT_THAT(files, ::testing::Not(::testing::Contains("stale.png")));
  // The five oldest went: 250 MiB stay besides the new image.
  EXPECT_THAT(files, ::testing::Not(::testing::Contains(Sprintf("%032d.jpg", 4))));
  EXPECT_THAT(files, ::testing::Contains(Sprintf("%032d.jpg", 5)));
  EXPECT_EQ(files.size(), 25u + 2u);  // 25 images, the new one and the young temporary file
}

TEST_F(ImagesTest, WithoutAFolderEveryRequestFetchesAndMissesAreStillRemembered) {
  Build("");
  Serve("/a.png", kPNG);
  const std::string id = Programme("/a.png");
  ASSERT_TRUE(Image(id));
  ASSERT_TRUE(Image(id));
  EXPECT_EQ(Fetches("/a.png"), 2);
  const std::string missing = Programme("/missing.png");
  EXPECT_FALSE(Image(missing));
  EXPECT_FALSE(Image(missing));
  EXPECT_EQ(Fetches("/missing.png"), 1);
}

}  // namespace
}  // namespace quillmere::livetv
