// The outlines of a reviewed module: its logic event by event and its screens widget by
// widget, in French, from the checked program.
#include <algorithm>
#include <charconv>
#include <set>

#include "base/strings.h"
#include "blueprint/network.h"
#include "blueprint/review/review.h"

namespace quillmere::blueprint::review {

namespace {

// Tested only when Visit is entered, so the outputs of cards already under way can still add lines
// beyond it.
constexpr size_t kMaxLines = 200;
// Counted in code points, with the ellipsis of a shortened text included.
constexpr size_t kMaxLiteral = 60;

std::string Label(const I18n& label) { return label.Pick("fr"); }

std::string ScopeWords(std::string_view scope) {
  if (scope == "module") return "pour tous";
  if (scope == "subject") return "par personne";
  return "le temps de l'exécution";
}

// One card as one phrase: its label, then the detail that matters for its kind. Kinds not named
// here give the label alone.
std::string Describe(const CNode& n) {
  const std::string label = Label(n.card->label);
  const std::string& kind = n.card->kind;
  if (kind == "var.set") {
    return label + " " + (n.var ? n.var->name : "") + " (" + ScopeWords(n.var ? n.var->scope : "") + ")";
  }
  if (kind == "log.write") return label + " (" + n.cfg.Str("level") + ")";
  if (kind == "store.set" || kind == "store.delete") return label + " (" + ScopeWords(n.cfg.Str("scope")) + ")";
  if (kind == "http.request") {
    // The pointer form of any_cast gives null instead of throwing when extra holds nothing or
    // another type; the label then stands alone.
    const auto* req = std::any_cast<HTTPRequest>(&n.extra);
    if (!req) return label;
    std::string out = label + " : " + req->method + " ";
    out += req->setting.empty() ? req->host : "l'adresse du réglage " + req->setting;
    // Rebuilds the address with its holes visible: a literal "/v1/" followed by a placeholder "id"
    // reads "/v1/{id}".
    for (const URLPart& p : req->parts) out += p.placeholder.empty() ? p.literal : "{" + p.placeholder + "}";
    if (!req->headers.empty()) out += " (en-têtes : " + strings::Join(req->headers, ", ") + ")";
    return out;
  }
  if (kind == "return.check") return label + " : " + n.cfg.Str("state");
  if (kind == "function.call") return label + " " + (n.callee ? n.callee->name : "");
  if (kind == "return.open_surface") return label + " " + n.cfg.Str("surface");
  return label;
}

// Follows the execution links depth first from one event and writes a line per card. The seen set
// ends loops, and a card reached by several paths is described only under the first.
struct Walker {
  EventOutline& out;
  const CNode* event;
  std::set<const CNode*> seen;

  void Visit(const CNode* n, int level) {
    if (!n || seen.contains(n) || out.steps.size() > kMaxLines) return;
    seen.insert(n);
    // The event itself is left out, since the outline already names it.
    if (n != event) out.steps.push_back(std::string(2 * level, ' ') + Describe(*n));
    const bool branches = n->exec_outs.size() >= 2;
    for (size_t i = 0; i < n->exec_outs.size(); i++) {
      // An output without a card still gets its arrow line when the card branches; Visit returns
      // at once on null.
      const CNode* next = i < n->next.size() ? n->next[i] : nullptr;
      if (branches) {
        // The arrow sits one space in from its card and the branch two levels deeper: from level
        // 0, the arrow has 1 space and the next card 4; a branch there has its arrow at 5 and its
        // cards at 8.
        out.steps.push_back(std::string(2 * level + 1, ' ') + "→ " + n->exec_outs[i]);
        Visit(next, level + 2);
      } else {
        // A single output keeps the level, so a plain chain of cards reads as a flat list.
        Visit(next, level);
      }
    }
  }
};

std::string BindText(const std::optional<CBind>& b) {
  if (!b) return "?";
  return "`" + b->name + (b->field.empty() ? "" : "." + b->field) + "`";
}

std::string ActionText(const CAction& a) {
  if (a.type == "invoke") return "action `" + a.name + "`" + (a.destructive ? " (risquée)" : "");
  if (a.type == "open_item") return "ouvre l'œuvre " + BindText(a.item);
  if (a.type == "open_surface") return "ouvre la page `" + a.name + "`";
  return "lit l'œuvre " + BindText(a.item);
}

// The first n code points of a UTF-8 text, and whether it had more.
std::pair<std::string, bool> CodePoints(std::string_view s, size_t n) {
  size_t count = 0, i = 0;
  while (i < s.size()) {
    // Tested only while bytes remain, so a text of exactly n code points is returned whole, with
    // false.
    if (count == n) return {std::string(s.substr(0, i)), true};
    unsigned char c = static_cast<unsigned char>(s[i]);
    // The lead byte gives the length of the sequence: "é" starts with 0xC3, below 0xE0, so it
    // takes 2 bytes. This relies on valid UTF-8, as continuation bytes are not examined.
    i += c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    count++;
  }
  return {std::string(s), false};
}

// Without a format or precision, to_chars writes the shortest text that reads back as the same
// number: 3.0 gives "3" and 0.1 gives "0.1".
std::string Number(double d) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d);
  return ec == std::errc() ? std::string(buf, end) : "";
}

std::string LiteralText(const Value& v) {
  if (const auto* t = std::get_if<I18n>(&v)) return t->Pick("fr");
  if (const auto* s = std::get_if<std::string>(&v)) {
    auto [head, more] = CodePoints(*s, kMaxLiteral);
    if (!more) return *s;
    // Cuts one short to leave room for the ellipsis: 60 code points stay whole, while 61 become 59
    // and "…".
    return CodePoints(*s, kMaxLiteral - 1).first + "…";
  }
  if (const auto* b = std::get_if<bool>(&v)) return *b ? "true" : "false";
  if (const auto* d = std::get_if<double>(&v)) return Number(*d);
  return "";
}

std::string WidgetLine(const CWidget& w) {
  std::string line = w.spec ? Label(w.spec->label) : "";
  std::vector<std::string> parts;
  if (w.spec) {
    // Goes through the catalogue's properties, not the widget's map, so the parts follow the
    // catalogue's order and not the alphabet.
    for (const PropSpec& p : w.spec->props) {
      auto it = w.props.find(p.name);
      if (it == w.props.end()) continue;
      const std::string label = Label(p.label);
      std::visit(
          [&](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, CBind>) {
              parts.push_back(label + " ← " + BindText(v));
            } else if constexpr (std::is_same_v<T, CAction>) {
              parts.push_back(label + " : " + ActionText(v));
            } else if constexpr (std::is_same_v<T, CImage>) {
              // An image is either a file of the module or the picture of a bound work; an empty
              // asset name means the second.
              parts.push_back(v.asset.empty() ? "image de l'œuvre " + BindText(v.item) : "image `" + v.asset + "`");
            } else {
              // Only the literal Value is left of the variant's four alternatives.
              parts.push_back(label + " « " + LiteralText(v) + " »");
            }
          },
          it->second.v);
    }
  }
  if (!parts.empty()) line += " : " + strings::Join(parts, ", ");
  if (w.over) line += " — répété pour chaque élément de " + BindText(w.over) + " (" + w.as + ")";
  return "- " + line;
}

// A widget comes before its children, each depth indented by two more spaces.
void WidgetLines(const CWidget& w, int level, std::vector<std::string>& out) {
  out.push_back(std::string(2 * level, ' ') + WidgetLine(w));
  for (const CWidget& c : w.children) WidgetLines(c, level + 1, out);
}

}  // namespace

// Gathers the event cards of the main graph in document order, then the entries of the functions
// by name, and outlines each.
std::vector<EventOutline> Outline(const Program& prog) {
  std::vector<const CNode*> events;
  for (const auto& n : prog.main.nodes) {
    if (n->card->event) events.push_back(n.get());
  }
  for (const auto& [name, unit] : prog.functions) {
    if (unit.entry) events.push_back(unit.entry);
  }
  std::vector<EventOutline> out;
  for (const CNode* ev : events) {
    EventOutline o{.event = ev->id, .kind = ev->card->kind, .steps = {}};
    if (o.kind == "function.entry") {
      o.kind = "fonction";
      // An entry card does not carry its function's name, so it is found by comparing pointers
      // with each unit's entry.
      for (const auto& [name, unit] : prog.functions) {
        if (unit.entry == ev) o.kind += " " + name;
      }
    }
    // Makes the kind specific: a surface is added after a space and its action after a dot, as in
    // "kind surface.action". An action without a surface is not shown.
    if (std::string surface = ev->cfg.Str("surface"); !surface.empty()) {
      o.kind += " " + surface;
      if (std::string action = ev->cfg.Str("action"); !action.empty()) o.kind += "." + action;
    }
    // Each event starts with an empty seen set, so a card shared by two events is described under
    // both.
    Walker{o, ev, {}}.Visit(ev, 0);
    out.push_back(std::move(o));
  }
  // Sorts on the finished text, surface and action included. Being stable, it keeps events of
  // equal text in the order gathered above.
  std::stable_sort(out.begin(), out.end(), [](const EventOutline& a, const EventOutline& b) { return a.kind < b.kind; });
  return out;
}

// One outline per drawn screen: its values with their types, and its widgets as indented lines
// starting from the blocks at level 0.
std::vector<ScreenOutline> ScreensOf(const Program& prog) {
  std::vector<ScreenOutline> out;
  for (const auto& [surface, screen] : prog.screens) {  // the map keeps surfaces in byte order
    ScreenOutline s{.surface = surface, .values = {}, .lines = {}};
    for (const Param2& v : screen.values) s.values.push_back(v.name + " (" + v.type.String() + ")");
    for (const CWidget& w : screen.blocks) WidgetLines(w, 0, s.lines);
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace quillmere::blueprint::review
