// Run confined by the sandbox tests: reports, one "name=value" line per request, what the
// process can see and do. Requests are its arguments. The supervisor's tests use the
// requests that speak on the channel (descriptor 3) or end the program in a chosen way.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

extern char** environ;

namespace {

const char* Result(int rc) { return rc >= 0 ? "ok" : strerrorname_np(errno); }

// Writes a line on the channel.
void Say(const std::string& line) {
  std::string l = line + "\n";
  (void)!write(3, l.data(), l.size());
}

long long MonotonicMillis() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1000LL + t.tv_nsec / 1000000;
}

unsigned long long Limit(int resource) {
  rlimit r;
  getrlimit(resource, &r);
  return r.rlim_cur;
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::string req = argv[i];
    std::string arg;
    if (auto colon = req.find(':'); colon != std::string::npos) {
      arg = req.substr(colon + 1);
      req = req.substr(0, colon);
    }
    if (req == "fds") {
      std::string open;
      for (int fd = 0; fd < 256; ++fd) {
        if (fcntl(fd, F_GETFD) >= 0) open += (open.empty() ? "" : ",") + std::to_string(fd);
      }
      std::printf("fds=%s\n", open.c_str());
    } else if (req == "env") {
      for (char** e = environ; *e; ++e) std::printf("env=%s\n", *e);
    } else if (req == "limits") {
      std::printf("core=%llu nproc=%llu nofile=%llu data=%llu fsize=%llu\n", Limit(RLIMIT_CORE), Limit(RLIMIT_NPROC),
                  Limit(RLIMIT_NOFILE), Limit(RLIMIT_DATA), Limit(RLIMIT_FSIZE));
    } else if (req == "nice") {
      errno = 0;
      std::printf("nice=%d\n", getpriority(PRIO_PROCESS, 0));
    } else if (req == "seccomp") {
      std::printf("seccomp=%d nonewprivs=%d\n", prctl(PR_GET_SECCOMP, 0, 0, 0, 0), prctl(PR_GET_NO_NEW_PRIVS, 0, 0, 0, 0));
    } else if (req == "cwd") {
      char buf[4096];
      std::printf("cwd=%s\n", getcwd(buf, sizeof buf) ? buf : strerrorname_np(errno));
    } else if (req == "read") {
      int fd = open(arg.c_str(), O_RDONLY | O_CLOEXEC);
      std::printf("read %s=%s\n", arg.c_str(), Result(fd));
    } else if (req == "write") {
      int fd = open(arg.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
      std::printf("write %s=%s\n", arg.c_str(), Result(fd));
    } else if (req == "connect") {
      int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (s < 0) {
        std::printf("connect=socket %s\n", Result(s));
        continue;
      }
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<uint16_t>(std::atoi(arg.c_str())));
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      std::printf("connect=%s\n", Result(connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a)));
    } else if (req == "kill") {
      std::printf("kill %s=%s\n", arg.c_str(), Result(kill(std::atoi(arg.c_str()), 0)));
    } else if (req == "hold") {
      // Greets on the channel and runs until the other end closes it.
      Say("ready " + std::to_string(getpid()));
      char c;
      while (read(3, &c, 1) > 0) {
      }
      return 0;
    } else if (req == "exit") {
      return std::atoi(arg.c_str());
    } else if (req == "killed") {
      kill(getpid(), SIGKILL);
    } else if (req == "stay") {
      // Ignores SIGTERM, as does a child of its own; both wait to be killed.
      signal(SIGTERM, SIG_IGN);
      pid_t child = fork();
      if (child == 0) {
        for (;;) pause();
      }
      Say(std::to_string(getpid()) + " " + std::to_string(child));
      for (;;) pause();
    } else if (req == "stderr") {
      std::string bytes(static_cast<size_t>(std::atoi(arg.c_str())), 'e');
      (void)!write(2, bytes.data(), bytes.size());
    } else if (req == "runs") {
      // The nth run (counted in the file "runs" of the working folder, with the start
      // times) follows the nth letter of arg: q ends at once, s after 600 ms.
      FILE* f = std::fopen("runs", "a+");
      int n = 0;
      char line[64];
      std::rewind(f);
      while (std::fgets(line, sizeof line, f)) n++;
      std::fprintf(f, "%lld\n", MonotonicMillis());
      std::fclose(f);
      if (n < static_cast<int>(arg.size()) && arg[static_cast<size_t>(n)] == 's') usleep(600000);
      return 1;
    } else {
      std::printf("unknown=%s\n", req.c_str());
    }
  }
  return 7;
}
