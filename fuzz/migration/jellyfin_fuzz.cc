// The watch-state import's reader of a Jellyfin or Emby server: its answers come from the
// input (cut at NUL bytes, one part per request in turn; the first byte picks the kind), at
// most 300 of them. Past that an input only repeats its last answer, and inputs of thousands
// of requests made the target run at 1,400 a second; the reader's own bound on a listing
// that never ends (2,000 pages) is held by its test.
#include "fuzz/fuzz.h"
#include "fuzz/outbound_fake.h"
#include "migration/migration.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quillmere;
  if (size == 0) return 0;
  Result<std::unique_ptr<migration::Reader>> r =
      migration::NewJellyfin(data[0] & 1 ? "emby" : "jellyfin", "http://192.0.2.10:8096", "key",
                             fuzz::ClientOf(fuzz::Text(data + 1, size - 1), outbound::Options{.max_body = 1 << 20}, 300));
  if (!r) fuzz::Broken("the reader refused a good address");
  (void)(*r)->Read(Context());
  return 0;
}
