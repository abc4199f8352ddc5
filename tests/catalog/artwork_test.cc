// The artwork cache: size choice, widths, fetching through a provider (TMDB's client against
// the loopback fake), writing and eviction.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "catalog/artwork.h"
#include "catalog/errors.h"
#include "metadata/tmdb/fake_tmdb.h"
#include "testing/tempdir.h"

namespace quillmere::catalog {
namespace {

namespace fs = std::filesystem;
using metadata::tmdb::testing::FakeTMDB;
using metadata::tmdb::testing::Seen;

// Each row holds one image kind against the five requested widths. Where a kind has several sizes,
// the smallest one that covers the width is expected, and the original once none does. A poster at
// 360 gets w500 and at 1440 the original. A thumb is w300 at every width here, and banner, a kind
// without sizes, gives an empty string.
TEST(ArtworkCacheTest, SizesByKindAndWidth) {
  struct Row {
    std::string kind;
    std::array<std::string, 5> sizes;  // none, 360, 720, 1440, 2880
  };
  const Row rows[] = {
      {"poster", {"w780", "w500", "w780", "original", "original"}},
      {"backdrop", {"w1280", "w780", "w780", "original", "original"}},
      {"logo", {"w500", "w500", "original", "original", "original"}},
      {"still", {"w300", "original", "original", "original", "original"}},
      {"thumb", {"w300", "w300", "w300", "w300", "w300"}},
      {"profile", {"h632", "h632", "original", "original", "original"}},
      {"banner", {"", "", "", "", ""}},
  };
  const int widths[] = {0, 360, 720, 1440, 2880};
  for (const Row& r : rows)
    for (int i = 0; i < 5; i++) EXPECT_EQ(ProviderSize(r.kind, widths[i]), r.sizes[i]) << r.kind << " " << widths[i];
  // A width outside the five that clients may ask for still finds its size: 100 fits in w342,
  // which no row of the table reaches.
  EXPECT_EQ(ProviderSize("poster", 100), "w342");
  // A negative width counts as no width, so it gives the same w780 as 0.
  EXPECT_EQ(ProviderSize("poster", -5), "w780");

  struct Width {
    std::string text;
    std::optional<int> want;
  };
  // Only the exact texts of the four widths parse. An empty text means no width and gives 0, yet a
  // written "0" is refused, as are signs, spaces and leading zeros, so one width has one spelling.
  const Width ws[] = {{"", 0},         {"360", 360},       {"720", 720}, {"1440", 1440}, {"2880", 2880},
                      {"0", {}},       {"500", {}},        {"1080", {}}, {"abc", {}},    {"0720", {}},
                      {" 720", {}},    {"+720", {}},       {"720 ", {}}, {"-360", {}}};
  for (const Width& w : ws) EXPECT_EQ(ParseWidth(w.text), w.want) << w.text;
}

class CacheTest : public ::testing::Test {
 protected:
  // Neither cache nor cache/artwork exists after this; the cache has to make its folder on the
  // first write. The callback answers for one source only, so any other name takes the path
  // without a provider.
  void SetUp() override {
    cache_.dir = tmp_.Join("cache/artwork");
    cache_.provider = [this](std::string_view source) -> std::shared_ptr<const metadata::Provider> {
      if (source != "provider:tmdb") return nullptr;
      return metadata::tmdb::New(fake_.OptionsFor("0123456789abcdef0123456789abcdef"));
    };
  }
  // Sorted because directory iteration has no fixed order. Dot files and subfolders are included,
  // which the eviction test relies on to show that they survive.
  std::vector<std::string> Files() {
    std::vector<std::string> out;
    if (!fs::exists(cache_.dir)) return out;
    for (const auto& e : fs::directory_iterator(cache_.dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  // A file of size bytes in the cache, modified seconds_ago seconds ago.
  void Old(const std::string& name, size_t size, int seconds_ago) {
    fs::create_directories(cache_.dir);
    std::string p = cache_.dir + "/" + name;
    // The temporary stream closes at the end of this statement, so no late write can move the
    // modification time set below.
    std::ofstream(p) << std::string(size, 'x');
    struct timespec times[2];
    times[0].tv_sec = times[1].tv_sec = ::time(nullptr) - seconds_ago;
    times[0].tv_nsec = times[1].tv_nsec = 0;
    // A failed ASSERT here returns from this helper only; the calling test would run on.
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
  }

  Context ctx_;
  quillmere::testing::TempDir tmp_;
  FakeTMDB fake_;
  // Declared after fake_, so destroyed before it: the provider callback captures the fixture and
  // reads fake_.
  ArtworkCache cache_;
};

TEST_F(CacheTest, RemoteImagesAreFetchedOnceAndKeptUnderADigest) {
  // A profile at width 720 maps to the original size, hence /t/p/original in the request below.
  Result<Image> photo = cache_.Remote(ctx_, "provider:tmdb", "/abc.jpg", "profile", 720);
  ASSERT_TRUE(photo) << photo.error().Message();
  EXPECT_EQ(photo->content_type, "image/jpeg");
  ASSERT_EQ(fake_.Requests().size(), 1u);
  EXPECT_EQ(fake_.Requests()[0].path, "/t/p/original/abc.jpg");
  std::vector<std::string> files = Files();
  ASSERT_EQ(files.size(), 1u);
  // The name is the prefix, 32 characters of digest and a four-character extension: 7 + 32 + 4 =
  // 43.
  EXPECT_EQ(files[0].size(), std::string("remote-").size() + 32 + 4);
  EXPECT_TRUE(files[0].starts_with("remote-") && files[0].ends_with(".jpg")) << files[0];
  EXPECT_EQ(photo->path, cache_.dir + "/" + files[0]);

  // Again: from disk. Another size: another file.
  ASSERT_TRUE(cache_.Remote(ctx_, "provider:tmdb", "/abc.jpg", "profile", 720));
  EXPECT_EQ(fake_.Requests().size(), 1u);
  // Width 0 maps to h632. The size is part of what tells cached files apart, so this goes to the
  // provider again and adds a second file.
  ASSERT_TRUE(cache_.Remote(ctx_, "provider:tmdb", "/abc.jpg", "profile", 0));
  EXPECT_EQ(fake_.Requests().back().path, "/t/p/h632/abc.jpg");
  EXPECT_EQ(Files().size(), 2u);

  // No photo path, no provider for the source, a provider without the image: not found.
  for (auto [source, path] : {std::pair{"provider:tmdb", ""}, {"provider:other", "/abc.jpg"}, {"federation", "/x.jpg"}}) {
    Result<Image> none = cache_.Remote(ctx_, source, path, "profile", 0);
    ASSERT_FALSE(none) << source;
    EXPECT_TRUE(Is(none.error(), kErrNotFound)) << source;
  }
  // From here the fake gives the same reply to each request. A 404 means the image does not exist
  // and becomes not found; the 500 below must stay an outage, so that callers can tell the two
  // apart.
  fake_.Always([](const Seen&) { return quillmere::testing::Reply{.status = 404}; });
  Result<Image> missing = cache_.Remote(ctx_, "provider:tmdb", "/gone.jpg", "profile", 0);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Is(missing.error(), kErrNotFound));
  fake_.Always([](const Seen&) { return quillmere::testing::Reply{.status = 500}; });
  Result<Image> failing = cache_.Remote(ctx_, "provider:tmdb", "/gone.jpg", "profile", 0);
  ASSERT_FALSE(failing);
  EXPECT_TRUE(Is(failing.error(), metadata::kErrUnavailable));
  // None of the failures above left a file behind.
  EXPECT_EQ(Files().size(), 2u);
}

TEST_F(CacheTest, OnlyJPEGPNGAndWebPAreKept) {
  for (auto [type, ext] : {std::pair{"image/jpeg", ".jpg"}, {"IMAGE/PNG", ".png"}, {"image/webp", ".webp"}}) {
    Result<Image> put = cache_.Put("bytes", type, cache_.dir + "/a");
    ASSERT_TRUE(put) << type;
    EXPECT_EQ(put->path, cache_.dir + "/a" + ext);
    // The type is matched without regard to case but handed back as it was given: IMAGE/PNG is
    // stored as .png and still reported in capitals.
    EXPECT_EQ(put->content_type, type);
  }
  for (std::string_view type : {"image/gif", "text/html", ""}) {
    Result<Image> refused = cache_.Put("GIF89a", type, cache_.dir + "/b");
    ASSERT_FALSE(refused) << type;
    EXPECT_TRUE(Is(refused.error(), kErrNotFound));
  }
  EXPECT_EQ(Files(), (std::vector<std::string>{"a.jpg", "a.png", "a.webp"}));
  // CachedImage finds any of them, but not an empty one.
  EXPECT_TRUE(CachedImage(cache_.dir + "/a"));
  // Opening the stream is enough to create a file of zero bytes.
  std::ofstream(cache_.dir + "/empty.jpg").flush();
  EXPECT_FALSE(CachedImage(cache_.dir + "/empty"));
  EXPECT_FALSE(CachedImage(cache_.dir + "/b"));
}

TEST_F(CacheTest, AFolderThatCannotBeMadeFailsCleanly) {
  // Only the parent is made. Without it the file below could not be created, and the cache would
  // be free to make its folder.
  fs::create_directories(tmp_.Join("cache"));
  std::ofstream(cache_.dir) << "a file where the folder should be";
  Result<Image> put = cache_.Put("bytes", "image/jpeg", cache_.dir + "/a");
  ASSERT_FALSE(put);
  EXPECT_TRUE(put.error().Message().starts_with("artwork cache: ")) << put.error().Message();
}

TEST_F(CacheTest, EvictionDeletesTheOldestUntilUnderTheCap) {
  cache_.max_bytes = 1000;
  Old("oldest.jpg", 300, 400);
  // Neither counted nor deleted. If its 500 bytes counted, the total after the first write would
  // be 1600, and losing the oldest image alone would not bring it under 1000.
  Old(".tmp-writing", 500, 500);  // older still, but being written
  Old("older.jpg", 300, 300);
  Old("old.png", 300, 200);
  fs::create_directories(cache_.dir + "/folder");
  // 900 bytes of images + 200 new: 1100 > 1000, so the oldest goes (800 left).
  ASSERT_TRUE(cache_.Put(std::string(200, 'n'), "image/jpeg", cache_.dir + "/new"));
  EXPECT_EQ(Files(), (std::vector<std::string>{".tmp-writing", "folder", "new.jpg", "old.png", "older.jpg"}));
  // A new file bigger than the cap: everything older goes, never the new one.
  ASSERT_TRUE(cache_.Put(std::string(1500, 'b'), "image/png", cache_.dir + "/big"));
  // The 800 bytes left plus 1500 exceed the cap, and even with all older images gone 1500 is still
  // over it. The image just written stays regardless.
  EXPECT_EQ(Files(), (std::vector<std::string>{".tmp-writing", "big.png", "folder"}));
  // A cap of 0 means 2 GiB.
  cache_.max_bytes = 0;
  EXPECT_EQ(cache_.Cap(), int64_t{2147483648});
  ASSERT_TRUE(cache_.Put("x", "image/png", cache_.dir + "/small"));
  // The temporary file, the folder, big.png and small.png: with the large cap nothing is evicted.
  EXPECT_EQ(Files().size(), 4u);
}

}  // namespace
}  // namespace quillmere::catalog
