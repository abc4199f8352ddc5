// The checker's steps over compiled cards: the data order of a unit and the typing of each
// card in it, execution loops, calls between functions, and the flow step (which events
// reach each card, what return cards answer, what refusals name, and that no card reads a
// value its event has not computed). Every walk is iterative with a mark per card, so a
// chain of 2000 cards costs no stack.
#include <algorithm>
#include <functional>
#include <unordered_set>

#include "blueprint/check_internal.h"
#include "blueprint/roles.h"

namespace quillmere::blueprint {

Type LiteralType(std::string_view raw) {
  Result<nlohmann::json> j = DecodeJSON(raw);
  if (!j) return {};
  if (j->is_boolean()) return kBool;
  if (j->is_number()) return kNumber;
  if (j->is_object()) return kRecord;
  if (j->is_string()) return kText;
  return {};
}

namespace detail {
namespace {

enum class Mark { kNone, kBusy, kDone };

// A depth-first walk with marks, in the order a recursive visit would take: each card's
// neighbours (given by next(card, k) for k = 0, 1, ... until null) are visited before the
// card is done. Meeting a card in progress calls loop(card) and stops; done(card) is called
// as each card is finished.
template <class Next, class Done>
CNode* Walk(const Unit& unit, Next&& next, Done&& done) {
  std::unordered_map<const CNode*, Mark> marks;
  std::vector<std::pair<CNode*, size_t>> stack;
  for (const auto& root : unit.nodes) {
    if (marks[root.get()] != Mark::kNone) continue;
    marks[root.get()] = Mark::kBusy;
    stack.push_back({root.get(), 0});
    while (!stack.empty()) {
      auto& [n, k] = stack.back();
      std::optional<CNode*> to = next(*n, k++);
      if (!to) {
        marks[n] = Mark::kDone;
        done(n);
        stack.pop_back();
        continue;
      }
      if (*to == nullptr) continue;
      Mark& m = marks[*to];
      if (m == Mark::kBusy) return *to;
      if (m == Mark::kDone) continue;
      m = Mark::kBusy;
      stack.push_back({*to, 0});
    }
  }
  return nullptr;
}

// Appends what is not there yet.
void AddOnce(std::vector<const CNode*>& list, const CNode* n) {
  if (std::ranges::find(list, n) == list.end()) list.push_back(n);
}

}  // namespace

Result<std::vector<CNode*>> Checker::DataOrder(const Unit& unit) {
  std::vector<CNode*> order;
  CNode* loop = Walk(
      unit,
      [](const CNode& n, size_t k) -> std::optional<CNode*> {
        if (k >= n.ins.size()) return std::nullopt;
        return n.ins[k].from;
      },
      [&](CNode* n) { order.push_back(n); });
  if (loop != nullptr) return Refuse(kCodeCycle, loop->id, "a loop of data links: a value cannot depend on itself");
  return order;
}

Status Checker::Types(CNode& n, const Node& node) {
  const std::string& kind = n.card->kind;
  Type binding;
  if (kind != "convert.to" && kind != "record.get" && kind != "store.get") {
    if (auto it = n.cfg.find("type"); it != n.cfg.end()) {
      if (const auto* t = std::get_if<std::string>(&it->second)) binding = *t;
    }
  }
  bool generic = std::ranges::any_of(n.ins, [](const Input& i) { return i.type.Generic(); }) ||
                 std::ranges::any_of(n.outs, [](const Pin& p) { return p.type.Generic(); });
  if (generic) {
    for (const Input& in : n.ins) {
      if (in.from == nullptr || !in.type.Generic()) continue;
      const Type& source = in.from->outs[static_cast<size_t>(in.from_out)].type;
      Type unified = Unify(in.type, source);
      if (unified.empty()) {
        if (source == kSecret) return Refuse(kCodeSecretLeak, n.id, "a secret cannot go into %q", in.name);
        return Refuse(kCodeType, n.id, "input %q takes %s, not %s", in.name, in.type, source);
      }
      if (!binding.empty() && binding != unified)
        return Refuse(kCodeType, n.id, "input %q is %s where %s is expected", in.name, unified, binding);
      binding = unified;
    }
    if (binding.empty()) {
      // Only the first input typed exactly T that has a value is looked at.
      for (const Input& in : n.ins) {
        if (in.type != kT) continue;
        auto v = node.values.find(in.name);
        if (v == node.values.end()) continue;
        binding = LiteralType(v->second);
        break;
      }
    }
    if (binding.empty())
      return Refuse(kCodeType, n.id, "the type of this card is unknown: link an input, or set its type");
    for (Input& in : n.ins) in.type = in.type.Bind(binding);
    for (Pin& out : n.outs) out.type = out.type.Bind(binding);
  }

  for (const auto& [name, raw] : node.values) {
    int k = n.In(name);
    if (k < 0) return Refuse(kCodePin, n.id, "a value for input %q, which this card does not have", name);
    if (n.ins[static_cast<size_t>(k)].from != nullptr)
      return Refuse(kCodePin, n.id, "input %q is linked and has a value", name);
  }

  for (Input& in : n.ins) {
    if (in.from != nullptr) {
      const Type& source = in.from->outs[static_cast<size_t>(in.from_out)].type;
      if (Assignable(source, in.type)) continue;
      if (source == kSecret)
        return Refuse(kCodeSecretLeak, n.id, "a secret cannot go into %q: only into a request's header or body",
                      in.name);
      return Refuse(kCodeType, n.id, "input %q takes %s, not %s", in.name, in.type, source);
    }
    if (auto v = node.values.find(in.name); v != node.values.end()) {
      Result<Value> lit = ParseLiteral(in.type, v->second);
      if (!lit) return Refuse(kCodeType, n.id, "value of %q: %v", in.name, lit.error());
      in.literal = std::move(*lit);
      in.has_literal = true;
      continue;
    }
    if (!in.optional) return Refuse(kCodeUnlinked, n.id, "input %q needs a link or a value", in.name);
  }
  return Ok();
}

Status Checker::ExecCycles(const Unit& unit) {
  CNode* loop = Walk(
      unit,
      [](const CNode& n, size_t k) -> std::optional<CNode*> {
        if (k >= n.next.size()) return std::nullopt;
        return n.next[k];
      },
      [](CNode*) {});
  if (loop != nullptr)
    return Refuse(kCodeCycle, loop->id, "a loop of execution links: only “for each” repeats, over a bounded list");
  return Ok();
}

Status Checker::Calls() {
  // At most 65 units: the recursion over callees stays shallow.
  std::unordered_map<const Unit*, Mark> marks;
  std::unordered_map<const Unit*, int> depths;
  std::function<Result<int>(const Unit&)> depth = [&](const Unit& u) -> Result<int> {
    Mark& m = marks[&u];
    if (m == Mark::kDone) return depths[&u];
    if (m == Mark::kBusy) {
      Error e{std::string(kCodeRecursion), "a function calls itself: it could never end"};
      e.function = u.name;
      return Fail(NewError(std::move(e)));
    }
    m = Mark::kBusy;
    int d = 0;
    for (const auto& n : u.nodes) {
      if (n->callee != nullptr) d = std::max(d, 1 + TRY(depth(*n->callee)));
    }
    marks[&u] = Mark::kDone;
    depths[&u] = d;
    return d;
  };
  for (Unit* u : UnitsInOrder()) {
    int d = TRY(depth(*u));
    if (d > kMaxCallDepth) {
      Error e{std::string(kCodeRecursion), Sprintf("functions nested %d deep, %d at most", d, kMaxCallDepth)};
      e.function = u->name;
      return Fail(NewError(std::move(e)));
    }
  }
  return Ok();
}

Status Checker::Flow() {
  for (Unit* u : UnitsInOrder()) {
    unit_ = u;
    TRY(FlowOfUnit(*u));
  }
  unit_ = nullptr;
  return Ok();
}

Status Checker::FlowOfUnit(Unit& unit) {
  // 1. The events that reach each card.
  for (const auto& ev : unit.nodes) {
    if (!ev->card->event) continue;
    std::unordered_set<const CNode*> seen{ev.get()};
    std::vector<CNode*> stack{ev.get()};
    while (!stack.empty()) {
      CNode* n = stack.back();
      stack.pop_back();
      n->events.push_back(ev.get());
      // Pushed in reverse so that the outputs are followed in their order.
      for (auto it = n->next.rbegin(); it != n->next.rend(); ++it) {
        if (*it != nullptr && seen.insert(*it).second) stack.push_back(*it);
      }
    }
  }

  // 2. What return cards answer and what refusals name.
  for (const auto& n : unit.nodes) {
    const std::string& kind = n->card->kind;
    if (std::optional<std::string_view> answered = AnsweredEvents(kind)) {
      for (const CNode* ev : n->events) {
        if (!Answers(kind, ev->card->kind))
          return Refuse(kCodeFlow, n->id, "%s answers %s, not %s", kind, *answered, ev->card->kind);
      }
    } else if (kind == "return.refusal") {
      std::string refusal = n->cfg.Str("kind");
      for (const CNode* ev : n->events) {
        const RoleMethod* role = RoleByEvent(ev->card->kind);
        if (role == nullptr)
          return Refuse(kCodeFlow, n->id, "a refusal answers a request of the server (a role's event), not %s",
                        ev->card->kind);
        if (!refusal.empty() && HasRefusalCodes(role->role) && !RefusalCodeOf(role->role, refusal))
          return Refuse(kCodeFlow, n->id, "the %s role has no refusal %q", role->role, refusal);
      }
    }
  }

  // 3. Values read across events. The sources of a pure card are worked out in data order,
  // so those of the cards it reads are known; each list holds a card once, so no list
  // outgrows the unit however often pure cards read one another.
  std::unordered_map<const CNode*, std::vector<const CNode*>> pure_sources;
  auto sources_of = [&](const CNode& n) {
    std::vector<const CNode*> out;
    for (const Input& in : n.ins) {
      if (in.from == nullptr) continue;
      if (!in.from->card->pure) {
        AddOnce(out, in.from);
        continue;
      }
      for (const CNode* s : pure_sources[in.from]) AddOnce(out, s);
    }
    return out;
  };
  for (const CNode* n : order_.at(&unit)) {
    if (n->card->pure) pure_sources[n] = sources_of(*n);
  }
  for (const auto& n : unit.nodes) {
    if (n->card->pure) continue;
    for (const CNode* source : sources_of(*n)) {
      for (const CNode* ev : n->events) {
        if (std::ranges::find(source->events, ev) == source->events.end())
          return Refuse(kCodeFlow, n->id, "it reads a value of %s, which has not run when %s starts it", source->id,
                        ev->id);
      }
    }
  }
  return Ok();
}

}  // namespace detail
}  // namespace quillmere::blueprint
