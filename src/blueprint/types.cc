/*
 * Takes type texts apart one list layer at a time: Elem strips a layer and ListOf adds one.
 * Reading, binding and matching recurse through that pair until no list is left. An empty Type
 * serves throughout as the sign for no element or no match.
 */
#include "blueprint/types.h"

#include <array>

#include "base/format.h"

namespace quillmere::blueprint {
namespace {

// In the order they are looked up.
constexpr std::array<std::string_view, 9> kBaseNames = {"bool", "number", "text",   "date",  "record",
                                                        "json", "item",   "blocks", "secret"};

}  // namespace

Type Type::Elem() const {
  constexpr std::string_view kOpen = "list<";
  // "list<>" has 6 characters and is refused here; "list<T>" has 7 and gives "T".
  if (s_.size() <= kOpen.size() + 1 || !s_.starts_with(kOpen) || s_.back() != '>') return {};
  return Type(std::string_view(s_).substr(kOpen.size(), s_.size() - kOpen.size() - 1));
}

bool Type::Generic() const {
  if (s_ == "T") return true;
  Type e = Elem();
  return !e.empty() && e.Generic();
}

Type Type::Bind(const Type& chosen) const {
  if (s_ == "T") return chosen;
  Type e = Elem();
  if (e.empty()) return *this;
  return ListOf(e.Bind(chosen));
}

Type ListOf(const Type& elem) { return Type("list<" + elem.String() + ">"); }

Result<Type> ParseType(std::string_view text, int depth) {
  // The innermost name of three nested lists arrives at depth 3 and passes; a fourth list brings
  // it to 4.
  if (depth > 3) return Fail(Errorf("type %q: lists nested too deep", text));
  Type t(text);
  Type elem = t.Elem();
  if (!elem.empty()) {
    Type inner = TRY(ParseType(elem.String(), depth + 1));
    if (inner == kSecret) return Fail(Errorf("type %q: no list of secrets", text));
    return ListOf(inner);
  }
  for (std::string_view name : kBaseNames) {
    if (name == text) return t;
  }
  return Fail(Errorf("unknown type %q", text));
}

bool Assignable(const Type& source, const Type& target) {
  if (source == target) return true;
  // Must come before the test for any, or a secret could flow into an any pin.
  if (source == kSecret || source == kExec || target == kExec) return false;
  if (target == kAny) return true;
  if (target == kSecret) return source == kText;
  Type se = source.Elem(), te = target.Elem();
  // list<text> fits list<any>, but not list<secret>, although a lone text fits a secret.
  if (!se.empty() && !te.empty()) return te == kAny && Assignable(se, te);
  return false;
}

Type Unify(const Type& pattern, const Type& actual) {
  if (pattern == kT) {
    if (actual == kSecret || actual == kExec) return {};
    return actual;
  }
  Type pe = pattern.Elem(), ae = actual.Elem();
  // list<T> against list<list<text>> gives list<text>.
  if (!pe.empty() && !ae.empty()) return Unify(pe, ae);
  return {};
}

}  // namespace quillmere::blueprint
