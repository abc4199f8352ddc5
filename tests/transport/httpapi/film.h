// One film in the database (library, source, item, edition, version and file rows) whose file
// lies in a folder of the test, and the catalogue's answer for it: H.264 1080p and AAC
// stereo, two hours. For the tests of the routes that play or keep a title.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "catalog/playable.h"
#include "platform/id/id.h"
#include "sqlitedb/sqlitedb.h"

namespace quillmere::httpapi {

struct TestFilm {
  id::ID item = id::New(), version = id::New(), file = id::New();
  std::string root, rel_path;
  int64_t size = 0;

  // Inserts the rows; a failing statement fails the test.
  void Insert(const Context& ctx, sqlitedb::DB& db) const {
    id::ID lib = id::New(), src = id::New(), ed = id::New();
    auto exec = [&](const std::string& sql, const sqlitedb::Args& args) {
      ASSERT_TRUE(sqlitedb::Exec(ctx, db.Writer(), sql, args)) << sql;
    };
    exec("INSERT INTO libraries (id, name, kind, created_at, updated_at) VALUES (?, 'Films', 'movies', 1, 1)",
         {lib.Bytes()});
    exec("INSERT INTO library_sources (id, library_id, root_path, state, state_since, created_at) "
         "VALUES (?, ?, ?, 'online', 1, 1)",
         {src.Bytes(), lib.Bytes(), root});
    exec("INSERT INTO media_items (id, library_id, kind, root_id, match_key, title, sort_title, match_state, "
         "added_at, created_at, updated_at) VALUES (?, ?, 'movie', ?, 'k', 'Film', 'film', 'unmatched', 1, 1, 1)",
         {item.Bytes(), lib.Bytes(), item.Bytes()});
    exec("INSERT INTO editions (id, item_id, label, created_at) VALUES (?, ?, '', 1)", {ed.Bytes(), item.Bytes()});
    exec("INSERT INTO media_versions (id, edition_id, created_at) VALUES (?, ?, 1)", {version.Bytes(), ed.Bytes()});
    exec("INSERT INTO media_files (id, source_id, rel_path, size_bytes, mtime, presence, presence_since, "
         "first_seen_at, last_seen_at, created_at, updated_at, version_id, identify_state) "
         "VALUES (?, ?, ?, ?, 1, 'present', 1, 1, 1, 1, 1, ?, 'linked')",
         {file.Bytes(), src.Bytes(), rel_path, size, version.Bytes()});
  }

  // The catalogue's answer, in that container and video codec.
  catalog::Playable Playable(const std::string& container = "mp4", const std::string& video = "h264") const {
    catalog::Playable pl;
    pl.item_id = item;
    pl.version_id = version;
    pl.file_id = file;
    pl.source_root = root;
    pl.rel_path = rel_path;
    pl.size = size;
    pl.container = container;
    pl.duration = hours(2);
    pl.bit_rate = 5000000;
    pl.streams = {mediaanalysis::Stream{.index = 0, .kind = "video", .codec = video, .profile = "High", .level = 40,
                                        .width = 1920, .height = 1080, .frame_rate = "24/1", .bit_depth = 8,
                                        .pix_fmt = "yuv420p", .hdr = "none", .is_default = true},
                  mediaanalysis::Stream{.index = 1, .kind = "audio", .codec = "aac", .channels = 2,
                                        .sample_rate = 48000, .is_default = true}};
    return pl;
  }
};

}  // namespace quillmere::httpapi
