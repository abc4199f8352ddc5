// The surface registry: which surfaces exist and who sees them. Modules hand their surfaces
// to the registry as providers (one per module id); the registry merges each provider's
// declarations with the administrators' choices, stored as settings
// "surface.<module>/<name>/<client>", and answers which surfaces a person sees on a client
// (List), what administrators see and change (Admin, Choose), and whether one surface is
// visible to a person on a client (Visible). It reads pages (Read, Live: rendered once per
// person and parameters, cached, cut for each client), runs actions (Act, at most 30 per
// account in any minute) and serves the modules' images (Asset).
//
//   Result<Served> s = reg->Read(ctx, {.client = "web", .version = 2, .module = "x.meteo",
//                                      .surface = "today", .locale = "fr"}, principal);
//
// Declarations are never kept: every operation asks the providers again, and the choices
// are read from the store again. One lock guards the provider table, the page cache, the
// renders under way, the shapes served and the action times; providers, the store and the
// option functions are always called without it. Renders and actions run detached from the
// caller's cancellation, within the timeout.
#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <deque>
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
#include "events/bus.h"
#include "identity/identity.h"
#include "modules/modules.h"
#include "platform/id/id.h"
#include "platform/logging/logger.h"
#include "surfaces/validate.h"

namespace quillmere::surfaces {

// The registry's coded errors. A refused surface never says why: every refusal is
// kErrNotFound.
extern const Error kErrNotFound;     // not_found 404 "no such surface here"
extern const Error kErrRateLimited;  // rate_limited 429 "too many actions: wait a minute"
extern const Error kErrModuleFailed; // module_failed 502 "the module could not answer"
// validation_failed 422 with the broken rule's message.
Error ValidationError(std::string message);
// What a provider answers for an image it does not have.
extern const Error kErrNoSuchAsset;  // "surfaces: no such asset"

// The clients, in the order administrators see them.
inline constexpr std::array<std::string_view, 3> kClientNames = {"tv", "web", "mobile"};
bool IsClient(std::string_view name);

// One declared surface, as a provider returns it.
struct Decl {
  std::string module;     // must be the id the provider is registered under
  std::string name;       // kept only when it is a valid name
  std::string placement;  // nav, home, title, title.action, player, settings
  std::map<std::string, bool> clients;  // offered clients, each with its default (shown or not)
  std::string audience;   // everyone, admins, downloads_allowed, live_tv_allowed
  int64_t refresh_s = 0;  // 0: no periodic refresh
  std::map<std::string, std::string> label;  // by language
  std::string icon;
  std::vector<std::string> icon_paths;  // SVG path data of a custom icon
  bool essential = false;  // shown even to apps below since
  int64_t since = 0;       // the lowest block version that shows it (0 reads as 1)
};

// The record a provider renders or acts for.
struct Request {
  std::string surface;
  std::map<std::string, std::string> params;
  struct {
    std::string item_id;
    int64_t position_ms = 0;
  } context;
  std::string locale;
  std::string audience;  // "admin" or "member"
  std::string subject;   // the person's pseudonym for the module
};

struct AssetFile {
  std::string bytes;
  std::string content_type;
};

// What a module implements to contribute surfaces. Render and Action answer raw JSON,
// which the registry checks; an error that is a coded error of the server reaches the app
// as it is, any other becomes module_failed.
class Provider {
 public:
  virtual ~Provider() = default;
  // Runs an action; the answer is checked as an action result.
  virtual Result<std::string> Action(const Context& ctx, const Request& req, std::string_view action,
                                     const nlohmann::json& values) = 0;
  // One image of the module; kErrNoSuchAsset when it has none of that name.
  virtual Result<AssetFile> Asset(const Context& ctx, std::string_view name) = 0;
  // Renders one page; the answer is checked as a page.
  virtual Result<std::string> Render(const Context& ctx, const Request& req) = 0;
  // The declarations; asked on every operation, from many threads at once.
  virtual std::vector<Decl> Surfaces() = 0;
};

// The second face of a built-in provider, called instead of Render and Action with the
// person added.
class Internal {
 public:
  virtual ~Internal() = default;
  virtual Result<std::string> ActionFor(const Context& ctx, const identity::Principal& who, const Request& req,
                                        std::string_view action, const nlohmann::json& values) = 0;
  virtual Result<std::string> RenderFor(const Context& ctx, const identity::Principal& who, const Request& req) = 0;
};

// Where modules offer their surfaces and withdraw them (the registry; tests give their own).
class Host {
 public:
  virtual ~Host() = default;
  virtual void Add(std::shared_ptr<Provider> p) = 0;
  virtual void Remove(std::string_view module) = 0;
};

// The image of a catalogue item for a person: (person, item id, "poster" or "backdrop") to an
// address, empty when there is none.
using PersonItemImage =
    std::function<std::string(const Context& ctx, const identity::Principal& who, std::string_view item_id,
                              std::string_view kind)>;

struct Origin {
  std::string name;    // the module's display name
  std::string source;  // "official", or the detail of the module's unofficial notice
};

struct Options {
  std::shared_ptr<modules::Store> store;  // required: where administrators' choices live
  // Whether a module is enabled; absent: every module is.
  std::function<bool(const Context&, std::string_view module)> enabled;
  std::shared_ptr<events::Bus> bus;  // absent: nothing is published
  logging::Logger log;
  std::function<Time()> now;  // absent: the system clock
  // The person's pseudonym for a module; absent: requests carry an empty subject.
  std::function<Result<std::string>(const Context&, std::string_view module, id::ID account)> subject;
  // Where a module comes from; absent: summaries carry neither.
  std::function<Origin(const Context&, std::string_view module)> origin;
  Duration timeout{};  // renders and actions; zero: 2 s
  PersonItemImage item_image;
};

// One surface in an app's list: module, module_name, module_source, name, placement,
// label, icon, icon_paths, refresh_s (empty texts and lists left out).
using Summary = nlohmann::ordered_json;
// One surface as administrators see it: module, name, placement, label, icon, icon_paths,
// module_enabled, audiences, clients (client -> {enabled, audience, default}).
using AdminSurface = nlohmann::ordered_json;

// An administrator's choice for one surface on one client; an absent part means as
// declared.
struct Choice {
  std::optional<bool> enabled;
  std::optional<std::string> audience;
};
using Choices = std::map<std::string, Choice, std::less<>>;

// A declaration together with the provider that declared it.
struct Declared {
  Decl decl;
  std::shared_ptr<Provider> provider;
};

// A surface on one client once the administrator's choice is applied.
struct Resolved {
  bool enabled = false;
  std::string audience;
  bool declared_default = false;
  bool offered = false;
};

// The setting key of a choice: "surface.<module>/<name>/<client>".
std::string SettingKey(std::string_view module, std::string_view name, std::string_view client);
// Whether a person belongs to an audience.
bool May(const identity::Principal& who, std::string_view audience);
// The audiences an administrator may choose for a declared audience (only ever narrower).
std::vector<std::string> Audiences(std::string_view declared);
// The declared default on a client and whether the surface is offered there; mobile falls
// back to web when the declaration does not name it.
std::pair<bool, bool> Offered(const Decl& d, std::string_view client);
// The declaration's label for a locale, at most 60 characters.
std::string Label(std::string_view locale, const Decl& d);

// One page as an app asks for it.
struct Ask {
  std::string client;  // tv, web or mobile
  int version = 1;     // the app's block version
  std::string module;
  std::string surface;
  std::map<std::string, std::string> params;
  std::string item_id;
  int64_t position_ms = 0;
  std::string locale;
};

// A page cut for the asking app, with its entity tag (a quoted digest).
struct Served {
  Page page;
  std::string etag;
};

// The live answer of a page: the live values, and whether the app must read the page again.
struct Live {
  std::vector<nlohmann::ordered_json> patches;
  bool reload = false;
  std::string etag;

  nlohmann::ordered_json ToJSON() const;  // {patches, reload}
};

// Cutting a page for a client (strip.cc); pure functions of their arguments.
// Whether an object (block, form field, input choice) is shown to a client: no clients
// list, the client in it, or mobile when it names web.
bool ForClient(const nlohmann::json& object, std::string_view client);
std::vector<nlohmann::json> Strip(const std::vector<nlohmann::json>& blocks, std::string_view client, int version);
// Calls visit for each element that may be live, in page order.
void Walk(const std::vector<nlohmann::json>& blocks, const std::function<void(const nlohmann::json&)>& visit);
// {id, and each live field the element holds} for every live element, in page order.
std::vector<nlohmann::ordered_json> Patches(const std::vector<nlohmann::json>& blocks);
// A text that changes whenever the blocks change in more than the values of live fields.
std::string Shape(const std::vector<nlohmann::json>& blocks);

// The entity tag of a record: the first 12 bytes of the SHA-256 of its JSON (keys sorted) as
// hexadecimal, between double quotes.
std::string EtagOf(const nlohmann::json& record);
// The key of a person's page in the cache. Parameter names and values are escaped ("%",
// "&" and "=" as %25, %26, %3D), so that a value holding "&" cannot pass for two
// parameters; the key begins with the module id, NUL, the surface name, NUL.
std::string CacheKey(std::string_view module, const Request& req, const id::ID& account);
// The cleaned values of an action, or validation_failed.
Result<nlohmann::json> CleanValues(const nlohmann::json& values);

class Registry final : public Host {
 public:
  explicit Registry(Options o);
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // Replaces the item-image function (set once at start, once the catalogue exists).
  void SetItemImage(PersonItemImage f);
  // Registers a provider under the module id of its first declaration, replacing an
  // earlier one; a provider that declares nothing changes nothing.
  // Its cached pages are dropped.
  void Add(std::shared_ptr<Provider> p) override;
  // Withdraws a module's provider and drops its cached pages.
  void Remove(std::string_view module) override;

  // One page for a person, cut for the app, from the cache or rendered once for every
  // reader waiting for it. A failed render serves the last good page marked stale, or a
  // notice; not_found when the person may not see the surface, validation_failed for bad
  // parameters or item id.
  Result<Served> Read(const Context& ctx, const Ask& ask, const identity::Principal& who);
  // The live values of a page (block version 2 and up), and whether its structure changed
  // since the device last read it.
  Result<surfaces::Live> Live(const Context& ctx, const Ask& ask, const identity::Principal& who);
  // Runs an action; the checked result object. On success the module's cached pages are
  // dropped and the change announced.
  Result<nlohmann::json> Act(const Context& ctx, const Ask& ask, const identity::Principal& who,
                             std::string_view action, const nlohmann::json& values);
  // One image of a module, for a person who sees one of its surfaces.
  Result<AssetFile> Asset(const Context& ctx, std::string_view module, std::string_view name,
                          const identity::Principal& who);
  // Drops a surface's cached pages and tells the apps.
  void Changed(std::string_view module, std::string_view surface);

  // The surfaces a person sees on a client at a block version, in module and name order.
  Result<std::vector<Summary>> List(const Context& ctx, std::string_view client, int block_version,
                                    std::string_view locale, const identity::Principal& who);
  // Every surface (of one module when the filter is not empty) as administrators see it.
  Result<std::vector<AdminSurface>> Admin(const Context& ctx, std::string_view module, std::string_view locale);
  // Stores an administrator's choice for one surface on one client. An outer nullopt leaves
  // that part as stored; an inner nullopt sends it back to the declaration.
  Result<AdminSurface> Choose(const Context& ctx, std::string_view module, std::string_view name,
                              std::string_view client, std::optional<std::optional<bool>> enabled,
                              std::optional<std::optional<std::string>> audience, id::ID by,
                              std::string_view locale);

  // The lookups that page reading, actions and assets build on.
  // A copy of the provider table.
  std::map<std::string, std::shared_ptr<Provider>, std::less<>> All() const;
  // Every valid declaration, normalised, by module then name.
  std::vector<Declared> Decls() const;
  std::optional<Declared> Find(std::string_view module, std::string_view name) const;
  // The stored choices, by setting key; unreadable ones are left out.
  Result<Choices> ReadChoices(const Context& ctx) const;
  static Resolved Resolve(std::string_view client, const Choices& choices, const Decl& d);
  // The declaration when the person may see it on the client at the block version;
  // kErrNotFound otherwise, a store failure as it is.
  Result<Declared> Visible(const Context& ctx, std::string_view client, int block_version, std::string_view module,
                           std::string_view name, const identity::Principal& who) const;

  PersonItemImage ItemImage() const;

 private:
  bool Enabled(const Context& ctx, std::string_view module) const;
  AdminSurface AdminOf(const Context& ctx, const Decl& d, const Choices& choices, std::string_view locale) const;

  struct Entry {
    Page page;
    Time expires{};
  };
  // One render under way, shared by the readers of its key; done is set once.
  struct Flight {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    Result<Page> page = Page{};
  };
  Result<Request> MakeRequest(const Context& ctx, const Ask& ask, const identity::Principal& who,
                              const Declared& d) const;
  Check CheckerFor(const Context& ctx, const identity::Principal& who, const Declared& d) const;
  Result<Page> Render(const Context& ctx, const identity::Principal& who, const Declared& d, const Request& req);
  // The page of a key: cached, or rendered once for every reader waiting; a failed render
  // gives the last page marked stale or a notice (and sets *failed when given).
  Result<Page> Fetch(const Context& ctx, const std::string& key, Duration ttl, const identity::Principal& who,
                     const Declared& d, const Request& req, bool* failed);
  void Prune(Time now);                    // lock held
  void Forget(std::string_view prefix);    // lock held
  bool AllowAction(const id::ID& account);

  Options o_;
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<Provider>, std::less<>> providers_;
  std::map<std::string, Entry, std::less<>> cache_;
  std::map<std::string, std::shared_ptr<Flight>, std::less<>> flights_;
  std::map<std::string, std::string, std::less<>> served_;  // key, client and device -> shape
  std::map<id::ID, std::deque<Time>> actions_;
};

// The most entries of the page cache, and of the table of shapes served.
inline constexpr size_t kMaxCached = 2000;
inline constexpr size_t kMaxServed = 4000;
// The actions one account may run in any minute.
inline constexpr size_t kMaxActions = 30;

std::shared_ptr<Registry> New(Options o);

}  // namespace quillmere::surfaces
