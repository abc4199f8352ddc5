#include "base/flags.h"

#include <algorithm>

#include "base/format.h"

namespace quillmere {

const Error kErrHelp = Error::Fixed("flag: help requested");

void FlagSet::String(std::string name, std::string* into, std::string usage) {
  flags_.push_back(Flag{std::move(name), std::move(usage), into, nullptr, *into});
}

void FlagSet::Bool(std::string name, bool* into, std::string usage) {
  flags_.push_back(Flag{std::move(name), std::move(usage), nullptr, into, *into ? "true" : "false"});
}

void FlagSet::PrintDefaults() const {
  std::vector<const Flag*> sorted;
  for (const Flag& f : flags_) sorted.push_back(&f);
  std::sort(sorted.begin(), sorted.end(), [](const Flag* a, const Flag* b) { return a->name < b->name; });
  for (const Flag* f : sorted) {
    *out_ << "  -" << f->name;
    if (f->str) *out_ << " string";
    *out_ << "\n    \t" << f->usage;
    if (f->str && !f->def.empty()) *out_ << " (default " << Quote(f->def) << ")";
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
    if (a.size() < 2 || a[0] != '-') break;
    size_t dashes = 1;
    if (a[1] == '-') {
      dashes = 2;
      if (a.size() == 2) {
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
    if (size_t eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      has_value = true;
    }
    auto it = std::find_if(flags_.begin(), flags_.end(), [&](const Flag& f) { return f.name == name; });
    if (it == flags_.end()) {
      if (name == "h" || name == "help") {
        *out_ << "Usage of " << name_ << ":\n";
        PrintDefaults();
        return Fail(kErrHelp);
      }
      return Fail(Failf(Errorf("flag provided but not defined: -%s", name)));
    }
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
    if (!has_value) {
      if (i + 1 >= args.size()) return Fail(Failf(Errorf("flag needs an argument: -%s", name)));
      value = args[++i];
    }
    *it->str = std::string(value);
  }
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return Ok();
}

}  // namespace quillmere
