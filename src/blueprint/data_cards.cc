// The data family: pure cards that compute values from values (texts, numbers, truth
// values, conversions, dates, lists, records and JSON). Six of them take their pins from
// their configuration.
#include <re2/re2.h>

#include <algorithm>

#include "base/format.h"
#include "blueprint/registry.h"

namespace quillmere::blueprint {

// Returns the hole names common to all the languages, in the order of the first text. Names are
// compared without regard to order, since a translation may move its holes: {a} {b} matches {b}
// {a}, while {a} alone against {a} {b} is refused on the count. A text that Placeholders rejects
// ends the call with its error.
Result<std::vector<std::string>> TemplateNames(const I18n& texts) {
  std::optional<std::vector<std::string>> first;
  for (const auto& [lang, text] : texts) {
    std::vector<std::string> names = TRY(Placeholders(text));
    if (!first) {
      first = std::move(names);
      continue;
    }
    bool same = names.size() == first->size();
    for (size_t k = 0; same && k < first->size(); k++)
      same = std::find(names.begin(), names.end(), (*first)[k]) != names.end();
    if (!same) return Fail(quillmere::Error::New("every language has the same {holes}"));
  }
  // No text at all gives an empty list rather than an error.
  return first.value_or(std::vector<std::string>{});
}

namespace detail {
namespace {

// Base of the cards in this family. Being pure, they are not started by an event: the flow step
// looks through them to the cards whose values they read. Cards that pass empty pin lists here and
// set a pins function get their pins from their configuration instead.
Card DataCard(std::string kind, I18n label, std::vector<Pin> inputs, std::vector<Pin> outputs, I18n help = {}) {
  Card c = NewCard(std::move(kind), "data", std::move(label), std::move(help));
  c.pure = true;
  c.inputs = std::move(inputs);
  c.outputs = std::move(outputs);
  return c;
}

// A choice field is marked required and has no default here. The values are identifiers read back
// from the configuration, as the pins function of text.regex does with "op", so renaming one
// changes what saved graphs mean.
ConfigField Enum(std::string name, std::vector<std::string> values) {
  return ConfigField{.name = std::move(name), .kind = std::string(kFieldEnum), .required = true,
                     .enum_values = std::move(values)};
}

// The optional type of a generic card, and the optional record field of the list cards.
ConfigField TypeField() { return ConfigField{.name = "type", .kind = std::string(kFieldType)}; }
// The name "type" matters: Checker::Types looks up that key to bind T before it looks at the
// links. Both fields are left optional, since the type can often be inferred and a list need not
// hold records.
ConfigField RecordField() { return ConfigField{.name = "field", .kind = std::string(kFieldName)}; }

void AddTexts(Registry& r) {
  Card format = DataCard("text.format", L("Texte à trous", "Text template"), {}, {},
                         L("Un texte avec des {trous}, remplis par les broches du même nom. Peut être écrit dans "
                           "chaque langue.",
                           "A text with {holes}."));
  format.config = {ConfigField{.name = "template", .kind = std::string(kFieldI18n), .required = true}};
  // Each hole becomes an input of type any, in the order TemplateNames gives, and the output is a
  // single text. A template "{title} ({year})" thus yields the inputs title and year. Changing the
  // template changes the pins, and Checker::Types then refuses a value left on an input that no
  // longer exists.
  format.pins = [](NodeCheck& nc) -> Result<Pins> {
    std::vector<std::string> names = TRY(TemplateNames(nc.cfg.Texts("template").value_or(I18n{})));
    Pins p;
    for (std::string& n : names) p.inputs.push_back({std::move(n), kAny});
    p.outputs = {{"text", kText}};
    return p;
  };
  r.Add(std::move(format));

  // The separator is optional here but not in text.split, where the card needs to be told what to
  // cut on.
  r.Add(DataCard("text.join", L("Joindre des textes", "Join texts"), {{"list", ListOf(kText)}, Opt("separator", kText)},
                 {{"text", kText}}));
  r.Add(DataCard("text.split", L("Découper un texte", "Split a text"), {{"text", kText}, {"separator", kText}},
                 {{"list", ListOf(kText)}}));
  r.Add(DataCard("text.replace", L("Remplacer dans un texte", "Replace in a text"),
                 {{"text", kText}, {"old", kText}, Opt("new", kText)}, {{"text", kText}}));
  Card transform = DataCard("text.transform", L("Transformer un texte", "Transform a text"), {{"text", kText}},
                            {{"text", kText}},
                            L("« url » échappe le texte pour une adresse ou un formulaire (les espaces en +) ; "
                              "« unescape_path » et « unescape_query » font l'inverse, pour un chemin ou une requête "
                              "(le texte reste tel quel s'il n'est pas bien échappé).",
                              "“url” escapes the text for an address or a form; “unescape_path” and "
                              "“unescape_query” undo it."));
  // The operations share one card because they have the same pins, a text in and a text out. An
  // operation that needed another input would call for a pins function, as in text.regex.
  transform.config = {Enum("op", {"trim", "lower", "upper", "url", "unescape_path", "unescape_query"})};
  r.Add(std::move(transform));
  r.Add(DataCard("text.contains", L("Le texte contient", "Text contains"), {{"text", kText}, {"part", kText}},
                 {{"result", kBool}}));
  r.Add(DataCard("text.equals", L("Textes égaux", "Texts are equal"), {{"a", kText}, {"b", kText}},
                 {{"result", kBool}}));
  r.Add(DataCard("text.length", L("Longueur d'un texte", "Length of a text"), {{"text", kText}},
                 {{"length", kNumber}}));
  r.Add(DataCard("text.slice", L("Extraire d'un texte", "Part of a text"),
                 {{"text", kText}, {"start", kNumber}, Opt("count", kNumber)}, {{"text", kText}}));
  r.Add(DataCard("text.repeat", L("Répéter un texte", "Repeat a text"), {{"text", kText}, {"count", kNumber}},
                 {{"text", kText}}, L("1000 fois au plus.", "1000 times at most.")));

  // The pins are left empty because they depend on the chosen operation and are set by the
  // function below.
  Card regex = DataCard("text.regex", L("Expression régulière", "Regular expression"), {}, {},
                        L("Syntaxe RE2 : le temps reste proportionnel au texte, jamais exponentiel.",
                          "RE2 syntax: time stays linear."));
  regex.config = {ConfigField{.name = "pattern", .kind = std::string(kFieldPattern), .required = true},
                  Enum("op", {"match", "find", "find_all", "replace"})};
  regex.pins = [](NodeCheck& nc) -> Result<Pins> {
    RE2::Options opts;
    // RE2 logs bad patterns by default; here the error is returned to whoever is editing the card.
    opts.set_log_errors(false);
    // Compiled once here; every run of the graph uses this expression.
    auto re = std::make_shared<const RE2>(nc.cfg.Str("pattern"), opts);
    // RE2 does not throw on a bad pattern, so ok() has to be tested before the expression is kept.
    if (!re->ok()) return Fail(Errorf("not a regular expression: %v", re->error()));
    // Ownership passes to the compiled card; re is empty from here on and must not be used below.
    nc.extra = std::shared_ptr<const RE2>(std::move(re));
    std::string op = nc.cfg.Str("op");
    // The output follows the operation: a truth value for match, a text with an ok flag for find,
    // a list of texts for find_all. What is left is replace, the one operation with a second
    // input, so a new operation needs its own line above the final return.
    if (op == "match") return Pins{{{"text", kText}}, {{"result", kBool}}, {}};
    if (op == "find") return Pins{{{"text", kText}}, {{"found", kText}, {"ok", kBool}}, {}};
    if (op == "find_all") return Pins{{{"text", kText}}, {{"list", ListOf(kText)}}, {}};
    return Pins{{{"text", kText}, Opt("replacement", kText)}, {{"text", kText}}, {}};
  };
  r.Add(std::move(regex));

  // With no inputs it depends on no other card, so the flow step lets it be read under any event.
  // The same goes for date.now.
  r.Add(DataCard("text.unique_id", L("Identifiant nouveau", "New identifier"), {}, {{"id", kText}}));
  r.Add(DataCard("text.magnet_hash", L("Empreinte d'un lien magnet", "Hash of a magnet link"), {{"magnet", kText}},
                 {{"hash", kText}, {"ok", kBool}},
                 L("L'empreinte btih en hexadécimal minuscule, même écrite en base 32 dans le lien.",
                   "The btih hash in lower-case hex, even written in base 32.")));
  r.Add(DataCard("text.title_key", L("Clé d'un titre", "Key of a title"), {{"title", kText}}, {{"key", kText}},
                 L("Le titre comme le catalogue le compare : sans accents, sans ponctuation ni articles.",
                   "The title as the catalogue compares it.")));
  r.Add(DataCard("text.age_min", L("Âge d'une classification", "Age of a rating"), {{"rating", kText}},
                 {{"age", kNumber}, {"ok", kBool}},
                 L("Une classification d'un pays (PG-13, 12, TV-MA…) en âge minimum : 0, 10, 12, 16 ou 18 ; « ok » "
                   "faux quand elle est inconnue.",
                   "A rating as a minimum age.")));
}

// Number and truth-value cards, along with the two that work across types, value.select and
// convert.to. Where operations take the same pins they share a card and an "op" field.
void AddNumbers(Registry& r) {
  Card math = DataCard("number.math", L("Calcul", "Arithmetic"), {{"a", kNumber}, {"b", kNumber}},
                       {{"result", kNumber}});
  math.config = {Enum("op", {"add", "sub", "mul", "div", "mod", "min", "max"})};
  r.Add(std::move(math));
  Card round = DataCard("number.round", L("Arrondir", "Round"), {{"a", kNumber}}, {{"result", kNumber}});
  round.config = {Enum("op", {"round", "floor", "ceil", "abs"})};
  r.Add(std::move(round));
  Card compare = DataCard("number.compare", L("Comparer des nombres", "Compare numbers"),
                          {{"a", kNumber}, {"b", kNumber}}, {{"result", kBool}});
  compare.config = {Enum("op", {"eq", "ne", "lt", "le", "gt", "ge"})};
  r.Add(std::move(compare));
  // The ok output lets a graph test the outcome itself, whereas convert.to has no such pin and
  // fails with an error.
  r.Add(DataCard("number.parse", L("Lire un nombre", "Read a number"), {{"text", kText}},
                 {{"number", kNumber}, {"ok", kBool}}));
  Card nformat = DataCard("number.format", L("Écrire un nombre", "Write a number"), {{"number", kNumber}},
                          {{"text", kText}},
                          L("« duration » écrit des millisecondes en minutes:secondes.",
                            "“duration” writes milliseconds as minutes:seconds."));
  nformat.config = {Enum("style", {"plain", "integer", "fixed1", "fixed2", "percent", "duration"})};
  r.Add(std::move(nformat));
  Card logic = DataCard("bool.logic", L("Et, ou", "And, or"), {{"a", kBool}, {"b", kBool}}, {{"result", kBool}});
  logic.config = {Enum("op", {"and", "or", "xor"})};
  r.Add(std::move(logic));
  r.Add(DataCard("bool.not", L("Non", "Not"), {{"a", kBool}}, {{"result", kBool}}));
  // Both branches and the output share T, so they end up with one type. If if_true is linked to a
  // number and if_false to a text, Checker::Types binds T to number at the first link and refuses
  // the second. With no links, the first branch that has a literal decides: 3 gives number, "yes"
  // gives text.
  Card select = DataCard("value.select", L("Choisir une valeur", "Pick a value"),
                         {{"condition", kBool}, {"if_true", kT}, {"if_false", kT}}, {{"value", kT}});
  // Needed when neither a link nor a literal settles T, for instance when the literal is a JSON
  // array, whose type LiteralType does not tell.
  select.config = {TypeField()};
  r.Add(std::move(select));
  r.Add(DataCard("value.is_empty", L("Est vide", "Is empty"), {{"value", kAny}}, {{"result", kBool}},
                 L("Un texte vide, une liste vide, zéro, faux, ou rien.", "An empty text or list, zero, false or "
                                                                         "nothing.")));
  Card convert = DataCard("convert.to", L("Convertir", "Convert"), {}, {},
                          L("Une conversion qui échoue est une erreur, que « Essayer » peut rattraper.",
                            "A failed conversion is an error."));
  // These values must be valid type names: the pins function turns the chosen one straight into
  // the type of the output.
  convert.config = {Enum("to", {"text", "number", "bool", "item", "date", "json", "record"})};
  // The input takes any type and the output is concrete from the start, so there is no T to infer
  // on this card.
  convert.pins = [](NodeCheck& nc) -> Result<Pins> {
    return Pins{{{"value", kAny}}, {{"value", Type(nc.cfg.Str("to"))}}, {}};
  };
  r.Add(std::move(convert));
}

void AddDates(Registry& r) {
  // Shared by date.add and date.diff so that an amount measured by one can be given to the other
  // in the same unit.
  const ConfigField unit = Enum("unit", {"seconds", "minutes", "hours", "days"});
  r.Add(DataCard("date.now", L("Maintenant", "Now"), {}, {{"date", kDate}}));
  r.Add(DataCard("date.parse", L("Lire une date", "Read a date"), {{"text", kText}}, {{"date", kDate}, {"ok", kBool}},
                 L("RFC 3339, RFC 1123 ou AAAA-MM-JJ.", "RFC 3339, RFC 1123 or YYYY-MM-DD.")));
  Card dformat = DataCard("date.format", L("Écrire une date", "Write a date"), {{"date", kDate}}, {{"text", kText}},
                          L("En temps universel.", "In universal time."));
  // The result is a text for each format, the unix ones included; a graph that wants to calculate
  // with them has to read the number back.
  dformat.config = {Enum("format", {"date", "datetime", "time", "rfc3339", "unix_s", "unix_ms", "unix_ns"})};
  r.Add(std::move(dformat));
  Card add = DataCard("date.add", L("Décaler une date", "Shift a date"), {{"date", kDate}, {"amount", kNumber}},
                      {{"date", kDate}});
  add.config = {unit};
  r.Add(std::move(add));
  Card diff = DataCard("date.diff", L("Écart entre deux dates", "Time between dates"), {{"from", kDate}, {"to", kDate}},
                       {{"amount", kNumber}});
  diff.config = {unit};
  r.Add(std::move(diff));
}

void AddLists(Registry& r) {
  const Type list_t = ListOf(kT);
  // Builds a list card whose T can be set by hand through the type field. It fills config itself,
  // so cards with further fields, such as list.filter, are built with DataCard directly and add
  // TypeField on their own.
  auto generic = [&](std::string kind, I18n label, std::vector<Pin> in, std::vector<Pin> out, I18n help = {}) {
    Card c = DataCard(std::move(kind), std::move(label), std::move(in), std::move(out), std::move(help));
    c.config = {TypeField()};
    return c;
  };

  Card make = DataCard("list.make", L("Faire une liste", "Make a list"), {}, {});
  // With a count of 0 there is no input to infer T from, so the card is accepted just when its
  // type field is set; Checker::Types refuses it otherwise.
  make.config = {ConfigField{.name = "count", .kind = std::string(kFieldInt), .min = 0, .max = 32}, TypeField()};
  make.pins = [](NodeCheck& nc) -> Result<Pins> {
    Pins p;
    // The inputs are optional, so an element may stay without a link or a value. They are typed
    // exactly T, which lets a literal on the first one that has a value settle the type of the
    // list.
    for (std::string& n : Numbered("item", nc.cfg.Int("count"))) p.inputs.push_back({std::move(n), kT, true});
    p.outputs = {{"list", ListOf(kT)}};
    return p;
  };
  r.Add(std::move(make));

  // The result does not depend on the element type, so the list is typed over any instead of T and
  // the card needs no type field.
  r.Add(DataCard("list.count", L("Compter", "Count"), {{"list", ListOf(kAny)}}, {{"count", kNumber}}));
  // A literal on the list does not settle T, because Checker::Types infers from literals on inputs
  // typed exactly T. Without a link, this card needs its type field; the same holds for list.slice
  // and list.reverse.
  r.Add(generic("list.get", L("Prendre un élément", "Get an element"), {{"list", list_t}, {"index", kNumber}},
                {{"item", kT}, {"ok", kBool}},
                L("Un rang négatif compte depuis la fin.", "A negative index counts from the end.")));
  // The item is typed exactly T, so a linked list and a linked item have to agree on it, and a
  // literal item can settle the type when nothing is linked.
  r.Add(generic("list.append", L("Ajouter à une liste", "Append to a list"), {{"list", list_t}, {"item", kT}},
                {{"list", list_t}}));
  r.Add(generic("list.concat", L("Mettre bout à bout", "Concatenate lists"), {{"a", list_t}, {"b", list_t}},
                {{"list", list_t}}));
  r.Add(generic("list.slice", L("Prendre une partie", "Take a part"),
                {{"list", list_t}, {"start", kNumber}, Opt("count", kNumber)}, {{"list", list_t}},
                L("Un début négatif compte depuis la fin.", "A negative start counts from the end.")));
  r.Add(generic("list.reverse", L("Inverser", "Reverse"), {{"list", list_t}}, {{"list", list_t}}));
  r.Add(generic("list.contains", L("La liste contient", "List contains"), {{"list", list_t}, {"value", kT}},
                {{"result", kBool}}));

  // The value is any rather than T because it may be compared with a field of the elements, whose
  // type differs from theirs. It is optional because the operations empty and not_empty compare
  // with nothing.
  Card filter = DataCard("list.filter", L("Filtrer", "Filter"), {{"list", list_t}, Opt("value", kAny)},
                         {{"list", list_t}},
                         L("Garde les éléments, ou le champ nommé d'enregistrements, qui répondent à la condition.",
                           "Keeps the elements that meet the condition."));
  filter.config = {RecordField(), TypeField(), Enum("op", {"eq", "ne", "contains", "lt", "gt", "empty", "not_empty"})};
  r.Add(std::move(filter));
  Card unique = DataCard("list.unique", L("Sans doublons", "Without duplicates"), {{"list", list_t}},
                         {{"list", list_t}},
                         L("Garde le premier de chaque valeur, ou de chaque valeur du champ nommé d'enregistrements.",
                           "Keeps the first of each value, or of each value of the named field."));
  unique.config = {RecordField(), TypeField()};
  r.Add(std::move(unique));
  // The output keeps the type of the input list, so sorted records are still records even when a
  // field is named as the key.
  Card sort = DataCard("list.sort", L("Trier", "Sort"), {{"list", list_t}}, {{"list", list_t}});
  sort.config = {RecordField(), TypeField(), Enum("order", {"asc", "desc"})};
  r.Add(std::move(sort));
}

void AddRecords(Registry& r) {
  Card make = DataCard("record.make", L("Faire un enregistrement", "Make a record"), {}, {});
  // These names become the input pins, so adding or renaming a field changes the card's inputs,
  // and the links to them must follow.
  make.config = {ConfigField{.name = "fields", .kind = std::string(kFieldNames), .required = true, .min = 1, .max = 32}};
  make.pins = [](NodeCheck& nc) -> Result<Pins> {
    Pins p;
    // The inputs are optional and of type any: a field may be left unfilled, and fields of one
    // record can have different types.
    for (std::string& n : nc.cfg.List("fields")) p.inputs.push_back({std::move(n), kAny, true});
    p.outputs = {{"record", kRecord}};
    return p;
  };
  r.Add(std::move(make));

  Card get = DataCard("record.get", L("Lire un champ", "Read a field"), {}, {},
                      L("Un champ absent donne la valeur vide et « ok » faux ; un champ d'un autre type est une "
                        "erreur.",
                        "A missing field gives the empty value."));
  // Both fields are required because a record's type says nothing about its fields, so the output
  // type has to be declared. Checker::Types leaves this card's "type" out of its binding of T, as
  // the pins function has already applied it.
  get.config = {ConfigField{.name = "field", .kind = std::string(kFieldName), .required = true},
                ConfigField{.name = "type", .kind = std::string(kFieldType), .required = true}};
  get.pins = [](NodeCheck& nc) -> Result<Pins> {
    Type t = nc.cfg.Str("type");
    // Refused when the pins are built, so a graph cannot declare an output of either type by
    // reading it from a record.
    if (t == kSecret || t == kBlocks) return Fail(quillmere::Error::New(Sprintf("a record holds no %s", t.String())));
    return Pins{{{"record", kRecord}}, {{"value", t}, {"ok", kBool}}, {}};
  };
  r.Add(std::move(get));

  Card set = DataCard("record.set", L("Écrire un champ", "Set a field"), {{"record", kRecord}, {"value", kAny}},
                      {{"record", kRecord}});
  // Just the name is configured; the value comes in as any, so no type has to be declared for
  // writing, unlike in record.get.
  set.config = {ConfigField{.name = "field", .kind = std::string(kFieldName), .required = true}};
  r.Add(std::move(set));

  r.Add(DataCard("json.parse", L("Lire du JSON", "Read JSON"), {{"text", kText}}, {{"json", kJSON}}));
  Card jget = DataCard("json.get", L("Lire un chemin JSON", "Read a JSON path"), {{"json", kJSON}},
                       {{"json", kJSON}, {"ok", kBool}},
                       L("Un chemin comme « data.items.0.title ».", "A path such as “data.items.0.title”."));
  // The path is not required and is fixed in the configuration. For a key computed while the graph
  // runs, json.key takes it as an input instead.
  jget.config = {ConfigField{.name = "path", .kind = std::string(kFieldText)}};
  r.Add(std::move(jget));
  r.Add(DataCard("json.key", L("Lire une clé JSON", "Read a JSON key"), {{"json", kJSON}, {"key", kText}},
                 {{"json", kJSON}, {"ok", kBool}},
                 L("La valeur d'un objet JSON à la clé donnée, qui peut venir d'ailleurs : un identifiant, par "
                   "exemple.",
                   "The value of a JSON object at the given key, which may come from elsewhere: an id, for "
                   "instance.")));
  r.Add(DataCard("json.text", L("Texte d'une valeur JSON", "Text of a JSON value"), {{"json", kJSON}},
                 {{"text", kText}},
                 L("Un texte tel quel, un nombre écrit, le « #text » d'un élément XML ; vide sinon.",
                   "A text as it is, a number written out, an XML element's “#text”; empty otherwise.")));
  // The list holds JSON elements, not T, so its type is known without inference. A list card
  // linked to it gets its T bound to json.
  r.Add(DataCard("json.items", L("Éléments d'un tableau JSON", "Elements of a JSON array"), {{"json", kJSON}},
                 {{"list", ListOf(kJSON)}},
                 L("Une valeur seule, comme un élément XML unique, donne une liste d'un élément.",
                   "A single value, such as a lone XML element, gives a list of one.")));
  r.Add(DataCard("json.stringify", L("Écrire en JSON", "Write as JSON"), {{"value", kAny}}, {{"text", kText}}));
}

}  // namespace

// Entry point of the family. Each helper just adds cards to the registry and reads nothing the
// others added, so a new group needs its own call here and nothing else from them.
void AddData(Registry& r) {
  AddTexts(r);
  AddNumbers(r);
  AddDates(r);
  AddLists(r);
  AddRecords(r);
}

}  // namespace detail
}  // namespace quillmere::blueprint
