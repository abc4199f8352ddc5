// The media.analyze job of the composition root: a scan of files made with ffmpeg is
// followed by their analysis through the confined ffprobe, and the three tables hold what
// playback, identification and the catalogue read. Fake ffprobe programs play the engine
// failing in the ways that must not mark a library unreadable for good.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "app/jobs.h"
#include "base/format.h"
#include "base/process.h"
#include "base/strings.h"
#include "jobs/queue.h"
#include "library/library.h"
#include "library/sqlstore/sqlstore.h"
#include "mediaanalysis/analyzer.h"
#include "mediaanalysis/ffprobe/ffprobe.h"
#include "mediaanalysis/sqlstore/sqlstore.h"
#include "platform/mediaexec/confine.h"
#include "scanner/scanner.h"
#include "scanner/sqlstore/sqlstore.h"
#include "storage/root.h"
#include "testing/eventually.h"
#include "testing/ffmpeg.h"
#include "testing/migrated_db.h"
#include "testing/tempdir.h"

namespace quillmere::app {
namespace {

namespace fs = std::filesystem;

// Each test gets its own migrated database in a temporary directory, and the queue, the library
// service, the scanner and the analysis store all work on that one database. UseProbe must come
// before Run, because Run builds its handler table from in_, which is empty until then. A test
// then makes a source, puts settled files in it, runs library.scan to record them and
// media.analyze to analyse them, and reads the outcome from the job's summary, the store or the
// tables.
class AnalysisJobTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The database comes first because the queue, both services and the analysis store are built
    // over it.
    db_ = testing::OpenMigrated(ctx_, tmp_.Join("quillmere.db"));
    queue_ = jobs::Queue::New(*db_, {.meter_provider = telemetry::MeterProvider::New()}).value();
    library_ = std::make_shared<library::Service>(library::sqlstore::New(*db_), library::Options{});
    scanner_ = std::make_shared<scanner::Scanner>(scanner::sqlstore::New(*db_), scanner::Options{});
    store_ = mediaanalysis::sqlstore::New(*db_);
  }
  void TearDown() override {
    // TearDown also runs when a test stopped at a failed ASSERT, so nothing set for mediaexec in
    // this process is carried into the next test.
    library_->Close();
    mediaexec::detail::Publish(nullptr);
  }

  // The handler inputs with an analyser over the given ffprobe.
  void UseProbe(const std::string& ffprobe) {
    // Replaces the whole of in_, so what a test changed there before, such as a null analyzer, is
    // undone. The prober is also kept as a member, so that a test can ask for its engine or wrap
    // it in another prober.
    prober_ = mediaanalysis::ffprobe::New(ctx_, ffprobe);
    in_ = HandlerInputs{.queue = queue_,
                        .db = db_.get(),
                        .library = library_,
                        .scanner = scanner_,
                        .media_analysis = true,
                        .analyzer = mediaanalysis::NewAnalyzer(store_, prober_, log_),
                        .analysis = store_};
  }

  // A library of that kind over a new folder, with one source in the given state.
  id::ID Source(std::string folder, std::string kind, std::string state = "online") {
    id::ID lib = id::New(), src = id::New();
    fs::create_directories(tmp_.Join(folder));
    // Both rows are written directly, which lets a test choose a state such as "unavailable"
    // without having to bring it about. The library goes in first since the source row carries its
    // id.
    Exec("INSERT INTO libraries (id, name, kind, created_at, updated_at) VALUES (?, ?, ?, 1, 1)",
         {lib.Bytes(), folder, kind});
    Exec("INSERT INTO library_sources (id, library_id, root_path, state, state_since, created_at) "
         "VALUES (?, ?, ?, ?, 1, 1)",
         {src.Bytes(), lib.Bytes(), tmp_.Join(folder), state});
    return src;
  }
  // The ASSERT returns from this helper only: after a failed statement the test is marked failed
  // but goes on with its next line.
  void Exec(std::string sql, sqlitedb::Args args = {}) {
    Status s = sqlitedb::Exec(ctx_, db_->Writer(), sql, args);
    ASSERT_TRUE(s) << s.error().Message();
  }
  template <class T = int64_t>
  T One(std::string sql, sqlitedb::Args args = {}) {
    // Reads the one column of a single row. The result is unwrapped unchecked, so this is for
    // queries that are expected to succeed.
    return sqlitedb::QueryOne<T>(ctx_, db_->Reader(), sql, args, [](sqlitedb::Rows& r, T& v) { return r.Scan(v); })
        .value();
  }
  // Dates a file an hour back, so that a scan takes it as settled.
  void Settle(const std::string& path) {
    // Files written by hand need this before a scan; Make does it itself. The two entries are the
    // access and the modification time, in whole seconds.
    Time t = Now() - hours(1);
    struct timespec ts[2] = {{UnixSeconds(t), 0}, {UnixSeconds(t), 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), ts, 0), 0);
  }
  // Runs ffmpeg with the arguments; the output file is dated an hour back.
  void Make(const std::vector<std::string>& args, const std::string& out) {
    // As in Exec, a failure leaves only this helper, and the file is then not dated back.
    Status made = testing::MakeMedia(ctx_, ffmpeg_, args, out);
    ASSERT_TRUE(made) << made.error().Message();
    Settle(out);
  }
  // Writes an executable shell script that plays ffprobe. Any call with -version among its
  // arguments is answered before the body is reached, so a body such as "exit 1" fails the probes
  // while the program still reports a version.
  std::string Fake(const std::string& name, const std::string& body) {
    std::string path = tmp_.Join(name);
    // The stream is a temporary, closed at the end of this statement: the script is complete, and
    // no longer open for writing, before anything runs it.
    std::ofstream(path) << "#!/bin/sh\n"
                        << "case \"$*\" in *-version*) echo 'ffprobe version 5.1-fake'; exit 0;; esac\n"
                        << body << "\n";
    ::chmod(path.c_str(), 0755);
    return path;
  }

  // Calls the handler directly on the test's thread with an invented first-attempt lease, so the
  // queue takes no part in running or retrying it. The table is built anew on each call, which is
  // how a change to in_ takes effect at the next Run. Passing ctx replaces the fixture's context,
  // for a job that is to be cancelled.
  Result<std::string> Run(std::string type, const std::string& payload, const Context* ctx = nullptr) {
    std::vector<jobs::HandlerSpec> table = HandlerTable(in_);
    for (const jobs::HandlerSpec& s : table) {
      if (s.type != type) continue;
      jobs::Lease lease{.job_id = id::New(), .type = type, .payload = payload, .attempt = 1};
      return s.handler(ctx ? *ctx : ctx_, lease, [this](double f) { progress_.push_back(f); });
    }
    // An unknown type marks the test as failed and also returns an error, so the caller still has
    // a result to look at.
    ADD_FAILURE() << "no handler for " << type;
    return Fail(Error::New("no handler"));
  }
  static std::string Payload(const id::ID& src) { return nlohmann::json{{"source_id", id::Encode("src", src)}}.dump(); }
  // "code|message" of a failure that retrying cannot mend; "retryable: ..." otherwise.
  static std::string Outcome(const Result<std::string>& r) {
    // A success gives the job's own summary, so one table of cases can expect summaries and
    // failures alike. An error that is not a JobError counts as retryable.
    if (r) return *r;
    const jobs::JobError* e = As<jobs::JobError>(r.error());
    if (e == nullptr || e->retryable) return "retryable: " + r.error().Message();
    return e->code + "|" + e->message;
  }
  std::vector<std::string> Queued(std::string type) {
    // Only jobs still queued are listed, sorted by key and not by the order in which they were
    // asked for.
    auto rows = sqlitedb::QueryMany<std::string>(
                    ctx_, db_->Reader(), "SELECT idempotency_key FROM jobs WHERE type = ? AND state = 'queued' ORDER BY 1",
                    {type}, [](sqlitedb::Rows& r, std::string& v) { return r.Scan(v); })
                    .value();
    return rows;
  }
  mediaanalysis::sqlstore::Stored Stored(const id::ID& src, const std::string& rel) {
    // Finds the file's id by source and relative path, then asks the store for its analysis. If
    // there is none, the test is marked failed and gets an empty record, whose checks then fail in
    // turn.
    sqlitedb::Bytes file = One<sqlitedb::Bytes>("SELECT id FROM media_files WHERE source_id = ? AND rel_path = ?",
                                                {src.Bytes(), rel});
    Result<mediaanalysis::sqlstore::Stored> s = store_->Get(ctx_, id::FromBytes(file).value());
    EXPECT_TRUE(s) << rel;
    return s ? *s : mediaanalysis::sqlstore::Stored{};
  }
  nlohmann::json Tags(const id::ID& src, const std::string& rel) {
    // Tags are read from the media_files row, not from the stored analysis.
    return nlohmann::json::parse(One<std::string>("SELECT tags FROM media_files WHERE source_id = ? AND rel_path = ?",
                                                  {src.Bytes(), rel}));
  }

  // Members are destroyed in reverse order, so the directory, declared first, outlives the
  // database that lies in it, and the database outlives what is built over it.
  testing::TempDir tmp_;
  Context ctx_;
  std::unique_ptr<sqlitedb::DB> db_;
  std::shared_ptr<jobs::Queue> queue_;
  std::shared_ptr<library::Service> library_;
  std::shared_ptr<scanner::Scanner> scanner_;
  std::shared_ptr<mediaanalysis::sqlstore::Store> store_;
  std::shared_ptr<mediaanalysis::ffprobe::Prober> prober_;
  HandlerInputs in_;
  // Must stay ahead of log_, whose sink writes into it.
  std::ostringstream lines_;
  logging::Logger log_ = logging::NewWith(logging::StreamSink(lines_), "json", nullptr, nullptr);
  // Grows over all the runs of a test and is not cleared between them.
  std::vector<double> progress_;
  // Empty when ffmpeg is not installed, which the test on real files takes as a reason to skip.
  std::string ffmpeg_ = LookPath("ffmpeg");
};

TEST_F(AnalysisJobTest, AScanIsFollowedByTheAnalysisOfRealFiles) {
  std::string ffprobe = LookPath("ffprobe");
  if (ffmpeg_.empty() || ffprobe.empty()) GTEST_SKIP() << "ffmpeg and ffprobe are not installed";
  // Engines run confined, as serve runs them: the file reaches ffprobe as descriptor 3.
  setenv("TMPDIR", tmp_.path().c_str(), 1);
  ASSERT_TRUE(mediaexec::Configure(QM_BINARY_DIR "/quillmere"));
  UseProbe(ffprobe);
  // Stops here if the real program did not give its version, before any media is made.
  ASSERT_TRUE(prober_->Engine().starts_with("ffprobe ")) << prober_->Engine();

  id::ID films = Source("films", "movies"), music = Source("music", "music");
  // The arguments common to both HEVC films: two frames are enough, since only stream properties
  // are checked.
  std::vector<std::string> video = {"-f", "lavfi", "-i", "testsrc2=size=640x360:rate=25", "-frames:v", "2",
                                    "-c:v", "libx265", "-preset", "ultrafast"};
  // Takes the first list by value, so the shared arguments stay unchanged from one film to the
  // next.
  auto with = [](std::vector<std::string> a, std::vector<std::string> more) {
    a.insert(a.end(), more.begin(), more.end());
    return a;
  };
  // The luminance in master-display is in units of 0.0001 nits: 10000000 / 10000 = 1000, the peak
  // expected below. max-cll gives 1000 as well, so the two sources agree. wpp=1 is what the wpp
  // check relies on.
  Make(with(video, {"-pix_fmt", "yuv420p10le", "-x265-params",
                    "log-level=none:wpp=1:hdr10=1:colorprim=bt2020:transfer=smpte2084:colormatrix=bt2020nc:"
                    "master-display=G(13250,34500)B(7500,3000)R(34000,16000)WP(15635,16450)L(10000000,1):"
                    "max-cll=1000,400"}),
       tmp_.Join("films/hdr10.mkv"));
  // The counterpart of the first film: no wavefront processing, no HDR data and another container,
  // so that each property is seen in both states.
  Make(with(video, {"-x265-params", "log-level=none:wpp=0"}), tmp_.Join("films/nowpp.mp4"));
  // With a time base of 1/1000 the marks are milliseconds: the chapters run from 0 to 400 and from
  // 400 to 800. The file lies outside the films folder, so the scan does not meet it.
  std::ofstream(tmp_.Join("meta.txt")) << ";FFMETADATA1\n[CHAPTER]\nTIMEBASE=1/1000\nSTART=0\nEND=400\ntitle=Début\n"
                                          "[CHAPTER]\nTIMEBASE=1/1000\nSTART=400\nEND=800\ntitle=Fin\n";
  // The chapters are taken from input 1, the metadata file, and the film lasts 0.8 s so that it
  // ends with the second chapter.
  Make({"-f", "lavfi", "-i", "testsrc2=size=64x64:rate=10", "-i", tmp_.Join("meta.txt"), "-map", "0:v",
        "-map_chapters", "1", "-t", "0.8", "-c:v", "mpeg4"},
       tmp_.Join("films/chapters.mkv"));
  std::ofstream(tmp_.Join("films/text.mkv")) << "not a film, only text\n";
  Settle(tmp_.Join("films/text.mkv"));

  // Made outside the music folder, so that it is only the cover inside song.mp3 and not a file of
  // the source.
  Make({"-f", "lavfi", "-i", "color=c=red:size=32x32", "-frames:v", "1", "-c:v", "png"}, tmp_.Join("cover.png"));
  // The picture is mapped as a video stream marked attached_pic, and is expected back as an
  // attachment. The encoder tag is given to show that it is not among the tags kept.
  Make({"-f", "lavfi", "-i", "sine=d=0.3", "-i", tmp_.Join("cover.png"), "-map", "0:a", "-map", "1:v", "-c:a",
        "libmp3lame", "-c:v", "png", "-disposition:v", "attached_pic", "-id3v2_version", "3", "-metadata",
        "title=Chanson", "-metadata", "artist=Quelqu'un", "-metadata", "album_artist=Groupe", "-metadata",
        "track=3/12", "-metadata", "encoder=ignored"},
       tmp_.Join("music/song.mp3"));
  // Has no title or artist, only a comment, from which the identifier alone is expected as the
  // "youtube" tag.
  Make({"-f", "lavfi", "-i", "sine=d=0.3", "-c:a", "libmp3lame", "-metadata", "comment=YouTube dQw4w9WgXcQ"},
       tmp_.Join("music/saved.mp3"));
  // The bytes e9 and e8 are é and è in Latin-1 and are not valid UTF-8 here. Each escape ends
  // after two digits because the next character, a space or an m, is not a hexadecimal digit.
  Make({"-f", "lavfi", "-i", "sine=d=0.3", "-c:a", "pcm_s16le", "-metadata", "title=Caf\xe9 cr\xe8me"},
       tmp_.Join("music/latin1.avi"));

  // The scans ask for the analyses.
  for (const id::ID& src : {films, music}) {
    Result<std::string> scanned =
        Run("library.scan", nlohmann::json{{"source_id", id::Encode("src", src)}, {"full", true}}.dump());
    ASSERT_TRUE(scanned) << scanned.error().Message();
  }
  // The keys come back sorted, so this also expects the id made first, that of films, to sort
  // before that of music.
  EXPECT_EQ(Queued("media.analyze"),
            (std::vector<std::string>{"analyze:" + films.String(), "analyze:" + music.String()}));
  // With these gone, any catalog.identify job found later was asked for by an analysis.
  Exec("DELETE FROM jobs WHERE type = 'catalog.identify'");  // the scans' own requests

  Result<std::string> r = Run("media.analyze", Payload(films));
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(*r, R"({"analysed":3,"unreadable":1,"changed":0})");
  // One report for each file: three analysed and one unreadable make four, and the last one stands
  // at 1.0.
  ASSERT_EQ(progress_.size(), 4u);
  EXPECT_DOUBLE_EQ(progress_.back(), 1.0);
  EXPECT_TRUE(Queued("catalog.identify").empty());  // films are identified from their names

  mediaanalysis::sqlstore::Stored hdr = Stored(films, "hdr10.mkv");
  EXPECT_EQ(hdr.status, "ok");
  EXPECT_EQ(hdr.analysis.container, "matroska");
  EXPECT_TRUE(hdr.analysis.engine.starts_with("ffprobe ")) << hdr.analysis.engine;
  ASSERT_EQ(hdr.analysis.streams.size(), 1u);
  const mediaanalysis::Stream& v = hdr.analysis.streams[0];
  EXPECT_EQ(v.codec, "hevc");
  EXPECT_EQ(v.bit_depth, 10);
  EXPECT_EQ(v.hdr, "hdr10");
  EXPECT_EQ(v.color_primaries, "bt2020");
  EXPECT_DOUBLE_EQ(v.hdr_peak_nits, 1000);
  EXPECT_TRUE(v.wpp);
  mediaanalysis::sqlstore::Stored plain = Stored(films, "nowpp.mp4");
  EXPECT_EQ(plain.analysis.container, "mp4");
  EXPECT_FALSE(plain.analysis.streams.at(0).wpp);
  EXPECT_EQ(plain.analysis.streams.at(0).hdr, "none");
  mediaanalysis::sqlstore::Stored chaptered = Stored(films, "chapters.mkv");
  ASSERT_EQ(chaptered.analysis.chapters.size(), 2u);
  EXPECT_EQ(chaptered.analysis.chapters[0].title, "Début");
  EXPECT_EQ(chaptered.analysis.chapters[1].start, milliseconds(400));
  EXPECT_EQ(chaptered.analysis.chapters[1].end, milliseconds(800));
  EXPECT_EQ(Tags(films, "chapters.mkv"), nlohmann::json::object());  // video keeps no tags

  // A text file named .mkv: unreadable with ffprobe's first error line, logged, and not
  // offered again until its content changes.
  mediaanalysis::sqlstore::Stored text = Stored(films, "text.mkv");
  EXPECT_EQ(text.status, "unreadable");
  EXPECT_TRUE(text.error.starts_with("mediaanalysis: the file could not be read as media: ")) << text.error;
  // The prefix alone would pass the check above; the extra length shows that a reason follows it.
  EXPECT_GT(text.error.size(), std::string("mediaanalysis: the file could not be read as media: ").size());
  EXPECT_EQ(text.error.find('\n'), std::string::npos);
  EXPECT_NE(lines_.str().find(R"("msg":"media file unreadable")"), std::string::npos) << lines_.str();
  // An unreadable file counts as dealt with, not as waiting, so the second run below finds nothing
  // to do and reports zeros.
  EXPECT_EQ(store_->Pending(ctx_, films).value(), 0);
  EXPECT_EQ(Run("media.analyze", Payload(films)).value(), R"({"analysed":0,"unreadable":0,"changed":0})");

  r = Run("media.analyze", Payload(music));
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(*r, R"({"analysed":3,"unreadable":0,"changed":0})");
  // Music is identified from what the analysis read.
  EXPECT_EQ(Queued("catalog.identify"), std::vector<std::string>{"identify:" + music.String()});
  mediaanalysis::sqlstore::Stored song = Stored(music, "song.mp3");
  ASSERT_EQ(song.analysis.streams.size(), 2u);
  EXPECT_EQ(song.analysis.streams[0].kind, "audio");
  EXPECT_EQ(song.analysis.streams[1].kind, "attachment");
  EXPECT_EQ(Tags(music, "song.mp3"), (nlohmann::json{{"title", "Chanson"},
                                                     {"artist", "Quelqu'un"},
                                                     {"album_artist", "Groupe"},
                                                     {"track", "3/12"}}));
  EXPECT_EQ(Tags(music, "saved.mp3")["youtube"], "dQw4w9WgXcQ");
  // A missing title becomes an empty string and fails the first check. How the two Latin-1 bytes
  // are rendered is left open: the text need only begin with "Caf" and be valid UTF-8.
  std::string title = Tags(music, "latin1.avi").value("title", "");
  EXPECT_TRUE(title.starts_with("Caf")) << title;
  EXPECT_TRUE(strings::ValidUTF8(title));
  EXPECT_EQ(Stored(music, "latin1.avi").status, "ok");
  // The variable belongs to the whole process, while the directory it names goes away with this
  // test.
  unsetenv("TMPDIR");
}

TEST_F(AnalysisJobTest, RefusalsThatRetryingCannotMend) {
  // This engine would succeed, so the first four refusals come from the job itself and not from a
  // failed probe.
  UseProbe(Fake("ffprobe", "echo '{\"streams\": [{\"codec_type\": \"audio\"}]}'"));
  id::ID offline = Source("away", "movies", "unavailable");
  EXPECT_EQ(Outcome(Run("media.analyze", "{")), "bad_payload|payload: not a JSON object");
  // An id with the prefix of a library where that of a source is needed is a fault of the payload,
  // not a missing source.
  EXPECT_TRUE(Outcome(Run("media.analyze", R"({"source_id": "lib_0000000000000000000000000"})"))
                  .starts_with("bad_payload|"));
  // A well-formed id that is in no table: the payload is accepted and the source is then not
  // found.
  EXPECT_TRUE(Outcome(Run("media.analyze", Payload(id::New()))).starts_with("source_gone|"));
  EXPECT_EQ(Outcome(Run("media.analyze", Payload(offline))),
            "source_offline|the source is offline: analysed after the next scan");

  // ffprobe gone: no retry can help.
  id::ID films = Source("films", "movies");
  std::ofstream(tmp_.Join("films/a.mkv")) << "x";
  Settle(tmp_.Join("films/a.mkv"));
  ASSERT_TRUE(Run("library.scan", Payload(films)));
  // An empty path gives a prober without a program. Only the analyser is exchanged; the store, and
  // the file the scan recorded in it, stay the same.
  in_.analyzer = mediaanalysis::NewAnalyzer(store_, mediaanalysis::ffprobe::New(ctx_, ""), log_);
  EXPECT_EQ(Outcome(Run("media.analyze", Payload(films))), "engine_missing|mediaanalysis: ffprobe is not available");
  // The refusal leaves the file unmarked, so it can still be analysed once there is an engine.
  EXPECT_EQ(store_->Pending(ctx_, films).value(), 1);

  // Without an analyser there is no such job, and a scan asks for none.
  in_.analyzer = nullptr;
  in_.media_analysis = false;
  for (const jobs::HandlerSpec& s : HandlerTable(in_)) EXPECT_NE(s.type, "media.analyze");
  // Rebuilds in_ with analysis switched on again, which brings the job back into the table. No
  // file is probed from here on.
  UseProbe(Fake("ffprobe", "exit 1"));
  // Without this flag the loop would pass silently if the table had no media.analyze entry.
  bool found = false;
  for (const jobs::HandlerSpec& s : HandlerTable(in_)) {
    if (s.type != "media.analyze") continue;
    found = true;
    EXPECT_EQ(s.timeout, hours(12));
    EXPECT_TRUE(s.local_only);
  }
  EXPECT_TRUE(found);
}

// Separates failures of the engine, which are retryable and leave both files waiting, from results
// about the files, which are stored so that none is left waiting.
TEST_F(AnalysisJobTest, AnEngineThatCannotRunLeavesTheFilesWaiting) {
  id::ID films = Source("films", "movies");
  for (std::string name : {"a.mkv", "b.mkv"}) {
    std::ofstream(tmp_.Join("films/" + name)) << name;
    Settle(tmp_.Join("films/" + name));
  }
  // The exit status alone does not decide. Status 1 with "media service: ..." on the error output
  // is a failure of the engine and leaves 2 files waiting, while status 1 with "fd:: Invalid data"
  // is a verdict on each file and leaves 0.
  struct Case {
    std::string name, body, want;
    int64_t pending;  // files still waiting after the job
  } cases[] = {
      {"the sandbox cannot be entered", "exit 78", "retryable: mediaanalysis: the engine could not be run: exit status 78", 2},
      {"the media service cannot be used", "echo 'media service: dial unix: refused' >&2; exit 125",
       "retryable: mediaanalysis: the engine could not be run: media service: dial unix: refused", 2},
      {"the media service is busy", "echo 'media service: too many runs at once' >&2; exit 1",
       "retryable: mediaanalysis: the engine could not be run: media service: too many runs at once", 2},
      // Results about the files: one file that crashes the engine cannot hold up its source.
      {"the engine dies by a signal", "kill -KILL $$", R"({"analysed":0,"unreadable":2,"changed":0})", 0},
      {"ffprobe refuses the files", "echo 'fd:: Invalid data' >&2; exit 1",
       R"({"analysed":0,"unreadable":2,"changed":0})", 0},
      {"garbage on its output", "echo garbage", R"({"analysed":0,"unreadable":2,"changed":0})", 0},
  };
  for (const Case& c : cases) {
    // Puts both files back to waiting; after a case that ends with 0 pending, the next one would
    // otherwise have nothing to analyse.
    Exec("DELETE FROM media_analyses");
    Exec("UPDATE media_files SET analysis_version = 0");
    // The difference of the addresses is the index of the case, so the scripts are named ffprobe-0
    // to ffprobe-5 and none overwrites another.
    UseProbe(Fake("ffprobe-" + std::to_string(&c - cases), c.body));
    ASSERT_TRUE(Run("library.scan", Payload(films))) << c.name;
    EXPECT_EQ(Outcome(Run("media.analyze", Payload(films))), c.want) << c.name;
    EXPECT_EQ(store_->Pending(ctx_, films).value(), c.pending) << c.name;
  }
  // A launcher that is not there at all: the attempt failed, nothing is stored.
  Exec("UPDATE media_files SET analysis_version = 0");
  // The program exists while the prober is made and is removed only afterwards. The failure thus
  // falls on starting it and is retryable, unlike the empty path of the test before, which gives
  // engine_missing.
  std::string gone = Fake("gone", "exit 0");
  UseProbe(gone);
  fs::remove(gone);
  EXPECT_TRUE(Outcome(Run("media.analyze", Payload(films))).starts_with("retryable: mediaanalysis: the engine could not be run: ffprobe: "));
  EXPECT_EQ(store_->Pending(ctx_, films).value(), 2);
}

TEST_F(AnalysisJobTest, ChangedDuringItsProbeOrCancelled) {
  id::ID films = Source("films", "movies");
  std::ofstream(tmp_.Join("films/a.mkv")) << "a";
  Settle(tmp_.Join("films/a.mkv"));
  UseProbe(Fake("ffprobe", "echo '{\"streams\": [{\"codec_type\": \"audio\"}]}'"));
  ASSERT_TRUE(Run("library.scan", Payload(films)));

  // The scanner records a new size while the file is probed: counted as changed, kept waiting.
  class Racing final : public mediaanalysis::Prober {
   public:
    // Calls race before handing the probe on, so the row changes after the analyser has taken up
    // the file and before it can store the result.
    Racing(std::shared_ptr<mediaanalysis::Prober> p, std::function<void()> race) : p_(std::move(p)), race_(race) {}
    quillmere::Result<mediaanalysis::Analysis> Probe(const Context& ctx, const storage::Root& root,
                                                     std::string_view rel) override {
      race_();
      return p_->Probe(ctx, root, rel);
    }

   private:
    std::shared_ptr<mediaanalysis::Prober> p_;
    std::function<void()> race_;
  };
  in_.analyzer = mediaanalysis::NewAnalyzer(
      store_, std::make_shared<Racing>(prober_, [&] { Exec("UPDATE media_files SET size_bytes = size_bytes + 1"); }),
      log_);
  // The probe itself succeeds, yet the file is not counted as analysed, since what was read may
  // not belong to the size now recorded.
  EXPECT_EQ(Run("media.analyze", Payload(films)).value(), R"({"analysed":0,"unreadable":0,"changed":1})");
  EXPECT_EQ(store_->Pending(ctx_, films).value(), 1);

  // A job cancelled while ffprobe runs: the cancellation, and the file in hand still waits.
  std::string started = tmp_.Join("started");
  // The touched file tells the other thread that the probe has begun; the long sleep keeps it
  // running until the cancellation.
  UseProbe(Fake("slow", "/usr/bin/touch " + started + "; /bin/sleep 600"));
  auto [ctx, cancel] = WithCancel(ctx_);
  // Run blocks the test's thread, so the cancellation has to come from another one, and only once
  // the script has started.
  std::thread canceller([&, cancel = cancel] {
    testing::Eventually([&] { return fs::exists(started); });
    cancel();
  });
  Result<std::string> r = Run("media.analyze", Payload(films), &ctx);
  // Joined before the ASSERT, which would leave the test at once: destroying a thread that is
  // still joinable ends the whole process.
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), kCanceled)) << r.error().Message();
  // Asked with the fixture's own context, which was not cancelled.
  EXPECT_EQ(store_->Pending(ctx_, films).value(), 1);
}

}  // namespace
}  // namespace quillmere::app
