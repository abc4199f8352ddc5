/*
 * A Value keeps a kind and its payload: strings in s_, numbers, booleans and times in num_, and
 * the rest behind the shared pointer p_. That pointer is cast back without a run-time check, so
 * kind_, and for kAny the box's tag, must match what the factory stored. A deferred value holds a
 * function that runs only when Resolve or Text is called.
 */
#include "platform/logging/attr.h"

#include <charconv>
#include <cmath>

namespace quillmere::logging {

namespace {

enum class AnyTag : uint8_t { kError, kJSON };

// Errors and JSON share the kind kAny; tag says which member counts, and the other stays empty.
struct AnyBox {
  AnyTag tag;
  Error err;
  nlohmann::json json;
};

const std::vector<Attr>& EmptyGroup() {
  // A static vector lets Group return a reference even when there is no group.
  static const std::vector<Attr> empty;
  return empty;
}

constexpr int kMaxDeferral = 8;

}  // namespace

Value Value::OfString(std::string s) {
  Value v;
  v.kind_ = Kind::kString;
  v.s_ = std::move(s);
  return v;
}

Value Value::OfInt64(int64_t x) {
  Value v;
  v.kind_ = Kind::kInt64;
  v.num_.i = x;
  return v;
}

Value Value::OfUint64(uint64_t x) {
  Value v;
  v.kind_ = Kind::kUint64;
  v.num_.u = x;
  return v;
}

Value Value::OfFloat64(double x) {
  Value v;
  v.kind_ = Kind::kFloat64;
  v.num_.f = x;
  return v;
}

Value Value::OfBool(bool x) {
  Value v;
  v.kind_ = Kind::kBool;
  v.num_.b = x;
  return v;
}

Value Value::OfDuration(quillmere::Duration x) {
  Value v;
  v.kind_ = Kind::kDuration;
  // Kept as a tick count in the same field as a plain integer, so only kind_ tells them apart.
  v.num_.i = x.count();
  return v;
}

Value Value::OfTime(quillmere::Time x) {
  Value v;
  v.kind_ = Kind::kTime;
  v.num_.i = x.time_since_epoch().count();
  return v;
}

Value Value::OfGroup(std::vector<Attr> members) {
  Value v;
  v.kind_ = Kind::kGroup;
  v.p_ = std::make_shared<const std::vector<Attr>>(std::move(members));
  return v;
}

Value Value::OfError(Error err) {
  Value v;
  // kind_ is left at its default, which has to be kAny for AsError and AsJSON to look into the
  // box.
  v.p_ = std::make_shared<const AnyBox>(AnyBox{AnyTag::kError, std::move(err), {}});
  return v;
}

Value Value::OfJSON(nlohmann::json j) {
  Value v;
  v.p_ = std::make_shared<const AnyBox>(AnyBox{AnyTag::kJSON, {}, std::move(j)});
  return v;
}

Value Value::OfDeferred(std::function<Value()> f) {
  Value v;
  v.kind_ = Kind::kDeferred;
  v.p_ = std::make_shared<const std::function<Value()>>(std::move(f));
  return v;
}

const std::vector<Attr>& Value::Group() const {
  if (kind_ != Kind::kGroup || !p_) return EmptyGroup();
  return *static_cast<const std::vector<Attr>*>(p_.get());
}

const Error* Value::AsError() const {
  if (kind_ != Kind::kAny || !p_) return nullptr;
  auto* box = static_cast<const AnyBox*>(p_.get());
  return box->tag == AnyTag::kError ? &box->err : nullptr;
}

const nlohmann::json* Value::AsJSON() const {
  if (kind_ != Kind::kAny || !p_) return nullptr;
  auto* box = static_cast<const AnyBox*>(p_.get());
  return box->tag == AnyTag::kJSON ? &box->json : nullptr;
}

Value Value::Resolve() const {
  if (kind_ != Kind::kDeferred) return *this;
  Value v = *this;
  // A deferred function may return another deferred value. Eight calls are allowed, so a chain
  // without end becomes an error text and does not hang the logger.
  for (int i = 0; i < kMaxDeferral && v.kind_ == Kind::kDeferred; ++i) {
    const auto* f = static_cast<const std::function<Value()>*>(v.p_.get());
    if (!f || !*f) return Value();
    // The call finishes before the assignment releases the old function, so f stays valid while it
    // runs.
    v = (*f)();
  }
  if (v.kind_ == Kind::kDeferred) return OfString("!ERROR: deferred value does not resolve");
  return v;
}

std::string Value::Text() const {
  switch (kind_) {
    case Kind::kString:
      return s_;
    case Kind::kInt64:
      return std::to_string(num_.i);
    case Kind::kUint64:
      return std::to_string(num_.u);
    case Kind::kFloat64: {
      if (std::isnan(num_.f)) return "NaN";
      if (std::isinf(num_.f)) return num_.f > 0 ? "+Inf" : "-Inf";
      char buf[64];
      // Without a precision, to_chars writes the shortest text that reads back as the same number:
      // 0.1 gives "0.1".
      auto r = std::to_chars(buf, buf + sizeof buf, num_.f);
      return std::string(buf, r.ptr);
    }
    case Kind::kBool:
      return num_.b ? "true" : "false";
    case Kind::kDuration:
      return FormatDuration(Duration());
    case Kind::kTime:
      return FormatRFC3339Local(Time());
    case Kind::kGroup: {
      std::string out = "[";
      bool first = true;
      for (const Attr& a : Group()) {
        // Members a=1 and b=x give "[a=1 b=x]". Nested groups recurse, and nothing is quoted or
        // escaped.
        if (!first) out += ' ';
        first = false;
        out += a.key + "=" + a.value.Text();
      }
      return out + "]";
    }
    case Kind::kDeferred:
      // Resolve never returns a deferred value, so this recursion ends.
      return Resolve().Text();
    case Kind::kAny:
      if (const Error* e = AsError()) return e->IsNone() ? "<nil>" : e->Message();
      if (const nlohmann::json* j = AsJSON()) {
        if (j->is_string()) return j->get<std::string>();
        // The replace handler substitutes invalid UTF-8; the default one would throw out of the
        // logging call.
        return j->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
      }
      return "<nil>";
  }
  return "";
}

}  // namespace quillmere::logging
