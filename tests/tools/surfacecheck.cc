// surfacecheck [-result] <file>: checks a body as module "x.test"'s surface page (or, with
// -result, as its action result), without asset or item image functions. Prints the checked
// value as JSON and exits 0, or prints the refusal's text alone and exits 1; bad usage or
// an unreadable file exits 2.
#include <fstream>
#include <iostream>
#include <sstream>

#include "base/flags.h"
#include "surfaces/validate.h"

int main(int argc, char** argv) {
  using namespace quillmere;
  FlagSet flags("surfacecheck", std::cerr);
  bool result = false;
  flags.Bool("result", &result, "check the body as an action result");
  std::vector<std::string> args(argv + 1, argv + argc);
  if (!flags.Parse(args)) return 2;
  if (flags.Args().size() != 1) {
    std::cerr << "usage: surfacecheck [-result] <file>\n";
    return 2;
  }
  std::ifstream in(flags.Args()[0], std::ios::binary);
  if (!in) {
    std::cerr << "surfacecheck: cannot open " << flags.Args()[0] << "\n";
    return 2;
  }
  std::stringstream body;
  body << in.rdbuf();
  Result<nlohmann::ordered_json> checked = surfaces::Preview("x.test", body.str(), result, nullptr, nullptr);
  if (!checked) {
    std::cout << checked.error().Message() << "\n";
    return 1;
  }
  std::cout << checked->dump() << "\n";
  return 0;
}
