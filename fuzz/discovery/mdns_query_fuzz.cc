// The multicast DNS questions the announcer reads from its networks: any datagram is read
// without reading past its end, and the answer, when there is one, is the whole
// announcement, given only to a query (never to another responder's answer).
#include "discovery/discovery.h"
#include "fuzz/fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quillmere;
  std::string_view in = fuzz::Text(data, size);
  const discovery::Records r{.instance = "Chez Alice", .host = "quillmere-nas", .port = 8096, .fingerprint = "ab"};
  const net::Addr addr = net::Addr::Parse("192.168.1.20").value();
  std::optional<discovery::Query> q = discovery::ParseQuery(in);
  std::optional<std::string> a = discovery::Answer(r, in, addr);
  if (a) {
    fuzz::Check(q.has_value() && !q->response, "an answer to what is not a query", in);
    fuzz::Check(*a == discovery::Announcement(r, addr).value(), "an answer other than the announcement", in);
  }
  if (q) {
    for (const discovery::Question& one : q->questions)
      fuzz::Check(one.name.size() <= 256, "a name longer than DNS allows", one.name);
  }
  return 0;
}
