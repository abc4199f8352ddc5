/*
 * Turns the calling process into a confined one and then replaces it with the program. Main parses
 * the command line and passes the policy to Enter, which works in a fixed order: validate, enter
 * the data folder, resolve the program, set limits, forbid new privileges, apply Landlock, install
 * the system call filter, then execve. The policy is handed along by copy and EnterData rewrites
 * it, so later steps see the data folder as it was entered. The order matters because each
 * restriction also binds the steps that come after it.
 */
#include "modules/sandbox/entry.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "base/format.h"
#include "base/path.h"
#include "base/strings.h"
#include "modules/sandbox/landlock.h"
#include "modules/sandbox/seccomp.h"
#include "platform/mediaexec/mediaexec.h"

namespace quillmere::sandbox {

namespace {

const char kOverlap[] = "exec and data folders must not overlap: a module could write what it then runs";

Result<std::string> RealPath(const std::string& p) {
  char buf[PATH_MAX];
  if (::realpath(p.c_str(), buf) == nullptr) return Fail(Error::PathErrno("realpath", p, errno));
  return std::string(buf);
}

// Soft and hard limit are set to the same value, so an unprivileged program cannot raise it again.
Status SetLimit(int resource, rlim_t value) {
  rlimit r{value, value};
  if (::setrlimit(resource, &r) != 0) return Fail(Error::Errno(errno));
  return Ok();
}

// The launcher's LIBVA_DRIVERS_PATH, with each part that leads to the engine's own driver
// folder written in its resolved form, followed by what the driver check allows.
std::vector<std::string> DriverEnv(const std::string& program) {
  const char* raw = std::getenv("LIBVA_DRIVERS_PATH");
  if (raw == nullptr) return {};
  const std::string own = mediaexec::AllowedDriverFolders(program).front();
  std::vector<std::string> parts;
  for (std::string_view part : strings::Split(raw, ":")) {
    Result<std::string> resolved = RealPath(std::string(part));
    // A part that does not resolve, or resolves to some other folder, keeps its original spelling;
    // only links to the engine's own folder are rewritten.
    parts.push_back(resolved && *resolved == own ? *resolved : std::string(part));
  }
  return mediaexec::VADriversEnv(program, strings::Join(parts, ":"));
}

}  // namespace

Result<std::string> EnterData(Policy& policy) {
  // A descriptor of 0 or less means none was handed over, and Validate has then already required
  // an absolute data_dir and compared it with the exec folder.
  if (policy.data_fd <= 0) {
    if (::chdir(policy.data_dir.c_str()) != 0) {
      return Fail(Errorf("enter the data folder: %w", Error::PathErrno("chdir", policy.data_dir, errno)));
    }
    return policy.data_dir;
  }
  if (policy.data_fd <= 2) return Fail(Errorf("data folder descriptor %d is a standard stream", policy.data_fd));
  if (::fchdir(policy.data_fd) != 0) return Fail(Errorf("enter the data folder: %w", Error::Errno(errno)));
  // The current folder keeps its own reference, so the descriptor is no longer needed and the
  // program does not inherit it.
  if (::close(policy.data_fd) != 0) {
    return Fail(Errorf("close the data folder's descriptor: %w", Error::Errno(errno)));
  }
  struct stat data;
  if (::stat(".", &data) != 0) return Fail(Errorf("inspect the data folder: %w", Error::Errno(errno)));
  // The exec folder or any folder above it must not be the data folder: the data folder
  // would then hold the program.
  for (std::string level = path::Clean(policy.exec_dir);; level = path::Dir(level)) {
    struct stat st;
    // A descriptor carries no path to compare, so folders are matched by device and inode. For
    // /srv/m/bin the loop tests /srv/m/bin, /srv/m, /srv and /.
    if (::stat(level.c_str(), &st) == 0 && st.st_dev == data.st_dev && st.st_ino == data.st_ino) {
      return Fail(Error::New(kOverlap));
    }
    if (level == "/") break;
  }
  std::string data_path = "/proc/self/cwd";
  char buf[PATH_MAX];
  // Linux can report a current folder outside the visible root without a leading slash; such a
  // result is not a usable path, and /proc/self/cwd stands in for it. A usable path also allows
  // the opposite check, that the data folder does not lie inside the exec folder.
  if (::getcwd(buf, sizeof buf) != nullptr && buf[0] == '/') {
    if (Within(buf, policy.exec_dir)) return Fail(Error::New(kOverlap));
    data_path = buf;
  }
  // RestrictFiles later opens data_dir for its rule; "." makes it open the very folder entered
  // here, with no second lookup by name.
  policy.data_dir = ".";
  return data_path;
}

Status LimitResources(bool engine, uint64_t memory_mib, uint64_t file_mib) {
  struct Limit {
    const char* name;
    int resource;
    rlim_t value;
  };
  // RLIMIT_NPROC counts all processes and threads of the user, not just those this program starts.
  const Limit limits[] = {{"core dumps", RLIMIT_CORE, 0}, {"tasks", RLIMIT_NPROC, 2048}, {"open files", RLIMIT_NOFILE, 4096}};
  for (const Limit& l : limits) {
    if (Status st = SetLimit(l.resource, l.value); !st) return Fail(Errorf("limit %s: %w", l.name, st.error()));
  }
  if (memory_mib != 0) {
    // The limit is in bytes: 512 MiB becomes 536870912.
    if (Status st = SetLimit(RLIMIT_DATA, memory_mib * 1048576); !st) {
      return Fail(Errorf("limit memory: %w", st.error()));
    }
  }
  if (file_mib != 0) {
    if (Status st = SetLimit(RLIMIT_FSIZE, file_mib * 1048576); !st) {
      return Fail(Errorf("limit file size: %w", st.error()));
    }
  }
  {
    std::ofstream oom("/proc/self/oom_score_adj");
    oom << "1000";
    // The stream buffers its text, so a refused write only shows once it is flushed.
    oom.flush();
    if (!oom) {
      return Fail(Errorf("mark as first to go when memory runs out: %w",
                         Error::PathErrno("write", "/proc/self/oom_score_adj", errno ? errno : EIO)));
    }
  }
  if (engine) return Ok();
  // -1 is also a valid priority, so errno has to be cleared first to tell it from a failure.
  errno = 0;
  int nice = ::getpriority(PRIO_PROCESS, 0);
  if (nice == -1 && errno != 0) return Fail(Errorf("read the priority: %w", Error::Errno(errno)));
  // A process already at 10 or above keeps its value, since going back down to 10 would raise its
  // priority: 0 becomes 10, 15 stays 15.
  if (nice >= 10) return Ok();
  if (::setpriority(PRIO_PROCESS, 0, 10) != 0) return Fail(Errorf("lower the priority: %w", Error::Errno(errno)));
  return Ok();
}

Result<std::string> ResolveProgram(const std::string& exec_dir, const std::string& program) {
  // Both paths are resolved before they are compared, so a link inside the exec folder that leads
  // out of it is refused. Within Enter the current folder is already the data folder, and a
  // relative program name is looked up from there.
  Result<std::string> prog = RealPath(program);
  if (!prog) return Fail(Errorf("find the program: %w", prog.error()));
  Result<std::string> dir = RealPath(exec_dir);
  if (!dir) return Fail(Errorf("find the exec folder: %w", dir.error()));
  if (!Within(*prog, *dir)) return Fail(Errorf("program %s is outside %s", *prog, *dir));
  return *prog;
}

Error Enter(const std::vector<std::string>& program, Policy policy) {
  // This process is single-threaded here: every per-thread restriction below binds the
  // thread that then executes the program.
  if (Status st = policy.Validate(); !st) return st.error();
  Result<std::string> data_path = EnterData(policy);
  if (!data_path) return data_path.error();
  Result<std::string> program_path = ResolveProgram(policy.exec_dir, program.front());
  if (!program_path) return program_path.error();

  int version = 0;
  std::string no_landlock;
  if (Result<int> abi = LandlockABI(); abi) {
    version = *abi;
    // The cap can only lower the version: with a kernel at 6, a cap of 3 gives 3 and a cap of 9
    // leaves 6. Version 0 stands for no Landlock at all.
    if (policy.landlock_abi > 0 && policy.landlock_abi < version) version = policy.landlock_abi;
  } else {
    no_landlock = abi.error().Message();
  }

  // This has to come before RestrictFiles, after which /proc/self/oom_score_adj could no longer be
  // opened for writing unless own_proc grants it.
  if (Status st = LimitResources(policy.engine, policy.memory_mib, policy.file_mib); !st) return st.error();
  // Without privileges the kernel accepts neither a Landlock ruleset nor a seccomp filter until
  // this is set.
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
    return Errorf("set no_new_privs: %w", Error::Errno(errno));
  }
  if (version == 0) {
    if (!policy.engine) {
      std::fprintf(stderr, "sandbox warning: the module can reach the account's files: %s\n", no_landlock.c_str());
    }
  } else if (Status st = RestrictFiles(version, policy); !st) {
    return st.error();
  }
  // The filter is in force from here on, so it must let through close_range and execve, which
  // still follow. The process id given to it stays right because execve keeps it.
  if (Status st = InstallFilter(version, ::getpid(), policy); !st) return st.error();
  // Descriptors from 4 up are marked rather than closed: they vanish when execve succeeds, while 0
  // to 3 pass to the program.
  if (::syscall(SYS_close_range, 4U, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
    return Errorf("close inherited descriptors: %w", Error::Errno(errno));
  }

  // The environment is built from nothing, so the launcher's variables do not reach the program,
  // apart from the driver settings an engine gets.
  std::vector<std::string> env = {"HOME=" + *data_path, "TMPDIR=" + *data_path, Sprintf("QUILLMERE_MODULE_FD=%d", 3)};
  if (policy.engine) {
    for (auto& e : DriverEnv(*program_path)) env.push_back(std::move(e));
  }
  // These arrays point into the strings of program and env, so neither may change between here and
  // execve.
  std::vector<char*> argv, envp;
  for (const auto& a : program) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  ::execve(program_path->c_str(), argv.data(), envp.data());
  return Errorf("start the module: %w", Error::Errno(errno));
}

int Main(const std::vector<std::string>& args, std::ostream& err) {
  Result<ModuleExecArgs> parsed = ParseModuleExec(args, err);
  if (!parsed) return kExitUsage;
  if (parsed->program.empty()) {
    err << "module-exec: no program given\n";
    return kExitUsage;
  }
  // Success replaces this process, so whatever Enter returns is a failure to report.
  Error e = Enter(parsed->program, parsed->policy);
  err << Sprintf("sandbox: %v\n", e);
  return kExitNoSandbox;
}

}  // namespace quillmere::sandbox
