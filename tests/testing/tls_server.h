// Servers for tests that speak TLS or nothing at all: a certificate authority made for the test and `openssl s_server`
// (or any program) answering on a loopback port with a certificate for localhost and
// 127.0.0.1. Clients trust the authority through the outbound client's test hooks
// (outbound::detail::NewWithHooks with <dir>/ca.pem).
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "testing/test_server.h"

namespace quillmere::testing {

// Writes ca.pem, ca.key, srv.pem and srv.key into dir; false when openssl failed.
inline bool MakeTestCertificates(const std::string& dir) {
  std::string cmd = "(cd " + dir +
                    " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout ca.key "
                    "-out ca.pem -days 2 -subj /CN=Quillmere-Test-CA"
                    " && openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout srv.key "
                    "-out srv.csr -subj /CN=localhost"
                    " && printf 'subjectAltName=DNS:localhost,IP:127.0.0.1' > ext"
                    " && openssl x509 -req -in srv.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out srv.pem "
                    "-days 2 -extfile ext) >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

// Waits until something accepts connections on the loopback port (5 s at most).
inline void WaitAccepting(int port) {
  for (int i = 0; i < 200; ++i) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(static_cast<uint16_t>(port));
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&sin), sizeof(sin)) == 0;
    close(fd);
    if (ok) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  ADD_FAILURE() << "the test server did not start";
}

// `openssl s_server` on a free loopback port with the certificates of cert_dir, in the
// working folder cwd, with mode ("-www", "-WWW" to serve cwd's files, "-HTTP"); it dies
// with the test process. Returns the process and the port.
inline std::pair<pid_t, int> StartOpenSSLServer(const std::string& cert_dir, const std::string& cwd, const char* mode) {
  int port = FreePort();
  pid_t pid = fork();
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGTERM);  // never outlives a test process that died
    if (chdir(cwd.c_str()) != 0) _exit(127);
    std::string accept = "127.0.0.1:" + std::to_string(port);
    std::string cert = cert_dir + "/srv.pem", key = cert_dir + "/srv.key";
    int devnull = open("/dev/null", O_RDWR);
    dup2(devnull, 0);
    dup2(devnull, 1);
    dup2(devnull, 2);
    execlp("openssl", "openssl", "s_server", "-accept", accept.c_str(), "-cert", cert.c_str(), "-key", key.c_str(),
           mode, "-quiet", nullptr);
    _exit(127);
  }
  WaitAccepting(port);
  return {pid, port};
}

// A loopback listener that takes connections into its backlog and never answers: its
// descriptor (the caller closes it) and its port; -1 and 0 on failure.
inline std::pair<int, int> SilentListener() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sin;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0 || listen(fd, 8) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&sin), &len) != 0) {
    if (fd >= 0) close(fd);
    return {-1, 0};
  }
  return {fd, ntohs(sin.sin_port)};
}

// Ends the servers a test started.
inline void StopServers(const std::vector<pid_t>& pids) {
  for (pid_t pid : pids) {
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
  }
}

}  // namespace quillmere::testing
