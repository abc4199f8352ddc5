#include "debrid/debrid.h"

namespace quillmere::debrid {

namespace {
constexpr const char* kType = "debrid.Error";
}  // namespace

// The errors carry no status of their own: the download manager says what each one means
// to a user; 502 is only what an answer would say of a back-end that failed.
quillmere::Error MakeError(std::string_view code, std::string message) {
  return NewCodedError(kType, std::string(code), 502, std::move(message));
}

std::string CodeOf(const quillmere::Error& err) {
  const DomainError* d = As<DomainError>(err);
  if (!d || d->TypeName() != kType) return "";
  return std::string(d->ErrorCode());
}

}  // namespace quillmere::debrid
