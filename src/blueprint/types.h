// Pin types: the short texts that type every value of a graph ("text", "list<number>",
// the generic "T"), their reading as declared types, the rule of which value may flow into
// which pin, and the binding of the generic placeholder.
#pragma once

#include <ostream>
#include <string>
#include <string_view>

#include "base/result.h"

namespace quillmere::blueprint {

// A pin type: one of the nine base names (bool, number, text, date, record, json, item,
// blocks, secret), "list<" E ">", "any" or the placeholder "T". There is no white space in
// a type and letter case matters. "exec", the name of execution inputs, fits nothing.
class Type {
 public:
  Type() = default;
  Type(std::string s) : s_(std::move(s)) {}   // NOLINT: a type is its text
  Type(std::string_view s) : s_(s) {}         // NOLINT
  Type(const char* s) : s_(s) {}              // NOLINT

  const std::string& String() const { return s_; }
  bool empty() const { return s_.empty(); }
  bool operator==(const Type&) const = default;
  auto operator<=>(const Type&) const = default;

  // The element type of a list type; empty for any other type and for "list<>".
  Type Elem() const;
  bool IsList() const { return !Elem().empty(); }
  // Whether the type holds the placeholder T (T itself, or T innermost in lists).
  bool Generic() const;
  // The type with T replaced by chosen.
  Type Bind(const Type& chosen) const;

 private:
  std::string s_;
};

inline std::ostream& operator<<(std::ostream& os, const Type& t) { return os << t.String(); }

inline const Type kText{"text"};
inline const Type kNumber{"number"};
inline const Type kBool{"bool"};
inline const Type kDate{"date"};
inline const Type kRecord{"record"};
inline const Type kJSON{"json"};
inline const Type kItem{"item"};
inline const Type kBlocks{"blocks"};
inline const Type kSecret{"secret"};
inline const Type kAny{"any"};
inline const Type kT{"T"};
inline const Type kExec{"exec"};

// "list<" elem ">".
Type ListOf(const Type& elem);

// Reads a declared type (callers pass depth 0): a base name or a list of one, three lists
// deep at most, never a list of secrets. Errors: "type %q: lists nested too deep", "type
// %q: no list of secrets", "unknown type %q".
Result<Type> ParseType(std::string_view text, int depth = 0);

// Whether a value of type source may flow into a pin of type target.
bool Assignable(const Type& source, const Type& target);

// What T must stand for so that pattern matches actual; empty when nothing fits (T never
// stands for a secret).
Type Unify(const Type& pattern, const Type& actual);

}  // namespace quillmere::blueprint
