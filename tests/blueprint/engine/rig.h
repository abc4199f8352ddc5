// What the engine's tests share: a host that records fetches and log lines (and one that
// also seals), the compiling of a built graph by the real reader and checker, and an
// engine over a temporary folder whose trace is kept.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "blueprint/build/build.h"
#include "blueprint/check.h"
#include "blueprint/engine/engine.h"
#include "blueprint/engine/internal.h"
#include "blueprint/graph.h"
#include "blueprint/roles.h"
#include "testing/tempdir.h"

namespace quillmere::blueprint::engine::testing {

class FakeHost : public Host {
 public:
  Result<Response> Fetch(const Context&, const std::string& method, const std::string& address, const Headers&,
                         std::string_view) override {
    std::lock_guard lock(mu_);
    fetches_.push_back(method + " " + address);
    return Response{200, {}, ""};
  }
  void Log(std::string_view level, std::string_view message) override {
    std::lock_guard lock(mu_);
    logs_.push_back(std::string(level) + " " + std::string(message));
  }
  std::vector<std::string> Logs() const {
    std::lock_guard lock(mu_);
    return logs_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> fetches_;
  std::vector<std::string> logs_;
};

class SealingHost : public FakeHost, public Sealer {
 public:
  Result<std::string> Open(const Context& ctx, std::string_view sealed) override { return s_.Open(ctx, sealed); }
  Result<std::string> Seal(const Context& ctx, std::string_view plain) override { return s_.Seal(ctx, plain); }

 private:
  LocalSealer s_;
};

// The graph read from its bytes and checked; every surface a render card shows is declared,
// and a role answered by one event gets the role's other events, unlinked.
inline std::shared_ptr<Program> Compile(const build::B& b, Env env = {}) {
  Result<Graph> g = ParseBytes(b.JSON());
  if (!g) throw std::logic_error("parse: " + g.error().Message());
  std::set<std::string> present;
  for (const Node& n : g->nodes) present.insert(n.card);
  for (const std::string& card : std::set<std::string>(present)) {
    const RoleMethod* m = RoleByEvent(card);
    if (m == nullptr) continue;
    for (std::string_view other : EventsOfRole(m->role)) {
      if (!present.insert(std::string(other)).second) continue;
      Node n;
      n.id = "z" + std::string(other.substr(other.find('.') + 1));
      n.card = std::string(other);
      g->nodes.push_back(std::move(n));
    }
  }
  for (const Node& n : g->nodes) {
    if (n.card != "event.surface_render") continue;
    auto it = n.config.find("surface");
    if (it != n.config.end()) env.surfaces[nlohmann::json::parse(it->second).get<std::string>()] = "home";
  }
  Result<Program> p = Check(*g, env);
  if (!p) throw std::logic_error("check: " + p.error().Message());
  return std::make_shared<Program>(std::move(*p));
}

// Moves the main cards of more programs after those of the first: the checker lets one
// event of a kind stand in a graph, the engine must still take the first in graph order.
inline std::shared_ptr<Program> Merge(std::shared_ptr<Program> first, std::vector<std::shared_ptr<Program>> more) {
  for (auto& p : more) {
    for (auto& n : p->main.nodes) first->main.nodes.push_back(std::move(n));
  }
  return first;
}

// One engine over a temporary folder, its host and the steps it traced.
struct Rig {
  quillmere::testing::TempDir dir;
  std::shared_ptr<FakeHost> host;
  std::shared_ptr<const Program> prog;
  std::unique_ptr<Engine> e;
  mutable std::mutex mu;
  std::vector<Step> steps;

  explicit Rig(std::shared_ptr<const Program> p, Options o = {}, std::shared_ptr<FakeHost> h = nullptr)
      : host(h ? std::move(h) : std::make_shared<FakeHost>()), prog(std::move(p)) {
    o.host = host;
    o.dir = dir.path();
    o.trace = [this](const Step& s) {
      std::lock_guard lock(mu);
      steps.push_back(s);
    };
    e = New(prog, std::move(o));
  }
  explicit Rig(const build::B& b, Options o = {}, std::shared_ptr<FakeHost> h = nullptr, Env env = {})
      : Rig(Compile(b, std::move(env)), std::move(o), std::move(h)) {}

  // The outputs a card was last traced with.
  std::map<std::string, Value> Outputs(std::string_view node) const {
    std::lock_guard lock(mu);
    for (auto it = steps.rbegin(); it != steps.rend(); ++it) {
      if (it->node == node && it->outputs) return *it->outputs;
    }
    return {};
  }
  size_t Traced(std::string_view node) const {
    std::lock_guard lock(mu);
    return static_cast<size_t>(std::ranges::count(steps, node, &Step::node));
  }
};

// The protocol error of a failed call: "code: message".
inline std::string ErrorText(const quillmere::Error& err) {
  const auto* p = As<protocol::Error>(err);
  return p != nullptr ? p->Message() : "not a protocol error: " + err.Message();
}

inline protocol::SurfaceRequest Surface(std::string surface, std::string subject = "") {
  protocol::SurfaceRequest r;
  r.surface = std::move(surface);
  r.locale = "fr-FR";
  r.audience = "everyone";
  r.subject = std::move(subject);
  return r;
}

// One data card computed inside a self-check run: its outputs, written as JSON in name
// order, or the failure the run ended with.
struct CardCase {
  struct Pre {  // another data card the card reads from
    std::string id, card;
    build::Values config, inputs;
  };
  std::string name;
  std::string card;
  build::Values config;
  build::Values inputs;
  std::string pin;   // the output read
  std::string type;  // its type
  std::string want;  // the outputs as JSON ("name=value ..."), or the run's failure
  Limits limits = {};
  std::vector<Pre> pre = {};
  Settings settings = {};
  Env env = {};
};

// A list of records read from a JSON array of objects, whose fields may mix numbers and
// texts as no list of one type does: "←rl.value".
inline std::vector<CardCase::Pre> RecordsOf(const std::string& json_array) {
  return {{"ro", "json.parse", {}, {{"text", R"({"l":)" + json_array + "}"}}},
          {"rc", "convert.to", {{"to", "record"}}, {{"value", "←ro.json"}}},
          {"rl", "record.get", {{"field", "l"}, {"type", "list<record>"}}, {{"record", "←rc.value"}}}};
}

inline std::string OutputsJSON(const std::map<std::string, Value>& outs) {
  std::string s;
  for (const auto& [k, v] : outs) {
    if (const auto* secret = std::get_if<SecretValue>(&v)) {  // the tests look inside
      s += (s.empty() ? "" : " ") + k + "=secret(" + secret->Reveal() + ")";
      continue;
    }
    Result<nlohmann::json> j = ToJSON(v);
    s += (s.empty() ? "" : " ") + k + "=" + (j ? detail::CompactJSON(*j) : "<" + j.error().Message() + ">");
  }
  return s;
}

// The outputs of one case's card, or the failure of its run.
inline std::string RunCardCase(const CardCase& c, std::shared_ptr<FakeHost> host = nullptr) {
  build::B b;
  b.Var("sink", c.type, "run");
  b.N("c", "event.check");
  for (const CardCase::Pre& p : c.pre) b.N(p.id, p.card, p.config, p.inputs);
  b.N("x", c.card, c.config, c.inputs);
  b.N("v", "var.set", {{"name", "sink"}}, {{"value", "←x." + c.pin}});
  b.N("r", "return.check", {{"state", "ok"}});
  b.Then({"c", "v", "r"});
  Rig rig(b, Options{.limits = c.limits}, std::move(host), c.env);
  if (!c.settings.empty()) rig.e->SetSettings(std::make_shared<const Settings>(c.settings));
  protocol::CheckResult r = rig.e->Check(Context());
  if (r.state != "ok") return r.message;
  return OutputsJSON(rig.Outputs("x"));
}

inline void RunCardCases(const std::vector<CardCase>& cases) {
  for (const CardCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(RunCardCase(c), c.want);
  }
}

inline Limits LimitsWith(const std::function<void(Limits&)>& change) {
  Limits l = Limits::Defaults();
  change(l);
  return l;
}

}  // namespace quillmere::blueprint::engine::testing
