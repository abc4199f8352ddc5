// Errors as values: a message with a chain of causes.
//
// An Error is cheap to copy (one shared pointer). A default-constructed Error is "no error";
// every other Error has a message. Errors wrap causes (Errorf with %w), join independent
// failures (Join), carry a typed value (a domain record, a system error number) that callers
// find through any number of wraps (As<T>), and fixed errors are compared by identity (Is).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <typeinfo>
#include <utility>
#include <vector>

namespace quillmere {

class Error;

// Base of every typed error value. A value may describe itself (message, type name) and
// may wrap causes of its own (Causes), like a file operation wrapping its system error.
class ErrorValue {
 public:
  virtual ~ErrorValue() = default;
  // The message of this error including whatever its causes add.
  virtual std::string Message() const = 0;
  // Type name qualified by its package, as logs show it ("identity.Error").
  virtual std::string_view TypeName() const = 0;
};

// A typed error whose kind tells the HTTP layer how to answer: the coded domain errors.
class CodedError : public ErrorValue {
 public:
  virtual std::string_view ErrorCode() const = 0;
  virtual int HTTPStatus() const = 0;
  // Seconds to wait before retrying; 0 when the error does not say.
  virtual int64_t RetryAfterSeconds() const { return 0; }
};

// The one concrete coded error that every new domain package uses, rather than declaring a
// class of its own: the package names itself in the type ("downloads.Error") and gives the
// machine code, the HTTP status, the message and, when it has one, the wait before retrying.
// Make one with NewCodedError; find it through wraps with As<DomainError>(err).
class DomainError final : public CodedError {
 public:
  DomainError(std::string type_name, std::string code, int status, std::string message,
              int64_t retry_after_s = 0)
      : type_name_(std::move(type_name)), code_(std::move(code)), message_(std::move(message)),
        status_(status), retry_after_s_(retry_after_s) {}
  std::string Message() const override { return message_; }
  std::string_view TypeName() const override { return type_name_; }
  std::string_view ErrorCode() const override { return code_; }
  int HTTPStatus() const override { return status_; }
  int64_t RetryAfterSeconds() const override { return retry_after_s_; }

 private:
  std::string type_name_;
  std::string code_;
  std::string message_;
  int status_;
  int64_t retry_after_s_;
};

// A system error number (errno), the innermost cause of most I/O failures.
class SysErrno final : public ErrorValue {
 public:
  explicit SysErrno(int number) : number_(number) {}
  int Number() const { return number_; }
  std::string Message() const override;
  std::string_view TypeName() const override { return "syscall.Errno"; }

 private:
  int number_;
};

// An error that can answer whether it is a time-out (network errors).
class TimeoutError {
 public:
  virtual ~TimeoutError() = default;
  virtual bool Timeout() const = 0;
};

class Error {
 public:
  enum class Kind : uint8_t {
    kNone,      // no error
    kPlain,     // a message alone (fixed errors are plain)
    kWrap,      // a message wrapping one cause
    kWrapMany,  // a message wrapping several causes
    kJoin,      // several independent errors
    kTyped,     // a typed value (domain record, errno, ...)
  };

  Error() = default;

  // A plain error with the given message.
  static Error New(std::string message);
  // A fixed error: one value per condition, compared by identity with Is. Make it once
  // (a namespace-scope constant) and return that same value every time.
  static Error Fixed(std::string message) { return New(std::move(message)); }
  // An error carrying a typed value; its message is the value's.
  static Error Typed(std::shared_ptr<const ErrorValue> value, std::vector<Error> causes = {});
  template <class T>
  static Error Make(T value, std::vector<Error> causes = {}) {
    return Typed(std::make_shared<const T>(std::move(value)), std::move(causes));
  }
  // A message wrapping causes (what Errorf builds for %w).
  static Error Wrap(std::string message, std::vector<Error> causes);
  // A system error number, with its usual message.
  static Error Errno(int number);
  // A system error number of a named operation on a path: "open /x: no such file or directory".
  static Error PathErrno(std::string_view op, std::string_view path, int number);

  bool IsNone() const { return node_ == nullptr; }
  explicit operator bool() const { return node_ != nullptr; }

  const std::string& Message() const;
  Kind GetKind() const;
  // The direct causes (one for a wrap, the members of a join, none for a plain error).
  std::span<const Error> Causes() const;
  const ErrorValue* Value() const;
  bool SameAs(const Error& other) const { return node_ == other.node_; }

 private:
  struct Node {
    std::string message;
    Kind kind;
    std::vector<Error> causes;
    std::shared_ptr<const ErrorValue> value;
  };
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  std::shared_ptr<const Node> node_;

  friend Error Join(std::vector<Error> errors);
};

// A coded domain error (see DomainError). Fixed ones are made once at namespace scope and
// compared with Is, like any fixed error.
Error NewCodedError(std::string type_name, std::string code, int status, std::string message,
                    int64_t retry_after_s = 0);
// The machine code of the first coded error along the chain, or "" when there is none.
std::string_view ErrorCodeOf(const Error& err);

// Joins independent errors; absent ones are skipped. No error at all gives none; one gives
// itself. The message is the members' messages, one a line.
Error Join(std::vector<Error> errors);
template <class... E>
Error JoinErrors(E... errors) {
  return Join(std::vector<Error>{std::move(errors)...});
}

// Whether the chain of err (itself, its causes, joined members, depth first) holds target.
bool Is(const Error& err, const Error& target);

// The first typed value of type T (or deriving from T) along the chain, or null.
template <class T>
const T* As(const Error& err);

// The first system error number along the chain, or 0.
int ErrnoOf(const Error& err);

namespace error_detail {
// Depth-first walk; the visitor returns true to stop.
template <class F>
bool Walk(const Error& err, F&& visit) {
  if (err.IsNone()) return false;
  if (visit(err)) return true;
  for (const Error& c : err.Causes()) {
    if (Walk(c, visit)) return true;
  }
  return false;
}
}  // namespace error_detail

template <class T>
const T* As(const Error& err) {
  const T* found = nullptr;
  error_detail::Walk(err, [&](const Error& e) {
    if (const ErrorValue* v = e.Value()) {
      if (auto* t = dynamic_cast<const T*>(v)) {
        found = t;
        return true;
      }
    }
    return false;
  });
  return found;
}

// The errors of an operation context.
extern const Error kCanceled;          // "context canceled"
extern const Error kDeadlineExceeded;  // "context deadline exceeded"
// A read stopped inside a record.
extern const Error kUnexpectedEOF;     // "unexpected EOF"
extern const Error kEOF;               // "EOF"

}  // namespace quillmere
