// The function family: the entry and return of a function, whose pins are the function's
// own parameters, and the call of a function from any unit.
#include "base/format.h"
#include "blueprint/program.h"
#include "blueprint/registry.h"

namespace quillmere::blueprint::detail {
namespace {

// Pins follow the order of the declared parameters, and an empty list gives no pins.
std::vector<Pin> PinsOfParams(const std::vector<Param2>& params) {
  std::vector<Pin> pins;
  for (const Param2& p : params) pins.push_back({p.name, p.type});
  return pins;
}

}  // namespace

void AddFunctions(Registry& r) {
  Card entry = NewCard("function.entry", "function", L("Entrée de la fonction", "Function entry"));
  entry.event = true;
  entry.only = "function";
  entry.pins = [](NodeCheck& nc) -> Result<Pins> {
    // Seen from inside the body, the function's inputs are values to read, so they become outputs
    // of this card. Without a unit the card still has its "then".
    return Pins{{}, nc.unit != nullptr ? PinsOfParams(nc.unit->inputs) : std::vector<Pin>{}, {"then"}};
  };
  r.Add(std::move(entry));

  Card ret = NewCard("function.return", "function", L("Retour de la fonction", "Function return"));
  ret.only = "function";
  ret.pins = [](NodeCheck& nc) -> Result<Pins> {
    // The mirror of the entry: the function's outputs are what the body must supply. The empty
    // third list means no execution link can leave this card, so a path ends here.
    return Pins{nc.unit != nullptr ? PinsOfParams(nc.unit->outputs) : std::vector<Pin>{}, {}, {}};
  };
  r.Add(std::move(ret));

  Card call = NewCard("function.call", "function", L("Appeler une fonction", "Call a function"));
  call.config = {ConfigField{.name = "function", .kind = std::string(kFieldName), .required = true}};
  call.pins = [](NodeCheck& nc) -> Result<Pins> {
    std::string name = nc.cfg.Str("function");
    const Unit* f = nullptr;
    // A missing program ends in the same refusal as an unknown name, since f stays null in both
    // cases.
    if (nc.prog != nullptr) {
      auto it = nc.prog->functions.find(name);
      if (it != nc.prog->functions.end()) f = &it->second;
    }
    if (f == nullptr) return Fail(quillmere::Error::New(Sprintf("no function %q", name)));
    return Pins{PinsOfParams(f->inputs), PinsOfParams(f->outputs), {"then"}};
  };
  r.Add(std::move(call));
}

}  // namespace quillmere::blueprint::detail
