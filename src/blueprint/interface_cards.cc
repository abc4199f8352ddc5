// The interface family: the cards with which a graph builds the pages of its surfaces.
// Block cards give one block of a page, item cards one element of a block, image and action
// cards the records that name a picture or say what a click does. All are pure; only
// ui.join computes its pins, from its count.
#include "blueprint/registry.h"
#include "blueprint/widgets.h"

namespace quillmere::blueprint::detail {
namespace {

ConfigField Field(std::string name, std::string_view kind, bool required = false) {
  return ConfigField{.name = std::move(name), .kind = std::string(kind), .required = required};
}

ConfigField IntField(std::string name, int64_t min, int64_t max, bool required = false) {
  return ConfigField{.name = std::move(name), .kind = std::string(kFieldInt), .required = required, .min = min,
                     .max = max};
}

ConfigField EnumField(std::string name, std::vector<std::string> values, bool required) {
  return ConfigField{.name = std::move(name), .kind = std::string(kFieldEnum), .required = required,
                     .enum_values = std::move(values)};
}

}  // namespace

void AddInterface(Registry& r) {
  // Rows, cards, figures, buttons, fields and choices share this one list type. The pin type
  // therefore cannot tell a list of rows from a list of buttons; the pin names carry that meaning.
  const Type records = ListOf(kRecord);
  // Builds a card with fixed pins and exactly one output. It does not register the card: a caller
  // that needs a configuration or a help text keeps the result in a local, completes it, then
  // moves it into the registry.
  auto card = [](std::string kind, I18n label, std::vector<Pin> inputs, Pin output) {
    Card c = NewCard(std::move(kind), "interface", std::move(label));
    c.pure = true;
    c.inputs = std::move(inputs);
    c.outputs = {std::move(output)};
    return c;
  };
  // A block card differs from the others by its output alone: a pin "blocks" of type kBlocks, the
  // type that ui.section and ui.join take as input. This is what lets blocks be nested and
  // chained.
  auto block = [&](std::string kind, I18n label, std::vector<Pin> inputs) {
    return card(std::move(kind), std::move(label), std::move(inputs), Pin{"blocks", kBlocks});
  };

  // Blocks go in and blocks come out, so a section can hold another section. With its three inputs
  // optional, an empty section is accepted here.
  r.Add(block("ui.section", L("Section", "Section"),
              {Opt("title", kText), Opt("subtitle", kText), Opt("blocks", kBlocks)}));
  r.Add(block("ui.text", L("Paragraphe", "Paragraph"), {{"text", kText}}));
  r.Add(block("ui.notice", L("Avertissement", "Notice"), {{"text", kText}, Opt("tone", kText)}));
  r.Add(block("ui.empty", L("État vide", "Empty state"), {{"title", kText}, Opt("text", kText)}));
  Card list = block("ui.list", L("Liste", "List"), {{"rows", records}});
  list.help = L("Des lignes faites par « Ligne ».", "Rows made by “Row”.");
  r.Add(std::move(list));
  Card cards = block("ui.cards", L("Rangée de cartes", "Row of cards"), {{"cards", records}});
  cards.config = {EnumField("shape", {"poster", "wide", "square"}, true)};
  r.Add(std::move(cards));
  r.Add(block("ui.stats", L("Chiffres", "Figures"), {{"stats", records}}));
  r.Add(block("ui.actions", L("Boutons", "Buttons"), {{"buttons", records}}));
  // The action is a record like the fields, the kind of value that the ui.action_* cards below
  // give as "action".
  Card form = block("ui.form", L("Formulaire", "Form"),
                    {{"fields", records}, {"submit_label", kText}, {"submit_action", kRecord}});
  form.config = {Field("id", kFieldName, true)};
  r.Add(std::move(form));

  // Made without the block helper, because its inputs depend on the node's configuration and have
  // to be computed for each node.
  Card join = NewCard("ui.join", "interface", L("Assembler des blocs", "Join blocks"));
  join.pure = true;
  join.config = {IntField("count", 2, 16, true)};
  join.pins = [](NodeCheck& nc) -> Result<Pins> {
    Pins p;
    // The names come from Numbered, and the inputs are optional, so a place may stay unlinked.
    // Each name is moved out of the temporary list, which lives until the loop ends.
    for (std::string& n : Numbered("blocks", nc.cfg.Int("count"))) p.inputs.push_back(Opt(std::move(n), kBlocks));
    p.outputs = {{"blocks", kBlocks}};
    return p;
  };
  r.Add(std::move(join));

  // The title is the one required input; a row with nothing else linked is complete. The output is
  // a record for the "rows" input of ui.list.
  r.Add(card("ui.row", L("Ligne", "Row"),
             {Opt("id", kText), {"title", kText}, Opt("detail", kText), Opt("value", kText), Opt("progress", kNumber),
              Opt("tone", kText), Opt("image", kRecord), Opt("action", kRecord)},
             {"row", kRecord}));
  r.Add(card("ui.card", L("Carte", "Card"),
             {Opt("id", kText), {"title", kText}, Opt("subtitle", kText), Opt("badge", kText),
              Opt("progress", kNumber), Opt("tone", kText), Opt("image", kRecord), Opt("action", kRecord)},
             {"card", kRecord}));
  // The figure is typed as text, unlike the numeric progress of rows and cards.
  r.Add(card("ui.stat", L("Chiffre", "Figure"), {{"label", kText}, {"value", kText}, Opt("tone", kText)},
             {"stat", kRecord}));
  Card button = card("ui.button", L("Bouton", "Button"), {{"label", kText}, {"action", kRecord}}, {"button", kRecord});
  // Kept in a local so that begin() and end() below belong to the same object; two separate calls
  // could give iterators of two different containers.
  auto icons = Icons();
  button.config = {EnumField("icon", {icons.begin(), icons.end()}, false),
                   EnumField("style", {"primary", "secondary", "selected"}, false)};
  r.Add(std::move(button));
  // The value is kAny because the type chosen in the configuration may be a bool, an int, a text
  // or a choice.
  Card field = card("ui.field", L("Champ de formulaire", "Form field"),
                    {{"label", kText}, Opt("help", kText), Opt("value", kAny), Opt("choices", records)},
                    {"field", kRecord});
  // 1,073,741,824. Both limits, negative and positive, fit in a signed 32-bit integer.
  constexpr int64_t kBound = int64_t{1} << 30;
  field.config = {Field("key", kFieldName, true),
                  EnumField("type", {"bool", "int", "text", "choice"}, true),
                  Field("required", kFieldBool),
                  IntField("min", -kBound, kBound),
                  IntField("max", -kBound, kBound),
                  IntField("max_length", 1, 600)};
  r.Add(std::move(field));
  // Its records are what the "choices" input of ui.field takes as a list.
  r.Add(card("ui.choice", L("Choix d'un champ", "Choice of a field"), {{"value", kText}, {"label", kText}},
             {"choice", kRecord}));

  // Takes no input: the asset is named in the configuration, so it is known from the graph without
  // running it.
  Card image_asset = card("ui.image_asset", L("Image du module", "Image of the module"), {}, {"image", kRecord});
  image_asset.config = {Field("name", kFieldAsset, true)};
  r.Add(std::move(image_asset));
  r.Add(card("ui.image_item", L("Image d'une œuvre", "Image of a work"), {{"item", kItem}}, {"image", kRecord}));
  // The action's name is configuration while its parameters are an input: a run can change what is
  // sent, not which action is named.
  Card invoke = card("ui.action_invoke", L("Action du module", "Action of the module"),
                     {Opt("params", kRecord), Opt("confirm", kText)}, {"action", kRecord});
  invoke.config = {Field("action", kFieldName, true), Field("destructive", kFieldBool)};
  r.Add(std::move(invoke));
  // As with ui.action_invoke, the target is fixed in the graph and the parameters may come from a
  // link.
  Card open_surface = card("ui.action_open_surface", L("Ouvrir une page du module", "Open a page of the module"),
                           {Opt("params", kRecord)}, {"action", kRecord});
  open_surface.config = {Field("surface", kFieldName, true)};
  r.Add(std::move(open_surface));
  r.Add(card("ui.action_open_item", L("Ouvrir une œuvre", "Open a work"), {{"item", kItem}}, {"action", kRecord}));
  r.Add(card("ui.action_play", L("Lire une œuvre", "Play a work"), {{"item", kItem}}, {"action", kRecord}));
}

}  // namespace quillmere::blueprint::detail
