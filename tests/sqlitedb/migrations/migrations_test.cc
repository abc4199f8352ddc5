// The schema built by the sixty embedded migrations: the final tables, what the rebuilds keep,
// the data steps, the full-text tables, and the reverse steps.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/strings.h"
#include "sqlitedb/migrations/migrations.h"
#include "sqlitedb/migrator.h"
#include "testing/tempdir.h"

namespace quillmere::migrations {
namespace {

using sqlitedb::MigrationFile;
using sqlitedb::Migrator;

// A plain connection to look into the database and write fixture rows.
class Peek {
 public:
  // Opens an existing file only, since the flags lack SQLITE_OPEN_CREATE; a Peek therefore has to
  // be made after the migrator has created the database. A constructor cannot hand a failure back
  // to the test, so it ends the whole run instead.
  explicit Peek(const std::string& path) {
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) std::abort();
    // Waits up to five seconds for a lock held by another connection, such as a migrator working
    // on the same file while a test keeps its Peek open.
    sqlite3_busy_timeout(db_, 5000);
    // SQLite leaves foreign keys off on a new connection by default. With them on, a fixture row
    // that points at a missing parent fails at once, and deleting a parent row runs the actions
    // declared on its children.
    Exec("PRAGMA foreign_keys = ON");
  }
  ~Peek() { sqlite3_close_v2(db_); }
  // The object owns the handle, so a copy would close it a second time.
  Peek(const Peek&) = delete;
  Peek& operator=(const Peek&) = delete;

  // Runs one or more statements; the error text, or "" on success.
  std::string Exec(const std::string& sql) {
    // SQLite allocates the message and the caller has to free it with sqlite3_free, so the text is
    // copied into a string first. sqlite3_exec stops at the first statement that fails; what the
    // earlier ones did stays, unless the SQL opened a transaction itself.
    char* err = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err) == SQLITE_OK) return "";
    std::string msg = err ? err : "error";
    sqlite3_free(err);
    return msg;
  }
  // Every row of a query, its columns joined by "|" (NULL as "NULL").
  std::vector<std::string> Rows(const std::string& sql) {
    // Values of every type come back as text. A caller that must tell NULL from the word NULL, or
    // a number from the same digits as text, puts quote() around the column.
    std::vector<std::string> out;
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
      // A query that does not compile, for example because a migration dropped its table or
      // column, marks the test as failed and gives no rows. The test goes on and can report
      // further differences. There is no statement to finalize in this case.
      ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db_);
      return out;
    }
    while (sqlite3_step(st) == SQLITE_ROW) {
      std::string row;
      for (int i = 0; i < sqlite3_column_count(st); i++) {
        if (i > 0) row += "|";
        // The pointer belongs to the statement and holds only until the next step, so the text is
        // appended to the row at once. It is null for an SQL NULL.
        auto* t = sqlite3_column_text(st, i);
        row += t ? reinterpret_cast<const char*>(t) : "NULL";
      }
      out.push_back(row);
    }
    // Ends the statement before returning, so that this connection keeps no read lock that would
    // stand in the migrator's way.
    sqlite3_finalize(st);
    return out;
  }
  std::string One(const std::string& sql) {
    // Gives the first row only. An empty result gets a marker text of its own, so that a missing
    // row cannot pass for a row that holds an empty string.
    auto rows = Rows(sql);
    return rows.empty() ? "<none>" : rows[0];
  }

 private:
  sqlite3* db_ = nullptr;
};

// A 16-byte id literal whose last byte is n.
std::string Id(int n) { return Sprintf("x'%032x'", n); }

// The ordinary tables of the schema (the migrator's own table and the full-text tables'
// shadow tables left out).
std::vector<std::string> Tables(Peek& p) {
  return p.Rows(
      "SELECT name FROM sqlite_schema WHERE type = 'table' AND name NOT LIKE 'sqlite\\_%' ESCAPE '\\' "
      "AND name <> 'schema_migrations' AND sql NOT LIKE 'CREATE VIRTUAL%' "
      "AND name NOT IN (SELECT m.name FROM sqlite_schema m, pragma_table_list t "
      "                 WHERE t.name = m.name AND t.type = 'shadow') ORDER BY name");
}

// Writes the whole schema as one text, to compare two databases built in different ways. Indexes
// that SQLite makes for UNIQUE and PRIMARY KEY have no sql, and joining NULL with || would turn
// their entire line into NULL, so coalesce puts an empty text there. Full-text and shadow tables
// are included, unlike in Tables.
std::string Schema(Peek& p) {
  return strings::Join(p.Rows("SELECT type || ' ' || name || ' ' || coalesce(sql, '') FROM sqlite_schema "
                     "WHERE name <> 'schema_migrations' ORDER BY type, name"),
              "\n");
}

// Gives each test its own temporary folder and database path. The database is not there until the
// test runs a migrator, either directly or through UpTo.
class MigrationsTest : public ::testing::Test {
 protected:
  // Applies every embedded file up to and including version v that is not applied yet.
  std::vector<sqlitedb::MigrationState> UpTo(int64_t v) {
    // Works by handing the migrator a shortened list of files, so that Up has nothing beyond v to
    // apply. The first five characters of a name are its version: 00096_people_words_keys.sql
    // reads as 96. The result lists what this one call applied, so going from one version to the
    // next returns a single state.
    std::vector<MigrationFile> subset;
    for (const auto& f : Files())
      if (std::stoll(f.name.substr(0, 5)) <= v) subset.push_back(f);
    auto m = Migrator::New(path_, subset);
    // EXPECT with an early return stands here because the ASSERT macros work only in functions
    // that return void. The error text is read only when the expectation fails.
    EXPECT_TRUE(m) << m.error().Message();
    if (!m) return {};
    auto states = (*m)->Up(ctx_);
    EXPECT_TRUE(states) << "up to " << v << ": " << states.error().Message();
    // The migrator is closed before the caller looks at the file. Each call builds a new one, so
    // it starts from what the database itself records as applied.
    EXPECT_TRUE((*m)->Close());
    return states ? *states : std::vector<sqlitedb::MigrationState>{};
  }
  void ExpectSound(Peek& p, const std::string& when) {
    // foreign_key_check gives one row for each broken reference, so no rows means sound, and the
    // joined rows appear in the failure message. It looks at the rows already stored, which the
    // foreign_keys setting does not do: that setting only guards new writes on its own connection.
    EXPECT_EQ(strings::Join(p.Rows("PRAGMA foreign_key_check"), "\n"), "") << when;
    // integrity_check gives a single row with the text ok when it finds no damage, so reading the
    // first row is enough.
    EXPECT_EQ(p.One("PRAGMA integrity_check"), "ok") << when;
  }

  // Declared before path_, whose initializer uses it: members are built in the order of their
  // declaration.
  testing::TempDir tmp_;
  std::string path_ = tmp_.Join("quillmere.db");
  Context ctx_;
};

TEST_F(MigrationsTest, FreshDatabaseGoesTo1331InSixtyThreeSteps) {
  // Asserted first, because the fixed indexes below would read past the end of a shorter list. A
  // new migration changes this count, the last name and the version numbers further down.
  ASSERT_EQ(Files().size(), 63u);
  EXPECT_EQ(Files().front().name, "00001_init.sql");
  EXPECT_EQ(Files().back().name, "01331_works_by_kind.sql");
  for (const auto& f : Files()) EXPECT_NE(f.name.substr(0, 5), "00015") << "00015 does not exist";
  // With 00015 left out, the versions 1 to 61 make 60 files, so 00061 stands at index 59 and the
  // next file, 00096, at index 60.
  EXPECT_EQ(Files()[59].name, "00061_tv_sealed_addresses.sql");  // 00062 to 00095 are not used
  EXPECT_EQ(Files()[60].name, "00096_people_words_keys.sql");

  auto m = Migrator::New(path_, Files());
  ASSERT_TRUE(m) << m.error().Message();
  auto v = (*m)->Versions(ctx_);
  ASSERT_TRUE(v);
  // The first number is the version the database is at, the second the newest version among the
  // files. With nothing applied yet that is 0 and 1331.
  EXPECT_EQ(*v, std::make_pair(int64_t{0}, int64_t{1331}));

  // The time is measured around Up alone and printed for information; no limit is checked, so a
  // slow machine does not fail the test.
  auto start = std::chrono::steady_clock::now();
  auto states = (*m)->Up(ctx_);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(states) << states.error().Message();
  std::printf("migrate up 0 -> 1331 took %.1f ms\n",
              std::chrono::duration<double, std::milli>(took).count());
  // On a fresh database Up has to report every file, since none was applied before. The last state
  // carries the version as a number, 1331, without the leading zeros of the file name.
  ASSERT_EQ(states->size(), 63u);
  for (const auto& s : *states) EXPECT_TRUE(s.applied) << s.name;
  EXPECT_EQ(states->back().version, 1331);

  v = (*m)->Versions(ctx_);
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, std::make_pair(int64_t{1331}, int64_t{1331}));
  // Status lists all the files with their state, while Up lists what it has just applied. Straight
  // after a first full run the two have the same length.
  auto status = (*m)->Status(ctx_);
  ASSERT_TRUE(status);
  ASSERT_EQ(status->size(), 63u);
  for (const auto& s : *status) EXPECT_TRUE(s.applied) << s.name;
  EXPECT_TRUE((*m)->Close());
}

// The final tables with their columns in order, as their owners define them.
TEST_F(MigrationsTest, FinalSchemaHasEveryTableWithItsColumns) {
  UpTo(1331);
  Peek p(path_);
  // Maps a table to its column names in their declared order, so a column that a rebuild puts in
  // another place counts as a difference. The map sorts its keys by byte, the same order as ORDER
  // BY name in Tables, so the entries here may stand in any order. A migration that adds a table
  // or a column needs its entry changed here.
  const std::map<std::string, std::string> want = {
    {"account_lists", "account_id item_id added_at"},
    {"account_policies",
     "account_id all_libraries age_limit remote_access remote_max_quality quick_code_allowed "
     "quick_code_remote private_quota_bytes downloads_allowed updated_at live_tv_allowed "
     "offline_allowed"},
    {"account_preferences", "account_id value updated_at"},
    {"account_sessions",
     "id token_hash account_id device_id state created_at last_used_at idle_expires_at "
     "absolute_expires_at quick_unlocked"},
    {"accounts",
     "id email email_normalized password_hash role display_name color locale state created_at "
     "updated_at password_changed_at"},
    {"artwork_assets",
     "id item_id kind source remote_path language width height created_at locked dominant_color "
     "focus_x analyzed_at"},
    {"audit_events", "id at actor_account_id action target_type target_id details"},
    {"catalog_generation", "id generation"},
    {"collection_parts", "collection_id external_id title year poster_path position"},
    {"collections", "id source external_id name poster_path backdrop_path parts_at"},
    {"debrid_accounts",
     "provider account token_sealed premium_until route_torrents route_hosters error_code "
     "error_message updated_at"},
    {"device_unlocks", "account_id device_id quick_code_hash failed_attempts updated_at"},
    {"devices",
     "id secret_hash name client client_version created_at last_seen_at last_network revoked_at"},
    {"downloads",
     "id owner_id library_id name source_kind source_sealed route state remote_ref cached_ratio "
     "bytes_total bytes_done rate_bps imported_as import_done destination_auto error_code "
     "error_message created_at updated_at finished_at tmdb_id music_artist music_album"},
    {"editions", "id item_id label created_at"},
    {"external_ids", "item_id library_id provider external_id"},
    {"federation_accounts", "account_id granted_at"},
    {"federation_copies",
     "id link_id account_id remote_item title library_id state bytes_done bytes_total error "
     "created_at updated_at"},
    {"federation_grants", "link_id scope target_id level updated_at"},
    {"federation_ids", "link_id kind remote_id local_id level digest"},
    {"federation_invites",
     "id account_id secret_sha256 label expires_at used_at link_id created_at"},
    {"federation_libraries", "library_id link_id remote_id name level"},
    {"federation_links",
     "id account_id peer_key peer_link_id peer_name peer_account_name peer_addresses label state "
     "max_streams transcode_allowed synced_at sync_error last_seen_at created_at updated_at "
     "max_mbps"},
    {"federation_viewers", "link_id account_id"},
    {"file_checksums",
     "file_id algo digest size_bytes mtime_ns ctime_ns state seen_digest detail hashed_at "
     "verified_at due_at"},
    {"guardian_disks", "id disk_key kind label server_data health first_seen_at last_seen_at"},
    {"guardian_events", "id kind severity file_id disk_id detail at acknowledged_at resolved_at"},
    {"guardian_source_disks", "source_id disk_id redundant seen_at"},
    {"invitations",
     "id code_hash created_by role policy note created_at expires_at accepted_at "
     "accepted_account_id revoked_at"},
    {"item_collections", "item_id collection_id"},
    {"item_credits", "item_id person_id role character position"},
    {"job_attempts", "job_id attempt worker started_at finished_at outcome error"},
    {"jobs",
     "id type label payload payload_version priority state run_at attempts max_attempts "
     "lease_owner lease_expires_at heartbeat_at cancel_requested idempotency_key progress "
     "last_error result owner_account_id created_at updated_at started_at finished_at subject "
     "label_key label_params"},
    {"libraries",
     "id name kind owner_account_id created_at updated_at accepts_downloads previews_enabled"},
    {"library_sources",
     "id library_id root_path state state_since state_detail filesystem last_seen_online_at "
     "last_full_scan_at created_at"},
    {"match_candidates",
     "item_id provider external_id title year score created_at poster_path overview"},
    {"media_analyses",
     "file_id status error container duration_ms bit_rate parser_version engine analyzed_at"},
    {"media_arrivals",
     "file_id download_id name tmdb_id bytes_total bytes_done rate_bps state updated_at"},
    {"media_chapters", "file_id position start_ms end_ms title"},
    {"media_extras",
     "id item_id kind source file_id external_key language name official provider position "
     "created_at"},
    {"media_extras_sync", "item_id provider external_id checked_at"},
    {"media_files",
     "id source_id rel_path size_bytes mtime quick_fingerprint presence presence_since "
     "missed_scans first_seen_at last_seen_at analysis_version created_at updated_at version_id "
     "identify_state tags"},
    {"media_items",
     "id library_id kind parent_id root_id index_number match_key title sort_title original_title "
     "year synopsis age_min genres match_state added_at created_at updated_at provider_checked_at"},
    {"media_marker_checks", "file_id size_bytes mtime checked_at"},
    {"media_markers", "file_id kind start_ms end_ms"},
    {"media_streams",
     "file_id stream_index kind codec profile level bit_rate width height frame_rate bit_depth "
     "pix_fmt color_primaries color_transfer color_space color_range hdr dv_profile channels "
     "channel_layout sample_rate language title is_default is_forced hearing_impaired "
     "subtitle_format interlaced hdr_peak_nits wpp"},
    {"media_versions", "id edition_id created_at"},
    {"metadata_values", "item_id field source value is_locked collected_at"},
    {"music_albums", "item_id artist_id artist_tagged compilation musicbrainz_id"},
    {"music_artists", "id library_id name sort_name match_key musicbrainz_id created_at"},
    {"music_enrichment", "album_id release_id group_id checked_at"},
    {"music_feedback", "account_id song kind meta created_at"},
    {"music_plays", "id account_id song artist played_ms skipped at"},
    {"music_queues", "account_id device_id version state position_item position_ms updated_at"},
    {"music_settings", "account_id settings updated_at"},
    {"music_tracks", "item_id disc number artist musicbrainz_id"},
    {"notifications", "id account_id kind params dedupe_key at"},
    {"offline_copies",
     "id account_id item_id file_id version_id mode quality state job_id size_bytes error "
     "created_at ready_at"},
    {"password_proofs", "account_id device_id at"},
    {"people_keys", "rid person_id"},
    {"people",
     "id source external_id name photo_path biography birthday deathday birthplace details_at"},
    {"playback_health",
     "session_id samples tp_n tp_min tp_sum tp_low needed_bps buffer_min speed_n speed_min "
     "speed_sum waits waits_behind updated_at"},
    {"playback_progress",
     "account_id item_id position_ms duration_ms completed last_version_id client_event_at "
     "updated_at"},
    {"playback_session_events", "id session_id at kind position_ms detail"},
    {"playback_sessions",
     "id account_id device_id item_id version_id file_id mode plan state network position_ms "
     "duration_ms seq client_event_at progress_saved_at completed started_at last_activity_at "
     "ended_at end_reason"},
    {"playlist_entries", "id playlist_id track_id position added_at"},
    {"playlists", "id account_id name created_at updated_at"},
    {"policy_libraries", "account_id library_id"},
    {"private_photos",
     "id account_id file_name content_type size_bytes width height taken_at latitude longitude "
     "camera orientation sort_at created_at"},
    {"private_uploads", "id account_id filename size_bytes created_at updated_at"},
    {"push_targets", "device_id account_id handle key_sealed created_at"},
    {"remote_grants", "device_id account_id granted_by created_at"},
    {"scan_runs",
     "id source_id kind state abort_reason files_seen files_new files_changed files_moved "
     "files_missing files_deleted files_settling errors started_at finished_at"},
    {"search_keys", "rid item_id"},
    {"second_factors", "account_id secret_sealed recovery_sealed last_step enabled_at created_at"},
    {"server_instance", "id instance_id created_at last_started_at last_version"},
    {"settings", "key value updated_at updated_by"},
    {"tv_channels", "id source_id number name service variants updated_at logo grp guide_id"},
    {"tv_programmes", "id channel_id start_at end_at title subtitle description category icon"},
    {"tv_sources",
     "id kind name url allow_local host model box_uid state scope epg pvr xmltv_url max_streams "
     "app_token_sealed last_sync_at last_guide_at last_error created_at updated_at url_sealed "
     "xmltv_url_sealed"},
    {"watch_history", "id account_id item_id watched_at"},
    {"welcome_checks", "id account_id at down_bps rtt_ms network device"},
    {"search_words", "item_id title original_title genres credits"},
    {"search_trigrams", "item_id titles"},
    {"people_words", "person_id name"},
  };
  // Tables leaves virtual tables out, so the three full-text tables are dropped from the names to
  // compare.
  std::vector<std::string> want_names;
  for (const auto& [name, cols] : want)
    if (name != "search_words" && name != "search_trigrams" && name != "people_words") want_names.push_back(name);
  EXPECT_EQ(strings::Join(Tables(p), " "), strings::Join(want_names, " "));
  for (const auto& [name, cols] : want)
    EXPECT_EQ(strings::Join(p.Rows("SELECT name FROM pragma_table_info('" + name + "')"), " "), cols) << name;

  // Names of indexes and triggers together, in one sorted list. Each piece of the literal ends
  // with a space, the last one too, which makes it easy to add names.
  const std::string indexes =
    "account_lists_item account_lists_recent account_sessions_device account_sessions_live "
    "artwork_assets_to_analyze audit_events_at device_unlocks_device downloads_library "
    "downloads_owner editions_generation_delete editions_generation_insert "
    "editions_generation_update external_ids_unique federation_copies_library "
    "federation_copies_link federation_ids_local federation_invites_account "
    "federation_links_account file_checksums_digest file_checksums_due file_checksums_state "
    "guardian_events_at guardian_events_disk guardian_events_file guardian_events_open "
    "guardian_source_disks_disk item_collections_collection item_collections_generation_delete "
    "item_collections_generation_insert item_collections_generation_update "
    "item_credits_generation_delete item_credits_generation_insert "
    "item_credits_generation_update item_credits_person jobs_created jobs_finished "
    "jobs_idempotency jobs_leases jobs_owner jobs_ready libraries_name libraries_private_owner "
    "library_sources_generation_delete library_sources_generation_state library_sources_library "
    "library_sources_root media_analyses_generation_delete media_analyses_generation_insert "
    "media_analyses_generation_update media_extras_file media_extras_item media_extras_video "
    "media_files_generation_delete media_files_generation_insert media_files_generation_update "
    "media_files_path media_files_presence media_files_size media_files_to_analyse "
    "media_files_to_identify media_files_version media_items_added media_items_child "
    "media_items_generation_delete media_items_generation_insert media_items_generation_update "
    "media_items_kind_added media_items_kind_title media_items_library media_items_parent_kind "
    "media_items_root media_items_title media_items_to_match media_items_top media_items_year "
    "media_streams_generation_delete media_streams_generation_insert "
    "media_streams_generation_update media_versions_edition media_versions_generation_delete "
    "media_versions_generation_insert media_versions_generation_update metadata_values_manual "
    "music_albums_artist music_artists_name music_feedback_kind music_plays_account "
    "music_queues_device music_queues_recent notifications_account notifications_at "
    "offline_copies_account offline_copies_file offline_copies_item offline_copies_once "
    "password_proofs_device people_words_delete people_words_insert people_words_rename "
    "playback_progress_item playback_progress_latest playback_progress_recent "
    "playback_session_events_session playback_sessions_account playback_sessions_ended "
    "playback_sessions_file playback_sessions_item playback_sessions_live "
    "playlist_entries_order playlist_entries_track playlists_account policy_libraries_library "
    "private_photos_account private_uploads_account private_uploads_updated "
    "push_targets_account scan_runs_source tv_channels_source tv_programmes_channel "
    "tv_programmes_time tv_sources_freebox watch_history_account watch_history_item "
    "welcome_checks_account ";
  // The filter on sql drops the indexes that SQLite makes by itself for UNIQUE and PRIMARY KEY.
  // Join puts spaces between the names only, so one more is added to match the space at the end of
  // the literal.
  EXPECT_EQ(strings::Join(p.Rows("SELECT name FROM sqlite_schema WHERE type IN ('index', 'trigger') "
                        "AND sql IS NOT NULL ORDER BY name"),
                 " ") + " ",
            indexes);

  // Every ordinary table is STRICT.
  for (const auto& name : Tables(p))
    EXPECT_EQ(p.One("SELECT strict FROM pragma_table_list WHERE name = '" + name + "'"), "1") << name;

  // The sealed columns, found by their suffix as the secrets-key check finds them.
  EXPECT_EQ(strings::Join(p.Rows("SELECT m.name || '.' || c.name FROM sqlite_schema m, pragma_table_info(m.name) c "
                        "WHERE m.type = 'table' AND c.name LIKE '%\\_sealed' ESCAPE '\\' ORDER BY 1"),
                 " "),
            "debrid_accounts.token_sealed downloads.source_sealed push_targets.key_sealed "
            "second_factors.recovery_sealed second_factors.secret_sealed tv_sources.app_token_sealed "
            "tv_sources.url_sealed tv_sources.xmltv_url_sealed");

  // The tables are empty at this point, so this says that the schema itself is sound; the tests
  // further down repeat the check on databases that hold rows.
  ExpectSound(p, "final schema");
}

// Rows written at each stage.
struct Step {
  // Has to be the version of an existing file. The loop that writes the rows visits the files, so
  // a step for version 15 or 62 would never be written and nothing would report it.
  int64_t version;    // written right after this version is applied
  // One or more statements, written for the tables as they stand at that version. Columns and
  // tables that come with a later file cannot be used yet; rows for them belong in a later step.
  std::string sql;
};

// One numbering runs through all the steps: accounts 1 and 2, libraries 10 to 12, sources 20 to
// 22, files 30 to 32, media items 40 to 43, edition 50, version 51, jobs 60 and 61, TV rows 70 to
// 73, a playback session 80, downloads 90 to 93. Parents come before their children, because
// foreign keys are on. The Id arguments after each text fill its %s marks in order, so a new row
// needs its ids at the matching place.
const std::vector<Step> kFixture = {
    {10, Sprintf(R"sql(
INSERT INTO accounts (id, email, email_normalized, password_hash, role, display_name, color,
                      created_at, updated_at, password_changed_at)
VALUES (%s, 'ann@example.org', 'ann@example.org', '$argon2id$v=19$x', 'admin', 'Ann', '#112233', 1, 1, 1),
       (%s, 'kid@example.org', 'kid@example.org', '$argon2id$v=19$x', 'child', 'Kid', '#445566', 1, 1, 1);
INSERT INTO account_policies (account_id, updated_at) VALUES (%s, 1), (%s, 1);
INSERT INTO devices (id, secret_hash, name, client, created_at, last_seen_at, last_network)
VALUES (%s, zeroblob(32), 'TV', 'web', 1, 1, 'local');
INSERT INTO account_sessions (id, token_hash, account_id, device_id, state, created_at, last_used_at,
                              idle_expires_at, absolute_expires_at)
VALUES (%s, zeroblob(32), %s, %s, 'active', 1, 1, 2, 3);
INSERT INTO device_unlocks (account_id, device_id, quick_code_hash, updated_at)
VALUES (%s, %s, '$argon2id$v=19$q', 1234);
INSERT INTO libraries (id, name, kind, created_at, updated_at)
VALUES (%s, 'Films', 'movies', 1, 1), (%s, 'Séries', 'series', 1, 1), (%s, 'Musique', 'music', 1, 1);
INSERT INTO library_sources (id, library_id, root_path, state, state_since, created_at)
VALUES (%s, %s, '/m', 'online', 1, 1), (%s, %s, '/s', 'online', 1, 1), (%s, %s, '/mu', 'online', 1, 1);
INSERT INTO media_files (id, source_id, rel_path, size_bytes, mtime, presence, presence_since,
                         first_seen_at, last_seen_at, created_at, updated_at, identify_state)
VALUES (%s, %s, 'amelie.mkv', 10, 1, 'present', 1, 1, 1, 1, 1, 'linked'),
       (%s, %s, 's01e01.mkv', 10, 1, 'present', 1, 1, 1, 1, 1, 'pending'),
       (%s, %s, 'song.flac', 10, 1, 'present', 1, 1, 1, 1, 1, 'unrecognized');
INSERT INTO media_analyses (file_id, status, parser_version, analyzed_at) VALUES (%s, 'ok', 5, 1);
INSERT INTO media_streams (file_id, stream_index, kind, codec) VALUES (%s, 0, 'video', 'hevc');
INSERT INTO media_chapters (file_id, position, start_ms, end_ms) VALUES (%s, 0, 0, 1000);
INSERT INTO scan_runs (id, source_id, kind, state, started_at) VALUES (%s, %s, 'full', 'completed', 1);
INSERT INTO media_items (id, library_id, kind, parent_id, root_id, index_number, match_key, title,
                         sort_title, genres, match_state, added_at, created_at, updated_at,
                         provider_checked_at)
VALUES (%s, %s, 'movie', NULL, %s, NULL, 'amelie 2001', 'Amélie', 'amelie', '["Comédie","Romance"]',
        'auto', 1, 1, 1, 5),
       (%s, %s, 'series', NULL, %s, NULL, 'kaamelott', 'Kaamelott', 'kaamelott', '[]', 'unmatched',
        1, 1, 1, 7);
INSERT INTO media_items (id, library_id, kind, parent_id, root_id, index_number, title, sort_title,
                         match_state, added_at, created_at, updated_at)
VALUES (%s, %s, 'season', %s, %s, 1, 'Livre I', 'livre i', 'unmatched', 1, 1, 1);
INSERT INTO media_items (id, library_id, kind, parent_id, root_id, index_number, title, sort_title,
                         match_state, added_at, created_at, updated_at)
VALUES (%s, %s, 'episode', %s, %s, 1, 'Heat', 'heat', 'unmatched', 1, 1, 1);
INSERT INTO editions (id, item_id, created_at) VALUES (%s, %s, 1);
INSERT INTO media_versions (id, edition_id, created_at) VALUES (%s, %s, 1);
UPDATE media_files SET version_id = %s WHERE id = %s;
INSERT INTO metadata_values (item_id, field, source, value, is_locked, collected_at)
VALUES (%s, 'title', 'manual', '"Amélie"', 1, 1);
INSERT INTO external_ids (item_id, library_id, provider, external_id) VALUES (%s, %s, 'tmdb', '194');
INSERT INTO artwork_assets (id, item_id, kind, source, remote_path, created_at)
VALUES (%s, %s, 'poster', 'provider:tmdb', '/p.jpg', 1);
INSERT INTO match_candidates (item_id, provider, external_id, title, score, created_at)
VALUES (%s, 'tmdb', '1', 'Kaamelott', 0.5, 1);
INSERT INTO jobs (id, type, payload, state, run_at, attempts, max_attempts, created_at, updated_at)
VALUES (%s, 'media.scan', '{}', 'queued', 1, 0, 3, 1, 1),
       (%s, 'media.scan', '{}', 'queued', 1, 0, 99, 1, 1);
INSERT INTO job_attempts (job_id, attempt, worker, started_at, outcome)
VALUES (%s, 1, 'w', 1, 'retry'), (%s, 2, 'w', 1, 'retry'), (%s, 3, 'w', 1, 'retry');
INSERT INTO tv_sources (id, kind, host, state, app_token_sealed, created_at, updated_at)
VALUES (%s, 'freebox', 'mafreebox.freebox.fr', 'linked', x'01', 1, 1);
INSERT INTO tv_channels (id, source_id, number, name, variants, updated_at)
VALUES (%s, %s, 2, 'France 2', '[]', 1);
INSERT INTO tv_programmes (id, channel_id, start_at, end_at, title) VALUES (%s, %s, 1, 2, 'JT');
)sql",
                 Id(1), Id(2), Id(1), Id(2), Id(3), Id(4), Id(1), Id(3), Id(1), Id(3),  //
                 Id(10), Id(11), Id(12),                                                 //
                 Id(20), Id(10), Id(21), Id(11), Id(22), Id(12),                         //
                 Id(30), Id(20), Id(31), Id(21), Id(32), Id(22),                         //
                 Id(30), Id(30), Id(30), Id(99), Id(20),                 //
                 Id(40), Id(10), Id(40), Id(41), Id(11), Id(41),                         //
                 Id(42), Id(11), Id(41), Id(41),                                         //
                 Id(43), Id(11), Id(42), Id(41),                                         //
                 Id(50), Id(40), Id(51), Id(50), Id(51), Id(30),                         //
                 Id(40), Id(40), Id(10), Id(52), Id(40), Id(41),                         //
                 Id(60), Id(61), Id(60), Id(60), Id(61),                                 //
                 Id(70), Id(71), Id(70), Id(72), Id(71))},
    {12, Sprintf(R"sql(
INSERT INTO tv_sources (id, kind, name, url, state, created_at, updated_at)
VALUES (%s, 'm3u', 'Liste', 'https://example.org/tv.m3u', 'active', 1, 1);
)sql",
                 Id(73))},
    {13, Sprintf(R"sql(
INSERT INTO playback_sessions (id, account_id, item_id, version_id, file_id, mode, plan, state,
                               network, started_at, last_activity_at)
VALUES (%s, %s, %s, %s, %s, 'direct_play', '{}', 'playing', 'local', 1, 1);
INSERT INTO playback_progress (account_id, item_id, position_ms, client_event_at, updated_at)
VALUES (%s, %s, 10, 1, 1);
INSERT INTO watch_history (id, account_id, item_id, watched_at) VALUES (%s, %s, %s, 1);
)sql",
                 Id(80), Id(1), Id(40), Id(51), Id(30), Id(1), Id(40), Id(81), Id(1), Id(40))},
    {14, Sprintf(R"sql(
INSERT INTO media_markers (file_id, kind, start_ms, end_ms) VALUES (%s, 'intro', 1000, 60000);
INSERT INTO media_marker_checks (file_id, size_bytes, mtime, checked_at) VALUES (%s, 10, 1, 1);
)sql",
                 Id(31), Id(31))},
    {16, Sprintf(R"sql(
INSERT INTO downloads (id, owner_id, library_id, source_kind, source_sealed, route, state,
                       created_at, updated_at)
VALUES (%s, %s, %s, 'magnet', x'01', 'debrid', 'queued', 1, 1);
INSERT INTO debrid_accounts (provider, updated_at) VALUES ('megadebrid', 1);
)sql",
                 Id(90), Id(1), Id(10))},
    {18, Sprintf("INSERT INTO account_lists (account_id, item_id, added_at) VALUES (%s, %s, 1);",
                 Id(1), Id(40))},
    {22, Sprintf(R"sql(
INSERT INTO people (id, source, external_id, name) VALUES (%s, 'provider:tmdb', '1', 'Audrey Tautou');
INSERT INTO item_credits (item_id, person_id, role, position) VALUES (%s, %s, 'actor', 0);
INSERT INTO collections (id, source, external_id, name) VALUES (%s, 'provider:tmdb', '9', 'Saga');
INSERT INTO item_collections (item_id, collection_id) VALUES (%s, %s);
UPDATE media_items SET provider_checked_at = 9 WHERE id = %s;
)sql",
                 Id(100), Id(40), Id(100), Id(101), Id(40), Id(101), Id(40))},
    // Three events, the last one removed: the counter stands above the highest id left.
    {25, Sprintf(R"sql(
INSERT INTO playback_session_events (session_id, at, kind) VALUES (%s, 1, 'started'), (%s, 2, 'paused'),
                                                                    (%s, 3, 'playing');
DELETE FROM playback_session_events WHERE id = 3;
)sql",
                 Id(80), Id(80), Id(80))},
    {33, Sprintf(R"sql(
INSERT INTO media_extras (id, item_id, kind, source, external_key, name, provider, created_at)
VALUES (%s, %s, 'trailer', 'youtube', 'abc', 'Bande-annonce', 'tmdb', 1);
)sql",
                 Id(110), Id(40))},
    {37, Sprintf(R"sql(
INSERT INTO downloads (id, owner_id, library_id, source_kind, source_sealed, route, state,
                       created_at, updated_at, import_done)
VALUES (%s, %s, %s, 'url', x'02', 'client', 'downloading', 1, 1, 2);
)sql",
                 Id(91), Id(1), Id(10))},
    {39, Sprintf(R"sql(
INSERT INTO downloads (id, owner_id, library_id, source_kind, source_sealed, route, state,
                       created_at, updated_at, destination_auto)
VALUES (%s, %s, %s, 'url', x'03', 'direct', 'extracting', 1, 1, 1);
)sql",
                 Id(92), Id(1), Id(10))},
    {45, Sprintf("UPDATE downloads SET tmdb_id = 194, music_artist = 'A', music_album = 'B' WHERE id = %s;",
                 Id(92))},
    {46, Sprintf(R"sql(
INSERT INTO downloads (id, owner_id, library_id, source_kind, source_sealed, route, state,
                       created_at, updated_at)
VALUES (%s, %s, %s, 'upload', x'04', 'direct', 'queued', 1, 1);
)sql",
                 Id(93), Id(1), Id(10))},
    {47, Sprintf(R"sql(
INSERT INTO media_arrivals (file_id, download_id, name, bytes_total, updated_at)
VALUES (%s, %s, 'amelie.mkv', 10, 1);
)sql",
                 Id(31), Id(93))},
    {48, Sprintf("INSERT INTO playback_session_events (session_id, at, kind) VALUES (%s, 4, 'client_error');",
                 Id(80))},
    {49, Sprintf(R"sql(
INSERT INTO federation_links (id, account_id, peer_key, peer_link_id, peer_name, state, created_at,
                              updated_at)
VALUES (%s, %s, zeroblob(32), %s, 'Chez Paul', 'active', 1, 1);
INSERT INTO federation_ids (link_id, kind, remote_id, local_id) VALUES (%s, 'item', %s, %s);
)sql",
                 Id(120), Id(1), Id(121), Id(120), Id(122), Id(40))},
    {60, Sprintf("INSERT INTO playback_session_events (session_id, at, kind) VALUES (%s, 5, 'lowered');",
                 Id(80))},
};

// What the data steps of some migrations did, checked right after each.
struct Check {
  // Several checks may carry the same version, and all of them run. As with a step, a check for a
  // version without a file is never reached.
  int64_t version;
  // Sees the rows of all earlier steps, but not those of the step with the same version, which are
  // written after the checks. The film's provider_checked_at shows this: written as 5 at version
  // 10, expected as NULL at 22, written again as 9 after 22, and expected as NULL once more at 25.
  std::string query;
  // The rows of the result joined by line breaks, the columns by |. quote() writes a blob with
  // upper-case digits, hence the %032X in the wants beside the lower-case literal of Id. The
  // digits are hexadecimal, so item 40 reads as an id that ends in 28.
  std::string want;
};

// Some wants come from fixture values. Job 60 has attempts 1 and 2 and a limit of 3, and ends at
// 2/5. Job 61 has a single attempt, numbered 3, and a limit of 99, and ends at 3/100. So the count
// is the highest attempt number, not the number of rows, and the limit grows by it but stops at
// 100. The 1234 in password_proofs is the updated_at of the device_unlocks row. Playback event 3
// is deleted at version 25, so the next event must get 4.
const std::vector<Check> kChecks = {
    // The word and trigram tables are filled with the works, accents folded.
    {11, "SELECT quote(item_id), genres FROM search_words WHERE search_words MATCH 'amelie'",
     Sprintf("X'%032X'|Comédie Romance", 40)},
    {11, "SELECT titles FROM search_trigrams WHERE search_trigrams MATCH 'amelie'", "Amélie "},
    {11, "SELECT count(*) FROM search_words", "2"},
    {12, "SELECT kind || ' ' || host || ' ' || max_streams FROM tv_sources ORDER BY id",
     "freebox mafreebox.freebox.fr 2"},
    {12, "SELECT count(*) FROM tv_channels JOIN tv_sources s ON s.id = source_id", "1"},
    {22, Sprintf("SELECT quote(provider_checked_at) FROM media_items WHERE id = %s", Id(40)), "NULL"},
    {22, Sprintf("SELECT provider_checked_at FROM media_items WHERE id = %s", Id(41)), "7"},
    {22, "SELECT credits FROM search_words WHERE search_words MATCH 'kaamelott'", ""},
    {25, Sprintf("SELECT quote(provider_checked_at) FROM media_items WHERE id = %s", Id(40)), "NULL"},
    {28, "SELECT group_concat(live_tv_allowed, ',') FROM (SELECT live_tv_allowed FROM account_policies ORDER BY account_id)",
     "1,0"},
    {28, "SELECT quick_unlocked FROM account_sessions", "0"},
    // Music: the items keep their ids and tree, and audio files of music libraries are
    // identified again.
    {29, "SELECT group_concat(kind, ',') FROM (SELECT kind FROM media_items ORDER BY id)", "movie,series,season,episode"},
    {29, "SELECT group_concat(identify_state, ',') FROM (SELECT identify_state FROM media_files ORDER BY id)",
     "linked,pending,pending"},
    {29, "SELECT tags FROM media_files LIMIT 1", "{}"},
    {31, "SELECT group_concat(key || '=' || value, ',') FROM (SELECT * FROM settings ORDER BY key)",
     "module.livetv.freebox.enabled=true,module.livetv.iptv.enabled=true"},
    {41, "SELECT count(*) FROM media_marker_checks", "0"},
    {41, "SELECT kind FROM media_markers", "intro"},
    {42, "SELECT group_concat(offline_allowed, ',') FROM (SELECT offline_allowed FROM account_policies ORDER BY account_id)",
     "1,0"},
    // The event counter survives the rebuild: a removed id is not given again.
    {49, "SELECT group_concat(id || kind, ',') FROM (SELECT * FROM playback_session_events ORDER BY id)",
     "1started,2paused,4client_error"},
    {52, "SELECT group_concat(attempts || '/' || max_attempts, ',') FROM (SELECT * FROM jobs ORDER BY id)",
     "2/5,3/100"},
    {53, "SELECT quote(person_id) FROM people_words WHERE people_words MATCH 'tautou'", Sprintf("X'%032X'", 100)},
    {55, "SELECT at FROM password_proofs", "1234"},
    {57, "SELECT count(*) FROM sqlite_schema WHERE name IN ('downloads_library', 'media_items_year')", "2"},
    {58, Sprintf("SELECT count(*) FROM search_words w JOIN search_keys k ON k.rid = w.rowid "
                 "WHERE k.item_id = %s AND w.title = 'Amélie'",
                 Id(40)),
     "1"},
    {58, "SELECT count(*) FROM search_keys", "2"},
    {61, "SELECT group_concat(id || kind, ',') FROM (SELECT * FROM playback_session_events ORDER BY id)",
     "1started,2paused,4client_error,5lowered"},
    {61, "SELECT count(*) FROM tv_sources WHERE url_sealed IS NULL AND xmltv_url_sealed IS NULL", "2"},
};

// Tables whose rows a data step changes on purpose, by version.
const std::map<int64_t, std::set<std::string>> kChangedOnPurpose = {
    {22, {"media_items"}}, {25, {"media_items"}}, {29, {"media_files"}}, {31, {"settings"}},
    {41, {"media_marker_checks"}}, {52, {"jobs"}},
};

// Every row of every table, by the columns the table had before the step.
std::map<std::string, std::vector<std::string>> Snapshot(Peek& p) {
  // The first element of each list is not a row but the select list, such as
  // quote(id),quote(name). The comparison after the migration reuses it to read exactly the old
  // columns. A column added by the migration is then no difference, while a dropped or renamed one
  // makes the query fail. An empty table still has this first element.
  std::map<std::string, std::vector<std::string>> out;
  for (const auto& t : Tables(p)) {
    // quote() writes NULL as a word, text in quotes and blobs in hexadecimal. Without it one NULL
    // column would turn the entire joined row into NULL, and a value changed from the number 1 to
    // the text '1' would go unnoticed.
    auto cols = p.Rows("SELECT 'quote(' || name || ')' FROM pragma_table_info('" + t + "')");
    // Sorted by the joined text, because a rebuild may store the rows in another order and that is
    // not a loss.
    out[t] = p.Rows("SELECT " + strings::Join(cols, " || '|' || ") + " FROM " + t + " ORDER BY 1");
    // Goes in front after the query, so it takes no part in the sorting. The comma is what the
    // list is split on later, so a column name must not hold one.
    out[t].insert(out[t].begin(), strings::Join(cols, ","));
  }
  return out;
}

std::set<std::string> Indexes(Peek& p) {
  // Names are enough here, since the comparison asks whether each older index or trigger still
  // exists and not how it is defined.
  auto rows = p.Rows("SELECT name FROM sqlite_schema WHERE type IN ('index', 'trigger') AND sql IS NOT NULL");
  return {rows.begin(), rows.end()};
}

// The migrations applied one by one over a database that holds rows: every rebuild keeps
// every row and value, foreign keys stay sound, and each data step does what it says.
TEST_F(MigrationsTest, OneByOneKeepsEveryRow) {
  // Null during the first file, since there is no database yet and Peek cannot create one. From
  // then on the same connection stays open over all the migrations.
  std::unique_ptr<Peek> peek;
  for (const auto& f : Files()) {
    int64_t v = std::stoll(f.name.substr(0, 5));
    // Taken before the migration runs. In the first round both collections are empty, so the loops
    // over them do nothing.
    auto before = peek ? Snapshot(*peek) : std::map<std::string, std::vector<std::string>>{};
    auto indexes_before = peek ? Indexes(*peek) : std::set<std::string>{};
    auto states = UpTo(v);
    if (!peek) peek = std::make_unique<Peek>(path_);
    Peek& p = *peek;
    // Each round uses a new migrator with one file more than the last, and the earlier files are
    // already recorded as applied. Exactly one state has to come back: none would mean that the
    // new file was passed over, more would mean that an older one ran again.
    ASSERT_EQ(states.size(), 1u) << f.name;
    EXPECT_EQ(states[0].version, v);
    // Walks the tables that existed before the migration, so a new table is not looked at. A table
    // that the migration drops or renames makes the query below fail, and the test with it.
    for (const auto& [table, rows] : before) {
      auto it = kChangedOnPurpose.find(v);
      // The whole table is skipped, not just the changed column. What the data step did there has
      // to be pinned by a query in kChecks, so a new entry in the one list calls for an entry in
      // the other.
      if (it != kChangedOnPurpose.end() && it->second.contains(table)) continue;
      auto cols = strings::Split(rows[0], ",");
      // Repeats the query of Snapshot with the stored select list on the table as it is now. The
      // list is then put back at the front, so that both vectors have the same form and compare
      // element by element.
      auto now = p.Rows("SELECT " + strings::Join(cols, " || '|' || ") + " FROM " + table + " ORDER BY 1");
      now.insert(now.begin(), rows[0]);
      EXPECT_EQ(now, rows) << table << " after " << f.name;
    }
    ExpectSound(p, f.name);
    // A rebuild re-creates the indexes and triggers of its table; only 00012 replaces one.
    auto indexes_now = Indexes(p);
    // Reports losses only; an index or trigger that the migration adds is fine. Dropping a table
    // in SQLite drops its indexes and triggers along with it, so a rebuild that forgets to create
    // one again is caught here.
    for (const auto& name : indexes_before)
      if (!(v == 12 && name == "tv_sources_kind")) {
        EXPECT_TRUE(indexes_now.contains(name)) << name << " after " << f.name;
      }
    // Runs before the rows of the same version are written, so the checks see the work of the
    // migration alone. The 1,0 wanted at 28 and 42 belongs to the admin account 1 and the child
    // account 2. Their policy rows were written at version 10 without these columns, so the values
    // must come from the migrations.
    for (const auto& c : kChecks)
      if (c.version == v) {
        EXPECT_EQ(strings::Join(p.Rows(c.query), "\n"), c.want) << f.name << ": " << c.query;
      }
    // Written last in the round: the next round's snapshot then contains these rows, and the next
    // file is the first one that has to keep them.
    for (const auto& s : kFixture)
      if (s.version == v) {
        // An ASSERT, since later steps and checks build on these rows and would fail one after
        // another without them.
        ASSERT_EQ(p.Exec(s.sql), "") << "fixture after " << f.name;
      }
  }

  // The loop has left the full fixture in the database at the newest version. The rows below use
  // the ids 130 to 132, which the fixture leaves free, and build on its libraries 10 and 12 and
  // its film 40.
  Peek& p = *peek;
  // The parent trigger in its final form: a track under an album, never under a film.
  EXPECT_EQ(p.Exec(Sprintf("INSERT INTO media_items (id, library_id, kind, root_id, match_key, title, sort_title, "
                           "match_state, added_at, created_at, updated_at) "
                           "VALUES (%s, %s, 'album', %s, 'k', 'Album', 'album', 'auto', 1, 1, 1)",
                           Id(130), Id(12), Id(130))),
            "");
  // Library 12 is the music library of the fixture and also the one the album is in, and the album
  // is both parent and root, so the row is accepted.
  EXPECT_EQ(p.Exec(Sprintf("INSERT INTO media_items (id, library_id, kind, parent_id, root_id, index_number, title, "
                           "sort_title, match_state, added_at, created_at, updated_at) "
                           "VALUES (%s, %s, 'track', %s, %s, 1, 'Un', 'un', 'auto', 1, 1, 1)",
                           Id(131), Id(12), Id(130), Id(130))),
            "");
  // The film 40 is in library 10, as is the new row, and it is its own root. Only the kind of the
  // parent is wrong, so the refusal comes from that rule alone. The wanted text is the message of
  // the trigger.
  EXPECT_EQ(p.Exec(Sprintf("INSERT INTO media_items (id, library_id, kind, parent_id, root_id, index_number, title, "
                           "sort_title, match_state, added_at, created_at, updated_at) "
                           "VALUES (%s, %s, 'track', %s, %s, 2, 'Deux', 'deux', 'auto', 1, 1, 1)",
                           Id(132), Id(10), Id(40), Id(40))),
            "media_items: parent of a different kind or library");
}

TEST_F(MigrationsTest, FullTextTablesFoldCaseAndAccents) {
  UpTo(1331);
  Peek p(path_);
  // Writes the search rows by hand for one made-up work that has no row in media_items. Rowid 1 is
  // used in both full-text tables, and search_keys ties the same number to the item id.
  ASSERT_EQ(p.Exec(Sprintf("INSERT INTO search_keys (rid, item_id) VALUES (1, %s);"
                           "INSERT INTO search_words (rowid, item_id, title, original_title, genres, credits) "
                           "VALUES (1, %s, 'Le Fabuleux Destin d''Amélie Poulain', '', 'Comédie', 'Audrey Tautou');"
                           "INSERT INTO search_trigrams (rowid, item_id, titles) "
                           "VALUES (1, %s, 'Le Fabuleux Destin d''Amélie Poulain ');",
                           Id(1), Id(1), Id(1))),
            "");
  // MATCH on the table name searches all its columns: comedie is found in genres and tautou in
  // credits. Several words must all occur but need not stand side by side, so destin amelie
  // matches although a d stands between the two in the title.
  for (const char* q : {"amelie", "AMÉLIE", "comedie", "tautou", "destin amelie"})
    EXPECT_EQ(p.One(Sprintf("SELECT rowid FROM search_words WHERE search_words MATCH '%s'", q)), "1") << q;
  // The trigram table finds pieces of words: melie and poul are parts of Amélie and Poulain. A
  // piece needs at least three letters to be found this way.
  for (const char* q : {"amelie", "melie poul", "fabuleux"})
    EXPECT_EQ(p.One(Sprintf("SELECT rowid FROM search_trigrams WHERE search_trigrams MATCH '%s'", q)), "1") << q;
  // The last three letters, lia, occur nowhere in the title, so a word that shares only its
  // beginning does not match.
  EXPECT_EQ(p.One("SELECT count(*) FROM search_trigrams WHERE search_trigrams MATCH 'amelia'"), "0");

  // people_words follows people through its three triggers.
  auto find = [&](const char* q) {
    // Counts the matches instead of reading a row, so that no match gives 0 and a person indexed
    // twice would give 2.
    return p.One(Sprintf("SELECT count(*) FROM people_words WHERE people_words MATCH '%s'", q));
  };
  // The test writes to people alone; the row in people_words has to come from the insert trigger.
  ASSERT_EQ(p.Exec(Sprintf("INSERT INTO people (id, source, external_id, name) VALUES (%s, 'provider:tmdb', '7', 'Zoë Kravitz')",
                           Id(2))),
            "");
  EXPECT_EQ(find("zoe"), "1");
  // An update that leaves the name alone must neither remove the person's word row nor add a
  // second one, so the count stays at 1.
  ASSERT_EQ(p.Exec(Sprintf("UPDATE people SET photo_path = '/z.jpg' WHERE id = %s", Id(2))), "");
  EXPECT_EQ(p.One("SELECT count(*) FROM people_words"), "1");
  // A rename has to take the old words out and put the new ones in. Afterwards kravitz is gone,
  // while zoe still matches because Zoé folds to the same word as Zoë did.
  ASSERT_EQ(p.Exec(Sprintf("UPDATE people SET name = 'Zoé K.' WHERE id = %s", Id(2))), "");
  EXPECT_EQ(find("kravitz"), "0");
  EXPECT_EQ(find("zoe"), "1");
  // Without the delete trigger the word row would stay behind, and a search would return a person
  // who no longer exists.
  ASSERT_EQ(p.Exec(Sprintf("DELETE FROM people WHERE id = %s", Id(2))), "");
  EXPECT_EQ(p.One("SELECT count(*) FROM people_words"), "0");
}

// The row rules of the catalogue tables in their final form, each statement run on its own
// against a film library with a series, a season, a film with an edition and a version, and
// a second film library with its own series.
TEST_F(MigrationsTest, CatalogueRowRules) {
  UpTo(1331);
  Peek p(path_);
  // The cases below refer to these ids: libraries 1 and 2, source 3, series 10, film 11, the
  // second library's series 12, season 13, edition 20, version 21 and file 30. The film already
  // holds the TMDB id 603 in library 1, which the cases on external ids build on.
  ASSERT_EQ(p.Exec(Sprintf(R"sql(
INSERT INTO libraries (id, name, kind, created_at, updated_at)
VALUES (%s, 'Films', 'movies', 1, 1), (%s, 'Autres', 'movies', 1, 1);
INSERT INTO library_sources (id, library_id, root_path, state, state_since, created_at)
VALUES (%s, %s, '/m', 'online', 1, 1);
INSERT INTO media_items (id, library_id, kind, root_id, title, sort_title, match_state, added_at, created_at, updated_at)
VALUES (%s, %s, 'series', %s, 'Série', 'serie', 'auto', 1, 1, 1),
       (%s, %s, 'movie', %s, 'Film', 'film', 'auto', 1, 1, 1),
       (%s, %s, 'series', %s, 'Autre', 'autre', 'auto', 1, 1, 1);
INSERT INTO media_items (id, library_id, kind, parent_id, root_id, index_number, title, sort_title, match_state,
                         added_at, created_at, updated_at)
VALUES (%s, %s, 'season', %s, %s, 1, 'Saison 1', 'saison 1', 'auto', 1, 1, 1);
INSERT INTO editions (id, item_id, label, created_at) VALUES (%s, %s, '', 1);
INSERT INTO media_versions (id, edition_id, created_at) VALUES (%s, %s, 1);
INSERT INTO media_files (id, source_id, rel_path, size_bytes, mtime, presence, presence_since, first_seen_at,
                         last_seen_at, created_at, updated_at, version_id, identify_state)
VALUES (%s, %s, 'film.mkv', 1, 1, 'present', 1, 1, 1, 1, 1, %s, 'linked');
INSERT INTO external_ids (item_id, library_id, provider, external_id) VALUES (%s, %s, 'tmdb', '603');
)sql",
                           Id(1), Id(2), Id(3), Id(1),                                           //
                           Id(10), Id(1), Id(10), Id(11), Id(1), Id(11), Id(12), Id(2), Id(12),  //
                           Id(13), Id(1), Id(10), Id(10),                                        //
                           Id(20), Id(11), Id(21), Id(20), Id(30), Id(3), Id(21), Id(11), Id(1))),
            "");
  // An item row; parent 0 is none.
  auto item = [](int id, int lib, const char* kind, int parent, int root, const char* index, const char* year,
                 const char* age, const char* genres) {
    // index, year and age go into the statement as bare SQL, so a caller passes the word NULL or a
    // number as text. kind and genres are put in quotes here. The title is made from the id, T40
    // for 40, so the rows can be told apart.
    return Sprintf("INSERT INTO media_items (id, library_id, kind, parent_id, root_id, index_number, title, "
                   "sort_title, match_state, year, age_min, genres, added_at, created_at, updated_at) "
                   "VALUES (%s, %s, '%s', %s, %s, %s, 'T%d', 't', 'auto', %s, %s, '%s', 1, 1, 1)",
                   Id(id), Id(lib), kind, parent ? Id(parent) : "NULL", Id(root), index, id, year, age, genres);
  };
  struct Case {
    std::string name, sql, want;  // want: the error text, "" for success
  };
  // One message serves two rules: the trigger raises it for a parent of the wrong kind and for a
  // parent in another library.
  const std::string trigger = "media_items: parent of a different kind or library";
  // SQLite puts the expression of an unnamed CHECK after this prefix, so the wants below repeat
  // the constraints as the schema writes them. Rewording a constraint in a migration changes the
  // error text and needs the same change here.
  const std::string check = "CHECK constraint failed: ";
  // Item 43 has no parent but names 11 as its root, so the first CHECK compares 1 with 0. Item 44
  // is its own root and passes that rule, then fails the next one as a season without parent. 1879
  // is one below the lowest year, and 14 falls between the allowed ages 12 and 16. The accepted
  // cases show how far a rule reaches: a second edition is fine with another label, and the same
  // external id is fine in another library.
  const Case cases[] = {
      {"episode under a series", item(40, 1, "episode", 10, 10, "1", "NULL", "NULL", "[]"), trigger},
      {"season under another library's series", item(41, 1, "season", 12, 12, "2", "NULL", "NULL", "[]"), trigger},
      {"episode under a season", item(42, 1, "episode", 13, 10, "1", "NULL", "NULL", "[]"), ""},
      {"top-level item that is not its own root", item(43, 1, "movie", 0, 11, "NULL", "NULL", "NULL", "[]"),
       check + "(parent_id IS NULL) = (root_id = id)"},
      {"season without parent", item(44, 1, "season", 0, 44, "3", "NULL", "NULL", "[]"),
       check + "(kind IN ('season', 'episode', 'track')) = (parent_id IS NOT NULL)"},
      {"age 14", item(45, 1, "movie", 0, 45, "NULL", "NULL", "14", "[]"),
       check + "age_min IS NULL OR age_min IN (0, 10, 12, 16, 18)"},
      {"year 1879", item(46, 1, "movie", 0, 46, "NULL", "1879", "NULL", "[]"),
       check + "year IS NULL OR year BETWEEN 1880 AND 2200"},
      {"year unknown", item(47, 2, "movie", 0, 47, "NULL", "NULL", "NULL", "[]"), ""},
      {"genres as an object", item(48, 2, "series", 0, 48, "NULL", "NULL", "NULL", "{\"a\":1}"),
       check + "json_valid(genres) AND json_type(genres) = 'array'"},
      {"a second default edition",
       Sprintf("INSERT INTO editions (id, item_id, label, created_at) VALUES (%s, %s, '', 1)", Id(22), Id(11)),
       "UNIQUE constraint failed: editions.item_id, editions.label"},
      {"a labelled edition",
       Sprintf("INSERT INTO editions (id, item_id, label, created_at) VALUES (%s, %s, 'Director''s Cut', 1)", Id(23),
               Id(11)),
       ""},
      {"the same TMDB id in another library",
       Sprintf("INSERT INTO external_ids (item_id, library_id, provider, external_id) VALUES (%s, %s, 'tmdb', '603')",
               Id(12), Id(2)),
       ""},
      {"the same TMDB id twice in one library",
       Sprintf("INSERT INTO external_ids (item_id, library_id, provider, external_id) VALUES (%s, %s, 'tmdb', '603')",
               Id(10), Id(1)),
       "UNIQUE constraint failed: external_ids.library_id, external_ids.provider, external_ids.external_id"},
      {"a deleted version keeps its files", Sprintf("DELETE FROM media_versions WHERE id = %s", Id(21)), ""},
  };
  // The cases run in order on one database. A refused statement changes nothing, but accepted rows
  // stay, so each new item or edition has an id of its own. The case that deletes version 21 comes
  // last, and its effect on the file is read after the loop.
  for (const auto& c : cases) EXPECT_EQ(p.Exec(c.sql), c.want) << c.name;
  // The count of 1 shows that the file row was not deleted along with its version. The link is
  // cleared to NULL, while identify_state keeps the value linked.
  EXPECT_EQ(
      p.One(Sprintf("SELECT count(*), coalesce(version_id, 'NULL'), identify_state FROM media_files WHERE id = %s",
                    Id(30))),
      "1|NULL|linked");
  ExpectSound(p, "catalogue rules");
}

// Each file's reverse step, run by hand here since the program never runs one: all the
// way down leaves no table, and going up again gives the same schema.
TEST_F(MigrationsTest, DownSectionsUndoEverything) {
  UpTo(1331);
  // Kept outside the block, because the Peek inside is closed before the migrator builds the
  // schema a second time, and the two schemas are compared after that.
  std::string first;
  {
    Peek p(path_);
    first = Schema(p);
    const auto& files = Files();
    // Newest first, since a later file may have changed the tables that an earlier one made, and
    // its reverse step expects them in that changed form.
    for (auto it = files.rbegin(); it != files.rend(); ++it) {
      std::string text(it->sql);
      // Everything from this marker to the end of the file is the reverse step. A file without the
      // marker fails the test here.
      auto at = text.find("-- migrate:down\n");
      ASSERT_NE(at, std::string::npos) << it->name;
      // The marker itself stays in the text, which does no harm: to SQLite it is a comment.
      std::string down = text.substr(at);
      if (text.find("-- migrate:no-transaction") != std::string::npos) {
        ASSERT_EQ(p.Exec(down), "") << it->name;
      } else {
        // The transaction keeps all of the step or none of it: if a statement fails, COMMIT is not
        // reached, the test ends, and closing the connection rolls the rest back. The line break
        // before COMMIT matters when the step ends in a -- comment, which would otherwise swallow
        // it.
        ASSERT_EQ(p.Exec("BEGIN IMMEDIATE;\n" + down + "\nCOMMIT;"), "") << it->name;
      }
      // Checked after every file and not just at the end, so that a failure names the step that
      // caused it.
      ExpectSound(p, "down " + it->name);
    }
    // The table schema_migrations still exists at this point, but Tables does not list it, so an
    // empty text means that the ordinary tables are all gone.
    EXPECT_EQ(strings::Join(Tables(p), " "), "");
    // The migrator makes its version table again at its next use.
    ASSERT_EQ(p.Exec("DROP TABLE schema_migrations"), "");
    // Covers what Tables does not show: an index, trigger or view that a reverse step left behind.
    EXPECT_EQ(p.One("SELECT count(*) FROM sqlite_schema WHERE type <> 'table'"), "0");
  }
  // The reverse steps were run without the migrator, so its own table still listed every file as
  // applied. Had it not been dropped above, Up would have found nothing to do; with a new one it
  // applies all 63 again.
  EXPECT_EQ(UpTo(1331).size(), 63u);
  Peek p(path_);
  // Compares types, names and the stored CREATE statements as text, so a table that comes back
  // with a column missing or in another place is a difference.
  EXPECT_EQ(Schema(p), first);
}

// A database holding music (artists, an album and its track linked to a file, an
// enrichment row, a playlist entry, a playback session of the track with its event,
// progress and history) goes down below the music tables and up again, sound at every step.
TEST_F(MigrationsTest, MusicGoesDownAndUpAgain) {
  UpTo(1331);
  {
    Peek p(path_);
    // The ids are account 1, library 10, source 20, file 30, album 40, track 41, edition 50,
    // version 51, artists 60 and 61, playlist 70 with entry 71, playback session 80 and history
    // row 81. The file is inserted first and linked to its version afterwards, because the version
    // needs the edition and the edition needs the track. It starts as linked and with tags, so
    // that the way down has something to undo.
    ASSERT_EQ(p.Exec(Sprintf(R"sql(
INSERT INTO accounts (id, email, email_normalized, password_hash, role, display_name, color,
                      created_at, updated_at, password_changed_at)
VALUES (%s, 'ann@example.org', 'ann@example.org', '$argon2id$v=19$x', 'admin', 'Ann', '#112233', 1, 1, 1);
INSERT INTO libraries (id, name, kind, created_at, updated_at) VALUES (%s, 'Musique', 'music', 1, 1);
INSERT INTO library_sources (id, library_id, root_path, state, state_since, created_at)
VALUES (%s, %s, '/mu', 'online', 1, 1);
INSERT INTO media_files (id, source_id, rel_path, size_bytes, mtime, presence, presence_since,
                         first_seen_at, last_seen_at, created_at, updated_at, identify_state, tags)
VALUES (%s, %s, 'A/Alb/01.flac', 10, 1, 'present', 1, 1, 1, 1, 1, 'linked', '{"artist":"A"}');
INSERT INTO media_items (id, library_id, kind, root_id, match_key, title, sort_title, age_min, match_state,
                         added_at, created_at, updated_at)
VALUES (%s, %s, 'album', %s, 'd:a/alb|alb', 'Alb', 'alb', 0, 'unmatched', 1, 1, 1);
INSERT INTO media_items (id, library_id, kind, parent_id, root_id, index_number, title, sort_title, match_state,
                         added_at, created_at, updated_at)
VALUES (%s, %s, 'track', %s, %s, 1048576, 'Un', 'un', 'unmatched', 1, 1, 1);
INSERT INTO editions (id, item_id, created_at) VALUES (%s, %s, 1);
INSERT INTO media_versions (id, edition_id, created_at) VALUES (%s, %s, 1);
UPDATE media_files SET version_id = %s WHERE id = %s;
INSERT INTO metadata_values (item_id, field, source, value, collected_at)
VALUES (%s, 'title', 'provider:tags', '"Alb"', 1), (%s, 'title', 'provider:tags', '"Un"', 1);
INSERT INTO music_artists (id, library_id, name, sort_name, match_key, created_at)
VALUES (%s, %s, 'A', 'a', 'a', 1), (%s, %s, 'Artistes variés', 'artistes varies', 'various artists', 1);
INSERT INTO music_albums (item_id, artist_id) VALUES (%s, %s);
INSERT INTO music_tracks (item_id, disc, number, artist) VALUES (%s, 1, 1, 'A');
INSERT INTO music_enrichment (album_id, release_id, checked_at) VALUES (%s, 'rel', 1);
INSERT INTO playlists (id, account_id, name, created_at, updated_at) VALUES (%s, %s, 'Été', 1, 1);
INSERT INTO playlist_entries (id, playlist_id, track_id, position, added_at) VALUES (%s, %s, %s, 1, 1);
INSERT INTO playback_sessions (id, account_id, item_id, version_id, file_id, mode, plan, state,
                               network, started_at, last_activity_at)
VALUES (%s, %s, %s, %s, %s, 'direct_play', '{}', 'playing', 'local', 1, 1);
INSERT INTO playback_session_events (session_id, at, kind) VALUES (%s, 1, 'started');
INSERT INTO playback_progress (account_id, item_id, position_ms, client_event_at, updated_at)
VALUES (%s, %s, 10, 1, 1);
INSERT INTO watch_history (id, account_id, item_id, watched_at) VALUES (%s, %s, %s, 1);
)sql",
                             Id(1), Id(10), Id(20), Id(10), Id(30), Id(20),  //
                             Id(40), Id(10), Id(40), Id(41), Id(10), Id(40), Id(40), Id(50), Id(41), Id(51), Id(50),
                             Id(51), Id(30), Id(40), Id(41),                                        //
                             Id(60), Id(10), Id(61), Id(10), Id(40), Id(60), Id(41), Id(40),        //
                             Id(70), Id(1), Id(71), Id(70), Id(41),                                 //
                             Id(80), Id(1), Id(41), Id(51), Id(30), Id(80), Id(1), Id(41), Id(81), Id(1), Id(41))),
              "");
    // Makes sure the rows are sound before the first step down, so that a later failure is due to
    // a reverse step and not to the fixture.
    ExpectSound(p, "music fixture");
    const auto& files = Files();
    // Stops after undoing 00029, so the files up to 00028 stay applied and the database ends in
    // the form it had before the music tables.
    for (auto it = files.rbegin(); it != files.rend() && std::stoll(it->name.substr(0, 5)) >= 29; ++it) {
      std::string text(it->sql);
      // The marker is not checked here as it is in DownSectionsUndoEverything, which goes through
      // every file.
      std::string down = text.substr(text.find("-- migrate:down\n"));
      if (text.find("-- migrate:no-transaction") != std::string::npos) {
        ASSERT_EQ(p.Exec(down), "") << it->name;
      } else {
        ASSERT_EQ(p.Exec("BEGIN IMMEDIATE;\n" + down + "\nCOMMIT;"), "") << it->name;
      }
      ExpectSound(p, "down " + it->name);
      // Takes the file out of the migrator's record, so that Up applies it again later. The record
      // cannot be dropped as a whole here, because the older files stay applied. SQL reads the
      // five digits as a number: 00029 is 29.
      ASSERT_EQ(p.Exec(Sprintf("DELETE FROM schema_migrations WHERE version_id = %s", it->name.substr(0, 5))), "");
    }
    // Below the music tables: the file waits again, nothing of the music is left.
    EXPECT_EQ(p.One("SELECT identify_state, version_id FROM media_files"), "unrecognized|NULL");
    // The album and its track were the only items, so none may be left.
    EXPECT_EQ(p.One("SELECT count(*) FROM media_items"), "0");
    // One returns text, so + joins the three counts into one string, and 000 means that all three
    // tables are empty. Their rows pointed at the track and had to go with it.
    EXPECT_EQ(p.One("SELECT count(*) FROM playback_sessions") + p.One("SELECT count(*) FROM playback_progress") +
                  p.One("SELECT count(*) FROM watch_history"),
              "000");
  }
  // The versions 1 to 28 without 15 are 27 files, and 63 less 27 leaves the 36 that were undone.
  EXPECT_EQ(UpTo(1331).size(), 36u);
  Peek p(path_);
  // The rows that survived the way down have been carried through all 36 files again by now. The
  // tags from the fixture are not among them: the file is expected with the empty object and not
  // with its artist.
  ExpectSound(p, "up again");
  // The music library's file is sent back to identification with its tags.
  EXPECT_EQ(p.One("SELECT identify_state, tags FROM media_files"), "pending|{}");
}

}  // namespace
}  // namespace quillmere::migrations
