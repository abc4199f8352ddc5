// The administrator's system report: the running build and since when, the machine, the
// media engine, the database, whether conversions can run, and the room the server's own
// folders take on their disks. Everything it asks of other services comes through the
// function values of Options.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/result.h"
#include "base/time.h"

namespace quillmere::system {

struct Options {
  std::string data_dir;
  std::string cache_dir;
  std::string transcode_dir;
  std::string ffmpeg_path;  // empty when none was found
  // Each may be absent.
  std::function<Result<std::string>(const Context&)> engine_version;
  // The SQLite library's version; its text counts even when it fails.
  std::function<std::pair<std::string, Error>(const Context&)> db_version;
  std::function<bool()> can_encode;
  std::function<std::string()> hardware_encoder;
  Time started{};  // zero: now
};

struct Engine {
  std::string name;
  std::string version;  // left out when empty
  std::string state;    // "missing", "broken", "ok"
  std::string path;     // left out when empty
};

struct Database {
  std::string name = "SQLite";
  std::string version;  // left out when empty
  std::string state = "ok";
};

struct Encoding {
  std::string software;  // "available", "unavailable", "no_engine"
  std::string hardware;  // left out when empty
};

struct Storage {
  std::string id;
  std::string label;
  std::string path;
  int64_t used_bytes = 0;
  std::optional<int64_t> free_bytes;
  std::optional<int64_t> total_bytes;
  std::optional<int64_t> quota_bytes;  // written as null when absent
  std::string note;
};

struct Report {
  std::string version;
  std::string build;
  int64_t uptime_ms = 0;
  std::string os;
  std::string arch;
  int cpus = 0;
  std::string toolchain;
  Engine engine;
  Database database;
  Encoding encoding;
  std::vector<Storage> storage;
};

nlohmann::ordered_json ToJSON(const Report& r);

// The build text: the commit's first seven characters, " · " and the date when there is
// one, trimmed.
std::string BuildText(const std::string& commit, const std::string& date);

// Bytes of the regular files below dir, not entering the skip folders (compared as cleaned
// texts); symbolic links are not followed; unreadable entries are passed over.
int64_t Size(const std::string& dir, const std::vector<std::string>& skip);
// The nearest path that exists on the way up from p.
std::string Existing(std::string p);

class Service {
 public:
  explicit Service(Options o);
  // Never fails: what cannot be learned shows as a state or an absent value.
  Report MakeReport(const Context& ctx);

 private:
  Engine EngineInfo(const Context& ctx);
  std::vector<Storage> Measure();

  Options o_;
  std::once_flag engine_once_;
  Engine engine_;
  std::mutex mu_;
  Time sized_at_{};
  std::vector<Storage> sizes_;
};

}  // namespace quillmere::system
