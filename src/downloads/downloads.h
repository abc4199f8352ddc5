// The download manager: the queue of downloads (one row each, moving through eight states
// while a fetch job brings its bytes), who may see and act on which download, the views and
// change events the apps receive, and the built-in module "downloads" that switches it on
// and sets its limits. Its store is downloads/sqlstore.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <span>
#include <chrono>
#include <condition_variable>
#include <string>
#include <thread>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "base/time.h"
#include "base/timer.h"
#include "downloads/names.h"
#include "downloads/ytmusicwire/ytmusicwire.h"
#include "identity/identity.h"
#include "indexsearch/indexsearch.h"
#include "jobs/jobs.h"
#include "modules/modules.h"
#include "platform/id/id.h"
#include "platform/logging/logger.h"
#include "platform/outbound/outbound.h"
#include "transfer/transfer.h"

namespace quillmere::http {
class BodyReader;
}
namespace quillmere::events {
class Bus;
struct Audience;
}  // namespace quillmere::events
namespace quillmere::jobs {
class Queue;
}
namespace quillmere::secretbox {
class Box;
}
namespace quillmere::mediaanalysis {
class Prober;
}
namespace quillmere::debrid {
class Provider;
}
namespace quillmere::modules::external {
class Program;
}
namespace quillmere::protocol {
struct Reply;
}
namespace quillmere::downloads::archivewire {
struct Archive;
}
namespace quillmere::net {
class Addr;
}
namespace quillmere::metadata {
class MusicSource;
}

namespace quillmere::downloads {

inline constexpr std::string_view kDownloadPrefix = "dwn";
inline constexpr std::string_view kAccountPrefix = "acc";
inline constexpr std::string_view kFetchType = "downloads.fetch";
inline constexpr std::string_view kModuleID = "downloads";
inline constexpr std::string_view kTopic = "downloads";

// The eight states of a download.
using State = std::string;
inline constexpr std::string_view kQueued = "queued";
inline constexpr std::string_view kCaching = "caching";
inline constexpr std::string_view kDownloading = "downloading";
inline constexpr std::string_view kPaused = "paused";
inline constexpr std::string_view kExtracting = "extracting";
inline constexpr std::string_view kImporting = "importing";
inline constexpr std::string_view kCompleted = "completed";
inline constexpr std::string_view kFailed = "failed";

// The store's answer for a missing row, tested by identity: "downloads: not found".
extern const Error kErrRowNotFound;

// The service's refusals (downloads.Error), answered by the HTTP edge with their status.
extern const Error kErrModuleDisabled;         // module_disabled 403
extern const Error kErrForbidden;              // forbidden 403
extern const Error kErrNotFound;               // not_found 404
extern const Error kErrDestinationNotAllowed;  // destination_not_allowed 403
extern const Error kErrTooManyDownloads;       // too_many_downloads 409
extern const Error kErrDebridNotLinked;        // debrid_not_linked 409
extern const Error kErrDebridRouteDisabled;    // debrid_route_disabled 409
extern const Error kErrTorrentsUnavailable;    // torrents_unavailable 409
extern const Error kErrYTMusicUnavailable;     // ytmusic_unavailable 409
// The YouTube Music module's refusals and failures as the apps get them.
extern const Error kErrYTMusicTooOld;           // ytmusic_too_old 501
extern const Error kErrYTMusicNoAnswer;         // ytmusic_failed 502 "YouTube Music did not answer"
extern const Error kErrYTMusicLinkUnavailable;  // ytmusic_link_unavailable 503
extern const Error kErrNotAVideo;               // ytmusic_bad_request 400 "not a YouTube video id"
Error YTMusicBadRequest(std::string message);   // ytmusic_bad_request 400
Error YTMusicRefused(std::string message);      // ytmusic_refused 404
extern const Error kErrAdminsOnly;             // forbidden 403 "administrators only"
extern const Error kErrSearchUnavailable;      // search_unavailable 409
extern const Error kErrSearchFailed;           // search_failed 502
// A validation refusal (validation_failed 422) with its own English message.
Error Invalid(std::string message);

// The refusals of drops (files sent from the user's device).
extern const Error kErrUploadUnsafe;          // upload_unsafe 422
extern const Error kErrFileCount;             // validation_failed 422, one to 500 files
extern const Error kErrSamePath;              // validation_failed 422, the same path twice
extern const Error kErrPrivateQuotaExceeded;  // private_quota_exceeded 413
extern const Error kErrLibraryOffline;        // library_offline 409
extern const Error kErrNoSuchFile;            // not_found 404 "no such file in this drop"
extern const Error kErrNotAnUpload;           // not_an_upload 409
extern const Error kErrUploadComplete;        // upload_complete 409
extern const Error kErrDownloadPaused;        // download_paused 409
extern const Error kErrUploadBusy;            // upload_busy 409
extern const Error kErrUploadOffsetMismatch;  // upload_offset_mismatch 409
extern const Error kErrUploadTooLong;         // upload_too_long 413

// A progress save that found the download paused or deleted: the transfer stops there and
// the job ends quietly (a paused download keeps its part file).
extern const Error kErrStopped;  // "downloads: stopped"

// The import's two questions to the owner, tested by identity: the download waits, paused,
// for Classify ("needs_choice") or ClassifyAlbum ("needs_album").
extern const Error kErrFilmOrSeries;  // "downloads: film or series?"
extern const Error kErrWhichAlbum;    // "downloads: which album?"

// A failure whose French text is shown to the user as it is (the download's failure
// message); the fetch job retries it while attempts remain.
class Said final : public ErrorValue {
 public:
  explicit Said(std::string text) : text_(std::move(text)) {}
  std::string Message() const override { return text_; }
  std::string_view TypeName() const override { return "downloads.Said"; }

 private:
  std::string text_;
};
Error Say(std::string text);
// The artist stored for an album whose artist nobody named.
inline constexpr std::string_view kUnknownArtist = "Artiste inconnu";

// The only debrid provider, and what answers while no debrid module is attached.
inline constexpr std::string_view kProvider = "megadebrid";
inline constexpr std::string_view kNotInstalled = "Le module Mega-Debrid n'est pas installé.";

// One download as stored. source is held in memory only: the store keeps it sealed and
// never fills it.
struct Download {
  id::ID id;
  id::ID owner;
  id::ID library;
  std::string name;
  std::string source_kind;  // "url", "magnet", "upload"
  std::string source;
  std::string route;  // "direct", "debrid", "client"
  State state;
  std::string remote_ref;
  std::optional<double> cached_ratio;
  std::optional<int64_t> bytes_total;
  int64_t bytes_done = 0;
  int64_t rate_bps = 0;
  std::string imported_as;
  int64_t import_done = 0;
  bool destination_auto = false;
  int64_t tmdb = 0;
  std::string music_artist, music_album;
  std::string err_code, err_msg;
  Time created_at, updated_at;
  std::optional<Time> finished_at;

  friend bool operator==(const Download&, const Download&) = default;
};

// The linked debrid account of one provider; token is held in memory only.
struct Account {
  std::string provider;
  std::string name;
  std::string token;
  std::optional<Time> premium_until;
  bool route_torrents = true;
  bool route_hosters = true;
  std::string err_code, err_msg;

  friend bool operator==(const Account&, const Account&) = default;
};

// Persistence of downloads and of the debrid account. Get, Update and Account answer
// kErrRowNotFound when no row matches.
class Store {
 public:
  virtual ~Store() = default;
  virtual Result<std::pair<Account, std::vector<uint8_t>>> GetAccount(const Context& ctx,
                                                                       std::string_view provider) = 0;
  virtual Status Delete(const Context& ctx, const id::ID& id) = 0;
  virtual Status DeleteAccount(const Context& ctx, std::string_view provider) = 0;
  virtual Result<std::pair<Download, std::vector<uint8_t>>> Get(const Context& ctx, const id::ID& id) = 0;
  virtual Status Insert(const Context& ctx, const Download& d, const std::vector<uint8_t>& sealed_source) = 0;
  // The 500 latest by creation time, latest first; one owner's, or everyone's.
  virtual Result<std::vector<Download>> List(const Context& ctx, std::optional<id::ID> owner) = 0;
  // Every row, read page by page by creation time and id, oldest first; one owner's, or
  // everyone's (the housekeeping's reads, which must see every download).
  virtual Result<std::vector<Download>> ListAll(const Context& ctx, std::optional<id::ID> owner) = 0;
  virtual Status PutAccount(const Context& ctx, const Account& a, const std::vector<uint8_t>& sealed_token,
                            Time now) = 0;
  // Writes every field but the owner, the source, the route, the kind and the creation time.
  virtual Status Update(const Context& ctx, const Download& d) = 0;
};

// The debrid account as the administrator sees it (never the token).
struct AccountView {
  bool connected = false;
  std::string account;
  std::optional<Time> premium_until;
  bool route_torrents = true, route_hosters = true;
  std::string err_code, err_msg;
  nlohmann::ordered_json ToJSON() const;
};
AccountView ViewOf(const Account& a);

// The route question put to the policy module and to the server's own rule.
struct RouteQuestion {
  std::string kind;  // "url" or "magnet"
  std::string source;
  bool debrid = false, route_torrents = false, route_hosters = false, client = false, hoster = false;
  nlohmann::json ToJSON() const;
};
// The server's own route ("direct", "debrid" or "client") and the name the source suggests.
std::pair<std::string, std::string> DefaultRoute(const RouteQuestion& q);

// A tracker or host name resolver with its own limit; the system's by default.
using Resolver = std::function<Result<std::vector<net::Addr>>(const Context& ctx, const std::string& host)>;
Result<std::vector<net::Addr>> SystemResolve(const Context& ctx, const std::string& host);
// Whether a tracker address is public: udp, http or https, no user information, and a host
// that is (or resolves, within 2 seconds, only to) addresses that are not refused.
bool PublicTracker(const Context& ctx, std::string_view tracker, const Resolver& resolve = SystemResolve);
// The magnet reduced to its BitTorrent v1 hash, its display name and at most 30 public
// trackers; validation_failed when it has no valid v1 hash.
Result<std::string> CleanMagnet(const Context& ctx, std::string_view magnet, const Resolver& resolve = SystemResolve);

// A module's call as the route policy binding uses it.
using PolicyCall = std::function<Status(const Context& ctx, std::string_view method, const nlohmann::json& params,
                                        nlohmann::json& result)>;

// The catalogue item a finished download became while it waits for identification.
struct Identify {
  std::string item_id;  // "itm_..."
  std::string title;
  friend bool operator==(const Identify&, const Identify&) = default;
};

// The catalogue work a download became.
struct Work {
  std::string item_id;  // "itm_..."
  std::string kind;
  std::string title;
  std::string image;  // an address of the API, or empty
  bool gone = false;
  friend bool operator==(const Work&, const Work&) = default;
};

// A download as the apps see it.
struct View {
  std::string id;
  std::string name;
  std::string source_kind;
  std::string route;
  std::string state;
  std::optional<double> cached_ratio;
  double progress = 0;
  std::optional<int64_t> bytes_total;
  int64_t bytes_done = 0;
  int64_t rate_bps = 0;
  std::optional<int64_t> eta_ms;
  std::string library;
  bool destination_auto = false;
  std::string owner;
  std::string imported_as;
  std::optional<std::pair<std::string, std::string>> error;  // code, message
  Time created_at;
  std::optional<Time> finished_at;
  std::optional<downloads::Identify> identify;
  std::optional<downloads::Work> work;
  std::string origin;

  nlohmann::ordered_json ToJSON() const;
};

// The view of a row, without identify and work.
View ToView(const Download& d);
// Whether a download is (or was) fetched by the YouTube Music module: its view's origin.
bool FromYTMusic(const Download& d);

// The catalogue's notes about a title still arriving (a file being downloaded shown in the
// catalogue before it is complete).
struct ArrivalNote {
  id::ID download;
  std::string part;  // full path of the file being written
  std::string name;
  int64_t tmdb = 0;
  int64_t total = 0, done = 0, rate_bps = 0;
};
class Arrivals {
 public:
  virtual ~Arrivals() = default;
  virtual Status Declare(const Context& ctx, const ArrivalNote& note) = 0;
  virtual Status Progress(const Context& ctx, const id::ID& download, int64_t done, int64_t rate_bps,
                          bool paused) = 0;
  virtual Status Arrived(const Context& ctx, const id::ID& download, const std::string& folder,
                         const std::string& rel) = 0;
  virtual Status Withdraw(const Context& ctx, const id::ID& download) = 0;
};

// Positional reads of a file: up to buf.size() bytes at off (fewer at its end).
using ReadAt = std::function<Result<size_t>(int64_t off, std::span<char> buf)>;
// Whether a player can start a file of size bytes at its beginning: Matroska or WebM, an
// MPEG transport stream (sync bytes at 0 and 188), or an ISO file whose movie box comes
// before its media data (MoovFirst: at most 64 top-level boxes, 64-bit sizes read).
bool Streamable(const ReadAt& read, int64_t size);
bool MoovFirst(const ReadAt& read, int64_t size);
// What one transfer run knows of its arrival: declared, given up, the last report.
struct ArrivalRun {
  bool declared = false;
  bool given_up = false;
  std::chrono::steady_clock::time_point last{};
};

// A music file a library already holds, found by its tags.
struct TaggedFile {
  id::ID source;
  std::string rel_path;
  int64_t duration_ms = 0;
};

// One file of a drop: its path inside the drop ("/"-separated, relative) and its size.
struct UploadFile {
  std::string path;
  int64_t size = 0;
  friend bool operator==(const UploadFile&, const UploadFile&) = default;
};
// What a caller announces: the files, and where they go (the library, or the caller's
// private space).
struct UploadRequest {
  id::ID library;
  bool private_space = false;
  std::vector<UploadFile> files;
};
// How far one file of a drop has come.
struct UploadState {
  int64_t index = 0;
  std::string path;
  int64_t size = 0;
  int64_t offset = 0;
  nlohmann::ordered_json ToJSON() const;
  friend bool operator==(const UploadState&, const UploadState&) = default;
};
// The cleaned path of a dropped file ("\" read as "/", empty and "." elements dropped);
// none when it leaves its folder, is absolute, names a drive, holds a NUL, ends with "/",
// is over 1024 bytes, has no or more than 32 elements, or ends in a name that is no name.
std::optional<std::string> CleanUploadPath(std::string_view path);
// The drop's name: a single file's path, else the first folder every path shares, else
// "Dépôt".
std::string DropName(const std::vector<UploadFile>& files);
// The manifest of a drop as its sealed source holds it: {"files": [{"path", "size_bytes"}]}.
std::string ManifestJSON(const std::vector<UploadFile>& files);
Result<std::vector<UploadFile>> ParseManifest(std::string_view json);

// A module program that fetches files for the server (the BitTorrent and YouTube Music
// modules): its calls, and its own data folder, where it leaves the finished files.
struct FetchProgram {
  std::shared_ptr<modules::external::Program> program;
  std::string data_dir;
};

// The protocol of one such module: its methods, the folder of its data folder its paths are
// relative to, the module errors it maps and the French texts of its failures.
struct FetchWire {
  std::string_view kind;  // "torrent" or "ytmusic": log prefixes and the rules that differ
  std::string_view add, status, stop;
  std::string_view folder;
  std::string_view bad_source, lost_ref, refused;  // refused: empty for BitTorrent
  std::string_view unavailable_code, inactive_text, bad_source_text, empty_text;
  // The job failure a module error stands for: the unusable source and the module's own
  // refusal end the download, anything else is retried as a failure of the remote side.
  Error Err(const Error& err) const;
};
extern const FetchWire kTorrentWire;
extern const FetchWire kYTMusicWire;

// An attached fetching module with its protocol.
struct RemoteTransfer {
  FetchProgram program;
  const FetchWire* wire = nullptr;
};

// A torrent-client module attached to the service: its id, the binding that attached it,
// its transfer calls and the client's download folder as this server sees it.
struct AttachedClient {
  std::string id;
  const void* owner = nullptr;
  std::shared_ptr<const transfer::Provider> provider;
  std::string folder;
};

// Reads of a stream: up to buf.size() bytes, 0 at its end.
using ReadFunc = std::function<Result<size_t>(std::span<char> buf)>;

// One entry of an opened archive: its path inside the archive (either slash), declared size,
// kind, encryption, the French reason it cannot be extracted (empty when it can), its key
// (the same for the final extraction and the early one: "z" and the data offset of a ZIP
// entry, "r" and the index of a RAR entry; empty when unknown), its CRC-32 (0 unknown), and
// the opening of its content.
struct Archived {
  std::string name;
  uint64_t size = 0;
  bool regular = true;
  bool encrypted = false;
  std::string unsupported;
  std::string key;
  uint32_t crc = 0;
  std::function<Result<ReadFunc>(const Context&)> open;
};
// An archive opened for extraction: its entries in its order, whether the kept ones are
// sorted by name first (ZIP), and its release (harmless twice).
struct OpenedArchive {
  std::vector<Archived> entries;
  bool by_name = false;
  std::function<void()> close;
};

// Whether a file begins as a ZIP (a local header, or the end record of an empty archive) or
// a RAR (4 or 5); a file that cannot be read or is too short is neither.
bool IsZip(const std::string& path);
bool IsRar(const std::string& path);
// Whether an entry's name is a safe relative path ("\" read as "/"): not empty, no NUL, not
// absolute, no drive letter, no ".." element.
bool LocalName(std::string_view name);

// A file still being written, whose readers wait for its next bytes.
class Growing {
 public:
  explicit Growing(int64_t size) : size_(size) {}
  void Add(int64_t n);
  void End();
  // Waits until more than offset bytes are there, the file ended or ctx is done; then the
  // larger of the known size and offset.
  int64_t Past(const Context& ctx, int64_t offset);
  bool Ended();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int64_t size_;
  bool ended_ = false;
};

// One entry extracted early.
struct StagedFile {
  std::string name;
  uint64_t size = 0;
  uint32_t crc = 0;
  std::string path;
  std::map<std::string, std::string> tags;
  bool probed = false;
};

// The early extraction of one download: a follower task reads the growing part file and
// stages the archive's media entries as their bytes arrive.
class Early {
 public:
  explicit Early(int64_t on_disk) : g(std::make_shared<Growing>(on_disk)) {}
  ~Early();
  Early(const Early&) = delete;
  Early& operator=(const Early&) = delete;
  // Ends the file, cancels the follower, waits for it, removes what it staged.
  void Stop();
  // The staged file of an entry when its key, name, size and (when known) CRC match and the
  // file still exists; taken out of the record.
  std::optional<StagedFile> Take(const Archived& e);
  // Removes every staged file still held.
  void Drop();
  void Record(const std::string& key, StagedFile f);
  // The follower's end: true once done (waits at most limit).
  bool WaitDone(Duration limit);
  void Cancel();
  void Join();

  std::shared_ptr<Growing> g;

 private:
  friend class Service;
  CancelFunc cancel_;
  std::thread follower_;
  std::mutex done_mu_;
  std::condition_variable done_cv_;
  bool done_ = false;
  std::mutex mu_;
  std::map<std::string, StagedFile> staged_;
};

// The viewer a YouTube Music request names for an account (its pseudonym for the module)
// and whether the account is a full user of the household's YouTube account.
using YouTubeWho = std::function<Result<std::pair<std::string, bool>>(const Context&, const id::ID& account)>;

struct Options {
  std::shared_ptr<downloads::Store> store;
  std::shared_ptr<const secretbox::Box> box;
  std::shared_ptr<library::Service> libraries;
  std::shared_ptr<jobs::Queue> queue;
  std::shared_ptr<events::Bus> bus;  // none: no events
  logging::Logger logger;
  std::string incoming;  // the working folder of part files
  std::function<Status(const Context&, const library::Source&)> scan;
  std::function<bool(std::string_view)> is_media;
  std::shared_ptr<downloads::Arrivals> arrivals;  // none: arrivals are skipped
  std::function<Result<std::optional<downloads::Identify>>(const Context&, const Download&)> to_identify;
  std::function<Result<std::optional<downloads::Work>>(const Context&, const Download&)> work_of;
  int connections = 0;  // under 1: 4
  std::function<Result<std::optional<TaggedFile>>(const Context&, const id::ID& library,
                                                  const std::map<std::string, std::string>& tags,
                                                  int64_t duration_ms)>
      file_with_tags;
  std::shared_ptr<mediaanalysis::Prober> probe;
  std::shared_ptr<outbound::Client> http;  // none: the service's own
  std::function<Result<bool>(const Context&, const id::ID& owner, const id::ID& library)> may_download;
  std::function<void(const Context&)> account_changed;
  std::function<Time()> now;  // none: the wall clock (tests set their own)
  Duration policy_limit = seconds(10);  // how long the route policy module may take
  // The bytes free on the filesystem of a folder (none: unknown); none: the system's figure.
  std::function<std::optional<uint64_t>(std::string_view dir)> free_space;
  // How long a transfer waits for a byte before it gives up on the connection (retried);
  // 0: 60 s.
  Duration idle_limit{0};
  // The unit of the waits between the tries of a ranged block (1, 2, 3 units); 0: 1 s.
  Duration range_retry_wait{0};
  // The spacing of the debrid caching polls; 0: 10 s.
  Duration caching_poll{0};
  // How long a drop may go without bytes before it is paused; 0: 10 minutes.
  Duration upload_idle{0};
  // The spacing of the polls of a module transfer (0: 2 s) and of a torrent client (0: 10 s).
  Duration module_poll{0};
  Duration client_poll{0};
  // Called between the walk that checks a file a module announces and its move (tests
  // change the module's folder there).
  std::function<void()> after_claim_walk;
  // The spacing of the expiry passes; 0: a minute.
  Duration expiry_tick{0};
  // How long a call of the YouTube Music catalogue may take; 0: 45 s.
  Duration ytmusic_limit{0};
  // Passages: the time one fetch may take (0: 10 minutes), the spacing of its status polls
  // (0: 1 s), and the size of the folder above which the least recently used go (0: 4 GiB).
  Duration passage_limit{0};
  Duration passage_poll{0};
  int64_t passage_cap = 0;
};

// One shared pace for every direct transfer: each caller reserves the time its bytes take
// at the rate, then sleeps until its slot, so that all transfers together stay under it.
class Limiter {
 public:
  // clock and sleep_until default to the wall clock and a sleep that the context ends.
  explicit Limiter(std::function<Time()> clock = nullptr,
                   std::function<void(const Context&, Time)> sleep_until = nullptr);
  // Bytes per second; 0 or less: no limit. The reservations already made stay.
  void Set(int64_t rate_bps);
  // Waits for the slot of n bytes (no error: a cancelled context is seen by the next read).
  void Wait(const Context& ctx, int64_t n);

 private:
  std::function<Time()> clock_;
  std::function<void(const Context&, Time)> sleep_until_;
  std::mutex mu_;
  int64_t rate_ = 0;
  Time next_{};
};

// A part file written in order, pushed to disk in 32 MiB spans whose pages leave the page
// cache one span behind the writer. write_back(fd, offset, length, previous) starts one
// span and waits for the previous one (none when below 0); it answers the span's offset.
using WriteBackFunc = std::function<int64_t(int fd, int64_t offset, int64_t length, int64_t previous)>;
int64_t WriteBack(int fd, int64_t offset, int64_t length, int64_t previous);
inline constexpr int64_t kWriteBackSpan = int64_t{32} << 20;
class StreamWriter {
 public:
  StreamWriter(int fd, int64_t offset, WriteBackFunc write_back = WriteBack)
      : fd_(fd), written_(offset), started_(offset), write_back_(std::move(write_back)) {}
  Status Write(const char* data, size_t n);
  int64_t Written() const { return written_; }

 private:
  int fd_;
  int64_t written_, started_, previous_ = -1;
  WriteBackFunc write_back_;
};

// Whether the rest of a file is read over parallel ranges: more than one connection, at
// least 64 MiB to go, and a first answer 206, or 200 with "Accept-Ranges: bytes".
bool RangedOrNot(int status, std::string_view accept_ranges, int64_t from, int64_t total, int connections);
inline constexpr int64_t kRangeBlock = int64_t{16} << 20;

// The file name a Content-Disposition value gives (filename*, else filename), reduced to
// its last path element with "\" read as "/"; "" when the value does not parse or names
// nothing.
std::string DispositionName(std::string_view header);

// What a caller asks Add for: a link ("url") or a magnet, and where it goes: the named
// library, the caller's private space, or one the server picks (automatic wins).
struct Request {
  std::string kind;
  std::string source;
  id::ID library;
  bool private_space = false;
  bool automatic = false;
  std::string route;  // "", "direct", "debrid" or "client"
};
// The name a request suggests: a magnet's "dn", else the last element of the link's path.
std::string NameOf(const Request& r);

// The two functions of the private space, installed once by the composition root.
struct PrivateSpace {
  std::function<Result<id::ID>(const Context&, const identity::Principal&)> target;
  std::function<Result<int64_t>(const Context&, const id::ID& account)> room;
};

inline constexpr int64_t kGiB = int64_t{1} << 30;

// The download manager, one per server. Its lock guards the settings only and is never held
// across a call to the store, the library service or the queue.
class Service : public std::enable_shared_from_this<Service> {
 public:
  // Built disabled: everything answers module_disabled until the module's settings arrive.
  static std::shared_ptr<Service> New(Options o);
  // Stops the early extractions still running.
  ~Service();

  // The settings the module applies.
  void SetEnabled(bool enabled, int64_t rate_bps);
  void SetLimits(int64_t max_file, int64_t min_free);
  void SetMaxActive(int n);
  std::pair<int64_t, int64_t> Limits() const;  // max file bytes, min free bytes
  bool IsEnabled() const;
  int64_t MaxRate() const;
  int MaxActive() const;
  void SetPrivate(PrivateSpace space);
  PrivateSpace Private() const;

  // Access rules.
  Result<bool> IsPrivate(const Context& ctx, const id::ID& library);
  Result<bool> HiddenFrom(const Context& ctx, const identity::Principal& p, const Download& d);
  // One download the caller may act on; not_found for every other (never forbidden).
  Result<Download> Mine(const Context& ctx, const identity::Principal& p, const id::ID& id);
  // The owner when the download goes to a private library; none for an unknown download.
  Result<std::optional<id::ID>> PrivateOwner(const Context& ctx, const id::ID& id);

  // Operations of the queue.
  Result<std::vector<Download>> List(const Context& ctx, const identity::Principal& p);
  Result<Download> Pause(const Context& ctx, const identity::Principal& p, const id::ID& id);
  Result<Download> Resume(const Context& ctx, const identity::Principal& p, const id::ID& id);
  Status Delete(const Context& ctx, const identity::Principal& p, const id::ID& id);
  Status PauseAll(const Context& ctx, const identity::Principal& p, const id::ID& owner);
  Status ResumeAll(const Context& ctx, const identity::Principal& p, const id::ID& owner);
  // Queues the download's fetch job; a live one of the same download is kept.
  Status Enqueue(const Context& ctx, const Download& d);
  // A new download of a link or a magnet: every check in order, the destination, the
  // route, the row with its source sealed, its fetch job and its event.
  Result<Download> Add(const Context& ctx, const identity::Principal& p, const Request& r);

  // Destinations. LibraryFor: the library of an automatic download for a name, among those
  // its owner may still download into (a Said error when none). LibraryOf: one of a kind
  // for a caller adding a download (destination_not_allowed when none).
  Result<id::ID> LibraryFor(const Context& ctx, const Download& d, std::string_view name);
  Result<id::ID> LibraryOf(const Context& ctx, std::string_view kind, const identity::Principal& p);
  // The source a finished file goes to and its library's kind ("private" for the owner's
  // private source); none when the library has no online source.
  Result<std::optional<std::pair<library::Source, std::string>>> DestinationKind(const Context& ctx,
                                                                                 const Download& d, bool priv);
  // The owner's answers: film or series (with an optional TMDB number or page link), and
  // the album. Only a download waiting for that question changes; it is then resumed.
  Result<Download> Classify(const Context& ctx, const identity::Principal& p, const id::ID& id, std::string_view kind,
                            std::string_view tmdb);
  Result<Download> ClassifyAlbum(const Context& ctx, const identity::Principal& p, const id::ID& id,
                                 std::string_view artist, std::string_view album);

  // Temporary files: "<id>.part" (the transfer), "<id>.x.part" (an archive entry being
  // extracted) and "<id>.x<key>.part" (entries staged early), in the hidden ".quillmere"
  // folder of the destination source, else in the working folder. Removals never fail.
  std::string ExtractPath(const id::ID& id) const;
  std::string StagePath(const Context& ctx, const Download& d, std::string_view name);
  std::string NewPart(const Context& ctx, const Download& d);
  std::vector<std::string> StagingDirs(const Context& ctx, const id::ID& owner);
  std::string FindPart(const Context& ctx, const Download& d);
  void DropParts(const Context& ctx, const Download& d);
  void DropExtracted(const Context& ctx, const Download& d);
  void DropStaged(const Context& ctx, const Download& d);
  // Removes from the shared staging folders every part file of a download not known (by the
  // id its name begins with) and not written since the given time.
  void DropOrphans(const Context& ctx, const std::set<std::string>& known, Time since);

  // The NFO file of a title imported at rel: beside a film, or "tvshow.nfo" in the series
  // folder; never replaces one, never fails the import.
  void WriteNFO(std::string_view root, std::string_view kind, std::string_view rel, int64_t tmdb);

  // Music: the source that confirms album names, the confirmation, and the folder of one
  // file ("artist/album", or less) below the source root; kErrWhichAlbum when the album is
  // not sure and ask is set. The download's album fields are updated in place.
  void UseAlbums(std::function<std::shared_ptr<const metadata::MusicSource>()> albums);
  std::pair<Guess, bool> ConfirmAlbum(const Context& ctx, const Guess& g, int64_t tracks);
  Result<std::string> MusicFolder(const Context& ctx, Download& d, std::string_view root, std::string_view name,
                                  const std::map<std::string, std::string>& tags, int64_t tracks, bool ask);

  // YouTube Music: the name under which the module knows an account (its pseudonym there,
  // from the viewer function); empty for the zero account or when it has none.
  std::string YouTubeViewer(const Context& ctx, const id::ID& account);
  // Whether a YouTube Music module is bound.
  bool YouTubeMusicRunning() const;
  // One call of the catalogue within its limit: ytmusic_unavailable without a module; the
  // module's codes "unknown" (too old), "bad_request" and "ytmusic_bad_link" (400),
  // "ytmusic_refused" (404), any other (502 "YouTube Music: <message>"); no answer or an
  // answer of the wrong shape, 502 "YouTube Music did not answer". The answer is cleaned.
  Status YouTubeMusicJSON(const Context& ctx, std::string_view method, const nlohmann::ordered_json& request,
                          nlohmann::json& answer);
  template <class Request, class Answer>
  Status YouTubeMusic(const Context& ctx, std::string_view method, const Request& request, Answer& answer) {
    nlohmann::json j;
    TRY(YouTubeMusicJSON(ctx, method, ytmusicwire::ToJSON(request), j));
    TRY(YouTubeMusicAnswer(ctx, method, ytmusicwire::FromJSON(j, answer)));
    ytmusicwire::Clean(answer);
    return Ok();
  }
  // The link of an account to a YouTube account: "status", "start" or "unlink"
  // (ytmusic_link_unavailable when the account has no viewer name).
  Result<ytmusicwire::LinkState> YouTubeLink(const Context& ctx, std::string_view action, const id::ID& account);

  // Passages: a YouTube song's audio fetched by the module into <incoming>/passage.
  struct PassageState {
    std::string state;  // "coming", "ready" or "failed"
    double progress = 0;
    std::string error;
    nlohmann::ordered_json ToJSON() const;
  };
  struct PassageSong {
    std::string title;
    std::string artist;
    Duration duration{0};
    std::string codec;
    int channels = 0;
  };
  // "ready" once the file is there; "coming" while a fetch runs (at most 4 at once, the
  // fifth starts nothing); "failed" once with the failure's text, and the next call starts
  // a new fetch. Sweeps the folder first, at most hourly. kCanceled once the service is
  // stopping.
  Result<PassageState> Passage(std::string_view video);
  // (ready, failed); the failure is kept for Passage to report.
  std::pair<bool, bool> PassageStatus(std::string_view video);
  // The ready file, marked used (its times set to now); none for anything but a regular file.
  std::optional<std::string> PassageFile(std::string_view video);
  // The song a ready passage holds, read once by the prober and remembered.
  std::optional<PassageSong> PassageSongOf(const Context& ctx, std::string_view video);
  // Counts one listen of the song by the caller's account (not through a federation link);
  // the third within 30 days hands it to the download queue: true then.
  bool PassagePlayed(const Context& ctx, std::string_view video, const identity::Principal& p);

  // The views of rows for a caller, with the work each became (and, for full
  // administrators, the item still to identify).
  std::vector<View> Views(const Context& ctx, const std::vector<Download>& rows, const identity::Principal& p);
  void Publish(const Download& d);
  void PublishGone(const Download& d);
  events::Audience AudienceOf(const Download& d);

  // Housekeeping (housekeeping.cc): the module's check (the working folder made and read,
  // the temporary files of unknown downloads removed, stalled drops paused), the expiry loop
  // (a pass a minute, the first a minute after the start: failed downloads after 10 minutes,
  // drops waiting for their bytes after 7 days), and the files of an account's downloads.
  Status Check(const Context& ctx);
  void RunExpiry(const Context& ctx);
  Result<int64_t> ForgetFailed(const Context& ctx);
  Status ForgetAccount(const Context& ctx, const id::ID& account);
  // Deletes the 500 latest downloads with their part files (the module's purge).
  Status PurgeDownloads(const Context& ctx);

  // The debrid account (administrators only but for the internal reads).
  Result<AccountView> DebridAccount(const Context& ctx, const identity::Principal& p);
  Result<AccountView> Connect(const Context& ctx, const identity::Principal& p, std::string_view login,
                              std::string_view password);
  Result<AccountView> SetRoutes(const Context& ctx, const identity::Principal& p, std::optional<bool> torrents,
                                std::optional<bool> hosters);
  Status Unlink(const Context& ctx, const identity::Principal& p);
  Status ForgetDebrid(const Context& ctx);
  // The account with its token opened (a token that does not open counts as none).
  Result<Account> AccountOf(const Context& ctx);
  // Records a failure a debrid call reported about the account.
  void AccountFailed(const Context& ctx, const Error& err);
  // The debrid module's binding attaches its provider (enabled or not) and detaches it; a
  // replaced binding's detach leaves its successor in place.
  void AttachDebrid(const void* owner, std::shared_ptr<const debrid::Provider> provider, bool enabled);
  void DetachDebrid(const void* owner);
  // The provider to use: the attached one, else one that answers "not installed".
  std::shared_ptr<const debrid::Provider> Debrid() const;
  bool IsDebridOn() const;

  // Route choice: the policy module's answer within its limit, else the server's rule.
  std::pair<std::string, std::string> Route(const Context& ctx, const RouteQuestion& q);
  void SetPolicy(const void* owner, PolicyCall call);
  void ClearPolicy(const void* owner);
  // Whether the link's host is a file host the debrid service unlocks.
  bool HosterOf(const Context& ctx, std::string_view link);
  std::set<std::string> HosterDomains(const Context& ctx);

  // The fetch job: its one handler entry (concurrency max_active, at least 1, for
  // 24 hours, local only), the handler, and the dispatch of one download by route and kind.
  std::vector<jobs::HandlerSpec> Handlers();
  Result<std::string> HandleFetch(const Context& ctx, const jobs::Lease& lease, const jobs::Progress& progress);
  Status Run(const Context& ctx, Download& d, const jobs::Progress& progress, bool last);
  // The server's own HTTP transfer of link into the download's part file, resuming what it
  // holds; the path of the finished part file.
  Result<std::string> Fetch(const Context& ctx, Download& d, std::string_view link, const jobs::Progress& progress);
  // Debrid: the link of a magnet cached by the service, and the job error of a debrid
  // failure (account failures also recorded on the account).
  Result<std::string> Cache(const Context& ctx, Download& d, std::string_view token, const jobs::Progress& progress);
  Error DebridErr(const Context& ctx, const Error& err);
  // The progress save: kErrStopped when the row was paused or deleted meanwhile.
  Status Save(const Context& ctx, Download& d);
  // Records the failure (message cut to 300 bytes) and answers its final job error.
  Error FailDownload(const Context& ctx, std::string code, std::string message, Download& d);
  // The French text a user sees for an error.
  std::string Public(const Error& err);
  // The guards: the owner's right, the free space to keep, the largest file and its refusal.
  Status CheckRight(const Context& ctx, const Download& d);
  Status CheckRoomIn(std::string_view dir, int64_t need);
  Result<int64_t> SizeLimit(const Context& ctx, const Download& d);
  Error TooLarge(const Context& ctx, const Download& d, int64_t limit);
  // Whether the finished file is media: its container tags (none without a prober).
  Result<std::map<std::string, std::string>> CheckMedia(const Context& ctx, const std::string& path);
  // Placement into the library and completion.
  Status ImportFile(const Context& ctx, Download& d, const std::string& path,
                    const std::map<std::string, std::string>& tags);
  Result<std::pair<std::string, library::Source>> Placed(const Context& ctx, Download& d, const std::string& path,
                                                         std::string_view name,
                                                         const std::map<std::string, std::string>& tags,
                                                         int64_t tracks, bool ask);
  Result<std::pair<std::string, library::Source>> Place(const Context& ctx, Download& d, const std::string& path,
                                                        std::string_view file, std::string_view name,
                                                        const std::map<std::string, std::string>& tags,
                                                        int64_t tracks, bool ask, bool song = false);
  Status Finish(const Context& ctx, Download& d, const std::string& rel, const library::Source& src);
  // Whether a name from the answer's address is better than the current one: only a media
  // name replacing one that is not.
  bool BetterName(std::string_view current, std::string_view candidate) const;

  // Drops: files announced by the caller, then sent in pieces that resume after a cut; a
  // complete drop is queued and its fetch job imports it (RunUpload).
  Result<std::pair<Download, std::vector<UploadState>>> Announce(const Context& ctx, const identity::Principal& p,
                                                                 const UploadRequest& r);
  Result<std::vector<UploadState>> UploadStates(const Context& ctx, const identity::Principal& p, const id::ID& id);
  Result<UploadState> UploadOffset(const Context& ctx, const identity::Principal& p, const id::ID& id,
                                   int64_t index);
  // The file's state after the call is given on failure too; a body that ends early is no
  // error. done: the drop is complete and queued.
  struct Appended {
    UploadState state;
    bool done = false;
    Error err;
  };
  Appended Append(const Context& ctx, const identity::Principal& p, const id::ID& id, int64_t index, int64_t offset,
                  http::BodyReader& body);
  // The fetch job's import of a complete drop (its source opened).
  Status RunUpload(const Context& ctx, Download& d, const jobs::Progress& progress);
  // Pauses the drops left receiving without a watch for the idle time (after a restart).
  void SweepUploads(const std::vector<Download>& rows);
  // Removes the drop's partial files ("<id>.<n>.up.part") from every staging folder.
  void DropUploads(const Context& ctx, const Download& d);
  // Stops the idle watches and joins the tasks they started (once, when the server stops).
  void Close();

  // Arrivals: whether a download may be shown while it arrives (more than 8 MiB, a media
  // name that is not music), and the transfer's question at each progress save: declared
  // once 8 MiB of a streamable file are on disk, then progress at most every 5 seconds.
  bool MayArrive(const Download& d) const;
  void ConsiderArrival(const Context& ctx, const Download& d, const std::string& part, ArrivalRun& run);

  // Archives: extraction switched on by the module "downloads.archives"; a finished ZIP or
  // RAR is unpacked entry by entry into the library (unpack), resuming after the entries an
  // earlier attempt imported; while one arrives its entries are already staged (early).
  void SetArchives(bool on);
  bool ArchivesOn() const;
  Status Unpack(const Context& ctx, Download& d, const std::string& path, const jobs::Progress& progress);
  Result<OpenedArchive> OpenZip(int fd, int64_t size);
  Result<OpenedArchive> OpenRar(const Context& ctx, int fd, int64_t size);
  std::string KeptName(const Archived& e) const;
  Result<std::string> ExtractOne(const Context& ctx, Download& d, const std::string& target,
                                 const jobs::Progress& progress, const Archived& e);
  // Writes a stream to a new file (mode 0640) within size (exact: exactly size bytes),
  // checking the room before and once a second; chunk(n, tick) after each piece. A failed
  // file is removed.
  Status Write(const Context& ctx, const ReadFunc& read, uint64_t size, bool exact, const std::string& target,
               const std::function<Status(int64_t n, bool tick)>& chunk, uint64_t* out);
  // The number of files an extraction running for a download brings out, when one runs.
  std::optional<int64_t> Extracting(const id::ID& id) const;
  // Sets (or, with none, clears) that number while an extraction runs.
  void SetExtracting(const id::ID& id, std::optional<int64_t> count);
  // Early extraction: the kind of archive a part file's first bytes announce ("zip", "rar",
  // or empty), its start, and its stop or hand-over by download.
  std::string EarlyKind(std::string_view first) const;
  std::shared_ptr<Early> StartEarly(const Context& ctx, const std::string& part, std::string_view kind,
                                    int64_t on_disk, int64_t total, const Download& d);
  // Started and recorded when the part file's first 8 bytes announce an archive; none else.
  std::shared_ptr<Early> TryEarly(const Context& ctx, const std::string& part, int64_t on_disk, int64_t total,
                                  const Download& d);
  void SetEarly(const id::ID& id, std::shared_ptr<Early> e);
  std::shared_ptr<Early> EarlyRunning(const id::ID& id) const;
  void StopEarly(const id::ID& id);
  std::shared_ptr<Early> EarlyOf(const id::ID& id);
  // The walks of a growing archive (the follower's) and the staging of one entry.
  Status EarlyZip(const Context& ctx, Early& e, int fd, int64_t archive_size, const Download& d);
  Status EarlyRar(const Context& ctx, Early& e, int fd, int64_t archive_size, const Download& d);
  // The RAR module: attached while on; it lists and reads RAR archives for the server and
  // asks their bytes back through "archive.source" (serve registers that handler).
  void AttachRar(const void* owner, std::shared_ptr<modules::external::Program> program, bool on);
  std::shared_ptr<modules::external::Program> RarProgram() const;
  // The refusal a failed call of the RAR module stands for.
  Error RarRefusal(const Error& err);
  // Serves an archive's bytes to the RAR module under ref (waiting for those of a growing
  // file); the function given back forgets it and tells the module, once.
  std::pair<std::string, std::function<void()>> ServeArchive(std::shared_ptr<modules::external::Program> prog, int fd,
                                                             int64_t size, std::shared_ptr<Growing> grow,
                                                             const std::string& ref);
  // The module's "archive.source": bytes of an archive being extracted, within its budget.
  Result<protocol::Reply> ServeSource(const Context& ctx, const nlohmann::json& params);
  // The reader of one RAR entry through the module (patient: no time limit of its own).
  ReadFunc RarEntry(std::shared_ptr<modules::external::Program> prog, const Context& ctx, archivewire::Archive ar,
                    int64_t index, bool patient);
  Status Stage(const Context& ctx, Early& e, const std::string& key, const std::string& name, uint64_t size,
               const Download& d, const std::string& arrived, uint32_t crc, const ReadFunc& read);
  Result<StagedFile> StageStream(const Context& ctx, const std::string& key, const std::string& name,
                                 const std::string& arrived, const Download& d, uint64_t limit, const ReadFunc& read);
  void Probe(const Context& ctx, Early& e, const std::string& key, StagedFile f);
  std::string StagedPath(const Context& ctx, const Download& d, const std::string& arrived, const std::string& key);

  // Module transfers. The BitTorrent module fetches magnets on the route "direct", the YouTube
  // Music module YouTube links; each binding attaches its program while it is on (a stale
  // binding's detach leaves its successor).
  void AttachTorrent(const void* owner, FetchProgram p, bool on);
  void AttachYTMusic(const void* owner, FetchProgram p, bool on);
  std::optional<FetchProgram> TorrentProgram() const;
  std::optional<FetchProgram> YTMusicProgram() const;
  Status RunTorrent(const Context& ctx, Download& d, const jobs::Progress& progress);
  Status RunYTMusic(const Context& ctx, Download& d, const jobs::Progress& progress);
  // The module transfer that holds a download, when its module is attached.
  std::optional<RemoteTransfer> RemoteOf(const Download& d) const;
  // Stops a download's module transfer (with its data when remove is set) under a limit of
  // its own; a failure is only logged.
  void DropRemote(const Download& d, bool remove, const RemoteTransfer& t);
  // Takes one announced file out of the module's folder without trusting the path: the walk
  // holds each folder it checked and never follows a link, and the file moved is checked
  // again. The path of the claimed file, "<id>.part.<index>" in the working folder.
  Result<std::string> Claim(const std::string& folder, std::string_view path, int64_t size, size_t index,
                            const id::ID& id);
  std::string Claimed(size_t index, const id::ID& id) const;
  // The viewer of an account for the YouTube Music module (none while no function is set).
  void SetYouTubeWho(YouTubeWho who);
  std::pair<std::string, bool> YouTubeWhoOf(const Context& ctx, const id::ID& account);
  // The place of a song the library already holds, for a file the YouTube Music module
  // fetched (passage.cc): by its "youtube" tag, else by title and artist (then album
  // artist) within 5 s of its length, else a file already at its own place; the path
  // relative to the source that holds it, and that source; none when it holds none.
  Result<std::optional<std::pair<std::string, library::Source>>> SameSong(
      const Context& ctx, const library::Source& src, std::string_view folder, std::string_view file_name,
      const std::map<std::string, std::string>& tags, const id::ID& library, const std::string& path);

  // The household's torrent client: client modules attach with their folder while on; the
  // route "client" submits the magnet, waits for the client and copies the media out.
  void AttachClient(const void* owner, std::string id, std::shared_ptr<const transfer::Provider> provider,
                    std::string folder, bool on);
  void DetachClient(const void* owner, const std::string& id);
  std::optional<AttachedClient> ClientOf(const std::string& id) const;
  // The client a new download uses (qBittorrent before Transmission), and the one holding a
  // download (the module id before the bar of its reference).
  std::optional<AttachedClient> Client() const;
  std::optional<AttachedClient> Holding(const Download& d) const;
  Status RunClient(const Context& ctx, Download& d, const jobs::Progress& progress);
  // The torrent-index search: one attached search module (the last one switched on).
  void AttachSearch(const void* owner, std::shared_ptr<const indexsearch::Provider> searcher, bool on);
  void DetachSearch(const void* owner);
  Result<indexsearch::Answer> Search(const Context& ctx, std::string_view query, const identity::Principal& p);

  std::string PartPath(const id::ID& id) const;
  Time Now() const { return now_(); }
  const Options& options() const { return o_; }

 private:
  explicit Service(Options o);
  Result<std::vector<Download>> All(const Context& ctx, const identity::Principal& p);
  Status ForAll(const Context& ctx, const identity::Principal& p, const id::ID& owner,
                const std::function<Status(const id::ID&)>& action);
  void ArrivalPaused(const Download& d);
  void ArrivalWithdrawn(const Download& d);
  Result<std::string> RunDebrid(const Context& ctx, Download& d, const jobs::Progress& progress);
  // Module transfers (remote.cc) and the torrent client (client.cc).
  Status RunRemote(const Context& ctx, Download& d, const jobs::Progress& progress, const RemoteTransfer& t,
                   const nlohmann::json& request);
  Status RemoteStopped(const Download& d, const Error& err, const RemoteTransfer& t);
  Status TakeRemote(const Context& ctx, Download& d, const std::vector<std::pair<std::string, int64_t>>& files,
                    const RemoteTransfer& t);
  Result<transfer::Status> WaitClient(const Context& ctx, Download& d, const AttachedClient& c,
                                      const jobs::Progress& progress);
  Status BringFiles(const Context& ctx, Download& d, const AttachedClient& c, const transfer::Status& st);
  Result<std::string> Outcome(const Context& ctx, Download& d, const Status& out, bool last);
  // The library a caller names (open to downloads unless an administrator), or the
  // caller's private space.
  Result<id::ID> Destination(const Context& ctx, const identity::Principal& p, bool private_space,
                             const id::ID& library);
  // Drops.
  Result<std::pair<Download, std::vector<UploadFile>>> Drop(const Context& ctx, const identity::Principal& p,
                                                            const id::ID& id);
  int64_t OffsetOf(const Context& ctx, const Download& d, const std::vector<UploadFile>& files, size_t i);
  std::string FindUpload(const Context& ctx, const Download& d, size_t i);
  Result<std::string> UploadDir(const Context& ctx, const Download& d);
  Status Receive(const Context& ctx, Download& d, const std::vector<UploadFile>& files, size_t i, int64_t from,
                 const std::string& part, http::BodyReader& body, int64_t& written);
  Status Complete(const Context& ctx, const id::ID& id);
  void WaitFor(const id::ID& id);
  void StopWaiting(const id::ID& id);
  void Idle(const id::ID& id, uint64_t gen);
  Duration IdleDelay() const;
  // Starts a task of the service; false once it is closing.
  bool Spawn(std::function<void(Service&)> f);

  Duration YTMusicLimit() const;
  Status YouTubeMusicAnswer(const Context& ctx, std::string_view method, Status decoded);
  // Passages.
  std::string PassageDir() const;
  void FetchPassage(const std::string& video);
  Status TakePassage(const Context& ctx, const std::string& video);
  void SetPassageProgress(const std::string& video, double progress);
  void SweepPassages();
  void LoadPlays();
  void SavePlays();
  int64_t LengthOf(const Context& ctx, const std::string& file);
  std::optional<library::Source> SourceOf(const Context& ctx, const id::ID& library, const id::ID& source);

  Options o_;
  logging::Logger log_;
  std::shared_ptr<outbound::Client> http_;
  std::function<Time()> now_;
  std::mutex private_mu_;
  std::unordered_map<id::ID, bool> private_libs_;  // remembered answers, never dropped
  // A row's read and its write are one step when a transfer saves its progress and when a
  // user pauses or deletes: otherwise a save that read the row before a pause wrote it back
  // as downloading, and the transfer went on.
  std::mutex rows_mu_;

  mutable std::shared_mutex mu_;
  PrivateSpace space_;
  int64_t max_file_ = 200 * kGiB;
  int64_t min_free_ = 10 * kGiB;
  bool enabled_ = false;
  int64_t max_rate_ = 0;
  int max_active_ = 3;
  std::shared_ptr<const debrid::Provider> provider_;
  const void* owner_ = nullptr;
  bool debrid_on_ = false;
  std::set<std::string> hosters_;
  Time hosters_at_{};
  uint64_t provider_gen_ = 0;
  PolicyCall policy_;
  const void* policy_owner_ = nullptr;
  std::function<std::shared_ptr<const metadata::MusicSource>()> albums_;
  YouTubeWho yt_who_;
  bool archives_ = false;
  const void* rar_owner_ = nullptr;
  std::shared_ptr<modules::external::Program> rar_;
  mutable std::mutex work_mu_;  // extracting_ and earlies_
  std::unordered_map<id::ID, int64_t> extracting_;
  std::unordered_map<id::ID, std::shared_ptr<Early>> earlies_;
  std::unordered_map<std::string, std::shared_ptr<struct RarSource>> sources_;
  const void* torrents_owner_ = nullptr;
  std::optional<FetchProgram> torrents_;
  const void* ytmusic_owner_ = nullptr;
  std::optional<FetchProgram> ytmusic_;
  std::map<std::string, AttachedClient> clients_;
  const void* search_owner_ = nullptr;
  std::shared_ptr<const indexsearch::Provider> searcher_;
  Limiter limiter_;

  // Drops: those with an Append running, and each drop's idle watch (its timer and the
  // generation that tells a stale firing from the current one). Firings run in tasks_.
  struct Watch {
    Timer timer;
    uint64_t gen = 0;
  };
  std::mutex ups_mu_;
  std::set<id::ID> busy_;
  std::unordered_map<id::ID, Watch> watches_;
  uint64_t watch_gen_ = 0;
  bool closed_ = false;
  std::unique_ptr<TaskGroup> tasks_ = std::make_unique<TaskGroup>();

  // Passages: their fetch jobs, last sweep and songs read (under passage_mu_, never held
  // across file, probe or module work); the listen counts of the keep rule as plays.json
  // holds them (under plays_mu_).
  struct PassageJob {
    double progress = 0;
    bool failed = false;
    std::string error;
  };
  // Ends the fetches still running when the service closes.
  struct Stopper {
    Context ctx;
    CancelFunc cancel;
    Stopper() { std::tie(ctx, cancel) = WithCancel(Context::Background()); }
  } passage_stop_;
  std::mutex passage_mu_;
  std::map<std::string, PassageJob> passage_jobs_;
  Time last_sweep_{};
  std::unordered_map<std::string, PassageSong> passage_songs_;
  struct Listens {
    int64_t n = 0;
    Time last{};
    bool kept = false;
  };
  std::mutex plays_mu_;
  bool plays_loaded_ = false;
  std::map<std::string, std::map<std::string, Listens>> plays_;  // video -> account ("acc_…")
};

// Whether the link points to a known file host.
bool HosterLink(std::string_view link);
// The name the last element of a link's path suggests (percent-decoded when it decodes).
std::string NameFromURL(std::string_view path);

// The built-in module "downloads" over the service.
class Module final : public modules::Module, public modules::Purger {
 public:
  explicit Module(std::shared_ptr<Service> s) : s_(std::move(s)) {}
  Status Check(const Context& ctx) override;
  void Configure(const Context& ctx, bool enabled, const modules::Values& settings) override;
  modules::Manifest Manifest() const override;
  std::string Unavailable() const override { return ""; }
  Status Purge(const Context& ctx) override;

 private:
  std::shared_ptr<Service> s_;
};

// The built-in module "downloads.archives" ("Archives"): ZIP extraction on or off.
class ArchivesModule final : public modules::Module {
 public:
  explicit ArchivesModule(std::shared_ptr<Service> s) : s_(std::move(s)) {}
  Status Check(const Context&) override { return Ok(); }
  void Configure(const Context& ctx, bool enabled, const modules::Values& settings) override;
  modules::Manifest Manifest() const override;
  std::string Unavailable() const override { return ""; }

 private:
  std::shared_ptr<Service> s_;
};

}  // namespace quillmere::downloads
