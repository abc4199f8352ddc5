#include <iostream>
#include <string>
#include <vector>

#include "blueprint/review/review.h"
#include "cmd/quillmere/commands.h"
#include "platform/fatal/fatal.h"
#include "privatespace/heif/heif.h"

int main(int argc, char** argv) {
  // A HEIC picture read in a confined child of the server (never named in the usage).
  if (argc >= 2 && argv[1] == quillmere::privatespace::heif::kChildArg) {
    return quillmere::privatespace::heif::ChildMain(argc, argv);
  }
  // One offline trial of a reviewed module's surface, for the server that reviews it: no
  // configuration, no log, one request in and one answer out.
  if (argc >= 2 && argv[1] == quillmere::blueprint::review::kChildArg) {
    return quillmere::blueprint::review::RunChild(std::cin, std::cout, std::cerr);
  }
  quillmere::blueprint::review::SetTrialsInChild(true);
  // A crash writes its report to standard error (and to the crash file once serve arms it).
  quillmere::fatal::Install();
  std::vector<std::string> args(argv + 1, argv + argc);
  int status = quillmere::cmd::Run(args, std::cout, std::cerr);
  std::cout.flush();
  return status;
}
