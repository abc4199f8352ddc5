// Each account's playlists: ordered entries of tracks, the same track possibly several
// times. A playlist is its owner's alone; it shows only the entries whose tracks the owner
// may hear now, and the others stay stored and come back when their tracks do.
#include <algorithm>

#include "base/strings.h"
#include "catalog/service.h"

namespace quillmere::catalog {

namespace {

// Handed to the store when a playlist is created; nothing here counts the existing ones.
constexpr int64_t kMaxPlaylists = 500;
// Bounds the tracks of one request here, and goes to the store with each addition.
constexpr int64_t kMaxEntries = 5000;
// Counted in code points, not bytes, and after trimming.
constexpr size_t kMaxName = 200;

}  // namespace

nlohmann::ordered_json PlaylistView::ToJSON() const {
  nlohmann::ordered_json j{{"id", id}, {"name", name}, {"track_count", track_count}, {"duration_ms", duration_ms}};
  // The key is always present: null stands for a playlist that shows no entries and so has no
  // cover.
  j["cover_url"] = cover_url.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(cover_url);
  j["created_at"] = FormatRFC3339(created_at);
  j["updated_at"] = FormatRFC3339(updated_at);
  return j;
}

nlohmann::ordered_json PlaylistEntryView::ToJSON() const {
  return {{"entry_id", entry_id}, {"track", track.ToJSON()}, {"album_title", album_title}};
}

// One flat object: the playlist's own keys, with "entries" added after them.
nlohmann::ordered_json PlaylistDetail::ToJSON() const {
  nlohmann::ordered_json j = playlist.ToJSON();
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const PlaylistEntryView& e : entries) list.push_back(e.ToJSON());
  j["entries"] = std::move(list);
  return j;
}

// Trims before it measures, so blanks around a name don't count towards the limit and a name of
// blanks alone is refused. Returns the trimmed copy, which is what callers must store.
Result<std::string> CleanPlaylistName(std::string_view name) {
  std::string_view t = strings::TrimSpace(name);
  if (t.empty() || !strings::ValidUTF8(t) || strings::RuneCount(t) > kMaxName) return Fail(kErrPlaylistName);
  return std::string(t);
}

// The query that limits track reads to what the caller may hear. It also fails when there is no
// music store, so methods that start with it may use music_ without a check of their own.
Result<MusicQuery> Service::PlaylistRights(const Context& ctx, const identity::Principal& p) const {
  if (!music_) return Fail(kErrNotFound);
  // The caller's own private library stays: its songs may stand in its playlists.
  MusicQuery q{.libs = TRY(visible_(ctx, p))};
  // An unknown stored age limit is the strictest ceiling, never "no limit".
  q.age_limit = static_cast<int>(AgeLimitValue(p.policy.age_limit));
  return q;
}

// Reads the stored entries in order, looks up their tracks in one call within the caller's rights,
// and skips entries whose track did not come back. A track listed twice counts twice: for A, B, A
// with B out of reach, two entries remain, the duration is twice A's and the cover is that of A's
// album.
Result<Service::ShownEntries> Service::VisibleEntries(const Context& ctx, const identity::Principal& p,
                                                      const id::ID& playlist) const {
  MusicQuery rights = TRY(PlaylistRights(ctx, p));
  std::vector<PlaylistEntry> entries = TRY(music_->store->PlaylistEntries(ctx, p.account_id, playlist));
  std::vector<id::ID> ids;
  ids.reserve(entries.size());
  for (const PlaylistEntry& e : entries) ids.push_back(e.track_id);
  std::unordered_map<id::ID, PlaylistTrack> tracks = TRY(music_->store->TracksByID(ctx, rights, ids));
  ShownEntries out;
  for (const PlaylistEntry& e : entries) {
    auto it = tracks.find(e.track_id);
    if (it == tracks.end()) continue;
    const TrackRow& t = it->second.track;
    // Must run before the push below: the empty list is what marks the first shown entry, which
    // gives the cover.
    if (out.entries.empty()) out.cover_url = CoverURL(t.album_id);
    out.duration_ms += std::chrono::duration_cast<std::chrono::milliseconds>(t.duration).count();
    out.entries.push_back(PlaylistEntryView{
        .entry_id = id::Encode(kEntryPrefix, e.id), .track = TrackViewOf(t), .album_title = it->second.album_title});
  }
  return out;
}

Result<PlaylistDetail> Service::PlaylistDetailOf(const Context& ctx, const identity::Principal& p,
                                                 const PlaylistRow& row) const {
  ShownEntries shown = TRY(VisibleEntries(ctx, p, row.id));
  // Count, duration and cover come from the shown entries, not the stored ones, so they agree with
  // the list beside them. Fields are initialised in the order written, so the size is read before
  // the entries are moved out.
  PlaylistDetail d{.playlist = {.id = id::Encode(kPlaylistPrefix, row.id),
                                .name = row.name,
                                .track_count = static_cast<int64_t>(shown.entries.size()),
                                .duration_ms = shown.duration_ms,
                                .cover_url = std::move(shown.cover_url),
                                .created_at = row.created_at,
                                .updated_at = row.updated_at},
                   .entries = std::move(shown.entries)};
  return d;
}

Result<std::vector<PlaylistView>> Service::Playlists(const Context& ctx, const identity::Principal& p) const {
  if (!music_) return Fail(kErrNotFound);
  std::vector<PlaylistRow> rows = TRY(music_->store->Playlists(ctx, p.account_id));
  std::vector<PlaylistView> out;
  out.reserve(rows.size());
  // Builds the full detail of each playlist and keeps only its head, so the figures match the
  // detail page, at the cost of reading entries and tracks once per playlist.
  for (const PlaylistRow& r : rows) out.push_back(TRY(PlaylistDetailOf(ctx, p, r)).playlist);
  return out;
}

Result<PlaylistDetail> Service::CreatePlaylist(const Context& ctx, const identity::Principal& p,
                                               std::string_view name) const {
  if (!music_) return Fail(kErrNotFound);
  std::string clean = TRY(CleanPlaylistName(name));
  // Cut to milliseconds once and used for both times, so a new playlist has equal created_at and
  // updated_at.
  Time now = TruncateToMillis(now_());
  PlaylistRow row{.id = id::New(), .name = std::move(clean), .created_at = now, .updated_at = now};
  TRY(music_->store->CreatePlaylist(ctx, p.account_id, row, kMaxPlaylists));
  // Answers from the row just written, with no need to read it back.
  return PlaylistDetailOf(ctx, p, row);
}

Result<PlaylistDetail> Service::PlaylistOf(const Context& ctx, const identity::Principal& p,
                                           const id::ID& playlist) const {
  if (!music_) return Fail(kErrNotFound);
  PlaylistRow row = TRY(music_->store->Playlist(ctx, p.account_id, playlist));
  return PlaylistDetailOf(ctx, p, row);
}

Result<PlaylistDetail> Service::RenamePlaylist(const Context& ctx, const identity::Principal& p,
                                               const id::ID& playlist, std::string_view name) const {
  if (!music_) return Fail(kErrNotFound);
  std::string clean = TRY(CleanPlaylistName(name));
  TRY(music_->store->RenamePlaylist(ctx, p.account_id, playlist, clean, TruncateToMillis(now_())));
  // Read back from the store, so the answer carries the stored name and time.
  return PlaylistOf(ctx, p, playlist);
}

Status Service::DeletePlaylist(const Context& ctx, const identity::Principal& p, const id::ID& playlist) const {
  if (!music_) return Fail(kErrNotFound);
  return music_->store->DeletePlaylist(ctx, p.account_id, playlist);
}

// All or nothing: one track the caller may not hear refuses the whole request before anything is
// written. The same track may be given twice, and each occurrence becomes an entry with its own
// id.
Result<PlaylistDetail> Service::AddToPlaylist(const Context& ctx, const identity::Principal& p,
                                              const id::ID& playlist, const std::vector<id::ID>& tracks) const {
  MusicQuery rights = TRY(PlaylistRights(ctx, p));
  if (tracks.empty() || tracks.size() > static_cast<size_t>(kMaxEntries)) return Fail(kErrPlaylistTracks);
  std::unordered_map<id::ID, PlaylistTrack> heard = TRY(music_->store->TracksByID(ctx, rights, tracks));
  std::vector<PlaylistEntry> entries;
  entries.reserve(tracks.size());
  for (const id::ID& t : tracks) {
    if (!heard.contains(t)) return Fail(kErrPlaylistTracks);
    entries.push_back(PlaylistEntry{.id = id::New(), .track_id = t});
  }
  // The limit goes along because this method doesn't know how many entries the playlist already
  // holds.
  TRY(music_->store->AddPlaylistEntries(ctx, p.account_id, playlist, entries, kMaxEntries, TruncateToMillis(now_())));
  return PlaylistOf(ctx, p, playlist);
}

// Takes an entry id, not a track id, so one of several copies of a track can go while the others
// stay.
Result<PlaylistDetail> Service::RemoveFromPlaylist(const Context& ctx, const identity::Principal& p,
                                                   const id::ID& playlist, const id::ID& entry) const {
  if (!music_) return Fail(kErrNotFound);
  TRY(music_->store->RemovePlaylistEntry(ctx, p.account_id, playlist, entry, TruncateToMillis(now_())));
  return PlaylistOf(ctx, p, playlist);
}

// The order must name each entry the caller sees now exactly once. For entries e1 and e2, the
// order e2, e1 passes, while e1, e1 or e2 alone is refused, as is the id of a hidden entry.
Result<PlaylistDetail> Service::OrderPlaylist(const Context& ctx, const identity::Principal& p,
                                              const id::ID& playlist, const std::vector<id::ID>& order) const {
  ShownEntries shown = TRY(VisibleEntries(ctx, p, playlist));
  std::vector<std::string> given, have;
  for (const id::ID& e : order) given.push_back(id::Encode(kEntryPrefix, e));
  for (const PlaylistEntryView& e : shown.entries) have.push_back(e.entry_id);
  // Only these encoded copies are sorted for the comparison; the store gets order as the caller
  // gave it.
  std::sort(given.begin(), given.end());
  std::sort(have.begin(), have.end());
  if (given != have) return Fail(kErrPlaylistEntries);
  TRY(music_->store->OrderPlaylist(ctx, p.account_id, playlist, order, TruncateToMillis(now_())));
  return PlaylistOf(ctx, p, playlist);
}

}  // namespace quillmere::catalog
