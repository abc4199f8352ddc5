// Result<T>: a value or an Error, and TRY to pass errors up.
#pragma once

#include <expected>
#include <utility>

#include "base/error.h"

namespace quillmere {

template <class T>
using Result = std::expected<T, Error>;

// The result of an operation that returns no value.
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(Error err) { return std::unexpected<Error>(std::move(err)); }

inline Status Ok() { return {}; }

// The error of a Status, none when it succeeded.
template <class T>
Error ErrorOf(const std::expected<T, Error>& r) {
  return r.has_value() ? Error() : r.error();
}

}  // namespace quillmere

// TRY(expr): evaluates expr (a Result or Status); on failure returns its error from the
// enclosing function, otherwise yields the value (nothing for a Status).
#define TRY(expr)                                                      \
  ({                                                                   \
    auto&& qm_try_result_ = (expr);                                    \
    if (!qm_try_result_.has_value()) [[unlikely]]                      \
      return ::std::unexpected<::quillmere::Error>(                    \
          std::move(qm_try_result_).error());                          \
    ::quillmere::detail_try::Take(std::move(qm_try_result_));          \
  })

// TRY_WRAP(expr, "prefix: %w"): as TRY, but wraps the error with Errorf first.
#define TRY_WRAP(expr, fmt, ...)                                                        \
  ({                                                                                    \
    auto&& qm_try_result_ = (expr);                                                     \
    if (!qm_try_result_.has_value()) [[unlikely]]                                       \
      return ::std::unexpected<::quillmere::Error>(::quillmere::Errorf(                 \
          fmt __VA_OPT__(, ) __VA_ARGS__, std::move(qm_try_result_).error()));          \
    ::quillmere::detail_try::Take(std::move(qm_try_result_));                           \
  })

namespace quillmere::detail_try {
template <class T>
T Take(std::expected<T, Error>&& r) {
  return std::move(*r);
}
inline void Take(std::expected<void, Error>&&) {}
}  // namespace quillmere::detail_try
