// Runs the built server program as a child, the way an administrator would.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/process.h"
#include "testing/tempdir.h"

namespace quillmere::cmd {

// The whole text of a file; empty when it cannot be read.
inline std::string Slurp(const std::string& f) {
  std::ifstream in(f);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

struct Ran {
  int status;
  std::string out, err;
};

// Runs the built program with QUILLMERE_DATA_DIR set and nothing else of the environment,
// in the working folder dir (the caller's when empty).
inline Ran RunProgram(const std::vector<std::string>& args, const std::string& data_dir, const testing::TempDir& tmp,
                      const std::string& dir = "") {
  std::string out_path = tmp.Join("out.txt"), err_path = tmp.Join("err.txt");
  int out_fd = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  int err_fd = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  Command c;
  c.path = QM_BINARY_DIR "/quillmere";
  c.args = {"quillmere"};
  c.args.insert(c.args.end(), args.begin(), args.end());
  c.env = std::vector<std::string>{"QUILLMERE_DATA_DIR=" + data_dir, "TMPDIR=" + tmp.path(), "PATH=/usr/bin:/bin"};
  c.dir = dir;
  c.stdout_fd = out_fd;
  c.stderr_fd = err_fd;
  Result<Process> p = Start(c);
  close(out_fd);
  close(err_fd);
  EXPECT_TRUE(p) << p.error().Message();
  if (!p) return {-1, "", ""};
  ExitStatus st = p->Wait().value();
  return {st.code, Slurp(out_path), Slurp(err_path)};
}

}  // namespace quillmere::cmd
