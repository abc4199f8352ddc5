// The flow family: the statement cards that shape the path of a run.
#include "blueprint/registry.h"

namespace quillmere::blueprint::detail {

void AddFlow(Registry& r) {
  // The label is what a card shows, while the kind is the identifier that blueprints write, such
  // as "flow.if". Changing a kind breaks the blueprints that use it.
  auto card = [](std::string kind, I18n label) {
    Card c;
    c.kind = std::move(kind);
    c.family = "flow";
    c.label = std::move(label);
    return c;
  };

  Card sequence = card("flow.sequence", L("Séquence", "Sequence"));
  sequence.config = {ConfigField{.name = "count", .kind = std::string(kFieldInt), .required = true, .min = 2, .max = 16}};
  // The outputs depend on the node's own count, so they are worked out for each node instead of
  // being fixed on the card.
  sequence.pins = [](NodeCheck& nc) -> Result<Pins> { return Pins{{}, {}, Numbered("then", nc.cfg.Int("count"))}; };
  r.Add(std::move(sequence));

  Card if_card = card("flow.if", L("Si", "If"));
  if_card.inputs = {{"condition", kBool}};
  if_card.exec_outs = {"true", "false"};
  r.Add(std::move(if_card));

  Card sw = card("flow.switch", L("Selon", "Switch"));
  sw.config = {ConfigField{.name = "cases", .kind = std::string(kFieldTexts), .required = true, .min = 1, .max = 64}};
  sw.pins = [](NodeCheck& nc) -> Result<Pins> {
    Pins p;
    p.inputs = {{"value", kText}};
    // There is one numbered output per configured case, with default after them: three cases give
    // four outputs.
    p.exec_outs = Numbered("case", static_cast<int64_t>(nc.cfg.List("cases").size()));
    p.exec_outs.push_back("default");
    return p;
  };
  r.Add(std::move(sw));

  Card each = card("flow.for_each", L("Pour chaque élément", "For each element"));
  // The limit is only stated here; this definition does not enforce it.
  each.help = L("Parcourt une liste, 10 000 éléments au plus.", "Goes through a list, 10,000 elements at most.");
  each.config = {ConfigField{.name = "type", .kind = std::string(kFieldType)}};
  each.inputs = {{"list", ListOf(kT)}};
  // item has the same type kT as the elements of list, so a list of json gives json items.
  each.outputs = {{"item", kT}, {"index", kNumber}};
  each.exec_outs = {"body", "done"};
  r.Add(std::move(each));

  Card try_card = card("flow.try", L("Essayer", "Try"));
  try_card.help = L(
      "Si une carte de « essai » échoue, « en cas d'erreur » s'exécute. Un budget dépassé ne se rattrape pas.",
      "Runs “catch” if a card of “body” fails.");
  // error is the text that a catch branch can put in its message.
  try_card.outputs = {{"error", kText}};
  try_card.exec_outs = {"body", "catch", "then"};
  r.Add(std::move(try_card));

  Card wait = card("flow.wait", L("Attendre", "Wait"));
  wait.help = L(
      "Attend, 3 secondes au plus : pour espacer des requêtes, ou réessayer après « Retry-After ». Le temps compte "
      "dans le budget de l'exécution.",
      "Waits, 3 seconds at most. The time counts in the run's budget.");
  // The unit is milliseconds, so the 3 seconds of the help text are 3000.
  wait.inputs = {{"ms", kNumber}};
  wait.exec_outs = {"then"};
  r.Add(std::move(wait));

  Card fail = card("flow.fail", L("Échouer", "Fail"));
  fail.inputs = {{"message", kText}};
  r.Add(std::move(fail));  // no execution outputs: it ends its flow
}

}  // namespace quillmere::blueprint::detail
