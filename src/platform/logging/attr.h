// Attributes of log records: a key and a typed value.
//
//   log.Info(ctx, "scanner: folder done", logging::String("path", p), logging::Int("files", n));
//   log.Error(ctx, "jobs: handler failed", logging::Err(err), logging::Duration("took", d));
#pragma once

#include <concepts>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/time.h"

namespace quillmere::logging {

struct Attr;

class Value {
 public:
  enum class Kind : uint8_t {
    kAny,  // an error, a JSON value (a record, a list), or nothing
    kBool,
    kDuration,
    kFloat64,
    kInt64,
    kString,
    kTime,
    kUint64,
    kGroup,
    kDeferred,  // yields the real value when read
  };

  // An empty value of the other kind (written as null).
  Value() = default;
  static Value OfString(std::string s);
  static Value OfInt64(int64_t v);
  static Value OfUint64(uint64_t v);
  static Value OfFloat64(double v);
  static Value OfBool(bool v);
  static Value OfDuration(quillmere::Duration v);
  static Value OfTime(quillmere::Time v);
  static Value OfGroup(std::vector<Attr> members);
  static Value OfError(Error err);
  static Value OfJSON(nlohmann::json v);
  static Value OfDeferred(std::function<Value()> f);

  Kind kind() const { return kind_; }
  const std::string& String() const { return s_; }
  int64_t Int64() const { return num_.i; }
  uint64_t Uint64() const { return num_.u; }
  double Float64() const { return num_.f; }
  bool Bool() const { return num_.b; }
  quillmere::Duration Duration() const { return quillmere::Duration(num_.i); }
  quillmere::Time Time() const { return quillmere::Time(quillmere::Duration(num_.i)); }
  // The members of a group (empty for other kinds).
  const std::vector<Attr>& Group() const;
  // The error of an error value, null for every other value.
  const Error* AsError() const;
  // The JSON of a JSON value, null for every other value.
  const nlohmann::json* AsJSON() const;
  // A deferred value resolved (through a few levels of deferral); other values unchanged.
  Value Resolve() const;
  // The ordinary text form: text as is, numbers in decimal, a duration as "1.5s", a time
  // in RFC 3339, an error its message, a JSON value its compact JSON, a group its members
  // as "[k=v k=v]"; an empty value "<nil>".
  std::string Text() const;

 private:
  Kind kind_ = Kind::kAny;
  union {
    int64_t i;
    uint64_t u;
    double f;
    bool b;
  } num_{};
  std::string s_;
  std::shared_ptr<const void> p_;
};

struct Attr {
  std::string key;
  Value value;
};

inline Attr String(std::string key, std::string_view v) { return {std::move(key), Value::OfString(std::string(v))}; }
inline Attr Int(std::string key, int64_t v) { return {std::move(key), Value::OfInt64(v)}; }
inline Attr Int64(std::string key, int64_t v) { return {std::move(key), Value::OfInt64(v)}; }
inline Attr Uint64(std::string key, uint64_t v) { return {std::move(key), Value::OfUint64(v)}; }
inline Attr Float(std::string key, double v) { return {std::move(key), Value::OfFloat64(v)}; }
inline Attr Bool(std::string key, bool v) { return {std::move(key), Value::OfBool(v)}; }
inline Attr Duration(std::string key, quillmere::Duration v) { return {std::move(key), Value::OfDuration(v)}; }
inline Attr Time(std::string key, quillmere::Time v) { return {std::move(key), Value::OfTime(v)}; }
inline Attr GroupAttr(std::string key, std::vector<Attr> members) {
  return {std::move(key), Value::OfGroup(std::move(members))};
}
template <class... A>
  requires(std::convertible_to<A, Attr> && ...)
Attr GroupAttr(std::string key, A&&... members) {
  std::vector<Attr> m;
  m.reserve(sizeof...(A));
  (m.emplace_back(std::forward<A>(members)), ...);
  return GroupAttr(std::move(key), std::move(m));
}
// The error of a record, under the key "error".
inline Attr Err(Error err) { return {"error", Value::OfError(std::move(err))}; }
// A value computed only when the record is written (or collected).
inline Attr Deferred(std::string key, std::function<Value()> f) {
  return {std::move(key), Value::OfDeferred(std::move(f))};
}

// Any value: errors, text, numbers, durations and times get their own kind; anything else
// that converts to JSON (a record with a to_json, a list, a map) is written as its JSON,
// and a value without a JSON form but with a String() member as that text.
template <class T>
Attr Any(std::string key, const T& v) {
  using D = std::decay_t<T>;
  if constexpr (std::is_same_v<D, Error>) {
    return {std::move(key), Value::OfError(v)};
  } else if constexpr (std::is_same_v<D, Value>) {
    return {std::move(key), v};
  } else if constexpr (std::is_same_v<D, bool>) {
    return Bool(std::move(key), v);
  } else if constexpr (std::is_integral_v<D> && std::is_signed_v<D>) {
    return Int64(std::move(key), v);
  } else if constexpr (std::is_integral_v<D>) {
    return Uint64(std::move(key), v);
  } else if constexpr (std::is_floating_point_v<D>) {
    return Float(std::move(key), v);
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    return String(std::move(key), std::string_view(v));
  } else if constexpr (std::is_same_v<D, quillmere::Time>) {
    return Time(std::move(key), v);
  } else if constexpr (std::is_convertible_v<const T&, quillmere::Duration>) {
    return Duration(std::move(key), v);
  } else if constexpr (!std::is_constructible_v<nlohmann::json, const T&> && fmt_detail::HasString<D>) {
    // A value without a JSON form that prints itself (a secret prints as bullets).
    return String(std::move(key), v.String());
  } else {
    return {std::move(key), Value::OfJSON(nlohmann::json(v))};
  }
}

// An error that can also describe itself as log attributes; a warning or error record that
// carries one gets them under "error_detail". Implement it on an ErrorValue.
class Detailed {
 public:
  virtual ~Detailed() = default;
  virtual std::vector<Attr> LogDetail() const = 0;
};

}  // namespace quillmere::logging
