/*
 * Matches command-line arguments against registered flags and writes the parsed values straight
 * into variables the caller owns. Registering a flag stores a pointer to its variable, which must
 * outlive parsing, and for single values the text of its current content as the default, so it is
 * initialised first. Parse then walks the arguments once, left to right, and keeps the remainder
 * for Args. A failure leaves the flags read before it already set.
 */
#include "base/flags.h"

#include <algorithm>
#include <limits>

#include "base/format.h"

namespace quillmere {

const Error kErrHelp = Error::Fixed("flag: help requested");

// Which of str, boolean and set is non-null decides how Parse and PrintDefaults treat a flag; here
// it is str.
void FlagSet::String(std::string name, std::string* into, std::string usage) {
  flags_.push_back(Flag{std::move(name), std::move(usage), into, nullptr, *into, "", nullptr});
}

void FlagSet::Bool(std::string name, bool* into, std::string usage) {
  flags_.push_back(Flag{std::move(name), std::move(usage), nullptr, into, *into ? "true" : "false", "", nullptr});
}

namespace {

// Builds the magnitude in 128 bits so that one range check serves int and uint64_t alike. "-0x1F"
// loses its sign and prefix, gives 1 * 16 + 15 = 31 and stores -31. On failure *into is unchanged.
template <class T>
Status ParseNumber(std::string_view text, T* into) {
  int base = 10;
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '-' || digits[0] == '+')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  // A bare "0x" is too short to count as a prefix and fails on the x; "010" stays decimal 10.
  if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
    base = 16;
    digits.remove_prefix(2);
  }
  if (digits.empty()) return Fail(Error::New("invalid syntax"));
  unsigned __int128 v = 0;
  for (char c : digits) {
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (base == 16 && c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (base == 16 && c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else return Fail(Error::New("invalid syntax"));
    v = v * static_cast<unsigned>(base) + static_cast<unsigned>(d);
    // Stopping here keeps a long run of digits from wrapping v; exactly 2^64 passes and is refused
    // by the limits below.
    if (v > (static_cast<unsigned __int128>(1) << 64)) return Fail(Error::New("value out of range"));
  }
  __int128 signed_v = negative ? -static_cast<__int128>(v) : static_cast<__int128>(v);
  if (signed_v < static_cast<__int128>(std::numeric_limits<T>::min()) ||
      signed_v > static_cast<__int128>(std::numeric_limits<T>::max())) {
    return Fail(Error::New("value out of range"));
  }
  *into = static_cast<T>(signed_v);
  return Ok();
}

}  // namespace

void FlagSet::Int(std::string name, int* into, std::string usage) {
  Flag f{std::move(name), std::move(usage), nullptr, nullptr, std::to_string(*into), "int", nullptr};
  f.set = [into](std::string_view v) { return ParseNumber(v, into); };
  flags_.push_back(std::move(f));
}

void FlagSet::Uint64(std::string name, uint64_t* into, std::string usage) {
  Flag f{std::move(name), std::move(usage), nullptr, nullptr, std::to_string(*into), "uint", nullptr};
  f.set = [into](std::string_view v) { return ParseNumber(v, into); };
  flags_.push_back(std::move(f));
}

// Keeps no default text; entries already in the vector stay in front of the parsed ones.
void FlagSet::StringList(std::string name, std::vector<std::string>* into, std::string usage) {
  Flag f{std::move(name), std::move(usage), nullptr, nullptr, "", "value", nullptr};
  f.set = [into](std::string_view v) {
    into->emplace_back(v);
    return Ok();
  };
  flags_.push_back(std::move(f));
}

void FlagSet::PrintDefaults() const {
  std::vector<const Flag*> sorted;
  for (const Flag& f : flags_) sorted.push_back(&f);
  std::sort(sorted.begin(), sorted.end(), [](const Flag* a, const Flag* b) { return a->name < b->name; });
  for (const Flag* f : sorted) {
    *out_ << "  -" << f->name;
    if (f->str) *out_ << " string";
    if (f->set) *out_ << " " << f->type;
    *out_ << "\n    \t" << f->usage;
    if (f->str && !f->def.empty()) *out_ << " (default " << Quote(f->def) << ")";
    if (f->set && !f->def.empty() && f->def != "0") *out_ << " (default " << f->def << ")";
    *out_ << "\n";
  }
}

Error FlagSet::Failf(Error e) {
  *out_ << e.Message() << "\n";
  *out_ << "Usage of " << name_ << ":\n";
  PrintDefaults();
  return e;
}

Status FlagSet::Parse(const std::vector<std::string>& args) {
  rest_.clear();
  size_t i = 0;
  for (; i < args.size(); ++i) {
    std::string_view a = args[i];
    // A lone "-" or an empty string is an ordinary argument and ends the flags.
    if (a.size() < 2 || a[0] != '-') break;
    size_t dashes = 1;
    if (a[1] == '-') {
      dashes = 2;
      if (a.size() == 2) {
        // Steps over "--" so that it does not appear in Args.
        ++i;
        break;
      }
    }
    std::string_view name = a.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return Fail(Failf(Errorf("bad flag syntax: %s", a)));
    }
    std::string_view value;
    bool has_value = false;
    // Splits at the first '=': "-o=a=b" gives o the value "a=b", and "-o=" an empty value.
    if (size_t eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      has_value = true;
    }
    auto it = std::find_if(flags_.begin(), flags_.end(), [&](const Flag& f) { return f.name == name; });
    if (it == flags_.end()) {
      // Tried after the registered flags, so a program may define its own h or help.
      if (name == "h" || name == "help") {
        *out_ << "Usage of " << name_ << ":\n";
        PrintDefaults();
        return Fail(kErrHelp);
      }
      return Fail(Failf(Errorf("flag provided but not defined: -%s", name)));
    }
    // A boolean never takes the next argument: "-v false" sets v to true, and "false" then ends
    // the flags.
    if (it->boolean) {
      if (!has_value) {
        *it->boolean = true;
      } else if (value == "1" || value == "t" || value == "T" || value == "true" || value == "TRUE" || value == "True") {
        *it->boolean = true;
      } else if (value == "0" || value == "f" || value == "F" || value == "false" || value == "FALSE" ||
                 value == "False") {
        *it->boolean = false;
      } else {
        return Fail(Failf(Errorf("invalid boolean value %q for -%s: parse error", value, name)));
      }
      continue;
    }
    // The next argument is taken even if it starts with a dash, so "-n -5" gives n the value -5.
    if (!has_value) {
      if (i + 1 >= args.size()) return Fail(Failf(Errorf("flag needs an argument: -%s", name)));
      value = args[++i];
    }
    if (it->set) {
      if (Status st = it->set(value); !st) {
        return Fail(Failf(Errorf("invalid value %q for flag -%s: %s", value, name, st.error().Message())));
      }
      continue;
    }
    *it->str = std::string(value);
  }
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return Ok();
}

}  // namespace quillmere
