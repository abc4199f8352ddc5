// nginx started by a test on a loopback port, with its files in the test's work folder, and
// stopped with the test (also when the test process dies).
#pragma once

#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "base/format.h"
#include "testing/http_sink.h"
#include "testing/httpclient.h"

namespace quillmere::testing {

class Nginx {
 public:
  // http_body: what goes inside "http { }" after the temporary folders; "%PORT%" in it is
  // replaced by the port chosen for nginx.
  Nginx(const std::string& work, std::string http_body) {
    port_ = FreePort();
    for (size_t at; (at = http_body.find("%PORT%")) != std::string::npos;) {
      http_body.replace(at, 6, std::to_string(port_));
    }
    ::mkdir((work + "/tmp").c_str(), 0700);
    std::string conf = work + "/nginx.conf";
    std::ofstream(conf) << Sprintf(R"(daemon off;
pid %s/nginx.pid;
error_log %s/error.log;
worker_processes 1;
events { worker_connections 64; }
http {
  access_log off;
  client_body_temp_path %s/tmp; proxy_temp_path %s/tmp; fastcgi_temp_path %s/tmp;
  uwsgi_temp_path %s/tmp; scgi_temp_path %s/tmp;
%s
}
)",
                                   work, work, work, work, work, work, work, http_body);
    pid_ = fork();
    if (pid_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGTERM);  // never outlives the test
      execlp("nginx", "nginx", "-c", conf.c_str(), "-e", (work + "/error.log").c_str(), nullptr);
      _exit(127);
    }
    for (int i = 0; i < 200 && !up_; ++i) {
      int fd = Dial(addr());
      if (fd >= 0) {
        ::close(fd);
        up_ = true;
      } else {
        usleep(20000);
      }
    }
  }
  ~Nginx() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  Nginx(const Nginx&) = delete;
  Nginx& operator=(const Nginx&) = delete;

  bool up() const { return up_; }
  int port() const { return port_; }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int port_ = 0;
  pid_t pid_ = -1;
  bool up_ = false;
};

}  // namespace quillmere::testing
