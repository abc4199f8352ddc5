// What the engine's tests share: a host that records fetches and log lines (and one that
// also seals), the compiling of a built graph by the real reader and checker, and an
// engine over a temporary folder whose trace is kept.
#pragma once

#include <gtest/gtest.h>

#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "blueprint/build/build.h"
#include "blueprint/check.h"
#include "blueprint/engine/engine.h"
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
inline std::shared_ptr<Program> Compile(const build::B& b) {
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
  Env env;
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
  explicit Rig(const build::B& b, Options o = {}, std::shared_ptr<FakeHost> h = nullptr)
      : Rig(Compile(b), std::move(o), std::move(h)) {}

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

}  // namespace quillmere::blueprint::engine::testing
