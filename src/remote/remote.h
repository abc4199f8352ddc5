// Remote control of TVs. A TV app announces itself again and again with what it shows; a
// phone lists the TVs it can see and sends them commands, which reach that one TV as `remote`
// events of the bus (the live event stream carries them to its device). The account signed
// in on a TV drives it freely; another account needs the TV's consent once, kept in
// remote_grants until the TV's account withdraws it. Everything else (announced TVs, open
// consent requests, refusals, command counters) lives in memory and is lost with the process:
// TVs announce themselves again.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "base/time.h"
#include "events/bus.h"
#include "identity/identity.h"
#include "platform/id/id.h"
#include "platform/logging/logger.h"

namespace quillmere::remote {

inline constexpr size_t kMaxState = 16384;          // bytes of a TV's state
inline constexpr size_t kMaxTVs = 512;              // announced at once
inline constexpr Duration kStaleAfter = seconds(75);  // a TV silent longer is forgotten
inline constexpr int kCommandsPerSecond = 20;       // per sending account and Unix second
inline constexpr size_t kMaxCounters = 4096;        // accounts counted before the table is emptied
inline constexpr Duration kRequestLife = seconds(60);
inline constexpr Duration kRefusalLife = hours(1);
inline constexpr size_t kMaxRefusals = 4096;
inline constexpr size_t kMaxQueue = 500;  // item ids of a play_music command

// The service's refusals, answered by the HTTP edge with their code, status and message.
class Error final : public CodedError {
 public:
  Error(std::string code, int status, std::string msg)
      : code_(std::move(code)), status_(status), msg_(std::move(msg)) {}
  std::string Message() const override { return msg_; }
  std::string_view TypeName() const override { return "remote.Error"; }
  std::string_view ErrorCode() const override { return code_; }
  int HTTPStatus() const override { return status_; }

 private:
  std::string code_;
  int status_;
  std::string msg_;
};

// What a phone sends and the TV receives. Texts and lists are left out of the JSON when
// empty, numbers when absent (a present 0 is a value).
struct Command {
  std::string type;
  std::string item_id;
  std::string parent_id;
  std::string channel_id;
  std::vector<std::string> item_ids;
  std::optional<int64_t> index;
  std::optional<int64_t> position_ms;
  std::optional<int64_t> delta_ms;
  std::string track;
  std::optional<int64_t> level;
  std::string step;
  std::string key;

  // The check of the command's type and its arguments (validation_failed, 422); arguments
  // the type does not use are neither checked nor removed.
  Status Validate() const;
  // The command's keys, added to j at its top level.
  void AddTo(nlohmann::json& j) const;
};

// Who sent a command: public ids, names.
struct From {
  std::string account_id;
  std::string account_name;
  std::string device_id;
  std::string device_name;  // empty when the device has none
  nlohmann::json ToJSON() const;
};

// One TV as a given account sees it.
struct Target {
  id::ID device;
  std::string name;
  std::string account_name;  // of the account signed in on the TV
  bool same_account = false;
  bool allowed = false;
  bool can_launch = false;
  std::string state;  // the raw state JSON, only when allowed; left out when empty
  Time seen_at{};
  nlohmann::ordered_json ToJSON() const;
};

struct SendResult {
  std::string status;  // "sent" or "pending"
  std::string id;
  std::string request_id;  // left out when empty
  nlohmann::ordered_json ToJSON() const;
};

// One account allowed on a TV.
struct Grant {
  id::ID account;
  std::string account_name;
  Time created_at{};
  nlohmann::ordered_json ToJSON() const;
};

// What a TV declares: whether it can start playback by itself, and its state (JSON text,
// possibly empty).
struct Announce {
  bool can_launch = false;
  std::string state;
};

// Whether a caller may drive a TV; when it may, the TV's account and name.
struct Drive {
  id::ID account;
  std::string name;
  bool ok = false;
};

// Where grants are kept (remote/sqlstore); ids are bound as 16-byte blobs.
class Store {
 public:
  virtual ~Store() = default;
  // The device's name; empty, without error, when there is no such device.
  virtual Result<std::string> DeviceName(const Context& ctx, const id::ID& device) = 0;
  // The accounts that granted_by allowed on the device.
  virtual Result<std::vector<id::ID>> Granted(const Context& ctx, const id::ID& device, const id::ID& granted_by) = 0;
  // The same with the allowed accounts' names, oldest first.
  virtual Result<std::vector<remote::Grant>> Grants(const Context& ctx, const id::ID& device,
                                                    const id::ID& granted_by) = 0;
  // Stores one grant per device and account; a second one takes the new granted_by and time.
  virtual Status Grant(const Context& ctx, const id::ID& device, const id::ID& account, const id::ID& granted_by,
                       Time at) = 0;
  // Deletes the grant when granted_by gave it; whether a row was deleted.
  virtual Result<bool> Revoke(const Context& ctx, const id::ID& device, const id::ID& account,
                              const id::ID& granted_by) = 0;
};

struct Options {
  std::shared_ptr<events::Bus> bus;  // absent: nothing is published, everything else works
  logging::Logger logger;
  std::function<Time()> now;  // the system clock when empty
};

// One per process. Every operation acts for the principal's account and device; the TV's own
// operations (Announce, Leave, Answer, Grants, Revoke) always on the principal's device.
class Service {
 public:
  Service(std::shared_ptr<Store> store, Options o = {});

  // The caller's device declares itself a TV, or refreshes its declaration.
  Status Announce(const Context& ctx, const identity::Principal& p, const remote::Announce& a);
  // The caller's device stops being a TV (nothing when it was not one).
  void Leave(const identity::Principal& p);
  // The TVs the caller can see, its own device never: allowed ones first, then by name.
  std::vector<Target> Targets(const identity::Principal& p);
  // Whether the caller may drive that TV (the music player asks before moving a queue).
  Drive Drivable(const identity::Principal& p, const id::ID& device);
  // A phone's command to a TV: delivered at once, or waiting for the TV's consent.
  Result<SendResult> Send(const Context& ctx, const identity::Principal& p, const id::ID& device,
                          const Command& cmd);
  // The TV's answer to a consent request.
  Status Answer(const Context& ctx, const identity::Principal& p, std::string_view request_id, bool accepted);
  // The accounts the caller's account allowed on the caller's device, oldest first.
  Result<std::vector<remote::Grant>> Grants(const Context& ctx, const identity::Principal& p);
  // Withdraws one of them.
  Status Revoke(const Context& ctx, const identity::Principal& p, const id::ID& account);

 private:
  struct TV {
    id::ID device;
    std::string name;
    id::ID account;
    std::string account_name;
    bool can_launch = false;
    std::string state;
    Time seen_at{};
    std::unordered_set<id::ID> granted;
  };
  struct Pending {
    id::ID device;
    id::ID account;
    From from;
    Command cmd;
    Time expires{};
  };
  struct Rate {
    int64_t second = 0;
    int n = 0;
  };

  Target TargetLocked(const TV& tv, const id::ID& viewer) const;
  void PublishStateLocked(const TV& tv, bool gone);
  void PruneLocked(Time now);
  bool AllowRateLocked(const id::ID& account, Time now);
  void DeliverLocked(const id::ID& device, const std::string& id, Time at, const From& from, const Command& cmd);

  std::shared_ptr<Store> store_;
  std::shared_ptr<events::Bus> bus_;
  logging::Logger log_;  // tagged "remote"; the service itself writes nothing
  std::function<Time()> now_;

  std::mutex mu_;
  std::unordered_map<id::ID, TV> tvs_;
  std::unordered_map<std::string, Pending> requests_;
  std::unordered_map<id::ID, Rate> rates_;
  std::map<std::pair<id::ID, id::ID>, Time> refused_;  // (TV, requesting account) → until
};

std::shared_ptr<Service> New(std::shared_ptr<Store> store, Options o = {});

// A new message id: 10 random bytes in RFC 4648 base32 without padding (16 characters).
std::string NewToken();

}  // namespace quillmere::remote
