// The graph builder: starter graphs and hostile graphs are written as a short sequence of
// calls that assembles a Graph and writes it as the bytes of a graph.json. It places cards
// on the editor's canvas, turns values written "←node.pin" into data links, chains
// execution links, and refuses a card id used twice in one unit; it checks nothing else.
// Its failures are bugs in the code that builds, so they throw std::logic_error.
#pragma once

#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "blueprint/graph.h"

namespace quillmere::blueprint::build {

// Any value the builder encodes as JSON; objects keep the order they were given in.
using Any = nlohmann::ordered_json;
// Setting or pin name to value, visited in ascending name order.
using Values = std::map<std::string, Any, std::less<>>;

class B {
 public:
  // A builder over a new graph of format 1 with empty node and link lists, adding to the
  // main unit.
  B();

  // Adds a card: configuration and values (a value "←node.pin" is a link into that pin,
  // not a literal). Cards are placed on a diagonal that starts again at the top every 12
  // cards. Returns the id. Throws "build: card <id> twice".
  std::string N(std::string_view id, std::string_view card, const Values& config = {}, const Values& values = {});
  // Chains execution links between neighbours: a (or a.then when a has no dot) to b's
  // card .exec.
  void Then(std::initializer_list<std::string_view> refs);
  void Then(const std::vector<std::string>& refs);
  // Declares a variable; without a default no "default" key is written.
  void Var(std::string name, std::string type, std::string scope, std::optional<Any> default_value = std::nullopt);
  // Declares a function whose cards the body adds through the builder it is given.
  void Func(std::string name, std::vector<Param> inputs, std::vector<Param> outputs,
            const std::function<void(B&)>& body);
  // Stores a screen under its name (replacing one of that name); the graph becomes format 2.
  void Screen(const std::string& name, blueprint::Screen screen);
  // A per-language text of French and English, for a configuration or a value.
  static Any T(std::string_view fr, std::string_view en);

  // The whole graph as graph.json (the document writer's layout, a final newline).
  std::string JSON() const;
  const Graph& graph() const { return *graph_; }

 private:
  B(std::shared_ptr<Graph> graph, std::vector<Node>* nodes, std::vector<Link>* links);

  std::shared_ptr<Graph> graph_;
  std::vector<Node>* nodes_;
  std::vector<Link>* links_;
  std::set<std::string, std::less<>> ids_;
  double x_ = 0;
};

}  // namespace quillmere::blueprint::build
