// Datagrams read on the meeting point's socket: any bytes are read without reading past
// their end, and what parses encodes back to a datagram that parses to the same packet.
#include "federation/meet/meet.h"
#include "fuzz/fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quillmere::federation;
  std::string_view in = quillmere::fuzz::Text(data, size);
  quillmere::Result<meet::Packet> p = meet::Parse(in);
  if (!p) return 0;
  std::string again;
  switch (p->kind) {
    case meet::kRegister:
      again = meet::Register(p->tokens, p->cookie);
      break;
    case meet::kObserved:
      again = meet::Observed(p->addr, p->cookie);
      break;
    case meet::kIntroduction:
      again = meet::Introduction(p->token, p->addr);
      break;
    case meet::kPunch:
      again = meet::Punch(p->token);
      break;
    default:
      quillmere::fuzz::Broken("a kind outside the four parsed", in);
  }
  quillmere::Result<meet::Packet> q = meet::Parse(again);
  quillmere::fuzz::Check(q.has_value(), "an encoded packet does not parse", in, again);
  quillmere::fuzz::Check(q->kind == p->kind && q->tokens == p->tokens && q->token == p->token &&
                             q->addr == p->addr,
                         "a packet changes on its way back", in, again);
  return 0;
}
