// Command-line flags in the single-dash form: "-name value" or "-name=value" ("--name" is
// read the same); parsing stops at the first argument that is not a flag, or after "--".
#pragma once

#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace quillmere {

// What Parse returns when -h or -help was given (the flag list has been written).
extern const Error kErrHelp;  // "flag: help requested"

class FlagSet {
 public:
  // Messages and the flag list go to out.
  FlagSet(std::string name, std::ostream& out) : name_(std::move(name)), out_(&out) {}

  void String(std::string name, std::string* into, std::string usage);
  void Bool(std::string name, bool* into, std::string usage);
  // Integers in decimal (or 0x hexadecimal), refused when out of range.
  void Int(std::string name, int* into, std::string usage);
  void Uint64(std::string name, uint64_t* into, std::string usage);
  // A repeatable flag: each occurrence appends one entry.
  void StringList(std::string name, std::vector<std::string>* into, std::string usage);

  // On an unknown flag or a missing value writes the message and the flag list and fails.
  Status Parse(const std::vector<std::string>& args);
  // The arguments after the flags.
  const std::vector<std::string>& Args() const { return rest_; }
  void PrintDefaults() const;

 private:
  struct Flag {
    std::string name, usage;
    std::string* str = nullptr;
    bool* boolean = nullptr;
    std::string def;
    // Other kinds: the type word of the flag list and the setter that reads the text.
    std::string type;
    std::function<Status(std::string_view)> set;
  };
  Error Failf(Error e);
  std::string name_;
  std::ostream* out_;
  std::vector<Flag> flags_;
  std::vector<std::string> rest_;
};

}  // namespace quillmere
