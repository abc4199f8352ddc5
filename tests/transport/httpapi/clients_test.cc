// The Android packages carried in the clients folder.
#include <openssl/sha.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "accounts_fixture.h"
#include "base/format.h"

namespace quillmere::httpapi {
namespace {

namespace fs = std::filesystem;

// Runs the server on a clients folder inside the fixture's temporary directory, so a test changes
// what is on offer by writing files there while the server runs.
class ClientsTest : public AccountsFixture {
 protected:
  // The folder must exist before Put is called: an ofstream creates a file but not its parent, and
  // Put does not check the result.
  void SetUp() override {
    dir_ = tmp_.Join("clients");
    fs::create_directories(dir_);
    Start([this](Options& o) { o.clients_dir = dir_; });
  }
  void Put(const std::string& name, const std::string& content) { std::ofstream(dir_ + "/" + name) << content; }
  // Writes the metadata as one object inside an "elements" array. The package itself is not
  // touched, so a test can change either file alone.
  void Meta(const std::string& platform, int code, std::string name = "1.4.0") {
    Put(platform + ".json", nlohmann::json{{"applicationId", "org.quillmere"},
                                           {"elements", {{{"versionCode", code}, {"versionName", name}}}}}
                                .dump());
  }
  // Hashes the whole string and writes the 32 bytes in hex, the form compared with the answered
  // sha256.
  static std::string Sha256(const std::string& s) {
    std::vector<uint8_t> sum(SHA256_DIGEST_LENGTH);
    SHA256(reinterpret_cast<const unsigned char*>(s.data()), s.size(), sum.data());
    return Sprintf("%x", sum);
  }
  std::string dir_;
};

TEST_F(ClientsTest, DescriptionAndDownload) {
  std::string apk = "PK\x03\x04 fake package " + std::string(5000, 'x');
  Put("android-mobile.apk", apk);
  Meta("android-mobile", 14);
  testing::HttpResponse r = Do("GET", "/api/v1/clients/android-mobile", owner_);
  ASSERT_EQ(r.status, 200) << r.body;
  nlohmann::json d = JSON(r);
  EXPECT_EQ(d, nlohmann::json({{"platform", "android-mobile"}, {"version_code", 14}, {"version_name", "1.4.0"},
                               {"size_bytes", apk.size()}, {"sha256", Sha256(apk)},
                               {"url", "/api/v1/clients/android-mobile/apk"}}));

  r = Do("GET", "/api/v1/clients/android-mobile/apk", owner_);
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body, apk);
  EXPECT_EQ(Sha256(r.body), d["sha256"]);
  EXPECT_EQ(r.header.Get("Content-Type"), "application/vnd.android.package-archive");
  EXPECT_EQ(r.header.Get("Content-Disposition"), "attachment; filename=\"quillmere-android-mobile.apk\"");
  EXPECT_EQ(r.header.Get("Cache-Control"), "private, no-cache");
  // Both ends of a byte range are included: 4-8 is five bytes, the " fake" that follows the
  // four-byte signature.
  r = Do("GET", "/api/v1/clients/android-mobile/apk", owner_, nullptr, {"Range: bytes=4-8"});
  EXPECT_EQ(r.status, 206);
  EXPECT_EQ(r.body, apk.substr(4, 5));

  // Only the package's size or time renews the description.
  Meta("android-mobile", 15, "1.5.0");
  // The metadata on disk now says 15, but the package is unchanged, so the earlier description
  // still stands.
  EXPECT_EQ(JSON(Do("GET", "/api/v1/clients/android-mobile", owner_))["version_code"], 14);
  // Four more bytes change the size from 5018 to 5022, so the renewal does not hang on the clock
  // giving a new modification time.
  Put("android-mobile.apk", apk + "more");
  d = JSON(Do("GET", "/api/v1/clients/android-mobile", owner_));
  EXPECT_EQ(d["version_code"], 15);
  EXPECT_EQ(d["sha256"], Sha256(apk + "more"));

  EXPECT_EQ(Do("GET", "/api/v1/clients/android-mobile", {}).status, 401);
}

// Every case in which a package cannot be offered answers 404 on both routes.
TEST_F(ClientsTest, NothingToOffer) {
  // The link case points at this file. Its content must not show up in an answer, which the last
  // check of the loop looks for.
  std::string outside = tmp_.Join("outside.apk");
  std::ofstream(outside) << "secret";
  struct Case {
    std::string name;
    std::function<void()> lay;
  };
  std::vector<Case> cases = {
      {"nothing at all", [] {}},
      {"no metadata", [&] { Put("android-tv.apk", "PK"); }},
      {"version code 0", [&] { Put("android-tv.apk", "PK"), Meta("android-tv", 0); }},
      {"no elements", [&] { Put("android-tv.apk", "PK"), Put("android-tv.json", R"({"elements":[]})"); }},
      {"metadata not JSON", [&] { Put("android-tv.apk", "PK"), Put("android-tv.json", "{"); }},
      {"a folder", [&] { fs::create_directories(dir_ + "/android-tv.apk"), Meta("android-tv", 3); }},
      {"a link out of the folder", [&] { fs::create_symlink(outside, dir_ + "/android-tv.apk"), Meta("android-tv", 3); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share the android-tv names, so each starts from an empty folder; a file left by
    // the previous case could hide the reason under test.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    c.lay();
    for (std::string path : {"/api/v1/clients/android-tv", "/api/v1/clients/android-tv/apk"}) {
      testing::HttpResponse r = Do("GET", path, owner_);
      EXPECT_EQ(r.status, 404) << path;
      EXPECT_EQ(JSON(r)["title"], "This server carries no Android TV app") << path;
      EXPECT_EQ(r.body.find("secret"), std::string::npos);
    }
  }
}

class NoClientsFolder : public AccountsFixture {};

TEST_F(NoClientsFolder, TheRoutesDoNotExist) {
  testing::HttpResponse r = Do("GET", "/api/v1/clients/android-tv", owner_);
  EXPECT_EQ(r.status, 404);
  // An unregistered route is also a 404. The differing title tells it from a route that exists but
  // has no package.
  EXPECT_NE(JSON(r)["title"], "This server carries no Android TV app");
}

}  // namespace
}  // namespace quillmere::httpapi
