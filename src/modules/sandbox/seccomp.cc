#include "modules/sandbox/seccomp.h"

#include <linux/seccomp.h>
#include <sys/prctl.h>

#include <cerrno>
#include <cstddef>

#include "base/format.h"

namespace quillmere::sandbox {

namespace {

// Offsets in the kernel's seccomp data.
constexpr uint32_t kOffNr = 0;
constexpr uint32_t kOffArch = 4;
constexpr uint32_t kOffArg0 = 16;
constexpr uint32_t kOffArg1 = 24;
constexpr uint32_t kOffArg2 = 32;

// Changing ownership and modes, extended attributes, tracing, namespaces and mounts,
// keyrings, System V and POSIX queues, io_uring, BPF, performance counters: never allowed.
constexpr uint32_t kRefused[] = {
    268, 452, 91,  260, 93,  188, 189, 190, 463, 197, 198, 199, 466, 280, 425, 426, 427,
    101, 310, 311, 438, 312, 440, 448, 279, 256, 141, 251, 112, 109, 294, 254, 300, 301,
    29,  30,  31,  68,  69,  70,  71,  64,  65,  220, 66,  240, 241, 272, 308, 321, 298,
    323, 248, 249, 250, 165, 166, 155, 161, 428, 467, 429, 430, 431, 432, 433, 303, 304,
    // Only on x86-64.
    90, 92, 94, 132, 235, 261, 253};
static_assert(std::size(kRefused) == 75);

struct OpenCall {
  uint32_t nr, flags_offset;
};
constexpr OpenCall kOpenCalls[] = {{257, kOffArg2}, {2, kOffArg1}};
// Calls allowed only on the calling process itself (first argument 0).
constexpr uint32_t kOwnProcessCalls[] = {302, 203, 144, 142, 314};
// Signal calls allowed only towards the process's own id.
constexpr uint32_t kSignalCalls[] = {62, 234, 129, 297};

constexpr uint32_t kTruncate = 76, kOpenat2 = 437, kClone3 = 435, kClone = 56, kFcntl = 72,
                   kIoctl = 16, kSocketpair = 53, kSocket = 41, kPidfdSendSignal = 424, kTkill = 200;
constexpr uint32_t kFirstUnknown = 468;
constexpr uint32_t kX32Bit = 0x40000000;

class Program {
 public:
  void Load(uint32_t offset) { Add(BPF_LD | BPF_W | BPF_ABS, 0, 0, offset); }
  void And(uint32_t k) { Add(BPF_ALU | BPF_AND | BPF_K, 0, 0, k); }
  void Jeq(uint32_t k, uint8_t jt, uint8_t jf) { Add(BPF_JMP | BPF_JEQ | BPF_K, jt, jf, k); }
  void Jge(uint32_t k, uint8_t jt, uint8_t jf) { Add(BPF_JMP | BPF_JGE | BPF_K, jt, jf, k); }
  void Jset(uint32_t k, uint8_t jt, uint8_t jf) { Add(BPF_JMP | BPF_JSET | BPF_K, jt, jf, k); }
  void Ret(uint32_t k) { Add(BPF_RET | BPF_K, 0, 0, k); }
  // "If N equals nr, answer ret": two instructions.
  void Answer(uint32_t nr, uint32_t ret) {
    Jeq(nr, 0, 1);
    Ret(ret);
  }
  // "If N equals nr, allow when the argument at offset equals want, else EPERM": five.
  void ArgEquals(uint32_t nr, uint32_t offset, uint32_t want) {
    Jeq(nr, 0, 4);
    Load(offset);
    Jeq(want, 0, 1);
    Ret(kRetAllow);
    Ret(kRetErrnoEPERM);
  }
  // "If N equals nr, refuse when the argument at offset is a or b, else allow": six.
  void RefuseArg(uint32_t nr, uint32_t offset, uint32_t a, uint32_t b) {
    Jeq(nr, 0, 5);
    Load(offset);
    Jeq(a, 2, 0);
    Jeq(b, 1, 0);
    Ret(kRetAllow);
    Ret(kRetErrnoEPERM);
  }
  std::vector<sock_filter> Take() { return std::move(code_); }

 private:
  void Add(uint16_t code, uint8_t jt, uint8_t jf, uint32_t k) { code_.push_back(sock_filter{code, jt, jf, k}); }
  std::vector<sock_filter> code_;
};

}  // namespace

std::vector<sock_filter> BuildFilter(int landlock_version, pid_t pid, const Policy& policy) {
  Program p;
  p.Load(kOffArch);
  p.Jeq(kAuditArchX86_64, 1, 0);
  p.Ret(kRetKillProcess);

  p.Load(kOffNr);
  p.Jge(kX32Bit, 0, 1);
  p.Ret(kRetErrnoEPERM);
  p.Jge(kFirstUnknown, 0, 1);
  p.Ret(kRetErrnoENOSYS);

  for (uint32_t nr : kRefused) p.Answer(nr, kRetErrnoEPERM);

  // Before Landlock 3 truncation is not controlled by Landlock: refuse truncate, hide
  // openat2 (its flags cannot be inspected) and refuse opening read-only with O_TRUNC.
  if (landlock_version < 3) {
    p.Answer(kTruncate, kRetErrnoEPERM);
    p.Answer(kOpenat2, kRetErrnoENOSYS);
    for (const OpenCall& c : kOpenCalls) {
      p.Jeq(c.nr, 0, 6);
      p.Load(c.flags_offset);
      p.And(0x203);
      p.Jeq(0x200, 2, 0);
      p.Jeq(0x203, 1, 0);
      p.Ret(kRetAllow);
      p.Ret(kRetErrnoEPERM);
    }
  }

  for (uint32_t nr : kOwnProcessCalls) p.ArgEquals(nr, kOffArg0, 0);

  p.Answer(kClone3, kRetErrnoENOSYS);

  // clone: no new namespaces and no adoption by the grandparent.
  p.Jeq(kClone, 0, 4);
  p.Load(kOffArg0);
  p.Jset(0x7E028000, 0, 1);
  p.Ret(kRetErrnoEPERM);
  p.Ret(kRetAllow);

  // fcntl and ioctl: no handing signals of a descriptor to another process.
  p.RefuseArg(kFcntl, kOffArg1, 8, 15);         // F_SETOWN, F_SETOWN_EX
  p.RefuseArg(kIoctl, kOffArg1, 0x8901, 0x8902);  // FIOSETOWN, SIOCSPGRP

  // socketpair: stream pairs only.
  p.Jeq(kSocketpair, 0, 5);
  p.Load(kOffArg1);
  p.And(0xF);
  p.Jeq(1, 1, 0);
  p.Ret(kRetErrnoEPERM);
  p.Ret(kRetAllow);

  if (policy.own_proc) {
    if (policy.network) {
      p.Jeq(kSocket, 0, 9);
      p.Load(kOffArg0);
      p.Jeq(2, 6, 0);   // AF_INET
      p.Jeq(10, 5, 0);  // AF_INET6
    } else {
      p.Jeq(kSocket, 0, 7);
      p.Load(kOffArg0);
    }
    p.Jeq(1, 0, 3);  // AF_UNIX ...
    p.Load(kOffArg1);
    p.And(0xF);
    p.Jeq(5, 1, 0);  // ... of type SOCK_SEQPACKET
    p.Ret(kRetErrnoEPERM);
    p.Ret(kRetAllow);
  } else if (policy.network) {
    p.Jeq(kSocket, 0, 5);
    p.Load(kOffArg0);
    p.Jeq(2, 2, 0);
    p.Jeq(10, 1, 0);
    p.Ret(kRetErrnoEPERM);
    p.Ret(kRetAllow);
  } else {
    p.Answer(kSocket, kRetErrnoEPERM);
  }

  // Before Landlock 6 signals to other processes are not scoped by Landlock.
  if (landlock_version < 6 || policy.signal_filter) {
    p.Answer(kPidfdSendSignal, kRetErrnoEPERM);
    p.Answer(kTkill, kRetErrnoEPERM);
    for (uint32_t nr : kSignalCalls) p.ArgEquals(nr, kOffArg0, static_cast<uint32_t>(pid));
  }

  p.Ret(kRetAllow);
  return p.Take();
}

Status InstallFilter(int landlock_version, pid_t pid, const Policy& policy) {
  std::vector<sock_filter> code = BuildFilter(landlock_version, pid, policy);
  sock_fprog prog{static_cast<unsigned short>(code.size()), code.data()};
  if (prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog, 0, 0) != 0) {
    return Fail(Errorf("apply the seccomp filter: %w", Error::Errno(errno)));
  }
  return Ok();
}

}  // namespace quillmere::sandbox
