// Named queries of the accounts' playlists: the playlists of an account, their entries in
// order, the changes of one transaction each (ownership and limits checked inside it), and
// the tracks of entries that a caller may hear.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "dbgen/music.h"
#include "sqlitedb/conn.h"

namespace quillmere::dbgen {

using sqlitedb::Bytes;

// A row of playlists (the account left out).
struct Playlist {
  Bytes id;
  std::string name;
  int64_t created_at = 0;
  int64_t updated_at = 0;
};
Status ScanPlaylist(sqlitedb::Rows& rows, Playlist& p);

// The number of the account's playlists.
Result<int64_t> CountPlaylists(const Context& ctx, sqlitedb::DBTX& db, const Bytes& account_id);

struct InsertPlaylistParams {
  Bytes id;
  Bytes account_id;
  std::string name;
  int64_t created_at = 0;
  int64_t updated_at = 0;
};
Status InsertPlaylist(const Context& ctx, sqlitedb::DBTX& db, const InsertPlaylistParams& p);

// The account's playlists, latest changed first, then by id.
Result<std::vector<Playlist>> PlaylistsOf(const Context& ctx, sqlitedb::DBTX& db, const Bytes& account_id);

struct PlaylistOfParams {
  Bytes id;
  Bytes account_id;
};
// The account's playlist of that id.
Result<Playlist> PlaylistOf(const Context& ctx, sqlitedb::DBTX& db, const PlaylistOfParams& p);

struct RenamePlaylistParams {
  std::string name;
  int64_t updated_at = 0;
  Bytes id;
  Bytes account_id;
};
Result<int64_t> RenamePlaylist(const Context& ctx, sqlitedb::DBTX& db, const RenamePlaylistParams& p);

// Deletes the account's playlist (its entries with it).
Result<int64_t> DeletePlaylist(const Context& ctx, sqlitedb::DBTX& db, const PlaylistOfParams& p);

struct TouchPlaylistParams {
  int64_t updated_at = 0;
  Bytes id;
};
Status TouchPlaylist(const Context& ctx, sqlitedb::DBTX& db, const TouchPlaylistParams& p);

struct PlaylistEntryRow {
  Bytes id;
  Bytes track_id;
};
// The entries of the account's playlist, by position then id (none for another's).
Result<std::vector<PlaylistEntryRow>> PlaylistEntriesOf(const Context& ctx, sqlitedb::DBTX& db,
                                                        const PlaylistOfParams& p);

struct PlaylistFillRow {
  int64_t entries = 0;
  int64_t last_position = 0;  // 0 without entries
};
// How many entries the playlist holds and its greatest position.
Result<PlaylistFillRow> PlaylistFill(const Context& ctx, sqlitedb::DBTX& db, const Bytes& playlist_id);

struct InsertPlaylistEntryParams {
  Bytes id;
  Bytes playlist_id;
  Bytes track_id;
  int64_t position = 0;
  int64_t added_at = 0;
};
Status InsertPlaylistEntry(const Context& ctx, sqlitedb::DBTX& db, const InsertPlaylistEntryParams& p);

struct DeletePlaylistEntryParams {
  Bytes id;
  Bytes playlist_id;
};
Result<int64_t> DeletePlaylistEntry(const Context& ctx, sqlitedb::DBTX& db, const DeletePlaylistEntryParams& p);

struct ShiftPlaylistEntriesParams {
  int64_t by = 0;
  Bytes playlist_id;
};
// Adds by to the position of every entry of the playlist.
Status ShiftPlaylistEntries(const Context& ctx, sqlitedb::DBTX& db, const ShiftPlaylistEntriesParams& p);

struct SetEntryPositionParams {
  int64_t position = 0;
  Bytes id;
  Bytes playlist_id;
};
Result<int64_t> SetEntryPosition(const Context& ctx, sqlitedb::DBTX& db, const SetEntryPositionParams& p);

struct PlaylistTracksParams {
  std::string libs;  // JSON list of hex ids
  int64_t age_limit = 0;
  std::string tracks;  // JSON list of hex ids
};
// The tracks of the list that have a live file under a visible album (?1 libraries, ?2 age
// ceiling), by track, present files first, then the highest bit rate; the album's title
// last. Several rows per track: the first stands for it.
Result<std::vector<SearchMusicTracksRow>> PlaylistTracks(const Context& ctx, sqlitedb::DBTX& db,
                                                         const PlaylistTracksParams& p);

}  // namespace quillmere::dbgen
