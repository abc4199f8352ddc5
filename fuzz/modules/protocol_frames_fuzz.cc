// The module protocol's frames as a module sends them: any bytes read by a server peer over
// one end of a socket pair (length-prefixed JSON messages, attachments, calls, answers and
// notifications), its calls answered by a small handler; what the peer writes back is read
// and dropped.
#include <sys/socket.h>
#include <unistd.h>

#include "fuzz/fuzz.h"
#include "modules/protocol/protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quillmere;
  if (size > 4096) return 0;
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) fuzz::Broken("socketpair");
  int big = 16 << 20;
  (void)setsockopt(fds[1], SOL_SOCKET, SO_SNDBUFFORCE, &big, sizeof big);
  for (size_t done = 0; done < size;) {
    ssize_t n = ::write(fds[0], data + done, size - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  ::shutdown(fds[0], SHUT_WR);
  auto handler = [](const Context&, std::string_view method, const nlohmann::json& params) -> Result<protocol::Reply> {
    if (method == "fail") return Fail(protocol::Errorf("bad_request", "refused"));
    return protocol::Reply(nlohmann::json{{"method", std::string(method)}, {"params", params}});
  };
  std::shared_ptr<protocol::Peer> peer = protocol::NewPeer(fds[1], handler, protocol::PeerOptions{.read_limit = 65536});
  (void)peer->Run(Context());
  (void)peer->Close();
  char buf[65536];
  while (::read(fds[0], buf, sizeof buf) > 0) {
  }
  ::close(fds[0]);
  return 0;
}
