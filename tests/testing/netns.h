// Network namespaces for tests of servers that cannot be called: homes behind routers that
// masquerade them. Each namespace is held by a child process of the test that ends with it,
// and is set up by running ip and nft inside it. Root only; a test skips with the reason when
// the machine cannot make them.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <utility>

#include "testing/shell.h"

namespace quillmere::testing {

class NetNamespace {
 public:
  NetNamespace() {
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0) return;
    const pid_t parent = getpid();
    pid_ = fork();
    if (pid_ == 0) {
      // Only calls that are safe after a fork of a threaded process.
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (getppid() != parent) _exit(1);
      const char ok = unshare(CLONE_NEWNET) == 0 ? 'y' : 'n';
      (void)!write(ready[1], &ok, 1);
      for (;;) pause();
    }
    close(ready[1]);
    char ok = 'n';
    if (pid_ > 0 && read(ready[0], &ok, 1) == 1 && ok == 'y') made_ = true;
    close(ready[0]);
  }
  ~NetNamespace() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  NetNamespace(const NetNamespace&) = delete;
  NetNamespace& operator=(const NetNamespace&) = delete;

  bool Made() const { return made_; }
  pid_t Pid() const { return pid_; }
  std::string Path() const { return "/proc/" + std::to_string(pid_) + "/ns/net"; }
  // A command run inside (its words are not quoted): whether it succeeded, and what it
  // printed, its errors included.
  std::pair<bool, std::string> Run(const std::string& cmd) const {
    std::string out = Shell("nsenter -t " + std::to_string(pid_) + " -n " + cmd + " 2>&1; echo \"<exit $?>\"");
    const size_t at = out.rfind("<exit ");
    if (at == std::string::npos) return {false, out};
    const bool ok = out.compare(at, std::string::npos, "<exit 0>\n") == 0;
    out.erase(at);
    return {ok, out};
  }
  // fn on a thread inside the namespace: the sockets it makes live there. False when the
  // thread could not enter it (fn did not run).
  bool In(const std::function<void()>& fn) const {
    bool entered = false;
    std::thread t([&] {
      int fd = open(Path().c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) return;
      entered = setns(fd, CLONE_NEWNET) == 0;
      close(fd);
      if (entered) fn();
    });
    t.join();
    return entered;
  }

 private:
  pid_t pid_ = -1;
  bool made_ = false;
};

// Two homes, each a network 192.168.<n>.0/24 behind a router that masquerades it onto its
// uplink 10.<n>.0.2 and drops what it did not ask for; the uplinks meet on a provider's
// router (10.<n>.0.1) that also holds 10.9.0.1, where a test's meeting point listens. The
// provider knows no route to either home's network, so a home is reached only through the
// hole its router keeps open for what went out. In each home the server's address is
// 192.168.<n>.10, on the home's loopback.
class TwoHomes {
 public:
  static constexpr const char* kMeetIP = "10.9.0.1";

  TwoHomes() { error_ = Make(); }
  // Why the homes could not be made; empty once they are.
  const std::string& Error() const { return error_; }
  const NetNamespace& Provider() const { return provider_; }
  const NetNamespace& Home(int n) const { return n == 1 ? home1_ : home2_; }
  // The address at which a home's router is seen from outside.
  static std::string Uplink(int n) { return "10." + std::to_string(n) + ".0.2"; }

 private:
  std::string Make() {
    if (geteuid() != 0) return "network namespaces need root";
    for (const char* tool : {"ip", "nft", "nsenter"}) {
      if (Shell(std::string("command -v ") + tool + " >/dev/null && echo ok") != "ok\n")
        return std::string(tool) + " is not installed";
    }
    for (const NetNamespace* ns : {&provider_, &home1_, &home2_})
      if (!ns->Made()) return "no network namespace could be made";
    auto must = [](const NetNamespace& ns, const std::string& cmd) -> std::string {
      auto [ok, out] = ns.Run(cmd);
      if (ok) return "";
      while (!out.empty() && out.back() == '\n') out.pop_back();
      return cmd + ": " + (out.empty() ? "failed" : out);
    };
    for (const NetNamespace* ns : {&provider_, &home1_, &home2_})
      if (std::string e = must(*ns, "ip link set lo up"); !e.empty()) return e;
    if (std::string e = must(provider_, std::string("ip addr add ") + kMeetIP + "/32 dev lo"); !e.empty()) return e;
    if (std::string e = must(provider_, "sysctl -qw net.ipv4.ip_forward=1"); !e.empty()) return e;
    for (int n : {1, 2}) {
      const NetNamespace& home = Home(n);
      const std::string side = "qmhome" + std::to_string(n), up = "qmup" + std::to_string(n);
      const std::string net = "10." + std::to_string(n) + ".0.";
      const std::string lan = "192.168." + std::to_string(n) + ".10";
      const std::string steps[][2] = {
          {"p", "ip link add " + side + " type veth peer name " + up},
          {"p", "ip link set " + up + " netns " + std::to_string(home.Pid())},
          {"p", "ip addr add " + net + "1/24 dev " + side},
          {"p", "ip link set " + side + " up"},
          {"h", "ip addr add " + lan + "/32 dev lo"},
          {"h", "ip addr add " + net + "2/24 dev " + up},
          {"h", "ip link set " + up + " up"},
          // What the home sends leaves from its own network's address, which the router
          // masquerades.
          {"h", "ip route add default via " + net + "1 dev " + up + " src " + lan},
      };
      for (const auto& [where, cmd] : steps) {
        if (std::string e = must(where[0] == 'p' ? provider_ : home, cmd); !e.empty()) return e;
      }
      char file[] = "/tmp/qm-home-rules-XXXXXX";
      const int fd = mkstemp(file);
      if (fd < 0) return "no file for the router's rules";
      close(fd);
      std::ofstream(file) << "table ip home {\n"
                             "  chain out { type nat hook postrouting priority srcnat; oifname \"" << up
                          << "\" masquerade; }\n"
                             "  chain in { type filter hook input priority filter; policy accept;\n"
                             "    iifname \"" << up << "\" ct state established,related accept;\n"
                             "    iifname \"" << up << "\" drop; }\n"
                             "}\n";
      std::string e = must(home, std::string("nft -f ") + file);
      unlink(file);
      if (!e.empty()) return e;
    }
    return "";
  }

  NetNamespace provider_, home1_, home2_;
  std::string error_;
};

}  // namespace quillmere::testing
