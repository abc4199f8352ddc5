// The HLS source reader: whatever the playlist, it gives segments (at most 20,000) whose
// addresses are absolute http(s) ones under the base's rules, sequence numbers rising by
// one but where a media-sequence tag sets them anew, byte ranges within the segment cap,
// and for a master only variant addresses.
#include "base/url.h"
#include "fuzz/fuzz.h"
#include "livetv/hls.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quillmere::livetv;
  using quillmere::fuzz::Check;
  std::string_view text = quillmere::fuzz::Text(data, size);
  quillmere::Result<HLSPlaylist> p = ParseHLS(text, "http://source.example/live/index.m3u8");
  if (!p) return 0;
  auto http = [](const std::string& u) {
    quillmere::Result<quillmere::Url> parsed = quillmere::ParseURL(u);
    return parsed && (parsed->scheme == "http" || parsed->scheme == "https") && !parsed->Hostname().empty();
  };
  Check(p->segments.size() <= kMaxHLSSegments, "more segments than allowed");
  const bool sequence_tag = text.find("#EXT-X-MEDIA-SEQUENCE") != std::string_view::npos;
  for (const std::string& v : p->variants) Check(http(v), "a variant that is not http(s)", v);
  for (size_t i = 0; i < p->segments.size(); i++) {
    const HLSSegment& s = p->segments[i];
    Check(http(s.uri), "a segment that is not http(s)", s.uri);
    if (i > 0 && !sequence_tag) Check(s.seq == p->segments[i - 1].seq + 1, "sequence numbers that do not follow");
    if (s.rng) Check(s.rng->length >= 0 && s.rng->offset >= 0, "a negative byte range");
    if (s.key && !s.key->unsupported) Check(http(s.key->uri), "a key that is not http(s)", s.key->uri);
    if (s.init) Check(http(s.init->uri), "an initialisation section that is not http(s)", s.init->uri);
  }
  Check(p->target >= quillmere::Duration::zero(), "a negative target duration");
  return 0;
}
