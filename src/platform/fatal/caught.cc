// What a caught crash looks like in a log line: the exception and the stack where it was
// caught, for the edges that survive a crash (HTTP handlers, job handlers).
#include <cxxabi.h>
#include <execinfo.h>

#include <cstdlib>
#include <exception>
#include <string>
#include <typeinfo>

#include "platform/fatal/fatal.h"

namespace quillmere::fatal {

std::string DescribeCurrentException() {
  std::exception_ptr e = std::current_exception();
  std::string type;
  if (std::type_info* t = abi::__cxa_current_exception_type()) {
    int status = 0;
    char* name = abi::__cxa_demangle(t->name(), nullptr, nullptr, &status);
    type = status == 0 && name ? name : t->name();
    std::free(name);
  }
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return type + ": " + ex.what();
  } catch (...) {
    return type.empty() ? "unknown exception" : type;
  }
}

std::string StackText() {
  void* frames[64];
  int n = backtrace(frames, 64);
  char** syms = backtrace_symbols(frames, n);
  std::string out;
  for (int i = 0; i < n; ++i) {
    out += syms ? syms[i] : "?";
    out += '\n';
  }
  std::free(syms);
  return out;
}

}  // namespace quillmere::fatal
