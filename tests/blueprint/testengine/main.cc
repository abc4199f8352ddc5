// blueprint_test_engine: plays the engine module engine.blueprint in the tests, so that
// described modules run through the real supervisor and broker. It speaks the module
// protocol on descriptor 3: it greets as the engine, checks the graph its welcome describes
// with the server's own checker, and answers the server's calls with the server's own
// engine. The engine's outside world is the broker: fetches, log lines and sealing are
// calls on the same channel, so the program opens no socket and no file outside its data
// folder (its working folder). No timer runs.
//
// Exit status: 0 when the channel ends; 1 when the greeting fails or the graph does not
// check, with the reason on standard error.
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/format.h"
#include "blueprint/check.h"
#include "blueprint/engine/engine.h"
#include "blueprint/graph.h"
#include "modules/protocol/protocol.h"

namespace quillmere::blueprint::testengine {
namespace {

using namespace std::chrono_literals;

constexpr int kChannel = 3;
constexpr const char* kEngineID = "engine.blueprint";
constexpr const char* kVersion = "1.0.0";
// The server answers the greeting and the calls of a run at once; a fetch has its own 30 s.
constexpr Duration kGreetingTime = 20s;
constexpr Duration kLogTime = 10s;

// The broker as the engine's outside world: each need of a run is one call on the channel,
// and a refusal of the broker is that call's failure, its code kept.
class BrokerHost final : public engine::Host, public engine::Sealer {
 public:
  explicit BrokerHost(std::shared_ptr<protocol::Peer> peer) : peer_(std::move(peer)) {}

  Result<engine::Response> Fetch(const Context& ctx, const std::string& method, const std::string& address,
                                 const engine::Headers& headers, std::string_view body) override {
    protocol::FetchRequest req;
    req.method = method;
    req.url = address;
    req.headers = headers;
    req.body.assign(body.begin(), body.end());
    protocol::Answer a;
    TRY(peer_->Call(ctx, "net.fetch", req.ToJSON(), &a));
    Result<protocol::FetchResponse> got = protocol::FetchResponse::FromJSON(a.result);
    if (!got) return Fail(protocol::kErrWrongShape);
    // The body comes beside the JSON when the server sends it as attached bytes.
    if (!a.bytes.empty()) got->body = std::move(a.bytes);
    return engine::Response{.status = static_cast<int>(got->status),
                            .headers = std::move(got->headers),
                            .body = std::string(got->body.begin(), got->body.end())};
  }

  void Log(std::string_view level, std::string_view message) override {
    auto [ctx, cancel] = WithTimeout(Context(), kLogTime);
    protocol::LogEntry e{.level = std::string(level), .message = std::string(message)};
    (void)peer_->Call(ctx, "log.write", e.ToJSON());
  }

  Result<std::string> Seal(const Context& ctx, std::string_view plain) override {
    return Secret(ctx, "secret.seal", plain);
  }
  Result<std::string> Open(const Context& ctx, std::string_view sealed) override {
    return Secret(ctx, "secret.open", sealed);
  }

 private:
  Result<std::string> Secret(const Context& ctx, std::string_view method, std::string_view data) {
    protocol::Sealed in;
    in.data.assign(data.begin(), data.end());
    protocol::Sealed out;
    TRY(peer_->Call(ctx, method, in.ToJSON(), out));
    return std::string(out.data.begin(), out.data.end());
  }

  std::shared_ptr<protocol::Peer> peer_;
};

nlohmann::json Plain(const engine::Answer& a) {
  return nlohmann::json::parse(a.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

// One call of the server, answered by the engine's entry point for it.
Result<protocol::Reply> Answer(const Context& ctx, engine::Engine& e, std::string_view method,
                               const nlohmann::json& params) {
  auto bad = [&] { return protocol::Errorf(std::string(protocol::kBadRequest), "%s", std::string(method)); };
  if (method == "module.configure") {
    Result<protocol::Configure> c = protocol::Configure::FromJSON(params);
    if (!c) return Fail(bad());
    auto settings = std::make_shared<engine::Settings>();
    for (const auto& [key, value] : c->settings.items()) (*settings)[key] = value;
    TRY(e.Configure(ctx, std::move(settings)));
    return protocol::Reply(nlohmann::json::object());
  }
  if (method == "module.check") return protocol::Reply(e.Check(ctx).ToJSON());
  if (method == "surface.render") {
    Result<protocol::SurfaceRequest> req = protocol::SurfaceRequest::FromJSON(params);
    if (!req) return Fail(bad());
    return protocol::Reply(Plain(TRY(e.Render(ctx, *req))));
  }
  if (method == "surface.action") {
    Result<protocol::SurfaceActionRequest> req = protocol::SurfaceActionRequest::FromJSON(params);
    if (!req) return Fail(bad());
    return protocol::Reply(Plain(TRY(e.Action(ctx, req->request, req->action, req->values))));
  }
  if (method == "subject.forget") {
    Result<protocol::SubjectForget> f = protocol::SubjectForget::FromJSON(params);
    if (!f) return Fail(bad());
    TRY(e.Forget(f->subject));
    return protocol::Reply(nlohmann::json::object());
  }
  if (method == "search.query") return protocol::Reply(Plain(TRY(e.Search(ctx, protocol::StringField(params, "query")))));
  return protocol::Reply(Plain(TRY(e.Call(ctx, method, params.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)))));
}

// The engine, once the welcome has been checked. Calls of the server may come before the
// answer to the greeting has been read: they wait for it.
class Slot {
 public:
  void Set(std::unique_ptr<engine::Engine> e) {
    std::lock_guard lock(mu_);
    e_ = std::move(e);
    cv_.notify_all();
  }
  engine::Engine* Wait(const Context& ctx) {
    std::unique_lock lock(mu_);
    while (!e_ && !ctx.Done()) cv_.wait_for(lock, 20ms);
    return e_.get();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::unique_ptr<engine::Engine> e_;
};

int Fatal(const std::string& why) {
  std::fprintf(stderr, "blueprint_test_engine: %s\n", why.c_str());
  std::fflush(stderr);
  return 1;
}

int Main() {
  std::string dir;
  {
    char buf[4096];
    if (getcwd(buf, sizeof buf) == nullptr) return Fatal("no working folder");
    dir = buf;
  }
  Slot slot;
  protocol::Handler handler = [&slot](const Context& ctx, std::string_view method,
                                  const nlohmann::json& params) -> Result<protocol::Reply> {
    engine::Engine* e = slot.Wait(ctx);
    if (e == nullptr) return Fail(protocol::Errorf(std::string(protocol::kNotReady), "the engine is not ready"));
    return Answer(ctx, *e, method, params);
  };
  // Welcomes carry whole graphs and answers whole bodies: read what the server may write.
  std::shared_ptr<protocol::Peer> peer =
      protocol::NewPeer(kChannel, handler, protocol::PeerOptions{.read_limit = protocol::kMaxMessage});
  std::thread reader([peer] { (void)peer->Run(Context()); });
  auto stop = [&](int status) {
    (void)peer->Close();
    reader.join();
    return status;
  };

  protocol::Hello hello{.protocol = protocol::kVersion, .module = "", .engine = kEngineID, .version = kVersion,
                        .binary = true};
  protocol::Welcome welcome;
  {
    auto [ctx, cancel] = WithTimeout(Context(), kGreetingTime);
    Status greeted = peer->Call(ctx, "module.hello", hello.ToJSON(), welcome);
    if (!greeted) return stop(Fatal("greeting: " + greeted.error().Message()));
  }
  if (!welcome.described) return stop(Fatal("the welcome describes no module"));
  const protocol::Described& d = *welcome.described;
  Result<Graph> g = ParseBytes(d.graph.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  if (!g) return stop(Fatal(g.error().Message()));
  Env env;
  for (const auto& [key, type] : d.settings) env.settings[key] = type;
  for (const auto& [name, placement] : d.surfaces) env.surfaces[name] = placement.is_string() ? placement.get<std::string>() : "";
  // The server checked the images when it read the module and sends no list: an empty
  // list means unknown here, not none.
  if (!d.assets.empty()) env.assets = d.assets;
  Result<Program> prog = Check(*g, env);
  if (!prog) return stop(Fatal(prog.error().Message()));

  engine::Options o;
  o.host = std::make_shared<BrokerHost>(peer);
  o.dir = dir;
  slot.Set(engine::New(std::make_shared<const Program>(std::move(*prog)), std::move(o)));
  reader.join();
  return 0;
}

}  // namespace
}  // namespace quillmere::blueprint::testengine

int main() { return quillmere::blueprint::testengine::Main(); }
