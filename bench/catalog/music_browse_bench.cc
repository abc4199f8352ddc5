// What the music screens cost as a library grows: the service's first page of 60 albums
// with their tracks, and a music search, over 100,000 tracks in 10,000 albums, run side by
// side with the same calls over 10,000 tracks in 1,000 albums. Each figure is the ratio of
// the two 95th percentiles (p95_ratio).
//
//   BM_AlbumPage   the first page of 60 albums (newest first) with its total and tracks
//   BM_Search      a search whose key matches a tenth of the artists, albums and tracks
#include "bench/catalog/music_library.h"

namespace {

using namespace quillmere;
using bench::Library;

Library& Small() {
  static Library l(1000);
  return l;
}
Library& Large() {
  static Library l(10000);
  return l;
}

identity::Principal Caller() {
  identity::Principal p;
  p.policy.age_limit = "12";
  return p;
}

double Page(benchmark::State& state, catalog::Service& svc) {
  Result<catalog::AlbumPage> page;
  double us = bench::Micros([&] { page = svc.Albums(Context(), Caller(), {}, ""); });
  if (!page || page->items.size() != 60 || page->items[0].track_count != 10) state.SkipWithError("not a page of 60");
  return us;
}

double Search(benchmark::State& state, catalog::Service& svc) {
  Result<catalog::MusicSearch> found;
  double us = bench::Micros([&] { found = svc.SearchMusic(Context(), Caller(), "nuit", 0); });
  if (!found || found->albums.size() != 20 || found->tracks.size() != 20) state.SkipWithError("not a full search");
  return us;
}

void BM_AlbumPage(benchmark::State& state) {
  bench::CompareP95(
      state, [&] { return Page(state, Small().svc()); }, [&] { return Page(state, Large().svc()); }, "10000",
      "100000");
}
BENCHMARK(BM_AlbumPage)->Unit(benchmark::kMicrosecond);

void BM_Search(benchmark::State& state) {
  bench::CompareP95(
      state, [&] { return Search(state, Small().svc()); }, [&] { return Search(state, Large().svc()); }, "10000",
      "100000");
}
BENCHMARK(BM_Search)->Unit(benchmark::kMicrosecond);

}  // namespace
