// The interface cards, with which a graph builds the pages of its surfaces, and the record
// rules that turn a module's records into page blocks: field tables with their limits, text
// cuts, tones, icons, styles, images, actions, parameters and form fields. The engine checks
// early, so that a wrong record is reported with the card that made it; the surfaces check
// the whole page again when it reaches the server, with the same limits.
#include <array>

#include <re2/re2.h>

#include "base/format.h"
#include "base/strings.h"
#include "blueprint/engine/internal.h"
#include "blueprint/patterns.h"
#include "blueprint/widgets.h"

namespace quillmere::blueprint::engine::detail {
namespace {

using Outs = Result<std::vector<Value>>;
using nlohmann::json;

// Three of these limits cut and two refuse. Blocks, rows and choices beyond their limit are
// dropped without an error, as are figures; a form with 21 fields or an action with 11 parameters
// fails. The texts of those two failures spell the numbers out, so they change together with the
// constants.
constexpr size_t kMaxBlocks = 200;
constexpr size_t kMaxRows = 200;
// Also the limit for the buttons of an actions block.
constexpr size_t kMaxFigures = 12;
constexpr size_t kMaxFields = 20;
constexpr size_t kMaxChoices = 50;
constexpr size_t kMaxParams = 10;

// Each rule reads: field name, kind, limit, required. An empty kind means text cut to the limit in
// code points; the other kinds have their own conversion in WriteRecord and ignore the limit,
// hence the 0. The id is optional here because Rows numbers the elements that lack one.
constexpr std::array kRowFields{
    FieldRule{"id", "", 64, false},          FieldRule{"title", "", 120, true},
    FieldRule{"detail", "", 200, false},     FieldRule{"value", "", 40, false},
    FieldRule{"progress", "progress", 0, false}, FieldRule{"tone", "tone", 0, false},
    FieldRule{"image", "image", 0, false},   FieldRule{"action", "action", 0, false},
};
constexpr std::array kCardFields{
    FieldRule{"id", "", 64, false},          FieldRule{"title", "", 120, true},
    FieldRule{"subtitle", "", 200, false},   FieldRule{"badge", "", 40, false},
    FieldRule{"progress", "progress", 0, false}, FieldRule{"tone", "tone", 0, false},
    FieldRule{"image", "image", 0, false},   FieldRule{"action", "action", 0, false},
};
constexpr std::array kFigureFields{
    FieldRule{"label", "", 60, true},
    FieldRule{"value", "", 40, true},
    FieldRule{"tone", "tone", 0, false},
};
// The action is required, so a button without one is refused, while the action of a row or a card
// may be left out.
constexpr std::array kButtonFields{
    FieldRule{"label", "", 60, true},
    FieldRule{"icon", "icon", 0, false},
    FieldRule{"style", "style", 0, false},
    FieldRule{"action", "action", 0, true},
};
constexpr std::array kChoiceFields{
    FieldRule{"value", "", 64, true},
    FieldRule{"label", "", 60, true},
};

constexpr std::array<std::string_view, 3> kStyles{"primary", "secondary", "selected"};

quillmere::Error Plain(std::string msg) { return quillmere::Error::New(std::move(msg)); }
// Puts the name of the element in front of a failure, as in "row 3: tone ...". Only the message is
// carried over: the result is a new error, not a wrapper around the old one.
std::unexpected<quillmere::Error> Labelled(std::string_view label, const quillmere::Error& err) {
  return Fail(Plain(Sprintf("%s: %s", label, err.Message())));
}

bool IsName(std::string_view s) { return RE2::FullMatch(s, FixedPatterns().name); }

// The text form of a value cut to n code points.
std::string TextCut(const Value& v, size_t n) { return CutRunes(TextOf(v), n); }

// The record of the named inputs that are linked or hold a literal.
Result<Rec> Fields(Run& r, Frame& f, const CNode& card, std::initializer_list<std::string_view> pins) {
  // A pin that is neither linked nor literal leaves no key at all, which is what the required
  // check of WriteRecord looks for. A linked pin keeps its key whatever value arrives. The pin
  // name becomes the record key, so pins and field rules must share their names.
  Rec out;
  for (std::string_view pin : pins) {
    if (!Given(card, pin)) continue;
    out[std::string(pin)] = TRY(r.Arg(f, card, pin));
  }
  return out;
}

BlockList One(json block) { return BlockList{std::move(block)}; }

Outs UISection(Run& r, Frame& f, const CNode& card) {
  Value title = TRY(r.Arg(f, card, "title"));
  Value subtitle = TRY(r.Arg(f, card, "subtitle"));
  Value blocks = TRY(r.Arg(f, card, "blocks"));
  // The empty array is set from the start so that a section without blocks still carries the
  // "blocks" key.
  json b{{"type", "section"}, {"blocks", json::array()}};
  if (const auto* t = std::get_if<std::string>(&title)) b["title"] = CutRunes(*t, 120);
  if (const auto* t = std::get_if<std::string>(&subtitle)) b["subtitle"] = CutRunes(*t, 200);
  if (const auto* list = std::get_if<BlockList>(&blocks)) {
    // Of 250 blocks the first 200 are kept, in order, and the rest are dropped without a failure.
    for (size_t i = 0; i < list->size() && i < kMaxBlocks; i++) b["blocks"].push_back((*list)[i]);
  }
  return std::vector<Value>{One(std::move(b))};
}

Outs UIText(Run& r, Frame& f, const CNode& card) {
  Value text = TRY(r.Arg(f, card, "text"));
  return std::vector<Value>{One(json{{"type", "text"}, {"text", CutRunes(AsText(text), 600)}})};
}

Outs UINotice(Run& r, Frame& f, const CNode& card) {
  Value text = TRY(r.Arg(f, card, "text"));
  json b{{"type", "notice"}, {"text", CutRunes(AsText(text), 600)}};
  // The tone is read only when given, because ToneOf fails on any text outside its list; without a
  // tone the key stays out of the block.
  if (Given(card, "tone")) b["tone"] = TRY(ToneOf(TRY(r.Arg(f, card, "tone"))));
  return std::vector<Value>{One(std::move(b))};
}

Outs UIEmpty(Run& r, Frame& f, const CNode& card) {
  Value title = TRY(r.Arg(f, card, "title"));
  Value text = TRY(r.Arg(f, card, "text"));
  json b{{"type", "empty"}, {"title", CutRunes(AsText(title), 120)}};
  if (const auto* t = std::get_if<std::string>(&text)) b["text"] = CutRunes(*t, 600);
  return std::vector<Value>{One(std::move(b))};
}

// A block of elements: its input list normalised by the element rules.
struct ItemsBlock {
  const char* type;
  const char* pin;
  // Called when the block is built, to get the field rules of its elements.
  Rules (*rules)();
  // Names an element in failures, together with its position: "card 2".
  const char* word;
  // Elements past this count are dropped, not refused.
  size_t most;
  // Whether an element without an id gets its position as its id.
  bool ids;
};

// Shared by the four list-like blocks; they differ only in the ItemsBlock they pass. The elements
// arrive as the raw records the element cards gave out, and it is here, through Rows, that they
// are cut and converted to JSON.
Outs Items(Run& r, Frame& f, const CNode& card, const ItemsBlock& b) {
  Value list = TRY(r.Arg(f, card, b.pin));
  json block{{"type", b.type}, {"items", TRY(Rows(list, b.rules(), b.word, b.most, b.ids))}};
  // The string_view makes this a comparison of text; two plain char pointers would be compared by
  // address.
  if (std::string_view(b.type) == "cards") block["shape"] = card.cfg.Str("shape");
  return std::vector<Value>{One(std::move(block))};
}

Outs UIList(Run& r, Frame& f, const CNode& card) {
  return Items(r, f, card, {"list", "rows", &RowFields, "row", kMaxRows, true});
}
Outs UICards(Run& r, Frame& f, const CNode& card) {
  return Items(r, f, card, {"cards", "cards", &CardFields, "card", kMaxRows, true});
}
Outs UIStats(Run& r, Frame& f, const CNode& card) {
  return Items(r, f, card, {"stats", "stats", &FigureFields, "figure", kMaxFigures, false});
}
Outs UIActions(Run& r, Frame& f, const CNode& card) {
  return Items(r, f, card, {"actions", "buttons", &ButtonFields, "button", kMaxFigures, false});
}

Outs UIForm(Run& r, Frame& f, const CNode& card) {
  Value fields = TRY(r.Arg(f, card, "fields"));
  const auto* list = std::get_if<List>(&fields);
  // A value that is not a list, an empty list and one that is too long all fail here, unlike the
  // item blocks, where a wrong list gives an empty block and a long one is cut.
  if (list == nullptr || list->empty() || list->size() > kMaxFields)
    return Fail(Plain("a form has from 1 to 20 fields"));
  json out = json::array();
  for (size_t i = 0; i < list->size(); i++) {
    const auto* rec = std::get_if<Rec>(&(*list)[i]);
    if (rec == nullptr) return Fail(Plain(Sprintf("field %d is not made by “Champ de formulaire”", i + 1)));
    // UIField has already checked the record but passed it on unconverted, so this second call
    // produces the JSON. The result is tested by hand instead of with TRY so that the message can
    // name the field's position, counted from 1.
    Result<json> field = FormField(*rec);
    if (!field) return Fail(Plain(Sprintf("field %d: %s", i + 1, field.error().Message())));
    out.push_back(std::move(*field));
  }
  Value label = TRY(r.Arg(f, card, "submit_label"));
  Value submit = TRY(r.Arg(f, card, "submit_action"));
  json action = TRY(ActionOf(submit));
  // ActionOf has accepted any of the four action types by now; a form narrows that to "invoke", so
  // a submit action that opens a surface or a work is refused.
  if (action["type"] != "invoke") return Fail(Plain("a form is sent to an action of the module"));
  json b{{"type", "form"},
         {"id", card.cfg.Str("id")},
         {"fields", std::move(out)},
         {"submit", json{{"label", CutRunes(AsText(label), 60)}, {"action", std::move(action)}}}};
  return std::vector<Value>{One(std::move(b))};
}

// Strings the block lists of the inputs together in the order of the inputs. The loop goes by
// index and so takes however many inputs the card has. No limit applies here: a section that takes
// the result in makes the cut to 200.
Outs UIJoin(Run& r, Frame& f, const CNode& card) {
  BlockList out;
  for (size_t i = 0; i < card.ins.size(); i++) {
    // An input with neither link nor literal is skipped before it is read.
    if (card.ins[i].from == nullptr && !card.ins[i].has_literal) continue;
    Value v = TRY(r.Input(f, card, i));
    // A value that is not a block list adds nothing and causes no failure.
    if (const auto* b = std::get_if<BlockList>(&v)) out.insert(out.end(), b->begin(), b->end());
  }
  return std::vector<Value>{std::move(out)};
}

// An element card checks its record now, so that a wrong one names this card, and gives the
// record as it was read: whoever takes it in cuts and converts it then.
Outs Element(Rec rec, Rules rules, std::string_view word) {
  // Run for its failure alone; the JSON it makes is thrown away. The raw record must go on, since
  // Rows accepts records only and would refuse converted JSON.
  TRY(WriteRecord(rec, rules, word));
  return std::vector<Value>{std::move(rec)};
}

Outs UIRow(Run& r, Frame& f, const CNode& card) {
  Rec rec = TRY(Fields(r, f, card, {"id", "title", "detail", "value", "progress", "tone", "image", "action"}));
  return Element(std::move(rec), RowFields(), "row");
}

Outs UICard(Run& r, Frame& f, const CNode& card) {
  Rec rec = TRY(Fields(r, f, card, {"id", "title", "subtitle", "badge", "progress", "tone", "image", "action"}));
  return Element(std::move(rec), CardFields(), "card");
}

Outs UIStat(Run& r, Frame& f, const CNode& card) {
  Rec rec = TRY(Fields(r, f, card, {"label", "value", "tone"}));
  return Element(std::move(rec), FigureFields(), "figure");
}

Outs UIChoice(Run& r, Frame& f, const CNode& card) {
  Rec rec = TRY(Fields(r, f, card, {"value", "label"}));
  return Element(std::move(rec), ChoiceFields(), "choice");
}

Outs UIButton(Run& r, Frame& f, const CNode& card) {
  Rec rec = TRY(Fields(r, f, card, {"label", "action"}));
  // Icon and style are settings of the card, not pins. An empty setting must leave the key out: an
  // empty style, for one, is not in kStyles and would fail the check.
  for (const char* name : {"icon", "style"}) {
    if (std::string v = card.cfg.Str(name); !v.empty()) rec[name] = std::move(v);
  }
  return Element(std::move(rec), ButtonFields(), "button");
}

Outs UIField(Run& r, Frame& f, const CNode& card) {
  Rec rec = TRY(Fields(r, f, card, {"label", "help", "value", "choices"}));
  rec["key"] = card.cfg.Str("key");
  rec["type"] = card.cfg.Str("type");
  if (card.cfg.Bool("required")) rec["required"] = true;
  for (const char* name : {"min", "max", "max_length"}) {
    // Stored as a double because FormField reads these three as doubles and writes 0 for anything
    // else. The test for presence keeps a limit set to 0 apart from one that is not set.
    if (card.cfg.contains(name)) rec[name] = static_cast<double>(card.cfg.Int(name));
  }
  // Only checks, as Element does; UIForm converts the record later.
  TRY(FormField(rec));
  return std::vector<Value>{std::move(rec)};
}

Outs UIImageAsset(Run&, Frame&, const CNode& card) {
  return std::vector<Value>{Rec{{"asset", card.cfg.Str("name")}}};
}

// The id of a work given to an item pin; empty when none.
std::string WorkOf(const Value& v) {
  // Accepts a work id or a plain text holding one, so both kinds of value can feed an item pin.
  if (const auto* id = std::get_if<ItemID>(&v)) return id->id;
  return AsText(v);
}

Outs UIImageItem(Run& r, Frame& f, const CNode& card) {
  std::string id = WorkOf(TRY(r.Arg(f, card, "item")));
  if (id.empty()) return Fail(Plain("no work: its image cannot be shown"));
  // The record must hold this one key and nothing else, since ImageOf refuses any record of
  // another size.
  return std::vector<Value>{Rec{{"item_id", ItemID{std::move(id)}}}};
}

// Builds the record without checking it. ActionOf does that when an element or a form takes the
// action in, so eleven parameters given here are reported by the button card, as "button: 10
// parameters at most".
Outs UIActionInvoke(Run& r, Frame& f, const CNode& card) {
  Rec rec = TRY(Fields(r, f, card, {"params", "confirm"}));
  rec["type"] = std::string("invoke");
  rec["action"] = card.cfg.Str("action");
  // Written only when true; an action without the key is not destructive.
  if (card.cfg.Bool("destructive")) rec["destructive"] = true;
  return std::vector<Value>{std::move(rec)};
}

Outs UIActionOpenSurface(Run& r, Frame& f, const CNode& card) {
  Rec rec = TRY(Fields(r, f, card, {"params"}));
  rec["type"] = std::string("open_surface");
  rec["surface"] = card.cfg.Str("surface");
  return std::vector<Value>{std::move(rec)};
}

// One computation per action type that opens a work.
template <const char* kType>
Outs UIActionItem(Run& r, Frame& f, const CNode& card) {
  std::string id = WorkOf(TRY(r.Arg(f, card, "item")));
  if (id.empty()) return Fail(Plain("no work to open"));
  return std::vector<Value>{Rec{{"type", std::string(kType)}, {"item_id", ItemID{std::move(id)}}}};
}
// The action types are named arrays because a string literal cannot be a template argument.
constexpr char kOpenItem[] = "open_item";
constexpr char kPlay[] = "play";

}  // namespace

Rules RowFields() { return kRowFields; }
Rules CardFields() { return kCardFields; }
Rules FigureFields() { return kFigureFields; }
Rules ButtonFields() { return kButtonFields; }
Rules ChoiceFields() { return kChoiceFields; }

// The text must match one of Tones exactly; the failure lists the accepted names.
Result<std::string> ToneOf(const Value& v) {
  const std::string& tone = AsText(v);
  std::span<const std::string> tones = Tones();
  if (std::ranges::find(tones, tone) != tones.end()) return tone;
  std::vector<std::string> names(tones.begin(), tones.end());
  return Fail(Plain(Sprintf("tone %q: one of %s", tone, strings::Join(names, ", "))));
}

Result<json> ImageOf(const Value& v) {
  const auto* rec = std::get_if<Rec>(&v);
  // Exactly one key is allowed, so a record with both an asset and a work is refused rather than
  // one of them being picked.
  if (rec != nullptr && rec->size() == 1) {
    const auto& [name, value] = *rec->begin();
    if (name == "asset" && std::holds_alternative<std::string>(value)) return json{{"asset", AsText(value)}};
    if (name == "item_id" && (std::holds_alternative<ItemID>(value) || std::holds_alternative<std::string>(value)))
      return json{{"item_id", TextOf(value)}};
  }
  return Fail(Plain("an image is made by “Image du module” or “Image d'une œuvre”"));
}

Result<json> ParamsOf(const Value& v) {
  const auto* rec = std::get_if<Rec>(&v);
  if (rec == nullptr) return Fail(Plain("parameters are a record"));
  // Too many parameters are refused, not cut, so none goes missing unnoticed.
  if (rec->size() > kMaxParams) return Fail(Plain("10 parameters at most"));
  json out = json::object();
  for (const auto& [name, value] : *rec) {
    if (!IsName(name)) return Fail(Plain(Sprintf("parameter %q: a name in lower case", name)));
    // Numbers and other values become text here too: parameters reach the page as strings of at
    // most 200 code points.
    out[name] = TextCut(value, 200);  // a secret's text is empty
  }
  return out;
}

// Turns an action record into JSON by its type. Each type has a closed list of fields, and a field
// outside it is a failure: a "play" record with "confirm" gives "action play has no "confirm"".
Result<json> ActionOf(const Value& v) {
  const auto* rec = std::get_if<Rec>(&v);
  if (rec == nullptr) return Fail(Plain("an action is made by an action card"));
  std::string type;
  // Without a type the text stays empty, matches no entry of the table and ends as an unknown
  // action.
  if (auto it = rec->find("type"); it != rec->end()) type = AsText(it->second);
  // The fields each type allows besides its type.
  static const std::map<std::string, std::vector<std::string_view>, std::less<>> kAllowed{
      {"invoke", {"action", "params", "confirm", "destructive"}},
      {"open_surface", {"surface", "params"}},
      {"open_item", {"item_id"}},
      {"play", {"item_id"}},
  };
  auto allowed = kAllowed.find(type);
  if (allowed == kAllowed.end()) return Fail(Plain(Sprintf("unknown action %q", type)));
  json out{{"type", type}};
  for (const auto& [name, value] : *rec) {
    if (name == "type") continue;
    if (std::ranges::find(allowed->second, name) == allowed->second.end())
      return Fail(Plain(Sprintf("action %s has no %q", type, name)));
    if (name == "params") {
      out[name] = TRY(ParamsOf(value));
    } else if (name == "destructive") {
      out[name] = AsBool(value);
    } else if (name == "confirm") {
      out[name] = TextCut(value, 200);
    } else {
      // The names and ids that lead to a target are written whole; a cut one would point
      // elsewhere.
      out[name] = TextOf(value);
    }
  }
  return out;
}

// Works in two passes: the first converts each field of the record by its rule and refuses a field
// that has none, the second looks for required fields that never came. The label opens every
// message made here, so callers put the position into it when they have one.
Result<json> WriteRecord(const Rec& rec, Rules rules, std::string_view label) {
  json out = json::object();
  for (const auto& [name, value] : rec) {
    auto rule = std::ranges::find(rules, name, &FieldRule::name);
    if (rule == rules.end()) return Fail(Plain(Sprintf("%s: no field %q in version 1", label, name)));
    const std::string_view kind = rule->kind;
    if (kind.empty()) {
      out[name] = TextCut(value, static_cast<size_t>(rule->limit));
    } else if (kind == "icon") {
      const std::string& icon = AsText(value);
      std::span<const std::string> icons = Icons();
      if (std::ranges::find(icons, icon) == icons.end())
        return Fail(Plain(Sprintf("%s: unknown icon %q", label, icon)));
      out[name] = icon;
    } else if (kind == "tone") {
      Result<std::string> tone = ToneOf(value);
      if (!tone) return Labelled(label, tone.error());
      out[name] = std::move(*tone);
    } else if (kind == "style") {
      const std::string& style = AsText(value);
      if (std::ranges::find(kStyles, style) == kStyles.end())
        return Fail(Plain(Sprintf("%s: unknown style %q", label, style)));
      out[name] = style;
    } else if (kind == "image" || kind == "action") {
      // Both kinds are nested records with their own checks; their failures get the label of the
      // element that holds them.
      Result<json> made = kind == "image" ? ImageOf(value) : ActionOf(value);
      if (!made) return Labelled(label, made.error());
      out[name] = std::move(*made);
    } else if (kind == "progress") {
      const double* p = std::get_if<double>(&value);
      if (p == nullptr) return Fail(Plain(Sprintf("%s: progress is a number from 0 to 1", label)));
      // A number out of range is pulled in, so 1.4 becomes 1 and -0.2 becomes 0; only a value that
      // is not a number fails.
      out[name] = std::clamp(*p, 0.0, 1.0);
    }
  }
  for (const FieldRule& rule : rules) {
    // The presence of the key is what counts, whatever its content.
    if (rule.required && !out.contains(rule.name))
      return Fail(Plain(Sprintf("%s: %s is required", label, rule.name)));
  }
  return out;
}

Result<json> Rows(const Value& v, Rules rules, std::string_view word, size_t most, bool ids) {
  json out = json::array();
  const auto* list = std::get_if<List>(&v);
  // A value that is not a list, such as one from an unlinked pin, gives an empty array, so the
  // block is drawn without elements.
  if (list == nullptr) return out;
  // Elements past the limit are not looked at: with 200 rows allowed, a wrong row 201 causes no
  // failure.
  for (size_t i = 0; i < list->size() && i < most; i++) {
    const auto* rec = std::get_if<Rec>(&(*list)[i]);
    if (rec == nullptr) return Fail(Plain(Sprintf("%s %d is not a record", word, i + 1)));
    json row = TRY(WriteRecord(*rec, rules, Sprintf("%s %d", word, i + 1)));
    // The third row without an id gets "3". The id follows the position, so it moves to another
    // record when the list is reordered.
    if (ids && !row.contains("id")) row["id"] = std::to_string(i + 1);
    out.push_back(std::move(row));
  }
  return out;
}

// Converts one field record and checks it as a whole at the end, once all its keys are read.
// UIField calls it as a check, UIForm for its result.
Result<json> FormField(const Rec& rec) {
  json out = json::object();
  for (const auto& [name, value] : rec) {
    if (name == "key" || name == "type") {
      out[name] = TextOf(value);
    } else if (name == "label") {
      out[name] = TextCut(value, 60);
    } else if (name == "help") {
      out[name] = TextCut(value, 200);
    } else if (name == "value") {
      if (value.IsNothing()) {
        // A value of nothing is kept as null, not left out.
        out[name] = nullptr;
      } else if (const bool* b = std::get_if<bool>(&value)) {
        out[name] = *b;
      } else if (const double* d = std::get_if<double>(&value)) {
        out[name] = Whole(*d);
      } else if (const auto* s = std::get_if<std::string>(&value)) {
        out[name] = *s;
      } else {
        return Fail(Plain("a value is true or false, a number or a text"));
      }
    } else if (name == "choices") {
      // Each choice needs both value and label, and choices past the 50th are dropped.
      out[name] = TRY(Rows(value, ChoiceFields(), "choice", kMaxChoices, false));
    } else if (name == "required") {
      out[name] = AsBool(value);
    } else if (name == "min" || name == "max" || name == "max_length") {
      const double* d = std::get_if<double>(&value);
      out[name] = d != nullptr ? Whole(*d) : 0;
    } else {
      return Fail(Plain(Sprintf("no %q in a field", name)));
    }
  }
  static constexpr std::array<std::string_view, 4> kTypes{"bool", "int", "text", "choice"};
  // These lookups expect strings when the keys exist, which holds because TextOf wrote both above.
  const std::string key = out.value("key", "");
  const std::string type = out.value("type", "");
  const std::string label = out.contains("label") && out["label"].is_string() ? out["label"].get<std::string>() : "";
  // Stricter than the required check of WriteRecord: an empty label fails as a missing one does,
  // the key must fit the name pattern and the type must be one of the four.
  if (!IsName(key) || std::ranges::find(kTypes, type) == kTypes.end() || label.empty())
    return Fail(Plain("a field has a key, a type and a label"));
  return out;
}

// The card functions have internal linkage, so this table is how the rest of the engine reaches
// them; a new card needs its entry here.
void AddInterfaceCards(PureTable& t) {
  t.emplace("ui.section", &UISection);
  t.emplace("ui.text", &UIText);
  t.emplace("ui.notice", &UINotice);
  t.emplace("ui.empty", &UIEmpty);
  t.emplace("ui.list", &UIList);
  t.emplace("ui.cards", &UICards);
  t.emplace("ui.stats", &UIStats);
  t.emplace("ui.actions", &UIActions);
  t.emplace("ui.form", &UIForm);
  t.emplace("ui.join", &UIJoin);
  t.emplace("ui.row", &UIRow);
  t.emplace("ui.card", &UICard);
  t.emplace("ui.stat", &UIStat);
  t.emplace("ui.button", &UIButton);
  t.emplace("ui.field", &UIField);
  t.emplace("ui.choice", &UIChoice);
  t.emplace("ui.image_asset", &UIImageAsset);
  t.emplace("ui.image_item", &UIImageItem);
  t.emplace("ui.action_invoke", &UIActionInvoke);
  t.emplace("ui.action_open_surface", &UIActionOpenSurface);
  // Both cards run the same code and differ only in the type written into the record.
  t.emplace("ui.action_open_item", &UIActionItem<kOpenItem>);
  t.emplace("ui.action_play", &UIActionItem<kPlay>);
}

}  // namespace quillmere::blueprint::engine::detail
