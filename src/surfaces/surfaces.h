// The surface registry: which surfaces exist and who sees them. Modules hand their surfaces
// to the registry as providers (one per module id); the registry merges each provider's
// declarations with the administrators' choices, stored as settings
// "surface.<module>/<name>/<client>", and answers which surfaces a person sees on a client
// (List), what administrators see and change (Admin, Choose), and whether one surface is
// visible to a person on a client (Visible).
//
// Declarations are never kept: every operation asks the providers again, and the choices
// are read from the store again. One lock guards the provider table; providers, the store
// and the option functions are always called without it.
#pragma once

#include <array>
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

// What a module implements to contribute surfaces.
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

class Registry {
 public:
  explicit Registry(Options o);
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // Replaces the item-image function (set once at start, once the catalogue exists).
  void SetItemImage(PersonItemImage f);
  // Registers a provider under the module id of its first declaration, replacing an
  // earlier one; a provider that declares nothing changes nothing.
  void Add(std::shared_ptr<Provider> p);
  // Withdraws a module's provider.
  void Remove(std::string_view module);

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

  Options o_;
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<Provider>, std::less<>> providers_;
};

std::shared_ptr<Registry> New(Options o);

}  // namespace quillmere::surfaces
