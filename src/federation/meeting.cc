// The meeting point as the service offers it: the switch, the state shown to the
// administrator, the loop, and the peer API served over punched connections.
#include "federation/peer.h"
#include "federation/puncher.h"
#include "federation/service.h"

namespace quillmere::federation {

void Service::ConfigureMeet(bool on, std::string address) { punch_->Configure(on, std::move(address)); }

MeetState Service::Meet() { return punch_->Meet(); }

void Service::RunMeet(const Context& ctx) { punch_->Run(ctx); }

void Service::DropPunched(const PublicKey& key) { punch_->DropKey(key); }

http::Handler Service::PunchHandler() {
  std::call_once(punch_handler_once_, [this] {
    // One bucket per remote UDP address and port.
    punch_handler_ = PerAddressLimit(PeerHandler(), [](const http::Request& r) { return "punch:" + r.remote_addr; });
  });
  return punch_handler_;
}

}  // namespace quillmere::federation
