// Printf-style formatting with the verbs the system's messages are written in:
//   %s %v   the value's text (an Error's message, a Duration as "1m30s", a type's String())
//   %d      integers; %x %X hexadecimal (also of strings and bytes); %f %e %g floats; %t bools
//   %q      a double-quoted, escaped string (\" \\ \n \t, \xNN for bad bytes, \uNNNN for
//           non-printing characters)
//   %w      (Errorf only) an Error's message; the error becomes a wrapped cause
//   %%      a percent sign
// with the flags - + 0 space # and a width and precision ("%-17s", "%08.3f").
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/error.h"

namespace quillmere {

using Duration = std::chrono::nanoseconds;

std::string FormatDuration(Duration d);

namespace fmt_detail {

struct Arg {
  enum class Type { kInt, kUint, kDouble, kBool, kString, kError, kDuration } type;
  int64_t i = 0;
  uint64_t u = 0;
  double d = 0;
  bool b = false;
  std::string_view s;
  const Error* err = nullptr;
  std::string owned;  // backing text for values converted to strings
};

template <class T>
concept HasString = requires(const T& t) {
  { t.String() } -> std::convertible_to<std::string>;
};

template <class T>
Arg MakeArg(const T& v) {
  Arg a{};
  using D = std::decay_t<T>;
  if constexpr (std::is_same_v<D, bool>) {
    a.type = Arg::Type::kBool;
    a.b = v;
  } else if constexpr (std::is_same_v<D, Error>) {
    a.type = Arg::Type::kError;
    a.err = &v;
  } else if constexpr (std::is_same_v<D, Duration>) {
    a.type = Arg::Type::kDuration;
    a.i = v.count();
  } else if constexpr (std::is_same_v<D, char>) {
    a.type = Arg::Type::kString;
    a.owned = std::string(1, v);
  } else if constexpr (std::is_enum_v<D>) {
    a.type = Arg::Type::kInt;
    a.i = static_cast<int64_t>(v);
  } else if constexpr (std::is_integral_v<D> && std::is_signed_v<D>) {
    a.type = Arg::Type::kInt;
    a.i = v;
  } else if constexpr (std::is_integral_v<D>) {
    a.type = Arg::Type::kUint;
    a.u = v;
  } else if constexpr (std::is_floating_point_v<D>) {
    a.type = Arg::Type::kDouble;
    a.d = v;
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    a.type = Arg::Type::kString;
    a.s = std::string_view(v);
  } else if constexpr (std::is_same_v<D, std::span<const uint8_t>> ||
                       std::is_same_v<D, std::vector<uint8_t>>) {
    a.type = Arg::Type::kString;
    a.s = std::string_view(reinterpret_cast<const char*>(v.data()), v.size());
  } else if constexpr (HasString<D>) {
    a.type = Arg::Type::kString;
    a.owned = v.String();
  } else if constexpr (std::is_convertible_v<const T&, Duration>) {
    a.type = Arg::Type::kDuration;
    a.i = std::chrono::duration_cast<Duration>(v).count();
  } else {
    static_assert(sizeof(T) == 0, "type cannot be formatted");
  }
  return a;
}

// Formats with already converted arguments; collects the %w errors when wrapped is given.
std::string Format(std::string_view format, std::span<Arg> args, std::vector<Error>* wrapped);

}  // namespace fmt_detail

template <class... A>
std::string Sprintf(std::string_view format, const A&... args) {
  fmt_detail::Arg converted[sizeof...(A) + 1] = {fmt_detail::MakeArg(args)..., {}};
  return fmt_detail::Format(format, std::span(converted, sizeof...(A)), nullptr);
}

// An error with a formatted message; each %w argument becomes a wrapped cause.
template <class... A>
Error Errorf(std::string_view format, const A&... args) {
  fmt_detail::Arg converted[sizeof...(A) + 1] = {fmt_detail::MakeArg(args)..., {}};
  std::vector<Error> wrapped;
  std::string message = fmt_detail::Format(format, std::span(converted, sizeof...(A)), &wrapped);
  if (wrapped.empty()) return Error::New(std::move(message));
  return Error::Wrap(std::move(message), std::move(wrapped));
}

// The %q form of a text: double-quoted with Go-style escapes.
std::string Quote(std::string_view s);

}  // namespace quillmere
