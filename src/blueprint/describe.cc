// The editor's description of a graph: the pins of every card, the first check error on its
// card, and the analysis of a graph that checks. A broken draft is described card by card,
// so the editor still draws every other card while the author mends one.
#include "blueprint/check_internal.h"

namespace quillmere::blueprint {
namespace {

// False for pure cards and for events. Both the checked and the card-by-card path use it, so a
// card reports the same flag whichever one describes it.
bool TakesExec(const Card& c) { return !c.pure && !c.event; }

NodeInfo Compiled(const CNode& n) {
  NodeInfo info;
  // The cast keeps the Pin part of each Input and drops its wire and literal, which a description
  // does not carry.
  for (const Input& in : n.ins) info.inputs.push_back(static_cast<const Pin&>(in));
  info.outputs = n.outs;
  info.exec_outs = n.exec_outs;
  info.exec = TakesExec(*n.card);
  return info;
}

Error CardError(std::string_view code, const Node& node, std::string message) {
  Error e{std::string(code), std::move(message)};
  e.node = node.id;
  return e;
}

// One card alone: its catalogue pins, or those its pin rule gives; generic pins keep T.
NodeInfo Alone(const Node& node, const Env& env, const Program& prog, const Unit& unit) {
  NodeInfo info;
  const Card* card = LookupCard(node.card);
  if (card == nullptr) {
    info.error = CardError(kCodeUnknownCard, node, "no card " + node.card);
    return info;
  }
  info.exec = TakesExec(*card);
  // A config that does not parse ends the description with exec set but no pins, since a pin rule
  // needs the parsed config.
  Result<Config> cfg = ParseConfig(*card, node.config);
  if (!cfg) {
    info.error = CardError(kCodeConfig, node, cfg.error().Message());
    return info;
  }
  if (!card->pins) {
    info.inputs = card->inputs;
    info.outputs = card->outputs;
    info.exec_outs = card->exec_outs;
    return info;
  }
  // The node check borrows everything but the config, so the node, env, program and unit must
  // outlive the call to the pin rule.
  NodeCheck nc{.node = &node, .cfg = std::move(*cfg), .env = &env, .prog = &prog, .unit = &unit};
  Result<Pins> pins = card->pins(nc);
  if (!pins) {
    info.error = CardError(PinErrorCode(pins.error()), node, pins.error().Message());
    return info;
  }
  info.inputs = std::move(pins->inputs);
  info.outputs = std::move(pins->outputs);
  info.exec_outs = std::move(pins->exec_outs);
  return info;
}

nlohmann::ordered_json PinList(const std::vector<Pin>& pins) {
  nlohmann::ordered_json a = nlohmann::ordered_json::array();
  for (const Pin& p : pins) a.push_back(ToJSON(p));
  return a;
}

}  // namespace

// A graph that checks takes its pins from the compiled nodes and gets an analysis. One that fails
// gets an error instead and each card is described from its own node, so the result holds one of
// the two, not both.
Description Describe(const Graph& g, const Env& env) {
  Description d;
  Result<Program> prog = Check(g, env);
  if (prog) {
    auto unit = [&](const Unit& u) {
      auto& cards = d.nodes[u.name];
      for (const auto& n : u.nodes) cards[n->id] = Compiled(*n);
    };
    unit(prog->main);
    for (const Function& f : g.functions) {
      auto it = prog->functions.find(f.name);
      if (it != prog->functions.end()) unit(it->second);
    }
    d.analysis = std::move(prog->analysis);
    return d;
  }

  d.error = CheckErrorOf(prog.error());
  detail::Checker checker(g, env);
  const Program& declared = checker.Declare();
  auto describe = [&](const std::string& name, const std::vector<Node>& nodes, const Unit& u) {
    std::map<std::string, NodeInfo> cards;
    // Cards are keyed by node id, so when a draft repeats an id the later node replaces the
    // earlier one.
    for (const Node& node : nodes) cards[node.id] = Alone(node, env, declared, u);
    d.nodes[name] = std::move(cards);
  };
  describe("", g.nodes, Unit{});
  for (const Function& f : g.functions) {
    auto it = declared.functions.find(f.name);
    if (it != declared.functions.end()) {
      describe(f.name, f.nodes, it->second);
    } else {
      // A function missing from the declared program still gets its cards drawn, against a unit
      // that holds nothing but its name.
      Unit bare;
      bare.name = f.name;
      describe(f.name, f.nodes, bare);
    }
  }
  if (!d.nodes.contains("")) d.nodes[""];
  // The check error is also placed on its card, found by function name and then node id; the main
  // graph's key is the empty name. An error from describing the card alone is kept, as it was
  // found on that very card.
  if (!d.error->node.empty()) {
    auto unit = d.nodes.find(d.error->function);
    if (unit != d.nodes.end()) {
      auto card = unit->second.find(d.error->node);
      if (card != unit->second.end() && !card->second.error) card->second.error = *d.error;
    }
  }
  return d;
}

nlohmann::ordered_json ToJSON(const NodeInfo& n) {
  nlohmann::ordered_json j;
  j["inputs"] = PinList(n.inputs);
  j["outputs"] = PinList(n.outputs);
  j["exec_outputs"] = n.exec_outs;
  j["exec"] = n.exec;
  // The key is left out when there is no error, so its presence alone marks a broken card.
  if (n.error) j["error"] = n.error->ToJSON();
  return j;
}

nlohmann::ordered_json ToJSON(const Description& d) {
  nlohmann::ordered_json j;
  nlohmann::ordered_json units = nlohmann::ordered_json::object();
  for (const auto& [name, cards] : d.nodes) {
    nlohmann::ordered_json m = nlohmann::ordered_json::object();
    for (const auto& [id, info] : cards) m[id] = ToJSON(info);
    units[name] = std::move(m);
  }
  j["nodes"] = std::move(units);
  if (d.error) j["error"] = d.error->ToJSON();
  if (d.analysis) j["analysis"] = ToJSON(*d.analysis);
  return j;
}

}  // namespace quillmere::blueprint
