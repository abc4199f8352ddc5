/*
 * Holds the catalogue of interface blocks: which kinds there are, what each may contain, and which
 * properties it takes. Build assembles the table from shared labels and name lists, Widgets keeps
 * the one copy made on first use, and lookups and spans point into static storage. The ToJSON
 * functions write an entry out, leaving out optional parts that are empty or false.
 */
#include "blueprint/widgets.h"

namespace quillmere::blueprint {
namespace {

// French comes first, then English. Both are plain strings, so swapped arguments would compile and
// show the wrong language.
I18n L(std::string fr, std::string en) { return I18n{{"fr", std::move(fr)}, {"en", std::move(en)}}; }

const std::vector<std::string>& TonesList() {
  static const std::vector<std::string> kTones = {"neutral", "ok", "progress", "warning", "error"};
  return kTones;
}

// Both Icons and the icon property of button read this list, so a name added here appears in both.
const std::vector<std::string>& IconsList() {
  static const std::vector<std::string> kIcons = {
      "alert-triangle", "bell",     "book-open", "calendar", "check",     "clock",    "download", "film",
      "folder",         "heart",    "history",   "image",    "info",      "list",     "music",    "pause",
      "play",           "plus",     "radio",     "refresh-cw", "search",  "settings", "sparkles", "star",
      "subtitles",      "trash-2",  "tv",        "upload",   "user",      "users",    "x",        "zap"};
  return kIcons;
}

// Has to be kept in step by hand with the root flags in Build, as neither is derived from the
// other. The section widget takes this list as its children, so a section may hold another
// section.
const std::vector<std::string>& RootList() {
  static const std::vector<std::string> kRoots = {"section", "text",  "notice",  "empty", "list",
                                                  "cards",   "stats", "actions", "form"};
  return kRoots;
}

// Puts values last so that properties other than enums can omit them. PropSpec itself takes values
// before label, hence the changed order in the braces.
PropSpec P(std::string name, std::string kind, bool required, I18n label, std::vector<std::string> values = {}) {
  return PropSpec{std::move(name), std::move(kind), required, std::move(values), std::move(label)};
}

std::vector<WidgetSpec> Build() {
  const auto& tones = TonesList();
  auto W = [](std::string kind, I18n label, I18n help, bool root, std::vector<std::string> children,
              std::vector<PropSpec> props) {
    // Computed before kind is moved into the spec; afterwards kind would no longer be reliable.
    // For "row" it gives "ui.row".
    std::string card = "ui." + kind;
    return WidgetSpec{std::move(kind), std::move(label), std::move(help),  root,
                      std::move(children), std::move(props), std::move(card)};
  };
  // These labels are used by several widgets. Passing them to P by value copies them, so one
  // constant can serve many properties.
  const I18n title = L("Titre", "Title"), text = L("Texte", "Text"), tone = L("Ton", "Tone");
  const I18n progress = L("Progression (0 à 1)", "Progress (0 to 1)"), image = L("Image", "Image");
  const I18n on_click = L("Action au clic", "Action on click"), id = L("Identifiant", "Id");
  const I18n label = L("Libellé", "Label"), value = L("Valeur", "Value"), subtitle = L("Sous-titre", "Subtitle");
  // Children refer to other entries by kind, as plain text that nothing here checks, so renaming a
  // kind means changing its parent's list too. Kinds with root false appear under one parent each:
  // row under list, for example, or choice under field, which itself sits under form. An empty {}
  // for the help means there is none, and ToJSON then omits the key.
  return {
      W("section", L("Section", "Section"), L("Un titre et des blocs dessous.", "A title and blocks under it."), true,
        RootList(), {P("title", "text", false, title), P("subtitle", "text", false, subtitle)}),
      W("text", L("Paragraphe", "Paragraph"), {}, true, {}, {P("text", "text", true, text)}),
      W("notice", L("Avertissement", "Notice"), {}, true, {},
        {P("text", "text", true, text), P("tone", "enum", false, tone, tones)}),
      W("empty", L("État vide", "Empty state"),
        L("Ce qu'on voit quand il n'y a rien à montrer.", "What shows when there is nothing."), true, {},
        {P("title", "text", true, title), P("text", "text", false, text)}),
      W("list", L("Liste", "List"), L("Des lignes, l'une sous l'autre.", "Rows, one under the other."), true, {"row"},
        {}),
      W("row", L("Ligne", "Row"), {}, false, {},
        {P("title", "text", true, title), P("detail", "text", false, L("Détail", "Detail")),
         P("value", "text", false, value), P("progress", "number", false, progress),
         P("tone", "enum", false, tone, tones), P("image", "image", false, image),
         P("action", "action", false, on_click), P("id", "text", false, id)}),
      W("cards", L("Rangée de cartes", "Row of cards"), {}, true, {"card"},
        {P("shape", "enum", true, L("Forme", "Shape"), {"poster", "wide", "square"})}),
      W("card", L("Carte", "Card"), {}, false, {},
        {P("title", "text", true, title), P("subtitle", "text", false, subtitle),
         P("badge", "text", false, L("Pastille", "Badge")), P("progress", "number", false, progress),
         P("tone", "enum", false, tone, tones), P("image", "image", false, image),
         P("action", "action", false, on_click), P("id", "text", false, id)}),
      W("stats", L("Chiffres", "Figures"), {}, true, {"stat"}, {}),
      W("stat", L("Chiffre", "Figure"), {}, false, {},
        {P("label", "text", true, label), P("value", "text", true, value), P("tone", "enum", false, tone, tones)}),
      W("actions", L("Boutons", "Buttons"), {}, true, {"button"}, {}),
      W("button", L("Bouton", "Button"), {}, false, {},
        {P("label", "text", true, label), P("action", "action", true, on_click),
         P("icon", "enum", false, L("Icône", "Icon"), IconsList()),
         P("style", "enum", false, L("Style", "Style"), {"primary", "secondary", "selected"})}),
      W("form", L("Formulaire", "Form"), {}, true, {"field"},
        {P("id", "name", true, id), P("submit_label", "text", true, L("Texte du bouton", "Button text")),
         P("submit_action", "action", true, L("Action à l'envoi", "Action on send"))}),
      W("field", L("Champ", "Field"), {}, false, {"choice"},
        {P("key", "name", true, L("Clé", "Key")),
         P("type", "enum", true, L("Type", "Type"), {"text", "int", "bool", "choice"}),
         P("label", "text", true, label), P("help", "text", false, L("Aide", "Help")),
         P("value", "any", false, L("Valeur de départ", "Starting value")),
         P("required", "bool", false, L("Obligatoire", "Required")), P("min", "number", false, L("Minimum", "Minimum")),
         P("max", "number", false, L("Maximum", "Maximum")),
         P("max_length", "number", false, L("Longueur maximale", "Maximum length"))}),
      W("choice", L("Choix", "Choice"), {}, false, {}, {P("value", "text", true, value), P("label", "text", true, label)}),
  };
}

}  // namespace

std::span<const WidgetSpec> Widgets() {
  // Built on the first call and not changed afterwards, so the span and the pointers from
  // WidgetByKind stay valid while the program runs. Initialising a local static is thread-safe in
  // C++.
  static const std::vector<WidgetSpec> kWidgets = Build();
  return kWidgets;
}

// Compares the exact kind, letter case included: "row" is found, but its card name "ui.row" is
// not. An unknown kind gives nullptr, which callers must test for.
const WidgetSpec* WidgetByKind(std::string_view kind) {
  for (const WidgetSpec& w : Widgets()) {
    if (w.kind == kind) return &w;
  }
  return nullptr;
}

std::span<const std::string> Tones() { return TonesList(); }
std::span<const std::string> Icons() { return IconsList(); }
std::span<const std::string> RootKinds() { return RootList(); }

// Keys come out in the order they are set here, because ordered_json keeps insertion order. A
// reader must take a missing "required" as false and a missing "enum" as no fixed choice of
// values.
nlohmann::ordered_json ToJSON(const PropSpec& p) {
  nlohmann::ordered_json j;
  j["name"] = p.name;
  j["kind"] = p.kind;
  if (p.required) j["required"] = true;
  if (!p.enum_values.empty()) j["enum"] = p.enum_values;
  // The languages follow the order of the map, so "en" is written before "fr" although L names
  // French first.
  j["label"] = I18nJSON(p.label);
  return j;
}

nlohmann::ordered_json ToJSON(const WidgetSpec& w) {
  nlohmann::ordered_json j;
  j["kind"] = w.kind;
  j["label"] = I18nJSON(w.label);
  if (!w.help.empty()) j["help"] = I18nJSON(w.help);
  // Written only when true, so a missing "root" means that the widget can't stand at the top of a
  // page.
  if (w.root) j["root"] = true;
  if (!w.children.empty()) j["children"] = w.children;
  // Starts as an explicit array so that a widget without properties, such as list, writes [] and
  // not null.
  nlohmann::ordered_json props = nlohmann::ordered_json::array();
  for (const PropSpec& p : w.props) props.push_back(ToJSON(p));
  j["props"] = std::move(props);
  j["card"] = w.card;
  return j;
}

}  // namespace quillmere::blueprint
