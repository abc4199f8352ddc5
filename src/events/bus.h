// The in-process event bus: services publish change notifications (topic, type, data,
// audience) and every current subscriber receives them. Publishing never waits and never
// fails: a subscriber whose queue is full is cut off. The latest events are kept so that a
// client that reconnects with the last sequence number it saw gets what it missed, or
// learns that it must reload.
//
//   bus->Publish("jobs", "updated", view, events::Audience{.admins = true});
//   auto [sub, replay, resync] = bus->Subscribe(last_seq);
//   while (std::optional<events::Event> ev = sub->Next(ctx)) { ... }
//   // nothing: the subscription ended (sub->Ended()) or ctx ended
#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/time.h"
#include "platform/id/id.h"

namespace quillmere::events {

inline constexpr size_t kRingSize = 1024;
inline constexpr size_t kSubscriberBuffer = 64;

// Who may see an event: a viewer may when any one field admits them, or, with
// account_and_device, only a viewer of that account on that device (what one device's own
// state needs when several accounts sign in on it).
struct Audience {
  bool everyone = false;
  bool admins = false;
  std::optional<id::ID> account;
  std::optional<id::ID> library;
  std::optional<id::ID> device;
  bool account_and_device = false;
};

struct Event {
  uint64_t seq = 0;  // 1 for the first event of the process
  std::string topic;  // "jobs", "music.queue"
  std::string type;   // "updated"
  // Shared by every subscriber and the ring; never changed after publishing.
  std::shared_ptr<const nlohmann::json> data;
  Audience audience;
  Time at{};  // when published, UTC
};

class Bus;

class Subscription {
 public:
  ~Subscription();
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;

  // The next event, waiting for it; nothing when the subscription has ended and its queue
  // is drained (Ended), when ctx ends, or when timeout passes.
  std::optional<Event> Next(const Context& ctx, std::optional<Duration> timeout = std::nullopt);
  // The next event if one is waiting.
  std::optional<Event> TryNext();
  // True once the subscription has ended (closed, or dropped for falling behind) and every
  // event still waiting has been taken.
  bool Ended() const;
  // Ends the subscription: removes it from the bus and closes its queue. Does nothing the
  // second time.
  void Close();

 private:
  friend class Bus;
  struct Core;
  explicit Subscription(std::shared_ptr<Core> core) : core_(std::move(core)) {}
  std::shared_ptr<Core> core_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Event> queue_;
  bool closed_ = false;
};

struct Subscribed {
  std::shared_ptr<Subscription> sub;
  std::vector<Event> replay;  // kept events after `after`, oldest first
  bool resync = false;        // some events after `after` are no longer kept
};

class Bus {
 public:
  // Sequence numbers follow base: the first event is base + 1 (1 for this constructor).
  Bus();
  explicit Bus(uint64_t base);
  Bus(const Bus&) = delete;
  Bus& operator=(const Bus&) = delete;

  void Publish(std::string topic, std::string type, nlohmann::json data, Audience audience);
  // Registers a subscription. after is the last sequence number the caller saw, 0 for none.
  Subscribed Subscribe(uint64_t after);
  size_t Subscribers() const;

 private:
  friend class Subscription;
  std::shared_ptr<Subscription::Core> core_;
};

// The server's bus. Its numbers start from this boot's start time in Unix microseconds (below
// 2^53, exact for apps that read ids as numbers), so a last id kept by a client from an
// earlier run lies below every number of this one and gets a resync, never unrelated events.
std::shared_ptr<Bus> NewBus();

}  // namespace quillmere::events
