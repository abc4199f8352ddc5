// The federation service: the one object through which this server takes part in
// federation. It holds the installation key, the store and the options the composition
// root gives it, and answers the account-facing operations: who may make links,
// invitations, links, the server's own addresses and whether other servers reach them.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/http/fileserve.h"
#include "base/http/http.h"
#include "base/http/mux.h"
#include "base/netaddr.h"
#include "base/result.h"
#include "base/time.h"
#include "catalog/service.h"
#include "catalog/twins.h"
#include "federation/code.h"
#include "federation/errors.h"
#include "federation/flight.h"
#include "federation/punch.h"
#include "federation/sign.h"
#include "federation/store.h"
#include "federation/tunnel.h"
#include "identity/identity.h"
#include "metadata/metadata.h"
#include "platform/logging/logger.h"
#include "platform/outbound/outbound.h"
#include "playback/service.h"

namespace quillmere::federation {

// How long an invitation serves.
inline constexpr Duration kInviteLifetime = std::chrono::hours(24 * 7);
inline constexpr size_t kMaxLabel = 80;        // characters
inline constexpr size_t kMaxServerName = 80;   // characters
inline constexpr size_t kMaxOwnAddresses = 8;
inline constexpr size_t kMaxExtraAddresses = 4;
inline constexpr int kMaxStreams = 20;
inline constexpr int kMaxMbps = 1000;

// One account of the household, as a link's owner chooses viewers among them.
struct Member {
  id::ID id;
  std::string display_name;
  std::string role;
};

// The accounts of this server as the federation needs them (the composition root
// implements it over the accounts' store).
class Accounts {
 public:
  virtual ~Accounts() = default;
  // The account's display name; empty when it cannot be read.
  virtual std::string DisplayName(const Context& ctx, const id::ID& account) = 0;
  // The accounts that are not disabled.
  virtual Result<std::vector<Member>> Household(const Context& ctx) = 0;
  // The principal of an account as if it made a request; none for an absent or disabled
  // account.
  virtual Result<std::optional<identity::Principal>> Principal(const Context& ctx, const id::ID& account) = 0;
};

// One network interface of the machine.
struct Interface {
  std::string name;
  std::vector<net::Addr> addrs;
};

// The machine's interfaces that are up and not loopback, in the system's order.
std::vector<Interface> SystemInterfaces();

// One of the container marker files exists (/.dockerenv, /run/.containerenv).
bool InContainer();

// Names to IP addresses (the system's resolver unless a test gives its own).
using Resolver = std::function<Result<std::vector<net::Addr>>(const Context& ctx, const std::string& host)>;

// What the federation asks of the playback service for the sessions linked servers open
// here, always in the name of the link's owner. Only SessionState and Stop are needed to
// count and end sessions; the others answer federation_play_denied unless given.
class Playback {
 public:
  virtual ~Playback() = default;
  // The plan and conversion state of a live session (an error: it ended or is gone).
  virtual Result<playback::RunState> SessionState(const Context& ctx, const identity::Principal& p,
                                                  const id::ID& session) = 0;
  // Ends the session as its client would.
  virtual Status Stop(const Context& ctx, const identity::Principal& p, const id::ID& session) = 0;
  virtual Result<playback::Plan> Preview(const Context&, const identity::Principal&, const playback::Request&) {
    return Fail(kErrPlayDenied);
  }
  virtual Result<playback::View> Start(const Context&, const identity::Principal&, const playback::Request&) {
    return Fail(kErrPlayDenied);
  }
  virtual Result<playback::View> Get(const Context&, const identity::Principal&, const id::ID&) {
    return Fail(kErrNotFound);
  }
  virtual Result<id::ID> SessionItem(const Context&, const identity::Principal&, const id::ID&) {
    return Fail(kErrNotFound);
  }
  virtual Result<playback::View> Seek(const Context&, const identity::Principal&, const id::ID&, int64_t) {
    return Fail(kErrNotFound);
  }
  virtual Result<playback::ProgressReply> ProgressAdvice(const Context&, const identity::Principal&, const id::ID&,
                                                         const playback::ProgressEvent&) {
    return Fail(kErrNotFound);
  }
  virtual std::string MediaToken(const id::ID&) { return ""; }
  virtual Result<playback::MediaFile> OpenFile(const Context&, std::string_view) { return Fail(kErrNotFound); }
  virtual Result<playback::HLSOutput> OpenHLS(const Context&, std::string_view, std::string_view) {
    return Fail(kErrNotFound);
  }
  virtual Result<playback::SubtitleOutput> OpenSubtitle(const Context&, std::string_view, std::string_view, int64_t) {
    return Fail(kErrNotFound);
  }
};

// The playback service as the federation's Playback (held weakly: the playback service
// holds the federation's remote player and runner).
std::shared_ptr<Playback> PlaybackOf(std::weak_ptr<playback::Service> svc);

class RemotePlayer;
class Runner;
class Puncher;

// The seek-preview sheets of this server as the federation reaches them (the composition
// root implements it over the preview store): a file's sheets are keyed by its id, size and
// modification time.
class Previews {
 public:
  virtual ~Previews() = default;
  // The layout stored for the key; none when it has no sheets.
  virtual std::optional<catalog::PreviewLayout> Layout(const id::ID& file, int64_t size, int64_t mtime) const = 0;
  // Stores a layout for the key (sheets received from a linked server follow at SheetFile).
  virtual Status Put(const id::ID& file, int64_t size, int64_t mtime, const catalog::PreviewLayout& l) = 0;
  // Where sheet n of the key lies or is to be written, without any check.
  virtual std::string SheetFile(const id::ID& file, int64_t size, int64_t mtime, int64_t n) const = 0;
};

// The picture of an artwork as a principal sees it, at a width (0: its kind's default).
using ArtworkFetch = std::function<Result<catalog::Image>(const Context& ctx, const identity::Principal& p,
                                                          const id::ID& artwork, int width)>;

using LibraryIDs = std::function<Result<std::vector<id::ID>>(const Context& ctx, const identity::Principal& p)>;

// Where a copy into a local library goes: the root folder of the library's first source, its
// kind, and whether the principal may add titles there.
struct Destination {
  std::string root;
  std::string kind;
  bool allowed = false;
};

struct Options {
  PrivateKey key{};  // the installation key; required
  // The server's name as the composition root knows it.
  std::function<std::string(const Context& ctx)> name;
  // The public addresses the administrator set.
  std::function<std::vector<std::string>(const Context& ctx)> addresses;
  std::shared_ptr<Accounts> accounts;  // required
  // The libraries a principal sees (required), and those it may share (Visible when absent).
  LibraryIDs visible;
  LibraryIDs shareable;
  std::function<std::vector<Interface>()> interfaces;
  int port = 0;  // the HTTP API's listening port (VPN addresses)
  std::vector<net::Prefix> local_networks;
  bool allow_plain_http = false;
  bool allow_loopback = false;  // loopback addresses may be dialled (tests, one-machine setups)
  // The client of calls to other servers; absent: one built with the dial guard.
  std::optional<outbound::Client> http;
  logging::Logger logger;
  std::function<Time()> now;
  // Records an account's action in the audit log; nothing is recorded when absent.
  std::function<void(const Context& ctx, const identity::Principal& p, std::string_view action,
                     const nlohmann::json& details)>
      audit;
  // Asks a scan of the library folder that holds a copied title.
  std::function<Status(const Context& ctx, const id::ID& library, const std::string& path)> scan;
  // Where a copy goes; absent: nobody may copy here.
  std::function<Result<Destination>(const Context& ctx, const identity::Principal& p, const id::ID& library)>
      destination;
  // Free bytes of a folder; absent: the filesystem's figure.
  std::function<std::optional<uint64_t>(const std::string& folder)> free_bytes;
  // Told when a copy ends, with its error text (empty on success).
  std::function<void(const Context& ctx, const Copy& copy, const std::string& error)> copy_done;
  // Name resolution of addressScope; absent: the system's resolver.
  Resolver resolve;
  // The pictures linked servers ask for; absent: none is served.
  ArtworkFetch artwork_fetch;
  // The QUIC transport of punched connections; absent: the meeting point cannot be used.
  std::shared_ptr<PunchTransport> punch;
  // Whether the server runs in a container; absent: the marker files decide.
  std::function<bool()> in_container;
  // Starts background work (the api role's tasks, joined before the database closes);
  // absent: the work runs at once in the caller.
  std::function<void(std::string name, std::function<void(const Context& ctx)> f)> go;
  // The playback sessions of linked servers; absent: they cannot play here.
  std::shared_ptr<federation::Playback> playback;
  // The caller's address as the HTTP API resolves it (through the trusted proxies); absent:
  // the connection's.
  std::function<net::Addr(const http::Request& r)> client_ip;
  // The clock and the waits of pacing and of the rights watcher; absent: the system's.
  std::function<Time()> clock;
  Sleeper sleep;
};

// What an owner may change on a link; an absent field stays as it is.
struct LinkChange {
  std::optional<std::string> label;
  std::optional<bool> suspended;
  std::optional<int> max_streams;
  std::optional<int> max_mbps;
  std::optional<bool> transcode;
};

// How a linked server was last reached.
struct LinkRoute {
  std::string via;      // "direct", "punched" or "reverse"; empty before any contact
  std::string address;  // with "direct"
  std::optional<Time> at;
  std::optional<Time> failed_at;
  bool back = false;  // this server holds reverse tunnels open to the other server
};

// One address handed out, as other servers may reach it.
struct AddressReach {
  std::string address;
  std::string scope;  // "local", "vpn" or "public"
  bool verified = false;
  bool public_set = false;
  nlohmann::ordered_json ToJSON() const;
};

// Whether other servers reach this one.
struct Reach {
  std::string from = "local";  // "local", "internet" or "internet_unverified"
  std::vector<AddressReach> addresses;
  bool in_container = false;
  nlohmann::ordered_json ToJSON() const;
};

// The federation client's options: any host, http allowed, redirects handed back, bodies
// streamed, 60 s for an answer's headers, and the dial guard on every address connected to.
outbound::Options ClientOptions(bool allow_loopback);

struct PeerCall;

// Where a received title comes from.
struct TitleSource {
  bool linked = false;
  federation::Link link;
  Level level = kLevelNone;
};

// Whether a local file stands for a linked server's file, and the level its title is shared
// at there ("none" when the link is not active).
struct LinkedState {
  bool linked = false;
  Level level = kLevelNone;
};

// A stream place taken on a link: the places in use before it, and the function that
// gives it back (once, however often it is called).
struct StreamPlace {
  bool ok = false;
  int in_use = 0;
  std::function<void()> release;
};

class Service : public std::enable_shared_from_this<Service> {
 public:
  ~Service();
  // Fails for options without key or accounts.
  static Result<std::shared_ptr<Service>> New(std::shared_ptr<Store> store, Options o);

  // This server's key fingerprint.
  std::string Fingerprint() const;
  const PublicKey& Pub() const { return pub_; }

  // Whether the principal may make links: never for a linked server or a child; always
  // for a full administrator; otherwise when an administrator allowed the account.
  Result<bool> MayLink(const Context& ctx, const identity::Principal& p);
  // The household, for a linker choosing viewers.
  Result<std::vector<Member>> Household(const Context& ctx, const identity::Principal& p);

  // Full administrators only.
  Result<std::vector<id::ID>> AllowedAccounts(const Context& ctx, const identity::Principal& p);
  Status SetAllowed(const Context& ctx, const identity::Principal& p, const id::ID& account, bool allowed);

  struct NewInvite {
    Invite invite;
    std::string code;  // shown once: only the secret's digest is kept
  };
  // origin: the scheme and host through which the caller reached this server; extra: the
  // addresses the user typed.
  Result<NewInvite> CreateInvite(const Context& ctx, const identity::Principal& p, std::string_view label,
                                 std::string_view origin, const std::vector<std::string>& extra);
  Result<std::vector<Invite>> Invites(const Context& ctx, const identity::Principal& p);
  Status RevokeInvite(const Context& ctx, const identity::Principal& p, const id::ID& invite);

  // Links with the household of another server by its invitation code, pasted in any
  // text: one signed handshake, answered by the key the code pins.
  Result<federation::Link> Accept(const Context& ctx, const identity::Principal& p, std::string_view text,
                                  std::string_view label, std::string_view origin);

  // What a link shares (the owner's rights count, also for an administrator) and who sees
  // what it brings. Replacing the shares tells the other server, and cuts the answers in
  // flight when the new shares may give less.
  Result<std::vector<Grant>> Grants(const Context& ctx, const identity::Principal& p, const id::ID& link);
  Status PutGrants(const Context& ctx, const identity::Principal& p, const id::ID& link,
                   const std::vector<Grant>& grants);
  Result<std::vector<id::ID>> Viewers(const Context& ctx, const identity::Principal& p, const id::ID& link);
  Status SetViewers(const Context& ctx, const identity::Principal& p, const id::ID& link,
                    const std::vector<id::ID>& accounts);
  // The libraries received on a link; for its owner, a full administrator or a viewer.
  Result<std::vector<ReceivedLibrary>> Received(const Context& ctx, const identity::Principal& p,
                                                const id::ID& link);
  // The link a title the principal sees came through, with its level there.
  Result<TitleSource> ItemSource(const Context& ctx, const identity::Principal& p, const id::ID& item);
  // Whether the principal sees the title: its work's library among those it sees, and the
  // work's known minimum age within its age limit.
  Result<bool> Sees(const Context& ctx, const identity::Principal& p, const id::ID& item);
  // Where each received library comes from, kept 60 s.
  Result<std::shared_ptr<const std::unordered_map<id::ID, catalog::Origin>>> Origins(const Context& ctx);
  void ForgetOrigins();
  // The works of the libraries, local or received, with the keys their copies are matched on.
  Result<std::vector<catalog::Twin>> Twins(const Context& ctx, const std::vector<id::ID>& libraries);

  // Every link for a full administrator, the caller's own for another linker, and for any
  // other account the links it views.
  Result<std::vector<federation::Link>> Links(const Context& ctx, const identity::Principal& p);
  Result<federation::Link> Get(const Context& ctx, const identity::Principal& p, const id::ID& link);
  Result<federation::Link> Update(const Context& ctx, const identity::Principal& p, const id::ID& link,
                                  const LinkChange& change);
  Status Delete(const Context& ctx, const identity::Principal& p, const id::ID& link);
  // Undoes every link of an account being deleted.
  Status ForgetAccount(const Context& ctx, const id::ID& account);
  // How the link's server was last reached.
  LinkRoute Route(const id::ID& link) const;

  // The name this server gives itself towards linked servers.
  std::string Name(const Context& ctx) const;
  // The configured public addresses in normal form, without repeats, at most 8.
  std::vector<std::string> Addresses(const Context& ctx) const;
  // The addresses handed out: configured, extra, VPN, then the origin; loopback ones only
  // when nothing else is left; at most 8.
  std::vector<std::string> OwnAddresses(const Context& ctx, std::string_view origin,
                                        const std::vector<std::string>& extra) const;
  // The reachability report, kept 60 s for the same handed-out addresses.
  Reach ReachReport(const Context& ctx, std::string_view origin);
  // local, vpn or public.
  std::string AddressScope(const Context& ctx, std::string_view address,
                           const std::vector<net::Prefix>& local_networks) const;
  // Whether the address leads back to this server (its hello answers this fingerprint).
  bool AnswersHere(const Context& ctx, const std::string& address) const;

  // GET …/peer/hello: this server's fingerprint, unsigned, the same for every caller.
  void HandleHello(http::ResponseWriter& w, http::Request& r) const;

  const outbound::Client& HTTP() const { return http_; }

  // The peer API (every route under /api/v1/federation/peer/), inside the layer of signed
  // error answers; the HTTP API mounts it behind PerAddressLimit.
  http::Handler PeerHandler();

  // The peer client. Call sends a signed request on the link (its direct addresses, the
  // one that answers) and returns the signed answer's body, decoded into out when given.
  Result<std::string> Call(const Context& ctx, std::string_view method, std::string_view path, const Link& link,
                           std::string_view body, nlohmann::json* out = nullptr);
  // A signed GET with the entity tag held: the new tag ("-" when the answer has none), or
  // an empty text when nothing changed.
  Result<std::string> Read(const Context& ctx, const Link& link, std::string_view path, std::string_view tag,
                           nlohmann::json* out);
  // A signed request whose answer (below 300, or 416) is handed over unread.
  Result<outbound::StreamResponse> Stream(const Context& ctx, std::string_view method, std::string_view path,
                                          const http::Header& extra, const Link& link);
  // Tells the link's server, in the background, that the shares changed.
  void NotifyChanged(const Link& link);

  // Answers in flight, stream places and pacing.
  // The playback service, given once it exists (before the service is shared).
  void SetPlayback(std::shared_ptr<federation::Playback> playback) { o_.playback = std::move(playback); }
  // The hook told when a copy ends (the inbox's notifier, which exists only later at start).
  void SetCopyDone(std::function<void(const Context&, const Copy&, const std::string&)> f) { o_.copy_done = std::move(f); }
  // How the HTTP API resolves a caller's address, given before requests are served.
  void SetClientIP(std::function<net::Addr(const http::Request& r)> f) { o_.client_ip = std::move(f); }
  // A session a linked server opened here, counted against its link's stream places.
  void AddPeerSession(const id::ID& session, const id::ID& link, const id::ID& account);
  // One stream place on the calling link, when the link's sessions, transfers and starts
  // leave one below its max_streams; sessions the playback service no longer knows are
  // forgotten on the way.
  StreamPlace Reserve(const Context& ctx, const PeerCall& call);
  // A place for a whole-file transfer: the function that ends it, or none when the link
  // has no place left.
  std::function<void()> Transfer(const Context& ctx, const PeerCall& call);
  // The writer of a streamed answer: paced to the link's max_mbps, or the answer's own.
  PacedAnswer Paced(http::ResponseWriter& w, const http::Request& r, const federation::Link& link);
  // A route of the peer API inside the frame: body cap, signature, link and key, per-link
  // rate, replay guard, link state, the owner's rights, then the answer in flight until
  // the route returns.
  using PeerRoute = std::function<void(http::ResponseWriter& w, http::Request& r, PeerCall& call)>;
  http::Handler Peer(PeerRoute route);
  // The level at which a link shares a local title ("none" when it does not): its work's
  // grant, else its library's, for a title the owner sees within the owner's age limit.
  Result<Level> LevelOf(const Context& ctx, const PeerCall& call, const id::ID& title);
  // Catalogue sync.
  // The function called after every catalogue read that brought a new tag (the
  // catalogue's reset of its twins); nothing is called without one.
  void SetImported(std::function<void()> f);
  // The federation's background work until ctx ends: the rights watcher as a task of its
  // own, then, 60 s after the start and every 15 minutes after each pass, a sync of every
  // active link in turn and the revival of links the other server had undone (each tried
  // at most hourly). The waits are the options' sleep.
  void Run(const Context& ctx);
  // One sync of one active link (kErrLinkSuspended for any other, nothing recorded): page 0
  // with the tag held, and unless it is unchanged every page written into the federated
  // libraries; a catalogue that changes while read is read once more. The time and the
  // error (a federation code, or the message) are recorded on the link.
  Status Sync(const Context& ctx, const federation::Link& link);
  // The owner's sync at once: a link the other server had undone is tried again first
  // (kErrPeerUnknown while it still refuses); a sync of the link already running finishes
  // first. The link as stored after the sync.
  Result<federation::Link> SyncLink(const Context& ctx, const identity::Principal& p, const id::ID& link);
  // A sync of the stored link within 31 minutes of ctx (the task's), unless one started
  // this way still runs for it.
  void SyncNow(const Context& ctx, const id::ID& link);
  // SyncNow in a task of its own.
  void StartSync(const id::ID& link);

  // Files held by linked servers (offline copies of titles shared at copy).
  // A file of this server is not linked; a linked file whose level cannot be read fails.
  Result<LinkedState> LinkedFile(const Context& ctx, const id::ID& file);
  // A seekable reader over a linked server's file (kErrNotFound for a file of this server
  // or of a link that is not active); each new position asks for one range to the end.
  Result<std::unique_ptr<http::ReadSeeker>> OpenLinkedFile(const Context& ctx, const id::ID& file, int64_t size);
  // The ranged reader of a peer API path on the link; nothing is sent before the first read.
  std::unique_ptr<http::ReadSeeker> RemoteReader(const Context& ctx, const federation::Link& link, std::string path,
                                                 int64_t size);

  // Copies of linked servers' titles into local libraries. CopyTitle asks the holding
  // server's manifest, checks it and the room, stores the copy queued and runs it in a task
  // of its own.
  Result<Copy> CopyTitle(const Context& ctx, const identity::Principal& p, const id::ID& item, const id::ID& library);
  // The copies the principal's account asked for.
  Result<std::vector<Copy>> MyCopies(const Context& ctx, const identity::Principal& p);
  // The copies made through a link, for its owner or a full administrator.
  Result<std::vector<Copy>> Copies(const Context& ctx, const identity::Principal& p, const id::ID& link);

  // Playing through the holding server: the remote player as playback's Remote, and
  // playback's runner over the local one (none without a media engine).
  std::shared_ptr<playback::Remote> Player();
  std::shared_ptr<federation::Runner> NewRunner(std::shared_ptr<playback::Runner> local);

  // The pictures of linked titles. ArtworkProvider is the artwork cache's provider named
  // "federation": it fetches a received picture from the holding server (FetchPicture).
  std::shared_ptr<const metadata::Provider> ArtworkProvider();
  Result<metadata::ImageData> FetchPicture(const Context& ctx, std::string_view ref, std::string_view size);
  // Given once by the composition root, before requests are served.
  void SetArtworkFetch(ArtworkFetch f);
  void SetPreviews(std::shared_ptr<federation::Previews> p);
  // One sheet of a received file fetched from its holding server into the preview store:
  // false for a file that did not come through a link (or without a preview store); an
  // error when a received file's sheet could not be had.
  Result<bool> FetchPreviewSheet(const Context& ctx, const id::ID& file, int64_t size, int64_t mtime, int64_t n);

  // Reverse tunnels. RunTunnels keeps spare connections open to every linked server this
  // one can reach (the holding side) until ctx ends, brought in line with the links every
  // 20 s and at once after WakeTunnels; then it closes them and those held here.
  void RunTunnels(const Context& ctx);
  void WakeTunnels();
  // The holding side's counts of the link's connections: spare (unused) and open.
  std::pair<int, int> TunnelCounts(const id::ID& link) const;
  // The connections the link's server holds open here, queued or in use.
  size_t HeldTunnels(const id::ID& link) const;

  // The meeting point and punched connections. ConfigureMeet switches it (an empty address:
  // the project's meeting point); RunMeet keeps the socket open while it is on, until ctx ends.
  void ConfigureMeet(bool on, std::string address);
  MeetState Meet();
  void RunMeet(const Context& ctx);
  Puncher& Punch() { return *punch_; }

  // Cancels every answer in flight on the link.
  int Cut(const id::ID& link) { return flight_.Cut(link); }
  // Every 5 s until ctx ends: CheckRights.
  void WatchRights(const Context& ctx);
  // One pass: the answers of each watched link whose owner's rights changed since they
  // began are cut (all of them for a link gone from the store); how many.
  int CheckRights(const Context& ctx);

 private:
  friend class RemotePlayer;
  friend class Puncher;
  Service(std::shared_ptr<Store> store, Options o);

  Time NowMs() const;
  Status MustLink(const Context& ctx, const identity::Principal& p);
  Result<std::vector<federation::Link>> ViewerLinks(const Context& ctx, const identity::Principal& p);
  Result<federation::Link> Owned(const Context& ctx, const identity::Principal& p, const id::ID& link);
  Status Undo(const Context& ctx, const federation::Link& link);
  void Audit(const Context& ctx, const identity::Principal& p, std::string_view action, nlohmann::json details);
  // The address of an IP literal, or the addresses a name resolves to within limit; an
  // error for a name that resolves to nothing.
  Result<std::vector<net::Addr>> AddressesOf(const Context& ctx, const std::string& host, Duration limit) const;

  // The peer API's frame.
  bool Allow(const id::ID& link);
  Result<federation::Link> VerifiedPeer(const Context& ctx, const http::Request& r, std::string_view body);
  // The principal of the link's owner acting for the peer, with the text its rights amount
  // to; no principal for an owner gone, disabled or no longer allowed to link.
  struct Rights {
    std::string text;
    std::optional<identity::Principal> owner;
  };
  Result<Rights> OwnerRights(const Context& ctx, const federation::Link& link);
  void Answer(http::ResponseWriter& w, std::string_view bound, const nlohmann::ordered_json& value);
  http::Handler SignedErrors(std::shared_ptr<http::ServeMux> router);
  void HandleRevoked(http::ResponseWriter& w, http::Request& r, PeerCall& call);
  void HandleChanged(http::ResponseWriter& w, http::Request& r, PeerCall& call);
  void HandleHandshake(http::ResponseWriter& w, http::Request& r);
  // What a link shares: the libraries its owner sees (as acting for the link), its grants
  // with copy lowered to play for an owner who may not keep original copies, and the age
  // ceiling (99: none).
  struct Shares {
    std::vector<id::ID> visible;
    std::vector<Grant> grants;
    std::unordered_map<id::ID, Level> libraries, titles;
    int64_t ceiling = 0;
  };
  Result<Shares> SharedOf(const Context& ctx, const PeerCall& call);
  void HandleCatalog(http::ResponseWriter& w, http::Request& r, PeerCall& call);
  // GET …/peer/files/{file}: the whole file, with ranges, for a title shared at copy.
  void HandleFileWhole(http::ResponseWriter& w, http::Request& r, PeerCall& call);
  void FileWhole(http::ResponseWriter& w, http::Request& r, PeerCall& call);
  // Runs route in a transfer place of the calling link, given back when it returns;
  // too_many_streams without a place.
  void InTransfer(http::ResponseWriter& w, const http::Request& r, PeerCall& call, const std::function<void()>& route);
  // A local file served whole or by ranges to the calling link, paced, in a transfer place
  // the caller holds.
  void ServeSource(http::ResponseWriter& w, http::Request& r, PeerCall& call, const SourceFile& src);
  // Copies: the holding side (a title shared at copy, its manifest, its files by index) and
  // the copy's task (fetch, check, place, scan).
  Result<Level> Copyable(const Context& ctx, const PeerCall& call, const id::ID& item);
  void HandleCopyManifest(http::ResponseWriter& w, http::Request& r, PeerCall& call);
  void HandleCopyFile(http::ResponseWriter& w, http::Request& r, PeerCall& call);
  void CopyFileAnswer(http::ResponseWriter& w, http::Request& r, PeerCall& call);
  void RunCopy(const Context& ctx, const federation::Link& link, Copy copy, const CopyManifest& m,
               const std::string& root);
  Status FetchFile(const Context& ctx, size_t index, const std::string& part, int64_t before,
                   const federation::Link& link, Copy& copy, const CopyFile& f);
  // Carries the household's watch progress to the copy once the scan indexed it.
  void CarryProgress(const Context& ctx, const Copy& copy, const std::vector<std::string>& paths);
  Status FetchFrom(const Context& ctx, size_t index, const std::string& part, int64_t from, int64_t size,
                   int64_t before, const federation::Link& link, Copy& copy);
  // GET …/peer/tunnel: the connection is held for the link's requests back.
  void HandleTunnel(http::ResponseWriter& w, http::Request& r, PeerCall& call);
  void SyncTunnels(const Context& ctx);
  void KeepTunnel(const Context& ctx, TunnelOut& out);
  Status OpenTunnel(const Context& ctx, TunnelOut& out);
  // Forgets the connections the link's server holds open here.
  void DropTunnels(const id::ID& link);
  // The peer API behind a limit per remote UDP address and port, for punched connections.
  http::Handler PunchHandler();
  // Closes the punched connection to the link's server.
  void DropPunched(const PublicKey& key);
  // GET …/peer/artwork/{art} and …/peer/files/{file}/previews/{n}; the layouts a served
  // catalogue carries and those a received page brings.
  void HandleArtwork(http::ResponseWriter& w, http::Request& r, PeerCall& call);
  void HandlePreviewSheet(http::ResponseWriter& w, http::Request& r, PeerCall& call);
  void WithPreviews(Catalog& c) const;
  void KeepPreviews(const Context& ctx, const federation::Link& link, const Catalog& page);
  // A signed answer of bytes already encoded (a 304 signs the empty body).
  void AnswerBytes(http::ResponseWriter& w, std::string_view bound, int status, std::string_view body);
  // The peer playback endpoints (the holding side of playing through it).
  void HandlePlay(http::ResponseWriter& w, http::Request& r, PeerCall& call);
  void HandleSessionState(http::ResponseWriter& w, http::Request& r, PeerCall& call);
  void HandleHeartbeat(http::ResponseWriter& w, http::Request& r, PeerCall& call);
  void HandleSeek(http::ResponseWriter& w, http::Request& r, PeerCall& call);
  void HandleStop(http::ResponseWriter& w, http::Request& r, PeerCall& call);
  void HandleSessionFile(http::ResponseWriter& w, http::Request& r, PeerCall& call);
  void HandleHLS(http::ResponseWriter& w, http::Request& r, PeerCall& call);
  void HandleSubtitle(http::ResponseWriter& w, http::Request& r, PeerCall& call);
  // The session named by {sid}, for the link that opened it only; a refusal is answered.
  std::optional<id::ID> SessionOf(http::ResponseWriter& w, http::Request& r, const PeerCall& call);
  // Whether the session's title is still shared to play on the link; a session whose title
  // is not is stopped and forgotten, and not_shared answered.
  bool StillShared(const Context& ctx, http::ResponseWriter& w, const PeerCall& call, const id::ID& session);
  void AnswerState(const Context& ctx, http::ResponseWriter& w, const PeerCall& call, const id::ID& session);
  void ForgetPeerSession(const id::ID& session);

  // Forgets what was kept for a link: its catalogue pages and whole catalogue, its window.
  void ForgetLink(const id::ID& link);
  // Ends the playback sessions the link's server opened here.
  void EndSessions(const id::ID& link);

  // Catalogue sync.
  // Page n of the link's catalogue (page_tag: page 0's tag, sent with later pages; held:
  // the tag whose catalogue needs no reading again). The page's tag, or empty when page 0
  // is unchanged.
  Result<std::string> ReadPage(const Context& ctx, const federation::Link& link, int64_t n, std::string_view page_tag,
                               std::string_view held, Catalog& out);
  Status ImportPages(const Context& ctx, const std::string& tag, const federation::Link& link, Catalog page);
  void KeepPeerName(const Context& ctx, std::string_view received, const federation::Link& link);
  // Reads page 0 within 60 s; when it answers, the link is active again.
  bool ReviveNow(const Context& ctx, federation::Link& link);
  void Revive(const Context& ctx, federation::Link link);
  // Takes the link's sync guard, waiting for it when asked; false when not taken.
  bool Claim(const Context& ctx, const id::ID& link, bool wait);
  void Release(const id::ID& link);

  // The peer client.
  enum class Mode { kJSON, kRead, kStream };
  struct SendRequest {
    std::string_view method;
    std::string_view path;
    const federation::Link& link;
    std::string_view body;
    nlohmann::json* out = nullptr;
    http::Header extra;
    Mode mode = Mode::kJSON;
    std::string_view link_text;  // the Quillmere-Link value; the peer's link id when empty
    // Whether an answer is signed as it must be; the link's pinned key when absent.
    std::function<bool(const http::Header& h, std::string_view sig, std::string_view body)> check;
  };
  struct Exchange {
    int status = 0;
    std::string body;
    http::Header header;
    outbound::StreamResponse stream;
  };
  Result<Exchange> Send(const Context& ctx, const SendRequest& sr);
  Status CheckAddress(const Context& ctx, const std::string& base) const;
  Error PeerErrorOf(const Context& ctx, int status, std::string_view body, const federation::Link& link);
  void RouteWorked(const id::ID& link, std::string_view via, std::string_view address);
  void RouteFailed(const id::ID& link);
  void NotifyUndone(const federation::Link& link);
  // A notice to the link's server in the background, 15 s at most; a failure is logged.
  void Notify(const federation::Link& link, std::string_view method, std::string_view route, std::string_view body,
              std::string_view failure, std::function<void()> after = nullptr);
  void Go(std::string name, std::function<void(const Context&)> f);

  std::shared_ptr<Store> store_;
  Options o_;
  PublicKey pub_{};
  logging::Logger log_;
  outbound::Client http_;
  NonceCache nonces_;

  struct ReachCache {
    Time at{};
    std::string key;
    Reach value;
    bool set = false;
  };
  mutable std::mutex reach_mu_;
  ReachCache reach_;

  // Per-link request windows of the peer API.
  struct Rate {
    Time start{};
    int count = 0;
  };
  mutable std::mutex mu_;
  std::unordered_map<id::ID, Rate> rates_;
  // The playback sessions linked servers opened here (under mu_).
  struct PeerSession {
    id::ID link;
    id::ID account;
  };
  std::unordered_map<id::ID, PeerSession> sessions_;
  // Where received libraries come from (under mu_).
  std::shared_ptr<const std::unordered_map<id::ID, catalog::Origin>> origins_;
  // The catalogue pages served to each link, and the whole catalogue joined from them.
  struct Export {
    std::vector<std::string> pages;
    Time checked{}, at{};
    std::string fingerprint, etag, name, scope;
  };
  struct Whole {
    std::string etag, body;
  };
  std::unordered_map<id::ID, std::shared_ptr<const Export>> exports_;
  std::unordered_map<id::ID, Whole> wholes_;
  Time origins_at_{};
  // Catalogue sync (under mu_): the links being synced, the tag of each link's last complete
  // read (memory only: the first sync after a start reads everything), the last revival
  // try of each undone link, and the function called after a read.
  std::unordered_set<id::ID> syncing_;
  std::condition_variable sync_done_;
  std::unordered_map<id::ID, std::string> etags_;
  std::unordered_map<id::ID, Time> revived_;
  std::function<void()> imported_;
  Inflight flight_;
  std::unique_ptr<Pacers> pacers_;
  // How each link was last reached; memory only.
  mutable std::mutex routes_mu_;
  std::unordered_map<id::ID, LinkRoute> routes_;
  // The sessions this server plays through linked servers; memory only.
  std::shared_ptr<RemotePlayer> rp_;
  // Set once before the service serves; read without a lock.
  std::shared_ptr<federation::Previews> previews_;
  // Reverse tunnels: those held here by linked servers, those this server holds out (under
  // mu_), and the wake of the holding side's loop.
  Tunnels tunnels_;
  std::unordered_map<id::ID, std::shared_ptr<TunnelOut>> out_;
  jobs::Signal tunnels_changed_;
  std::once_flag punch_handler_once_;
  http::Handler punch_handler_;
  // Last: it goes first, while what it uses is still there.
  std::unique_ptr<Puncher> punch_;
};

// The names of a copy: a manifest path as it may be placed (validation_failed "bad path"
// for an absolute path, a backslash, colon or NUL, an empty, ".", ".." or hidden element, an
// element above 255 bytes or a path above 1024), and the folder of a title and its year.
Result<std::string> CleanDest(std::string_view path);
std::string FolderName(std::string_view title, std::optional<int64_t> year);
// Lowercase hex SHA-256 of a file's bytes.
Result<std::string> FileSum(const std::string& path);
// The copy manifest as the holding server sends it, and as the copying side reads it
// (peer_refused for a manifest without its file list or with a field of the wrong type).
nlohmann::ordered_json ManifestToJSON(const CopyManifest& m);
Result<CopyManifest> ManifestFromJSON(const nlohmann::json& j);

// The width a holding server is asked a picture at for a cache size ("w500" → 720): 360,
// 720, 1440 or 2880; none for a size without a width ("original", "h632").
std::optional<int> PictureWidth(std::string_view size);
// The preview layouts a receiving server keeps: every field within its bounds.
bool AcceptableLayout(const catalog::PreviewLayout& l);
std::optional<catalog::PreviewLayout> LayoutFromJSON(const nlohmann::ordered_json& j);
nlohmann::ordered_json LayoutToJSON(const catalog::PreviewLayout& l);

// At most n bytes of an answer's body.
std::string ReadAtMost(outbound::Body& body, size_t n);

// The pure pieces of addresses, shared with linking and the peer client.

// Whether an address may not be dialled as another server's: loopback (unless allowed),
// link-local, unspecified and multicast addresses.
bool ForbiddenIP(const net::Addr& addr, bool allow_loopback);
// The dial guard: kErrForbiddenAddress for a forbidden address.
Status DialControl(const net::Addr& addr, int port, bool allow_loopback);
// Loopback, private, link-local unicast, 100.64.0.0/10, or one of the given prefixes.
bool IsLocalIP(const net::Addr& addr, const std::vector<net::Prefix>& local_networks);
// 100.64.0.0/10 or fd7a:115c:a1e0::/48.
bool IsVPNIP(const net::Addr& addr);
bool VPNInterface(std::string_view name);
// A host name under the mesh VPN's name domain.
bool VPNName(std::string_view host);
// The VPN addresses of this server as http URLs; none without a port.
std::vector<std::string> VPNAddresses(const std::vector<Interface>& interfaces, int port);
// The host of an address, lowercased, without scheme, path, port or brackets.
std::string HostOf(std::string_view address);
// localhost, *.localhost or a loopback IP literal.
bool Loopback(std::string_view address);
// The extra addresses of an invitation: at most 4, each completed with http:// and put in
// normal form.
Result<std::vector<std::string>> CleanExtra(const std::vector<std::string>& extra);
// A request from this very machine (loopback remote address).
bool FromThisMachine(const http::Request& r);
// A text received from another server, or typed, cleaned: invalid UTF-8 dropped, white
// space trimmed, at most max characters; the fallback when nothing is left.
std::string Clip(std::string_view s, size_t max, std::string_view fallback = "");

}  // namespace quillmere::federation
