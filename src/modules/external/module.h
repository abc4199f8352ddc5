// The server's side of one module program: it starts the program confined under a
// supervisor when the module is enabled, waits for its greeting, pushes its settings,
// relays the accounts to forget, carries calls both ways (the broker answers the program's
// own calls) and stops it when the module is disabled, refused, purged or closed.
//
//   auto m = external::New(folder + "/bin", def, {.data_dir = cfg.data_dir, .launcher = self,
//                                                 .launcher_args = {"module-exec"}, ...});
//   service registers m; m->Configure(ctx, true, settings) starts it; m->Close() at the end.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/result.h"
#include "modules/external/external.h"
#include "modules/modules.h"
#include "modules/protocol/protocol.h"
#include "platform/logging/logger.h"
#include "platform/outbound/outbound.h"
#include "surfaces/surfaces.h"

namespace quillmere::secretbox {
class Box;
}

namespace quillmere::modules::external {

// An engine module that can run described modules.
struct Engine {
  std::string id;
  std::string version;
  std::string exec_dir;  // the folder of its program
  std::string program;   // the program's file name in that folder
  std::vector<int64_t> formats;
  std::function<quillmere::Status()> verify;  // re-checks its files before each start; may be empty
};
// Finds the engine of an id that reads a graph format.
using EngineResolver = std::function<std::optional<Engine>(const std::string& id, int64_t format)>;

// What the supervisor starts: the folder the program is confined to, the program, and the
// action run before each start.
struct Launch {
  std::string exec_dir;
  std::string program;
  std::function<quillmere::Status()> before_start;
};

struct Options {
  std::string data_dir;                     // the server's data directory
  std::string launcher;                     // the launcher executable (the server's own)
  std::vector<std::string> launcher_args;   // its first arguments: "module-exec"
  bool development = false;                 // loaded from the development folder
  std::string unofficial;                   // the source's name when it is not the official one
  std::function<quillmere::Status()> before_start;  // run before each start
  logging::Logger log;
  std::function<void(const std::string& id)> changed;  // the module's state changed
  std::optional<outbound::Client> fetch_client;         // every fetch goes through it
  Duration min_backoff{}, max_backoff{};                 // for the supervisor (0: its defaults)
  std::shared_ptr<Forgets> forgets;                      // accounts the module must forget
  // Where the module offers its surfaces while it is enabled; none: they are never offered.
  std::shared_ptr<surfaces::Host> surfaces;
  std::shared_ptr<const secretbox::Box> sealer;          // seals the module's own secrets
  // Whether this kernel confines programs, and why not (none: the sandbox's own answer).
  std::function<std::pair<bool, std::string>()> confinement;
  EngineResolver engines;  // finds a described module's engine; none: no engine anywhere
};

class Broker;

// What a service that a module program serves (metadata, subtitles...) needs of that
// program: the contract's own operations, its calls and its end. The wrappers that bind a
// program to a service hold it through this, so tests may hand them a program of their own.
class Program {
 public:
  virtual ~Program() = default;
  virtual quillmere::Status Call(const Context& ctx, std::string_view method, const nlohmann::json& params,
                                 protocol::Answer* answer) = 0;
  virtual quillmere::Status Check(const Context& ctx) = 0;
  virtual void Close() = 0;
  virtual void Configure(const Context& ctx, bool enabled, const Values& settings) = 0;
  virtual modules::Manifest Manifest() const = 0;
  virtual quillmere::Status Purge(const Context& ctx) = 0;
  virtual std::string Unavailable() const = 0;
  virtual std::vector<Notice> Notices() const = 0;
};

// A program's call whose answer is decoded as JSON into result ("protocol: the answer has
// the wrong shape" when it carries none); its refusals come back as protocol Errors.
quillmere::Status CallJSON(Program& program, const Context& ctx, std::string_view method,
                           const nlohmann::json& params, nlohmann::json& result);
// The same as a function, as the providers served by a module take it.
using JSONCall = std::function<quillmere::Status(const Context& ctx, std::string_view method,
                                                 const nlohmann::json& params, nlohmann::json& result)>;
// CallJSON on the program while it exists (the wrapper that holds it may be gone: then
// "protocol: use of closed connection").
JSONCall CallerOf(const std::shared_ptr<Program>& program);

class Module final : public modules::Module,
                     public modules::Noticer,
                     public modules::Purger,
                     public Program,
                     public surfaces::Provider,
                     public std::enable_shared_from_this<Module> {
 public:
  Module(std::string exec_dir, Definition def, Options o);
  ~Module() override;

  modules::Manifest Manifest() const override;
  std::string Unavailable() const override;
  std::vector<Notice> Notices() const override;
  void Configure(const Context& ctx, bool enabled, const Values& settings) override;
  quillmere::Status Check(const Context& ctx) override;
  quillmere::Status Purge(const Context& ctx) override;
  // One call to the module over its channel; the answer's result, when answer is given.
  quillmere::Status Call(const Context& ctx, std::string_view method, const nlohmann::json& params,
                         protocol::Answer* answer = nullptr) override;
  // A method the module may call on the server (never one of the broker's own).
  void Serve(std::string method, protocol::Handler handler);
  // Stops the module for good.
  void Close() override;

  const Definition& definition() const { return def_; }
  // The engine that runs a described module; none for any other module or when no engine
  // of the manifest's id reads its format.
  std::optional<Engine> FindEngine() const;
  // What to start: the engine's program for a described module, the module's own otherwise;
  // a described module without an engine gets the French reason.
  Result<Launch> Program() const;
  const std::string& DataDir() const { return data_dir_; }

  // For the broker.
  void Refuse(const std::string& reason);
  protocol::Handler HandlerOf(std::string_view method);
  // The client that carries a request to url, and whether only port 443 may be named.
  std::pair<std::optional<outbound::Client>, bool> FetchClient(const Url& url);
  const logging::Logger& log() const { return log_; }

  // The module's surfaces (surfaces.cc): its manifest's declarations; renders and actions
  // carried to the program within 2 s (256 KiB and 64 KiB of answer at most); the images of
  // its assets folder (PNG, JPEG or WebP by content, 512 KiB at most).
  std::vector<surfaces::Decl> Surfaces() override;
  Result<std::string> Render(const Context& ctx, const surfaces::Request& req) override;
  Result<std::string> Action(const Context& ctx, const surfaces::Request& req, std::string_view action,
                             const nlohmann::json& values) override;
  Result<surfaces::AssetFile> Asset(const Context& ctx, std::string_view name) override;
  const std::shared_ptr<const secretbox::Box>& sealer() const { return o_.sealer; }
  bool HasFetchClient() const { return o_.fetch_client.has_value(); }

 private:
  struct Run;
  void BuildClients();
  void Begin();
  std::string RunProgram(const Context& ctx, const std::shared_ptr<Run>& run);
  void Attach(const Context& ctx, const std::shared_ptr<Run>& run, int fd);
  void SendSettings();
  void Forget(const std::shared_ptr<protocol::Peer>& peer);
  Result<std::shared_ptr<protocol::Peer>> WaitReady(const Context& ctx);
  void Changed();
  void Go(std::function<void()> fn);
  // Offers the surfaces to the host, or withdraws them (lock held).
  void Offer(bool wanted);
  // Relays the accounts forgotten since the last relay, in a task of its own.
  void ForgetIfNew();
  Result<protocol::SurfaceRequest> SurfaceCall(const surfaces::Request& req);
  Result<std::string> CallRaw(const Context& ctx, std::string_view method, const nlohmann::json& params, size_t limit);

  const Definition def_;
  const std::string exec_dir_;
  const std::string data_dir_;
  const Options o_;
  logging::Logger log_;
  std::optional<outbound::Client> client_, public_;

  mutable std::mutex mu_;
  Values settings_;
  std::function<void()> stop_;
  std::shared_ptr<Run> run_;  // the latest run
  std::shared_ptr<protocol::Peer> peer_;
  std::string failure_;
  std::string refused_;
  bool closed_ = false;
  bool offered_ = false;
  std::optional<outbound::Client> local_;
  std::string local_for_;
  bool local_lan_ = false;
  std::vector<std::string> local_keys_;
  std::map<std::string, protocol::Handler, std::less<>> served_;

  std::mutex send_mu_;
  std::mutex forget_mu_;
  std::atomic<uint64_t> forgot_round_{0};

  // Every thread the module starts, joined by Close (finished ones as new ones start).
  std::mutex tasks_mu_;
  std::vector<std::pair<std::thread, std::shared_ptr<std::atomic<bool>>>> tasks_;
};

std::shared_ptr<Module> New(std::string exec_dir, Definition def, Options o);

// The key of an HTTP endpoint: lower-case scheme, "://", lower-case host (in brackets when
// it holds a colon), ":" and the port (80 or 443 when none is written); empty for a scheme
// other than http and https.
std::string AddressKey(const Url& url);

// Deletes a module's data folder, also one the program filled with read-only folders.
quillmere::Status RemoveData(const std::string& dir);

// The modules of a development folder: one sub-folder per module, named after its id.
struct Discovered {
  std::vector<std::shared_ptr<Module>> modules;
  std::vector<quillmere::Error> errors;  // one per folder left out
};
Discovered Discover(const std::string& dir, const std::vector<std::string>& taken, const Options& o);

}  // namespace quillmere::modules::external
