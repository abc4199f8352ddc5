// The music side of the catalogue: how an audio file becomes an album and a track (from its
// tags, else from its place in the folders), the artist key that groups spellings of one
// artist, and the records and JSON views the music reads hand to the apps.
//
// Everything here is pure: no database, disk or network. Identification calls PlanMusic for
// the files of music libraries (and the audio files of private libraries); the catalogue
// store writes the music rows from the MusicLink inside its link transaction. IsAudio,
// ParseTrack and ArtistKey also serve the filing of downloaded music.
#pragma once

#include <cstdint>
#include <functional>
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
#include "catalog/catalog.h"
#include "catalog/match.h"
#include "platform/id/id.h"

namespace quillmere::catalog {

struct LinkRequest;
struct FileRef;

// Whether the extension of the name's last path element (from its last "." on, any case)
// is one of the 36 audio extensions of the music catalogue; a name without one is not.
bool IsAudio(std::string_view name);

// Album artist of a compilation whose files name none, and of a folder album whose tracks
// name different artists.
inline constexpr std::string_view kVariousArtists = "Artistes variés";
inline constexpr std::string_view kUnknownArtist = "Artiste inconnu";
inline constexpr std::string_view kNoAlbum = "Sans album";
// The key every spelling of "various artists" shares.
inline constexpr std::string_view kVariousKey = "various artists";

// What a file's place says of it; "" and 0 where it says nothing.
struct ParsedTrack {
  std::string artist;
  std::string album;
  std::string title;
  int64_t year = 0;
  int64_t disc = 0;
  int64_t number = 0;
};

// Reads artist, album, year and disc from the folders and number and title from the file
// name: "Artist/Album (1999)/CD 2/03 - Title.flac", "Band/[1987] Live/07. Intro.ogg",
// "Singles/Artist - Title.mp3". Backslashes count as "/".
ParsedTrack ParseTrack(std::string_view path);

// The music facts of one track, written into the music rows when the file is linked.
struct MusicLink {
  std::string artist;        // the track's artist
  std::string album_artist;  // the artist under whom the album is filed
  // The album is keyed by an artist (album artist named, compilation, or no album name),
  // not by its folder.
  bool artist_tagged = false;
  bool compilation = false;  // the compilation tag is exactly "1"
  int64_t disc = 1;          // at least 1
  int64_t number = 0;        // 0 when unknown
  std::string mb_album;      // MusicBrainz ids from the tags, "" when absent
  std::string mb_artist;
  std::string mb_track;
};

// The comparison key of an artist name: naming::Key, else the trimmed lower-cased name;
// every spelling of "various artists" ("V.A.", "VA", "Divers", "Artistes variés", ...)
// gives kVariousKey.
std::string ArtistKey(std::string_view name);

// The first run of ASCII digits as a number; 0 when there is none or when it exceeds
// 1,000,000.
int64_t FirstInt(std::string_view text);

// The genres of a genre tag: split at ",", "/", ";" and NUL, trimmed, blanks and repeats
// (ignoring case) dropped, at most 8, in order with their own spelling.
std::vector<std::string> SplitGenres(std::string_view text);

// A track's place under its album: (min(disc, 999) × 10000 + min(number, 9999)) × 2^20
// plus the low 20 bits of the CRC-32 of the title's comparison key. Sorting by it orders by
// disc then number; the low bits keep apart tracks that share both but not their title.
int64_t TrackIndex(int64_t disc, int64_t number, std::string_view title);

// Identifies one audio file of a music library: kLinked with the request's chain (album,
// then track) and music part filled, or kExtra with the request unchanged for a file that
// is not audio. The request arrives with file, library, size and fingerprint set.
IdentifyState PlanMusic(LinkRequest& req, const FileRef& file);

// --- Records of the music reads.

// A music listing request; the service fills Libs and AgeLimit from the caller's rights.
struct MusicQuery {
  std::vector<id::ID> libs;
  int age_limit = 0;  // 0, 10, 12, 16, or 99 for no limit
  std::string sort;   // "" or "recent", "title", "artist", "year"
  std::optional<id::ID> library;
  std::optional<id::ID> artist;
  std::string genre;  // compared in lower case; "" for all
  std::string text;   // a comparison key matched inside sort keys; "" for none
  int64_t offset = 0;
  int64_t limit = 0;
};

struct AlbumRow {
  id::ID id;
  id::ID artist_id;
  id::ID library_id;
  std::string title;
  std::string artist_name;
  std::optional<int64_t> year;
  std::vector<std::string> genres;
  bool compilation = false;
  Time added_at{};
};

struct ArtistRow {
  id::ID id;
  std::string name;
  int64_t albums = 0;           // the artist's albums that match the query
  std::optional<id::ID> cover;  // the album whose cover stands for the artist
};

struct TrackRow {
  id::ID id;
  id::ID album_id;
  id::ID version_id;
  std::string title;
  std::string artist;  // may be empty
  int64_t disc = 0;
  int64_t number = 0;  // 0 when unknown
  Duration duration{};
  std::string codec;  // "" when unknown
  int64_t bit_depth = 0;
  int64_t sample_rate = 0;
  int64_t channels = 0;
  int64_t bit_rate = 0;    // the stream's, else the file's; 0 when unknown
  bool available = false;  // the chosen file is present
};

struct TrackHit {
  TrackRow track;
  std::string album_title;
};

// --- Views, written as JSON to the apps.

struct AudioFormat {
  std::string codec;
  int64_t bit_depth = 0;
  int64_t sample_rate = 0;
  int64_t channels = 0;
  int64_t bit_rate = 0;
  bool lossless = false;
  bool hi_res = false;
  nlohmann::ordered_json ToJSON() const;
  bool operator==(const AudioFormat&) const = default;
};

struct TrackView {
  std::string id;        // itm_...
  std::string album_id;  // itm_...
  std::string title;
  std::string artist;
  int64_t disc = 0;
  int64_t number = 0;
  int64_t duration_ms = 0;
  std::optional<AudioFormat> format;
  bool available = false;
  nlohmann::ordered_json ToJSON() const;
};

struct ArtistRef {
  std::string id;  // ars_...
  std::string name;
  bool various = false;
  nlohmann::ordered_json ToJSON() const;
};

struct AlbumSummary {
  std::string id;
  std::string title;
  ArtistRef artist;
  std::optional<int64_t> year;
  std::vector<std::string> genres;
  bool compilation = false;
  int64_t track_count = 0;
  int64_t duration_ms = 0;
  std::optional<AudioFormat> format;
  std::string cover_url;
  Time added_at{};
  nlohmann::ordered_json ToJSON() const;
};

struct ArtistView {
  std::string id;
  std::string name;
  bool various = false;
  int64_t album_count = 0;
  std::string cover_url;  // "" when the artist has no cover album
  nlohmann::ordered_json ToJSON() const;
};

struct AlbumDetail {
  AlbumSummary album;
  std::vector<TrackView> tracks;
  nlohmann::ordered_json ToJSON() const;
};

struct ArtistDetail {
  ArtistView artist;
  std::vector<AlbumSummary> albums;
  nlohmann::ordered_json ToJSON() const;
};

struct AlbumPage {
  std::vector<AlbumSummary> items;
  std::string next_cursor;  // "" on the last page
  int64_t total = 0;
  nlohmann::ordered_json ToJSON() const;
};

struct ArtistPage {
  std::vector<ArtistView> items;
  std::string next_cursor;
  int64_t total = 0;
  nlohmann::ordered_json ToJSON() const;
};

struct TrackResult {
  TrackView track;
  std::string album_title;
  std::string cover_url;
  nlohmann::ordered_json ToJSON() const;
};

struct MusicSearch {
  std::vector<ArtistView> artists;
  std::vector<AlbumSummary> albums;
  std::vector<TrackResult> tracks;
  nlohmann::ordered_json ToJSON() const;
};

// The offset a page cursor names: 0 for an empty cursor, else a decimal integer of at least
// 0 (a sign allowed); anything else is kErrBadRequest.
Result<int64_t> ParseOffset(std::string_view cursor);

// --- Playlists: each account's own ordered lists of track entries.

// Public prefixes of playlists and their entries.
inline constexpr std::string_view kPlaylistPrefix = "pll";
inline constexpr std::string_view kEntryPrefix = "ple";

struct PlaylistRow {
  id::ID id;
  std::string name;
  Time created_at{};  // to the millisecond
  Time updated_at{};
};

// One place of a playlist: a track may stand in several.
struct PlaylistEntry {
  id::ID id;
  id::ID track_id;
};

// A track of a playlist as the store reads it.
struct PlaylistTrack {
  TrackRow track;
  std::string album_title;
};

struct PlaylistView {
  std::string id;  // pll_...
  std::string name;
  int64_t track_count = 0;  // shown entries only
  int64_t duration_ms = 0;
  std::string cover_url;  // of the first shown entry's album; null in JSON when ""
  Time created_at{};
  Time updated_at{};
  nlohmann::ordered_json ToJSON() const;
};

struct PlaylistEntryView {
  std::string entry_id;  // ple_...
  TrackView track;
  std::string album_title;
  nlohmann::ordered_json ToJSON() const;
};

// A playlist with its shown entries (the view's keys, then "entries", never null).
struct PlaylistDetail {
  PlaylistView playlist;
  std::vector<PlaylistEntryView> entries;
  nlohmann::ordered_json ToJSON() const;
};

// The name trimmed of white space: 1 to 200 characters of valid UTF-8, else kErrPlaylistName.
Result<std::string> CleanPlaylistName(std::string_view name);

// --- Radio candidates of the music player (never JSON).

struct RadioQuery {
  std::vector<std::string> artists;
  std::vector<std::string> genres;
  int64_t limit = 0;
};

struct RadioTrack {
  TrackRow track;
  std::string album_title;
  std::string album_artist;
  std::string artist_key;  // the album artist's stored key
  std::vector<std::string> genres;
  std::optional<int64_t> year;
  std::string video;  // the file's YouTube video id, "" when none
};

// A song known from outside (a YouTube video).
struct SongRef {
  std::string video;  // may be empty
  std::string artist;
  std::string title;
  int64_t ms = 0;  // 0 or less when unknown
};

// One playback session of a track.
struct TrackPlay {
  id::ID track_id;
  std::string artist;        // the track's own artist
  std::string album_artist;  // the album artist's name
  Time at{};
  int64_t played_ms = 0;
  bool completed = false;
};

// Of the title candidates, the one matching the song: same sort title (not empty), same
// artist (the track's own or its album artist's key), the duration at most 5000 ms away when
// both are known; the closest in duration, the first read of equals. None without a match.
std::optional<size_t> BestTitleMatch(const SongRef& song, const std::vector<RadioTrack>& candidates);

// The radio reads, a capability of the music store found with dynamic_cast. Of a MusicQuery
// only the libraries and the age ceiling are read.
class RadioStore {
 public:
  virtual ~RadioStore() = default;
  // Present tracks of the artists (album artist's key or own artist) or genres, at random,
  // each at most once, at most the query's limit.
  virtual Result<std::vector<RadioTrack>> RadioTracks(const Context& ctx, const MusicQuery& q,
                                                      const RadioQuery& radio) const = 0;
  // The tracks of the ids that have a live file, by id.
  virtual Result<std::unordered_map<id::ID, RadioTrack>> RadioTracksByID(const Context& ctx, const MusicQuery& q,
                                                                         const std::vector<id::ID>& tracks) const = 0;
  // The held track of each song (by its index): its video, else its title and artist.
  virtual Result<std::unordered_map<size_t, RadioTrack>> TracksOfVideos(const Context& ctx, const MusicQuery& q,
                                                                        const std::vector<SongRef>& songs) const = 0;
  // The account's plays of tracks started before the time, newest first.
  virtual Result<std::vector<TrackPlay>> TrackPlays(const Context& ctx, const id::ID& account, Time before,
                                                    int64_t limit) const = 0;
};

// --- The music reads of the store, and what turns music on.

// A page of rows and the number of rows of all pages.
struct AlbumRows {
  std::vector<AlbumRow> rows;
  int64_t total = 0;
};
struct ArtistRows {
  std::vector<ArtistRow> rows;
  int64_t total = 0;
};

// Where an album's own cover is read: its first track with a present file.
struct CoverSource {
  std::string root;      // the library source's folder
  std::string rel_path;  // the file inside it
  int64_t size = 0;
  int64_t mtime = 0;          // as stored on the file row
  std::optional<int> stream;  // the file's first embedded picture (attachment) stream
};

// An album due for enrichment.
struct EnrichRef {
  id::ID album_id;
  std::string title;
  std::string artist;      // the name of the album's artist row
  std::string mb_release;  // the release id its tags give; empty when none
  std::optional<int64_t> year;
  int64_t tracks = 0;
  bool compilation = false;
};

// A library file whose tags say what was asked (FileWithTags).
struct TaggedFile {
  id::ID source_id;
  std::string rel_path;
  int64_t duration_ms = 0;  // 0 when not analysed
};

// The music side of the catalogue store. Every read runs on the read-only pool; queries are
// completed by the service (libraries and age limit) before they reach the store.
class MusicStore {
 public:
  virtual ~MusicStore() = default;
  // The visible albums of the query (artist, genre and text filters) in its sort, a page of
  // them after offset; kErrBadRequest for an unknown sort.
  virtual Result<AlbumRows> MusicAlbums(const Context& ctx, const MusicQuery& q) const = 0;
  // The album row, whatever its visibility; kErrNotFound when there is none.
  virtual Result<AlbumRow> MusicAlbum(const Context& ctx, const id::ID& album) const = 0;
  // The visible albums whose tracks the account played, latest played first, at most limit.
  virtual Result<std::vector<AlbumRow>> RecentAlbums(const Context& ctx, const id::ID& account,
                                                     const MusicQuery& q) const = 0;
  // The tracks with a live file of each album, in album order; albums without any are absent.
  virtual Result<std::unordered_map<id::ID, std::vector<TrackRow>>> MusicTracks(
      const Context& ctx, const std::vector<id::ID>& albums) const = 0;
  // The tracks of visible albums whose sort title holds the query's text, at most limit.
  virtual Result<std::vector<TrackHit>> SearchTracks(const Context& ctx, const MusicQuery& q) const = 0;
  // The artists of the visible albums (whose sort name holds the text, when there is one).
  virtual Result<ArtistRows> MusicArtists(const Context& ctx, const MusicQuery& q) const = 0;
  // One artist with a visible album; kErrNotFound otherwise.
  virtual Result<ArtistRow> MusicArtistVisible(const Context& ctx, const MusicQuery& q,
                                               const id::ID& artist) const = 0;

  // --- Covers and enrichment.
  // The album's first track (disc, number, sort title) with a present file; kErrNotFound
  // when it has none.
  virtual Result<CoverSource> AlbumCoverSource(const Context& ctx, const id::ID& album) const = 0;
  // At most limit albums of the library never checked, or checked without a release before
  // the time; newest added first.
  virtual Result<std::vector<EnrichRef>> AlbumsToEnrich(const Context& ctx, const id::ID& library, Time before,
                                                        int64_t limit) const = 0;
  // The album's check (release and group ids, empty when nothing was found), one transaction.
  virtual Status RecordEnrichment(const Context& ctx, const id::ID& album, std::string_view release,
                                  std::string_view group, Time now) const = 0;
  // Values from a source applied to an item and resolved, in one transaction (the same
  // operation as the match store's).
  virtual Status ApplyMatch(const Context& ctx, const MatchUpdate& u) const = 0;

  // --- Playlists: every change one transaction checking ownership (kErrNotFound) and the
  // limits (kErrPlaylistFull) inside it; a playlist of another account is never read.
  // Adds the row unless the account holds most playlists already.
  virtual Status CreatePlaylist(const Context& ctx, const id::ID& account, const PlaylistRow& row,
                                int64_t most) const = 0;
  // The account's playlists, latest changed first, then by id.
  virtual Result<std::vector<PlaylistRow>> Playlists(const Context& ctx, const id::ID& account) const = 0;
  virtual Result<PlaylistRow> Playlist(const Context& ctx, const id::ID& account, const id::ID& playlist) const = 0;
  virtual Status RenamePlaylist(const Context& ctx, const id::ID& account, const id::ID& playlist,
                                std::string_view name, Time now) const = 0;
  // Deletes the playlist with its entries.
  virtual Status DeletePlaylist(const Context& ctx, const id::ID& account, const id::ID& playlist) const = 0;
  // The entries in playlist order (none for a playlist of another account).
  virtual Result<std::vector<PlaylistEntry>> PlaylistEntries(const Context& ctx, const id::ID& account,
                                                             const id::ID& playlist) const = 0;
  // Appends the entries after the last one, unless the playlist would hold more than most.
  virtual Status AddPlaylistEntries(const Context& ctx, const id::ID& account, const id::ID& playlist,
                                    const std::vector<PlaylistEntry>& entries, int64_t most, Time now) const = 0;
  virtual Status RemovePlaylistEntry(const Context& ctx, const id::ID& account, const id::ID& playlist,
                                     const id::ID& entry, Time now) const = 0;
  // The named entries at 1 to n in that order; the others keep their order after them.
  virtual Status OrderPlaylist(const Context& ctx, const id::ID& account, const id::ID& playlist,
                               const std::vector<id::ID>& order, Time now) const = 0;
  // The tracks of the ids that have a live file under a visible album (libraries and age
  // ceiling of the query), by id.
  virtual Result<std::unordered_map<id::ID, PlaylistTrack>> TracksByID(const Context& ctx, const MusicQuery& q,
                                                                       const std::vector<id::ID>& tracks) const = 0;
};

// Pulls an embedded picture (absolute stream number) out of a library file as its bytes.
using ExtractCoverFunc =
    std::function<Result<std::string>(const Context& ctx, const std::string& root, const std::string& rel, int stream)>;

// The video ids of online music held in libraries: a store may offer it.
class HeldVideosStore {
 public:
  virtual ~HeldVideosStore() = default;
  // The distinct "youtube" tags of the present files of those libraries, newest first.
  virtual Result<std::vector<std::string>> YouTubeVideos(const Context& ctx, const std::vector<id::ID>& libraries,
                                                         int64_t limit) const = 0;
};

// What turns the music catalogue on (Service::EnableMusic).
struct MusicOptions {
  std::shared_ptr<const MusicStore> store;
  std::string cover_dir;         // the album cover cache
  ExtractCoverFunc extract_cover;  // absent without a media engine
  std::function<Time()> now;     // the clock of cover markers and enrichment; none: the wall clock
};

// The year of a release date: its first four characters as a number of at least 1000,
// else 0 ("1999-05-01" 1999, "99" 0).
int YearOfDate(std::string_view date);
// The release that stands for the album: scored 90 or more, its title and artist of the
// album's keys; a matching track count first, then the earliest known date, then the
// source's order. None when no release qualifies.
std::optional<metadata::MusicRelease> BestRelease(const std::vector<metadata::MusicRelease>& releases,
                                                  const EnrichRef& ref);

// Cover files: the cache name of an album's own cover (24 hex digits of the SHA-256 of the
// album id, the path, the size and the time), and the base of its fetched cover
// ("mb-" and the id's 32 hex digits), each without its extension.
std::string CoverCacheName(const id::ID& album, const CoverSource& src);
std::string FetchedCoverBase(const std::string& cover_dir, const id::ID& album);
// The extension of a cover type ("image/jpeg" ".jpg", "image/png" ".png", "image/webp"
// ".webp"); empty for any other type.
std::string_view CoverExtension(std::string_view content_type);
// Writes a cover into the folder (made 0700) under a temporary "cover-*.part" name, then
// renames it to path; the temporary file is removed on every way out.
Status WriteCover(const std::string& dir, const std::string& path, std::string_view data);

// The public prefix of music artists (albums and tracks are items, "itm").
inline constexpr std::string_view kArtistPrefix = "ars";

// "/api/v1/music/albums/<itm_...>/cover": the only address of an album's cover.
std::string CoverURL(const id::ID& album);

// The conversions from rows to views (the types above share the domain's names, hence the
// "Of" of each). Pure; callers give a track a format only when its codec is known.
AudioFormat AudioFormatOf(const TrackRow& t);
TrackView TrackViewOf(const TrackRow& t);
// tracks: the album's tracks in album order, as the store gives them; never re-sorted.
AlbumSummary AlbumSummaryOf(const std::vector<TrackRow>& tracks, const AlbumRow& album);
ArtistView ArtistViewOf(const ArtistRow& a);

}  // namespace quillmere::catalog
