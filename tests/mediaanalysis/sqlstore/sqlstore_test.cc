// The media-analysis store over a migrated database: which files wait, the guarded save of
// one result, and reading it back.
#include <gtest/gtest.h>

#include "base/format.h"
#include "base/strings.h"
#include "mediaanalysis/sqlstore/sqlstore.h"
#include "testing/migrated_db.h"
#include "testing/tempdir.h"

namespace quillmere::mediaanalysis::sqlstore {
namespace {

// Each test gets a newly migrated database in a temporary directory, holding two online sources
// with a library each. File rows go in by plain SQL, so a test fixes presence, first-seen time and
// analysis version itself. A file is then picked and its result handed to Save, and the outcome is
// read back through Get, ToAnalyse and Pending or straight from the columns. Save writes only if
// the picked size and time still match the row and the file is present or arriving. A stored
// result takes the file off the waiting list, and tests put analysis_version back to 0 to make it
// wait again.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = testing::OpenMigrated(ctx_, tmp_.Join("quillmere.db"));
    store_ = New(*db_);
    // Both ids are set by the member initialisers, so they exist before this runs. The library row
    // goes in first because the source row carries its id.
    for (const id::ID& s : {source_, other_}) {
      id::ID lib = id::New();
      Exec("INSERT INTO libraries (id, name, kind, created_at, updated_at) VALUES (?, ?, 'movies', 1, 1)",
           {lib.Bytes(), s.String()});
      Exec("INSERT INTO library_sources (id, library_id, root_path, state, state_since, created_at) "
           "VALUES (?, ?, ?, 'online', 1, 1)",
           {s.Bytes(), lib.Bytes(), "/media/" + s.String()});
    }
  }

  void Exec(std::string sql, sqlitedb::Args args = {}) {
    Status s = sqlitedb::Exec(ctx_, db_->Writer(), sql, args);
    // A failed assertion returns from this helper only, so the calling test is marked failed but
    // carries on with its next line.
    ASSERT_TRUE(s) << sql << ": " << s.error().Message();
  }
  template <class T>
  T One(std::string sql, sqlitedb::Args args) {
    // The callback scans one value per row, so the query must select exactly one column.
    return sqlitedb::QueryOne<T>(ctx_, db_->Reader(), sql, args, [](sqlitedb::Rows& r, T& v) { return r.Scan(v); })
        .value();
  }
  // A file row; first seen at the given millisecond.
  id::ID File(std::string rel, std::string presence = "present", int64_t first_seen = 1, int64_t version = 0,
              const id::ID* source = nullptr, std::optional<id::ID> fixed = std::nullopt) {
    // A fixed id is for tests that depend on id order; otherwise the id is new. The size 100 and
    // time 7 below are repeated in Picked, and the two must change together, or Save would take
    // every pick for an outdated one.
    id::ID f = fixed.value_or(id::New());
    Exec("INSERT INTO media_files (id, source_id, rel_path, size_bytes, mtime, presence, presence_since, "
         "first_seen_at, last_seen_at, analysis_version, created_at, updated_at) "
         "VALUES (?, ?, ?, 100, 7, ?, 1, ?, 1, ?, 1, 1)",
         {f.Bytes(), (source ? *source : source_).Bytes(), rel, presence, first_seen, version});
    return f;
  }
  // Adds the arrival row that lets a settling or missing file be analysed before it counts as
  // present. The file row must already have its id.
  void Arriving(const id::ID& f) {
    Exec("INSERT INTO media_arrivals (file_id, download_id, name, bytes_total, updated_at) VALUES (?, ?, 'x', 10, 1)",
         {f.Bytes(), id::New().Bytes()});
  }
  // Matches what File inserts, so Save sees an unchanged file unless the test alters the pick or
  // the row.
  Pending Picked(const id::ID& f, std::string rel) { return {.file_id = f, .rel_path = rel, .size = 100, .mtime = 7}; }
  // Asks for source_ only, so files of other_ must not appear. The order is the store's own and is
  // part of what tests compare.
  std::vector<std::string> Waiting(int64_t limit = 50) {
    std::vector<std::string> out;
    std::vector<Pending> batch = store_->ToAnalyse(ctx_, source_, kParserVersion, limit).value();
    for (const Pending& p : batch) out.push_back(p.rel_path);
    return out;
  }
  // Stream 0 is the video and the rest are audio, with only stream 1 the default. Three streams
  // therefore show flags both set and unset. The fractional peak of 1000.5 and the 480 ms past a
  // whole second would expose rounding on the way through the database.
  static Analysis Film(int streams) {
    Analysis a{.container = "matroska", .duration = milliseconds(5412480), .bit_rate = 8000000, .engine = "ffprobe 5.1"};
    for (int i = 0; i < streams; ++i) {
      a.streams.push_back(Stream{.index = i, .kind = i == 0 ? "video" : "audio", .codec = "hevc",
                                 .hdr = i == 0 ? "hdr10" : "", .hdr_peak_nits = i == 0 ? 1000.5 : 0,
                                 .interlaced = i == 0, .wpp = i == 0, .language = "fre", .is_default = i == 1,
                                 .forced = true, .subtitle_format = ""});
    }
    a.chapters = {{.start = Duration{}, .end = milliseconds(60000), .title = "Un"},
                  {.start = milliseconds(60000), .end = milliseconds(120000), .title = "Deux"}};
    return a;
  }

  Context ctx_;
  // Members are destroyed in reverse order, so the store and the database go before the directory
  // that holds the database file.
  testing::TempDir tmp_;
  std::unique_ptr<sqlitedb::DB> db_;
  std::shared_ptr<Store> store_;
  id::ID source_ = id::New(), other_ = id::New();
};

TEST_F(StoreTest, WhichFilesWait) {
  File("b-present.mkv", "present", 5);
  File("a-later.mkv", "present", 9);
  File("settling.mkv", "settling", 1);
  Arriving(File("arriving.mkv", "settling", 2));
  File("missing.mkv", "missing", 1);
  File("deleted.mkv", "deleted", 1);
  Arriving(File("arriving-missing.mkv", "missing", 3));
  // Version 6 is already current and does not wait, while version 5 in the next row does.
  File("done.mkv", "present", 1, 6);
  File("old-parser.mkv", "present", 4, 5);
  File("elsewhere.mkv", "present", 1, 0, &other_);
  // Two files first seen at the same millisecond come in id order.
  id::ID low = id::FromBytes(std::string(16, '\x01')).value(), high = id::FromBytes(std::string(16, '\x02')).value();
  // The higher id is inserted first, so insertion order cannot produce the expected result by
  // accident.
  File("same-high.mkv", "present", 7, 0, nullptr, high);
  File("same-low.mkv", "present", 7, 0, nullptr, low);

  std::vector<std::string> want = {"arriving.mkv", "arriving-missing.mkv", "old-parser.mkv", "b-present.mkv",
                                   "same-low.mkv", "same-high.mkv",        "a-later.mkv"};
  EXPECT_EQ(Waiting(), want);
  // Seven files wait, with first-seen times 2, 3, 4, 5, 7, 7 and 9. The count must agree with the
  // unlimited list.
  EXPECT_EQ(store_->Pending(ctx_, source_).value(), 7);
  EXPECT_EQ(Waiting(3), std::vector<std::string>(want.begin(), want.begin() + 3));
}

TEST_F(StoreTest, ALimitedBatchIsTheFirstSeen) {
  // First-seen times fall as i grows: f119 has 881 and f000 has 1000. The first 50 thus run from
  // f119 down to f070, against both name and insertion order.
  for (int i = 0; i < 120; ++i) File(Sprintf("f%03d.mkv", i), "present", 1000 - i);
  std::vector<std::string> got = Waiting(50);
  ASSERT_EQ(got.size(), 50u);
  EXPECT_EQ(got.front(), "f119.mkv");
  EXPECT_EQ(got.back(), "f070.mkv");
  // The count is not capped by the batch limit.
  EXPECT_EQ(store_->Pending(ctx_, source_).value(), 120);
}

TEST_F(StoreTest, SavesAndReadsBackWhole) {
  id::ID f = File("film.mkv");
  Analysis a = Film(3);
  ASSERT_TRUE(store_->Save(ctx_, {.file = Picked(f, "film.mkv"), .analysis = a, .at = FromUnixMilli(5000)}).value());
  EXPECT_TRUE(Waiting().empty());
  EXPECT_EQ(One<int64_t>("SELECT analysis_version FROM media_files WHERE id = ?", {f.Bytes()}), 6);
  EXPECT_EQ(One<int64_t>("SELECT updated_at FROM media_files WHERE id = ?", {f.Bytes()}), 5000);
  EXPECT_EQ(One<std::string>("SELECT tags FROM media_files WHERE id = ?", {f.Bytes()}), "{}");

  Stored s = store_->Get(ctx_, f).value();
  EXPECT_EQ(s.status, "ok");
  EXPECT_EQ(s.error, "");
  EXPECT_EQ(s.analyzed_at, FromUnixMilli(5000));
  EXPECT_EQ(s.analysis.container, "matroska");
  EXPECT_EQ(s.analysis.duration, milliseconds(5412480));
  EXPECT_EQ(s.analysis.bit_rate, 8000000);
  EXPECT_EQ(s.analysis.engine, "ffprobe 5.1");
  // Film sets no parser version, yet the stored result reports one.
  EXPECT_EQ(s.analysis.parser_version, 6);
  ASSERT_EQ(s.analysis.streams.size(), 3u);
  const Stream& v = s.analysis.streams[0];
  EXPECT_EQ(v.hdr, "hdr10");
  EXPECT_DOUBLE_EQ(v.hdr_peak_nits, 1000.5);
  EXPECT_TRUE(v.interlaced);
  EXPECT_TRUE(v.wpp);
  EXPECT_TRUE(v.forced);
  EXPECT_FALSE(v.is_default);
  EXPECT_TRUE(s.analysis.streams[1].is_default);
  EXPECT_EQ(s.analysis.streams[2].language, "fre");
  ASSERT_EQ(s.analysis.chapters.size(), 2u);
  EXPECT_EQ(s.analysis.chapters[1].start, milliseconds(60000));
  EXPECT_EQ(s.analysis.chapters[1].title, "Deux");

  // A second analysis replaces streams, chapters and tags whole.
  Exec("UPDATE media_files SET analysis_version = 0 WHERE id = ?", {f.Bytes()});
  // One stream and no chapters, so a leftover from the three-stream film would show in the counts.
  Analysis song{.container = "mp3", .streams = {Stream{.index = 0, .kind = "audio"}},
                .tags = {{"title", "Chanson"}, {"youtube", "dQw4w9WgXcQ"}}};
  ASSERT_TRUE(store_->Save(ctx_, {.file = Picked(f, "film.mkv"), .analysis = song, .at = FromUnixMilli(6000)}).value());
  s = store_->Get(ctx_, f).value();
  EXPECT_EQ(s.analysis.streams.size(), 1u);
  EXPECT_TRUE(s.analysis.chapters.empty());
  EXPECT_EQ(One<std::string>("SELECT tags FROM media_files WHERE id = ?", {f.Bytes()}),
            R"({"title":"Chanson","youtube":"dQw4w9WgXcQ"})");
  // And a video analysis clears tags an earlier one wrote.
  Exec("UPDATE media_files SET analysis_version = 0 WHERE id = ?", {f.Bytes()});
  // An empty analysis has nothing to overwrite old rows with, so the zero counts below prove that
  // they are deleted.
  ASSERT_TRUE(store_->Save(ctx_, {.file = Picked(f, "film.mkv"), .analysis = Analysis{}, .at = FromUnixMilli(7000)}).value());
  EXPECT_EQ(One<std::string>("SELECT tags FROM media_files WHERE id = ?", {f.Bytes()}), "{}");
  EXPECT_EQ(One<int64_t>("SELECT count(*) FROM media_streams WHERE file_id = ?", {f.Bytes()}), 0);
  EXPECT_EQ(One<int64_t>("SELECT count(*) FROM media_chapters WHERE file_id = ?", {f.Bytes()}), 0);

  // An unknown file is an error, not an empty result.
  EXPECT_TRUE(Is(store_->Get(ctx_, id::New()).error(), sqlitedb::kErrNoRows));
}

TEST_F(StoreTest, AFileThatChangedKeepsItsOldAnalysis) {
  id::ID f = File("film.mkv");
  ASSERT_TRUE(store_->Save(ctx_, {.file = Picked(f, "film.mkv"), .analysis = Film(2), .at = Now()}).value());
  Exec("UPDATE media_files SET analysis_version = 0, size_bytes = 200 WHERE id = ?", {f.Bytes()});

  Pending stale = Picked(f, "film.mkv");  // picked with the old size
  // A refused save is a false value, not an error: the pick says 100 bytes and the row now says
  // 200.
  EXPECT_FALSE(store_->Save(ctx_, {.file = stale, .analysis = Film(1), .at = Now()}).value());
  // The size now matches the row, so the time alone, 8 against 7, causes the next refusal.
  stale.size = 200;
  stale.mtime = 8;  // the time differs too
  EXPECT_FALSE(store_->Save(ctx_, {.file = stale, .analysis = Film(1), .at = Now()}).value());
  EXPECT_EQ(store_->Get(ctx_, f).value().analysis.streams.size(), 2u);
  // The refusal leaves the version at 0, so the file is offered again.
  EXPECT_EQ(Waiting(), std::vector<std::string>{"film.mkv"});

  // A file that went missing without an arrival row is not stored either; one arriving by
  // download is.
  id::ID gone = File("gone.mkv", "missing");
  // Size and time match here, so presence is the only ground for refusal.
  EXPECT_FALSE(store_->Save(ctx_, {.file = Picked(gone, "gone.mkv"), .analysis = Film(1), .at = Now()}).value());
  EXPECT_TRUE(Is(store_->Get(ctx_, gone).error(), sqlitedb::kErrNoRows));
  id::ID arriving = File("arriving.mkv", "settling");
  Arriving(arriving);
  EXPECT_TRUE(store_->Save(ctx_, {.file = Picked(arriving, "arriving.mkv"), .analysis = Film(1), .at = Now()}).value());
}

TEST_F(StoreTest, Unreadable) {
  id::ID f = File("text.mkv");
  // Old tags are planted to show that an unreadable result clears them too.
  Exec("UPDATE media_files SET tags = '{\"title\":\"old\"}' WHERE id = ?", {f.Bytes()});
  // 499 bytes then a two-byte character: the cut drops the character.
  std::string reason = "mediaanalysis: the file could not be read as media: " + std::string(447, 'x') + "é" +
                       std::string(1500, 'y');
  // The prefix is 52 bytes and the x's 447, so the character takes bytes 499 and 500. Cutting at
  // 500 bytes flat would keep half of it and leave invalid UTF-8.
  ASSERT_EQ(reason.find("é"), 499u);
  // An unreadable file is still a stored result: Save returns true and the version moves to 6.
  ASSERT_TRUE(store_->Save(ctx_, {.file = Picked(f, "text.mkv"), .unreadable = reason, .at = Now()}).value());
  Stored s = store_->Get(ctx_, f).value();
  EXPECT_EQ(s.status, "unreadable");
  EXPECT_EQ(s.error, reason.substr(0, 499));
  EXPECT_TRUE(s.analysis.streams.empty());
  EXPECT_EQ(s.analysis.parser_version, 6);
  EXPECT_EQ(One<std::string>("SELECT tags FROM media_files WHERE id = ?", {f.Bytes()}), "{}");
  EXPECT_TRUE(Waiting().empty());  // not offered again until it changes
}

TEST_F(StoreTest, AFailedInsertKeepsNothingOfTheNewResult) {
  id::ID f = File("film.mkv");
  ASSERT_TRUE(store_->Save(ctx_, {.file = Picked(f, "film.mkv"), .analysis = Film(2), .at = Now()}).value());
  Exec("UPDATE media_files SET analysis_version = 0 WHERE id = ?", {f.Bytes()});
  Analysis bad = Film(3);
  // The fault is in the last stream, so streams 0 and 1 are acceptable and the failure must leave
  // no trace of them.
  bad.streams[2].kind = "bogus";  // refused by the table
  quillmere::Result<bool> r = store_->Save(ctx_, {.file = Picked(f, "film.mkv"), .analysis = bad, .at = Now()});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with("analysis store: film.mkv: stream 2: ")) << r.error().Message();
  // The old two streams survive, so replacing them and inserting the new ones must succeed or fail
  // as one.
  EXPECT_EQ(store_->Get(ctx_, f).value().analysis.streams.size(), 2u);
  EXPECT_EQ(Waiting(), std::vector<std::string>{"film.mkv"});
}

}  // namespace
}  // namespace quillmere::mediaanalysis::sqlstore
