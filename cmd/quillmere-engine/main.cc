// quillmere-engine: the launcher that the server starts to run media engines and module
// programs confined. It carries the build information and the sandbox, nothing else.
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "modules/sandbox/entry.h"
#include "platform/buildinfo/buildinfo.h"

int main(int argc, char** argv) {
  std::string_view command = argc > 1 ? argv[1] : "";
  if (command == "version") {
    std::cout << quillmere::buildinfo::CompactJSON(quillmere::buildinfo::Get()) << "\n";
    std::cout.flush();
    return 0;
  }
  if (command == "module-exec") {
    std::vector<std::string> rest(argv + 2, argv + argc);
    return quillmere::sandbox::Main(rest, std::cerr);
  }
  if (command == "media-run") {
    std::vector<std::string> rest(argv + 2, argv + argc);
    return quillmere::sandbox::MediaRun(rest, std::cerr);
  }
  std::cerr << "quillmere-engine is started by quillmere: module-exec, media-run or version\n";
  return 2;
}
