// The debrid contract over a module of role debrid: the methods debrid.connect, .unlock,
// .submit, .torrent and .hosters, each bounded in time, its answer held to fixed bounds and
// every module failure turned into one of the debrid codes.
#pragma once

#include <functional>

#include <nlohmann/json.hpp>

#include "debrid/debrid.h"

namespace quillmere::debrid::remote {

// A module program's JSON call (modules::external::CallerOf).
using Caller = std::function<Status(const Context& ctx, std::string_view method, const nlohmann::json& params,
                                    nlohmann::json& result)>;

inline constexpr Duration kLimit = seconds(60);

class Provider final : public debrid::Provider, public debrid::HosterLister {
 public:
  // limit: how long one call may take (tests shorten it).
  explicit Provider(Caller call, Duration limit = kLimit) : call_(std::move(call)), limit_(limit) {}
  Result<std::pair<std::string, Account>> Connect(const Context& ctx, std::string_view login,
                                                  std::string_view password) const override;
  Result<std::string> Unlock(const Context& ctx, std::string_view token, std::string_view link) const override;
  Result<std::pair<std::string, debrid::Torrent>> SubmitMagnet(const Context& ctx, std::string_view token,
                                                                std::string_view magnet) const override;
  Result<debrid::Torrent> Torrent(const Context& ctx, std::string_view token, std::string_view ref) const override;
  Result<std::vector<Hoster>> Hosters(const Context& ctx) const override;

 private:
  Result<nlohmann::json> Call(const Context& ctx, std::string_view method, const nlohmann::json& params) const;
  Caller call_;
  Duration limit_;
};

// A host name as the hoster lists compare it: trimmed, lower case, one trailing dot and a
// leading "www." dropped; empty when longer than 253 bytes, without a dot, or holding
// anything but a-z, 0-9, "-" and ".".
std::string CleanDomain(std::string_view text);

}  // namespace quillmere::debrid::remote
