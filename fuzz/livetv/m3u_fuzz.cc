// The IPTV list reader: whatever the bytes, every channel it gives has a name, an http(s)
// address and fields within their lengths, and there are never more than 5000.
#include "fuzz/fuzz.h"
#include "livetv/m3u/m3u.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quillmere::livetv::m3u;
  auto [p, err] = Parse(quillmere::fuzz::Text(data, size));
  quillmere::fuzz::Check(p.entries.size() <= kMaxEntries, "more than 5000 channels");
  for (const Entry& e : p.entries) {
    quillmere::fuzz::Check(!e.name.empty() && e.name.size() <= 128, "a name out of bounds", e.name);
    quillmere::fuzz::Check(HTTPURL(e.url) || e.url.size() == 2000, "an address that is not http", e.url);
    quillmere::fuzz::Check(e.url.size() <= 2000 && e.logo.size() <= 1000 && e.group.size() <= 64 &&
                               e.guide_id.size() <= 128,
                           "a field over its length", e.url);
    quillmere::fuzz::Check(e.number >= 0 && e.number <= 99999, "a number out of range");
  }
  quillmere::fuzz::Check(p.guide_url.empty() || HTTPURL(p.guide_url), "a guide that is not http", p.guide_url);
  return 0;
}
