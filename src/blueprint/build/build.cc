/*
 * Assembles a Graph through pointers to the node and link lists of one unit, either the main graph
 * or a function. A function's builder shares the Graph with its parent, so variables and screens
 * land in the same place, while card ids and canvas positions are counted per builder. JSON writes
 * the Graph as it stands when called.
 */
#include "blueprint/build/build.h"

#include <stdexcept>

namespace quillmere::blueprint::build {
namespace {

// The arrow that marks a value as a link from an output ("←fetch.items").
constexpr std::string_view kArrow = "\u2190";

Raw Encode(const Any& v) {
  try {
    // dump throws on text that is not valid UTF-8.
    return v.dump();
  } catch (const nlohmann::json::exception& e) {
    throw std::logic_error(std::string("build: ") + e.what());
  }
}

}  // namespace

B::B() : graph_(std::make_shared<Graph>()) {
  graph_->format = 1;
  nodes_ = &graph_->nodes;
  links_ = &graph_->links;
}

B::B(std::shared_ptr<Graph> graph, std::vector<Node>* nodes, std::vector<Link>* links)
    : graph_(std::move(graph)), nodes_(nodes), links_(links) {}

std::string B::N(std::string_view id, std::string_view card, const Values& config, const Values& values) {
  if (ids_.contains(id)) throw std::logic_error("build: card " + std::string(id) + " twice");
  ids_.emplace(id);
  Node n;
  n.id = id;
  n.card = card;
  for (const auto& [pin, v] : values) {
    // On card "show", pin "list" with the value "←fetch.items" becomes a link from "fetch.items"
    // to "show.list". Only values are tested for the arrow; in the configuration such a text stays
    // a literal.
    if (v.is_string() && v.get_ref<const std::string&>().starts_with(kArrow)) {
      links_->push_back(Link{v.get<std::string>().substr(kArrow.size()), n.id + "." + pin, {}});
      continue;
    }
    n.values[pin] = Encode(v);
  }
  for (const auto& [name, v] : config) n.config[name] = Encode(v);
  // x grows by 40 with each card and y wraps: the 13th card of a unit stands at x 480, y 0.
  n.at = Position{x_, static_cast<double>(nodes_->size() % 12) * 120};
  x_ += 40;
  nodes_->push_back(std::move(n));
  return std::string(id);
}

void B::Then(std::initializer_list<std::string_view> refs) {
  Then(std::vector<std::string>(refs.begin(), refs.end()));
}

void B::Then(const std::vector<std::string>& refs) {
  for (size_t k = 0; k + 1 < refs.size(); k++) {
    const std::string& a = refs[k];
    const std::string& b = refs[k + 1];
    // A middle entry is first a target, where its pin is dropped, then a source, where it is kept:
    // "start", "check.true", "show" link start.then to check.exec and check.true to show.exec.
    std::string from = a.find('.') != std::string::npos ? a : a + ".then";
    std::string to = b.substr(0, b.find('.')) + ".exec";
    links_->push_back(Link{std::move(from), std::move(to), {}});
  }
}

void B::Var(std::string name, std::string type, std::string scope, std::optional<Any> default_value) {
  Variable v{std::move(name), std::move(type), std::move(scope), {}};
  if (default_value) v.default_value = Encode(*default_value);
  graph_->variables.push_back(std::move(v));
}

void B::Func(std::string name, std::vector<Param> inputs, std::vector<Param> outputs,
             const std::function<void(B&)>& body) {
  Function f{std::move(name), std::move(inputs), std::move(outputs), {}, {}, {}};
  graph_->functions.push_back(f);
  B sub(graph_, &f.nodes, &f.links);
  // The body fills the lists of the local f, which then replaces the entry pushed above.
  body(sub);
  graph_->functions.back() = std::move(f);
}

void B::Screen(const std::string& name, blueprint::Screen screen) {
  graph_->screens[name] = std::move(screen);
  graph_->format = 2;
}

Any B::T(std::string_view fr, std::string_view en) {
  // Encoded like a map: keys in ascending order.
  Any t = Any::object();
  t["en"] = en;
  t["fr"] = fr;
  return t;
}

std::string B::JSON() const {
  Result<std::string> out = Write(*graph_);
  if (!out) throw std::logic_error("build: " + out.error().Message());
  return std::move(*out);
}

}  // namespace quillmere::blueprint::build
