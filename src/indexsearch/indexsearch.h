// The torrent-index search contract over the module method search.query: at most 100 hits
// with valid, distinct magnets, and the names of the indexes that did not answer.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "base/time.h"

namespace quillmere::indexsearch {

struct Result {
  std::string title;
  int64_t size = 0;
  int seeders = 0;
  std::string magnet;
  std::string source;  // the index that gave the hit
  friend bool operator==(const Result&, const Result&) = default;
};

struct Answer {
  std::vector<indexsearch::Result> results;
  std::vector<std::string> failed;
  nlohmann::ordered_json ToJSON() const;
};

using Caller = std::function<quillmere::Status(const Context& ctx, std::string_view method,
                                               const nlohmann::json& params, nlohmann::json& result)>;

class Provider {
 public:
  virtual ~Provider() = default;
  virtual quillmere::Result<Answer> Query(const Context& ctx, std::string_view query) const = 0;
};

inline constexpr Duration kLimit = seconds(45);

class Remote final : public Provider {
 public:
  explicit Remote(Caller call, Duration limit = kLimit) : call_(std::move(call)), limit_(limit) {}
  quillmere::Result<Answer> Query(const Context& ctx, std::string_view query) const override;

 private:
  Caller call_;
  Duration limit_;
};

// At most 8192 bytes, beginning with "magnet:?" exactly, holding "xt=urn:btih:".
bool ValidMagnet(std::string_view text);

}  // namespace quillmere::indexsearch
