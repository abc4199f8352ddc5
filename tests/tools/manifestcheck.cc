// manifestcheck <manifest.json>: reads a module's manifest as the server does. On a refusal
// it prints the error text alone and exits 1; otherwise it prints the contract view
// administrators are shown, as JSON, and exits 0; bad usage exits 2.
#include <fstream>
#include <iostream>

#include <nlohmann/json.hpp>

#include "modules/external/external.h"

namespace {

using namespace quillmere;
using nlohmann::ordered_json;

// An absent limit becomes null, so a limit of 0 stays distinct from no limit at all.
ordered_json Optional(const std::optional<int64_t>& v) { return v ? ordered_json(*v) : ordered_json(nullptr); }

ordered_json View(const modules::Manifest& m) {
  // Both start as arrays rather than default values, so a manifest with no network uses or no
  // settings prints [] and not null.
  ordered_json network = ordered_json::array(), settings = ordered_json::array();
  for (const modules::Use& u : m.network)
    network.push_back({{"host", u.host}, {"port", u.port}, {"why", u.why}, {"receives", u.receives}});
  for (const modules::Setting& s : m.settings) {
    ordered_json choices = ordered_json::array();
    for (const modules::ChoiceOption& c : s.choices) choices.push_back({{"value", c.value}, {"label", c.label}});
    // The default is carried over as JSON text and parsed again, which keeps its type: a default
    // of 5 prints as 5, not "5". A setting without one prints null.
    settings.push_back({{"key", s.key},
                        {"label", s.label},
                        {"help", s.help},
                        {"type", s.type},
                        {"default", s.default_value ? ordered_json::parse(s.default_value->dump()) : ordered_json(nullptr)},
                        {"min", Optional(s.min)},
                        {"max", Optional(s.max)},
                        {"choices", std::move(choices)},
                        {"required", s.required}});
  }
  return {{"id", m.id},
          {"name", m.name},
          {"support", m.support},
          {"requires", m.requires_},
          {"network", std::move(network)},
          {"processes", m.processes},
          {"storage", m.storage},
          {"settings", std::move(settings)}};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: manifestcheck <manifest.json>\n";
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  if (!in) {
    // A file that cannot be opened counts as a refusal, not bad usage: its text goes to standard
    // output, with exit code 1.
    std::cout << "cannot open " << argv[1] << "\n";
    return 1;
  }
  Result<modules::external::Definition> def = modules::external::ParseDefinition(in);
  if (!def) {
    std::cout << def.error().Message() << "\n";
    return 1;
  }
  // The data folder's path is built from the parsed id, so this must follow the check of def;
  // "x.demo" gives data/modules/x.demo/data.
  std::cout << View(def->Manifest("data/modules/" + def->id + "/data")).dump(2) << "\n";
  return 0;
}
