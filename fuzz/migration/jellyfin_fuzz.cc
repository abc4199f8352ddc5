// The watch-state import's reader of a Jellyfin or Emby server: its answers come from the
// input (cut at NUL bytes, one part per request in turn; the first byte picks the kind), at
// most 2,100 of them: enough for the reader's 2,000 pages of one listing, past which a
// server that repeats its last page to each of many users would only cost more time. The
// client is a streaming one only so that its requests have no time limit: a limit is a timer
// on the timer thread, woken twice per request, which made half the time of an input of
// many requests, and answers from memory never keep it waiting.
#include "fuzz/fuzz.h"
#include "fuzz/outbound_fake.h"
#include "migration/migration.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quillmere;
  if (size == 0) return 0;
  Result<std::unique_ptr<migration::Reader>> r =
      migration::NewJellyfin(data[0] & 1 ? "emby" : "jellyfin", "http://192.0.2.10:8096", "key",
                             fuzz::ClientOf(fuzz::Text(data + 1, size - 1), outbound::Options{.stream = true, .max_body = 1 << 20}, 2100));
  if (!r) fuzz::Broken("the reader refused a good address");
  (void)(*r)->Read(Context());
  return 0;
}
