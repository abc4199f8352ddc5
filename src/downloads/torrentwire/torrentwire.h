// The wire records of the module programs that fetch files for the server (the BitTorrent
// and YouTube Music modules): a transfer is added, polled and stopped, and its progress
// comes back as one Status, whose files lie in a folder of the module's own data folder.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"

namespace quillmere::downloads::torrentwire {

// torrent.add: the magnet to fetch.
struct AddRequest {
  std::string magnet;
  nlohmann::ordered_json ToJSON() const;
};

// The stop and status calls: the module's reference, and for a stop whether the transfer's
// data goes too.
struct RefRequest {
  std::string ref;
  bool remove = false;  // "delete"
  nlohmann::ordered_json ToJSON() const;
};

struct File {
  std::string path;  // relative to the wire's folder, as the module announces it
  int64_t size = 0;
  friend bool operator==(const File&, const File&) = default;
};

struct Status {
  std::string ref;
  std::string name;
  bool has_info = false;  // the module knows the content (name, size, files)
  int64_t size = 0, done = 0, rate = 0;
  int peers = 0;
  bool complete = false;
  std::vector<File> files;
  friend bool operator==(const Status&, const Status&) = default;
};

// A reference holds at most 200 characters (the row's column).
inline constexpr size_t kMaxRef = 200;

// The answer of an add or status call: fields of the wrong type read as empty, the name
// cleaned as every module text; a reference over kMaxRef bytes or an answer that is not an
// object is refused ("torrentwire: ..."). Announced paths are kept as they came: the
// taking of a file checks them.
Result<Status> ParseStatus(const nlohmann::json& answer);
nlohmann::ordered_json ToJSON(const Status& s);

}  // namespace quillmere::downloads::torrentwire
