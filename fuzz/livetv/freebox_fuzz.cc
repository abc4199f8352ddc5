// The Freebox's answers: whatever the box sends, an envelope decodes to a result or an
// APIError, the bouquet and channel table merge into channels numbered above 0 in rising
// order with streams of the box only, each not-multiposte name comes once, and the
// multiposte playlist (after the first NUL) gives channels of the same kind.
#include <set>

#include "fuzz/fuzz.h"
#include "livetv/freebox/freebox.h"

namespace {

using namespace quillmere::livetv::freebox;
using quillmere::fuzz::Check;

constexpr std::string_view kHost = "192.168.1.254";

void CheckChannels(const std::vector<Channel>& channels, const char* what) {
  int64_t last = 0;
  for (const Channel& c : channels) {
    Check(c.number > last, what, c.name);
    last = c.number;
    Check(!c.variants.empty(), "a channel without stream", c.name);
    for (const Variant& v : c.variants) {
      Check(BoxStream(v.url, kHost).has_value(), "a stream that is not the box's", v.url);
      Check(!v.quality.empty(), "a stream without quality", v.url);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto [answer, playlist] = quillmere::fuzz::Split(quillmere::fuzz::Text(data, size));
  if (answer.size() > kMaxJSON) return 0;

  // One answer read as each thing the box is asked for.
  (void)DecodeInfo(answer);
  quillmere::Result<nlohmann::json> result = DecodeEnvelope(answer, 200);
  if (!result) {
    Check(As<APIError>(result.error()) != nullptr || result.error().Message().starts_with("freebox: HTTP 200"),
          "an envelope failure that is neither the box's error nor undecodable", result.error().Message());
  } else {
    (void)DecodeRecordings(*result);
    quillmere::Result<std::vector<BouquetEntry>> bouquet = DecodeBouquet(*result);
    quillmere::Result<std::map<std::string, TVChannel>> table = DecodeChannels(*result);
    // The same result as both halves of a lineup: whatever shape it has, the merge holds.
    Lineup l = MakeLineup(bouquet ? *bouquet : std::vector<BouquetEntry>{},
                          table ? *table : std::map<std::string, TVChannel>{}, kHost);
    CheckChannels(l.channels, "lineup channels out of order");
    std::set<std::string> names(l.not_multiposte.begin(), l.not_multiposte.end());
    Check(names.size() == l.not_multiposte.size(), "a not-multiposte name twice");
  }

  quillmere::Result<std::vector<Channel>> channels = ParsePlaylist(playlist, kHost);
  if (channels) CheckChannels(*channels, "playlist channels out of order");
  return 0;
}
