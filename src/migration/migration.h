// The watch-state import: a household that moves from a Jellyfin or Emby server keeps what
// it has watched. The source's items are read over its HTTP API (the Reader), matched to the
// local catalogue by file path, provider ids or file name, its users to local accounts, and
// their states written as progress, history and personal-list rows. Preview does everything
// but the writing and answers the same report. One run at a time; nothing outlives a run.
#pragma once

#include <compare>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "base/time.h"
#include "platform/id/id.h"
#include "platform/outbound/outbound.h"

namespace quillmere::migration {

// A refusal or a failure of the import {code, HTTP status, message}; no message carries the
// source's address or its key. Inside `namespace quillmere::migration`, write
// quillmere::Error for the error value.
class Error final : public CodedError {
 public:
  Error(std::string code, int status, std::string msg)
      : code_(std::move(code)), status_(status), msg_(std::move(msg)) {}
  std::string Message() const override { return msg_; }
  std::string_view TypeName() const override { return "migration.Error"; }
  std::string_view ErrorCode() const override { return code_; }
  int HTTPStatus() const override { return status_; }

 private:
  std::string code_;
  int status_;
  std::string msg_;
};
quillmere::Error NewError(std::string code, int status, std::string msg);

extern const quillmere::Error kErrRunning;      // migration_running 409 "a migration is already running"
extern const quillmere::Error kErrUnknownKind;  // bad_request 400 "unknown source kind"

// The source kinds a request may name ("plex" is known and refused).
inline constexpr std::string_view kJellyfin = "jellyfin";
inline constexpr std::string_view kEmby = "emby";
inline constexpr std::string_view kPlex = "plex";

// A folder as the source server sees it and the same folder here; is_auto for an entry the
// import found itself (JSON "auto", left out when false).
struct PathMap {
  std::string from;
  std::string to;
  bool is_auto = false;
  nlohmann::ordered_json ToJSON() const;
};

// What the administrator asks for. The key is used only in the requests to the source.
struct Request {
  std::string kind;  // "jellyfin", "emby" or "plex"
  std::string url;
  std::string api_key;
  std::vector<PathMap> path_map;
  // Source user id → public account id ("acc_…"); an empty value leaves that user out.
  std::map<std::string, std::string> users;
};

// --- What a source gives (the Reader) ----------------------------------------------------

struct ServerInfo {
  std::string kind;
  std::string id;
  std::string name;
  std::string version;
  nlohmann::ordered_json ToJSON() const;
};

struct User {
  std::string id;
  std::string name;
  bool admin = false;
  bool disabled = false;
};

struct Library {
  std::string name;
  std::string kind;  // "movies", "series", "music" or "other"
  std::vector<std::string> paths;
};

enum class ItemKind { kMovie, kSeries, kEpisode };
std::string_view Name(ItemKind k);  // "movie", "series", "episode"

struct Item {
  std::string id;
  ItemKind kind = ItemKind::kMovie;
  std::string title;
  int64_t year = 0;   // 0 when none
  std::string path;   // the file's, or the folder of a series
  int64_t size = 0;   // bytes; 0 when the source gives none
  std::map<std::string, std::string> providers;  // "imdb", "tmdb", "tvdb" → id there
  std::string series_id;                         // episodes
  std::optional<int64_t> season;
  std::optional<int64_t> number;
  int64_t duration_ms = 0;
};

// One user's state of one item (at most one per user and item).
struct State {
  std::string user_id;
  std::string item_id;
  bool played = false;
  int64_t position_ms = 0;
  bool favorite = false;
  Time last_played{};  // the zero time when the source gives none
};

struct Snapshot {
  ServerInfo server;
  std::vector<User> users;
  std::vector<Library> libraries;
  std::vector<Item> items;
  std::vector<State> states;
};

class Reader {
 public:
  virtual ~Reader() = default;
  virtual Result<Snapshot> Read(const Context& ctx) = 0;
};

// The reader of a Jellyfin or an Emby server (kind "jellyfin" or "emby"): checks the address
// (http or https, a host, no user, query or fragment) and the key (not blank), each failure a
// bad_request, before any request is made.
Result<std::unique_ptr<Reader>> NewJellyfin(std::string_view kind, std::string_view address, std::string_view key,
                                            outbound::Client client);

// The client a source is read with: any host, http allowed, the home-network policy of
// connecting (the metadata address and the server's own ports stay refused), 120 s for each
// whole exchange, bodies up to 64 MiB, and no redirect followed, so that the key never
// travels to a host the administrator did not type.
outbound::Client SourceClient();

// --- What the local catalogue offers (the Store) ------------------------------------------

struct Root {
  id::ID source_id;
  std::string path;
};

struct File {
  id::ID source_id;
  std::string rel_path;
  int64_t size = 0;
  id::ID item;  // the film or the episode
  id::ID root;  // the film itself, or the episode's series
};

struct ExternalID {
  std::string provider;
  std::string value;
  std::string kind;  // "movie" or "series"
  id::ID item;
};

struct EpisodeKey {
  id::ID series;
  int64_t season = 0;
  int64_t episode = 0;
  friend auto operator<=>(const EpisodeKey&, const EpisodeKey&) = default;
};

struct Index {
  std::vector<Root> root_list;
  std::vector<File> files;
  std::vector<ExternalID> ids;
  std::map<EpisodeKey, id::ID> episodes;
  const std::vector<Root>& Roots() const { return root_list; }
};

struct Account {
  id::ID id;
  std::string name;  // display name
  std::string email;
};

enum class WriteKind { kProgress, kHistory, kList };

// One row to write for an account.
struct Write {
  WriteKind kind = WriteKind::kProgress;
  id::ID item;
  int64_t position_ms = 0;
  int64_t duration_ms = 0;
  bool completed = false;
  Time at{};  // the zero time when unknown
  friend bool operator==(const Write&, const Write&) = default;
};

// What store calls did: rows inserted or changed per table, and writes that changed nothing.
struct Written {
  int64_t progress = 0;
  int64_t history = 0;
  int64_t list = 0;
  int64_t kept = 0;
  void Add(const Written& o);
  nlohmann::ordered_json ToJSON() const;
  friend bool operator==(const Written&, const Written&) = default;
};

class Store {
 public:
  virtual ~Store() = default;
  virtual Result<migration::Index> Index(const Context& ctx) = 0;
  // The active accounts, by display name.
  virtual Result<std::vector<Account>> Accounts(const Context& ctx) = 0;
  // Every write of one account in one transaction, in order: all or nothing.
  virtual Result<Written> Apply(const Context& ctx, const id::ID& account, const std::vector<Write>& writes) = 0;
};

// --- The report ------------------------------------------------------------------------

struct Count {
  int64_t total = 0;
  int64_t matched = 0;
  int64_t not_taken = 0;  // left out of the JSON when 0
  nlohmann::ordered_json ToJSON() const;
};

struct UserReport {
  std::string id;
  std::string name;
  bool admin = false;
  bool disabled = false;
  std::string account_id;    // public id; left out when empty
  std::string account_name;  // left out when empty
  bool is_auto = false;      // chosen by name or e-mail (JSON "auto", left out when false)
  Count played;
  Count in_progress;
  Count favorites;
  std::optional<Written> written;  // present when the user's writes were applied
  nlohmann::ordered_json ToJSON() const;
};

struct ItemCounts {
  int64_t total = 0;
  int64_t by_path = 0;
  int64_t by_ids = 0;
  int64_t by_name = 0;
  int64_t unmatched = 0;
  nlohmann::ordered_json ToJSON() const;
};

struct Unmatched {
  ItemKind kind = ItemKind::kMovie;
  std::string title;
  int64_t year = 0;
  std::string series;  // an episode's series title at the source
  std::optional<int64_t> season;
  std::optional<int64_t> number;
  std::string path;
  std::string tried;  // the path after the path map
  nlohmann::ordered_json ToJSON() const;
};

struct FolderReport {
  std::string path;
  std::string mapped_to;
  bool found = false;
};

struct LibraryReport {
  std::string name;
  std::string kind;
  std::vector<FolderReport> folders;
  nlohmann::ordered_json ToJSON() const;
};

inline constexpr size_t kMaxUnmatched = 500;

struct Report {
  bool dry_run = false;
  ServerInfo source;
  std::vector<PathMap> path_map;
  std::vector<LibraryReport> libraries;
  std::vector<UserReport> users;  // null in the JSON when the source has none
  ItemCounts items;
  std::vector<Unmatched> unmatched;  // the first kMaxUnmatched; null in the JSON when none
  int64_t unmatched_total = 0;
  Written written;
  nlohmann::ordered_json ToJSON() const;
};

// --- The service -----------------------------------------------------------------------

using Opener = std::function<Result<std::unique_ptr<Reader>>(const Request&)>;

struct Options {
  // The factory of readers; the service's own (Jellyfin and Emby readers) when empty.
  Opener open;
  // The client the default factory's readers use; SourceClient() when absent.
  std::optional<outbound::Client> http_client;
};

class Service {
 public:
  Service(std::shared_ptr<Store> store, Options o);

  // Both fill `out` with the report and return the error that ended the run, if any; a run
  // refused or failed before matching leaves an empty report, a store failure the report of
  // the users before it.
  Status Preview(const Context& ctx, const Request& req, Report& out);
  Status Import(const Context& ctx, const Request& req, Report& out);

  // The default factory: a Jellyfin or Emby reader; "plex" is not supported yet; any other
  // kind, letter case included, is unknown.
  Result<std::unique_ptr<Reader>> Open(const Request& req) const;

 private:
  Status Run(const Context& ctx, const Request& req, bool dry, Report& out);

  std::shared_ptr<Store> store_;
  Options o_;
  std::mutex mu_;  // held by the one run in progress
};

std::shared_ptr<Service> NewService(std::shared_ptr<Store> store, Options o);

}  // namespace quillmere::migration
