// The catalogue as the apps see it. Every operation of Service takes the caller's
// Principal and answers only with what that caller may see: the libraries its policy opens
// (its own private library only when asked for by id), works under its age ceiling, and
// titles with a file on disk. An item outside those bounds answers exactly as an unknown
// one: kErrNotFound.
//
// The composition root builds one Service over the store's reads (ReadStore) and the
// library service's visibility, installs the hooks with the setters while it builds the api
// role, and hands the one service to the HTTP layer. Hooks are never changed afterwards, so
// they are read without a lock.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/result.h"
#include "base/time.h"
#include "catalog/arrivals.h"
#include "catalog/artwork.h"
#include "catalog/catalog.h"
#include "catalog/curation.h"
#include "catalog/errors.h"
#include "catalog/facets.h"
#include "catalog/files.h"
#include "catalog/kept.h"
#include "catalog/music.h"
#include "catalog/people.h"
#include "catalog/playable.h"
#include "catalog/previews.h"
#include "catalog/trailers.h"
#include "catalog/twins.h"
#include "identity/identity.h"
#include "metadata/metadata.h"
#include "platform/id/id.h"
#include "platform/logging/logger.h"

namespace quillmere::catalog {

// --- Age ceilings -----------------------------------------------------------------------

// An age ceiling of this value or more means no limit.
inline constexpr int64_t kNoAgeLimit = 99;

// The age ceiling of an account's age limit: "none" gives 99 (no limit), "all" gives 0
// (works rated for all audiences only), "10", "12" and "16" give that age. Any other text
// (unknown or damaged) gives 0, the strictest ceiling, so that a damaged policy never
// opens the whole catalogue to a child. Every place of the catalogue that turns an age
// limit into a number calls this one function.
int64_t AgeLimitValue(std::string_view age_limit);

// Whether a work of that minimum age (absent: unknown) passes the ceiling: everything
// under no limit, else only works of known age at most the ceiling.
bool PassesAge(const std::optional<int64_t>& age_min, int64_t ceiling);

// --- Records ----------------------------------------------------------------------------

// Where a library shared by a linked server comes from.
struct Origin {
  std::string link_id;    // public id, prefix "lnk"
  std::string peer_name;  // the name to show
  std::string server;     // the peer server's name; left out when empty
};
// {"link_id", "peer_name", "server"?}
nlohmann::ordered_json ToJSON(const Origin& o);

// Where the caller stopped in an item.
struct Progress {
  int64_t position_ms = 0;
  bool completed = false;
};
// {"position_ms", "completed"}
nlohmann::ordered_json ToJSON(const Progress& p);

// The browse request: filled by the HTTP layer, completed by the service with the caller's
// rights (Scoped), then read by the store.
struct Query {
  std::vector<id::ID> libraries;  // asked for (empty: all); after Scoped, those to read
  std::string kind;               // "", "movie", "series", "personal_video"
  std::string genre;              // compared without regard to ASCII case
  int64_t year_min = 0;           // inclusive; 0: no bound
  int64_t year_max = 0;
  std::string quality;  // "", "2160p", "hdr"
  std::optional<id::ID> person;
  std::optional<id::ID> saga;
  std::string origin;  // "", "mine", "shared" or a link's public id
  // Set by the service, never taken from the client.
  std::vector<id::ID> hidden;  // twins to leave out
  int64_t age_limit = 0;       // the age ceiling
  std::string sort;            // "added_desc" (default), "title_asc", "year_desc"
  std::string cursor;          // opaque; empty for the first page
  int64_t limit = 0;           // 1 to 200; anything else: 50
};

// The sorts of the browse list.
inline constexpr std::string_view kSortAdded = "added_desc";
inline constexpr std::string_view kSortTitle = "title_asc";
inline constexpr std::string_view kSortYear = "year_desc";

// One page of works from the store, and the cursor of the next (empty at the end).
struct ItemPage {
  std::vector<Item> items;
  std::string next_cursor;
};

// One row of a personal view (resume row, history) as the store gives it.
struct PersonalRow {
  Item item;                      // the work, episode or personal video concerned
  id::ID entry_id;                // the history entry (history rows only)
  std::string root_title;         // the title of the item's root work
  std::optional<int64_t> season;  // the index of an episode's season
  Time at;                        // progress saved (resume rows), watched (history rows)
  int64_t position_ms = 0;
  int64_t duration_ms = 0;  // recorded with the position; 0 when unknown
  bool completed = false;
  bool up_next = false;  // the next episode proposed after a finished one
};

// One page of history rows, and the cursor of the next (empty at the end).
struct PersonalPage {
  std::vector<PersonalRow> rows;
  std::string next_cursor;
};

// The detail page's records (catalog/detail.h).
struct ChapterView;
struct Marker;
struct Detail;

// --- Reads --------------------------------------------------------------------------------

// The catalogue reads the service holds; the catalogue store implements them. Every method
// takes a context first; only the personal list and history methods write, each write one
// transaction.
class ReadStore {
 public:
  virtual ~ReadStore() = default;
  // kErrNotFound for an unknown id.
  virtual Result<catalog::Item> Item(const Context& ctx, const id::ID& id) const = 0;
  // Direct children by number, then id.
  virtual Result<std::vector<catalog::Item>> Children(const Context& ctx, const id::ID& id) const = 0;
  // Parents without children are absent.
  virtual Result<std::unordered_map<id::ID, int64_t>> ChildCounts(const Context& ctx,
                                                                  const std::vector<id::ID>& ids) const = 0;
  // A page of the works a completed query selects, in its sort, after its cursor.
  virtual Result<ItemPage> ListTop(const Context& ctx, const Query& q) const = 0;
  // The number of works the whole list holds.
  virtual Result<int64_t> CountTop(const Context& ctx, const Query& q) const = 0;
  // The catalogue's generation: a number that every change of what counts, facets and the
  // file facts of summaries are made of raises in the change's own transaction. None when
  // the store keeps no such number (then nothing computed from those is kept).
  virtual Result<std::optional<int64_t>> Generation(const Context&) const { return std::nullopt; }
  // Every non-deleted file under the given works.
  virtual Result<std::vector<FileInfo>> FilesUnder(const Context& ctx, const std::vector<id::ID>& roots) const = 0;
  // The images of the items, by item, ordered by kind.
  virtual Result<std::unordered_map<id::ID, std::vector<ArtworkRef>>> Artwork(
      const Context& ctx, const std::vector<id::ID>& item_ids) const = 0;
  // The arrivals of those files, by file.
  virtual Result<std::unordered_map<id::ID, catalog::Arrival>> Arrivals(const Context& ctx,
                                                                        const std::vector<id::ID>& file_ids) const = 0;
  // A file's chapters by position, and its skippable markers by start (the detail page).
  virtual Result<std::vector<ChapterView>> Chapters(const Context& ctx, const id::ID& file) const = 0;
  virtual Result<std::vector<Marker>> Markers(const Context& ctx, const id::ID& file) const = 0;

  // --- The account's personal views. Of the query, only libraries, age_limit, cursor and
  // limit are read.
  // Adds the work to the account's list at that time; a work listed already keeps its place.
  virtual Status AddToList(const Context& ctx, const id::ID& account, const id::ID& item, Time at) const = 0;
  // Removes it; nothing to remove is no error.
  virtual Status RemoveFromList(const Context& ctx, const id::ID& account, const id::ID& item) const = 0;
  // A page of the visible listed works on disk, latest added first, after the cursor of the
  // sort "list" (kErrBadRequest wrapped as "%w: cursor" for another).
  virtual Result<ItemPage> ListOf(const Context& ctx, const id::ID& account, const Query& q) const = 0;
  // At most limit resume points (finished, or a position above 0) on visible items on disk,
  // latest saved first.
  virtual Result<std::vector<PersonalRow>> ResumePoints(const Context& ctx, const id::ID& account,
                                                        const Query& q) const = 0;
  // The first episode of the series after that season and episode that the account has not
  // finished and that has a present file, with the account's position on it; none when
  // there is none.
  virtual Result<std::optional<PersonalRow>> NextEpisode(const Context& ctx, const id::ID& account,
                                                         const id::ID& root, std::optional<int64_t> season,
                                                         std::optional<int64_t> episode) const = 0;
  // A page of the account's history on visible items on disk, newest first, after the
  // cursor of the sort "history".
  virtual Result<PersonalPage> HistoryOf(const Context& ctx, const id::ID& account, const Query& q) const = 0;
  // Deletes the account's entry, the account's progress on its item, and the ended
  // sessions of the item when no other entry names it; kErrNotFound for an entry that is
  // not the account's.
  virtual Status RemoveFromHistory(const Context& ctx, const id::ID& account, const id::ID& entry) const = 0;
  // Deletes the progress of every watched item, the whole history and the ended sessions.
  virtual Status ClearHistory(const Context& ctx, const id::ID& account) const = 0;

  // --- Finding works (search, facets, people, sagas). Queries are completed by Scoped (or
  // hold at least the libraries and the age ceiling).
  // A page of the visible works matching the text (words first, then title parts), not
  // hidden; more tells whether further rows exist.
  struct SearchHits {
    std::vector<catalog::Item> items;
    bool more = false;
  };
  virtual Result<SearchHits> Search(const Context& ctx, const Query& q, std::string_view text,
                                    int64_t offset) const = 0;
  // One row per visible work of the query's kind, person and saga (not its genre, years or
  // quality).
  virtual Result<std::vector<FacetRow>> FacetRows(const Context& ctx, const Query& q) const = 0;
  // The work's credits in the provider's order; its saga (id and name) or none.
  virtual Result<std::vector<Credit>> Credits(const Context& ctx, const id::ID& item) const = 0;
  virtual Result<std::optional<Collection>> CollectionOf(const Context& ctx, const id::ID& item) const = 0;
  // The person when a visible work credits them; kErrNotFound otherwise.
  virtual Result<Person> VisiblePerson(const Context& ctx, const id::ID& person, const Query& q) const = 0;
  // People whose name matches, with their number of visible works (most first), at most limit.
  virtual Result<std::vector<Person>> SearchPeople(const Context& ctx, const Query& q, std::string_view text,
                                                   int64_t limit) const = 0;
  // The person's credits on visible works.
  virtual Result<std::vector<PersonCredit>> PersonCredits(const Context& ctx, const id::ID& person,
                                                          const Query& q) const = 0;
  // Records what the provider said of a person (none: only that it was asked) at that time.
  virtual Status SetPersonDetails(const Context& ctx, const id::ID& person,
                                  const std::optional<metadata::PersonDetails>& details, Time at) const = 0;
  // The sagas with visible works, by name then id.
  virtual Result<std::vector<Collection>> Collections(const Context& ctx, const Query& q) const = 0;
  // kErrNotFound unless the saga has a visible work.
  virtual Result<Collection> VisibleCollection(const Context& ctx, const id::ID& saga, const Query& q) const = 0;
  // kErrNotFound for an unknown saga.
  virtual Result<catalog::SagaInfo> SagaInfo(const Context& ctx, const id::ID& saga) const = 0;
  // Replaces the saga's parts (the first 100; none: no part) and records the question's time.
  virtual Status SetSagaParts(const Context& ctx, const id::ID& saga,
                              const std::optional<std::vector<metadata::SagaPart>>& parts, Time at) const = 0;
  // The saga's parts by position, each with the visible film holding it (not hidden first).
  virtual Result<std::vector<SagaPart>> SagaParts(const Context& ctx, const id::ID& saga, const Query& q) const = 0;

  // --- Corrections and deletion (the two writes of the administrator's item routes).
  // An administrator's locked values by field (a JSON text records it, none removes it), then
  // the item resolved again, in one transaction; kErrNotFound for an unknown item.
  virtual Status SetManual(const Context& ctx, const id::ID& item,
                           const std::map<std::string, std::optional<std::string>>& values, Time now) const = 0;
  // Marks the files deleted at that time, in one transaction (an unknown id changes nothing).
  virtual Status MarkFilesDeleted(const Context& ctx, const std::vector<id::ID>& files, Time at) const = 0;
};

// --- Hooks --------------------------------------------------------------------------------

// The libraries a caller may see (the library service's VisibleIDs).
using VisibleFunc = std::function<Result<std::vector<id::ID>>(const Context&, const identity::Principal&)>;
// The caller's own private library; none when it has none or the lookup failed.
using PrivateFunc = std::function<std::optional<id::ID>(const Context&, const identity::Principal&)>;
// Announces that a library's catalogue changed.
using ChangeFunc = std::function<void(const id::ID& library)>;
// Where each library shared by a linked server comes from.
using OriginsFunc = std::function<Result<std::unordered_map<id::ID, Origin>>(const Context&)>;
// Spins up the disk holding a file (source root, relative path); returns at once.
using WakeFunc = std::function<void(const std::string& root, std::string_view rel_path)>;
// The subtitles saved for a file (their own folder as root).
using SavedSubtitlesFunc = std::function<std::vector<Sidecar>(const id::ID& file)>;
// The caller's positions in the items, by item.
using ProgressFunc = std::function<Result<std::unordered_map<id::ID, Progress>>(
    const Context&, const id::ID& account, const std::vector<id::ID>& items)>;

// Another copy of a work, shown on its detail page.
struct Also {
  std::string id;                // "itm_..."
  std::optional<Origin> origin;  // of its library; none for a copy held by this server
  std::string level;
};
// {"id", "origin" (null for this server's), "level"? (not empty)}
nlohmann::ordered_json ToJSON(const Also& a);

// --- Views --------------------------------------------------------------------------------

// One picture of a summary.
struct ArtworkView {
  std::string kind;
  std::string url;  // "/api/v1/artwork/art_..."
  int64_t width = 0;
  int64_t height = 0;
  std::string language;  // empty: the image has no text
  std::string dominant_color;
  std::optional<double> focus_x;
};
ArtworkView ViewOf(const ArtworkRef& a);
// {"kind", "url", "width"?, "height"?, "has_text", "language" (null without text),
// "dominant_color"?, "focus_x"?}
nlohmann::ordered_json ToJSON(const ArtworkView& v);

// One work or child as the lists show it.
struct Summary {
  id::ID id;
  Kind kind = Kind::kMovie;
  std::string title;
  std::optional<int64_t> year;
  std::optional<int64_t> index_number;
  bool untitled = false;  // a season's or episode's title made from its number
  std::vector<std::string> genres;
  int64_t duration_ms = 0;             // the best version's main file; 0: left out
  std::optional<int64_t> child_count;  // series and seasons only
  std::vector<std::string> badges;
  std::vector<ArtworkView> artwork;
  std::string availability;  // an availability word, or empty without any file
  std::optional<Progress> progress;
  std::optional<ArrivalView> arrival;
  std::optional<Origin> origin;
};
nlohmann::ordered_json ToJSON(const Summary& s);

// One page of a list.
struct Page {
  std::vector<Summary> items;
  std::string next_cursor;     // empty: the last page (written as null)
  std::optional<int64_t> total;  // the first page of a list only
  std::vector<PersonView> people;  // the first page of a search only
};
// {"items", "next_cursor", "total"?, "people"? (not empty)}
nlohmann::ordered_json ToJSON(const Page& p);

// One entry of the resume row.
struct ResumeEntry {
  Summary item;                     // the item to play
  std::optional<id::ID> parent_id;  // the root work of an item with a parent
  std::string parent_title;
  std::optional<int64_t> season_number;
  int64_t position_ms = 0;
  int64_t duration_ms = 0;
  Time updated_at;
  bool up_next = false;     // the next episode after a finished one
  bool is_private = false;  // the item lies in the caller's own private library
};
// {"item", "parent_id"?, "parent_title"?, "season_number"?, "position_ms", "duration_ms",
// "updated_at", "up_next", "private"?}
nlohmann::ordered_json ToJSON(const ResumeEntry& e);
nlohmann::ordered_json ToJSON(const std::vector<ResumeEntry>& entries);

// One entry of the watch history.
struct HistoryEntry {
  id::ID id;  // public id, prefix "hst"
  Summary item;
  std::optional<id::ID> parent_id;
  std::string parent_title;
  std::optional<int64_t> season_number;
  Time watched_at;
};
// {"id", "item", "parent_id"?, "parent_title"?, "season_number"?, "watched_at"}
nlohmann::ordered_json ToJSON(const HistoryEntry& e);

struct HistoryPage {
  std::vector<HistoryEntry> items;
  std::string next_cursor;  // empty: the last page (written as null)
};
// {"items", "next_cursor"}
nlohmann::ordered_json ToJSON(const HistoryPage& p);

// One work of the review list with the candidates matching kept.
struct ReviewEntry {
  Summary item;
  std::vector<Candidate> candidates;
};
// {"item", "candidates" (never null)}
nlohmann::ordered_json ToJSON(const ReviewEntry& e);

// --- Versions -----------------------------------------------------------------------------

// One technical version of an item as shown.
struct Version {
  id::ID id;
  id::ID edition;
  std::string edition_label;
  std::vector<FileInfo> files;  // in the order given
  FileInfo main;                // the file that represents it
  std::optional<mediaanalysis::Stream> video;  // the main file's first video stream
};

// The versions of the files, best first: grouped by version in order of first appearance,
// then ordered by Rank and by the main file's bit rate, both highest first, equals keeping
// their order.
std::vector<Version> Versions(const std::vector<FileInfo>& files);
// The class of a video's picture size: 4 (from 3200 wide or 1800 high), 3 (1700 or 1000),
// 2 (1100 or 700), 1 (any known size), 0 (unknown).
int ResolutionClass(const mediaanalysis::Stream& video);
// 0 without video; else 10 times the resolution class, plus 5 for HDR.
int Rank(const Version& v);
// "4K", "1080p", "720p" or "SD", then "HLG", "HDR10" or "Dolby Vision" for HDR, trimmed;
// "Analyse en attente" while the main file has no analysis or no video stream.
std::string Label(const Version& v);
// "1080p"/"2160p", the HDR kind, "dolby_atmos", then "7.1"/"5.1", in that order.
std::vector<std::string> Badges(const Version& v);

// --- The service ----------------------------------------------------------------------------

class Service {
 public:
  Service(std::shared_ptr<const ReadStore> store, VisibleFunc visible);
  // Ends the twin refreshes still running first.
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Setters, called only while the api role is built.
  void SetPrivate(PrivateFunc f) { private_of_ = std::move(f); }
  void SetOnChange(ChangeFunc f) { on_change_ = std::move(f); }
  void SetOrigins(OriginsFunc f) { origins_ = std::move(f); }
  void SetProgress(ProgressFunc f) { progress_ = std::move(f); }
  // The clock of the times the service stores (the personal list's added_at).
  void SetClock(std::function<Time()> now) { now_ = std::move(now); }
  void SetLog(logging::Logger log) { log_ = std::move(log); }
  // The review: its store and the chooser that applies a provider's work to an item.
  // Without a store the review list is empty; without a chooser nothing is matched by hand.
  void SetReview(std::shared_ptr<const ReviewStore> review, Chooser choose) {
    review_ = std::move(review);
    choose_ = std::move(choose);
  }
  // Curation's store and the provider lookup, which people and sagas also ask for details.
  void SetCuration(std::shared_ptr<const CurateStore> curate, metadata::Lookup lookup) {
    curate_ = std::move(curate);
    lookup_ = std::move(lookup);
  }
  // The trailers: their store, the viewer's languages and whether provider videos may be
  // shown. Without it no work has trailers.
  void EnableTrailers(TrailerOptions o);
  // The wake hook of the detail page: the disk of the file the viewer would play first.
  void SetWake(WakeFunc f) { wake_ = std::move(f); }
  // The saved subtitles of a file, offered after the sidecars.
  void SetSavedSubtitles(SavedSubtitlesFunc f) { saved_subtitles_ = std::move(f); }
  // The copies of works across libraries; without it there are no twins.
  void SetTwins(TwinsFunc f);
  // Where seek-preview sheets are found; without it no version shows previews and every
  // sheet is not found.
  void SetPreviews(std::shared_ptr<const PreviewSource> src) { previews_ = std::move(src); }

  // --- Music (catalog/music_browse.cc). Off until EnableMusic, which the composition root
  // calls once while it builds the api role: every music method is then kErrNotFound.
  void EnableMusic(MusicOptions o);
  bool MusicEnabled() const { return music_ != nullptr; }
  // The query completed with the caller's rights: the libraries to read (the one asked for
  // when the caller sees it, none otherwise, the caller's own private library allowed; else
  // every visible library but that one) and the age ceiling; everything else as given.
  Result<MusicQuery> MusicQueryOf(const Context& ctx, const identity::Principal& p, MusicQuery q) const;
  // A page of albums (sort, genre, artist, library and limit from the client: limit 60 by
  // default, 200 at most); kErrBadRequest for an unknown sort or a bad cursor.
  Result<AlbumPage> Albums(const Context& ctx, const identity::Principal& p, MusicQuery q,
                           std::string_view cursor) const;
  // A page of the artists of the albums the caller sees (only the limit is read).
  Result<ArtistPage> Artists(const Context& ctx, const identity::Principal& p, MusicQuery q,
                             std::string_view cursor) const;
  // The albums the caller played last, latest first (20 by default, 200 at most).
  Result<std::vector<AlbumSummary>> RecentlyPlayed(const Context& ctx, const identity::Principal& p,
                                                   int64_t limit) const;
  // An album the caller sees with its tracks; kErrNotFound for anything else or an album
  // without a live track.
  Result<AlbumDetail> AlbumOf(const Context& ctx, const identity::Principal& p, const id::ID& album) const;
  // An artist with its visible albums, newest year first, 200 at most.
  Result<ArtistDetail> ArtistOf(const Context& ctx, const identity::Principal& p, const id::ID& artist) const;
  // Artists, albums and tracks whose sort key holds the text's key, each list at most limit
  // long (20 by default, 200 at most); three empty lists for a text without a key.
  Result<MusicSearch> SearchMusic(const Context& ctx, const identity::Principal& p, std::string_view text,
                                  int64_t limit) const;
  // The cover of an album the caller may see: its own picture (beside its first track,
  // else embedded in it) copied once into the cover folder, else the one the enrichment
  // fetched; kErrNotFound without any, or without a present track. An album without a
  // picture of its own leaves a marker that spares its files for 24 hours.
  Result<Image> AlbumCover(const Context& ctx, const identity::Principal& p, const id::ID& album) const;
  // One enrichment pass over a music library: every album due asked of the source once,
  // batch after batch; the number of albums handled, and the error that ended it early.
  struct EnrichOutcome {
    int64_t handled = 0;
    quillmere::Error error;
  };
  EnrichOutcome EnrichMusic(const Context& ctx, const metadata::MusicSource& source, const id::ID& library) const;
  // The online music videos held in the music libraries the caller sees (newest first).
  Result<std::vector<std::string>> YouTubeVideosHeld(const Context& ctx, const identity::Principal& p,
                                                     int64_t limit) const;
  // Nothing when the caller may see the album; kErrNotFound otherwise.
  Status VisibleAlbum(const Context& ctx, const identity::Principal& p, const id::ID& album) const;
  // The album's fetched cover, when there is one.
  std::optional<Image> FetchedCover(const id::ID& album) const;
  // The album's own picture: a picture file beside the source, else its embedded picture.
  std::optional<std::string> ReadCover(const Context& ctx, const CoverSource& src) const;
  // One album of an enrichment pass.
  Status EnrichAlbum(const Context& ctx, const metadata::MusicSource& source, Time now, const EnrichRef& ref) const;
  Status FetchCover(const Context& ctx, const metadata::MusicSource& source, const std::string& release,
                    const std::string& group, const id::ID& album) const;
  // The summaries of the rows, in their order, their tracks read in one store call.
  Result<std::vector<AlbumSummary>> AlbumSummaries(const Context& ctx, const std::vector<AlbumRow>& rows) const;
  // The music options; null while music is off.
  const MusicOptions* Music() const { return music_.get(); }

  // --- Playlists (catalog/playlists.cc): the caller's own, showing only the entries whose
  // tracks it may hear now. kErrNotFound for a playlist of another account or none.
  // The rights of playlists and of tracks by id: every visible library (the caller's own
  // private one included) and the age ceiling.
  Result<MusicQuery> PlaylistRights(const Context& ctx, const identity::Principal& p) const;
  // The caller's playlists, latest changed first, without their entries.
  Result<std::vector<PlaylistView>> Playlists(const Context& ctx, const identity::Principal& p) const;
  // kErrPlaylistName for a bad name, kErrPlaylistFull past 500 playlists.
  Result<PlaylistDetail> CreatePlaylist(const Context& ctx, const identity::Principal& p, std::string_view name) const;
  Result<PlaylistDetail> PlaylistOf(const Context& ctx, const identity::Principal& p, const id::ID& playlist) const;
  Result<PlaylistDetail> RenamePlaylist(const Context& ctx, const identity::Principal& p, const id::ID& playlist,
                                        std::string_view name) const;
  Status DeletePlaylist(const Context& ctx, const identity::Principal& p, const id::ID& playlist) const;
  // One entry per id, in order (repeats included): 1 to 5000 tracks the caller may hear, else
  // kErrPlaylistTracks; kErrPlaylistFull past 5000 entries.
  Result<PlaylistDetail> AddToPlaylist(const Context& ctx, const identity::Principal& p, const id::ID& playlist,
                                       const std::vector<id::ID>& tracks) const;
  Result<PlaylistDetail> RemoveFromPlaylist(const Context& ctx, const identity::Principal& p, const id::ID& playlist,
                                            const id::ID& entry) const;
  // The order must name every shown entry once (kErrPlaylistEntries).
  Result<PlaylistDetail> OrderPlaylist(const Context& ctx, const identity::Principal& p, const id::ID& playlist,
                                       const std::vector<id::ID>& order) const;

  // --- Radio candidates (catalog/radio.cc) for the music player: empty answers when music is
  // off or the store has no radio reads.
  // Random present tracks of the artists or genres (the first 50 non-blank of each; limit 50
  // by default, 200 at most) in the libraries the caller browses.
  Result<std::vector<RadioTrack>> RadioTracks(const Context& ctx, const identity::Principal& p, RadioQuery q) const;
  // The tracks the caller may hear among the ids (its own private library included).
  Result<std::unordered_map<id::ID, RadioTrack>> RadioTracksByID(const Context& ctx, const identity::Principal& p,
                                                                 const std::vector<id::ID>& tracks) const;
  // The held track of each song, by the song's index.
  Result<std::unordered_map<size_t, RadioTrack>> TracksOfVideos(const Context& ctx, const identity::Principal& p,
                                                                const std::vector<SongRef>& songs) const;
  // The caller's plays of tracks started before the time (limit 1 to 5000); none for a linked
  // server acting for its owner.
  Result<std::vector<TrackPlay>> TrackPlays(const Context& ctx, const identity::Principal& p, Time before,
                                            int64_t limit) const;

  // A page of the works the caller may see, filtered and sorted by the query; the total on
  // the first page only. kErrBadRequest (wrapped with the field) for a refused kind,
  // quality, year bounds, sort or cursor.
  Result<Page> List(const Context& ctx, const identity::Principal& p, Query q) const;
  // The seasons of a series or the episodes of a season, leaving out those with no file on
  // disk; kErrNotFound for an item the caller cannot reach, an album or a track.
  Result<Page> Children(const Context& ctx, const identity::Principal& p, const id::ID& item) const;
  // --- The caller's personal views (personal.cc). A caller who sees no library gets empty
  // answers, never an error.
  // Adds a film, series or personal video the caller may see to its list (kErrNotFound for
  // one it cannot see, kErrNotListable for an item with a parent or an album).
  Status AddToList(const Context& ctx, const identity::Principal& p, const id::ID& item) const;
  Status RemoveFromList(const Context& ctx, const identity::Principal& p, const id::ID& item) const;
  // A page of the list (limit 1 to 200, else 50), latest added first; no total.
  Result<Page> MyList(const Context& ctx, const identity::Principal& p, const std::string& cursor,
                      int64_t limit) const;
  // The resume row: per work, where to go on (the latest unfinished item, or the next
  // episode after a finished one), latest activity first; count entries (below 1: 20; at
  // most 50).
  Result<std::vector<ResumeEntry>> Continue(const Context& ctx, const identity::Principal& p, int64_t count) const;
  // A page of the history, newest first.
  Result<HistoryPage> History(const Context& ctx, const identity::Principal& p, const std::string& cursor,
                              int64_t limit) const;
  // Removes one entry of the caller's history with the caller's progress on its item
  // (kErrNotFound for an entry that is not the caller's).
  Status RemoveFromHistory(const Context& ctx, const identity::Principal& p, const id::ID& entry) const;
  // Clears the caller's history, the progress of the works it names and the ended sessions.
  Status ClearHistory(const Context& ctx, const identity::Principal& p) const;
  // The episode of the series to play next for the caller: where its resume row goes on,
  // else the first unfinished episode from season 1, else the first special; none at all
  // when the series is finished or the caller sees nothing.
  Result<std::optional<PersonalRow>> NextEpisodeOf(const Context& ctx, const identity::Principal& p,
                                                   const id::ID& root) const;

  // The summaries of the items, in their order.
  Result<std::vector<Summary>> Summaries(const Context& ctx, const std::vector<Item>& items,
                                         const identity::Principal& p) const;

  // --- Rights, shared by the service's operations.
  // The query completed with the caller's rights: the libraries to read (the visible ones
  // asked for, in order, or all visible but the caller's own private library), hidden twins,
  // origin, and the age ceiling; refused kind, quality or year bounds fail.
  Result<Query> Scoped(const Context& ctx, const identity::Principal& p, Query q) const;
  // The item and its root, when the root's library is visible and the root passes the age
  // ceiling; kErrNotFound otherwise.
  struct Rooted {
    Item item;
    Item root;
  };
  Result<Rooted> VisibleRoot(const Context& ctx, const identity::Principal& p, const id::ID& id) const;
  // The item when its own library is visible, whatever its age (administrative operations
  // check the administrator role themselves).
  Result<Item> AdminItem(const Context& ctx, const identity::Principal& p, const id::ID& id) const;
  // The libraries without the caller's own private library.
  std::vector<id::ID> WithoutOwn(const Context& ctx, std::vector<id::ID> libraries,
                                 const identity::Principal& p) const;
  // Announces a change of the item's library (nothing when the item cannot be read).
  void Changed(const Context& ctx, const id::ID& item) const;
  // The origins of linked-server libraries; empty when unknown or when the lookup failed.
  std::unordered_map<id::ID, Origin> OriginsOf(const Context& ctx) const;

  // --- Artwork (catalog/artwork_serve.cc). The cache may be absent: kErrNotFound.
  // The image of an artwork at the width asked (0: its kind's default size), when the
  // caller sees its work: a local image copied into the cache, or the provider's image at the
  // chosen size, fetched on a miss (once more at the default size when that size failed). Its
  // tone is recorded on the way when it is still unknown.
  Result<Image> ArtworkAt(const Context& ctx, const identity::Principal& p, const ArtworkCache* cache,
                          const id::ID& artwork, int width) const;
  // A provider's image shown to an administrator choosing artwork (kErrForbidden
  // otherwise; kErrModuleDisabled without that provider), at least 360 wide, cached under
  // "preview-" + a digest of provider, path and size.
  Result<Image> ProviderImage(const Context& ctx, const identity::Principal& p, const ArtworkCache* cache,
                              std::string_view provider, std::string_view path, std::string_view kind,
                              int width) const;
  // Records the tone of a cached file of the artwork when it is still unknown and one of the
  // two analysis slots of the process is free; never fails (a store failure is logged).
  void NoteTone(const Context& ctx, const std::string& file, const ArtworkRef& a) const;
  // Records the tone of every image already in the cache whose tone is unknown, one image per
  // 50 ms; images is the number handed to NoteTone, also when the run ends early with the
  // store's or the context's error.
  Status AnalyzeCachedArtwork(const Context& ctx, const ArtworkCache* cache, int64_t& images) const;

  // --- Finding works (search.cc, facets.cc, people.cc, sagas.cc, twins.cc).
  // The visible works matching q (trimmed, 1 to 200 characters), by words then title parts,
  // twins left out; people on the first page only. The cursor is "o:<offset>" in base64url
  // (offset at most 10000); limit 1 to 200, else 50.
  Result<Page> Search(const Context& ctx, const identity::Principal& p, std::string_view q, std::string_view cursor,
                      int64_t limit) const;
  // The counts beside a browse list.
  Result<catalog::Facets> Facets(const Context& ctx, const identity::Principal& p, Query q) const;
  // A person's page: the credits on works the caller sees and the details asked of the
  // provider (once per 30 days; not again within 10 minutes of a failure).
  Result<PersonView> GetPerson(const Context& ctx, const identity::Principal& p, const id::ID& person) const;
  Result<Image> PersonPhoto(const Context& ctx, const identity::Principal& p, const ArtworkCache* cache,
                            const id::ID& person, int width) const;
  // The sagas with works the caller sees (only the query's libraries count).
  Result<std::vector<CollectionView>> Collections(const Context& ctx, const identity::Principal& p, Query q) const;
  // A saga's page with every part the provider lists (asked as people are).
  Result<CollectionView> GetCollection(const Context& ctx, const identity::Principal& p, const id::ID& saga) const;
  // The saga's "poster" or "backdrop"; any other kind kErrNotFound.
  Result<Image> CollectionArtwork(const Context& ctx, const identity::Principal& p, const ArtworkCache* cache,
                                  const id::ID& saga, std::string_view kind, int width) const;
  Result<Image> SagaPartPoster(const Context& ctx, const identity::Principal& p, const ArtworkCache* cache,
                               const id::ID& saga, std::string_view part, int width) const;
  // Marks every cached twin grouping stale: the next use answers with it and refreshes it.
  void ForgetTwins() const;
  // The copies to leave out of lists of these libraries (none for one link's origin).
  std::vector<id::ID> HiddenTwins(const Context& ctx, const std::vector<id::ID>& libraries,
                                  std::string_view origin) const;
  // The other copies of the item, by public id.
  std::vector<Also> AlsoOf(const Context& ctx, const std::vector<id::ID>& libraries, const id::ID& item) const;

  // --- One title (detail.cc, playable.cc).
  // The detail page of an item the caller may see (kErrNotFound otherwise, for an album or
  // a track, and for an item without any file). Subtitle files beside each available
  // version are listed within 1 s at most per version; a slower disk shows none.
  Result<Detail> Get(const Context& ctx, const identity::Principal& p, const id::ID& item) const;
  // The version to read of a film, episode, personal video or track (the given version, or
  // the best available, else arriving, else first one), its main file and streams, the
  // subtitle files beside it and its arrival. kErrNotFound, kErrNotPlayable,
  // kErrMediaUnavailable, kErrStorageOffline or kErrAnalysisPending say why not.
  Result<catalog::Playable> Playable(const Context& ctx, const identity::Principal& p, const id::ID& item,
                                     const std::optional<id::ID>& version = std::nullopt) const;
  // What a subtitle search and save need of a film, episode or personal video the caller
  // may play (Playable's refusals; kErrNotPlayable for a track; kErrSharedByLink for a
  // title of a linked server's library, whose file is changed there).
  Result<catalog::SubtitleTarget> SubtitleTarget(const Context& ctx, const identity::Principal& p, const id::ID& item,
                                                 const std::optional<id::ID>& version = std::nullopt) const;

  // --- Seek previews (previews.cc).
  // The sheet of that number of a version of an item the caller may see ("image/jpeg");
  // kErrNotFound for another item's version, a sheet never made, or without a source.
  Result<Image> PreviewSheet(const Context& ctx, const identity::Principal& p, const id::ID& item,
                             const id::ID& version, int64_t sheet) const;
  // The previews of a version's main file of the item; none without sheets.
  std::optional<PreviewView> PreviewsOf(const FileInfo& main, const id::ID& item, const id::ID& version) const;

  // --- Trailers (trailers.cc).
  // The file of a local trailer of the item for the caller: kErrNotFound for an item it
  // cannot see, another item's trailer or a provider video; kErrStorageOffline when its
  // source is offline or cannot be opened; kErrMediaUnavailable when the file is not on
  // disk or cannot be opened inside its library folder.
  Result<TrailerFile> OpenTrailer(const Context& ctx, const identity::Principal& p, const id::ID& item,
                                  const id::ID& trailer) const;

  // --- Review and curation (curation.cc), administrators only (kErrForbidden otherwise,
  // also for a session unlocked by quick code).
  // The works waiting for review (the 200 most recently added, then those the caller sees),
  // each with its candidates.
  Result<std::vector<ReviewEntry>> Review(const Context& ctx, const identity::Principal& p) const;
  // Matches a top-level film or series to the provider's work, then its detail.
  Result<Detail> Choose(const Context& ctx, const identity::Principal& p, const id::ID& item,
                        std::string_view provider, std::string_view external_id) const;
  // Keeps a work waiting for review as it is: it leaves the review and automatic matching
  // until an administrator matches it or clears its title.
  Result<Detail> Dismiss(const Context& ctx, const identity::Principal& p, const id::ID& item) const;
  // The provider's works for a query (trimmed, 1 to 200 characters) of kind "movie" or
  // "series", year 0 for any, ranked as matching ranks them.
  Result<std::vector<ProviderMatch>> SearchProvider(const Context& ctx, const identity::Principal& p,
                                                    std::string_view kind, std::string_view query,
                                                    int64_t year) const;
  // The provider's images of an identified film or series, marked when chosen.
  Result<std::vector<ImageChoice>> ItemImages(const Context& ctx, const identity::Principal& p,
                                              const id::ID& item) const;
  // Makes one of the provider's images the work's artwork of that kind, locked.
  Result<Detail> ChooseArtwork(const Context& ctx, const identity::Principal& p, const id::ID& item,
                               std::string_view kind, std::string_view path) const;
  // Unlocks the kind's artwork and applies the provider's work again.
  Result<Detail> ResetArtwork(const Context& ctx, const identity::Principal& p, const id::ID& item,
                              std::string_view kind) const;
  // --- Corrections (corrections.cc): a JSON object of correction keys, each a value to lock
  // or null to clear; all or nothing.
  Result<Detail> Correct(const Context& ctx, const identity::Principal& p, const id::ID& item,
                         const nlohmann::json& correction) const;
  // --- Deletion (deletion.cc): removes a film's files from their disks, one by one in the
  // store's order until the first failure, and marks those removed deleted. confirm must be
  // exactly "item".
  Status Delete(const Context& ctx, const identity::Principal& p, const id::ID& item, std::string_view confirm) const;

  const std::shared_ptr<const ReadStore>& Store() const { return store_; }

 private:
  std::shared_ptr<const ReadStore> store_;
  VisibleFunc visible_;
  PrivateFunc private_of_;
  ChangeFunc on_change_;
  OriginsFunc origins_;
  ProgressFunc progress_;
  std::function<Time()> now_ = Now;

  // The caller's scope for a personal view: its visible libraries (its private library
  // included), its age ceiling, the cursor and the limit (1 to 200, else 50); none when it
  // sees no library.
  Result<std::optional<Query>> Rights(const Context& ctx, const identity::Principal& p, std::string cursor,
                                      int64_t limit) const;
  // The row to offer of one work's resume rows (newest first, at least one).
  Result<std::optional<PersonalRow>> NextOf(const Context& ctx, const identity::Principal& p,
                                            const std::vector<PersonalRow>& rows) const;
  // The summaries of the rows' items, in their order.
  Result<std::vector<Summary>> SummariesOf(const Context& ctx, const identity::Principal& p,
                                           const std::vector<PersonalRow>& rows) const;
  logging::Logger log_;

  // --- Answers kept for the catalogue's generation (kept.h): totals and facets by query,
  // and what a work with children shows of its files. Without a generation from the store
  // nothing is kept.
  struct FileFacts {
    std::string availability;
    std::vector<std::string> badges;
  };
  mutable Kept<int64_t> totals_{512};
  mutable Kept<catalog::Facets> facets_{512};
  mutable Kept<FileFacts> file_facts_{50000};
  // The total of a completed first-page query.
  Result<int64_t> Total(const Context& ctx, const Query& q) const;
  // The generation read again after a computation (-1 without one).
  Result<int64_t> GenerationNow(const Context& ctx) const;

  // The image of a "local:" artwork, copied into the cache from beside the media.
  Result<Image> LocalImage(const Context& ctx, const ArtworkCache& cache, const ArtworkRef& a) const;

  WakeFunc wake_;
  std::shared_ptr<const PreviewSource> previews_;
  SavedSubtitlesFunc saved_subtitles_;
  // Lists the subtitle files beside a video for the detail page, bounded.
  struct SidecarLister;
  static std::shared_ptr<SidecarLister> NewSidecarLister();
  std::shared_ptr<SidecarLister> sidecar_lister_ = NewSidecarLister();
  std::vector<Sidecar> SidecarsWithin(const Context& ctx, const FileInfo& f) const;

  // --- Trailers: the work's trailers as the caller sees them (films and series only), in
  // the caller's language order.
  std::shared_ptr<const TrailerOptions> trailers_;
  std::shared_ptr<const MusicOptions> music_;
  // A playlist's shown entries, the cover of the first one's album, their duration.
  struct ShownEntries {
    std::vector<PlaylistEntryView> entries;
    std::string cover_url;
    int64_t duration_ms = 0;
  };
  Result<ShownEntries> VisibleEntries(const Context& ctx, const identity::Principal& p, const id::ID& playlist) const;
  Result<PlaylistDetail> PlaylistDetailOf(const Context& ctx, const identity::Principal& p,
                                          const PlaylistRow& row) const;
  // The store's radio reads; null without music or without them.
  const RadioStore* Radio() const;
  Result<std::vector<TrailerView>> TrailersOf(const Context& ctx, const identity::Principal& p,
                                              const Item& item) const;

  // --- Review and curation.
  std::shared_ptr<const ReviewStore> review_;
  Chooser choose_;
  std::shared_ptr<const CurateStore> curate_;
  // The administrator's block of the detail page.
  Result<AdminDetail> AdminDetailOf(const Context& ctx, const Item& item) const;
  // The provider, the work's id there and the work, for the artwork operations.
  struct Identified {
    std::shared_ptr<const metadata::Provider> provider;
    std::string external_id;
    Item item;
  };
  Result<Identified> IdentifiedWork(const Context& ctx, const identity::Principal& p, const id::ID& item) const;

  // --- People and sagas.
  metadata::Lookup lookup_;
  // Failed provider questions by "person:<id>" or "saga:<id>", in memory only.
  struct Failed;
  static std::shared_ptr<Failed> NewFailed();
  std::shared_ptr<Failed> failed_ = NewFailed();
  bool MayAsk(const std::string& key, const std::optional<Time>& last) const;
  void NoteFailed(const std::string& key) const;
  std::shared_ptr<const metadata::Provider> Source(std::string_view name) const;
  void AskPerson(const Context& ctx, Person& person) const;
  void AskSaga(const Context& ctx, const Collection& saga) const;
  // The caller's scope of an empty request; kErrNotFound when it sees no library.
  Result<Query> ScopeOrNotFound(const Context& ctx, const identity::Principal& p) const;
  Result<Person> VisiblePersonOf(const Context& ctx, const identity::Principal& p, const id::ID& person) const;
  Result<Collection> VisibleCollectionOf(const Context& ctx, const identity::Principal& p, const id::ID& saga) const;
  Result<std::vector<PersonView>> PeopleOf(const Context& ctx, std::string_view text, const Query& q) const;

  // --- Twins (twins.cc). Declared last: destroyed first, its refreshes joined while the
  // rest of the service still stands.
  struct TwinCache;
  static std::shared_ptr<TwinCache> NewTwinCache();
  std::shared_ptr<const TwinSet> TwinsOf(const Context& ctx, const std::vector<id::ID>& libraries) const;
  std::vector<Twin> WithPicture(const Context& ctx, std::vector<Twin> rows) const;
  void RefreshTwins(std::string key, std::vector<id::ID> libraries) const;
  std::shared_ptr<TwinCache> twins_ = NewTwinCache();
};

std::shared_ptr<Service> NewService(std::shared_ptr<const ReadStore> store, VisibleFunc visible);

}  // namespace quillmere::catalog
