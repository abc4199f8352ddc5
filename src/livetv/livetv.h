// Live TV: the records of its sources, channels and guide, the store they live in, the
// coded errors every operation answers, and the one live TV service with its gates, its
// two refresh jobs and the switching of the two built-in source kinds (the Freebox and
// IPTV playlists, which appear to administrators as the modules "livetv.freebox" and
// "livetv.iptv"). The guarded clients live TV fetches outside addresses with are in
// clients.h.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/error.h"
#include "base/process.h"
#include "base/result.h"
#include "base/time.h"
#include "identity/identity.h"
#include "jobs/jobs.h"
#include "livetv/clients.h"
#include "livetv/freebox/freebox.h"
#include "livetv/m3u/m3u.h"
#include "modules/modules.h"
#include "platform/id/id.h"
#include "platform/logging/logger.h"
#include "storage/file.h"

namespace quillmere::secretbox {
class Box;
}
namespace quillmere::events {
class Bus;
}
namespace quillmere::modules::external {
class Program;
}

namespace quillmere::livetv {

// Public id prefixes.
inline constexpr std::string_view kSourcePrefix = "tvs";
inline constexpr std::string_view kChannelPrefix = "chn";
inline constexpr std::string_view kProgrammePrefix = "prg";

// Source kinds; a module's TV source is an "m3u" source whose address is "module:<id>".
inline constexpr std::string_view kKindFreebox = "freebox";
inline constexpr std::string_view kKindM3U = "m3u";
inline constexpr std::string_view kModulePrefix = "module:";
// Source states: the Freebox is linked or denied, a playlist active or disabled.
inline constexpr std::string_view kStateLinked = "linked";
inline constexpr std::string_view kStateDenied = "denied";
inline constexpr std::string_view kStateActive = "active";
inline constexpr std::string_view kStateDisabled = "disabled";

// The longest last error kept with a source, in bytes.
inline constexpr size_t kMaxLastError = 500;

// One TV source.
struct Source {
  id::ID id;
  std::string kind;  // kKindFreebox or kKindM3U
  std::string name;
  std::string url;  // the playlist address, "module:<id>", or empty for the Freebox; stored sealed
  bool allow_local = false;
  std::string host;
  std::string model;
  std::string box_uid;
  std::string state;
  std::string scope = "all";
  bool epg = true;
  bool pvr = false;
  std::string xmltv_url;  // stored sealed
  int max_streams = 2;
  std::optional<std::vector<uint8_t>> app_token_sealed;  // sealed by the pairing; Freebox only
  Time last_sync_at{};
  Time last_guide_at{};
  std::string last_error;
  Time created_at{};
  Time updated_at{};

  // A module's source: "m3u" whose address names the module.
  bool IsModule() const { return kind == kKindM3U && url.starts_with(kModulePrefix); }
};

// The module id of a module's source ("module:<id>"); empty for any other source.
std::string ModuleIDOf(const Source& s);

// One stream address of a channel.
struct Variant {
  std::string quality;  // "uhd", "hd", "sd", "auto" or "ld"
  std::string url;
  friend bool operator==(const Variant&, const Variant&) = default;
};

struct Channel {
  id::ID id;
  id::ID source_id;
  int64_t number = 0;
  std::string name;
  std::string service;
  std::string logo;
  std::string group;
  std::string guide_id;
  std::vector<Variant> variants;  // best first; stored sealed
  Time updated_at{};
};

struct Programme {
  id::ID id;
  id::ID channel_id;
  Time start{};
  Time end{};
  std::string title;
  std::string subtitle;
  std::string description;
  std::string category;
  std::string icon;
};

// The only way of the service to its tables (livetv/sqlstore). Absent rows are found
// false, never an error.
class Store {
 public:
  virtual ~Store() = default;
  virtual Result<std::vector<Source>> Sources(const Context& ctx) = 0;
  virtual Result<std::pair<Source, bool>> GetSource(const Context& ctx, const id::ID& id) = 0;
  virtual Result<std::pair<Source, bool>> Freebox(const Context& ctx) = 0;
  virtual Status SaveSource(const Context& ctx, const Source& s) = 0;
  virtual Status DeleteSource(const Context& ctx, const id::ID& id) = 0;
  virtual Result<std::vector<Channel>> Channels(const Context& ctx) = 0;
  virtual Result<std::pair<Channel, bool>> GetChannel(const Context& ctx, const id::ID& id) = 0;
  virtual Status ReplaceChannels(const Context& ctx, const id::ID& source, const std::vector<Channel>& channels) = 0;
  virtual Result<std::vector<Programme>> Programmes(const Context& ctx, Time from, Time to) = 0;
  virtual Result<std::pair<Programme, bool>> GetProgramme(const Context& ctx, const id::ID& id) = 0;
  virtual Status ReplaceGuide(const Context& ctx, const id::ID& source, const std::vector<Programme>& programmes) = 0;
};

// ---- Errors -------------------------------------------------------------------------------

// The type name of every live TV coded error.
inline constexpr std::string_view kErrorType = "livetv.Error";

// The base errors. A copy with another message, wait or field hints (Reword, WithFields)
// keeps the base's code and status and still matches it with Is.
extern const Error kErrForbidden;                  // forbidden 403
extern const Error kErrNotFound;                   // not_found 404
extern const Error kErrRemoteAccessDenied;         // remote_access_denied 403
extern const Error kErrTunerBusy;                  // tv_tuner_busy 503, 30 s
extern const Error kErrStreamFailed;               // tv_stream_failed 502
extern const Error kErrStreamNoData;               // tv_stream_no_data 502
extern const Error kErrModuleDisabled;             // module_disabled 403
extern const Error kErrUnavailable;                // tv_unavailable 503
extern const Error kErrFreeboxUnreachable;         // freebox_unreachable 502, 10 s
extern const Error kErrFreeboxNotPaired;           // freebox_not_paired 409
extern const Error kErrFreeboxPairingPending;      // freebox_pairing_pending 409
extern const Error kErrFreeboxPairingDenied;       // freebox_pairing_denied 403
extern const Error kErrFreeboxAppsDenied;          // freebox_apps_denied 403
extern const Error kErrFreeboxInsufficientRights;  // freebox_insufficient_rights 403
extern const Error kErrFreeboxTokenUnreadable;     // freebox_token_unreadable 409
extern const Error kErrValidationFailed;           // validation_failed 422
extern const Error kErrGuideUnavailable;           // tv_guide_unavailable 502
extern const Error kErrPlaylistUnavailable;        // tv_playlist_unavailable 502

// Every base error, in the order above.
const std::vector<Error>& BaseErrors();

// A copy of a base error with another message and, when given, another wait (whole
// seconds rounded up; zero: none). Is(copy, base) holds.
Error Reword(const Error& base, std::string message, std::optional<Duration> retry = std::nullopt);
// A copy of a base error carrying per-field hints (input name -> French hint), with the
// base's message unless another is given.
Error WithFields(const Error& base, std::map<std::string, std::string> fields, std::string message = "");
// The field hints along the chain; empty when none.
std::map<std::string, std::string> FieldsOf(const Error& err);
// The French message of the first live TV coded error along the chain, else "".
std::string MessageOf(const Error& err);

// ---- Playlists and channels as the apps see them -------------------------------------------

// An IPTV playlist as its administrator sees it.
struct PlaylistView {
  std::string id;  // "tvs_..."
  std::string name;
  std::string url;
  bool enabled = false;
  bool allow_local = false;
  std::string xmltv_url;
  int max_streams = 0;
  int channels = 0;
  Time last_sync_at{};  // zero: never
  std::string last_error;
  nlohmann::ordered_json ToJSON() const;
};

// An addition or change of a playlist: an absent value leaves the field as it is (at its
// default on an addition).
struct PlaylistInput {
  std::optional<std::string> name;
  std::optional<std::string> url;
  std::optional<bool> enabled;
  std::optional<bool> allow_local;
  std::optional<std::string> xmltv_url;
  std::optional<int64_t> max_streams;
};

// A guide programme as the apps see it.
struct ProgrammeView {
  std::string id;          // "prg_..."
  std::string channel_id;  // "chn_..."
  Time start{};
  Time end{};
  std::string title;
  std::string subtitle;     // left out when empty
  std::string description;  // left out when empty
  std::string category;     // left out when empty
  std::string icon;         // left out when empty
  std::string image;        // the programme image route's address; left out when empty
  nlohmann::ordered_json ToJSON() const;
};
// The view of a stored programme; the image address only for an http(s) icon.
ProgrammeView ProgrammeViewOf(const Programme& p);

// One channel of the list the apps show.
struct ChannelView {
  std::string id;  // "chn_..."
  int64_t number = 0;
  std::string name;
  std::string quality;
  std::string source;    // the source's kind
  std::string category;  // "iptv", or the Freebox's category by number
  std::string group;        // playlists only; left out when empty
  std::string source_name;  // playlists only; left out when empty
  std::string logo;         // the logo route's address; left out when empty
  std::optional<ProgrammeView> now;   // on air
  std::optional<ProgrammeView> next;  // the one after
  nlohmann::ordered_json ToJSON() const;
};

// The answer of Watch: the stream's playlist address and the quality played.
struct WatchInfo {
  std::string channel_id;  // "chn_..."
  std::string playlist;    // "/api/v1/tv/streams/<key>/index.m3u8"
  std::string quality;
  nlohmann::ordered_json ToJSON() const;
};

// An image kept in memory: its bytes and content type; no bytes is a remembered miss.
struct Logo {
  std::string body;
  std::string content_type;
};

// The Freebox link as the TV settings screen shows it (and as the "tv"/"freebox.status"
// event carries it).
struct FreeboxStatus {
  std::string state;  // "absent", "detected", "pending", "linked" or "denied"
  std::string host;
  std::string model;  // left out when empty
  int channels = 0;      // shown under the scope
  int channels_all = 0;
  int channels_tnt = 0;  // numbered 27 or less
  std::string scope = "all";
  bool epg = true;
  bool pvr = false;
  std::string xmltv_url;
  int max_streams = 2;
  int active_streams = 0;
  Time last_sync_at{};  // zero: left out
  Time last_guide_at{};
  std::string last_error;
  std::vector<std::string> not_multiposte;
  std::optional<Time> pairing_expires_at;
  nlohmann::ordered_json ToJSON() const;
};

// A change of the Freebox source's settings; an absent value leaves the setting.
struct FreeboxUpdate {
  std::optional<std::string> scope;
  std::optional<bool> epg;
  std::optional<bool> pvr;
  std::optional<std::string> xmltv_url;
  std::optional<int64_t> max_streams;
};

// The most streams the box is asked for at once.
inline constexpr int kMaxBoxStreams = 4;

// Every error of the Freebox client as live TV answers it (French messages); other errors
// unchanged.
Error BoxErr(const Error& err);

// One finished recording of a module or of the box, with an id of the server's own.
struct RecordingView {
  std::string id;  // "rec_..." (RecordingIDOf)
  std::string title;
  std::string subtitle;  // left out when empty
  std::string channel;
  Time start{};
  Time end{};
  int64_t size = 0;
  std::string state;
  nlohmann::ordered_json ToJSON() const;
};

// An opened recording: its bytes as they come from the source (the caller reads and
// closes them), the status to answer (200 or 206) and the headers relayed.
struct RecordingFile {
  std::unique_ptr<outbound::Body> body;
  int status = 200;
  http::Header header;
};

// The id of a recording: "rec_" and the first 16 bytes of the SHA-256 of
// "freebox-recording", a zero byte, the source's hyphenated id, a zero byte and the
// recording's own id, in the public form of ids.
std::string RecordingIDOf(std::string_view own_id, const Source& src);

// A call of a TV module's program (method, parameters, the answer filled).
using ModuleCall = std::function<Status(const Context& ctx, std::string_view method, const nlohmann::json& params,
                                        nlohmann::json& result)>;

// Limits of playlists.
inline constexpr size_t kMaxSourcesM3U = 20;
inline constexpr size_t kMaxPlaylistName = 80;
inline constexpr size_t kMaxAddress = 2000;
inline constexpr int kMaxPlaylistStreams = 16;
inline constexpr size_t kMaxListBytes = 32u << 20;
inline constexpr size_t kMaxLogoBytes = 512u << 10;
inline constexpr size_t kMaxLogoEntries = 4000;
inline constexpr int64_t kMaxLogoCache = 64 << 20;

// The four image types live TV serves.
bool ImageType(std::string_view content_type);
// A guide address: empty, or http(s) with a host, without user information, at most 2000
// bytes; else validation_failed on "xmltv_url".
Status ValidGuideURL(std::string_view address);
// The variant a caller may watch, in stored order: on the home network the first; remotely
// capped at 480p or 720p the first "sd" or "ld"; capped at 1080p the first that is not
// "uhd"; else the first. Null when none qualifies.
const Variant* AllowedVariant(const identity::Principal& p, const std::vector<Variant>& variants);
// Whether the caller may receive a stream of that quality (the rule above for one variant).
bool QualityAllowed(const identity::Principal& p, std::string_view quality);
// Whether an active source shows a channel: a Freebox limited to the TNT shows only the
// channels numbered below 28.
bool ShownBy(const Source& s, const Channel& c);
// The category of a Freebox channel by its number.
std::string_view FreeboxCategory(int64_t number);
// The hub group of a playlist's or module's streams: "src:" and the hyphenated id.
std::string StreamGroup(const id::ID& source);
// The text of a list cut by a cap, without its unfinished last line.
std::string_view WholeLines(std::string_view cut);

// ---- The service --------------------------------------------------------------------------

// The stream hub's side the service uses: stream groups under a default maximum, opened by
// key, served by file, stopped by group, key or all at once.
struct StreamSpec {
  std::string input_url;
  std::string dir;
  std::string encoder;
  bool allow_local = false;
};
class Hub {
 public:
  virtual ~Hub() = default;
  virtual void SetMax(int n) = 0;
  virtual Status OpenSpec(const Context& ctx, const std::string& key, const std::string& group, int max,
                          const StreamSpec& spec) = 0;
  virtual Result<storage::File> File(const std::string& key, const std::string& name) = 0;
  // The predicate runs under the hub's lock and must not call the hub.
  virtual void StopWhere(const std::function<bool(std::string_view group)>& pred) = 0;
  virtual void StopKey(const std::string& key) = 0;
  virtual void StopAll() = 0;
  virtual int Active() = 0;
};

// The Freebox's host on the household's network, and the guide site its manifest names.
inline constexpr std::string_view kDefaultBoxHost = freebox::kWellKnownHost;
inline constexpr std::string_view kDefaultGuideSite = "xmltvfr.fr";

struct Config {
  std::shared_ptr<Store> store;
  std::shared_ptr<const secretbox::Box> box;
  std::shared_ptr<Hub> hub;              // none: channels are listed but not played
  std::shared_ptr<events::Bus> events;   // none: nothing is published
  std::string box_host;                  // default kDefaultBoxHost
  std::string server_name;               // default "Quillmere"
  std::string app_version;               // default "dev"
  std::string programme_image_dir;       // empty: no disk cache of programme images
  std::shared_ptr<HTTPClient> guide_client;  // forces the guide's client
  logging::Logger log;
  std::function<Time()> now;             // default the system clock
  // Builds the Freebox client of a host; default: plain HTTP, the server's application id
  // and the client's own time limit.
  std::function<Result<std::shared_ptr<freebox::Client>>(const std::string& host)> new_client;
  Duration pairing_timeout{0};  // default 180 s
  Duration poll_interval{0};    // default 2 s
  std::string default_guide_url;
  // Runs the service's background work (a load after the Freebox kind is switched on) as a
  // task the owner joins; none: a thread of the service's own, joined when it is destroyed.
  std::function<void(std::string name, std::function<void()> work)> go;
};

// The import steps the refresh jobs run: the service's own (ImportChannels, RefreshGuideFor,
// RefreshPlaylists) unless replaced; an absent step succeeds at once.
struct Steps {
  std::function<Status(const Context&)> freebox_channels;                // the Freebox lineup
  std::function<Status(const Context&, const Source&)> freebox_guide;    // the Freebox guide
  std::function<Status(const Context&, bool guide)> playlists;           // playlists and module sources
};

// The job types and their recurring labels and periods.
inline constexpr std::string_view kChannelsRefreshType = "livetv.channels_refresh";
inline constexpr std::string_view kChannelsRefreshLabel = "Chaînes de la Freebox";
inline constexpr Duration kChannelsRefreshEvery = hours(24);
inline constexpr std::string_view kEPGRefreshType = "livetv.epg_refresh";
inline constexpr std::string_view kEPGRefreshLabel = "Guide des programmes TV";
inline constexpr Duration kEPGRefreshEvery = hours(12);

class Service {
 public:
  // Fills the defaults and builds the four clients; never fails. Both kinds start off.
  explicit Service(Config cfg);
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  const Config& config() const { return cfg_; }

  // The background task: loads the paired box when the Freebox kind is on, then waits for
  // the end of the run.
  Status Run(const Context& ctx);
  // livetv.channels_refresh (5 min) and livetv.epg_refresh (20 min), local only.
  std::vector<jobs::HandlerSpec> JobHandlers();
  // Run after playlists are added or deleted and after pairing and unpairing.
  void SetSourcesChanged(std::function<void(const Context&)> callback);
  void NotifySources(const Context& ctx);
  // Replaces the import steps.
  void SetSteps(Steps steps);
  // Streams open in the hub (0 without one).
  int Streaming() const;

  // Gates of every operation: nothing, or the coded error the caller gets.
  Status AdminFreebox(const identity::Principal& p) const;
  Status AdminIPTV(const identity::Principal& p) const;
  Status ViewerOn(const identity::Principal& p) const;

  // The kinds, switched by the built-in modules.
  bool KindOn(std::string_view kind) const;
  void SetFreebox(bool on);
  void SetIPTV(bool on);
  // Erases the sources of a kind ("freebox" or "m3u") with their channels and guides, the
  // caches, and the programme images.
  Status Purge(const Context& ctx, std::string_view kind);
  Status ClearProgrammeImages();

  // Loading the paired box, and recording a background failure on its source.
  Status Load(const Context& ctx);
  void LoadLogged(const Context& ctx);
  void RecordBackground(const Context& ctx, const Error& err);

  // The encoder's process: confined when media confinement is configured (with the network
  // when asked), in a process group of its own, killed when the server dies.
  static void SetProcAttr(Command& cmd, bool network);

  // ---- The Freebox (administrators, with the Freebox kind on) ----
  Result<FreeboxStatus> GetFreeboxStatus(const Context& ctx, const identity::Principal& p);
  // Checks (scope, max_streams, xmltv_url, the first refusal saving nothing), saves, sets
  // the hub's maximum, publishes the status and refreshes a changed guide in the background.
  Result<FreeboxStatus> UpdateFreebox(const Context& ctx, const identity::Principal& p, const FreeboxUpdate& in);
  // Asks the box for a token (confirmed on its screen); polling goes on in the background.
  Result<FreeboxStatus> StartPairing(const Context& ctx, const identity::Principal& p);
  // Ends a pairing in progress and waits until it has ended.
  Result<FreeboxStatus> CancelPairing(const Context& ctx, const identity::Principal& p);
  // Stops every stream, logs out of the box and deletes its source with channels and guide.
  Status Unpair(const Context& ctx, const identity::Principal& p);
  // The administrator's immediate imports of the box's channels and of its guide.
  Result<FreeboxStatus> RefreshChannels(const Context& ctx, const identity::Principal& p);
  Result<FreeboxStatus> RefreshGuide(const Context& ctx, const identity::Principal& p);

  // Imports the paired box's channels (its bouquet, else its multiposte playlist), keeping
  // their identifiers by service (else number); freebox_not_paired without a loaded box.
  Status ImportChannels(const Context& ctx);
  // Imports the stored box's guide (nothing without a source).
  Status RefreshBoxGuide(const Context& ctx);
  // The status without any access check; published to administrators as an event.
  Result<FreeboxStatus> BoxStatus(const Context& ctx);
  void PublishStatus(const Context& ctx);

  // ---- IPTV playlists (administrators, with the IPTV kind on) ----
  Result<std::vector<PlaylistView>> Playlists(const Context& ctx, const identity::Principal& p);
  Result<PlaylistView> AddPlaylist(const Context& ctx, const identity::Principal& p, const PlaylistInput& in);
  Result<PlaylistView> UpdatePlaylist(const Context& ctx, const identity::Principal& p, std::string_view public_id,
                                      const PlaylistInput& in);
  Status DeletePlaylist(const Context& ctx, const identity::Principal& p, std::string_view public_id);
  Result<PlaylistView> RefreshPlaylist(const Context& ctx, const identity::Principal& p, std::string_view public_id);

  // Fetches and stores a playlist-like source again (a failure is written on the source); a
  // source gone meanwhile is no failure.
  Status ImportPlaylist(const Context& ctx, const id::ID& source);
  // What a list gives, fetched from its address (or its module).
  Result<m3u::Playlist> FetchPlaylist(const Context& ctx, const Source& src);
  // Stores a list's entries as the source's channels, keeping the identifiers of the
  // channels already there (by stream address, then guide id), and marks the source synced.
  Status StorePlaylist(const Context& ctx, const m3u::Playlist& list, const Source& src);
  // The body of the two refresh jobs for playlists and module sources: every active one that
  // is switched on, all tried; the failures joined.
  Status RefreshPlaylists(const Context& ctx, bool guide);
  // Writes a refresh failure into its source's last error.
  void RecordSourceError(const Context& ctx, const Error& err, const id::ID& source);
  // A channel logo of a playlist or module, fetched once and kept in memory.
  Result<Logo> PlaylistLogo(const Context& ctx, const std::string& address, const Source& src);

  // ---- Channels (viewers) ----
  // The sources switched on whose channels viewers see, by id.
  Result<std::map<id::ID, Source>> ActiveSources(const Context& ctx);
  // Whether a source is switched on: a module's while its module is attached, any other
  // while its kind is on.
  bool SourceOn(const Source& s) const;
  Result<std::vector<ChannelView>> Channels(const Context& ctx, const identity::Principal& p);
  Result<Logo> ChannelLogo(const Context& ctx, std::string_view public_id, const identity::Principal& p);

  // A programme's image (its icon fetched through the source's client): not_found unless the
  // programme has an http(s) icon, its channel is shown and an image of the four types of at
  // most 4 MiB could be had; kept a day on disk, a bad answer remembered for an hour.
  Result<Logo> ProgrammeImage(const Context& ctx, std::string_view public_id, const identity::Principal& p);

  // ---- The programme guide ----
  // The programmes of shown channels ending after from and starting before to, by start
  // then channel; the period lasts 1 minute to 48 hours (validation_failed on "to").
  Result<std::vector<ProgrammeView>> Guide(const Context& ctx, Time from, Time to, const identity::Principal& p);
  // Imports the XMLTV guide of one source (nothing without a guide address): fetched through
  // the source's client, read leniently in UTF-8 or Latin-1 (gzip or not), matched to the
  // source's channels by guide id, number (the Freebox) or name, kept from 6 hours before
  // now to 8 days after (300,000 programmes at most) and stored in place of the old guide.
  // Failures are tv_guide_unavailable with their reason, and leave the stored guide.
  Status RefreshGuideFor(const Context& ctx, const Source& src);

  // ---- Watching (viewers) ----
  // Opens (or joins) the channel's stream in the hub and returns once its first playlist
  // exists: tv_unavailable without a hub, not_found, tv_tuner_busy (30 opens of an account
  // within its minute, or the hub's limits), tv_stream_failed, tv_stream_no_data.
  Result<WatchInfo> Watch(const Context& ctx, std::string_view public_id, const identity::Principal& p);
  // One file of a running stream; a stream whose channel is no longer shown is stopped.
  Result<storage::File> StreamFile(const Context& ctx, const std::string& key, const std::string& file,
                                   const identity::Principal& p);

  // ---- TV modules and recordings ----
  // A TV module enabled: in the table (its call, whether its addresses may lie on the
  // local network, whether it has recordings), its one source made or updated ("module:"
  // and its id; bindings of one module are serialised) and its channels imported in the
  // background.
  void AttachModule(const Context& ctx, const std::string& module_id, const std::string& name, ModuleCall call,
                    bool allow_local, bool recordings);
  // Out of the table: its source stays but is off; its streams stop.
  void DetachModule(const std::string& module_id);
  // Out of the table, and every source of the module deleted with its channels and guide.
  Status ForgetModule(const Context& ctx, const std::string& module_id);
  bool AnyModule() const;
  // The table alone, without a call or a source (tests).
  void BindModule(const std::string& module_id, bool allow_local);
  void UnbindModule(const std::string& module_id);
  // What a module's source gives: "tv.channels" within 60 s, up to five ranked variants a
  // channel, bad channels skipped and counted, 5,000 at most.
  Result<m3u::Playlist> FetchModule(const Context& ctx, const Source& src);

  // The recordings of the recording modules, then the box's when its recordings are on.
  Result<std::vector<RecordingView>> Recordings(const Context& ctx, const identity::Principal& p);
  // One recording's bytes from its module's address or from the box, with the range.
  Result<RecordingFile> OpenRecording(const Context& ctx, const identity::Principal& p, std::string_view recording_id,
                                      std::string_view range);

  // The clients of outside addresses: [local refused, local allowed].
  const HTTPClient& PublicClient() const { return *public_client_; }
  const HTTPClient& LocalClient() const { return *local_client_; }
  const HTTPClient& RecordingClient(bool allow_local) const { return *recording_clients_[allow_local ? 1 : 0]; }

  // Whether a Freebox client is in place (loaded).
  bool Loaded() const;
  Time NowUTC() const { return cfg_.now(); }

 private:
  Result<std::string> Refresh(const Context& ctx, bool guide);
  Result<Source> PlaylistOf(const Context& ctx, std::string_view public_id);
  Result<PlaylistView> ViewOf(const Context& ctx, const Source& src);
  Result<PlaylistView> Reload(const Context& ctx, const id::ID& source);
  void StopPlaylistStreams(const id::ID& source);
  // The guide of one source in the background (failures written on the source).
  void GuideSoon(const Source& src);
  void Remember(const std::string& address, Logo entry);
  // The programme image cache (the configured clock, not the import's).
  std::optional<Logo> CachedProgrammeImage(const std::string& key);
  void KeepProgrammeImage(const std::string& key, std::string_view ext, std::string_view bytes);
  void TrimProgrammeImages(const std::string& keep);
  bool ProgrammeImageMissed(const std::string& address);
  void NoteProgrammeImageMiss(const std::string& address);
  // Whether a channel is shown to viewers, with its source.
  Result<std::pair<bool, Source>> Listed(const Context& ctx, const Channel& c);
  // Counts one open of a stream for the account; false past 30 in its minute.
  bool MayOpenStream(const identity::Principal& p);
  Result<bool> StillShown(const Context& ctx, std::string_view channel_public_id);
  // The paired box's client and source; freebox_not_paired (with the source read) when the
  // source is not linked or no client is loaded.
  Result<std::pair<std::shared_ptr<freebox::Client>, Source>> Linked(const Context& ctx, Source* read = nullptr);
  // A Freebox logo by service, kept in memory (a logo the box lacks remembered as a miss).
  Result<std::string> FreeboxLogo(const Context& ctx, const std::string& service);
  // Whether a box answers at the configured host, and its model; kept for 30 s.
  std::pair<bool, std::string> ProbeBox(const Context& ctx);
  // A pairing in progress: its cancel (set once the box took the request), when it gives
  // up, and a signal that ends once it has fully ended.
  struct Pairing {
    std::function<void()> cancel;
    Time expires{};
    Context done;
    CancelFunc close_done;
  };
  void PollPairing(const Context& pctx, std::shared_ptr<freebox::Client> client, const std::string& token,
                   int64_t track, const freebox::Info& info);
  Status FinishPairing(const Context& pctx, std::shared_ptr<freebox::Client> client, const std::string& token,
                       const freebox::Info& info);
  void EndPairing(const std::shared_ptr<Pairing>& p);
  struct ModuleEntry {
    ModuleCall call;
    bool allow_local = false;
    bool recordings = false;
  };
  struct ModuleSource {
    Source source;
    std::string module_id;
    ModuleEntry entry;
  };
  struct ModuleRecording {
    std::string own_id;
    RecordingView view;  // without its id
  };
  std::shared_ptr<std::mutex> BindingLock(const std::string& module_id);
  // The binding of a module's source (held, in order: enabling, purge, an import's writes);
  // nothing for a source of no module.
  std::unique_lock<std::mutex> LockModuleOf(const Source& src);
  Result<std::vector<ModuleSource>> ModuleSources(const Context& ctx);
  Result<std::vector<ModuleRecording>> ListModule(const Context& ctx, const ModuleCall& call);
  std::vector<RecordingView> ModuleRecordings(const Context& ctx);
  Result<std::optional<RecordingFile>> OpenModuleRecording(const Context& ctx, std::string_view recording_id,
                                                           std::string_view range);
  Result<RecordingFile> FetchModuleRecording(const Context& ctx, const ModuleCall& call, const std::string& own_id,
                                             const Source& src, std::string_view range);

  void Go(std::string name, std::function<void()> work);

  Config cfg_;
  logging::Logger log_;
  std::mutex threads_mu_;
  std::vector<std::thread> threads_;  // without cfg_.go
  std::shared_ptr<HTTPClient> public_client_, local_client_;
  std::shared_ptr<HTTPClient> recording_clients_[2];

  mutable std::mutex mu_;
  std::shared_ptr<freebox::Client> client_;
  std::shared_ptr<Pairing> pairing_;  // the pairing in progress, when any
  std::string outcome_;               // "denied" after a refusal on the box
  struct Probe {
    Time at{};
    bool found = false;
    std::string model;
  };
  std::optional<Probe> probe_;
  std::vector<std::string> not_multiposte_;
  std::map<std::string, Logo> remote_logos_;
  int64_t logo_bytes_ = 0;
  std::map<std::string, Time> image_misses_;
  std::map<std::string, std::string> logos_;  // Freebox logos by name; empty: the box has none
  bool freebox_on_ = false;
  bool iptv_on_ = false;
  std::map<std::string, ModuleEntry> modules_;  // bound TV modules by module id
  std::map<std::string, std::shared_ptr<std::mutex>> binding_locks_;
  struct OpenCount {
    Time since{};
    int n = 0;
  };
  std::map<id::ID, OpenCount> opens_;  // stream opens by account, in the account's minute
  bool started_ = false;
  std::function<void(const Context&)> sources_changed_;
  Steps steps_;
};

// The two built-in modules; all their state lives in the service.
class FreeboxModule final : public modules::Module, public modules::Purger {
 public:
  explicit FreeboxModule(std::shared_ptr<Service> s) : s_(std::move(s)) {}
  modules::Manifest Manifest() const override;
  void Configure(const Context& ctx, bool enabled, const modules::Values& settings) override;
  Status Check(const Context& ctx) override;
  std::string Unavailable() const override { return ""; }
  Status Purge(const Context& ctx) override;

 private:
  std::shared_ptr<Service> s_;
};

class IPTVModule final : public modules::Module, public modules::Purger {
 public:
  explicit IPTVModule(std::shared_ptr<Service> s) : s_(std::move(s)) {}
  modules::Manifest Manifest() const override;
  void Configure(const Context& ctx, bool enabled, const modules::Values& settings) override;
  Status Check(const Context& ctx) override;
  std::string Unavailable() const override { return ""; }
  Status Purge(const Context& ctx) override;

 private:
  std::shared_ptr<Service> s_;
};

// An installed module with the role "tv" bound as a TV source (with recordings when its
// roles also hold "recordings"): while enabled its channels and guide are live TV's, its
// "local_network" setting deciding whether its addresses may lie on the household network.
class SourceModule final : public modules::Module, public modules::Noticer, public modules::Purger {
 public:
  SourceModule(std::shared_ptr<modules::external::Program> program, std::shared_ptr<Service> s, bool recordings);
  modules::Manifest Manifest() const override;
  Status Check(const Context& ctx) override;
  std::string Unavailable() const override;
  std::vector<modules::Notice> Notices() const override;
  void Configure(const Context& ctx, bool enabled, const modules::Values& settings) override;
  // The program's own purge, then every source of the module.
  Status Purge(const Context& ctx) override;
  void Close();

 private:
  std::shared_ptr<modules::external::Program> program_;
  std::shared_ptr<Service> s_;
  bool recordings_ = false;
};

inline constexpr std::string_view kFreeboxModuleID = "livetv.freebox";
inline constexpr std::string_view kIPTVModuleID = "livetv.iptv";

}  // namespace quillmere::livetv
