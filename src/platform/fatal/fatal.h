// The process's fatal-error writer: when the process dies of a fatal signal (SIGSEGV,
// SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGSYS, SIGTRAP) or of an uncaught exception, it writes
// a report to standard error and to one registered file, then lets the process die as it
// would have.
//
// The report: the reason on the first line, further lines on the fault, a blank line, then
// the failing thread's block: "thread <tid> [running]:" and two lines per frame, innermost
// first: the function with its parameters, then a tab, the source file, ":" and the line,
// and the program counter. A blank line ends the block.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace quillmere::fatal {

// The thread marker word that opens a block of the report.
inline constexpr std::string_view kThreadMarker = "thread";

// Installs the signal handlers (on an alternate stack of each thread that calls it, and of
// the calling thread) and the terminate handler. Call once, first thing in main; later
// calls do nothing.
void Install();
// Copies every later report into fd as well. The descriptor is duplicated (close-on-exec),
// so the caller closes its own right after; a previous registration is replaced.
Status SetCrashOutput(int fd);
// Stops copying reports into the registered file.
void ClearCrashOutput();

// Whether a function name belongs to the crash machinery, the C and C++ run-time support
// or the standard library: frames that are not the program's own code.
bool MachineryFrame(std::string_view function);

// Inside a catch block: the caught exception as text ("std::runtime_error: what", or its
// type alone), and the calling thread's stack at that point, one frame a line.
std::string DescribeCurrentException();
std::string StackText();

}  // namespace quillmere::fatal
