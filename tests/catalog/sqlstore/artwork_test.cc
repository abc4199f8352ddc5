// Artwork over the real store: local images found beside the films and recorded, the
// service serving an artwork (local, or a provider's through the cache against the fake
// TMDB) within the caller's rights, and the tones recorded on the way and by the pass over
// the cache.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "catalog/artwork.h"
#include "catalog/identify.h"
#include "catalog/sqlstore/store.h"
#include "metadata/tmdb/fake_tmdb.h"
#include "testing/catalog_fixture.h"
#include "testing/images.h"

namespace quillmere::catalog::sqlstore {
namespace {

namespace fs = std::filesystem;
using metadata::tmdb::testing::FakeTMDB;
using metadata::tmdb::testing::Seen;
using quillmere::testing::Reply;

class ArtworkTest : public testing::CatalogFixture {
 protected:
  void SetUp() override {
    CatalogFixture::SetUp();
    store_ = New(db());
    visible_ = {Id(kFilms), Id(kSeries)};
    svc_ = NewService(store_, [this](const Context&, const identity::Principal&) -> Result<std::vector<id::ID>> {
      return visible_;
    });
    cache_.dir = tmp_.Join("cache/artwork");
    cache_.provider = [this](std::string_view source) -> std::shared_ptr<const metadata::Provider> {
      if (source != "provider:tmdb") return nullptr;
      return metadata::tmdb::New(fake_.OptionsFor("0123456789abcdef0123456789abcdef"));
    };
    // The films' source is a real folder.
    films_ = tmp_.Join("films");
    fs::create_directories(films_ + "/Amelie (2001)");
    Exec(Sprintf("UPDATE library_sources SET root_path = '%s' WHERE id = %s", films_, Lit(kFilmsSrc)));
  }
  identity::Principal Caller() {
    identity::Principal p;
    p.account_id = Id(90);
    p.role = "adult";
    p.policy.age_limit = "none";
    return p;
  }
  void Write(const std::string& rel, const std::string& bytes, int seconds_ago = 3600) {
    std::string p = films_ + "/" + rel;
    std::ofstream(p, std::ios::binary) << bytes;
    struct timespec t[2] = {{::time(nullptr) - seconds_ago, 0}, {::time(nullptr) - seconds_ago, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), t, 0), 0);
  }
  int64_t Link() {
    Result<int64_t> n = NewIdentifier(false, store_, logging::Logger())->LinkLocalArtwork(ctx_, Id(kFilms));
    EXPECT_TRUE(n) << n.error().Message();
    return n.value_or(-1);
  }
  // The image of that kind of Amélie: id, source, path, colour, analysed.
  struct Row {
    id::ID id;
    std::string source, path, color;
    bool analyzed = false;
  };
  std::optional<Row> Art(std::string_view kind, std::string_view source_prefix = "local:") {
    std::optional<Row> out;
    auto rows = db().Reader().QueryContext(
        ctx_,
        "SELECT id, source, remote_path, dominant_color, analyzed_at IS NOT NULL FROM artwork_assets "
        "WHERE item_id = ? AND kind = ? AND source LIKE ? || '%'",
        {Id(kAmelie).Bytes(), std::string(kind), std::string(source_prefix)});
    EXPECT_TRUE(rows);
    while (rows->Next().value_or(false)) {
      sqlitedb::Bytes b;
      Row r;
      EXPECT_TRUE(rows->Scan(b, r.source, r.path, r.color, r.analyzed));
      r.id = id::FromBytes(b).value();
      out = r;
    }
    return out;
  }
  id::ID ProviderArt(std::string kind, std::string path) {
    id::ID a = id::New();
    Exec("INSERT INTO artwork_assets (id, item_id, kind, source, remote_path, created_at) VALUES (?, ?, ?, "
         "'provider:tmdb', ?, 1)",
         {a.Bytes(), Id(kAmelie).Bytes(), kind, path});
    return a;
  }
  std::vector<std::string> Paths() {
    std::vector<std::string> out;
    for (const Seen& s : fake_.Requests()) out.push_back(s.path);
    return out;
  }

  std::shared_ptr<Store> store_;
  std::shared_ptr<Service> svc_;
  std::vector<id::ID> visible_;
  FakeTMDB fake_;
  ArtworkCache cache_;
  std::string films_;
};

TEST_F(ArtworkTest, LocalImagesAreRecordedAndFollowTheirFiles) {
  using quillmere::testing::JPEG;
  using quillmere::testing::Solid;
  // Two versions of one film in one folder: the folder's generic images are the film's.
  Write("Amelie (2001)/poster.jpg", JPEG(20, 30, Solid({200, 30, 30})));
  Write("Amelie (2001)/amelie-fanart.png", quillmere::testing::PNG(8, 4, Solid({0, 0, 200})));
  Write("Amelie (2001)/folder.jpg", "");  // empty: ignored, and poster comes first anyway
  EXPECT_EQ(Link(), 2);
  std::optional<Row> poster = Art("poster"), backdrop = Art("backdrop");
  ASSERT_TRUE(poster && backdrop);
  EXPECT_EQ(poster->source, "local:" + id::Encode("src", Id(kFilmsSrc)));
  EXPECT_THAT(poster->path, ::testing::EndsWith(":Amelie (2001)/poster.jpg"));
  EXPECT_EQ(Link(), 0);  // nothing changed, nothing written
  EXPECT_EQ(Art("poster")->id, poster->id);

  // The poster is served (copied into the cache as <hex>-local.jpg) and its tone recorded.
  Result<Image> img = svc_->ArtworkAt(ctx_, Caller(), &cache_, poster->id, 720);
  ASSERT_TRUE(img) << img.error().Message();
  EXPECT_EQ(img->path, cache_.dir + "/" + CacheHex(poster->id) + "-local.jpg");
  EXPECT_EQ(img->content_type, "image/jpeg");
  EXPECT_TRUE(Art("poster")->analyzed);
  EXPECT_EQ(Art("poster")->color.substr(0, 2), "#c");

  // A replaced image takes a new id and loses its tone; a removed one goes.
  Write("Amelie (2001)/poster.jpg", JPEG(20, 30, Solid({30, 200, 30})), 60);
  fs::remove(films_ + "/Amelie (2001)/amelie-fanart.png");
  EXPECT_EQ(Link(), 2);
  ASSERT_TRUE(Art("poster"));
  EXPECT_NE(Art("poster")->id, poster->id);
  EXPECT_FALSE(Art("poster")->analyzed);
  EXPECT_EQ(Art("poster")->color, "");
  EXPECT_FALSE(Art("backdrop"));
  // The old id is gone: not found, like any unknown id.
  EXPECT_TRUE(Is(svc_->ArtworkAt(ctx_, Caller(), &cache_, backdrop->id, 0).error(), kErrNotFound));
}

TEST_F(ArtworkTest, LocalImagesServedOnlyWhenTheyCanBe) {
  Write("Amelie (2001)/poster.jpg", "this is no image");
  Write("Amelie (2001)/fanart.jpg", quillmere::testing::PNG(4, 4, quillmere::testing::Solid({1, 2, 3})));
  ASSERT_EQ(Link(), 2);
  // Sniffed by content: the text file is not served; the PNG named .jpg is, as a PNG.
  EXPECT_TRUE(Is(svc_->ArtworkAt(ctx_, Caller(), &cache_, Art("poster")->id, 0).error(), kErrNotFound));
  Result<Image> png = svc_->ArtworkAt(ctx_, Caller(), &cache_, Art("backdrop")->id, 0);
  ASSERT_TRUE(png);
  EXPECT_EQ(png->content_type, "image/png");
  EXPECT_TRUE(png->path.ends_with("-local.png"));
  // Once cached it is served from the cache, even when the original went away.
  fs::remove(films_ + "/Amelie (2001)/fanart.jpg");
  EXPECT_TRUE(svc_->ArtworkAt(ctx_, Caller(), &cache_, Art("backdrop")->id, 0));
  // A caller who does not see the library, no cache: not found.
  visible_ = {Id(kSeries)};
  EXPECT_TRUE(Is(svc_->ArtworkAt(ctx_, Caller(), &cache_, Art("backdrop")->id, 0).error(), kErrNotFound));
  visible_ = {Id(kFilms)};
  EXPECT_TRUE(Is(svc_->ArtworkAt(ctx_, Caller(), nullptr, Art("backdrop")->id, 0).error(), kErrNotFound));
  // A row whose path escapes the source folder is not served.
  id::ID evil = id::New();
  Exec("INSERT INTO artwork_assets (id, item_id, kind, source, remote_path, created_at) VALUES (?, ?, 'logo', ?, "
       "'1.a:../../etc/hostname', 1)",
       {evil.Bytes(), Id(kAmelie).Bytes(), "local:" + id::Encode("src", Id(kFilmsSrc))});
  EXPECT_TRUE(Is(svc_->ArtworkAt(ctx_, Caller(), &cache_, evil, 0).error(), kErrNotFound));
}

TEST_F(ArtworkTest, ProviderImagesAtTheSizeOfTheWidth) {
  id::ID poster = ProviderArt("poster", "/p.jpg");
  Result<Image> at720 = svc_->ArtworkAt(ctx_, Caller(), &cache_, poster, 720);
  ASSERT_TRUE(at720) << at720.error().Message();
  EXPECT_EQ(at720->path, cache_.dir + "/" + CacheHex(poster) + "-w780.jpg");
  Result<Image> none = svc_->ArtworkAt(ctx_, Caller(), &cache_, poster, 0);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->path, cache_.dir + "/" + CacheHex(poster) + ".jpg");
  EXPECT_EQ(Paths(), (std::vector<std::string>{"/t/p/w780/p.jpg", "/t/p/w780/p.jpg"}));
  ASSERT_TRUE(svc_->ArtworkAt(ctx_, Caller(), &cache_, poster, 720));  // from the cache
  EXPECT_EQ(fake_.Requests().size(), 2u);
  // The fake's bytes are no decodable image: analysed all the same, without a colour.
  std::optional<Row> row = Art("poster", "provider:");
  EXPECT_TRUE(row->analyzed);
  EXPECT_EQ(row->color, "");

  // TMDB lacks the original backdrop: the default size is stored under the original's name.
  id::ID backdrop = ProviderArt("backdrop", "/b.jpg");
  fake_.Always([](const Seen& s) {
    if (s.path.starts_with("/t/p/original/")) return Reply{.status = 500};
    return Reply{.headers = {{"Content-Type", "image/png"}}, .body = "png of " + s.path};
  });
  Result<Image> big = svc_->ArtworkAt(ctx_, Caller(), &cache_, backdrop, 1440);
  ASSERT_TRUE(big) << big.error().Message();
  EXPECT_EQ(big->path, cache_.dir + "/" + CacheHex(backdrop) + "-original.png");
  std::ifstream in(big->path);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "png of /t/p/w1280/b.jpg");
  // Not found is not retried; a failure at the default size is answered as it is.
  id::ID still = ProviderArt("still", "/s.jpg");
  fake_.Always([](const Seen&) { return Reply{.status = 404}; });
  size_t before = fake_.Requests().size();
  EXPECT_TRUE(Is(svc_->ArtworkAt(ctx_, Caller(), &cache_, still, 360).error(), kErrNotFound));
  EXPECT_EQ(fake_.Requests().size(), before + 1);
  fake_.Always([](const Seen&) { return Reply{.status = 503}; });
  Result<Image> down = svc_->ArtworkAt(ctx_, Caller(), &cache_, still, 0);
  ASSERT_FALSE(down);
  EXPECT_TRUE(Is(down.error(), metadata::kErrUnavailable));
  EXPECT_EQ(fake_.Requests().size(), before + 2);
  // A source no provider answers.
  id::ID other = id::New();
  Exec("INSERT INTO artwork_assets (id, item_id, kind, source, remote_path, created_at) VALUES (?, ?, 'logo', "
       "'provider:other', '/l.png', 1)",
       {other.Bytes(), Id(kAmelie).Bytes()});
  EXPECT_TRUE(Is(svc_->ArtworkAt(ctx_, Caller(), &cache_, other, 0).error(), kErrNotFound));
}

TEST_F(ArtworkTest, ProviderImagesForAdministrators) {
  identity::Principal admin = Caller();
  admin.role = "admin";
  EXPECT_TRUE(Is(svc_->ProviderImage(ctx_, Caller(), &cache_, "tmdb", "/c.jpg", "poster", 0).error(), kErrForbidden));
  EXPECT_TRUE(Is(svc_->ProviderImage(ctx_, admin, &cache_, "other", "/c.jpg", "poster", 0).error(),
                 kErrModuleDisabled));
  EXPECT_TRUE(Is(svc_->ProviderImage(ctx_, admin, nullptr, "tmdb", "/c.jpg", "poster", 0).error(), kErrModuleDisabled));
  // Width 0 takes the step for 360; a kind without steps is a poster.
  Result<Image> img = svc_->ProviderImage(ctx_, admin, &cache_, "tmdb", "/c.jpg", "banner", 0);
  ASSERT_TRUE(img) << img.error().Message();
  EXPECT_THAT(img->path, ::testing::StartsWith(cache_.dir + "/preview-"));
  EXPECT_EQ(Paths(), (std::vector<std::string>{"/t/p/w500/c.jpg"}));
  ASSERT_TRUE(svc_->ProviderImage(ctx_, admin, &cache_, "tmdb", "/c.jpg", "poster", 360));
  EXPECT_EQ(fake_.Requests().size(), 1u);
}

TEST_F(ArtworkTest, TonesOfCachedImages) {
  id::ID a = ProviderArt("poster", "/a.jpg"), b = ProviderArt("backdrop", "/b.jpg"),
         c = ProviderArt("logo", "/c.png");
  fs::create_directories(cache_.dir);
  std::ofstream(cache_.dir + "/" + CacheHex(a) + "-w500.png") << quillmere::testing::PNG(4, 4, quillmere::testing::Solid({255, 0, 0}));
  std::ofstream(cache_.dir + "/" + CacheHex(c) + ".webp") << "RIFF....WEBPVP8 ";
  int64_t images = -1;
  ASSERT_TRUE(svc_->AnalyzeCachedArtwork(ctx_, &cache_, images));
  EXPECT_EQ(images, 2);
  auto tone = [&](const id::ID& id) {
    return One("SELECT dominant_color || '|' || coalesce(focus_x, 'null') || '|' || (analyzed_at IS NOT NULL) FROM "
               "artwork_assets WHERE id = ?",
               {id.Bytes()});
  };
  EXPECT_EQ(tone(a), "#ff0000|0.5|1");
  EXPECT_EQ(tone(b), "|null|0");  // nothing cached: left for its first serve
  EXPECT_EQ(tone(c), "|null|1");  // WebP: analysed, no colour
  // A second pass finds nothing more to do.
  ASSERT_TRUE(svc_->AnalyzeCachedArtwork(ctx_, &cache_, images));
  EXPECT_EQ(images, 0);
  ASSERT_TRUE(svc_->AnalyzeCachedArtwork(ctx_, nullptr, images));
  EXPECT_EQ(images, 0);

  // A tone is kept only while the image is the one analysed.
  ASSERT_TRUE(store_->SetArtworkTone(ctx_, b, "/old.jpg", {.color = "#010203", .focus_x = 0.25}, Now()));
  EXPECT_EQ(tone(b), "|null|0");
  ASSERT_TRUE(store_->SetArtworkTone(ctx_, b, "/b.jpg", {.color = "#010203", .focus_x = 0.25}, Now()));
  EXPECT_EQ(tone(b), "#010203|0.25|1");

  // The pass ends with the run.
  std::ofstream(cache_.dir + "/" + CacheHex(ProviderArt("still", "/d.jpg")) + ".jpg") << "x";
  std::ofstream(cache_.dir + "/" + CacheHex(ProviderArt("thumb", "/e.jpg")) + ".jpg") << "x";
  auto [run, cancel] = WithCancel(ctx_);
  cancel();
  Status ended = svc_->AnalyzeCachedArtwork(run, &cache_, images);
  EXPECT_FALSE(ended);
}

TEST_F(ArtworkTest, StoreReads) {
  id::ID a = ProviderArt("poster", "/a.jpg");
  Result<ArtworkRef> ref = store_->ArtworkByID(ctx_, a);
  ASSERT_TRUE(ref);
  EXPECT_EQ(ref->item_id, Id(kAmelie));
  EXPECT_EQ(ref->path, "/a.jpg");
  EXPECT_TRUE(Is(store_->ArtworkByID(ctx_, id::New()).error(), kErrNotFound));
  for (std::string kind : {"backdrop", "logo", "still", "thumb"}) ProviderArt(kind, "/" + kind);
  std::vector<id::ID> seen;
  id::ID after;
  while (true) {
    std::vector<ArtworkRef> page = store_->ArtworkToAnalyze(ctx_, after, 2).value();
    if (page.empty()) break;
    EXPECT_LE(page.size(), 2u);
    for (const ArtworkRef& r : page) seen.push_back(r.id);
    after = page.back().id;
  }
  EXPECT_EQ(seen.size(), 5u);
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
  EXPECT_TRUE(Is(store_->SourceRoot(ctx_, id::New()).error(), kErrNotFound));
  EXPECT_EQ(store_->SourceRoot(ctx_, Id(kFilmsSrc)).value(), films_);
}

}  // namespace
}  // namespace quillmere::catalog::sqlstore
