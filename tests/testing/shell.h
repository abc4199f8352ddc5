// Runs a shell command for a test that compares with an independent tool (openssl, python3,
// coreutils).
#pragma once

#include <stdio.h>

#include <string>

namespace quillmere::testing {

// The command's standard output; "<exit N>" (the wait status) when it failed or could not run.
inline std::string Shell(const std::string& cmd) {
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return "<popen>";
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int rc = ::pclose(p);
  if (rc != 0) return "<exit " + std::to_string(rc) + ">";
  return out;
}

}  // namespace quillmere::testing
