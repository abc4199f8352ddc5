/*
 * Builds and searches error chains. Each non-empty Error points to an immutable shared node
 * holding its message, kind, causes and perhaps a typed value, so copies share it and need no
 * locking to read. The lookups walk that graph depth first, matching either node identity or the
 * type of the value.
 */
#include "base/error.h"

#include <cerrno>
#include <cstring>

#include "base/format.h"

namespace quillmere {

namespace {
// Message() returns a reference, so an absent error needs a string that outlives the call.
const std::string kEmpty;
}

std::string SysErrno::Message() const {
  char buf[256];
  // GNU strerror_r returns the text (maybe not in buf).
  std::string text = strerror_r(number_, buf, sizeof buf);
  // Lowers a leading capital so the text reads well after a prefix, but leaves acronyms: "No such
  // file" becomes "no such file", while "RPC struct is bad" stays.
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' &&
      !(text.size() > 1 && text[1] >= 'A' && text[1] <= 'Z')) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

Error Error::New(std::string message) {
  return Error(std::make_shared<const Node>(Node{std::move(message), Kind::kPlain, {}, nullptr}));
}

Error Error::Typed(std::shared_ptr<const ErrorValue> value, std::vector<Error> causes) {
  // Read before value is moved into the node; value must not be null.
  std::string message = value->Message();
  return Error(std::make_shared<const Node>(
      Node{std::move(message), Kind::kTyped, std::move(causes), std::move(value)}));
}

Error Error::Wrap(std::string message, std::vector<Error> causes) {
  std::erase_if(causes, [](const Error& e) { return e.IsNone(); });
  // Counted after absent causes are dropped: two causes of which one is absent give kWrap, and
  // none left gives kPlain.
  Kind kind = causes.empty() ? Kind::kPlain : causes.size() == 1 ? Kind::kWrap : Kind::kWrapMany;
  return Error(std::make_shared<const Node>(Node{std::move(message), kind, std::move(causes), nullptr}));
}

Error Error::Errno(int number) { return Make(SysErrno(number)); }

namespace {
// A file operation's failure: "op path: message", wrapping the system error.
class PathError final : public ErrorValue {
 public:
  PathError(std::string op, std::string path, Error cause)
      : op_(std::move(op)), path_(std::move(path)), cause_(std::move(cause)) {}
  std::string Message() const override { return op_ + " " + path_ + ": " + cause_.Message(); }
  std::string_view TypeName() const override { return "fs.PathError"; }

 private:
  std::string op_, path_;
  Error cause_;
};
}  // namespace

Error Error::PathErrno(std::string_view op, std::string_view path, int number) {
  Error cause = Errno(number);
  // The cause goes in twice: inside the value to form the message, and in the causes list so that
  // ErrnoOf can reach the number.
  return Make(PathError(std::string(op), std::string(path), cause), {cause});
}

const std::string& Error::Message() const { return node_ ? node_->message : kEmpty; }

Error::Kind Error::GetKind() const { return node_ ? node_->kind : Kind::kNone; }

std::span<const Error> Error::Causes() const {
  if (!node_) return {};
  return node_->causes;
}

const ErrorValue* Error::Value() const { return node_ ? node_->value.get() : nullptr; }

Error Join(std::vector<Error> errors) {
  std::erase_if(errors, [](const Error& e) { return e.IsNone(); });
  if (errors.empty()) return Error();
  std::string message;
  for (size_t i = 0; i < errors.size(); ++i) {
    // The separator precedes every member but the first, so there is no trailing newline.
    if (i) message += '\n';
    message += errors[i].Message();
  }
  return Error(std::make_shared<const Error::Node>(
      Error::Node{std::move(message), Error::Kind::kJoin, std::move(errors), nullptr}));
}

bool Is(const Error& err, const Error& target) {
  // Walk visits nothing for an absent error, so "no error" matching "no error" has to be answered
  // here.
  if (target.IsNone()) return err.IsNone();
  return error_detail::Walk(err, [&](const Error& e) { return e.SameAs(target); });
}

int ErrnoOf(const Error& err) {
  const SysErrno* e = As<SysErrno>(err);
  return e ? e->Number() : 0;
}

Error NewCodedError(std::string type_name, std::string code, int status, std::string message,
                    int64_t retry_after_s) {
  // Each call makes a new node, so two errors with equal codes are still different to Is.
  return Error::Make(DomainError(std::move(type_name), std::move(code), status, std::move(message),
                                 retry_after_s));
}

std::string_view ErrorCodeOf(const Error& err) {
  const CodedError* e = As<CodedError>(err);
  // The view points into the error's own value; keep a copy of the error while using it.
  return e ? e->ErrorCode() : std::string_view();
}

// Return these very objects: another error made with the same text has its own node and Is will
// not match it.
const Error kCanceled = Error::Fixed("context canceled");
const Error kDeadlineExceeded = Error::Fixed("context deadline exceeded");
const Error kUnexpectedEOF = Error::Fixed("unexpected EOF");
const Error kEOF = Error::Fixed("EOF");

}  // namespace quillmere
