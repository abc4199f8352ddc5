// The push side of the inbox: each new notification is sealed for each phone of its
// addressees with the key the phone chose, and handed to the push relay in a request signed
// by the installation key. At most one push per device and kind every 10 minutes; the rest
// waits in the inbox.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "notify/installkey.h"
#include "notify/notify.h"
#include "platform/outbound/outbound.h"

namespace quillmere::notify {

// The relay no longer knows the handle (403 or 410).
extern const Error kErrHandleGone;  // "push: handle gone"

// The domain text the relay signature starts with.
inline constexpr std::string_view kRelaySignatureDomain = "quillmere-relay-v1\n";
// The least time between two pushes of one kind to one device.
inline constexpr Duration kPushSpacing = minutes(10);

// AES-256-GCM of plain under key (32 bytes), a fresh 12-byte nonce, ad as associated data:
// standard base64 (padded) of nonce, ciphertext and the 16-byte tag.
Result<std::string> Seal(std::span<const uint8_t> key, std::string_view ad, std::string_view plain);

// The relay's client: only the relay's host and port, no redirect followed, 15 seconds a
// request; plain HTTP and private addresses only for a relay on this machine.
outbound::Client RelayClient(std::string_view relay);

class Pusher {
 public:
  struct Options {
    std::optional<outbound::Client> client;  // default: RelayClient(relay)
    std::function<Time()> now;               // default: the system clock
  };
  Pusher(std::string_view relay, const InstallKey& key, std::shared_ptr<Targets> targets, logging::Logger log,
         Options o = {});

  // Sends the notification to every qualifying device of its addressees; every failure is
  // logged.
  void Push(const Context& ctx, const Notification& n);
  // One relay request: Ok on 200 or 204, kErrHandleGone on 403 or 410, else "relay: %d %s".
  Status Send(const Context& ctx, const Target& t, const std::string& view);

 private:
  Time Clock() const;
  static std::string KeyOf(const Target& t, const std::string& kind);
  bool Due(const std::string& key);
  void Record(const std::string& key);

  std::string relay_;
  InstallKey install_;
  std::shared_ptr<Targets> targets_;
  logging::Logger log_;
  outbound::Client client_;
  std::function<Time()> now_;
  std::mutex mu_;
  std::map<std::string, Time> last_;  // guarded by mu_
};

std::shared_ptr<Pusher> NewPusher(std::string_view relay, const InstallKey& key, std::shared_ptr<Targets> targets,
                                  logging::Logger log);

}  // namespace quillmere::notify
