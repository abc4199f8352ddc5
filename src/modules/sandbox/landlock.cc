/*
 * Translates a policy into a Landlock ruleset and applies it to the calling thread. The caller
 * gets a version from LandlockABI, possibly lowers it, and passes it to RestrictFiles, which sizes
 * the ruleset with MakeRulesetAttr, adds one rule per granted path and then enforces the whole. A
 * right the ruleset handles is denied wherever no rule grants it, while an unhandled right stays
 * unrestricted. The kernel rejects a rule naming unhandled rights, which is why most grants are
 * masked with the handled set.
 */
#include "modules/sandbox/landlock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include "base/format.h"

namespace quillmere::sandbox {

namespace {

// System calls and constants spelled out here: the installed kernel headers predate the
// newer Landlock versions.
constexpr long kSysCreateRuleset = 444;
constexpr long kSysAddRule = 445;
constexpr long kSysRestrictSelf = 446;
constexpr uint32_t kCreateRulesetVersion = 1U << 0;
constexpr int kRulePathBeneath = 1;

// Packed to match the kernel's 12-byte layout, which has no padding after the descriptor.
struct PathBeneathAttr {
  uint64_t allowed_access;
  int32_t parent_fd;
} __attribute__((packed));

// The words lie in the order the kernel reads them, and the size passed along tells it how many
// count: 8, 16 or 24 bytes for one, two or three.
struct RulesetAttrWords {
  uint64_t handled_access_fs;
  uint64_t handled_access_net;
  uint64_t scoped;
};

// Closes its descriptor on every return path; copying is barred because two owners would close the
// same number twice.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

Result<int> LandlockABI() {
  // With this flag, a null attribute and size 0, the call creates nothing and returns the
  // supported version.
  long v = ::syscall(kSysCreateRuleset, nullptr, 0, kCreateRulesetVersion);
  if (v > 0) return static_cast<int>(v);
  if (v == 0 || (v < 0 && errno == 0)) {
    return Fail(Errorf("version %d of Landlock is too old: %d or later is needed (Linux 5.13)", v, 1));
  }
  switch (errno) {
    case EPERM:
      return Fail(Error::New(
          "calls to Landlock are refused here: a system call filter blocks them (systemd SystemCallFilter, "
          "container seccomp profile)"));
    case ENOSYS:
      return Fail(Error::New("this kernel was built without Landlock"));
    case EOPNOTSUPP:
      return Fail(Error::New("this kernel has not enabled Landlock: add landlock to its lsm= boot parameter"));
    default:
      return Fail(Errorf("query Landlock: %w", Error::Errno(errno)));
  }
}

std::pair<bool, std::string> Current() {
  Result<int> v = LandlockABI();
  if (v) return {true, ""};
  return {false, v.error().Message()};
}

// Each step adds the rights its version introduced: 2 adds Refer, 3 Truncate and 5 IoctlDev.
// Version 4 brought no file right, so it gives 0x7FFF like 3. A bit unknown to the kernel would
// make it refuse the ruleset.
uint64_t HandledRights(int version) {
  if (version >= 5) return 0xFFFF;
  if (version >= 3) return 0x7FFF;
  if (version == 2) return 0x3FFF;
  return 0x1FFF;
}

RulesetAttr MakeRulesetAttr(int version, const Policy& policy) {
  RulesetAttr a;
  a.handled_fs = HandledRights(version);
  a.size = 8;
  if (version >= 4) {
    // Handling no network right leaves TCP unrestricted, which is how an allowed network is
    // expressed.
    a.handled_net = policy.network ? 0 : 0x3;  // BIND_TCP | CONNECT_TCP
    a.size = 16;
  }
  if (version >= 6) {
    a.scoped = 0x3;  // abstract unix sockets and signals
    a.size = 24;
  }
  return a;
}

Status AddPathRule(int ruleset, const std::string& path, uint64_t rights) {
  // O_PATH is enough to name the file in a rule and does not need permission to read it.
  Fd fd(::open(path.c_str(), O_PATH | O_CLOEXEC));
  if (fd.get() < 0) return Fail(Errorf("open %s for its rule: %w", path, Error::Errno(errno)));
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return Fail(Errorf("inspect %s: %w", path, Error::Errno(errno)));
  // The kernel refuses folder rights on other files: ReadFile with ReadDir, 0xC, becomes 0x4 for a
  // plain file.
  if (!S_ISDIR(st.st_mode)) rights &= kFileRights;
  PathBeneathAttr attr{rights, fd.get()};
  if (::syscall(kSysAddRule, ruleset, kRulePathBeneath, &attr, 0) != 0) {
    return Fail(Errorf("add the rule for %s: %w", path, Error::Errno(errno)));
  }
  if (::stat(path.c_str(), &st) != 0) return Fail(Errorf("check %s: %w", path, Error::Errno(errno)));
  return Ok();
}

Status AddHandedFile(int ruleset) {
  struct stat st;
  // A closed descriptor 3, or one that is a socket or pipe, is no error; there is simply nothing
  // to grant.
  if (::fstat(3, &st) != 0 || !S_ISREG(st.st_mode)) return Ok();
  PathBeneathAttr attr{kAccessReadFile, 3};
  if (::syscall(kSysAddRule, ruleset, kRulePathBeneath, &attr, 0) != 0) {
    return Fail(Errorf("add the rule for the handed file: %w", Error::Errno(errno)));
  }
  return Ok();
}

Status RestrictFiles(int version, const Policy& policy) {
  const RulesetAttr a = MakeRulesetAttr(version, policy);
  RulesetAttrWords words{a.handled_fs, a.handled_net, a.scoped};
  Fd ruleset(static_cast<int>(::syscall(kSysCreateRuleset, &words, a.size, 0)));
  if (ruleset.get() < 0) return Fail(Errorf("create the Landlock ruleset: %w", Error::Errno(errno)));
  const uint64_t handled = a.handled_fs;

  TRY(AddPathRule(ruleset.get(), policy.exec_dir, kAccessExecute | kAccessReadFile | kAccessReadDir));
  // The data folder gets no execute right and the exec folder no write right, so nothing written
  // here can be run. At version 1 the mask cuts 0x61BE to 0x01BE, dropping Refer and Truncate.
  TRY(AddPathRule(ruleset.get(), policy.data_dir, handled & kDataRights));
  const uint64_t read = kAccessReadFile | kAccessReadDir | (policy.engine ? kAccessExecute : 0);
  for (const auto& p : policy.read_only) TRY(AddPathRule(ruleset.get(), p, handled & read));
  for (const auto& p : policy.devices) TRY(AddPathRule(ruleset.get(), p, handled & kDeviceRights));
  // Opening follows the link, so the rule covers this process's own folder, which remains the
  // program's after execve, and not those of its children.
  if (policy.own_proc) TRY(AddPathRule(ruleset.get(), "/proc/self", handled & kOwnProcRights));
  TRY(AddPathRule(ruleset.get(), "/dev/null", kAccessWriteFile | kAccessReadFile));
  TRY(AddPathRule(ruleset.get(), "/dev/urandom", kAccessWriteFile | kAccessReadFile));
  if (policy.engine) TRY(AddHandedFile(ruleset.get()));

  // From here on the thread and its later children are bound, and the restriction cannot be
  // lifted; closing the ruleset's descriptor does not undo it.
  if (::syscall(kSysRestrictSelf, ruleset.get(), 0) != 0) {
    return Fail(Errorf("apply Landlock: %w", Error::Errno(errno)));
  }
  return Ok();
}

}  // namespace quillmere::sandbox
