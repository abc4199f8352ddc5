// The Python peer of the starters' trials (testdata/peer.py): files of a test folder served
// on a loopback port, /status/NNN answered with that status, every path asked for logged.
#pragma once

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "testing/http_sink.h"
#include "testing/httpclient.h"

namespace quillmere::blueprint::examples::testing {

class Peer {
 public:
  explicit Peer(std::string root) : root_(std::move(root)) {
    port_ = quillmere::testing::FreePort();
    const std::string script = std::string(QM_SOURCE_DIR) + "/tests/blueprint/examples/testdata/peer.py";
    const std::string port = std::to_string(port_);
    pid_ = fork();
    if (pid_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGTERM);  // never outlives the test
      execlp("python3", "python3", script.c_str(), root_.c_str(), port.c_str(), nullptr);
      _exit(127);
    }
    for (int i = 0; i < 250 && !up_; ++i) {
      int fd = quillmere::testing::Dial("127.0.0.1:" + port);
      if (fd >= 0) {
        ::close(fd);
        up_ = true;
      } else {
        usleep(20000);
      }
    }
  }
  ~Peer() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  bool up() const { return up_; }
  std::string URL(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  // Puts a file in the served folder.
  void Put(const std::string& name, const std::string& bytes) const {
    std::ofstream(root_ + "/" + name, std::ios::binary) << bytes;
  }
  // The paths asked for so far, in order.
  std::vector<std::string> Requests() const {
    std::ifstream in(root_ + "/requests.log");
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

 private:
  std::string root_;
  int port_ = 0;
  pid_t pid_ = -1;
  bool up_ = false;
};

}  // namespace quillmere::blueprint::examples::testing
