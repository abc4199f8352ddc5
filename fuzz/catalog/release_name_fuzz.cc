// The release-name parser: titles, years, editions, episodes, extras and trailers from a
// file's place in a library, and the comparison key and shown form of titles.
#include "catalog/naming/naming.h"
#include "fuzz/fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quillmere::catalog::naming;
  // A file's place in a library is its folders and its name (a name is at most 255 bytes);
  // past 512 bytes an input only costs more to run every reading over.
  if (size > 512) return 0;
  std::string_view path = quillmere::fuzz::Text(data, size);
  Title movie = ParseMovie(path);
  (void)ParsePersonal(path);
  EpisodeInfo ep;
  if (ParseEpisode(path, ep)) {
    quillmere::fuzz::Check(ep.episode_end == 0 || ep.episode_end > ep.episode, "an episode range runs backwards", path);
  }
  (void)IsExtra(path);
  (void)Key(path);
  (void)Shown(path);
  (void)Key(movie.title);
  (void)IsDefaultTitle(path);
  (void)TrailerKind(path);
  (void)TrailerStem(path);
  (void)TrailerFolder(path);
  (void)TrailerName(path);
  return 0;
}
