// The music player: one server-held play queue per account and device (queue.h), the
// account's player settings, its likes, refusals and plays. Every change of a queue goes
// through one write path: the device's lock, the version the client last read (0: no
// check; another one is refused with the stored view), the save that trims the history and
// raises the version by one, and one "music.queue" event to the queue's account and device.
// The store (musicplayer/sqlstore) keeps the queue whole as its JSON document, and the
// playing position beside it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/result.h"
#include "base/time.h"
#include "catalog/music.h"
#include "events/bus.h"
#include "identity/identity.h"
#include "musicplayer/queue.h"
#include "platform/id/id.h"
#include "platform/logging/logger.h"

namespace quillmere::musicplayer {

inline constexpr std::string_view kErrorType = "musicplayer.Error";
inline constexpr std::string_view kTopic = "music.queue";

// Limits of one call and of a saved queue.
inline constexpr int64_t kHistoryKept = 200;
inline constexpr size_t kMaxItems = 6000;
inline constexpr size_t kMaxReports = 500;
inline constexpr size_t kMaxOrderIDs = 6000;
inline constexpr size_t kMaxAdded = 50;
inline constexpr size_t kMaxNextUp = 500;
inline constexpr int kDefaultWindow = 100;
inline constexpr int kMaxWindow = 500;
// The songs after the current one that the server keeps checked and prepared.
inline constexpr int kWindowSize = 5;

// The package's fixed refusals, matched with Is.
extern const Error kErrForbidden;      // forbidden 403 "Not for this account"
extern const Error kErrNoQueue;        // not_found 404 "No music queue on this device"
extern const Error kErrNothingToPlay;  // not_found 404 "Nothing to play here"
extern const Error kErrNoSongToCome;   // not_found 404 "No such song to come in the queue"
extern const Error kErrNoSong;         // not_found 404 "No such song in the queue"
extern const Error kErrConflict;       // queue_conflict 409
extern const Error kErrUnreachable;    // device_unreachable 404
// A validation_failed (422) refusal with its message.
Error Invalid(std::string message);

// --- Account settings.

struct AccountSettings {
  bool autoplay = true;
  bool shuffle = false;
  std::string repeat = "off";  // off or all
  int64_t crossfade_s = 0;     // 0 to 12
  std::string normalize = "auto";
  bool gapless = true;

  nlohmann::ordered_json ToJSON() const;
  // Repeat, then crossfade, then normalize: the first refusal.
  Status Check() const;
  bool operator==(const AccountSettings&) const = default;
};
// Reads a stored settings document over the defaults; an error when it does not fit.
Result<AccountSettings> SettingsFromJSON(const nlohmann::json& j);

// --- What the store keeps.

struct Stored {
  id::ID account;
  id::ID device;
  int64_t version = 0;
  Queue queue;
  std::string position_item;
  int64_t position_ms = 0;
  Time updated_at{};
  std::string device_name;  // read only: "" when the device row is gone
};

struct Feedback {
  Song song;
  std::string kind;  // like, not_this
  Time at{};
};

struct Play {
  std::string song;  // the song key
  std::string artist;
  int64_t played_ms = 0;
  bool skipped = false;
  Time at{};
};

class Store {
 public:
  virtual ~Store() = default;
  // found false (no error) when the device has no queue.
  virtual Result<std::optional<Stored>> Queue(const Context& ctx, const id::ID& account, const id::ID& device) = 0;
  // Inserts the queue (with its position) or replaces its document, version and time. The
  // position columns of an existing row are left alone: a position report that landed after
  // the queue was read must outlive this save.
  virtual Status SaveQueue(const Context& ctx, const Stored& s) = 0;
  // As SaveQueue, and the position too: a queue started or moved over replaces everything.
  virtual Status ReplaceQueue(const Context& ctx, const Stored& s) = 0;
  // kErrNoQueue when the device has no queue.
  virtual Status SavePosition(const Context& ctx, const id::ID& account, const id::ID& device,
                              std::string_view item, int64_t position_ms, Time at) = 0;
  // The 50 most recently updated queues of the account.
  virtual Result<std::vector<Stored>> Queues(const Context& ctx, const id::ID& account) = 0;
  // The device's name when it is a live device of the account (not revoked, a session there
  // that is not revoked).
  virtual Result<std::optional<std::string>> AccountDevice(const Context& ctx, const id::ID& account,
                                                           const id::ID& device) = 0;
  // Nothing when the account has no settings or they no longer decode.
  virtual Result<std::optional<AccountSettings>> Settings(const Context& ctx, const id::ID& account) = 0;
  virtual Status SaveSettings(const Context& ctx, const id::ID& account, const AccountSettings& s, Time at) = 0;
  virtual Status SetFeedback(const Context& ctx, const id::ID& account, const Feedback& f) = 0;
  // Deletes the feedback on the song only when it has that kind.
  virtual Status DeleteFeedback(const Context& ctx, const id::ID& account, std::string_view song,
                                std::string_view kind) = 0;
  virtual Result<std::vector<Feedback>> FeedbackList(const Context& ctx, const id::ID& account, std::string_view kind,
                                                     int64_t limit) = 0;
  virtual Result<std::map<std::string, std::string>> FeedbackOf(const Context& ctx, const id::ID& account,
                                                                const std::vector<std::string>& songs) = 0;
  // Records the plays and trims the account's history, all or nothing.
  virtual Status AddPlays(const Context& ctx, const id::ID& account, const std::vector<Play>& plays) = 0;
  virtual Result<std::vector<Play>> Plays(const Context& ctx, const id::ID& account, int64_t limit) = 0;
  virtual Result<std::optional<Time>> FirstPlay(const Context& ctx, const id::ID& account) = 0;
};

// The music catalogue as the player reads it (the catalogue service through an adapter).
class Library {
 public:
  virtual ~Library() = default;
  virtual Result<catalog::AlbumDetail> AlbumOf(const Context& ctx, const identity::Principal& p,
                                               const id::ID& album) = 0;
  virtual Result<catalog::ArtistDetail> ArtistOf(const Context& ctx, const identity::Principal& p,
                                                 const id::ID& artist) = 0;
  virtual Result<catalog::PlaylistDetail> PlaylistOf(const Context& ctx, const identity::Principal& p,
                                                     const id::ID& playlist) = 0;
  virtual Result<std::vector<catalog::RadioTrack>> RadioTracks(const Context& ctx, const identity::Principal& p,
                                                               const catalog::RadioQuery& q) = 0;
  virtual Result<std::unordered_map<id::ID, catalog::RadioTrack>> RadioTracksByID(
      const Context& ctx, const identity::Principal& p, const std::vector<id::ID>& tracks) = 0;
  virtual Result<std::vector<catalog::TrackPlay>> TrackPlays(const Context& ctx, const identity::Principal& p,
                                                             Time before, int64_t limit) = 0;
  virtual Result<std::unordered_map<size_t, catalog::RadioTrack>> TracksOfVideos(
      const Context& ctx, const identity::Principal& p, const std::vector<catalog::SongRef>& songs) = 0;
};

// One entry of a YouTube Music page.
struct YouTubeItem {
  std::string kind;  // "track" for a song
  std::string id;
  std::string title;
  std::string artist;
  std::string subtitle;
  std::string album;
  int64_t seconds = 0;
  std::string image;
};

// A YouTube Music album, playlist or artist page.
struct YouTubePage {
  std::string title;
  bool owned = false;  // the viewer's own playlist
  std::vector<YouTubeItem> tracks;
};

// What a YouTube radio is asked for: a video, or (without one) the song's artist, title and
// length; guest for a caller who is not an administrator.
struct RadioRequest {
  std::string video;
  std::string artist;
  std::string title;
  int64_t seconds = 0;
  bool guest = false;
};

// A YouTube radio: the seed video the module used and its songs in order.
struct YouTubeRadioAnswer {
  std::string video;
  std::vector<YouTubeItem> items;
};
nlohmann::ordered_json YouTubeItemJSON(const YouTubeItem& it);

// The YouTube Music side (absent on this server until the download manager gives one).
class YouTube {
 public:
  virtual ~YouTube() = default;
  virtual bool Allowed(const identity::Principal& p) = 0;
  // (ready, failed) of a song's fetched audio.
  virtual std::pair<bool, bool> State(std::string_view video) = 0;
  // Starts fetching a song; returns at once.
  virtual void Prepare(std::string_view video) = 0;
  virtual Result<YouTubePage> Page(const Context& ctx, const identity::Principal& p, std::string_view id) = 0;
  virtual Result<YouTubeRadioAnswer> Radio(const Context& ctx, const RadioRequest& req) = 0;
  // A liked song counts as one listen of it.
  virtual void Liked(const Context& ctx, const identity::Principal& p, std::string_view video) = 0;
};

// Whether the caller may drive a TV: the account signed in on it, its name.
struct DriveAnswer {
  id::ID account;
  std::string name;
  bool ok = false;
};
class Drivable {
 public:
  virtual ~Drivable() = default;
  virtual DriveAnswer DrivableTV(const identity::Principal& p, const id::ID& device) = 0;
};

struct Options {
  std::shared_ptr<Store> store;
  std::shared_ptr<Library> library;
  std::shared_ptr<YouTube> youtube;  // may be absent
  std::shared_ptr<events::Bus> bus;  // may be absent
  std::shared_ptr<Drivable> tvs;     // may be absent
  logging::Logger log;
  std::function<Time()> now;  // absent: the system clock
  std::shared_ptr<Rand> rand;  // absent: seeded from the kernel's random source
};

// --- Views.

struct ItemView {
  Item item;
  bool liked = false;
  std::optional<bool> ready;  // YouTube songs only
  std::string audio_url;
  nlohmann::ordered_json ToJSON() const;
};

struct Counts {
  int64_t played = 0;
  int64_t next_up = 0;
  int64_t context = 0;
  int64_t auto_ = 0;
};

struct View {
  std::string device_id;  // dev_...
  int64_t version = 0;
  QueueContext context;
  QueueSettings settings;
  std::optional<ItemView> previous;
  std::optional<ItemView> current;
  int64_t position_ms = 0;
  std::vector<ItemView> upcoming;
  int window_size = kWindowSize;
  Counts counts;
  bool ended = false;
  Time updated_at{};
  nlohmann::ordered_json ToJSON() const;
};

// A song described by a client: a library track by its id, or a YouTube video with at least
// its title.
struct SongMeta {
  std::string video_id;
  std::string track_id;
  std::string title;
  std::string artist;
  std::string album;
  int64_t duration_ms = 0;
  std::string image;  // an https address
};

// What a client starts playing.
struct ContextRef {
  std::string kind;
  std::string id;
  std::optional<SongMeta> song;
};

// A context turned into songs: the queue's context, its songs in play order, the seed.
struct Resolved {
  QueueContext context;
  std::vector<Song> songs;
  Song seed;
};

// One queue of the account's devices.
struct Summary {
  std::string device_id;
  std::string device_name;
  std::optional<ItemView> current;
  int64_t position_ms = 0;
  QueueContext context;
  int64_t version = 0;
  bool this_device = false;
  Time updated_at{};
  nlohmann::ordered_json ToJSON() const;
};

// The song of a catalogue track, of a YouTube item.
Song SongOfTrack(const catalog::RadioTrack& t);
Song SongOfYouTube(const YouTubeItem& it);
// A play counts for the account's tastes unless it was skipped before 30 s.
bool PlayCounts(const Play& p);
// A public identifier ("itm_..."), a YouTube video id.
bool IsPublicID(std::string_view s);
bool IsVideoID(std::string_view s);

// --- Autoplay and radios.

// An account's tastes, built afresh for each draw.
struct Tastes {
  std::map<std::string, double> score;                                // artist key: taste
  std::map<std::string, std::string> name;                            // artist key: display name
  std::map<std::string, std::map<std::string, int64_t>> after;        // played right after
  int64_t known = 0;                                                  // keys of positive score

  void Add(std::string_view artist, double amount);
  void Build(const std::vector<Play>& plays, const std::vector<Feedback>& liked, const std::vector<Feedback>& refused);
  // 1 for an unknown artist; 0 at a score of -10.
  double Weight(const std::string& key) const;
  // The n best keys of positive score but excluded, ties by key.
  std::vector<std::string> Top(size_t n, const std::string& excluded) const;
};

// A song proposed by autoplay with its reason and weight.
struct Candidate {
  Song song;
  Reason reason;
  double score = 0;
};

// What one draw is asked for.
struct DrawArgs {
  Song seed;
  std::set<std::string> seen;                     // song keys never proposed
  std::optional<std::set<std::string>> refused;  // loaded from the account when absent
  std::map<std::string, int64_t> avoid;          // artist keys avoided while above 0
  std::string last;                              // artist key of the song before the first pick
  int64_t limit = 0;
};

// The weighted draw under the rules of variety (no artist twice in a row, three at most,
// two discoveries at most while other songs are eligible).
std::vector<Candidate> Pick(std::vector<Candidate> candidates, const Tastes& t, Rand& rng, const DrawArgs& a);
// The first genre of a that b shares (case and surrounding spaces aside), trimmed; "" if none.
std::string SharedGenre(const std::vector<std::string>& a, const std::vector<std::string>& b);
// A uniform number in [0, 1) from the generator's next 64-bit value (its low 53 bits).
double Uniform53(Rand& rng);

struct RadioView {
  ItemView seed;
  std::vector<ItemView> items;
  nlohmann::ordered_json ToJSON() const;
};

// --- Likes.

struct FeedbackRequest {
  std::string action;  // like, unlike, not_this, undo_not_this
  std::string track_id;
  std::string video_id;
  std::string item_id;
  std::optional<SongMeta> song;
};

struct LikedView {
  ItemView view;
  Time liked_at{};
  nlohmann::ordered_json ToJSON() const;
};

// The stored view a version conflict carries beside kErrConflict.
const View* ConflictView(const Error& err);

class Service {
 public:
  explicit Service(Options o);
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // The account's settings, the defaults when it has none (with the read's error when it
  // fails).
  Result<AccountSettings> Settings(const Context& ctx, const identity::Principal& p);
  Result<AccountSettings> SetSettings(const Context& ctx, const identity::Principal& p, const AccountSettings& s);
  // window: the songs to come shown, 100 when below 1, at most 500.
  Result<View> Get(const Context& ctx, const identity::Principal& p, int window);
  Result<View> Change(const Context& ctx, const identity::Principal& p, int64_t expected,
                      std::optional<bool> autoplay, std::optional<bool> shuffle, std::optional<std::string> repeat);
  Result<View> Advance(const Context& ctx, const identity::Principal& p, const std::vector<Report>& reports);
  Status Position(const Context& ctx, const identity::Principal& p, std::string_view item, int64_t position_ms);
  Result<View> Remove(const Context& ctx, const identity::Principal& p, int64_t expected, std::string_view item);
  Result<View> Order(const Context& ctx, const identity::Principal& p, int64_t expected,
                     const std::vector<std::string>& ids);
  Result<View> Clear(const Context& ctx, const identity::Principal& p, int64_t expected, std::string_view part);

  // A new queue from a context, replacing the device's; start names the first song by its
  // track or video id; shuffle absent: the account's.
  Result<View> Start(const Context& ctx, const identity::Principal& p, const ContextRef& ref, std::string_view start,
                     std::optional<bool> shuffle);
  // Songs to come of "À suivre", next or last; a device without queue starts one of them.
  Result<View> Add(const Context& ctx, const identity::Principal& p, int64_t expected, std::string_view mode,
                   const std::vector<SongMeta>& songs);
  // The account's queues on all its devices, the latest updated first (50 at most).
  Result<std::vector<Summary>> Queues(const Context& ctx, const identity::Principal& p);
  // Pulls the queue of another device of the account (from), or pushes the caller's to
  // another device or a TV the caller may drive (to); exactly one of them is not zero.
  Result<View> Transfer(const Context& ctx, const identity::Principal& p, const id::ID& from, const id::ID& to);

  // A radio of one seed (a track, album or artist id, or a video with its song), drawn the
  // way autoplay draws; no queue is touched. limit: 30 below 1, at most 100.
  Result<RadioView> Radio(const Context& ctx, const identity::Principal& p, const ContextRef& seed, int64_t limit);
  // The YouTube radio of a song, cached 30 minutes per song and guest flag.
  Result<YouTubeRadioAnswer> YouTubeRadio(const Context& ctx, const identity::Principal& p, std::string_view video,
                                          std::string_view artist, std::string_view title, int64_t duration_ms);
  Status SendFeedback(const Context& ctx, const identity::Principal& p, const FeedbackRequest& req);
  // Gathers the seed's candidates, weights them by the account's tastes and picks (never
  // fails; what cannot be read is left out).
  std::vector<Candidate> Draw(const Context& ctx, const identity::Principal& p, DrawArgs a);
  // The liked songs, newest first; limit: 5000 outside 1 to 5000.
  Result<std::vector<LikedView>> Liked(const Context& ctx, const identity::Principal& p, int64_t limit);

  // The context's songs; no song is no error here.
  Result<Resolved> Resolve(const Context& ctx, const identity::Principal& p, std::string_view kind,
                           std::string_view id, const std::optional<SongMeta>& song);
  // The described songs the caller may play, in order.
  Result<std::vector<Song>> SongsOf(const Context& ctx, const identity::Principal& p,
                                    const std::vector<SongMeta>& metas);

  // The view of a stored queue, for tests and the other devices' summaries.
  View ViewOf(const Context& ctx, const identity::Principal& p, const Stored& s, int window);

 private:
  // The steps of one change: whether something changed, or a refusal.
  using Steps = std::function<Result<bool>(Stored&)>;

  Status CallerCheck(const identity::Principal& p) const;
  Time NowUTC() const;
  // Runs fn with the generator, under rngMu.
  template <class F>
  auto WithRand(F&& fn) {
    std::lock_guard l(rng_mu_);
    return fn(*o_.rand);
  }
  std::unique_lock<std::mutex> Lock(const id::ID& account, const id::ID& device);
  Result<View> Write(const Context& ctx, const identity::Principal& p, int64_t expected, std::string_view reason,
                     const Steps& steps);
  // Raises the version, trims, writes (replace: the position too) and publishes.
  Status Save(const Context& ctx, Stored& s, std::string_view reason, bool replace = false);
  void Publish(const id::ID& account, const id::ID& device, int64_t version, std::string_view reason);
  AccountSettings SettingsOrDefaults(const Context& ctx, const id::ID& account);

  // Songs with the title of what they came from.
  struct Named {
    std::vector<Song> songs;
    std::string title;
  };
  struct Paged {
    std::vector<Song> songs;
    std::string title;
    bool owned = false;
  };
  bool YouTubeAllowed(const identity::Principal& p) const;
  Result<std::vector<Song>> SeedSongs(const Context& ctx, const identity::Principal& p, std::string_view kind,
                                      std::string_view ctx_id, const std::optional<SongMeta>& song);
  Result<Named> LibraryAlbum(const Context& ctx, const identity::Principal& p, std::string_view ctx_id);
  Result<Named> LibraryPlaylist(const Context& ctx, const identity::Principal& p, std::string_view ctx_id);
  // The artist's 20 most played songs.
  Result<Named> LibraryArtist(const Context& ctx, const identity::Principal& p, std::string_view ctx_id);
  Result<std::vector<Song>> TracksInOrder(const Context& ctx, const identity::Principal& p,
                                          const std::vector<id::ID>& ids);
  Result<Paged> YouTubePageSongs(const Context& ctx, const identity::Principal& p, std::string_view page_id);
  // One song per item (a zero song where none), the library's copy first.
  std::vector<Song> RecogniseEach(const Context& ctx, const identity::Principal& p,
                                  const std::vector<YouTubeItem>& items);
  std::vector<Song> Recognise(const Context& ctx, const identity::Principal& p, const std::vector<YouTubeItem>& items);
  // The account's liked songs the caller may play, newest first, with the time of each like.
  struct LikedList {
    std::vector<Song> songs;
    std::vector<Time> at;
  };
  Result<LikedList> LikedSongs(const Context& ctx, const identity::Principal& p, int64_t limit);
  Result<Song> FeedbackSong(const Context& ctx, const identity::Principal& p, const FeedbackRequest& req);
  Tastes TastesOf(const Context& ctx, const identity::Principal& p);
  // The YouTube radio of a seed through the cache; empty when there is none.
  YouTubeRadioAnswer YouTubeRadioOf(const Context& ctx, const identity::Principal& p, const Song& seed);
  ItemView ItemViewOf(const Item& it);
  DriveAnswer TV(const identity::Principal& p, const id::ID& device);
  // Every key of the songs the account refused.
  std::vector<std::string> RefusedKeys(const Context& ctx, const id::ID& account);

  // Autoplay's top-up of a queue allowed radio, with autoplay on and repeat off, when fewer
  // than 5 available songs are to come (at most 10 songs a call); then settles.
  void Fill(const Context& ctx, const identity::Principal& p, Queue& q);
  // Marks the unplayable songs of the window and steps over an unplayable current song.
  void CheckWindow(const Context& ctx, const identity::Principal& p, Queue& q);
  // Asks the YouTube side to fetch the next YouTube song about to play.
  void Prepare(Queue& q);

  Options o_;
  std::mutex mu_;
  std::map<std::pair<id::ID, id::ID>, std::shared_ptr<std::mutex>> locks_;
  std::mutex rng_mu_;
  struct CachedRadio {
    Time at{};
    YouTubeRadioAnswer value;
  };
  std::mutex radio_mu_;
  std::map<std::string, CachedRadio> radios_;
};

std::shared_ptr<Service> New(Options o);

}  // namespace quillmere::musicplayer
