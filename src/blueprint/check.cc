// The checker's pipeline, its limits, the declarations (variables, function signatures,
// points on wires) and the compilation of each unit's cards and links.
#include <algorithm>

#include "blueprint/check_internal.h"
#include "blueprint/patterns.h"

namespace quillmere::blueprint {

using detail::Checker;

// Compiles a parsed graph into a Program, stopping at the first refusal. Check builds a Checker
// whose Run first declares variables and function signatures, then compiles main and each function
// body, then runs the passes that need the whole graph. The steps share prog_, which they fill as
// they go, along with source_ (card back to its graph node) and order_ (each unit's data order).
// Their order matters: cards look up declarations, links look up cards, and the later passes read
// the linked cards.
int CNode::Out(std::string_view name) const {
  for (size_t k = 0; k < outs.size(); k++) {
    if (outs[k].name == name) return static_cast<int>(k);
  }
  return -1;
}

// Returns -1 for an unknown name. Callers must test for that before casting to size_t, as
// CompileLink does, or the index becomes huge.
int CNode::In(std::string_view name) const {
  for (size_t k = 0; k < ins.size(); k++) {
    if (ins[k].name == name) return static_cast<int>(k);
  }
  return -1;
}

// Keys appear in insertion order. Those under an if are left out when empty, zero or false, so a
// missing timer_min means no timer; the others are written even when empty.
nlohmann::ordered_json ToJSON(const Analysis& a) {
  nlohmann::ordered_json j;
  j["hosts"] = a.hosts;
  if (!a.configured_setting.empty()) j["configured_setting"] = a.configured_setting;
  j["settings"] = a.settings;
  j["secrets"] = a.secrets;
  j["surfaces"] = a.surfaces;
  j["actions"] = a.actions;
  j["storage"] = a.storage;
  if (a.timer_min != 0) j["timer_min"] = a.timer_min;
  j["check"] = a.check;
  if (!a.secret_hosts.empty()) j["secret_hosts"] = a.secret_hosts;
  if (!a.viewing.empty()) j["viewing"] = a.viewing;
  if (!a.account.empty()) j["account"] = a.account;
  if (a.is_public) j["public"] = true;
  if (!a.roles.empty()) j["roles"] = a.roles;
  j["nodes"] = a.nodes;
  return j;
}

// The tests run in order, so an error that matches several of the marked types gets the code of
// the first.
std::string_view PinErrorCode(const quillmere::Error& err) {
  if (As<HostError>(err) != nullptr) return kCodeHost;
  if (As<SecretError>(err) != nullptr) return kCodeSecretLeak;
  if (As<SettingError>(err) != nullptr) return kCodeSetting;
  return kCodeConfig;
}

Result<Program> Check(const Graph& g, const Env& env) { return Checker(g, env).Run(); }

namespace detail {
namespace {

bool IsName(std::string_view s) { return RE2::FullMatch(s, FixedPatterns().name); }

}  // namespace

// Limits comes first, so an oversized graph is refused before anything is compiled. Functions must
// precede every CompileUnit, because a call card resolves its callee while it is being compiled.
Result<Program> Checker::Run() {
  TRY(Limits());
  TRY(Variables());
  TRY(Functions());
  TRY(Vias());
  TRY(Screens());
  TRY(CompileUnit(prog_.main, g_.nodes, g_.links));
  for (const Function& f : g_.functions) {
    // Functions() has already emplaced a unit for each function or refused the graph, so this find
    // cannot miss.
    Unit& unit = prog_.functions.find(f.name)->second;
    TRY(CompileUnit(unit, f.nodes, f.links));
  }
  unit_ = nullptr;
  TRY(Calls());
  TRY(Flow());
  TRY(Analyse());
  Flows();
  TRY(ScreenActions());
  // prog_ is a member, so it needs an explicit move. The checker is spent afterwards: Run works
  // once per Checker.
  return std::move(prog_);
}

// Gathers what declarations it can from a graph that may be bad. Refusals are dropped on purpose,
// and each step keeps what it declared before its first bad entry.
const Program& Checker::Declare() {
  (void)Variables();
  (void)Functions();
  (void)Screens();
  unit_ = nullptr;
  return prog_;
}

// Main first, then the functions in graph order. The find is dereferenced unchecked, so
// Functions() must have succeeded before this is called.
std::vector<Unit*> Checker::UnitsInOrder() {
  std::vector<Unit*> units{&prog_.main};
  for (const Function& f : g_.functions) units.push_back(&prog_.functions.find(f.name)->second);
  return units;
}

// Cards, links and comments are summed over main and all functions: 1500 cards in main and 600 in
// one function make 2100 and are refused, though each unit alone would pass.
Status Checker::Limits() {
  size_t cards = g_.nodes.size(), links = g_.links.size(), comments = g_.comments.size();
  for (const Function& f : g_.functions) {
    cards += f.nodes.size();
    links += f.links.size();
    comments += f.comments.size();
  }
  if (cards > kMaxCards) return Refuse(kCodeTooLarge, "", "%d cards, %d at most", cards, kMaxCards);
  if (links > kMaxLinks) return Refuse(kCodeTooLarge, "", "%d links, %d at most", links, kMaxLinks);
  if (std::ssize(g_.functions) > kMaxFunctions) return Refuse(kCodeTooLarge, "", "%d functions at most", kMaxFunctions);
  if (std::ssize(g_.variables) > kMaxVariables) return Refuse(kCodeTooLarge, "", "%d variables at most", kMaxVariables);
  if (std::cmp_greater(comments, kMaxComments)) return Refuse(kCodeTooLarge, "", "%d comments at most", kMaxComments);
  auto long_comment = [](const std::vector<Comment>& cs) {
    return std::ranges::any_of(cs, [](const Comment& c) { return c.text.size() > kMaxCommentText; });
  };
  bool too_long = long_comment(g_.comments);
  for (const Function& f : g_.functions) too_long = too_long || long_comment(f.comments);
  if (too_long) return Refuse(kCodeTooLarge, "", "a comment of %d bytes at most", kMaxCommentText);
  prog_.analysis.nodes = static_cast<int64_t>(cards);
  return Ok();
}

Status Checker::Variables() {
  for (const Variable& v : g_.variables) {
    if (!IsName(v.name) || prog_.variables.contains(v.name))
      return Refuse(kCodeName, "", "bad or repeated variable name %q", v.name);
    Result<Type> type = ParseType(v.type);
    if (!type) return Refuse(kCodeType, "", "variable %s: %v", v.name, type.error());
    if (v.scope != "run" && v.scope != "session" && v.scope != "subject" && v.scope != "module")
      return Refuse(kCodeConfig, "", "variable %s: scope is run, session, subject or module", v.name);
    if (v.scope == "subject" && *type == kSecret)
      return Refuse(kCodeSecretLeak, "", "variable %s: a secret is never kept per person", v.name);
    // Without a default text the variable starts at the zero value of its type; otherwise the
    // parsed literal replaces it.
    Value def = Zero(*type);
    if (!v.default_value.empty()) {
      if (*type == kSecret) return Refuse(kCodeSecretLeak, "", "variable %s: a secret has no default", v.name);
      Result<Value> lit = ParseLiteral(*type, v.default_value);
      if (!lit) return Refuse(kCodeType, "", "variable %s: default: %v", v.name, lit.error());
      def = std::move(*lit);
    }
    prog_.variables.emplace(v.name, CVar{v.name, *type, v.scope, std::move(def)});
  }
  return Ok();
}

// Declares signatures only, leaving the bodies for CompileUnit. A card can therefore call a
// function that stands later in the list.
Status Checker::Functions() {
  for (const Function& f : g_.functions) {
    if (!IsName(f.name) || prog_.functions.contains(f.name))
      return Refuse(kCodeName, "", "bad or repeated function name %q", f.name);
    Unit unit;
    unit.name = f.name;
    TRY(Params(f, f.inputs, unit.inputs));
    TRY(Params(f, f.outputs, unit.outputs));
    prog_.functions.emplace(f.name, std::move(unit));
  }
  return Ok();
}

// Repeats are looked for in out alone, so an input and an output may share a name. The name exec
// is reserved because CompileLink takes a link to a pin of that name as an execution link.
Status Checker::Params(const Function& f, const std::vector<Param>& params, std::vector<Param2>& out) {
  for (const Param& p : params) {
    bool repeated = std::ranges::any_of(out, [&](const Param2& q) { return q.name == p.name; });
    if (!IsName(p.name) || repeated || p.name == "exec")
      return Refuse(kCodeName, "", "function %s: bad or repeated parameter %q", f.name, p.name);
    Result<Type> type = ParseType(p.type);
    if (!type) return Refuse(kCodeType, "", "function %s: %v", f.name, type.error());
    out.push_back({p.name, *type});
  }
  // Counted per list: 16 inputs and 16 outputs pass together, 17 inputs do not.
  if (std::ssize(out) > kMaxParameters)
    return Refuse(kCodeTooLarge, "", "function %s: %d parameters at most", f.name, kMaxParameters);
  return Ok();
}

Status Checker::Vias() {
  auto check = [&](const std::vector<Link>& links) -> Status {
    for (const Link& l : links) {
      if (l.via.empty()) continue;
      if (g_.format < 2) return Refuse(kCodeFormat, "", "points on a wire need graph format 2");
      if (std::ssize(l.via) > kMaxVia) return Refuse(kCodeTooLarge, "", "%d points at most on a wire", kMaxVia);
    }
    return Ok();
  };
  TRY(check(g_.links));
  for (const Function& f : g_.functions) TRY(check(f.links));
  return Ok();
}

// Every card exists before the first link is resolved, so links may name cards in any order. Types
// needs the finished links and goes in data order; the same order is kept in order_ for Flows.
Status Checker::CompileUnit(Unit& unit, const std::vector<Node>& nodes, const std::vector<Link>& links) {
  unit_ = &unit;
  for (const Node& node : nodes) TRY(CompileNode(unit, node));
  // Main is the unit with the empty name, and it needs no entry card.
  if (!unit.name.empty() && unit.entry == nullptr) return Refuse(kCodeFlow, "", "the function has no entry card");
  for (const Link& link : links) TRY(CompileLink(unit, link));
  std::vector<CNode*> order = TRY(DataOrder(unit));
  for (CNode* n : order) TRY(Types(*n, *source_.at(n)));
  TRY(ExecCycles(unit));
  order_[&unit] = std::move(order);
  return Ok();
}

Status Checker::CompileNode(Unit& unit, const Node& node) {
  const std::string& id = node.id;
  if (!RE2::FullMatch(id, FixedPatterns().card_id) || unit.by_id.contains(id))
    return Refuse(kCodeName, id, "bad or repeated card id %q", id);
  const Card* card = LookupCard(node.card);
  if (card == nullptr) return Refuse(kCodeUnknownCard, id, "no card %q in format %d", node.card, kFormat);
  if ((card->only == "main" && !unit.name.empty()) || (card->only == "function" && unit.name.empty()))
    return Refuse(kCodeFlow, id, "card %s cannot stand here", card->kind);
  if (node.comment.size() > kMaxCardComment)
    return Refuse(kCodeTooLarge, id, "a comment of %d bytes at most", kMaxCardComment);
  Result<Config> cfg = ParseConfig(*card, node.config);
  if (!cfg) return Refuse(kCodeConfig, id, "%v", cfg.error());

  NodeCheck nc{.node = &node, .cfg = std::move(*cfg), .env = &env_, .prog = &prog_, .unit = &unit};
  // The catalogue's pins are the starting point. A card with a pin rule has all three lists
  // replaced by the rule's result, not extended.
  Pins pins{card->inputs, card->outputs, card->exec_outs};
  if (card->pins) {
    Result<Pins> p = card->pins(nc);
    if (!p) return Refuse(PinErrorCode(p.error()), id, "%v", p.error());
    pins = std::move(*p);
  }

  auto n = std::make_unique<CNode>();
  n->id = id;
  n->card = card;
  n->outs = std::move(pins.outputs);
  n->exec_outs = std::move(pins.exec_outs);
  // Parallel to exec_outs: next[k] is the card that output k leads to, null while it is unlinked.
  n->next.assign(n->exec_outs.size(), nullptr);
  n->extra = std::move(nc.extra);
  for (Pin& p : pins.inputs) n->ins.push_back(Input{std::move(p)});
  if (card->kind == "var.get" || card->kind == "var.set") {
    n->var = nc.Variable().value_or(nullptr);
  } else if (card->kind == "function.call") {
    // An undeclared name leaves callee null here without refusing the card, so later code must
    // test it, as Flows does.
    if (const auto* name = std::get_if<std::string>(&nc.cfg.at("function"))) {
      auto it = prog_.functions.find(*name);
      if (it != prog_.functions.end()) n->callee = &it->second;
    }
  } else if (card->kind == "function.entry") {
    if (unit.entry != nullptr) return Refuse(kCodeFlow, id, "a function has one entry");
    unit.entry = n.get();
  }
  // Moved only now, because the function lookup above still reads nc.cfg.
  n->cfg = std::move(nc.cfg);
  source_[n.get()] = &node;
  // The raw pointers in by_id, source_ and entry stay valid when n moves into unit.nodes, since
  // only the unique_ptr moves and the card stays where it is.
  unit.by_id.emplace(id, n.get());
  unit.nodes.push_back(std::move(n));
  return Ok();
}

// The target pin decides the kind of link: exec makes it an execution link stored on the source
// card, anything else a data link stored on the target's input.
Status Checker::CompileLink(Unit& unit, const Link& link) {
  PinRef from = SplitPin(link.from), to = SplitPin(link.to);
  if (!from.ok || !to.ok) return Refuse(kCodePin, "", "link %q → %q: write node.pin", link.from, link.to);
  auto src_it = unit.by_id.find(from.node), dst_it = unit.by_id.find(to.node);
  if (src_it == unit.by_id.end() || dst_it == unit.by_id.end())
    return Refuse(kCodePin, "", "link %s → %s: no such card", link.from, link.to);
  CNode& src = *src_it->second;
  CNode& dst = *dst_it->second;
  auto exec_out = std::ranges::find(src.exec_outs, from.pin);

  if (to.pin == "exec") {
    if (exec_out == src.exec_outs.end()) return Refuse(kCodePin, src.id, "no execution output %q", from.pin);
    if (dst.card->pure || dst.card->event) return Refuse(kCodePin, dst.id, "this card has no execution input");
    // The position of the output's name is also its slot in next: with exec_outs {a, b}, a link
    // from b fills next[1]. A second link from b finds the slot taken and is refused.
    CNode*& next = src.next[static_cast<size_t>(exec_out - src.exec_outs.begin())];
    if (next != nullptr)
      return Refuse(kCodePin, src.id, "execution output %q leads to one card only: use a sequence", from.pin);
    next = &dst;
    return Ok();
  }

  int out = src.Out(from.pin);
  if (out < 0) {
    // The name exists but is an execution output wired to a data input, which is reported as a
    // type error and not as an unknown pin.
    if (exec_out != src.exec_outs.end())
      return Refuse(kCodeType, src.id, "execution output %q goes to an exec input", from.pin);
    return Refuse(kCodePin, src.id, "no output %q", from.pin);
  }
  int in = dst.In(to.pin);
  if (in < 0) return Refuse(kCodePin, dst.id, "no input %q", to.pin);
  Input& input = dst.ins[static_cast<size_t>(in)];
  // An input takes one source, while a data output may feed many inputs, as nothing is recorded on
  // the source card.
  if (input.from != nullptr) return Refuse(kCodePin, dst.id, "input %q has two links", to.pin);
  input.from = &src;
  input.from_out = out;
  return Ok();
}

}  // namespace detail
}  // namespace quillmere::blueprint
