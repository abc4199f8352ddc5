#include <iostream>
#include <string>
#include <vector>

#include "cmd/quillmere/commands.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  int status = quillmere::cmd::Run(args, std::cout, std::cerr);
  std::cout.flush();
  return status;
}
