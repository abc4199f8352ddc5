// The accounts' playlists: each change one write transaction that checks, inside it, that
// the playlist is the caller's and that the limits hold, so concurrent requests can never
// pass them.
#include "catalog/music.h"
#include "catalog/sqlstore/internal.h"
#include "catalog/sqlstore/store.h"
#include "dbgen/playlists.h"

namespace quillmere::catalog::sqlstore {

namespace {

// The playlist exists and is the account's.
Status Owned(const Context& ctx, sqlitedb::Tx& tx, const id::ID& account, const id::ID& playlist) {
  // The account is part of the lookup, so a playlist of someone else gives no row, just like one
  // that does not exist. Running it on the caller's transaction ties the answer to the writes that
  // follow.
  Result<dbgen::Playlist> row =
      dbgen::PlaylistOf(ctx, tx, {.id = IdBytes(playlist), .account_id = IdBytes(account)});
  if (row) return Ok();
  // Only the missing row is translated; other database errors pass through, so that a failed read
  // is not reported as a missing playlist.
  return Fail(Is(row.error(), sqlitedb::kErrNoRows) ? catalog::kErrNotFound : row.error());
}

// A change that touched no row found nothing to change.
Status OneRow(const Result<int64_t>& changed) {
  // The error is checked before the count, which exists only when the statement succeeded.
  if (!changed) return Fail(changed.error());
  if (*changed == 0) return Fail(catalog::kErrNotFound);
  return Ok();
}

// The reverse of what CreatePlaylist stores: times come back from Unix milliseconds, and an id
// that cannot be read fails the conversion.
Result<PlaylistRow> ToPlaylist(const dbgen::Playlist& r) {
  return PlaylistRow{.id = TRY(id::FromBytes(r.id)),
                     .name = r.name,
                     .created_at = FromUnixMilli(r.created_at),
                     .updated_at = FromUnixMilli(r.updated_at)};
}

}  // namespace

// The caller supplies the id and both times in the row; most is the largest number of playlists
// the account may hold.
Status Store::CreatePlaylist(const Context& ctx, const id::ID& account, const PlaylistRow& row, int64_t most) const {
  return db_->WithTx(ctx, [&](sqlitedb::Tx& tx) -> Status {
    int64_t n = TRY(dbgen::CountPlaylists(ctx, tx, IdBytes(account)));
    // With most at 50, an account holding 49 gets its fiftieth and one holding 50 is refused. The
    // count has to be taken in the same transaction as the insert, or two requests could both see
    // 49.
    if (n >= most) return Fail(catalog::kErrPlaylistFull);
    return dbgen::InsertPlaylist(ctx, tx,
                                 {.id = IdBytes(row.id),
                                  .account_id = IdBytes(account),
                                  .name = row.name,
                                  .created_at = UnixMilli(row.created_at),
                                  .updated_at = UnixMilli(row.updated_at)});
  });
}

// An account without playlists gets an empty list, not an error; one row that cannot be converted
// fails the whole call.
Result<std::vector<PlaylistRow>> Store::Playlists(const Context& ctx, const id::ID& account) const {
  std::vector<dbgen::Playlist> rows = TRY(dbgen::PlaylistsOf(ctx, db_->Reader(), IdBytes(account)));
  std::vector<PlaylistRow> out;
  out.reserve(rows.size());
  for (const auto& r : rows) out.push_back(TRY(ToPlaylist(r)));
  return out;
}

// Gives the same not-found answer as Owned, but reads outside a write transaction, so the result
// is no ground for a later change: the changing methods check again.
Result<PlaylistRow> Store::Playlist(const Context& ctx, const id::ID& account, const id::ID& playlist) const {
  Result<dbgen::Playlist> row =
      dbgen::PlaylistOf(ctx, db_->Reader(), {.id = IdBytes(playlist), .account_id = IdBytes(account)});
  if (!row) return Fail(Is(row.error(), sqlitedb::kErrNoRows) ? catalog::kErrNotFound : row.error());
  return ToPlaylist(*row);
}

Status Store::RenamePlaylist(const Context& ctx, const id::ID& account, const id::ID& playlist, std::string_view name,
                             Time now) const {
  return db_->WithTx(ctx, [&](sqlitedb::Tx& tx) -> Status {
    // No Owned check is needed first, since the account is passed to the statement itself and
    // OneRow turns a count of zero into not found. The new time is written along with the name, so
    // TouchPlaylist is not called either.
    return OneRow(dbgen::RenamePlaylist(ctx, tx,
                                        {.name = std::string(name),
                                         .updated_at = UnixMilli(now),
                                         .id = IdBytes(playlist),
                                         .account_id = IdBytes(account)}));
  });
}

Status Store::DeletePlaylist(const Context& ctx, const id::ID& account, const id::ID& playlist) const {
  return db_->WithTx(ctx, [&](sqlitedb::Tx& tx) -> Status {
    // Works like the rename: deleting the same playlist a second time touches no row and answers
    // not found.
    return OneRow(dbgen::DeletePlaylist(ctx, tx, {.id = IdBytes(playlist), .account_id = IdBytes(account)}));
  });
}

Result<std::vector<PlaylistEntry>> Store::PlaylistEntries(const Context& ctx, const id::ID& account,
                                                          const id::ID& playlist) const {
  // Ownership is left to the query, which takes the account. No rows gives an empty list and not
  // kErrNotFound, so a caller that must tell an empty playlist from a missing one has to ask
  // Playlist.
  std::vector<dbgen::PlaylistEntryRow> rows = TRY(
      dbgen::PlaylistEntriesOf(ctx, db_->Reader(), {.id = IdBytes(playlist), .account_id = IdBytes(account)}));
  std::vector<PlaylistEntry> out;
  out.reserve(rows.size());
  for (const auto& r : rows)
    out.push_back(PlaylistEntry{.id = TRY(id::FromBytes(r.id)), .track_id = TRY(id::FromBytes(r.track_id))});
  return out;
}

// Appends the entries in the order given, all or none. Each entry brings its own id, and now
// becomes both their added time and the playlist's updated time.
Status Store::AddPlaylistEntries(const Context& ctx, const id::ID& account, const id::ID& playlist,
                                 const std::vector<PlaylistEntry>& entries, int64_t most, Time now) const {
  return db_->WithTx(ctx, [&](sqlitedb::Tx& tx) -> Status {
    TRY(Owned(ctx, tx, account, playlist));
    dbgen::PlaylistFillRow fill = TRY(dbgen::PlaylistFill(ctx, tx, IdBytes(playlist)));
    // The whole batch is measured at once: with most at 100 and 98 entries held, two more fit
    // exactly, while three are refused without adding any.
    if (most < fill.entries + static_cast<int64_t>(entries.size())) return Fail(catalog::kErrPlaylistFull);
    // Numbering continues from the last position, not from the count, because removals leave gaps.
    // With entries left at 1, 2 and 5 the next one gets 6; the count would give 4 and place it
    // before the old last entry.
    int64_t position = fill.last_position;
    for (const PlaylistEntry& e : entries) {
      TRY(dbgen::InsertPlaylistEntry(ctx, tx,
                                     {.id = IdBytes(e.id),
                                      .playlist_id = IdBytes(playlist),
                                      .track_id = IdBytes(e.track_id),
                                      .position = ++position,
                                      .added_at = UnixMilli(now)}));
    }
    // This statement takes no account, so it relies on the Owned check above.
    return dbgen::TouchPlaylist(ctx, tx, {.updated_at = UnixMilli(now), .id = IdBytes(playlist)});
  });
}

Status Store::RemovePlaylistEntry(const Context& ctx, const id::ID& account, const id::ID& playlist,
                                  const id::ID& entry, Time now) const {
  return db_->WithTx(ctx, [&](sqlitedb::Tx& tx) -> Status {
    TRY(Owned(ctx, tx, account, playlist));
    // The delete knows only the entry and its playlist, which is why Owned must come first. An
    // entry that is not in the playlist ends the change before the updated time is touched. The
    // positions of the others are left as they are.
    TRY(OneRow(dbgen::DeletePlaylistEntry(ctx, tx, {.id = IdBytes(entry), .playlist_id = IdBytes(playlist)})));
    return dbgen::TouchPlaylist(ctx, tx, {.updated_at = UnixMilli(now), .id = IdBytes(playlist)});
  });
}

Status Store::OrderPlaylist(const Context& ctx, const id::ID& account, const id::ID& playlist,
                            const std::vector<id::ID>& order, Time now) const {
  return db_->WithTx(ctx, [&](sqlitedb::Tx& tx) -> Status {
    TRY(Owned(ctx, tx, account, playlist));
    int64_t n = static_cast<int64_t>(order.size());
    // Every entry moves past the named ones first, so that those not named keep their order
    // after them.
    TRY(dbgen::ShiftPlaylistEntries(ctx, tx, {.by = n + 1, .playlist_id = IdBytes(playlist)}));
    // With A, B, C, D at 1 to 4 and the order D, B, the shift by 3 moves them to 4 to 7. D then
    // gets 1 and B gets 2, while A stays at 4 and C at 6, so the playlist reads D, B, A, C.
    for (int64_t k = 0; k < n; k++) {
      // An id that is not in this playlist touches no row and fails the whole change, the shift
      // included. An id named twice ends at its later position.
      TRY(OneRow(dbgen::SetEntryPosition(
          ctx, tx, {.position = k + 1, .id = IdBytes(order[static_cast<size_t>(k)]), .playlist_id = IdBytes(playlist)})));
    }
    return dbgen::TouchPlaylist(ctx, tx, {.updated_at = UnixMilli(now), .id = IdBytes(playlist)});
  });
}

// The map has no order, and a track the query does not return is simply absent, so callers walk
// their own list and look each id up.
Result<std::unordered_map<id::ID, PlaylistTrack>> Store::TracksByID(const Context& ctx, const MusicQuery& q,
                                                                    const std::vector<id::ID>& tracks) const {
  std::unordered_map<id::ID, PlaylistTrack> out;
  if (tracks.empty()) return out;
  Result<std::vector<dbgen::SearchMusicTracksRow>> rows = dbgen::PlaylistTracks(
      ctx, db_->Reader(), {.libs = LibsArg(q.libs), .age_limit = q.age_limit, .tracks = LibsArg(tracks)});
  if (!rows) return Fail(Errorf("playlist tracks: %w", rows.error()));
  for (const auto& r : *rows) {
    id::ID track = TRY(id::FromBytes(r.track.id));
    // The first row of a track (a present file of the highest rate) stands for it.
    if (out.contains(track)) continue;
    out.emplace(track, PlaylistTrack{.track = TRY(TrackRowOf(r.track)), .album_title = r.album_title});
  }
  return out;
}

}  // namespace quillmere::catalog::sqlstore
