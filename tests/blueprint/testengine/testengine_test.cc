// blueprint_test_engine over a socket pair, the server's end played by a scripted peer: the
// greeting, the graph checked from the welcome, the broker's methods as the graph's outside
// world, and each call of the server at its entry point of the engine.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include "base/process.h"
#include "blueprint/build/build.h"
#include "modules/protocol/protocol.h"
#include "testing/tempdir.h"
#include "testing/testengine.h"

namespace quillmere::blueprint {
namespace {

using namespace std::chrono_literals;
using build::B;

// The server's end: it answers the engine's calls as the broker would, records them, and
// refuses a fetch or a sealing when told to.
class Broker {
 public:
  explicit Broker(nlohmann::json welcome) : welcome_(std::move(welcome)) {}

  Result<protocol::Reply> Handle(std::string_view method, const nlohmann::json& params) {
    std::lock_guard lock(mu_);
    calls_.emplace_back(std::string(method), params);
    if (method == "module.hello") return protocol::Reply(welcome_);
    if (method == "log.write") return protocol::Reply(nlohmann::json::object());
    if (method == "net.fetch") {
      if (fetch_refusal_) return Fail(quillmere::Error::Make(*fetch_refusal_));
      protocol::FetchResponse r{.status = 200, .headers = {{"Content-Type", {"text/plain"}}}, .body = {'p', 'o', 'n', 'g'}};
      return protocol::Reply(r.ToJSON());
    }
    if (method == "secret.seal" || method == "secret.open") {
      if (seal_refusal_) return Fail(quillmere::Error::Make(*seal_refusal_));
      protocol::Sealed s = protocol::Sealed::FromJSON(params).value();
      std::string data(s.data.begin(), s.data.end());
      if (method == "secret.seal") {
        data = "sealed:" + data;
      } else if (data.starts_with("sealed:")) {
        data = data.substr(7);
      } else {
        return Fail(protocol::Errorf("bad_request", "this secret cannot be opened"));
      }
      return protocol::Reply(protocol::Sealed{.data = {data.begin(), data.end()}}.ToJSON());
    }
    return Fail(protocol::Errorf("unknown", "no method %s", std::string(method)));
  }

  // The parameters of the calls of that method, in order.
  std::vector<nlohmann::json> Calls(std::string_view method) const {
    std::lock_guard lock(mu_);
    std::vector<nlohmann::json> out;
    for (const auto& [m, p] : calls_)
      if (m == method) out.push_back(p);
    return out;
  }
  void Clear() {
    std::lock_guard lock(mu_);
    calls_.clear();
  }
  void RefuseFetches(protocol::Error e) {
    std::lock_guard lock(mu_);
    fetch_refusal_ = std::move(e);
  }
  void RefuseSealing(protocol::Error e) {
    std::lock_guard lock(mu_);
    seal_refusal_ = std::move(e);
  }

 private:
  mutable std::mutex mu_;
  nlohmann::json welcome_;
  std::vector<std::pair<std::string, nlohmann::json>> calls_;
  std::optional<protocol::Error> fetch_refusal_, seal_refusal_;
};

protocol::Bytes Bytes(std::string_view s) { return protocol::Bytes(s.begin(), s.end()); }

nlohmann::json Welcome(const B& graph) {
  protocol::Welcome w;
  w.protocol = 1;
  w.binary = true;
  protocol::Described d;
  d.module = "x.demo";
  d.version = "1.0.0";
  d.graph = nlohmann::json::parse(graph.JSON());
  d.settings = {{"name", "text"}, {"password", "secret"}, {"url", "text"}};
  d.surfaces = {{testing::kDemoSurface, "nav"}};
  w.described = std::move(d);
  return w.ToJSON();
}

// The program started on one end of a socket pair, in a data folder of its own.
class EngineRun {
 public:
  explicit EngineRun(nlohmann::json welcome) : broker(std::move(welcome)) {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
    std::filesystem::create_directories(data());
    int err = open(dir.Join("stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    Command cmd;
    cmd.path = testing::TestEngineProgram();
    cmd.args = {cmd.path};
    cmd.env = std::vector<std::string>{};
    cmd.dir = data();
    cmd.extra_files = {fds[1]};
    cmd.stderr_fd = err;
    Result<Process> p = Start(cmd);
    close(fds[1]);
    close(err);
    if (!p) {
      ADD_FAILURE() << p.error().Message();
      close(fds[0]);
      return;
    }
    proc_ = std::move(*p);
    peer_ = protocol::NewPeer(fds[0], [this](const Context&, std::string_view method, const nlohmann::json& params) {
      return broker.Handle(method, params);
    });
    reader_ = std::thread([peer = peer_] { (void)peer->Run(Context()); });
  }
  ~EngineRun() {
    if (peer_) (void)peer_->Close();
    if (reader_.joinable()) reader_.join();
    if (proc_ && !exited_) {
      (void)proc_->Signal(SIGKILL);
      (void)proc_->Wait();
    }
  }

  std::string data() const { return dir.Join("data"); }
  std::string Stderr() const {
    std::ifstream in(dir.Join("stderr"));
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // The exit status once the program has ended by itself.
  ExitStatus Wait() {
    Result<ExitStatus> st = proc_->Wait();
    exited_ = true;
    return st ? *st : ExitStatus{};
  }
  // One call of the server: its result, or "code: message" of its error.
  nlohmann::json Call(std::string_view method, const nlohmann::json& params, std::string* error = nullptr) {
    auto [ctx, cancel] = WithTimeout(Context(), 20s);
    protocol::Answer a;
    Status s = peer_->Call(ctx, method, params, &a);
    if (error != nullptr) *error = s ? "" : s.error().Message();
    if (!s) return nullptr;
    return a.result;
  }
  // The text of the page drawn for that person.
  std::string Page(const std::string& subject) {
    protocol::SurfaceRequest r{.surface = testing::kDemoSurface, .locale = "fr-FR", .audience = "everyone", .subject = subject};
    std::string err;
    nlohmann::json page = Call("surface.render", r.ToJSON(), &err);
    if (!err.empty()) return err;
    return page["blocks"][0]["text"].get<std::string>();
  }
  std::string Act(const std::string& subject, const std::string& action) {
    protocol::SurfaceActionRequest a;
    a.request = {.surface = testing::kDemoSurface, .locale = "fr-FR", .audience = "everyone", .subject = subject};
    a.action = action;
    std::string err;
    nlohmann::json r = Call("surface.action", a.ToJSON(), &err);
    return err.empty() ? r.dump() : err;
  }

  testing::TempDir dir;
  Broker broker;

 private:
  std::optional<Process> proc_;
  std::shared_ptr<protocol::Peer> peer_;
  std::thread reader_;
  bool exited_ = false;
};

// The demonstration graph, with an action that spins past the step budget and a search that
// logs its query.
B Demo() {
  B b = testing::DemoGraph();
  b.Var("spun", "number", "run", 0);
  b.N("sp", "event.surface_action", {{"surface", testing::kDemoSurface}, {"action", "spin"}});
  b.N("rep", "text.repeat", {}, {{"text", "abcdefgh"}, {"count", 1000}});
  b.N("split", "text.split", {}, {{"text", "←rep.text"}, {"separator", ""}});
  b.N("each", "flow.for_each", {{"type", "text"}}, {{"list", "←split.list"}});
  b.N("pair", "text.split", {}, {{"text", "ab"}, {"separator", ""}});
  b.N("inner", "flow.for_each", {{"type", "text"}}, {{"list", "←pair.list"}});
  b.N("spin", "var.set", {{"name", "spun"}}, {{"value", "←inner.index"}});
  b.N("never", "return.toast", {}, {{"text", "never"}});
  b.Then({"sp", "each"});
  b.Then({"each.body", "inner"});
  b.Then({"inner.body", "spin"});
  b.Then({"each.done", "never"});

  b.N("s", "event.search");
  b.N("q", "log.write", {{"level", "debug"}}, {{"message", "←s.query"}});
  b.N("res", "return.results", {}, {{"results", nlohmann::json::array()}});
  b.Then({"s", "q", "res"});
  return b;
}

const nlohmann::json kSettings = {{"name", "Léa"}, {"password", "s3cret-4711"}, {"url", "https://nas.example/"}};

TEST(TestEngine, GreetsAsTheEngineAndEndsOnAGraphThatDoesNotCheck) {
  TEST_ENGINE_OR_SKIP();
  B broken;
  broken.N("say", "log.write", {{"level", "info"}});
  EngineRun run(Welcome(broken));
  ExitStatus st = run.Wait();
  EXPECT_EQ(st.code, 1);
  EXPECT_EQ(run.Stderr(), "blueprint_test_engine: card say: input \"message\" needs a link or a value\n");
  std::vector<nlohmann::json> hello = run.broker.Calls("module.hello");
  ASSERT_EQ(hello.size(), 1u);
  EXPECT_EQ(hello[0], (nlohmann::json{{"protocol", 1}, {"module", ""}, {"engine", "engine.blueprint"},
                                     {"version", "1.0.0"}, {"binary", true}}));
}

TEST(TestEngine, EachCallReachesItsEntryPointThroughTheBroker) {
  TEST_ENGINE_OR_SKIP();
  EngineRun run(Welcome(Demo()));
  const std::string lea = "person-lea-0001", tom = "person-tom-0002";

  // Before module.configure the graph runs without settings.
  EXPECT_EQ(run.Page(lea), ":0");

  // The settings: the change of settings keeps the password, sealed by the broker.
  EXPECT_EQ(run.Call("module.configure", {{"settings", kSettings}}), nlohmann::json::object());
  std::vector<nlohmann::json> sealed = run.broker.Calls("secret.seal");
  ASSERT_EQ(sealed.size(), 1u);
  EXPECT_EQ(protocol::Sealed::FromJSON(sealed[0])->data, Bytes("s3cret-4711"));

  // The check: the kept secret opened by the broker, carried by the fetch of the address,
  // and the answer logged.
  EXPECT_EQ(run.Call("module.check", nlohmann::json::object()), (nlohmann::json{{"state", "ok"}}));
  std::vector<nlohmann::json> opened = run.broker.Calls("secret.open");
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(protocol::Sealed::FromJSON(opened[0])->data, Bytes("sealed:s3cret-4711"));
  std::vector<nlohmann::json> fetched = run.broker.Calls("net.fetch");
  ASSERT_EQ(fetched.size(), 1u);
  protocol::FetchRequest req = protocol::FetchRequest::FromJSON(fetched[0]).value();
  EXPECT_EQ(req.method, "GET");
  EXPECT_EQ(req.url, "https://nas.example/check");
  EXPECT_EQ(req.headers, (protocol::HeaderMap{{"Authorization", {"s3cret-4711"}}}));
  EXPECT_EQ(run.broker.Calls("log.write").back(), (nlohmann::json{{"level", "info"}, {"message", "checked 200 pong"}}));

  // The page counts per person.
  EXPECT_EQ(run.Act(lea, "add"), R"({"text":"ok","type":"toast"})");
  EXPECT_EQ(run.Act(lea, "add"), R"({"text":"ok","type":"toast"})");
  EXPECT_EQ(run.Act(tom, "add"), R"({"text":"ok","type":"toast"})");
  EXPECT_EQ(run.Page(lea), "Léa:2");
  EXPECT_EQ(run.Page(tom), "Léa:1");
  EXPECT_EQ(run.Page("person-nobody-3"), "Léa:0");

  // Forgetting a person removes that person's values only; a name that is not a pseudonym
  // reaches no file.
  const std::string subjects = run.data() + "/blueprint/subjects/";
  ASSERT_TRUE(std::filesystem::exists(subjects + lea + ".json"));
  EXPECT_EQ(run.Call("subject.forget", {{"subject", lea}}), nlohmann::json::object());
  EXPECT_FALSE(std::filesystem::exists(subjects + lea + ".json"));
  EXPECT_TRUE(std::filesystem::exists(subjects + tom + ".json"));
  EXPECT_EQ(run.Page(lea), "Léa:0");
  EXPECT_EQ(run.Page(tom), "Léa:1");
  std::string err;
  run.Call("subject.forget", {{"subject", "../module"}}, &err);
  EXPECT_EQ(err, "bad_request: subject");
  EXPECT_TRUE(std::filesystem::exists(run.data() + "/blueprint/module.json"));

  // A search, a role method the graph does not answer, and a run past its step budget.
  EXPECT_EQ(run.Call("search.query", {{"query", "dune"}}), (nlohmann::json{{"results", nlohmann::json::array()}}));
  EXPECT_EQ(run.broker.Calls("log.write").back(), (nlohmann::json{{"level", "debug"}, {"message", "dune"}}));
  run.Call("subtitles.search", {{"title", "Dune"}}, &err);
  EXPECT_EQ(err, "unknown: this module does not answer subtitles.search");
  EXPECT_EQ(run.Act(lea, "spin"), "unavailable: more than 10000 cards run: the graph does too much at once");
}

TEST(TestEngine, ABrokerRefusalIsThatCallsFailure) {
  TEST_ENGINE_OR_SKIP();
  EngineRun run(Welcome(Demo()));
  run.broker.RefuseFetches(protocol::Error("host_refused", "host refused"));
  run.broker.RefuseSealing(protocol::Error("unavailable", "this server keeps no secret for modules"));

  std::string err;
  run.Call("module.configure", {{"settings", kSettings}}, &err);
  EXPECT_EQ(err, "unavailable: keep (var.set): the server did not seal the secret");
  nlohmann::json check = run.Call("module.check", nlohmann::json::object());
  EXPECT_EQ(check["state"], "error");
  EXPECT_EQ(check["message"], "unavailable: f (http.request): the request failed: host_refused: host refused");
  EXPECT_EQ(run.broker.Calls("net.fetch").size(), 1u);
}

}  // namespace
}  // namespace quillmere::blueprint
