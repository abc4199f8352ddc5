// graphcheck <graph.json>: reads a graph document as a described module's graph is read.
// On a refusal it prints {"error": <the check error>} and exits 1; on success it prints the
// graph back through the document writer and exits 0; bad usage exits 2.
// graphcheck -cards: prints the card and widget catalogue as the studio serves it.
#include <fstream>
#include <iostream>

#include "base/flags.h"
#include "blueprint/cards.h"
#include "blueprint/graph.h"

namespace {

using namespace quillmere;

int Refuse(const quillmere::Error& err) {
  nlohmann::ordered_json out;
  out["error"] = blueprint::CheckErrorOf(err).ToJSON();
  std::cout << out.dump() << "\n";
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  FlagSet flags("graphcheck", std::cerr);
  bool cards = false;
  flags.Bool("cards", &cards, "print the card and widget catalogue");
  std::vector<std::string> args(argv + 1, argv + argc);
  if (!flags.Parse(args)) return 2;
  if (cards && flags.Args().empty()) {
    std::cout << blueprint::CatalogueJSON().dump(2) << "\n";
    return 0;
  }
  if (cards || flags.Args().size() != 1) {
    std::cerr << "usage: graphcheck <graph.json> | graphcheck -cards\n";
    return 2;
  }
  const std::string& path = flags.Args()[0];
  std::ifstream in(path, std::ios::binary);
  if (!in) return Refuse(quillmere::Error::New("graphcheck: cannot open " + path));
  std::string bytes;
  Result<blueprint::Graph> g = blueprint::Parse(in, bytes);
  if (!g) return Refuse(g.error());
  Result<std::string> text = blueprint::Write(*g);
  if (!text) return Refuse(text.error());
  std::cout << *text;
  return 0;
}
