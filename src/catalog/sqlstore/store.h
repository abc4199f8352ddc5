// The catalogue's persistence: one Store over the catalogue tables and the named queries of
// dbgen/catalog.h. Every catalogue feature reads and writes through it; reads run on the
// read-only pool, and every write is one transaction on the single writer that rolls back as
// a whole.
//
// A Store holds the database handle and nothing else, so it is shared freely between
// threads, and a second one over the same handle (the downloads side makes its own) is the
// same store. The helpers its methods share (cursors, id lists, row conversion, the search
// index) are in internal.h.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "base/time.h"
#include "catalog/arrivals.h"
#include "catalog/catalog.h"
#include "catalog/errors.h"
#include "catalog/identify.h"
#include "catalog/local_artwork.h"
#include "catalog/markers.h"
#include "catalog/match.h"
#include "catalog/service.h"
#include "platform/id/id.h"
#include "sqlitedb/sqlitedb.h"

namespace quillmere::catalog::sqlstore {

// A link was asked with no level; nothing was written.
extern const quillmere::Error kErrEmptyChain;  // "catalog store: empty chain"

// An arrival was declared without a name, a size above 0 or a path; nothing was written.
extern const quillmere::Error kErrArrivalIncomplete;  // "catalog store: arrival without name, size or path"

// What FinishArrival did: file is the arrival's file (zero when the download had no
// arrival); moved tells whether its row now stands at the final place, present.
struct FinishedArrival {
  id::ID file_id;
  bool moved = false;
};

// The work a download's file belongs to, as the downloads screen names it.
struct WorkTitle {
  id::ID id;
  std::string title;
};
struct DownloadWork {
  id::ID id;
  Kind kind = Kind::kMovie;
  std::string title;
  std::optional<id::ID> artwork_id;  // one illustrative image, logos excluded
  bool gone = false;                 // its file is missing or deleted
};

// What the sweep of saved subtitles reads of one media file.
struct FileState {
  id::ID id;
  std::string presence;     // "present", "settling", "missing" or "deleted"
  Time presence_since{};
};
// The state of each file of a batch that has a row.
using FileStatesFunc = std::function<Result<std::vector<FileState>>(const Context&, const std::vector<id::ID>&)>;
// The files that are gone, in the given order: no row, or deleted before the time. The
// ids are asked 200 at a time; an error returns nothing found before it.
Result<std::vector<id::ID>> GoneFilesBy(const Context& ctx, const std::vector<id::ID>& files, Time before,
                                        const FileStatesFunc& states);

class Store : public catalog::IdentifyStore,
              public catalog::ReadStore,
              public catalog::ArtworkStore,
              public catalog::LocalArtworkStore,
              public catalog::MatchStore,
              public catalog::TrailerStore,
              public catalog::ReviewStore,
              public catalog::CurateStore,
              public catalog::MarkerStore,
              public catalog::MusicStore,
              public catalog::HeldVideosStore,
              public catalog::RadioStore {
 public:
  explicit Store(sqlitedb::DB& db) : db_(&db) {}

  // --- Items.
  // The item with that id; kErrNotFound when there is none.
  Result<catalog::Item> Item(const Context& ctx, const id::ID& id) const override;
  // Its direct children by number, then id; none for an unknown item.
  Result<std::vector<catalog::Item>> Children(const Context& ctx, const id::ID& id) const override;
  // The number of direct children of each listed parent that has any (readers take 0 for
  // an absent parent); an empty list asks nothing of the database.
  Result<std::unordered_map<id::ID, int64_t>> ChildCounts(const Context& ctx,
                                                          const std::vector<id::ID>& ids) const override;

  // --- Browsing (browse.cc).
  // A page of the works of a query completed by the service's Scoped, in its sort, after
  // its cursor (kErrBadRequest wrapped as "%w: cursor" for a refused one); the next cursor
  // when more rows follow.
  Result<catalog::ItemPage> ListTop(const Context& ctx, const catalog::Query& q) const override;
  // The number of works of the whole list (no cursor, no limit).
  Result<int64_t> CountTop(const Context& ctx, const catalog::Query& q) const override;
  // The generation row, raised by the catalogue's triggers.
  Result<std::optional<int64_t>> Generation(const Context& ctx) const override;
  // Every non-deleted file under the works with its streams; an empty list asks nothing.
  Result<std::vector<catalog::FileInfo>> FilesUnder(const Context& ctx,
                                                    const std::vector<id::ID>& roots) const override;
  // The images of the items by item, ordered by kind; an empty list asks nothing.
  Result<std::unordered_map<id::ID, std::vector<catalog::ArtworkRef>>> Artwork(
      const Context& ctx, const std::vector<id::ID>& item_ids) const override;

  // --- The account's personal views (personal.cc): the list, the resume points and the
  // next episode, the history and its clearing rules (see catalog::ReadStore).
  Status AddToList(const Context& ctx, const id::ID& account, const id::ID& item, Time at) const override;
  Status RemoveFromList(const Context& ctx, const id::ID& account, const id::ID& item) const override;
  Result<catalog::ItemPage> ListOf(const Context& ctx, const id::ID& account, const catalog::Query& q) const override;
  Result<std::vector<catalog::PersonalRow>> ResumePoints(const Context& ctx, const id::ID& account,
                                                         const catalog::Query& q) const override;
  Result<std::optional<catalog::PersonalRow>> NextEpisode(const Context& ctx, const id::ID& account,
                                                          const id::ID& root, std::optional<int64_t> season,
                                                          std::optional<int64_t> episode) const override;
  Result<catalog::PersonalPage> HistoryOf(const Context& ctx, const id::ID& account,
                                          const catalog::Query& q) const override;
  Status RemoveFromHistory(const Context& ctx, const id::ID& account, const id::ID& entry) const override;
  Status ClearHistory(const Context& ctx, const id::ID& account) const override;

  // --- Finding works (people.cc): search, facets, people and sagas (see catalog::ReadStore).
  Result<SearchHits> Search(const Context& ctx, const catalog::Query& q, std::string_view text,
                            int64_t offset) const override;
  Result<std::vector<catalog::FacetRow>> FacetRows(const Context& ctx, const catalog::Query& q) const override;
  Result<std::vector<catalog::Credit>> Credits(const Context& ctx, const id::ID& item) const override;
  Result<std::optional<catalog::Collection>> CollectionOf(const Context& ctx, const id::ID& item) const override;
  Result<catalog::Person> VisiblePerson(const Context& ctx, const id::ID& person,
                                        const catalog::Query& q) const override;
  Result<std::vector<catalog::Person>> SearchPeople(const Context& ctx, const catalog::Query& q, std::string_view text,
                                                    int64_t limit) const override;
  Result<std::vector<catalog::PersonCredit>> PersonCredits(const Context& ctx, const id::ID& person,
                                                           const catalog::Query& q) const override;
  Status SetPersonDetails(const Context& ctx, const id::ID& person,
                          const std::optional<metadata::PersonDetails>& details, Time at) const override;
  Result<std::vector<catalog::Collection>> Collections(const Context& ctx, const catalog::Query& q) const override;
  Result<catalog::Collection> VisibleCollection(const Context& ctx, const id::ID& saga,
                                                const catalog::Query& q) const override;
  Result<catalog::SagaInfo> SagaInfo(const Context& ctx, const id::ID& saga) const override;
  Status SetSagaParts(const Context& ctx, const id::ID& saga,
                      const std::optional<std::vector<metadata::SagaPart>>& parts, Time at) const override;
  Result<std::vector<catalog::SagaPart>> SagaParts(const Context& ctx, const id::ID& saga,
                                                   const catalog::Query& q) const override;
  // The copies of the top-level films and series of the libraries, keyed as twins group
  // them (every one held by this server: level empty); the service's twins hook until linked
  // servers supply theirs.
  Result<std::vector<catalog::Twin>> TwinRows(const Context& ctx, const std::vector<id::ID>& libraries) const;
  // Deletes the people no credit names, then the sagas no work belongs to, in one
  // transaction (their search rows and parts go with them).
  Status PurgeUnusedCredits(const Context& ctx) const override;

  // --- Artwork (artwork.cc).
  Result<catalog::ArtworkRef> ArtworkByID(const Context& ctx, const id::ID& id) const override;
  Result<std::vector<catalog::ArtworkRef>> ArtworkToAnalyze(const Context& ctx, const id::ID& after,
                                                            int64_t max) const override;
  Status SetArtworkTone(const Context& ctx, const id::ID& id, std::string_view path, const catalog::ImageTone& tone,
                        Time at) const override;
  // Local artwork: images found beside the media (catalog/local_artwork.h).
  Result<std::vector<catalog::LocalWork>> LocalArtworkWorks(const Context& ctx, const id::ID& library) const override;
  Result<int64_t> ReplaceLocalArtwork(const Context& ctx, const id::ID& library,
                                      const std::vector<catalog::LocalArtwork>& art, Time now) const override;
  Result<std::string> SourceRoot(const Context& ctx, const id::ID& source) const override;

  // --- Identification: the write side of the identifier (identify.h). Each mark or link is
  // one transaction; a link that fails anywhere leaves the file pending and writes nothing.
  Result<std::vector<catalog::FileRef>> ToIdentify(const Context& ctx, const id::ID& source_id, bool analysed_only,
                                                   int64_t limit) const override;
  // The number of files ToIdentify could hand out for the source, analysed or not.
  Result<int64_t> PendingIdentification(const Context& ctx, const id::ID& source_id) const;
  Status MarkFile(const Context& ctx, const id::ID& file_id, IdentifyState state, Time now) const override;
  // Finds or creates each level's item (by provider identifier, match key, or parent and
  // number), writes the levels' identifiers and values and resolves what changed, finds or
  // creates the edition, joins the version of an identical copy or makes a version, and
  // points the file at it.
  // With a music part, the music rows are written too (LinkMusic).
  Status Link(const Context& ctx, const catalog::LinkRequest& req) const override;

  // --- Music reads (music.cc): catalog::MusicStore.
  Result<catalog::AlbumRows> MusicAlbums(const Context& ctx, const catalog::MusicQuery& q) const override;
  Result<catalog::AlbumRow> MusicAlbum(const Context& ctx, const id::ID& album) const override;
  Result<std::vector<catalog::AlbumRow>> RecentAlbums(const Context& ctx, const id::ID& account,
                                                      const catalog::MusicQuery& q) const override;
  Result<std::unordered_map<id::ID, std::vector<catalog::TrackRow>>> MusicTracks(
      const Context& ctx, const std::vector<id::ID>& albums) const override;
  Result<std::vector<catalog::TrackHit>> SearchTracks(const Context& ctx, const catalog::MusicQuery& q) const override;
  Result<catalog::ArtistRows> MusicArtists(const Context& ctx, const catalog::MusicQuery& q) const override;
  Result<catalog::ArtistRow> MusicArtistVisible(const Context& ctx, const catalog::MusicQuery& q,
                                                const id::ID& artist) const override;

  // --- Covers, enrichment and tagged files (music_enrich.cc).
  Result<catalog::CoverSource> AlbumCoverSource(const Context& ctx, const id::ID& album) const override;
  Result<std::vector<catalog::EnrichRef>> AlbumsToEnrich(const Context& ctx, const id::ID& library, Time before,
                                                         int64_t limit) const override;
  Status RecordEnrichment(const Context& ctx, const id::ID& album, std::string_view release, std::string_view group,
                          Time now) const override;
  // The file of the library (not deleted) whose tags hold every given value (keys of 1 to
  // 40 of a-z and "_", values not blank; compared trimmed and ASCII lower-cased), present
  // files first, then the nearest analysed duration; none otherwise, and for a bad pair
  // without asking the database.
  Result<std::optional<catalog::TaggedFile>> FileWithTags(const Context& ctx, const id::ID& library,
                                                          const std::map<std::string, std::string>& tags,
                                                          int64_t duration_ms) const;
  Result<std::vector<std::string>> YouTubeVideos(const Context& ctx, const std::vector<id::ID>& libraries,
                                                 int64_t limit) const override;

  // --- Playlists (playlists.cc): the playlist part of catalog::MusicStore.
  Status CreatePlaylist(const Context& ctx, const id::ID& account, const catalog::PlaylistRow& row,
                        int64_t most) const override;
  Result<std::vector<catalog::PlaylistRow>> Playlists(const Context& ctx, const id::ID& account) const override;
  Result<catalog::PlaylistRow> Playlist(const Context& ctx, const id::ID& account, const id::ID& playlist) const override;
  Status RenamePlaylist(const Context& ctx, const id::ID& account, const id::ID& playlist, std::string_view name,
                        Time now) const override;
  Status DeletePlaylist(const Context& ctx, const id::ID& account, const id::ID& playlist) const override;
  Result<std::vector<catalog::PlaylistEntry>> PlaylistEntries(const Context& ctx, const id::ID& account,
                                                              const id::ID& playlist) const override;
  Status AddPlaylistEntries(const Context& ctx, const id::ID& account, const id::ID& playlist,
                            const std::vector<catalog::PlaylistEntry>& entries, int64_t most, Time now) const override;
  Status RemovePlaylistEntry(const Context& ctx, const id::ID& account, const id::ID& playlist, const id::ID& entry,
                             Time now) const override;
  Status OrderPlaylist(const Context& ctx, const id::ID& account, const id::ID& playlist,
                       const std::vector<id::ID>& order, Time now) const override;
  Result<std::unordered_map<id::ID, catalog::PlaylistTrack>> TracksByID(const Context& ctx, const catalog::MusicQuery& q,
                                                                        const std::vector<id::ID>& tracks) const override;

  // --- Radio candidates (radio.cc): catalog::RadioStore.
  Result<std::vector<catalog::RadioTrack>> RadioTracks(const Context& ctx, const catalog::MusicQuery& q,
                                                       const catalog::RadioQuery& radio) const override;
  Result<std::unordered_map<id::ID, catalog::RadioTrack>> RadioTracksByID(
      const Context& ctx, const catalog::MusicQuery& q, const std::vector<id::ID>& tracks) const override;
  Result<std::unordered_map<size_t, catalog::RadioTrack>> TracksOfVideos(
      const Context& ctx, const catalog::MusicQuery& q, const std::vector<catalog::SongRef>& songs) const override;
  Result<std::vector<catalog::TrackPlay>> TrackPlays(const Context& ctx, const id::ID& account, Time before,
                                                     int64_t limit) const override;

  // --- Music rows (music.cc), inside the writer's transaction of a link.
  // Writes the music rows of one linked audio file: the album's artist (found or made), the
  // album's row (made by its first file; a folder album whose files name a second artist
  // moves to the various artists), age 0 for an album of unknown age, and the track's row
  // (made or replaced). now is in Unix milliseconds.
  Status LinkMusic(const Context& ctx, sqlitedb::Tx& tx, const id::ID& library, const catalog::MusicLink& link,
                   int64_t now, const id::ID& album, const id::ID& track) const;
  // The library's artist whose key is ArtistKey(name), made when missing; an existing row
  // keeps its name, sort name and MusicBrainz id.
  Result<id::ID> MusicArtist(const Context& ctx, sqlitedb::Tx& tx, const id::ID& library, std::string_view name,
                             std::string_view musicbrainz_id, int64_t now) const;

  // --- Matching (match.cc).
  // The library's films and series due for a provider ask (never asked or reset, or left
  // unmatched or in review and asked before retry_before), newest added first, with their
  // external ids.
  Result<std::vector<catalog::MatchItem>> ToMatch(const Context& ctx, const id::ID& library, Time retry_before,
                                                  int64_t limit) const override;
  // One matching outcome in one transaction ("catalog store: <step>: <cause>" and nothing
  // written when a step fails): the source's values replaced (when the update carries values
  // or the state "auto"), the tmdb/imdb/tvdb ids (one another work of the library holds is
  // skipped), the images (one per kind and source; a locked one untouched), the credits and
  // saga when replace is set, then with a state the candidates and the time of the ask; the
  // item resolved again, and its state moved into or out of review.
  Status ApplyMatch(const Context& ctx, const catalog::MatchUpdate& u) const override;
  // The item's stored candidates, best first.
  Result<std::vector<catalog::Candidate>> Candidates(const Context& ctx, const id::ID& item) const override;
  // The works in review that still have a file on disk, newest added first.
  Result<std::vector<catalog::Item>> PendingReview(const Context& ctx, int64_t limit) const override;
  Status ResetProviderChecked(const Context& ctx, const id::ID& item) const override;

  // --- Season markers and seek previews (markers.cc).
  // Every file linked to an episode of the library that is present, analysed ("ok") and on
  // an online source, by season, episode number and file id, with its audio and text
  // subtitle streams to read and whether it was checked at its size and time.
  Result<std::vector<MarkerEpisode>> MarkerEpisodes(const Context& ctx, const id::ID& library) const override;
  // One transaction: each episode's markers replaced by the map's, its check recorded.
  Status SaveMarkers(const Context& ctx, const std::vector<MarkerEpisode>& episodes, const MarkerMap& markers,
                     Time at) const override;
  // The source's present files linked to a version, analysed ("ok"), at least 60 s long,
  // with their first video stream, by relative path.
  Result<std::vector<PreviewFile>> PreviewFiles(const Context& ctx, const id::ID& source) const;
  // Id, size and time of every file not deleted.
  Result<std::vector<PreviewFile>> PreviewKeys(const Context& ctx) const;

  // --- The detail page (detail.cc): a file's chapters by position, its markers by start.
  Result<std::vector<ChapterView>> Chapters(const Context& ctx, const id::ID& file) const override;
  Result<std::vector<Marker>> Markers(const Context& ctx, const id::ID& file) const override;

  // --- Trailers (trailers.cc): see catalog::TrailerStore. Each replacement is one
  // transaction ("catalog store: old trailers|trailer|old videos|video|video check: ...").
  Status ReplaceLocalTrailers(const Context& ctx, const id::ID& library, const std::vector<LocalTrailer>& links,
                              Time now) const override;
  Status ReplaceVideos(const Context& ctx, const VideoRef& work, std::string_view provider,
                       const std::vector<metadata::Video>& videos, Time now) const override;
  Result<std::pair<std::vector<LocalFile>, std::vector<LocalFile>>> TrailerFiles(
      const Context& ctx, const id::ID& library) const override;
  Result<std::vector<Trailer>> TrailersOf(const Context& ctx, const id::ID& item) const override;
  Result<std::vector<VideoRef>> VideosToAsk(const Context& ctx, const id::ID& library, std::string_view provider,
                                            Time retry_before, int64_t limit) const override;

  // --- Shown values.
  // An administrator's locked values by field: a JSON value records it, none removes it;
  // then the item is resolved again. kErrNotFound for an unknown item.
  Status SetManual(const Context& ctx, const id::ID& item_id,
                   const std::map<std::string, std::optional<std::string>>& values, Time now) const override;
  // Rewrites every item's sort key once after the sort-key rule changed (the setting
  // "catalog.sort_key_version" below 2); the number of items visited, 0 when nothing was due.
  Result<int64_t> RefreshSortKeys(const Context& ctx) const;

  // --- Curation (curation.cc): see catalog::CurateStore. DismissReview also locks the work's
  // shown title as an administrator's value, unless one is locked already, so that the work
  // stays "manual" through every later resolution (a new file, an NFO change) until an
  // administrator clears that title.
  Result<std::map<std::string, std::string>> ExternalIDs(const Context& ctx, const id::ID& item) const override;
  Result<std::vector<std::string>> ManualFields(const Context& ctx, const id::ID& item) const override;
  Status SetArtworkChoice(const Context& ctx, const id::ID& item, std::string_view kind, std::string_view source,
                          const metadata::Image& image, Time at) const override;
  Status UnlockArtwork(const Context& ctx, const id::ID& item, std::string_view kind) const override;
  Result<bool> DismissReview(const Context& ctx, const id::ID& item, Time at) const override;
  // One transaction; the first failing file rolls all back ("catalog store: deleted: ...").
  Status MarkFilesDeleted(const Context& ctx, const std::vector<id::ID>& files, Time at) const override;
  // Reads once more, with the current name parser, the file-name titles of top-level films
  // that older builds stored raw (a hyphenated stem or folder name, or an all-lower-case
  // title the parser still gives), each change its own transaction that also offers an
  // unidentified film to matching again; then records "catalog.retitle_version" 1. The
  // number of films re-titled; with the setting at 1 already, 0 and nothing else read.
  Result<int64_t> RetitleFromFileNames(const Context& ctx, Time now) const;

  // --- Arrivals: a title still downloading into a staging folder, shown before it is
  // complete. Each write is one transaction (UpdateArrival one statement).
  // Declares the download's file (presence "settling", size = the total) and its arrival;
  // a download declared before keeps its file, whose id comes back. The name is cut to 255
  // bytes at a character boundary, done to 0..total, a negative rate or TMDB id to 0.
  Result<id::ID> DeclareArrival(const Context& ctx, Time now, const catalog::Arrival& a) const;
  // Progress of the download; nothing (and no error) when it has no arrival.
  Status UpdateArrival(const Context& ctx, const id::ID& download_id, int64_t done, int64_t rate_bps, bool paused,
                       Time now) const;
  // The download ended with its file at rel_path in source_id: the arrival goes, and its
  // file row moves there (present, to be analysed again, keeping its identification),
  // unless the scanner already has a live file there or the place is in another library,
  // in which case the arrival's row is marked deleted.
  Result<FinishedArrival> FinishArrival(const Context& ctx, const id::ID& download_id, const id::ID& source_id,
                                        std::string_view rel_path, int64_t size, int64_t mtime_ms, Time now) const;
  // The download will not land: the arrival goes and its file row is marked deleted.
  Status WithdrawArrival(const Context& ctx, Time now, const id::ID& download_id) const;
  // --- The files behind saved subtitles (gone.cc).
  // The presence of those files (one statement, on the read pool).
  Result<std::vector<FileState>> FileStates(const Context& ctx, const std::vector<id::ID>& files) const;
  // Of the files, those without a row or deleted before the time (GoneFilesBy).
  Result<std::vector<id::ID>> GoneFiles(const Context& ctx, const std::vector<id::ID>& files, Time before) const;

  // The arrivals of those files, by file; an empty list asks nothing of the database.
  Result<std::unordered_map<id::ID, catalog::Arrival>> Arrivals(const Context& ctx,
                                                                const std::vector<id::ID>& file_ids) const override;
  // The arrival of one file; none once the file is complete (or never was arriving).
  Result<std::optional<catalog::Arrival>> Arrival(const Context& ctx, const id::ID& file_id) const;
  // The work of the download's file (its arrival's, or the live file at rel_path in a source
  // of the library) when that work waits for a person: in review, or a film or series the
  // providers were asked about without a match.
  Result<std::optional<WorkTitle>> WorkToIdentify(const Context& ctx, std::string_view rel_path,
                                                  const id::ID& download_id, const id::ID& library_id) const;
  // The work of the download's file whatever its state, a live file preferred to a missing
  // one, a missing one to a deleted one.
  Result<std::optional<DownloadWork>> WorkOfDownload(const Context& ctx, std::string_view rel_path,
                                                     const id::ID& download_id, const id::ID& library_id) const;

 private:
  sqlitedb::DB* db_;
};

// The store over the database handle, which must outlive it.
std::shared_ptr<Store> New(sqlitedb::DB& db);

}  // namespace quillmere::catalog::sqlstore
