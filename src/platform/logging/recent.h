// The recent-problems collector: every warning and error of the logger, grouped by level,
// component, message and place in the code, for the administrator's error page and the
// error reports. Values are cut and secret-looking ones masked.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/time.h"
#include "platform/logging/logger.h"

namespace quillmere::logging {

inline constexpr int kDefaultRecentGroups = 200;
inline constexpr int kDefaultRecentSamples = 5;
inline constexpr int kMaxSampleAttrs = 40;
inline constexpr size_t kMaxValueBytes = 4096;

struct Sample {
  quillmere::Time time{};
  std::string correlation_id;
  std::string error;
  std::map<std::string, std::string> attrs;  // at most 40
};

struct Group {
  std::string id;  // 16 lowercase hexadecimal digits
  std::string level;
  std::string component;
  std::string message;
  std::string source;
  int64_t count = 0;
  quillmere::Time first_seen{};
  quillmere::Time last_seen{};
  std::vector<Sample> samples;  // newest first
  uint64_t seq = 0;             // the collector's counter at the latest occurrence
};

struct Snapshot {
  quillmere::Time since{};
  int64_t dropped = 0;
  std::vector<Group> groups;
};

// JSON as the administration endpoints and the error reports send it.
nlohmann::ordered_json ToJSON(const Sample& s);
nlohmann::ordered_json ToJSON(const Group& g);
nlohmann::ordered_json ToJSON(const Snapshot& s);

class Recent {
 public:
  // Values below 1 take the defaults (200 groups, 5 samples).
  explicit Recent(int max_groups = kDefaultRecentGroups, int max_samples = kDefaultRecentSamples,
                  std::function<quillmere::Time()> now = nullptr);

  // Records one occurrence (the log handler calls it for warnings and errors): the
  // handler's attributes (keys carry their group path), its open group prefix, the record
  // and the attributes the handler added to it.
  void Add(const std::vector<Attr>& handler_attrs, std::string_view prefix, const Record& r,
           const std::vector<Attr>& extras);
  // The function told of each new group (outside the lock, on the logging thread).
  void OnNew(std::function<void(const Group&)> f);
  std::optional<Group> Get(std::string_view id) const;
  // Groups at or above the level (a group whose level cannot be read is always kept), most
  // recently updated first.
  logging::Snapshot Snapshot(int lowest_level) const;
  // Forgets every group; dropped goes back to 0 and since to now.
  void Clear();

 private:
  std::function<quillmere::Time()> now_;
  mutable std::mutex mu_;
  std::map<std::string, Group> groups_;  // by grouping key
  size_t max_;
  size_t samples_;
  quillmere::Time started_;
  int64_t dropped_ = 0;
  std::function<void(const Group&)> on_new_;
  uint64_t seq_ = 0;
};

std::shared_ptr<Recent> NewRecent(int max_groups = kDefaultRecentGroups, int max_samples = kDefaultRecentSamples);

// Inner steps, shared with the tests.
namespace recent_detail {
bool SecretKey(std::string_view key);
std::string Cut(std::string_view key, std::string_view text);
std::string SourceText(const Value& v);
}  // namespace recent_detail

}  // namespace quillmere::logging
