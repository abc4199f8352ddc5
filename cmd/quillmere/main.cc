#include <iostream>
#include <string>
#include <vector>

#include "cmd/quillmere/commands.h"
#include "platform/fatal/fatal.h"

int main(int argc, char** argv) {
  // A crash writes its report to standard error (and to the crash file once serve arms it).
  quillmere::fatal::Install();
  std::vector<std::string> args(argv + 1, argv + argc);
  int status = quillmere::cmd::Run(args, std::cout, std::cerr);
  std::cout.flush();
  return status;
}
