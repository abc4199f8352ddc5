// Curation in the store: the one-time re-reading of film titles older builds took raw from
// file names, dismissals that last, and files marked deleted.
#include <gtest/gtest.h>

#include "catalog/sqlstore/store.h"
#include "dbgen/settings.h"
#include "testing/catalog_fixture.h"

namespace quillmere::catalog::sqlstore {
namespace {

class CurationStoreTest : public testing::CatalogFixture {
 protected:
  void SetUp() override {
    CatalogFixture::SetUp();
    store_ = New(db());
  }
  static constexpr int64_t kNow = 1'700'000'000'000;

  // A top-level film whose file-name title is stored, with one file per path (the first in
  // its default edition's version, the others in versions of their own); a presence other
  // than "present" applies to every file.
  void Film(int id, std::string_view stored, const std::vector<std::string>& paths, std::string_view presence = "present") {
    AddWork(id, kFilms, kFilmsSrc, "movie", stored, "NULL", id, "NULL", presence);
    Exec(Sprintf("UPDATE media_items SET provider_checked_at = 5 WHERE id = %s", Lit(id)));
    Exec(Sprintf("UPDATE media_files SET rel_path = '%s' WHERE id = %s", paths[0], Lit(id + kFileOf)));
    for (size_t i = 1; i < paths.size(); i++) {
      int version = id + kVersionOf + 100 * static_cast<int>(i);
      Exec(Sprintf("INSERT INTO media_versions (id, edition_id, created_at) VALUES (%s, %s, 1)", Lit(version),
                   Lit(id + kEditionOf)));
      AddFile(id + kFileOf + 100 * static_cast<int>(i), kFilmsSrc, paths[i], version, presence);
    }
    Exec(Sprintf("INSERT INTO metadata_values (item_id, field, source, value, collected_at) "
                 "VALUES (%s, 'title', 'filename', json_quote('%s'), 1)",
                 Lit(id), stored));
  }

  std::shared_ptr<Store> store_;
};

TEST_F(CurationStoreTest, RawFileNameTitlesAreReadAgainOnce) {
  struct Case {
    int id;
    std::string stored;
    std::vector<std::string> paths;
    std::string presence;
    std::string title;  // shown after the pass
  };
  const std::vector<Case> cases = {
      {101, "the-matrix-1999", {"the-matrix-1999/the-matrix-1999.mkv"}, "present", "The matrix"},
      {102, "the-lion-king-1994", {"the-lion-king-1994/film.mkv"}, "present", "The lion king"},  // the folder's
      {103, "amelie", {"amelie.2001.mkv"}, "present", "Amelie"},
      {104, "amelie", {"Amelie.2001.mkv"}, "present", "amelie"},  // the parse is not the stored text
      {105, "Amelie", {"x/amelie.2001.mkv"}, "present", "Amelie"},
      {106, "spider-man", {"spider-man.mkv"}, "present", "Spider-man"},  // one dash: a plain title
      // Two files: the first by path decides, and it names the film otherwise.
      {107, "the-fly-1986", {"b/the-fly-1986.mkv", "a/fly.mkv"}, "present", "the-fly-1986"},
      {108, "the-thing-1982", {"b/other.mkv", "a/the-thing-1982.mkv"}, "present", "The thing"},
      // Files not on disk count for nothing.
      {109, "the-birds-1963", {"the-birds-1963.mkv"}, "missing", "the-birds-1963"},
  };
  for (const Case& c : cases) Film(c.id, c.stored, c.paths, c.presence);
  // The film with an identifier keeps the time it was asked about; the others are offered
  // to matching again.
  Exec(Sprintf("INSERT INTO external_ids (item_id, library_id, provider, external_id) VALUES (%s, %s, 'tmdb', '603')",
               Lit(101), Lit(kFilms)));
  // A series is no film.
  Exec(Sprintf("INSERT INTO metadata_values (item_id, field, source, value, collected_at) "
               "VALUES (%s, 'title', 'filename', '\"kaa-me-lott\"', 1)",
               Lit(kKaamelott)));

  Result<int64_t> changed = store_->RetitleFromFileNames(ctx_, FromUnixMilli(kNow));
  ASSERT_TRUE(changed) << changed.error().Message();
  EXPECT_EQ(*changed, 5);
  for (const Case& c : cases) {
    EXPECT_EQ(One("SELECT title FROM media_items WHERE id = " + Lit(c.id)), c.title) << c.stored;
    bool retitled = c.title != c.stored;
    EXPECT_EQ(One("SELECT json_extract(value, '$'), collected_at FROM metadata_values WHERE field = 'title' AND "
                  "source = 'filename' AND item_id = " +
                  Lit(c.id)),
              retitled ? c.title + "|" + std::to_string(kNow) : c.stored + "|1")
        << c.stored;
    std::string checked = !retitled || c.id == 101 ? "5" : "NULL";
    EXPECT_EQ(One("SELECT provider_checked_at FROM media_items WHERE id = " + Lit(c.id)), checked) << c.stored;
  }
  // Found under the new title, and sorted by it.
  EXPECT_EQ(One("SELECT sort_title FROM media_items WHERE id = " + Lit(101)), "matrix");
  EXPECT_EQ(One("SELECT count(*) FROM search_keys WHERE item_id = " + Lit(101)), "1");
  EXPECT_EQ(One("SELECT title FROM media_items WHERE id = " + Lit(kKaamelott)), "Kaamelott");
  EXPECT_EQ(One("SELECT value, updated_at FROM settings WHERE key = 'catalog.retitle_version'"),
            "1|" + std::to_string(kNow));

  // Once done, nothing is read again: a raw title stored since stays.
  Film(110, "the-blob-1958", {"the-blob-1958.mkv"});
  changed = store_->RetitleFromFileNames(ctx_, FromUnixMilli(kNow + 1));
  ASSERT_TRUE(changed);
  EXPECT_EQ(*changed, 0);
  EXPECT_EQ(One("SELECT title FROM media_items WHERE id = " + Lit(110)), "the-blob-1958");
}

TEST_F(CurationStoreTest, AnotherStoredVersionRunsThePassAgain) {
  Film(101, "the-matrix-1999", {"the-matrix-1999.mkv"});
  Exec("INSERT INTO settings (key, value, updated_at) VALUES ('catalog.retitle_version', '0', 1)");
  Result<int64_t> changed = store_->RetitleFromFileNames(ctx_, FromUnixMilli(kNow));
  ASSERT_TRUE(changed);
  EXPECT_EQ(*changed, 1);
  EXPECT_EQ(One("SELECT value FROM settings WHERE key = 'catalog.retitle_version'"), "1");
}

TEST_F(CurationStoreTest, ADismissalOutlivesTheNextResolution) {
  // Amélie was asked about without a match; Kaamelott waits in review with a candidate.
  Exec("UPDATE media_items SET provider_checked_at = 5 WHERE id = " + Lit(kAmelie));
  Exec("UPDATE media_items SET match_state = 'pending_review', provider_checked_at = 5 WHERE id = " + Lit(kKaamelott));
  Exec("INSERT INTO match_candidates (item_id, provider, external_id, title, score, created_at) VALUES (" +
       Lit(kKaamelott) + ", 'tmdb', '1399', 'Kaamelott', 0.8, 1)");
  Result<std::vector<Item>> pending = store_->PendingReview(ctx_, 10);
  ASSERT_TRUE(pending);
  EXPECT_EQ(pending->size(), 2u);

  for (int work : {kAmelie, kKaamelott}) {
    Result<bool> dismissed = store_->DismissReview(ctx_, Id(work), FromUnixMilli(kNow));
    ASSERT_TRUE(dismissed);
    EXPECT_TRUE(*dismissed);
  }
  EXPECT_EQ(One("SELECT count(*) FROM match_candidates"), "0");
  EXPECT_EQ(One("SELECT match_state, updated_at FROM media_items WHERE id = " + Lit(kKaamelott)),
            "manual|" + std::to_string(kNow));
  EXPECT_EQ(*store_->ManualFields(ctx_, Id(kKaamelott)), std::vector<std::string>{"title"});
  // Not waiting any more: nothing changes.
  Result<bool> again = store_->DismissReview(ctx_, Id(kAmelie), FromUnixMilli(kNow + 1));
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
  // A work that never was asked about, or a season, is not in review.
  Exec("UPDATE media_items SET provider_checked_at = NULL WHERE id = " + Lit(kVacances));
  EXPECT_FALSE(*store_->DismissReview(ctx_, Id(kVacances), FromUnixMilli(kNow)));
  EXPECT_FALSE(*store_->DismissReview(ctx_, Id(kSeason1), FromUnixMilli(kNow)));

  // An NFO title arrives: the work keeps its state and the title it was kept with.
  ASSERT_TRUE(store_->SetManual(ctx_, Id(kAmelie), {{"synopsis", "\"Une histoire.\""}}, FromUnixMilli(kNow)));
  Exec("INSERT INTO metadata_values (item_id, field, source, value, collected_at) VALUES (" + Lit(kAmelie) +
       ", 'title', 'nfo', '\"Le Fabuleux Destin\"', 1)");
  ASSERT_TRUE(store_->SetManual(ctx_, Id(kAmelie), {{"synopsis", std::nullopt}}, FromUnixMilli(kNow)));
  EXPECT_EQ(One("SELECT title, match_state FROM media_items WHERE id = " + Lit(kAmelie)), "Amélie|manual");
  pending = store_->PendingReview(ctx_, 10);
  ASSERT_TRUE(pending);
  EXPECT_TRUE(pending->empty());
  // Clearing that title ends the dismissal: the work is resolved from its sources again.
  ASSERT_TRUE(store_->SetManual(ctx_, Id(kAmelie), {{"title", std::nullopt}}, FromUnixMilli(kNow)));
  EXPECT_EQ(One("SELECT title, match_state FROM media_items WHERE id = " + Lit(kAmelie)),
            "Le Fabuleux Destin|auto");
}

TEST_F(CurationStoreTest, RemovedFilesAreMarkedDeletedTogether) {
  ASSERT_TRUE(store_->MarkFilesDeleted(ctx_, {Id(kAmelieFile), Id(kAmelieCutFile), Id(999)}, FromUnixMilli(kNow)));
  EXPECT_EQ(One("SELECT group_concat(presence || ':' || presence_since || ':' || updated_at) FROM media_files WHERE "
                "version_id IN (" +
                Lit(kAmelieVer) + ", " + Lit(kAmelieCutVer) + ")"),
            Sprintf("deleted:%d:%d,deleted:%d:%d", kNow, kNow, kNow, kNow));
  EXPECT_EQ(One("SELECT presence FROM media_files WHERE id = " + Lit(kEp101File)), "present");
  // A missing file is marked deleted too.
  Exec("UPDATE media_files SET presence = 'missing' WHERE id = " + Lit(kVacancesFile));
  ASSERT_TRUE(store_->MarkFilesDeleted(ctx_, {Id(kVacancesFile)}, FromUnixMilli(kNow)));
  EXPECT_EQ(One("SELECT presence FROM media_files WHERE id = " + Lit(kVacancesFile)), "deleted");
}

}  // namespace
}  // namespace quillmere::catalog::sqlstore
