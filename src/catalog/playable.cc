// Playability: the version and file of an item to read, and whether it can be read now.
#include "catalog/playable.h"

#include "base/format.h"
#include "catalog/errors.h"
#include "catalog/service.h"
#include "storage/root.h"

namespace quillmere::catalog {

std::string TrackID(const mediaanalysis::Stream& s) {
  // The kind's first letter and the index: kind "audio" with index 1 gives "a1". An empty kind
  // gives the bare number.
  return (s.kind.empty() ? std::string() : s.kind.substr(0, 1)) + std::to_string(s.index);
}

// Builds each stream's id and compares it whole instead of reading digits out of the text, so
// "a01" or "a1x" matches nothing and only an index present in streams can come back. The kind is
// compared in full too, since the id carries just its first letter.
std::optional<int64_t> ParseTrackID(const std::vector<mediaanalysis::Stream>& streams, std::string_view kind,
                                     std::string_view id) {
  for (const mediaanalysis::Stream& s : streams)
    if (s.kind == kind && TrackID(s) == id) return s.index;
  return std::nullopt;
}

Result<Playable> Service::Playable(const Context& ctx, const identity::Principal& p, const id::ID& item,
                                   const std::optional<id::ID>& version) const {
  Rooted r = TRY(VisibleRoot(ctx, p, item));
  Kind kind = r.item.kind;
  if (kind != Kind::kMovie && kind != Kind::kEpisode && kind != Kind::kPersonalVideo && kind != Kind::kTrack)
    return Fail(kErrNotPlayable);
  // The files are read for the whole root work, so an episode's siblings come along. Only the
  // item's own may form versions, or another episode's file could be chosen.
  std::vector<FileInfo> all = TRY(store_->FilesUnder(ctx, {r.root.id}));
  std::vector<FileInfo> own;
  for (FileInfo& f : all)
    if (f.item_id == item) own.push_back(std::move(f));
  std::vector<Version> versions = Versions(own);

  const Version* chosen = nullptr;
  if (version) {
    // A version asked for by id is looked up among this item's own versions only. An unknown one
    // ends in kErrNotFound and is never swapped for another.
    for (const Version& v : versions)
      if (v.id == *version) chosen = &v;
  } else {
    // One full pass for each state, so an available version wins over an arriving one wherever it
    // stands: with arriving first and available second, the second is chosen.
    for (std::string_view want : {kAvailable, kArriving}) {
      for (const Version& v : versions) {
        if (Availability(v.files) == want) {
          chosen = &v;
          break;
        }
      }
      if (chosen) break;
    }
    // With neither state found, the first version is still taken, so that the checks below can
    // tell why it cannot be read.
    if (!chosen && !versions.empty()) chosen = &versions.front();
  }
  if (!chosen) return Fail(kErrNotFound);

  std::string_view availability = Availability(chosen->files);
  if (availability == kMissing || availability.empty()) return Fail(kErrMediaUnavailable);
  if (availability == kSourceOffline) return Fail(kErrStorageOffline);
  const FileInfo& main = chosen->main;
  if (!main.analysed) return Fail(kErrAnalysisPending);

  // Qualified because inside this method the plain name Playable means the method itself.
  catalog::Playable out{.item_id = item,
                        .version_id = chosen->id,
                        .file_id = main.file_id,
                        .kind = kind,
                        .source_root = main.source_root,
                        .rel_path = main.rel_path,
                        .size = main.size,
                        .mtime = main.mtime,
                        .container = main.container,
                        .duration = main.duration,
                        .bit_rate = main.bit_rate,
                        .streams = main.streams};
  // Asked of the main file alone, as the version's state was worked out from all its files.
  if (Availability({main}) == kArriving) {
    std::unordered_map<id::ID, Arrival> arrivals = TRY(store_->Arrivals(ctx, {main.file_id}));
    auto it = arrivals.find(main.file_id);
    // The arrivals are a separate read, so the entry may be gone by now. Without it there is
    // nothing to follow, and the file counts as unavailable.
    if (it == arrivals.end()) return Fail(kErrMediaUnavailable);
    out.arrival = it->second;
    return out;
  }
  if (kind == Kind::kTrack) return out;
  // The subtitle files beside the video, listed in the caller's flow: playback waits for them.
  if (Result<storage::Root> root = storage::OpenRoot(main.source_root)) {
    // Reached only when the folder opens. Otherwise the list stays empty and the answer still
    // succeeds.
    out.sidecars = FindSidecars(*root, main.rel_path);
    (void)root->Close();
  }
  // Appended last, so saved subtitles never shift the positions of the files found beside the
  // video.
  if (saved_subtitles_) {
    std::vector<Sidecar> saved = saved_subtitles_(main.file_id);
    out.sidecars.insert(out.sidecars.end(), saved.begin(), saved.end());
  }
  return out;
}

}  // namespace quillmere::catalog
