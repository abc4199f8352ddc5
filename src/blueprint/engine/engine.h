// The engine that runs a checked graph: one Engine holds one compiled program, its options,
// the module's settings and the values of its session variables, and answers the events that
// reach a described module (a change of settings, the drawing of a surface and an action on
// it, the self-check, the role methods). Each event is one run of the graph in the caller's
// thread, bounded by ten budgets; a run keeps values per person and per module on disk and
// reaches the outside only through its Host. The engine starts no thread of its own.
#pragma once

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
#include "blueprint/program.h"
#include "blueprint/values.h"
#include "modules/protocol/protocol.h"

namespace quillmere::blueprint::engine {

// The ten budgets of a run. All zero stands for the whole default row (Defaults); the
// defaults are never applied field by field.
struct Limits {
  int64_t steps = 0;     // cards computed or run in one run; five times as many for a role method
  int64_t alloc = 0;     // measured bytes of all values made in one run
  int64_t requests = 0;  // network requests of one run
  int64_t text = 0;      // the longest text value, in bytes
  int64_t list = 0;      // the longest list value, in elements
  Duration render{};     // a surface drawing or a surface action
  Duration check{};      // the self-check and each settings-change run
  Duration timer{};      // a run started by RunEvent
  Duration search{};     // the role method search.query
  Duration role{};       // every other role method

  bool IsZero() const;
  static Limits Defaults();
};

using Headers = std::map<std::string, std::vector<std::string>>;

// An answer of the outside world to one request of a network card.
struct Response {
  int status = 0;
  Headers headers;
  std::string body;
};

// The outside world of the runs. It is called from the thread of the run.
class Host {
 public:
  virtual ~Host() = default;
  // One outgoing HTTP request of a network card.
  virtual Result<Response> Fetch(const Context& ctx, const std::string& method, const std::string& address,
                                 const Headers& headers, std::string_view body) = 0;
  // One log line of the module; level is debug, info, warn or error.
  virtual void Log(std::string_view level, std::string_view message) = 0;
};

// A host that can also seal secrets, so that a run may keep them. Sealed bytes open only
// with the sealer that made them.
class Sealer {
 public:
  virtual ~Sealer() = default;
  virtual Result<std::string> Open(const Context& ctx, std::string_view sealed) = 0;
  virtual Result<std::string> Seal(const Context& ctx, std::string_view plain) = 0;
};

// The sealer of trials: AES-256-GCM under a key drawn at construction and kept only in
// memory. Sealed bytes are the 12-byte nonce followed by the ciphertext and its 16-byte tag.
class LocalSealer : public Sealer {
 public:
  LocalSealer();
  ~LocalSealer() override;
  LocalSealer(const LocalSealer&) = delete;
  LocalSealer& operator=(const LocalSealer&) = delete;
  Result<std::string> Open(const Context& ctx, std::string_view sealed) override;
  Result<std::string> Seal(const Context& ctx, std::string_view plain) override;

 private:
  std::string key_;
};
std::shared_ptr<LocalSealer> NewLocalSealer();

// The failure of a run: a budget exceeded (no card named, nothing catches it) or a card that
// failed (its id and kind). Its text is the message alone without a node, else
// "node (card): message".
class Error final : public ErrorValue {
 public:
  Error() = default;
  Error(std::string node, std::string card, bool budget, std::string msg)
      : node(std::move(node)), card(std::move(card)), budget(budget), msg(std::move(msg)) {}

  std::string node;
  std::string card;
  bool budget = false;
  std::string msg;

  std::string Message() const override;
  std::string_view TypeName() const override { return "engine.Error"; }
  // {"node", "card", "budget", "message"}, the first three left out when empty.
  nlohmann::ordered_json ToJSON() const;
};

// Kept in the chain of a card's failure (found with Is): a request card whose address
// setting holds no usable address. A failed request keeps the host's own error the same way.
extern const quillmere::Error kErrNoAddress;

// One card that ran, as handed to Options::trace.
struct Step {
  std::string function;  // the graph function of the card; empty in the main graph
  std::string node;
  std::string card;
  std::optional<std::map<std::string, Value>> outputs;
  quillmere::Error err;  // none when the card succeeded
};

struct Options {
  std::shared_ptr<Host> host;  // may also be a Sealer
  std::string dir;             // kept values live under dir/blueprint
  std::function<Time()> now;   // the system clock when absent
  Limits limits;
  int64_t subject_bytes = 0;  // the most bytes of one person's kept values; 0 is 1 MiB
  int64_t module_bytes = 0;   // the most bytes of the module's kept values; 0 is 4 MiB
  std::function<void(const Step&)> trace;
};

// The module's settings: key to a decoded JSON text, number or bool.
using Settings = std::map<std::string, nlohmann::json, std::less<>>;
// What a run answers: an object of plain values (the map of its answer card), or null when
// the run ended without an answer.
using Answer = nlohmann::ordered_json;

namespace detail {
struct Store;
struct Run;
}  // namespace detail

class Engine {
 public:
  // Use New.
  Engine(std::shared_ptr<const Program> prog, Options o);
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Replaces the settings; the engine keeps that very map, and a run reads one snapshot.
  void SetSettings(std::shared_ptr<const Settings> settings);
  // Sets the settings, then runs every settings-change card in graph order, stopping at
  // the first failure, which it returns.
  Status Configure(const Context& ctx, std::shared_ptr<const Settings> settings);
  // Draws a surface: the first surface_render card of that surface.
  Result<Answer> Render(const Context& ctx, const protocol::SurfaceRequest& req);
  // An action on a surface, with the values of its form.
  Result<Answer> Action(const Context& ctx, const protocol::SurfaceRequest& req, std::string_view action,
                        const nlohmann::json& values);
  // The self-check: never fails; a failed run is the state "error" with its text.
  protocol::CheckResult Check(const Context& ctx);
  // The role method search.query.
  Result<Answer> Search(const Context& ctx, std::string_view query);
  // A role method with its JSON input object.
  Result<Answer> Call(const Context& ctx, std::string_view method, std::string_view input);
  // Forgets a person: removes the values kept for that pseudonym (none kept is no error).
  // A name that is not a pseudonym reaches no file: "bad_request".
  Status Forget(std::string_view subject);
  // Runs one event card of the program, with the timer budget and no request.
  Result<Answer> RunEvent(const Context& ctx, const CNode* event);

  const Options& options() const { return o_; }
  const Program& program() const { return *prog_; }

 private:
  friend struct detail::Run;

  struct Request;
  Result<Answer> Start(const Context& ctx, const CNode* event, const Request* req, Duration budget);
  std::optional<nlohmann::json> Setting(std::string_view key) const;
  std::optional<Value> SessionValue(const std::string& name) const;
  void SetSessionValue(const std::string& name, Value v);

  std::shared_ptr<const Program> prog_;
  Options o_;
  std::unique_ptr<detail::Store> store_;
  mutable std::mutex mu_;
  std::shared_ptr<const Settings> settings_;
  std::unique_ptr<std::map<std::string, Value>> session_;  // made at the first write
};

// Applies the defaults of the options and makes the engine.
std::unique_ptr<Engine> New(std::shared_ptr<const Program> prog, Options o);

}  // namespace quillmere::blueprint::engine
