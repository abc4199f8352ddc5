// The peer API: the one HTTP interface linked servers call, under /api/v1/federation/peer/.
// Every wrapped route runs a verified call of one link (body cap, signature, link and key,
// per-link rate, replay guard, link state, the owner's rights); error answers to a well
// signed request are signed too, so the caller can trust a refusal. In front of it stands
// a token bucket per caller address.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/http/http.h"
#include "base/time.h"
#include "federation/store.h"
#include "identity/identity.h"

namespace quillmere::federation {

inline constexpr std::string_view kPeerPrefix = "/api/v1/federation/peer/";
inline constexpr size_t kMaxPeerBody = 1 << 20;         // bytes of a request body
inline constexpr size_t kMaxErrorBody = 64 << 10;       // bytes of a buffered error answer
inline constexpr int kLinkRequestsPerSecond = 60;
inline constexpr double kAddressBurst = 400, kAddressRate = 200;  // tokens, tokens per second
inline constexpr size_t kMaxAddressKeys = 10'000;

// What a wrapped handler gets besides the writer and the request.
struct PeerCall {
  Link link;                    // as read during verification
  std::string nonce;            // the request's signature text: every answer is bound to it
  std::string body;             // the whole request body, at most 1 MiB
  identity::Principal owner;    // the link's owner acting for the peer (empty on the undo route)
};

// The error answer of the peer API: a federation record as it is, another coded error with
// its code, status and whole text, anything else "internal" 500. No detail, no correlation id.
void WritePeerError(http::ResponseWriter& w, const Error& err);

// The key under which an address is limited: an IPv4 (or IPv4-mapped) address itself, an
// IPv6 address by its /64, any other text as it is.
std::string LimitKey(std::string_view address);

// A token bucket per address key (400 tokens, 200 a second) in front of next; an empty
// address is not limited. A refusal is rate_limited with Retry-After 1, never signed. The
// clock is the system's unless one is given.
http::Handler PerAddressLimit(http::Handler next, std::function<std::string(const http::Request&)> address,
                              std::function<Time()> clock = nullptr);

}  // namespace quillmere::federation
