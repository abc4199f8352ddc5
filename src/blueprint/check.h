// The checker: turns a parsed graph and what is known of its module into a compiled Program,
// or refuses it with the first coded check error it meets. Nothing runs a graph it refused.
// It keeps no state and changes neither the graph nor the catalogue: any number of checks
// run at once on any threads.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "blueprint/cards.h"
#include "blueprint/graph.h"
#include "blueprint/program.h"

namespace quillmere::blueprint {

// The limits of one graph, functions included.
inline constexpr int64_t kMaxCards = 2000;
inline constexpr int64_t kMaxLinks = 6000;
inline constexpr int64_t kMaxFunctions = 64;
inline constexpr int64_t kMaxVariables = 128;
inline constexpr int64_t kMaxComments = 200;
inline constexpr size_t kMaxCommentText = 2000;
inline constexpr size_t kMaxCardComment = 500;
inline constexpr int64_t kMaxParameters = 16;
inline constexpr int64_t kMaxVia = 16;
inline constexpr int kMaxCallDepth = 8;

// Compiles a graph against the module's environment; a refusal is a check error
// (CheckErrorOf). The Program refers to catalogue cards, never to the graph.
Result<Program> Check(const Graph& g, const Env& env);

// What the editor draws of one card: its pins, whether it takes an execution input, and the
// problem shown on it.
struct NodeInfo {
  std::vector<Pin> inputs;
  std::vector<Pin> outputs;
  std::vector<std::string> exec_outs;
  bool exec = false;  // neither pure nor an event card
  std::optional<Error> error;
};

// The editor's view of a graph: every card of every unit (the main unit under the empty
// name, each function under its name), the first check error, and the analysis when the
// graph checks.
struct Description {
  std::map<std::string, std::map<std::string, NodeInfo>> nodes;
  std::optional<Error> error;
  std::optional<Analysis> analysis;
};
// {"nodes": ..., "error" and "analysis" when set}; the pin lists always as arrays.
nlohmann::ordered_json ToJSON(const NodeInfo& n);
nlohmann::ordered_json ToJSON(const Description& d);

// Describes a graph for the editor with the arguments of Check. It never fails: on a
// refusal each card is described alone, from the catalogue and its pin rule, so that one bad
// link does not hide the pins of every other card.
Description Describe(const Graph& g, const Env& env);

// The code of a pin function's refusal: host, secret_leak or setting for the marked errors
// (at any depth of wrapping), config for any other.
std::string_view PinErrorCode(const quillmere::Error& err);

// The type of a JSON literal: bool, number, record (an object) or text; empty for null, an
// array or what is not JSON.
Type LiteralType(std::string_view raw);

}  // namespace quillmere::blueprint
