// The YouTube Music module's answers through their readings: the first byte picks the
// record, the rest is the module's JSON. What reads and is cleaned shows no untrusted image,
// and writes back to JSON that reads to the same JSON.
#include "downloads/ytmusicwire/ytmusicwire.h"
#include "fuzz/fuzz.h"

namespace {

using namespace quillmere;
using namespace quillmere::downloads::ytmusicwire;

void Images(const std::vector<Item>& items) {
  for (const Item& it : items) fuzz::Check(it.image.empty() || SafeImage(it.image), "an untrusted image kept", it.image);
}
void Images(const std::vector<Shelf>& shelves) {
  for (const Shelf& s : shelves) Images(s.items);
}
void Images(const Page& p) {
  Images(std::vector<Item>{p.item});
  Images(p.tracks);
  Images(p.shelves);
}
void Images(const Home& h) { Images(h.shelves); }
void Images(const Shelves& s) { Images(s.shelves); }
void Images(const Radio& r) { Images(r.items); }
void Images(const LinkState&) {}

template <class T>
void RoundTrip(const nlohmann::json& j) {
  T first;
  if (!FromJSON(j, first)) return;
  Clean(first);
  Images(first);
  nlohmann::ordered_json once = ToJSON(first);
  nlohmann::json again = nlohmann::json::parse(once.dump());
  if constexpr (std::is_same_v<T, Shelves>) again = again["shelves"];
  T second;
  fuzz::Check(static_cast<bool>(FromJSON(again, second)), "what was written does not read", once.dump());
  fuzz::Check(ToJSON(second).dump() == once.dump(), "a second reading differs", once.dump(), ToJSON(second).dump());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  nlohmann::json j = nlohmann::json::parse(fuzz::Text(data + 1, size - 1), nullptr, false);
  if (j.is_discarded()) return 0;
  switch (data[0] % 5) {
    case 0: RoundTrip<Home>(j); break;
    case 1: RoundTrip<Page>(j); break;
    case 2: RoundTrip<Shelves>(j); break;
    case 3: RoundTrip<Radio>(j); break;
    default: RoundTrip<LinkState>(j); break;
  }
  return 0;
}
