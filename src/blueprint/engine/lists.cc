// The list, record and JSON cards. None changes a value in place: every card that "changes"
// a list, a record or a JSON value makes a new one, since other cards may read the same.
#include <cmath>
#include <unordered_set>

#include "base/format.h"
#include "base/jsoncursor.h"
#include "base/strings.h"
#include "blueprint/engine/internal.h"
#include "blueprint/graph.h"

namespace quillmere::blueprint::engine::detail {
namespace {

using Outs = Result<std::vector<Value>>;

// Gives a reference to the list inside the value, or to one shared empty list when the value holds
// something else, so a wrong kind reads as no elements. The reference points into the argument, so
// the value must outlive every use of it.
const List& ListOf(const Value& v) {
  static const List empty;
  const auto* l = std::get_if<List>(&v);
  return l != nullptr ? *l : empty;
}

// The same for records: anything that is not a record reads as one without fields, and the result
// lives only as long as the value passed in.
const Rec& RecOf(const Value& v) {
  static const Rec empty;
  const auto* r = std::get_if<Rec>(&v);
  return r != nullptr ? *r : empty;
}

// What filtering, de-duplicating and sorting look at in an element: the element itself, or
// the named field of a record, or the named member of a JSON object in graph form.
Value Probe(const Value& e, const std::string& field) {
  // With no field named, the element is its own probe; a missing field or an element of another
  // kind gives nothing rather than a failure.
  if (field.empty()) return e;
  if (const auto* r = std::get_if<Rec>(&e)) {
    auto it = r->find(field);
    return it != r->end() ? it->second : Value();
  }
  if (const auto* j = std::get_if<JSONValue>(&e); j != nullptr && j->v.is_object()) {
    auto it = j->v.find(field);
    // The member is turned from raw JSON into graph form, so that a JSON number meets the number
    // branch of Same and Ordered instead of being compared as text.
    return it != j->v.end() ? FromJSON(*it) : Value();
  }
  return Value();
}

// Numbers compare as numbers; any other pair by its texts, byte for byte.
bool Same(const Value& a, const Value& b) {
  // Two numbers never reach the text branch. A number beside a text does: the number 1 and the
  // text "1" both write as "1" and so count as the same here, though list.unique keeps them apart.
  const double* x = std::get_if<double>(&a);
  const double* y = std::get_if<double>(&b);
  if (x != nullptr && y != nullptr) return *x == *y;
  return TextOf(a) == TextOf(b);
}

// The nanoseconds decide only between dates within the same second.
bool Before(const Date& a, const Date& b) { return a.seconds != b.seconds ? a.seconds < b.seconds : a.nanos < b.nanos; }

// Numbers by value and dates by time decide at once; any other pair compares its texts.
std::optional<bool> Ordered(const Value& a, const Value& b) {
  // An empty result means that neither rule applies and the caller has to compare texts. A number
  // beside a date is such a pair too.
  const double* x = std::get_if<double>(&a);
  const double* y = std::get_if<double>(&b);
  if (x != nullptr && y != nullptr) return *x < *y;
  const Date* d = std::get_if<Date>(&a);
  const Date* e = std::get_if<Date>(&b);
  if (d != nullptr && e != nullptr) return Before(*d, *e);
  return std::nullopt;
}

// Numbers by value, dates by time, anything else by text: numbers mixed with texts compare
// as texts, so this is no strict weak order over mixed lists.
bool Less(const Value& a, const Value& b) {
  // Compared as texts, the number 10 comes before the text "9", because "1" sorts before "9"; as
  // two numbers they go the other way.
  if (std::optional<bool> o = Ordered(a, b)) return *o;
  return TextOf(a) < TextOf(b);
}

// The probes of a list with their texts computed once, when first compared as texts.
class Probes {
 public:
  // The text slots get their full number here and the vector never grows afterwards, so the
  // references Text hands out stay valid while a second text is being computed.
  Probes(const List& list, const std::string& field) : texts_(list.size()) {
    probes_.reserve(list.size());
    for (const Value& e : list) probes_.push_back(Probe(e, field));
  }
  size_t size() const { return probes_.size(); }
  const Value& operator[](size_t i) const { return probes_[i]; }
  // Less over the probes at i and j.
  bool Less(size_t i, size_t j) {
    // Follows the same rules as the free function Less; the two must stay in step, or list.filter
    // and list.sort would disagree about order.
    if (std::optional<bool> o = Ordered(probes_[i], probes_[j])) return *o;
    return Text(i) < Text(j);
  }

 private:
  const std::string& Text(size_t i) {
    // Filled on first use, so a list of only numbers or only dates never has its texts made, and a
    // long mixed list makes each text once instead of once per comparison.
    if (!texts_[i]) texts_[i] = TextOf(probes_[i]);
    return *texts_[i];
  }
  std::vector<Value> probes_;
  std::vector<std::optional<std::string>> texts_;
};

// A stable merge sort of positions that takes the right element first only when `first`
// says so. It reads inside the list and ends whatever the comparison answers, which matters
// here: over mixed numbers and texts, less is not a strict weak order (9 < 10, 10 < "5",
// "5" < 9), and the library's sorts may then read outside the range.
template <class First>
std::vector<size_t> MergeSort(size_t n, First first) {
  // Sorts places, not values: a holds the sorted runs of the current width and b receives the
  // merged ones.
  std::vector<size_t> a(n), b(n);
  for (size_t i = 0; i < n; i++) a[i] = i;
  // Runs double in width each pass: five elements take passes of width 1, 2 and 4.
  for (size_t width = 1; width < n; width *= 2) {
    for (size_t lo = 0; lo < n; lo += 2 * width) {
      // Both bounds are clamped to n, so a last run without a partner has mid and hi at n and is
      // just copied. With n = 5 and width 1, the run at lo = 4 gets mid = hi = 5. The copy is
      // needed because the buffers swap after each pass.
      const size_t mid = std::min(lo + width, n), hi = std::min(lo + 2 * width, n);
      size_t i = lo, j = mid, k = lo;
      while (i < mid && j < hi) b[k++] = first(a[j], a[i]) ? a[j++] : a[i++];
      while (i < mid) b[k++] = a[i++];
      while (j < hi) b[k++] = a[j++];
    }
    std::swap(a, b);
  }
  return a;
}

// The number of pins varies from card to card, so the inputs are read by position here instead of
// by name through Compute.
Outs ListMake(Run& r, Frame& f, const CNode& card) {
  List out;
  for (size_t i = 0; i < card.ins.size(); i++) {
    if (card.ins[i].from == nullptr && !card.ins[i].has_literal) continue;  // skipped, not a zero
    out.push_back(TRY(r.Input(f, card, i)));
  }
  return std::vector<Value>{std::move(out)};
}

Outs ListCount(Run& r, Frame& f, const CNode& card) {
  return std::vector<Value>{static_cast<double>(ListOf(TRY(r.Arg(f, card, "list"))).size())};
}

// This split recurs below: the short function only reads inputs through Compute, and the body does
// the work after they are read. The body is marked noinline so that its working values do not end
// up in the frame that stays on the stack while long chains of input cards are computed.
Outs ListGetBody(Run& r, const CNode& card, std::vector<Value>& in);
Outs ListGet(Run& r, Frame& f, const CNode& card) { return Compute(r, f, card, {"list", "index"}, &ListGetBody); }
[[gnu::noinline]] Outs ListGetBody(Run&, const CNode& card, std::vector<Value>& in) {
  const List& list = ListOf(in[0]);
  // Truncation comes first, so 1.9 means place 1 and -0.5 means place 0, not the last element.
  int64_t i = Whole(AsNumber(in[1]));
  const int64_t n = static_cast<int64_t>(list.size());
  // A negative index counts from the end: in a list of three, -1 becomes 2, while -4 becomes -1
  // and falls out of range below.
  if (i < 0) i += n;
  // Out of range is no failure: the card gives the zero of its first output's type, with false as
  // the second output.
  if (i < 0 || i >= n) return std::vector<Value>{Zero(card.outs.empty() ? Type() : card.outs[0].type), false};
  return std::vector<Value>{list[static_cast<size_t>(i)], true};
}

Outs ListAppendBody(Run& r, const CNode& card, std::vector<Value>& in);
Outs ListAppend(Run& r, Frame& f, const CNode& card) { return Compute(r, f, card, {"list", "item"}, &ListAppendBody); }
[[gnu::noinline]] Outs ListAppendBody(Run&, const CNode&, std::vector<Value>& in) {
  // A full copy, because the list may also be read by other cards. An input that is not a list
  // starts from the empty one and gives a list of one.
  List out = ListOf(in[0]);
  out.push_back(std::move(in[1]));
  return std::vector<Value>{std::move(out)};
}

Outs ListConcatBody(Run& r, const CNode& card, std::vector<Value>& in);
Outs ListConcat(Run& r, Frame& f, const CNode& card) { return Compute(r, f, card, {"a", "b"}, &ListConcatBody); }
[[gnu::noinline]] Outs ListConcatBody(Run& r, const CNode& card, std::vector<Value>& in) {
  const List& a = ListOf(in[0]);
  const List& b = ListOf(in[1]);
  // Checked before anything is reserved or copied, so an oversized result costs no memory. A
  // result of exactly the limit is allowed.
  if (static_cast<int64_t>(a.size() + b.size()) > r.lim.list) return Fail(LongList(r.lim.list, card));
  List out;
  out.reserve(a.size() + b.size());
  out.insert(out.end(), a.begin(), a.end());
  out.insert(out.end(), b.begin(), b.end());
  return std::vector<Value>{std::move(out)};
}

Outs ListSliceBody(Run& r, const CNode& card, std::vector<Value>& in);
Outs ListSlice(Run& r, Frame& f, const CNode& card) {
  return Compute(r, f, card, {"list", "start", "count"}, &ListSliceBody);
}
[[gnu::noinline]] Outs ListSliceBody(Run&, const CNode&, std::vector<Value>& in) {
  const List& list = ListOf(in[0]);
  // The iterator arithmetic below has no checks of its own; it relies on SliceBounds giving 0 <=
  // start <= end <= the list's size.
  auto [start, end] = SliceBounds(static_cast<int64_t>(list.size()), AsNumber(in[1]), in[2]);
  return std::vector<Value>{List(list.begin() + start, list.begin() + end)};
}

Outs ListReverse(Run& r, Frame& f, const CNode& card) {
  // The value is kept in a local because ListOf returns a reference into it.
  Value in = TRY(r.Arg(f, card, "list"));
  const List& list = ListOf(in);
  return std::vector<Value>{List(list.rbegin(), list.rend())};
}

Outs ListContainsBody(Run& r, const CNode& card, std::vector<Value>& in);
Outs ListContains(Run& r, Frame& f, const CNode& card) {
  return Compute(r, f, card, {"list", "value"}, &ListContainsBody);
}
// Stops at the first match. With Same as the test, a list holding the number 5 also contains the
// text "5".
[[gnu::noinline]] Outs ListContainsBody(Run&, const CNode&, std::vector<Value>& in) {
  for (const Value& e : ListOf(in[0])) {
    if (Same(e, in[1])) return std::vector<Value>{true};
  }
  return std::vector<Value>{false};
}

Outs ListFilterBody(Run& r, const CNode& card, std::vector<Value>& in);
Outs ListFilter(Run& r, Frame& f, const CNode& card) { return Compute(r, f, card, {"list", "value"}, &ListFilterBody); }
[[gnu::noinline]] Outs ListFilterBody(Run&, const CNode& card, std::vector<Value>& in) {
  const List& list = ListOf(in[0]);
  const Value& value = in[1];
  const std::string field = card.cfg.Str("field");
  const std::string op = card.cfg.Str("op");
  // Made once, outside the loop, since the value is the same for every element. An empty text is
  // found in every probe, so "contains" with it keeps the whole list.
  const std::string value_text = op == "contains" ? TextOf(value) : std::string();
  List out;
  for (const Value& e : list) {
    // Only the test looks at the probe; what is kept is the whole element, in its original order.
    const Value probe = Probe(e, field);
    // Stays false for an operator not listed below, which therefore gives an empty list.
    bool keep = false;
    if (op == "eq") {
      keep = Same(probe, value);
    } else if (op == "ne") {
      keep = !Same(probe, value);
    } else if (op == "lt") {
      keep = Less(probe, value);
    } else if (op == "gt") {
      // Greater-than is Less with the sides swapped, so elements equal to the value are dropped by
      // both "lt" and "gt".
      keep = Less(value, probe);
    } else if (op == "contains") {
      keep = TextOf(probe).find(value_text) != std::string::npos;
    } else if (op == "empty") {
      keep = Empty(probe);
    } else if (op == "not_empty") {
      keep = !Empty(probe);
    }
    if (keep) out.push_back(e);
  }
  return std::vector<Value>{std::move(out)};
}

Outs ListUniqueBody(Run& r, const CNode& card, std::vector<Value>& in);
Outs ListUnique(Run& r, Frame& f, const CNode& card) { return Compute(r, f, card, {"list"}, &ListUniqueBody); }
// The first element with a given key wins and the order is kept. Elements lacking the named field
// all probe as nothing, share one key, and so leave only the first of them.
[[gnu::noinline]] Outs ListUniqueBody(Run& r, const CNode& card, std::vector<Value>& in) {
  const List& list = ListOf(in[0]);
  const std::string field = card.cfg.Str("field");
  std::unordered_set<std::string> seen;
  List out;
  for (const Value& e : list) {
    const Value probe = Probe(e, field);
    // The number 1 and the text "1" are two keys.
    std::string key = (std::holds_alternative<double>(probe) ? "n:" : "") + TextOf(probe);
    if (seen.insert(std::move(key)).second) out.push_back(e);
  }
  // One step for every 64 elements, rounded down: 1000 elements cost 15 steps and fewer than 64
  // cost none.
  TRY(ChargeSteps(r, static_cast<int64_t>(list.size() / 64)));
  return std::vector<Value>{std::move(out)};
}

Outs ListSortBody(Run& r, const CNode& card, std::vector<Value>& in);
Outs ListSort(Run& r, Frame& f, const CNode& card) { return Compute(r, f, card, {"list"}, &ListSortBody); }
[[gnu::noinline]] Outs ListSortBody(Run& r, const CNode& card, std::vector<Value>& in) {
  const List& list = ListOf(in[0]);
  // Any order other than "desc" sorts ascending.
  std::vector<size_t> order = SortOrder(list, card.cfg.Str("field"), card.cfg.Str("order") == "desc");
  List out;
  out.reserve(list.size());
  for (size_t i : order) out.push_back(list[i]);
  TRY(ChargeSteps(r, static_cast<int64_t>(list.size() / 64)));
  return std::vector<Value>{std::move(out)};
}

// Builds the record from the card's own pins, each pin's name becoming the field's name. A linked
// pin makes a field even when its value turns out to be nothing, which record.get then reports as
// not found.
Outs RecordMake(Run& r, Frame& f, const CNode& card) {
  Rec out;
  for (size_t i = 0; i < card.ins.size(); i++) {
    if (card.ins[i].from == nullptr && !card.ins[i].has_literal) continue;  // absent, not a zero
    out[card.ins[i].name] = TRY(r.Input(f, card, i));
  }
  return std::vector<Value>{std::move(out)};
}

// A record field's value given as the type record.get promises.
Result<Value> As(const Value& v, const Type& type) {
  // A list is checked element by element against its element type, nested lists by recursion, and
  // one element that does not fit fails the whole list.
  if (type.IsList()) {
    const auto* l = std::get_if<List>(&v);
    if (l == nullptr) return Fail(quillmere::Error::New(Sprintf("%s is not a list", KindName(v))));
    const Type elem = type.Elem();
    List out;
    out.reserve(l->size());
    for (const Value& e : *l) out.push_back(TRY(As(e, elem)));
    return Value(std::move(out));
  }
  const std::string& t = type.String();
  // These four types go through the same conversion as convert.to, so a value of another kind may
  // still be accepted if it converts.
  if (t == "item" || t == "json" || t == "date" || t == "record") return Convert(v, t);
  if (t == "text" || t == "number" || t == "bool") {
    // Text, number and bool must already be of that kind: the text "5" asked for as a number fails
    // instead of becoming 5. An I18n value is refused as well, whatever kind KindName gives it.
    if (KindName(v) != t || std::holds_alternative<I18n>(v))
      return Fail(quillmere::Error::New(Sprintf("%s is not %s: convert it", KindName(v), t)));
    return v;
  }
  return Fail(quillmere::Error::New(Sprintf("no field of type %s", t)));
}

Outs RecordGetBody(Run& r, const CNode& card, std::vector<Value>& in);
Outs RecordGet(Run& r, Frame& f, const CNode& card) { return Compute(r, f, card, {"record"}, &RecordGetBody); }
[[gnu::noinline]] Outs RecordGetBody(Run&, const CNode& card, std::vector<Value>& in) {
  const Rec& rec = RecOf(in[0]);
  const std::string field = card.cfg.Str("field");
  const Type type = card.cfg.Str("type");
  auto it = rec.find(field);
  // A missing field and one holding nothing are treated alike: the type's zero and false. Only a
  // value that is present but does not fit the type fails the card.
  if (it == rec.end() || it->second.IsNothing()) return std::vector<Value>{Zero(type), false};
  Result<Value> v = As(it->second, type);
  if (!v) return Fail(quillmere::Error::New(Sprintf("field %s: %s", field, v.error().Message())));
  return std::vector<Value>{std::move(*v), true};
}

Outs RecordSetBody(Run& r, const CNode& card, std::vector<Value>& in);
Outs RecordSet(Run& r, Frame& f, const CNode& card) { return Compute(r, f, card, {"record", "value"}, &RecordSetBody); }
[[gnu::noinline]] Outs RecordSetBody(Run&, const CNode& card, std::vector<Value>& in) {
  // Works on a copy, so the record that came in keeps its old field. A field already there is
  // replaced, and a non-record input gives a record of this one field.
  Rec out = RecOf(in[0]);
  out[card.cfg.Str("field")] = std::move(in[1]);
  return std::vector<Value>{std::move(out)};
}

Outs JSONParseBody(Run& r, const CNode& card, std::vector<Value>& in);
Outs JSONParse(Run& r, Frame& f, const CNode& card) { return Compute(r, f, card, {"text"}, &JSONParseBody); }
[[gnu::noinline]] Outs JSONParseBody(Run& r, const CNode&, std::vector<Value>& in) {
  const std::string& text = AsText(in[0]);
  // Proven one document no deeper than the bound before anything is built: the walks over
  // values that come later recurse once per level.
  if (!OneValueProblem(text, "not JSON", kMaxDepth).empty()) return Fail(quillmere::Error::New("not JSON"));
  nlohmann::json doc = TRY(DecodeJSON(text));
  // The measure of values counts a document as a small fixed size.
  TRY(ChargeBytes(r, 2 * static_cast<int64_t>(text.size())));
  return std::vector<Value>{JSONValue{std::move(doc)}};
}

// A decimal index, as a path segment writes it: an optional sign and digits.
std::optional<int64_t> Index(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  int64_t v = 0;
  for (char c : s) {
    // The bound is tested before the multiplication, so v * 10 + 9 still fits in 64 bits. A number
    // too long gives no index, just as a stray character does.
    if (c < '0' || c > '9' || v > (INT64_MAX - 9) / 10) return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return neg ? -v : v;
}

// Makes the two outputs shared by json.get and json.key, the value and whether it was found. A
// member that exists but is null gives the same as a missing one: null and false. The value is
// copied out of the document.
std::vector<Value> Found(const nlohmann::json* j) {
  if (j == nullptr) return {JSONValue{nullptr}, false};
  return {JSONValue{*j}, !j->is_null()};
}

Outs JSONGetBody(Run& r, const CNode& card, std::vector<Value>& in);
Outs JSONGet(Run& r, Frame& f, const CNode& card) { return Compute(r, f, card, {"json"}, &JSONGetBody); }
[[gnu::noinline]] Outs JSONGetBody(Run&, const CNode& card, std::vector<Value>& in) {
  static const nlohmann::json null;
  const auto* given = std::get_if<JSONValue>(&in[0]);
  // The walk moves a pointer through the document and copies nothing until Found takes the part it
  // ends on. An input that is not JSON starts at null.
  const nlohmann::json* at = given != nullptr ? &given->v : &null;
  const std::string path = card.cfg.Str("path");
  if (path.empty()) return Found(at);
  // Each segment is read by what the walk stands on: with the path "items.0.name", "0" is an index
  // if items is an array, but a member's name if it is an object.
  for (std::string_view seg : strings::Split(path, ".")) {
    if (at->is_object()) {
      auto it = at->find(std::string(seg));
      if (it == at->end()) return Found(nullptr);
      at = &*it;
    } else if (at->is_array()) {
      std::optional<int64_t> i = Index(seg);
      // Index accepts a sign, but a negative place is not found here; unlike list.get, a path does
      // not count from the end.
      if (!i || *i < 0 || *i >= static_cast<int64_t>(at->size())) return Found(nullptr);
      at = &(*at)[static_cast<size_t>(*i)];
    } else {
      return Found(nullptr);
    }
  }
  return Found(at);
}

Outs JSONKeyBody(Run& r, const CNode& card, std::vector<Value>& in);
Outs JSONKey(Run& r, Frame& f, const CNode& card) { return Compute(r, f, card, {"json", "key"}, &JSONKeyBody); }
[[gnu::noinline]] Outs JSONKeyBody(Run&, const CNode&, std::vector<Value>& in) {
  const auto* given = std::get_if<JSONValue>(&in[0]);
  // The key is taken whole: "a.b" means a member of exactly that name, whereas json.get would go
  // down two levels. Arrays are not indexed here.
  if (given == nullptr || !given->v.is_object()) return Found(nullptr);
  auto it = given->v.find(AsText(in[1]));
  return Found(it != given->v.end() ? &*it : nullptr);
}

Outs JSONItemsBody(Run& r, const CNode& card, std::vector<Value>& in);
Outs JSONItems(Run& r, Frame& f, const CNode& card) { return Compute(r, f, card, {"json"}, &JSONItemsBody); }
[[gnu::noinline]] Outs JSONItemsBody(Run& r, const CNode& card, std::vector<Value>& in) {
  const auto* given = std::get_if<JSONValue>(&in[0]);
  List out;
  if (given == nullptr || given->v.is_null()) return std::vector<Value>{std::move(out)};
  if (!given->v.is_array()) return std::vector<Value>{List{*given}};  // one XML element reads as a list of one
  // Checked before the elements are copied, so an array over the limit fails without a list being
  // built.
  if (static_cast<int64_t>(given->v.size()) > r.lim.list) return Fail(LongList(r.lim.list, card));
  out.reserve(given->v.size());
  for (const nlohmann::json& e : given->v) out.emplace_back(JSONValue{e});
  return std::vector<Value>{std::move(out)};
}

// Only single values have a text here; null, an array, an object without a "#text" string and an
// input that is not JSON all give the empty text instead of failing.
Outs JSONText(Run& r, Frame& f, const CNode& card) {
  Value in = TRY(r.Arg(f, card, "json"));
  const auto* given = std::get_if<JSONValue>(&in);
  std::string out;
  if (given != nullptr) {
    const nlohmann::json& j = given->v;
    if (j.is_string()) {
      out = j.get<std::string>();
    } else if (j.is_number()) {
      out = NumberText(j.get<double>());
    } else if (j.is_boolean()) {
      out = j.get<bool>() ? "true" : "false";
    } else if (j.is_object()) {
      auto it = j.find("#text");  // the text of an XML element
      if (it != j.end() && it->is_string()) out = it->get<std::string>();
    }
  }
  return std::vector<Value>{std::move(out)};
}

Outs JSONStringifyBody(Run& r, const CNode& card, std::vector<Value>& in);
Outs JSONStringify(Run& r, Frame& f, const CNode& card) {
  return Compute(r, f, card, {"value"}, &JSONStringifyBody);
}
[[gnu::noinline]] Outs JSONStringifyBody(Run& r, const CNode& card, std::vector<Value>& in) {
  // A first check on the measured size, which stops walking once over the limit, so that a huge
  // value is refused before its JSON is built.
  if (SizeOf(in[0], r.lim.text) > r.lim.text) return Fail(LongText(r.lim.text, card));
  std::string out = CompactJSON(TRY(ToJSON(in[0])));
  // The written form can be longer than the measure, through quotes, escapes and keys for example,
  // so the finished text is checked again.
  if (static_cast<int64_t>(out.size()) > r.lim.text) return Fail(LongText(r.lim.text, card));
  return std::vector<Value>{std::move(out)};
}

}  // namespace

std::vector<size_t> SortOrder(const List& list, const std::string& field, bool desc) {
  Probes probes(list, field);
  // MergeSort asks whether the right element must go first. Descending swaps the sides instead of
  // reversing the result, so ties keep their order: 3a, 3b, 5 becomes 5, 3a, 3b, where a reversal
  // would give 5, 3b, 3a.
  return MergeSort(list.size(), [&](size_t right, size_t left) {
    return desc ? probes.Less(left, right) : probes.Less(right, left);
  });
}

// The table's keys are string views, so each name must outlive the table, as these literals do.
// emplace leaves an existing entry alone: a kind entered a second time would keep its first
// function without any error.
void AddListCards(PureTable& t) {
  t.emplace("list.make", &ListMake);
  t.emplace("list.count", &ListCount);
  t.emplace("list.get", &ListGet);
  t.emplace("list.append", &ListAppend);
  t.emplace("list.concat", &ListConcat);
  t.emplace("list.slice", &ListSlice);
  t.emplace("list.reverse", &ListReverse);
  t.emplace("list.contains", &ListContains);
  t.emplace("list.filter", &ListFilter);
  t.emplace("list.unique", &ListUnique);
  t.emplace("list.sort", &ListSort);
  t.emplace("record.make", &RecordMake);
  t.emplace("record.get", &RecordGet);
  t.emplace("record.set", &RecordSet);
  t.emplace("json.parse", &JSONParse);
  t.emplace("json.get", &JSONGet);
  t.emplace("json.key", &JSONKey);
  t.emplace("json.items", &JSONItems);
  t.emplace("json.text", &JSONText);
  t.emplace("json.stringify", &JSONStringify);
}

}  // namespace quillmere::blueprint::engine::detail
