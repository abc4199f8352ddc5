// Drawn screens (graph format 2): their values, widgets, properties, bindings, images and
// actions checked against the widget catalogue and compiled for the renderer; and, once the
// analysis knows the graph's surface actions, the check that every invoked action is
// handled.
#include <algorithm>
#include <span>

#include "base/strings.h"
#include "blueprint/check_internal.h"
#include "blueprint/patterns.h"

namespace quillmere::blueprint {
namespace detail {
namespace {

// Limits on what one graph may draw. The value, widget and level limits hold per screen, since
// each screen gets its own ScreenCheck; levels count from 1 at the root widgets.
constexpr int kMaxScreens = 16;
constexpr int kMaxValues = 32;
constexpr int kMaxWidgets = 400;
constexpr int kMaxLevels = 8;
// Counted in bytes, as std::string::size does, so accented letters use up more than one.
constexpr size_t kMaxWidgetID = 64;

using nlohmann::json;
// The values a binding may read at one place of a screen: the screen's, and the items of the
// enclosing repeats.
using Scope = std::map<std::string, Type, std::less<>>;

// A raw value as plain JSON; null for what is absent.
json Decode(const Raw& raw) {
  // Absent, malformed and JSON null all come back as null, so callers have a single case to test.
  if (raw.empty()) return nullptr;
  Result<json> j = DecodeJSON(raw);
  return j ? std::move(*j) : json(nullptr);
}

// The text member of an object, or none.
std::optional<std::string> TextMember(const json& j, const char* name) {
  if (!j.is_object()) return std::nullopt;
  auto it = j.find(name);
  if (it == j.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// A member set to null counts as missing: {"invoke": null, "play": {…}} is read as a play action.
bool Present(const json& j, const char* name) { return j.is_object() && j.contains(name) && !j.at(name).is_null(); }

// Whether a value of that type may be bound to a property of that kind.
bool Fits(std::string_view kind, const Type& t) {
  // The real type behind these two is not known before the graph runs, so they pass here whatever
  // the property's kind.
  if (t == kAny || t == kJSON) return true;
  if (kind == "text") return t == kText || t == kNumber || t == kDate || t == kItem;
  if (kind == "enum") return t == kText;
  if (kind == "bool") return t == kBool;
  if (kind == "number") return t == kNumber;
  // Records pass as well; lists, secrets and blocks do not.
  if (kind == "any") return t != kSecret && t != kBlocks && !t.IsList();
  return false;
}

// The check of one screen.
class ScreenCheck {
 public:
  // Use one instance per screen: count_ and ids_ build up during Compile and are never reset. env
  // is kept by reference and must outlive the check.
  ScreenCheck(const Env& env, std::string name) : env_(env), name_(std::move(name)) {}

  // Values are declared first because the title and the widgets resolve their bindings against
  // that scope. The first refusal ends the compilation, so a returned CScreen is complete.
  Result<CScreen> Compile(const Screen& s) {
    CScreen out;
    out.surface = name_;
    if (std::ssize(s.values) > kMaxValues) return Refuse(kCodeTooLarge, "", "%d values at most", kMaxValues);
    Scope scope;
    for (const Param& v : s.values) {
      if (!RE2::FullMatch(v.name, FixedPatterns().name) || scope.contains(v.name))
        return Refuse(kCodeName, "", "bad or repeated value name %q", v.name);
      Result<Type> t = ParseType(v.type);
      if (!t) return Refuse(kCodeType, "", "value %s: %v", v.name, t.error());
      // Refused at the declaration, so a binding that names a screen value directly cannot reach
      // either type.
      if (*t == kSecret || *t == kBlocks)
        return Refuse(kCodeSecretLeak, "", "value %s: a screen shows no %s", v.name, *t);
      scope.emplace(v.name, *t);
      out.values.push_back({v.name, *t});
    }
    // The title is handled like a widget property of kind text, so it may be a literal or a
    // binding. The empty widget id makes a refusal point at the screen as a whole.
    if (!s.title.empty()) out.title = TRY(Prop(s.title, scope, "", PropSpec{.name = "title", .kind = "text"}));
    for (const Widget& w : s.blocks) out.blocks.push_back(TRY(Compile(w, RootKinds(), scope, 1)));
    return out;
  }

 private:
  template <class... A>
  std::unexpected<quillmere::Error> Refuse(std::string_view code, std::string_view widget, std::string_view format,
                                           const A&... args) const {
    // Fills screen and widget, where Checker::Refuse fills function and node.
    Error e{std::string(code), Sprintf(format, args...)};
    e.screen = name_;
    e.widget = std::string(widget);
    return Fail(NewError(std::move(e)));
  }

  // Compiles a widget and, through recursion, its children. allowed lists the kinds the parent
  // accepts; outer holds the values visible at that place. The steps run in a fixed order: the
  // repeat first, since it adds a name that visible, the properties and the children may all read.
  Result<CWidget> Compile(const Widget& w, std::span<const std::string> allowed, const Scope& outer, int depth) {
    // count_ runs across the whole screen, not per parent: the 400th widget passes and the 401st
    // is refused. With the depth test below, which stops at level 9 before going further down, it
    // bounds the recursion.
    if (++count_ > kMaxWidgets) return Refuse(kCodeTooLarge, w.id, "%d widgets at most on a screen", kMaxWidgets);
    if (depth > kMaxLevels) return Refuse(kCodeTooLarge, w.id, "%d levels at most", kMaxLevels);
    // The insertion comes last in the condition, so it runs just for ids of a valid length. ids_
    // is shared by the whole tree: two widgets under different parents cannot have the same id
    // either.
    if (w.id.empty() || w.id.size() > kMaxWidgetID || !ids_.insert(w.id).second)
      return Refuse(kCodeName, w.id, "bad or repeated widget id %q", w.id);
    const WidgetSpec* spec = WidgetByKind(w.kind);
    if (spec == nullptr) return Refuse(kCodeUnknownCard, w.id, "no widget %q", w.kind);
    if (std::ranges::find(allowed, w.kind) == allowed.end())
      return Refuse(kCodeFlow, w.id, "a %s cannot stand here", w.kind);
    CWidget out;
    out.id = w.id;
    out.spec = spec;

    // A copy, so the element name added by a repeat reaches this widget and its descendants but
    // not its siblings, which may use the same name again.
    Scope scope = outer;
    if (w.repeat) {
      if (spec->root) return Refuse(kCodeFlow, w.id, "only an element (a card, a row…) is repeated");
      // Resolved before the element name joins the scope, so a repeat cannot run over its own
      // element. It can run over the element of an enclosing repeat.
      auto [over, type] = TRY(Bind(w.repeat->over, scope, w.id));
      Type item = type == kAny || type == kJSON ? kAny : type.Elem();
      if (item.empty()) return Refuse(kCodeType, w.id, "%s is %s, not a list to repeat on", w.repeat->over, type);
      // Shadowing is refused: a name means one thing at a given place of the screen.
      if (!RE2::FullMatch(w.repeat->as, FixedPatterns().name) || scope.contains(w.repeat->as))
        return Refuse(kCodeName, w.id, "bad or taken element name %q", w.repeat->as);
      scope.emplace(w.repeat->as, item);
      out.over = std::move(over);
      out.as = w.repeat->as;
    }
    if (w.visible) {
      auto [bind, type] = TRY(Bind(w.visible->bind, scope, w.id));
      if (type == kSecret || type == kBlocks) return Refuse(kCodeType, w.id, "visible reads a value, not %s", type);
      out.visible = std::move(bind);
      out.hide = w.visible->negate;
    }
    // Two passes are needed: this one finds properties the widget kind does not have, and the next
    // one walks the catalogue, which is how a missing required property is noticed.
    for (const auto& [name, raw] : w.props) {
      if (std::ranges::none_of(spec->props, [&](const PropSpec& p) { return p.name == name; }))
        return Refuse(kCodeConfig, w.id, "a %s has no %q", w.kind, name);
    }
    for (const PropSpec& p : spec->props) {
      auto it = w.props.find(p.name);
      // A property written as null counts as not given: refused if required, otherwise left out of
      // the compiled widget.
      if (it == w.props.end() || Decode(it->second).is_null()) {
        if (p.required) return Refuse(kCodeUnlinked, w.id, "%s %q needs a value", w.kind, p.name);
        continue;
      }
      out.props.emplace(p.name, TRY(Prop(it->second, scope, w.id, p)));
    }
    if (!w.children.empty() && spec->children.empty()) return Refuse(kCodeFlow, w.id, "a %s holds nothing", w.kind);
    for (const Widget& child : w.children) out.children.push_back(TRY(Compile(child, spec->children, scope, depth + 1)));
    return out;
  }

  // Resolves a path to its compiled form and its static type. With user declared as a record,
  // "user" gives {user, ""} of type record, and "user.name" gives {user, name} of type any, as a
  // record's type says nothing about its fields.
  Result<std::pair<CBind, Type>> Bind(std::string_view path, const Scope& scope, const std::string& widget) const {
    if (!RE2::FullMatch(path, FixedPatterns().binding)) return Refuse(kCodeName, widget, "bad binding %q", path);
    size_t dot = path.find('.');
    std::string name(path.substr(0, dot));
    auto it = scope.find(name);
    if (it == scope.end()) return Refuse(kCodeUnlinked, widget, "no value %q on this screen", name);
    if (dot == std::string_view::npos) return std::pair{CBind{name, ""}, it->second};
    std::string field(path.substr(dot + 1));
    const Type& t = it->second;
    if (t != kRecord && t != kJSON && t != kAny)
      return Refuse(kCodeType, widget, "%s is %s: it has no field %s", name, t, field);
    return std::pair{CBind{name, field}, kAny};
  }

  // An object with a text member "bind" is taken as a binding before the kind is looked at.
  // Otherwise the value is a literal, checked by the kind of the property.
  Result<CProp> Prop(const Raw& raw, const Scope& scope, const std::string& widget, const PropSpec& spec) {
    json j = Decode(raw);
    if (std::optional<std::string> path = TextMember(j, "bind")) {
      // These kinds need their value at check time, to compare it with the enum, the assets, the
      // surfaces or the handled actions. An enum named tone is the exception and may be bound to a
      // text.
      bool written = spec.kind == "image" || spec.kind == "action" || spec.kind == "name" ||
                     (spec.kind == "enum" && spec.name != "tone");
      if (written) return Refuse(kCodeConfig, widget, "%s is written, not bound", spec.name);
      auto [bind, type] = TRY(Bind(*path, scope, widget));
      if (!Fits(spec.kind, type)) return Refuse(kCodeType, widget, "%s takes %s, not %s", spec.name, spec.kind, type);
      return CProp{std::move(bind)};
    }
    const std::string& kind = spec.kind;
    if (kind == "text" || kind == "number" || kind == "bool" || kind == "any") {
      // The property kinds text, number, bool and any double as type names, so the literal goes
      // through the same parser as the values of cards.
      Result<Value> v = ParseLiteral(Type(kind), raw);
      if (!v) return Refuse(kCodeConfig, widget, "%s: %v", spec.name, v.error());
      if (const auto* s = std::get_if<std::string>(&*v); s != nullptr && s->size() > kMaxLiteral)
        return Refuse(kCodeTooLarge, widget, "%s: %d bytes at most", spec.name, kMaxLiteral);
      return CProp{std::move(*v)};
    }
    if (kind == "enum" || kind == "name") {
      if (!j.is_string()) return Refuse(kCodeConfig, widget, "%s: a text is expected", spec.name);
      std::string s = j.get<std::string>();
      if (kind == "enum" && std::ranges::find(spec.enum_values, s) == spec.enum_values.end())
        return Refuse(kCodeConfig, widget, "%s: one of %s", spec.name, strings::Join(spec.enum_values, ", "));
      if (kind == "name" && !RE2::FullMatch(s, FixedPatterns().name))
        return Refuse(kCodeConfig, widget, "%s: a name in lower case", spec.name);
      return CProp{Value(std::move(s))};
    }
    if (kind == "image") {
      auto bad = [&] { return Refuse(kCodeConfig, widget, "%s: an image of the module or of a work", spec.name); };
      if (!j.is_object() || (Present(j, "asset") && !j.at("asset").is_string())) return bad();
      if (Present(j, "asset")) {
        std::string asset = j.at("asset").get<std::string>();
        // Without a list of assets in the environment, the name is accepted unchecked.
        if (env_.assets && std::ranges::find(*env_.assets, asset) == env_.assets->end())
          return Refuse(kCodeConfig, widget, "the module has no image %q", asset);
        return CProp{CImage{asset, std::nullopt}};
      }
      if (Present(j, "item")) return CProp{CImage{"", TRY(ItemBind(j.at("item"), scope, widget))}};
      return bad();
    }
    if (kind == "action") return Action(j, scope, widget, spec);
    return Refuse(kCodeConfig, widget, "%s: unknown property", spec.name);
  }

  // Resolves the work an image or an action refers to. Texts are accepted besides items, and any
  // and JSON pass because their type is settled at run time.
  Result<CBind> ItemBind(const json& j, const Scope& scope, const std::string& widget) const {
    std::optional<std::string> path = TextMember(j, "bind");
    if (!path || path->empty()) return Refuse(kCodeConfig, widget, "a work is bound: {\"bind\": …}");
    auto [bind, type] = TRY(Bind(*path, scope, widget));
    if (type != kItem && type != kAny && type != kJSON && type != kText)
      return Refuse(kCodeType, widget, "a work is expected, not %s", type);
    return bind;
  }

  Result<CProp> Action(const json& j, const Scope& scope, const std::string& widget, const PropSpec& spec) {
    // The member types are tested up front because json::get throws on a mismatch, while this code
    // reports errors as results.
    bool shaped = j.is_object() && (!Present(j, "invoke") || j.at("invoke").is_string()) &&
                  (!Present(j, "open_surface") || j.at("open_surface").is_string()) &&
                  (!Present(j, "destructive") || j.at("destructive").is_boolean());
    if (!shaped) return Refuse(kCodeConfig, widget, "%s: an action", spec.name);
    CAction a;
    a.destructive = Present(j, "destructive") && j.at("destructive").get<bool>();
    // The first member present wins, in the order invoke, open_surface, play, open_item; the
    // others are not reported. Whether an invoked action is handled is left to ScreenActions,
    // because the handlers are not known yet.
    if (Present(j, "invoke")) {
      a.type = "invoke";
      a.name = j.at("invoke").get<std::string>();
      if (!RE2::FullMatch(a.name, FixedPatterns().name))
        return Refuse(kCodeConfig, widget, "%s: an action name in lower case", spec.name);
    } else if (Present(j, "open_surface")) {
      a.type = "open_surface";
      a.name = j.at("open_surface").get<std::string>();
      if (!env_.surfaces.contains(a.name)) return Refuse(kCodeSurface, widget, "the manifest has no surface %q", a.name);
    } else if (Present(j, "play") || Present(j, "open_item")) {
      a.type = Present(j, "play") ? "play" : "open_item";
      // a.type is also the name of the JSON member that holds the binding.
      a.item = TRY(ItemBind(j.at(a.type), scope, widget));
    } else {
      return Refuse(kCodeConfig, widget, "%s: invoke, open_surface, open_item or play", spec.name);
    }
    if (spec.name == "submit_action" && a.type != "invoke")
      return Refuse(kCodeConfig, widget, "a form is sent to an action of the module");
    if (Present(j, "params")) {
      std::optional<std::string> path = TextMember(j.at("params"), "bind");
      if (!path || path->empty()) return Refuse(kCodeConfig, widget, "parameters are bound to a record");
      auto [bind, type] = TRY(Bind(*path, scope, widget));
      if (type != kRecord && type != kAny && type != kJSON)
        return Refuse(kCodeType, widget, "parameters are a record, not %s", type);
      a.params = std::move(bind);
    }
    if (Present(j, "confirm")) {
      // Prop takes raw JSON, so the decoded member is written back to text. The confirmation can
      // thus be a literal or a binding. The nested call has kind text and cannot come back to
      // Action.
      CProp confirm = TRY(Prop(j.at("confirm").dump(), scope, widget, PropSpec{.name = "confirm", .kind = "text"}));
      // Held by pointer because a CProp can itself hold a CAction.
      a.confirm = std::make_shared<const CProp>(std::move(confirm));
    }
    return CProp{std::move(a)};
  }

  const Env& env_;
  std::string name_;
  int count_ = 0;
  std::set<std::string> ids_;
};

}  // namespace

// A graph without screens returns before the format test, so older formats remain valid. Screens
// compiled before a refusal stay in prog_, where Declare can still offer them to the editor.
Status Checker::Screens() {
  if (g_.screens.empty()) return Ok();
  if (g_.format < 2) return Refuse(kCodeFormat, "", "screens need graph format 2");
  if (std::ssize(g_.screens) > kMaxScreens) return Refuse(kCodeTooLarge, "", "%d screens at most", kMaxScreens);
  for (const auto& [name, screen] : g_.screens) {
    if (!env_.surfaces.contains(name)) return Refuse(kCodeSurface, "", "the manifest has no surface %q", name);
    prog_.screens.emplace(name, TRY(ScreenCheck(env_, name).Compile(screen)));
  }
  return Ok();
}

// Must run after the analysis has filled prog_.analysis.actions, and needs that list sorted, as it
// is searched by halves. Entries have the form surface.action: "save" invoked on screen "home" is
// looked up as "home.save", so a handler for another surface does not count.
Status Checker::ScreenActions() {
  const std::vector<std::string>& handled = prog_.analysis.actions;
  for (const auto& [name, screen] : g_.screens) {
    // Parents before children, depth first.
    std::vector<const Widget*> stack;
    // Pushed in reverse so that the first block is popped first; the error reported is then the
    // first one in document order.
    for (auto it = screen.blocks.rbegin(); it != screen.blocks.rend(); ++it) stack.push_back(&*it);
    while (!stack.empty()) {
      const Widget* w = stack.back();
      stack.pop_back();
      for (const auto& [prop, raw] : w->props) {
        std::optional<std::string> action = TextMember(Decode(raw), "invoke");
        if (!action || std::ranges::binary_search(handled, name + "." + *action)) continue;
        Error e{std::string(kCodeEvent),
                Sprintf("action %s is invoked, but no « À une action de surface » handles it", *action)};
        e.screen = name;
        e.widget = w->id;
        return Fail(NewError(std::move(e)));
      }
      for (auto it = w->children.rbegin(); it != w->children.rend(); ++it) stack.push_back(&*it);
    }
  }
  return Ok();
}

}  // namespace detail
}  // namespace quillmere::blueprint
