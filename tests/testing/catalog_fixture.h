// A database migrated with the embedded files and holding a small catalogue, for the tests
// of the catalogue's queries and store: a film in two editions, a series with two seasons,
// a personal video, each file linked to its version; helpers add works, analyses and
// streams. Ids are fixed: Id(n) ends in the two bytes of n.
// Tests that use it link qm_sqlitedb and qm_sqlitedb_migrations.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>

#include "base/format.h"
#include "platform/id/id.h"
#include "sqlitedb/sqlitedb.h"
#include "testing/migrated_db.h"
#include "testing/tempdir.h"

namespace quillmere::testing {

class CatalogFixture : public ::testing::Test {
 protected:
  // Libraries and their sources (one each; kFilms2 is a second film library).
  static constexpr int kFilms = 1, kSeries = 2, kVideos = 3, kFilms2 = 4;
  static constexpr int kFilmsSrc = 11, kSeriesSrc = 12, kVideosSrc = 13, kFilms2Src = 14;
  // Items.
  static constexpr int kAmelie = 21;                                   // movie, 2001
  static constexpr int kKaamelott = 22, kSeason1 = 23, kSeason2 = 24;  // series
  static constexpr int kEp101 = 25, kEp102 = 26, kEp201 = 27;          // episodes
  static constexpr int kVacances = 28;                                 // personal video
  // Editions, versions and files, in the order of the items above: Amélie has the default
  // edition (31, version 41, file 51 "amelie.mkv") and "Director's Cut" (32, 42, 52).
  static constexpr int kAmelieEd = 31, kAmelieCutEd = 32, kEp101Ed = 33, kEp102Ed = 34, kEp201Ed = 35, kVacancesEd = 36;
  static constexpr int kAmelieVer = 41, kAmelieCutVer = 42, kEp101Ver = 43, kEp102Ver = 44, kEp201Ver = 45,
                       kVacancesVer = 46;
  static constexpr int kAmelieFile = 51, kAmelieCutFile = 52, kEp101File = 53, kEp102File = 54, kEp201File = 55,
                       kVacancesFile = 56;

  static id::ID Id(int n) {
    std::array<uint8_t, 16> b{};
    b[15] = static_cast<uint8_t>(n);
    b[14] = static_cast<uint8_t>(n >> 8);
    return id::ID(b);
  }
  // The SQL literal of Id(n).
  static std::string Lit(int n) { return Sprintf("x'%032x'", n); }

  void SetUp() override {
    db_ = OpenMigrated(ctx_, tmp_.Join("quillmere.db"));
    Seed();
  }
  void TearDown() override {
    if (db_) (void)db_->Close();
  }

  sqlitedb::DB& db() { return *db_; }

  // Runs one statement on the writer; a failure fails the test.
  void Exec(const std::string& sql, const sqlitedb::Args& args = {}) {
    auto st = db_->Writer().ExecContext(ctx_, sql, args);
    ASSERT_TRUE(st) << sql << ": " << st.error().Message();
  }
  // The error text of one statement, "" when it succeeds.
  std::string ExecErr(const std::string& sql, const sqlitedb::Args& args = {}) {
    auto st = db_->Writer().ExecContext(ctx_, sql, args);
    return st ? "" : st.error().Message();
  }
  // The first row's columns as text joined by "|" (NULL as "NULL", blobs as their last
  // byte's Id number), or "<none>".
  std::string One(const std::string& sql, const sqlitedb::Args& args = {}) {
    auto rows = db_->Reader().QueryContext(ctx_, sql, args);
    if (!rows) return "error: " + rows.error().Message();
    auto more = rows->Next();
    if (!more) return "error: " + more.error().Message();
    if (!*more) return "<none>";
    std::string out;
    for (int i = 0; i < rows->ColumnCount(); i++) {
      sqlitedb::Value v;
      (void)rows->ScanColumn(i, v);
      if (i > 0) out += "|";
      if (std::holds_alternative<std::monostate>(v)) out += "NULL";
      if (auto* n = std::get_if<int64_t>(&v)) out += std::to_string(*n);
      if (auto* d = std::get_if<double>(&v)) out += Sprintf("%v", *d);
      if (auto* s = std::get_if<std::string>(&v)) out += *s;
      if (auto* b = std::get_if<sqlitedb::Bytes>(&v))
        out += b->size() == 16 ? Sprintf("#%d", (*b)[14] * 256 + (*b)[15]) : Sprintf("blob%d", b->size());
    }
    return out;
  }

  // A media file row in a source (presence "present", pending unless a version is given).
  void AddFile(int file, int source, std::string_view rel_path, std::optional<int> version = {},
               std::string_view presence = "present", int64_t size = 1000, std::string_view fingerprint = "NULL") {
    Exec(
        Sprintf("INSERT INTO media_files (id, source_id, rel_path, size_bytes, mtime, quick_fingerprint, presence, "
                "presence_since, first_seen_at, last_seen_at, created_at, updated_at, version_id, identify_state) "
                "VALUES (%s, %s, '%s', %d, 1, %s, '%s', 1, 1, 1, 1, 1, %s, '%s')",
                Lit(file), Lit(source), rel_path, size, fingerprint, presence, version ? Lit(*version) : "NULL",
                version ? "linked" : "pending"));
  }

  // A top-level work of a library with one file in its default edition: the edition,
  // version and file ids are the work's id plus kEditionOf, kVersionOf and kFileOf (so
  // work ids stay below 30000). added is its added_at; year and age are SQL literals.
  static constexpr int kEditionOf = 10000, kVersionOf = 20000, kFileOf = 30000;
  void AddWork(int id, int library, int source, std::string_view kind, std::string_view title,
               std::string_view year = "NULL", int64_t added = 0, std::string_view age = "NULL",
               std::string_view presence = "present") {
    Exec(Sprintf("INSERT INTO media_items (id, library_id, kind, root_id, match_key, title, sort_title, year, "
                 "age_min, match_state, added_at, created_at, updated_at) VALUES (%s, %s, '%s', %s, 'k%d', '%s', "
                 "lower('%s'), %s, %s, 'unmatched', %d, 1, 1)",
                 Lit(id), Lit(library), kind, Lit(id), id, title, title, year, age, added));
    Exec(Sprintf("INSERT INTO editions (id, item_id, label, created_at) VALUES (%s, %s, '', 1)", Lit(id + kEditionOf),
                 Lit(id)));
    Exec(Sprintf("INSERT INTO media_versions (id, edition_id, created_at) VALUES (%s, %s, 1)", Lit(id + kVersionOf),
                 Lit(id + kEditionOf)));
    AddFile(id + kFileOf, source, Sprintf("w%d.mkv", id), id + kVersionOf, presence);
  }
  // A season or an episode of the work root under parent, titled after its id; an episode
  // gets one file of that presence in its default edition (ids as in AddWork), none when
  // presence is empty.
  void AddChild(int id, int library, int source, int parent, int root, std::string_view kind, int index,
                std::string_view presence = "present") {
    Exec(Sprintf("INSERT INTO media_items (id, library_id, kind, parent_id, root_id, index_number, title, sort_title, "
                 "match_state, added_at, created_at, updated_at) VALUES (%s, %s, '%s', %s, %s, %d, 'E%d', 'e%d', "
                 "'unmatched', 1, 1, 1)",
                 Lit(id), Lit(library), kind, Lit(parent), Lit(root), index, id, id));
    if (kind != "episode" || presence.empty()) return;
    Exec(Sprintf("INSERT INTO editions (id, item_id, label, created_at) VALUES (%s, %s, '', 1)", Lit(id + kEditionOf),
                 Lit(id)));
    Exec(Sprintf("INSERT INTO media_versions (id, edition_id, created_at) VALUES (%s, %s, 1)", Lit(id + kVersionOf),
                 Lit(id + kEditionOf)));
    AddFile(id + kFileOf, source, Sprintf("c%d.mkv", id), id + kVersionOf, presence);
  }
  // The analysis of a file, as analysis stores it.
  void Analyse(int file, int64_t duration_ms = 7200000, int64_t bit_rate = 5000000, std::string_view status = "ok") {
    Exec(Sprintf("INSERT INTO media_analyses (file_id, status, container, duration_ms, bit_rate, parser_version, "
                 "analyzed_at) VALUES (%s, '%s', 'matroska', %d, %d, 6, 9)",
                 Lit(file), status, duration_ms, bit_rate));
  }
  struct StreamRow {
    int index = 0;
    std::string kind;
    int width = 0, height = 0;
    std::string hdr, codec, profile;
    int channels = 0;
    bool is_default = false, forced = false;
  };
  void AddStream(int file, const StreamRow& s) {
    Exec(Sprintf("INSERT INTO media_streams (file_id, stream_index, kind, codec, profile, width, height, hdr, "
                 "channels, is_default, is_forced) VALUES (%s, %d, '%s', '%s', '%s', %d, %d, '%s', %d, %d, %d)",
                 Lit(file), s.index, s.kind, s.codec, s.profile, s.width, s.height, s.hdr, s.channels,
                 s.is_default ? 1 : 0, s.forced ? 1 : 0));
  }

  testing::TempDir tmp_;
  Context ctx_;
  std::unique_ptr<sqlitedb::DB> db_;

 private:
  void Seed() {
    Exec(
        Sprintf("INSERT INTO libraries (id, name, kind, created_at, updated_at) VALUES "
                "(%s, 'Films', 'movies', 1, 1), (%s, 'Séries', 'series', 1, 1), "
                "(%s, 'Vidéos', 'personal', 1, 1), (%s, 'Films 4K', 'movies', 1, 1)",
                Lit(kFilms), Lit(kSeries), Lit(kVideos), Lit(kFilms2)));
    Exec(
        Sprintf("INSERT INTO library_sources (id, library_id, root_path, state, state_since, created_at) VALUES "
                "(%s, %s, '/m', 'online', 1, 1), (%s, %s, '/s', 'online', 1, 1), "
                "(%s, %s, '/v', 'online', 1, 1), (%s, %s, '/m4k', 'online', 1, 1)",
                Lit(kFilmsSrc), Lit(kFilms), Lit(kSeriesSrc), Lit(kSeries), Lit(kVideosSrc), Lit(kVideos),
                Lit(kFilms2Src), Lit(kFilms2)));
    auto top = [&](int id, int lib, std::string_view kind, std::string_view title, std::string_view year) {
      Exec(
          Sprintf("INSERT INTO media_items (id, library_id, kind, root_id, match_key, title, sort_title, year, "
                  "match_state, added_at, created_at, updated_at) "
                  "VALUES (%s, %s, '%s', %s, lower('%s'), '%s', lower('%s'), %s, 'unmatched', %d, 1, 1)",
                  Lit(id), Lit(lib), kind, Lit(id), title, title, title, year, id));
    };
    auto child = [&](int id, int lib, int parent, int root, std::string_view kind, int index, std::string_view title) {
      Exec(
          Sprintf("INSERT INTO media_items (id, library_id, kind, parent_id, root_id, index_number, title, "
                  "sort_title, match_state, added_at, created_at, updated_at) "
                  "VALUES (%s, %s, '%s', %s, %s, %d, '%s', lower('%s'), 'unmatched', %d, 1, 1)",
                  Lit(id), Lit(lib), kind, Lit(parent), Lit(root), index, title, title, id));
    };
    top(kAmelie, kFilms, "movie", "Amélie", "2001");
    top(kKaamelott, kSeries, "series", "Kaamelott", "2005");
    child(kSeason1, kSeries, kKaamelott, kKaamelott, "season", 1, "Livre I");
    child(kSeason2, kSeries, kKaamelott, kKaamelott, "season", 2, "Livre II");
    child(kEp101, kSeries, kSeason1, kKaamelott, "episode", 1, "Heat");
    child(kEp102, kSeries, kSeason1, kKaamelott, "episode", 2, "Les Tartes aux myrtilles");
    child(kEp201, kSeries, kSeason2, kKaamelott, "episode", 1, "Le Sixième Sens");
    top(kVacances, kVideos, "personal_video", "Vacances 2019", "NULL");
    struct Link {
      int item, edition, version, file, source;
      const char* label;
      const char* path;
    };
    const Link links[] = {
        {kAmelie, kAmelieEd, kAmelieVer, kAmelieFile, kFilmsSrc, "", "Amelie (2001)/amelie.mkv"},
        {kAmelie, kAmelieCutEd, kAmelieCutVer, kAmelieCutFile, kFilmsSrc, "Director''s Cut",
         "Amelie (2001)/amelie.dc.mkv"},
        {kEp101, kEp101Ed, kEp101Ver, kEp101File, kSeriesSrc, "", "Kaamelott/S01E01.mkv"},
        {kEp102, kEp102Ed, kEp102Ver, kEp102File, kSeriesSrc, "", "Kaamelott/S01E02.mkv"},
        {kEp201, kEp201Ed, kEp201Ver, kEp201File, kSeriesSrc, "", "Kaamelott/S02E01.mkv"},
        {kVacances, kVacancesEd, kVacancesVer, kVacancesFile, kVideosSrc, "", "2019/vacances.mp4"},
    };
    for (const auto& l : links) {
      Exec(Sprintf("INSERT INTO editions (id, item_id, label, created_at) VALUES (%s, %s, '%s', 1)", Lit(l.edition),
                   Lit(l.item), l.label));
      Exec(Sprintf("INSERT INTO media_versions (id, edition_id, created_at) VALUES (%s, %s, 1)", Lit(l.version),
                   Lit(l.edition)));
      AddFile(l.file, l.source, l.path, l.version);
    }
  }
};

}  // namespace quillmere::testing
