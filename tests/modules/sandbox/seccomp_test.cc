/*
 * Checks the seccomp filter at two levels. First the program from BuildFilter is measured and run
 * in a small interpreter, which covers every Landlock version from 0 to 7 without touching the
 * test process. Then InstallFilter loads it into forked children, which make real system calls and
 * hand the resulting error number back as their exit code. The expected answers depend on the
 * Landlock version because the filter refuses some calls only where Landlock is too old to govern
 * them.
 */
#include <fcntl.h>
#include <linux/filter.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <string>

#include <gtest/gtest.h>

#include "base/format.h"
#include "modules/sandbox/seccomp.h"

namespace quillmere::sandbox {
namespace {

// A classic BPF interpreter for the forms the filter uses, over the kernel's seccomp data.
struct Call {
  uint32_t nr;
  uint64_t args[6] = {0, 0, 0, 0, 0, 0};
  // Rows that name no architecture run as x86-64.
  uint32_t arch = kAuditArchX86_64;
};

// Runs the program on one call and returns the value of the BPF_RET it reaches. Any instruction or
// load offset outside the handled forms fails the test, so a new form in the filter must be added
// here too. ADD_FAILURE does not leave the function, which is why a return follows it.
uint32_t Eval(const std::vector<sock_filter>& prog, const Call& c) {
  uint32_t a = 0;
  auto word = [&](uint32_t off) -> uint32_t {
    if (off == 0) return c.nr;
    if (off == 4) return c.arch;
    // Arguments are 64 bits wide from offset 16 on, and a multiple of 8 picks the low half of one:
    // offset 24 is the low word of args[1]. Loads of the high halves, such as offset 20, are
    // reported as failures.
    if (off >= 16 && off < 64 && off % 8 == 0) return static_cast<uint32_t>(c.args[(off - 16) / 8]);
    ADD_FAILURE() << "load at offset " << off;
    return 0;
  };
  for (size_t pc = 0; pc < prog.size(); ++pc) {
    const sock_filter& i = prog[pc];
    switch (i.code) {
      case BPF_LD | BPF_W | BPF_ABS: a = word(i.k); break;
      case BPF_ALU | BPF_AND | BPF_K: a &= i.k; break;
      // Jump offsets count from the next instruction. The loop's own ++pc supplies that step, so
      // an offset of 0 simply goes on.
      case BPF_JMP | BPF_JEQ | BPF_K: pc += (a == i.k) ? i.jt : i.jf; break;
      case BPF_JMP | BPF_JGE | BPF_K: pc += (a >= i.k) ? i.jt : i.jf; break;
      case BPF_JMP | BPF_JSET | BPF_K: pc += (a & i.k) ? i.jt : i.jf; break;
      case BPF_RET | BPF_K: return i.k;
      default: ADD_FAILURE() << "unexpected instruction " << i.code; return 0;
    }
  }
  ADD_FAILURE() << "fell off the end";
  return 0;
}

Policy Make(bool network, bool own_proc, bool signal_filter) {
  Policy p;
  p.network = network;
  p.own_proc = own_proc;
  p.signal_filter = signal_filter;
  return p;
}

constexpr pid_t kPid = 4242;
constexpr uint32_t E = kRetErrnoEPERM, N = kRetErrnoENOSYS, A = kRetAllow, K = kRetKillProcess;

TEST(FilterTest, InstructionCounts) {
  for (int v = 0; v <= 7; ++v) {
    for (int bits = 0; bits < 8; ++bits) {
      const bool net = bits & 1, own = bits & 2, sig = bits & 4;
      // 211 instructions are common to all combinations, and the rest is added by version and
      // policy. The network and own_proc parts are not a plain sum: 4 for the network alone, 6 for
      // own_proc alone, 8 for both. Version 2 with both gives 211 + 18 + 8 + 24 = 261. A change to
      // the filter's length has to be carried over here.
      size_t want = 211;
      if (v < 3) want += 18;
      if (own) want += net ? 8 : 6;
      else if (net) want += 4;
      if (v < 6 || sig) want += 24;
      EXPECT_EQ(BuildFilter(v, kPid, Make(net, own, sig)).size(), want)
          << "landlock " << v << " net " << net << " own " << own << " sig " << sig;
    }
  }
  EXPECT_EQ(BuildFilter(6, kPid, Make(false, false, false)).size(), 211u);
  EXPECT_EQ(BuildFilter(2, kPid, Make(true, true, false)).size(), 261u);
}

TEST(FilterTest, Answers) {
  struct Case {
    const char* what;
    Call call;
    uint32_t below3, from3, from6;  // Landlock <3, 3..5, >=6 (no signal filter)
    // Rows that end after the three answers use this policy: no network, no own_proc, no signal
    // filter.
    Policy policy = Make(false, false, false);
  };
  // An x32 call has the x86-64 architecture value and differs only by a high bit in its number, so
  // it needs a row apart from the foreign architecture. Below version 3, O_TRUNC is refused with
  // O_RDONLY and with access mode 3, but passes with O_WRONLY.
  const Case cases[] = {
      {"foreign architecture", {39, {}, 0x40000003}, K, K, K},
      {"x32 number", {0x40000000 + 39}, E, E, E},
      {"number 468", {468}, N, N, N},
      {"open_tree_attr 467", {467}, E, E, E},
      {"getpid", {39}, A, A, A},
      {"ptrace", {101}, E, E, E},
      {"chmod (x86-64 only)", {90}, E, E, E},
      {"truncate", {76}, E, A, A},
      {"openat2", {437}, N, A, A},
      {"openat O_RDONLY|O_TRUNC", {257, {0, 0, O_RDONLY | O_TRUNC}}, E, A, A},
      {"open O_RDONLY|O_TRUNC", {2, {0, O_RDONLY | O_TRUNC}}, E, A, A},
      {"open O_WRONLY|O_TRUNC|O_CREAT", {2, {0, O_WRONLY | O_TRUNC | O_CREAT}}, A, A, A},
      {"openat mode 3 with O_TRUNC", {257, {0, 0, 3 | O_TRUNC}}, E, A, A},
      {"openat O_RDWR", {257, {0, 0, O_RDWR}}, A, A, A},
      {"clone3", {435}, N, N, N},
      {"clone thread", {56, {CLONE_VM | CLONE_THREAD | CLONE_SIGHAND}}, A, A, A},
      {"clone new user namespace", {56, {CLONE_NEWUSER}}, E, E, E},
      {"clone parent", {56, {CLONE_PARENT}}, E, E, E},
      {"prlimit64 self", {302, {0}}, A, A, A},
      {"prlimit64 other", {302, {77}}, E, E, E},
      {"sched_setaffinity other", {203, {77}}, E, E, E},
      {"fcntl F_SETOWN", {72, {3, 8}}, E, E, E},
      {"fcntl F_SETOWN_EX", {72, {3, 15}}, E, E, E},
      {"fcntl F_GETFL", {72, {3, 3}}, A, A, A},
      {"ioctl FIOSETOWN", {16, {3, 0x8901}}, E, E, E},
      {"ioctl SIOCSPGRP", {16, {3, 0x8902}}, E, E, E},
      {"ioctl other", {16, {3, 0x5401}}, A, A, A},
      {"socketpair stream cloexec", {53, {AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC}}, A, A, A},
      {"socketpair dgram", {53, {AF_UNIX, SOCK_DGRAM}}, E, E, E},
      {"socket without rights", {41, {AF_INET, SOCK_STREAM}}, E, E, E},
      {"kill own pid", {62, {kPid, SIGTERM}}, A, A, A},
      {"kill other pid", {62, {1, SIGTERM}}, E, E, A},
      {"tgkill other", {234, {1, 1, SIGTERM}}, E, E, A},
      {"tkill", {200, {1, SIGTERM}}, E, E, A},
      {"pidfd_send_signal", {424}, E, E, A},
      {"kill other pid, signal filter", {62, {1, SIGTERM}}, E, E, E, Make(false, false, true)},
      {"socket inet with network", {41, {AF_INET, SOCK_STREAM}}, A, A, A, Make(true, false, false)},
      {"socket inet6 with network", {41, {AF_INET6, SOCK_DGRAM}}, A, A, A, Make(true, false, false)},
      {"socket unix with network", {41, {AF_UNIX, SOCK_STREAM}}, E, E, E, Make(true, false, false)},
      {"own-proc seqpacket", {41, {AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC}}, A, A, A, Make(false, true, false)},
      {"own-proc unix stream", {41, {AF_UNIX, SOCK_STREAM}}, E, E, E, Make(false, true, false)},
      {"own-proc inet", {41, {AF_INET, SOCK_STREAM}}, E, E, E, Make(false, true, false)},
      {"own-proc+net inet", {41, {AF_INET, SOCK_STREAM}}, A, A, A, Make(true, true, false)},
      {"own-proc+net inet6", {41, {AF_INET6, SOCK_STREAM}}, A, A, A, Make(true, true, false)},
      {"own-proc+net seqpacket", {41, {AF_UNIX, SOCK_SEQPACKET}}, A, A, A, Make(true, true, false)},
      {"own-proc+net unix dgram", {41, {AF_UNIX, SOCK_DGRAM}}, E, E, E, Make(true, true, false)},
  };
  for (const auto& c : cases) {
    for (int v = 0; v <= 7; ++v) {
      const uint32_t want = v < 3 ? c.below3 : v < 6 ? c.from3 : c.from6;
      EXPECT_EQ(Eval(BuildFilter(v, kPid, c.policy), c.call), want) << c.what << " at Landlock " << v;
    }
  }
}

// The same program in the kernel: a child installs it and reports what a few calls answer.
struct Outcome {
  bool exited = false;
  int code = 0;
  int signal = 0;
};

// Runs body under the filter in a forked child, since an installed filter cannot be removed and
// would bind the remaining tests. The child leaves by _exit, so it never returns into the test
// runner. Codes 100 and 101 tell a failed setup apart from the error numbers expected in the
// table.
template <class F>
Outcome InChild(int landlock_version, const Policy& policy, F body) {
  pid_t pid = fork();
  if (pid == 0) {
    // Without privileges the kernel accepts a filter only after no_new_privs is set, so this comes
    // first.
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) _exit(100);
    // getpid runs after the fork, so the filter admits signals to the child's own pid and not to
    // the parent's.
    if (!InstallFilter(landlock_version, getpid(), policy)) _exit(101);
    _exit(body());
  }
  int status = 0;
  waitpid(pid, &status, 0);
  Outcome o;
  o.exited = WIFEXITED(status);
  o.code = o.exited ? WEXITSTATUS(status) : -1;
  o.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  return o;
}

// 0 when the call succeeded, else its error number.
int Errno(long rc) { return rc >= 0 ? 0 : errno; }

TEST(FilterTest, InTheKernel) {
  struct Case {
    const char* what;
    int landlock;
    int (*call)();
    int want_errno;
  };
  // Many calls are shaped so that the filter's answer differs from the kernel's own. An unfiltered
  // chmod of a missing path would give ENOENT, and clone3 with size 0 would give EINVAL, so EPERM
  // and ENOSYS show that the filter replied. Signal 0 only asks for permission and delivers
  // nothing.
  const Case cases[] = {
      {"read-only truncate below 3", 2, [] { return Errno(open("/dev/null", O_RDONLY | O_TRUNC)); }, EPERM},
      {"read-only truncate from 3", 3, [] { return Errno(open("/dev/null", O_RDONLY | O_TRUNC)); }, 0},
      {"openat2 below 3", 0, [] { return Errno(syscall(437, AT_FDCWD, "/", nullptr, 0)); }, ENOSYS},
      {"clone3", 6, [] { return Errno(syscall(435, nullptr, 0)); }, ENOSYS},
      {"number 468", 6, [] { return Errno(syscall(468)); }, ENOSYS},
      {"open_tree_attr", 6, [] { return Errno(syscall(467, -1, "", 0, nullptr, 0)); }, EPERM},
      {"prlimit64 own", 6, [] {
         rlimit r;
         return Errno(syscall(302, 0, RLIMIT_NOFILE, nullptr, &r));
       }, 0},
      {"prlimit64 parent", 6, [] {
         rlimit r;
         return Errno(syscall(302, getppid(), RLIMIT_NOFILE, nullptr, &r));
       }, EPERM},
      {"kill own pid", 2, [] { return Errno(kill(getpid(), 0)); }, 0},
      {"kill parent", 2, [] { return Errno(kill(getppid(), 0)); }, EPERM},
      {"kill parent with Landlock 6", 6, [] { return Errno(kill(getppid(), 0)); }, 0},
      {"socket", 6, [] { return Errno(socket(AF_INET, SOCK_STREAM, 0)); }, EPERM},
      {"socketpair stream", 6, [] {
         int sv[2];
         return Errno(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv));
       }, 0},
      {"socketpair dgram", 6, [] {
         int sv[2];
         return Errno(socketpair(AF_UNIX, SOCK_DGRAM, 0, sv));
       }, EPERM},
      {"chmod", 6, [] { return Errno(chmod("/nonexistent", 0600)); }, EPERM},
  };
  for (const auto& c : cases) {
    Outcome o = InChild(c.landlock, Policy{}, c.call);
    ASSERT_TRUE(o.exited) << c.what << " signal " << o.signal;
    EXPECT_EQ(o.code, c.want_errno) << c.what << ": " << strerror(o.code);
  }
}

TEST(FilterTest, CompatibilityCallsKillTheProcess) {
  // The 32-bit entry reports another architecture to the filter, whatever the call number. If the
  // process were not killed, body would return 0 and the child would count as exited, which fails
  // the first check below.
  Outcome o = InChild(6, Policy{}, [] {
    long ret;
    // getpid through the 32-bit entry point.
    asm volatile("int $0x80" : "=a"(ret) : "a"(20) : "memory");
    return 0;
  });
  EXPECT_FALSE(o.exited);
  EXPECT_EQ(o.signal, SIGSYS);
}

}  // namespace
}  // namespace quillmere::sandbox
