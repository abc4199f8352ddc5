// The records the federation keeps, and the Store through which the federation reaches its
// eight tables (federation/sqlstore implements it). Every time is whole milliseconds.
#pragma once

#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <span>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "base/time.h"
#include "catalog/service.h"
#include "catalog/twins.h"
#include "federation/catalog.h"
#include "federation/errors.h"
#include "federation/sign.h"
#include "platform/id/id.h"

namespace quillmere::federation {

// Public id prefixes of the federation's records.
inline constexpr std::string_view kLinkPrefix = "lnk";
inline constexpr std::string_view kInvitePrefix = "lin";
inline constexpr std::string_view kCopyPrefix = "cpy";

// Link states.
inline constexpr std::string_view kStateActive = "active";
inline constexpr std::string_view kStateSuspended = "suspended";        // kept, refused to the peer
inline constexpr std::string_view kStateRevokedByPeer = "revoked_by_peer";  // can only be removed here

// Grant scopes.
inline constexpr std::string_view kScopeLibrary = "library";
inline constexpr std::string_view kScopeItem = "item";

// A link to another server, owned by one local account. The server is its pinned key;
// peer_link_id is the id the other server names in each of its requests.
struct Link {
  id::ID id;
  id::ID account_id;
  PublicKey peer_key{};
  id::ID peer_link_id;
  std::string peer_name;     // 1 to 80 characters
  std::string peer_account;  // the owning account over there, at most 64 characters
  std::vector<std::string> addresses;  // normal form of CleanAddress
  std::string label;         // the owner's own name for the link, at most 80 characters
  std::string state = std::string(kStateActive);
  int max_streams = 2;       // 0 to 20
  int max_mbps = 0;          // 0 to 1000, 0 = no cap
  bool transcode = true;
  std::optional<Time> synced_at;
  std::string sync_error;
  std::optional<Time> last_seen;
  Time created_at{};
};

// An invitation; its secret is never stored, only the secret's SHA-256.
struct Invite {
  id::ID id;
  id::ID account_id;  // the inviting account
  std::string label;  // at most 80 characters
  Time expires_at{};
  std::optional<Time> used_at;
  std::optional<id::ID> link_id;  // the link it made; kept when that link goes
  Time created_at{};
};

// One share on a link: a library, or a work (a film or a series) whose grant wins over its
// library's.
struct Grant {
  std::string scope;  // kScopeLibrary or kScopeItem
  id::ID target;
  Level level;

  friend bool operator==(const Grant&, const Grant&) = default;
};

// Where a catalogue item sits.
struct Place {
  id::ID item_id;
  id::ID root_id;  // the film or series it belongs to (itself for a root)
  id::ID library_id;
  std::string kind;             // the item's own kind
  std::optional<int> age_min;   // the root's minimum age
  bool federated = false;       // its library was received on a link
};

// A library received on a link.
struct ReceivedLibrary {
  id::ID library_id;
  std::string name;
  std::string kind;
  Level level;    // the library's, raised to the best level of its titles
  int64_t items = 0;  // titles without parent
};


// The link and remote id behind a local row a link brought.
struct Remote {
  id::ID link_id;
  id::ID remote_id;
  std::string level;  // a title's level over there; empty for files and pictures
};

struct FileState {
  id::ID item_id;
  int64_t size = 0;
  int64_t mtime = 0;  // Unix milliseconds
};

// A local file to send to a linked server.
struct SourceFile {
  std::string root;
  std::string rel_path;
  int64_t size = 0;
  int64_t mtime = 0;
  std::string sha256;
  std::string dest;
};

// Copy states.
inline constexpr std::string_view kCopyQueued = "queued";
inline constexpr std::string_view kCopyRunning = "running";
inline constexpr std::string_view kCopyDone = "done";
inline constexpr std::string_view kCopyFailed = "failed";
inline constexpr std::string_view kCopyRefused = "refused";

// A title of a linked server copied into a local library.
struct Copy {
  id::ID id;
  id::ID link_id;
  id::ID account_id;   // who asked
  id::ID remote_item;  // the title's id on the holding server
  std::string title;   // at most 200 characters
  id::ID library_id;
  std::string state;
  int64_t bytes_done = 0;
  int64_t bytes_total = 0;
  std::string error;   // a federation code, or a message of at most 200 characters
  Time created_at{};
  Time updated_at{};
};

// One file of a copy manifest: its path inside the copy's folder (forward slashes).
struct CopyFile {
  std::string path;
  int64_t size = 0;
  int64_t mtime = 0;   // Unix milliseconds, 0 when unknown
  std::string sha256;  // lowercase hex, empty when the holding server has no sound checksum
};

// What the holding server sends for a copy: the work's title, year and kind, the label of a
// season or an episode, and the files in order.
struct CopyManifest {
  std::string title;
  std::string label;
  std::optional<int64_t> year;
  std::string kind;
  std::vector<CopyFile> files;
};

// What carrying watch progress to a copy did: the resume points written, and whether the
// copy was found indexed (or there was nothing to carry).
struct Carried {
  int64_t moved = 0;
  bool found = false;
};

// What one sync met in the pages imported so far: the local items and files that stay.
struct ImportState {
  std::unordered_set<id::ID> items;
  std::unordered_set<id::ID> files;
};

// The federation's tables. Absent rows looked up by id are kErrNotFound; every other
// failure is the database's error as it came.
class Store {
 public:
  virtual ~Store() = default;

  // Accounts other than administrators that may make links.
  virtual Result<bool> Allowed(const Context& ctx, const id::ID& account) = 0;
  // Allowing an allowed account keeps its first date; forbidding removes the row.
  virtual Status SetAllowed(const Context& ctx, const id::ID& account, bool allowed, Time now) = 0;
  // Oldest permission first.
  virtual Result<std::vector<id::ID>> AllowedAccounts(const Context& ctx) = 0;

  // digest: the SHA-256 of the invitation's secret (32 bytes).
  virtual Status CreateInvite(const Context& ctx, const Invite& invite, std::span<const uint8_t> digest) = 0;
  // Newest first, at most 200; every account's when none is given.
  virtual Result<std::vector<Invite>> Invites(const Context& ctx, const std::optional<id::ID>& account) = 0;
  // Whether one row went; with an account, only that account's invitation.
  virtual Result<bool> DeleteInvite(const Context& ctx, const id::ID& invite,
                                    const std::optional<id::ID>& account) = 0;
  // In one transaction: the invitation must match the digest, be unused and expire after
  // now (else kErrInviteUnusable); the link is created for the invitation's account and
  // the invitation marked used. Returns the invitation as it was read.
  virtual Result<Invite> UseInvite(const Context& ctx, const id::ID& invite, std::span<const uint8_t> digest,
                                   federation::Link link, Time now) = 0;

  // kErrAlreadyLinked for a (peer key, peer link id) or id already stored.
  virtual Status CreateLink(const Context& ctx, const federation::Link& link) = 0;
  virtual Result<federation::Link> Link(const Context& ctx, const id::ID& id) = 0;
  // Oldest first; every link when no account is given.
  virtual Result<std::vector<federation::Link>> Links(const Context& ctx, const std::optional<id::ID>& account) = 0;
  // Label, state, limits, transcode and addresses; the rest never changes here.
  virtual Status UpdateLink(const Context& ctx, const federation::Link& link, Time now) = 0;
  virtual Status Seen(const Context& ctx, const id::ID& link, Time at) = 0;
  virtual Status SetPeerName(const Context& ctx, const id::ID& link, std::string_view name) = 0;
  virtual Status SetSync(const Context& ctx, const id::ID& link, Time at, std::string_view error) = 0;
  // Removes the link with its received libraries (works, files, search rows); grants,
  // viewers, id rows and copies follow the link row.
  virtual Status DeleteLink(const Context& ctx, const id::ID& link) = 0;

  // Ordered by scope, then target.
  virtual Result<std::vector<Grant>> Grants(const Context& ctx, const id::ID& link) = 0;
  virtual Status PutGrants(const Context& ctx, const id::ID& link, const std::vector<Grant>& grants, Time now) = 0;
  virtual Result<std::vector<id::ID>> Viewers(const Context& ctx, const id::ID& link) = 0;
  virtual Status SetViewers(const Context& ctx, const id::ID& link, const std::vector<id::ID>& accounts) = 0;

  virtual Result<federation::Place> Place(const Context& ctx, const id::ID& item) = 0;

  // Lookups across the catalogue; one query each, nothing kept.
  // The libraries received on a link, by name, their level raised to their best title's.
  virtual Result<std::vector<ReceivedLibrary>> ReceivedLibraries(const Context& ctx, const id::ID& link) = 0;
  // Where each received library comes from: the link's label, else the peer's account
  // name, else its server name; the server name apart.
  virtual Result<std::unordered_map<id::ID, catalog::Origin>> Origins(const Context& ctx) = 0;
  // The works of the libraries with their match keys, level and episodes on disk.
  virtual Result<std::vector<catalog::Twin>> Twins(const Context& ctx, const std::vector<id::ID>& libraries) = 0;
  // Which link brought a local row (kind "item", "file" or "artwork"); kErrNotFound for a
  // row made here.
  virtual Result<Remote> RemoteOf(const Context& ctx, std::string_view kind, const id::ID& local) = 0;
  virtual Result<id::ID> LocalOf(const Context& ctx, const id::ID& link, std::string_view kind,
                                 const id::ID& remote) = 0;
  // The item a present file belongs to, with the file's size and modification time.
  virtual Result<FileState> FileStateOf(const Context& ctx, const id::ID& file) = 0;
  // The level a linked server shares a received file's title at; "none" with kErrNotFound
  // for any other file.
  virtual Result<Level> LevelOfFile(const Context& ctx, const id::ID& file) = 0;
  // Where a present file of this server's own online libraries lies.
  virtual Result<SourceFile> FileSource(const Context& ctx, const id::ID& file) = 0;

  // The catalogue shared on a link: the titles of the libraries (those the owner sees)
  // that the grants share, within the age limit (99: none). Titles by id, each followed by
  // its seasons and episodes; version, pages and name are the caller's.
  virtual Result<Catalog> Export(const Context& ctx, const std::vector<id::ID>& libraries,
                                 const std::vector<Grant>& grants, int64_t age_limit) = 0;
  // A text that changes whenever the export of the same inputs may have changed.
  virtual Result<std::string> Fingerprint(const Context& ctx, const std::vector<id::ID>& libraries,
                                          const std::vector<Grant>& grants, int64_t age_limit) = 0;
  // Writes one catalogue page of the link into its federated libraries, in one transaction:
  // libraries the page no longer lists are dropped, changed items and their files written,
  // and on the last page of a sync whatever the sync did not meet is removed.
  virtual Status ImportPage(const Context& ctx, const federation::Link& link, const Catalog& page, Time now,
                            ImportState& state, bool last) = 0;
  // What a copy of a local title holds: the source of each file (Dest: its name in the
  // copy) and the manifest; kErrNotFound for an item that is not a film, series, season or
  // episode. Two files of one name become "stem (k).ext", k the file's place in the list.
  struct CopyList {
    std::vector<SourceFile> sources;
    CopyManifest manifest;
  };
  virtual Result<CopyList> CopyFiles(const Context& ctx, const id::ID& item) = 0;
  virtual Status CreateCopy(const Context& ctx, const Copy& copy) = 0;
  // State, bytes, error, title and updated_at.
  virtual Status UpdateCopy(const Context& ctx, const Copy& copy) = 0;
  // Newest first, at most 200: through one link, resp. asked by one account.
  virtual Result<std::vector<Copy>> Copies(const Context& ctx, const id::ID& link) = 0;
  virtual Result<std::vector<Copy>> CopiesOf(const Context& ctx, const id::ID& account) = 0;
  // Copies a stop left queued or running become failed with "interrupted"; how many.
  virtual Result<int64_t> InterruptCopies(const Context& ctx, Time now) = 0;

  // Moves the household's resume points and history from the federated title (link, remote
  // item) to the local titles the copy's files (paths relative to the library's folder)
  // became: the film, or each episode of the same season and number. Not found while a
  // path is not indexed yet; nothing is removed from the federated title.
  virtual Result<Carried> CarryProgress(const Context& ctx, const id::ID& link, const id::ID& remote_item,
                                        const id::ID& library, const std::vector<std::string>& paths) = 0;

  // The item an artwork row belongs to.
  virtual Result<id::ID> ArtworkItem(const Context& ctx, const id::ID& artwork) = 0;
};

}  // namespace quillmere::federation
