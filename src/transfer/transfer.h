// The torrent-client contract over a module of role transfer (the user's own client): add a
// magnet, ask the state of a transfer. Answers are bounded and cleaned here.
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

namespace quillmere::transfer {

struct File {
  std::string path;  // relative to the client's download folder
  int64_t size = 0;
  friend bool operator==(const File&, const File&) = default;
};

struct Status {
  std::string ref;
  std::string name;
  int64_t size = 0;
  double ratio = 0;  // the share done, 0 to 1
  int peers = 0;
  int64_t rate = 0;
  bool missing = false;  // the client does not hold this transfer
  bool done = false;
  std::vector<File> files;
  friend bool operator==(const Status&, const Status&) = default;
};

// The failures of a client call (transfer.Error).
inline constexpr std::string_view kRefused = "client_refused";
inline constexpr std::string_view kUnavailable = "client_unavailable";
quillmere::Error MakeError(std::string_view code, std::string message);

using Caller = std::function<quillmere::Status(const Context& ctx, std::string_view method,
                                               const nlohmann::json& params, nlohmann::json& result)>;

class Provider {
 public:
  virtual ~Provider() = default;
  virtual Result<transfer::Status> Add(const Context& ctx, std::string_view magnet) const = 0;
  virtual Result<transfer::Status> Status(const Context& ctx, std::string_view ref) const = 0;
};

inline constexpr Duration kLimit = seconds(60);

class Remote final : public Provider {
 public:
  explicit Remote(Caller call, Duration limit = kLimit) : call_(std::move(call)), limit_(limit) {}
  Result<transfer::Status> Add(const Context& ctx, std::string_view magnet) const override;
  Result<transfer::Status> Status(const Context& ctx, std::string_view ref) const override;

 private:
  Result<transfer::Status> Call(const Context& ctx, std::string_view method, const nlohmann::json& params) const;
  Caller call_;
  Duration limit_;
};

}  // namespace quillmere::transfer
