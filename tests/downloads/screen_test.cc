// The downloads screen: golden pages in French and English with a fixed clock and time zone
// (QM_UPDATE_GOLDEN=1 rewrites them), the rules of scope, history and buttons, the actions
// and their forms, and the size and remaining-time texts.
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "downloads/fetch_fixture.h"
#include "downloads/screen.h"

namespace quillmere::downloads {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;

// An id whose bytes the test chooses, so that pages are the same at every run.
id::ID Fixed(uint8_t n) {
  // Two ids differ in the last byte alone, so the same n gives the same id. Rows of one test must
  // therefore use different numbers.
  std::vector<uint8_t> b(16, 0);
  b[0] = 0x01;
  b[15] = n;
  return id::FromBytes(b).value();
}

// Renders the queue page over real rows. Row writes a download to the store, Page and Act go
// through the surface as the app would and parse the JSON that comes back, and Golden compares a
// page with a file. The clock, the time zone, the ids and the library name are all fixed, as a
// change in one of them would change the golden text.
class ScreenTest : public FetchFixture {
 protected:
  void SetUp() override {
    // Copied into a string at once, because the pointer from getenv may no longer hold after the
    // setenv below.
    if (const char* tz = getenv("TZ")) old_tz_ = tz;
    setenv("TZ", "Europe/Paris", 1);
    // Makes the C library take up the new TZ before anything formats a date.
    tzset();
    FetchFixture::SetUp();
    now_ = FromUnixMilli(1'775'901'600'000);  // 11 April 2026, 10:00 UTC
    // Needs the base fixture to be set up first. The lambda reads now_ at each call, so the page's
    // "30 days ago" follows the member.
    Build([this](Options& o) { o.now = [this] { return now_; }; });
    ASSERT_TRUE(sqlitedb::Exec(ctx_, db_->Writer(), "UPDATE libraries SET name = 'Films' WHERE id = ?", {movies_.Bytes()}));
    // Gives names to the owner and the administrator but not to other_. The surface uses svc_ as
    // it is here, so it has to come after Build.
    screen_ = std::make_shared<QueueSurface>(
        svc_, [this](const Context&, const identity::Principal&) {
          return std::map<id::ID, std::string>{{owner_.account_id, "Zoé"}, {admin_.account_id, "Admin"}};
        });
  }
  void TearDown() override {
    FetchFixture::TearDown();
    // A TZ that was not set is removed again rather than set to an empty text, which the C library
    // would read as a zone of its own.
    if (old_tz_) {
      setenv("TZ", old_tz_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  // Writes one download and returns it as stored. The number sets its id, its name and its age:
  // created_at is 100 - n hours before now_, so row 1 is 99 hours old and a higher number is
  // newer.
  Download Row(uint8_t n, const identity::Principal& who, std::string state, std::function<void(Download&)> more = {}) {
    Download d{.id = Fixed(n),
               .owner = who.account_id,
               .library = movies_,
               .name = "Film " + std::to_string(n) + ".mkv",
               .source_kind = "url",
               .route = "direct",
               .state = std::move(state),
               .created_at = now_ - hours(100 - n),
               .updated_at = now_};
    // Runs after the defaults and before the row is written, so a case can override any field and
    // have it stored.
    if (more) more(d);
    EXPECT_TRUE(store_->Insert(ctx_, d, {1}));
    EXPECT_TRUE(store_->Update(ctx_, d));
    return d;
  }
  // The rows of every case the page shows.
  void Queue() {
    Row(1, owner_, "queued");
    // All bytes are there (2,000,000 of 2,000,000) and it is still paused: it waits for an answer,
    // not for data.
    Row(2, owner_, "paused", [](Download& d) {
      d.err_code = "needs_choice";
      d.bytes_total = 2'000'000;
      d.bytes_done = 2'000'000;
    });
    // Two files are done, so the page must speak of the third: "fichier 3 sur 12". The total of 12
    // is given to the service by SetExtracting, not to the row.
    Row(3, owner_, "extracting", [this](Download& d) {
      d.import_done = 2;
      d.bytes_total = 12 * kGiB;
      d.bytes_done = 3 * kGiB;
      d.rate_bps = 50 << 20;
      svc_->SetExtracting(d.id, 12);
    });
    // 417 of 1000 bytes give a progress of 0.417, shown as 42 %. The remaining 583 bytes at 100
    // B/s take about 6 seconds, shown as "< 1 min".
    Row(4, owner_, "downloading", [](Download& d) {
      d.bytes_total = 1000;
      d.bytes_done = 417;
      d.rate_bps = 100;
    });
    Row(5, owner_, "importing");
    Row(6, owner_, "caching", [](Download& d) { d.cached_ratio = 0.25; });
    Row(7, owner_, "paused", [](Download& d) { d.err_code = "needs_album"; });
    Row(8, admin_, "downloading", [](Download& d) {
      d.bytes_total = 100 << 20;
      d.bytes_done = 10 << 20;
      d.rate_bps = 2 << 20;
    });
    Time twelfth = FromUnixMilli(1'773'316'800'000);  // 12 March 2026, 12:00 UTC
    Row(20, owner_, "completed", [&](Download& d) {
      d.import_done = 3;
      // Multiplied before it is divided, which gives exactly 2.5 GiB, shown as "2,5 Go".
      d.bytes_total = 5 * kGiB / 2;
      d.finished_at = twelfth;
    });
    // Has a code but no message, so the page has to supply its own text, "erreur inconnue"; row 24
    // brings a message.
    Row(21, owner_, "failed", [&](Download& d) {
      d.err_code = "download_failed";
      d.finished_at = twelfth;
    });
    // Rows 22 and 23 stand on both sides of the history's edge: exactly 30 days old, and one
    // second more.
    Row(22, owner_, "completed", [this](Download& d) { d.finished_at = now_ - hours(24 * 30); });
    Row(23, owner_, "completed", [this](Download& d) { d.finished_at = now_ - hours(24 * 30) - seconds(1); });
    Row(24, owner_, "failed", [this](Download& d) {
      d.err_code = "link_dead";
      d.err_msg = "Le lien ne répond plus (HTTP 404).";
      d.finished_at = now_ - hours(2);
    });
  }
  json Page(const identity::Principal& who, const std::string& locale, const std::string& scope = "") {
    surfaces::Request req{.surface = "queue", .locale = locale};
    // An empty scope leaves the parameter out altogether, which is how the default scope is
    // tested.
    if (!scope.empty()) req.params["scope"] = scope;
    Result<std::string> page = screen_->RenderFor(ctx_, who, req);
    // EXPECT and not ASSERT, as a function that returns a value cannot use the latter. A failed
    // render gives a null JSON, on which the caller's own checks then fail.
    EXPECT_TRUE(page) << page.error().Message();
    return page ? json::parse(*page) : json();
  }
  void Golden(const std::string& name, const json& page) {
    std::string path = QM_SOURCE_DIR "/tests/downloads/testdata/" + name;
    std::string got = page.dump(2) + "\n";
    if (getenv("QM_UPDATE_GOLDEN") != nullptr) {
      std::filesystem::create_directories(std::filesystem::path(path).parent_path());
      // The unnamed stream is closed at the end of this statement, so the Read below sees the
      // whole file. When rewriting, the comparison is thus made with the text just written.
      std::ofstream(path, std::ios::binary) << got;
    }
    EXPECT_EQ(got, Read(path)) << name;
  }
  // Passes a refusal on as an error, so a test can check its code, and otherwise returns the
  // parsed answer. An empty id is left out of the parameters, as for the actions on all downloads.
  Result<json> Act(const identity::Principal& who, const std::string& action, const std::string& id,
                   json values = json::object(), const std::string& locale = "fr") {
    surfaces::Request req{.surface = "queue", .locale = locale};
    if (!id.empty()) req.params["id"] = id;
    Result<std::string> a = screen_->ActionFor(ctx_, who, req, action, values);
    if (!a) return Fail(a.error());
    return json::parse(*a);
  }

  std::shared_ptr<QueueSurface> screen_;
  std::optional<std::string> old_tz_;
};

TEST_F(ScreenTest, GoldenPages) {
  Queue();
  // The locales are written "fr-FR" and "EN-us" so that region and letter case are covered as
  // well.
  Golden("queue_all_fr.json", Page(admin_, "fr-FR", "all"));
  Golden("queue_all_en.json", Page(admin_, "EN-us", "all"));
  // A member asking for every account sees his own, without tabs.
  Golden("queue_member_fr.json", Page(owner_, "de", "all"));
  // Nothing at all: both sections empty, no header button, no rate.
  Golden("queue_empty_fr.json", Page(other_, ""));
}

TEST_F(ScreenTest, WhatThePageHolds) {
  Queue();
  json all = Page(admin_, "fr", "all");
  std::string text = all.dump();
  EXPECT_THAT(text, HasSubstr("Extraction de l'archive : fichier 3 sur 12"));
  // The progress field keeps its three decimals while the text beside it is rounded to 42 %.
  EXPECT_THAT(text, HasSubstr("\"progress\":0.417"));
  EXPECT_THAT(text, HasSubstr("42 % · < 1 min"));
  EXPECT_THAT(text, HasSubstr("Terminé · 12 mars · 3 fichiers · 2,5 Go"));
  EXPECT_THAT(text, HasSubstr("Échec · 12 mars : erreur inconnue"));
  // Exactly 30 days is shown; a second more is not.
  EXPECT_THAT(text, HasSubstr(id::Encode(kDownloadPrefix, Fixed(22))));
  EXPECT_THAT(text, ::testing::Not(HasSubstr(id::Encode(kDownloadPrefix, Fixed(23)))));
  // A full administrator without a scope sees his own, the tabs on "mine".
  json mine = Page(admin_, "fr");
  // Block 0 holds the header buttons and block 2 the tabs; a new block before them shifts these
  // indexes, and those in HeaderButtons.
  EXPECT_EQ(mine["blocks"][2]["type"], "tabs");
  EXPECT_EQ(mine["blocks"][2]["selected"], "mine");
  EXPECT_THAT(mine.dump(), ::testing::Not(HasSubstr("Film 1.mkv")));
  // Sixty finished downloads in 30 days: the 50 latest.
  for (int i = 0; i < 60; ++i)
    Row(static_cast<uint8_t>(100 + i), other_, "completed", [&](Download& d) { d.finished_at = now_ - minutes(i); });
  json full = Page(other_, "fr");
  // A reference into full, which must stay alive while it is read. The history is the first block
  // inside the page's last one.
  const json& history = full["blocks"].back()["blocks"][0]["items"];
  ASSERT_EQ(history.size(), 50u);
  // The latest comes first: number 100 finished at now_, and each later one a minute earlier. The
  // numbers end at 159, which still fits the uint8_t of Row.
  EXPECT_EQ(history[0]["title"], "Film 100.mkv");
}

TEST_F(ScreenTest, HeaderButtons) {
  // Each account gets a single row, so each page has one kind of download to act on: a paused one
  // offers resume_all alone, a queued one pause_all alone.
  Row(1, other_, "paused");
  json only_paused = Page(other_, "fr");
  ASSERT_EQ(only_paused["blocks"][0]["actions"].size(), 1u);
  EXPECT_EQ(only_paused["blocks"][0]["actions"][0]["action"]["action"], "resume_all");
  Row(2, owner_, "queued");
  json only_queued = Page(owner_, "fr");
  ASSERT_EQ(only_queued["blocks"][0]["actions"].size(), 1u);
  EXPECT_EQ(only_queued["blocks"][0]["actions"][0]["action"]["action"], "pause_all");
}

TEST_F(ScreenTest, Actions) {
  Download queued = Row(1, admin_, "queued");
  Download others = Row(2, owner_, "queued");
  Download asking = Row(3, admin_, "paused", [](Download& d) {
    d.err_code = "needs_album";
    d.name = "Artiste - Album (2001) [FLAC]";
  });
  // pause_all from the every-account tab pauses the caller's own downloads only.
  json paused = Act(admin_, "pause_all", "").value();
  EXPECT_EQ(paused, json({{"type", "toast"}, {"text", "Mis en pause"}, {"tone", "ok"}}));
  EXPECT_EQ(Stored(queued.id).state, "paused");
  EXPECT_EQ(Stored(others.id).state, "queued");
  EXPECT_EQ(Act(admin_, "resume", id::Encode(kDownloadPrefix, queued.id), {}, "en").value()["text"], "Resumed");
  EXPECT_EQ(Act(admin_, "pause", id::Encode(kDownloadPrefix, queued.id)).value()["text"], "Mis en pause");
  EXPECT_EQ(Act(admin_, "cancel", id::Encode(kDownloadPrefix, queued.id)).value()["text"], "Annulé");
  // Cancelling deletes the row; it does not leave it behind in another state.
  EXPECT_FALSE(store_->Get(ctx_, queued.id));

  // The album form, prefilled from the name, and its answer.
  json form = Act(admin_, "album_ask", id::Encode(kDownloadPrefix, asking.id)).value();
  EXPECT_EQ(form["type"], "form");
  EXPECT_EQ(form["form"]["id"], "album");
  // The expected values come from the same function on the stored row, so form and hint cannot
  // drift apart. The check of "Artiste" below ties them to a real text.
  auto [artist, album] = AlbumHint(Stored(asking.id));
  EXPECT_EQ(form["form"]["fields"][0]["value"], artist);
  EXPECT_EQ(form["form"]["fields"][1]["value"], album);
  EXPECT_EQ(artist, "Artiste");
  EXPECT_EQ(form["form"]["submit"]["action"]["params"]["id"], id::Encode(kDownloadPrefix, asking.id));
  // The artist is sent as the number 7. It is not turned into "7" but counts as empty, and the
  // default artist is filed instead. The answer also moves the download from paused to queued.
  json filed = Act(admin_, "album", id::Encode(kDownloadPrefix, asking.id), {{"artist", 7}, {"album", "Vrai"}}).value();
  EXPECT_EQ(filed["text"], "Rangé, le téléchargement reprend");
  EXPECT_EQ(Stored(asking.id).music_artist, "Artiste inconnu") << "a value that is no text counts as empty";
  EXPECT_EQ(Stored(asking.id).state, "queued");

  // The film-or-series form needs no read of the download.
  json classify = Act(admin_, "classify_ask", id::Encode(kDownloadPrefix, Fixed(99))).value();
  EXPECT_EQ(classify["form"]["id"], "classify");
  EXPECT_THAT(classify["form"]["fields"][1]["help"].get<std::string>(), HasSubstr("themoviedb.org"));

  // Refusals.
  Result<json> missing = Act(admin_, "pause", "");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Is(missing.error(), kErrNotFound));
  EXPECT_TRUE(Is(Act(admin_, "pause", "dwn_nope").error(), kErrNotFound));
  EXPECT_TRUE(Is(Act(admin_, "explode", id::Encode(kDownloadPrefix, others.id)).error(), surfaces::kErrNotFound));
  Result<json> bad_kind = Act(admin_, "classify", id::Encode(kDownloadPrefix, others.id), {{"kind", "Movie"}});
  ASSERT_FALSE(bad_kind);
  EXPECT_EQ(ErrorCodeOf(bad_kind.error()), "validation_failed") << "the service's error reaches the app";
  // Render carries no caller, and without one there is no queue to choose, so it refuses;
  // RenderFor is the way in.
  EXPECT_TRUE(Is(screen_->Render(ctx_, surfaces::Request{}).error(), surfaces::kErrNotFound));
}

TEST(ScreenTextTest, SizesAndRemainingTime) {
  struct Size_ {
    int64_t bytes;
    std::string fr, en;
  };
  // Units step by 1024 and start at KB: 512 bytes are 0.5 KB. A decimal is shown just when there
  // is one, with a comma in French. TB is the last unit, so 5 << 50 bytes become 5 x 1024 = 5120
  // TB.
  for (const Size_& c : std::vector<Size_>{
           {0, "0 Ko", "0 KB"},
           {512, "0,5 Ko", "0.5 KB"},
           {1024, "1 Ko", "1 KB"},
           {1'048'576, "1 Mo", "1 MB"},
           {150LL << 20, "150 Mo", "150 MB"},
           {999LL << 10, "999 Ko", "999 KB"},
           {5LL * kGiB / 2, "2,5 Go", "2.5 GB"},
           {5LL << 50, "5120 To", "5120 TB"},
       }) {
    EXPECT_EQ(Size(c.bytes, "fr"), c.fr) << c.bytes;
    EXPECT_EQ(Size(c.bytes, "en-GB"), c.en) << c.bytes;
  }
  struct Left {
    int64_t s;
    std::string want;
  };
  // Takes whole minutes, rounded down: 3599 seconds are 59 minutes. From one hour on, the minutes
  // have two digits: 7500 = 2 x 3600 + 300 gives "2 h 05".
  for (const Left& c : std::vector<Left>{{0, "< 1 min"}, {59, "< 1 min"}, {60, "1 min"}, {3599, "59 min"},
                                         {3600, "1 h 00"}, {7500, "2 h 05"}})
    EXPECT_EQ(Remaining(c.s), c.want) << c.s;
}

}  // namespace
}  // namespace quillmere::downloads
