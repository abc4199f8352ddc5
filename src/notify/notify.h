// The notification inbox: short records (a kind and a few text parameters, worded by each
// app) of what an account or every administrator should hear of without looking: a download
// that failed or finished, a background job that failed, a guardian alert, an available
// update. Each is told once (its dedupe key), kept 30 days, listed by the apps with a cursor
// and, when the server pushes, sent at once to the addressees' phones through the relay.
//
//   auto svc = std::make_shared<notify::Service>(notify::Options{.store = store, .bus = bus});
//   tasks.Go(ctx, "notifications", [svc](const Context& c) { svc->Run(c); });
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/result.h"
#include "base/time.h"
#include "events/bus.h"
#include "identity/identity.h"
#include "platform/id/id.h"
#include "platform/logging/logger.h"

namespace quillmere::notify {

inline constexpr std::string_view kPrefix = "ntf";

// Add without a kind or a key.
extern const Error kErrKindAndKey;  // "notify: a notification needs a kind and a key"
// A cursor that is not a notification's public id.
extern const Error kErrBadAfter;  // "notify: after is not a notification id"
// The refusals of Register, which the endpoint answers each its own way.
extern const Error kErrPushOff;     // "notify: push is off on this server"
extern const Error kErrNoDevice;    // "notify: this session is tied to no device"
extern const Error kErrBadTarget;   // "notify: a handle and a 32-byte key are needed"

// How long a notification is kept.
inline constexpr Duration kKeep = hours(24 * 30);

// One inbox entry. account absent: every administrator.
struct Notification {
  id::ID id;
  std::optional<id::ID> account;
  std::string kind;
  std::map<std::string, std::string> params;
  std::string key;
  Time at{};
};

// What the apps and the push payload receive: id, kind, params, at.
nlohmann::ordered_json ToView(const Notification& n);

// A guardian alert as the inbox sees it.
struct Alert {
  std::string id;  // the guardian event's public id
  std::string kind;
  std::string severity;
};

class Store {
 public:
  virtual ~Store() = default;
  // True when inserted, false when the dedupe key already existed.
  virtual Result<bool> Add(const Context& ctx, const Notification& n) = 0;
  // The account's notifications (and with admin those of no account) newer than after,
  // newest first, at most limit.
  virtual Result<std::vector<Notification>> List(const Context& ctx, const id::ID& account, bool admin,
                                                 const id::ID& after, int limit) = 0;
  // Removes those added strictly before; the number removed.
  virtual Result<int64_t> Purge(const Context& ctx, Time before) = 0;
};

// One phone that receives pushes.
struct Target {
  id::ID device;
  id::ID account;
  std::string handle;
  std::vector<uint8_t> key;  // 32 bytes: AES-256
};

class Targets {
 public:
  virtual ~Targets() = default;
  // The qualifying targets of the account, or of every administrator when absent.
  virtual Result<std::vector<Target>> For(const Context& ctx, const std::optional<id::ID>& account) = 0;
  virtual Status Put(const Context& ctx, const Target& t) = 0;
  virtual Status Remove(const Context& ctx, const id::ID& device) = 0;
};

class Pusher;

// Starts a function as a background task of its own (the role's Tasks in serve).
using Go = std::function<void(std::string name, std::function<void(const Context&)> fn)>;

struct Options {
  std::shared_ptr<Store> store;  // required
  std::shared_ptr<events::Bus> bus;  // absent: no events are followed
  // The guardian's current alerts.
  std::function<Result<std::vector<Alert>>(const Context&)> guardian;
  // The update state and, when a newer release is known, its version (else empty).
  std::function<std::pair<std::string, std::string>()> update;
  std::shared_ptr<Targets> targets;  // absent: push registration is off
  std::shared_ptr<Pusher> pusher;    // absent: nothing is pushed
  logging::Logger logger;
  std::function<Time()> now;  // default: the system clock
  // Where each push runs; absent: in the caller, before Add returns.
  Go go;
};

class Service {
 public:
  explicit Service(Options o);

  // Records one notification (id and time set here); a new one is pushed in a task of its
  // own with a 60-second limit. The same key again is no error and pushes nothing.
  Status Add(const Context& ctx, Notification n);
  // The caller's notifications newer than after (a "ntf" public id, or empty), newest
  // first; a limit outside 1 to 100 is 50.
  Result<std::vector<nlohmann::ordered_json>> List(const Context& ctx, const identity::Principal& p,
                                                   std::string_view after, int64_t limit);
  // Push on or off for the caller's device.
  Status Register(const Context& ctx, const identity::Principal& p, const std::string& handle,
                  const std::vector<uint8_t>& key);
  Status Unregister(const Context& ctx, const identity::Principal& p);
  // The loop: events, the update check every 10 minutes, the purge every day; returns when
  // ctx ends.
  void Run(const Context& ctx);

 private:
  friend class ServicePeer;
  Time Clock() const;
  void Keep(const Context& ctx, Notification n);
  // Follows one subscription until it ends or ctx ends.
  void Follow(const Context& ctx, events::Subscription* sub);
  void Handle(const Context& ctx, const events::Event& ev);
  void CheckGuardian(const Context& ctx);
  void CheckUpdate(const Context& ctx);
  void Purge(const Context& ctx);

  Options o_;
  logging::Logger log_;
  // Loop periods (tests shorten them).
  Duration update_every_ = minutes(10);
  Duration purge_every_ = hours(24);
};

}  // namespace quillmere::notify
