// Libraries and their source folders: the records, the coded errors, what the service needs
// of the database (Store), and the library service, which decides who sees and administers
// libraries, checks proposed folders, probes sources, asks for scans and announces changes.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <chrono>
#include <condition_variable>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "base/time.h"
#include "base/timer.h"
#include "identity/identity.h"
#include "platform/id/id.h"
#include "platform/logging/logger.h"
#include "storage/probe.h"

namespace quillmere::events {
class Bus;
}

namespace quillmere::library {

// Public id prefixes.
inline constexpr std::string_view kLibraryPrefix = "lib";
inline constexpr std::string_view kSourcePrefix = "src";

// The kind of a library: "movies", "series", "music", "personal", or "private" for an
// account's private library (never created by an administrator).
using Kind = std::string;
inline constexpr std::string_view kKindMovies = "movies";
inline constexpr std::string_view kKindSeries = "series";
inline constexpr std::string_view kKindMusic = "music";
inline constexpr std::string_view kKindPersonal = "personal";
inline constexpr std::string_view kKindPrivate = "private";
// One of the four kinds an administrator may create (compared exactly).
bool ValidKind(std::string_view kind);

// One folder of a library.
struct Source {
  id::ID id;
  id::ID library_id;
  std::string root;  // absolute and cleaned, links not resolved
  storage::State state;
  Time state_since{};
  std::string state_detail;  // the probe's error, at most 300 bytes and "…"; empty when none
  std::string filesystem;    // DescribeFS of the probe
  std::optional<Time> last_seen_online;
  std::optional<Time> last_full_scan;
};

struct Library {
  id::ID id;
  std::string name;
  Kind kind;
  std::vector<Source> sources;  // by root path; empty where the caller may not see folders
  bool accepts_downloads = false;
  bool previews_enabled = false;
  Time created_at{};
};

// Present files of a library and the end of its last completed scan.
struct Stats {
  int64_t files = 0;
  int64_t bytes = 0;
  std::optional<Time> last_scan;
};

// Top-level works with a file neither missing nor deleted, within an age limit, and those
// of them waiting for a review.
struct Counts {
  int64_t items = 0;
  int64_t pending_matches = 0;
};

// The coded error of the package: code, HTTP status, message.
class Error final : public CodedError {
 public:
  Error(std::string code, int status, std::string msg) : code_(std::move(code)), status_(status), msg_(std::move(msg)) {}
  std::string Message() const override { return msg_; }
  std::string_view TypeName() const override { return "library.Error"; }
  std::string_view ErrorCode() const override { return code_; }
  int HTTPStatus() const override { return status_; }

 private:
  std::string code_;
  int status_;
  std::string msg_;
};

// Whether err carries a library error of that code: every "not_found" of the package
// matches every other, whatever the message.
bool IsCode(const quillmere::Error& err, std::string_view code);

// The fixed errors.
extern const quillmere::Error kErrNotFound;              // not_found 404 "library not found"
extern const quillmere::Error kErrForbidden;             // forbidden 403 "not allowed"
extern const quillmere::Error kErrConfirmationRequired;  // confirmation_required 428
extern const quillmere::Error kErrNameTaken;             // conflict 409 "a library already has this name"
extern const quillmere::Error kErrLastSource;            // conflict 409 "a library needs at least one source; ..."
extern const quillmere::Error kErrFolderPermission;      // permission_denied 403 (folder browser)
extern const quillmere::Error kErrNoSuchFolder;          // not_found 404 "no such folder"
extern const quillmere::Error kErrAbsolutePath;          // validation_failed 422 "an absolute path is required"
extern const quillmere::Error kErrNotBrowsable;          // forbidden 403 "this folder is not browsable: ..."
// conflict 409 "this folder is already a source", made per call by the store.
quillmere::Error SourceTaken();
// validation_failed 422, "<field>: <message>".
quillmere::Error Invalid(std::string_view field, std::string_view message);

// The name rule: 1 to 80 characters (code points), no control character. The caller trims.
Status CheckName(std::string_view name);
// "local (ssd)", "network (nfs)", "uncertain (fuse)", "local": the file system of a probe.
std::string DescribeFS(const storage::Check& check);
// "network", "ssd", "hdd", "usb" or "unknown" for a DescribeFS text.
std::string DiskOf(std::string_view filesystem);
// A probe error's text as stored: its first 300 bytes (never cutting a character) and "…"
// when longer.
std::string TrimDetail(std::string_view text);

// The JSON views of the API and of the libraries.updated event.
nlohmann::ordered_json PublicView(int64_t items, const Library& l);
nlohmann::ordered_json AdminView(const Stats& stats, const Counts& counts, const Library& l);
nlohmann::ordered_json SourceView(const Source& s);

// What the service needs of the database. Every store error passes through the service
// unchanged.
class Store {
 public:
  virtual ~Store() = default;
  // Every source of every library but those received from linked servers, by library, then
  // root path.
  virtual Result<std::vector<Source>> AllSources(const Context& ctx) = 0;
  // Runs fn with a store bound to one write transaction (the caller's when already bound).
  virtual Status Atomic(const Context& ctx, const std::function<Status(Store&)>& fn) = 0;
  // How many of the ids name shared libraries; 0 for an empty list.
  virtual Result<int64_t> CountLibraries(const Context& ctx, const std::vector<id::ID>& ids) = 0;
  // A shared library (sources not written); kErrNameTaken when its name is taken.
  virtual Status CreateLibrary(const Context& ctx, const Library& l) = 0;
  virtual Status CreatePrivateLibrary(const Context& ctx, const Library& l, const id::ID& owner) = 0;
  // SourceTaken() when its root is already a source.
  virtual Status CreateSource(const Context& ctx, const Source& s, Time created) = 0;
  // The library with everything that hangs on it, search rows included; false when none.
  virtual Result<bool> DeleteLibrary(const Context& ctx, const id::ID& library) = 0;
  // False when the source is not one of that library's.
  virtual Result<bool> DeleteSource(const Context& ctx, const id::ID& library, const id::ID& source) = 0;
  // The libraries received from linked servers that the account may see.
  virtual Result<std::vector<id::ID>> FederatedVisible(const Context& ctx, const id::ID& account) = 0;
  virtual Result<std::unordered_map<id::ID, Stats>> FileStats(const Context& ctx) = 0;
  // A shared library with its sources; kErrNotFound for a private or received one.
  virtual Result<Library> GetLibrary(const Context& ctx, const id::ID& library) = 0;
  virtual Result<std::unordered_map<id::ID, Counts>> ItemCounts(const Context& ctx, int64_t age_limit) = 0;
  // Any library, private and received ones too, with its sources.
  virtual Result<Library> LibraryForJobs(const Context& ctx, const id::ID& library) = 0;
  // Shared libraries not received from linked servers, by lower-cased name, then id.
  virtual Result<std::vector<Library>> ListLibraries(const Context& ctx) = 0;
  // The owner of a private library, none for any other; kErrNotFound when no such library.
  virtual Result<std::optional<id::ID>> OwnerOf(const Context& ctx, const id::ID& library) = 0;
  virtual Result<Library> PrivateLibrary(const Context& ctx, const id::ID& account) = 0;
  virtual Result<bool> RenameLibrary(const Context& ctx, const id::ID& library, std::string_view name, Time at) = 0;
  virtual Result<bool> SetAcceptsDownloads(const Context& ctx, const id::ID& library, bool on, Time at) = 0;
  virtual Result<bool> SetPreviewsEnabled(const Context& ctx, const id::ID& library, bool on, Time at) = 0;
  // Whether a file of the source is present or settling.
  virtual Result<bool> SourceHasFiles(const Context& ctx, const id::ID& source) = 0;
  // Writes the state fields; an absent last_seen_online keeps the stored one.
  virtual Status UpdateSourceState(const Context& ctx, const Source& s) = 0;
};

// Asks for a scan of one source; answers the public id of the job ("job_...").
using ScanRequest = std::function<Result<std::string>(const Context& ctx, const Source& s, bool full, bool force)>;
// Asks for the seek-preview sheets of one source.
using PreviewsRequest = std::function<Status(const Context& ctx, const Source& s)>;
// Starts f after d on a timer (AfterFunc by default; tests run them by hand).
using AfterFuncFn = std::function<Timer(Duration d, std::function<void()> f)>;

struct Options {
  std::string data_dir;     // never a source, never browsable inside
  std::string private_dir;  // the private spaces' folder: no shared source overlaps it
  std::shared_ptr<events::Bus> bus;  // none: no event, catalogue changes dropped
  logging::Logger log;
  std::function<Time()> now;                                 // default: the system clock
  std::function<storage::Check(std::string_view)> probe;     // default: storage::Probe
  ScanRequest scan;                                          // none: no scan is asked for
  std::function<bool(std::string_view name)> is_media;       // none: no media counts
  Duration change_every{0};                                  // 0 or less: 5 s
  PreviewsRequest previews;                                  // none: nothing asked
  AfterFuncFn after;                                         // default: AfterFunc
};

// One folder of the folder browser.
struct BrowseEntry {
  std::string name;  // for a starting place, its whole path
  std::string path;
  bool refused = false;  // it cannot become a source
  std::string reason, reason_code;
  bool browsable = false;  // its subfolders may be listed
  std::optional<int64_t> media_hint;  // media files directly inside, when counted
  bool hint_capped = false;           // the count stopped early
  nlohmann::ordered_json ToJSON() const;
};

// One step of the folder browser: the subfolders of a folder, or the starting places.
struct Listing {
  std::string path;  // empty for the starting places
  std::optional<std::string> parent;
  std::optional<BrowseEntry> current;
  std::vector<BrowseEntry> entries;
  bool truncated = false;  // more than 2000 subfolders
  nlohmann::ordered_json ToJSON() const;
};

// A proposed folder as checked: the normalized path (as given when refused before that),
// the probe (zero, with an empty state, when not probed), and the problem, if any.
struct PathCheck {
  std::string path;
  storage::Check check;
  std::string problem;
  std::string problem_code;
};

class Service {
 public:
  Service(std::shared_ptr<Store> store, Options opts);
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // The service's clock: UTC, truncated to the millisecond.
  Time Clock() const;

  // Who sees what.
  bool Visible(const identity::Principal& p, const id::ID& library) const;
  Result<std::vector<Library>> List(const Context& ctx, const identity::Principal& p);
  Result<Library> Get(const Context& ctx, const identity::Principal& p, const id::ID& library);
  // Whether every id names a shared library (an empty list: true; a repeated id: false).
  Result<bool> Exist(const Context& ctx, const std::vector<id::ID>& ids);
  // Every library whose catalogue the principal may browse: the visible shared libraries in
  // List's order, the account's private library (with or without a folder), then, unless a
  // linked server calls (p.peer), the libraries linked servers share with the account.
  Result<std::vector<id::ID>> VisibleIDs(const Context& ctx, const identity::Principal& p);
  // The account's private library with its first source; found is false, without error,
  // when the account has none or it has no source.
  struct Private {
    Library library;
    Source source;
    bool found = false;
  };
  Result<Private> PrivateOf(const Context& ctx, const id::ID& account);

  // Administration.
  Result<PathCheck> TestPath(const Context& ctx, const identity::Principal& p, std::string_view path);
  Result<Library> Create(const Context& ctx, const identity::Principal& p, std::string_view name,
                         std::string_view kind, const std::vector<std::string>& paths);
  Result<Library> Rename(const Context& ctx, const identity::Principal& p, const id::ID& library,
                         std::string_view name);
  Result<Library> SetAcceptsDownloads(const Context& ctx, const identity::Principal& p, const id::ID& library,
                                      bool on);
  Result<Library> SetPreviewsEnabled(const Context& ctx, const identity::Principal& p, const id::ID& library,
                                     bool on);
  Status Delete(const Context& ctx, const identity::Principal& p, const id::ID& library,
                std::string_view confirmation);
  Result<Source> AddSource(const Context& ctx, const identity::Principal& p, const id::ID& library,
                           std::string_view path);
  Status RemoveSource(const Context& ctx, const identity::Principal& p, const id::ID& library,
                      const id::ID& source, std::string_view confirmation);

  // The folder browser: the starting places for an empty path, else the subfolders of an
  // absolute path, each with whether it may be opened, become a source, and a quick count of
  // its media files (2 s of counting in all per request).
  Result<Listing> Browse(const Context& ctx, const identity::Principal& p, std::string_view path);

  // Private libraries: one per account, one source (its folder in the private spaces).
  // The account's private library, made with its source over folder the first time (the
  // folder exists already); later calls return it and ignore folder.
  Result<std::pair<Library, Source>> EnsurePrivate(const Context& ctx, const id::ID& account,
                                                   const std::string& folder);
  // An incremental scan of a private source, after a file was put there; failures are logged.
  void ScanPrivate(const Context& ctx, const Source& s);
  // Deletes the account's private library (files stay); nothing when it has none.
  Status DeletePrivate(const Context& ctx, const id::ID& account);

  // Scans, probing and change events.
  // One scan job per source of the library, in order; the ids of those enqueued.
  Result<std::vector<std::string>> RequestScan(const Context& ctx, const identity::Principal& p,
                                               const id::ID& library, bool full, bool force);
  // Probes every source and stores what changed; the number of sources whose state changed.
  Result<int> ProbeSources(const Context& ctx);
  // Announces that a library's catalogue changed: at most one event per library and
  // interval, the first at once, the rest merged into one at the end of the interval.
  // Never blocks on the store or the bus.
  void CatalogChanged(const id::ID& library);
  // Cancels the delayed catalogue events and waits for those being sent; later changes are
  // dropped. Called before the database closes.
  void Close();

  // Reads for jobs and other services (no rights check).
  Result<Source> GetSource(const Context& ctx, const id::ID& source);
  Result<std::vector<Source>> Sources(const Context& ctx);
  Result<std::vector<Library>> All(const Context& ctx);
  Result<std::pair<Library, Source>> LibraryOf(const Context& ctx, const id::ID& source);
  Result<std::unordered_map<id::ID, Stats>> GetStats(const Context& ctx);
  Result<std::unordered_map<id::ID, Counts>> ItemCounts(const Context& ctx, int64_t age_limit);
  Result<std::optional<id::ID>> OwnerOf(const Context& ctx, const id::ID& library);
  bool IsPrivateSource(const Context& ctx, const Source& s);

 private:
  // A private library of another account is not found.
  Status ClosedTo(const Context& ctx, const identity::Principal& p, const id::ID& library);
  // ClosedTo, then the shared library itself: private and received libraries are not found.
  Result<Library> OpenShared(const Context& ctx, const identity::Principal& p, const id::ID& library);
  BrowseEntry Entry(std::string name, std::string path, const std::vector<Source>& sources,
                    std::optional<std::chrono::steady_clock::time_point> deadline) const;
  Result<PathCheck> CheckRoot(const Context& ctx, std::string_view path, const std::vector<std::string>& accepted);
  Source SourceFromCheck(Time at, const id::ID& library, const PathCheck& check) const;
  std::string RequestOneScan(const Context& ctx, bool full, bool force, const Source& s);
  void Publish(const Context& ctx, const Library& l);
  void PublishCatalog(const id::ID& library);
  // Reads the library back after a change and announces it.
  Result<Library> Reread(const Context& ctx, const id::ID& library);

  // The state shared with the timers of catalogue events, alive as long as one of them.
  struct Throttle {
    std::mutex mu;
    std::condition_variable idle;
    bool closed = false;
    int running = 0;
    std::unordered_map<id::ID, Time> last;
    std::unordered_map<id::ID, Timer> pending;
  };
  // Runs the send of a library's event unless closed, counted as running meanwhile.
  static void Send(const std::shared_ptr<Throttle>& t, Service* svc, const id::ID& library, bool delayed);

  std::shared_ptr<Store> store_;
  Options opts_;
  logging::Logger log_;
  std::shared_ptr<Throttle> throttle_ = std::make_shared<Throttle>();
};

}  // namespace quillmere::library
