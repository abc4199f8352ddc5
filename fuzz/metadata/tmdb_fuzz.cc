// TMDB's answers through the client's decoding: the first byte picks the call, the rest
// (cut at NUL bytes, one part per request) is what TMDB answers.
#include "fuzz/fuzz.h"
#include "fuzz/outbound_fake.h"
#include "metadata/tmdb/tmdb.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quillmere;
  if (size == 0) return 0;
  metadata::tmdb::Options o;
  o.key = "k";
  o.http = fuzz::ClientOf(fuzz::Text(data + 1, size - 1));
  metadata::tmdb::Client c(std::move(o));
  const Context ctx;
  const char* kind = data[0] & 0x80 ? "series" : "movie";
  switch (data[0] % 11) {
    case 0: (void)c.Search(ctx, kind, "Amélie", 2001); break;
    case 1: (void)c.Details(ctx, kind, "194"); break;
    case 2: (void)c.Season(ctx, "1399", 1); break;
    case 3: (void)c.FindByExternal(ctx, kind, "imdb", "tt0211915"); break;
    case 4: (void)c.Images(ctx, kind, "194"); break;
    case 5: (void)c.Image(ctx, "/a.jpg", "w500"); break;
    case 6: (void)c.Videos(ctx, kind, "194"); break;
    case 7: (void)c.AlternativeTitles(ctx, kind, "194"); break;
    case 8: (void)c.Person(ctx, "31"); break;
    case 9: (void)c.Saga(ctx, "10"); break;
    default: (void)c.Check(ctx); break;
  }
  return 0;
}
