// The storage family (kept values and the graph's variables) and the log card.
#include "blueprint/registry.h"

namespace quillmere::blueprint::detail {

// Registers cards of two families, which is why the helper takes the family as a parameter. It
// leaves pure unset: the readers store.get, store.keys and var.get set it themselves, while the
// cards that write have a "then" exec output instead.
void AddStorage(Registry& r) {
  auto card = [](std::string kind, std::string family, I18n label) {
    Card c;
    c.kind = std::move(kind);
    c.family = std::move(family);
    c.label = std::move(label);
    return c;
  };
  // Copied into the config of all four store cards, so a scope added here appears in each of them
  // at once.
  const ConfigField scope{.name = "scope", .kind = std::string(kFieldEnum), .required = true,
                          .enum_values = {"subject", "module"}};
  const ConfigField var_name{.name = "name", .kind = std::string(kFieldName), .required = true};

  Card get = card("store.get", "storage", L("Lire une valeur gardée", "Read a kept value"));
  get.help = L("« subject » : pour la personne qui regarde, sous un pseudonyme ; « module » : pour tous.",
               "“subject”: for the person; “module”: for everyone.");
  get.pure = true;
  get.config = {scope, ConfigField{.name = "type", .kind = std::string(kFieldType), .required = true}};
  get.pins = [](NodeCheck& nc) -> Result<Pins> {
    Type t = nc.cfg.Str("type");
    // The type is chosen in the card's own configuration, so a secret can be refused here before
    // any pin exists. With the type set to number, the value output is a number, next to a boolean
    // ok.
    if (t == kSecret) return Fail(quillmere::Error::Make(SecretError("a secret is never kept")));
    return Pins{{{"key", kText}}, {{"value", t}, {"ok", kBool}}, {}};
  };
  r.Add(std::move(get));

  Card set = card("store.set", "storage", L("Garder une valeur", "Keep a value"));
  set.help = L("Écrit à la fin de l'exécution, si elle réussit.", "Written when the run ends, if it succeeds.");
  set.config = {scope};
  set.inputs = {{"key", kText}, {"value", kAny}};
  set.exec_outs = {"then"};
  r.Add(std::move(set));

  Card del = card("store.delete", "storage", L("Effacer une valeur", "Erase a value"));
  del.config = {scope};
  del.inputs = {{"key", kText}};
  del.exec_outs = {"then"};
  r.Add(std::move(del));

  Card keys = card("store.keys", "storage", L("Clés gardées", "Kept keys"));
  keys.pure = true;
  keys.config = {scope};
  keys.inputs = {{"prefix", kText, true}};
  keys.outputs = {{"keys", ListOf(kText)}};
  r.Add(std::move(keys));

  Card var_get = card("var.get", "storage", L("Lire une variable", "Get a variable"));
  var_get.pure = true;
  var_get.config = {var_name};
  var_get.pins = [](NodeCheck& nc) -> Result<Pins> {
    // The pin type comes from the variable's declaration, not from the card, so changing the
    // declared type changes this pin too. When Variable() fails, TRY passes its error on and the
    // card gets no pins.
    const CVar* v = TRY(nc.Variable());
    return Pins{{}, {{"value", v->type}}, {}};
  };
  r.Add(std::move(var_get));

  Card var_set = card("var.set", "storage", L("Changer une variable", "Set a variable"));
  var_set.config = {var_name};
  var_set.pins = [](NodeCheck& nc) -> Result<Pins> {
    const CVar* v = TRY(nc.Variable());
    // Input and output share the variable's type: for a number variable both pins named value are
    // numbers, and the output lets the graph go on from the value without a separate var.get.
    return Pins{{{"value", v->type}}, {{"value", v->type}}, {"then"}};
  };
  r.Add(std::move(var_set));

  Card log = card("log.write", "log", L("Écrire au journal", "Write to the log"));
  log.help = L("Pour l'administrateur. 20 lignes par seconde au plus.", "For the administrator.");
  log.config = {ConfigField{.name = "level", .kind = std::string(kFieldEnum), .required = true,
                            .enum_values = {"debug", "info", "warn", "error"}}};
  log.inputs = {{"message", kText}};
  log.exec_outs = {"then"};
  r.Add(std::move(log));
}

}  // namespace quillmere::blueprint::detail
