#include "platform/fatal/fatal.h"

#include <backtrace.h>
#include <cxxabi.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <string>
#include <typeinfo>

namespace quillmere::fatal {

namespace {

// The writing of a report is async-signal-safe up to the thread header (raw writes of
// fixed texts and numbers). Naming the frames reads the debug information through
// libbacktrace, which allocates with mmap and is safe too; only the demangling of names
// uses malloc. A crash inside malloc could then hang: an alarm ends the process after a
// while, with the reason and the fault already written.
constexpr unsigned kReportSeconds = 10;
constexpr int kMaxFrames = 100;
constexpr size_t kAltStackSize = 64 * 1024;

std::atomic<int> g_extra_fd{-1};
std::atomic<bool> g_reporting{false};
std::atomic<bool> g_reported{false};
backtrace_state* g_state = nullptr;

constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGSYS, SIGTRAP};

void WriteAll(int fd, const char* s, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, s, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return;
    }
    s += w;
    n -= static_cast<size_t>(w);
  }
}

void Out(const char* s, size_t n) {
  WriteAll(STDERR_FILENO, s, n);
  int fd = g_extra_fd.load();
  if (fd >= 0) WriteAll(fd, s, n);
}

void Out(const char* s) { Out(s, std::strlen(s)); }

// Decimal and hexadecimal numbers without the library.
void OutUnsigned(unsigned long long v, int base) {
  char buf[32];
  int i = sizeof buf;
  do {
    unsigned d = static_cast<unsigned>(v % static_cast<unsigned>(base));
    buf[--i] = static_cast<char>(d < 10 ? '0' + d : 'a' + d - 10);
    v /= static_cast<unsigned>(base);
  } while (v > 0 && i > 0);
  if (base == 16) {
    buf[--i] = 'x';
    buf[--i] = '0';
  }
  Out(buf + i, sizeof buf - static_cast<size_t>(i));
}

const char* SignalName(int sig) {
  switch (sig) {
    case SIGSEGV: return "SIGSEGV: segmentation violation";
    case SIGBUS: return "SIGBUS: bus error";
    case SIGFPE: return "SIGFPE: floating-point exception";
    case SIGILL: return "SIGILL: illegal instruction";
    case SIGABRT: return "SIGABRT: aborted";
    case SIGSYS: return "SIGSYS: bad system call";
    case SIGTRAP: return "SIGTRAP: trace trap";
  }
  return "signal";
}

void OutFunction(const char* name) {
  if (name == nullptr || *name == 0) {
    Out("?()");
    return;
  }
  int status = -1;
  char* demangled = nullptr;
  if (name[0] == '_' && name[1] == 'Z') demangled = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  if (status == 0 && demangled != nullptr) {
    Out(demangled);
    if (std::strchr(demangled, '(') == nullptr) Out("()");
  } else {
    Out(name);
    Out("()");
  }
  std::free(demangled);
}

// libbacktrace reports each inlined call as a frame of its own, with the short name that
// the line tables hold. The report keeps one frame per real function: its qualified name
// from the symbol table, and the line in it that was running (the call site of whatever
// was inlined there).
struct FrameState {
  int frames = 0;
  bool pending = false;
  uintptr_t pc = 0;
  const char* filename = nullptr;
  int lineno = 0;
  const char* function = nullptr;
};

void OnSymbol(void* data, uintptr_t, const char* symname, uintptr_t, uintptr_t) {
  *static_cast<const char**>(data) = symname;
}

void OnError(void*, const char*, int) {}

void Flush(FrameState& st) {
  if (!st.pending) return;
  st.pending = false;
  const char* name = nullptr;
  if (g_state != nullptr) backtrace_syminfo(g_state, st.pc, OnSymbol, OnError, &name);
  if (name == nullptr) name = st.function;
  OutFunction(name);
  Out("\n\t");
  Out(st.filename != nullptr ? st.filename : "?");
  Out(":");
  OutUnsigned(st.lineno > 0 ? static_cast<unsigned long long>(st.lineno) : 0, 10);
  Out(" pc=");
  OutUnsigned(st.pc, 16);
  Out("\n");
}

int OnFrame(void* data, uintptr_t pc, const char* filename, int lineno, const char* function) {
  auto* st = static_cast<FrameState*>(data);
  if (pc == 0 || pc == static_cast<uintptr_t>(-1)) return 0;
  if (st->pending && st->pc != pc) {
    Flush(*st);
    if (++st->frames >= kMaxFrames) return 1;
  }
  // The last report for one pc is the real function that holds the inlined ones.
  st->pending = true;
  st->pc = pc;
  st->filename = filename;
  st->lineno = lineno;
  st->function = function;
  return 0;
}

void OutThreadBlock() {
  Out(kThreadMarker.data(), kThreadMarker.size());
  Out(" ");
  OutUnsigned(static_cast<unsigned long long>(syscall(SYS_gettid)), 10);
  Out(" [running]:\n");
  if (g_state != nullptr) {
    FrameState st;
    backtrace_full(g_state, 0, OnFrame, OnError, &st);
    Flush(st);
  }
  Out("\n");
}

void OnSignal(int sig, siginfo_t* info, void* uctx) {
  if (g_reporting.exchange(true)) {
    // A report was written already (the terminate handler aborts after its own), or
    // another thread is writing one and will end the process.
    if (g_reported.load()) {
      signal(sig, SIG_DFL);
      raise(sig);
      return;
    }
    for (;;) pause();
  }
  signal(SIGALRM, SIG_DFL);
  alarm(kReportSeconds);
  Out("fatal signal ");
  Out(SignalName(sig));
  Out("\n");
  Out("signal ");
  OutUnsigned(static_cast<unsigned>(sig), 10);
  Out(" code=");
  OutUnsigned(static_cast<unsigned>(info->si_code), 10);
  Out(" addr=");
  OutUnsigned(reinterpret_cast<uintptr_t>(info->si_addr), 16);
#if defined(__x86_64__)
  if (uctx != nullptr) {
    Out(" pc=");
    OutUnsigned(static_cast<unsigned long long>(static_cast<ucontext_t*>(uctx)->uc_mcontext.gregs[REG_RIP]), 16);
  }
#else
  (void)uctx;
#endif
  Out("\n\n");
  OutThreadBlock();
  g_reported.store(true);
  signal(sig, SIG_DFL);
  raise(sig);
}

void OnTerminate() {
  if (g_reporting.exchange(true)) {
    if (!g_reported.load()) {
      for (;;) pause();
    }
    signal(SIGABRT, SIG_DFL);
    std::abort();
  }
  std::string reason;
  if (std::exception_ptr ep = std::current_exception()) {
    reason = "uncaught exception";
    try {
      std::rethrow_exception(ep);
    } catch (const std::exception& e) {
      std::type_info* t = abi::__cxa_current_exception_type();
      int status = -1;
      char* name = t ? abi::__cxa_demangle(t->name(), nullptr, nullptr, &status) : nullptr;
      reason += " ";
      reason += status == 0 && name ? name : "std::exception";
      std::free(name);
      reason += ": ";
      reason += e.what();
    } catch (...) {
      reason += " of an unknown type";
    }
  } else {
    reason = "terminate called without an active exception";
  }
  for (char& c : reason) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  reason += "\n\n";
  Out(reason.data(), reason.size());
  OutThreadBlock();
  g_reported.store(true);
  signal(SIGABRT, SIG_DFL);
  std::abort();
}

void InstallAltStack() {
  void* mem = mmap(nullptr, kAltStackSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mem == MAP_FAILED) return;
  stack_t ss{};
  ss.ss_sp = mem;
  ss.ss_size = kAltStackSize;
  if (sigaltstack(&ss, nullptr) != 0) munmap(mem, kAltStackSize);
}

}  // namespace

void Install() {
  static std::once_flag once;
  std::call_once(once, [] {
    g_state = backtrace_create_state(nullptr, 1, OnError, nullptr);
    InstallAltStack();
    struct sigaction sa {};
    sa.sa_sigaction = OnSignal;
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&sa.sa_mask);
    for (int sig : kSignals) sigaction(sig, &sa, nullptr);
    std::set_terminate(OnTerminate);
  });
}

Status SetCrashOutput(int fd) {
  int dup = fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (dup < 0) return Fail(Error::Errno(errno));
  int old = g_extra_fd.exchange(dup);
  if (old >= 0) close(old);
  return Ok();
}

void ClearCrashOutput() {
  int old = g_extra_fd.exchange(-1);
  if (old >= 0) close(old);
}

bool MachineryFrame(std::string_view f) {
  // Names beginning with "__" are the C and C++ run-time's own (reserved to them).
  static constexpr std::string_view kPrefixes[] = {
      "quillmere::fatal::", "std::",         "__",   "_Unwind_", "pthread_", "start_thread",
      "backtrace_",         "?",
  };
  // System call wrappers where a thread waits, for a signal sent from outside.
  static constexpr std::string_view kNames[] = {
      "raise", "abort", "gsignal", "killpg", "clone", "clone3", "syscall", "poll", "ppoll", "epoll_wait",
      "read", "write", "nanosleep", "clock_nanosleep", "sleep", "usleep", "accept", "accept4",
  };
  for (std::string_view p : kPrefixes) {
    if (f.starts_with(p)) return true;
  }
  for (std::string_view n : kNames) {
    if (f == n) return true;
  }
  return false;
}

}  // namespace quillmere::fatal
