// The values that travel through a graph, one form per pin type; literals written in
// graph.json and how they become values; the conversions to and from plain JSON data; the
// empty value of each type; texts given per language; and secrets, which never print and
// never write out.
#pragma once

#include <cstdint>
#include <map>
#include <ostream>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "blueprint/types.h"

namespace quillmere::blueprint {

// The largest literal, in bytes as given (white space around it included).
inline constexpr size_t kMaxLiteral = 16384;
// The largest configuration text, in bytes.
inline constexpr size_t kMaxConfigText = 2000;

// A text per language: a two-letter code to the text.
struct I18n : std::map<std::string, std::string> {
  using std::map<std::string, std::string>::map;
  // The text to show for a locale (fr-FR, en_GB, de): its language, then "en", then "fr",
  // then the smallest language; empty when there is none.
  std::string Pick(std::string_view locale) const;
};
// An I18n as a JSON object, languages in byte order.
nlohmann::ordered_json I18nJSON(const I18n& t);

// An instant in UTC with nanoseconds, over every year from 1 to 9999 (and beyond). Zero is
// 0001-01-01T00:00:00Z.
struct Date {
  int64_t seconds = 0;  // since 0001-01-01T00:00:00Z
  int32_t nanos = 0;    // 0 to 999,999,999
  bool operator==(const Date&) const = default;

  static Date FromUnix(int64_t unix_seconds, int32_t nanos = 0);
  int64_t UnixSeconds() const;
  // RFC 3339 in UTC, the fraction of a second only as long as needed: 2026-11-08T11:00:00Z.
  std::string String() const;
};
// An RFC 3339 date and time with seconds, an optional fraction and Z or a numeric offset.
Result<Date> ParseDate(std::string_view text);

// A catalogue work's public id (itm_ and 26 Crockford base-32 capitals), never a plain text.
struct ItemID {
  std::string id;
  bool operator==(const ItemID&) const = default;
};

// A text that must not leave its safe places. Printing it in any way shows "••••"; it has
// no JSON form, and ToJSON of anything holding one fails.
class SecretValue {
 public:
  SecretValue() = default;
  explicit SecretValue(std::string text) : text_(std::move(text)) {}
  const std::string& Reveal() const { return text_; }
  std::string String() const { return "••••"; }
  bool operator==(const SecretValue&) const = default;

 private:
  std::string text_;
};
inline std::ostream& operator<<(std::ostream& os, const SecretValue& s) { return os << s.String(); }

struct Value;

// Named fields of any value (type record).
struct Rec : std::map<std::string, Value> {
  using std::map<std::string, Value>::map;
};
// An ordered sequence of values (list types).
struct List : std::vector<Value> {
  using std::vector<Value>::vector;
};
// Any JSON value kept as plain JSON data, numbers as 64-bit floats (type json).
struct JSONValue {
  nlohmann::json v;
  bool operator==(const JSONValue&) const = default;
};
// Blocks of a surface page, each an object of plain JSON data (type blocks).
struct BlockList : std::vector<nlohmann::json> {
  using std::vector<nlohmann::json>::vector;
};

// A value of any pin type; monostate is nothing (JSON null, or no value of type any).
// text is std::string or I18n; number double; date Date; item ItemID.
struct Value : std::variant<std::monostate, bool, double, std::string, I18n, Date, ItemID, Rec, List, JSONValue,
                            BlockList, SecretValue> {
  using variant::variant;
  bool IsNothing() const { return std::holds_alternative<std::monostate>(*this); }
};

// Reads the raw JSON text of a literal of a pin type. Errors are meant for the author
// ("a number is expected", "element 1: a number is expected", ...).
Result<Value> ParseLiteral(const Type& type, std::string_view raw);

// Reads texts per language: an object of 1 to 16 texts under two-letter lower-case codes.
Result<I18n> ParseI18n(std::string_view raw);

// The first JSON value of raw as plain data, every number a 64-bit float; "not JSON".
Result<nlohmann::json> DecodeJSON(std::string_view raw);

// Plain JSON data as a value: objects become Rec, arrays List, at any depth.
Value FromJSON(const nlohmann::json& data);

// A value as plain JSON data; fails on a secret anywhere inside ("a secret cannot be
// written out"), and nothing partial is returned.
Result<nlohmann::json> ToJSON(const Value& v);

// The empty value of a type (a new one on every call); nothing for any, T and unknown texts.
Value Zero(const Type& type);

// The text a configuration field first reads: a JSON string of at most 2000 bytes ("a text
// is expected", "2000 bytes at most").
Result<std::string> ConfigText(std::string_view raw);

}  // namespace quillmere::blueprint
