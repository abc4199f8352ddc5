/*
 * Sorts the errors of a log record into type names and short class words. ErrorTypes and
 * ErrorClass describe one error chain, while FirstError and DetailOf pick an error or its details
 * out of a record's attributes. No state is kept, and both finders return borrowed pointers, so
 * the attributes must stay alive while a result is in use.
 */
#include "platform/logging/errors.h"

#include <cerrno>

namespace quillmere::logging {

namespace {

constexpr int kMaxTypeNames = 8;

struct ErrnoClass {
  int number;
  const char* name;
};
// Checked in this order: the first errno of the chain that stands here names the class.
constexpr ErrnoClass kErrnoClasses[] = {
    {ENOSPC, "ENOSPC"}, {EIO, "EIO"},         {EACCES, "EACCES"},           {EPERM, "EPERM"},
    {EROFS, "EROFS"},   {ENOMEM, "ENOMEM"},   {EMFILE, "EMFILE"},           {ENOENT, "ENOENT"},
    {ECONNREFUSED, "ECONNREFUSED"},           {ECONNRESET, "ECONNRESET"},   {ETIMEDOUT, "ETIMEDOUT"},
    {EPIPE, "EPIPE"},   {EEXIST, "EEXIST"},   {ENOTDIR, "ENOTDIR"},         {EISDIR, "EISDIR"},
};

// Whether some error number along the chain satisfies pred.
template <class P>
bool AnyErrno(const Error& err, P pred) {
  return error_detail::Walk(err, [&](const Error& e) {
    const ErrorValue* v = e.Value();
    // An error without a value needs no test of its own, as dynamic_cast of a null pointer gives
    // null.
    auto* sys = dynamic_cast<const SysErrno*>(v);
    return sys != nullptr && pred(sys->Number());
  });
}

}  // namespace

std::string ErrorTypes(const Error& err) {
  std::string out;
  int names = 0;
  Error cur = err;
  while (!cur.IsNone() && names < kMaxTypeNames) {
    if (cur.GetKind() == Error::Kind::kTyped && cur.Value() != nullptr) {
      // Only typed errors count towards the limit. A plain wrap around A, whose causes are joined
      // as B and C, gives "A > C" when those three are typed.
      if (names++ > 0) out += " > ";
      out += cur.Value()->TypeName();
    }
    auto causes = cur.Causes();
    if (causes.empty()) break;
    cur = causes.back();
  }
  return out;
}

std::string ErrorClass(const Error& err) {
  if (err.IsNone()) return "";
  // The table answers first, so when ErrnoOf gives ENOENT the class is "ENOENT" and not
  // "not_exist". ENOTEMPTY and EAGAIN have no entry and fall through, to "exist" and "timeout" if
  // no earlier check matches.
  if (int n = ErrnoOf(err); n != 0) {
    for (const ErrnoClass& c : kErrnoClasses) {
      if (c.number == n) return c.name;
    }
  }
  if (Is(err, kDeadlineExceeded)) return "deadline_exceeded";
  if (Is(err, kCanceled)) return "canceled";
  if (AnyErrno(err, [](int n) { return n == ENOENT; })) return "not_exist";
  if (AnyErrno(err, [](int n) { return n == EACCES || n == EPERM; })) return "permission";
  if (AnyErrno(err, [](int n) { return n == EEXIST || n == ENOTEMPTY; })) return "exist";
  if (Is(err, kUnexpectedEOF)) return "unexpected_eof";
  // The first error along the chain that can tell whether it is a time-out decides.
  int timeout = -1;
  error_detail::Walk(err, [&](const Error& e) {
    const ErrorValue* v = e.Value();
    if (auto* t = dynamic_cast<const TimeoutError*>(v)) {
      timeout = t->Timeout() ? 1 : 0;
      return true;
    }
    // Any system error settles the question: EBADF gives 0, and a time-out further along the chain
    // is not looked for.
    if (auto* sys = dynamic_cast<const SysErrno*>(v)) {
      int n = sys->Number();
      timeout = (n == EAGAIN || n == EWOULDBLOCK || n == ETIMEDOUT) ? 1 : 0;
      return true;
    }
    return false;
  });
  if (timeout == 1) return "timeout";
  return "";
}

const Error* FirstError(const std::vector<Attr>& attrs) {
  for (const Attr& a : attrs) {
    // An attribute holding an empty error is passed over and the search goes on.
    if (const Error* e = a.value.AsError(); e != nullptr && !e->IsNone()) return e;
  }
  return nullptr;
}

const Detailed* DetailOf(const std::vector<Attr>& attrs) {
  for (const Attr& a : attrs) {
    const Error* e = a.value.AsError();
    if (e == nullptr) continue;
    const Detailed* found = nullptr;
    error_detail::Walk(*e, [&](const Error& x) {
      found = dynamic_cast<const Detailed*>(x.Value());
      return found != nullptr;
    });
    if (found) return found;
  }
  return nullptr;
}

}  // namespace quillmere::logging
