// The drawing of a compiled screen into a page: the values of the return.screen card bound
// into the screen's widgets, repeats over lists, widgets shown or hidden by a value, and the
// blocks checked by the same record rules as the interface cards. Each widget drawn, and each
// element in each repetition, costs one step of the run.
#include "base/format.h"
#include "blueprint/engine/internal.h"

namespace quillmere::blueprint::engine::detail {
namespace {

using nlohmann::json;
using Scope = std::map<std::string, Value, std::less<>>;

// Blocks beyond this are cut off without a failure, in each section and again for the whole page.
constexpr size_t kMaxBlocks = 200;
constexpr size_t kMaxRepeat = 200;

quillmere::Error Plain(std::string msg) { return quillmere::Error::New(std::move(msg)); }

// Draws one screen for one run. Steps are counted on the run itself, so cards and widgets share
// one limit. Sections come back through Widgets, while the other blocks with children collect them
// through Elements.
class Drawing {
 public:
  explicit Drawing(Run& r) : r_(r) {}

  Result<std::vector<json>> Widgets(const std::vector<CWidget>& ws, const Scope& scope) {
    std::vector<json> out;
    for (const CWidget& w : ws) {
      // Counted before the visibility test, so a hidden widget costs a step too.
      TRY(Tick());
      if (!Shown(w, scope)) continue;
      Result<json> b = Widget(w, scope);
      // Ids pile up from the inside out: a notice n1 that fails inside a section s1 reads "s1: n1:
      // ..." at the top.
      if (!b) return Fail(Plain(Sprintf("%s: %s", w.id, b.error().Message())));
      out.push_back(std::move(*b));
    }
    return out;
  }

  // A bound property is looked up in the scope and a fixed label is picked in the run's locale.
  // Images and actions give an empty value here, because Record handles them itself.
  Value Prop(const CProp& p, const Scope& scope) const {
    if (const auto* b = std::get_if<CBind>(&p.v)) return Read(*b, scope);
    if (const auto* v = std::get_if<Value>(&p.v)) {
      if (const auto* t = std::get_if<I18n>(v)) return t->Pick(r_.locale);
      return *v;
    }
    return Value();
  }

 private:
  Status Tick() {
    r_.steps++;
    if (r_.steps > r_.lim.steps)
      return Fail(Plain(Sprintf("more than %d steps: the screen repeats too much", r_.lim.steps)));
    if (r_.steps % 32 == 0 && r_.ctx.Done()) return Fail(Plain("out of time"));
    return Ok();
  }

  // An unknown name, a missing field, or a field asked of something that is not a record all read
  // as an empty value, not as a failure.
  static Value Read(const CBind& b, const Scope& scope) {
    auto it = scope.find(b.name);
    if (it == scope.end()) return Value();
    if (b.field.empty()) return it->second;
    Value v = it->second;
    // JSON is converted first so that its fields can be found like those of a record.
    if (const auto* j = std::get_if<JSONValue>(&v)) v = FromJSON(j->v);
    if (const auto* rec = std::get_if<Rec>(&v)) {
      auto f = rec->find(b.field);
      return f != rec->end() ? f->second : Value();
    }
    return Value();
  }

  // Decides whether a value counts as present: false, 0, an empty text, an empty item id, an empty
  // list and an empty record do not. The text "false" does, since it is not empty.
  static bool Set(const Value& v) {
    if (v.IsNothing()) return false;
    if (const bool* b = std::get_if<bool>(&v)) return *b;
    if (const double* n = std::get_if<double>(&v)) return *n != 0;
    if (const auto* s = std::get_if<std::string>(&v)) return !s->empty();
    if (const auto* id = std::get_if<ItemID>(&v)) return !id->id.empty();
    if (const auto* l = std::get_if<List>(&v)) return !l->empty();
    if (const auto* rec = std::get_if<Rec>(&v)) return !rec->empty();
    if (const auto* j = std::get_if<JSONValue>(&v)) return Set(FromJSON(j->v));
    return true;
  }

  static bool Shown(const CWidget& w, const Scope& scope) {
    if (!w.visible) return true;
    // With hide false the widget shows when the value is set; with hide true it shows when the
    // value is not set.
    return Set(Read(*w.visible, scope)) != w.hide;
  }

  // The scopes a widget is drawn in: once, or once per item of its repeat (200 at most).
  static Result<std::vector<Scope>> Each(const CWidget& w, const Scope& scope) {
    if (!w.over) return std::vector<Scope>{scope};
    Value v = Read(*w.over, scope);
    std::vector<Scope> out;
    if (const auto* j = std::get_if<JSONValue>(&v)) {
      v = FromJSON(j->v);
      // JSON is treated more gently than other values: JSON that is not a list gives no scopes,
      // while a plain value that is neither a list nor empty fails below.
      if (!std::holds_alternative<List>(v)) return out;  // a JSON object or text repeats nothing
    }
    if (v.IsNothing()) return out;
    const auto* list = std::get_if<List>(&v);
    if (list == nullptr) return Fail(Plain(Sprintf("%s: %s is not a list", w.id, w.over->name)));
    // Items past the bound are dropped without a failure: a list of 250 draws its first 200.
    for (size_t i = 0; i < list->size() && i < kMaxRepeat; i++) {
      // Each item gets its own copy of the scope. Outer names stay visible, the item hides an
      // outer value of the same name, and siblings do not see each other's item.
      Scope s = scope;
      s[w.as] = (*list)[i];
      out.push_back(std::move(s));
    }
    return out;
  }

  // The record of the properties a widget sets, in catalogue order.
  Rec Record(const CWidget& w, const Scope& scope) const {
    Rec rec;
    for (const PropSpec& spec : w.spec->props) {
      auto it = w.props.find(spec.name);
      // A property the widget does not set is left out of the record, so later code can tell it
      // from an empty one.
      if (it == w.props.end()) continue;
      const CProp& p = it->second;
      if (const auto* img = std::get_if<CImage>(&p.v)) {
        // A fixed asset wins over a bound item. An item whose id comes out empty leaves the image
        // out altogether.
        if (!img->asset.empty()) {
          rec[spec.name] = Rec{{"asset", img->asset}};
        } else if (img->item) {
          std::string id = TextOf(Read(*img->item, scope));
          if (!id.empty()) rec[spec.name] = Rec{{"item_id", std::move(id)}};
        }
        continue;
      }
      if (const auto* act = std::get_if<CAction>(&p.v)) {
        // The type decides which fields are added: confirm and destructive belong to invoke, and
        // an item is looked at only when the type is neither invoke nor open_surface.
        Rec a{{"type", act->type}};
        if (act->type == "invoke") {
          a["action"] = act->name;
          if (act->destructive) a["destructive"] = true;
          if (act->confirm) a["confirm"] = TextOf(Prop(*act->confirm, scope));
        } else if (act->type == "open_surface") {
          a["surface"] = act->name;
        } else if (act->item) {
          a["item_id"] = TextOf(Read(*act->item, scope));
        }
        if (act->params) {
          Value params = Read(*act->params, scope);
          // Params that are not a record are left out, and the action is kept without them.
          if (std::holds_alternative<Rec>(params)) a["params"] = std::move(params);
        }
        rec[spec.name] = std::move(a);
        continue;
      }
      Value v = Prop(p, scope);
      if (v.IsNothing()) continue;
      // A value of the wrong kind is dropped for bool and number, not converted: the text "5"
      // bound to a number leaves the property unset. Text properties accept any value that is not
      // empty and write it out.
      if (spec.kind == "bool") {
        if (std::holds_alternative<bool>(v)) rec[spec.name] = std::move(v);
      } else if (spec.kind == "number") {
        if (std::holds_alternative<double>(v)) rec[spec.name] = std::move(v);
      } else if (spec.kind == "text") {
        rec[spec.name] = TextOf(v);
      } else {
        rec[spec.name] = std::move(v);
      }
    }
    return rec;
  }

  // The element records of a block's children; a field's choices come from its own.
  Result<List> Elements(const std::vector<CWidget>& ws, const Scope& scope) {
    List out;
    for (const CWidget& w : ws) {
      for (const Scope& s : TRY(Each(w, scope))) {
        // Counted per repetition and before the visibility test: 200 items cost 200 steps even if
        // all are hidden.
        TRY(Tick());
        if (!Shown(w, s)) continue;
        Rec rec = Record(w, s);
        // Choices are built in the scope of this repetition, so they can use the field's own item.
        if (w.spec->kind == "field" && !w.children.empty()) rec["choices"] = TRY(Elements(w.children, s));
        out.emplace_back(std::move(rec));
      }
    }
    return out;
  }

  static std::string Text(const Rec& rec, const char* name) {
    auto it = rec.find(name);
    return it != rec.end() ? AsText(it->second) : "";
  }

  Result<json> Widget(const CWidget& w, const Scope& scope) {
    const Rec rec = Record(w, scope);
    const std::string& kind = w.spec->kind;
    if (kind == "text") return json{{"type", "text"}, {"text", CutRunes(Text(rec, "text"), 600)}};
    if (kind == "empty") {
      json b{{"type", "empty"}, {"title", CutRunes(Text(rec, "title"), 120)}};
      if (std::string t = Text(rec, "text"); !t.empty()) b["text"] = CutRunes(t, 600);
      return b;
    }
    if (kind == "notice") {
      json b{{"type", "notice"}, {"text", CutRunes(Text(rec, "text"), 600)}};
      // An absent tone is left out, but a tone that ToneOf refuses fails the whole notice.
      if (auto it = rec.find("tone"); it != rec.end()) b["tone"] = TRY(ToneOf(it->second));
      return b;
    }
    if (kind == "section") {
      // A section adds no names: its children see the same scope as the section.
      std::vector<json> blocks = TRY(Widgets(w.children, scope));
      if (blocks.size() > kMaxBlocks) blocks.resize(kMaxBlocks);
      json b{{"type", "section"}, {"blocks", std::move(blocks)}};
      if (std::string t = Text(rec, "title"); !t.empty()) b["title"] = CutRunes(t, 120);
      if (std::string t = Text(rec, "subtitle"); !t.empty()) b["subtitle"] = CutRunes(t, 200);
      return b;
    }
    List elements = TRY(Elements(w.children, scope));
    if (kind == "form") {
      // Counted after repeats and hiding, so a form whose fields are all hidden fails, and so does
      // one field repeated over 21 items.
      if (elements.empty() || elements.size() > 20) return Fail(Plain("a form has from 1 to 20 fields"));
      json fields = json::array();
      for (size_t i = 0; i < elements.size(); i++) {
        // The get cannot throw, because Elements puts nothing but records into its list.
        Result<json> field = FormField(std::get<Rec>(elements[i]));
        if (!field) return Fail(Plain(Sprintf("field %d: %s", i + 1, field.error().Message())));
        fields.push_back(std::move(*field));
      }
      auto submit = rec.find("submit_action");
      // Without a submit action an empty value goes to ActionOf, which decides whether that is
      // accepted.
      json action = TRY(ActionOf(submit != rec.end() ? submit->second : Value()));
      auto id = rec.find("id");
      return json{{"type", "form"},
                  {"id", id != rec.end() ? TextOf(id->second) : ""},
                  {"fields", std::move(fields)},
                  {"submit", json{{"label", CutRunes(Text(rec, "submit_label"), 60)}, {"action", std::move(action)}}}};
    }
    if (kind == "list") return json{{"type", "list"}, {"items", TRY(Rows(elements, RowFields(), "row", 200, true))}};
    if (kind == "cards") {
      return json{{"type", "cards"},
                  {"shape", Text(rec, "shape")},
                  {"items", TRY(Rows(elements, CardFields(), "card", 200, true))}};
    }
    if (kind == "stats") return json{{"type", "stats"}, {"items", TRY(Rows(elements, FigureFields(), "figure", 12, false))}};
    if (kind == "actions") {
      return json{{"type", "actions"}, {"items", TRY(Rows(elements, ButtonFields(), "button", 12, false))}};
    }
    return Fail(Plain(Sprintf("no widget %q", kind)));
  }

  Run& r_;
};

}  // namespace

// Draws the screen that the card names and returns it as a page with blocks and perhaps a title.
// Failures made here are plain ones, with no card named in them.
Result<Answer> ScreenAnswer(Run& r, Frame& f, const CNode& card) {
  const std::string surface = card.cfg.Str("surface");
  const Program& prog = r.e->program();
  auto screen = prog.screens.find(surface);
  if (screen == prog.screens.end()) return Fail(Plain(Sprintf("no screen %q", surface)));
  Scope scope;
  // Inputs are read once, before drawing. A data card behind one is computed a single time for it,
  // however many widgets or repetitions use the value.
  for (size_t i = 0; i < card.ins.size(); i++) scope[card.ins[i].name] = TRY(r.Input(f, card, i));
  Drawing d(r);
  std::vector<json> blocks = TRY(d.Widgets(screen->second.blocks, scope));
  if (blocks.size() > kMaxBlocks) blocks.resize(kMaxBlocks);
  Answer page = Answer::object();
  Answer list = Answer::array();
  for (json& b : blocks) list.push_back(Answer(std::move(b)));
  page["blocks"] = std::move(list);
  if (screen->second.title) {
    std::string title = CutRunes(TextOf(d.Prop(*screen->second.title, scope)), 120);
    // A title that comes out empty is left off the page.
    if (!title.empty()) page["title"] = std::move(title);
  }
  return page;
}

}  // namespace quillmere::blueprint::engine::detail
