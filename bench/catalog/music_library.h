// A generated music library for the music benchmarks: n albums of 10 analysed tracks each,
// ten albums an artist, made in SQL in a migrated database removed with it; the catalogue
// service over it has music on and sees the one library.
#pragma once

#include "base/format.h"
#include "bench/catalog/bench_util.h"
#include "catalog/service.h"
#include "catalog/sqlstore/store.h"

namespace quillmere::bench {

// Id ranges of the generated rows: each kind of row takes its own block of numbers.
constexpr int64_t kArtists = 1'000'000, kAlbums = 2'000'000, kTracks = 10'000'000, kEditions = 20'000'000,
                  kVersions = 30'000'000, kFiles = 40'000'000;

// A music library of n albums of 10 analysed tracks each, ten albums an artist, made in SQL.
class Library {
 public:
  // The count should be a multiple of ten: albums / 10 artists are made, and album k points to
  // artist 1 + (k - 1) / 10. With 1,000 albums the last one points to artist 100, the last made;
  // with 15, album 11 would point to artist 2 when only artist 1 exists.
  explicit Library(int64_t albums) {
    Context ctx;
    // All rows go in through one transaction, parents before the rows that hold their ids. TRY
    // leaves the lambda at the first statement that fails, and that status is what Must receives.
    Must(db_.db().WithTx(ctx, [&](sqlitedb::Tx& tx) -> Status {
      auto exec = [&](const std::string& sql) { return sqlitedb::Exec(ctx, tx, sql); };
      int64_t tracks = albums * 10;
      // The number is padded to 32 hex digits and unhex turns them into the 16 bytes of an id.
      // This text goes to exec as it stands, so it has a single % where the Sprintf strings below
      // need %%.
      TRY(exec("INSERT INTO libraries (id, name, kind, created_at, updated_at) "
               "VALUES (unhex(printf('%032x', 1)), 'Musique', 'music', 1, 1)"));
      TRY(exec("INSERT INTO library_sources (id, library_id, root_path, state, state_since, created_at) "
               "VALUES (unhex(printf('%032x', 2)), unhex(printf('%032x', 1)), '/mu', 'online', 1, 1)"));
      // Common head of the inserts below, giving k = 1 up to the bound. Its %d comes first in the
      // text, so the row count must be the first argument of each Sprintf. The seed row has no
      // condition: a bound of 0 still gives k = 1.
      std::string n = "WITH RECURSIVE n(k) AS (SELECT 1 UNION ALL SELECT k + 1 FROM n WHERE k < %d) ";
      // Artists "Nuit 3", "Ombre 17"...: a tenth of them hold "nuit".
      TRY(exec(Sprintf(n + "INSERT INTO music_artists (id, library_id, name, sort_name, match_key, created_at) "
                           "SELECT unhex(printf('%%032x', %d + k)), unhex(printf('%%032x', 1)), "
                           "CASE k %% 10 WHEN 0 THEN 'Nuit ' ELSE 'Ombre ' END || k, "
                           "CASE k %% 10 WHEN 0 THEN 'nuit ' ELSE 'ombre ' END || k, "
                           "CASE k %% 10 WHEN 0 THEN 'nuit ' ELSE 'ombre ' END || k, 1 FROM n",
                       albums / 10, kArtists)));
      // An album is its own root, and added_at = k makes the highest k the newest. Album 70 has no
      // year, as 70 % 7 is 0; album 61 gets 1960 + 61 % 60 = 1961.
      TRY(exec(Sprintf(n + "INSERT INTO media_items (id, library_id, kind, root_id, match_key, title, sort_title, year, "
                           "age_min, genres, match_state, added_at, created_at, updated_at) "
                           "SELECT unhex(printf('%%032x', %d + k)), unhex(printf('%%032x', 1)), 'album', "
                           "unhex(printf('%%032x', %d + k)), 'a' || k, "
                           "CASE k %% 10 WHEN 0 THEN 'Nuit ' ELSE 'Jour ' END || k, "
                           "CASE k %% 10 WHEN 0 THEN 'nuit ' ELSE 'jour ' END || k, "
                           "CASE WHEN k %% 7 = 0 THEN NULL ELSE 1960 + k %% 60 END, 0, '[\"Rock\"]', 'unmatched', "
                           "k, 1, 1 FROM n",
                       albums, kAlbums, kAlbums)));
      // Integer division groups the albums: 1 to 10 give (k - 1) / 10 = 0 and so artist 1, album
      // 11 gives artist 2.
      TRY(exec(Sprintf(n + "INSERT INTO music_albums (item_id, artist_id) "
                           "SELECT unhex(printf('%%032x', %d + k)), unhex(printf('%%032x', %d + 1 + (k - 1) / 10)) "
                           "FROM n",
                       albums, kAlbums, kArtists)));
      // Parent and root are both the album, found by the same division: track 25 belongs to album
      // 1 + 24 / 10 = 3.
      TRY(exec(Sprintf(n + "INSERT INTO media_items (id, library_id, kind, parent_id, root_id, index_number, title, "
                           "sort_title, match_state, added_at, created_at, updated_at) "
                           "SELECT unhex(printf('%%032x', %d + k)), unhex(printf('%%032x', 1)), 'track', "
                           "unhex(printf('%%032x', %d + 1 + (k - 1) / 10)), unhex(printf('%%032x', %d + 1 + (k - 1) / 10)), "
                           "k, CASE k %% 10 WHEN 0 THEN 'Nuit ' ELSE 'Chanson ' END || k, "
                           "CASE k %% 10 WHEN 0 THEN 'nuit ' ELSE 'chanson ' END || k, 'unmatched', 1, 1, 1 FROM n",
                       tracks, kTracks, kAlbums, kAlbums)));
      // The number restarts in each album: track 10 gets 1 + 9 % 10 = 10, track 11 gets 1.
      TRY(exec(Sprintf(n + "INSERT INTO music_tracks (item_id, disc, number, artist) "
                           "SELECT unhex(printf('%%032x', %d + k)), 1, 1 + (k - 1) %% 10, 'Ombre' FROM n",
                       tracks, kTracks)));
      // From here to the files, row k hangs on row k of the table before: edition 20,000,005 is of
      // track 10,000,005.
      TRY(exec(Sprintf(n + "INSERT INTO editions (id, item_id, created_at) "
                           "SELECT unhex(printf('%%032x', %d + k)), unhex(printf('%%032x', %d + k)), 1 FROM n",
                       tracks, kEditions, kTracks)));
      TRY(exec(Sprintf(n + "INSERT INTO media_versions (id, edition_id, created_at) "
                           "SELECT unhex(printf('%%032x', %d + k)), unhex(printf('%%032x', %d + k)), 1 FROM n",
                       tracks, kVersions, kEditions)));
      // These are rows only; no file is written under the source's root.
      TRY(exec(Sprintf(n + "INSERT INTO media_files (id, source_id, rel_path, size_bytes, mtime, presence, "
                           "presence_since, first_seen_at, last_seen_at, created_at, updated_at, version_id, "
                           "identify_state) SELECT unhex(printf('%%032x', %d + k)), unhex(printf('%%032x', 2)), "
                           "'t' || k || '.flac', 30000000, 1, 'present', 1, 1, 1, 1, 1, "
                           "unhex(printf('%%032x', %d + k)), 'linked' FROM n",
                       tracks, kFiles, kVersions)));
      TRY(exec(Sprintf(n + "INSERT INTO media_analyses (file_id, status, container, duration_ms, bit_rate, "
                           "parser_version, analyzed_at) SELECT unhex(printf('%%032x', %d + k)), 'ok', 'flac', "
                           "200000 + k, 900000, 6, 1 FROM n",
                       tracks, kFiles)));
      return exec(Sprintf(n + "INSERT INTO media_streams (file_id, stream_index, kind, codec, bit_depth, sample_rate, "
                              "channels) SELECT unhex(printf('%%032x', %d + k)), 0, 'audio', 'flac', 16, 44100, 2 "
                              "FROM n",
                          tracks, kFiles));
    }), "bench_music");
    store_ = catalog::sqlstore::New(db_.db());
    // Fifteen zero bytes and a 1 are the same 16 bytes as unhex(printf('%032x', 1)), the id of the
    // library row above, so the two must change together.
    id::ID lib = *id::FromBytes(std::string(15, '\0') + "\x01");
    // The callback gives the same library whoever calls. It holds the id by value because the
    // local ends with the constructor, while the service lives on.
    svc_ = catalog::NewService(store_, [lib](const Context&, const identity::Principal&)
                                           -> Result<std::vector<id::ID>> { return std::vector<id::ID>{lib}; });
    svc_->EnableMusic({.store = store_});
  }
  catalog::Service& svc() { return *svc_; }
  sqlitedb::DB& db() { return db_.db(); }
  const std::shared_ptr<catalog::sqlstore::Store>& store() { return store_; }

 private:
  // Declared first and so destroyed last, after the service and the store built over it. A copy of
  // the store() pointer does not prolong the database's life.
  bench::MigratedDB db_;
  std::shared_ptr<catalog::sqlstore::Store> store_;
  std::shared_ptr<catalog::Service> svc_;
};

}  // namespace quillmere::bench
