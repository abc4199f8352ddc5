// The private photo routes over a running server, as a user meets them: pictures made by
// ffmpeg (tagged by exiftool, or encoded as HEIC by heif-enc) sent through the upload
// protocol, measured by the real ffprobe, thumbnailed by the real ffmpeg and by the server's
// own HEIC child, then listed, served, thumbnailed and deleted.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>

#include "identity/fixture.h"
#include "library/library.h"
#include "library/sqlstore/sqlstore.h"
#include "mediaanalysis/ffprobe/ffprobe.h"
#include "privatespace/heif/heif.h"
#include "privatespace/privatespace.h"
#include "privatespace/sqlstore/sqlstore.h"
#include "testing/shell.h"
#include "transcoding/ffmpeg/ffmpeg.h"
#include "transport/httpapi/fixture.h"

namespace quillmere::httpapi {
namespace {

using identity::testing::kAdminPassword;
using nlohmann::json;
namespace fs = std::filesystem;

// The two string literals are joined at compile time, so QM_BINARY_DIR has to expand to a quoted
// path. SetUp hands the result to the HEIC runner.
const std::string kServer = QM_BINARY_DIR "/quillmere";

// The echo runs when the lookup succeeds, so a found tool gives exactly "y" and a newline, and a
// missing one gives something else. The name goes into the shell line unquoted, so pass plain
// words.
bool Have(const std::string& tool) { return testing::Shell("command -v " + tool + " >/dev/null && echo y") == "y\n"; }

// Binary mode keeps the bytes as they are, which the size and body comparisons need. A file that
// cannot be opened gives an empty string rather than an error.
std::string Slurp(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The width and height of a JPEG from its frame header; 0, 0 when there is none.
std::pair<int, int> JPEGSize(std::string_view b) {
  // Skips the two-byte start-of-image marker; the segments follow it.
  size_t pos = 2;
  // The bound keeps the reads below, up to pos + 8, inside the data. A byte other than 0xFF where
  // a marker should stand also ends the walk, and the answer is then 0, 0.
  while (pos + 9 < b.size() && static_cast<uint8_t>(b[pos]) == 0xFF) {
    uint8_t marker = static_cast<uint8_t>(b[pos + 1]);
    // The length is big-endian and counts its own two bytes, but not the two of the marker.
    size_t len = static_cast<uint8_t>(b[pos + 2]) << 8 | static_cast<uint8_t>(b[pos + 3]);
    // Frame headers use the markers C0 to CF, except C4 (Huffman tables), C8 (reserved) and CC
    // (arithmetic coding conditions), which would give nonsense sizes if read as frames.
    if (marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC) {
      // After the length comes one byte of sample precision at pos + 4, then the height, then the
      // width. The pair is returned the other way round, width first.
      int h = static_cast<uint8_t>(b[pos + 5]) << 8 | static_cast<uint8_t>(b[pos + 6]);
      int w = static_cast<uint8_t>(b[pos + 7]) << 8 | static_cast<uint8_t>(b[pos + 8]);
      return {w, h};
    }
    // The 2 adds the marker that the length leaves out: a segment at 2 with length 16 leads to the
    // next one at 20.
    pos += 2 + len;
  }
  return {0, 0};
}

// The base fixture gives the database, the accounts, the context and the temporary folder. This
// class puts the real photo services and a server on top, signed in as the administrator.
class PhotoRoutesTest : public identity::testing::ServiceTest {
 protected:
  void SetUp() override {
    // Checked before anything is built: GTEST_SKIP returns from SetUp, and the test body then does
    // not run. TearDown still does, which is why it has to cope with a server_ that was not made.
    for (const char* tool : {"ffmpeg", "ffprobe", "exiftool", "heif-enc"}) {
      if (!Have(tool)) GTEST_SKIP() << tool << " is not installed";
    }
    ServiceTest::SetUp();
    // A quota of 1 GiB (2 to the 30th bytes) for the account that uploads. The cast to int64_t
    // comes before the shift, so the arithmetic is done in 64 bits.
    SetPolicy(admin_, [](identity::Policy& p) { p.private_quota_bytes = int64_t{1} << 30; });
    library::Options lo;
    // The same folder as the private space's dir below: both services have to look at one tree.
    // Incoming() counts what lies under it too.
    lo.private_dir = tmp_.Join("private");
    libs_ = std::make_shared<library::Service>(library::sqlstore::New(*db_), std::move(lo));
    // Shared because both HEIC callbacks below capture it by value, which keeps the runner alive
    // for as long as either of them is.
    auto heif = std::make_shared<privatespace::heif::Runner>(kServer);
    privatespace::Options o{.dir = tmp_.Join("private"),
                            .thumb_dir = tmp_.Join("cache/photos"),
                            .prober = mediaanalysis::ffprobe::New(ctx_, "/usr/bin/ffprobe"),
                            .is_media = [](std::string_view n) { return n.ends_with(".mkv"); }};
    // The engine's thumbnails, counted per width.
    o.make_thumbnail = [this](const Context& c, const std::string& folder, const std::string& name, int width) {
      {
        // The count goes up before the engine runs, so a failed attempt counts as well; the test
        // of the unreadable picture relies on this. The lock ends with the inner block and is not
        // held while ffmpeg works.
        std::lock_guard lk(mu_);
        ++made_[width];
      }
      return ffmpeg::Engine{"/usr/bin/ffmpeg"}.Thumbnail(c, folder, name, width);
    };
    // HEIC pictures go through these two callbacks and not through make_thumbnail, so they leave
    // made_ untouched.
    o.heif.size = [heif](const Context& c, const std::string& folder, const std::string& name) {
      return heif->Size(c, folder, name);
    };
    o.heif.thumbnail = [heif](const Context& c, const std::string& folder, const std::string& name, int width) {
      return heif->Thumbnail(c, folder, name, width);
    };
    space_ = privatespace::Service::New(privatespace::sqlstore::New(*db_), privatespace::LibrariesOf(libs_), o).value();
    handler_ = NewHandler({.identity = svc_, .private_space = space_}).value();
    server_ = std::make_unique<TestServer>(handler_);
    token_ = Login("admin@example.org", kAdminPassword).value().token;
  }
  void TearDown() override {
    // The server goes first, because its handler works on the services and the database that the
    // base fixture takes down next. Resetting a null pointer does nothing, so a skipped SetUp is
    // fine.
    server_.reset();
    ServiceTest::TearDown();
  }

  // Takes its own copy of the extra headers and appends the bearer token, so callers can pass a
  // braced list or nothing.
  std::vector<std::string> Auth(std::vector<std::string> more = {}) {
    more.push_back("Authorization: Bearer " + token_);
    return more;
  }
  testing::HttpResponse Get(const std::string& target, std::vector<std::string> more = {}) {
    return server_->Do("GET", target, Auth(std::move(more)));
  }
  // A file sent through the upload protocol: announced, then its bytes in two PATCHes.
  // Answers the last PATCH.
  testing::HttpResponse Upload(const std::string& name, const std::string& bytes) {
    testing::HttpResponse r = server_->Do("POST", "/api/v1/me/library/uploads", Auth(),
                                          json{{"filename", name}, {"size_bytes", bytes.size()}}.dump());
    EXPECT_EQ(r.status, 201) << r.body;
    const std::string at = r.header.Get("Location");
    // Kept so that a test can ask for the upload's address again after a refusal, when the last
    // answer no longer carries it.
    last_upload_ = at;
    // Rounds down, and the second part takes the rest: 15 bytes go as 7 from offset 0 and 8 from
    // offset 7.
    const size_t half = bytes.size() / 2;
    for (auto [from, part] : {std::pair{size_t{0}, std::string_view(bytes).substr(0, half)},
                              std::pair{half, std::string_view(bytes).substr(half)}}) {
      // Each PATCH names the offset it starts at. The second completes the announced size, so the
      // verdict on the file, 204 or 422, comes with the answer that is returned.
      r = server_->Do("PATCH", at,
                      Auth({"Content-Type: application/offset+octet-stream",
                            "Upload-Offset: " + std::to_string(from)}),
                      part);
    }
    return r;
  }
  void Problem(const testing::HttpResponse& r, int status, const std::string& code, const std::string& text = "") {
    EXPECT_EQ(r.status, status) << r.body;
    // With exceptions off, a body that is not JSON becomes a discarded value, and the next line
    // reports it with the body's text instead of throwing.
    json b = json::parse(r.body, nullptr, false);
    ASSERT_TRUE(b.is_object()) << r.body;
    EXPECT_EQ(b.value("code", ""), code) << r.body;
    // The wanted text may stand in either the title or the detail. An empty text leaves the
    // wording unchecked.
    if (!text.empty()) { EXPECT_TRUE(b.value("title", "") == text || b.value("detail", "") == text) << r.body; }
  }
  json Page(const std::string& query = "") {
    testing::HttpResponse r = Get("/api/v1/me/library/photos" + query);
    EXPECT_EQ(r.status, 200) << r.body;
    return json::parse(r.body, nullptr, false);
  }
  // A picture made by ffmpeg from its test pattern.
  std::string Made(const std::string& name, const std::string& size, std::vector<std::string> tags = {}) {
    // The prefix keeps the source apart from the name it is uploaded under. The extension stays at
    // the end because ffmpeg picks the output format from it.
    const std::string file = tmp_.Join("made-" + name);
    EXPECT_EQ(testing::Shell("ffmpeg -v error -y -f lavfi -i testsrc=size=" + size + " -frames:v 1 '" + file +
                             "' && echo ok"),
              "ok\n");
    if (!tags.empty()) {
      std::string cmd = "exiftool -q -overwrite_original";
      // Each tag is wrapped in single quotes for the shell, so a tag must not contain one.
      for (const std::string& t : tags) cmd += " '" + t + "'";
      EXPECT_EQ(testing::Shell(cmd + " '" + file + "' && echo ok"), "ok\n");
    }
    return file;
  }
  // Counts the entries of the folder for partial uploads. The iterator throws when the folder does
  // not exist, so call this after an upload has been tried.
  int64_t Incoming() {
    int64_t n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(tmp_.Join("private/.incoming"))) ++n;
    return n;
  }

  // Guards made_ while the thumbnail callback counts.
  std::mutex mu_;
  // Engine calls by the width asked for, not the width that came out. Reading a width that was not
  // asked for adds it with 0.
  std::map<int, int> made_;
  std::shared_ptr<library::Service> libs_;
  std::shared_ptr<privatespace::Service> space_;
  http::Handler handler_;
  // Declared after the handler and the services, so it is also destroyed before them.
  std::unique_ptr<TestServer> server_;
  std::string token_, last_upload_;
};

TEST_F(PhotoRoutesTest, ATaggedPictureIsListedServedThumbnailedAndDeleted) {
  // The coordinates are written as positive numbers and the references S and W make them negative.
  // The # in -Orientation#=6 writes the raw number instead of its description.
  const std::string file = Made("tagged.jpg", "1600x1200",
                                {"-DateTimeOriginal=2021:07:14 18:32:05", "-GPSLatitude=33.8688", "-GPSLatitudeRef=S",
                                 "-GPSLongitude=151.2093", "-GPSLongitudeRef=W", "-Make=Canon",
                                 "-Model=Canon EOS R5", "-Orientation#=6"});
  // EXIF keeps coordinates as fractions, so the stored value can differ slightly from the one
  // typed above. What exiftool reads back is therefore the measure, within 1e-9. Its JSON is an
  // array with one object per file.
  json told = json::parse(testing::Shell("exiftool -j -n -GPSLatitude -GPSLongitude '" + file + "'"))[0];
  const std::string bytes = Slurp(file);
  testing::HttpResponse r = Upload("IMG_1.jpg", bytes);
  ASSERT_EQ(r.status, 204) << r.body;
  EXPECT_EQ(r.header.Get("Upload-Complete"), "1");

  json page = Page();
  EXPECT_EQ(page["total"], 1);
  EXPECT_TRUE(page["next_cursor"].is_null());
  ASSERT_EQ(page["items"].size(), 1u);
  json p = page["items"][0];
  const std::string id = p["id"];
  EXPECT_TRUE(id.starts_with("pho_"));
  EXPECT_EQ(p["name"], "IMG_1.jpg");
  EXPECT_EQ(p["content_type"], "image/jpeg");
  EXPECT_EQ(p["size_bytes"], bytes.size());
  // The size as stored, before the rotation: orientation 6 is told apart from it, and the upright
  // picture would be 1200 by 1600.
  EXPECT_EQ(p["width"], 1600);
  EXPECT_EQ(p["height"], 1200);
  EXPECT_EQ(p["taken_at"], "2021-07-14T18:32:05");
  EXPECT_NEAR(p["location"]["latitude"].get<double>(), told["GPSLatitude"].get<double>(), 1e-9);
  EXPECT_NEAR(p["location"]["longitude"].get<double>(), told["GPSLongitude"].get<double>(), 1e-9);
  EXPECT_LT(p["location"]["latitude"].get<double>(), 0);
  EXPECT_LT(p["location"]["longitude"].get<double>(), 0);
  EXPECT_EQ(p["camera"], "Canon EOS R5");
  EXPECT_EQ(p["orientation"], 6);
  EXPECT_EQ(p["url"], "/api/v1/me/library/photos/" + id + "/file");
  EXPECT_EQ(p["thumbnail_url"], "/api/v1/me/library/photos/" + id + "/thumbnail");
  std::vector<std::string> keys;
  // The plain json type sorts its keys, which would hide the order the server sent. The ordered
  // type keeps it, so the body is fetched and parsed once more.
  nlohmann::ordered_json in_order = nlohmann::ordered_json::parse(Get("/api/v1/me/library/photos").body);
  for (auto& [k, v] : in_order["items"][0].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "content_type", "size_bytes", "width", "height", "taken_at",
                                            "location", "camera", "orientation", "url", "thumbnail_url",
                                            "created_at"}));

  // The picture itself, with its caching, its conditions and its ranges.
  testing::HttpResponse f = Get(p["url"]);
  ASSERT_EQ(f.status, 200);
  EXPECT_EQ(f.body, bytes);
  const std::string etag = f.header.Get("ETag");
  // The tag is the hex form of the id's bytes from the 21st digit on, in quotes. It follows from
  // the id alone, not from the picture's bytes.
  EXPECT_EQ(etag, "\"" + privatespace::Hex(id::Decode("pho", id).value()).substr(20) + "\"");
  EXPECT_EQ(f.header.Get("Content-Type"), "image/jpeg");
  EXPECT_EQ(f.header.Get("Cache-Control"), "private, max-age=86400");
  EXPECT_EQ(f.header.Get("Content-Security-Policy"), "default-src 'none'");
  EXPECT_EQ(f.header.Get("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(Get(p["url"], {"If-None-Match: " + etag}).status, 304);
  // Both ends of a range are included, so 0-99 is 100 bytes.
  testing::HttpResponse part = Get(p["url"], {"Range: bytes=0-99"});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, bytes.substr(0, 100));

  // Thumbnails: 320 unless asked, or 1280, made once each. The engine turns the picture
  // upright (orientation 6: 1200 wide) and never enlarges it.
  const std::string thumb = p["thumbnail_url"];
  for (auto [query, width] : {std::pair{"", 320}, std::pair{"?width=320", 320}, std::pair{"?width=1280", 1200}}) {
    testing::HttpResponse t = Get(thumb + query);
    ASSERT_EQ(t.status, 200) << query << ": " << t.body;
    EXPECT_EQ(t.header.Get("Content-Type"), "image/jpeg");
    EXPECT_EQ(JPEGSize(t.body).first, width) << query;
    // The tag names the width asked for: the 1280 thumbnail comes out 1200 wide and still ends in
    // -1280. The twelve characters before it are those of the picture's own tag, without the
    // opening quote.
    EXPECT_EQ(t.header.Get("ETag"), "\"" + etag.substr(1, 12) + (width == 320 ? "-320" : "-1280") + "\"");
    EXPECT_EQ(t.header.Get("Cache-Control"), "private, max-age=86400");
    EXPECT_EQ(t.header.Get("Content-Security-Policy"), "default-src 'none'");
  }
  // Two of the three requests were for 320, one by default and one by name, yet the engine ran
  // once for them: the second was served from what the first had made.
  EXPECT_EQ(made_[320], 1);
  EXPECT_EQ(made_[1280], 1);
  // A number outside the two widths is a 422, while a word that is no number is a 400.
  Problem(Get(thumb + "?width=640"), 422, "validation_failed", "width: 320 or 1280");
  Problem(Get(thumb + "?width=wide"), 400, "bad_request", "width: a number is expected");
  // A malformed id answers like an unknown picture, not as a bad request.
  Problem(Get("/api/v1/me/library/photos/pho_nonsense/file"), 404, "not_found");

  // Deleting needs its confirmation; then the file and its thumbnails are gone.
  const std::string at = "/api/v1/me/library/photos/" + id;
  Problem(server_->Do("DELETE", at, Auth()), 428, "confirmation_required", "deleting needs X-Confirm-Delete: item");
  // The header has to say exactly "item"; another value counts as no confirmation, and the next
  // line checks that the picture is still there.
  Problem(server_->Do("DELETE", at, Auth({"X-Confirm-Delete: yes"})), 428, "confirmation_required");
  EXPECT_EQ(Get(p["url"]).status, 200) << "kept";
  EXPECT_EQ(server_->Do("DELETE", at, Auth({"X-Confirm-Delete: item"})).status, 204);
  Problem(Get(p["url"]), 404, "not_found");
  Problem(Get(thumb), 404, "not_found");
  Problem(server_->Do("DELETE", at, Auth({"X-Confirm-Delete: item"})), 404, "not_found");
  EXPECT_EQ(Page()["total"], 0);
  // An empty list is sent as [] and not as null.
  EXPECT_EQ(Page()["items"], json::array());
}

TEST_F(PhotoRoutesTest, WhatIsNoPictureIsRefusedAndEveryPictureKindIsTaken) {
  const std::string mp4 = tmp_.Join("clip.mp4");
  ASSERT_EQ(testing::Shell("ffmpeg -v error -y -f lavfi -i testsrc=size=64x48:duration=0.2 '" + mp4 + "' && echo ok"),
            "ok\n");
  // A real video under a picture's name, and text under another: the content decides, not the
  // extension. Both get the same refusal.
  for (auto [name, bytes] : {std::pair{"clip.jpg", Slurp(mp4)}, std::pair{"a.png", std::string("plain text here")}}) {
    Problem(Upload(name, bytes), 422, "not_media", "this file holds neither picture nor sound");
    // last_upload_ still holds the address of the refused upload, which must be gone together with
    // its bytes.
    EXPECT_EQ(server_->Do("HEAD", last_upload_, Auth()).status, 404) << name << ": no upload row";
    EXPECT_EQ(Incoming(), 0) << name << ": no partial file";
  }

  // PNG, GIF and WebP are filed, with nothing read from them.
  for (const char* name : {"a.png", "b.gif", "c.webp"}) {
    ASSERT_EQ(Upload(name, Slurp(Made(name, "64x48"))).status, 204) << name;
  }
  // The same name twice: numbered.
  const std::string jpeg = Slurp(Made("plain.jpg", "64x48"));
  ASSERT_EQ(Upload("IMG_1.jpg", jpeg).status, 204);
  ASSERT_EQ(Upload("IMG_1.jpg", jpeg).status, 204);
  std::map<std::string, json> by_name;
  json page = Page();
  for (const json& p : page["items"]) by_name[p["name"]] = p;
  // Three kinds plus the two JPEGs. Had the second JPEG kept the first one's name, the map would
  // have merged them and held four.
  ASSERT_EQ(by_name.size(), 5u);
  EXPECT_TRUE(by_name.contains("IMG_1 (2).jpg"));
  for (auto [name, type] : {std::pair{"a.png", "image/png"}, std::pair{"b.gif", "image/gif"},
                            std::pair{"c.webp", "image/webp"}, std::pair{"IMG_1.jpg", "image/jpeg"}}) {
    const json& p = by_name[name];
    EXPECT_EQ(p["content_type"], type) << name;
    EXPECT_EQ(p["width"], 64) << name;
    EXPECT_EQ(p["height"], 48) << name;
    EXPECT_TRUE(p["taken_at"].is_null()) << name;
    EXPECT_TRUE(p["location"].is_null()) << name;
    // A missing camera is left out of the object, while a missing date or place is sent as null.
    // Orientation falls back to 1, upright.
    EXPECT_FALSE(p.contains("camera")) << name;
    EXPECT_EQ(p["orientation"], 1) << name;
  }
}

TEST_F(PhotoRoutesTest, SixtyOnePhotosPageAsSixtyAndOne) {
  const std::string png = Slurp(Made("tiny.png", "16x16"));
  // One name for all 61 uploads: each is numbered on arrival, so none replaces another.
  for (int i = 0; i < 61; ++i) ASSERT_EQ(Upload("p.png", png).status, 204) << i;
  json first = Page();
  EXPECT_EQ(first["items"].size(), 60u);
  EXPECT_EQ(first["total"], 61);
  // The cursor is the offset of the next picture, written as a string: after 60 pictures it is
  // "60", and with a limit of 7 it is "7".
  EXPECT_EQ(first["next_cursor"], "60");
  json second = Page("?cursor=60");
  EXPECT_EQ(second["items"].size(), 1u);
  EXPECT_TRUE(second["next_cursor"].is_null());
  // A limit above the page size is cut to 60, not refused. Zero or a word is refused.
  EXPECT_EQ(Page("?limit=1000")["items"].size(), 60u);
  EXPECT_EQ(Page("?limit=7")["next_cursor"], "7");
  Problem(Get("/api/v1/me/library/photos?limit=0"), 400, "bad_request", "limit: a positive number is expected");
  Problem(Get("/api/v1/me/library/photos?limit=ten"), 400, "bad_request");
  for (const char* cursor : {"abc", "-5"}) {
    Problem(Get(std::string("/api/v1/me/library/photos?cursor=") + cursor), 400, "validation_failed",
            "cursor: invalid");
  }
}

TEST_F(PhotoRoutesTest, AHEICPictureIsMeasuredAndThumbnailedByLibheif) {
  const std::string png = Made("big.png", "4032x3024");
  const std::string heic = tmp_.Join("big.heic");
  ASSERT_EQ(testing::Shell("heif-enc -q 30 -p preset=ultrafast '" + png + "' -o '" + heic + "' >/dev/null && echo ok"),
            "ok\n");
  const std::string bytes = Slurp(heic);
  // The extension is in capitals, and the picture is still recognised as image/heic.
  ASSERT_EQ(Upload("IMG_2.HEIC", bytes).status, 204);
  json p = Page()["items"][0];
  EXPECT_EQ(p["content_type"], "image/heic");
  EXPECT_EQ(p["width"], 4032);
  EXPECT_EQ(p["height"], 3024);
  EXPECT_EQ(p["orientation"], 1);
  for (int width : {320, 1280}) {
    testing::HttpResponse t = Get(p["thumbnail_url"].get<std::string>() + "?width=" + std::to_string(width));
    ASSERT_EQ(t.status, 200) << t.body;
    // 4032 by 3024 is 4:3, so the heights are exact: 240 for 320 and 960 for 1280.
    EXPECT_EQ(JPEGSize(t.body), (std::pair{width, width * 3 / 4}));
  }
  EXPECT_EQ(made_[320] + made_[1280], 0) << "the engine never sees a HEIC picture";

  // One cut short is no picture, and leaves nothing behind.
  Problem(Upload("cut.heic", bytes.substr(0, bytes.size() / 2)), 422, "not_media");
  EXPECT_EQ(Incoming(), 0);
  EXPECT_EQ(Page()["total"], 1);
}

TEST_F(PhotoRoutesTest, APictureTheEngineCannotReadIsTriedOncePerWidth) {
  ASSERT_EQ(Upload("a.jpg", Slurp(Made("a.jpg", "64x48"))).status, 204);
  json p = Page()["items"][0];
  // The stored picture goes bad on disk: the engine judges it once per width.
  const std::string stored = space_->AccountDir(admin_) + "/photos/a.jpg";
  // Three bytes that open a JPEG, then eight of text: 11 in all. The space ends the last hex
  // escape, which would otherwise go on into any hex digits after it. The unnamed stream closes at
  // the end of the statement, so the bytes are on disk before the first request.
  std::ofstream(stored, std::ios::trunc) << std::string("\xFF\xD8\xFF garbage", 11);
  // The second round has to be answered from the remembered failure: four requests, but one engine
  // run per width.
  for (int round = 0; round < 2; ++round) {
    for (const char* width : {"320", "1280"}) {
      Problem(Get(p["thumbnail_url"].get<std::string>() + "?width=" + width), 404, "thumbnail_unavailable",
              "no thumbnail of this picture can be made");
    }
  }
  EXPECT_EQ(made_[320], 1);
  EXPECT_EQ(made_[1280], 1);
}

}  // namespace
}  // namespace quillmere::httpapi
