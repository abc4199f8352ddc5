// Seek previews and season markers with the real engine, confined as serve confines it, on
// generated files: scans, identification and analysis come first, as in serve; then the
// media.previews and media.markers jobs, and the detail page shows what they made.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "app/internal.h"
#include "app/jobs.h"
#include "base/format.h"
#include "base/process.h"
#include "catalog/detail.h"
#include "catalog/identify.h"
#include "catalog/service.h"
#include "catalog/sqlstore/store.h"
#include "jobs/queue.h"
#include "library/library.h"
#include "library/sqlstore/sqlstore.h"
#include "mediaanalysis/analyzer.h"
#include "mediaanalysis/ffprobe/ffprobe.h"
#include "mediaanalysis/sqlstore/sqlstore.h"
#include "platform/mediaexec/confine.h"
#include "scanner/scanner.h"
#include "scanner/sqlstore/sqlstore.h"
#include "testing/fake_engine.h"
#include "testing/ffmpeg.h"
#include "testing/migrated_db.h"
#include "testing/tempdir.h"
#include "transcoding/ffmpeg/ffmpeg.h"
#include "transcoding/previews.h"

namespace quillmere::app {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class MediaJobsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ffmpeg_ = LookPath("ffmpeg");
    const std::string ffprobe = LookPath("ffprobe");
    if (ffmpeg_.empty() || ffprobe.empty()) GTEST_SKIP() << "ffmpeg and ffprobe are not installed";
    setenv("TMPDIR", tmp_.path().c_str(), 1);
    ASSERT_TRUE(mediaexec::Configure(QM_BINARY_DIR "/quillmere"));
    db_ = testing::OpenMigrated(ctx_, tmp_.Join("quillmere.db"));
    queue_ = jobs::Queue::New(*db_, {.meter_provider = telemetry::MeterProvider::New()}).value();
    library_ = std::make_shared<library::Service>(library::sqlstore::New(*db_), library::Options{});
    catalog_ = catalog::sqlstore::New(*db_);
    auto analysis = mediaanalysis::sqlstore::New(*db_);
    previews_ = transcoding::NewPreviewStore(std::make_shared<ffmpeg::Engine>(ffmpeg_), {.dir = tmp_.Join("previews")})
                    .value();
    in_ = HandlerInputs{
        .queue = queue_,
        .db = db_.get(),
        .catalog = catalog_,
        .identifier = catalog::NewIdentifier(true, catalog_, logging::Logger()),
        .library = library_,
        .scanner = std::make_shared<scanner::Scanner>(scanner::sqlstore::New(*db_), scanner::Options{}),
        .media_analysis = true,
        .analyzer = mediaanalysis::NewAnalyzer(analysis, mediaanalysis::ffprobe::New(ctx_, ffprobe), logging::Logger()),
        .analysis = analysis,
        .catalog_changed = [this](const id::ID& l) { changed_.push_back(l); },
        .previews = previews_,
        .ffmpeg_path = ffmpeg_,
        .log = log_};
  }
  void TearDown() override {
    if (library_) library_->Close();
    mediaexec::detail::Publish(nullptr);
    unsetenv("TMPDIR");
  }

  // A library of that kind over a new folder with one online source.
  std::pair<id::ID, id::ID> Library(const std::string& folder, const std::string& kind, bool previews) {
    id::ID lib = id::New(), src = id::New();
    fs::create_directories(tmp_.Join(folder));
    Exec("INSERT INTO libraries (id, name, kind, previews_enabled, created_at, updated_at) VALUES (?, ?, ?, ?, 1, 1)",
         {lib.Bytes(), folder, kind, previews ? 1 : 0});
    Exec("INSERT INTO library_sources (id, library_id, root_path, state, state_since, created_at) "
         "VALUES (?, ?, ?, 'online', 1, 1)",
         {src.Bytes(), lib.Bytes(), tmp_.Join(folder)});
    return {lib, src};
  }
  void Exec(const std::string& sql, sqlitedb::Args args = {}) {
    Status s = sqlitedb::Exec(ctx_, db_->Writer(), sql, args);
    ASSERT_TRUE(s) << s.error().Message();
  }
  template <class T = int64_t>
  T One(const std::string& sql, sqlitedb::Args args = {}) {
    return sqlitedb::QueryOne<T>(ctx_, db_->Reader(), sql, args, [](sqlitedb::Rows& r, T& v) { return r.Scan(v); })
        .value();
  }
  // Runs ffmpeg; the file is dated back by age so that a scan takes it as settled.
  void Make(const std::vector<std::string>& args, const std::string& out, Duration age = hours(1)) {
    fs::create_directories(fs::path(out).parent_path());
    Status made = testing::MakeMedia(ctx_, ffmpeg_, args, out);
    ASSERT_TRUE(made) << made.error().Message();
    Time t = Now() - age;
    struct timespec ts[2] = {{UnixSeconds(t), 0}, {UnixSeconds(t), 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, out.c_str(), ts, 0), 0);
  }
  Result<std::string> Run(const std::string& type, const std::string& payload, const HandlerInputs* in = nullptr) {
    for (const jobs::HandlerSpec& s : HandlerTable(in ? *in : in_)) {
      if (s.type != type) continue;
      jobs::Lease lease{.job_id = id::New(), .type = type, .payload = payload, .attempt = 1};
      return s.handler(ctx_, lease, [](double) {});
    }
    return Fail(Error::New("no handler for " + type));
  }
  static std::string Source(const id::ID& src) { return json{{"source_id", id::Encode("src", src)}}.dump(); }
  // Scan, identification and analysis of a source, as serve chains them.
  void Ingest(const id::ID& src) {
    for (std::string type : {"library.scan", "catalog.identify", "media.analyze"}) {
      Result<std::string> r = Run(type, Source(src));
      ASSERT_TRUE(r) << type << ": " << r.error().Message();
    }
  }
  std::vector<std::string> Queued(const std::string& type) {
    return sqlitedb::QueryMany<std::string>(
               ctx_, db_->Reader(), "SELECT idempotency_key FROM jobs WHERE type = ? AND state = 'queued' ORDER BY 1",
               {type}, [](sqlitedb::Rows& r, std::string& v) { return r.Scan(v); })
        .value();
  }
  // The catalogue as the apps see it, over every library, with the store's sheets.
  std::shared_ptr<catalog::Service> Catalog() {
    auto svc = catalog::NewService(catalog_, [this](const Context& c, const identity::Principal&) {
      Result<std::vector<library::Library>> all = library_->All(c);
      std::vector<id::ID> ids;
      if (all)
        for (const library::Library& l : *all) ids.push_back(l.id);
      return Result<std::vector<id::ID>>(ids);
    });
    svc->SetPreviews(PreviewLayouts(previews_));
    return svc;
  }
  // A viewer without an age ceiling.
  static identity::Principal Viewer() {
    identity::Principal p;
    p.policy.age_limit = "none";
    return p;
  }
  // The only version of an item whose file has that name.
  json VersionOf(catalog::Service& svc, const std::string& rel) {
    auto item = id::FromBytes(One<sqlitedb::Bytes>(
                                  "SELECT e.item_id FROM media_files f JOIN media_versions v ON v.id = f.version_id "
                                  "JOIN editions e ON e.id = v.edition_id WHERE f.rel_path = ?",
                                  {rel}))
                    .value();
    Result<catalog::Detail> d = svc.Get(ctx_, Viewer(), item);
    EXPECT_TRUE(d) << rel << ": " << (d ? "" : d.error().Message());
    if (!d) return json();
    json j = json::parse(catalog::ToJSON(*d).dump());
    j["editions"][0]["versions"][0]["item"] = id::Encode("itm", item);
    return j["editions"][0]["versions"][0];
  }

  Context ctx_;
  testing::TempDir tmp_;
  std::string ffmpeg_;
  std::unique_ptr<sqlitedb::DB> db_;
  std::shared_ptr<jobs::Queue> queue_;
  std::shared_ptr<library::Service> library_;
  std::shared_ptr<catalog::sqlstore::Store> catalog_;
  std::shared_ptr<transcoding::PreviewStore> previews_;
  HandlerInputs in_;
  std::vector<id::ID> changed_;
  std::ostringstream lines_;
  logging::Logger log_ = logging::NewWith(logging::StreamSink(lines_), "json", nullptr, nullptr);
};

TEST_F(MediaJobsTest, SeekPreviewsOfALongFilm) {
  auto [films, src] = Library("films", "movies", true);
  // 95 minutes of 1080p at one picture a second: one minute made, then joined 95 times
  // without re-encoding (a key frame every 10 s). No sound: an audio encoder's priming
  // would make the film a little longer than 95 minutes.
  Make({"-f", "lavfi", "-i", "testsrc2=size=1920x1080:rate=1:duration=60", "-c:v", "libx264", "-preset",
        "ultrafast", "-crf", "40", "-g", "10"},
       tmp_.Join("piece.mp4"));
  {
    std::ofstream list(tmp_.Join("list.txt"));
    for (int i = 0; i < 95; ++i) list << "file '" << tmp_.Join("piece.mp4") << "'\n";
  }
  Make({"-f", "concat", "-safe", "0", "-i", tmp_.Join("list.txt"), "-c", "copy"},
       tmp_.Join("films/Long Film (2001)/Long Film (2001).mp4"));
  Make({"-f", "lavfi", "-i", "testsrc2=size=640x360:rate=1:duration=59", "-c:v", "libx264", "-preset", "ultrafast"},
       tmp_.Join("films/Short Clip (2002).mp4"));
  Make({"-f", "lavfi", "-i", "sine=duration=90", "-c:a", "flac"}, tmp_.Join("films/Audio Only (2003).mkv"));
  Ingest(src);
  EXPECT_EQ(Queued("media.previews"), std::vector<std::string>{"previews:" + src.String()});
  EXPECT_TRUE(Queued("media.markers").empty());  // films have no seasons

  Result<std::string> r = Run("media.previews", Source(src));
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(*r, R"({"made":1,"failed":0})");

  auto svc = Catalog();
  json v = VersionOf(*svc, "Long Film (2001)/Long Film (2001).mp4");
  const json& p = v["previews"];
  ASSERT_TRUE(p.is_object()) << v;
  EXPECT_EQ(p["interval_ms"], 10000);
  EXPECT_EQ(p["tile_width"], 320);
  EXPECT_EQ(p["tile_height"], 180);
  EXPECT_EQ(p["columns"], 10);
  EXPECT_EQ(p["rows"], 10);
  EXPECT_EQ(p["frames"], 570);
  ASSERT_EQ(p["sheets"].size(), 6u);
  const int64_t size = v["technical"]["size_bytes"];
  const int64_t mtime = One("SELECT mtime FROM media_files WHERE rel_path LIKE 'Long Film%'");
  const std::string base = "/api/v1/items/" + v["item"].get<std::string>() + "/previews/" + v["id"].get<std::string>();
  EXPECT_EQ(p["sheets"][5], Sprintf("%s/6?k=%x-%x", base, size, mtime));
  // Each sheet is a JPEG; sheet 0 and sheet 7 do not exist.
  auto item = id::Decode("itm", v["item"].get<std::string>()).value();
  auto version = id::Decode("ver", v["id"].get<std::string>()).value();
  for (int64_t n : {1, 6}) {
    Result<catalog::Image> img = svc->PreviewSheet(ctx_, Viewer(), item, version, n);
    ASSERT_TRUE(img) << n;
    std::ifstream in(img->path, std::ios::binary);
    std::string head(3, '\0');
    in.read(head.data(), 3);
    EXPECT_EQ(head, "\xff\xd8\xff") << n;
  }
  for (int64_t n : {0, 7}) EXPECT_FALSE(svc->PreviewSheet(ctx_, Viewer(), item, version, n)) << n;
  EXPECT_TRUE(VersionOf(*svc, "Short Clip (2002).mp4")["previews"].is_null());
  EXPECT_TRUE(VersionOf(*svc, "Audio Only (2003).mkv")["previews"].is_null());

  // Settled files are not made again.
  r = Run("media.previews", Source(src));
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, R"({"made":0,"failed":0})");

  // A store at its size limit refuses; nothing old is removed by that run.
  fs::create_directories(tmp_.Join("small"));
  std::ofstream(tmp_.Join("small/old.bin")) << std::string(4096, 'x');
  HandlerInputs small = in_;
  small.previews = transcoding::NewPreviewStore(std::make_shared<ffmpeg::Engine>(ffmpeg_),
                                                {.dir = tmp_.Join("small"), .max_total = 4096})
                       .value();
  r = Run("media.previews", Source(src), &small);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(*r, R"({"made":0,"failed":0,"no_room":true})");
  EXPECT_TRUE(fs::exists(tmp_.Join("small/old.bin")));

  // A film gone from the catalogue loses its sheets at the end of the next run.
  Exec("UPDATE media_files SET presence = 'deleted' WHERE rel_path LIKE 'Long Film%'");
  r = Run("media.previews", Source(src));
  ASSERT_TRUE(r);
  EXPECT_TRUE(fs::is_empty(tmp_.Join("previews")));
}

TEST_F(MediaJobsTest, PreviewJobRefusals) {
  auto [lib, src] = Library("offline", "movies", true);
  Exec("UPDATE library_sources SET state = 'unavailable' WHERE id = ?", {src.Bytes()});
  auto code = [](const Result<std::string>& r) {
    const jobs::JobError* e = r ? nullptr : As<jobs::JobError>(r.error());
    return e == nullptr ? std::string("none") : e->code + (e->retryable ? " (retry)" : "");
  };
  EXPECT_EQ(code(Run("media.previews", Source(src))), "source_offline");
  EXPECT_EQ(code(Run("media.previews", Source(id::New()))), "source_gone");
  EXPECT_EQ(code(Run("media.previews", "{\"source_id\":\"lib_x\"}")), "bad_payload");
  EXPECT_EQ(code(Run("media.markers", "{\"library_id\":\"src_x\"}")), "bad_payload");
  EXPECT_EQ(code(Run("media.markers", "[]")), "bad_payload");
  // Without an engine there is neither job.
  HandlerInputs none = in_;
  none.previews = nullptr;
  for (const jobs::HandlerSpec& s : HandlerTable(none)) {
    EXPECT_NE(s.type, "media.previews");
    EXPECT_NE(s.type, "media.markers");
  }
}

// Five episodes of five minutes: each its own music, the same 40 s of noise from 28 s, the
// same 30 s of closing music, and subtitles that open with a 20 s recap.
class MarkersTest : public MediaJobsTest {
 protected:
  void Episode(int n, Duration age = hours(1)) {
    const std::string own = Sprintf("0.4*sin(2*PI*t*(180+37*%d+41*mod(floor(t*5)*(3+2*%d),13+%d)))", n, n, n);
    Make({"-f", "lavfi", "-i", "color=c=black:size=160x90:rate=1:duration=300", "-i", tmp_.Join("recap.srt"),
          "-filter_complex",
          Sprintf("aevalsrc='%s':d=28:s=22050[a];anoisesrc=d=40:seed=4242:c=white:a=0.3:r=22050[b];"
                  "aevalsrc='%s':d=202:s=22050[c];"
                  "aevalsrc='0.4*sin(2*PI*t*(330+60*mod(floor(t*3)*7,11)))':d=30:s=22050[d];"
                  "[a][b][c][d]concat=n=4:v=0:a=1,aformat=sample_rates=22050:channel_layouts=mono[out]",
                  own, own),
          "-map", "0:v", "-map", "[out]", "-map", "1:s", "-c:v", "libx264", "-preset", "ultrafast", "-c:a", "flac",
          "-c:s", "srt", "-t", "300"},
         tmp_.Join(Sprintf("series/Testville/Season 01/Testville S01E%02d.mkv", n)), age);
  }
  void WriteRecap() {
    std::ofstream(tmp_.Join("recap.srt")) << "1\n00:00:01,000 --> 00:00:03,000\nPreviously on Testville\n\n"
                                             "2\n00:00:04,000 --> 00:00:07,000\nYou stole my horse.\n\n"
                                             "3\n00:00:08,000 --> 00:00:11,000\nI borrowed it.\n\n"
                                             "4\n00:00:12,000 --> 00:00:15,000\nThe sheriff knows.\n\n"
                                             "5\n00:00:16,000 --> 00:00:20,500\nThen we leave tonight.\n\n"
                                             "6\n00:00:40,000 --> 00:00:42,000\nMorning, sheriff.\n\n"
                                             "7\n00:02:00,000 --> 00:02:02,000\nWho took the horse?\n";
  }
  std::string Markers(const json& version) {
    std::string out;
    for (const json& m : version["markers"]) out += m["kind"].get<std::string>() + " ";
    return out;
  }
};

TEST_F(MarkersTest, IntroCreditsAndRecapOfASeason) {
  auto [lib, src] = Library("series", "series", false);
  WriteRecap();
  {
    std::vector<std::thread> makers;
    for (int n = 1; n <= 5; ++n) makers.emplace_back([this, n] { Episode(n); });
    for (std::thread& t : makers) t.join();
  }
  Ingest(src);
  EXPECT_EQ(Queued("media.markers"), std::vector<std::string>{"markers:" + lib.String()});
  EXPECT_TRUE(Queued("media.previews").empty());  // previews are off for this library

  Result<std::string> r = Run("media.markers", json{{"library_id", id::Encode("lib", lib)}}.dump());
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(*r, R"({"markers":15})") << lines_.str();
  EXPECT_EQ(changed_.back(), lib);

  auto svc = Catalog();
  for (int n = 1; n <= 5; ++n) {
    json v = VersionOf(*svc, Sprintf("Testville/Season 01/Testville S01E%02d.mkv", n));
    ASSERT_EQ(Markers(v), "recap intro credits ") << n << ": " << v["markers"];
    const json& recap = v["markers"][0];
    const json& intro = v["markers"][1];
    const json& credits = v["markers"][2];
    EXPECT_EQ(recap["start_ms"], 1000) << n;
    EXPECT_EQ(recap["end_ms"], 21000) << n;
    // The shared noise runs from 28 s to 68 s; positions convert with 1.1 s added.
    EXPECT_NEAR(intro["start_ms"].get<double>(), 28000 + 1100, 4000) << n;
    EXPECT_NEAR(intro["end_ms"].get<double>(), 68000, 4000) << n;
    // The closing music from 270 s; chance near-matches of the episodes' own music just
    // before it may start the run a few seconds early (the comparison bridges gaps of 3.5 s).
    EXPECT_GT(credits["start_ms"].get<int64_t>(), 260000) << n;
    EXPECT_LT(credits["start_ms"].get<int64_t>(), 273000) << n;
    EXPECT_EQ(credits["end_ms"], 300000) << n;  // within 20 s of the end: to the end
  }
  EXPECT_EQ(One("SELECT count(*) FROM media_marker_checks"), 5);

  // Nothing changed: no engine run (an engine that only records its calls would show it).
  HandlerInputs recorder = in_;
  fs::create_directories(tmp_.Join("fake"));
  recorder.ffmpeg_path = testing::WriteFakeEngine(tmp_.Join("fake"), {});
  mediaexec::detail::Publish(nullptr);
  r = Run("media.markers", json{{"library_id", id::Encode("lib", lib)}}.dump(), &recorder);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, R"({"markers":0})");
  EXPECT_TRUE(testing::FakeLines(tmp_.Join("fake/calls")).empty());
  ASSERT_TRUE(mediaexec::Configure(QM_BINARY_DIR "/quillmere"));

  // One episode replaced on disk: its whole season is compared again.
  Exec("UPDATE media_marker_checks SET checked_at = 1");
  fs::remove(tmp_.Join("series/Testville/Season 01/Testville S01E03.mkv"));
  Episode(3, minutes(30));
  ASSERT_TRUE(Run("library.scan", Source(src)));
  ASSERT_TRUE(Run("media.analyze", Source(src)));
  r = Run("media.markers", json{{"library_id", id::Encode("lib", lib)}}.dump());
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(*r, R"({"markers":15})");
  EXPECT_EQ(One("SELECT count(*) FROM media_marker_checks WHERE checked_at > 1"), 5);
}

}  // namespace
}  // namespace quillmere::app
