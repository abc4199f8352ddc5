// The grammar's checker. Every object is read through an Obj, which marks the keys it reads
// and writes what it accepts into a new output object; keys nobody read are refused last.
// Checks run in the order the apps' contract lists the keys, so the first breach reported is
// always the same one.
#include "surfaces/validate.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <set>

#include <re2/re2.h>

#include "base/format.h"
#include "base/strings.h"

namespace quillmere::surfaces {
namespace {

using nlohmann::json;
using Kind = Value::Kind;
using Vocabulary = std::span<const std::string_view>;

// Each name here has its branch in Block and its entry in BlockVersions, so a new type needs all
// three. The order is also the order in which a refusal lists the allowed types.
constexpr std::array<std::string_view, 15> kBlockTypes = {
    "section", "list", "cards", "stats", "text", "actions", "form", "empty",
    "notice", "header", "feature", "tabs", "search", "input", "chart"};
constexpr std::array<std::string_view, 5> kTones = {"neutral", "ok", "progress", "warning", "error"};
constexpr std::array<std::string_view, 9> kAccents = {"blue", "teal", "green", "amber", "orange",
                                                      "red", "pink", "violet", "gray"};
constexpr std::array<std::string_view, 3> kShapes = {"poster", "wide", "square"};
constexpr std::array<std::string_view, 3> kButtonStyles = {"primary", "secondary", "selected"};
constexpr std::array<std::string_view, 3> kClients = {"tv", "web", "mobile"};
constexpr std::array<std::string_view, 4> kActionTypes = {"open_item", "play", "open_surface", "invoke"};
constexpr std::array<std::string_view, 5> kFieldTypes = {"bool", "int", "text", "choice", "file"};
constexpr std::array<std::string_view, 5> kResultTypes = {"toast", "refresh", "open_surface", "open_item", "form"};
// The checker itself does not use this list; it only answers IsLiveField, for code that must tell
// a changing value from a change of structure.
constexpr std::array<std::string_view, 7> kLiveFields = {"progress", "progress_label", "value", "detail",
                                                         "tone", "badge", "points"};

// The page's own list is depth 1 and each section adds one. The lists inside three nested sections
// are depths 2, 3 and 4; a fourth section inside them would open depth 5 and is refused.
constexpr int kMaxSectionDepth = 4;
// Counts one list, not the page: every section may hold its own 200 blocks.
constexpr size_t kMaxBlocks = 200;
constexpr size_t kMaxItems = 200;
constexpr size_t kMaxParams = 10;
// The upper bound a file field may set as its max_bytes: 2 MiB.
constexpr int64_t kMaxFileBytes = 2097152;

struct Patterns {
  RE2 name{"^[a-z][a-z0-9_]{0,31}$"};
  RE2 icon{"^[a-z0-9-]{1,32}$"};
  // After the prefix come 26 digits or capitals, without I, L, O and U.
  RE2 item{"^itm_[0-9A-HJKMNP-TV-Z]{26}$"};
  // Dots are allowed one by one, so this pattern also accepts "..", which Picture refuses in a
  // separate step.
  RE2 api_link{"^/api/v1/[A-Za-z0-9._~/?=&%-]{1,400}$"};
  // No slash is allowed and the first character is a letter or digit, so a name stays one segment
  // of the address that Picture builds from it.
  RE2 asset{"^[a-z0-9][a-z0-9._-]{0,63}$"};
  RE2 extension{"^\\.[a-z0-9]{1,8}$"};
};

const Patterns& Pat() {
  // Compiled once, on the first call, and shared by every check afterwards; C++ makes this
  // initialisation happen once even when several threads arrive together.
  static const Patterns p;
  return p;
}

// Gives the list as it stands in an error, for example "[tv web mobile]".
std::string Bracketed(Vocabulary values) {
  std::string s = "[";
  for (size_t i = 0; i < values.size(); ++i) {
    if (i > 0) s += ' ';
    s += values[i];
  }
  return s + "]";
}

bool In(Vocabulary values, std::string_view v) { return std::find(values.begin(), values.end(), v) != values.end(); }

// The path comes first, so a module's author can find the spot: "blocks[3](list).items[0]: title
// is required".
Error Invalid(std::string_view where, std::string_view why) {
  std::string msg(where);
  msg += ": ";
  msg += why;
  return Error::New(std::move(msg));
}

// Control and format characters become spaces (line feeds stay), bytes that are not UTF-8
// go, and the ends are trimmed.
std::string Clean(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    strings::Rune r = strings::DecodeRune(s.substr(i));
    // Only a decoding error one byte long is dropped. A replacement character really written in
    // the text decodes to the same rune with a larger size, and stays.
    if (r.rune == strings::kRuneError && r.size == 1) {
      ++i;
      continue;
    }
    char32_t c = r.rune;
    // A tab or carriage return becomes one space each and runs are not merged: "a\t\tb" becomes
    // "a", two spaces, "b".
    if (c != '\n' && (c < 0x20 || (c >= 0x7F && c <= 0x9F) || strings::IsFormat(c))) {
      out += ' ';
    } else {
      out.append(s.substr(i, r.size));
    }
    i += r.size;
  }
  return std::string(strings::TrimSpace(out));
}

// A JSON number written without fraction or exponent that fits in 64 bits.
std::optional<int64_t> Integer(const Value& v) {
  if (v.kind != Kind::kNumber) return std::nullopt;
  const std::string& t = v.text;
  // The test is on the written form, so 1.0 and 1e3 are refused although they are whole. Reading
  // the digits directly also keeps large values exact, which a detour through a double would not.
  if (t.find_first_of(".eE") != std::string::npos) return std::nullopt;
  int64_t n = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
  // A number beyond 64 bits sets ec, and digits followed by anything else leave end short of the
  // text's end; both give none.
  if (ec != std::errc() || end != t.data() + t.size()) return std::nullopt;
  return n;
}

// A JSON number as a double; none when it is out of the double's range.
std::optional<double> Number(const Value& v) {
  if (v.kind != Kind::kNumber) return std::nullopt;
  char* end = nullptr;
  double d = std::strtod(v.text.c_str(), &end);
  // A number such as 1e999 overflows to infinity in strtod, and the finite test is what refuses
  // it.
  if (end != v.text.c_str() + v.text.size() || !std::isfinite(d)) return std::nullopt;
  return d;
}

// Reads one JSON object of the grammar.
class Obj {
 public:
  // asObject: a reader for an object, else "an object is expected" at where.
  static Result<Obj> Of(std::string where, const Value& v) {
    if (v.kind != Kind::kObject) return Fail(Invalid(where, "an object is expected"));
    return Obj(std::move(where), v);
  }

  const std::string& Where() const { return where_; }
  void SetWhere(std::string where) { where_ = std::move(where); }
  // Counts the keys as sent, including those whose value is null.
  size_t Size() const { return v_->members.size(); }

  // Marks the key read; its value, none when absent or null.
  const Value* Get(std::string_view key) {
    // A null value is marked as read but reported as absent. An optional key set to null therefore
    // passes Done and writes nothing, while a required one fails as missing.
    auto it = v_->members.find(key);
    if (it == v_->members.end()) return nullptr;
    // Stores a view of the object's own key rather than of the argument, so the entry stays valid
    // for as long as the Value does, whatever the caller passed.
    seen_.insert(it->first);
    return it->second.IsNull() ? nullptr : &it->second;
  }

  Status Done() const {
    // Only keys found in the object enter seen_, and a set counts a key read twice once, so equal
    // sizes mean that every key was read. Call this after the last Get: a key read later would
    // already have been refused as unknown.
    if (seen_.size() == v_->members.size()) return Ok();
    for (const auto& [k, v] : v_->members) {
      if (!seen_.contains(k)) return Fail(Bad(Sprintf("unknown field %q", k)));
    }
    return Ok();
  }

  Error Bad(std::string_view why) const { return Invalid(where_, why); }
  Error Required(std::string_view key) const { return Bad(Sprintf("%s is required", key)); }

  // The text is cleaned first, then tested for emptiness, then cut. A required text of blanks
  // alone is thus refused as empty, an optional one is written as an empty string, and one that is
  // too long is shortened instead of refused.
  Status Text(json& out, std::string_view key, size_t limit, bool required) {
    const Value* v = Get(key);
    if (v == nullptr) {
      if (required) return Fail(Required(key));
      return Ok();
    }
    if (v->kind != Kind::kString) return Fail(Bad(Sprintf("%s: a string is expected", key)));
    std::string s = Clean(v->text);
    if (s.empty() && required) return Fail(Bad(Sprintf("%s is empty", key)));
    out[std::string(key)] = Cut(std::move(s), limit);
    return Ok();
  }

  // Unlike Text, this neither cleans nor cuts: the value is written exactly as sent or the whole
  // answer is refused.
  Status Match(json& out, std::string_view key, const RE2& pattern, bool required) {
    const Value* v = Get(key);
    if (v == nullptr) {
      if (required) return Fail(Required(key));
      return Ok();
    }
    if (v->kind != Kind::kString || !RE2::FullMatch(v->text, pattern)) {
      return Fail(Bad(Sprintf("%s: not a valid value", key)));
    }
    out[std::string(key)] = v->text;
    return Ok();
  }

  Status OneOf(json& out, std::string_view key, Vocabulary values, bool required) {
    const Value* v = Get(key);
    if (v == nullptr) {
      if (required) return Fail(Required(key));
      return Ok();
    }
    if (v->kind != Kind::kString) return Fail(Bad(Sprintf("%s: a string is expected", key)));
    if (!In(values, v->text)) return Fail(Bad(Sprintf("%s: %q is not one of %s", key, v->text, Bracketed(values))));
    out[std::string(key)] = v->text;
    return Ok();
  }

  Status Boolean(json& out, std::string_view key) {
    const Value* v = Get(key);
    if (v == nullptr) return Ok();
    if (v->kind != Kind::kBool) return Fail(Bad(Sprintf("%s: a boolean is expected", key)));
    out[std::string(key)] = v->boolean;
    return Ok();
  }

  // Both ends are included, and a value outside them is refused, not moved to the nearest bound:
  // with 0 to 10, 10 passes and 11 fails.
  Status Bounded(json& out, std::string_view key, int64_t min, int64_t max) {
    const Value* v = Get(key);
    if (v == nullptr) return Ok();
    std::optional<int64_t> n = Integer(*v);
    if (!n || *n < min || *n > max) {
      return Fail(Bad(Sprintf("%s: an integer from %d to %d is expected", key, min, max)));
    }
    out[std::string(key)] = *n;
    return Ok();
  }

  // Both ends are included. The value is stored as a double even when the module wrote a plain 0
  // or 1.
  Status Progress(json& out) {
    const Value* v = Get("progress");
    if (v == nullptr) return Ok();
    std::optional<double> d = Number(*v);
    if (!d || *d < 0 || *d > 1) return Fail(Bad("progress: a number from 0 to 1 is expected"));
    out["progress"] = *d;
    return Ok();
  }

  // The list under key (none when optional and absent); the caller writes what it checks.
  Result<const Value*> Array(std::string_view key, bool required) {
    // Success can carry a null pointer, but only when required is false; those callers must test
    // it, while callers passing true may use the result directly. The pointer leads into the
    // decoded answer and owns nothing.
    const Value* v = Get(key);
    if (v == nullptr) {
      if (required) return Fail(Required(key));
      return nullptr;
    }
    if (v->kind != Kind::kArray) return Fail(Bad(Sprintf("%s: not an array", key)));
    return v;
  }

 private:
  // Private, so that a reader can only come from Of, after its check that the value is an object;
  // the other methods rely on that when they look into members.
  Obj(std::string where, const Value& v) : where_(std::move(where)), v_(&v) {}

  std::string where_;
  // Not owned: the decoded Value must outlive the reader.
  const Value* v_;
  std::set<std::string_view> seen_;  // views of the object's own keys
};

std::string Index(std::string_view where, size_t i) { return Sprintf("%s[%d]", where, i); }

// Turns one decoded answer into new JSON holding only what the grammar accepts. The methods for
// blocks, items and actions call one another down the tree, each with its own Obj, and the first
// failure ends the whole check. The set of live ids is the only state that changes along the way.
class Checker {
 public:
  explicit Checker(const Check& c) : c_(c) {}

  // The first limit entries of a list, each an object read by read(obj, out) and closed.
  template <class F>
  Result<json> Entries(const std::string& where, const Value& list, size_t limit, F&& read) {
    json arr = json::array();
    // Entries past the limit are dropped without being read, so a malformed entry there does not
    // refuse the answer. Lists whose length must be refused are tested by their callers before
    // this call.
    size_t n = std::min(limit, list.items.size());
    for (size_t i = 0; i < n; ++i) {
      Obj e = TRY(Obj::Of(Index(where, i), list.items[i]));
      json out = json::object();
      TRY(read(e, out));
      // Closing comes after read has asked for all its keys; whatever read did not ask for is
      // refused here, so a read function must ask for every key it allows.
      TRY(e.Done());
      arr.push_back(std::move(out));
    }
    return arr;
  }

  // An optional list under key, its entries read as above.
  template <class F>
  Status OptList(Obj& o, json& out, std::string_view key, size_t limit, F&& read) {
    const Value* list = TRY(o.Array(key, false));
    // An absent or null list writes nothing, whereas an empty one is written as an empty array.
    if (list == nullptr) return Ok();
    out[std::string(key)] = TRY(Entries(o.Where() + "." + std::string(key), *list, limit, read));
    return Ok();
  }

  // The required items of a block.
  template <class F>
  Status Items(Obj& o, json& out, size_t limit, F&& read) {
    const Value* list = TRY(o.Array("items", true));
    out["items"] = TRY(Entries(o.Where() + ".items", *list, limit, read));
    return Ok();
  }

  Result<std::vector<json>> Blocks(const std::string& where, const Value& list, int depth) {
    // Tested before the list is looked at, so even an empty list one level too deep is refused.
    if (depth > kMaxSectionDepth) return Fail(Invalid(where, Sprintf("sections nested deeper than %d", kMaxSectionDepth)));
    std::vector<json> out;
    // As with entries, blocks beyond the limit are neither checked nor kept, and their live ids do
    // not count as used.
    size_t n = std::min(kMaxBlocks, list.items.size());
    out.reserve(n);
    for (size_t i = 0; i < n; ++i) out.push_back(TRY(Block(Index(where, i), list.items[i], depth)));
    return out;
  }

  // The type is read first because it decides which other keys are allowed. The keys common to all
  // blocks follow, then the branch of the type, and Done last, so that a key belonging to another
  // type is refused as unknown.
  Result<json> Block(const std::string& where, const Value& v, int depth) {
    Obj o = TRY(Obj::Of(where, v));
    json out = json::object();
    TRY(o.OneOf(out, "type", kBlockTypes, true));
    // The value is only checked, from 1 to kBlockVersion, and is not written to the output.
    if (const Value* since = o.Get("since")) {
      std::optional<int64_t> n = Integer(*since);
      if (!n || *n < 1 || *n > kBlockVersion) {
        return Fail(o.Bad(Sprintf("since: this server knows blocks up to version %d", kBlockVersion)));
      }
    }
    TRY(o.Boolean(out, "essential"));
    TRY(Clients(o, out));
    const std::string type = out["type"].get<std::string>();
    // From here on errors name the type too: a bad clients list is reported at "blocks[0]", a bad
    // title at "blocks[0](list)".
    o.SetWhere(where + "(" + type + ")");
    if (type == "section") {
      TRY(o.Text(out, "title", 120, false));
      TRY(o.Text(out, "subtitle", 200, false));
      const Value* list = TRY(o.Array("blocks", true));
      // The only place where the depth grows. The live ids collected in the nested list join those
      // of the whole page.
      std::vector<json> blocks = TRY(Blocks(o.Where() + ".blocks", *list, depth + 1));
      out["blocks"] = json(std::move(blocks));
    } else if (type == "list") {
      TRY(Items(o, out, kMaxItems, [this](Obj& e, json& eo) { return ListItem(e, eo); }));
    } else if (type == "cards") {
      TRY(o.OneOf(out, "shape", kShapes, true));
      TRY(Items(o, out, kMaxItems, [this](Obj& e, json& eo) { return CardItem(e, eo); }));
    } else if (type == "stats") {
      // A thirteenth stat is dropped, not refused.
      TRY(Items(o, out, 12, [this](Obj& e, json& eo) { return Stat(e, eo); }));
    } else if (type == "text") {
      TRY(o.Text(out, "text", 600, true));
    } else if (type == "actions") {
      TRY(Items(o, out, 12, [this](Obj& e, json& eo) { return Button(e, eo); }));
    } else if (type == "form") {
      TRY(Form(o, out));
    } else if (type == "empty") {
      TRY(o.Text(out, "title", 120, true));
      TRY(o.Text(out, "text", 600, false));
    } else if (type == "notice") {
      TRY(o.Text(out, "text", 600, true));
      TRY(o.OneOf(out, "tone", kTones, false));
    } else if (type == "header") {
      TRY(o.Text(out, "title", 120, true));
      TRY(o.Text(out, "subtitle", 200, false));
      TRY(o.Match(out, "icon", Pat().icon, false));
      // The last argument is the kind of catalogue image asked for; it matters only when the
      // picture is given by item_id.
      TRY(Picture(o, out, "art", "backdrop"));
      TRY(o.OneOf(out, "accent", kAccents, false));
      TRY(RowActions(o, out));
      TRY(OptList(o, out, "stats", 6, [this](Obj& e, json& eo) { return Stat(e, eo); }));
    } else if (type == "feature") {
      TRY(o.Text(out, "id", 64, true));
      TRY(o.Boolean(out, "live"));
      // Must follow the reading of id and live, because LiveID looks at the output and not at the
      // module's object.
      TRY(LiveID(o, out));
      TRY(o.Text(out, "title", 120, true));
      TRY(o.Text(out, "subtitle", 200, false));
      TRY(o.Text(out, "text", 600, false));
      TRY(Picture(o, out, "art", "backdrop"));
      TRY(Media(o, out));
      TRY(o.Text(out, "badge", 40, false));
      TRY(o.Progress(out));
      TRY(o.Text(out, "progress_label", 40, false));
      TRY(o.OneOf(out, "tone", kTones, false));
      TRY(Meta(o, out));
      TRY(RowActions(o, out));
      TRY(OptAction(o, out));
    } else if (type == "tabs") {
      TRY(o.Match(out, "param", Pat().name, true));
      TRY(o.Text(out, "selected", 64, true));
      const Value* list = TRY(o.Array("items", true));
      // The length is refused here rather than cut, so the limit of 8 given to Entries below never
      // drops a tab.
      if (list->items.size() < 2 || list->items.size() > 8) return Fail(o.Bad("tabs have 2 to 8 items"));
      out["items"] = TRY(Entries(o.Where() + ".items", *list, 8, [](Obj& e, json& eo) -> Status {
        TRY(e.Text(eo, "value", 64, true));
        TRY(e.Text(eo, "label", 60, true));
        TRY(e.Match(eo, "icon", Pat().icon, false));
        return e.Text(eo, "badge", 40, false);
      }));
    } else if (type == "search") {
      TRY(o.Match(out, "param", Pat().name, true));
      TRY(o.Text(out, "value", 200, false));
      TRY(o.Text(out, "placeholder", 200, false));
      TRY(o.Bounded(out, "min_length", 0, 10));
      TRY(o.Bounded(out, "debounce_ms", 200, 3000));
    } else if (type == "input") {
      TRY(Input(o, out));
    } else if (type == "chart") {
      TRY(o.Text(out, "id", 64, true));
      TRY(o.Boolean(out, "live"));
      TRY(LiveID(o, out));
      TRY(o.Text(out, "label", 60, true));
      TRY(o.Text(out, "unit", 12, false));
      TRY(o.Bounded(out, "step_s", 1, 3600));
      TRY(o.Text(out, "value", 40, false));
      TRY(o.OneOf(out, "accent", kAccents, false));
      const Value* list = TRY(o.Array("points", true));
      json points = json::array();
      size_t n = list->items.size();
      // Keeps the newest end of the series: of 150 points, reading starts at index 30 and the last
      // 120 stay. The earlier ones are not even checked to be numbers.
      for (size_t i = n > 120 ? n - 120 : 0; i < n; ++i) {
        std::optional<double> d = Number(list->items[i]);
        if (!d) return Fail(o.Bad("points: numbers are expected"));
        points.push_back(*d);
      }
      out["points"] = std::move(points);
    }
    TRY(o.Done());
    return out;
  }

  Status Clients(Obj& o, json& out) {
    const Value* v = o.Get("clients");
    if (v == nullptr) return Ok();
    // An empty list is refused rather than read as "no client"; leaving the key out is how an
    // element goes to all of them.
    bool ok = v->kind == Kind::kArray && !v->items.empty() && v->items.size() <= kClients.size();
    std::set<std::string_view> seen;
    json list = json::array();
    for (size_t i = 0; ok && i < v->items.size(); ++i) {
      const Value& c = v->items[i];
      // The insertion fails for a name already seen, so ["web", "web"] is refused at its second
      // entry. The loop stops at the first bad entry, and the half-built list is then discarded.
      ok = c.kind == Kind::kString && In(kClients, c.text) && seen.insert(c.text).second;
      list.push_back(c.text);
    }
    if (!ok) return Fail(o.Bad("clients: a list of tv, web and mobile"));
    out["clients"] = std::move(list);
    return Ok();
  }

  // A live element's id must be there and be new on the page.
  Status LiveID(Obj& o, const json& out) {
    // Elements that are not live may share ids or have none; only a live one needs an id that
    // tells its values apart from the others'.
    auto live = out.find("live");
    if (live == out.end() || !live->get<bool>()) return Ok();
    std::string id = out.value("id", "");
    if (id.empty()) return Fail(o.Bad("a live element has an id"));
    // The id compared is the cleaned and cut one from the output. Two ids longer than 64
    // characters that agree in their first 63 thus count as the same, since both are cut to those
    // 63 and an ellipsis.
    if (!live_.insert(id).second) return Fail(o.Bad(Sprintf("live id %q is used twice on the page", id)));
    return Ok();
  }

  Status Picture(Obj& o, json& out, std::string_view key, std::string_view kind) {
    const Value* v = o.Get(key);
    if (v == nullptr) return Ok();
    Obj p = TRY(Obj::Of(o.Where() + "." + std::string(key), *v));
    json src = json::object();
    TRY(p.Match(src, "asset", Pat().asset, false));
    TRY(p.Match(src, "item_id", Pat().item, false));
    // Without the flag the url key is never read, so Done below refuses it as an unknown field.
    if (c_.trusted) TRY(p.Match(src, "url", Pat().api_link, false));
    TRY(p.Done());
    // Counts what was accepted, so a key set to null does not count: {"asset": "a.png", "item_id":
    // null} is one source and passes.
    if (src.size() != 1) return Fail(p.Bad("one of asset, item_id or url is expected"));
    std::string address;
    if (src.contains("asset")) {
      address = "/api/v1/surface-assets/" + c_.module + "/" + src["asset"].get<std::string>();
    } else if (src.contains("item_id")) {
      // Without a lookup function, or when it finds no image, the address stays empty. The picture
      // is then left out below with no error, and the rest of the element is kept.
      if (c_.item_image) address = c_.item_image(src["item_id"].get<std::string>(), kind);
    } else {
      address = src["url"].get<std::string>();
      // The pattern lets dots through, so a path that climbs with ".." has to be caught here.
      if (address.find("..") != std::string::npos) return Fail(p.Bad("url: not a valid value"));
    }
    // Whichever source was named, the app receives the same object with a single url; the asset
    // name and item id do not appear in it. The inner pair begins with a string, which makes the
    // JSON library build an object and not an array.
    if (!address.empty()) out[std::string(key)] = json{{"url", address}};
    return Ok();
  }

  // Kept only when its picture resolved to an address.
  Status Media(Obj& o, json& out) {
    const Value* v = o.Get("media");
    if (v == nullptr) return Ok();
    Obj m = TRY(Obj::Of(o.Where() + ".media", *v));
    json media = json::object();
    TRY(m.OneOf(media, "shape", kShapes, true));
    // The shape must be read before the picture because it picks the kind of image: wide takes the
    // backdrop, poster and square take the poster.
    TRY(Picture(m, media, "image", media["shape"] == "wide" ? "backdrop" : "poster"));
    TRY(m.Done());
    if (media.contains("image")) out["media"] = std::move(media);
    return Ok();
  }

  Status Meta(Obj& o, json& out) {
    return OptList(o, out, "meta", 6, [](Obj& e, json& eo) -> Status {
      TRY(e.Text(eo, "label", 60, true));
      TRY(e.Text(eo, "value", 40, true));
      return e.Match(eo, "icon", Pat().icon, false);
    });
  }

  Status RowActions(Obj& o, json& out) {
    // A fifth action is dropped, and each of the four kept must have both a label and an action.
    return OptList(o, out, "actions", 4, [this](Obj& e, json& eo) -> Status {
      TRY(e.Text(eo, "label", 60, true));
      TRY(e.Match(eo, "icon", Pat().icon, false));
      return ReqAction(e, eo);
    });
  }

  Status Stat(Obj& e, json& out) {
    TRY(e.Text(out, "label", 60, true));
    TRY(e.Text(out, "value", 40, true));
    TRY(e.OneOf(out, "tone", kTones, false));
    // The id is optional here, so this is a case where LiveID can find a live element without one.
    TRY(e.Text(out, "id", 64, false));
    TRY(e.Boolean(out, "live"));
    return LiveID(e, out);
  }

  Status Button(Obj& e, json& out) {
    TRY(e.Text(out, "label", 60, true));
    TRY(e.Match(out, "icon", Pat().icon, false));
    TRY(e.OneOf(out, "style", kButtonStyles, false));
    return ReqAction(e, out);
  }

  // The extras that list and card items share.
  Status Rich(Obj& e, json& out) {
    TRY(e.Text(out, "progress_label", 40, false));
    TRY(Meta(e, out));
    TRY(Media(e, out));
    TRY(RowActions(e, out));
    // Writes the live flag that LiveID looks for, so Item must call LiveID only after this method.
    return e.Boolean(out, "live");
  }

  // List and card items: id and title, the two texts of their kind, then the same tail.
  Status Item(Obj& e, json& out, std::string_view text200, std::string_view text40) {
    // The two text arguments are the names of the keys, each with the limit in its name: a list
    // item has detail (200) and value (40), a card has subtitle (200) and badge (40).
    TRY(e.Text(out, "id", 64, true));
    TRY(e.Text(out, "title", 120, true));
    TRY(e.Text(out, text200, 200, false));
    TRY(e.Text(out, text40, 40, false));
    TRY(e.Progress(out));
    TRY(e.OneOf(out, "tone", kTones, false));
    TRY(Picture(e, out, "image", "poster"));
    TRY(OptAction(e, out));
    TRY(Rich(e, out));
    return LiveID(e, out);
  }
  Status ListItem(Obj& e, json& out) { return Item(e, out, "detail", "value"); }
  Status CardItem(Obj& e, json& out) { return Item(e, out, "subtitle", "badge"); }

  // ---- actions, parameters, forms ----

  Result<json> Action(const std::string& owner, const Value& v) {
    Obj a = TRY(Obj::Of(owner + ".action", v));
    json out = json::object();
    TRY(a.OneOf(out, "type", kActionTypes, true));
    const std::string type = out["type"].get<std::string>();
    if (type == "open_item" || type == "play") {
      TRY(a.Match(out, "item_id", Pat().item, true));
    } else if (type == "open_surface") {
      TRY(a.Match(out, "surface", Pat().name, true));
      TRY(Params(a, out));
    } else {
      // OneOf has left invoke as the only other type. Confirm and destructive are read in this
      // branch alone, so on the other types they are unknown fields.
      TRY(a.Match(out, "action", Pat().name, true));
      TRY(Params(a, out));
      TRY(a.Text(out, "confirm", 200, false));
      TRY(a.Boolean(out, "destructive"));
      // Only destructive set to true calls for the confirm key; absent or false, the action may
      // run without a question.
      if (out.value("destructive", false) && !out.contains("confirm")) {
        return Fail(a.Bad("a destructive action asks first (confirm)"));
      }
    }
    TRY(a.Done());
    return out;
  }

  Status OptAction(Obj& o, json& out) {
    const Value* v = o.Get("action");
    if (v == nullptr) return Ok();
    out["action"] = TRY(Action(o.Where(), *v));
    return Ok();
  }

  Status ReqAction(Obj& o, json& out) {
    const Value* v = o.Get("action");
    if (v == nullptr) return Fail(o.Bad("action is required"));
    out["action"] = TRY(Action(o.Where(), *v));
    return Ok();
  }

  Status Params(Obj& owner, json& out) {
    const Value* v = owner.Get("params");
    if (v == nullptr) return Ok();
    Obj p = TRY(Obj::Of(owner.Where() + ".params", *v));
    // Refused rather than cut, and counted before any value is read, so parameters set to null
    // count too.
    if (p.Size() > kMaxParams) return Fail(p.Bad(Sprintf("more than %d parameters", kMaxParams)));
    json params = json::object();
    // The names are the module's own, so the loop goes over the object's keys instead of asking
    // for known ones. Each is read by Text, which leaves none for a Done to refuse. Values must be
    // strings: a number such as 3 is refused.
    for (const auto& [key, value] : v->members) {
      if (!RE2::FullMatch(key, Pat().name)) return Fail(p.Bad(Sprintf("parameter %q: not a valid name", key)));
      TRY(p.Text(params, key, 200, false));
    }
    out["params"] = std::move(params);
    return Ok();
  }

  Status Form(Obj& o, json& out) {
    TRY(o.Match(out, "id", Pat().name, true));
    const Value* list = TRY(o.Array("fields", true));
    // A form's length is refused, where the items of most blocks are cut: a field dropped in
    // silence would leave the module waiting for a value nobody could enter.
    if (list->items.empty() || list->items.size() > 20) return Fail(o.Bad("a form has 1 to 20 fields"));
    json fields = json::array();
    for (size_t i = 0; i < list->items.size(); ++i) {
      fields.push_back(TRY(Field(Index(o.Where() + ".fields", i), list->items[i])));
    }
    out["fields"] = std::move(fields);
    return Submit(o, out);
  }

  Status Input(Obj& o, json& out) {
    TRY(o.Match(out, "id", Pat().name, true));
    const Value* field = o.Get("field");
    if (field == nullptr) return Fail(o.Bad("field is required"));
    out["field"] = TRY(Field(o.Where() + ".field", *field));
    // An input has one main field and may have a second one beside it. That one goes through the
    // same check as any field, and only afterwards is its type required to be choice.
    if (const Value* choice = o.Get("choice")) {
      json c = TRY(Field(o.Where() + ".choice", *choice));
      if (c["type"] != "choice") return Fail(o.Bad("choice is a field of type choice"));
      out["choice"] = std::move(c);
    }
    return Submit(o, out);
  }

  Result<json> Field(const std::string& where, const Value& v) {
    Obj f = TRY(Obj::Of(where, v));
    json out = json::object();
    TRY(f.Match(out, "key", Pat().name, true));
    TRY(f.Text(out, "label", 60, true));
    TRY(f.Text(out, "help", 200, false));
    TRY(f.OneOf(out, "type", kFieldTypes, true));
    TRY(f.Boolean(out, "required"));
    TRY(f.Text(out, "placeholder", 200, false));
    TRY(Clients(f, out));
    TRY(f.Bounded(out, "max_length", 1, 600));
    TRY(f.Bounded(out, "max_bytes", 1, kMaxFileBytes));
    // Checked only to be whole numbers that fit in 64 bits; no range applies, and negative values
    // pass.
    for (std::string_view key : {"min", "max"}) {
      const Value* n = f.Get(key);
      if (n == nullptr) continue;
      std::optional<int64_t> i = Integer(*n);
      if (!i) return Fail(f.Bad(Sprintf("%s: an integer is expected", key)));
      out[std::string(key)] = *i;
    }
    if (const Value* accept = TRY(f.Array("accept", false))) {
      if (accept->items.size() > 8) return Fail(f.Bad("at most 8 extensions"));
      json list = json::array();
      for (const Value& e : accept->items) {
        // An extension is a dot and one to eight lower-case letters or digits: ".torrent" passes,
        // "torrent" and ".TORRENT" do not.
        if (e.kind != Kind::kString || !RE2::FullMatch(e.text, Pat().extension)) {
          return Fail(f.Bad("accept: extensions such as .torrent"));
        }
        list.push_back(e.text);
      }
      out["accept"] = std::move(list);
    }
    // The list is required exactly when the type is choice; on another type it may be sent and is
    // then checked in the same way.
    if (const Value* choices = TRY(f.Array("choices", out["type"] == "choice"))) {
      if (choices->items.size() > 50) return Fail(f.Bad("at most 50 choices"));
      out["choices"] = TRY(Entries(where + ".choices", *choices, 50, [](Obj& e, json& eo) -> Status {
        TRY(e.Text(eo, "value", 64, true));
        return e.Text(eo, "label", 60, true);
      }));
    }
    // The value keeps the JSON kind it was sent with. Null counts as no value, a number must be
    // whole (2 passes, 2.5 does not), and lists and objects are refused.
    if (const Value* value = f.Get("value")) {
      switch (value->kind) {
        case Kind::kBool:
          out["value"] = value->boolean;
          break;
        case Kind::kNumber: {
          std::optional<int64_t> i = Integer(*value);
          if (!i) return Fail(f.Bad("value: an integer is expected"));
          out["value"] = *i;
          break;
        }
        case Kind::kString:
          // An initial value is the module's own data: cut, never cleaned.
          out["value"] = Cut(value->text, 600);
          break;
        default:
          return Fail(f.Bad("value: not a valid value"));
      }
    }
    TRY(f.Done());
    return out;
  }

  Status Submit(Obj& o, json& out) {
    const Value* v = o.Get("submit");
    if (v == nullptr) return Fail(o.Bad("submit is required"));
    Obj s = TRY(Obj::Of(o.Where() + ".submit", *v));
    json submit = json::object();
    TRY(s.Text(submit, "label", 60, true));
    TRY(ReqAction(s, submit));
    // The form and input blocks both end here. ReqAction accepts any of the four action types, so
    // the narrower rule needs its own test, after the action itself has been found valid.
    if (submit["action"]["type"] != "invoke") return Fail(s.Bad("a form is sent with an invoke action"));
    TRY(s.Done());
    out["submit"] = std::move(submit);
    return Ok();
  }

  // ---- whole answers ----

  Result<Page> PageOf(std::string_view body) {
    // Ids must be unique within one answer only, so those of an earlier one are forgotten first.
    live_.clear();
    Value v = TRY(Decode(body));
    Obj o = TRY(Obj::Of("page", v));
    json out = json::object();
    TRY(o.Text(out, "title", 120, false));
    // Both keys are read just to mark them, or Done would refuse them as unknown. Their values may
    // be of any kind, and the page keeps its own defaults.
    o.Get("refresh_s");  // the registry's own, whatever the module sent
    o.Get("stale");
    TRY(o.Bounded(out, "live_s", 2, 60));
    const Value* list = TRY(o.Array("blocks", true));
    Page page;
    page.blocks = TRY(Blocks("blocks", *list, 1));
    TRY(o.Done());
    page.title = out.value("title", "");
    // Must come after Blocks, which fills live_. A page with no live element gets 0 even if the
    // module sent a value; otherwise the sent value counts, or 2 when there is none. So live_s 10
    // with one live chart gives 10, and without it 0.
    page.live_s = live_.empty() ? 0 : out.value("live_s", int64_t{2});
    return page;
  }

  Result<json> ResultOf(std::string_view body) {
    live_.clear();
    Value v = TRY(Decode(body));
    Obj o = TRY(Obj::Of("result", v));
    json out = json::object();
    TRY(o.OneOf(out, "type", kResultTypes, true));
    // Refresh has no branch below: it takes no other key, and Done refuses whatever comes with it.
    const std::string type = out["type"].get<std::string>();
    if (type == "toast") {
      TRY(o.Text(out, "text", 200, true));
      TRY(o.OneOf(out, "tone", kTones, false));
    } else if (type == "open_surface") {
      TRY(o.Match(out, "surface", Pat().name, true));
      TRY(Params(o, out));
    } else if (type == "open_item") {
      TRY(o.Match(out, "item_id", Pat().item, true));
    } else if (type == "form") {
      const Value* form = o.Get("form");
      if (form == nullptr) return Fail(o.Bad("form is required"));
      // Block would accept any type, so the type is tested on its result. The form thus obeys the
      // same rules as one on a page, including those for the common keys.
      json block = TRY(Block("result.form", *form, 1));
      if (block["type"] != "form") return Fail(Invalid("result.form", "a form block is expected"));
      out["form"] = std::move(block);
    }
    TRY(o.Done());
    return out;
  }

 private:
  // Kept by reference, so the Check must live as long as the checker; the callers below use each
  // checker only within one expression.
  const Check& c_;
  // The ids of the live elements met so far, across all nested sections of the answer.
  std::set<std::string> live_;
};

// Every "url" text under the module's asset address gets the draft's own address instead.
void RewriteAssets(nlohmann::ordered_json& v, const std::string& prefix, const AssetPathFunc& asset_path) {
  if (v.is_array()) {
    for (auto& e : v) RewriteAssets(e, prefix, asset_path);
    return;
  }
  if (!v.is_object()) return;
  for (auto& [key, value] : v.items()) {
    // Only the key url is considered, so a title or text that happens to begin with the same
    // address stays as it is.
    if (key == "url" && value.is_string()) {
      const std::string& url = value.get_ref<const std::string&>();
      if (url.starts_with(prefix)) {
        // The function receives only the part after the prefix, the asset's name. That part is a
        // view into the old text, which is replaced only once the call has returned.
        value = asset_path(std::string_view(url).substr(prefix.size()));
        continue;
      }
    }
    RewriteAssets(value, prefix, asset_path);
  }
}

}  // namespace

// The block version that introduced each type: nine came with version 1 and six with version 2.
// The transparent comparator lets a string_view be looked up without building a string.
const std::map<std::string, int, std::less<>>& BlockVersions() {
  static const std::map<std::string, int, std::less<>> versions = {
      {"section", 1}, {"list", 1},    {"cards", 1},   {"stats", 1},  {"text", 1},
      {"actions", 1}, {"form", 1},    {"empty", 1},   {"notice", 1}, {"header", 2},
      {"feature", 2}, {"tabs", 2},    {"search", 2},  {"input", 2},  {"chart", 2}};
  return versions;
}

bool IsLiveField(std::string_view key) { return In(kLiveFields, key); }

bool ValidName(std::string_view s) { return RE2::FullMatch(s, Pat().name); }

bool ValidIcon(std::string_view s) { return RE2::FullMatch(s, Pat().icon); }

// The limit counts characters, not bytes, and includes the ellipsis: with a limit of 5, "abcde" is
// returned whole and "abcdefg" becomes "abcd…". The limit must be at least 1, because limit - 1 is
// unsigned.
std::string Cut(std::string_view s, size_t limit) {
  if (strings::RuneCount(s) <= limit) return std::string(s);
  std::string out(strings::TruncateRunes(s, limit - 1));
  return out + "…";
}

nlohmann::ordered_json Page::ToJSON() const {
  // The ordered object keeps the keys in the order written here. An empty title and a live_s of 0
  // are left out, while refresh_s, stale and blocks are always there.
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  if (!title.empty()) j["title"] = title;
  j["refresh_s"] = refresh_s;
  j["stale"] = stale;
  if (live_s != 0) j["live_s"] = live_s;
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const json& b : blocks) list.push_back(nlohmann::ordered_json(b));
  j["blocks"] = std::move(list);
  return j;
}

// Each call has a checker of its own, so calls share no live ids and can run at the same time on
// different answers.
Result<Page> CheckPage(const Check& check, std::string_view body) { return Checker(check).PageOf(body); }

Result<nlohmann::json> CheckResult(const Check& check, std::string_view body) { return Checker(check).ResultOf(body); }

Result<nlohmann::ordered_json> Preview(std::string_view module, std::string_view body, bool is_result,
                                       const AssetPathFunc& asset_path, const ItemImageFunc& item_image) {
  // With trusted false, pictures given by url are refused in a preview; only asset and item_id can
  // be used.
  Check check{.module = std::string(module), .trusted = false, .item_image = item_image};
  nlohmann::ordered_json value;
  if (is_result) {
    value = nlohmann::ordered_json(TRY(CheckResult(check, body)));
  } else {
    value = TRY(CheckPage(check, body)).ToJSON();
  }
  // The prefix must stay the same text as the one Picture puts before an asset's name, or nothing
  // would match. Its closing slash keeps a module from matching another whose id merely begins the
  // same way. Without asset_path the addresses stay as checked.
  if (asset_path) RewriteAssets(value, "/api/v1/surface-assets/" + std::string(module) + "/", asset_path);
  return value;
}

}  // namespace quillmere::surfaces
