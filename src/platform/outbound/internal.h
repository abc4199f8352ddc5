// Pieces of the outbound client shared between its files and reached by its tests.
#pragma once

#include <sys/socket.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/netaddr.h"
#include "base/result.h"
#include "base/time.h"
#include "base/url.h"
#include "platform/outbound/outbound.h"

namespace quillmere::outbound::detail {

// What the guarded transport is built from.
struct TransportOptions {
  Duration header_timeout{0};
  bool decompress = true;
  int64_t max_header_bytes = 0;
  bool allow_private = false;
  bool local_network = false;
  // Replaces the address checks when set (Options::dial_check).
  std::function<Status(const net::Addr& addr, int port)> dial_check;
  // Options::unix_socket.
  std::string unix_socket;
  // Test hooks: names pinned to addresses ("host:port:address", as curl's resolve list
  // takes them), connections to a host and port made to another address and port instead
  // ("host:port:address:port", curl's connect-to list: the name, and so the certificate
  // checked, stay the host's) and a CA bundle in place of the system's trust store.
  std::vector<std::string> pinned;
  std::vector<std::string> connect_to;
  std::string ca_file;
};

// The connection check run on every address about to be connected to.
Status CheckConnection(bool allow_private, bool local_network, const net::Addr& addr, int port);
// The same from a socket address; one that is not an IP address and port is refused.
Status CheckSockaddr(bool allow_private, bool local_network, const sockaddr* sa, socklen_t len);
// The IP address and port of a socket address; none for another family.
std::optional<std::pair<net::Addr, int>> SockaddrOf(const sockaddr* sa, socklen_t len);
// Whether the address is one of the machine's own (every address is, when the interface
// list cannot be read).
bool IsOwnAddress(const net::Addr& addr);
bool IsOwnPort(int port);

std::shared_ptr<RoundTripper> NewGuardedTransport(TransportOptions o);

// Replaces the URL's query and path in the error's text; the result unwraps to err.
Error Scrub(const Error& err, const Url& u);
// The delay asked by a Retry-After value: whole seconds; 2 s when missing, unreadable or
// negative; nullopt when it is too large to be represented.
std::optional<Duration> RetryDelay(std::string_view value);

// New with test hooks for the guarded transport.
Client NewWithHooks(Options o, std::vector<std::string> pinned, std::string ca_file,
                    std::vector<std::string> connect_to = {});

}  // namespace quillmere::outbound::detail
